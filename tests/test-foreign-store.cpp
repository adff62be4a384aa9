// Files written by the herdo model store: a tiny model written through the kit in that store's
// conventions (its key and tensor names, split and fused forms) loads and computes exactly what the
// same weights in our conventions compute; files the translation cannot map, truncated or
// inconsistent ones are refused; HERDO_VOMBAKIT_COMPAT=0 translates nothing.

#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"
#include "fixtures/tiny-model.h"
#include "fixtures/tiny-projector.h"
#include "fixtures/vocab-fixtures.h"

#include "clip.h"
#include "vomba-herdo-compat-util.h"
#include "vomba-herdo-compat.h"
#include "vomba.h"
#include "vorf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace vomba_herdo_compat::detail;

namespace {

// Lets std::unique_ptr release a model through the library's own free function. unique_ptr calls
// its deleter for a non-null pointer only, so the empty result of a refused load needs no special
// path in the tests.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

// Sets HERDO_VOMBAKIT_COMPAT while it lives (unset: nullptr).
struct compat_env {
    // The old value is copied into prev before the variable is changed, because the pointer getenv
    // returns may stop being valid once setenv or unsetenv runs.
    explicit compat_env(const char * v) {
        if (const char * old = std::getenv("HERDO_VOMBAKIT_COMPAT")) {
            had = true;
            prev = old;
        }
        // A null pointer and an empty text are different requests: null removes the variable,
        // while "" leaves it set to nothing. The switch test has a row for both.
        if (v != nullptr) {
            setenv("HERDO_VOMBAKIT_COMPAT", v, 1);
        } else {
            unsetenv("HERDO_VOMBAKIT_COMPAT");
        }
    }
    // Puts the environment back as the constructor found it. The environment belongs to the whole
    // process, so two live objects must nest: the inner one restores the outer one's value and has
    // to be destroyed first, which scoped locals guarantee.
    ~compat_env() {
        if (had) {
            setenv("HERDO_VOMBAKIT_COMPAT", prev.c_str(), 1);
        } else {
            unsetenv("HERDO_VOMBAKIT_COMPAT");
        }
    }
    // Needed beside prev, since an empty prev alone could not tell a variable that was unset from
    // one that was set to an empty text.
    bool        had = false;
    std::string prev;
};

// The process id keeps test processes that run side by side apart; within one process the tag
// alone separates files. Tag "own" in process 4711 gives vomba-foreign-4711-own.vorf. Two live
// files with the same tag would share one path, so tests that hold several at once give them
// different tags.
std::string tmp_path(const std::string & tag) {
    return (std::filesystem::temp_directory_path() /
            ("vomba-foreign-" + std::to_string(getpid()) + "-" + tag + ".vorf")).string();
}

// Removes the file when it goes.
struct tmp_file {
    // Computes the path and creates nothing; the file appears when a writer opens it.
    explicit tmp_file(const std::string & tag) : path(tmp_path(tag)) {}
    // A test that stops before writing leaves nothing to delete; std::remove then merely reports
    // failure, and the result is ignored.
    ~tmp_file() { std::remove(path.c_str()); }
    std::string path;
};

// Loads with the default parameters. A refused file shows up as an empty pointer, which the
// callers test, rather than as an exception.
model_ptr load(const std::string & path) {
    vomba_model_params p = vomba_model_default_params();
    return model_ptr(vomba_model_load_from_file(path.c_str(), p));
}

// Every output row of a 12-token prompt decoded in one batch: logits, or final states of an encoder.
std::vector<float> outputs(vomba_model * model, bool encoder) {
    // Any failure on the way (no context, a non-zero return from the encode or decode call, a null
    // row) gives an empty vector. Callers therefore check the reference result for emptiness
    // first, or two failed runs would compare equal.
    vomba_context_params p = test_params();
    // Both limits exceed the 12 tokens, so the prompt is computed in one piece and not split.
    p.n_batch  = 32;
    p.n_ubatch = 32;
    if (encoder) {
        // An encoder is compared token by token, so pooling is turned off; a pooled result would
        // leave one row for the whole prompt and hide which position differs.
        p.embeddings   = true;
        p.pooling_type = VOMBA_POOLING_TYPE_NONE;
    }
    context_ptr ctx(vomba_init_from_model(model, p));
    if (!ctx) {
        return {};
    }
    const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(model));
    std::vector<int32_t> toks;
    for (int i = 0; i < 12; ++i) {
        // A fixed spread of ids that stays inside the vocabulary: 5, 42, 79 and so on, wrapped by
        // the token count. With 64 tokens the third id is 79 % 64 = 15. Since the count enters the
        // formula, two files get the same prompt as long as their vocabularies are equally long.
        toks.push_back((i * 37 + 5) % n_vocab);
    }
    test_batch b(seq_tokens(toks));
    if ((encoder ? vomba_encode(ctx.get(), b.batch) : vomba_decode(ctx.get(), b.batch)) != 0) {
        return {};
    }
    // An encoder row is as wide as the embedding, a decoder row holds one logit per vocabulary
    // entry.
    const size_t width = encoder ? (size_t) vomba_model_n_embd(model) : (size_t) n_vocab;
    std::vector<float> out;
    for (int32_t t = 0; t < (int32_t) toks.size(); ++t) {
        const float * row = encoder ? vomba_get_embeddings_ith(ctx.get(), t) : vomba_get_logits_ith(ctx.get(), t);
        if (row == nullptr) {
            return {};
        }
        // Rows are laid end to end, so a result holds 12 * width floats and value v of token t
        // sits at t * width + v.
        out.insert(out.end(), row, row + width);
    }
    return out;
}

// Chains another key onto the hook that writes extra keys. The previous hook is captured by value
// and runs first, so keys are written in the order of the kv_ calls, and an empty previous hook is
// skipped.
void kv_u32(tiny_model_spec & s, const std::string & key, uint32_t v) {
    auto prev = s.extra_kv;
    // The full key is built now, not when the file is written, so s.arch has to be set before this
    // call: with arch "gemma3" the key "rope.freq_base_swa" becomes "gemma3.rope.freq_base_swa".
    s.extra_kv = [prev, k = s.arch + "." + key, v](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        vorf_set_val_u32(c, k.c_str(), v);
    };
}

// The float counterpart of kv_u32, with the same chaining and the same need for s.arch to be set
// beforehand.
void kv_f32(tiny_model_spec & s, const std::string & key, float v) {
    auto prev = s.extra_kv;
    s.extra_kv = [prev, k = s.arch + "." + key, v](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        vorf_set_val_f32(c, k.c_str(), v);
    };
}

// Unlike the two functions above, this one takes the complete key and adds no architecture prefix,
// because it also writes tokenizer keys. A caller that wants an architecture key spells it out, as
// gpt_oss_own does.
void kv_str(tiny_model_spec & s, const std::string & key, const std::string & v) {
    auto prev = s.extra_kv;
    s.extra_kv = [prev, key, v](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        vorf_set_val_str(c, key.c_str(), v.c_str());
    };
}

// The vocabulary as a model uses it: its kind, special ids, each token's attributes and the
// tokenisation of a few texts.
std::string vocab_summary(const vomba_model * model) {
    // Everything goes into one text so that two vocabularies compare with a single !=, and the
    // text test can print the stretch around the first difference instead of a bare "not equal".
    const vomba_vocab * v = vomba_model_get_vocab(model);
    std::ostringstream  o;
    o << "type " << (int) vomba_vocab_type(v) << " n " << vomba_vocab_n_tokens(v) << " bos " << vomba_vocab_bos(v)
      << " eos " << vomba_vocab_eos(v) << " eot " << vomba_vocab_eot(v) << " pad " << vomba_vocab_pad(v) << "\nattrs";
    for (int32_t t = 0; t < vomba_vocab_n_tokens(v); ++t) {
        // Attributes are printed as numbers with an "e" appended for an end-of-generation token,
        // so an attribute of 1 on such a token reads "1e". This catches a wrong end token even
        // where no sample text meets it.
        o << ' ' << (int) vomba_vocab_get_attr(v, t) << (vomba_vocab_is_eog(v, t) ? "e" : "");
    }
    // A model without a tokenizer has ids and attributes but nothing to tokenise with, so the
    // sample texts are left out.
    if (vomba_vocab_type(v) != VOMBA_VOCAB_TYPE_NONE) {
        // The texts aim at what the rows alter: a full-width a for the character map, a newline
        // and an accented letter for byte tokens, and a literal <unused0>. In the last one the
        // string literal is split because a hex escape runs on through hex digits and would
        // otherwise swallow the b.
        for (const char * text : { "ab the a\xEF\xBD\x81" " b", "Hello, world!  12\n\xC3\xA9", "<unused0> x\xEF\xBD\x81" "b" }) {
            std::vector<vomba_token> toks(256);
            // The count is printed before the ids. A negative count, which reports a failure, is
            // printed as it stands and lists no ids, so a failure on one side still shows as a
            // difference.
            const int32_t n = vomba_tokenize(v, text, (int32_t) strlen(text), toks.data(), (int32_t) toks.size(), true, true);
            o << "\n" << n << ':';
            for (int32_t i = 0; i < n; ++i) {
                o << ' ' << toks[i];
            }
        }
    }
    return o.str();
}

// The fixture's tokenizer keys in place of the kit's dummy vocabulary, the model as wide as it.
void with_vocab(tiny_model_spec & s, const vocab_fixture & fx) {
    // The spec's vocabulary size follows the fixture's token list, so the embedding gets one row
    // per token.
    s.n_vocab = (uint32_t) fx.tokens.size();
    vorf_context * v = vocab_fixture_write(fx);
    // The fixture's container carries an architecture of its own. The hook below merges the whole
    // container into the model's, so the key has to go first or it would land on top of the
    // model's architecture.
    vorf_remove_key(v, "general.architecture");
    // The hook is stored in a std::function, which must be copyable, so the container is held by
    // shared_ptr: copies of the spec share it, and the last one to go frees it with vorf_free.
    std::shared_ptr<vorf_context> keys(v, vorf_free);
    auto prev = s.extra_kv;
    s.extra_kv = [prev, keys](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        vorf_set_kv(c, keys.get());
    };
}

// A tensor the text model never reads, as the store keeps its encoders in the same file.
void add_encoder_tensor(tiny_written_form & f, const std::string & name) {
    // 4 x 2 floats take the 32 bytes given here. The content is zero because just the tensor's
    // presence matters: the translated text model has to load in spite of it.
    f.tensors.push_back({ name, ZARN_TYPE_F32, { 4, 2 }, std::vector<uint8_t>(32, 0) });
}

// Rows of a 2-d tensor: the first n of them (or the rest from n).
tiny_tensor_entry rows_of(const tiny_tensor_entry & e, int64_t from, int64_t n, const std::string & name) {
    // Bytes per row come from the total divided by ne[1], so the function works for any type with
    // whole rows but needs a shape of at least two entries. For a 4 x 6 f32 tensor that is 96 / 6
    // = 16 bytes.
    const size_t row = e.bytes.size() / (size_t) e.ne[1];
    tiny_tensor_entry out{ name, e.type, { e.ne[0], n }, {} };
    // With 16-byte rows, from = 3 and n = 3 copy the bytes 48 up to 96. The caller keeps from + n
    // within the row count. The result is a new entry, so a caller may assign it back to the
    // tensor it was cut from.
    out.bytes.assign(e.bytes.begin() + (long) (row * (size_t) from), e.bytes.begin() + (long) (row * (size_t) (from + n)));
    return out;
}

// glm4's fused gate/up (gate rows first) as separate gate and up tensors.
void split_gate_up(tiny_written_form & f, uint32_t n_layer) {
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string up = "blk." + std::to_string(il) + ".ffn_up.weight";
        // Taken by value, because the entry is removed from the form two lines on and a reference
        // into it would not survive that.
        tiny_tensor_entry fused = f.at(up);
        const int64_t     n_ff  = fused.ne[1] / 2;
        f.remove(up);
        f.tensors.push_back(rows_of(fused, 0, n_ff, "blk." + std::to_string(il) + ".ffn_gate.weight"));
        // The up half goes back in under the name the fused tensor had, which is why the fused one
        // has to be removed before this.
        f.tensors.push_back(rows_of(fused, n_ff, n_ff, up));
    }
}

// gemma4's fused experts (per expert its gate rows, then its up rows) as separate gate and up experts.
void split_gate_up_exps(tiny_written_form & f) {
    // Names are gathered first and the tensors replaced in a second pass: removing and appending
    // entries while iterating over f.tensors would invalidate the loop's iterators.
    std::vector<std::string> fused;
    for (const tiny_tensor_entry & e : f.tensors) {
        if (e.name.find(".ffn_gate_up_exps.weight") != std::string::npos) {
            fused.push_back(e.name);
        }
    }
    for (const std::string & name : fused) {
        const tiny_tensor_entry e = f.at(name);
        const int64_t n_ff = e.ne[1] / 2, n_expert = e.ne[2];
        // Bytes of one expert's gate part, equal to those of its up part. For a { 4, 6, 2 } f32
        // tensor: 192 bytes / 2 experts / 2 parts = 48.
        const size_t  half = e.bytes.size() / (size_t) n_expert / 2;
        tiny_tensor_entry gate{ name.substr(0, name.find(".ffn_gate_up_exps")) + ".ffn_gate_exps.weight", e.type,
                                { e.ne[0], n_ff, n_expert }, {} };
        tiny_tensor_entry up{ name.substr(0, name.find(".ffn_gate_up_exps")) + ".ffn_up_exps.weight", e.type,
                              { e.ne[0], n_ff, n_expert }, {} };
        for (int64_t x = 0; x < n_expert; ++x) {
            // Expert x starts at 2 * half * x. With half = 48, expert 1 starts at byte 96: its
            // gate part is 96 up to 144 and its up part 144 up to 192. Appending expert after
            // expert leaves both results in expert order.
            const auto at = e.bytes.begin() + (long) (2 * half * (size_t) x);
            gate.bytes.insert(gate.bytes.end(), at, at + (long) half);
            up.bytes.insert(up.bytes.end(), at + (long) half, at + (long) (2 * half));
        }
        f.remove(name);
        f.tensors.push_back(gate);
        f.tensors.push_back(up);
    }
}

// ---------------------------------------------------------------------------------------------
// our conventions of each family

void gemma3_own(tiny_model_spec & s) {
    s.arch           = "gemma3";
    s.n_layer        = 4;
    // The row's foreign form drops the epsilon key, so the translation has to supply a value
    // itself. Outputs are compared bit for bit, so this has to be the value it supplies.
    s.rms_eps        = 1e-6f;
    s.rope_freq_base = 1000000.0f;
    s.tied_output    = true;
    s.opt.rope_type  = 2;
    s.opt.embd_scale = true;
    s.opt.ffn_gelu   = true;
    s.opt.qk_norm    = true;
    s.opt.post_norms = true;
    // The second of two rope bases. The foreign form moves this key to rope.local.freq_base and
    // the main base to rope.global.freq_base; the values differ by a factor of 100, so swapping
    // them would show in the outputs.
    kv_f32(s, "rope.freq_base_swa", 10000.0f);
}

// Gemma 3 layers both ways with the class's default window period, dense projections after pooling.
void gemma_embedding_own(tiny_model_spec & s) {
    s.arch                   = "gemma-embedding";
    s.n_layer                = 6;
    s.opt.rope_type          = 2;
    s.opt.qk_norm            = true;
    s.opt.post_norms         = true;
    s.opt.embd_scale         = true;
    s.opt.ffn_gelu           = true;
    s.opt.n_swa              = 4;
    s.opt.swa_pattern        = 6;
    s.opt.swa_symmetric      = true;
    s.opt.rope_freq_base_swa = 1000.0f;
    // Gives the dense projections a width of their own. The foreign form drops the four keys that
    // state the widths, which leaves the tensor shapes as the source for them.
    s.opt.dense_out          = 48;
    s.tied_output            = true;
}

// From layer 1 on a dense block beside 8 routed experts whose gate and up are one tensor.
void gemma4_own(tiny_model_spec & s) {
    s.arch                   = "gemma4";
    s.n_layer                = 6;
    s.opt.gemma4             = true;
    s.opt.ffn_gelu           = true;
    s.opt.n_swa              = 5;
    // One flag per layer, so the list has to stay as long as n_layer.
    s.opt.swa_flags          = { 1, 1, 0, 1, 1, 0 };
    s.opt.gemma4_head_swa    = 8;
    s.opt.rope_freq_base_swa = 500.0f;
    s.n_expert               = 8;
    s.n_expert_used          = 2;
    s.opt.n_dense_lead       = 1;
    // Makes the kit write gate and up experts as one ffn_gate_up_exps tensor, the form that
    // split_gate_up_exps looks for and takes apart.
    s.opt.gemma4_fused_exps  = true;
}

// Serves the olmo3 row: the tensors are used unchanged there and nothing but the architecture and
// its key prefix moves.
void olmo2_own(tiny_model_spec & s) {
    s.arch              = "olmo2";
    s.opt.rope_type     = 2;
    s.opt.no_pre_norms  = true;
    s.opt.post_norms    = true;
    s.opt.qk_norm_rows  = true;
}

void gpt_oss_own(tiny_model_spec & s) {
    s.arch          = "gpt-oss";
    s.n_layer       = 4;
    s.opt.rope_type = 2;
    s.n_expert      = 8;
    s.n_expert_used = 2;
    // The key repeats the width the expert tensors have. The foreign form drops it, so the
    // translated file has to get the same number from the shape of the gate tensor.
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    s.opt.n_swa               = 5;
    s.opt.swa_pattern         = 2;
    s.opt.attn_sinks          = true;
    s.opt.attn_out_bias       = true;
    s.opt.post_attention_norm = true;
    s.opt.moe_biases          = true;
    s.opt.moe_swiglu_oai      = true;
    s.opt.moe_gating          = 3;
    s.opt.moe_unnormed        = true;
    kv_str(s, "gpt-oss.rope.scaling.type", "yarn");
    kv_str(s, "tokenizer.zarn.pre", "gpt-4o");
}

void lfm2_own(tiny_model_spec & s) {
    s.arch               = "lfm2";
    s.n_layer            = 4;
    s.opt.shortconv      = 3;
    // One entry per layer, four for n_layer = 4.
    s.opt.layer_heads_kv = { 0, 2, 0, 2 };
    s.opt.qk_norm        = true;
    s.opt.rope_type      = 2;
    // The foreign form has no pre-tokenizer key. Naming it here fixes what the translated
    // vocabulary has to behave like.
    kv_str(s, "tokenizer.zarn.pre", "lfm2");
}

void laguna_own(tiny_model_spec & s) {
    s.arch          = "laguna";
    s.opt.rope_type = 2;
    s.n_layer       = 3;
    s.n_expert      = 8;
    s.n_expert_used = 2;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    s.opt.attn_gate      = 2;
    s.opt.qk_norm        = true;
    s.opt.n_dense_lead   = 1;
    s.opt.moe_gating     = 2;
    s.opt.moe_probs_bias = true;
    s.opt.moe_unnormed   = true;
    s.opt.n_ff_shexp     = s.n_ff;
    // States as a key what n_dense_lead = 1 states in the spec; the two have to agree, or the
    // loader would look for routed experts in a layer that was written dense.
    kv_u32(s, "leading_dense_block_count", 1);
}

