#pragma once

// Helpers of the graph tests: micro-batches built by hand, a CPU scheduler that builds, allocates,
// fills and computes one graph, and parameters of a build for a loaded model.

#include "vomba-batch.h"
#include "vomba-cparams.h"
#include "vomba-graph.h"
#include "vomba-model.h"

#include "zarn-backend.h"

#include <cstdint>
#include <memory>
#include <vector>

// A micro-batch over the given tokens (or, with embd, embedding rows); one sequence id per token
// (seq empty: all 0), positions 0, 1, ... when pos is empty, output flags all set when out is empty.
vomba_ubatch make_ubatch(const std::vector<int32_t> & tokens, const std::vector<int32_t> & pos = {},
                         const std::vector<int32_t> & seq = {}, const std::vector<int8_t> & out = {},
                         const std::vector<float> * embd = nullptr, uint32_t n_pos = 1, bool equal_seqs = false,
                         uint32_t n_seqs = 0);

// Resolved context parameters as a fresh context of the tiny models would have them.
vomba_cparams test_cparams(const vomba_model & model, bool flash_attn, bool causal_attn, bool embeddings);

struct cpu_graph_runner {
    cpu_graph_runner();
    ~cpu_graph_runner();

    // Parameters for a build of the model over the micro-batch into res.
    llm_graph_params params(const vomba_model & model, const vomba_cparams & cparams, const vomba_ubatch & ubatch,
                            uint32_t n_outputs, llm_graph_result * res,
                            const vomba_memory_context_i * mctx = nullptr) const;

    // Builds the model's graph into res (unless reuse), allocates it, fills the inputs and computes.
    bool run(const vomba_model & model, const llm_graph_params & p, bool reuse = false);

    // Rows of a result tensor (ne0 values each).
    static std::vector<std::vector<float>> rows(const zarn_tensor * t);

    zarn_backend_t       cpu   = nullptr;
    zarn_backend_sched_t sched = nullptr;
};

// Loads a tiny model written to a temporary file; null on failure.
vomba_model * load_tiny(const class tiny_model & m, const char * name);
