#define ZARN_FILE "common/arg"
#include "arg.h"

#include "log.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

// ---------------------------------------------------------------------------------------------
// Descriptors

common_arg & common_arg::set_examples(std::initializer_list<enum vomba_example> ex) {
    examples = ex;
    return *this;
}

common_arg & common_arg::set_excludes(std::initializer_list<enum vomba_example> ex) {
    excludes = ex;
    return *this;
}

common_arg & common_arg::set_env(const char * name) {
    help += "\n(env: " + std::string(name) + ")";
    env = name;
    return *this;
}

common_arg & common_arg::set_sampling() {
    is_sampling = true;
    return *this;
}

common_arg & common_arg::set_spec() {
    is_spec = true;
    return *this;
}

common_arg & common_arg::set_preset_only() {
    is_preset_only = true;
    return *this;
}

bool common_arg::in_example(enum vomba_example ex) const {
    return examples.count(ex) != 0;
}

bool common_arg::is_exclude(enum vomba_example ex) const {
    return excludes.count(ex) != 0;
}

std::vector<std::string> common_arg::get_args() const {
    std::vector<std::string> out;
    for (const char * a : args) {
        out.emplace_back(a);
    }
    for (const char * a : neg_args) {
        out.emplace_back(a);
    }
    return out;
}

static std::string negative_env_name(const char * env) {
    std::string neg = env;
    common_string_replace_all(neg, "VOMBA_ARG_", "VOMBA_ARG_NO_");
    return neg;
}

std::vector<std::string> common_arg::get_env() const {
    std::vector<std::string> out;
    if (env == nullptr) {
        return out;
    }
    out.emplace_back(env);
    if (!neg_args.empty()) {
        out.push_back(negative_env_name(env));
    }
    return out;
}

bool common_arg::get_value_from_env(std::string & output) const {
    if (env == nullptr) {
        return false;
    }
    if (!neg_args.empty() && getenv(negative_env_name(env).c_str()) != nullptr) {
        output = "0";
        return true;
    }
    const char * value = getenv(env);
    if (value != nullptr) {
        output = value;
        return true;
    }
    return false;
}

bool common_arg::has_value_from_env() const {
    if (env == nullptr) {
        return false;
    }
    if (!neg_args.empty() && getenv(negative_env_name(env).c_str()) != nullptr) {
        return true;
    }
    return getenv(env) != nullptr;
}

static std::vector<std::string> reflow_line(const std::string & line, size_t width) {
    if (line.size() <= width) {
        return { line };
    }
    std::vector<std::string> out;
    std::istringstream       words(line);
    std::string              word;
    std::string              cur;
    while (words >> word) {
        if (cur.empty()) {
            cur = word;
        } else if (cur.size() + 1 + word.size() <= width) {
            cur += " " + word;
        } else {
            out.push_back(cur);
            cur = word;
        }
    }
    if (!cur.empty()) {
        out.push_back(cur);
    }
    return out;
}

std::string common_arg::to_string() const {
    const size_t n_leading = 40;
    const size_t n_max     = 70;
    const std::string leading(n_leading, ' ');

    std::ostringstream ss;
    const std::vector<std::string> all = get_args();
    if (all.size() == 1) {
        ss << all[0];
    } else if (!all.empty()) {
        ss << all[0] << ", ";
        for (size_t i = all[0].size() + 2; i < 7; ++i) {
            ss << ' ';
        }
        for (size_t i = 1; i < all.size(); ++i) {
            ss << all[i] << (i + 1 < all.size() ? ", " : "");
        }
    }
    if (value_hint) {
        ss << " " << value_hint;
    }
    if (value_hint_2) {
        ss << " " << value_hint_2;
    }
    const size_t written = ss.str().size();
    if (written > n_leading - 3) {
        ss << "\n" << leading;
    } else {
        ss << std::string(n_leading - written, ' ');
    }

    std::vector<std::string> lines;
    for (const std::string & line : common_string_split(help, "\n")) {
        for (std::string & l : reflow_line(line, n_max)) {
            lines.push_back(std::move(l));
        }
    }
    if (help.empty()) {
        lines.clear();
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        ss << (i == 0 ? "" : leading) << lines[i] << "\n";
    }
    return ss.str();
}

bool common_arg::operator<(const common_arg & other) const {
    if (args.empty() || other.args.empty()) {
        return false;
    }
    return strcmp(args[0], other.args[0]) < 0;
}

namespace common_arg_utils {

bool is_truthy(const std::string & value) {
    return value == "1" || value == "on" || value == "true" || value == "enabled";
}

bool is_falsey(const std::string & value) {
    return value == "0" || value == "off" || value == "false" || value == "disabled";
}

bool is_autoy(const std::string & value) {
    return value == "auto" || value == "-1";
}

} // namespace common_arg_utils

// ---------------------------------------------------------------------------------------------
// Helpers of the handlers

static const zarn_type k_kv_cache_types[] = {
    ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_BF16, ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_0,
    ZARN_TYPE_Q4_1, ZARN_TYPE_IQ4_NL, ZARN_TYPE_Q5_0, ZARN_TYPE_Q5_1,
};

std::string common_get_all_kv_cache_types() {
    std::vector<std::string> names;
    for (zarn_type t : k_kv_cache_types) {
        names.emplace_back(zarn_type_name(t));
    }
    return common_string_join(names, ", ");
}

std::string common_list_builtin_chat_templates() {
    const int32_t n = vomba_chat_builtin_templates(nullptr, 0);
    std::vector<const char *> names(n > 0 ? (size_t) n : 0);
    vomba_chat_builtin_templates(names.data(), names.size());
    std::vector<std::string> out(names.begin(), names.end());
    return common_string_join(out, ", ");
}

std::string common_read_file(const std::string & path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(common_string_format("error: failed to open file '%s'\n", path.c_str()));
    }
    std::ostringstream ss;
    ss << file.rdbuf();
    return ss.str();
}

