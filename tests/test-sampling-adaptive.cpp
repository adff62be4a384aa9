// XTC, mirostat (both versions), adaptive-p and the fill-in-the-middle shaper.

#include "fixtures/vocab-fixtures.h"
#include "fixtures/zarn-abort.h"
#include "fixtures/sampling-common.h"
#include "vomba-sampler.h"
#include "vomba-vocab.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// xtc

TEST(sampler_xtc, removes_top_choices) {
    // The sampler is built from p, t and min_keep, and ids lists the tokens expected to survive,
    // in order. With t at 0.1, the values 0.5, 0.3 and 0.15 all reach the threshold; only the
    // least probable of them stays, so ids 2 and 3 are left.
    struct xtc_case {
        float                    p, t;
        size_t                   min_keep;
        std::vector<float>       probs;
        std::vector<vomba_token> ids;
        const char *             why;
    };
    // With p at 1 the cut does not hang on the draw, so the other columns decide. min_keep counts
    // survivors: cutting 0.5 and 0.3 leaves two candidates, which 3 forbids and 2 allows. In the
    // last row the order becomes 0.6, 0.3, 0.1; 0.6 and 0.3 reach 0.2, so 0.6 goes and ids 2 and 0
    // remain.
    const xtc_case cases[] = {
        { 1.0f, 0.1f, 1, { 0.5f, 0.3f, 0.15f, 0.05f }, { 2, 3 },       "0.5 and 0.3 go, 0.15 stays first" },
        { 1.0f, 0.5f, 1, { 0.5f, 0.3f, 0.15f, 0.05f }, { 0, 1, 2, 3 }, "t = 0.5 works; one candidate at t" },
        { 1.0f, 0.45f, 1, { 0.4f, 0.3f, 0.2f, 0.1f },  { 0, 1, 2, 3 }, "nothing at or above t" },
        { 1.0f, 0.1f, 3, { 0.5f, 0.3f, 0.15f, 0.05f }, { 0, 1, 2, 3 }, "min_keep 3 forbids the cut" },
        { 1.0f, 0.1f, 2, { 0.5f, 0.3f, 0.15f, 0.05f }, { 2, 3 },       "min_keep 2 allows it" },
        { 1.0f, 0.2f, 1, { 0.1f, 0.6f, 0.3f },         { 2, 0 },       "unsorted input is sorted first" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_xtc(tc.p, tc.t, tc.min_keep, 1));
        ASSERT_STREQ(vomba_sampler_name(s.get()), "xtc");
        cands c = cands::from_probs(tc.probs);
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_EQ(c.ids(), tc.ids);
        // The array must be flagged as sorted in every case, including those where nothing is cut.
        EXPECT_TRUE(c.arr.sorted);
    }

    // The lone candidate is above the threshold and p is 1, but there is no less probable
    // candidate at the threshold to take its place.
    cands one = cands::from_probs({ 1.0f });
    sampler_ptr s(vomba_sampler_init_xtc(1.0f, 0.1f, 1, 1));
    vomba_sampler_apply(s.get(), &one.arr);
    EXPECT_EQ(one.arr.size, 1u) << "a single candidate is never removed";
}

// The first float draw of seed 5489 is 0.8147: a probability just below it does nothing, just above it cuts.
TEST(sampler_xtc, chance_of_the_draw) {
    struct chance_case {
        float  p;
        size_t size;
    };
    // 0.81 is below the draw of 0.8147, so all four candidates stay. 0.82 is above it, so 0.5 and
    // 0.3 go and two are left. The seed has to be 5489 for these two values to bracket the draw.
    const chance_case cases[] = { { 0.81f, 4 }, { 0.82f, 2 } };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.p);
        sampler_ptr s(vomba_sampler_init_xtc(tc.p, 0.1f, 1, 5489));
        cands c = cands::from_probs({ 0.5f, 0.3f, 0.15f, 0.05f });
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_EQ(c.arr.size, tc.size);

        // reset goes back to the seed, a clone continues where its source is
        vomba_sampler_reset(s.get());
        // The clone is taken after the reset, so its generator stands at the seed again and its
        // first draw is the same 0.8147. Without the reset it would continue with the second draw,
        // and the size expected here would no longer follow from p.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        cands d = cands::from_probs({ 0.5f, 0.3f, 0.15f, 0.05f });
        vomba_sampler_apply(copy.get(), &d.arr);
        EXPECT_EQ(d.arr.size, tc.size);
    }
}

