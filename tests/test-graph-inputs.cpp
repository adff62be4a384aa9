// Graph inputs that depend on the micro-batch alone: what each builder creates and what each fill
// writes, and when an input lets a built graph run again.

#include "fixtures/graph-fixture.h"

#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// One build over hand-made parameters; alloc() gives the inputs host memory and fills them.
struct input_bench {
    // Settings not passed in stay at their defaults in p. p.res points at the member res, so a
    // bench must not change its address once it is built.
    input_bench(const vomba_hparams & hp, const vomba_cparams & cp, const vomba_ubatch & ub, uint32_t n_outputs,
                llm_arch arch = LLM_ARCH_VOMBA) {
        p.arch      = arch;
        p.hparams   = hp;
        p.cparams   = cp;
        p.ubatch    = ub;
        p.n_outputs = n_outputs;
        p.res       = &res;
        // Comes last because the context is constructed from p. A test that changes p afterwards
        // makes a second context over it, as the cross-attention test does.
        g = std::make_unique<llm_graph_context>(p);
    }
    ~input_bench() { zarn_backend_buffer_free(buf); }

    void fill() {
        if (buf == nullptr) {
            // Memory is given once, to the tensors that exist at the first fill. All build_* calls
            // of a test must therefore come before it; a tensor created later would have no data
            // to write to.
            buf = zarn_backend_alloc_ctx_tensors_from_buft(res.get_ctx(), zarn_backend_cpu_buffer_type());
        }
        res.set_inputs(&p.ubatch);
    }

    llm_graph_result                   res { 1024 };
    llm_graph_params                   p;
    std::unique_ptr<llm_graph_context> g;
    zarn_backend_buffer_t              buf = nullptr;
};

// Reads the tensor's memory as it lies, without conversion: T must match the tensor type and
// fill() must have run.
template <typename T> std::vector<T> values(const zarn_tensor * t) {
    const T * d = (const T *) t->data;
    return std::vector<T>(d, d + zarn_nelements(t));
}

// Masks are f16 for flash attention and f32 otherwise. Widening lets both be compared with the
// same floats; 0 and minus infinity survive it exactly.
std::vector<float> mask_values(const zarn_tensor * t) {
    std::vector<float> out;
    for (int64_t i = 0; i < zarn_nelements(t); ++i) {
        out.push_back(t->type == ZARN_TYPE_F16 ? zarn_fp16_to_fp32(((const zarn_fp16_t *) t->data)[i])
                                               : ((const float *) t->data)[i]);
    }
    return out;
}

vomba_cparams cparams_with(bool embeddings, int32_t pooling, bool flash = false, bool causal = true) {
    vomba_cparams c = {};
    c.embeddings   = embeddings;
    c.pooling_type = pooling;
    c.flash_attn   = flash;
    c.causal_attn  = causal;
    return c;
}

} // namespace

TEST(graph_inputs, output_rows) {
    {
        SCOPED_TRACE("flags 0 1 0 0 1");
        input_bench b({}, {}, make_ubatch({ 1, 2, 3, 4, 5 }, {}, {}, { 0, 1, 0, 0, 1 }), 2);
        zarn_tensor * ids = b.g->build_inp_out_ids();
        b.fill();
        EXPECT_EQ(values<int32_t>(ids), (std::vector<int32_t>{ 1, 4 }));
    }
    {
        SCOPED_TRACE("every token an output: the flags are not read");
        vomba_ubatch ub = make_ubatch({ 1, 2, 3, 4, 5 }, {}, {}, { 0, 0, 0, 0, 0 });
        // With as many outputs as tokens, row i is simply token i. The flags are all 0 and the
        // pointer is null, so a fill that looked at them could not give 0 to 4.
        ub.output = nullptr;
        input_bench b({}, {}, ub, 5);
        zarn_tensor * ids = b.g->build_inp_out_ids();
        b.fill();
        EXPECT_EQ(values<int32_t>(ids), (std::vector<int32_t>{ 0, 1, 2, 3, 4 }));
    }
}

