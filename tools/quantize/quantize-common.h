#pragma once

// The few common-layer services the program uses: metadata overrides from text, build information
// and error lines of the importance-matrix reader. Kept here until the common layer offers them.

#include "vomba.h"

#include <vector>

// Parses "KEY=TYPE:VALUE" (TYPE int, float, bool or str) and appends it; false after a message.
bool string_parse_kv_override(const char * data, std::vector<vomba_model_kv_override> & overrides);

// Two lines on standard error: the build number and revision, the compiler and target.
void vomba_print_build_info();

// An error line, written only while the verbosity threshold admits errors.
#ifdef __GNUC__
__attribute__((format(printf, 1, 2)))
#endif
void quantize_log_error(const char * fmt, ...);
