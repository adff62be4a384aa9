// The gated delta rule's forms (the fused operation, the single-token form, the token-by-token
// form built from it and the chunked form) against each other and an f64 recurrence: per-head and
// per-key-channel gates, fewer key heads than value heads, several sequences, chunk boundaries.

#include "models/delta-net-base.h"

#include "fixtures/context-fixture.h"
#include "vomba-context.h"
#include "vorf.h"

#include "zarn-cpu.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

// S is the side of each square state matrix, H the number of value heads, H_k the number of key
// heads and T the tokens per sequence. per_channel chooses between S gate values per head and
// token and a single one. H is a multiple of H_k throughout the table, so each key head serves
// equally many value heads.
struct dn_case {
    int64_t S, H, H_k, T, n_seqs;
    bool    per_channel;
    const char * why;
};

// Lengths are chosen around the chunk size, 64 with a per-head gate and 16 with a per-channel one.
// T = 130 splits into 64 + 64 + 2, T = 100 into 64 + 36, and the per-channel T = 40 into 16 + 16 +
// 8 with 8 padded tokens.
const dn_case k_dn_cases[] = {
    { 8, 2, 2, 1, 1, false, "one token, per-head gate" },
    { 8, 4, 2, 1, 2, true,  "one token, per-channel gate, value head h reads key head h mod 2, two sequences" },
    { 4, 2, 2, 5, 1, false, "five tokens, per-head gate" },
    { 8, 4, 1, 3, 2, true,  "three tokens, one key head for four value heads, per-channel gate" },
    { 4, 2, 2, 64, 1, false, "exactly one chunk of 64, per-head gate" },
    { 4, 2, 2, 65, 2, false, "one token into a second chunk: 63 padded tokens must leave the state alone" },
    { 4, 2, 1, 130, 1, false, "three chunks, the state carried across two boundaries, shared key head" },
    { 4, 2, 2, 16, 1, true,  "exactly one chunk of 16, per-channel gate" },
    { 4, 2, 2, 17, 2, true,  "per-channel gate over two chunks of 16, padding 15, two sequences" },
    { 8, 2, 2, 40, 1, true,  "per-channel gate over three chunks, the last one partly padded" },
    { 8, 2, 2, 20, 3, false, "a batch shorter than a chunk over three sequences" },
    { 16, 4, 2, 100, 2, false, "two chunks of two sequences, value head h reads key head h mod 2" },
};

// Flat arrays with the innermost extent first: q and k are S, H_k, T, n_seqs; v is S, H, T,
// n_seqs; g has S or 1 in place of v's S; b has one value per head and token; s is S, S, H,
// n_seqs. reference and run both index by this layout, so a change to it must reach both.
struct dn_inputs {
    std::vector<float> q, k, v, g, b, s;
};

