// Keeps the keys and values that attention reuses between decode steps, one tensor row or column
// slot per cell, together with the position and sequences each cell stands for. A batch is split
// into micro-batches, prepare() finds their cells in a trial run that it undoes, and the context's
// apply() then records one micro-batch at a time, before its views, indices and mask are made.
// Sequence edits change the cell bookkeeping at once, while stream copies and key rotation wait
// for update(). State writing and reading follow one shared field order. A cache built on another
// one uses that cache's cells, so its sequence edits do nothing.
#define ZARN_FILE "src/vomba-kv-cache"
#include "vomba-kv-cache.h"

#include "vomba-graph.h"

#include "vomba-context.h"

#include "vomba-impl.h"
#include "vomba-io.h"
#include "vomba-model.h"

#include "zarn-alloc.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

//
// slot_info
//

bool vomba_kv_cache::slot_info::is_contiguous() const {
    // Several groups lie in several streams, so they cannot form one run, and an empty list has no
    // start. The indices {5, 6, 7} pass, {5, 7, 8} stop at the first step, and a single index
    // passes without entering the loop. state_read_data() relies on the answer to read a whole
    // block with one call.
    if (idxs.size() != 1 || idxs[0].empty()) {
        return false;
    }
    for (size_t i = 1; i < idxs[0].size(); ++i) {
        if (idxs[0][i] != idxs[0][i - 1] + 1) {
            return false;
        }
    }
    return true;
}

// The buffer goes before the context, because the context holds the descriptions of the tensors
// that live in that buffer. The vector itself is deleted last, so the deleter owns both the list
// and what its entries point to. v is dereferenced without a test and must not be null.
void vomba_kv_cache::ctx_bufs_deleter::operator()(std::vector<ctx_buf> * v) const {
    for (auto & cb : *v) {
        zarn_backend_buffer_free(cb.buf);
        zarn_free(cb.ctx);
    }
    delete v;
}

//
// construction
//

vomba_kv_cache::vomba_kv_cache(const vomba_model & model, const vomba_hparams & hparams, zarn_type type_k,
                               zarn_type type_v, bool v_trans, bool offload, bool unified, uint32_t kv_size,
                               uint32_t n_seq_max, uint32_t n_pad, uint32_t n_swa, vomba_swa_type swa_type,
                               const vomba_kv_cache * other, const layer_filter_cb & filter,
                               const layer_reuse_cb & reuse, const layer_reuse_cb & share) :
    model(model),
    hparams(hparams),
    v_trans(v_trans),
    n_seq_max(n_seq_max),
    n_stream(unified ? 1 : n_seq_max),
    n_pad(n_pad),
    n_swa(n_swa),
    swa_type(swa_type),
    ctxs_bufs(new std::vector<ctx_buf>()),
    other(other) {
    const char * name = "vomba_kv_cache";

    // A sharing cache uses the very same cell objects as its source, so both must mean the same
    // row by the same cell index. That is why the requested size gives way: with 4096 asked for
    // and a source of 2048 cells, tensors created below get 2048 rows.
    if (other != nullptr) {
        v_cells = other->v_cells;
        const uint32_t src_size = other->get_size();
        if (src_size != kv_size) {
            VOMBA_LOG_WARN("%s: kv_size = %u overridden to %u to match the shared source cache\n", name, kv_size,
                           src_size);
            kv_size = src_size;
        }
    } else {
        v_cells = std::make_shared<cells_list>();
    }

    // Tested after the override above, so it is the final size that must be a multiple of n_pad.
    // n_pad itself has to be non-zero for the remainder to be defined.
    ZARN_ASSERT(kv_size % n_pad == 0);
    ZARN_ASSERT(n_stream == 1 || n_stream == n_seq_max);

    v_heads.assign(n_stream, 0);
    if (other == nullptr) {
        v_cells->resize(n_stream);
        for (uint32_t s = 0; s < n_stream; ++s) {
            (*v_cells)[s].resize(kv_size);
        }
    } else if (v_cells->size() != n_stream) {
        // resizing the source's cells would empty them: the positions its context has stored
        throw std::runtime_error(vomba_format("the shared source cache has %zu streams, this cache %u", v_cells->size(),
                                              n_stream));
    }

    // With one stream every id up to VOMBA_MAX_SEQ leads to stream 0. With several, the table is
    // cut to one entry per stream and id i gets stream i, so with 4 streams the ids 0 to 3 are
    // valid and 4 is refused by kv_seq_ok(). The table's length is therefore the limit for
    // sequence ids.
    seq_to_stream.assign(VOMBA_MAX_SEQ, 0);
    if (n_stream > 1) {
        seq_to_stream.resize(n_stream, 0);
        for (uint32_t s = 0; s < n_stream; ++s) {
            seq_to_stream[s] = s;
        }
    }

    if (v_trans && hparams.is_n_embd_v_gqa_variable()) {
        VOMBA_LOG_WARN("%s: the V embeddings have different sizes across layers and FA is not enabled - padding V cache to %d\n",
                       name, (int) hparams.n_embd_v_gqa_max());
    }

    // one tensor context per buffer type, by the buffer type's name
    std::map<std::string, std::pair<zarn_backend_buffer_type_t, zarn_context *>> ctx_map;

    // Finds or creates the tensor context for a buffer type, so that layers on the same kind of
    // memory end up in one buffer. The map owns a new context until the allocation loop hands it
    // to ctxs_bufs. A failed creation gives null and leaves the map unchanged; the caller turns
    // that into an exception.
    auto ctx_for_buft = [&](zarn_backend_buffer_type_t buft) -> zarn_context * {
        const std::string key = zarn_backend_buft_name(buft);
        auto it = ctx_map.find(key);
        if (it != ctx_map.end()) {
            return it->second.second;
        }
        // The room is counted per layer: up to three tensors (keys, values, index keys) and three
        // views for each stream. With 4 streams and 32 layers that makes (3 * 4 + 3) * 32 = 480
        // tensor descriptions. A new tensor or view per layer needs this factor raised. no_alloc
        // keeps the data out of the context; the buffers are attached further down.
        zarn_init_params params = {
            /*.mem_size   =*/ size_t(3u * n_stream + 3u) * hparams.n_layer_all * zarn_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        zarn_context * ctx = zarn_init(params);
        if (ctx == nullptr) {
            return nullptr;
        }
        ctx_map.emplace(key, std::make_pair(buft, ctx));
        return ctx;
    };

    try {
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            if (!hparams.has_kv(il)) {
                VOMBA_LOG_DEBUG("%s: layer %3d: does not have KV cache\n", name, (int) il);
                continue;
            }
            if (filter && !filter((int32_t) il)) {
                VOMBA_LOG_DEBUG("%s: layer %3d: filtered\n", name, (int) il);
                continue;
            }

            // A shared layer copies the source's entry, so both caches point at the same tensors
            // and nothing is allocated here. Only the layer number is changed to this model's. The
            // source owns the memory and has to outlive this cache. A negative answer from share
            // falls through to a layer with tensors of its own, and a source layer without an
            // entry makes at() throw.
            if (share && other != nullptr) {
                const int32_t il_src = share((int32_t) il);
                if (il_src >= 0) {
                    const kv_layer & src = other->layers.at(other->map_layer_ids.at(il_src));
                    kv_layer copy = src;
                    copy.il = il;
                    VOMBA_LOG_WARN("%s: layer %3d: sharing with layer %d. k = %p, v = %p\n", name, (int) il,
                                   (int) il_src, src.k ? src.k->data : nullptr, src.v ? src.v->data : nullptr);
                    map_layer_ids[(int32_t) il] = (int32_t) layers.size();
                    layers.push_back(copy);
                    continue;
                }
            }

            const int32_t hk = (int32_t) hparams.n_embd_head_k(il);
            // Three states in one number: 0 means no layer seen yet, a positive value is the width
            // common to the layers so far, and -1 means they differ. Widths 128, 128, 64 give 128,
            // 128, -1, and -1 stays because both branches test for 0 or more. Shared and filtered
            // layers skip this step.
            if (n_embd_head_k_all == 0) {
                n_embd_head_k_all = hk;
            } else if (n_embd_head_k_all > 0 && n_embd_head_k_all != hk) {
                n_embd_head_k_all = -1;
            }
            if (!hparams.is_mla()) {
                const int32_t hv = (int32_t) hparams.n_embd_head_v(il);
                if (n_embd_head_v_all == 0) {
                    n_embd_head_v_all = hv;
                } else if (n_embd_head_v_all > 0 && n_embd_head_v_all != hv) {
                    n_embd_head_v_all = -1;
                }
            }

            zarn_backend_buffer_type_t buft;
            const char * dev_name = "CPU";
            if (offload) {
                zarn_backend_dev_t dev = model.dev_layer((int) il);
                buft     = zarn_backend_dev_buffer_type(dev);
                dev_name = zarn_backend_dev_name(dev);
            } else {
                buft = zarn_backend_cpu_buffer_type();
            }
            VOMBA_LOG_DEBUG("%s: layer %3d: dev = %s\n", name, (int) il, dev_name);

            zarn_context * ctx = ctx_for_buft(buft);
            if (ctx == nullptr) {
                throw std::runtime_error("failed to create zarn context for kv cache");
            }

            const int64_t n_embd_k_gqa = hparams.n_embd_k_gqa(il);
            // The transposed layout gives every layer the width of the widest one, since a single
            // index tensor, sized by that maximum, serves all layers in cpy_v(). Narrower layers
            // are padded there. Without transposition a row is written whole by cell index, so
            // each layer keeps its own width.
            const int64_t n_embd_v_gqa = v_trans ? hparams.n_embd_v_gqa_max() : hparams.n_embd_v_gqa(il);
            const int64_t n_embd_k_idx = hparams.n_embd_k_idx(il);

            kv_layer layer;
            layer.il = il;

            // Dimension 1 runs over the cells of a stream and dimension 2 over the streams.
            // Flattened, cell c of stream s is row s * kv_size + c, which is the numbering
            // set_input_k_idxs() writes and cpy_k() scatters by.
            layer.k = zarn_new_tensor_3d(ctx, type_k, n_embd_k_gqa, kv_size, n_stream);
            zarn_format_name(layer.k, "cache_k_l%d", (int) il);
            if (!hparams.is_mla()) {
                layer.v = zarn_new_tensor_3d(ctx, type_v, n_embd_v_gqa, kv_size, n_stream);
                zarn_format_name(layer.v, "cache_v_l%d", (int) il);
            }
            if (n_embd_k_idx != 0) {
                layer.k_idx = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, n_embd_k_idx, kv_size, n_stream);
                zarn_format_name(layer.k_idx, "cache_k_idx_l%d", (int) il);
                // Anchoring puts a token into the cell whose index equals its position. It is only
                // possible when each sequence has a stream to itself: two sequences in one stream
                // would both need cell 0 for their position 0.
                msa_anchor = n_stream == n_seq_max;
            }

            // One view per stream lets update() and the state methods address a stream's rows from
            // 0. Layers without values or index keys still get a null entry per stream, so that
            // the lists can be indexed by stream number and tested for null.
            for (uint32_t s = 0; s < n_stream; ++s) {
                layer.k_stream.push_back(zarn_view_2d(ctx, layer.k, n_embd_k_gqa, kv_size, layer.k->nb[1], s * layer.k->nb[2]));
                layer.v_stream.push_back(layer.v ? zarn_view_2d(ctx, layer.v, n_embd_v_gqa, kv_size, layer.v->nb[1], s * layer.v->nb[2])
                                                 : nullptr);
                layer.k_idx_stream.push_back(
                    layer.k_idx ? zarn_view_2d(ctx, layer.k_idx, n_embd_k_idx, kv_size, layer.k_idx->nb[1], s * layer.k_idx->nb[2])
                                : nullptr);
            }

            // Layer numbers of the model and places in layers differ as soon as a layer is
            // skipped: if layer 0 is filtered out, layer 1 sits at place 0. Lookups by model layer
            // therefore go through this map, as layer_of() does.
            map_layer_ids[(int32_t) il] = (int32_t) layers.size();
            layers.push_back(std::move(layer));
        }

        // This runs after the main loop because the layer to be reused must already be in the map,
        // whichever of the two numbers is larger. A reusing layer only gets a second name for the
        // existing entry, so it does not appear in layers and is neither copied, shifted nor saved
        // a second time.
        if (reuse) {
            VOMBA_LOG_DEBUG("%s: reusing layers:\n", name);
            for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
                const int32_t il_reuse = reuse((int32_t) il);
                if (il_reuse < 0) {
                    VOMBA_LOG_DEBUG("%s: - layer %3d: no reuse\n", name, (int) il);
                    continue;
                }
                if (filter && !filter((int32_t) il)) {
                    VOMBA_LOG_DEBUG("%s: - layer %3d: filtered\n", name, (int) il);
                    continue;
                }
                ZARN_ASSERT(map_layer_ids.find(il_reuse) != map_layer_ids.end());
                map_layer_ids[(int32_t) il] = map_layer_ids[il_reuse];
                VOMBA_LOG_DEBUG("%s: - layer %3d: reuse layer %d, is_swa = %d\n", name, (int) il, il_reuse,
                                hparams.is_swa(il) ? 1 : 0);
            }
        }

        // buffers in ascending order of the buffer type's name (the map's order)
        for (auto & [key, bc] : ctx_map) {
            zarn_backend_buffer_type_t buft = bc.first;
            zarn_context * ctx = bc.second;
            zarn_backend_buffer_t buf = nullptr;
            // In this mode the tensors get a buffer of size 0, enough for them to have a buffer
            // and its type but no memory. memory_breakdown() later works out how much a real
            // allocation would take.
            if (hparams.no_alloc) {
                buf = zarn_backend_buft_alloc_buffer(buft, 0);
                if (buf != nullptr) {
                    for (zarn_tensor * t = zarn_get_first_tensor(ctx); t != nullptr; t = zarn_get_next_tensor(ctx, t)) {
                        t->buffer = buf;
                    }
                }
            } else {
                buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx, buft);
            }
            if (buf == nullptr) {
                throw std::runtime_error("failed to allocate buffer for kv cache");
            }
            VOMBA_LOG_INFO("%s: %10s KV buffer size = %8.2f MiB\n", name, zarn_backend_buffer_name(buf),
                           zarn_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
            zarn_backend_buffer_clear(buf, 0);
            ctxs_bufs->push_back({ ctx, buf });
            bc.second = nullptr; // owned by ctxs_bufs now
        }
        ctx_map.clear();
    } catch (...) {
        // Only contexts still owned by the map are freed here. Those handed to ctxs_bufs were set
        // to null in the loop above, and freeing them here as well would release them twice. The
        // exception goes on to the caller unchanged.
        for (auto & [key, bc] : ctx_map) {
            if (bc.second != nullptr) {
                zarn_free(bc.second);
            }
        }
        ctx_map.clear();
        throw;
    }

    {
        const size_t memory_size_k     = size_k_bytes();
        const size_t memory_size_v     = size_v_bytes();
        const size_t memory_size_k_idx = size_k_idx_bytes();
        const float  mib               = 1.0f / (1024.0f * 1024.0f);

        const std::string s_k = vomba_format(", K (%s): %7.2f MiB", zarn_type_name(type_k), (double) ((float) memory_size_k * mib));
        const std::string s_v = vomba_format(", V (%s): %7.2f MiB", zarn_type_name(type_v), (double) ((float) memory_size_v * mib));
        const std::string s_i = memory_size_k_idx != 0
                                    ? vomba_format(", K_idx (%s): %7.2f MiB", zarn_type_name(ZARN_TYPE_F32),
                                             (double) ((float) memory_size_k_idx * mib))
                                    : std::string();

        VOMBA_LOG_INFO("%s: size = %7.2f MiB (%6u cells, %3d layers, %2u/%u seqs)%s%s%s\n", name,
                       (double) ((float) (memory_size_k + memory_size_v + memory_size_k_idx) * mib), kv_size,
                       (int) layers.size(), n_seq_max, n_stream, s_k.c_str(), s_v.c_str(), s_i.c_str());
    }

    // Shared keys were stored under the source's rotation setting, so this cache has to take the
    // same one, or it would read rotated keys as plain ones. The head widths are copied too,
    // because shared layers were skipped when the widths were gathered above.
    if (other != nullptr) {
        n_embd_head_k_all = other->n_embd_head_k_all;
        n_embd_head_v_all = other->n_embd_head_v_all;
        attn_rot_k        = other->attn_rot_k;
        attn_rot_v        = other->attn_rot_v;
    } else {
        const char * env = getenv("VOMBA_ATTN_ROT_DISABLE");
        if (env != nullptr && atoi(env) != 0) {
            VOMBA_LOG_WARN("%s: attention rotation force disabled (VOMBA_ATTN_ROT_DISABLE)\n", name);
            attn_rot_k = false;
            attn_rot_v = false;
        } else {
            // Rotation needs a quantized type, one head width common to the layers, and a width
            // that divides into pieces of 64, the smallest matrix built below. Heads of 128
            // qualify, heads of 96 do not (remainder 32), and the marker -1 for mixed widths fails
            // the first test.
            attn_rot_k = n_embd_head_k_all > 0 && zarn_is_quantized(type_k) && hparams.n_embd_head_k(0) % 64 == 0;
            attn_rot_v = n_embd_head_v_all > 0 && zarn_is_quantized(type_v) && hparams.n_embd_head_v(0) % 64 == 0;
        }
        // This test comes last on purpose of order: for these architectures with matching head
        // sizes key rotation is switched on whatever the key type is and whatever the environment
        // variable says. Value rotation is left as decided above.
        const std::string arch = model.arch_name();
        if ((arch == "deepseek32" || arch == "deepseek4" || arch == "glm-dsa") &&
            hparams.n_embd_head_k_raw == hparams.indexer_head_size) {
            attn_rot_k = true;
        }
    }

    VOMBA_LOG_INFO("%s: attn_rot_k = %d, n_embd_head_k_all = %d\n", name, attn_rot_k ? 1 : 0, n_embd_head_k_all);

    if (attn_rot_k || attn_rot_v) {
        // Builds a matrix for each power of two from 64 up to the wider head, so 256 gives sizes
        // 64, 128 and 256. Starting from one value, every pass copies the finished b by b corner
        // to the right and below, and negated to the diagonal: [x] becomes [x x; x -x]. With the
        // factor 1 / sqrt(n), which is 1/8 for 64, the matrix is symmetric and its own inverse, so
        // applying it twice restores the input.
        const int64_t n_max = std::max(n_embd_head_k_all, n_embd_head_v_all);
        for (int64_t n = 64; n <= n_max; n *= 2) {
            std::vector<float> h((size_t) (n * n), 0.0f);
            h[0] = 1.0f / sqrtf((float) n);
            for (int64_t b = 1; b < n; b *= 2) {
                for (int64_t i = 0; i < b; ++i) {
                    for (int64_t j = 0; j < b; ++j) {
                        const float x = h[(size_t) (i * n + j)];
                        h[(size_t) (i * n + j + b)]       = x;
                        h[(size_t) ((i + b) * n + j)]     = x;
                        h[(size_t) ((i + b) * n + j + b)] = -x;
                    }
                }
            }
            attn_rot_hadamard[n] = std::move(h);
        }
    }

    // The level is read once, at construction. In find_slot() level 1 logs a summary per stream,
    // level 2 adds a map of the cells for caches with a window, and higher levels add it for every
    // cache. Text that is not a number counts as 0.
    const char * env_debug = getenv("VOMBA_KV_CACHE_DEBUG");
    debug = env_debug ? atoi(env_debug) : 0;
}

