// The compressed attention memory: compression plans of single micro-batches, compressor states,
// construction faults, sequence edits with tail rollback, tokens shared by several sequences, and the
// state payload (exact round trip, whole refusal of a payload that does not fit).

#include "fixtures/log-capture.h"
#include "fixtures/memory-batches.h"
#include "fixtures/state-buffers.h"
#include "fixtures/tiny-arch.h"
#include "vomba-batch.h"
#include "vomba-cparams.h"
#include "vomba-io.h"
#include "vomba-kv-cache-dsv4.h"
#include "vomba-model.h"
#include "models/compressed-kv.h"

#include "zarn-alloc.h"
#include "zarn-cpu.h"

#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace {

// The geometry the memory reads; no weights. Layer i has compression ratio ratios[i].
struct dsv4_model {
    std::unique_ptr<vomba_model_tiny_fixture> model;

    // The defaults give one layer of each supported kind: raw (0), CSA (4) and HCA (128). The
    // window of 128 is the smallest that still covers an HCA block. Passing n_swa = 0 turns the
    // sliding window off in both the type and the per-layer flags. head_lid sets the indexer head
    // size apart from head, so two models can differ in that width alone.
    explicit dsv4_model(std::vector<uint32_t> ratios = { 0, 4, 128 }, uint32_t head = 8, uint32_t n_swa = 128,
                        uint32_t head_lid = 4) {
        model = std::make_unique<vomba_model_tiny_fixture>(vomba_model_default_params());
        model->arch = LLM_ARCH_VOMBA;
        vomba_hparams & hp = model->hparams;
        hp.n_layer_all       = (uint32_t) ratios.size();
        hp.n_embd            = 2 * head;
        hp.n_embd_head_k_raw = head;
        hp.n_embd_head_v_raw = head;
        hp.n_embd_head_k_swa = head;
        hp.n_embd_head_v_swa = head;
        hp.n_rot_raw         = head;
        hp.n_rot_swa         = head;
        hp.rope_type         = 0;
        hp.indexer_head_size = head_lid;
        hp.swa_type          = n_swa ? VOMBA_SWA_TYPE_STANDARD : VOMBA_SWA_TYPE_NONE;
        hp.n_swa             = n_swa;
        // With one key head per layer, a key row is head = 8 values wide, while the two query
        // heads account for n_embd = 16. Tests that compute row offsets by hand rely on this
        // width.
        for (uint32_t il = 0; il < ratios.size(); ++il) {
            hp.n_head_arr[il]      = 2;
            hp.n_head_kv_arr[il]   = 1;
            hp.swa_layers[il]      = n_swa ? 1 : 0;
            hp.compress_ratios[il] = ratios[il];
        }
    }
};

// Memory sizes a test can vary without spelling out the other constructor arguments.
struct mem_opts {
    // When a model has an HCA layer the size must be a multiple of 128, and with CSA layers alone
    // a multiple of 4; construction throws otherwise. The default 256 is two HCA blocks.
    uint32_t kv_size   = 256;
    uint32_t n_seq_max = 1;
    // Rollback depth, counted in positions. Each stream's ring gets n_rs_seq snapshot slots
    // besides the live slot 0, so a depth of 4 makes 5 slots.
    uint32_t n_rs_seq  = 4;
};

std::unique_ptr<vomba_kv_cache_dsv4> make_mem(const dsv4_model & m, const mem_opts & o = {}) {
    return std::make_unique<vomba_kv_cache_dsv4>(*m.model, ZARN_TYPE_F32, ZARN_TYPE_F32, false, false, false, false,
                                                 o.kv_size, o.n_seq_max, 64, 1, o.n_rs_seq, nullptr, nullptr);
}

// A micro-batch straight from positions and per-token sequence lists; n_seq_tokens as the split
// that made it would set it.
vomba_ubatch make_ub(const std::vector<vomba_pos> & pos, const std::vector<std::vector<vomba_seq_id>> & seqs,
                     uint32_t n_seq_tokens = 0) {
    const uint32_t n = (uint32_t) pos.size();
    // The micro-batch itself holds raw pointers, so its arrays live in this shared block, which
    // u.data keeps alive for as long as any copy of the micro-batch exists.
    auto d = std::make_shared<vomba_ubatch::data_t>();
    d->token.assign(n, 0);
    d->pos = pos;
    // -1 marks a sequence id that does not occur; the ids that do occur get their index in the
    // loop further down.
    d->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    vomba_seq_set seen;
    for (uint32_t i = 0; i < n; ++i) {
        d->n_seq_id.push_back((int32_t) seqs[i].size());
        for (vomba_seq_id id : seqs[i]) {
            d->seq_id_data.push_back(id);
            seen.set(id);
        }
    }
    // The per-token pointers are taken in a second pass because seq_id_data still grows in the
    // first one, and a reallocation there would leave earlier pointers dangling. Lists may differ
    // in length: with lists {0, 1} and {0} the offsets are 0 and 2.
    size_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        d->seq_id.push_back(d->seq_id_data.data() + off);
        off += seqs[i].size();
    }
    // Walking the ids upwards makes seq_id_unq sorted whatever order the token lists use. Tokens
    // of sequences 1 and then 0 still give seq_id_unq = {0, 1}, seq_idx[0] = 0 and seq_idx[1] = 1.
    for (int id = 0; id < VOMBA_MAX_SEQ; ++id) {
        if (seen.test(id)) {
            d->seq_idx[id] = (int32_t) d->seq_id_unq.size();
            d->seq_id_unq.push_back(id);
        }
    }
    d->output.assign(n, 0);

    vomba_ubatch u;
    u.equal_seqs_flag = 1;
    u.n_tokens        = n;
    u.n_seqs_unq      = (uint32_t) d->seq_id_unq.size();
    u.n_seqs          = u.n_seqs_unq;
    // A zero argument means an even share: 8 tokens of one sequence give 8, 4 tokens of two
    // sequences give 2. The inner test avoids a division by zero for a micro-batch without
    // sequences.
    u.n_seq_tokens    = n_seq_tokens ? n_seq_tokens : (u.n_seqs ? n / u.n_seqs : 0);
    u.n_pos           = 1;
    u.token           = d->token.data();
    u.pos             = d->pos.data();
    u.n_seq_id        = d->n_seq_id.data();
    u.seq_id          = d->seq_id.data();
    u.seq_id_unq      = d->seq_id_unq.data();
    u.seq_idx         = d->seq_idx.data();
    u.output          = d->output.data();
    // Must stay set before returning, since d goes out of scope here and the pointers above would
    // otherwise refer to freed arrays.
    u.data            = d;
    return u;
}

// Half-open range: iota_pos(8, 12) is 8, 9, 10, 11, and b <= a gives an empty list.
std::vector<vomba_pos> iota_pos(vomba_pos a, vomba_pos b) {
    std::vector<vomba_pos> r;
    for (vomba_pos i = a; i < b; ++i) {
        r.push_back(i);
    }
    return r;
}

std::vector<int32_t> iota_i(int32_t a, int32_t b) {
    std::vector<int32_t> r;
    for (int32_t i = a; i < b; ++i) {
        r.push_back(i);
    }
    return r;
}

// The first list is taken by value, so it can be extended and returned without touching the
// caller's list.
std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::vector<vomba_seq_id>> one_seq(size_t n, vomba_seq_id s = 0) {
    return std::vector<std::vector<vomba_seq_id>>(n, { s });
}

//
// compression plans
//

using opt_list = std::optional<std::vector<int32_t>>;

// One call of the plan builder and the lists it must return. Fields down to rs_idx are the input,
// the rest is the expectation.
struct plan_case {
    const char *                           why;
    std::vector<vomba_pos>                 pos;
    std::vector<std::vector<vomba_seq_id>> seqs;
    uint32_t                               n_seq_tokens;
    // state_size is the ring length of one stream in rows, and n_cells the size of one stream of
    // the compressed cache. Both act as strides: stream 1 starts at ring row 8 and at cache cell
    // 256 when they are 8 and 256.
    uint32_t                               ratio, state_size, n_cells, n_stream, n_rs_seq;
    bool                                   overlap;
    // Per stream, the slot the next restore reads from. It is left empty when n_rs_seq is 0, 0
    // means no rollback is pending, and 2 means two positions were removed.
    std::vector<uint32_t>                  rs_idx;

    // An unset list is not compared, while an empty one demands an empty result. A new case should
    // therefore use std::nullopt just where the value does not matter to it, and none where the
    // list has to be empty.
    opt_list             state_pos, persist_src, persist_dst, read, write_pos, n_visible;
    opt_list             restore_src, snapshot_src, snapshot_dst;
    // Cache cell of each finished block, as stream * n_cells + block number. Unlike the optional
    // lists this one and n_kv are compared in every case, so a new case has to fill them in.
    std::vector<int64_t> write_idxs;
    // Number of cache rows the attention looks at: 0 as long as no token sees a finished block,
    // otherwise the whole stream, here 256.
    int64_t              n_kv;
};

