#pragma once

// The rows of the architecture table test. The table's own file holds the first families; further
// families keep their rows in files of their own, returned by the functions below.

#include "fixtures/tiny-model.h"

#include "vomba.h"

#include <functional>
#include <string>
#include <vector>

struct arch_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;  // the architecture's options, keys and shape
    const char *                           size; // the size class in the model description
    const char *                           why;
    std::function<void(vomba_context_params &)> ctx = nullptr; // context parameters the row sets
};

struct load_fault_case {
    const char *                           arch;
    std::function<void(tiny_model_spec &)> set;
    const char *                           why;
    const char *                           message = nullptr; // a text the load error holds
};

// Rows of the decoders in src/models/{apertus,talkie,granite,deci,nanbeige,glm,exaone,ernie,plamo,
// latent,hunyuan}.cpp.
const std::vector<arch_case> &       arch_rows_layer_variants();
const std::vector<load_fault_case> & arch_load_faults_layer_variants();
// Rows of the cache-shift check among them.
const std::vector<arch_case> &       arch_shift_rows_layer_variants();

// Rows of the decoders in src/models/{command-r,olmo,bitnet,gptneox}.cpp.
const std::vector<arch_case> &       arch_rows_norm_variants();
const std::vector<load_fault_case> & arch_load_faults_norm_variants();
const std::vector<arch_case> &       arch_shift_rows_norm_variants();

// Rows of the decoders in src/models/{gpt2,bloom}.cpp.
const std::vector<arch_case> &       arch_rows_biased();
const std::vector<load_fault_case> & arch_load_faults_biased();
const std::vector<arch_case> &       arch_shift_rows_biased();

// Rows of the decoders in src/models/{gemma3n,chameleon,cogvlm}.cpp; input rows in place of tokens,
// and micro-batches with one output row at the end.
const std::vector<arch_case> &       arch_rows_multimodal();
const std::vector<load_fault_case> & arch_load_faults_multimodal();
const std::vector<arch_case> &       arch_input_rows_multimodal();
const std::vector<arch_case> &       arch_split_rows_multimodal();
const std::vector<arch_case> &       arch_shift_rows_multimodal();
// Rows of the encoders in src/models/{bert,modern-bert,gemma-embedding}.cpp: final hidden states in
// place of logits.
const std::vector<arch_case> &       arch_rows_encoders();

// The kit's tiny gemma3n of that many layers.
void arch_gemma3n_spec(tiny_model_spec & s, uint32_t n_layer);

// Rows of the routed decoders in src/models/{qwen3moe,qwen2moe,qwen3vlmoe,olmoe,deepseek,dots1,hunyuan-moe,
// bailingmoe,bailingmoe2,minimax-m2,gpt-oss,dbrx,arctic,grok}.cpp and ernie4_5-moe in src/models/ernie.cpp.
const std::vector<arch_case> &       arch_rows_moe();
const std::vector<load_fault_case> & arch_load_faults_moe();
const std::vector<arch_case> &       arch_shift_rows_moe();
// Input rows in place of tokens among them.
const std::vector<arch_case> &       arch_input_rows_moe();
// Rows of the state-space decoders and hybrids in src/models/{mamba,jamba,falcon-h1,granite-hybrid,
// nemotron-h,lfm2,plamo2}.cpp, nemotron_h_moe and lfm2moe among them.
const std::vector<arch_case> &       arch_rows_recurrent();
const std::vector<load_fault_case> & arch_load_faults_recurrent();
// Rows of the gated delta-rule hybrids in src/models/{qwen35,qwen3next,kimi-linear}.cpp (qwen35moe in the first).
const std::vector<arch_case> &       arch_rows_delta();
const std::vector<load_fault_case> & arch_load_faults_delta();

// Rows of the RWKV decoders in src/models/{rwkv6,rwkv7}.cpp (rwkv6qwen2 and arwkv7 among them).
const std::vector<arch_case> &       arch_rows_rwkv();
const std::vector<load_fault_case> & arch_load_faults_rwkv();

// Rows of the expert decoders in src/models/{deepseek2,hy-v3,cohere2moe}.cpp.
const std::vector<arch_case> &       arch_rows_latent();
const std::vector<load_fault_case> & arch_load_faults_latent();
const std::vector<arch_case> &       arch_shift_rows_latent();
// Rows of the decoders in src/models/{deepseek4,mimo2,step35,minimax-m3}.cpp and the load faults of src/models/dflash.cpp.
const std::vector<arch_case> &       arch_rows_compressed();
const std::vector<load_fault_case> & arch_load_faults_compressed();
// Rows of the routed decoders in src/models/{glm4-moe,exaone-moe,mellum,smallthinker,afmoe,laguna,
// grovemoe,mistral3,vomba4,gemma4}.cpp.
const std::vector<arch_case> &       arch_rows_moe2();
const std::vector<load_fault_case> & arch_load_faults_moe2();
const std::vector<arch_case> &       arch_shift_rows_moe2();
// Input rows in place of tokens among them, and prompts split into micro-batches with one output row.
const std::vector<arch_case> &       arch_input_rows_moe2();
const std::vector<arch_case> &       arch_split_rows_moe2();

// Biased layer norms, fused biased QKV, biased output, GELU without gate, every bias present.
inline void biased_layer_norms(tiny_model_spec & s) {
    s.opt.layer_norm    = true;
    s.opt.fused_qkv     = true;
    s.opt.qkv_bias      = true;
    s.opt.attn_out_bias = true;
    s.opt.ffn_no_gate   = true;
    s.opt.ffn_gelu      = true;
    s.opt.ffn_bias      = true;
}

// A metadata key of the spec's architecture, set after the standard ones.
inline void add_kv(tiny_model_spec & s, std::function<void(vorf_context *, const std::string &)> f) {
    auto prev = s.extra_kv;
    s.extra_kv = [prev, f, arch = s.arch](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        f(c, arch + ".");
    };
}

inline void kv_f32(tiny_model_spec & s, const char * key, float v) {
    add_kv(s, [key, v](vorf_context * c, const std::string & p) { vorf_set_val_f32(c, (p + key).c_str(), v); });
}

inline void kv_u32(tiny_model_spec & s, const char * key, uint32_t v) {
    add_kv(s, [key, v](vorf_context * c, const std::string & p) { vorf_set_val_u32(c, (p + key).c_str(), v); });
}

inline void kv_bool(tiny_model_spec & s, const char * key, bool v) {
    add_kv(s, [key, v](vorf_context * c, const std::string & p) { vorf_set_val_bool(c, (p + key).c_str(), v); });
}
