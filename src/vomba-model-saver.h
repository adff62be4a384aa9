#pragma once

// Writes a loaded model back into a new container: architecture, hyperparameters and vocabulary as
// metadata under the keys the loader reads them from, the other metadata of the source file, then the
// weights with their data. The model must outlive the saver.

#include "vomba-arch.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

struct vorf_context;
struct vomba_model;
struct zarn_tensor;

// False for the architecture ids without a class whose model cannot be written back.
bool vomba_model_saver_supports_arch(llm_arch arch);
// Whether the model can be written back: its class's answer and its id's.
bool vomba_model_saver_supports(const vomba_model * model);

struct vomba_model_saver {
    vorf_context *      vorf_ctx = nullptr;
    const bool          vorf_ctx_owned;
    const vomba_model * model;
    const LLM_KV        kv_fmt;

    explicit vomba_model_saver(const vomba_model * model);
    vomba_model_saver(llm_arch arch, vorf_context * vorf_ctx = nullptr);
    ~vomba_model_saver();

    void add_kv(llm_kv key, uint32_t value);
    void add_kv(llm_kv key, int32_t value);
    void add_kv(llm_kv key, float value);
    void add_kv(llm_kv key, bool value);
    void add_kv(llm_kv key, const char * value);
    void add_kv(llm_kv key, const std::vector<std::string> & value);
    // per_layer: one scalar when the model's layers agree, else an array of the layer count.
    void add_kv(llm_kv key, const std::array<uint32_t, 512> & value, bool per_layer = false);
    void add_kv(llm_kv key, const std::string & value, bool per_layer = false);

    void add_tensor(const struct zarn_tensor * tensor);

    void add_kv_from_model();
    void add_tensors_from_model();

    // False (logged) when the write fails.
    bool save(const std::string & path_model);
    bool save(FILE * file);
};