TEST(graph_inputs, positions) {
    vomba_hparams hp;
    // This rope type takes four positions per token, so three tokens need twelve values, laid out
    // plane by plane: the entry of token i in plane p is at p * 3 + i.
    hp.rope_type = ZARN_ROPE_TYPE_MROPE;
    {
        SCOPED_TRACE("token batch of a four-plane model: three copies, then zeros");
        input_bench b(hp, {}, make_ubatch({ 1, 2, 3 }, { 5, 6, 7 }), 3);
        zarn_tensor * pos = b.g->build_inp_pos();
        b.fill();
        EXPECT_EQ(values<int32_t>(pos), (std::vector<int32_t>{ 5, 6, 7, 5, 6, 7, 5, 6, 7, 0, 0, 0 }));
    }
    {
        SCOPED_TRACE("embedding batch of a four-plane model: every plane as given");
        const std::vector<float> rows(3 * 4, 0.0f);
        const std::vector<int32_t> planes = { 5, 6, 7, 1, 2, 3, 8, 9, 10, 4, 4, 4 };
        input_bench b(hp, {}, make_ubatch({ 0, 0, 0 }, planes, {}, {}, &rows, 4), 3);
        zarn_tensor * pos = b.g->build_inp_pos();
        b.fill();
        EXPECT_EQ(values<int32_t>(pos), planes);
    }
}

TEST(graph_inputs, mean_pooling_weights) {
    input_bench b({}, cparams_with(true, 1), make_ubatch({ 1, 2, 3, 4, 5 }, { 0, 1, 2, 0, 1 }, { 0, 0, 0, 1, 1 }), 5);
    zarn_tensor * mean = b.g->build_inp_mean();
    b.fill();
    // One row of five weights per sequence. Sequence 0 has tokens 0 to 2, each with 1/3; sequence
    // 1 has tokens 3 and 4, each with 1/2; tokens of the other sequence get 0.
    const float t = 1.0f / 3.0f, h = 0.5f;
    EXPECT_EQ(values<float>(mean), (std::vector<float>{ t, t, t, 0, 0, 0, 0, 0, h, h }));
}

TEST(graph_inputs, pooled_rows) {
    struct cls_case {
        int32_t pooling;
        bool rank_last;
        std::vector<int32_t> want;
        const char * why;
    };
    // sequence 0 has two tokens at position 4 (rows 0 and 2), sequence 1 one token (row 1)
    const cls_case cases[] = {
        { 2, false, { 0, 1 }, "first token: the earlier of two equal positions" },
        { 3, false, { 2, 1 }, "last token: the later of two equal positions" },
        { 4, false, { 0, 1 }, "rank pooling selects the first token" },
        { 4, true,  { 2, 1 }, "rank pooling of qwen3 selects the last token" },
    };
    for (const cls_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_hparams hp;
        hp.rank_pool_last = c.rank_last;
        // The tie at position 4 is what the cases turn on: picking the first token keeps row 0
        // when row 2 brings an equal position, picking the last lets row 2 replace it.
        input_bench b(hp, cparams_with(true, c.pooling), make_ubatch({ 1, 2, 3 }, { 4, 0, 4 }, { 0, 1, 0 }), 3);
        zarn_tensor * cls = b.g->build_inp_cls();
        b.fill();
        EXPECT_EQ(values<int32_t>(cls), c.want);
    }
}

TEST(graph_inputs, attention_temperature) {
    vomba_hparams hp;
    // The scale changes in steps of 8192 positions. 0 and 8191 lie in step 0 and give 1 + 0.1 *
    // log(1) = 1; 8192 is the first position of step 1 and gives 1 + 0.1 * log(2), about 1.069.
    hp.attn_temp_floor_scale = 8192;
    hp.f_attn_temp_scale     = 0.1f;
    hp.f_attn_temp_offset    = 0.0f;
    input_bench b(hp, {}, make_ubatch({ 1, 2, 3 }, { 0, 8191, 8192 }), 3);
    zarn_tensor * s = b.g->build_inp_attn_scale();
    b.fill();
    EXPECT_EQ(std::string(s->name), "attn_scale");
    const std::vector<float> v = values<float>(s);
    EXPECT_EQ(v[0], 1.0f);
    EXPECT_EQ(v[1], 1.0f);
    EXPECT_EQ(v[2], (float) (1.0 + 0.1f * std::log(2.0)));
}

TEST(graph_inputs, relative_position_buckets) {
    struct bucket_case {
        int32_t rel; // key minus query position
        bool    bidirectional;
        int32_t want;
    };
    // In the bidirectional cases earlier keys use buckets 0 to 15 and later keys 16 to 31, so +3
    // gives 16 + 3 = 19 and far distances stop at 15 or 31. In one direction a later key falls to
    // 0 and earlier ones use the whole range; far distances share buckets, so 20 lands in 17.
    const bucket_case cases[] = {
        { -3, true, 3 }, { 3, true, 19 }, { -200, true, 15 }, { 0, true, 0 }, { 200, true, 31 },
        { -3, false, 3 }, { 3, false, 0 }, { -20, false, 17 }, { -1000, false, 31 },
    };
    for (const bucket_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "rel " << c.rel << (c.bidirectional ? " bidirectional" : ""));
        EXPECT_EQ(vomba_relative_position_bucket(100 + c.rel, 100, 32, c.bidirectional), c.want);
    }
}