TEST(dsv4_plan, lists_of_one_micro_batch) {
    const std::vector<int32_t> none;
    // Row numbers in the read lists count the ring rows of all streams first, then the fresh rows
    // of the micro-batch, then one filler row. For 8 tokens on one stream that is 0..7, 8..15 and
    // 16; for two tokens on two streams it is 0..15, 16..17 and 18. With overlap, the
    // previous-block rows of all blocks come first and the blocks' own rows follow. So for two
    // blocks the list is previous of 0, previous of 1, own of 0, own of 1.
    const plan_case cases[] = {
        { "ratio 4 with overlap, positions 0..7: two blocks, the first folds the filler row as its previous block",
          iota_pos(0, 8), one_seq(8), 0, 4, 8, 256, 1, 0, true, {},
          std::vector<int32_t>{ 0, 1, 2, 3, 0, 1, 2, 3 }, iota_i(0, 8), iota_i(0, 8),
          cat(cat({ 16, 16, 16, 16 }, iota_i(8, 12)), iota_i(8, 16)), std::vector<int32_t>{ 0, 4 },
          std::vector<int32_t>{ 0, 0, 0, 1, 1, 1, 1, 2 }, none, none, none, { 0, 1 }, 256 },
        { "ratio 128 without overlap, positions 0..127: one block read from the fresh rows",
          iota_pos(0, 128), one_seq(128), 0, 128, 128, 256, 1, 0, false, {},
          std::nullopt, std::nullopt, std::nullopt, iota_i(128, 256), std::vector<int32_t>{ 0 }, std::nullopt,
          none, none, none, { 0 }, 256 },
        { "ratio 128 that completes no block: no outputs, the rows only persist",
          iota_pos(0, 5), one_seq(5), 0, 128, 128, 256, 1, 0, false, {},
          std::nullopt, iota_i(0, 5), iota_i(0, 5), none, none, std::vector<int32_t>{ 0, 0, 0, 0, 0 },
          none, none, none, {}, 0 },
        { "ratio 4, two tokens at 5 and 6: no block, one filler into the last cell from the first token's row",
          { 5, 6 }, one_seq(2), 2, 4, 8, 256, 1, 0, true, {},
          std::vector<int32_t>{ 1, 2 }, std::vector<int32_t>{ 0, 1 }, std::vector<int32_t>{ 5, 6 },
          std::vector<int32_t>(8, 8), std::vector<int32_t>{ 0 }, std::vector<int32_t>{ 1, 1 }, none, none, none,
          { 255 }, 256 },
        { "a continuing sequence reads its previous block from the ring rows of slot 0",
          iota_pos(8, 12), one_seq(4), 0, 4, 8, 256, 1, 0, true, {},
          std::nullopt, iota_i(0, 4), iota_i(0, 4), cat(iota_i(4, 8), iota_i(8, 12)), std::vector<int32_t>{ 8 },
          std::vector<int32_t>{ 2, 2, 2, 3 }, none, none, none, { 2 }, 256 },
        { "two sequences on their own streams: stream bases in the ring and in the cache",
          { 3, 3 }, { { 0 }, { 1 } }, 1, 4, 8, 256, 2, 0, true, {},
          std::vector<int32_t>{ 3, 3 }, std::vector<int32_t>{ 0, 1 }, std::vector<int32_t>{ 3, 11 },
          cat(std::vector<int32_t>(8, 18), { 0, 1, 2, 16, 8, 9, 10, 17 }), std::vector<int32_t>{ 0, 0 },
          std::vector<int32_t>{ 1, 1 }, none, none, none, { 0, 256 }, 256 },
        { "rollback depth 2 without a pending rollback: the restore copies slot 0 onto itself, the snapshots "
          "take the fresh rows of the tokens before the last ones",
          iota_pos(0, 3), one_seq(3), 0, 4, 8, 256, 1, 2, true, { 0 },
          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          iota_i(0, 8), cat({ 24, 25, 2, 3, 4, 5, 6, 7 }, { 24, 1, 2, 3, 4, 5, 6, 7 }),
          cat(iota_i(8, 16), iota_i(16, 24)), { 255 }, 0 },
        { "a pending rollback of 2 restores slot 0 from slot 2",
          { 6 }, one_seq(1), 1, 4, 8, 256, 1, 3, true, { 2 },
          std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          iota_i(16, 24), std::nullopt, std::nullopt, { 255 }, 256 },
    };
    // A position p persists to ring row p % state_size, and token visibility is (p + 1) / ratio.
    // Positions 8..11 at ratio 4 give 9/4, 10/4, 11/4 and 12/4, that is 2, 2, 2 and 3: the token
    // that ends a block already sees it.
    for (const plan_case & c : cases) {
        SCOPED_TRACE(c.why);
        const vomba_ubatch ub = make_ub(c.pos, c.seqs, c.n_seq_tokens);
        const vomba_dsv4_comp_plan p = vomba_dsv4_build_comp_plan(ub, c.ratio, c.overlap, c.state_size, c.n_cells,
                                                                  c.n_stream, c.n_rs_seq, c.rs_idx);
        // Compares a list when the case states one; what names the list in the failure text,
        // because SCOPED_TRACE gives just the case.
        const auto check = [](const char * what, const opt_list & want, const std::vector<int32_t> & got) {
            if (want) {
                EXPECT_EQ(got, *want) << what;
            }
        };
        check("state_pos", c.state_pos, p.state_pos);
        check("persist src", c.persist_src, p.state_persist_src_idxs);
        check("persist dst", c.persist_dst, p.state_persist_dst_idxs);
        check("read", c.read, p.state_read_idxs);
        check("write pos", c.write_pos, p.state_write_pos);
        check("n_visible", c.n_visible, p.n_visible);
        // Slot k of a single stream covers rows k * 8 to k * 8 + 7. A pending rollback of 2 thus
        // restores from 16..23, and without one the source is 0..7, which leaves slot 0 as it was.
        check("restore src", c.restore_src, p.state_restore_src_idxs);
        // Snapshot l has to be the ring as it stood l tokens before the end. With depth 2 there
        // are 3 slots of 8 rows, so fresh rows start at 24. After tokens 0, 1 and 2, snapshot 1
        // takes the rows of tokens 0 and 1 (24, 25) and snapshot 2 the row of token 0 (24); their
        // other rows come from slot 0.
        check("snapshot src", c.snapshot_src, p.state_snapshot_src_idxs);
        check("snapshot dst", c.snapshot_dst, p.state_snapshot_dst_idxs);
        EXPECT_EQ(p.state_write_idxs, c.write_idxs);
        EXPECT_EQ(p.n_kv, c.n_kv);
        // Source and destination lists are used as pairs, so a length difference would copy rows
        // to the wrong place or leave some without a target.
        EXPECT_EQ(p.state_restore_src_idxs.size(), p.state_restore_dst_idxs.size());
        EXPECT_EQ(p.state_snapshot_src_idxs.size(), p.state_snapshot_dst_idxs.size());
        // Without rollback depth there are no slots beyond the live one, and the copy steps must
        // vanish from the plan instead of becoming copies of slot 0.
        if (c.n_rs_seq == 0) {
            EXPECT_TRUE(p.state_restore_src_idxs.empty());
            EXPECT_TRUE(p.state_snapshot_src_idxs.empty());
        }
    }
}

