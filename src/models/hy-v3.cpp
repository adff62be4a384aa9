// Pre-norm decoder with per-head Q/K norms before NeoX rotation; each layer's feed-forward is routed
// experts beside shared ones when the file gives it a router, else dense. Trailing next-token-prediction
// blocks draft from the hidden state the main graph hands out.

#define ZARN_FILE "src/models/hy-v3"
#include "models.h"

#include "dense.h"
#include "moe.h"
#include "nextn.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>

namespace {

// Main layers fill the blocks below n_layer(), draft blocks those from there up to n_layer_all.
// The main graph stores its normed hidden state in t_embd_nextn, and graph_mtp takes such a state
// as an input beside a token. Both graphs build their layers with the shared attn and ffn helpers,
// so a change to either helper alters both.
struct vomba_model_hy_v3 : public vomba_model_nextn_apart {
    explicit vomba_model_hy_v3(const vomba_model_params & params) : vomba_model_nextn_apart(params) {}

    int32_t arch_rope_type() const override { return ZARN_ROPE_TYPE_NEOX; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        // Read into a local first, so that a value out of range is refused before it reaches the
        // hyperparameters. A missing key and a stored 0 both leave NONE, which becomes sigmoid
        // below.
        uint32_t gating = VOMBA_EXPERT_GATING_FUNC_TYPE_NONE;
        ml.get_key(LLM_KV_EXPERT_GATING_FUNC, gating, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_SCALE, hp.expert_weights_scale, false);
        ml.get_key(LLM_KV_EXPERT_WEIGHTS_NORM, hp.expert_weights_norm, false);
        // the routed block takes only kinds 1-4: a file's other values would end the first graph build
        if (gating > VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS) {
            throw std::runtime_error(vomba_format("invalid expert gating function %u, expected 0-4", gating));
        }
        hp.expert_gating_func = gating == VOMBA_EXPERT_GATING_FUNC_TYPE_NONE ? VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID : gating;
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // At least one main layer has to remain: 1 draft block out of 49 passes, 2 out of 2 is
        // refused.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("n_layer_nextn must be < n_layer_all");
        }
        // The label looks at n_layer(), the main layers without the draft blocks, so it comes
        // after the draft count has been read and checked.
        type = llm_size_by_layers(hp.n_layer(), { { 48, LLM_TYPE_30B_A3B } });
        // whole-head rotation, key and value heads of one size: refused here, not in the first graph
        llm_dense_check_heads(hp, true);
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_vocab = vocab.n_tokens(), n_expert = hp.n_expert;
        const int64_t hk = hp.n_embd_head_k(0), n_ff = hp.n_ff(0);
        // Without an expert width the dense width is split among the chosen experts: n_ff 8192
        // with 8 of them gives 1024 each. The max keeps a count of 0 from dividing by zero and
        // then yields n_ff itself.
        const int64_t w_e = hp.n_ff_exp != 0 ? hp.n_ff_exp : n_ff / std::max<int64_t>(hp.n_expert_used, 1);
        // The shared width falls back to the expert width, so it has to come after w_e is settled.
        const int64_t w_s = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : w_e;
        const uint32_t n_main = hp.n_layer();
        const bool nextn = hp.n_layer_nextn > 0;
        // A file may hold the draft blocks alone. The first layer's attention norm serves as the
        // probe: if it is missing while draft blocks are declared, the main layers become
        // optional. With no draft blocks declared a missing main tensor stays an error.
        const int main_flags = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        // The reverse case, a file that declares draft blocks but holds just the main layers, is
        // found by the first draft block's projection. That one probe sets the flags for all draft
        // blocks.
        int head_flags = nextn && ml.get_tensor_meta(("blk." + std::to_string(n_main) + ".nextn.eh_proj.weight").c_str()) == nullptr ? TENSOR_NOT_REQUIRED : 0;
        // The flag is added to what the probe found, so a draft block can be optional and unused
        // at once.
        if (!ml.load_mtp) {
            head_flags |= TENSOR_UNUSED;
        }
        llm_dense_global_tensors(*this);
        const int opt = TENSOR_NOT_REQUIRED;
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const bool head = il >= n_main;
            // f goes to the tensors every block of its kind needs, fo to those that depend on the
            // feed-forward form or have a substitute.
            const int f = head ? head_flags : main_flags;
            // the feed-forward tensors of a skipped head block are left out with it
            const int fo = opt | (head ? (head_flags & TENSOR_UNUSED) : 0);
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            // Query width is head size times head count and need not equal n_embd; the output
            // projection maps that same width back to n_embd.
            create_tensor_qkv(layer, i, n_embd, hk * hp.n_head(0), hp.n_embd_k_gqa(0), hp.n_embd_v_gqa(0), f);
            layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hk * hp.n_head(0), n_embd }, f);
            // The norms are one head wide, not n_embd wide: one set of weights serves all the
            // heads of a layer.
            layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, f);
            layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, f);
            layer.ffn_norm    = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, f);
            // Dense and routed tensors are all requested as optional, since the file decides the
            // form layer by layer. A gap is therefore not noticed here; the checks at the end of
            // the loop body catch it.
            layer.ffn_gate = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, fo);
            layer.ffn_down = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, fo);
            layer.ffn_up   = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, fo);
            layer.ffn_gate_inp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, fo);
            // the selection bias carries no suffix in these files
            layer.ffn_exp_probs_b = create_tensor(tn(LLM_TENSOR_EXP_PROBS_B, i), { n_expert }, fo);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { w_e, n_embd, n_expert }, fo);
            // The gate and up matrices may come merged into one tensor or as a pair, and the
            // completeness test below accepts either.
            create_tensor_gate_up_exps(layer, i, n_embd, w_e, n_expert, fo);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, w_s }, fo);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, w_s }, fo);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { w_s, n_embd }, fo);
            if (head) {
                // The input is twice the embedding width because graph_mtp lays the token
                // embedding and the hidden state end to end before projecting: with n_embd 4096 it
                // maps 8192 values to 4096.
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                // Optional: without a table of its own the block looks its tokens up in the
                // model's main embedding table.
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, fo);
            }
            // a layer that runs must have one feed-forward form complete, else it would compute SiLU of its input
            const bool loaded = layer.attn_norm != nullptr;
            // Complete means a router, the down matrices, and gate and up in either form. An up
            // matrix without its gate does not count.
            const bool routed = layer.ffn_gate_inp != nullptr && layer.ffn_down_exps != nullptr &&
                                (layer.ffn_gate_up_exps != nullptr || (layer.ffn_gate_exps != nullptr && layer.ffn_up_exps != nullptr));
            const bool dense = layer.ffn_gate != nullptr && layer.ffn_up != nullptr && layer.ffn_down != nullptr;
            // Both checks skip blocks whose attention norm was not loaded. Such a block is absent
            // from the file or left out on purpose, so its null feed-forward tensors are no error.
            if (loaded && layer.ffn_gate_inp != nullptr && !routed) {
                throw std::runtime_error(vomba_format("layer %d has a router without its experts", i));
            }
            if (loaded && layer.ffn_gate_inp == nullptr && !dense) {
                throw std::runtime_error(vomba_format("layer %d has neither a router nor a dense feed-forward", i));
            }
            // Expert counts are checked only for layers with a router, so a purely dense file is
            // not held to them.
            if (layer.ffn_gate_inp != nullptr) {
                llm_moe_check_experts(hp, nullptr);
            }
        }
    }

    // The layer's attention of its normalised input: Q/K norms, rotation, the output projection.
    template <typename ctx_t, typename inp_t>
    static zarn_tensor * attn(ctx_t & g, const vomba_layer & layer, zarn_tensor * cur, zarn_tensor * inp_pos, inp_t * inp,
                              int il) {
        // The position tensor comes from the caller, since each graph creates its own inputs; the
        // Q/K norms are taken from the layer itself.
        auto [Q, K, V] = g.build_attn_input(layer, cur, il, { .inp_pos = inp_pos });
        // Scores are divided by the square root of the head size, so heads of 64 give a scale of
        // 0.125. The size is that of layer 0, for every layer.
        const float kq_scale = 1.0f / sqrtf((float) g.hparams.n_embd_head_k(0));
        return g.build_attn(inp, { .wo = layer.wo, .wo_b = layer.bo, .wo_s = layer.wo_s }, Q, K, V, kq_scale, il);
    }

    // The layer's feed-forward of its normalised input: experts beside shared ones, or the dense block.
    template <typename ctx_t> static zarn_tensor * ffn(ctx_t & g, const vomba_layer & layer, zarn_tensor * cur, int il,
                                                       const char * prefix) {
        // The loader has settled what this helper relies on: a layer with a router has its
        // experts, one without has a full dense block, and the gating kind cast below lies in the
        // range 1-4.
        const vomba_hparams & hp = g.hparams;
        const std::string p(prefix);
        // The prefix keeps the node names of the two graphs apart: the main graph passes an empty
        // one and gets "ffn_out", the draft graph gets "mtp_ffn_out".
        if (layer.ffn_gate_inp != nullptr) {
            zarn_tensor * moe = g.build_moe_ffn(cur,
                                                { .gate_inp     = layer.ffn_gate_inp,
                                                  .up_exps      = layer.ffn_up_exps,
                                                  .up_exps_s    = layer.ffn_up_exps_s,
                                                  .gate_exps    = layer.ffn_gate_exps,
                                                  .gate_exps_s  = layer.ffn_gate_exps_s,
                                                  .down_exps    = layer.ffn_down_exps,
                                                  .down_exps_s  = layer.ffn_down_exps_s,
                                                  .gate_up_exps = layer.ffn_gate_up_exps,
                                                  .exp_probs_b  = layer.ffn_exp_probs_b },
                                                { .n_expert = g.n_expert, .n_expert_used = g.n_expert_used,
                                                  .type_op = LLM_FFN_SILU, .norm_w = hp.expert_weights_norm,
                                                  .w_scale = hp.expert_weights_scale,
                                                  .gating_op = (vomba_expert_gating_func_type) hp.expert_gating_func },
                                                il);
            g.cb(moe, (p + "ffn_moe_out").c_str(), il);
            // The shared experts read the same normed input as the routed ones, not their output,
            // and the two results are added without further scaling.
            zarn_tensor * sh = g.build_ffn(cur,
                                           { .up = layer.ffn_up_shexp, .up_s = layer.ffn_up_shexp_s,
                                             .gate = layer.ffn_gate_shexp, .gate_s = layer.ffn_gate_shexp_s,
                                             .down = layer.ffn_down_shexp, .down_s = layer.ffn_down_shexp_s },
                                           LLM_FFN_SILU, LLM_FFN_PAR, il);
            g.cb(sh, (p + "ffn_shared_out").c_str(), il);
            zarn_tensor * out = zarn_add(g.ctx0, moe, sh);
            g.cb(out, (p + "ffn_out").c_str(), il);
            return out;
        }
        zarn_tensor * out = g.build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_SILU, LLM_FFN_PAR, il);
        g.cb(out, (p + "ffn_dense_out").c_str(), il);
        return out;
    }

    // Inputs are created once, ahead of the layers that share them. Two results leave the graph:
    // the normed hidden state for the draft blocks and the logits for the output rows.
    struct graph : public llm_graph_context {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            zarn_tensor * inpL    = build_inp_embd(model.tok_embd);
            zarn_tensor * inp_pos = build_inp_pos();
            auto *        inp     = build_attn_inp_kv();
            zarn_tensor * out_ids = build_inp_out_ids();
            // every row goes on to the hidden state the heads read, unless only the output rows are asked for
            const bool masked = cparams.embeddings_nextn_masked;

            inpL = build_decoder_layers(model, inpL, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
                zarn_tensor * cur = build_attn_norm(layer, inpL, il);
                zarn_tensor * a = attn(*this, layer, cur, inp_pos, inp, il);
                cb(a, "attn_out", il);
                // Rows may be dropped inside the layers only when the draft blocks need no others.
                // The attention output and the residual go together, because the add below needs
                // equal row counts.
                if (masked) {
                    build_output_rows(il, out_ids, { &a, &inpL });
                }
                zarn_tensor * ffn_inp = zarn_add(ctx0, a, inpL);
                cb(ffn_inp, "ffn_inp", il);
                cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_norm", il);
                cur = ffn(*this, layer, cur, il, "");
                // The residual is added first, so the control vector acts on the whole layer
                // output that the next layer reads.
                cur = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
                cb(cur, "l_out", il);
                inpL = cur;
            });

            // The draft blocks receive the state after the final norm, the same one the main head
            // uses, and not the raw output of the last layer.
            zarn_tensor * h = build_norm(inpL, model.output_norm, nullptr, LLM_NORM_RMS, -1);
            cb(h, "h_nextn", -1);
            res->t_embd_nextn = h;
            // When masked, h already holds just the output rows, and out_ids, which counts rows of
            // the full batch, would pick wrong ones if applied again. For 512 tokens with one
            // output, the unmasked h has 512 rows and cur 1; masked, both have 1.
            zarn_tensor * cur = masked ? h : zarn_get_rows(ctx0, h, out_ids);
            cb(cur, "result_norm", -1);
            res->t_embd = cur;
            cur = build_lora_mm(model.output, cur, model.output_s);
            cb(cur, "result_output", -1);
            res->t_logits = cur;
            zarn_build_forward_expand(gf, cur);
            zarn_build_forward_expand(gf, h);
        }
    };

    // One next-token-prediction block: the normed token embedding beside the normed hidden state,
    // projected, then a decoder layer and the head.
    struct graph_mtp : public llm_graph_context {
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
            // The index returned here selects the draft block, and everything below reads that
            // block's tensors, not those of the last main layer.
            const int il = llm_nextn_block(*this, model, "HY_V3");
            const vomba_layer & layer = model.layers[(size_t) il];

            // This input carries two tensors for the same n_tokens positions, ids and hidden
            // states, where column i of the states belongs to token i. Both have to be filled
            // before the graph runs.
            auto inp = std::make_unique<llm_graph_input_embd>(n_embd);
            inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens);
            zarn_set_input(inp->tokens);
            inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd, n_tokens);
            zarn_set_name(inp->embd, "mtp_h_input");
            zarn_set_input(inp->embd);
            res->t_inp_tokens = inp->tokens;
            res->t_inp_embd   = inp->embd;
            // A block with its own embedding table uses it; otherwise the main table serves, and
            // the main model's embeddings have to be loaded.
            zarn_tensor * table = layer.nextn_embed_tokens != nullptr ? layer.nextn_embed_tokens : model.tok_embd;
            zarn_tensor * tok = zarn_get_rows(ctx0, table, inp->tokens);
            cb(tok, "mtp_tok_embd", il);
            // Taken out before the move below, which leaves inp null; reading inp->embd after it
            // would dereference a null pointer.
            zarn_tensor * h = inp->embd;
            res->add_input(std::move(inp));
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            auto *        inp_kv  = build_attn_inp_kv();

            // State and token each have their own norm, applied before they are joined, so neither
            // one's magnitude outweighs the other going into the projection.
            zarn_tensor * hn = build_norm(h, layer.nextn_hnorm, nullptr, LLM_NORM_RMS, il);
            cb(hn, "mtp_hnorm", il);
            zarn_tensor * en = build_norm(tok, layer.nextn_enorm, nullptr, LLM_NORM_RMS, il);
            cb(en, "mtp_enorm", il);
            // Joined along dimension 0, the features, so the number of tokens stays the same. The
            // order is fixed by the projection's weights: token first, state second. Swapped, the
            // shapes would still fit and the result would be wrong without an error.
            zarn_tensor * c = zarn_concat(ctx0, en, hn, 0);
            cb(c, "mtp_concat", il);
            zarn_tensor * z = build_lora_mm(layer.nextn_eh_proj, c);
            cb(z, "mtp_eh_proj", il);

            // From here on the block is an ordinary decoder layer whose input is z, so the first
            // residual adds z, and not the incoming hidden state.
            zarn_tensor * x = build_norm(z, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
            cb(x, "mtp_attn_norm", il);
            zarn_tensor * a = attn(*this, layer, x, inp_pos, inp_kv, il);
            cb(a, "mtp_attn_out", il);
            zarn_tensor * f = zarn_add(ctx0, a, z);
            cb(f, "mtp_ffn_inp", il);
            zarn_tensor * y = build_norm(f, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(y, "mtp_ffn_norm", il);
            // The same feed-forward choice as in a main layer: this block may be routed or dense,
            // whatever the main layers are.
            zarn_tensor * o = ffn(*this, layer, y, il, "mtp_");
            zarn_tensor * out = zarn_add(ctx0, o, f);
            cb(out, "mtp_post_ffn", il);

            // No rows have been dropped up to here; the head receives the full output together
            // with out_ids.
            llm_nextn_head(*this, model, layer, out, out_ids, il);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The graph type of the request decides: the draft graph for DECODER_MTP, the main graph
        // for all other types.
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_hy_v3(const vomba_model_params & params) {
    return new vomba_model_hy_v3(params);
}