//
// queries
//

uint32_t vomba_kv_cache::get_size() const {
    // The constructor gives all streams the same number of cells, so one stream answers for them.
    // The result is the size of one stream, not of the whole cache: 4 streams of 1024 cells give
    // 1024, and callers that need the total multiply by n_stream.
    const auto & cells = v_cells->at(seq_to_stream[0]);
    return cells.size();
}

uint32_t vomba_kv_cache::get_n_stream() const {
    return n_stream;
}

bool vomba_kv_cache::get_has_shift() const {
    bool result = false;
    for (uint32_t s = 0; s < n_stream; ++s) {
        result |= (*v_cells)[s].get_has_shift();
    }
    return result;
}

// Reads the first layer, so at least one layer must have been kept by the filter. Tensors created
// by this cache all use the one type passed to the constructor.
zarn_type vomba_kv_cache::type_k() const {
    return layers[0].k->type;
}

zarn_type vomba_kv_cache::type_v() const {
    ZARN_ASSERT(layers[0].v != nullptr);
    return layers[0].v->type;
}

// Counts buffers, so it covers what this cache allocated itself. The per-kind sums below go over
// layers instead and also include tensors shared from another cache.
size_t vomba_kv_cache::total_size() const {
    size_t size = 0;
    for (const auto & cb : *ctxs_bufs) {
        size += zarn_backend_buffer_get_size(cb.buf);
    }
    return size;
}

size_t vomba_kv_cache::size_k_bytes() const {
    size_t size = 0;
    for (const auto & layer : layers) {
        size += zarn_nbytes(layer.k);
    }
    return size;
}

size_t vomba_kv_cache::size_v_bytes() const {
    size_t size = 0;
    for (const auto & layer : layers) {
        size += layer.v ? zarn_nbytes(layer.v) : 0;
    }
    return size;
}

size_t vomba_kv_cache::size_k_idx_bytes() const {
    size_t size = 0;
    for (const auto & layer : layers) {
        size += layer.k_idx ? zarn_nbytes(layer.k_idx) : 0;
    }
    return size;
}

const vomba_kv_cells & vomba_kv_cache::get_cells(uint32_t strm) const {
    return v_cells->at(strm);
}

uint32_t vomba_kv_cache::get_head(uint32_t strm) const {
    return v_heads.at(strm);
}

uint32_t vomba_kv_cache::seq_to_stream_of(vomba_seq_id seq_id) const {
    return seq_to_stream.at(seq_id);
}

// Without allocation the buffers are empty, so the size comes from asking what the context's
// tensors would need in a buffer of that type. The assertion confirms that such a buffer really
// has no memory behind it. Otherwise the actual buffer sizes are added up per type.
std::map<zarn_backend_buffer_type_t, size_t> vomba_kv_cache::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> ret;
    for (const auto & cb : *ctxs_bufs) {
        zarn_backend_buffer_type_t buft = zarn_backend_buffer_get_type(cb.buf);
        if (hparams.no_alloc) {
            ZARN_ASSERT(zarn_backend_buffer_get_base(cb.buf) == nullptr);
            ret[buft] += zarn_backend_alloc_ctx_tensors_from_buft_size(cb.ctx, buft);
        } else {
            ret[buft] += zarn_backend_buffer_get_size(cb.buf);
        }
    }
    return ret;
}

// Says whether stored keys can be moved to new positions; update() aborts when a shift is pending
// and the answer is false. Several positions per token are ruled out because a shift is a single
// number per cell, as the assertion in seq_add() also demands. Index keys are ruled out because
// anchored cells must keep index and position equal.
bool vomba_kv_cache::get_can_shift() const {
    if (model.arch_name() == "step35") {
        return false;
    }
    if (hparams.n_pos_per_embd() > 1) {
        return false;
    }
    for (const auto & layer : layers) {
        if (layer.k_idx != nullptr) {
            return false;
        }
    }
    return true;
}

// A sequence id from a caller names a row of seq_to_stream: one outside it is refused, not followed.
static bool kv_seq_ok(const char * func, vomba_seq_id seq_id, size_t n_seq, bool allow_all) {
    if ((seq_id >= 0 && (size_t) seq_id < n_seq) || (allow_all && seq_id == -1)) {
        return true;
    }
    VOMBA_LOG_ERROR("%s: invalid seq_id = %d, not in [%d, %zu)\n", func, seq_id, allow_all ? -1 : 0, n_seq);
    return false;
}

// A sharing cache asks its source, whose cells are the same. An invalid id is logged and answered
// with -1, and callers in this code read a negative result as a sequence without positions.
vomba_pos vomba_kv_cache::seq_pos_min(vomba_seq_id seq_id) const {
    if (other != nullptr) {
        return other->seq_pos_min(seq_id);
    }
    if (!kv_seq_ok("seq_pos_min", seq_id, seq_to_stream.size(), false)) {
        return -1;
    }
    return v_cells->at(seq_to_stream[seq_id]).seq_pos_min(seq_id);
}

vomba_pos vomba_kv_cache::seq_pos_max(vomba_seq_id seq_id) const {
    if (other != nullptr) {
        return other->seq_pos_max(seq_id);
    }
    if (!kv_seq_ok("seq_pos_max", seq_id, seq_to_stream.size(), false)) {
        return -1;
    }
    return v_cells->at(seq_to_stream[seq_id]).seq_pos_max(seq_id);
}

// A layer that reuses another one yields that other layer's entry, so the il inside the result can
// differ from the il asked for. A layer without any cache makes at() throw std::out_of_range.
const vomba_kv_cache::kv_layer & vomba_kv_cache::layer_of(int32_t il) const {
    return layers[(size_t) map_layer_ids.at(il)];
}

// p0 is the position of a stored cell and p1 that of the token looking at it. Take a window of 4
// and p1 = 10. The standard kind hides 6 (distance 4) and shows 7. The chunked kind starts its
// chunk at 8 and hides everything before. The symmetric kind shows distances from -2 to 2. The
// differences are taken in 64 bits so that extreme positions do not overflow.
bool vomba_kv_cache::is_masked_swa(vomba_pos p0, vomba_pos p1) const {
    switch (swa_type) {
        case VOMBA_SWA_TYPE_NONE:
            return false;
        case VOMBA_SWA_TYPE_STANDARD:
            return (int64_t) p1 - p0 >= (int64_t) n_swa;
        case VOMBA_SWA_TYPE_CHUNKED:
            {
                if (n_swa == 0) {
                    return false;
                }
                const int64_t chunk_start = ((int64_t) p1 / n_swa) * n_swa;
                return p0 < chunk_start;
            }
        case VOMBA_SWA_TYPE_SYMMETRIC:
            {
                const int64_t d    = (int64_t) p1 - p0;
                const int64_t half = (int64_t) (n_swa / 2);
                return d < -half || d > half;
            }
    }
    return false;
}

//
// sequence operations
//

static void normalise_range(vomba_pos & p0, vomba_pos & p1) {
    // Ranges are half open, and a negative end stands for "no limit" on that side. The pair (-1,
    // -1) thus covers a whole sequence, which is how a restore empties its destination. Callers
    // that test for p0 >= p1 or p0 == p1 have to do so after this call.
    if (p0 < 0) {
        p0 = 0;
    }
    if (p1 < 0) {
        p1 = std::numeric_limits<vomba_pos>::max();
    }
}

// With data false only the bookkeeping is emptied: old keys and values stay in memory, but no cell
// refers to them any more. Caches sharing these cells see them empty as well.
void vomba_kv_cache::clear(bool data) {
    for (uint32_t s = 0; s < n_stream; ++s) {
        (*v_cells)[s].reset();
        v_heads[s] = 0;
    }
    if (data) {
        for (auto & cb : *ctxs_bufs) {
            zarn_backend_buffer_clear(cb.buf, 0);
        }
    }
}

// Returns false only when nothing was removed because the request was refused: a bad id, or a
// partial removal in an anchored cache. An empty range counts as success. A sharing cache reports
// success without doing anything, since the cells are edited through the source.
bool vomba_kv_cache::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    if (other != nullptr) {
        return true;
    }

    if (!kv_seq_ok("seq_rm", seq_id, seq_to_stream.size(), true)) {
        return false;
    }

    normalise_range(p0, p1);
    if (p0 >= p1) {
        return true;
    }

    // An anchored sequence can lose its tail or everything, but not a part with later positions
    // behind it. With positions 0 to 9, removing [5, end) passes, while [2, 5) and [0, 5) are
    // refused because 9 >= 5. A range that misses the sequence is harmless. All sequences
    // concerned are tested before the first cell is touched, so a refusal leaves the cache as it
    // was.
    if (msa_anchor) {
        auto refuses = [&](vomba_seq_id s) {
            const auto & cells = (*v_cells)[seq_to_stream[s]];
            const vomba_pos lo = cells.seq_pos_min(s);
            const vomba_pos hi = cells.seq_pos_max(s);
            return lo >= 0 && hi >= p0 && lo < p1 && hi >= p1;
        };
        for (vomba_seq_id s = 0; s < (vomba_seq_id) seq_to_stream.size(); ++s) {
            if (seq_id != -1 && s != seq_id) {
                continue;
            }
            if (refuses(s)) {
                VOMBA_LOG_WARN("%s: MSA: partial (non-suffix) removal [%d, %d) for seq %d is not supported (block selection is anchored to cache slots) - rejected\n",
                               "seq_rm", p0, p1, s);
                return false;
            }
        }
    }

    // For -1 the cell is emptied whatever sequences share it, in every stream. new_head starts at
    // the cell count as a sign for "nothing freed". The head only moves backwards, to the lowest
    // freed cell, so that the next search meets the new holes first.
    if (seq_id == -1) {
        for (uint32_t s = 0; s < n_stream; ++s) {
            auto & cells = (*v_cells)[s];
            uint32_t new_head = cells.size();
            for (uint32_t i = 0; i < cells.size(); ++i) {
                if (cells.is_empty(i)) {
                    continue;
                }
                const vomba_pos p = cells.pos_get(i);
                if (p >= p0 && p < p1) {
                    cells.rm(i);
                    new_head = std::min(new_head, i);
                }
            }
            if (new_head != cells.size() && new_head < v_heads[s]) {
                v_heads[s] = new_head;
            }
        }
        return true;
    }

    // For one sequence only its own membership is taken from the cell, within the single stream
    // the sequence lives in. The head moves back only to cells for which cells.seq_rm() returns
    // true, and like above it never moves forward.
    const uint32_t strm = seq_to_stream[seq_id];
    auto & cells = (*v_cells)[strm];
    uint32_t new_head = cells.size();
    for (uint32_t i = 0; i < cells.size(); ++i) {
        if (cells.is_empty(i) || !cells.seq_has(i, seq_id)) {
            continue;
        }
        const vomba_pos p = cells.pos_get(i);
        if (p >= p0 && p < p1) {
            if (cells.seq_rm(i, seq_id)) {
                new_head = std::min(new_head, i);
            }
        }
    }
    if (new_head != cells.size() && new_head < v_heads[strm]) {
        v_heads[strm] = new_head;
    }
    return true;
}