void mistral3_own(tiny_model_spec & s) {
    s.arch          = "mistral3";
    s.n_expert      = 8;
    s.n_expert_used = 2;
    // Dropped again by the foreign form, so the translation has to arrive at the same tokenisation
    // without being told the name.
    kv_str(s, "tokenizer.zarn.pre", "tekken");
}

void deepseek2_ocr_own(tiny_model_spec & s) {
    s.arch              = "deepseek2-ocr";
    // As in gemma3_own, the epsilon is left out of the foreign file, and this value has to equal
    // the one the translation falls back on.
    s.rms_eps           = 1e-6f;
    s.n_expert          = 8;
    s.n_expert_used     = 2;
    s.opt.n_dense_lead  = 1;
    // The shared experts' width is tied to expert_shared_count below. The foreign form drops both
    // that count and the expert width, but the shapes still hold the ratio: 2 * n_ff over n_ff
    // gives back 2.
    s.opt.n_ff_shexp    = 2 * s.n_ff;
    s.opt.moe_unnormed  = true;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_count", 2);
    kv_u32(s, "leading_dense_block_count", 1);
    s.n_head_kv     = s.n_head;
    s.opt.rope_type = 2;
}

void nemotron_h_moe_own(tiny_model_spec & s) {
    s.arch               = "nemotron_h_moe";
    s.opt.ssm            = 2;
    s.opt.ssm_dt_rank    = 8;
    s.opt.ssm_n_group    = 2;
    s.n_layer            = 4;
    s.opt.single_blocks  = true;
    s.opt.rope_type      = -1;
    s.opt.ffn_relu_sqr   = true;
    // the routed layer is layer 1, where the store's files have their first latent projection
    s.opt.layer_heads_kv = { 0, 0, 2, 0 };
    // Read together with layer_heads_kv, one entry per layer: layer 1 has a feed-forward width of
    // 128, layer 2 has key/value heads, and layers 0 and 3 have neither. Both lists need n_layer =
    // 4 entries.
    s.opt.layer_ff       = { 0, 128, 0, 0 };
    s.n_expert           = 8;
    s.n_expert_used      = 2;
    s.opt.moe_gating     = 2;
    s.opt.moe_probs_bias = true;
    s.opt.moe_unnormed   = true;
    s.opt.n_ff_shexp     = 48;
    s.opt.moe_latent     = 16;
    kv_u32(s, "expert_feed_forward_length", 128);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
    // The same number as moe_latent above. The foreign form drops the key, which leaves the latent
    // projections' shapes to tell the width.
    kv_u32(s, "moe_latent_size", 16);
}

void glm4_own(tiny_model_spec & s) {
    s.arch                  = "glm4";
    // Makes the kit write gate and up as one tensor, the form split_gate_up expects when it builds
    // the foreign file.
    s.opt.ffn_fused_gate_up = true;
    s.opt.post_norms        = true;
    // The foreign form writes "glm4" under the same key. The vocabulary comparison then demands
    // that the two names lead to the same tokenisation.
    kv_str(s, "tokenizer.zarn.pre", "chatglm-bpe");
}

void vomba4_own(tiny_model_spec & s) {
    s.arch          = "vomba4";
    s.n_layer       = 4;
    s.n_expert      = 8;
    s.n_expert_used = 2;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    s.opt.moe_layer_step       = 2;
    s.opt.moe_weight_before    = true;
    s.opt.moe_gating           = 2;
    s.opt.moe_unnormed         = true;
    s.opt.n_ff_shexp           = s.n_ff;
    s.opt.n_swa                = 8192;
    s.opt.swa_pattern          = 4;
    s.opt.swa_chunked          = true;
    s.opt.rope_skip            = 4;
    s.opt.attn_temp_scale      = 0.1f;
    s.opt.attn_temp_floor      = 8192;
    s.opt.attn_temp_offset     = 1.0f;
    s.opt.attn_temp_unrotated  = true;
    s.opt.qk_unit_norm_rotated = true;
    // Repeats moe_layer_step as a key. Both have to name the same step, since one decides which
    // layers are written with experts and the other tells the loader.
    kv_u32(s, "interleave_moe_layer_step", 2);
}

void qwen3next_own(tiny_model_spec & s) {
    s.arch = "qwen3next";
    // Runs after arch is set and before the lines below, which overrule part of what it leaves in
    // the spec. Calling it last would undo them.
    tiny_model_spec_qwen35(s, 4, 2);
    s.opt.delta_fused_in = true;
    s.opt.rope_type      = 2;
    // Clears the rope sections, so that the rope type of 2 set above stands without them.
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = 0;
    }
    s.n_expert        = 8;
    s.n_expert_used   = 2;
    s.opt.n_ff_shexp  = 48;
    s.opt.shexp_gated = true;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_feed_forward_length", 48);
}

void qwen35_own(tiny_model_spec & s) {
    s.arch = "qwen35";
    tiny_model_spec_qwen35(s, 4, 2);
}

// Latent keys and values of rank 16 on the key-only cache, a query latent of rank 24, heads of 16 of
// which the last 8 rotate; a dense lead layer, then routed experts beside 2 shared ones.
void deepseek2_own(tiny_model_spec & s) {
    s.arch              = "deepseek2";
    // With heads of 16 this makes 64 / 16 = 4 heads, the number the glm4moelite row writes as
    // head_count_kv in the foreign file.
    s.n_embd            = 64;
    s.n_layer           = 3;
    s.n_expert          = 8;
    s.n_expert_used     = 2;
    s.opt.n_dense_lead  = 1;
    s.opt.n_ff_shexp    = 2 * s.n_ff;
    s.opt.moe_unnormed  = true;
    s.n_head_kv         = s.n_head;
    s.opt.n_lora_kv     = 16;
    s.opt.n_lora_q      = 24;
    s.opt.n_rot_latent  = 8;
    s.opt.latent_split  = true;
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_count", 2);
    kv_u32(s, "leading_dense_block_count", 1);
    // Equals n_rot_latent: the number of values in each head that are rotated. The key and the
    // spec field have to stay the same.
    kv_u32(s, "rope.dimension_count", 8);
    kv_u32(s, "attention.kv_lora_rank", 16);
    kv_u32(s, "attention.q_lora_rank", 24);
    kv_u32(s, "expert_group_count", 1);
    kv_u32(s, "expert_group_used_count", 1);
    kv_str(s, "tokenizer.zarn.pre", "glm4");
}

// Heads of 128 so that the store's fixed sections (24, 20, 20) fit; two deepstack layers.
void qwen3vl_own(tiny_model_spec & s) {
    s.arch            = "qwen3vl";
    s.opt.rope_type   = 40;
    s.opt.head_dim    = 128;
    s.opt.qk_norm     = true;
    s.n_layer         = 3;
    s.opt.n_deepstack = 2;
    // 24 + 20 + 20 + 0 = 64, half the head width of 128, as rotation works on pairs of values. The
    // foreign form drops the sections key, so the numbers here must be the ones the translation
    // fills in.
    const int32_t sec[4] = { 24, 20, 20, 0 };
    for (int k = 0; k < 4; ++k) {
        s.opt.rope_sections[k] = sec[k];
    }
}

// The gemma3n decoder over an SPM vocabulary with byte tokens and unused slots.
void gemma3n_own(tiny_model_spec & s) {
    s.arch                   = "gemma3n";
    s.opt.gemma3n            = true;
    s.opt.rope_type          = 2;
    s.opt.n_swa              = 5;
    s.opt.swa_pattern        = 5;
    s.opt.rope_freq_base_swa = 1000.0f;
    s.n_layer                = 12;
    s.n_head                 = 2;
    s.n_head_kv              = 1;
    s.n_ff                   = 32;
    s.tied_output            = true;
    vocab_fixture fx;
    vocab_fixture_add_spm_specials(fx);
    // The unused slots are given type 1 here and another type by gemma3n_foreign, which the
    // translation has to turn back.
    fx.add("<unused0>", 1);
    fx.add("<unused1>", 1);
    // The three bytes E2 96 81 are the mark an SPM vocabulary uses for a leading space. The
    // literals are split after it because the a of the next piece would be read as one more digit
    // of the hex escape.
    for (const char * w : { "\xE2\x96\x81" "a", "\xE2\x96\x81" "the", "ab", "b", "\xE2\x96\x81" "Hello" }) {
        fx.add(w, 1, -1.0f);
    }
    with_vocab(s, fx);
}

// A BERT encoder over a unigram vocabulary whose character map folds a full-width a and x.
void bert_charsmap_own(tiny_model_spec & s) {
    s.arch = "bert";
    tiny_model_spec_bert(s);
    // Looks for the unigram entry among the fixtures and ignores the other kinds. The row depends
    // on one being there: without it the spec would keep the vocabulary it has and
    // charsmap_as_base64_chars would find no map to rewrite.
    for (const auto & [kind, fx] : vocab_fixture_each_type()) {
        if (kind == "ugm") {
            // Copied because the fixture in the collection is const and the character map is added
            // to it here.
            vocab_fixture mapped = fx;
            // One entry shrinks the text (three bytes to one), the other grows it (one byte to
            // two), so a map that was decoded wrongly shows up in the tokenised samples.
            mapped.charsmap      = vocab_fixture_charsmap({ { "\xEF\xBD\x81", "a" }, { "x", "ab" } });
            with_vocab(s, mapped);
        }
    }
}

// A Vomba 3 vocabulary: byte-level BPE, fillers up to its special tokens from 128000, eos and eot
// the end of a turn.
void vomba3_own(tiny_model_spec & s) {
    s.arch        = "vomba";
    s.tied_output = true;
    vocab_fixture fx;
    fx.model = "gpt2";
    fx.pre   = "vomba-bpe";
    vocab_fixture_add_byte_level(fx);
    // C4 A0 is how a byte-level vocabulary writes a leading space.
    for (const char * w : { "ab", "\xC4\xA0" "the", "\xC4\xA0" "a", "He", "llo" }) {
        vocab_fixture_add_bpe_piece(fx, w);
    }
    // Fills the list up to id 127999, so that the first special token added below gets id 128000.
    // The byte-level tokens and pieces added before take the low ids.
    while (fx.tokens.size() < 128000) {
        fx.add("<f" + std::to_string(fx.tokens.size()) + ">");
    }
    // The order fixes the ids: counting from 128000, <|end_of_text|> is 128001 and <|eot_id|>, the
    // tenth, is 128009. The placeholders exist just to keep that numbering.
    for (const char * w : { "<|begin_of_text|>", "<|end_of_text|>", "<|reserved_2|>", "<|reserved_3|>", "<|reserved_4|>",
                            "<|reserved_5|>", "<|start_header_id|>", "<|end_header_id|>", "<|reserved_8|>", "<|eot_id|>" }) {
        fx.add(w, 3);
    }
    // Both eos and eot are 128009 here. The foreign form has no eot key and an eos of 128001, and
    // has to end up with the same vocabulary as this.
    fx.u32_keys = { { "tokenizer.zarn.bos_token_id", 128000 },
                    { "tokenizer.zarn.eos_token_id", 128009 },
                    { "tokenizer.zarn.eot_token_id", 128009 } };
    with_vocab(s, fx);
}

// ---------------------------------------------------------------------------------------------
// the store's conventions of each family

void drop_key(tiny_written_form & f, const std::string & key) { vorf_remove_key(f.kv, key.c_str()); }

// Moves a key of any scalar or array type to another name.
void move_key(tiny_written_form & f, const std::string & from, const std::string & to) {
    const int64_t id = vorf_find_key(f.kv, from.c_str());
    if (id < 0) {
        // A key that is not there stops the test with its name. Skipping it quietly would leave a
        // file that no longer has the form the row describes.
        throw std::runtime_error("no key " + from);
    }
    // The value travels through a container that holds this one key, which is then merged back.
    // The value has to be in it before the old key is removed, because the getters read from f.kv.
    vorf_context * one = vorf_init_empty();
    switch (vorf_get_kv_type(f.kv, id)) {
        case VORF_TYPE_UINT32:  vorf_set_val_u32(one, to.c_str(), vorf_get_val_u32(f.kv, id)); break;
        case VORF_TYPE_FLOAT32: vorf_set_val_f32(one, to.c_str(), vorf_get_val_f32(f.kv, id)); break;
        case VORF_TYPE_BOOL:    vorf_set_val_bool(one, to.c_str(), vorf_get_val_bool(f.kv, id)); break;
        case VORF_TYPE_STRING:  vorf_set_val_str(one, to.c_str(), vorf_get_val_str(f.kv, id)); break;
        case VORF_TYPE_ARRAY:
            vorf_set_arr_data(one, to.c_str(), vorf_get_arr_type(f.kv, id), vorf_get_arr_data(f.kv, id),
                              vorf_get_arr_n(f.kv, id));
            break;
        // The temporary container is freed before throwing, as nothing else would release it.
        default: vorf_free(one); throw std::runtime_error("cannot move " + from);
    }
    vorf_remove_key(f.kv, from.c_str());
    vorf_set_kv(f.kv, one);
    vorf_free(one);
}

// ssm_dt.bias as the store names it.
void bare_ssm_dt(tiny_written_form & f) {
    for (tiny_tensor_entry & e : f.tensors) {
        const std::string tail = ".ssm_dt.bias";
        // The size test comes first because the offset size() - tail.size() would wrap around for
        // a shorter name.
        if (e.name.size() > tail.size() && e.name.compare(e.name.size() - tail.size(), tail.size(), tail) == 0) {
            // Cuts the five characters of ".bias", so blk.0.ssm_dt.bias becomes blk.0.ssm_dt.
            e.name.resize(e.name.size() - 5);
        }
    }
}

// Returns copies of a string array, so that the caller can overwrite the key afterwards. The key
// has to exist: there is no check on the index.
std::vector<std::string> str_values(const tiny_written_form & f, const char * key) {
    const int64_t            id = vorf_find_key(f.kv, key);
    std::vector<std::string> out;
    for (size_t i = 0; i < vorf_get_arr_n(f.kv, id); ++i) {
        out.push_back(vorf_get_arr_str(f.kv, id, i));
    }
    return out;
}

// T has to be the type the elements are stored in, since the raw data is reinterpreted and not
// converted: float for scores, int32_t for token types, uint8_t for the character map. The values
// are copied out before the caller rewrites the key.
template <typename T> std::vector<T> arr_values(const tiny_written_form & f, const char * key) {
    const int64_t id = vorf_find_key(f.kv, key);
    const T *     p  = (const T *) vorf_get_arr_data(f.kv, id);
    return std::vector<T>(p, p + vorf_get_arr_n(f.kv, id));
}

// The setter wants an array of C strings, so pointers into v are collected for the duration of the
// call.
void set_strs(tiny_written_form & f, const char * key, const std::vector<std::string> & v) {
    std::vector<const char *> p;
    for (const std::string & t : v) {
        p.push_back(t.c_str());
    }
    vorf_set_arr_str(f.kv, key, p.data(), p.size());
}

// gemma3n as the store writes it: the embedding and token list longer than the per-layer table, byte
// and unused tokens of other types, only eos 1 listed.
void gemma3n_foreign(tiny_written_form & f) {
    tiny_tensor_entry & embd = f.at("token_embd.weight");
    const size_t        row  = embd.bytes.size() / (size_t) embd.ne[1];
    embd.bytes.insert(embd.bytes.end(), embd.bytes.begin(), embd.bytes.begin() + (long) (2 * row));
    // The two rows that come on top of the per-layer table's match the two soft tokens added to
    // the token list below. The translation has to cut both back to the table's row count.
    embd.ne[1] += 2;
    std::vector<std::string> toks  = str_values(f, "tokenizer.zarn.tokens");
    std::vector<float>       score = arr_values<float>(f, "tokenizer.zarn.scores");
    std::vector<int32_t>     types = arr_values<int32_t>(f, "tokenizer.zarn.token_type");
    // rfind with position 0 tests whether the token starts with the text. The metadata test shows
    // what the translation makes of such tokens: <0x0A> comes out as 6 and <unused3> as 1.
    for (size_t i = 0; i < toks.size(); ++i) {
        if (toks[i].rfind("<0x", 0) == 0) {
            types[i] = 1;
        } else if (toks[i].rfind("<unused", 0) == 0) {
            types[i] = 5;
        }
    }
    // Tokens, scores and types grow together, because the three arrays are indexed by the same
    // token id.
    for (const char * extra : { "<image_soft_token>", "<audio_soft_token>" }) {
        toks.push_back(extra);
        score.push_back(0.0f);
        types.push_back(3);
    }
    set_strs(f, "tokenizer.zarn.tokens", toks);
    vorf_set_arr_data(f.kv, "tokenizer.zarn.scores", VORF_TYPE_FLOAT32, score.data(), score.size());
    vorf_set_arr_data(f.kv, "tokenizer.zarn.token_type", VORF_TYPE_INT32, types.data(), types.size());
    vorf_set_val_str(f.kv, "tokenizer.zarn.model", "gemma3n");
    const int32_t eos[1] = { 1 };
    vorf_set_arr_data(f.kv, "tokenizer.zarn.eos_token_ids", VORF_TYPE_INT32, eos, 1);
}

// The character map as the store writes it: its base64 text, one character per array element.
void charsmap_as_base64_chars(tiny_written_form & f) {
    const std::vector<uint8_t> bytes = arr_values<uint8_t>(f, "tokenizer.zarn.precompiled_charsmap");
    static const char *        abc   = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string>   chars;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        // Number of bytes in this group, 1 to 3. They are packed from the top of a 24-bit value,
        // with zero bits in place of absent bytes.
        const uint32_t n    = std::min<size_t>(3, bytes.size() - i);
        uint32_t       bits = (uint32_t) bytes[i] << 16;
        bits |= n > 1 ? (uint32_t) bytes[i + 1] << 8 : 0;
        bits |= n > 2 ? (uint32_t) bytes[i + 2] : 0;
        for (uint32_t k = 0; k < 4; ++k) {
            // n bytes give n + 1 letters, the rest is padding. The single byte 0x61 makes bits =
            // 0x610000: the first six bits are 24, a Y, the next six are 16, a Q, and then come
            // two = signs. Each character becomes an array element of its own.
            chars.push_back(k <= n ? std::string(1, abc[(bits >> (18 - 6 * k)) & 63]) : std::string("="));
        }
    }
    set_strs(f, "tokenizer.zarn.precompiled_charsmap", chars);
}

// One row of the text tests: how our file is specified, how the same weights are rewritten in the
// store's form, and which signs the translation leaves in the log. The two texts at the end have
// defaults, so most rows stop at why.
struct family_case {
    const char *                           family;
    // Fills a default spec; the kit writes our own file from it and the foreign file starts from
    // the same weights.
    std::function<void(tiny_model_spec &)> own;
    tiny_foreign_conventions               foreign;
    // Selects final states instead of logits in outputs().
    bool                                   encoder;
    const char *                           why;
    const char *                           op = nullptr; // the load operation the file needs, if any
    // Searched for in the log of the foreign load, and its absence is checked with the switch off.
    // The bert row needs a different text and passes a null op just to reach this field.
    const char *                           sign = "detected "; // the log line the translation leaves
};

