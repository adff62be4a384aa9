// CPU operator throughput: RMS_NORM, ROPE and SOFT_MAX over model-sized tensors, in GB/s of bytes read
// and written, and flash attention per token over f16 caches (plain and grouped heads, and a token's
// attention nodes over a model's cache as the engine lays it out), in GB/s of cache read, against the
// read bandwidth of this machine measured in the same run. --only attention measures only attention,
// --only cache only the model's cache (one token, a draft of 4 tokens, eight streams over one view of their slots), and the same over a latent
// model's key-only cache (also at 512 cached keys, and at 8192, past the last-level cache), with the multiply-adds against the FMA peak of a bench loop; and the grouped
// kernel of those shapes alone over rows in cache, against the FMA peak on one thread. Before them a
// decoded token's state-space convolutions, selective scans, WKV-7 nodes and gated delta rule, a prompt's convolution, selective scan, WKV-7 node and gated delta rule (--only recurrent measures only those;
// on several threads the prompt's WKV-7 node also compares its split by blocks of state rows with whole heads).
// --only latent measures only the latent lines (the key-only cache and the kernel in cache), a short run
// to repeat. On several threads the one-token line over the model's cache also shows where a layer's
// attention goes on the workers (the key-slice step, each slice against one worker alone, the merge,
// each worker's median part, the split the node takes on 1 to 15 workers), and the merge with the
// slices' records asked for first against read as it goes, in alternating rounds in one process;
// --only decode measures only that line and its steps and the dense grouped kernel in cache, a short run to alternate old and new binaries.
#include "bench-common.h"

#include "zarn-cpu/cpu-features.h"
#include "zarn-cpu/flash-attn.h"
#include "zarn-cpu/ops-copy.h"
#include "zarn-cpu/threadpool.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include <algorithm>
#include <cmath>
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

struct graph_run {
    zarn_context *     ctx = nullptr;
    zarn_cgraph *      graph = nullptr;
    std::vector<uint8_t> work;
    zarn_compute_plan  plan {};

    ~graph_run() { zarn_free(ctx); }

    // plans the graph on n_threads and returns its median time over repeats runs, keeping the outputs
    double time(int n_threads, zarn_threadpool * tp, int repeats, const std::vector<zarn_tensor *> & outs) {
        plan = zarn_graph_plan(graph, n_threads, tp);
        work.resize(plan.work_size);
        plan.work_data = work.data();
        const double t = bench_time_median([&] { zarn_graph_compute(graph, &plan); }, 1, repeats);
        for (zarn_tensor * out : outs) {
            bench_keep(out->data);
        }
        return t;
    }
};

void fill_seeded(zarn_tensor * t, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    const int64_t n = zarn_nelements(t);
    if (t->type == ZARN_TYPE_F16) {
        auto * p = (zarn_fp16_t *) t->data;
        for (int64_t i = 0; i < n; i++) p[i] = zarn_fp32_to_fp16(d(rng));
    } else {
        auto * p = (float *) t->data;
        for (int64_t i = 0; i < n; i++) p[i] = d(rng);
    }
}

// FLASH_ATTN_EXT of n_q queries over n_kv cached keys of n_head heads sharing n_head_kv key/value heads
// with head size d (f16 cache, causal mask over the last n_q positions).
void bench_attention(const bench_options & opt, zarn_threadpool * tp, double ref_gbps, int64_t n_head, int64_t n_head_kv,
                     int64_t d, int64_t n_kv, int64_t n_q) {
    const size_t kv_bytes = (size_t) (2 * d * n_kv * n_head_kv) * sizeof(zarn_fp16_t);
    graph_run g;
    zarn_init_params p = { kv_bytes + (size_t) (n_q * n_kv * 2 + n_q * n_head * d * 8) + (64u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("attention n_kv=%lld: cannot allocate %zu bytes\n", (long long) n_kv, p.mem_size);
        return;
    }
    zarn_tensor * q = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, d, n_q, n_head, 1);
    zarn_tensor * k = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F16, d, n_kv, n_head_kv, 1);
    zarn_tensor * v = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F16, d, n_kv, n_head_kv, 1);
    zarn_tensor * m = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, n_kv, n_q);
    fill_seeded(q, 1);
    fill_seeded(k, 2);
    fill_seeded(v, 3);
    auto * mp = (zarn_fp16_t *) m->data;
    for (int64_t i = 0; i < n_q; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            mp[i * n_kv + j] = zarn_fp32_to_fp16(j <= n_kv - n_q + i ? 0.0f : -INFINITY);
        }
    }
    zarn_tensor * out = zarn_flash_attn_ext(g.ctx, q, k, v, m, 1.0f / std::sqrt((float) d), 0.0f, 0.0f);
    g.graph = zarn_new_graph(g.ctx);
    zarn_build_forward_expand(g.graph, out);
    const int repeats = opt.quick ? 2 : (n_kv >= 16384 ? 5 : 10);
    const double t = g.time(opt.n_threads, tp, repeats, { out });
    const double gbps = (double) kv_bytes / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "flash_attn f16 heads=%lld/%lld d=%lld n_kv=%lld n_q=%lld threads=%d  %.3f ms/token",
             (long long) n_head, (long long) n_head_kv, (long long) d, (long long) n_kv, (long long) n_q, opt.n_threads, t * 1e3 / (double) n_q);
    // one decoded token reads the whole cache once: its speed is bounded by the read bandwidth
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, n_q == 1 ? 0.5 : 0.0);
}

