// Model and context initialisation from the configuration record, on fixture models written to disk.

#include "common-fixture.h"
#include "common-test-util.h"
#include "fixtures/tiny-model.h"
#include "common.h"
#include "sampling.h"
#include "vorf.h"
#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace {

// A model file for one test, removed at the end of its scope.
struct init_model_file {
    // The process id in the file name keeps test processes that run at the same time from
    // overwriting each other's models. Within one process the name has to tell apart files that
    // exist at the same time. extra_kv can add metadata before the file is written.
    explicit init_model_file(const std::string & name, bool with_vocab = true,
                             const std::function<void(vorf_context *)> & extra_kv = nullptr) {
        info = common_test_write_model(testing::TempDir() + "init-" + name + "-" + std::to_string(getpid()) + ".vorf",
                                       with_vocab, extra_kv);
    }
    ~init_model_file() { std::remove(info.path.c_str()); }
    // A copy would delete the same file in its destructor, possibly while the other object still
    // needs it.
    init_model_file(const init_model_file &) = delete;

    // Also carries the ids of the beginning and end tokens, which later tests compare with what
    // the initialisation used.
    common_test_model info;
};

// A record that loads the file quickly: no memory map, a small context, no fit, no warm-up.
common_params init_params(const std::string & path) {
    common_params p;
    p.model.path            = path;
    p.load_mode             = VOMBA_LOAD_MODE_NONE;
    p.ctx_size              = 128;
    p.batch_size            = 128;
    p.ubatch_size           = 128;
    p.cpu_params.n_threads  = 2;
    // The fit may change parameters and the warm-up runs a decode, so both stay off unless a test
    // is about them.
    p.fit                   = false;
    p.warmup                = false;
    p.flash_attn            = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    return p;
}

} // namespace

// Building the result writes the model's recommended values back into the record that was passed
// in. The checks therefore read p, and each case starts from a fresh record.
TEST(common_init, recommended_sampling_values_fill_what_the_user_left) {
    struct sampling_case {
        const char * key;
        const char * value;
        // A bit mask with one bit per sampling field. A set bit says that the user chose the
        // field, so the model's value must not replace it.
        uint64_t     user_set;
        float        want_temp;
        const char * why;
    };
    // No case changes the temperature itself, so a value that was kept shows up as the default,
    // also where the user's bit is set.
    const common_params_sampling defaults;
    // A value that does not parse as a number, or an empty one, leaves the default in place. The
    // last row sets the temperature bit but recommends top_k, which shows that a bit protects its
    // own field and no other.
    const sampling_case cases[] = {
        { "general.sampling.temp", "0.6", 0, 0.6f, "taken from the model" },
        { "general.sampling.temp", "0.6", COMMON_PARAMS_SAMPLING_CONFIG_TEMP, defaults.temperature, "the user's wins" },
        { "general.sampling.temp", "abc", 0, defaults.temperature, "not a number" },
        { "general.sampling.temp", "", 0, defaults.temperature, "empty value" },
        { "general.sampling.top_k", "7", COMMON_PARAMS_SAMPLING_CONFIG_TEMP, defaults.temperature, "another key" },
    };
    for (const sampling_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.key << "=" << c.value << ": " << c.why);
        init_model_file f("sampling", true, [&](vorf_context * ctx) { vorf_set_val_str(ctx, c.key, c.value); });
        common_params p       = init_params(f.info.path);
        p.sampling.user_set   = c.user_set;
        common_init_result r(p);
        ASSERT_NE(r.context(), nullptr);
        EXPECT_FLOAT_EQ(p.sampling.temperature, c.want_temp);
        if (std::string(c.key) == "general.sampling.top_k") {
            EXPECT_EQ(p.sampling.top_k, 7);
        }
    }
}

