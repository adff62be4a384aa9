// The matrix-multiplication driver: MUL_MAT and MUL_MAT_ID, run by all workers together.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include "claims.h"
#include "cpu-features.h"
#include "cpu-forms.h"
#include "ops-shape.h"
#include "repack.h"
#include "row-product.h"
#include "traits.h"
#include "quants.h"
#include "vec.h"
#include "sgemm/sgemm.h"
#include "zarn-backend-impl.h"
#include "zarn-cpu.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace {

// Results of one block of weight rows, gathered before one copy into the result column.
constexpr int k_block = 16;

// Chunks per worker of a product with one activation row.
constexpr int k_row_chunks_per_worker = 4;

// The largest weight plane of a per-head product whose lines are prefetched ahead of it.
constexpr size_t k_prefetch_plane_max = 64 << 10;

struct row_mapping {
    int32_t slot;
    int32_t token;
};

const struct zarn_type_traits_cpu * checked_traits(enum zarn_type type) {
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(type);
    if (traits->vec_dot == nullptr) {
        ZARN_ABORT("zarn_compute_forward_mul_mat: no dot-product kernel for %s", zarn_type_name(type));
    }
    return traits;
}

// Converts every activation row into vdt, each worker its own slice of blocks of every row; the row
// (i11, i12, i13) lands at (i11 + i12*ne11 + i13*ne12*ne11) * row_size(vdt, ne10).
void convert_activations(const struct zarn_compute_params * params, const struct zarn_tensor * src1,
                         enum zarn_type vdt, void * wdata) {
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(vdt)->from_float;
    if (from_float == nullptr) {
        ZARN_ABORT("zarn_compute_forward_mul_mat: no converter into %s", zarn_type_name(vdt));
    }
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const size_t  nb10 = src1->nb[0], nb11 = src1->nb[1], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const int64_t bs = zarn_blck_size(vdt);
    const size_t  ts = zarn_type_size(vdt);
    const size_t  rs = zarn_row_size(vdt, ne10);
    const int ith = params->ith;
    const int nth = params->nth;
    const int64_t start = (ne10 * ith / bs) / nth;
    const int64_t end   = (ne10 * (ith + 1) / bs) / nth;
    if (end <= start) {
        return;
    }
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 0; i11 < ne11; i11++) {
                const float * src = (const float *) ((const char *) src1->data + i13 * nb13 + i12 * nb12 + i11 * nb11 +
                                                     start * bs * nb10);
                char * dst = (char *) wdata + (i11 + i12 * ne11 + i13 * ne12 * ne11) * rs + start * ts;
                from_float(src, dst, (end - start) * bs);
            }
        }
    }
}

// Chunks over nr0 weight rows and nr1 activation rows. Weight rows go in whole blocks of k_block,
// spread evenly over the chunks, so no chunk is more than one block longer than another.
struct chunking {
    int64_t nr0, nr1, nchunk0, nchunk1, dr1;

    chunking(int64_t nr0_, int64_t nr1_, int nth) : nr0(nr0_), nr1(nr1_) {
        if (nr1 == 1) {
            // one activation row: a few even chunks per worker, taken from the shared counter, so a
            // worker that loses its core for a while holds the others up by one chunk at most; one
            // worker walks all rows in one chunk (each chunk starts its streams cold: a 2048 x 256 q8_0
            // product read 1.25 times as fast in one chunk as in four)
            nchunk0 = nth == 1 ? 1 : std::min<int64_t>((nr0 + k_block - 1) / k_block, (int64_t) nth * k_row_chunks_per_worker);
            nchunk1 = 1;
        } else {
            const int64_t size = nr0 == 1 ? 64 : 16;
            nchunk0 = (nr0 + size - 1) / size;
            nchunk1 = (nr1 + size - 1) / size;
            // too few chunks to balance: split the longer side into nth parts
            if (nchunk0 * nchunk1 < 4 * (int64_t) nth) {
                nchunk0 = nr0 > nr1 ? nth : 1;
                nchunk1 = nr0 > nr1 ? 1 : nth;
            }
        }
        dr1 = (nr1 + nchunk1 - 1) / nchunk1;
    }

    // weight rows [start, end) of chunk c along the first side
    void rows0(int64_t c, int64_t & start, int64_t & end) const {
        const int64_t nb = (nr0 + k_block - 1) / k_block;
        start = std::min(nr0, c * nb / nchunk0 * k_block);
        end   = std::min(nr0, (c + 1) * nb / nchunk0 * k_block);
    }
};

struct mul_mat_args {
    const struct zarn_tensor * src0;
    const struct zarn_tensor * src1;
    struct zarn_tensor *       dst;
    zarn_vec_dot_t             vec_dot;
    int64_t                    nrows_per_dot;
    const char *               act_base;   // activation rows: src1's data or the converted copy
    bool                       act_packed; // rows at (i11 + i12*ne11 + i13*ne12*ne11) * rs
    size_t                     act_rs;     // row size of the activation type for ne10 values
    size_t                     act_stride; // stride between activation rows for multi-row kernels
};

// The walk of one activation row over many weight rows: `rows` rows far apart at a time (two where the
// processor's walk takes two and the chosen form has such a kernel, else eight or four where it has
// such a kernel, else three), or none.
struct row_walk {
    zarn_vec_dot3_t  many = nullptr;
    int64_t          rows = 0;
    zarn_vec_dot3_t  four = nullptr;  // with eight rows: the four-row walk of ranges too short for eight streams
    zarn_vec_walk2_t range = nullptr; // with two rows: the whole range's two streams in one call, where the form has it
};

// The least rows of each of eight streams: shorter ones (the last small chunks of a product shared
// among many workers) end before their lines asked for ahead arrive, and go four at a time.
constexpr int64_t k_walk8_min_stream_rows = 8;

std::atomic<bool> g_range_walk_off { false };

row_walk row_walk_of(enum zarn_type type) {
    if (const zarn_vec_dot3_t two = zarn_cpu_row_walk_streams() == 2 ? zarn_cpu_vec_dot2(type) : nullptr) {
        return { two, 2, nullptr, g_range_walk_off.load(std::memory_order_relaxed) ? nullptr : zarn_cpu_vec_walk2(type) };
    }
    if (const zarn_vec_dot3_t eight = zarn_cpu_vec_dot8(type)) {
        return { eight, 8, zarn_cpu_vec_dot4(type) };
    }
    if (const zarn_vec_dot3_t four = zarn_cpu_vec_dot4(type)) {
        return { four, 4 };
    }
    const zarn_vec_dot3_t three = zarn_cpu_vec_dot3(type);
    return { three, three != nullptr ? 3 : 0 };
}

// Weight rows [r0, r1) at x (nb01 bytes apart) against the activation row y into dst[r0, r1): rows i,
// i + len, ... (w.rows of them) of the range together (one stream of weight rows is read well below what a
// core can take from memory), the last ones alone. Each row keeps its one-row bits.
void walk_rows(const row_walk & w, zarn_vec_dot_t one, int n, float * dst, const char * x, size_t nb01, int64_t r0,
               int64_t r1, const char * y) {
    int64_t r = r0;
    zarn_vec_dot3_t many = w.many;
    int64_t         rows = w.rows;
    if (rows == 8 && w.four != nullptr && r1 - r0 < 8 * k_walk8_min_stream_rows) {
        many = w.four;
        rows = 4;
    }
    if (rows == 2 && w.range != nullptr) {
        const int64_t len = (r1 - r0) / 2;
        if (len > 0) {
            w.range(n, len, &dst[r0], x + r0 * nb01, nb01, y);
        }
        r = r0 + 2 * len;
    } else if (many != nullptr) {
        const int64_t len = (r1 - r0) / rows;
        for (; r < r0 + len; r++) {
            many(n, &dst[r], (size_t) len, x + r * nb01, (size_t) len * nb01, y);
        }
        r = r0 + rows * len;
    }
    for (; r < r1; r++) {
        one(n, &dst[r], 0, x + r * nb01, 0, y, 0, 1);
    }
}

// Ranges of up to k_short_f32_rows f32 rows of up to k_short_f32_row_values values (a low-rank
// term's second half, a chunk of a product on several workers) go to the short-row form, one stream
// of eight rows reduced together: there the three-row walk's far-apart streams end before they get
// going (one worker's chunks of a 2048 x 64 product, up to 128 rows at 4 to 15 workers, timed alone on
// a Zen 3 core: 1.45-1.8 times as fast). Longer ranges keep the walk: the whole product on two workers
// (chunks of 256 rows) read 0.90-0.99 times as fast by the short-row form. Only where the walk is the
// three-row one: the wider forms' walks of many streams were not measured against it.
constexpr int64_t k_short_f32_row_values = 128, k_short_f32_rows = 128;

std::atomic<bool> g_f32_short_rows_off { false };

// Weight rows [ir0_start, ir0_end) against the one activation row ir1, walked far apart.
void mul_mat_one_row(const mul_mat_args & a, const row_walk & walk, int64_t ir0_start, int64_t ir0_end, int64_t ir1) {
    const struct zarn_tensor * src0 = a.src0;
    const struct zarn_tensor * src1 = a.src1;
    const struct zarn_tensor * dst  = a.dst;
    const int64_t ne00 = src0->ne[0];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const int64_t ne1  = dst->ne[1];
    const int64_t i13 = ir1 / (ne12 * ne1);
    const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
    const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
    const char * x = (const char *) src0->data + (i12 / (ne12 / src0->ne[2])) * src0->nb[2] +
                     (i13 / (src1->ne[3] / src0->ne[3])) * src0->nb[3];
    const char * y = a.act_packed ? a.act_base + (i11 + i12 * ne11 + i13 * ne12 * ne11) * a.act_rs
                                  : a.act_base + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
    float * dst_col = (float *) ((char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);
    const size_t nb01 = src0->nb[1];
    if (src0->type == ZARN_TYPE_Q8_0 && ne00 <= ZARN_Q8_0_SHORT_ROW_VALUES) {
        zarn_vec_dot_q8_0_q8_0_short_rows((int) ne00, ir0_end - ir0_start, &dst_col[ir0_start], x + ir0_start * nb01, nb01, y);
        return;
    }
    if (src0->type == ZARN_TYPE_F32 && walk.rows == 3 && ne00 <= k_short_f32_row_values &&
        ir0_end - ir0_start <= k_short_f32_rows && !g_f32_short_rows_off.load(std::memory_order_relaxed)) {
        zarn_vec_dot_rows_add_f32((int) ne00, ir0_end - ir0_start, &dst_col[ir0_start], nullptr, x + ir0_start * nb01, nb01,
                                  (const float *) y);
        return;
    }
    walk_rows(walk, a.vec_dot, (int) ne00, dst_col, x, nb01, ir0_start, ir0_end, y);
}

void mul_mat_chunk(const mul_mat_args & a, int64_t ir0_start, int64_t ir0_end, int64_t ir1_start, int64_t ir1_end) {
    const struct zarn_tensor * src0 = a.src0;
    const struct zarn_tensor * src1 = a.src1;
    struct zarn_tensor *       dst  = a.dst;
    if (ir0_start >= ir0_end || ir1_start >= ir1_end) {
        return;
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne1  = dst->ne[1];
    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;

    int64_t nrc = a.nrows_per_dot;
    if ((ne11 % 2) || (ne01 % 2) || ((ir0_end - ir0_start) % 2) || ((ir1_end - ir1_start) % 2)) {
        nrc = 1;
    }

    const row_walk walk = row_walk_of(src0->type);
    if (ir1_end - ir1_start == 1 && walk.many != nullptr) {
        mul_mat_one_row(a, walk, ir0_start, ir0_end, ir1_start);
        return;
    }

    float tmp[2 * k_block];
    for (int64_t iir1 = ir1_start; iir1 < ir1_end; iir1 += k_block) {
        for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += k_block) {
            const int64_t b1_end = std::min(iir1 + k_block, ir1_end);
            const int64_t b0_end = std::min(iir0 + k_block, ir0_end);
            for (int64_t ir1 = iir1; ir1 < b1_end; ir1 += nrc) {
                const int64_t i13 = ir1 / (ne12 * ne1);
                const int64_t i12 = (ir1 - i13 * ne12 * ne1) / ne1;
                const int64_t i11 = ir1 - i13 * ne12 * ne1 - i12 * ne1;
                const int64_t i03 = i13 / r3;
                const int64_t i02 = i12 / r2;

                const char * x = (const char *) src0->data + i02 * src0->nb[2] + i03 * src0->nb[3];
                const char * y = a.act_packed
                                     ? a.act_base + (i11 + i12 * ne11 + i13 * ne12 * ne11) * a.act_rs
                                     : a.act_base + i11 * src1->nb[1] + i12 * src1->nb[2] + i13 * src1->nb[3];
                float * dst_col = (float *) ((char *) dst->data + i11 * dst->nb[1] + i12 * dst->nb[2] + i13 * dst->nb[3]);

                for (int64_t ir0 = iir0; ir0 < b0_end; ir0 += nrc) {
                    a.vec_dot((int) ne00, &tmp[ir0 - iir0], nrc > 1 ? k_block : 0, x + ir0 * src0->nb[1], src0->nb[1],
                              y, a.act_stride, (int) nrc);
                }
                for (int64_t cn = 0; cn < nrc; cn++) {
                    memcpy(&dst_col[iir0 + cn * dst->nb[1] / sizeof(float)], tmp + cn * k_block,
                           (size_t) (b0_end - iir0) * sizeof(float));
                }
            }
        }
    }
}

// f16 weights against a few f32 activation rows (a decode step of several sequences): each weight row
// is read once for all of them, where a tile of four by four rows would read it once per four rows
// and walk far more slowly per row; every result keeps the bits of the one-row product, whatever the
// other rows of the batch. Seven and eight rows keep the tiles, which give the same bits: there the
// kernel's loads of the activations bound it, and it ran no faster on eleven threads.
constexpr int64_t k_few_rows_max = 6;

bool few_rows_take(const struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    return src0->type == ZARN_TYPE_F16 && src1->type == ZARN_TYPE_F32 &&
           zarn_get_type_traits_cpu(src0->type)->vec_dot_type == ZARN_TYPE_F16 && src1->ne[1] >= 2 &&
           src1->ne[1] <= k_few_rows_max && src0->ne[2] * src0->ne[3] == 1 && src1->ne[2] * src1->ne[3] == 1 &&
           zarn_get_op_params_i32(dst, 1) != 1;
}

// Where the widened copy of the half-rounded activation rows starts in the work buffer.
size_t few_rows_widened_offset(const struct zarn_tensor * dst) {
    const struct zarn_tensor * src1 = dst->src[1];
    return (zarn_row_size(ZARN_TYPE_F16, zarn_nelements(src1)) + 63) / 64 * 64;
}

// A widened row's stride in floats: a line more than the row, so that the rows read together do not all
// fall on the same sets of the first-level cache where the width is a power of two.
int64_t few_rows_stride(int64_t n) {
    return (n + 15) / 16 * 16 + 16;
}

size_t few_rows_work_size(const struct zarn_tensor * dst) {
    return few_rows_take(dst) ? few_rows_widened_offset(dst) + 64 +
                                    (size_t) (few_rows_stride(dst->src[1]->ne[0]) * dst->src[1]->ne[1]) * sizeof(float)
                              : 0;
}

// The widened rows on whole lines: a load of sixteen values never straddles two.
float * few_rows_widened(const struct zarn_compute_params * params, const struct zarn_tensor * dst) {
    const uintptr_t p = (uintptr_t) params->wdata + few_rows_widened_offset(dst);
    return (float *) ((p + 63) & ~(uintptr_t) 63);
}

// This worker's slice of every converted row widened again (exactly) for the kernel, before the barrier.
void few_rows_widen(const struct zarn_compute_params * params, const struct zarn_tensor * dst) {
    const int64_t ne10 = dst->src[1]->ne[0], ne11 = dst->src[1]->ne[1];
    const int64_t start = ne10 * params->ith / params->nth;
    const int64_t end   = ne10 * (params->ith + 1) / params->nth;
    const zarn_fp16_t * h = (const zarn_fp16_t *) params->wdata;
    float * w = few_rows_widened(params, dst);
    for (int64_t i11 = 0; end > start && i11 < ne11; i11++) {
        zarn_cpu_fp16_to_fp32(h + i11 * ne10 + start, w + i11 * few_rows_stride(ne10) + start, end - start);
    }
}

// The weight rows in the chunks of a one-row product, taken from the shared counter.
void few_rows_compute(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const int64_t n = src0->ne[0], ny = dst->src[1]->ne[1];
    const zarn_fp16_t * y = (const zarn_fp16_t *) params->wdata;
    const float * yw = few_rows_widened(params, dst);
    const size_t lds = dst->nb[1] / sizeof(float);
    const size_t bx = src0->nb[1];
    const char * x = (const char *) src0->data;
    float * out = (float *) dst->data;
    const zarn_vec_dot_t one = zarn_get_type_traits_cpu(src0->type)->vec_dot;
#ifdef ZARN_CPU_BUILD_AVX512
    const bool wide = !params->use_ref && zarn_cpu_can_run_avx512();
#else
    const bool wide = false;
#endif
    const chunking ch(src0->ne[1], 1, params->nth);
    for (int64_t c = params->ith; c < ch.nchunk0; c = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        int64_t r0, r1;
        ch.rows0(c, r0, r1);
        if (r1 <= r0) {
            continue;
        }
        if (wide) {
#ifdef ZARN_CPU_BUILD_AVX512
            zarn_vec_dot_f16_cols_avx512((int) n, r1 - r0, out + r0, lds, x + r0 * bx, bx, yw, (size_t) few_rows_stride(n), y, (size_t) n,
                                         (int) ny);
#endif
            continue;
        }
        // the generic form: each weight row against every activation row while it is in the first-level cache
        (void) yw;
        for (int64_t r = r0; r < r1; r++) {
            for (int64_t j = 0; j < ny; j++) {
                one((int) n, out + r + j * lds, 0, x + r * bx, 0, y + j * n, 0, 1);
            }
        }
    }
}

// One call per 2-d slice; true when the tiled kernels computed all of them.
bool try_tiled(const struct zarn_compute_params * params, const struct zarn_tensor * src0, const struct zarn_tensor * src1,
               struct zarn_tensor * dst, const void * b_data, size_t b_stride2, size_t b_stride3,
               int64_t ldb, enum zarn_type b_type) {
    const int64_t ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t r2 = ne12 / src0->ne[2];
    const int64_t r3 = ne13 / src0->ne[3];
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const char * a = (const char *) src0->data + (i12 / r2) * src0->nb[2] + (i13 / r3) * src0->nb[3];
            const char * b = (const char *) b_data + i12 * b_stride2 + i13 * b_stride3;
            char *       c = (char *) dst->data + i12 * dst->nb[2] + i13 * dst->nb[3];
            if (!zarn_sgemm(params, src0->ne[1], src1->ne[1], src0->ne[0] / zarn_blck_size(src0->type), a,
                            (int64_t) (src0->nb[1] / zarn_type_size(src0->type)), b, ldb, c,
                            (int64_t) (dst->nb[1] / zarn_type_size(dst->type)), src0->type, b_type,
                            dst->type)) {
                return false;
            }
        }
    }
    return true;
}

