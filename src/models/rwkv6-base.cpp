// The RWKV-6 time mix in its two forms, its channel mix, and the token shift, loading and layer loops of
// the RWKV layers.

#define ZARN_FILE "src/models/rwkv6-base"
#include "rwkv6-base.h"

#include "../vomba-impl.h"
#include "../vomba-model-loader.h"
#include "../vomba-memory-recurrent.h"

#include <cmath>
#include <stdexcept>
#include <string>

// Gathers layer il's saved rows for the sequences of the batch through build_rs and gives them as
// [n_embd, token_shift_count, n_seqs]. The reshape holds only if n_embd_r equals n_embd *
// token_shift_count.
zarn_tensor * llm_rwkv_token_shift_load(const llm_graph_context & g, llm_graph_input_rs * inp, int il) {
    const int64_t n_seqs = g.ubatch.n_seqs;
    zarn_tensor * rows = g.build_rs(inp, inp->mctx->get_r_l(il), (int32_t) g.hparams.n_embd_r(), (int32_t) n_seqs);
    return zarn_reshape_3d(g.ctx0, rows, g.n_embd, g.hparams.token_shift_count, n_seqs);
}

// Writes one row per sequence into row `at` of consecutive cells starting at the memory's head.
// The view steps a whole cell between sequences, so the cell's other saved rows stay as they are.
// With n_embd 4, two rows per cell (n_embd_r 8), head 3 and at 1, the first sequence lands at
// element 3 * 8 + 4 = 28 and the next at 36.
void llm_rwkv_token_shift_store(const llm_graph_context & g, llm_graph_input_rs * inp, zarn_tensor * rows, int il,
                                int64_t at) {
    zarn_tensor * r_all = inp->mctx->get_r_l(il);
    const size_t  es    = zarn_element_size(r_all);
    const size_t  cell  = (size_t) g.hparams.n_embd_r() * es;
    const size_t  off   = (size_t) inp->mctx->get_head() * cell + (size_t) (at * g.n_embd) * es;
    zarn_tensor * dst = zarn_view_3d(g.ctx0, r_all, g.n_embd, 1, rows->ne[2], (size_t) g.n_embd * es, cell, off);
    // No later node takes this copy as input, so it has to be put into the graph here or it would
    // not run.
    zarn_build_forward_expand(g.gf, zarn_cpy(g.ctx0, rows, dst));
}

// Gives each token the row of the token before it in its sequence; the first token gets the row
// saved from the previous batch. For tokens a, b, c and saved row s the result is s, a, b. The row
// left out, c, is the one llm_rwkv_last_token picks for the next batch.
zarn_tensor * llm_rwkv_token_shift(zarn_context * ctx, zarn_tensor * y, zarn_tensor * saved) {
    const int64_t T = y->ne[1];
    if (T == 1) {
        // a view into rows of several saved rows each; one sequence's row is contiguous already (the
        // gathered rows it views are a tensor of their own, which the store does not write)
        return zarn_is_contiguous(saved) ? saved : zarn_cont(ctx, saved);
    }
    // The view keeps y's strides, so each sequence loses its own last token rather than the batch
    // losing its final row.
    zarn_tensor * head = zarn_view_3d(ctx, y, y->ne[0], T - 1, y->ne[2], y->nb[1], y->nb[2], 0);
    return zarn_concat(ctx, saved, head, 1);
}

// A view of each sequence's final row, [n_embd, 1, n_seqs], the shape the store expects. It shares
// y's data.
zarn_tensor * llm_rwkv_last_token(zarn_context * ctx, zarn_tensor * y) {
    return zarn_view_3d(ctx, y, y->ne[0], 1, y->ne[2], y->nb[1], y->nb[2], (size_t) (y->ne[1] - 1) * y->nb[1]);
}