const std::vector<family_case> & family_rows() {
    // Built on first use and kept for the whole run. row_of hands out references into it, so it
    // has to be static.
    static const std::vector<family_case> rows = {
        { "gemma3", gemma3_own,
          [](tiny_written_form & f) {
              move_key(f, "gemma3.rope.freq_base", "gemma3.rope.global.freq_base");
              move_key(f, "gemma3.rope.freq_base_swa", "gemma3.rope.local.freq_base");
              // Besides testing the fallback value, the absent epsilon helps to tell the file from
              // ours: the metadata test has a gemma3 file with an epsilon and no other tell-tale,
              // and it is left alone.
              drop_key(f, "gemma3.attention.layer_norm_rms_epsilon");
              // a longer token list than the embedding has rows
              std::vector<std::string> toks;
              // Two names more than the embedding has rows, so the translation has to shorten the
              // list to the rows.
              for (int64_t i = 0; i < f.at("token_embd.weight").ne[1] + 2; ++i) {
                  toks.push_back("<t" + std::to_string(i) + ">");
              }
              std::vector<const char *> ptrs;
              for (const std::string & t : toks) {
                  ptrs.push_back(t.c_str());
              }
              vorf_set_arr_str(f.kv, "tokenizer.zarn.tokens", ptrs.data(), ptrs.size());
              add_encoder_tensor(f, "v.blk.0.attn_q.weight");
              add_encoder_tensor(f, "mm.input_projection.weight");
          },
          false, "global/local rope bases, no norm epsilon, extra tokens, the vision encoder in the file" },
        { "gemma-embedding", gemma_embedding_own,
          [](tiny_written_form & f) {
              // Has to come first, since the keys dropped below are named with the gemma3 prefix
              // that this gives them.
              f.move_arch("gemma-embedding", "gemma3");
              for (const char * k : { "dense_2_feat_in", "dense_2_feat_out", "dense_3_feat_in", "dense_3_feat_out" }) {
                  drop_key(f, std::string("gemma3.") + k);
              }
              f.rename("dense_2.weight", "dense.0.weight");
              f.rename("dense_3.weight", "dense.1.weight");
              f.rename("output_norm.weight", "norm.weight");
          },
          true, "gemma3 keys, dense projections by number and widths from their shapes, the norm's bare name" },
        { "gemma4", gemma4_own,
          [](tiny_written_form & f) {
              // The split form is what the translation has to put together again while loading.
              // The row therefore names the operation it expects to see in the log.
              split_gate_up_exps(f);
              add_encoder_tensor(f, "v.blk.0.attn_q.weight");
              add_encoder_tensor(f, "a.blk.0.attn_q.weight");
          },
          false, "gate and up experts apart, interleaved per expert while loading; vision and audio in the file",
          "gemma4 MoE gate/up interleave" },
        { "olmo3", olmo2_own, [](tiny_written_form & f) { f.move_arch("olmo2", "olmo3"); }, false,
          "olmo3 keys over olmo2 layers" },
        { "gpt-oss", gpt_oss_own,
          [](tiny_written_form & f) {
              f.move_arch("gpt-oss", "gptoss");
              // The key already carries the new prefix, because move_arch ran on the line before.
              drop_key(f, "gptoss.expert_feed_forward_length");
              // Matching on a part of the name changes weight and bias tensors alike, in one call
              // for the whole model.
              f.rename_containing(".attn_output", ".attn_out");
              f.rename_containing(".attn_sinks.weight", ".attn_sinks");
              f.rename_containing(".post_attention_norm", ".ffn_norm");
          },
          false, "gptoss keys, attn_out, bare sinks, ffn_norm names, expert width from the gate" },
        { "lfm2", lfm2_own,
          [](tiny_written_form & f) {
              f.rename("token_embd_norm.weight", "output_norm.weight");
              drop_key(f, "tokenizer.zarn.pre");
          },
          false, "the final norm under the output norm's name" },
        { "laguna", laguna_own, [](tiny_written_form & f) { f.rename_containing(".attn_gate.weight", ".attn_g.weight"); },
          false, "attn_g for the attention gate" },
        { "mistral3", mistral3_own,
          [](tiny_written_form & f) {
              drop_key(f, "tokenizer.zarn.pre");
              add_encoder_tensor(f, "v.patch_conv.weight");
          },
          false, "the encoder in the file, no pre-tokenizer name" },
        { "deepseekocr", deepseek2_ocr_own,
          [](tiny_written_form & f) {
              f.move_arch("deepseek2-ocr", "deepseekocr");
              // Three keys the loader needs are taken away here and on the next lines. The epsilon
              // has to come from a default, the expert width and the shared count from the shapes
              // of the tensors.
              drop_key(f, "deepseekocr.attention.layer_norm_rms_epsilon");
              drop_key(f, "deepseekocr.expert_feed_forward_length");
              drop_key(f, "deepseekocr.expert_shared_count");
              add_encoder_tensor(f, "s.blk.0.attn.qkv.weight");
              add_encoder_tensor(f, "v.blk.0.attn_qkv.weight");
          },
          false, "expert widths and shared count from the tensors, the default epsilon, SAM and CLIP in the file" },
        { "nemotron_h_omni", nemotron_h_moe_own,
          [](tiny_written_form & f) {
              f.move_arch("nemotron_h_moe", "nemotron_h_omni");
              drop_key(f, "nemotron_h_omni.moe_latent_size");
              // A key of the vision encoder under the text model's prefix. The metadata test
              // checks that such a key is not carried over to the text architecture's prefix.
              vorf_set_val_u32(f.kv, "nemotron_h_omni.vision.block_count", 2);
              f.rename_containing(".ffn_latent_down", ".ffn_latent_in");
              f.rename_containing(".ffn_latent_up", ".ffn_latent_out");
              add_encoder_tensor(f, "v.blk.0.attn_qkv.weight");
              add_encoder_tensor(f, "a.blk.0.attn_qkv.weight");
          },
          false, "the omni file's text side: latent names and width, vision and audio in the file" },
        { "glmocr", glm4_own,
          [](tiny_written_form & f) {
              f.move_arch("glm4", "glmocr");
              // The 2 has to match the number of layers the kit writes; glm4_own leaves n_layer at
              // the spec's default.
              split_gate_up(f, 2);
              // The dot at the end limits the match to the complete name part, which a pattern
              // without it would not do.
              f.rename_containing(".attn_output.", ".attn_out.");
              f.rename_containing(".post_attention_norm.", ".post_attn_norm.");
              f.rename_containing(".post_ffw_norm.", ".post_ffn_norm.");
              vorf_set_val_str(f.kv, "tokenizer.zarn.pre", "glm4");
              add_encoder_tensor(f, "v.blk.0.attn_qkv.weight");
          },
          false, "gate and up apart, fused while loading; the post-norm names", "concat sources" },
        { "vomba4", vomba4_own, [](tiny_written_form & f) { add_encoder_tensor(f, "v.patch_embedding.weight"); }, false,
          "the vision encoder in the file" },
        { "glm4moelite", deepseek2_own,
          [](tiny_written_form & f) {
              f.move_arch("deepseek2", "glm4moelite");
              // the store keeps the per-head sizes and head count, not the latent cache's
              vorf_set_val_u32(f.kv, "glm4moelite.attention.key_length",
                               vorf_get_val_u32(f.kv, vorf_find_key(f.kv, "glm4moelite.attention.key_length_mla")));
              // These values are read from the _mla keys, so this has to happen before the loop
              // below drops them.
              vorf_set_val_u32(f.kv, "glm4moelite.attention.value_length",
                               vorf_get_val_u32(f.kv, vorf_find_key(f.kv, "glm4moelite.attention.value_length_mla")));
              // The head count of the 64-wide model with heads of 16. In the metadata test the
              // translation turns the count into 1, as the latent cache holds one set of keys for
              // the whole layer.
              vorf_set_val_u32(f.kv, "glm4moelite.attention.head_count_kv", 4);
              for (const char * k : { "attention.key_length_mla", "attention.value_length_mla", "expert_group_count",
                                      "expert_group_used_count" }) {
                  drop_key(f, std::string("glm4moelite.") + k);
              }
              drop_key(f, "tokenizer.zarn.pre");
          },
          false, "per-head key sizes and head count in place of the latent cache's, no expert groups" },
        { "qwen3vl", qwen3vl_own,
          [](tiny_written_form & f) {
              drop_key(f, "qwen3vl.rope.dimension_sections");
              drop_key(f, "qwen3vl.n_deepstack_layers");
              // What the text model needs from this list is its length, 2, which equals
              // n_deepstack in qwen3vl_own. The values lie beyond the three layers of the tiny
              // model, so a translation that used them as text layers would fail here.
              const int32_t deepstack[2] = { 5, 11 };
              vorf_set_arr_data(f.kv, "qwen3vl.vision.deepstack_visual_indexes", VORF_TYPE_INT32, deepstack, 2);
              add_encoder_tensor(f, "v.blk.0.attn_qkv.weight");
              add_encoder_tensor(f, "mm.0.weight");
          },
          false, "no rope sections (the fixed ones), deepstack count from the vision indexes, the encoder in the file" },
        { "gemma3n", gemma3n_own, gemma3n_foreign, false,
          "embedding and tokens past the per-layer table's rows, byte and unused tokens retyped, another model name" },
        { "bert", bert_charsmap_own, charsmap_as_base64_chars, true, "the character map as base64 characters", nullptr,
          "converted tokenizer precompiled charsmap to byte array" },
        { "vomba", vomba3_own,
          [](tiny_written_form & f) {
              drop_key(f, "tokenizer.zarn.pre");
              drop_key(f, "tokenizer.zarn.eot_token_id");
              // Points eos at <|end_of_text|> and, with eot dropped, leaves nothing in the keys
              // that names <|eot_id|>; the translation has to find it in the token list.
              vorf_set_val_u32(f.kv, "tokenizer.zarn.eos_token_id", 128001);
          },
          false, "a Vomba 3 vocabulary without pre-tokenizer or eot, eos the end of text" },
        { "qwen3next", qwen3next_own, bare_ssm_dt, false, "ssm_dt without .bias" },
        { "qwen35", qwen35_own,
          [](tiny_written_form & f) {
              bare_ssm_dt(f);
              vorf_set_val_bool(f.kv, "qwen35.rope.mrope_interleaved", true);
              add_encoder_tensor(f, "v.blk.0.attn_qkv.weight");
          },
          false, "ssm_dt without .bias, the vision encoder in the file" },
    };
    return rows;
}

// Starts from a fresh default spec on every call, so rows cannot influence one another.
tiny_model_spec spec_of(const family_case & c) {
    tiny_model_spec s;
    c.own(s);
    return s;
}

} // namespace

// For each family, one set of weights is written twice, in our form and in the store's. The plain
// file gives the reference outputs and vocabulary; the foreign one has to be recognised in the log
// and then give the same results bit for bit.
TEST(foreign_store, text_families_compute_as_our_own_files) {
    for (const family_case & c : family_rows()) {
        SCOPED_TRACE(testing::Message() << c.family << ": " << c.why);
        const tiny_model_spec spec = spec_of(c);
        // Both files come from this one object, so a difference in the outputs can only stem from
        // the form they were written in.
        tiny_model            m(spec);
        // Declared before the models, so the files are removed after the models that were loaded
        // from them have been freed.
        tmp_file              own("own"), foreign("foreign");
        ASSERT_TRUE(m.write(own.path));
        ASSERT_TRUE(m.write_foreign(foreign.path, c.foreign));

        // Declared outside the block so that the model outlives the log capture; it is needed for
        // the reference outputs and the vocabulary.
        model_ptr a;
        {
            // A capture of its own, closed before the next one opens, keeps the lines of our own
            // file's load out of the log that is searched for the translation's message.
            log_capture own_log;
            a = load(own.path);
            ASSERT_TRUE(a) << "our own file must load";
            EXPECT_FALSE(own_log.contains("detected ")) << "our own file is not taken for a foreign one";
        }
        const std::vector<float> want = outputs(a.get(), c.encoder);
        // outputs() reports failure as an empty vector, so without this check a pair of failed
        // runs would pass as equal.
        ASSERT_FALSE(want.empty());

        log_capture log;
        model_ptr   b = load(foreign.path);
        ASSERT_TRUE(b) << log.text;
        EXPECT_TRUE(log.contains(c.sign)) << "the translation says which family it applied";
        // Set for the rows whose tensors have to be assembled while loading. Such tensors do not
        // exist in the file as they are needed, so the file cannot simply be mapped, and the
        // second message confirms that mapping was turned off.
        if (c.op != nullptr) {
            EXPECT_TRUE(log.contains(std::string("compat tensor transform: op=") + c.op)) << "produced while loading";
            EXPECT_TRUE(log.contains("compat patch disabled mmap for transformed text tensors"));
        }
        const std::vector<float> got = outputs(b.get(), c.encoder);
        // Has to stop the case on a mismatch, because the loop below indexes got with want's size.
        ASSERT_EQ(got.size(), want.size());
        size_t diff = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            // Compares bits, not values: 0.0 and -0.0 count as different and equal NaN patterns as
            // the same. There is no tolerance, since a mere change of file form must not alter a
            // single bit.
            diff += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
        }
        EXPECT_EQ(diff, 0u) << "outputs differing from our own file's";
        const std::string want_vocab = vocab_summary(a.get()), got_vocab = vocab_summary(b.get());
        if (want_vocab != got_vocab) {
            // Finds the first differing character and prints 120 characters from 40 before it. A
            // difference at 100 prints from 60, one at 25 from the start.
            size_t at = 0;
            while (at < want_vocab.size() && at < got_vocab.size() && want_vocab[at] == got_vocab[at]) {
                ++at;
            }
            const size_t from = at > 40 ? at - 40 : 0;
            ADD_FAILURE() << "the vocabulary differs from our own file's at " << at << ":\n  ours:    "
                          << want_vocab.substr(from, 120) << "\n  foreign: " << got_vocab.substr(from, 120);
        }
    }
}

// The counterpart of the test above: the same foreign files with the switch off. The message that
// announces the translation has to stay away, and the file must not give our own file's results.
TEST(foreign_store, switch_at_zero_translates_nothing) {
    // Covers the loads of our own files too, which shows that those do not depend on the
    // translation.
    compat_env off("0");
    for (const family_case & c : family_rows()) {
        SCOPED_TRACE(testing::Message() << c.family << ": " << c.why);
        tiny_model m(spec_of(c));
        tmp_file   own("own"), foreign("foreign");
        ASSERT_TRUE(m.write(own.path));
        ASSERT_TRUE(m.write_foreign(foreign.path, c.foreign));
        model_ptr a = load(own.path);
        ASSERT_TRUE(a) << "our own file loads with the switch off";
        log_capture log;
        model_ptr   b = load(foreign.path);
        EXPECT_FALSE(log.contains(c.sign)) << "no family is detected";
        // Both outcomes are accepted: the untranslated file may be refused, or it may load. If it
        // loads, the outputs or, failing that, the vocabulary have to differ; a failed run counts
        // as different, being empty.
        if (b) {
            EXPECT_TRUE(outputs(b.get(), c.encoder) != outputs(a.get(), c.encoder) ||
                        vocab_summary(b.get()) != vocab_summary(a.get()))
                << "the foreign file, untranslated, must not pass for our own";
        }
    }
}

namespace {

// Finds a row by its family name, for tests that reuse a row's file. An unknown name throws, so a
// misspelt one cannot pass for an empty case. The reference stays valid because the table is
// static.
const family_case & row_of(const char * family) {
    for (const family_case & c : family_rows()) {
        if (std::strcmp(c.family, family) == 0) {
            return c;
        }
    }
    throw std::runtime_error(std::string("no row ") + family);
}

// The absolute offset of a tensor's data in a written file.
size_t data_offset_in(const std::string & path, const std::string & name) {
    // Reads the header and the tensor list without allocating or loading data, which is all the
    // offset calculation needs.
    vorf_init_params p = { /*.no_alloc =*/ true, /*.ctx =*/ nullptr };
    vorf_context *   c = vorf_init_from_file(path.c_str(), p);
    const int64_t    id = vorf_find_tensor(c, name.c_str());
    // Tensor offsets count from the start of the data section, so the section's own offset is
    // added. A name that is not in the file gives 0.
    const size_t     off = id < 0 ? 0 : vorf_get_data_offset(c) + vorf_get_tensor_offset(c, id);
    vorf_free(c);
    return off;
}

// A file that is foreign in the usual way and then damaged. The damage comes in two stages: spoil
// changes the form before it is written, cut works on the finished file, which is how a truncated
// one is made.
struct refusal_case {
    const char *             family;   // the row whose file is spoiled
    tiny_foreign_conventions spoil;    // after the row's own conventions
    std::function<void(const std::string & path)> cut; // on the written file, may be null
    // The load error has to contain each of these texts, so that it names both the family and the
    // tensor or key at fault.
    std::vector<const char *> message; // texts the load error holds
    const char *             why;
};

} // namespace

TEST(foreign_store, unmappable_truncated_and_inconsistent_files_are_refused) {
    // Except for the truncated file, the damage leaves a well-formed container, so the refusal has
    // to come from checking the tensors against one another and not from the file parser.
    const refusal_case cases[] = {
        { "glmocr", [](tiny_written_form & f) { f.remove("blk.1.ffn_gate.weight"); }, nullptr,
          { "herdo-format glmocr file", "blk.1.ffn_up.weight" }, "a layer without its gate cannot be fused" },
        { "deepseekocr", [](tiny_written_form & f) { f.remove("blk.1.ffn_down_exps.weight"); }, nullptr,
          { "herdo-format deepseekocr file", "expert_feed_forward_length" },
          "no expert width to take from the missing expert tensor" },
        { "glmocr", [](tiny_written_form & f) {
              // the gate of layer 1 last in the file, so that the cut falls inside it
              tiny_tensor_entry g = f.at("blk.1.ffn_gate.weight");
              // g is a copy, so it outlives the removal and can be appended again as the last
              // entry.
              f.remove("blk.1.ffn_gate.weight");
              f.tensors.push_back(g);
          },
          [](const std::string & path) {
              // Leaves 8 bytes of the gate's data. The header and the tensor list are untouched,
              // so the file still opens and lists the tensor at its full size; just its data runs
              // past the end.
              ASSERT_EQ(truncate(path.c_str(), (off_t) (data_offset_in(path, "blk.1.ffn_gate.weight") + 8)), 0);
          },
          { "herdo-format glmocr file", "blk.1.ffn_gate.weight", "past the end of the file" },
          "a source the loader never indexes still lies within the file" },
        { "glmocr", [](tiny_written_form & f) {
              tiny_tensor_entry & g = f.at("blk.0.ffn_gate.weight");
              // rows_of returns a new entry before the assignment overwrites g, so using g as both
              // source and target works.
              g = rows_of(g, 0, g.ne[1] / 2, g.name);
          },
          nullptr, { "herdo-format glmocr file", "blk.0.ffn_up.weight", "could not be produced" },
          "a gate of half the rows does not fill the fused tensor" },
        { "gemma3n", [](tiny_written_form & f) {
              tiny_tensor_entry & e = f.at("token_embd.weight");
              // Four rows fewer than the per-layer table. Shortening the embedding to the table's
              // row count, which works for a longer one, has no meaning here.
              e = rows_of(e, 0, f.at("per_layer_token_embd.weight").ne[1] - 4, e.name);
          },
          nullptr, { "herdo-format gemma3n file", "token_embd.weight", "per_layer_token_embd.weight" },
          "an embedding shorter than the per-layer table cannot be cut to it: it would read its neighbour's bytes" },
    };
    for (const refusal_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.family << ": " << c.why);
        const family_case & row = row_of(c.family);
        tiny_model          m(spec_of(row));
        tmp_file            foreign("refused");
        // The row's own rewriting runs first, because spoil names tensors as they are after it:
        // blk.1.ffn_gate.weight exists only once the fused tensor has been split.
        ASSERT_TRUE(m.write_foreign(foreign.path, [&](tiny_written_form & f) {
            row.foreign(f);
            c.spoil(f);
        }));
        // An empty std::function stands for "no cut" and must not be called.
        if (c.cut) {
            c.cut(foreign.path);
        }
        log_capture log;
        model_ptr   b = load(foreign.path);
        EXPECT_FALSE(b) << "no partial model";
        // Keeps the last error line that reports the failed load. If there is none, err stays
        // empty and the checks below fail, printing what they looked for.
        std::string err;
        for (const std::string & l : log.at(ZARN_LOG_LEVEL_ERROR)) {
            if (l.find("error loading model") != std::string::npos) {
                err = l;
            }
        }
        for (const char * text : c.message) {
            EXPECT_NE(err.find(text), std::string::npos) << "'" << text << "' in: " << err;
        }
    }
}

