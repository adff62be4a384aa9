// "plamo2": each layer a PLaMo-2 mixer (0 KV heads) or attention over a fused QKV with per-head Q/K
// norms and NeoX rotation, both behind pre- and post-norms, then a pre- and post-normed fused SwiGLU.
// The mixer interleaves each head's z and x in its in-projection, takes a low-rank dt through bare
// norms of dt, B and C, and scans with one decay per head and one group of B and C.

#define ZARN_FILE "src/models/plamo2"
#include "mamba-base.h"

#include "dense.h"
#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace {

// Loads and runs a hybrid decoder whose layers are either a state-space mixer or attention.
// load_arch_hparams marks a layer recurrent when it has no KV heads, and that mark decides which
// tensors the loader creates and which builder the graph calls. Both builders take the normalised
// layer input and return one row per token, so the norms, residuals and feed-forward around them
// are shared. The mixer carries a convolution state and a scan state per layer in the recurrent
// memory, while attention uses the other half of the hybrid input.
struct vomba_model_plamo2 : public vomba_model_base {
    explicit vomba_model_plamo2(const vomba_model_params & params) : vomba_model_base(params) {}

    void load_arch_hparams(vomba_model_loader & ml) override {
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps);
        ml.get_key(LLM_KV_SSM_CONV_KERNEL, hparams.ssm_d_conv);
        ml.get_key(LLM_KV_SSM_INNER_SIZE, hparams.ssm_d_inner);
        ml.get_key(LLM_KV_SSM_STATE_SIZE, hparams.ssm_d_state);
        ml.get_key(LLM_KV_SSM_TIME_STEP_RANK, hparams.ssm_dt_rank);
        ml.get_key(LLM_KV_SSM_GROUP_COUNT, hparams.ssm_n_group);
        // Runs before tensors are created because the loader and the graph both branch on is_recr.
        // The loop covers n_layer_all, not just n_layer().
        for (uint32_t il = 0; il < hparams.n_layer_all; ++il) {
            hparams.recurrent_layers[il] = hparams.n_head_kv(il) == 0;
        }
        type = LLM_TYPE_UNKNOWN;
        if (hparams.n_layer() == 16) {
            type = LLM_TYPE_1B;
        } else if (hparams.n_layer() == 32) {
            // 32 layers fit two sizes, so the embedding width decides: 2048 gives LLM_TYPE_2B,
            // 4096 gives LLM_TYPE_8B, and another width stays unknown.
            type = hparams.n_embd == 2048 ? LLM_TYPE_2B : hparams.n_embd == 4096 ? LLM_TYPE_8B : LLM_TYPE_UNKNOWN;
        }
        // the mixer has one group of B and C, which the state widths assume: another count could
        // load but never run
        if (hparams.ssm_n_group != 0) {
            throw std::runtime_error(vomba_format("invalid state-space width: ssm.group_count = %u, must be 0",
                                                  hparams.ssm_n_group));
        }
        // ssm_dt_rank holds the mixer's head count here, not the width of dt, which dt_dim gives.
        // d_inner has to split evenly: 8192 over 32 heads gives 256 each, over 48 it leaves 32 and
        // is refused. The zero test stands before the modulo to avoid dividing by zero. A
        // convolution width of 0 would make the d_conv - 1 stored columns negative.
        if (hparams.ssm_d_state == 0 || hparams.ssm_d_conv == 0 || hparams.ssm_dt_rank == 0 ||
            hparams.ssm_d_inner % hparams.ssm_dt_rank != 0) {
            throw std::runtime_error(vomba_format("invalid state-space width: state %u, convolution %u, %u heads over %u",
                                                  hparams.ssm_d_state, hparams.ssm_d_conv, hparams.ssm_dt_rank,
                                                  hparams.ssm_d_inner));
        }
    }

    // Width of the low-rank dt: n_embd = 2048 gives 128, while n_embd = 512 gives 32 and is raised
    // to 64. The loader sizes ssm_x, ssm_dt and the dt norm with it and the graph cuts dt out with
    // it, so both have to use this one method.
    int64_t dt_dim() const { return std::max<int64_t>(64, hparams.n_embd / 16); }

    void load_arch_tensors(vomba_model_loader &) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, n_ff = hp.n_ff(0);
        const int64_t d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state, d_conv = hp.ssm_d_conv;
        const int64_t n_heads = hp.ssm_dt_rank, dtd = dt_dim();
        const int64_t hk = hp.n_embd_head_k(0), hv = hp.n_embd_head_v(0);
        llm_dense_global_tensors(*this);
        for (uint32_t il = 0; il < hp.n_layer(); ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            layer.attn_norm = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
            if (hp.is_recr(il)) {
                // Twice d_inner, because one projection yields both the x that is convolved and
                // scanned and the z that gates the result.
                layer.ssm_in      = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", i), { n_embd, 2 * d_inner }, 0);
                // One kernel of d_conv weights per inner channel; channels are not mixed in this
                // step.
                layer.ssm_conv1d  = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", i), { d_conv, d_inner }, 0);
                // Holds B, C and dt in that order, as the views in build_plamo2_mamba_layer
                // expect. With dtd = 128 and d_state = 64 the output is 256 wide.
                layer.ssm_x       = create_tensor(tn(LLM_TENSOR_SSM_X, "weight", i), { d_inner, dtd + 2 * d_state }, 0);
                // Expands the low-rank dt to one time step per head; the decay ssm_a and the skip
                // weight ssm_d below are per head as well.
                layer.ssm_dt      = create_tensor(tn(LLM_TENSOR_SSM_DT, "weight", i), { dtd, n_heads }, 0);
                layer.ssm_dt_b    = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", i), { n_heads }, 0);
                layer.ssm_a       = create_tensor(tn(LLM_TENSOR_SSM_A, i), { n_heads }, 0);
                layer.ssm_d       = create_tensor(tn(LLM_TENSOR_SSM_D, i), { n_heads }, 0);
                layer.ssm_out     = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", i), { d_inner, n_embd }, 0);
                layer.ssm_dt_norm = create_tensor(tn(LLM_TENSOR_SSM_DT_NORM, i), { dtd }, 0);
                layer.ssm_b_norm  = create_tensor(tn(LLM_TENSOR_SSM_B_NORM, i), { d_state }, 0);
                layer.ssm_c_norm  = create_tensor(tn(LLM_TENSOR_SSM_C_NORM, i), { d_state }, 0);
            } else {
                const int64_t nh = hp.n_head(il), nkv = hp.n_head_kv(il);
                // Room for nh queries, nkv keys and nkv values. With hk = hv = 128, nh = 16 and
                // nkv = 4 that is 512 + 2560 = 3072.
                layer.wqkv        = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, nkv * hv + (nh + nkv) * hk }, 0);
                // Each head has its own column of weights here, so the norm has to be applied
                // while the heads are still a separate dimension.
                layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk, nh }, 0);
                layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk, nkv }, 0);
                layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { nh * hv, n_embd }, 0);
            }
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, i), { n_embd }, 0);
            layer.ffn_norm       = create_tensor(tn(LLM_TENSOR_FFN_NORM, "weight", i), { n_embd }, 0);
            layer.ffn_down       = create_tensor(tn(LLM_TENSOR_FFN_DOWN, "weight", i), { n_ff, n_embd }, 0);
            layer.ffn_up         = create_tensor(tn(LLM_TENSOR_FFN_UP, "weight", i), { n_embd, 2 * n_ff }, 0);
            layer.ffn_post_norm  = create_tensor(tn(LLM_TENSOR_POST_FFW_NORM, i), { n_embd }, 0);
        }
    }

    // Takes the recurrent-state, convolution and scan helpers from the mamba base class and adds
    // the attention layers next to them. The constructor builds the full graph; the two builder
    // methods contribute the part of a layer that differs.
    struct graph : public llm_build_mamba_base {
        graph(const vomba_model_plamo2 & model, const llm_graph_params & params) : llm_build_mamba_base(params) {
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            cb(inpL, "embedding_output", -1);
            zarn_tensor * inp_pos = build_inp_pos();
            // One input covers both kinds of memory: get_recr serves the mixer layers and get_attn
            // the attention layers.
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cur = hparams.is_recr((uint32_t) il) ? build_plamo2_mamba_layer(inp->get_recr(), cur, model, il)
                                                     : build_plamo2_attn_layer(inp->get_attn(), inp_pos, cur, layer, il);
                cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_post_norm", il);
                // The residual adds the layer input from before attn_norm, so the norms act on the
                // branch and not on the main path.
                zarn_tensor * resid = zarn_add(ctx0, cur, inpL);
                cb(resid, "attn_residual", il);
                cur = build_norm(resid, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_pre_norm", il);
                cur = build_ffn(cur, { .up = layer.ffn_up, .down = layer.ffn_down }, LLM_FFN_SWIGLU, LLM_FFN_SEQ, il);
                cb(cur, "ffn_out", il);
                cur = build_norm(cur, layer.ffn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "ffn_post_norm", il);
                // Trimming to the requested rows has to wait until after the mixer, whose scan
                // needs the full run of tokens to carry its state on. cur and resid are trimmed
                // together because the next step adds them.
                build_output_rows(il, out_ids, { &cur, &resid });
                inpL = zarn_add(ctx0, cur, resid);
                cb(inpL, "ffn_residual", il);
            }
            build_head(model, inpL);
            zarn_set_output(res->t_logits);
        }

        // Splits the fused projection into views, normalises and rotates queries and keys, then
        // runs attention through the cache. Values are neither normalised nor rotated.
        zarn_tensor * build_plamo2_attn_layer(llm_graph_input_attn_kv * inp_attn, zarn_tensor * inp_pos, zarn_tensor * cur,
                                              const vomba_layer & layer, int il) const {
            const int64_t hk = hparams.n_embd_head_k(0), hv = hparams.n_embd_head_v(0);
            const int64_t nh = hparams.n_head((uint32_t) il), nkv = hparams.n_head_kv((uint32_t) il);
            zarn_tensor * qkv = build_lora_mm(layer.wqkv, cur);
            cb(qkv, "wqkv", il);
            const size_t es = zarn_element_size(qkv);
            // The order within a token's row is queries, keys, values. With hk = 128, nh = 16 and
            // nkv = 4, keys begin at element 2048 and values at 2560; es turns these into byte
            // offsets.
            zarn_tensor * Q = zarn_view_3d(ctx0, qkv, hk, nh, n_tokens, (size_t) hk * es, qkv->nb[1], 0);
            zarn_tensor * K = zarn_view_3d(ctx0, qkv, hk, nkv, n_tokens, (size_t) hk * es, qkv->nb[1], (size_t) (nh * hk) * es);
            zarn_tensor * V = zarn_view_3d(ctx0, qkv, hv, nkv, n_tokens, (size_t) hv * es, qkv->nb[1],
                                           (size_t) ((nh + nkv) * hk) * es);
            cb(Q, "Qcur", il);
            cb(K, "Kcur", il);
            cb(V, "Vcur", il);
            // Normalising comes before rotating because the weights belong to fixed positions in
            // the head, which the rotation mixes in pairs.
            Q = build_norm(Q, layer.attn_q_norm, nullptr, LLM_NORM_RMS, il);
            cb(Q, "Qcur_normed", il);
            Q = zarn_rope_ext(ctx0, Q, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            K = build_norm(K, layer.attn_k_norm, nullptr, LLM_NORM_RMS, il);
            cb(K, "Kcur_normed", il);
            K = zarn_rope_ext(ctx0, K, inp_pos, nullptr, (int) n_rot, rope_type, n_ctx_orig, freq_base, freq_scale,
                              ext_factor, attn_factor, beta_fast, beta_slow);
            // The score scale comes from the value head width: hv = 64 gives 1 / 8 = 0.125.
            cur = build_attn(inp_attn, { .wo = layer.wo, .wo_s = layer.wo_s }, Q, K, V, 1.0f / sqrtf((float) hv), il);
            cb(cur, "attn_out", il);
            return cur;
        }

        // Runs projection, causal convolution, scan, gating and output projection for one
        // recurrent layer. Tokens are laid out as a separate sequence dimension in between, since
        // the states are kept per sequence, and flattened again at the end.
        zarn_tensor * build_plamo2_mamba_layer(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_model_plamo2 & model,
                                               int il) const {
            const vomba_memory_recurrent_context * rs = inp->mctx;
            const vomba_layer & layer = model.layers[(size_t) il];
            const int64_t d_conv = hparams.ssm_d_conv, d_inner = hparams.ssm_d_inner, d_state = hparams.ssm_d_state;
            const int64_t n_heads = hparams.ssm_dt_rank, head_dim = d_inner / n_heads, dtd = model.dt_dim();
            const int64_t n_seqs = ubatch.n_seqs, n_seq_tokens = ubatch.n_seq_tokens;
            // The reshapes below need a full rectangle of tokens: 12 tokens in 3 sequences become
            // 4 by 3, while sequences of unequal length would have no such shape.
            ZARN_ASSERT(n_seqs != 0);
            ZARN_ASSERT(ubatch.equal_seqs());
            ZARN_ASSERT(ubatch.n_tokens == n_seq_tokens * n_seqs);
            ZARN_ASSERT(d_inner % n_heads == 0);
            ZARN_ASSERT(hparams.ssm_n_group == 0);

            zarn_tensor * conv_states_all = rs->get_r_l(il);
            zarn_tensor * ssm_states_all  = rs->get_s_l(il);
            zarn_tensor * conv = build_rs(inp, conv_states_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
            // Stores the d_conv - 1 inputs that precede this batch: a kernel of 4 looks back 3
            // steps.
            conv = zarn_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

            cur = zarn_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);
            zarn_tensor * zx = build_lora_mm(layer.ssm_in, cur);
            cb(zx, "mamba_in_proj", il);
            // per token each head owns its z, then its x: the projection is already {2 head_dim, heads, T, S}
            zx = zarn_reshape_4d(ctx0, zx, 2 * head_dim, n_heads, n_seq_tokens, n_seqs);
            cb(zx, "mamba_in_proj_out", il);
            const size_t es = zarn_element_size(zx);
            // Skips the head's z, so x starts at head_dim. The strides stay those of zx, where
            // heads are 2 * head_dim apart: with head_dim = 4, head 0 has z in elements 0 to 3 and
            // x in 4 to 7, and head 1 starts at 8.
            zarn_tensor * x = zarn_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2], zx->nb[3],
                                           (size_t) head_dim * es);
            // The view has gaps where the z parts lie, so it is copied into contiguous memory
            // before the heads can be merged into d_inner.
            x = zarn_reshape_3d(ctx0, zarn_cont(ctx0, x), d_inner, n_seq_tokens, n_seqs);
            cb(x, "mamba_x_split", il);
            zarn_tensor * z = zarn_view_4d(ctx0, zx, head_dim, n_heads, n_seq_tokens, n_seqs, zx->nb[1], zx->nb[2], zx->nb[3], 0);
            cb(z, "mamba_z_split", il);

            // The transpose puts time first, as in the stored state, so the old columns can be
            // joined in front of the new ones. With d_conv = 4 and 10 tokens this gives 13
            // columns, enough for one output per token without looking ahead.
            zarn_tensor * conv_x = zarn_concat(ctx0, conv, zarn_transpose(ctx0, x), 0);
            cb(conv_x, "mamba_conv1d_input", il);
            x = build_ssm_conv(inp, conv_states_all, conv_x, layer.ssm_conv1d);
            cb(x, "mamba_conv1d", il);
            x = zarn_silu(ctx0, x);
            cb(x, "mamba_conv1d_silu", il);

            zarn_tensor * bcdt = build_lora_mm(layer.ssm_x, x);
            cb(bcdt, "mamba_bcdt_proj", il);
            const size_t eb = zarn_element_size(bcdt);
            // Cuts each row in the order B, C, dt. With d_state = 64, C starts at element 64 and
            // dt at 128, running for dtd elements.
            zarn_tensor * B  = zarn_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], 0);
            zarn_tensor * C  = zarn_view_3d(ctx0, bcdt, d_state, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], (size_t) d_state * eb);
            zarn_tensor * dt = zarn_view_3d(ctx0, bcdt, dtd, n_seq_tokens, n_seqs, bcdt->nb[1], bcdt->nb[2], (size_t) (2 * d_state) * eb);
            // The three parts are normalised separately, each over its own width; a single norm
            // over the joint row would let the size of one affect the others.
            B  = build_norm(B, layer.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
            C  = build_norm(C, layer.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
            dt = build_norm(dt, layer.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
            cb(B, "mamba_B_normed", il);
            cb(C, "mamba_C_normed", il);
            cb(dt, "mamba_dt_normed", il);
            dt = build_lora_mm(layer.ssm_dt, dt);
            // The bias is added after the product, giving one value per head and token.
            dt = zarn_add(ctx0, dt, layer.ssm_dt_b);
            cb(dt, "mamba_dt_proj", il);
            // The leading 1 is the state dimension: a head's single decay applies to all of its
            // d_state entries.
            zarn_tensor * A = zarn_reshape_2d(ctx0, layer.ssm_a, 1, n_heads);
            cb(A, "mamba_A", il);

            // Merging the heads earlier kept their channels next to each other, so this reshape
            // recovers the same heads without a copy.
            zarn_tensor * x4 = zarn_reshape_4d(ctx0, x, head_dim, n_heads, n_seq_tokens, n_seqs);
            // The dimension of 1 is the single group of B and C, which is shared by all heads.
            B = zarn_reshape_4d(ctx0, B, d_state, 1, n_seq_tokens, n_seqs);
            C = zarn_reshape_4d(ctx0, C, d_state, 1, n_seq_tokens, n_seqs);
            zarn_tensor * y = build_ssm_scan(inp, ssm_states_all, x4, dt, A, B, C, layer.ssm_d, d_state);
            cb(y, "mamba_y_add_d", il);
            // z skipped the convolution and the scan and now gates their result. It is still a
            // view with gaps, hence the copy first; both operands have the shape {head_dim, heads,
            // tokens, sequences}.
            y = zarn_swiglu_split(ctx0, zarn_cont(ctx0, z), y);
            cb(y, "mamba_y_swiglu_z", il);
            y = zarn_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
            cur = build_lora_mm(layer.ssm_out, y);
            cb(cur, "mamba_out_proj", il);
            // Back to one row per token, the shape of the layer input that the constructor adds to
            // this branch.
            cur = zarn_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
            cb(cur, "mamba_out", il);
            return cur;
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        return new graph(*this, params);
    }
};

} // namespace

vomba_model * vomba_model_make_plamo2(const vomba_model_params & params) {
    return new vomba_model_plamo2(params);
}