// q8_0 weights in their plain layout against many activation rows, where the 512-bit panels run
// (about twice the plain tiles there; a model load keeps such weights plain, as the single-row kernel
// of the plain layout reads faster): the activations are packed in groups of four rows once, then
// each worker takes slices of weight rows, which the panel kernel rewrites part by part of k straight
// from the plain rows into its panels while every packed group passes through them.
constexpr int64_t k_interleave_min_rows  = 32;
constexpr size_t  k_interleave_slice_max = 256 << 10;
// A routed expert's rows take the panels from one whole group of four: with 8-16 rows an expert they
// ran 2-2.5 times as fast as the plain tiles, with 2-6 about as fast.
constexpr int64_t k_expert_interleave_min_rows = 4;

const zarn::cpu::repack::layout_desc * q8_0_interleave_layout() {
    static const zarn::cpu::repack::layout_desc * const layout = [] {
        size_t n = 0;
        const zarn::cpu::repack::layout_desc * all = zarn::cpu::repack::layouts(&n);
        for (size_t i = 0; i < n; i++) {
            if (std::strcmp(all[i].name, "q8_0_4x8") == 0) {
                return &all[i];
            }
        }
        return (const zarn::cpu::repack::layout_desc *) nullptr;
    }();
    return layout;
}

// The weight rows of one slice: whole panels of sixteen rows, so that no lane idles but in the last
// slice; one or two passes of the kernel (three panels each) where the rows allow two slices per
// worker, fewer panels where they do not.
[[maybe_unused]] int64_t interleave_slice_rows(const struct zarn_tensor * src0, int nth) {
    const int64_t ne01 = src0->ne[1];
    // one worker: all rows in one call, whose chunks each fetch the next one's first weights
    if (nth == 1) {
        return ne01;
    }
    const int64_t by_share = std::max<int64_t>(16, ((ne01 + 2 * nth - 1) / (2 * nth) + 15) / 16 * 16);
    // the kernel's tiles take 48 rows: whole tiles where a share holds one
    return by_share >= 48 ? std::min<int64_t>(96, by_share / 48 * 48) : by_share;
}

// Work bytes of the plain panel path, or 0 where it does not take the node: the packed activations
// with the last group padded to four rows, then room for the four f32 rows of a partial group.
size_t interleave_work_size(const struct zarn_tensor * dst, int nth, bool use_ref) {
    (void) nth;
#ifdef ZARN_CPU_BUILD_AVX512
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    if (use_ref || src0->type != ZARN_TYPE_Q8_0 || src1->type != ZARN_TYPE_F32 || !zarn_cpu_can_run_avx512() ||
        q8_0_interleave_layout() == nullptr || zarn_get_op_params_i32(dst, 1) == 1 ||
        src0->ne[2] * src0->ne[3] != 1 || src1->ne[2] * src1->ne[3] != 1 || src1->ne[1] < k_interleave_min_rows ||
        src0->ne[1] % 4 != 0 || src0->nb[1] != zarn_row_size(src0->type, src0->ne[0]) ||
        src1->nb[0] != sizeof(float) || src1->nb[1] != (size_t) src1->ne[0] * sizeof(float) ||
        dst->nb[0] != sizeof(float) || dst->nb[1] % sizeof(float) != 0) {
        return 0;
    }
    const size_t acts = zarn_row_size(ZARN_TYPE_Q8_0, src1->ne[0]) * (size_t) ((src1->ne[1] + 3) / 4 * 4);
    const size_t pad  = src1->ne[1] % 4 != 0 ? 4 * (size_t) src1->ne[0] * sizeof(float) : 0;
    // then the groups' block sums, which every slice of rows takes
    const size_t sums = zarn_q8_0_panel_sums_bytes((int) src1->ne[0], (int) ((src1->ne[1] + 3) / 4));
    return (acts + 63) / 64 * 64 + (pad + 63) / 64 * 64 + sums;
#else
    (void) dst;
    (void) use_ref;
    return 0;
#endif
}

// True when the plain panel path computed the node (every worker decides alike).
bool try_interleaved_q8_0(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
#ifdef ZARN_CPU_BUILD_AVX512
    const size_t need = interleave_work_size(dst, params->nth, params->use_ref);
    if (need == 0 || params->wsize < need || params->wdata == nullptr) {
        return false;
    }
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], ne01 = src0->ne[1], n = src1->ne[1];
    const int64_t n4 = (n + 3) / 4 * 4;
    const int ith = params->ith, nth = params->nth;
    const size_t rs = zarn_row_size(ZARN_TYPE_Q8_0, k);
    char * acts = (char *) params->wdata;
    const size_t pad = n4 != n ? 4 * (size_t) k * sizeof(float) : 0;
    char * sums = acts + (rs * (size_t) n4 + 63) / 64 * 64 + (pad + 63) / 64 * 64;
    const float * x = (const float *) src1->data;
    auto pack = [&](int64_t g) {
        if (g + 4 <= n) {
            zarn_quantize_mat_q8_0_4x8_avx512(x + g * k, acts + g * rs, k);
        } else {
            // a partial group: its rows and zero rows, whose outputs the kernel leaves unwritten
            float * rows4 = (float *) (acts + (rs * (size_t) n4 + 63) / 64 * 64);
            std::memcpy(rows4, x + g * k, (size_t) (n - g) * (size_t) k * sizeof(float));
            std::memset(rows4 + (n - g) * k, 0, (size_t) (g + 4 - n) * (size_t) k * sizeof(float));
            zarn_quantize_mat_q8_0_4x8_avx512(rows4, acts + g * rs, k);
        }
        zarn_q8_0_panel_sums_avx512((int) k, acts + g * rs, 1, sums + zarn_q8_0_panel_sums_bytes((int) k, (int) (g / 4)));
    };
    const int64_t slice = interleave_slice_rows(src0, nth);
    const int64_t nslices = (ne01 + slice - 1) / slice;
    const size_t dst_stride = dst->nb[1] / sizeof(float);
    auto run_slice = [&](int64_t c) {
        const int64_t r0 = c * slice, rows = std::min(slice, ne01 - r0);
        zarn_gemm_q8_0_plain_panels_avx512((int) k, (float *) dst->data + r0, dst_stride, (const char *) src0->data + r0 * src0->nb[1],
                                           src0->nb[1], acts, (int) n, (int) rows, sums);
    };
    if (zarn::cpu::claims_fit(params, n4 / 4, nslices)) {
        zarn::cpu::claims_run(params, n4 / 4, nslices, [&](int64_t q) { pack(4 * q); }, run_slice);
        return true;
    }
    for (int64_t g = 4 * ith; g < n4; g += 4 * (int64_t) nth) {
        pack(g);
    }
    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    for (int64_t c = ith; c < nslices; c = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        run_slice(c);
    }
    return true;
#else
    (void) params;
    (void) dst;
    return false;
#endif
}

// f32 weights against many f32 activation rows (a recurrent layer's low-rank paths in a prompt): the
// activations laid out once in groups for the wide panel kernel, then slices of weight rows times blocks
// of activation rows, each sum over k in order of k whatever the slice (through the tiles a 1-thread
// rwkv7 q4_K prompt ran 11 % slower). Rows laid out and slices taken as the q8_0 panels' are.
constexpr int64_t k_f32_panel_min_rows = 32;

bool f32_panels_take(const struct zarn_tensor * dst, bool use_ref) {
#ifdef ZARN_CPU_BUILD_AVX512
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    return !use_ref && src0->type == ZARN_TYPE_F32 && src1->type == ZARN_TYPE_F32 && zarn_cpu_has_f16_f32_gemm() &&
           zarn_get_op_params_i32(dst, 1) != 1 && src0->ne[2] * src0->ne[3] == 1 && src1->ne[2] * src1->ne[3] == 1 &&
           src1->ne[1] >= k_f32_panel_min_rows && src0->nb[0] == sizeof(float) && src0->nb[1] % sizeof(float) == 0 &&
           src1->nb[0] == sizeof(float) && src1->nb[1] % sizeof(float) == 0 && dst->nb[0] == sizeof(float) &&
           dst->nb[1] % sizeof(float) == 0;
#else
    (void) dst;
    (void) use_ref;
    return false;
#endif
}

size_t f32_panels_work_size(const struct zarn_tensor * dst, bool use_ref) {
    if (!f32_panels_take(dst, use_ref)) {
        return 0;
    }
    return (size_t) zarn_cpu_f16_f32_gemm_rows_size(dst->src[0]->ne[0], dst->src[1]->ne[1]) * sizeof(float) + 64;
}

bool try_f32_panels(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const size_t need = f32_panels_work_size(dst, params->use_ref);
    if (need == 0 || params->wsize < need || params->wdata == nullptr) {
        return false;
    }
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const int nth = params->nth, ith = params->ith;
    constexpr int64_t NR = ZARN_F16_F32_GEMM_NR;
    float * xp = (float *) (((uintptr_t) params->wdata + 63) / 64 * 64);
    const float * x = (const float *) src1->data;
    const int64_t ldx = (int64_t) (src1->nb[1] / sizeof(float));
    // groups of four packing groups a packing item
    const int64_t pack_rows = 4 * NR, n_pack = (n + pack_rows - 1) / pack_rows;
    auto pack = [&](int64_t q) {
        const int64_t j0 = q * pack_rows;
        zarn_cpu_f16_f32_gemm_pack_rows(k, x, ldx, n, j0, std::min(pack_rows, n - j0), xp);
    };
    // about three tasks a worker: slices of whole panels of 32 weight rows, then blocks of whole groups
    const int64_t want = 3 * (int64_t) nth;
    const int64_t width = std::min(m, std::max<int64_t>(32, ((m + want - 1) / want + 31) / 32 * 32));
    const int64_t n_slices = (m + width - 1) / width;
    const int64_t n_groups = (n + NR - 1) / NR;
    const int64_t want_blocks = nth > 1 ? std::max<int64_t>(1, std::min(n_groups, (want + n_slices - 1) / n_slices)) : 1;
    const int64_t block = (n_groups + want_blocks - 1) / want_blocks * NR;
    const int64_t n_blocks = (n + block - 1) / block;
    const int64_t ldw = (int64_t) (src0->nb[1] / sizeof(float)), ldd = (int64_t) (dst->nb[1] / sizeof(float));
    auto run = [&](int64_t t) {
        const int64_t c0 = t % n_slices * width, nc = std::min(width, m - c0);
        const int64_t b0 = t / n_slices * block, nb = std::min(block, n - b0);
        zarn_cpu_f32_f32_gemm(k, (const float *) src0->data + c0 * ldw, ldw, nc, xp, n, b0, nb,
                              (float *) dst->data + b0 * ldd + c0, ldd);
    };
    const int64_t n_tasks = n_slices * n_blocks;
    if (zarn::cpu::claims_fit(params, n_pack, n_tasks)) {
        zarn::cpu::claims_run(params, n_pack, n_tasks, pack, run);
        return true;
    }
    for (int64_t q = ith; q < n_pack; q += nth) {
        pack(q);
    }
    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    for (int64_t t = ith; t < n_tasks; t = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        run(t);
    }
    return true;
}

// f32 and f16 weights of a short k (at most 128: the product out of a low-rank path) and many rows
// against many f32 activation rows: the activations and the weights laid out k by k once (f16 ones
// widened), then sums of outer products, blocks of activation rows times slices of weight rows. Each
// output is one sum over k in order whatever the block, so the bits do not depend on the workers; the
// tiles' dot products, each k short, spent their time in the sums across lanes.
// benches comparing the forms in one process: on sends narrow f16 products to the half tiles again
std::atomic<bool> g_f16_narrow_off { false };
// benches comparing the layouts in one process: on lays out the weights and activations k by k whole again
std::atomic<bool> g_short_k_slices_off { false };

constexpr int64_t k_short_k_max = 128, k_short_k_min_weight_rows = 256, k_short_k_min_rows = 32;
constexpr int64_t k_short_k_block = 48, k_short_k_slice = 256; // a block of 8 x 6 rows, a slice of 16 x 16

