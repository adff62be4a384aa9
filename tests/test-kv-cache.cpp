// The KV cache: construction and layout, sequence operations, placing micro-batches, the index and
// rotation inputs, the K-shift input and the attention masks (against a brute-force rule).

#include "fixtures/memory-batches.h"
#include "fixtures/state-buffers.h"
#include "fixtures/tiny-arch.h"
#include "fixtures/zarn-abort.h"
#include "vomba-batch.h"
#include "vomba-kv-cache-iswa.h"
#include "vomba-io.h"
#include "vomba-kv-cache.h"
#include "vomba-model.h"

#include "zarn-alloc.h"
#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// A model object with the geometry the caches read; no weights.
struct test_model {
    // The tests declare the test_model before the cache built from it, so the cache is destroyed
    // first and the model outlives it. Keep that order in new tests, because make_cache hands the
    // constructor the model by reference.
    std::unique_ptr<vomba_model_tiny_fixture> model;

    // The model has four query heads and n_head_kv key/value heads. A key or value row in the
    // cache is n_head_kv * head elements wide: the defaults give 2 * 16 = 32, the row width most
    // expected sizes and offsets below are built on.
    explicit test_model(uint32_t n_layer = 2, uint32_t head = 16, uint32_t n_head_kv = 2) {
        model = std::make_unique<vomba_model_tiny_fixture>(vomba_model_default_params());
        model->arch = LLM_ARCH_VOMBA;
        vomba_hparams & hp = model->hparams;
        hp.n_layer_all       = n_layer;
        hp.n_embd            = 4 * head;
        hp.n_embd_head_k_raw = head;
        hp.n_embd_head_v_raw = head;
        hp.n_rot_raw         = head;
        hp.rope_type         = 0;
        // Just the first n_layer entries of the per-layer arrays are filled, so a test that needs
        // more layers has to ask for them here rather than raise n_layer_all later.
        for (uint32_t il = 0; il < n_layer; ++il) {
            hp.n_head_arr[il]    = 4;
            hp.n_head_kv_arr[il] = n_head_kv;
        }
    }

    // Gives write access to the hyperparameters. The tests change them before constructing a
    // cache, because the constructor is what turns them into a layout, such as the layer split and
    // the window size of the sliding-window pair.
    vomba_hparams & hp() { return model->hparams; }
};

// Defaults describe the plainest cache: one shared stream of 32 cells, one sequence, F16 tensors,
// transposed values and no sliding window. A test sets just the fields it is about.
struct cache_opts {
    zarn_type      type_k    = ZARN_TYPE_F16;
    zarn_type      type_v    = ZARN_TYPE_F16;
    bool           v_trans   = true;
    bool           unified   = true;
    uint32_t       kv_size   = 32;
    uint32_t       n_seq_max = 1;
    // kv_size has to be a multiple of this value, or the constructor aborts. The default of 1
    // accepts any cell count.
    uint32_t       n_pad     = 1;
    uint32_t       n_swa     = 0;
    vomba_swa_type swa_type  = VOMBA_SWA_TYPE_NONE;

    // Returns true for the layers that get cells. Left empty, the cache takes every layer, which
    // is what construction_layout sees with layers 0 and 1.
    vomba_memory_i::layer_filter_cb filter;
    // Returns the layer whose tensors are to be shared, or -1 for a layer that owns its tensors.
    vomba_memory_i::layer_reuse_cb  reuse;
};

// Passes the model's own hyperparameters, so edits made through hp() are seen. The literal false
// and the two nullptr arguments are the same for each cache built here; a test that needs them to
// vary must extend cache_opts.
std::unique_ptr<vomba_kv_cache> make_cache(const test_model & m, const cache_opts & o) {
    return std::make_unique<vomba_kv_cache>(*m.model, m.model->hparams, o.type_k, o.type_v, o.v_trans, false,
                                            o.unified, o.kv_size, o.n_seq_max, o.n_pad, o.n_swa, o.swa_type, nullptr,
                                            o.filter, o.reuse, nullptr);
}

// A micro-batch built straight from per-token positions and sequence lists.
struct ub_spec {
    // The length of this list is the token count of the micro-batch.
    std::vector<vomba_pos>                 pos;
    // One list per token, so it needs at least as many entries as pos. The order inside a list
    // matters: the attention mask goes by the first id.
    std::vector<std::vector<vomba_seq_id>> seqs;
    // Left empty, the plane repeats the token's position. When given, it needs one value per
    // token.
    std::vector<vomba_pos>                 y; // plane 1 (with n_pos >= 3)
    std::vector<vomba_pos>                 x; // plane 2
    // Number of position planes. Planes 1 and 2 are filled from 3 upwards; with 4, as the
    // two-dimensional tests use, the last plane stays zero.
    uint32_t                               n_pos = 1;

    // Needed because the other constructor would otherwise suppress the default one, and the
    // brute-force mask test fills its specification field by field.
    ub_spec() = default;
    // Not explicit, so that nested braces at the call sites convert to a ub_spec. Inside the
    // initializer list pos, seqs, y and x name the parameters, which are moved into the members of
    // the same name.
    ub_spec(std::vector<vomba_pos> pos, std::vector<std::vector<vomba_seq_id>> seqs, std::vector<vomba_pos> y = {},
            std::vector<vomba_pos> x = {}, uint32_t n_pos = 1) :
        pos(std::move(pos)), seqs(std::move(seqs)), y(std::move(y)), x(std::move(x)), n_pos(n_pos) {}
};

// Builds the backing arrays in a shared data_t first and then points the micro-batch's raw
// pointers into them. No consistency check happens here, which lets tests hand deliberately uneven
// batches to the cache.
vomba_ubatch make_ubatch(const ub_spec & s) {
    const uint32_t n = (uint32_t) s.pos.size();
    auto d = std::make_shared<vomba_ubatch::data_t>();
    d->token.assign(n, 0);
    // Positions are stored plane after plane, not token after token. With 3 tokens and 3 planes,
    // token 1 has its position at index 1, its y at index 4 and its x at index 7.
    d->pos.assign((size_t) n * s.n_pos, 0);
    for (uint32_t i = 0; i < n; ++i) {
        d->pos[i] = s.pos[i];
        if (s.n_pos >= 3) {
            d->pos[n + i]     = s.y.empty() ? s.pos[i] : s.y[i];
            d->pos[2 * n + i] = s.x.empty() ? s.pos[i] : s.x[i];
        }
    }
    // -1 marks a sequence id that does not occur in this micro-batch.
    d->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    vomba_seq_set seen;
    for (uint32_t i = 0; i < n; ++i) {
        // The ids of all tokens are flattened into one array, with a count per token. Two tokens
        // with lists {3} and {2, 3} give the counts 1, 2 and the flat array 3, 2, 3.
        d->n_seq_id.push_back((int32_t) s.seqs[i].size());
        for (vomba_seq_id id : s.seqs[i]) {
            d->seq_id_data.push_back(id);
            seen.set(id);
        }
    }
    // The per-token pointers are taken in a second pass, after seq_id_data has reached its final
    // size. Taken during the first pass, they could dangle as soon as a push_back reallocated the
    // array.
    size_t off = 0;
    for (uint32_t i = 0; i < n; ++i) {
        d->seq_id.push_back(d->seq_id_data.data() + off);
        off += s.seqs[i].size();
    }
    // Walking the ids upwards makes the unique list ascending, whatever order the tokens name them
    // in. For lists {3} and {2, 3} the list is 2, 3, with seq_idx[2] = 0 and seq_idx[3] = 1.
    for (int id = 0; id < VOMBA_MAX_SEQ; ++id) {
        if (seen.test(id)) {
            d->seq_idx[id] = (int32_t) d->seq_id_unq.size();
            d->seq_id_unq.push_back(id);
        }
    }
    d->output.assign(n, 0);

    vomba_ubatch u;
    // Set for each hand-made batch without looking at the specification, so a test using sequences
    // of unequal length still presents the batch as an equal split.
    u.equal_seqs_flag = 1;
    u.n_tokens        = n;
    u.n_seqs_unq      = (uint32_t) d->seq_id_unq.size();
    u.n_seqs          = u.n_seqs_unq;
    // Integer division: 5 tokens over 2 sequences give 2 and the remainder is dropped. The guard
    // avoids dividing by zero when the specification is empty.
    u.n_seq_tokens    = u.n_seqs ? n / u.n_seqs : 0;
    u.n_pos           = s.n_pos;
    u.token           = d->token.data();
    u.pos             = d->pos.data();
    u.n_seq_id        = d->n_seq_id.data();
    u.seq_id          = d->seq_id.data();
    u.seq_id_unq      = d->seq_id_unq.data();
    u.seq_idx         = d->seq_idx.data();
    u.output          = d->output.data();
    // Shares ownership of the arrays with the returned object. Without it, d would be released at
    // the return and the pointers set above would dangle.
    u.data            = d;
    return u;
}

// Places cells directly: token t of the micro-batch goes to cells[t] of stream strm.
void put_cells(vomba_kv_cache & kv, uint32_t strm, const std::vector<uint32_t> & cells, const ub_spec & s) {
    // Skips the slot search and the batch step, so a test can leave holes, place positions out of
    // order or occupy a single far cell. The head still moves, to one past the last cell written,
    // which several tests rely on.
    vomba_kv_cache::slot_info sinfo;
    sinfo.s0 = sinfo.s1 = strm;
    sinfo.strm = { strm };
    // One index list per stream, and there is a single stream here. The list has to be as long as
    // the token list, since entry t is the cell of token t.
    sinfo.idxs = { cells };
    kv.apply_ubatch(sinfo, make_ubatch(s));
}

// One sequence per token placed through the cache's batch step; the preparation status.
vomba_memory_status place(vomba_memory_i & kv, const test_model & m, const std::vector<vomba_pos> & pos,
                          const std::vector<vomba_seq_id> & seq, uint32_t n_ubatch, uint32_t n_seq_max) {
    return place_embd_batch(kv, m.model->vocab, pos, seq, n_ubatch, n_seq_max);
}

// Half-open: range(0, 10) yields 0 to 9, and the list is empty when a >= b.
std::vector<vomba_pos> range(vomba_pos a, vomba_pos b) {
    std::vector<vomba_pos> r;
    for (vomba_pos i = a; i < b; ++i) {
        r.push_back(i);
    }
    return r;
}

// Reads the first n cells as they lie in the stream. An unused cell reads as -1, so comparing the
// whole list checks the holes as well as the positions.
std::vector<vomba_pos> cell_positions(const vomba_kv_cache & kv, uint32_t strm, uint32_t n) {
    std::vector<vomba_pos> r;
    for (uint32_t i = 0; i < n; ++i) {
        r.push_back(kv.get_cells(strm).pos_get(i));
    }
    return r;
}

// Host-memory input tensors.
struct host_inputs {
    // Holds tensor descriptions; their data comes from alloc(). Tests that check just shapes,
    // strides and offsets leave alloc() out.
    zarn_context *        ctx = nullptr;
    zarn_backend_buffer_t buf = nullptr;

    host_inputs() {
        // Leaves room for the headers of 64 tensors, counting views. A test that builds more than
        // that in one context has to raise the number.
        zarn_init_params p = { 64 * zarn_tensor_overhead(), nullptr, true };
        ctx = zarn_init(p);
    }
    ~host_inputs() {
        // The buffer goes before the context that describes the tensors living in it. It is still
        // null in tests that only built views.
        zarn_backend_buffer_free(buf);
        zarn_free(ctx);
    }
    // Call it once, after creating the tensors that need memory and before reading their data
    // pointers. A second call would overwrite buf, and the destructor frees just the last one.
    // Views created afterwards still work for shape checks and for reaching view_src.
    void alloc() { buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx, zarn_backend_cpu_buffer_type()); }
};


//
// construction
//

