// Keeps the states of recurrent layers in a fixed array of cells and decides which row each
// sequence set of a micro-batch reads and writes. An entry of cells has two roles: its own
// position, ids and source row, and, in tail_cell, the index of the cell that the sequence
// numbered like the entry now uses. init_batch() splits a batch and rehearses the placement; the
// context's apply() repeats it for real, one micro-batch at a time, before head, n_rs, rs_z and
// s_copy() are read. seq_rm() records short rollbacks in rs_idx, which s_copy() later consumes.
#define ZARN_FILE "src/vomba-memory-recurrent"
#include "vomba-memory-recurrent.h"

#include "vomba-batch.h"
#include "vomba-impl.h"
#include "vomba-io.h"
#include "vomba-model.h"

#include "zarn-alloc.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

namespace {

// Stands for an open end. Ranges here are half open, so p1 itself is not part of the range.
constexpr vomba_pos k_pos_open = std::numeric_limits<vomba_pos>::max();

// [p0', p1'): a negative p0 from the start, a negative (or the largest) p1 to the end
void recurrent_normalise_range(vomba_pos & p0, vomba_pos & p1) {
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = k_pos_open;
    }
}

} // namespace

//
// construction
//

vomba_memory_recurrent::vomba_memory_recurrent(const vomba_model & model, zarn_type type_r, zarn_type type_s,
                                               bool offload, uint32_t mem_size, uint32_t n_seq_max,
                                               uint32_t n_rs_seq, const layer_filter_cb & filter) :
    size(mem_size), n_rs_seq(n_rs_seq), hparams(model.hparams), n_seq_max(n_seq_max) {
    const char * name = "vomba_memory_recurrent";
    const int32_t n_layer = (int32_t) hparams.n_layer();

    // tail_cell is indexed by sequence id
    ZARN_ASSERT(size >= n_seq_max);

    rs_idx.assign(n_seq_max, 0);
    cells.assign(size, mem_cell());
    // A layer the filter rejects keeps its null entry; the size and payload functions test for
    // null to pass over it.
    r_l.assign((size_t) n_layer, nullptr);
    s_l.assign((size_t) n_layer, nullptr);

    // One context per buffer type, keyed by the type's name, so that layers on the same kind of
    // device share one allocation.
    std::map<std::string, std::pair<zarn_backend_buffer_type_t, zarn_context *>> ctx_map;

    // Needed on the failure paths: the destructor does not run when a constructor throws, so
    // whatever was created so far has to be released by hand.
    auto free_contexts = [&]() {
        for (auto & [key, entry] : ctx_map) {
            zarn_free(entry.second);
        }
        ctx_map.clear();
    };

    // The rows form 1 + n_rs_seq blocks of size rows each. Block 0 is the one addressed without a
    // rollback, block k the one for a rollback of k positions. With size 4 and n_rs_seq 2 there
    // are 12 rows, and cell 1 owns rows 1, 5 and 9. The cast comes before the product so that it
    // is computed in 64 bits.
    const int64_t n_rows = (int64_t) size * (1 + (int64_t) n_rs_seq);

    for (int32_t il = 0; il < n_layer; ++il) {
        if (filter && !filter(il)) {
            VOMBA_LOG_DEBUG("%s: layer %3d: skipped\n", name, il);
            continue;
        }
        zarn_backend_buffer_type_t buft;
        const char * dev_name = "CPU";
        if (offload) {
            zarn_backend_dev_t dev = model.dev_layer(il);
            buft     = zarn_backend_dev_buffer_type(dev);
            dev_name = zarn_backend_dev_name(dev);
        } else {
            buft = zarn_backend_cpu_buffer_type();
        }
        VOMBA_LOG_DEBUG("%s, layer %3d: dev = %s\n", name, il, dev_name);

        const std::string key = zarn_backend_buft_name(buft);
        auto it = ctx_map.find(key);
        if (it == ctx_map.end()) {
            // Room for the descriptors of two tensors per layer, r and s, even if every layer
            // lands in this one context. no_alloc keeps the tensor data out of it; the data gets a
            // backend buffer further down.
            zarn_init_params params = {
                /*.mem_size   =*/ size_t(2u * (uint32_t) n_layer) * zarn_tensor_overhead(),
                /*.mem_buffer =*/ nullptr,
                /*.no_alloc   =*/ true,
            };
            zarn_context * ctx = zarn_init(params);
            if (ctx == nullptr) {
                free_contexts();
                throw std::runtime_error("failed to create zarn context for rs cache");
            }
            it = ctx_map.emplace(key, std::make_pair(buft, ctx)).first;
        }
        zarn_context * ctx = it->second.second;

        r_l[(size_t) il] = zarn_new_tensor_2d(ctx, type_r, hparams.n_embd_r(), n_rows);
        s_l[(size_t) il] = zarn_new_tensor_2d(ctx, type_s, hparams.n_embd_s(), n_rows);
        zarn_format_name(r_l[(size_t) il], "cache_r_l%d", il);
        zarn_format_name(s_l[(size_t) il], "cache_s_l%d", il);
    }

    for (auto & [key, entry] : ctx_map) {
        zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(entry.second, entry.first);
        if (buf == nullptr) {
            // Only the buffers are released in this loop. Their contexts are still listed in
            // ctx_map, so free_contexts() releases them; freeing cb.ctx here as well would free
            // them twice.
            for (auto & cb : ctxs_bufs) {
                zarn_backend_buffer_free(cb.buf);
            }
            ctxs_bufs.clear();
            free_contexts();
            throw std::runtime_error("failed to allocate buffer for rs cache");
        }
        zarn_backend_buffer_clear(buf, 0);
        VOMBA_LOG_INFO("%s: %10s RS buffer size = %8.2f MiB\n", name, zarn_backend_buffer_name(buf),
                       zarn_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
        // From here on ctxs_bufs owns both the context and the buffer, and the destructor releases
        // them.
        ctxs_bufs.push_back({ entry.second, buf });
    }

    const size_t r_bytes = size_r_bytes();
    const size_t s_bytes = size_s_bytes();
    VOMBA_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u seqs %2u rs_seq), R (%s): %7.2f MiB, S (%s): %7.2f MiB\n",
                   name, (float) (r_bytes + s_bytes) / (1024.0f * 1024.0f), size, n_layer, n_seq_max, n_rs_seq,
                   zarn_type_name(type_r), (float) r_bytes / (1024.0f * 1024.0f), zarn_type_name(type_s),
                   (float) s_bytes / (1024.0f * 1024.0f));
}

