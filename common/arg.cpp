/*
 * Turns environment variables and command-line arguments into a common_params, driven by a table
 * of common_arg descriptors that carry spellings, hints and a handler. The table is built first,
 * with per-program defaults already set; then the handlers run for the environment, then for the
 * command line, and finally the combined result is checked and completed. Later handlers act on
 * what earlier ones stored, which is how the command line overrides the environment. The spelling
 * index points into the table, so no option may be added once it is built. A second entry point
 * maps arguments to raw strings without running any handler.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg"
#include "arg-internal.h"

#include "chat.h"
#include "download.h"
#include "log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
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
    // Replaces the whole set instead of adding to it, so a second call in a chain discards the
    // examples of the first. The setters return the object itself to allow such chains.
    examples = ex;
    return *this;
}

common_arg & common_arg::set_excludes(std::initializer_list<enum vomba_example> ex) {
    excludes = ex;
    return *this;
}

// The variable's name is added to the help text here, so a second call would list two names there
// while only the last is read. The pointer is stored as it is, so name must outlive the option, as
// a string literal does.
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

// Positive spellings come before negative ones; to_string relies on this to put the first positive
// spelling in the leading column.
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

// Derives the variable that switches an option off: VOMBA_ARG_MMAP becomes VOMBA_ARG_NO_MMAP. A
// name without the prefix has nothing to replace and comes back unchanged.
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

// The negative variable is looked up first and wins when both are set. Only its presence counts,
// not its content: whatever it holds, the option receives "0". Output is left untouched when the
// result is false.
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

// Makes the same decisions as get_value_from_env without fetching a value. The two must stay in
// step, since the parser uses this one to tell whether a command-line argument overrides something
// the environment supplied.
bool common_arg::has_value_from_env() const {
    if (env == nullptr) {
        return false;
    }
    if (!neg_args.empty() && getenv(negative_env_name(env).c_str()) != nullptr) {
        return true;
    }
    return getenv(env) != nullptr;
}

// A line that fits is returned with its spacing intact, while a longer one is cut at whitespace
// and its runs of blanks shrink to one. With width 70 and 65 characters collected, a 4-character
// word still fits (65 + 1 + 4 = 70) and a 5-character word starts a new line. A single word longer
// than the width is never split.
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
        // Pads so that the second spelling starts at column 7 when the first is short: "-m" plus
        // the comma and blank takes 4 characters, so 3 blanks follow. A first spelling of 5 or
        // more characters gets no padding.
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
    // Keeps at least three blanks between the spellings and the help. With 37 characters written
    // the help starts on the same line after 3 blanks; with 38 it moves to the next line, indented
    // by 40.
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

// Orders options by the bytes of their first spelling alone, which makes that spelling the
// identity of an option when common_arg is a map key. An option with empty args is neither less
// nor greater than another, so a key needs at least one positive spelling.
bool common_arg::operator<(const common_arg & other) const {
    if (args.empty() || other.args.empty()) {
        return false;
    }
    return strcmp(args[0], other.args[0]) < 0;
}

namespace common_arg_utils {

// The match is exact and case-sensitive. Words such as "ON" or "yes" are neither truthy nor
// falsey, and callers have to handle that third outcome.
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

// Reads the same array that common_arg_kv_cache_type_from_str searches, so the names listed are
// exactly the names accepted.
std::string common_get_all_kv_cache_types() {
    std::vector<std::string> names;
    for (zarn_type t : k_kv_cache_types) {
        names.emplace_back(zarn_type_name(t));
    }
    return common_string_join(names, ", ");
}

std::string common_list_builtin_chat_templates() {
    // The first call passes no buffer and only asks for the number of names; the second fills a
    // vector of that size. A zero or negative count gives an empty vector.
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

// Reads one byte beyond the limit at most, which is enough to tell a file of exactly max_bytes
// from a larger one without loading the rest. With a limit of 10, a 10-byte file asks for 11, gets
// 10 and is accepted; a 5000-byte file stops at 11 bytes and throws.
std::string common_read_file(const std::string & path, size_t max_bytes) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw std::runtime_error(common_string_format("error: failed to open file '%s'\n", path.c_str()));
    }
    std::string text;
    char        buf[1 << 16];
    while (text.size() <= max_bytes) {
        const size_t want = std::min(sizeof(buf), max_bytes + 1 - text.size());
        file.read(buf, (std::streamsize) want);
        const size_t got = (size_t) file.gcount();
        text.append(buf, got);
        if (got < want) {
            break; // the end of the file
        }
    }
    if (text.size() > max_bytes) {
        throw std::runtime_error(
            common_string_format("error: file '%s' is larger than %zu bytes\n", path.c_str(), max_bytes));
    }
    return text;
}

// Splits one row with CSV quoting: a,"b,""c""" gives the two fields a and b,"c". A quote opens a
// quoted part only while the field is still empty; later in a field it is an ordinary character.
// Empty text gives one empty field, and a quote left open runs to the end of the text.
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

// Accepts "1, 2" as 1 and 2. An empty piece between commas, as in "1,,2", reaches the integer
// parser as an empty string and throws, whereas empty text gives an empty list and one trailing
// comma adds no piece.
std::vector<int32_t> common_string_split_ints(const std::string & text) {
    std::vector<int32_t> out;
    std::istringstream   in(text);
    std::string          piece;
    while (std::getline(in, piece, ',')) {
        // blanks after a comma are allowed; the piece itself must be a whole number
        const size_t b = piece.find_first_not_of(" \t");
        const size_t e = piece.find_last_not_of(" \t");
        out.push_back((int32_t) common_arg_parse_integer(b == std::string::npos ? "" : piece.substr(b, e - b + 1),
                                                         INT32_MIN, INT32_MAX));
    }
    return out;
}

void common_arg_removed(const std::string & message) {
    throw std::invalid_argument("the argument has been removed. " + message);
}

int common_arg_hardware_threads() {
    // The standard library may return 0 when the number is unknown, so the result is raised to 1
    // and callers can rely on a positive count.
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int) n : 1;
}

// The digit check comes before strtoll because strtoll by itself skips leading blanks and ignores
// trailing text, so "8k" would pass as 8. Empty text or a lone sign is refused too, as nothing
// follows position start. Malformed text throws invalid_argument, and a well-formed number outside
// lo to hi throws out_of_range.
long long common_arg_parse_integer(const std::string & value, long long lo, long long hi) {
    const char * s     = value.c_str();
    const size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (value.size() == start || value.find_first_not_of("0123456789", start) != std::string::npos) {
        throw std::invalid_argument("invalid integer value '" + value + "'");
    }
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would otherwise reject
    // a good value.
    errno       = 0;
    char * end  = nullptr;
    const long long v = std::strtoll(s, &end, 10);
    if (errno == ERANGE || v < lo || v > hi) {
        throw std::out_of_range(common_string_format("value %s is outside the range %lld to %lld", value.c_str(), lo, hi));
    }
    return v;
}

int common_arg_parse_int(const std::string & value) {
    return (int) common_arg_parse_integer(value, INT_MIN, INT_MAX);
}

float common_arg_parse_float(const std::string & value, bool allow_infinite) {
    const char * s = value.c_str();
    // strtof would skip leading blanks and stop at the first character that is no part of a number
    if (value.empty() || isspace((unsigned char) s[0]) || strlen(s) != value.size() ||
        value.find_first_of("xX") != std::string::npos) { // and decimal only, as the integers
        throw std::invalid_argument("invalid number '" + value + "'");
    }
    errno       = 0;
    char * end  = nullptr;
    const float v = std::strtof(s, &end);
    // NaN is always refused, and a spelled-out "inf" unless allow_infinite is set. An overflow
    // such as "1e99" also yields infinity, but with ERANGE, and is let through here so that the
    // next test reports it as out of range instead of malformed.
    if (end != s + value.size() || std::isnan(v) || (std::isinf(v) && !allow_infinite && errno != ERANGE)) {
        throw std::invalid_argument("invalid number '" + value + "'" + (std::isnan(v) || std::isinf(v) ? ": not finite" : ""));
    }
    if (errno == ERANGE) {
        throw std::out_of_range("number '" + value + "' is outside the float range");
    }
    return v;
}

zarn_type common_arg_kv_cache_type_from_str(const std::string & text) {
    for (zarn_type t : k_kv_cache_types) {
        if (text == zarn_type_name(t)) {
            return t;
        }
    }
    throw std::runtime_error("Unsupported cache type: " + text);
}

// ---------------------------------------------------------------------------------------------
// The table

void common_arg_add(common_params_context & ctx, common_arg && arg) {
    const enum vomba_example ex = ctx.example;
    // Options listed for VOMBA_EXAMPLE_COMMON reach every program except VOMBA_EXAMPLE_FETCH,
    // which gets only those that name it. An exclusion beats both ways of being offered. An option
    // that is not offered never enters the table, so the parser rejects its spellings as invalid.
    const bool offered = arg.in_example(ex) || (ex != VOMBA_EXAMPLE_FETCH && arg.in_example(VOMBA_EXAMPLE_COMMON));
    if (offered && !arg.is_exclude(ex)) {
        ctx.options.push_back(std::move(arg));
    }
}

common_params_context common_params_parser_init(common_params & params, enum vomba_example ex,
                                                void (*print_usage)(int, char **)) {
    // Program defaults are set before any option is registered or handled, so a handler that runs
    // later can still change them.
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

    // The order of registration matters in three ways: usage lists options in it, environment
    // handlers run in it, and if two options share a spelling, the later one takes it in the
    // index.
    common_arg_register_general(ctx);
    common_arg_register_prompt(ctx);
    common_arg_register_sampling(ctx);
    common_arg_register_loading(ctx);
    common_arg_register_devices(ctx);
    common_arg_register_network(ctx);
    common_arg_register_server(ctx);
    common_arg_register_logging_spec(ctx);
    common_arg_register_presets(ctx);
    return ctx;
}

// Appends to a list supplied by the caller, not to the parser's own table. The handlers are empty,
// so these entries describe the options but store nothing in common_params; code that needs the
// values must take them from elsewhere, by option or by key.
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
// Parsing


namespace {

// Ties one spelling to its option; positive is false for a negative spelling and becomes the value
// passed to on_bool. The pointer refers to an element of the options vector, so any growth of that
// vector would leave it dangling.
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

// Lets "--top_k" match "--top-k". Single-dash spellings keep their underscores, and values are not
// altered because the parse loops read them straight from argv.
std::string normalize_arg(const std::string & arg) {
    std::string out = arg;
    if (out.rfind("--", 0) == 0) {
        std::replace(out.begin(), out.end(), '_', '-');
    }
    return out;
}

const char * const k_load_mode_flags[] = { "--mlock", "--mmap", "--no-mmap", "-dio", "--direct-io", "-ndio",
                                           "--no-direct-io" };

// The key options append, but a key given on the command line must replace the keys of the same
// option's variable, as every other option's command-line value replaces its variable's value:
// otherwise a key meant to be retired stays valid.
bool is_key_list_option(const common_arg & opt) {
    return opt.env != nullptr && (strcmp(opt.env, "VOMBA_API_KEY") == 0 || strcmp(opt.env, "VOMBA_ARG_API_KEY_FILE") == 0);
}

// Removes only the first match for each dropped key. With keys a, b, a and a single a to drop, b
// and the second a remain, so a copy that came from another source survives.
void drop_keys(std::vector<std::string> & keys, const std::vector<std::string> & drop) {
    for (const std::string & k : drop) {
        const auto it = std::find(keys.begin(), keys.end(), k);
        if (it != keys.end()) {
            keys.erase(it);
        }
    }
}

// Runs the whole parse: environment, command line, then the checks and completions that need every
// option settled. It returns true, throws on failure, or ends the process after printing help or
// the completion script.
bool parse_ex(int argc, char ** argv, common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto index = build_index(ctx.options);
    std::map<std::string, std::vector<std::string>> env_keys; // by variable: the keys it added

    for (const auto & opt : ctx.options) {
        std::string value;
        if (!opt.get_value_from_env(value)) {
            continue;
        }
        // Remembers the list length before the handler runs. If it was 1 and is 3 afterwards, the
        // keys at positions 1 and 2 came from this variable and are the ones recorded.
        const size_t n_keys = params.api_keys.size();
        try {
            if (opt.on_flag) {
                // A plain flag can only be switched on, so any other value, "0" included, leaves
                // it alone without an error. Options with on_bool are stricter and throw on a word
                // that is neither truthy nor falsey.
                if (common_arg_utils::is_truthy(value)) {
                    opt.on_flag(params);
                }
            } else if (opt.on_int) {
                opt.on_int(params, common_arg_parse_int(value));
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
        if (is_key_list_option(opt)) {
            env_keys[opt.env].assign(params.api_keys.begin() + (ptrdiff_t) n_keys, params.api_keys.end());
        }
    }

    std::set<std::string> seen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = normalize_arg(argv[i]);
        const auto it = index.find(arg);
        // The whole argument has to match a spelling. Nothing is split at an equals sign, so
        // "--model=x" is an invalid argument.
        if (it == index.end()) {
            throw std::invalid_argument(common_string_format("error: invalid argument: %s", arg.c_str()));
        }
        // This only warns; the handler still runs on each occurrence. Spellings are compared, not
        // options, so a short and a long form of the same option raise no warning together.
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
            if (is_key_list_option(opt)) {
                const auto keys = env_keys.find(opt.env);
                if (keys != env_keys.end()) {
                    drop_keys(params.api_keys, keys->second);
                    // Erasing the record limits the drop to the first use. With key a in the
                    // environment and then a and b on the command line, a second drop would remove
                    // the a that the command line had just added.
                    env_keys.erase(keys);
                }
            }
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
                // Advancing i here keeps the value from being looked up as an option in the next
                // round. The value may itself begin with a dash, as -1 does.
                const std::string value = argv[++i];
                if (opt.on_int) {
                    opt.on_int(params, common_arg_parse_int(value));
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
            // Whatever a handler throws, including out_of_range and runtime_error, becomes
            // invalid_argument. common_params_parse then restores the parameters and returns
            // false, where the original type could have ended the process.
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

    // The order matters because later calls are handed earlier results: the batch set and the
    // draft set receive the main set, and the draft batch set receives the batch set.
    common_postprocess_cpu_params(params.cpu_params, nullptr);
    common_postprocess_cpu_params(params.cpu_params_batch, &params.cpu_params);
    common_postprocess_cpu_params(params.speculative.draft.cpu_params, &params.cpu_params);
    common_postprocess_cpu_params(params.speculative.draft.cpu_params_batch, &params.cpu_params_batch);

    if (params.prompt_cache_all && (params.interactive || params.interactive_first)) {
        throw std::invalid_argument("error: --prompt-cache-all not supported in interactive mode yet\n");
    }

    const enum vomba_example ex = ctx.example;
    if (ex != VOMBA_EXAMPLE_SERVER && ex != VOMBA_EXAMPLE_OUTPUT_ONLY && ex != VOMBA_EXAMPLE_FETCH) {
        common_models_handler models = common_models_handler_init(params, ex);
        common_models_handler_apply(models, params, nullptr);
        // Help and completion are exempt because they are printed further down; without the
        // exemption, asking for help would fail for lack of a model.
        if (!params.help && !params.completion_bash && params.server_base.empty() && params.model.path.empty()) {
            throw std::invalid_argument("error: --model is required\n");
        }
    }

    // Escapes are processed after all arguments are read, so the position of the option that sets
    // params.escape relative to the prompt makes no difference.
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

    // Ends the list with an entry whose key is empty, which lets a reader find the end without a
    // count. An empty list stays empty, so overrides must not be appended after this point.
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

    // Fills the main list with null pairs up to the library's maximum, even when no override was
    // given. The draft list differs: it gets a single closing pair, and only if it has entries.
    while (params.tensor_buft_overrides.size() < vomba_max_tensor_buft_overrides()) {
        params.tensor_buft_overrides.push_back({ nullptr, nullptr });
    }
    if (!params.speculative.draft.tensor_buft_overrides.empty()) {
        params.speculative.draft.tensor_buft_overrides.push_back({ nullptr, nullptr });
    }

    // Checked here and not in a handler because the outcome depends on params.jinja, which may be
    // set by an argument after the template. The runtime_error is not converted, so it ends the
    // process with status 1.
    if (!params.chat_template.empty() && !common_chat_verify_template(params.chat_template, params.jinja)) {
        throw std::runtime_error(common_string_format(
            "error: the supplied chat template is not supported: %s%s\n", params.chat_template.c_str(),
            params.jinja ? "" : "\nnote: vombakit was started without --jinja, we only support commonly used templates"));
    }

    if (params.help) {
        common_params_print_usage(ctx);
        if (ctx.print_usage) {
            ctx.print_usage(argc, argv);
        }
        // exit does not return to the caller, so the log is flushed first to bring out messages
        // still waiting in it.
        common_log_flush(common_log_main());
        exit(0);
    }
    if (params.completion_bash) {
        common_params_print_completion(ctx);
        exit(0);
    }

    params.lr.init();
    return true;
}

} // namespace

bool common_params_parse(int argc, char ** argv, common_params & params, enum vomba_example ex,
                         void (*print_usage)(int, char **)) {
    common_params_context ctx = common_params_parser_init(params, ex, print_usage);
    // Taken after the program defaults are applied, so a failed parse returns to those defaults
    // and not to what the caller passed in.
    const common_params params_org = ctx.params;
    // Sets the threshold before parsing so that warnings logged during the parse already follow
    // it.
    common_log_set_verbosity_thold(params.verbosity);
    try {
        if (!parse_ex(argc, argv, ctx)) {
            ctx.params = params_org;
            return false;
        }
    } catch (const std::invalid_argument & e) {
        // Bad arguments are reported and undone, leaving the decision to the caller. Other
        // exceptions, such as an unsupported template, exit with status 1 in the handler below.
        fprintf(stderr, "%s\n", e.what());
        ctx.params = params_org;
        return false;
    } catch (const std::exception & e) {
        fprintf(stderr, "%s\n", e.what());
        exit(1);
    }
    return true;
}

// Collects the arguments as raw text. The parameters in dummy serve only to build the option
// table; neither handlers nor environment variables are consulted, so values are not validated.
// Errors are thrown to the caller, and entries stored before the error stay in out_map.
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
        // An option without hints takes no value, so the spelling decides: a positive one is
        // stored as "1" and a negative one as "0".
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
        // The key compares by first spelling, so a positive spelling followed by its negative one
        // leaves a single entry holding "0". The map stores its own copy of the option, which
        // keeps it valid after ctx is destroyed.
        out_map[opt] = value;
    }
    return true;
}
