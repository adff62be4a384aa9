// Decoding media embeddings into the text model, and media files.

#include "mtmd-helper.h"
#include "mtmd-impl.h"

#include <openssl/evp.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>

// Only the formats an image in a prompt comes in; no file access, no float formats.
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_BMP
#define STBI_ONLY_GIF
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
// The decoder refuses a larger side on its own, at the same bound checked again before decoding
// below. The macro is used only in expressions, so a constexpr works as its value, but it must be
// defined before the include.
#define STBI_MAX_DIMENSIONS MTMD_MEDIA_MAX_SIDE
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace {

void helper_log_default(enum zarn_log_level, const char * text, void *) {
    fputs(text, stderr);
    fflush(stderr);
}

// The sink and its user pointer are plain globals with no lock around them; each helper_log call
// reads both, and mtmd_helper_log_set replaces them together.
zarn_log_callback g_helper_cb = helper_log_default;
void *            g_helper_ud = nullptr;

// The attribute lets the compiler check the arguments against the format: fmt is parameter 2 and
// the variadic ones start at 3.
void helper_log(enum zarn_log_level level, const char * fmt, ...) __attribute__((format(printf, 2, 3)));

// Formats on the stack first and allocates only for long lines: up to 127 characters fit in small
// with the terminator, 128 or more take the vector. A formatting error (negative length) logs
// nothing.
void helper_log(enum zarn_log_level level, const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char    small[128];
    va_list copy;
    // The first vsnprintf consumes ap, so a second pass over the arguments needs this copy, taken
    // beforehand.
    va_copy(copy, ap);
    const int len = vsnprintf(small, sizeof(small), fmt, ap);
    if (len >= 0 && len < (int) sizeof(small)) {
        g_helper_cb(level, small, g_helper_ud);
    } else if (len >= 0) {
        std::vector<char> big((size_t) len + 1);
        vsnprintf(big.data(), big.size(), fmt, copy);
        g_helper_cb(level, big.data(), g_helper_ud);
    }
    va_end(copy);
    va_end(ap);
}

#define H_ERR(...) helper_log(ZARN_LOG_LEVEL_ERROR, __VA_ARGS__)
#define H_WRN(...) helper_log(ZARN_LOG_LEVEL_WARN, __VA_ARGS__)
#define H_INF(...) helper_log(ZARN_LOG_LEVEL_INFO, __VA_ARGS__)

// The batch of one media chunk's embeddings, positions precomputed for all of it.
struct decode_embd_batch {
    int32_t                     n_pos_per_embd;
    int32_t                     n_mmproj_embd;
    // One section of n_tokens values per position dimension, not interleaved per token. With 4
    // dimensions and 3 tokens, the first dimension takes indices 0..2, the second 3..5, and so on.
    std::vector<vomba_pos>      pos;
    // Scratch for get_view when there are several dimensions. The next call overwrites it, so only
    // the latest view is valid.
    std::vector<vomba_pos>      pos_view;
    std::vector<int32_t>        n_seq_id;
    // A single element that each entry of seq_ids points to, so one write in a set_ method moves
    // the whole batch to another sequence.
    std::vector<vomba_seq_id>   seq_id_0;
    std::vector<vomba_seq_id *> seq_ids;
    std::vector<int8_t>         logits;
    vomba_batch                 batch;

    // Sizes the arrays and leaves pos at zero; one of the set_ methods must run before a view is
    // decoded. embd is borrowed, must hold n_tokens * n_embd floats and must outlive this object.
    decode_embd_batch(float * embd, int32_t n_tokens, int32_t n_pos_per, int32_t n_embd)
        : n_pos_per_embd(n_pos_per), n_mmproj_embd(n_embd) {
        ZARN_ASSERT(n_tokens > 0 && n_pos_per_embd > 0 && n_mmproj_embd > 0);
        pos.resize((size_t) n_tokens * n_pos_per_embd);
        n_seq_id.assign((size_t) n_tokens, 1);
        seq_id_0.assign(1, 0);
        // One entry more than there are tokens, so the list ends in a null pointer.
        seq_ids.assign((size_t) n_tokens + 1, nullptr);
        logits.assign((size_t) n_tokens, 0);
        for (int32_t i = 0; i < n_tokens; i++) {
            seq_ids[i] = seq_id_0.data();
        }
        // The token pointer is null because the input is embeddings. The other pointers aim into
        // this object's own vectors, so these must not be resized afterwards, and a copied object
        // would still point at the source's storage. All logits flags stay 0: media tokens request
        // no output.
        batch = { n_tokens, nullptr, embd, pos.data(), n_seq_id.data(), seq_ids.data(), logits.data() };
    }

    void set_plain(vomba_pos n_past, vomba_seq_id seq) {
        seq_id_0[0] = seq;
        for (int32_t i = 0; i < batch.n_tokens; i++) {
            pos[i] = n_past + i;
        }
    }

    // Asks for each token's position relative to n_past and scatters it over the four sections in
    // the order t, y, x, z.
    void set_mrope_image(const mtmd_image_tokens * tok, vomba_pos n_past, vomba_seq_id seq) {
        ZARN_ASSERT(n_pos_per_embd == 4);
        seq_id_0[0]     = seq;
        const int32_t n = batch.n_tokens;
        for (int32_t i = 0; i < n; i++) {
            const mtmd_decoder_pos p = mtmd_image_tokens_get_decoder_pos(tok, (uint32_t) n_past, i);
            pos[i]         = (vomba_pos) p.t;
            pos[n + i]     = (vomba_pos) p.y;
            pos[2 * n + i] = (vomba_pos) p.x;
            pos[3 * n + i] = (vomba_pos) p.z;
        }
    }

    // Audio has no spatial layout, so all four sections carry the same running position: with
    // n_past 10, token 2 gets 12 in each.
    void set_mrope_audio(vomba_pos n_past, vomba_seq_id seq) {
        ZARN_ASSERT(n_pos_per_embd == 4);
        seq_id_0[0]     = seq;
        const int32_t n = batch.n_tokens;
        for (int32_t s = 0; s < 4; s++) {
            for (int32_t i = 0; i < n; i++) {
                pos[s * n + i] = n_past + i;
            }
        }
    }

    // Returns a batch of n tokens from offset that borrows this object's memory. With one position
    // per token, shifting the pointer is enough; with several, the sections must be packed again,
    // because the decoder expects them n apart instead of n_tokens apart.
    vomba_batch get_view(int32_t offset, int32_t n) {
        ZARN_ASSERT(offset >= 0 && n > 0 && offset + n <= batch.n_tokens);
        vomba_pos * p = pos.data() + offset;
        if (n_pos_per_embd > 1) {
            pos_view.resize((size_t) n * n_pos_per_embd);
            for (int32_t s = 0; s < n_pos_per_embd; s++) {
                for (int32_t i = 0; i < n; i++) {
                    // With 5 tokens, offset 3 and n 2, section 1 reads pos[8] and pos[9] and
                    // writes pos_view[2] and pos_view[3].
                    pos_view[(size_t) s * n + i] = pos[(size_t) s * batch.n_tokens + offset + i];
                }
            }
            p = pos_view.data();
        }
        return { n, nullptr, batch.embd + (size_t) offset * n_mmproj_embd, p, n_seq_id.data() + offset,
                 seq_ids.data() + offset, logits.data() + offset };
    }
};

// Switches causal attention back on when it ends, whichever way the call leaves.
struct scope_non_causal {
    vomba_context * lctx;
    bool            active;
    // Sets causal attention to true rather than to a remembered earlier state, and does nothing
    // when active is false.
    ~scope_non_causal() {
        if (active) {
            vomba_set_causal_attn(lctx, true);
        }
    }
};

} // namespace

