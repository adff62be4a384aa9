// The recurrent-state memory and the hybrid memory at the module level: cell bookkeeping of
// micro-batches, sequence edits with and without rollback, the copy sources the graph reads, the
// state payload, and how the hybrid pairs its two parts.

#include "fixtures/log-capture.h"
#include "fixtures/state-buffers.h"
#include "fixtures/tiny-arch.h"
#include "vomba-batch.h"
#include "vomba-graph.h"
#include "vomba-io.h"
#include "vomba-memory-hybrid.h"
#include "vomba-memory-recurrent.h"
#include "vomba-model.h"

#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

// A model object with a state-space geometry and no weights: two layers, the second recurrent in the
// hybrid form.
struct rs_model {
    std::unique_ptr<vomba_model_tiny_fixture> model;

    // The flag decides only which layers count as recurrent: both without it, layer 1 alone with
    // it.
    explicit rs_model(bool hybrid = false) {
        model = std::make_unique<vomba_model_tiny_fixture>(vomba_model_default_params());
        model->arch = LLM_ARCH_MAMBA;
        vomba_hparams & hp = model->hparams;
        hp.n_layer_all       = 2;
        hp.n_embd            = 16;
        hp.n_embd_head_k_raw = 4;
        hp.n_embd_head_v_raw = 4;
        hp.n_rot_raw         = 4;
        // These three set the row widths the tests rely on: an r row has (4 - 1) x 8 = 24 floats
        // and an s row 2 x 8 = 16.
        hp.ssm_d_conv        = 4;
        hp.ssm_d_inner       = 8;
        hp.ssm_d_state       = 2;
        for (uint32_t il = 0; il < 2; ++il) {
            hp.n_head_arr[il]       = 4;
            hp.n_head_kv_arr[il]    = 4;
            hp.recurrent_layers[il] = hybrid ? il == 1 : 1;
        }
    }
};

std::unique_ptr<vomba_memory_recurrent> make_rs(const rs_model & m, uint32_t size, uint32_t n_seq_max,
                                                uint32_t n_rs_seq = 0) {
    // Both state types are F32, so fill_rows and row_value can treat the rows as plain floats.
    return std::make_unique<vomba_memory_recurrent>(*m.model, ZARN_TYPE_F32, ZARN_TYPE_F32, false, size, n_seq_max,
                                                    n_rs_seq, nullptr);
}

// One micro-batch of equal sequence sets: set s holds the ids sets[s] at positions pos[s] ...
struct ub_owner {
    std::vector<vomba_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<vomba_seq_id>   ids;
    // One pointer per token into ids, at the first id of that token's set.
    std::vector<vomba_seq_id *> seq_id;
    std::vector<int8_t>         output;
    std::vector<vomba_seq_id>   seq_id_unq;
    // Indexed by sequence id: the place of the id in seq_id_unq, or -1 when the micro-batch does
    // not have it.
    std::vector<int32_t>        seq_idx;
    // Holds raw pointers into the vectors above, so it is valid only while its owner lives and
    // those vectors do not grow.
    vomba_ubatch                ub;
};

