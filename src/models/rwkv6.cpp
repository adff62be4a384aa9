// "rwkv6": every layer an RWKV-6 time mix and channel mix behind layer norms (the embedding normed
// too), two token-shift rows per sequence, the residual halved every few layers when the file asks.
// "rwkv6qwen2": the gated-linear time mix (keys and values possibly of fewer heads) and a SiLU-gated
// feed-forward behind RMS norms, one token-shift row.

#define ZARN_FILE "src/models/rwkv6"
#include "rwkv6-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// Loads the hyperparameters and weights of two RWKV-6 variants and builds their compute graphs.
// load_arch_hparams has to run before load_arch_tensors, because the tensor shapes come from
// hparams, and the graphs then read the tensors stored in layers. The second variant derives from
// the first: it inherits the hyperparameter loading and time_mix_tensors, and replaces the tensor
// list, the shift row count and the graph. Each graph is built entirely in its constructor, which
// hands a shared layer loop the time mix as a callback. The classes have internal linkage, so
// other files reach them through the two factory functions at the end.
struct vomba_model_rwkv6 : public vomba_model_rwkv_base {
    explicit vomba_model_rwkv6(const vomba_model_params & params) : vomba_model_rwkv_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        // Reads the head size, which load_rwkv_shift_key checks and H is divided by, so this call
        // stays ahead of both.
        load_rwkv_head_keys(ml);
        ml.get_key(LLM_KV_TIME_MIX_EXTRA_DIM, hp.time_mix_extra_dim);
        ml.get_key(LLM_KV_TIME_DECAY_EXTRA_DIM, hp.time_decay_extra_dim);
        // Optional key, the period at which build_rwkv_layers halves the residual; 0 means never.
        ml.get_key(LLM_KV_RESCALE_EVERY_N_LAYERS, hp.rescale_every_n_layers, false);
        // A blocks value of 0 asks only that the head size divide the width. This check precedes
        // the division below, which would otherwise drop the remainder and give an H that does not
        // cover the whole width.
        load_rwkv_shift_key(ml, 0);
        const std::string name = llm_arch_name(arch);
        // A key/value head count of 0 stands for all H heads. With a width of 2048 and a head size
        // of 64, H is 32: 8 key/value heads pass, 5 leave a remainder of 2 and throw, and 64 throw
        // too because 32 % 64 is 32.
        const uint32_t H = hp.n_embd / hp.wkv_head_size, n_kv = hp.n_head_kv(0);
        if (n_kv != 0 && H % n_kv != 0) {
            throw std::runtime_error(vomba_format("%s: %u key/value heads do not divide the %u heads", name.c_str(), n_kv, H));
        }
        // An unlisted layer count is no error here, it just gives LLM_TYPE_UNKNOWN. Two sizes
        // share 32 layers, so that case also looks at the width.
        switch (hp.n_layer()) {
            case 24: type = LLM_TYPE_1_6B; break;
            case 32: type = hp.n_embd == 2560 ? LLM_TYPE_3B : hp.n_embd == 4096 ? LLM_TYPE_7B : LLM_TYPE_UNKNOWN; break;
            case 61: type = LLM_TYPE_14B; break;
            case 64: type = LLM_TYPE_32B; break;
            default: type = LLM_TYPE_UNKNOWN; break;
        }
    }

    // the low-rank interpolation and decay weights both forms share
    void time_mix_tensors(vomba_layer & layer, int i, bool gated) {
        // gated is true for the rwkv6qwen2 layers. It makes the fused weights mandatory and
        // time_mix_first optional; the other form has these the other way round.
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, D = hp.time_mix_extra_dim, Dd = hp.time_decay_extra_dim, S = hp.wkv_head_size;
        const int opt = TENSOR_NOT_REQUIRED;
        // w1 reduces a row of n_embd values to 5 * D, and w2 holds five matrices from D back to
        // n_embd. With n_embd 2048 and D 64, w1 is 2048 x 320 and w2 is 64 x 2048 x 5, so the 320
        // values split into five groups of 64.
        layer.time_mix_w1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W1, "weight", i), { n_embd, 5 * D }, 0);
        layer.time_mix_w2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W2, "weight", i), { D, n_embd, 5 }, 0);
        layer.time_mix_lerp_x = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_X, "weight", i), { n_embd, 1, 1 }, 0);
        // The interpolation weights may come as five tensors or as one fused tensor, so each is
        // optional on its own and the test below decides whether the set is complete.
        if (!gated) {
            layer.time_mix_lerp_w = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_W, "weight", i), { n_embd, 1, 1 }, opt);
            layer.time_mix_lerp_k = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_K, "weight", i), { n_embd, 1, 1 }, opt);
            layer.time_mix_lerp_v = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_V, "weight", i), { n_embd, 1, 1 }, opt);
            layer.time_mix_lerp_r = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_R, "weight", i), { n_embd, 1, 1 }, opt);
            layer.time_mix_lerp_g = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_G, "weight", i), { n_embd, 1, 1 }, opt);
        }
        layer.time_mix_lerp_fused = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", i), { n_embd, 1, 1, 5 },
                                                  gated ? 0 : opt);
        const bool separate = layer.time_mix_lerp_w != nullptr && layer.time_mix_lerp_k != nullptr &&
                              layer.time_mix_lerp_v != nullptr && layer.time_mix_lerp_r != nullptr &&
                              layer.time_mix_lerp_g != nullptr;
        // Four of the five separate weights are not enough: without the fused tensor, a single
        // missing one makes the load throw. Having both forms is accepted.
        if (layer.time_mix_lerp_fused == nullptr && !separate) {
            throw std::runtime_error(vomba_format("%s: layer %d has neither time_mix_lerp_fused nor the five separate "
                                                  "interpolation weights", llm_arch_name(arch), i));
        }
        // One row of S values for each of the n_embd / S heads. The time mix chooses between its
        // two forms by whether this tensor is present.
        layer.time_mix_first = create_tensor(tn(LLM_TENSOR_TIME_MIX_FIRST, "weight", i), { S, n_embd / S }, gated ? opt : 0);
        layer.time_mix_decay    = create_tensor(tn(LLM_TENSOR_TIME_MIX_DECAY, "weight", i), { n_embd }, 0);
        // A low-rank pair for the decay, from n_embd down to Dd and back up to n_embd, so its
        // result lines up with the n_embd values of time_mix_decay.
        layer.time_mix_decay_w1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_DECAY_W1, "weight", i), { n_embd, Dd }, 0);
        layer.time_mix_decay_w2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_DECAY_W2, "weight", i), { Dd, n_embd }, 0);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        // Layer 0's feed-forward width is used for the channel mix of every layer.
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0);
        load_rwkv_norms();
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            load_rwkv_layer_norms(layer, i);
            time_mix_tensors(layer, i, false);
            // These projections are square because this class gives keys and values the full
            // width, whatever the key/value head count says.
            layer.time_mix_key        = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "weight", i), { n_embd, n_embd }, 0);
            layer.time_mix_value      = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "weight", i), { n_embd, n_embd }, 0);
            layer.time_mix_receptance = create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", i), { n_embd, n_embd }, 0);
            layer.time_mix_gate       = create_tensor(tn(LLM_TENSOR_TIME_MIX_GATE, "weight", i), { n_embd, n_embd }, 0);
            // Weight and bias of the norm that the time_mix_first form needs; both are mandatory
            // here, as is time_mix_first.
            layer.time_mix_ln         = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", i), { n_embd }, 0);
            layer.time_mix_ln_b       = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", i), { n_embd }, 0);
            layer.time_mix_output     = create_tensor(tn(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.channel_mix_lerp_k = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", i), { n_embd, 1, 1 }, 0);
            layer.channel_mix_lerp_r = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_R, "weight", i), { n_embd, 1, 1 }, 0);
            // The key widens the row to n_ff and the value brings it back to n_embd. The
            // receptance stays at n_embd, since its sigmoid multiplies the value's output element
            // by element.
            layer.channel_mix_key    = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", i), { n_embd, n_ff }, 0);
            layer.channel_mix_value  = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", i), { n_ff, n_embd }, 0);
            layer.channel_mix_receptance = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_RECEPTANCE, "weight", i), { n_embd, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv6_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv6_base(model, params) {
            // build_rwkv_layers keeps one shift row for the time mix and one for the channel mix,
            // so any other count would not match the saved rows.
            ZARN_ASSERT(hparams.token_shift_count == 2);
            build_rwkv_layers(
                [this](llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev, int il) {
                    return build_rwkv6_time_mix(inp, cur, x_prev, il);
                },
                [this](const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * x_prev) {
                    return build_rwkv6_channel_mix(layer, cur, x_prev);
                },
                hparams.rescale_every_n_layers);
        }
    };

    // The graph is complete when the constructor returns. Nothing here keeps the pointer, so the
    // caller has to free it.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