vomba_memory_recurrent::~vomba_memory_recurrent() {
    for (auto & cb : ctxs_bufs) {
        zarn_backend_buffer_free(cb.buf);
        zarn_free(cb.ctx);
    }
}

//
// cells and sequences
//

void vomba_memory_recurrent::free_cell(mem_cell & cell, bool count_only_placed) {
    // With count_only_placed, a cell that has no position yet does not lower the count. The inner
    // test keeps the unsigned counter from wrapping below zero. tail_cell is left alone on purpose
    // of its role: it describes the sequence with this index, not the state held in this cell, so
    // callers reset it themselves.
    if (!count_only_placed || cell.pos >= 0) {
        if (used > 0) {
            used--;
        }
    }
    cell.pos      = -1;
    cell.copy_src = -1;
    cell.seq_ids.clear();
}

// Without data the tensors keep their old rows, but copy_src = -1 marks every cell as having no
// source, so the next find_slot() points a new sequence at the rs_z row instead of at old
// contents.
void vomba_memory_recurrent::clear(bool data) {
    for (auto & cell : cells) {
        cell.pos       = -1;
        cell.copy_src  = -1;
        cell.tail_cell = -1;
        cell.seq_ids.clear();
    }
    head = 0;
    used = 0;
    if (data) {
        for (auto & cb : ctxs_bufs) {
            zarn_backend_buffer_clear(cb.buf, 0);
        }
    }
    std::fill(rs_idx.begin(), rs_idx.end(), 0u);
}

// A recurrent state is one summary of all positions up to the tail, so a range cannot simply be
// cut out of it. If the range starts above 0 and covers the tail, the state is rolled back to p0 -
// 1 or the call is refused. If it starts at 0 and covers the tail, the sequence is dropped. A
// range that misses the tail position changes no position and still returns true.
bool vomba_memory_recurrent::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    const bool whole = p0 <= 0 && (p1 < 0 || p1 == k_pos_open);
    // A sequence removed as a whole must not leave a rollback pending, or s_copy() would shift the
    // first read of the next sequence with this id into an older block.
    if (whole) {
        if (seq_id < 0) {
            std::fill(rs_idx.begin(), rs_idx.end(), 0u);
        } else if ((uint32_t) seq_id < n_seq_max) {
            rs_idx[(size_t) seq_id] = 0;
        }
    }
    // The value as passed in tells a removal from the start (0 or negative) from one that begins
    // inside the sequence.
    const vomba_pos p0_in = p0;
    recurrent_normalise_range(p0, p1);

    if (seq_id >= (vomba_seq_id) size) {
        return false;
    }
    if (seq_id < 0) {
        // a partial range over all sequences would need a rollback of each
        if (p0 != p1 && !(p0_in <= 0 && p1 == k_pos_open)) {
            return false;
        }
    } else {
        const int32_t t = cells[(size_t) seq_id].tail_cell;
        if (t >= 0) {
            mem_cell & tail = cells[(size_t) t];
            const bool in_range = p0 <= tail.pos && tail.pos < p1;
            if (p0_in > 0 && in_range) {
                // a pending rollback adds to this one; the blocks hold the states within the last
                // micro-batch and the one before it, none older
                const uint32_t pending = (uint32_t) seq_id < n_seq_max ? rs_idx[(size_t) seq_id] : 0;
                // With n_rs_seq 3, n_last 4 and the tail at 9, removing from 9 gives n = 0 + (9 -
                // 8) = 1 and moves the tail to 8. Removing from 7 next gives 1 + (8 - 6) = 3 and a
                // tail at 6. Removing from 6 after that would need 4, more than min(3, 4), and is
                // refused with nothing changed.
                const uint32_t n = pending + (uint32_t) (tail.pos - (p0 - 1));
                if (n > std::min(n_rs_seq, tail.n_last)) {
                    return false;
                }
                if ((uint32_t) seq_id < n_seq_max) {
                    rs_idx[(size_t) seq_id] = n;
                }
                // Only the bookkeeping moves; no tensor data is copied. The older block is chosen
                // when s_copy() or state_write_data() adds rs_idx to the row.
                tail.pos = p0 - 1;
                return true;
            }
            if (p0_in <= 0 && in_range) {
                cells[(size_t) seq_id].tail_cell = -1;
            }
        }
    }

    uint32_t new_head = size;
    for (uint32_t i = 0; i < size; ++i) {
        mem_cell & cell = cells[i];
        if (!(p0 <= cell.pos && cell.pos < p1)) {
            continue;
        }
        // A cell shared by several sequences loses just the one id here and keeps its state for
        // the others. It is freed once no id is left.
        if (seq_id < 0) {
            cell.seq_ids.clear();
        } else if (cell.has_seq_id(seq_id)) {
            cell.seq_ids.erase(seq_id);
        } else {
            continue;
        }
        if (cell.is_empty()) {
            free_cell(cell, true);
            if (new_head == size) {
                new_head = i;
            }
        }
    }
    // Pulls the start of the next search back to the lowest freed cell, so that gaps near the
    // front are reused first.
    if (new_head != size && new_head < head) {
        head = new_head;
    }
    return true;
}

