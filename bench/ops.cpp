// CPU operator throughput: RMS_NORM, ROPE and SOFT_MAX over model-sized tensors, in GB/s of bytes read
// and written, against the read bandwidth of this machine measured in the same run.
#include "bench-common.h"

#include "zarn-cpu.h"
#include "zarn.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

struct op_case {
    const char * name;
    // builds the node in ctx; returns it and the bytes one compute reads and writes
    std::function<zarn_tensor *(zarn_context *, bool quick, size_t * bytes)> build;
    double goal;
};

void fill(zarn_tensor * t, float lo, float hi) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(lo, hi);
    if (t->type == ZARN_TYPE_F32) {
        float * p = (float *) t->data;
        for (int64_t i = 0; i < zarn_nelements(t); i++) p[i] = d(rng);
    } else if (t->type == ZARN_TYPE_I32) {
        int32_t * p = (int32_t *) t->data;
        for (int64_t i = 0; i < zarn_nelements(t); i++) p[i] = (int32_t) i;
    }
}

const op_case k_cases[] = {
    { "rms_norm f32 4096 x tokens",
      [](zarn_context * ctx, bool quick, size_t * bytes) {
          zarn_tensor * x = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 4096, quick ? 64 : 4096);
          fill(x, -2, 2);
          *bytes = 2 * zarn_nbytes(x);
          return zarn_rms_norm(ctx, x, 1e-6f);
      },
      0.5 },
    { "rope neox f32 128 x 32 heads x tokens",
      [](zarn_context * ctx, bool quick, size_t * bytes) {
          const int64_t n_tokens = quick ? 16 : 1024;
          zarn_tensor * x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 128, 32, n_tokens);
          zarn_tensor * pos = zarn_new_tensor_1d(ctx, ZARN_TYPE_I32, n_tokens);
          fill(x, -1, 1);
          fill(pos, 0, 0);
          *bytes = 2 * zarn_nbytes(x);
          return zarn_rope_ext(ctx, x, pos, nullptr, 128, ZARN_ROPE_TYPE_NEOX, 0, 10000, 1, 0, 1, 32, 1);
      },
      0.4 },
    { "soft_max f32 keys 4096 x 32 heads x queries, f16 mask",
      [](zarn_context * ctx, bool quick, size_t * bytes) {
          const int64_t n_q = quick ? 4 : 64;
          zarn_tensor * x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 4096, n_q, 32);
          zarn_tensor * m = zarn_new_tensor_2d(ctx, ZARN_TYPE_F16, 4096, n_q);
          fill(x, -4, 4);
          memset(m->data, 0, zarn_nbytes(m));
          *bytes = 2 * zarn_nbytes(x) + zarn_nbytes(m);
          return zarn_soft_max_ext(ctx, x, m, 0.125f, 0.0f);
      },
      0.4 },
};

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("ops", opt);

    const double bw = bench_read_bandwidth_gbps(opt.n_threads, opt.quick ? (64u << 20) : (1u << 30), opt.quick ? 2 : 5);

    zarn_threadpool_params tpp = zarn_threadpool_params_default(opt.n_threads);
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);

    for (const op_case & c : k_cases) {
        zarn_init_params ip = { (size_t) 1 << 30, nullptr, false };
        if (opt.quick) ip.mem_size = 64u << 20;
        zarn_context * ctx = zarn_init(ip);
        size_t bytes = 0;
        zarn_tensor * out = c.build(ctx, opt.quick, &bytes);
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_build_forward_expand(g, out);
        zarn_compute_plan plan = zarn_graph_plan(g, opt.n_threads, tp);
        std::vector<uint8_t> work(plan.work_size);
        plan.work_data = work.data();
        const double t = bench_time_median([&] { zarn_graph_compute(g, &plan); }, 2, opt.quick ? 3 : 20);
        bench_keep(out->data);
        const double gbps = (double) bytes / t / 1e9;
        bench_print_line(std::string(c.name) + " threads=" + std::to_string(opt.n_threads), gbps, bw, "GB/s", gbps / bw, c.goal);
        zarn_free(ctx);
    }
    zarn_threadpool_free(tp);
    return 0;
}