// Where one token's attention goes on the workers, from the pool's record of a few traced computations
// on all of them: per layer, the key-slice step's span and the merge step's, the hand-offs into them,
// a slice's time (each worker's time in the step over the slices it took), the workers that took
// several slices or none; against a slice's share of the same layers on one worker alone (a one-worker
// pool in this run, whose single slice holds every key).
void attention_steps(const bench_options & opt, zarn_threadpool * tp, zarn_cgraph * graph, zarn_compute_plan & plan, double one_s,
                     int64_t n_layer) {
    int n_slices = 0;
    std::vector<double> slice_us, keys_span, merge_span, keys_in, merge_in;
    int several = 0, none = 0, steps_keys = 0;
    std::vector<std::vector<double>> worker_us;
    tp->forced_n = opt.n_threads;
    zarn_step_trace tr;
    const int runs = opt.quick ? 2 : 12;
    for (int r = 0; r < runs; r++) {
        zarn_threadpool_wait_left(tp);
        tp->trace = &tr;
        zarn_graph_compute(graph, &plan);
        zarn_threadpool_wait_left(tp);
        tp->trace = nullptr;
        const zarn_sched & sc = tp->sched;
        if (!sc.tasks) {
            break;
        }
        struct span { int64_t go = INT64_MAX, end = INT64_MIN; };
        std::vector<span> st((size_t) sc.n_steps());
        for (const auto & w : tr.workers) {
            for (const zarn_step_trace_entry & e : w) {
                if (e.tasks > 0 && e.step < (int) st.size()) {
                    st[(size_t) e.step].go = std::min(st[(size_t) e.step].go, e.go);
                    st[(size_t) e.step].end = std::max(st[(size_t) e.step].end, e.end);
                }
            }
        }
        int64_t prev = tr.kickoff;
        for (int k = 0; k < sc.n_steps(); k++) {
            if (st[(size_t) k].go == INT64_MAX) {
                continue;
            }
            const int kind = sc.items[(size_t) sc.step_begin[(size_t) k]].kind;
            const double span_us = (double) (st[(size_t) k].end - st[(size_t) k].go) * 1e-3;
            const double in_us = (double) (st[(size_t) k].go - prev) * 1e-3;
            prev = st[(size_t) k].end;
            if (kind == ZARN_SCHED_FA_MERGE) {
                merge_span.push_back(span_us);
                merge_in.push_back(in_us);
            } else if (kind == ZARN_SCHED_FA_KEYS) {
                keys_span.push_back(span_us);
                keys_in.push_back(in_us);
                steps_keys++;
                n_slices = sc.steps[(size_t) k].n_parts;
                worker_us.resize(std::max(worker_us.size(), tr.workers.size()));
                for (size_t wi = 0; wi < tr.workers.size(); wi++) {
                    for (const zarn_step_trace_entry & e : tr.workers[wi]) {
                        if (e.step != k) {
                            continue;
                        }
                        if (e.tasks > 0) {
                            slice_us.push_back((double) e.busy * 1e-3 / e.tasks);
                            worker_us[wi].push_back((double) e.busy * 1e-3 / e.tasks);
                        }
                        several += e.tasks > 1 ? 1 : 0;
                        none += e.tasks <= 0 ? 1 : 0;
                    }
                }
            }
        }
    }
    tp->forced_n = 0;
    if (keys_span.empty() || slice_us.empty() || n_slices == 0) {
        printf("flash_attn decode steps threads=%d: no key-slice steps as tasks\n", opt.n_threads);
        return;
    }
    std::sort(slice_us.begin(), slice_us.end());
    const double one_slice_us = one_s * 1e6 / (double) (n_layer * n_slices);
    const double slice_med = slice_us[slice_us.size() / 2];
    printf("flash_attn decode steps threads=%d, %d parts a layer (key slices, short caches cut by heads too): key-slice step %.1f us (in %.1f), merge step %.1f us (in %.1f);"
           " a part %.1f us (quartiles %.1f / %.1f, most %.1f), one worker alone %.1f us a part;"
           " per step %.2f workers took several parts, %.2f none (medians of %d traced tokens of %lld layers)\n",
           opt.n_threads, n_slices, bench_median(keys_span), bench_median(keys_in), merge_span.empty() ? 0.0 : bench_median(merge_span),
           merge_in.empty() ? 0.0 : bench_median(merge_in), slice_med, slice_us[slice_us.size() / 4], slice_us[slice_us.size() * 3 / 4],
           slice_us.back(), one_slice_us, (double) several / steps_keys, (double) none / steps_keys, runs, (long long) n_layer);
    // each worker's median part: a worker that is slower on every step (its core shared) against parts slower by turns
    printf("flash_attn decode steps threads=%d, each worker's median part (us):", opt.n_threads);
    for (auto & w : worker_us) {
        printf(" %.1f", w.empty() ? 0.0 : bench_median(w));
    }
    printf("\n");
    // a slice on the shared memory and cores against the same keys on one worker alone
    bench_print_line("flash_attn decode slice on " + std::to_string(opt.n_threads) + " workers against one alone", one_slice_us / slice_med, 1.0,
                     "", one_slice_us / slice_med, 0.0);
    // the layer's two steps against its slices run side by side with nothing else to wait for
    const double layer_us = bench_median(keys_span) + (merge_span.empty() ? 0.0 : bench_median(merge_span));
    bench_print_line("flash_attn decode layer on " + std::to_string(opt.n_threads) + " workers against one slice alone", one_slice_us / layer_us,
                     1.0, "", one_slice_us / layer_us, 0.0);
}

// A change of the decode attention on (B) against off (A), set by force_off, in alternating rounds of
// traced tokens on all the workers: each round's median key-slice and merge step spans a layer and
// the token's time, then the medians of the rounds and their ratios.
void compare_steps(const bench_options & opt, zarn_threadpool * tp, zarn_cgraph * graph, zarn_compute_plan & plan, const char * what,
                   void (*force_off)(bool)) {
    const int rounds = opt.quick ? 2 : 7;
    const int runs = opt.quick ? 2 : 8;
    std::vector<double> keys[2], merge[2], token[2];
    tp->forced_n = opt.n_threads;
    zarn_step_trace tr;
    for (int r = 0; r < rounds; r++) {
        for (int k = 0; k < 2; k++) {
            const int m = (r % 2 == 0) ? k : 1 - k;
            force_off(m == 0);
            std::vector<double> kspans, mspans, times;
            for (int i = 0; i < runs; i++) {
                zarn_threadpool_wait_left(tp);
                tp->trace = &tr;
                const int64_t t0 = zarn_threadpool_now_ns();
                zarn_graph_compute(graph, &plan);
                times.push_back((double) (zarn_threadpool_now_ns() - t0) * 1e-3);
                zarn_threadpool_wait_left(tp);
                tp->trace = nullptr;
                const zarn_sched & sc = tp->sched;
                if (!sc.tasks) {
                    break;
                }
                for (int st = 0; st < sc.n_steps(); st++) {
                    const int kind = sc.items[(size_t) sc.step_begin[(size_t) st]].kind;
                    if (kind != ZARN_SCHED_FA_MERGE && kind != ZARN_SCHED_FA_KEYS) {
                        continue;
                    }
                    int64_t go = INT64_MAX, end = INT64_MIN;
                    for (const auto & w : tr.workers) {
                        for (const zarn_step_trace_entry & e : w) {
                            if (e.step == st && e.tasks > 0) {
                                go = std::min(go, e.go);
                                end = std::max(end, e.end);
                            }
                        }
                    }
                    if (go < end) {
                        (kind == ZARN_SCHED_FA_MERGE ? mspans : kspans).push_back((double) (end - go) * 1e-3);
                    }
                }
            }
            if (!mspans.empty() && !kspans.empty()) {
                keys[m].push_back(bench_median(kspans));
                merge[m].push_back(bench_median(mspans));
                token[m].push_back(bench_median(times));
            }
        }
    }
    force_off(false);
    tp->forced_n = 0;
    if (merge[0].empty() || merge[1].empty()) {
        printf("flash_attn decode %s threads=%d: no key-slice steps as tasks\n", what, opt.n_threads);
        return;
    }
    auto list = [](const std::vector<double> & v) {
        std::string s;
        char b[32];
        for (double x : v) {
            snprintf(b, sizeof(b), "%s%.1f", s.empty() ? "" : " ", x);
            s += b;
        }
        return s;
    };
    printf("flash_attn decode %s threads=%d, off (A) / on (B): key-slice step a layer A %s us, B %s us; merge step A %s us, B %s us;"
           " token A %s us, B %s us\n",
           what, opt.n_threads, list(keys[0]).c_str(), list(keys[1]).c_str(), list(merge[0]).c_str(), list(merge[1]).c_str(),
           list(token[0]).c_str(), list(token[1]).c_str());
    const char * names[3] = { "key-slice step", "merge step", "token" };
    const std::vector<double> * a[3] = { &keys[0], &merge[0], &token[0] };
    const std::vector<double> * b[3] = { &keys[1], &merge[1], &token[1] };
    for (int i = 0; i < 3; i++) {
        const double x = bench_median(*a[i]) / bench_median(*b[i]);
        bench_print_line(std::string("flash_attn decode ") + names[i] + ", " + what + " on against off, threads=" + std::to_string(opt.n_threads), x,
                         1.0, "", x, 0.0);
    }
}

