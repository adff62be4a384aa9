// The speculative driver over stand-in implementations, the draft model set-up, and drafting with a
// draft model on the common fixture model: drafts verified by the target give the plain greedy tokens.

#include "common.h"
#include "log.h"
#include "sampling.h"
#include "speculative.h"

#include "common-fixture.h"
#include "common-test-util.h"
#include "fixtures/log-capture.h"
#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using tokens = std::vector<vomba_token>;

// Drafts a fixed list per sequence and records what it is told.
struct scripted_impl : common_speculative_impl {
    scripted_impl(enum common_speculative_type t, uint32_t n_seq) : common_speculative_impl(t, n_seq) {}

    std::map<int, tokens>                  drafts;
    std::vector<std::pair<int, int>>       accepts;      // (seq, n) with is_other false
    std::vector<std::pair<int, int>>       other_accepts;
    bool                                   process_ok = true;
    int                                    processed  = 0;

    void begin(vomba_seq_id, const tokens &) override {}
    bool process(const vomba_batch &) override {
        ++processed;
        return process_ok;
    }
    void draft(std::vector<common_speculative_draft_params> & dp) override {
        for (size_t i = 0; i < dp.size(); ++i) {
            if (dp[i].drafting && drafts.count((int) i)) {
                *dp[i].result = drafts[(int) i];
            }
        }
    }
    void accept(vomba_seq_id s, uint16_t n, bool is_other) override {
        (is_other ? other_accepts : accepts).push_back({ s, n });
    }
    bool need_embd() const override { return false; }
};

} // namespace

TEST(speculative_names, conversions) {
    EXPECT_EQ(common_speculative_types_from_names({ "ngram-mod", "none", "bogus" }),
              (std::vector<common_speculative_type>{ COMMON_SPECULATIVE_TYPE_NONE }));
    try {
        common_speculative_types_from_names({ "bogus" });
        ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument & e) {
        EXPECT_STREQ(e.what(), "unknown speculative type: bogus");
    }
    struct name_case {
        std::string name;
        int         kind;
    };
    const name_case cases[] = { { "ngram-mod", 9 }, { "NGRAM-MOD", 11 }, { "none", 0 }, { "draft-dspark", 5 }, { "", 11 } };
    for (const auto & c : cases) {
        EXPECT_EQ((int) common_speculative_type_from_name(c.name), c.kind) << c.name;
    }
    EXPECT_EQ(common_speculative_type_to_str((common_speculative_type) 42), "unknown");
}

