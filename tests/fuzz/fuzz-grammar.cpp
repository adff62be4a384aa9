// libFuzzer target for the grammar parser, the grammar matcher and the trigger-pattern matcher (built only by the separate clang
// project in this folder).

#include "fuzz-grammar-check.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool quiet = [] {
        zarn_log_set(grammar_fuzz::quiet_log, nullptr);
        return true;
    }();
    (void) quiet;
    const std::string err = grammar_fuzz::check(data, size);
    if (!err.empty()) {
        fprintf(stderr, "fuzz-grammar: %s\n", err.c_str());
        abort();
    }
    return 0;
}