void vomba_kv_cache::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    if (other != nullptr) {
        return;
    }

    if (!kv_seq_ok("seq_cp", seq_id_src, seq_to_stream.size(), false) ||
        !kv_seq_ok("seq_cp", seq_id_dst, seq_to_stream.size(), false)) {
        return;
    }

    const uint32_t s0 = seq_to_stream[seq_id_src];
    const uint32_t s1 = seq_to_stream[seq_id_dst];

    // Inside one stream a copy costs no tensor work: the source's cells in the range are simply
    // marked as belonging to the destination too, and both sequences read the same rows. Copying a
    // sequence onto itself is a no-op.
    if (s0 == s1) {
        if (seq_id_src == seq_id_dst) {
            return;
        }
        normalise_range(p0, p1);
        auto & cells = (*v_cells)[s0];
        for (uint32_t i = 0; i < cells.size(); ++i) {
            if (cells.is_empty(i) || !cells.seq_has(i, seq_id_src)) {
                continue;
            }
            const vomba_pos p = cells.pos_get(i);
            if (p >= p0 && p < p1) {
                cells.seq_add(i, seq_id_dst);
            }
        }
        return;
    }

    // Between streams the rows themselves have to be duplicated, and update() copies a stream as a
    // whole. A partial range could not be honoured that way, so it is logged and dropped, with the
    // cells of both streams unchanged.
    const int64_t size    = get_size();
    const bool    is_full = (p0 <= 0 || p0 + 1 >= size) && (p1 <= 0 || p1 + 1 >= size);
    if (!is_full) {
        VOMBA_LOG_ERROR("%s: copying [%d, %d) between streams: only whole sequences can be copied there\n",
                        "seq_cp", p0, p1);
        return;
    }

    // The tensor copy is only queued here and carried out by update() through the context from
    // init_update(). The cells below are changed at once, so until that context is applied the
    // destination's bookkeeping is ahead of its rows.
    sc_info.ssrc.push_back(s0);
    sc_info.sdst.push_back(s1);

    auto & src = (*v_cells)[s0];
    auto & dst = (*v_cells)[s1];
    dst.reset();
    for (uint32_t i = 0; i < src.size(); ++i) {
        if (src.is_empty(i) || !src.seq_has(i, seq_id_src)) {
            continue;
        }
        // The copied rows are still rotated for the position before any pending shift, so the
        // destination must carry the same pending shift. For a cell at position 7 with shift -3,
        // pos_set stores 7 - (-3) = 10 and pos_add then moves it by -3 back to 7, recording the
        // shift on the way. Setting 7 directly would lose it and leave the key rotated for 10.
        const vomba_pos shift = src.get_shift(i);
        dst.pos_set(i, src.pos_get(i) - shift);
        dst.seq_add(i, seq_id_dst);
        if (shift != 0) {
            dst.pos_add(i, shift);
        }
        dst.ext_set(i, src.ext_get(i));
    }
    // Source and destination use the same cell indices, because rows are copied one to one, so the
    // source's head suits the destination as well.
    v_heads[s1] = v_heads[s0];
}

void vomba_kv_cache::seq_keep(vomba_seq_id seq_id) {
    if (other != nullptr) {
        return;
    }

    if (!kv_seq_ok("seq_keep", seq_id, seq_to_stream.size(), false)) {
        return;
    }

    // Only the stream of the kept sequence is gone through; sequences in other streams stay as
    // they are. The lowest cell for which cells.seq_keep() returns true becomes the head if it
    // lies before the present one.
    const uint32_t strm = seq_to_stream[seq_id];
    auto & cells = (*v_cells)[strm];
    uint32_t new_head = cells.size();
    for (uint32_t i = 0; i < cells.size(); ++i) {
        if (cells.seq_keep(i, seq_id)) {
            new_head = std::min(new_head, i);
        }
    }
    if (new_head != cells.size() && new_head < v_heads[strm]) {
        v_heads[strm] = new_head;
    }
}

void vomba_kv_cache::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    if (other != nullptr) {
        return;
    }

    if (!kv_seq_ok("seq_add", seq_id, seq_to_stream.size(), false)) {
        return;
    }
    // Only positions change here. The cells remember the shift, get_has_shift() reports it, and
    // update() later rotates the stored keys to match. Keys and positions disagree until then.
    ZARN_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_add() is only supported for n_pos_per_embd() == 1");

    if (shift == 0) {
        return;
    }
    normalise_range(p0, p1);
    if (p0 == p1) {
        return;
    }

    const uint32_t strm = seq_to_stream[seq_id];
    auto & cells = (*v_cells)[strm];
    uint32_t new_head = cells.size();
    for (uint32_t i = 0; i < cells.size(); ++i) {
        if (cells.is_empty(i) || !cells.seq_has(i, seq_id)) {
            continue;
        }
        const vomba_pos p = cells.pos_get(i);
        if (p >= p0 && p < p1) {
            if (cells.pos_add(i, shift)) {
                new_head = std::min(new_head, i);
            }
        }
    }
    // Unlike in seq_rm(), the head is set in any case: to the lowest cell for which pos_add()
    // returned true, or to 0 when there was none. The next search then starts at the beginning of
    // the stream.
    v_heads[strm] = new_head != cells.size() ? new_head : 0;
}

void vomba_kv_cache::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    if (other != nullptr) {
        return;
    }

    if (!kv_seq_ok("seq_div", seq_id, seq_to_stream.size(), false)) {
        return;
    }
    // Division follows the path of seq_add(): the cells are changed now, and the key rotation is
    // left to update() as a pending shift. The head is not touched. A divisor of 1 changes nothing
    // and returns before the cells are gone through.
    ZARN_ASSERT(hparams.n_pos_per_embd() == 1 && "seq_div() is only supported for n_pos_per_embd() == 1");

    if (d == 1) {
        return;
    }
    if (d == 0) {
        // a divisor of 0 has no meaning and would end the process
        VOMBA_LOG_ERROR("%s: invalid divisor d = 0 for sequence %d, positions left unchanged\n", __func__, seq_id);
        return;
    }
    normalise_range(p0, p1);
    if (p0 == p1) {
        return;
    }

    const uint32_t strm = seq_to_stream[seq_id];
    auto & cells = (*v_cells)[strm];
    for (uint32_t i = 0; i < cells.size(); ++i) {
        if (cells.is_empty(i) || !cells.seq_has(i, seq_id)) {
            continue;
        }
        const vomba_pos p = cells.pos_get(i);
        if (p >= p0 && p < p1) {
            cells.pos_div(i, d);
        }
    }
}

//
// placing micro-batches
//

vomba_memory_context_ptr vomba_kv_cache::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch, bool embd_all) {
    (void) embd_all;

    balloc.split_reset();

    std::vector<vomba_ubatch> ubatches;
    while (true) {
        // several streams need equal token counts per sequence set and one sequence per token
        vomba_ubatch ubatch = n_stream == 1 ? balloc.split_simple(n_ubatch) : balloc.split_equal(n_ubatch, true, 0);
        if (ubatch.n_tokens == 0) {
            break;
        }
        ubatches.push_back(std::move(ubatch));
    }

    // The splitter may stop before every token is placed in a micro-batch. Going on would silently
    // lose the rest, so the whole batch is reported as failed and the cache is left untouched.
    if (balloc.get_n_used() < balloc.get_n_tokens()) {
        return std::make_unique<vomba_kv_cache_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }

    // Cells for all micro-batches are chosen before any is computed, so a batch that does not fit
    // fails as a whole. An empty result also stands for a batch without tokens, which therefore
    // ends as a failed preparation too. The context keeps a plain pointer to this cache, which has
    // to outlive it.
    auto sinfos = prepare(ubatches);
    if (sinfos.empty()) {
        return std::make_unique<vomba_kv_cache_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    }

    return std::make_unique<vomba_kv_cache_context>(this, std::move(sinfos), std::move(ubatches));
}

vomba_memory_context_ptr vomba_kv_cache::init_full() {
    return std::make_unique<vomba_kv_cache_context>(this);
}

vomba_memory_context_ptr vomba_kv_cache::init_update(vomba_context * lctx, bool optimize) {
    (void) optimize;

    // The queued copies move into the context, and the queue is explicitly emptied so that the
    // next update starts afresh; a moved-from value alone would not promise that. From here on the
    // copies take place only if the returned context is applied.
    stream_copy_info sc = std::move(sc_info);
    sc_info = {};

    return std::make_unique<vomba_kv_cache_context>(this, lctx, get_has_shift(), std::move(sc));
}

// Looks for cells for each micro-batch in turn, recording it as if it were stored so that the next
// search sees those cells as taken. Afterwards the recorded changes are taken back. The result
// holds one entry per micro-batch in the same order, or nothing when one of them found no place.
// With three micro-batches, only the first two are recorded and undone.
vomba_kv_cache::slot_info_vec_t vomba_kv_cache::prepare(const std::vector<vomba_ubatch> & ubatches) {
    struct state_t {
        size_t                             ires; // its slot in res
        std::vector<uint32_t>              heads_old; // per group: its stream's head before
        std::vector<vomba_kv_cells::saved> v_cells;
    };

    slot_info_vec_t      res;
    std::vector<state_t> states;
    res.reserve(ubatches.size());

    bool success = true;

    for (size_t u = 0; u < ubatches.size(); ++u) {
        const auto & ubatch = ubatches[u];

        slot_info sinfo_new = find_slot(ubatch, false);
        if (sinfo_new.empty()) {
            success = false;
            break;
        }

        // later micro-batches of the batch see the earlier ones; nothing looks past the last one
        if (u + 1 < ubatches.size()) {
            state_t st;
            st.ires = res.size();
            for (size_t g = 0; g < sinfo_new.n_stream(); ++g) {
                st.heads_old.push_back(v_heads[sinfo_new.strm[g]]);
                st.v_cells.push_back((*v_cells)[sinfo_new.strm[g]].save(sinfo_new.idxs[g]));
            }
            states.push_back(std::move(st));

            apply_ubatch(sinfo_new, ubatch);
        }

        res.push_back(std::move(sinfo_new));
    }

    // Undone in reverse order: in a window cache a later micro-batch may reuse a cell that an
    // earlier one filled, and only going backwards ends with the oldest content. This runs before
    // the success test, because a failure half way must also leave cells and heads as they were.
    for (auto it = states.rbegin(); it != states.rend(); ++it) {
        const slot_info & sinfo = res[it->ires];
        for (size_t g = 0; g < sinfo.n_stream(); ++g) {
            const uint32_t strm = sinfo.strm[g];
            (*v_cells)[strm].restore(sinfo.idxs[g], it->v_cells[g]);
            v_heads[strm] = it->heads_old[g];
        }
    }

    if (!success) {
        return {};
    }
    return res;
}

// Chooses cells without changing any: one list of indices per stream group, in token order. cont
// asks for adjacent cells; otherwise they may be scattered. An empty result means there is no
// room, and the caller decides what follows.
vomba_kv_cache::slot_info vomba_kv_cache::find_slot(const vomba_ubatch & ubatch, bool cont) const {
    if (debug > 0) {
        for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
            const vomba_seq_id seq_id = ubatch.seq_id_unq[s];
            const uint32_t     st     = seq_to_stream.at(seq_id);
            const auto &       cells  = (*v_cells)[st];

            VOMBA_LOG_DEBUG("%s: stream[%d], n = %5d, used = %5d, head = %5d, size = %5d, n_swa = %5d\n", "find_slot",
                            (int) st, (int) cells.used_max_p1(), (int) cells.get_used(), (int) v_heads[st],
                            (int) get_size(), (int) n_swa);

            // The first dump shows one character or id per cell: a dot for empty, the sequence id
            // for a single owner, M for several. The second shows positions padded to five
            // characters. Both mark every 256 cells with a star.
            if ((debug == 2 && n_swa > 0) || debug > 2) {
                std::string ss;
                for (uint32_t i = 0; i < cells.size(); ++i) {
                    if (cells.is_empty(i)) {
                        ss += '.';
                    } else if (cells.seq_count(i) == 1) {
                        ss += std::to_string(cells.seq_get(i));
                    } else {
                        ss += 'M';
                    }
                    if (i % 256 == 255) {
                        ss += " *";
                        ss += '\n';
                    }
                }
                VOMBA_LOG_DEBUG("\n%s\n", ss.c_str());

                ss.clear();
                for (uint32_t i = 0; i < cells.size(); ++i) {
                    std::string cur = cells.is_empty(i) ? std::string(".") : std::to_string(cells.pos_get(i));
                    if (cur.size() < 5) {
                        cur.append(5 - cur.size(), ' ');
                    }
                    ss += cur;
                    if (i % 256 == 255) {
                        ss += " *";
                    }
                    if (i % 64 == 63) {
                        ss += '\n';
                    }
                }
                VOMBA_LOG_DEBUG("\n%s\n", ss.c_str());
            }

            for (int s2 = 0; s2 < VOMBA_MAX_SEQ; ++s2) {
                if (cells.seq_pos_min(s2) < 0) {
                    continue;
                }
                VOMBA_LOG_DEBUG("%s: stream[%d] min[%d] = %5d, max[%d] = %5d\n", "find_slot", (int) st, s2,
                                cells.seq_pos_min(s2), s2, cells.seq_pos_max(s2));
            }
        }
    }

    uint32_t n_tokens = ubatch.n_tokens;
    uint32_t n_seqs   = 1;

    // With several streams a micro-batch consists of equally long blocks, one per sequence: 12
    // tokens of 3 sequences are three groups of 4, and group s starts at token 4 * s. With one
    // stream the micro-batch is a single group, even when its tokens belong to different
    // sequences.
    if (n_stream > 1) {
        ZARN_ASSERT(n_tokens % ubatch.n_seqs_unq == 0);
        n_seqs   = ubatch.n_seqs_unq;
        n_tokens = n_tokens / n_seqs;
    }

    slot_info res;
    // Started at opposite extremes so that the loop can narrow them to the lowest and highest
    // stream used. The graph views start at stream s0 and reach to s1.
    res.s0 = VOMBA_MAX_SEQ;
    res.s1 = 0;
    res.resize(n_seqs);

    for (uint32_t s = 0; s < n_seqs; ++s) {
        const vomba_seq_id seq_id = ubatch.seq_id_unq[s];

        if (n_stream > 1) {
            ZARN_ASSERT(ubatch.n_seq_id[s*n_tokens] == 1);
            ZARN_ASSERT(ubatch.seq_id [s*n_tokens][0] == seq_id);
        }

        const uint32_t st = seq_to_stream.at(seq_id);
        res.s0      = std::min(res.s0, st);
        res.s1      = std::max(res.s1, st);
        res.strm[s] = st;

        const auto & cells = (*v_cells)[st];

        // Apart from refusing a hopeless request early, this keeps the search below finite: a run
        // longer than the stream would make the wrap-around step repeat for ever without testing a
        // cell.
        if (n_tokens > cells.size()) {
            VOMBA_LOG_ERROR("%s: n_tokens = %d > size = %u\n", "find_slot", (int) n_tokens, cells.size());
            return {};
        }

        auto & idxs = res.idxs[s];
        idxs.reserve(n_tokens);

        if (msa_anchor) {
            // every token goes to the cell whose index is its position
            vomba_pos prev = -1;
            // Every failure gives up the whole micro-batch, since an anchored token has exactly
            // one possible cell. Positions must rise from token to token. Two equal ones would
            // claim the same cell, and the emptiness test cannot notice that because nothing is
            // stored until apply_ubatch().
            for (uint32_t t = 0; t < n_tokens; ++t) {
                const vomba_pos p = ubatch.pos[s * n_tokens + t];
                if (p < 0 || (uint32_t) p >= cells.size()) {
                    VOMBA_LOG_WARN("%s: MSA: position %d is outside the cache range [0, %u)\n", "find_slot", p,
                                   cells.size());
                    return {};
                }
                if (!cells.is_empty((uint32_t) p)) {
                    VOMBA_LOG_WARN("%s: MSA: required slot %u is already occupied (stream %u)\n", "find_slot",
                                   (uint32_t) p, st);
                    return {};
                }
                if (t > 0) {
                    if (cont && p != prev + 1) {
                        VOMBA_LOG_WARN("%s: MSA: token positions are not %s within the ubatch\n", "find_slot",
                                       "contiguous");
                        return {};
                    }
                    if (!cont && p <= prev) {
                        VOMBA_LOG_WARN("%s: MSA: token positions are not %s within the ubatch\n", "find_slot",
                                       "strictly increasing");
                        return {};
                    }
                }
                idxs.push_back((uint32_t) p);
                prev = p;
            }
            continue;
        }

        uint32_t head_cur = v_heads[st];

        // a head far past the used cells most likely points into a hole; start from the beginning
        if (head_cur > cells.get_used() + 2 * n_tokens) {
            // With 10 used cells and 4 tokens the limit is 10 + 2 * 4 = 18: a head at 18 is kept,
            // one at 19 goes back to 0.
            head_cur = 0;
        }

        // A contiguous request tests a whole run of n_tokens cells per round; a scattered one
        // tests single cells and collects the usable ones as it goes.
        const uint32_t n_test   = cont ? n_tokens : 1;
        uint32_t       n_tested = 0;

        while (true) {
            // The run would reach past the end, so the search wraps to cell 0. The skipped cells
            // count as tested; otherwise n_tested might stay below the size and the search would
            // go round more than once.
            if (head_cur + n_test > cells.size()) {
                n_tested += cells.size() - head_cur;
                head_cur = 0;
                continue;
            }

            for (uint32_t i = 0; i < n_test; ++i) {
                const uint32_t idx = head_cur;
                head_cur++;
                n_tested++;

                // A cell is usable when it is empty, or when its only sequence can no longer see
                // it. The + 1 stands for the next token of that sequence: with a standard window
                // of 4 and a highest position of 9, the next token is 10, so position 6 may be
                // overwritten and 7 may not. Cells shared by several sequences are not reused.
                bool can_use = cells.is_empty(idx);
                if (!can_use && cells.seq_count(idx) == 1) {
                    const vomba_pos    pos_cell = cells.pos_get(idx);
                    const vomba_seq_id seq_cell = cells.seq_get(idx);
                    if (is_masked_swa(pos_cell, cells.seq_pos_max(seq_cell) + 1)) {
                        can_use = true;
                    }
                }

                if (can_use) {
                    idxs.push_back(idx);
                } else if (cont) {
                    break;
                }
            }

            if (idxs.size() == n_tokens) {
                break;
            }
            // A broken run is thrown away. head_cur already stands behind the cell that broke it,
            // so the next attempt does not run into the same one. Scattered indices are kept
            // between rounds.
            if (cont) {
                idxs.clear();
            }
            // Once as many cells were tested as the stream has, there is no room, and the indices
            // found so far are dropped together with the other groups' lists.
            if (n_tested >= cells.size()) {
                return {};
            }
        }
    }

    return res;
}