// Copies no state: the destination joins the source's cell, and find_slot() separates the two when
// one of them is next given tokens of its own. The range is ignored because a state cannot be
// split by position.
void vomba_memory_recurrent::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    (void) p0;
    (void) p1;
    if (seq_id_src == seq_id_dst || seq_id_src < 0 || seq_id_dst < 0 || (uint32_t) seq_id_src >= size ||
        (uint32_t) seq_id_dst >= size) {
        return;
    }
    // The destination first leaves the cell it used before, which is freed if nobody else holds
    // it. This happens even when the source turns out to have no state, and the destination is
    // then empty too.
    mem_cell & tail_dst = cells[(size_t) seq_id_dst];
    if (tail_dst.tail_cell >= 0) {
        mem_cell & cell_dst = cells[(size_t) tail_dst.tail_cell];
        cell_dst.seq_ids.erase(seq_id_dst);
        tail_dst.tail_cell = -1;
        if (cell_dst.is_empty()) {
            free_cell(cell_dst, false);
        }
    }
    const int32_t t = cells[(size_t) seq_id_src].tail_cell;
    if (t >= 0) {
        cells[(size_t) t].seq_ids.insert(seq_id_dst);
        tail_dst.tail_cell = t;
    }
}

// One pass does two jobs for each index: it unlinks the sequence i, and it frees the cell i unless
// seq_id uses it. A shared cell that seq_id does use is kept with seq_id as its sole id.
void vomba_memory_recurrent::seq_keep(vomba_seq_id seq_id) {
    uint32_t new_head = size;
    for (uint32_t i = 0; i < size; ++i) {
        if ((vomba_seq_id) i != seq_id) {
            cells[i].tail_cell = -1;
        }
        mem_cell & cell = cells[i];
        if (!cell.has_seq_id(seq_id)) {
            if (!cell.is_empty() || cell.pos >= 0) {
                free_cell(cell, true);
            }
            if (new_head == size) {
                new_head = i;
            }
        } else {
            cell.seq_ids.clear();
            cell.seq_ids.insert(seq_id);
        }
    }
    if (new_head != size && new_head < head) {
        head = new_head;
    }
}

// Changes the position label of the tail cell only; the state itself carries no position that this
// code would have to adjust. The label belongs to the cell, so sequences sharing the cell see the
// new value too.
void vomba_memory_recurrent::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    recurrent_normalise_range(p0, p1);
    if (shift == 0 || seq_id < 0 || p0 == p1 || (uint32_t) seq_id >= size) {
        return;
    }
    const int32_t t = cells[(size_t) seq_id].tail_cell;
    if (t < 0) {
        return;
    }
    mem_cell & cell = cells[(size_t) t];
    if (cell.has_seq_id(seq_id) && p0 <= cell.pos && cell.pos < p1) {
        cell.pos += shift;
    }
}

void vomba_memory_recurrent::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    recurrent_normalise_range(p0, p1);
    if (d == 1 || seq_id < 0 || p0 == p1 || (uint32_t) seq_id >= size) {
        return;
    }
    const int32_t t = cells[(size_t) seq_id].tail_cell;
    if (t < 0) {
        return;
    }
    mem_cell & cell = cells[(size_t) t];
    if (cell.has_seq_id(seq_id) && p0 <= cell.pos && cell.pos < p1) {
        // A divisor of 0 sets the position to 0 rather than dividing by it.
        cell.pos = d == 0 ? 0 : cell.pos / d;
    }
}

// Returns -1 for a sequence without a cell. find_slot() keeps a sequence in one cell, so for a
// placed sequence this equals seq_pos_max(): earlier positions are folded into the state and are
// not reported.
vomba_pos vomba_memory_recurrent::seq_pos_min(vomba_seq_id seq_id) const {
    vomba_pos result = std::numeric_limits<vomba_pos>::max();
    for (const auto & cell : cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::min(result, cell.pos);
        }
    }
    return result == std::numeric_limits<vomba_pos>::max() ? -1 : result;
}

vomba_pos vomba_memory_recurrent::seq_pos_max(vomba_seq_id seq_id) const {
    vomba_pos result = -1;
    for (const auto & cell : cells) {
        if (cell.has_seq_id(seq_id)) {
            result = std::max(result, cell.pos);
        }
    }
    return result;
}

//
// placing micro-batches
//