namespace {

// A container built here, written, opened as the loader opens it and translated.
struct translated {
    // Takes a container through the same steps as a real file, without building a model: it is
    // filled by the callback, written, opened again and handed to the translation. The members
    // then show the rewritten keys and tensors. The path's tag is fixed, so one such object at a
    // time may exist.
    explicit translated(const std::function<void(vorf_context *, std::vector<tiny_tensor_entry> &)> & build)
        : file("meta") {
        vorf_context *                 kv = vorf_init_empty();
        std::vector<tiny_tensor_entry> t;
        build(kv, t);
        {
            // The form works on kv without owning it, so it lives in a block of its own and is
            // gone before kv is freed.
            tiny_written_form form(kv, std::move(t));
            if (!form.write(file.path)) {
                throw std::runtime_error("cannot write");
            }
        }
        vorf_free(kv);
        // With no_alloc the tensors in ctx have shapes and names but no data; produce() supplies
        // memory for one at a time.
        vorf_init_params p = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx };
        meta = vorf_init_from_file(file.path.c_str(), p);
        const int64_t id = vorf_find_key(meta, "general.architecture");
        arch     = id >= 0 ? vorf_get_val_str(meta, id) : "";
        // this serves as the owner under which skipped prefixes and load operations are
        // registered. arch is passed by reference and holds the new architecture afterwards, which
        // the checks compare.
        mmap_off = vomba_herdo_compat::translate_metadata(this, meta, ctx, arch, file.path);
    }
    ~translated() {
        // The registrations are kept under this object's address. Without this call a later object
        // at the same address, as in a loop that builds one per case, would inherit them.
        vomba_herdo_compat::forget(this);
        vorf_free(meta);
        zarn_free(ctx);
    }

    std::string str(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_STRING ? vorf_get_val_str(meta, id) : "<none>";
    }
    // The result is wider than the stored type, so -1 for an absent or differently typed key
    // cannot be mistaken for a value.
    int64_t u32(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_UINT32 ? (int64_t) vorf_get_val_u32(meta, id) : -1;
    }
    // NaN compares unequal to everything, so an expected value fails against an absent key without
    // a separate check.
    float f32(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_FLOAT32 ? vorf_get_val_f32(meta, id) : NAN;
    }
    // The elements of an integer array as 64-bit values; empty when not such an array.
    std::vector<int64_t> ints(const char * key) const {
        std::vector<int64_t> out;
        const int64_t id = vorf_find_key(meta, key);
        if (id < 0 || vorf_get_kv_type(meta, id) != VORF_TYPE_ARRAY) {
            return out;
        }
        for (size_t i = 0; i < vorf_get_arr_n(meta, id); ++i) {
            // The element type decides how the raw bytes are read. A type other than these three
            // gives an empty result, the same as an absent key.
            switch (vorf_get_arr_type(meta, id)) {
                case VORF_TYPE_INT32:  out.push_back(((const int32_t *) vorf_get_arr_data(meta, id))[i]); break;
                case VORF_TYPE_UINT32: out.push_back(((const uint32_t *) vorf_get_arr_data(meta, id))[i]); break;
                case VORF_TYPE_UINT8:  out.push_back(((const uint8_t *) vorf_get_arr_data(meta, id))[i]); break;
                default: return {};
            }
        }
        return out;
    }
    // VORF_TYPE_COUNT is no real element type, so it can stand for "no such array".
    vorf_type arr_type(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_ARRAY ? vorf_get_arr_type(meta, id) : VORF_TYPE_COUNT;
    }
    bool has_tensor(const char * name) const { return zarn_get_tensor(ctx, name) != nullptr; }
    // Asks by name alone: the tensor need not be in the file, and several checks use invented
    // names to test a prefix.
    bool skipped(const char * name) const { return vomba_herdo_compat::should_skip_tensor(this, name); }
    // Four sizes are returned, unused ones being 1, so an expected shape has to be written in
    // full, as in { 2, 6, 2, 1 }.
    std::vector<int64_t> ne(const char * name) const {
        const zarn_tensor * t = zarn_get_tensor(ctx, name);
        return t == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(t->ne, t->ne + 4);
    }
    // Runs the tensor's load operation into host memory; empty when none is registered.
    std::vector<uint8_t> produce(const char * name) const {
        zarn_tensor * t = zarn_get_tensor(ctx, name);
        if (t == nullptr) {
            return {};
        }
        std::vector<uint8_t> buf(zarn_nbytes(t));
        // The tensor has no memory of its own here, so it is pointed at buf for the call and put
        // back afterwards; otherwise it would keep pointing at a buffer that no longer exists. An
        // operation is used up by running it, so a second call for the same tensor would return
        // nothing.
        void * saved = t->data;
        t->data      = buf.data();
        const bool ok = vomba_herdo_compat::maybe_load_text_tensor(this, t, 0);
        t->data      = saved;
        return ok ? buf : std::vector<uint8_t>{};
    }

    tmp_file       file;
    zarn_context * ctx  = nullptr;
    vorf_context * meta = nullptr;
    std::string    arch;
    bool           mmap_off = false;
};

tiny_tensor_entry f32_tensor(const std::string & name, std::vector<int64_t> ne, float base = 0.0f) {
    // Builds a tensor whose elements count up from base in storage order. Each value then tells
    // which element it was, so the rearranging tests can see where it went.
    int64_t n = 1;
    for (int64_t d : ne) {
        n *= d;
    }
    std::vector<uint8_t> bytes((size_t) n * 4);
    for (int64_t i = 0; i < n; ++i) {
        const float v = base + (float) i;
        memcpy(bytes.data() + 4 * i, &v, 4);
    }
    return { name, ZARN_TYPE_F32, ne, bytes };
}

// Like set_strs, but for a bare container, since the metadata cases have no tiny_written_form at
// hand.
void str_arr(vorf_context * kv, const char * key, const std::vector<std::string> & v) {
    std::vector<const char *> p;
    for (const std::string & s : v) {
        p.push_back(s.c_str());
    }
    vorf_set_arr_str(kv, key, p.data(), p.size());
}

void i32_arr(vorf_context * kv, const char * key, const std::vector<int32_t> & v) {
    vorf_set_arr_data(kv, key, VORF_TYPE_INT32, v.data(), v.size());
}

using build_fn = std::function<void(vorf_context *, std::vector<tiny_tensor_entry> &)>;

// A small container and the checks on what the translation made of it; why names the rule under
// test and appears in failure output.
struct meta_case {
    const char *                            why;
    build_fn                                build;
    std::function<void(const translated &)> check;
};

} // namespace

// Feeds the translation small containers that hold little more than the keys and tensors one rule
// looks at. Several cases come in pairs, one on either side of a condition, to show where the rule
// stops applying.
TEST(foreign_store, text_metadata_is_rewritten_family_by_family) {
    const meta_case cases[] = {
        { "a charsmap of single characters becomes its base64-decoded bytes",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "bert");
              vorf_set_val_str(kv, "tokenizer.zarn.model", "t5");
              // Y is 24 and Q is 16 in base64: 24 << 2 | 16 >> 4 = 97 = 0x61. The two = signs mark
              // that there is one byte only.
              str_arr(kv, "tokenizer.zarn.precompiled_charsmap", { "Y", "Q", "=", "=" });
          },
          [](const translated & t) {
              EXPECT_EQ(t.arr_type("tokenizer.zarn.precompiled_charsmap"), VORF_TYPE_UINT8);
              EXPECT_EQ(t.ints("tokenizer.zarn.precompiled_charsmap"), std::vector<int64_t>({ 0x61 }));
          } },
        { "a charsmap element of two characters leaves the key as it is",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "bert");
              vorf_set_val_str(kv, "tokenizer.zarn.model", "t5");
              // The rule wants one character per element, so an element of two makes it a
              // different kind of array.
              str_arr(kv, "tokenizer.zarn.precompiled_charsmap", { "YQ", "=" });
          },
          [](const translated & t) { EXPECT_EQ(t.arr_type("tokenizer.zarn.precompiled_charsmap"), VORF_TYPE_STRING); } },
        { "a charsmap with a character outside the alphabet is not decoded",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "bert");
              vorf_set_val_str(kv, "tokenizer.zarn.model", "t5");
              str_arr(kv, "tokenizer.zarn.precompiled_charsmap", { "Y", " ", "Q" });
          },
          [](const translated & t) { EXPECT_EQ(t.arr_type("tokenizer.zarn.precompiled_charsmap"), VORF_TYPE_STRING); } },
        { "gemma3 with a context of 131072 gets linear rope scaling by 8 and the chat template",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma3");
              vorf_set_val_u32(kv, "gemma3.context_length", 131072);
              // Ten tokens, scores and types against an embedding of 8 rows: the three lists have
              // to be cut to the same length, or ids would no longer match across them.
              str_arr(kv, "tokenizer.zarn.tokens", std::vector<std::string>(10, "t"));
              const std::vector<float> scores(10, 0.5f);
              vorf_set_arr_data(kv, "tokenizer.zarn.scores", VORF_TYPE_FLOAT32, scores.data(), scores.size());
              i32_arr(kv, "tokenizer.zarn.token_type", std::vector<int32_t>(10, 1));
              ts.push_back(f32_tensor("token_embd.weight", { 4, 8 }));
          },
          [](const translated & t) {
              for (const char * k : { "tokenizer.zarn.tokens", "tokenizer.zarn.scores", "tokenizer.zarn.token_type" }) {
                  EXPECT_EQ(vorf_get_arr_n(t.meta, vorf_find_key(t.meta, k)), 8u) << k << " cut to the embedding's rows";
              }
              EXPECT_EQ(t.str("gemma3.rope.scaling.type"), "linear");
              EXPECT_EQ(t.f32("gemma3.rope.scaling.factor"), 8.0f);
              EXPECT_EQ(t.str("tokenizer.chat_template").size(), 594u);
              EXPECT_TRUE(t.skipped("v.blk.0.attn_q.weight"));
          } },
        { "gemma3 with a context of 131071 and its own template keeps both",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma3");
              // One below the context length of the previous case, which marks the edge at which
              // the rope scaling is added.
              vorf_set_val_u32(kv, "gemma3.context_length", 131071);
              vorf_set_val_str(kv, "tokenizer.chat_template", "mine");
              ts.push_back(f32_tensor("token_embd.weight", { 4, 8 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.str("gemma3.rope.scaling.type"), "<none>");
              EXPECT_EQ(t.str("tokenizer.chat_template"), "mine");
          } },
        { "gemma3 with its epsilon and no other tell-tale is ours",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma3");
              // With the epsilon present nothing in the file points to the store, so no template
              // is added and no prefix is skipped.
              vorf_set_val_f32(kv, "gemma3.attention.layer_norm_rms_epsilon", 1e-6f);
              ts.push_back(f32_tensor("token_embd.weight", { 4, 8 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.str("tokenizer.chat_template"), "<none>");
              EXPECT_FALSE(t.skipped("v.x"));
          } },
        { "gemma3 with dense projections is gemma-embedding and gets no gemma3 fixes",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma3");
              vorf_set_val_u32(kv, "gemma3.context_length", 2048);
              // This key has to disappear on the way: it is not carried over to the new prefix,
              // while the context length is.
              vorf_set_val_bool(kv, "gemma3.attention.causal", false);
              // The shapes supply the width keys: dense.0 with { 4, 12 } gives an output width of
              // 12 and dense.1 with { 12, 4 } an input width of 12.
              ts.push_back(f32_tensor("dense.0.weight", { 4, 12 }));
              ts.push_back(f32_tensor("dense.1.weight", { 12, 4 }));
              ts.push_back(f32_tensor("norm.weight", { 4 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.arch, "gemma-embedding");
              EXPECT_EQ(t.u32("gemma-embedding.context_length"), 2048);
              EXPECT_EQ(t.u32("gemma3.context_length"), 2048) << "the old keys stay";
              EXPECT_EQ(t.u32("gemma-embedding.dense_2_feat_out"), 12);
              EXPECT_EQ(t.u32("gemma-embedding.dense_3_feat_in"), 12);
              EXPECT_EQ(vorf_find_key(t.meta, "gemma-embedding.attention.causal"), -1);
              EXPECT_TRUE(t.has_tensor("dense_2.weight") && t.has_tensor("dense_3.weight") &&
                          t.has_tensor("output_norm.weight"));
              EXPECT_EQ(t.str("tokenizer.chat_template"), "<none>");
          } },
        { "gemma3n: byte and unused tokens typed, vocabulary cut to the per-layer rows, eos 106 added",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma3n");
              // Five tokens against four rows in the per-layer table, so the last token, "c", has
              // to go from the list and the types, and the embedding has to lose a row.
              str_arr(kv, "tokenizer.zarn.tokens", { "a", "<0x0A>", "<unused3>", "b", "c" });
              i32_arr(kv, "tokenizer.zarn.token_type", { 1, 1, 1, 1, 1 });
              i32_arr(kv, "tokenizer.zarn.eos_token_ids", { 1 });
              ts.push_back(f32_tensor("token_embd.weight", { 2, 5 }));
              ts.push_back(f32_tensor("per_layer_token_embd.weight", { 2, 4 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.ne("token_embd.weight")[1], 4);
              // The byte token changes from 1 to 6, the unused one comes out as 1, and the fifth
              // entry is cut.
              EXPECT_EQ(t.ints("tokenizer.zarn.token_type"), std::vector<int64_t>({ 1, 6, 1, 1 }));
              EXPECT_EQ(t.ints("tokenizer.zarn.eos_token_ids"), std::vector<int64_t>({ 1, 106 }));
              EXPECT_EQ(t.str("tokenizer.zarn.model"), "vomba");
          } },
        { "qwen3vl without dimension sections gets the fixed ones and its deepstack count",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "qwen3vl");
              // Three indexes, hence the count of 3 expected below; their values do not enter it.
              i32_arr(kv, "qwen3vl.vision.deepstack_visual_indexes", { 8, 16, 24 });
          },
          [](const translated & t) {
              EXPECT_EQ(t.ints("qwen3vl.rope.dimension_sections"), std::vector<int64_t>({ 24, 20, 20, 0 }));
              EXPECT_EQ(t.u32("qwen3vl.n_deepstack_layers"), 3);
          } },
        { "qwen25vl becomes qwen2vl with its three mrope sections and a zero",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "qwen25vl");
              // The file gives three sections and the target key holds four, so a zero fills the
              // last place.
              i32_arr(kv, "qwen25vl.rope.mrope_section", { 16, 24, 24 });
          },
          [](const translated & t) {
              EXPECT_EQ(t.arch, "qwen2vl");
              EXPECT_EQ(t.ints("qwen2vl.rope.dimension_sections"), std::vector<int64_t>({ 16, 24, 24, 0 }));
          } },
        { "glm4moelite maps onto deepseek2's latent attention keys; eot from the non-negative eos ids",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "glm4moelite");
              vorf_set_val_u32(kv, "glm4moelite.attention.kv_lora_rank", 512);
              vorf_set_val_u32(kv, "glm4moelite.rope.dimension_count", 64);
              vorf_set_val_u32(kv, "glm4moelite.attention.key_length", 576);
              // The negative id is passed over, which leaves 7 and 9; the second of these is
              // expected as eot.
              i32_arr(kv, "tokenizer.zarn.eos_token_ids", { -1, 7, 9 });
          },
          [](const translated & t) {
              EXPECT_EQ(t.arch, "deepseek2");
              // The plain sizes describe the latent cache: the value is the kv_lora_rank of 512
              // and the key that plus the 64 rotated dimensions, 576. The two _mla sizes below
              // both hold the 576 the file gave as its per-head key length.
              EXPECT_EQ(t.u32("deepseek2.attention.key_length"), 576);
              EXPECT_EQ(t.u32("deepseek2.attention.value_length"), 512);
              EXPECT_EQ(t.u32("deepseek2.attention.key_length_mla"), 576);
              EXPECT_EQ(t.u32("deepseek2.attention.value_length_mla"), 576);
              EXPECT_EQ(t.u32("deepseek2.attention.head_count_kv"), 1);
              EXPECT_EQ(t.u32("tokenizer.zarn.eot_token_id"), 9);
              // -1 means the key does not exist: two usable ids are enough for eot but set no eom.
              EXPECT_EQ(t.u32("tokenizer.zarn.eom_token_id"), -1);
          } },
        { "a Vomba 3 file with the tokenizer gap ends with eos, eot and eos ids 128009",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "vomba");
              // 128010 entries, so that index 128009 is the last one and can hold the end-of-turn
              // token.
              std::vector<std::string> toks(128010, "x");
              toks[128009] = "<|eot_id|>";
              str_arr(kv, "tokenizer.zarn.tokens", toks);
              vorf_set_val_str(kv, "tokenizer.chat_template", "<|start_header_id|>{{ m }}");
              vorf_set_val_u32(kv, "tokenizer.zarn.eos_token_id", 128001);
          },
          [](const translated & t) {
              EXPECT_EQ(t.u32("tokenizer.zarn.eos_token_id"), 128009);
              EXPECT_EQ(t.u32("tokenizer.zarn.eot_token_id"), 128009);
              EXPECT_EQ(t.ints("tokenizer.zarn.eos_token_ids"), std::vector<int64_t>({ 128009 }));
              EXPECT_EQ(t.str("tokenizer.zarn.pre"), "vomba-bpe");
          } },
        { "a Vomba 3 file with a sound eos id and its own pre-tokenizer is left alone",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "vomba");
              std::vector<std::string> toks(128010, "x");
              toks[128009] = "<|eot_id|>";
              str_arr(kv, "tokenizer.zarn.tokens", toks);
              vorf_set_val_str(kv, "tokenizer.chat_template", "<|start_header_id|>{{ m }}");
              // The same file as in the case above except that eos already is 128009 and a
              // pre-tokenizer is named. Neither is to be replaced, and no list of eos ids is to be
              // added.
              vorf_set_val_u32(kv, "tokenizer.zarn.eos_token_id", 128009);
              vorf_set_val_str(kv, "tokenizer.zarn.pre", "smaug-bpe");
          },
          [](const translated & t) {
              EXPECT_EQ(t.str("tokenizer.zarn.pre"), "smaug-bpe");
              EXPECT_EQ(t.ints("tokenizer.zarn.eos_token_ids"), std::vector<int64_t>{});
          } },
        { "nemotron_h_omni without experts becomes nemotron_h and keeps its vision keys to itself",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "nemotron_h_omni");
              // The expert count decides between the two text architectures: with 0 it is
              // nemotron_h, with experts nemotron_h_moe as in the family table.
              vorf_set_val_u32(kv, "nemotron_h_omni.expert_count", 0);
              vorf_set_val_u32(kv, "nemotron_h_omni.block_count", 4);
              vorf_set_val_u32(kv, "nemotron_h_omni.vision.block_count", 2);
              ts.push_back(f32_tensor("v.blk.0.attn_q.weight", { 2, 2 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.arch, "nemotron_h");
              EXPECT_EQ(t.u32("nemotron_h.block_count"), 4);
              EXPECT_EQ(t.u32("nemotron_h.vision.block_count"), -1);
              EXPECT_TRUE(t.skipped("a.blk.0.x") && t.skipped("v.blk.0.attn_q.weight"));
          } },
        { "qwen3next per-layer KV heads collapse to their largest; ssm_dt gets .bias",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "qwen3next");
              // u32() answers -1 for an array, so the check also proves that the list was replaced
              // by a single number, the largest entry, 2.
              i32_arr(kv, "qwen3next.attention.head_count_kv", { 0, 2, 0, 2 });
              ts.push_back(f32_tensor("blk.0.ssm_dt", { 4 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.u32("qwen3next.attention.head_count_kv"), 2);
              EXPECT_TRUE(t.has_tensor("blk.0.ssm_dt.bias"));
          } },
        { "gpt-oss: the expert width from the gate, the old key readable under the new prefix",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gptoss");
              vorf_set_val_u32(kv, "gptoss.context_length", 4096);
              // The second size of a gate tensor is the number of rows per expert, here 6, which
              // is the expert width expected below.
              ts.push_back(f32_tensor("blk.0.ffn_gate_exps.weight", { 4, 6, 2 }));
              ts.push_back(f32_tensor("blk.0.attn_out.weight", { 2, 2 }));
          },
          [](const translated & t) {
              EXPECT_EQ(t.arch, "gpt-oss");
              EXPECT_EQ(t.u32("gpt-oss.context_length"), 4096);
              EXPECT_EQ(t.u32("gpt-oss.expert_feed_forward_length"), 6);
              EXPECT_TRUE(t.has_tensor("blk.0.attn_output.weight"));
          } },
    };
    for (const meta_case & c : cases) {
        SCOPED_TRACE(c.why);
        // A new object for each case; its destructor removes the file and the registrations before
        // the next one starts.
        translated t(c.build);
        c.check(t);
    }
}

