// Projector files: the type table, hyper-parameters with their per-type rules, the weights, and the
// encoder context with its backends, scheduler and warm-up.

#include "clip-graph.h"
#include "vomba-herdo-compat.h"
#include "vorf.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <unordered_set>

// ---------------------------------------------------------------------------------------------
// Names, logger, strings

const std::map<projector_type, std::string> PROJECTOR_TYPE_NAMES = {
    { PROJECTOR_TYPE_MLP, "mlp" },
    { PROJECTOR_TYPE_LDP, "ldp" },
    { PROJECTOR_TYPE_LDPV2, "ldpv2" },
    { PROJECTOR_TYPE_RESAMPLER, "resampler" },
    { PROJECTOR_TYPE_ADAPTER, "adapter" },
    { PROJECTOR_TYPE_QWEN2VL_MERGER, "qwen2vl_merger" },
    { PROJECTOR_TYPE_QWEN3VL_MERGER, "qwen3vl_merger" },
    { PROJECTOR_TYPE_STEP3VL, "step3vl" },
    { PROJECTOR_TYPE_GEMMA3, "gemma3" },
    { PROJECTOR_TYPE_GEMMA3NV, "gemma3nv" },
    { PROJECTOR_TYPE_GEMMA3NA, "gemma3na" },
    { PROJECTOR_TYPE_GEMMA4V, "gemma4v" },
    { PROJECTOR_TYPE_GEMMA4A, "gemma4a" },
    { PROJECTOR_TYPE_GEMMA4UV, "gemma4uv" },
    { PROJECTOR_TYPE_GEMMA4UA, "gemma4ua" },
    { PROJECTOR_TYPE_PHI4, "phi4" },
    { PROJECTOR_TYPE_IDEFICS3, "idefics3" },
    { PROJECTOR_TYPE_PIXTRAL, "pixtral" },
    { PROJECTOR_TYPE_QWEN25VL_MERGER, "qwen2.5vl_merger" },
    { PROJECTOR_TYPE_ULTRAVOX, "ultravox" },
    { PROJECTOR_TYPE_INTERNVL, "internvl" },
    { PROJECTOR_TYPE_VOMBA4, "vomba4" },
    { PROJECTOR_TYPE_QWEN2A, "qwen2a" },
    { PROJECTOR_TYPE_QWEN3A, "qwen3a" },
    { PROJECTOR_TYPE_GLMA, "glma" },
    { PROJECTOR_TYPE_QWEN25O, "qwen2.5o" },
    { PROJECTOR_TYPE_VOXTRAL, "voxtral" },
    { PROJECTOR_TYPE_MERALION, "meralion" },
    { PROJECTOR_TYPE_MUSICFLAMINGO, "musicflamingo" },
    { PROJECTOR_TYPE_LFM2, "lfm2" },
    { PROJECTOR_TYPE_KIMIVL, "kimivl" },
    { PROJECTOR_TYPE_PADDLEOCR, "paddleocr" },
    { PROJECTOR_TYPE_LIGHTONOCR, "lightonocr" },
    { PROJECTOR_TYPE_COGVLM, "cogvlm" },
    { PROJECTOR_TYPE_JANUS_PRO, "janus_pro" },
    { PROJECTOR_TYPE_DOTS_OCR, "dots_ocr" },
    { PROJECTOR_TYPE_DEEPSEEKOCR, "deepseekocr" },
    { PROJECTOR_TYPE_DEEPSEEKOCR2, "deepseekocr2" },
    { PROJECTOR_TYPE_LFM2A, "lfm2a" },
    { PROJECTOR_TYPE_GLM4V, "glm4v" },
    { PROJECTOR_TYPE_YOUTUVL, "youtuvl" },
    { PROJECTOR_TYPE_YASA2, "yasa2" },
    { PROJECTOR_TYPE_KIMIK25, "kimik25" },
    { PROJECTOR_TYPE_NEMOTRON_V2_VL, "nemotron_v2_vl" },
    { PROJECTOR_TYPE_HUNYUANVL, "hunyuanvl" },
    { PROJECTOR_TYPE_PARAKEET, "parakeet" },
    { PROJECTOR_TYPE_EXAONE4_5, "exaone4_5" },
    { PROJECTOR_TYPE_MINICPMV4_6, "minicpmv4_6" },
    { PROJECTOR_TYPE_GRANITE_SPEECH, "granite_speech" },
    { PROJECTOR_TYPE_MIMOVL, "mimovl" },
    { PROJECTOR_TYPE_MINIMAX_M3, "minimax_m3" },
    { PROJECTOR_TYPE_GRANITE4_VISION, "granite4_vision" },
    { PROJECTOR_TYPE_MIMO_AUDIO, "mimo_audio" },
};

// Scans the name table and returns the first type whose text equals the argument exactly, case
// included. Any other text gives PROJECTOR_TYPE_UNKNOWN, which load_hparams turns into an error.
// PROJECTOR_TYPE_MLP_NORM has no row in the table, so no file can ask for it by name; the MLP
// tensor list switches to it once the weights are known.
projector_type clip_projector_type_from_name(const std::string & s) {
    for (const auto & [t, name] : PROJECTOR_TYPE_NAMES) { // the map is ordered by value
        if (name == s) {
            return t;
        }
    }
    return PROJECTOR_TYPE_UNKNOWN;
}

// The reverse lookup goes by map key. A type without a row yields an empty string instead of an
// error, and PROJECTOR_TYPE_MLP_NORM is one such type, so callers that print or pass on the result
// must cope with an empty name.
std::string clip_projector_type_name(projector_type t) {
    auto it = PROJECTOR_TYPE_NAMES.find(t);
    return it == PROJECTOR_TYPE_NAMES.end() ? std::string() : it->second;
}

namespace {

// Ignores both the level and the user pointer, so debug text is printed as readily as errors. The
// flush after each message keeps the log complete up to the last call if the process ends
// abruptly.
void clip_log_default(enum zarn_log_level, const char * text, void *) {
    fputs(text, stderr);
    fflush(stderr);
}

// The callback and its user pointer form one process-wide pair shared by every encoder context.
// clip_log_set replaces both together, and clip_log_internal hands the second to the first on each
// message.
zarn_log_callback g_log_cb        = clip_log_default;
void *            g_log_user_data = nullptr;

} // namespace

// A null callback restores the stderr printer instead of silencing the log, so g_log_cb can be
// called without a null test. The user pointer is stored in either case; the default printer
// simply does not look at it.
void clip_log_set(zarn_log_callback cb, void * user_data) {
    g_log_cb        = cb != nullptr ? cb : clip_log_default;
    g_log_user_data = user_data;
}

void clip_log_get(zarn_log_callback * cb, void ** user_data) {
    *cb        = g_log_cb;
    *user_data = g_log_user_data;
}

// Formats into a 128-byte stack buffer first and goes to the heap only when the text does not fit,
// so short messages cost no allocation. A null format or a formatting error (negative length)
// drops the message without calling the callback.
void clip_log_internal(enum zarn_log_level level, const char * format, ...) {
    if (format == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    char    small[128];
    va_list copy;
    // The first vsnprintf leaves args in an indeterminate state, so the possible second pass needs
    // its own copy, taken before that call. Both lists are ended below on each path that started
    // them.
    va_copy(copy, args);
    const int len = vsnprintf(small, sizeof(small), format, args);
    // vsnprintf returns the length without the terminator. A 127-character message fills the
    // buffer exactly with its final zero and is sent from the stack; one of 128 characters was cut
    // short and is formatted again into 129 heap bytes.
    if (len >= 0 && len < (int) sizeof(small)) {
        g_log_cb(level, small, g_log_user_data);
    } else if (len >= 0) {
        std::vector<char> big((size_t) len + 1);
        vsnprintf(big.data(), big.size(), format, copy);
        g_log_cb(level, big.data(), g_log_user_data);
    }
    va_end(copy);
    va_end(args);
}

// Formats in two passes: the first, with a null buffer, only measures, the second writes into a
// vector of that length plus one. The loader uses it mainly to build exception texts, so a bad
// format aborts through the assert instead of giving a partial message.
std::string clip_string_format(const char * fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    const int size = vsnprintf(nullptr, 0, fmt, ap);
    // The upper bound rejects a length of exactly INT_MAX together with the negative error codes,
    // so the later cast to size_t starts from a plain non-negative length that still has room for
    // the terminator.
    ZARN_ASSERT(size >= 0 && size < INT_MAX);
    std::vector<char> buf((size_t) size + 1);
    const int size2 = vsnprintf(buf.data(), buf.size(), fmt, ap2);
    ZARN_ASSERT(size2 == size);
    va_end(ap2);
    va_end(ap);
    // Building the string from pointer and length leaves out the terminating zero that the vector
    // had to hold for vsnprintf.
    return std::string(buf.data(), (size_t) size);
}

// ---------------------------------------------------------------------------------------------
// Image records

void clip_image_u8::set_size(clip_image_size s, bool no_data) {
    nx = s.width;
    ny = s.height;
    // With no_data the record keeps its width and height but holds no pixels. Code that needs just
    // the size can use such a record, while the buffer getters below refuse a placeholder.
    if (no_data) {
        buf.clear();
    } else {
        // Three bytes per pixel, so 640 x 480 takes 921600 bytes. Both factors are widened before
        // the product, which would otherwise be computed in int. The zero fills newly added bytes;
        // pixels already in the buffer keep their values when a record is resized.
        buf.resize((size_t) nx * (size_t) ny * 3, 0);
    }
}

// Gives writable access to the pixels. A placeholder throws clip_input_error, so a caller that
// tries to fill or read an image that was sized without data learns of it here and not from an
// empty vector.
std::vector<uint8_t> & clip_image_u8::get_buf() {
    if (is_placeholder()) {
        throw clip_input_error("this clip_image_u8 is a placeholder");
    }
    return buf;
}

const std::vector<uint8_t> & clip_image_u8::get_ro_buf() const {
    if (is_placeholder()) {
        throw clip_input_error("this clip_image_u8 is a placeholder");
    }
    return buf;
}

// Maps bytes to floats by dividing by 255, so 0 becomes 0.0 and 255 becomes 1.0. The per-channel
// mean and deviation from the hyper-parameters are not applied here. The element order of the
// source is kept.
clip_image_f32 clip_image_f32::from_u8(const clip_image_u8 & src) {
    clip_image_f32 r;
    r.nx = src.nx;
    r.ny = src.ny;
    // A source without pixels produces a float image with the same width and height and an empty
    // buffer, so being a placeholder survives the conversion instead of turning into a black
    // image.
    if (!src.buf.empty()) {
        r.buf.resize(src.buf.size());
        for (size_t i = 0; i < src.buf.size(); i++) {
            r.buf[i] = (float) src.buf[i] / 255.0f;
        }
    }
    return r;
}

// Here the empty buffer itself is the mark of a placeholder. A record that has a size but no
// values, such as the one check_token_limits makes, can be measured but throws once its values are
// asked for.
const std::vector<float> & clip_image_f32::get_ro_buf() const {
    if (buf.empty()) {
        throw clip_input_error("this clip_image_f32 is a placeholder");
    }
    return buf;
}

// Turns token limits into pixel limits: one token covers a square of patch_size x n_merge pixels a
// side. With patch 14 and merge 2 that is 784 pixels, so limits of 8 and 4096 become 6272 and
// 3211264, and the warm-up side is the root of the maximum, 1792. patch_size and n_merge must hold
// their final values before the call, as nothing recomputes the limits later.
void clip_hparams::set_limit_image_tokens(int n_min, int n_max) {
    const int s       = patch_size * n_merge;
    // A positive user limit wins over the default of the projector type, separately for minimum
    // and maximum. The clip_ctx constructor stores these custom values before load_hparams runs,
    // which is what makes them visible here.
    image_min_pixels  = s * s * (custom_image_min_tokens > 0 ? custom_image_min_tokens : n_min);
    image_max_pixels  = s * s * (custom_image_max_tokens > 0 ? custom_image_max_tokens : n_max);
    warmup_image_size = (int) std::sqrt((double) image_max_pixels);
}

// ---------------------------------------------------------------------------------------------
// The loader

namespace {

// Serves the log of load_hparams. An operator without its own case is printed as "relu_sqr", so a
// new enum value needs a case here or the log will show the wrong name.
const char * ffn_op_name(ffn_op_type op) {
    switch (op) {
        case FFN_OP_GELU:       return "gelu";
        case FFN_OP_GELU_ERF:   return "gelu_erf";
        case FFN_OP_SILU:       return "silu";
        case FFN_OP_GELU_QUICK: return "gelu_quick";
        default:                return "relu_sqr";
    }
}

// Reads one projector file and fills models from it. One loader can serve two encoders in turn:
// clip_init calls load_hparams and load_tensors once per modality on the same object, so the
// loader itself keeps no state of a single model. It owns both contexts below and frees them in
// its destructor.
struct clip_model_loader {
    // Filled by vorf_init_from_file through the params struct. It is opened without allocation, so
    // its tensors carry names, types and shapes but no data; tensor_fetch::get copies those
    // descriptions into the encoder's own context.
    zarn_context * ctx_meta = nullptr;
    vorf_context * ctx_vorf = nullptr;
    std::string    fname;
    // Sum of the tensor sizes in the file, gathered while the tensors are listed. When the listing
    // is skipped it stays 0, which matters only for the size line that load_hparams logs.
    size_t         model_size = 0;
    bool           has_vision = false;
    bool           has_audio  = false;
    std::string    translated; // the foreign store's family the file was rewritten from ("" for ours)
    // Optional progress report with a fraction from 0 to 1. A false result during the reading of
    // tensors cancels the load with an exception; the result of the opening report at 0 is
    // discarded.
    bool (*load_progress_callback)(float, void *) = nullptr;
    void * load_progress_user_data = nullptr;

    // Opens the metadata, lets a foreign layout be rewritten, then reads which encoders are
    // present. No weight data is read at this stage, so constructing a loader just to query a file
    // is cheap. Failure is reported by exception, in which case no contexts are left behind.
    clip_model_loader(const char * path, bool skip_tensor_listing, bool (*progress)(float, void *), void * progress_ud)
        : fname(path), load_progress_callback(progress), load_progress_user_data(progress_ud) {
        vorf_init_params params = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx_meta };
        ctx_vorf = vorf_init_from_file(path, params);
        if (ctx_vorf == nullptr) {
            throw std::runtime_error(clip_string_format(
                "%s: failed to load CLIP model from %s. Does this file exist?\n", "clip_model_loader", path));
        }
        // a model file of the herdo store given as projector: its encoder keys and tensors in our terms
        try {
            // This has to come before the first key is read: the rewriting changes keys and
            // tensors inside the two contexts, and the name, the encoder flags and the tensor
            // listing below should see the translated form.
            vomba_herdo_compat::translate_clip_metadata(ctx_vorf, ctx_meta, fname);
            translated = vomba_herdo_compat::applied_family(ctx_vorf);
        } catch (...) {
            // An exception that leaves a constructor does not run the destructor of that object,
            // so the same three clean-up steps are repeated here by hand before the exception
            // travels on.
            vomba_herdo_compat::forget(ctx_vorf);
            vorf_free(ctx_vorf);
            zarn_free(ctx_meta);
            throw;
        }
        std::string name, description;
        get_string("general.name", name, false);
        get_string("general.description", description, false);
        CLIP_LOG_INF("%s: model name:   %s\n", "clip_model_loader", name.c_str());
        CLIP_LOG_INF("%s: description:  %s\n", "clip_model_loader", description.c_str());
        CLIP_LOG_INF("%s: VORF version: %d\n", "clip_model_loader", (int) vorf_get_version(ctx_vorf));
        CLIP_LOG_INF("%s: alignment:    %zu\n", "clip_model_loader", vorf_get_alignment(ctx_vorf));
        CLIP_LOG_INF("%s: n_tensors:    %d\n", "clip_model_loader", (int) vorf_get_n_tensors(ctx_vorf));
        CLIP_LOG_INF("%s: n_kv:         %d\n", "clip_model_loader", (int) vorf_get_n_kv(ctx_vorf));
        CLIP_LOG_INF("\n");
        // A key that is absent counts as false. A file with neither flag still constructs a
        // loader; clip_init then loads nothing and returns two null contexts without logging an
        // error.
        has_vision = get_bool("clip.has_vision_encoder");
        has_audio  = get_bool("clip.has_audio_encoder");
        if (has_vision) {
            CLIP_LOG_INF("%s: has vision encoder\n", "clip_model_loader");
        }
        if (has_audio) {
            CLIP_LOG_INF("%s: has audio encoder\n", "clip_model_loader");
        }
        // clip_get_cap skips this part because it wants just the two encoder flags. Besides the
        // debug lines, the loop also produces model_size, so skipping it leaves that at 0.
        if (!skip_tensor_listing) {
            for (int64_t i = 0; i < vorf_get_n_tensors(ctx_vorf); i++) {
                model_size += vorf_get_tensor_size(ctx_vorf, i);
                const int64_t * ne = vorf_get_tensor_ne(ctx_vorf, i);
                CLIP_LOG_DBG("%s: tensor[%d]: name = %s, tensor_size=%zu, offset=%zu, shape:[%lld, %lld, %lld, %lld], "
                             "type = %s\n",
                             "clip_model_loader", (int) i, vorf_get_tensor_name(ctx_vorf, i),
                             vorf_get_tensor_size(ctx_vorf, i), vorf_get_tensor_offset(ctx_vorf, i), (long long) ne[0],
                             (long long) ne[1], (long long) ne[2], (long long) ne[3],
                             zarn_type_name(vorf_get_tensor_type(ctx_vorf, i)));
            }
        }
    }

    ~clip_model_loader() {
        // The translation's record is keyed by the container pointer, so it is dropped while that
        // pointer is still live, and the container is freed afterwards.
        vomba_herdo_compat::forget(ctx_vorf);
        vorf_free(ctx_vorf);
        zarn_free(ctx_meta);
    }

    // A key of another stored type than the one read ends the load (the container's getters abort).
    int64_t find_typed(const std::string & key, vorf_type type) const {
        // Returns the key's index, or a negative number when the file lacks it, and leaves it to
        // the caller to decide whether absence is an error. The type must match exactly: a count
        // stored as a signed integer is refused by get_u32 even if its value would fit.
        const int64_t id = vorf_find_key(ctx_vorf, key.c_str());
        if (id >= 0 && vorf_get_kv_type(ctx_vorf, id) != type) {
            throw std::runtime_error(clip_string_format("%s: key '%s' has type %s, expected %s\n", "load_hparams",
                                                        key.c_str(), vorf_type_name(vorf_get_kv_type(ctx_vorf, id)),
                                                        vorf_type_name(type)));
        }
        return id;
    }

    // Merges two cases into false: a key that is absent and one stored as false. Callers that must
    // tell them apart cannot use this getter.
    bool get_bool(const std::string & key) const {
        const int64_t id = find_typed(key, VORF_TYPE_BOOL);
        return id >= 0 && vorf_get_val_bool(ctx_vorf, id);
    }

    // An optional key that is absent leaves out as it was. load_hparams relies on this when it
    // tries a second key name with the same variable still empty.
    void get_string(const std::string & key, std::string & out, bool required) const {
        const int64_t id = find_typed(key, VORF_TYPE_STRING);
        if (id < 0) {
            if (required) {
                throw std::runtime_error("Key not found: " + key);
            }
            return;
        }
        out = vorf_get_val_str(ctx_vorf, id);
    }

    // Reads an unsigned value into an int. When an optional key is absent the variable keeps its
    // value, and the per-type rules use that: they set a default first and let the file replace
    // it. Forgetting required = false turns such a default into a mandatory key.
    void get_u32(const std::string & key, int & out, bool required = true) const {
        const int64_t id = find_typed(key, VORF_TYPE_UINT32);
        if (id < 0) {
            if (required) {
                throw std::runtime_error("Key not found: " + key);
            }
            return;
        }
        const uint32_t v = vorf_get_val_u32(ctx_vorf, id);
        // Values from 2147483648 up would turn negative in the cast, so they are refused. As a
        // result numbers that come through this getter are never negative, and the rules mostly
        // need to guard against zero.
        if (v > (uint32_t) INT32_MAX) {
            throw std::runtime_error(
                clip_string_format("%s: value %u for key '%s' exceeds INT32_MAX\n", "get_u32", v, key.c_str()));
        }
        out = (int) v;
    }

    // The signed counterpart, with no required flag: an absent key quietly leaves the default in
    // place. load_hparams uses it for clip.minicpmv_version.
    void get_i32(const std::string & key, int & out) const {
        const int64_t id = find_typed(key, VORF_TYPE_INT32);
        if (id >= 0) {
            out = vorf_get_val_i32(ctx_vorf, id);
        }
    }

    void get_f32(const std::string & key, float & out, bool required = true) const {
        const int64_t id = find_typed(key, VORF_TYPE_FLOAT32);
        if (id < 0) {
            if (required) {
                throw std::runtime_error("Key not found: " + key);
            }
            return;
        }
        out = vorf_get_val_f32(ctx_vorf, id);
    }

    // Common body of the two array getters. The element type is compared with the expected one
    // before any byte is copied, because the data is taken over with memcpy and T must have the
    // same size and layout as the stored elements. An optional array that is absent leaves out
    // untouched, whereas one stored with no elements empties it.
    template <typename T>
    void get_arr(const std::string & key, std::vector<T> & out, bool required, vorf_type type, const char * fn,
                 const char * tname) const {
        const int64_t id = vorf_find_key(ctx_vorf, key.c_str());
        if (id < 0) {
            if (required) {
                throw std::runtime_error("Key not found: " + key);
            }
            return;
        }
        const vorf_type found = vorf_get_kv_type(ctx_vorf, id) == VORF_TYPE_ARRAY ? vorf_get_arr_type(ctx_vorf, id)
                                                                                  : vorf_get_kv_type(ctx_vorf, id);
        if (found != type) {
            throw std::runtime_error(clip_string_format("%s: array '%s' has type %d, expected %d (%s)\n", fn,
                                                        key.c_str(), (int) found, (int) type, tname));
        }
        const size_t n = vorf_get_arr_n(ctx_vorf, id);
        // Code that uses these arrays casts their sizes to int, for example when comparing with
        // n_layer, so a length beyond INT32_MAX is refused before memory is reserved for it.
        if (n > (size_t) INT32_MAX) {
            throw std::runtime_error(clip_string_format("%s: array '%s' is too large (%zu elements)\n", fn, key.c_str(), n));
        }
        out.resize(n);
        // An empty array has no elements to copy, and the data pointer of an empty vector may be
        // null, which memcpy must not be given.
        if (n > 0) {
            memcpy(out.data(), vorf_get_arr_data(ctx_vorf, id), n * sizeof(T));
        }
    }

    void get_arr_int(const std::string & key, std::vector<int> & out, bool required = true) const {
        get_arr(key, out, required, VORF_TYPE_INT32, "get_arr_int", "VORF_TYPE_INT32");
    }
    void get_arr_f32(const std::string & key, std::vector<float> & out, bool required = true) const {
        get_arr(key, out, required, VORF_TYPE_FLOAT32, "get_arr_f32", "VORF_TYPE_FLOAT32");
    }

    // load_hparams has to run before load_tensors: the tensor lists read proj_type, the modality,
    // n_layer, n_merge, feature_layers and other settings to decide which names to fetch and how
    // many blocks to expect.
    void load_hparams(clip_model & model, clip_modality modality);
    void load_tensors(clip_ctx & ctx);
};

// Per-type rules of the hyper-parameters, one row per projector type; a type without a row cannot load.
using hparams_rule = std::function<void(const clip_model_loader &, clip_hparams &)>;

// Reads the merge factor from the projector's key if the file has it. Rules that want another
// default than the one in clip_hparams assign n_merge before calling, and checks on the value
// belong after the call.
void scale_factor(const clip_model_loader & l, clip_hparams & h) {
    l.get_u32("clip.vision.projector.scale_factor", h.n_merge, false);
}
// Same role as scale_factor for files that store the factor as spatial_merge_size. A rule calls
// the helper that fits its files; both write the same field, n_merge.
void merge_size(const clip_model_loader & l, clip_hparams & h) {
    l.get_u32("clip.vision.spatial_merge_size", h.n_merge, false);
}
// Takes pixel limits straight from the file, without going through token counts. The required flag
// covers both keys, so a rule that calls this with true refuses a file that gives just one of
// them.
void pixel_keys(const clip_model_loader & l, clip_hparams & h, bool required) {
    l.get_u32("clip.vision.image_min_pixels", h.image_min_pixels, required);
    l.get_u32("clip.vision.image_max_pixels", h.image_max_pixels, required);
}
// Picks a warm-up side that holds k merged blocks, so the test image divides evenly into patches
// and blocks. Patch 14, merge 2 and k = 46 give 1288 pixels. It uses the current n_merge, so it
// belongs after the merge key has been read, and after set_limit_image_tokens, which writes the
// same field.
void warmup_k(clip_hparams & h, int k) {
    h.warmup_image_size = h.patch_size * h.n_merge * k;
}
// Adds the sizes of all n x n grids of tiles apart from the single tile. For n = 3 that is 8
// entries, from 1 x 2 up to 3 x 3 tiles, each measured in multiples of image_size. They are
// appended, so pairs already read from the file stay in front.
void set_llava_uhd_res_candidates(clip_hparams & h, int n) {
    for (int i = 1; i <= n; i++) {
        for (int j = 1; j <= n; j++) {
            if (i == 1 && j == 1) {
                continue;
            }
            h.image_res_candidates.push_back({ i * h.image_size, j * h.image_size });
        }
    }
}
// every grid of i columns and j rows of tiles with lo <= i, j and i x j <= hi, by columns then rows
void set_internvl_dhr_res_candidates(clip_hparams & h) {
    // With limits 1 and 12 the loop gives 12 grids for one column, 6 for two, 4 for three and so
    // on down to one for twelve, 35 in all. With limits 2 and 6 it gives 2 x 2, 2 x 3 and 3 x 2;
    // four columns would need at least two rows, which makes 8 tiles and is too many.
    const int lo = h.preproc_min_tiles, hi = h.preproc_max_tiles;
    // A lower limit of 0 would start the loop at i = 0 and divide by it. Such limits, and reversed
    // ones, add no candidates and raise no error here.
    if (lo < 1 || lo > hi) {
        return;
    }
    for (int i = lo; i <= hi; i++) {
        // The row count starts at lo, or at lo divided by i rounded up if that is larger, and ends
        // where i x j would pass hi. For i = 5 and hi = 12 the last row count is 2, since 3 rows
        // would need 15 tiles.
        for (int j = std::max(lo, (lo + i - 1) / i); j <= std::min(hi, hi / i); j++) {
            h.image_res_candidates.push_back({ i * h.image_size, j * h.image_size });
        }
    }
}
// Shared by the LLaVA-style projectors and cogvlm, which differ in the has_llava_proj flag. The
// choice of resizing depends on whether the file listed resolutions.
void llava_rule(const clip_model_loader &, clip_hparams & h, bool llava_proj) {
    h.has_llava_proj = llava_proj;
    const uint8_t pad[3] = { 122, 116, 104 };
    memcpy(h.image_pad_color, pad, 3);
    // image_res_candidates was filled from image_grid_pinpoints before the rule was called, so a
    // non-empty list means the file itself names its resolutions. In the other case separate
    // settings are made for the overview picture and for the refined one: bilinear without padding
    // against bicubic with centred padding.
    if (!h.image_res_candidates.empty()) {
        h.image_resize_algo = RESIZE_ALGO_BILINEAR;
        h.image_pad_style   = PAD_STYLE_CENTER;
    } else {
        memcpy(h.refined_pad_color, pad, 3);
        h.refined_resize_algo  = RESIZE_ALGO_BICUBIC;
        h.overview_resize_algo = RESIZE_ALGO_BILINEAR;
        h.refined_pad_style    = PAD_STYLE_CENTER;
        h.overview_pad_style   = PAD_STYLE_NONE;
    }
}

// Qwen-VL mergers: 2 x 2 blocks, dynamic resolution between 8 and 4096 tokens
void qwen_merger_rule(const clip_model_loader & l, clip_hparams & h, bool wa_required) {
    // Sets the default before merge_size looks into the file, so a file without the key passes the
    // check below and one that says something other than 2 is refused.
    h.n_merge           = 2;
    h.image_resize_algo = RESIZE_ALGO_BILINEAR;
    merge_size(l, h);
    // the graph groups patches in 2 x 2 blocks whatever the file says
    if (h.n_merge != 2) {
        throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n", "load_hparams",
                                                    h.n_merge));
    }
    // wa_required is true for the qwen2.5vl merger alone. The other two mergers that use this rule
    // may omit the pattern, and the default then decides whether window attention is on.
    l.get_u32("clip.vision.n_wa_pattern", h.n_wa_pattern, wa_required);
    l.get_u32("clip.vision.window_size", h.attn_window_size, false);
    // A window size of 0 stands for 112 pixels here. With patch 14 that is 8 patches or 4 blocks a
    // side, which is accepted; a window of 14 pixels is one patch, 1 / 2 rounds down to 0 blocks,
    // and the file is refused.
    if (h.n_wa_pattern > 0 && h.patch_size > 0 &&
        ((h.attn_window_size > 0 ? h.attn_window_size : 112) / h.patch_size) / 2 < 1) {
        throw std::runtime_error(clip_string_format(
            "%s: window_size (%d) holds no 2 x 2 block of patches of size %d\n", "load_hparams", h.attn_window_size,
            h.patch_size));
    }
    h.set_limit_image_tokens(8, 4096);
    // Replaces the much larger side that set_limit_image_tokens has just stored. For patch 14 the
    // warm-up image becomes 1288 pixels a side instead of 1792, which keeps the buffers reserved
    // at start-up smaller.
    warmup_k(h, 46);
    const int s = h.patch_size * h.n_merge;
    // Compares with 1024 tokens expressed in pixels, 802816 for patch 14. The default minimum is 8
    // tokens, so the advice is logged unless the user has asked for at least 1024; it does not
    // change any setting.
    if (h.image_min_pixels < 1024 * s * s) {
        CLIP_LOG_WRN("%s: Qwen-VL models require at minimum 1024 image tokens to function correctly on grounding tasks\n",
                     "load_hparams");
        CLIP_LOG_WRN("%s: if you encounter problems with accuracy, try adding --image-min-tokens 1024\n", "load_hparams");
    }
}

