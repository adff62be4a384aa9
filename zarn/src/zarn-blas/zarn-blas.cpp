// The BLAS backend: MUL_MAT of large f32 activations and OUT_PROD through cblas_sgemm (OpenBLAS), cut
// into slices of output columns that the backend's own workers multiply with the library kept on one
// thread; other weight types are converted to f32 first by the same workers, except half-precision
// ones, which go through the CPU backend's own product where it has one, and the quantized ones the
// CPU backend multiplies in integer tiles, which it leaves to the CPU.
#define ZARN_FILE "zarn/src/zarn-blas/zarn-blas"
#include "zarn-blas.h"

#include "zarn-backend-impl.h"
#include "zarn-cpu.h"
#include "zarn-impl.h"

#include <cblas.h>
#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

zarn_guid k_blas_guid = { 0x12, 0xa8, 0xae, 0xf4, 0xc0, 0x1e, 0x61, 0x97,
                          0x8f, 0xeb, 0x33, 0x04, 0xa1, 0x33, 0x51, 0x2d };

// The calling thread's place among the workers of its backend: 0 for the caller, 1 + the worker's index
// for the others (at most n_threads - 1), so that a task may use a buffer of its thread.
thread_local int blas_worker_slot = 0;

// The workers of one backend. Between runs they sleep on a condition variable, so nothing spins beside
// the CPU backend's pool while it computes the rest of a graph (the library's own workers, left to
// themselves, spin for a while after every product and come in whatever count they were started with).
// Each run hands out tasks from one counter: a worker the machine delays leaves its share to the others,
// and one that wakes after the run has ended stays out of it. Touched by the backend's caller only.
class blas_workers {
  public:
    blas_workers() = default;
    blas_workers(const blas_workers &) = delete;
    blas_workers & operator=(const blas_workers &) = delete;

    ~blas_workers() {
        {
            std::lock_guard<std::mutex> lk(m);
            stop = true;
        }
        wake.notify_all();
        for (std::thread & t : threads) {
            t.join();
        }
    }

    // task(i) for every i in [0, n_tasks) on up to n_threads threads, the caller one of them; returns once
    // all are done. With no thread to be had the caller does them all.
    void run(int n_threads, int64_t n_tasks, const std::function<void(int64_t)> & task) {
        const int n_helpers = (int) std::min<int64_t>(n_threads, n_tasks) - 1;
        while ((int) threads.size() < n_helpers) {
            try {
                const int id = (int) threads.size();
                threads.emplace_back([this, id] { work(id); });
            } catch (...) {
                break; // no thread or no memory to be had: fewer helpers
            }
        }
        const int n_wanted = std::max(0, std::min(n_helpers, (int) threads.size()));
        if (n_wanted == 0) {
            for (int64_t i = 0; i < n_tasks; i++) {
                task(i);
            }
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m);
            cur_task    = &task;
            cur_n_tasks = n_tasks;
            next.store(0, std::memory_order_relaxed);
            cur_wanted = n_wanted;
            finished   = false;
            generation++;
        }
        wake.notify_all();
        take(task, n_tasks);
        std::unique_lock<std::mutex> lk(m);
        // every task is taken; those taken by workers are done once no worker is inside
        done.wait(lk, [&] { return n_inside == 0; });
        finished = true;
        cur_task = nullptr;
    }

  private:
    void take(const std::function<void(int64_t)> & task, int64_t n_tasks) {
        for (int64_t i = next.fetch_add(1, std::memory_order_relaxed); i < n_tasks;
             i = next.fetch_add(1, std::memory_order_relaxed)) {
            task(i);
        }
    }

    void work(int id) {
        blas_worker_slot = id + 1;
        uint64_t seen = 0;
        std::unique_lock<std::mutex> lk(m);
        for (;;) {
            wake.wait(lk, [&] { return stop || (generation != seen && id < cur_wanted && !finished); });
            if (stop) {
                return;
            }
            seen = generation;
            n_inside++;
            const std::function<void(int64_t)> * task = cur_task;
            const int64_t n_tasks = cur_n_tasks;
            lk.unlock();
            take(*task, n_tasks);
            lk.lock();
            if (--n_inside == 0) {
                done.notify_one();
            }
        }
    }

    // guarded by m
    std::mutex                                m;
    std::condition_variable                   wake, done;
    const std::function<void(int64_t)> *      cur_task    = nullptr;
    int64_t                                   cur_n_tasks = 0;
    int                                       cur_wanted  = 0;
    int                                       n_inside    = 0;
    uint64_t                                  generation  = 0;
    bool                                      finished    = true;
    bool                                      stop        = false;
    // the run's ticket counter
    std::atomic<int64_t>                      next{ 0 };
    // caller only
    std::vector<std::thread>                  threads;
};