TEST(speculative_driver, builds_one_implementation_per_kind_in_a_fixed_order) {
    using T = common_speculative_type;
    struct init_case {
        std::vector<T> types;
        std::vector<T> impls; // empty: no driver
        const char *   why;
    };
    const init_case cases[] = {
        { { COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD },
          { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, COMMON_SPECULATIVE_TYPE_NGRAM_MOD }, "repeats count once, n-gram-simple first" },
        { { COMMON_SPECULATIVE_TYPE_NONE }, {}, "none alone" },
        { { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, COMMON_SPECULATIVE_TYPE_DRAFT_MTP, COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH,
            COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK },
          {}, "draft heads without a draft context are dropped" },
        { { COMMON_SPECULATIVE_TYPE_NONE, COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, (T) 42, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V,
            COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K },
          { COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K4V, COMMON_SPECULATIVE_TYPE_NGRAM_CACHE },
          "none and unknown values are ignored" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        params.types = c.types;
        common_speculative * spec = nullptr;
        const std::string log = common_test_captured_log([&] { spec = common_speculative_init(params, 2); });
        if (c.impls.empty()) {
            EXPECT_EQ(spec, nullptr);
            if (common_log_get_verbosity_thold() >= LOG_LEVEL_DETAIL) {
                EXPECT_NE(log.find("no implementations specified for speculative decoding"), std::string::npos);
            }
            continue;
        }
        ASSERT_NE(spec, nullptr);
        std::vector<T> got;
        for (const auto & impl : common_speculative_get_impls(spec)) {
            got.push_back(impl->type);
        }
        EXPECT_EQ(got, c.impls);
        common_speculative_free(spec);
    }
}

TEST(speculative_driver, draft_simple_without_a_draft_context_is_refused) {
    common_params_speculative params;
    params.types = { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE };
    EXPECT_THROW(common_speculative_init(params, 1), std::runtime_error);
}

TEST(speculative_driver, largest_draft_length) {
    struct n_max_case {
        std::vector<common_speculative_type> types;
        int32_t mod_n_max, draft_n_max, expected;
        const char * why;
    };
    const n_max_case cases[] = {
        { { COMMON_SPECULATIVE_TYPE_NGRAM_CACHE }, 64, 3, 8, "ngram-cache drafts 8" },
        { { COMMON_SPECULATIVE_TYPE_NGRAM_MOD }, -5, 3, 0, "a negative length never goes below 0" },
        { { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 }, 64, 70, 70, "the largest wins" },
        { { COMMON_SPECULATIVE_TYPE_NONE }, 64, 3, 0, "none" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        params.types           = c.types;
        params.ngram_mod_n_max = c.mod_n_max;
        params.draft.n_max     = c.draft_n_max;
        EXPECT_EQ(common_speculative_n_max(params), c.expected);
    }
}

TEST(speculative_driver, statistics_line) {
    scripted_impl impl(COMMON_SPECULATIVE_TYPE_NGRAM_MOD, 1);
    EXPECT_EQ(common_speculative_stats_text(impl).find("#mean"), std::string::npos);
    EXPECT_EQ(common_speculative_stats_text(impl).substr(common_speculative_stats_text(impl).size() - 3), " ms");
    impl.calls_accept = 4;
    impl.tokens_acc   = 6;
    impl.acc_per_pos  = { 3, 2, 1 };
    const std::string s = common_speculative_stats_text(impl);
    EXPECT_NE(s.find("#mean acc len = 2.50"), std::string::npos) << s;
    EXPECT_NE(s.find("#acc rate/pos = (0.750, 0.500, 0.250)"), std::string::npos) << s;
    EXPECT_EQ(s.find("statistics        ngram-mod: #calls(b,g,a) =    0      0      4"), 0u) << s;
}

namespace {

// A driver over two scripted implementations (the built ones are replaced through the impl list).
struct scripted_driver {
    common_speculative * spec = nullptr;
    scripted_impl *      first  = nullptr;
    scripted_impl *      second = nullptr;
    std::vector<tokens>  prompts, results;

    explicit scripted_driver(uint32_t n_seq) : prompts(n_seq, tokens{ 1, 2, 3 }), results(n_seq) {
        common_params_speculative params;
        params.types = { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K };
        spec = common_speculative_init(params, n_seq);
        auto & impls = const_cast<std::vector<common_speculative_impl_ptr> &>(common_speculative_get_impls(spec));
        impls[0] = std::make_unique<scripted_impl>(COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE, n_seq);
        impls[1] = std::make_unique<scripted_impl>(COMMON_SPECULATIVE_TYPE_NGRAM_MAP_K, n_seq);
        first  = (scripted_impl *) impls[0].get();
        second = (scripted_impl *) impls[1].get();
    }
    ~scripted_driver() { common_speculative_free(spec); }

    void request(int seq, int32_t n_max) {
        auto & dp   = common_speculative_get_draft_params(spec, seq);
        results[seq].clear();
        dp.drafting = true;
        dp.n_max    = n_max;
        dp.n_past   = 3;
        dp.id_last  = 4;
        dp.prompt   = &prompts[seq];
        dp.result   = &results[seq];
    }
};

} // namespace

TEST(speculative_driver, a_sequence_takes_the_first_non_empty_draft_cut_to_its_cap) {
    struct pass_case {
        tokens  first, second;
        int32_t n_max;
        tokens  expected;
        int     from; // 1 or 2, 0: none
        const char * why;
    };
    const pass_case cases[] = {
        { {}, { 5, 6, 7, 8, 9 }, 2, { 5, 6 }, 2, "first empty: the second's draft, cut to 2" },
        { { 7 }, { 5, 6 }, 0, { 7 }, 1, "the first one's draft wins" },
        { {}, { 5, 6, 7, 8, 9 }, -1, { 5, 6, 7, 8, 9 }, 2, "no cap" },
        { {}, {}, 3, {}, 0, "nobody drafts" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        scripted_driver d(1);
        if (!c.first.empty()) d.first->drafts[0] = c.first;
        if (!c.second.empty()) d.second->drafts[0] = c.second;
        d.request(0, c.n_max);
        common_speculative_draft(d.spec);
        EXPECT_EQ(d.results[0], c.expected);
        EXPECT_FALSE(common_speculative_get_draft_params(d.spec, 0).drafting);
        EXPECT_EQ(d.first->calls_draft, 1u);
        EXPECT_EQ(d.second->calls_draft, c.from == 1 ? 0u : 1u) << "a served pass stops early";
        common_speculative_accept(d.spec, 0, 1);
        scripted_impl * producer = c.from == 1 ? d.first : d.second;
        scripted_impl * other    = c.from == 1 ? d.second : d.first;
        if (c.from == 0) {
            EXPECT_TRUE(d.first->accepts.empty() && d.second->accepts.empty()) << "accept after a pass without a draft";
            EXPECT_TRUE(d.first->other_accepts.empty() && d.second->other_accepts.empty());
            continue;
        }
        EXPECT_EQ(producer->accepts, (std::vector<std::pair<int, int>>{ { 0, 1 } }));
        EXPECT_EQ(other->other_accepts, (std::vector<std::pair<int, int>>{ { 0, 1 } }));
        EXPECT_EQ(producer->drafts_gen, 1u);
        EXPECT_EQ(producer->tokens_gen, c.expected.size());
    }
}

TEST(speculative_driver, accept_counts) {
    struct accept_case {
        uint16_t n;
        uint64_t drafts_acc, tokens_acc;
        std::vector<uint64_t> per_pos;
        const char * why;
    };
    const accept_case cases[] = {
        { 0, 0, 0, {}, "nothing accepted: only the call is counted" },
        { 3, 1, 3, { 1, 1, 1 }, "three accepted" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        scripted_driver d(2);
        d.second->drafts[1] = { 5, 6, 7 };
        d.request(1, 0);
        common_speculative_draft(d.spec);
        common_speculative_accept(d.spec, 1, c.n);
        EXPECT_EQ(d.second->calls_accept, 1u);
        EXPECT_EQ(d.second->drafts_acc, c.drafts_acc);
        EXPECT_EQ(d.second->tokens_acc, c.tokens_acc);
        EXPECT_EQ(d.second->acc_per_pos, c.per_pos);
        EXPECT_EQ(d.second->accepts, (std::vector<std::pair<int, int>>{ { 1, c.n } }));
        common_speculative_accept(d.spec, 1, c.n);
        EXPECT_EQ(d.second->calls_accept, 1u) << "a second accept for the same draft";

        // a later pass that drafts nothing for the sequence: an accept would roll a head back wrongly
        d.second->drafts.erase(1);
        d.request(1, 0);
        common_speculative_draft(d.spec);
        common_speculative_accept(d.spec, 1, 0);
        EXPECT_EQ(d.second->calls_accept, 1u) << "an accept after a pass without a draft";
        EXPECT_EQ(d.second->accepts.size(), 1u);
        EXPECT_TRUE(d.first->other_accepts.size() == 1u) << "nor are the others told";
    }
}

TEST(speculative_driver, process_stops_at_the_first_failure) {
    scripted_driver d(1);
    vomba_batch b = {};
    EXPECT_TRUE(common_speculative_process(d.spec, b));
    d.first->process_ok = false;
    EXPECT_FALSE(common_speculative_process(d.spec, b));
    EXPECT_EQ(d.first->processed, 2);
    EXPECT_EQ(d.second->processed, 1);
    EXPECT_TRUE(common_speculative_process(nullptr, b));
    EXPECT_FALSE(common_speculative_need_embd(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Set-up of the draft model.

TEST(speculative_setup, derived_record) {
    struct derive_case {
        std::string draft_path;
        int         draft_threads, draft_threads_batch;
        std::string path;
        int         threads, threads_batch;
        const char * why;
    };
    const derive_case cases[] = {
        { "", 4, 4, "target.vorf", 8, 6, "no draft model: the target's source and threads" },
        { "draft.vorf", -1, -1, "draft.vorf", 8, 6, "draft threads unset keep the base's" },
        { "draft.vorf", 4, -1, "draft.vorf", 4, -1, "draft threads set: both counts from the draft" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params base;
        base.model.path                                 = "target.vorf";
        base.cpu_params.n_threads                       = 8;
        base.cpu_params_batch.n_threads                 = 6;
        base.n_parallel                                 = 5;
        base.speculative.draft.model.path               = c.draft_path;
        base.speculative.draft.cpu_params.n_threads     = c.draft_threads;
        base.speculative.draft.cpu_params_batch.n_threads = c.draft_threads_batch;
        base.speculative.draft.cache_type_k             = ZARN_TYPE_Q8_0;
        base.speculative.draft.cache_type_v             = ZARN_TYPE_F32;
        const common_params p = common_base_params_to_speculative(base);
        EXPECT_EQ(p.model.path, c.path);
        EXPECT_EQ(p.cpu_params.n_threads, c.threads);
        EXPECT_EQ(p.cpu_params_batch.n_threads, c.threads_batch);
        EXPECT_EQ(p.cache_type_k, ZARN_TYPE_Q8_0);
        EXPECT_EQ(p.cache_type_v, ZARN_TYPE_F32);
        EXPECT_EQ(p.n_outputs_max, 5);
    }
}

namespace {

std::string temp_model(const std::string & tag) {
    return testing::TempDir() + "spec-" + tag + "-" + std::to_string(getpid()) + ".vorf";
}

// The server's record naming a draft model, and what the draft is made from.
common_params base_params(const std::string & path, int n_parallel) {
    common_params p;
    p.speculative.draft.model.path = path;
    p.ctx_size                     = 256;
    p.batch_size                   = 64;
    p.ubatch_size                  = 64;
    p.n_parallel                   = n_parallel;
    p.cpu_params.n_threads         = 2;
    p.fit                          = false;
    return p;
}

common_params draft_params(const std::string & path, int n_parallel) {
    return common_base_params_to_speculative(base_params(path, n_parallel));
}

} // namespace

TEST(speculative_setup, loads_the_draft_model_next_to_the_target) {
    const std::string path = temp_model("setup");
    common_test_write_model(path);
    vomba_context * tgt = common_test_context(256, 1);
    {
        common_params p = draft_params(path, 1);
        auto r = common_speculative_init_from_params(p, common_shared_model().model, tgt);
        ASSERT_NE(r->model(), nullptr);
        ASSERT_NE(r->context(), nullptr);
        EXPECT_EQ(vomba_n_seq_max(r->context()), 1u);
    }
    {
        common_params p = draft_params(path + ".missing", 1);
        std::unique_ptr<common_speculative_init_result> r;
        const std::string log = common_test_captured_log([&] { r = common_speculative_init_from_params(p, common_shared_model().model, tgt); });
        EXPECT_EQ(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        EXPECT_NE(log.find("failed to load draft model"), std::string::npos) << log;
    }
    vomba_free(tgt);
    std::remove(path.c_str());
}

// ---------------------------------------------------------------------------------------------
// Vocabulary compatibility.

namespace {

// A model over a byte-level vocabulary padded with n_extra filler tokens; loaded without weights.
vomba_model * vocab_model(const std::string & tag, int n_extra, const std::string & rename = "", uint32_t n_embd = 0) {
    vocab_fixture vf;
    vf.model = "gpt2";
    vocab_fixture_add_byte_level(vf);
    for (int i = 0; i < n_extra; ++i) {
        vf.add("<filler-" + std::to_string(i) + ">", 1);
    }
    if (!rename.empty()) {
        vf.tokens[100] = rename;
    }
    vorf_context * vctx = vocab_fixture_write(vf);
    tiny_model_spec spec = tiny_model_spec_reference();
    spec.n_vocab  = (uint32_t) vf.tokens.size();
    if (n_embd > 0) {
        spec.n_embd = n_embd;
    }
    spec.extra_kv = [vctx](vorf_context * c) { vorf_set_kv(c, vctx); };
    tiny_model m(spec);
    vorf_free(vctx);
    const std::string path = temp_model(tag);
    if (!m.write(path)) {
        return nullptr;
    }
    vomba_model_params mp = vomba_model_default_params();
    mp.load_mode          = VOMBA_LOAD_MODE_NONE;
    vomba_model * model   = vomba_model_load_from_file(path.c_str(), mp);
    std::remove(path.c_str());
    return model;
}

} // namespace

TEST(speculative_vocab, sizes_within_128_and_equal_texts_are_compatible) {
    struct vocab_case {
        int         extra;
        std::string rename;
        bool        ok;
        const char * why;
    };
    const vocab_case cases[] = {
        { 0, "", true, "the same vocabulary" },
        { 128, "", true, "128 more tokens" },
        { 129, "", false, "129 more tokens" },
        { 0, "renamed", false, "a token text differs" },
    };
    vomba_model * base = vocab_model("base", 0);
    ASSERT_NE(base, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_model * other = vocab_model("other", c.extra, c.rename);
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(common_speculative_are_compatible(base, other), c.ok);
        vomba_model_free(other);
    }
    vomba_model_free(base);
}

TEST(speculative_vocab, devices_text) {
    EXPECT_EQ(common_speculative_get_devices_str({}), "default");
    EXPECT_EQ(common_speculative_get_devices_str({ nullptr, nullptr }), "default");
    zarn_backend_dev_t cpu = zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU);
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(common_speculative_get_devices_str({ cpu, nullptr, cpu }), std::string(zarn_backend_dev_name(cpu)) + ", " +
                                                                          zarn_backend_dev_name(cpu));
}

// ---------------------------------------------------------------------------------------------
// Generation with drafts verified by the target.

namespace {

common_sampler_ptr greedy_sampler(const vomba_model * model) {
    common_params_sampling sp;
    sp.temperature = 0.0f;
    sp.samplers    = { COMMON_SAMPLER_TYPE_TEMPERATURE };
    return common_sampler_ptr(common_sampler_init(model, sp, 0));
}

// Plain greedy decoding, one token per step.
tokens generate_plain(vomba_context * ctx, const tokens & prompt, int n_predict) {
    auto smpl = greedy_sampler(vomba_get_model(ctx));
    tokens p = prompt;
    EXPECT_EQ(vomba_decode(ctx, vomba_batch_get_one(p.data(), (int32_t) p.size())), 0);
    tokens out;
    for (int i = 0; i < n_predict; ++i) {
        vomba_token t = common_sampler_sample(smpl.get(), ctx, -1);
        common_sampler_accept(smpl.get(), t, true);
        out.push_back(t);
        EXPECT_EQ(vomba_decode(ctx, vomba_batch_get_one(&t, 1)), 0);
    }
    return out;
}

tokens generate_plain(const tokens & prompt, int n_predict) {
    vomba_context * ctx = common_test_context(256, 1);
    tokens out = generate_plain(ctx, prompt, n_predict);
    vomba_free(ctx);
    return out;
}

struct spec_run {
    std::vector<tokens> out; // per sequence
    std::vector<std::vector<std::pair<tokens, tokens>>> drafts; // per sequence and step: the tokens before the
                                                                // draft (id_last last), the draft
    uint64_t drafted  = 0;
    uint64_t accepted = 0;
    uint64_t impl_tokens_gen = 0; // what the implementations counted
    uint64_t impl_tokens_acc = 0;
    uint64_t impl_calls_accept = 0;
    uint64_t steps      = 0; // verification batches, summed over sequences
    uint64_t steps_all  = 0; // ... of which every draft token was accepted
    uint64_t steps_none = 0; // ... of which a draft was made and none of it accepted
    std::vector<int32_t>     n_past;  // per sequence at the end: what both memories hold
    std::vector<vomba_token> id_last; // ... and the token after it, decoded by neither
};

// What the server does for its slots, sequence s = slot s: per step one drafting pass for all, one batch
// verifying id_last and the draft of each, accept, trim both memories. The contexts are the caller's,
// empty, with a sequence per prompt. keep_rows: the draft context keeps the rows its draft decoded for
// the verification batch (a memory that drops any tail); otherwise everything after n_past goes.
spec_run generate_speculative(const common_params_speculative & base, vomba_context * tgt, vomba_context * dft,
                              const std::vector<tokens> & prompts, int n_predict, bool keep_rows = true) {
    const size_t n_seq = prompts.size();
    spec_run run;
    run.out.resize(n_seq);
    run.drafts.resize(n_seq);
    common_params_speculative params = base;
    params.draft.ctx_tgt = tgt;
    params.draft.ctx_dft = dft;
    common_speculative * spec = common_speculative_init(params, (uint32_t) n_seq);
    EXPECT_NE(spec, nullptr);
    if (spec == nullptr) {
        return run;
    }
    std::vector<common_sampler_ptr> smpl;
    for (size_t s = 0; s < n_seq; ++s) {
        smpl.push_back(greedy_sampler(vomba_get_model(tgt)));
    }
    vomba_batch batch = vomba_batch_init(128, 0, 1);

    std::vector<tokens>      history = prompts;
    std::vector<vomba_token> id_last(n_seq);
    std::vector<int32_t>     n_past(n_seq);
    common_batch_clear(batch);
    std::vector<int> row(n_seq);
    for (size_t s = 0; s < n_seq; ++s) {
        for (size_t i = 0; i < prompts[s].size(); ++i) {
            common_batch_add(batch, prompts[s][i], (vomba_pos) i, { (vomba_seq_id) s }, i + 1 == prompts[s].size());
        }
        row[s] = batch.n_tokens - 1;
    }
    EXPECT_EQ(vomba_decode(tgt, batch), 0);
    EXPECT_TRUE(common_speculative_process(spec, batch));
    for (size_t s = 0; s < n_seq; ++s) {
        id_last[s] = common_sampler_sample(smpl[s].get(), tgt, row[s]);
        common_sampler_accept(smpl[s].get(), id_last[s], true);
        run.out[s].push_back(id_last[s]);
        common_speculative_begin(spec, (vomba_seq_id) s, history[s]);
        n_past[s] = (int32_t) history[s].size();
    }

    auto active = [&](size_t s) { return (int) run.out[s].size() < n_predict; };
    for (int step = 0; step < 4 * n_predict; ++step) {
        std::vector<tokens> draft(n_seq);
        bool any = false;
        for (size_t s = 0; s < n_seq; ++s) {
            auto & dp   = common_speculative_get_draft_params(spec, (vomba_seq_id) s);
            dp.drafting = active(s);
            if (!dp.drafting) {
                continue;
            }
            any         = true;
            dp.n_max    = n_predict - (int) run.out[s].size();
            dp.n_past   = n_past[s];
            dp.id_last  = id_last[s];
            dp.prompt   = &history[s];
            dp.result   = &draft[s];
        }
        if (!any) {
            break;
        }
        common_speculative_draft(spec);

        common_batch_clear(batch);
        std::vector<std::vector<int>> idxs(n_seq);
        for (size_t s = 0; s < n_seq; ++s) {
            if (!active(s)) {
                continue;
            }
            const size_t n_kept = keep_rows ? common_speculative_n_kept(spec, (vomba_seq_id) s, draft[s].size()) : 0;
            vomba_memory_seq_rm(vomba_get_memory(dft), (vomba_seq_id) s, n_past[s] + (vomba_pos) n_kept, -1);
            tokens before = history[s];
            before.push_back(id_last[s]);
            run.drafts[s].push_back({ before, draft[s] });
            idxs[s].push_back(batch.n_tokens);
            common_batch_add(batch, id_last[s], n_past[s], { (vomba_seq_id) s }, true);
            for (size_t i = 0; i < draft[s].size(); ++i) {
                idxs[s].push_back(batch.n_tokens);
                common_batch_add(batch, draft[s][i], n_past[s] + 1 + (vomba_pos) i, { (vomba_seq_id) s }, true);
            }
        }
        EXPECT_EQ(vomba_decode(tgt, batch), 0);
        EXPECT_TRUE(common_speculative_process(spec, batch));
        for (size_t s = 0; s < n_seq; ++s) {
            if (idxs[s].empty()) {
                continue;
            }
            const tokens ids = common_sampler_sample_and_accept_n(smpl[s].get(), tgt, idxs[s], draft[s]);
            run.drafted  += draft[s].size();
            run.accepted += ids.size() - 1;
            run.steps++;
            run.steps_all += !draft[s].empty() && ids.size() - 1 == draft[s].size() ? 1 : 0;
            run.steps_none += !draft[s].empty() && ids.size() == 1 ? 1 : 0;
            if (!draft[s].empty()) {
                common_speculative_accept(spec, (vomba_seq_id) s, (uint16_t) (ids.size() - 1));
            }
            history[s].push_back(id_last[s]);
            for (size_t i = 0; i + 1 < ids.size(); ++i) {
                history[s].push_back(ids[i]);
            }
            n_past[s] += (int32_t) ids.size();
            vomba_memory_seq_rm(vomba_get_memory(tgt), (vomba_seq_id) s, n_past[s], -1);
            vomba_memory_seq_rm(vomba_get_memory(dft), (vomba_seq_id) s, n_past[s], -1);
            for (vomba_token t : ids) {
                run.out[s].push_back(t);
            }
            id_last[s] = ids.back();
        }
    }
    for (auto & o : run.out) {
        o.resize(n_predict);
    }
    run.n_past  = n_past;
    run.id_last = id_last;
    for (const auto & impl : common_speculative_get_impls(spec)) {
        run.impl_tokens_gen   += impl->tokens_gen;
        run.impl_tokens_acc   += impl->tokens_acc;
        run.impl_calls_accept += impl->calls_accept;
    }
    vomba_batch_free(batch);
    common_speculative_free(spec);
    return run;
}

spec_run generate_speculative(const common_params_speculative & base, const tokens & prompt, int n_predict) {
    vomba_context * tgt = common_test_context(256, 1);
    vomba_context * dft = common_test_context(256, 1);
    spec_run run = generate_speculative(base, tgt, dft, { prompt }, n_predict);
    vomba_free(dft);
    vomba_free(tgt);
    return run;
}

} // namespace

TEST(speculative_generate, verified_drafts_give_the_greedy_tokens) {
    struct gen_case {
        std::vector<common_speculative_type> types;
        int32_t n_max;
        float   p_min;
        double  min_acceptance; // accepted / drafted
        const char * why;
    };
    const gen_case cases[] = {
        { { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE }, 4, 0.0f, 0.9, "the target as its own draft model" },
        { { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE }, 4, 0.0f, 0.0, "drafts from the history" },
        { { COMMON_SPECULATIVE_TYPE_NGRAM_MOD, COMMON_SPECULATIVE_TYPE_NGRAM_CACHE, COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE }, 3,
          0.5f, 0.0, "n-gram kinds before the draft model" },
    };
    const tokens prompt = { 72, 101, 108, 108, 111, 32, 72, 101, 108, 108, 111, 32, 72, 101 };
    const int    n_predict = 40;
    const tokens plain = generate_plain(prompt, n_predict);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        common_params_speculative params;
        params.types               = c.types;
        params.draft.n_max         = c.n_max;
        params.draft.p_min         = c.p_min;
        params.ngram_simple_size_n = 2;
        params.ngram_simple_size_m = 4;
        params.ngram_mod_n_match   = 2;
        params.ngram_mod_n_min     = 1;
        params.ngram_mod_n_max     = 4;
        const spec_run run = generate_speculative(params, prompt, n_predict);
        EXPECT_EQ(run.out[0], plain);
        if (c.min_acceptance > 0) {
            ASSERT_GT(run.drafted, 0u);
            EXPECT_GE((double) run.accepted / (double) run.drafted, c.min_acceptance)
                << run.accepted << " of " << run.drafted;
        }
    }
}

namespace {

// The tokens the draft context decodes: every batch counted once (both counters must be above zero, as
// the context reports a count of 0 as 1).
int64_t decoded_tokens(const vomba_context * ctx) {
    const vomba_perf_context_data d = vomba_perf_context(ctx);
    return (int64_t) d.n_prompt_tokens + d.n_gen_runs;
}

// The draft context after a run: each sequence's next token decoded alone at the position after what
// both memories hold; the logits show what the memory holds before it.
std::vector<std::vector<float>> next_logits(vomba_context * dft, const spec_run & run) {
    std::vector<std::vector<float>> out;
    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(vomba_get_model(dft)));
    vomba_batch b = vomba_batch_init(1, 0, 1);
    for (size_t s = 0; s < run.n_past.size(); ++s) {
        common_batch_clear(b);
        common_batch_add(b, run.id_last[s], run.n_past[s], { (vomba_seq_id) s }, true);
        EXPECT_EQ(vomba_decode(dft, b), 0);
        const float * l = vomba_get_logits_ith(dft, 0);
        out.emplace_back(l, l + n_vocab);
    }
    vomba_batch_free(b);
    return out;
}

} // namespace

// The draft context keeps the rows of its own draft that the target verifies and decodes only what it has
// not seen: the answers stay the greedy ones, the drafts stay those of a draft context that decodes every
// verification batch again, and each verified token is decoded on the draft context once.
TEST(speculative_generate, a_draft_context_keeping_its_rows_drafts_as_one_that_decodes_them_again) {
    enum draft_model { SAME, OTHER, QUANTIZED }; // the target itself, other weights, a 4-bit copy
    struct keep_case {
        draft_model draft;
        int      n_seq;
        int32_t  n_max;
        int32_t  n_min;
        float    p_min;
        int      n_predict;
        bool     all_accepted;  // some step accepts the whole draft
        bool     none_accepted; // some step accepts none of it
        const char * why;
    };
    const keep_case cases[] = {
        { SAME, 1, 4, 0, 0.0f, 40, true, false, "every draft accepted: the last draft token is the only one decoded again" },
        { OTHER, 1, 4, 0, 0.0f, 40, false, true, "no draft token accepted: the rejected rows leave the draft memory" },
        { QUANTIZED, 1, 6, 0, 0.0f, 40, false, false, "accepted prefixes stay, rejected tails go" },
        { SAME, 1, 6, 0, 0.15f, 40, true, false, "drafts stopped by p_min: every draft token already decoded" },
        { SAME, 1, 6, 2, 0.15f, 40, true, false, "short drafts thrown away: only id_last stays" },
        { SAME, 1, 8, 0, 0.0f, 241, true, false, "up to the last position of the contexts" },
        { OTHER, 2, 4, 0, 0.0f, 40, false, true, "two sequences drafting in one batch, all rejected" },
        { QUANTIZED, 2, 4, 0, 0.0f, 40, false, false, "two sequences, partly accepted" },
    };
    const std::vector<tokens> all_prompts = {
        { 72, 101, 108, 108, 111, 32, 72, 101, 108, 108, 111, 32, 72, 101 },
        { 97, 98, 99, 32, 97, 98, 99, 32, 97 },
    };
    const uint32_t n_ctx = 256;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        const std::vector<tokens> prompts(all_prompts.begin(), all_prompts.begin() + c.n_seq);
        std::vector<tokens> plain;
        for (const auto & p : prompts) {
            plain.push_back(generate_plain(p, c.n_predict));
        }
        vomba_model * draft_model = nullptr;
        std::string   draft_path;
        if (c.draft != SAME) {
            draft_path = temp_model("other-draft");
            common_test_write_model(draft_path, true, nullptr, [&c](tiny_model_spec & m) {
                if (c.draft == OTHER) {
                    m.seed = 7;
                } else {
                    m.type = ZARN_TYPE_Q4_0;
                }
            });
            vomba_model_params mp = vomba_model_default_params();
            mp.load_mode          = VOMBA_LOAD_MODE_NONE;
            draft_model           = vomba_model_load_from_file(draft_path.c_str(), mp);
            ASSERT_NE(draft_model, nullptr);
        }
        const auto draft_context = [&] {
            if (draft_model == nullptr) {
                return common_test_context(n_ctx, (uint32_t) c.n_seq);
            }
            vomba_context_params p = vomba_context_default_params();
            p.n_ctx = p.n_batch = p.n_ubatch = n_ctx;
            p.n_seq_max       = (uint32_t) c.n_seq;
            p.n_threads       = 2;
            p.n_threads_batch = 2;
            p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
            return vomba_init_from_model(draft_model, p);
        };
        common_params_speculative params;
        params.types       = { COMMON_SPECULATIVE_TYPE_DRAFT_SIMPLE };
        params.draft.n_max = c.n_max;
        params.draft.n_min = c.n_min;
        params.draft.p_min = c.p_min;

        spec_run runs[2];
        std::vector<std::vector<float>> logits[2];
        int64_t decoded[2] = {};
        for (int keep = 0; keep < 2; ++keep) {
            vomba_context * tgt = common_test_context(n_ctx, (uint32_t) c.n_seq);
            vomba_context * dft = draft_context();
            ASSERT_NE(dft, nullptr);
            runs[keep]    = generate_speculative(params, tgt, dft, prompts, c.n_predict, keep == 1);
            logits[keep]  = next_logits(dft, runs[keep]);
            decoded[keep] = decoded_tokens(dft); // the prompts and the lone probe: both counters above zero
            vomba_free(dft);
            vomba_free(tgt);
        }
        const spec_run & again = runs[0];
        const spec_run & kept  = runs[1];
        for (int s = 0; s < c.n_seq; ++s) {
            EXPECT_EQ(kept.out[(size_t) s], plain[(size_t) s]) << "sequence " << s;
        }
        EXPECT_EQ(kept.drafts, again.drafts);
        EXPECT_EQ(kept.accepted, again.accepted);
        EXPECT_EQ(kept.impl_tokens_acc, again.impl_tokens_acc);
        EXPECT_EQ(kept.impl_calls_accept, again.impl_calls_accept);
        EXPECT_GT(kept.drafted, 0u);
        if (c.all_accepted) {
            EXPECT_GT(kept.steps_all, 0u);
        }
        if (c.none_accepted) {
            EXPECT_EQ(kept.accepted, 0u);
        }
        if (!c.all_accepted && !c.none_accepted) {
            EXPECT_GT(kept.accepted, 0u);
            EXPECT_LT(kept.accepted, kept.drafted);
        }
        // what the draft memory holds gives the logits of a memory that decoded it all again. Its rows were
        // computed in batches of other shapes, which add the same products in another order: a few f32
        // roundings of the largest logit apart, where a missing, doubled or misplaced row moves them by
        // about the logits themselves
        ASSERT_EQ(logits[1].size(), logits[0].size());
        for (size_t s = 0; s < logits[1].size(); ++s) {
            ASSERT_EQ(logits[1][s].size(), logits[0][s].size());
            float diff = 0.0f;
            float top  = 0.0f;
            for (size_t t = 0; t < logits[1][s].size(); ++t) {
                diff = std::max(diff, std::fabs(logits[1][s][t] - logits[0][s][t]));
                top  = std::max(top, std::fabs(logits[0][s][t]));
            }
            EXPECT_LE(diff, 1e-4f * top) << "sequence " << s;
        }
        // the prompts, then per verification batch id_last and the draft, then the probe token
        size_t n_prompt = 0;
        for (const auto & p : prompts) {
            n_prompt += p.size();
        }
        const int64_t once = (int64_t) (n_prompt + kept.steps + kept.drafted + (size_t) c.n_seq);
        if (c.n_min == 0) {
            EXPECT_EQ(decoded[1], once);
        } else {
            EXPECT_GE(decoded[1], once); // a thrown draft was decoded before it was thrown
        }
        EXPECT_GT(decoded[0], decoded[1]);
        if (draft_model != nullptr) {
            vomba_model_free(draft_model);
            std::remove(draft_path.c_str());
        }
    }
}

namespace {

// What building the driver throws; "accepted" when it builds.
std::string refusal(const common_params_speculative & params, uint32_t n_seq) {
    try {
        common_speculative_free(common_speculative_init(params, n_seq));
    } catch (const std::runtime_error & e) {
        return e.what();
    }
    return "accepted";
}

} // namespace

TEST(speculative_heads, draft_models_without_a_head_are_refused) {
    struct head_case {
        common_speculative_type type;
        uint32_t                n_embd; // of the draft model; 0: the target's
        const char *            message;
        const char *            why;
    };
    const head_case cases[] = {
        { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, 0, "draft model is not eagle3 (expected 3 extract layers, got 0)",
          "a plain decoder names no target layers" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 0, "DFlash model has no target_layer_ids", "block drafting" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 0, "DFlash model has no target_layer_ids", "DSpark mode" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_MTP, 32, "MTP input row width must match the target h_nextn width",
          "hidden rows of another width" },
    };
    vomba_context * tgt = common_test_context(256, 1);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_model * draft = vocab_model("head", 0, "", c.n_embd);
        ASSERT_NE(draft, nullptr);
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx     = 256;
        cp.n_batch   = 256;
        cp.n_ubatch  = 256;
        cp.n_threads = 2;
        vomba_context * dft = vomba_init_from_model(draft, cp);
        ASSERT_NE(dft, nullptr);
        common_params_speculative params;
        params.types         = { c.type };
        params.draft.ctx_tgt = tgt;
        params.draft.ctx_dft = dft;
        EXPECT_EQ(refusal(params, 1), c.message);
        vomba_free(dft);
        vomba_model_free(draft);
    }
    vomba_free(tgt);
}

// ---------------------------------------------------------------------------------------------
// Draft heads over fixture draft files: an "eagle3" head drafting for a 4-layer decoder (it reads the
// inputs of layers 1, 2 and 3), and the pairs that cannot draft.

namespace {

struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

struct context_deleter {
    void operator()(vomba_context * c) const { vomba_free(c); }
};
using context_ptr = std::unique_ptr<vomba_context, context_deleter>;

model_ptr load_tiny(const tiny_model & m, const std::string & tag) {
    const std::string path = temp_model(tag);
    if (!m.write(path)) {
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    return model;
}

context_ptr head_context(vomba_model * model, uint32_t n_batch, vomba_context * other = nullptr) {
    vomba_context_params p = vomba_context_default_params();
    p.n_ctx           = 256;
    p.n_batch         = n_batch;
    p.n_ubatch        = n_batch;
    p.n_threads       = 2;
    p.n_threads_batch = 2;
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    p.ctx_other       = other;
    return context_ptr(vomba_init_from_model(model, p));
}

tiny_model_spec head_target_spec(uint32_t n_layer) {
    tiny_model_spec s = tiny_model_spec_reference(ZARN_TYPE_F32, "vomba");
    s.n_layer = n_layer;
    return s;
}

// A head over the target's states (width 64), its own embedding and output head unless told otherwise.
tiny_model_spec eagle3_head_spec(bool own_head = true) {
    tiny_model_spec s = tiny_model_spec_reference(ZARN_TYPE_F32, "eagle3");
    s.n_layer = 1;
    s.seed    = 7;
    s.opt.eagle3_target_hidden = 64;
    s.opt.eagle3_own_head      = own_head;
    return s;
}

// Output rows all along one direction, scaled by the token id: the greedy token is the first or the
// last of the vocabulary, as the sign of the state along that direction says, for target and head alike.
void two_token_head(const std::string & name, std::vector<float> & v) {
    if (name != "output.weight") {
        return;
    }
    const size_t n_embd = 64;
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t tok = i / n_embd, j = i % n_embd;
        v[i] = (float) (((double) tok - 127.5) / 128.0 * std::sin(0.7 * (double) j + 0.3));
    }
}

// The reference logits of the head's last draft decode after the given tokens (the last one not yet
// decoded by the target): the fused inputs of target layers 1, 2, 3 encoded, then the decoder over the
// tokens shifted by one, then once more per draft token, each time with the decoder's own row appended.
std::vector<double> reference_eagle3_last_logits(const tiny_model & target, const tiny_model & head, bool own_head,
                                                 const tokens & before, const tokens & draft) {
    const tokens held(before.begin(), before.end() - 1);
    const auto   inp = reference_forward(target).layer_inputs(held);
    std::vector<std::vector<double>> fused(held.size());
    for (size_t t = 0; t < held.size(); ++t) {
        for (size_t il = 1; il <= 3; ++il) {
            fused[t].insert(fused[t].end(), inp[il][t].begin(), inp[il][t].end());
        }
    }
    reference_eagle3                 ref(head, own_head ? nullptr : &target);
    std::vector<std::vector<double>> rows = ref.encode(fused);
    std::vector<int32_t>             toks(before.begin() + 1, before.end());
    for (size_t k = 0;; ++k) {
        std::vector<std::vector<double>> prenorm;
        const std::vector<std::vector<double>> logits = ref.decode(toks, rows, &prenorm);
        if (k == draft.size()) {
            return logits.back();
        }
        toks.push_back(draft[k]);
        rows.push_back(prenorm.back());
    }
}

// The head's first two draft tokens after the given tokens, from the plain reference.
tokens reference_eagle3_draft(const tiny_model & target, const tiny_model & head, bool own_head, const tokens & before) {
    const int32_t d1 = reference_forward::argmax(reference_eagle3_last_logits(target, head, own_head, before, {}));
    const int32_t d2 = reference_forward::argmax(reference_eagle3_last_logits(target, head, own_head, before, { d1 }));
    return { d1, d2 };
}

} // namespace

namespace {

// An EAGLE3 head and its context made as the server makes them, next to a target context of its own;
// dft() is null when the head could not be set up.
struct eagle3_setup {
    common_params                      base;
    context_ptr                        tgt;
    common_speculative_init_result_ptr setup;
    vomba_context * dft() const { return setup ? setup->context() : nullptr; }
};

eagle3_setup make_eagle3_setup(vomba_model * target, const tiny_model & head_file, int n_seq) {
    eagle3_setup      es;
    const std::string head_path = temp_model("eagle3-head-file");
    EXPECT_TRUE(head_file.write(head_path));
    es.base                                  = base_params(head_path, n_seq);
    es.base.speculative.types                = { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3 };
    es.base.speculative.draft.n_max          = 3;
    es.base.speculative.draft.p_min          = 0.0f;
    es.tgt.reset(vomba_init_from_model(target, common_context_params_to_vomba(es.base)));
    if (es.tgt) {
        common_params derived = common_base_params_to_speculative(es.base);
        es.setup              = common_speculative_init_from_params(derived, target, es.tgt.get());
    }
    std::remove(head_path.c_str());
    return es;
}

} // namespace

TEST(speculative_heads, eagle3_drafts_verified_by_the_target_give_the_greedy_tokens) {
    struct eagle3_gen_case {
        bool         own_head;
        bool         two_tokens; // both models' heads choose between two tokens
        double       min_acceptance;
        const char * why;
    };
    const eagle3_gen_case cases[] = {
        { true, false, 0.0, "random weights: drafts made and verified, few accepted" },
        { false, true, 0.1, "a head borrowed from the target that picks one of two tokens: some accepted" },
    };
    // two sequences drafted and verified in the same batches, as two slots are
    const std::vector<tokens> prompts = { { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5 }, { 200, 17, 88, 130, 61, 2 } };
    const int n_predict = 24;
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec tspec = head_target_spec(4);
        if (c.two_tokens) {
            tspec.fill = two_token_head;
        }
        tiny_model target_file(tspec);
        tiny_model head_file(eagle3_head_spec(c.own_head));
        model_ptr target = load_tiny(target_file, "eagle3-target");
        ASSERT_NE(target, nullptr);
        std::vector<tokens> plain;
        for (const tokens & p : prompts) {
            context_ptr plain_ctx = head_context(target.get(), 256);
            plain.push_back(generate_plain(plain_ctx.get(), p, n_predict));
            EXPECT_EQ(plain.back(), reference_forward(target_file).greedy(p, n_predict));
        }

        const eagle3_setup es = make_eagle3_setup(target.get(), head_file, (int) prompts.size());
        ASSERT_NE(es.dft(), nullptr);
        const spec_run run = generate_speculative(es.base.speculative, es.tgt.get(), es.dft(), prompts, n_predict);

        EXPECT_EQ(run.out, plain);
        // every step drafts from what the target kept: the head's records follow partial acceptance
        for (size_t s = 0; s < prompts.size(); ++s) {
            for (const auto & [before, draft] : run.drafts[s]) {
                SCOPED_TRACE(testing::Message() << "sequence " << s << " after " << before.size() << " tokens");
                ASSERT_FALSE(draft.empty());
                const size_t n = std::min<size_t>(2, draft.size()); // the last steps are cut to what is left
                const tokens want = reference_eagle3_draft(target_file, head_file, c.own_head, before);
                EXPECT_EQ(tokens(draft.begin(), draft.begin() + n), tokens(want.begin(), want.begin() + n));
            }
        }
        EXPECT_GT(run.drafted, 0u);
        EXPECT_EQ(run.impl_tokens_gen, run.drafted);
        EXPECT_EQ(run.impl_tokens_acc, run.accepted);
        EXPECT_GT(run.impl_calls_accept, 0u);
        EXPECT_GE((double) run.accepted, c.min_acceptance * (double) run.drafted) << run.accepted << " of " << run.drafted;
    }
}

// A new prompt that shares a prefix with the cached one, as a server slot reuses it: the contexts keep the
// tokens common_speculative_n_reuse leaves, the rest of the prompt is decoded, and the head drafts what
// the plain reference drafts from the whole new prompt. Kept one token too many, the draft context would
// hold the entry that pairs the prefix's last state with the cached prompt's next token, and the head's
// logits would part from the reference's.
TEST(speculative_heads, eagle3_after_a_reused_prefix_drafts_as_from_the_whole_prompt) {
    struct reuse_case {
        tokens       cached;
        tokens       next; // the new prompt
        size_t       n_common;
        const char * why;
    };
    const tokens a = { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5 };
    const reuse_case cases[] = {
        { a, { 3, 44, 91, 7, 150, 201, 77, 88, 140, 23, 9 }, 6, "the new prompt departs inside the cached one" },
        { a, { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5, 77, 88, 140 }, 10, "the new prompt goes on after the cached one" },
    };
    tiny_model target_file(head_target_spec(4));
    tiny_model head_file(eagle3_head_spec(true));
    model_ptr  target = load_tiny(target_file, "eagle3-reuse-target");
    ASSERT_NE(target, nullptr);
    const eagle3_setup es = make_eagle3_setup(target.get(), head_file, 1);
    ASSERT_NE(es.dft(), nullptr);
    const context_ptr &       tgt    = es.tgt;
    vomba_context *           dft    = es.dft();
    common_params_speculative params = es.base.speculative;
    params.draft.ctx_tgt             = tgt.get();
    params.draft.ctx_dft             = dft;
    common_speculative * spec        = common_speculative_init(params, 1);
    ASSERT_NE(spec, nullptr);
    vomba_batch batch = vomba_batch_init(64, 0, 1);

    // decodes p from position p0 on and drafts after it with the token that follows (a fixed one)
    const vomba_token next_tok = 42;
    auto decode_and_draft = [&](const tokens & p, size_t p0) {
        common_batch_clear(batch);
        for (size_t i = p0; i < p.size(); ++i) {
            common_batch_add(batch, p[i], (vomba_pos) i, { 0 }, i + 1 == p.size());
        }
        EXPECT_EQ(vomba_decode(tgt.get(), batch), 0);
        EXPECT_TRUE(common_speculative_process(spec, batch));
        tokens history = p;
        tokens draft;
        auto & dp  = common_speculative_get_draft_params(spec, 0);
        dp.drafting = true;
        dp.n_max    = 3;
        dp.n_past   = (int32_t) p.size();
        dp.id_last  = next_tok;
        dp.prompt   = &history;
        dp.result   = &draft;
        common_speculative_draft(spec);
        // the caller keeps in the draft context only what the target holds
        vomba_memory_seq_rm(vomba_get_memory(dft), 0, (vomba_pos) p.size(), -1);
        return draft;
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_memory_clear(vomba_get_memory(tgt.get()), true);
        vomba_memory_clear(vomba_get_memory(dft), true);
        decode_and_draft(c.cached, 0);

        const size_t n_keep = common_speculative_n_reuse(spec, c.n_common, c.n_common);
        EXPECT_EQ(n_keep, c.n_common - 1);
        vomba_memory_seq_rm(vomba_get_memory(tgt.get()), 0, (vomba_pos) n_keep, -1);
        vomba_memory_seq_rm(vomba_get_memory(dft), 0, (vomba_pos) n_keep, -1);
        // an entry per reused position whose next token is reused too
        EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(dft), 0), (vomba_pos) n_keep - 1);

        const tokens draft = decode_and_draft(c.next, n_keep);
        tokens       before = c.next;
        before.push_back(next_tok);
        const tokens want = reference_eagle3_draft(target_file, head_file, true, before);
        ASSERT_EQ(draft.size(), 3u);
        EXPECT_EQ(tokens(draft.begin(), draft.begin() + 2), want);
        // the last draft decode saw every entry of the draft context: its logits are the reference's
        // (f32 against f64 over a one-layer head: a few thousandths at most)
        const std::vector<double> ref = reference_eagle3_last_logits(target_file, head_file, true, before, { draft[0], draft[1] });
        const float *             got = vomba_get_logits_ith(dft, 0);
        double                    err = 0.0;
        for (size_t v = 0; v < ref.size(); ++v) {
            err = std::max(err, std::abs((double) got[v] - ref[v]));
        }
        EXPECT_LT(err, 1e-3);
    }
    // without an EAGLE3 head, or when the prefix ends before the prompts part, the whole prefix is kept
    EXPECT_EQ(common_speculative_n_reuse(nullptr, 6, 6), 6u);
    EXPECT_EQ(common_speculative_n_reuse(spec, 5, 6), 5u);
    EXPECT_EQ(common_speculative_n_reuse(spec, 0, 0), 0u);
    vomba_batch_free(batch);
    common_speculative_free(spec);
}

// Each pair here would abort or draft from rows nobody writes: construction refuses it with the reason,
// so the caller leaves speculative decoding off.
TEST(speculative_heads, pairs_that_cannot_draft_are_refused_at_construction) {
    struct pair_case {
        common_speculative_type type;
        uint32_t                n_layer_target;
        uint32_t                n_embd_target;
        uint32_t                n_batch_draft;
        uint32_t                n_seq;
        const char *            message;
        const char *            why;
    };
    const pair_case cases[] = {
        { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, 2, 64, 256, 1, "EAGLE3: target layer id 3 exceeds target n_layer 2",
          "a target of two layers" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, 4, 48, 256, 1,
          "EAGLE3: the draft model reads target states of width 64, the target's are 48 wide",
          "a target narrower than the head's encoder reads" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, 3, 64, 256, 1,
          "EAGLE3: target layer id 3 is the target's final hidden state, which architecture 'vomba' does not hand out",
          "the final state of a target that publishes none" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, 4, 64, 128, 1,
          "EAGLE3: the draft context's batch size 128 is smaller than the target's 256",
          "a draft batch smaller than the target's" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 4, 64, 7, 2,
          "DFlash: the draft context's batch size 7 is smaller than n_seq * (n_max + 1) = 8",
          "two blocks of four do not fit" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 4, 64, 8, 2,
          "DFlash needs a block draft model (architecture 'dflash'); the draft model's architecture is 'eagle3'",
          "block drafting with a head that is no block draft model" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 64, 256, 1,
          "DFlash needs a block draft model (architecture 'dflash'); the draft model's architecture is 'eagle3'",
          "DSpark mode" },
    };
    tiny_model head_file(eagle3_head_spec());
    model_ptr head = load_tiny(head_file, "refused-head");
    ASSERT_NE(head, nullptr);
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec tspec = head_target_spec(c.n_layer_target);
        tspec.n_embd          = c.n_embd_target;
        tiny_model target_file(tspec);
        model_ptr target = load_tiny(target_file, "refused-target");
        ASSERT_NE(target, nullptr);
        context_ptr tgt = head_context(target.get(), 256);
        context_ptr dft = head_context(head.get(), c.n_batch_draft, tgt.get());
        ASSERT_NE(dft, nullptr);
        common_params_speculative params;
        params.types         = { c.type };
        params.draft.n_max   = 3;
        params.draft.ctx_tgt = tgt.get();
        params.draft.ctx_dft = dft.get();
        EXPECT_EQ(refusal(params, c.n_seq), c.message);
    }
}

