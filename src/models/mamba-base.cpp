// Checks the widths, creates the weights and builds the graph of the two state-space mixers. Both
// mixers take the same path: project the input, split it into views, convolve over stored and new
// inputs, scan with the stored state, gate, and project back to n_embd. They differ in where the
// step size, B and C come from: Mamba derives them from the convolved x, while Mamba-2 takes them
// from the input projection and convolves B and C along with x. The view offsets rely on the
// shapes in llm_mamba_layer_tensors, so the two have to change together.
#define ZARN_FILE "src/models/mamba-base"
#include "mamba-base.h"

#include "../vomba-impl.h"
#include "../vomba-memory-recurrent.h"

#include <stdexcept>

// Stops at the first fault, since fail throws. The zero tests come before the modulo tests in each
// condition, so no remainder is taken by zero.
void llm_mamba_check_widths(const vomba_hparams & hp, bool mamba2) {
    auto fail = [](const std::string & what) { throw std::runtime_error("invalid state-space width: " + what); };
    if (hp.ssm_d_state == 0) {
        fail("ssm.state_size = 0");
    }
    if (hp.ssm_d_conv == 0) {
        fail("ssm.conv_kernel = 0");
    }
    if (hp.ssm_d_inner == 0) {
        fail("ssm.inner_size = 0");
    }
    // Mamba has no heads or groups, so only its step-size rank remains to be checked.
    if (!mamba2) {
        if (hp.ssm_dt_rank == 0) {
            fail("ssm.time_step_rank = 0");
        }
        return;
    }
    // For Mamba-2 the ssm_dt_rank field holds the head count. An inner width of 1536 with 24 heads
    // and 8 groups passes: 64 channels a head, 192 a group, 3 heads a group.
    const uint32_t n_head = hp.ssm_dt_rank, n_group = hp.ssm_n_group;
    if (n_head == 0 || hp.ssm_d_inner % n_head != 0) {
        fail(vomba_format("ssm.time_step_rank (heads) = %u does not divide ssm.inner_size = %u", n_head, hp.ssm_d_inner));
    }
    if (n_group == 0 || hp.ssm_d_inner % n_group != 0) {
        fail(vomba_format("ssm.group_count = %u does not divide ssm.inner_size = %u", n_group, hp.ssm_d_inner));
    }
    // consecutive heads share a group of B and C
    if (n_head % n_group != 0) {
        fail(vomba_format("ssm.group_count = %u does not divide the %u heads", n_group, n_head));
    }
}