struct zarn_backend_blas_context {
    int                     n_threads = 4;
    zarn_threadpool_t       cpu_pool  = nullptr; // paused while this backend multiplies
    std::unique_ptr<char[]> work_data;
    size_t                  work_size = 0;
    blas_workers            workers;
};

// The process the library was loaded in: a child forked from it without exec has the library's
// records of workers it does not have, and locks they may have held at the fork.
const pid_t k_load_pid = getpid();

// The library multiplies on its calling thread only; the workers above are the backend's threads.
// Before the first product of the process, the workers the library started with the process (one
// per CPU, each spinning for a while after its start) are ended through its own shutdown entry, when
// it has one; a later caller that asks the library itself for more threads gets them started again
// on its first product. Never in a forked child: ending workers that are not there waits on locks
// nobody will release. Also when a backend is made: the startup workers yield in a loop for about a
// tenth of a second, and a context whose graphs never multiply here would have them beside its first
// graphs (a small model's first tokens ran on six processors' time at one thread).
void blas_keep_library_on_caller() {
    static std::once_flag once;
    std::call_once(once, [] {
        openblas_set_num_threads(1);
        auto shutdown = (int (*)(void)) dlsym(RTLD_DEFAULT, "blas_thread_shutdown_");
        if (shutdown != nullptr && getpid() == k_load_pid) {
            shutdown();
        }
    });
    if (openblas_get_num_threads() != 1) {
        openblas_set_num_threads(1);
    }
}

// Whether the library runs 512-bit kernels on this processor. Where it runs narrower ones (its Haswell
// kernels on a Zen 5 core, which it does not know) the CPU's own 512-bit product multiplied f32 weights
// 1.6-2.7 times as fast; where it runs its own 512-bit kernels it keeps them.
bool blas_kernels_are_512_bits() {
    static const bool wide = [] {
        const char * core = openblas_get_corename();
        for (const char * name : { "skylakex", "cooperlake", "sapphirerapids" }) {
            if (core != nullptr && strcasecmp(core, name) == 0) {
                return true;
            }
        }
        return false;
    }();
    return wide;
}

// Slices of `n` output columns for n_threads workers over n_planes planes: about three per worker so a
// delayed one leaves little behind, whole multiples of 16 columns, and at least 64 columns each, as a
// product's packing of the other operand is repeated per slice.
int64_t blas_slice_width(int64_t n, int64_t n_planes, int n_threads) {
    if (n_threads <= 1) {
        return std::max<int64_t>(1, n);
    }
    const int64_t want_slices = std::max<int64_t>(1, (3 * (int64_t) n_threads + n_planes - 1) / n_planes);
    int64_t width = (n + want_slices - 1) / want_slices;
    width = (width + 15) / 16 * 16;
    return std::max<int64_t>(1, std::min(n, std::max<int64_t>(width, 64)));
}

// Blocks of `m` activation rows for the column slices of one product: one, unless the slices of all
// planes leave workers idle (a narrow weight over a long prompt), then enough blocks of at least 64
// rows for about three tasks per worker.
int64_t blas_row_blocks(int64_t m, int64_t n_tasks, int n_threads) {
    if (n_threads <= 1 || n_tasks >= 2 * (int64_t) n_threads) {
        return 1;
    }
    const int64_t want = (3 * (int64_t) n_threads + n_tasks - 1) / n_tasks;
    return std::max<int64_t>(1, std::min(want, m / 64));
}

std::atomic<bool> g_split_old{ false };

// How an sgemm product's output is cut into tasks: slices of the weight rows (the output columns),
// each a whole number of 16-column units (even: all `width` wide but the last), times blocks of the
// activation rows.
struct blas_split {
    int64_t n_slices = 1, n_blocks = 1, width = 1, units = 1;
    bool    even = false; // slices of whole units spread evenly, instead of all `width` wide
    bool    own  = false; // each task widens its weight rows into a buffer of its thread, whatever the blocks