// outputs then the final state, as the forms return them
std::vector<double> reference(const dn_case & c, const dn_inputs & in) {
    const int64_t S = c.S, H = c.H, T = c.T, NS = c.n_seqs, G = c.per_channel ? S : 1;
    // The state is widened into a copy and advanced there, leaving in.s as the untouched start for
    // each form run afterwards.
    std::vector<double> out((size_t) (S * H * T * NS)), st(in.s.begin(), in.s.end());
    for (int64_t n = 0; n < NS; ++n) {
        for (int64_t h = 0; h < H; ++h) {
            // With S = 4 and H = 2, head 1 of sequence 1 is block 3 and starts at element 48.
            double * M = st.data() + (n * H + h) * S * S; // M[j * S + i]: value j, key i
            // With H = 4 and H_k = 2, value heads 0, 1, 2, 3 read key heads 0, 1, 0, 1.
            const int64_t hk = h % c.H_k;
            // Tokens must go in order, since each one starts from the state its predecessor left
            // in M.
            for (int64_t t = 0; t < T; ++t) {
                const float * q = &in.q[(size_t) (((n * T + t) * c.H_k + hk) * S)];
                const float * k = &in.k[(size_t) (((n * T + t) * c.H_k + hk) * S)];
                const float * v = &in.v[(size_t) (((n * T + t) * H + h) * S)];
                const float * g = &in.g[(size_t) (((n * T + t) * H + h) * G)];
                const double  b = in.b[(size_t) ((n * T + t) * H + h)];
                // Value rows do not depend on each other, so a row can be decayed, corrected and
                // read before the next one is touched.
                for (int64_t j = 0; j < S; ++j) {
                    double w = 0.0;
                    for (int64_t i = 0; i < S; ++i) {
                        // The gate is the logarithm of the decay: 0 keeps an entry and -0.5 scales
                        // it by about 0.61. The decay comes before the read, so w is what the
                        // already decayed state predicts for this key.
                        M[j * S + i] *= std::exp((double) g[G == 1 ? 0 : i]);
                        w += M[j * S + i] * k[i];
                    }
                    // The write is the prediction error scaled by b, not the value itself. With b
                    // = 1 and a key of unit length, reading the row back with the same key would
                    // return v[j] exactly.
                    const double d = b * (v[j] - w);
                    double o = 0.0;
                    for (int64_t i = 0; i < S; ++i) {
                        M[j * S + i] += k[i] * d;
                        // The output is read after the write, so a token's own value contributes
                        // to its result.
                        o += M[j * S + i] * q[i];
                    }
                    out[(size_t) (((n * T + t) * H + h) * S + j)] = o / std::sqrt((double) S);
                }
            }
        }
    }
    out.insert(out.end(), st.begin(), st.end());
    return out;
}

// The failure trace prints the numeric value, so "form 3" is the chunked one.
enum class dn_form { fused, step, tokens, chunked };

std::vector<float> run(const dn_case & c, const dn_inputs & in, dn_form form) {
    // The last field leaves allocation on, so a new tensor has memory at once and make can copy
    // into it before a graph exists.
    zarn_init_params ip = { 64 * 1024 * 1024, nullptr, false };
    zarn_context * ctx = zarn_init(ip);
    // Takes exactly four extents, whose product must equal the length of data.
    auto make = [&](const std::vector<float> & data, std::initializer_list<int64_t> ne) {
        const std::vector<int64_t> n(ne);
        zarn_tensor * t = zarn_new_tensor_4d(ctx, ZARN_TYPE_F32, n[0], n[1], n[2], n[3]);
        std::copy(data.begin(), data.end(), (float *) t->data);
        return t;
    };
    const int64_t S = c.S, H = c.H, T = c.T, NS = c.n_seqs;
    zarn_tensor * q = make(in.q, { S, c.H_k, T, NS });
    zarn_tensor * k = make(in.k, { S, c.H_k, T, NS });
    zarn_tensor * v = make(in.v, { S, H, T, NS });
    zarn_tensor * g = make(in.g, { c.per_channel ? S : 1, H, T, NS });
    zarn_tensor * b = make(in.b, { 1, H, T, NS });
    zarn_tensor * s = make(in.s, { S, S, H, NS });
    std::pair<zarn_tensor *, zarn_tensor *> r;
    switch (form) {
        case dn_form::fused:  r = llm_delta_net_fused(ctx, q, k, v, g, b, s); break;
        case dn_form::step:   r = llm_delta_net_step(ctx, q, k, v, g, b, s); break;
        case dn_form::tokens: r = llm_delta_net_tokens(ctx, q, k, v, g, b, s); break;
        case dn_form::chunked: r = llm_delta_net_chunked(ctx, q, k, v, g, b, s); break;
    }
    // The copies make both results contiguous, whatever layout a form returns, so they can be read
    // below as flat float arrays.
    zarn_tensor * out = zarn_cont(ctx, r.first);
    zarn_tensor * st  = zarn_cont(ctx, r.second);
    // The capacity is fixed at creation and has to hold the token-by-token form, whose node count
    // grows with T.
    zarn_cgraph * gf = zarn_new_graph_custom(ctx, 8192, false);
    zarn_build_forward_expand(gf, out);
    // The state after the last token is a result of its own and has to be requested, or the nodes
    // that feed nothing but it would be left out of the graph.
    zarn_build_forward_expand(gf, st);
    // A fatal assertion returns from its function without a value and so cannot be used here; the
    // non-fatal one also lets zarn_free run.
    EXPECT_EQ(zarn_graph_compute_with_ctx(ctx, gf, 2), ZARN_STATUS_SUCCESS);
    std::vector<float> res((float *) out->data, (float *) out->data + zarn_nelements(out));
    // The state follows the outputs, the order reference uses. Copying has to finish before
    // zarn_free releases the tensors.
    res.insert(res.end(), (float *) st->data, (float *) st->data + zarn_nelements(st));
    zarn_free(ctx);
    return res;
}

