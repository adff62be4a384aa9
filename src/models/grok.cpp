// Extra RMS norms after the attention and after the feed-forward, scaled embeddings, scores through
// tanh at the attention output scale, GELU experts with an optional dense block beside them, logits
// scaled and optionally capped.

#define ZARN_FILE "src/models/grok"
#include "models.h"

#include "dense.h"
#include "moe.h"

#include <stdexcept>
#include <string>

namespace {

// The hyperparameters and tensors loaded here feed one graph, llm_graph_grok, which
// build_arch_graph creates. The tensors a file may lack are left null by the loader, and the graph
// reads that null as the choice of form: a layer with ffn_up gets a dense block beside its
// experts, one without runs the experts alone.
struct vomba_model_grok : public vomba_model_base {
    explicit vomba_model_grok(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        // These defaults have to stand before the reads below. Those reads pass false for a key
        // the file need not have, so a missing key keeps the default and a present one replaces
        // it; set afterwards, the defaults would overwrite the file's own values.
        hparams.f_logit_scale              = 0.5773502588272095f;
        hparams.f_embedding_scale          = 78.38367462158203f;
        hparams.f_attn_output_scale        = 0.0883883461356163f;
        hparams.f_attn_logit_softcapping   = 30.0f;
        hparams.f_router_logit_softcapping = 30.0f;
        hparams.f_final_logit_softcapping  = 0.0f;
        hparams.yarn_beta_fast             = 8.0f;
        // The one key without a false argument: a file has to state the epsilon, since no default
        // is set for it here.
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hparams.n_ff_exp, false);
        ml.get_key(LLM_KV_LOGIT_SCALE, hparams.f_logit_scale, false);
        ml.get_key(LLM_KV_EMBEDDING_SCALE, hparams.f_embedding_scale, false);
        ml.get_key(LLM_KV_ATTENTION_OUTPUT_SCALE, hparams.f_attn_output_scale, false);
        ml.get_key(LLM_KV_ATTN_LOGIT_SOFTCAPPING, hparams.f_attn_logit_softcapping, false);
        ml.get_key(LLM_KV_ROUTER_LOGIT_SOFTCAPPING, hparams.f_router_logit_softcapping, false);
        ml.get_key(LLM_KV_FINAL_LOGIT_SOFTCAPPING, hparams.f_final_logit_softcapping, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_EXT_FACTOR, hparams.yarn_ext_factor, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_ATTN_FACTOR, hparams.yarn_attn_factor, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_FAST, hparams.yarn_beta_fast, false);
        ml.get_key(LLM_KV_ROPE_SCALING_YARN_BETA_SLOW, hparams.yarn_beta_slow, false);
        // the scores are divided by the cap before their tanh: a cap of 0 would make them all NaN
        if (!(hparams.f_attn_logit_softcapping > 0.0f)) {
            // Written as a negated "> 0", the test also refuses NaN: NaN > 0 is false, so the
            // throw is reached, while a test for "<= 0" would let it pass.
            throw std::runtime_error("grok: attn_logit_softcapping must be > 0");
        }
        hparams.attn_kq_tanh = true;
        // 64 is the one layer count with a size label here.
        type = llm_size_by_layers(hparams.n_layer(), { { 64, LLM_TYPE_314B } });
        llm_dense_check_heads(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // The router and the expert tensors below take n_expert as a dimension and are required,
        // and the graph runs the routed block in every layer, so a count of zero has no valid
        // form.
        if (hparams.n_expert == 0) {
            throw std::runtime_error(arch_name() + " model cannot have zero experts");
        }
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        // Head and feed-forward widths come from layer 0 and shape the tensors of every layer, so
        // a file whose widths vary by layer does not fit these shapes.
        const int64_t n_embd = hp.n_embd, n_gqa = hp.n_embd_v_gqa(0), n_ff = hp.n_ff(0), n_expert = hp.n_expert;
        // A file without its own expert width gives its experts the dense width: n_ff 32768 with
        // n_ff_exp 0 makes each expert 32768 wide, and n_ff_exp 16384 makes them 16384 wide beside
        // a dense block of 32768.
        const int64_t n_ff_exp = hp.n_ff_exp != 0 ? hp.n_ff_exp : n_ff;
        const int     opt = TENSOR_NOT_REQUIRED;
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            // Queries are as wide as the embedding, and keys and values share n_gqa. The output
            // projection below is therefore square, n_embd by n_embd.
            create_tensor_qkv(layer, i, n_embd, n_embd, n_gqa, n_gqa, 0);
            layer.wo            = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { n_embd, n_embd }, 0);
            layer.attn_out_norm = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_norm      = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            // The dense block is optional as a whole; the graph decides on it by ffn_up.
            layer.ffn_gate      = create_tensor(tn(LLM_TENSOR_FFN_GATE, "weight", i), { n_embd, n_ff }, opt);
            layer.ffn_down      = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, opt);
            layer.ffn_up        = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, n_ff }, opt);
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_expert }, 0);
            // Of the three expert matrices just the gate may be missing; up and down are required.
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, opt);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_exp, n_embd, n_expert }, 0);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_exp, n_expert }, 0);
            layer.layer_out_norm = create_tensor(tn(LLM_TENSOR_LAYER_OUTPUT_NORM, "weight", i), { n_embd }, opt);
            // The closing norm goes by two names. The first lookup is optional so that a miss
            // falls through to the second, which is required: a file with neither fails at load
            // instead of reaching the graph with a null norm.
            if (layer.layer_out_norm == nullptr) {
                layer.layer_out_norm = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, "weight", i), { n_embd }, 0);
            }
        }
    }

    // Defined after llm_graph_grok, because creating the graph needs its complete type.
    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;
};