void vomba_kv_cache::apply_ubatch(const slot_info & sinfo, const vomba_ubatch & ubatch) {
    // The cells belong to the source cache, which records the micro-batch itself. Recording it
    // here as well would store every token twice in the same cells.
    if (other != nullptr) {
        return;
    }

    // sized only when a cell is overwritten: appending to free cells, the usual case, needs none
    std::vector<vomba_pos> seq_pos_max_rm;

    const size_t size = sinfo.size();

    for (size_t g = 0; g < sinfo.n_stream(); ++g) {
        const uint32_t st    = sinfo.strm[g];
        auto &         cells = (*v_cells)[st];
        for (size_t t = 0; t < size; ++t) {
            const size_t   i = g * size + t;
            const uint32_t c = sinfo.idxs[g][t];

            if (msa_anchor && (vomba_pos) c != ubatch.pos[i]) {
                VOMBA_LOG_ERROR("%s: MSA slot/position invariant violated: writing pos %d into cell %u (stream %u). "
                                "The indexer cache would desync and block selection would silently corrupt. This is "
                                "a bug, please report it with reproduction steps.\n",
                                "apply_ubatch", ubatch.pos[i], c, st);
                ZARN_ABORT("MSA: slot != pos");
            }

            // find_slot() hands out an occupied cell only if a single sequence owns it, so asking
            // for that one id is enough. The highest position each sequence loses is noted for the
            // purge below, and the cell is emptied before it gets its new position.
            if (!cells.is_empty(c)) {
                const vomba_seq_id s = cells.seq_get(c);
                seq_pos_max_rm.resize(VOMBA_MAX_SEQ, -1);
                seq_pos_max_rm[s] = std::max(seq_pos_max_rm[s], cells.pos_get(c));
                cells.rm(c);
            }

            cells.pos_set(c, ubatch.pos[i]);
            // Positions are stored in planes of n_tokens values: first the position, then y, then
            // x. For token 3 of 8 the position is at 3, y at 11 and x at 19. With fewer than three
            // planes a cell keeps no x and y.
            if (ubatch.n_pos > 2) {
                vomba_kv_cell_ext ext;
                ext.x = ubatch.pos[2 * ubatch.n_tokens + i];
                ext.y = ubatch.pos[1 * ubatch.n_tokens + i];
                cells.ext_set(c, ext);
            }
            for (int32_t s = 0; s < ubatch.n_seq_id[i]; ++s) {
                cells.seq_add(c, ubatch.seq_id[i][s]);
            }
        }
    }

    // a sequence never keeps positions older than one it lost
    for (int s = 0; s < (int) seq_pos_max_rm.size(); ++s) {
        if (seq_pos_max_rm[s] == -1) {
            continue;
        }
        ZARN_ASSERT(s < (int) seq_to_stream.size());
        const auto & cells = (*v_cells)[seq_to_stream[s]];
        // Reusing cells in any order can leave older positions standing behind a lost one. If
        // position 5 is overwritten while 3 and 4 survive elsewhere, the range [3, 6) is removed.
        // Otherwise seq_pos_min() would answer 3 although the sequence has a hole at 5.
        if (cells.seq_pos_min(s) <= seq_pos_max_rm[s]) {
            VOMBA_LOG_DEBUG("%s: purging positions [%d, %d] of sequence %d from KV cache\n", "apply_ubatch",
                            cells.seq_pos_min(s), seq_pos_max_rm[s], s);
            ZARN_ASSERT(seq_rm(s, cells.seq_pos_min(s), seq_pos_max_rm[s] + 1));
        }
    }

    for (size_t g = 0; g < sinfo.n_stream(); ++g) {
        // The next search continues behind the last cell used. This may equal the size of the
        // stream, which find_slot() handles by wrapping to 0. Each group must have at least one
        // index for back() to be valid.
        v_heads[sinfo.strm[g]] = sinfo.idxs[g].back() + 1;
    }
}

bool vomba_kv_cache::update(vomba_context * lctx, bool do_shift, const stream_copy_info & sc) {
    if (other != nullptr) {
        return true;
    }

    // Copies come before the shift. A destination may have been shifted on its own after the copy
    // was queued; rotating first would turn its old rows, and the copy would then overwrite them
    // with unrotated ones while their shifts are cleared.
    if (!sc.empty()) {
        if (lctx != nullptr) {
            lctx->synchronize();
        }
        for (size_t i = 0; i < sc.ssrc.size(); ++i) {
            const uint32_t ssrc = sc.ssrc[i];
            const uint32_t sdst = sc.sdst[i];
            VOMBA_LOG_DEBUG("%s: copying KV buffer: stream %d to stream %d\n", __func__, (int) ssrc, (int) sdst);
            // Whole streams are copied for every entry of layers. Value and index-key tensors
            // exist only in some caches, which the null entries of the stream lists tell. Layers
            // that reuse another one have no entry and are covered by the one they reuse.
            for (const auto & layer : layers) {
                zarn_backend_tensor_copy(layer.k_stream[ssrc], layer.k_stream[sdst]);
                if (layer.v_stream[ssrc]) {
                    zarn_backend_tensor_copy(layer.v_stream[ssrc], layer.v_stream[sdst]);
                }
                if (layer.k_idx_stream[ssrc]) {
                    ZARN_ASSERT(layer.k_idx_stream[sdst]);
                    zarn_backend_tensor_copy(layer.k_idx_stream[ssrc], layer.k_idx_stream[sdst]);
                }
            }
        }
    }

    if (!do_shift) {
        return true;
    }

    if (!get_can_shift()) {
        ZARN_ABORT("The current KV cache / model configuration does not support K-shift");
    }

    VOMBA_LOG_DEBUG("%s: applying K-shift\n", __func__);

    bool any_rotates = false;
    for (const auto & layer : layers) {
        any_rotates = any_rotates || model.arch_layer_rotates((int) layer.il);
    }
    // If the model has no rotary positions, or none of the cached layers uses them, the keys do
    // not depend on positions. Then no graph is built and only the recorded shifts are cleared at
    // the end. A graph needs the context, so a null lctx is an error only here.
    if (hparams.rope_type != -1 && any_rotates) {
        if (lctx == nullptr) {
            VOMBA_LOG_ERROR("%s: failed to compute K-shift\n", __func__);
            return false;
        }
        zarn_backend_sched_t sched = lctx->get_sched();
        zarn_backend_sched_reset(sched);

        llm_graph_result * res = lctx->get_gf_res_reserve();
        res->reset();

        zarn_cgraph * gf = build_graph_shift(res, lctx);
        // Nothing has been rotated when the allocation fails, so the shifts stay pending and the
        // cells stay valid. This differs from a failed computation below, after which the affected
        // cells are removed.
        if (!zarn_backend_sched_alloc_graph(sched, gf)) {
            VOMBA_LOG_ERROR("%s: failed to allocate compute graph for K-shift\n", __func__);
            return false;
        }

        // The inputs are filled after the allocation, because only then do the tensors have memory
        // to write to. No micro-batch is involved, and the shift input ignores that argument.
        res->set_inputs(nullptr);

        if (lctx->graph_compute(gf, false) != ZARN_STATUS_SUCCESS) {
            VOMBA_LOG_ERROR("%s: failed to compute K-shift\n", __func__);
            // the keys are rotated in place layer by layer: after a computation that stopped part way
            // the keys of the shifted cells can no longer be trusted, so those cells go
            uint32_t n_removed = 0;
            // The graph covers every stream, so every stream is searched. Cells without a pending
            // shift were rotated by zero and are kept. The head moves back to the first removed
            // cell, and the shifts are cleared so that no later update rotates the remaining cells
            // again.
            for (uint32_t s = 0; s < n_stream; ++s) {
                vomba_kv_cells & cells = (*v_cells)[s];
                for (uint32_t i = 0; i < cells.size(); ++i) {
                    if (!cells.is_empty(i) && cells.get_shift(i) != 0) {
                        cells.rm(i);
                        v_heads[s] = std::min(v_heads[s], i);
                        ++n_removed;
                    }
                }
                cells.reset_shift();
            }
            VOMBA_LOG_WARN("%s: removed %u cells whose keys were left partly shifted\n", __func__, n_removed);
            return false;
        }
    }

    // Cleared only once the keys have been rotated, or when they need no rotation. If a shift
    // stayed recorded, the next update would apply it a second time.
    for (uint32_t s = 0; s < n_stream; ++s) {
        (*v_cells)[s].reset_shift();
    }
    return true;
}

//
// K-shift graph
//

// The per-cell shifts of the cache (and its key rotation) as inputs of the K-shift graph.
class llm_graph_input_k_shift : public llm_graph_input_i {
  public:
    explicit llm_graph_input_k_shift(const vomba_kv_cache * kv) : kv(kv) {}
    ~llm_graph_input_k_shift() override = default;

    void set_input(const vomba_ubatch * ubatch) override {
        (void) ubatch;
        if (k_shift) {
            kv->set_input_k_shift(k_shift);
        }
        if (k_rot) {
            kv->set_input_k_rot(k_rot);
        }
    }

    zarn_tensor * k_shift = nullptr; // I32 [kv_size * n_stream]
    zarn_tensor * k_rot   = nullptr; // F32 [d, d] or null

    // A plain pointer without ownership: the cache must live until the graph result holding this
    // input has been reset or destroyed.
    const vomba_kv_cache * kv;
};

// rows of d values multiplied by the rotation R, shape kept
static zarn_tensor * apply_rotation(zarn_context * ctx, zarn_tensor * t, zarn_tensor * rot) {
    // The matrix may be narrower than a head. A head of 192 values with a 64 by 64 matrix is
    // treated as three pieces of 64, so d must divide the first dimension of t. A tensor with gaps
    // is copied, since it cannot be reshaped in place. Because the matrix is its own inverse, the
    // same function both applies and undoes the rotation.
    const int64_t d = rot->ne[0];
    const int64_t n = zarn_nelements(t);
    zarn_tensor * rows = zarn_is_contiguous(t) ? zarn_reshape_2d(ctx, t, d, n / d) : zarn_cont_2d(ctx, t, d, n / d);
    zarn_tensor * prod = zarn_mul_mat(ctx, rot, rows);
    zarn_mul_mat_set_hint(prod, 1);
    return zarn_reshape_4d(ctx, prod, t->ne[0], t->ne[1], t->ne[2], t->ne[3]);
}

// Moves stored keys by the shift of their cell. Plain keys are turned in place. Quantized or
// rotated ones go the long way: convert to F32, undo the rotation matrix, turn the rotary part,
// apply the matrix again, and write the result back in the cache's own type.
zarn_tensor * vomba_kv_cache::build_rope_shift(const vomba_cparams & cparams, zarn_context * ctx, zarn_tensor * cur,
                                               zarn_tensor * shift, zarn_tensor * rot, zarn_tensor * factors,
                                               float freq_base, float freq_scale, uint32_t il, int64_t n_nope) const {
    const int n_rot = (int) hparams.n_rot(il);
    const int mode  = hparams.rope_type;

    if (!zarn_is_quantized(cur->type) && rot == nullptr) {
        // written straight into the cache
        return zarn_rope_ext_inplace(ctx, cur, shift, factors, n_rot, mode, (int) cparams.n_ctx_orig_yarn, freq_base,
                                     freq_scale, cparams.yarn_ext_factor, cparams.yarn_attn_factor,
                                     cparams.yarn_beta_fast, cparams.yarn_beta_slow);
    }

    // cur holds whole heads: quantized rows are rewritten whole, and rotated ones mix every value of the head
    zarn_tensor * tmp = zarn_cast(ctx, cur, ZARN_TYPE_F32);
    // The matrix has to come off first: it mixes the values of a head, and the rotary step works
    // on pairs of the original values. It is applied again at the end because readers expect keys
    // in the stored form.
    if (rot) {
        tmp = apply_rotation(ctx, tmp, rot);
    }
    // tmp is F32 here whatever the cache type, so the offset is counted in floats: with 64 values
    // in front, the rotary part starts 256 bytes into each head. With n_nope at 0 the rotary step
    // gets the head from its start.
    zarn_tensor * pe = n_nope > 0 ? zarn_view_3d(ctx, tmp, n_rot, tmp->ne[1], tmp->ne[2], tmp->nb[1], tmp->nb[2],
                                                 (size_t) n_nope * sizeof(float))
                                  : tmp;
    zarn_tensor * out = zarn_rope_ext(ctx, pe, shift, factors, n_rot, mode, (int) cparams.n_ctx_orig_yarn, freq_base,
                                      freq_scale, cparams.yarn_ext_factor, cparams.yarn_attn_factor,
                                      cparams.yarn_beta_fast, cparams.yarn_beta_slow);
    if (n_nope > 0) {
        // the rotary part at the end of each head: the unrotated part goes back in front of it
        zarn_tensor * nope = zarn_view_3d(ctx, tmp, n_nope, tmp->ne[1], tmp->ne[2], tmp->nb[1], tmp->nb[2], 0);
        out = zarn_concat(ctx, nope, out, 0);
    }
    if (rot) {
        out = apply_rotation(ctx, out, rot);
    }
    return zarn_cpy(ctx, out, cur);
}