// Tokens are laid out set after set: the sets {0} and {1}, both starting at 0 with 3 tokens, give
// the positions 0 1 2 0 1 2. The owner is returned by pointer, so the addresses stored in ub stay
// good.
std::unique_ptr<ub_owner> make_ub(const std::vector<std::vector<vomba_seq_id>> & sets, const std::vector<vomba_pos> & first,
                                  uint32_t n_seq_tokens) {
    auto o = std::make_unique<ub_owner>();
    size_t n_ids = 0;
    for (const auto & s : sets) {
        n_ids += s.size() * n_seq_tokens;
    }
    // The exact size is reserved up front because seq_id takes pointers into ids while it is still
    // being filled; a reallocation would leave the earlier ones dangling.
    o->ids.reserve(n_ids);
    for (size_t s = 0; s < sets.size(); ++s) {
        for (uint32_t t = 0; t < n_seq_tokens; ++t) {
            o->pos.push_back(first[s] + (vomba_pos) t);
            o->n_seq_id.push_back((int32_t) sets[s].size());
            o->seq_id.push_back(o->ids.data() + o->ids.size());
            o->ids.insert(o->ids.end(), sets[s].begin(), sets[s].end());
            o->output.push_back(0);
        }
    }
    // The table covers the whole id range, so ids must lie between 0 and VOMBA_MAX_SEQ - 1.
    o->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    for (const auto & set : sets) {
        for (vomba_seq_id id : set) {
            // An id that occurs in several sets is listed once, at its first appearance.
            if (o->seq_idx[(size_t) id] < 0) {
                o->seq_idx[(size_t) id] = (int32_t) o->seq_id_unq.size();
                o->seq_id_unq.push_back(id);
            }
        }
    }
    vomba_ubatch & u = o->ub;
    u.equal_seqs_flag = 1;
    u.n_tokens        = (uint32_t) o->pos.size();
    u.n_seq_tokens    = n_seq_tokens;
    // n_seqs counts sets while n_seqs_unq counts different ids: one set {0, 1} gives 1 and 2.
    u.n_seqs          = (uint32_t) sets.size();
    u.n_seqs_unq      = (uint32_t) o->seq_id_unq.size();
    u.seq_id_unq      = o->seq_id_unq.data();
    u.seq_idx         = o->seq_idx.data();
    u.n_pos           = 1;
    u.pos             = o->pos.data();
    u.n_seq_id        = o->n_seq_id.data();
    u.seq_id          = o->seq_id.data();
    u.output          = o->output.data();
    return o;
}

bool place(vomba_memory_recurrent & rs, const std::vector<std::vector<vomba_seq_id>> & sets,
           const std::vector<vomba_pos> & first, uint32_t n_seq_tokens) {
    // The micro-batch lives only until find_slot returns. No graph is computed, so the state rows
    // keep whatever they held, and tests that compare rows fill them by hand.
    auto u = make_ub(sets, first, n_seq_tokens);
    return rs.find_slot(u->ub);
}

int32_t tail_of(const vomba_memory_recurrent & rs, vomba_seq_id s) {
    // The entry at index s serves two purposes: it describes cell s, and its tail_cell names the
    // cell that holds the state of sequence s. The two numbers need not be equal.
    return rs.get_cells()[(size_t) s].tail_cell;
}

// Row r of a state tensor filled with the value r + 1 + layer / 10, so rows are told apart.
void fill_rows(zarn_tensor * t, float layer) {
    // ne[0] is the number of floats in a row and ne[1] the number of rows. The layer must stay
    // below 10, or its tenths would run into the value of the next row: row 2 of layer 1 holds
    // 3.1.
    const int64_t n = t->ne[0], rows = t->ne[1];
    std::vector<float> v((size_t) (n * rows));
    for (int64_t r = 0; r < rows; ++r) {
        for (int64_t i = 0; i < n; ++i) {
            v[(size_t) (r * n + i)] = (float) r + 1.0f + layer / 10.0f;
        }
    }
    zarn_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

float row_value(zarn_tensor * t, int64_t row) {
    float v = 0.0f;
    // One float is enough, because fill_rows gives a whole row the same value. nb[1] is the
    // distance between rows in bytes.
    zarn_backend_tensor_get(t, &v, (size_t) row * t->nb[1], sizeof(float));
    return v;
}

} // namespace