// A query-only head over a Gemma 3 target's cache: the target hands no hidden states to its heads.
TEST(speculative_heads, mtp_without_a_target_that_hands_out_states_is_refused) {
    tiny_model target_file(tiny_model_spec_assistant_target());
    tiny_model draft_file(tiny_model_spec_assistant({ 1, 1, 1, 0 }));

    model_ptr target = load_tiny(target_file, "mtp-target");
    model_ptr draft  = load_tiny(draft_file, "mtp-draft");
    ASSERT_NE(target, nullptr);
    ASSERT_NE(draft, nullptr);
    ASSERT_TRUE(vomba_model_has_nextn_state(draft.get())) << "the head itself hands out its rows";
    context_ptr tgt = head_context(target.get(), 256);
    context_ptr dft = head_context(draft.get(), 256, tgt.get());
    ASSERT_NE(dft, nullptr);
    common_params_speculative params;
    params.types         = { COMMON_SPECULATIVE_TYPE_DRAFT_MTP };
    params.draft.ctx_tgt = tgt.get();
    params.draft.ctx_dft = dft.get();
    EXPECT_EQ(refusal(params, 1), "MTP needs a target model that hands its hidden states to next-token-prediction heads; "
                                  "architecture 'gemma3' does not");
}

// A target with its own next-token-prediction block drafts through it: the head's context caches that
// block alone and is fed the target's hidden states; drafts verified by the target give exactly the greedy
// tokens of plain decoding for two sequences in the same batches, and the acceptance is reported.
TEST(speculative_heads, mtp_drafts_of_the_targets_own_block_give_the_greedy_tokens) {
    struct mtp_case {
        const char * arch;
        void (*spec)(tiny_model_spec &, uint32_t);
        const char * why;
    };
    const mtp_case cases[] = {
        { "hy_v3", tiny_model_spec_hy_v3, "a decoder layer after the projection, its own cache" },
        { "cohere2moe", tiny_model_spec_cohere2moe, "attention and experts side by side, the window pair's full cache" },
        { "qwen35", [](tiny_model_spec & s, uint32_t n) { tiny_model_spec_qwen35(s, 4, 2, n); },
          "delta-rule target rolled back past rejected drafts, a gated-attention block with sectioned rotation" },
        { "qwen3next", [](tiny_model_spec & s, uint32_t n) {
              tiny_model_spec_qwen35(s, 4, 2, n);
              s.opt.delta_fused_in = true;
              s.opt.rope_type      = 2;
              for (int k = 0; k < 4; ++k) {
                  s.opt.rope_sections[k] = 0;
              }
              s.n_expert        = 8;
              s.n_expert_used   = 2;
              s.opt.n_ff_shexp  = 48;
              s.opt.shexp_gated = true;
              auto prev = s.extra_kv;
              s.extra_kv = [prev, n_ff = s.n_ff](vorf_context * c) {
                  prev(c);
                  vorf_set_val_u32(c, "qwen3next.expert_feed_forward_length", n_ff);
                  vorf_set_val_u32(c, "qwen3next.expert_shared_feed_forward_length", 48);
              };
          }, "the block takes the output rows before its residual, routed experts beside the gated shared one" },
        { "deepseek32", tiny_model_spec_deepseek32,
          "the target on the sparse pair, the block's latent attention dense over its own key-only cache" },
        { "step35", tiny_model_spec_step35, "routed experts in the block, per-head gates, the pair's full cache" },
        { "deepseek4", [](tiny_model_spec & s, uint32_t n) {
              std::vector<uint32_t> ratios = { 0, 4, 0 };
              ratios.resize(3 + n, 0);
              tiny_model_spec_deepseek4(s, ratios);
              s.opt.n_nextn = n;
          }, "the streams of the target's last layer fed back, one stream-mixed layer over the key-only window pair" },
        { "mimo2", [](tiny_model_spec & s, uint32_t n) { tiny_model_spec_mimo2(s, n, 0.5f); },
          "a fused QKV with sinks and the value scale, a dense feed-forward, the layer's un-normed state fed back" },
    };
    const std::vector<tokens> prompts = { { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5 }, { 200, 17, 88, 130, 61, 2 } };
    const int n_predict = 16;
    for (const mtp_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.spec(spec, 1);
        tiny_model file(spec);
        const std::string path = temp_model("mtp-head");
        ASSERT_TRUE(file.write(path));
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mtp = true;
        model_ptr model(vomba_model_load_from_file(path.c_str(), mp));
        std::remove(path.c_str());
        ASSERT_NE(model, nullptr);

        std::vector<tokens> plain;
        for (const tokens & p : prompts) {
            context_ptr plain_ctx = head_context(model.get(), 256);
            plain.push_back(generate_plain(plain_ctx.get(), p, n_predict));
            EXPECT_EQ(plain.back(), reference_forward(file).greedy(p, n_predict));
        }

        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx           = 256;
        cp.n_batch         = 256;
        cp.n_ubatch        = 256;
        cp.n_seq_max       = (uint32_t) prompts.size();
        cp.n_threads       = 2;
        cp.n_threads_batch = 2;
        cp.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
        cp.n_rs_seq        = 4; // recurrent targets roll rejected drafts back (the others ignore it)
        context_ptr tgt(vomba_init_from_model(model.get(), cp));
        ASSERT_NE(tgt, nullptr);
        cp.n_rs_seq = 0;
        cp.ctx_type = VOMBA_CONTEXT_TYPE_MTP;
        context_ptr dft(vomba_init_from_model(model.get(), cp));
        ASSERT_NE(dft, nullptr);

        common_params_speculative params;
        params.types       = { COMMON_SPECULATIVE_TYPE_DRAFT_MTP };
        params.draft.n_max = 3;
        const spec_run run = generate_speculative(params, tgt.get(), dft.get(), prompts, n_predict);

        EXPECT_EQ(run.out, plain);
        EXPECT_GT(run.drafted, 0u);
        EXPECT_EQ(run.impl_tokens_gen, run.drafted);
        EXPECT_EQ(run.impl_tokens_acc, run.accepted);
        EXPECT_GT(run.impl_calls_accept, 0u);
        const double rate = run.drafted > 0 ? (double) run.accepted / (double) run.drafted : 0.0;
        RecordProperty(std::string("acceptance_") + c.arch, std::to_string(rate));
        printf("draft-mtp %s acceptance %.3f (%llu of %llu drafted)\n", c.arch, rate, (unsigned long long) run.accepted,
               (unsigned long long) run.drafted);
    }
}

