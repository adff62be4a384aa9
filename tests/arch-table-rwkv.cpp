// Table rows of the RWKV decoders: the RWKV-6 time mix (WKV6 with its bonus and group norm, or the
// gated-linear form) and the RWKV-7 time mix (a delta rule with decay, learning rate and a value
// mixed towards the first layer's), with their channel mixes or a SiLU feed-forward, the token
// shift kept per sequence in the recurrent memory.

#include "arch-table.h"
#include "fixtures/context-fixture.h"

#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

void rwkv6(tiny_model_spec & s) { tiny_model_spec_rwkv(s, 6); }
void rwkv6qwen2(tiny_model_spec & s) { tiny_model_spec_rwkv(s, 6, true); }
void rwkv7(tiny_model_spec & s) { tiny_model_spec_rwkv(s, 7); }
void arwkv7(tiny_model_spec & s) { tiny_model_spec_rwkv(s, 7, true); }

} // namespace

const std::vector<arch_case> & arch_rows_rwkv() {
    static const std::vector<arch_case> rows = {
        { "rwkv6", rwkv6, "?B", "WKV6 with the bonus and the group norm, one fused interpolation tensor" },
        { "rwkv6", [](tiny_model_spec & s) { rwkv6(s); s.opt.rwkv_lerp_split = true; }, "?B",
          "five separate interpolation tensors in the order w, k, v, r, g" },
        { "rwkv6", [](tiny_model_spec & s) { rwkv6(s); s.opt.rwkv_rescale = 2; }, "?B",
          "the residual halved after layer 2 only" },
        { "rwkv6qwen2", rwkv6qwen2, "?B", "the gated-linear form, as many key/value heads as heads" },
        { "rwkv6qwen2", [](tiny_model_spec & s) { rwkv6qwen2(s); s.n_head_kv = 2; }, "?B",
          "2 key/value heads over 4 heads: heads 0, 1 read the first, 2, 3 the second" },
        { "rwkv6qwen2", [](tiny_model_spec & s) { rwkv6qwen2(s); s.n_head_kv = 2; s.opt.rwkv_biases = true; }, "?B",
          "receptance, key and value biases, the key and value ones before the heads are repeated" },
        { "rwkv7", rwkv7, "?B", "layer 0's values are every later layer's residual target" },
        { "rwkv7", [](tiny_model_spec & s) { rwkv7(s); s.opt.rwkv_head = 32; s.n_head = 2; s.n_head_kv = 2; }, "?B",
          "heads of 32: two blocks of the kernel's row sums" },
        { "arwkv7", arwkv7, "?B", "the output gate, the group norm and a SiLU feed-forward" },
        { "arwkv7", [](tiny_model_spec & s) { arwkv7(s); s.opt.rwkv_no_gate = true; }, "?B",
          "no output gate: a five-part interpolation tensor" },
        { "arwkv7", [](tiny_model_spec & s) { arwkv7(s); s.opt.rwkv_no_ln = true; }, "?B", "no group norm" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_rwkv() {
    static const std::vector<load_fault_case> rows = {
        { "rwkv7", [](tiny_model_spec & s) { rwkv7(s); s.opt.rwkv_head = 24; }, "heads of 24 over a width of 64",
          "does not split the width 64 into heads" },
        { "rwkv7", [](tiny_model_spec & s) { rwkv7(s); s.opt.rwkv_head = 8; s.n_head = 8; s.n_head_kv = 8; },
          "heads of 8: the kernel sums rows in blocks of 16", "is not a multiple of 16" },
        { "rwkv6", [](tiny_model_spec & s) { rwkv6(s); s.opt.rwkv_head = 48; }, "heads of 48 over a width of 64",
          "does not split the width 64 into heads" },
        { "rwkv6", [](tiny_model_spec & s) { rwkv6(s); kv_u32(s, "token_shift_count", 1); },
          "one token-shift row where the layers keep two", "token_shift_count 1, the layers keep 2" },
        { "arwkv7", [](tiny_model_spec & s) { arwkv7(s); kv_u32(s, "token_shift_count", 2); },
          "two token-shift rows where the layers keep one", "token_shift_count 2, the layers keep 1" },
        { "rwkv6", [](tiny_model_spec & s) {
              rwkv6(s);
              s.skip = [](const std::string & n) { return n == "blk.1.time_mix_lerp_fused.weight"; };
          }, "a layer with neither interpolation form", "neither time_mix_lerp_fused nor" },
        { "rwkv6qwen2", [](tiny_model_spec & s) { rwkv6qwen2(s); s.n_head_kv = 3; }, "3 key/value heads over 4",
          "3 key/value heads do not divide the 4 heads" },
        { "arwkv7", [](tiny_model_spec & s) {
              arwkv7(s);
              s.skip = [](const std::string & n) { return n.find("time_mix_g") != std::string::npos; };
          }, "a six-part interpolation tensor without the gate weights" },
    };
    return rows;
}

namespace {

double max_diff(const float * got, const std::vector<double> & want) {
    double m = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        m = std::max(m, std::fabs((double) got[i] - want[i]));
    }
    return m;
}

} // namespace

// Two sequences in one micro-batch keep their own token-shift rows and states: each sequence's
// logits are those of the reference over its own tokens, its first token never mixing with the
// other sequence's last one; continuing one sequence alone then leaves the other's state intact.
TEST(arch_table_rwkv, sequences_of_one_micro_batch_keep_their_own_state) {
    struct seq_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        const char * why;
    };
    const seq_case cases[] = {
        { "rwkv6", rwkv6, "two token-shift rows, WKV6" },
        { "rwkv6qwen2", rwkv6qwen2, "one token-shift row, gated-linear" },
        { "rwkv7", rwkv7, "two token-shift rows, the value residual" },
        { "arwkv7", arwkv7, "one token-shift row, the value residual" },
    };
    log_capture quiet;
    const std::vector<int32_t> a = { 3, 17, 42, 8 }, b = { 50, 1, 29, 11 };
    for (const seq_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        reference_model rm(spec);
        ASSERT_NE(rm.model, nullptr);
        context_ptr ctx(vomba_init_from_model(rm.model, test_params(256, 2)));
        ASSERT_NE(ctx, nullptr);
        std::vector<batch_token> bt = seq_tokens(a, 0, 0);
        const std::vector<batch_token> bt1 = seq_tokens(b, 0, 1);
        bt.insert(bt.end(), bt1.begin(), bt1.end());
        test_batch batch(bt);
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        const auto want_a = rm.ref.logits(a), want_b = rm.ref.logits(b);
        for (size_t t = 0; t < a.size(); ++t) {
            EXPECT_LT(max_diff(vomba_get_logits_ith(ctx.get(), (int32_t) t), want_a[t]), 1e-3) << "sequence 0 token " << t;
            EXPECT_LT(max_diff(vomba_get_logits_ith(ctx.get(), (int32_t) (a.size() + t)), want_b[t]), 1e-3)
                << "sequence 1 token " << t;
        }
        // sequence 1 alone, then sequence 0 alone: each continues its own state
        std::vector<int32_t> b2 = b, a2 = a;
        b2.push_back(7);
        a2.push_back(7);
        test_batch nb({ { 7, (int32_t) b.size(), { 1 } } });
        ASSERT_EQ(vomba_decode(ctx.get(), nb.batch), 0);
        EXPECT_LT(max_diff(vomba_get_logits_ith(ctx.get(), -1), rm.ref.logits(b2).back()), 1e-3);
        test_batch na({ { 7, (int32_t) a.size(), { 0 } } });
        ASSERT_EQ(vomba_decode(ctx.get(), na.batch), 0);
        EXPECT_LT(max_diff(vomba_get_logits_ith(ctx.get(), -1), rm.ref.logits(a2).back()), 1e-3);
    }
}

// A prompt and then a token on several workers against the same on one: a token's element-wise nodes
// around each RWKV-7 recurrence computed by its parts on their own heads (and the channel mix's squared
// ReLU by the key product's chunks) keep the bits of one worker, as the prompt's nodes split by rows do.
// Every layer's recurrence takes its nodes, and every squared ReLU is its key product's, wherever the
// graph's memory falls (the copy into the token-shift store, or the square's own memory, kept them
// apart in some layers).
TEST(arch_table_rwkv, tokens_on_several_workers_equal_the_tokens_on_one) {
    struct worker_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        bool squares;
        const char * why;
    };
    const worker_case cases[] = {
        { "rwkv7", rwkv7, true, "the group norm, the bonus and the squared-ReLU channel mix" },
        { "arwkv7", arwkv7, false, "the output gate, the group norm and a SiLU feed-forward" },
        { "arwkv7", [](tiny_model_spec & s) { arwkv7(s); s.opt.rwkv_no_ln = true; }, false, "no group norm: the sums from the outputs" },
    };
    log_capture quiet;
    const std::vector<int32_t> prompt = { 3, 17, 42, 8, 23, 5 };
    for (const worker_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        reference_model rm(spec);
        ASSERT_NE(rm.model, nullptr);
        vomba_context_params p = test_params(256);
        p.n_threads = p.n_threads_batch = 4;
        context_ptr ctx(vomba_init_from_model(rm.model, p));
        ASSERT_NE(ctx, nullptr);
        zarn_threadpool_params tpp = zarn_threadpool_params_default(4);
        zarn_threadpool * tp = zarn_threadpool_new(&tpp);
        ASSERT_NE(tp, nullptr);
        vomba_attach_threadpool(ctx.get(), tp, tp);
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        std::vector<float> after_prompt[2], after_token[2];
        int folded = 0, squared = 0;
        for (int k = 0; k < 2; k++) {
            ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, -1, -1));
            tp->forced_n = k == 0 ? 1 : 4;
            std::vector<int32_t> toks = prompt;
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
            const float * l = vomba_get_logits_ith(ctx.get(), -1);
            after_prompt[k].assign(l, l + spec.n_vocab);
            int32_t next = 9;
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
            l = vomba_get_logits_ith(ctx.get(), -1);
            after_token[k].assign(l, l + spec.n_vocab);
            for (const zarn_sched_item & item : tp->sched.items) {
                folded += k == 1 && item.kind == ZARN_SCHED_WKV7_FOLD;
            }
            for (const zarn_row_product & rp : tp->sched.products) {
                squared += k == 1 && rp.relu_sqr != nullptr;
            }
        }
        EXPECT_EQ(folded, (int) spec.n_layer) << "the token's recurrences took nodes around them";
        EXPECT_EQ(squared, c.squares ? (int) spec.n_layer : 0) << "the key products wrote the squared ReLU";
        EXPECT_EQ(after_prompt[1], after_prompt[0]);
        EXPECT_EQ(after_token[1], after_token[0]);
        vomba_detach_threadpool(ctx.get());
        ctx.reset();
        zarn_threadpool_free(tp);
    }
}

