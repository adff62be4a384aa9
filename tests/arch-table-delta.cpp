// Table rows of the gated delta-rule hybrids: linear-attention layers whose per-head state is a
// square matrix, between full-attention layers with gated outputs and sectioned rotation.

#include "arch-table.h"
#include "fixtures/context-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

namespace {

// Feeds architecture tests with two tables and runs further tests of its own on the same tiny
// models. A row carries a setter that fills a tiny_model_spec, starting from the small helpers
// below and then overriding single fields. The tests turn such a spec into a model, decode through
// a context, and compare the logits with a double-precision reference fed the tokens the sequence
// should then hold. Around that comparison they remove, copy, save or restore sequences, so a
// stale or misplaced recurrent state shows up as wrong logits. Setters run in order: the base
// helper comes first, and later lines win over it.
void qwen35(tiny_model_spec & s, uint32_t n_v, uint32_t n_k) { tiny_model_spec_qwen35(s, n_v, n_k); }

// The same with 8 SwiGLU experts (2 chosen by softmax) beside a sigmoid-gated shared expert of 48.
void qwen35moe(tiny_model_spec & s) {
    // The base setup comes first so that the expert fields below are added to a complete spec. 4
    // value heads and 2 key heads are fixed here, which lets the table pass this function directly
    // as a setter.
    qwen35(s, 4, 2);
    s.n_expert        = 8;
    s.n_expert_used   = 2;
    s.opt.n_ff_shexp  = 48;
    s.opt.shexp_gated = true;
    // n_ff is read at this moment, so a setter that wants another expert width has to change n_ff
    // before this line runs. The shared width 48 is given both as an option and as a key, and the
    // two have to change together.
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

// qwen35's layers with one fused input projection, value heads by group, NeoX rotation, and the
// experts of qwen35moe in every layer.
void qwen3next(tiny_model_spec & s, uint32_t n_v, uint32_t n_k) {
    // Everything below overrides what the base helper put into the spec, so this call has to stay
    // first.
    qwen35(s, n_v, n_k);
    s.opt.delta_fused_in = true;
    s.opt.rope_type      = 2;
    // All four section sizes are cleared after the base setup, so no sectioned rotation is left
    // beside the rotation type set above.
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 0;
    }
    s.n_expert        = 8;
    s.n_expert_used   = 2;
    s.opt.n_ff_shexp  = 48;
    s.opt.shexp_gated = true;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

// kimi-linear of the kit with the delta-attention layers kda marks (1), the others latent.
void kimi(tiny_model_spec & s, const std::vector<uint32_t> & kda = { 1, 0, 1, 0 }) { tiny_model_spec_kimi_linear(s, kda); }

} // namespace

// The table is a function-local static: it is built on the first call, and the returned reference
// stays valid for later callers. Setters do not run while it is built, only when a caller applies
// one to a spec. The same architecture name may appear in many rows, so the last text is what
// tells them apart.
const std::vector<arch_case> & arch_rows_delta() {
    static const std::vector<arch_case> rows = {
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); }, "?B",
          "4 value heads over 2 key heads: value head h reads key head h mod 2" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 2, 2); s.opt.ssm_d_conv = 2; }, "?B",
          "as many key heads as value heads, a convolution of width 2 (one stored column)" },
        { "qwen35", [](tiny_model_spec & s) {
              qwen35(s, 4, 2);
              // A count of 0 marks a linear-attention layer and 2 an attention layer with two
              // key/value heads. The array and the interval key describe the same layout and must
              // agree: with an interval of 2, every second layer attends, which gives layers 1 and
              // 3 of the four.
              s.opt.layer_heads_kv = { 0, 2, 0, 2 };
              kv_u32(s, "full_attention_interval", 2);
          }, "?B", "an attention interval of 2: layers 1 and 3 attend" },
        { "qwen35moe", qwen35moe, "?B", "routed experts and the gated shared expert after both layer kinds" },
        { "qwen3next", [](tiny_model_spec & s) { qwen3next(s, 4, 2); }, "?B",
          "one fused projection per key-head group: value heads 0, 1 read key head 0, heads 2, 3 key head 1" },
        { "qwen3next", [](tiny_model_spec & s) { qwen3next(s, 4, 4); }, "?B", "as many key heads as value heads" },
        { "qwen3next", [](tiny_model_spec & s) { qwen3next(s, 8, 2); s.opt.ssm_d_conv = 2; }, "?B",
          "four value heads per key head and one stored column: a token's channels join their windows by group" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); }, "?B",
          "delta and latent layers interleaved: a per-channel decay over one chunk of 16, latents never rotated" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s, { 0, 1, 1, 0, 1 }); }, "?B",
          "a latent layer first, two delta layers in a row, a delta layer last" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s, { 1, 1, 1 }); }, "?B",
          "delta layers only: the key-only cache holds no layer" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s, { 0, 0 }); }, "?B",
          "latent layers only: the recurrent part holds no layer" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); s.opt.kda_conv_4d = true; s.opt.ssm_d_conv = 2; }, "?B",
          "convolutions stored with four sizes, of width 2 (one stored column each)" },
        { "kimi-linear", [](tiny_model_spec & s) {
              kimi(s);
              // The filter matches by substring, so it drops the shared expert's weights in
              // whichever layer they occur. The routed experts' own weights do not contain
              // "_shexp." and stay.
              s.skip = [](const std::string & n) { return n.find("_shexp.") != std::string::npos; };
          }, "?B", "routed layers without the shared expert" },
        { "kimi-linear", [](tiny_model_spec & s) {
              // The smaller sizes are set before kimi is called, so that anything it derives from
              // the spec starts from them. They keep a 27-layer model small; 32 values over 2
              // heads is still 16 per head.
              s.n_embd = 32;
              s.n_ff   = 32;
              s.n_head = 2;
              // Layers 0, 3, 6 and so on up to 24 become delta layers: 9 of the 27, with the other
              // 18 latent. The last layer, 26, is latent. The vector's length also sets the number
              // of layers, so it has to be 27 for this row.
              std::vector<uint32_t> kda(27, 0);
              for (size_t il = 0; il < kda.size(); il += 3) {
                  kda[il] = 1;
              }
              kimi(s, kda);
          }, "48B.A3B", "27 layers" },
    };
    return rows;
}