// The whisper front end's fixed audio settings; the stack factor is required where the projector stacks.
void whisper_audio_rule(const clip_model_loader & l, clip_hparams & h, bool stack_required) {
    // At 16000 samples per second a window of 400 samples lasts 25 ms and a hop of 160 lasts 10
    // ms, which makes 100 spectrogram frames per second. These numbers are fixed here and not read
    // from the file.
    h.audio_chunk_len   = 30;
    h.audio_sample_rate = 16000;
    h.audio_n_fft       = 400;
    h.audio_window_len  = 400;
    h.audio_hop_len     = 160;
    l.get_u32("clip.audio.projector.stack_factor", h.proj_stack_factor, stack_required);
    // The required flag already makes an absent key an error; this adds the case of a stored 0.
    // For types that do not stack frames both are tolerated.
    if (stack_required && h.proj_stack_factor <= 0) {
        throw std::runtime_error(clip_string_format("%s: proj_stack_factor > 0\n", "load_hparams"));
    }
    // Overrides the operator that load_hparams derived from use_gelu and use_silu, so those two
    // flags have no effect for the types that use this rule, beyond the check that they are not
    // both set.
    h.ffn_op = FFN_OP_GELU_ERF;
}

// DeepSeek-OCR: a fixed 1024-pixel base of 16-pixel patches, the SAM sizes and window, and tiles.
void deepseekocr_rule(const clip_model_loader & l, clip_hparams & h, bool v1) {
    // Writes over the image and patch size read from the file, giving a grid of 1024 / 16 = 64
    // patches a side. The generic range checks in load_hparams therefore see these constants and
    // not the stored numbers.
    h.image_size        = 1024;
    h.patch_size        = 16;
    h.warmup_image_size = 1024;
    h.image_resize_algo = RESIZE_ALGO_BICUBIC_PILLOW;
    const uint8_t grey[3] = { 127, 127, 127 };
    memcpy(h.image_pad_color, grey, 3);
    // The SAM stage has its own depth, head count and width, apart from n_layer, n_head and
    // n_embd. All three keys must be present; sam_n_layer also tells tensors_deepseekocr how many
    // blocks to fetch.
    l.get_u32("clip.vision.sam.block_count", h.sam_n_layer, true);
    l.get_u32("clip.vision.sam.head_count", h.sam_n_head, true);
    l.get_u32("clip.vision.sam.embedding_length", h.sam_n_embd, true);
    l.get_u32("clip.vision.window_size", h.attn_window_size, true);
    // a window of 0 would never advance over the grid
    if (h.attn_window_size < 1) {
        throw std::runtime_error(clip_string_format("%s: window_size (%d) must be greater than 0\n", "load_hparams",
                                                    h.attn_window_size));
    }
    // Each head takes an equal slice of the width, for example 768 / 12 = 64. The head count is
    // tested for zero first, so the remainder is not computed with a zero divisor.
    if (h.sam_n_layer < 1 || h.sam_n_head < 1 || h.sam_n_embd % h.sam_n_head != 0) {
        throw std::runtime_error(clip_string_format(
            "%s: sam embedding_length (%d) is not a multiple of sam head_count (%d) over %d blocks\n", "load_hparams",
            h.sam_n_embd, h.sam_n_head, h.sam_n_layer));
    }
    h.preproc_min_tiles = 2;
    // The two versions share everything above and differ in tiling: up to 9 tiles of 640 pixels
    // for the first, up to 6 of 768 for the second. The first also replaces the layer-norm epsilon
    // read from the file; the second needs its own key-value head count.
    if (v1) {
        h.preproc_max_tiles = 9;
        h.tile_size         = 640;
        h.eps               = 1e-5f;
    } else {
        h.preproc_max_tiles = 6;
        h.tile_size         = 768;
        l.get_u32("clip.vision.attention.head_count_kv", h.n_head_kv, true);
    }
}

// The spectrogram settings a conformer-family file does not carry.
void audio_front_end(clip_hparams & h, int chunk_len, int rate, int n_fft, int window, int hop) {
    // Five plain ints in a row are easy to mix up at the call: the order is chunk length, sample
    // rate, FFT size, window length and hop length, the last three in samples.
    h.audio_chunk_len   = chunk_len;
    h.audio_sample_rate = rate;
    h.audio_n_fft       = n_fft;
    h.audio_window_len  = window;
    h.audio_hop_len     = hop;
}

void parakeet_rule(const clip_model_loader & l, clip_hparams & h) {
    audio_front_end(h, 0, 16000, 512, 400, 160);
    l.get_u32("clip.audio.subsampling_factor", h.subsampling_factor);
    // The check comes straight after the read because the convolution strides of this encoder are
    // fixed: another factor in the file would make frame counts derived from it disagree with what
    // the convolutions yield.
    if (h.subsampling_factor != 8) {
        throw std::runtime_error("hparams.subsampling_factor == 8 && \"subsampling_factor must match the conv strides "
                                 "in clip_graph_parakeet::build()\"");
    }
    l.get_u32("clip.audio.conv_kernel_size", h.audio_conv_kernel_size);
    // An odd kernel has a middle element, so equal padding on both sides keeps the sequence
    // length: 31 taps take 15 on the left and 15 on the right. An even one cannot be split that
    // way.
    if (h.audio_conv_kernel_size <= 0 || h.audio_conv_kernel_size % 2 == 0) {
        throw std::runtime_error("hparams.audio_conv_kernel_size > 0 && hparams.audio_conv_kernel_size % 2 == 1 && "
                                 "\"audio_conv_kernel_size must be a positive odd integer\"");
    }
}

// Six required sizes are read first and judged together, so the error text can show them side by
// side. n_embd is already known at this point, because load_hparams reads the general keys before
// it runs the rule.
void granite_speech_rule(const clip_model_loader & l, clip_hparams & h) {
    audio_front_end(h, 0, 16000, 512, 400, 160);
    l.get_u32("clip.audio.chunk_size", h.audio_chunk_size);
    l.get_u32("clip.audio.conv_kernel_size", h.audio_conv_kernel_size);
    l.get_u32("clip.audio.max_pos_emb", h.audio_max_pos_emb);
    l.get_u32("clip.audio.projector.window_size", h.audio_proj_window_size);
    l.get_u32("clip.audio.projector.downsample_rate", h.audio_proj_downsample_rate);
    l.get_u32("clip.audio.projector.head_count", h.audio_proj_head_count);
    // zero sizes divide by zero in the token count and the block split
    if (h.audio_chunk_size < 1 || h.audio_proj_window_size < 1 || h.audio_proj_downsample_rate < 1 ||
        h.audio_proj_window_size % h.audio_proj_downsample_rate != 0 || h.audio_proj_head_count < 1 ||
        h.n_embd % h.audio_proj_head_count != 0) {
        throw std::runtime_error(clip_string_format(
            "%s: granite_speech: chunk_size (%d), projector window_size (%d), downsample_rate (%d) and head_count (%d) "
            "must be positive, the rate must divide the window and the heads the width\n",
            "load_hparams", h.audio_chunk_size, h.audio_proj_window_size, h.audio_proj_downsample_rate,
            h.audio_proj_head_count));
    }
    if (h.audio_conv_kernel_size <= 0 || h.audio_conv_kernel_size % 2 == 0) {
        throw std::runtime_error(clip_string_format("%s: granite_speech: conv_kernel_size (%d) must be positive and odd\n",
                                                    "load_hparams", h.audio_conv_kernel_size));
    }
}

// Reads the quantizer settings, the spectrogram settings, a per-layer attention pattern and the
// sizes of the local stage. The arrays are checked against the counts they must match, so later
// code can index them by quantizer or by layer.
void mimo_audio_rule(const clip_model_loader & l, clip_hparams & h) {
    const char * kq = "clip.audio.rvq.num_quantizers";
    const char * kc = "clip.audio.rvq.codebook_size";
    // Both keys are read as optional although neither may be absent: the two checks that follow
    // then report the problem with the projector's name and the key, in place of the general "Key
    // not found".
    l.get_u32(kq, h.rvq_num_quantizers, false);
    l.get_arr_int(kc, h.rvq_codebook_size, false);
    if (h.rvq_num_quantizers < 1) {
        throw std::runtime_error(clip_string_format("%s: mimo_audio: missing %s\n", "load_hparams", kq));
    }
    if (h.rvq_codebook_size.size() != (size_t) h.rvq_num_quantizers) {
        throw std::runtime_error(clip_string_format("%s: mimo_audio: %s length (%zu) must equal %s (%d)\n", "load_hparams",
                                                    kc, h.rvq_codebook_size.size(), kq, h.rvq_num_quantizers));
    }
    h.ffn_op     = FFN_OP_GELU_ERF;
    h.rope_theta = 10000.0f;
    audio_front_end(h, -1, 24000, 960, 960, 240);
    l.get_u32("clip.audio.window_size", h.attn_window_size);
    const char *         kw = "clip.audio.wa_pattern_mode";
    std::vector<int32_t> pattern;
    l.get_arr_int(kw, pattern);
    // One entry per encoder block is required. n_layer was read by load_hparams before this rule
    // ran, so the comparison uses the file's own block count.
    if (pattern.size() != (size_t) h.n_layer) {
        throw std::runtime_error(clip_string_format("%s: mimo_audio: %s length (%zu) must equal n_layer (%d)\n",
                                                    "load_hparams", kw, pattern.size(), h.n_layer));
    }
    h.wa_pattern_mode = pattern;
    l.get_u32("clip.audio.local_block_count", h.local_block_count);
    l.get_u32("clip.audio.local_group_size", h.local_group_size);
    // Zero is refused because the group size tells how many steps are taken together, and a group
    // of none cannot be formed.
    if (h.local_group_size < 1) {
        throw std::runtime_error(
            clip_string_format("%s: mimo_audio: %s must be > 0\n", "load_hparams", "clip.audio.local_group_size"));
    }
}