TEST(memory_recurrent, state_tensors_hold_one_row_per_cell_and_rollback_block) {
    rs_model m;
    auto rs = make_rs(m, 3, 3, 2);
    for (int il = 0; il < 2; ++il) {
        ASSERT_NE(rs->get_r_l(il), nullptr);
        EXPECT_EQ(rs->get_r_l(il)->ne[0], (int64_t) m.model->hparams.n_embd_r()); // (8 + 0) x 3
        // 3 cells with one current row and 2 rollback rows each: 3 x (1 + 2) = 9.
        EXPECT_EQ(rs->get_r_l(il)->ne[1], 9);
        EXPECT_EQ(rs->get_s_l(il)->ne[0], 16);
        EXPECT_EQ(rs->get_s_l(il)->ne[1], 9);
    }
    // Two layers of 24 floats x 9 rows x 4 bytes make 1728 bytes; the s rows, 16 floats wide, make
    // 1152.
    EXPECT_EQ(rs->size_r_bytes(), 2u * 24 * 9 * sizeof(float));
    EXPECT_EQ(rs->size_s_bytes(), 2u * 16 * 9 * sizeof(float));
    EXPECT_TRUE(rs->get_can_shift());
}

// A new sequence reads the zeroed cell; a forked one the cell it was copied from; several sequences
// of one micro-batch take consecutive cells in set order.
TEST(memory_recurrent, cells_and_copy_sources_of_placed_sequences) {
    rs_model m;
    auto rs = make_rs(m, 4, 4);

    ASSERT_TRUE(place(*rs, { { 0 }, { 1 } }, { 0, 0 }, 3));
    EXPECT_EQ(rs->get_head(), 0u);
    EXPECT_EQ(rs->get_n_rs(), 2u);
    EXPECT_EQ(rs->get_used(), 2u);
    EXPECT_EQ(rs->get_rs_z(), 0) << "fresh cells: the first one is zeroed";
    // The argument of s_copy counts from the head, and the result is the cell whose state is read
    // as the starting point.
    EXPECT_EQ(rs->s_copy(0), 0);
    EXPECT_EQ(rs->s_copy(1), 0) << "both fresh sequences start from the zeroed cell";
    EXPECT_EQ(rs->seq_pos_max(0), 2);
    EXPECT_EQ(rs->seq_pos_max(1), 2);

    // continuing: each reads its own cell, nothing to zero
    ASSERT_TRUE(place(*rs, { { 0 }, { 1 } }, { 3, 3 }, 1));
    EXPECT_EQ(rs->get_rs_z(), -1);
    EXPECT_EQ(rs->s_copy(0), 0);
    EXPECT_EQ(rs->s_copy(1), 1);

    // a copy shares the cell until it gets tokens of its own, then starts from that cell's state
    const int32_t cell0 = tail_of(*rs, 0);
    rs->seq_cp(0, 2, -1, -1);
    EXPECT_EQ(tail_of(*rs, 2), cell0);
    EXPECT_EQ(rs->seq_pos_max(2), 3);
    // Sequence 2 still shares its cell with sequence 0, and writing there would overwrite the
    // state sequence 0 goes on from. It therefore gets a cell of its own, and s_copy points back
    // at the shared one.
    ASSERT_TRUE(place(*rs, { { 2 } }, { 4 }, 1));
    EXPECT_NE(tail_of(*rs, 2), cell0);
    EXPECT_EQ(tail_of(*rs, 0), cell0) << "the source keeps its cell";
    EXPECT_EQ(rs->s_copy(0), cell0);
    EXPECT_EQ(rs->seq_pos_max(0), 3);
    EXPECT_EQ(rs->seq_pos_max(2), 4);

    // seq_keep frees every other cell
    rs->seq_keep(2);
    EXPECT_EQ(rs->get_used(), 1u);
    EXPECT_EQ(rs->seq_pos_max(0), -1);
    EXPECT_EQ(rs->seq_pos_max(1), -1);
    EXPECT_EQ(rs->seq_pos_max(2), 4);
}

TEST(memory_recurrent, a_sequence_id_past_the_cells_is_refused_with_its_message) {
    rs_model m;
    auto rs = make_rs(m, 2, 2);
    log_capture log;
    // Sequence ids index the cell array, so with 2 cells the ids 0 and 1 are the ones that fit.
    // The refusal comes before any cell is taken, which the used count of 0 confirms.
    EXPECT_FALSE(place(*rs, { { 2 } }, { 0 }, 1));
    EXPECT_TRUE(log.contains("seq_id=2 >= n_seq_max=2 Try using a bigger --parallel value")) << log.text;
    EXPECT_EQ(rs->get_used(), 0u);
}