// Throws unless the head size divides the width, and, where blocks is not 0, unless it is also a
// multiple of blocks. Zero is tested first because the modulo after it would divide by zero. A
// width of 2048 with head size 64 passes and makes 32 heads.
void llm_rwkv_check_heads(const vomba_hparams & hp, const char * arch, uint32_t blocks) {
    const uint32_t S = hp.wkv_head_size;
    if (S == 0 || hp.n_embd % S != 0) {
        throw std::runtime_error(vomba_format("%s: wkv.head_size %u does not split the width %u into heads", arch, S,
                                              hp.n_embd));
    }
    if (blocks > 0 && S % blocks != 0) {
        throw std::runtime_error(vomba_format("%s: wkv.head_size %u is not a multiple of %u", arch, S, blocks));
    }
}

// load_rwkv_shift_key checks the head size read here and does not read it itself, so this has to
// run first.
void vomba_model_rwkv_base::load_rwkv_head_keys(vomba_model_loader & ml) {
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_EPSILON, hparams.f_norm_eps, false);
    ml.get_key(LLM_KV_ATTENTION_LAYER_NORM_RMS_EPSILON, hparams.f_norm_rms_eps, false);
    ml.get_key(LLM_KV_WKV_HEAD_SIZE, hparams.wkv_head_size);
}

void vomba_model_rwkv_base::load_rwkv_shift_key(vomba_model_loader & ml, uint32_t blocks) {
    vomba_hparams & hp = hparams;
    ml.get_key(LLM_KV_TOKEN_SHIFT_COUNT, hp.token_shift_count, false);
    const std::string name = llm_arch_name(arch);
    llm_rwkv_check_heads(hp, name.c_str(), blocks);
    // the graph keeps exactly this many rows: another count would end the first graph build
    if (hp.token_shift_count != shift_rows()) {
        throw std::runtime_error(vomba_format("%s: token_shift_count %u, the layers keep %u", name.c_str(),
                                              hp.token_shift_count, shift_rows()));
    }
}

void vomba_model_rwkv_base::load_rwkv_norms() {
    const LLM_TN tn(arch);
    const int64_t n_embd = hparams.n_embd, n_vocab = vocab.n_tokens();
    tok_embd      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD, "weight"), { n_embd, n_vocab }, 0);
    // The embedding norm belongs to the whole model but is named with block index 0.
    // build_rwkv_layers applies it once, before the first layer.
    tok_norm      = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "weight", 0), { n_embd }, 0);
    tok_norm_b    = create_tensor(tn(LLM_TENSOR_TOKEN_EMBD_NORM, "bias", 0), { n_embd }, 0);
    output_norm   = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "weight"), { n_embd }, 0);
    output_norm_b = create_tensor(tn(LLM_TENSOR_OUTPUT_NORM, "bias"), { n_embd }, 0);
    output        = create_tensor(tn(LLM_TENSOR_OUTPUT, "weight"), { n_embd, n_vocab }, 0);
}

// The weight and bias pairs for the two norms of a layer in build_rwkv_layers: attn_norm ahead of
// the time mix, attn_norm_2 ahead of the channel mix.
void vomba_model_rwkv_base::load_rwkv_layer_norms(vomba_layer & layer, int i) {
    const LLM_TN tn(arch);
    const int64_t n_embd = hparams.n_embd;
    layer.attn_norm     = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "weight", i), { n_embd }, 0);
    layer.attn_norm_b   = create_tensor(tn(LLM_TENSOR_ATTN_NORM, "bias", i), { n_embd }, 0);
    layer.attn_norm_2   = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "weight", i), { n_embd }, 0);
    layer.attn_norm_2_b = create_tensor(tn(LLM_TENSOR_ATTN_NORM_2, "bias", i), { n_embd }, 0);
}