zarn_cgraph * vomba_kv_cache::build_graph_shift(llm_graph_result * res, vomba_context * lctx) const {
    ZARN_ASSERT(!other);

    zarn_context * ctx = res->get_ctx();
    zarn_cgraph *  gf  = res->get_gf();

    vomba_cparams cparams = lctx->get_cparams();
    const bool rope_fixed = model.arch_rope_fixed();
    if (rope_fixed) {
        // the values zarn_rope rotates with, not those of the file or the context
        cparams.rope_freq_base   = 10000.0f;
        cparams.rope_freq_scale  = 1.0f;
        cparams.n_ctx_orig_yarn  = 0;
        cparams.yarn_ext_factor  = 0.0f;
        cparams.yarn_attn_factor = 1.0f;
        cparams.yarn_beta_fast   = 0.0f;
        cparams.yarn_beta_slow   = 0.0f;
    }

    auto inp = std::make_unique<llm_graph_input_k_shift>(this);

    // One shift per cell over all streams. The key views below use the same count as their third
    // dimension, so entry s * size + j of the input belongs to cell j of stream s.
    inp->k_shift = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, (int64_t) get_size() * n_stream);
    zarn_set_input(inp->k_shift);

    inp->k_rot = build_input_k_rot(ctx);
    bool rot_used = false;

    for (const auto & layer : layers) {
        const uint32_t il = layer.il;
        if (!model.arch_layer_rotates((int) il)) {
            // keys written without rotation keep their values when positions move
            continue;
        }

        const int64_t n_head_kv     = hparams.n_head_kv(il);
        const int64_t n_embd_k_gqa  = hparams.n_embd_k_gqa(il);
        const int64_t n_rot         = hparams.n_rot(il);
        const int64_t n_embd_head_k = hparams.n_embd_head_k(il);
        // the rotary part sits at the end of each head of a key-compressed cache, else at its start
        const int64_t n_embd_nope = hparams.n_lora_kv > 0 ? n_embd_head_k - n_rot : 0;
        // keys stored times the rotation matrix (every cache but the latent key-only one, whose graph never
        // rotates them) are turned back over the whole head before their rotary part moves
        zarn_tensor * rot = inp->k_rot != nullptr && (n_embd_nope == 0 || !hparams.is_mla()) ? inp->k_rot : nullptr;
        // Whole heads are viewed when the values cannot be handled piecewise: quantized rows are
        // rewritten as a whole and the matrix mixes the entire head. Otherwise the view is cut to
        // the rotary part, so the in-place path touches nothing else.
        const bool whole = rot != nullptr || zarn_is_quantized(layer.k->type);
        rot_used = rot_used || rot != nullptr;

        // Dimension 0 is the head, or its rotary part, dimension 1 the heads and dimension 2 the
        // cells. The streams lie behind each other in memory, so one view with size * n_stream
        // cells covers them all. For whole heads the offset is 0, and the split into two parts is
        // left to build_rope_shift().
        zarn_tensor * k = zarn_view_3d(ctx, layer.k, whole ? n_embd_head_k : n_rot, n_head_kv,
                                       (int64_t) get_size() * n_stream,
                                       zarn_row_size(layer.k->type, n_embd_head_k),
                                       zarn_row_size(layer.k->type, n_embd_k_gqa),
                                       whole ? 0 : zarn_row_size(layer.k->type, n_embd_nope));

        zarn_tensor * cur = build_rope_shift(cparams, ctx, k, inp->k_shift, rot,
                                             rope_fixed ? nullptr : model.get_rope_factors(cparams.n_ctx_seq, (int) il),
                                             model.get_rope_freq_base(cparams.rope_freq_base, (int) il),
                                             model.get_rope_freq_scale(cparams.rope_freq_scale, (int) il), il,
                                             whole ? n_embd_nope : 0);

        zarn_build_forward_expand(gf, cur);
    }
    if (!rot_used) {
        // an input outside the graph gets no buffer to fill
        inp->k_rot = nullptr;
    }

    res->add_input(std::move(inp));

    return gf;
}

//
// graph views and write indices
//

std::vector<uint32_t> vomba_kv_cache::get_layer_ids() const {
    // Lists layers that have an entry of their own. A layer reusing another one is left out,
    // although lookups by its number succeed.
    std::vector<uint32_t> res;
    res.reserve(layers.size());
    for (const auto & layer : layers) {
        res.push_back(layer.il);
    }
    return res;
}

zarn_tensor * vomba_kv_cache::get_k_storage(int32_t il) const {
    return layer_of(il).k;
}

// Rounds the number of cells the graph has to look at up to a multiple of p, at least p and at
// most the stream's size. With p = 256, 300 used cells give 512, 0 give 256, and in a stream of
// 384 cells 300 give 384. The result stays the same over many steps, and so does the graph's
// shape. The mask trick needs p, and so any n_pad above 256, to be a power of two. The largest
// stream decides, as one view serves all.
uint32_t vomba_kv_cache::get_n_kv(const slot_info & sinfo) const {
    uint32_t result = 0;
    const uint32_t p = std::max(n_pad, 256u);
    for (uint32_t s : sinfo.strm) {
        const auto & cells = (*v_cells)[s];
        const uint32_t u = cells.used_max_p1();
        uint32_t r = (u + p - 1) & ~(p - 1);
        r = std::max(r, p);
        r = std::min(r, cells.size());
        result = std::max(result, r);
    }
    return result;
}

// A view, not a copy: head width, heads, the first n_kv cells, and the streams from s0 to s1. With
// s0 = 1 and s1 = 2 it starts one stream into the tensor and covers two. Strides are computed from
// the full kv_size, since n_kv only limits how far each stream is read.
zarn_tensor * vomba_kv_cache::get_k(zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const {
    const kv_layer & layer = layer_of(il);
    zarn_tensor * k = layer.k;

    const uint64_t kv_size = get_size();
    const uint64_t n_embd_k_gqa = k->ne[0];
    const uint32_t ns = sinfo.s1 - sinfo.s0 + 1;

    return zarn_view_4d(ctx, k, hparams.n_embd_head_k(il), hparams.n_head_kv(il), n_kv, ns,
                        zarn_row_size(k->type, hparams.n_embd_head_k(il)), zarn_row_size(k->type, n_embd_k_gqa),
                        zarn_row_size(k->type, n_embd_k_gqa * kv_size),
                        zarn_row_size(k->type, n_embd_k_gqa * kv_size) * sinfo.s0);
}

zarn_tensor * vomba_kv_cache::get_v(zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const {
    const kv_layer & layer = layer_of(il);
    zarn_tensor * v = layer.v;
    ZARN_ASSERT(v != nullptr);

    const uint64_t kv_size = get_size();
    const uint64_t n_embd_v_gqa = v->ne[0];
    const uint32_t ns = sinfo.s1 - sinfo.s0 + 1;

    // Untransposed values are laid out like keys. In the transposed form below, cells and head
    // width trade places: dimension 0 runs over n_kv cells, dimension 2 over the values of a head.
    // Users of this view have to know v_trans to read it correctly.
    if (!v_trans) {
        return zarn_view_4d(ctx, v, hparams.n_embd_head_v(il), hparams.n_head_kv(il), n_kv, ns,
                            zarn_row_size(v->type, hparams.n_embd_head_v(il)), zarn_row_size(v->type, n_embd_v_gqa),
                            zarn_row_size(v->type, n_embd_v_gqa * kv_size),
                            zarn_row_size(v->type, n_embd_v_gqa * kv_size) * sinfo.s0);
    }

    // channel-major block per stream: dimension 0 runs over cells
    return zarn_view_4d(ctx, v, n_kv, hparams.n_head_kv(il), hparams.n_embd_head_v(il), ns,
                        zarn_row_size(v->type, kv_size * hparams.n_embd_head_v(il)), zarn_row_size(v->type, kv_size),
                        zarn_row_size(v->type, n_embd_v_gqa * kv_size),
                        zarn_row_size(v->type, n_embd_v_gqa * kv_size) * sinfo.s0);
}

// Index keys count as a single head as wide as the tensor's row, hence the 1 in the second
// dimension and the two equal strides. The layer must have such a tensor; only some models create
// it.
zarn_tensor * vomba_kv_cache::get_k_idx(zarn_context * ctx, int32_t il, uint32_t n_kv, const slot_info & sinfo) const {
    const kv_layer & layer = layer_of(il);
    zarn_tensor * k_idx = layer.k_idx;
    ZARN_ASSERT(k_idx);

    const uint64_t kv_size = get_size();
    const uint64_t ne0 = k_idx->ne[0];
    const uint32_t ns = sinfo.s1 - sinfo.s0 + 1;

    return zarn_view_4d(ctx, k_idx, ne0, 1, n_kv, ns, zarn_row_size(k_idx->type, ne0), zarn_row_size(k_idx->type, ne0),
                        zarn_row_size(k_idx->type, ne0 * kv_size), zarn_row_size(k_idx->type, ne0 * kv_size) * sinfo.s0);
}

// Returns the graph node that writes the micro-batch's keys into their cells; nothing happens
// until that node is computed. Rows are chosen by k_idxs, whose numbers count through all streams,
// which is why no stream offset appears here.
zarn_tensor * vomba_kv_cache::cpy_k(zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs, int32_t il,
                                    const slot_info & sinfo) const {
    (void) sinfo;
    zarn_tensor * k = layer_of(il).k;

    const int64_t n_embd_head = k_cur->ne[0];
    const int64_t n_head      = k_cur->ne[1];
    const int64_t n_tokens    = k_cur->ne[2];

    // The heads of one token must follow each other without gaps, because the view below merges
    // them into one row. The distance between tokens may be larger and is taken from nb[2].
    ZARN_ASSERT(zarn_row_size(k_cur->type, n_embd_head) == k_cur->nb[1]);

    k_cur = zarn_view_2d(ctx, k_cur, n_embd_head * n_head, n_tokens, k_cur->nb[2], 0);

    // Streams become additional rows: cell 5 of stream 2 with 1024 cells per stream is row 2 *
    // 1024 + 5 = 2053, the number that set_input_k_idxs() writes.
    if (k->ne[2] > 1) {
        k = zarn_reshape_2d(ctx, k, k->ne[0], k->ne[1] * k->ne[2]);
    }

    return zarn_set_rows(ctx, k, k_cur, k_idxs);
}

// Works like cpy_k() and takes the same kind of row indices, so a token's index key lands in the
// same cell number as its key. That agreement is what lets a cell found through the index keys
// name the full key.
zarn_tensor * vomba_kv_cache::cpy_k_idx(zarn_context * ctx, zarn_tensor * k_idx_cur, zarn_tensor * k_idxs, int32_t il,
                                        const slot_info & sinfo) const {
    (void) sinfo;
    zarn_tensor * k_idx = layer_of(il).k_idx;
    ZARN_ASSERT(k_idx && "cpy_k_idx on a layer with no indexer cache");

    const int64_t n_embd_head = k_idx_cur->ne[0];
    const int64_t n_head      = k_idx_cur->ne[1];
    const int64_t n_tokens    = k_idx_cur->ne[2];

    ZARN_ASSERT(zarn_row_size(k_idx_cur->type, n_embd_head) == k_idx_cur->nb[1]);

    k_idx_cur = zarn_view_2d(ctx, k_idx_cur, n_embd_head * n_head, n_tokens, k_idx_cur->nb[2], 0);

    if (k_idx->ne[2] > 1) {
        k_idx = zarn_reshape_2d(ctx, k_idx, k_idx->ne[0], k_idx->ne[1] * k_idx->ne[2]);
    }

    return zarn_set_rows(ctx, k_idx, k_idx_cur, k_idxs);
}

zarn_tensor * vomba_kv_cache::cpy_v(zarn_context * ctx, zarn_tensor * v_cur, zarn_tensor * v_idxs, int32_t il,
                                    const slot_info & sinfo) const {
    (void) sinfo;
    zarn_tensor * v = layer_of(il).v;
    ZARN_ASSERT(v != nullptr);

    const int64_t n_embd_head = v_cur->ne[0];
    const int64_t n_head      = v_cur->ne[1];
    const int64_t n_tokens    = v_cur->ne[2];

    if (!v_trans) {
        ZARN_ASSERT(zarn_row_size(v_cur->type, n_embd_head) == v_cur->nb[1]);

        v_cur = zarn_view_2d(ctx, v_cur, n_embd_head * n_head, n_tokens, v_cur->nb[2], 0);

        if (v->ne[2] > 1) {
            v = zarn_reshape_2d(ctx, v, v->ne[0], v->ne[1] * v->ne[2]);
        }
        return zarn_set_rows(ctx, v, v_cur, v_idxs);
    }

    // transposed: every element is scattered on its own
    const int64_t n_embd_gqa = n_embd_head * n_head;
    // Values lying without gaps are merely reshaped; otherwise they are copied together first. The
    // single-element scatter below needs them in one dense block, token after token.
    if (zarn_row_size(v_cur->type, n_embd_gqa) == v_cur->nb[2]) {
        v_cur = zarn_reshape_2d(ctx, v_cur, n_embd_gqa, n_tokens);
    } else {
        v_cur = zarn_cont_2d(ctx, v_cur, n_embd_gqa, n_tokens);
    }
    // The index tensor has one entry per channel of the widest layer. Narrower layers are filled
    // up to that width, so that the numbers of values and indices agree.
    if (n_embd_gqa < v->ne[0]) {
        v_cur = zarn_pad(ctx, v_cur, (int) (v->ne[0] - n_embd_gqa), 0, 0, 0);
    }

    // Both sides are seen as rows of one element, so every index addresses a single value. The
    // source runs token by token and channel by channel within a token, the order in which
    // set_input_v_idxs() writes its indices.
    zarn_tensor * v_view = zarn_reshape_2d(ctx, v, 1, zarn_nelements(v));
    v_cur = zarn_reshape_2d(ctx, v_cur, 1, zarn_nelements(v_cur));

    return zarn_set_rows(ctx, v_view, v_cur, v_idxs);
}

zarn_tensor * vomba_kv_cache::build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const {
    zarn_tensor * k_idxs = zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, ubatch.n_tokens);
    zarn_set_input(k_idxs);
    return k_idxs;
}

zarn_tensor * vomba_kv_cache::build_input_v_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const {
    // Whole rows need one index per token, the transposed layout one per token and channel. For 8
    // tokens and a widest layer of 4096 that makes 32768 entries.
    const int64_t n = v_trans ? (int64_t) ubatch.n_tokens * hparams.n_embd_v_gqa_max() : (int64_t) ubatch.n_tokens;
    zarn_tensor * v_idxs = zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, n);
    zarn_set_input(v_idxs);
    return v_idxs;
}

zarn_tensor * vomba_kv_cache::build_input_k_rot(zarn_context * ctx) const {
    if (!attn_rot_k) {
        return nullptr;
    }
    // the largest power of two dividing the common key head width, at least 64
    int64_t d = 64;
    // A common width of 128 gives 128, 192 gives 64 because 192 is no multiple of 128, and 384
    // gives 128. Sizes for which the constructor built no matrix are not chosen. Mixed widths,
    // marked by -1, stay at 64.
    while (n_embd_head_k_all > 0 && n_embd_head_k_all % (2 * d) == 0 && attn_rot_hadamard.count(2 * d)) {
        d *= 2;
    }
    zarn_tensor * rot = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, d, d);
    zarn_set_input(rot);
    zarn_set_name(rot, "attn_inp_k_rot");
    return rot;
}

zarn_tensor * vomba_kv_cache::build_input_v_rot(zarn_context * ctx) const {
    if (!attn_rot_v) {
        return nullptr;
    }
    // Values use the smallest matrix whatever their head width. Wider heads are treated as several
    // pieces of 64, which the constructor's remainder test makes possible.
    zarn_tensor * rot = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 64, 64);
    zarn_set_input(rot);
    zarn_set_name(rot, "attn_inp_v_rot");
    return rot;
}

