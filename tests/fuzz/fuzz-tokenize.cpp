// libFuzzer target for the tokenizers of every vocabulary type (built only by the separate clang
// project in this folder).

#include "fuzz-tokenize-check.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool quiet = [] {
        zarn_log_set(tokenize_fuzz::quiet_log, nullptr);
        return true;
    }();
    (void) quiet;
    const std::string err = tokenize_fuzz::check(data, size);
    if (!err.empty()) {
        fprintf(stderr, "fuzz-tokenize: %s\n", err.c_str());
        abort();
    }
    return 0;
}