// Rows here describe models that must fail to load: the third field says what is wrong, the fourth
// is text of the expected message. Two messages carry derived numbers. A latent rank of 12 plus 8
// rotated values gives the 20 in "n_lora_kv + n_rot = 20", and a rotated part of 16 in a head of
// 16 leaves 0 unrotated values, which breaks "n_embd_head_qk_nope >= 1". Changing the kit's
// default sizes therefore means revisiting these texts.
const std::vector<load_fault_case> & arch_load_faults_delta() {
    static const std::vector<load_fault_case> rows = {
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 3, 2); }, "2 key heads over 3 value heads",
          "2 key heads do not divide the 3 value heads" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); s.opt.ssm_d_conv = 1; }, "a convolution of width 1",
          "convolution width 1" },
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); kv_u32(s, "nextn_predict_layers", 4); },
          "every block a next-token-prediction block", "n_layer_nextn must be < n_layer_impl" },
        { "qwen35moe", [](tiny_model_spec & s) { qwen35(s, 4, 2); }, "no experts", "n_expert must be > 0 for qwen35moe" },
        { "qwen3next", [](tiny_model_spec & s) { qwen35(s, 4, 2); s.opt.rope_type = 2; }, "no experts",
          "qwen3next model cannot have zero experts" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); s.opt.ssm_d_conv = 1; }, "a convolution of width 1",
          "convolution width 1" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); kv_u32(s, "kda.head_dim", 0); },
          "delta heads of size 0", "4 heads of 0 values" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); s.opt.layer_heads_kv[1] = 2; },
          "a latent layer with two cached heads: rows twice the latent width", "layer 1 caches 2 heads" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); kv_u32(s, "attention.kv_lora_rank", 12); },
          "a latent rank the cache rows were not sized for", "expected one head of n_lora_kv + n_rot = 20" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); kv_u32(s, "rope.dimension_count", 16); },
          "a positional part as wide as the latent head", "n_embd_head_qk_nope >= 1" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); s.opt.layer_heads = { 4, 2, 4, 4 }; },
          "a latent layer of fewer heads than the state rows and views are sized for", "layer 1 has 2 heads" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); kv_u32(s, "expert_gating_func", 0); },
          "no gating function for the router", "expert gating function 0" },
        { "kimi-linear", [](tiny_model_spec & s) { kimi(s); s.n_expert = 0; s.n_expert_used = 0; s.opt.n_dense_lead = 4; },
          "routed layers after the dense lead, but no experts", "n_expert must be > 0 for kimi-linear" },
    };
    return rows;
}