TEST(graph_delta_net, forms_agree_with_each_other_and_the_f64_recurrence) {
    for (const dn_case & c : k_dn_cases) {
        SCOPED_TRACE(testing::Message() << "S=" << c.S << " H=" << c.H << " H_k=" << c.H_k << " T=" << c.T << ": " << c.why);
        // Reseeding per case keeps its inputs the same when other cases are added or removed.
        // Within a case the arrays share one generator, so the order of the fills decides their
        // values.
        std::mt19937 rng(7);
        auto fill = [&](size_t n, float lo, float hi) {
            std::uniform_real_distribution<float> d(lo, hi);
            std::vector<float> x(n);
            for (float & e : x) {
                e = d(rng);
            }
            return x;
        };
        const size_t nk = (size_t) (c.S * c.H_k * c.T * c.n_seqs), nv = (size_t) (c.S * c.H * c.T * c.n_seqs);
        dn_inputs in;
        in.q = fill(nk, -1.0f, 1.0f);
        // Small keys keep the correction from overshooting: with S = 4 the squared length of a key
        // is at most 4 * 0.25 = 1, and b stays within 1.
        in.k = fill(nk, -0.5f, 0.5f);
        in.v = fill(nv, -1.0f, 1.0f);
        // Gates at or below zero mean decays between about 0.61 and 1, so the decay never makes
        // the state grow over a long prompt.
        in.g = fill((size_t) ((c.per_channel ? c.S : 1) * c.H * c.T * c.n_seqs), -0.5f, 0.0f);
        in.b = fill((size_t) (c.H * c.T * c.n_seqs), 0.0f, 1.0f);
        in.s = fill((size_t) (c.S * c.S * c.H * c.n_seqs), -1.0f, 1.0f);
        const std::vector<double> want = reference(c, in);
        // the token-by-token form records a few nodes per token: kept to the short prompts
        std::vector<dn_form> forms = { dn_form::fused, dn_form::chunked };
        if (c.T <= 8) {
            forms.push_back(dn_form::tokens);
        }
        // The step form handles one token per sequence, so it joins the T = 1 cases alone. Those
        // run four forms, the five-token case three and the 64-token case two.
        if (c.T == 1) {
            forms.push_back(dn_form::step);
        }
        for (dn_form f : forms) {
            SCOPED_TRACE(testing::Message() << "form " << (int) f);
            const std::vector<float> got = run(c, in, f);
            // Must hold before the loop indexes both arrays. The first case has 8 * 2 outputs and
            // 8 * 8 * 2 state values, 144 in total.
            ASSERT_EQ(got.size(), want.size());
            // f32 sums of S terms per step over T steps, states of magnitude about 1
            const double tol = 1e-5 * (double) (c.S * (c.T + 1));
            for (size_t i = 0; i < want.size(); ++i) {
                // The bound is absolute for values below 1 and relative above. It is 1.6e-4 for S
                // = 8, T = 1 and 2.64e-3 for S = 4, T = 65. An index of S * H * T * n_seqs or more
                // points into the final state.
                ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << "value " << i;
            }
        }
    }
}

} // namespace