TEST(memory_recurrent, positions_that_skip_only_warn) {
    rs_model m;
    auto rs = make_rs(m, 1, 1);
    ASSERT_TRUE(place(*rs, { { 0 } }, { 0 }, 2));
    log_capture log;
    // Positions 0 and 1 are held, so 7 skips 2 to 6. The placement still succeeds, and the cell
    // takes the new position as it is.
    ASSERT_TRUE(place(*rs, { { 0 } }, { 7 }, 1));
    EXPECT_TRUE(log.contains("non-consecutive token position 7 after 1 for sequence 0 with 1 new tokens")) << log.text;
    EXPECT_EQ(rs->seq_pos_max(0), 7);
}

// A recurrent cell holds one state that sums up its tokens, so single tokens cannot be taken out
// of it. Going back needs an older copy of the state, and the number of rollback slots limits how
// far back that can reach.
TEST(memory_recurrent, removals_roll_back_within_the_rollback_slots_only) {
    struct rm_case {
        uint32_t  n_rs_seq;
        vomba_seq_id seq;
        vomba_pos p0, p1;
        bool      ok;
        vomba_pos pos_after; // of sequence 0, -1 when it holds nothing
        int32_t   pending;   // rollback read by the next s_copy of its cell, in blocks
        const char * why;
    };
    // In the first case positions 10 to 12 are removed from 0 .. 12: the sequence ends at 9, which
    // is 12 - 9 = 3 blocks back. With 2 slots the same removal has to fail and leave position 12
    // in place.
    const rm_case cases[] = {
        { 4, 0, 10, -1, true,  9,  3, "3 positions back within 4 slots" },
        { 2, 0, 10, -1, false, 12, 0, "3 positions back with 2 slots: refused, nothing changes" },
        { 0, 0, 10, -1, false, 12, 0, "a middle range without rollback: refused" },
        { 0, 0, 13, -1, true,  12, 0, "a range past the tail: nothing to undo" },
        { 0, 0, 2, 5,   true,  12, 0, "a range before the tail changes nothing and succeeds" },
        { 0, 0, 0, -1,  true,  -1, 0, "the whole range frees the cell" },
        { 4, 0, -1, -1, true,  -1, 0, "negative bounds: the whole range" },
        { 0, -1, 5, 10, false, 12, 0, "a partial range over all sequences" },
        { 0, -1, -1, -1, true, -1, 0, "everything over all sequences" },
        { 0, 1, 10, -1, true,  12, 0, "another sequence without a cell: nothing to do" },
        { 0, 3, 0, -1,  false, 12, 0, "a sequence id past the cells" },
    };
    rs_model m;
    for (const rm_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Each case starts from new memory, since a removal changes the cell and may leave a
        // rollback waiting.
        auto rs = make_rs(m, 3, 3, c.n_rs_seq);
        ASSERT_TRUE(place(*rs, { { 0 } }, { 0 }, 13)); // positions 0 .. 12
        EXPECT_EQ(rs->seq_rm(c.seq, c.p0, c.p1), c.ok);
        EXPECT_EQ(rs->seq_pos_max(0), c.pos_after);
        if (c.pos_after >= 0) {
            const int32_t t = tail_of(*rs, 0);
            ASSERT_GE(t, 0);
            // the next read of the cell takes the block the rollback names, and only once
            const int32_t head = (int32_t) rs->get_head();
            // s_copy counts from the head while tail_of gives an absolute cell, hence the
            // subtraction.
            const int32_t base = rs->get_cells()[(size_t) t].read_src;
            // Rollback copies lie whole blocks of get_size() rows further on: with 3 cells and 3
            // blocks pending, the row is base + 9. The call uses the rollback up, so the order of
            // these two checks matters and the second gives base itself.
            EXPECT_EQ(rs->s_copy(t - head), base + c.pending * (int32_t) rs->get_size());
            EXPECT_EQ(rs->s_copy(t - head), base);
        } else {
            EXPECT_EQ(rs->get_used(), 0u);
        }
    }
}