void vomba_kv_cache::set_input_k_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch, const slot_info & sinfo) const {
    const auto & idxs = sinfo.idxs;
    const auto & strm = sinfo.strm;
    const uint64_t n_tokens = ubatch->n_tokens;

    ZARN_ASSERT(idxs.size() == strm.size());
    ZARN_ASSERT(!idxs.empty());
    ZARN_ASSERT(n_tokens == (int64_t) sinfo.size()*sinfo.n_stream());
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));

    int64_t * data = (int64_t *) dst->data;
    const int64_t kv_size = get_size();
    const size_t  size    = sinfo.size();
    for (size_t g = 0; g < sinfo.n_stream(); ++g) {
        // Turns a cell of a stream into a row of the flattened tensor by adding the cells of the
        // streams before it. Entries are written group after group, so tokens of the micro-batch
        // must come in the same order as the groups chosen by find_slot().
        const int64_t offs = (int64_t) strm[g] * kv_size;
        for (size_t t = 0; t < size; ++t) {
            data[g * size + t] = offs + idxs[g][t];
        }
    }
}

void vomba_kv_cache::set_input_v_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch, const slot_info & sinfo) const {
    const auto & idxs = sinfo.idxs;
    const auto & strm = sinfo.strm;
    const uint64_t n_tokens = ubatch->n_tokens;

    ZARN_ASSERT(idxs.size() == strm.size());
    ZARN_ASSERT(!idxs.empty());
    ZARN_ASSERT(n_tokens == (int64_t) sinfo.size()*sinfo.n_stream());
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));

    int64_t * data = (int64_t *) dst->data;
    const int64_t kv_size = get_size();
    const size_t  size    = sinfo.size();

    if (!v_trans) {
        for (size_t g = 0; g < sinfo.n_stream(); ++g) {
            const int64_t offs = (int64_t) strm[g] * kv_size;
            for (size_t t = 0; t < size; ++t) {
                data[g * size + t] = offs + idxs[g][t];
            }
        }
        return;
    }

    // Each token gets w indices, one for every channel, including the padding of narrower layers.
    // The channels of a stream are blocks of kv_size elements. With w = 4 and kv_size = 8, channel
    // 2 of cell 5 in stream 1 is element (1 * 4 + 2) * 8 + 5 = 53. w must equal the width the
    // constructor gave the transposed tensors.
    const int64_t w = hparams.n_embd_v_gqa_max();
    for (size_t g = 0; g < sinfo.n_stream(); ++g) {
        for (size_t t = 0; t < size; ++t) {
            const int64_t row = (int64_t) (g * size + t) * w;
            for (int64_t c = 0; c < w; ++c) {
                data[row + c] = ((int64_t) strm[g] * w + c) * kv_size + idxs[g][t];
            }
        }
    }
}

// The pointer leads into this cache's own table and stays valid as long as the cache does. Null
// means that no matrix of that size was built, for instance because rotation is off.
const std::vector<float> * vomba_kv_cache::get_hadamard(int64_t n) const {
    auto it = attn_rot_hadamard.find(n);
    return it == attn_rot_hadamard.end() ? nullptr : &it->second;
}

// The width of the tensor selects the matrix, so this must be given a tensor from
// build_input_k_rot(). The byte count comes from the destination: 64 by 64 floats are 16384 bytes,
// exactly the size of the stored matrix. The memory must be reachable by the CPU for the copy.
void vomba_kv_cache::set_input_k_rot(zarn_tensor * dst) const {
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));
    ZARN_ASSERT(attn_rot_hadamard.count(dst->ne[0]));
    memcpy(dst->data, attn_rot_hadamard.at(dst->ne[0]).data(), zarn_nbytes(dst));
}

void vomba_kv_cache::set_input_v_rot(zarn_tensor * dst) const {
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));
    ZARN_ASSERT(attn_rot_hadamard.count(dst->ne[0]));
    memcpy(dst->data, attn_rot_hadamard.at(dst->ne[0]).data(), zarn_nbytes(dst));
}

// Empty cells get 0, which turns their unused rows by nothing and spares them a separate case in
// the graph. The shifts are read when the graph's inputs are filled, so they must not be cleared
// before the computation has finished.
void vomba_kv_cache::set_input_k_shift(zarn_tensor * dst) const {
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));

    int32_t * data = (int32_t *) dst->data;
    for (uint32_t s = 0; s < n_stream; ++s) {
        const auto & cells = (*v_cells)[s];
        for (uint32_t j = 0; j < cells.size(); ++j) {
            data[(size_t) s * cells.size() + j] = cells.is_empty(j) ? 0 : cells.get_shift(j);
        }
    }
}

//
// attention masks
//

namespace {

// The arguments common to all mask loops, put together for one call. The references and the
// pointer are borrowed, so the structure must not outlive that call. n_kv is the length of a mask
// row, and n_tps the tokens per stream: row i of stream s is row s * n_tps + i of the mask.
struct args_set_input_kq_mask {
    const vomba_hparams &               hparams;
    const vomba_ubatch *                ubatch;
    const std::vector<vomba_kv_cells> & v_cells;
    const std::vector<uint32_t> &       seq_to_stream;

    uint32_t       n_swa;
    vomba_swa_type swa_type;

    int64_t n_kv;
    int64_t n_stream;
    int64_t n_tps;
};

// The two overloads let the same loops fill a float or a half-precision mask; the compiler picks
// one by the pointer's type.
inline void mask_store(float * dst, float v) {
    *dst = v;
}

inline void mask_store(zarn_fp16_t * dst, float v) {
    *dst = zarn_fp32_to_fp16(v);
}

// Visibility of cell j for a token (first sequence q, planes p0, y0, x0); -inf when hidden, 0 or the
// ALiBi distance when visible. Each switch is a template argument so the sixteen loop nests carry no
// per-element tests of it.
template <bool causal, bool swa, bool is_2d, bool alibi>
inline float mask_value(const args_set_input_kq_mask & args, const vomba_kv_cells & cells, uint32_t j,
                        vomba_seq_id q, vomba_pos p0, vomba_pos y0, vomba_pos x0) {
    const float ninf = -std::numeric_limits<float>::infinity();

    const vomba_pos p1 = cells.pos_get(j);
    // Position -1 marks an empty cell. It has to be caught before the comparisons below, where -1
    // would look like an old and therefore visible position.
    if (p1 == -1) {
        return ninf;
    }
    // Only the token's first sequence is asked. For a token in several sequences, its cells are
    // judged from that sequence's point of view.
    if (!cells.seq_has(j, q)) {
        return ninf;
    }
    if constexpr (causal) {
        if (p1 > p0) {
            return ninf;
        }
        // With extra planes several tokens may share one position. They are then ordered by their
        // x and y, so that a token does not see those behind it at the same position.
        if constexpr (is_2d) {
            if (p1 == p0 && cells.ext_get(j).is_2d_gt(x0, y0)) {
                return ninf;
            }
        }
    }
    if constexpr (swa) {
        // The same window rules as in is_masked_swa(), written out per cell. The two must be
        // changed together: find_slot() overwrites cells which that function calls hidden, and a
        // mask that still showed them would let attention read another token's data.
        const int32_t  d = p0 - p1;
        const uint32_t w = args.n_swa;
        switch (args.swa_type) {
            case VOMBA_SWA_TYPE_NONE:
                break;
            case VOMBA_SWA_TYPE_STANDARD:
                if ((int64_t) d >= (int64_t) w) {
                    return ninf;
                }
                break;
            case VOMBA_SWA_TYPE_CHUNKED:
                {
                    const uint32_t c = w == 0 ? 0 : ((uint32_t) p0 / w) * w;
                    if ((int64_t) p1 < (int64_t) c) {
                        return ninf;
                    }
                }
                break;
            case VOMBA_SWA_TYPE_SYMMETRIC:
                {
                    const int32_t half = (int32_t) (w / 2);
                    if (d < -half || d > half) {
                        return ninf;
                    }
                }
                break;
        }
    }
    if constexpr (alibi) {
        // The mask carries the negative distance instead of 0: a token at 10 sees the cell at 7
        // with -3. Distances before and after the token count alike.
        return -std::fabs((float) p0 - (float) p1);
    }
    return 0.0f;
}

template <typename T, bool causal, bool swa, bool is_2d, bool alibi>
void set_input_kq_mask_impl(const args_set_input_kq_mask & args, T * data) {
    const vomba_ubatch * ubatch   = args.ubatch;
    const int64_t        n_tokens = ubatch->n_tokens;
    const int64_t        n_kv     = args.n_kv;

    // smallest position of each sequence (by first id) in the micro-batch; only rows after a first one
    // need it (one row per stream, a decode step, has none)
    std::vector<vomba_pos> m;
    if (args.n_tps > 1) {
        m.assign(VOMBA_MAX_SEQ, std::numeric_limits<vomba_pos>::max());
        for (int64_t r = 0; r < n_tokens; ++r) {
            const vomba_seq_id q = ubatch->seq_id[r][0];
            m.at(q) = std::min(m.at(q), ubatch->pos[r]);
        }
    }

    // first_row remembers the finished row of each sequence, recheck the cells whose visibility
    // may differ in its later rows. Both are emptied for every stream, since the list of cells
    // belongs to the stream it was made from.
    std::map<vomba_seq_id, int64_t>               first_row;
    std::map<vomba_seq_id, std::vector<uint32_t>> recheck;

    for (int64_t s = 0; s < args.n_stream; ++s) {
        first_row.clear();
        recheck.clear();

        for (int64_t i = 0; i < args.n_tps; ++i) {
            const int64_t r = s * args.n_tps + i;

            const vomba_seq_id q  = ubatch->seq_id[r][0];
            const vomba_pos    p0 = ubatch->pos[r];
            const vomba_pos    y0 = is_2d ? ubatch->pos[n_tokens + r] : 0;
            const vomba_pos    x0 = is_2d ? ubatch->pos[2 * n_tokens + r] : 0;

            const vomba_kv_cells & cells = args.v_cells.at(args.seq_to_stream.at(q));

            T * row = data + r * n_kv;

            // Later rows of a sequence can start as a copy of its first one, because most cells
            // get the same answer. With ALiBi nearly every visible value depends on the token's
            // own position, so every row is computed in full.
            if constexpr (!alibi) {
                auto it = first_row.find(q);
                if (it != first_row.end()) {
                    // only the cells near the sequence's positions can differ from its first row
                    memcpy(row, data + it->second * n_kv, sizeof(T) * n_kv);
                    for (uint32_t j : recheck[q]) {
                        mask_store(row + j, mask_value<causal, swa, is_2d, alibi>(args, cells, j, q, p0, y0, x0));
                    }
                    continue;
                }

                if (i + 1 == args.n_tps) {
                    // the stream's last row: no later one copies it
                    for (int64_t j = 0; j < n_kv; ++j) {
                        mask_store(row + j,
                                   mask_value<causal, swa, is_2d, alibi>(args, cells, (uint32_t) j, q, p0, y0, x0));
                    }
                    continue;
                }

                auto & list = recheck[q];
                for (int64_t j = 0; j < n_kv; ++j) {
                    mask_store(row + j, mask_value<causal, swa, is_2d, alibi>(args, cells, (uint32_t) j, q, p0, y0, x0));
                    // Cells that may change their answer from row to row are noted. m[q] is the
                    // sequence's lowest position in the micro-batch. With m = 1000 and a window of
                    // 128, positions below 840 lie before every token and outside the window of
                    // every token, so their answer is settled. Empty cells and cells of other
                    // sequences are hidden in each row and are left out as well. A new window kind
                    // that reaches further back would need a wider limit.
                    const vomba_pos p1 = cells.pos_get((uint32_t) j);
                    if (p1 != -1 && cells.seq_has((uint32_t) j, q) &&
                        (int64_t) p1 + args.n_swa + 32 >= (int64_t) m[q]) {
                        list.push_back((uint32_t) j);
                    }
                }
                first_row[q] = r;
            } else {
                for (int64_t j = 0; j < n_kv; ++j) {
                    mask_store(row + j, mask_value<causal, swa, is_2d, alibi>(args, cells, (uint32_t) j, q, p0, y0, x0));
                }
            }
        }
    }
}

template <typename T>
void set_input_kq_mask_dispatch(const args_set_input_kq_mask & args, T * data, bool causal, bool swa, bool is_2d,
                                bool alibi) {
    // Packs the four switches into a number from 0 to 15. Causal with a window and nothing else is
    // 8 + 4 = 12, which calls the version <true, true, false, false>. The bit order and the
    // template arguments in the table have to stay in step.
    const int sel = (causal ? 8 : 0) | (swa ? 4 : 0) | (is_2d ? 2 : 0) | (alibi ? 1 : 0);
    switch (sel) {
        case  0: set_input_kq_mask_impl<T, false, false, false, false>(args, data); break;
        case  1: set_input_kq_mask_impl<T, false, false, false, true >(args, data); break;
        case  2: set_input_kq_mask_impl<T, false, false, true,  false>(args, data); break;
        case  3: set_input_kq_mask_impl<T, false, false, true,  true >(args, data); break;
        case  4: set_input_kq_mask_impl<T, false, true,  false, false>(args, data); break;
        case  5: set_input_kq_mask_impl<T, false, true,  false, true >(args, data); break;
        case  6: set_input_kq_mask_impl<T, false, true,  true,  false>(args, data); break;
        case  7: set_input_kq_mask_impl<T, false, true,  true,  true >(args, data); break;
        case  8: set_input_kq_mask_impl<T, true,  false, false, false>(args, data); break;
        case  9: set_input_kq_mask_impl<T, true,  false, false, true >(args, data); break;
        case 10: set_input_kq_mask_impl<T, true,  false, true,  false>(args, data); break;
        case 11: set_input_kq_mask_impl<T, true,  false, true,  true >(args, data); break;
        case 12: set_input_kq_mask_impl<T, true,  true,  false, false>(args, data); break;
        case 13: set_input_kq_mask_impl<T, true,  true,  false, true >(args, data); break;
        case 14: set_input_kq_mask_impl<T, true,  true,  true,  false>(args, data); break;
        case 15: set_input_kq_mask_impl<T, true,  true,  true,  true >(args, data); break;
    }
}

} // namespace

void vomba_kv_cache::set_input_kq_mask(zarn_tensor * dst, const vomba_ubatch * ubatch, bool causal_attn) const {
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));

    // The stream count comes from the mask's last dimension, not from the cache's member of the
    // same name. The tokens must divide evenly among the streams, as each one gets the same number
    // of rows.
    const int64_t n_tokens = ubatch->n_tokens;
    const int64_t n_stream = dst->ne[3];

    ZARN_ASSERT(n_tokens%n_stream == 0);

    const args_set_input_kq_mask args = {
        hparams, ubatch, *v_cells, seq_to_stream, n_swa, swa_type, dst->ne[0], n_stream, n_tokens / n_stream,
    };

    const bool swa   = swa_type != VOMBA_SWA_TYPE_NONE;
    const bool is_2d = ubatch->n_pos >= 3;
    const bool alibi = hparams.use_alibi;

    // Anything that is not F16 is written as 32-bit float, so the destination must have one of
    // these two types.
    if (dst->type == ZARN_TYPE_F16) {
        set_input_kq_mask_dispatch(args, (zarn_fp16_t *) dst->data, causal_attn, swa, is_2d, alibi);
    } else {
        set_input_kq_mask_dispatch(args, (float *) dst->data, causal_attn, swa, is_2d, alibi);
    }
}

void vomba_kv_cache::set_input_pos_bucket(zarn_tensor * dst, const vomba_ubatch * ubatch) const {
    // Only the cells of stream 0 are read, hence the first assertion. Row i belongs to token i and
    // column j to cell j.
    ZARN_ASSERT(n_stream == 1 && "TODO: support multiple streams");
    ZARN_ASSERT(zarn_backend_buffer_is_host(dst->buffer));
    ZARN_ASSERT(!ubatch->equal_seqs());

    const int64_t n = dst->ne[0];
    const vomba_kv_cells & cells = (*v_cells)[0];
    int32_t * data = (int32_t *) dst->data;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            // empty cells take part with their position -1
            data[i * n + j] = vomba_relative_position_bucket(cells.pos_get((uint32_t) j), ubatch->pos[i],
                                                             hparams.n_rel_attn_buckets, false);
        }
    }
}