struct llm_graph_grok : public llm_graph_context {
    llm_graph_grok(const vomba_model & model, const llm_graph_params & params) : llm_graph_context(params) {
        // build_inp_embd scales the rows by f_embedding_scale
        const auto in = build_decoder_inputs(model.tok_embd);
        // The lambda builds one layer. inpL is a reference, and the assignment at its end is what
        // hands this layer's output to the next one; the value returned after the last layer goes
        // to build_head.
        zarn_tensor * inpL = build_decoder_layers(model, in.embd, [&](const vomba_layer & layer, zarn_tensor *& inpL, int il) {
            zarn_tensor * cur = build_attn_norm(layer, inpL, il);
            auto [Qcur, Kcur, Vcur] = build_attn_input(layer, cur, il, { .inp_pos = in.pos });
            // the scores are scaled inside the attention, at the output scale before their tanh
            cur = build_attn(in.attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Qcur, Kcur, Vcur, 1.0f, il);
            // Both the attention output and the residual are passed, since they are added right
            // after: dropping rows from just one of them would leave the two with different row
            // counts.
            build_output_rows(il, in.out_ids, { &cur, &inpL });
            // This norm covers the attention branch alone. The residual inpL joins afterwards
            // unnormed, so moving the norm below the add would change the result.
            cur = build_norm(cur, layer.attn_out_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "attn_out_norm", il);
            zarn_tensor * ffn_inp = zarn_add(ctx0, cur, inpL);
            cb(ffn_inp, "ffn_inp", il);

            cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_norm", il);
            // The experts and the dense block below both read the same normed cur, which is why
            // the result goes into its own variable instead of replacing cur.
            zarn_tensor * moe = build_moe_block(layer, cur, il,
                                                { .act = LLM_FFN_GELU, .norm_w = true, .w_scale = hparams.expert_weights_scale });
            // The scale applies only when there are two branches to add. With 3 from the dense
            // block and 1 from the experts the layer goes on with 4 * 0.7071 = 2.83; without a
            // dense block the experts' 1 stays 1.
            if (layer.ffn_up != nullptr) {
                zarn_tensor * dense = build_ffn(cur, llm_layer_ffn_weights(layer), LLM_FFN_GELU, LLM_FFN_PAR, il);
                cb(dense, "ffn_out", il);
                // 1 / sqrt(2) in single precision
                moe = zarn_scale(ctx0, zarn_add(ctx0, dense, moe), 0.7071067690849304f);
                cb(moe, "ffn_out", il);
            }
            // One norm covers the combined feed-forward output, after the scaling and before the
            // residual ffn_inp is added.
            cur = build_norm(moe, layer.layer_out_norm, nullptr, LLM_NORM_RMS, il);
            cb(cur, "ffn_post_norm", il);
            cur = zarn_add(ctx0, cur, ffn_inp);
            cb(cur, "ffn_out", il);
            // The control vector acts on the finished layer output, residual included, so the next
            // layer sees its effect.
            cur = build_cvec(cur, il);
            cb(cur, "l_out", il);
            inpL = cur;
        });
        build_head(model, inpL, { .logit_scale = hparams.f_logit_scale, .final_softcap = true });
    }
};

llm_graph_context * vomba_model_grok::build_arch_graph(const llm_graph_params & params) const {
    return new llm_graph_grok(*this, params);
}

} // namespace

// The model type sits in the unnamed namespace, so other source files can create it only through
// this function.
vomba_model * vomba_model_make_grok(const vomba_model_params & params) {
    return new vomba_model_grok(params);
}