// One sequence's payload restores under another id with its rows; a whole-state payload brings back
// every cell with its sequences.
TEST(memory_recurrent, state_payload_round_trips) {
    rs_model m;
    auto src = make_rs(m, 3, 3);
    ASSERT_TRUE(place(*src, { { 0 }, { 1 } }, { 0, 0 }, 4));
    for (int il = 0; il < 2; ++il) {
        fill_rows(src->get_r_l(il), (float) il);
        fill_rows(src->get_s_l(il), (float) il);
    }
    const int32_t cell1 = tail_of(*src, 1);

    buf_writer one;
    src->state_write(one, 1);
    auto dst = make_rs(m, 3, 3);
    // The destination already holds sequence 0, so the restore has to find a cell that leaves it
    // untouched.
    ASSERT_TRUE(place(*dst, { { 0 } }, { 0 }, 2));
    buf_reader r1(one.data);
    // The payload was written for sequence 1 and is read as sequence 2: the id given to the reader
    // decides.
    dst->state_read(r1, 2);
    // The reader must end exactly at the end of the payload, or data that follows it in a larger
    // state would be read from the wrong place.
    EXPECT_EQ(r1.off, one.data.size());
    EXPECT_EQ(dst->seq_pos_max(2), 3);
    EXPECT_EQ(dst->seq_pos_max(0), 1) << "other sequences stay";
    const int32_t c2 = tail_of(*dst, 2);
    ASSERT_GE(c2, 0);
    for (int il = 0; il < 2; ++il) {
        // Rows are compared through the cell each side uses, because a restored sequence may land
        // in a different cell than it came from.
        EXPECT_EQ(row_value(dst->get_r_l(il), c2), row_value(src->get_r_l(il), cell1));
        EXPECT_EQ(row_value(dst->get_s_l(il), c2), row_value(src->get_s_l(il), cell1));
    }

    buf_writer all;
    // An id of -1 writes or reads the complete memory instead of one sequence.
    src->state_write(all, -1);
    auto dst2 = make_rs(m, 3, 3);
    buf_reader r2(all.data);
    dst2->state_read(r2, -1);
    EXPECT_EQ(dst2->get_used(), 2u);
    EXPECT_EQ(dst2->seq_pos_max(0), 3);
    EXPECT_EQ(dst2->seq_pos_max(1), 3);
    for (vomba_seq_id s : { 0, 1 }) {
        EXPECT_EQ(row_value(dst2->get_s_l(1), tail_of(*dst2, s)), row_value(src->get_s_l(1), tail_of(*src, s)));
    }
}