TEST(kv_cache, construction_layout) {
    test_model m;
    cache_opts o;
    o.kv_size = 4096;
    o.n_pad   = 256;
    auto kv = make_cache(m, o);
    EXPECT_EQ(kv->get_size(), 4096u);
    EXPECT_EQ(kv->get_n_stream(), 1u);
    // With a shared stream the map from sequence to stream covers 256 ids even though n_seq_max is
    // 1 here. With separate streams, below, it covers exactly n_seq_max ids.
    EXPECT_EQ(kv->seq_to_stream_size(), 256u);
    zarn_tensor * k = kv->get_k_storage(1);
    EXPECT_STREQ(k->name, "cache_k_l1");
    // Two key/value heads of width 16 make a row of 32 elements; dimension 1 counts cells and
    // dimension 2 counts streams.
    EXPECT_EQ(k->ne[0], 32);
    EXPECT_EQ(k->ne[1], 4096);
    EXPECT_EQ(k->ne[2], 1);
    // 2 layers * 32 elements * 4096 cells * 2 bytes for F16 = 524288 bytes. The value tensors have
    // the same width and type, hence the same sum.
    EXPECT_EQ(kv->size_k_bytes(), 2u * 32 * 4096 * 2);
    EXPECT_EQ(kv->size_v_bytes(), 2u * 32 * 4096 * 2);
    EXPECT_EQ(kv->size_k_idx_bytes(), 0u);
    EXPECT_EQ(kv->get_layer_ids(), (std::vector<uint32_t>{ 0, 1 }));
    const auto bd = kv->memory_breakdown();
    // One buffer type holds everything, so its entry must equal the total. The comparison with the
    // tensor sizes is >= because a buffer may carry alignment or padding on top.
    ASSERT_EQ(bd.size(), 1u);
    EXPECT_EQ(bd.begin()->second, kv->total_size());
    EXPECT_GE(kv->total_size(), kv->size_k_bytes() + kv->size_v_bytes());
    EXPECT_TRUE(kv->get_can_shift());

    // Without the shared stream each of the four sequences gets a stream of its own: sequence 3
    // maps to stream 3, and the key tensor grows a third dimension of 4.
    cache_opts o4;
    o4.unified   = false;
    o4.n_seq_max = 4;
    auto kv4 = make_cache(m, o4);
    EXPECT_EQ(kv4->get_n_stream(), 4u);
    EXPECT_EQ(kv4->seq_to_stream_size(), 4u);
    EXPECT_EQ(kv4->seq_to_stream_of(3), 3u);
    EXPECT_EQ(kv4->get_k_storage(0)->ne[2], 4);
}

TEST(kv_cache, layer_filter_and_reuse) {
    test_model m(3);
    cache_opts o;
    // The filter removes layer 1, and layer 2 is redirected to layer 0. The id list still names
    // layer 2, although it owns no tensor.
    o.filter = [](int32_t il) { return il != 1; };
    o.reuse  = [](int32_t il) { return il == 2 ? 0 : -1; };
    auto kv = make_cache(m, o);
    EXPECT_EQ(kv->get_layer_ids(), (std::vector<uint32_t>{ 0, 2 }));
    // layer 2 reads layer 0's entry
    EXPECT_EQ(kv->get_k_storage(2), kv->get_k_storage(0));
    // A filtered layer has no entry at all, so asking for it throws instead of returning null.
    EXPECT_THROW(kv->get_k_storage(1), std::out_of_range);
}

TEST(kv_cache, construction_assertions) {
    test_model m;
    // A failed assertion aborts the process, so the construction runs in a child process and the
    // parent inspects how it ended.
    abort_result r = run_in_child([&] {
        cache_opts o;
        // 4000 = 15 * 256 + 160, so the size is not a multiple of the padding and the constructor
        // must refuse it.
        o.kv_size = 4000;
        o.n_pad   = 256;
        make_cache(m, o);
    });
    EXPECT_TRUE(r.aborted);
    // strip_line replaces the source line number by #, which keeps the expected text valid when
    // code moves in the asserting file.
    EXPECT_EQ(strip_line(r.message), "src/vomba-kv-cache:#: ZARN_ASSERT(kv_size % n_pad == 0) failed");

    // a sequence id past the streams is a caller's error: refused with a log line, the cache unchanged
    r = run_in_child([&] {
        cache_opts o;
        o.unified   = false;
        o.n_seq_max = 4;
        auto kv = make_cache(m, o);
        // Four separate streams accept ids 0 to 3, and -1 where all sequences are meant. Ids 4 and
        // 200 must give false or -1. The child reports a wrong answer by aborting, since its
        // outcome reaches the parent through r.
        if (kv->seq_rm(4, -1, -1) || kv->seq_pos_max(4) != -1 || kv->seq_pos_min(200) != -1) {
            abort();
        }
        // These return nothing, so the check is that the child gets past them and exits normally
        // with ids 4 and 255.
        kv->seq_cp(0, 4, -1, -1);
        kv->seq_add(4, -1, -1, 3);
        kv->seq_keep(255);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.err.find("seq_rm: invalid seq_id = 4, not in [-1, 4)"), std::string::npos) << r.err;
}

//
// sequence operations
//

struct seq_op_case {
    // Each case starts from the same cache: positions 0 to 9 of sequence 0 in cells 0 to 9, head
    // at 10, sequence 1 empty. The other fields describe the state after op has run on it.
    const char *                           why;
    std::function<bool(vomba_kv_cache &)> op; // returns the operation's result (true for void ones)
    bool                                   result;
    std::vector<vomba_pos>                 cells;  // positions of cells 0..11
    // Expected place where the next slot search starts, which shows whether an operation freed
    // cells or reset the search.
    uint32_t                               head;
    // Smallest and largest position of sequences 0 and 1. The value is -1 when a sequence holds no
    // cell.
    vomba_pos                              min0, max0, min1, max1;
    // Whether a position change is still waiting to be applied to the stored keys.
    bool                                   has_shift;
};

// The starting layout, reused as the expectation of each case that must leave the cells alone.
const std::vector<vomba_pos> k_ten = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -1 };

// Ranges are half-open and a negative end is open, so copying [2, 5) gives sequence 1 the
// positions 2 to 4. Removal pulls the head back to the first freed cell: freeing cells 3 to 5
// moves it from 10 to 3. A non-zero shift that frees nothing sends the head to 0, even when no
// cell is in range. Shifting by -3 would make positions 0 to 2 negative, so those cells are
// emptied. Division leaves the head where it was.
const seq_op_case k_seq_op_cases[] = {
    { "remove everything", [](vomba_kv_cache & kv) { return kv.seq_rm(-1, -1, -1); }, true,
      std::vector<vomba_pos>(12, -1), 0, -1, -1, -1, -1, false },
    { "empty range", [](vomba_kv_cache & kv) { return kv.seq_rm(0, 5, 5); }, true, k_ten, 10, 0, 9, -1, -1, false },
    { "reversed range", [](vomba_kv_cache & kv) { return kv.seq_rm(0, 7, 3); }, true, k_ten, 10, 0, 9, -1, -1, false },
    { "a hole in the middle", [](vomba_kv_cache & kv) { return kv.seq_rm(0, 3, 6); }, true,
      { 0, 1, 2, -1, -1, -1, 6, 7, 8, 9, -1, -1 }, 3, 0, 9, -1, -1, false },
    { "the tail, open end", [](vomba_kv_cache & kv) { return kv.seq_rm(0, 8, -1); }, true,
      { 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1 }, 8, 0, 7, -1, -1, false },
    { "another sequence's range removes nothing", [](vomba_kv_cache & kv) { return kv.seq_rm(1, -1, -1); }, true,
      k_ten, 10, 0, 9, -1, -1, false },
    { "copy into sequence 1 shares the cells", [](vomba_kv_cache & kv) { kv.seq_cp(0, 1, -1, -1); return true; }, true,
      k_ten, 10, 0, 9, 0, 9, false },
    { "copy a range", [](vomba_kv_cache & kv) { kv.seq_cp(0, 1, 2, 5); return true; }, true, k_ten, 10, 0, 9, 2, 4,
      false },
    { "shift back by 3 drops the first three", [](vomba_kv_cache & kv) { kv.seq_add(0, 0, -1, -3); return true; },
      true, { -1, -1, -1, 0, 1, 2, 3, 4, 5, 6, -1, -1 }, 0, 0, 6, -1, -1, true },
    { "shift forward a range", [](vomba_kv_cache & kv) { kv.seq_add(0, 5, -1, 10); return true; }, true,
      { 0, 1, 2, 3, 4, 15, 16, 17, 18, 19, -1, -1 }, 0, 0, 19, -1, -1, true },
    { "shift by 0 keeps the head", [](vomba_kv_cache & kv) { kv.seq_add(0, 0, -1, 0); return true; }, true, k_ten, 10,
      0, 9, -1, -1, false },
    { "shift over a range without cells resets the head", [](vomba_kv_cache & kv) { kv.seq_add(0, 50, 60, 5); return true; },
      true, k_ten, 0, 0, 9, -1, -1, false },
    { "divide by 2", [](vomba_kv_cache & kv) { kv.seq_div(0, 0, -1, 2); return true; }, true,
      { 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, -1, -1 }, 10, 0, 4, -1, -1, true },
    { "divide by 1 changes nothing", [](vomba_kv_cache & kv) { kv.seq_div(0, 0, -1, 1); return true; }, true, k_ten, 10,
      0, 9, -1, -1, false },
    { "divide by 0 is refused", [](vomba_kv_cache & kv) { kv.seq_div(0, 0, -1, 0); return true; }, true, k_ten, 10, 0,
      9, -1, -1, false },
    { "keep sequence 1 forgets sequence 0", [](vomba_kv_cache & kv) { kv.seq_keep(1); return true; }, true,
      std::vector<vomba_pos>(12, -1), 0, -1, -1, -1, -1, false },
    { "keep sequence 0", [](vomba_kv_cache & kv) { kv.seq_keep(0); return true; }, true, k_ten, 10, 0, 9, -1, -1, false },
    { "clear", [](vomba_kv_cache & kv) { kv.clear(true); return true; }, true, std::vector<vomba_pos>(12, -1), 0, -1, -1,
      -1, -1, false },
};

TEST(kv_cache, sequence_operations) {
    test_model m;
    // A new cache for each case, so no case sees the head, pending shifts or shared cells left by
    // an earlier one.
    for (const seq_op_case & c : k_seq_op_cases) {
        SCOPED_TRACE(c.why);
        cache_opts o;
        // Some cases copy into, remove or keep sequence 1, so the cache must accept two sequences.
        o.n_seq_max = 2;
        auto kv = make_cache(m, o);
        // A micro-batch limit of 4 splits the ten tokens into several micro-batches, which must
        // still land one after the other in cells 0 to 9.
        ASSERT_EQ(place(*kv, m, range(0, 10), std::vector<vomba_seq_id>(10, 0), 4, 2), VOMBA_MEMORY_STATUS_SUCCESS);
        ASSERT_EQ(kv->get_head(0), 10u);

        // Starts capturing after the setup, so that the count of error lines further down covers
        // just the operation under test.
        log_capture log;
        EXPECT_EQ(c.op(*kv), c.result);
        EXPECT_EQ(cell_positions(*kv, 0, 12), c.cells);
        EXPECT_EQ(kv->get_head(0), c.head);
        EXPECT_EQ(kv->seq_pos_min(0), c.min0);
        EXPECT_EQ(kv->seq_pos_max(0), c.max0);
        EXPECT_EQ(kv->seq_pos_min(1), c.min1);
        EXPECT_EQ(kv->seq_pos_max(1), c.max1);
        EXPECT_EQ(kv->get_has_shift(), c.has_shift);
        // The case is selected by its description, so this string and the one in the table must
        // stay equal for the log line to be checked.
        if (std::string(c.why) == "divide by 0 is refused") {
            const auto errors = log.at(ZARN_LOG_LEVEL_ERROR);
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], "seq_div: invalid divisor d = 0 for sequence 0, positions left unchanged\n");
        }
    }
}