// A decoded token's attention over a model's cache as the engine lays it out: n_layer nodes, each over
// its layer's cells of n_ctx keys, where a cell holds the rows of all n_head_kv heads side by side (so
// one head's rows are strided), the query a permuted view of a row of heads, the mask padded to 256
// keys as the engine pads it. With n_q > 1, a draft of n_q tokens after the context (causal mask).
// With dv > 0, the latent form instead: one key-only cache of rows of d values read by every head, the
// values a view of each row's first dv.
void bench_attention_cache(const bench_options & opt, zarn_threadpool * tp, double ref_gbps, double fma_gmadds, int64_t n_layer,
                           int64_t n_head, int64_t n_head_kv, int64_t d, int64_t n_ctx, int64_t n_q = 1, int64_t dv = 0,
                           bool steps_line = false) {
    const bool latent = dv > 0;
    const int64_t n_kv = (n_ctx + n_q + 255) / 256 * 256; // the cells the view covers, the last ones masked
    const size_t cell_bytes = (size_t) (d * n_head_kv) * sizeof(zarn_fp16_t);
    const size_t kv_bytes = (latent ? 1 : 2) * cell_bytes * (size_t) (n_kv * n_layer);
    graph_run g;
    zarn_init_params p = { kv_bytes + (size_t) n_layer * (size_t) (n_kv * 2 * n_q + n_head * d * 8 * n_q + 4096) + (16u << 20), nullptr,
                           false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("attention cache n_ctx=%lld: cannot allocate %zu bytes\n", (long long) n_ctx, p.mem_size);
        return;
    }
    zarn_tensor * m = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, n_kv, n_q);
    auto * mp = (zarn_fp16_t *) m->data;
    for (int64_t i = 0; i < n_q; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            mp[i * n_kv + j] = zarn_fp32_to_fp16(j <= n_ctx + i ? 0.0f : -INFINITY);
        }
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * q = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, d, n_head, n_q);
        zarn_tensor * kc = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, d * n_head_kv, n_kv);
        zarn_tensor * vc = latent ? kc : zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, d * n_head_kv, n_kv);
        fill_seeded(q, (uint32_t) (3 * il + 1));
        fill_seeded(kc, (uint32_t) (3 * il + 2));
        if (!latent) {
            fill_seeded(vc, (uint32_t) (3 * il + 3));
        }
        auto cache_view = [&](zarn_tensor * c, int64_t n) {
            zarn_tensor * t = zarn_view_3d(g.ctx, c, n, n_head_kv, n_kv, (size_t) d * sizeof(zarn_fp16_t), cell_bytes, 0);
            return zarn_permute(g.ctx, t, 0, 2, 1, 3);
        };
        zarn_tensor * out = zarn_flash_attn_ext(g.ctx, zarn_permute(g.ctx, q, 0, 2, 1, 3), cache_view(kc, d),
                                                cache_view(vc, latent ? dv : d), m, 1.0f / std::sqrt((float) d), 0.0f, 0.0f);
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    // the same layers on one worker alone, for the steps below
    double one_s = 0.0;
    const bool steps = steps_line && opt.n_threads > 1 && n_q == 1;
    if (steps) {
        zarn_threadpool_params tpp1 = zarn_threadpool_params_default(1);
        zarn_threadpool * tp1 = zarn_threadpool_new(&tpp1);
        graph_run one;
        one.graph = g.graph;
        one_s = one.time(1, tp1, opt.quick ? 1 : 5, outs);
        one.graph = nullptr;
        zarn_threadpool_free(tp1);
        g.plan = zarn_graph_plan(g.graph, opt.n_threads, tp);
        g.work.resize(g.plan.work_size);
        g.plan.work_data = g.work.data();
    }
    // the cells read: the masked ones past the context are skipped
    const double read_bytes = (latent ? 1.0 : 2.0) * (double) cell_bytes * (double) ((n_ctx + n_q) * n_layer);
    const double gbps = read_bytes / t / 1e9;
    char label[192];
    char shape[48];
    snprintf(shape, sizeof(shape), latent ? "latent d=%lld/%lld" : "d=%lld", (long long) d, (long long) dv);
    snprintf(label, sizeof(label), "flash_attn f16 cache layers=%lld heads=%lld/%lld %s n_ctx=%lld %s threads=%d  %.3f ms/token",
             (long long) n_layer, (long long) n_head, (long long) n_head_kv, shape, (long long) n_ctx,
             n_q == 1 ? "one token" : ("draft of " + std::to_string(n_q)).c_str(), opt.n_threads, t * 1e3 / (double) n_q);
    // a draft's tokens each multiply every key, but read the cache once: no bandwidth goal
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, n_q == 1 && !latent ? 0.5 : 0.0);
    // every query head multiplies every key it sees and every value: the share of the FMA peak reached
    if (fma_gmadds > 0) {
        const double madds = (double) (n_layer * n_head * n_q) * (double) (n_ctx + (n_q + 1) / 2) * (double) (d + (latent ? dv : d));
        const double gmadds = madds / t / 1e9;
        bench_print_line(std::string(label) + "  multiply-adds", gmadds, fma_gmadds, "G/s", gmadds / fma_gmadds, 0.0);
    }
    if (steps) {
        attention_steps(opt, tp, g.graph, g.plan, one_s, n_layer);
        // the merge asking for every slice's records first
        compare_steps(opt, tp, g.graph, g.plan, "merge ahead", zarn_cpu_fa_merge_ahead_force_off);
    }
    // the split this node takes on other worker counts than this host's, to reason about them from here:
    // the parts a step holds and the rounds of them a worker takes when all or only some come in time
    if (steps_line && n_q == 1 && zarn_fa_splits_keys(outs[0])) {
        printf("flash_attn decode split n_ctx=%lld:", (long long) n_ctx);
        for (int nth : { 1, 2, 3, 4, 8, 11, 13, 14, 15 }) {
            int slices = 0, parts = 0;
            zarn_fa_split_layout(outs[0], nth, &slices, &parts);
            const int tasks = slices * parts;
            printf(" [%d workers: %d slices of %lld keys x %d parts of %d heads, rounds %d (%d late: %d), merge pieces %d]", nth, slices,
                   (long long) ((n_ctx + n_q + slices - 1) / slices), parts, (int) n_head / parts,
                   (tasks + nth - 1) / nth, nth > 2 ? 2 : 0,
                   nth > 2 ? (tasks + nth - 3) / (nth - 2) : 0, zarn_fa_split_merge_pieces(outs[0], nth));
        }
        printf("\n");
    }
}

// One step of n_streams sequences decoding together, as the server runs them: each stream's token
// attends over a cache view that holds every stream's cells, slot after slot of slot_cells, the mask
// hiding all but its own n_ctx cells. Against the FMA peak: the multiply-adds of the cells each sees.
void bench_attention_streams(const bench_options & opt, zarn_threadpool * tp, double fma_gmadds, int64_t n_layer, int64_t n_head,
                             int64_t n_head_kv, int64_t d, int64_t n_streams, int64_t slot_cells, int64_t n_ctx) {
    const int64_t n_kv = n_streams * slot_cells;
    const size_t cell_bytes = (size_t) (d * n_head_kv) * sizeof(zarn_fp16_t);
    graph_run g;
    zarn_init_params p = { 2 * cell_bytes * (size_t) (n_kv * n_layer) +
                               (size_t) n_layer * (size_t) (n_head * d * 8 * n_streams + 4096) + (size_t) (n_kv * 2 * n_streams) + (16u << 20),
                           nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("attention streams: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    zarn_tensor * m = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, n_kv, n_streams);
    auto * mp = (zarn_fp16_t *) m->data;
    for (int64_t i = 0; i < n_streams; i++) {
        for (int64_t j = 0; j < n_kv; j++) {
            const bool own = j / slot_cells == i && j % slot_cells <= n_ctx;
            mp[i * n_kv + j] = zarn_fp32_to_fp16(own ? 0.0f : -INFINITY);
        }
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * q = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, d, n_head, n_streams);
        zarn_tensor * kc = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, d * n_head_kv, n_kv);
        zarn_tensor * vc = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F16, d * n_head_kv, n_kv);
        fill_seeded(q, (uint32_t) (3 * il + 1));
        fill_seeded(kc, (uint32_t) (3 * il + 2));
        fill_seeded(vc, (uint32_t) (3 * il + 3));
        auto cache_view = [&](zarn_tensor * c) {
            zarn_tensor * t = zarn_view_3d(g.ctx, c, d, n_head_kv, n_kv, (size_t) d * sizeof(zarn_fp16_t), cell_bytes, 0);
            return zarn_permute(g.ctx, t, 0, 2, 1, 3);
        };
        zarn_tensor * out = zarn_flash_attn_ext(g.ctx, zarn_permute(g.ctx, q, 0, 2, 1, 3), cache_view(kc), cache_view(vc), m,
                                                1.0f / std::sqrt((float) d), 0.0f, 0.0f);
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    const double gmadds = (double) (n_layer * n_head * n_streams) * (double) (n_ctx + 1) * (double) (2 * d) / t / 1e9;
    char label[192];
    snprintf(label, sizeof(label),
             "flash_attn f16 %lld streams layers=%lld heads=%lld/%lld d=%lld slots of %lld cells, %lld each threads=%d  %.3f ms/step",
             (long long) n_streams, (long long) n_layer, (long long) n_head, (long long) n_head_kv, (long long) d, (long long) slot_cells,
             (long long) n_ctx + 1, opt.n_threads, t * 1e3);
    bench_print_line(std::string(label) + "  multiply-adds", gmadds, fma_gmadds, "G/s", fma_gmadds > 0 ? gmadds / fma_gmadds : 0.0, 0.0);
}

