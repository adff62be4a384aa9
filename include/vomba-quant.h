#pragma once

// The quantizer: rewrites a model file with its weights in a chosen quantized element type and mixture.
//
// Ownership: the caller owns every array the parameter record points to; they must stay valid until
// vomba_model_quantize returns. A state from vomba_quant_init is released with vomba_quant_free; a
// model from vomba_quant_model_from_metadata with vomba_model_free.
// Failure: vomba_model_quantize logs the reason and returns 1; the other calls log and return null
// or false. No exception escapes a function of this header.
// Concurrency: one run converts each tensor on worker threads of its own; distinct runs may go on at
// once on distinct files. A state belongs to one thread at a time.

#include "vomba.h"

#ifdef __cplusplus
extern "C" {
#endif

// The importance weights of one tensor; a list ends with an entry whose name is null.
struct imatrix_entry {
    const char *  name;
    const float * data;
    uint64_t      n;
};

// Weights whose names match the pattern (ECMAScript, searched anywhere) get the type; a list ends with
// an entry whose pattern is null.
struct vomba_model_tensor_type {
    const char *   pattern;
    enum zarn_type type;
};

typedef struct vomba_model_quantize_params {
    int32_t          nthread;                // 0 or less: the hardware concurrency
    enum vomba_ftype ftype;                  // target file type
    enum zarn_type   output_tensor_type;     // forced on "output.weight"; ZARN_TYPE_COUNT: not set
    enum zarn_type   token_embedding_type;   // forced on the token embeddings; ZARN_TYPE_COUNT: not set
    bool             allow_requantize;       // quantized tensors may be converted again
    bool             quantize_output_tensor; // "output.weight" is a candidate
    bool             only_copy;              // every tensor copied unchanged
    bool             pure;                   // no mixture rules
    bool             keep_split;             // one output shard per input shard
    bool             dry_run;                // sizes only; nothing read or written
    const struct imatrix_entry *                 imatrix;      // or null
    const struct vomba_model_kv_override *       kv_overrides; // or null
    const struct vomba_model_tensor_type *       tensor_types; // or null
    const int32_t *                              prune_layers; // ascending, ended by -1; or null
} vomba_model_quantize_params;

struct vomba_model_quantize_params vomba_model_quantize_default_params(void);

// 0 on success, 1 on failure (logged). The output appears under its name only when the run succeeds.
uint32_t vomba_model_quantize(const char * fname_inp, const char * fname_out, const vomba_model_quantize_params * params);

// The element type a file type stands for; ZARN_TYPE_COUNT when none.
enum zarn_type vomba_ftype_get_default_type(enum vomba_ftype ftype);

// The shape of a model, enough to choose types without its weights.
struct vomba_quant_model_desc {
    const char * arch;
    uint32_t     n_embd;
    uint32_t     n_ff;
    uint32_t     n_layer;
    uint32_t     n_head;
    uint32_t     n_head_kv;
    uint32_t     n_expert;
    uint32_t     n_embd_head_k;
};

struct quantize_state_impl;

// A type-choice state for the model (kept by reference) and a copy of the parameters (their arrays
// are read during the call only); null after logging when a tensor-type pattern does not compile.
struct quantize_state_impl * vomba_quant_init(const struct vomba_model * model, const vomba_model_quantize_params * params);
void vomba_quant_free(struct quantize_state_impl * state);

// A model holding only the described shape; null after logging for an unknown architecture or a layer
// count outside 1 to 512.
struct vomba_model * vomba_quant_model_from_metadata(const struct vomba_quant_model_desc * desc);

bool vomba_quant_tensor_allows_quantization(const struct quantize_state_impl * state, const struct zarn_tensor * tensor);

// One element type per tensor, as a run of file type ftype over these tensors in this order would
// choose; false after logging when a choice fails (no fallback for a shape, a bad layer number).
bool vomba_quant_compute_types(struct quantize_state_impl * state, enum vomba_ftype ftype,
                               const struct zarn_tensor * const * tensors, enum zarn_type * result_types, size_t n_tensors);

#ifdef __cplusplus
}
#endif