// A speculative draft decoded in one batch, its rejected tail removed: the next token's logits are
// those of a decode of the accepted tokens only (the rolled-back convolution windows and delta-rule
// states); a rollback past the kept snapshots is refused and leaves the memory as it was.
TEST(arch_table_delta, rollback_after_a_rejected_draft_equals_the_accepted_decode) {
    // The fields hang together: n_accept is at most n_draft, n_draft is at most the 24 tokens of
    // the draft list, and refused is true exactly when n_draft - n_accept exceeds n_rs_seq. A new
    // case must keep to this, because refused picks the branch that is checked.
    struct rollback_case {
        uint32_t n_rs_seq;
        int32_t  n_draft, n_accept;
        bool     refused;
        const char * why;
    };
    // The long drafts sit on the border between the two ways of running. With 24 tokens and 3
    // snapshots, the first 24 - 3 = 21 go by chunks. Accepting 22 lands on a state inside the
    // single-step part, while accepting 21 goes three back, to the state the chunks ended with.
    const rollback_case cases[] = {
        { 3, 3, 1, false, "two of three draft tokens rejected" },
        { 3, 3, 0, false, "the whole draft rejected: back to the state before it" },
        { 3, 3, 3, false, "the whole draft accepted: nothing to roll back" },
        { 3, 4, 3, false, "a draft longer than the snapshots, one token rejected" },
        { 2, 3, 0, true,  "three tokens back with two snapshots kept" },
        { 3, 24, 22, false, "a draft of 24: its first 21 tokens chunk by chunk, the snapshots' one by one" },
        { 3, 24, 21, false, "rolled back to the state the chunks left" },
    };
    struct arch_row {
        const char * arch;
        std::function<void(tiny_model_spec &)> set;
        const char * why;
    };
    const arch_row archs[] = {
        { "qwen35", [](tiny_model_spec & s) { qwen35(s, 4, 2); }, "value head h reads key head h mod 2" },
        { "qwen3next", [](tiny_model_spec & s) { qwen3next(s, 4, 2); },
          "one fused projection, key heads repeated by group before the recurrence, routed experts" },
    };
    log_capture quiet;
    const std::vector<int32_t> prompt = { 1, 7, 42, 9, 30, 5 };
    const std::vector<int32_t> draft  = { 11, 23, 17, 40, 3, 28, 14, 36, 8, 21, 45, 2,
                                          19, 33, 6, 27, 12, 38, 4, 25, 16, 31, 10, 44 };
    const int32_t next = 33;
    for (const arch_row & a : archs) {
        SCOPED_TRACE(testing::Message() << a.arch << ": " << a.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, a.arch);
        a.set(spec);
        // One model and its reference serve all the cases of an architecture, since both come from
        // the same spec. Each case below makes its own context, so no memory carries over from one
        // to the next.
        reference_model rm(spec);
        ASSERT_NE(rm.model, nullptr);
        for (const rollback_case & c : cases) {
            SCOPED_TRACE(testing::Message() << "n_rs_seq " << c.n_rs_seq << ", draft " << c.n_draft << ", accept "
                                            << c.n_accept << ": " << c.why);
            vomba_context_params p = test_params();
            p.n_rs_seq = c.n_rs_seq;
            context_ptr ctx(vomba_init_from_model(rm.model, p));
            ASSERT_NE(ctx, nullptr);
            // A context can end up with fewer snapshots than were asked for, as the kimi-linear
            // test further down shows with 0. Without this check a refusal could come from missing
            // snapshots instead of from the distance being tested.
            ASSERT_EQ(vomba_n_rs_seq(ctx.get()), c.n_rs_seq);
            std::vector<int32_t> toks = prompt;
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
            std::vector<batch_token> bt;
            for (int32_t i = 0; i < c.n_draft; ++i) {
                // Draft positions go on from the prompt: with 6 prompt tokens they are 6, 7, 8 and
                // so on. The whole draft goes into one batch, so that the snapshots for a rollback
                // come from a single decode.
                bt.push_back({ draft[(size_t) i], (int32_t) prompt.size() + i });
            }
            test_batch b(bt);
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);

            // keep is the first position to be removed, not the last one to stay. With 6 prompt
            // tokens and 1 accepted, keep is 7, so positions 0 to 6 remain and the highest one is
            // 6.
            const vomba_pos keep = (vomba_pos) prompt.size() + c.n_accept;
            vomba_memory_t mem = vomba_get_memory(ctx.get());
            std::vector<int32_t> want_toks = prompt;
            if (c.refused) {
                // The return value alone would not show a half-done removal, so the highest
                // position is checked too, and the logits further down are compared for the prompt
                // plus the whole draft. Three draft tokens leave the highest position at 6 + 3 - 1
                // = 8.
                EXPECT_FALSE(vomba_memory_seq_rm(mem, 0, keep, -1));
                // nothing removed: the whole draft stays decoded
                EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), (vomba_pos) (prompt.size() + c.n_draft - 1));
                want_toks.insert(want_toks.end(), draft.begin(), draft.begin() + c.n_draft);
            } else {
                // When the whole draft is accepted, keep lies one past the last position. The
                // removal then covers nothing and still has to succeed, which the same two checks
                // confirm.
                ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, keep, -1));
                EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), keep - 1);
                want_toks.insert(want_toks.end(), draft.begin(), draft.begin() + c.n_accept);
            }
            // The token's position is the number of tokens the sequence holds now, so want_toks
            // must not yet contain it. It is appended only after the decode, for the reference.
            test_batch nb({ { next, (int32_t) want_toks.size() } });
            ASSERT_EQ(vomba_decode(ctx.get(), nb.batch), 0);
            want_toks.push_back(next);
            // The reference runs the full token list from the start and returns one row per token;
            // the last row belongs to next. It never sees the rejected tokens, so anything they
            // left in the states shows up as a difference.
            const std::vector<double> want = rm.ref.logits(want_toks).back();
            const float * got = vomba_get_logits_ith(ctx.get(), -1);
            ASSERT_NE(got, nullptr);
            // f32 products of at most 64 terms per layer against the f64 reference
            double max_err = 0.0, scale = 0.0;
            for (size_t i = 0; i < want.size(); ++i) {
                max_err = std::max(max_err, std::fabs((double) got[i] - want[i]));
                scale   = std::max(scale, std::fabs(want[i]));
            }
            // The bound is relative for large logits and absolute for small ones. A largest logit
            // of 20 allows an error of 2e-3, while one of 0.5 still allows 1e-4, because the scale
            // is not taken below 1.
            EXPECT_LT(max_err, 1e-4 * std::max(1.0, scale));
        }
    }
}