// The delta-rule hybrids' prediction block against the reference: the block's logits for tokens beside
// given hidden states are those of one decoder layer of the block's weights over the rows
// eh_proj [enorm(embedding); hnorm(hidden)], with the final norm and the head.
TEST(speculative_heads, delta_rule_prediction_block_logits_equal_the_reference) {
    struct block_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        const char * why;
    };
    const block_case cases[] = {
        { "qwen35", [](tiny_model_spec & s) { tiny_model_spec_qwen35(s, 4, 2, 1); },
          "sectioned rotation, the dense feed-forward" },
        { "qwen3next", [](tiny_model_spec & s) {
              tiny_model_spec_qwen35(s, 4, 2, 1);
              s.opt.delta_fused_in = true;
              s.opt.rope_type      = 2;
              for (int k = 0; k < 4; ++k) {
                  s.opt.rope_sections[k] = 0;
              }
              s.n_expert        = 8;
              s.n_expert_used   = 2;
              s.opt.n_ff_shexp  = 48;
              s.opt.shexp_gated = true;
              auto prev = s.extra_kv;
              s.extra_kv = [prev, n_ff = s.n_ff](vorf_context * c) {
                  prev(c);
                  vorf_set_val_u32(c, "qwen3next.expert_feed_forward_length", n_ff);
                  vorf_set_val_u32(c, "qwen3next.expert_shared_feed_forward_length", 48);
              };
          }, "NeoX rotation, routed experts beside the gated shared one" },
    };
    log_capture quiet;
    const std::vector<int32_t> toks = { 4, 77, 130, 9, 201 };
    const int32_t n = (int32_t) toks.size();
    for (const block_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model file(spec);
        const uint32_t blk = spec.n_layer - 1;
        const int64_t  ne  = spec.n_embd;

        // the block's layer alone, as layer 0 of a one-layer model of the same head
        tiny_model_spec one = spec;
        one.n_layer            = 1;
        one.opt.n_nextn        = 0;
        one.opt.layer_heads_kv = { spec.opt.layer_heads_kv.back() };
        one.fill = [&file, blk](const std::string & name, std::vector<float> & v) {
            std::string src = name;
            if (name.rfind("blk.0.", 0) == 0) {
                src = "blk." + std::to_string(blk) + "." + name.substr(6);
            }
            if (file.has(src)) {
                v = file.values(src);
            }
        };
        tiny_model one_file(one);

        // rows eh_proj [enorm(e); hnorm(h)] of each token's embedding and a hidden state given
        const std::string p = "blk." + std::to_string(blk) + ".";
        const std::vector<float> emb = file.values("token_embd.weight"), en = file.values(p + "nextn.enorm.weight");
        const std::vector<float> hn = file.values(p + "nextn.hnorm.weight"), eh = file.values(p + "nextn.eh_proj.weight");
        auto rms = [&](std::vector<double> x, const std::vector<float> & w) {
            double ss = 0.0;
            for (double v : x) {
                ss += v * v;
            }
            const double f = 1.0 / std::sqrt(ss / (double) x.size() + (double) spec.rms_eps);
            for (size_t i = 0; i < x.size(); ++i) {
                x[i] *= f * w[i];
            }
            return x;
        };
        std::vector<std::vector<double>> rows;
        std::vector<float> hidden;
        for (int32_t t = 0; t < n; ++t) {
            std::vector<double> e(emb.begin() + toks[(size_t) t] * ne, emb.begin() + (toks[(size_t) t] + 1) * ne);
            std::vector<double> h((size_t) ne);
            for (int64_t i = 0; i < ne; ++i) {
                h[(size_t) i] = (double) (float) std::sin(0.3 * (double) (t * 53 + i));
                hidden.push_back((float) h[(size_t) i]);
            }
            std::vector<double> cat = rms(e, en);
            const std::vector<double> hh = rms(h, hn);
            cat.insert(cat.end(), hh.begin(), hh.end());
            std::vector<double> x((size_t) ne, 0.0);
            for (int64_t o = 0; o < ne; ++o) {
                for (int64_t i = 0; i < 2 * ne; ++i) {
                    x[(size_t) o] += (double) eh[(size_t) (o * 2 * ne + i)] * cat[(size_t) i];
                }
            }
            rows.push_back(x);
        }
        const std::vector<std::vector<double>> want = reference_forward(one_file).logits_of_rows(rows);

        const std::string path = temp_model("mtp-block");
        ASSERT_TRUE(file.write(path));
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mtp = true;
        model_ptr model(vomba_model_load_from_file(path.c_str(), mp));
        std::remove(path.c_str());
        ASSERT_NE(model, nullptr);
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx    = 64;
        cp.n_batch  = 64;
        cp.n_ubatch = 64;
        cp.n_threads = cp.n_threads_batch = 2;
        cp.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
        cp.type_k   = ZARN_TYPE_F32; // the cached keys and values as computed
        cp.type_v   = ZARN_TYPE_F32;
        cp.ctx_type = VOMBA_CONTEXT_TYPE_MTP;
        context_ptr dft(vomba_init_from_model(model.get(), cp));
        ASSERT_NE(dft, nullptr);
        vomba_batch b = vomba_batch_init(n, (int32_t) ne, 1);
        b.n_tokens = n;
        b.token    = (vomba_token *) malloc(sizeof(vomba_token) * (size_t) n);
        for (int32_t t = 0; t < n; ++t) {
            b.token[t]     = toks[(size_t) t];
            b.pos[t]       = t;
            b.n_seq_id[t]  = 1;
            b.seq_id[t][0] = 0;
            b.logits[t]    = 1;
        }
        std::copy(hidden.begin(), hidden.end(), b.embd);
        ASSERT_EQ(vomba_decode(dft.get(), b), 0);
        for (int32_t t = 0; t < n; ++t) {
            const float * got = vomba_get_logits_ith(dft.get(), t);
            ASSERT_NE(got, nullptr);
            double err = 0.0, scale = 0.0;
            for (size_t i = 0; i < want[(size_t) t].size(); ++i) {
                err   = std::max(err, std::fabs((double) got[i] - want[(size_t) t][i]));
                scale = std::max(scale, std::fabs(want[(size_t) t][i]));
            }
            // f32 products of at most 128 terms in one layer against the f64 reference
            EXPECT_LT(err, 1e-4 * std::max(1.0, scale)) << "token " << t;
        }
        vomba_batch_free(b);
    }
}