namespace {

std::vector<float> as_floats(const std::vector<uint8_t> & b) {
    std::vector<float> v(b.size() / 4);
    // memcpy must not be given a null pointer even for a length of 0, and data() of an empty
    // vector may be null.
    if (!v.empty()) {
        memcpy(v.data(), b.data(), b.size());
    }
    return v;
}

// The expected counterpart of f32_tensor: n values counting up from base.
std::vector<float> iota(int64_t n, float base) {
    std::vector<float> v((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        v[(size_t) i] = base + (float) i;
    }
    return v;
}

// Joins expected runs in the order the transformed tensor should hold them.
std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto & p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

} // namespace

// Here the load operations are really run: produce() reads from the written file and the result is
// compared with the order the elements should have. Counting values make a wrong offset or a
// swapped part visible.
TEST(foreign_store, transformed_tensors_hold_the_stored_data_rearranged) {
    {
        SCOPED_TRACE("gemma4 gate and up experts interleave per expert into one tensor; a scaled layer stays apart");
        translated t([](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
            vorf_set_val_str(kv, "general.architecture", "gemma4");
            vorf_set_val_str(kv, "tokenizer.zarn.model", "vomba");
            vorf_set_val_u32(kv, "gemma4.block_count", 2);
            for (int il = 0; il < 2; ++il) {
                const std::string b = "blk." + std::to_string(il) + ".";
                // Two experts of 3 rows with 2 values, 6 values per expert. Gates count from 0 and
                // ups from 100, so the origin of each value can be read off it.
                ts.push_back(f32_tensor(b + "ffn_gate_exps.weight", { 2, 3, 2 }, 0.0f));
                ts.push_back(f32_tensor(b + "ffn_up_exps.weight", { 2, 3, 2 }, 100.0f));
                ts.push_back(f32_tensor(b + "ffn_gate_inp.per_expert_scale", { 2 }));
            }
            // Layer 1 differs from layer 0 in this one tensor, and that alone has to keep its gate
            // and up experts apart.
            ts.push_back(f32_tensor("blk.1.ffn_gate_exps.scale", { 1 }));
        });
        EXPECT_TRUE(t.mmap_off);
        EXPECT_EQ(t.str("tokenizer.zarn.model"), "gemma4");
        EXPECT_EQ(t.ne("blk.0.ffn_gate_up_exps.weight"), std::vector<int64_t>({ 2, 6, 2, 1 }));
        // The up tensor's data is read as part of the fused tensor, so the loader must not ask for
        // it separately.
        EXPECT_TRUE(t.skipped("blk.0.ffn_up_exps.weight"));
        // Expert 0 comes first with its gate (0 to 5) and its up rows (100 to 105), then expert 1
        // with 6 to 11 and 106 to 111. Putting one whole tensor behind the other would give 0 to
        // 11 first.
        EXPECT_EQ(as_floats(t.produce("blk.0.ffn_gate_up_exps.weight")),
                  concat({ iota(6, 0.0f), iota(6, 100.0f), iota(6, 6.0f), iota(6, 106.0f) }));
        EXPECT_TRUE(t.has_tensor("blk.1.ffn_gate_exps.weight")) << "a layer with a scale companion is not merged";
        EXPECT_TRUE(t.has_tensor("blk.0.ffn_down_exps.scale") && t.has_tensor("blk.1.ffn_down_exps.scale"));
    }
    {
        SCOPED_TRACE("qwen35 MTP layer moves after the text blocks, its norms f32 plus one");
        translated t([](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
            vorf_set_val_str(kv, "general.architecture", "qwen35");
            vorf_set_val_u32(kv, "qwen35.block_count", 2);
            ts.push_back(f32_tensor("blk.0.attn_norm.weight", { 4 }));
            ts.push_back(f32_tensor("blk.1.attn_norm.weight", { 4 }));
            ts.push_back(f32_tensor("mtp.layers.0.input_layernorm.weight", { 4 }));
            // Starts at -1, so that adding one gives 0, 1, 2, 3.
            ts.push_back(f32_tensor("mtp.layers.0.post_attention_norm.weight", { 4 }, -1.0f));
            ts.push_back(f32_tensor("mtp.fc.weight", { 4, 8 }));
            ts.push_back(f32_tensor("mtp.pre_fc_norm_embedding.weight", { 4 }, 0.5f));
        });
        EXPECT_TRUE(t.mmap_off);
        // Two text blocks, 0 and 1, and the extra layer behind them as block 2: the count goes
        // from 2 to 3.
        EXPECT_EQ(t.u32("qwen35.block_count"), 3);
        EXPECT_EQ(t.u32("qwen35.nextn_predict_layers"), 1);
        EXPECT_TRUE(t.has_tensor("blk.2.input_layernorm.weight"));
        EXPECT_TRUE(t.produce("blk.2.input_layernorm.weight").empty()) << "not a norm by its name: moved as stored";
        EXPECT_EQ(as_floats(t.produce("blk.2.post_attention_norm.weight")), iota(4, 0.0f));
        // Stored from 0.5 upwards, so the shifted norm counts up from 1.5.
        EXPECT_EQ(as_floats(t.produce("blk.2.nextn.enorm.weight")), iota(4, 1.5f));
        EXPECT_TRUE(t.has_tensor("blk.2.nextn.eh_proj.weight"));
        EXPECT_TRUE(t.skipped("mtp.anything"));
    }
    {
        SCOPED_TRACE("qwen35moe MTP experts concatenate in expert order; a gap in the numbering merges nothing");
        translated t([](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
            vorf_set_val_str(kv, "general.architecture", "qwen35moe");
            ts.push_back(f32_tensor("blk.0.attn_norm.weight", { 4 }));
            // Expert 1 is written before expert 0 to show that the number in the name decides the
            // order, not the place in the file.
            ts.push_back(f32_tensor("mtp.layers.0.mlp.experts.1.up_proj.weight", { 2, 3 }, 10.0f));
            ts.push_back(f32_tensor("mtp.layers.0.mlp.experts.0.up_proj.weight", { 2, 3 }, 0.0f));
            ts.push_back(f32_tensor("mtp.layers.0.mlp.experts.0.gate_proj.weight", { 2, 3 }));
            // Experts 0 and 2 without a 1: merging them would put expert 2 in the place of expert
            // 1, so no merged gate tensor is to appear.
            ts.push_back(f32_tensor("mtp.layers.0.mlp.experts.2.gate_proj.weight", { 2, 3 }));
        });
        // The file has no block count. One text block is found through its tensors, and the extra
        // layer makes it 2.
        EXPECT_EQ(t.u32("qwen35moe.block_count"), 2);
        EXPECT_EQ(t.ne("blk.1.ffn_up_exps.weight"), std::vector<int64_t>({ 2, 3, 2, 1 }));
        EXPECT_EQ(as_floats(t.produce("blk.1.ffn_up_exps.weight")), concat({ iota(6, 0.0f), iota(6, 10.0f) }));
        EXPECT_FALSE(t.has_tensor("blk.1.ffn_gate_exps.weight"));
    }
    {
        SCOPED_TRACE("qwen35 MTP without any text block cannot be placed: nothing moves");
        translated t([](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
            vorf_set_val_str(kv, "general.architecture", "qwen35");
            ts.push_back(f32_tensor("mtp.layers.0.input_layernorm.weight", { 4 }));
        });
        // Without a text block there is no number to place the layer behind, so the key is not
        // written and the tensor keeps its name.
        EXPECT_EQ(t.u32("qwen35.nextn_predict_layers"), -1);
        EXPECT_TRUE(t.has_tensor("mtp.layers.0.input_layernorm.weight"));
        EXPECT_FALSE(t.mmap_off);
    }
}

namespace {

std::vector<uint8_t> f32_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 4);
    if (!v.empty()) {
        memcpy(b.data(), v.data(), b.size());
    }
    return b;
}

// Converts each value to half precision. The values used by the tests, small integers and 0.5, are
// exact in it, so the expected results need no rounding.
std::vector<uint8_t> f16_bytes(const std::vector<float> & v) {
    std::vector<uint8_t> b(v.size() * 2);
    for (size_t i = 0; i < v.size(); ++i) {
        const zarn_fp16_t h = zarn_fp32_to_fp16(v[i]);
        memcpy(b.data() + 2 * i, &h, 2);
    }
    return b;
}

// Describes where a transform finds its input in the file. ne needs four entries, since the
// element count is their product; offset and size are in bytes.
source source_of(zarn_type type, std::vector<int64_t> ne, size_t offset, size_t size) {
    source s;
    s.type   = type;
    s.ne     = ne;
    s.n      = ne[0] * ne[1] * ne[2] * ne[3];
    s.offset = offset;
    s.size   = size;
    return s;
}

struct transform_case {
    const char *         why;
    std::vector<uint8_t> stored; // the file's bytes
    // Builds the transform when the case runs, so that the table holds no ready-made operations.
    std::function<transform_fn()> make;
    size_t               dst_size;
    std::vector<float>   want; // empty: the transform fails
};

} // namespace

TEST(foreign_store, transforms_fill_exactly_their_destination) {
    // The permutation case has 2 heads of 4 rows: rows 0 1 2 3 become 0 2 1 3, and the second head
    // the same from 4 on. The resampling case puts the old corners 0, 2, 4, 6 in the new corners
    // and their mean, 3, in the middle. The failing cases cover a destination of the wrong size, a
    // grid other than the stored one and a read past the end.
    const transform_case cases[] = {
        { "the add-one shift of f32 norms", f32_bytes({ -1.0f, 0.0f, 0.5f }),
          [] { return add_one_shift(source_of(ZARN_TYPE_F32, { 3, 1, 1, 1 }, 0, 12)); }, 12, { 0.0f, 1.0f, 1.5f } },
        { "the add-one shift converts f16 first", f16_bytes({ -1.0f, 0.0f, 0.5f }),
          [] { return add_one_shift(source_of(ZARN_TYPE_F16, { 3, 1, 1, 1 }, 0, 6)); }, 12, { 0.0f, 1.0f, 1.5f } },
        { "the add-one shift into a destination of another size fails", f32_bytes({ 1.0f, 2.0f }),
          [] { return add_one_shift(source_of(ZARN_TYPE_F32, { 2, 1, 1, 1 }, 0, 8)); }, 12, {} },
        // rows of one 4-byte value each, so that the rows read back as floats
        { "the Q/K permutation interleaves the halves of each head", f32_bytes(iota(8, 0.0f)),
          [] { return qk_row_permute(source_of(ZARN_TYPE_F16, { 2, 8, 1, 1 }, 0, 32), 8, 2, 4); }, 32,
          { 0, 2, 1, 3, 4, 6, 5, 7 } },
        { "temporal slice 0 of (a0 a1 b0 b1)", f16_bytes({ 1, 2, 3, 4 }),
          [] { return temporal_slice(source_of(ZARN_TYPE_F16, { 1, 1, 2, 2 }, 0, 8), 1, 1, 2, 0); }, 8, { 1, 3 } },
        { "temporal slice 1 of (a0 a1 b0 b1)", f16_bytes({ 1, 2, 3, 4 }),
          [] { return temporal_slice(source_of(ZARN_TYPE_F16, { 1, 1, 2, 2 }, 0, 8), 1, 1, 2, 1); }, 8, { 2, 4 } },
        { "resampling 2x2 to 3x3 keeps the corners and takes their mean in the centre", f32_bytes({ 0, 2, 4, 6 }),
          [] { return resample_positions(source_of(ZARN_TYPE_F32, { 1, 4, 1, 1 }, 0, 16), 1, 4, 3, 2); }, 36,
          { 0, 1, 2, 2, 3, 4, 4, 5, 6 } },
        { "resampling to one position takes the first", f32_bytes({ 5, 2, 4, 6 }),
          [] { return resample_positions(source_of(ZARN_TYPE_F32, { 1, 4, 1, 1 }, 0, 16), 1, 4, 1, 2); }, 4, { 5 } },
        { "resampling a grid of another size than stored fails", f32_bytes({ 0, 2, 4, 6 }),
          [] { return resample_positions(source_of(ZARN_TYPE_F32, { 1, 4, 1, 1 }, 0, 16), 1, 9, 3, 3); }, 36, {} },
        { "gate/up interleave into a destination of another size fails", f32_bytes({ 1, 2, 3, 4 }),
          [] { return interleave_gate_up(0, 8, 4, 2); }, 8, {} },
        { "a range past the end of the file fails the read", f32_bytes({ 1, 2 }),
          [] { return add_one_shift(source_of(ZARN_TYPE_F32, { 4, 1, 1, 1 }, 0, 16)); }, 16, {} },
        { "the zero fill reads nothing", {}, [] { return zero_fill(); }, 8, { 0, 0 } },
    };
    for (const transform_case & c : cases) {
        SCOPED_TRACE(c.why);
        tmp_file f("transform");
        {
            // The stream lives in a block of its own, so it is flushed and closed before the
            // transform opens the file.
            std::ofstream out(f.path, std::ios::binary);
            out.write((const char *) c.stored.data(), (std::streamsize) c.stored.size());
        }
        // Filled with a pattern that is neither zero nor an expected value, so bytes the transform
        // leaves out show up, in the zero fill above all.
        std::vector<uint8_t> dst(c.dst_size, 0xAB);
        const bool           ok = c.make()(f.path, dst.data(), dst.size());
        // An empty expectation stands for failure. What the destination holds afterwards is not
        // checked in that case.
        if (c.want.empty()) {
            EXPECT_FALSE(ok);
        } else {
            ASSERT_TRUE(ok);
            EXPECT_EQ(as_floats(dst), c.want);
        }
    }
}

// Calls the loader's hook directly on a single tensor, with operations registered by hand. This
// separates the bookkeeping (one use per operation, counters, log lines, owners) from the
// detection of families.
TEST(foreign_store, load_hooks_run_each_operation_once_and_report_failures) {
    // Just the address matters; it is the key under which operations are registered. The value is
    // never read.
    const int owner = 0;
    tmp_file  f("hooks");
    {
        std::ofstream out(f.path, std::ios::binary);
        const std::vector<uint8_t> b = f32_bytes({ 1, 2, 3, 4 });
        out.write((const char *) b.data(), (std::streamsize) b.size());
    }
    // a path registered for the owner, as a translation leaves it
    {
        vorf_context * m = vorf_init_empty();
        std::string    arch = "none";
        // An empty container with an unknown architecture is translated into nothing, but the call
        // records the file path for the owner, and the operations below need it to find their
        // input.
        vomba_herdo_compat::translate_metadata(&owner, m, nullptr, arch, f.path);
        vorf_free(m);
    }
    // no_alloc is false, so the tensor gets real memory inside this context and the hook has
    // somewhere to write to.
    zarn_init_params p = { 16 * zarn_tensor_overhead() + 1024, nullptr, false };
    zarn_context *   ctx = zarn_init(p);
    zarn_tensor *    t   = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, 4);
    zarn_set_name(t, "w");
    // Each scenario registers its own operation, because running one takes it off the list. The
    // tensor name stays "w" throughout.
    const auto op = [&](transform_fn fn) {
        LoadOp o;
        o.name      = "test op";
        o.transform = std::move(fn);
        register_load_op(&owner, "w", std::move(o));
    };
    {
        SCOPED_TRACE("an operation runs once; a second load of the name reads as stored");
        op(add_one_shift(source_of(ZARN_TYPE_F32, { 4, 1, 1, 1 }, 0, 16)));
        // The counters run on for the whole process and other tests add to them, so the increase
        // is checked and not the total.
        const totals before = transform_totals();
        log_capture log;
        EXPECT_TRUE(vomba_herdo_compat::maybe_load_text_tensor(&owner, t, 0));
        // The file holds 1, 2, 3, 4, and the shift adds one to each.
        EXPECT_EQ(std::vector<float>((float *) t->data, (float *) t->data + 4), std::vector<float>({ 2, 3, 4, 5 }));
        // False tells the loader that nothing was registered, and that it should read the tensor
        // as stored.
        EXPECT_FALSE(vomba_herdo_compat::maybe_load_text_tensor(&owner, t, 0));
        EXPECT_EQ(transform_totals().ops, before.ops + 1);
        EXPECT_EQ(transform_totals().bytes, before.bytes + 16);
        EXPECT_TRUE(log.contains("compat tensor transform: op=test op tensor=w bytes=16"));
    }
    {
        SCOPED_TRACE("a failing transform is logged and refuses the load");
        op([](const std::string &, uint8_t *, size_t) { return false; });
        log_capture log;
        // A failed transform has to throw: returning false would mean "read it as stored" and
        // would let wrong data through without a word.
        EXPECT_THROW(vomba_herdo_compat::maybe_load_text_tensor(&owner, t, 0), std::runtime_error);
        EXPECT_TRUE(log.contains("load_tensor_with_op: test op failed for w after "));
    }
    {
        SCOPED_TRACE("a host tensor without data has no destination");
        op(zero_fill());
        // The pointer is taken away to imitate a tensor without memory and put back after the
        // call.
        void * saved = t->data;
        t->data      = nullptr;
        log_capture log;
        EXPECT_THROW(vomba_herdo_compat::maybe_load_text_tensor(&owner, t, 0), std::runtime_error);
        t->data = saved;
        EXPECT_TRUE(log.contains("write_tensor_data: no destination for w (no buffer, no data)"));
    }
    {
        SCOPED_TRACE("another owner's operation of the same name is not taken");
        op(zero_fill());
        // Equal in value to owner but at another address, hence a different owner.
        const int other = 0;
        // The foreign owner asks first while the operation is still registered; after forget the
        // rightful one gets nothing either. In the reverse order the operation could already have
        // been used up.
        EXPECT_FALSE(vomba_herdo_compat::maybe_load_text_tensor(&other, t, 0));
        vomba_herdo_compat::forget(&owner);
        EXPECT_FALSE(vomba_herdo_compat::maybe_load_text_tensor(&owner, t, 0)) << "forgotten with its owner";
    }
    zarn_free(ctx);
}