// The rollback blocks hold the states within the last micro-batch and the one before it: asking for
// more (at once, or as a second removal on top of a pending one) is refused, never an older state.
TEST(arch_table_delta, rollback_before_the_last_micro_batch_is_refused) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "qwen35");
    qwen35(spec, 4, 2);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    vomba_context_params p = test_params();
    // Three snapshots are requested although at most two tokens are taken back, so the refusals
    // below come from the micro-batch boundary and not from the number of snapshots.
    p.n_rs_seq = 3;
    context_ptr ctx(vomba_init_from_model(rm.model, p));
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> toks = { 1, 7, 42, 9 };
    // One decode call per token makes each token a micro-batch of its own. Passing all four at
    // once would put the states two tokens back within reach, and the first refusal below would no
    // longer be expected.
    for (int32_t & t : toks) {
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&t, 1)), 0);
    }
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    // The order of the three removals matters. Positions 0 to 3 are held at first, and removing
    // from 2 needs the state after two tokens, which is two micro-batches back. Removing from 3
    // needs only the previous one. After that, removing from 2 is just one position further, but
    // counted from the last decode it is again two back, so it must fail and leave position 2 in
    // place.
    EXPECT_FALSE(vomba_memory_seq_rm(mem, 0, 2, -1)) << "two tokens back over one-token micro-batches";
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 3);
    EXPECT_TRUE(vomba_memory_seq_rm(mem, 0, 3, -1)) << "the last token";
    EXPECT_FALSE(vomba_memory_seq_rm(mem, 0, 2, -1)) << "one more on top of the pending one";
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 2);
    // the state of the first three tokens: the next token's logits are the reference's
    int32_t next = 33;
    // The new token takes position 3, which the removed 9 had held. That is why the reference list
    // is 1, 7, 42, 33 and not all five tokens.
    ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
    const std::vector<double> want = rm.ref.logits({ 1, 7, 42, 33 }).back();
    const float * got = vomba_get_logits_ith(ctx.get(), -1);
    double max_err = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        max_err = std::max(max_err, std::fabs((double) got[i] - want[i]));
    }
    EXPECT_LT(max_err, 1e-3);
}

