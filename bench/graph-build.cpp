// Time to build and reset the graph of one decoder step (~1,500 nodes), as every batch does.
//
// Reference: one decode step of the same shape must at least read its weights once, so the build time
// is set against that read at this machine's measured bandwidth; the goal keeps graph building a small
// share of a step.

#include "bench-common.h"
#include "zarn.h"

#include <stdio.h>

#include <string>
#include <vector>

namespace {

// Tensor sizes in model and build_step come from these fields. With the defaults a head is 2048 /
// 16 = 128 values wide, and 128 x 4 key-value heads make cache rows of 512 values. The divisions
// must come out even, n_head must be a multiple of n_head_kv, and n_kv must stay within kv_size
// because the step views the first n_kv cells.
struct decoder_shape {
    int n_layer   = 45;
    int n_embd    = 2048;
    int n_head    = 16;
    int n_head_kv = 4;
    int n_ff      = 5632;
    int n_vocab   = 32000;
    int n_tokens  = 32;
    int n_kv      = 512;  // cache cells the step attends to
    int kv_size   = 4096; // cells in the cache

    int head_dim()  const { return n_embd / n_head; }
    int n_embd_kv() const { return head_dim() * n_head_kv; }
};

// The pointers are borrowed from the model's context, so copying this struct copies no tensor and
// frees nothing.
struct layer_weights {
    zarn_tensor * attn_norm;
    zarn_tensor * wq;
    zarn_tensor * wk;
    zarn_tensor * wv;
    zarn_tensor * wo;
    zarn_tensor * ffn_norm;
    zarn_tensor * w_gate;
    zarn_tensor * w_up;
    zarn_tensor * w_down;
    zarn_tensor * k_cache;
    zarn_tensor * v_cache;
};

// Owns a context of its own for weights and caches, apart from the one the step graph is built in,
// so that the graph's context can be reset again and again while these tensors stay valid.
struct model {
    decoder_shape hp;
    zarn_context * ctx = nullptr;
    std::vector<layer_weights> layers;
    zarn_tensor * tok_embd    = nullptr;
    zarn_tensor * output_norm = nullptr;
    zarn_tensor * output      = nullptr;
    double weight_bytes       = 0; // stored as q4_0

    explicit model(const decoder_shape & shape) : hp(shape) {
        const size_t n_tensors = (size_t) hp.n_layer * 11 + 3;
        // 45 layers of 11 tensors, plus the embeddings, the final norm and the output matrix, make
        // 498 headers. The size leaves no room for tensor data. A tensor added per layer must
        // raise the 11.
        ctx = zarn_init({ n_tensors * zarn_tensor_overhead(), nullptr, true });
        auto weight = [&](int64_t ne0, int64_t ne1) {
            // The q4_0 matrices made through this lambda are counted as they are created; the f32
            // norms and the f16 caches stay out of the sum.
            weight_bytes += (double) zarn_row_size(ZARN_TYPE_Q4_0, ne0) * (double) ne1;
            return zarn_new_tensor_2d(ctx, ZARN_TYPE_Q4_0, ne0, ne1);
        };
        tok_embd = weight(hp.n_embd, hp.n_vocab);
        for (int il = 0; il < hp.n_layer; ++il) {
            layer_weights l;
            l.attn_norm = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, hp.n_embd);
            l.wq        = weight(hp.n_embd, hp.n_embd);
            l.wk        = weight(hp.n_embd, hp.n_embd_kv());
            l.wv        = weight(hp.n_embd, hp.n_embd_kv());
            l.wo        = weight(hp.n_embd, hp.n_embd);
            l.ffn_norm  = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, hp.n_embd);
            l.w_gate    = weight(hp.n_embd, hp.n_ff);
            l.w_up      = weight(hp.n_embd, hp.n_ff);
            l.w_down    = weight(hp.n_ff, hp.n_embd);
            l.k_cache   = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, hp.n_embd_kv(), hp.kv_size);
            l.v_cache   = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, hp.n_embd_kv(), hp.kv_size);
            zarn_format_name(l.k_cache, "cache_k_l%d", il);
            zarn_format_name(l.v_cache, "cache_v_l%d", il);
            layers.push_back(l);
        }
        output_norm = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, hp.n_embd);
        output      = weight(hp.n_embd, hp.n_vocab);
    }
    ~model() { zarn_free(ctx); }
};