// Built on the first call and kept for the life of the process. The short lambdas bind the flags
// of the shared helpers. Being named in PROJECTOR_TYPE_NAMES is not enough to load: gemma3na has a
// name but no row here, so load_hparams refuses it.
const std::map<projector_type, hparams_rule> & hparams_rules() {
    static const std::map<projector_type, hparams_rule> rules = {
        { PROJECTOR_TYPE_LFM2A,
          [](const clip_model_loader &, clip_hparams & h) { audio_front_end(h, 1, 16000, 512, 400, 160); } },
        { PROJECTOR_TYPE_GEMMA4A,
          [](const clip_model_loader &, clip_hparams & h) {
              // The window is 320 samples where most other 16 kHz rows use 400, and the epsilon
              // from the file is replaced.
              audio_front_end(h, 0, 16000, 512, 320, 160);
              h.eps = 1e-6f;
          } },
        { PROJECTOR_TYPE_PARAKEET, parakeet_rule },
        { PROJECTOR_TYPE_GRANITE_SPEECH, granite_speech_rule },
        { PROJECTOR_TYPE_MIMO_AUDIO, mimo_audio_rule },
        { PROJECTOR_TYPE_ULTRAVOX, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, true); } },
        { PROJECTOR_TYPE_QWEN2A, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, false); } },
        { PROJECTOR_TYPE_GLMA, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, true); } },
        { PROJECTOR_TYPE_VOXTRAL, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, true); } },
        { PROJECTOR_TYPE_MERALION, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, true); } },
        { PROJECTOR_TYPE_MUSICFLAMINGO,
          [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, false); } },
        { PROJECTOR_TYPE_QWEN3A, [](const clip_model_loader & l, clip_hparams & h) { whisper_audio_rule(l, h, false); } },
        { PROJECTOR_TYPE_GEMMA4UA,
          [](const clip_model_loader &, clip_hparams & h) {
              h.audio_sample_rate = 16000;
              // At 16000 samples per second a frame of 640 samples lasts 40 ms. The number is far
              // above the limit of 256 mel bins, which is why the checks in load_hparams and
              // get_dummy_batch make an exception for this type. No FFT, window or hop is set,
              // since the frames are raw samples.
              h.n_mel_bins        = 640; // samples per frame, whatever the file says
              h.eps               = 1e-6f;
          } },
        { PROJECTOR_TYPE_MLP, [](const clip_model_loader & l, clip_hparams & h) { llava_rule(l, h, true); } },
        { PROJECTOR_TYPE_MLP_NORM, [](const clip_model_loader & l, clip_hparams & h) { llava_rule(l, h, true); } },
        { PROJECTOR_TYPE_LDP, [](const clip_model_loader & l, clip_hparams & h) { llava_rule(l, h, true); } },
        { PROJECTOR_TYPE_LDPV2, [](const clip_model_loader & l, clip_hparams & h) { llava_rule(l, h, true); } },
        { PROJECTOR_TYPE_RESAMPLER,
          [](const clip_model_loader &, clip_hparams & h) {
              // load_hparams has already chosen the query count from the version, before this
              // default is applied. The result is the same, as versions 0 and 2 both lead to 96.
              if (h.minicpmv_version == 0) {
                  h.minicpmv_version = 2;
              }
          } },
        { PROJECTOR_TYPE_ADAPTER,
          [](const clip_model_loader &, clip_hparams & h) {
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              h.image_pad_style   = PAD_STYLE_CENTER;
          } },
        { PROJECTOR_TYPE_GEMMA3,
          [](const clip_model_loader & l, clip_hparams & h) {
              // A default of 4 means a block of 4 x 4 = 16 patches, unless the file's scale factor
              // says otherwise.
              h.n_merge           = 4;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              scale_factor(l, h);
          } },
        { PROJECTOR_TYPE_PHI4,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 1;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              // Both limits must come from the file, so no token limits are set for this type.
              // With n_merge at 1 the warm-up side is 16 patches.
              pixel_keys(l, h, true);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_IDEFICS3,
          [](const clip_model_loader & l, clip_hparams & h) {
              scale_factor(l, h);
              l.get_u32("clip.vision.preproc_image_size", h.image_longest_edge, false);
          } },
        { PROJECTOR_TYPE_PIXTRAL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 1;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              h.rope_theta        = 10000.0f;
              merge_size(l, h);
              // Comes after merge_size because the pixel limits depend on the final merge factor.
              // With patch 16 and merge 1 the limits 8 and 1024 mean 2048 and 262144 pixels; the
              // next line then lowers the warm-up side from 512 to 256.
              h.set_limit_image_tokens(8, 1024);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_VOMBA4,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.rope_theta = 10000.0f;
              scale_factor(l, h);
              // Adds the 8 multi-tile sizes that go with up to three tiles in each direction,
              // after any sizes the file listed itself.
              set_llava_uhd_res_candidates(h, 3);
          } },
        { PROJECTOR_TYPE_LFM2,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.image_resize_algo    = RESIZE_ALGO_BILINEAR;
              h.refined_resize_algo  = RESIZE_ALGO_BILINEAR;
              h.overview_resize_algo = RESIZE_ALGO_BILINEAR;
              scale_factor(l, h);
              // No warmup_k follows, so the warm-up image keeps the side that belongs to the
              // maximum: for patch 16 and merge 2, 256 tokens of 1024 pixels each give 512 x 512.
              h.set_limit_image_tokens(64, 256);
          } },
        { PROJECTOR_TYPE_PADDLEOCR,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              pixel_keys(l, h, true);
              warmup_k(h, 28);
          } },
        { PROJECTOR_TYPE_LIGHTONOCR,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 1;
              h.image_resize_algo = RESIZE_ALGO_BICUBIC;
              h.rope_theta        = 10000.0f;
              merge_size(l, h);
              // The longest edge starts as the encoder's image size and is replaced if the file
              // has its own preprocessing size. Doing it in the other order would overwrite the
              // file's value.
              h.image_longest_edge = h.image_size;
              l.get_u32("clip.vision.preproc_image_size", h.image_longest_edge, false);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_MINICPMV4_6,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge = 4;
              scale_factor(l, h);
              // Only these two factors have a path in the tensor list: with 4 the in-encoder
              // merger weights become mandatory, with 2 they are optional.
              if (h.n_merge != 2 && h.n_merge != 4) {
                  throw std::runtime_error("hparams.n_merge == 2 || hparams.n_merge == 4");
              }
              std::vector<int> wa;
              l.get_arr_int("clip.vision.wa_layer_indexes", wa, false);
              // Just the first index of the list is used, as the number of the layer at which the
              // merger sits. An absent or empty list leaves the default layer in place.
              if (!wa.empty()) {
                  h.vit_merger_layer = wa[0];
              }
          } },
        { PROJECTOR_TYPE_QWEN2VL_MERGER,
          [](const clip_model_loader & l, clip_hparams & h) { qwen_merger_rule(l, h, false); } },
        { PROJECTOR_TYPE_COGVLM, [](const clip_model_loader & l, clip_hparams & h) { llava_rule(l, h, false); } },
        { PROJECTOR_TYPE_GEMMA4UV,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 3;
              h.rope_theta        = 100.0f;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              scale_factor(l, h);
              // Written as a division so that the product two lines below cannot overflow: with
              // n_merge 3 the largest patch size let through is 21845, which gives 65535, the top
              // of the range load_hparams accepts.
              if (h.n_merge < 1 || h.patch_size > 65535 / h.n_merge) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be greater than 0\n", "load_hparams",
                                                              h.n_merge));
              }
              // Folds the merge factor into the patch size, so the encoder sees large patches and
              // no merging. Patch 16 with factor 3 becomes patch 48 with factor 1.
              h.patch_size *= h.n_merge;
              h.n_merge = 1;
              // Works with the folded patch size: 48 x 48 = 2304 pixels per token, so 40 to 280
              // tokens are 92160 to 645120 pixels. A call made before the folding would give the
              // same product, but warmup_k below must also see matching values.
              h.set_limit_image_tokens(40, 280);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_YOUTUVL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              h.image_pad_style   = PAD_STYLE_NONE;
              merge_size(l, h);
              if (h.n_merge != 2) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              // Window size and the list of window-attention layers are both mandatory for this
              // type. An empty list is allowed and switches the window check off.
              l.get_u32("clip.vision.window_size", h.attn_window_size, true);
              std::vector<int> wa;
              l.get_arr_int("clip.vision.wa_layer_indexes", wa, true);
              h.wa_layer_indexes.insert(wa.begin(), wa.end());
              if (!h.wa_layer_indexes.empty() && ((h.attn_window_size > 0 ? h.attn_window_size : 112) / h.patch_size) / 2 < 1) {
                  throw std::runtime_error(clip_string_format(
                      "%s: window_size (%d) holds no 2 x 2 block of patches of size %d\n", "load_hparams",
                      h.attn_window_size, h.patch_size));
              }
              h.set_limit_image_tokens(1, 62500);
              // Needed here more than elsewhere: the limit of 62500 tokens would otherwise leave a
              // warm-up side of 8000 pixels for patch 16 and merge 2, where this gives 512.
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_EXAONE4_5,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge = 2;
              merge_size(l, h);
              // the token count and the block order assume 2 x 2 blocks
              if (h.n_merge != 2) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              l.get_u32("clip.vision.n_wa_pattern", h.n_wa_pattern, false);
              l.get_u32("clip.vision.window_size", h.attn_window_size, false);
              // The same test as in the Qwen rule: 0 means 112 pixels, and the window must hold at
              // least one 2 x 2 block once it is divided by the patch size. It applies only if the
              // file turns window attention on through the pattern.
              if (h.n_wa_pattern > 0 && ((h.attn_window_size > 0 ? h.attn_window_size : 112) / h.patch_size) / 2 < 1) {
                  throw std::runtime_error(clip_string_format(
                      "%s: window_size (%d) holds no 2 x 2 block of patches of size %d\n", "load_hparams",
                      h.attn_window_size, h.patch_size));
              }
              pixel_keys(l, h, true);
              warmup_k(h, 46);
              h.rope_theta = 10000.0f;
              l.get_u32("clip.vision.attention.head_count_kv", h.n_head_kv, true);
              // Each key-value head is shared by a whole number of query heads: 16 heads with 4
              // key-value heads form groups of 4, while 16 with 5 is refused. The test for zero
              // comes first to protect the remainder.
              if (h.n_head_kv < 1 || h.n_head % h.n_head_kv != 0) {
                  throw std::runtime_error("n_head % n_kv_head == 0");
              }
          } },
        { PROJECTOR_TYPE_DEEPSEEKOCR, [](const clip_model_loader & l, clip_hparams & h) { deepseekocr_rule(l, h, true); } },
        { PROJECTOR_TYPE_DEEPSEEKOCR2, [](const clip_model_loader & l, clip_hparams & h) { deepseekocr_rule(l, h, false); } },
        { PROJECTOR_TYPE_GRANITE4_VISION,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.image_resize_algo = RESIZE_ALGO_BICUBIC_PILLOW;
              h.image_pad_style   = PAD_STYLE_CENTER;
              l.get_arr_int("clip.vision.projector.spatial_offsets", h.proj_spatial_offsets, true);
              // The two lists run in parallel, one spatial offset per tapped encoder layer, and
              // the tensor list later builds one projector block per feature layer. feature_layers
              // was read just before the rule was called.
              if (h.feature_layers.size() != h.proj_spatial_offsets.size()) {
                  throw std::runtime_error(clip_string_format("%s: feature_layers.size() %d != proj_spatial_offsets.size() %d",
                                                              "load_hparams", (int) h.feature_layers.size(),
                                                              (int) h.proj_spatial_offsets.size()));
              }
              l.get_u32("clip.vision.projector.query_side", h.proj_query_side, true);
              l.get_u32("clip.vision.projector.window_side", h.proj_window_side, true);
              // windows and query grids that do not tile the patch grid would leave tokens uncounted
              const int side = h.patch_size > 0 ? h.image_size / h.patch_size : 0;
              const int ws = h.proj_window_side, qs = h.proj_query_side;
              // An example that passes: 384-pixel images with patch 16 give 24 patches a side,
              // which splits into 3 windows of 8, and a query side of 4 divides the 8. The tests
              // for zero stand first since both numbers are used as divisors.
              if (ws < 1 || qs < 1 || side % ws != 0 || ws % qs != 0) {
                  throw std::runtime_error(clip_string_format(
                      "%s: window_side (%d) must divide the %d-patch grid and be a multiple of query_side (%d)\n",
                      "load_hparams", ws, side, qs));
              }
              for (int o : h.proj_spatial_offsets) {
                  // Negative offsets are exempt from both conditions. For the others, 0 to 3 name
                  // a patch within a 2 x 2 block, and taking one patch of four halves the window
                  // side, so a window of 8 must go with a query side of 4.
                  if (o >= 0 && (o > 3 || 2 * qs != ws)) {
                      throw std::runtime_error(clip_string_format(
                          "%s: spatial offset %d picks one patch of each 2 x 2 block: it needs an offset below 4 and "
                          "window_side (%d) twice query_side (%d)\n",
                          "load_hparams", o, ws, qs));
                  }
              }
              h.warmup_image_size = h.image_size;
          } },
        { PROJECTOR_TYPE_GEMMA3NV,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge = 1;
              scale_factor(l, h);
          } },
        { PROJECTOR_TYPE_YASA2,
          [](const clip_model_loader &, clip_hparams & h) {
              h.ffn_op            = FFN_OP_GELU_ERF;
              h.image_resize_algo = RESIZE_ALGO_BICUBIC;
              h.image_pad_style   = PAD_STYLE_NONE;
          } },
        { PROJECTOR_TYPE_MIMOVL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.image_resize_algo = RESIZE_ALGO_BICUBIC_PILLOW;
              merge_size(l, h);
              // the patches are grouped in 2 x 2 blocks and merged as such
              if (h.n_merge != 2) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              l.get_u32("clip.vision.attention.head_count_kv", h.n_head_kv, true);
              if (h.n_head_kv < 1 || h.n_head % h.n_head_kv != 0) {
                  throw std::runtime_error("n_head % hparams.n_head_kv == 0");
              }
              l.get_u32("clip.vision.window_size", h.attn_window_size, true);
              // a band of width 0 would leave each patch attending to itself only
              if (h.attn_window_size < 1) {
                  throw std::runtime_error(clip_string_format("%s: window_size (%d) must be greater than 0\n",
                                                              "load_hparams", h.attn_window_size));
              }
              std::vector<int> modes;
              l.get_arr_int("clip.vision.wa_pattern_mode", modes, true);
              // The array holds one mode per encoder block and is indexed by layer, so a shorter
              // list would be read past its end. n_layer already has the file's value here.
              if ((int) modes.size() != h.n_layer) {
                  throw std::runtime_error(clip_string_format(
                      "%s: (int) wa_pattern_mode.size() == n_layer (%zu, %d): mimovl wa_pattern_mode length must equal "
                      "n_layer\n",
                      "load_hparams", modes.size(), h.n_layer));
              }
              h.wa_pattern_mode = modes;
              // Pixel limits are mandatory in the file. The warm-up side that follows is
              // independent of them and amounts to 46 merged blocks.
              pixel_keys(l, h, true);
              warmup_k(h, 46);
          } },
        { PROJECTOR_TYPE_HUNYUANVL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.image_resize_algo = RESIZE_ALGO_BICUBIC_PILLOW;
              h.image_pad_style   = PAD_STYLE_NONE;
              h.ffn_op            = FFN_OP_GELU;
              h.set_limit_image_tokens(256, 16384);
              merge_size(l, h);
              // Unlike the other types that read spatial_merge_size and insist on 2, this one
              // accepts any factor from 1 up; the upper bound is checked for all types at the end
              // of load_hparams.
              if (h.n_merge < 1) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be greater than 0\n",
                                                              "load_hparams", h.n_merge));
              }
              l.get_u32("clip.vision.image_min_pixels", h.image_min_pixels, false);
              l.get_u32("clip.vision.image_max_pixels", h.image_max_pixels, false);
              warmup_k(h, 32);
          } },
        { PROJECTOR_TYPE_GEMMA4V,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 3;
              h.rope_theta        = 100.0f;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              scale_factor(l, h);
              if (h.n_merge < 1) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be greater than 0\n",
                                                              "load_hparams", h.n_merge));
              }
              // Patch size and merge factor stay separate here, in contrast to the gemma4uv row,
              // but the product that sets the token area is the same: patch 16 and factor 3 give
              // 48 pixels a side and 2304 pixels per token.
              h.set_limit_image_tokens(40, 280);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_MINIMAX_M3,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.image_resize_algo = RESIZE_ALGO_BICUBIC_PILLOW;
              h.image_pad_style   = PAD_STYLE_NONE;
              merge_size(l, h);
              // the token count assumes 2 x 2 blocks
              if (h.n_merge != 2) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              h.rope_theta = 10000.0f;
              // With patch 14 the maximum of 576 tokens comes to 451584 pixels, an image of 672 x
              // 672.
              h.set_limit_image_tokens(8, 576);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_STEP3VL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge = 4;
              scale_factor(l, h);
              // the two stride-2 convolutions always quarter the grid
              if (h.n_merge != 4) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 4 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              h.rope_theta = 10000.0f;
              l.get_u32("clip.vision.preproc_image_size", h.image_longest_edge, false);
              // Supplies a default when no usable edge came from the file; a stored 0 is handled
              // like an absent key.
              if (h.image_longest_edge == 0) {
                  h.image_longest_edge = 3024;
              }
              h.warmup_image_size = h.image_size;
          } },
        { PROJECTOR_TYPE_GLM4V,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.n_merge           = 2;
              h.rope_theta        = 10000.0f;
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              merge_size(l, h);
              // the token count and the block order assume 2 x 2 blocks
              if (h.n_merge != 2) {
                  throw std::runtime_error(clip_string_format("%s: n_merge (%d) must be 2 for this projector\n",
                                                              "load_hparams", h.n_merge));
              }
              h.set_limit_image_tokens(8, 4096);
              warmup_k(h, 46);
          } },
        { PROJECTOR_TYPE_KIMIK25,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.image_resize_algo = RESIZE_ALGO_BICUBIC;
              h.rope_theta        = 10000.0f;
              scale_factor(l, h);
              // The limits go into local variables first because they count only as a pair. If one
              // is absent or 0, both are ignored and the token limits apply, so a minimum from the
              // file cannot be combined with a default maximum.
              int lo = 0, hi = 0;
              l.get_u32("clip.vision.image_min_pixels", lo, false);
              l.get_u32("clip.vision.image_max_pixels", hi, false);
              if (lo >= 1 && hi >= 1) {
                  h.image_min_pixels  = lo;
                  h.image_max_pixels  = hi;
                  // When the file sets the limits, the warm-up side has to be derived here as the
                  // root of the maximum, which the other branch gets from set_limit_image_tokens.
                  h.warmup_image_size = (int) std::sqrt((double) hi);
              } else {
                  h.set_limit_image_tokens(2, 4096);
              }
          } },
        { PROJECTOR_TYPE_DOTS_OCR,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.rope_theta = 10000.0f;
              // Read directly and not through scale_factor, because for this type the key is
              // mandatory.
              l.get_u32("clip.vision.projector.scale_factor", h.n_merge, true);
              pixel_keys(l, h, true);
              warmup_k(h, 46);
          } },
        { PROJECTOR_TYPE_KIMIVL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
              h.rope_theta        = 10000.0f;
              scale_factor(l, h);
              h.set_limit_image_tokens(8, 1024);
              warmup_k(h, 16);
          } },
        { PROJECTOR_TYPE_NEMOTRON_V2_VL, [](const clip_model_loader & l, clip_hparams & h) { scale_factor(l, h); } },
        { PROJECTOR_TYPE_INTERNVL,
          [](const clip_model_loader & l, clip_hparams & h) {
              h.preproc_min_tiles = 1;
              h.preproc_max_tiles = 12;
              scale_factor(l, h);
              l.get_u32("clip.vision.preproc_min_tiles", h.preproc_min_tiles, false);
              l.get_u32("clip.vision.preproc_max_tiles", h.preproc_max_tiles, false);
              // The maximum must stay below INT32_MAX because set_internvl_dhr_res_candidates
              // counts an int up to and including it, and the counter could not step past that
              // value. The check runs after both optional keys, so it covers a mix of file values
              // and the defaults 1 and 12.
              if (!(h.preproc_min_tiles <= h.preproc_max_tiles && h.preproc_max_tiles < INT32_MAX)) {
                  throw std::runtime_error(
                      "hparams.preproc_min_tiles <= hparams.preproc_max_tiles && hparams.preproc_max_tiles < INT32_MAX");
              }
              // Must follow the reading of the tile limits, since the grids are built from them.
              // image_size is known by then as well.
              set_internvl_dhr_res_candidates(h);
          } },
        { PROJECTOR_TYPE_QWEN3VL_MERGER,
          [](const clip_model_loader & l, clip_hparams & h) { qwen_merger_rule(l, h, false); } },
        { PROJECTOR_TYPE_QWEN25VL_MERGER,
          [](const clip_model_loader & l, clip_hparams & h) { qwen_merger_rule(l, h, true); } },
        { PROJECTOR_TYPE_JANUS_PRO,
          [](const clip_model_loader &, clip_hparams & h) {
              const uint8_t pad[3] = { 127, 127, 127 };
              memcpy(h.image_pad_color, pad, 3);
              h.image_resize_algo = RESIZE_ALGO_BILINEAR;
          } },
    };
    return rules;
}