// A recommended number is checked against the known versions before it is taken. A rejected one
// leaves the record at 0.
TEST(common_init, recommended_mirostat_version_outside_the_known_ones_is_ignored) {
    const struct {
        const char * value;
        int32_t      want;
        const char * why;
    } cases[] = {
        { "2", 2, "a known version is taken" },
        { "3", 0, "past the last version: the sampler chain would stop at its start" },
        { "-1", 0, "a negative version" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        init_model_file f("mirostat", true, [&](vorf_context * ctx) {
            vorf_set_val_str(ctx, "general.sampling.mirostat", c.value);
        });
        common_params p = init_params(f.info.path);
        // The result is dropped at the end of the captured function. Only the record matters here,
        // and it keeps what the initialisation wrote.
        common_test_captured_log([&] { common_init_result r(p); });
        EXPECT_EQ(p.sampling.mirostat, c.want);
    }
}

// The recommended sequence is one string with semicolons between names. Unknown names are skipped
// and the rest keep their order, so four names give three samplers. The spelling min-p with a
// hyphen is accepted too.
TEST(common_init, recommended_sampler_sequence_goes_through_the_sampler_names) {
    init_model_file f("sequence", true, [](vorf_context * ctx) {
        vorf_set_val_str(ctx, "general.sampling.sequence", "top_k;no-such-sampler;temp;min-p");
        // Stored as a float, where the other tests store strings, so both kinds of metadata value
        // are covered.
        vorf_set_val_f32(ctx, "general.sampling.top_p", 0.5f);
    });
    common_params p = init_params(f.info.path);
    common_test_captured_log([&] { common_init_result r(p); });
    const std::vector<common_sampler_type> want = { COMMON_SAMPLER_TYPE_TOP_K, COMMON_SAMPLER_TYPE_TEMPERATURE,
                                                    COMMON_SAMPLER_TYPE_MIN_P };
    EXPECT_EQ(p.sampling.samplers, want);
    EXPECT_FLOAT_EQ(p.sampling.top_p, 0.5f);

    // Uses the same file again, now with the sampler list marked as the user's. The list must stay
    // the default one although the file recommends another.
    common_params q = init_params(f.info.path);
    q.sampling.user_set = COMMON_PARAMS_SAMPLING_CONFIG_SAMPLERS;
    common_init_result r(q);
    EXPECT_EQ(q.sampling.samplers, common_params_sampling().samplers);
}

TEST(common_init, ignore_eos_without_an_end_token_is_dropped_with_one_warning) {
    init_model_file f("no-eos", false);
    common_params p       = init_params(f.info.path);
    p.sampling.ignore_eos = true;
    // A bias of the user's own, unrelated to the end token. Dropping ignore_eos must not take it
    // along.
    p.sampling.logit_bias = { { 3, 1.5f } };
    const std::string log = common_test_captured_log([&] {
        common_init_result r(p);
        // A failing ASSERT would leave only this inner function and not the test, so EXPECT is
        // used here.
        EXPECT_NE(r.context(), nullptr);
    });
    const std::string line = "vocab does not have an EOS token, ignoring --ignore-eos";
    const size_t      at   = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // Searches again from just behind the start of the first hit, so a second copy of the message
    // anywhere later in the log is found.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged twice:\n" << log;
    EXPECT_FALSE(p.sampling.ignore_eos);
    ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
    EXPECT_TRUE(p.sampling.logit_bias_eog.empty());
}

// The server builds the result again from the same record after every sleep: the end-of-generation
// biases used to be appended on each build, so both lists grew with every wake.
TEST(common_init, eog_biases_do_not_grow_over_repeated_initialisations) {
    init_model_file f("eog");
    common_params p       = init_params(f.info.path);
    p.sampling.ignore_eos = true;
    p.sampling.logit_bias = { { 5, 2.0f } };
    // The list sizes are recorded after each build and compared with three copies of the first
    // one. With one end token the combined list should read 2, 2, 2, where a list that is appended
    // to would read 2, 3, 4.
    std::vector<size_t> lengths;
    std::vector<size_t> eog_lengths;
    for (int i = 0; i < 3; ++i) {
        // The result is destroyed at the end of each pass while the record lives on, so the second
        // and third builds start from lists that an earlier build has already filled.
        common_init_result r(p);
        ASSERT_NE(r.context(), nullptr);
        lengths.push_back(p.sampling.logit_bias.size());
        eog_lengths.push_back(p.sampling.logit_bias_eog.size());
    }
    EXPECT_EQ(lengths, std::vector<size_t>(3, lengths[0]));
    EXPECT_EQ(eog_lengths, std::vector<size_t>(3, eog_lengths[0]));
    ASSERT_GE(p.sampling.logit_bias_eog.size(), 1u);
    // The combined list is the user's single bias followed by one entry per end-of-generation
    // token.
    ASSERT_EQ(p.sampling.logit_bias.size(), 1 + p.sampling.logit_bias_eog.size());
    EXPECT_EQ(p.sampling.logit_bias[0].token, 5) << "the user's bias stays first";
    for (const vomba_logit_bias & b : p.sampling.logit_bias_eog) {
        // A bias of minus infinity makes a token impossible to pick. isinf is true for both signs,
        // so the sign needs its own check.
        EXPECT_TRUE(std::isinf(b.bias) && b.bias < 0);
    }
    EXPECT_EQ(p.sampling.logit_bias_eog[0].token, f.info.eos);

    // without ignore_eos the list of biases is the user's only, also after an earlier build with it
    p.sampling.ignore_eos = false;
    common_init_result r(p);
    // The entries added by the earlier builds have to be taken out again when the option is off.
    // Otherwise the end tokens would stay blocked for good.
    ASSERT_EQ(p.sampling.logit_bias.size(), 1u);
    EXPECT_EQ(p.sampling.logit_bias[0].token, 5);
}

TEST(common_init, one_sampler_per_sequence) {
    init_model_file f("parallel");
    common_params p = init_params(f.info.path);
    p.n_parallel    = 4;
    common_init_result r(p);
    ASSERT_NE(r.context(), nullptr);
    for (int i = 0; i < 4; ++i) {
        EXPECT_NE(r.sampler(i), nullptr) << i;
    }
    // Valid sequence numbers run from 0 to n_parallel - 1, here 0 to 3. The numbers just outside
    // the range on both sides give null and not an access past the list.
    EXPECT_EQ(r.sampler(4), nullptr);
    EXPECT_EQ(r.sampler(-1), nullptr);
    // The sequences must not share a sampler, since what one has accepted would then influence the
    // other.
    EXPECT_NE(r.sampler(0), r.sampler(1));
    r.reset_samplers();
    EXPECT_TRUE(r.lora().empty());
}

// A result object exists even when loading stopped early. What was not created is reported as
// null, so a caller has to test the model and the context and not just the result pointer.
TEST(common_init, model_only_and_failed_loads) {
    init_model_file f("only");
    {
        common_params p = init_params(f.info.path);
        // The second argument stops the initialisation after the model, so there is neither a
        // context nor a sampler, not even for sequence 0.
        common_init_result r(p, true);
        EXPECT_NE(r.model(), nullptr);
        EXPECT_EQ(r.context(), nullptr);
        EXPECT_EQ(r.sampler(0), nullptr);
    }
    {
        // Nothing was written under this path, so the load itself fails.
        common_params p = init_params(f.info.path + ".missing");
        common_init_result_ptr r;
        const std::string log = common_test_captured_log([&] { r = common_init_from_params(p); });
        EXPECT_EQ(r->model(), nullptr);
        EXPECT_EQ(r->context(), nullptr);
        EXPECT_NE(log.find("failed to load model '" + p.model.path + "'"), std::string::npos) << log;
    }
}

TEST(common_init, an_adapter_that_cannot_be_loaded_leaves_no_context) {
    init_model_file f("lora");
    common_params p = init_params(f.info.path);
    p.lora          = { { f.info.path + ".adapter", 1.0f, "", "", nullptr },
                        { f.info.path + ".second", 1.0f, "", "", nullptr } };
    common_init_result_ptr r;
    const std::string log = common_test_captured_log([&] { r = common_init_from_params(p); });
    // The model was loaded before the adapters were tried and stays available. Only the null
    // context tells the caller that the initialisation failed.
    EXPECT_NE(r->model(), nullptr);
    EXPECT_EQ(r->context(), nullptr);
    EXPECT_NE(log.find("failed to load lora adapter '" + p.lora[0].path + "'"), std::string::npos) << log;
    // Loading stops at the first adapter that fails, so the path of the second must not appear in
    // the log at all.
    EXPECT_EQ(log.find(p.lora[1].path), std::string::npos) << "later adapters are not tried:\n" << log;
    EXPECT_NE(log.find("failed to create context with model '" + p.model.path + "'"), std::string::npos) << log;
}

namespace {
// The token ids of every lookup in the token embedding matrix, in compute order.
struct token_probe {
    // One inner list per lookup, so the number of lists gives the number of lookups and each list
    // gives the tokens of one.
    std::vector<std::vector<int32_t>> lookups;

    // Evaluation callback of the engine. With ask set it says whether it wants to see the tensor,
    // and without it reads the computed one. The same test is made in both calls, so other tensors
    // are ignored in either. Returning true at the end lets the computation go on.
    static bool cb(zarn_tensor * t, bool ask, void * ud) {
        // The null check has to come before the name is read, because the operands are tested from
        // left to right. The name is turned into a string so that its text is compared and not its
        // address.
        const bool is_lookup = t->op == ZARN_OP_GET_ROWS && t->src[0] != nullptr &&
                               std::string(t->src[0]->name) == "token_embd.weight";
        if (ask) {
            return is_lookup;
        }
        if (is_lookup) {
            // The second source of the lookup holds the token ids as 32-bit integers, and its
            // first dimension is their number. Two tokens give a list of 2 and a read of 8 bytes.
            std::vector<int32_t> ids((size_t) t->src[1]->ne[0]);
            // The ids are copied through the backend, since a tensor's data need not lie in memory
            // that the host can read directly.
            zarn_backend_tensor_get(t->src[1], ids.data(), 0, ids.size() * sizeof(int32_t));
            static_cast<token_probe *>(ud)->lookups.push_back(ids);
        }
        return true;
    }
};
} // namespace

TEST(common_init, warm_up_decodes_the_beginning_and_end_tokens_or_token_0) {
    struct warmup_case {
        bool        with_vocab;
        const char * why;
    };
    const warmup_case cases[] = {
        { true, "beginning and end tokens" },
        { false, "a vocabulary without either: token 0" },
    };
    for (const warmup_case & c : cases) {
        SCOPED_TRACE(c.why);
        init_model_file f("warmup", c.with_vocab);
        // The context keeps the address of this object for its callback. It is declared before the
        // result and so destroyed after it, which keeps the address valid for as long as the
        // context exists.
        token_probe probe;
        common_params p           = init_params(f.info.path);
        // Turns the warm-up back on, as init_params switches it off. It is the only decode in this
        // test.
        p.warmup                  = true;
        p.eval_callback           = token_probe::cb;
        p.eval_callback_user_data = &probe;
        common_init_result_ptr r  = common_init_from_params(p);
        ASSERT_NE(r->context(), nullptr);
        const std::vector<int32_t> want =
            c.with_vocab ? std::vector<int32_t>{ f.info.bos, f.info.eos } : std::vector<int32_t>{ 0 };
        // A single lookup means that the warm-up put its tokens into one batch. The comparison
        // below also fixes their order, beginning before end.
        ASSERT_EQ(probe.lookups.size(), 1u);
        EXPECT_EQ(probe.lookups[0], want);
        // -1 is the answer for a sequence that holds no positions. Without the clearing, the first
        // real prompt would follow the warm-up tokens.
        EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(r->context()), 0), -1) << "memory cleared after";
    }
}