// flags_norm applies only to the Mamba-2 group norm. The widths should have passed
// llm_mamba_check_widths first, as the norm's shape divides by n_group.
void llm_mamba_layer_tensors(vomba_model_base & m, int il, bool mamba2, int flags_norm) {
    const LLM_TN tn(m.arch);
    const vomba_hparams & hp = m.hparams;
    vomba_layer & layer = m.layers[(size_t) il];
    const int64_t n_embd = hp.n_embd, d_inner = hp.ssm_d_inner, d_state = hp.ssm_d_state, d_conv = hp.ssm_d_conv;
    if (mamba2) {
        const int64_t n_head = hp.ssm_dt_rank, n_group = hp.ssm_n_group;
        // x plus a B and a C of d_state for each group: 1536 + 2 * 1 * 128 = 1792 with one group.
        const int64_t c = d_inner + 2 * n_group * d_state;
        // Laid out for each token as z (d_inner), then x, B and C (c), then dt (n_head): 1536 +
        // 1792 + 24 = 3352 in that example.
        layer.ssm_in       = m.create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, d_inner + c + n_head }, 0);
        layer.ssm_conv1d   = m.create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, c }, 0);
        layer.ssm_conv1d_b = m.create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { c }, 0);
        layer.ssm_dt_b     = m.create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { n_head }, 0);
        // One value for each head, where Mamba below has d_state values for each inner channel.
        layer.ssm_a        = m.create_tensor(tn(LLM_TENSOR_SSM_A, il), { 1, n_head }, 0);
        layer.ssm_d        = m.create_tensor(tn(LLM_TENSOR_SSM_D, il), { 1, n_head }, 0);
        layer.ssm_norm     = m.create_tensor(tn(LLM_TENSOR_SSM_NORM, "weight", il), { d_inner / n_group, n_group },
                                             flags_norm);
    } else {
        const int64_t dt_rank = hp.ssm_dt_rank;
        // x and the gate z side by side, each d_inner wide.
        layer.ssm_in       = m.create_tensor(tn(LLM_TENSOR_SSM_IN, "weight", il), { n_embd, 2 * d_inner }, 0);
        layer.ssm_conv1d   = m.create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "weight", il), { d_conv, d_inner }, 0);
        layer.ssm_conv1d_b = m.create_tensor(tn(LLM_TENSOR_SSM_CONV1D, "bias", il), { d_inner }, 0);
        // Yields dt, B and C in that order: a dt_rank of 48 and a d_state of 16 make 48 + 16 + 16
        // = 80.
        layer.ssm_x        = m.create_tensor(tn(LLM_TENSOR_SSM_X, "weight", il), { d_inner, dt_rank + 2 * d_state }, 0);
        layer.ssm_dt       = m.create_tensor(tn(LLM_TENSOR_SSM_DT, "weight", il), { dt_rank, d_inner }, 0);
        layer.ssm_dt_b     = m.create_tensor(tn(LLM_TENSOR_SSM_DT, "bias", il), { d_inner }, 0);
        layer.ssm_a        = m.create_tensor(tn(LLM_TENSOR_SSM_A, il), { d_state, d_inner }, 0);
        layer.ssm_d        = m.create_tensor(tn(LLM_TENSOR_SSM_D, il), { d_inner }, 0);
        // These three norms may be missing; build_mamba_layer looks at the pointers to decide
        // whether to apply them.
        layer.ssm_dt_norm  = m.create_tensor(tn(LLM_TENSOR_SSM_DT_NORM, "weight", il), { dt_rank },
                                             vomba_model_base::TENSOR_NOT_REQUIRED);
        layer.ssm_b_norm   = m.create_tensor(tn(LLM_TENSOR_SSM_B_NORM, "weight", il), { d_state },
                                             vomba_model_base::TENSOR_NOT_REQUIRED);
        layer.ssm_c_norm   = m.create_tensor(tn(LLM_TENSOR_SSM_C_NORM, "weight", il), { d_state },
                                             vomba_model_base::TENSOR_NOT_REQUIRED);
    }
    layer.ssm_out = m.create_tensor(tn(LLM_TENSOR_SSM_OUT, "weight", il), { d_inner, n_embd }, 0);
}

