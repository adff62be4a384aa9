// Hostile sampler parameters and candidate arrays, as a server would take them from a request: each row
// runs in a bounded child and expects a clean refusal or a sound result.

#include "fixtures/hostile.h"
#include "fixtures/vocab-fixtures.h"
#include "fixtures/sampling-common.h"
#include "vomba-sampler.h"
#include "vomba-vocab.h"
#include "vomba.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Builds a byte-level vocabulary with one merged piece and an end token, for the samplers that
// need a vocabulary to be constructed. The caller owns the result.
std::unique_ptr<vomba_vocab> small_vocab() {
    vocab_fixture f;
    f.pre = "gpt-2";
    vocab_fixture_add_byte_level(f);
    f.add("ab");
    const vomba_token eos = f.add("</s>", VOMBA_TOKEN_TYPE_CONTROL);
    // The key needs the id that add returned, so it goes in after the piece, and before the
    // fixture is written out.
    f.u32_keys.push_back({ "tokenizer.zarn.eos_token_id", (uint32_t) eos });
    vorf_context * ctx = vocab_fixture_write(f);
    auto v = std::make_unique<vomba_vocab>();
    v->load(ctx, "vomba");
    // The context goes away here while the vocabulary lives on, so whatever load keeps must not
    // point into it.
    vorf_free(ctx);
    return v;
}

// Accepts many tokens and applies once: a history sized by the request instead of by what was generated
// would need gigabytes.
bool feed(vomba_sampler * s, int n_tokens) {
    // A row whose init function returns null counts as a failure, not as a clean refusal.
    if (s == nullptr) {
        return false;
    }
    for (int i = 0; i < n_tokens; i++) {
        // The ids cycle through 0 to 6, so 10000 accepts leave a history full of repeats for the
        // penalty and DRY samplers to work on.
        vomba_sampler_accept(s, i % 7);
    }
    cands c = cands::from_logits({ 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f });
    vomba_sampler_apply(s, &c.arr);
    // The sampler belongs to this function from the call on: a row hands over the fresh pointer
    // and must not use it afterwards.
    vomba_sampler_free(s);
    return true;
}

TEST(hostile_sampling, construction) {
    struct ctor_case {
        std::function<bool()> row;
        const char *          why;
    };
    // Each sampler is created inside its lambda, so the allocation made by the init function falls
    // under the bounds of run_bounded too, not just the accepts. The row with penalties and
    // INT32_MIN is judged by its name alone and is not fed.
    const ctor_case cases[] = {
        { [] { return feed(vomba_sampler_init_penalties(INT32_MAX, 1.1f, 0.1f, 0.1f), 10000); },
          "penalty_last_n INT32_MAX allocates only what was accepted" },
        { [] { return feed(vomba_sampler_init_dry(nullptr, 4096, 0.8f, 1.75f, 2, INT32_MAX, nullptr, 0), 10000); },
          "DRY last_n INT32_MAX is capped at the context" },
        { [] { return feed(vomba_sampler_init_dry(nullptr, INT32_MAX, 0.8f, 1.75f, 2, -1, nullptr, 0), 10000); },
          "DRY whole context of a model claiming 2^31 tokens" },
        { [] { return std::string(vomba_sampler_name(vomba_sampler_init_penalties(INT32_MIN, 1.1f, 0.0f, 0.0f))) ==
                      "?penalties"; },
          "penalty_last_n INT32_MIN gives no penalties" },
        { [] { return feed(vomba_sampler_init_dry(nullptr, 4096, 0.8f, 1.75f, 2, INT32_MIN, nullptr, 0), 10000); },
          "DRY last_n INT32_MIN records nothing" },
        { [] { return feed(vomba_sampler_init_penalties(-1, 1.1f, 0.0f, 0.0f), 10); },
          "penalty_last_n -1 still accepted" },
    };
    for (const ctor_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run_bounded(c.row), "ok");
    }
}

// With no candidates there is nothing to pick, so each sampler has to report selected as -1 and
// leave the size at 0, whether the data pointer is null or points to a real element.
TEST(hostile_sampling, empty_candidate_arrays) {
    const std::unique_ptr<vomba_vocab> vocab = small_vocab();
    // The infill row captures this raw pointer because std::function needs a copyable callable,
    // which a lambda owning a unique_ptr is not. The vocabulary therefore has to outlive the loop
    // below.
    const vomba_vocab *                v     = vocab.get();
    struct empty_case {
        std::function<vomba_sampler *()> make;
        const char *                     why;
    };
    // The rows hold factories instead of samplers: make runs once for each of the two array
    // shapes, so no state is carried from the first run into the second.
    const empty_case cases[] = {
        { [] { return vomba_sampler_init_greedy(); }, "greedy" },
        { [] { return vomba_sampler_init_dist(1); }, "dist" },
        { [] { return vomba_sampler_init_top_k(3); }, "top-k" },
        { [] { return vomba_sampler_init_top_p(0.5f, 1); }, "top-p" },
        { [] { return vomba_sampler_init_min_p(0.5f, 1); }, "min-p" },
        { [] { return vomba_sampler_init_typical(0.5f, 1); }, "typical" },
        { [] { return vomba_sampler_init_temp_ext(0.8f, 0.5f, 1.0f); }, "temp-ext" },
        { [] { return vomba_sampler_init_top_n_sigma(1.0f); }, "top-n-sigma" },
        { [] { return vomba_sampler_init_xtc(0.5f, 0.1f, 1, 1); }, "xtc" },
        { [] { return vomba_sampler_init_mirostat(10, 1, 5.0f, 0.1f, 100); }, "mirostat" },
        { [] { return vomba_sampler_init_mirostat_v2(1, 5.0f, 0.1f); }, "mirostat-v2" },
        { [] { return vomba_sampler_init_adaptive_p(0.5f, 0.9f, 1); }, "adaptive-p" },
        { [v] { return vomba_sampler_init_infill(v); }, "infill" },
        { [] { return vomba_sampler_init_penalties(64, 1.1f, 0.1f, 0.0f); }, "penalties" },
        { [] { return vomba_sampler_init_dry(nullptr, 100, 1.0f, 1.75f, 2, -1, nullptr, 0); }, "dry" },
        { [] {
              // Only the chain is returned; the two samplers added to it are reached through it
              // from then on.
              vomba_sampler * chain = vomba_sampler_chain_init(vomba_sampler_chain_default_params());
              vomba_sampler_chain_add(chain, vomba_sampler_init_top_k(3));
              vomba_sampler_chain_add(chain, vomba_sampler_init_dist(1));
              return chain;
          },
          "chain" },
    };
    for (const empty_case & c : cases) {
        SCOPED_TRACE(c.why);
        for (bool null_data : { true, false }) {
            EXPECT_EQ(run_bounded([&] {
                          sampler_ptr      s(c.make());
                          // A usable candidate sits behind the size of 0, so a sampler that reads
                          // element 0 without looking at the size gives a wrong result instead of
                          // a crash.
                          vomba_token_data one = { 0, 1.0f, 0.0f };
                          // Selected starts at 0, not -1, so the check below passes only if the
                          // sampler itself writes -1.
                          vomba_token_data_array arr = { null_data ? nullptr : &one, 0, 0, false };
                          vomba_sampler_apply(s.get(), &arr);
                          return arr.selected == -1 && arr.size == 0;
                      }),
                      "ok")
                << (null_data ? "null data" : "size 0");
        }
    }
}

} // namespace
