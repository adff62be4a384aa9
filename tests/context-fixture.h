#pragma once

// Helpers of the context tests: the tiny reference model loaded once per process, contexts over it,
// batches built from token lists, and a log capture.

#include "vomba.h"

#include "fixtures/reference-forward.h"
#include "fixtures/tiny-model.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct context_deleter {
    void operator()(vomba_context * ctx) const { vomba_free(ctx); }
};
using context_ptr = std::unique_ptr<vomba_context, context_deleter>;

// The tiny reference model of the given weight type, its file and the scalar reference over it.
struct reference_model {
    explicit reference_model(zarn_type type = ZARN_TYPE_F32);
    ~reference_model();

    tiny_model        file;
    reference_forward ref;
    vomba_model *     model = nullptr;
};

// The f32 model, loaded on first use and kept for the process.
reference_model & shared_model();

// Context parameters of the tests: small context, two threads, no flash attention unless asked.
vomba_context_params test_params(uint32_t n_ctx = 256, uint32_t n_seq_max = 1);

// One token of a batch.
struct batch_token {
    int32_t              token;
    int32_t              pos;
    std::vector<int32_t> seq = { 0 };
    bool                 output = true;
};

// A batch owning its arrays.
struct test_batch {
    explicit test_batch(const std::vector<batch_token> & tokens);
    ~test_batch();
    test_batch(const test_batch &) = delete;

    vomba_batch batch;
};

// Tokens of one sequence at consecutive positions from pos0, every one an output.
std::vector<batch_token> seq_tokens(const std::vector<int32_t> & tokens, int32_t pos0 = 0, int32_t seq = 0,
                                    bool all_outputs = true);

// Captures every log line (level and text) while alive.
struct context_log {
    context_log();
    ~context_log();

    // true when some line contains the text
    bool has(const std::string & text) const;

    std::vector<std::pair<zarn_log_level, std::string>> lines;

    zarn_log_callback prev_cb = nullptr;
    void *            prev_ud = nullptr;
};

// Largest |got - want| over a row, and the largest |want|.
std::pair<double, double> row_diff(const float * got, const std::vector<double> & want);