bool short_k_take(const struct zarn_tensor * dst, bool use_ref) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const bool half_off = src0->type == ZARN_TYPE_F16 && g_f16_narrow_off.load(std::memory_order_relaxed);
    return !use_ref && (src0->type == ZARN_TYPE_F32 || src0->type == ZARN_TYPE_F16) && !half_off && src1->type == ZARN_TYPE_F32 &&
           zarn_get_op_params_i32(dst, 1) != 1 && src0->ne[0] <= k_short_k_max && src0->ne[1] >= k_short_k_min_weight_rows &&
           src0->ne[2] * src0->ne[3] == 1 && src1->ne[2] * src1->ne[3] == 1 && src1->ne[1] >= k_short_k_min_rows &&
           src0->nb[1] % src0->nb[0] == 0 && src1->nb[1] % sizeof(float) == 0 && dst->nb[1] % sizeof(float) == 0 &&
           zarn_sgemm_runs_f32_tiles();
}

size_t short_k_work_size(const struct zarn_tensor * dst, bool use_ref) {
    if (!short_k_take(dst, use_ref)) {
        return 0;
    }
    const int64_t k = dst->src[0]->ne[0], m_pad = (dst->src[0]->ne[1] + 15) / 16 * 16;
    return (size_t) (k * (m_pad + dst->src[1]->ne[1])) * sizeof(float) + 128;
}

// The weights and the activations laid out k by k whole (benches compare it).
bool try_short_k_transposed(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const int ith = params->ith, nth = params->nth;
    float * wt = (float *) (((uintptr_t) params->wdata + 63) / 64 * 64); // k rows of m
    float * xt = wt + (k * m + 15) / 16 * 16;                              // k rows of n
    const bool half = src0->type == ZARN_TYPE_F16;
    float row[k_short_k_max];
    const int64_t w0 = m * ith / nth, w1 = m * (ith + 1) / nth;
    for (int64_t i = w0; i < w1; i++) {
        const char * wr = (const char *) src0->data + i * src0->nb[1];
        if (half) {
            zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) wr, row, k);
        } else {
            memcpy(row, wr, (size_t) k * sizeof(float));
        }
        for (int64_t l = 0; l < k; l++) {
            wt[l * m + i] = row[l];
        }
    }
    const int64_t x0 = n * ith / nth, x1 = n * (ith + 1) / nth;
    for (int64_t j = x0; j < x1; j++) {
        const float * xr = (const float *) ((const char *) src1->data + j * src1->nb[1]);
        for (int64_t l = 0; l < k; l++) {
            xt[l * n + j] = xr[l];
        }
    }
    const int64_t n_slices = (m + k_short_k_slice - 1) / k_short_k_slice;
    const int64_t n_tasks = n_slices * ((n + k_short_k_block - 1) / k_short_k_block);
    const int64_t ldd = (int64_t) (dst->nb[1] / sizeof(float));
    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    for (int64_t t = ith; t < n_tasks; t = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t i0 = t % n_slices * k_short_k_slice, j0 = t / n_slices * k_short_k_block;
        const int64_t ni = std::min(k_short_k_slice, m - i0), nj = std::min(k_short_k_block, n - j0);
        zarn_vec_outer_mm_f32((int) nj, (int) ni, (int) k, xt + j0, n, wt + i0, m, (float *) dst->data + j0 * ldd + i0, ldd);
    }
    return true;
}

// At most J activation rows x (ldx apart) times a slice of 16 laid-out weight rows w (k lines of 16) into
// the first ni columns of d's rows: a last slice of fewer weight rows goes in whole vectors into a block
// of its own, then its columns are copied.
template <int64_t J>
void outer_slice16(int64_t nj, int64_t ni, int64_t k, const float * x, int64_t ldx, const float * w, float * d, int64_t ldd) {
    constexpr int64_t S = 16;
    if (ni == S) {
        zarn_vec_outer_mm_rows_f32((int) nj, (int) S, (int) k, x, ldx, w, S, d, ldd);
        return;
    }
    float part[J * S];
    zarn_vec_outer_mm_rows_f32((int) nj, (int) S, (int) k, x, ldx, w, S, part, S);
    for (int64_t j = 0; j < nj; j++) {
        memcpy(d + j * ldd, part + j * S, (size_t) ni * sizeof(float));
    }
}

// The weights laid out slice by slice of 16 rows (k rows of 16 each, a line; the last slice's rows past m
// zeros), then the activation rows read as they lie: the layout's stores stay within a slice of a few
// KiB where k rows of all m weights (and of all activations) wrote lines far apart.
bool try_short_k(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const size_t need = short_k_work_size(dst, params->use_ref);
    if (need == 0 || params->wsize < need || params->wdata == nullptr) {
        return false;
    }
    if (g_short_k_slices_off.load(std::memory_order_relaxed)) {
        return try_short_k_transposed(params, dst);
    }
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const int ith = params->ith, nth = params->nth;
    constexpr int64_t S = 16;
    const int64_t n_slices16 = (m + S - 1) / S;
    float * wt = (float *) (((uintptr_t) params->wdata + 63) / 64 * 64);
    const bool half = src0->type == ZARN_TYPE_F16;
    float row[k_short_k_max];
    for (int64_t i = n_slices16 * S * ith / nth; i < n_slices16 * S * (ith + 1) / nth; i++) {
        float * out = wt + i / S * k * S + i % S;
        if (i >= m) {
            for (int64_t l = 0; l < k; l++) out[l * S] = 0.0f;
            continue;
        }
        const char * wr = (const char *) src0->data + i * src0->nb[1];
        if (half) {
            zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) wr, row, k);
        } else {
            memcpy(row, wr, (size_t) k * sizeof(float));
        }
        for (int64_t l = 0; l < k; l++) {
            out[l * S] = row[l];
        }
    }
    const int64_t n_slices = (m + k_short_k_slice - 1) / k_short_k_slice;
    const int64_t n_tasks = n_slices * ((n + k_short_k_block - 1) / k_short_k_block);
    const int64_t ldx = (int64_t) (src1->nb[1] / sizeof(float)), ldd = (int64_t) (dst->nb[1] / sizeof(float));
    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    for (int64_t t = ith; t < n_tasks; t = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t i0 = t % n_slices * k_short_k_slice, j0 = t / n_slices * k_short_k_block;
        const int64_t i1 = std::min(m, i0 + k_short_k_slice), nj = std::min(k_short_k_block, n - j0);
        const float * x = (const float *) ((const char *) src1->data + j0 * src1->nb[1]);
        for (int64_t c = i0; c < i1; c += S) {
            const int64_t ni = std::min(S, m - c);
            float * d = (float *) dst->data + j0 * ldd + c;
            outer_slice16<k_short_k_block>(nj, ni, k, x, ldx, wt + c * k, d, ldd);
        }
    }
    return true;
}

// f32 weights of few rows (at most 128: the product into a low-rank path) and a long k against many f32
// activation rows: the weights laid out k by k once, then sums of outer products with the activation
// rows read as they lie, blocks of activation rows times slices of 16 weight rows. Each output is one
// sum over k in order whatever the block, so the bits do not depend on the workers; the tiles of four
// weight rows by three activation rows read each activation row 16 times over such a product.
// benches comparing the forms in one process: on sends these products to the f32 tiles again
std::atomic<bool> g_f32_narrow_rows_off { false };

constexpr int64_t k_narrow_rows_max = 128, k_narrow_rows_min_rows = 32;
constexpr int64_t k_narrow_rows_block = 24, k_narrow_rows_slice = 16; // 4 x 6 activation rows, 2 vectors of weight rows

bool narrow_rows_take(const struct zarn_tensor * dst, bool use_ref) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    return !use_ref && src0->type == ZARN_TYPE_F32 && src1->type == ZARN_TYPE_F32 && zarn_get_op_params_i32(dst, 1) != 1 &&
           src0->ne[0] > k_short_k_max && src0->ne[1] <= k_narrow_rows_max && src0->ne[2] * src0->ne[3] == 1 &&
           src1->ne[2] * src1->ne[3] == 1 && src1->ne[1] >= k_narrow_rows_min_rows && src0->nb[1] % sizeof(float) == 0 &&
           src1->nb[1] % sizeof(float) == 0 && dst->nb[1] % sizeof(float) == 0 && zarn_sgemm_runs_f32_tiles() &&
           !g_f32_narrow_rows_off.load(std::memory_order_relaxed);
}

size_t narrow_rows_work_size(const struct zarn_tensor * dst, bool use_ref) {
    if (!narrow_rows_take(dst, use_ref)) {
        return 0;
    }
    const int64_t m_pad = (dst->src[0]->ne[1] + k_narrow_rows_slice - 1) / k_narrow_rows_slice * k_narrow_rows_slice;
    return (size_t) (dst->src[0]->ne[0] * m_pad) * sizeof(float) + 64;
}

bool try_narrow_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const size_t need = narrow_rows_work_size(dst, params->use_ref);
    if (need == 0 || params->wsize < need || params->wdata == nullptr) {
        return false;
    }
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    const int ith = params->ith, nth = params->nth;
    constexpr int64_t S = k_narrow_rows_slice, B = k_narrow_rows_block;
    const int64_t n_slices = (m + S - 1) / S;
    // slice by slice, k rows of S weights each (one line), the last slice's rows past m zeros
    float * wt = (float *) (((uintptr_t) params->wdata + 63) / 64 * 64);
    // each worker lays out its share of k, a few lines of every weight row at a time
    constexpr int64_t L = 64;
    const int64_t n_parts = (k + L - 1) / L;
    for (int64_t p = n_parts * ith / nth; p < n_parts * (ith + 1) / nth; p++) {
        const int64_t l0 = p * L, l1 = std::min(k, l0 + L);
        for (int64_t i = 0; i < n_slices * S; i++) {
            float * out = wt + i / S * k * S + i % S;
            if (i >= m) {
                for (int64_t l = l0; l < l1; l++) out[l * S] = 0.0f;
                continue;
            }
            const float * wr = (const float *) ((const char *) src0->data + i * src0->nb[1]);
            for (int64_t l = l0; l < l1; l++) out[l * S] = wr[l];
        }
    }
    const int64_t n_tasks = n_slices * ((n + B - 1) / B);
    const int64_t ldx = (int64_t) (src1->nb[1] / sizeof(float)), ldd = (int64_t) (dst->nb[1] / sizeof(float));
    if (ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, nth);
    }
    zarn_barrier(params->threadpool);
    for (int64_t t = ith; t < n_tasks; t = zarn_threadpool_chunk_add(params->threadpool, 1)) {
        const int64_t s = t % n_slices, i0 = s * S, j0 = t / n_slices * B;
        const int64_t ni = std::min(S, m - i0), nj = std::min(B, n - j0);
        const float * x = (const float *) src1->data + j0 * ldx;
        float * d = (float *) dst->data + j0 * ldd + i0;
        outer_slice16<B>(nj, ni, k, x, ldx, wt + s * k * S, d, ldd);
    }
    return true;
}

// Narrow f16 weights (at most 128 values on a side: a recurrent layer's low-rank paths) against many
// f32 activation rows: the weights widened to f32 once, then the f32 tiles on the activations as they
// are: rounding every activation row to half cost more than these products' own work (a 512-row
// product into a rank of 64 ran 1.24 times as fast on three threads, one out of a rank of 60, whose k
// the half tiles do not take, 15 times), and the results keep the activations' precision.
constexpr int64_t k_f16_narrow_side     = 128;
constexpr int64_t k_f16_narrow_min_rows = 32;

bool f16_narrow_take(const struct zarn_tensor * dst, bool use_ref) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    return !use_ref && src0->type == ZARN_TYPE_F16 && src1->type == ZARN_TYPE_F32 && zarn_get_op_params_i32(dst, 1) != 1 &&
           std::min(src0->ne[0], src0->ne[1]) <= k_f16_narrow_side && src0->ne[2] * src0->ne[3] == 1 &&
           src1->ne[2] * src1->ne[3] == 1 && src1->ne[1] >= k_f16_narrow_min_rows && src0->nb[1] % sizeof(zarn_fp16_t) == 0 &&
           src1->nb[1] % sizeof(float) == 0 && dst->nb[1] % sizeof(float) == 0 && zarn_sgemm_runs_f32_tiles() &&
           !g_f16_narrow_off.load(std::memory_order_relaxed);
}

size_t f16_narrow_work_size(const struct zarn_tensor * dst, bool use_ref) {
    if (!f16_narrow_take(dst, use_ref)) {
        return 0;
    }
    return (size_t) (dst->src[0]->ne[0] * dst->src[0]->ne[1]) * sizeof(float) + 64;
}

bool try_f16_narrow(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const size_t need = f16_narrow_work_size(dst, params->use_ref);
    if (need == 0 || params->wsize < need || params->wdata == nullptr) {
        return false;
    }
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t k = src0->ne[0], m = src0->ne[1], n = src1->ne[1];
    float * wf = (float *) (((uintptr_t) params->wdata + 63) / 64 * 64);
    // each worker widens its share of the weight rows
    const int64_t r0 = m * params->ith / params->nth, r1 = m * (params->ith + 1) / params->nth;
    for (int64_t r = r0; r < r1; r++) {
        zarn_cpu_fp16_to_fp32((const zarn_fp16_t *) ((const char *) src0->data + r * src0->nb[1]), wf + r * k, k);
    }
    zarn_barrier(params->threadpool);
    return zarn_sgemm(params, m, n, k, wf, k, src1->data, (int64_t) (src1->nb[1] / sizeof(float)), dst->data,
                      (int64_t) (dst->nb[1] / sizeof(float)), ZARN_TYPE_F32, ZARN_TYPE_F32, ZARN_TYPE_F32);
}

// The routed experts' products in a prompt: plain q8_0 experts with at least k_expert_interleave_min_rows
// gathered rows run through the same panels, every worker taking slices of any such expert.
bool expert_interleave_takes(const struct zarn_tensor * dst, bool use_ref) {
    const struct zarn_tensor * src0 = dst->src[0];
    return !use_ref && src0->type == ZARN_TYPE_Q8_0 && zarn_cpu_can_run_avx512() && q8_0_interleave_layout() != nullptr &&
           dst->src[2]->ne[1] > 1 && src0->ne[1] > 0 && src0->ne[1] % 4 == 0 && src0->nb[1] == zarn_row_size(src0->type, src0->ne[0]);
}

// The largest slice of expert weight rows: a multiple of eight, at most k_interleave_slice_max bytes
// where rows allow, never more than the rows.
int64_t expert_slice_rows_max(const struct zarn_tensor * src0) {
    const int64_t by_cache = std::max<int64_t>(8, (int64_t) (k_interleave_slice_max / src0->nb[1]) / 8 * 8);
    return std::min(by_cache, (src0->ne[1] + 7) / 8 * 8);
}

// The slice of one product where n_experts experts take the panels: short enough for two slices per
// worker over all of them, then evened out over the expert's rows.
int64_t expert_slice_rows(const struct zarn_tensor * src0, int nth, int64_t n_experts) {
    const int64_t ne01 = src0->ne[1];
    const int64_t by_share = std::max<int64_t>(8, ((ne01 * n_experts + 2 * nth - 1) / (2 * nth) + 7) / 8 * 8);
    const int64_t most = std::min(expert_slice_rows_max(src0), by_share);
    const int64_t n_slices = (ne01 + most - 1) / most;
    // whole panels of sixteen rows
    return ((ne01 + n_slices - 1) / n_slices + 15) / 16 * 16;
}

// The block sums of every whole group of four gathered rows, which all slices of the group's expert
// take, after a line of alignment slack.
size_t expert_group_sums_size(const struct zarn_tensor * dst) {
    const struct zarn_tensor * ids = dst->src[2];
    return 64 + zarn_q8_0_panel_sums_bytes((int) dst->src[0]->ne[0], (int) (ids->ne[0] * ids->ne[1] / 4));
}

// One slice image per worker (its room for packing four gathered activation rows, and for the rows
// past an expert's last whole group with zero rows), after a line of alignment slack; then the groups'
// block sums.
size_t expert_interleave_work_size(const struct zarn_tensor * dst, int nth) {
    if (!expert_interleave_takes(dst, false)) {
        return 0;
    }
    const struct zarn_tensor * src0 = dst->src[0];
    return 64 + (size_t) std::max(nth, 1) * (((size_t) expert_slice_rows_max(src0) * src0->nb[1] + 63) / 64 * 64) +
           expert_group_sums_size(dst);
}