// Covers only the translation from the record to the engine's parameters, so no model file is
// needed.
TEST(common_init, engine_parameters_from_the_record) {
    common_params p;
    p.cpu_params.n_threads       = 3;
    p.cpu_params_batch.n_threads = -1;
    // The engine's field is unsigned, so a plain conversion of -5 would give 4294967291. The
    // expected result is 0.
    p.n_outputs_max              = -5;
    p.n_parallel                 = 2;
    p.no_repack                  = true;
    p.speculative.types          = { COMMON_SPECULATIVE_TYPE_DRAFT_MTP };
    p.speculative.draft.n_max    = 6;
    // The overrides are handed over as a bare pointer without a length. An entry with an empty key
    // marks the end of the list, and here it is the only entry.
    p.kv_overrides.emplace_back();
    p.kv_overrides.back().key[0] = 0;

    const vomba_context_params cp = common_context_params_to_vomba(p);
    EXPECT_EQ(cp.n_threads_batch, 3) << "an unset batch count follows generation";
    EXPECT_EQ(cp.n_outputs_max, 0u);
    EXPECT_EQ(cp.n_seq_max, 2u);
    // The count follows the draft length n_max, which is 6 here.
    EXPECT_EQ(cp.n_rs_seq, 6u) << "a draft head keeps rollback states";

    const vomba_model_params mp = common_model_params_to_vomba(p);
    EXPECT_TRUE(mp.load_mtp);
    EXPECT_FALSE(mp.use_extra_bufts);
    // The engine's parameters point into the record's own vector, so the record has to outlive
    // them and the vector must not be changed in between.
    EXPECT_EQ(mp.kv_overrides, p.kv_overrides.data());
    EXPECT_EQ(mp.tensor_buft_overrides, nullptr) << "an empty list is no list";
    EXPECT_EQ(mp.devices, nullptr);

    // n_max is still 6 here. An n-gram type has no draft head in the model, so the rollback states
    // and the extra head both have to go away.
    p.speculative.types = { COMMON_SPECULATIVE_TYPE_NGRAM_SIMPLE };
    EXPECT_EQ(common_context_params_to_vomba(p).n_rs_seq, 0u);
    EXPECT_FALSE(common_model_params_to_vomba(p).load_mtp);
}

