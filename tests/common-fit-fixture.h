#pragma once

// Helpers of the memory projection and fit tests: fixture model files, context parameters, the detailed
// log of a call and one projection.

#include "common-test-util.h"
#include "fit.h"
#include "fixtures/tiny-model.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

// A fixture model file (no vocabulary needed), removed at the end of its scope.
struct fit_model_file {
    explicit fit_model_file(const std::string & name, uint32_t n_ctx_train = 8192, uint32_t n_layer = 2,
                            uint32_t n_expert = 0, uint32_t n_embd = 0) {
        tiny_model_spec spec = tiny_model_spec_reference();
        if (n_embd > 0) {
            // wide enough that weights, not compute buffers, decide what fits; zero weights in a sparse file
            spec.n_embd = n_embd;
            spec.n_ff   = 4 * n_embd;
            spec.sparse = true;
        }
        spec.n_ctx           = n_ctx_train;
        spec.n_layer         = n_layer;
        spec.n_expert        = n_expert;
        spec.n_expert_used   = n_expert > 0 ? 2 : 0;
        path = testing::TempDir() + "fit-" + name + "-" + std::to_string(getpid()) + ".vorf";
        EXPECT_TRUE(tiny_model(spec).write(path));
    }
    ~fit_model_file() { std::remove(path.c_str()); }
    fit_model_file(const fit_model_file &) = delete;

    std::string path;
};

inline vomba_context_params fit_context_params() {
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = 0;
    cp.n_batch              = 256;
    cp.n_ubatch             = 256;
    cp.n_threads            = 2;
    cp.n_threads_batch      = 2;
    cp.flash_attn_type      = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    return cp;
}

// What the main logger prints at the detail level while fn runs.
template <typename F> std::string detailed_log(F && fn) {
    const int old = common_log_get_verbosity_thold();
    common_log_set_verbosity_thold(LOG_LEVEL_DETAIL);
    const std::string log = common_test_captured_log(fn);
    common_log_set_verbosity_thold(old);
    return log;
}

inline size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct log_callback_state {
    zarn_log_callback cb = nullptr;
    void *            ud = nullptr;
    bool operator==(const log_callback_state &) const = default;
};

inline log_callback_state current_log_callback() {
    log_callback_state s;
    vomba_log_get(&s.cb, &s.ud);
    return s;
}

struct host_projection {
    std::vector<common_device_memory_data> dmd;
    std::vector<zarn_backend_dev_t>        devs;
    uint32_t hp_ngl = 0, n_ctx_train = 0, n_expert = 0;
};

inline host_projection project(const std::string & path, const vomba_model_params & mp, const vomba_context_params & cp) {
    host_projection p;
    p.dmd = common_get_device_memory_data(path.c_str(), &mp, &cp, p.devs, p.hp_ngl, p.n_ctx_train, p.n_expert,
                                          ZARN_LOG_LEVEL_ERROR);
    return p;
}

// Model, context and compute bytes of a projection entry.
inline size_t fit_used(const common_device_memory_data & d) {
    return d.mb.model + d.mb.context + d.mb.compute;
}