// A payload that does not fit is refused whole: the destination keeps nothing of it.
TEST(memory_recurrent, payloads_that_do_not_fit_are_refused_whole) {
    rs_model m;
    auto src = make_rs(m, 3, 3);
    ASSERT_TRUE(place(*src, { { 0 }, { 1 } }, { 0, 0 }, 2));
    buf_writer all;
    src->state_write(all, -1);
    buf_writer one;
    src->state_write(one, 0);

    struct fault_case {
        // Changes the payload before it is read; when null, the payload stays as written and the
        // destination is what does not fit.
        std::function<void(std::vector<uint8_t> &)> edit;
        std::function<std::unique_ptr<vomba_memory_recurrent>(const rs_model &)> make;
        // The id passed to state_read, -1 for the whole memory.
        vomba_seq_id seq;
        bool         whole; // which payload
        const char * message;
        const char * why;
    };
    rs_model wide;
    // An s row becomes 3 x 8 = 24 floats wide instead of 16, while the r rows keep their width.
    wide.model->hparams.ssm_d_state = 3;
    rs_model deep;
    deep.model->hparams.n_layer_all = 3;
    // The added layer must be marked recurrent as well to count as a third state layer.
    deep.model->hparams.recurrent_layers[2] = 1;
    const fault_case cases[] = {
        { nullptr, [&](const rs_model &) { return make_rs(wide, 3, 3); }, -1, true,
          "mismatched s row size", "a scan state of another width" },
        { nullptr, [&](const rs_model &) { return make_rs(deep, 3, 3); }, 0, false,
          "mismatched layer count (2 instead of 3)", "another layer count" },
        { nullptr, [&](const rs_model &) { return make_rs(m, 1, 1); }, -1, true,
          "not enough cells in kv cache", "two cells into one" },
        { [](std::vector<uint8_t> & d) { memset(d.data() + 24, 0, 4); /* the second cell's id: 0 again */ },
          [&](const rs_model &) { return make_rs(m, 3, 3); }, -1, true,
          "duplicate tail for seq_id 0 in cell 1 and 0", "a sequence named in two cells" },
        { [](std::vector<uint8_t> & d) { d.resize(d.size() - 3); }, [&](const rs_model &) { return make_rs(m, 3, 3); },
          -1, true, "read past the end", "a payload cut short in its rows" },
    };
    for (const fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Taken by value, so the edit of one case does not reach the payload of the next.
        std::vector<uint8_t> data = c.whole ? all.data : one.data;
        if (c.edit) {
            c.edit(data);
        }
        auto dst = c.make(m);
        // Sequence 0 gets content first. Without it, the checks after the throw could not tell a
        // cleared memory from one that was never filled.
        ASSERT_TRUE(place(*dst, { { 0 } }, { 0 }, 5));
        log_capture log;
        buf_reader r(data);
        EXPECT_THROW(dst->state_read(r, c.seq), std::runtime_error);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
        EXPECT_EQ(dst->seq_pos_max(0), -1) << "nothing of the payload, nor what the sequence held, stays";
        EXPECT_EQ(dst->get_used(), 0u);
    }
}

//
// hybrid memory
//

namespace {

std::unique_ptr<vomba_memory_hybrid> make_hybrid(const rs_model & m, uint32_t n_rs_seq) {
    // The two null arguments at the end are the layer filters; without them the layers are split
    // by kind. n_rs_seq sets how far the recurrent part can roll back.
    return std::make_unique<vomba_memory_hybrid>(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, 128, 1, 0,
                                                 VOMBA_SWA_TYPE_NONE, ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 2, n_rs_seq,
                                                 false, true, nullptr, nullptr);
}

// positions 0 .. n - 1 of sequence 0 in both parts
void fill_hybrid(vomba_memory_hybrid & h, uint32_t n) {
    // One micro-batch is placed in both parts, so they start out at the same last position. The
    // cache needs two calls, prepare to find cells and apply_ubatch to fill them, where find_slot
    // does both for the recurrent part.
    auto u = make_ub({ { 0 } }, { 0 }, n);
    auto sinfos = h.get_mem_attn()->prepare({ u->ub });
    // The check guards sinfos[0] below. A failure leaves only this helper, and the calling test
    // runs on.
    ASSERT_FALSE(sinfos.empty());
    h.get_mem_attn()->apply_ubatch(sinfos[0], u->ub);
    ASSERT_TRUE(h.get_mem_recr()->find_slot(u->ub));
}

} // namespace

TEST(memory_hybrid, layers_split_by_kind_or_by_the_filters_given) {
    rs_model m(true);
    auto h = make_hybrid(m, 0);
    // Layer 1 is the recurrent one in this model, so the cache gets layer 0 alone, and the
    // recurrent part has no tensor for layer 0.
    EXPECT_EQ(h->get_mem_attn()->get_layer_ids(), std::vector<uint32_t>({ 0 }));
    EXPECT_EQ(h->get_mem_recr()->get_r_l(0), nullptr);
    EXPECT_NE(h->get_mem_recr()->get_r_l(1), nullptr);

    // Both filters accept each layer, so the two parts overlap: layers 0 and 1 appear in the cache
    // and in the recurrent part.
    auto all = std::make_unique<vomba_memory_hybrid>(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, 128, 1, 0,
                                                     VOMBA_SWA_TYPE_NONE, ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 2, 0, false,
                                                     true, [](int32_t) { return true; }, [](int32_t) { return true; });
    EXPECT_EQ(all->get_mem_attn()->get_layer_ids(), std::vector<uint32_t>({ 0, 1 }));
    EXPECT_NE(all->get_mem_recr()->get_r_l(0), nullptr) << "a given filter replaces the split by kind";
}