// The weight rows [*r0, *r1) of chunk c of a plain single-row plan.
void row_product_rows(const struct zarn_row_product * p, int64_t c, int64_t * r0, int64_t * r1) {
    const int64_t ne01 = p->node->src[0]->ne[1];
    if (p->chunk_rows > 0) {
        *r0 = std::min(ne01, c * p->chunk_rows);
        *r1 = std::min(ne01, *r0 + p->chunk_rows);
        return;
    }
    int64_t b0, b1;
    zarn_row_chunks_range(&p->chunks, c, &b0, &b1);
    *r0 = std::min(ne01, b0 * k_block);
    *r1 = std::min(ne01, b1 * k_block);
}

// Values [r0, r1) of row `row` of the plan's GLU from the two products' values x and g of the row, by
// the routine the GLU node calls (its forms agree on any range that starts at a multiple of 16).
void glu_rows(const struct zarn_row_product * p, int64_t row, int64_t r0, int64_t r1, const float * x, const float * g) {
    if (r0 >= r1) {
        return;
    }
    float * y = (float *) ((char *) p->glu->data + row * p->glu->nb[1]);
    zarn_vec_swiglu_f32((int) (r1 - r0), y + r0, x + r0, g + r0);
}

// One chunk of a plain product with one activation row: the chunks of the driver's own chunking.
void row_product_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_type_traits_cpu * traits = checked_traits(src0->type);
    mul_mat_args a;
    a.src0          = src0;
    a.src1          = p->node->src[1];
    a.dst           = zarn_row_product_out(p);
    a.vec_dot       = traits->vec_dot;
    a.nrows_per_dot = traits->nrows > 0 ? traits->nrows : 1;
    a.act_base      = acts;
    a.act_packed    = true;
    a.act_rs        = zarn_row_size(traits->vec_dot_type, a.src1->ne[0]);
    a.act_stride    = a.act_rs;
    int64_t ir0_start, ir0_end;
    row_product_rows(p, c, &ir0_start, &ir0_end);
    mul_mat_chunk(a, ir0_start, ir0_end, 0, 1);
    zarn_row_product_finish(p, ir0_start, ir0_end);
}

bool glu_rows_together(const struct zarn_row_product * p, const char * xg, const char * xu, const void * yr, int64_t r0, int64_t r1,
                       float * x, float * g);


// A plain product's chunk c and its partner's over the same rows, each into rows of this worker's own,
// then the GLU's values of them. Where the type has the routed-slot walk, both products' rows go
// through it together (a shared expert's chunk is a few dozen rows of each: walked one product after
// the other, the gate's short streams and then the up's each started cold).
void row_glu_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    int64_t r0, r1;
    row_product_rows(p, c, &r0, &r1);
    if (r0 >= r1) {
        return;
    }
    static thread_local std::vector<float> rows;
    rows.resize(2 * (size_t) r1);
    if (glu_rows_together(p, (const char *) p->node->src[0]->data, (const char *) p->glu_up->src[0]->data, acts, r0, r1, rows.data(),
                          rows.data() + r1)) {
        glu_rows(p, 0, r0, r1, rows.data(), rows.data() + r1);
        return;
    }
    const struct zarn_type_traits_cpu * traits = checked_traits(p->node->src[0]->type);
    for (int half = 0; half < 2; half++) {
        // the product's own driver over the rows, its result row here instead
        struct zarn_tensor out = half == 0 ? *p->node : *p->glu_up;
        out.data = rows.data() + half * r1;
        mul_mat_args a;
        a.src0          = out.src[0];
        a.src1          = out.src[1];
        a.dst           = &out;
        a.vec_dot       = traits->vec_dot;
        a.nrows_per_dot = traits->nrows > 0 ? traits->nrows : 1;
        a.act_base      = acts;
        a.act_packed    = true;
        a.act_rs        = zarn_row_size(traits->vec_dot_type, a.src1->ne[0]);
        a.act_stride    = a.act_rs;
        mul_mat_chunk(a, r0, r1, 0, 1);
    }
    glu_rows(p, 0, r0, r1, rows.data(), rows.data() + r1);
}

// Chunk c of a product of one activation row per plane (a token's per-head products): rows of plane
// c / (chunks per plane), as the driver's single-row path computes them.
void plane_rows_run(const struct zarn_row_product * p, int64_t c, const char * acts);

// The chunks of each plane of such a product: as a slot's, but no shorter than about 16 KiB of
// weights, as the plain products' least chunk (a token's head planes are 8-32 KiB: cut four ways each,
// their chunks' hand-outs cost as much as their reading).
int64_t plane_chunks(const struct zarn_tensor * src0, int64_t n_planes, int nth);

// The chunks of one slot of a one-token expert product: together the slots take about as many chunks
// as a single-row product, and each chunk holds whole blocks of one expert's rows.
int64_t expert_slot_chunks(int64_t ne01, int64_t n_ids, int nth) {
    const int64_t blocks = (ne01 + k_block - 1) / k_block;
    const int64_t want   = ((int64_t) nth * k_row_chunks_per_worker + n_ids - 1) / n_ids;
    return std::max<int64_t>(1, std::min(blocks, want));
}

static void expert_rows(const struct zarn_row_product * p, const char * acts, int64_t s, int32_t e, int64_t r0, int64_t r1,
                        float * dst_col);

int64_t plane_chunks(const struct zarn_tensor * src0, int64_t n_planes, int nth) {
    constexpr size_t k_least_plane_chunk_bytes = 16 << 10;
    const size_t plane_bytes = (size_t) src0->ne[1] * src0->nb[1];
    const int64_t by_bytes = std::max<int64_t>(1, (int64_t) (plane_bytes / k_least_plane_chunk_bytes));
    return std::min(expert_slot_chunks(src0->ne[1], n_planes, nth), by_bytes);
}

// Rows [r0, r1) of share c of n over ne01 rows, cut at whole blocks of k_block.
static std::pair<int64_t, int64_t> block_share(int64_t ne01, int64_t c, int64_t n) {
    const int64_t nb = (ne01 + k_block - 1) / k_block;
    return { std::min(ne01, c * nb / n * k_block), std::min(ne01, (c + 1) * nb / n * k_block) };
}

} // namespace

void zarn_log_bad_expert_id(int32_t e, int64_t s, int64_t t, int64_t n_as) {
    zarn_log_internal(ZARN_LOG_LEVEL_ERROR,
                      "zarn_compute_forward_mul_mat_id: expert id %d at slot %lld of token %lld outside 0..%d\n", e,
                      (long long) s, (long long) t, (int) n_as - 1);
}

namespace {

// Chunk c of a one-token expert product: rows of the expert chosen in slot c / (chunks per slot),
// three far apart at a time as the single-row product reads them, so each row has its one-row bits.
void expert_rows_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const struct zarn_tensor * dst  = p->node;
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * ids  = dst->src[2];
    const int64_t ne01 = src0->ne[1], n_as = src0->ne[2];
    const int64_t per_slot = expert_slot_chunks(ne01, ids->ne[0], p->nth);
    const int64_t s = c / per_slot, cs = c % per_slot;
    const auto [r0, r1] = block_share(ne01, cs, per_slot);
    // with the routing weights' MUL fused, its rows (of the product's shape) take the results
    const struct zarn_tensor * out = zarn_row_product_out(p);
    float * dst_col = (float *) ((char *) out->data + s * out->nb[1]);
    const int32_t e = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0]);
    if (e < 0 || e >= n_as) {
        // a corrupt routing table must not index outside the experts: leave its row zero
        if (cs == 0) {
            zarn_log_bad_expert_id(e, s, 0, n_as);
        }
        memset(dst_col + r0, 0, (size_t) (r1 - r0) * sizeof(float));
    } else {
        expert_rows(p, acts, s, e, r0, r1, dst_col);
    }
    if (p->tail != nullptr) {
        // the MUL's own arithmetic on the same elements: the bits of the unfused pair
        const struct zarn_tensor * w = p->tail->src[1];
        const float ws = *(const float *) ((const char *) w->data + s * w->nb[1]);
        for (int64_t r = r0; r < r1; r++) {
            dst_col[r] = dst_col[r] * ws;
        }
    }
}

// benches comparing in one process (zarn_cpu_expert_slots_avx2_force_off): on, a repacked down
// product's slots go to the 256-bit one-row kernel one after another
std::atomic<bool> g_expert_slots_avx2_off { false };
// the same for a repacked gate and up pair (zarn_cpu_expert_glu_slots_force_off): on, a slot's gate rows
// and then its up rows, each a call of its own
std::atomic<bool> g_expert_glu_slots_off { false };

// Rows [r0, r1) of a gate product's weights xg and its up partner's xu (of the plan's node and
// partner, rows nb01 apart) against the activation row yr into x and g, through the routed-slot walk:
// both products' rows in quarters, eight streams walked together, each as long again as the eight of
// one product after the other's (a worker's chunk is a few dozen rows of each, whose streams start
// cold), each row's dot product its one-row form's. False where the type has no such walk.
bool glu_rows_together(const struct zarn_row_product * p, const char * xg, const char * xu, const void * yr, int64_t r0, int64_t r1,
                       float * x, float * g) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * up   = p->glu_up->src[0];
    const zarn_vec_dot_pairs_t pairs = p->layout == nullptr ? zarn_cpu_vec_dot_pairs(src0->type) : nullptr;
    if (pairs == nullptr || up->type != src0->type || up->nb[1] != src0->nb[1]) {
        return false;
    }
    const size_t nb01 = src0->nb[1];
    constexpr int64_t k_parts = 4;
    const int64_t len = (r1 - r0) / k_parts;
    const void * xs[2 * k_parts];
    const void * ys[2 * k_parts];
    float * outs[2 * k_parts];
    int nr = 0;
    if (len > 0) {
        for (int64_t k = 0; k < k_parts; k++) {
            const int64_t r = r0 + k * len;
            xs[nr] = xg + r * nb01, ys[nr] = yr, outs[nr] = x + r, nr++;
            xs[nr] = xu + r * nb01, ys[nr] = yr, outs[nr] = g + r, nr++;
        }
        pairs((int) src0->ne[0], nr, len, outs, xs, nb01, ys);
    }
    // the rows left after the quarters, both products together
    const int64_t r = r0 + k_parts * len;
    if (r < r1) {
        xs[0] = xg + r * nb01, ys[0] = yr, outs[0] = x + r;
        xs[1] = xu + r * nb01, ys[1] = yr, outs[1] = g + r;
        pairs((int) src0->ne[0], 2, r1 - r, outs, xs, nb01, ys);
    }
    return true;
}

// The same for expert e of slot s.
bool expert_glu_rows_together(const struct zarn_row_product * p, int64_t s, int32_t e, int64_t r0, int64_t r1,
                              const char * acts, float * x, float * g) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * src1 = p->node->src[1];
    const struct zarn_tensor * up   = p->glu_up->src[0];
    const size_t act_rs = src1->type == p->act_type ? src1->nb[1] : zarn_row_size(p->act_type, src1->ne[0]);
    if (p->layout != nullptr) {
        // repacked q8_0: the gate's and the up's rows as two slots of the layout's slot walk, their four
        // streams together (a chunk of a slot is a few dozen rows of each, whose streams start cold):
        // bench/generate --ab-expert-glu-slots on 3 threads, deepseek2 q8_0 tokens 1.009-1.036 times as
        // fast; qwen3next q4_K through its slot walk 0.994, left as it was
        const auto * L = (const zarn::cpu::repack::layout_desc *) p->layout;
        if (L->type != ZARN_TYPE_Q8_0 || L->gemv_slots_avx2 == nullptr || zarn_cpu_best_form() != ZARN_CPU_FORM_AVX2 ||
            g_expert_glu_slots_off.load(std::memory_order_relaxed) || up->nb[1] != src0->nb[1] || r0 % L->cols != 0 ||
            (r1 - r0) % L->cols != 0) {
            return false;
        }
        const void * w[2] = { (const char *) src0->data + e * src0->nb[2] + r0 * src0->nb[1],
                              (const char *) up->data + e * up->nb[2] + r0 * up->nb[1] };
        const char * y = acts + (s % src1->ne[1]) * act_rs;
        const void * a[2] = { y, y };
        float * outs[2] = { x + r0, g + r0 };
        L->gemv_slots_avx2((int) src0->ne[0], 2, (int) ((r1 - r0) / L->cols), outs, w, a);
        return true;
    }
    return glu_rows_together(p, (const char *) src0->data + e * src0->nb[2], (const char *) up->data + e * up->nb[2],
                             acts + (s % src1->ne[1]) * act_rs, r0, r1, x, g);
}

// Rows [r0, r1) of slot s of a pair of one-token expert products, then its partner's over the same
// slot and rows, then the GLU's values of them.
void expert_glu_rows(const struct zarn_row_product * p, int64_t s, int64_t r0, int64_t r1, const char * acts) {
    const struct zarn_tensor * ids = p->node->src[2];
    const int64_t n_as = p->node->src[0]->ne[2];
    if (r0 >= r1) {
        return;
    }
    // both products' rows at their own indices in this worker's rows
    static thread_local std::vector<float> rows;
    rows.resize(2 * (size_t) r1);
    float * x = rows.data(), * g = rows.data() + r1;
    const int32_t e = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0]);
    if (e < 0 || e >= n_as) {
        // a corrupt routing table must not index outside the experts: the slot's rows count as zero
        if (r0 == 0) {
            zarn_log_bad_expert_id(e, s, 0, n_as);
        }
        memset(x + r0, 0, (size_t) (r1 - r0) * sizeof(float));
        memset(g + r0, 0, (size_t) (r1 - r0) * sizeof(float));
    } else if (!expert_glu_rows_together(p, s, e, r0, r1, acts, x, g)) {
        struct zarn_row_product up = *p;
        up.node = p->glu_up;
        expert_rows(p, acts, s, e, r0, r1, x);
        expert_rows(&up, acts, s, e, r0, r1, g);
    }
    glu_rows(p, s, r0, r1, x, g);
}

// Chunk c of a pair of one-token expert products: its blocks of the slots' rows one after another
// (slot by slot, a slot's blocks in order), each slot's part of them walked as one range. The chunks
// shrink towards the end of the step, so the workers that finish first wait for a short one only.
void expert_glu_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const int64_t ne01 = p->node->src[0]->ne[1];
    const int64_t blocks = (ne01 + k_block - 1) / k_block;
    int64_t u0, u1;
    zarn_row_chunks_range(&p->chunks, c, &u0, &u1);
    for (int64_t s = u0 / blocks; s * blocks < u1; s++) {
        const int64_t b0 = std::max(u0, s * blocks) - s * blocks, b1 = std::min(u1, (s + 1) * blocks) - s * blocks;
        expert_glu_rows(p, s, b0 * k_block, std::min(ne01, b1 * k_block), acts);
    }
}

// Rows [r0, r1) of expert e for slot s, walked far apart.
static void expert_rows(const struct zarn_row_product * p, const char * acts, int64_t s, int32_t e, int64_t r0, int64_t r1,
                        float * dst_col) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * src1 = p->node->src[1];
    const int64_t ne00 = src0->ne[0];
    const size_t act_rs = src1->type == p->act_type ? src1->nb[1] : zarn_row_size(p->act_type, src1->ne[0]);
    const char * y  = acts + (s % src1->ne[1]) * act_rs;
    const char * x0 = (const char *) src0->data + e * src0->nb[2];
    const size_t nb01 = src0->nb[1];
    if (p->layout != nullptr) {
        const auto * L = (const zarn::cpu::repack::layout_desc *) p->layout;
        L->gemv((int) ne00, dst_col + r0, (size_t) src0->ne[1], x0 + r0 * nb01, y, 1, (int) (r1 - r0));
        return;
    }
    const zarn_vec_dot_t  vec_dot = checked_traits(src0->type)->vec_dot;
    walk_rows(row_walk_of(src0->type), vec_dot, (int) ne00, dst_col, x0, nb01, r0, r1, y);
}