namespace {

// qwen35's layers with one fused input projection per key-head group and routed experts.
void qwen3next_spec(tiny_model_spec & s) {
    // Has to come first: the lines below override or extend what this preset fills in.
    tiny_model_spec_qwen35(s, 4, 2);
    s.opt.delta_fused_in = true;
    s.opt.rope_type      = 2;
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 0;
    }
    s.n_expert        = 8;
    s.n_expert_used   = 2;
    s.opt.n_ff_shexp  = 48;
    s.opt.shexp_gated = true;
    // The earlier writer is copied out before s.extra_kv is replaced, so the new one can call it
    // and its keys are still written. n_ff is captured by value, so a later change to the spec
    // would not reach the file's metadata.
    auto prev = s.extra_kv;
    s.extra_kv = [prev, n_ff = s.n_ff](vorf_context * c) {
        // Calling an empty std::function throws, and the preset may have set none.
        if (prev) {
            prev(c);
        }
        vorf_set_val_u32(c, "qwen3next.expert_feed_forward_length", n_ff);
        // Must match the n_ff_shexp given above.
        vorf_set_val_u32(c, "qwen3next.expert_shared_feed_forward_length", 48);
    };
}

} // namespace

// Where the backend has no fused recurrence, prompts run the chunked form and single tokens the
// plain-operation step: a prompt over two chunks and the decode after it give the reference's logits.
TEST(graph_delta_net, models_without_the_fused_operation_run_the_decomposed_forms) {
    struct model_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        const char * why;
    };
    const model_case cases[] = {
        { "qwen35", [](tiny_model_spec & s) { tiny_model_spec_qwen35(s, 4, 2); },
          "key heads tiled for the decomposed forms" },
        { "qwen3next", qwen3next_spec, "key heads repeated by group, routed experts" },
        { "kimi-linear", [](tiny_model_spec & s) { tiny_model_spec_kimi_linear(s); },
          "a decay per key channel: five chunks of 16, the last padded by 10, beside latent layers" },
    };
    log_capture quiet;
    std::vector<int32_t> prompt;
    // 70 tokens cross the chunk boundary for both sizes: 64 + 6 with per-head gates, and five
    // chunks of 16, 80 places, with per-channel ones.
    for (int i = 0; i < 70; ++i) {
        prompt.push_back((i * 37 + 11) % 256);
    }
    for (const model_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        reference_model rm(spec);
        ASSERT_NE(rm.model, nullptr);
        vomba_context_params p = test_params();
        // Above 70, so the prompt goes through in one piece; a smaller micro-batch would split it
        // and change how many chunks the recurrence sees.
        p.n_batch = p.n_ubatch = 128;
        context_ptr ctx(vomba_init_from_model(rm.model, p));
        ASSERT_NE(ctx, nullptr);
        // as a context over a backend without the operation resolves its flags
        vomba_cparams & cp = const_cast<vomba_cparams &>(ctx->get_cparams());
        // Has to happen before the first decode, so that neither the prompt nor the single token
        // runs the fused operation.
        cp.gdn_fused_ar = cp.gdn_fused_ch = false;
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        // A fixed token instead of a sampled one. Its logits depend on the state the prompt left,
        // so a wrong final state shows up here even when the prompt's decode reports success.
        int32_t next = 19;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
        toks.push_back(next);
        // The reference processes the 71 tokens as one sequence, while the engine split them into
        // 70 and 1; the last row is the one both have in common.
        const std::vector<std::vector<double>> want = rm.ref.logits(toks);
        const float * got = vomba_get_logits_ith(ctx.get(), -1);
        ASSERT_NE(got, nullptr);
        double max_err = 0.0, scale = 0.0;
        // Tracks the largest error and the largest reference logit. With a largest logit of 5 the
        // bound below is 5e-3, and it does not drop under 1e-3 when the logits are small.
        for (size_t i = 0; i < want.back().size(); ++i) {
            max_err = std::max(max_err, std::fabs((double) got[i] - want.back()[i]));
            scale   = std::max(scale, std::fabs(want.back()[i]));
        }
        // f32 sums over 71 tokens of states of magnitude about 1 against the f64 reference
        EXPECT_LT(max_err, 1e-3 * std::max(1.0, scale));
    }
}