TEST(memory_hybrid, a_removal_the_recurrent_part_refuses_leaves_both_parts_alone) {
    struct rm_case {
        uint32_t n_rs_seq;
        bool     ok;
        vomba_pos pos_max;
        const char * why;
    };
    const rm_case cases[] = {
        { 0,  false, 99, "no rollback: refused, the cache keeps positions 50 .. 99" },
        { 64, true,  49, "rollback of 50 within 64 slots: both parts end at 49" },
    };
    rs_model m(true);
    for (const rm_case & c : cases) {
        SCOPED_TRACE(c.why);
        auto h = make_hybrid(m, c.n_rs_seq);
        fill_hybrid(*h, 100);
        // The state exists at its last position only, so although the cache reaches back to 0, the
        // pair as a whole starts at 99.
        EXPECT_EQ(h->seq_pos_min(0), 99) << "the larger of the cache's 0 and the state's 99";
        // Both parts must end at the same position. Were the cache cut to 49 before the recurrent
        // part refused, it would no longer match a state that has taken in the tokens up to 99.
        EXPECT_EQ(h->seq_rm(0, 50, -1), c.ok);
        EXPECT_EQ(h->seq_pos_max(0), c.pos_max);
        EXPECT_EQ(h->get_mem_attn()->seq_pos_max(0), c.pos_max);
        EXPECT_EQ(h->get_mem_recr()->seq_pos_max(0), c.pos_max);
    }
}

TEST(memory_hybrid, payload_is_the_cache_then_the_state_and_a_bad_state_drops_both) {
    rs_model m(true);
    auto h = make_hybrid(m, 0);
    fill_hybrid(*h, 5);

    buf_writer both, state_only, cache_only;
    h->state_write(both, 0, 0);
    // With 1 as the last argument the cache part is left out and the recurrent state is written
    // alone.
    h->state_write(state_only, 0, 1);
    h->get_mem_attn()->state_write(cache_only, 0, 0);
    ASSERT_GT(cache_only.data.size(), 0u);
    // The sizes add up exactly, so there is no extra header around or between the two halves, and
    // the comparisons below can find the state right after the cache bytes.
    ASSERT_EQ(both.data.size(), cache_only.data.size() + state_only.data.size());
    EXPECT_TRUE(std::equal(cache_only.data.begin(), cache_only.data.end(), both.data.begin()));
    EXPECT_TRUE(std::equal(state_only.data.begin(), state_only.data.end(), both.data.begin() + (long) cache_only.data.size()));

    auto dst = make_hybrid(m, 0);
    buf_reader r(both.data);
    dst->state_read(r, 1, 0);
    // Five tokens end at position 4. The minimum is 4 too, since the state half has no earlier
    // position to offer.
    EXPECT_EQ(dst->seq_pos_max(1), 4);
    EXPECT_EQ(dst->seq_pos_min(1), 4);

    // the recurrent rows cut short: the cache half read before is dropped too
    std::vector<uint8_t> cut = both.data;
    // The recurrent rows come last in the payload, so cutting 4 bytes, one F32 value, spoils that
    // half and leaves the cache half complete.
    cut.resize(cut.size() - 4);
    auto bad = make_hybrid(m, 0);
    // Sequence 0 holds positions 0 .. 2 beforehand, so the -1 checks show that the old content
    // goes along with the half-read payload.
    fill_hybrid(*bad, 3);
    log_capture quiet;
    buf_reader rb(cut);
    EXPECT_THROW(bad->state_read(rb, 0, 0), std::runtime_error);
    EXPECT_EQ(bad->get_mem_attn()->seq_pos_max(0), -1);
    EXPECT_EQ(bad->get_mem_recr()->seq_pos_max(0), -1);
}