// The grouped kernel of decode attention alone on one thread, over f16 rows that stay in the core's
// cache (512 keys of n_kv_head heads side by side, as a cache cell lays them out; with dv > 0 the latent
// form, values a view of each key row's first dv), against the FMA peak on one thread: how far the
// kernel's arithmetic is from the peak, apart from reading the cache.
void bench_attention_kernel(const bench_options & opt, double fma_one, int64_t n_kv_head, int64_t g, int64_t dk, int64_t dv) {
    const bool latent = dv > 0;
    dv = latent ? dv : dk;
    const int64_t n_keys = opt.quick ? 64 : 512;
    const size_t nbk1 = (size_t) (dk * n_kv_head) * sizeof(zarn_fp16_t);
    const size_t nbv1 = latent ? nbk1 : (size_t) (dv * n_kv_head) * sizeof(zarn_fp16_t);
    // a block's prefetch reaches two blocks past the rows
    std::vector<zarn_fp16_t> k((size_t) (n_keys + 2 * ZARN_FA_BLOCK) * nbk1 / sizeof(zarn_fp16_t));
    std::vector<zarn_fp16_t> v(latent ? 0 : (size_t) (n_keys + 2 * ZARN_FA_BLOCK) * nbv1 / sizeof(zarn_fp16_t));
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(-0.05f, 0.05f);
    for (zarn_fp16_t & x : k) x = zarn_fp32_to_fp16(d(rng));
    for (zarn_fp16_t & x : v) x = zarn_fp32_to_fp16(d(rng));
    const int64_t n = n_kv_head * g;
    std::vector<float> q((size_t) (n * dk)), acc((size_t) (n * dv)), M((size_t) n), S((size_t) n), slope((size_t) n, 1.0f);
    for (float & x : q) x = d(rng) * 20.0f;
    const char * vb = latent ? (const char *) k.data() : (const char *) v.data();
    // the queries laid out for the kernel once for all blocks, as the engine does
    std::vector<float> pairs((size_t) (n * dk + 16));
    float * pp = (float *) (((uintptr_t) pairs.data() + 63) & ~(uintptr_t) 63);
    auto run = [&] {
        std::fill(M.begin(), M.end(), -INFINITY);
        std::fill(S.begin(), S.end(), 0.0f);
        std::fill(acc.begin(), acc.end(), 0.0f);
        std::vector<bool> paired((size_t) n_kv_head, false);
        for (int64_t j = 0; j < n_keys; j += ZARN_FA_BLOCK) {
            for (int64_t c = 0; c < n_kv_head; c++) {
                zarn_fa_heads h = { .n = g, .DK = dk, .DV = dv, .q = q.data() + c * g * dk, .q_stride = dk,
                                    .acc = acc.data() + c * g * dv, .acc_stride = dv, .M = M.data() + c * g,
                                    .S = S.data() + c * g, .slope = slope.data(), .scale = 1.0f / std::sqrt((float) dk),
                                    .softcap = 0.0f, .type = ZARN_TYPE_F16 };
                float * pc = pp + c * g * dk;
                if (j == 0) {
                    paired[(size_t) c] = zarn_fa_query_pairs(h, pc);
                }
                h.q_pairs = paired[(size_t) c] ? pc : nullptr;
                zarn_fa_heads_block(h, (const char *) k.data() + (size_t) j * nbk1 + (size_t) (c * dk) * sizeof(zarn_fp16_t), nbk1,
                                    vb + (size_t) j * nbv1 + (size_t) (c * (latent ? dk : dv)) * sizeof(zarn_fp16_t), nbv1, nullptr,
                                    ZARN_FA_BLOCK);
            }
        }
    };
    // many short runs: the least disturbed of them
    double best = 1e30;
    for (int r = 0; r < (opt.quick ? 1 : 5); r++) {
        best = std::min(best, bench_time_median(run, 2, opt.quick ? 3 : 40));
    }
    bench_keep(acc.data());
    const double gmadds = (double) (n * n_keys) * (double) (dk + dv) / best / 1e9;
    char label[192];
    snprintf(label, sizeof(label), "flash_attn grouped kernel f16 heads=%lld/%lld %s=%lld/%lld keys=%lld in cache threads=1",
             (long long) n, (long long) n_kv_head, latent ? "latent d" : "d", (long long) dk, (long long) dv, (long long) n_keys);
    bench_print_line(label, gmadds, fma_one, "G multiply-adds/s", fma_one > 0 ? gmadds / fma_one : 0.0, 0.0);
    if (latent || n_kv_head < 2) {
        return;
    }
    // the same blocks as the engine hands them over: every group of a block in one call, each group's
    // value loops after the next group's scores
    std::vector<zarn_fa_group> gs((size_t) n_kv_head);
    auto run_groups = [&] {
        std::fill(M.begin(), M.end(), -INFINITY);
        std::fill(S.begin(), S.end(), 0.0f);
        std::fill(acc.begin(), acc.end(), 0.0f);
        for (int64_t c = 0; c < n_kv_head; c++) {
            zarn_fa_group & gc = gs[(size_t) c];
            gc.h = { .n = g, .DK = dk, .DV = dv, .q = q.data() + c * g * dk, .q_stride = dk, .acc = acc.data() + c * g * dv,
                     .acc_stride = dv, .M = M.data() + c * g, .S = S.data() + c * g, .slope = slope.data(),
                     .scale = 1.0f / std::sqrt((float) dk), .softcap = 0.0f, .type = ZARN_TYPE_F16 };
            float * pc = pp + c * g * dk;
            gc.h.q_pairs = zarn_fa_query_pairs(gc.h, pc) ? pc : nullptr;
            gc.k = (const char *) k.data() + (size_t) (c * dk) * sizeof(zarn_fp16_t);
            gc.v = vb + (size_t) (c * dv) * sizeof(zarn_fp16_t);
        }
        for (int64_t j = 0; j < n_keys; j += ZARN_FA_BLOCK) {
            zarn_fa_groups_block(gs.data(), n_kv_head, nbk1, nbv1, j, nullptr, ZARN_FA_BLOCK);
        }
    };
    // each round against the FMA peak measured right before it: on a shared machine the core's speed
    // moves between the header's peak and this line
    std::vector<double> rate, peak, ratio;
    for (int r = 0; r < (opt.quick ? 1 : 7); r++) {
        const double f = bench_fma_peak_gmadds(1, opt.quick);
        const double t = bench_time_median(run_groups, 2, opt.quick ? 3 : 40);
        rate.push_back((double) (n * n_keys) * (double) (dk + dv) / t / 1e9);
        peak.push_back(f);
        ratio.push_back(f > 0 ? rate.back() / f : 0.0);
    }
    bench_keep(acc.data());
    auto median = [](std::vector<double> x) {
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    bench_print_line(std::string(label) + ", groups in turn as the engine runs them, each round against the peak right before it",
                     median(rate), median(peak), "G multiply-adds/s", median(ratio), 0.0);
}

// A decoded token's convolutions of a state-space model (mamba2 of bench/generate: 4352 channels,
// four taps, the SiLU inside), one node per layer over its own stored windows, taps and new channels,
// in as many layers as make the set twice the last-level cache (a model's weights push the states out
// of the cache between tokens). GB/s of the bytes read and written: windows both ways, taps, the new
// channels and the outputs.
void bench_conv_step(const bench_options & opt, zarn_threadpool * tp, double ref_gbps) {
    const int64_t ch = opt.quick ? 256 : 4352, nc = 4;
    const size_t layer_bytes = (size_t) (ch * ((nc - 1) * 2 + nc + 2)) * sizeof(float);
    const int64_t n_layer = opt.quick ? 2 : (int64_t) std::max<size_t>(24, 2 * bench_llc_bytes() / layer_bytes);
    graph_run g;
    zarn_init_params p = { (size_t) n_layer * (layer_bytes + 4096) + (16u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("ssm_conv one token: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * store = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, nc - 1, ch, 1);
        zarn_tensor * x     = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, ch, 1, 1);
        zarn_tensor * w     = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, nc, ch);
        fill_seeded(store, (uint32_t) (3 * il + 1));
        fill_seeded(x, (uint32_t) (3 * il + 2));
        fill_seeded(w, (uint32_t) (3 * il + 3));
        // the next windows go over the ones read, as the engine keeps them
        zarn_tensor * out = zarn_ssm_conv_split_silu_into(g.ctx, store, x, w, nullptr, zarn_view_1d(g.ctx, store, zarn_nelements(store), 0));
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    const double gbps = (double) (layer_bytes * (size_t) n_layer) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "ssm_conv one token %lld channels x %lld taps, SiLU, %lld layers threads=%d  %.1f us/layer",
             (long long) ch, (long long) nc, (long long) n_layer, opt.n_threads, t * 1e6 / (double) n_layer);
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, 0.0);
}

