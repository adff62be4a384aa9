// "mamba" and "mamba2": every layer a state-space mixer behind an RMS norm, no attention, no
// positions and no feed-forward; the head tied to the token embedding when the file has no output.

#define ZARN_FILE "src/models/mamba"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"

#include <stdexcept>

namespace {

// Loads Mamba and Mamba-2 models and builds one graph for both. Each model reads its widths,
// checks them with llm_mamba_check_widths and only then can create tensors whose shapes depend on
// them. The embedding, final norm and head come from mamba_global_tensors, which both share, and
// the mixer weights from llm_mamba_layer_tensors. The graph normalises, mixes and adds back in
// each layer, and the model's arch decides which mixer runs, so the weights loaded and the layer
// built have to be of the same kind.
struct vomba_model_mamba : public vomba_model_base {
    explicit vomba_model_mamba(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        // Optional: without this flag build_mamba_layer can still apply the three norms, if the
        // file has the weights for all of them.
        ml.get_key(LLM_KV_SSM_DT_B_C_RMS, hparams.ssm_dt_b_c_rms, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = LLM_TYPE_UNKNOWN;
        // Layer count and width both have to match: 48 layers with a width of 1536 get
        // LLM_TYPE_0_8B_ALT, while 48 layers with an unlisted width stay unknown, which does not
        // stop the load here.
        switch (hparams.n_layer()) {
            case 24: if (hparams.n_embd == 768) type = LLM_TYPE_0_1B; break;
            case 48:
                if (hparams.n_embd == 1024) type = LLM_TYPE_0_4B;
                if (hparams.n_embd == 1536) type = LLM_TYPE_0_8B_ALT;
                if (hparams.n_embd == 2048) type = LLM_TYPE_1_5B_ALT;
                break;
            case 64: if (hparams.n_embd == 2560) type = LLM_TYPE_3B; break;
            default: break;
        }
        // Has to follow the reads above, since it tests the values they fill in.
        llm_mamba_check_widths(hparams, false);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        // A width of 768 needs an inner width of 1536. Only this model has the limit; the Mamba-2
        // loader below accepts other factors.
        if (hparams.ssm_d_inner != 2 * hparams.n_embd) {
            throw std::runtime_error("only an expansion factor of 2 is supported for now");
        }
        mamba_global_tensors(*this);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            layers[il].attn_norm = create_tensor(LLM_TN(arch)(LLM_TENSOR_ATTN_NORM, "weight", (int) il), { hparams.n_embd }, 0);
            // The final 0 is the flag for the group norm, which the Mamba shapes do not have, so
            // it has no effect here.
            llm_mamba_layer_tensors(*this, (int) il, false, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override;

    // the embedding, the final norm and the head (tied when the file has none)
    static void mamba_global_tensors(vomba_model_base & m) {
        // Works on the model passed in and is static, so that vomba_model_mamba2 can call it
        // without deriving from this struct.
        const LLM_TN tn(m.arch);
        const int64_t n_embd = m.hparams.n_embd, n_vocab = m.vocab.n_tokens();
        m.tok_embd    = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
        m.output_norm = m.create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
        m.output      = m.create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab },
                                        vomba_model_base::TENSOR_NOT_REQUIRED);
        if (m.output == nullptr) {
            // A missing head is tied by requesting the token embedding again, flagged as a
            // duplicate.
            m.output = m.create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab },
                                       vomba_model_base::TENSOR_DUPLICATED);
        }
    }

    struct graph : public llm_build_mamba_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            // One recurrent input serves all layers; each mixer picks its own states from it by
            // the layer index il.
            llm_graph_input_rs * inp_rs = build_rs_inp();
            zarn_tensor * inp_out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                zarn_tensor * cur = build_norm(inpL, model.layers[(size_t) il].attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                // Both mixers take and return one row for each token, so the rest of the loop need
                // not know which one ran.
                cur = model.arch == LLM_ARCH_MAMBA2 ? build_mamba2_layer(inp_rs, cur, model, ubatch, il)
                                                    : build_mamba_layer(inp_rs, cur, model, ubatch, il);
                // Selects rows in the mixer output and the residual together, because the sum that
                // follows needs equal row counts.
                build_output_rows(il, inp_out_ids, { &cur, &inpL });
                cur = zarn_add(ctx0, cur, inpL);
                cur = build_cvec(cur, il);
                cb(cur, "l_out", il);
                // The next layer reads the sum after build_cvec, so what that step changes carries
                // on through the stack.
                inpL = cur;
            }
            build_head(model, inpL);
        }
    };
};

// The Mamba-2 counterpart: it also needs a group count, and it borrows the global tensors and the
// graph of vomba_model_mamba.
struct vomba_model_mamba2 : public vomba_model_base {
    explicit vomba_model_mamba2(const vomba_model_params & params) : vomba_model_base(params) {}

    int32_t arch_rope_type() const override { return -1; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        // In this model the value is used as the number of heads, not as the rank of a step-size
        // projection.
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        type = LLM_TYPE_UNKNOWN;
        switch (hparams.n_layer()) {
            case 24: if (hparams.n_embd == 768) type = LLM_TYPE_0_1B; break;
            case 48:
                if (hparams.n_embd == 1024) type = LLM_TYPE_0_4B;
                if (hparams.n_embd == 1536) type = LLM_TYPE_0_8B_ALT;
                if (hparams.n_embd == 2048) type = LLM_TYPE_1_5B_ALT;
                break;
            case 64:
                if (hparams.n_embd == 2560) type = LLM_TYPE_3B;
                if (hparams.n_embd == 4096) type = LLM_TYPE_7B;
                break;
            default: break;
        }
        // The true asks for the head and group checks as well. They have to pass before the
        // tensors are created, since the group norm's shape divides the inner width by the group
        // count.
        llm_mamba_check_widths(hparams, true);
    }

    void load_arch_tensors(vomba_model_loader &) override {
        vomba_model_mamba::mamba_global_tensors(*this);
        for (uint32_t il = 0; il < hparams.n_layer(); ++il) {
            layers[il].attn_norm = create_tensor(LLM_TN(arch)(LLM_TENSOR_ATTN_NORM, "weight", (int) il), { hparams.n_embd }, 0);
            // With flags of 0 the group norm is not marked optional, unlike what a caller passing
            // other flags may choose.
            llm_mamba_layer_tensors(*this, (int) il, true, 0);
        }
    }

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The shared graph reads the arch from the model handed to it, which is how it comes to
        // build Mamba-2 layers here.
        return new vomba_model_mamba::graph(*this, params);
    }
};

llm_graph_context * vomba_model_mamba::build_arch_graph(const llm_graph_params & params) const {
    return new graph(*this, params);
}

} // namespace

vomba_model * vomba_model_make_mamba(const vomba_model_params & params) {
    return new vomba_model_mamba(params);
}

vomba_model * vomba_model_make_mamba2(const vomba_model_params & params) {
    return new vomba_model_mamba2(params);
}
