// A context over a recurrent memory (the kit's tiny Mamba-2): sequences of one batch keep their
// states apart, sequence copies and keeps continue as fresh decodes of the same tokens, saved states
// restore under any id, and what the memory cannot do (a removal from the middle, a state of another
// shape) is refused without harm.

#include "fixtures/context-fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::vector<int32_t> k_prompt_a = { 1, 17, 200, 3, 99, 255, 0, 42 };
const std::vector<int32_t> k_prompt_b = { 9, 8, 7, 6, 5, 4, 3, 2 };
const std::vector<int32_t> k_prompt_c = { 100, 101, 102, 103, 104 };

// f32 states and weights against the f64 scan: a few 1e-6 of the largest logit
constexpr double k_rel_tol = 2e-5;

reference_model & rec() { return shared_recurrent_model(); }

context_ptr make_ctx(uint32_t n_seq_max) {
    vomba_context_params p = test_params(256, n_seq_max);
    return context_ptr(vomba_init_from_model(rec().model, p));
}

std::vector<int32_t> cat(std::vector<int32_t> a, const std::vector<int32_t> & b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// the output row of batch index i against the reference's last row after tokens
void expect_last_row(vomba_context * ctx, int32_t i, const std::vector<int32_t> & tokens, const char * what) {
    const std::vector<double> want = rec().ref.logits(tokens).back();
    const float * got = vomba_get_logits_ith(ctx, i);
    ASSERT_NE(got, nullptr) << what;
    const auto [diff, scale] = row_diff(got, want);
    EXPECT_LE(diff, k_rel_tol * std::max(1.0, scale)) << what;
}

void decode(vomba_context * ctx, const std::vector<int32_t> & tokens, int32_t pos0, int32_t seq) {
    test_batch b(seq_tokens(tokens, pos0, seq, false));
    ASSERT_EQ(vomba_decode(ctx, b.batch), 0);
}

} // namespace

// Prompts of a chunk of the scan and more: two sequences in one batch, then each continued by a step
// and by a second long batch that starts from the state the first left.
TEST(context_recurrent, long_prompts_in_chunks_equal_the_reference) {
    log_capture quiet;
    context_ptr ctx = make_ctx(2);
    ASSERT_NE(ctx, nullptr);
    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(rec().model));
    std::vector<int32_t> p[2], more[2];
    for (int32_t s = 0; s < 2; ++s) {
        for (int32_t t = 0; t < 70; ++t) {
            p[s].push_back((t * 37 + s * 11 + 5) % n_vocab);
        }
        for (int32_t t = 0; t < 65; ++t) {
            more[s].push_back((t * 13 + s * 7 + 3) % n_vocab);
        }
    }
    std::vector<batch_token> toks = seq_tokens(p[0], 0, 0, false);
    const std::vector<batch_token> second = seq_tokens(p[1], 0, 1, false);
    toks.insert(toks.end(), second.begin(), second.end());
    test_batch b(toks);
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    expect_last_row(ctx.get(), 69, p[0], "a chunk and a short one, sequence 0");
    expect_last_row(ctx.get(), 139, p[1], "a chunk and a short one, sequence 1");
    // sequence 0 a step, sequence 1 another long batch from its stored state
    decode(ctx.get(), { 9 }, 70, 0);
    expect_last_row(ctx.get(), -1, cat(p[0], { 9 }), "a step after the chunks");
    decode(ctx.get(), more[1], 70, 1);
    expect_last_row(ctx.get(), -1, cat(p[1], more[1]), "a second long batch from the stored state");
}