// Key positions a query at position 10 sees over 15 tokens of one sequence at positions 0 to 14.
TEST(graph_inputs, masks_without_memory) {
    struct mask_case {
        vomba_swa_type type;
        uint32_t       n_swa;
        bool           causal;
        bool           flash;
        int32_t        first, last; // visible key positions
        const char *   why;
    };
    // Seen from position 10: the standard window hides keys at a distance of 4 or more, leaving 7
    // to 10; the symmetric one allows 4 / 2 = 2 on either side, and 5 / 2 is also 2; the chunk
    // starts at 10 / 4 * 4 = 8. Causal order then cuts off what follows 10.
    const mask_case cases[] = {
        { VOMBA_SWA_TYPE_NONE,      0, true,  false, 0, 10, "causal: up to the query" },
        { VOMBA_SWA_TYPE_NONE,      0, false, true,  0, 14, "not causal: every token (f16 mask)" },
        { VOMBA_SWA_TYPE_STANDARD,  4, true,  false, 7, 10, "standard window of 4" },
        { VOMBA_SWA_TYPE_SYMMETRIC, 4, false, false, 8, 12, "symmetric window of 4" },
        { VOMBA_SWA_TYPE_SYMMETRIC, 5, true,  true,  8, 10, "symmetric window of 5, causal" },
        { VOMBA_SWA_TYPE_CHUNKED,   4, true,  false, 8, 10, "chunks of 4" },
    };
    std::vector<int32_t> tokens(15, 1), pos;
    for (int32_t i = 0; i < 15; ++i) {
        pos.push_back(i);
    }
    for (const mask_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_hparams hp;
        hp.swa_type = c.type;
        hp.n_swa    = c.n_swa;
        input_bench b(hp, cparams_with(false, 0, c.flash, c.causal), make_ubatch(tokens, pos), 15);
        llm_graph_input_attn_no_cache * inp = b.g->build_attn_inp_no_cache();
        ASSERT_EQ(inp->self_kq_mask->type, c.flash ? ZARN_TYPE_F16 : ZARN_TYPE_F32);
        EXPECT_EQ(inp->self_kq_mask_swa != nullptr, c.type != VOMBA_SWA_TYPE_NONE);
        b.fill();
        zarn_tensor * m = c.type != VOMBA_SWA_TYPE_NONE ? inp->self_kq_mask_swa : inp->self_kq_mask;
        const std::vector<float> v = mask_values(m);
        for (int32_t j = 0; j < 15; ++j) {
            const bool visible = j >= c.first && j <= c.last;
            // Rows are queries and columns keys. Positions count up from 0, so position 10 is also
            // row 10 and its entry for key j is at 10 * 15 + j.
            EXPECT_EQ(v[(size_t) (10 * 15 + j)], visible ? 0.0f : -INFINITY) << "key position " << j;
        }
        if (c.type != VOMBA_SWA_TYPE_NONE) {
            // the full mask of a window model ignores the window
            const std::vector<float> full = mask_values(inp->self_kq_mask);
            // Key position 2 is before the query but outside every window of the table, so a 0
            // here can only come from a mask without the window.
            EXPECT_EQ(full[(size_t) (10 * 15 + 2)], 0.0f);
        }
    }
}

// Two interleaved sequences: a token sees its own sequence in both directions without causal order,
// only earlier positions with it, and never the other sequence; with ALiBi a visible entry holds
// minus the distance.
TEST(graph_inputs, masks_keep_sequences_apart) {
    const std::vector<int32_t> pos = { 0, 0, 1, 1, 2 };
    const std::vector<int32_t> seq = { 0, 1, 0, 1, 0 };
    const float X = -INFINITY;
    struct seq_case {
        bool causal;
        bool alibi;
        std::vector<float> row2; // query token 2 (sequence 0, position 1)
    };
    // Row 2 is at position 1 of sequence 0, whose tokens are 0, 2 and 4 at positions 0, 1 and 2.
    // Causal order drops token 4. With ALiBi the entries are -|1 - 0|, 0 and -|1 - 2|; tokens 1
    // and 3 stay at minus infinity.
    const seq_case cases[] = {
        { false, false, { 0, X, 0, X, 0 } },
        { true,  false, { 0, X, 0, X, X } },
        { false, true,  { -1, X, 0, X, -1 } },
    };
    for (const seq_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "causal=" << c.causal << " alibi=" << c.alibi);
        vomba_hparams hp;
        hp.use_alibi = c.alibi;
        input_bench b(hp, cparams_with(false, 0, false, c.causal), make_ubatch({ 1, 2, 3, 4, 5 }, pos, seq), 5);
        llm_graph_input_attn_no_cache * inp = b.g->build_attn_inp_no_cache();
        b.fill();
        const std::vector<float> v = mask_values(inp->self_kq_mask);
        EXPECT_EQ(std::vector<float>(v.begin() + 10, v.begin() + 15), c.row2);
    }
}

