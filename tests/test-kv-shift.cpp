// Moving positions of a sequence in a live context: after removing the last tokens and shifting
// the rest (the keys are rotated by the K-shift), the next token sees what a fresh decode of the
// remaining tokens at their new positions gives. A K-shift that stops part way is reported, and the
// cells whose keys it may have left half rotated are dropped.

#include "fixtures/context-fixture.h"

#include "vomba-kv-cache.h"
#include "vomba-memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

const std::vector<int32_t> k_tokens = { 1, 17, 200, 3, 99, 255, 0, 42, 7, 128, 64, 5, 250, 31, 77, 160 };
const int32_t              k_next   = 90;

context_ptr make_ctx(const vomba_context_params & p) {
    return context_ptr(vomba_init_from_model(shared_model().model, p));
}

std::vector<float> last_logits(vomba_context * ctx) {
    const float * l = vomba_get_logits_ith(ctx, -1);
    EXPECT_NE(l, nullptr);
    return l ? std::vector<float>(l, l + 256) : std::vector<float>(256, 0.0f);
}

// The first 12 tokens decoded fresh from position start, then one more token right after them.
std::vector<float> fresh_reference(const vomba_context_params & p, int32_t start) {
    const std::vector<int32_t> kept(k_tokens.begin(), k_tokens.begin() + 12);
    context_ptr ctx = make_ctx(p);
    EXPECT_NE(ctx, nullptr);
    test_batch b(seq_tokens(kept, start, 0, false));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    test_batch n(seq_tokens({ k_next }, start + 12));
    EXPECT_EQ(vomba_decode(ctx.get(), n.batch), 0);
    return last_logits(ctx.get());
}

// All 16 tokens decoded from position from; the last 4 removed; the rest moved to start.
context_ptr shifted_context(const vomba_context_params & p, int32_t from, int32_t start) {
    context_ptr ctx = make_ctx(p);
    EXPECT_NE(ctx, nullptr);
    test_batch b(seq_tokens(k_tokens, from, 0, false));
    EXPECT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    EXPECT_TRUE(vomba_memory_can_shift(mem));
    EXPECT_TRUE(vomba_memory_seq_rm(mem, 0, from + 12, -1));
    vomba_memory_seq_add(mem, 0, from, -1, start - from);
    EXPECT_EQ(vomba_memory_seq_pos_min(mem, 0), start);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), start + 11);
    return ctx;
}

double max_diff(const std::vector<float> & a, const std::vector<float> & b, double & scale) {
    double d = 0.0;
    scale    = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        d     = std::max(d, (double) std::fabs(a[i] - b[i]));
        scale = std::max(scale, (double) std::fabs(b[i]));
    }
    return d;
}

struct shift_case {
    zarn_type                  type_kv;
    enum vomba_flash_attn_type fa;
    int32_t                    from, start;
    double                     tol; // relative to the largest logit: rotating by a delta rounds differently
    const char *               why;
};

const shift_case k_shift_cases[] = {
    { ZARN_TYPE_F32, VOMBA_FLASH_ATTN_TYPE_DISABLED, 0, 7, 1e-4, "f32 cache, forward by 7" },
    { ZARN_TYPE_F32, VOMBA_FLASH_ATTN_TYPE_DISABLED, 20, 0, 1e-4, "f32 cache, back by 20" },
    { ZARN_TYPE_F16, VOMBA_FLASH_ATTN_TYPE_DISABLED, 20, 3, 1e-2, "f16 cache, back by 17" },
    { ZARN_TYPE_F16, VOMBA_FLASH_ATTN_TYPE_ENABLED, 0, 30, 1e-2, "f16 cache, fused attention, forward by 30" },
};

bool abort_always(void *) {
    return true;
}

} // namespace

TEST(kv_shift, removed_and_shifted_positions_match_a_fresh_decode) {
    for (const shift_case & c : k_shift_cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = test_params();
        p.type_k = p.type_v = c.type_kv;
        p.flash_attn_type   = c.fa;

        const std::vector<float> want = fresh_reference(p, c.start);

        context_ptr ctx = shifted_context(p, c.from, c.start);
        test_batch n(seq_tokens({ k_next }, c.start + 12));
        ASSERT_EQ(vomba_decode(ctx.get(), n.batch), 0);
        double scale = 0.0;
        const double d = max_diff(last_logits(ctx.get()), want, scale);
        EXPECT_LE(d, c.tol * scale);

        // the shift was applied and cleared
        const auto * kv = dynamic_cast<const vomba_kv_cache *>(vomba_get_memory(ctx.get()));
        ASSERT_NE(kv, nullptr);
        EXPECT_FALSE(kv->get_has_shift());
    }
}

TEST(kv_shift, failed_shift_is_reported_and_drops_the_shifted_cells) {
    vomba_context_params p = test_params();
    const std::vector<float> want = fresh_reference(p, 0);

    context_ptr ctx = shifted_context(p, 20, 0);
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    const auto * kv = dynamic_cast<const vomba_kv_cache *>(mem);
    ASSERT_NE(kv, nullptr);

    // every computation stops after its first node: the shift cannot finish and must not pass for done
    vomba_set_abort_callback(ctx.get(), abort_always, nullptr);
    {
        log_capture log;
        test_batch n(seq_tokens({ k_next }, 12));
        EXPECT_NE(vomba_decode(ctx.get(), n.batch), 0);
        EXPECT_TRUE(log.contains("update: failed to compute K-shift"));
        EXPECT_TRUE(log.contains("update: removed 12 cells whose keys were left partly shifted"));
    }
    // some layers were rotated and others not: none of those keys is used again
    EXPECT_FALSE(kv->get_has_shift());
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);

    // decoding the tokens again gives the reference
    vomba_set_abort_callback(ctx.get(), nullptr, nullptr);
    const std::vector<int32_t> kept(k_tokens.begin(), k_tokens.begin() + 12);
    test_batch b(seq_tokens(kept, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    test_batch n(seq_tokens({ k_next }, 12));
    ASSERT_EQ(vomba_decode(ctx.get(), n.batch), 0);
    double scale = 0.0;
    const double d = max_diff(last_logits(ctx.get()), want, scale);
    EXPECT_LE(d, 1e-4 * scale);
}