// A sequence's saved state restores into a context of the same model and continues exactly; into a
// model whose rows are of another size (another head size or token-shift count) it is refused and
// the context keeps its own state.
TEST(arch_table_rwkv, state_rows_of_another_size_are_refused_on_restore) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "rwkv7");
    rwkv7(spec);
    reference_model rm(spec);
    ASSERT_NE(rm.model, nullptr);
    context_ptr src(vomba_init_from_model(rm.model, test_params()));
    ASSERT_NE(src, nullptr);
    std::vector<int32_t> toks = { 5, 9, 33 };
    ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    std::vector<uint8_t> saved(vomba_state_seq_get_size(src.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), saved.data(), saved.size(), 0), saved.size());

    {
        context_ptr same(vomba_init_from_model(rm.model, test_params()));
        ASSERT_EQ(vomba_state_seq_set_data(same.get(), saved.data(), saved.size(), 0), saved.size());
        int32_t next = 12;
        ASSERT_EQ(vomba_decode(same.get(), vomba_batch_get_one(&next, 1)), 0);
        EXPECT_LT(max_diff(vomba_get_logits_ith(same.get(), -1), rm.ref.logits({ 5, 9, 33, 12 }).back()), 1e-3);
    }

    struct other_case {
        void (*set)(tiny_model_spec &);
        const char * why;
    };
    const other_case others[] = {
        { [](tiny_model_spec & s) { rwkv7(s); s.opt.rwkv_head = 32; s.n_head = 2; s.n_head_kv = 2; },
          "heads of 32: state rows twice as long" },
        { [](tiny_model_spec & s) { arwkv7(s); }, "one token-shift row instead of two" },
    };
    for (const other_case & c : others) {
        SCOPED_TRACE(c.why);
        tiny_model_spec os = tiny_model_spec_reference(ZARN_TYPE_F32, "rwkv7");
        c.set(os);
        if (os.opt.rwkv_ffn) {
            os.arch = "arwkv7";
        }
        reference_model om(os);
        ASSERT_NE(om.model, nullptr);
        context_ptr dst(vomba_init_from_model(om.model, test_params()));
        ASSERT_NE(dst, nullptr);
        std::vector<int32_t> own = { 2, 4 };
        ASSERT_EQ(vomba_decode(dst.get(), vomba_batch_get_one(own.data(), (int32_t) own.size())), 0);
        EXPECT_EQ(vomba_state_seq_set_data(dst.get(), saved.data(), saved.size(), 0), 0u);
        // the refused restore leaves the sequence empty or as it was, never half-written: decoding
        // from an empty sequence gives the reference of the new token alone
        const vomba_pos p_max = vomba_memory_seq_pos_max(vomba_get_memory(dst.get()), 0);
        int32_t next = 12;
        test_batch nb({ { next, p_max + 1 } });
        ASSERT_EQ(vomba_decode(dst.get(), nb.batch), 0);
        const std::vector<int32_t> want_toks = p_max < 0 ? std::vector<int32_t>{ 12 } : std::vector<int32_t>{ 2, 4, 12 };
        EXPECT_LT(max_diff(vomba_get_logits_ith(dst.get(), -1), om.ref.logits(want_toks).back()), 1e-3);
    }
}