vomba_memory_context_ptr vomba_memory_recurrent::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                           bool embd_all) {
    balloc.split_reset();
    std::vector<vomba_ubatch> ubatches;
    // The splitter signals the end with an empty micro-batch. Tokens it could not hand out show up
    // afterwards as get_n_used() below get_n_tokens(), which fails the whole batch before any cell
    // has changed.
    while (true) {
        vomba_ubatch ubatch = embd_all ? balloc.split_seq(n_ubatch)
                                       : balloc.split_equal(n_ubatch, true, n_rs_seq > 0 ? n_rs_seq + 1 : 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }
    if (balloc.get_n_used() < balloc.get_n_tokens() || !prepare(ubatches)) {
        return std::make_unique<vomba_memory_recurrent_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }
    return std::make_unique<vomba_memory_recurrent_context>(this, std::move(ubatches));
}

vomba_memory_context_ptr vomba_memory_recurrent::init_full() {
    return std::make_unique<vomba_memory_recurrent_context>(this);
}

vomba_memory_context_ptr vomba_memory_recurrent::init_update(vomba_context * lctx, bool optimize) {
    (void) lctx;
    (void) optimize;
    return std::make_unique<vomba_memory_recurrent_context>(VOMBA_MEMORY_STATUS_NO_UPDATE);
}

// Runs find_slot() over all micro-batches in order, each one seeing the cells as the previous one
// left them, then puts cells, used and head back whatever the outcome. find_slot() touches neither
// the tensors nor rs_idx, so nothing else needs saving; n_rs and rs_z are set anew when apply()
// places for real.
bool vomba_memory_recurrent::prepare(const std::vector<vomba_ubatch> & ubatches) {
    const std::vector<mem_cell> org_cells = cells;
    const uint32_t org_used = used;
    const uint32_t org_head = head;

    bool success = true;
    for (const auto & ubatch : ubatches) {
        if (!find_slot(ubatch)) {
            success = false;
            break;
        }
    }

    cells = org_cells;
    used  = org_used;
    head  = org_head;
    return success;
}

// Places one micro-batch: detach the secondary ids, give each set a cell of its own, gather those
// cells into a contiguous run, write positions and ids, then work out the source rows. A false
// return can come after some ids were already detached, so prepare() restores its snapshot and
// state_read() drops the sequence.
bool vomba_memory_recurrent::find_slot(const vomba_ubatch & ubatch) {
    const uint32_t n_seq_tokens = ubatch.n_seq_tokens;
    const uint32_t n_seqs       = ubatch.n_seqs;

    // sequence sets of equal length, one after the other, as split_equal and split_seq cut them
    ZARN_ASSERT(ubatch.equal_seqs());

    // Restarts the search at the front when head has run well past the cells in use. With used 3
    // and 2 sets, a head of 8 exceeds 7 and goes back to 0, while 7 stays.
    if (head > used + 2 * n_seqs) {
        head = 0;
    }

    // check and detach the ids that follow the leading one of each set
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const int32_t n_ids = ubatch.n_seq_id[i];
        // The range check covers the leading id too, before any id of this set indexes cells.
        // Detaching applies from j = 1 on: those ids will share the leading id's cell, so their
        // old states are given up, and cells freed this way are available to the search below.
        for (int32_t j = 0; j < n_ids; ++j) {
            const vomba_seq_id seq_id = ubatch.seq_id[i][j];
            if (seq_id < 0 || (uint32_t) seq_id >= size) {
                VOMBA_LOG_ERROR("%s: seq_id=%d >= n_seq_max=%u Try using a bigger --parallel value\n", "find_slot",
                                seq_id, n_seq_max);
                return false;
            }
            if (j > 0) {
                mem_cell & seq = cells[(size_t) seq_id];
                if (seq.tail_cell >= 0) {
                    mem_cell & cell = cells[(size_t) seq.tail_cell];
                    cell.seq_ids.erase(seq_id);
                    seq.tail_cell = -1;
                    if (cell.is_empty()) {
                        free_cell(cell, false);
                    }
                }
            }
        }
    }

    // Walks n_look cells from the given one, wrapping at the end of the array, and returns size
    // when none is empty.
    auto next_empty = [&](uint32_t from, uint32_t n_look) -> uint32_t {
        for (uint32_t k = 0; k < n_look; ++k) {
            const uint32_t c = (from + k) % size;
            if (cells[c].is_empty()) {
                return c;
            }
        }
        return size;
    };

    uint32_t next_empty_cell = next_empty(head, size);
    uint32_t min = size - 1;
    uint32_t max = 0;

    // A set keeps its cell only if its leading id is the sole user; otherwise writing would
    // overwrite a state that others still need. Say sequences 0 and 1 share cell 0 and each brings
    // a token. Sequence 0 moves to empty cell 1 and leaves cell 0, after which sequence 1 is alone
    // there and keeps it. So min is 0 and max is 1.
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const vomba_seq_id seq_id = ubatch.seq_id[i][0];
        mem_cell & seq_meta = cells[(size_t) seq_id];
        bool has_cell = false;
        if (seq_meta.tail_cell >= 0) {
            mem_cell & cell = cells[(size_t) seq_meta.tail_cell];
            ZARN_ASSERT(cell.has_seq_id(seq_id));
            if (cell.seq_ids.size() == 1) {
                has_cell = true;
            }
        }
        if (!has_cell) {
            ZARN_ASSERT(next_empty_cell < size);
            mem_cell & empty_cell = cells[next_empty_cell];
            ZARN_ASSERT(empty_cell.is_empty());
            if (seq_meta.tail_cell >= 0) {
                // leave the shared cell: the copy starts from its state
                mem_cell & orig_cell = cells[(size_t) seq_meta.tail_cell];
                empty_cell.pos      = orig_cell.pos;
                empty_cell.copy_src = orig_cell.copy_src;
                orig_cell.seq_ids.erase(seq_id);
            }
            empty_cell.seq_ids.insert(seq_id);
            seq_meta.tail_cell = (int32_t) next_empty_cell;
            if (s + 1 < n_seqs) {
                // The cell just taken need not be looked at again, hence size - 1 steps starting
                // behind it.
                next_empty_cell = next_empty(next_empty_cell + 1, size - 1);
            }
        }
        min = std::min(min, (uint32_t) seq_meta.tail_cell);
        max = std::max(max, (uint32_t) seq_meta.tail_cell);
    }

    // gather the sets into cells min .. min + n_seqs - 1
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const int32_t dst_id = (int32_t) (s + min);
        // Read afresh on each turn, because an earlier swap may have moved this set's cell. With
        // sets in cells 5 and 2, min is 2: set 0 swaps 5 with 2, which puts set 1 into 5, and set
        // 1 then swaps 5 with 3.
        const int32_t src_id = cells[(size_t) ubatch.seq_id[i][0]].tail_cell;
        if (dst_id != src_id) {
            mem_cell & dst_cell = cells[(size_t) dst_id];
            mem_cell & src_cell = cells[(size_t) src_id];
            std::swap(dst_cell.pos, src_cell.pos);
            std::swap(dst_cell.copy_src, src_cell.copy_src);
            std::swap(dst_cell.seq_ids, src_cell.seq_ids);
            // Both directions are needed: sequences whose cell was displaced must follow it just
            // like those of the set being moved.
            for (uint32_t j = 0; j < size; ++j) {
                int32_t & tail = cells[j].tail_cell;
                if (tail == src_id) {
                    tail = dst_id;
                } else if (tail == dst_id) {
                    tail = src_id;
                }
            }
        }
    }

    // positions and ids of the sets
    for (uint32_t s = 0; s < n_seqs; ++s) {
        const uint32_t i = s * n_seq_tokens;
        const vomba_pos last_pos = ubatch.pos[i + n_seq_tokens - 1];
        const int32_t cell_id = (int32_t) (s + min);
        mem_cell & cell = cells[(size_t) cell_id];
        // A jump in positions is only reported; placement goes on with the new position. For a
        // cell at 9 and 4 new tokens, the expected last position is 13.
        if (cell.pos >= 0 && last_pos != cell.pos + (vomba_pos) n_seq_tokens) {
            VOMBA_LOG_WARN("%s: non-consecutive token position %d after %d for sequence %d with %u new tokens\n",
                           "find_slot", last_pos, cell.pos, ubatch.seq_id[i][0], n_seq_tokens);
        }
        cell.pos = last_pos;
        // Limits how far seq_rm() can later roll this cell back.
        cell.n_last = n_seq_tokens;
        cell.seq_ids.clear();
        for (int32_t j = 0; j < ubatch.n_seq_id[i]; ++j) {
            const vomba_seq_id seq_id = ubatch.seq_id[i][j];
            cell.seq_ids.insert(seq_id);
            cells[(size_t) seq_id].tail_cell = cell_id;
        }
    }

    // the cell to zero for fresh sequences, and where each cell of the range reads its state from
    {
        // Counts how many cells still take their state from each row. A row in the range with
        // count 0 can be zeroed without destroying a state somebody is about to read.
        std::vector<int32_t> refcounts(size, 0);
        for (uint32_t i = 0; i < size; ++i) {
            const int32_t src = cells[i].copy_src;
            if (src >= 0) {
                refcounts[(size_t) src]++;
            }
        }
        rs_z = -1;
        for (int i = (int) min; i <= (int) max; ++i) {
            if (refcounts[(size_t) i] == 0) {
                rs_z = i;
                break;
            }
        }
        // In the example of two sequences leaving shared cell 0, both cells arrive with copy_src
        // 0. Row 0 then has count 2 and row 1 count 0, so rs_z is 1, and both cells read row 0. A
        // cell with copy_src below 0 is fresh and reads the zeroed row.
        for (int i = (int) min; i <= (int) max; ++i) {
            mem_cell & cell = cells[(size_t) i];
            if (cell.copy_src < 0) {
                ZARN_ASSERT(rs_z >= 0);
                cell.read_src = rs_z;
            } else {
                cell.read_src = cell.copy_src;
            }
            // Once this micro-batch is computed the state lies in the cell's own row, so the next
            // placement has to read from there. read_src keeps the source for the current one.
            cell.copy_src = i;
        }
    }

    head = min;
    // max is not lowered after gathering, so the run also covers cells that were displaced by a
    // swap. With sets from cells 5 and 2 the run is 2 to 5, four cells, and a bystander moved from
    // 3 to 5 has its state read from row 3 through its copy_src.
    n_rs = max - min + 1;
    // Recounted from the cells, which makes the running adjustments made by free_cell() during
    // this call irrelevant.
    used = (uint32_t) std::count_if(cells.begin(), cells.end(), [](const mem_cell & c) { return !c.is_empty(); });

    return n_rs >= n_seqs;
}