// kimi-linear's sequence operations over its hybrid memory (delta states and key-only latent rows):
// after each, the next token's logits are the reference's for what the sequence then holds. The
// states keep no earlier copies, so a removal of the tail is refused and changes nothing.
TEST(arch_table_delta, kimi_linear_sequence_operations_equal_a_fresh_decode) {
    // ctx is a plain pointer to the context to go on with: either the test's own or the one held
    // in owned. owned keeps a context made by an operation alive until the comparison is over. A
    // null ctx means the operation did not reach its end.
    struct outcome {
        context_ptr          owned; // a context the operation made
        vomba_context *      ctx = nullptr;
        int32_t              seq = 0;
        std::vector<int32_t> toks;  // what the sequence holds
    };
    struct seq_case {
        const char * why;
        std::function<void(vomba_context *, const std::vector<int32_t> &, outcome &)> op;
    };
    // The decode status is returned and not asserted here, because an ASSERT inside a lambda would
    // leave only the lambda. Callers wrap the call in their own ASSERT, which then stops the right
    // scope.
    auto decode_on = [](vomba_context * ctx, const std::vector<int32_t> & toks, int32_t pos0, int32_t seq) {
        test_batch b(seq_tokens(toks, pos0, seq));
        return vomba_decode(ctx, b.batch);
    };
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "kimi-linear");
    kimi(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    const seq_case cases[] = {
        { "the saved sequence restored into a fresh context",
          [&](vomba_context * ctx, const std::vector<int32_t> & prompt, outcome & o) {
              // The size is asked for first, and both the save and the restore must report exactly
              // that many bytes. A short write or read therefore fails here and not later as a
              // puzzling logit difference.
              std::vector<uint8_t> state(vomba_state_seq_get_size(ctx, 0));
              ASSERT_EQ(vomba_state_seq_get_data(ctx, state.data(), state.size(), 0), state.size());
              o.owned.reset(vomba_init_from_model(rm.model, test_params(256, 2)));
              ASSERT_NE(o.owned, nullptr);
              ASSERT_EQ(vomba_state_seq_set_data(o.owned.get(), state.data(), state.size(), 0), state.size());
              // ctx is set only after the restore has succeeded, so an earlier failed assertion
              // leaves it null and the loop below stops the test.
              o.ctx  = o.owned.get();
              o.toks = prompt;
          } },
        { "copied to sequence 1, sequence 0 removed",
          [](vomba_context * ctx, const std::vector<int32_t> & prompt, outcome & o) {
              vomba_memory_t mem = vomba_get_memory(ctx);
              vomba_memory_seq_cp(mem, 0, 1, -1, -1);
              // Bounds of -1 and -1 take in the whole sequence. That is allowed even without
              // snapshots, since emptying a sequence needs no earlier state. A highest position of
              // -1 means that the sequence is empty.
              ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, -1, -1));
              EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
              o.ctx = ctx, o.seq = 1, o.toks = prompt;
          } },
        { "copied to sequence 1, sequence 0 decoding on first: the copy does not follow it",
          [&](vomba_context * ctx, const std::vector<int32_t> & prompt, outcome & o) {
              vomba_memory_seq_cp(vomba_get_memory(ctx), 0, 1, -1, -1);
              // Sequence 0 moves on with two tokens at positions 7 and 8. If the copy shared its
              // state with sequence 0, these tokens would show in the logits of sequence 1, which
              // is expected to hold the 7 prompt tokens only.
              ASSERT_EQ(decode_on(ctx, { 50, 51 }, (int32_t) prompt.size(), 0), 0);
              o.ctx = ctx, o.seq = 1, o.toks = prompt;
          } },
        { "copied, then only sequence 1 kept",
          [](vomba_context * ctx, const std::vector<int32_t> & prompt, outcome & o) {
              vomba_memory_t mem = vomba_get_memory(ctx);
              vomba_memory_seq_cp(mem, 0, 1, -1, -1);
              vomba_memory_seq_keep(mem, 1);
              EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
              o.ctx = ctx, o.seq = 1, o.toks = prompt;
          } },
        { "the tail removal refused: the sequence holds the whole prompt",
          [](vomba_context * ctx, const std::vector<int32_t> & prompt, outcome & o) {
              vomba_memory_t mem = vomba_get_memory(ctx);
              // The removal would drop positions 4 to 6 and need the state after four tokens,
              // which was not kept. The highest position must stay 6, and the next token is then
              // decoded at 7, after the full prompt.
              EXPECT_FALSE(vomba_memory_seq_rm(mem, 0, 4, -1));
              EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), (vomba_pos) prompt.size() - 1);
              o.ctx = ctx, o.toks = prompt;
          } },
        { "the whole sequence removed, then another prompt from position 0",
          [&](vomba_context * ctx, const std::vector<int32_t> &, outcome & o) {
              // The new prompt is unrelated to the first one and starts again at position 0. A
              // recurrent state that survived the removal would leak into its logits, even though
              // the positions look right.
              ASSERT_TRUE(vomba_memory_seq_rm(vomba_get_memory(ctx), 0, -1, -1));
              o.toks = { 5, 60, 7 };
              ASSERT_EQ(decode_on(ctx, o.toks, 0, 0), 0);
              o.ctx = ctx;
          } },
    };
    const std::vector<int32_t> prompt = { 3, 8, 2, 40, 7, 11, 19 };
    for (const seq_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = test_params(256, 2);
        p.n_rs_seq = 3;
        context_ptr ctx(vomba_init_from_model(rm.model, p));
        ASSERT_NE(ctx, nullptr);
        // no rollback blocks for this architecture, whatever is asked for
        EXPECT_EQ(vomba_n_rs_seq(ctx.get()), 0u);
        ASSERT_EQ(decode_on(ctx.get(), prompt, 0, 0), 0);
        outcome o;
        // An ASSERT that fails inside op returns from op alone, and this function runs on. The
        // null check on o.ctx right after it is what keeps the code from decoding with a missing
        // context.
        c.op(ctx.get(), prompt, o);
        ASSERT_NE(o.ctx, nullptr);
        const int32_t next = 33;
        ASSERT_EQ(decode_on(o.ctx, { next }, (int32_t) o.toks.size(), o.seq), 0);
        o.toks.push_back(next);
        const std::vector<double> want = rm.ref.logits(o.toks).back();
        const float * got = vomba_get_logits_ith(o.ctx, -1);
        ASSERT_NE(got, nullptr);
        // scale starts at 1, so the bound below needs no separate floor: logits smaller than 1 are
        // still held to an absolute 1e-4.
        double max_err = 0.0, scale = 1.0;
        for (size_t i = 0; i < want.size(); ++i) {
            max_err = std::max(max_err, std::fabs((double) got[i] - want[i]));
            scale   = std::max(scale, std::fabs(want[i]));
        }
        EXPECT_LT(max_err, 1e-4 * scale);
    }
}

