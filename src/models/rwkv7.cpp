// "rwkv7": every layer an RWKV-7 time mix and channel mix behind layer norms (the embedding normed
// too), two token-shift rows per sequence. "arwkv7": the same time mix (its output gate and group
// norm optional) and a SiLU-gated feed-forward behind RMS norms, one token-shift row.

#define ZARN_FILE "src/models/rwkv7"
#include "rwkv7-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// Loads two RWKV-7 variants and builds their graphs, with the same two loading stages as the
// RWKV-6 classes: hyperparameters first, then tensors shaped by them. time_mix_tensors serves both
// variants, and which optional weights it finds decides the path the time mix takes later. The
// second variant inherits the hyperparameter loading and swaps the channel mix for a gated
// feed-forward. In both graphs the layers are linked by v_first, a pointer that layer 0 fills and
// later layers read, so layers must be built in ascending order.
struct vomba_model_rwkv7 : public vomba_model_rwkv_base {
    explicit vomba_model_rwkv7(const vomba_model_params & params) : vomba_model_rwkv_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        // Must come first, because load_rwkv_shift_key checks the head size read here.
        load_rwkv_head_keys(ml);
        ml.get_key(LLM_KV_ATTENTION_DECAY_LORA_RANK, hp.n_lora_decay);
        ml.get_key(LLM_KV_ATTENTION_ICLR_LORA_RANK, hp.n_lora_iclr);
        ml.get_key(LLM_KV_ATTENTION_VALUE_RESIDUAL_MIX_LORA_RANK, hp.n_lora_value_res_mix);
        // The gate rank is optional because arwkv7 shares this method and its layers may lack the
        // output gate.
        ml.get_key(LLM_KV_ATTENTION_GATE_LORA_RANK, hp.n_lora_gate, false);
        // the WKV7 kernel sums each head's rows in blocks of 16
        load_rwkv_shift_key(ml, 16);
        // Set before the switch because the cases assign only when the width matches too. 24
        // layers at width 2048 become LLM_TYPE_1_5B, while 24 layers at width 1536 keep
        // LLM_TYPE_UNKNOWN, which is no error.
        type = LLM_TYPE_UNKNOWN;
        switch (hp.n_layer()) {
            case 12: if (hp.n_embd == 768) type = LLM_TYPE_190M; break;
            case 24:
                if (hp.n_embd == 1024) type = LLM_TYPE_450M;
                if (hp.n_embd == 2048) type = LLM_TYPE_1_5B;
                break;
            case 28:
                if (hp.n_embd == 1536) type = LLM_TYPE_1_5B;
                if (hp.n_embd == 3584) type = LLM_TYPE_7B;
                break;
            case 32:
                if (hp.n_embd == 2560) type = LLM_TYPE_2_9B;
                if (hp.n_embd == 4096) type = LLM_TYPE_7B;
                break;
            case 61: if (hp.n_embd == 4096) type = LLM_TYPE_14B; break;
            default: break;
        }
    }

    // the decay, learning-rate, value-residual, key and projection weights both classes share; the
    // fused interpolation has a sixth part exactly when the layer has the output gate
    void time_mix_tensors(vomba_layer & layer, int i, bool gate_required) {
        // gate_required is true for rwkv7 and false for arwkv7, where a layer without the gate
        // weights still loads.
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, Rw = hp.n_lora_decay, Ra = hp.n_lora_iclr, Rg = hp.n_lora_gate;
        // layer 0 defines the value residual: its mix weights have the learning rate's rank
        const int64_t Rv = i == 0 ? Ra : hp.n_lora_value_res_mix;
        const int opt = TENSOR_NOT_REQUIRED;
        // The decay path: w1 reduces the row to Rw values, tanh follows, w2 restores the width and
        // w0 is added before the sigmoid. The a and v triples have the same layout, with the 0
        // tensor as the offset, but no activation between their two products.
        layer.time_mix_w0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W0, "weight", i), { n_embd }, 0);
        layer.time_mix_w1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W1, "weight", i), { n_embd, Rw }, 0);
        layer.time_mix_w2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_W2, "weight", i), { Rw, n_embd }, 0);
        layer.time_mix_a0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A0, "weight", i), { n_embd }, 0);
        layer.time_mix_a1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A1, "weight", i), { n_embd, Ra }, 0);
        layer.time_mix_a2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_A2, "weight", i), { Ra, n_embd }, 0);
        // Mandatory in layer 0 as well, although the graph does not mix there: layer 0's own
        // values become v_first.
        layer.time_mix_v0 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V0, "weight", i), { n_embd }, 0);
        layer.time_mix_v1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V1, "weight", i), { n_embd, Rv }, 0);
        layer.time_mix_v2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_V2, "weight", i), { Rv, n_embd }, 0);
        // Down to Rg and back to n_embd, with a sigmoid in between; the result multiplies the time
        // mix output before the last projection.
        layer.time_mix_g1 = create_tensor(tn(LLM_TENSOR_TIME_MIX_G1, "weight", i), { n_embd, Rg }, gate_required ? 0 : opt);
        layer.time_mix_g2 = create_tensor(tn(LLM_TENSOR_TIME_MIX_G2, "weight", i), { Rg, n_embd }, gate_required ? 0 : opt);
        // The same test as in build_rwkv7_time_mix, and the two must stay alike: the graph reads
        // part 5 of the fused weights, the gate's input, only when both gate tensors exist. With
        // just one of them the layer counts as ungated and has 5 parts.
        const bool gated = layer.time_mix_g1 != nullptr && layer.time_mix_g2 != nullptr;
        // a part count that disagrees with the gate weights is a shape error of the load
        layer.time_mix_lerp_fused = create_tensor(tn(LLM_TENSOR_TIME_MIX_LERP_FUSED, "weight", i),
                                                  { n_embd, 1, 1, gated ? 6 : 5 }, 0);
        // Per-channel factors on the key: k_k scales it before each head is normalised to unit
        // length, k_a sets how far the learning rate changes it, and r_k weights the product of
        // key and receptance that is summed per head for the bonus.
        layer.time_mix_k_k = create_tensor(tn(LLM_TENSOR_TIME_MIX_K_K, "weight", i), { n_embd }, 0);
        layer.time_mix_k_a = create_tensor(tn(LLM_TENSOR_TIME_MIX_K_A, "weight", i), { n_embd }, 0);
        layer.time_mix_r_k = create_tensor(tn(LLM_TENSOR_TIME_MIX_R_K, "weight", i), { n_embd }, 0);
        layer.time_mix_key        = create_tensor(tn(LLM_TENSOR_TIME_MIX_KEY, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_value      = create_tensor(tn(LLM_TENSOR_TIME_MIX_VALUE, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_receptance = create_tensor(tn(LLM_TENSOR_TIME_MIX_RECEPTANCE, "weight", i), { n_embd, n_embd }, 0);
        layer.time_mix_output     = create_tensor(tn(LLM_TENSOR_TIME_MIX_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_ff = hparams.n_ff(0);
        load_rwkv_norms();
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            load_rwkv_layer_norms(layer, i);
            // Every rwkv7 layer must have the output gate, so its fused weights have six parts.
            time_mix_tensors(layer, i, true);
            // The graph applies the per-head norm only when weight and bias both exist, so
            // requiring both fixes that path for this class.
            layer.time_mix_ln   = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", i), { n_embd }, 0);
            layer.time_mix_ln_b = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", i), { n_embd }, 0);
            // Only the key has interpolation weights, as this channel mix has no receptance gate.
            layer.channel_mix_lerp_k = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_LERP_K, "weight", i), { n_embd, 1, 1 }, 0);
            layer.channel_mix_key    = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_KEY, "weight", i), { n_embd, n_ff }, 0);
            layer.channel_mix_value  = create_tensor(tn(LLM_TENSOR_CHANNEL_MIX_VALUE, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv7_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv7_base(model, params) {
            // build_rwkv_layers uses separate shift rows for the time mix and the channel mix,
            // hence two.
            ZARN_ASSERT(hparams.token_shift_count == 2);
            // Starts null for each new graph, which is how the time mix recognises the first
            // layer. The callback holds it by reference, so what layer 0 stores is seen by later
            // layers, and the callback must not outlive this constructor.
            zarn_tensor * v_first = nullptr;
            build_rwkv_layers(
                [this, &v_first](llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev, int il) {
                    return build_rwkv7_time_mix(inp, cur, x_prev, v_first, il);
                },
                [this](const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * x_prev) {
                    return build_rwkv7_channel_mix(layer, cur, x_prev);
                },
                0);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

struct vomba_model_arwkv7 : public vomba_model_rwkv7 {
    explicit vomba_model_arwkv7(const vomba_model_params & params) : vomba_model_rwkv7(params) {}

    // Read through the virtual call by the inherited loading code; the feed-forward of this
    // variant needs no previous token.
    uint32_t shift_rows() const override { return 1; }

    // Replaces the base's list completely, without calling it, so a tensor added there has to be
    // added here too if both variants need it. Weights in time_mix_tensors are shared.
    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens(), n_ff = hparams.n_ff(0);
        const int opt = TENSOR_NOT_REQUIRED;
        // Embedding and output head are separate mandatory tensors, and the output norm has no
        // bias.
        tok_embd    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        output_norm = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        output      = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // The gate is decided layer by layer: one layer may have six fused parts and another
            // five.
            time_mix_tensors(layer, i, false);
            // If either of the two is absent, the graph passes the recurrence's output on without
            // the per-head norm.
            layer.time_mix_ln   = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "weight", i), { n_embd }, opt);
            layer.time_mix_ln_b = create_tensor(tn(LLM_TENSOR_TIME_MIX_LN, "bias", i), { n_embd }, opt);
            layer.ffn_norm = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // Gate and up projection both widen to n_ff so that they can be multiplied element by
            // element before down returns to n_embd.
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, 0);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
        }
    }

    struct graph : public llm_build_rwkv7_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_rwkv7_base(model, params) {
            // One shift row per sequence means the recurrent row is exactly n_embd values wide.
            ZARN_ASSERT(n_embd == hparams.n_embd_r());
            // As in the rwkv7 graph, a fresh null pointer that the first layer's time mix fills.
            zarn_tensor * v_first = nullptr;
            build_rwkv_gated_layers(
                [this, &v_first](llm_graph_input_rs * inp, zarn_tensor * cur, zarn_tensor * x_prev, int il) {
                    return build_rwkv7_time_mix(inp, cur, x_prev, v_first, il);
                });
        }
    };

    // Overridden so that graph means this class's nested struct and not the one of the base.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

// The caller owns the returned model.
vomba_model * vomba_model_make_rwkv7(const vomba_model_params & params) {
    return new vomba_model_rwkv7(params);
}

vomba_model * vomba_model_make_arwkv7(const vomba_model_params & params) {
    return new vomba_model_arwkv7(params);
}