// Fills model.hparams for one encoder in a fixed order: projector type, general keys, image or
// audio keys, activation and normalisation, then the per-type rule, and last the checks on the
// final values. The rule may overwrite anything read before it, so a new general key that a rule
// depends on must be read above the rule call.
void clip_model_loader::load_hparams(clip_model & model, clip_modality modality) {
    clip_hparams & h = model.hparams;
    // The caller must ask for an encoder the file declares; clip_init tests the flags before it
    // calls. A wrong request is a programming error and aborts.
    ZARN_ASSERT((modality == CLIP_MODALITY_VISION && has_vision) || (modality == CLIP_MODALITY_AUDIO && has_audio));
    model.modality = modality;

    std::string type_str;
    // The common key wins if present. Otherwise the key of the modality is tried, which lets a
    // file with two encoders name a different projector for each.
    get_string("clip.projector_type", type_str, false);
    if (type_str.empty()) {
        get_string(modality == CLIP_MODALITY_VISION ? "clip.vision.projector_type" : "clip.audio.projector_type",
                   type_str, false);
    }
    model.proj_type = clip_projector_type_from_name(type_str);
    if (model.proj_type == PROJECTOR_TYPE_UNKNOWN) {
        throw std::runtime_error(clip_string_format("%s: unknown projector type: %s\n", "load_hparams", type_str.c_str()));
    }
    // One file name covers two encoders, so the type is resolved by modality: the vision part
    // becomes the qwen2.5vl merger and the audio part qwen2a. From here on no code sees the
    // combined type, while the log still prints the file's text.
    if (model.proj_type == PROJECTOR_TYPE_QWEN25O) {
        model.proj_type = modality == CLIP_MODALITY_VISION ? PROJECTOR_TYPE_QWEN25VL_MERGER : PROJECTOR_TYPE_QWEN2A;
    }

    const std::string p = modality == CLIP_MODALITY_VISION ? "vision" : "audio";
    // Only head_dim is optional in this group. If it is absent or 0, the head width follows from
    // n_embd / n_head, and the divisibility check near the end then applies.
    get_u32("clip." + p + ".embedding_length", h.n_embd);
    get_u32("clip." + p + ".attention.head_count", h.n_head);
    get_u32("clip." + p + ".attention.head_dim", h.head_dim, false);
    get_u32("clip." + p + ".feed_forward_length", h.n_ff);
    get_u32("clip." + p + ".block_count", h.n_layer);
    get_u32("clip." + p + ".projection_dim", h.projection_dim);
    get_f32("clip." + p + ".attention.layer_norm_epsilon", h.eps);
    // As many key-value heads as query heads means no sharing. Rules for types with grouped
    // attention read their own count over this default.
    h.n_head_kv = h.n_head;

    if (modality == CLIP_MODALITY_VISION) {
        get_u32("clip.vision.image_size", h.image_size);
        get_u32("clip.vision.patch_size", h.patch_size);
        get_i32("clip.minicpmv_version", h.minicpmv_version);
        get_u32("clip.minicpmv_query_num", h.minicpmv_query_num, false);
        // Zero means the file gave no count. Versions 3 to 6 and 100045 get 64 queries and any
        // other version, 0 included, gets 96.
        if (h.minicpmv_query_num == 0) {
            const int v          = h.minicpmv_version;
            h.minicpmv_query_num = (v >= 3 && v <= 6) || v == 100045 ? 64 : 96;
        }
    } else {
        get_u32("clip.audio.num_mel_bins", h.n_mel_bins);
        // An audio encoder has no picture, but the checks further down are shared. Size 0 and
        // patch 1 pass them, and the patch size can still serve as a divisor.
        h.image_size = 0;
        h.patch_size = 1;
    }

    std::vector<int> pinpoints;
    get_arr_int("clip.vision.image_grid_pinpoints", pinpoints, false);
    // The list is flat, two numbers per resolution: 336, 672, 672, 336 gives two candidates. An
    // odd count means a pair is incomplete, and the whole file is refused instead of dropping the
    // last number.
    if (pinpoints.size() % 2 != 0) {
        throw std::runtime_error(clip_string_format(
            "%s: image_grid_pinpoints must have an even number of elements, got %zu\n", "load_hparams", pinpoints.size()));
    }
    for (size_t i = 0; i + 1 < pinpoints.size(); i += 2) {
        h.image_res_candidates.push_back({ pinpoints[i], pinpoints[i + 1] });
    }
    // A default for types whose rule says nothing about warm-up. It must precede the rule, which
    // may replace it through warmup_k or set_limit_image_tokens.
    h.warmup_image_size = h.image_size;

    const bool use_gelu = get_bool("clip.use_gelu");
    const bool use_silu = get_bool("clip.use_silu");
    if (use_gelu && use_silu) {
        throw std::runtime_error(clip_string_format("%s: both use_gelu and use_silu are set to true\n", "load_hparams"));
    }
    // With neither flag set the quick GELU is chosen. Several rules assign ffn_op again, so this
    // is the default and not necessarily the final operator.
    h.ffn_op = use_gelu ? FFN_OP_GELU : (use_silu ? FFN_OP_SILU : FFN_OP_GELU_QUICK);

    std::string merge;
    get_string("clip.vision.mm_patch_merge_type", merge, false);
    // Any text other than "spatial_unpad", and an absent key, selects the flat layout.
    h.mm_patch_merge_type = merge == "spatial_unpad" ? PATCH_MERGE_SPATIAL_UNPAD : PATCH_MERGE_FLAT;

    if (modality == CLIP_MODALITY_VISION) {
        std::vector<float> mean, std;
        get_arr_f32("clip.vision.image_mean", mean, false);
        get_arr_f32("clip.vision.image_std", std, false);
        // The getters treat both arrays as optional, but a vision encoder cannot do without them:
        // an absent array has size 0 and fails here, with the two lengths in the message. Elements
        // after the third are ignored.
        if (mean.size() < 3 || std.size() < 3) {
            throw std::runtime_error(clip_string_format(
                "%s: image_mean/image_std arrays must have at least 3 elements, got %zu and %zu\n", "load_hparams",
                mean.size(), std.size()));
        }
        for (int c = 0; c < 3; c++) {
            h.image_mean[c] = mean[c];
            h.image_std[c]  = std[c];
        }
    }
    // Read before the rule on purpose, as the granite4_vision rule compares its length with that
    // of the spatial offsets.
    get_arr_int("clip." + p + ".feature_layer", h.feature_layers, false);

    auto rule = hparams_rules().find(model.proj_type);
    // Reached by types that have a name but no rule. Refusing them here keeps a model with
    // half-set parameters from going on to the tensors.
    if (rule == hparams_rules().end()) {
        throw std::runtime_error(clip_string_format("%s: projector type %s is not supported by this build\n",
                                                    "load_hparams", type_str.c_str()));
    }
    // The rule sees the general values and may change them. The checks below come after it so that
    // they judge what the graphs will use, for example the folded patch size of gemma4uv.
    rule->second(*this, h);

    if (h.image_size < 0) {
        throw std::runtime_error(clip_string_format("%s: image_size (%d) cannot be negative\n", "load_hparams", h.image_size));
    }
    if (h.image_size > 65536) {
        throw std::runtime_error(
            clip_string_format("%s: image_size (%d) is too large (max 65536)\n", "load_hparams", h.image_size));
    }
    if (h.patch_size < 1 || h.patch_size > 65535) {
        throw std::runtime_error(clip_string_format("%s: patch_size (%d) must be positive and less than 65536\n",
                                                    "load_hparams", h.patch_size));
    }
    if (h.n_embd < 1) {
        throw std::runtime_error(clip_string_format("%s: n_embd (%d) must be greater than 0\n", "load_hparams", h.n_embd));
    }
    // Besides files with reversed limits this catches user options: a custom minimum of 2000
    // tokens against a default maximum of 1024 gives the larger pixel count to the minimum and
    // ends the load.
    if (h.image_max_pixels < h.image_min_pixels) {
        throw std::runtime_error(clip_string_format("%s: image_max_pixels (%d) is less than image_min_pixels (%d)\n",
                                                    "load_hparams", h.image_max_pixels, h.image_min_pixels));
    }
    if (h.n_merge < 1 || h.n_merge > 65535) {
        throw std::runtime_error(clip_string_format(
            "%s: n_merge (%d) must be greater than 0 and less than 65536\n", "load_hparams", h.n_merge));
    }
    // the head split and the feed-forward widths must fit the width, or every graph reads past its weights
    if (h.n_head < 1 || (h.head_dim <= 0 && h.n_embd % h.n_head != 0)) {
        throw std::runtime_error(clip_string_format("%s: n_embd (%d) is not a multiple of n_head (%d)\n",
                                                    "load_hparams", h.n_embd, h.n_head));
    }

    CLIP_LOG_INF("%s: projector:          %s\n", "load_hparams", type_str.c_str());
    CLIP_LOG_INF("%s: n_embd:             %d\n", "load_hparams", h.n_embd);
    CLIP_LOG_INF("%s: n_head:             %d\n", "load_hparams", h.n_head);
    CLIP_LOG_INF("%s: n_ff:               %d\n", "load_hparams", h.n_ff);
    CLIP_LOG_INF("%s: n_layer:            %d\n", "load_hparams", h.n_layer);
    CLIP_LOG_INF("%s: ffn_op:             %s\n", "load_hparams", ffn_op_name(h.ffn_op));
    CLIP_LOG_INF("%s: projection_dim:     %d\n", "load_hparams", h.projection_dim);
    if (modality == CLIP_MODALITY_VISION) {
        CLIP_LOG_INF("\n--- vision hparams ---\n");
        CLIP_LOG_INF("%s: image_size:         %d\n", "load_hparams", h.image_size);
        CLIP_LOG_INF("%s: patch_size:         %d\n", "load_hparams", h.patch_size);
        CLIP_LOG_INF("%s: has_llava_proj:     %d\n", "load_hparams", h.has_llava_proj);
        CLIP_LOG_INF("%s: minicpmv_version:   %d\n", "load_hparams", h.minicpmv_version);
        CLIP_LOG_INF("%s: n_merge:            %d\n", "load_hparams", h.n_merge);
        CLIP_LOG_INF("%s: n_wa_pattern: %d\n", "load_hparams", h.n_wa_pattern);
        if (h.image_min_pixels > 0) {
            CLIP_LOG_INF("%s: image_min_pixels:   %d%s\n", "load_hparams", h.image_min_pixels,
                         h.custom_image_min_tokens > 0 ? " (custom value)" : "");
        }
        if (h.image_max_pixels > 0) {
            CLIP_LOG_INF("%s: image_max_pixels:   %d%s\n", "load_hparams", h.image_max_pixels,
                         h.custom_image_max_tokens > 0 ? " (custom value)" : "");
        }
    } else {
        CLIP_LOG_INF("\n--- audio hparams ---\n");
        CLIP_LOG_INF("%s: n_mel_bins:         %d\n", "load_hparams", h.n_mel_bins);
        CLIP_LOG_INF("%s: proj_stack_factor:  %d\n", "load_hparams", h.proj_stack_factor);
        CLIP_LOG_INF("%s: audio_chunk_len:    %d\n", "load_hparams", h.audio_chunk_len);
        CLIP_LOG_INF("%s: audio_sample_rate:  %d\n", "load_hparams", h.audio_sample_rate);
        CLIP_LOG_INF("%s: audio_n_fft:        %d\n", "load_hparams", h.audio_n_fft);
        CLIP_LOG_INF("%s: audio_window_len:   %d\n", "load_hparams", h.audio_window_len);
        CLIP_LOG_INF("%s: audio_hop_len:      %d\n", "load_hparams", h.audio_hop_len);
        // This type feeds raw samples, 640 per frame, so the limit of 256 bins and the need for
        // FFT, window and hop sizes do not apply to it. The value must still be at least 1.
        const bool raw_frames = model.proj_type == PROJECTOR_TYPE_GEMMA4UA;
        if (h.n_mel_bins < 1 || (h.n_mel_bins > 256 && !raw_frames)) {
            throw std::runtime_error(
                clip_string_format("%s: n_mel_bins (%d) must be in range [1, 256]\n", "load_hparams", h.n_mel_bins));
        }
        // These four numbers drive the spectrogram computation, where a zero hop would not advance
        // and a zero rate has no meaning. The chunk length is left out because rules use 0 and -1
        // for it.
        if (!raw_frames && (h.audio_sample_rate < 1 || h.audio_n_fft < 1 || h.audio_window_len < 1 || h.audio_hop_len < 1)) {
            throw std::runtime_error(clip_string_format(
                "%s: audio hparams invalid: sample_rate=%d n_fft=%d window_len=%d hop_len=%d\n", "load_hparams",
                h.audio_sample_rate, h.audio_n_fft, h.audio_window_len, h.audio_hop_len));
        }
    }
    CLIP_LOG_INF("\n");
    CLIP_LOG_INF("%s: model size:         %.2f MiB\n", "load_hparams", model_size / 1024.0 / 1024.0);
    CLIP_LOG_INF("%s: metadata size:      %.2f MiB\n", "load_hparams",
                 zarn_get_mem_size(ctx_meta) / 1024.0 / 1024.0);
}

// The state of one load_tensors call and its three fetch rules.
struct tensor_fetch {
    // References, not copies: the loader and the context must outlive this object, which exists
    // only while load_tensors runs. New tensors go into ctx.ctx_data.
    clip_model_loader &                  loader;
    clip_ctx &                           ctx;
    // "a" for audio and "v" for vision, put in front of names by pre(). Lists that spell out a
    // full name bypass it.
    std::string                          prefix;
    // Position of each tensor counted from the start of the file, not from the data section, so it
    // can be passed to fseeko directly. load_tensors fills it before the first fetch.
    std::map<std::string, size_t>        offsets;
    // Names handed out so far. A second request for one of them is an error, which exposes two
    // fields being filled from the same tensor.
    std::unordered_set<std::string>      loaded;
    // Descriptions from the file's metadata in the order they were fetched. load_tensors later
    // walks this list to add up sizes and to read the data, so the order of fetches is also the
    // order of file reads.
    std::vector<zarn_tensor *>           to_load;

    // Registers a tensor for loading and returns its twin in the encoder's context. The twin has
    // type and shape but no memory yet; load_tensors allocates and fills them all after the last
    // fetch. An absent optional tensor gives null and is not recorded, so its name may be asked
    // for again.
    zarn_tensor * get(const std::string & name, bool required = true) {
        if (loaded.count(name) != 0) {
            throw std::runtime_error(clip_string_format("%s: tensor already loaded: %s\n", "operator()", name.c_str()));
        }
        zarn_tensor * meta = zarn_get_tensor(loader.ctx_meta, name.c_str());
        if (meta == nullptr) {
            if (required) {
                throw std::runtime_error(clip_string_format("%s: unable to find tensor %s\n", "operator()", name.c_str()));
            }
            return nullptr;
        }
        to_load.push_back(meta);
        zarn_tensor * t = zarn_dup_tensor(ctx.ctx_data, meta);
        // The name ties the twin to its metadata: the reading loop in load_tensors finds the
        // destination tensor by this name in ctx_data.
        zarn_set_name(t, meta->name);
        loaded.insert(name);
        // Counted at the time of the fetch and not when data is read, so clip_get_mem_usage also
        // reports the weights of a context opened with no_alloc.
        ctx.weight_mem_by_device[zarn_backend_get_device(ctx.backend)] += zarn_nbytes(t);
        return t;
    }

    // "%s." patterns with the modality prefix
    std::string pre(const std::string & rest) const { return prefix + "." + rest; }

    // The required flag covers weight and bias together. A layer whose weight is mandatory and
    // whose bias is not must use two get calls, as many lists do.
    void pair(const std::string & base, zarn_tensor *& w, zarn_tensor *& b, bool required = true) {
        w = get(base + ".weight", required);
        b = get(base + ".bias", required);
    }

    // An F32 tensor's values read straight from the file (never a weight); empty when the file lacks it.
    std::vector<float> f32_data(const std::string & name) const {
        // Serves values the program needs on the host, such as the mel filters, the window and the
        // clamp limits. The tensor is not registered for loading, so it takes no space in the
        // weight buffer.
        auto off = offsets.find(name);
        if (off == offsets.end()) {
            return {};
        }
        const int64_t id = vorf_find_tensor(loader.ctx_vorf, name.c_str());
        if (id < 0) {
            throw std::runtime_error(clip_string_format("%s: failed to find tensor %s\n", "operator()", name.c_str()));
        }
        const zarn_type type = vorf_get_tensor_type(loader.ctx_vorf, id);
        // The bytes are copied into floats as they are, with no conversion, so another stored type
        // is refused.
        if (type != ZARN_TYPE_F32) {
            throw std::runtime_error(clip_string_format("%s: %s must be %s, was %s\n", "operator()", name.c_str(), "f32",
                                                        zarn_type_name(type)));
        }
        const size_t size = vorf_get_tensor_size(loader.ctx_vorf, id);
        if (size == 0) {
            throw std::runtime_error(clip_string_format("%s: tensor %s is empty\n", "operator()", name.c_str()));
        }
        FILE * fp = fopen(loader.fname.c_str(), "rb");
        if (fp == nullptr) {
            throw std::runtime_error(clip_string_format("%s: failed to open %s\n", "load_tensors", loader.fname.c_str()));
        }
        std::vector<float> out(size / 4);
        // Seek and read are joined into one result so the file can be closed on the common path
        // before any exception is thrown. The raw handle has no owner that would close it
        // otherwise.
        const bool ok = fseeko(fp, (off_t) off->second, SEEK_SET) == 0 && fread(out.data(), 1, out.size() * 4, fp) == out.size() * 4;
        fclose(fp);
        if (!ok) {
            // a short read would leave the rest of the list as zeros
            throw std::runtime_error(clip_string_format("%s: failed to read tensor %s (%zu bytes)\n", "load_tensors",
                                                        name.c_str(), size));
        }
        return out;
    }

    // The one value of a one-element F32 tensor, or def when the file lacks it.
    float scalar(const std::string & name, float def) const {
        const std::vector<float> v = f32_data(name);
        // An empty result means the file has no such tensor, because f32_data throws for a tensor
        // that exists with no data. That makes the fallback unambiguous.
        if (v.empty()) {
            return def;
        }
        if (v.size() != 1) {
            throw std::runtime_error(clip_string_format("%s: expected scalar tensor '%s' but got %d elements\n",
                                                        "operator()", name.c_str(), (int) v.size()));
        }
        return v[0];
    }

    // The clamp range of every loaded weight, from the tensors named after it; absent bounds never clip.
    void clamp_bounds(clip_model & m) const {
        // The largest finite float and its negative serve as open limits: clamping a finite value
        // to them leaves it unchanged.
        const float hi = std::numeric_limits<float>::max(), lo = -hi;
        // Covers the tensors fetched up to this moment. The lists that use it therefore call it as
        // their last step; weights fetched afterwards would get no entry.
        for (zarn_tensor * t : to_load) {
            const std::string name = t->name;
            // The length test comes first so that size() - 7 cannot wrap around for short names.
            // Biases and other tensors without the ".weight" ending get no clamp entry.
            if (name.size() <= 6 || name.compare(name.size() - 7, 7, ".weight") != 0) {
                continue;
            }
            // Builds the name of a limit by replacing ".weight": "v.blk.0.attn_q.weight" becomes
            // "v.blk.0.attn_q.input_max". The search goes on after the inserted text, so each
            // occurrence is replaced once and the loop ends.
            auto with = [&](const char * rep) {
                std::string r = name;
                for (size_t at = r.find(".weight"); at != std::string::npos; at = r.find(".weight", at + strlen(rep))) {
                    r.replace(at, 7, rep);
                }
                return r;
            };
            // The values are positional: input maximum, input minimum, output maximum, output
            // minimum. Each weight costs four lookups, and a file read for each limit that exists;
            // the other limits stay open.
            m.clamp_info_map[name] = { scalar(with(".input_max"), hi), scalar(with(".input_min"), lo),
                                       scalar(with(".output_max"), hi), scalar(with(".output_min"), lo) };
        }
    }
};

