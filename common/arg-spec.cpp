/*
 * Registers a group of command-line options, many with an environment variable, covering
 * control-vector inputs, benchmark output format, logging, offline mode and speculative decoding.
 * The one exported function builds common_arg objects from flag names, help text and a handler,
 * and passes them to common_arg_add; it parses nothing itself. When an option is met later, its
 * handler writes into the common_params it is given or changes the logger directly. Bad values are
 * refused by throwing std::invalid_argument, in a handler or in the static helpers that several
 * handlers share. Help texts quote defaults read from ctx.params at registration, so this has to
 * run before parsed values are written there.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
// Giving a macro a second, different value without removing the first is ill-formed, while
// removing one that was never defined is allowed, so the pair works in both kinds of build. It
// stands ahead of the includes so that their code sees this file's value. The static helpers below
// share that joint unit too, so their names must not clash with those in the other sources.
#define ZARN_FILE "common/arg-spec"
#include "arg-internal.h"

#include "log.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Control-vector and benchmark outputs, logging, offline mode, speculative decoding

static void set_draft_threads(int & field, int v) {
    // Zero and negative counts both mean "pick for me": on -td 0 the field gets the hardware
    // thread count, on -td 6 it gets 6. When the option is absent this never runs and the field
    // keeps its earlier value.
    field = v <= 0 ? common_arg_hardware_threads() : v;
}

// Shared by the mask and range options, for both the generation and the batch settings; cp selects
// which set is changed. The caller supplies the error text.
static void set_draft_mask(common_cpu_params & cp, const std::string & v, bool range, const char * error) {
    // Marks the mask as explicitly set. The mask and the range options both raise this one flag,
    // since they fill the same cpumask.
    cp.mask_valid = true;
    // The range flag picks the syntax: true reads text of the form lo-hi, such as 0-3, and false
    // reads an affinity mask. Both parsers write into the same cp.cpumask and report failure by
    // returning false.
    const bool ok = range ? common_parse_cpu_range(v, cp.cpumask) : common_parse_cpu_mask(v, cp.cpumask);
    if (!ok) {
        // A failed parse becomes an exception, because a handler returns nothing and has no other
        // way to report a bad value.
        throw std::invalid_argument(error);
    }
}

// The range check has to come before the cast in this helper: converting an int to the enum would
// accept numbers that name no priority. Values 0 to 3 pass, matching the 0-normal to 3-realtime
// list in the help text; -1 and 4 throw and leave cp.priority unchanged.
static void set_draft_prio(common_cpu_params & cp, int v) {
    if (v < 0 || v > 3) {
        throw std::invalid_argument("invalid value");
    }
    // Relies on the enum's numbering agreeing with the numbers offered to the user. If the enum
    // gains a level or is renumbered, the bounds above and the help of both priority options must
    // change with it.
    cp.priority = (enum zarn_sched_priority) v;
}

// The n-gram settings are 16-bit; a value past 1024 is refused before it could wrap.
static uint16_t ngram_size(int v, const char * error) {
    // Zero is refused as well as negative numbers, so an n-gram length is at least 1. Both ends
    // are inclusive: 1 and 1024 are accepted, 0 and 1025 throw with the caller's message, which
    // tells size N from size M.
    if (v < 1 || v > 1024) {
        throw std::invalid_argument(error);
    }
    // Lossless, since the largest accepted value, 1024, is well below the 16-bit limit of 65535.
    return (uint16_t) v;
}

// Hit counts have their own check because they may use the full 16-bit range, unlike the lengths,
// which stop at 1024. The two ends have separate messages, so the user learns which limit was
// crossed.
static uint16_t ngram_min_hits(int v) {
    if (v < 1) {
        throw std::invalid_argument("ngram min hits must be at least 1");
    }
    // 65535 is the largest uint16_t. Without this test 65536 would be stored as 0 and 65537 as 1,
    // turning a very strict setting into a very loose one.
    if (v > 65535) {
        throw std::invalid_argument("ngram min hits must be at most 65535");
    }
    return (uint16_t) v;
}

// Each option is added by a statement of its own, in the order written here. The handlers capture
// nothing and work on the common_params passed to them, so they do not depend on this function's
// locals after it returns; params is used here for the default values in help texts and for one
// assertion.
void common_arg_register_logging_spec(common_params_context & ctx) {
    common_params & params = ctx.params;
    // Takes the option by value, so the temporary built in each call can be moved on into the
    // registry rather than copied. Capturing by reference is fine because neither this lambda nor
    // the next outlives the function.
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };
    // The same path as add, but the option is marked through set_spec first. Use this one for a
    // new speculative option that should carry the mark.
    const auto add_spec = [&](common_arg a) { common_arg_add(ctx, std::move(a.set_spec())); };
    using ex_list = std::initializer_list<enum vomba_example>;
    // Named lists keep the tool sets of the many draft options the same. An initializer_list does
    // not own its elements; initialising a named variable directly from braces keeps the backing
    // array alive as long as the variable, here until the function returns.
    const ex_list spec_tools = { VOMBA_EXAMPLE_SPECULATIVE, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT };
    // The spec_tools set plus the lookup example, used for the draft length options and for the
    // removed flags that used to set them.
    const ex_list spec_lookup_tools = { VOMBA_EXAMPLE_SPECULATIVE, VOMBA_EXAMPLE_LOOKUP, VOMBA_EXAMPLE_SERVER,
                                        VOMBA_EXAMPLE_CHAT };
    const ex_list cvector = { VOMBA_EXAMPLE_CONTROL_VECTOR };

    // The default shown is copied into the help string now, by formatting. Changing
    // params.positive_file afterwards does not alter the text.
    add(common_arg({ "--positive-file" }, "FNAME",
                   common_string_format("positive prompts file, one prompt per line (default: '%s')",
                                        params.positive_file.c_str()),
                   [](common_params & p, const std::string & v) { p.positive_file = v; })
            .set_examples(cvector));
    add(common_arg({ "--negative-file" }, "FNAME",
                   common_string_format("negative prompts file, one prompt per line (default: '%s')",
                                        params.negative_file.c_str()),
                   [](common_params & p, const std::string & v) { p.negative_file = v; })
            .set_examples(cvector));
    add(common_arg({ "--pca-batch" }, "N",
                   common_string_format("batch size used for PCA. Larger batch runs faster, but uses more memory "
                                        "(default: %d)",
                                        params.pca_batch),
                   [](common_params & p, int v) { p.pca_batch = v; })
            .set_examples(cvector));
    add(common_arg({ "--pca-iter" }, "N",
                   common_string_format("number of iterations used for PCA (default: %d)", params.pca_iter),
                   [](common_params & p, int v) { p.pca_iter = v; })
            .set_examples(cvector));
    add(common_arg({ "--method" }, "{pca, mean}", "dimensionality reduction method to be used (default: pca)",
                   [](common_params & p, const std::string & v) {
                       // The choice is stored as a number, 0 for pca and 1 for mean, so code
                       // reading p.method must use the same mapping. The comparison is exact and
                       // case-sensitive: "PCA" is refused.
                       if (v == "pca") {
                           p.method = 0;
                       } else if (v == "mean") {
                           p.method = 1;
                       } else {
                           throw std::invalid_argument("invalid value");
                       }
                   })
            .set_examples(cvector));
    add(common_arg({ "--output-format" }, "{md,jsonl}", "output format for batched-bench results (default: md)",
                   [](common_params & p, const std::string & v) {
                       // Two names map onto one bool, which is enough while there are two formats.
                       // A third would need a wider field as well as another branch here. Unknown
                       // names throw instead of falling back to md.
                       if (v == "md") {
                           p.output_format_jsonl = false;
                       } else if (v == "jsonl") {
                           p.output_format_jsonl = true;
                       } else {
                           throw std::invalid_argument("invalid value");
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    // Acts on the main log as soon as the handler runs and stores nothing in common_params, so
    // later code cannot learn from the params that logging was paused.
    add(common_arg({ "--log-disable" }, "Log disable", [](common_params &) { common_log_pause(common_log_main()); }));
    add(common_arg({ "--log-file" }, "FNAME", "Log to file",
                   [](common_params &, const std::string & v) {
                       // The logger is given the file first and the probe follows. The probe only
                       // decides whether to print a warning; it does not undo this call.
                       common_log_set_file(common_log_main(), v.c_str());
                       // the logger drops a file it cannot open without a word; say so, since no log would appear
                       FILE * probe = fopen(v.c_str(), "a");
                       // Opening for append leaves existing content in place, where write mode
                       // would truncate the log that was just set. Append mode also creates a
                       // missing file. A failure is a warning and not an exception, so the program
                       // carries on without the file.
                       if (probe == nullptr) {
                           fprintf(stderr, "warning: failed to open log file '%s': %s\n", v.c_str(), strerror(errno));
                       } else {
                           // The probe handle is opened only for the test, so it is closed at
                           // once; the logger does not use it.
                           fclose(probe);
                       }
                   })
            .set_env("VOMBA_ARG_LOG_FILE"));
    add(common_arg({ "--log-prompts-dir" }, "PATH",
                   "Log prompts to directory (auto-created if not present; only used for debugging, default: disabled)",
                   [](common_params & p, const std::string & v) {
                       // Keeps the path exactly as the user typed it, while the slash added below
                       // goes only into the local copy. It is stored before the directory is
                       // created, so it stays set even when creation fails.
                       p.log_prompts_dir = v;
                       std::string dir   = v;
                       // The empty test must come first, because back() on an empty string is
                       // undefined. For "out/prompts" the copy becomes "out/prompts/"; a path that
                       // already ends in a slash is not given a second one.
                       if (!dir.empty() && dir.back() != '/') {
                           dir += '/';
                       }
                       // The directory test runs only if creation reported success, and catches a
                       // path that still is not a directory. Either failure prints a warning and
                       // parsing goes on, as with the log file.
                       if (!common_fs_create_directory_with_parents(dir) || !common_fs_is_directory(v)) {
                           fprintf(stderr, "warning: failed to create prompts-log-dir '%s': %s\n", v.c_str(),
                                   strerror(errno));
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--log-colors" }, "[on|off|auto]",
                   "Set colored logging ('on', 'off', or 'auto', default: 'auto')\n'auto' enables colors when output is "
                   "to a terminal",
                   [](common_params &, const std::string & v) {
                       // The three word tests run in order and the first match wins. Text matching
                       // none of them throws, so a typing error is not silently taken as auto.
                       if (common_arg_utils::is_truthy(v)) {
                           common_log_set_colors(common_log_main(), LOG_COLORS_ENABLED);
                       } else if (common_arg_utils::is_falsey(v)) {
                           common_log_set_colors(common_log_main(), LOG_COLORS_DISABLED);
                       } else if (common_arg_utils::is_autoy(v)) {
                           common_log_set_colors(common_log_main(), LOG_COLORS_AUTO);
                       } else {
                           throw std::invalid_argument(
                               common_string_format("error: unknown value for --log-colors: '%s'\n", v.c_str()));
                       }
                   })
            .set_env("VOMBA_ARG_LOG_COLORS"));
    add(common_arg({ "-v", "--verbose", "--log-verbose" },
                   "Set verbosity level to infinity (i.e. log all messages, useful for debugging)",
                   [](common_params & p) {
                       // Records the level in the params and also sets the logger's threshold at
                       // once, so messages produced during the rest of the parsing already follow
                       // it. INT32_MAX works as infinity because no 32-bit level is higher.
                       p.verbosity = INT32_MAX;
                       common_log_set_verbosity_thold(INT32_MAX);
                   }));
    add(common_arg({ "--offline" }, "Offline mode: forces use of cache, prevents network access",
                   [](common_params & p) { p.offline = true; })
            .set_env("VOMBA_ARG_OFFLINE")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-lv", "--verbosity", "--log-verbosity" }, "N",
                   common_string_format("Set the verbosity threshold. Messages with a higher verbosity will be ignored. "
                                        "Values:\n - 0: generic output\n - 1: error\n - 2: warning\n - 3: info\n - 4: "
                                        "trace (more info)\n - 5: debug\n(default: %d)\n",
                                        params.verbosity),
                   [](common_params & p, int v) {
                       // Writes the same two places as --verbose and they must stay in step. If
                       // both options are given, the handler that runs last decides: -v followed
                       // by -lv 3 ends at 3.
                       p.verbosity = v;
                       common_log_set_verbosity_thold(v);
                   })
            .set_env("VOMBA_ARG_LOG_VERBOSITY"));
    // The second name list holds the negated form, and one handler serves both: v is true for
    // --log-prefix and false for --no-log-prefix. The timestamps option below and the backend
    // sampling option use the same form.
    add(common_arg({ "--log-prefix" }, { "--no-log-prefix" }, "Enable prefix in log messages",
                   [](common_params &, bool v) { common_log_set_prefix(common_log_main(), v); })
            .set_env("VOMBA_ARG_LOG_PREFIX"));
    add(common_arg({ "--log-timestamps" }, { "--no-log-timestamps" }, "Enable timestamps in log messages",
                   [](common_params &, bool v) { common_log_set_timestamps(common_log_main(), v); })
            .set_env("VOMBA_ARG_LOG_TIMESTAMPS"));

    // Fills only the repository name of the draft model. The file name within it is a separate
    // field, hf_file, which --spec-draft-model writes.
    add_spec(common_arg({ "--spec-draft-hf", "-hfd", "-hfrd", "--hf-repo-draft" }, "<user>/<model>[:quant]",
                        "Same as --hf-repo, but for the draft model (default: unused)",
                        [](common_params & p, const std::string & v) { p.speculative.draft.model.hf_repo = v; })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_HF_REPO")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-threads", "-td", "--threads-draft" }, "N",
                        "number of threads to use during generation (default: same as --threads)",
                        [](common_params & p, int v) { set_draft_threads(p.speculative.draft.cpu_params.n_threads, v); })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-threads-batch", "-tbd", "--threads-batch-draft" }, "N",
                        "number of threads to use during batch and prompt processing (default: same as "
                        "--threads-draft)",
                        [](common_params & p, int v) {
                            // Batch and prompt processing has its own cpu_params_batch, separate
                            // from the cpu_params used for generation. This handler does not copy
                            // anything from --threads-draft; if the option is not given, the batch
                            // field is simply left alone.
                            set_draft_threads(p.speculative.draft.cpu_params_batch.n_threads, v);
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-cpu-mask", "-Cd", "--cpu-mask-draft" }, "M",
                        "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
                        [](common_params & p, const std::string & v) {
                            // The false argument selects the mask syntax; the range option that
                            // follows passes true and targets the same cpumask.
                            set_draft_mask(p.speculative.draft.cpu_params, v, false, "invalid cpumask");
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-cpu-range", "-Crd", "--cpu-range-draft" }, "lo-hi",
                        "Ranges of CPUs for affinity. Complements --cpu-mask-draft",
                        [](common_params & p, const std::string & v) {
                            set_draft_mask(p.speculative.draft.cpu_params, v, true, "invalid range");
                        })
                 .set_examples(spec_tools));
    // The number is reduced to a bool by comparing it with zero, so 1, 2 and -1 all turn strict
    // placement on and only 0 turns it off.
    add_spec(common_arg({ "--spec-draft-cpu-strict", "--cpu-strict-draft" }, "<0|1>",
                        "Use strict CPU placement for draft model (default: same as --cpu-strict)",
                        [](common_params & p, int v) { p.speculative.draft.cpu_params.strict_cpu = v != 0; })
                 .set_examples(spec_tools));
    // The priority is an enum, so it is cast to int to match the %d in the format string.
    add_spec(common_arg({ "--spec-draft-prio", "--prio-draft" }, "N",
                        common_string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, "
                                             "3-realtime (default: %d)\n",
                                             (int) params.speculative.draft.cpu_params.priority),
                        [](common_params & p, int v) { set_draft_prio(p.speculative.draft.cpu_params, v); })
                 .set_examples(spec_tools));
    // Unlike strict placement, the value is kept as a number and not reduced to a bool.
    add_spec(common_arg({ "--spec-draft-poll", "--poll-draft" }, "<0|1>",
                        "Use polling to wait for draft model work (default: same as --poll)",
                        [](common_params & p, int v) { p.speculative.draft.cpu_params.poll = (uint32_t) v; })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-cpu-mask-batch", "-Cbd", "--cpu-mask-batch-draft" }, "M",
                        "Draft model CPU affinity mask. Complements cpu-range-draft (default: same as --cpu-mask)",
                        [](common_params & p, const std::string & v) {
                            set_draft_mask(p.speculative.draft.cpu_params_batch, v, false, "invalid cpumask");
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-cpu-range-batch", "-Crbd", "--cpu-range-batch-draft" }, "lo-hi",
                        "Ranges of CPUs for affinity. Complements --cpu-mask-batch-draft",
                        [](common_params & p, const std::string & v) {
                            set_draft_mask(p.speculative.draft.cpu_params_batch, v, true, "invalid cpumask");
                        })
                 .set_examples({ VOMBA_EXAMPLE_SPECULATIVE }));
    add_spec(common_arg({ "--spec-draft-cpu-strict-batch", "--cpu-strict-batch-draft" }, "<0|1>",
                        "Use strict CPU placement for draft model (default: --cpu-strict-draft)",
                        [](common_params & p, int v) { p.speculative.draft.cpu_params_batch.strict_cpu = v != 0; })
                 .set_examples(spec_tools));
    // Uses the same 0 to 3 check as --spec-draft-prio but changes only the batch settings, so the
    // two priorities can differ. The default in the help text is likewise read from
    // cpu_params_batch.
    add_spec(common_arg({ "--spec-draft-prio-batch", "--prio-batch-draft" }, "N",
                        common_string_format("set draft process/thread priority : 0-normal, 1-medium, 2-high, "
                                             "3-realtime (default: %d)\n",
                                             (int) params.speculative.draft.cpu_params_batch.priority),
                        [](common_params & p, int v) { set_draft_prio(p.speculative.draft.cpu_params_batch, v); })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-poll-batch", "--poll-batch-draft" }, "<0|1>",
                        "Use polling to wait for draft model work (default: --poll-draft)",
                        [](common_params & p, int v) { p.speculative.draft.cpu_params_batch.poll = (uint32_t) v; })
                 .set_examples(spec_tools));
    // The allowed names are listed by a function when the help is built, so they are not repeated
    // by hand here. The handler turns the chosen name into a type value, and the default is turned
    // back into a name for display.
    add(common_arg({ "--spec-draft-type-k", "-ctkd", "--cache-type-k-draft" }, "TYPE",
                   common_string_format("KV cache data type for K for the draft model\nallowed values: %s\n(default: "
                                        "%s)",
                                        common_get_all_kv_cache_types().c_str(),
                                        zarn_type_name(params.speculative.draft.cache_type_k)),
                   [](common_params & p, const std::string & v) {
                       p.speculative.draft.cache_type_k = common_arg_kv_cache_type_from_str(v);
                   })
            .set_env("VOMBA_ARG_SPEC_DRAFT_CACHE_TYPE_K"));
    // K and V are held in two fields, so this option and the previous one can be set to different
    // types; setting one does not touch the other.
    add(common_arg({ "--spec-draft-type-v", "-ctvd", "--cache-type-v-draft" }, "TYPE",
                   common_string_format("KV cache data type for V for the draft model\nallowed values: %s\n(default: "
                                        "%s)",
                                        common_get_all_kv_cache_types().c_str(),
                                        zarn_type_name(params.speculative.draft.cache_type_v)),
                   [](common_params & p, const std::string & v) {
                       p.speculative.draft.cache_type_v = common_arg_kv_cache_type_from_str(v);
                   })
            .set_env("VOMBA_ARG_SPEC_DRAFT_CACHE_TYPE_V"));
    add_spec(common_arg({ "--spec-draft-override-tensor", "-otd", "--override-tensor-draft" },
                        "<tensor name pattern>=<buffer type>,...", "override tensor buffer type for draft model",
                        [](common_params & p, const std::string & v) {
                            // The parser is handed the override list itself. The two MoE options
                            // below work on the same list, so the three flags can be combined on
                            // one command line.
                            common_arg_parse_tensor_buffer_overrides(v, p.speculative.draft.tensor_buft_overrides);
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-cpu-moe", "-cmoed", "--cpu-moe-draft" },
                        "keep all Mixture of Experts (MoE) weights in the CPU for the draft model",
                        [](common_params & p) {
                            // Appends one entry that pairs the expert weight pattern with the CPU
                            // buffer type, leaving earlier entries in place. Giving the flag twice
                            // adds the same entry twice.
                            p.speculative.draft.tensor_buft_overrides.push_back(
                                { common_arg_expert_pattern, zarn_backend_cpu_buffer_type() });
                        })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_CPU_MOE")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-n-cpu-moe", "--spec-draft-ncmoe", "-ncmoed", "--n-cpu-moe-draft" }, "N",
                        "keep the Mixture of Experts (MoE) weights of the first N layers in the CPU for the draft model",
                        [](common_params & p, int v) {
                            // A per-layer variant of the option above: v is the number of leading
                            // layers, and the helper works on the same override list.
                            common_arg_add_layer_expert_overrides(v, p.speculative.draft.tensor_buft_overrides);
                        })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_N_CPU_MOE")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-n-max" }, "N",
                        common_string_format("number of tokens to draft for speculative decoding (default: %d)",
                                             params.speculative.draft.n_max),
                        [](common_params & p, int v) { p.speculative.draft.n_max = v; })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_N_MAX")
                 .set_examples(spec_lookup_tools));
    // Sets the lower bound on draft length as a field separate from n_max. An option for either
    // one changes only its own field, so setting the minimum does not move the maximum.
    add_spec(common_arg({ "--spec-draft-n-min" }, "N",
                        common_string_format("minimum number of draft tokens to use for speculative decoding "
                                             "(default: %d)",
                                             params.speculative.draft.n_min),
                        [](common_params & p, int v) { p.speculative.draft.n_min = v; })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_N_MIN")
                 .set_examples(spec_lookup_tools));
    add_spec(common_arg({ "--spec-draft-p-split", "--draft-p-split" }, "P",
                        common_string_format("speculative decoding split probability (default: %.2f)",
                                             (double) params.speculative.draft.p_split),
                        [](common_params & p, const std::string & v) {
                            // Fractions arrive as text and are converted here, because the numeric
                            // handler form used by the other options takes an int and could not
                            // carry 0.25.
                            p.speculative.draft.p_split = common_arg_parse_float(v);
                        })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_P_SPLIT")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-p-min", "--draft-p-min" }, "P",
                        common_string_format("minimum speculative decoding probability (greedy) (default: %.2f)",
                                             (double) params.speculative.draft.p_min),
                        [](common_params & p, const std::string & v) {
                            // Converted the same way as the split probability but kept in its own
                            // field.
                            p.speculative.draft.p_min = common_arg_parse_float(v);
                        })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_P_MIN")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-backend-sampling" }, { "--no-spec-draft-backend-sampling" },
                        common_string_format("offload draft sampling to the backend (default: %s)",
                                             common_arg_enabled_str(params.speculative.draft.backend_sampling)),
                        [](common_params & p, bool v) { p.speculative.draft.backend_sampling = v; })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_BACKEND_SAMPLING")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-device", "-devd", "--device-draft" }, "<dev1,dev2,..>",
                        "comma-separated list of devices to use for offloading the draft model (none = don't "
                        "offload)\nuse --list-devices to see a list of available devices",
                        [](common_params & p, const std::string & v) {
                            // The whole comma-separated list is parsed in one go and assigned, so
                            // a second --device-draft replaces the first list where --spec-type
                            // would add to it.
                            p.speculative.draft.device = common_arg_parse_device_list(v);
                        })
                 .set_examples(spec_tools));
    // The help text below can name only two defaults: -1 prints "auto" and any other value prints
    // "all". A default of 20 would therefore be shown as "all", and the assertion stops that. It
    // tests the value at registration, so running this function again on params that already hold
    // a parsed count of 0 or more would trip it.
    ZARN_ASSERT(params.speculative.draft.n_gpu_layers < 0);
    add_spec(common_arg({ "--spec-draft-ngl", "-ngld", "--gpu-layers-draft", "--n-gpu-layers-draft" }, "N",
                        common_string_format("max. number of draft model layers to store in VRAM, either an exact "
                                             "number, 'auto', or 'all' (default: %s)",
                                             params.speculative.draft.n_gpu_layers == -1 ? "auto" : "all"),
                        [](common_params & p, const std::string & v) {
                            // The option is read as text so that it can accept words as well as
                            // numbers. Negative values stand for the words, -2 for "all" and -1
                            // for "auto", while "20" is stored as 20. The default shown in the
                            // help above depends on the same -1.
                            if (v == "all") {
                                p.speculative.draft.n_gpu_layers = -2;
                            } else if (v == "auto") {
                                p.speculative.draft.n_gpu_layers = -1;
                            } else {
                                p.speculative.draft.n_gpu_layers = common_arg_parse_int(v);
                            }
                            // Checked after the value is stored, and it only warns, so the same
                            // command line still parses on a build or machine without GPU offload.
                            // The messages go to stderr and leave normal output alone.
                            if (!vomba_supports_gpu_offload()) {
                                fprintf(stderr, "warning: no usable GPU found, --gpu-layers-draft option will be "
                                                "ignored\n");
                                fprintf(stderr, "warning: one possible reason is that vombakit was compiled without "
                                                "GPU support\n");
                                fprintf(stderr, "warning: consult docs/build.md for compilation instructions\n");
                            }
                        })
                 .set_env("VOMBA_ARG_N_GPU_LAYERS_DRAFT")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-draft-model", "-md", "--model-draft" }, "FNAME",
                        "draft model for speculative decoding (default: unused)",
                        [](common_params & p, const std::string & v) {
                            // One argument fills both the path and the repository file name, so a
                            // model.gguf given here is available under either field. Any value
                            // that path or hf_file held before is overwritten.
                            p.speculative.draft.model.path    = v;
                            p.speculative.draft.model.hf_file = v;
                        })
                 .set_env("VOMBA_ARG_SPEC_DRAFT_MODEL")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-type" }, common_speculative_all_types_str().c_str(),
                        common_string_format("comma-separated list of types of speculative decoding to use (default: "
                                             "%s)\nngram-mod keeps one n-gram table shared by every slot: one "
                                             "client's text can draft another's\nrequests asking for token "
                                             "probabilities (n_probs, logprobs) are not drafted\n",
                                             common_speculative_type_name_str(params.speculative.types).c_str()),
                        [](common_params & p, const std::string & v) {
                            // The names are converted before the list is touched, so an exception
                            // from the conversion leaves the list unchanged. The result needs a
                            // variable of its own because insert takes two iterators into the same
                            // container, and converting twice would give iterators into two
                            // different ones.
                            const auto types = common_speculative_types_from_names(common_string_split(v, ","));
                            // Appends instead of assigning, so repeated options add up: one
                            // --spec-type with two names and another with a third leave all three
                            // after whatever the list already held. Duplicates are not filtered
                            // here, and order is kept.
                            p.speculative.types.insert(p.speculative.types.end(), types.begin(), types.end());
                        })
                 .set_env("VOMBA_ARG_SPEC_TYPE")
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-mod-n-min" }, "N",
                        common_string_format("minimum number of ngram tokens to use for ngram-based speculative "
                                             "decoding (default: %d)",
                                             params.speculative.ngram_mod_n_min),
                        [](common_params & p, int v) {
                            // Zero is allowed here, unlike in ngram_size, so this handler has its
                            // own check. The test comes before the assignment, so a refused value
                            // such as 1025 leaves the old setting in place.
                            if (v < 0 || v > 1024) {
                                throw std::invalid_argument("ngram n-min must be between 0 and 1024 inclusive");
                            }
                            p.speculative.ngram_mod_n_min = v;
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-mod-n-max" }, "N",
                        common_string_format("maximum number of ngram tokens to use for ngram-based speculative "
                                             "decoding (default: %d)",
                                             params.speculative.ngram_mod_n_max),
                        [](common_params & p, int v) {
                            // Same inclusive limits as the minimum, with its own message so that
                            // the user can tell which of the two options was wrong.
                            if (v < 0 || v > 1024) {
                                throw std::invalid_argument("ngram n-max must be between 0 and 1024 inclusive");
                            }
                            p.speculative.ngram_mod_n_max = v;
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-mod-n-match" }, "N",
                        common_string_format("ngram-mod lookup length (default: %d)", params.speculative.ngram_mod_n_match),
                        [](common_params & p, int v) {
                            // A lookup length has to cover at least one token, so this goes
                            // through ngram_size, where 0 is refused, and not through the 0 to
                            // 1024 check of the two options above.
                            p.speculative.ngram_mod_n_match =
                                ngram_size(v, "ngram size N must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));

    // First of three families, simple, map-k and map-k4v, that have the same three settings: size
    // N for the n-gram looked up, size M for the run drafted, and a minimum hit count. Each family
    // has its own fields, so tuning one leaves the others as they were.
    add_spec(common_arg({ "--spec-ngram-simple-size-n" }, "N",
                        common_string_format("ngram size N for ngram-simple speculative decoding, length of lookup "
                                             "n-gram (default: %d)",
                                             params.speculative.ngram_simple_size_n),
                        [](common_params & p, int v) {
                            p.speculative.ngram_simple_size_n =
                                ngram_size(v, "ngram size N must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-simple-size-m" }, "N",
                        common_string_format("ngram size M for ngram-simple speculative decoding, length of draft "
                                             "m-gram (default: %d)",
                                             params.speculative.ngram_simple_size_m),
                        [](common_params & p, int v) {
                            // M passes through the same helper as N and so has the same 1 to 1024
                            // limits; only the letter in the error message differs. With N at 3
                            // and M at 8, three tokens are looked up and eight are the draft
                            // length.
                            p.speculative.ngram_simple_size_m =
                                ngram_size(v, "ngram size M must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    // Goes through ngram_min_hits and not ngram_size, so a count of 5000 is accepted here although
    // it would be refused as a length.
    add_spec(common_arg({ "--spec-ngram-simple-min-hits" }, "N",
                        common_string_format("minimum hits for ngram-simple speculative decoding (default: %d)",
                                             params.speculative.ngram_simple_min_hits),
                        [](common_params & p, int v) { p.speculative.ngram_simple_min_hits = ngram_min_hits(v); })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-map-k-size-n" }, "N",
                        common_string_format("ngram size N for ngram-map-k speculative decoding, length of lookup "
                                             "n-gram (default: %d)",
                                             params.speculative.ngram_map_k_size_n),
                        [](common_params & p, int v) {
                            // Same check and message as for ngram-simple. The message does not
                            // name the family, so the option being parsed is what tells them
                            // apart.
                            p.speculative.ngram_map_k_size_n =
                                ngram_size(v, "ngram size N must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-map-k-size-m" }, "N",
                        common_string_format("ngram size M for ngram-map-k speculative decoding, length of draft "
                                             "m-gram (default: %d)",
                                             params.speculative.ngram_map_k_size_m),
                        [](common_params & p, int v) {
                            p.speculative.ngram_map_k_size_m =
                                ngram_size(v, "ngram size M must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    // The minimum accepted count is 1, so the setting cannot be switched off by passing 0; that
    // throws instead.
    add_spec(common_arg({ "--spec-ngram-map-k-min-hits" }, "N",
                        common_string_format("minimum hits for ngram-map-k speculative decoding (default: %d)",
                                             params.speculative.ngram_map_k_min_hits),
                        [](common_params & p, int v) { p.speculative.ngram_map_k_min_hits = ngram_min_hits(v); })
                 .set_examples(spec_tools));
    // The names differ from the map-k options only by the "4v" part, in flag and field alike. When
    // editing one of these two groups, check that flag, default and assigned field all belong to
    // the same family.
    add_spec(common_arg({ "--spec-ngram-map-k4v-size-n" }, "N",
                        common_string_format("ngram size N for ngram-map-k4v speculative decoding, length of lookup "
                                             "n-gram (default: %d)",
                                             params.speculative.ngram_map_k4v_size_n),
                        [](common_params & p, int v) {
                            p.speculative.ngram_map_k4v_size_n =
                                ngram_size(v, "ngram size N must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    add_spec(common_arg({ "--spec-ngram-map-k4v-size-m" }, "N",
                        common_string_format("ngram size M for ngram-map-k4v speculative decoding, length of draft "
                                             "m-gram (default: %d)",
                                             params.speculative.ngram_map_k4v_size_m),
                        [](common_params & p, int v) {
                            p.speculative.ngram_map_k4v_size_m =
                                ngram_size(v, "ngram size M must be between 1 and 1024 inclusive");
                        })
                 .set_examples(spec_tools));
    // Last of the nine family settings; it stores a checked 16-bit count like the other two hit
    // options.
    add_spec(common_arg({ "--spec-ngram-map-k4v-min-hits" }, "N",
                        common_string_format("minimum hits for ngram-map-k4v speculative decoding (default: %d)",
                                             params.speculative.ngram_map_k4v_min_hits),
                        [](common_params & p, int v) { p.speculative.ngram_map_k4v_min_hits = ngram_min_hits(v); })
                 .set_examples(spec_tools));

    // Old names stay registered so that a script still using them is pointed to the replacements.
    // The handler ignores the number and writes no setting; it only passes the hint to
    // common_arg_removed. The option still declares a value N, so its form on the command line is
    // unchanged, and the old environment variable is kept for the same reason.
    add_spec(common_arg({ "--draft", "--draft-n", "--draft-max" }, "N",
                        "the argument has been removed. use --spec-draft-n-max or --spec-ngram-mod-n-max",
                        [](common_params &, int) {
                            common_arg_removed("use --spec-draft-n-max or --spec-ngram-mod-n-max");
                        })
                 .set_env("VOMBA_ARG_DRAFT_MAX")
                 .set_examples(spec_lookup_tools));
    // The counterpart for the minimum. The old name has two possible successors, one for draft
    // models and one for ngram-mod, so the hint lists both and leaves the choice to the user.
    add_spec(common_arg({ "--draft-min", "--draft-n-min" }, "N",
                        "the argument has been removed. use --spec-draft-n-min or --spec-ngram-mod-n-min",
                        [](common_params &, int) {
                            common_arg_removed("use --spec-draft-n-min or --spec-ngram-mod-n-min");
                        })
                 .set_env("VOMBA_ARG_DRAFT_MIN")
                 .set_examples(spec_lookup_tools));
    // The single shared n-gram size was split into one option per family, so no one replacement
    // can be named; the star in the text stands for simple, map-k or map-k4v. This entry and the
    // two after it are listed for the server alone and have no environment variable.
    add_spec(common_arg({ "--spec-ngram-size-n" }, "N",
                        "the argument has been removed. use the respective --spec-ngram-*-size-n or "
                        "--spec-ngram-mod-n-match",
                        [](common_params &, int) { common_arg_removed("use the respective --spec-ngram-*-size-n"); })
                 .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add_spec(common_arg({ "--spec-ngram-size-m" }, "N",
                        "the argument has been removed. use the respective --spec-ngram-*-size-m",
                        [](common_params &, int) { common_arg_removed("use the respective --spec-ngram-*-size-m"); })
                 .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // A new removed option should follow this shape: keep the old flag names, repeat the advice in
    // the help text and the handler, and leave common_params untouched.
    add_spec(common_arg({ "--spec-ngram-min-hits" }, "N",
                        "the argument has been removed. use the respective --spec-ngram-*-min-hits",
                        [](common_params &, int) { common_arg_removed("use the respective --spec-ngram-*-min-hits"); })
                 .set_examples({ VOMBA_EXAMPLE_SERVER }));
}