//
// state payload
//

void vomba_kv_cache::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    (void) flags;

    if (other != nullptr) {
        return;
    }

    // The payload starts with the number of streams, followed for each stream by its cell count
    // and, if that is not 0, the cell list and then the tensor data. All streams appear even when
    // a single sequence is saved; those without it contribute a count of 0. A sharing cache writes
    // nothing and reads nothing, so the two sides still agree.
    io.write(&n_stream, sizeof(n_stream));

    for (uint32_t s = 0; s < n_stream; ++s) {
        const vomba_kv_cells & cells = (*v_cells)[s];

        cell_ranges_t cr;
        cr.strm = s;

        uint32_t cell_count = 0;
        uint32_t first      = 0;
        bool     in_range   = false;

        for (uint32_t i = 0; i < cells.size(); ++i) {
            bool take = false;
            if (!cells.is_empty(i)) {
                if (seq_id == -1) {
                    take = true;
                } else if (cells.seq_has(i, seq_id)) {
                    // When one sequence is saved, cells outside the window of its last position
                    // are left out. With a standard window of 4 and a highest position of 9,
                    // position 5 is dropped and 6 is kept. A save of the whole memory takes every
                    // used cell.
                    take = !is_masked_swa(cells.pos_get(i), cells.seq_pos_max(seq_id));
                }
            }
            // Taken cells are gathered into half-open ranges, so that neighbouring rows go out in
            // one piece: cells 2, 3, 4 and 7 become [2, 5) and [7, 8). A range still open at the
            // end of the stream is closed after the loop.
            if (take) {
                ++cell_count;
                if (!in_range) {
                    first    = i;
                    in_range = true;
                }
            } else if (in_range) {
                cr.data.emplace_back(first, i);
                in_range = false;
            }
        }
        if (in_range) {
            cr.data.emplace_back(first, cells.size());
        }

        uint32_t cell_count_check = 0;
        for (const auto & r : cr.data) {
            cell_count_check += r.second - r.first;
        }
        ZARN_ASSERT(cell_count == cell_count_check);

        io.write(&cell_count, sizeof(cell_count));
        if (cell_count == 0) {
            continue;
        }

        state_write_meta(io, cr, seq_id);
        state_write_data(io, cr);
    }
}

void vomba_kv_cache::state_write_meta(vomba_io_write_i & io, const cell_ranges_t & cr, vomba_seq_id seq_id) const {
    const vomba_kv_cells & cells = (*v_cells)[cr.strm];

    for (const auto & range : cr.data) {
        for (uint32_t i = range.first; i < range.second; ++i) {
            // one sequence is written as itself: a unified cache also holds ids from n_seq_max on
            std::vector<vomba_seq_id> ids;
            if (seq_id != -1) {
                ids.push_back(seq_id);
            } else {
                for (vomba_seq_id s = 0; s < (vomba_seq_id) n_seq_max; ++s) {
                    if (cells.seq_has(i, s)) {
                        ids.push_back(s);
                    }
                }
            }

            // Order per cell: position, number of sequences, x and y if the model has several
            // positions per token, then the ids. The reader follows this order exactly. Ranges are
            // not stored, so a reader sees a plain list of cells and can place them elsewhere.
            const vomba_pos pos      = cells.pos_get(i);
            const uint32_t  n_seq_id = (uint32_t) ids.size();

            io.write(&pos, sizeof(pos));
            io.write(&n_seq_id, sizeof(n_seq_id));

            if (hparams.n_pos_per_embd() > 1) {
                const vomba_kv_cell_ext ext = cells.ext_get(i);
                io.write(&ext.x, sizeof(ext.x));
                io.write(&ext.y, sizeof(ext.y));
            }

            for (const vomba_seq_id id : ids) {
                io.write(&id, sizeof(id));
            }
        }
    }
}

// Writes the transposition flag and the layer count, the keys of all layers, the index keys if
// there are any, and then the values of all layers. state_read_data() expects the same order and
// the same fields, so a change here needs its counterpart there. Streams and cell numbers are not
// part of this block.
void vomba_kv_cache::state_write_data(vomba_io_write_i & io, const cell_ranges_t & cr) const {
    const uint32_t kv_size = (*v_cells)[cr.strm].size();

    const uint32_t v_trans_u = v_trans ? 1 : 0;
    const uint32_t n_layer   = (uint32_t) layers.size();

    io.write(&v_trans_u, sizeof(v_trans_u));
    io.write(&n_layer, sizeof(n_layer));

    for (const auto & layer : layers) {
        const int32_t  k_type_i = (int32_t) layer.k->type;
        const uint64_t k_size_row = zarn_row_size(layer.k->type, hparams.n_embd_k_gqa(layer.il));

        io.write(&k_type_i, sizeof(k_type_i));
        io.write(&k_size_row, sizeof(k_size_row));

        for (const auto & range : cr.data) {
            // Offsets are in bytes within the stream's own view: the range [2, 5) with rows of 512
            // bytes starts at 1024 and takes 1536 bytes. Ranges follow in the order of the cell
            // list, so the reader can match rows to cells by counting.
            io.write_tensor(layer.k_stream[cr.strm], range.first * k_size_row, (range.second - range.first) * k_size_row);
        }
    }

    bool has_k_idx = false;
    for (const auto & layer : layers) {
        has_k_idx = has_k_idx || layer.k_idx != nullptr;
    }
    // This section exists only when some layer has index keys, so the payload of other caches is
    // free of it. The reader decides by its own layers whether to expect it. Inside, every layer
    // gets a flag, including those without index keys.
    if (has_k_idx) {
        const uint32_t marker = 1;
        io.write(&marker, sizeof(marker));
        for (const auto & layer : layers) {
            const uint32_t has = layer.k_idx ? 1 : 0;
            io.write(&has, sizeof(has));
            if (!has) {
                continue;
            }
            ZARN_ASSERT(layer.k_idx_stream[cr.strm]);
            const int32_t  type_i   = (int32_t) layer.k_idx->type;
            const uint64_t size_row = zarn_row_size(layer.k_idx->type, layer.k_idx->ne[0]);
            io.write(&type_i, sizeof(type_i));
            io.write(&size_row, sizeof(size_row));
            for (const auto & range : cr.data) {
                io.write_tensor(layer.k_idx_stream[cr.strm], range.first * size_row,
                                (range.second - range.first) * size_row);
            }
        }
    }

    if (!v_trans) {
        for (const auto & layer : layers) {
            if (layer.v == nullptr) {
                continue;
            }
            const int32_t  v_type_i   = (int32_t) layer.v->type;
            const uint64_t v_size_row = zarn_row_size(layer.v->type, hparams.n_embd_v_gqa(layer.il));

            io.write(&v_type_i, sizeof(v_type_i));
            io.write(&v_size_row, sizeof(v_size_row));

            for (const auto & range : cr.data) {
                io.write_tensor(layer.v_stream[cr.strm], range.first * v_size_row,
                                (range.second - range.first) * v_size_row);
            }
        }
        return;
    }

    // transposed: only the layer's own width, one channel after the other
    for (const auto & layer : layers) {
        if (layer.v == nullptr) {
            continue;
        }
        const int32_t  v_type_i   = (int32_t) layer.v->type;
        const uint32_t v_size_el  = (uint32_t) zarn_type_size(layer.v->type);
        const uint32_t n_embd_v   = hparams.n_embd_v_gqa(layer.il);

        io.write(&v_type_i, sizeof(v_type_i));
        io.write(&v_size_el, sizeof(v_size_el));
        io.write(&n_embd_v, sizeof(n_embd_v));

        // A channel's values lie kv_size elements apart from the next channel's, so the ranges are
        // written once per channel. With 1024 cells, 2-byte elements, channel 2 and the range [5,
        // 8), the offset is (2 * 1024 + 5) * 2 = 4106 and the size 6 bytes. The padding beyond the
        // layer's own width is not saved.
        for (uint32_t j = 0; j < n_embd_v; ++j) {
            for (const auto & range : cr.data) {
                const size_t offset = ((size_t) j * kv_size + range.first) * v_size_el;
                const size_t size   = (size_t) (range.second - range.first) * v_size_el;
                io.write_tensor(layer.v_stream[cr.strm], offset, size);
            }
        }
    }
}

// Restores into the whole memory (-1) or replaces one sequence. Failures are reported by
// exceptions, and once reading of cells has begun, what was restored so far is removed first. A
// rejected id or stream count throws before anything is changed.
void vomba_kv_cache::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    (void) flags;

    if (other != nullptr) {
        return;
    }

    if (seq_id < -1 || (seq_id >= 0 && (size_t) seq_id >= seq_to_stream.size())) {
        throw std::runtime_error("invalid seq_id " + std::to_string(seq_id));
    }

    uint32_t n_stream_cur = 0;
    io.read(&n_stream_cur, sizeof(n_stream_cur));
    // The payload has one section per stream, so both caches need the same number. A sequence
    // saved from a cache with 4 streams cannot be read into a unified one.
    if (n_stream_cur != n_stream) {
        throw std::runtime_error("n_stream mismatch");
    }

    // A whole-memory read replaces everything, even by an empty payload; streams restored earlier in
    // this read are not touched again.
    if (seq_id == -1) {
        clear(true);
    }

    // what a failed read leaves: nothing of the destination, never cells without their data
    const auto drop_partial = [&]() {
        if (seq_id == -1) {
            clear(true);
        } else {
            seq_rm(seq_id, -1, -1);
        }
    };

    for (uint32_t s = 0; s < n_stream; ++s) {
        uint32_t cell_count = 0;
        slot_info sinfo;
        bool res = false;

        // When a single sequence is restored, its cells go to the stream of the destination id,
        // whichever section of the payload they come from. The sections are still read one after
        // the other to keep the position in the input right.
        const uint32_t strm = seq_id == -1 ? s : seq_to_stream[seq_id];

        try {
            io.read(&cell_count, sizeof(cell_count));
            if (cell_count == 0) {
                continue;
            }
            res = state_read_meta(io, strm, cell_count, sinfo, seq_id);
        } catch (...) {
            // a short cell list passes through unchanged, after the partial cells are gone
            drop_partial();
            throw;
        }

        if (res) {
            // The cell list has already marked the cells as used, so missing or mismatching tensor
            // data must not leave them behind. An exception is turned into the same false as a
            // mismatch, and both end in the cleanup below.
            try {
                res = state_read_data(io, strm, cell_count, sinfo);
            } catch (const std::exception & e) {
                VOMBA_LOG_ERROR("%s: %s\n", __func__, e.what());
                res = false;
            }
        }

        if (!res) {
            drop_partial();
            throw std::runtime_error("failed to restore kv cache");
        }
    }
}

bool vomba_kv_cache::state_read_meta(vomba_io_read_i & io, uint32_t strm, uint32_t cell_count, slot_info & sinfo,
                                     vomba_seq_id dest_seq_id) {
    vomba_kv_cells & cells = (*v_cells)[strm];

    const uint32_t n_pos = hparams.n_pos_per_embd();

    if (dest_seq_id != -1) {
        // The old content goes first, so that its cells are available to the search below. This
        // also means that a later failure does not bring the old sequence back.
        seq_rm(dest_seq_id, -1, -1);

        // the count comes from outside: more cells than the stream has can never be placed
        if (cell_count > cells.size()) {
            VOMBA_LOG_ERROR("%s: failed to find %d available cells in kv cache\n", __func__, (int) cell_count);
            return false;
        }

        // The cells are dressed up as a micro-batch of one sequence, so that find_slot() and
        // apply_ubatch() can place them by the usual rules, including the anchored case.
        vomba_batch_allocr balloc(n_pos);
        vomba_ubatch ubatch = balloc.ubatch_reserve(cell_count, 1);

        ubatch.data->seq_id_unq[0] = dest_seq_id;
        // The order of these two lines matters when the destination is sequence 0: the second one
        // then overwrites the -1 written by the first. The other way round, sequence 0 would be
        // marked as absent.
        ubatch.data->seq_idx[0] = -1;
        ubatch.data->seq_idx[dest_seq_id] = 0;
        ubatch.data->seq_id_data.assign(1, dest_seq_id);

        for (uint32_t i = 0; i < cell_count; ++i) {
            vomba_pos pos      = 0;
            uint32_t  n_seq_id = 0;
            io.read(&pos, sizeof(pos));
            io.read(&n_seq_id, sizeof(n_seq_id));

            // A payload for one sequence has exactly one id per cell. More or fewer mean that it
            // was saved from the whole memory or is damaged.
            if (n_seq_id != 1) {
                VOMBA_LOG_ERROR("%s: invalid seq_id-agnostic kv cell\n", __func__);
                return false;
            }
            // -1 marks an empty cell: a negative position would corrupt the bookkeeping
            if (pos < 0) {
                VOMBA_LOG_ERROR("%s: invalid position %d of cell %u\n", __func__, pos, i);
                return false;
            }

            if (n_pos > 1) {
                vomba_kv_cell_ext ext;
                io.read(&ext.x, sizeof(ext.x));
                io.read(&ext.y, sizeof(ext.y));
                // Stored as x and then y, but the micro-batch keeps y in plane 1 and x in plane 2,
                // the arrangement apply_ubatch() reads them back from.
                ubatch.pos[1 * cell_count + i] = ext.y;
                ubatch.pos[2 * cell_count + i] = ext.x;
            }

            // The stored id is read to move past it and then dropped in favour of the destination,
            // so a sequence can be restored under another number.
            vomba_seq_id stored = 0;
            io.read(&stored, sizeof(stored));

            ubatch.pos[i]      = pos;
            ubatch.n_seq_id[i] = 1;
            // All cells point at the same single id in seq_id_data. That vector must not grow or
            // be reassigned while the micro-batch is in use, or these pointers would dangle.
            ubatch.seq_id[i]   = ubatch.data->seq_id_data.data();
        }

        // Scattered cells are accepted, as state_read_data() can fill them one by one. The search
        // comes after the full list has been read, so a bad cell in the list is found before
        // anything new is stored.
        sinfo = find_slot(ubatch, false);
        if (sinfo.empty()) {
            VOMBA_LOG_ERROR("%s: failed to find %d available cells in kv cache\n", __func__, (int) cell_count);
            return false;
        }

        apply_ubatch(sinfo, ubatch);

        VOMBA_LOG_DEBUG("%s: cell_count = %d, dest_seq_id = %d\n", __func__, (int) cell_count, dest_seq_id);

        ZARN_ASSERT(sinfo.n_stream() == 1);
        ZARN_ASSERT(sinfo.idxs[0].size() == cell_count);
        const vomba_kv_cells & placed = (*v_cells)[sinfo.strm[0]];
        for (uint32_t i = 0; i < cell_count; ++i) {
            const uint32_t idx = sinfo.idxs[0][i];
            const vomba_kv_cells & cells = placed;
            ZARN_ASSERT(cells.pos_get(idx) == ubatch.pos[i]);
            ZARN_ASSERT(cells.seq_has(idx, dest_seq_id));
        }
        return true;
    }

    // From here on the whole memory is restored. state_read() has emptied all cells, so the list
    // can simply fill cells 0, 1, 2 and so on; this test keeps those numbers inside the stream.
    if (cell_count > cells.size()) {
        VOMBA_LOG_ERROR("%s: not enough cells in kv cache\n", __func__);
        return false;
    }

    for (uint32_t i = 0; i < cell_count; ++i) {
        vomba_pos pos      = 0;
        uint32_t  n_seq_id = 0;
        io.read(&pos, sizeof(pos));
        io.read(&n_seq_id, sizeof(n_seq_id));

        // a cell without sequences or at a negative position would break the bookkeeping
        if (pos < 0 || n_seq_id == 0) {
            VOMBA_LOG_ERROR("%s: invalid kv cell %u: position %d with %u sequences\n", __func__, i, pos, n_seq_id);
            return false;
        }

        // The cell gets its position before its sequences, as in apply_ubatch(). If a later field
        // proves invalid, this cell is left half filled, and state_read() clears the memory on the
        // false returned.
        cells.pos_set(i, pos);

        if (n_pos > 1) {
            vomba_kv_cell_ext ext;
            io.read(&ext.x, sizeof(ext.x));
            io.read(&ext.y, sizeof(ext.y));
            cells.ext_set(i, ext);
        }

        for (uint32_t j = 0; j < n_seq_id; ++j) {
            vomba_seq_id id = 0;
            io.read(&id, sizeof(id));
            if (id < 0 || (uint32_t) id >= n_seq_max) {
                VOMBA_LOG_ERROR("%s: invalid seq_id, %d is out of range [0, %u)\n", __func__, id, n_seq_max);
                return false;
            }
            // a repeated id would count the cell twice for its sequence
            if (cells.seq_has(i, id)) {
                VOMBA_LOG_ERROR("%s: duplicate seq_id %d in kv cell %u\n", __func__, id, i);
                return false;
            }
            cells.seq_add(i, id);
        }
    }

    // Describes the cells just filled as one run starting at 0, so that state_read_data() treats
    // both kinds of restore alike and reads this one in whole blocks.
    sinfo.s0 = strm;
    sinfo.s1 = strm;
    sinfo.strm = { strm };
    sinfo.idxs.assign(1, {});
    for (uint32_t i = 0; i < cell_count; ++i) {
        sinfo.idxs[0].push_back(i);
    }

    // The next search starts at cell 0 and steps over the restored cells until it finds usable
    // ones.
    v_heads[strm] = 0;

    return true;
}