// MODEL_ENDPOINT comes before HF_ENDPOINT, and the address handed back ends in a slash, so that a
// path can be appended to it directly.
TEST(common_init, model_endpoint_from_the_environment) {
    struct endpoint_case {
        const char * model_endpoint;
        const char * hf_endpoint;
        std::string  want;
        const char * why;
    };
    // An empty expected value stands for the built-in address. For that row only the form is
    // checked, not the address itself.
    const endpoint_case cases[] = {
        { "http://hub.local", "http://other/", "http://hub.local/", "a slash is added" },
        { "http://hub.local/", nullptr, "http://hub.local/", "kept as it is" },
        { nullptr, "http://mirror", "http://mirror/", "the second variable" },
        { nullptr, nullptr, "", "the built-in address" },
    };
    for (const endpoint_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Both variables are given in every case, also as null, so that a value from the shell
        // that runs the tests cannot decide the result.
        common_test_env a("MODEL_ENDPOINT", c.model_endpoint);
        common_test_env b("HF_ENDPOINT", c.hf_endpoint);
        const std::string got = common_get_model_endpoint();
        if (c.want.empty()) {
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), '/');
        } else {
            EXPECT_EQ(got, c.want);
        }
    }
}

TEST(common_init, the_fit_runs_before_the_load_and_loading_goes_on_whatever_it_found) {
    struct fit_case {
        uint64_t     margin;
        const char * want_log;
        const char * why;
    };
    // The second margin is 2 to the power of 62 bytes, more than any machine has, so the fit fails
    // wherever the test runs.
    const fit_case cases[] = {
        { 1024 * 1024, "common_fit_params: successfully fit params to free device memory", "the margin is met" },
        { uint64_t(1) << 62, "common_fit_params: failed to fit params to free device memory", "it cannot fit" },
    };
    init_model_file f("fit");
    // The same file loaded without the fit gives the context size that the fitted loads are
    // compared with.
    common_params   unfitted = init_params(f.info.path);
    common_init_result plain(unfitted);
    ASSERT_NE(plain.context(), nullptr);
    for (const fit_case & c : cases) {
        SCOPED_TRACE(c.why);
        common_params p     = init_params(f.info.path);
        p.fit               = true;
        p.fit_params_target = { c.margin };
        // The messages looked for below need the detail level. The old level is put back right
        // after the load and before the checks, so that a failing one cannot leave the log verbose
        // for later tests.
        const int old       = common_log_get_verbosity_thold();
        common_log_set_verbosity_thold(LOG_LEVEL_DETAIL);
        common_init_result_ptr r;
        const std::string log = common_test_captured_log([&] { r = common_init_from_params(p); });
        common_log_set_verbosity_thold(old);
        // Holds for both cases: a failed fit is logged, and the load goes on with the parameters
        // it has.
        EXPECT_NE(r->context(), nullptr);
        EXPECT_NE(log.find("fitting params to device memory ..."), std::string::npos) << log;
        EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        EXPECT_EQ(vomba_n_ctx(r->context()), vomba_n_ctx(plain.context())) << "the user's context size stays";
    }
}