// A null callback restores the stderr default. The same sink goes to the mtmd library, so both log
// to one place.
void mtmd_helper_log_set(zarn_log_callback cb, void * user_data) {
    g_helper_cb = cb != nullptr ? cb : helper_log_default;
    g_helper_ud = user_data;
    mtmd_log_set(g_helper_cb, user_data);
}

size_t mtmd_helper_get_n_tokens(const mtmd_input_chunks * chunks) {
    size_t n = 0;
    for (const mtmd_input_chunk & c : chunks->entries) {
        n += mtmd_input_chunk_get_n_tokens(&c);
    }
    return n;
}

// Positions can differ from tokens, since a media chunk may advance the sequence by another amount
// than its token count. Decoding a media chunk moves n_past by this same per-chunk value.
int32_t mtmd_helper_get_n_pos(const mtmd_input_chunks * chunks) {
    int32_t n = 0;
    for (const mtmd_input_chunk & c : chunks->entries) {
        n += mtmd_input_chunk_get_n_pos(&c);
    }
    return n;
}

// Handles audio as well as images. encoded_embd holds the chunk's whole encoder output, which is
// decoded in pieces of at most n_batch tokens. On failure *new_n_past is left as it was, although
// earlier pieces may already be in the context.
int32_t mtmd_helper_decode_image_chunk(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunk * chunk,
                                       float * encoded_embd, vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch,
                                       vomba_pos * new_n_past, mtmd_helper_post_decode_cb cb, void * cb_user_data) {
    ZARN_ASSERT(n_batch > 0);
    const char * name = chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? "image" : "audio";
    if (chunk->type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        H_ERR("failed to decode chunk: input chunk not of image/audio type\n");
        return -1;
    }
    // The width of one embedding is the text model's input width, which get_view uses to step
    // through encoded_embd.
    const int32_t n_embd   = vomba_model_n_embd_inp(vomba_get_model(lctx));
    const int32_t n_tokens = (int32_t) mtmd_input_chunk_get_n_tokens(chunk);
    const bool    mrope    = mtmd_decode_use_mrope(ctx);
    decode_embd_batch b(encoded_embd, n_tokens, mrope ? 4 : 1, n_embd);
    if (mrope) {
        if (chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
            if (!chunk->tokens_image) {
                H_ERR("failed to decode chunk: image tokens are null\n");
                return -1;
            }
            b.set_mrope_image(chunk->tokens_image.get(), n_past, seq_id);
        } else {
            b.set_mrope_audio(n_past, seq_id);
        }
    } else {
        b.set_plain(n_past, seq_id);
    }
    // The guard exists before the switch below, so the early returns in the loop restore causal
    // attention too.
    scope_non_causal guard{ lctx, mtmd_decode_use_non_causal(ctx, chunk) };
    if (guard.active) {
        vomba_set_causal_attn(lctx, false);
    }
    // Rounds up: 1000 tokens with n_batch 512 give 2 pieces, the first of 512 at offset 0 and the
    // second of 488 at offset 512.
    const int32_t pieces = (n_tokens + n_batch - 1) / n_batch;
    for (int32_t k = 1; k <= pieces; k++) {
        const int32_t off = (k - 1) * n_batch;
        const int32_t n   = std::min(n_batch, n_tokens - off);
        H_INF("decoding %s batch %d/%d, n_tokens_batch = %d\n", name, k, pieces, n);
        const int64_t t0   = zarn_time_ms();
        vomba_batch   view = b.get_view(off, n);
        const int32_t ret  = vomba_decode(lctx, view);
        if (ret != 0) {
            H_ERR("failed to decode %s\n", name);
            return ret;
        }
        if (cb != nullptr) {
            // The view is local and its positions may sit in the shared scratch, so the callback
            // must not keep the pointer. A nonzero result stops the loop and becomes the return
            // value.
            const int32_t r = cb(&view, cb_user_data);
            if (r != 0) {
                H_ERR("post-decode callback failed\n");
                return r;
            }
        }
        H_INF("%s decoded (batch %d/%d) in %lld ms\n", name, k, pieces, (long long) (zarn_time_ms() - t0));
    }
    *new_n_past = n_past + mtmd_input_chunk_get_n_pos(chunk);
    return 0;
}