// A decoded token's selective scans of bench/generate's mamba2 (64 heads of 64, state 128, one group,
// the skip's D inside), one node per layer over its own stored state, written over the slot read, in
// as many layers as make the states twice the last-level cache (as between a model's tokens). GB/s of
// the state read and written, against the read bandwidth.
void bench_scan_step(const bench_options & opt, zarn_threadpool * tp, double ref_gbps) {
    const int64_t hd = 64, nh = opt.quick ? 4 : 64, ns = opt.quick ? 16 : 128;
    const size_t state_bytes = (size_t) (ns * hd * nh) * sizeof(float);
    const int64_t n_layer = opt.quick ? 2 : (int64_t) std::max<size_t>(24, 2 * bench_llc_bytes() / state_bytes);
    graph_run g;
    zarn_init_params p = { (size_t) n_layer * (state_bytes + (size_t) (3 * hd * nh + 2 * ns + 2 * nh) * sizeof(float) + 8 * 4096) + (64u << 20),
                           nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("ssm_scan one token: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * s   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, hd, nh, 1);
        zarn_tensor * x   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, hd, nh, 1, 1);
        zarn_tensor * dt  = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, nh, 1, 1);
        zarn_tensor * A   = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 1, nh);
        zarn_tensor * B   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, 1, 1, 1);
        zarn_tensor * C   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, 1, 1, 1);
        zarn_tensor * D   = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, nh);
        zarn_tensor * ids = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 1);
        const uint32_t seed = (uint32_t) (8 * il);
        fill_seeded(s, seed + 1);
        fill_seeded(x, seed + 2);
        fill_seeded(dt, seed + 3);
        fill_seeded(A, seed + 4);
        fill_seeded(B, seed + 5);
        fill_seeded(C, seed + 6);
        fill_seeded(D, seed + 7);
        // rates in (-16, -1) and steps about 0.001 to 0.1, as trained models have them: the state keeps its size
        for (float * a = (float *) A->data, * e = a + nh; a < e; a++) {
            *a = -8.5f - 7.5f * *a;
        }
        for (float * d = (float *) dt->data, * e = d + nh; d < e; d++) {
            *d = -4.65f + 2.35f * *d;
        }
        *(int32_t *) ids->data = 0;
        zarn_tensor * out = zarn_ssm_scan_into(g.ctx, s, x, dt, A, B, C, ids, zarn_view_1d(g.ctx, s, zarn_nelements(s), 0), D);
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    const double gbps = 2.0 * (double) (state_bytes * (size_t) n_layer) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "ssm_scan one token %lld heads of %lld, state %lld, D, %lld layers threads=%d  %.1f us/layer", (long long) nh,
             (long long) hd, (long long) ns, (long long) n_layer, opt.n_threads, t * 1e6 / (double) n_layer);
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, 0.0);

    // The same states scaled in place, one node per layer on the same workers: the rate a stream that
    // reads each state once and writes it back reaches, which the read bandwidth alone does not tell
    // (the write-backs share the memory's time with the reads). Rounds alternate the two graphs.
    zarn_cgraph * scale = zarn_new_graph(g.ctx);
    for (zarn_tensor * out : outs) {
        zarn_build_forward_expand(scale, zarn_scale_inplace(g.ctx, out->src[0], 0.999f));
    }
    zarn_compute_plan sp = zarn_graph_plan(scale, opt.n_threads, tp);
    std::vector<uint8_t> swork(sp.work_size);
    sp.work_data = swork.data();
    std::vector<double> ts, tr, ratio;
    for (int r = 0; r < (opt.quick ? 1 : 7); r++) {
        ts.push_back(bench_time_median([&] { zarn_graph_compute(g.graph, &g.plan); }, 1, opt.quick ? 2 : 7));
        tr.push_back(bench_time_median([&] { zarn_graph_compute(scale, &sp); }, 1, opt.quick ? 2 : 7));
        ratio.push_back(tr.back() / ts.back());
    }
    const double bytes2 = 2.0 * (double) (state_bytes * (size_t) n_layer);
    snprintf(label, sizeof(label), "ssm_scan one token (as above) against the states scaled in place threads=%d  %.1f us/layer",
             opt.n_threads, bench_median(ts) * 1e6 / (double) n_layer);
    bench_print_line(label, bytes2 / bench_median(ts) / 1e9, bytes2 / bench_median(tr) / 1e9, "GB/s", bench_median(ratio), 0.0);
}

// A decoded token's WKV-7 nodes of bench/generate's rwkv7 (32 heads of 64), one node per layer over
// its own stored state, written over the slot read, in as many layers as make the states twice the
// last-level cache (as between a model's tokens, when the weights pass through it). GB/s of the state
// read and written, against the read bandwidth: the share of a token the recurrence takes beside its
// products.
void bench_wkv7_step(const bench_options & opt, zarn_threadpool * tp, double ref_gbps) {
    const int64_t S = 64, H = opt.quick ? 4 : 32;
    const size_t state_bytes = (size_t) (S * S * H) * sizeof(float);
    const int64_t n_layer = opt.quick ? 2 : (int64_t) std::max<size_t>(12, 2 * bench_llc_bytes() / state_bytes);
    graph_run g;
    zarn_init_params p = { (size_t) n_layer * (state_bytes + (size_t) (7 * S * H) * sizeof(float) + 10 * 4096) + (64u << 20),
                           nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("rwkv_wkv7 one token: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * in[6];
        for (int i = 0; i < 6; i++) {
            in[i] = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, S, H, 1);
            fill_seeded(in[i], (uint32_t) (8 * il + i + 1));
        }
        zarn_tensor * st  = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, S * S * H, 1);
        zarn_tensor * ids = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 1);
        fill_seeded(st, (uint32_t) (8 * il + 7));
        for (float * x = (float *) st->data, * e = x + zarn_nelements(st); x < e; x++) {
            *x *= 0.1f;
        }
        // decays in (0.55, 1), the removal key a unit vector per head and the replacement it times a gate in (0, 1)
        float * w = (float *) in[1]->data, * a = (float *) in[4]->data, * b = (float *) in[5]->data;
        for (int64_t i = 0; i < S * H; i++) {
            w[i] = 0.775f + 0.225f * w[i];
        }
        for (int64_t h = 0; h < H; h++) {
            float n2 = 0.0f;
            for (int64_t j = 0; j < S; j++) {
                n2 += a[h * S + j] * a[h * S + j];
            }
            const float inv = 1.0f / std::sqrt(n2);
            for (int64_t j = 0; j < S; j++) {
                const float kk = a[h * S + j] * inv;
                a[h * S + j] = -kk;
                b[h * S + j] = kk * (0.5f + 0.5f * b[h * S + j]);
            }
        }
        *(int32_t *) ids->data = 0;
        zarn_tensor * out = zarn_rwkv_wkv7_into(g.ctx, in[0], in[1], in[2], in[3], in[4], in[5], st, ids,
                                                zarn_view_1d(g.ctx, st, zarn_nelements(st), 0));
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    const double gbps = 2.0 * (double) (state_bytes * (size_t) n_layer) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "rwkv_wkv7 one token %lld heads of %lld, %lld layers threads=%d  %.1f us/layer", (long long) H,
             (long long) S, (long long) n_layer, opt.n_threads, t * 1e6 / (double) n_layer);
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, 0.0);
}