// A weight scale on a prediction block's projection counts: the block's logits with the scale at one half
// are those of the same file with the projection's weights halved and the scale at one.
TEST(speculative_heads, prediction_block_projection_scale_is_multiplied_in) {
    struct scale_case {
        const char * arch;
        void (*spec)(tiny_model_spec &, uint32_t);
        const char * why;
    };
    const scale_case cases[] = {
        { "hy_v3", tiny_model_spec_hy_v3, "the block's own graph" },
        { "cohere2moe", tiny_model_spec_cohere2moe, "the shared block graph" },
        { "qwen35", [](tiny_model_spec & s, uint32_t n) { tiny_model_spec_qwen35(s, 4, 2, n); }, "the delta-rule block" },
        { "deepseek4", [](tiny_model_spec & s, uint32_t n) {
              std::vector<uint32_t> ratios = { 0, 4, 0 };
              ratios.resize(3 + n, 0);
              tiny_model_spec_deepseek4(s, ratios);
              s.opt.n_nextn = n;
          }, "the projection over the streams" },
    };
    log_capture quiet;
    const std::vector<int32_t> toks = { 4, 77, 130, 9, 201 };
    const int32_t n = (int32_t) toks.size();
    auto block_logits = [&](const tiny_model & file, int64_t ne) {
        std::vector<std::vector<float>> out;
        const std::string path = temp_model("mtp-scale");
        EXPECT_TRUE(file.write(path));
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mtp = true;
        model_ptr model(vomba_model_load_from_file(path.c_str(), mp));
        std::remove(path.c_str());
        if (model == nullptr) {
            ADD_FAILURE() << "the model did not load";
            return out;
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx = cp.n_batch = cp.n_ubatch = 64;
        cp.n_threads = cp.n_threads_batch = 2;
        cp.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
        cp.ctx_type        = VOMBA_CONTEXT_TYPE_MTP;
        context_ptr dft(vomba_init_from_model(model.get(), cp));
        if (dft == nullptr) {
            ADD_FAILURE() << "no draft context";
            return out;
        }
        // hidden-state rows as wide as the target's output: the streams of a hyper-connection model make
        // them wider than ne
        const int64_t ne_inp = std::max<int64_t>(ne, vomba_model_n_embd_out(model.get()));
        vomba_batch b = vomba_batch_init(n, (int32_t) ne_inp, 1);
        b.n_tokens = n;
        b.token    = (vomba_token *) malloc(sizeof(vomba_token) * (size_t) n);
        for (int32_t t = 0; t < n; ++t) {
            b.token[t]     = toks[(size_t) t];
            b.pos[t]       = t;
            b.n_seq_id[t]  = 1;
            b.seq_id[t][0] = 0;
            b.logits[t]    = 1;
            for (int64_t i = 0; i < ne_inp; ++i) {
                b.embd[t * ne_inp + i] = (float) std::sin(0.3 * (double) (t * 53 + i));
            }
        }
        EXPECT_EQ(vomba_decode(dft.get(), b), 0);
        const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(model.get()));
        for (int32_t t = 0; t < n; ++t) {
            const float * got = vomba_get_logits_ith(dft.get(), t);
            out.emplace_back(got != nullptr ? std::vector<float>(got, got + n_vocab) : std::vector<float>());
        }
        vomba_batch_free(b);
        return out;
    };
    for (const scale_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        auto make = [&](float scale, float weight_factor) {
            tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
            c.spec(spec, 1);
            spec.opt.nextn_proj_scale = true;
            spec.fill = [scale, weight_factor](const std::string & name, std::vector<float> & v) {
                if (name.find("nextn.eh_proj.scale") != std::string::npos) {
                    v[0] = scale;
                } else if (name.find("nextn.eh_proj.weight") != std::string::npos) {
                    for (float & x : v) {
                        x *= weight_factor;
                    }
                }
            };
            return spec;
        };
        const tiny_model_spec scaled_spec = make(0.5f, 1.0f);
        const tiny_model      scaled(scaled_spec);
        const tiny_model      halved(make(1.0f, 0.5f));
        const std::vector<std::vector<float>> got  = block_logits(scaled, scaled_spec.n_embd);
        const std::vector<std::vector<float>> want = block_logits(halved, scaled_spec.n_embd);
        ASSERT_EQ(got.size(), want.size());
        for (size_t t = 0; t < got.size(); ++t) {
            ASSERT_EQ(got[t].size(), want[t].size());
            ASSERT_FALSE(got[t].empty()) << "token " << t;
            double err = 0.0, top = 0.0;
            for (size_t i = 0; i < got[t].size(); ++i) {
                err = std::max(err, std::fabs((double) got[t][i] - (double) want[t][i]));
                top = std::max(top, std::fabs((double) want[t][i]));
            }
            // the same products, the halving taken before or after the sum
            EXPECT_LT(err, 1e-4 * std::max(1.0, top)) << "token " << t;
        }
    }
}