TEST(context_recurrent, sequences_of_one_batch_keep_their_states_apart) {
    log_capture quiet;
    context_ptr ctx = make_ctx(3);
    ASSERT_NE(ctx, nullptr);
    // three prompts interleaved token by token, two of equal length, one shorter
    std::vector<batch_token> toks;
    const std::vector<int32_t> * prompts[] = { &k_prompt_a, &k_prompt_b, &k_prompt_c };
    for (size_t t = 0; t < k_prompt_a.size(); ++t) {
        for (int32_t s = 0; s < 3; ++s) {
            if (t < prompts[s]->size()) {
                toks.push_back({ (*prompts[s])[t], (int32_t) t, { s }, t + 1 == prompts[s]->size() });
            }
        }
    }
    test_batch b(toks);
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    int32_t i = 0;
    for (const batch_token & t : toks) {
        if (t.output) {
            expect_last_row(ctx.get(), i, *prompts[t.seq[0]], "prompt of its own sequence");
        }
        ++i;
    }
    // one more token each, in one batch: each continues its own state
    test_batch next({ { 5, 8, { 0 } }, { 6, 8, { 1 } }, { 7, 5, { 2 } } });
    ASSERT_EQ(vomba_decode(ctx.get(), next.batch), 0);
    expect_last_row(ctx.get(), 0, cat(k_prompt_a, { 5 }), "sequence 0 continued");
    expect_last_row(ctx.get(), 1, cat(k_prompt_b, { 6 }), "sequence 1 continued");
    expect_last_row(ctx.get(), 2, cat(k_prompt_c, { 7 }), "sequence 2 continued");
}

TEST(context_recurrent, a_copied_sequence_and_a_kept_one_continue_as_fresh_decodes) {
    log_capture quiet;
    context_ptr ctx = make_ctx(2);
    decode(ctx.get(), k_prompt_a, 0, 0);
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    vomba_memory_seq_cp(mem, 0, 1, -1, -1);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 1), 7);

    // the copy and the source go different ways from the same state
    test_batch fork({ { 11, 8, { 0 } }, { 12, 8, { 1 } } });
    ASSERT_EQ(vomba_decode(ctx.get(), fork.batch), 0);
    expect_last_row(ctx.get(), 0, cat(k_prompt_a, { 11 }), "source after the copy");
    expect_last_row(ctx.get(), 1, cat(k_prompt_a, { 12 }), "copy");

    vomba_memory_seq_keep(mem, 1);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
    test_batch more(seq_tokens({ 13 }, 9, 1));
    ASSERT_EQ(vomba_decode(ctx.get(), more.batch), 0);
    expect_last_row(ctx.get(), 0, cat(k_prompt_a, { 12, 13 }), "kept sequence");
}

TEST(context_recurrent, saved_states_restore_and_continue) {
    log_capture quiet;
    context_ptr src = make_ctx(2);
    decode(src.get(), k_prompt_a, 0, 0);
    decode(src.get(), k_prompt_b, 0, 1);

    // one sequence, restored under another id of another context
    std::vector<uint8_t> one(vomba_state_seq_get_size(src.get(), 1));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), one.data(), one.size(), 1), one.size());
    context_ptr dst = make_ctx(2);
    decode(dst.get(), k_prompt_c, 0, 1);
    ASSERT_EQ(vomba_state_seq_set_data(dst.get(), one.data(), one.size(), 0), one.size());
    vomba_memory_t mem = vomba_get_memory(dst.get());
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 7);
    test_batch nb({ { 21, 8, { 0 } }, { 22, 5, { 1 } } });
    ASSERT_EQ(vomba_decode(dst.get(), nb.batch), 0);
    expect_last_row(dst.get(), 0, cat(k_prompt_b, { 21 }), "restored sequence");
    expect_last_row(dst.get(), 1, cat(k_prompt_c, { 22 }), "the sequence beside it");

    // the whole state
    std::vector<uint8_t> all(vomba_state_get_size(src.get()));
    ASSERT_EQ(vomba_state_get_data(src.get(), all.data(), all.size()), all.size());
    context_ptr whole = make_ctx(2);
    ASSERT_EQ(vomba_state_set_data(whole.get(), all.data(), all.size()), all.size());
    test_batch wb({ { 31, 8, { 0 } }, { 32, 8, { 1 } } });
    ASSERT_EQ(vomba_decode(whole.get(), wb.batch), 0);
    expect_last_row(whole.get(), 0, cat(k_prompt_a, { 31 }), "sequence 0 of the whole state");
    expect_last_row(whole.get(), 1, cat(k_prompt_b, { 32 }), "sequence 1 of the whole state");
}