// A decoded token's gated delta rule of bench/generate's qwen3next (16 value heads of 128 over 8 key
// heads, q and k normed inside, as its one-token layers run it), one node per layer over its own stored
// state, written over the slot read, in as many layers as make the states twice the last-level cache.
// GB/s of the state read and written, against the read bandwidth.
void bench_delta_step(const bench_options & opt, zarn_threadpool * tp, double ref_gbps) {
    const int64_t S = opt.quick ? 32 : 128, H = opt.quick ? 4 : 16, Hk = H / 2;
    const size_t state_bytes = (size_t) (S * S * H) * sizeof(float);
    const int64_t n_layer = opt.quick ? 2 : (int64_t) std::max<size_t>(18, 2 * bench_llc_bytes() / state_bytes);
    graph_run g;
    zarn_init_params p = { (size_t) n_layer * (state_bytes + (size_t) (2 * S * Hk + S * H + 2 * H) * sizeof(float) + 8 * 4096) +
                               (64u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("gated_delta_net one token: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    g.graph = zarn_new_graph(g.ctx);
    std::vector<zarn_tensor *> outs;
    for (int64_t il = 0; il < n_layer; il++) {
        zarn_tensor * q     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, Hk, 1, 1);
        zarn_tensor * k     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, Hk, 1, 1);
        zarn_tensor * v     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, H, 1, 1);
        zarn_tensor * gate  = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 1, H, 1, 1);
        zarn_tensor * beta  = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 1, H, 1, 1);
        zarn_tensor * state = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, S, H, 1);
        zarn_tensor * ids   = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 1);
        const uint32_t seed = (uint32_t) (8 * il);
        fill_seeded(q, seed + 1);
        fill_seeded(k, seed + 2);
        fill_seeded(v, seed + 3);
        fill_seeded(gate, seed + 4);
        fill_seeded(beta, seed + 5);
        fill_seeded(state, seed + 6);
        for (float * x = (float *) gate->data, * e = x + H; x < e; x++) {
            *x = -0.155f + 0.145f * *x;
        }
        for (float * x = (float *) beta->data, * e = x + H; x < e; x++) {
            *x = 0.5f + 0.45f * *x;
        }
        *(int32_t *) ids->data = 0;
        zarn_tensor * out = zarn_gated_delta_net_into_l2(g.ctx, q, k, v, gate, beta, state, ids,
                                                         zarn_view_1d(g.ctx, state, zarn_nelements(state), 0), true, 1e-6f);
        zarn_build_forward_expand(g.graph, out);
        outs.push_back(out);
    }
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, outs);
    const double gbps = 2.0 * (double) (state_bytes * (size_t) n_layer) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "gated_delta_net one token %lld heads of %lld over %lld key heads, %lld layers threads=%d  %.1f us/layer",
             (long long) H, (long long) S, (long long) Hk, (long long) n_layer, opt.n_threads, t * 1e6 / (double) n_layer);
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, 0.0);
}

// A prompt's convolution of bench/generate's mamba2 (4352 channels of 4 taps, 512 tokens, the new
// columns read in place from the input projection's rows of 8512, bias and SiLU inside), in GB/s of
// the rows it reads and writes against the read bandwidth.
void bench_conv_prompt(const bench_options & opt, zarn_threadpool * tp, double ref_gbps) {
    const int64_t ch = opt.quick ? 256 : 4352, wide = opt.quick ? 512 : 8512, nc = 4, n_t = opt.quick ? 64 : 512;
    graph_run g;
    zarn_init_params p = { (size_t) (wide * n_t + 2 * ch * n_t + ch * (2 * nc + 1)) * sizeof(float) + (16u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("ssm_conv prompt: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    zarn_tensor * store = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, nc - 1, ch, 1);
    zarn_tensor * proj  = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, wide, n_t, 1);
    zarn_tensor * w     = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, nc, ch);
    zarn_tensor * bias  = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, ch);
    fill_seeded(store, 61);
    fill_seeded(proj, 62);
    fill_seeded(w, 63);
    fill_seeded(bias, 64);
    zarn_tensor * x = zarn_view_3d(g.ctx, proj, ch, n_t, 1, proj->nb[1], proj->nb[2], (size_t) (wide - ch) / 2 * sizeof(float));
    g.graph = zarn_new_graph(g.ctx);
    zarn_tensor * out = zarn_ssm_conv_split_silu_into(g.ctx, store, x, w, bias, zarn_view_1d(g.ctx, store, zarn_nelements(store), 0));
    zarn_build_forward_expand(g.graph, out);
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 30, { out });
    const double gbps = (double) (2 * ch * n_t) * sizeof(float) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "ssm_conv prompt %lld channels x %lld taps, %lld tokens, bias and SiLU threads=%d  %.3f ms", (long long) ch,
             (long long) nc, (long long) n_t, opt.n_threads, t * 1e3);
    bench_print_line(label, gbps, ref_gbps, "GB/s", gbps / ref_gbps, 0.0);
}

