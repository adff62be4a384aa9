// Sampler objects and chains, the shared soft-max, sorts and draws, and the truncation and temperature
// samplers.

#include "fixtures/zarn-abort.h"
#include "fixtures/sampling-common.h"
#include "vomba-sampler.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A sampler that records the calls it receives, in a shared journal.
struct journal_ctx {
    // Not owned. Several samplers append to the same string, which is what makes the order of
    // calls across them visible, so it must outlive them all. The tag tells them apart.
    std::string *     log;
    std::string       tag;
};

const char * journal_name(const vomba_sampler *) { return "journal"; }
// Each callback gets its state back from the untyped ctx pointer and appends one entry with a
// trailing space, so the expected strings in the tests end in a space too.
void journal_accept(vomba_sampler * s, vomba_token t) {
    auto * c = (journal_ctx *) s->ctx;
    *c->log += c->tag + ".accept(" + std::to_string(t) + ") ";
}
void journal_apply(vomba_sampler * s, vomba_token_data_array *) {
    auto * c = (journal_ctx *) s->ctx;
    *c->log += c->tag + ".apply ";
}
void journal_reset(vomba_sampler * s) {
    auto * c = (journal_ctx *) s->ctx;
    *c->log += c->tag + ".reset ";
}
// Frees the state object but not the shared string, which belongs to the test.
void journal_free(vomba_sampler * s) { delete (journal_ctx *) s->ctx; }

// The entries are matched by position. The fifth one, clone, is null, and since a journal has
// state, cloning it or a chain that holds it would abort.
const vomba_sampler_i k_journal_i = { journal_name, journal_accept, journal_apply, journal_reset, nullptr, journal_free,
                                      nullptr,      nullptr,        nullptr,       nullptr };

// The returned sampler owns its journal_ctx. Once added to a chain it belongs to the chain, so the
// tests keep no pointer to free.
vomba_sampler * journal(std::string & log, const char * tag) {
    return vomba_sampler_init(&k_journal_i, new journal_ctx{ &log, tag });
}