// A deepseek32 file of only its next-token-prediction block and the model-level tensors loads: a draft
// context runs the block, an ordinary context is refused with a message instead of running null layers.
TEST(speculative_heads, file_of_the_head_block_alone_serves_draft_contexts_only) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek32");
    tiny_model_spec_deepseek32(spec, 1);
    spec.skip = [](const std::string & name) {
        return name.rfind("blk.0.", 0) == 0 || name.rfind("blk.1.", 0) == 0 || name.rfind("blk.2.", 0) == 0;
    };
    tiny_model file(spec);
    const std::string path = temp_model("mtp-head-only");
    ASSERT_TRUE(file.write(path));
    vomba_model_params mp = vomba_model_default_params();
    mp.load_mtp = true;
    model_ptr model(vomba_model_load_from_file(path.c_str(), mp));
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);

    struct ctx_case {
        bool         mtp;
        bool         created;
        const char * why;
    };
    const ctx_case cases[] = {
        { true, true, "the draft context caches and runs the block" },
        { false, false, "an ordinary context has no main layers to run" },
    };
    for (const ctx_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx    = 64;
        cp.n_batch  = 64;
        cp.n_ubatch = 64;
        cp.ctx_type = c.mtp ? VOMBA_CONTEXT_TYPE_MTP : VOMBA_CONTEXT_TYPE_DEFAULT;
        log_capture log;
        context_ptr ctx(vomba_init_from_model(model.get(), cp));
        EXPECT_EQ(ctx != nullptr, c.created) << log.text;
        if (!c.created) {
            EXPECT_TRUE(log.contains("the model holds only next-token-prediction blocks")) << log.text;
        }
    }
}