TEST(foreign_store, switch_skip_prefixes_and_projector_width) {
    const int owner = 0;
    // Registered by hand, so no file or translation is needed to test the matching of names.
    add_skip_prefix(&owner, "v.");
    add_skip_prefix(&owner, "blk.1.ffn_gate.");
    struct row { const char * env; const char * name; bool skipped; const char * why; };
    const row rows[] = {
        { nullptr, "v.blk.0.attn_q.weight", true, "a prefix of the name" },
        { nullptr, "blk.10.ffn_gate.weight", false, "blk.1.ffn_gate. is no prefix of blk.10." },
        { nullptr, "blk.1.ffn_gate.weight", true, "the layer's own gate" },
        { "00", "v.x", true, "only the text 0 turns the switch off" },
        { "", "v.x", true, "empty is on" },
        { "0", "v.x", false, "0 turns every hook off" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // Lives for one turn of the loop, so each row starts from the environment the test began
        // with.
        compat_env env(r.env);
        EXPECT_EQ(vomba_herdo_compat::should_skip_tensor(&owner, r.name), r.skipped);
    }
    // Withdraws both prefixes. owner is a local variable, and whatever later sits at its address
    // must not find them.
    vomba_herdo_compat::forget(&owner);
    EXPECT_FALSE(vomba_herdo_compat::should_skip_tensor(&owner, "v.x")) << "forgotten with its owner";

    // The hook passes a width on for gemma4a alone among the types tried here; another type, a
    // null type or a width of 0 gives 0, and so does the switch at 0 below.
    EXPECT_EQ(vomba_herdo_compat::maybe_clip_mmproj_embd("gemma4a", 2560), 2560);
    EXPECT_EQ(vomba_herdo_compat::maybe_clip_mmproj_embd("gemma4v", 2560), 0);
    EXPECT_EQ(vomba_herdo_compat::maybe_clip_mmproj_embd(nullptr, 2560), 0);
    EXPECT_EQ(vomba_herdo_compat::maybe_clip_mmproj_embd("gemma4a", 0), 0);
    compat_env off("0");
    EXPECT_EQ(vomba_herdo_compat::maybe_clip_mmproj_embd("gemma4a", 2560), 0);
}

// ---------------------------------------------------------------------------------------------
// projectors: the store keeps the encoder in the model file under the model's architecture

namespace {

// The values of an f32 tensor rounded to half precision, kept as f32: what a promoted f16 tensor gives.
void round_f16(tiny_written_form & f, const std::string & name) {
    // Half precision cannot hold most f32 values: 0.1 becomes 0.0999755859375. Rounding our own
    // file's tensor the same way gives both files identical bits; without it the two encodings
    // would differ by rounding alone.
    tiny_tensor_entry & e = f.at(name);
    for (size_t i = 0; i + 4 <= e.bytes.size(); i += 4) {
        float v;
        memcpy(&v, e.bytes.data() + i, 4);
        v = zarn_fp16_to_fp32(zarn_fp32_to_fp16(v));
        memcpy(e.bytes.data() + i, &v, 4);
    }
}

// The encoder keys under the model's names; the projector keys the translation sets or injects dropped.
void foreign_encoder(tiny_written_form & f, const std::string & arch,
                     const std::vector<std::pair<std::string, std::string>> & moves,
                     const std::vector<std::string> & drops) {
    // Moves run before drops, and a key to be moved that does not exist throws. The caller's
    // spelling of the old names is thus checked against what the kit writes.
    for (const auto & m : moves) {
        move_key(f, m.first, m.second);
    }
    for (const std::string & d : drops) {
        vorf_remove_key(f.kv, d.c_str());
    }
    // Without these two keys nothing in the file says that it is a projector or of which type. The
    // translation has to conclude it from the architecture and the tensors.
    vorf_remove_key(f.kv, "clip.projector_type");
    vorf_remove_key(f.kv, "clip.has_vision_encoder");
    vorf_set_val_str(f.kv, "general.architecture", arch.c_str());
    // the text model beside the encoder
    f.tensors.push_back({ "token_embd.weight", ZARN_TYPE_F32, { 4, 2 }, std::vector<uint8_t>(32, 0) });
}

std::vector<std::pair<std::string, std::string>> vision_moves(const std::string & a, std::vector<std::string> suffixes) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const std::string & s : suffixes) {
        out.emplace_back("clip.vision." + s, a + ".vision." + s);
    }
    // The store has no key for the projector's output width. It equals the text model's embedding
    // width, so that key takes its place.
    out.emplace_back("clip.vision.projection_dim", a + ".embedding_length");
    return out;
}

struct projector_case {
    const char *                                 family;
    std::function<void(tiny_projector_spec &)>   spec;
    // A null function means that our own file is written as the kit makes it. The others round
    // tensors to half precision or switch the activation, so that the reference matches what the
    // foreign file can hold.
    tiny_foreign_conventions                     own;     // our conventions of the same weights (may be null)
    tiny_foreign_conventions                     foreign;
    const char *                                 why;
};

// Rows of an f16 matrix in the store's order of each head's rows: the even rows' halves, then the odd.
void unpermute_qk(tiny_tensor_entry & e, int64_t heads) {
    const int64_t rows = e.ne[1], d = rows / heads, half = d / 2;
    const size_t  row  = e.bytes.size() / (size_t) rows;
    std::vector<uint8_t> out(e.bytes.size());
    for (int64_t i = 0; i < rows; ++i) {
        const int64_t b   = i % d;
        // Within a head, even rows go to the first half and odd rows to the second. With d = 4 the
        // rows 0, 1, 2, 3 move to the places 0, 2, 1, 3. i - b is the head's first row. d has to
        // be even, which also makes i and b odd or even together.
        const int64_t src = (i - b) + b / 2 + (i % 2 == 1 ? half : 0);
        memcpy(out.data() + (size_t) src * row, e.bytes.data() + (size_t) i * row, row);
    }
    e.bytes = std::move(out);
}

// Our two f32 frame kernels (p, p, C, O) as one f16 tensor (p, p, 2, C O) of interleaved frames.
void merge_frames(tiny_written_form & f, const std::string & name) {
    // Copied, as both entries are removed from the form before the merged one is added.
    const tiny_tensor_entry a = f.at("v.patch_embd.weight"), b = f.at("v.patch_embd.weight.1");
    const int64_t           P = a.ne[0] * a.ne[1], C = a.ne[2], O = a.ne[3];
    // 2 frames of P * C * O values at 2 bytes each.
    std::vector<uint8_t>    out((size_t) (2 * P * C * O) * 2);
    for (int64_t o = 0; o < O; ++o) {
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t k = 0; k < P; ++k) {
                for (int s = 0; s < 2; ++s) {
                    float v;
                    // The source plane is c + o * C, and its two frames go to the planes 2 * plane
                    // and 2 * plane + 1. With C = 3, channel 0 of output 1 is plane 3 and lands in
                    // 6 and 7. Source offsets count 4 bytes per value, targets 2.
                    memcpy(&v, (s == 0 ? a : b).bytes.data() + 4 * (size_t) (P * (c + o * C) + k), 4);
                    // The reference files have these kernels rounded by round_f16, so the
                    // precision lost here is lost on both sides.
                    const zarn_fp16_t h = zarn_fp32_to_fp16(v);
                    memcpy(out.data() + 2 * (size_t) (P * (2 * (c + o * C) + s) + k), &h, 2);
                }
            }
        }
    }
    f.remove("v.patch_embd.weight");
    f.remove("v.patch_embd.weight.1");
    f.tensors.push_back({ name, ZARN_TYPE_F16, { a.ne[0], a.ne[1], 2, C * O }, out });
}

// Our fused qkv weights and biases of each block as separate q, k and v.
void split_qkv(tiny_written_form & f, uint32_t n_layer) {
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        const tiny_tensor_entry w = f.at(b + "attn_qkv.weight"), bias = f.at(b + "attn_qkv.bias");
        // A third of the fused rows belongs to each of q, k and v, stored in that order.
        const int64_t           n = w.ne[1] / 3;
        f.remove(b + "attn_qkv.weight");
        f.remove(b + "attn_qkv.bias");
        const char * parts[3] = { "attn_q", "attn_k", "attn_v" };
        for (int p = 0; p < 3; ++p) {
            f.tensors.push_back(rows_of(w, p * n, n, b + parts[p] + ".weight"));
            // A bias has a single dimension, so rows_of cannot cut it. It is sliced by value
            // instead, at 4 bytes each, which takes f32 biases for granted.
            tiny_tensor_entry e{ b + parts[p] + ".bias", bias.type, { n }, {} };
            e.bytes.assign(bias.bytes.begin() + (long) (p * n * 4), bias.bytes.begin() + (long) ((p + 1) * n * 4));
            f.tensors.push_back(e);
        }
    }
}

// Our gemma4v encoder as the store writes it inside a gemma4 model file: encoder keys under gemma4,
// no image size, mean or standard deviation, a half-precision patch kernel. The pooling factor stays:
// the tiny position table holds the kit's pooling of 2, the default 3 would not fit it.
void gemma4v_foreign(tiny_written_form & f) {
    // Rounding before the conversion changes nothing in the result here; it shows that this is the
    // tensor our own file has to round as well.
    round_f16(f, "v.patch_embd.weight");
    f.to_f16("v.patch_embd.weight");
    foreign_encoder(f, "gemma4",
                    vision_moves("gemma4", { "block_count", "embedding_length", "feed_forward_length",
                                             "attention.head_count", "attention.layer_norm_epsilon", "patch_size" }),
                    { "clip.use_gelu", "clip.vision.image_size", "clip.vision.image_mean", "clip.vision.image_std" });
}

// Our gemma4a encoder as the store writes it, beside the vision encoder of the same gemma4 model file
// (a file without one is not taken for a projector): the audio keys under gemma4, the store's names
// of the input projections and of each block's norms and relative-position projection.
void gemma4a_foreign(tiny_written_form & f) {
    const int64_t n_layer = vorf_get_val_u32(f.kv, vorf_find_key(f.kv, "clip.audio.block_count"));
    for (int64_t il = 0; il < n_layer; ++il) {
        const std::string b = "a.blk." + std::to_string(il) + ".";
        // The order of the renames matters: ln2 gives up its name here before attn_post_norm takes
        // it on the next line. The other way round two tensors would be called ln2.
        f.rename(b + "ln2.weight", b + "layer_pre_norm.weight");
        f.rename(b + "attn_post_norm.weight", b + "ln2.weight");
        f.rename(b + "attn_pre_norm.weight", b + "ln1.weight");
        f.rename(b + "attn_k_rel.weight", b + "linear_pos.weight");
    }
    // Again a chain: pre_encode.out moves away first, so that input_projection can take its name
    // below.
    f.rename("a.pre_encode.out.weight", "mm.a.fc.weight");
    f.rename("a.pre_encode.out.bias", "mm.a.fc.bias");
    f.rename("a.input_projection.weight", "a.pre_encode.out.weight");
    for (const char * k : { "block_count", "embedding_length", "feed_forward_length", "attention.head_count",
                            "attention.layer_norm_epsilon" }) {
        move_key(f, std::string("clip.audio.") + k, std::string("gemma4.audio.") + k);
    }
    // The audio projection's width becomes the text model's embedding width, and the vision
    // encoder built below reads it from there.
    move_key(f, "clip.audio.projection_dim", "gemma4.embedding_length");
    for (const char * k : { "clip.audio.num_mel_bins", "clip.projector_type", "clip.has_audio_encoder" }) {
        drop_key(f, k);
    }
    vorf_set_val_str(f.kv, "general.architecture", "gemma4");

    tiny_projector_spec vs;
    vs.proj     = "gemma4v";
    vs.n_mmproj = (uint32_t) vorf_get_val_u32(f.kv, vorf_find_key(f.kv, "gemma4.embedding_length"));
    tiny_projector vision(vs);
    tmp_file       scratch("vision-scratch");
    // The callback is the way to get at a finished form, so a file is written for the sake of it.
    // It is removed again at the end of the function.
    vision.write_foreign(scratch.path, [&](tiny_written_form & v) {
        gemma4v_foreign(v);
        // Names are gathered before anything is removed, because removing a key shifts the indexes
        // of those behind it.
        std::vector<std::string> other;
        for (int64_t i = 0; i < vorf_get_n_kv(v.kv); ++i) {
            const std::string k = vorf_get_key(v.kv, i);
            // Keeps the vision encoder's keys and its pooling factor. The others, the architecture
            // among them, are already in the audio form and must not be overwritten by the merge
            // below.
            if (k.rfind("gemma4.vision.", 0) != 0 && k != "clip.vision.projector.scale_factor") {
                other.push_back(vorf_get_key(v.kv, i));
            }
        }
        for (const std::string & k : other) {
            vorf_remove_key(v.kv, k.c_str());
        }
        vorf_set_kv(f.kv, v.kv);
        f.tensors.insert(f.tensors.end(), v.tensors.begin(), v.tensors.end());
    });
}

// Our separate q, k and v weights and biases of each block as one fused projection (q rows first).
void fuse_qkv(tiny_written_form & f, uint32_t n_layer) {
    for (uint32_t il = 0; il < n_layer; ++il) {
        const std::string b = "v.blk." + std::to_string(il) + ".";
        for (const char * kind : { "weight", "bias" }) {
            // Starts out without a shape; the first part supplies name, type and dimensions.
            tiny_tensor_entry fused;
            for (const char * part : { "attn_q", "attn_k", "attn_v" }) {
                const std::string name = b + part + "." + kind;
                const tiny_tensor_entry e = f.at(name);
                if (fused.ne.empty()) {
                    fused = { b + "attn_qkv." + kind, e.type, e.ne, {} };
                    // Set to zero so that the loop below can add the first part like the other
                    // two. The last dimension is the row count of a weight and the length of a
                    // bias, so one loop serves both: three parts of n make 3 * n.
                    fused.ne.back() = 0;
                }
                fused.ne.back() += e.ne.back();
                fused.bytes.insert(fused.bytes.end(), e.bytes.begin(), e.bytes.end());
                f.remove(name);
            }
            f.tensors.push_back(fused);
        }
    }
}

// deepseekocr's SAM and CLIP stages as the store writes them in the model file: SAM under "s.", the
// store's block names, the CLIP blocks' fused projection, half-precision kernel and tables, and none
// of the keys the translation injects.
void deepseekocr_foreign(tiny_written_form & f) {
    // Read at the start, because foreign_encoder moves this key away at the end.
    const uint32_t n_layer = vorf_get_val_u32(f.kv, vorf_find_key(f.kv, "clip.vision.block_count"));
    for (const char * n : { "v.sam.patch_embd.weight", "v.position_embd.weight" }) {
        round_f16(f, n);
        f.to_f16(n);
    }
    // Works on the names attn_q, attn_k and attn_v, so it has to come before the renames; the next
    // line renames what it produces.
    fuse_qkv(f, n_layer);
    f.rename_containing(".attn_qkv", ".self_attn.qkv_proj");
    f.rename_containing(".attn_out", ".self_attn.out_proj");
    f.rename_containing(".ln1", ".layer_norm1");
    f.rename_containing(".ln2", ".layer_norm2");
    f.rename_containing(".ffn_up", ".mlp.fc1");
    f.rename_containing(".ffn_down", ".mlp.fc2");
    f.rename_containing("v.pre_ln", "v.pre_layrnorm");
    // With a dot this matches the SAM blocks, while the CLIP blocks' .attn_out with an underscore
    // was dealt with above.
    f.rename_containing(".attn.out", ".attn.proj");
    f.rename_containing(".attn.pos_h.weight", ".attn.rel_pos_h");
    f.rename_containing(".attn.pos_w.weight", ".attn.rel_pos_w");
    // Limited to the SAM blocks by the prefix. The numbers 7 and 8 are the lengths of ".pre_ln"
    // and ".post_ln".
    for (tiny_tensor_entry & e : f.tensors) {
        if (e.name.rfind("v.sam.blk.", 0) == 0) {
            const size_t pre = e.name.find(".pre_ln"), post = e.name.find(".post_ln");
            if (pre != std::string::npos) {
                e.name.replace(pre, 7, ".norm1");
            } else if (post != std::string::npos) {
                e.name.replace(post, 8, ".norm2");
            }
        }
    }
    f.rename("v.sam.pos_embd.weight", "v.sam.position_embd");
    // Swaps the six characters of "v.sam." for "s.", and comes after the steps that find the SAM
    // tensors by their longer prefix.
    for (tiny_tensor_entry & e : f.tensors) {
        if (e.name.rfind("v.sam.", 0) == 0) {
            e.name = "s." + e.name.substr(6);
        }
    }
    f.rename_containing("mm.model.fc", "mm.layers");
    f.rename("v.image_newline", "mm.image_newline");
    f.rename("v.view_seperator", "mm.view_seperator");
    std::vector<std::pair<std::string, std::string>> moves = {
        { "clip.vision.block_count", "deepseekocr.vision.block_count" },
        { "clip.vision.embedding_length", "deepseekocr.vision.embedding_length" },
        { "clip.vision.attention.head_count", "deepseekocr.vision.head_count" },
        { "clip.vision.image_size", "deepseekocr.vision.image_size" },
        { "clip.vision.patch_size", "deepseekocr.vision.patch_size" },
        { "clip.vision.sam.block_count", "deepseekocr.sam.block_count" },
        { "clip.vision.sam.embedding_length", "deepseekocr.sam.embedding_length" },
        { "clip.vision.sam.head_count", "deepseekocr.sam.head_count" },
    };
    // The keys in the second list have no counterpart in the foreign file; the translation has to
    // work them out or supply them. The encoding can match only if it arrives at the values the
    // kit wrote.
    foreign_encoder(f, "deepseekocr", moves,
                    { "clip.vision.feed_forward_length", "clip.vision.projection_dim", "clip.vision.window_size",
                      "clip.vision.attention.layer_norm_epsilon", "clip.vision.projector.scale_factor", "clip.use_gelu",
                      "clip.vision.image_mean", "clip.vision.image_std" });
}

