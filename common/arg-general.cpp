/*
 * Fills the opening stretch of the option table: spellings, value hint, help text and a callback
 * are bundled into a descriptor and handed to common_arg_add, which keeps it or drops it for the
 * current tool. Work happens at two moments. At registration the defaults found in ctx.params are
 * formatted into the help strings; when an option is parsed, its callback writes into the
 * common_params it is given. The callbacks capture nothing, so they depend on neither the context
 * nor the locals of the registration function. Bad values are reported by throwing, and a few
 * options finish the process from inside their callback.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-general"
#include "arg-internal.h"

#include "download.h"

#include "log.h"

#include <cstdint>
#include <stdexcept>
#include <thread>

// ---------------------------------------------------------------------------------------------
// General, CPU and context options

static unsigned long parse_ulong(const std::string & value) {
    // The upper bound makes the cast lossless even where unsigned long has 32 bits, and it lets
    // callers narrow the result to uint32_t without a check of their own. "100" gives 100, while
    // "-1" and "4294967296" throw std::out_of_range and "0x10" throws std::invalid_argument.
    return (unsigned long) common_arg_parse_integer(value, 0, UINT32_MAX);
}

// Common body of the four affinity options. The caller picks the target, generation or batch,
// through cp, and the syntax through range; both syntaxes end up in the same cpumask, so code that
// reads the mask need not know which option supplied it.
static void parse_mask_into(common_cpu_params & cp, const std::string & value, bool range) {
    cp.mask_valid = true;
    const bool ok = range ? common_parse_cpu_range(value, cp.cpumask) : common_parse_cpu_mask(value, cp.cpumask);
    if (!ok) {
        // The flag that chose the parser also chooses the message, so the user is told which of
        // the two syntaxes was refused.
        throw std::invalid_argument(range ? "invalid range" : "invalid cpumask");
    }
}

// Call this after ctx.params holds the tool's defaults: the help strings are formatted here, once,
// and a default changed later would not show up in them.
void common_arg_register_general(common_params_context & ctx) {
    common_params & params = ctx.params;
    // Takes the descriptor by value so that both a plain common_arg and the result of a set_env or
    // set_examples chain can be passed, then moves it on because common_arg_add accepts only an
    // rvalue.
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // Only raises a flag, so parsing can go on and the printing is left to whoever reads p.help.
    // The fetch id has to be named beside the common one because common_arg_add does not offer
    // common options to the fetch tool.
    add(common_arg({ "-h", "--help", "--usage" }, "print usage and exit",
                   [](common_params & p) { p.help = true; })
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH }));
    // Ends the process from the callback, so options that would be parsed after it have no effect.
    // The text goes to stderr, which leaves stdout empty.
    add(common_arg({ "--version" }, "show version and build info", [](common_params &) {
        fprintf(stderr, "version: %d (%s)\n", vomba_build_number(), vomba_commit());
        fprintf(stderr, "built with %s for %s\n", vomba_compiler(), vomba_build_target());
        exit(0);
    }));
    add(common_arg({ "-cl", "--cache-list" }, "show list of models in cache", [](common_params &) {
        const std::vector<common_cached_model_info> models = common_list_cached_models();
        printf("number of models in cache: %zu\n", models.size());
        for (size_t i = 0; i < models.size(); ++i) {
            // The index counts from 0 and the listing from 1, padded to four columns, so the first
            // model is printed as "   1. " followed by its text. With no models the count line
            // alone appears.
            printf("%4zu. %s\n", i + 1, models[i].to_string().c_str());
        }
        fflush(stdout);
        exit(0);
    }));
    add(common_arg({ "--completion-bash" }, "print source-able bash completion script for vombakit",
                   [](common_params & p) { p.completion_bash = true; }));
    add(common_arg({ "--server-base" }, "URL",
                   "address of a running server to connect to instead of starting one (default: none)",
                   [](common_params & p, const std::string & v) { p.server_base = v; })
            .set_examples({ VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--verbose-prompt" },
                   common_string_format("print a verbose prompt before generation (default: %s)",
                                        params.verbose_prompt ? "true" : "false"),
                   [](common_params & p) { p.verbose_prompt = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_EMBEDDING,
                            VOMBA_EXAMPLE_RETRIEVAL }));
    // An option with two spelling lists has a callback that takes a bool: true for a spelling of
    // the first list, false for one of the second. One descriptor thus covers both directions.
    add(common_arg({ "--display-prompt" }, { "--no-display-prompt" },
                   common_string_format("whether to print prompt at generation (default: %s)",
                                        params.display_prompt ? "true" : "false"),
                   [](common_params & p, bool v) { p.display_prompt = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-co", "--color" }, "[on|off|auto]",
                   "colorise output to distinguish prompt and user input from generations ('on', 'off', or 'auto', "
                   "default: 'auto')\n'auto' enables colors when output is to a terminal",
                   [](common_params & p, const std::string & v) {
                       // Three kinds of words are folded into a plain bool, so no trace of "auto"
                       // remains in the parameters.
                       if (common_arg_utils::is_truthy(v)) {
                           p.color = true;
                       } else if (common_arg_utils::is_falsey(v)) {
                           p.color = false;
                       } else if (common_arg_utils::is_autoy(v)) {
                           // "auto" is settled here, at parse time, by asking whether the terminal
                           // can show colors. Redirecting the output later in the run does not
                           // change the answer.
                           p.color = common_tty_can_use_colors();
                       } else {
                           throw std::invalid_argument(
                               common_string_format("error: unknown value for --color: '%s'\n", v.c_str()));
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SPECULATIVE,
                            VOMBA_EXAMPLE_LOOKUP }));
    add(common_arg({ "-t", "--threads" }, "N",
                   common_string_format("number of CPU threads to use during generation (default: %d)",
                                        params.cpu_params.n_threads),
                   [](common_params & p, int v) {
                       // Zero and negative numbers stand for the hardware thread count, which is
                       // at least 1, so n_threads ends up positive whatever was given. On a
                       // machine with 8 hardware threads, -t 0 stores 8 and -t 6 stores 6.
                       p.cpu_params.n_threads = v <= 0 ? common_arg_hardware_threads() : v;
                   })
            .set_env("VOMBA_ARG_THREADS"));
    add(common_arg({ "-tb", "--threads-batch" }, "N",
                   "number of threads to use during batch and prompt processing (default: same as --threads)",
                   [](common_params & p, int v) {
                       // Same rule as --threads but on the batch settings. When the option is not
                       // given this field stays as it was; the fallback to the --threads value
                       // that the help promises is not applied by this callback.
                       p.cpu_params_batch.n_threads = v <= 0 ? common_arg_hardware_threads() : v;
                   }));
    // The final argument of parse_mask_into selects the syntax: false here for the hex mask, true
    // in --cpu-range below. Both options act on the generation threads, and their -batch twins on
    // cpu_params_batch.
    add(common_arg({ "-C", "--cpu-mask" }, "M",
                   "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params, v, false); }));
    add(common_arg({ "-Cr", "--cpu-range" }, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params, v, true); }));
    // The value is taken as text so that it passes through parse_ulong: a negative number is
    // refused, and any accepted number other than 0 turns strict placement on.
    add(common_arg({ "--cpu-strict" }, "<0|1>",
                   common_string_format("use strict CPU placement (default: %u)\n",
                                        (unsigned) params.cpu_params.strict_cpu),
                   [](common_params & p, const std::string & v) { p.cpu_params.strict_cpu = parse_ulong(v) != 0; }));
    add(common_arg({ "--prio" }, "N",
                   common_string_format("set process/thread priority : low(-1), normal(0), medium(1), high(2), "
                                        "realtime(3) (default: %d)\n",
                                        (int) params.cpu_params.priority),
                   [](common_params & p, int v) {
                       // The range is tested while v is still an int, so a number without a
                       // matching priority is not cast to the enum. Going by the help text, -1 to
                       // 3 pass, and 4 throws.
                       if (v < ZARN_SCHED_PRIO_LOW || v > ZARN_SCHED_PRIO_REALTIME) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.cpu_params.priority = (enum zarn_sched_priority) v;
                   }));
    // The narrowing to uint32_t loses nothing, as parse_ulong has already limited the number to
    // that range.
    add(common_arg({ "--poll" }, "<0...100>",
                   common_string_format("use polling level to wait for work (0 - no polling, default: %u)\n",
                                        (unsigned) params.cpu_params.poll),
                   [](common_params & p, const std::string & v) { p.cpu_params.poll = (uint32_t) parse_ulong(v); }));
    add(common_arg({ "-Cb", "--cpu-mask-batch" }, "M",
                   "CPU affinity mask: arbitrarily long hex. Complements cpu-range-batch (default: same as --cpu-mask)",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params_batch, v, false); }));
    add(common_arg({ "-Crb", "--cpu-range-batch" }, "lo-hi",
                   "ranges of CPUs for affinity. Complements --cpu-mask-batch",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params_batch, v, true); }));
    // Unlike --cpu-strict this one receives an int, so the whole text must be a number that fits
    // int; 0 means off and any other number means on.
    add(common_arg({ "--cpu-strict-batch" }, "<0|1>", "use strict CPU placement (default: same as --cpu-strict)",
                   [](common_params & p, int v) { p.cpu_params_batch.strict_cpu = v != 0; }));
    add(common_arg({ "--prio-batch" }, "N",
                   common_string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                        "(default: %d)\n",
                                        (int) params.cpu_params_batch.priority),
                   [](common_params & p, int v) {
                       // The lowest value here is 0, as the help says, whereas --prio also takes
                       // the low priority -1.
                       if (v < 0 || v > 3) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.cpu_params_batch.priority = (enum zarn_sched_priority) v;
                   }));
    add(common_arg({ "--poll-batch" }, "<0|1>", "use polling to wait for work (default: same as --poll)",
                   [](common_params & p, int v) { p.cpu_params_batch.poll = (uint32_t) v; }));
    // Only the path is recorded; the callback does not open the file, so a wrong name is not
    // noticed at this point. The dynamic cache below works the same way.
    add(common_arg({ "-lcs", "--lookup-cache-static" }, "FNAME",
                   "path to static lookup cache to use for lookup decoding (not updated by generation)",
                   [](common_params & p, const std::string & v) { p.speculative.ngram_cache.lookup_cache_static = v; })
            .set_examples({ VOMBA_EXAMPLE_LOOKUP, VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-lcd", "--lookup-cache-dynamic" }, "FNAME",
                   "path to dynamic lookup cache to use for lookup decoding (updated by generation)",
                   [](common_params & p, const std::string & v) { p.speculative.ngram_cache.lookup_cache_dynamic = v; })
            .set_examples({ VOMBA_EXAMPLE_LOOKUP, VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-c", "--ctx-size" }, "N",
                   common_string_format("size of the prompt context (default: %d, 0 = loaded from model)",
                                        params.ctx_size),
                   [](common_params & p, int v) {
                       p.ctx_size = v;
                       // Zero means "take the size from the model", and that choice is also
                       // recorded in fit_ctx. A non-zero size leaves fit_ctx as it was, so the two
                       // fields change together in this case only.
                       if (v == 0) {
                           p.fit_ctx = -1;
                       }
                   })
            .set_env("VOMBA_ARG_CTX_SIZE"));
    // The help text is chosen once, for the tool being registered: completion alone documents -2.
    // Both formats contain exactly one %d, which lets them share the argument; a change to one
    // must keep that match. The callback is the same for all tools and stores the number
    // unchecked.
    add(common_arg({ "-n", "--predict", "--n-predict" }, "N",
                   common_string_format(ctx.example == VOMBA_EXAMPLE_COMPLETION
                                            ? "number of tokens to predict (default: %d, -1 = infinity, -2 = until "
                                              "context filled)"
                                            : "number of tokens to predict (default: %d, -1 = infinity)",
                                        params.n_predict),
                   [](common_params & p, int v) { p.n_predict = v; })
            .set_env("VOMBA_ARG_N_PREDICT"));
    // Logical and physical batch sizes are stored independently. Neither callback compares them,
    // so the order in which -b and -ub are given does not matter.
    add(common_arg({ "-b", "--batch-size" }, "N",
                   common_string_format("logical maximum batch size (default: %d)", params.batch_size),
                   [](common_params & p, int v) { p.batch_size = v; })
            .set_env("VOMBA_ARG_BATCH"));
    add(common_arg({ "-ub", "--ubatch-size" }, "N",
                   common_string_format("physical maximum batch size (default: %d)", params.ubatch_size),
                   [](common_params & p, int v) { p.ubatch_size = v; })
            .set_env("VOMBA_ARG_UBATCH"));
    add(common_arg({ "--keep" }, "N",
                   common_string_format("number of tokens to keep from the initial prompt (default: %d, -1 = all)",
                                        params.keep),
                   [](common_params & p, int v) { p.keep = v; }));
    add(common_arg({ "--swa-full" },
                   common_string_format("use full-size SWA cache (default: %s)", params.swa_full ? "true" : "false"),
                   [](common_params & p) { p.swa_full = true; })
            .set_env("VOMBA_ARG_SWA_FULL"));
    // Three spellings lead to one field, so if several are given the value parsed last stays.
    add(common_arg({ "-ctxcp", "--ctx-checkpoints", "--swa-checkpoints" }, "N",
                   common_string_format("max number of context checkpoints to create per slot (default: %d)",
                                        params.ctx_checkpoints),
                   [](common_params & p, int v) { p.ctx_checkpoints = v; })
            .set_env("VOMBA_ARG_CTX_CHECKPOINTS")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    // The environment name is not derived from the spelling of the option. Treat it as a separate
    // public name: renaming the option does not require changing it, and changing it would break
    // existing setups.
    add(common_arg({ "-cms", "--checkpoint-min-step" }, "N",
                   common_string_format("minimum spacing between context checkpoints in tokens (default: %d, 0 = no "
                                        "minimum)",
                                        params.checkpoint_min_step),
                   [](common_params & p, int v) {
                       // Zero is a valid request for no minimum, so only numbers below it are
                       // refused: 0 and 256 are stored, -1 throws.
                       if (v < 0) {
                           throw std::invalid_argument("checkpoint-min-step must be non-negative");
                       }
                       p.checkpoint_min_step = v;
                   })
            .set_env("VOMBA_ARG_CHECKPOINT_MIN_SPACING_NT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // Two values are special: -1 lifts the limit and 0 switches the cache off. Code that compares
    // sizes must handle -1 before treating the number as MiB.
    add(common_arg({ "-cram", "--cache-ram" }, "N",
                   common_string_format("set the maximum cache size in MiB (default: %d, -1 - no limit, 0 - disable)",
                                        params.cache_ram),
                   [](common_params & p, int v) { p.cache_ram = v; })
            .set_env("VOMBA_ARG_CACHE_RAM")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    // The default depends on how the number of slots is chosen, so the help describes it in words
    // instead of formatting a value from params.
    add(common_arg({ "-kvu", "--kv-unified" }, { "-no-kvu", "--no-kv-unified" },
                   "use single unified KV buffer shared across all sequences (default: enabled if number of slots is "
                   "auto)",
                   [](common_params & p, bool v) { p.kv_unified = v; })
            .set_env("VOMBA_ARG_KV_UNIFIED")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_PERPLEXITY, VOMBA_EXAMPLE_BATCHED,
                            VOMBA_EXAMPLE_BATCHED_BENCH, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "--cache-idle-slots" }, { "--no-cache-idle-slots" },
                   "save idle slots to the prompt cache on new task, and clear them when using unified KV (default: "
                   "enabled, requires cache-ram)",
                   [](common_params & p, bool v) { p.cache_idle_slots = v; })
            .set_env("VOMBA_ARG_CACHE_IDLE_SLOTS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--context-shift" }, { "--no-context-shift" },
                   common_string_format("whether to use context shift on infinite text generation (default: %s)",
                                        common_arg_enabled_str(params.context_shift)),
                   [](common_params & p, bool v) { p.context_shift = v; })
            .set_env("VOMBA_ARG_CONTEXT_SHIFT")
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER,
                            VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--chunks" }, "N",
                   common_string_format("max number of chunks to process (default: %d, -1 = all)", params.chunks),
                   [](common_params & p, int v) { p.chunks = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_PERPLEXITY, VOMBA_EXAMPLE_RETRIEVAL }));
    // flash_attn is kept as a plain int and cast to the enum only to look up its name, so the
    // numbers stored below must remain those of vomba_flash_attn_type.
    add(common_arg({ "-fa", "--flash-attn" }, "[on|off|auto]",
                   common_string_format("set Flash Attention use ('on', 'off', or 'auto', default: '%s')",
                                        vomba_flash_attn_type_name((enum vomba_flash_attn_type) params.flash_attn)),
                   [](common_params & p, const std::string & v) {
                       if (common_arg_utils::is_truthy(v)) {
                           p.flash_attn = 1;
                       } else if (common_arg_utils::is_falsey(v)) {
                           p.flash_attn = 0;
                       } else if (common_arg_utils::is_autoy(v)) {
                           // Unlike --color, "auto" survives parsing as -1, which leaves the
                           // decision to the code that later reads the field.
                           p.flash_attn = -1;
                       } else {
                           // The type differs from the std::invalid_argument that --color throws
                           // for the same mistake. A handler meant for bad option values has to
                           // catch std::runtime_error as well.
                           throw std::runtime_error(
                               common_string_format("error: unknown value for --flash-attn: '%s'\n", v.c_str()));
                       }
                   })
            .set_env("VOMBA_ARG_FLASH_ATTN"));
}