// A block draft over the inputs of two layers of a 4-layer target, fed after every target decode and
// drafting a block per sequence in one non-causal decode: the verified output is the target's greedy
// output whatever the draft proposes, and the acceptance is reported.
TEST(speculative_heads, dflash_block_drafts_give_the_greedy_tokens) {
    struct dflash_case {
        common_speculative_type type;
        uint32_t                block;
        int                     n_max;
        bool                    two_tokens; // the target's head, which the draft shares, picks one of two tokens
        double                  min_acceptance;
        uint32_t                markov_rank; // > 0: a DSpark Markov head
        float                   p_min;
        bool                    drafts;      // drafts are made
        const char *            why;
    };
    const dflash_case cases[] = {
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 4, 3, false, 0.0, 0, 0.0f, true,
          "rows 1 to 3 of a block of four propose their own positions" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 3, 5, false, 0.0, 0, 0.0f, true, "n_max 5 clamped to the trained block of three" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 3, false, 0.0, 0, 0.0f, true,
          "every row proposes the token after it, no confidence test" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 4, 3, true, 0.1, 0, 0.0f, true,
          "a head that picks one of two tokens: some drafts accepted" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH, 4, 3, false, 0.0, 0, 0.0f, true,
          "a deepseek4 target: the layers' inputs are the means of their residual streams" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 3, false, 0.0, 8, 0.0f, true,
          "a Markov head corrects each row by the token before it" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 3, false, 0.0, 0, 0.0f, true,
          "a deepseek4 target and a draft of deepseek4 layers: four streams over the window pair" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 3, false, 0.0, 8, 0.0f, true,
          "a deepseek4 target and a draft of deepseek4 layers with a Markov head" },
        { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK, 4, 3, false, 0.0, 8, 2.0f, false,
          "every confidence below p_min 2: empty drafts" },
    };
    const std::vector<tokens> prompts = { { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5 }, { 200, 17, 88, 130, 61, 2 } };
    const int n_predict = 16;
    for (const dflash_case & c : cases) {
        SCOPED_TRACE(c.why);
        const bool dsv4_target = std::string(c.why).find("deepseek4") != std::string::npos;
        tiny_model_spec tspec = head_target_spec(4);
        if (c.two_tokens) {
            tspec.fill = two_token_head;
        }
        if (dsv4_target) {
            tspec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek4");
            tiny_model_spec_deepseek4(tspec, { 0, 4, 0, 4 });
        }
        tiny_model target_file(tspec);
        model_ptr target = load_tiny(target_file, "dflash-target");
        ASSERT_NE(target, nullptr);
        std::vector<tokens> plain;
        for (const tokens & p : prompts) {
            context_ptr plain_ctx = head_context(target.get(), 256);
            plain.push_back(generate_plain(plain_ctx.get(), p, n_predict));
            EXPECT_EQ(plain.back(), reference_forward(target_file).greedy(p, n_predict));
        }
        tiny_model_spec dspec = tiny_model_spec_reference(ZARN_TYPE_F32, "dflash");
        dspec.n_layer            = 1;
        dspec.opt.dflash_targets = { 1, 3 };
        dspec.opt.dflash_block   = c.block;
        dspec.opt.dflash_markov_rank = c.markov_rank;
        if (dsv4_target) {
            dspec.n_embd = tspec.n_embd;
            dspec.n_head = 2;
        }
        if (std::string(c.why).find("draft of deepseek4") != std::string::npos) {
            dspec = tiny_model_spec_reference(ZARN_TYPE_F32, "dflash");
            tiny_model_spec_deepseek4(dspec, { 0 }, 32);
            dspec.opt.dsv4.hash_layers   = 0;
            dspec.opt.dflash_targets     = { 1, 3 };
            dspec.opt.dflash_block       = c.block;
            dspec.opt.dflash_markov_rank = c.markov_rank;
        }
        tiny_model draft_file(dspec);
        model_ptr draft = load_tiny(draft_file, "dflash-draft");
        ASSERT_NE(draft, nullptr);

        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx           = 256;
        cp.n_batch         = 256;
        cp.n_ubatch        = 256;
        cp.n_seq_max       = (uint32_t) prompts.size();
        cp.n_threads       = 2;
        cp.n_threads_batch = 2;
        cp.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
        // rejected drafts are rolled back as the server's contexts do
        cp.n_rs_seq        = (uint32_t) c.n_max;
        context_ptr tgt(vomba_init_from_model(target.get(), cp));
        ASSERT_NE(tgt, nullptr);
        cp.ctx_other = tgt.get();
        cp.n_rs_seq  = 0;
        context_ptr dft(vomba_init_from_model(draft.get(), cp));
        ASSERT_NE(dft, nullptr);

        common_params_speculative params;
        params.types       = { c.type };
        params.draft.n_max = c.n_max;
        params.draft.p_min = c.p_min;
        const spec_run run = generate_speculative(params, tgt.get(), dft.get(), prompts, n_predict);

        EXPECT_EQ(run.out, plain);
        EXPECT_EQ(run.drafted > 0, c.drafts) << run.drafted;
        for (size_t s = 0; s < prompts.size(); ++s) {
            for (const auto & step : run.drafts[s]) {
                EXPECT_LE(step.second.size(), (size_t) std::min<int>(c.n_max, (int) c.block - 1 +
                                                                                  (c.type == COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK)));
            }
        }
        EXPECT_EQ(run.impl_tokens_gen, run.drafted);
        EXPECT_EQ(run.impl_tokens_acc, run.accepted);
        EXPECT_GE((double) run.accepted, c.min_acceptance * (double) run.drafted) << run.accepted << " of " << run.drafted;
        const double rate = run.drafted > 0 ? (double) run.accepted / (double) run.drafted : 0.0;
        const std::string kind = common_speculative_type_to_str(c.type);
        RecordProperty("acceptance_" + kind + "_block" + std::to_string(c.block), std::to_string(rate));
        printf("%s block %u acceptance %.3f (%llu of %llu drafted)\n", kind.c_str(), c.block, rate,
               (unsigned long long) run.accepted, (unsigned long long) run.drafted);
    }
}