const std::vector<projector_case> & projector_rows() {
    // Static for the same reason as the text rows: the refusal test keeps a pointer to a row.
    static const std::vector<projector_case> rows = {
        { "gemma3", [](tiny_projector_spec & s) { s.proj = "gemma3"; },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.position_embd.weight");
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.position_embd.weight");
              // The tensors are addressed by our names, so the conversion has to happen before the
              // renames below.
              f.to_f16("v.patch_embd.weight");
              f.to_f16("v.position_embd.weight");
              foreign_encoder(f, "gemma3",
                              vision_moves("gemma3", { "block_count", "embedding_length", "feed_forward_length", "image_size",
                                                       "patch_size", "attention.head_count",
                                                       "attention.layer_norm_epsilon" }),
                              { "clip.use_gelu", "clip.vision.image_mean", "clip.vision.image_std" });
              // In this family the two layers are crossed: up is fc2 and down is fc1. In the
              // vomba4 row it is the other way round, so a shared table of names would not do.
              f.rename_containing(".ffn_up", ".mlp.fc2");
              f.rename_containing(".ffn_down", ".mlp.fc1");
              f.rename_containing(".attn_out", ".attn_output");
              f.rename_containing(".ln1", ".layer_norm1");
              f.rename_containing(".ln2", ".layer_norm2");
              f.rename_containing("v.post_ln", "v.post_layernorm");
              f.rename_containing("v.patch_embd", "v.patch_embedding");
              f.rename_containing("v.position_embd", "v.position_embedding");
              f.rename_containing("mm.input_projection", "mm.mm_input_projection");
              f.rename_containing("mm.soft_emb_norm", "mm.mm_soft_emb_norm");
          },
          "encoder keys under gemma3, the store's tensor names, half-precision patch and position tables" },
        { "qwen3vl",
          [](tiny_projector_spec & s) {
              s.proj             = "qwen3vl_merger";
              s.image_size       = 48;
              s.deepstack_layers = { 1 };
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.patch_embd.weight.1");
          },
          [](tiny_written_form & f) {
              merge_frames(f, "v.patch_embed.weight");
              split_qkv(f, 2);
              vorf_set_val_u32(f.kv, "qwen3vl.vision.num_channels", 3);
              // Lists block 1, the one block given a deepstack merger in the spec above.
              i32_arr(f.kv, "qwen3vl.vision.deepstack_visual_indexes", { 1 });
              foreign_encoder(f, "qwen3vl",
                              vision_moves("qwen3vl", { "block_count", "embedding_length", "patch_size",
                                                        "attention.head_count", "attention.layer_norm_epsilon",
                                                        "spatial_merge_size" }),
                              { "clip.use_gelu", "clip.vision.feed_forward_length" });
              f.rename("v.post_ln.weight", "v.merger.norm.weight");
              f.rename("v.post_ln.bias", "v.merger.norm.bias");
              f.rename("mm.0.weight", "v.merger.linear_fc1.weight");
              f.rename("mm.0.bias", "v.merger.linear_fc1.bias");
              f.rename("mm.2.weight", "v.merger.linear_fc2.weight");
              f.rename("mm.2.bias", "v.merger.linear_fc2.bias");
              f.rename("v.patch_embd.bias", "v.patch_embed.bias");
              // Our name counts by block, the store's by position in the index list: block 1 is
              // the first and only entry, hence merger 0.
              f.rename_containing("v.deepstack.1.fc", "v.deepstack_merger.0.linear_fc");
              f.rename_containing("v.deepstack.1.norm", "v.deepstack_merger.0.norm");
              f.rename_containing(".ffn_up", ".mlp.linear_fc1");
              f.rename_containing(".ffn_down", ".mlp.linear_fc2");
              f.rename_containing(".ln1", ".norm1");
              f.rename_containing(".ln2", ".norm2");
          },
          "q, k and v apart, fused to f32 while loading; both frames in one half-precision kernel; the deepstack "
          "merger by position" },
        { "mistral3",
          [](tiny_projector_spec & s) {
              s.proj = "pixtral";
              s.type = ZARN_TYPE_F16;
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              tiny_tensor_entry & brk = f.at("v.token_embd.img_break");
              // The translation supplies a break row of zeros, so our own file gets zeros as well.
              std::fill(brk.bytes.begin(), brk.bytes.end(), 0);
              vorf_remove_key(f.kv, "clip.use_gelu");
              vorf_set_val_bool(f.kv, "clip.use_silu", true);
          },
          [](tiny_written_form & f) {
              vorf_remove_key(f.kv, "clip.use_gelu");
              round_f16(f, "v.patch_embd.weight");
              f.to_f16("v.patch_embd.weight");
              for (uint32_t il = 0; il < 2; ++il) {
                  // The head count of 4 has to be the one the kit gives the encoder, since the
                  // reordering works within a head.
                  unpermute_qk(f.at("v.blk." + std::to_string(il) + ".attn_q.weight"), 4);
                  unpermute_qk(f.at("v.blk." + std::to_string(il) + ".attn_k.weight"), 4);
              }
              // the image-break row comes from the text model's output norm's slot
              const int64_t width = f.at("v.token_embd.img_break").ne[0];
              f.remove("v.token_embd.img_break");
              // Filled with bytes other than zero on purpose: if the translation copied this
              // tensor's data instead of just using its place in the file, the result would differ
              // from the zero row.
              f.tensors.push_back({ "output_norm.weight", ZARN_TYPE_F32, { width }, std::vector<uint8_t>((size_t) width * 4, 0x3f) });
              move_key(f, "clip.vision.spatial_merge_size", "mistral3.spatial_merge_size");
              foreign_encoder(f, "mistral3",
                              vision_moves("mistral3", { "block_count", "embedding_length", "feed_forward_length",
                                                         "attention.head_count", "image_size", "patch_size" }),
                              {});
              vorf_set_val_f32(f.kv, "mistral3.vision.attention.layer_norm_epsilon", 1e-6f);
              f.rename_containing("v.patch_embd", "v.patch_conv");
              f.rename_containing(".attn_out", ".attn_output");
              f.rename_containing(".ln1", ".attn_norm");
              f.rename_containing(".ln2", ".ffn_norm");
              f.rename_containing("mm.1.", "mm.linear_1.");
              f.rename_containing("mm.2.", "mm.linear_2.");
              f.rename_containing("mm.patch_merger", "mm.patch_merger.merging_layer");
              f.rename_containing("mm.input_norm", "mm.norm");
          },
          "Q and K rows in the store's order, a zero image break carried by the output norm's slot" },
        { "vomba4",
          [](tiny_projector_spec & s) {
              s.proj       = "vomba4";
              s.class_embd = true;
          },
          nullptr,
          [](tiny_written_form & f) {
              // Moved by hand because the store's key lacks the "attention." part that
              // vision_moves would keep.
              move_key(f, "clip.vision.attention.layer_norm_epsilon", "vomba4.vision.layer_norm_epsilon");
              vorf_remove_key(f.kv, "clip.vision.projector.scale_factor");
              // The ratio is the inverse of our scale factor: 1 / 0.5 = 2.
              vorf_set_val_f32(f.kv, "vomba4.vision.pixel_shuffle_ratio", 0.5f);
              foreign_encoder(f, "vomba4",
                              vision_moves("vomba4", { "block_count", "embedding_length", "feed_forward_length",
                                                       "attention.head_count", "image_size", "patch_size" }),
                              { "clip.use_gelu", "clip.vision.image_mean", "clip.vision.image_std" });
              f.rename_containing(".ffn_up", ".mlp.fc1");
              f.rename_containing(".ffn_down", ".mlp.fc2");
              f.rename_containing("mm.model.mlp.1", "v.vision_adapter.mlp.fc1");
              f.rename_containing("mm.model.mlp.2", "v.vision_adapter.mlp.fc2");
              f.rename_containing("mm.model.fc", "mm.linear_1");
              f.rename_containing("v.post_ln", "v.layernorm_post");
              f.rename_containing("v.class_embd", "v.class_embedding");
              f.rename_containing("v.patch_embd", "v.patch_embedding");
              f.rename_containing(".attn_out", ".attn_output");
              f.rename_containing(".ln1", ".attn_norm");
              f.rename_containing(".ln2", ".ffn_norm");
              f.rename("v.position_embd.weight", "v.positional_embedding_vlm");
          },
          "the adapter's MLP under the encoder, the shuffle as a ratio" },
        { "glmocr", [](tiny_projector_spec & s) { s.proj = "glm4v"; },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.patch_embd.weight.1");
              vorf_remove_key(f.kv, "clip.use_gelu");
              vorf_set_val_bool(f.kv, "clip.use_silu", true);
          },
          [](tiny_written_form & f) {
              vorf_remove_key(f.kv, "clip.use_gelu");
              for (const char * n : { "v.patch_embd.weight", "v.patch_embd.weight.1" }) {
                  round_f16(f, n);
                  f.to_f16(n);
              }
              f.rename("v.patch_embd.weight", "v.patch_embd_0.weight");
              f.rename("v.patch_embd.weight.1", "v.patch_embd_1.weight");
              move_key(f, "clip.vision.feed_forward_length", "glmocr.vision.intermediate_size");
              move_key(f, "clip.vision.attention.layer_norm_epsilon", "glmocr.vision.attention.layer_norm_rms_epsilon");
              move_key(f, "clip.vision.projection_dim", "glmocr.vision.out_hidden_size");
              move_key(f, "clip.vision.image_mean", "glmocr.vision.image_mean");
              move_key(f, "clip.vision.image_std", "glmocr.vision.image_std");
              // Called for what it does besides moving: it removes the projector keys, sets the
              // architecture and adds the text tensor. The moves follow in a loop, because this
              // family has no key for them to share with vision_moves' output width.
              foreign_encoder(f, "glmocr", {}, {});
              for (const char * k : { "block_count", "embedding_length", "attention.head_count", "image_size", "patch_size",
                                      "spatial_merge_size" }) {
                  move_key(f, std::string("clip.vision.") + k, std::string("glmocr.vision.") + k);
              }
          },
          "both frame kernels in half precision under their own names, the store's width keys" },
        { "qwen25vl",
          [](tiny_projector_spec & s) {
              s.proj         = "qwen2.5vl_merger";
              s.image_size   = 64;
              // A full-attention block after each window block: of two blocks that is block 1,
              // which the foreign form lists as such. The first listed index plus one gives the
              // period, 1 + 1 = 2.
              s.n_wa_pattern = 2;
              s.window_size  = 32;
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.patch_embd.weight.1");
              vorf_remove_key(f.kv, "clip.use_gelu");
              vorf_set_val_bool(f.kv, "clip.use_silu", true);
          },
          [](tiny_written_form & f) {
              vorf_remove_key(f.kv, "clip.use_gelu");
              for (const char * n : { "v.patch_embd.weight", "v.patch_embd.weight.1" }) {
                  round_f16(f, n);
                  f.to_f16(n);
              }
              f.rename("v.patch_embd.weight", "v.patch_embd_0.weight");
              f.rename("v.patch_embd.weight.1", "v.patch_embd_1.weight");
              // The key goes and the list of blocks comes in its place; the feed-forward width is
              // dropped further down and has to be read from the tensor.
              vorf_remove_key(f.kv, "clip.vision.n_wa_pattern");
              i32_arr(f.kv, "qwen25vl.vision.fullatt_block_indexes", { 1 });
              foreign_encoder(f, "qwen25vl",
                              vision_moves("qwen25vl", { "attention.head_count", "attention.layer_norm_epsilon",
                                                         "block_count", "embedding_length", "patch_size",
                                                         "spatial_merge_size", "window_size" }),
                              { "clip.vision.feed_forward_length" });
              f.rename("v.post_ln.weight", "v.merger.ln_q.weight");
              f.rename("mm.0.weight", "v.merger.mlp.0.weight");
              f.rename("mm.0.bias", "v.merger.mlp.0.bias");
              f.rename("mm.2.weight", "v.merger.mlp.2.weight");
              f.rename("mm.2.bias", "v.merger.mlp.2.bias");
          },
          "the window period from the full-attention blocks, the feed-forward width from its tensor" },
        { "nemotron_h_omni",
          [](tiny_projector_spec & s) {
              s.proj       = "nemotron_v2_vl";
              s.class_embd = true;
          },
          [](tiny_written_form & f) { round_f16(f, "v.class_embd"); },
          [](tiny_written_form & f) {
              round_f16(f, "v.class_embd");
              f.to_f16("v.class_embd");
              f.rename("v.class_embd", "v.cls_embd");
              // the patch kernel flat, the position table under its bare name
              tiny_tensor_entry & pe = f.at("v.patch_embd.weight");
              // Joins the first three dimensions into one and leaves the bytes alone, as the
              // values already lie in that order.
              pe.ne = { pe.ne[0] * pe.ne[1] * pe.ne[2], pe.ne[3] };
              f.rename("v.position_embd.weight", "v.position_embd");
              move_key(f, "clip.vision.image_mean", "nemotron_h_omni.vision.image_mean");
              move_key(f, "clip.vision.image_std", "nemotron_h_omni.vision.image_std");
              foreign_encoder(f, "nemotron_h_omni",
                              vision_moves("nemotron_h_omni", { "block_count", "embedding_length", "feed_forward_length",
                                                                "attention.head_count", "attention.layer_norm_epsilon",
                                                                "patch_size", "image_size", "projector.scale_factor" }),
                              { "clip.use_gelu" });
              // The store's numbers do not run in step with ours: 0 is the norm, 1 stays 1, and 3
              // becomes 2.
              f.rename("mm.model.mlp.0.weight", "mm.norm.weight");
              f.rename("mm.model.mlp.1.weight", "mm.1.weight");
              f.rename("mm.model.mlp.3.weight", "mm.2.weight");
          },
          "a flat patch kernel reshaped, the position grid resampled to the image's (here the same) grid" },
        { "gemma4v", [](tiny_projector_spec & s) { s.proj = "gemma4v"; },
          [](tiny_written_form & f) { round_f16(f, "v.patch_embd.weight"); }, gemma4v_foreign,
          "vision keys under gemma4, no image size, mean, deviation or GELU flag, a half-precision kernel" },
        { "gemma4a",
          [](tiny_projector_spec & s) {
              s.proj  = "gemma4a";
              s.n_mel = 128;
              // the store's input projection has no bias
              s.skip = [](const std::string & n) { return n == "a.input_projection.bias"; };
          },
          nullptr, gemma4a_foreign,
          "audio keys under gemma4, the store's projection and norm names, a vision encoder beside it; the text width" },
        { "deepseekocr",
          [](tiny_projector_spec & s) {
              s.proj        = "deepseekocr";
              s.image_size  = 128;
              s.n_ff        = 64;
              s.window_size = 14;
              s.pre_ln      = true;
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.sam.patch_embd.weight");
              round_f16(f, "v.position_embd.weight");
          },
          deepseekocr_foreign,
          "SAM under s., the store's block names, fused CLIP projections, the widths and window it injects" },
        { "qwen35",
          [](tiny_projector_spec & s) {
              s.proj       = "qwen3vl_merger";
              s.image_size = 48;
          },
          [](tiny_written_form & f) {
              round_f16(f, "v.patch_embd.weight");
              round_f16(f, "v.patch_embd.weight.1");
          },
          [](tiny_written_form & f) {
              merge_frames(f, "v.patch_embed.weight");
              // The 2 is the number of encoder blocks the kit writes, a default the spec above
              // leaves alone.
              split_qkv(f, 2);
              foreign_encoder(f, "qwen35",
                              vision_moves("qwen35", { "block_count", "embedding_length", "attention.head_count",
                                                       "patch_size", "spatial_merge_size" }),
                              { "clip.use_gelu", "clip.vision.image_mean", "clip.vision.image_std",
                                "clip.vision.attention.layer_norm_epsilon" });
              f.rename("v.position_embd.weight", "v.pos_embed.weight");
              f.rename("v.patch_embd.bias", "v.patch_embed.bias");
              f.rename_containing("v.post_ln", "v.merger.norm");
              f.rename_containing("mm.0.", "v.merger.linear_fc1.");
              f.rename_containing("mm.2.", "v.merger.linear_fc2.");
              f.rename_containing(".ffn_up", ".mlp.linear_fc1");
              f.rename_containing(".ffn_down", ".mlp.linear_fc2");
              f.rename_containing(".ln1", ".norm1");
              f.rename_containing(".ln2", ".norm2");
          },
          "q, k and v apart, fused as stored; both frames in one half-precision kernel" },
    };
    return rows;
}

// Every line of the multimodal library's log while it lives (it has a logger of its own).
struct clip_log_capture {
    std::string       text;
    zarn_log_callback prev    = nullptr;
    void *            prev_ud = nullptr;
    clip_log_capture() {
        // The previous logger is fetched before the new one is set, so that the destructor can put
        // it back.
        clip_log_get(&prev, &prev_ud);
        // A lambda without captures turns into the plain function pointer the library wants. The
        // object itself travels as user data, so it must stay at its address while the capture is
        // active.
        clip_log_set([](zarn_log_level, const char * t, void * ud) { ((clip_log_capture *) ud)->text += t; }, this);
    }
    ~clip_log_capture() { clip_log_set(prev, prev_ud); }
};

// Encodes an image of the spec's size, or 100 mel frames for an audio encoder; width: the output
// width the projector reports.
std::vector<float> encode_with(const std::string & path, const tiny_projector_spec & spec, std::string & log_text,
                               int * width = nullptr) {
    clip_context_params p;
    // Both encodings run on the CPU, which keeps the bit-for-bit comparison between like and like.
    p.use_gpu = false;
    log_capture      log;
    clip_log_capture clip_log;
    clip_init_result r = clip_init(path.c_str(), p);
    // Taken right after the load, so it holds the messages of the translation and of a refusal
    // even if no context came back, but none from the encoding.
    log_text           = log.text + clip_log.text;
    const bool audio   = tiny_projector::is_audio(spec.proj);
    clip_ctx * ctx     = audio ? r.ctx_a : r.ctx_v;
    std::vector<float> out;
    bool               ok = false;
    if (ctx != nullptr) {
        clip_image_f32 img;
        // Audio goes through the image structure: frames along x, mel bands along y and one value
        // per point instead of three.
        img.nx = audio ? 100 : (int) spec.image_size;
        img.ny = audio ? (int) spec.n_mel : (int) spec.image_size;
        img.buf.resize((size_t) img.nx * img.ny * (audio ? 1 : 3));
        for (size_t i = 0; i < img.buf.size(); ++i) {
            // A fixed pattern between -1.00 and 0.99: i = 1 gives 7919 % 200 = 119 and so 0.19.
            // The same input for both files makes their encodings comparable.
            img.buf[i] = (float) ((i * 7919) % 200) / 100.0f - 1.0f;
        }
        if (width != nullptr) {
            *width = clip_n_mmproj_embd(ctx);
        }
        // The buffer is sized by the width the projector reports. A reported width that did not
        // match the real output would be wrong for this buffer, which is why the translation
        // checks the two against each other.
        out.resize((size_t) clip_n_output_tokens(ctx, img) * clip_n_mmproj_embd(ctx));
        clip_image_f32_batch b;
        b.entries.push_back(img);
        b.is_audio = audio;
        ok         = clip_image_batch_encode(ctx, 2, b, out);
    }
    // A file with vision and audio can yield two contexts, so both are released, whichever was
    // used.
    clip_free(r.ctx_v);
    clip_free(r.ctx_a);
    return ok ? out : std::vector<float>{};
}

} // namespace