std::vector<std::string> common_parse_csv_row(const std::string & text) {
    std::vector<std::string> fields;
    std::string field;
    bool in_quotes = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_quotes) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    in_quotes = false;
                }
            } else {
                field += c;
            }
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else if (c == '"' && field.empty()) {
            in_quotes = true;
        } else {
            field += c;
        }
    }
    fields.push_back(field);
    return fields;
}

std::vector<int32_t> common_string_split_ints(const std::string & text) {
    std::vector<int32_t> out;
    std::istringstream   in(text);
    std::string          piece;
    while (std::getline(in, piece, ',')) {
        std::istringstream p(piece);
        long long v = 0;
        p >> v;
        out.push_back((int32_t) std::clamp<long long>(v, INT32_MIN, INT32_MAX));
    }
    return out;
}

void common_arg_removed(const std::string & message) {
    throw std::invalid_argument("the argument has been removed. " + message);
}

static const char * enabled_str(bool v) {
    return v ? "enabled" : "disabled";
}

static int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 1;
}

static unsigned long parse_ulong(const std::string & value) {
    return std::stoul(value, nullptr, 10);
}

// Comma-separated names, trimmed, empty ones dropped, into a set.
static void add_names(std::set<std::string> & names, const std::string & value) {
    for (const std::string & piece : common_string_split(value, ",")) {
        const std::string name = common_string_strip(piece);
        if (!name.empty()) {
            names.insert(name);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The table

static void add_opt(common_params_context & ctx, common_arg && arg) {
    const enum vomba_example ex = ctx.example;
    const bool offered = arg.in_example(ex) || (ex != VOMBA_EXAMPLE_FETCH && arg.in_example(VOMBA_EXAMPLE_COMMON));
    if (offered && !arg.is_exclude(ex)) {
        ctx.options.push_back(std::move(arg));
    }
}

static void register_general_cpu_context_options(common_params_context & ctx);
static void register_parallel_multimodal_loading_options(common_params_context & ctx);
static void register_model_source_network_options(common_params_context & ctx);

common_params_context common_params_parser_init(common_params & params, enum vomba_example ex,
                                                void (*print_usage)(int, char **)) {
    switch (ex) {
        case VOMBA_EXAMPLE_COMPLETION: params.jinja = false; break;
        case VOMBA_EXAMPLE_SERVER:     params.n_parallel = -1; break;
        case VOMBA_EXAMPLE_MTMD:
            params.jinja                = false;
            params.sampling.temperature = 0.2f;
            break;
        case VOMBA_EXAMPLE_TOKENIZE: params.parse_special = true; break;
        default: break;
    }
    params.color = common_tty_can_use_colors();

    common_params_context ctx(params);
    ctx.example     = ex;
    ctx.print_usage = print_usage;

    register_general_cpu_context_options(ctx);
    register_parallel_multimodal_loading_options(ctx);
    register_model_source_network_options(ctx);
    return ctx;
}

void common_params_add_preset_options(std::vector<common_arg> & args) {
    args.push_back(common_arg({ "load-on-startup" }, "NAME", "in server router mode, autoload this model on startup",
                              [](common_params &, const std::string &) {})
                       .set_env("__PRESET_LOAD_ON_STARTUP")
                       .set_preset_only());
    args.push_back(
        common_arg({ "stop-timeout" }, "SECONDS",
                   "in server router mode, force-kill model instance after this many seconds of graceful shutdown",
                   [](common_params &, int) {})
            .set_env("__PRESET_STOP_TIMEOUT")
            .set_preset_only());
}

// ---------------------------------------------------------------------------------------------
// General, CPU and context options

static void parse_mask_into(common_cpu_params & cp, const std::string & value, bool range) {
    cp.mask_valid = true;
    const bool ok = range ? common_parse_cpu_range(value, cp.cpumask) : common_parse_cpu_mask(value, cp.cpumask);
    if (!ok) {
        throw std::invalid_argument(range ? "invalid range" : "invalid cpumask");
    }
}

static void register_general_cpu_context_options(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { add_opt(ctx, std::move(a)); };

    add(common_arg({ "-h", "--help", "--usage" }, "print usage and exit",
                   [](common_params & p) { p.help = true; })
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--version" }, "show version and build info", [](common_params &) {
        fprintf(stderr, "version: %d (%s)\n", vomba_build_number(), vomba_commit());
        fprintf(stderr, "built with %s for %s\n", vomba_compiler(), vomba_build_target());
        exit(0);
    }));
    add(common_arg({ "-cl", "--cache-list" }, "show list of models in cache", [](common_params &) {
        // the local model cache is read by the download layer, which this build does not have yet
        fprintf(stderr, "error: listing the model cache is not available in this build\n");
        exit(1);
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
    add(common_arg({ "--display-prompt" }, { "--no-display-prompt" },
                   common_string_format("whether to print prompt at generation (default: %s)",
                                        params.display_prompt ? "true" : "false"),
                   [](common_params & p, bool v) { p.display_prompt = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-co", "--color" }, "[on|off|auto]",
                   "colorise output to distinguish prompt and user input from generations ('on', 'off', or 'auto', "
                   "default: 'auto')\n'auto' enables colors when output is to a terminal",
                   [](common_params & p, const std::string & v) {
                       if (common_arg_utils::is_truthy(v)) {
                           p.color = true;
                       } else if (common_arg_utils::is_falsey(v)) {
                           p.color = false;
                       } else if (common_arg_utils::is_autoy(v)) {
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
                       p.cpu_params.n_threads = v <= 0 ? hardware_threads() : v;
                   })
            .set_env("VOMBA_ARG_THREADS"));
    add(common_arg({ "-tb", "--threads-batch" }, "N",
                   "number of threads to use during batch and prompt processing (default: same as --threads)",
                   [](common_params & p, int v) {
                       p.cpu_params_batch.n_threads = v <= 0 ? hardware_threads() : v;
                   }));
    add(common_arg({ "-C", "--cpu-mask" }, "M",
                   "CPU affinity mask: arbitrarily long hex. Complements cpu-range (default: \"\")",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params, v, false); }));
    add(common_arg({ "-Cr", "--cpu-range" }, "lo-hi", "range of CPUs for affinity. Complements --cpu-mask",
                   [](common_params & p, const std::string & v) { parse_mask_into(p.cpu_params, v, true); }));
    add(common_arg({ "--cpu-strict" }, "<0|1>",
                   common_string_format("use strict CPU placement (default: %u)\n",
                                        (unsigned) params.cpu_params.strict_cpu),
                   [](common_params & p, const std::string & v) { p.cpu_params.strict_cpu = parse_ulong(v) != 0; }));
    add(common_arg({ "--prio" }, "N",
                   common_string_format("set process/thread priority : low(-1), normal(0), medium(1), high(2), "
                                        "realtime(3) (default: %d)\n",
                                        (int) params.cpu_params.priority),
                   [](common_params & p, int v) {
                       if (v < ZARN_SCHED_PRIO_LOW || v > ZARN_SCHED_PRIO_REALTIME) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.cpu_params.priority = (enum zarn_sched_priority) v;
                   }));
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
    add(common_arg({ "--cpu-strict-batch" }, "<0|1>", "use strict CPU placement (default: same as --cpu-strict)",
                   [](common_params & p, int v) { p.cpu_params_batch.strict_cpu = v != 0; }));
    add(common_arg({ "--prio-batch" }, "N",
                   common_string_format("set process/thread priority : 0-normal, 1-medium, 2-high, 3-realtime "
                                        "(default: %d)\n",
                                        (int) params.cpu_params_batch.priority),
                   [](common_params & p, int v) {
                       if (v < 0 || v > 3) {
                           throw std::invalid_argument("invalid value");
                       }
                       p.cpu_params_batch.priority = (enum zarn_sched_priority) v;
                   }));
    add(common_arg({ "--poll-batch" }, "<0|1>", "use polling to wait for work (default: same as --poll)",
                   [](common_params & p, int v) { p.cpu_params_batch.poll = (uint32_t) v; }));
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
                       if (v == 0) {
                           p.fit_ctx = -1;
                       }
                   })
            .set_env("VOMBA_ARG_CTX_SIZE"));
    add(common_arg({ "-n", "--predict", "--n-predict" }, "N",
                   common_string_format(ctx.example == VOMBA_EXAMPLE_COMPLETION
                                            ? "number of tokens to predict (default: %d, -1 = infinity, -2 = until "
                                              "context filled)"
                                            : "number of tokens to predict (default: %d, -1 = infinity)",
                                        params.n_predict),
                   [](common_params & p, int v) { p.n_predict = v; })
            .set_env("VOMBA_ARG_N_PREDICT"));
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
    add(common_arg({ "-ctxcp", "--ctx-checkpoints", "--swa-checkpoints" }, "N",
                   common_string_format("max number of context checkpoints to create per slot (default: %d)",
                                        params.ctx_checkpoints),
                   [](common_params & p, int v) { p.ctx_checkpoints = v; })
            .set_env("VOMBA_ARG_CTX_CHECKPOINTS")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-cms", "--checkpoint-min-step" }, "N",
                   common_string_format("minimum spacing between context checkpoints in tokens (default: %d, 0 = no "
                                        "minimum)",
                                        params.checkpoint_min_step),
                   [](common_params & p, int v) {
                       if (v < 0) {
                           throw std::invalid_argument("checkpoint-min-step must be non-negative");
                       }
                       p.checkpoint_min_step = v;
                   })
            .set_env("VOMBA_ARG_CHECKPOINT_MIN_SPACING_NT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-cram", "--cache-ram" }, "N",
                   common_string_format("set the maximum cache size in MiB (default: %d, -1 - no limit, 0 - disable)",
                                        params.cache_ram),
                   [](common_params & p, int v) { p.cache_ram = v; })
            .set_env("VOMBA_ARG_CACHE_RAM")
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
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
                                        enabled_str(params.context_shift)),
                   [](common_params & p, bool v) { p.context_shift = v; })
            .set_env("VOMBA_ARG_CONTEXT_SHIFT")
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER,
                            VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--chunks" }, "N",
                   common_string_format("max number of chunks to process (default: %d, -1 = all)", params.chunks),
                   [](common_params & p, int v) { p.chunks = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_PERPLEXITY, VOMBA_EXAMPLE_RETRIEVAL }));
    add(common_arg({ "-fa", "--flash-attn" }, "[on|off|auto]",
                   common_string_format("set Flash Attention use ('on', 'off', or 'auto', default: '%s')",
                                        vomba_flash_attn_type_name((enum vomba_flash_attn_type) params.flash_attn)),
                   [](common_params & p, const std::string & v) {
                       if (common_arg_utils::is_truthy(v)) {
                           p.flash_attn = 1;
                       } else if (common_arg_utils::is_falsey(v)) {
                           p.flash_attn = 0;
                       } else if (common_arg_utils::is_autoy(v)) {
                           p.flash_attn = -1;
                       } else {
                           throw std::runtime_error(
                               common_string_format("error: unknown value for --flash-attn: '%s'\n", v.c_str()));
                       }
                   })
            .set_env("VOMBA_ARG_FLASH_ATTN"));
}