// Weight forms the graph cannot take are refused at load: latent layers with the joined key/value
// up-projection (its expanded form needs a value cache, which the key-only cache does not have) and
// delta layers with one fused QKV projection.
TEST(arch_table_delta, kimi_linear_refuses_weight_forms_it_cannot_run) {
    struct form_case {
        const char *                             name;
        std::vector<int64_t>                     ne;
        std::function<bool(const std::string &)> drop; // the weights it stands in for
        const char *                             message;
        const char *                             why;
    };
    // Each fused weight has the shape of the ones it replaces, joined along the output side.
    // attn_kv_b maps a latent of 16 to 4 heads of 8 + 16 values, 96 in all; attn_qkv maps 64 to 3
    // times 64, 192 in all. The refusal is then about the form of the weight and not about a wrong
    // size.
    const form_case cases[] = {
        { "blk.1.attn_kv_b.weight", { 16, 4 * (8 + 16) },
          [](const std::string & w) { return w == "blk.1.attn_k_b.weight" || w == "blk.1.attn_v_b.weight"; },
          "layer 1 has attn_kv_b", "a latent layer with attn_kv_b in place of its split up-projections" },
        { "blk.0.attn_qkv.weight", { 64, 3 * 64 },
          [](const std::string & w) {
              return w == "blk.0.attn_q.weight" || w == "blk.0.attn_k.weight" || w == "blk.0.attn_v.weight";
          },
          "layer 0 has a fused attn_qkv", "a delta layer with attn_qkv in place of attn_q, attn_k, attn_v" },
    };
    for (const form_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "kimi-linear");
        kimi(spec);
        // The filter has to be in the spec before the model is built from it, so that the split
        // weights are left out and the fused one truly stands in for them.
        spec.skip = c.drop;
        tiny_model m(spec);
        int64_t n = 1;
        for (int64_t v : c.ne) {
            n *= v;
        }
        // The weight is filled with zeros because the load is meant to fail before its values
        // matter; only name, type and shape count. The byte count must match the shape: 16 * 96
        // floats of 4 bytes are 6144 bytes.
        m.add_tensor(c.name, ZARN_TYPE_F32, c.ne, std::vector<uint8_t>((size_t) n * sizeof(float), 0));
        // The process id keeps test processes running side by side from writing to the same file.
        // Cases within one process can share the path, since they run in turn and each removes its
        // file.
        const std::string path =
            (std::filesystem::temp_directory_path() / ("vomba-arch-kimi-" + std::to_string(getpid()) + ".vorf")).string();
        ASSERT_TRUE(m.write(path));
        // A new capture for each case, made after the file is written, holds only what this load
        // logs. A message from the previous case can therefore not satisfy the check.
        log_capture log;
        vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
        // The file is removed before the checks, so a failed expectation leaves nothing behind in
        // the temporary directory.
        std::remove(path.c_str());
        EXPECT_EQ(model, nullptr);
        // The expectation above does not end the test, so a model that loaded against expectation
        // is still freed here.
        if (model != nullptr) {
            vomba_model_free(model);
        }
        EXPECT_TRUE(log.contains(c.message)) << log.text;
    }
}