// The two branches treat *new_n_past differently: text adds to it after each decoded batch, so it
// must equal n_past on entry, while media overwrites it on success.
int32_t mtmd_helper_eval_chunk_single(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunk * chunk,
                                      vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch, bool logits_last,
                                      vomba_pos * new_n_past) {
    ZARN_ASSERT(n_batch > 0);
    if (chunk->type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        // Room for n_batch tokens with one sequence id each. A decode error breaks out of the loop
        // instead of returning, so the batch is freed on both paths.
        vomba_batch   text = vomba_batch_init(n_batch, 0, 1);
        const auto &  toks = chunk->tokens_text;
        size_t        i    = 0;
        int32_t       ret  = 0;
        while (i < toks.size()) {
            text.n_tokens = 0;
            // i runs on across batches while j restarts in each: 10 tokens with n_batch 4 go out
            // as 4, 4 and 2. An empty chunk decodes nothing and returns 0.
            for (; i < toks.size() && text.n_tokens < n_batch; i++) {
                const int32_t j = text.n_tokens++;
                text.token[j]     = toks[i];
                text.pos[j]       = n_past++;
                text.n_seq_id[j]  = 1;
                text.seq_id[j][0] = seq_id;
                // Only the chunk's very last token asks for logits, and only when the caller wants
                // them; in the example that is i 9, j 1 of the third batch.
                text.logits[j]    = (logits_last && i + 1 == toks.size()) ? 1 : 0;
            }
            ret = vomba_decode(lctx, text);
            if (ret != 0) {
                H_ERR("failed to decode text\n");
                break;
            }
            *new_n_past += text.n_tokens;
        }
        vomba_batch_free(text);
        return ret;
    }
    ZARN_ASSERT((chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE || chunk->type == MTMD_INPUT_CHUNK_TYPE_AUDIO) &&
                "chunk type not supported");
    const char * name = chunk->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? "image" : "audio";
    H_INF("encoding %s slice...\n", name);
    const int64_t t0  = zarn_time_ms();
    // Encoding must come first: it fills the embeddings that mtmd_get_output_embd hands to the
    // decode step below.
    int32_t       ret = mtmd_encode_chunk(ctx, chunk);
    if (ret != 0) {
        H_ERR("failed to encode %s slice\n", name);
        return ret;
    }
    H_INF("%s slice encoded in %lld ms\n", name, (long long) (zarn_time_ms() - t0));
    ret = mtmd_helper_decode_image_chunk(ctx, lctx, chunk, mtmd_get_output_embd(ctx), n_past, seq_id, n_batch, new_n_past);
    if (ret != 0) {
        H_ERR("failed to decode %s\n", name);
    }
    return ret;
}