TEST(kv_cache, shift_amounts_per_cell) {
    test_model m;
    auto kv = make_cache(m, cache_opts{});
    ASSERT_EQ(place(*kv, m, range(0, 10), std::vector<vomba_seq_id>(10, 0), 16, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    // The two operations run without an update in between, so their changes must add up per cell.
    // Cells 0 to 2 would become negative and are emptied, which also clears their shift.
    kv->seq_add(0, 0, -1, -3);
    kv->seq_div(0, 0, -1, 2);
    const vomba_kv_cells & cells = kv->get_cells(0);
    // cell 9: 9 - 3 = 6, then 6 / 2 = 3: shift -6
    EXPECT_EQ(cells.pos_get(9), 3);
    EXPECT_EQ(cells.get_shift(9), -6);
    EXPECT_EQ(cells.get_shift(0), 0); // emptied

    host_inputs in;
    // One 32-bit entry per cell of the stream, used or not; the default cache has 32 cells.
    zarn_tensor * shift = zarn_new_tensor_1d(in.ctx, ZARN_TYPE_I32, 32);
    in.alloc();
    kv->set_input_k_shift(shift);
    const int32_t * d = (const int32_t *) shift->data;
    EXPECT_EQ(d[0], 0);
    // Cell 3 goes from 3 to 0 by the shift, and 0 / 2 = 0 adds nothing, so the total stays -3.
    EXPECT_EQ(d[3], -3); // 0 - 3 + ... : position 0 of cell 3 stays 0 after dividing
    EXPECT_EQ(d[9], -6);
    // Cell 20 was not used at any point, and its entry must still be written as 0.
    EXPECT_EQ(d[20], 0);
}

TEST(kv_cache, streams_are_independent) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 3;
    o.kv_size   = 16;
    auto kv = make_cache(m, o);
    // Sequence 0 gets two tokens, sequence 1 two and sequence 2 one, each in its own stream. The
    // largest positions are therefore 1, 1 and 0.
    ASSERT_EQ(place(*kv, m, { 0, 1, 0, 1, 0 }, { 0, 0, 1, 1, 2 }, 8, 3), VOMBA_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(kv->seq_pos_max(0), 1);
    EXPECT_EQ(kv->seq_pos_max(1), 1);
    EXPECT_EQ(kv->seq_pos_max(2), 0);
    // With separate streams this works inside the stream of sequence 2, so sequences 0 and 1 keep
    // their cells. In a shared stream the same call drops the other sequences, as the case keeping
    // sequence 1 shows.
    kv->seq_keep(2);
    EXPECT_EQ(kv->seq_pos_max(0), 1);
    EXPECT_EQ(kv->seq_pos_max(1), 1);
    // Removing sequence 1 must empty its stream and leave the stream of sequence 0 alone.
    kv->seq_rm(1, -1, -1);
    EXPECT_EQ(kv->seq_pos_max(0), 1);
    EXPECT_EQ(kv->seq_pos_max(1), -1);

    // a partial copy across streams cannot be done: refused, the target stream unchanged
    kv->seq_cp(0, 1, 10, 20);
    EXPECT_EQ(kv->seq_pos_max(1), -1);
}

TEST(kv_cache, cross_stream_copy_runs_in_the_update) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 2;
    o.kv_size   = 8;
    // F32 lets the test write and read the tensors as plain floats without converting.
    o.type_k    = ZARN_TYPE_F32;
    o.type_v    = ZARN_TYPE_F32;
    auto kv = make_cache(m, o);

    // empty cache: no update
    EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), VOMBA_MEMORY_STATUS_NO_UPDATE);

    ASSERT_EQ(place(*kv, m, { 0, 1, 2 }, { 0, 0, 0 }, 8, 2), VOMBA_MEMORY_STATUS_SUCCESS);
    zarn_tensor * k = kv->get_k_storage(0);
    // 32 elements * 8 cells = 256 floats, the keys of one whole stream in layer 0. The values are
    // distinct and non-zero, so a missing or misplaced copy shows up.
    std::vector<float> row(32 * 8);
    for (size_t i = 0; i < row.size(); ++i) {
        row[i] = (float) i + 0.5f;
    }
    zarn_backend_tensor_set(k, row.data(), 0, row.size() * sizeof(float));

    // The cells of stream 1 are taken over at once, which is why the position and the head can be
    // checked right away. The tensor data waits for the update below.
    kv->seq_cp(0, 1, -1, -1);
    EXPECT_EQ(kv->seq_pos_max(1), 2);
    EXPECT_EQ(kv->get_head(1), kv->get_head(0));

    auto up = kv->init_update(nullptr, false);
    ASSERT_EQ(up->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    // Carries out the waiting copy of the tensor data from stream 0 to stream 1.
    EXPECT_TRUE(up->apply());
    std::vector<float> got(row.size());
    // The read starts 256 floats, or 1024 bytes, into the tensor, which is where stream 1 begins.
    zarn_backend_tensor_get(k, got.data(), row.size() * sizeof(float), got.size() * sizeof(float));
    EXPECT_EQ(got, row);
    // the copies were handed over
    EXPECT_EQ(kv->init_update(nullptr, false)->get_status(), VOMBA_MEMORY_STATUS_NO_UPDATE);
}

//
// placing micro-batches
//