// The compute graph of one step: embeddings, per layer attention over the cache and a gated
// feed-forward block, then the output projection.
zarn_cgraph * build_step(zarn_context * ctx, const model & m, int graph_size) {
    const decoder_shape & hp = m.hp;
    const int hd  = hp.head_dim();
    const int T   = hp.n_tokens;
    const float eps = 1e-5f;

    // The caller's context must have been sized for the same graph_size and the same false flag,
    // as main does with zarn_graph_overhead_custom.
    zarn_cgraph * gf = zarn_new_graph_custom(ctx, (size_t) graph_size, false);

    zarn_tensor * tokens  = zarn_set_name(zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, T), "inp_tokens");
    zarn_tensor * pos     = zarn_set_name(zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, T), "inp_pos");
    zarn_tensor * kv_idxs = zarn_set_name(zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, T), "kv_idxs");
    zarn_tensor * mask    = zarn_set_name(zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, hp.n_kv, T), "kq_mask");
    zarn_set_input(tokens);
    zarn_set_input(pos);
    zarn_set_input(kv_idxs);
    zarn_set_input(mask);

    zarn_tensor * inpL = zarn_get_rows(ctx, m.tok_embd, tokens);

    const size_t es = zarn_type_size(ZARN_TYPE_F16);
    for (int il = 0; il < hp.n_layer; ++il) {
        const layer_weights & l = m.layers[(size_t) il];

        zarn_tensor * cur = zarn_mul(ctx, zarn_rms_norm(ctx, inpL, eps), l.attn_norm);

        zarn_tensor * q = zarn_reshape_3d(ctx, zarn_mul_mat(ctx, l.wq, cur), hd, hp.n_head, T);
        zarn_tensor * k = zarn_reshape_3d(ctx, zarn_mul_mat(ctx, l.wk, cur), hd, hp.n_head_kv, T);
        // Values stay flat, one row of 512 per token, since they get no rotary embedding and go to
        // the cache as they are. Keys are split into heads for the rotary step and flattened again
        // before they are stored.
        zarn_tensor * v = zarn_mul_mat(ctx, l.wv, cur);

        q = zarn_rope_ext(ctx, q, pos, nullptr, hd, ZARN_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
        k = zarn_rope_ext(ctx, k, pos, nullptr, hd, ZARN_ROPE_TYPE_NEOX, 4096, 10000.0f, 1.0f, 0.0f, 1.0f, 32.0f, 1.0f);

        zarn_tensor * k_stored = zarn_set_rows(ctx, l.k_cache, zarn_reshape_2d(ctx, k, hp.n_embd_kv(), T), kv_idxs);
        zarn_tensor * v_stored = zarn_set_rows(ctx, l.v_cache, v, kv_idxs);
        // Expanding the two cache writes first puts them into the graph ahead of the attention
        // that reads the cache.
        zarn_build_forward_expand(gf, k_stored);
        zarn_build_forward_expand(gf, v_stored);

        // The view is taken of the result of the write, not of l.k_cache, which makes the read
        // depend on it. In f16 the strides are 2 x 128 = 256 bytes from head to head and 2 x 512 =
        // 1024 bytes from cell to cell, the length of a cache row.
        zarn_tensor * kv = zarn_view_3d(ctx, k_stored, hd, hp.n_head_kv, hp.n_kv, es * hd, es * hp.n_embd_kv(), 0);
        zarn_tensor * vv = zarn_view_3d(ctx, v_stored, hd, hp.n_head_kv, hp.n_kv, es * hd, es * hp.n_embd_kv(), 0);

        zarn_tensor * qp = zarn_permute(ctx, q, 0, 2, 1, 3);
        zarn_tensor * kp = zarn_permute(ctx, kv, 0, 2, 1, 3);
        // Keys of 128 x 512 x 4 against queries of 128 x 32 x 16 give scores of 512 x 32 x 16:
        // each key-value head serves four query heads, and the 512 x 32 mask fits every one of
        // them.
        zarn_tensor * kq = zarn_mul_mat(ctx, kp, qp);
        // 11.3137 is the square root of the 128-wide head. It is written out, so it does not
        // follow a change of n_embd or n_head.
        kq = zarn_soft_max_ext(ctx, kq, mask, 1.0f / 11.3137f, 0.0f);

        zarn_tensor * vt  = zarn_cont(ctx, zarn_permute(ctx, vv, 1, 2, 0, 3));
        zarn_tensor * kqv = zarn_mul_mat(ctx, vt, kq);
        // The product is 128 x 32 x 16, with the heads outermost. The permute brings a token's 16
        // heads side by side and the copy makes them contiguous, so that the reshape can join 16 x
        // 128 into one row of 2048.
        cur = zarn_reshape_2d(ctx, zarn_cont(ctx, zarn_permute(ctx, kqv, 0, 2, 1, 3)), hp.n_embd, T);
        cur = zarn_mul_mat(ctx, l.wo, cur);

        zarn_tensor * ffn_inp = zarn_add(ctx, cur, inpL);

        cur = zarn_mul(ctx, zarn_rms_norm(ctx, ffn_inp, eps), l.ffn_norm);
        zarn_tensor * gate = zarn_mul_mat(ctx, l.w_gate, cur);
        zarn_tensor * up   = zarn_mul_mat(ctx, l.w_up, cur);
        cur = zarn_mul_mat(ctx, l.w_down, zarn_swiglu_split(ctx, gate, up));

        inpL = zarn_add(ctx, cur, ffn_inp);
    }

    zarn_tensor * out = zarn_mul(ctx, zarn_rms_norm(ctx, inpL, eps), m.output_norm);
    out = zarn_mul_mat(ctx, m.output, out);
    zarn_set_name(out, "result_output");
    zarn_set_output(out);
    zarn_build_forward_expand(gf, out);
    return gf;
}

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("graph-build", opt);

    const size_t bw_bytes = opt.quick ? ((size_t) 64 << 20) : ((size_t) 1 << 30);
    const double read_gbps = bench_read_bandwidth_gbps(opt.n_threads, bw_bytes, opt.quick ? 3 : 7);
    const int sgemm_n = opt.quick ? 256 : 2048;
    // Printed for context only; the ratios below rest on the read bandwidth alone.
    const double sgemm_gflops = bench_sgemm_gflops(opt.n_threads, sgemm_n, opt.quick ? 3 : 7);
    printf("reference read bandwidth %.1f GB/s over %zu MiB, sgemm %dx%dx%d %.1f GFLOP/s, threads=%d\n",
           read_gbps, bw_bytes >> 20, sgemm_n, sgemm_n, sgemm_n, sgemm_gflops, opt.n_threads);

    decoder_shape shape;
    model m(shape);

    const int graph_size = 4096;
    // Room for one graph and 4096 tensor headers. A step makes about 33 tensors a layer, near
    // 1,490 for 45 layers, so a much deeper shape needs a larger graph_size.
    const size_t ctx_size = (size_t) graph_size * zarn_tensor_overhead() + zarn_graph_overhead_custom((size_t) graph_size, false);
    zarn_context * ctx = zarn_init({ ctx_size, nullptr, true });

    zarn_cgraph * gf = build_step(ctx, m, graph_size);
    // Read the count now: the first reset below empties the context that gf lives in.
    const int n_nodes = zarn_graph_n_nodes(gf);


    const int warmup  = opt.quick ? 2 : 20;
    const int repeats = opt.quick ? 5 : 200;

    // build: from an emptied context to the expanded graph
    const double build_s = bench_time_median([&]() {
        // The context is sized for a single graph, so each build has to start by emptying it; the
        // time of this reset is part of the build figure.
        zarn_reset(ctx);
        zarn_cgraph * g = build_step(ctx, m, graph_size);
        bench_keep(g);
    }, warmup, repeats);

    // reset: what a new batch costs before building again (the build between clears is not timed)
    std::vector<double> clear_times;
    for (int i = 0; i < repeats; ++i) {
        zarn_reset(ctx);
        zarn_cgraph * g = build_step(ctx, m, graph_size);
        // No warm-up and a single run, because clearing uses up the graph: a second run would
        // touch g after its context was emptied. For the same reason the graph is cleared before
        // the context is reset.
        clear_times.push_back(bench_time_median([&]() { zarn_graph_clear(g); zarn_reset(ctx); }, 0, 1));
    }
    const double clear_s = bench_median(clear_times);

    // one decode step reads every weight once
    const double step_s = read_gbps > 0 ? m.weight_bytes / (read_gbps * 1e9) : 0.0;
    const double build_us = build_s * 1e6;
    const double clear_us = clear_s * 1e6;
    const double step_us  = step_s * 1e6;

    char label[160];
    snprintf(label, sizeof(label), "graph-build decoder layers=%d nodes=%d threads=1", shape.n_layer, n_nodes);
    // The ratio is cost over reference, so smaller is better: against a step of 100,000 us, the
    // 0.05 stands for a build of 5,000 us.
    bench_print_line(label, build_us, step_us, "us", step_us > 0 ? build_us / step_us : 0.0, 0.05);
    snprintf(label, sizeof(label), "graph-reset decoder layers=%d nodes=%d threads=1", shape.n_layer, n_nodes);
    bench_print_line(label, clear_us, step_us, "us", step_us > 0 ? clear_us / step_us : 0.0, 0.01);

    zarn_free(ctx);
    return 0;
}
