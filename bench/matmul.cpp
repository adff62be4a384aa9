// Matrix products on the CPU backend against this machine's own limits, measured in the same run:
// (a) one activation row times W[4096 x 14336] per weight type, cycling through distinct matrices that
//     add up to twice the last-level cache and at least 512 MiB, as GB/s of weight bytes against the measured read bandwidth:
//     plain, and for the types a model load repacks here also repacked (the single-row kernels); on
//     several threads also the rate of the workers that took tasks, inside their tasks, and how many took any;
// (b) 4096 x 4096 weights times 512 activation rows, as GFLOP/s against OpenBLAS cblas_sgemm on the
//     same number of threads: quantized weights repacked (as a model load places them) and plain, f32
//     on the CPU, and f32, f16 and the quantized types through the BLAS backend (f16 weights widened
//     in cache by the CPU's own product where it has one, the others converted to f32 first; the line
//     says when the backend leaves such products to the CPU); on several threads also the prompt step of
//     the repacked (and the per-call q8_0 panel) products with packing and chunks from one counter
//     against packing, a barrier and the chunks, in alternating rounds;
// (c) the same products of q8_0, q4_0, q4_K, q5_K and q6_K weights in the interleaved layout an AVX2
//     processor gives them, through each wide kernel form this processor runs (the AVX2 forms, the
//     AVX-VNNI prompt tiles an AVX2 processor with AVX-VNNI runs instead, and the native ones), on the
//     same threads, against sgemm run in turn with each (the median of the rounds' ratios); on one
//     thread also the four-row q8_K activation packer of those tiles against the row quantizer and
//     the interleave, in turn. Each line splits the form's worker time: to its start in the graph,
//     packing, waiting for the packing, in chunks, after its last chunk.
//     The quantized rows of (b) and (c) also give their multiply-adds against the byte dot-product peak
//     of a bench loop (ten independent 512-bit vpdpbusd chains per thread) on as many threads, and the
//     256-bit forms of (c) against the same loop of 256-bit vpdpbusd (without AVX-VNNI, against ten
//     chains of two vpmaddubsw summed in 16 bits before one vpmaddwd, the AVX2 tiles' best form).
// (d) an adapter's rank-16 term rows added to a product's results on one thread, the sixteen-row
//     reduction against the three-row walk, in GB/s of the rows' bytes against one thread's bandwidth;
//     and the term with B stored transposed (an outer product, in f32 and f16) against the sixteen-row
//     reduction of the same bytes.
// (e) one token's routed expert products as a latent-attention routed model runs them (8 of 16 experts a
//     layer, 1024 wide, 512 a feed-forward), over layers whose chosen down experts alone add up to twice
//     the last-level cache: the gate and up pair with its GLU, and the down product with the routing
//     weights and the sum of the slots, each as GB/s of the chosen experts' bytes against the read
//     bandwidth measured before each timed pass (f16 and q8_0 plain; the many small experts' shape also
//     as q4_K in the repacking buffer, the first shape as q8_0 there where it has a layout), and the layers' shared experts'
//     gate and up pair (1024 rows each, a plain product) with its GLU; also the routed parts
//     with the two-stream walk against the eight-stream one and the experts walked one after another
//     against the chunks in alternating rounds (one worker); on several workers,
//     where a layer's time goes (traced: the product steps' spans against their work shared out, how
//     many workers took tasks and their rate inside them); and a 512-token prompt's routed
//     gate and down products over 64 small experts (f32, f16 and q8_0 plain, q4_K repacked) against sgemm and the plain tile
//     (f32 also against the plain tiles its experts took before, in turn; on several workers also the
//     steps meeting at barriers against the packing and slices taken from one counter).
// (f) one token's single-row products of a dense 1B decoder (22 layers 2048 wide with K and V
//     projections 256 wide, a feed-forward of 5632 and a head of 32000) in f16 and q8_0 (plain rows),
//     q8_0 repacked where the layout choice gives it a layout (as a model load then keeps it) and each
//     repacked K-quant type, as one graph in the token's order, and each shape's products as a graph of their own in the same
//     order, against the read bandwidth measured before each pass: the shapes read in sequence through
//     the engine's node loop, as a token runs them; for plain f16 and q8_0 also the whole token with the
//     two-stream walk against the eight-stream one in alternating rounds, for the repacked types the whole
//     token and the K products with the short ranges' walk in two and in one stream against four, and
//     with each stream's first lines asked for at a product's start against left to the kernels.
// (g) the f32 and f16 low-rank products of a recurrent model's 512-token prompt (rank 64 and 60, 2048
//     wide, into the rank and out of it) through the CPU backend's own product against the BLAS backend,
//     in turn; f16 also the CPU's half tiles on activations rounded to half against its f32 tiles on
//     the widened weights; f32 into the rank also the sums of outer products over the activation rows
//     against the f32 tiles; out of the rank also the weights laid out by slices against the weights and
//     activations laid out k by k whole.
// (h) the routed single-token row kernels (8 slots of the down shape, an expert's two halves of the gate
//     shape) against the dense range walk over the same bytes, one thread, in cache and from memory.
//     --only rows1, batch, forms, lora, experts, token, lowrank or slots runs one of the eight
//     (experts-prompt the prompt products of (e) alone);
//     --types q8_0,q4_K measures only those weight types; --shape KxM sets the single-row weights (K a
//     multiple of 32; types whose blocks do not divide K are left out), as a model's own products have them.
//     --batch MxKxN sets the products of (b) and (c) (M weight rows of K values, K a multiple of 256, times N
//     activation rows), e.g. 2048x2048x512 for a 2048-wide model's 512-token prompt.
//     --act-rows N (1 to 8) gives the products of (a) N activation rows (a decode step of N sequences),
//     still in GB/s of weight bytes: a few rows should cost about one read of the weights.
//     --form avx2|avx512|generic calls that form's single-row kernels directly on one thread (the
//     three- or four-row walk where the form has one, the layout a processor with only that form would choose),
//     so a wider processor also measures the forms of narrower ones.

#include "bench-common.h"

#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-blas.h"
#include "zarn-cpu.h"
#include "zarn.h"

#include "zarn-cpu/cpu-features.h"
#include "zarn-cpu/cpu-forms.h"
#include "zarn-cpu/quants.h"
#include "zarn-cpu/repack.h"
#include "zarn-cpu/threadpool.h"
#include "zarn-cpu/traits.h"
#include "zarn-cpu/vec.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" void openblas_set_num_threads(int num_threads);

namespace {

// debug lines (one per repacked weight) would break up the result lines
void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR || level == ZARN_LOG_LEVEL_WARN) {
        fputs(text, stderr);
    }
}

struct product {
    zarn_context * ctx = nullptr;
    zarn_context * wctx = nullptr;           // the weight's own context when it lives in a backend buffer
    zarn_backend_buffer_t wbuf = nullptr;
    zarn_cgraph *  graph = nullptr;
    zarn_tensor *  w = nullptr;
    zarn_tensor *  y = nullptr;
    std::vector<uint8_t> work;
    zarn_compute_plan plan{};

    ~product() {
        if (ctx) zarn_free(ctx);
        if (wbuf) zarn_backend_buffer_free(wbuf);
        if (wctx) zarn_free(wctx);
    }
};

// W (ne00 = k values per row, m rows) in type t, times n f32 activation rows. The weight rows are a
// few distinct quantized rows repeated: real data of the type, without quantizing millions of values.
// With wbuft the weight lives in a buffer of that type (CPU_REPACK: uploaded, so rewritten interleaved).
bool build_product(product & p, zarn_type t, int64_t k, int64_t m, int64_t n, zarn_threadpool * pool, int n_threads,
                   zarn_backend_buffer_type_t wbuft = nullptr) {
    const size_t w_bytes = zarn_row_size(t, k) * (size_t) m;
    const size_t x_bytes = sizeof(float) * (size_t) (k * n);
    zarn_init_params ip = { w_bytes + x_bytes + sizeof(float) * (size_t) (m * n) + 16 * zarn_tensor_overhead() +
                                zarn_graph_overhead() + (1 << 20), nullptr, false };
    p.ctx = zarn_init(ip);
    std::vector<uint8_t> staged;
    if (wbuft != nullptr) {
        p.wctx = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        p.w = zarn_new_tensor_2d(p.wctx, t, k, m);
        p.wbuf = zarn_backend_alloc_ctx_tensors_from_buft(p.wctx, wbuft);
        if (p.wbuf == nullptr) {
            fprintf(stderr, "matmul: cannot allocate %zu bytes in %s\n", w_bytes, zarn_backend_buft_name(wbuft));
            return false;
        }
        staged.resize(w_bytes);
    } else {
        p.w = zarn_new_tensor_2d(p.ctx, t, k, m);
    }
    uint8_t * wdata = wbuft != nullptr ? staged.data() : (uint8_t *) p.w->data;
    zarn_tensor * x = zarn_new_tensor_2d(p.ctx, ZARN_TYPE_F32, k, n);

    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    const int64_t distinct = std::min<int64_t>(m, 64);
    std::vector<float> row((size_t) k);
    const size_t rs = zarn_row_size(t, k);
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(t)->from_float;
    if (!from_float) {
        fprintf(stderr, "matmul: no row converter for %s\n", zarn_type_name(t));
        return false;
    }
    for (int64_t r = 0; r < distinct; ++r) {
        for (float & v : row) v = nd(rng);
        from_float(row.data(), wdata + r * rs, k);
    }
    for (int64_t r = distinct; r < m; ++r) {
        memcpy(wdata + r * rs, wdata + (r % distinct) * rs, rs);
    }
    if (wbuft != nullptr) {
        zarn_backend_tensor_set(p.w, staged.data(), 0, staged.size());
    }
    float * xd = (float *) x->data;
    for (int64_t i = 0; i < k * n; ++i) xd[i] = nd(rng);

    p.y = zarn_mul_mat(p.ctx, p.w, x);
    p.graph = zarn_new_graph(p.ctx);
    zarn_build_forward_expand(p.graph, p.y);
    p.plan = zarn_graph_plan(p.graph, n_threads, pool);
    p.plan.threadpool = pool;
    p.work.resize(p.plan.work_size + 64);
    p.plan.work_data = p.plan.work_size > 0 ? p.work.data() : nullptr;
    return true;
}

double time_product(product & p, int repeats) {
    const double s = bench_time_median([&] { zarn_graph_compute(p.graph, &p.plan); }, 1, repeats);
    bench_keep(p.y->data);
    uint64_t bits = 0;
    memcpy(&bits, p.y->data, sizeof(float));
    bench_keep(bits);
    return s;
}


// On a shared machine a product on several workers ends when its last chunk does, and a worker the
// system holds back takes none or holds one up: the wall rate follows how many workers turn up. The
// rate of the workers that took tasks, inside them (each pass traced right after a reference of its
// own: the weight bytes over the takers' summed time in their tasks, times the takers), beside how
// many took any, tells the kernel's share from the workers' (with fewer takers than threads each reads
// with less company than the reference's threads).
void print_inside_tasks(std::vector<product> & ps, zarn_threadpool * pool, int nth, const bench_read_buffer & ref,
                        int bw_threads, int reps, size_t w_bytes, double goal, const char * label) {
    std::vector<double> rates, refs, ratios, takers;
    zarn_step_trace tr;
    for (int i = 0; i < reps; i++) {
        const bench_bandwidth bw = ref.best(bw_threads, 1);
        int64_t busy = 0;
        int took = 0;
        for (product & p : ps) {
            pool->trace = &tr;
            zarn_graph_compute(p.graph, &p.plan);
            pool->trace = nullptr;
            for (const auto & w : tr.workers) {
                bool any = false;
                for (const zarn_step_trace_entry & e : w) {
                    if (e.tasks > 0) {
                        busy += e.busy;
                        any = true;
                    }
                }
                took += any ? 1 : 0;
            }
        }
        const double gbps = busy > 0 ? (double) (w_bytes * ps.size()) / ((double) busy * 1e-9) * ((double) took / (double) ps.size()) / 1e9 : 0.0;
        rates.push_back(gbps);
        refs.push_back(bw.gbps);
        ratios.push_back(bw.gbps > 0 ? gbps / bw.gbps : 0.0);
        takers.push_back((double) took / (double) ps.size());
    }
    char line[200], note[120];
    snprintf(line, sizeof(line), "%s inside tasks", label);
    snprintf(note, sizeof(note), "median of %d traced passes; workers taking tasks %.1f of %d", reps, bench_median(takers), nth);
    bench_print_line(line, bench_median(rates), bench_median(refs), "GB/s", bench_median(ratios), goal, note);
}