// ---------------------------------------------------------------------------------------------
// mirostat

TEST(sampler_mirostat, keeps_only_the_best) {
    // make is a factory rather than a sampler because applying one changes its state; each use
    // needs its own.
    struct best_case {
        std::function<vomba_sampler *()> make;
        const char *                     why;
    };
    // In the v2 row mu starts at twice the 0.25 passed in, which is 0.5. The best candidate has
    // probability 0.5, a surprise of -log2(0.5) = 1 bit, so even that one is over the limit, yet
    // it has to be kept.
    const best_case cases[] = {
        { [] { return vomba_sampler_init_mirostat(4, 3, 5.0f, 0.1f, 1); }, "m = 1: no pair, s is NaN" },
        { [] { return vomba_sampler_init_mirostat_v2(3, 0.25f, 0.1f); },   "v2 with mu 0.5 below the best one's 1 bit" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        for (int i = 0; i < 8; ++i) {
            // Apply alone moves mu, with no accept needed, so a new sampler in each pass keeps the
            // starting value under test.
            sampler_ptr s(tc.make());
            cands c = cands::from_probs({ 0.2f, 0.5f, 0.2f, 0.1f });
            vomba_sampler_apply(s.get(), &c.arr);
            ASSERT_EQ(c.arr.size, 1u);
            // selected is a position in the shortened array, not a token id. The best candidate
            // was second in the input, so it has id 1 but sits at position 0, and its 0.5 is
            // renormalised to 1 once it is alone.
            EXPECT_EQ(c.arr.selected, 0);
            EXPECT_EQ(c.arr.data[0].id, 1);
            EXPECT_EQ(c.arr.data[0].p, 1.0f);
        }
    }
}

TEST(sampler_mirostat, same_seed_same_tokens_and_clones_follow) {
    struct pair_case {
        std::function<vomba_sampler *()> make;
        const char *                     why;
    };
    const pair_case cases[] = {
        { [] { return vomba_sampler_init_mirostat(64, 11, 3.0f, 0.3f, 100); }, "mirostat" },
        { [] { return vomba_sampler_init_mirostat_v2(11, 3.0f, 0.3f); },       "mirostat-v2" },
    };
    std::mt19937 rng(2);
    // Rows 0 to 19 compare two equal samplers, rows 20 to 39 compare a sampler with its clone, and
    // rows 0 to 9 are used again after the reset. The fixed seed gives both sampler kinds the same
    // rows.
    std::vector<std::vector<float>> rows(40, std::vector<float>(64));
    for (auto & r : rows) {
        for (auto & l : r) {
            l = std::uniform_real_distribution<float>(-3.0f, 3.0f)(rng);
        }
    }
    // Returns the picked token and, through kept, how many candidates survived the cut. The count
    // exposes a difference in mu that the token alone could hide, as two different cuts can still
    // pick the same token. Nothing is accepted here, so apply does all the state changes.
    auto pick = [](vomba_sampler * s, const std::vector<float> & row, size_t * kept) {
        cands c = cands::from_logits(row);
        vomba_sampler_apply(s, &c.arr);
        *kept = c.arr.size;
        return c.arr.data[c.arr.selected].id;
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr a(tc.make());
        sampler_ptr b(tc.make());
        std::vector<size_t> kept_sizes;
        for (size_t i = 0; i < 20; ++i) {
            size_t ka = 0;
            size_t kb = 0;
            // A mismatch ends the test at once: after differing picks the two states have parted,
            // and later rows would say nothing more.
            ASSERT_EQ(pick(a.get(), rows[i], &ka), pick(b.get(), rows[i], &kb)) << "row " << i;
            ASSERT_EQ(ka, kb) << "the same mu: the same cut";
            kept_sizes.push_back(ka);
        }
        // Guards the comparisons above: if the cut had the same size in each row, equal sizes
        // would not show that mu is tracked.
        EXPECT_NE(*std::min_element(kept_sizes.begin(), kept_sizes.end()),
                  *std::max_element(kept_sizes.begin(), kept_sizes.end()))
            << "mu moves the cut";
        // By now 20 picks have moved both mu and the generator, so the clone can only follow if it
        // copied the current state and not just the constructor's arguments.
        sampler_ptr c(vomba_sampler_clone(a.get()));
        for (size_t i = 20; i < rows.size(); ++i) {
            size_t ka = 0;
            size_t kc = 0;
            ASSERT_EQ(pick(a.get(), rows[i], &ka), pick(c.get(), rows[i], &kc)) << "row " << i << " after cloning";
            ASSERT_EQ(ka, kc);
        }
        // reset: mu and the generator as constructed
        vomba_sampler_reset(a.get());
        // Sampler a has made 40 picks before its reset. Matching a newly made one over several
        // rows needs both mu and the generator to be back at their start.
        sampler_ptr fresh(tc.make());
        for (size_t i = 0; i < 10; ++i) {
            size_t ka = 0;
            size_t kf = 0;
            ASSERT_EQ(pick(a.get(), rows[i], &ka), pick(fresh.get(), rows[i], &kf)) << "row " << i << " after reset";
            ASSERT_EQ(ka, kf);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// adaptive-p

namespace {

// The adaptive tests use the first row to build up history and the second to read its effect from
// the reshaped logits.
const std::vector<float> k_row_a = { 0.1f, 1.2f, -0.3f, 0.8f, 0.0f, 2.0f };
const std::vector<float> k_row_b = { 1.5f, -1.0f, 0.3f, 0.2f, 0.9f, -0.5f };

struct applied {
    std::vector<float> logits; // the reshaped logits, by id
    vomba_token        token;
};

// Applies without accepting, so the sampled token is still pending on return and the caller
// decides which token to accept. The logits are read in the order of the candidate storage, while
// the token is found through selected, which is a position.
applied apply_row(vomba_sampler * s, const std::vector<float> & row) {
    cands c = cands::from_logits(row);
    vomba_sampler_apply(s, &c.arr);
    applied out;
    for (const auto & d : c.data) {
        out.logits.push_back(d.logit);
    }
    out.token = c.arr.data[c.arr.selected].id;
    return out;
}

} // namespace

TEST(sampler_adaptive_p, negative_target_is_a_plain_pick) {
    sampler_ptr s(vomba_sampler_init_adaptive_p(-1.0f, 0.9f, 17));
    // This generator has the sampler's seed and is never reset, so sixteen equal picks show that
    // the two advance in step.
    std::mt19937 rng(17);
    for (int i = 0; i < 16; ++i) {
        const auto & row = i % 2 ? k_row_a : k_row_b;
        cands c = cands::from_logits(row);
        vomba_sampler_apply(s.get(), &c.arr);
        cands r = cands::from_logits(row);
        vomba_sampler_softmax_impl(&r.arr, false);
        // Positions are compared, not ids, so the reference has to draw over candidates in the
        // same order as the sampler.
        ASSERT_EQ(c.arr.selected, vomba_sample_dist(&r.arr, rng)) << "pick " << i;
        EXPECT_EQ(c.data[1].logit, row[1]) << "logits untouched";
        vomba_sampler_accept(s.get(), c.arr.data[c.arr.selected].id);
    }
}

// The reshaped logits show the running averages: they depend on nothing else.
TEST(sampler_adaptive_p, averages_move_only_with_the_pending_token) {
    sampler_ptr fresh(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    const applied ref = apply_row(fresh.get(), k_row_b);

    sampler_ptr other(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    const applied first = apply_row(other.get(), k_row_a);
    // Accepts a token that is sure to differ from the pending one: 1 if 0 was sampled, otherwise
    // 0.
    vomba_sampler_accept(other.get(), first.token == 0 ? 1 : 0);
    EXPECT_EQ(apply_row(other.get(), k_row_b).logits, ref.logits) << "another token leaves the averages";

    sampler_ptr same(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    const applied f2 = apply_row(same.get(), k_row_a);
    vomba_sampler_accept(same.get(), f2.token);
    EXPECT_NE(apply_row(same.get(), k_row_b).logits, ref.logits) << "the sampled token moves them";

    // At this point the sampler has one accepted token and one more apply behind it. Exact
    // equality with ref means nothing of that history reaches the logits.
    vomba_sampler_reset(same.get());
    EXPECT_EQ(apply_row(same.get(), k_row_b).logits, ref.logits) << "reset restores them";

    // a second accept of the same token finds nothing pending
    sampler_ptr twice(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    sampler_ptr once(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    const applied t1 = apply_row(twice.get(), k_row_a);
    // The result can be ignored: both samplers have the same seed and row, so the token sampled by
    // twice is pending in once as well.
    apply_row(once.get(), k_row_a);
    vomba_sampler_accept(twice.get(), t1.token);
    vomba_sampler_accept(twice.get(), t1.token);
    vomba_sampler_accept(once.get(), t1.token);
    EXPECT_EQ(apply_row(twice.get(), k_row_b).logits, apply_row(once.get(), k_row_b).logits);
}

TEST(sampler_adaptive_p, clone_between_apply_and_accept) {
    sampler_ptr src(vomba_sampler_init_adaptive_p(0.3f, 0.9f, 5));
    const applied a = apply_row(src.get(), k_row_a);
    // The pending probability was set by the apply above and is consumed by accept. A clone that
    // lost it would ignore the accept, and its averages would differ from the source's on the next
    // row.
    sampler_ptr copy(vomba_sampler_clone(src.get()));
    vomba_sampler_accept(src.get(), a.token);
    vomba_sampler_accept(copy.get(), a.token);
    EXPECT_EQ(apply_row(copy.get(), k_row_b).logits, apply_row(src.get(), k_row_b).logits)
        << "the clone records the pending token's probability like its source";
}

TEST(sampler_adaptive_p, reshaped_logits_peak_at_the_target) {
    // a fresh sampler's adapted target is 2 t - t = t
    sampler_ptr s(vomba_sampler_init_adaptive_p(0.25f, 0.5f, 1));
    cands c = cands::from_probs({ 0.25f, 0.5f, 0.25f, 0.0f });
    vomba_sampler_apply(s.get(), &c.arr);
    // Candidates 0 and 2 have exactly the target probability 0.25, so their distance is zero and
    // they get the peak value 5.
    EXPECT_NEAR(c.data[0].logit, 5.0f, 1e-5f);
    EXPECT_NEAR(c.data[2].logit, 5.0f, 1e-5f);
    // Candidate 1 is 0.25 away from the target, which scales to d = 0.8333. The logit is then 5 -
    // 10 x 0.6944 / 1.8333, about 1.21: the most probable candidate ends below the two at the
    // target.
    const float d = 0.25f * 3.3333333f;
    EXPECT_NEAR(c.data[1].logit, -10.0f * d * d / (d + 1.0f) + 5.0f, 1e-5f);
    EXPECT_EQ(c.data[3].logit, -INFINITY) << "-infinity stays";
    // The zero-probability candidate must not be picked, whatever the draw is.
    EXPECT_EQ(c.arr.data[c.arr.selected].id == 3, false);
}

// ---------------------------------------------------------------------------------------------
// infill

namespace {

struct infill_vocab {
    vocab_fixture f;
    vomba_token   ab, abc, x1, x2, x3, x4, x5, im_end, eos;

    // Builds a byte-level vocabulary plus a few pieces. ab is a prefix of abc, which the merging
    // cases need, while the doubled letters share no prefix with each other or with ab. Without
    // with_eot the same slot holds a control token whose text does not mark an end of turn.
    explicit infill_vocab(bool with_eot = true) {
        f.pre = "gpt-2";
        vocab_fixture_add_byte_level(f);
        ab  = f.add("ab");
        abc = f.add("abc");
        x1  = f.add("qq");
        x2  = f.add("rr");
        x3  = f.add("ss");
        x4  = f.add("tt");
        x5  = f.add("uu");
        im_end = f.add(with_eot ? "<|im_end|>" : "<|unused0|>", VOMBA_TOKEN_TYPE_CONTROL);
        eos    = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
        // The key stores the id of eos, so it can only be added once that token has its place in
        // the vocabulary.
        f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", (uint32_t) eos });
    }

    std::unique_ptr<vomba_vocab> load() const {
        vorf_context * ctx = vocab_fixture_write(f);
        auto v = std::make_unique<vomba_vocab>();
        v->load(ctx, "vomba");
        vorf_free(ctx);
        return v;
    }
};

// Candidates of the given ids with the given probabilities.
cands infill_cands(const std::vector<vomba_token> & ids, const std::vector<float> & probs) {
    cands c;
    for (size_t i = 0; i < ids.size(); ++i) {
        // A logit is the logarithm of its probability, so a softmax over values that sum to 1
        // gives them back. Zero is mapped to negative infinity explicitly.
        c.data.push_back({ ids[i], probs[i] > 0.0f ? logf(probs[i]) : -INFINITY, 0.0f });
    }
    // Runs after the loop because growing the vector can move its elements, and the array has to
    // refer to their final place.
    c.reset_array();
    return c;
}

} // namespace

TEST(sampler_infill, shapes_the_candidates) {
    const infill_vocab iv;
    auto v = iv.load();
    // The cases below rest on these three facts; if the vocabulary did not recognise its end
    // tokens, they would exercise other branches.
    ASSERT_TRUE(v->is_eog(iv.im_end));
    ASSERT_TRUE(v->is_eog(iv.eos));
    ASSERT_EQ(v->token_eot(), iv.im_end);

    struct infill_case {
        std::vector<vomba_token> ids;
        std::vector<float>       probs;
        std::vector<vomba_token> out_ids;
        std::vector<float>       out_probs;
        const char *             why;
    };
    // In the second row the end token's 0.3 times 3 candidates times 3 is 2.7, more than the
    // text's 0.7. In the third, ab and abc merge to 0.9 while qq has only 0.1. In the last, 0.22
    // passes 0.2 but not 0.25, and the survivors are divided by 0.78, giving about 0.641 and
    // 0.359.
    const infill_case cases[] = {
        { { iv.im_end, iv.eos }, { 0.6f, 0.4f }, { iv.im_end, iv.eos }, { 0.6f, 0.4f },
          "every candidate an end token: all kept, renormalised" },
        { { iv.ab, iv.eos, iv.x1 }, { 0.6f, 0.3f, 0.1f }, { iv.eos }, { 1.0f },
          "3 x 0.3 x 3 outweighs the text: only the end tokens" },
        { { iv.ab, iv.abc, iv.x1 }, { 0.45f, 0.45f, 0.1f }, { iv.ab }, { 1.0f },
          "ab begins abc: equal, so ab takes abc's probability; qq falls below 0.2" },
        { { iv.ab, iv.abc, iv.x1 }, { 0.3f, 0.6f, 0.1f }, { iv.abc }, { 1.0f },
          "abc is more probable: it takes ab's" },
        { { iv.x1, iv.x2, iv.x3, iv.x4, iv.x5, iv.ab }, { 0.17f, 0.17f, 0.17f, 0.17f, 0.16f, 0.16f }, { iv.im_end },
          { 1.0f }, "no text candidate reaches 0.2: the end-of-turn token" },
        { { iv.x1, iv.x2, iv.x3 }, { 0.5f, 0.28f, 0.22f }, { iv.x1, iv.x2 }, { 0.5f / 0.78f, 0.28f / 0.78f },
          "all pass 0.2; the second threshold 1/4 keeps two" },
    };
    sampler_ptr s(vomba_sampler_init_infill(v.get()));
    EXPECT_STREQ(vomba_sampler_name(s.get()), "infill");
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        cands c = infill_cands(tc.ids, tc.probs);
        // Each case runs on a clone, which checks along the way that a clone shapes candidates as
        // its source should.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        vomba_sampler_apply(copy.get(), &c.arr);
        EXPECT_EQ(c.ids(), tc.out_ids);
        const std::vector<float> p = c.probs();
        ASSERT_EQ(p.size(), tc.out_probs.size());
        for (size_t i = 0; i < p.size(); ++i) {
            EXPECT_NEAR(p[i], tc.out_probs[i], 1e-5f);
        }
        // Only the row where no text candidate is probable enough matches this. The end-of-turn
        // token was not among its input, so its logit is set by the sampler, to 1, and not taken
        // from a candidate.
        if (tc.out_ids.size() == 1 && tc.out_ids[0] == iv.im_end) {
            EXPECT_EQ(c.arr.data[0].logit, 1.0f);
        }
    }
}

TEST(sampler_infill, end_of_sequence_when_no_end_of_turn) {
    // Uses the vocabulary without an end-of-turn token. The candidates are those of the fallback
    // row above, all below 0.2, so the only change is which end token takes their place.
    const infill_vocab iv(false);
    auto v = iv.load();
    ASSERT_EQ(v->token_eot(), VOMBA_TOKEN_NULL);
    sampler_ptr s(vomba_sampler_init_infill(v.get()));
    cands c = infill_cands({ iv.x1, iv.x2, iv.x3, iv.x4, iv.x5, iv.ab }, { 0.17f, 0.17f, 0.17f, 0.17f, 0.16f, 0.16f });
    vomba_sampler_apply(s.get(), &c.arr);
    EXPECT_EQ(c.ids(), (std::vector<vomba_token>{ iv.eos }));
    EXPECT_EQ(c.arr.data[0].logit, 1.0f);
}