// Two sequences decoded in one batch share micro-batches: each reads and writes its own convolution
// windows, delta states and latent rows, so every row's logits are the reference's for its sequence.
TEST(arch_table_delta, kimi_linear_sequences_in_one_batch_decode_as_apart) {
    struct pair_case {
        std::vector<int32_t> a, b;
        const char *         why;
    };
    const pair_case cases[] = {
        { { 3, 8, 2, 40, 7 }, { 9, 1, 30, 12, 5 }, "as many tokens each: micro-batches of two sequences" },
        { { 3, 8, 2, 40, 7, 11, 19, 23, 5, 6, 17, 21, 29, 31, 37, 41, 43, 47 }, { 9, 1 },
          "a prompt past one chunk beside a short one" },
    };
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "kimi-linear");
    kimi(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    for (const pair_case & c : cases) {
        SCOPED_TRACE(c.why);
        context_ptr ctx(vomba_init_from_model(rm.model, test_params(256, 2)));
        ASSERT_NE(ctx, nullptr);
        std::vector<batch_token> bt;
        // Rows alternate between the sequences while both have tokens, then go on with the longer
        // one. In the second case that is a, b, a, b and then the other 16 tokens of a, 20 rows in
        // all. Positions count per sequence, so both start at 0.
        for (size_t t = 0; t < std::max(c.a.size(), c.b.size()); ++t) {
            if (t < c.a.size()) {
                bt.push_back({ c.a[t], (int32_t) t, { 0 } });
            }
            if (t < c.b.size()) {
                bt.push_back({ c.b[t], (int32_t) t, { 1 } });
            }
        }
        test_batch b(bt);
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        const std::vector<std::vector<double>> want_a = rm.ref.logits(c.a), want_b = rm.ref.logits(c.b);
        size_t ia = 0, ib = 0;
        for (size_t i = 0; i < bt.size(); ++i) {
            // Each sequence has its own counter because the batch row i is not its position.
            // Tokens of a sequence enter the batch in order, so counting its rows finds the
            // matching reference row: row 3 of the batch is the second token of sequence 1.
            const std::vector<double> & want = bt[i].seq[0] == 0 ? want_a[ia++] : want_b[ib++];
            const float * got = vomba_get_logits_ith(ctx.get(), (int32_t) i);
            ASSERT_NE(got, nullptr);
            double max_err = 0.0, scale = 1.0;
            for (size_t j = 0; j < want.size(); ++j) {
                max_err = std::max(max_err, std::fabs((double) got[j] - want[j]));
                scale   = std::max(scale, std::fabs(want[j]));
            }
            EXPECT_LT(max_err, 1e-4 * scale) << "row " << i << " of sequence " << bt[i].seq[0];
        }
        // one more token each, together: what the batch wrote back for each sequence
        std::vector<int32_t> a = c.a, bb = c.b;
        // Positions follow each sequence's own length, 18 and 2 in the second case. The rows above
        // could be right even if the final states were stored under the wrong sequence; this
        // second decode reads them back and would show it.
        test_batch next({ { 33, (int32_t) a.size(), { 0 } }, { 34, (int32_t) bb.size(), { 1 } } });
        ASSERT_EQ(vomba_decode(ctx.get(), next.batch), 0);
        a.push_back(33);
        bb.push_back(34);
        // The order here must match the order of the tokens in the batch above, since i serves
        // both as the output row and as the index into these references.
        const std::vector<double> rows[2] = { rm.ref.logits(a).back(), rm.ref.logits(bb).back() };
        for (int i = 0; i < 2; ++i) {
            const float * got = vomba_get_logits_ith(ctx.get(), i);
            ASSERT_NE(got, nullptr);
            double max_err = 0.0, scale = 1.0;
            for (size_t j = 0; j < rows[i].size(); ++j) {
                max_err = std::max(max_err, std::fabs((double) got[j] - rows[i][j]));
                scale   = std::max(scale, std::fabs(rows[i][j]));
            }
            EXPECT_LT(max_err, 1e-4 * scale) << "next token of sequence " << i;
        }
    }
}