TEST(dsv4_plan, refuses_micro_batches_it_cannot_place) {
    struct fault_case {
        const char *                           why;
        std::vector<vomba_pos>                 pos;
        std::vector<std::vector<vomba_seq_id>> seqs;
        uint32_t                               n_seq_tokens;
        uint32_t                               n_stream;
        const char *                           message;
    };
    // In the last case none of the positions 0, 1, 2, 4, 5, 6, 8, 9 leaves remainder 3 when
    // divided by 4, so no block ends, although 8 consecutive positions would have ended two.
    const fault_case cases[] = {
        { "two sequences on one stream", { 0, 0 }, { { 0 }, { 1 } }, 1, 1,
          "DSV4 single compressed stream cannot serve multiple sequences" },
        { "a sequence beyond the streams", { 0 }, { { 3 } }, 1, 2, "DSV4 sequence id out of stream range" },
        { "eight positions of one sequence that end no block", { 0, 1, 2, 4, 5, 6, 8, 9 }, one_seq(8), 8, 1,
          "DSV4 CSA sequence positions are not contiguous" },
    };
    for (const fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        const vomba_ubatch ub = make_ub(c.pos, c.seqs, c.n_seq_tokens);
        try {
            // Ratio 4 with overlap, a ring of 8 rows, 256 cells and no rollback are the same for
            // all cases; the stream count is what varies besides the tokens. ADD_FAILURE is
            // reached when nothing was thrown.
            vomba_dsv4_build_comp_plan(ub, 4, true, 8, 256, c.n_stream, 0, {});
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The first micro-batch already brings slot 0 back to the state of snapshot 2. If the second one
// restored from slot 2 again, it would throw away the row of position 6 that the first had just
// persisted, so its source has to be slot 0, rows 0..7.
TEST(dsv4_plan, rollback_index_serves_the_first_micro_batch_only) {
    const std::vector<vomba_ubatch> ubs = { make_ub({ 6 }, one_seq(1)), make_ub({ 7 }, one_seq(1)) };
    const auto plans = vomba_dsv4_build_comp_plans(ubs, 4, true, 8, 256, 1, 3, { 2 });
    ASSERT_EQ(plans.size(), 2u);
    EXPECT_EQ(plans[0].state_restore_src_idxs, iota_i(16, 24));
    EXPECT_EQ(plans[1].state_restore_src_idxs, iota_i(0, 8));
}

// Sizes follow from the token count alone, not from the actual positions. Ten tokens can end at
// most 3 blocks of 4, as positions 3..12 do at 3, 7 and 11, whereas the positions 0..9 used here
// end two. A real plan of the same token count must not need longer lists than these.
TEST(dsv4_plan, reserve_plan_has_the_largest_lists) {
    const vomba_ubatch ub = make_ub(iota_pos(0, 10), one_seq(10));
    const vomba_dsv4_comp_plan p = vomba_dsv4_build_reserve_comp_plan(ub, 4, true, 8, 256, 1, 2);
    EXPECT_EQ(p.state_pos.size(), 10u);
    // Ten tokens leave at most 8 rows in a ring of 8, since later positions overwrite earlier
    // ones.
    EXPECT_EQ(p.state_persist_src_idxs.size(), 8u);
    EXPECT_EQ(p.state_write_idxs.size(), 3u);
    // Three blocks, each reading 4 rows of the previous block and 4 of its own: 24 entries.
    EXPECT_EQ(p.state_read_idxs.size(), 3u * 4 * 2);
    // Each of the two snapshots copies all 8 rows of the ring.
    EXPECT_EQ(p.state_snapshot_src_idxs.size(), 8u * 2);
    EXPECT_EQ(p.n_kv, 256);
    EXPECT_EQ(vomba_dsv4_plan_positions({}), "[]");
    EXPECT_EQ(vomba_dsv4_plan_positions({ 0, 4 }), "[0, 4]");
}

//
// compressor state
//

TEST(dsv4_comp_state, refuses_a_ratio_its_ring_cannot_fold) {
    // ok tells whether construction has to succeed; the two limits, 1 and the ring size, are meant
    // inclusively, as the case with ratio 8 and ring 8 shows.
    struct ratio_case {
        uint32_t     ratio, ring;
        bool         ok;
        const char * why;
    };
    const ratio_case cases[] = {
        { 0, 8, false, "ratio 0 would fold nothing and divide by zero" },
        { 9, 8, false, "a block longer than the ring loses rows before it completes" },
        { 8, 8, true, "a block as long as the ring" },
        { 4, 8, true, "the ratio-4 ring of two blocks" },
    };
    const dsv4_model m;
    for (const ratio_case & c : cases) {
        SCOPED_TRACE(c.why);
        try {
            vomba_dsv4_comp_state st(*m.model, false, false, 1, c.ratio, c.ring, 8, 0, "csa", nullptr);
            // Reached just when the constructor returned, so a refused ratio that builds after all
            // fails here. The matching check for an unexpected error stands in the handler.
            EXPECT_TRUE(c.ok);
            // Rows are made for each of the model's three layers, also for those whose own ratio
            // differs from the one passed in.
            EXPECT_EQ(st.get_layers().size(), 3u);
        } catch (const std::runtime_error & e) {
            EXPECT_FALSE(c.ok);
            EXPECT_NE(std::string(e.what()).find("must be between 1 and the ring size"), std::string::npos) << e.what();
        }
    }
}

//
// the memory
//

TEST(dsv4_memory, construction_faults) {
    // The size limits in numbers: 200 leaves 72 over when divided by 128 and 250 leaves 2 over
    // when divided by 4, so both are refused. A context of 100 is accepted for a model without
    // compressed layers, as there is no block to cut.
    struct build_case {
        std::vector<uint32_t> ratios;
        uint32_t              n_swa, kv_size;
        const char *          message; // null: builds
        const char *          why;
    };
    const build_case cases[] = {
        { { 0, 4, 128 }, 128, 256, nullptr, "raw, CSA and HCA layers" },
        { { 0, 0 }, 16, 100, nullptr, "no compressed layer: any context size" },
        { { 0, 2 }, 128, 256, "only 0, 4 and 128 are supported", "a ratio the memory has no part for" },
        { { 0, 128 }, 64, 256, "larger than the sliding window 64", "blocks still being filled fall out of the window" },
        { { 4, 128 }, 128, 200, "is not a multiple of the compression block 128", "a last HCA block cut by the context" },
        { { 4 }, 128, 250, "is not a multiple of the compression block 4", "a last CSA block cut by the context" },
        { { 4 }, 0, 256, "needs a sliding window", "no raw window at all" },
    };
    for (const build_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Built per case because the ratios and the window belong to the model, while kv_size goes
        // to the memory.
        const dsv4_model m(c.ratios, 8, c.n_swa);
        try {
            mem_opts o;
            o.kv_size = c.kv_size;
            auto mem = make_mem(m, o);
            EXPECT_EQ(c.message, nullptr);
        } catch (const std::runtime_error & e) {
            // Has to be an ASSERT: it leaves the test before find would be given a null message.
            ASSERT_NE(c.message, nullptr) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// One sequence per token placed through the memory in micro-batches of 64; the preparation status.
vomba_memory_status place(vomba_memory_i & mem, const dsv4_model & m, const std::vector<vomba_pos> & pos,
                          const std::vector<vomba_seq_id> & seq, uint32_t n_seq_max,
                          const std::function<void(vomba_memory_context_i &)> & on_ubatch = nullptr) {
    // Places the tokens as embeddings and runs no graph by itself. Cells, positions and plans
    // advance, but the compressed rows keep their contents unless on_ubatch computes them.
    return place_embd_batch(mem, m.model->vocab, pos, seq, 64, n_seq_max, on_ubatch);
}

// Each case starts from positions 0..9 of one sequence. A negative p1 means up to the end, and a
// refused removal has to leave the positions and the rollback index as they were.
TEST(dsv4_memory, tail_removals) {
    struct rm_case {
        uint32_t     n_rs_seq;
        vomba_pos    p0, p1;
        bool         ok;
        vomba_pos    pos_max; // after
        // Equals the number of removed positions after a partial removal: dropping 6..9 gives 4
        // and dropping 9 gives 1. Removing the whole sequence resets it to 0, since there is
        // nothing left to restore.
        uint32_t     rs_idx;  // after
        const char * why;
    };
    const rm_case cases[] = {
        { 4, 6, -1, true, 5, 4, "the last 4 positions, inside CSA block 1: rolled back from snapshot 4" },
        { 4, 9, -1, true, 8, 1, "the last position" },
        { 4, 5, -1, false, 9, 0, "5 positions, deeper than the snapshots" },
        { 4, 6, 8, false, 9, 0, "a range that does not run to the end" },
        { 4, 12, -1, true, 9, 0, "nothing the sequence holds" },
        { 4, 0, -1, true, -1, 0, "the whole sequence" },
        { 4, -1, -1, true, -1, 0, "every sequence" },
        { 0, 9, -1, false, 9, 0, "no snapshots: no tail can be rolled back" },
        { 0, 0, -1, true, -1, 0, "no snapshots: the whole sequence still goes" },
    };
    const dsv4_model m;
    for (const rm_case & c : cases) {
        SCOPED_TRACE(c.why);
        mem_opts o;
        o.n_rs_seq = c.n_rs_seq;
        auto mem = make_mem(m, o);
        ASSERT_EQ(place(*mem, m, iota_pos(0, 10), std::vector<vomba_seq_id>(10, 0), 1), VOMBA_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(mem->seq_rm(0, c.p0, c.p1), c.ok);
        EXPECT_EQ(mem->seq_pos_max(0), c.pos_max);
        // The smallest position is reported equal to the largest, even though the window of 128
        // still covers position 0. With ten positions decoded both are 9, and after removing 6..9
        // both are 5.
        EXPECT_EQ(mem->seq_pos_min(0), c.pos_max);
        EXPECT_EQ(mem->get_rs_idx()[0], c.rs_idx);
    }
    // In a memory that never saw a token, a negative id and an id beyond n_seq_max = 1 both answer
    // -1 instead of failing.
    const auto mem = make_mem(m);
    EXPECT_EQ(mem->seq_pos_max(-1), -1);
    EXPECT_EQ(mem->seq_pos_max(1), -1);
}

TEST(dsv4_memory, redecoding_a_removed_tail_restores_its_snapshot_and_rewrites_the_block) {
    const dsv4_model m;
    auto mem = make_mem(m);
    ASSERT_EQ(place(*mem, m, iota_pos(0, 10), std::vector<vomba_seq_id>(10, 0), 1), VOMBA_MEMORY_STATUS_SUCCESS);
    ASSERT_TRUE(mem->seq_rm(0, 6, -1));

    // The plan is copied out of the context inside the callback, so the checks below do not depend
    // on the context still being there.
    vomba_dsv4_comp_plan csa;
    ASSERT_EQ(place(*mem, m, { 6, 7 }, { 0, 0 }, 1,
                    [&](vomba_memory_context_i & mctx) {
                        auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(&mctx);
                        ASSERT_NE(ctx, nullptr);
                        csa = ctx->get_csa_plan();
                    }),
              VOMBA_MEMORY_STATUS_SUCCESS);
    // slot 4 of the ring (8 rows, one stream) is the state before position 6
    EXPECT_EQ(csa.state_restore_src_idxs, iota_i(32, 40));
    // Positions 6 and 7 end block 7 / 4 = 1, so that block's cell is written again, with its first
    // position 4 as write position. The read list counts fresh rows from 8, right after the live
    // ring rows, and not from 40 after all 5 slots; the snapshot sources do count from behind all
    // slots. The two numberings differ as soon as n_rs_seq is above 0.
    EXPECT_EQ(csa.state_write_idxs, std::vector<int64_t>{ 1 });
    EXPECT_EQ(csa.state_write_pos, std::vector<int32_t>{ 4 });
    // block 1 = positions 4, 5 from the restored ring, 6, 7 fresh (after the 8 ring rows)
    EXPECT_EQ(std::vector<int32_t>(csa.state_read_idxs.end() - 4, csa.state_read_idxs.end()),
              (std::vector<int32_t>{ 4, 5, 8, 9 }));
    // Placing the micro-batch uses up the pending rollback. Were the index still 4, the next
    // micro-batch would restore the old snapshot again and lose positions 6 and 7.
    EXPECT_EQ(mem->get_rs_idx()[0], 0u);
    EXPECT_EQ(mem->seq_pos_max(0), 7);
}

// Snapshot l of a sequence is the state l positions back only for positions stepped since its last
// restore; a deeper one still holds the state before the restore and must not be rolled back to.
TEST(dsv4_memory, rollback_depth_is_what_was_stepped_since_the_last_restore) {
    const dsv4_model m;
    auto mem = make_mem(m);
    ASSERT_EQ(place(*mem, m, iota_pos(0, 10), std::vector<vomba_seq_id>(10, 0), 1), VOMBA_MEMORY_STATUS_SUCCESS);
    // Two positions go, 8 and 9, which leaves a pending restore from snapshot 2.
    ASSERT_TRUE(mem->seq_rm(0, 8, -1));
    ASSERT_EQ(place(*mem, m, { 8 }, { 0 }, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    // After the restore a single position, 8, has been stepped. Removing 7 and 8 needs depth 2,
    // which is refused although n_rs_seq is 4.
    EXPECT_FALSE(mem->seq_rm(0, 7, -1)) << "two positions back reaches before the restore";
    EXPECT_EQ(mem->seq_pos_max(0), 8);
    // One position back is within the stepped depth, so the same memory that refused the deeper
    // removal still accepts this one, and the refusal must not have changed its state.
    EXPECT_TRUE(mem->seq_rm(0, 8, -1));
    EXPECT_EQ(mem->get_rs_idx()[0], 1u);
}

//
// state payload
//

std::vector<float> tensor_values(const zarn_tensor * t) {
    // Works for F32 tensors: the vector is sized by element count but filled by byte count, and
    // the two agree just for 4-byte elements. make_mem asks for F32 key storage for this reason to
    // hold.
    std::vector<float> v(zarn_nelements(t));
    zarn_backend_tensor_get(t, v.data(), 0, zarn_nbytes(t));
    return v;
}

void fill_values(zarn_tensor * t, float seed) {
    std::vector<float> v(zarn_nelements(t));
    // Neighbouring values differ by 0.25, which a float holds exactly at these magnitudes, so the
    // rows of one tensor are all different and can be compared for equality.
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = seed + 0.25f * (float) i;
    }
    zarn_backend_tensor_set(t, v.data(), 0, zarn_nbytes(t));
}

// What a graph would have left: distinct values in every compressed row and compressor state.
void fill_compressed(vomba_kv_cache_dsv4 & mem) {
    float seed = 1.0f;
    // The seed is raised before each use, so the first tensor starts at 1001 and no value written
    // is 0. Later checks depend on that: a zero found in a row proves it was cleared or never
    // restored.
    for (vomba_dsv4_comp_state * st : { mem.get_csa_state(), mem.get_hca_state(), mem.get_lid_state() }) {
        for (const auto & l : st->get_layers()) {
            fill_values(l.kv, seed += 1000.0f);
            fill_values(l.score, seed += 1000.0f);
        }
    }
    for (vomba_kv_cache * c : { mem.get_csa(), mem.get_hca(), mem.get_lid() }) {
        for (uint32_t il : c->get_layer_ids()) {
            fill_values(c->get_k_storage((int32_t) il), seed += 1000.0f);
        }
    }
}

// A memory of two sequences: seq 0 at 0..9 (CSA blocks 0, 1), seq 1 at 0..4, and values everywhere.
std::unique_ptr<vomba_kv_cache_dsv4> filled_mem(const dsv4_model & m) {
    mem_opts o;
    o.n_seq_max = 2;
    auto mem = make_mem(m, o);
    // Both sequences go in as one batch of 15 tokens, first the ten of sequence 0, then the five
    // of sequence 1.
    std::vector<vomba_pos> pos = iota_pos(0, 10);
    std::vector<vomba_seq_id> seq(10, 0);
    for (vomba_pos p = 0; p < 5; ++p) {
        pos.push_back(p);
        seq.push_back(1);
    }
    // An EXPECT, because ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(place(*mem, m, pos, seq, 2), VOMBA_MEMORY_STATUS_SUCCESS);
    // Comes after the placement, which by itself computes no rows; without it the payloads would
    // carry zeros and a restore that copies nothing would go unnoticed.
    fill_compressed(*mem);
    return mem;
}

// seq_id -1 saves the whole memory. Flag 1 restricts the payload to the window part, and the
// reader has to be given the same flags or it refuses the payload.
std::vector<uint8_t> payload(const vomba_kv_cache_dsv4 & mem, vomba_seq_id seq_id, uint32_t flags) {
    buf_writer w;
    mem.state_write(w, seq_id, flags);
    return w.data;
}

TEST(dsv4_memory, state_round_trip) {
    // tail_from makes the saved memory start with a pending rollback. Removing from 7 out of
    // positions 0..9 leaves the index at 3, so the state to save sits in slot 3 and not in slot 0.
    struct rt_case {
        vomba_seq_id seq_id;
        uint32_t     flags;
        vomba_pos    tail_from; // < 0: no pending rollback
        const char * why;
    };
    const rt_case cases[] = {
        { -1, 0, -1, "the whole memory" },
        { 0, 0, -1, "one sequence with two compressed CSA rows" },
        { 1, 0, -1, "one sequence with one compressed CSA row, on the second stream" },
        { 0, 1, -1, "one sequence, window part only" },
        { 0, 0, 7, "a pending rollback saves the snapshot of the removed tail's start" },
    };
    const dsv4_model m;
    for (const rt_case & c : cases) {
        SCOPED_TRACE(c.why);
        auto a = filled_mem(m);
        if (c.tail_from >= 0) {
            ASSERT_TRUE(a->seq_rm(c.seq_id, c.tail_from, -1));
        }
        const std::vector<uint8_t> pa = payload(*a, c.seq_id, c.flags);

        mem_opts o;
        o.n_seq_max = 2;
        auto b = make_mem(m, o);
        buf_reader r(pa);
        ASSERT_NO_THROW(b->state_read(r, c.seq_id, c.flags));
        // The reader has to stop exactly at the end; leftover bytes would mean that writer and
        // reader disagree about the layout.
        EXPECT_EQ(r.off, pa.size());
        // Holds for the pending rollback as well, though the restored memory has its state in slot
        // 0 and the source in slot 3. The payload therefore cannot depend on which slot was live.
        EXPECT_EQ(payload(*b, c.seq_id, c.flags), pa) << "a restored memory saves the same payload";

        // For the whole memory, sequence 0 stands in for the position and ring checks.
        const vomba_seq_id s = c.seq_id < 0 ? 0 : c.seq_id;
        EXPECT_EQ(b->seq_pos_max(s), a->seq_pos_max(s));
        // slot 0 of the stream equals what the saved slot held
        const uint32_t slot = a->get_rs_idx()[s];
        const auto & la = a->get_csa_state()->get_layers()[0];
        const auto & lb = b->get_csa_state()->get_layers()[0];
        const std::vector<float> va = tensor_values(la.kv);
        const std::vector<float> vb = tensor_values(lb.kv);
        // One slice is the ring of one stream in one slot, row width times ring rows. Slices are
        // ordered by slot and then by stream, so with two streams the slice number is s + 2 *
        // slot. For sequence 0 and slot 3 the source is slice 6, and its 128 floats 768..895 must
        // appear as floats 0..127 of the restored tensor.
        const size_t per_slice = (size_t) la.kv->ne[0] * la.kv->ne[1];
        const size_t from = ((size_t) s + 2 * slot) * per_slice;
        const size_t to   = (size_t) s * per_slice;
        EXPECT_TRUE(std::equal(va.begin() + from, va.begin() + from + per_slice, vb.begin() + to));
        if (c.flags == 0 && c.seq_id >= 0) {
            // the complete CSA blocks of the sequence come back, nothing after them
            zarn_tensor * ka = a->get_csa()->get_k_storage(1);
            zarn_tensor * kb = b->get_csa()->get_k_storage(1);
            const std::vector<float> ca = tensor_values(ka);
            const std::vector<float> cb = tensor_values(kb);
            const size_t w = (size_t) ka->ne[0];
            const size_t base = (size_t) s * ka->ne[1] * w;
            // Counts complete blocks: 10 positions give 2, 5 positions give 1, and the 7 positions
            // left by the pending rollback give 1.
            const size_t rows = (size_t) (a->seq_pos_max(s) + 1) / 4;
            EXPECT_TRUE(std::equal(ca.begin() + base, ca.begin() + base + rows * w, cb.begin() + base));
            // The source has a nonzero value in this row, so a restore that copied one block too
            // many would show here.
            EXPECT_EQ(cb[base + rows * w], 0.0f);
        }
    }
}

TEST(dsv4_memory, mismatched_payload_is_refused_whole) {
    // The four ways a payload can fail to fit, each found at a different point of the reading.
    // Whatever was read before the error, the target sequence must end up empty.
    struct bad_case {
        const char * why;
        uint32_t     head_lid; // of the reading memory
        uint32_t     flags_write, flags_read;
        size_t       cut;      // bytes dropped from the end
        // An offset of 0 means no change, so the very first byte cannot be altered by a case; the
        // magic is broken through byte 1.
        size_t       poke;     // byte set to 0xff (0: none)
        const char * message;
    };
    const bad_case cases[] = {
        { "compressor rows of another width, after the raw part was read", 6, 1, 1, 0, 0,
          "DSV4 compressor state metadata mismatch" },
        { "a window-only payload read as a full one", 4, 1, 0, 0, 0, "DSV4 state flags mismatch" },
        { "a broken magic", 4, 0, 0, 0, 1, "DSV4 state magic mismatch" },
        { "the last compressor row missing", 4, 0, 0, 4, 0, "read past the end of the buffer" },
    };
    const dsv4_model m;
    for (const bad_case & c : cases) {
        SCOPED_TRACE(c.why);
        auto a = filled_mem(m);
        std::vector<uint8_t> pa = payload(*a, 0, c.flags_write);
        // Dropping 4 bytes removes the last float of the payload, so the reader gets through
        // nearly everything before it fails.
        pa.resize(pa.size() - c.cut);
        if (c.poke) {
            pa[c.poke] = 0xff;
        }

        // Differs from the writing model in the indexer head size alone: with 6 instead of 4 the
        // raw window and the CSA rows still match.
        const dsv4_model mb({ 0, 4, 128 }, 8, 128, c.head_lid);
        mem_opts o;
        o.n_seq_max = 2;
        auto b = make_mem(mb, o);
        // something already there for the target and for the other sequence
        ASSERT_EQ(place(*b, mb, { 0, 1, 2, 0 }, { 0, 0, 0, 1 }, 2), VOMBA_MEMORY_STATUS_SUCCESS);
        fill_compressed(*b);
        // Taken before the failing read, to compare the other sequence's rings float by float
        // afterwards.
        const std::vector<float> other_before = tensor_values(b->get_csa_state()->get_layers()[0].kv);

        buf_reader r(pa);
        try {
            b->state_read(r, 0, c.flags_read);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        // -1 although positions 0..2 were there before the read: a failed restore empties the
        // target instead of bringing back its former contents, so a caller has to decode that
        // sequence again.
        EXPECT_EQ(b->seq_pos_max(0), -1) << "the target is dropped, not half restored";
        EXPECT_EQ(b->seq_pos_max(1), 0) << "the other sequence is untouched";
        const std::vector<float> after = tensor_values(b->get_csa_state()->get_layers()[0].kv);
        // Row width 16 (two halves of 8 with overlap) times 8 ring rows, 128 floats.
        const size_t per_slice = 2 * 8 * 8;
        // Runs over the live slot and the four snapshots. In slot 1 the target's slice starts at
        // float 256 and the other sequence's at 384. Zeros have to fill the first, since a
        // leftover snapshot could be rolled back to later, while the second must be unchanged.
        for (uint32_t slot = 0; slot <= 4; ++slot) {
            const size_t at = (size_t) (0 + 2 * slot) * per_slice;
            EXPECT_TRUE(std::all_of(after.begin() + at, after.begin() + at + per_slice, [](float v) { return v == 0.0f; }))
                << "slot " << slot;
            const size_t other = (size_t) (1 + 2 * slot) * per_slice;
            EXPECT_TRUE(std::equal(after.begin() + other, after.begin() + other + per_slice,
                                   other_before.begin() + other));
        }
    }
}

TEST(dsv4_memory, sequence_copy_moves_the_live_compressor_rows_on_update) {
    const dsv4_model m;
    auto mem = filled_mem(m);
    // The copy covers the whole range of sequence 0 and replaces what sequence 1 held at 0..4. The
    // ring rows are moved later, by applying the update, so an update is pending after this call.
    mem->seq_cp(0, 1, -1, -1);
    auto up = mem->init_update(nullptr, false);
    ASSERT_EQ(up->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    ASSERT_TRUE(up->apply());
    const auto & l = mem->get_hca_state()->get_layers()[0];
    const std::vector<float> v = tensor_values(l.kv);
    // The first two slices are slot 0 of streams 0 and 1, which is why the copy is checked by
    // comparing the start of the tensor with the slice right after it.
    const size_t per_slice = (size_t) l.kv->ne[0] * l.kv->ne[1];
    EXPECT_TRUE(std::equal(v.begin(), v.begin() + per_slice, v.begin() + per_slice)) << "slot 0 copied";
    // Slice 3 is slot 1 of stream 1. The old snapshots belong to the sequence that was
    // overwritten, and rolling back to one would mix two histories.
    const size_t snap = (size_t) (1 + 2 * 1) * per_slice;
    EXPECT_TRUE(std::all_of(v.begin() + snap, v.begin() + snap + per_slice, [](float x) { return x == 0.0f; }))
        << "the destination's snapshots are cleared";
    EXPECT_EQ(mem->seq_pos_max(1), 9);
    // Applying the update consumes it. A second request reports that there is nothing to do, so
    // the copy is not repeated over rows that may have advanced meanwhile.
    EXPECT_EQ(mem->init_update(nullptr, false)->get_status(), VOMBA_MEMORY_STATUS_NO_UPDATE);
}

// Tokens shared by several sequences: written into the window cache once per sequence's stream, their
// attention over the one stream of the first token's first sequence.
TEST(dsv4_memory, shared_tokens_are_written_per_stream_and_read_from_one) {
    struct share_case {
        // The order matters: attention and the compressor read the stream of the first entry,
        // while writes go to the streams of all entries.
        std::vector<vomba_seq_id> list;      // every token's sequences
        vomba_seq_id              read;      // the sequence whose stream the attention reads
        const char *              why;
    };
    const share_case cases[] = {
        { { 0, 1 }, 0, "the list 0, 1: sequence 0's stream is read" },
        { { 1, 0 }, 1, "the list 1, 0: the first token's first sequence, not the lowest" },
        { { 0, 2 }, 0, "streams 0 and 2 written, stream 1 between them untouched" },
    };
    const dsv4_model m;
    const vomba_vocab & vocab = memory_batches_vocab();
    for (const share_case & c : cases) {
        SCOPED_TRACE(c.why);
        mem_opts o;
        o.n_seq_max = 3;
        auto mem = make_mem(m, o);
        // sequence 2 (or 1) alone first, so that the untouched stream has something to keep
        const vomba_seq_id other = c.list[0] + c.list[1] == 1 ? 2 : 1;
        // other is the one id out of 0, 1 and 2 that the list lacks: lists made of 0 and 1 sum to
        // 1 and leave 2, and the list 0, 2 leaves 1. Its two cells must survive the shared batch.
        ASSERT_EQ(place(*mem, m, { 0, 1 }, { other, other }, 3), VOMBA_MEMORY_STATUS_SUCCESS);

        const std::vector<vomba_pos> pos = iota_pos(0, 4);
        int n_ubatch = 0;
        ASSERT_EQ(place_batch(*mem, vocab, true, pos, std::vector<std::vector<vomba_seq_id>>(4, c.list), 64, 3,
                              [&](vomba_memory_context_i & mctx) {
                                  ++n_ubatch;
                                  auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(&mctx);
                                  ASSERT_NE(ctx, nullptr);
                                  const vomba_ubatch & ub = ctx->get_ubatch();
                                  EXPECT_EQ(ub.n_tokens, 4u) << "the graph sees each shared token once";
                                  // Four tokens times two sequences.
                                  EXPECT_EQ(ctx->get_raw()->get_n_write(), 8u) << "the window is written twice";
                                  EXPECT_EQ(ctx->get_raw()->get_read_s0(), (uint32_t) c.read);
                                  const vomba_dsv4_comp_plan & csa = ctx->get_csa_plan();
                                  // The compressor computes each block once, on one stream, even
                                  // though the result is written to two.
                                  EXPECT_EQ(csa.n_stream, 1u);
                                  // block 0 of both sequences, each in its own stream of the CSA cache
                                  const int64_t C = mem->get_csa()->get_size();
                                  // Sorted because the order of the writes is not part of what is
                                  // checked. With 256 cells per stream the list 0, 2 gives cells 0
                                  // and 512, so cell 256 of the stream in between is not among the
                                  // targets.
                                  std::vector<int64_t> w = csa.state_write_idxs;
                                  std::sort(w.begin(), w.end());
                                  EXPECT_EQ(w, (std::vector<int64_t>{ std::min(c.list[0], c.list[1]) * C,
                                                                      std::max(c.list[0], c.list[1]) * C }));
                              }),
                  VOMBA_MEMORY_STATUS_SUCCESS);
        EXPECT_EQ(n_ubatch, 1);

        const vomba_kv_cache * swa = mem->get_raw()->get_swa();
        for (vomba_seq_id s : c.list) {
            EXPECT_EQ(mem->seq_pos_max(s), 3) << "sequence " << s;
            const vomba_kv_cells & cells = swa->get_cells(swa->seq_to_stream_of(s));
            EXPECT_EQ(cells.get_used(), 4u) << "sequence " << s;
            for (uint32_t j = 0; j < 4; ++j) {
                // A shared token becomes two cells with one sequence each, not one cell that lists
                // both. Removing one sequence later then cannot affect the other's window.
                EXPECT_TRUE(cells.seq_has(j, s) && cells.seq_count(j) == 1) << "cell " << j << " of sequence " << s;
                EXPECT_EQ(cells.pos_get(j), (vomba_pos) j);
            }
        }
        EXPECT_EQ(mem->seq_pos_max(other), 1) << "the other sequence keeps its own cells";
        EXPECT_EQ(swa->get_cells(swa->seq_to_stream_of(other)).get_used(), 2u);
    }
}

// The graph side of shared tokens: the key write indices name the cells of every sequence's stream,
// the raw write puts the same key rows into each, and the view and the mask cover the read stream only.
TEST(dsv4_compressor, shared_tokens_write_every_stream_and_view_one) {
    const dsv4_model m({ 0, 4 });
    mem_opts o;
    o.n_seq_max = 2;
    auto mem = make_mem(m, o);

    const int n = 4;
    std::vector<vomba_token> tok(n, 0);
    std::vector<vomba_pos> pos = iota_pos(0, n);
    std::vector<vomba_seq_id> both = { 0, 1 };
    // All tokens point at the same two-entry list, and a null pointer closes the array. both must
    // not be resized while the batch is in use.
    std::vector<vomba_seq_id *> ptrs(n, both.data());
    ptrs.push_back(nullptr);
    std::vector<int32_t> counts(n, 2);
    vomba_batch b = {};
    b.n_tokens = n;
    b.token    = tok.data();
    b.pos      = pos.data();
    b.n_seq_id = counts.data();
    b.seq_id   = ptrs.data();
    vomba_batch_allocr balloc(1);
    ASSERT_TRUE(balloc.init(b, memory_batches_vocab(), mem.get(), 1, 2, false));
    auto mctx = mem->init_batch(balloc, 64, false);
    ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(mctx.get());
    ASSERT_NE(ctx, nullptr);
    // Places the tokens in the cells. It has to come before set_input, as the indices and the mask
    // are checked against the cells' positions.
    ASSERT_TRUE(mctx->apply());

    vomba_cparams cp = {};
    cp.causal_attn = true;
    // The last argument leaves the tensors of this context without data, so the backend buffer
    // below has to be allocated before set_input can fill them. The second context further down
    // has its own data and can be written through the data pointer.
    zarn_init_params ip = { 1024 * 1024, nullptr, true };
    zarn_context * zc = zarn_init(ip);
    auto inp = vomba_dsv4_build_inputs(zc, cp, ctx, ctx->get_ubatch());
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(zc, zarn_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    inp->set_input(&ctx->get_ubatch());

    const vomba_kv_cache * swa = mem->get_raw()->get_swa();
    const int64_t kv_size = swa->get_size();
    // The first n entries belong to sequence 0 and the next n to sequence 1. Entry 5 is therefore
    // token 1 in sequence 1's stream: dividing its index by the stream size gives 1, and the
    // remainder is a cell that holds position 1.
    ASSERT_EQ(inp->self_k_idxs->ne[0], 2 * n);
    std::vector<int64_t> k_idxs(2 * n);
    zarn_backend_tensor_get(inp->self_k_idxs, k_idxs.data(), 0, k_idxs.size() * sizeof(int64_t));
    for (int i = 0; i < 2 * n; ++i) {
        const int64_t s = i / n;
        EXPECT_EQ(k_idxs[i] / kv_size, s) << "entry " << i << " names a cell of sequence " << s << "'s stream";
        EXPECT_EQ(swa->get_cells((uint32_t) s).pos_get((uint32_t) (k_idxs[i] % kv_size)), pos[i % n]);
    }
    EXPECT_EQ(inp->self_kq_mask->ne[1], n);
    EXPECT_EQ(inp->self_kq_mask->ne[3], 1) << "one stream read";
    std::vector<float> mask((size_t) inp->self_kq_mask->ne[0] * n);
    zarn_backend_tensor_get(inp->self_kq_mask, mask.data(), 0, mask.size() * sizeof(float));
    for (int t = 0; t < n; ++t) {
        for (int64_t j = 0; j < inp->self_kq_mask->ne[0]; ++j) {
            // A mask value of 0 lets a token see a cell. Cells 0..3 hold positions 0..3, so token
            // t sees cells 0 to t, and the unused cells behind them stay hidden.
            EXPECT_EQ(mask[t * inp->self_kq_mask->ne[0] + j] == 0.0f, j <= t) << "token " << t << " cell " << j;
        }
    }

    // the raw write of layer 0 with distinct key rows
    zarn_init_params gp = { 16 * 1024 * 1024, nullptr, false };
    // A second context for the write itself, with room for computed data. It refers to the index
    // tensor of the first one, so it is freed first.
    zarn_context * gc = zarn_init(gp);
    const int64_t d = 8;
    zarn_tensor * k_cur = zarn_new_tensor_3d(gc, ZARN_TYPE_F32, d, 1, n);
    for (int64_t i = 0; i < d * n; ++i) {
        ((float *) k_cur->data)[i] = 1.0f + (float) i;
    }
    zarn_cgraph * gf = zarn_new_graph(gc);
    zarn_build_forward_expand(gf, ctx->get_raw()->cpy_k(gc, k_cur, inp->self_k_idxs, 0));
    zarn_tensor * view = ctx->get_raw()->get_k(gc, 0);
    EXPECT_EQ(view->ne[3], 1);
    // Offset 0 is where stream 0 starts; a view on sequence 1 would begin one whole stream further
    // on.
    EXPECT_EQ(view->view_offs, 0u) << "sequence 0's stream";
    ASSERT_EQ(zarn_graph_compute_with_ctx(gc, gf, 1), ZARN_STATUS_SUCCESS);
    const std::vector<float> k = tensor_values(swa->get_k_storage(0));
    for (int i = 0; i < 2 * n; ++i) {
        // The storage is treated as one run of rows of 8 floats, so the write index alone finds
        // the row, with no extra stream offset. Entries i and i + 4 have to hold the same source
        // row.
        const float * row = k.data() + k_idxs[i] * d;
        EXPECT_EQ(std::vector<float>(row, row + d),
                  std::vector<float>((float *) k_cur->data + (i % n) * d, (float *) k_cur->data + (i % n + 1) * d))
            << "write " << i;
    }
    zarn_free(gc);
    // This buffer holds the data of the tensors in zc, and both are released by hand because
    // neither has an owner that would do so.
    zarn_backend_buffer_free(buf);
    zarn_free(zc);
}

TEST(dsv4_memory, shared_tokens_it_cannot_write_fail_and_change_nothing) {
    struct fault_case {
        std::vector<vomba_pos>                 pos;
        std::vector<std::vector<vomba_seq_id>> seqs;
        bool                                   tokens;
        const char *                           message;
        const char *                           why;
    };
    // In the first case, tokens 2 and 3 are shared and token 4 belongs to sequence 0 alone, which
    // gives sequence 0 three tokens and sequence 1 two. The second case has equal lengths but
    // passes embeddings instead of tokens.
    const fault_case cases[] = {
        { { 2, 3, 4 }, { { 0, 1 }, { 0, 1 }, { 0 } }, true, "DSV4 coupled raw writes require equal sequence lengths",
          "sequence 0 has one token more than sequence 1 in the shared micro-batch" },
        { { 2, 3 }, { { 0, 1 }, { 0, 1 } }, false, "DSV4 coupled embedding ubatches are not supported",
          "embeddings shared by two sequences" },
    };
    const dsv4_model m;
    const vomba_vocab & vocab = memory_batches_vocab();
    for (const fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        mem_opts o;
        o.n_seq_max = 2;
        auto mem = make_mem(m, o);
        ASSERT_EQ(place(*mem, m, { 0, 1, 0, 1 }, { 0, 0, 1, 1 }, 2), VOMBA_MEMORY_STATUS_SUCCESS);
        fill_compressed(*mem);
        // The whole memory as bytes. Comparing it afterwards covers cells, compressed rows and
        // live rings in one step.
        const std::vector<uint8_t> before = payload(*mem, -1, 0);

        // The caller just gets a status back, so the reason has to be looked up in the log.
        // Capturing starts after the setup and thus holds the failing placement alone.
        log_capture log;
        EXPECT_EQ(place_batch(*mem, vocab, c.tokens, c.pos, c.seqs, 64, 2), VOMBA_MEMORY_STATUS_FAILED_PREPARE);
        EXPECT_NE(log.text.find(c.message), std::string::npos) << log.text;
        EXPECT_EQ(payload(*mem, -1, 0), before) << "cells, compressed rows and rings as they were";
        EXPECT_EQ(mem->seq_pos_max(0), 1);
        EXPECT_EQ(mem->seq_pos_max(1), 1);
    }
}

TEST(dsv4_memory, cache_sizes_keep_a_scratch_cell_past_the_blocks) {
    struct size_case {
        uint32_t     kv_size;
        uint32_t     csa_cells, hca_cells;
        const char * why;
    };
    // A plan without a finished block still writes one filler row, and that goes into the last
    // cell of the stream. The last cell must therefore never belong to a block: 256 / 4 = 64
    // blocks leave it free in 256 cells, while 1024 / 4 = 256 blocks would reach cell 255 and push
    // the size to 512. HCA has 1024 / 128 = 8 blocks and stays at 256.
    const size_case cases[] = {
        { 256, 256, 256, "64 CSA blocks and 2 HCA blocks fit with room" },
        { 1024, 512, 256, "256 CSA blocks fill 256 cells: the filler cell needs the next 256" },
    };
    const dsv4_model m;
    for (const size_case & c : cases) {
        SCOPED_TRACE(c.why);
        mem_opts o;
        o.kv_size = c.kv_size;
        auto mem = make_mem(m, o);
        EXPECT_EQ(mem->get_csa()->get_size(), c.csa_cells);
        EXPECT_EQ(mem->get_lid()->get_size(), c.csa_cells);
        EXPECT_EQ(mem->get_hca()->get_size(), c.hca_cells);
        EXPECT_GT(mem->get_csa()->get_size(), mem->get_n_blocks(4));
    }
}

//
// the compressor steps over the memory: every schedule of micro-batches, rollbacks and restores ends
// in the same compressed rows as one fresh decode, and those are the reference's
//

struct comp_part {
    const char * name;
    // Refers to a model with ratios {4, 128}: layer 0 carries both CSA and LID, layer 1 carries
    // HCA.
    int32_t      il;
    uint32_t     ratio;
    bool         overlap;
    // Width of a finished row; with overlap a fresh row is twice as wide.
    int64_t      d;
    int          salt;
};

// The order is an index used throughout: cache_of, state_of, plan_of and the arrays in
// comp_weights assume 0 = csa, 1 = lid and 2 = hca. Reordering or extending this table means
// changing those as well.
const comp_part k_parts[] = {
    { "csa", 0, 4, true, 8, 1 },
    { "lid", 0, 4, true, 4, 2 },
    { "hca", 1, 128, false, 8, 3 },
};

// With overlap each token contributes twice: channels 0..d-1 feed the block after its own, and
// channels d..2d-1 feed its own block.
int64_t row_width(const comp_part & c) {
    return c.overlap ? 2 * c.d : c.d;
}

// the fresh rows a layer's projections would give; pass 1 stands for tokens later rolled back
float kv_value(const comp_part & c, vomba_seq_id s, vomba_pos p, int64_t ch, int pass) {
    // The value depends on part, sequence, position and channel, so a row taken from a wrong place
    // gives a different result. Pass 1 multiplies by -4, which makes a drafted row that survives a
    // rollback visible in the pooled value.
    return (float) std::sin(0.37 * p + 0.11 * ch + 1.3 * s + c.salt) * (pass ? -4.0f : 1.0f);
}

float score_value(const comp_part & c, vomba_seq_id s, vomba_pos p, int64_t ch, int pass) {
    // Pass 1 adds 3 to the score, which raises a row's softmax weight by a factor of about 20, so
    // a leftover drafted row would dominate its block.
    return (float) std::cos(0.23 * p - 0.17 * ch + 0.7 * s + 2 * c.salt) * 2.0f + (pass ? 3.0f : 0.0f);
}

struct comp_weights {
    std::vector<float> ape[3];
    std::vector<float> norm[3];
    comp_weights() {
        for (int i = 0; i < 3; ++i) {
            const comp_part & c = k_parts[i];
            // One row of width row_width for each position inside a block, picked later by
            // position % ratio. The factor 0.5 keeps it small against scores that range from -2 to
            // 2.
            for (int64_t k = 0; k < row_width(c) * c.ratio; ++k) {
                ape[i].push_back((float) std::sin(0.5 * k + i) * 0.5f);
            }
            for (int64_t k = 0; k < c.d; ++k) {
                norm[i].push_back(1.0f + 0.1f * (float) k);
            }
        }
    }
};

// Just the last two channels of a finished row are rotated. With a single pair the exponent of the
// base is 0, so the angle is the block's first position itself; raising this number would bring
// k_freq_base into play.
const int   k_n_rot     = 2;
const float k_freq_base = 1000.0f;

vomba_kv_cache * cache_of(vomba_kv_cache_dsv4 & mem, int i) {
    return i == 0 ? mem.get_csa() : i == 1 ? mem.get_lid() : mem.get_hca();
}

vomba_dsv4_comp_state * state_of(vomba_kv_cache_dsv4 & mem, int i) {
    return i == 0 ? mem.get_csa_state() : i == 1 ? mem.get_lid_state() : mem.get_hca_state();
}

const vomba_dsv4_comp_plan & plan_of(const vomba_kv_cache_dsv4_context & ctx, int i) {
    return i == 0 ? ctx.get_csa_plan() : i == 1 ? ctx.get_lid_plan() : ctx.get_hca_plan();
}

// One micro-batch's compressor steps of every part, computed on the memory's own tensors.
void run_compressors(vomba_kv_cache_dsv4 & mem, const vomba_kv_cache_dsv4_context & mctx, const comp_weights & cw,
                     int pass) {
    const vomba_ubatch & ub = mctx.get_ubatch();
    // This context carries its own data, which allows the inputs to be written through the data
    // pointers while the graph is still being built.
    zarn_init_params ip = { 64 * 1024 * 1024, nullptr, false };
    zarn_context * ctx = zarn_init(ip);
    ASSERT_NE(ctx, nullptr);
    zarn_cgraph * gf = zarn_new_graph_custom(ctx, 8192, false);
    for (int i = 0; i < 3; ++i) {
        const comp_part & c = k_parts[i];
        const vomba_dsv4_comp_plan & plan = plan_of(mctx, i);
        vomba_dsv4_comp_tensors in;
        // The tensors are created from the plan's lists and filled at once by the call after it,
        // so both have to be given the same plan.
        in.build(ctx, plan, c.name, false, (int64_t) plan.n_stream);
        in.set(plan);

        const int64_t W = row_width(c);
        zarn_tensor * kv = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, W, ub.n_tokens);
        zarn_tensor * sc = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, W, ub.n_tokens);
        // Rows are laid out in the token order of the micro-batch, which is the order the plan's
        // fresh row numbers count in. For a token with several sequences the first one decides the
        // values.
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            for (int64_t ch = 0; ch < W; ++ch) {
                ((float *) kv->data)[t * W + ch] = kv_value(c, ub.seq_id[t][0], ub.pos[t], ch, pass);
                ((float *) sc->data)[t * W + ch] = score_value(c, ub.seq_id[t][0], ub.pos[t], ch, pass);
            }
        }
        vomba_dsv4_compress_args a;
        a.ratio   = c.ratio;
        a.overlap = c.overlap;
        a.d       = c.d;
        a.ape     = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, W, c.ratio);
        a.norm    = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, c.d);
        memcpy(a.ape->data, cw.ape[i].data(), cw.ape[i].size() * sizeof(float));
        memcpy(a.norm->data, cw.norm[i].data(), cw.norm[i].size() * sizeof(float));
        a.rope.n_rot     = k_n_rot;
        a.rope.freq_base = k_freq_base;

        vomba_kv_cache * cache = cache_of(mem, i);
        zarn_tensor * k = cache->get_k_storage(c.il);
        // Joins the cells of all streams into one list of rows, so that a write index such as 256
        // (stream 1, block 0, with 256 cells) addresses the right row directly.
        zarn_tensor * rows = zarn_view_2d(ctx, k, k->ne[0], k->ne[1] * k->ne[2], k->nb[1], 0);
        // Adds the steps to the graph without running them. They work on the memory's own ring and
        // cache tensors, so their results stay for the next micro-batch after this context is
        // freed.
        vomba_dsv4_compress_step(ctx, gf, in, *state_of(mem, i), rows, kv, sc, a, c.il);
    }
    ASSERT_EQ(zarn_graph_compute_with_ctx(ctx, gf, 2), ZARN_STATUS_SUCCESS);
    zarn_free(ctx);
}

// Positions of each token with their sequences, decoded as one batch through the memory and the
// compressor steps.
void decode(vomba_kv_cache_dsv4 & mem, const dsv4_model & m, const std::vector<vomba_pos> & pos,
            const std::vector<vomba_seq_id> & seq, const comp_weights & cw, int pass = 0) {
    // place splits the batch into micro-batches of at most 64 tokens and the callback computes
    // each one's steps. A failing ASSERT in the callback or here returns from that function alone,
    // and the calling test carries on.
    ASSERT_EQ(place(mem, m, pos, seq, 2,
                    [&](vomba_memory_context_i & mctx) {
                        auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(&mctx);
                        ASSERT_NE(ctx, nullptr);
                        run_compressors(mem, *ctx, cw, pass);
                    }),
              VOMBA_MEMORY_STATUS_SUCCESS);
}

void decode_seq(vomba_kv_cache_dsv4 & mem, const dsv4_model & m, vomba_seq_id s, vomba_pos p0, vomba_pos p1,
                vomba_pos chunk, const comp_weights & cw, int pass = 0) {
    // Each chunk is a batch of its own, and the last may be shorter: 0..299 in chunks of 37 gives
    // eight full ones up to 296 and a final one of 4 tokens.
    for (vomba_pos a = p0; a < p1; a += chunk) {
        const vomba_pos b = std::min(a + chunk, p1);
        decode(mem, m, iota_pos(a, b), std::vector<vomba_seq_id>(b - a, s), cw, pass);
    }
}

// The compressed rows of blocks 0 .. n - 1 of a sequence's stream.
std::vector<float> block_rows(vomba_kv_cache_dsv4 & mem, int part, vomba_seq_id s, int64_t n) {
    zarn_tensor * k = cache_of(mem, part)->get_k_storage(k_parts[part].il);
    const std::vector<float> v = tensor_values(k);
    // Streams lie one after another, each with ne[1] rows of ne[0] floats, and block b is row b of
    // its stream.
    const size_t base = (size_t) s * k->ne[1] * k->ne[0];
    return std::vector<float>(v.begin() + base, v.begin() + base + n * k->ne[0]);
}

// slot 0 of a stream's ring, kv then score
std::vector<float> live_ring(vomba_kv_cache_dsv4 & mem, int part, vomba_seq_id s) {
    const auto & l = state_of(mem, part)->get_layers()[0];
    std::vector<float> out;
    for (zarn_tensor * t : { l.kv, l.score }) {
        const std::vector<float> v = tensor_values(t);
        // Size of one stream's ring. The slices of slot 0 come first in the tensor, so stream s
        // starts at s * n without a slot offset.
        const size_t n = (size_t) t->ne[0] * t->ne[1];
        out.insert(out.end(), v.begin() + s * n, v.begin() + (s + 1) * n);
    }
    return out;
}

// Block b of sequence s from the rows' formulas, in double precision.
std::vector<double> reference_entry(const comp_part & c, const comp_weights & cw, int part, vomba_seq_id s, int64_t b) {
    const int64_t W = row_width(c), R = c.ratio, d = c.d;
    std::vector<double> pooled(d, 0.0);
    // Each channel has its own softmax over the rows, so the weights are worked out again for
    // every e.
    for (int64_t e = 0; e < d; ++e) {
        std::vector<std::pair<double, double>> rows; // score, kv
        // Positions below 0 are left out instead of counting as zeros. Block 0 of an overlapping
        // part thus pools its own R rows alone, which is what the filler row has to amount to in
        // the plan.
        const auto add = [&](vomba_pos q, int64_t ch) {
            if (q < 0) {
                return;
            }
            rows.push_back({ score_value(c, s, q, ch, 0) + cw.ape[part][(q % R) * W + ch], kv_value(c, s, q, ch, 0) });
        };
        // For b = 2 and R = 4 this collects positions 4..7 with channel e and positions 8..11 with
        // channel d + e. Without overlap the block's own positions are the whole input.
        for (int64_t w = 0; w < R; ++w) {
            if (c.overlap) {
                add((vomba_pos) ((b - 1) * R + w), e);
                add((vomba_pos) (b * R + w), d + e);
            } else {
                add((vomba_pos) (b * R + w), e);
            }
        }
        // Subtracting the largest score keeps the exponentials at 1 or below and leaves the
        // weights unchanged, because the common factor cancels in acc / z.
        double mx = -1e300;
        for (const auto & r : rows) {
            mx = std::max(mx, r.first);
        }
        double z = 0.0, acc = 0.0;
        for (const auto & r : rows) {
            z += std::exp(r.first - mx);
            acc += std::exp(r.first - mx) * r.second;
        }
        pooled[e] = acc / z;
    }
    double ss = 0.0;
    for (double v : pooled) {
        ss += v * v;
    }
    // Scales the row by its root mean square over the d channels before the weights are applied.
    // The small term under the root keeps an all-zero row from dividing by zero.
    const double inv = 1.0 / std::sqrt(ss / (double) d + 1e-6);
    for (int64_t e = 0; e < d; ++e) {
        pooled[e] *= inv * cw.norm[part][e];
    }
    // A finished row is rotated by its block's first position: block 3 at ratio 4 uses angle 12.
    // This is also why the plan has write positions next to the cell numbers.
    const double p = (double) (b * R);
    for (int i = 0; i < k_n_rot / 2; ++i) {
        const double th = p * std::pow((double) k_freq_base, -2.0 * i / k_n_rot);
        const int64_t j = d - k_n_rot + 2 * i;
        const double x0 = pooled[j], x1 = pooled[j + 1];
        pooled[j]     = x0 * std::cos(th) - x1 * std::sin(th);
        pooled[j + 1] = x0 * std::sin(th) + x1 * std::cos(th);
    }
    return pooled;
}

struct seq_len {
    vomba_seq_id s;
    vomba_pos    n;
};
// Chosen lengths leave different remainders: 300 tokens make 75 CSA blocks and 2 HCA blocks with
// 44 rows pending, while 141 make 35 CSA blocks with 1 row over and 1 HCA block with 13 over.
const seq_len k_lens[] = { { 0, 300 }, { 1, 141 } };

void expect_same_rows(vomba_kv_cache_dsv4 & got, vomba_kv_cache_dsv4 & want) {
    for (int i = 0; i < 3; ++i) {
        for (const seq_len & l : k_lens) {
            SCOPED_TRACE(testing::Message() << k_parts[i].name << " seq " << l.s);
            // Whole blocks only, because the cells behind them may hold filler rows, which differ
            // between schedules.
            const int64_t nb = l.n / k_parts[i].ratio;
            const std::vector<float> a = block_rows(got, i, l.s, nb);
            const std::vector<float> b = block_rows(want, i, l.s, nb);
            ASSERT_EQ(a.size(), b.size());
            for (size_t k = 0; k < a.size(); ++k) {
                // Rows are computed, and splitting a block over micro-batches may change rounding,
                // hence a tolerance. The rings below are compared for equality, as they hold plain
                // copies of the fresh rows.
                ASSERT_NEAR(a[k], b[k], 1e-5f) << "row " << k / cache_of(got, i)->get_k_storage(k_parts[i].il)->ne[0];
            }
            EXPECT_EQ(live_ring(got, i, l.s), live_ring(want, i, l.s));
        }
    }
}

std::unique_ptr<vomba_kv_cache_dsv4> comp_mem(const dsv4_model & m) {
    mem_opts o;
    // Has to fit the longest sequence, 300, and be a multiple of 128; 512 is four HCA blocks.
    o.kv_size   = 512;
    o.n_seq_max = 2;
    o.n_rs_seq  = 4;
    return make_mem(m, o);
}

TEST(dsv4_compressor, fresh_decode_matches_the_reference) {
    const dsv4_model m({ 4, 128 });
    const comp_weights cw;
    auto mem = comp_mem(m);
    // The sequences are decoded one after the other, each in batches of 64, so an HCA block is
    // always spread over more than one batch and has to be completed from the ring.
    decode_seq(*mem, m, 0, 0, 300, 64, cw);
    decode_seq(*mem, m, 1, 0, 141, 64, cw);
    for (int i = 0; i < 3; ++i) {
        for (const seq_len & l : k_lens) {
            const comp_part & c = k_parts[i];
            SCOPED_TRACE(testing::Message() << c.name << " seq " << l.s);
            const int64_t nb = l.n / c.ratio;
            const std::vector<float> got = block_rows(*mem, i, l.s, nb);
            for (int64_t b = 0; b < nb; ++b) {
                const std::vector<double> want = reference_entry(c, cw, i, l.s, b);
                // Blocks lie back to back, so channel e of block b is at b * d + e.
                for (int64_t e = 0; e < c.d; ++e) {
                    // a softmax of at most 128 terms and a norm over 8 channels in f32
                    ASSERT_NEAR(got[b * c.d + e], want[e], 2e-5 * (1.0 + std::fabs(want[e]))) << "block " << b;
                }
            }
        }
    }
}

TEST(dsv4_compressor, schedules_end_in_the_rows_of_one_fresh_decode) {
    const dsv4_model m({ 4, 128 });
    const comp_weights cw;
    auto fresh = comp_mem(m);
    {
        // both sequences in one batch, cut into micro-batches of 64
        std::vector<vomba_pos> pos = iota_pos(0, 300);
        std::vector<vomba_seq_id> seq(300, 0);
        for (vomba_pos p = 0; p < 141; ++p) {
            pos.push_back(p);
            seq.push_back(1);
        }
        decode(*fresh, m, pos, seq, cw);
    }

    // Each schedule builds and returns its own memory, so none sees what another one left behind.
    // The closures refer to the model and the weights of the test by reference, which both outlive
    // them.
    struct schedule {
        const char * why;
        std::function<std::unique_ptr<vomba_kv_cache_dsv4>()> run;
    };
    // A schedule has to end with 300 tokens in sequence 0 and 141 in sequence 1, as the comparison
    // covers exactly these lengths, rings included.
    const schedule cases[] = {
        { "one token at a time, the sequences taking turns",
          [&] {
              auto mem = comp_mem(m);
              for (vomba_pos p = 0; p < 300; ++p) {
                  for (const seq_len & l : k_lens) {
                      if (p < l.n) {
                          // One-token micro-batches mean that at most one row of a block is fresh
                          // and the others must come from the ring.
                          decode(*mem, m, { p }, { l.s }, cw);
                      }
                  }
              }
              return mem;
          } },
        { "chunks that do not line up with the blocks",
          [&] {
              // Neither 37 nor 5 is a multiple of 4, so blocks start and end in the middle of
              // batches, and some are completed from ring rows and fresh rows together.
              auto mem = comp_mem(m);
              decode_seq(*mem, m, 0, 0, 300, 37, cw);
              decode_seq(*mem, m, 1, 0, 141, 5, cw);
              return mem;
          } },
        { "a drafted tail inside a CSA block removed and decoded again",
          [&] {
              auto mem = comp_mem(m);
              decode_seq(*mem, m, 0, 0, 10, 10, cw);
              // Drafted position 11 ends CSA block 2, so that block is first written with pass 1
              // rows. The removal of 10..12 goes back 3 snapshots, and decoding again has to write
              // the block anew from the kept rows 8 and 9.
              decode_seq(*mem, m, 0, 10, 13, 3, cw, 1);
              EXPECT_TRUE(mem->seq_rm(0, 10, -1));
              decode_seq(*mem, m, 0, 10, 300, 41, cw);
              decode_seq(*mem, m, 1, 0, 141, 64, cw);
              return mem;
          } },
        { "a drafted tail removed at a block's end, where the block was already written",
          [&] {
              auto mem = comp_mem(m);
              decode_seq(*mem, m, 0, 0, 126, 63, cw);
              // Drafted positions 126..129 end CSA block 31 and HCA block 0 at 127. Positions 128
              // and 129 also wrap around and overwrite rows 0 and 1 of the 128-row HCA ring, which
              // the new block 0 needs, so they have to come back from snapshot 4. Removing 4
              // positions uses the full depth.
              decode_seq(*mem, m, 0, 126, 130, 4, cw, 1);
              EXPECT_TRUE(mem->seq_rm(0, 126, -1));
              decode_seq(*mem, m, 0, 126, 300, 64, cw);
              decode_seq(*mem, m, 1, 0, 141, 64, cw);
              return mem;
          } },
        { "the whole memory saved part-way and restored into a fresh one",
          [&] {
              auto mem = comp_mem(m);
              // At 150 the second HCA block holds 22 rows (128..149), which exist nowhere but in
              // the ring. The payload has to carry them for the block to be finished correctly
              // after the restore.
              decode_seq(*mem, m, 0, 0, 150, 64, cw);
              decode_seq(*mem, m, 1, 0, 70, 64, cw);
              buf_reader r(payload(*mem, -1, 0));
              auto back = comp_mem(m);
              back->state_read(r, -1, 0);
              decode_seq(*back, m, 0, 150, 300, 64, cw);
              decode_seq(*back, m, 1, 70, 141, 64, cw);
              return back;
          } },
        { "each sequence saved alone and restored into a fresh memory",
          [&] {
              auto mem = comp_mem(m);
              // Lengths 131 and 9 stop both sequences inside a block: sequence 0 has 3 rows of CSA
              // block 32 pending, and sequence 1 has one row of block 2.
              decode_seq(*mem, m, 0, 0, 131, 64, cw);
              decode_seq(*mem, m, 1, 0, 9, 64, cw);
              const std::vector<uint8_t> p0 = payload(*mem, 0, 0);
              const std::vector<uint8_t> p1 = payload(*mem, 1, 0);
              auto back = comp_mem(m);
              buf_reader r0(p0);
              back->state_read(r0, 0, 0);
              buf_reader r1(p1);
              // Reading the second sequence must leave the first one's stream alone, which the
              // final comparison of both sequences would show.
              back->state_read(r1, 1, 0);
              decode_seq(*back, m, 0, 131, 300, 64, cw);
              decode_seq(*back, m, 1, 9, 141, 64, cw);
              return back;
          } },
    };
    for (const schedule & c : cases) {
        SCOPED_TRACE(c.why);
        auto mem = c.run();
        expect_same_rows(*mem, *fresh);
    }
}

TEST(dsv4_compressor, plan_tensors_carry_the_lists_and_the_visibility_mask) {
    struct mask_case {
        std::vector<vomba_pos>                 pos;
        std::vector<std::vector<vomba_seq_id>> seqs;
        uint32_t                               n_stream;
        bool                                   f16;
        const char *                           why;
    };
    const mask_case cases[] = {
        { iota_pos(0, 8), one_seq(8), 1, false, "one stream: token t sees the blocks ended at or before it" },
        { iota_pos(0, 8), one_seq(8), 1, true, "the same in half precision" },
        { { 3, 4, 7, 8 }, { { 0 }, { 0 }, { 1 }, { 1 } }, 2, false, "two streams, one group of rows each" },
        { iota_pos(0, 3), one_seq(3), 1, false, "no block yet: no mask" },
    };
    for (const mask_case & c : cases) {
        SCOPED_TRACE(c.why);
        const vomba_ubatch ub = make_ub(c.pos, c.seqs);
        // Zero rollback depth, so the plan has no restore or snapshot lists, and the matching
        // tensors have to be absent.
        const vomba_dsv4_comp_plan plan = vomba_dsv4_build_comp_plan(ub, 4, true, 8, 256, c.n_stream, 0, {});
        zarn_init_params ip = { 16 * 1024 * 1024, nullptr, false };
        zarn_context * ctx = zarn_init(ip);
        vomba_dsv4_comp_tensors in;
        in.build(ctx, plan, "csa", c.f16, (int64_t) plan.n_stream);
        in.set(plan);
        EXPECT_TRUE(in.fits(plan));
        ASSERT_NE(in.state_pos, nullptr);
        EXPECT_STREQ(in.state_pos->name, "dsv4_csa_state_pos");
        EXPECT_EQ(std::vector<int32_t>((int32_t *) in.state_pos->data, (int32_t *) in.state_pos->data + plan.state_pos.size()),
                  plan.state_pos);
        EXPECT_EQ(in.state_restore_src_idxs, nullptr) << "no rollback depth, no restore";
        // Positions 0..2 end no block and have none before them, so n_kv is 0 and a mask would
        // have no columns. The context is freed here because the rest of the loop body is skipped.
        if (plan.n_kv == 0) {
            EXPECT_EQ(in.kq_mask, nullptr);
            zarn_free(ctx);
            continue;
        }
        ASSERT_NE(in.kq_mask, nullptr);
        EXPECT_STREQ(in.kq_mask->name, "dsv4_csa_kq_mask");
        EXPECT_EQ(in.kq_mask->ne[3], (int64_t) c.n_stream);
        // Tokens are divided evenly among the streams: 4 tokens on two streams make a mask of 2
        // rows in each of 2 groups.
        EXPECT_EQ(in.kq_mask->ne[1] * in.kq_mask->ne[3], (int64_t) c.pos.size());
        for (size_t t = 0; t < c.pos.size(); ++t) {
            for (int64_t j = 0; j < plan.n_kv; ++j) {
                // Groups follow one another in memory, so the tokens can be walked in one run as
                // long as they are sorted by stream, as in the cases above.
                const size_t i = t * plan.n_kv + j;
                const float v = c.f16 ? zarn_fp16_to_fp32(((const zarn_fp16_t *) in.kq_mask->data)[i])
                                      : ((const float *) in.kq_mask->data)[i];
                // Token 3 sees (3 + 1) / 4 = 1 block, token 4 also 1, and token 7 sees 2. Rows
                // from there up to n_kv, the filler in the last cell included, must be hidden.
                const bool visible = j < (c.pos[t] + 1) / 4;
                EXPECT_EQ(v == 0.0f, visible) << "token " << t << " row " << j;
            }
        }
        // fits decides whether tensors can be filled with another plan. One extra entry in a list
        // is enough to rule that out, since set would write past the tensor.
        vomba_dsv4_comp_plan other = plan;
        other.state_pos.push_back(0);
        EXPECT_FALSE(in.fits(other)) << "a longer list needs new tensors";
        zarn_free(ctx);
    }
}

TEST(dsv4_memory, reservation_hands_out_worst_case_plans) {
    const dsv4_model m;
    auto mem = make_mem(m);
    auto full = mem->init_full();
    ASSERT_EQ(full->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(full.get());
    ASSERT_NE(ctx, nullptr);
    const vomba_ubatch ub = make_ub(iota_pos(0, 64), one_seq(64));
    // 64 tokens end at most 64 / 4 = 16 CSA blocks.
    EXPECT_EQ(ctx->get_csa_plan(ub).state_write_idxs.size(), 16u);
    // 64 tokens are half an HCA block but can still end one, so a full block of 128 rows is
    // reserved.
    EXPECT_EQ(ctx->get_hca_plan(ub).state_read_idxs.size(), 128u);
    EXPECT_EQ(ctx->get_lid_plan(ub).n_kv, (int64_t) mem->get_lid()->get_size());
    EXPECT_TRUE(ctx->get_csa_plan().state_pos.empty()) << "no batch: the empty plan";
}

// The graph input of a micro-batch, filled as a decode fills it after the micro-batch is placed: the
// raw window's indices and mask over the window cache's cells, and every part's plan lists.
TEST(dsv4_compressor, graph_input_fills_the_window_and_the_plans) {
    // The window of 6 is accepted since the model has no HCA layer, whose blocks of 128 would not
    // fit in it. It is short enough for the earliest of the 9 positions placed first to be out of
    // sight.
    const dsv4_model m({ 4, 0 }, 8, 6);
    mem_opts o;
    o.kv_size  = 512;
    o.n_rs_seq = 2;
    auto mem = make_mem(m, o);
    ASSERT_EQ(place(*mem, m, iota_pos(0, 9), std::vector<vomba_seq_id>(9, 0), 1), VOMBA_MEMORY_STATUS_SUCCESS);

    const std::vector<vomba_pos> pos = iota_pos(9, 14);
    std::vector<float> embd(pos.size(), 0.0f);
    // The batch wants writable pointers, so it gets a copy, and pos stays as the reference for the
    // checks.
    std::vector<vomba_pos> p = pos;
    std::vector<vomba_seq_id> ids(pos.size(), 0);
    std::vector<vomba_seq_id *> ptrs;
    // Each pointer refers to an element of ids, which therefore must not grow after this loop.
    for (auto & id : ids) {
        ptrs.push_back(&id);
    }
    std::vector<int32_t> counts(pos.size(), 1);
    vomba_batch b = {};
    b.n_tokens = (int32_t) pos.size();
    b.embd     = embd.data();
    b.pos      = p.data();
    b.n_seq_id = counts.data();
    b.seq_id   = ptrs.data();
    vomba_batch_allocr balloc(1);
    ASSERT_TRUE(balloc.init(b, m.model->vocab, mem.get(), 1, 1, false));
    auto mctx = mem->init_batch(balloc, 64, false);
    ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    auto * ctx = dynamic_cast<vomba_kv_cache_dsv4_context *>(mctx.get());
    ASSERT_NE(ctx, nullptr);
    // The cells have to hold positions 9..13 before set_input runs, because the mask includes the
    // micro-batch's own cells.
    ASSERT_TRUE(mctx->apply());

    vomba_cparams cp = {};
    cp.causal_attn = true;
    zarn_init_params ip = { 1024 * 1024, nullptr, true };
    zarn_context * zc = zarn_init(ip);
    auto inp = vomba_dsv4_build_inputs(zc, cp, ctx, ctx->get_ubatch());
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(zc, zarn_backend_cpu_buffer_type());
    ASSERT_NE(buf, nullptr);
    inp->set_input(&ctx->get_ubatch());

    EXPECT_STREQ(inp->self_kq_mask->name, "attn_inp_kq_mask");
    EXPECT_EQ(inp->self_kq_mask->ne[1], (int64_t) pos.size());
    const vomba_kv_cells & cells = mem->get_raw()->get_swa()->get_cells(0);
    const int64_t n_kv = inp->self_kq_mask->ne[0];
    std::vector<float> mask((size_t) n_kv * pos.size());
    zarn_backend_tensor_get(inp->self_kq_mask, mask.data(), 0, mask.size() * sizeof(float));
    std::vector<int64_t> k_idxs(pos.size());
    zarn_backend_tensor_get(inp->self_k_idxs, k_idxs.data(), 0, k_idxs.size() * sizeof(int64_t));
    for (size_t t = 0; t < pos.size(); ++t) {
        EXPECT_EQ(cells.pos_get((uint32_t) k_idxs[t]), pos[t]) << "token " << t << " writes its own cell";
        // A cell's number need not equal its position, so the expectation asks the cell what it
        // holds. Token 9 sees positions 4..9: for 4 the distance is 5, while 3 is 6 away and
        // hidden. Cells of later tokens are hidden by kp <= pos[t], and empty cells always.
        for (int64_t j = 0; j < n_kv; ++j) {
            const bool held = !cells.is_empty((uint32_t) j);
            const vomba_pos kp = held ? cells.pos_get((uint32_t) j) : -1;
            const bool visible = held && kp <= pos[t] && pos[t] - kp < 6;
            EXPECT_EQ(mask[t * n_kv + j] == 0.0f, visible) << "token " << t << " cell " << j;
        }
    }
    // A missing tensor counts as an empty list, so a plan whose list is empty compares equal to an
    // input for which no tensor was made.
    const auto list = [](zarn_tensor * t) {
        std::vector<int32_t> v(t ? (size_t) t->ne[0] : 0);
        if (t) {
            zarn_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
        }
        return v;
    };
    EXPECT_EQ(list(inp->csa.state_read_idxs), ctx->get_csa_plan().state_read_idxs);
    EXPECT_EQ(list(inp->hca.state_persist_dst_idxs), ctx->get_hca_plan().state_persist_dst_idxs);
    EXPECT_EQ(list(inp->lid.state_snapshot_src_idxs), ctx->get_lid_plan().state_snapshot_src_idxs);
    EXPECT_STREQ(inp->lid.state_pos->name, "dsv4_lid_state_pos");
    EXPECT_EQ(inp->hca.kq_mask, nullptr) << "no HCA block before position 127";

    // Reuse depends on the shape of the new micro-batch: the same one passes, and two tokens
    // instead of five do not, as the tensors are sized for five.
    llm_graph_params gp;
    gp.ubatch = ctx->get_ubatch();
    gp.mctx   = ctx;
    EXPECT_TRUE(inp->can_reuse(gp)) << "the same micro-batch";
    gp.ubatch = make_ub(iota_pos(14, 16), one_seq(2));
    EXPECT_FALSE(inp->can_reuse(gp)) << "another token count";
    zarn_backend_buffer_free(buf);
    zarn_free(zc);
}

}  // namespace