// Runs each layer as norm, shift, time mix and residual, then norm, shift, channel mix and
// residual. The time mix is handed rows split by sequence, [n_embd, T, n_seqs]; the channel mix
// gets flat rows, possibly fewer than n_tokens once output rows are picked.
void llm_build_rwkv_base::build_rwkv_layers(const time_mix_fn & time_mix, const channel_mix_fn & channel_mix,
                                            uint32_t period) {
    zarn_tensor * inpL = build_inp_embd(model.tok_embd);
    inpL = build_norm(inpL, model.tok_norm, model.tok_norm_b, LLM_NORM, 0);
    llm_graph_input_rs * rs_inp = build_rs_inp();
    zarn_tensor * out_ids = build_inp_out_ids();
    const int64_t T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
    for (int il = 0; il < n_layer; ++il) {
        const vomba_layer & layer = model.layers[(size_t) il];
        // Every sequence of the batch contributes T tokens, so 6 tokens in 2 sequences become
        // [n_embd, 3, 2]. The shift needs this split to keep one sequence's last token from
        // becoming the next one's predecessor.
        zarn_tensor * x = zarn_reshape_3d(ctx0, inpL, n_embd, T, n_seqs);
        zarn_tensor * shift = llm_rwkv_token_shift_load(*this, rs_inp, il);
        // Saved row 0 belongs to the time mix and row 1 to the channel mix, matching the `at`
        // values 0 and 1 of the stores below.
        zarn_tensor * att_shift = zarn_view_3d(ctx0, shift, n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], 0);
        zarn_tensor * ffn_shift = zarn_view_3d(ctx0, shift, n_embd, 1, n_seqs, shift->nb[1], shift->nb[2], shift->nb[1]);
        zarn_tensor * att_norm = build_norm(x, layer.attn_norm, layer.attn_norm_b, LLM_NORM, il);
        cb(att_norm, "attn_norm", il);
        zarn_tensor * x_prev = llm_rwkv_token_shift(ctx0, att_norm, att_shift);
        // the time mix's row stored before the time mix (after the saved rows are gathered): stored after
        // it, the copy stood between the recurrence and the nodes it takes in, and kept them apart where
        // the nodes after the copy were placed on the row it reads
        zarn_build_forward_expand(gf, shift);
        llm_rwkv_token_shift_store(*this, rs_inp, llm_rwkv_last_token(ctx0, att_norm), il, 0);
        zarn_tensor * cur = time_mix(rs_inp, att_norm, x_prev, il);
        zarn_tensor * ffn_inp = zarn_add(ctx0, cur, x);
        cb(ffn_inp, "ffn_inp", il);
        zarn_tensor * ffn_norm = build_norm(ffn_inp, layer.attn_norm_2, layer.attn_norm_2_b, LLM_NORM, il);
        cb(ffn_norm, "ffn_norm", il);
        x_prev = llm_rwkv_token_shift(ctx0, ffn_norm, ffn_shift);
        // each row copied on its own, as the time mix's: a token's two copies are single rows, with no join
        llm_rwkv_token_shift_store(*this, rs_inp, llm_rwkv_last_token(ctx0, ffn_norm), il, 1);
        // Shifting and storing come before rows are dropped: a kept token's predecessor, or a
        // sequence's last token, may itself not be an output row. The three tensors are then cut
        // together because the channel mix combines them row by row.
        ffn_inp  = zarn_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
        ffn_norm = zarn_reshape_2d(ctx0, ffn_norm, n_embd, n_tokens);
        x_prev   = zarn_reshape_2d(ctx0, x_prev, n_embd, n_tokens);
        build_output_rows(il, out_ids, { &ffn_inp, &ffn_norm, &x_prev });
        cur = zarn_add(ctx0, channel_mix(layer, ffn_norm, x_prev), ffn_inp);
        // Halves the whole residual stream, not just this layer's addition, after every period-th
        // layer. With period 6 that is after il 5, 11, 17 and so on; 0 turns it off.
        if (period != 0 && (il + 1) % (int) period == 0) {
            cur = zarn_scale(ctx0, cur, 0.5f);
        }
        inpL = build_cvec(cur, il);
        cb(inpL, "l_out", il);
    }
    build_head(model, inpL, { .norm = LLM_NORM });
}

