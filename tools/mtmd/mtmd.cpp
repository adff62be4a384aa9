// The multimodal context: marker tokens and preprocessor per projector type, bitmaps and chunks, the
// prompt tokenizer, and encoding of media chunks alone or in batches.

#include "mtmd.h"
#include "mtmd-impl.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Context

namespace {

// One table entry for a projector type: init_vision copies the two texts into the context's begin
// and end markers and builds the preprocessor from the kind.
struct vision_row {
    const char *      begin = "";
    const char *      end   = "";
    mtmd_preproc_kind kind  = MTMD_PREPROC_FIXED_SIZE;
};

// Marker texts and preprocessor of the single-image projector types; the types with slice tokens or
// a choice by hyper-parameter are set up in init_vision.
const std::map<projector_type, vision_row> & vision_rows() {
    // Built on the first call and shared afterwards, so the returned reference stays valid for the
    // life of the program. init_vision searches this table before its switch: a type with a row
    // here never reaches a case there, so a type that also needs slice tokens must not be given a
    // row.
    static const std::map<projector_type, vision_row> rows = {
        { PROJECTOR_TYPE_QWEN2VL_MERGER, { "<|vision_start|>", "<|vision_end|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_QWEN3VL_MERGER, { "<|vision_start|>", "<|vision_end|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_QWEN25VL_MERGER, { "<|vision_start|>", "<|vision_end|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_MIMOVL, { "<|vision_start|>", "<|vision_end|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_GEMMA3, { "<start_of_image>", "<end_of_image>", MTMD_PREPROC_FIXED_SIZE } },
        { PROJECTOR_TYPE_GEMMA3NV, { "<start_of_image>", "<end_of_image>", MTMD_PREPROC_FIXED_SIZE } },
        { PROJECTOR_TYPE_GEMMA4V, { "<|image>", "<image|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_GEMMA4UV, { "<|image>", "<image|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_PHI4, { "", "", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_PIXTRAL, { "", "[IMG_END]", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_INTERNVL, { "<img>", "</img>", MTMD_PREPROC_INTERNVL } },
        { PROJECTOR_TYPE_KIMIVL, { "<|media_start|>", "<|media_end|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_PADDLEOCR, { "<|IMAGE_START|>", "<|IMAGE_END|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_LIGHTONOCR, { "<|im_start|>", "<|im_end|>", MTMD_PREPROC_LONGEST_EDGE } },
        { PROJECTOR_TYPE_DOTS_OCR, { "<|img|>", "<|endofimg|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_DEEPSEEKOCR, { "", "\n", MTMD_PREPROC_DEEPSEEKOCR } },
        { PROJECTOR_TYPE_DEEPSEEKOCR2, { "", "\n", MTMD_PREPROC_DEEPSEEKOCR2 } },
        { PROJECTOR_TYPE_GLM4V, { "<|begin_of_image|>", "<|end_of_image|>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_YOUTUVL, { "<|vision_start|>", "<|vision_end|>", MTMD_PREPROC_YOUTUVL } },
        { PROJECTOR_TYPE_YASA2, { "<image>", "</image>", MTMD_PREPROC_FIXED_SIZE } },
        { PROJECTOR_TYPE_NEMOTRON_V2_VL, { "", "", MTMD_PREPROC_FIXED_SIZE } },
        { PROJECTOR_TYPE_HUNYUANVL, { "<｜hy_place▁holder▁no▁100｜>", "<｜hy_place▁holder▁no▁101｜>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_EXAONE4_5, { "<vision>", "</vision>", MTMD_PREPROC_DYN_SIZE } },
        { PROJECTOR_TYPE_MINIMAX_M3, { "]<]start of image[>[", "]<]end of image[>[", MTMD_PREPROC_DYN_SIZE } },
    };
    return rows;
}

} // namespace

// Sets the log callback of the clip layer, the same one that mtmd_get_memory_usage swaps out for a
// while and then puts back.
void mtmd_log_set(zarn_log_callback cb, void * user_data) {
    clip_log_set(cb, user_data);
}

// Runs in three stages: take facts from the text model, check the parameters, then load the
// encoders and set them up. The checks come before clip_init, so a throw from them has no encoder
// to release. text_model may be null, in which case width, vocabulary and rope type are not read
// and the members keep their defaults.
mtmd_context::mtmd_context(const char * path, const vomba_model * text_model, const mtmd_context_params & p, bool no_alloc)
    : print_timings(p.print_timings), n_threads(p.n_threads), media_marker(p.media_marker != nullptr ? p.media_marker : ""),
      batch_max_tokens(p.batch_max_tokens) {
    if (text_model != nullptr) {
        n_embd_text = vomba_model_n_embd_inp(text_model);
        vocab       = vomba_model_get_vocab(text_model);
    }
    if (p.image_marker != nullptr) {
        throw std::runtime_error("custom image_marker is not supported anymore, use media_marker instead");
    }
    if (media_marker.empty()) {
        throw std::runtime_error("media_marker must not be empty");
    }
    if (text_model != nullptr) {
        // The rope type decides whether media positions are laid out as a grid. A type outside
        // both groups is refused before the encoders are loaded, since use_mrope would have no
        // known answer.
        const int rt = vomba_model_rope_type(text_model);
        if (rt == -1 || rt == 0 || rt == 2) {
            use_mrope = false;
        } else if (rt == 8 || rt == 40) {
            use_mrope = true;
        } else {
            throw std::runtime_error(clip_string_format("unsupported decoder rope type: %d\n", rt));
        }
    }
    clip_context_params cp;
    cp.use_gpu          = p.use_gpu;
    // Folds the setting to three values: 1 and 0 pass through and anything else becomes -1, so 2
    // or -7 both arrive as -1.
    cp.flash_attn_type  = p.flash_attn_type == 1 ? 1 : p.flash_attn_type == 0 ? 0 : -1;
    cp.image_min_tokens = p.image_min_tokens;
    cp.image_max_tokens = p.image_max_tokens;
    cp.warmup           = p.warmup;
    cp.cb_eval          = p.cb_eval;
    cp.cb_eval_user_data = p.cb_eval_user_data;
    // True when the context is built just to measure memory in mtmd_get_memory_usage, false for
    // the context from mtmd_init_from_file.
    cp.no_alloc         = no_alloc;
    cp.load_progress_callback  = p.load_progress_callback;
    cp.load_progress_user_data = p.load_progress_user_data;
    clip_init_result r = clip_init(path, cp);
    // Both pointers are stored before init_encoders runs, because it reads them as members and the
    // catch below releases them through the same members.
    ctx_v = r.ctx_v;
    ctx_a = r.ctx_a;
    try {
        init_encoders(path);
    } catch (...) {
        // a constructor that throws runs no destructor: the encoders are released here
        clip_free(ctx_a);
        clip_free(ctx_v);
        throw;
    }
}

// Checks that the encoders fit each other and the text model before any preprocessor is built. It
// releases nothing when it throws; the constructor's catch does that.
void mtmd_context::init_encoders(const char * path) {
    if (ctx_v == nullptr && ctx_a == nullptr) {
        throw std::runtime_error(clip_string_format("Failed to load CLIP model from %s\n", path));
    }
    // Image and audio embeddings go to the same text model, so both widths must agree. Once they
    // do, n_proj below can be read from either encoder.
    if (ctx_v != nullptr && ctx_a != nullptr && clip_n_mmproj_embd(ctx_v) != clip_n_mmproj_embd(ctx_a)) {
        throw std::runtime_error(clip_string_format("mismatch between vision and audio mmproj (n_embd_v = %d, n_embd_a = %d)\n",
                                                    clip_n_mmproj_embd(ctx_v), clip_n_mmproj_embd(ctx_a)));
    }
    const int n_proj = clip_n_mmproj_embd(ctx_v != nullptr ? ctx_v : ctx_a);
    // The width is compared only when it is known, so a value below 1 skips the check. With
    // n_embd_text 4096 and n_proj 3584 the load stops here, before embeddings of the wrong size
    // could reach the decoder.
    if (n_embd_text >= 1 && n_embd_text != n_proj) {
        throw std::runtime_error(clip_string_format(
            "mismatch between text model (n_embd = %d) and mmproj (n_embd = %d)\nhint: you may be using wrong mmproj\n",
            n_embd_text, n_proj));
    }
    if (ctx_v != nullptr) {
        init_vision();
    }
    // This throw is reached for any non-null ctx_a, so a context whose constructor has finished
    // holds a vision encoder and a null ctx_a.
    if (ctx_a != nullptr) {
        // no audio encoder family is built here: clip_init refuses those projector types
        throw std::runtime_error(clip_string_format("%s: unexpected audio projector type %d\n", "init_audio",
                                                    (int) clip_get_projector_type(ctx_a)));
    }
}

mtmd_context::~mtmd_context() {
    clip_free(ctx_a);
    clip_free(ctx_v);
}

// Gives one id per piece in the order given. A piece has to equal the text of one whole token,
// because nothing is tokenized here. A piece that isn't found adds -1 instead of being dropped, so
// the result is as long as the input. Each piece costs a separate vocabulary scan.
std::vector<vomba_token> mtmd_context::tokens_of(std::initializer_list<const char *> pieces) const {
    std::vector<vomba_token> r;
    for (const char * p : pieces) {
        r.push_back(lookup_token(p));
    }
    return r;
}

// Picks markers, slice tokens and preprocessor from the projector type: first from the table,
// otherwise from the switch. Members that a case doesn't mention keep the values they had. Every
// path either builds a preprocessor or throws.
void mtmd_context::init_vision() {
    ZARN_ASSERT(ctx_v != nullptr);
    image_preproc.reset();
    const clip_hparams & h    = clip_get_hparams(ctx_v);
    const projector_type type = clip_get_projector_type(ctx_v);
    auto make = [&](mtmd_preproc_kind k) { image_preproc = mtmd_image_preprocessor_make(k, h); };
    // A model that lists candidate resolutions gets the slicing preprocessor, one without them the
    // fixed-size one. The first group of cases below is the sole user of this choice.
    const mtmd_preproc_kind fixed_or_uhd = h.image_res_candidates.empty() ? MTMD_PREPROC_FIXED_SIZE : MTMD_PREPROC_LLAVA_UHD;

    auto row = vision_rows().find(type);
    if (row != vision_rows().end()) {
        image_begin_marker = row->second.begin;
        image_end_marker   = row->second.end;
        make(row->second.kind);
    } else {
        switch (type) {
            case PROJECTOR_TYPE_MLP: case PROJECTOR_TYPE_MLP_NORM: case PROJECTOR_TYPE_LDP: case PROJECTOR_TYPE_LDPV2:
            case PROJECTOR_TYPE_ADAPTER: case PROJECTOR_TYPE_COGVLM: case PROJECTOR_TYPE_JANUS_PRO:
                make(fixed_or_uhd);
                break;
            case PROJECTOR_TYPE_RESAMPLER: {
                // The preprocessor is the same for all versions; the version decides only which
                // tokens surround the overview and the slices. Version 0 passes through with no
                // tokens set, and other unlisted versions such as 1 or 7 throw.
                const int v = h.minicpmv_version;
                make(MTMD_PREPROC_LLAVA_UHD);
                if (v == 2) {
                    overview_start_tokens = tokens_of({ "<image>" });
                    overview_end_tokens   = tokens_of({ "</image>" });
                    slices_start_tokens   = tokens_of({ "<slice>" });
                    slices_end_tokens     = tokens_of({ "</slice>" });
                    // In version 2 each slice is wrapped in the same pair as the overview, so the
                    // ids already found are reused, and a separate outer pair encloses the slices
                    // as a group.
                    slice_start_tokens    = overview_start_tokens;
                    slice_end_tokens      = overview_end_tokens;
                    row_end_tokens        = tokens_of({ "\n" });
                    overview_first        = true;
                } else if ((v >= 3 && v <= 6) || v == 100045) {
                    // Versions 3 to 6 and 100045 have no outer pair around the group. The slice
                    // tokens move to the individual slices, which then differ from the overview by
                    // their own pair.
                    overview_start_tokens = tokens_of({ "<image>" });
                    overview_end_tokens   = tokens_of({ "</image>" });
                    slice_start_tokens    = tokens_of({ "<slice>" });
                    slice_end_tokens      = tokens_of({ "</slice>" });
                    row_end_tokens        = tokens_of({ "\n" });
                    overview_first        = true;
                } else if (v != 0) {
                    throw std::runtime_error(clip_string_format("unsupported minicpmv version: %d\n", v));
                }
                break;
            }
            case PROJECTOR_TYPE_STEP3VL:
                make(MTMD_PREPROC_STEP3VL);
                overview_start_tokens = tokens_of({ "<im_start>" });
                overview_end_tokens   = tokens_of({ "<im_end>" });
                slice_start_tokens    = tokens_of({ "<patch_start>" });
                slice_end_tokens      = tokens_of({ "<patch_end>" });
                row_end_tokens        = tokens_of({ "<patch_newline>" });
                break;
            case PROJECTOR_TYPE_IDEFICS3:
                make(MTMD_PREPROC_IDEFICS3);
                // Three separate tokens open the overview, and their order in the list is the
                // order of the ids.
                overview_start_tokens = tokens_of({ "\n\n", "<fake_token_around_image>", "<global-img>" });
                overview_end_tokens   = tokens_of({ "<fake_token_around_image>" });
                row_end_tokens        = tokens_of({ "\n" });
                // A printf pattern with two integers, row before column: 1 and 2 end the text in
                // row_1_col_2. It is kept as text since the numbers change from slice to slice, so
                // a single id looked up here could not serve.
                slice_start_template  = "<fake_token_around_image><row_%d_col_%d>";
                break;
            case PROJECTOR_TYPE_VOMBA4:
                image_begin_marker = "<|image_start|>";
                image_end_marker   = "<|image_end|>";
                make(MTMD_PREPROC_LLAVA_UHD);
                // The warning only goes to the log; loading carries on with the preprocessor set
                // above.
                CLIP_LOG_WRN("%s: vomba 4 vision is known to have degraded quality:\n", "init_vision");
                CLIP_LOG_WRN("    compare its answers with the text model alone before relying on them\n");
                break;
            case PROJECTOR_TYPE_LFM2:
                image_begin_marker = "<|image_start|>";
                image_end_marker   = "<|image_end|>";
                make(MTMD_PREPROC_LFM2);
                overview_start_tokens = tokens_of({ "<|img_thumbnail|>" });
                // Row and column are filled in as in the Idefics3 case, but here no row end or
                // overview end tokens are set.
                slice_start_template  = "<|img_row_%d_col_%d|>";
                break;
            case PROJECTOR_TYPE_KIMIK25:
                // The vocabulary decides between two spellings of the markers. Only the begin text
                // is probed, and the end text follows from it. Without a vocabulary the lookup
                // gives -1, so the media pair is chosen.
                if (lookup_token("<|begin_of_image|>") >= 0) {
                    image_begin_marker = "<|begin_of_image|>";
                    image_end_marker   = "<|end_of_image|>";
                } else {
                    image_begin_marker = "<|media_begin|>";
                    image_end_marker   = "<|media_end|>";
                }
                make(MTMD_PREPROC_DYN_SIZE);
                break;
            case PROJECTOR_TYPE_MINICPMV4_6:
                // Uses the same token layout as resampler versions 3 to 6, but with its own
                // preprocessor and no version check.
                make(MTMD_PREPROC_MINICPMV);
                overview_start_tokens = tokens_of({ "<image>" });
                overview_end_tokens   = tokens_of({ "</image>" });
                slice_start_tokens    = tokens_of({ "<slice>" });
                slice_end_tokens      = tokens_of({ "</slice>" });
                row_end_tokens        = tokens_of({ "\n" });
                overview_first        = true;
                break;
            case PROJECTOR_TYPE_GRANITE4_VISION:
                image_begin_marker = "<image>";
                make(MTMD_PREPROC_GRANITE);
                overview_first = true;
                break;
            default:
                // A projector type with neither a table row nor a case ends here, so supporting a
                // new one means adding one of the two.
                throw std::runtime_error(clip_string_format("%s: unexpected vision projector type %d\n", "init_vision", (int) type));
        }
    }
    ZARN_ASSERT(image_preproc != nullptr);
}

// Renders every token in id order and compares the texts until one matches, so the lowest id wins
// when two tokens share a text. Special tokens are rendered too, as the markers are mostly of that
// kind. The cost grows with the vocabulary size, which suits setup better than a per-token path.
vomba_token mtmd_context::lookup_token(const std::string & text) const {
    if (vocab == nullptr) {
        return -1;
    }
    const int n = vomba_vocab_n_tokens(vocab);
    for (int i = 0; i < n; i++) {
        if (token_to_piece(vocab, i, true) == text) {
            return i;
        }
    }
    return -1;
}

std::string mtmd_context::token_to_piece(const vomba_vocab * v, vomba_token token, bool special) {
    if (v == nullptr) {
        throw std::runtime_error("vomba_vocab is not provided");
    }
    // The first call tries a small buffer. A result of 0 or more is the length written, and the
    // string is cut to it. A negative result is the needed size with its sign turned: -30 makes
    // the buffer 30 bytes, and the second call must then return exactly 30.
    std::string piece(22, '\0');
    const int   n = vomba_token_to_piece(v, token, piece.data(), (int32_t) piece.size(), 0, special);
    if (n < 0) {
        // This has to be tested before the negation below, because -INT32_MIN doesn't fit in an
        // int. The piece is then reported as empty.
        if (n == INT32_MIN) {
            return std::string();
        }
        piece.resize((size_t) -n);
        const int check = vomba_token_to_piece(v, token, piece.data(), (int32_t) piece.size(), 0, special);
        ZARN_ASSERT(check == -n);
    } else {
        piece.resize((size_t) n);
    }
    return piece;
}

mtmd_context_params mtmd_context_params_default() {
    return mtmd_context_params{};
}

const char * mtmd_default_marker() {
    return "<__media__>";
}

// Turns a std::exception from the constructor into a log line and a null result, so callers test
// the pointer instead of catching. params is dereferenced and must not be null. The caller owns
// the context and releases it with mtmd_free.
mtmd_context * mtmd_init_from_file(const char * mmproj_fname, const vomba_model * text_model,
                                   const mtmd_context_params * params) {
    try {
        return new mtmd_context(mmproj_fname, text_model, *params, false);
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_init_from_file", e.what());
        return nullptr;
    }
}

void mtmd_free(mtmd_context * ctx) {
    delete ctx;
}

bool mtmd_support_vision(const mtmd_context * ctx) {
    return ctx->ctx_v != nullptr;
}

bool mtmd_support_audio(const mtmd_context * ctx) {
    return ctx->ctx_a != nullptr;
}

// Returns -1 when the context has no audio encoder.
int32_t mtmd_get_audio_sample_rate(const mtmd_context * ctx) {
    return ctx->ctx_a != nullptr ? clip_get_hparams(ctx->ctx_a).audio_sample_rate : -1;
}

// The pointer refers to a string inside the context and must not be used after mtmd_free.
const char * mtmd_get_marker(const mtmd_context * ctx) {
    return ctx->media_marker.c_str();
}

bool mtmd_decode_use_mrope(const mtmd_context * ctx) {
    return ctx->use_mrope;
}

bool mtmd_decode_use_non_causal(const mtmd_context * ctx, const mtmd_input_chunk * chunk) {
    // The vision type is the starting answer and serves a null chunk as well; an audio chunk
    // replaces it with the audio encoder's type, or gets false if there is none.
    projector_type t = ctx->ctx_v != nullptr ? clip_get_projector_type(ctx->ctx_v) : PROJECTOR_TYPE_UNKNOWN;
    if (chunk != nullptr && chunk->type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        if (ctx->ctx_a == nullptr) {
            return false;
        }
        t = clip_get_projector_type(ctx->ctx_a);
    }
    return t == PROJECTOR_TYPE_GEMMA3 || t == PROJECTOR_TYPE_GEMMA4V || t == PROJECTOR_TYPE_GEMMA4UV;
}

int32_t mtmd_get_cap_from_file(const char * fname) {
    try {
        // The mask keeps bits 0 and 8 and drops the rest, so 0x111 becomes 0x101. A file that
        // can't be read gives 0, the same as one with neither bit set; the log tells the two
        // apart.
        return clip_get_cap(fname) & 0x101;
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: failed to get capabilities from file '%s': %s\n", "mtmd_get_cap_from_file", fname, e.what());
        return 0;
    }
}

// Measures by building a temporary context without a text model and with no_alloc set, then adding
// up what its encoders report per device. params is taken by value, so clearing the progress
// callback leaves the caller's copy alone. The constructor's checks still apply, so the media
// marker must be acceptable here too.
std::map<zarn_backend_dev_t, size_t> mtmd_get_memory_usage(const char * mmproj_fname, mtmd_context_params params) {
    zarn_log_callback cb = nullptr;
    void *            ud = nullptr;
    clip_log_get(&cb, &ud);
    // The log is silenced while the temporary context is built, so a mere measurement prints no
    // loading messages. The saved callback has to be put back on the success path and in the catch
    // alike.
    clip_log_set([](zarn_log_level, const char *, void *) {}, nullptr);
    params.load_progress_callback = nullptr;
    std::map<zarn_backend_dev_t, size_t> out;
    try {
        mtmd_context ctx(mmproj_fname, nullptr, params, true);
        clip_log_set(cb, ud);
        for (clip_ctx * c : { ctx.ctx_v, ctx.ctx_a }) {
            if (c != nullptr) {
                for (const auto & [dev, n] : clip_get_mem_usage(c)) {
                    // A device seen for the first time starts from zero, since operator[] inserts
                    // a zero count.
                    out[dev] += n;
                }
            }
        }
    } catch (const std::exception & e) {
        // The callback is restored before the error is logged; the other way round the message
        // would go to the silent one.
        clip_log_set(cb, ud);
        CLIP_LOG_ERR("%s: error: %s\n", "mtmd_get_memory_usage", e.what());
        return {};
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Bitmaps and chunks

mtmd_bitmap * mtmd_bitmap_init(uint32_t nx, uint32_t ny, const unsigned char * data) {
    auto * b = new mtmd_bitmap;
    b->nx    = nx;
    b->ny    = ny;
    // With null data the sizes are kept but the buffer stays empty, so mtmd_bitmap_get_data
    // returns null and the byte count is 0.
    if (data != nullptr) {
        // Three bytes per pixel. The cast makes the product size_t from the start: 40000 by 40000
        // needs 4,800,000,000 bytes, which a 32-bit product could not hold.
        b->data.assign(data, data + (size_t) nx * ny * 3);
    }
    return b;
}

// Audio shares the bitmap type: the sample count goes into nx, ny is 1, and the floats are copied
// as raw bytes. 16000 samples take 64000 bytes with a 4-byte float, so mtmd_bitmap_get_n_bytes is
// not the sample count.
mtmd_bitmap * mtmd_bitmap_init_from_audio(size_t n_samples, const float * data) {
    auto * b     = new mtmd_bitmap;
    b->nx        = (uint32_t) n_samples;
    b->ny        = 1;
    b->is_audio  = true;
    if (data != nullptr) {
        b->data.resize(n_samples * sizeof(float));
        memcpy(b->data.data(), data, b->data.size());
    }
    return b;
}

// Stores the callback and its user pointer without calling or copying anything, so user_data must
// stay valid until the callback has been used. The first parameter is ignored.
mtmd_bitmap * mtmd_bitmap_init_lazy(void *, const char * id, void * user_data, mtmd_bitmap_lazy_cb callback) {
    auto * b           = new mtmd_bitmap;
    b->id              = id != nullptr ? id : "";
    b->lazy_callback   = callback;
    b->lazy_user_data  = user_data;
    return b;
}

void mtmd_bitmap_free(mtmd_bitmap * bitmap) {
    delete bitmap;
}
uint32_t mtmd_bitmap_get_nx(const mtmd_bitmap * b) { return b->nx; }
uint32_t mtmd_bitmap_get_ny(const mtmd_bitmap * b) { return b->ny; }
// Null tells a caller that the bitmap holds no content, as with a lazy one or one created without
// data.
const unsigned char * mtmd_bitmap_get_data(const mtmd_bitmap * b) { return b->data.empty() ? nullptr : b->data.data(); }
size_t mtmd_bitmap_get_n_bytes(const mtmd_bitmap * b) { return b->data.size(); }
bool mtmd_bitmap_is_audio(const mtmd_bitmap * b) { return b->is_audio; }
const char * mtmd_bitmap_get_id(const mtmd_bitmap * b) { return b->id.c_str(); }
// Replaces the stored string, so a pointer obtained earlier from mtmd_bitmap_get_id must not be
// used afterwards.
void mtmd_bitmap_set_id(mtmd_bitmap * b, const char * id) { b->id = id != nullptr ? id : ""; }

mtmd_input_chunks * mtmd_input_chunks_init() { return new mtmd_input_chunks; }
size_t mtmd_input_chunks_size(const mtmd_input_chunks * c) { return c->entries.size(); }
// The pointer leads into the list's own storage: it ends with the list and may also dangle once
// the list grows. An index past the end gives null, so a loop can't run off it unnoticed.
const mtmd_input_chunk * mtmd_input_chunks_get(const mtmd_input_chunks * c, size_t idx) {
    return idx < c->entries.size() ? &c->entries[idx] : nullptr;
}
void mtmd_input_chunks_free(mtmd_input_chunks * c) { delete c; }

mtmd_input_chunk_type mtmd_input_chunk_get_type(const mtmd_input_chunk * c) { return c->type; }

// n is written for every chunk type and must not be null; a chunk that isn't text gives null and
// 0. The tokens still belong to the chunk.
const vomba_token * mtmd_input_chunk_get_tokens_text(const mtmd_input_chunk * c, size_t * n) {
    if (c->type == MTMD_INPUT_CHUNK_TYPE_TEXT) {
        *n = c->tokens_text.size();
        return c->tokens_text.data();
    }
    *n = 0;
    return nullptr;
}

const mtmd_image_tokens * mtmd_input_chunk_get_tokens_image(const mtmd_input_chunk * c) {
    return c->type == MTMD_INPUT_CHUNK_TYPE_IMAGE ? c->tokens_image.get() : nullptr;
}

size_t mtmd_image_tokens_get_n_tokens(const mtmd_image_tokens * t) {
    // Each of the ny rows has one extra token at its end, and two more enclose the whole image: nx
    // 4 and ny 3 give 3 * 5 + 2 = 17.
    if (t->pos_type == MTMD_POS_TYPE_ROW_LAYOUT) {
        return (size_t) t->ny * (t->nx + 1) + 2;
    }
    uint32_t g = (uint32_t) t->batch_f32.entries.size();
    // Frames are merged in groups, rounded up so that a partial last group still counts: 5 frames
    // merged by 2 give 3 groups, and a 4 by 4 grid then has 48 tokens. Values 0 and 1 mean no
    // merging, which also keeps 0 out of the division.
    if (t->n_merge_frames >= 2) {
        g = (g + t->n_merge_frames - 1) / t->n_merge_frames;
    }
    return (size_t) (g * t->nx * t->ny);
}

// Tells how far the decoder position moves past the image, which need not be the token count. A 6
// by 4 grid with MROPE has 24 tokens per frame group but takes 6 positions: the positions given
// out reach pos_0 + 5 at most, so what follows can start at pos_0 + 6 without overlap.
int32_t mtmd_image_tokens_get_n_pos(const mtmd_image_tokens * t) {
    switch (t->pos_type) {
        case MTMD_POS_TYPE_PLAIN:      return (int32_t) mtmd_image_tokens_get_n_tokens(t);
        case MTMD_POS_TYPE_MROPE:      return (int32_t) std::max(t->nx, t->ny);
        case MTMD_POS_TYPE_ROW_LAYOUT: return (int32_t) (t->ny * (t->nx + 1) + 2);
    }
    ZARN_ABORT("invalid position type");
}

size_t mtmd_image_tokens_get_nx(const mtmd_image_tokens * t) { return t->nx; }
size_t mtmd_image_tokens_get_ny(const mtmd_image_tokens * t) { return t->ny; }
const char * mtmd_image_tokens_get_id(const mtmd_image_tokens * t) { return t->id.c_str(); }

// Maps token i of an image to its four position values. i counts from 0 in row order and must be
// below the token count. The layout here has to agree with the two counting functions above, or
// later chunks would get positions already in use.
mtmd_decoder_pos mtmd_image_tokens_get_decoder_pos(const mtmd_image_tokens * t, uint32_t pos_0, int64_t i) {
    const uint32_t u = (uint32_t) i;
    switch (t->pos_type) {
        case MTMD_POS_TYPE_PLAIN:
            return { pos_0 + u, pos_0 + u, pos_0 + u, pos_0 + u };
        case MTMD_POS_TYPE_MROPE:
            // The first value is the same for all tokens of the image; column and row are offsets
            // from pos_0. With nx 6, token 8 lies in column 2 of row 1 and gets pos_0, pos_0 + 2,
            // pos_0 + 1, 0.
            return { pos_0, pos_0 + u % t->nx, pos_0 + u / t->nx, 0 };
        case MTMD_POS_TYPE_ROW_LAYOUT: {
            const uint32_t w = t->nx + 1, last = t->ny * w + 1;
            // The first and last tokens enclose the grid and get plain positions. For nx 4 and ny
            // 3 the width is 5 and the last index 16.
            if (u == 0 || u == last) {
                return { pos_0 + u, pos_0 + u, pos_0 + u, pos_0 + u };
            }
            // Skips the opening token to get the index within the grid. With width 5, token 7
            // gives f 6, so row 1 and column 1; a column equal to nx is the extra token at the
            // row's end. Row and column start from 0 here, without pos_0.
            const uint32_t f = u - 1;
            return { pos_0 + u, f / w, f % w, t->image_index };
        }
    }
    ZARN_ABORT("invalid position type");
}

// The chunk type decides which member is read, so an image or audio chunk must have its token
// object set before this is called.
size_t mtmd_input_chunk_get_n_tokens(const mtmd_input_chunk * c) {
    switch (c->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT:  return c->tokens_text.size();
        case MTMD_INPUT_CHUNK_TYPE_IMAGE: return mtmd_image_tokens_get_n_tokens(c->tokens_image.get());
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: return c->tokens_audio->n_tokens;
    }
    ZARN_ABORT("invalid chunk type");
}

// Differs from the token count for images alone; text and audio take one position per token.
int32_t mtmd_input_chunk_get_n_pos(const mtmd_input_chunk * c) {
    switch (c->type) {
        case MTMD_INPUT_CHUNK_TYPE_TEXT:  return (int32_t) c->tokens_text.size();
        case MTMD_INPUT_CHUNK_TYPE_IMAGE: return mtmd_image_tokens_get_n_pos(c->tokens_image.get());
        case MTMD_INPUT_CHUNK_TYPE_AUDIO: return (int32_t) c->tokens_audio->n_tokens;
    }
    ZARN_ABORT("invalid chunk type");
}

// A text chunk has no id and gives null, so the result must be tested before use. The string
// belongs to the chunk.
const char * mtmd_input_chunk_get_id(const mtmd_input_chunk * c) {
    if (c->type == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
        return c->tokens_image->id.c_str();
    }
    if (c->type == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
        return c->tokens_audio->id.c_str();
    }
    return nullptr;
}

// Makes new image and audio token objects instead of sharing the existing ones, so the copy can
// outlive the original or be freed before it.
mtmd_input_chunk mtmd_input_chunk::clone() const {
    mtmd_input_chunk c;
    c.type        = type;
    c.tokens_text = tokens_text;
    if (tokens_image) {
        c.tokens_image = std::make_unique<mtmd_image_tokens>(*tokens_image);
    }
    if (tokens_audio) {
        c.tokens_audio = std::make_unique<mtmd_audio_tokens>(*tokens_audio);
    }
    return c;
}

// The caller owns the copy and releases it with mtmd_input_chunk_free, unlike a pointer from
// mtmd_input_chunks_get, which belongs to its list.
mtmd_input_chunk * mtmd_input_chunk_copy(const mtmd_input_chunk * chunk) {
    return new mtmd_input_chunk(chunk->clone());
}

void mtmd_input_chunk_free(mtmd_input_chunk * chunk) {
    delete chunk;
}

// Builds a fixed list for tests without a model: five text tokens, then one image. The caller
// frees it with mtmd_input_chunks_free.
mtmd_input_chunks * mtmd_test_create_input_chunks() {
    auto *           list = new mtmd_input_chunks;
    mtmd_input_chunk text;
    text.type        = MTMD_INPUT_CHUNK_TYPE_TEXT;
    text.tokens_text = { 1, 2, 3, 4, 5 };
    list->entries.push_back(std::move(text));
    mtmd_input_chunk img;
    img.type                  = MTMD_INPUT_CHUNK_TYPE_IMAGE;
    img.tokens_image          = std::make_unique<mtmd_image_tokens>();
    img.tokens_image->nx      = 4;
    img.tokens_image->ny      = 4;
    img.tokens_image->id      = "image_1";
    // The entry count enters the token count: with plain positions and no frame merging, 16
    // entries of 4 by 4 make 256 tokens.
    img.tokens_image->batch_f32.entries.resize(16);
    list->entries.push_back(std::move(img));
    return list;
}