void vomba_memory_recurrent::set_rs_idx(vomba_seq_id seq_id, uint32_t n) {
    if (seq_id >= 0 && (uint32_t) seq_id < n_seq_max) {
        rs_idx[(size_t) seq_id] = std::min(n_rs_seq, n);
    }
}

// Gives the row that cell head + i takes its state from. A pending rollback selects the older
// block: with size 4, read_src 1 and rs_idx 2 the row is 1 + 2 * 4 = 9. The rollback is cleared in
// the same step, so a second call for the cell would return row 1; ask once per cell and
// micro-batch.
int32_t vomba_memory_recurrent::s_copy(int i) {
    const uint32_t c = head + (uint32_t) i;
    ZARN_ASSERT(c < size);
    mem_cell & cell = cells[c];
    int32_t row = cell.read_src;
    if (n_rs_seq > 0 && !cell.is_empty()) {
        const vomba_seq_id q = *cell.seq_ids.begin();
        if (q >= 0 && (uint32_t) q < n_seq_max) {
            row += (int32_t) (rs_idx[(size_t) q] * size);
            rs_idx[(size_t) q] = 0;
        }
    }
    return row;
}

//
// sizes
//

size_t vomba_memory_recurrent::total_size() const {
    size_t n = 0;
    for (const auto & cb : ctxs_bufs) {
        n += zarn_backend_buffer_get_size(cb.buf);
    }
    return n;
}