// Runs the chunks in order, each starting where the previous one ended. *new_n_past moves only
// after a whole chunk succeeds, so on an error it marks the end of the last complete chunk; with
// no chunks it is not written.
int32_t mtmd_helper_eval_chunks(mtmd_context * ctx, vomba_context * lctx, const mtmd_input_chunks * chunks,
                                vomba_pos n_past, vomba_seq_id seq_id, int32_t n_batch, bool logits_last,
                                vomba_pos * new_n_past) {
    if (chunks->entries.empty()) {
        H_WRN("no chunks to eval\n");
        return 0;
    }
    vomba_pos pos = n_past;
    for (size_t i = 0; i < chunks->entries.size(); i++) {
        // Only the final chunk may request logits, and only a text chunk acts on the flag.
        const bool    last = logits_last && i + 1 == chunks->entries.size();
        const int32_t ret  = mtmd_helper_eval_chunk_single(ctx, lctx, &chunks->entries[i], pos, seq_id, n_batch, last, &pos);
        if (ret != 0) {
            H_ERR("failed to eval chunk %zu\n", i);
            return ret;
        }
        *new_n_past = pos;
    }
    return 0;
}

std::string mtmd_helper_media_id(const unsigned char * buf, size_t len) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int  n = 0;
    // EVP_Digest returns 1 on success; any other result gives an empty id. SHA-256 yields 32
    // bytes, hence 64 characters, high nibble first: 0xA7 becomes "a7".
    if (EVP_Digest(buf, len, md, &n, EVP_sha256(), nullptr) != 1) {
        return std::string();
    }
    static const char * hex = "0123456789abcdef";
    std::string         out;
    for (unsigned int i = 0; i < n; i++) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