struct vomba_model_rwkv6qwen2 : public vomba_model_rwkv6 {
    explicit vomba_model_rwkv6qwen2(const vomba_model_params & params) : vomba_model_rwkv6(params) {}

    // The SiLU-gated feed-forward does not look at the previous token, so the time mix alone needs
    // a saved row.
    uint32_t shift_rows() const override { return 1; }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens(), n_ff = hp.n_ff(0), S = hp.wkv_head_size;
        const int64_t n_kv = hp.n_head_kv(0), H = n_embd / S;
        // Width of the key and value rows. With n_embd 2048 and S 64 there are 32 heads, so 8
        // key/value heads give K = 512. The 0 case needs its own branch, as S * 0 would make the
        // tensors empty.
        const int64_t K = n_kv == 0 || n_kv == H ? n_embd : S * n_kv;
        const int opt = TENSOR_NOT_REQUIRED;
        tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, opt);
        // The output head is mandatory; the token embedding does not stand in for it.
        output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            time_mix_tensors(layer, i, true);
            // An optional tensor that turns up in the file would by itself switch the layer to the
            // WKV6 form, so its presence has to stop the load.
            if (layer.time_mix_first != nullptr) {
                // that form needs a group norm this class does not load
                throw std::runtime_error(vomba_format("rwkv6qwen2: layer %d has time_mix_first, whose form needs "
                                                      "time_mix_ln", i));
            }
            // Only keys and values shrink to K; receptance, gate and output keep the full width.
            layer.time_mix_key        = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "weight", i), { n_embd, K }, 0);
            layer.time_mix_value      = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "weight", i), { n_embd, K }, 0);
            layer.time_mix_receptance = create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", i), { n_embd, n_embd }, 0);
            layer.time_mix_gate       = create_tensor(tn(LLM_TENSOR_TIME_MIX_GATE, "weight", i), { n_embd, n_embd }, 0);
            // Each bias is optional by itself and as long as its projection's output: K for key
            // and value, n_embd for the receptance.
            layer.time_mix_key_b        = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "bias", i), { K }, opt);
            layer.time_mix_value_b      = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "bias", i), { K }, opt);
            layer.time_mix_receptance_b = create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "bias", i), { n_embd }, opt);
            layer.time_mix_output     = create_tensor(tn(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv6_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv6_base(model, params) {
            // The recurrent row of a sequence must be exactly one embedding wide, which matches
            // the single shift row of this form.
            ZARN_ASSERT(n_embd == hparams.n_embd_r());
            build_rwkv_gated_layers([this](llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev, int il) {
                return build_rwkv6_time_mix(inp, cur, x_prev, il);
            });
        }
    };

    // Needed although it reads like the base's version: graph there names the base's nested
    // struct, here this class's own.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// Returns an object from plain new, which the caller owns.
vomba_model * vomba_model_make_rwkv6(const vomba_model_params & params) {
    return new vomba_model_rwkv6(params);
}

vomba_model * vomba_model_make_rwkv6qwen2(const vomba_model_params & params) {
    return new vomba_model_rwkv6qwen2(params);
}