    int64_t col0(int64_t n, int64_t i) const { return even ? std::min(n, i * units / n_slices * 16) : i * width; }
    int64_t col1(int64_t n, int64_t i) const { return even ? std::min(n, (i + 1) * units / n_slices * 16) : std::min(n, (i + 1) * width); }
};

// The split of an `n`-column product over `m` activation rows and `n_planes` planes. The one above (slices
// of blas_slice_width, blocks only where they are too few) packs all the activation rows once per slice:
// on many threads its narrow slices spend more on that than on the product (a 2048-column weight over 512
// rows in 32 slices of 64 on 15 threads), and their count is a poor multiple of the workers (32 tasks in
// three rounds of 15). A split of slices and row blocks in a few whole rounds replaces it where the
// estimate below puts it well ahead: per task the product, the packing of its activation rows (about 8
// multiply-adds a value) and the packing of its weight rows (`weight_cost` a value, with the widening of
// a half-precision one), as measured on one thread; the tasks taken in rounds of n_threads, the last
// round's stragglers a third of a task more.
blas_split blas_choose_split(int64_t n, int64_t m, int64_t n_planes, int n_threads, double weight_cost,
                             bool may_block) {
    blas_split cur;
    cur.width    = blas_slice_width(n, n_planes, n_threads);
    cur.n_slices = (n + cur.width - 1) / cur.width;
    cur.n_blocks = blas_row_blocks(m, cur.n_slices * n_planes, n_threads);
    const int64_t units = (n + 15) / 16;
    blas_split best = cur;
    if (n_threads <= 1 || !may_block || g_split_old.load(std::memory_order_relaxed)) {
        return cur;
    }
    const auto cost = [&](int64_t wmax, int64_t s, int64_t b) {
        const int64_t rmax = (m + b - 1) / b, rounds = (s * b * n_planes + n_threads - 1) / n_threads;
        return ((double) rounds + 0.3) * ((double) wmax * (double) rmax + 8.0 * (double) rmax + weight_cost * (double) wmax);
    };
    const double cur_cost = cost(cur.width, cur.n_slices, cur.n_blocks);
    double best_cost = cur_cost;
    const int64_t max_blocks = std::max<int64_t>(1, m / 64);
    // two to four tasks a worker, so that a delayed worker leaves little behind
    for (int64_t b = 1; b <= max_blocks; b++) {
        const int64_t per_slice = b * n_planes;
        const int64_t s0 = std::max<int64_t>(1, (2 * (int64_t) n_threads + per_slice - 1) / per_slice);
        const int64_t s1 = std::min(units, 4 * (int64_t) n_threads / per_slice);
        for (int64_t s = s0; s <= s1; s++) {
            const int64_t wmax = std::min(n, (units + s - 1) / s * 16);
            const double c = cost(wmax, s, b);
            if (c < best_cost) {
                best_cost = c;
                best.n_slices = s;
                best.n_blocks = b;
                best.units    = units;
                best.width    = wmax;
                best.even     = true;
                best.own      = true;
            }
        }
    }
    // only well ahead: near the old split, keep it
    return best_cost < 0.9 * cur_cost ? best : cur;
}

// Half and brain-float rows through the CPU backend's wide conversions (exact, as the type's own).
void blas_f16_rows(const void * x, float * y, int64_t n) {
    zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) x, y, n);
}

void blas_bf16_rows(const void * x, float * y, int64_t n) {
    zarn_cpu_bf16_to_fp32((const zarn_bf16_t *) x, y, n);
}

// The backend's work buffer, at least `size` bytes.
char * blas_work(zarn_backend_blas_context * ctx, size_t size) {
    if (ctx->work_size < size) {
        ctx->work_data.reset(new (std::nothrow) char[size]);
        if (!ctx->work_data) {
            ctx->work_size = 0;
            ZARN_ABORT("zarn_backend_blas_mul_mat: cannot allocate %zu bytes of work buffer", size);
        }
        ctx->work_size = size;
    }
    return ctx->work_data.get();
}