size_t vomba_memory_recurrent::size_r_bytes() const {
    size_t n = 0;
    // Covers all blocks, the rollback ones included, since each tensor holds every row of its
    // layer.
    for (const zarn_tensor * r : r_l) {
        if (r != nullptr) {
            n += zarn_nbytes(r);
        }
    }
    return n;
}

size_t vomba_memory_recurrent::size_s_bytes() const {
    size_t n = 0;
    for (const zarn_tensor * s : s_l) {
        if (s != nullptr) {
            n += zarn_nbytes(s);
        }
    }
    return n;
}

std::map<zarn_backend_buffer_type_t, size_t> vomba_memory_recurrent::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> ret;
    for (const auto & cb : ctxs_bufs) {
        ret[zarn_backend_buffer_get_type(cb.buf)] += zarn_backend_buffer_get_size(cb.buf);
    }
    return ret;
}

//
// state payload
//

uint32_t vomba_memory_recurrent::stored_row(uint32_t c, uint32_t k) const {
    // A cell may have been moved without its data having been copied yet, so copy_src, not the
    // cell index, says where the state lies. k adds whole blocks: with size 4, copy_src 1 and k 2
    // it is row 9.
    const int32_t src = cells[c].copy_src;
    return (src < 0 ? c : (uint32_t) src) + k * size;
}

// Writes the cell count, then the metadata of each selected cell, then the tensor rows in the same
// cell order. state_read() depends on this order. A seq_id of -1 selects all cells in use.
void vomba_memory_recurrent::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    (void) flags;

    std::vector<uint32_t> sel;
    for (uint32_t i = 0; i < size; ++i) {
        const mem_cell & cell = cells[i];
        if ((seq_id == -1 && !cell.is_empty()) || cell.has_seq_id(seq_id)) {
            sel.push_back(i);
        }
    }
    const uint32_t cell_count = (uint32_t) sel.size();
    io.write(&cell_count, sizeof(cell_count));

    state_write_meta(io, sel, seq_id);
    state_write_data(io, sel, seq_id);
}

void vomba_memory_recurrent::state_write_meta(vomba_io_write_i & io, const std::vector<uint32_t> & sel,
                                              vomba_seq_id seq_id) const {
    for (uint32_t c : sel) {
        const mem_cell & cell = cells[c];
        const vomba_pos pos = cell.pos;
        // For a single sequence no ids are stored, so the payload can be restored under a
        // different id; state_read_meta() rejects ids in that case.
        const uint32_t n_seq_id = seq_id == -1 ? (uint32_t) cell.seq_ids.size() : 0;
        io.write(&pos, sizeof(pos));
        io.write(&n_seq_id, sizeof(n_seq_id));
        if (n_seq_id != 0) {
            for (vomba_seq_id id : cell.seq_ids) {
                io.write(&id, sizeof(id));
            }
        }
    }
}

void vomba_memory_recurrent::state_write_data(vomba_io_write_i & io, const std::vector<uint32_t> & sel,
                                              vomba_seq_id seq_id) const {
    const uint32_t s_trans = 0;
    const uint32_t n_layer = hparams.n_layer();
    io.write(&s_trans, sizeof(s_trans));
    io.write(&n_layer, sizeof(n_layer));

    // the pending rollback of each selected cell picks the block its current state is in
    std::vector<uint32_t> rows;
    rows.reserve(sel.size());
    for (uint32_t c : sel) {
        uint32_t k = 0;
        if (n_rs_seq > 0) {
            if (seq_id >= 0) {
                k = (uint32_t) seq_id < n_seq_max ? rs_idx[(size_t) seq_id] : 0;
            } else {
                bool first = true;
                // The payload has room for one row per cell, so all ids sharing the cell must
                // agree on the block. The exception comes after the count and metadata have gone
                // to io, which leaves an incomplete payload behind.
                for (vomba_seq_id id : cells[c].seq_ids) {
                    const uint32_t ki = (id >= 0 && (uint32_t) id < n_seq_max) ? rs_idx[(size_t) id] : 0;
                    if (first) {
                        k = ki;
                        first = false;
                    } else if (ki != k) {
                        throw std::runtime_error("cannot write shared recurrent state with different rollback indices");
                    }
                }
            }
        }
        rows.push_back(stored_row(c, k));
    }

    // Joins neighbouring rows into one write. Rows 2, 3, 4, 7 become a write of three rows at row
    // 2 and one of a single row at row 7. The rows still come out in cell order, so the reader can
    // take them as one block.
    auto write_rows = [&](const zarn_tensor * t, size_t row_size) {
        size_t i = 0;
        while (i < rows.size()) {
            size_t j = i + 1;
            while (j < rows.size() && rows[j] == rows[j - 1] + 1) {
                ++j;
            }
            io.write_tensor(t, (size_t) rows[i] * row_size, (j - i) * row_size);
            i = j;
        }
    };

    // Layers without a tensor leave no trace in the payload. Reading therefore needs a memory
    // whose filter picked the same layers; otherwise the records would be matched to the wrong
    // ones.
    for (uint32_t il = 0; il < n_layer; ++il) {
        const zarn_tensor * r = r_l[il];
        if (r == nullptr) {
            continue;
        }
        const int32_t r_type = r->type;
        const uint64_t r_size_row = zarn_row_size(r->type, hparams.n_embd_r());
        io.write(&r_type, sizeof(r_type));
        io.write(&r_size_row, sizeof(r_size_row));
        write_rows(r, r_size_row);
    }
    for (uint32_t il = 0; il < n_layer; ++il) {
        const zarn_tensor * s = s_l[il];
        if (s == nullptr) {
            continue;
        }
        const int32_t s_type = s->type;
        const uint64_t s_size_row = zarn_row_size(s->type, hparams.n_embd_s());
        io.write(&s_type, sizeof(s_type));
        io.write(&s_size_row, sizeof(s_size_row));
        write_rows(s, s_size_row);
    }
}