using tensor_list = std::function<void(tensor_fetch &, clip_model &)>;

// Pixtral and lightonocr share this list; the flag makes the image-break embedding mandatory for
// the first and leaves it unread for the second. The optional norm and patch-merger weights stay
// null when the file has none.
void tensors_pixtral_like(tensor_fetch & f, clip_model & m, bool img_break) {
    m.mm_1_w = f.get("mm.1.weight");
    m.mm_1_b = f.get("mm.1.bias", false);
    m.mm_2_w = f.get("mm.2.weight");
    m.mm_2_b = f.get("mm.2.bias", false);
    if (img_break) {
        m.token_embd_img_break = f.get("v.token_embd.img_break");
    }
    m.mm_input_norm_w   = f.get("mm.input_norm.weight", false);
    m.mm_patch_merger_w = f.get("mm.patch_merger.weight", false);
}

void tensors_kimi(tensor_fetch & f, clip_model & m) {
    f.pair("mm.input_norm", m.mm_input_norm_w, m.mm_input_norm_b);
    f.pair("mm.1", m.mm_1_w, m.mm_1_b);
    f.pair("mm.2", m.mm_2_w, m.mm_2_b);
}

// The file numbers the two layers 0 and 2, while the model fields are mm_0 and mm_1. Code that
// works with mm_1 is therefore using the file's "mm.2".
void tensors_qwen_merger(tensor_fetch & f, clip_model & m) {
    f.pair("mm.0", m.mm_0_w, m.mm_0_b);
    f.pair("mm.2", m.mm_1_w, m.mm_1_b);
}

// The two opening convolutions that the whisper-type audio encoders have in common. Both need
// weight and bias.
void whisper_front_end(tensor_fetch & f, clip_model & m) {
    f.pair("a.conv1d.1", m.conv1d_1_w, m.conv1d_1_b);
    f.pair("a.conv1d.2", m.conv1d_2_w, m.conv1d_2_b);
}

// Whisper convolutions plus a two-layer projector whose biases may be absent. Used for voxtral and
// musicflamingo.
void whisper_mlp(tensor_fetch & f, clip_model & m) {
    whisper_front_end(f, m);
    m.mm_1_w = f.get("mm.a.mlp.1.weight");
    m.mm_1_b = f.get("mm.a.mlp.1.bias", false);
    m.mm_2_w = f.get("mm.a.mlp.2.weight");
    m.mm_2_b = f.get("mm.a.mlp.2.bias", false);
}

// The SAM encoder (as many blocks as the file's SAM block count, so the graph walks only loaded blocks),
// its neck, the newline and separator rows, the projection and the learned queries.
void tensors_deepseekocr(tensor_fetch & f, clip_model & m) {
    m.sam_pos_embd = f.get("v.sam.pos_embd.weight");
    f.pair("v.sam.patch_embd", m.sam_patch_embd_w, m.sam_patch_embd_b);
    // Recreates the vector with empty layers, so each pointer starts as null and a repeated load
    // does not keep old entries.
    m.sam_layers.assign((size_t) m.hparams.sam_n_layer, clip_layer{});
    for (int k = 0; k < m.hparams.sam_n_layer; k++) {
        clip_layer &      l = m.sam_layers[(size_t) k];
        const std::string b = "v.sam.blk." + std::to_string(k) + ".";
        f.pair(b + "attn.qkv", l.qkv_w, l.qkv_b);
        f.pair(b + "attn.out", l.o_w, l.o_b);
        f.pair(b + "pre_ln", l.ln_1_w, l.ln_1_b);
        f.pair(b + "post_ln", l.ln_2_w, l.ln_2_b);
        // The relative position tables for height and width are mandatory for each SAM block,
        // unlike the position data that other encoders treat as optional.
        l.rel_pos_h = f.get(b + "attn.pos_h.weight");
        l.rel_pos_w = f.get(b + "attn.pos_w.weight");
        f.pair(b + "mlp.lin1", l.ff_up_w, l.ff_up_b);
        f.pair(b + "mlp.lin2", l.ff_down_w, l.ff_down_b);
    }
    m.sam_neck_0_w = f.get("v.sam.neck.0.weight");
    m.sam_neck_1_b = f.get("v.sam.neck.1.bias");
    m.sam_neck_1_w = f.get("v.sam.neck.1.weight");
    m.sam_neck_2_w = f.get("v.sam.neck.2.weight");
    m.sam_neck_3_b = f.get("v.sam.neck.3.bias");
    m.sam_neck_3_w = f.get("v.sam.neck.3.weight");
    m.sam_net_2_w  = f.get("v.sam.net_2.weight");
    m.sam_net_3_w  = f.get("v.sam.net_3.weight");
    m.image_newline  = f.get("v.image_newline", false);
    m.view_seperator = f.get("v.view_seperator");
    f.pair("mm.model.fc", m.mm_fc_w, m.mm_fc_b);
    // Both query tables are optional and are told apart by the number in their names, so a file
    // may bring either, both or none.
    m.resample_query_768  = f.get("v.resample_query_768.weight", false);
    m.resample_query_1024 = f.get("v.resample_query_1024.weight", false);
}

// The subsampling front end of lfm2a and parakeet: convolutions 0, 2, 3, 5 and 6, then the projection.
void subsampling_convs(tensor_fetch & f, clip_model & m) {
    // The arrays are indexed with the file's own numbers, so slots 1 and 4 receive nothing here.
    // Code that walks the arrays must use the same five indices.
    for (int i : { 0, 2, 3, 5, 6 }) {
        f.pair("a.conv1d." + std::to_string(i), m.pre_encode_conv_w[i], m.pre_encode_conv_b[i]);
    }
    f.pair("a.pre_encode.out", m.pre_encode_out_w, m.pre_encode_out_b);
}

