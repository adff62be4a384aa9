#pragma once

// The option table: one descriptor per command-line option, the table of one tool id, and the parser
// that fills common_params from the environment and the command line.
//
// A table is built afresh for each use and belongs to its caller; its handlers write the record it was
// built over. Parsing runs on the main thread before other threads start. Handlers report a bad value
// by throwing std::invalid_argument or std::runtime_error; the parser wraps the message.

#include "common.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

struct common_arg {
    std::set<enum vomba_example> examples = { VOMBA_EXAMPLE_COMMON };
    std::set<enum vomba_example> excludes = {};
    std::vector<const char *>    args;
    std::vector<const char *>    neg_args;
    const char *                 value_hint   = nullptr;
    const char *                 value_hint_2 = nullptr;
    const char *                 env          = nullptr;
    std::string                  help;
    bool                         is_sampling    = false;
    bool                         is_spec        = false;
    bool                         is_preset_only = false;

    void (*on_flag)(common_params & params)                                                = nullptr;
    void (*on_string)(common_params & params, const std::string & value)                   = nullptr;
    void (*on_two_strings)(common_params & params, const std::string &, const std::string &) = nullptr;
    void (*on_int)(common_params & params, int value)                                      = nullptr;
    void (*on_bool)(common_params & params, bool value)                                    = nullptr;

    common_arg() = default;

    common_arg(const std::initializer_list<const char *> & args, const std::string & help,
               void (*handler)(common_params & params)) : args(args), help(help), on_flag(handler) {}

    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const std::string & help,
               void (*handler)(common_params & params, const std::string &)) :
        args(args), value_hint(value_hint), help(help), on_string(handler) {}

    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const std::string & help,
               void (*handler)(common_params & params, int)) :
        args(args), value_hint(value_hint), help(help), on_int(handler) {}

    common_arg(const std::initializer_list<const char *> & args, const std::initializer_list<const char *> & neg_args,
               const std::string & help, void (*handler)(common_params & params, bool)) :
        args(args), neg_args(neg_args), help(help), on_bool(handler) {}

    common_arg(const std::initializer_list<const char *> & args, const char * value_hint, const char * value_hint_2,
               const std::string & help,
               void (*handler)(common_params & params, const std::string &, const std::string &)) :
        args(args), value_hint(value_hint), value_hint_2(value_hint_2), help(help), on_two_strings(handler) {}

    common_arg & set_examples(std::initializer_list<enum vomba_example> ex);
    common_arg & set_excludes(std::initializer_list<enum vomba_example> ex);
    // Also appends "\n(env: NAME)" to the help.
    common_arg & set_env(const char * name);
    common_arg & set_sampling();
    common_arg & set_spec();
    common_arg & set_preset_only();

    bool in_example(enum vomba_example ex) const;
    bool is_exclude(enum vomba_example ex) const;

    // Positive spellings, then negative ones.
    std::vector<std::string> get_args() const;
    // The variable and, for an option with negative spellings, its VOMBA_ARG_NO_ form; empty without one.
    std::vector<std::string> get_env() const;
    // The negative variable (set to anything) gives "0"; else the variable's value, empty included.
    bool get_value_from_env(std::string & output) const;
    bool has_value_from_env() const;

    // The option's block of the usage text: spellings and hints, help from column 40, long lines re-flowed.
    std::string to_string() const;

    // Ordered by the first spelling; one without spellings is equal to every other.
    bool operator<(const common_arg & other) const;
};

struct common_params_context {
    enum vomba_example      example = VOMBA_EXAMPLE_COMMON;
    common_params &         params;
    std::vector<common_arg> options;
    void (*print_usage)(int, char **) = nullptr;

    common_params_context(common_params & p) : params(p) {}
};

namespace common_arg_utils {
bool is_truthy(const std::string & value);
bool is_falsey(const std::string & value);
bool is_autoy(const std::string & value);
} // namespace common_arg_utils

// The option table of one tool id over the record; writes the tool's default changes and the colour
// setting into it first.
common_params_context common_params_parser_init(common_params & params, enum vomba_example ex,
                                                void (*print_usage)(int, char **) = nullptr);

// Environment, then command line, then completion. False (the message on stderr, the record restored)
// for a bad option. Help, version and similar requests end the process.
bool common_params_parse(int argc, char ** argv, common_params & params, enum vomba_example ex,
                         void (*print_usage)(int, char **) = nullptr);

// The raw values of a command line, without running any handler; errors throw std::invalid_argument.
bool common_params_to_map(int argc, char ** argv, enum vomba_example ex, std::map<common_arg, std::string> & out_map);

// The usage text on stdout: the table's options in four groups (common, sampling, speculative, the
// tool's own), each under its heading, empty groups left out.
void common_params_print_usage(const common_params_context & ctx);
// A bash completion script on stdout: every positive spelling, file names for the model, grammar and
// template-file options.
void common_params_print_completion(const common_params_context & ctx);
// "Available devices:" and one line per device that is not a CPU (after loading every backend), or
// "  (none)".
void common_print_available_devices();

// Appends the two keys that only preset files use.
void common_params_add_preset_options(std::vector<common_arg> & args);

// Helpers of the option handlers.
std::string common_get_all_kv_cache_types();
std::string common_list_builtin_chat_templates();
// The whole file; throws std::runtime_error "error: failed to open file '<path>'\n".
std::string common_read_file(const std::string & path);
// The same for a file that can sensibly hold at most max_bytes: a longer one (a device or a pipe that
// never ends included) throws std::runtime_error "error: file '<path>' is larger than <max_bytes> bytes\n"
// after reading no more than one byte past the bound.
std::string common_read_file(const std::string & path, size_t max_bytes);
// One row of comma-separated values; "..." quotes, "" inside quotes is one quote.
std::vector<std::string> common_parse_csv_row(const std::string & text);
// Comma-separated integers; each piece a whole base-10 number (blanks around it allowed), else
// std::invalid_argument, or std::out_of_range outside int32.
std::vector<int32_t>     common_string_split_ints(const std::string & text);
// Always throws std::invalid_argument("the argument has been removed. " + message).
[[noreturn]] void common_arg_removed(const std::string & message);