TEST(common_init, reranking_needs_a_beginning_and_an_end_or_separator_token) {
    // an encoder with a classifier head (rank pooling needs one), without a vocabulary
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "bert");
    tiny_model_spec_bert(spec);
    spec.opt.cls_head = true;
    const std::string path = testing::TempDir() + "init-rerank-" + std::to_string(getpid()) + ".vorf";
    ASSERT_TRUE(tiny_model(spec).write(path));
    // Deletes the file on every way out of the test, also when an ASSERT returns early. Because r
    // is declared later, it is destroyed first, so the model is released before its file goes.
    struct remove_file {
        std::string path;
        ~remove_file() { std::remove(path.c_str()); }
    } f { path };
    common_params p = init_params(path);
    p.pooling       = VOMBA_POOLING_TYPE_RANK;
    p.embedding     = true;
    // The warm-up is on here, so this also runs a decode on an encoder that has no vocabulary.
    p.warmup        = true;
    common_init_result_ptr r;
    const std::string log = common_test_captured_log([&] { r = common_init_from_params(p); });
    // The missing tokens lead to warnings only. The context is still created, so a caller learns
    // from the log alone that reranking will not work.
    ASSERT_NE(r->context(), nullptr) << log;
    EXPECT_NE(log.find("vocab does not have a  BOS token, reranking will not work"), std::string::npos) << log;
    EXPECT_NE(log.find("vocab does not have an EOS token, SEP token, or rerank prompt. Reranking will not work"),
              std::string::npos)
        << log;
}