// The variant with a plain gated feed-forward in place of the channel mix. It has no embedding
// norm, uses RMS norms without bias, and saves only the time mix's row.
void llm_build_rwkv_base::build_rwkv_gated_layers(const time_mix_fn & time_mix) {
    zarn_tensor * inpL = build_inp_embd(model.tok_embd);
    llm_graph_input_rs * rs_inp = build_rs_inp();
    zarn_tensor * out_ids = build_inp_out_ids();
    const int64_t T = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs;
    for (int il = 0; il < n_layer; ++il) {
        const vomba_layer & layer = model.layers[(size_t) il];
        zarn_tensor * x = zarn_reshape_3d(ctx0, inpL, n_embd, T, n_seqs);
        zarn_tensor * shift = llm_rwkv_token_shift_load(*this, rs_inp, il);
        zarn_tensor * att_norm = build_norm(x, layer.attn_norm, nullptr, LLM_NORM_RMS, il);
        cb(att_norm, "attn_norm", il);
        // The gathered tensor is passed whole as the saved row, so token_shift_count has to be 1
        // here.
        zarn_tensor * x_prev = llm_rwkv_token_shift(ctx0, att_norm, shift);
        // stored before the time mix, as in build_rwkv_layers
        zarn_build_forward_expand(gf, shift);
        llm_rwkv_token_shift_store(*this, rs_inp, llm_rwkv_last_token(ctx0, att_norm), il, 0);
        zarn_tensor * cur = time_mix(rs_inp, att_norm, x_prev, il);
        zarn_tensor * ffn_inp = zarn_add(ctx0, cur, x);
        cb(ffn_inp, "ffn_inp", il);
        ffn_inp = zarn_reshape_2d(ctx0, ffn_inp, n_embd, n_tokens);
        // Only ffn_inp needs cutting, since the feed-forward looks at no earlier token.
        build_output_rows(il, out_ids, { &ffn_inp });
        cur = build_norm(ffn_inp, layer.ffn_norm, nullptr, LLM_NORM_RMS, il);
        cb(cur, "ffn_norm", il);
        cur = build_ffn(cur, { .up = layer.ffn_up, .gate = layer.ffn_gate, .down = layer.ffn_down },
                        LLM_FFN_SILU, LLM_FFN_PAR, il);
        cb(cur, "ffn_out", il);
        inpL = build_cvec(zarn_add(ctx0, cur, ffn_inp), il);
        cb(inpL, "l_out", il);
    }
    build_head(model, inpL);
}

