#pragma once

// Helpers of the quantization tests: a log capture and tensor descriptors without data.

#include "vomba.h"
#include "zarn.h"

#include <cstring>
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
    zarn_tensor t;
    memset(&t, 0, sizeof(t));
    t.type = type;
    for (int i = 0; i < ZARN_MAX_DIMS; ++i) {
        t.ne[i] = i < (int) ne.size() ? ne[i] : 1;
    }
    t.nb[0] = zarn_type_size(type);
    t.nb[1] = t.nb[0] * (size_t) (t.ne[0] / zarn_blck_size(type));
    for (int i = 2; i < ZARN_MAX_DIMS; ++i) {
        t.nb[i] = t.nb[i - 1] * (size_t) t.ne[i - 1];
    }
    strncpy(t.name, name.c_str(), ZARN_MAX_NAME - 1);
    return t;
}