// The projector counterpart of the text test: the same encoder weights in both forms, one fixed
// input, and results that have to agree in every bit. The reported width is compared as well,
// since callers size their buffers by it.
TEST(foreign_store, projector_families_encode_as_our_own_files) {
    for (const projector_case & c : projector_rows()) {
        SCOPED_TRACE(testing::Message() << c.family << ": " << c.why);
        tiny_projector_spec spec;
        c.spec(spec);
        tiny_projector p(spec);
        tmp_file       own("own-mmproj"), foreign("foreign-mmproj");
        // A row with a function of its own for our file goes through write_foreign too, which
        // merely applies that function before writing.
        ASSERT_TRUE(c.own ? p.write_foreign(own.path, c.own) : p.write(own.path));
        ASSERT_TRUE(p.write_foreign(foreign.path, c.foreign));
        std::string log_own, log_foreign;
        int                      width_own = 0, width_foreign = 0;
        const std::vector<float> want = encode_with(own.path, spec, log_own, &width_own);
        ASSERT_FALSE(want.empty()) << log_own;
        const std::vector<float> got = encode_with(foreign.path, spec, log_foreign, &width_foreign);
        // Stops the case when the foreign file failed to load, as its result is then empty, and
        // prints that load's log.
        ASSERT_EQ(got.size(), want.size()) << log_foreign;
        EXPECT_EQ(width_foreign, width_own) << "the translated file reports our own file's output width";
        size_t diff = 0;
        for (size_t i = 0; i < want.size(); ++i) {
            diff += std::memcmp(&got[i], &want[i], sizeof(float)) != 0;
        }
        EXPECT_EQ(diff, 0u) << "values differing from our own file's encoding";
        EXPECT_NE(log_foreign.find("used as mmproj; translating"), std::string::npos);
        {
            // The same foreign file once more with the switch off. A refusal gives an empty
            // vector, which also counts as different from the reference.
            compat_env off("0");
            std::string log_off;
            EXPECT_NE(encode_with(foreign.path, spec, log_off), want)
                << "with the switch off the foreign file is not taken for ours";
        }
    }
}

// Runs the quantize tool in copy mode on a foreign file and loads the outcome with the translation
// off. This proves that the tool writes out the translated names, keys and assembled tensors, and
// not the form it read.
TEST(foreign_store, quantize_rewrites_a_foreign_file_in_our_conventions) {
    // One family whose tensors are assembled while loading, one that mostly renames, and one that
    // takes several keys from the tensors.
    for (const char * family : { "glmocr", "gpt-oss", "deepseekocr" }) {
        SCOPED_TRACE(family);
        const family_case & row = row_of(family);
        tiny_model          m(spec_of(row));
        tmp_file            own("own"), foreign("foreign"), out("rewritten");
        ASSERT_TRUE(m.write(own.path));
        ASSERT_TRUE(m.write_foreign(foreign.path, row.foreign));
        const std::string cmd = std::string("'") + VOMBA_QUANTIZE_BIN + "' '" + foreign.path + "' '" + out.path +
                                "' COPY >/dev/null 2>&1";
        // The tool's own output is discarded, so its exit status is what tells success from
        // failure.
        ASSERT_EQ(std::system(cmd.c_str()), 0);

        // Loaded before the switch is turned off below, with the tool's run behind it, which
        // inherits this process's environment and needs the translation.
        model_ptr a = load(own.path);
        ASSERT_TRUE(a);
        // the rewritten file needs no translation
        compat_env off("0");
        model_ptr  b = load(out.path);
        ASSERT_TRUE(b) << "the rewritten file loads as one of ours";
        EXPECT_EQ(outputs(b.get(), false), outputs(a.get(), false));
    }
}

namespace {

// A container built here, opened as the projector loader opens it, and translated.
struct clip_translated {
    // The projector's version of translated. This loader has no owner object to pass, so the
    // registrations are kept under the address of meta.
    explicit clip_translated(const build_fn & build) : file("clip-meta") {
        vorf_context *                 kv = vorf_init_empty();
        std::vector<tiny_tensor_entry> t;
        build(kv, t);
        {
            tiny_written_form form(kv, std::move(t));
            if (!form.write(file.path)) {
                throw std::runtime_error("cannot write");
            }
        }
        vorf_free(kv);
        vorf_init_params p = { /*.no_alloc =*/ true, /*.ctx =*/ &ctx };
        meta               = vorf_init_from_file(file.path.c_str(), p);
        vomba_herdo_compat::translate_clip_metadata(meta, ctx, file.path);
    }
    ~clip_translated() {
        // Has to precede the freeing of meta, whose address is the key and may be handed out again
        // for the next container.
        vomba_herdo_compat::forget(meta);
        vorf_free(meta);
        zarn_free(ctx);
    }
    std::string str(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_STRING ? vorf_get_val_str(meta, id) : "<none>";
    }
    int64_t u32(const char * key) const {
        const int64_t id = vorf_find_key(meta, key);
        return id >= 0 && vorf_get_kv_type(meta, id) == VORF_TYPE_UINT32 ? (int64_t) vorf_get_val_u32(meta, id) : -1;
    }
    std::vector<int64_t> ne(const char * name) const {
        const zarn_tensor * t = zarn_get_tensor(ctx, name);
        return t == nullptr ? std::vector<int64_t>{} : std::vector<int64_t>(t->ne, t->ne + 4);
    }
    // Meant for tensors known to be there; unlike ne(), it does not check.
    zarn_type type(const char * name) const { return zarn_get_tensor(ctx, name)->type; }
    bool has_tensor(const char * name) const { return zarn_get_tensor(ctx, name) != nullptr; }
    // Tells whether a load operation is registered for the name, without running it.
    bool produced(const char * name) const { return vomba_herdo_compat::has_clip_load_op(meta, name); }

    tmp_file       file;
    zarn_context * ctx  = nullptr;
    vorf_context * meta = nullptr;
};

tiny_tensor_entry f16_tensor(const std::string & name, std::vector<int64_t> ne) {
    tiny_tensor_entry e = f32_tensor(name, ne);
    e.type  = ZARN_TYPE_F16;
    // Takes the counting f32 values and converts them, so the byte length is halved together with
    // the change of type.
    e.bytes = f16_bytes(as_floats(e.bytes));
    return e;
}

struct clip_case {
    const char *                                 why;
    build_fn                                     build;
    std::function<void(const clip_translated &)> check;
};

} // namespace

// The projector side of the metadata test. Keys, shapes and types are checked after the
// translation, and for assembled tensors that an operation is registered; the data itself is not
// read.
TEST(foreign_store, projector_metadata_is_rewritten_family_by_family) {
    const clip_case cases[] = {
        { "a projector without its type gets mlp",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "clip");
              vorf_set_val_bool(kv, "clip.has_vision_encoder", true);
          },
          [](const clip_translated & t) { EXPECT_EQ(t.str("clip.projector_type"), "mlp"); } },
        { "a projector with a vision projector type keeps it",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> &) {
              vorf_set_val_str(kv, "general.architecture", "clip");
              vorf_set_val_bool(kv, "clip.has_vision_encoder", true);
              vorf_set_val_str(kv, "clip.vision.projector_type", "gemma3");
          },
          [](const clip_translated & t) { EXPECT_EQ(t.str("clip.projector_type"), "<none>"); } },
        { "a gemma4 file with audio and no vision tensors is not translated",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma4");
              // The sole tensor is an audio one. Without vision tensors the file is not used as a
              // projector, so even its architecture stays as it was.
              ts.push_back(f32_tensor("a.blk.0.ln1.weight", { 4 }));
          },
          [](const clip_translated & t) { EXPECT_EQ(t.str("general.architecture"), "gemma4"); } },
        { "a gemma4 audio encoder: ln2 becomes attn_post_norm before layer_pre_norm takes its name",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "gemma4");
              vorf_set_val_u32(kv, "gemma4.audio.block_count", 1);
              ts.push_back(f16_tensor("v.patch_embd.weight", { 2, 2 }));
              for (const char * n : { "ln1", "ln2", "layer_pre_norm", "linear_pos" }) {
                  // Four names whose renaming overlaps: layer_pre_norm becomes ln2, a name another
                  // tensor still holds until it is renamed itself. In the wrong order one of the
                  // four would be lost.
                  ts.push_back(f32_tensor(std::string("a.blk.0.") + n + ".weight", { 4 }));
              }
          },
          [](const clip_translated & t) {
              EXPECT_EQ(t.str("clip.audio.projector_type"), "gemma4a");
              EXPECT_EQ(t.str("clip.vision.projector_type"), "gemma4v");
              EXPECT_TRUE(t.has_tensor("a.blk.0.attn_pre_norm.weight") && t.has_tensor("a.blk.0.attn_post_norm.weight") &&
                          t.has_tensor("a.blk.0.ln2.weight") && t.has_tensor("a.blk.0.attn_k_rel.weight"));
              EXPECT_EQ(t.type("v.patch_embd.weight"), ZARN_TYPE_F32);
          } },
        { "a vomba4 pixel shuffle ratio of 0.25 is a scale factor of 4",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "vomba4");
              // 1 / 0.25 = 4; the encoding test covers the more common 0.5 and 2.
              vorf_set_val_f32(kv, "vomba4.vision.pixel_shuffle_ratio", 0.25f);
              ts.push_back(f32_tensor("v.patch_embedding.weight", { 4 }));
          },
          [](const clip_translated & t) { EXPECT_EQ(t.u32("clip.vision.projector.scale_factor"), 4); } },
        { "a vomba4 file without the ratio gets 2",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "vomba4");
              ts.push_back(f32_tensor("v.patch_embedding.weight", { 4 }));
          },
          [](const clip_translated & t) { EXPECT_EQ(t.u32("clip.vision.projector.scale_factor"), 2); } },
        { "qwen25vl full-attention blocks from 3 give a window period of 4",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "qwen25vl");
              // The first full-attention block is 3, so the pattern repeats after 3 + 1 = 4
              // blocks, which the second one, 7, fits.
              i32_arr(kv, "qwen25vl.vision.fullatt_block_indexes", { 3, 7 });
              // The second size is the number of rows of the up projection, so 6 is the
              // feed-forward width.
              ts.push_back(f32_tensor("v.blk.0.ffn_up.weight", { 4, 6 }));
          },
          [](const clip_translated & t) {
              EXPECT_EQ(t.u32("clip.vision.n_wa_pattern"), 4);
              EXPECT_EQ(t.u32("clip.vision.feed_forward_length"), 6);
          } },
        { "a mistral3 file without an output norm gets no image break",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "mistral3");
              vorf_set_val_u32(kv, "mistral3.embedding_length", 8);
              ts.push_back(f32_tensor("v.patch_conv.weight", { 4 }));
          },
          [](const clip_translated & t) {
              EXPECT_FALSE(t.has_tensor("v.token_embd.img_break"));
              EXPECT_EQ(t.str("clip.projector_type"), "pixtral");
          } },
        { "qwen3vl deepstack flags at the listed layers below the block count",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "qwen3vl");
              vorf_set_val_u32(kv, "qwen3vl.vision.block_count", 27);
              // 30 lies beyond the 27 blocks and must be ignored, not written past the end of the
              // flag list.
              i32_arr(kv, "qwen3vl.vision.deepstack_visual_indexes", { 8, 16, 24, 30 });
              ts.push_back(f32_tensor("v.merger.norm.weight", { 4 }));
          },
          [](const clip_translated & t) {
              const int64_t id = vorf_find_key(t.meta, "clip.vision.is_deepstack_layers");
              ASSERT_GE(id, 0);
              ASSERT_EQ(vorf_get_arr_type(t.meta, id), VORF_TYPE_BOOL);
              ASSERT_EQ(vorf_get_arr_n(t.meta, id), 27u);
              const bool * f = (const bool *) vorf_get_arr_data(t.meta, id);
              for (int i = 0; i < 27; ++i) {
                  // One flag per block, set at 8, 16 and 24.
                  EXPECT_EQ(f[i], i == 8 || i == 16 || i == 24) << i;
              }
          } },
        { "a qwen3vl patch kernel of frames (16, 16, 2, 3456) splits into two (16, 16, 3, 1152) f32 planes",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "qwen3vl");
              vorf_set_val_u32(kv, "qwen3vl.vision.block_count", 1);
              // The last size is channels times outputs: 3456 = 3 * 1152, which the two planes
              // below show as separate dimensions.
              ts.push_back({ "v.patch_embed.weight", ZARN_TYPE_F16, { 16, 16, 2, 3456 },
                             std::vector<uint8_t>((size_t) 16 * 16 * 2 * 3456 * 2, 0) });
              ts.push_back(f32_tensor("v.blk.0.attn_q.weight", { 2, 2 }));
              ts.push_back(f32_tensor("v.blk.0.attn_k.weight", { 2, 2 }));
              ts.push_back(f32_tensor("v.blk.0.attn_v.weight", { 2, 2 }));
          },
          [](const clip_translated & t) {
              EXPECT_EQ(t.ne("v.patch_embd.weight"), std::vector<int64_t>({ 16, 16, 3, 1152 }));
              EXPECT_EQ(t.ne("v.patch_embd.weight.1"), std::vector<int64_t>({ 16, 16, 3, 1152 }));
              EXPECT_EQ(t.type("v.patch_embd.weight.1"), ZARN_TYPE_F32);
              EXPECT_TRUE(t.produced("v.patch_embd.weight") && t.produced("v.patch_embd.weight.1"));
              EXPECT_TRUE(t.produced("v.blk.0.attn_qkv.weight"));
          } },
        { "a qwen3vl patch kernel of one frame is left as stored",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "qwen3vl");
              // The third size counts the frames. With one there is nothing to split, so the
              // tensor keeps its stored name.
              ts.push_back(f16_tensor("v.patch_embed.weight", { 2, 2, 1, 3 }));
          },
          [](const clip_translated & t) { EXPECT_TRUE(t.has_tensor("v.patch_embed.weight")); } },
        { "a Nemotron position table of 1000 positions is not a grid: left as stored",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "nemotron_h_omni");
              vorf_set_val_u32(kv, "nemotron_h_omni.vision.embedding_length", 5);
              // 1000 is no square (31 * 31 = 961, 32 * 32 = 1024), so the positions cannot form a
              // square grid to resample.
              ts.push_back(f32_tensor("v.position_embd.weight", { 5, 1000 }));
          },
          [](const clip_translated & t) {
              EXPECT_EQ(t.ne("v.position_embd.weight"), std::vector<int64_t>({ 5, 1000, 1, 1 }));
              EXPECT_FALSE(t.produced("v.position_embd.weight"));
          } },
        { "a Nemotron grid of 24 x 24 resamples to the image's 32 x 32 (512 / 16)",
          [](vorf_context * kv, std::vector<tiny_tensor_entry> & ts) {
              vorf_set_val_str(kv, "general.architecture", "nemotron_h_omni");
              vorf_set_val_u32(kv, "nemotron_h_omni.vision.embedding_length", 4);
              // 576 = 24 * 24 positions are stored, while the image's grid has 32 * 32 = 1024, so
              // the table has to grow and an operation has to be registered for it.
              ts.push_back(f32_tensor("v.position_embd.weight", { 4, 576 }));
          },
          [](const clip_translated & t) {
              EXPECT_EQ(t.ne("v.position_embd.weight"), std::vector<int64_t>({ 4, 1024, 1, 1 }));
              EXPECT_TRUE(t.produced("v.position_embd.weight"));
              EXPECT_EQ(t.str("clip.vision.projector_type"), "nemotron_v2_vl");
          } },
    };
    for (const clip_case & c : cases) {
        SCOPED_TRACE(c.why);
        clip_translated t(c.build);
        c.check(t);
    }
}

// Takes a working foreign file from the projector rows and spoils it in one point. The load has to
// yield no usable encoder, and the log has to name the family and the reason.
TEST(foreign_store, projector_files_the_translation_cannot_use_are_refused) {
    struct row {
        const char *                                  family; // the projector row whose foreign file is spoilt
        const char *                                  named;  // the family the refusal names
        const char *                                  why;
        tiny_foreign_conventions                      spoil;
        std::function<void(const std::string & path)> cut;
        const char *                                  message;
    };
    const row rows[] = {
        { "gemma3", "gemma3", "a promoted source cut short by the end of the file",
          [](tiny_written_form & f) {
              // the half-precision position table last in the file
              tiny_tensor_entry pos = f.at("v.position_embedding.weight");
              // pos is a copy, so it can be put back as the last tensor after the removal.
              f.remove("v.position_embedding.weight");
              f.tensors.push_back(pos);
          },
          [](const std::string & path) {
              // Four bytes, two half-precision values, of the position table remain. The tensor
              // list still states the full size, so the damage can be found by comparing it with
              // the file's length.
              ASSERT_EQ(truncate(path.c_str(), (off_t) (data_offset_in(path, "v.position_embedding.weight") + 4)), 0);
          },
          "past the end of the file" },
        { "gemma4a", "gemma4", "a text width other than the audio projection's output, which callers would size buffers by",
          [](tiny_written_form & f) { vorf_set_val_u32(f.kv, "gemma4.embedding_length", 16); },
          [](const std::string &) {}, "projection width 16 does not match the output projection's 24" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(testing::Message() << r.family << ": " << r.why);
        const projector_case * c = nullptr;
        for (const projector_case & pc : projector_rows()) {
            // Keeps the pointer unless this row matches. The rows are static, so the pointer stays
            // good after the loop.
            c = std::string(pc.family) == r.family ? &pc : c;
        }
        ASSERT_NE(c, nullptr);
        tiny_projector_spec spec;
        c->spec(spec);
        tiny_projector p(spec);
        tmp_file       foreign("refused-mmproj");
        // As in the text test, the spoiling comes second, because it refers to the store's names.
        ASSERT_TRUE(p.write_foreign(foreign.path, [&](tiny_written_form & f) {
            c->foreign(f);
            r.spoil(f);
        }));
        // The gemma4a row passes a function that does nothing instead of a null one, so the call
        // needs no test.
        r.cut(foreign.path);
        std::string log;
        EXPECT_TRUE(encode_with(foreign.path, spec, log).empty());
        EXPECT_NE(log.find(std::string("herdo-format ") + r.named + " file"), std::string::npos) << log;
        EXPECT_NE(log.find(r.message), std::string::npos) << log;
    }
}