// Blends each token with its predecessor in five ways, projects the blends to receptance, key,
// value, gate and decay, runs the recurrence over the saved state, stores the new state, and gates
// the result. Takes and returns [n_embd, n_seq_tokens, n_seqs].
zarn_tensor * llm_build_rwkv6_base::build_rwkv6_time_mix(llm_graph_input_rs * inp, zarn_tensor * cur,
                                                         zarn_tensor * x_prev, int il) const {
    const vomba_layer & layer = model.layers[(size_t) il];
    const vomba_memory_recurrent_context * mctx = inp->mctx;
    const int64_t n_seq_tokens = ubatch.n_seq_tokens, n_seqs = ubatch.n_seqs, n_tok = n_seq_tokens * n_seqs;
    const int64_t S = hparams.wkv_head_size, H = n_embd / S;
    const int64_t n_kv = hparams.n_head_kv((uint32_t) il);
    // The presence of time_mix_first selects the form: it decides the gate's activation, the key
    // scaling, the recurrence operator and whether the per-head norm follows.
    const bool    wkv6 = layer.time_mix_first != nullptr;

    // With sx = x_prev - cur, cur + m * sx moves from the current token (m = 0) to the previous
    // one (m = 1). For cur 2, previous 6 and m 0.25 it gives 3.
    zarn_tensor * sx = zarn_reshape_2d(ctx0, zarn_sub(ctx0, x_prev, cur), n_embd, n_tok);
    cur = zarn_reshape_2d(ctx0, cur, n_embd, n_tok);
    zarn_tensor * xxx = zarn_add(ctx0, zarn_mul(ctx0, sx, layer.time_mix_lerp_x), cur);
    // five low-rank offsets, in the order w, k, v, r, g
    const int64_t D = layer.time_mix_w1->ne[1] / 5;
    xxx = zarn_reshape_4d(ctx0, zarn_tanh(ctx0, zarn_mul_mat(ctx0, layer.time_mix_w1, xxx)), D, 1, 5, n_tok);
    // Moves the five offsets to the outermost axis, giving [D, 1, n_tok, 5], so that the product
    // below pairs each with its own D-to-n_embd matrix and shares that matrix across tokens.
    xxx = zarn_cont(ctx0, zarn_permute(ctx0, xxx, 0, 1, 3, 2));
    xxx = zarn_mul_mat(ctx0, zarn_reshape_4d(ctx0, layer.time_mix_w2, D, n_embd, 1, 5), xxx); // [n_embd, 1, n_tok, 5]
    const size_t part = (size_t) (n_embd * n_tok) * zarn_element_size(xxx);
    // Mix s starts s * part bytes in, because the five lie one after another on the last axis; s =
    // 2 is the value's. Axis 1 has size 1, so the row stride is nb[2].
    auto view = [&](zarn_tensor * t, int s) { return zarn_view_2d(ctx0, t, n_embd, n_tok, t->nb[2], (size_t) s * part); };
    zarn_tensor * xs[5];
    if (layer.time_mix_lerp_fused != nullptr) {
        // One tensor holds all five base weights here. The extra axis of size 1 lets sx and cur
        // broadcast over the five, giving the same blend as the separate weights in the other
        // branch.
        zarn_tensor * sx3  = zarn_reshape_3d(ctx0, sx, n_embd, 1, n_tok);
        zarn_tensor * cur3 = zarn_reshape_3d(ctx0, cur, n_embd, 1, n_tok);
        xxx = zarn_add(ctx0, zarn_mul(ctx0, zarn_add(ctx0, xxx, layer.time_mix_lerp_fused), sx3), cur3);
        for (int s = 0; s < 5; ++s) {
            xs[s] = view(xxx, s);
        }
    } else {
        zarn_tensor * lerp[5] = { layer.time_mix_lerp_w, layer.time_mix_lerp_k, layer.time_mix_lerp_v,
                                  layer.time_mix_lerp_r, layer.time_mix_lerp_g };
        for (int s = 0; s < 5; ++s) {
            xs[s] = zarn_add(ctx0, zarn_mul(ctx0, zarn_add(ctx0, view(xxx, s), lerp[s]), sx), cur);
        }
    }
    zarn_tensor * xw = xs[0], * xk = xs[1], * xv = xs[2], * xr = xs[3], * xg = xs[4];

    zarn_tensor * r = build_lora_mm(layer.time_mix_receptance, xr);
    zarn_tensor * k = build_lora_mm(layer.time_mix_key, xk);
    zarn_tensor * v = build_lora_mm(layer.time_mix_value, xv);
    if (layer.time_mix_receptance_b != nullptr) {
        r = zarn_add(ctx0, r, layer.time_mix_receptance_b);
    }
    if (layer.time_mix_key_b != nullptr) {
        k = zarn_add(ctx0, k, layer.time_mix_key_b);
    }
    if (layer.time_mix_value_b != nullptr) {
        v = zarn_add(ctx0, v, layer.time_mix_value_b);
    }
    zarn_tensor * g = build_lora_mm(layer.time_mix_gate, xg);
    g = wkv6 ? zarn_silu(ctx0, g) : zarn_sigmoid(ctx0, g);
    if (n_kv != 0 && n_kv != H) {
        // each key/value head serves H / n_kv consecutive heads
        ZARN_ASSERT(H % n_kv == 0 && "n_head % n_head_kv == 0");
        // The copies go on the axis just inside the key/value heads, so they end up adjacent: with
        // H 32 and n_kv 8, head 0 serves heads 0 to 3, head 1 serves 4 to 7. The reshape to [S, H,
        // n_tok] below relies on that order.
        k = zarn_repeat_4d(ctx0, zarn_reshape_4d(ctx0, k, S, 1, n_kv, n_tok), S, H / n_kv, n_kv, n_tok);
        v = zarn_repeat_4d(ctx0, zarn_reshape_4d(ctx0, v, S, 1, n_kv, n_tok), S, H / n_kv, n_kv, n_tok);
    }
    k = zarn_reshape_3d(ctx0, k, S, H, n_tok);
    v = zarn_reshape_3d(ctx0, v, S, H, n_tok);
    r = zarn_reshape_3d(ctx0, r, S, H, n_tok);

    zarn_tensor * w = zarn_mul_mat(ctx0, layer.time_mix_decay_w2, zarn_tanh(ctx0, zarn_mul_mat(ctx0, layer.time_mix_decay_w1, xw)));
    // A learned base plus a low-rank term computed from the token. After the double exponential a
    // sum of 0 keeps about 0.37 of the state per step and -5 about 0.99, so larger values forget
    // faster.
    w = zarn_add(ctx0, w, layer.time_mix_decay);
    w = zarn_exp(ctx0, zarn_neg(ctx0, zarn_exp(ctx0, w))); // each channel's decay in (0, 1)
    w = zarn_reshape_3d(ctx0, w, S, H, n_tok);
    if (!wkv6) {
        // Scales the key by 1 - w: a key of 2 with decay 0.75 enters as 0.5.
        k = zarn_sub(ctx0, k, zarn_mul(ctx0, k, w));
    }

    // Each sequence's state is S * n_embd values, an S by S block for each of the H heads. The
    // copy back below lines up with the cells only if n_embd_s is that same number.
    zarn_tensor * state = build_rs(inp, mctx->get_s_l(il), (int32_t) hparams.n_embd_s(), (int32_t) n_seqs);
    zarn_tensor * wkv = wkv6 ? zarn_rwkv_wkv6(ctx0, k, v, r, layer.time_mix_first, w, state)
                             : zarn_gated_linear_attn(ctx0, k, v, r, w, state, (float) std::pow((double) S, -0.5));
    // The operator returns one flat tensor: n_embd * n_tok outputs first, then the new states of
    // all sequences, which the next view takes from that offset on.
    cur = zarn_view_1d(ctx0, wkv, n_embd * n_tok, 0);
    zarn_tensor * new_state = zarn_view_1d(ctx0, wkv, S * n_embd * n_seqs, (size_t) (n_embd * n_tok) * sizeof(float));
    const size_t row = (size_t) hparams.n_embd_s() * zarn_element_size(mctx->get_s_l(il));
    zarn_build_forward_expand(gf, zarn_cpy(ctx0, new_state, zarn_view_1d(ctx0, mctx->get_s_l(il), S * n_embd * n_seqs,
                                                                         (size_t) mctx->get_head() * row)));
    if (wkv6) {
        // a norm over each head's S values
        cur = zarn_norm(ctx0, zarn_reshape_3d(ctx0, cur, S, H, n_tok), 64e-5f);
        cur = zarn_reshape_2d(ctx0, cur, n_embd, n_tok);
        // The scale and bias are per channel over the full width, so the heads are flattened back
        // to n_embd before they apply.
        cur = zarn_add(ctx0, zarn_mul(ctx0, cur, layer.time_mix_ln), layer.time_mix_ln_b);
    } else {
        cur = zarn_reshape_2d(ctx0, cur, n_embd, n_tok);
    }
    cur = build_lora_mm(layer.time_mix_output, zarn_mul(ctx0, cur, g));
    return zarn_reshape_3d(ctx0, cur, n_embd, n_seq_tokens, n_seqs);
}

// A squared-ReLU feed-forward scaled by a sigmoid receptance, with key and receptance each using
// their own blend of the token and its predecessor. A key of -3 becomes 0 and one of 3 becomes 9.
// Row i of x_prev must be the predecessor of row i of cur.
zarn_tensor * llm_build_rwkv6_base::build_rwkv6_channel_mix(const vomba_layer & layer, zarn_tensor * cur,
                                                            zarn_tensor * x_prev) const {
    zarn_tensor * sx = zarn_sub(ctx0, x_prev, cur);
    zarn_tensor * xk = zarn_add(ctx0, zarn_mul(ctx0, sx, layer.channel_mix_lerp_k), cur);
    zarn_tensor * xr = zarn_add(ctx0, zarn_mul(ctx0, sx, layer.channel_mix_lerp_r), cur);
    zarn_tensor * r = zarn_sigmoid(ctx0, build_lora_mm(layer.channel_mix_receptance, xr));
    zarn_tensor * k = zarn_sqr(ctx0, zarn_relu(ctx0, build_lora_mm(layer.channel_mix_key, xk)));
    return zarn_mul(ctx0, r, build_lora_mm(layer.channel_mix_value, k));
}
