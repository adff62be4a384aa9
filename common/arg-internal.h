#pragma once

// Shared by the files of the option table: the filter that keeps a descriptor for the table's tool id,
// the registration groups in table order, and the value parsers that several groups use.
// Everything here runs on the parsing thread only.

#include "arg.h"

#include <string>
#include <vector>

// Keeps the descriptor when the table's tool offers it (its ids name the tool, or name the common id
// and the tool is not the fetch tool) and does not exclude it.
void common_arg_add(common_params_context & ctx, common_arg && arg);

// The registration groups, called in this order by common_params_parser_init.
void common_arg_register_general(common_params_context & ctx);      // general, CPU and context
void common_arg_register_prompt(common_params_context & ctx);       // prompt, input and interaction
void common_arg_register_sampling(common_params_context & ctx);     // sampling, grammar, rope and cache
void common_arg_register_loading(common_params_context & ctx);      // parallelism, multimodal, loading
void common_arg_register_devices(common_params_context & ctx);      // devices and adapters
void common_arg_register_network(common_params_context & ctx);      // model sources, tools, network
void common_arg_register_server(common_params_context & ctx);       // the server's own options
void common_arg_register_logging_spec(common_params_context & ctx); // logging and speculative decoding
void common_arg_register_presets(common_params_context & ctx);      // vocoder to preset shortcuts

inline const char * common_arg_enabled_str(bool v) {
    return v ? "enabled" : "disabled";
}

inline const char * common_arg_bool_str(bool v) {
    return v ? "true" : "false";
}

// The hardware thread count, at least 1 (what a thread option of 0 or less stands for).
int common_arg_hardware_threads();

// The whole text as a base-10 integer (an optional sign, then digits only: no blanks, no other base, no
// exponent) between lo and hi; any other text throws std::invalid_argument, a number outside the range
// std::out_of_range. A value that is only partly a number is refused instead of read as its prefix.
long long common_arg_parse_integer(const std::string & value, long long lo, long long hi);

// common_arg_parse_integer over the range of int.
int common_arg_parse_int(const std::string & value);

// The whole text as a finite float (no blanks around it); a text that is not wholly a number, nan, and
// infinity unless allow_infinite throw std::invalid_argument, a number outside the float range
// std::out_of_range.
float common_arg_parse_float(const std::string & value, bool allow_infinite = false);

// What the files of the file options can sensibly hold: a device or a pipe without end is refused at
// the bound instead of filling memory.
constexpr size_t k_arg_max_template_file_bytes = size_t(16) << 20; // a chat template's source
constexpr size_t k_arg_max_grammar_file_bytes  = size_t(16) << 20; // a grammar or a JSON schema
constexpr size_t k_arg_max_small_file_bytes    = size_t(1) << 20;  // the API keys, the UI settings

// The allowed KV cache type whose name equals the text; throws std::runtime_error
// "Unsupported cache type: <text>" for any other.
zarn_type common_arg_kv_cache_type_from_str(const std::string & text);

// The devices of a comma-separated list, ended by a null handle; "none" alone gives only the null handle.
// An unknown or CPU device throws std::invalid_argument "invalid device: <name>".
std::vector<zarn_backend_dev_t> common_arg_parse_device_list(const std::string & value);

// Appends one override per "pattern=buffer type" piece. The pattern texts are kept for the life of the
// process (the overrides do not own them). Throws std::invalid_argument "invalid value" for a piece
// without '=' and "unknown buffer type" (after listing the known ones on stdout) for an unknown type.
void common_arg_parse_tensor_buffer_overrides(const std::string & value,
                                              std::vector<vomba_model_tensor_buft_override> & overrides);

// The weights of the mixture-of-experts layers, as a pattern on tensor names.
extern const char * const common_arg_expert_pattern;

// Appends the expert pattern of layers 0 to n-1 with the CPU buffer type; the texts are kept for the
// life of the process. A negative n throws std::invalid_argument "invalid value".
void common_arg_add_layer_expert_overrides(int n, std::vector<vomba_model_tensor_buft_override> & overrides);