TEST(kv_cache, consecutive_micro_batches) {
    test_model m;
    cache_opts o;
    o.kv_size = 8;
    auto kv = make_cache(m, o);
    ASSERT_EQ(place(*kv, m, { 0, 1, 2 }, { 0, 0, 0 }, 8, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(cell_positions(*kv, 0, 8), (std::vector<vomba_pos>{ 0, 1, 2, -1, -1, -1, -1, -1 }));
    EXPECT_EQ(kv->get_head(0), 3u);
    // The second batch must continue at the head left by the first, cell 3, rather than search
    // from cell 0.
    ASSERT_EQ(place(*kv, m, { 3, 4 }, { 0, 0 }, 8, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(cell_positions(*kv, 0, 8), (std::vector<vomba_pos>{ 0, 1, 2, 3, 4, -1, -1, -1 }));
    EXPECT_EQ(kv->get_head(0), 5u);
}

TEST(kv_cache, find_slot_with_and_without_contiguity) {
    test_model m;
    cache_opts o;
    o.kv_size = 8;
    auto kv = make_cache(m, o);
    // Cells 1 and 3 stay free and the last token goes to cell 7, which puts the head at the end of
    // the stream.
    put_cells(*kv, 0, { 0, 2, 4, 5, 6, 7 }, { { 0, 1, 2, 3, 4, 5 }, std::vector<std::vector<vomba_seq_id>>(6, { 0 }) });
    vomba_ubatch u = make_ubatch({ { 6, 7 }, { { 0 }, { 0 } } });
    // the head is at 8 now: the search wraps and finds the two holes
    auto s = kv->find_slot(u, false);
    // An empty slot_info is how find_slot reports that there is no room, so this has to be checked
    // before idxs[0] is read.
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s.idxs[0], (std::vector<uint32_t>{ 1, 3 }));
    // Two neighbouring free cells are needed now, and the two holes have a width of one, so the
    // search must come back empty.
    EXPECT_TRUE(kv->find_slot(u, true).empty());
}

TEST(kv_cache, far_head_restarts_at_zero) {
    test_model m;
    cache_opts o;
    o.kv_size = 128;
    auto kv = make_cache(m, o);
    put_cells(*kv, 0, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }, { range(0, 10), std::vector<std::vector<vomba_seq_id>>(10, { 0 }) });
    // A single token in cell 99 drags the head to 100 while just 11 cells are in use, leaving a
    // long free stretch behind it.
    put_cells(*kv, 0, { 99 }, { { 10 }, { { 0 } } });
    ASSERT_EQ(kv->get_head(0), 100u);
    // 100 > 11 used + 2 * 4
    auto s = kv->find_slot(make_ubatch({ { 11, 12, 13, 14 }, std::vector<std::vector<vomba_seq_id>>(4, { 0 }) }), false);
    ASSERT_FALSE(s.empty());
    // Searching on from the head would have given cells 100 to 103. Restarting at 0 passes the ten
    // used cells and takes 10 to 13, which keeps the used part of the stream short.
    EXPECT_EQ(s.idxs[0], (std::vector<uint32_t>{ 10, 11, 12, 13 }));
}

TEST(kv_cache, sliding_window_reuses_masked_cells) {
    test_model m;
    // The same full cache is tried with and without a window; the second run shows that the reuse
    // comes from the window rule and not from the slot search itself.
    for (vomba_swa_type t : { VOMBA_SWA_TYPE_STANDARD, VOMBA_SWA_TYPE_NONE }) {
        SCOPED_TRACE(vomba_swa_type_name(t));
        cache_opts o;
        o.kv_size  = 8;
        o.n_swa    = 4;
        o.swa_type = t;
        auto kv = make_cache(m, o);
        // Fills all eight cells, so one more token can be placed only by overwriting.
        ASSERT_EQ(place(*kv, m, range(0, 8), std::vector<vomba_seq_id>(8, 0), 8, 1), VOMBA_MEMORY_STATUS_SUCCESS);
        ASSERT_EQ(kv->get_head(0), 8u);
        const vomba_memory_status st = place(*kv, m, { 8 }, { 0 }, 8, 1);
        if (t == VOMBA_SWA_TYPE_STANDARD) {
            EXPECT_EQ(st, VOMBA_MEMORY_STATUS_SUCCESS);
            // Position 8 is 8 steps away from position 0, beyond the window of 4, so cell 0 may be
            // overwritten. The search wraps from the end to cell 0 and leaves the head at 1.
            EXPECT_EQ(cell_positions(*kv, 0, 8), (std::vector<vomba_pos>{ 8, 1, 2, 3, 4, 5, 6, 7 }));
            EXPECT_EQ(kv->seq_pos_min(0), 1);
            EXPECT_EQ(kv->get_head(0), 1u);
        } else {
            // Without a window each cell still counts, so the placement fails and must leave cells
            // and head as they were.
            EXPECT_EQ(st, VOMBA_MEMORY_STATUS_FAILED_PREPARE);
            EXPECT_EQ(cell_positions(*kv, 0, 8), range(0, 8));
            EXPECT_EQ(kv->get_head(0), 8u);
        }
    }
}

TEST(kv_cache, overwritten_cells_purge_older_positions) {
    test_model m;
    cache_opts o;
    o.kv_size  = 4;
    o.n_swa    = 2;
    o.swa_type = VOMBA_SWA_TYPE_STANDARD;
    auto kv = make_cache(m, o);
    // cell 0 holds position 2 of sequence 0, cells 1..3 positions 0, 1 and 3
    put_cells(*kv, 0, { 0, 1, 2, 3 }, { { 2, 0, 1, 3 }, std::vector<std::vector<vomba_seq_id>>(4, { 0 }) });
    // Drops position 3 in cell 3. The cells now hold 2, 0, 1 and nothing, with 2 as the newest
    // position.
    kv->seq_rm(0, 3, 4);
    // position 4 overwrites cell 0
    put_cells(*kv, 0, { 0 }, { { 4 }, { { 0 } } });
    // cell 0 lost position 2, so positions 0 and 1 (older) went too
    EXPECT_EQ(cell_positions(*kv, 0, 4), (std::vector<vomba_pos>{ 4, -1, -1, -1 }));
    // Keeping 0 and 1 after losing 2 would leave a gap inside the sequence's span. After the purge
    // the smallest position is the new token's.
    EXPECT_EQ(kv->seq_pos_min(0), 4);
}

TEST(kv_cache, failed_trial_restores_cells_and_heads) {
    test_model m;
    cache_opts o;
    o.kv_size = 8;
    auto kv = make_cache(m, o);
    ASSERT_EQ(place(*kv, m, range(0, 6), std::vector<vomba_seq_id>(6, 0), 8, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    // Copied before the failing call so that the whole layout can be compared afterwards, not just
    // the counters.
    const auto before = cell_positions(*kv, 0, 8);
    // two micro-batches of 2: the first fits, the second does not
    EXPECT_EQ(place(*kv, m, range(6, 10), std::vector<vomba_seq_id>(4, 0), 2, 1), VOMBA_MEMORY_STATUS_FAILED_PREPARE);
    // The first micro-batch is tried in cells 6 and 7 before the second one turns out not to fit.
    // Both the cells and the head must return to the state before the trial, otherwise the cache
    // would hold tokens that are not computed.
    EXPECT_EQ(cell_positions(*kv, 0, 8), before);
    EXPECT_EQ(kv->get_head(0), 6u);
    EXPECT_EQ(kv->seq_pos_max(0), 5);
}

TEST(kv_cache, several_streams_one_group_each) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 2;
    o.kv_size   = 8;
    auto kv = make_cache(m, o);
    // Six tokens over two sequences make groups of 3. The cell numbers are counted inside each
    // stream, so both groups get cells 0, 1 and 2.
    vomba_ubatch u = make_ubatch({ { 0, 1, 2, 0, 1, 2 }, { { 0 }, { 0 }, { 0 }, { 1 }, { 1 }, { 1 } } });
    auto s = kv->find_slot(u, false);
    ASSERT_EQ(s.n_stream(), 2u);
    EXPECT_EQ(s.strm, (std::vector<uint32_t>{ 0, 1 }));
    EXPECT_EQ(s.idxs[0], (std::vector<uint32_t>{ 0, 1, 2 }));
    EXPECT_EQ(s.idxs[1], (std::vector<uint32_t>{ 0, 1, 2 }));
    EXPECT_EQ(s.s0, 0u);
    EXPECT_EQ(s.s1, 1u);

    abort_result r = run_in_child([&] {
        // 7 tokens over 2 sequences leave a remainder of 1, so they cannot be cut into groups of
        // equal length and the assertion must fire.
        vomba_ubatch bad = make_ubatch({ { 0, 1, 2, 3, 0, 1, 2 }, { { 0 }, { 0 }, { 0 }, { 0 }, { 1 }, { 1 }, { 1 } } });
        kv->find_slot(bad, false);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "src/vomba-kv-cache:#: ZARN_ASSERT(n_tokens % ubatch.n_seqs_unq == 0) failed");
}

TEST(kv_cache, full_reservation_context) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 3;
    o.kv_size   = 16;
    auto kv = make_cache(m, o);
    // Gives a context for the largest case without placing a batch: all 16 cells and all three
    // streams, although the cache is empty.
    auto full = kv->init_full();
    ASSERT_EQ(full->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    // init_full returns the general interface; the cast reaches the calls specific to this cache,
    // such as get_n_kv and get_k.
    auto * c = static_cast<vomba_kv_cache_context *>(full.get());
    EXPECT_EQ(c->get_n_kv(), 16u);
    host_inputs in;
    zarn_tensor * k = c->get_k(in.ctx, 0);
    EXPECT_EQ(k->ne[3], 3);
    EXPECT_EQ(k->ne[2], 16);
}

//
// views and inputs
//

struct n_kv_case {
    uint32_t     kv_size;
    uint32_t     n_pad;
    // The unsigned form of -1 is the marker for an empty cache, and the loop below skips the
    // placement for it.
    uint32_t     last_used; // index of the last used cell, or -1
    uint32_t     want;
    const char * why;
};

// The expected counts follow one rule: the number of cells up to the last used one, rounded up to
// a step of at least 256, at least one step, then cut to the cache size. Cell 300 means 301 cells
// and gives 512. With a padding of 1024 the step is 1024, so the same cell gives 1024.
const n_kv_case k_n_kv_cases[] = {
    { 100, 1, (uint32_t) -1, 100, "no used cell: 256 cut to the cell count" },
    { 1024, 1, (uint32_t) -1, 256, "no used cell: at least 256" },
    { 1024, 1, 300, 512, "cells up to 300 round up to 512" },
    { 2048, 1024, 300, 1024, "the padding is the step when larger" },
    { 1024, 1, 1023, 1024, "never beyond the cell count" },
};

TEST(kv_cache, cells_spanned) {
    test_model m;
    for (const n_kv_case & c : k_n_kv_cases) {
        SCOPED_TRACE(c.why);
        cache_opts o;
        o.kv_size = c.kv_size;
        o.n_pad   = c.n_pad;
        auto kv = make_cache(m, o);
        if (c.last_used != (uint32_t) -1) {
            // One token in a single cell is enough, since the result depends on the index of the
            // last used cell and not on how many are used.
            put_cells(*kv, 0, { c.last_used }, { { 0 }, { { 0 } } });
        }
        // Tells get_n_kv which streams to look at; here that is stream 0.
        vomba_kv_cache::slot_info s;
        s.strm = { 0 };
        s.idxs = { { 0 } };
        EXPECT_EQ(kv->get_n_kv(s), c.want);
    }
}

TEST(kv_cache, views_over_streams) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 4;
    o.kv_size   = 16;
    auto kv = make_cache(m, o);
    vomba_kv_cache::slot_info s;
    // Selects streams 2 and 3, so the views have to start past streams 0 and 1 and span two of
    // them.
    s.s0   = 2;
    s.s1   = 3;
    s.strm = { 2, 3 };
    s.idxs = { { 0 }, { 0 } };
    host_inputs in;
    // Asks for 8 of the 16 cells. The dimensions of the key view are head width, heads, cells and
    // streams.
    zarn_tensor * k = kv->get_k(in.ctx, 0, 8, s);
    EXPECT_EQ(k->ne[0], 16);
    EXPECT_EQ(k->ne[1], 2);
    EXPECT_EQ(k->ne[2], 8);
    EXPECT_EQ(k->ne[3], 2);
    // Skips two streams of 32 elements * 16 cells * 2 bytes, which is 2048 bytes.
    EXPECT_EQ(k->view_offs, 2u * 32 * 16 * 2);
    zarn_tensor * v = kv->get_v(in.ctx, 0, 8, s);
    // transposed: dimension 0 runs over cells
    EXPECT_EQ(v->ne[0], 8);
    EXPECT_EQ(v->ne[1], 2);
    EXPECT_EQ(v->ne[2], 16);
    // One head spans 16 cells * 16 channels * 2 bytes = 512 bytes. One channel spans 16 cells * 2
    // bytes = 32 bytes. Both strides use the full 16 cells of the stream, not the 8 that are
    // viewed.
    EXPECT_EQ(v->nb[1], 16u * 16 * 2);
    EXPECT_EQ(v->nb[2], 16u * 2);
}

TEST(kv_cache, write_indices) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 2;
    o.kv_size   = 16;
    o.v_trans   = false;
    auto kv = make_cache(m, o);
    vomba_ubatch u = make_ubatch({ { 0, 0 }, { { 0 }, { 1 } } });

    host_inputs in;
    // Creates the index tensor with one 64-bit entry per token; the micro-batch matters for the
    // token count here.
    zarn_tensor * ki = kv->build_input_k_idxs(in.ctx, u);
    in.alloc();
    // Read after alloc(), because the tensor has no memory before it.
    const int64_t * d = (const int64_t *) ki->data;

    vomba_kv_cache::slot_info s;
    s.strm = { 0, 1 };
    s.idxs = { { 2 }, { 5 } };
    // An index is stream * cells per stream + cell. Token 0 in stream 0, cell 2 gives 2; token 1
    // in stream 1, cell 5 gives 16 + 5 = 21.
    kv->set_input_k_idxs(ki, &u, s);
    EXPECT_EQ(d[0], 2);
    EXPECT_EQ(d[1], 16 + 5);
    // Swapping the streams while keeping the cells must move the stream offset to the other token:
    // 16 + 2 = 18 and 5.
    s.strm = { 1, 0 };
    kv->set_input_k_idxs(ki, &u, s);
    EXPECT_EQ(d[0], 16 + 2);
    EXPECT_EQ(d[1], 5);
}

TEST(kv_cache, transposed_value_indices) {
    test_model m(1, 4, 2); // value width 8
    cache_opts o;
    o.kv_size = 16;
    auto kv = make_cache(m, o);
    vomba_ubatch u = make_ubatch({ { 0 }, { { 0 } } });
    host_inputs in;
    zarn_tensor * vi = kv->build_input_v_idxs(in.ctx, u);
    // Transposed values are not contiguous per token, so each channel needs its own index: 1 token
    // * 8 channels.
    EXPECT_EQ(vi->ne[0], 8);
    in.alloc();
    vomba_kv_cache::slot_info s;
    s.strm = { 0 };
    s.idxs = { { 3 } };
    kv->set_input_v_idxs(vi, &u, s);
    const int64_t * d = (const int64_t *) vi->data;
    for (int c = 0; c < 8; ++c) {
        // Each channel is a run of 16 cells, so cell 3 appears once per run: 3, 19, 35 and so on
        // up to 3 + 16 * 7 = 115.
        EXPECT_EQ(d[c], 3 + 16 * c);
    }
}

struct rot_case {
    uint32_t     head;
    zarn_type    type_k;
    // Value given to the switch while the cache is built, or nullptr to leave it unset.
    const char * env;
    bool         rot;
    // Side of the square rotation matrix; 0 when no matrix is expected.
    int64_t      side;
    const char * why;
};

// In these cases the side is the largest power of two that divides the head width: 192 = 64 * 3
// gives 64, while 256 divides itself. The two last rows show that the switch goes by its value and
// not by being set.
const rot_case k_rot_cases[] = {
    { 64, ZARN_TYPE_Q8_0, nullptr, true, 64, "quantized keys of width 64" },
    { 64, ZARN_TYPE_F16, nullptr, false, 0, "plain keys are not rotated" },
    { 192, ZARN_TYPE_Q8_0, nullptr, true, 64, "192 gives 64" },
    { 256, ZARN_TYPE_Q8_0, nullptr, true, 256, "256 gives 256" },
    { 64, ZARN_TYPE_Q8_0, "0", true, 64, "the switch at 0 does not disable" },
    { 64, ZARN_TYPE_Q8_0, "1", false, 0, "the switch at 1 disables" },
};

TEST(kv_cache, key_rotation) {
    for (const rot_case & c : k_rot_cases) {
        SCOPED_TRACE(c.why);
        test_model m(1, c.head, 1);
        cache_opts o;
        o.type_k  = c.type_k;
        o.type_v  = ZARN_TYPE_F16;
        o.kv_size = 32;
        if (c.env) {
            // The variable has to be in place before the constructor runs, because it is removed
            // again right after it and still decides the result.
            setenv("VOMBA_ATTN_ROT_DISABLE", c.env, 1);
        }
        auto kv = make_cache(m, o);
        // Cleared before the first expectation, so that neither a later case nor another test
        // inherits the setting, even when an assertion leaves this test early.
        unsetenv("VOMBA_ATTN_ROT_DISABLE");
        EXPECT_EQ(kv->get_attn_rot_k(), c.rot);
        // The value type is F16 in each case, so there is no value rotation and no input tensor
        // for it either.
        EXPECT_FALSE(kv->get_attn_rot_v());
        host_inputs in;
        zarn_tensor * r = kv->build_input_k_rot(in.ctx);
        EXPECT_EQ(kv->build_input_v_rot(in.ctx), nullptr);
        if (!c.rot) {
            EXPECT_EQ(r, nullptr);
            // Without a rotation there is no tensor to fill, so the rest of the body must not run.
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r->name, "attn_inp_k_rot");
        EXPECT_EQ(r->ne[0], c.side);
        EXPECT_EQ(r->ne[1], c.side);
        in.alloc();
        kv->set_input_k_rot(r);
        // element (i, j) = (-1)^popcount(i & j) / sqrt(d): symmetric and its own inverse
        const float * h = (const float *) r->data;
        const int64_t d = c.side;
        for (int64_t i = 0; i < d; ++i) {
            // For d = 64 the size of each element is 1/8. Element (1, 1) has one common bit and is
            // -1/8; element (3, 3) has two and is +1/8. The sides used, 64 and 256, have exact
            // square roots 8 and 16, so the floats can be compared for equality.
            for (int64_t j = 0; j < d; ++j) {
                const float want = (__builtin_popcountll((unsigned long long) (i & j)) % 2 ? -1.0f : 1.0f) / sqrtf((float) d);
                ASSERT_EQ(h[i * d + j], want) << i << "," << j;
            }
        }
    }
}

//
// attention masks
//

float ref_mask(const vomba_kv_cache & kv, const vomba_ubatch & u, uint32_t r, uint32_t j, bool causal,
               vomba_swa_type swa, uint32_t w, bool alibi) {
    // Decides one cell for one token straight from the definition, with no shortcuts, so that it
    // is an independent check on the cache's own mask code. Minus infinity hides the cell.
    const float ninf = -std::numeric_limits<float>::infinity();
    // The first sequence id of the token decides what it sees; further ids in its list are
    // ignored.
    const vomba_seq_id q = u.seq_id[r][0];
    // The cells to look at are those of the stream that this sequence maps to, so j is an index
    // inside that stream.
    const vomba_kv_cells & cells = kv.get_cells(kv.seq_to_stream_of(q));
    const vomba_pos p0 = u.pos[r];
    const vomba_pos p1 = cells.pos_get(j);
    // An empty cell, or one that does not hold the sequence, is hidden before any position rule
    // applies.
    if (p1 < 0 || !cells.seq_has(j, q)) {
        return ninf;
    }
    if (causal) {
        if (p1 > p0) {
            return ninf;
        }
        // With several planes many cells can share a position, so equal positions are ordered by y
        // and then x. A cell later in that order than the token counts as future and is hidden; an
        // equal one stays visible.
        if (u.n_pos >= 3 && p1 == p0) {
            const vomba_pos y0 = u.pos[u.n_tokens + r];
            const vomba_pos x0 = u.pos[2 * u.n_tokens + r];
            const vomba_kv_cell_ext e = cells.ext_get(j);
            if (e.y > y0 || (e.y == y0 && e.x > x0)) {
                return ninf;
            }
        }
    }
    // Signed distance from cell to token. It is negative for cells ahead of the token, which get
    // this far only when the mask is not causal.
    const long d = (long) p0 - (long) p1;
    switch (swa) {
        case VOMBA_SWA_TYPE_NONE: break;
        // With w = 5, a token at 100 sees 96 and hides 95, whose distance is exactly 5.
        case VOMBA_SWA_TYPE_STANDARD: if (d >= (long) w) return ninf; break;
        // Cells before the token's own chunk are hidden. With w = 5 and a token at 97, the chunk
        // starts at 97 / 5 * 5 = 95.
        case VOMBA_SWA_TYPE_CHUNKED: if ((long) p1 < (long) ((p0 / (long) w) * (long) w)) return ninf; break;
        // Half the window on each side, rounded down: w = 5 allows a distance of 2 either way.
        case VOMBA_SWA_TYPE_SYMMETRIC: if (d < -(long) (w / 2) || d > (long) (w / 2)) return ninf; break;
    }
    // With ALiBi the value is minus the distance. At distance 0 that is -0.0f rather than 0.0f, a
    // difference the bitwise comparison in the test does see.
    return alibi ? -(float) std::labs(d) : 0.0f;
}

// Goes through each combination of stream count, window type, causality, planes and ALiBi. For
// each one it fills a cache with random cells, builds a random micro-batch and compares each mask
// element with ref_mask.
TEST(kv_cache, mask_matches_brute_force) {
    const vomba_swa_type swa_types[] = { VOMBA_SWA_TYPE_NONE, VOMBA_SWA_TYPE_STANDARD, VOMBA_SWA_TYPE_CHUNKED,
                                         VOMBA_SWA_TYPE_SYMMETRIC };
    for (uint32_t n_stream = 1; n_stream <= 3; ++n_stream) {
        // The shared stream is tried just with n_stream == 1, where it means three sequences in
        // one stream. Otherwise each sequence has its own.
        for (int unified = 0; unified <= (n_stream == 1 ? 1 : 0); ++unified) {
            for (vomba_swa_type swa : swa_types) {
                for (int causal = 0; causal <= 1; ++causal) {
                    for (int is_2d = 0; is_2d <= 1; ++is_2d) {
                        for (int alibi = 0; alibi <= 1; ++alibi) {
                            SCOPED_TRACE(testing::Message()
                                         << "streams " << n_stream << (unified ? " unified" : "") << " swa "
                                         << vomba_swa_type_name(swa) << " causal " << causal << " 2d " << is_2d
                                         << " alibi " << alibi);
                            // A new model for each combination, because use_alibi has to be set
                            // before the cache is built.
                            test_model m;
                            m.hp().use_alibi = alibi != 0;
                            cache_opts o;
                            o.unified   = unified != 0;
                            o.n_seq_max = unified ? 3 : n_stream;
                            o.kv_size   = 48;
                            o.n_swa     = 5;
                            o.swa_type  = swa;
                            auto kv = make_cache(m, o);

                            // The seed comes from the loop variables, so a failing combination
                            // named by the trace produces the same cells and tokens again when run
                            // on its own.
                            std::mt19937 rng(7 + n_stream * 100 + unified * 50 + (int) swa * 10 + causal * 4 + is_2d * 2 + alibi);
                            auto rnd = [&](int n) { return (int) (rng() % (uint32_t) n); };
                            const uint32_t n_pos = is_2d ? 4 : 1;

                            // fill every stream's cells: positions around those of the tokens below
                            for (uint32_t s = 0; s < (unified ? 1 : n_stream); ++s) {
                                for (uint32_t j = 0; j < o.kv_size; ++j) {
                                    // Leaves about three cells in ten empty, so that holes lie
                                    // between used cells.
                                    if (rnd(10) < 3) {
                                        continue;
                                    }
                                    std::vector<vomba_seq_id> ids;
                                    // In the shared stream a cell holds a random subset of the
                                    // sequences 0 to 2, which covers cells shared by several
                                    // sequences.
                                    if (unified) {
                                        for (vomba_seq_id q = 0; q < 3; ++q) {
                                            if (rnd(2)) {
                                                ids.push_back(q);
                                            }
                                        }
                                        // An empty draw gets one random sequence, because a used
                                        // cell has to belong to at least one.
                                        if (ids.empty()) {
                                            ids.push_back(rnd(3));
                                        }
                                    } else {
                                        ids.push_back((vomba_seq_id) s);
                                    }
                                    // Three out of four positions fall in 90 to 109, around the
                                    // tokens at 95 to 104, so the window limits and equal
                                    // positions are hit often. The rest spread over 0 to 99 and
                                    // lie mostly far outside the window.
                                    const vomba_pos p = rnd(4) == 0 ? rnd(100) : 90 + rnd(20);
                                    // Places one cell per call, so its index can be chosen freely.
                                    // The y and x values are drawn in each case, but make_ubatch
                                    // stores them only when n_pos is at least 3.
                                    put_cells(*kv, s, { j }, { { p }, { ids }, { rnd(3) }, { rnd(3) }, n_pos });
                                }
                            }

                            // the micro-batch: n_stream groups of 4 tokens
                            ub_spec spec;
                            spec.n_pos = n_pos;
                            // Tokens of one stream stand next to each other, in stream order. The
                            // flat row index used in the comparison relies on this.
                            for (uint32_t g = 0; g < n_stream; ++g) {
                                for (int t = 0; t < 4; ++t) {
                                    spec.pos.push_back(95 + rnd(10));
                                    spec.y.push_back(rnd(3));
                                    spec.x.push_back(rnd(3));
                                    if (unified) {
                                        // Some tokens carry a second id, 3, which no cell holds.
                                        // The mask must follow the first id and not be disturbed
                                        // by the extra one.
                                        spec.seqs.push_back(rnd(3) == 0 ? std::vector<vomba_seq_id>{ rnd(3), 3 }
                                                                        : std::vector<vomba_seq_id>{ rnd(3) });
                                    } else {
                                        spec.seqs.push_back({ (vomba_seq_id) g });
                                    }
                                }
                            }
                            vomba_ubatch u = make_ubatch(spec);

                            host_inputs in;
                            const int64_t ns = unified ? 1 : n_stream;
                            // One row per token and one column per cell, split by stream in the
                            // last dimension. Three streams with 12 tokens give 48 x 4 x 1 x 3.
                            zarn_tensor * m32 = zarn_new_tensor_4d(in.ctx, ZARN_TYPE_F32, o.kv_size, u.n_tokens / ns, 1, ns);
                            zarn_tensor * m16 = zarn_new_tensor_4d(in.ctx, ZARN_TYPE_F16, o.kv_size, u.n_tokens / ns, 1, ns);
                            in.alloc();
                            // The same mask is written in both element types, since each has to
                            // hold the same decisions.
                            kv->set_input_kq_mask(m32, &u, causal != 0);
                            kv->set_input_kq_mask(m16, &u, causal != 0);

                            const float *       f32 = (const float *) m32->data;
                            const zarn_fp16_t * f16 = (const zarn_fp16_t *) m16->data;
                            for (uint32_t r = 0; r < u.n_tokens; ++r) {
                                for (uint32_t j = 0; j < o.kv_size; ++j) {
                                    const float want = ref_mask(*kv, u, r, j, causal != 0, swa, o.n_swa, alibi != 0);
                                    // Rows of all streams lie one after the other, so the token's
                                    // overall index finds its row. Token 5 of 12 is row 1 of
                                    // stream 1 and starts at element 5 * 48 = 240.
                                    const size_t e = (size_t) r * o.kv_size + j;
                                    // Compares the bits and not the values, so that -0.0f and 0.0f
                                    // count as different.
                                    ASSERT_EQ(memcmp(&f32[e], &want, sizeof(float)), 0)
                                        << "token " << r << " cell " << j << " got " << f32[e] << " want " << want;
                                    // The half-precision mask must hold exactly what converting
                                    // the expected float gives, including infinities and ALiBi
                                    // distances.
                                    ASSERT_EQ(f16[e], zarn_fp32_to_fp16(want)) << "token " << r << " cell " << j;
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}

struct mask_point_case {
    vomba_swa_type swa;
    uint32_t       n_swa;
    bool           causal;
    vomba_pos      token;
    vomba_pos      lo, hi; // visible cell positions [lo, hi]
    const char *   why;
};

// Limits worked out by hand. Standard window of 4 at token 10: position 7 has distance 3 and is
// visible, 6 has distance 4 and is not. Chunks of 4: 10 / 4 * 4 = 8. Symmetric 4 and 5 agree
// because both halves round to 2. Adding causality removes the part after the token.
const mask_point_case k_mask_points[] = {
    { VOMBA_SWA_TYPE_NONE, 0, true, 10, 0, 10, "causal: up to the own position" },
    { VOMBA_SWA_TYPE_NONE, 0, false, 10, 0, 15, "not causal: every cell of the sequence" },
    { VOMBA_SWA_TYPE_STANDARD, 4, true, 10, 7, 10, "standard window of 4" },
    { VOMBA_SWA_TYPE_CHUNKED, 4, true, 10, 8, 10, "chunks of 4: 8 to 10" },
    { VOMBA_SWA_TYPE_CHUNKED, 4, true, 7, 4, 7, "chunks of 4: 4 to 7" },
    { VOMBA_SWA_TYPE_SYMMETRIC, 4, false, 10, 8, 12, "symmetric 4" },
    { VOMBA_SWA_TYPE_SYMMETRIC, 5, false, 10, 8, 12, "symmetric 5" },
    { VOMBA_SWA_TYPE_SYMMETRIC, 4, true, 10, 8, 10, "symmetric and causal" },
};

TEST(kv_cache, mask_windows) {
    test_model m;
    for (const mask_point_case & c : k_mask_points) {
        SCOPED_TRACE(c.why);
        cache_opts o;
        o.kv_size  = 16;
        o.n_swa    = c.n_swa;
        o.swa_type = c.swa;
        auto kv = make_cache(m, o);
        std::vector<uint32_t> cells;
        for (uint32_t j = 0; j < 16; ++j) {
            cells.push_back(j);
        }
        // Cell j holds position j, so the limits of the table can be compared with cell indices
        // directly.
        put_cells(*kv, 0, cells, { range(0, 16), std::vector<std::vector<vomba_seq_id>>(16, { 0 }) });
        vomba_ubatch u = make_ubatch({ { c.token }, { { 0 } } });
        host_inputs in;
        zarn_tensor * mask = zarn_new_tensor_4d(in.ctx, ZARN_TYPE_F32, 16, 1, 1, 1);
        in.alloc();
        kv->set_input_kq_mask(mask, &u, c.causal);
        const float * d = (const float *) mask->data;
        for (int j = 0; j < 16; ++j) {
            // Without ALiBi a visible cell is exactly 0, so the comparison tells visible from
            // hidden for each cell, inside and outside the limits.
            EXPECT_EQ(d[j] == 0.0f, j >= c.lo && j <= c.hi) << "cell " << j;
        }
    }
}

TEST(kv_cache, mask_sequences_alibi_and_planes) {
    test_model m;
    m.hp().use_alibi = true;
    cache_opts o;
    o.kv_size   = 8;
    o.n_seq_max = 4;
    auto kv = make_cache(m, o);
    // Cell 0 belongs to sequences 1 and 3, cell 1 to sequence 3, both at position 7. The remaining
    // six cells stay empty.
    put_cells(*kv, 0, { 0, 1 }, { { 7, 7 }, { { 1, 3 }, { 3 } } });
    vomba_ubatch u = make_ubatch({ { 10, 10 }, { { 3 }, { 2, 3 } } });
    host_inputs in;
    zarn_tensor * mask = zarn_new_tensor_4d(in.ctx, ZARN_TYPE_F16, 8, 2, 1, 1);
    in.alloc();
    kv->set_input_kq_mask(mask, &u, true);
    const zarn_fp16_t * d = (const zarn_fp16_t *) mask->data;
    // In half precision 0xC200 is -3, the negated distance between token position 10 and cell
    // position 7; 0xFC00 is minus infinity.
    EXPECT_EQ(d[0], 0xC200); // -3 for a cell holding sequences 1 and 3
    EXPECT_EQ(d[1], 0xC200);
    EXPECT_EQ(d[8 + 0], 0xFC00); // first id 2: not the cells of 3
    EXPECT_EQ(d[8 + 1], 0xFC00);
    EXPECT_EQ(d[2], 0xFC00); // empty cell

    // two-plane tie-break at an equal position
    test_model m2;
    cache_opts o2;
    o2.kv_size = 4;
    auto kv2 = make_cache(m2, o2);
    // All three cells share position 5 and differ in (y, x): (2, 5), (2, 4) and (1, 9). The token
    // below is at (2, 4).
    put_cells(*kv2, 0, { 0, 1, 2 }, { { 5, 5, 5 }, { { 0 }, { 0 }, { 0 } }, { 2, 2, 1 }, { 5, 4, 9 }, 4 });
    vomba_ubatch t = make_ubatch({ { 5 }, { { 0 } }, { 2 }, { 4 }, 4 });
    host_inputs in2;
    zarn_tensor * mk = zarn_new_tensor_4d(in2.ctx, ZARN_TYPE_F32, 4, 1, 1, 1);
    in2.alloc();
    kv2->set_input_kq_mask(mk, &t, true);
    const float * f = (const float *) mk->data;
    // Cell 0 is in the token's row but at a larger x, so it is hidden. Cell 1 is at the same point
    // and stays visible. Cell 2 is visible despite its larger x, because its y is smaller.
    EXPECT_TRUE(std::isinf(f[0]));
    EXPECT_EQ(f[1], 0.0f);
    EXPECT_EQ(f[2], 0.0f);
    // The order inside a position is part of the causal rule, so without causality cell 0 becomes
    // visible again. The same tensor is filled twice, so the second call must overwrite the old
    // infinity.
    kv2->set_input_kq_mask(mk, &t, false);
    EXPECT_EQ(f[0], 0.0f);
}

TEST(kv_cache, mask_stream_count_must_divide_tokens) {
    test_model m;
    cache_opts o;
    o.unified   = false;
    o.n_seq_max = 2;
    o.kv_size   = 8;
    auto kv = make_cache(m, o);
    abort_result r = run_in_child([&] {
        // 5 tokens over 2 streams leave a remainder of 1. The rows of the mask could not be
        // assigned to the streams, so the call has to abort.
        vomba_ubatch u = make_ubatch({ { 0, 1, 2, 0, 1 }, { { 0 }, { 0 }, { 0 }, { 1 }, { 1 } } });
        host_inputs in;
        zarn_tensor * mask = zarn_new_tensor_4d(in.ctx, ZARN_TYPE_F32, 8, 2, 1, 2);
        in.alloc();
        kv->set_input_kq_mask(mask, &u, true);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "src/vomba-kv-cache:#: ZARN_ASSERT(n_tokens%n_stream == 0) failed");
}

//
// sliding-window pair
//

struct iswa_size_case {
    uint32_t     n_swa, n_seq_max, n_ubatch, kv_size;
    bool         unified, swa_full;
    uint32_t     want;
    const char * why;
};

// Shared stream: 4 sequences * 4096 + 512 = 16896, already a multiple of 256. Separate streams:
// 4096 + 512 = 4608 each. In the third row 1000 + 64 = 1064 is cut to 100 and then rounded up to
// 256, so the window cache ends up larger than the base cache. With swa_full the window cache
// takes the full size.
const iswa_size_case k_iswa_sizes[] = {
    { 4096, 4, 512, 32768, true, false, 16896, "unified: one window per sequence plus a micro-batch" },
    { 4096, 4, 512, 32768, false, false, 4608, "per-sequence streams: one window each" },
    { 1000, 1, 64, 100, true, false, 256, "cut to the cache, then rounded up to 256" },
    { 16, 2, 32, 512, true, true, 512, "full-size window cache" },
};

TEST(kv_cache_iswa, window_cache_size_and_shifting) {
    for (const iswa_size_case & c : k_iswa_sizes) {
        SCOPED_TRACE(c.why);
        test_model m;
        m.hp().n_swa    = c.n_swa;
        m.hp().swa_type = VOMBA_SWA_TYPE_STANDARD;
        // A pattern of 2 alternates the layers, so with two layers each half of the pair gets
        // exactly one. It must be set before the pair is built.
        m.hp().set_swa_pattern(2);
        m.hp().no_alloc = true; // sizes only
        vomba_kv_cache_iswa kv(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, false, c.swa_full, c.unified, c.kv_size,
                               c.n_seq_max, c.n_ubatch, 1, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(kv.get_base()->get_size(), c.kv_size);
        EXPECT_EQ(kv.get_swa()->get_size(), c.want);
        // Shifting is offered when both halves have the same number of cells, which holds just for
        // the full-size row of the table.
        EXPECT_EQ(kv.get_can_shift(), c.want == c.kv_size);
        // layer 0 uses the window, layer 1 does not
        EXPECT_EQ(kv.get_base()->get_layer_ids(), (std::vector<uint32_t>{ 1 }));
        EXPECT_EQ(kv.get_swa()->get_layer_ids(), (std::vector<uint32_t>{ 0 }));
    }
}

TEST(kv_cache_iswa, operations_reach_both_caches) {
    test_model m;
    m.hp().n_swa    = 4;
    m.hp().swa_type = VOMBA_SWA_TYPE_STANDARD;
    m.hp().set_swa_pattern(2);
    vomba_kv_cache_iswa kv(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, false, false, true, 64, 2, 8, 1, nullptr,
                           nullptr, nullptr, nullptr);
    // The window half is expected to still hold all ten positions: 2 * 4 + 8 = 16 cells are
    // rounded up to 256, so nothing had to be overwritten.
    ASSERT_EQ(place(kv, m, range(0, 10), std::vector<vomba_seq_id>(10, 0), 4, 2), VOMBA_MEMORY_STATUS_SUCCESS);
    EXPECT_EQ(kv.get_base()->seq_pos_max(0), 9);
    EXPECT_EQ(kv.get_swa()->seq_pos_max(0), 9);

    // the window cache answers the position queries
    kv.get_swa()->seq_rm(0, 0, 5);
    EXPECT_EQ(kv.seq_pos_min(0), 5);
    EXPECT_EQ(kv.get_base()->seq_pos_min(0), 0);

    // The copy runs in each half on what that half holds, so sequence 1 starts at 0 in the base
    // and at 5 in the window cache.
    kv.seq_cp(0, 1, -1, -1);
    EXPECT_EQ(kv.get_base()->seq_pos_min(1), 0);
    EXPECT_EQ(kv.seq_pos_min(1), 5);
    // Removing through the pair must clear the sequence in both halves; afterwards neither knows
    // sequence 1.
    EXPECT_TRUE(kv.seq_rm(1, -1, -1));
    EXPECT_EQ(kv.get_base()->seq_pos_max(1), -1);
    EXPECT_EQ(kv.seq_pos_max(1), -1);

    const auto bd = kv.memory_breakdown();
    ASSERT_EQ(bd.size(), 1u);
    // Both halves use the same buffer type, so their sizes must be added up in one entry rather
    // than one replacing the other.
    EXPECT_EQ(bd.begin()->second, kv.get_base()->total_size() + kv.get_swa()->total_size());

    kv.clear(false);
    EXPECT_EQ(kv.get_base()->seq_pos_max(0), -1);
    EXPECT_EQ(kv.seq_pos_max(0), -1);
}

TEST(kv_cache_iswa, split_by_stream_layout) {
    for (bool unified : { true, false }) {
        SCOPED_TRACE(unified ? "unified" : "one stream per sequence");
        test_model m;
        m.hp().n_swa    = 4;
        m.hp().swa_type = VOMBA_SWA_TYPE_STANDARD;
        m.hp().set_swa_pattern(2);
        vomba_kv_cache_iswa kv(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, false, false, unified, 32, 2, 8, 1,
                               nullptr, nullptr, nullptr, nullptr);

        std::vector<float> embd(4, 0.0f);
        // The two sequences alternate, so a split into equal sets has to reorder the tokens while
        // an in-order split does not.
        std::vector<vomba_pos> pos = { 0, 0, 1, 1 };
        std::vector<vomba_seq_id> ids = { 0, 1, 0, 1 };
        // Each entry points at the single id of one token, and ids must therefore stay alive and
        // unmoved until the batch has been read.
        std::vector<vomba_seq_id *> ptrs = { &ids[0], &ids[1], &ids[2], &ids[3], nullptr };
        std::vector<int32_t> counts(4, 1);
        vomba_batch b = {};
        b.n_tokens = 4;
        b.embd     = embd.data();
        b.pos      = pos.data();
        b.n_seq_id = counts.data();
        b.seq_id   = ptrs.data();
        vomba_batch_allocr balloc(1);
        ASSERT_TRUE(balloc.init(b, m.model->vocab, &kv, 1, 2, false));
        auto mctx = kv.init_batch(balloc, 8, false);
        // Checks the status first, since the calls below use the current micro-batch of a prepared
        // context.
        ASSERT_EQ(mctx->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
        // a shared stream takes the batch in order; separate streams need equal sets
        EXPECT_EQ(mctx->get_ubatch().equal_seqs(), !unified);
        EXPECT_EQ(mctx->get_ubatch().n_tokens, 4u);
        auto * pair = static_cast<vomba_kv_cache_iswa_context *>(mctx.get());
        // Applying the context is what puts the tokens into both halves; the position checks at
        // the end depend on it.
        EXPECT_TRUE(mctx->apply());
        // The step of 256 is cut to the 32 cells the base cache has.
        EXPECT_EQ(pair->get_base()->get_n_kv(), 32u);
        // All four tokens fit into one micro-batch of up to 8, so there is no second one to move
        // on to.
        EXPECT_FALSE(mctx->next());
        EXPECT_EQ(kv.seq_pos_max(1), 1);
        EXPECT_EQ(kv.get_base()->seq_pos_max(1), 1);
    }
}

TEST(kv_cache_iswa, update_pairs_both_halves) {
    test_model m;
    m.hp().n_swa    = 4;
    m.hp().swa_type = VOMBA_SWA_TYPE_STANDARD;
    m.hp().set_swa_pattern(2);
    vomba_kv_cache_iswa kv(*m.model, ZARN_TYPE_F16, ZARN_TYPE_F16, true, false, false, false, 32, 2, 8, 1, nullptr,
                           nullptr, nullptr, nullptr);
    // Neither half has anything waiting, so the pair must report that there is no update.
    EXPECT_EQ(kv.init_update(nullptr, false)->get_status(), VOMBA_MEMORY_STATUS_NO_UPDATE);
    ASSERT_EQ(place(kv, m, { 0, 1 }, { 0, 0 }, 8, 2), VOMBA_MEMORY_STATUS_SUCCESS);
    // With separate streams this is a copy between streams, so each half has tensor data waiting
    // to be copied and the pair's update must run both.
    kv.seq_cp(0, 1, -1, -1);
    auto up = kv.init_update(nullptr, false);
    EXPECT_EQ(up->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
    EXPECT_TRUE(up->apply());
    EXPECT_EQ(kv.init_full()->get_status(), VOMBA_MEMORY_STATUS_SUCCESS);
}


//
// state payload
//

// Every element of the cache's tensors set to a value derived from its index and a seed.
void fill_tensor(zarn_tensor * t, float seed) {
    // The tensor has to be F32, because one float is written per element. f32_opts makes caches of
    // that kind.
    std::vector<float> v(zarn_nelements(t));
    for (size_t i = 0; i < v.size(); ++i) {
        v[i] = seed + (float) i;
    }
    zarn_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
}

// Reads the whole tensor back as floats, so it has the same F32 requirement as fill_tensor.
std::vector<float> tensor_values(const zarn_tensor * t) {
    std::vector<float> v(zarn_nelements(t));
    zarn_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

// F32 for both keys and values, so that tensor contents can be written and compared as floats. A
// payload and its destination must agree on v_trans, which is why it is the one argument without a
// default.
cache_opts f32_opts(bool v_trans, uint32_t kv_size = 16, uint32_t n_seq_max = 1, bool unified = true) {
    cache_opts o;
    o.type_k    = ZARN_TYPE_F32;
    o.type_v    = ZARN_TYPE_F32;
    o.v_trans   = v_trans;
    o.kv_size   = kv_size;
    o.n_seq_max = n_seq_max;
    o.unified   = unified;
    return o;
}

// Returns the text of the exception, or an empty string when the read went through. Tests compare
// with "" to require success. A seq_id of -1 reads the whole memory, any other value reads one
// sequence into that id.
std::string restore_error(vomba_kv_cache & kv, const std::vector<uint8_t> & payload, vomba_seq_id seq_id) {
    buf_reader r(payload);
    try {
        kv.state_read(r, seq_id);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "";
}

TEST(kv_cache_state, empty_cache) {
    test_model m;
    auto kv = make_cache(m, f32_opts(true, 16, 2, false));
    buf_writer w;
    kv->state_write(w);
    // A 32-bit stream count of 2 comes first, then a cell count of 0 for each of the two streams.
    // A stream without cells adds nothing else.
    EXPECT_EQ(w.data, (std::vector<uint8_t>{ 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
    EXPECT_EQ(restore_error(*kv, w.data, -1), "");
    EXPECT_EQ(kv->seq_pos_max(0), -1);
}

TEST(kv_cache_state, an_empty_whole_payload_empties_the_cache) {
    test_model m;
    auto empty = make_cache(m, f32_opts(true, 16, 2));
    buf_writer w;
    empty->state_write(w);

    auto dst = make_cache(m, f32_opts(true, 16, 2));
    // The destination holds one cell for each of two sequences; both must be gone after the read,
    // although the payload brings no cells.
    put_cells(*dst, 0, { 0, 1 }, { { 0, 1 }, { { 0 }, { 1 } } });
    EXPECT_EQ(restore_error(*dst, w.data, -1), "");
    EXPECT_EQ(dst->get_cells(0).get_used(), 0u);
}

TEST(kv_cache_state, whole_memory_round_trip) {
    for (bool v_trans : { true, false }) {
        SCOPED_TRACE(v_trans ? "values transposed" : "values in rows");
        test_model m;
        auto src = make_cache(m, f32_opts(v_trans, 16, 2));
        // The used cells have a gap and one is shared by two sequences, so the test sees both the
        // compacting and the sequence lists.
        put_cells(*src, 0, { 3, 4, 5, 9 }, { { 10, 11, 12, 13 }, { { 0 }, { 0, 1 }, { 1 }, { 0 } } });
        for (uint32_t il = 0; il < 2; ++il) {
            // A key tensor has 32 * 16 = 512 elements, so layer 0 holds 1000 to 1511 and layer 1
            // holds 2000 to 2511. The ranges do not overlap, so mixed-up layers would be noticed.
            fill_tensor(src->get_k_storage((int32_t) il), 1000.0f * (il + 1));
        }
        buf_writer w;
        src->state_write(w);

        auto dst = make_cache(m, f32_opts(v_trans, 16, 2));
        put_cells(*dst, 0, { 0, 1 }, { { 0, 1 }, { { 1 }, { 1 } } }); // forgotten by the read
        buf_reader r(w.data);
        dst->state_read(r);
        // The reader must end exactly at the end of the payload; anything left over would mean
        // that writer and reader disagree on the layout.
        EXPECT_EQ(r.off, w.data.size());
        // Cells 3, 4, 5 and 9 come back packed into cells 0 to 3. The old contents of cells 0 and
        // 1 are replaced.
        EXPECT_EQ(cell_positions(*dst, 0, 6), (std::vector<vomba_pos>{ 10, 11, 12, 13, -1, -1 }));
        EXPECT_TRUE(dst->get_cells(0).seq_has(1, 0));
        EXPECT_TRUE(dst->get_cells(0).seq_has(1, 1));
        EXPECT_FALSE(dst->get_cells(0).seq_has(0, 1));
        EXPECT_EQ(dst->get_head(0), 0u);
        EXPECT_EQ(dst->seq_pos_min(1), 11);
        EXPECT_EQ(dst->seq_pos_max(1), 12);

        // key rows of cells 3, 4, 5, 9 are now rows 0..3
        for (uint32_t il = 0; il < 2; ++il) {
            const auto a = tensor_values(src->get_k_storage((int32_t) il));
            const auto b = tensor_values(dst->get_k_storage((int32_t) il));
            const uint32_t from[] = { 3, 4, 5, 9 };
            for (uint32_t c = 0; c < 4; ++c) {
                for (int e = 0; e < 32; ++e) {
                    // Rows are 32 floats wide. Cell 3 of the result is compared with source row 9,
                    // so its first element is b[96] against a[288].
                    ASSERT_EQ(b[c * 32 + e], a[from[c] * 32 + e]) << "layer " << il << " cell " << c;
                }
            }
        }
    }
}

TEST(kv_cache_state, values_follow_their_cells) {
    for (bool v_trans : { true, false }) {
        SCOPED_TRACE(v_trans ? "values transposed" : "values in rows");
        test_model m;
        auto src = make_cache(m, f32_opts(v_trans, 16, 1));
        ASSERT_EQ(place(*src, m, range(0, 3), { 0, 0, 0 }, 8, 1), VOMBA_MEMORY_STATUS_SUCCESS);
        // write distinct values into the three cells of layer 0 through the same layout the graph uses
        host_inputs in;
        // Used for its token count: the index tensor needs room for three tokens.
        vomba_ubatch u = make_ubatch({ { 0, 1, 2 }, { { 0 }, { 0 }, { 0 } } });
        zarn_tensor * vi = src->build_input_v_idxs(in.ctx, u);
        in.alloc();
        vomba_kv_cache::slot_info s;
        s.strm = { 0 };
        s.idxs = { { 0, 1, 2 } };
        src->set_input_v_idxs(vi, &u, s);
        // the value tensor of layer 0
        zarn_tensor * v = nullptr;
        {
            // The cache is asked for a view over all 16 cells, and view_src then leads to the full
            // value tensor, which the test needs for writing it directly.
            vomba_kv_cache::slot_info all;
            all.strm = { 0 };
            all.idxs = { { 0 } };
            zarn_tensor * view = src->get_v(in.ctx, 0, 16, all);
            v = view->view_src;
        }
        ASSERT_NE(v, nullptr);
        std::vector<float> vals(zarn_nelements(v), 0.0f);
        const int64_t * idx = (const int64_t *) vi->data;
        // Transposed, each token has 32 indices, one per channel; in rows it has one.
        const int64_t per_token = v_trans ? 32 : 1;
        for (int t = 0; t < 3; ++t) {
            for (int64_t c = 0; c < 32; ++c) {
                // A transposed index already names an element, while a row index must be
                // multiplied by the width of 32. Token 1, channel 2 is element 2 * 16 + 1 = 33 in
                // the first layout and 1 * 32 + 2 = 34 in the second.
                const int64_t e = v_trans ? idx[t * per_token + c] : idx[t] * 32 + c;
                // The value tells token and channel apart: token 1, channel 2 is 202. Channels
                // stay below 32, so the tokens cannot overlap.
                vals[e] = 100.0f * (t + 1) + (float) c;
            }
        }
        zarn_backend_tensor_set(v, vals.data(), 0, vals.size() * sizeof(float));

        buf_writer w;
        src->state_write(w, 0);

        // into cells 5, 6, 7 of another cache: sequence 2 takes what sequence 0 had
        cache_opts o = f32_opts(v_trans, 16, 3);
        auto dst = make_cache(m, o);
        // Occupies cells 0 to 4 with sequence 1, so the restored cells have to go to 5, 6 and 7
        // and the data must follow them to new places.
        put_cells(*dst, 0, { 0, 1, 2, 3, 4 }, { range(0, 5), std::vector<std::vector<vomba_seq_id>>(5, { 1 }) });
        buf_reader r(w.data);
        dst->state_read(r, 2);
        EXPECT_EQ(dst->seq_pos_min(2), 0);
        EXPECT_EQ(dst->seq_pos_max(2), 2);
        // Restoring one sequence must leave the others in the stream untouched.
        EXPECT_EQ(dst->seq_pos_max(1), 4);

        zarn_tensor * dv = nullptr;
        {
            // This view is created after alloc(); that does not matter, because just the tensor
            // behind it is used.
            vomba_kv_cache::slot_info all;
            all.strm = { 0 };
            all.idxs = { { 0 } };
            dv = dst->get_v(in.ctx, 0, 16, all)->view_src;
        }
        const auto got = tensor_values(dv);
        for (int t = 0; t < 3; ++t) {
            const uint32_t cell = 5 + t;
            for (int64_t c = 0; c < 32; ++c) {
                // Token 1 now sits in cell 6. Its channel 2 is element 2 * 16 + 6 = 38 when
                // transposed and 6 * 32 + 2 = 194 in rows.
                const size_t e = v_trans ? (size_t) c * 16 + cell : (size_t) cell * 32 + c;
                ASSERT_EQ(got[e], 100.0f * (t + 1) + (float) c) << "token " << t << " channel " << c;
            }
        }
    }
}

TEST(kv_cache_state, one_sequence_of_a_shared_cell) {
    test_model m;
    auto src = make_cache(m, f32_opts(true, 16, 2));
    put_cells(*src, 0, { 2 }, { { 0 }, { { 0, 1 } } });
    buf_writer w;
    // Saves sequence 1 alone, from a cell that sequence 0 shares.
    src->state_write(w, 1);
    // n_stream, cell_count, pos, n_seq_id, one id: 1
    ASSERT_GE(w.data.size(), 20u);
    int32_t head[5];
    memcpy(head, w.data.data(), sizeof(head));
    EXPECT_EQ(head[1], 1);
    // The entry lists one sequence although the cell holds two, so the payload does not mention
    // sequence 0.
    EXPECT_EQ(head[3], 1);
    EXPECT_EQ(head[4], 1);

    auto dst = make_cache(m, f32_opts(true, 16, 3));
    buf_reader r(w.data);
    dst->state_read(r, 2);
    const vomba_kv_cells & c = dst->get_cells(0);
    EXPECT_EQ(c.get_used(), 1u);
    EXPECT_EQ(c.seq_count(0), 1u);
    // The saved id was 1, but the caller asked for 2, so the cell must belong to sequence 2 and to
    // no other.
    EXPECT_TRUE(c.seq_has(0, 2));
}

TEST(kv_cache_state, one_sequence_skips_cells_behind_the_window) {
    test_model m;
    cache_opts o = f32_opts(true, 16, 1);
    o.n_swa    = 4;
    o.swa_type = VOMBA_SWA_TYPE_STANDARD;
    auto kv = make_cache(m, o);
    ASSERT_EQ(place(*kv, m, range(0, 10), std::vector<vomba_seq_id>(10, 0), 16, 1), VOMBA_MEMORY_STATUS_SUCCESS);
    buf_writer w;
    kv->state_write(w, 0);
    uint32_t cell_count = 0;
    // Byte 4 is the cell count of the first stream, right after the 32-bit stream count.
    memcpy(&cell_count, w.data.data() + 4, 4);
    // Measured from the last position, 9: position 6 has distance 3 and is inside the window of 4,
    // position 5 has distance 4 and is left out.
    EXPECT_EQ(cell_count, 4u); // positions 6 to 9
    int32_t first_pos = 0;
    memcpy(&first_pos, w.data.data() + 8, 4);
    EXPECT_EQ(first_pos, 6);
}

TEST(kv_cache_state, two_streams_restore_both) {
    test_model m;
    auto src = make_cache(m, f32_opts(true, 8, 2, false));
    // Sequence 0 gets two tokens and sequence 1 one, so the streams have different cell counts and
    // swapped streams would show in the largest positions.
    ASSERT_EQ(place(*src, m, { 0, 1, 0 }, { 0, 0, 1 }, 8, 2), VOMBA_MEMORY_STATUS_SUCCESS);
    buf_writer w;
    src->state_write(w);
    auto dst = make_cache(m, f32_opts(true, 8, 2, false));
    buf_reader r(w.data);
    dst->state_read(r);
    EXPECT_EQ(dst->seq_pos_max(0), 1);
    EXPECT_EQ(dst->seq_pos_max(1), 0);
}

struct restore_fault_case {
    const char *                                why;
    // A function, so that each case builds its payload when it runs and can damage it on the way.
    std::function<std::vector<uint8_t>(const test_model &)> payload;
    cache_opts                                  dst;
    // -1 restores the whole memory. Another value restores one sequence, and this also decides
    // what the destination must look like after the failure.
    vomba_seq_id                                seq_id;
    std::string                                 thrown;
    std::string                                 logged; // the error line, empty: none expected
};

// Builds a cache, lets fill place the cells and returns what state_write produces. The source
// cache is gone afterwards, so the cases work on plain bytes.
std::vector<uint8_t> payload_of(const test_model & m, const cache_opts & o,
                                const std::function<void(vomba_kv_cache &)> & fill, vomba_seq_id seq_id = -1) {
    auto kv = make_cache(m, o);
    fill(*kv);
    buf_writer w;
    kv->state_write(w, seq_id);
    return w.data;
}

TEST(kv_cache_state, refused_payloads) {
    test_model m;
    const auto three_cells = [](vomba_kv_cache & kv) {
        // The third cell belongs to sequence 3, which makes the payload invalid for a destination
        // that allows three sequences, ids 0 to 2.
        put_cells(kv, 0, { 0, 1, 2 }, { { 0, 1, 2 }, { { 0 }, { 0 }, { 3 } } });
    };
    const auto ten_cells = [](vomba_kv_cache & kv) {
        std::vector<uint32_t> cells;
        for (uint32_t j = 0; j < 10; ++j) {
            cells.push_back(j);
        }
        put_cells(kv, 0, cells, { range(0, 10), std::vector<std::vector<vomba_seq_id>>(10, { 0 }) });
    };
    // byte 8 onwards: the first cell entry (pos, n_seq_id, ids)
    const auto patch = [](std::vector<uint8_t> p, size_t at, int32_t v) {
        // The buffer is taken by value, so the change stays in the copy. For the first cell, byte
        // 8 is the position, byte 12 the number of sequences, byte 16 the first id and byte 20 the
        // second. Byte 4 is the cell count.
        memcpy(p.data() + at, &v, 4);
        return p;
    };
    cache_opts small = f32_opts(true, 16, 4);
    cache_opts five  = f32_opts(true, 16, 4);
    five.kv_size = 10; // five cells stay free

    // Three ways of failing show up. A different stream count is refused before anything changes.
    // A bad cell list or data block is logged in detail and then reported by one general message.
    // A payload that ends inside the cell list lets the reader's own error through.
    const restore_fault_case cases[] = {
        { "values transposed in the payload only",
          [&](const test_model & mm) { return payload_of(mm, f32_opts(true, 16, 4), three_cells); }, f32_opts(false, 16, 4), -1,
          "failed to restore kv cache", "state_read_data: incompatible V transposition\n" },
        { "two streams into one",
          [&](const test_model & mm) { return payload_of(mm, f32_opts(true, 16, 2, false), three_cells); },
          f32_opts(true, 16, 2), -1, "n_stream mismatch", "" },
        { "a sequence id at n_seq_max", [&](const test_model & mm) { return payload_of(mm, f32_opts(true, 16, 4), three_cells); },
          f32_opts(true, 16, 3), -1, "failed to restore kv cache",
          "state_read_meta: invalid seq_id, 3 is out of range [0, 3)\n" },
        { "more cells than the stream has",
          [&](const test_model & mm) { return payload_of(mm, f32_opts(true, 16, 4), ten_cells); }, f32_opts(true, 8, 4), -1,
          "failed to restore kv cache", "state_read_meta: not enough cells in kv cache\n" },
        { "a cell without sequences",
          [&](const test_model & mm) { return patch(payload_of(mm, small, three_cells), 12, 0); }, small, -1,
          "failed to restore kv cache", "state_read_meta: invalid kv cell 0: position 0 with 0 sequences\n" },
        { "a negative position",
          [&](const test_model & mm) { return patch(payload_of(mm, small, three_cells), 8, -1); }, small, -1,
          "failed to restore kv cache", "state_read_meta: invalid kv cell 0: position -1 with 1 sequences\n" },
        { "a sequence listed twice",
          [&](const test_model & mm) {
              // A single cell with ids 0 and 1; overwriting the second id at byte 20 with 0 makes
              // the list name sequence 0 twice.
              auto p = payload_of(mm, small, [](vomba_kv_cache & kv) { put_cells(kv, 0, { 0 }, { { 0 }, { { 0, 1 } } }); });
              return patch(p, 20, 0);
          },
          small, -1, "failed to restore kv cache", "state_read_meta: duplicate seq_id 0 in kv cell 0\n" },
        { "one sequence, a cell of two",
          [&](const test_model & mm) { return patch(payload_of(mm, small, three_cells, 0), 12, 2); }, small, 1,
          "failed to restore kv cache", "state_read_meta: invalid seq_id-agnostic kv cell\n" },
        { "one sequence, a count far beyond the stream",
          [&](const test_model & mm) { return patch(payload_of(mm, small, three_cells, 0), 4, 0x7FFFFFFF); }, small, 2,
          "failed to restore kv cache", "state_read_meta: failed to find 2147483647 available cells in kv cache\n" },
        { "one sequence, no room",
          [&](const test_model & mm) { return payload_of(mm, f32_opts(true, 16, 4), ten_cells, 0); }, five, 2,
          "failed to restore kv cache", "state_read_meta: failed to find 10 available cells in kv cache\n" },
        { "cut inside the data block",
          [&](const test_model & mm) {
              auto p = payload_of(mm, small, three_cells);
              // The end of the payload is tensor data, so the cell list is still whole and the
              // failure comes after the cells were accepted.
              p.resize(p.size() - 3);
              return p;
          },
          small, -1, "failed to restore kv cache", "state_read: read past the end of the buffer\n" },
        { "cut inside the cell list",
          [&](const test_model & mm) {
              auto p = payload_of(mm, small, three_cells);
              // 14 bytes end in the middle of the sequence count of the first cell, which covers
              // bytes 12 to 15.
              p.resize(14);
              return p;
          },
          small, -1, "read past the end of the buffer", "" },
        { "cut inside the second cell entry, the first one placed",
          [&](const test_model & mm) {
              auto p = payload_of(mm, small, three_cells);
              // 8 bytes of header and 12 for the first entry are whole; the cut falls 6 bytes into
              // the second entry. The first cell has been read by then and must not survive.
              p.resize(8 + 12 + 6);
              return p;
          },
          small, -1, "read past the end of the buffer", "" },
        { "one sequence, cut inside the cell list",
          [&](const test_model & mm) {
              auto p = payload_of(mm, small, three_cells, 0);
              // Saving one sequence writes one id per cell, so entries are 12 bytes here too and
              // the cut again falls in the second one.
              p.resize(8 + 12 + 6);
              return p;
          },
          small, 1, "read past the end of the buffer", "" },
    };

    for (const restore_fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<uint8_t> payload = c.payload(m);
        auto dst = make_cache(m, c.dst);
        // what the destination held: positions 0..4 of sequence 1 in its last five cells
        const uint32_t n = c.dst.kv_size;
        // Filling the end of the stream leaves the front free for the payload. With 16 cells the
        // old contents sit in 11 to 15, with 10 cells just 0 to 4 are free, too few for ten.
        put_cells(*dst, 0, { n - 5, n - 4, n - 3, n - 2, n - 1 },
                  { range(0, 5), std::vector<std::vector<vomba_seq_id>>(5, { 1 }) });
        log_capture log;
        EXPECT_EQ(restore_error(*dst, payload, c.seq_id), c.thrown);
        const auto errors = log.at(ZARN_LOG_LEVEL_ERROR);
        // With an empty expectation the log is not looked at, since the exception text alone
        // identifies the failure.
        if (!c.logged.empty()) {
            ASSERT_FALSE(errors.empty());
            EXPECT_EQ(errors[0], c.logged);
        }
        if (c.thrown == "n_stream mismatch") {
            EXPECT_EQ(dst->seq_pos_max(1), 4); // nothing changed
        } else if (c.seq_id == -1) {
            // By the time a whole restore fails the old contents are already gone, so the stream
            // has to end up empty rather than half filled.
            EXPECT_EQ(dst->get_cells(0).get_used(), 0u); // cleared, no cell without its data
        } else if (c.seq_id != -1) {
            // Just the target sequence is dropped. For target 1 that includes the positions 0 to 4
            // it held before, so a failed restore does not bring the old state back.
            EXPECT_EQ(dst->seq_pos_max(c.seq_id), -1); // the sequence is removed
        }
    }
}

TEST(kv_cache_state, string_lengths_from_outside_are_not_trusted) {
    // a length near 4 GiB over a 6-byte buffer: the reader's own short-read error, no huge allocation
    buf_reader r({ 0xF0, 0xFF, 0xFF, 0xFF, 'a', 'b' });
    std::string s;
    EXPECT_THROW(r.read_string(s), std::runtime_error);
    // The counterpart that must work: a 32-bit length of 2, low byte first, followed by exactly
    // two characters.
    buf_reader ok({ 2, 0, 0, 0, 'a', 'b' });
    ok.read_string(s);
    EXPECT_EQ(s, "ab");
}

TEST(kv_cache_iswa, a_failed_restore_leaves_neither_half) {
    test_model m;
    m.hp().n_swa    = 4;
    m.hp().swa_type = VOMBA_SWA_TYPE_STANDARD;
    m.hp().set_swa_pattern(2);
    const auto make = [&]() {
        // Source and destination are built the same way, so the layouts match and the cut is the
        // one reason for the restore to fail.
        return std::make_unique<vomba_kv_cache_iswa>(*m.model, ZARN_TYPE_F32, ZARN_TYPE_F32, true, false, false, true,
                                                     32, 2, 8, 1, nullptr, nullptr, nullptr, nullptr);
    };
    auto src = make();
    ASSERT_EQ(place(*src, m, range(0, 6), std::vector<vomba_seq_id>(6, 0), 8, 2), VOMBA_MEMORY_STATUS_SUCCESS);

    // -1 restores everything; 1 takes what sequence 0 had in the source and puts it into sequence
    // 1.
    for (vomba_seq_id seq_id : { -1, 1 }) {
        SCOPED_TRACE(seq_id == -1 ? "whole memory" : "one sequence");
        buf_writer w;
        src->state_write(w, seq_id == -1 ? -1 : 0);
        // the base payload is whole, the window payload is cut in its data block
        std::vector<uint8_t> cut = w.data;
        cut.resize(cut.size() - 2);

        auto dst = make();
        // sequence 1 held positions 0..2 in both halves, sequence 0 positions 0..1
        ASSERT_EQ(place(*dst, m, { 0, 1, 2, 0, 1 }, { 1, 1, 1, 0, 0 }, 8, 2), VOMBA_MEMORY_STATUS_SUCCESS);
        // The reader gets the shortened copy. The base half comes first in it and reads without
        // error, so the failure strikes once that half has already changed.
        buf_reader r(cut);
        EXPECT_THROW(dst->state_read(r, seq_id), std::runtime_error);
        // Picks a sequence that the destination held before the read and that the failure must
        // remove: 0 stands for the whole memory, 1 is the target of the single restore.
        const vomba_seq_id gone = seq_id == -1 ? 0 : 1;
        // The base half was restored completely and must be emptied all the same. Otherwise the
        // halves would disagree about which positions the sequence has.
        EXPECT_EQ(dst->get_base()->seq_pos_max(gone), -1);
        EXPECT_EQ(dst->get_swa()->seq_pos_max(gone), -1);
        if (seq_id != -1) {
            EXPECT_EQ(dst->get_base()->seq_pos_max(0), 1); // other sequences keep what they held
        }
    }
}

} // namespace