// Half-precision or f32 weights through the CPU backend's own wide product: the activations are laid
// out once for all slices, and each task widens (or copies) its weight rows a block at a time into a
// buffer that stays in cache, so there is no f32 copy of the weights and no packing of the activations
// per slice. Slices as for the sgemm, in whole panels of 32 rows.
template <typename TW>
void blas_mul_mat_wide(zarn_backend_blas_context * ctx, struct zarn_tensor * dst, int n_threads) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t r2 = ne12 / ne02, r3 = ne13 / ne03;
    (void) ne03;
    int64_t width = blas_slice_width(ne01, ne12 * ne13, n_threads);
    width = std::min(ne01, (width + 31) / 32 * 32);
    const int64_t n_slices = (ne01 + width - 1) / width;
    const int64_t want_blocks = blas_row_blocks(ne11, n_slices * ne12 * ne13, n_threads);
    // blocks in whole groups of the laid-out rows, so no group is multiplied twice
    constexpr int64_t NR = ZARN_F16_F32_GEMM_NR;
    const int64_t block = ((ne11 + want_blocks - 1) / want_blocks + NR - 1) / NR * NR;
    const int64_t n_blocks = (ne11 + block - 1) / block;
    // the activation rows of every plane laid out in parts of k once, by all workers, for all slices
    const int64_t n_planes = ne12 * ne13, plane_size = zarn_cpu_f16_f32_gemm_rows_size(ne10, ne11);
    float * xp = (float *) blas_work(ctx, (size_t) (n_planes * plane_size) * sizeof(float));
    const int64_t pack_rows = 4 * NR, pack_tasks = (ne11 + pack_rows - 1) / pack_rows;
    const std::function<void(int64_t)> pack = [&](int64_t t) {
        const int64_t plane = t / pack_tasks, j0 = t % pack_tasks * pack_rows;
        const float * x = (const float *) ((const char *) src1->data + (plane % ne12) * src1->nb[2] + (plane / ne12) * src1->nb[3]);
        zarn_cpu_f16_f32_gemm_pack_rows(ne10, x, ne10, ne11, j0, std::min(pack_rows, ne11 - j0), xp + plane * plane_size);
    };
    ctx->workers.run(n_threads, n_planes * pack_tasks, pack);
    const std::function<void(int64_t)> product = [&](int64_t t) {
        const int64_t slice = t % n_slices, plane = t / n_slices / n_blocks;
        const int64_t b0 = (t / n_slices) % n_blocks * block, nb = std::min(block, ne11 - b0);
        const int64_t i12 = plane % ne12, i13 = plane / ne12;
        const int64_t c0 = slice * width, nc = std::min(width, ne01 - c0);
        const auto * w = (const TW *) ((const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3] +
                                       c0 * src0->nb[1]);
        float * d = (float *) ((char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3] + b0 * dst->nb[1]) + c0;
        const int64_t ldw = (int64_t) (src0->nb[1] / sizeof(TW)), ldd = (int64_t) (dst->nb[1] / sizeof(float));
        if constexpr (std::is_same_v<TW, float>) {
            zarn_cpu_f32_f32_gemm(ne00, w, ldw, nc, xp + plane * plane_size, ne11, b0, nb, d, ldd);
        } else {
            zarn_cpu_f16_f32_gemm(ne00, w, ldw, nc, xp + plane * plane_size, ne11, b0, nb, d, ldd);
        }
    };
    ctx->workers.run(n_threads, n_slices * n_blocks * ne12 * ne13, product);
}