// Per-type tensor lists, one row per projector type with an encoder graph in this build.
const std::map<projector_type, tensor_list> & tensor_lists() {
    // A single shared table built on first use. load_tensors runs the row after the tensors common
    // to all encoders, so a row can check or replace those, and must not fetch them again under
    // the same name.
    static const std::map<projector_type, tensor_list> lists = {
        { PROJECTOR_TYPE_MLP,
          [](tensor_fetch & f, clip_model & m) {
              // No layer is mandatory, as this one type covers projectors of different depth.
              // Which of the layers are present tells the variants apart later.
              f.pair("mm.0", m.mm_0_w, m.mm_0_b, false);
              f.pair("mm.1", m.mm_1_w, m.mm_1_b, false);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b, false);
              f.pair("mm.3", m.mm_3_w, m.mm_3_b, false);
              f.pair("mm.4", m.mm_4_w, m.mm_4_b, false);
              m.image_newline = f.get("v.image_newline", false);
              // A weight at index 3 marks the variant with normalisation layers. The type is
              // changed while this row is already running, so no separate row for
              // PROJECTOR_TYPE_MLP_NORM is needed in this table.
              if (m.mm_3_w != nullptr) {
                  m.proj_type = PROJECTOR_TYPE_MLP_NORM;
              }
          } },
        { PROJECTOR_TYPE_LDP,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.model.mlp.1", m.mm_model_mlp_1_w, m.mm_model_mlp_1_b);
              f.pair("mm.model.mlp.3", m.mm_model_mlp_3_w, m.mm_model_mlp_3_b);
              for (int i = 0; i < 2; i++) {
                  // The file counts these blocks from 1 and the array from 0. The digits in the
                  // names are positions inside a block: 0 is the depthwise convolution with its
                  // norm, 1 the pair of fully connected layers, 2 the pointwise convolution with
                  // its norm.
                  const std::string b = "mm.model.mb_block." + std::to_string(i + 1) + ".block.";
                  zarn_tensor ** t    = m.mm_model_block[i];
                  t[LDP_DW_W]         = f.get(b + "0.0.weight");
                  t[LDP_NORM1_W]      = f.get(b + "0.1.weight");
                  t[LDP_NORM1_B]      = f.get(b + "0.1.bias");
                  t[LDP_FC1_W]        = f.get(b + "1.fc1.weight");
                  t[LDP_FC1_B]        = f.get(b + "1.fc1.bias");
                  t[LDP_FC2_W]        = f.get(b + "1.fc2.weight");
                  t[LDP_FC2_B]        = f.get(b + "1.fc2.bias");
                  t[LDP_PW_W]         = f.get(b + "2.0.weight");
                  t[LDP_NORM2_W]      = f.get(b + "2.1.weight");
                  t[LDP_NORM2_B]      = f.get(b + "2.1.bias");
              }
          } },
        { PROJECTOR_TYPE_LDPV2,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.model.mlp.0", m.mm_model_mlp_0_w, m.mm_model_mlp_0_b);
              f.pair("mm.model.mlp.2", m.mm_model_mlp_2_w, m.mm_model_mlp_2_b);
              f.pair("mm.model.peg.0", m.mm_model_peg_0_w, m.mm_model_peg_0_b);
          } },
        { PROJECTOR_TYPE_RESAMPLER,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_model_pos_embed_k = f.get("resampler.pos_embed_k");
              m.mm_model_query       = f.get("resampler.query");
              m.mm_model_proj        = f.get("resampler.proj.weight");
              m.mm_model_kv_proj     = f.get("resampler.kv.weight");
              m.mm_model_attn_q_w    = f.get("resampler.attn.q.weight");
              m.mm_model_attn_k_w    = f.get("resampler.attn.k.weight");
              m.mm_model_attn_v_w    = f.get("resampler.attn.v.weight");
              m.mm_model_attn_q_b    = f.get("resampler.attn.q.bias");
              m.mm_model_attn_k_b    = f.get("resampler.attn.k.bias");
              m.mm_model_attn_v_b    = f.get("resampler.attn.v.bias");
              f.pair("resampler.attn.out", m.mm_model_attn_o_w, m.mm_model_attn_o_b);
              f.pair("resampler.ln_q", m.mm_model_ln_q_w, m.mm_model_ln_q_b);
              f.pair("resampler.ln_kv", m.mm_model_ln_kv_w, m.mm_model_ln_kv_b);
              f.pair("resampler.ln_post", m.mm_model_ln_post_w, m.mm_model_ln_post_b);
          } },
        { PROJECTOR_TYPE_ADAPTER,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("adapter.conv", m.mm_adapter_conv_w, m.mm_adapter_conv_b);
              // This type reuses fields named for other projectors: the first norm goes into
              // mm_model_ln_q, the widening layer into mlp_1, the gate into mlp_2 and the
              // narrowing layer into mlp_3. The graph has to read them in the same sense.
              m.mm_model_mlp_0_w = f.get("adapter.linear.linear.weight");
              f.pair("adapter.linear.norm1", m.mm_model_ln_q_w, m.mm_model_ln_q_b);
              m.mm_model_mlp_1_w = f.get("adapter.linear.dense_h_to_4h.weight");
              m.mm_model_mlp_2_w = f.get("adapter.linear.gate.weight");
              m.mm_model_mlp_3_w = f.get("adapter.linear.dense_4h_to_h.weight");
              m.mm_boi           = f.get("adapter.boi");
              m.mm_eoi           = f.get("adapter.eoi");
          } },
        { PROJECTOR_TYPE_GEMMA3,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_input_proj_w    = f.get("mm.input_projection.weight");
              m.mm_soft_emb_norm_w = f.get("mm.soft_emb_norm.weight");
          } },
        { PROJECTOR_TYPE_PHI4,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b);
          } },
        { PROJECTOR_TYPE_IDEFICS3,
          [](tensor_fetch & f, clip_model & m) { m.mm_fc_w = f.get("mm.model.fc.weight"); } },
        { PROJECTOR_TYPE_PIXTRAL, [](tensor_fetch & f, clip_model & m) { tensors_pixtral_like(f, m, true); } },
        { PROJECTOR_TYPE_LIGHTONOCR, [](tensor_fetch & f, clip_model & m) { tensors_pixtral_like(f, m, false); } },
        { PROJECTOR_TYPE_VOMBA4,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_model_proj    = f.get("mm.model.fc.weight");
              m.mm_model_mlp_1_w = f.get("mm.model.mlp.1.weight");
              m.mm_model_mlp_2_w = f.get("mm.model.mlp.2.weight");
          } },
        { PROJECTOR_TYPE_LFM2,
          [](tensor_fetch & f, clip_model & m) {
              // The norm is optional as a pair, while the two linear layers after it must be
              // complete.
              f.pair("mm.input_norm", m.mm_input_norm_w, m.mm_input_norm_b, false);
              f.pair("mm.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b);
          } },
        { PROJECTOR_TYPE_PADDLEOCR,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.input_norm", m.mm_input_norm_w, m.mm_input_norm_b);
              f.pair("mm.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b);
          } },
        { PROJECTOR_TYPE_MINICPMV4_6,
          [](tensor_fetch & f, clip_model & m) {
              // the in-encoder merger only with merge factor 4; its attention and FFN biases stay optional
              const bool   merger  = m.hparams.n_merge == 4;
              const char * parts[] = { "ln1", "attn_q", "attn_k", "attn_v", "attn_out", "ds_ln", "ds_ffn_up", "ds_ffn_down" };
              for (int k = 0; k < 8; k++) {
                  const std::string base = std::string("v.vit_merger.") + parts[k];
                  // Entries 0 and 5 are the two norms, "ln1" and "ds_ln"; they need a bias
                  // whenever the merger is in use. With merge factor 2 none of the sixteen tensors
                  // is mandatory.
                  const bool        req_b = merger && (k == 0 || k == 5);
                  m.vit_merger_w[k] = f.get(base + ".weight", merger);
                  m.vit_merger_b[k] = f.get(base + ".bias", req_b);
              }
              m.mm_input_norm_w = f.get("mm.input_norm.weight");
              m.mm_input_norm_b = f.get("mm.input_norm.bias", false);
              m.mm_ffn_up_w     = f.get("mm.up.weight");
              m.mm_ffn_up_b     = f.get("mm.up.bias", false);
              m.mm_ffn_down_w   = f.get("mm.down.weight");
              m.mm_ffn_down_b   = f.get("mm.down.bias", false);
          } },
        { PROJECTOR_TYPE_QWEN2VL_MERGER, tensors_qwen_merger },
        { PROJECTOR_TYPE_DOTS_OCR,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b);
              f.pair("mm.input_norm", m.mm_input_norm_w, m.mm_input_norm_b);
              // Replaces the pointer that load_tensors may have set from "v.post_ln.weight"; for
              // this type the norm after the encoder is stored under the projector's name.
              m.post_ln_w = f.get("mm.post_norm.weight");
          } },
        { PROJECTOR_TYPE_KIMIVL, tensors_kimi },
        { PROJECTOR_TYPE_MINIMAX_M3,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.2", m.mm_2_w, m.mm_2_b);
              f.pair("mm.merger.fc1", m.mm_merger_fc1_w, m.mm_merger_fc1_b);
              f.pair("mm.merger.fc2", m.mm_merger_fc2_w, m.mm_merger_fc2_b);
          } },
        { PROJECTOR_TYPE_STEP3VL,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_0_w        = f.get("mm.0.weight");
              m.mm_0_b        = f.get("mm.0.bias", false);
              m.mm_1_w        = f.get("mm.1.weight");
              m.mm_1_b        = f.get("mm.1.bias", false);
              m.mm_model_proj = f.get("mm.model.fc.weight");
          } },
        { PROJECTOR_TYPE_GLM4V,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_fc_w         = f.get("mm.model.fc.weight");
              m.mm_ffn_up_w     = f.get("mm.up.weight");
              m.mm_ffn_up_b     = f.get("mm.up.bias", false);
              m.mm_ffn_gate_w   = f.get("mm.gate.weight");
              m.mm_ffn_gate_b   = f.get("mm.gate.bias", false);
              m.mm_ffn_down_w   = f.get("mm.down.weight");
              m.mm_ffn_down_b   = f.get("mm.down.bias", false);
              m.mm_post_norm_w  = f.get("mm.post_norm.weight");
              m.mm_post_norm_b  = f.get("mm.post_norm.bias", false);
              f.pair("mm.patch_merger", m.mm_patch_merger_w, m.mm_patch_merger_b);
          } },
        { PROJECTOR_TYPE_KIMIK25, tensors_kimi },
        { PROJECTOR_TYPE_INTERNVL,
          [](tensor_fetch & f, clip_model & m) {
              // Here the numbers of the file are kept: layers 0, 1 and 3 go to fields with the
              // same digits, and mm_2 remains null. Nemotron below uses the same slots without
              // biases.
              f.pair("mm.model.mlp.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.model.mlp.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.model.mlp.3", m.mm_3_w, m.mm_3_b);
          } },
        { PROJECTOR_TYPE_NEMOTRON_V2_VL,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_0_w = f.get("mm.model.mlp.0.weight");
              m.mm_1_w = f.get("mm.model.mlp.1.weight");
              m.mm_3_w = f.get("mm.model.mlp.3.weight");
          } },
        { PROJECTOR_TYPE_COGVLM,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_model_proj = f.get("mm.model.fc.weight");
              f.pair("mm.post_fc_norm", m.mm_post_fc_norm_w, m.mm_post_fc_norm_b);
              m.mm_up_w   = f.get("mm.up.weight");
              m.mm_gate_w = f.get("mm.gate.weight");
              m.mm_down_w = f.get("mm.down.weight");
              // Learned embeddings that mark the beginning and end of an image. They lie under the
              // "v." prefix although the layers around them use "mm.".
              m.mm_boi    = f.get("v.boi");
              m.mm_eoi    = f.get("v.eoi");
          } },
        { PROJECTOR_TYPE_QWEN25VL_MERGER, tensors_qwen_merger },
        { PROJECTOR_TYPE_QWEN3VL_MERGER, tensors_qwen_merger },
        { PROJECTOR_TYPE_EXAONE4_5, tensors_qwen_merger },
        { PROJECTOR_TYPE_GEMMA4V,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_input_proj_w = f.get("mm.input_projection.weight");
              m.std_bias        = f.get("v.std_bias", false);
              m.std_scale       = f.get("v.std_scale", false);
              // Last in the row, so that the input projection and the encoder blocks fetched
              // earlier are all covered by the clamp table.
              f.clamp_bounds(m);
          } },
        { PROJECTOR_TYPE_GRANITE4_VISION,
          [](tensor_fetch & f, clip_model & m) {
              m.image_newline = f.get("v.image_newline");
              // The blocks are appended below, so the vector is emptied first. One block is built
              // for each entry of feature_layers, and the file has to contain exactly matching
              // numbers starting at 0.
              m.qf_proj_blocks.clear();
              for (size_t i = 0; i < m.hparams.feature_layers.size(); i++) {
                  qf_block          q;
                  const std::string b = "v.proj_blk." + std::to_string(i) + ".";
                  q.img_pos              = f.get(b + "img_pos");
                  q.query                = f.get(b + "query");
                  f.pair(b + "linear", q.linear_w, q.linear_b);
                  f.pair(b + "norm", q.norm_w, q.norm_b);
                  f.pair(b + "post_norm", q.post_norm_w, q.post_norm_b);
                  // Each block has a single transformer layer holding self-attention,
                  // cross-attention and a feed-forward part. The local objects can be copied into
                  // the vectors, as they hold just pointers to tensors that belong to ctx_data.
                  clip_layer l;
                  f.pair(b + "self_attn_q", l.q_w, l.q_b);
                  f.pair(b + "self_attn_k", l.k_w, l.k_b);
                  f.pair(b + "self_attn_v", l.v_w, l.v_b);
                  f.pair(b + "self_attn_out", l.o_w, l.o_b);
                  f.pair(b + "self_attn_norm", l.ln_1_w, l.ln_1_b);
                  f.pair(b + "cross_attn_q", l.cross_attn_q_w, l.cross_attn_q_b);
                  f.pair(b + "cross_attn_k", l.cross_attn_k_w, l.cross_attn_k_b);
                  f.pair(b + "cross_attn_v", l.cross_attn_v_w, l.cross_attn_v_b);
                  f.pair(b + "cross_attn_out", l.cross_attn_o_w, l.cross_attn_o_b);
                  f.pair(b + "cross_attn_norm", l.cross_attn_norm_w, l.cross_attn_norm_b);
                  f.pair(b + "ffn_up", l.ff_up_w, l.ff_up_b);
                  f.pair(b + "ffn_down", l.ff_down_w, l.ff_down_b);
                  f.pair(b + "ffn_norm", l.ln_2_w, l.ln_2_b);
                  q.layers.push_back(l);
                  m.qf_proj_blocks.push_back(q);
              }
          } },
        { PROJECTOR_TYPE_GEMMA3NV,
          [](tensor_fetch & f, clip_model & m) {
              // The convolution stem and the fusion stage are fetched as optional throughout; the
              // two projector tensors at the end of this row are the mandatory ones.
              m.conv_stem_w       = f.get("v.conv_stem.conv.weight", false);
              m.conv_stem_b       = f.get("v.conv_stem.conv.bias", false);
              m.conv_stem_bn_w    = f.get("v.conv_stem.bn.weight", false);
              m.msfa_pw_exp_w     = f.get("v.msfa.ffn.pw_exp.conv.weight", false);
              m.msfa_pw_exp_bn_w  = f.get("v.msfa.ffn.pw_exp.bn.weight", false);
              m.msfa_pw_proj_w    = f.get("v.msfa.ffn.pw_proj.conv.weight", false);
              m.msfa_pw_proj_bn_w = f.get("v.msfa.ffn.pw_proj.bn.weight", false);
              m.msfa_norm_w       = f.get("v.msfa.norm.weight", false);
              m.mobilenet_blocks.clear();
              m.mobilenet_stage_ends.clear();
              for (int st = 0; st < 4; st++) {
                  size_t in_stage = 0;
                  // The number of blocks in a stage is not stored as a key, so blocks are probed
                  // from 0 upwards until one has none of the marker tensors. A gap in the
                  // numbering would therefore end the stage at the gap.
                  for (int b = 0;; b++) {
                      const std::string             p = "v.blk." + std::to_string(st) + "." + std::to_string(b) + ".";
                      clip_model::mobilenetv5_block k;
                      bool                          found = false;
                      // The first of three probes. An expansion convolution under this name
                      // identifies the block kind with two norms; the second kind is looked for
                      // only if it is absent.
                      k.conv_exp_w = f.get(p + "conv_exp.weight", false);
                      if (k.conv_exp_w != nullptr) {
                          found        = true;
                          k.bn1_w      = f.get(p + "bn1.weight", false);
                          k.conv_pwl_w = f.get(p + "conv_pwl.weight", false);
                          k.bn2_w      = f.get(p + "bn2.weight", false);
                      } else {
                          k.dw_start_w = f.get(p + "dw_start.conv.weight", false);
                          k.pw_exp_w   = f.get(p + "pw_exp.conv.weight", false);
                          // Either of the two convolutions is enough to recognise the second kind.
                          // Norms are requested only beside a convolution that exists, so their
                          // pointers are null exactly where the convolution's is, or where the
                          // file leaves the norm out.
                          if (k.dw_start_w != nullptr || k.pw_exp_w != nullptr) {
                              found = true;
                              if (k.dw_start_w != nullptr) {
                                  k.dw_start_bn_w = f.get(p + "dw_start.bn.weight", false);
                              }
                              if (k.pw_exp_w != nullptr) {
                                  k.pw_exp_bn_w = f.get(p + "pw_exp.bn.weight", false);
                              }
                              k.dw_mid_w = f.get(p + "dw_mid.conv.weight", false);
                              if (k.dw_mid_w != nullptr) {
                                  k.dw_mid_bn_w = f.get(p + "dw_mid.bn.weight", false);
                              }
                              k.pw_proj_w = f.get(p + "pw_proj.conv.weight", false);
                              if (k.pw_proj_w != nullptr) {
                                  k.pw_proj_bn_w = f.get(p + "pw_proj.bn.weight", false);
                              }
                              k.layer_scale_w = f.get(p + "layer_scale.gamma", false);
                          }
                      }
                      // Attention is tested independently of the convolution kinds, so a block may
                      // consist of attention alone or have both. The query projection decides; the
                      // other parts are then fetched as optional.
                      k.attn_q_w = f.get(p + "attn.query.proj.weight", false);
                      if (k.attn_q_w != nullptr) {
                          found           = true;
                          k.attn_k_w      = f.get(p + "attn.key.proj.weight", false);
                          k.attn_v_w      = f.get(p + "attn.value.proj.weight", false);
                          k.attn_o_w      = f.get(p + "attn.output.proj.weight", false);
                          k.attn_k_dw_w   = f.get(p + "attn.key.down_conv.weight", false);
                          k.attn_k_norm_w = f.get(p + "attn.key.norm.weight", false);
                          k.attn_v_dw_w   = f.get(p + "attn.value.down_conv.weight", false);
                          k.attn_v_norm_w = f.get(p + "attn.value.norm.weight", false);
                          k.attn_norm_w   = f.get(p + "norm.weight", false);
                          // The layer scale has one name for both kinds of block. If the
                          // convolution branch has fetched it, another request would throw "tensor
                          // already loaded", so the attention branch asks for it only when that
                          // branch did not.
                          if (k.dw_start_w == nullptr && k.pw_exp_w == nullptr) { // not taken by step 2
                              k.layer_scale_w = f.get(p + "layer_scale.gamma", false);
                          }
                      }
                      if (!found) {
                          break;
                      }
                      m.mobilenet_blocks.push_back(k);
                      in_stage++;
                  }
                  if (in_stage > 0) {
                      // Stores the index of the stage's last block in the common list: stages of 3
                      // and 5 blocks give 2 and 7. A stage without blocks adds no entry, so the
                      // position in this list is not always the stage number.
                      m.mobilenet_stage_ends.push_back((int32_t) m.mobilenet_blocks.size() - 1);
                      CLIP_LOG_INF("%s: Stage %d ended at global block index %zu\n", "load_tensors", st,
                                   m.mobilenet_blocks.size() - 1);
                  }
              }
              m.mm_input_proj_w    = f.get("mm.input_projection.weight");
              m.mm_soft_emb_norm_w = f.get("mm.soft_emb_norm.weight");
          } },
        { PROJECTOR_TYPE_DEEPSEEKOCR, tensors_deepseekocr },
        { PROJECTOR_TYPE_DEEPSEEKOCR2, tensors_deepseekocr },
        { PROJECTOR_TYPE_YASA2,
          [](tensor_fetch & f, clip_model & m) {
              // The common part of load_tensors fetches the patch embedding as optional. This type
              // cannot work without it, so its absence is turned into an error here.
              if (m.patch_embeddings_0 == nullptr) {
                  throw std::runtime_error("yasa2 requires v.patch_embd.weight");
              }
              f.pair("v.patch_ln", m.patch_ln_w, m.patch_ln_b, false);
              f.pair("v.backbone_ln", m.backbone_ln_w, m.backbone_ln_b, false);
              m.vision_pos_embed = f.get("v.vision_pos_embed", false);
              m.mm_0_w           = f.get("mm.0.weight");
              m.mm_0_b           = f.get("mm.0.bias", false);
              m.mm_2_w           = f.get("mm.2.weight");
              m.mm_2_b           = f.get("mm.2.bias", false);
              m.yasa2_stages.clear();
              // Stages are discovered from the file, without a fixed number. Each one has an
              // optional downsampling step followed by blocks counted from 0.
              for (int st = 0;; st++) {
                  clip_model::yasa2_stage stage;
                  const std::string       sp = "v.stage." + std::to_string(st) + ".";
                  f.pair(sp + "down.ln", stage.down_ln_w, stage.down_ln_b, false);
                  f.pair(sp + "down.conv", stage.down_conv_w, stage.down_conv_b, false);
                  for (int b = 0;; b++) {
                      const std::string bp = sp + "blk." + std::to_string(b) + ".";
                      clip_model::yasa2_block blk;
                      blk.dw_w = f.get(bp + "dw.weight", false);
                      // The depthwise weight is the marker of a block; without it the block list
                      // of this stage ends. The remaining tensors of a block may be absent and
                      // then stay null.
                      if (blk.dw_w == nullptr) {
                          break;
                      }
                      blk.dw_b = f.get(bp + "dw.bias", false);
                      f.pair(bp + "ln", blk.ln_w, blk.ln_b, false);
                      f.pair(bp + "pw1", blk.pw1_w, blk.pw1_b, false);
                      f.pair(bp + "grn", blk.grn_w, blk.grn_b, false);
                      f.pair(bp + "pw2", blk.pw2_w, blk.pw2_b, false);
                      stage.blocks.push_back(blk);
                  }
                  // A stage with blocks but no downsampling convolution is still a stage. Only
                  // when both are absent is the end of the list reached.
                  if (stage.down_conv_w == nullptr && stage.blocks.empty()) {
                      break;
                  }
                  m.yasa2_stages.push_back(std::move(stage));
              }
          } },
        { PROJECTOR_TYPE_MIMOVL,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_0_w = f.get("mm.0.weight");
              m.mm_0_b = f.get("mm.0.bias", false);
              // The file's second layer, number 2, goes into the mm_1 fields, as in
              // tensors_qwen_merger, but here both biases may be absent.
              m.mm_1_w = f.get("mm.2.weight");
              m.mm_1_b = f.get("mm.2.bias", false);
          } },
        { PROJECTOR_TYPE_HUNYUANVL,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.2", m.mm_1_w, m.mm_1_b);
              f.pair("mm.model.fc", m.mm_model_proj, m.mm_model_proj_b);
              m.mm_pre_norm_w  = f.get("mm.pre_norm.weight");
              m.mm_post_norm_w = f.get("mm.post_norm.weight");
              m.mm_image_begin = f.get("mm.image_begin");
              m.mm_image_end   = f.get("mm.image_end");
              m.image_newline  = f.get("v.image_newline");
              // The separator row is optional for this type, whereas tensors_deepseekocr insists
              // on it; the newline row is the other way round.
              m.view_seperator = f.get("v.view_seperator", false);
          } },
        { PROJECTOR_TYPE_GEMMA4UV,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_input_proj_w = f.get("mm.input_projection.weight");
              f.pair("v.patch_norm.1", m.patch_norm_1_w, m.patch_norm_1_b);
              f.pair("v.patch_norm.2", m.patch_norm_2_w, m.patch_norm_2_b);
              f.pair("v.patch_norm.3", m.patch_norm_3_w, m.patch_norm_3_b);
          } },
        { PROJECTOR_TYPE_YOUTUVL,
          [](tensor_fetch & f, clip_model & m) {
              m.mm_input_norm_w = f.get("mm.input_norm.weight");
              f.pair("mm.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.2", m.mm_1_w, m.mm_1_b);
          } },
        { PROJECTOR_TYPE_JANUS_PRO,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("mm.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.1", m.mm_1_w, m.mm_1_b);
          } },
        { PROJECTOR_TYPE_ULTRAVOX,
          [](tensor_fetch & f, clip_model & m) {
              whisper_front_end(f, m);
              m.mm_1_w        = f.get("mm.a.mlp.1.weight");
              m.mm_2_w        = f.get("mm.a.mlp.2.weight");
              // Two norms without bias, one before the first layer and one between the two, in a
              // list where the linear layers have no bias either.
              m.mm_norm_pre_w = f.get("mm.a.norm_pre.weight");
              m.mm_norm_mid_w = f.get("mm.a.norm_mid.weight");
          } },
        { PROJECTOR_TYPE_QWEN2A,
          [](tensor_fetch & f, clip_model & m) {
              whisper_front_end(f, m);
              f.pair("mm.a.fc", m.mm_fc_w, m.mm_fc_b);
          } },
        { PROJECTOR_TYPE_GLMA,
          [](tensor_fetch & f, clip_model & m) {
              whisper_front_end(f, m);
              f.pair("mm.a.norm_pre", m.mm_norm_pre_w, m.mm_norm_pre_b);
              f.pair("mm.a.mlp.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.a.mlp.2", m.mm_2_w, m.mm_2_b);
              // The begin and end embeddings of this audio projector carry the "v." prefix in the
              // file, so pre() must not be used for them.
              m.mm_boi = f.get("v.boi");
              m.mm_eoi = f.get("v.eoi");
          } },
        { PROJECTOR_TYPE_VOXTRAL, [](tensor_fetch & f, clip_model & m) { whisper_mlp(f, m); } },
        { PROJECTOR_TYPE_GEMMA4UA,
          [](tensor_fetch & f, clip_model & m) { m.mm_input_proj_w = f.get("mm.a.input_projection.weight"); } },
        { PROJECTOR_TYPE_QWEN3A,
          [](tensor_fetch & f, clip_model & m) {
              for (int i = 0; i < 3; i++) {
                  // File numbers run from 1 to 3 and array slots from 0 to 2. Unlike the whisper
                  // types, this encoder opens with two-dimensional convolutions.
                  f.pair("a.conv2d." + std::to_string(i + 1), m.conv2d_w[i], m.conv2d_b[i]);
              }
              m.conv_out_w = f.get("a.conv_out.weight");
              m.conv_out_b = f.get("a.conv_out.bias", false);
              f.pair("mm.a.mlp.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.a.mlp.2", m.mm_2_w, m.mm_2_b);
          } },
        { PROJECTOR_TYPE_MUSICFLAMINGO, [](tensor_fetch & f, clip_model & m) { whisper_mlp(f, m); } },
        { PROJECTOR_TYPE_LFM2A,
          [](tensor_fetch & f, clip_model & m) {
              subsampling_convs(f, m);
              f.pair("mm.a.mlp.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.a.mlp.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.a.mlp.3", m.mm_3_w, m.mm_3_b);
              // the reported width is the position table's: it must be the width the projector writes
              if (m.position_embeddings == nullptr) {
                  throw std::runtime_error(clip_string_format("%s: unable to find tensor %s\n", "operator()",
                                                              "a.position_embd.weight"));
              }
              // ne[0] of the position table is its row width, ne[1] of the last projector weight
              // is its output width. If they differed, the width reported to callers would not be
              // the width of the embeddings written.
              if (m.position_embeddings->ne[0] != m.mm_3_w->ne[1]) {
                  throw std::runtime_error(clip_string_format(
                      "%s: lfm2a: a.position_embd.weight width (%lld) differs from the projector output (%lld)\n",
                      "load_tensors", (long long) m.position_embeddings->ne[0], (long long) m.mm_3_w->ne[1]));
              }
              // Adds the conformer parts to layers that the common loop has already given
              // attention, norms and the second feed-forward part. The names are different from
              // those, which the check for double loading would otherwise reject.
              for (size_t il = 0; il < m.layers.size(); il++) {
                  clip_layer &      l = m.layers[il];
                  const std::string b = f.pre("blk." + std::to_string(il) + ".");
                  f.pair(b + "ffn_norm", l.ff_norm_w, l.ff_norm_b);
                  f.pair(b + "ffn_norm_1", l.ff_norm_1_w, l.ff_norm_1_b);
                  f.pair(b + "ffn_up_1", l.ff_up_1_w, l.ff_up_1_b);
                  f.pair(b + "ffn_down_1", l.ff_down_1_w, l.ff_down_1_b);
                  l.pos_bias_u = f.get(b + "pos_bias_u");
                  l.pos_bias_v = f.get(b + "pos_bias_v");
                  f.pair(b + "norm_conv", l.norm_conv_w, l.norm_conv_b);
                  l.linear_pos_w = f.get(b + "linear_pos.weight");
                  f.pair(b + "conv_norm", l.conv_norm_w, l.conv_norm_b);
                  f.pair(b + "conv_dw", l.conv_dw_w, l.conv_dw_b);
                  f.pair(b + "conv_pw1", l.conv_pw1_w, l.conv_pw1_b);
                  f.pair(b + "conv_pw2", l.conv_pw2_w, l.conv_pw2_b);
              }
          } },
        { PROJECTOR_TYPE_PARAKEET,
          [](tensor_fetch & f, clip_model & m) {
              // Filters and window are copied into the hyper-parameters as ordinary floats, for
              // use on the host when the spectrogram is made. If the file lacks them the lists
              // stay empty.
              m.hparams.mel_filters = f.f32_data("a.mel_filters");
              m.hparams.window      = f.f32_data("a.window");
              subsampling_convs(f, m);
              m.mm_norm_pre_w = f.get("mm.a.norm_pre.weight", false);
              // The file's layers 1 and 2 go into mm_0 and mm_1. They are fetched as optional, and
              // the loop below turns an absent one into an error that names it.
              m.mm_0_w        = f.get("mm.a.mlp.1.weight", false);
              m.mm_1_w        = f.get("mm.a.mlp.2.weight", false);
              // the projector the graph runs and the output width come from these two
              for (const char * n : { "mm.a.mlp.1.weight", "mm.a.mlp.2.weight" }) {
                  if (zarn_get_tensor(f.loader.ctx_meta, n) == nullptr) {
                      throw std::runtime_error(clip_string_format("%s: unable to find tensor %s\n", "operator()", n));
                  }
              }
              for (size_t il = 0; il < m.layers.size(); il++) {
                  clip_layer &      l = m.layers[il];
                  const std::string b = f.pre("blk." + std::to_string(il) + ".");
                  l.linear_pos_w   = f.get(b + "linear_pos.weight");
                  l.pos_bias_u     = f.get(b + "pos_bias_u");
                  l.pos_bias_v     = f.get(b + "pos_bias_v");
                  l.conv_pw1_w     = f.get(b + "conv_pw1.weight");
                  l.conv_pw1_b     = f.get(b + "conv_pw1.bias", false);
                  l.conv_dw_w      = f.get(b + "conv_dw.weight");
                  l.conv_dw_b      = f.get(b + "conv_dw.bias", false);
                  f.pair(b + "conv_norm", l.conv_norm_w, l.conv_norm_b);
                  // Stored statistics of the normalisation after the depthwise convolution: a mean
                  // and a variance come with the usual weight and bias. All four are mandatory in
                  // each layer.
                  l.conv_norm_mean = f.get(b + "conv_norm_mean");
                  l.conv_norm_var  = f.get(b + "conv_norm_var");
                  l.conv_pw2_w     = f.get(b + "conv_pw2.weight");
                  l.conv_pw2_b     = f.get(b + "conv_pw2.bias", false);
                  f.pair(b + "ffn_norm", l.ff_norm_w, l.ff_norm_b);
                  f.pair(b + "ffn_norm_1", l.ff_norm_1_w, l.ff_norm_1_b);
                  l.ff_up_1_w      = f.get(b + "ffn_up_1.weight");
                  l.ff_up_1_b      = f.get(b + "ffn_up_1.bias", false);
                  l.ff_down_1_w    = f.get(b + "ffn_down_1.weight");
                  l.ff_down_1_b    = f.get(b + "ffn_down_1.bias", false);
                  f.pair(b + "norm_conv", l.norm_conv_w, l.norm_conv_b);
              }
              // The file's numbers 0, 1 and 3 are packed into the fields mlp_1, mlp_2 and mlp_3.
              // These three are mandatory and separate from the two "mm.a.mlp" layers above.
              m.mm_model_mlp_1_w = f.get("mm.model.mlp.0.weight");
              m.mm_model_mlp_2_w = f.get("mm.model.mlp.1.weight");
              m.mm_model_mlp_3_w = f.get("mm.model.mlp.3.weight");
          } },
        { PROJECTOR_TYPE_GEMMA4A,
          [](tensor_fetch & f, clip_model & m) {
              for (int i = 0; i < 2; i++) {
                  const std::string c  = "a.conv1d." + std::to_string(i) + ".";
                  m.audio_conv_w[i]      = f.get(c + "weight");
                  m.audio_conv_b[i]      = f.get(c + "bias", false);
                  m.audio_conv_norm_w[i] = f.get(c + "norm.weight", false);
              }
              m.audio_input_proj_w = f.get("a.input_projection.weight");
              m.audio_input_proj_b = f.get("a.input_projection.bias", false);
              f.pair("a.pre_encode.out", m.audio_pre_encode_out_w, m.audio_pre_encode_out_b, false);
              m.mm_soft_emb_norm_w = f.get("mm.a.soft_emb_norm.weight", false);
              m.mm_input_proj_w    = f.get("mm.a.input_projection.weight", false);
              // the output width is read from this projection: without it the encoder has no width to report
              if (m.mm_input_proj_w == nullptr) {
                  throw std::runtime_error(clip_string_format("%s: unable to find tensor %s\n", "operator()",
                                                              "mm.a.input_projection.weight"));
              }
              for (size_t il = 0; il < m.layers.size(); il++) {
                  clip_layer &      l = m.layers[il];
                  const std::string b = f.pre("blk." + std::to_string(il) + ".");
                  // In contrast to parakeet and lfm2a, the norms of this type come without bias
                  // and many of the scale tensors may be absent, so the graph has to test the
                  // pointers of the optional ones.
                  l.ff_norm_w         = f.get(b + "ffn_norm.weight");
                  l.attn_pre_norm_w   = f.get(b + "attn_pre_norm.weight", false);
                  l.per_dim_scale_w   = f.get(b + "per_dim_scale.weight", false);
                  l.per_dim_k_scale_w = f.get(b + "per_dim_k_scale.weight", false);
                  l.attn_k_rel_w      = f.get(b + "attn_k_rel.weight", false);
                  // the two norm names are crossed against the other conformer files
                  f.pair(b + "conv_norm", l.norm_conv_w, l.norm_conv_b, false);
                  l.conv_pw1_w        = f.get(b + "conv_pw1.weight");
                  l.conv_pw1_b        = f.get(b + "conv_pw1.bias", false);
                  l.conv_dw_w         = f.get(b + "conv_dw.weight");
                  l.conv_dw_b         = f.get(b + "conv_dw.bias", false);
                  f.pair(b + "norm_conv", l.conv_norm_w, l.conv_norm_b, false);
                  l.conv_pw2_w        = f.get(b + "conv_pw2.weight");
                  l.conv_pw2_b        = f.get(b + "conv_pw2.bias", false);
                  l.ff_norm_1_w       = f.get(b + "ffn_norm_1.weight");
                  l.ff_up_1_w         = f.get(b + "ffn_up_1.weight");
                  l.ff_up_1_b         = f.get(b + "ffn_up_1.bias", false);
                  l.ff_down_1_w       = f.get(b + "ffn_down_1.weight");
                  l.ff_down_1_b       = f.get(b + "ffn_down_1.bias", false);
                  l.ff_post_norm_1_w  = f.get(b + "ffn_post_norm_1.weight", false);
              }
              // Runs after the layer loop, so the weights of the convolution and feed-forward
              // parts receive their limits too.
              f.clamp_bounds(m);
          } },
        { PROJECTOR_TYPE_GRANITE_SPEECH,
          [](tensor_fetch & f, clip_model & m) {
              f.pair("a.input_projection", m.input_proj_w, m.input_proj_b);
              // Two outputs for CTC, one at the end and one in the middle of the encoder. Both are
              // mandatory with weight and bias.
              f.pair("a.enc_ctc_out", m.ctc_out_w, m.ctc_out_b);
              f.pair("a.enc_ctc_out_mid", m.ctc_out_mid_w, m.ctc_out_mid_b);
              for (size_t il = 0; il < m.layers.size(); il++) {
                  clip_layer &      l = m.layers[il];
                  const std::string b = f.pre("blk." + std::to_string(il) + ".");
                  l.attn_rel_pos_emb = f.get(b + "attn_rel_pos_emb");
                  f.pair(b + "ffn_norm", l.ff_norm_w, l.ff_norm_b);
                  f.pair(b + "ffn_norm_1", l.ff_norm_1_w, l.ff_norm_1_b);
                  f.pair(b + "ffn_up_1", l.ff_up_1_w, l.ff_up_1_b);
                  f.pair(b + "ffn_down_1", l.ff_down_1_w, l.ff_down_1_b);
                  f.pair(b + "norm_conv", l.norm_conv_w, l.norm_conv_b);
                  f.pair(b + "conv_norm", l.conv_norm_w, l.conv_norm_b);
                  l.conv_dw_w = f.get(b + "conv_dw.weight");
                  f.pair(b + "conv_pw1", l.conv_pw1_w, l.conv_pw1_b);
                  f.pair(b + "conv_pw2", l.conv_pw2_w, l.conv_pw2_b);
              }
              qf_block q;
              q.query = f.get(f.pre("proj_query"));
              f.pair(f.pre("proj_norm"), q.norm_w, q.norm_b);
              f.pair(f.pre("proj_linear"), q.linear_w, q.linear_b);
              // The projector of this type has a fixed depth of two layers, so exactly proj_blk.0
              // and proj_blk.1 are expected. The layers are filled in place through references.
              q.layers.resize(2);
              for (int i = 0; i < 2; i++) {
                  clip_layer &      l = q.layers[(size_t) i];
                  const std::string b = f.pre("proj_blk." + std::to_string(i) + ".");
                  f.pair(b + "self_attn_q", l.q_w, l.q_b);
                  f.pair(b + "self_attn_k", l.k_w, l.k_b);
                  f.pair(b + "self_attn_v", l.v_w, l.v_b);
                  f.pair(b + "self_attn_out", l.o_w, l.o_b);
                  f.pair(b + "self_attn_norm", l.ln_1_w, l.ln_1_b);
                  f.pair(b + "cross_attn_q", l.cross_attn_q_w, l.cross_attn_q_b);
                  f.pair(b + "cross_attn_k", l.cross_attn_k_w, l.cross_attn_k_b);
                  f.pair(b + "cross_attn_v", l.cross_attn_v_w, l.cross_attn_v_b);
                  f.pair(b + "cross_attn_out", l.cross_attn_o_w, l.cross_attn_o_b);
                  f.pair(b + "cross_attn_norm", l.cross_attn_norm_w, l.cross_attn_norm_b);
                  f.pair(b + "ffn_up", l.ff_up_w, l.ff_up_b);
                  f.pair(b + "ffn_down", l.ff_down_w, l.ff_down_b);
                  f.pair(b + "ffn_norm", l.ln_2_w, l.ln_2_b);
              }
              // The single query block goes into the same list that granite4_vision fills with one
              // block per tapped layer. The copy is cheap, since it contains pointers and not
              // weights.
              m.qf_proj_blocks.push_back(q);
          } },
        { PROJECTOR_TYPE_MIMO_AUDIO,
          [](tensor_fetch & f, clip_model & m) {
              whisper_front_end(f, m);
              m.downsample_conv_w = f.get("a.downsample.conv.weight");
              f.pair("a.downsample.norm", m.downsample_norm_w, m.downsample_norm_b);
              // Both tables are fetched as optional and tested together, which gives one message
              // that names the pair.
              m.rvq_codebook   = f.get("a.rvq.codebook.weight", false);
              m.mm_a_code_embd = f.get("mm.a.code_embd.weight", false);
              if (m.rvq_codebook == nullptr || m.mm_a_code_embd == nullptr) {
                  throw std::runtime_error(clip_string_format("%s: mimo_audio: missing %s or %s\n", "load_tensors",
                                                              "a.rvq.codebook.%s", "mm.a.code_embd.%s"));
              }
              for (int v : m.hparams.rvq_codebook_size) {
                  // Each quantizer's codebook must lie within the rows of both shared tables: with
                  // 1024 rows in each, an entry of 1025 is refused. Without this a code could
                  // index past the end of a table.
                  if (v < 1 || v > m.rvq_codebook->ne[1] || v > m.mm_a_code_embd->ne[1]) {
                      throw std::runtime_error(clip_string_format(
                          "%s: mimo_audio: %s entry (%d) out of range for codebook/code_embd tensors\n", "load_tensors",
                          "clip.audio.rvq.codebook_size", v));
                  }
              }
              // The block count comes from the file's key and may be 0, in which case there are no
              // local layers and just the final norm and the two projector layers are read.
              m.local_layers.assign((size_t) m.hparams.local_block_count, clip_layer{});
              for (size_t k = 0; k < m.local_layers.size(); k++) {
                  clip_layer &      l = m.local_layers[k];
                  const std::string b = "mm.a.local_blk." + std::to_string(k) + ".";
                  f.pair(b + "attn_q", l.q_w, l.q_b);
                  f.pair(b + "attn_k", l.k_w, l.k_b);
                  f.pair(b + "attn_v", l.v_w, l.v_b);
                  l.o_w       = f.get(b + "attn_out.weight");
                  l.ff_gate_w = f.get(b + "ffn_gate.weight");
                  l.ff_up_w   = f.get(b + "ffn_up.weight");
                  l.ff_down_w = f.get(b + "ffn_down.weight");
                  l.ln_1_w    = f.get(b + "ln1.weight");
                  l.ln_2_w    = f.get(b + "ln2.weight");
              }
              m.local_norm_w = f.get("mm.a.local_norm.weight");
              m.mm_1_w       = f.get("mm.a.mlp.1.weight");
              m.mm_2_w       = f.get("mm.a.mlp.2.weight");
          } },
        { PROJECTOR_TYPE_MERALION,
          [](tensor_fetch & f, clip_model & m) {
              whisper_front_end(f, m);
              f.pair("mm.a.norm_pre", m.mm_norm_pre_w, m.mm_norm_pre_b);
              f.pair("mm.a.mlp.0", m.mm_0_w, m.mm_0_b);
              f.pair("mm.a.mlp.1", m.mm_1_w, m.mm_1_b);
              f.pair("mm.a.mlp.2", m.mm_2_w, m.mm_2_b);
              f.pair("mm.a.mlp.3", m.mm_3_w, m.mm_3_b);
          } },
    };
    return lists;
}

