// libFuzzer target for the container reader (built only by the separate clang project in this folder).

#include "fuzz-vorf-check.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    static const bool quiet = [] {
        zarn_log_set(vorf_fuzz::quiet_log, nullptr);
        return true;
    }();
    (void) quiet;
    const std::string err = vorf_fuzz::check(data, size);
    if (!err.empty()) {
        fprintf(stderr, "fuzz-vorf: %s\n", err.c_str());
        abort();
    }
    return 0;
}