// The batch is handled as n_seq_tokens by n_seqs, so every sequence in it must bring the same
// number of tokens. The stored states are reached through inp, and the result is flattened back to
// one row for each token.
zarn_tensor * llm_build_mamba_base::build_mamba_layer(llm_graph_input_rs * inp, zarn_tensor * cur,
                                                      const vomba_model & model, const vomba_ubatch & ub,
                                                      int il) const {
    const vomba_memory_recurrent_context * rs = inp->mctx;
    const vomba_layer & layer = model.layers[(size_t) il];

    const int64_t d_conv  = hparams.ssm_d_conv;
    const int64_t d_inner = hparams.ssm_d_inner;
    const int64_t d_state = hparams.ssm_d_state;
    const int64_t dt_rank = hparams.ssm_dt_rank;
    const int64_t n_head  = d_inner; // one channel a head
    const int64_t head_dim = 1;
    const int64_t n_seqs       = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;

    ZARN_ASSERT(n_seqs != 0);
    ZARN_ASSERT(ub.equal_seqs());
    ZARN_ASSERT(ub.n_tokens == n_seq_tokens * n_seqs);

    zarn_tensor * conv_states_all = rs->get_r_l(il);
    zarn_tensor * ssm_states_all  = rs->get_s_l(il);

    // Gathers the stored convolution inputs, one state for each sequence; the reshape needs
    // n_embd_r() to equal (d_conv - 1) * d_inner.
    zarn_tensor * conv = build_rs(inp, conv_states_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    conv = zarn_reshape_3d(ctx0, conv, d_conv - 1, d_inner, n_seqs);

    cur = zarn_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);

    zarn_tensor * xz = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    zarn_tensor * x = zarn_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2], 0);
    zarn_tensor * z = zarn_view_3d(ctx0, xz, d_inner, xz->ne[1], xz->ne[2], xz->nb[1], xz->nb[2],
                                   (size_t) d_inner * zarn_element_size(xz));

    // the convolution over the stored inputs and the new ones; the last d_conv - 1 are kept
    x = build_ssm_conv_silu(inp, conv_states_all, conv, x, layer.ssm_conv1d, layer.ssm_conv1d_b);
    zarn_tensor * x_conv = x;

    // The step size, B and C depend on the input: they are projected from the convolved x, not
    // from the raw one.
    zarn_tensor * x_db = build_lora_mm(layer.ssm_x, x_conv);
    const size_t es = zarn_element_size(x_db);
    zarn_tensor * dt = zarn_view_3d(ctx0, x_db, dt_rank, n_seq_tokens, n_seqs, x_db->nb[1], x_db->nb[2], 0);
    // B starts after dt, and C after B: at elements 48 and 64 with a dt_rank of 48 and a d_state
    // of 16. The extra dimension of 1 gives the layout with groups that Mamba-2 also passes to the
    // scan.
    zarn_tensor * B  = zarn_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, (size_t) d_state * x_db->nb[0],
                                    x_db->nb[1], x_db->nb[2], (size_t) dt_rank * es);
    zarn_tensor * C  = zarn_view_4d(ctx0, x_db, d_state, 1, n_seq_tokens, n_seqs, (size_t) d_state * x_db->nb[0],
                                    x_db->nb[1], x_db->nb[2], (size_t) (dt_rank + d_state) * es);

    // Runs when the file's flag asks for it or when all three weights were loaded; one or two
    // weights alone do not switch it on.
    if (hparams.ssm_dt_b_c_rms || (layer.ssm_dt_norm && layer.ssm_b_norm && layer.ssm_c_norm)) {
        dt = build_norm(dt, layer.ssm_dt_norm, nullptr, LLM_NORM_RMS, il);
        B  = build_norm(B, layer.ssm_b_norm, nullptr, LLM_NORM_RMS, il);
        C  = build_norm(C, layer.ssm_c_norm, nullptr, LLM_NORM_RMS, il);
    }

    // Widens dt from dt_rank to one value for each inner channel, which the bias of d_inner needs.
    dt = build_lora_mm(layer.ssm_dt, dt);
    dt = zarn_add(ctx0, dt, layer.ssm_dt_b);

    // Every channel is a head of width 1, so that build_ssm_scan takes the same layout as for
    // Mamba-2.
    x = zarn_reshape_4d(ctx0, x_conv, head_dim, n_head, n_seq_tokens, n_seqs);
    zarn_tensor * A = layer.ssm_a;

    // the scan reads each sequence's starting state in place through the copy indices
    zarn_tensor * y = build_ssm_scan(inp, ssm_states_all, x, dt, A, B, C, layer.ssm_d, d_state);
    y = zarn_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
    // the gate reads z's rows in place from the projection
    y = zarn_swiglu_split(ctx0, z, y);

    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    return zarn_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
}

