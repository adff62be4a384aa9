#pragma once

// Helpers of the quantization tests: a log capture, tensor descriptors without data, a folder for
// their files and a model wide enough for every block size.

#include "fixtures/tiny-model.h"
#include "fixtures/vorf-builder.h"

#include "vomba.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

// Collects every engine log line of a scope.
struct quant_log_capture {
    quant_log_capture() {
        vomba_log_get(&prev_cb, &prev_ud);
        vomba_log_set(&quant_log_capture::cb, this);
    }
    ~quant_log_capture() { vomba_log_set(prev_cb, prev_ud); }

    static void cb(zarn_log_level, const char * text, void * ud) {
        auto * self = (quant_log_capture *) ud;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->text += text;
    }
    bool has(const std::string & s) {
        std::lock_guard<std::mutex> lock(mutex);
        return text.find(s) != std::string::npos;
    }

    zarn_log_callback prev_cb = nullptr;
    void *            prev_ud = nullptr;
    std::mutex        mutex;
    std::string       text;
};

// A descriptor of the given name, type and sizes (trailing sizes 1), no data.
inline zarn_tensor quant_test_tensor(const std::string & name, std::vector<int64_t> ne, zarn_type type = ZARN_TYPE_F32) {
    return vorf_builder::descriptor(name, type, ne);
}

// A folder of this test process for its files; it goes when the tests end.
inline const std::string & quant_temp_dir() {
    static const std::string dir = [] {
        const std::filesystem::path p = std::filesystem::temp_directory_path() / ("vomba-quant-test-" + std::to_string(getpid()));
        std::filesystem::create_directories(p);
        return p.string();
    }();
    return dir;
}

inline std::string tpath(const std::string & name) {
    return quant_temp_dir() + "/" + name;
}

// Whether a temporary file of a run writing `out` is left beside it (the fixed name of old, or a name
// made from the output's own).
inline bool has_temporary_beside(const std::string & out) {
    const std::filesystem::path o(out);
    const std::string base = o.filename().string();
    std::error_code ec;
    for (const auto & e : std::filesystem::directory_iterator(o.parent_path(), ec)) {
        const std::string n = e.path().filename().string();
        if (n == base + ".tmp" || n.rfind("." + base + ".", 0) == 0) {
            return true;
        }
    }
    return false;
}

struct quant_temp_dir_cleanup : testing::Environment {
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(quant_temp_dir(), ec);
    }
};
inline testing::Environment * const k_quant_temp_dir_cleanup = testing::AddGlobalTestEnvironment(new quant_temp_dir_cleanup);

// A model whose matrices are wide enough for the 256-value super-blocks.
inline tiny_model_spec quant_wide_spec(zarn_type type = ZARN_TYPE_F32, uint32_t n_layer = 2) {
    tiny_model_spec s;
    s.n_layer   = n_layer;
    s.n_embd    = 256;
    s.n_head    = 4;
    s.n_head_kv = 2;
    s.n_ff      = 512;
    s.n_vocab   = 256;
    s.n_ctx     = 64;
    s.type      = type;
    s.seed      = 7;
    s.rope_freq_base = 10000.0f;
    return s;
}