// ---------------------------------------------------------------------------------------------
// Parallelism, multimodal and model-loading options

static void register_parallel_multimodal_loading_options(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { add_opt(ctx, std::move(a)); };

    add(common_arg({ "--save-all-logits", "--kl-divergence-base" }, "FNAME", "set the file that receives all logits",
                   [](common_params & p, const std::string & v) { p.save_all_logits = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--ppl-stride" }, "N",
                   common_string_format("stride for perplexity calculation (default: %d)", params.ppl_stride),
                   [](common_params & p, int v) { p.ppl_stride = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--ppl-output-type" }, "<0|1>",
                   common_string_format("output type for perplexity calculation (default: %d)", params.ppl_output_type),
                   [](common_params & p, int v) { p.ppl_output_type = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "-dt", "--defrag-thold" }, "N", "KV cache defragmentation threshold (DEPRECATED)",
                   [](common_params &, const std::string &) {
                       LOG_WRN("DEPRECATED: --defrag-thold is deprecated and no longer necessary to specify\n");
                   })
            .set_env("VOMBA_ARG_DEFRAG_THOLD"));
    if (ctx.example == VOMBA_EXAMPLE_SERVER) {
        add(common_arg({ "-np", "--parallel" }, "N",
                       common_string_format("number of server slots (default: %d, -1 = auto)", params.n_parallel),
                       [](common_params & p, int v) {
                           if (v == 0) {
                               throw std::invalid_argument("error: invalid value for n_parallel\n");
                           }
                           p.n_parallel = v;
                       })
                .set_env("VOMBA_ARG_N_PARALLEL")
                .set_examples({ VOMBA_EXAMPLE_SERVER }));
    } else {
        add(common_arg({ "-np", "--parallel" }, "N",
                       common_string_format("number of parallel sequences to decode (default: %d)", params.n_parallel),
                       [](common_params & p, int v) { p.n_parallel = v; })
                .set_env("VOMBA_ARG_N_PARALLEL"));
    }
    add(common_arg({ "-ns", "--sequences" }, "N",
                   common_string_format("number of sequences to decode (default: %d)", params.sequences),
                   [](common_params & p, int v) { p.sequences = v; })
            .set_examples({ VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-cb", "--cont-batching" }, { "-nocb", "--no-cont-batching" },
                   common_string_format("whether to enable continuous batching (a.k.a dynamic batching) (default: %s)",
                                        enabled_str(params.cont_batching)),
                   [](common_params & p, bool v) { p.cont_batching = v; })
            .set_env("VOMBA_ARG_CONT_BATCHING")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-mm", "--mmproj" }, "FILE",
                   "path to a multimodal projector file. see tools/mtmd/README.md\nnote: if -hf is used, this "
                   "argument can be omitted",
                   [](common_params & p, const std::string & v) { p.mmproj.path = v; })
            .set_env("VOMBA_ARG_MMPROJ")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-mmu", "--mmproj-url" }, "URL", "URL to a multimodal projector file. see tools/mtmd/README.md",
                   [](common_params & p, const std::string & v) { p.mmproj.url = v; })
            .set_env("VOMBA_ARG_MMPROJ_URL")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--mmproj-auto" }, { "--no-mmproj", "--no-mmproj-auto" },
                   common_string_format("whether to use multimodal projector file (if available), useful when using "
                                        "-hf (default: %s)",
                                        enabled_str(!params.no_mmproj)),
                   [](common_params & p, bool v) { p.no_mmproj = !v; })
            .set_env("VOMBA_ARG_MMPROJ_AUTO")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--mmproj-offload" }, { "--no-mmproj-offload" },
                   common_string_format("whether to enable GPU offloading for multimodal projector (default: %s)",
                                        enabled_str(params.mmproj_offload)),
                   [](common_params & p, bool v) { p.mmproj_offload = v; })
            .set_env("VOMBA_ARG_MMPROJ_OFFLOAD")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--image", "--audio", "--video" }, "FILE",
                   "path to an image, audio or video file. use with multimodal models, use comma-separated values for "
                   "multiple files\n",
                   [](common_params & p, const std::string & v) {
                       for (const auto & f : common_parse_csv_row(v)) {
                           p.image.push_back(f);
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--image-min-tokens" }, "N",
                   "minimum number of tokens each image can take, only used by vision models with dynamic resolution "
                   "(default: read from model)",
                   [](common_params & p, int v) { p.image_min_tokens = v; })
            .set_env("VOMBA_ARG_IMAGE_MIN_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--image-max-tokens" }, "N",
                   "maximum number of tokens each image can take, only used by vision models with dynamic resolution "
                   "(default: read from model)",
                   [](common_params & p, int v) { p.image_max_tokens = v; })
            .set_env("VOMBA_ARG_IMAGE_MAX_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--mtmd-batch-max-tokens" }, "N",
                   common_string_format("maximum number of image tokens per batch when encoding images (default: %d)",
                                        params.mtmd_batch_max_tokens),
                   [](common_params & p, int v) { p.mtmd_batch_max_tokens = v; })
            .set_env("VOMBA_ARG_MTMD_BATCH_MAX_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // --rpc: this build has no RPC backend (vomba_supports_rpc is false), so the option is absent
    if (vomba_supports_rpc()) {
        add(common_arg({ "--rpc" }, "SERVERS", "comma-separated list of RPC servers (host:port)",
                       [](common_params &, const std::string &) {
                           throw std::invalid_argument("failed to find RPC backend");
                       })
                .set_env("VOMBA_ARG_RPC"));
    }
    add(common_arg({ "--mlock" },
                   "DEPRECATED in favor of `--load-mode`: force system to keep model in RAM rather than swapping or "
                   "compressing",
                   [](common_params & p) {
                       LOG_WRN("DEPRECATED: --mlock is deprecated. use --load-mode mlock instead\n");
                       p.load_mode = VOMBA_LOAD_MODE_MLOCK;
                   })
            .set_env("VOMBA_ARG_MLOCK"));
    add(common_arg({ "--mmap" }, { "--no-mmap" },
                   "DEPRECATED in favor of `--load-mode`: whether to memory-map model. (if mmap disabled, slower load "
                   "but may reduce pageouts if not using mlock)",
                   [](common_params & p, bool v) {
                       LOG_WRN("DEPRECATED: --mmap and --no-mmap are deprecated. use --load-mode mmap instead\n");
                       p.load_mode = v ? VOMBA_LOAD_MODE_MMAP : VOMBA_LOAD_MODE_NONE;
                   })
            .set_env("VOMBA_ARG_MMAP"));
    add(common_arg({ "-dio", "--direct-io" }, { "-ndio", "--no-direct-io" },
                   "DEPRECATED in favor of `--load-mode`: use DirectIO if available",
                   [](common_params & p, bool v) {
                       LOG_WRN("DEPRECATED: --direct-io and --no-direct-io are deprecated. use --load-mode dio "
                               "instead\n");
                       p.load_mode = v ? VOMBA_LOAD_MODE_DIO : VOMBA_LOAD_MODE_NONE;
                   })
            .set_env("VOMBA_ARG_DIO"));
    add(common_arg({ "-lm", "--load-mode" }, "MODE",
                   "model loading mode (default: mmap)\n- none: no special loading mode\n- mmap: memory-map model (if "
                   "mmap disabled, slower load but may reduce pageouts if not using mlock)\n- mlock: force system to "
                   "keep model in RAM rather than swapping or compressing\n- mmap+mlock: mmap + force system to keep "
                   "model in RAM rather than swapping or compressing\n- dio: use DirectIO if available\n",
                   [](common_params & p, const std::string & v) {
                       static const char * const modes[] = { "none", "mmap", "mlock", "mmap+mlock", "dio" };
                       for (int i = 0; i < 5; ++i) {
                           if (v == modes[i]) {
                               p.load_mode = i;
                               return;
                           }
                       }
                       throw std::invalid_argument("invalid value");
                   })
            .set_env("VOMBA_ARG_LOAD_MODE"));
    add(common_arg({ "--numa" }, "TYPE",
                   "attempt optimizations that help on some NUMA systems\n- distribute: spread execution evenly over "
                   "all nodes\n- isolate: only spawn threads on CPUs on the node that execution started on\n- numactl: "
                   "use the CPU map provided by numactl\nif run without this previously, it is recommended to drop "
                   "the system page cache before using this",
                   [](common_params & p, const std::string & v) {
                       if (v == "distribute" || v.empty()) {
                           p.numa = 1;
                       } else if (v == "isolate") {
                           p.numa = 2;
                       } else if (v == "numactl") {
                           p.numa = 3;
                       } else {
                           throw std::invalid_argument("invalid value");
                       }
                   })
            .set_env("VOMBA_ARG_NUMA"));
}

