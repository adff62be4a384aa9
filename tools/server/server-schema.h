#pragma once

// The completion request schema: request fields into task parameters, each field with its range
// rule and its message. Runs on HTTP workers; each evaluation builds its own descriptors.

#include "server-task.h"

namespace server_schema {

// Task parameters from a request body over the server's defaults. Throws std::invalid_argument
// "Field '<key>': <reason>" for a bad field.
task_params eval_vomba_cmpl_schema(const vomba_vocab * vocab, const common_params & params, int32_t n_ctx_slot,
                                   const std::vector<vomba_logit_bias> & logit_bias_eog, const json & body);

bool has_value(const json & body, const std::string & name);

} // namespace server_schema

// Reads an optional member with a default; a wrong type logs a warning and gives the default.
template <typename T> T json_value(const json & body, const std::string & key, const T & default_value);