// A prompt's WKV-7 node of bench/generate's rwkv7 (width 2048 in heads of 64, 512 tokens of one
// sequence), inputs as the model gives them: decays in (0.55, 1), the removal key a unit vector per head
// and the replacement it times a gate in (0, 1); in G multiply-adds/s (four per state value and token:
// decay, removal, key product, read) against the FMA peak on as many threads. On several threads also
// its state rows split in blocks over the workers against whole heads a worker, in alternating rounds,
// at the model's heads and at 2 threads + 1 heads (2 or 3 heads a worker, as 32 heads on 15).
void bench_wkv7_prompt(const bench_options & opt, zarn_threadpool * tp, double fma_peak, int64_t H = 0) {
    const bool model = H == 0;
    const int64_t S = 64, n_t = opt.quick ? 64 : 512;
    H = model ? (opt.quick ? 4 : 32) : H;
    graph_run g;
    zarn_init_params p = { (size_t) (6 * S * H * n_t + S * S * H * 2 + S * H * n_t) * sizeof(float) + (16u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("rwkv_wkv7 prompt: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    zarn_tensor * in[6];
    for (int i = 0; i < 6; i++) {
        in[i] = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, S, H, n_t);
        fill_seeded(in[i], (uint32_t) (41 + i));
    }
    zarn_tensor * state = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, S * S * H, 1);
    fill_seeded(state, 47);
    for (float * x = (float *) state->data, * e = x + zarn_nelements(state); x < e; x++) {
        *x *= 0.1f;
    }
    float * w = (float *) in[1]->data, * a = (float *) in[4]->data, * b = (float *) in[5]->data;
    for (int64_t i = 0; i < S * H * n_t; i++) {
        w[i] = 0.775f + 0.225f * w[i];
    }
    for (int64_t row = 0; row < H * n_t; row++) {
        float n2 = 0.0f;
        for (int64_t j = 0; j < S; j++) {
            n2 += a[row * S + j] * a[row * S + j];
        }
        const float inv = 1.0f / std::sqrt(n2);
        for (int64_t j = 0; j < S; j++) {
            const float kk = a[row * S + j] * inv;
            a[row * S + j] = -kk;
            b[row * S + j] = kk * (0.5f + 0.5f * b[row * S + j]);
        }
    }
    g.graph = zarn_new_graph(g.ctx);
    zarn_tensor * out = zarn_rwkv_wkv7(g.ctx, in[0], in[1], in[2], in[3], in[4], in[5], state);
    zarn_build_forward_expand(g.graph, out);
    char label[200];
    if (model) {
        const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, { out });
        const double gmadds = 4.0 * (double) (S * S * H * n_t) / t / 1e9;
        snprintf(label, sizeof(label), "rwkv_wkv7 prompt %lld heads of %lld, %lld tokens threads=%d  %.2f ms", (long long) H,
                 (long long) S, (long long) n_t, opt.n_threads, t * 1e3);
        bench_print_line(label, gmadds, fma_peak, "G multiply-adds/s", fma_peak > 0 ? gmadds / fma_peak : 0.0, 0.0);
        if (opt.n_threads > 1) {
            bench_wkv7_prompt(opt, tp, fma_peak, H);
            bench_wkv7_prompt(opt, tp, fma_peak, 2 * opt.n_threads + 1);
        }
        return;
    }
    std::vector<double> ratios;
    double best_heads = 1e30, best_rows = 1e30;
    for (int r = 0; r < (opt.quick ? 2 : 7); r++) {
        zarn_cpu_wkv7_heads_force(true);
        const double th = g.time(opt.n_threads, tp, opt.quick ? 2 : 7, { out });
        zarn_cpu_wkv7_heads_force(false);
        const double tr = g.time(opt.n_threads, tp, opt.quick ? 2 : 7, { out });
        ratios.push_back(th / tr);
        best_heads = std::min(best_heads, th);
        best_rows  = std::min(best_rows, tr);
    }
    std::sort(ratios.begin(), ratios.end());
    snprintf(label, sizeof(label), "rwkv_wkv7 prompt %lld heads, %lld tokens threads=%d: rows in blocks %.2f ms against whole heads %.2f ms",
             (long long) H, (long long) n_t, opt.n_threads, best_rows * 1e3, best_heads * 1e3);
    const double median = ratios[ratios.size() / 2];
    bench_print_line(label, median, 1.0, "x", median, 0.0, "the median of the rounds' whole-head time over the blocks' time");
}

// A prompt's selective scan of bench/generate's mamba2 (64 heads of 64, state 128, one group, 512
// tokens of one sequence, the skip's D inside, the final state written over the slot read), in G
// multiply-adds/s of the token-by-token count (decay, input and read of each state value per token)
// against the FMA peak on as many threads: the chunked form does more arithmetic than that count.
// With fast the steps are 0.3 to 1.3 and the rates in (-2, -1): a chunk's decays fall below the
// smallest normal float.
void bench_scan_prompt(const bench_options & opt, zarn_threadpool * tp, double fma_peak, bool fast) {
    const int64_t hd = 64, nh = opt.quick ? 4 : 64, ns = opt.quick ? 16 : 128, n_t = opt.quick ? 64 : 512;
    graph_run g;
    zarn_init_params p = { (size_t) (3 * hd * nh * n_t + 2 * ns * n_t + 2 * ns * hd * nh + nh * n_t) * sizeof(float) + (16u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("ssm_scan prompt: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    zarn_tensor * s   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, hd, nh, 1);
    zarn_tensor * x   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, hd, nh, n_t, 1);
    zarn_tensor * dt  = zarn_new_tensor_3d(g.ctx, ZARN_TYPE_F32, nh, n_t, 1);
    zarn_tensor * A   = zarn_new_tensor_2d(g.ctx, ZARN_TYPE_F32, 1, nh);
    zarn_tensor * B   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, 1, n_t, 1);
    zarn_tensor * C   = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, ns, 1, n_t, 1);
    zarn_tensor * D   = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_F32, nh);
    zarn_tensor * ids = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 1);
    fill_seeded(s, 71);
    fill_seeded(x, 72);
    fill_seeded(dt, 73);
    fill_seeded(A, 74);
    fill_seeded(B, 75);
    fill_seeded(C, 76);
    fill_seeded(D, 77);
    // as trained models have them: rates A in (-16, -1), steps after the softplus about 0.001 to 0.1
    // (the decays of a chunk then stay far above the smallest normal float)
    for (float * a = (float *) A->data, * e = a + nh; a < e; a++) {
        *a = fast ? -1.5f - 0.5f * *a : -8.5f - 7.5f * *a;
    }
    for (float * d = (float *) dt->data, * e = d + zarn_nelements(dt); d < e; d++) {
        *d = fast ? *d : -4.65f + 2.35f * *d;
    }
    *(int32_t *) ids->data = 0;
    g.graph = zarn_new_graph(g.ctx);
    zarn_tensor * out = zarn_ssm_scan_into(g.ctx, s, x, dt, A, B, C, ids, zarn_view_1d(g.ctx, s, zarn_nelements(s), 0), D);
    zarn_build_forward_expand(g.graph, out);
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, { out });
    const double gmadds = 3.0 * (double) (ns * hd * nh * n_t) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "ssm_scan prompt %lld heads of %lld, state %lld, %lld tokens, D%s threads=%d  %.3f ms", (long long) nh,
             (long long) hd, (long long) ns, (long long) n_t, fast ? ", fast decays" : "", opt.n_threads, t * 1e3);
    bench_print_line(label, gmadds, fma_peak, "G multiply-adds/s", fma_peak > 0 ? gmadds / fma_peak : 0.0, 0.0);
}

// A prompt's gated delta rule of bench/generate's qwen3next (16 value heads of 128 over 8 key heads,
// 512 tokens of one sequence, a gate and a strength per head and token, the final state written over
// the slot read), in G multiply-adds/s of the token-by-token count (the state's decay, key product,
// correction and query product per state value and token) against the FMA peak on as many threads: the
// chunked form does more arithmetic than that count. q and k rows have unit length, as the model's L2
// norm leaves them; the decays are exp of -0.3 to -0.01 a token, the strengths 0.05 to 0.95.
void bench_delta_prompt(const bench_options & opt, zarn_threadpool * tp, double fma_peak) {
    const int64_t S = opt.quick ? 32 : 128, H = opt.quick ? 4 : 16, Hk = H / 2, n_t = opt.quick ? 64 : 512;
    graph_run g;
    zarn_init_params p = { (size_t) (2 * S * Hk * n_t + 2 * S * H * n_t + 2 * H * n_t + 2 * S * S * H) * sizeof(float) + (16u << 20), nullptr, false };
    g.ctx = zarn_init(p);
    if (g.ctx == nullptr) {
        printf("gated_delta_net prompt: cannot allocate %zu bytes\n", p.mem_size);
        return;
    }
    zarn_tensor * q     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, Hk, n_t, 1);
    zarn_tensor * k     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, Hk, n_t, 1);
    zarn_tensor * v     = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, H, n_t, 1);
    zarn_tensor * gate  = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 1, H, n_t, 1);
    zarn_tensor * beta  = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, 1, H, n_t, 1);
    zarn_tensor * state = zarn_new_tensor_4d(g.ctx, ZARN_TYPE_F32, S, S, H, 1);
    zarn_tensor * ids   = zarn_new_tensor_1d(g.ctx, ZARN_TYPE_I32, 1);
    fill_seeded(q, 81);
    fill_seeded(k, 82);
    fill_seeded(v, 83);
    fill_seeded(gate, 84);
    fill_seeded(beta, 85);
    fill_seeded(state, 86);
    for (zarn_tensor * t : { q, k }) {
        float * r = (float *) t->data;
        for (int64_t row = 0; row < Hk * n_t; row++, r += S) {
            float n2 = 0.0f;
            for (int64_t j = 0; j < S; j++) {
                n2 += r[j] * r[j];
            }
            const float inv = 1.0f / std::sqrt(n2);
            for (int64_t j = 0; j < S; j++) {
                r[j] *= inv;
            }
        }
    }
    for (float * x = (float *) gate->data, * e = x + H * n_t; x < e; x++) {
        *x = -0.155f + 0.145f * *x;
    }
    for (float * x = (float *) beta->data, * e = x + H * n_t; x < e; x++) {
        *x = 0.5f + 0.45f * *x;
    }
    *(int32_t *) ids->data = 0;
    g.graph = zarn_new_graph(g.ctx);
    zarn_tensor * out = zarn_gated_delta_net_into(g.ctx, q, k, v, gate, beta, state, ids,
                                                  zarn_view_1d(g.ctx, state, zarn_nelements(state), 0), true);
    zarn_build_forward_expand(g.graph, out);
    const double t = g.time(opt.n_threads, tp, opt.quick ? 2 : 15, { out });
    const double gmadds = 4.0 * (double) (S * S * H * n_t) / t / 1e9;
    char label[160];
    snprintf(label, sizeof(label), "gated_delta_net prompt %lld heads of %lld over %lld key heads, %lld tokens threads=%d  %.3f ms",
             (long long) H, (long long) S, (long long) Hk, (long long) n_t, opt.n_threads, t * 1e3);
    bench_print_line(label, gmadds, fma_peak, "G multiply-adds/s", fma_peak > 0 ? gmadds / fma_peak : 0.0, 0.0);
}

} // namespace