// A saved kimi-linear sequence restored into a model whose rows are of other widths is refused, and
// the sequence is left empty rather than holding rows read at the wrong width.
TEST(arch_table_delta, kimi_linear_state_of_other_widths_is_refused) {
    struct width_case {
        std::function<void(tiny_model_spec &)> set;
        const char * why;
    };
    // The changed sizes follow from the kit's defaults. A convolution of width w stores w - 1
    // columns, so width 2 keeps one where width 4 keeps three. A delta state is a square matrix
    // per head, so heads of 8 hold 64 values where heads of 16 hold 256.
    const width_case cases[] = {
        { [](tiny_model_spec & s) { s.opt.ssm_d_conv = 2; }, "convolution windows of one column, not three" },
        { [](tiny_model_spec & s) { s.opt.ssm_d_state = 8; }, "delta heads of 8: states of a quarter the size" },
    };
    log_capture quiet;
    tiny_model_spec a = tiny_model_spec_reference(ZARN_TYPE_F32, "kimi-linear");
    kimi(a);
    reference_model ra(a);
    ASSERT_NE(ra.model, nullptr);
    context_ptr src(vomba_init_from_model(ra.model, test_params()));
    ASSERT_NE(src, nullptr);
    std::vector<int32_t> toks = { 3, 8, 2, 40, 7, 11 };
    ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    // The state is saved once and offered to every target below, so the cases differ only in the
    // model that receives it.
    std::vector<uint8_t> state(vomba_state_seq_get_size(src.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), state.data(), state.size(), 0), state.size());
    for (const width_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec b = tiny_model_spec_reference(ZARN_TYPE_F32, "kimi-linear");
        kimi(b);
        // The override comes after the base setup, and the resulting model must load and give a
        // context by itself. The refusal below is then due to the saved widths and not to a broken
        // target.
        c.set(b);
        reference_model rb(b);
        ASSERT_NE(rb.model, nullptr);
        context_ptr dst(vomba_init_from_model(rb.model, test_params()));
        ASSERT_NE(dst, nullptr);
        // A restore reports the bytes it read, so 0 is the failure value. The position check after
        // it makes sure that no cells were left claimed for the sequence by a restore that stopped
        // partway.
        EXPECT_EQ(vomba_state_seq_set_data(dst.get(), state.data(), state.size(), 0), 0u);
        EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(dst.get()), 0), -1);
    }
}