void blas_mul_mat(zarn_backend_blas_context * ctx, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const enum zarn_type type = src0->type;

    ZARN_ASSERT(ne0 == ne01);
    ZARN_ASSERT(ne1 == ne11);
    ZARN_ASSERT(ne2 == ne12);
    ZARN_ASSERT(ne3 == ne13);
    ZARN_ASSERT(nb00 == zarn_type_size(type));
    ZARN_ASSERT(nb10 == zarn_type_size(src1->type));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);

    const int n_threads = std::max(1, ctx->n_threads);
    // half-precision weights through the CPU's own product wherever it has one: no f32 copy of the
    // weights, and on several threads no packing of the activations per slice; f32 weights too, where
    // that product is 512 bits wide and the library's kernels are narrower
    if (type == ZARN_TYPE_F16 && zarn_cpu_has_f16_f32_gemm()) {
        blas_mul_mat_wide<zarn_fp16_t>(ctx, dst, n_threads);
        return;
    }
    if (type == ZARN_TYPE_F32 && zarn_cpu_has_f16_f32_gemm() && !blas_kernels_are_512_bits()) {
        blas_mul_mat_wide<float>(ctx, dst, n_threads);
        return;
    }

    const int64_t ne_plane = ne01 * ne00;
    const zarn_to_float_t to_float = type == ZARN_TYPE_F32    ? nullptr
                                     : type == ZARN_TYPE_F16  ? blas_f16_rows
                                     : type == ZARN_TYPE_BF16 ? blas_bf16_rows
                                                              : zarn_get_type_traits(type)->to_float;
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    // slices of the weight rows (the output columns) of every activation plane, and blocks of its rows
    const double weight_cost = type == ZARN_TYPE_F32 ? 16.0 : type == ZARN_TYPE_F16 || type == ZARN_TYPE_BF16 ? 31.0 : 45.0;
    const blas_split split = blas_choose_split(ne01, ne11, ne12 * ne13, n_threads, weight_cost, r2 == 1 && r3 == 1);
    const int64_t n_slices = split.n_slices, n_blocks = split.n_blocks;
    const int64_t block = (ne11 + n_blocks - 1) / n_blocks;
    // with one activation plane per weight plane and one block of its rows, each slice converts its
    // own weight rows just before it multiplies them, while they are still in cache, as does each task
    // of a split of its own into a buffer of its thread; planes that share a weight plane, or slices that
    // several blocks multiply, have every row converted first
    const bool own = to_float != nullptr && split.own;
    const bool convert_in_slices = to_float != nullptr && r2 == 1 && r3 == 1 && n_blocks == 1 && !own;
    // a split of its own: a buffer of the widest slice for each thread the run may take
    const size_t own_size = (size_t) (split.width * ne00);
    const size_t desired = type == ZARN_TYPE_F32 ? 0
                           : own                 ? (size_t) n_threads * own_size * sizeof(float)
                                                 : (size_t) (ne03 * ne02 * ne_plane) * sizeof(float);
    char * wdata = blas_work(ctx, desired);
    if (to_float != nullptr && !convert_in_slices && !own) {
        // every weight row of every plane, in tasks of whole rows of at least 4096 values
        const int64_t n_rows = ne01 * ne02 * ne03;
        const int64_t min_rows = std::max<int64_t>(1, 4096 / ne00);
        const int64_t rows_per_task = std::max(min_rows, (n_rows + 4 * n_threads - 1) / (4 * n_threads));
        const std::function<void(int64_t)> convert = [&](int64_t t) {
            const int64_t r1 = std::min(n_rows, (t + 1) * rows_per_task);
            for (int64_t r = t * rows_per_task; r < r1; r++) {
                const int64_t i01 = r % ne01, i02 = (r / ne01) % ne02, i03 = r / (ne01 * ne02);
                to_float((const char *) src0->data + i01 * nb01 + i02 * nb02 + i03 * nb03, (float *) wdata + r * ne00, ne00);
            }
        };
        ctx->workers.run(n_threads, (n_rows + rows_per_task - 1) / rows_per_task, convert);
    }

    blas_keep_library_on_caller();
    const std::function<void(int64_t)> product = [&](int64_t t) {
        const int64_t slice = t % n_slices, plane = t / n_slices / n_blocks;
        const int64_t b0 = (t / n_slices) % n_blocks * block, nb = std::min(block, ne11 - b0);
        const int64_t i12 = plane % ne12, i13 = plane / ne12;
        const int64_t i03 = i13 / r3;
        const int64_t i02 = i12 / r2;
        const int64_t c0 = split.col0(ne01, slice), nc = split.col1(ne01, slice) - c0;
        if (nc <= 0 || nb <= 0) {
            return;
        }
        float * converted = nullptr;
        if (own) {
            converted = (float *) wdata + (size_t) blas_worker_slot * own_size;
        } else if (to_float != nullptr) {
            converted = (float *) (wdata + (size_t) ((i03 * ne02 + i02) * ne_plane + c0 * ne00) * sizeof(float));
        }
        if (convert_in_slices || own) {
            const char * rows = (const char *) src0->data + i02 * nb02 + i03 * nb03 + c0 * nb01;
            for (int64_t i = 0; i < nc; i++) {
                to_float(rows + i * nb01, converted + i * ne00, ne00);
            }
        }
        const float * x = to_float == nullptr
                              ? (const float *) ((const char *) src0->data + i02 * nb02 + i03 * nb03 + c0 * nb01)
                              : converted;
        const float * y = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13) + b0 * ne10;
        float * d = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3 + b0 * nb1) + c0;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (blasint) nb, (blasint) nc, (blasint) ne10, 1.0f, y,
                    (blasint) ne10, x, (blasint) ne00, 0.0f, d, (blasint) (nb1 / sizeof(float)));
    };
    ctx->workers.run(n_threads, n_slices * n_blocks * ne12 * ne13, product);
}