// The DSpark Markov head's rows of one drafted block against the kit's reference of the head: the
// draft's own rows come from the same draft with the correction weights zeroed (its rows then pass
// unchanged), and the confidence weights on the hidden state are zero, so that the confidence reads
// only the token before each row.
TEST(speculative_heads, dspark_markov_rows_equal_the_reference) {
    struct markov_case {
        uint32_t     block;
        int          n_max;
        uint32_t     rank;
        const char * why;
    };
    const markov_case cases[] = {
        { 4, 3, 8, "three rows: each corrected by the argmax of the corrected row before" },
        { 4, 4, 2, "a whole block of four, rank 2" },
        { 3, 1, 8, "one row: corrected by the block's first token alone" },
    };
    const tokens prompt = { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5 };
    tiny_model target_file(head_target_spec(4));
    model_ptr target = load_tiny(target_file, "dspark-target");
    ASSERT_NE(target, nullptr);
    for (const markov_case & c : cases) {
        SCOPED_TRACE(c.why);
        const auto draft_spec = [&](bool corrected) {
            tiny_model_spec d = tiny_model_spec_reference(ZARN_TYPE_F32, "dflash");
            d.n_layer                = 1;
            d.opt.dflash_targets     = { 1, 3 };
            d.opt.dflash_block       = c.block;
            d.opt.dflash_markov_rank = c.rank;
            const int64_t n_embd = d.n_embd;
            d.fill = [corrected, n_embd](const std::string & name, std::vector<float> & v) {
                if (name == "conf_proj.weight") {
                    std::fill(v.begin(), v.begin() + n_embd, 0.0f);
                }
                if (name == "markov_w2.weight" && !corrected) {
                    std::fill(v.begin(), v.end(), 0.0f);
                }
            };
            return d;
        };
        // the rows and confidences of the first drafted block after the prompt
        const auto draft_rows = [&](const tiny_model & file, std::vector<std::vector<double>> & rows,
                                    std::vector<double> & conf, vomba_token & first) {
            model_ptr draft = load_tiny(file, "dspark-draft");
            ASSERT_NE(draft, nullptr);
            vomba_context_params cp = vomba_context_default_params();
            cp.n_ctx           = 256;
            cp.n_batch         = 256;
            cp.n_ubatch        = 256;
            cp.n_threads       = 2;
            cp.n_threads_batch = 2;
            cp.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_DISABLED;
            context_ptr tgt(vomba_init_from_model(target.get(), cp));
            ASSERT_NE(tgt, nullptr);
            cp.ctx_other = tgt.get();
            context_ptr dft(vomba_init_from_model(draft.get(), cp));
            ASSERT_NE(dft, nullptr);

            common_params_speculative params;
            params.types         = { COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK };
            params.draft.n_max   = c.n_max;
            params.draft.ctx_tgt = tgt.get();
            params.draft.ctx_dft = dft.get();
            common_speculative * spec = common_speculative_init(params, 1);
            ASSERT_NE(spec, nullptr);
            vomba_batch batch = vomba_batch_init(64, 0, 1);
            for (size_t i = 0; i < prompt.size(); ++i) {
                common_batch_add(batch, prompt[i], (vomba_pos) i, { 0 }, i + 1 == prompt.size());
            }
            EXPECT_EQ(vomba_decode(tgt.get(), batch), 0);
            EXPECT_TRUE(common_speculative_process(spec, batch));
            common_sampler_ptr smpl = greedy_sampler(target.get());
            first = common_sampler_sample(smpl.get(), tgt.get(), batch.n_tokens - 1);
            tokens history = prompt;
            common_speculative_begin(spec, 0, history);
            tokens result;
            auto & dp   = common_speculative_get_draft_params(spec, 0);
            dp.drafting = true;
            dp.n_max    = c.n_max;
            dp.n_past   = (int32_t) prompt.size();
            dp.id_last  = first;
            dp.prompt   = &history;
            dp.result   = &result;
            common_speculative_draft(spec);
            EXPECT_EQ(result.size(), (size_t) c.n_max) << "no confidence test: every row drafts";

            const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(draft.get()));
            const int32_t n_embd  = vomba_model_n_embd(draft.get());
            const float * cf = vomba_get_embeddings_nextn(dft.get());
            ASSERT_NE(cf, nullptr);
            for (int r = 0; r < c.n_max; ++r) {
                const float * l = vomba_get_logits_ith(dft.get(), r);
                ASSERT_NE(l, nullptr);
                rows.emplace_back(l, l + n_vocab);
                conf.push_back(cf[(size_t) r * n_embd]);
            }
            vomba_batch_free(batch);
            common_speculative_free(spec);
        };

        tiny_model plain_file(draft_spec(false)), corrected_file(draft_spec(true));
        std::vector<std::vector<double>> own, got;
        std::vector<double> conf_own, conf;
        vomba_token first_own = -1, first = -1;
        draft_rows(plain_file, own, conf_own, first_own);
        draft_rows(corrected_file, got, conf, first);
        ASSERT_EQ(first, first_own);
        ASSERT_EQ(got.size(), own.size());

        const std::vector<std::vector<double>> hidden(own.size(), std::vector<double>(draft_spec(true).n_embd, 0.0));
        const reference_dspark_rows want = reference_dspark_markov(corrected_file, own, hidden, first);
        for (size_t r = 0; r < got.size(); ++r) {
            double scale = 1.0, far = 0.0;
            for (size_t v = 0; v < got[r].size(); ++v) {
                scale = std::max(scale, std::fabs(want.logits[r][v]));
                far   = std::max(far, std::fabs(want.logits[r][v] - own[r][v]));
            }
            EXPECT_GT(far, 1e-3) << "row " << r << ": the correction moves the row";
            for (size_t v = 0; v < got[r].size(); ++v) {
                // the correction sums rank products of values below 0.5 in f32
                ASSERT_NEAR(got[r][v], want.logits[r][v], 1e-5 * scale) << "row " << r << " token " << v;
            }
            EXPECT_NEAR(conf[r], want.conf[r], 1e-6) << "row " << r;
        }
    }
}

// A model whose next-token-prediction block was left out at load has no head to draft with: the context
// of that kind is refused with a message instead of ending the process in the first graph.
// The same for a block offset past the file's blocks: the decode fails, the process goes on.
TEST(speculative_heads, mtp_context_without_its_block_is_refused) {
    struct load_case {
        const char * arch;
        void (*spec)(tiny_model_spec &, uint32_t);
        uint32_t     n_nextn;
        bool         load_mtp;
        int32_t      offset;
        const char * message;
        const char * why;
    };
    const load_case cases[] = {
        { "hy_v3", tiny_model_spec_hy_v3, 1, false, 0, "MTP block missing nextn.eh_proj", "the block skipped at load: no context" },
        { "hy_v3", tiny_model_spec_hy_v3, 1, true, 1, "nextn_layer_offset out of range [0, n_layer_nextn)",
          "one block, offset 1: the decode fails" },
        { "deepseek32", tiny_model_spec_deepseek32, 1, false, 0, "MTP block missing nextn.eh_proj",
          "the block skipped at load: no context" },
        { "deepseek32", tiny_model_spec_deepseek32, 0, true, 0, "context type MTP requested but model doesn't contain MTP layers",
          "a file without blocks: no context" },
        { "deepseek32", tiny_model_spec_deepseek32, 2, true, 0, "DEEPSEEK32 MTP currently only supports a single MTP block",
          "two blocks load, but only one drafts: no context" },
        { "deepseek32", tiny_model_spec_deepseek32, 1, true, 1, "nextn_layer_offset out of range [0, n_layer_nextn)",
          "one block, offset 1: the decode fails" },
        { "qwen35", [](tiny_model_spec & s, uint32_t n) { tiny_model_spec_qwen35(s, 4, 2, n); }, 1, false, 0,
          "MTP block missing nextn.eh_proj", "the block skipped at load: no context" },
        { "qwen35", [](tiny_model_spec & s, uint32_t n) { tiny_model_spec_qwen35(s, 4, 2, n); }, 1, true, 1,
          "nextn_layer_offset out of range [0, n_layer_nextn)", "one block, offset 1: the decode fails" },
    };
    for (const load_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.spec(spec, c.n_nextn);
        tiny_model file(spec);
        const std::string path = temp_model("mtp-refused");
        ASSERT_TRUE(file.write(path));
        vomba_model_params mp = vomba_model_default_params();
        mp.load_mtp = c.load_mtp;
        model_ptr model(vomba_model_load_from_file(path.c_str(), mp));
        std::remove(path.c_str());
        ASSERT_NE(model, nullptr);
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx    = 64;
        cp.n_batch  = 64;
        cp.n_ubatch = 64;
        cp.ctx_type = VOMBA_CONTEXT_TYPE_MTP;
        log_capture log;
        context_ptr dft(vomba_init_from_model(model.get(), cp));
        if (c.offset == 0) {
            EXPECT_EQ(dft, nullptr);
            EXPECT_TRUE(log.contains(c.message)) << log.text;
            continue;
        }
        ASSERT_NE(dft, nullptr);
        vomba_set_nextn_layer_offset(dft.get(), c.offset);
        vomba_batch b = vomba_batch_init(1, (int32_t) spec.n_embd, 1);
        b.n_tokens     = 1;
        b.token        = (vomba_token *) malloc(sizeof(vomba_token));
        b.token[0]     = 5;
        b.pos[0]       = 0;
        b.n_seq_id[0]  = 1;
        b.seq_id[0][0] = 0;
        b.logits[0]    = 1;
        std::fill(b.embd, b.embd + spec.n_embd, 0.5f);
        EXPECT_NE(vomba_decode(dft.get(), b), 0);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
        vomba_batch_free(b);
    }
}