int main(int argc, char ** argv) {
    // --only attention|cache|decode|recurrent|latent is this program's own option; the others go to the shared parser
    std::string only;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only != "attention" && only != "cache" && only != "decode" && only != "recurrent" && only != "latent") {
                fprintf(stderr, "ops: --only takes attention, cache, decode, recurrent or latent, got '%s'\n", only.c_str());
                return 2;
            }
        } else {
            args.push_back(argv[i]);
        }
    }
    const bench_options opt = bench_parse_args((int) args.size(), args.data(), "[--only attention|cache|decode|recurrent|latent]");
    bench_print_header("ops", opt);

    const double bw = bench_read_bandwidth_gbps(opt.n_threads, opt.quick ? (64u << 20) : (1u << 30), opt.quick ? 2 : 5);

    zarn_threadpool_params tpp = zarn_threadpool_params_default(opt.n_threads);
    zarn_threadpool * tp = zarn_threadpool_new(&tpp);

    const bool latent_only = only == "latent";
    const int64_t n_head = opt.quick ? 4 : 32;
    if (only == "decode") {
        // the one-token line over the model's cache and its steps alone
        const double fma = bench_fma_peak_gmadds(opt.n_threads, opt.quick);
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, opt.quick ? 512 : 4096, 1,
                              0, true);
        // at bench/generate's short context the few key slices leave workers idle: the dense model's and the latent one's
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, 512, 1, 0, true);
        // a view of 512 cells: four key slices, on many workers cut by heads too
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, 300, 1, 0, true);
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, opt.quick ? 8 : 16, 1, 288, 512, 1, 256, true);
        // and bench/generate's latent model at its long context, where a slice is many blocks of keys
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, opt.quick ? 8 : 16, 1, 288, opt.quick ? 512 : 4096, 1, 256, true);
        // the dense model's grouped kernel with its rows in cache: its arithmetic against the FMA peak
        bench_attention_kernel(opt, opt.n_threads == 1 ? fma : bench_fma_peak_gmadds(1, opt.quick), opt.quick ? 2 : 4, 8, 64, 0);
        zarn_threadpool_free(tp);
        return 0;
    }
    if (!latent_only) {
        bench_conv_step(opt, tp, bw);
        bench_scan_step(opt, tp, bw);
        bench_wkv7_step(opt, tp, bw);
        bench_delta_step(opt, tp, bw);
        bench_conv_prompt(opt, tp, bw);
        const double fma = bench_fma_peak_gmadds(opt.n_threads, opt.quick);
        bench_scan_prompt(opt, tp, fma, false);
        bench_scan_prompt(opt, tp, fma, true);
        bench_wkv7_prompt(opt, tp, fma);
        bench_delta_prompt(opt, tp, fma);
    }
    if (only == "recurrent") {
        zarn_threadpool_free(tp);
        return 0;
    }
    for (const op_case & c : k_cases) {
        if (!only.empty()) {
            break;
        }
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
    // attention of one decoded token over f16 caches of 512, 4096 and 16384 keys, 32 heads of 128
    if (only != "cache" && !latent_only) {
        for (int64_t n_kv : opt.quick ? std::vector<int64_t>{ 512 } : std::vector<int64_t>{ 512, 4096, 16384 }) {
            bench_attention(opt, tp, bw, n_head, n_head, 128, n_kv, 1);
        }
        // grouped heads as in bench/generate's model, 32 query heads over 4 key/value heads of 64, over a
        // cache of 64 MiB: larger than the last-level cache
        bench_attention(opt, tp, bw, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, opt.quick ? 512 : 65536, 1);
        // prompt processing: a batch of queries takes the tiled path
        bench_attention(opt, tp, bw, n_head, n_head, 128, opt.quick ? 256 : 4096, opt.quick ? 64 : 512);
        // a whole prompt of bench/generate's model (its queries are all the keys): under the causal mask
        // half the tiles are hidden, and every mask row is widened before the hidden ones are skipped
        bench_attention(opt, tp, bw, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, opt.quick ? 128 : 512, opt.quick ? 128 : 512);
    }
    const double fma = bench_fma_peak_gmadds(opt.n_threads, opt.quick);
    if (!latent_only) {
        // a token of bench/generate's model at a long context: 22 layers over a cache of 92 MB
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, opt.quick ? 512 : 4096, 1, 0,
                              true);
        // a draft of 4 tokens checked at once over the same cache
        bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, opt.quick ? 512 : 4096, 4);
        // eight streams of the server over one cache view of eight slots, each stream seeing its own 512 cells
        bench_attention_streams(opt, tp, fma, opt.quick ? 2 : 22, n_head, n_head / 8 > 0 ? n_head / 8 : 1, 64, 8, opt.quick ? 128 : 1024, opt.quick ? 64 : 511);
    }
    // bench/generate's latent model: 8 layers of 16 heads over rows of 256 latent values and 32 rotated
    // ones, and the latent width of the large DeepSeek models, 512 + 64 over 16 heads
    const int64_t lat_heads = opt.quick ? 4 : 16;
    bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, lat_heads, 1, 288, opt.quick ? 512 : 4096, 1, 256);
    // and at bench/generate's short context, where a token's attention is a few short key slices
    bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, lat_heads, 1, 288, 512, 1, 256);
    // the same model's cache past the last-level cache (38 MB), as a token reads it beside its weights
    bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, lat_heads, 1, 288, opt.quick ? 1024 : 8192, 1, 256);
    bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, lat_heads, 1, 288, opt.quick ? 512 : 4096, 4, 256);
    bench_attention_cache(opt, tp, bw, fma, opt.quick ? 2 : 8, lat_heads, 1, 576, opt.quick ? 512 : 4096, 1, 512);
    // the same shapes' grouped kernel with the rows in cache
    const double fma_one = opt.n_threads == 1 ? fma : bench_fma_peak_gmadds(1, opt.quick);
    if (!latent_only) {
        bench_attention_kernel(opt, fma_one, opt.quick ? 2 : 4, 8, 64, 0);
        bench_attention_kernel(opt, fma_one, 8, 4, 128, 0);
    }
    bench_attention_kernel(opt, fma_one, 1, lat_heads, 288, 256);
    bench_attention_kernel(opt, fma_one, 1, lat_heads, 576, 512);

    zarn_threadpool_free(tp);
    return 0;
}