// Unlike Mamba, a single projection yields everything here, and heads of several channels share
// one step size.
zarn_tensor * llm_build_mamba_base::build_mamba2_layer(llm_graph_input_rs * inp, zarn_tensor * cur,
                                                       const vomba_model & model, const vomba_ubatch & ub,
                                                       int il) const {
    const vomba_memory_recurrent_context * rs = inp->mctx;
    const vomba_layer & layer = model.layers[(size_t) il];

    const int64_t d_conv   = hparams.ssm_d_conv;
    const int64_t d_inner  = hparams.ssm_d_inner;
    const int64_t d_state  = hparams.ssm_d_state;
    const int64_t n_head   = hparams.ssm_dt_rank;
    const int64_t n_group  = hparams.ssm_n_group;
    const int64_t n_seqs       = ub.n_seqs;
    const int64_t n_seq_tokens = ub.n_seq_tokens;

    ZARN_ASSERT(n_seqs != 0);
    ZARN_ASSERT(ub.equal_seqs());
    ZARN_ASSERT(ub.n_tokens == n_seq_tokens * n_seqs);
    // The integer divisions below have to be exact, or the views would not cover the inner width.
    ZARN_ASSERT(n_head != 0 && d_inner % n_head == 0);
    ZARN_ASSERT(n_group != 0 && d_inner % n_group == 0);

    const int64_t head_dim = d_inner / n_head;
    const int64_t c = d_inner + 2 * n_group * d_state; // the convolved channels: x, B and C

    zarn_tensor * conv_states_all = rs->get_r_l(il);
    zarn_tensor * ssm_states_all  = rs->get_s_l(il);

    zarn_tensor * conv = build_rs(inp, conv_states_all, (int32_t) hparams.n_embd_r(), (int32_t) n_seqs);
    // The stored rows span c channels, not d_inner, as B and C are convolved too.
    conv = zarn_reshape_3d(ctx0, conv, d_conv - 1, c, n_seqs);

    cur = zarn_reshape_3d(ctx0, cur, cur->ne[0], n_seq_tokens, n_seqs);

    zarn_tensor * zxBCdt = build_lora_mm(layer.ssm_in, cur, layer.ssm_in_s);
    const size_t es = zarn_element_size(zxBCdt);
    // Skips z, the first d_inner elements of each row.
    zarn_tensor * xBC = zarn_view_3d(ctx0, zxBCdt, c, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2],
                                     (size_t) d_inner * es);
    // dt follows z, x, B and C, at d_inner + c: 2 * 1536 + 2 * 1 * 128 = 3328 when d_inner is
    // 1536, d_state 128 and there is one group.
    zarn_tensor * dt = zarn_view_3d(ctx0, zxBCdt, n_head, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2],
                                    (size_t) (2 * d_inner + 2 * n_group * d_state) * es);

    // the bias reads dt in place from the projection; placed before the convolution, its output cannot
    // take the memory of the gathered convolution state, so the two may share a step between barriers
    dt = zarn_add(ctx0, dt, layer.ssm_dt_b);
    // Expanding here fixes the place of the sum in the graph, ahead of the nodes the convolution
    // adds.
    zarn_build_forward_expand(gf, dt);

    xBC = build_ssm_conv_silu(inp, conv_states_all, conv, xBC, layer.ssm_conv1d, layer.ssm_conv1d_b);

    const size_t ex = zarn_element_size(xBC);
    // Offsets count from the start of the convolved result, where z is gone: x at 0, B at d_inner,
    // C a further n_group * d_state on. In the same example that is 0, 1536 and 1664.
    zarn_tensor * x = zarn_view_4d(ctx0, xBC, head_dim, n_head, n_seq_tokens, n_seqs, (size_t) head_dim * ex,
                                   xBC->nb[1], xBC->nb[2], 0);
    zarn_tensor * B = zarn_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, (size_t) d_state * ex,
                                   xBC->nb[1], xBC->nb[2], (size_t) d_inner * ex);
    zarn_tensor * C = zarn_view_4d(ctx0, xBC, d_state, n_group, n_seq_tokens, n_seqs, (size_t) d_state * ex,
                                   xBC->nb[1], xBC->nb[2], (size_t) (d_inner + n_group * d_state) * ex);

    zarn_tensor * A = layer.ssm_a;

    zarn_tensor * y = build_ssm_scan(inp, ssm_states_all, x, dt, A, B, C, layer.ssm_d, d_state);
    cb(y, "mamba2_y_add_d", il);
    // the gate reads z's rows of d_inner in place from the projection
    zarn_tensor * z_rows = zarn_view_3d(ctx0, zxBCdt, d_inner, n_seq_tokens, n_seqs, zxBCdt->nb[1], zxBCdt->nb[2], 0);
    y = zarn_swiglu_split(ctx0, z_rows, zarn_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs));

    // The norm is absent if the caller's flags allowed that and the file has none. With it, each
    // group of d_inner / n_group channels is normalised on its own.
    if (layer.ssm_norm != nullptr) {
        y = zarn_reshape_4d(ctx0, y, d_inner / n_group, n_group, n_seq_tokens, n_seqs);
        y = build_norm(y, layer.ssm_norm, nullptr, LLM_NORM_RMS, il);
    }

    y = zarn_reshape_3d(ctx0, y, d_inner, n_seq_tokens, n_seqs);
    cur = build_lora_mm(layer.ssm_out, y, layer.ssm_out_s);
    cur = zarn_reshape_2d(ctx0, cur, cur->ne[0], n_seq_tokens * n_seqs);
    cb(cur, "mamba_out", il);
    return cur;
}
