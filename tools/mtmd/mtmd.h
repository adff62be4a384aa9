#pragma once

// The multimodal interface: a context made from a projector file beside a loaded text model, bitmaps
// handed in by the caller, prompts with media markers tokenized into text and media chunks, media
// encoded into embeddings, alone or in batches.
//
// Ownership: the caller frees what an _init returns with the matching _free (null is ignored);
// chunks taken from a list are borrowed from it; a media batch borrows its chunks and its context.
// Failure: null or a non-zero status after one logged line; no exception leaves these calls.
// Threads: a context is used by one thread at a time (on the server, the main loop); bitmaps and
// chunks are plain values.

#include "vomba.h"
#include "zarn-backend.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

struct mtmd_context;
struct mtmd_bitmap;
struct mtmd_image_tokens;
struct mtmd_audio_tokens;
struct mtmd_input_chunk;
struct mtmd_input_chunks;
struct mtmd_batch;

enum mtmd_input_chunk_type {
    MTMD_INPUT_CHUNK_TYPE_TEXT  = 0,
    MTMD_INPUT_CHUNK_TYPE_IMAGE = 1,
    MTMD_INPUT_CHUNK_TYPE_AUDIO = 2,
};

enum mtmd_pos_type {
    MTMD_POS_TYPE_PLAIN      = 0,
    MTMD_POS_TYPE_MROPE      = 1,
    MTMD_POS_TYPE_ROW_LAYOUT = 2,
};

struct mtmd_context_params {
    bool         use_gpu          = true;
    bool         print_timings    = true;
    int32_t      n_threads        = 4;
    const char * image_marker     = nullptr; // must stay null
    const char * media_marker     = "<__media__>";
    int32_t      flash_attn_type  = -1; // 1 on, 0 off, other: auto
    bool         warmup           = true;
    int32_t      image_min_tokens = -1;
    int32_t      image_max_tokens = -1;
    bool (*cb_eval)(struct zarn_tensor * t, bool ask, void * user_data) = nullptr;
    void *       cb_eval_user_data = nullptr;
    int32_t      batch_max_tokens  = 1024;
    bool (*load_progress_callback)(float progress, void * user_data) = nullptr;
    void *       load_progress_user_data = nullptr;
};

struct mtmd_input_text {
    const char * text;
    size_t       text_len;
    bool         add_special;
    bool         parse_special;
};

struct mtmd_decoder_pos {
    uint32_t t, x, y, z;
};

mtmd_context_params mtmd_context_params_default();
const char *        mtmd_default_marker();

// text_model may be null (no vocabulary, no width check). Null on failure.
mtmd_context * mtmd_init_from_file(const char * mmproj_fname, const vomba_model * text_model,
                                   const mtmd_context_params * params);
void           mtmd_free(mtmd_context * ctx);

bool         mtmd_support_vision(const mtmd_context * ctx);
bool         mtmd_support_audio(const mtmd_context * ctx);
int32_t      mtmd_get_audio_sample_rate(const mtmd_context * ctx);
const char * mtmd_get_marker(const mtmd_context * ctx);
bool         mtmd_decode_use_mrope(const mtmd_context * ctx);
bool         mtmd_decode_use_non_causal(const mtmd_context * ctx, const mtmd_input_chunk * chunk);
// bit 0 vision, bit 8 audio; 0 after a logged line when the file cannot be read
int32_t      mtmd_get_cap_from_file(const char * fname);
void         mtmd_log_set(zarn_log_callback cb, void * user_data);