// (f): one token's products in the repacked layout of type t, then each shape's, each pass right after
// a reference read of its own (see the single-row cases). The weights share one buffer, as a model's
// do, so they lie on its 2 MiB pages (see zarn_aligned_malloc): a small weight alone in a buffer of its
// own sits on 4 KiB pages, which (a) measures for its shapes.
void run_token_products(zarn_type t, bool plain, zarn_threadpool * pool, int nth, const bench_read_buffer & ref, bool quick, int reps) {
    struct shape {
        const char * name;
        int64_t      k, m;
    };
    // q8_0 also runs plain: its repacked lines say so
    const char * tname = t == ZARN_TYPE_Q8_0 && !plain ? "q8_0 repacked" : zarn_type_name(t);
    // a 2048-wide decoder's shapes (quick: a 256-wide one of 2 layers)
    const int     n_layer = quick ? 2 : 22;
    const int64_t E = quick ? 256 : 2048, KV = quick ? 64 : 256, F = quick ? 512 : 5632, V = quick ? 1024 : 32000;
    const shape layer[] = { { "q", E, E }, { "k", E, KV }, { "v", E, KV }, { "o", E, E },
                            { "gate", E, F }, { "up", E, F }, { "down", F, E } };
    const shape head = { "head", E, V };
    const int n_shapes = (int) (sizeof(layer) / sizeof(layer[0])) + 1;
    const size_t n_products = (size_t) (n_layer * (n_shapes - 1) + 1);
    std::vector<int> shape_of;
    size_t x_bytes = 0;
    for (int l = 0; l <= n_layer; l++) {
        for (int j = 0; j < (l < n_layer ? n_shapes - 1 : 1); j++) {
            const shape & sh = l < n_layer ? layer[j] : head;
            shape_of.push_back(l < n_layer ? j : n_shapes - 1);
            x_bytes += sizeof(float) * (size_t) (sh.k + sh.m) + 2 * zarn_tensor_overhead();
        }
    }
    auto shape_at = [&](size_t p) -> const shape & { return shape_of[p] < n_shapes - 1 ? layer[shape_of[p]] : head; };
    zarn_context * wctx = zarn_init({ (n_products + 1) * zarn_tensor_overhead(), nullptr, true });
    std::vector<zarn_tensor *> ws(n_products);
    for (size_t p = 0; p < n_products; p++) {
        ws[p] = zarn_new_tensor_2d(wctx, t, shape_at(p).k, shape_at(p).m);
    }
    const zarn_backend_buffer_type_t buft = plain ? zarn_backend_cpu_buffer_type() : zarn_backend_cpu_repack_buffer_type();
    zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, buft);
    zarn_context * ctx = zarn_init({ x_bytes + (1 << 20), nullptr, false });
    auto release = [&] {
        zarn_free(ctx);
        if (wbuf) zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    };
    if (wbuf == nullptr) {
        fprintf(stderr, "matmul: cannot allocate one token's %s weights in %s\n", tname,
                zarn_backend_buft_name(buft));
        release();
        return;
    }
    // each weight a few distinct quantized rows repeated (see build_product)
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<zarn_tensor *> ys(n_products);
    zarn_tensor * x_e = nullptr, * x_f = nullptr;
    std::vector<uint8_t> staged;
    std::vector<float> row;
    for (size_t p = 0; p < n_products; p++) {
        const shape & sh = shape_at(p);
        const size_t rs = zarn_row_size(t, sh.k);
        staged.resize(rs * (size_t) sh.m);
        row.resize((size_t) sh.k);
        const int64_t distinct = std::min<int64_t>(sh.m, 64);
        for (int64_t r = 0; r < sh.m; r++) {
            if (r < distinct) {
                for (float & v : row) v = nd(rng);
                zarn_get_type_traits_cpu(t)->from_float(row.data(), staged.data() + r * rs, sh.k);
            } else {
                memcpy(staged.data() + r * rs, staged.data() + (r % distinct) * rs, rs);
            }
        }
        zarn_backend_tensor_set(ws[p], staged.data(), 0, staged.size());
        if (!plain && ws[p]->extra == nullptr) {
            printf("matmul %-6s token: no layout for these weights on this processor\n", tname);
            release();
            return;
        }
        // one input row per width, as a layer's products take the norm's or the GLU's fresh row
        zarn_tensor *& x = sh.k == E ? x_e : x_f;
        if (x == nullptr) {
            x = zarn_new_tensor_1d(ctx, ZARN_TYPE_F32, sh.k);
            for (int64_t i = 0; i < sh.k; i++) ((float *) x->data)[i] = nd(rng);
        }
        ys[p] = zarn_mul_mat(ctx, ws[p], x);
    }
    // the graphs: all products in the token's order (-1), then each shape's in that order
    struct sequence {
        int                  shape;
        zarn_context *       ctx = nullptr;
        zarn_cgraph *        graph = nullptr;
        zarn_compute_plan    plan{};
        std::vector<uint8_t> work;
        size_t               bytes = 0;
        int                  n = 0;
    };
    std::vector<sequence> seqs((size_t) n_shapes + 1);
    for (int q = 0; q <= n_shapes; q++) {
        sequence & sq = seqs[(size_t) q];
        sq.shape = q - 1;
        sq.ctx = zarn_init({ zarn_graph_overhead() + (1 << 16), nullptr, true });
        sq.graph = zarn_new_graph(sq.ctx);
        for (size_t p = 0; p < n_products; p++) {
            if (sq.shape < 0 || shape_of[p] == sq.shape) {
                zarn_build_forward_expand(sq.graph, ys[p]);
                sq.bytes += zarn_nbytes(ws[p]);
                sq.n++;
            }
        }
        sq.plan = zarn_graph_plan(sq.graph, nth, pool);
        sq.plan.threadpool = pool;
        sq.work.resize(sq.plan.work_size + 64);
        sq.plan.work_data = sq.plan.work_size > 0 ? sq.work.data() : nullptr;
    }
    for (sequence & sq : seqs) {
        zarn_graph_compute(sq.graph, &sq.plan);
        std::vector<double> rates, refs, ratios;
        for (int r = 0; r < reps; r++) {
            const bench_bandwidth bw = ref.best(nth, 1);
            const auto t0 = std::chrono::steady_clock::now();
            zarn_graph_compute(sq.graph, &sq.plan);
            const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double gbps = sec > 0 ? (double) sq.bytes / sec / 1e9 : 0.0;
            rates.push_back(gbps);
            refs.push_back(bw.gbps);
            ratios.push_back(bw.gbps > 0 ? gbps / bw.gbps : 0.0);
        }
        const shape & sh = sq.shape < 0 ? head : sq.shape < n_shapes - 1 ? layer[sq.shape] : head;
        char label[160], note[96];
        if (sq.shape < 0) {
            snprintf(label, sizeof(label), "matmul %-6s token %d layers of %lld, head %lld x%d threads=%d", tname, n_layer,
                     (long long) E, (long long) V, sq.n, nth);
        } else {
            snprintf(label, sizeof(label), "matmul %-6s token %-4s %lldx%lld x%d threads=%d", tname, sh.name, (long long) sh.k,
                     (long long) sh.m, sq.n, nth);
        }
        const double lo = *std::min_element(ratios.begin(), ratios.end()), hi = *std::max_element(ratios.begin(), ratios.end());
        snprintf(note, sizeof(note), "median of %d pairs; ratios %.3f-%.3f", reps, lo, hi);
        bench_print_line(label, bench_median(rates), bench_median(refs), "GB/s", bench_median(ratios), 0.85, note);
    }
    // passes of sequence sq set up `ways` ways (set(w)), in rotating rounds of one process, each pass
    // after its own reference: of[w] way w's share of the reference, rel[w] its rate over way 0's
    auto rotate = [&](sequence & sq, int ways, auto set, std::vector<double> of[], std::vector<double> rel[]) {
        for (int r = 0; r < reps; r++) {
            double rate[3] = { 0.0, 0.0, 0.0 };
            for (int k = 0; k < ways; k++) {
                const int w = (r + k) % ways; // the order rotates between rounds
                set(w);
                const bench_bandwidth bw = ref.best(nth, 1);
                const auto t0 = std::chrono::steady_clock::now();
                zarn_graph_compute(sq.graph, &sq.plan);
                const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                rate[w] = sec > 0 ? (double) sq.bytes / sec / 1e9 : 0.0;
                of[w].push_back(bw.gbps > 0 ? rate[w] / bw.gbps : 0.0);
            }
            for (int w = 1; w < ways; w++) {
                rel[w].push_back(rate[0] > 0 ? rate[w] / rate[0] : 0.0);
            }
        }
    };
    auto print_rel = [&](const char * label, const std::vector<double> & rel, const char * note) {
        bench_print_line(label, bench_median(rel), 1.0, "x", bench_median(rel), 0.0, note);
    };
    char label[160], note[160];
    if (plain) {
        // the whole token with the two-stream walk against the eight-stream one, whichever this
        // processor chooses
        std::vector<double> of[2], rel[2];
        rotate(seqs[0], 2, [](int w) { zarn_cpu_row_walk_force_streams(w == 0 ? 8 : 2); }, of, rel);
        zarn_cpu_row_walk_force_streams(0);
        snprintf(label, sizeof(label), "matmul %-6s token, two-stream walk / eight-stream walk threads=%d", tname, nth);
        snprintf(note, sizeof(note), "median of %d alternating rounds; of the reference %.3f / %.3f; this processor walks %d", reps,
                 bench_median(of[1]), bench_median(of[0]), zarn_cpu_row_walk_streams());
        print_rel(label, rel[1], note);
        if (t == ZARN_TYPE_Q8_0 && zarn_cpu_row_walk_streams() == 2) {
            // the two-stream walk as a range walk against the two-row kernel a pair at a time, likewise
            std::vector<double> rof[2], rrel[2];
            rotate(seqs[0], 2, [](int w) { zarn_cpu_range_walk_force_off(w == 0); }, rof, rrel);
            zarn_cpu_range_walk_force_off(false);
            snprintf(label, sizeof(label), "matmul %-6s token, range walk / two-row kernel threads=%d", tname, nth);
            snprintf(note, sizeof(note), "median of %d alternating rounds; of the reference %.3f / %.3f", reps, bench_median(rof[1]),
                     bench_median(rof[0]));
            print_rel(label, rrel[1], note);
        }
    }
    if (!plain) {
        // over the whole token and the K shape's products, whichever this processor chooses: the short
        // ranges' walk (a worker's chunk at many threads; at one thread the K and V products) in four,
        // two and one streams, and each stream's first lines asked for at a product's start or not
        const int walks[3] = { 4, 2, 1 };
        for (sequence * sq : { &seqs[0], &seqs[2] }) {
            std::vector<double> of[3], rel[3];
            rotate(*sq, 3, [&](int w) { zarn_cpu_short_walk_force_streams(walks[w]); }, of, rel);
            zarn_cpu_short_walk_force_streams(0);
            for (int w = 1; w < 3; w++) {
                snprintf(label, sizeof(label), "matmul %-6s token%s, short ranges in %d / %d streams threads=%d", tname,
                         sq->shape < 0 ? "" : " k", walks[w], walks[0], nth);
                snprintf(note, sizeof(note), "median of %d rotating rounds; of the reference %.3f / %.3f; this processor walks %d", reps,
                         bench_median(of[w]), bench_median(of[0]), zarn_cpu_short_walk_streams());
                print_rel(label, rel[w], note);
            }
            std::vector<double> hof[2], hrel[2];
            rotate(*sq, 2, [](int w) { zarn_cpu_stream_heads_force_off(w == 0); }, hof, hrel);
            zarn_cpu_stream_heads_force_off(false);
            snprintf(label, sizeof(label), "matmul %-6s token%s, stream heads asked for / not threads=%d", tname,
                     sq->shape < 0 ? "" : " k", nth);
            snprintf(note, sizeof(note), "median of %d alternating rounds; of the reference %.3f / %.3f", reps, bench_median(hof[1]),
                     bench_median(hof[0]));
            print_rel(label, hrel[1], note);
        }
    }
    for (const zarn_tensor * y : ys) {
        bench_keep(y->data);
    }
    for (sequence & sq : seqs) {
        zarn_free(sq.ctx);
    }
    release();
}

zarn_type zarn_type_from_name_bench(const char * name) {
    for (int t = 0; t < ZARN_TYPE_COUNT; t++) {
        const char * tn = zarn_type_name((zarn_type) t);
        if (tn != nullptr && strcmp(tn, name) == 0) return (zarn_type) t;
    }
    return ZARN_TYPE_COUNT;
}

// The single-row kernels of one form, called as the driver calls them at one thread.
struct direct_form {
    zarn_vec_dot_t  one   = nullptr;
    zarn_vec_dot3_t three = nullptr;
    zarn_vec_dot3_t four  = nullptr; // the four-row walk, taken before the three-row one where the form has it
    const zarn::cpu::repack::layout_desc * layout = nullptr; // repacked: the layout that form's processor takes
    zarn_repack_kernel_t gemv = nullptr;
};

const zarn::cpu::repack::layout_desc * layout_named(const char * name) {
    size_t n = 0;
    const zarn::cpu::repack::layout_desc * l = zarn::cpu::repack::layouts(&n);
    for (size_t i = 0; i < n; i++) {
        if (strcmp(l[i].name, name) == 0) return &l[i];
    }
    return nullptr;
}

// One product through a chosen form of a layout's kernels, as the CPU_REPACK hooks run it: the
// workers take the packing of the activation rows four at a time and then the engine's chunks of
// weight rows from one shared counter (a chunk waits only for the packing to be done), and pass each
// chunk through the kernel in the engine's slices.
struct form_product {
    const zarn::cpu::repack::layout_desc * L = nullptr;
    zarn_repack_kernel_t gemm = nullptr;
    int64_t k = 0, m = 0, n = 0;
    std::vector<float>   acts;    // n rows of k values
    std::vector<float>   out;     // n rows of m values
    int64_t nchunk = 1;
    // the interleaved weights and the n / 4 packed groups, 64-byte aligned as a backend buffer places
    // them (a 512-bit load across two cache lines costs twice)
    std::vector<uint8_t> image_mem, packed_mem, sums_mem;
    uint8_t * image = nullptr;
    uint8_t * packed = nullptr;
    // the packed groups' block sums, made as they are packed, where the form takes them given
    uint8_t * sums = nullptr;
    // the next claim (a group to pack, then a chunk) and the groups packed, zeroed before each run
    std::atomic<int64_t> claims { 0 }, groups_packed { 0 };
    // as the engine: one worker's q6_K tile lays out its activations itself
    int nth = 1;
    // each worker's clock at its start, when it found nothing more to pack, when the packing was done
    // for it, and at its end (ns): a run's worker time split into packing, waiting and chunks
    static constexpr int k_max_workers = 64;
    int64_t t_start[k_max_workers] = {}, t_packed[k_max_workers] = {}, t_chunks[k_max_workers] = {}, t_end[k_max_workers] = {};
    bool takes_sums() const {
        return gemm != nullptr && gemm == L->gemm_avx512 && L->act_sums_avx512 != nullptr && L->gemm_avx512_sums != nullptr &&
               (nth > 1 || !zarn::cpu::repack::sums_lay_out_codes(L));
    }

    static uint8_t * aligned(std::vector<uint8_t> & mem, size_t bytes) {
        mem.assign(bytes + 64, 0);
        return (uint8_t *) (((uintptr_t) mem.data() + 63) & ~(uintptr_t) 63);
    }
};

int64_t bench_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void form_step(zarn_tensor *, int ith, int, void * ud) {
    form_product & f = *(form_product *) ud;
    const size_t rs = zarn_row_size(f.L->act_type, f.k);
    const size_t wrs = zarn_row_size(f.L->type, f.k);
    // the engine's chunks and slices of weight rows for this form
    const int64_t slice = zarn::cpu::repack::gemm_slice_rows(f.L, f.gemm, wrs);
    const int64_t n_groups = f.n / 4;
    const bool timed = ith < form_product::k_max_workers;
    if (timed) f.t_start[ith] = bench_now_ns();
    bool waited = false;
    for (;;) {
        const int64_t q = f.claims.fetch_add(1, std::memory_order_relaxed);
        if (q < n_groups) {
            f.L->pack_mat(f.acts.data() + 4 * q * f.k, f.packed + 4 * q * rs, f.k);
            if (f.takes_sums()) {
                f.L->act_sums_avx512((int) f.k, f.packed + 4 * q * rs, (int) q, (int) n_groups, f.sums);
            }
            f.groups_packed.fetch_add(1, std::memory_order_release);
            continue;
        }
        if (!waited) {
            if (timed) f.t_packed[ith] = bench_now_ns();
            while (f.groups_packed.load(std::memory_order_acquire) < n_groups) {
            }
            if (timed) f.t_chunks[ith] = bench_now_ns();
            waited = true;
        }
        const int64_t c = q - n_groups;
        if (c >= f.nchunk) {
            break;
        }
        int64_t first = 0, end = 0;
        zarn::cpu::repack::gemm_chunk(f.L, f.gemm, f.m, f.nchunk, c, first, end);
        for (int64_t s0 = first; s0 < end; s0 += slice) {
            const int cols = (int) std::min<int64_t>(slice, end - s0);
            if (f.takes_sums()) {
                f.L->gemm_avx512_sums((int) f.k, f.out.data() + s0, (size_t) f.m, f.image + s0 * wrs, f.packed, (int) (f.n / 4 * 4),
                                      cols, f.sums);
            } else {
                f.gemm((int) f.k, f.out.data() + s0, (size_t) f.m, f.image + s0 * wrs, f.packed, (int) (f.n / 4 * 4), cols);
            }
        }
    }
    if (timed) f.t_end[ith] = bench_now_ns();
}