// benches comparing the plane prefetch in one process (zarn_cpu_plane_ahead_force_old)
std::atomic<bool> g_plane_ahead_old { false };

// Chunk c of a product over head planes: its activation plane and weight rows [r0, r1), the plane's
// nb blocks of rows cut into per_plane chunks.
struct plane_chunk {
    int64_t plane, r0, r1;
};

plane_chunk plane_chunk_of(const struct zarn_tensor * src0, int64_t c, int64_t per_plane, int64_t nb) {
    const int64_t cp = c % per_plane;
    return { c / per_plane, std::min(src0->ne[1], cp * nb / per_plane * k_block),
             std::min(src0->ne[1], (cp + 1) * nb / per_plane * k_block) };
}

// Asks for the weight rows of chunk c of a product over head planes.
void plane_ask(const struct zarn_tensor * src0, int64_t r2, int64_t c, int64_t per_plane, int64_t nb) {
    const plane_chunk pc = plane_chunk_of(src0, c, per_plane, nb);
    const char * w = (const char *) src0->data + pc.plane / r2 * src0->nb[2];
    for (size_t off = (size_t) pc.r0 * src0->nb[1]; off < (size_t) pc.r1 * src0->nb[1]; off += 64) {
        __builtin_prefetch(w + off, 0, 3);
    }
}

// A chunk of a token's head planes is a few KiB whose rows end before the hardware prefetcher finds
// them: each chunk asks for the chunk its worker is likely to take next (nth on, the shared counter
// handing them out in turn); one worker asks about k_plane_ahead_bytes ahead, its first chunk for all
// the chunks up to there. (One plane ahead on one worker, 8-17 KiB, left the latent model's key and
// value up-projections waiting on memory: bench/generate --ab-plane-ahead, 1 thread, tokens 1.016-1.021
// times as fast; on several workers asking as far ahead measured no faster.) Chunks larger than
// k_prefetch_plane_max find their streams in time.
constexpr size_t k_plane_ahead_bytes = 48u << 10;

void plane_ask_ahead(const struct zarn_row_product * p, int64_t c, int64_t per_plane, int64_t nb) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const int64_t r2 = p->node->src[1]->ne[2] / src0->ne[2];
    const size_t chunk_bytes = std::max<size_t>(1, (size_t) src0->ne[1] * src0->nb[1] / (size_t) per_plane);
    if (chunk_bytes > k_prefetch_plane_max) {
        return;
    }
    const int64_t ahead = p->nth > 1 ? 1 : std::max<int64_t>(1, (int64_t) (k_plane_ahead_bytes / chunk_bytes));
    const int64_t step = p->nth;
    const int64_t first = c < step ? c + step : c + ahead * step;
    for (int64_t d = first; d <= c + ahead * step && d < p->n_chunks; d += step) {
        plane_ask(src0, r2, d, per_plane, nb);
    }
}

void plane_rows_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * src1 = p->node->src[1];
    const struct zarn_type_traits_cpu * traits = checked_traits(src0->type);
    mul_mat_args a;
    a.src0          = src0;
    a.src1          = src1;
    a.dst           = p->node;
    a.vec_dot       = traits->vec_dot;
    a.nrows_per_dot = 1;
    a.act_packed    = src1->type != p->act_type;
    a.act_base      = a.act_packed ? acts : (const char *) src1->data;
    a.act_rs        = zarn_row_size(traits->vec_dot_type, src1->ne[0]);
    a.act_stride    = a.act_rs;
    const int64_t per_plane = p->n_chunks / src1->ne[2];
    const int64_t nb = (src0->ne[1] + k_block - 1) / k_block;
    const auto [plane, r0, r1] = plane_chunk_of(src0, c, per_plane, nb);
    const int64_t r2 = src1->ne[2] / src0->ne[2];
    if (g_plane_ahead_old.load(std::memory_order_relaxed)) {
        if (p->nth == 1 && per_plane == 1 && plane + 1 < src1->ne[2] && (plane + 1) / r2 != plane / r2 &&
            src0->nb[2] <= k_prefetch_plane_max) {
            const char * next = (const char *) src0->data + (plane + 1) / r2 * src0->nb[2];
            for (size_t off = 0; off < (size_t) src0->ne[1] * src0->nb[1]; off += 64) {
                __builtin_prefetch(next + off, 0, 3);
            }
        }
    } else {
        plane_ask_ahead(p, c, per_plane, nb);
    }
    mul_mat_chunk(a, r0, r1, plane, plane + 1);
}

} // namespace

// The weight type's kernel when it can take the activation row (in its own type, or f32 to convert), else null.
static const struct zarn_type_traits_cpu * row_kernel(const struct zarn_tensor * src0, const struct zarn_tensor * src1) {
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(src0->type);
    if (traits->vec_dot == nullptr || (src1->type != traits->vec_dot_type && src1->type != ZARN_TYPE_F32)) {
        return nullptr;
    }
    return traits;
}

static bool plain_row_plan(struct zarn_row_product * p, const struct zarn_tensor * node, const struct zarn_type_traits_cpu * traits,
                           int64_t n_chunks, int nth, void (*run)(const struct zarn_row_product *, int64_t, const char *)) {
    *p          = zarn_row_product{};
    p->node     = (struct zarn_tensor *) node;
    p->act_type = traits->vec_dot_type;
    p->n_chunks = n_chunks;
    p->nth      = nth;
    p->run      = run;
    return true;
}

// The per-plane plan for any worker count (the drivers run it alone at one worker).
static bool planes_plan(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    if (node->op != ZARN_OP_MUL_MAT || zarn_get_op_params_i32(node, 1) == 1) {
        return false;
    }
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // one row per plane of several weight planes (one plane for many rows is read once by the driver's
    // blocks instead), rows of contiguous values, results by column
    if (src1->ne[1] != 1 || src0->ne[2] < 2 || src1->ne[3] != 1 || src0->ne[3] != 1 || src1->ne[2] % src0->ne[2] != 0 ||
        src0->nb[0] != zarn_type_size(src0->type) || src1->nb[0] != zarn_type_size(src1->type) ||
        node->nb[0] != sizeof(float) || node->ne[0] != src0->ne[1] ||
        (src0->buffer != nullptr && src0->buffer->buft == zarn_backend_cpu_repack_buffer_type())) {
        return false;
    }
    const struct zarn_type_traits_cpu * traits = row_kernel(src0, src1);
    if (traits == nullptr) {
        return false;
    }
    return plain_row_plan(p, node, traits, src1->ne[2] * plane_chunks(src0, src1->ne[2], nth), nth, plane_rows_run);
}

bool zarn_row_product_planes(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    return nth >= 2 && planes_plan(node, nth, p);
}

// The one-token expert plan for any worker count (the driver runs it alone at one worker).
static bool experts_plan(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    if (node->op != ZARN_OP_MUL_MAT_ID) {
        return false;
    }
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    const struct zarn_tensor * ids  = node->src[2];
    // one token whose rows lie back to back (converted as one run), results by column
    if (ids->ne[1] != 1 || ids->type != ZARN_TYPE_I32 || src1->ne[2] * src1->ne[3] != 1 || !zarn_is_contiguous(src1) ||
        src0->ne[3] != 1 || src0->nb[0] != zarn_type_size(src0->type) || node->nb[0] != sizeof(float) ||
        node->ne[0] != src0->ne[1]) {
        return false;
    }
    // (a weight the repacking buffer holds without a layout lies plain there)
    if (src0->buffer != nullptr && src0->buffer->buft == zarn_backend_cpu_repack_buffer_type() && src0->extra != nullptr) {
        // repacked experts: the layout's one-row kernel on whole records of rows (a block of rows holds
        // whole records), on the row in the layout's activation type, as the repacked driver reads them
        const zarn::cpu::repack::layout_desc * L =
            zarn::cpu::repack::layout_of((const zarn::cpu::repack::tensor_traits_base *) src0->extra);
        if (L == nullptr || src1->type != ZARN_TYPE_F32 || k_block % L->cols != 0 || src0->ne[1] % L->cols != 0 ||
            src1->ne[0] % zarn_blck_size(L->act_type) != 0) {
            return false;
        }
        *p          = zarn_row_product{};
        p->node     = (struct zarn_tensor *) node;
        p->act_type = L->act_type;
        p->n_chunks = ids->ne[0] * expert_slot_chunks(src0->ne[1], ids->ne[0], nth);
        p->nth      = nth;
        p->layout   = L;
        p->run      = expert_rows_run;
        return true;
    }
    const struct zarn_type_traits_cpu * traits = row_kernel(src0, src1);
    if (traits == nullptr || src1->ne[0] % zarn_blck_size(traits->vec_dot_type) != 0) {
        return false;
    }
    return plain_row_plan(p, node, traits, ids->ne[0] * expert_slot_chunks(src0->ne[1], ids->ne[0], nth), nth, expert_rows_run);
}

bool zarn_row_product_experts(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    return nth >= 2 && experts_plan(node, nth, p);
}

namespace {

// benches comparing the one-token expert walks: off leaves the experts to the chunks
std::atomic<bool> g_experts_walk_off { false };

// The most slots whose experts' rows are walked together, one stream each.
constexpr int64_t k_pair_slots_max = 8;

// The first bytes of each stream of the next expert asked for while one expert is walked in two streams:
// the lines before the walk's own prefetch distance.
constexpr size_t k_expert_start_bytes = 4096;

// The slots in [s_begin, s_end) of p (at most k_pair_slots_max of them) whose chosen experts are in
// range, from weight row r0 on: each expert's first row into x, its slot's activation row into y, the
// slot into slot; returns how many. A
// slot whose expert id is out of range is logged (once, at r0 == 0) and handed to zero_slot: a corrupt
// routing table must not index outside the experts.
template <class Z>
int chosen_experts(const struct zarn_row_product * p, const char * acts, int64_t r0, const void ** x, const void ** y,
                   int64_t * slot, Z && zero_slot, int64_t s_begin, int64_t s_end) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * src1 = p->node->src[1];
    const struct zarn_tensor * ids  = p->node->src[2];
    const int64_t n_as = src0->ne[2];
    const size_t act_rs = src1->type == p->act_type ? src1->nb[1] : zarn_row_size(p->act_type, src1->ne[0]);
    int nr = 0;
    for (int64_t s = s_begin; s < std::min(ids->ne[0], s_end); s++) {
        const int32_t e = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0]);
        if (e < 0 || e >= n_as) {
            if (r0 == 0) {
                zarn_log_bad_expert_id(e, s, 0, n_as);
            }
            zero_slot(s);
            continue;
        }
        x[nr]    = (const char *) src0->data + e * src0->nb[2] + r0 * src0->nb[1];
        y[nr]    = acts + (s % src1->ne[1]) * act_rs;
        slot[nr] = s;
        nr++;
    }
    return nr;
}

// x[i] * w in place, in whole vectors: the slots' rows were scaled and summed a value at a time, a few
// per cent of a small-weight token's time in a routed layer's down product.
void rows_scaled(float * x, int64_t n, float w) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            x[i + l] = x[i + l] * w;
        }
    }
    for (; i < n; i++) {
        x[i] = x[i] * w;
    }
}

// sum[i] + y[i] * w, the product rounded before the sum (the MUL's, then the ADD's bits).
void rows_add_scaled(float * __restrict sum, const float * __restrict y, int64_t n, float w) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            sum[i + l] = sum[i + l] + y[i + l] * w;
        }
    }
    for (; i < n; i++) {
        sum[i] = sum[i] + y[i] * w;
    }
}

// out[i] = y[i] * w, in whole vectors.
void rows_scaled_from(float * __restrict out, const float * __restrict y, int64_t n, float w) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (int l = 0; l < 8; l++) {
            out[i + l] = y[i + l] * w;
        }
    }
    for (; i < n; i++) {
        out[i] = y[i] * w;
    }
}

// Rows [r0, r1) of the sum below with the slots' experts walked together, row by row: each chosen
// expert's rows of the chunk are one stream read from its start to its end (cut apart for each slot,
// a chunk's rows of one expert are a few short streams whose first lines wait for memory each), and
// each row's dot product is its one-row form's. Then the weights and the sum in the same order.
// walk(nr, len, outs, x, y): nr slots' rows from x[k] against y[k] into outs[k].
template <class W>
void expert_sum_walked(const struct zarn_row_product * p, W && walk, const char * acts, int64_t r0, int64_t r1, float * out) {
    const struct zarn_tensor * w    = p->tail->src[1];
    const int64_t n_used = p->node->src[2]->ne[0], len = r1 - r0;
    // slot s's values at vals[s * len + (r - r0)]
    static thread_local std::vector<float> vals;
    vals.resize((size_t) (n_used * len));
    const void * x[k_pair_slots_max];
    const void * y[k_pair_slots_max];
    int64_t slot[k_pair_slots_max];
    float * outs[k_pair_slots_max];
    // up to k_pair_slots_max slots a walk, each slot's run of rows into its own values; a slot with a
    // bad expert counts as zero rows
    for (int64_t s0 = 0; s0 < n_used; s0 += k_pair_slots_max) {
        const int nr = chosen_experts(p, acts, r0, x, y, slot,
                                      [&](int64_t s) { memset(vals.data() + s * len, 0, (size_t) len * sizeof(float)); }, s0,
                                      s0 + k_pair_slots_max);
        for (int k = 0; k < nr; k++) {
            outs[k] = vals.data() + slot[k] * len;
        }
        if (nr > 0) {
            walk(nr, len, outs, x, y);
        }
    }
    for (int64_t s = 0; s < n_used; s++) {
        const float ws = *(const float *) ((const char *) w->data + s * w->nb[1]);
        const float * v = vals.data() + s * len;
        if (s == 0) {
            rows_scaled_from(out + r0, v, len, ws);
        } else {
            rows_add_scaled(out + r0, v, len, ws);
        }
    }
}

