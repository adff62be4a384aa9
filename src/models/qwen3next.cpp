// "qwen3next": gated delta-rule layers whose one projection holds each key-head group's q, k, its
// value heads and their output gates (or separate qkv and gate projections), beta and decay from one
// more projection, value heads reading their group's key head; full-attention layers with gated
// queries and NeoX rotation; routed experts beside a sigmoid-gated shared expert in every layer; an
// optional next-token-prediction block.

#define ZARN_FILE "src/models/qwen3next"
#include "delta-net-base.h"

#include "dense.h"
#include "moe.h"
#include "../vomba-impl.h"
#include "../vomba-model-loader.h"

#include <cmath>
#include <stdexcept>

namespace {

// Loads and builds a hybrid routed decoder whose recurrent layers accept two tensor layouts. The
// loader creates either layout as optional and rejects a layer that has neither. The graph then
// sees from the non-null pointers which one it has and reorders the channels, so that
// build_delta_layer gets them in one order. Shapes and graph both rely on the ssm_ counts in
// hparams, which must be in place before tensors are created.
struct vomba_model_qwen3next : public vomba_model_base {
    explicit vomba_model_qwen3next(const vomba_model_params & params) : vomba_model_base(params) {}

    vomba_memory_traits memory_traits() const override {
        vomba_memory_traits t;
        t.hybrid = vomba_memory_traits::HYBRID_NEXTN;
        return t;
    }

    // Follows the optional count from load_arch_hparams, so it must not be asked before that step.
    bool arch_has_nextn_state() const override { return hparams.n_layer_nextn > 0; }

    // where the fused recurrence is not available, the chunked form adds nodes per chunk of tokens
    bool arch_large_graph() const override { return true; }

    void load_arch_hparams(vomba_model_loader & ml) override {
        vomba_hparams & hp = hparams;
        ml.get_key(LLM_KV_EXPERT_FEED_FORWARD_LENGTH, hp.n_ff_exp, false);
        ml.get_key(LLM_KV_EXPERT_SHARED_FEED_FORWARD_LENGTH, hp.n_ff_shexp, false);
        ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hp.f_norm_rms_eps);
        ml.get_key(LLM_KV_NEXTN_PREDICT_LAYERS, hp.n_layer_nextn, false);
        // Equal counts are refused as well, since no main layer would be left to run.
        if (hp.n_layer_nextn >= hp.n_layer_all) {
            throw std::runtime_error("n_layer_nextn must be < n_layer_all");
        }
        llm_delta_net_load_layout(ml, hp);
        // Every layer of this model is routed, so a count of zero stops the load before any tensor
        // gets an empty expert dimension.
        if (hp.n_expert == 0) {
            throw std::runtime_error("qwen3next model cannot have zero experts");
        }
        llm_moe_check_experts(hp, "qwen3next");
        type = llm_size_by_layers(hp.n_layer(), { { 48, LLM_TYPE_80B_A3B } });
    }

