#pragma once

// Helpers over the multimodal interface that talk to the inference engine: decoding media embeddings
// into a text model's sequence, evaluating whole chunk lists, and decoding media files from memory.
// Every call returns a status or null after one logged line.

#include "mtmd.h"

struct mtmd_helper_video;

struct mtmd_helper_media {
    mtmd_bitmap *       bitmap = nullptr; // owned by the caller, null on failure
    mtmd_helper_video * video  = nullptr; // always null: video is not built in
};

// Hostile-input bounds of media files: bytes of an encoded file and pixels of a decoded image.
constexpr size_t MTMD_MEDIA_MAX_FILE_BYTES = 64u * 1024 * 1024;
constexpr size_t MTMD_MEDIA_MAX_PIXELS     = 32u * 1024 * 1024;
constexpr int    MTMD_MEDIA_MAX_SIDE       = 16384;

void    mtmd_helper_log_set(zarn_log_callback cb, void * user_data);
size_t  mtmd_helper_get_n_tokens(const mtmd_input_chunks * chunks);
int32_t mtmd_helper_get_n_pos(const mtmd_input_chunks * chunks);

using mtmd_helper_post_decode_cb = int32_t (*)(const vomba_batch * batch, void * user_data);

// 0 success, -1 for a text chunk, else the failing decode's or callback's result.
int32_t mtmd_helper_decode_image_chunk(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunk * chunk,
                                       float * encoded_embd, vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch,
                                       vomba_pos * new_n_past, mtmd_helper_post_decode_cb cb = nullptr,
                                       void * cb_user_data = nullptr);
int32_t mtmd_helper_eval_chunk_single(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunk * chunk,
                                      vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch, bool logits_last,
                                      vomba_pos * new_n_past);
int32_t mtmd_helper_eval_chunks(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunks * chunks,
                                vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch, bool logits_last,
                                vomba_pos * new_n_past);

// An image (PNG, JPEG, BMP, GIF) decoded to RGB, its id the SHA-256 of the bytes in hex. A file over
// MTMD_MEDIA_MAX_FILE_BYTES, an image past the pixel or side bounds (read from its header before
// decoding) or data no decoder reads gives null. placeholder: the size only, no pixels and no id.
mtmd_helper_media mtmd_helper_bitmap_init_from_buf(mtmd_context * ctx, const unsigned char * buf, size_t len,
                                                   bool placeholder = false);
mtmd_helper_media mtmd_helper_bitmap_init_from_file(mtmd_context * ctx, const char * fname, bool placeholder = false);
bool              mtmd_helper_support_video();
void              mtmd_helper_video_free(mtmd_helper_video * video);

// The hex SHA-256 of the bytes: the identity of a medium in a cached prompt.
std::string mtmd_helper_media_id(const unsigned char * buf, size_t len);
