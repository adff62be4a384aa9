// The prompt tokenizer (text and media markers into chunks) and the encoding of media chunks.

#include "mtmd-impl.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Tokenizes into a buffer sized by guess, and a second time only when the guess was too small.
// Throws when the vocabulary is missing or the token count cannot fit in an int32_t.
std::vector<vomba_token> tokenize_text_internal(const vomba_vocab * vocab, const std::string & text, bool add_special,
                                                bool parse_special) {
    if (vocab == nullptr) {
        throw std::runtime_error("vomba_vocab is not provided");
    }
    // The tokenizer call takes the length as int32_t, so a longer text has to be refused before
    // the cast.
    if (text.size() > (size_t) INT32_MAX) {
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // One slot per byte, plus two for the special tokens that may be put around the text: 5 bytes
    // with add_special give 7 slots.
    std::vector<vomba_token> out(text.size() + (add_special ? 2 : 0));
    int32_t n = vomba_tokenize(vocab, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(), add_special,
                               parse_special);
    // Tested before the general negative case, because negating INT32_MIN overflows.
    if (n == INT32_MIN) {
        throw std::runtime_error("Tokenization failed: input text too large, tokenization result exceeds int32_t limit");
    }
    // A negative result is the needed count with its sign flipped: -12 means that 12 slots are
    // required. The second call must then return exactly that number.
    if (n < 0) {
        out.resize((size_t) -n);
        const int32_t check = vomba_tokenize(vocab, text.data(), (int32_t) text.size(), out.data(), (int32_t) out.size(),
                                             add_special, parse_special);
        ZARN_ASSERT(check == -n);
        n = -n;
    }
    out.resize((size_t) n);
    return out;
}

// Works for a single mtmd_tokenize call in three steps whose order matters: the constructor splits
// the prompt and pairs markers with bitmaps, expand_lazy_bitmaps replaces the generators, and
// tokenize builds the chunks. The last step does not look at lazy callbacks, so it needs the
// second to have run.
struct mtmd_tokenizer {
    // Either text or media: a null bitmap marks a text part. The bitmap pointer is borrowed from
    // the caller or from lazy_bitmaps.
    struct part {
        std::string         text;
        const mtmd_bitmap * bitmap = nullptr;
    };

    mtmd_context *                  ctx;
    std::string                     input;
    bool                            add_special;
    bool                            parse_special;
    const vomba_vocab *             vocab;
    std::vector<part>               parts;
    std::vector<mtmd_input_chunk>   chunks;
    // Counts the media groups added so far, and so gives the next image its index.
    uint32_t                        image_counter = 0;

    // Splits the prompt at each marker and consumes one bitmap per marker, in order. With marker
    // M, "aMMb" becomes the pieces "a", M, M, "b" and needs exactly two bitmaps. The counts are
    // compared before lazy expansion, so a lazy bitmap takes one marker however many parts it
    // later yields.
    mtmd_tokenizer(mtmd_context * c, const mtmd_input_text & text, const mtmd_bitmap ** bitmaps, size_t n_bitmaps)
        : ctx(c), input(text.text, text.text_len), add_special(text.add_special), parse_special(text.parse_special),
          vocab(c->vocab) {
        const std::string & marker = ctx->media_marker;
        std::vector<std::string> pieces;
        size_t start = 0;
        while (true) {
            const size_t at = input.find(marker, start);
            if (at == std::string::npos) {
                break;
            }
            // Adjacent markers, or one at the very start, leave no text between them, and no empty
            // part is made.
            if (at > start) {
                pieces.push_back(input.substr(start, at - start));
            }
            pieces.push_back(marker);
            // The search resumes past the marker, which relies on the marker not being empty.
            start = at + marker.size();
        }
        if (start < input.size()) {
            pieces.push_back(input.substr(start));
        }
        size_t i_bmp = 0;
        for (const std::string & p : pieces) {
            // Safe as a test for media, since a text piece runs only up to the next marker and so
            // cannot be equal to one.
            if (p == marker) {
                if (i_bmp >= n_bitmaps) {
                    throw std::runtime_error(clip_string_format(
                        "number of media markers in text (%zu) exceeds number of bitmaps (%zu)", i_bmp + 1, n_bitmaps));
                }
                parts.push_back({ "", bitmaps[i_bmp++] });
            } else {
                parts.push_back({ p, nullptr });
            }
        }
        if (i_bmp != n_bitmaps) {
            throw std::runtime_error(clip_string_format(
                "number of media markers in text (%zu) does not match number of bitmaps (%zu)", i_bmp, n_bitmaps));
        }
    }

    // Releases what the lazy callbacks handed out. By then nothing refers to it: texts were copied
    // into parts, and pixels were copied before preprocessing. The texts go to free, so a callback
    // has to allocate them with malloc or a compatible function.
    ~mtmd_tokenizer() {
        for (char * t : lazy_texts) {
            free(t);
        }
        for (mtmd_bitmap * b : lazy_bitmaps) {
            mtmd_bitmap_free(b);
        }
    }
    mtmd_tokenizer(const mtmd_tokenizer &) = delete;
    mtmd_tokenizer & operator=(const mtmd_tokenizer &) = delete;

    // Everything received from lazy callbacks, used or not, held until the destructor so that the
    // pointers in parts stay valid throughout tokenize.
    std::vector<mtmd_bitmap *> lazy_bitmaps;
    std::vector<char *>        lazy_texts;

    // Rebuilds parts, moving ordinary ones across and putting the callback's output where each
    // lazy bitmap stood. The output is not examined again: a returned bitmap with its own callback
    // is not expanded, and a marker inside returned text stays text.
    void expand_lazy_bitmaps() {
        std::vector<part> out;
        for (part & p : parts) {
            if (p.bitmap == nullptr || p.bitmap->lazy_callback == nullptr) {
                out.push_back(std::move(p));
                continue;
            }
            CLIP_LOG_DBG("%s: expanding lazy bitmap\n", "expand_lazy_bitmaps");
            // The callback is asked with idx 0, 1, 2 and so on until it returns -1 for the end or
            // -2 for an error. With 0 its bitmap or text becomes a part, or nothing does if it
            // gave neither.
            for (int64_t idx = 0;; idx++) {
                mtmd_bitmap * bmp = nullptr;
                char *        txt = nullptr;
                const int32_t r   = p.bitmap->lazy_callback(idx, p.bitmap->lazy_user_data, &bmp, &txt);
                // whatever it hands out is ours to free, on every way out
                if (bmp != nullptr) {
                    lazy_bitmaps.push_back(bmp);
                }
                if (txt != nullptr) {
                    lazy_texts.push_back(txt);
                }
                if (bmp != nullptr && txt != nullptr) {
                    throw std::runtime_error("lazy callback cannot return both bitmap and text");
                }
                // Something handed out together with -1 is not used, only kept for release.
                if (r == -1) {
                    break;
                }
                if (r == -2) {
                    throw std::runtime_error("lazy callback returned error");
                }
                // Other nonzero values drop the result of this one call and go on to the next idx.
                if (r != 0) {
                    continue;
                }
                if (bmp != nullptr) {
                    CLIP_LOG_DBG("%s: lazy callback returned bitmap with dimensions %d x %d\n", "expand_lazy_bitmaps",
                                 (int) bmp->nx, (int) bmp->ny);
                    out.push_back({ "", bmp });
                } else if (txt != nullptr) {
                    CLIP_LOG_DBG("%s: lazy callback returned text: %s\n", "expand_lazy_bitmaps", txt);
                    out.push_back({ txt, nullptr });
                }
            }
        }
        parts = std::move(out);
    }

    // Appends to the last chunk when that is text, so two text chunks never stand side by side,
    // however many markers and text parts follow one another. Empty token lists add nothing, which
    // lets unset marker tokens be passed without a check.
    void add_text(const std::vector<vomba_token> & ids) {
        if (ids.empty()) {
            return;
        }
        if (!chunks.empty() && chunks.back().type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            chunks.back().tokens_text.insert(chunks.back().tokens_text.end(), ids.begin(), ids.end());
            return;
        }
        mtmd_input_chunk c;
        c.type        = MTMD_INPUT_CHUNK_TYPE_TEXT;
        c.tokens_text = ids;
        chunks.push_back(std::move(c));
    }

    // Tokenizes without BOS or EOS, since this runs for each fragment; tokenize adds those once
    // for the whole prompt.
    void add_text(const std::string & text, bool parse) {
        if (vocab == nullptr) {
            throw std::runtime_error("vomba_vocab is not provided");
        }
        CLIP_LOG_DBG("%s: %s\n", "add_text", text.c_str());
        add_text(tokenize_text_internal(vocab, text, false, parse));
    }

    // Builds the chunk for an overview or a slice. It holds a single image, with its token count
    // in nx, ny at 1 and plain positions left at their default.
    mtmd_input_chunk image_chunk(clip_image_f32 && img, const std::string & id) {
        mtmd_input_chunk c;
        c.type         = MTMD_INPUT_CHUNK_TYPE_IMAGE;
        c.tokens_image = std::make_unique<mtmd_image_tokens>();
        c.tokens_image->nx = (uint32_t) clip_n_output_tokens(ctx->ctx_v, img);
        c.tokens_image->ny = 1;
        if (c.tokens_image->nx == 0) {
            // a slice smaller than one patch: the image is refused, not the process ended
            throw std::runtime_error("image_tokens->nx > 0");
        }
        c.tokens_image->batch_f32.entries.push_back(std::move(img));
        c.tokens_image->id = id;
        return c;
    }

    // Adds one group of bitmaps as a marker-enclosed run of chunks, and returns 0 on success or 2
    // when the group cannot be used. A failure may leave the begin marker in chunks, which does no
    // harm because tokenize hands chunks over only at the end.
    int32_t add_media(const std::vector<const mtmd_bitmap *> & group) {
        ZARN_ASSERT(!group.empty());
        // The first bitmap speaks for the group, as tokenize pairs only images with each other.
        if (group[0]->is_audio) {
            if (ctx->ctx_a == nullptr) {
                CLIP_LOG_ERR("%s: error: model does not support audio input\n", "add_media");
                return 2;
            }
            CLIP_LOG_ERR("%s: error: audio input is not built\n", "add_media");
            return 2;
        }
        if (ctx->ctx_v == nullptr) {
            CLIP_LOG_ERR("%s: error: model does not support vision input\n", "add_media");
            return 2;
        }
        if (!ctx->image_begin_marker.empty()) {
            add_text(ctx->image_begin_marker, true);
        }
        std::vector<clip_image_f32> entries;
        mtmd_image_preproc_out      kept;
        bool                        sliced = false;
        for (const mtmd_bitmap * bmp : group) {
            ZARN_ASSERT(!bmp->is_audio);
            ZARN_ASSERT(ctx->image_preproc != nullptr);
            if (bmp->nx == 0 || bmp->ny == 0) {
                CLIP_LOG_ERR("%s: error: invalid bitmap dimensions: nx = %d, ny = %d\n", "add_media", (int) bmp->nx,
                             (int) bmp->ny);
                return 2;
            }
            clip_image_u8 img;
            // A bitmap without data is a placeholder: it still goes through preprocessing with its
            // real dimensions, so the chunks can be laid out, and encoding refuses it later.
            img.set_size({ (int) bmp->nx, (int) bmp->ny }, bmp->data.empty());
            if (!bmp->data.empty()) {
                img.buf = bmp->data;
            }
            mtmd_image_preproc_out out = ctx->image_preproc->preprocess(img);
            const bool has_grid = out.grid_x > 0 && out.grid_y > 0;
            const bool has_ov   = out.overview.nx > 0 || out.overview.ny > 0;
            if (has_grid || has_ov) {
                // Slices of two merged frames could not be told apart in one grid, so a sliced
                // result is accepted only from a group of one.
                ZARN_ASSERT(group.size() == 1);
                sliced = true;
                kept   = std::move(out);
            } else {
                for (clip_image_f32 & e : out.entries) {
                    entries.push_back(std::move(e));
                }
            }
        }
        const std::string id = group[0]->id;
        if (sliced) {
            CLIP_LOG_DBG("%s: preproc_out has %zu entries, grid_x = %d, grid_y = %d, has_overview = %d\n", "add_media",
                         kept.entries.size(), kept.grid_x, kept.grid_y, 1);
            // The sliced layout always places an overview, so a grid without one is an error even
            // if its slices are fine.
            if (kept.overview.nx == 0 || kept.overview.ny == 0) {
                throw std::runtime_error(clip_string_format(
                    "%s: invalid overview image for llava-uhd style preprocessing\n", "split_batch_to_chunk"));
            }
            // The overview and slices become chunks before any is placed, because overview_first
            // decides which goes in front.
            mtmd_input_chunk ov = image_chunk(std::move(kept.overview), id);
            std::vector<mtmd_input_chunk> slices;
            for (clip_image_f32 & e : kept.entries) {
                if (e.nx == 0 || e.ny == 0) {
                    throw std::runtime_error(clip_string_format(
                        "%s: invalid image slice for llava-uhd style preprocessing\n", "split_batch_to_chunk"));
                }
                slices.push_back(image_chunk(std::move(e), id));
            }
            if (ctx->overview_first) {
                add_text(ctx->overview_start_tokens);
                chunks.push_back(std::move(ov));
                add_text(ctx->overview_end_tokens);
            }
            // An image that needed no slicing has an overview alone, and then the slice markers
            // are left out too.
            if (!slices.empty()) {
                const int n_row = kept.grid_y, n_col = kept.grid_x;
                ZARN_ASSERT((int) slices.size() == n_row * n_col);
                add_text(ctx->slices_start_tokens);
                for (int y = 0; y < n_row; y++) {
                    for (int x = 0; x < n_col; x++) {
                        // Fixed start tokens win over the template. The template is formatted with
                        // the row and column counted from 1, so the slice at y = 1, x = 2 gets 2
                        // and 3. With neither set, the empty list adds nothing.
                        if (!ctx->slice_start_tokens.empty() || ctx->slice_start_template.empty()) {
                            add_text(ctx->slice_start_tokens);
                        } else {
                            add_text(clip_string_format(ctx->slice_start_template.c_str(), y + 1, x + 1), true);
                        }
                        // Slices are stored row by row: with 3 columns, y = 1 and x = 2 select
                        // index 5.
                        chunks.push_back(std::move(slices[(size_t) y * n_col + x]));
                        add_text(ctx->slice_end_tokens);
                    }
                    // Row ends separate rows, so the last row gets none: a grid of 2 rows has one.
                    if (y + 1 < n_row) {
                        add_text(ctx->row_end_tokens);
                    }
                }
                add_text(ctx->slices_end_tokens);
            }
            if (!ctx->overview_first) {
                add_text(ctx->overview_start_tokens);
                chunks.push_back(std::move(ov));
                add_text(ctx->overview_end_tokens);
            }
        } else {
            if (entries.empty()) {
                CLIP_LOG_ERR("%s: no image tokens produced by preprocessor (the image may be too small for it)\n",
                             "add_media");
                return 2;
            }
            const int n_merge = clip_model_n_temporal_merge(ctx->ctx_v);
            size_t    total   = 0;
            for (size_t i = 0; i < entries.size(); i++) {
                // Merged frames share one set of tokens, so only the first entry counts. Two
                // entries of 256 tokens each give a total of 256 with temporal merging and 512
                // without it.
                if (n_merge >= 2 && i > 0) {
                    break;
                }
                total += (size_t) clip_n_output_tokens(ctx->ctx_v, entries[i]);
            }
            auto tok            = std::make_unique<mtmd_image_tokens>();
            tok->n_merge_frames = (uint32_t) n_merge;
            // M-RoPE positions need the two-dimensional grid, read from the first entry. Otherwise
            // the tokens form a single row as long as the total.
            if (ctx->use_mrope) {
                tok->nx       = (uint32_t) clip_n_output_tokens_x(ctx->ctx_v, entries[0]);
                tok->ny       = (uint32_t) clip_n_output_tokens_y(ctx->ctx_v, entries[0]);
                tok->pos_type = MTMD_POS_TYPE_MROPE;
            } else {
                tok->nx       = (uint32_t) total;
                tok->ny       = 1;
                tok->pos_type = MTMD_POS_TYPE_PLAIN;
            }
            // The row layout has one extra token per row and two more for the image. A grid with
            // nx = 10 and ny = 4 must therefore come to 4 * 11 + 2 = 46 tokens, and the encoder's
            // count is checked against that before the chunk is made.
            if (clip_get_projector_type(ctx->ctx_v) == PROJECTOR_TYPE_HUNYUANVL) {
                tok->pos_type    = MTMD_POS_TYPE_ROW_LAYOUT;
                tok->image_index = image_counter;
                if ((size_t) tok->ny * (tok->nx + 1) + 2 != total) {
                    CLIP_LOG_ERR("%s: error: %s\n", "add_media", "n_tokens == (size_t)image_tokens->n_tokens()");
                    return 2;
                }
            }
            tok->batch_f32.entries = std::move(entries);
            tok->id                = id;
            mtmd_input_chunk c;
            c.type         = MTMD_INPUT_CHUNK_TYPE_IMAGE;
            c.tokens_image = std::move(tok);
            chunks.push_back(std::move(c));
        }
        if (!ctx->image_end_marker.empty()) {
            add_text(ctx->image_end_marker, true);
        }
        // Advances once per group, so two merged frames count as one image.
        image_counter++;
        return 0;
    }

    // Groups the bitmaps first, then walks the parts in prompt order, turning text into tokens and
    // each media part into the chunks of the next group. Returns 0 on success, 1 when parts and
    // groups do not match, or the code from add_media.
    int32_t tokenize(mtmd_input_chunks * output) {
        chunks.clear();
        std::vector<std::vector<const mtmd_bitmap *>> groups;
        const int n_merge = ctx->ctx_v != nullptr ? clip_model_n_temporal_merge(ctx->ctx_v) : 1;
        // The pairing below looks one part ahead and no further, so it cannot serve a larger merge
        // factor.
        ZARN_ASSERT(n_merge <= 2 && "merging of at most 2 images is supported");
        for (size_t i = 0; i < parts.size(); i++) {
            if (parts[i].bitmap == nullptr) {
                continue;
            }
            const mtmd_bitmap * a = parts[i].bitmap;
            // Two bitmaps merge only if they are neighbours with no text between them, are both
            // images and have equal dimensions. Three equal images in a row give the groups {1, 2}
            // and {3}.
            if (n_merge == 2 && i + 1 < parts.size() && parts[i + 1].bitmap != nullptr) {
                const mtmd_bitmap * b = parts[i + 1].bitmap;
                if (!a->is_audio && !b->is_audio && a->nx == b->nx && a->ny == b->ny) {
                    groups.push_back({ a, b });
                    // The second part is removed so that one media part remains for each group,
                    // which the walk below depends on. The loop's own increment then lands on the
                    // part after the pair.
                    parts.erase(parts.begin() + (long) i + 1);
                    continue;
                }
            }
            // A bitmap without a partner stands alone, even when the model merges frames.
            groups.push_back({ a });
        }
        size_t used = 0;
        for (const part & p : parts) {
            if (p.bitmap == nullptr) {
                add_text(p.text, parse_special);
                continue;
            }
            if (used >= groups.size()) {
                CLIP_LOG_ERR("%s: error: number of bitmaps (%zu) does not match number of markers (%zu)\n", "tokenize",
                             groups.size(), parts.size() - 1);
                return 1;
            }
            const int32_t r = add_media(groups[used++]);
            if (r != 0) {
                return r;
            }
        }
        // Added after all parts are in place, so each special token appears once at the outer ends
        // of the prompt rather than around every text part.
        if (vocab != nullptr && add_special) {
            if (vomba_vocab_get_add_bos(vocab)) {
                const vomba_token bos = vomba_vocab_bos(vocab);
                if (!chunks.empty() && chunks.front().type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                    chunks.front().tokens_text.insert(chunks.front().tokens_text.begin(), bos);
                } else {
                    // The prompt starts with media, so BOS needs a text chunk of its own in front.
                    mtmd_input_chunk c;
                    c.type        = MTMD_INPUT_CHUNK_TYPE_TEXT;
                    c.tokens_text = { bos };
                    chunks.insert(chunks.begin(), std::move(c));
                }
            }
            if (vomba_vocab_get_add_eos(vocab)) {
                add_text(std::vector<vomba_token>{ vomba_vocab_eos(vocab) });
            }
        }
        if (used != groups.size()) {
            CLIP_LOG_ERR("%s: error: number of bitmaps (%zu) does not match number of markers (%zu)\n", "tokenize",
                         groups.size(), used);
            return 1;
        }
        // Replaces earlier contents of the output, and is reached only on success; after a failure
        // the caller's object is unchanged.
        output->entries = std::move(chunks);
        return 0;
    }
};

// True if even one entry has no pixel data. Such an image has dimensions and a token count but
// nothing to encode.
bool has_placeholder(const clip_image_f32_batch & b) {
    for (const clip_image_f32 & e : b.entries) {
        if (e.buf.empty()) {
            return true;
        }
    }
    return false;
}

// Encodes one image's tokens into out, sized as embedding width times token count. mtmd_encode
// calls this directly, so it repeats checks that encode_chunk has already made on its own path.
// Returns 0 or 1.
int32_t encode_image_tokens(mtmd_context * ctx, const mtmd_image_tokens * tok, std::vector<float> & out) {
    if (ctx->ctx_v == nullptr) {
        CLIP_LOG_ERR("%s: this API does not support non-vision input, please use mtmd_encode_chunk instead\n",
                     "mtmd_encode_impl");
        return 1;
    }
    out.resize((size_t) clip_n_mmproj_embd(ctx->ctx_v) * mtmd_image_tokens_get_n_tokens(tok));
    if (has_placeholder(tok->batch_f32)) {
        CLIP_LOG_ERR("%s: image tokens batch is placeholder\n", "mtmd_encode_impl");
        return 1;
    }
    return clip_image_batch_encode(ctx->ctx_v, ctx->n_threads, tok->batch_f32, out) ? 0 : 1;
}

// Picks the encoder by chunk type and checks that encoder, tokens and pixels are all present
// before running it.
int32_t encode_chunk(mtmd_context * ctx, const mtmd_input_chunk * chunk, std::vector<float> & out) {
    switch (chunk->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT:
            // Counts as success but leaves out as it was, so it may still hold the result of an
            // earlier encode.
            CLIP_LOG_WRN("mtmd_encode_chunk has no effect for text chunks\n");
            return 0;
        case MTMD_INPUT_CHUNK_TYPE_IMAGE:
            if (ctx->ctx_v == nullptr) {
                CLIP_LOG_ERR("%s: model does not support vision input\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            if (!chunk->tokens_image) {
                CLIP_LOG_ERR("%s: image tokens are null\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            if (has_placeholder(chunk->tokens_image->batch_f32)) {
                CLIP_LOG_ERR("%s: image tokens batch is placeholder\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            return encode_image_tokens(ctx, chunk->tokens_image.get(), out);
        case MTMD_INPUT_CHUNK_TYPE_AUDIO:
            if (ctx->ctx_a == nullptr) {
                CLIP_LOG_ERR("%s: model does not support audio input\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            if (!chunk->tokens_audio) {
                CLIP_LOG_ERR("%s: audio tokens are null\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            if (has_placeholder(chunk->tokens_audio->batch_f32)) {
                CLIP_LOG_ERR("%s: audio tokens batch is placeholder\n", "mtmd_encode_chunk_impl");
                return 1;
            }
            out.resize((size_t) clip_n_mmproj_embd(ctx->ctx_a) * chunk->tokens_audio->n_tokens);
            return clip_image_batch_encode(ctx->ctx_a, ctx->n_threads, chunk->tokens_audio->batch_f32, out) ? 0 : 1;
    }
    CLIP_LOG_ERR("%s: unknown chunk type %d\n", "mtmd_encode_chunk_impl", (int) chunk->type);
    return 1;
}

} // namespace

// Returns 0 on success, 1 for a mismatch between markers and bitmaps found while building chunks,
// and 2 for other failures. The constructor reports a wrong bitmap count by throwing, so that case
// comes back as 2 as well.
int32_t mtmd_tokenize(mtmd_context * ctx, mtmd_input_chunks * output, const mtmd_input_text * text,
                      const mtmd_bitmap ** bitmaps, size_t n_bitmaps) {
    try {
        mtmd_tokenizer tok(ctx, *text, bitmaps, n_bitmaps);
        tok.expand_lazy_bitmaps();
        return tok.tokenize(output);
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_tokenize", e.what());
        return 2;
    }
}

// Writes into the context's single output buffer, which mtmd_encode also uses, so the result has
// to be read before the next encode.
int32_t mtmd_encode_chunk(mtmd_context * ctx, const mtmd_input_chunk * chunk) {
    try {
        return encode_chunk(ctx, chunk, ctx->output_embd);
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_encode_chunk", e.what());
        return 1;
    }
}

int32_t mtmd_encode(mtmd_context * ctx, const mtmd_image_tokens * image_tokens) {
    try {
        return encode_image_tokens(ctx, image_tokens, ctx->output_embd);
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_encode", e.what());
        return 1;
    }
}

// The pointer goes into the shared vector and may dangle once a later encode resizes it.
float * mtmd_get_output_embd(mtmd_context * ctx) {
    return ctx->output_embd.data();
}

mtmd_batch * mtmd_batch_init(mtmd_context * ctx) {
    auto * b = new mtmd_batch;
    b->ctx   = ctx;
    return b;
}

// Frees the batch and its output only; the context and the chunks belong to the caller.
void mtmd_batch_free(mtmd_batch * batch) {
    delete batch;
}

// Returns 0 when the chunk was added, 1 when it can never be batched with this context, 2 when
// this batch cannot grow to take it, and 3 when it does not match the chunks already there. After
// 2 or 3 the same chunk can still open a new batch.
int32_t mtmd_batch_add_chunk(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    if (chunk->type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        CLIP_LOG_ERR("%s: text chunk is not supported in batch\n", "mtmd_batch_add_chunk");
        return 1;
    }
    ZARN_ASSERT((chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE || chunk->type == MTMD_INPUT_CHUNK_TYPE_AUDIO) &&
                "unknown chunk type");
    clip_ctx * enc = chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? batch->ctx->ctx_v : batch->ctx->ctx_a;
    if (enc == nullptr) {
        CLIP_LOG_ERR("%s: model does not support input chunk type %d\n", "mtmd_batch_add_chunk", (int) chunk->type);
        return 1;
    }
    // The first chunk skips the limits below, so a chunk larger than batch_max_tokens can still be
    // encoded, on its own.
    if (batch->chunks.empty()) {
        batch->chunks.push_back(chunk);
        return 0;
    }
    if (!clip_support_batch(enc)) {
        return 2;
    }
    // The sum includes the new chunk. With a limit of 1024, four chunks of 256 tokens just fit,
    // and a fifth would make 1280 and gets 2.
    size_t sum = mtmd_input_chunk_get_n_tokens(chunk);
    for (const mtmd_input_chunk * c : batch->chunks) {
        sum += mtmd_input_chunk_get_n_tokens(c);
    }
    if (sum > (size_t) batch->ctx->batch_max_tokens) {
        return 2;
    }
    const mtmd_input_chunk * first = batch->chunks[0];
    // Later chunks must have the same token grid and position type as the first. Both need image
    // tokens, so an audio chunk stays alone in its batch.
    if (chunk->type != first->type || !chunk->tokens_image || !first->tokens_image ||
        chunk->tokens_image->nx != first->tokens_image->nx || chunk->tokens_image->ny != first->tokens_image->ny ||
        chunk->tokens_image->pos_type != first->tokens_image->pos_type) {
        return 3;
    }
    batch->chunks.push_back(chunk);
    return 0;
}

// Joins the entries of all chunks into one temporary chunk and encodes that in a single call. The
// embeddings land in the batch's own buffer in the order the chunks were added, and the context's
// output is not touched.
int32_t mtmd_batch_encode(mtmd_batch * batch) {
    try {
        if (batch->chunks.empty()) {
            CLIP_LOG_ERR("%s: batch is empty\n", "mtmd_batch_encode_impl");
            return 1;
        }
        for (const mtmd_input_chunk * c : batch->chunks) {
            const clip_image_f32_batch & b = c->tokens_image ? c->tokens_image->batch_f32 : c->tokens_audio->batch_f32;
            // Checked for every chunk first, so nothing is copied or encoded if one of them lacks
            // pixels.
            if (has_placeholder(b)) {
                CLIP_LOG_ERR("%s: chunk is placeholder\n", "mtmd_batch_encode_impl");
                return 1;
            }
        }
        // Works on a clone because the entries of the other chunks are appended to it, and the
        // caller's chunks are const.
        mtmd_input_chunk all = batch->chunks[0]->clone();
        for (size_t i = 1; i < batch->chunks.size(); i++) {
            const mtmd_input_chunk * c = batch->chunks[i];
            if (all.tokens_image) {
                ZARN_ASSERT(c->tokens_image);
                for (const clip_image_f32 & e : c->tokens_image->batch_f32.entries) {
                    all.tokens_image->batch_f32.entries.push_back(e);
                }
            } else {
                ZARN_ASSERT(c->tokens_audio);
                for (const clip_image_f32 & e : c->tokens_audio->batch_f32.entries) {
                    all.tokens_audio->batch_f32.entries.push_back(e);
                }
            }
        }
        CLIP_LOG_DBG("%s: encoding batch with %zu entries and total %zu tokens\n", "mtmd_batch_encode_impl",
                     batch->chunks.size(), mtmd_input_chunk_get_n_tokens(&all));
        return encode_chunk(batch->ctx, &all, batch->output_embd);
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_batch_encode", e.what());
        return 1;
    }
}

// Finds a chunk's embeddings by adding up the sizes of those before it. With 64 tokens per chunk
// and a width of 1024, the second chunk starts at float 65536. The pointer stays valid until the
// batch is encoded again or freed.
const float * mtmd_batch_get_output_embd(mtmd_batch * batch, const mtmd_input_chunk * chunk) {
    if (batch->output_embd.empty()) {
        CLIP_LOG_ERR("%s: batch has not been encoded yet\n", "mtmd_batch_get_output_embd");
        return nullptr;
    }
    const size_t n_embd = (size_t) clip_n_mmproj_embd(batch->ctx->ctx_v != nullptr ? batch->ctx->ctx_v : batch->ctx->ctx_a);
    size_t       offset = 0;
    for (const mtmd_input_chunk * c : batch->chunks) {
        ZARN_ASSERT(offset < batch->output_embd.size());
        const size_t next = offset + n_embd * mtmd_input_chunk_get_n_tokens(c);
        ZARN_ASSERT(next <= batch->output_embd.size());
        // Compares addresses, not contents, so the caller must pass the very pointer it added; a
        // clone is not found and yields null.
        if (c == chunk) {
            return batch->output_embd.data() + offset;
        }
        offset = next;
    }
    return nullptr;
}
