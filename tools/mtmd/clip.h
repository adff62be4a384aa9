#pragma once

// The encoder runtime: a projector file (a vorf container with "clip." keys) loaded into one encoder
// context per modality, and images or audio segments encoded into embeddings of the text model's width.
//
// Ownership: clip_init returns contexts the caller frees with clip_free. Failure: clip_init logs one
// line and returns two nulls; an encode call returns false after logging. A context is used by one
// thread at a time; contexts are independent.

#include "clip-impl.h"
#include "zarn-backend.h"

#include <cstdint>
#include <map>
#include <vector>

struct clip_ctx;

struct clip_context_params {
    bool    use_gpu          = true;
    int32_t flash_attn_type  = -1; // 1 on, 0 off, -1 auto
    int32_t image_min_tokens = -1;
    int32_t image_max_tokens = -1;
    bool    warmup           = true;
    zarn_backend_sched_eval_callback cb_eval = nullptr;
    void *  cb_eval_user_data = nullptr;
    bool    no_alloc          = false; // size everything, read no tensor data
    bool (*load_progress_callback)(float progress, void * user_data) = nullptr;
    void *  load_progress_user_data = nullptr;
};

struct clip_init_result {
    clip_ctx * ctx_v = nullptr;
    clip_ctx * ctx_a = nullptr;
};

clip_init_result clip_init(const char * fname, clip_context_params params);
void             clip_free(clip_ctx * ctx);

// Bit 0: the file holds a vision encoder, bit 8: an audio encoder. Throws when the file cannot be read.
int32_t clip_get_cap(const char * fname);

std::map<zarn_backend_dev_t, size_t> clip_get_mem_usage(const clip_ctx * ctx);

// Encodes every entry of the batch; out holds exactly n_mmproj_embd * tokens floats (empty: no copy).
// False after logging; a placeholder entry throws clip_input_error.
bool clip_image_batch_encode(clip_ctx * ctx, int n_threads, const clip_image_f32_batch & imgs, std::vector<float> & out);
bool clip_image_encode(clip_ctx * ctx, int n_threads, const clip_image_f32 & img, std::vector<float> & out);
bool clip_support_batch(const clip_ctx * ctx);
void clip_set_debug_output_embeddings(clip_ctx * ctx, bool enable);

int32_t clip_n_output_tokens(const clip_ctx * ctx, const clip_image_f32 & img);
int32_t clip_n_output_tokens_x(const clip_ctx * ctx, const clip_image_f32 & img);
int32_t clip_n_output_tokens_y(const clip_ctx * ctx, const clip_image_f32 & img);
int32_t clip_n_mmproj_embd(const clip_ctx * ctx);
int32_t clip_model_n_temporal_merge(const clip_ctx * ctx);
const char * clip_patch_merge_type(const clip_ctx * ctx);
bool clip_is_llava(const clip_ctx * ctx);
bool clip_has_vision_encoder(const clip_ctx * ctx);
bool clip_has_audio_encoder(const clip_ctx * ctx);
projector_type clip_get_projector_type(const clip_ctx * ctx);
const clip_hparams & clip_get_hparams(const clip_ctx * ctx);