TEST(graph_inputs, cross_mask_needs_an_encode) {
    vomba_cross cross;
    vomba_hparams hp;
    hp.n_ctx_train = 4; // the mask's width before any encode
    input_bench b(hp, {}, make_ubatch({ 1, 2 }), 2);
    b.p.cross = &cross;
    // b.g was made before p.cross was set, so a second context is built over the same p. Its input
    // is registered in b.res, which is why b.fill() still reaches it.
    llm_graph_context g(b.p);
    g.build_attn_inp_cross();
    const abort_result r = run_in_child([&] { b.fill(); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "src/vomba-graph:#: ZARN_ASSERT(!cross->seq_ids_enc.empty() && "
                                     "\"vomba_encode must be called first\") failed");

    // after an encode of two tokens of sequence 1: decoder tokens of sequence 1 see them, of 0 do not
    cross.n_embd = 4;
    cross.n_enc  = 2;
    cross.v_embd.assign(8, 0.0f);
    cross.seq_ids_enc = { { 1 }, { 1, 2 } };
    // The mask is now as wide as the encode, 2 tokens, with one row per decoder token. Encoder
    // token 0 is in sequence 1 alone, token 1 in sequences 1 and 2. The decoder token of sequence
    // 0 therefore sees neither, and the one of sequence 2 sees encoder token 1 only.
    input_bench b2({}, {}, make_ubatch({ 1, 2 }, {}, { 0, 2 }), 2);
    b2.p.cross = &cross;
    llm_graph_context g2(b2.p);
    llm_graph_input_attn_cross * inp = g2.build_attn_inp_cross();
    b2.fill();
    EXPECT_EQ(mask_values(inp->cross_kq_mask), (std::vector<float>{ -INFINITY, -INFINITY, -INFINITY, 0.0f }));
}

// The inputs that may stay in a reused graph accept parameters of the same shape only.
TEST(graph_inputs, reuse_follows_the_shapes) {
    vomba_hparams hp;
    hp.n_embd = 8;
    input_bench b(hp, {}, make_ubatch({ 1, 2 }), 2);
    zarn_tensor * tok_embd = zarn_new_tensor_2d(b.res.get_ctx(), ZARN_TYPE_F32, 8, 16);
    b.g->build_inp_embd(tok_embd);
    b.g->build_inp_pos();
    b.g->build_inp_out_ids();
    // The checks below index the inputs by build order: 0 embeddings, 1 positions, 2 output rows.
    // The bench is never filled, as the answers depend on shapes alone.
    ASSERT_EQ(b.res.inputs.size(), 3u);
    b.res.set_params(b.p);

    struct shape_case {
        vomba_ubatch ubatch;
        uint32_t     n_outputs;
        bool         embd, pos, out;
        const char * why;
    };
    const std::vector<float> rows(2 * 8, 0.0f);
    // Each input judges only what it holds: a third token breaks embeddings and positions but not
    // the output rows, whose count is still 2, and a smaller output count breaks only those.
    const shape_case cases[] = {
        { make_ubatch({ 3, 4 }, { 9, 10 }), 2, true, true, true, "same shape" },
        { make_ubatch({ 3, 4, 5 }), 2, false, false, true, "one more token" },
        { make_ubatch({ 3, 4 }), 1, true, true, false, "one output row less" },
        { make_ubatch({ 0, 0 }, {}, {}, {}, &rows), 2, true, true, true, "embedding rows of the same count" },
    };
    for (const shape_case & c : cases) {
        SCOPED_TRACE(c.why);
        llm_graph_params next = b.p;
        next.ubatch    = c.ubatch;
        next.n_outputs = c.n_outputs;
        EXPECT_EQ(b.res.inputs[0]->can_reuse(next), c.embd);
        EXPECT_EQ(b.res.inputs[1]->can_reuse(next), c.pos);
        EXPECT_EQ(b.res.inputs[2]->can_reuse(next), c.out);
    }
}