    void load_arch_tensors(vomba_model_loader & ml) override {
        const LLM_TN tn(arch);
        const vomba_hparams & hp = hparams;
        const int64_t n_embd = hp.n_embd, hk = hp.n_embd_head_k(0), n_exp = hp.n_expert, n_ff_e = llm_moe_width(hp);
        const int64_t n_v = hp.ssm_dt_rank, d_k = hp.ssm_d_state, n_k = hp.ssm_n_group, K = hp.ssm_d_conv;
        // With d_k 128, n_k 16 and n_v 32, key_dim is 2048, value_dim 4096 and conv_dim 8192.
        const int64_t key_dim = d_k * n_k, value_dim = d_k * n_v, conv_dim = 2 * key_dim + value_dim;
        const int     opt = TENSOR_NOT_REQUIRED;
        llm_dense_global_tensors(*this);
        // a file of the prediction block alone has no main layers; the block is loaded only when asked for
        const bool nextn = hp.n_layer_nextn > 0;
        // The first layer's norm serves as the probe. If it is there, or if the file has no
        // prediction block, all main tensors without the optional flag are required.
        const int  main_f = nextn && ml.get_tensor_meta("blk.0.attn_norm.weight") == nullptr ? TENSOR_NOT_REQUIRED : 0;
        const int  head_f = ml.load_mtp ? 0 : TENSOR_UNUSED;
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            vomba_layer & layer = layers[il];
            const int i = (int) il;
            const int f = il >= hp.n_layer() ? head_f : main_f;
            // The fallback is taken per layer, so layers with different feed-forward lengths get
            // different shared widths.
            const int64_t n_sh = hp.n_ff_shexp != 0 ? hp.n_ff_shexp : hp.n_ff(il);
            layer.attn_norm      = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, f);
            layer.attn_post_norm = create_tensor(tn(LLM_TENSOR_POST_ATTENTION_NORM, "weight", i), { n_embd }, f);
            if (hp.is_recr(il)) {
                // The joined form adds the gates to q, k and v in one matrix. With the sizes above
                // that is 4096 plus 8192, or 12288 outputs, while the separate form splits them
                // into 8192 and 4096. All three tensors are optional at this point, because which
                // form the file uses is not yet known.
                layer.ssm_in     = create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", i), { n_embd, 2 * key_dim + 2 * value_dim }, f | opt);
                layer.wqkv       = create_tensor(tn(LLM_TENSOR_ATTN_QKV, "weight", i), { n_embd, conv_dim }, f | opt);
                layer.wgate      = create_tensor(tn(LLM_TENSOR_ATTN_GATE, "weight", i), { n_embd, value_dim }, f | opt);
                // the layer needs one of the two projection forms
                if (f == 0 && layer.ssm_in == nullptr && (layer.wqkv == nullptr || layer.wgate == nullptr)) {
                    // Reached only when f is 0, that is, when the layer must be complete; under
                    // the other flags null pointers are allowed. Having wqkv without wgate is not
                    // enough, as the layer would have no output gate.
                    throw std::runtime_error(vomba_format("qwen3next: layer %d has neither ssm_in nor attn_qkv with attn_gate", i));
                }
                layer.ssm_conv1d = create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", i), { K, conv_dim }, f);
                layer.ssm_dt_b   = create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", i), { n_v }, f);
                layer.ssm_a      = create_tensor(tn(LLM_TENSOR_SSM_A, i), { n_v }, f);
                // One projection serves both numbers of each value head, hence 2 * n_v outputs.
                // The graph takes them apart by key-head group.
                layer.ssm_beta_alpha = create_tensor(tn(LLM_TENSOR_SSM_BA, "weight", i), { n_embd, 2 * n_v }, f);
                layer.ssm_norm   = create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", i), { d_k }, f);
                layer.ssm_out    = create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", i), { value_dim, n_embd }, f);
            } else {
                // The doubled Q width leaves room for a gate as wide as the queries; K and V keep
                // their usual widths.
                create_tensor_qkv(layer, i, n_embd, 2 * hk * hp.n_head(il), hp.n_embd_k_gqa(il), hp.n_embd_v_gqa(il), f);
                layer.wo          = create_tensor(tn(LLM_TENSOR_ATTN_OUTPUT, "weight", i), { hk * hp.n_head(il), n_embd }, f);
                layer.attn_q_norm = create_tensor(tn(LLM_TENSOR_ATTN_Q_NORM, "weight", i), { hk }, f);
                layer.attn_k_norm = create_tensor(tn(LLM_TENSOR_ATTN_K_NORM, "weight", i), { hk }, f);
            }
            // Sits outside the branch above, so recurrent and attention layers alike get a router
            // and experts.
            layer.ffn_gate_inp  = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP, "weight", i), { n_embd, n_exp }, f);
            layer.ffn_gate_exps = create_tensor(tn(LLM_TENSOR_FFN_GATE_EXPS, "weight", i), { n_embd, n_ff_e, n_exp }, f);
            layer.ffn_up_exps   = create_tensor(tn(LLM_TENSOR_FFN_UP_EXPS, "weight", i), { n_embd, n_ff_e, n_exp }, f);
            layer.ffn_down_exps = create_tensor(tn(LLM_TENSOR_FFN_DOWN_EXPS, "weight", i), { n_ff_e, n_embd, n_exp }, f);
            layer.ffn_gate_inp_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_INP_SHEXP, "weight", i), { n_embd }, f);
            layer.ffn_gate_shexp = create_tensor(tn(LLM_TENSOR_FFN_GATE_SHEXP, "weight", i), { n_embd, n_sh }, f);
            layer.ffn_up_shexp   = create_tensor(tn(LLM_TENSOR_FFN_UP_SHEXP, "weight", i), { n_embd, n_sh }, f);
            layer.ffn_down_shexp = create_tensor(tn(LLM_TENSOR_FFN_DOWN_SHEXP, "weight", i), { n_sh, n_embd }, f);
            // Prediction layers carry these tensors on top of a full set of ordinary layer
            // tensors.
            if (il >= hp.n_layer()) {
                layer.nextn_eh_proj = create_tensor(tn(LLM_TENSOR_NEXTN_EH_PROJ, "weight", i), { 2 * n_embd, n_embd }, f);
                layer.nextn_enorm   = create_tensor(tn(LLM_TENSOR_NEXTN_ENORM, "weight", i), { n_embd }, f);
                layer.nextn_hnorm   = create_tensor(tn(LLM_TENSOR_NEXTN_HNORM, "weight", i), { n_embd }, f);
                const int64_t n_vocab = vocab.n_tokens();
                // Keeps the layer's flag and adds the optional one, so these three may be absent
                // without failing a load that asks for the block.
                const int     fo = f | TENSOR_NOT_REQUIRED;
                layer.nextn_embed_tokens = create_tensor(tn(LLM_TENSOR_NEXTN_EMBED_TOKENS, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_head =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_HEAD, "weight", i), { n_embd, n_vocab }, fo);
                layer.nextn_shared_head_norm =
                    create_tensor(tn(LLM_TENSOR_NEXTN_SHARED_HEAD_NORM, "weight", i), { n_embd }, fo);
            }
        }
    }

    // Builds the main pass. Normed rows go through the recurrent or the attention path, the result
    // is added to the layer's input, and the routed feed-forward adds its own output to that sum.
    struct graph : public llm_build_delta_net_base {
        graph(const vomba_model & model, const llm_graph_params & params) : llm_build_delta_net_base(params) {
            const int64_t head = hparams.n_embd_head_v(0);
            // The attention builder takes a single head width, so key and value heads must be
            // equally wide.
            ZARN_ASSERT(head == hparams.n_embd_head_k(0) && "n_embd_head == hparams.n_embd_head_k()");
            zarn_tensor * inpL = build_inp_embd(model.tok_embd);
            cb(inpL, "model.embed_tokens", -1);
            llm_graph_input_mem_hybrid * inp = build_inp_mem_hybrid();
            zarn_tensor * inp_pos = build_inp_pos();
            zarn_tensor * out_ids = build_inp_out_ids();
            for (int il = 0; il < n_layer; ++il) {
                const vomba_layer & layer = model.layers[(size_t) il];
                zarn_tensor * cur = build_norm(inpL, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_norm", il);
                // Places the norm in the graph before the projections that share it.
                zarn_build_forward_expand(gf, cur);
                // The null pointer stands where a sectioned rotation would pass its sections, so
                // positions are used plainly. Recurrent layers take no positions at all.
                cur = hparams.is_recr((uint32_t) il) ? build_layer_attn_linear(inp->get_recr(), cur, layer, il)
                                                     : build_gated_attn(inp->get_attn(), cur, inp_pos, layer, head, il, nullptr);
                if (can_cut_rows_early()) {
                    // Cuts the residual together with the mixer output, so that the addition below
                    // still pairs the same tokens.
                    build_output_rows(il, out_ids, { &cur, &inpL });
                }
                cur = zarn_add(ctx0, cur, inpL);
                cb(cur, "attn_residual", il);
                zarn_tensor * ffn_res = cur;
                cur = build_norm(cur, layer.attn_post_norm, nullptr, LLM_NORM_RMS, il);
                cb(cur, "attn_post_norm", il);
                cur = build_moe_block(layer, cur, il,
                                      { .norm_w = true, .w_scale = hparams.expert_weights_scale, .scales = true,
                                        .shared = LLM_MOE_SHARED_GATED });
                cb(cur, "ffn_out", il);
                cur = zarn_add(ctx0, cur, ffn_res);
                cb(cur, "post_moe", il);
                inpL = build_cvec(cur, il);
                cb(inpL, "l_out", il);
            }
            // Takes the last layer's output together with out_ids, as the rows may still be uncut
            // at this point.
            build_nextn_head(model, inpL, out_ids);
        }

        // Turns one layer's normed rows into the inputs of the delta rule. Beta and gate are the
        // same for every layout. The channels then leave in one of two ways: as a finished tensor
        // in mixed, or through join, which builds the window itself once the stored one is known.
        // Each path sets exactly one of them.
        zarn_tensor * build_layer_attn_linear(llm_graph_input_rs * inp, zarn_tensor * cur, const vomba_layer & layer,
                                              int il) const {
            const int64_t n_seqs = ubatch.n_seqs, T = ubatch.n_seq_tokens;
            ZARN_ASSERT(n_seqs != 0);
            ZARN_ASSERT(ubatch.equal_seqs());
            // The views below step by T and n_seqs with fixed strides, so all sequences in the
            // batch must have the same number of tokens.
            ZARN_ASSERT(ubatch.n_tokens == T * n_seqs);
            const int64_t n_v = hparams.ssm_dt_rank, n_k = hparams.ssm_n_group, d_k = hparams.ssm_d_state;
            // r is the number of value heads per key head: 32 over 16 gives 2. n_v must be a
            // multiple of n_k, or the reshapes to r by n_k would not cover all heads.
            const int64_t d_v = hparams.ssm_d_inner / n_v, r = n_v / n_k;
            const int64_t channels = 2 * n_k * d_k + n_v * d_v;
            // per key-head group r values of b, then r of a
            zarn_tensor * ba_out = build_lora_mm(layer.ssm_beta_alpha, cur);
            cb(ba_out, "linear_attn_mixed_ba", il);
            // Splits the outputs into n_k groups of 2 * r. With r of 2, a group reads b0 b1 a0 a1,
            // and group g holds value heads 2g and 2g + 1.
            zarn_tensor * ba = zarn_reshape_4d(ctx0, ba_out, 2 * r, n_k, T, n_seqs);
            const size_t es_ba = zarn_element_size(ba);
            // the sigmoid and the bias read the two halves in place, each as [r, n_k] per token
            zarn_tensor * b = zarn_view_4d(ctx0, ba, r, n_k, T, n_seqs, ba->nb[1], ba->nb[2], ba->nb[3], 0);
            // Same strides as b, but starting r elements later, which is where the second half of
            // each group begins.
            zarn_tensor * a = zarn_view_4d(ctx0, ba, r, n_k, T, n_seqs, ba->nb[1], ba->nb[2], ba->nb[3], (size_t) r * es_ba);
            zarn_tensor * b_sig = zarn_sigmoid(ctx0, b);
            // Reshaping works here because the sigmoid writes a new, densely packed tensor. The
            // view b itself has gaps where the a values lie and could not be reshaped directly.
            zarn_tensor * beta  = zarn_reshape_4d(ctx0, b_sig, 1, n_v, T, n_seqs);
            // The bias is stored flat by value head. As r by n_k its entry for head g * r + j
            // falls in group g at place j, the same place as in a.
            zarn_tensor * a_dt  = zarn_add(ctx0, a, zarn_reshape_2d(ctx0, layer.ssm_dt_b, r, n_k));
            zarn_tensor * a_sp  = zarn_softplus(ctx0, a_dt);
            cb(a_sp, "a_softplus", il);
            // The addition and softplus have already packed the values, so the product can be
            // flattened to one number per value head.
            zarn_tensor * gate = zarn_reshape_4d(ctx0, zarn_mul(ctx0, a_sp, zarn_reshape_2d(ctx0, layer.ssm_a, r, n_k)), 1, n_v, T, n_seqs);
            cb(gate, "gate", il);
            zarn_tensor * mixed = nullptr;
            zarn_tensor * z = nullptr;
            llm_conv_join join;
            // Both tensors must be present. If a file also holds ssm_in, this separate form is the
            // one used.
            if (layer.wqkv != nullptr && layer.wgate != nullptr) {
                // This projection already has all queries, then all keys, then all values, so no
                // reordering is needed.
                mixed = build_lora_mm(layer.wqkv, cur);
                cb(mixed, "linear_attn_qkv_mixed", il);
                mixed = zarn_reshape_3d(ctx0, mixed, channels, T, n_seqs);
                z = build_lora_mm(layer.wgate, cur);
            } else {
                // per key-head group: its query, its key, its r value heads, their r gate heads
                zarn_tensor * qkvz = build_lora_mm(layer.ssm_in, cur);
                cb(qkvz, "linear_attn_mixed_qkvz", il);
                // Width of one group. With d_k and d_v of 128 and r of 2 it is 768: query at 0,
                // key at 128, values at 256 and gates at 512. Sixteen such groups make the 12288
                // outputs of ssm_in.
                const int64_t grp = 2 * d_k + 2 * r * d_v;
                const size_t es = zarn_element_size(qkvz);
                // Step in bytes from one group to the next. Since the groups of a token lie end to
                // end, n_k of these steps lead to the next token.
                const size_t row = (size_t) grp * es;
                // the gate's rows are read in place
                z = zarn_view_4d(ctx0, qkvz, r * d_v, n_k, T, n_seqs, row, (size_t) n_k * row, (size_t) (n_k * T) * row,
                                 (size_t) (2 * d_k + r * d_v) * es);
                // Tested before the rollback case, so a single token of a single sequence comes
                // here whether or not rollback is on.
                if (n_seqs == 1 && T == 1) {
                    // one token: its channels gathered from the groups in channel order (queries and keys in
                    // one copy, values in another), which the convolution reads beside the stored windows
                    // without a joined window being written first; the small product and the gates' first
                    // nodes placed beside the copies, whose steps they then share
                    zarn_build_forward_expand(gf, ba_out);
                    // These three views use the same group step and differ in their starting
                    // point: 0 for queries, d_k for keys and 2 * d_k for values.
                    zarn_tensor * xq = zarn_view_2d(ctx0, qkvz, d_k, n_k, row, 0);
                    zarn_tensor * xk = zarn_view_2d(ctx0, qkvz, d_k, n_k, row, (size_t) d_k * es);
                    zarn_tensor * xv = zarn_view_2d(ctx0, qkvz, r * d_v, n_k, row, (size_t) (2 * d_k) * es);
                    // Joining along the head dimension gives all n_k queries followed by all n_k
                    // keys, which is the order the convolution kernels are stored in.
                    zarn_tensor * xqk = zarn_concat(ctx0, xq, xk, 1);
                    // The view jumps over queries, keys and gates, so it has to be packed before
                    // it can be reshaped to a single row.
                    zarn_tensor * xvc = zarn_cont(ctx0, xv);
                    // Nodes run in the order they are added. The copies and the first beta and
                    // gate nodes do not depend on each other, so they are kept next to each other,
                    // and the softplus, which needs a_dt, is added last.
                    zarn_build_forward_expand(gf, xqk);
                    zarn_build_forward_expand(gf, xvc);
                    zarn_build_forward_expand(gf, b_sig);
                    zarn_build_forward_expand(gf, a_dt);
                    // Puts 2 * n_k * d_k query and key channels before r * n_k * d_v value
                    // channels. In the example, 4096 and 4096 make the 8192 in channels.
                    mixed = zarn_concat(ctx0, zarn_reshape_2d(ctx0, xqk, 2 * n_k * d_k, 1),
                                        zarn_reshape_2d(ctx0, xvc, r * n_k * d_v, 1), 0);
                    mixed = zarn_reshape_3d(ctx0, mixed, channels, 1, 1);
                    zarn_build_forward_expand(gf, mixed);
                    zarn_build_forward_expand(gf, a_sp);
                } else if (n_seqs == 1 && cparams.n_rs_seq > 0) {
                    // one sequence with rollback blocks, which are cut from the joined window: each group's
                    // channels go from the projection straight beside their stored windows (queries and
                    // keys in one copy, values in another, the tokens read across the projection's rows),
                    // then the two halves join
                    const int64_t K = layer.ssm_conv1d->ne[0];
                    // Captures by value because the function is handed to build_delta_layer and
                    // runs there, after the locals of this branch have gone out of scope. Its
                    // argument st holds the K - 1 earlier inputs of each channel, with one channel
                    // per row.
                    join = [this, qkvz, ba_out, b_sig, a_dt, a_sp, es, grp, row, d_k, d_v, n_k, r, K, T](zarn_tensor * st) {
                        // the small product and the gates' first nodes placed beside the copies, whose
                        // steps they then share instead of taking steps of their own
                        zarn_build_forward_expand(gf, ba_out);
                        const size_t w = st->nb[1]; // one channel's window
                        // Splits the first 2 * n_k * d_k stored channels into queries and keys,
                        // then heads, then channels, so that they line up with the new tokens.
                        zarn_tensor * sqk = zarn_view_4d(ctx0, st, K - 1, d_k, n_k, 2, w, (size_t) d_k * w,
                                                         (size_t) (n_k * d_k) * w, 0);
                        // The stored values start right after all queries and keys, at channel
                        // 4096 in the example.
                        zarn_tensor * sv = zarn_view_4d(ctx0, st, K - 1, d_v, r, n_k, w, (size_t) d_v * w,
                                                        (size_t) (r * d_v) * w, (size_t) (2 * n_k * d_k) * w);
                        zarn_tensor * xqk = nullptr;
                        zarn_tensor * xv  = nullptr;
                        if (T == 1) {
                            xqk = zarn_view_4d(ctx0, qkvz, 1, d_k, n_k, 2, es, (size_t) grp * es, (size_t) d_k * es, 0);
                            xv  = zarn_view_4d(ctx0, qkvz, 1, d_v, r, n_k, es, (size_t) d_v * es, (size_t) grp * es,
                                               (size_t) (2 * d_k) * es);
                        } else {
                            // [d_k, n_k, 2, T] and [d_v, r, n_k, T] with the tokens moved first
                            xqk = zarn_permute(ctx0, zarn_view_4d(ctx0, qkvz, d_k, n_k, 2, T, row, (size_t) d_k * es,
                                                                  (size_t) n_k * row, 0), 1, 2, 3, 0);
                            // The permutation moves axis 3 to the front and shifts the others back
                            // by one, so the shape becomes [T, d_v, r, n_k]. Apart from its length
                            // in time it then matches sv, as the join along axis 0 requires.
                            xv  = zarn_permute(ctx0, zarn_view_4d(ctx0, qkvz, d_v, r, n_k, T, (size_t) d_v * es, row,
                                                                  (size_t) n_k * row, (size_t) (2 * d_k) * es), 1, 2, 3, 0);
                        }
                        // Old inputs come first and new ones after, so time runs forward along
                        // axis 0. With K of 4 and T of 5 each channel gets a window of 3 + 5 = 8
                        // entries.
                        zarn_tensor * cqk = zarn_concat(ctx0, sqk, xqk, 0);
                        zarn_tensor * cv  = zarn_concat(ctx0, sv, xv, 0);
                        zarn_build_forward_expand(gf, cqk);
                        zarn_build_forward_expand(gf, cv);
                        zarn_build_forward_expand(gf, b_sig);
                        zarn_build_forward_expand(gf, a_dt);
                        // Flattens the heads so that each channel is one row, then stacks value
                        // rows under the query and key rows. The last dimension can be 1 because
                        // this branch handles one sequence.
                        zarn_tensor * in = zarn_concat(ctx0, zarn_reshape_3d(ctx0, cqk, K - 1 + T, 2 * n_k * d_k, 1),
                                                       zarn_reshape_3d(ctx0, cv, K - 1 + T, r * n_k * d_v, 1), 1);
                        // Added before the softplus, so the window is placed directly after the
                        // copies it joins.
                        zarn_build_forward_expand(gf, in);
                        zarn_build_forward_expand(gf, a_sp);
                        return in;
                    };
                } else {
                    // the groups' query and key halves side by side: one copy puts all queries, then all keys;
                    // the convolution then reads each token's channels as a row, beside the stored windows
                    zarn_tensor * qk = zarn_view_4d(ctx0, qkvz, d_k, 2, n_k, T * n_seqs, (size_t) d_k * es, row,
                                                    (size_t) n_k * row, 0);
                    // Swaps the axis that separates query from key with the group axis. For two
                    // groups, q0 k0 q1 k1 becomes q0 q1 k0 k1; the copy is needed because a
                    // permuted view is not packed and cannot be reshaped.
                    qk = zarn_cont(ctx0, zarn_permute(ctx0, qk, 0, 2, 1, 3));
                    qk = zarn_reshape_3d(ctx0, qk, 2 * n_k * d_k, T, n_seqs);
                    // Starts after the query and key of each group and stops before its gates,
                    // which z already covers.
                    zarn_tensor * v = zarn_view_4d(ctx0, qkvz, r * d_v, n_k, T, n_seqs, row, (size_t) n_k * row,
                                                   (size_t) (n_k * T) * row, (size_t) (2 * d_k) * es);
                    v = zarn_reshape_3d(ctx0, zarn_cont(ctx0, v), n_k * r * d_v, T, n_seqs);
                    // Joins along the channel axis, so each token ends up as one row of length
                    // channels, in the same order as the separate projection gives.
                    mixed = zarn_concat(ctx0, qk, v, 0);
                    cb(mixed, "qkv_mixed", il);
                }
            }
            cb(z, "z", il);
            // Value head h reads key head h / r, rounded down: with r of 2, head 5 reads key head
            // 2. This fits the layout above, where a group's value heads sit beside their own key.
            // An empty join means that mixed holds the channels.
            return build_delta_layer(inp, layer, mixed, z, beta, gate, LLM_DELTA_HEADS_GROUPED, il, join);
        }
    };

    // Builds the drafting pass through the shared base, with a null pointer for the sections as in
    // the main graph.
    struct graph_mtp : public llm_build_delta_net_base {
        graph_mtp(const vomba_model & model, const llm_graph_params & params) : llm_build_delta_net_base(params) {
            build_delta_mtp(model, "QWEN3NEXT", nullptr, true);
        }
    };

    llm_graph_context * build_arch_graph(const llm_graph_params & params) const override {
        // The drafting graph is built only on request; all other types take the main pass.
        if (params.gtype == LLM_GRAPH_TYPE_DECODER_MTP) {
            return new graph_mtp(*this, params);
        }
        return new graph(*this, params);
    }
};

} // namespace

// Hands out a plain pointer to a new object, so the caller takes over its deletion.
vomba_model * vomba_model_make_qwen3next(const vomba_model_params & params) {
    return new vomba_model_qwen3next(params);
}