// One worker's one-token expert product (gate and up over one shared activation row, or the down
// product over a row per slot): the chosen experts' rows walked together, row by row, one stream an
// expert from its first row to its last (one expert after another is a few hundred rows that start
// cold each time, read well below a long stream; short rows also share the walk's per-row work), or,
// where the processor's row walk takes two streams, each expert's halves as two streams; each row's
// dot product its one-row form's. False when the type has no such walk, and the chunks run as before.
bool experts_walk_together(const struct zarn_row_product * p, const char * acts) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * ids  = p->node->src[2];
    const int64_t n_used = ids->ne[0], ne01 = src0->ne[1];
    if (src0->type != ZARN_TYPE_Q8_0 || p->layout != nullptr || p->tail != nullptr || p->sum != nullptr || n_used < 2 ||
        g_experts_walk_off.load(std::memory_order_relaxed)) {
        return false;
    }
    const zarn_vec_dot_pairs_t far = zarn_cpu_row_walk_streams() == 2 ? zarn_cpu_vec_dot_pairs_far(src0->type) : nullptr;
    const zarn_vec_dot_pairs_t pairs = zarn_cpu_vec_dot_pairs(src0->type);
    if (far == nullptr && pairs == nullptr) {
        return false;
    }
    // an expert's two halves share their activation row: the dense range walk holds its terms in
    // registers for both rows (the slot walk loads them again for each, 0.72 of the walk's rate in cache).
    // (The down product's slots each walked so read 0.84 and 0.79 of the reference where the slot walk
    // of all slots read 0.86 and 0.90: not kept.)
    const zarn_vec_walk2_t walk2 = far != nullptr ? zarn_cpu_vec_walk2(src0->type) : nullptr;
    const struct zarn_tensor * out = zarn_row_product_out(p);
    auto row_of = [&](int64_t s) { return (float *) ((char *) out->data + s * out->nb[1]); };
    const int     n  = (int) src0->ne[0];
    const size_t  nb01 = src0->nb[1];
    const int64_t half = ne01 / 2;
    const void * x[k_pair_slots_max];
    const void * y[k_pair_slots_max];
    int64_t slot[k_pair_slots_max];
    float * dst[k_pair_slots_max];
    // up to k_pair_slots_max slots a walk; a slot with a bad expert is left zero
    for (int64_t s0 = 0; s0 < n_used; s0 += k_pair_slots_max) {
        const int nr = chosen_experts(p, acts, 0, x, y, slot,
                                      [&](int64_t s) { memset(row_of(s), 0, (size_t) ne01 * sizeof(float)); }, s0,
                                      s0 + k_pair_slots_max);
        if (far == nullptr) {
            for (int k = 0; k < nr; k++) {
                dst[k] = row_of(slot[k]);
            }
            if (nr > 0) {
                pairs(n, nr, ne01, dst, x, nb01, y);
            }
            continue;
        }
        // two streams asked far ahead, an expert's two halves, one expert after another: eight
        // streams crowd such a core's misses in flight. The next expert's first lines of both halves
        // are asked for meanwhile, as the streams of an expert start cold.
        for (int k = 0; k < nr; k++) {
            if (k + 1 < nr) {
                const char * next = (const char *) x[k + 1];
                for (size_t off = 0; off < k_expert_start_bytes; off += 64) {
                    __builtin_prefetch(next + off, 0, 2);
                    __builtin_prefetch(next + (size_t) half * nb01 + off, 0, 2);
                }
            }
            float * row = row_of(slot[k]);
            const void * xs[2] = { x[k], (const char *) x[k] + (size_t) half * nb01 };
            const void * ys[2] = { y[k], y[k] };
            float * outs[2] = { row, row + half };
            if (half > 0 && walk2 != nullptr) {
                walk2(n, half, row, x[k], nb01, y[k]);
            } else if (half > 0) {
                far(n, 2, half, outs, xs, nb01, ys);
            }
            if (2 * half < ne01) {
                // an odd expert's last row
                xs[0] = (const char *) x[k] + (size_t) (2 * half) * nb01;
                outs[0] = row + 2 * half;
                far(n, 1, ne01 - 2 * half, outs, xs, nb01, ys);
            }
        }
    }
    return true;
}

// The rows of every slot in one part of the sum's chunks: whole records of a repacked layout, else
// a few rows (the chunks shrink towards the end of the step down to one part).
int64_t expert_sum_unit_rows(const struct zarn_row_product * p) {
    return p->layout != nullptr ? k_block : 4;
}

// Chunk c of a one-token expert product whose weighted slots are summed: rows [r0, r1) of every slot's
// expert, each times its slot's weight (the MUL's arithmetic), then added slot after slot (the ADD
// chain's), so the sum has the bits of the nodes one after another.
void expert_sum_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const struct zarn_tensor * src0 = p->node->src[0];
    const struct zarn_tensor * ids  = p->node->src[2];
    const struct zarn_tensor * w    = p->tail->src[1];
    const int64_t ne01 = src0->ne[1], n_as = src0->ne[2], n_used = ids->ne[0];
    const int64_t unit = expert_sum_unit_rows(p);
    int64_t u0, u1;
    zarn_row_chunks_range(&p->chunks, c, &u0, &u1);
    const int64_t r0 = std::min(ne01, u0 * unit), r1 = std::min(ne01, u1 * unit);
    if (r0 >= r1) {
        return;
    }
    float * out = (float *) p->sum->data;
    const int n = (int) src0->ne[0];
    if (p->layout == nullptr) {
        if (const zarn_vec_dot_pairs_t pairs = zarn_cpu_vec_dot_pairs(src0->type)) {
            const size_t nb01 = src0->nb[1];
            expert_sum_walked(
                p, [&](int nr, int64_t len, float * const * outs, const void * const * x, const void * const * y) {
                    pairs(n, nr, len, outs, x, nb01, y);
                }, acts, r0, r1, out);
            return;
        }
    } else if (const auto * L = (const zarn::cpu::repack::layout_desc *) p->layout;
               L->gemv_slots_avx512 != nullptr && zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512) {
        // the form the layout's one-row kernel runs here, over the slots together; chunks hold whole
        // records (unit rows a multiple of the layout's)
        expert_sum_walked(
            p, [&](int nr, int64_t len, float * const * outs, const void * const * x, const void * const * y) {
                L->gemv_slots_avx512(n, nr, (int) (len / L->cols), outs, x, y);
            }, acts, r0, r1, out);
        return;
    } else if (L->gemv_slots_avx2 != nullptr && zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2 &&
               !g_expert_slots_avx2_off.load(std::memory_order_relaxed)) {
        expert_sum_walked(
            p, [&](int nr, int64_t len, float * const * outs, const void * const * x, const void * const * y) {
                L->gemv_slots_avx2(n, nr, (int) (len / L->cols), outs, x, y);
            }, acts, r0, r1, out);
        return;
    }
    // a slot's rows at their own indices: slot 0's straight into the sum
    static thread_local std::vector<float> rows;
    rows.resize((size_t) r1);
    for (int64_t s = 0; s < n_used; s++) {
        const int32_t e = *(const int32_t *) ((const char *) ids->data + s * ids->nb[0]);
        float * y = s == 0 ? out : rows.data();
        if (e < 0 || e >= n_as) {
            // a corrupt routing table must not index outside the experts: the slot's rows count as zero
            if (c == 0) {
                zarn_log_bad_expert_id(e, s, 0, n_as);
            }
            memset(y + r0, 0, (size_t) (r1 - r0) * sizeof(float));
        } else {
            expert_rows(p, acts, s, e, r0, r1, y);
        }
        const float ws = *(const float *) ((const char *) w->data + s * w->nb[1]);
        if (s == 0) {
            rows_scaled(out + r0, r1 - r0, ws);
        } else {
            rows_add_scaled(out + r0, y + r0, r1 - r0, ws);
        }
    }
}

} // namespace

bool zarn_row_product_glu(struct zarn_row_product * p, struct zarn_tensor * up, struct zarn_tensor * glu) {
    if (p->layout != nullptr && p->run != expert_rows_run) {
        return zarn_row_product_repack_glu(p, up, glu);
    }
    const bool plain = p->run == row_product_run && p->layout == nullptr;
    if ((!plain && p->run != expert_rows_run) || p->tail != nullptr || p->sum != nullptr || p->lora_add != nullptr ||
        p->wait != nullptr || p->done != nullptr) {
        return false;
    }
    struct zarn_row_product q;
    if (!zarn_row_product_plan(up, p->nth, &q) || q.run != p->run || q.layout != p->layout || q.n_chunks != p->n_chunks ||
        q.chunk_rows != p->chunk_rows || q.act_type != p->act_type || q.chunks.units != p->chunks.units ||
        q.chunks.n != p->chunks.n || q.chunks.least != p->chunks.least || q.chunks.even != p->chunks.even) {
        return false;
    }
    p->glu    = glu;
    p->glu_up = up;
    p->run    = plain ? row_glu_run : expert_glu_run;
    if (!plain) {
        // blocks of both products' rows of every slot
        const struct zarn_tensor * src0 = p->node->src[0];
        const int64_t blocks = (src0->ne[1] + k_block - 1) / k_block;
        p->chunks   = zarn_row_chunks_shrinking(p->node->src[2]->ne[0] * blocks, 2 * (size_t) k_block * src0->nb[1], p->nth);
        p->n_chunks = p->chunks.n;
    }
    return true;
}

bool zarn_row_product_experts_sum(struct zarn_row_product * p, struct zarn_tensor * sum) {
    if (p->run != expert_rows_run || p->tail == nullptr || p->tail->op != ZARN_OP_MUL || p->node->src[2]->ne[0] < 2) {
        return false;
    }
    const struct zarn_tensor * src0 = p->node->src[0];
    const int64_t unit = expert_sum_unit_rows(p);
    p->sum      = sum;
    p->chunks   = zarn_row_chunks_shrinking((src0->ne[1] + unit - 1) / unit,
                                            (size_t) unit * src0->nb[1] * (size_t) p->node->src[2]->ne[0], p->nth);
    p->n_chunks = p->chunks.n;
    p->run      = expert_sum_run;
    return true;
}

// One worker: the plan's chunks in order on the row converted once. A token's per-head and expert
// products take the rows as the workers of a larger pool do, where the general loops would walk every
// expert or cut each short head row into a call of its own.
static void row_products_alone(const struct zarn_row_product & p) {
    struct zarn_row_acts acts;
    zarn_row_products_convert(&p, 1, &acts);
    if (p.run == expert_rows_run && experts_walk_together(&p, acts.acts[0])) {
        return;
    }
    for (int64_t c = 0; c < p.n_chunks; c++) {
        p.run(&p, c, acts.acts[0]);
    }
}

bool zarn_row_product_plain(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    // the row is read as contiguous values and the results are written so: others take the driver's checks
    if (node->op != ZARN_OP_MUL_MAT || zarn_get_op_params_i32(node, 1) == 1 || nth < 2 ||
        src1->ne[1] * src1->ne[2] * src1->ne[3] != 1 || src0->ne[2] * src0->ne[3] != 1 ||
        src0->nb[0] != zarn_type_size(src0->type) || src1->nb[0] != zarn_type_size(src1->type) ||
        node->nb[0] != sizeof(float) || node->ne[0] != src0->ne[1]) {
        return false;
    }
    const struct zarn_type_traits_cpu * traits = row_kernel(src0, src1);
    if (traits == nullptr) {
        return false;
    }
    if (!plain_row_plan(p, node, traits, 0, nth, row_product_run)) {
        return false;
    }
    p->chunks   = zarn_row_chunks_shrinking((src0->ne[1] + k_block - 1) / k_block, (size_t) k_block * src0->nb[1], nth);
    p->n_chunks = p->chunks.n;
    return true;
}

void zarn_compute_forward_mul_mat(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t  nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t  nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    (void) ne00; (void) ne10;

    // a left operand marked as the Hadamard matrix is never read: the transform gives the product
    if (zarn_get_op_params_i32(dst, 1) == 1 && !params->use_ref) {
        zarn_compute_forward_fwht(params, dst);
        return;
    }

    ZARN_ASSERT(ne0 == ne01);
    ZARN_ASSERT(ne1 == ne11);
    ZARN_ASSERT(ne2 == ne12);
    ZARN_ASSERT(ne3 == ne13);
    ZARN_ASSERT(nb00 == zarn_type_size(src0->type));
    ZARN_ASSERT(nb10 == zarn_type_size(src1->type));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);

    if (try_interleaved_q8_0(params, dst) || try_f32_panels(params, dst) || try_short_k(params, dst) ||
        try_narrow_rows(params, dst) || try_f16_narrow(params, dst)) {
        return;
    }

    const struct zarn_type_traits_cpu * traits = checked_traits(src0->type);
    const enum zarn_type vdt = traits->vec_dot_type;
    const size_t rs = zarn_row_size(vdt, src1->ne[0]);
    const bool src1_cont = zarn_is_contiguous(src1);

    // activations as they are only where the weights' dot products take them so: f16 weights meet
    // activations rounded to half, which a tile pair of f16 and f32 rows here would skip
    if (src1_cont && src1->type == vdt &&
        try_tiled(params, src0, src1, dst, src1->data, src1->nb[2], src1->nb[3],
                  (int64_t) (src1->nb[1] / zarn_type_size(src1->type)), src1->type)) {
        return;
    }
    // empty batches have no slice to hand to anyone
    if (ne12 == 0 || ne13 == 0) {
        return;
    }

    // One activation row on a fresh chunk counter needs no barrier: each worker converts the whole row
    // for itself (a few microseconds), where a barrier would wait for the slowest worker.
    struct zarn_row_product rp;
    if (params->chunks_fresh && zarn_row_product_plain(dst, params->nth, &rp)) {
        zarn_row_products_compute(params, &rp, 1);
        return;
    }
    if (params->nth == 1 && planes_plan(dst, 1, &rp)) {
        row_products_alone(rp);
        return;
    }

    const bool convert = src1->type != vdt;
    const int64_t nr1 = ne11 * ne12 * ne13;
    if (convert) {
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        convert_activations(params, src1, vdt, params->wdata);
    }
    const bool few_rows = params->wdata != nullptr && params->wsize >= few_rows_work_size(dst) && few_rows_take(dst);
    if (few_rows) {
        few_rows_widen(params, dst);
    }

    if (params->ith == 0) {
        zarn_threadpool_chunk_set(params->threadpool, params->nth);
    }
    zarn_barrier(params->threadpool);

    if (few_rows) {
        few_rows_compute(params, dst);
        return;
    }

    if (convert &&
        try_tiled(params, src0, src1, dst, params->wdata, ne11 * rs, ne12 * ne11 * rs,
                  (int64_t) (rs / zarn_type_size(vdt)), vdt)) {
        return;
    }

    mul_mat_args a;
    a.src0          = src0;
    a.src1          = src1;
    a.dst           = dst;
    a.vec_dot       = traits->vec_dot;
    a.nrows_per_dot = traits->nrows > 0 ? traits->nrows : 1;
    a.act_base      = convert ? (const char *) params->wdata : (const char *) src1->data;
    a.act_packed    = convert || src1_cont;
    a.act_rs        = rs;
    a.act_stride    = (convert || src1_cont) ? rs : src1->nb[1];

    const int64_t   nr0 = ne01;
    const chunking  ch(nr0, nr1, params->nth);
    const int64_t   n_chunks = ch.nchunk0 * ch.nchunk1;

    int64_t current = params->ith;
    while (current < n_chunks) {
        const int64_t ith0 = current % ch.nchunk0;
        const int64_t ith1 = current / ch.nchunk0;
        int64_t ir0_start, ir0_end;
        ch.rows0(ith0, ir0_start, ir0_end);
        const int64_t ir1_start = ch.dr1 * ith1;
        mul_mat_chunk(a, ir0_start, ir0_end, ir1_start, std::min(ir1_start + ch.dr1, nr1));
        if (params->nth >= n_chunks) {
            break;
        }
        current = zarn_threadpool_chunk_add(params->threadpool, 1);
    }
}

bool zarn_cpu_mul_mat_runs_int_tiles(const struct zarn_tensor * op) {
    if (op == nullptr || op->op != ZARN_OP_MUL_MAT || zarn_get_op_params_i32(op, 1) == 1) {
        return false;
    }
    const struct zarn_tensor * src0 = op->src[0];
    const struct zarn_tensor * src1 = op->src[1];
    if (src0 == nullptr || src1 == nullptr || src1->type != ZARN_TYPE_F32) {
        return false;
    }
    // the repacked layouts are given only where their kernels run here; without one the weights stay plain
    if (src0->buffer != nullptr && src0->buffer->buft == zarn_backend_cpu_repack_buffer_type() &&
        zarn_repack_get_optimal_repack_type(src0) != nullptr) {
        return true;
    }
    return zarn_sgemm_runs_int_tiles(src0->type);
}

size_t zarn_mul_mat_work_size(const struct zarn_tensor * node, int n_threads) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    const zarn_type vdt = zarn_get_type_traits_cpu(src0->type)->vec_dot_type;
    const size_t plain = src1->type != vdt ? zarn_row_size(vdt, zarn_nelements(src1)) : 0;
    return std::max({plain, interleave_work_size(node, n_threads, false), few_rows_work_size(node), f32_panels_work_size(node, false),
                     f16_narrow_work_size(node, false), short_k_work_size(node, false),
                     narrow_rows_work_size(node, false)});
}

// ---------------------------------------------------------------------------------------------
// MUL_MAT_ID

