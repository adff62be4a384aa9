// The scalar reference forward pass: properties the engine comparisons rely on.

#include "reference-forward.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

double max_abs_diff(const std::vector<double> & a, const std::vector<double> & b) {
    double d = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

const std::vector<int32_t> k_prompt = { 1, 17, 200, 3, 99, 255, 0, 42 };

} // namespace

// Causal attention: appending tokens never changes the rows of the tokens before them, while a
// non-causal pass does change them.
TEST(reference_forward, causal_rows_do_not_see_later_tokens) {
    tiny_model m(tiny_model_spec_reference());
    reference_forward ref(m);
    const auto full = ref.logits(k_prompt);
    ASSERT_EQ(full.size(), k_prompt.size());
    ASSERT_EQ(full[0].size(), 256u);
    for (size_t n = 1; n < k_prompt.size(); ++n) {
        SCOPED_TRACE(testing::Message() << "prefix of " << n);
        const auto part = ref.logits(std::vector<int32_t>(k_prompt.begin(), k_prompt.begin() + (long) n));
        for (size_t t = 0; t < n; ++t) {
            EXPECT_LT(max_abs_diff(part[t], full[t]), 1e-12);
        }
    }
    const auto causal = ref.embeddings(k_prompt, true);
    const auto bidir  = ref.embeddings(k_prompt, false);
    EXPECT_GT(max_abs_diff(causal[0], bidir[0]), 1e-6);
}

// Rotary positions enter attention only as differences: shifting every position by the same amount
// keeps the logits (the K-shift tests rely on this), and a position change inside the prompt does not.
TEST(reference_forward, shifted_positions_keep_logits) {
    tiny_model m(tiny_model_spec_reference());
    reference_forward ref(m);
    std::vector<int32_t> pos, shifted, gap;
    for (size_t i = 0; i < k_prompt.size(); ++i) {
        pos.push_back((int32_t) i);
        shifted.push_back((int32_t) i + 37);
        gap.push_back((int32_t) i + (i >= 4 ? 5 : 0));
    }
    const auto a = ref.logits(k_prompt, pos);
    const auto b = ref.logits(k_prompt, shifted);
    const auto c = ref.logits(k_prompt, gap);
    for (size_t t = 0; t < k_prompt.size(); ++t) {
        EXPECT_LT(max_abs_diff(a[t], b[t]), 1e-9) << "token " << t;
    }
    EXPECT_GT(max_abs_diff(a.back(), c.back()), 1e-6);
}

// The stored weight types are read back as the engine reads them; the quantized model stays close to
// the f32 one, and greedy generation is the argmax of each step.
TEST(reference_forward, weight_types_and_greedy) {
    tiny_model f32(tiny_model_spec_reference(ZARN_TYPE_F32));
    tiny_model f16(tiny_model_spec_reference(ZARN_TYPE_F16));
    tiny_model q80(tiny_model_spec_reference(ZARN_TYPE_Q8_0));
    const auto a = reference_forward(f32).logits(k_prompt).back();
    const auto b = reference_forward(f16).logits(k_prompt).back();
    const auto c = reference_forward(q80).logits(k_prompt).back();
    const double db = max_abs_diff(a, b), dc = max_abs_diff(a, c);
    EXPECT_GT(db, 0.0);
    EXPECT_LT(db, 0.05);
    EXPECT_GT(dc, 0.0);
    EXPECT_LT(dc, 0.5);

    reference_forward ref(f32);
    const std::vector<int32_t> gen = ref.greedy(k_prompt, 4);
    ASSERT_EQ(gen.size(), 4u);
    std::vector<int32_t> seq = k_prompt;
    for (int32_t tok : gen) {
        EXPECT_EQ(tok, reference_forward::argmax(ref.logits(seq).back()));
        seq.push_back(tok);
    }

    // the one-forward check of given picks: the greedy picks come back as they are, and a wrong pick is
    // answered from its own prefix, so the first difference shows
    EXPECT_EQ(ref.greedy_after(k_prompt, gen), gen);
    std::vector<int32_t> wrong = gen;
    wrong[1] = (wrong[1] + 1) % (int32_t) ref.logits(k_prompt).back().size();
    const std::vector<int32_t> answered = ref.greedy_after(k_prompt, wrong);
    ASSERT_EQ(answered.size(), wrong.size());
    EXPECT_EQ(answered[0], gen[0]);
    EXPECT_EQ(answered[1], gen[1]);
    EXPECT_NE(answered, wrong);
    EXPECT_TRUE(ref.greedy_after(k_prompt, {}).empty());
}