// The cast is unchecked, so this may be called only on a sampler made by vomba_sampler_chain_init.
vomba_sampler_chain * chain_state(vomba_sampler * chain) {
    return (vomba_sampler_chain *) chain->ctx;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// the object and chains

TEST(sampler_object, name_of_a_sampler_without_table) {
    // Neither a table nor state: the name lookup has to cope with the null table instead of
    // calling through it.
    vomba_sampler * s = vomba_sampler_init(nullptr, nullptr);
    EXPECT_STREQ(vomba_sampler_name(s), "(null)");
    delete s; // no table to free through
}

TEST(sampler_chain, get_and_remove) {
    sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    vomba_sampler * top_k = vomba_sampler_init_top_k(40);
    vomba_sampler * dist  = vomba_sampler_init_dist(1);
    // Adding passes ownership to the chain. The raw pointers stay usable for comparison, but the
    // test must not free them.
    vomba_sampler_chain_add(chain.get(), top_k);
    vomba_sampler_chain_add(chain.get(), dist);

    EXPECT_EQ(vomba_sampler_name(chain.get()), std::string("chain"));
    // Index -1 stands for the chain itself, and other indices outside the members give null.
    // Asking a plain sampler such as top_k for -1 also gives null, because the chain check comes
    // first.
    EXPECT_EQ(vomba_sampler_chain_get(chain.get(), -1), chain.get());
    EXPECT_EQ(vomba_sampler_chain_get(chain.get(), 1), dist);
    EXPECT_EQ(vomba_sampler_chain_get(chain.get(), 2), nullptr) << "index equal to the member count";
    EXPECT_EQ(vomba_sampler_chain_get(chain.get(), -2), nullptr);
    EXPECT_EQ(vomba_sampler_chain_get(nullptr, 0), nullptr);
    EXPECT_EQ(vomba_sampler_chain_get(top_k, -1), nullptr) << "not a chain";

    // Removal hands ownership back, so the result goes into a sampler_ptr to be freed once. The
    // members behind it move up, which is why dist is found at index 0 afterwards.
    sampler_ptr removed(vomba_sampler_chain_remove(chain.get(), 0));
    EXPECT_EQ(removed.get(), top_k);
    EXPECT_EQ(vomba_sampler_chain_n(chain.get()), 1);
    EXPECT_EQ(vomba_sampler_chain_get(chain.get(), 0), dist);
    EXPECT_EQ(vomba_sampler_chain_remove(chain.get(), 1), nullptr);
    // Unlike get, remove gives -1 no special meaning.
    EXPECT_EQ(vomba_sampler_chain_remove(chain.get(), -1), nullptr);
}

TEST(sampler_chain, empty_chain_chooses_nothing) {
    sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    cands c = cands::from_logits({ 1, 2, 3 });
    vomba_sampler_apply(chain.get(), &c.arr);
    // Choosing is up to a member such as greedy or dist. Without one, callers must expect -1 here
    // and not use it as an index.
    EXPECT_EQ(c.arr.selected, -1);
    EXPECT_EQ(c.arr.size, 3u);
}

TEST(sampler_chain, members_see_apply_accept_reset_in_order) {
    // Declared before the chain, so it is destroyed after it and the members never hold a dangling
    // pointer.
    std::string log;
    sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    vomba_sampler_chain_add(chain.get(), journal(log, "a"));
    vomba_sampler_chain_add(chain.get(), journal(log, "b"));
    cands c = cands::from_logits({ 1, 2 });
    vomba_sampler_apply(chain.get(), &c.arr);
    vomba_sampler_accept(chain.get(), 7);
    vomba_sampler_reset(chain.get());
    // Each call reaches all members in the order they were added before the next call begins.
    EXPECT_EQ(log, "a.apply b.apply a.accept(7) b.accept(7) a.reset b.reset ");
}

// Members flagged as graph members are skipped on the host only while they lead the chain and only once
// the chain was initialised for the graph.
TEST(sampler_chain, graph_members_skipped_only_while_leading) {
    struct skip_case {
        bool              is_init;
        std::vector<bool> flags;
        const char *      applied;
        const char *      why;
    };
    // In the second row a is skipped, and b ends the leading run. The flag on c no longer matters
    // then: it has to work on what b leaves, and b runs on the host.
    const skip_case cases[] = {
        { false, { true, false, true }, "a.apply b.apply c.apply ", "not initialised: everything on the host" },
        { true,  { true, false, true }, "b.apply c.apply ",         "a ran in the graph; c follows a host member" },
        { true,  { true, true, false }, "c.apply ",                 "a leading run of two" },
        { true,  { false, true, true }, "a.apply b.apply c.apply ", "the first member is a host member" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        std::string log;
        sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
        const char * tags[] = { "a", "b", "c" };
        for (int i = 0; i < 3; ++i) {
            vomba_sampler_chain_add(chain.get(), journal(log, tags[i]));
        }
        // The state that graph initialisation would leave is written directly into the chain, so
        // the skipping rule can be tested without building a graph.
        chain_state(chain.get())->is_init = tc.is_init;
        for (size_t i = 0; i < tc.flags.size(); ++i) {
            chain_state(chain.get())->samplers[i].is_backend = tc.flags[i];
        }
        cands c = cands::from_logits({ 1, 2 });
        vomba_sampler_apply(chain.get(), &c.arr);
        EXPECT_EQ(log, tc.applied);
        // Cleared so that the accept calls are compared on their own. Skipping applies to apply
        // only: a member whose work ran in the graph still needs the token for its state.
        log.clear();
        vomba_sampler_accept(chain.get(), 3);
        EXPECT_EQ(log, "a.accept(3) b.accept(3) c.accept(3) ") << "every member sees the token";
    }
}

TEST(sampler_chain, clone_copies_members_and_their_state) {
    sampler_ptr chain(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    vomba_sampler_chain_add(chain.get(), vomba_sampler_init_top_k(2));
    vomba_sampler_chain_add(chain.get(), vomba_sampler_init_dist(42));
    // Makes the source look as if it had been initialised for the graph, with top-k running there.
    // The clone has no graph of its own and must start with both marks cleared.
    chain_state(chain.get())->is_init                 = true;
    chain_state(chain.get())->samplers[0].is_backend = true;

    const std::vector<float> logits = { 0.1f, 0.5f, 0.4f, 0.2f };
    // Three draws move the random state of dist away from its start, so a clone that merely
    // reseeded from 42 would give itself away below.
    for (int i = 0; i < 3; ++i) {
        cands c = cands::from_logits(logits);
        vomba_sampler_apply(chain.get(), &c.arr);
    }
    sampler_ptr copy(vomba_sampler_clone(chain.get()));
    ASSERT_EQ(vomba_sampler_chain_n(copy.get()), 2);
    EXPECT_FALSE(chain_state(copy.get())->is_init);
    EXPECT_FALSE(chain_state(copy.get())->samplers[0].is_backend);
    EXPECT_EQ(vomba_sampler_name(vomba_sampler_chain_get(copy.get(), 0)), std::string("top-k"));

    // the source skips its top-k member; the copy runs it on the host; the draws continue alike
    chain_state(chain.get())->is_init = false;
    // Both chains now run top-k with k = 2 and then draw, so only ids 1 and 2 can be chosen. The
    // ids are compared rather than the positions, because top-k reorders the array.
    for (int i = 0; i < 8; ++i) {
        cands a = cands::from_logits(logits);
        cands b = cands::from_logits(logits);
        vomba_sampler_apply(chain.get(), &a.arr);
        vomba_sampler_apply(copy.get(), &b.arr);
        ASSERT_EQ(a.arr.data[a.arr.selected].id, b.arr.data[b.arr.selected].id) << "draw " << i;
    }
}

TEST(sampler_chain, performance_counters) {
    vomba_sampler_chain_params params = vomba_sampler_chain_default_params();
    // Timing is off by default, so the test has to switch it on before the chain is created.
    EXPECT_TRUE(params.no_perf);
    params.no_perf = false;
    sampler_ptr chain(vomba_sampler_chain_init(params));
    vomba_sampler_chain_add(chain.get(), vomba_sampler_init_greedy());
    for (int i = 0; i < 3; ++i) {
        cands c = cands::from_logits({ 1, 2 });
        vomba_sampler_apply(chain.get(), &c.arr);
        vomba_sampler_accept(chain.get(), 1);
    }
    vomba_perf_sampler_data d = vomba_perf_sampler(chain.get());
    EXPECT_EQ(d.n_sample, 3) << "one per accept, not per apply";
    EXPECT_GE(d.t_sample_ms, 0.0);
    {
        // The scope ends the capture before the remaining checks run.
        log_capture cap;
        vomba_perf_sampler_print(chain.get());
        // Just the fixed parts of the line are matched, since the measured time differs from run
        // to run.
        EXPECT_NE(cap.text.find("vomba_perf_sampler_print:    samplers time = "), std::string::npos) << cap.text;
        EXPECT_NE(cap.text.find(" ms /     3 runs\n"), std::string::npos) << cap.text;
    }
    vomba_perf_sampler_reset(chain.get());
    d = vomba_perf_sampler(chain.get());
    EXPECT_EQ(d.n_sample, 0);
    EXPECT_EQ(d.t_sample_ms, 0.0);
}

TEST(sampler_object, fatal_misuse) {
    // Each fn runs in a child process, so the abort it provokes does not end the test program. The
    // message is compared with the source line number replaced by #, which keeps the table valid
    // when lines move in the sampler source.
    struct fatal_case {
        const char *          why;
        std::function<void()> fn;
        const char *          message;
    };
    // The tables are static, which lets the lambdas below refer to them without capturing
    // anything.
    static const vomba_sampler_i no_clone_i = { journal_name, nullptr, journal_apply, nullptr, nullptr,
                                                nullptr,      nullptr, nullptr,       nullptr, nullptr };
    static const vomba_sampler_i no_apply_i = { journal_name, nullptr, nullptr, nullptr, nullptr,
                                                nullptr,      nullptr, nullptr, nullptr, nullptr };
    const fatal_case cases[] = {
        { "clone of a stateful sampler without clone",
          [] {
              // Only the address matters: a non-null ctx marks the sampler as stateful. With a
              // null ctx the same table would be cloned without complaint.
              static int state;
              vomba_sampler s = { &no_clone_i, &state };
              vomba_sampler_clone(&s);
          },
          "src/vomba-sampler:#: the sampler does not support cloning" },
        { "apply through a table without apply",
          [] {
              vomba_sampler s = { &no_apply_i, nullptr };
              cands c = cands::from_logits({ 1 });
              vomba_sampler_apply(&s, &c.arr);
          },
          "src/vomba-sampler:#: ZARN_ASSERT(smpl->iface->apply) failed" },
        { "performance query of a sampler that is not a chain",
          [] {
              sampler_ptr g(vomba_sampler_init_greedy());
              vomba_perf_sampler(g.get());
          },
          "src/vomba-sampler:#: vomba_perf_sampler: invalid sampler passed - requires a sampler created with "
          "vomba_sampler_chain_init()\n" },
        { "performance print of a null sampler", [] { vomba_perf_sampler_print(nullptr); },
          "src/vomba-sampler:#: vomba_perf_sampler: invalid sampler passed - requires a sampler created with "
          "vomba_sampler_chain_init()\n" },
        { "performance reset of a sampler that is not a chain",
          [] {
              sampler_ptr g(vomba_sampler_init_greedy());
              vomba_perf_sampler_reset(g.get());
          },
          "src/vomba-sampler:#: vomba_perf_sampler_reset: invalid sampler passed - requires a sampler created with "
          "vomba_sampler_chain_init()\n" },
        { "soft-max of an empty array",
          [] {
              // The size must be checked before anything is read, because there is no first
              // element behind the null pointer.
              vomba_token_data_array a = { nullptr, 0, -1, false };
              vomba_sampler_softmax_impl(&a, true);
          },
          "src/vomba-sampler:#: ZARN_ASSERT(cur_p->size > 0) failed" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        const abort_result r = run_in_child(tc.fn);
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), tc.message);
    }
}

TEST(sampler_object, clone_without_state_and_without_clone_shares_the_table) {
    static const vomba_sampler_i stateless_i = { journal_name, nullptr, journal_apply, nullptr, nullptr,
                                                 nullptr,      nullptr, nullptr,       nullptr, nullptr };
    // This sampler lives on the stack and is never freed. The clone is a separate heap object, and
    // its null ctx leaves nothing to share but the table.
    vomba_sampler s = { &stateless_i, nullptr };
    sampler_ptr c(vomba_sampler_clone(&s));
    ASSERT_NE(c.get(), nullptr);
    EXPECT_EQ(c->iface, &stateless_i);
    EXPECT_EQ(c->ctx, nullptr);
    EXPECT_EQ(vomba_sampler_clone(nullptr), nullptr);
}

// ---------------------------------------------------------------------------------------------
// seeds and draws

TEST(sampler_rng, first_outputs_of_seed_5489) {
    // Pins the engine itself first. If this line holds and a later one fails, the difference lies
    // in how the draw functions turn outputs into numbers.
    std::mt19937 rng(5489);
    EXPECT_EQ(rng(), 3499211612u) << "the standard first output";

    std::mt19937 a(5489);
    // The float draw uses one output: 3499211612 / 2^32 is about 0.815.
    EXPECT_EQ(vomba_rng_draw_float(a), (float) 3499211612u * 0x1p-32f);
    std::mt19937 b(5489);
    // The double draw uses two outputs, (low + high x 2^32) / 2^64. The second output dominates:
    // 581869302 / 2^32 is about 0.1355.
    EXPECT_EQ(vomba_rng_draw_double(b), (3499211612.0 + 581869302.0 * 4294967296.0) / 18446744073709551616.0)
        << "first output is the low word, the second the high word";
}

// The double draw of seed 5489 is about 0.1355: which candidate a pick lands on tells how the draw is formed.
TEST(sampler_rng, dist_pick_of_seed_5489) {
    struct pick_case {
        std::vector<float> probs;
        int64_t            selected;
        const char *       why;
    };
    // A draw made from the first output alone, about 0.815, would land on index 2 in the first row
    // and on index 1 in the second, so the table separates the two ways of drawing. The last row
    // puts its boundary at 0.13, close below the draw.
    const pick_case cases[] = {
        { { 0.1f, 0.05f, 0.85f }, 1, "running total 0.15 first reaches 0.1355" },
        { { 0.2f, 0.8f },         0, "the first candidate already reaches it" },
        { { 0.13f, 0.87f },       1, "just below" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        // A new sampler for each row, so that every row is decided by the first draw of the seed.
        sampler_ptr dist(vomba_sampler_init_dist(5489));
        cands c = cands::from_probs(tc.probs);
        vomba_sampler_apply(dist.get(), &c.arr);
        EXPECT_EQ(c.arr.selected, tc.selected);

        // The second check starts over with a fresh generator and fresh candidates. The
        // probabilities are filled in by hand because this function is handed p directly, whereas
        // the sampler above computes it from the logits.
        std::mt19937 rng(5489);
        c = cands::from_probs(tc.probs);
        for (size_t i = 0; i < c.arr.size; ++i) {
            c.arr.data[i].p = tc.probs[i];
        }
        EXPECT_EQ(vomba_sample_dist(&c.arr, rng), tc.selected) << "the discrete draw agrees";
    }
}

// Draws at the ends of [0, 1): a candidate ruled out (weight 0) is never picked, a total that rounding leaves at
// the target takes the last candidate that has weight.
TEST(sampler_rng, picks_at_the_ends_of_the_draw) {
    struct pick_case {
        std::vector<float> probs;
        double             target;
        int64_t            selected;
        const char *       why;
    };
    // The rule is to take the first candidate whose running sum is greater than the target. In the
    // first row the sum is 0 and then 0.5, so index 1 is the first to pass 0. In the third the
    // sums 0.25, 1, 1 never pass 1, and the fallback must step back over the trailing weight of 0
    // to index 1.
    const pick_case cases[] = {
        { { 0.0f, 0.5f, 0.5f },   0.0, 1, "a draw of 0 skips a leading ruled-out candidate" },
        { { 0.5f, 0.5f },         0.5, 1, "a running sum equal to the target does not pass it" },
        { { 0.25f, 0.75f, 0.0f }, 1.0, 1, "a target at the total takes the last candidate with weight" },
        { { 0.0f, 0.0f },         0.0, 1, "nothing has weight: the last one, as before" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        cands c = cands::from_probs(tc.probs);
        for (size_t i = 0; i < c.arr.size; ++i) {
            c.arr.data[i].p = tc.probs[i];
        }
        EXPECT_EQ(vomba_pick_by_running_sum(&c.arr, tc.target), tc.selected);
    }

    // output 60571531 of seed 5489 is 4294967265, which times 2^-32 rounds to 1.0f
    std::mt19937 rng(5489);
    rng.discard(60571531);
    // Looks at the next output through a copy, so the generator under test still has it to draw.
    std::mt19937 peek = rng;
    ASSERT_EQ(peek(), 4294967265u);
    // 4294967265 / 2^32 is 1 - 31/2^32, while floats just below 1 are 256/2^32 apart, so plain
    // rounding goes up to 1. The draw must stay below 1, because a target of 1 could not be passed
    // by a running sum that ends at 1.
    EXPECT_LT(vomba_rng_draw_float(rng), 1.0f);
}

TEST(sampler_rng, seeds_resolve) {
    // Explicit seeds pass through unchanged, and 0 is an ordinary seed rather than a request for a
    // random one.
    EXPECT_EQ(vomba_get_rng_seed(1234), 1234u);
    EXPECT_EQ(vomba_get_rng_seed(0), 0u);

    // random seeds come from the system's random source: seeds made one after another are spread over the
    // whole range, where clock readings taken in a tight loop would sit within a few milliseconds
    std::vector<uint32_t> seeds;
    for (int i = 0; i < 16; ++i) {
        sampler_ptr d(vomba_sampler_init_dist(VOMBA_DEFAULT_SEED));
        seeds.push_back(vomba_sampler_get_seed(d.get()));
    }
    // The iterators point into seeds, so they have to be read before the sort below moves other
    // values to those places. Sixteen independent 32-bit values all falling within 2^24 of each
    // other is too unlikely to disturb the test.
    const auto [lo, hi] = std::minmax_element(seeds.begin(), seeds.end());
    EXPECT_GT(*hi - *lo, 1u << 24);
    // Sorting comes first because std::unique only finds neighbouring duplicates. With 120 pairs
    // out of 2^32 values, a chance collision is about 3 in 100 million.
    std::sort(seeds.begin(), seeds.end());
    EXPECT_EQ(std::unique(seeds.begin(), seeds.end()), seeds.end());
}

TEST(sampler_rng, get_seed) {
    sampler_ptr c1(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    vomba_sampler_chain_add(c1.get(), vomba_sampler_init_dist(1234));
    vomba_sampler * mv2 = vomba_sampler_init_mirostat_v2(VOMBA_DEFAULT_SEED, 5.0f, 0.1f);
    vomba_sampler_chain_add(c1.get(), mv2);
    // The sampler reports the seed it really uses and not the default marker it was given, so a
    // random run can be repeated.
    const uint32_t resolved = vomba_sampler_get_seed(mv2);
    EXPECT_NE(resolved, VOMBA_DEFAULT_SEED);
    EXPECT_EQ(vomba_sampler_get_seed(c1.get()), resolved) << "the last member that answers";

    sampler_ptr c2(vomba_sampler_chain_init(vomba_sampler_chain_default_params()));
    vomba_sampler_chain_add(c2.get(), vomba_sampler_init_dist(1234));
    vomba_sampler_chain_add(c2.get(), vomba_sampler_init_top_k(10));
    // Top-k has no seed and answers with the default marker, so the search goes on past it to
    // dist.
    EXPECT_EQ(vomba_sampler_get_seed(c2.get()), 1234u);

    sampler_ptr tk(vomba_sampler_init_top_k(10));
    EXPECT_EQ(vomba_sampler_get_seed(tk.get()), VOMBA_DEFAULT_SEED);
    sampler_ptr m(vomba_sampler_init_mirostat(100, 77, 5.0f, 0.1f, 100));
    EXPECT_EQ(vomba_sampler_get_seed(m.get()), 77u);
}

// ---------------------------------------------------------------------------------------------
// soft-max and partial sorts

TEST(sampler_softmax, probabilities) {
    // The weights are exp(0) = 1 and exp(ln 3) = 3, which gives 1/4 and 3/4. The third is
    // exp(-infinity) = 0, so its probability is exactly 0 and is compared without a tolerance.
    cands c = cands::from_logits({ 0.0f, logf(3.0f), -k_inf });
    vomba_sampler_softmax_impl(&c.arr, false);
    EXPECT_FALSE(c.arr.sorted);
    EXPECT_NEAR(c.data[0].p, 0.25f, 1e-6f);
    EXPECT_NEAR(c.data[1].p, 0.75f, 1e-6f);
    EXPECT_EQ(c.data[2].p, 0.0f);

    // Rebuilt because the first call already wrote probabilities into the array.
    c = cands::from_logits({ 0.0f, logf(3.0f), -k_inf });
    vomba_sampler_softmax_impl(&c.arr, true);
    EXPECT_TRUE(c.arr.sorted);
    EXPECT_EQ(c.ids(), (std::vector<vomba_token>{ 1, 0, 2 }));
    EXPECT_NEAR(c.arr.data[0].p, 0.75f, 1e-6f);
}

namespace {

// Per the row texts, k up to 128 is sorted through a heap and larger k through buckets, so the
// sizes 128 and 129 sit on either side of the switch. The kinds of logits then stress the bucket
// pass.
struct sort_case {
    size_t       n;
    size_t       k;
    int          kind; // 0 spread over -12..12, 1 one bucket, 2 many ties, 3 with infinities
    const char * why;
};

// The same case and seed give the same logits on a given platform. The standard leaves the exact
// numbers of the real distributions to the library, which does no harm, because the tests compute
// their reference from the same list.
std::vector<float> sort_logits(const sort_case & sc, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<float> out(sc.n);
    for (size_t i = 0; i < sc.n; ++i) {
        switch (sc.kind) {
            case 0: out[i] = std::uniform_real_distribution<float>(-12.0f, 12.0f)(rng); break;
            case 1: out[i] = 3.0f + std::uniform_real_distribution<float>(0.0f, 0.1f)(rng); break;
            case 2: out[i] = (float) (rng() % 5); break;
            default: {
                // About one value in ten becomes -infinity and one in ten +infinity. NaN is never
                // produced, so comparing with > remains a valid ordering.
                const uint32_t r = rng() % 10;
                out[i] = r == 0 ? -k_inf : r == 1 ? k_inf : std::uniform_real_distribution<float>(-30.0f, 30.0f)(rng);
            }
        }
    }
    return out;
}

} // namespace

TEST(sampler_sort, partial_sorts_equal_a_full_sort) {
    const sort_case cases[] = {
        { 1,    1,    0, "single candidate" },
        { 50,   10,   0, "heap, a few of many" },
        { 128,  128,  0, "heap, k = size" },
        { 129,  129,  0, "bucket, k = size" },
        { 1000, 200,  0, "bucket, spread" },
        { 1000, 129,  1, "bucket, every logit in one bucket" },
        { 1000, 300,  2, "bucket, ties across the boundary" },
        { 1000, 500,  3, "bucket, infinities and logits outside -10..10" },
        { 5000, 4999, 0, "bucket, all but one" },
        { 300,  1,    0, "heap, the best one" },
    };
    for (const auto & sc : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << sc.n << " k=" << sc.k << ": " << sc.why);
        const std::vector<float> logits = sort_logits(sc, (uint32_t) (sc.n * 31 + sc.k));
        // Only logits are compared with the reference. Among ties at the cut, such as about 200
        // copies of each value at k = 300, it is left open which candidates survive.
        std::vector<float> full = logits;
        std::sort(full.begin(), full.end(), std::greater<float>());
        full.resize(sc.k);

        // in place
        cands c = cands::from_logits(logits);
        vomba_token_data_array_partial_sort_inplace(&c.arr, sc.k);
        EXPECT_EQ(c.arr.size, sc.k);
        EXPECT_TRUE(c.arr.sorted);
        std::vector<float> got;
        for (size_t i = 0; i < c.arr.size; ++i) {
            got.push_back(c.arr.data[i].logit);
            // Every candidate starts with its index as id, so the id leads back to its original
            // logit. A sort that moved logits without their ids would fail here.
            EXPECT_EQ(c.arr.data[i].logit, logits[(size_t) c.arr.data[i].id]) << "records stay whole";
        }
        EXPECT_EQ(got, full);

        // the bucket pass into a second list, at any k
        cands d = cands::from_logits(logits);
        std::vector<vomba_token_data> out;
        vomba_token_data_array_partial_sort(d.arr, sc.k, out);
        // The output may hold more than k entries, because whole buckets are copied. Only the
        // first k are sorted and may be relied on.
        ASSERT_GE(out.size(), sc.k);
        got.clear();
        for (size_t i = 0; i < sc.k; ++i) {
            got.push_back(out[i].logit);
        }
        EXPECT_EQ(got, full);
        EXPECT_EQ(d.arr.size, sc.n) << "the source is unchanged";
        EXPECT_FALSE(d.arr.sorted);
        // Checks the ids in place: this variant must leave the source in its incoming order, as
        // its caller may still need it.
        for (size_t i = 0; i < sc.n; ++i) {
            ASSERT_EQ(d.data[i].id, (vomba_token) i);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// pick samplers

TEST(sampler_pick, greedy) {
    struct greedy_case {
        std::vector<float> logits;
        int64_t            selected;
        const char *       why;
    };
    // Only a strictly larger logit replaces the current best. In 1 3 3 2 the second 3 does not
    // displace the first, and index 1 stays selected. Greedy marks a position and neither sorts
    // nor shortens the array.
    const greedy_case cases[] = {
        { { 1, 3, 3, 2 },       1, "ties keep the earliest" },
        { { 5 },                0, "single candidate" },
        { { -k_inf, -1, -2 },   1, "negative logits" },
    };
    sampler_ptr g(vomba_sampler_init_greedy());
    EXPECT_STREQ(vomba_sampler_name(g.get()), "greedy");
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        cands c = cands::from_logits(tc.logits);
        vomba_sampler_apply(g.get(), &c.arr);
        EXPECT_EQ(c.arr.selected, tc.selected);
        EXPECT_EQ(c.arr.size, tc.logits.size());
    }
}

TEST(sampler_pick, dist_edges) {
    sampler_ptr d(vomba_sampler_init_dist(42));
    EXPECT_STREQ(vomba_sampler_name(d.get()), "dist");

    // With one candidate the probability is 1 whatever the logit is.
    cands one = cands::from_logits({ -3.0f });
    vomba_sampler_apply(d.get(), &one.arr);
    EXPECT_EQ(one.arr.selected, 0);
    EXPECT_EQ(one.data[0].p, 1.0f);

    // The stale selection of 7 must be overwritten with -1. Otherwise the caller would read
    // position 7 of an array that has no data.
    vomba_token_data_array empty = { nullptr, 0, 7, false };
    vomba_sampler_apply(d.get(), &empty);
    EXPECT_EQ(empty.selected, -1);

    // The sampler normalises what it receives and writes p back. It needs no sorted input and must
    // not reorder, since selected is a position in this array.
    cands c = cands::from_logits({ 0.0f, logf(3.0f) });
    vomba_sampler_apply(d.get(), &c.arr);
    EXPECT_NEAR(c.data[0].p, 0.25f, 1e-6f) << "probabilities are normalised";
    EXPECT_NEAR(c.data[1].p, 0.75f, 1e-6f);
    EXPECT_EQ(c.ids(), (std::vector<vomba_token>{ 0, 1 })) << "order unchanged";
}

TEST(sampler_pick, dist_same_seed_same_sequence_and_clones_continue) {
    const std::vector<float> logits = { 0.5f, 0.1f, 0.9f, 0.3f, 0.2f, 0.7f };
    // Builds new candidates for every draw, because apply writes into the array. The random state
    // inside the sampler is then the one thing that carries over between draws.
    auto draw = [&](vomba_sampler * s) {
        cands c = cands::from_logits(logits);
        vomba_sampler_apply(s, &c.arr);
        return c.arr.selected;
    };
    sampler_ptr a(vomba_sampler_init_dist(42));
    sampler_ptr b(vomba_sampler_init_dist(42));
    std::vector<int64_t> seq_a;
    std::vector<int64_t> seq_b;
    for (int i = 0; i < 32; ++i) {
        seq_a.push_back(draw(a.get()));
        seq_b.push_back(draw(b.get()));
    }
    EXPECT_EQ(seq_a, seq_b);
    // Guards the comparison above: if every draw gave the same position, equal sequences would
    // prove nothing.
    EXPECT_GT(std::set<int64_t>(seq_a.begin(), seq_a.end()).size(), 1u) << "the draws vary";

    // The clone is taken after 32 draws and must continue with draw 33. A clone that started again
    // from the seed would be out of step.
    sampler_ptr c(vomba_sampler_clone(a.get()));
    for (int i = 0; i < 16; ++i) {
        ASSERT_EQ(draw(c.get()), draw(a.get())) << "draw " << i << " after cloning";
    }

    // reset goes back to the configured seed's sequence
    vomba_sampler_reset(a.get());
    // By now a has drawn 48 times. The first 32 results of b, which had the same seed, serve as
    // the reference for the restarted sequence.
    for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(draw(a.get()), seq_b[(size_t) i]);
    }
}

// ---------------------------------------------------------------------------------------------
// truncation and temperature

TEST(sampler_truncate, neutral_parameters_give_no_op_samplers) {
    struct noop_case {
        std::function<vomba_sampler *()> make;
        const char *                     name;
    };
    // Some samplers have several ways to be neutral. Penalties need all three terms neutral, or a
    // window of 0. DRY is off with a multiplier of 0, a base below 1 or a window of 0. XTC is off
    // at probability 0 and at a threshold above 0.5, since two candidates cannot both hold more
    // than half of the mass.
    const noop_case cases[] = {
        { [] { return vomba_sampler_init_top_k(0); },                 "?top-k" },
        { [] { return vomba_sampler_init_top_k(-3); },                "?top-k" },
        { [] { return vomba_sampler_init_top_p(1.0f, 1); },           "?top-p" },
        { [] { return vomba_sampler_init_min_p(0.0f, 1); },           "?min-p" },
        { [] { return vomba_sampler_init_typical(1.0f, 1); },         "?typical" },
        { [] { return vomba_sampler_init_temp(1.0f); },               "?temp" },
        { [] { return vomba_sampler_init_temp_ext(1.0f, 0.0f, 1.0f); }, "?temp-ext" },
        { [] { return vomba_sampler_init_top_n_sigma(0.0f); },        "?top-n-sigma" },
        { [] { return vomba_sampler_init_xtc(0.5f, 0.6f, 1, 1); },    "?xtc" },
        { [] { return vomba_sampler_init_xtc(0.0f, 0.1f, 1, 1); },    "?xtc" },
        { [] { return vomba_sampler_init_penalties(64, 1.0f, 0.0f, 0.0f); }, "?penalties" },
        { [] { return vomba_sampler_init_penalties(0, 1.5f, 0.0f, 0.0f); },  "?penalties" },
        { [] { return vomba_sampler_init_dry(nullptr, 100, 0.0f, 1.75f, 2, -1, nullptr, 0); }, "?dry" },
        { [] { return vomba_sampler_init_dry(nullptr, 100, 1.0f, 0.5f, 2, -1, nullptr, 0); },  "?dry" },
        { [] { return vomba_sampler_init_dry(nullptr, 100, 1.0f, 1.75f, 2, 0, nullptr, 0); },  "?dry" },
        { [] { return vomba_sampler_init_logit_bias(10, 0, nullptr); }, "?logit-bias" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.name);
        sampler_ptr s(tc.make());
        EXPECT_STREQ(vomba_sampler_name(s.get()), tc.name);
        cands c = cands::from_logits({ 0.3f, 0.1f, 0.6f });
        vomba_sampler_apply(s.get(), &c.arr);
        vomba_sampler_accept(s.get(), 2);
        EXPECT_EQ(c.arr.size, 3u);
        EXPECT_EQ(c.ids(), (std::vector<vomba_token>{ 0, 1, 2 }));
        EXPECT_EQ(c.data[2].logit, 0.6f);
        EXPECT_FALSE(c.arr.sorted);
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        EXPECT_STREQ(vomba_sampler_name(copy.get()), tc.name);
        // Called through the table directly, so the entry must be filled in for the no-op, and it
        // has to answer true without using its second argument.
        EXPECT_TRUE(s->iface->backend_init(s.get(), nullptr)) << "a no-op member never blocks graph sampling";
    }
}

TEST(sampler_truncate, working_samplers_are_named) {
    struct name_case {
        std::function<vomba_sampler *()> make;
        const char *                     name;
    };
    // The counterpart of the no-op table: these values must yield a real sampler, so the name has
    // no question mark. XTC with a threshold of exactly 0.5 still works, and so does DRY without a
    // vocabulary or breakers.
    const name_case cases[] = {
        { [] { return vomba_sampler_init_top_k(1); },                    "top-k" },
        { [] { return vomba_sampler_init_top_p(0.9f, 1); },              "top-p" },
        { [] { return vomba_sampler_init_min_p(0.05f, 1); },             "min-p" },
        { [] { return vomba_sampler_init_typical(0.9f, 1); },            "typical" },
        { [] { return vomba_sampler_init_temp(0.8f); },                  "temp" },
        { [] { return vomba_sampler_init_temp_ext(1.0f, 0.5f, 1.0f); },  "temp-ext" },
        { [] { return vomba_sampler_init_top_n_sigma(1.0f); },           "top-n-sigma" },
        { [] { return vomba_sampler_init_xtc(0.5f, 0.5f, 1, 1); },       "xtc" },
        { [] { return vomba_sampler_init_mirostat(10, 1, 5.0f, 0.1f, 100); }, "mirostat" },
        { [] { return vomba_sampler_init_mirostat_v2(1, 5.0f, 0.1f); },  "mirostat-v2" },
        { [] { return vomba_sampler_init_adaptive_p(0.5f, 0.9f, 1); },   "adaptive-p" },
        { [] { return vomba_sampler_init_penalties(64, 1.1f, 0.0f, 0.0f); }, "penalties" },
        { [] { return vomba_sampler_init_dry(nullptr, 100, 1.0f, 1.75f, 2, -1, nullptr, 0); }, "dry" },
    };
    for (const auto & tc : cases) {
        sampler_ptr s(tc.make());
        EXPECT_STREQ(vomba_sampler_name(s.get()), tc.name);
        // A clone has to come back as the working kind and not as the no-op.
        sampler_ptr copy(vomba_sampler_clone(s.get()));
        EXPECT_STREQ(vomba_sampler_name(copy.get()), tc.name) << "clone";
    }
}

TEST(sampler_truncate, backend_head_names) {
    // The prefix appears only once the head is initialised: plus when the backend supports the
    // operation, minus when it does not. Before that the plain name is returned.
    vomba_sampler_backend head("top-k");
    EXPECT_STREQ(head.get_name(), "top-k");
    head.is_init = true;
    head.support = true;
    EXPECT_STREQ(head.get_name(), "+top-k");
    head.support = false;
    EXPECT_STREQ(head.get_name(), "-top-k");
}

TEST(sampler_truncate, top_k) {
    struct top_k_case {
        int32_t                  k;
        std::vector<float>       logits;
        bool                     sorted_in;
        std::vector<vomba_token> ids;
        const char *             why;
    };
    // For logits 1 4 3 2 and k = 2, ids 1 and 2 hold the two highest values. When the flag says
    // the array is already sorted, it is simply cut to k, so a wrong flag from an earlier sampler
    // would keep the wrong candidates.
    const top_k_case cases[] = {
        { 2, { 1, 4, 3, 2 },  false, { 1, 2 },       "unsorted: the two best, sorted" },
        { 9, { 1, 4, 3, 2 },  false, { 1, 2, 3, 0 }, "k larger than the array keeps all, sorted" },
        { 2, { 4, 3, 2, 1 },  true,  { 0, 1 },       "sorted: a cut" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_top_k(tc.k));
        cands c = cands::from_logits(tc.logits);
        c.arr.sorted = tc.sorted_in;
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_EQ(c.ids(), tc.ids);
        EXPECT_TRUE(c.arr.sorted);
    }
}

TEST(sampler_truncate, top_p) {
    struct top_p_case {
        float                    p;
        size_t                   min_keep;
        std::vector<float>       probs;
        bool                     sorted_in;
        std::vector<vomba_token> ids;
        const char *             why;
    };
    // Candidates are added from the best down until the sum reaches p: 0.4 and then 0.7 for p =
    // 0.5, so two stay. No row puts p exactly on a running sum, because rounding in the soft-max
    // could then tip the result either way.
    const top_p_case cases[] = {
        { 0.5f, 1, { 0.4f, 0.3f, 0.2f, 0.1f }, true,  { 0, 1 },    "stops where the sum reaches p" },
        { 0.5f, 3, { 0.4f, 0.3f, 0.2f, 0.1f }, true,  { 0, 1, 2 }, "min_keep keeps more" },
        { 0.3f, 1, { 0.1f, 0.4f, 0.2f, 0.3f }, false, { 1 },       "unsorted small array is sorted first" },
        { 0.65f, 1, { 0.1f, 0.4f, 0.2f, 0.3f }, false, { 1, 3 },   "two reach 0.65 (0.7)" },
        { 0.0f, 1, { 0.1f, 0.4f, 0.2f, 0.3f }, false, { 1 },       "p = 0 keeps the best" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_top_p(tc.p, tc.min_keep));
        cands c = cands::from_probs(tc.probs);
        c.arr.sorted = tc.sorted_in;
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_EQ(c.ids(), tc.ids);
        EXPECT_TRUE(c.arr.sorted);
    }
}

TEST(sampler_truncate, top_p_large_unsorted_arrays) {
    struct large_case {
        float        p;
        const char * why;
    };
    // 2000 candidates with nearly equal logits: the top 256 hold about an eighth of the mass
    const large_case cases[] = {
        { 0.05f, "reached inside the top 256" },
        { 0.60f, "the top 256 fall short: everything is sorted" },
        { 0.999f, "nearly all" },
    };
    std::mt19937 rng(7);
    std::vector<float> logits(2000);
    // Logits between 0 and 0.5 differ by a factor of at most exp(0.5), about 1.65, in probability.
    // The distribution is therefore flat, and larger values of p need many candidates.
    for (auto & l : logits) {
        l = std::uniform_real_distribution<float>(0.0f, 0.5f)(rng);
    }
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_top_p(tc.p, 1));
        cands c = cands::from_logits(logits);
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_TRUE(c.arr.sorted);

        // reference: full sort, smallest prefix whose float running sum reaches p
        cands r = cands::from_logits(logits);
        vomba_sampler_softmax_impl(&r.arr, true);
        float  cum  = 0.0f;
        // Stays at the full size if rounding keeps the running sum below p, in which case nothing
        // is cut.
        size_t last = r.arr.size;
        for (size_t i = 0; i < r.arr.size; ++i) {
            // The sum is kept in float and runs from the best down. A double, or another order of
            // adding, could move the cut by a position.
            cum += r.arr.data[i].p;
            if (cum >= tc.p) {
                last = i + 1;
                break;
            }
        }
        ASSERT_EQ(c.arr.size, last);
        for (size_t i = 0; i < last; ++i) {
            // Compares logits and not ids, so two candidates with equal logits may come out in
            // either order.
            ASSERT_EQ(c.arr.data[i].logit, r.arr.data[i].logit) << "position " << i;
        }
    }
}

TEST(sampler_truncate, min_p) {
    struct min_p_case {
        float                    p;
        size_t                   min_keep;
        std::vector<float>       probs;
        bool                     sorted_in;
        std::vector<vomba_token> ids;
        bool                     sorted_out;
        const char *             why;
    };
    // The limit is p times the best probability: 0.1 x 0.5 = 0.05 removes 0.03 and 0.04. That
    // leaves three, so min_keep = 4 in the second row forces a sort, and 0.04 comes back as the
    // fourth best. In the last row the limit is 0.99 x 0.5 = 0.495, which the second candidate at
    // 0.3 misses.
    const min_p_case cases[] = {
        { 0.1f, 1, { 0.03f, 0.5f, 0.1f, 0.04f, 0.33f }, false, { 1, 2, 4 },    false,
          "unsorted: filtered in incoming order, at least 0.05" },
        { 0.1f, 4, { 0.03f, 0.5f, 0.1f, 0.04f, 0.33f }, false, { 1, 4, 2, 3 }, true,
          "min_keep above the filtered count: sorted, min_keep kept" },
        { 0.5f, 1, { 0.5f, 0.3f, 0.15f, 0.05f },        true,  { 0, 1 },       true,
          "sorted: a cut at half the best" },
        { 0.99f, 1, { 0.5f, 0.3f, 0.15f, 0.05f },       true,  { 0 },          true,
          "the first always stays" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_min_p(tc.p, tc.min_keep));
        cands c = cands::from_probs(tc.probs);
        c.arr.sorted = tc.sorted_in;
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_EQ(c.ids(), tc.ids);
        // Filtering in place keeps the incoming order, so the flag must stay false there. Later
        // samplers that need the best candidate first then know to sort.
        EXPECT_EQ(c.arr.sorted, tc.sorted_out);
    }
}

TEST(sampler_truncate, typical) {
    // The score of a candidate is the distance between -ln p and the entropy. Candidates are taken
    // from the lowest score up until their sum is greater than p: in the uniform rows 0.25, 0.5
    // and 0.75 pass 0.6 at the third, while 0.9 is passed only at 1.
    struct typical_case {
        float              p;
        size_t             min_keep;
        std::vector<float> probs;
        size_t             n_kept;
        const char *       why;
    };
    // with 0.97 and three of 0.01 the entropy is 0.168: the dominant candidate scores 0.138, the others 4.44
    const typical_case cases[] = {
        { 0.5f, 1, { 0.97f, 0.01f, 0.01f, 0.01f }, 1, "the dominant candidate is the typical one" },
        { 0.5f, 0, { 0.97f, 0.01f, 0.01f, 0.01f }, 1, "min_keep 0 may keep a single candidate" },
        { 0.5f, 2, { 0.97f, 0.01f, 0.01f, 0.01f }, 2, "min_keep 2" },
        { 0.9f, 1, { 0.25f, 0.25f, 0.25f, 0.25f }, 4, "uniform: the sum passes 0.9 only with the last" },
        { 0.6f, 1, { 0.25f, 0.25f, 0.25f, 0.25f }, 3, "uniform: three pass 0.6" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_typical(tc.p, tc.min_keep));
        cands c = cands::from_probs(tc.probs);
        vomba_sampler_apply(s.get(), &c.arr);
        ASSERT_EQ(c.arr.size, tc.n_kept);
        // Only the rows with a dominant candidate have a fixed first place. In the uniform rows
        // all scores are equal and any order is valid.
        if (tc.probs[0] > 0.5f) {
            EXPECT_EQ(c.arr.data[0].id, 0) << "lowest score first";
        }
        // The result is ordered by score, which need not follow the logits, so the array must not
        // be marked as sorted.
        EXPECT_FALSE(c.arr.sorted);
    }
}

// With 0.4, 0.3, 0.3 the entropy is 1.089: the two candidates of 0.3 (score 0.115) are more typical than
// the best one (0.173). Removed candidates of probability 0 must not turn the entropy into NaN.
TEST(sampler_truncate, typical_survives_candidates_of_probability_zero) {
    sampler_ptr s(vomba_sampler_init_typical(0.5f, 1));
    // For the removed candidates p x ln p would be 0 x -infinity, which is NaN. One such term
    // spoils the whole entropy and with it every score, so they have to be left out of the sum.
    cands c = cands::from_logits({ logf(0.4f), -k_inf, logf(0.3f), -k_inf, logf(0.3f) });
    vomba_sampler_apply(s.get(), &c.arr);
    std::vector<vomba_token> got = c.ids();
    // The two kept candidates have equal scores and may come in either order, so the ids are
    // sorted before comparing. Their sum of 0.6 passes 0.5, which ends the selection before the
    // candidate of 0.4.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<vomba_token>{ 2, 4 }));
}

TEST(sampler_temperature, temp) {
    struct temp_case {
        float              t;
        std::vector<float> logits;
        std::vector<float> out;
        const char *       why;
    };
    // At t = 0 or below, dividing makes no sense, so the sampler keeps the first highest logit and
    // sets the others to -infinity. The array keeps its length and order, and a later draw can
    // land only on the one that is left.
    const temp_case cases[] = {
        { 0.0f,  { 1, 3, 2, 3 },    { -k_inf, 3, -k_inf, -k_inf }, "t = 0: the first of the highest stays" },
        { -1.0f, { 5, 1, 2 },       { 5, -k_inf, -k_inf },         "negative t acts like 0" },
        { 0.5f,  { 1, -2, 0 },      { 2, -4, 0 },                  "divided by t" },
        { 2.0f,  { 4, 2 },          { 2, 1 },                      "t above 1 flattens" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_temp(tc.t));
        cands c = cands::from_logits(tc.logits);
        vomba_sampler_apply(s.get(), &c.arr);
        std::vector<float> got;
        for (const auto & d : c.data) {
            got.push_back(d.logit);
        }
        // Exact comparison works because dividing by 0.5 or 2 loses no bits.
        EXPECT_EQ(got, tc.out);
    }
}

TEST(sampler_temperature, temp_ext_uses_the_entropy) {
    // The temperature is min_t + (max_t - min_t) x (entropy / ln n)^exponent. Four equal
    // candidates have entropy ln 4, so the ratio is 1 and t = 0.5 + 1 x 1 = 1.5. A single certain
    // candidate gives a ratio of 0 and t = 0.5. The exponent is 1 here, so the ratio enters
    // unchanged.
    struct ext_case {
        std::vector<float> probs;
        float              expected_t;
        const char *       why;
    };
    // t = 1, delta = 0.5: min_t 0.5, max_t 1.5
    const ext_case cases[] = {
        { { 0.25f, 0.25f, 0.25f, 0.25f }, 1.5f, "uniform: normalised entropy 1 gives max_t" },
        { { 1.0f, 0.0f, 0.0f, 0.0f },     0.5f, "one-hot: entropy 0 gives min_t" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_temp_ext(1.0f, 0.5f, 1.0f));
        cands c = cands::from_probs(tc.probs);
        // The lambda runs at once and saves the logits before apply changes them. Apply also sorts
        // the array, so the saved values are looked up by id further down, not by position.
        const std::vector<float> before = [&] {
            std::vector<float> v;
            for (const auto & d : c.data) v.push_back(d.logit);
            return v;
        }();
        vomba_sampler_apply(s.get(), &c.arr);
        EXPECT_TRUE(c.arr.sorted);
        float psum = 0.0f;
        for (size_t i = 0; i < c.arr.size; ++i) {
            const float orig = before[(size_t) c.arr.data[i].id];
            // Candidates of probability 0 have an infinite logit, which dividing leaves infinite,
            // so there is no ratio to check.
            if (std::isfinite(orig)) {
                EXPECT_FLOAT_EQ(c.arr.data[i].logit, orig / tc.expected_t);
            }
            psum += c.arr.data[i].p;
        }
        // The probabilities must have been recomputed after the scaling; those of the old
        // temperature would no longer fit the logits.
        EXPECT_NEAR(psum, 1.0f, 1e-5f);
    }
}

TEST(sampler_temperature, top_n_sigma) {
    // The threshold is the highest logit minus n deviations: 4 - 1.633 = 2.367 for n = 1 and 4 -
    // 3.266 = 0.734 for n = 2. With equal logits the deviation is 0 and the threshold is the logit
    // itself; since only values strictly below it go, all of them stay.
    struct sigma_case {
        float              n;
        std::vector<float> logits;
        std::vector<float> out;
        const char *       why;
    };
    // over 0, 2, 4: mean 2, deviation sqrt(8/3) = 1.633; n = 1 leaves threshold 2.367
    const sigma_case cases[] = {
        { 1.0f, { 0, 2, 4 },         { -k_inf, -k_inf, 4 }, "below max - n sigma removed" },
        { 1.0f, { 0, -k_inf, 2, 4 }, { -k_inf, -k_inf, -k_inf, 4 }, "-infinity takes no part in the statistics" },
        { 2.0f, { 0, 2, 4 },         { -k_inf, 2, 4 },      "threshold 0.734" },
        { 1.0f, { 3, 3, 3 },         { 3, 3, 3 },           "all equal: nothing removed" },
    };
    for (const auto & tc : cases) {
        SCOPED_TRACE(tc.why);
        sampler_ptr s(vomba_sampler_init_top_n_sigma(tc.n));
        cands c = cands::from_logits(tc.logits);
        vomba_sampler_apply(s.get(), &c.arr);
        std::vector<float> got;
        // Removed candidates stay in the array with a logit of -infinity, so the result has the
        // input's length and order. Counting them in the mean would make it -infinity and the
        // threshold useless, which is why the second row must match the first.
        for (const auto & d : c.data) {
            got.push_back(d.logit);
        }
        EXPECT_EQ(got, tc.out);
    }
}
