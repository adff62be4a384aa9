// libFuzzer target for the unigram tokenizer's precompiled character map (built only by the separate clang
// project in this folder).

#include "fuzz-charsmap-check.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool quiet = [] {
        zarn_log_set(charsmap_fuzz::quiet_log, nullptr);
        return true;
    }();
    (void) quiet;
    const std::string err = charsmap_fuzz::check(data, size);
    if (!err.empty()) {
        fprintf(stderr, "fuzz-charsmap: %s\n", err.c_str());
        abort();
    }
    return 0;
}