// Half-precision and f32 experts of at least this many rows (and widths in whole vectors) take the tiles
// of the dense half-precision product: each expert's rows gathered once into its groups of laid-out rows.
static constexpr int64_t k_f16_panel_min_rows = 8;
// f32 experts only where they get this many rows on average (a long prompt's): with few, their packing
// does not pay, and the plain tiles' sums kept a 16-token gemma4 test's state within its bound, which
// the laid-out groups and the row walk (1.6e-4 -> 5e-4 of the row's largest value) did not.
static constexpr int64_t k_f32_panel_mean_rows = 32;
// Rows an item of the gathering for the listed tiled products copies.
static constexpr int64_t k_gather_rows = 8;

namespace {
// benches comparing the f32 experts' forms in one process: off sends them to the plain tiles again
std::atomic<bool> g_f32_expert_panels_off { false };
// benches comparing the experts' tiled products from one list with the products in turn
std::atomic<bool> g_listed_experts_off { false };
} // namespace

void zarn_cpu_experts_walk_force_off(bool off) {
    g_experts_walk_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_expert_slots_avx2_force_off(bool off) {
    g_expert_slots_avx2_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_expert_glu_slots_force_off(bool off) {
    g_expert_glu_slots_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_plane_ahead_force_old(bool old) {
    g_plane_ahead_old.store(old, std::memory_order_relaxed);
}

void zarn_cpu_f32_short_rows_force_off(bool off) {
    g_f32_short_rows_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_range_walk_force_off(bool off) {
    g_range_walk_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_f32_expert_panels_force_off(bool off) {
    g_f32_expert_panels_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_f16_narrow_force_off(bool off) {
    g_f16_narrow_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_short_k_slices_force_off(bool off) {
    g_short_k_slices_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_f32_narrow_rows_force_off(bool off) {
    g_f32_narrow_rows_off.store(off, std::memory_order_relaxed);
}

void zarn_cpu_listed_experts_force_off(bool off) {
    g_listed_experts_off.store(off, std::memory_order_relaxed);
}

static bool wide_panels_take(const struct zarn_tensor * dst) {
#ifdef ZARN_CPU_BUILD_AVX512
    const struct zarn_tensor * src0 = dst->src[0];
    const enum zarn_type type = src0->type;
    if (type == ZARN_TYPE_F32 && (g_f32_expert_panels_off.load(std::memory_order_relaxed) ||
                                  dst->src[2]->ne[0] * dst->src[2]->ne[1] < k_f32_panel_mean_rows * src0->ne[2])) {
        return false;
    }
    return (type == ZARN_TYPE_F16 || type == ZARN_TYPE_F32) && zarn_get_type_traits_cpu(type)->vec_dot_type == type &&
           src0->ne[0] % 16 == 0 && src0->ne[1] % 16 == 0 && src0->nb[1] == (size_t) src0->ne[0] * zarn_type_size(type) &&
           zarn_cpu_can_run_avx512() && zarn_cpu_has_f16_f32_gemm();
#else
    (void) dst;
    return false;
#endif
}

// The laid-out rows of the experts the tiles take, one region after another: an expert's last group is
// filled up with zero rows, and only experts of k_f16_panel_min_rows rows or more have a region.
static size_t f16_laid_out_floats(int64_t k, int64_t n_rows) {
    return (size_t) zarn_cpu_f16_f32_gemm_rows_size(k, n_rows);
}

// Bytes reserved for the gathered activation rows of a routed product (n_rows of them, over n_as experts).
static size_t gathered_size(const struct zarn_tensor * dst, enum zarn_type vdt, int64_t n_rows) {
    const int64_t n = dst->src[1]->ne[0];
    if (!wide_panels_take(dst)) {
        return (size_t) n_rows * zarn_row_size(vdt, n);
    }
    // at most one part-filled group per expert with a region
    const int64_t n_regions = std::min<int64_t>(dst->src[0]->ne[2], n_rows / k_f16_panel_min_rows);
    const size_t laid_out = f16_laid_out_floats(n, n_rows + n_regions * (ZARN_F16_F32_GEMM_NR - 1)) * sizeof(float);
    return std::max(laid_out, (size_t) n_rows * zarn_row_size(vdt, n));
}

size_t zarn_mul_mat_id_work_size(const struct zarn_tensor * node, int n_threads) {
    const struct zarn_tensor * src0 = node->src[0];
    const struct zarn_tensor * src1 = node->src[1];
    const struct zarn_tensor * ids  = node->src[2];
    const enum zarn_type vdt = zarn_get_type_traits_cpu(src0->type)->vec_dot_type;
    const size_t n_as = (size_t) src0->ne[2];
    size_t size = 0;
    if (src1->type != vdt) {
        size += zarn_row_size(vdt, zarn_nelements(src1)) + sizeof(int64_t);
    }
    size += sizeof(int64_t) * n_as;                                             // row counts
    size += 64 * n_as;                                                          // chunk counters
    size += sizeof(row_mapping) * n_as * (size_t) (ids->ne[0] * ids->ne[1]);    // row lists
    size += sizeof(int64_t) * n_as;                                             // row offsets
    if (ids->ne[1] > 1) {
        // each expert's rows gathered in a row, and their places in the result
        const size_t n_rows = (size_t) (ids->ne[0] * ids->ne[1]);
        size += gathered_size(node, vdt, (int64_t) n_rows) + n_rows * sizeof(float *) + 64;
        size += expert_interleave_work_size(node, n_threads);
    }
    size += 80 + 64;                                                            // alignment slack
    return size;
}

void zarn_compute_forward_mul_mat_id(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const struct zarn_tensor * ids  = dst->src[2];
    const enum zarn_type type = src0->type;

    const size_t nb00 = src0->nb[0], nb10 = src1->nb[0];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];

    ZARN_ASSERT(nb00 == zarn_type_size(type));
    ZARN_ASSERT(nb10 == zarn_type_size(src1->type));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);

    const struct zarn_type_traits_cpu * traits = checked_traits(type);
    const enum zarn_type vdt = traits->vec_dot_type;
    const int     n_as   = (int) src0->ne[2];
    const int64_t n_ids  = ids->ne[0];
    const int64_t n_tok  = ids->ne[1];
    const int64_t ne00   = src0->ne[0];
    const int64_t ne01   = src0->ne[1];
    const int64_t ne11   = src1->ne[1];
    const size_t  rs     = zarn_row_size(vdt, src1->ne[0]);
    const bool    convert   = src1->type != vdt;
    const bool    src1_cont = zarn_is_contiguous(src1);

    // one token on a fresh chunk counter: the chosen experts' rows in chunks that all workers share,
    // without a barrier
    struct zarn_row_product rp;
    if (params->chunks_fresh && zarn_row_product_experts(dst, params->nth, &rp)) {
        zarn_row_products_compute(params, &rp, 1);
        return;
    }
    if (params->nth == 1 && experts_plan(dst, 1, &rp)) {
        row_products_alone(rp);
        return;
    }

    // work buffer: converted activations, row counts, row lists, one chunk counter per cache line
    char * wdata_cur = (char *) params->wdata;
    if (convert) {
        wdata_cur += zarn_row_size(vdt, zarn_nelements(src1));
    }
    wdata_cur = (char *) (((uintptr_t) wdata_cur + 7) & ~(uintptr_t) 7);
    int64_t * counts = (int64_t *) wdata_cur;
    wdata_cur += sizeof(int64_t) * n_as;
    row_mapping * rows = (row_mapping *) wdata_cur;
    const int64_t list_len = n_ids * n_tok;
    wdata_cur += sizeof(row_mapping) * (size_t) (n_as * list_len);
    wdata_cur = (char *) (((uintptr_t) wdata_cur + 63) & ~(uintptr_t) 63);
    char * counters = wdata_cur;
    wdata_cur += 64 * (size_t) n_as;
    int64_t * offsets = (int64_t *) wdata_cur;
    wdata_cur += sizeof(int64_t) * n_as;
    char *   gathered = nullptr;
    float ** places   = nullptr;
    if (n_tok > 1) {
        wdata_cur = (char *) (((uintptr_t) wdata_cur + 63) & ~(uintptr_t) 63);
        gathered = wdata_cur;
        wdata_cur += gathered_size(dst, vdt, list_len);
        wdata_cur = (char *) (((uintptr_t) wdata_cur + 63) & ~(uintptr_t) 63);
        places = (float **) wdata_cur;
        wdata_cur += (size_t) list_len * sizeof(float *);
    }
    ZARN_ASSERT(params->wsize >= (size_t)((char *) wdata_cur - (char *) params->wdata));
    // the interleaved tiles need their slice images beyond; a plan for fewer workers leaves them out
    const size_t images_need = n_tok > 1 ? expert_interleave_work_size(dst, params->nth) : 0;
    const bool   interleave  = images_need > 0 && expert_interleave_takes(dst, params->use_ref) &&
                               params->wsize >= (size_t) ((char *) wdata_cur - (char *) params->wdata) + images_need;
    char * images = interleave ? (char *) (((uintptr_t) wdata_cur + 63) & ~(uintptr_t) 63) : nullptr;
    char * group_sums = nullptr;
    if (interleave) {
        const size_t all_images = (size_t) params->nth * (((size_t) expert_slice_rows_max(src0) * src0->nb[1] + 63) / 64 * 64);
        group_sums = (char *) (((uintptr_t) images + all_images + 63) & ~(uintptr_t) 63);
    }
    (void) group_sums; // read only where the 512-bit panels are built
    // half-precision and f32 experts: gathered as laid-out groups of rows (the same values, widened), else as they are
    const bool panels_wide = n_tok > 1 && !params->use_ref && wide_panels_take(dst);
    const bool panels_f32 = panels_wide && type == ZARN_TYPE_F32;
    // such experts lay out their rows from the f32 rows, rounding each value as the conversion would (one
    // pass over them instead of two); the rows are converted only for experts the tiles leave
    const bool round_in_layout = panels_wide && convert;

    if (convert && !round_in_layout) {
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        convert_activations(params, src1, vdt, params->wdata);
    }

    if (params->ith == 0) {
        memset(counts, 0, sizeof(int64_t) * n_as);
        for (int64_t t = 0; t < n_tok; t++) {
            for (int64_t s = 0; s < n_ids; s++) {
                const int32_t e = *(const int32_t *) ((const char *) ids->data + t * ids->nb[1] + s * ids->nb[0]);
                if (e < 0 || e >= n_as) {
                    // a corrupt routing table must not index outside the experts: leave its row zero
                    zarn_log_bad_expert_id(e, s, t, n_as);
                    memset((char *) dst->data + s * nb1 + t * nb2, 0, (size_t) dst->ne[0] * sizeof(float));
                    continue;
                }
                rows[e * list_len + counts[e]] = { (int32_t) s, (int32_t) t };
                counts[e]++;
            }
        }
        int64_t off = 0;
        for (int e = 0; e < n_as; e++) {
            offsets[e] = off;
            off += counts[e];
        }
        if (n_tok > 1) {
            zarn_threadpool_chunk_set(params->threadpool, params->nth);
        }
    }
    for (int e = params->ith; e < n_as; e += params->nth) {
        std::atomic_ref<int32_t>(*(int32_t *) (counters + 64 * (size_t) e)).store(params->nth, std::memory_order_release);
    }
    zarn_barrier(params->threadpool);
    if (round_in_layout) {
        // every worker reads the same counts, so all take the same branch
        bool left = false;
        for (int e = 0; e < n_as; e++) {
            left = left || (counts[e] > 0 && counts[e] < k_f16_panel_min_rows);
        }
        if (left) {
            ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
            convert_activations(params, src1, vdt, params->wdata);
            zarn_barrier(params->threadpool);
        }
    }

    const char * act_base   = convert ? (const char *) params->wdata : (const char *) src1->data;
    const bool   act_packed = convert || src1_cont;
    auto act_row = [&](const row_mapping & m) {
        const int64_t i11 = m.slot % ne11;
        return act_packed ? act_base + (i11 + (int64_t) m.token * ne11) * rs
                          : act_base + i11 * src1->nb[1] + (int64_t) m.token * src1->nb[2];
    };

    // Several tokens: each expert's rows gathered in a row and multiplied by the interleaved or the
    // tiled kernels, one product per expert over all its rows, each result row written straight to
    // its place in the result. Experts neither takes (their type, or too few rows) go through the row
    // loop below. The choice depends only on the shapes, types and row counts, so every worker makes
    // the same one.
    std::vector<char> tiled;
    if (n_tok > 1) {
        tiled.assign((size_t) n_as, 0);
        const zarn::cpu::repack::layout_desc * L = interleave ? q8_0_interleave_layout() : nullptr;
        const size_t image_bytes = interleave ? ((size_t) expert_slice_rows_max(src0) * src0->nb[1] + 63) / 64 * 64 : 0;
        char * image = interleave ? images + (size_t) params->ith * image_bytes : nullptr;
        // Packing items: for each interleaved expert its groups of four rows, the last item its rows
        // past them (first_item[e] its first); jobs: each such expert's slices of weight rows in turn.
        std::vector<int64_t> first_item((size_t) n_as + 1, 0), first_job((size_t) n_as + 1, 0);
        // each such expert's first whole group among all the groups' sums
        std::vector<int64_t> first_group((size_t) n_as, 0);
        int64_t n_interleaved = 0, n_groups = 0, n_items = 0;
        for (int e = 0; e < n_as; e++) {
            first_item[(size_t) e] = n_items;
            if (interleave && counts[e] >= k_expert_interleave_min_rows) {
                tiled[(size_t) e] = 1;
                n_interleaved++;
                first_group[(size_t) e] = n_groups;
                n_groups += counts[e] / 4;
                n_items += (counts[e] + 3) / 4;
            }
        }
        first_item[(size_t) n_as] = n_items;
        const int64_t slice_i = n_interleaved > 0 ? expert_slice_rows(src0, params->nth, n_interleaved) : 1;
        const int64_t n_slices_i = (ne01 + slice_i - 1) / slice_i;
        int64_t n_jobs_i = 0;
        for (int e = 0; e < n_as; e++) {
            first_job[(size_t) e] = n_jobs_i;
            n_jobs_i += tiled[(size_t) e] ? n_slices_i : 0;
        }
        first_job[(size_t) n_as] = n_jobs_i;
        // Without the panels, the experts the tiled products take run from one list of jobs over all of
        // them (first_job_t[e] expert e's first), their rows gathered in items of k_gather_rows (first_gather[e]).
        const bool listed = n_interleaved == 0 && !panels_wide && !g_listed_experts_off.load(std::memory_order_relaxed);
        std::vector<int64_t> first_job_t((size_t) n_as + 1, 0), first_gather((size_t) n_as + 1, 0);
        int64_t n_jobs_t = 0, n_gather = 0;
        for (int e = 0; e < n_as; e++) {
            first_job_t[(size_t) e]  = n_jobs_t;
            first_gather[(size_t) e] = n_gather;
            const int64_t jobs = listed ? zarn_sgemm_jobs(ne01, counts[e], ne00 / zarn_blck_size(type), type, vdt) : 0;
            if (jobs > 0) {
                tiled[(size_t) e] = 1;
                n_jobs_t += jobs;
                n_gather += (counts[e] + k_gather_rows - 1) / k_gather_rows;
            }
        }
        first_job_t[(size_t) n_as]  = n_jobs_t;
        first_gather[(size_t) n_as] = n_gather;
        // sgemm resets the shared counter behind a barrier of its own: a product with experts left to it
        // keeps the barriers between its steps
        bool sgemm_left = false;
        for (int e = 0; e < n_as && !panels_wide; e++) {
            sgemm_left = sgemm_left || (counts[e] >= 2 && !tiled[(size_t) e]);
        }
        // the packing and the tiles taken from the one counter (set before the first barrier) without a
        // barrier between: a worker the system holds back holds up only what it took
        auto claims_take = [&](int64_t n_pack, int64_t n_chunks) {
            return !sgemm_left && zarn::cpu::claims_fit_counter(params, n_pack, n_chunks);
        };
        // the expert of item or job c, walked on from *e (c is never below *e's first)
        auto expert_of = [](const std::vector<int64_t> & first, int64_t c, int * e) {
            while (c >= first[(size_t) *e + 1]) {
                (*e)++;
            }
        };
        // item q of expert e: a group of four rows interleaved straight from where they lie into its
        // place, with its block sums, which every slice of the expert reads; or the rows past the last
        // whole group, with their places
        auto gather_item = [&](int e, int64_t q) {
            const int64_t g = 4 * q;
            if (g + 4 > counts[e]) {
                for (int64_t r = g; r < counts[e]; r++) {
                    const row_mapping m = rows[e * list_len + r];
                    memcpy(gathered + (size_t) (offsets[e] + r) * rs, act_row(m), rs);
                    places[offsets[e] + r] = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
                }
                return;
            }
            const void * from[4];
            for (int j = 0; j < 4; j++) {
                const row_mapping m = rows[e * list_len + g + j];
                from[j] = act_row(m);
                places[offsets[e] + g + j] = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
            }
            char * group = gathered + (size_t) (offsets[e] + g) * rs;
            zarn_interleave_rows4(ZARN_TYPE_Q8_0, 8, from, group, ne00);
#ifdef ZARN_CPU_BUILD_AVX512
            zarn_q8_0_panel_sums_avx512((int) ne00, group, 1,
                                        group_sums + zarn_q8_0_panel_sums_bytes((int) ne00, (int) (first_group[(size_t) e] + q)));
#endif
        };
        auto run_interleaved = [&](int64_t c, int * e) {
            expert_of(first_job, c, e);
#ifdef ZARN_CPU_BUILD_AVX512
            const int64_t r0 = (c - first_job[(size_t) *e]) * slice_i, n_rows = std::min(slice_i, ne01 - r0);
            const char * w = (const char *) src0->data + *e * src0->nb[2] + r0 * src0->nb[1];
            const char * acts = gathered + (size_t) offsets[*e] * rs;
            float * const * out = places + offsets[*e];
            const int64_t n4 = counts[*e] / 4 * 4;
            const char * sums = group_sums + zarn_q8_0_panel_sums_bytes((int) ne00, (int) first_group[(size_t) *e]);
            zarn_gemm_q8_0_plain_panels_rows_avx512((int) ne00, out, (size_t) r0, w, src0->nb[1], acts, (int) n4, (int) n_rows, sums);
            if (n4 < counts[*e]) {
                // the rows past the last whole group, packed with zero rows in this worker's image
                memset(image, 0, 4 * rs);
                memcpy(image, acts + n4 * rs, (size_t) (counts[*e] - n4) * rs);
                struct zarn_tensor group = *src0;
                group.ne[1] = 4;
                group.ne[2] = group.ne[3] = 1;
                group.nb[2] = group.nb[3] = 4 * rs;
                group.data = image + 4 * rs;
                const int ok = L->repack(&group, image, 4 * rs);
                ZARN_ASSERT(ok == 0);
                zarn_gemm_q8_0_plain_panels_rows_avx512((int) ne00, out + n4, (size_t) r0, w, src0->nb[1], image + 4 * rs,
                                                        (int) (counts[*e] - n4), (int) n_rows, nullptr);
            }
#else
            (void) c;
            (void) image;
            (void) L;
#endif
        };
        const bool interleave_claims = n_interleaved > 0 && claims_take(n_items, n_jobs_i);
        if (!interleave_claims) {
            for (int e = 0; e < n_as; e++) {
                for (int64_t q = first_item[(size_t) e] + params->ith; q < first_item[(size_t) e + 1]; q += params->nth) {
                    gather_item(e, q - first_item[(size_t) e]);
                }
            }
        }
        // the listed float tiles read each token's row where it lies, by its pointer (a copy per expert
        // was a gate product's 32 MB); the others read copies gathered in a row
        const bool in_place = listed && (type == ZARN_TYPE_F16 || type == ZARN_TYPE_F32) && rs >= sizeof(void *);
        const void ** row_at = (const void **) gathered;
        auto gather_row = [&](int e, int64_t r) {
            const row_mapping m = rows[e * list_len + r];
            if (in_place) {
                row_at[offsets[e] + r] = act_row(m);
            } else {
                memcpy(gathered + (size_t) (offsets[e] + r) * rs, act_row(m), rs);
            }
            places[offsets[e] + r] = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
        };
        const bool listed_claims = listed && n_jobs_t > 0 && zarn::cpu::claims_fit_counter(params, n_gather, n_jobs_t);
        // the rows of experts the panels do not take, for the tiled products
        for (int e = 0; e < n_as && !panels_wide && !listed_claims; e++) {
            const bool gathers = listed ? tiled[(size_t) e] != 0 : !tiled[(size_t) e];
            for (int64_t r = params->ith; r < counts[e] && gathers; r += params->nth) {
                gather_row(e, r);
            }
        }
        const size_t ts_a = zarn_type_size(type), ts_b = zarn_type_size(vdt);
        auto run_listed = [&](int64_t c, int * e) {
            expert_of(first_job_t, c, e);
            zarn_sgemm_job(c - first_job_t[(size_t) *e], ne01, counts[*e], ne00 / zarn_blck_size(type),
                           (const char *) src0->data + *e * src0->nb[2], (int64_t) (src0->nb[1] / ts_a),
                           in_place ? (const void *) (row_at + offsets[*e]) : gathered + (size_t) offsets[*e] * rs,
                           in_place ? 0 : (int64_t) (rs / ts_b), places + offsets[*e], 0, type, vdt);
        };
        // half-precision experts: each expert's rows laid out in groups (group g of expert e at to), with
        // the places of their results
        constexpr int64_t NR = ZARN_F16_F32_GEMM_NR;
        auto lay_out_group = [&](int e, int64_t g, float * to) {
            const zarn_fp16_t * from[NR];
            const float * from_f32[NR];
            const int n = (int) std::min<int64_t>(NR, counts[e] - g * NR);
            for (int j = 0; j < n; j++) {
                const row_mapping m = rows[e * list_len + g * NR + j];
                if (round_in_layout) {
                    from_f32[j] = (const float *) ((const char *) src1->data + (m.slot % ne11) * src1->nb[1] + m.token * src1->nb[2]);
                } else if (panels_f32) {
                    from_f32[j] = (const float *) act_row(m);
                } else {
                    from[j] = (const zarn_fp16_t *) act_row(m);
                }
                places[offsets[e] + g * NR + j] = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
            }
#ifdef ZARN_CPU_BUILD_AVX512
            if (round_in_layout) {
                zarn_f16_f32_pack_rounded_group_avx512(ne00, from_f32, n, counts[e], g, to);
            } else if (panels_f32) {
                zarn_f16_f32_pack_f32_group_avx512(ne00, from_f32, n, counts[e], g, to);
            } else {
                zarn_f16_f32_pack_half_group_avx512(ne00, from, n, counts[e], g, to);
            }
#else
            (void) to;
            (void) from;
            (void) from_f32;
#endif
        };
        // A lone worker lays out each expert's rows just before it multiplies them, into the same room
        // (which the cache still holds: laid out all at once, a gate product's widened rows, twice the
        // bytes of its weights, went out to memory and came back). Several lay out all experts' rows
        // first, one region after another (region: its first float), the groups dealt out to them or
        // taken from the counter.
        const bool lay_out_alone = params->nth == 1;
        std::vector<size_t> region;
        // each expert's first laid-out group among all of them, and its first job of the tiles
        std::vector<int64_t> first_lay((size_t) n_as + 1, 0), first_job_w((size_t) n_as + 1, 0);
        const int64_t slice_w = params->nth == 1 ? ne01 : std::min<int64_t>(ne01, 64);
        const int64_t n_slices_w = (ne01 + slice_w - 1) / slice_w;
        int64_t n_lay = 0, n_jobs_w = 0;
        if (panels_wide) {
            region.assign((size_t) n_as, 0);
            size_t off = 0;
            for (int e = 0; e < n_as; e++) {
                first_lay[(size_t) e] = n_lay;
                first_job_w[(size_t) e] = n_jobs_w;
                if (counts[e] < k_f16_panel_min_rows) {
                    continue;
                }
                tiled[(size_t) e] = 1;
                region[(size_t) e] = off;
                off += f16_laid_out_floats(ne00, counts[e]);
                n_lay += (counts[e] + NR - 1) / NR;
                n_jobs_w += n_slices_w;
            }
            first_lay[(size_t) n_as] = n_lay;
            first_job_w[(size_t) n_as] = n_jobs_w;
        }
        const bool wide_claims = panels_wide && !lay_out_alone && claims_take(n_lay, n_jobs_w);
        if (panels_wide && !lay_out_alone && !wide_claims) {
            for (int64_t q = params->ith; q < n_lay; q += params->nth) {
                int e = 0;
                expert_of(first_lay, q, &e);
                lay_out_group(e, q - first_lay[(size_t) e], (float *) gathered + region[(size_t) e]);
            }
        }
        // every slice of weight rows of every such expert is one job: one worker takes each expert whole
        // (its weights widened once a part of k, every group passing them from the cache), several share
        // experts in slices of 64 rows
        auto run_wide = [&](int64_t c, int * e) {
            expert_of(first_job_w, c, e);
            const int64_t r0 = (c - first_job_w[(size_t) *e]) * slice_w;
            if (lay_out_alone) {
                for (int64_t g = 0; g * NR < counts[*e]; g++) {
                    lay_out_group(*e, g, (float *) gathered);
                }
            }
#ifdef ZARN_CPU_BUILD_AVX512
            const char * w = (const char *) src0->data + *e * src0->nb[2] + r0 * src0->nb[1];
            const float * laid_out = (const float *) gathered + (lay_out_alone ? 0 : region[(size_t) *e]);
            if (panels_f32) {
                zarn_f32_f32_gemm_listed_avx512(ne00, (const float *) w, (int64_t) (src0->nb[1] / sizeof(float)),
                                                std::min(slice_w, ne01 - r0), laid_out, counts[*e], places + offsets[*e], r0);
            } else {
                zarn_f16_f32_gemm_listed_avx512(ne00, (const zarn_fp16_t *) w, (int64_t) (src0->nb[1] / sizeof(zarn_fp16_t)),
                                                std::min(slice_w, ne01 - r0), laid_out, counts[*e], places + offsets[*e], r0);
            }
#else
            (void) r0;
#endif
        };
        if (interleave_claims) {
            int e_item = 0, e_job = 0;
            zarn::cpu::claims_run(
                params, n_items, n_jobs_i,
                [&](int64_t q) {
                    expert_of(first_item, q, &e_item);
                    gather_item(e_item, q - first_item[(size_t) e_item]);
                },
                [&](int64_t c) { run_interleaved(c, &e_job); });
        } else if (wide_claims) {
            int e_lay = 0, e_job = 0;
            zarn::cpu::claims_run(
                params, n_lay, n_jobs_w,
                [&](int64_t q) {
                    expert_of(first_lay, q, &e_lay);
                    lay_out_group(e_lay, q - first_lay[(size_t) e_lay], (float *) gathered + region[(size_t) e_lay]);
                },
                [&](int64_t c) { run_wide(c, &e_job); });
        } else if (listed_claims) {
            int e_gather = 0, e_job = 0;
            zarn::cpu::claims_run(
                params, n_gather, n_jobs_t,
                [&](int64_t q) {
                    expert_of(first_gather, q, &e_gather);
                    const int64_t r0 = (q - first_gather[(size_t) e_gather]) * k_gather_rows;
                    for (int64_t r = r0; r < std::min(r0 + k_gather_rows, counts[e_gather]); r++) {
                        gather_row(e_gather, r);
                    }
                },
                [&](int64_t c) { run_listed(c, &e_job); });
        } else {
            zarn_barrier(params->threadpool);
            int e = 0;
            const int64_t n_jobs = n_interleaved > 0 ? n_jobs_i : panels_wide ? n_jobs_w : n_jobs_t;
            for (int64_t c = params->ith; c < n_jobs; c = zarn_threadpool_chunk_add(params->threadpool, 1)) {
                if (n_interleaved > 0) {
                    run_interleaved(c, &e);
                } else if (panels_wide) {
                    run_wide(c, &e);
                } else {
                    run_listed(c, &e);
                }
            }
            if (n_jobs > 0) {
                zarn_barrier(params->threadpool);
            }
        }
        for (int e = 0; e < n_as; e++) {
            // where the half-precision tiles or the listed jobs ran, the experts they left were not
            // gathered: the row loop reads their rows in place
            if (counts[e] < 2 || tiled[(size_t) e] || panels_wide || listed) {
                continue;
            }
            tiled[(size_t) e] = zarn_sgemm(params, ne01, counts[e], ne00 / zarn_blck_size(type),
                                           (const char *) src0->data + e * src0->nb[2], (int64_t) (src0->nb[1] / ts_a),
                                           gathered + (size_t) offsets[e] * rs, (int64_t) (rs / ts_b),
                                           places + offsets[e], 0, type, vdt, ZARN_TYPE_F32);
        }
    }

    const row_walk walk = row_walk_of(type);
    float tmp[k_block];
    for (int e = 0; e < n_as; e++) {
        const int64_t cne1 = counts[e];
        if (cne1 == 0 || (!tiled.empty() && tiled[(size_t) e])) {
            continue;
        }
        std::atomic_ref<int32_t> counter(*(int32_t *) (counters + 64 * (size_t) e));
        const char * x0 = (const char *) src0->data + e * src0->nb[2];
        const chunking ch(ne01, cne1, params->nth);
        const int64_t n_chunks = ch.nchunk0 * ch.nchunk1;

        int64_t current = params->ith;
        while (current < n_chunks) {
            int64_t ir0_start, ir0_end;
            ch.rows0(current % ch.nchunk0, ir0_start, ir0_end);
            const int64_t ir1_start = ch.dr1 * (current / ch.nchunk0);
            const int64_t ir1_end   = std::min(ir1_start + ch.dr1, cne1);
            if (ir1_end - ir1_start == 1 && walk.many != nullptr) {
                // one row for this expert (a decoded token's slot): weight rows far apart, as the
                // plain product of one row reads them
                const row_mapping m = rows[e * list_len + ir1_start];
                float * dst_col = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
                walk_rows(walk, traits->vec_dot, (int) ne00, dst_col, x0, src0->nb[1], ir0_start, ir0_end, act_row(m));
            }
            for (int64_t iir1 = ir1_start; iir1 < ir1_end && !(ir1_end - ir1_start == 1 && walk.many != nullptr); iir1 += k_block) {
                for (int64_t iir0 = ir0_start; iir0 < ir0_end; iir0 += k_block) {
                    const int64_t b1_end = std::min(iir1 + k_block, ir1_end);
                    const int64_t b0_end = std::min(iir0 + k_block, ir0_end);
                    for (int64_t ir1 = iir1; ir1 < b1_end; ir1++) {
                        const row_mapping m = rows[e * list_len + ir1];
                        const char * y = act_row(m);
                        float * dst_col = (float *) ((char *) dst->data + m.slot * nb1 + m.token * nb2);
                        for (int64_t ir0 = iir0; ir0 < b0_end; ir0++) {
                            traits->vec_dot((int) ne00, &tmp[ir0 - iir0], 0, x0 + ir0 * src0->nb[1], 0, y, 0, 1);
                        }
                        memcpy(dst_col + iir0, tmp, (size_t) (b0_end - iir0) * sizeof(float));
                    }
                }
            }
            if (params->nth >= n_chunks) {
                break;
            }
            current = counter.fetch_add(1, std::memory_order_relaxed);
        }
    }
    (void) nb3;
}