// On failure the target is emptied rather than left half restored: the one sequence, or with -1
// the entire memory. Exceptions from the metadata are passed on unchanged after that; those from
// the tensor data are logged and replaced by the general error below.
void vomba_memory_recurrent::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    (void) flags;

    if (seq_id < -1 || (seq_id >= 0 && (uint32_t) seq_id >= n_seq_max)) {
        throw std::runtime_error("invalid seq_id " + std::to_string(seq_id));
    }

    uint32_t cell_count = 0;
    io.read(&cell_count, sizeof(cell_count));

    const auto drop = [&]() {
        if (seq_id == -1) {
            clear(true);
        } else {
            seq_rm(seq_id, -1, -1);
        }
    };

    bool res = false;
    try {
        res = state_read_meta(io, cell_count, seq_id);
    } catch (...) {
        drop();
        throw;
    }
    if (res) {
        try {
            res = state_read_data(io, cell_count);
        } catch (const std::exception & e) {
            VOMBA_LOG_ERROR("%s: %s\n", __func__, e.what());
            res = false;
        }
    }
    if (!res) {
        drop();
        throw std::runtime_error("failed to restore kv cache");
    }
    // The restored rows were written to block 0, so no rollback may remain pending for them.
    if (n_rs_seq > 0) {
        if (seq_id == -1) {
            std::fill(rs_idx.begin(), rs_idx.end(), 0u);
        } else {
            rs_idx[(size_t) seq_id] = 0;
        }
    }
}

// Recreates the cells and leaves head at the first of them, because state_read_data() writes its
// rows starting at head. A single sequence goes through find_slot() to get a cell; a full restore
// packs the records into cells 0, 1, 2 and so on.
bool vomba_memory_recurrent::state_read_meta(vomba_io_read_i & io, uint32_t cell_count, vomba_seq_id dest_seq_id) {
    if (dest_seq_id != -1) {
        // The old state goes first, so the sequence counts as fresh in find_slot(). With no
        // records in the payload the sequence simply ends up empty.
        seq_rm(dest_seq_id, -1, -1);
        if (cell_count == 0) {
            return true;
        }
        // one sequence lives in one cell; more records than cells can never be placed
        if (cell_count > size) {
            VOMBA_LOG_ERROR("%s: failed to find available cells in kv cache\n", __func__);
            return false;
        }

        // A stand-alone micro-batch with one sequence set carries the stored positions into
        // find_slot(). Its seq_id points at the local parameter, so it must not outlive this call.
        vomba_batch_allocr balloc(hparams.n_pos_per_embd());
        vomba_ubatch ubatch = balloc.ubatch_reserve(cell_count, 1);

        for (uint32_t i = 0; i < cell_count; ++i) {
            vomba_pos pos = 0;
            uint32_t n_seq_id = 0;
            io.read(&pos, sizeof(pos));
            io.read(&n_seq_id, sizeof(n_seq_id));
            if (n_seq_id != 0) {
                VOMBA_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", __func__);
                return false;
            }
            ubatch.pos[i] = pos;
        }
        ubatch.n_seq_id[0] = 1;
        ubatch.seq_id[0]   = &dest_seq_id;

        if (!find_slot(ubatch)) {
            VOMBA_LOG_ERROR("%s: failed to find available cells in kv cache\n", __func__);
            return false;
        }
        // one sequence set of cell_count tokens takes one cell: the payload's rows name that cell
        if (head + cell_count > size || !cells[head].has_seq_id(dest_seq_id) ||
            cells[head].pos != ubatch.pos[cell_count - 1]) {
            VOMBA_LOG_ERROR("%s: the restored state does not fit one cell\n", __func__);
            return false;
        }
        if (cell_count != 1) {
            VOMBA_LOG_ERROR("%s: %u state records for one sequence, which holds one state\n", __func__, cell_count);
            return false;
        }
    } else {
        if (cell_count > size) {
            VOMBA_LOG_ERROR("%s: not enough cells in kv cache\n", __func__);
            return false;
        }
        clear(true);
        for (uint32_t i = 0; i < cell_count; ++i) {
            mem_cell & cell = cells[i];
            vomba_pos pos = 0;
            uint32_t n_seq_id = 0;
            io.read(&pos, sizeof(pos));
            io.read(&n_seq_id, sizeof(n_seq_id));
            cell.pos = pos;
            for (uint32_t j = 0; j < n_seq_id; ++j) {
                vomba_seq_id seq_id = 0;
                io.read(&seq_id, sizeof(seq_id));
                if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
                    VOMBA_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", __func__, seq_id, n_seq_max);
                    return false;
                }
                cell.seq_ids.insert(seq_id);
                // clear() reset all tails to -1, so any other value means an earlier record
                // already claimed this sequence, and a sequence can have only one current cell.
                int32_t & tail = cells[(size_t) seq_id].tail_cell;
                if (tail != -1) {
                    VOMBA_LOG_ERROR("%s: duplicate tail for seq_id %d in cell %d and %d\n", __func__, seq_id, (int) i,
                                    tail);
                    return false;
                }
                tail = (int32_t) i;
            }
        }
        head = 0;
        used = cell_count;
    }

    // The data will be read into each cell's own row, so that row becomes the source for the next
    // placement. Without this a restored cell would count as fresh and read the zeroed row.
    for (uint32_t i = 0; i < cell_count; ++i) {
        const uint32_t c = head + i;
        cells[c].copy_src = (int32_t) c;
    }
    return true;
}