// The layout an AVX2 processor gives weights of type t, or null.
const zarn::cpu::repack::layout_desc * avx2_layout(zarn_type t) {
    const char * name = t == ZARN_TYPE_Q8_0 ? "q8_0_4x8" : t == ZARN_TYPE_Q4_0 ? "q4_0_8x8" : t == ZARN_TYPE_Q4_K ? "q4_K_8x8"
                      : t == ZARN_TYPE_Q5_K ? "q5_K_8x8" : t == ZARN_TYPE_Q6_K ? "q6_K_8x8" : nullptr;
    size_t n = 0;
    const zarn::cpu::repack::layout_desc * all = zarn::cpu::repack::layouts(&n);
    for (size_t i = 0; name != nullptr && i < n; i++) {
        if (strcmp(all[i].name, name) == 0) {
            return &all[i];
        }
    }
    return nullptr;
}

direct_form direct_form_of(zarn_type t, bool repack, const std::string & form) {
    direct_form f;
    const bool avx2 = form == "avx2", avx512 = form == "avx512";
    if (repack) {
        // the layout choice of a processor with that form (q8_0 rows are interleaved as a model loads
        // them only without AVX-512; with it, products of many rows interleave slices of them and take
        // the rows beyond the last group of four through this kernel)
        const char * name = nullptr;
        switch (t) {
            case ZARN_TYPE_Q4_0:   name = "q4_0_8x8"; break;
            case ZARN_TYPE_Q4_K:   name = "q4_K_8x8"; break;
            case ZARN_TYPE_Q5_K:   name = "q5_K_8x8"; break;
            case ZARN_TYPE_Q6_K:   name = "q6_K_8x8"; break;
            case ZARN_TYPE_Q2_K:   name = "q2_K_8x8"; break;
            case ZARN_TYPE_IQ4_NL: name = "iq4_nl_8x8"; break;
            case ZARN_TYPE_MXFP4:  name = "mxfp4_8x8"; break;
            case ZARN_TYPE_Q8_0:   name = avx2 || avx512 ? "q8_0_4x8" : nullptr; break;
            default: break;
        }
        f.layout = (name != nullptr && !form.empty() && form != "generic") ? layout_named(name) : nullptr;
        if (f.layout != nullptr) {
            f.gemv = avx2 ? f.layout->gemv_avx2 : f.layout->gemv_avx512;
        }
        return f;
    }
#define BENCH_ONE(w, a)                                                                                  \
    if (t == zarn_type_from_name_bench(#w)) {                                                            \
        f.one = avx2 ? ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot_##w##_##a) : avx512 ? ZARN_CPU_FORM_AVX512_OF(zarn_vec_dot_##w##_##a) \
                                                                   : &zarn_vec_dot_##w##_##a##_generic; \
    }
    ZARN_CPU_DOT_KERNELS(BENCH_ONE)
#undef BENCH_ONE
#ifdef ZARN_CPU_BUILD_AVX2
#define BENCH_THREE(w, a) if (avx2 && t == zarn_type_from_name_bench(#w)) f.three = zarn_vec_dot3_##w##_##a##_avx2;
    ZARN_CPU_DOT3_AVX2_KERNELS(BENCH_THREE)
#undef BENCH_THREE
#endif
#ifdef ZARN_CPU_BUILD_AVX512
#define BENCH_THREE(w, a) if (avx512 && t == zarn_type_from_name_bench(#w)) f.three = zarn_vec_dot3_##w##_##a##_avx512;
    ZARN_CPU_DOT3_AVX512_KERNELS(BENCH_THREE)
#undef BENCH_THREE
#endif
#define BENCH_FLOAT(T, name)                                                                                        \
    if (t == T) {                                                                                                   \
        f.one   = avx2 ? ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot_##name) : avx512 ? ZARN_CPU_FORM_AVX512_OF(zarn_vec_dot_##name) \
                                                                    : &zarn_vec_dot_##name##_generic;               \
        f.three = avx2 ? ZARN_CPU_FORM_AVX2_OF(zarn_vec_dot3_##name) : avx512 ? ZARN_CPU_FORM_AVX512_OF(zarn_vec_dot3_##name) \
                                                                     : &zarn_vec_dot3_##name##_generic;             \
    }
    BENCH_FLOAT(ZARN_TYPE_F32, f32)
    BENCH_FLOAT(ZARN_TYPE_F16, f16)
    BENCH_FLOAT(ZARN_TYPE_BF16, bf16)
#undef BENCH_FLOAT
#ifdef ZARN_CPU_BUILD_AVX512
    if (avx512 && (t == ZARN_TYPE_F32 || t == ZARN_TYPE_F16)) {
        f.four = t == ZARN_TYPE_F32 ? zarn_vec_dot4_f32_avx512 : zarn_vec_dot4_f16_avx512;
    }
#endif
    return f;
}

// One weight matrix for the direct kernels: the plain rows, or the interleaved image of a layout.
struct direct_matrix {
    std::vector<uint8_t> w;
    std::vector<float>   out;
};

bool build_direct(direct_matrix & d, const direct_form & f, zarn_type t, int64_t k, int64_t m) {
    const size_t rs = zarn_row_size(t, k);
    std::vector<uint8_t> plain(rs * (size_t) m);
    std::mt19937 rng(7);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> row((size_t) k);
    const int64_t distinct = std::min<int64_t>(m, 64);
    for (int64_t r = 0; r < distinct; ++r) {
        for (float & v : row) v = nd(rng);
        zarn_get_type_traits_cpu(t)->from_float(row.data(), plain.data() + r * rs, k);
    }
    for (int64_t r = distinct; r < m; ++r) {
        memcpy(plain.data() + r * rs, plain.data() + (r % distinct) * rs, rs);
    }
    d.out.assign((size_t) m, 0.0f);
    if (f.layout == nullptr) {
        d.w = std::move(plain);
        return true;
    }
    d.w.assign(plain.size(), 0);
    zarn_tensor h {};
    h.type = t;
    h.ne[0] = k; h.ne[1] = m; h.ne[2] = 1; h.ne[3] = 1;
    h.nb[0] = zarn_type_size(t);
    h.nb[1] = rs;
    h.nb[2] = h.nb[3] = rs * (size_t) m;
    h.data = d.w.data();
    return f.layout->repack(&h, plain.data(), plain.size()) == 0;
}

// One product of a matrix with the activation row act (already in the partner type).
void run_direct(const direct_form & f, direct_matrix & d, zarn_type t, int64_t k, int64_t m, const uint8_t * act) {
    if (f.gemv != nullptr) {
        f.gemv((int) k, d.out.data(), 1, d.w.data(), act, 1, (int) m);
        return;
    }
    const size_t rs = zarn_row_size(t, k);
    const uint8_t * x = d.w.data();
    int64_t first = 0;
    const zarn_vec_dot3_t walk = f.four != nullptr ? f.four : f.three;
    if (walk != nullptr) {
        const int64_t rows = f.four != nullptr ? 4 : 3;
        const int64_t len = m / rows;
        for (int64_t i = 0; i < len; i++) {
            walk((int) k, &d.out[(size_t) i], (size_t) len, x + i * rs, (size_t) len * rs, act);
        }
        first = rows * len;
    }
    for (int64_t i = first; i < m; i++) {
        f.one((int) k, &d.out[(size_t) i], 0, x + i * rs, 0, act, 0, 1);
    }
}

// Fills a weight of any shape with a few distinct rows of type t, repeated.
void fill_row_bytes(uint8_t * d, zarn_type type, int64_t k, int64_t rows, std::mt19937 & rng) {
    const size_t rs = zarn_row_size(type, k);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> row((size_t) k);
    const int64_t distinct = std::min<int64_t>(rows, 64);
    for (int64_t r = 0; r < distinct; ++r) {
        for (float & v : row) v = nd(rng);
        zarn_get_type_traits_cpu(type)->from_float(row.data(), d + r * rs, k);
    }
    for (int64_t r = distinct; r < rows; ++r) {
        memcpy(d + r * rs, d + (r % distinct) * rs, rs);
    }
}

void fill_rows(zarn_tensor * w, std::mt19937 & rng) {
    fill_row_bytes((uint8_t *) w->data, w->type, w->ne[0], zarn_nrows(w), rng);
}

// (e): per layer the gate and up experts' products of one token with their GLU (one graph over all the
// layers), and the down experts' products of the slots' rows times the routing weights, summed slot by
// slot (another), as a routed block builds them.
// Shapes: 8 of 16 experts 1024 wide with a feed-forward of 512, or (many) 16 of 64 experts 2048 wide
// with one of 256, as a routed model with many small experts chooses them. With repacked, the experts
// lie in the repacking buffer (in the layout the one-row products read there).
void run_expert_products(zarn_type t, zarn_threadpool * pool, int nth, const bench_read_buffer & ref, bool quick, int reps,
                         bool many, bool repacked = false) {
    const int64_t n_embd = quick ? 256 : many ? 2048 : 1024, n_ff = quick ? 128 : many ? 256 : 512;
    const int64_t n_expert = many ? 64 : 16, n_used = many ? 16 : 8;
    const size_t chosen = (size_t) n_used * 3 * zarn_row_size(t, n_embd) * (size_t) n_ff; // per layer
    const size_t llc = bench_llc_bytes();
    // the down experts, a third of the chosen bytes, alone add up to twice the cache
    const int64_t n_layer = quick ? 2 : (int64_t) std::max<size_t>(4, (6 * llc + chosen - 1) / chosen);
    const size_t w_bytes = repacked ? 0 : (size_t) n_layer * n_expert * 3 * zarn_row_size(t, n_embd) * (size_t) n_ff;
    zarn_context * ctx = zarn_init({ w_bytes + (size_t) n_layer * 64 * zarn_tensor_overhead() + 2 * zarn_graph_overhead() + (64 << 20),
                                     nullptr, false });
    zarn_context * wctx = repacked ? zarn_init({ (size_t) n_layer * 3 * zarn_tensor_overhead(), nullptr, true }) : nullptr;
    std::vector<zarn_tensor *> packed;
    std::mt19937 rng(11);
    zarn_cgraph * g_up = zarn_new_graph(ctx), * g_down = zarn_new_graph(ctx);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    zarn_tensor * x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, n_embd, 1, 1);
    for (int64_t i = 0; i < n_embd; i++) ((float *) x->data)[i] = nd(rng);
    zarn_tensor * act = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, n_ff, n_used, 1);
    for (int64_t i = 0; i < n_ff * n_used; i++) ((float *) act->data)[i] = nd(rng);
    std::vector<int64_t> perm((size_t) n_expert);
    for (int64_t l = 0; l < n_layer; l++) {
        zarn_context * wc = repacked ? wctx : ctx;
        zarn_tensor * gate = zarn_new_tensor_3d(wc, t, n_embd, n_ff, n_expert);
        zarn_tensor * up   = zarn_new_tensor_3d(wc, t, n_embd, n_ff, n_expert);
        zarn_tensor * down = zarn_new_tensor_3d(wc, t, n_ff, n_embd, n_expert);
        for (zarn_tensor * w : { gate, up, down }) {
            if (repacked) {
                packed.push_back(w);
            } else {
                fill_rows(w, rng);
            }
        }
        zarn_tensor * ids = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, n_used, 1);
        for (int64_t e = 0; e < n_expert; e++) perm[(size_t) e] = e;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int64_t s = 0; s < n_used; s++) ((int32_t *) ids->data)[s] = (int32_t) perm[(size_t) s];
        // each layer's row from the last one's result through a small step, as a model's layers follow
        // one another (independent products would share steps)
        zarn_tensor * glu = zarn_swiglu_split(ctx, zarn_mul_mat_id(ctx, gate, x, ids), zarn_mul_mat_id(ctx, up, x, ids));
        x = zarn_rms_norm(ctx, zarn_add(ctx, x, zarn_view_3d(ctx, glu, n_embd, 1, 1, glu->nb[1], glu->nb[1], 0)), 1e-6f);
        zarn_tensor * weights = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, 1, n_used, 1);
        for (int64_t s = 0; s < n_used; s++) ((float *) weights->data)[s] = 1.0f / (float) n_used;
        zarn_tensor * ew = zarn_mul(ctx, zarn_mul_mat_id(ctx, down, act, ids), weights);
        zarn_tensor * sum = nullptr;
        for (int64_t s = 0; s < n_used; s++) {
            zarn_tensor * v = zarn_view_2d(ctx, ew, n_embd, 1, ew->nb[2], (size_t) s * ew->nb[1]);
            sum = sum == nullptr ? v : zarn_add(ctx, sum, v);
        }
        act = zarn_add(ctx, act, zarn_view_3d(ctx, zarn_rms_norm(ctx, sum, 1e-6f), n_ff, 1, 1, sum->nb[1], sum->nb[1], 0));
    }
    zarn_build_forward_expand(g_up, x);
    zarn_build_forward_expand(g_down, act);
    zarn_backend_buffer_t wbuf = nullptr;
    if (repacked) {
        wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, zarn_backend_cpu_repack_buffer_type());
        if (packed[0]->extra == nullptr) {
            printf("matmul %-6s experts repacked: no layout for these weights on this processor\n", zarn_type_name(t));
            zarn_backend_buffer_free(wbuf);
            zarn_free(wctx);
            zarn_free(ctx);
            return;
        }
        std::vector<uint8_t> q;
        for (zarn_tensor * w : packed) {
            q.resize(zarn_nbytes(w));
            fill_row_bytes(q.data(), w->type, w->ne[0], zarn_nrows(w), rng);
            zarn_backend_tensor_set(w, q.data(), 0, q.size());
        }
    }
    // the layers' shared experts' gate and up pair (two shared experts of the feed-forward's width
    // side by side) with its GLU, a plain product of one token, over layers twice the cache
    // (at least the width: each layer's row is the last one's plus the GLU's first n_embd values)
    const int64_t n_sh = std::max<int64_t>(2 * n_ff, n_embd);
    const size_t sh_layer = 2 * zarn_row_size(t, n_embd) * (size_t) n_sh;
    const int64_t n_sh_layer = quick ? 2 : (int64_t) std::max<size_t>(4, (2 * llc + sh_layer - 1) / sh_layer);
    zarn_context * sctx = zarn_init({ (size_t) n_sh_layer * (sh_layer + 16 * zarn_tensor_overhead()) + zarn_graph_overhead() + (16 << 20),
                                      nullptr, false });
    zarn_cgraph * g_sh = zarn_new_graph(sctx);
    {
        zarn_tensor * y = zarn_new_tensor_2d(sctx, ZARN_TYPE_F32, n_embd, 1);
        for (int64_t i = 0; i < n_embd; i++) ((float *) y->data)[i] = nd(rng);
        for (int64_t l = 0; l < n_sh_layer; l++) {
            zarn_tensor * gate = zarn_new_tensor_2d(sctx, t, n_embd, n_sh);
            zarn_tensor * up   = zarn_new_tensor_2d(sctx, t, n_embd, n_sh);
            for (zarn_tensor * w : { gate, up }) fill_rows(w, rng);
            zarn_tensor * glu = zarn_swiglu_split(sctx, zarn_mul_mat(sctx, gate, y), zarn_mul_mat(sctx, up, y));
            y = zarn_rms_norm(sctx, zarn_add(sctx, y, glu), 1e-6f);
        }
        zarn_build_forward_expand(g_sh, y);
    }
    struct part {
        const char * name;
        zarn_cgraph * g;
        size_t bytes;
        zarn_compute_plan plan;
        std::vector<uint8_t> work;
    } parts[3] = { { "gate+up+glu", g_up, (size_t) n_layer * chosen / 3 * 2, {}, {} },
                   { "down+weights+sum", g_down, (size_t) n_layer * chosen / 3, {}, {} },
                   { "shared gate+up+glu", g_sh, (size_t) n_sh_layer * sh_layer, {}, {} } };
    for (part & p : parts) {
        p.plan = zarn_graph_plan(p.g, nth, pool);
        p.plan.threadpool = pool;
        p.work.resize(p.plan.work_size + 64);
        p.plan.work_data = p.plan.work_size > 0 ? p.work.data() : nullptr;
        zarn_graph_compute(p.g, &p.plan);
    }
    // the two parts in turn, each pass (three runs of its graph) after a reference read of its own
    const int runs = 3;
    std::vector<double> rates[3], ratios[3], refs;
    for (int i = 0; i < reps; i++) {
        for (int k = 0; k < 3; k++) {
            const bench_bandwidth bw = ref.best(nth, 1);
            const auto t0 = std::chrono::steady_clock::now();
            for (int r = 0; r < runs; r++) {
                zarn_graph_compute(parts[k].g, &parts[k].plan);
            }
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double gbps = s > 0 ? (double) parts[k].bytes * runs / s / 1e9 : 0.0;
            rates[k].push_back(gbps);
            ratios[k].push_back(bw.gbps > 0 ? gbps / bw.gbps : 0.0);
            refs.push_back(bw.gbps);
        }
    }
    for (int k = 0; k < 3; k++) {
        const double lo = *std::min_element(ratios[k].begin(), ratios[k].end()), hi = *std::max_element(ratios[k].begin(), ratios[k].end());
        char label[160], note[96];
        if (k == 2) {
            snprintf(label, sizeof(label), "matmul %-6s experts %s %lldx%lld, %lld layers threads=%d", zarn_type_name(t), parts[k].name,
                     (long long) n_embd, (long long) n_sh, (long long) n_sh_layer, nth);
        } else {
            snprintf(label, sizeof(label), "matmul %-6s experts %s %lld of %lld, %lldx%lld, %lld layers%s threads=%d", zarn_type_name(t),
                     parts[k].name, (long long) n_used, (long long) n_expert, (long long) n_embd, (long long) n_ff, (long long) n_layer,
                     repacked ? " repacked" : "", nth);
        }
        snprintf(note, sizeof(note), "median of %d passes of 3 runs, each after its own reference; ratios %.3f-%.3f", reps, lo, hi);
        bench_print_line(label, bench_median(rates[k]), bench_median(refs), "GB/s", bench_median(ratios[k]), 0.8, note);
    }
    if (nth > 1) {
        // where a layer's time goes on the workers (medians of traced passes): the product steps' spans,
        // their work shared out evenly and the rate inside their tasks, the other steps' spans and the
        // hand-offs between steps
        for (int k = 0; k < 3; k++) {
            std::vector<double> graph_us, prod_us, share_us, other_us, handoff_us, inside, takers, workers;
            zarn_step_trace tr;
            for (int i = 0; i < reps; i++) {
                pool->trace = &tr;
                zarn_graph_compute(parts[k].g, &parts[k].plan);
                pool->trace = nullptr;
                const zarn_sched & sc = pool->sched;
                if (!sc.tasks) {
                    break;
                }
                const int n_steps = sc.n_steps();
                std::vector<int64_t> go((size_t) n_steps, INT64_MAX), end((size_t) n_steps, INT64_MIN), busy((size_t) n_steps, 0);
                std::vector<int> took((size_t) n_steps, 0);
                for (const auto & w : tr.workers) {
                    for (const zarn_step_trace_entry & e : w) {
                        if (e.tasks > 0 && e.step < n_steps) {
                            go[(size_t) e.step]  = std::min(go[(size_t) e.step], e.go);
                            end[(size_t) e.step] = std::max(end[(size_t) e.step], e.end);
                            busy[(size_t) e.step] += e.busy;
                            took[(size_t) e.step]++;
                        }
                    }
                }
                double prod = 0, share = 0, other = 0, hand = 0, in_busy = 0, in_took = 0;
                int n_prod = 0;
                int64_t prev = tr.kickoff;
                for (int st = 0; st < n_steps; st++) {
                    if (go[(size_t) st] == INT64_MAX) {
                        continue;
                    }
                    bool product = false;
                    for (int it = sc.step_begin[(size_t) st]; it < sc.step_begin[(size_t) st + 1]; it++) {
                        const zarn_sched_item & item = sc.items[(size_t) it];
                        product = product || item.kind == ZARN_SCHED_ROWS;
                    }
                    const double span = (double) (end[(size_t) st] - go[(size_t) st]) * 1e-3;
                    hand += (double) (go[(size_t) st] - prev) * 1e-3;
                    prev = end[(size_t) st];
                    if (product) {
                        prod += span;
                        share += (double) busy[(size_t) st] * 1e-3 / nth;
                        in_busy += (double) busy[(size_t) st] * 1e-9;
                        in_took += took[(size_t) st];
                        n_prod++;
                    } else {
                        other += span;
                    }
                }
                const double layers = (double) std::max(1, n_prod);
                graph_us.push_back((double) (tr.done - tr.kickoff) * 1e-3 / layers);
                workers.push_back((double) (pool->graph_counter.load() & 0xFFFF));
                prod_us.push_back(prod / layers);
                share_us.push_back(share / layers);
                other_us.push_back(other / layers);
                handoff_us.push_back(hand / layers);
                takers.push_back(in_took / layers);
                // the bytes over the takers' mean time inside their tasks
                inside.push_back(in_busy > 0 ? (double) parts[k].bytes / (in_busy / (in_took / layers)) / 1e9 : 0.0);
            }
            if (graph_us.empty()) {
                continue;
            }
            char what[64];
            if (k == 2) {
                snprintf(what, sizeof(what), "%s", parts[k].name);
            } else {
                snprintf(what, sizeof(what), "%s %lld of %lld", parts[k].name, (long long) n_used, (long long) n_expert);
            }
            printf("matmul %-6s experts %s threads=%d, a layer: graph %.1f us = product steps %.1f (shared-out work %.1f) + "
                   "other steps %.1f + hand-offs %.1f; inside the product tasks %.1f GB/s on %.1f workers of the graph's %.0f (medians of %d traced passes)\n",
                   zarn_type_name(t), what, nth, bench_median(graph_us),
                   bench_median(prod_us), bench_median(share_us), bench_median(other_us), bench_median(handoff_us), bench_median(inside),
                   bench_median(takers), bench_median(workers), (int) graph_us.size());
        }
    }
    if (!repacked && nth == 1) {
        // one worker: the routed parts with the two-stream walk against the eight-stream one, and the
        // experts walked one after another against the chunks (each expert its row walk), in alternating
        // rounds of one process (each pass after its own reference), whichever this processor chooses.
        // (Several workers take both parts through the slot walk of the fused chunks whatever the walk:
        // there the line compared the same code, 0.80-1.11 on this guest.)
        for (int what = 0; what < 2; what++) {
            auto set = [&](int w) {
                if (what == 0) {
                    zarn_cpu_row_walk_force_streams(w < 0 ? 0 : w == 0 ? 2 : 8);
                } else {
                    zarn_cpu_experts_walk_force_off(w == 1);
                }
            };
            for (int k = 0; k < 2; k++) {
                std::vector<double> ratio_of[2], ab;
                for (int i = 0; i < reps; i++) {
                    double rate[2] = { 0.0, 0.0 };
                    for (int j = 0; j < 2; j++) {
                        const int w = (i + j) % 2; // the order alternates between rounds
                        set(w);
                        const bench_bandwidth bw = ref.best(nth, 1);
                        const auto t0 = std::chrono::steady_clock::now();
                        for (int r = 0; r < runs; r++) {
                            zarn_graph_compute(parts[k].g, &parts[k].plan);
                        }
                        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                        rate[w] = s > 0 ? (double) parts[k].bytes * runs / s / 1e9 : 0.0;
                        ratio_of[w].push_back(bw.gbps > 0 ? rate[w] / bw.gbps : 0.0);
                    }
                    ab.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0.0);
                }
                set(-1);
                char label[160], note[160];
                snprintf(label, sizeof(label), "matmul %-6s experts %s %lld of %lld, %s threads=%d", zarn_type_name(t), parts[k].name,
                         (long long) n_used, (long long) n_expert,
                         what == 0 ? "two-stream walk / eight-stream walk" : "experts walked in turn / chunks", nth);
                snprintf(note, sizeof(note), "median of %d alternating rounds; of the reference %.3f / %.3f; this processor walks %d", reps,
                         bench_median(ratio_of[0]), bench_median(ratio_of[1]), zarn_cpu_row_walk_streams());
                bench_print_line(label, bench_median(ab), 1.0, "x", bench_median(ab), 0.0, note);
            }
        }
    }
    zarn_free(sctx);
    zarn_free(ctx);
    if (repacked) {
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

// (e, prompt) one layer's routed expert products of a 512-token prompt as a routed model with many
// small experts runs them (16 of 64 experts a token, 2048 wide, 256 a feed-forward; each expert gets
// about 128 of the 8192 slots' rows): the gate product (2048 -> 256) and the down product (256 ->
// 2048), weights repacked as a model load places them, as GFLOP/s against OpenBLAS sgemm of the same
// multiply-adds and against the plain product of one expert's weights times as many rows (the same
// tile with its rows in one run) and against the experts' tiled products run one after another (each
// shared by all workers) instead of from one list, alternated in one process (medians of the rounds' ratios).
void run_expert_prompt(zarn_type t, zarn_threadpool * pool, int nth, bool quick, int reps, bool q8_0_repacked = false) {
    const int64_t n_embd = quick ? 256 : 2048, n_ff = 256, n_expert = quick ? 8 : 64, n_used = quick ? 2 : 16,
                  n_tok = quick ? 64 : 512;
    const int64_t n_rows = n_tok * n_used;
    std::mt19937 rng(13);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    struct shape {
        const char * name;
        int64_t k, m;
    } shapes[] = { { "gate", n_embd, n_ff }, { "down", n_ff, n_embd } };
    for (const shape & sh : shapes) {
        const size_t rs = zarn_row_size(t, sh.k);
        zarn_context * wctx = zarn_init({ 8 * zarn_tensor_overhead(), nullptr, true });
        zarn_tensor * w = zarn_new_tensor_3d(wctx, t, sh.k, sh.m, n_expert);
        // half-precision and f32 experts stay plain (a model load keeps them so); q8_0 both plain and,
        // where the layout choice gives it a layout (as a model load then keeps it), repacked
        const bool plain = t == ZARN_TYPE_F16 || t == ZARN_TYPE_F32 || (t == ZARN_TYPE_Q8_0 && !q8_0_repacked);
        zarn_backend_buffer_type_t buft = plain ? zarn_backend_cpu_buffer_type() : zarn_backend_cpu_repack_buffer_type();
        zarn_backend_buffer_t wbuf = zarn_backend_alloc_ctx_tensors_from_buft(wctx, buft);
        if (wbuf == nullptr || (!plain && w->extra == nullptr)) {
            printf("matmul %-6s experts prompt %s: no repacked layout for these weights here\n", zarn_type_name(t), sh.name);
            if (wbuf) zarn_backend_buffer_free(wbuf);
            zarn_free(wctx);
            continue;
        }
        {
            std::vector<uint8_t> staged(zarn_nbytes(w));
            std::vector<float> row((size_t) sh.k);
            const int64_t all = sh.m * n_expert, distinct = std::min<int64_t>(all, 64);
            for (int64_t r = 0; r < all; ++r) {
                if (r < distinct) {
                    for (float & v : row) v = nd(rng);
                    zarn_get_type_traits_cpu(t)->from_float(row.data(), staged.data() + r * rs, sh.k);
                } else {
                    memcpy(staged.data() + r * rs, staged.data() + (r % distinct) * rs, rs);
                }
            }
            zarn_backend_tensor_set(w, staged.data(), 0, staged.size());
        }
        // the routed product: the gate's rows one per token, the down's one per slot
        const int64_t n_b = sh.name[0] == 'g' ? 1 : n_used;
        zarn_context * ctx = zarn_init({ sizeof(float) * (size_t) (sh.k * n_b * n_tok + sh.m * n_rows) + 4 * (size_t) n_rows +
                                             16 * zarn_tensor_overhead() + zarn_graph_overhead() + (1 << 20),
                                         nullptr, false });
        zarn_tensor * x = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, sh.k, n_b, n_tok);
        for (int64_t i = 0; i < zarn_nelements(x); i++) ((float *) x->data)[i] = nd(rng);
        zarn_tensor * ids = zarn_new_tensor_2d(ctx, ZARN_TYPE_I32, n_used, n_tok);
        std::vector<int32_t> perm((size_t) n_expert);
        for (int64_t tok = 0; tok < n_tok; tok++) {
            for (int64_t e = 0; e < n_expert; e++) perm[(size_t) e] = (int32_t) e;
            std::shuffle(perm.begin(), perm.end(), rng);
            for (int64_t s = 0; s < n_used; s++) ((int32_t *) ids->data)[tok * n_used + s] = perm[(size_t) s];
        }
        zarn_tensor * y = zarn_mul_mat_id(ctx, w, x, ids);
        zarn_cgraph * g = zarn_new_graph(ctx);
        zarn_build_forward_expand(g, y);
        zarn_compute_plan plan = zarn_graph_plan(g, nth, pool);
        plan.threadpool = pool;
        std::vector<uint8_t> work(plan.work_size + 64);
        plan.work_data = plan.work_size > 0 ? work.data() : nullptr;
        // the plain tile: one expert's weights (a 2-d product of the same layout) times all the rows at once
        product dense;
        const bool dense_ok = build_product(dense, t, sh.k, sh.m, n_rows, pool, nth, buft);
        const double flops = 2.0 * (double) sh.k * (double) sh.m * (double) n_rows;
        std::vector<float> sa((size_t) (sh.k * sh.m)), sb((size_t) (sh.k * n_rows)), sc((size_t) (sh.m * n_rows));
        for (float & v : sa) v = nd(rng);
        for (float & v : sb) v = nd(rng);
        auto sgemm_once = [&] {
            openblas_set_num_threads(nth);
            cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) sh.m, (int) n_rows, (int) sh.k, 1.0f, sa.data(), (int) sh.k,
                        sb.data(), (int) sh.k, 0.0f, sc.data(), (int) sh.m);
            bench_keep(sc.data());
        };
        auto routed_once = [&] { zarn_graph_compute(g, &plan); bench_keep(y->data); };
        // f32 experts: also the plain tiles they took before the laid-out groups, in turn
        const bool ab_f32 = t == ZARN_TYPE_F32;
        std::vector<double> r_gf, s_gf, d_gf, rs_ratio, rd_ratio, ro_ratio, rb_ratio, rt_ratio;
        for (int i = 0; i < reps + 1; i++) {
            zarn_threadpool_pause(pool);
            const double ts = bench_time_median(sgemm_once, 0, 1);
            bench_blas_end_workers();
            zarn_threadpool_resume(pool);
            const double tr = bench_time_median(routed_once, 0, 1);
            double to = 0.0;
            if (ab_f32) {
                zarn_cpu_f32_expert_panels_force_off(true);
                to = bench_time_median(routed_once, 0, 1);
                zarn_cpu_f32_expert_panels_force_off(false);
            }
            // the experts' tiled products from one list against the products one after another
            zarn_cpu_listed_experts_force_off(true);
            const double tt = bench_time_median(routed_once, 0, 1);
            zarn_cpu_listed_experts_force_off(false);
            // the packing and the slices from one counter against the same steps meeting at barriers
            zarn_cpu_prompt_step_force_barrier(true);
            const double tb = nth > 1 ? bench_time_median(routed_once, 0, 1) : 0.0;
            zarn_cpu_prompt_step_force_barrier(false);
            const double td = dense_ok ? time_product(dense, 1) : 0.0;
            if (i == 0) continue; // warm-up
            rb_ratio.push_back(tb / tr);
            rt_ratio.push_back(tt / tr);
            r_gf.push_back(flops / tr / 1e9);
            s_gf.push_back(flops / ts / 1e9);
            d_gf.push_back(td > 0 ? flops / td / 1e9 : 0.0);
            rs_ratio.push_back(ts / tr);
            rd_ratio.push_back(td > 0 ? td / tr : 0.0);
            ro_ratio.push_back(to / tr);
        }
        char label[192], note[384];
        snprintf(label, sizeof(label), "matmul %-6s experts prompt%s %s %lld of %lld, %lldx%lld, %lld tokens threads=%d", zarn_type_name(t),
                 t == ZARN_TYPE_Q8_0 && q8_0_repacked ? " repacked" : "", sh.name, (long long) n_used, (long long) n_expert, (long long) sh.k, (long long) sh.m, (long long) n_tok, nth);
        char old_form[160] = "";
        if (ab_f32) {
            snprintf(old_form, sizeof(old_form), ", laid-out groups vs the plain tiles %.3f", bench_median(ro_ratio));
        }
        if (nth > 1) {
            const size_t used = strlen(old_form);
            snprintf(old_form + used, sizeof(old_form) - used, ", barriers/one counter %.3f", bench_median(rb_ratio));
        }
        snprintf(note, sizeof(note), "vs sgemm; the plain tile over %lld rows %.1f GFLOP/s, routed/plain %.3f, experts in turn/one list %.3f%s (medians of %d rounds)",
                 (long long) n_rows, bench_median(d_gf), bench_median(rd_ratio), bench_median(rt_ratio), old_form, reps);
        bench_print_line(label, bench_median(r_gf), bench_median(s_gf), "GFLOP/s", bench_median(rs_ratio), 2.5, note);
        zarn_free(ctx);
        zarn_backend_buffer_free(wbuf);
        zarn_free(wctx);
    }
}

} // namespace

