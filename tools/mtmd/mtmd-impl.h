/*
 * Holds the data that passes from prompt to embeddings. Bitmaps and text go through the tokenizer
 * and come out as an ordered list of chunks; image and audio chunks are then encoded one at a time
 * into the context's output_embd, or together into a batch's own output_embd. The context carries
 * the encoders, the vocabulary and the marker tokens that both stages read.
 */
#pragma once

// The records behind the multimodal interface's handles.

#include "clip.h"
#include "mtmd-image.h"
#include "mtmd.h"

#include <memory>
#include <string>
#include <vector>

// A non-null lazy_callback makes this a generator: the tokenizer replaces it with the bitmaps and
// texts the callback hands out.
struct mtmd_bitmap {
    uint32_t             nx       = 0;
    uint32_t             ny       = 0;
    std::string          id;
    bool                 is_audio = false;
    std::vector<uint8_t> data; // empty for a placeholder
    mtmd_bitmap_lazy_cb  lazy_callback  = nullptr;
    void *               lazy_user_data = nullptr;
};

// With plain or M-RoPE positions nx and ny describe the token layout, not pixels: plain images put
// the whole count in nx and keep ny at 1, M-RoPE ones store the real grid.
struct mtmd_image_tokens {
    uint32_t             nx             = 0;
    uint32_t             ny             = 0;
    uint32_t             pos_type       = MTMD_POS_TYPE_PLAIN;
    uint32_t             image_index    = 0;
    uint32_t             n_merge_frames = 1;
    clip_image_f32_batch batch_f32;
    std::string          id;
};

struct mtmd_audio_tokens {
    uint32_t             n_tokens = 0;
    clip_image_f32_batch batch_f32;
    std::string          id;
};

// The type says which of the three token members to read. The unique_ptr members make a chunk
// move-only, so clone is the way to duplicate one.
struct mtmd_input_chunk {
    mtmd_input_chunk_type              type = MTMD_INPUT_CHUNK_TYPE_TEXT;
    std::vector<vomba_token>           tokens_text;
    std::unique_ptr<mtmd_image_tokens> tokens_image;
    std::unique_ptr<mtmd_audio_tokens> tokens_audio;

    mtmd_input_chunk clone() const;
};

struct mtmd_input_chunks {
    std::vector<mtmd_input_chunk> entries;
};

struct mtmd_context {
    // A null encoder means the model lacks that kind of input, which callers test before use.
    clip_ctx *         ctx_v = nullptr;
    clip_ctx *         ctx_a = nullptr;
    std::vector<float> output_embd;
    bool               print_timings = true;
    int32_t            n_threads     = 4;
    std::string        media_marker;
    int32_t            n_embd_text = -1;
    const vomba_vocab * vocab      = nullptr;
    bool               use_mrope   = false;

    std::string image_begin_marker, image_end_marker;
    std::string audio_begin_marker, audio_end_marker;
    std::vector<vomba_token> overview_start_tokens, overview_end_tokens;
    std::vector<vomba_token> slices_start_tokens, slices_end_tokens;
    std::vector<vomba_token> slice_start_tokens, slice_end_tokens;
    std::vector<vomba_token> row_end_tokens;
    bool        overview_first = false;
    std::string slice_start_template;

    std::unique_ptr<mtmd_image_preprocessor> image_preproc;
    int32_t batch_max_tokens = 1024;

    mtmd_context(const char * path, const vomba_model * text_model, const mtmd_context_params & p, bool no_alloc);
    ~mtmd_context();
    mtmd_context(const mtmd_context &) = delete;
    mtmd_context & operator=(const mtmd_context &) = delete;

    vomba_token        lookup_token(const std::string & text) const;
    static std::string token_to_piece(const vomba_vocab * vocab, vomba_token token, bool special);

  private:
    // the checks and marker setup after the encoders are loaded
    void init_encoders(const char * path);
    void init_vision();
    std::vector<vomba_token> tokens_of(std::initializer_list<const char *> pieces) const;
};

struct mtmd_batch {
    mtmd_context *                       ctx = nullptr;
    // Borrowed pointers: the chunks must outlive the batch's encoding and the lookups of its
    // output.
    std::vector<const mtmd_input_chunk *> chunks;
    std::vector<float>                   output_embd;
};