TEST(context_recurrent, a_removal_from_the_middle_is_refused_and_the_sequence_goes_on) {
    log_capture quiet;
    context_ptr ctx = make_ctx(1);
    decode(ctx.get(), k_prompt_a, 0, 0);
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    EXPECT_FALSE(vomba_memory_seq_rm(mem, 0, 4, -1));
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 7);
    EXPECT_TRUE(vomba_memory_seq_rm(mem, 0, 8, -1)) << "nothing past the tail to remove";
    decode(ctx.get(), { 40 }, 8, 0);
    expect_last_row(ctx.get(), -1, cat(k_prompt_a, { 40 }), "after the refused removal");

    // the whole sequence can go; it then starts afresh
    EXPECT_TRUE(vomba_memory_seq_rm(mem, 0, -1, -1));
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
    decode(ctx.get(), k_prompt_b, 0, 0);
    expect_last_row(ctx.get(), -1, k_prompt_b, "a fresh start in the freed cell");
}

TEST(context_recurrent, a_state_of_another_shape_is_refused_whole) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_mamba2();
    spec.opt.ssm_d_state = 4; // other B and C widths: other convolution and scan states
    reference_model other(spec);
    context_ptr src(vomba_init_from_model(other.model, test_params(256, 1)));
    decode(src.get(), k_prompt_a, 0, 0);
    std::vector<uint8_t> one(vomba_state_seq_get_size(src.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), one.data(), one.size(), 0), one.size());

    context_ptr dst = make_ctx(1);
    decode(dst.get(), k_prompt_b, 0, 0);
    log_capture log;
    EXPECT_EQ(vomba_state_seq_set_data(dst.get(), one.data(), one.size(), 0), 0u);
    EXPECT_TRUE(log.contains("mismatched r row size (1920 != 1728, layer 0)")) << log.text;
    vomba_memory_t mem = vomba_get_memory(dst.get());
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1) << "nothing of the foreign state stays";
    decode(dst.get(), k_prompt_c, 0, 0);
    expect_last_row(dst.get(), -1, k_prompt_c, "the context still decodes");
}

// What a speculative step does on a hybrid model: save the state alone (flag 1), decode a draft, go
// back to the saved state and drop the draft's cache rows; the sequence then continues from there.
TEST(context_recurrent, a_hybrid_goes_back_to_a_saved_state_and_continues) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "granitehybrid");
    tiny_model_spec_granite_hybrid(spec);
    reference_model hyb(spec);
    context_ptr ctx(vomba_init_from_model(hyb.model, test_params(256, 1)));
    decode(ctx.get(), k_prompt_a, 0, 0);
    vomba_memory_t mem = vomba_get_memory(ctx.get());

    std::vector<uint8_t> saved(vomba_state_seq_get_size_ext(ctx.get(), 0, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY));
    ASSERT_EQ(vomba_state_seq_get_data_ext(ctx.get(), saved.data(), saved.size(), 0, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY),
              saved.size());
    decode(ctx.get(), { 50, 51, 52 }, 8, 0);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 10);

    ASSERT_EQ(vomba_state_seq_set_data_ext(ctx.get(), saved.data(), saved.size(), 0, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY),
              saved.size());
    EXPECT_TRUE(vomba_memory_seq_rm(mem, 0, 8, -1));
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 7);
    decode(ctx.get(), { 60 }, 8, 0);
    const std::vector<double> want = hyb.ref.logits(cat(k_prompt_a, { 60 })).back();
    const auto [diff, scale] = row_diff(vomba_get_logits_ith(ctx.get(), -1), want);
    EXPECT_LE(diff, k_rel_tol * std::max(1.0, scale));
}