mtmd_helper_media mtmd_helper_bitmap_init_from_buf(mtmd_context * ctx, const unsigned char * buf, size_t len,
                                                   bool placeholder) {
    mtmd_helper_media res;
    // Recognises audio by its leading bytes. The length test comes first because the WAVE tag is
    // read at bytes 8 to 11. The 0xFF test needs a second byte of at least 0xE0, so a JPEG, which
    // starts 0xFF 0xD8, goes on to the image path.
    const bool audio = len >= 12 && ((memcmp(buf, "RIFF", 4) == 0 && memcmp(buf + 8, "WAVE", 4) == 0) ||
                                     memcmp(buf, "ID3", 3) == 0 || (buf[0] == 0xFF && buf[1] >= 0xE0) ||
                                     memcmp(buf, "fLaC", 4) == 0);
    if (audio) {
        if (mtmd_get_audio_sample_rate(ctx) < 0) {
            H_ERR("This model does not support audio input\n");
        } else {
            H_ERR("Unable to read WAV audio file from buffer\n");
        }
        return res;
    }
    // stb takes the length as an int, so INT_MAX is tested along with the file bound before the
    // casts below.
    if (len > MTMD_MEDIA_MAX_FILE_BYTES || len > (size_t) INT_MAX) {
        H_ERR("%s: media file of %zu bytes is larger than %zu\n", "mtmd_helper_bitmap_init_from_buf", len,
              MTMD_MEDIA_MAX_FILE_BYTES);
        return res;
    }
    // the header gives the size before any pixel memory is taken
    int w = 0, h = 0, comp = 0;
    if (len == 0 || !stbi_info_from_memory(buf, (int) len, &w, &h, &comp)) {
        H_ERR("%s: failed to decode buffer as either image or audio (video support not compiled in)\n",
              "mtmd_helper_bitmap_init_from_buf");
        return res;
    }
    size_t pixels = 0;
    // The side bound alone is not enough: 16384 x 16384 is eight times the pixel bound, while 8192
    // x 4096 meets it exactly and passes.
    if (w <= 0 || h <= 0 || w > MTMD_MEDIA_MAX_SIDE || h > MTMD_MEDIA_MAX_SIDE ||
        __builtin_mul_overflow((size_t) w, (size_t) h, &pixels) || pixels > MTMD_MEDIA_MAX_PIXELS) {
        H_ERR("%s: image of %d x %d pixels is larger than %zu pixels or %d a side\n", "mtmd_helper_bitmap_init_from_buf",
              w, h, MTMD_MEDIA_MAX_PIXELS, MTMD_MEDIA_MAX_SIDE);
        return res;
    }
    int nx = 0, ny = 0, nc = 0;
    // The last argument forces three channels whatever the file holds; nc receives the file's own
    // count and is not used.
    unsigned char * data = stbi_load_from_memory(buf, (int) len, &nx, &ny, &nc, 3);
    // The bounds were checked on the header's size, so a decode that reports another size is
    // rejected. Freeing a null pointer is harmless here.
    if (data == nullptr || nx != w || ny != h) {
        stbi_image_free(data);
        H_ERR("%s: failed to decode buffer as either image or audio (video support not compiled in)\n",
              "mtmd_helper_bitmap_init_from_buf");
        return res;
    }
    // A placeholder still goes through the full decode, so corrupt data fails in the same way;
    // only the pixels are withheld.
    res.bitmap = mtmd_bitmap_init((uint32_t) nx, (uint32_t) ny, placeholder ? nullptr : data);
    stbi_image_free(data);
    if (!placeholder) {
        // The id covers the encoded bytes, not the pixels, so one picture saved as PNG and as JPEG
        // gets two ids.
        mtmd_bitmap_set_id(res.bitmap, mtmd_helper_media_id(buf, len).c_str());
    }
    return res;
}

mtmd_helper_media mtmd_helper_bitmap_init_from_file(mtmd_context * ctx, const char * fname, bool placeholder) {
    mtmd_helper_media res;
    FILE *            f = fopen(fname, "rb");
    if (f == nullptr) {
        H_ERR("Unable to open file %s: %s\n", fname, strerror(errno));
        return res;
    }
    // Seeks to the end to learn the size, then back so that the read starts at the first byte. The
    // size is checked before the buffer is allocated.
    fseek(f, 0, SEEK_END);
    const long size = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (size < 0) {
        H_ERR("Failed to get file size of %s\n", fname);
        fclose(f);
        return res;
    }
    if ((unsigned long) size > MTMD_MEDIA_MAX_FILE_BYTES) {
        H_ERR("%s: media file of %ld bytes is larger than %zu\n", "mtmd_helper_bitmap_init_from_file", size,
              MTMD_MEDIA_MAX_FILE_BYTES);
        fclose(f);
        return res;
    }
    std::vector<unsigned char> bytes((size_t) size);
    // An empty file skips the read, as an empty vector's data() may be null; the buffer function
    // then rejects the zero length.
    const size_t got = bytes.empty() ? 0 : fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // A short read is an error, so a truncated buffer never reaches the decoder.
    if (got != bytes.size()) {
        H_ERR("Failed to read entire file %s", fname);
        return res;
    }
    return mtmd_helper_bitmap_init_from_buf(ctx, bytes.data(), bytes.size(), placeholder);
}

bool mtmd_helper_support_video() {
    return false;
}

// There is nothing to release, as the media results built here leave video null; the call only
// logs.
void mtmd_helper_video_free(mtmd_helper_video *) {
    H_ERR("%s: video is not supported in this build (MTMD_VIDEO is set to OFF)\n", "mtmd_helper_video_free");
}