// Types whose swapped up/down weights are put back.
bool repairs_swapped_ffn(projector_type t) {
    // An allow-list: a file of another type is left as it is even if its shapes look swapped.
    // PROJECTOR_TYPE_MLP_NORM appears for completeness; load_tensors asks before the MLP row can
    // switch to it.
    switch (t) {
        case PROJECTOR_TYPE_MLP: case PROJECTOR_TYPE_MLP_NORM: case PROJECTOR_TYPE_LDP: case PROJECTOR_TYPE_LDPV2:
        case PROJECTOR_TYPE_RESAMPLER: case PROJECTOR_TYPE_ADAPTER: case PROJECTOR_TYPE_QWEN2VL_MERGER:
        case PROJECTOR_TYPE_GEMMA3: case PROJECTOR_TYPE_IDEFICS3: case PROJECTOR_TYPE_QWEN25VL_MERGER:
        case PROJECTOR_TYPE_EXAONE4_5: case PROJECTOR_TYPE_MINICPMV4_6:
            return true;
        default:
            return false;
    }
}

// Lets a unique_ptr own the stream, so load_tensors can throw from any point and the file is still
// closed.
struct file_closer {
    void operator()(FILE * f) const { fclose(f); }
};

// Works in four steps: note where each tensor lies, create descriptions for the ones the model
// uses, allocate one buffer for them, then read the data in. The descriptions must be complete
// before the allocation, so no tensor may be fetched after the per-type list has run. Failures
// throw and leave clean-up to the context's destructor.
void clip_model_loader::load_tensors(clip_ctx & ctx) {
    clip_model & model = ctx.model;
    std::unique_ptr<FILE, file_closer> fin(fopen(fname.c_str(), "rb"));
    if (!fin) {
        throw std::runtime_error(clip_string_format("%s: failed to open %s\n", "load_tensors", fname.c_str()));
    }
    // the file's length bounds every tensor read: a truncated file must not load
    if (fseeko(fin.get(), 0, SEEK_END) != 0) {
        throw std::runtime_error(clip_string_format("%s: failed to seek in %s\n", "load_tensors", fname.c_str()));
    }
    const off_t file_size = ftello(fin.get());

    tensor_fetch f{ *this, ctx, model.modality == CLIP_MODALITY_AUDIO ? "a" : "v", {}, {}, {} };
    for (int64_t i = 0; i < vorf_get_n_tensors(ctx_vorf); i++) {
        // The container gives offsets relative to its data section; adding the start of that
        // section makes them positions in the file.
        f.offsets[vorf_get_tensor_name(ctx_vorf, i)] = vorf_get_data_offset(ctx_vorf) + vorf_get_tensor_offset(ctx_vorf, i);
    }
    // Room for one description per tensor in the file plus a spare one. That is enough because
    // tensor_fetch::get accepts each name once. The data is kept out of this context by no_alloc
    // and goes into a backend buffer.
    zarn_init_params params = {
        /*.mem_size   =*/ (size_t) (vorf_get_n_tensors(ctx_vorf) + 1) * zarn_tensor_overhead(),
        /*.mem_buffer =*/ nullptr,
        /*.no_alloc   =*/ true,
    };
    zarn_free(ctx.ctx_data);
    ctx.ctx_data = zarn_init(params);
    if (ctx.ctx_data == nullptr) {
        throw std::runtime_error(clip_string_format("%s: failed to init zarn context\n", "load_tensors"));
    }

    // Tensors that several encoders share, all optional at this point: the per-type list, or the
    // graph, decides which a model cannot do without. Names written with a literal "v." are looked
    // up for audio encoders too.
    model.class_embedding     = f.get("v.class_embd", false);
    model.pre_ln_w            = f.get(f.pre("pre_ln.weight"), false);
    model.pre_ln_b            = f.get(f.pre("pre_ln.bias"), false);
    model.post_ln_w           = f.get(f.pre("post_ln.weight"), false);
    model.post_ln_b           = f.get(f.pre("post_ln.bias"), false);
    model.patch_bias          = f.get("v.patch_embd.bias", false);
    model.patch_embeddings_0  = f.get("v.patch_embd.weight", false);
    model.patch_embeddings_1  = f.get("v.patch_embd.weight.1", false);
    model.norm_embd_w         = f.get("v.norm_embd.weight", false);
    model.norm_embd_b         = f.get("v.norm_embd.bias", false);
    model.position_embeddings = f.get(f.pre("position_embd.weight"), false);

    // The gemma3nv encoder is made of convolution stages with their own numbering, which its row
    // in the table loads, so the uniform block loop is skipped.
    const int n_blocks = model.proj_type == PROJECTOR_TYPE_GEMMA3NV ? 0 : model.hparams.n_layer;
    model.layers.assign((size_t) n_blocks, clip_layer{});
    for (int il = 0; il < n_blocks; il++) {
        clip_layer &      l = model.layers[il];
        const std::string b = f.pre("blk." + std::to_string(il) + ".");
        // Separate query, key and value weights and the fused attn_qkv form are both optional,
        // since a file has one or the other. Mandatory in each block are the attention output and
        // the two feed-forward weights.
        l.k_w              = f.get(b + "attn_k.weight", false);
        l.q_w              = f.get(b + "attn_q.weight", false);
        l.v_w              = f.get(b + "attn_v.weight", false);
        l.o_w              = f.get(b + "attn_out.weight", true);
        l.qkv_w            = f.get(b + "attn_qkv.weight", false);
        l.k_norm           = f.get(b + "attn_k_norm.weight", false);
        l.q_norm           = f.get(b + "attn_q_norm.weight", false);
        l.ln_1_w           = f.get(b + "ln1.weight", false);
        l.ln_2_w           = f.get(b + "ln2.weight", false);
        l.ls_1_w           = f.get(b + "ls1.weight", false);
        l.ls_2_w           = f.get(b + "ls2.weight", false);
        l.out_scale_w      = f.get(b + "out_scale.weight", false);
        l.attn_post_norm_w = f.get(b + "attn_post_norm.weight", false);
        l.ff_post_norm_w   = f.get(b + "ffn_post_norm.weight", false);
        l.k_b              = f.get(b + "attn_k.bias", false);
        l.q_b              = f.get(b + "attn_q.bias", false);
        l.v_b              = f.get(b + "attn_v.bias", false);
        l.o_b              = f.get(b + "attn_out.bias", false);
        l.qkv_b            = f.get(b + "attn_qkv.bias", false);
        l.ln_1_b           = f.get(b + "ln1.bias", false);
        l.ln_2_b           = f.get(b + "ln2.bias", false);
        l.ff_up_w          = f.get(b + "ffn_up.weight", true);
        l.ff_up_b          = f.get(b + "ffn_up.bias", false);
        l.ff_gate_w        = f.get(b + "ffn_gate.weight", false);
        l.ff_gate_b        = f.get(b + "ffn_gate.bias", false);
        l.ff_down_w        = f.get(b + "ffn_down.weight", true);
        l.ff_down_b        = f.get(b + "ffn_down.bias", false);
        l.attn_sinks       = f.get(b + "attn_sinks", false);
        const std::string d = "v.deepstack." + std::to_string(il) + ".";
        f.pair(d + "norm", l.deepstack_norm_w, l.deepstack_norm_b, false);
        f.pair(d + "fc1", l.deepstack_fc1_w, l.deepstack_fc1_b, false);
        f.pair(d + "fc2", l.deepstack_fc2_w, l.deepstack_fc2_b, false);
        // Counts the layers that feed an extra output. The first linear layer is taken as the
        // mark; its companions were fetched as optional and are not verified here.
        if (l.deepstack_fc1_w != nullptr) {
            model.n_deepstack_layers++;
        }
        // ne[0] is a weight's input width. With n_embd 1024 and n_ff 4096 the narrowing weight
        // should start with 4096; a 1024 there means the two names are exchanged in the file.
        // Weights and biases are swapped together so that they still match, and the note is logged
        // for the first block alone.
        if (repairs_swapped_ffn(model.proj_type) && l.ff_up_w != nullptr && l.ff_down_w != nullptr &&
            l.ff_down_w->ne[0] == model.hparams.n_embd) {
            std::swap(l.ff_up_w, l.ff_down_w);
            std::swap(l.ff_up_b, l.ff_down_b);
            if (il == 0) {
                CLIP_LOG_WRN("%s: ffn up/down are swapped\n", "load_tensors");
            }
        }
    }

    auto list = tensor_lists().find(model.proj_type);
    // load_one has already refused types for which no graph can be built, so an absent row at this
    // point is a mistake in the tables and aborts.
    ZARN_ASSERT(list != tensor_lists().end());
    list->second(f, model);


    // Announces the start with 0 before the potentially slow allocation. This result is ignored,
    // so a cancel takes effect at the first report from the reading loop.
    if (load_progress_callback != nullptr) {
        (void) load_progress_callback(0.0f, load_progress_user_data);
    }
    size_t total = 0;
    for (zarn_tensor * t : f.to_load) {
        // The sizes come from the metadata twins, and the same sum is the denominator of the
        // progress fraction.
        total += zarn_nbytes(t);
    }
    zarn_backend_buffer_type_t buft = zarn_backend_get_default_buffer_type(ctx.backend);
    zarn_backend_buffer_free(ctx.buf);
    // Puts all the weights described in ctx_data into one buffer of the main backend. A previous
    // buffer has been released on the line above.
    ctx.buf = zarn_backend_alloc_ctx_tensors_from_buft(ctx.ctx_data, buft);
    // A null buffer is an error only if there was something to place; a model that fetched no
    // tensors legitimately has none.
    if (ctx.buf == nullptr && !f.to_load.empty()) {
        throw std::runtime_error(clip_string_format("%s: failed to allocate %zu bytes of weights\n", "load_tensors", total));
    }
    if (ctx.buf != nullptr) {
        zarn_backend_buffer_set_usage(ctx.buf, ZARN_BACKEND_BUFFER_USAGE_WEIGHTS);
    }
    // In this mode tensors have shapes and sizes and the memory accounts are complete, but their
    // contents are never read, so the context is good for measuring and not for encoding.
    if (ctx.no_alloc) {
        CLIP_LOG_DBG("%s: no_alloc is set, skipping tensor data loading (%zu tensors)\n", "load_tensors", f.to_load.size());
        return;
    }
    // One scratch vector serves all tensors when the backend's memory is not directly addressable.
    // It grows to the largest tensor seen and does not shrink between reads.
    std::vector<uint8_t> staging;
    size_t               done = 0;
    for (zarn_tensor * meta : f.to_load) {
        zarn_tensor * cur = zarn_get_tensor(ctx.ctx_data, meta->name);
        ZARN_ASSERT(cur != nullptr && f.offsets.count(meta->name) != 0);
        const size_t offs = f.offsets[meta->name];
        const size_t n    = zarn_nbytes(cur);
        // produced by the translation from ranges it checked against the file
        if (vomba_herdo_compat::maybe_load_tensor(ctx_vorf, cur, fname, offs, buft)) {
            done += n;
            continue;
        }
        // The sum offs + n could wrap, so the test is split: first the start must lie within the
        // file, then the size must fit in what is left. In a file of 1000 bytes, 200 bytes at
        // offset 900 are refused because 100 remain.
        if (offs > (uint64_t) file_size || n > (uint64_t) file_size - offs) {
            throw std::runtime_error(clip_string_format("%s: tensor '%s' ends at %zu, past end of file (%lld)\n",
                                                        "load_tensors", meta->name, offs + n, (long long) file_size));
        }
        if (fseeko(fin.get(), (off_t) offs, SEEK_SET) != 0) {
            throw std::runtime_error(clip_string_format("%s: failed to seek for tensor %s\n", "load_tensors", meta->name));
        }
        uint8_t * dst = nullptr;
        // Host buffers are read into directly. For others the data goes to the staging vector and
        // is handed over by zarn_backend_tensor_set below.
        if (zarn_backend_buft_is_host(buft)) {
            dst = (uint8_t *) cur->data;
        } else {
            staging.resize(std::max(staging.size(), n));
            dst = staging.data();
        }
        // Tensors of size zero are let through without a read; for all others anything short of n
        // bytes counts as failure.
        if (n > 0 && fread(dst, 1, n, fin.get()) != n) {
            throw std::runtime_error(
                clip_string_format("%s: failed to read tensor %s (%zu bytes)\n", "load_tensors", meta->name, n));
        }
        if (!zarn_backend_buft_is_host(buft)) {
            zarn_backend_tensor_set(cur, dst, 0, n);
        }
        done += n;
        // Reports after each tensor with the share of bytes done. A false answer is the user's way
        // to stop and leaves through an exception like other failures. The test on total avoids
        // dividing by zero.
        if (load_progress_callback != nullptr && total > 0 &&
            !load_progress_callback((float) done / (float) total, load_progress_user_data)) {
            throw std::runtime_error(
                clip_string_format("%s: model loading cancelled by progress_callback\n", "load_tensors"));
        }
    }
    CLIP_LOG_DBG("%s: loaded %zu tensors from %s\n", "load_tensors", f.to_load.size(), fname.c_str());
}