bool vomba_memory_recurrent::state_read_data(vomba_io_read_i & io, uint32_t cell_count) {
    uint32_t s_trans = 0;
    uint32_t n_layer = 0;
    io.read(&s_trans, sizeof(s_trans));
    io.read(&n_layer, sizeof(n_layer));

    if (n_layer != hparams.n_layer()) {
        VOMBA_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", __func__, n_layer, hparams.n_layer());
        return false;
    }
    if (cell_count > size) {
        VOMBA_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", __func__, cell_count, size);
        return false;
    }
    if (s_trans != 0) {
        VOMBA_LOG_ERROR("%s: incompatible s transposition\n", __func__);
        return false;
    }

    // Used first for r and then for s, as they were written. Type and row size are compared with
    // the tensor before any of its data is read, so a payload from a different layout is turned
    // down at the first layer that differs.
    auto read_part = [&](const std::vector<zarn_tensor *> & tensors, uint32_t n_embd, char which) -> bool {
        for (uint32_t il = 0; il < n_layer; ++il) {
            zarn_tensor * t = tensors[il];
            if (t == nullptr) {
                continue;
            }
            int32_t type_ref = 0;
            uint64_t size_row_ref = 0;
            io.read(&type_ref, sizeof(type_ref));
            if (type_ref != (int32_t) t->type) {
                VOMBA_LOG_ERROR("%s: mismatched %c type (%d != %d, layer %d)\n", "state_read_data", which,
                                (int) t->type, type_ref, (int) il);
                return false;
            }
            io.read(&size_row_ref, sizeof(size_row_ref));
            const size_t size_row = zarn_row_size(t->type, n_embd);
            if (size_row_ref != size_row) {
                VOMBA_LOG_ERROR("%s: mismatched %c row size (%zu != %zu, layer %d)\n", "state_read_data", which,
                                size_row, (size_t) size_row_ref, (int) il);
                return false;
            }
            if (cell_count > 0) {
                // One read is enough because the restored cells are contiguous from head, whatever
                // rows they came from when written.
                io.read_tensor(t, (size_t) head * size_row, (size_t) cell_count * size_row);
            }
        }
        return true;
    };

    return read_part(r_l, hparams.n_embd_r(), 'r') && read_part(s_l, hparams.n_embd_s(), 's');
}

//
// context
//

vomba_memory_recurrent_context::vomba_memory_recurrent_context(vomba_memory_status status) : status(status) {}

// Describes the whole memory without any micro-batch, so that a graph can be laid out for the
// largest case; the getters below then ignore the current placement.
vomba_memory_recurrent_context::vomba_memory_recurrent_context(vomba_memory_recurrent * mem) :
    status(VOMBA_MEMORY_STATUS_SUCCESS), mem(mem), full(true) {}

vomba_memory_recurrent_context::vomba_memory_recurrent_context(vomba_memory_recurrent * mem,
                                                               std::vector<vomba_ubatch> ubatches) :
    status(VOMBA_MEMORY_STATUS_SUCCESS), mem(mem), ubatches(std::move(ubatches)) {}

vomba_memory_recurrent_context::~vomba_memory_recurrent_context() = default;

// Advances first and then tests. After a false return i_cur is past the last micro-batch, and
// get_ubatch() must not be called.
bool vomba_memory_recurrent_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ++i_cur < ubatches.size();
}

// Performs the placement that prepare() only rehearsed. It lands in the same cells as long as the
// memory is not edited between init_batch() and the last apply(). Without micro-batches there is
// nothing to place.
bool vomba_memory_recurrent_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    if (!ubatches.empty()) {
        mem->find_slot(ubatches[i_cur]);
    }
    return true;
}

const vomba_ubatch & vomba_memory_recurrent_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches[i_cur];
}

vomba_memory_status vomba_memory_recurrent_context::get_status() const {
    return status;
}

// Outside full mode this and the next two getters return what the latest find_slot() left in the
// memory, so apply() has to come before them for each micro-batch.
uint32_t vomba_memory_recurrent_context::get_n_rs() const {
    return full ? mem->get_size() : mem->get_n_rs();
}

uint32_t vomba_memory_recurrent_context::get_head() const {
    return full ? 0 : mem->get_head();
}

int32_t vomba_memory_recurrent_context::get_rs_z() const {
    return full ? 0 : mem->get_rs_z();
}

uint32_t vomba_memory_recurrent_context::get_size() const {
    return mem->get_size();
}

zarn_tensor * vomba_memory_recurrent_context::get_r_l(int32_t il) const {
    return mem->get_r_l(il);
}

zarn_tensor * vomba_memory_recurrent_context::get_s_l(int32_t il) const {
    return mem->get_s_l(il);
}

// Although const here, the call clears the cell's pending rollback in the memory.
int32_t vomba_memory_recurrent_context::s_copy(int i) const {
    return mem->s_copy(i);
}