// ---------------------------------------------------------------------------------------------
// Model source, tool and server network options

static void register_model_source_network_options(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { add_opt(ctx, std::move(a)); };

    add(common_arg({ "-a", "--alias" }, "STRING", "set model name aliases, comma-separated (to be used by API)",
                   [](common_params & p, const std::string & v) { add_names(p.alias, v); })
            .set_env("VOMBA_ARG_ALIAS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--tags" }, "STRING", "set model tags, comma-separated (informational, not used for routing)",
                   [](common_params & p, const std::string & v) { add_names(p.tags, v); })
            .set_env("VOMBA_ARG_TAGS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-m", "--model" }, "FNAME",
                   ctx.example == VOMBA_EXAMPLE_EXPORT_LORA ? "model path from which to load base model"
                                                            : "model path to load",
                   [](common_params & p, const std::string & v) { p.model.path = v; })
            .set_env("VOMBA_ARG_MODEL")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_EXPORT_LORA, VOMBA_EXAMPLE_FETCH,
                            VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-mu", "--model-url" }, "MODEL_URL", "model download url (default: unused)",
                   [](common_params & p, const std::string & v) { p.model.url = v; })
            .set_env("VOMBA_ARG_MODEL_URL")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-dr", "--docker-repo" }, "[<repo>/]<model>[:quant]",
                   "Docker Hub model repository. repo is optional, default to ai/. quant is optional, default to "
                   ":latest.\nexample: gemma3\n(default: unused)",
                   [](common_params & p, const std::string & v) { p.model.docker_repo = v; })
            .set_env("VOMBA_ARG_DOCKER_REPO")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-hf", "-hfr", "--hf-repo" }, "<user>/<model>[:quant]",
                   "Hugging Face model repository; quant is optional, case-insensitive, default to Q4_K_M, or falls "
                   "back to the first file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded "
                   "automatically if available. to disable, add --no-mmproj\nexample: "
                   "zarn-org/GLM-4.7-Flash-VORF:Q4_K_M\n(default: unused)",
                   [](common_params & p, const std::string & v) { p.model.hf_repo = v; })
            .set_env("VOMBA_ARG_HF_REPO")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-hff", "--hf-file" }, "FILE",
                   "Hugging Face model file. If specified, it will override the quant in --hf-repo (default: unused)",
                   [](common_params & p, const std::string & v) { p.model.hf_file = v; })
            .set_env("VOMBA_ARG_HF_FILE")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-hfv", "-hfrv", "--hf-repo-v" }, "<user>/<model>[:quant]",
                   "Hugging Face model repository for the vocoder model (default: unused)",
                   [](common_params & p, const std::string & v) { p.vocoder.model.hf_repo = v; })
            .set_env("VOMBA_ARG_HF_REPO_V"));
    add(common_arg({ "-hffv", "--hf-file-v" }, "FILE", "Hugging Face model file for the vocoder model (default: unused)",
                   [](common_params & p, const std::string & v) { p.vocoder.model.hf_file = v; })
            .set_env("VOMBA_ARG_HF_FILE_V"));
    add(common_arg({ "-hft", "--hf-token" }, "TOKEN",
                   "Hugging Face access token (default: value from HF_TOKEN environment variable)",
                   [](common_params & p, const std::string & v) { p.hf_token = v; })
            .set_env("HF_TOKEN")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--mtp" }, "also download the multi-token prediction head, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_MTP); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--dflash" }, "also download the DFlash sidecar, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--eagle3" }, "also download the Eagle3 sidecar, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--context-file" }, "FNAME", "file to load context from (use comma-separated values to specify multiple files)",
                   [](common_params & p, const std::string & v) {
                       for (const auto & f : common_parse_csv_row(v)) {
                           std::ifstream file(f, std::ios::binary);
                           if (!file) {
                               throw std::runtime_error(
                                   common_string_format("error: failed to open file '%s'\n", f.c_str()));
                           }
                           p.context_file.push_back(f);
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    add(common_arg({ "--chunk-size" }, "N",
                   common_string_format("minimum length of embedded text chunks (default: %d)", params.chunk_size),
                   [](common_params & p, int v) { p.chunk_size = v; })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    add(common_arg({ "--chunk-separator" }, "STRING",
                   common_string_format("separator between chunks (default: '%s')", params.chunk_separator.c_str()),
                   [](common_params & p, const std::string & v) { p.chunk_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    add(common_arg({ "--junk" }, "N",
                   common_string_format("number of times to repeat the junk text (default: %d)", params.junk),
                   [](common_params & p, int v) { p.junk = v; })
            .set_examples({ VOMBA_EXAMPLE_PASSKEY, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "--pos" }, "N",
                   common_string_format("position of the passkey in the junk text (default: %d)", params.pos),
                   [](common_params & p, int v) { p.pos = v; })
            .set_examples({ VOMBA_EXAMPLE_PASSKEY }));
    add(common_arg({ "-o", "--output", "--output-file" }, "FNAME",
                   common_string_format("output file (default: '%s')", params.output.c_str()),
                   [](common_params & p, const std::string & v) { p.output = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_CONTROL_VECTOR, VOMBA_EXAMPLE_EXPORT_LORA,
                            VOMBA_EXAMPLE_TTS, VOMBA_EXAMPLE_FINETUNE, VOMBA_EXAMPLE_RESULTS,
                            VOMBA_EXAMPLE_OUTPUT_ONLY, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-ofreq", "--output-frequency" }, "N",
                   common_string_format("output the imatrix every N iterations (default: %d)", params.output_frequency),
                   [](common_params & p, int v) { p.output_frequency = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--output-format" }, "{vorf,dat}",
                   common_string_format("output format for imatrix file (default: %s)",
                                        params.output_format > 0 ? "dat" : "vorf"),
                   [](common_params & p, const std::string & v) {
                       if (v == "vorf") {
                           p.output_format = -1;
                       } else if (v == "dat") {
                           p.output_format = 1;
                       } else {
                           throw std::invalid_argument("invalid output format");
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--save-frequency" }, "N",
                   common_string_format("save an imatrix copy every N iterations (default: %d)", params.save_frequency),
                   [](common_params & p, int v) { p.save_frequency = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--process-output" },
                   common_string_format("collect data for the output tensor (default: %s)",
                                        params.process_output ? "true" : "false"),
                   [](common_params & p) { p.process_output = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--ppl" }, { "--no-ppl" },
                   common_string_format("whether to compute perplexity (default: %s)", params.ppl ? "true" : "false"),
                   [](common_params & p, bool v) { p.ppl = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--chunk", "--from-chunk" }, "N",
                   common_string_format("start processing the input from chunk N (default: %d)", params.chunk),
                   [](common_params & p, int v) { p.chunk = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--show-statistics" },
                   common_string_format("show imatrix statistics and then exit (default: %s)",
                                        params.show_statistics ? "true" : "false"),
                   [](common_params & p) { p.show_statistics = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--parse-special" },
                   common_string_format("parse special tokens (chat, tool, etc) (default: %s)",
                                        params.parse_special ? "true" : "false"),
                   [](common_params & p) { p.parse_special = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--ids" },
                   common_string_format("only print token ids as a list (default: %s)", params.ids ? "true" : "false"),
                   [](common_params & p) { p.ids = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--stdin" },
                   common_string_format("read the prompt from standard input (default: %s)",
                                        params.use_stdin ? "true" : "false"),
                   [](common_params & p) { p.use_stdin = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--no-bos" },
                   common_string_format("do not add a BOS token (default: %s)", params.no_bos ? "true" : "false"),
                   [](common_params & p) { p.no_bos = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--no-parse-special" },
                   common_string_format("do not parse special tokens (default: %s)",
                                        !params.parse_special ? "true" : "false"),
                   [](common_params & p) { p.parse_special = false; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--show-count" },
                   common_string_format("print the total number of tokens (default: %s)",
                                        params.show_count ? "true" : "false"),
                   [](common_params & p) { p.show_count = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "-pps" },
                   common_string_format("is the prompt shared across parallel sequences (default: %s)",
                                        params.pp_shared ? "true" : "false"),
                   [](common_params & p) { p.pp_shared = true; })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-tgs" },
                   common_string_format("is the text generation separated across the different sequences (default: %s)",
                                        params.tg_separate ? "true" : "false"),
                   [](common_params & p) { p.tg_separate = true; })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-npp" }, "n0,n1,...", "number of prompt tokens",
                   [](common_params & p, const std::string & v) {
                       const auto ints = common_string_split_ints(v);
                       p.n_pp.insert(p.n_pp.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    add(common_arg({ "-ntg" }, "n0,n1,...", "number of text generation tokens",
                   [](common_params & p, const std::string & v) {
                       const auto ints = common_string_split_ints(v);
                       p.n_tg.insert(p.n_tg.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    add(common_arg({ "-npl" }, "n0,n1,...", "number of parallel prompts",
                   [](common_params & p, const std::string & v) {
                       const auto ints = common_string_split_ints(v);
                       p.n_pl.insert(p.n_pl.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    add(common_arg({ "--embd-normalize" }, "N",
                   common_string_format("normalisation for embeddings (default: %d) (-1=none, 0=max absolute int16, "
                                        "1=taxicab, 2=euclidean, >2=p-norm)",
                                        params.embd_normalize),
                   [](common_params & p, int v) { p.embd_normalize = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_DEBUG }));
    add(common_arg({ "--embd-output-format" }, "FORMAT",
                   "empty = default, \"array\" = [[],[]...], \"json\" = openai style, \"json+\" = same \"json\" + "
                   "cosine similarity matrix, \"raw\" = plain whitespace-delimited output (one embedding per line)",
                   [](common_params & p, const std::string & v) { p.embd_output_format = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add(common_arg({ "--embd-separator" }, "STRING", "separator of embeddings (default \\n) for example \"<#sep#>\"",
                   [](common_params & p, const std::string & v) { p.embd_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add(common_arg({ "--cls-separator" }, "STRING",
                   "separator of classification sequences (default \\t) for example \"<#seq#>\"",
                   [](common_params & p, const std::string & v) { p.cls_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add(common_arg({ "--host" }, "HOST",
                   common_string_format("ip address to listen, or bind to an UNIX socket if the address ends with "
                                        ".sock (default: %s)",
                                        params.hostname.c_str()),
                   [](common_params & p, const std::string & v) { p.hostname = v; })
            .set_env("VOMBA_ARG_HOST")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--port" }, "PORT", common_string_format("port to listen (default: %d)", params.port),
                   [](common_params & p, int v) { p.port = v; })
            .set_env("VOMBA_ARG_PORT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--reuse-port" },
                   common_string_format("allow multiple sockets to bind to the same port (default: %s)",
                                        enabled_str(params.reuse_port)),
                   [](common_params & p) { p.reuse_port = true; })
            .set_env("VOMBA_ARG_REUSE_PORT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--path" }, "PATH",
                   common_string_format("path to serve static files from (default: %s)", params.path.c_str()),
                   [](common_params & p, const std::string & v) { p.path = v; })
            .set_env("VOMBA_ARG_STATIC_PATH")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-origins" }, "ORIGINS",
                   common_string_format("comma-separated list of allowed origins for CORS (default: %s)\nif set to "
                                        "special value 'localhost', reflect the Origin header only if it is localhost",
                                        params.cors_origins.c_str()),
                   [](common_params & p, const std::string & v) {
                       p.cors_origins     = v;
                       p.cors_origins_set = true;
                   })
            .set_env("VOMBA_ARG_CORS_ORIGINS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-methods" }, "METHODS",
                   common_string_format("comma-separated list of allowed methods for CORS (default: %s)",
                                        params.cors_methods.c_str()),
                   [](common_params & p, const std::string & v) { p.cors_methods = v; })
            .set_env("VOMBA_ARG_CORS_METHODS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-headers" }, "HEADERS",
                   common_string_format("comma-separated list of allowed headers for CORS (default: %s)",
                                        params.cors_headers.c_str()),
                   [](common_params & p, const std::string & v) { p.cors_headers = v; })
            .set_env("VOMBA_ARG_CORS_HEADERS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-credentials" }, { "--no-cors-credentials" },
                   common_string_format("whether to allow credentials for CORS (default: %s)\nnote: if this is "
                                        "enabled and --cors-origins is set to * (default), the Origin header will be "
                                        "echoed back, and credentials will always be allowed",
                                        enabled_str(params.cors_credentials)),
                   [](common_params & p, bool v) { p.cors_credentials = v; })
            .set_env("VOMBA_ARG_CORS_CREDENTIALS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--api-prefix" }, "PREFIX",
                   common_string_format("prefix path the server serves from, without the trailing slash (default: %s)",
                                        params.api_prefix.c_str()),
                   [](common_params & p, const std::string & v) { p.api_prefix = v; })
            .set_env("VOMBA_ARG_API_PREFIX")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--ui-config", "--webui-config" }, "JSON",
                   "JSON that provides default UI settings (overrides UI defaults)",
                   [](common_params & p, const std::string & v) { p.ui_config = v; })
            .set_env("VOMBA_ARG_UI_CONFIG")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--ui-config-file", "--webui-config-file" }, "PATH",
                   "JSON file that provides default UI settings (overrides UI defaults)",
                   [](common_params & p, const std::string & v) { p.ui_config = common_read_file(v); })
            .set_env("VOMBA_ARG_UI_CONFIG_FILE")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
}

// ---------------------------------------------------------------------------------------------
// Parsing

namespace {

struct spelling_entry {
    const common_arg * opt;
    bool               positive;
};

std::unordered_map<std::string, spelling_entry> build_index(const std::vector<common_arg> & options) {
    std::unordered_map<std::string, spelling_entry> index;
    for (const auto & opt : options) {
        for (const char * a : opt.args) {
            index[a] = { &opt, true };
        }
        for (const char * a : opt.neg_args) {
            index[a] = { &opt, false };
        }
    }
    return index;
}

std::string normalize_arg(const std::string & arg) {
    std::string out = arg;
    if (out.rfind("--", 0) == 0) {
        std::replace(out.begin(), out.end(), '_', '-');
    }
    return out;
}

int parse_int_value(const std::string & value) {
    return std::stoi(value, nullptr, 10);
}

const char * const k_load_mode_flags[] = { "--mlock", "--mmap", "--no-mmap", "-dio", "--direct-io", "-ndio",
                                           "--no-direct-io" };

void print_usage_text(const common_params_context & ctx) {
    // the grouped usage text is built later; until then every option's block in table order
    printf("----- options -----\n\n");
    for (const auto & opt : ctx.options) {
        printf("%s", opt.to_string().c_str());
    }
}

bool parse_ex(int argc, char ** argv, common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto index = build_index(ctx.options);

    for (const auto & opt : ctx.options) {
        std::string value;
        if (!opt.get_value_from_env(value)) {
            continue;
        }
        try {
            if (opt.on_flag) {
                if (common_arg_utils::is_truthy(value)) {
                    opt.on_flag(params);
                }
            } else if (opt.on_int) {
                opt.on_int(params, parse_int_value(value));
            } else if (opt.on_bool) {
                if (common_arg_utils::is_truthy(value)) {
                    opt.on_bool(params, true);
                } else if (common_arg_utils::is_falsey(value)) {
                    opt.on_bool(params, false);
                } else {
                    throw std::invalid_argument("invalid boolean value");
                }
            } else if (opt.on_string) {
                opt.on_string(params, value);
            }
        } catch (const std::exception & e) {
            throw std::invalid_argument(common_string_format("error while handling environment variable \"%s\": %s\n\n",
                                                             opt.env, e.what()));
        }
    }

    std::set<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = normalize_arg(argv[i]);
        const auto it = index.find(arg);
        if (it == index.end()) {
            throw std::invalid_argument(common_string_format("error: invalid argument: %s", arg.c_str()));
        }
        if (seen.count(arg) && arg != "--spec-type") {
            LOG_WRN("DEPRECATED: argument '%s' specified multiple times, use comma-separated values instead (only "
                    "last value will be used)\n",
                    arg.c_str());
        }
        seen.insert(arg);
        const common_arg opt = *it->second.opt;
        if (opt.has_value_from_env()) {
            fprintf(stderr, "warn: %s environment variable is set, but will be overwritten by command line argument %s\n",
                    opt.env, arg.c_str());
        }
        try {
            if (opt.on_flag) {
                opt.on_flag(params);
            } else if (opt.on_bool) {
                opt.on_bool(params, it->second.positive);
            } else {
                if (i + 1 >= argc) {
                    throw std::invalid_argument("expected value for argument");
                }
                const std::string value = argv[++i];
                if (opt.on_int) {
                    opt.on_int(params, parse_int_value(value));
                } else if (opt.on_string) {
                    opt.on_string(params, value);
                } else if (opt.on_two_strings) {
                    if (i + 1 >= argc) {
                        throw std::invalid_argument("expected value for argument");
                    }
                    const std::string value2 = argv[++i];
                    opt.on_two_strings(params, value, value2);
                }
            }
        } catch (const std::exception & e) {
            throw std::invalid_argument(common_string_format(
                "error while handling argument \"%s\": %s\n\nusage:\n%s\n\nto show complete usage, run with -h",
                arg.c_str(), e.what(), opt.to_string().c_str()));
        }
    }

    if (seen.count("-lm") || seen.count("--load-mode")) {
        for (const char * f : k_load_mode_flags) {
            if (seen.count(f)) {
                LOG_WRN("DEPRECATED: `--load-mode` and `--mlock`/`--mmap`/`--direct-io` should not be combined; only "
                        "the last flag on the command line will take effect\n");
                break;
            }
        }
    }

    common_postprocess_cpu_params(params.cpu_params, nullptr);
    common_postprocess_cpu_params(params.cpu_params_batch, &params.cpu_params);
    common_postprocess_cpu_params(params.speculative.draft.cpu_params, &params.cpu_params);
    common_postprocess_cpu_params(params.speculative.draft.cpu_params_batch, &params.cpu_params_batch);

    if (params.prompt_cache_all && (params.interactive || params.interactive_first)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    const enum vomba_example ex = ctx.example;
    if (ex != VOMBA_EXAMPLE_SERVER && ex != VOMBA_EXAMPLE_OUTPUT_ONLY && ex != VOMBA_EXAMPLE_FETCH) {
        // model downloads are planned by the download layer; without it only a local path can serve
        if (!params.help && !params.completion_bash && params.server_base.empty() && params.model.path.empty()) {
            throw std::invalid_argument("error: --model is required\n");
        }
    }

    if (params.escape) {
        common_string_process_escapes(params.prompt);
        common_string_process_escapes(params.in_prefix);
        common_string_process_escapes(params.in_suffix);
        for (auto & s : params.reverse_prompt) {
            common_string_process_escapes(s);
        }
        for (auto & s : params.sampling.dry_sequence_breakers) {
            common_string_process_escapes(s);
        }
    }

    if (!params.kv_overrides.empty()) {
        params.kv_overrides.emplace_back();
        params.kv_overrides.back().key[0] = 0;
    }

    if ((!params.mcp_servers_config.empty() || !params.tools.empty() || !params.mcp_servers_json.empty()) &&
        !params.cors_origins_set) {
        params.cors_origins = "localhost";
        LOG_WRN("server tools or MCP servers are enabled, using localhost as default CORS origin (change via "
                "--cors-origins)\n");
    }

    while (params.tensor_buft_overrides.size() < vomba_max_tensor_buft_overrides()) {
        params.tensor_buft_overrides.push_back({ nullptr, nullptr });
    }
    if (!params.speculative.draft.tensor_buft_overrides.empty()) {
        params.speculative.draft.tensor_buft_overrides.push_back({ nullptr, nullptr });
    }

    if (params.help) {
        print_usage_text(ctx);
        if (ctx.print_usage) {
            ctx.print_usage(argc, argv);
        }
        common_log_flush(common_log_main());
        exit(0);
    }
    if (params.completion_bash) {
        // the completion script is generated by a later part of the option layer
        fprintf(stderr, "error: the bash completion script is not available in this build\n");
        exit(1);
    }

    params.lr.init();
    return true;
}

} // namespace

bool common_params_parse(int argc, char ** argv, common_params & params, enum vomba_example ex,
                         void (*print_usage)(int, char **)) {
    common_params_context ctx = common_params_parser_init(params, ex, print_usage);
    const common_params params_org = ctx.params;
    common_log_set_verbosity_thold(params.verbosity);
    try {
        if (!parse_ex(argc, argv, ctx)) {
            ctx.params = params_org;
            return false;
        }
    } catch (const std::invalid_argument & e) {
        fprintf(stderr, "%s\n", e.what());
        ctx.params = params_org;
        return false;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s\n", e.what());
        exit(1);
    }
    return true;
}

bool common_params_to_map(int argc, char ** argv, enum vomba_example ex, std::map<common_arg, std::string> & out_map) {
    common_params         dummy;
    common_params_context ctx = common_params_parser_init(dummy, ex, nullptr);
    const auto            index = build_index(ctx.options);
    std::set<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = normalize_arg(argv[i]);
        const auto it = index.find(arg);
        if (it == index.end()) {
            throw std::invalid_argument(common_string_format("error: invalid argument: %s", arg.c_str()));
        }
        if (seen.count(arg) && arg != "--spec-type") {
            LOG_WRN("DEPRECATED: argument '%s' specified multiple times, use comma-separated values instead (only "
                    "last value will be used)\n",
                    arg.c_str());
        }
        seen.insert(arg);
        const common_arg & opt = *it->second.opt;
        std::string value;
        if (opt.value_hint == nullptr && opt.value_hint_2 == nullptr) {
            value = it->second.positive ? "1" : "0";
        } else if (opt.value_hint_2 != nullptr) {
            throw std::invalid_argument("error: argument with 2 values is not yet supported\n");
        } else {
            if (i + 1 >= argc) {
                throw std::invalid_argument("expected value for argument");
            }
            value = argv[++i];
        }
        out_map[opt] = value;
    }
    return true;
}