void blas_out_prod(zarn_backend_blas_context * ctx, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(ne0 == ne00);
    ZARN_ASSERT(ne1 == ne10);
    ZARN_ASSERT(ne2 == ne02);
    ZARN_ASSERT(ne02 == ne12);
    ZARN_ASSERT(ne3 == ne13);
    ZARN_ASSERT(ne03 == ne13);
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(dst->nb[0] == sizeof(float));

    const blasint n = (blasint) ne00;
    const blasint k = (blasint) ne01;
    const blasint m = (blasint) ne10;
    CBLAS_TRANSPOSE trans_a;
    blasint lda;
    if (zarn_is_transposed(src1)) {
        trans_a = CblasNoTrans;
        lda = k;
    } else {
        trans_a = CblasTrans;
        lda = m;
    }
    // slices of the n output columns
    const int n_threads = std::max(1, ctx->n_threads);
    const int64_t width = blas_slice_width(n, 1, n_threads);
    blas_keep_library_on_caller();
    const std::function<void(int64_t)> product = [&](int64_t t) {
        const int64_t c0 = t * width;
        const blasint nc = (blasint) std::min<int64_t>(width, n - c0);
        cblas_sgemm(CblasRowMajor, trans_a, CblasNoTrans, m, nc, k, 1.0f, (const float *) src1->data, lda,
                    (const float *) src0->data + c0, n, 0.0f, (float *) dst->data + c0, n);
    };
    ctx->workers.run(n_threads, (n + width - 1) / width, product);
}

const char * zarn_backend_blas_get_name(zarn_backend_t backend) {
    (void) backend;
    return "BLAS";
}

void zarn_backend_blas_free(zarn_backend_t backend) {
    delete (zarn_backend_blas_context *) backend->context;
    delete backend;
}