// The state-copy input of a built graph fits a later micro-batch only with the same range of cells,
// the same sequence count and the same zeroed cell: they are baked into the graph's views.
TEST(memory_recurrent, the_state_copy_input_is_reused_only_for_the_same_cells) {
    rs_model m;
    auto rs = make_rs(m, 4, 4);
    // Room for the headers of 16 tensors. The test looks at shapes and views and does not read
    // tensor data.
    zarn_init_params ip = { 16 * zarn_tensor_overhead(), nullptr, true };
    zarn_context * ctx = zarn_init(ip);
    ASSERT_NE(ctx, nullptr);

    auto first = make_ub({ { 0 }, { 1 } }, { 0, 0 }, 2);
    vomba_memory_recurrent_context c0(rs.get(), { first->ub });
    // apply places the sequences, which settles the head, the cell count and the zeroed cell, so
    // it has to run before the input is built from this context.
    ASSERT_TRUE(c0.apply());
    llm_graph_input_rs inp(&c0);
    inp.s_copy       = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, c0.get_n_rs());
    // The first 2 entries belong to the sequences of the micro-batch; s_copy_extra takes what
    // remains of the range, which is nothing when the range is 2 cells long.
    inp.s_copy_main  = zarn_view_1d(ctx, inp.s_copy, 2, 0);
    inp.s_copy_extra = zarn_view_1d(ctx, inp.s_copy, (int64_t) c0.get_n_rs() - 2, 2 * sizeof(int32_t));
    EXPECT_EQ(inp.rs_z, 0) << "fresh sequences: a zeroed cell";

    struct step_case {
        std::vector<std::vector<vomba_seq_id>> sets;
        std::vector<vomba_pos>                 first;
        bool                                   reuse;
        const char *                           why;
    };
    // The steps run in order on the same memory, and each continues the positions of the one
    // before. The first fails although the cells match, because the zeroed cell goes from 0 to -1.
    const step_case steps[] = {
        { { { 0 }, { 1 } }, { 2, 2 }, false, "the same cells, nothing zeroed any more" },
        { { { 0 }, { 1 } }, { 3, 3 }, true,  "the same cells again" },
        { { { 0 } }, { 4 }, false, "one sequence of the two" },
    };
    for (const step_case & c : steps) {
        SCOPED_TRACE(c.why);
        auto u = make_ub(c.sets, c.first, 1);
        vomba_memory_recurrent_context ci(rs.get(), { u->ub });
        ASSERT_TRUE(ci.apply());
        llm_graph_params p;
        p.ubatch = u->ub;
        p.mctx   = &ci;
        // can_reuse does more than answer: it also points the input at the new context, even when
        // the result is false.
        EXPECT_EQ(inp.can_reuse(p), c.reuse);
        EXPECT_EQ(inp.mctx, &ci) << "the input fills from the newest context either way";
        // Setting the compared fields by hand takes the place of building a new graph. Without it
        // the second step would still be measured against the zeroed cell of the first micro-batch
        // and be refused.
        if (!c.reuse) {
            // the rebuilt graph's input
            inp.head = ci.get_head();
            inp.rs_z = ci.get_rs_z();
            inp.s_copy_main->ne[0]  = u->ub.n_seqs;
            // The lengths of the two views must add up to n_rs: the last step has one sequence, so
            // the main view shrinks to 1 and the rest goes to the extra view.
            inp.s_copy_extra->ne[0] = (int64_t) ci.get_n_rs() - u->ub.n_seqs;
            inp.s_copy->ne[0]       = ci.get_n_rs();
        }
    }
    // The tensors of the input live in this context and are released with it, so inp must not be
    // used beyond this point.
    zarn_free(ctx);
}