// Bitmaps: RGB bytes (nx * ny * 3) or mono float samples; null data makes a placeholder.
mtmd_bitmap *   mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char * data);
mtmd_bitmap *   mtmd_bitmap_init_from_audio(size_t n_samples, const float * data);
void            mtmd_bitmap_free(mtmd_bitmap * bitmap);
// A bitmap whose content the tokenizer asks for when it meets its marker: callback(index 0, 1, ...,
// user data, out bitmap, out text) returns 0 with one item (a bitmap, or a malloc'd text, that the
// tokenizer then owns), -1 when there are no more, -2 on error; other values skip the index.
using mtmd_bitmap_lazy_cb = int32_t (*)(int64_t index, void * user_data, mtmd_bitmap ** out_bitmap, char ** out_text);
mtmd_bitmap *   mtmd_bitmap_init_lazy(void * unused, const char * id, void * user_data, mtmd_bitmap_lazy_cb callback);
uint32_t        mtmd_bitmap_get_nx(const mtmd_bitmap * bitmap);
uint32_t        mtmd_bitmap_get_ny(const mtmd_bitmap * bitmap);
const unsigned char * mtmd_bitmap_get_data(const mtmd_bitmap * bitmap);
size_t          mtmd_bitmap_get_n_bytes(const mtmd_bitmap * bitmap);
bool            mtmd_bitmap_is_audio(const mtmd_bitmap * bitmap);
const char *    mtmd_bitmap_get_id(const mtmd_bitmap * bitmap);
void            mtmd_bitmap_set_id(mtmd_bitmap * bitmap, const char * id);

mtmd_input_chunks *      mtmd_input_chunks_init();
size_t                   mtmd_input_chunks_size(const mtmd_input_chunks * chunks);
const mtmd_input_chunk * mtmd_input_chunks_get(const mtmd_input_chunks * chunks, size_t idx);
void                     mtmd_input_chunks_free(mtmd_input_chunks * chunks);

mtmd_input_chunk_type     mtmd_input_chunk_get_type(const mtmd_input_chunk * chunk);
const vomba_token *       mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * chunk, size_t * n_tokens_output);
const mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk * chunk);
size_t                    mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk * chunk);
int32_t                   mtmd_input_chunk_get_n_pos(const mtmd_input_chunk * chunk);
const char *              mtmd_input_chunk_get_id(const mtmd_input_chunk * chunk);
mtmd_input_chunk *        mtmd_input_chunk_copy(const mtmd_input_chunk * chunk);
void                      mtmd_input_chunk_free(mtmd_input_chunk * chunk);

size_t           mtmd_image_tokens_get_n_tokens(const mtmd_image_tokens * image_tokens);
size_t           mtmd_image_tokens_get_nx(const mtmd_image_tokens * image_tokens);
size_t           mtmd_image_tokens_get_ny(const mtmd_image_tokens * image_tokens);
const char *     mtmd_image_tokens_get_id(const mtmd_image_tokens * image_tokens);
int32_t          mtmd_image_tokens_get_n_pos(const mtmd_image_tokens * image_tokens);
mtmd_decoder_pos mtmd_image_tokens_get_decoder_pos(const mtmd_image_tokens * image_tokens, uint32_t pos_0, int64_t i);

// 0 success (output replaced), 1 markers and bitmaps do not match, 2 any other failure.
int32_t mtmd_tokenize(mtmd_context * ctx, mtmd_input_chunks * output, const mtmd_input_text * text,
                      const mtmd_bitmap ** bitmaps, size_t n_bitmaps);

// 0 success, 1 failure. The embeddings stay in the context until the next encode.
int32_t mtmd_encode_chunk(mtmd_context * ctx, const mtmd_input_chunk * chunk);
int32_t mtmd_encode(mtmd_context * ctx, const mtmd_image_tokens * image_tokens);
float * mtmd_get_output_embd(mtmd_context * ctx);

mtmd_batch * mtmd_batch_init(mtmd_context * ctx);
void         mtmd_batch_free(mtmd_batch * batch);
// 0 added, 1 refused, 2 not now (no batching or over the token budget), 3 incompatible
int32_t      mtmd_batch_add_chunk(mtmd_batch * batch, const mtmd_input_chunk * chunk);
int32_t      mtmd_batch_encode(mtmd_batch * batch);
const float * mtmd_batch_get_output_embd(mtmd_batch * batch, const mtmd_input_chunk * chunk);

// Bytes per backend device that the projector file would take (weights and compute buffers), measured
// without reading its tensor data; empty after a logged line when the file cannot be loaded.
std::map<zarn_backend_dev_t, size_t> mtmd_get_memory_usage(const char * mmproj_fname, mtmd_context_params params);

// A list of a text chunk (1 2 3 4 5) and a 4 x 4 placeholder image chunk with id "image_1".
mtmd_input_chunks * mtmd_test_create_input_chunks();
