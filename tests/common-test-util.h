#pragma once

// Small helpers of the common-layer tests: what the main logger prints while a callable runs, and an
// environment variable set (or unset) for one scope.

#include "log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

// Everything the main logger writes to stderr while fn runs, colours off.
template <typename F> std::string common_test_captured_log(F && fn) {
    common_log_set_colors(common_log_main(), LOG_COLORS_DISABLED);
    testing::internal::CaptureStderr();
    fn();
    common_log_flush(common_log_main());
    return testing::internal::GetCapturedStderr();
}

// Sets (value non-null) or unsets a variable; the old state comes back at the end of the scope.
struct common_test_env {
    common_test_env(const char * name, const char * value) : name(name) {
        const char * old = getenv(name);
        had              = old != nullptr;
        if (had) {
            prev = old;
        }
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~common_test_env() {
        if (had) {
            setenv(name, prev.c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    common_test_env(const common_test_env &) = delete;

    const char * name;
    bool         had = false;
    std::string  prev;
};