// (h): the routed single-token row kernels against the dense range walk over the same bytes, one
// thread, in alternating rounds: the down shape (8 slots 512 wide, each against its own activation row)
// and the gate shape (an expert's two halves 1024 wide, two far streams, one activation row). In cache:
// one set of rows a fifth of the second-level cache, walked again and again; from memory: sets adding
// up to four times the last-level cache, walked in turn. The ratio is the slots' rate per byte over the
// walk's: routed rows should read as fast as dense ones.
void run_slot_kernels(zarn_type t, bool quick, int reps) {
    const zarn_vec_walk2_t walk = zarn_cpu_vec_walk2(t);
    const zarn_vec_dot_pairs_t near = zarn_cpu_vec_dot_pairs(t), far = zarn_cpu_vec_dot_pairs_far(t);
    if (walk == nullptr || (near == nullptr && far == nullptr)) {
        printf("matmul %-6s slots: no slot walk or no range walk in the chosen forms here\n", zarn_type_name(t));
        return;
    }
    const zarn_type partner = zarn_get_type_traits_cpu(t)->vec_dot_type;
    const size_t llc = bench_llc_bytes();
    std::mt19937 rng(41);
    struct shape {
        const char * name;
        int n, slots;
        int64_t rows; // a slot's rows from memory
        zarn_vec_dot_pairs_t kernel;
    };
    const shape shapes[] = {
        { "down 8 slots", 512, 8, 1024, near },
        { "gate 2 far streams", 1024, 2, 256, far },
    };
    for (const shape & sh : shapes) {
        if (sh.kernel == nullptr) {
            continue;
        }
        const size_t rs = zarn_row_size(t, sh.n);
        for (const bool cached : { true, false }) {
            const int64_t rows = cached ? std::max<int64_t>(2, ((int64_t) 200 << 10) / ((int64_t) rs * sh.slots)) & ~(int64_t) 1 : sh.rows;
            const size_t set = (size_t) sh.slots * rows * rs;
            const size_t nsets = quick ? 2 : cached ? 1 : (4 * llc + set - 1) / set;
            std::vector<uint8_t> w(nsets * set);
            for (size_t k = 0; k < nsets; k++) {
                fill_row_bytes(w.data() + k * set, t, sh.n, (int64_t) sh.slots * rows, rng);
            }
            // the gate's halves share their activation row, the down slots have one each
            std::vector<std::vector<uint8_t>> act((size_t) sh.slots);
            std::vector<float> v((size_t) sh.n);
            std::normal_distribution<float> nd(0.0f, 1.0f);
            for (auto & a : act) {
                a.resize(zarn_row_size(partner, sh.n));
                for (float & f : v) f = nd(rng);
                zarn_get_type_traits_cpu(partner)->from_float(v.data(), a.data(), sh.n);
            }
            const bool shared = sh.kernel == far;
            std::vector<float> out((size_t) sh.slots * rows);
            // a cached pass walks its one set often enough to last about as long as a pass from memory
            const int runs = quick ? 1 : cached ? (int) std::max<size_t>(1, (4 * llc) / set) : 1;
            auto pass = [&](bool slots) {
                for (int r = 0; r < runs; r++) {
                    for (size_t k = 0; k < nsets; k++) {
                        const uint8_t * base = w.data() + k * set;
                        if (slots) {
                            const void * xs[8];
                            const void * ys[8];
                            float * os[8];
                            for (int j = 0; j < sh.slots; j++) {
                                xs[j] = base + (size_t) j * rows * rs;
                                ys[j] = act[shared ? 0 : (size_t) j].data();
                                os[j] = out.data() + (size_t) j * rows;
                            }
                            sh.kernel(sh.n, sh.slots, rows, os, xs, rs, ys);
                        } else {
                            walk(sh.n, (int64_t) sh.slots * rows / 2, out.data(), base, rs, act[0].data());
                        }
                    }
                }
                bench_keep(out.data());
            };
            const double bytes = (double) set * nsets * runs;
            std::vector<double> ratio, rate[2];
            pass(true);
            pass(false);
            for (int i = 0; i < reps; i++) {
                double gbps[2] = { 0.0, 0.0 };
                for (int j = 0; j < 2; j++) {
                    const int which = (i + j) % 2; // 0: slots, 1: walk; the order alternates between rounds
                    const auto t0 = std::chrono::steady_clock::now();
                    pass(which == 0);
                    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    gbps[which] = sec > 0 ? bytes / sec / 1e9 : 0.0;
                    rate[which].push_back(gbps[which]);
                }
                ratio.push_back(gbps[1] > 0 ? gbps[0] / gbps[1] : 0.0);
            }
            char label[160], note[160];
            snprintf(label, sizeof(label), "matmul %-6s slots %s %s, %lld rows a slot, slot walk / range walk threads=1", zarn_type_name(t),
                     sh.name, cached ? "in cache" : "from memory", (long long) rows);
            snprintf(note, sizeof(note), "%.1f MiB walked a pass; median of %d alternating rounds; ratios %.3f-%.3f", bytes / (1 << 20), reps,
                     *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
            bench_print_line(label, bench_median(rate[0]), bench_median(rate[1]), "GB/s", bench_median(ratio), 1.0, note);
        }
    }
}

int main(int argc, char ** argv) {
    // --only rows1|batch runs one of the two parts, --types a list of weight types; the other options
    // go to the shared parser
    std::string only, only_types, form;
    long long shape_k = 0, shape_m = 0, act_rows = 1;
    long long batch_m = 0, batch_k = 0, batch_n = 0;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (std::string(argv[i]) == "--shape" && i + 1 < argc) {
            if (sscanf(argv[++i], "%lldx%lld", &shape_k, &shape_m) != 2 || shape_k <= 0 || shape_m <= 0 || shape_k % 32 != 0) {
                fprintf(stderr, "matmul: --shape takes KxM with K a multiple of 32, got '%s'\n", argv[i]);
                return 1;
            }
        } else if (std::string(argv[i]) == "--batch" && i + 1 < argc) {
            if (sscanf(argv[++i], "%lldx%lldx%lld", &batch_m, &batch_k, &batch_n) != 3 || batch_m <= 0 || batch_k <= 0 ||
                batch_n <= 0 || batch_k % 256 != 0 || batch_m % 16 != 0) {
                fprintf(stderr, "matmul: --batch takes MxKxN with K a multiple of 256 and M of 16, got '%s'\n", argv[i]);
                return 1;
            }
        } else if (std::string(argv[i]) == "--act-rows" && i + 1 < argc) {
            if (sscanf(argv[++i], "%lld", &act_rows) != 1 || act_rows < 1 || act_rows > 8) {
                fprintf(stderr, "matmul: --act-rows takes 1 to 8, got '%s'\n", argv[i]);
                return 1;
            }
        } else if (std::string(argv[i]) == "--only" && i + 1 < argc) {
            only = argv[++i];
        } else if (std::string(argv[i]) == "--form" && i + 1 < argc) {
            form = argv[++i];
        } else if (std::string(argv[i]) == "--types" && i + 1 < argc) {
            only_types = "," + std::string(argv[++i]) + ",";
        } else {
            args.push_back(argv[i]);
        }
    }
    if (!only.empty() && only != "rows1" && only != "batch" && only != "forms" && only != "lora" && only != "experts" &&
        only != "token" && only != "lowrank" && only != "slots" && only != "experts-prompt") {
        fprintf(stderr, "matmul: --only takes rows1, batch, forms, lora, experts, experts-prompt, token, lowrank or slots, got '%s'\n",
                only.c_str());
        return 1;
    }
    if (!form.empty() && form != "avx2" && form != "avx512" && form != "generic") {
        fprintf(stderr, "matmul: --form takes avx2, avx512 or generic, got '%s'\n", form.c_str());
        return 1;
    }
    const bench_options opt = bench_parse_args((int) args.size(), args.data(),
        "[--only rows1|batch|forms|lora|experts|experts-prompt|token|lowrank|slots] [--types T,..] [--form F] [--shape KxM] [--batch MxKxN] [--act-rows N]");
    if (!form.empty() && ((form == "avx2" && !zarn_cpu_can_run_avx2()) || (form == "avx512" && !zarn_cpu_can_run_avx512()))) {
        printf("matmul: this build or processor cannot run the %s forms\n", form.c_str());
        return 0;
    }
    bench_print_header("matmul", opt);
    zarn_log_set(quiet_log, nullptr);
    zarn_cpu_init();

    const int nth = opt.n_threads;
    zarn_threadpool_params tpp = zarn_threadpool_params_default(nth);
    zarn_threadpool * pool = zarn_threadpool_new(&tpp);
    if (!pool) {
        fprintf(stderr, "matmul: no threadpool of %d threads\n", nth);
        return 0;
    }

    // (a) one activation row: reading the weights once is the whole cost. Distinct matrices, taken in
    // turn, add up to twice the last-level cache so that no pass finds its weights cached.
    // --form measures the single-row kernels only
    const bool run_rows1 = only.empty() || only == "rows1";
    const bool run_batch = (only.empty() || only == "batch") && form.empty();
    const bool run_forms = (only.empty() || only == "forms") && form.empty();
    const bool run_lora  = (only.empty() || only == "lora") && form.empty();
    const bool run_experts = (only.empty() || only == "experts") && form.empty();
    // experts-prompt: the prompt's routed products alone (the rest of the experts' table takes minutes)
    const bool run_prompt_experts = run_experts || (only == "experts-prompt" && form.empty());
    const bool run_token   = (only.empty() || only == "token") && form.empty();
    const bool run_lowrank = (only.empty() || only == "lowrank") && form.empty();
    const bool run_slots   = (only.empty() || only == "slots") && form.empty();
    // the direct kernels run on this thread alone, so their reference is one thread's
    const int bw_threads = form.empty() ? nth : 1;
    const int64_t gk = shape_k > 0 ? shape_k : opt.quick ? 512 : 4096, gm = shape_m > 0 ? shape_m : opt.quick ? 256 : 14336;
    const int reps = opt.quick ? 2 : 9;
    const size_t llc = bench_llc_bytes();
    // The references are measured beside each case (single-row: before each timed pass, the ratio per
    // pair), so a change of load on a shared machine does not tilt one ratio against another.
    const size_t bw_bytes = opt.quick ? ((size_t) 8 << 20) : std::max((size_t) 1 << 30, 4 * llc); // quick: a smoke run, no figure
    const int bw_reps = opt.quick ? 1 : 3;
    // twice the reported cache, and no less than 512 MiB: on a virtual machine the cores may sit on
    // more cache than the system reports, and a case that fits it measures the cache
    const size_t rows1_bytes = std::max((size_t) 512 << 20, 2 * llc);
    std::unique_ptr<bench_read_buffer> rows1_ref;
    if (run_rows1 || run_experts || run_token) {
        rows1_ref = std::make_unique<bench_read_buffer>(bw_bytes);
        printf("last-level cache %zu MiB; reference read bandwidth over %zu MiB on %d threads, read before each timed "
               "pass of a case\n", llc >> 20, bw_bytes >> 20, bw_threads);
    }
    // each type plain, then repacked where the layout choice gives its weights a layout here
    const struct { zarn_type t; bool repack; } gemv_types[] = {
        { ZARN_TYPE_F32, false },  { ZARN_TYPE_F16, false },  { ZARN_TYPE_BF16, false },  { ZARN_TYPE_Q8_0, false },
        { ZARN_TYPE_Q8_0, true },  { ZARN_TYPE_Q4_0, false }, { ZARN_TYPE_Q4_0, true },   { ZARN_TYPE_Q2_K, false },
        { ZARN_TYPE_Q2_K, true },  { ZARN_TYPE_Q3_K, false }, { ZARN_TYPE_Q4_K, false },  { ZARN_TYPE_Q4_K, true },
        { ZARN_TYPE_Q5_K, false }, { ZARN_TYPE_Q5_K, true },  { ZARN_TYPE_Q6_K, false },  { ZARN_TYPE_Q6_K, true },
        { ZARN_TYPE_IQ4_NL, false }, { ZARN_TYPE_IQ4_NL, true }, { ZARN_TYPE_MXFP4, false }, { ZARN_TYPE_MXFP4, true },
    };
    auto wanted = [&](zarn_type t) {
        return only_types.empty() || only_types.find("," + std::string(zarn_type_name(t)) + ",") != std::string::npos;
    };
    for (const auto & gt : gemv_types) {
        if (!run_rows1) break;
        const zarn_type t = gt.t;
        if (!wanted(t)) continue;
        if (gk % zarn_blck_size(t) != 0) {
            printf("matmul %-6s: rows of %lld values do not hold whole blocks of this type\n", zarn_type_name(t), (long long) gk);
            continue;
        }
        const size_t w_bytes = zarn_row_size(t, gk) * (size_t) gm;
        const size_t n_mats  = opt.quick ? 1 : std::max<size_t>(1, (rows1_bytes + w_bytes - 1) / w_bytes);
        std::vector<product> ps;
        std::vector<direct_matrix> ds;
        std::vector<uint8_t> act;
        const direct_form df = form.empty() ? direct_form() : direct_form_of(t, gt.repack, form);
        if (form.empty()) {
            ps.resize(n_mats);
            bool ok = true;
            for (product & p : ps) {
                ok = ok && build_product(p, t, gk, gm, act_rows, pool, nth, gt.repack ? zarn_backend_cpu_repack_buffer_type() : nullptr);
            }
            if (!ok) continue;
            if (gt.repack && ps[0].w->extra == nullptr) {
                printf("matmul %-6s repacked: no layout for these weights on this processor\n", zarn_type_name(t));
                continue;
            }
        } else {
            if (gt.repack ? df.gemv == nullptr : df.one == nullptr) {
                printf("matmul %-6s %s: no %s kernel for these weights\n", zarn_type_name(t), gt.repack ? "repacked" : "plain",
                       form.c_str());
                continue;
            }
            ds.resize(n_mats);
            bool ok = true;
            for (direct_matrix & d : ds) {
                ok = ok && build_direct(d, df, t, gk, gm);
            }
            if (!ok) continue;
            const zarn_type at = zarn_get_type_traits_cpu(t)->vec_dot_type;
            std::vector<float> x((size_t) gk);
            std::mt19937 rng(5);
            std::normal_distribution<float> nd(0.0f, 1.0f);
            for (float & v : x) v = nd(rng);
            act.resize(zarn_row_size(at, gk));
            if (at == ZARN_TYPE_F32) {
                memcpy(act.data(), x.data(), act.size());
            } else {
                zarn_get_type_traits_cpu(at)->from_float(x.data(), act.data(), gk);
            }
        }
        auto pass = [&] {
            for (product & p : ps) {
                zarn_graph_compute(p.graph, &p.plan);
            }
            for (direct_matrix & d : ds) {
                run_direct(df, d, t, gk, gm, act.data());
            }
        };
        // each timed pass right after a reference read of its own, and the ratio taken per pair: on a
        // shared machine the bandwidth a core gets swings within seconds, which a reference measured
        // only before and after the case misses
        pass();
        std::vector<double> rates, refs, ratios;
        const char * ref_kernel = "none";
        for (int i = 0; i < reps; i++) {
            const bench_bandwidth bw = rows1_ref->best(bw_threads, 1);
            const auto t0 = std::chrono::steady_clock::now();
            pass();
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            const double gbps = s > 0 ? (double) (w_bytes * n_mats) / s / 1e9 : 0.0;
            rates.push_back(gbps);
            refs.push_back(bw.gbps);
            ratios.push_back(bw.gbps > 0 ? gbps / bw.gbps : 0.0);
            ref_kernel = bw.kernel;
        }
        for (const product & p : ps) {
            bench_keep(p.y->data);
        }
        for (const direct_matrix & d : ds) {
            bench_keep(d.out.data());
        }
        const double lo = *std::min_element(ratios.begin(), ratios.end()), hi = *std::max_element(ratios.begin(), ratios.end());
        char label[160], note[160];
        snprintf(label, sizeof(label), "matmul %-6s %s %lldx%lld rows=%lld x%zu threads=%d%s%s", zarn_type_name(t),
                 gt.repack ? "repacked" : "plain   ", (long long) gk, (long long) gm, form.empty() ? act_rows : 1LL, n_mats, form.empty() ? nth : 1,
                 form.empty() ? "" : " form=", form.c_str());
        snprintf(note, sizeof(note), "median of %d pairs, each after its own reference (last %s); ratios %.3f-%.3f", reps,
                 ref_kernel, lo, hi);
        // every single-row kernel a model load uses should read at 0.85 of one core's bandwidth
        const double goal = t == ZARN_TYPE_F32 ? 0.0 : 0.85;
        bench_print_line(label, bench_median(rates), bench_median(refs), "GB/s", bench_median(ratios), goal, note);
        if (!ps.empty() && nth > 1) {
            print_inside_tasks(ps, pool, nth, *rows1_ref, bw_threads, reps, w_bytes, goal, label);
        }
        if (!ps.empty() && nth == 1 && !opt.quick) {
            // the same product over weights that stay in the core's second-level cache, as many times as
            // read the bytes of the case: what the kernel computes where memory does not hold it (a walk
            // that computes barely more than the core reads from memory cannot keep its streams full)
            const size_t crs = zarn_row_size(t, gk);
            const int64_t cm = std::max<int64_t>(16, (int64_t) (((size_t) 512 << 10) / crs) / 16 * 16);
            product cp;
            if (build_product(cp, t, gk, cm, act_rows, pool, nth, gt.repack ? zarn_backend_cpu_repack_buffer_type() : nullptr)) {
                const size_t c_bytes = crs * (size_t) cm;
                const size_t inner = std::max<size_t>(1, w_bytes * n_mats / c_bytes);
                auto cpass = [&] {
                    for (size_t i = 0; i < inner; i++) {
                        zarn_graph_compute(cp.graph, &cp.plan);
                    }
                };
                cpass();
                std::vector<double> crates, crefs, cratios;
                for (int i = 0; i < reps; i++) {
                    const bench_bandwidth bw = rows1_ref->best(bw_threads, 1);
                    const auto t0 = std::chrono::steady_clock::now();
                    cpass();
                    const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                    const double gbps = sec > 0 ? (double) (c_bytes * inner) / sec / 1e9 : 0.0;
                    crates.push_back(gbps);
                    crefs.push_back(bw.gbps);
                    cratios.push_back(bw.gbps > 0 ? gbps / bw.gbps : 0.0);
                }
                bench_keep(cp.y->data);
                const double clo = *std::min_element(cratios.begin(), cratios.end()), chi = *std::max_element(cratios.begin(), cratios.end());
                char clabel[160], cnote[160];
                snprintf(clabel, sizeof(clabel), "matmul %-6s %s %lldx%lld rows=%lld in cache threads=1", zarn_type_name(t),
                         gt.repack ? "repacked" : "plain   ", (long long) gk, (long long) cm, act_rows);
                snprintf(cnote, sizeof(cnote), "x%zu a pass; against the read reference from memory, median of %d pairs; ratios %.3f-%.3f",
                         inner, reps, clo, chi);
                bench_print_line(clabel, bench_median(crates), bench_median(crefs), "GB/s", bench_median(cratios), 0.0, cnote);
                if (t == ZARN_TYPE_Q8_0 && !gt.repack && zarn_cpu_row_walk_streams() == 2) {
                    // the range walk against the two-row kernel a pair at a time, in alternating rounds of
                    // one process, in cache and from memory
                    for (int where = 0; where < 2; where++) {
                        std::vector<double> ab, of[2];
                        for (int i = 0; i < reps; i++) {
                            double rate[2] = { 0.0, 0.0 };
                            for (int k = 0; k < 2; k++) {
                                const int w = (i + k) % 2;
                                zarn_cpu_range_walk_force_off(w == 1);
                                const auto t0 = std::chrono::steady_clock::now();
                                if (where == 0) cpass(); else pass();
                                const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                                rate[w] = sec > 0 ? (double) (where == 0 ? c_bytes * inner : w_bytes * n_mats) / sec / 1e9 : 0.0;
                                of[w].push_back(rate[w]);
                            }
                            ab.push_back(rate[1] > 0 ? rate[0] / rate[1] : 0.0);
                        }
                        zarn_cpu_range_walk_force_off(false);
                        char alabel[160], anote[160];
                        snprintf(alabel, sizeof(alabel), "matmul %-6s plain    %s, range walk / two-row kernel threads=1", zarn_type_name(t),
                                 where == 0 ? "in cache" : "from memory");
                        snprintf(anote, sizeof(anote), "median of %d alternating rounds; %.1f / %.1f GB/s", reps, bench_median(of[0]),
                                 bench_median(of[1]));
                        bench_print_line(alabel, bench_median(ab), 1.0, "x", bench_median(ab), 0.0, anote);
                    }
                }
            }
        }
    }

    // (b) many activation rows: the arithmetic is the cost
    const int64_t M = batch_m > 0 ? batch_m : opt.quick ? 128 : 4096, K = batch_k > 0 ? batch_k : opt.quick ? 256 : 4096,
                  N = batch_n > 0 ? batch_n : opt.quick ? 64 : 512;
    const double flops = 2.0 * (double) M * (double) N * (double) K;
    std::vector<float> sg_a, sg_b, sg_c;
    // one OpenBLAS product of the same shape, its operands made once
    auto sgemm_once = [&] {
        if (sg_a.empty()) {
            std::mt19937 rng(3);
            std::uniform_real_distribution<float> ud(-1.0f, 1.0f);
            sg_a.resize((size_t) (M * K));
            sg_b.resize((size_t) (K * N));
            sg_c.resize((size_t) (M * N));
            for (float & v : sg_a) v = ud(rng);
            for (float & v : sg_b) v = ud(rng);
        }
        cblas_sgemm(CblasColMajor, CblasTrans, CblasNoTrans, (int) M, (int) N, (int) K, 1.0f, sg_a.data(), (int) K,
                    sg_b.data(), (int) K, 0.0f, sg_c.data(), (int) M);
        bench_keep(sg_c.data());
    };
    auto sgemm_gflops = [&] {
        const double s = bench_time_median(sgemm_once, 1, opt.quick ? 2 : 5);
        return s > 0 ? flops / s / 1e9 : 0.0;
    };
    openblas_set_num_threads(nth);
    // the pool's workers sleep through the reference, and OpenBLAS's end before the products timed against it
    zarn_threadpool_pause(pool);
    const double blas_gflops = run_batch ? sgemm_gflops() : 0.0;
    bench_blas_end_workers();
    // the integer ceiling of the quantized rows, measured beside them
    const double vnni_peak = run_batch || run_forms ? bench_vnni_peak_gmadds(nth, opt.quick) : 0.0;
    if (run_batch) {
        printf("reference OpenBLAS cblas_sgemm %lldx%lldx%lld threads=%d: %.1f GFLOP/s\n", (long long) M, (long long) K,
               (long long) N, nth, blas_gflops);
    }
    if (vnni_peak > 0) {
        printf("byte dot-product peak (ten chains of 512-bit vpdpbusd) threads=%d: %.1f G multiply-adds/s\n", nth, vnni_peak);
    }
    // the ceiling of the 256-bit forms of (c)
    const double vnni256_peak = run_forms ? bench_vnni256_peak_gmadds(nth, opt.quick) : 0.0;
    if (vnni256_peak > 0) {
        printf("byte dot-product peak (ten chains of 256-bit vpdpbusd) threads=%d: %.1f G multiply-adds/s\n", nth, vnni256_peak);
    }
    // without VNNI the AVX2 forms' ceiling: two vpmaddubsw summed in 16 bits before one vpmaddwd
    const double pair256_peak = run_forms && vnni256_peak <= 0 ? bench_maddubs_peak_gmadds(nth, opt.quick) : 0.0;
    if (pair256_peak > 0) {
        printf("byte product peak without VNNI (ten chains of two 256-bit vpmaddubsw, one vpmaddwd) threads=%d: %.1f G multiply-adds/s\n",
               nth, pair256_peak);
    }
    // q8_0 by q8_0 (signed codes on both sides): each pair of byte products widened at once
    const double sign256_peak = pair256_peak > 0 ? bench_sign_maddubs_peak_gmadds(nth, opt.quick) : 0.0;
    if (sign256_peak > 0) {
        printf("signed byte product peak without VNNI (ten chains of vpsignb, vpmaddubsw, vpmaddwd) threads=%d: %.1f G multiply-adds/s\n",
               nth, sign256_peak);
    }
    // a quantized product's multiply-adds against that peak
    auto peak_note = [&](char * buf, size_t len, double gflops) {
        if (vnni_peak > 0) {
            snprintf(buf, len, "%.2f of the byte dot-product peak", gflops / 2.0 / vnni_peak);
        } else {
            snprintf(buf, len, "no byte dot-product peak here");
        }
    };
    // quantized weights as a model load places them: interleaved where this processor has the kernels
    const bool vnni = zarn_cpu_has_avx512_vnni() || zarn_cpu_has_avx_vnni();
    const double qgoal = vnni ? 2.5 : 1.5;
    // large f32 products of a model go to the BLAS backend (the row after these), so the f32 goal is its
    const struct { zarn_type t; bool repack; double goal; } gemm_types[] = {
        { ZARN_TYPE_F32, false, 0.0 },  { ZARN_TYPE_Q8_0, true, qgoal }, { ZARN_TYPE_Q4_0, true, qgoal },
        { ZARN_TYPE_Q4_K, true, qgoal }, { ZARN_TYPE_Q8_0, false, 0.0 },  { ZARN_TYPE_Q4_0, false, 0.0 },
        { ZARN_TYPE_Q4_K, false, 0.0 },  { ZARN_TYPE_Q5_K, true, 0.0 },   { ZARN_TYPE_Q5_K, false, 0.0 },
        { ZARN_TYPE_Q6_K, true, 0.0 },   { ZARN_TYPE_Q6_K, false, 0.0 },  { ZARN_TYPE_IQ4_NL, true, 0.0 },
        { ZARN_TYPE_IQ4_NL, false, 0.0 }, { ZARN_TYPE_MXFP4, true, 0.0 }, { ZARN_TYPE_MXFP4, false, 0.0 },
        { ZARN_TYPE_Q2_K, true, 0.0 },   { ZARN_TYPE_Q2_K, false, 0.0 },
    };
    for (const auto & g : gemm_types) {
        if (!run_batch) break;
        if (!wanted(g.t)) continue;
        product p;
        if (!build_product(p, g.t, K, M, N, pool, nth, g.repack ? zarn_backend_cpu_repack_buffer_type() : nullptr)) continue;
        const double s = time_product(p, opt.quick ? 2 : 5);
        const double gflops = s > 0 ? flops / s / 1e9 : 0.0;
        const bool interleaved = g.repack && p.w->extra != nullptr;
        char label[128];
        snprintf(label, sizeof(label), "matmul %-6s %s %lldx%lldx%lld threads=%d", zarn_type_name(g.t),
                 interleaved ? "repacked" : "plain   ", (long long) M, (long long) K, (long long) N, nth);
        char note[64];
        peak_note(note, sizeof(note), gflops);
        bench_print_line(label, gflops, blas_gflops, "GFLOP/s", blas_gflops > 0 ? gflops / blas_gflops : 0.0, g.goal,
                         g.t == ZARN_TYPE_F32 ? nullptr : note);
        if ((interleaved || (g.t == ZARN_TYPE_Q8_0 && zarn_cpu_can_run_avx512())) && nth > 1) {
            // the prompt step's packing and chunks from one counter against packing, a barrier and the
            // chunks, in alternating rounds (plain q8_0 weights take per-call panels of the same step
            // where the 512-bit forms run)
            std::vector<double> ab;
            double best_one = 0.0, best_bar = 0.0;
            for (int r = 0; r < (opt.quick ? 3 : 9); r++) {
                zarn_cpu_prompt_step_force_barrier(true);
                const double tb = time_product(p, 3);
                zarn_cpu_prompt_step_force_barrier(false);
                const double to = time_product(p, 3);
                if (tb <= 0 || to <= 0) continue;
                ab.push_back(tb / to);
                best_one = std::max(best_one, flops / to / 1e9);
                best_bar = std::max(best_bar, flops / tb / 1e9);
            }
            std::sort(ab.begin(), ab.end());
            char l2[160];
            snprintf(l2, sizeof(l2), "matmul %-6s %s %lldx%lldx%lld threads=%d, one counter", zarn_type_name(g.t),
                     interleaved ? "repacked" : "plain   ", (long long) M, (long long) K, (long long) N, nth);
            char n2[160];
            snprintf(n2, sizeof(n2), "ref the packing, a barrier and the chunks, alternated; median round ratio, range %.2f-%.2f",
                     ab.empty() ? 0.0 : ab.front(), ab.empty() ? 0.0 : ab.back());
            bench_print_line(l2, best_one, best_bar, "GFLOP/s", ab.empty() ? 0.0 : ab[ab.size() / 2], 0.0, n2);
        }
    }

    // f32 and f16 through the BLAS backend, as a model's f32 or f16 prompt runs (f16 rows widened in
    // cache by the CPU's own product where it has one); the quantized types as well, converted to f32, against
    // which their CPU rows above are read: the backend leaves to the CPU the products it would lose
    for (zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K,
                         ZARN_TYPE_Q6_K }) {
        if (!run_batch || !wanted(t)) continue;
        zarn_backend_t blas = zarn_backend_blas_init();
        product p;
        if (blas != nullptr && build_product(p, t, K, M, N, pool, nth)) {
            zarn_backend_blas_set_n_threads(blas, nth);
            const double s = bench_time_median([&] { zarn_backend_graph_compute(blas, p.graph); }, 1, opt.quick ? 2 : 5);
            bench_keep(p.y->data);
            const double gflops = s > 0 ? flops / s / 1e9 : 0.0;
            char label[128];
            // the BLAS device's own answer: whether a model's product of these weights would go there
            const bool taken = zarn_backend_supports_op(blas, p.y);
            snprintf(label, sizeof(label), "matmul %-6s BLAS     %lldx%lldx%lld threads=%d%s", zarn_type_name(t), (long long) M,
                     (long long) K, (long long) N, nth, taken ? "" : " (left to the CPU)");
            const double goal = t == ZARN_TYPE_F32 ? 1.0 : t == ZARN_TYPE_F16 ? 0.9 : 0.0;
            bench_print_line(label, gflops, blas_gflops, "GFLOP/s", blas_gflops > 0 ? gflops / blas_gflops : 0.0, goal);
        }
        zarn_backend_free(blas);
    }

    // (c) the interleaved products an AVX2 processor runs, through every wide form this one runs
    const zarn_type form_types[] = { ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_0, ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K, ZARN_TYPE_Q6_K };
    // the BLAS backend's products above leave the library on one thread
    openblas_set_num_threads(nth);
    for (const zarn_type t : form_types) {
        if (!run_forms || !wanted(t)) continue;
        const zarn::cpu::repack::layout_desc * L = avx2_layout(t);
        if (L == nullptr) continue;
        const struct { const char * name; bool runs; zarn_repack_kernel_t gemm; } forms[] = {
            { "avx2", zarn_cpu_can_run_avx2(), L->gemm_avx2 },
            { "avxvnni", zarn_cpu_can_run_avxvnni(), L->gemm_avxvnni },
            { "avx512", zarn_cpu_can_run_avx512(), L->gemm_avx512 },
        };
        form_product f;
        f.L = L;
        f.k = K;
        f.m = M;
        f.n = N;
        {
            // the same weights and activations as the products above
            product p;
            if (!build_product(p, t, K, M, N, pool, nth)) continue;
            const uint8_t * plain = (const uint8_t *) p.w->data;
            f.image = form_product::aligned(f.image_mem, zarn_nbytes(p.w));
            zarn_tensor hdr = *p.w;
            hdr.data = f.image;
            if (L->repack(&hdr, plain, zarn_nbytes(p.w)) != 0) continue;
            const float * x = (const float *) p.y->src[1]->data;
            f.acts.assign(x, x + K * N);
        }
        f.packed = form_product::aligned(f.packed_mem, zarn_row_size(L->act_type, K) * (size_t) N);
        f.out.resize((size_t) (M * N));
        f.sums = form_product::aligned(f.sums_mem, zarn::cpu::repack::act_sums_bytes(L, (int) K, (int) (N / 4)));
        if (L->act_type == ZARN_TYPE_Q8_K && t == ZARN_TYPE_Q4_K && nth == 1 && zarn_cpu_can_run_avx512()) {
            // the prompt's activation packer on one thread against the row quantizer and the interleave
            // it replaces, in turn
            const size_t rs = zarn_row_size(ZARN_TYPE_Q8_K, K);
            std::vector<block_q8_K> rows4((size_t) (4 * (K / QK_K)));
            auto packer = [&] {
                for (int64_t g = 0; g + 4 <= N; g += 4) {
                    zarn_quantize_mat_q8_K_4x8(f.acts.data() + g * K, f.packed + g * rs, K);
                }
            };
            auto by_rows = [&] {
                for (int64_t g = 0; g + 4 <= N; g += 4) {
                    const void * ptrs[4];
                    for (int m = 0; m < 4; m++) {
                        zarn_quantize_row_q8_K(f.acts.data() + (g + m) * K, rows4.data() + m * (K / QK_K), K);
                        ptrs[m] = rows4.data() + m * (K / QK_K);
                    }
                    zarn_interleave_rows4(ZARN_TYPE_Q8_K, 8, ptrs, f.packed + g * rs, K);
                }
            };
            std::vector<double> pr;
            double best_p = 0.0, best_r = 0.0;
            for (int r = 0; r < (opt.quick ? 3 : 9); r++) {
                const double tr = bench_time_median(by_rows, 1, 3), tp = bench_time_median(packer, 1, 3);
                if (tr <= 0 || tp <= 0) continue;
                pr.push_back(tr / tp);
                best_p = std::max(best_p, (double) (K * N) / tp / 1e6);
                best_r = std::max(best_r, (double) (K * N) / tr / 1e6);
            }
            bench_keep(f.packed);
            std::sort(pr.begin(), pr.end());
            char label[128];
            snprintf(label, sizeof(label), "matmul q8_K four-row packer %lldx%lld threads=1", (long long) N, (long long) K);
            printf("%s   %.4g Mvalues/s  ref %.4g Mvalues/s  ratio %.3g  goal -  (ref the row quantizer and the interleave, "
                   "alternated; median round ratio)\n", label, best_p, best_r, pr.empty() ? 0.0 : pr[pr.size() / 2]);
        }
        for (const auto & fm : forms) {
            if (!fm.runs || fm.gemm == nullptr) {
                printf("matmul %-6s %s %s: not run on this processor\n", zarn_type_name(t), L->name, fm.name);
                continue;
            }
            f.gemm = fm.gemm;
            f.nchunk = zarn::cpu::repack::gemm_chunks(L, f.gemm, M, nth);
            f.nth = nth;
            const size_t ctx_size = 8 * zarn_tensor_overhead() + zarn_graph_overhead() + 4096;
            zarn_context * ctx = zarn_init({ ctx_size, nullptr, true });
            zarn_tensor * step = zarn_custom_4d(ctx, ZARN_TYPE_I8, 1, 1, 1, 1, nullptr, 0, form_step, ZARN_N_TASKS_MAX, &f);
            zarn_cgraph * graph = zarn_new_graph(ctx);
            zarn_build_forward_expand(graph, step);
            // the node's one-byte result is never read
            std::vector<uint8_t> scratch(64);
            step->data = scratch.data();
            zarn_compute_plan plan = zarn_graph_plan(graph, nth, pool);
            plan.threadpool = pool;
            std::vector<uint8_t> work(plan.work_size + 64);
            plan.work_data = plan.work_size > 0 ? work.data() : nullptr;
            // sgemm and the form in turn, one run of each a round: on a loaded machine (and the more so on
            // many threads) the rate of both drifts within seconds, so the ratio is taken round by round
            // and its median given, beside the best rate of each
            auto run_form = [&] {
                f.claims.store(0, std::memory_order_relaxed);
                f.groups_packed.store(0, std::memory_order_relaxed);
                zarn_graph_compute(graph, &plan);
            };
            run_form();
            sgemm_once();
            const int rounds = opt.quick ? 3 : 9;
            std::vector<double> ratios;
            double best_form = 0.0, best_sgemm = 0.0;
            // processor seconds of each side's timed runs, against their seconds
            double cpu_sgemm = 0.0, cpu_form = 0.0, wall_sgemm = 0.0, wall_form = 0.0;
            // the form's worker seconds (workers times each run's seconds): to its start, packing, waiting
            // for the packing, in chunks, after its last chunk
            double w_late = 0.0, w_pack = 0.0, w_wait = 0.0, w_kernel = 0.0, w_tail = 0.0, w_all = 0.0;
            const int nw = std::min(nth, form_product::k_max_workers);
            for (int r = 0; r < rounds; r++) {
                // neither side's idle threads spin beside the other's run: the pool sleeps until its next
                // graph, and OpenBLAS's workers (started again by an untimed product) end after the timed one;
                // each side's timed run follows an untimed one, so that both start with their threads awake, as
                // a product inside a prompt's graph does (woken from its sleep, the pool's workers came in at
                // later scheduler ticks on this shared guest, 3-14 ms late, a fifth to a third of the worker time)
                zarn_threadpool_pause(pool);
                sgemm_once();
                const double c0 = bench_process_cpu_seconds();
                const double ts = bench_time_median([&] { sgemm_once(); }, 0, 1);
                const double c1 = bench_process_cpu_seconds();
                bench_blas_end_workers();
                run_form();
                const double c1f = bench_process_cpu_seconds();
                const int64_t call0 = bench_now_ns();
                const double tf = bench_time_median(run_form, 0, 1);
                const int64_t call1 = bench_now_ns();
                const double c2 = bench_process_cpu_seconds();
                if (ts <= 0 || tf <= 0) continue;
                cpu_sgemm += c1 - c0;
                cpu_form += c2 - c1f;
                for (int w = 0; w < nw; w++) {
                    w_late += (double) (f.t_start[w] - call0) * 1e-9;
                    w_pack += (double) (f.t_packed[w] - f.t_start[w]) * 1e-9;
                    w_wait += (double) (f.t_chunks[w] - f.t_packed[w]) * 1e-9;
                    w_kernel += (double) (f.t_end[w] - f.t_chunks[w]) * 1e-9;
                    w_tail += (double) (call1 - f.t_end[w]) * 1e-9;
                }
                w_all += nw * tf;
                wall_sgemm += ts;
                wall_form += tf;
                ratios.push_back(ts / tf);
                best_form = std::max(best_form, flops / tf / 1e9);
                best_sgemm = std::max(best_sgemm, flops / ts / 1e9);
            }
            bench_keep(f.out.data());
            zarn_free(ctx);
            std::sort(ratios.begin(), ratios.end());
            const double ratio = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
            char label[128];
            snprintf(label, sizeof(label), "matmul %-6s %-8s %-7s %lldx%lldx%lld threads=%d", zarn_type_name(t), L->name,
                     fm.name, (long long) M, (long long) K, (long long) N, nth);
            char note[768], peak[128];
            peak_note(peak, sizeof(peak), best_form);
            if (vnni256_peak > 0 && fm.gemm != L->gemm_avx512) {
                const size_t used = strlen(peak);
                snprintf(peak + used, sizeof(peak) - used, ", %.2f of the 256-bit one", best_form / 2.0 / vnni256_peak);
            } else if (pair256_peak > 0 && fm.gemm != L->gemm_avx512) {
                snprintf(peak, sizeof(peak), "%.2f of the 256-bit byte product peak without VNNI", best_form / 2.0 / pair256_peak);
                if (t == ZARN_TYPE_Q8_0 && sign256_peak > 0) {
                    const size_t used = strlen(peak);
                    snprintf(peak + used, sizeof(peak) - used, ", %.2f of the signed one", best_form / 2.0 / sign256_peak);
                }
            }
            snprintf(note, sizeof(note), "ref OpenBLAS sgemm, best of %zu rounds alternating with it; median round ratio, range %.2f-%.2f, "
                     "best to best %.2f; %s; processor seconds per second: sgemm %.2f, form %.2f; the form's worker time: "
                     "to its start %.3f, packing %.3f, waiting for the packing %.3f, in chunks %.3f, after its last %.3f; "
                     "%.4g GFLOP/s a worker in chunks", ratios.size(),
                     ratios.empty() ? 0.0 : ratios.front(), ratios.empty() ? 0.0 : ratios.back(),
                     best_sgemm > 0 ? best_form / best_sgemm : 0.0, peak, cpu_sgemm / std::max(wall_sgemm, 1e-9),
                     cpu_form / std::max(wall_form, 1e-9), w_late / std::max(w_all, 1e-9), w_pack / std::max(w_all, 1e-9),
                     w_wait / std::max(w_all, 1e-9), w_kernel / std::max(w_all, 1e-9), w_tail / std::max(w_all, 1e-9),
                     w_kernel > 0 ? flops * (double) ratios.size() / w_kernel / 1e9 : 0.0);
            bench_print_line(label, best_form, best_sgemm, "GFLOP/s", ratio, 2.5, note);
        }
    }

    // (d) an adapter's low-rank term on one thread: rank-16 f32 rows of B times m, added to a product's
    // results, as a one-thread decode sums them in one pass after each adapted product; the sixteen-row
    // reduction against the three-row walk and a separate sum, in alternating runs over rows that add up
    // to twice the last-level cache, as GB/s of B's bytes against one thread's read bandwidth
    if (run_lora) {
        const int rank = 16;
        const int64_t rows = (int64_t) (opt.quick ? (size_t) 4 << 20 : std::max((size_t) 64 << 20, 2 * llc)) / (rank * 4);
        std::vector<float> b((size_t) (rows * rank)), m((size_t) rank), y((size_t) rows), s3((size_t) rows);
        for (size_t i = 0; i < b.size(); i++) {
            b[i] = (float) ((i * 2654435761u) % 1000) * 1e-3f - 0.5f;
        }
        for (int i = 0; i < rank; i++) {
            m[(size_t) i] = 0.1f * (float) (i - 8);
        }
        auto fused = [&] { zarn_vec_dot_rows_add_f32(rank, rows, y.data(), y.data(), b.data(), rank * sizeof(float), m.data()); };
        // the same values as rank rows of results, in f32 and in f16
        std::vector<float> bt(b.size());
        for (int64_t j = 0; j < rows; j++) {
            for (int r = 0; r < rank; r++) {
                bt[(size_t) (r * rows + j)] = b[(size_t) (j * rank + r)];
            }
        }
        std::vector<zarn_fp16_t> bth(bt.size());
        zarn_cpu_fp32_to_fp16(bt.data(), bth.data(), (int64_t) bt.size());
        auto outer = [&] { zarn_vec_mad_rows_add_f32(rank, rows, y.data(), y.data(), bt.data(), rows * sizeof(float), m.data()); };
        auto outer16 = [&] { zarn_vec_mad_rows_add_f16(rank, rows, y.data(), y.data(), bth.data(), rows * sizeof(zarn_fp16_t), m.data()); };
        auto walk = [&] {
            const int64_t len = rows / 3;
            for (int64_t r = 0; r < len; r++) {
                zarn_vec_dot3_f32(rank, &s3[(size_t) r], (size_t) len, b.data() + r * rank, (size_t) len * rank * sizeof(float), m.data());
            }
            for (int64_t r = 3 * len; r < rows; r++) {
                zarn_vec_dot_f32(rank, &s3[(size_t) r], 0, b.data() + r * rank, 0, m.data(), 0, 1);
            }
            for (int64_t r = 0; r < rows; r++) {
                y[(size_t) r] = y[(size_t) r] + s3[(size_t) r];
            }
        };
        const bench_bandwidth bw1 = bench_read_bandwidth(1, bw_bytes, bw_reps);
        std::vector<double> t_fused, t_walk, t_outer, t_outer16;
        for (int r = 0; r < reps; r++) {
            t_fused.push_back(bench_time_median(fused, r == 0 ? 1 : 0, 1));
            t_walk.push_back(bench_time_median(walk, r == 0 ? 1 : 0, 1));
            t_outer.push_back(bench_time_median(outer, r == 0 ? 1 : 0, 1));
            t_outer16.push_back(bench_time_median(outer16, r == 0 ? 1 : 0, 1));
        }
        bench_keep(y.data());
        const double bytes = (double) b.size() * sizeof(float);
        const double gb_fused = bytes / bench_median(t_fused) / 1e9, gb_walk = bytes / bench_median(t_walk) / 1e9;
        char label[160];
        snprintf(label, sizeof(label), "matmul lora term f32 rank=%d rows=%lld threads=1  sixteen rows at once (three-row walk %.1f GB/s)",
                 rank, (long long) rows, gb_walk);
        bench_print_line(label, gb_fused, bw1.gbps, "GB/s", bw1.gbps > 0 ? gb_fused / bw1.gbps : 0.0, 0.80);
        snprintf(label, sizeof(label), "matmul lora term f32 rank=%d rows=%lld threads=1  sixteen rows at once vs the three-row walk",
                 rank, (long long) rows);
        bench_print_line(label, gb_fused, gb_walk, "GB/s", gb_walk > 0 ? gb_fused / gb_walk : 0.0, 1.0);
        // per token: the time of the sixteen-row reduction over the outer product's, same values
        const double t_rows = bench_median(t_fused);
        for (const auto & [tn, t] : { std::pair<const char *, double>{ "f32", bench_median(t_outer) }, { "f16", bench_median(t_outer16) } }) {
            snprintf(label, sizeof(label), "matmul lora term %s rank=%d rows=%lld threads=1  B transposed, an outer product, vs the "
                     "f32 sixteen-row reduction (time ratio)", tn, rank, (long long) rows);
            const double gb = (double) bt.size() * (std::strcmp(tn, "f32") == 0 ? 4 : 2) / t / 1e9;
            bench_print_line(label, gb, bw1.gbps, "GB/s", t > 0 ? t_rows / t : 0.0, 1.0);
        }
    }

    // (g) the f32 low-rank products of a recurrent model's prompt (rank 64, 2048 wide, 512 tokens: into
    // the rank and out of it), through the CPU backend's own product and through the BLAS backend,
    // taken in turn in this process; the ratio is the CPU's rate over the BLAS backend's
    if (run_lowrank) {
        const int64_t wide = opt.quick ? 256 : 2048, rank = opt.quick ? 16 : 64, toks = opt.quick ? 64 : 512;
        zarn_backend_t blas = zarn_backend_blas_init();
        // rwkv7's ranks: 64 for the decay and the gate, 60 beside them for the value residual's
        for (const zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16 }) {
            if (!wanted(t)) continue;
            for (const auto & [k, m] : { std::pair<int64_t, int64_t>{ wide, rank }, { rank, wide }, { wide, rank - 4 }, { rank - 4, wide } }) {
                product p;
                if (blas == nullptr || !build_product(p, t, k, m, toks, pool, nth)) continue;
                zarn_backend_blas_set_n_threads(blas, nth);
                const double flops = 2.0 * (double) (k * m * toks);
                const bool half = t == ZARN_TYPE_F16;
                // f32 weights of few rows and a long k: also through the f32 tiles, in turn
                const bool rows = t == ZARN_TYPE_F32 && m <= 128 && k > 128;
                // a short k: also with the weights and activations laid out k by k whole, in turn
                const bool short_k = k <= 128 && m >= 256;
                std::vector<double> t_cpu, t_blas, t_half, t_tiles, t_whole;
                for (int r = 0; r < reps; r++) {
                    t_cpu.push_back(time_product(p, opt.quick ? 2 : 9));
                    t_blas.push_back(bench_time_median([&] { zarn_backend_graph_compute(blas, p.graph); }, 1, opt.quick ? 2 : 9));
                    if (half) {
                        zarn_cpu_f16_narrow_force_off(true);
                        t_half.push_back(time_product(p, opt.quick ? 2 : 9));
                        zarn_cpu_f16_narrow_force_off(false);
                    }
                    if (rows) {
                        zarn_cpu_f32_narrow_rows_force_off(true);
                        t_tiles.push_back(time_product(p, opt.quick ? 2 : 9));
                        zarn_cpu_f32_narrow_rows_force_off(false);
                    }
                    if (short_k) {
                        zarn_cpu_short_k_slices_force_off(true);
                        t_whole.push_back(time_product(p, opt.quick ? 2 : 9));
                        zarn_cpu_short_k_slices_force_off(false);
                    }
                }
                bench_keep(p.y->data);
                const double g_cpu = flops / bench_median(t_cpu) / 1e9, g_blas = flops / bench_median(t_blas) / 1e9;
                char label[160];
                snprintf(label, sizeof(label), "matmul %s low-rank %lldx%lldx%lld threads=%d  CPU product vs BLAS backend%s", zarn_type_name(t),
                         (long long) m, (long long) k, (long long) toks, nth, zarn_backend_supports_op(blas, p.y) ? "" : " (left to the CPU)");
                bench_print_line(label, g_cpu, g_blas, "GFLOP/s", g_blas > 0 ? g_cpu / g_blas : 0.0, 0.0);
                if (half) {
                    const double g_half = flops / bench_median(t_half) / 1e9;
                    snprintf(label, sizeof(label), "matmul f16 low-rank %lldx%lldx%lld threads=%d  CPU widened weights vs half tiles",
                             (long long) m, (long long) k, (long long) toks, nth);
                    bench_print_line(label, g_cpu, g_half, "GFLOP/s", g_half > 0 ? g_cpu / g_half : 0.0, 0.0);
                }
                if (rows) {
                    const double g_tiles = flops / bench_median(t_tiles) / 1e9;
                    snprintf(label, sizeof(label), "matmul f32 low-rank %lldx%lldx%lld threads=%d  CPU outer sums over the rows vs f32 tiles",
                             (long long) m, (long long) k, (long long) toks, nth);
                    bench_print_line(label, g_cpu, g_tiles, "GFLOP/s", g_tiles > 0 ? g_cpu / g_tiles : 0.0, 0.0);
                }
                if (short_k) {
                    const double g_whole = flops / bench_median(t_whole) / 1e9;
                    snprintf(label, sizeof(label), "matmul %s low-rank %lldx%lldx%lld threads=%d  CPU weights by slices vs laid out whole",
                             zarn_type_name(t), (long long) m, (long long) k, (long long) toks, nth);
                    bench_print_line(label, g_cpu, g_whole, "GFLOP/s", g_whole > 0 ? g_cpu / g_whole : 0.0, 0.0);
                }
            }
        }
        zarn_backend_free(blas);
    }

    // (h) a recurrent model's decode token: its f32 low-rank products out of the rank (rows of 64
    // values, 2048 of them, 512 KiB a weight), distinct weights in turn adding up to twice the
    // last-level cache; the short-row form against the three-row walk, switched in alternating rounds
    if (run_lowrank && wanted(ZARN_TYPE_F32)) {
        const int64_t wide = opt.quick ? 256 : 2048, rank = 64;
        const size_t per = (size_t) (wide * rank) * sizeof(float);
        const size_t count = opt.quick ? 4 : std::max((size_t) 16, 2 * llc / per);
        std::vector<std::unique_ptr<product>> ps;
        for (size_t i = 0; i < count; i++) {
            ps.push_back(std::make_unique<product>());
            if (!build_product(*ps.back(), ZARN_TYPE_F32, rank, wide, 1, pool, nth)) return 1;
        }
        auto sweep = [&] {
            for (auto & p : ps) zarn_graph_compute(p->graph, &p->plan);
        };
        std::vector<double> t_new, t_old;
        for (int r = 0; r < 2 * reps; r++) {
            t_new.push_back(bench_time_median(sweep, r == 0 ? 1 : 0, 3));
            zarn_cpu_f32_short_rows_force_off(true);
            t_old.push_back(bench_time_median(sweep, r == 0 ? 1 : 0, 3));
            zarn_cpu_f32_short_rows_force_off(false);
        }
        for (auto & p : ps) bench_keep(p->y->data);
        const double bytes = (double) (per * count);
        const double g_new = bytes / bench_median(t_new) / 1e9, g_old = bytes / bench_median(t_old) / 1e9;
        char label[160];
        snprintf(label, sizeof(label), "matmul f32 low-rank token %lldx%lldx1 (%zu weights) threads=%d  short-row form vs three-row walk",
                 (long long) wide, (long long) rank, count, nth);
        bench_print_line(label, g_new, g_old, "GB/s", g_old > 0 ? g_new / g_old : 0.0, 1.0);
        // the kernels alone on this thread over the chunks one of nw workers takes of each weight (the
        // product's chunks of rows, every nw-th of them), as a decode token on nw workers reads them
        for (const int nw : { 2, 4, 8, 15 }) {
            const int64_t nchunk = std::min<int64_t>(wide / 16, 4 * (int64_t) nw), nb = wide / 16;
            std::vector<float> out((size_t) wide);
            const float * mv = (const float *) ps[0]->y->src[1]->data;
            size_t read = 0;
            auto chunks = [&](bool fresh) {
                read = 0;
                for (auto & p : ps) {
                    const char * w = (const char *) p->w->data;
                    for (int64_t c = 0; c < nchunk; c += nw) {
                        const int64_t r0 = c * nb / nchunk * 16, r1 = (c + 1) * nb / nchunk * 16;
                        read += (size_t) (r1 - r0) * rank * sizeof(float);
                        if (fresh) {
                            zarn_vec_dot_rows_add_f32((int) rank, r1 - r0, out.data() + r0, nullptr, w + r0 * rank * 4, rank * 4, mv);
                            continue;
                        }
                        const int64_t len = (r1 - r0) / 3;
                        for (int64_t r = r0; r < r0 + len; r++) {
                            zarn_vec_dot3_f32((int) rank, &out[(size_t) r], (size_t) len, w + r * rank * 4, (size_t) len * rank * 4, mv);
                        }
                        for (int64_t r = r0 + 3 * len; r < r1; r++) {
                            zarn_vec_dot_f32((int) rank, &out[(size_t) r], 0, w + r * rank * 4, 0, mv, 0, 1);
                        }
                    }
                }
            };
            std::vector<double> k_new, k_old;
            for (int r = 0; r < 2 * reps; r++) {
                k_new.push_back(bench_time_median([&] { chunks(true); }, r == 0 ? 1 : 0, 3));
                k_old.push_back(bench_time_median([&] { chunks(false); }, r == 0 ? 1 : 0, 3));
            }
            bench_keep(out.data());
            const double kn = (double) read / bench_median(k_new) / 1e9, ko = (double) read / bench_median(k_old) / 1e9;
            snprintf(label, sizeof(label), "matmul f32 low-rank token %lldx%lld chunks of a worker of %d threads=1  short-row form vs three-row walk",
                     (long long) wide, (long long) rank, nw);
            bench_print_line(label, kn, ko, "GB/s", ko > 0 ? kn / ko : 0.0, 1.0);
        }
    }

    for (const zarn_type t : { ZARN_TYPE_F16, ZARN_TYPE_Q8_0 }) {
        if (!run_experts || !wanted(t)) continue;
        for (bool many : { false, true }) {
            run_expert_products(t, pool, nth, *rows1_ref, opt.quick, reps, many);
        }
    }
    // the many small experts' shape as q4_K weights in the repacking buffer, and the latent model's
    // shape as q8_0 there (where the layout choice gives q8_0 a layout, as a model load then keeps it)
    if (run_experts && wanted(ZARN_TYPE_Q4_K) && !opt.quick) {
        run_expert_products(ZARN_TYPE_Q4_K, pool, nth, *rows1_ref, opt.quick, reps, true, true);
    }
    if (run_experts && wanted(ZARN_TYPE_Q8_0) && !opt.quick) {
        run_expert_products(ZARN_TYPE_Q8_0, pool, nth, *rows1_ref, opt.quick, reps, false, true);
    }

    for (const zarn_type t : { ZARN_TYPE_F32, ZARN_TYPE_F16, ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_K }) {
        if (!run_prompt_experts || !wanted(t)) continue;
        run_expert_prompt(t, pool, nth, opt.quick, opt.quick ? 2 : 7);
        if (t == ZARN_TYPE_Q8_0) {
            run_expert_prompt(t, pool, nth, opt.quick, opt.quick ? 2 : 7, true);
        }
    }

    for (const zarn_type t : { ZARN_TYPE_F16, ZARN_TYPE_Q8_0 }) {
        if (!run_slots || !wanted(t)) continue;
        run_slot_kernels(t, opt.quick, reps);
    }

    // f16 as a model load keeps it (plain rows), q8_0 plain and where the layout choice gives it a
    // layout repacked (as a model load then keeps it), the K-quants repacked
    for (const zarn_type t : { ZARN_TYPE_F16, ZARN_TYPE_Q8_0, ZARN_TYPE_Q4_K, ZARN_TYPE_Q5_K, ZARN_TYPE_Q6_K }) {
        if (!run_token || !wanted(t)) continue;
        if (t == ZARN_TYPE_F16 || t == ZARN_TYPE_Q8_0) {
            run_token_products(t, true, pool, nth, *rows1_ref, opt.quick, reps);
        }
        if (t != ZARN_TYPE_F16) {
            run_token_products(t, false, pool, nth, *rows1_ref, opt.quick, reps);
        }
    }

    zarn_threadpool_free(pool);
    return 0;
}