bool vomba_kv_cache::state_read_data(vomba_io_read_i & io, uint32_t strm, uint32_t cell_count,
                                     const slot_info & sinfo) {
    const char * name = "state_read_data";

    uint32_t v_trans_u = 0;
    uint32_t n_layer   = 0;
    io.read(&v_trans_u, sizeof(v_trans_u));
    io.read(&n_layer, sizeof(n_layer));

    // Layers are matched by their order, not by number, so the counts must agree. The further
    // checks compare types and sizes layer by layer. Any mismatch gives false, perhaps after some
    // rows were already overwritten; the caller then drops the cells.
    if (n_layer != layers.size()) {
        VOMBA_LOG_ERROR("%s: mismatched layer count (%u instead of %u)\n", name, n_layer, (uint32_t) layers.size());
        return false;
    }

    const uint32_t kv_size = (*v_cells)[strm].size();

    if (cell_count > kv_size) {
        VOMBA_LOG_ERROR("%s: not enough cells in kv cache to restore state (%u > %u)\n", name, cell_count, kv_size);
        return false;
    }

    // The two layouts store their values in a different order and with different fields, and no
    // conversion is made, so both caches must use the same one.
    if (v_trans != (bool) v_trans_u) {
        VOMBA_LOG_ERROR("%s: incompatible V transposition\n", name);
        return false;
    }

    if (cell_count == 0) {
        return true;
    }

    // With one run of cells each tensor is read in a single call at the run's first cell.
    // Scattered cells take one call each, in list order, which consumes the same bytes: the
    // payload has no trace of how the cells lie.
    const bool     contiguous = sinfo.is_contiguous();
    const uint32_t head       = contiguous ? sinfo.head() : 0;

    // rows of size_row bytes into the chosen cells
    auto read_rows = [&](zarn_tensor * view, size_t size_row) {
        if (contiguous) {
            io.read_tensor(view, head * size_row, cell_count * size_row);
        } else {
            for (uint32_t i = 0; i < cell_count; ++i) {
                io.read_tensor(view, sinfo.idxs[0][i] * size_row, size_row);
            }
        }
    };

    // the type and row size the writer recorded, checked against this cache's, then the rows
    auto read_checked = [&](const char * what, const zarn_tensor * t, zarn_tensor * view, size_t size_row, int il) {
        int32_t  type_ref     = 0;
        uint64_t size_row_ref = 0;
        io.read(&type_ref, sizeof(type_ref));
        if (type_ref != (int32_t) t->type) {
            VOMBA_LOG_ERROR("%s: mismatched %s type (%d != %d, layer %d)\n", name, what, (int32_t) t->type, type_ref, il);
            return false;
        }
        io.read(&size_row_ref, sizeof(size_row_ref));
        if (size_row != size_row_ref) {
            VOMBA_LOG_ERROR("%s: mismatched %s row size (%zu != %zu, layer %d)\n", name, what, size_row,
                            (size_t) size_row_ref, il);
            return false;
        }
        read_rows(view, size_row);
        return true;
    };

    for (const auto & layer : layers) {
        const size_t k_size_row = zarn_row_size(layer.k->type, hparams.n_embd_k_gqa(layer.il));
        if (!read_checked("key", layer.k, layer.k_stream[strm], k_size_row, (int) layer.il)) {
            return false;
        }
    }

    bool has_k_idx = false;
    for (const auto & layer : layers) {
        has_k_idx = has_k_idx || layer.k_idx != nullptr;
    }
    // Whether this section is expected depends on this cache's own layers. A payload saved without
    // index keys has other data at this place, and the marker and the flags per layer serve to
    // notice that.
    if (has_k_idx) {
        uint32_t marker = 0;
        io.read(&marker, sizeof(marker));
        if (marker != 1) {
            VOMBA_LOG_ERROR("%s: missing k_idx data in KV cache state\n", name);
            return false;
        }
        for (const auto & layer : layers) {
            uint32_t has = 0;
            io.read(&has, sizeof(has));
            const uint32_t want = layer.k_idx ? 1 : 0;
            if (has != want) {
                VOMBA_LOG_ERROR("%s: mismatched k_idx state for layer: got %u, expected %u\n", name, has, want);
                return false;
            }
            if (!want) {
                continue;
            }
            ZARN_ASSERT(layer.k_idx_stream[strm]);
            const size_t size_row = zarn_row_size(layer.k_idx->type, layer.k_idx->ne[0]);
            if (!read_checked("index key", layer.k_idx, layer.k_idx_stream[strm], size_row, (int) layer.il)) {
                return false;
            }
        }
    }

    if (!v_trans) {
        for (const auto & layer : layers) {
            if (layer.v == nullptr) {
                continue;
            }
            const size_t v_size_row = zarn_row_size(layer.v->type, hparams.n_embd_v_gqa(layer.il));
            if (!read_checked("value", layer.v, layer.v_stream[strm], v_size_row, (int) layer.il)) {
                return false;
            }
        }
        return true;
    }

    // The counterpart of the transposed write: type, element size and width are checked in the
    // order they were written, then the channels follow. A failed check returns before reading the
    // next field.
    for (const auto & layer : layers) {
        if (layer.v == nullptr) {
            continue;
        }
        int32_t  v_type_i_ref  = 0;
        uint32_t v_size_el_ref = 0;
        uint32_t n_embd_v_ref  = 0;
        io.read(&v_type_i_ref, sizeof(v_type_i_ref));
        const int32_t v_type_i = (int32_t) layer.v->type;
        if (v_type_i != v_type_i_ref) {
            VOMBA_LOG_ERROR("%s: mismatched value type (%d != %d, layer %d)\n", name, v_type_i, v_type_i_ref,
                            (int) layer.il);
            return false;
        }
        io.read(&v_size_el_ref, sizeof(v_size_el_ref));
        const size_t v_size_el = zarn_type_size(layer.v->type);
        if (v_size_el != v_size_el_ref) {
            VOMBA_LOG_ERROR("%s: mismatched value element size (%zu != %zu, layer %d)\n", name, v_size_el,
                            (size_t) v_size_el_ref, (int) layer.il);
            return false;
        }
        io.read(&n_embd_v_ref, sizeof(n_embd_v_ref));
        const uint32_t n_embd_v = hparams.n_embd_v_gqa(layer.il);
        if (n_embd_v != n_embd_v_ref) {
            VOMBA_LOG_ERROR("%s: mismatched GQA embedding size (%u != %u, layer %d)\n", name, n_embd_v, n_embd_v_ref,
                            (int) layer.il);
            return false;
        }
        // The channel distance uses this cache's own kv_size, which the payload does not contain,
        // so a state can move between caches with different numbers of cells. With 2048 cells and
        // a run starting at 10, channel 1 starts at element 2058. Each channel holds cell_count
        // values.
        for (uint32_t j = 0; j < n_embd_v; ++j) {
            if (contiguous) {
                io.read_tensor(layer.v_stream[strm], ((size_t) head + (size_t) j * kv_size) * v_size_el,
                               (size_t) cell_count * v_size_el);
            } else {
                for (uint32_t i = 0; i < cell_count; ++i) {
                    io.read_tensor(layer.v_stream[strm], ((size_t) sinfo.idxs[0][i] + (size_t) j * kv_size) * v_size_el,
                                   v_size_el);
                }
            }
        }
    }

    return true;
}

//
// memory context
//

vomba_kv_cache_context::vomba_kv_cache_context(vomba_memory_status status) : status(status) {}

// Stands for the fullest possible cache: n_kv is the whole size and the single slot entry spans
// all streams. Graph views can then be built without a micro-batch, with i_cur at 0 pointing to
// this entry. The cell index 0 is only a placeholder to give each stream a list.
vomba_kv_cache_context::vomba_kv_cache_context(vomba_kv_cache * kv) :
    status(VOMBA_MEMORY_STATUS_SUCCESS), kv(kv) {
    n_kv = kv->get_size();

    const uint32_t n_stream = kv->get_n_stream();

    // every stream, cell 0 of each
    vomba_kv_cache::slot_info sinfo;
    sinfo.s0 = 0;
    sinfo.s1 = n_stream - 1;
    sinfo.resize(n_stream);
    for (uint32_t s = 0; s < n_stream; ++s) {
        sinfo.strm[s] = s;
        sinfo.idxs[s] = { 0 };
    }
    sinfos.push_back(std::move(sinfo));
}

vomba_kv_cache_context::vomba_kv_cache_context(vomba_kv_cache * kv, vomba_context * lctx, bool do_shift,
                                               stream_copy_info sc_info) :
    status(VOMBA_MEMORY_STATUS_SUCCESS), kv(kv), lctx(lctx), do_shift(do_shift), sc_info(std::move(sc_info)) {
    // The this-> is essential: the parameters have the same names as the members, and the
    // parameter sc_info has just been moved from, so testing it would say nothing about the
    // copies. Without a shift and without copies, the status tells the caller that there is
    // nothing to apply.
    if (!this->do_shift && this->sc_info.empty()) {
        status = VOMBA_MEMORY_STATUS_NO_UPDATE;
    }
}

vomba_kv_cache_context::vomba_kv_cache_context(vomba_kv_cache * kv, slot_info_vec_t sinfos,
                                               std::vector<vomba_ubatch> ubatches) :
    status(VOMBA_MEMORY_STATUS_SUCCESS), kv(kv), sinfos(std::move(sinfos)), ubatches(std::move(ubatches)) {}

// Moves on to the next micro-batch and says whether there is one. With three of them it returns
// true twice and then false. After the false, i_cur lies past the end, and the methods that look
// up the current micro-batch or its cells must not be called.
bool vomba_kv_cache_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    if (++i_cur >= ubatches.size()) {
        return false;
    }
    return true;
}

bool vomba_kv_cache_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));

    // A context without micro-batches was made for pending copies and shifts, so applying it means
    // running the cache's update. The same call with a batch context records the current
    // micro-batch.
    if (ubatches.empty()) {
        // a failed K-shift leaves the shifts pending and must not pass for success
        return kv->update(lctx, do_shift, sc_info);
    }

    // The cells are recorded before n_kv is computed, since the new cells may raise the highest
    // used index. In the other order the graph's views could end before the tokens just placed.
    // Views, indices and mask for this micro-batch rely on both steps.
    kv->apply_ubatch(sinfos[i_cur], ubatches[i_cur]);
    n_kv = kv->get_n_kv(sinfos[i_cur]);
    return true;
}

const vomba_ubatch & vomba_kv_cache_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_cur);
}

vomba_memory_status vomba_kv_cache_context::get_status() const {
    return status;
}

// In a batch context this is the value of the last apply(), and it can grow from one micro-batch
// to the next. In the full context it is the size of a stream from the start.
uint32_t vomba_kv_cache_context::get_n_kv() const {
    return n_kv;
}

zarn_type vomba_kv_cache_context::type_k() const {
    return kv->type_k();
}

zarn_type vomba_kv_cache_context::type_v() const {
    return kv->type_v();
}

// Views are made for the current micro-batch: its streams come from sinfos[i_cur] and its length
// from n_kv. Hence apply() comes before graph building, and next() only after the graph is done.
zarn_tensor * vomba_kv_cache_context::get_k(zarn_context * ctx, int32_t il) const {
    return kv->get_k(ctx, il, n_kv, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::get_v(zarn_context * ctx, int32_t il) const {
    return kv->get_v(ctx, il, n_kv, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::get_k_idx(zarn_context * ctx, int32_t il) const {
    return kv->get_k_idx(ctx, il, n_kv, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::cpy_k(zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs,
                                            int32_t il) const {
    return kv->cpy_k(ctx, k_cur, k_idxs, il, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::cpy_v(zarn_context * ctx, zarn_tensor * v_cur, zarn_tensor * v_idxs,
                                            int32_t il) const {
    return kv->cpy_v(ctx, v_cur, v_idxs, il, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::cpy_k_idx(zarn_context * ctx, zarn_tensor * k_idx_cur, zarn_tensor * k_idxs,
                                                int32_t il) const {
    return kv->cpy_k_idx(ctx, k_idx_cur, k_idxs, il, sinfos[i_cur]);
}

zarn_tensor * vomba_kv_cache_context::build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const {
    return kv->build_input_k_idxs(ctx, ubatch);
}

zarn_tensor * vomba_kv_cache_context::build_input_v_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const {
    return kv->build_input_v_idxs(ctx, ubatch);
}

zarn_tensor * vomba_kv_cache_context::build_input_k_rot(zarn_context * ctx) const {
    return kv->build_input_k_rot(ctx);
}

zarn_tensor * vomba_kv_cache_context::build_input_v_rot(zarn_context * ctx) const {
    return kv->build_input_v_rot(ctx);
}

// The indices belong to the cells of the micro-batch i_cur points at, so ubatch has to be that
// same one. The cache asserts that the token counts agree, but not that the tokens do.
void vomba_kv_cache_context::set_input_k_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch) const {
    kv->set_input_k_idxs(dst, ubatch, sinfos[i_cur]);
}

void vomba_kv_cache_context::set_input_v_idxs(zarn_tensor * dst, const vomba_ubatch * ubatch) const {
    kv->set_input_v_idxs(dst, ubatch, sinfos[i_cur]);
}

void vomba_kv_cache_context::set_input_k_rot(zarn_tensor * dst) const {
    kv->set_input_k_rot(dst);
}

void vomba_kv_cache_context::set_input_v_rot(zarn_tensor * dst) const {
    kv->set_input_v_rot(dst);
}

void vomba_kv_cache_context::set_input_k_shift(zarn_tensor * dst) const {
    kv->set_input_k_shift(dst);
}

// The mask is read from the cells as they are now, not from the slot entry. It has to be filled
// after this micro-batch was applied and before the next one is, or tokens would be judged against
// cells of a later step.
void vomba_kv_cache_context::set_input_kq_mask(zarn_tensor * dst, const vomba_ubatch * ubatch, bool causal_attn) const {
    kv->set_input_kq_mask(dst, ubatch, causal_attn);
}

void vomba_kv_cache_context::set_input_pos_bucket(zarn_tensor * dst, const vomba_ubatch * ubatch) const {
    kv->set_input_pos_bucket(dst, ubatch);
}