enum zarn_status zarn_backend_blas_graph_compute(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    auto * ctx = (zarn_backend_blas_context *) backend->context;
    bool paused = false;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node = cgraph->nodes[i];
        if ((node->flags & ZARN_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        if (!paused && ctx->cpu_pool != nullptr && (node->op == ZARN_OP_MUL_MAT || node->op == ZARN_OP_OUT_PROD)) {
            // a prompt's products here last less than the CPU workers' poll: left polling they would
            // spin beside this backend's threads through every one of them
            zarn_threadpool_pause(ctx->cpu_pool);
            paused = true;
        }
        switch (node->op) {
            case ZARN_OP_NONE:
            case ZARN_OP_RESHAPE:
            case ZARN_OP_VIEW:
            case ZARN_OP_PERMUTE:
            case ZARN_OP_TRANSPOSE:
                break;
            case ZARN_OP_MUL_MAT:
                blas_mul_mat(ctx, node);
                break;
            case ZARN_OP_OUT_PROD:
                blas_out_prod(ctx, node);
                break;
            default:
                ZARN_ABORT("%s: unsupported op %s\n", "zarn_backend_blas_graph_compute", zarn_op_desc(node));
        }
    }
    return ZARN_STATUS_SUCCESS;
}

const struct zarn_backend_i blas_backend_i = {
    /* .get_name            = */ zarn_backend_blas_get_name,
    /* .free                = */ zarn_backend_blas_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ zarn_backend_blas_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// ---------------------------------------------------------------------------------------------
// Device

const char * zarn_backend_blas_device_get_name(zarn_backend_dev_t dev) {
    (void) dev;
    return "BLAS";
}

const char * zarn_backend_blas_device_get_description(zarn_backend_dev_t dev) {
    (void) dev;
    return "OpenBLAS";
}

void zarn_backend_blas_device_get_memory(zarn_backend_dev_t dev, size_t * free, size_t * total) {
    (void) dev;
    *free = 0;
    *total = 0;
}

enum zarn_backend_dev_type zarn_backend_blas_device_get_type(zarn_backend_dev_t dev) {
    (void) dev;
    return ZARN_BACKEND_DEVICE_TYPE_ACCEL;
}

void zarn_backend_blas_device_get_props(zarn_backend_dev_t dev, struct zarn_backend_dev_props * props) {
    props->name        = zarn_backend_blas_device_get_name(dev);
    props->description = zarn_backend_blas_device_get_description(dev);
    props->memory_free  = 0;
    props->memory_total = 0;
    props->type        = zarn_backend_blas_device_get_type(dev);
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
}

zarn_backend_t zarn_backend_blas_device_init_backend(zarn_backend_dev_t dev, const char * params) {
    (void) dev;
    (void) params;
    return zarn_backend_blas_init();
}

zarn_backend_buffer_type_t zarn_backend_blas_device_get_buffer_type(zarn_backend_dev_t dev) {
    (void) dev;
    return zarn_backend_cpu_buffer_type();
}

zarn_backend_buffer_t zarn_backend_blas_device_buffer_from_host_ptr(zarn_backend_dev_t dev, void * ptr, size_t size,
                                                                     size_t max_tensor_size) {
    (void) dev;
    (void) max_tensor_size;
    return zarn_backend_cpu_buffer_from_ptr(ptr, size);
}

std::atomic<int> g_narrow_products{ ZARN_BLAS_NARROW_DEFAULT };

bool zarn_backend_blas_device_supports_op(zarn_backend_dev_t dev, const struct zarn_tensor * op) {
    (void) dev;
    const struct zarn_tensor * src0 = op->src[0];
    const struct zarn_tensor * src1 = op->src[1];
    switch (op->op) {
        case ZARN_OP_NONE:
        case ZARN_OP_RESHAPE:
        case ZARN_OP_VIEW:
        case ZARN_OP_PERMUTE:
        case ZARN_OP_TRANSPOSE:
            return true;
        case ZARN_OP_MUL_MAT: {
            if (zarn_get_op_params_i32(op, 1) == 1) {
                return false; // the Hadamard hint: not a plain product
            }
            // only products large enough to pay for the hand-over
            const int64_t min_batch = 32;
            if (!zarn_is_contiguous(src0) || !zarn_is_contiguous(src1) || src1->type != ZARN_TYPE_F32 ||
                op->ne[0] < min_batch || op->ne[1] < min_batch || src1->ne[0] < min_batch) {
                return false;
            }
            // weights this backend would read in another layout than their type's (a repacked image)
            if (src0->buffer != nullptr && !zarn_backend_buft_is_host(src0->buffer->buft)) {
                return false;
            }
            // a weight of at most 128 values on a side (a recurrent layer's low-rank path): f32 and f16
            // ones stay with the CPU, whose products take them faster (f16 ones widened once) and where
            // the graph stays in one piece (each piece here pauses and wakes the CPU's pool: a 15-thread
            // rwkv7 prompt ran 1.3 times as fast)
            if (src0->ne[0] <= 128 || src0->ne[1] <= 128) {
                const int where = g_narrow_products.load(std::memory_order_relaxed);
                const bool cpu_takes = src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16;
                if (where == ZARN_BLAS_NARROW_CPU || (where == ZARN_BLAS_NARROW_DEFAULT && cpu_takes)) {
                    return false;
                }
            }
            // quantized weights the CPU meets in integer tiles: those run well ahead of converting the
            // weights for an sgemm
            if (zarn_cpu_mul_mat_runs_int_tiles(op)) {
                return false;
            }
            return src0->type == ZARN_TYPE_F32 || zarn_get_type_traits(src0->type)->to_float != nullptr;
        }
        case ZARN_OP_OUT_PROD:
            // as for products, only those large enough to pay for the hand-over: an adapter's one-token
            // term (one column, rank-wide) is the CPU's
            if (op->ne[0] < 32 || op->ne[1] < 32 || src0->ne[1] < 32) {
                return false;
            }
            return src0->type == ZARN_TYPE_F32 && src1->type == ZARN_TYPE_F32 && zarn_is_matrix(src0) &&
                   zarn_is_matrix(src1) && zarn_is_contiguous(src0) &&
                   (zarn_is_contiguous(src1) || zarn_is_transposed(src1));
        default:
            return false;
    }
}

bool zarn_backend_blas_device_supports_buft(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft) {
    (void) dev;
    return zarn_backend_buft_is_host(buft);
}

const struct zarn_backend_device_i zarn_backend_blas_device_i = {
    /* .get_name             = */ zarn_backend_blas_device_get_name,
    /* .get_description      = */ zarn_backend_blas_device_get_description,
    /* .get_memory           = */ zarn_backend_blas_device_get_memory,
    /* .get_type             = */ zarn_backend_blas_device_get_type,
    /* .get_props            = */ zarn_backend_blas_device_get_props,
    /* .init_backend         = */ zarn_backend_blas_device_init_backend,
    /* .get_buffer_type      = */ zarn_backend_blas_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ zarn_backend_blas_device_buffer_from_host_ptr,
    /* .supports_op          = */ zarn_backend_blas_device_supports_op,
    /* .supports_buft        = */ zarn_backend_blas_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---------------------------------------------------------------------------------------------
// Registry

const char * zarn_backend_blas_reg_get_name(zarn_backend_reg_t reg) {
    (void) reg;
    return "BLAS";
}

size_t zarn_backend_blas_reg_get_device_count(zarn_backend_reg_t reg) {
    (void) reg;
    return 1;
}

zarn_backend_dev_t zarn_backend_blas_reg_get_device(zarn_backend_reg_t reg, size_t index) {
    ZARN_ASSERT(index == 0);
    static struct zarn_backend_device device = {
        /* .iface   = */ zarn_backend_blas_device_i,
        /* .reg     = */ reg,
        /* .context = */ nullptr,
    };
    return &device;
}

void * zarn_backend_blas_get_proc_address(zarn_backend_reg_t reg, const char * name) {
    (void) reg;
    if (strcmp(name, "zarn_backend_set_n_threads") == 0) {
        return (void *) zarn_backend_blas_set_n_threads;
    }
    if (strcmp(name, "zarn_backend_blas_set_threadpool") == 0) {
        return (void *) zarn_backend_blas_set_threadpool;
    }
    return nullptr;
}

const struct zarn_backend_reg_i zarn_backend_blas_reg_i = {
    /* .get_name         = */ zarn_backend_blas_reg_get_name,
    /* .get_device_count = */ zarn_backend_blas_reg_get_device_count,
    /* .get_device       = */ zarn_backend_blas_reg_get_device,
    /* .get_proc_address = */ zarn_backend_blas_get_proc_address,
};

} // namespace

zarn_backend_reg_t zarn_backend_blas_reg(void) {
    static struct zarn_backend_reg reg = {
        /* .api_version = */ ZARN_BACKEND_API_VERSION,
        /* .iface       = */ zarn_backend_blas_reg_i,
        /* .context     = */ nullptr,
    };
    return &reg;
}

zarn_backend_t zarn_backend_blas_init(void) {
    auto * ctx = new (std::nothrow) zarn_backend_blas_context();
    auto * backend = ctx == nullptr ? nullptr : new (std::nothrow) zarn_backend();
    if (backend == nullptr) {
        delete ctx;
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_blas_init: cannot allocate the backend\n");
        return nullptr;
    }
    blas_keep_library_on_caller();
    backend->guid    = &k_blas_guid;
    backend->iface   = blas_backend_i;
    backend->device  = zarn_backend_reg_dev_get(zarn_backend_blas_reg(), 0);
    backend->context = ctx;
    return backend;
}

bool zarn_backend_is_blas(zarn_backend_t backend) {
    return backend != nullptr && zarn_guid_matches(backend->guid, &k_blas_guid);
}

void zarn_backend_blas_set_n_threads(zarn_backend_t backend_blas, int n_threads) {
    ZARN_ASSERT(zarn_backend_is_blas(backend_blas));
    ((zarn_backend_blas_context *) backend_blas->context)->n_threads = std::max(1, n_threads);
}

void zarn_backend_blas_set_threadpool(zarn_backend_t backend_blas, zarn_threadpool_t threadpool) {
    ZARN_ASSERT(zarn_backend_is_blas(backend_blas));
    ((zarn_backend_blas_context *) backend_blas->context)->cpu_pool = threadpool;
}

void zarn_backend_blas_narrow_products(enum zarn_blas_narrow where) {
    g_narrow_products.store((int) where, std::memory_order_relaxed);
}

void zarn_backend_blas_split_force_old(bool old) {
    g_split_old.store(old, std::memory_order_relaxed);
}