// ---------------------------------------------------------------------------------------------
// Measuring pass and warm-up

struct support_info_graph {
    // True until a flash-attention node turns up that the main backend cannot run. A graph without
    // such nodes leaves it true.
    bool                                          fattn    = true;
    // The first refused flash-attention node, or null. clip_warmup tests it together with the flag
    // before it gives up on flash attention.
    zarn_tensor *                                 fattn_op = nullptr;
    // Every node of the graph in order, paired with whether the main backend supports it. The
    // pointers refer to the graph and are not owned here.
    std::vector<std::pair<zarn_tensor *, bool>>   ops;
};

// Makes a batch of one black image, or of one silent stretch of audio, to give the graph builder
// realistic dimensions. For audio the width is the number of frames and the height the number of
// mel bins. Only the shape matters to the measuring pass.
clip_image_f32_batch get_dummy_batch(const clip_ctx & ctx) {
    clip_image_f32_batch b;
    clip_image_f32       img;
    const clip_hparams & h = ctx.model.hparams;
    if (ctx.model.modality == CLIP_MODALITY_AUDIO) {
        const int n_mel = h.n_mel_bins;
        // Repeats the range check of load_hparams, including the exception for the type with 640
        // raw samples, because this number sizes the allocation below.
        if (n_mel < 1 || (n_mel > 256 && ctx.model.proj_type != PROJECTOR_TYPE_GEMMA4UA)) {
            throw std::runtime_error(
                clip_string_format("%s: invalid n_mel_bins (%d), must be in [1, 256]\n", "get_dummy_batch", n_mel));
        }
        img.nx = h.warmup_audio_size;
        img.ny = n_mel;
        CLIP_LOG_INF("%s: warmup with audio size = %d\n", "get_dummy_batch", img.nx);
    } else {
        img.nx = img.ny = h.warmup_image_size;
        CLIP_LOG_INF("%s: warmup with image size = %d x %d\n", "get_dummy_batch", img.nx, img.ny);
    }
    // Three values per position are reserved for audio as well as for images, so both modalities
    // share one formula.
    img.buf.assign((size_t) img.nx * (size_t) img.ny * 3, 0.0f);
    b.entries.push_back(std::move(img));
    return b;
}

// Builds the graph for the batch, lets the scheduler reserve its buffers, records how much each
// device takes, and reports which nodes the main backend supports. Nothing is computed.
// clip_warmup may call it twice with different attention settings.
support_info_graph reserve_compute_meta(clip_ctx & ctx, const clip_image_f32_batch & batch) {
    zarn_cgraph * gf = nullptr;
    {
        // The builder goes away at the end of this scope while gf is still used below, so the
        // nodes must live in storage that belongs to the context and not to the builder.
        auto builder = clip_get_graph_builder(&ctx, batch);
        gf           = builder->build();
    }
    if (!zarn_backend_sched_reserve(ctx.sched, gf)) {
        throw std::runtime_error(clip_string_format("%s: failed to reserve the compute buffers\n", "reserve_compute_meta"));
    }
    // Drops the numbers of an earlier pass. Without this, the second pass after flash attention is
    // turned off would be added to the first.
    ctx.compute_mem_by_device.clear();
    for (size_t i = 0; i < ctx.backend_ptrs.size(); i++) {
        const size_t size = zarn_backend_sched_get_buffer_size(ctx.sched, ctx.backend_ptrs[i]);
        if (size > 1) {
            CLIP_LOG_INF("%s: %10s compute buffer size = %8.2f MiB\n", "reserve_compute_meta",
                         zarn_backend_buft_name(ctx.backend_buft[i]), size / 1024.0 / 1024.0);
        }
        // Sums by device, as two backends may report the same one. Tiny sizes are left out of the
        // log above but still counted here.
        ctx.compute_mem_by_device[zarn_backend_get_device(ctx.backend_ptrs[i])] += size;
    }
    CLIP_LOG_INF("%s: graph splits = %d, nodes = %d\n", "reserve_compute_meta",
                 zarn_backend_sched_get_n_splits(ctx.sched), zarn_graph_n_nodes(gf));
    support_info_graph info;
    for (int i = 0; i < zarn_graph_n_nodes(gf); i++) {
        zarn_tensor * node     = zarn_graph_node(gf, i);
        // The question is put to the main backend alone. A node marked false can still run on the
        // CPU backend that is part of the scheduler.
        const bool    is_accel = zarn_backend_supports_op(ctx.backend, node);
        info.ops.emplace_back(node, is_accel);
        if (!is_accel && node->op == ZARN_OP_FLASH_ATTN_EXT && info.fattn) {
            info.fattn    = false;
            info.fattn_op = node;
        }
    }
    return info;
}

const char * k_stars = "*****************************************************************";

} // namespace

// Decides on flash attention and reserves the compute buffers. flash_attn_type has three states:
// -1 lets this function choose, 1 forces it on, 0 off. Afterwards it is 0 or 1 if it started as
// -1, and is_allocated is set.
void clip_warmup(clip_ctx & ctx, const clip_image_f32_batch & batch) {
    support_info_graph info;
    if (ctx.flash_attn_type == -1) {
        // The automatic mode tries the graph with flash attention first, because support can only
        // be seen from actual nodes. If one is refused, the setting becomes 0 and the graph is
        // built and reserved again.
        ctx.flash_attn_type = 1;
        info                = reserve_compute_meta(ctx, batch);
        if (!info.fattn && info.fattn_op != nullptr) {
            CLIP_LOG_WRN("%s: %s\n", "warmup", k_stars);
            CLIP_LOG_WRN("%s: WARNING: flash attention not supported by %s, memory usage will increase\n", "warmup",
                         zarn_backend_name(ctx.backend));
            CLIP_LOG_WRN("%s: please report this to the vomba maintainers with the projector file\n", "warmup");
            CLIP_LOG_WRN("%s: %s\n", "warmup", k_stars);
            ctx.flash_attn_type = 0;
            // Replaces the whole record, so the list of unsupported operators printed later
            // describes the graph that will be used and not the rejected attempt.
            info                = reserve_compute_meta(ctx, batch);
        }
    } else {
        info = reserve_compute_meta(ctx, batch);
        // The caller asked for flash attention explicitly, so the setting is kept and just a
        // warning is given.
        if (!info.fattn && ctx.flash_attn_type == 1) {
            CLIP_LOG_WRN("%s: flash attention is not supported by the current backend; falling back to CPU "
                         "(performance will be degraded)\n",
                         "warmup");
        }
    }
    ctx.is_allocated = true;
    CLIP_LOG_INF("%s: flash attention is %s\n", "warmup", ctx.flash_attn_type == 1 ? "enabled" : "disabled");
    // With the CPU as main backend there is no slower device to fall back to, so the report is of
    // interest only when an accelerator was chosen.
    if (ctx.backend != ctx.backend_cpu) {
        bool any = false;
        // A first pass finds out whether there is anything to report, so the framed warning does
        // not appear with an empty list.
        for (const auto & [node, accel] : info.ops) {
            any = any || !accel;
        }
        if (any) {
            CLIP_LOG_WRN("%s: %s\n", "warmup", k_stars);
            CLIP_LOG_WRN("%s: WARNING: the CLIP graph uses unsupported operators by the backend\n", "warmup");
            CLIP_LOG_WRN("%s:          list of unsupported ops (backend=%s):\n", "warmup", zarn_backend_name(ctx.backend));
            for (const auto & [node, accel] : info.ops) {
                if (!accel) {
                    CLIP_LOG_WRN("%s: %16s: type = %s, ne = [%d %d %d %d]\n", "warmup", zarn_op_desc(node),
                                 zarn_type_name(node->type), (int) node->ne[0], (int) node->ne[1], (int) node->ne[2],
                                 (int) node->ne[3]);
                }
            }
            CLIP_LOG_WRN("%s: %s\n", "warmup", k_stars);
        }
    }
}

// Sets up the backends and the scheduler, and notes the user's token limits; the model itself is
// filled in later by the loader. The CPU backend is created in any case, as main backend or as the
// fallback next to a GPU.
clip_ctx::clip_ctx(const clip_context_params & params) : flash_attn_type(params.flash_attn_type), no_alloc(params.no_alloc) {
    backend_cpu = zarn_backend_init_by_type(ZARN_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (backend_cpu == nullptr) {
        throw std::runtime_error("failed to initialize CPU backend");
    }
    zarn_backend_t gpu = nullptr;
    if (params.use_gpu) {
        // An environment variable can name the device. It is consulted only if the GPU is allowed
        // at all, and a name that fails is reported and then ignored. The order is named device,
        // GPU, integrated GPU and finally the CPU.
        const char * dev = getenv("MTMD_BACKEND_DEVICE");
        if (dev != nullptr) {
            gpu = zarn_backend_init_by_name(dev, nullptr);
            if (gpu == nullptr) {
                CLIP_LOG_WRN("%s: Warning: Failed to initialize \"%s\" backend, falling back to default GPU backend\n",
                             "clip_ctx", dev);
            }
        }
        if (gpu == nullptr) {
            gpu = zarn_backend_init_by_type(ZARN_BACKEND_DEVICE_TYPE_GPU, nullptr);
        }
        if (gpu == nullptr) {
            gpu = zarn_backend_init_by_type(ZARN_BACKEND_DEVICE_TYPE_IGPU, nullptr);
        }
    }
    if (gpu != nullptr) {
        CLIP_LOG_INF("%s: CLIP using %s backend\n", "clip_ctx", zarn_backend_name(gpu));
        backend = gpu;
        // backend_ptrs and backend_buft are parallel: entry i of one belongs to entry i of the
        // other, and reserve_compute_meta relies on it. The GPU comes first and the CPU is added
        // last.
        backend_ptrs.push_back(gpu);
        backend_buft.push_back(zarn_backend_get_default_buffer_type(gpu));
    } else {
        // Both members then point to the same backend. The destructor compares them to avoid
        // freeing it twice, and clip_warmup does so to skip the operator report.
        backend = backend_cpu;
        CLIP_LOG_INF("%s: CLIP using CPU backend\n", "clip_ctx");
    }
    // Must be stored before load_hparams runs, because set_limit_image_tokens reads the custom
    // values while the per-type rule is applied. Zero or negative means that the user gave no
    // limit.
    if (params.image_min_tokens > 0) {
        model.hparams.custom_image_min_tokens = params.image_min_tokens;
    }
    if (params.image_max_tokens > 0) {
        model.hparams.custom_image_max_tokens = params.image_max_tokens;
    }
    backend_ptrs.push_back(backend_cpu);
    backend_buft.push_back(zarn_backend_get_default_buffer_type(backend_cpu));
    sched = zarn_backend_sched_new(backend_ptrs.data(), backend_buft.data(), (int) backend_ptrs.size(), 8192, false, true);
    if (params.cb_eval != nullptr) {
        zarn_backend_sched_set_eval_callback(sched, params.cb_eval, params.cb_eval_user_data);
    }
    // Only the presence of the variable counts; setting it to 0 switches the output on as well.
    debug_output_embeddings = getenv("MTMD_DEBUG_EMBEDDINGS") != nullptr;
}

clip_ctx::~clip_ctx() {
    // The scheduler refers to the backends and buffer types, so it goes first, then the weight
    // buffer and the tensor descriptions, and the backends last.
    zarn_backend_sched_free(sched);
    zarn_backend_buffer_free(buf);
    zarn_free(ctx_data);
    // Without a GPU both members are the same object, which must be freed once.
    if (backend != backend_cpu) {
        zarn_backend_free(backend);
    }
    zarn_backend_free(backend_cpu);
}

namespace {

// A pixel budget or a token maximum below what the smallest image (one block of patch_size x n_merge
// pixels a side) yields can never be met: the file or the user's limit is refused here.
void check_token_limits(clip_ctx & ctx) {
    const clip_hparams & h = ctx.model.hparams;
    // Audio encoders and types without a pixel minimum have nothing to compare.
    if (ctx.model.modality != CLIP_MODALITY_VISION || h.image_min_pixels <= 0) {
        return;
    }
    const int s = h.patch_size * h.n_merge;
    // With patch 14 and merge 2 the smallest image is 28 x 28, or 784 pixels, so a maximum of 500
    // could not be met by any image.
    if (h.image_max_pixels > 0 && h.image_max_pixels < s * s) {
        throw std::runtime_error(clip_string_format(
            "%s: image_max_pixels (%d) is below the %d pixels of the smallest image (%d x %d)\n", "clip_init",
            h.image_max_pixels, s * s, s, s));
    }
    if (h.custom_image_max_tokens > 0) {
        // A record with a size and no pixels is enough, since the token count depends on the
        // dimensions. Asking clip_n_output_tokens covers projectors that add tokens to the plain
        // count of blocks.
        clip_image_f32 smallest;
        smallest.nx = smallest.ny = s;
        const int n_min           = clip_n_output_tokens(&ctx, smallest);
        if (h.custom_image_max_tokens < n_min) {
            throw std::runtime_error(clip_string_format(
                "%s: image_max_tokens (%d) is below the %d tokens of the smallest image this projector yields\n",
                "clip_init", h.custom_image_max_tokens, n_min));
        }
    }
}

// Builds one complete encoder, in an order that matters: backends first, then settings, a check
// that a graph exists, weights, limits, and last the buffers and the warm-up. Any exception
// destroys the half-built context through its unique_ptr.
std::unique_ptr<clip_ctx> load_one(clip_model_loader & loader, const clip_context_params & params, clip_modality m) {
    auto ctx = std::make_unique<clip_ctx>(params);
    loader.load_hparams(ctx->model, m);
    // Tested before the weights are read, so an unsupported type fails quickly and with a clear
    // message, ahead of the assert in load_tensors.
    if (!clip_has_graph_builder(ctx->model.proj_type)) {
        throw std::runtime_error(clip_string_format("%s: no encoder graph is built for projector type %s\n", "clip_init",
                                                    clip_projector_type_name(ctx->model.proj_type).c_str()));
    }
    loader.load_tensors(*ctx);
    if (!loader.translated.empty()) {
        // the width the translation decides must be the one the weights produce, or callers size
        // their buffers for embeddings the encoder does not make
        const int w = vomba_herdo_compat::maybe_clip_mmproj_embd(clip_projector_type_name(ctx->model.proj_type).c_str(),
                                                                 ctx->model.hparams.projection_dim);
        if (w > 0) {
            const int held = clip_n_mmproj_embd(ctx.get());
            // clip_n_mmproj_embd reports what the loaded weights produce, which is why this
            // comparison waits until load_tensors is done.
            if (w != held) {
                throw std::runtime_error(clip_string_format(
                    "%s: herdo-format %s file: projection width %d does not match the output projection's %d\n",
                    "clip_init", loader.translated.c_str(), w, held));
            }
            ctx->model.n_mmproj_embd_translated = w;
        }
    }
    check_token_limits(*ctx);
    // Storage for the descriptions of graph nodes, sized for the largest graph allowed plus the
    // graph object. It must exist before the first graph builder is made below.
    ctx->buf_compute_meta.assign((size_t) ctx->max_nodes * zarn_tensor_overhead() + zarn_graph_overhead(), 0);
    {
        clip_image_f32_batch dummy = get_dummy_batch(*ctx);
        // A builder for the dummy input is created just to ask whether the type can take several
        // images at once; the graph is not built here.
        auto                 b     = clip_get_graph_builder(ctx.get(), dummy);
        ctx->support_batch         = b->support_batch();
    }
    // Without the warm-up no compute buffers are reserved yet and is_allocated is not set here.
    // clip_warmup can be called later with a batch of the caller's choice.
    if (params.warmup) {
        clip_warmup(*ctx, get_dummy_batch(*ctx));
    }
    return ctx;
}

} // namespace

// Loads whichever encoders the file declares. Errors derived from std::exception are logged and
// end in a result with both pointers null, so callers test the pointers and need no try block.
clip_init_result clip_init(const char * fname, clip_context_params params) {
    clip_init_result          res;
    // Holding both in unique_ptrs until the end makes the load all or nothing: if the audio part
    // fails, the finished vision context is freed as well.
    std::unique_ptr<clip_ctx> v, a;
    try {
        clip_model_loader loader(fname, false, params.load_progress_callback, params.load_progress_user_data);
        if (loader.has_vision) {
            v = load_one(loader, params, CLIP_MODALITY_VISION);
        }
        // For files whose vision projector is gemma3nv the audio part is left out, in line with
        // the rules table, which has no row for gemma3na. The null test on v covers files with
        // audio only.
        if (loader.has_audio && !(v && v->model.proj_type == PROJECTOR_TYPE_GEMMA3NV)) {
            a = load_one(loader, params, CLIP_MODALITY_AUDIO);
        }
    } catch (const std::exception & e) {
        CLIP_LOG_ERR("%s: failed to load model '%s': %s\n", "clip_init", fname, e.what());
        return res;
    }
    // Ownership passes to the caller, who frees each context with clip_free.
    res.ctx_v = v.release();
    res.ctx_a = a.release();
    return res;
}

// Deleting a null pointer does nothing, so a result with just one encoder can be freed without
// testing the other.
void clip_free(clip_ctx * ctx) {
    delete ctx;
}

// Returns the encoders of a file as a bit set: 1 for vision, 256 for audio, 257 for both, 0 for
// none. It reads metadata only. Unlike clip_init it does not catch exceptions, so a file that
// cannot be opened throws to the caller.
int32_t clip_get_cap(const char * fname) {
    clip_model_loader loader(fname, true, nullptr, nullptr);
    return (loader.has_audio ? 256 : 0) + (loader.has_vision ? 1 : 0);
}

// Adds compute buffers to weights, device by device. Before the buffers have been reserved by a
// warm-up the result contains the weights alone. A device that has compute memory but no weights
// gets its own entry through operator[], which starts at 0.
std::map<zarn_backend_dev_t, size_t> clip_get_mem_usage(const clip_ctx * ctx) {
    std::map<zarn_backend_dev_t, size_t> r = ctx->weight_mem_by_device;
    for (const auto & [dev, n] : ctx->compute_mem_by_device) {
        r[dev] += n;
    }
    return r;
}
