// The "CPU_REPACK" buffer type: weights given an interleaved layout when placed, rewritten into it on
// upload and read back in their plain layout; the per-layout hooks that size and run MUL_MAT and
// MUL_MAT_ID over them.
#define ZARN_FILE "zarn/src/zarn-cpu/repack"
#include "repack.h"

#include "claims.h"
#include "cpu-features.h"
#include "cpu-forms.h"
#include "row-product.h"
#include "traits.h"
#include "vec.h"
#include "zarn-backend-impl.h"
#include "zarn-cpu-impl.h"
#include "zarn-cpu.h"
#include "zarn-impl.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace zarn::cpu::repack {

class tensor_traits_base : public zarn::cpu::tensor_traits {
  public:
    virtual int repack(struct zarn_tensor * t, const void * data, size_t data_size) = 0;
};

namespace {

struct mmid_row_mapping {
    int32_t slot;
    int32_t column;
};

int64_t round_up(int64_t v, int64_t m) {
    return (v + m - 1) / m * m;
}

// A product of many activation rows works on each chunk for long: with eight chunks per worker rather
// than four, a worker that the system holds back strands half as much work at the end.
constexpr int64_t k_many_row_chunks_per_worker = 8;

// The most rows of one expert that a worker multiplies at a time (a multiple of four): the products of
// them for the widest experts stay about as large as the core's own cache.
constexpr int64_t k_expert_block_rows = 128;


// The form of L's prompt kernel that L->gemm runs on this processor.
zarn_repack_kernel_t running_gemm(const layout_desc * L) {
    return zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512 ? L->gemm_avx512 : L->gemm;
}

// Whether gemm (a form of L's) walks its own panels over all the rows of a call.
bool own_panels(const layout_desc * L, zarn_repack_kernel_t gemm) {
    return gemm != nullptr && gemm == L->gemm_avx512 && L->avx512_tile_rows > 0;
}

// The rows a chunk of a prompt product holds a whole number of: the tile's where the kernel walks its
// own panels (a chunk of part of a tile leaves its panels part empty), else eight-row groups of
// records (the four-row kernels take their records two at a time).
int64_t gemm_chunk_unit(const layout_desc * L, zarn_repack_kernel_t gemm) {
    return own_panels(L, gemm) ? L->avx512_tile_rows : std::max<int64_t>(L->cols, 8);
}

// The products of one block of a routed prompt's rows (n_rows of them) are put in place from a room of
// at most this many bytes at a time.
constexpr size_t k_expert_room_slice_bytes = (size_t) 128 << 10;

// The weight rows of each prompt kernel call of a routed block of n_rows rows over ne01 weight rows:
// whole units of the tile's rows whose products fit k_expert_room_slice_bytes, all rows where they fit.
int64_t expert_slice_rows(const layout_desc * L, int64_t n_rows, int64_t ne01) {
    const int64_t unit = gemm_chunk_unit(L, running_gemm(L));
    const int64_t fit = (int64_t) (k_expert_room_slice_bytes / ((size_t) std::max<int64_t>(n_rows, 1) * sizeof(float))) / unit * unit;
    return std::min(ne01, std::max(unit, fit));
}

// One object per layout; it keeps only which layout it is.
class layout_traits final : public tensor_traits_base {
  public:
    explicit layout_traits(const layout_desc * l) : L(l) {}

    const layout_desc * const L;

    int repack(struct zarn_tensor * t, const void * data, size_t data_size) override {
        zarn_log_internal(ZARN_LOG_LEVEL_DEBUG, "%s: repack tensor %s with %s_%dx%d\n", "repack", t->name,
                          zarn_type_name(t->type), L->cols, L->width);
        return L->repack(t, data, data_size);
    }

    bool work_size(int n_threads, const struct zarn_tensor * op, size_t & size) override {
        const struct zarn_tensor * src1 = op->src[1];
        switch (op->op) {
            case ZARN_OP_MUL_MAT:
                // plus room per worker to gather four activation rows that are not packed densely
                size = (size_t) round_up((int64_t) zarn_row_size(L->act_type, zarn_nelements(src1)), 64) +
                       (size_t) std::max(n_threads, 1) * (4 * (size_t) src1->ne[0] * sizeof(float) + 64) +
                       sums_bytes(src1);
                return true;
            case ZARN_OP_MUL_MAT_ID: {
                const struct zarn_tensor * ids = op->src[2];
                const int64_t n_as = op->src[0]->ne[2];
                const size_t n_rows = (size_t) (ids->ne[0] * ids->ne[1]);
                size = (size_t) round_up((int64_t) zarn_row_size(L->act_type, zarn_nelements(src1)), 8) +
                       (size_t) n_as * sizeof(int64_t) * 2 + n_rows * sizeof(mmid_row_mapping);
                if (ids->ne[1] > 1) {
                    // each worker's block of an expert's rows packed four at a time (its last group
                    // filled up with copies of its last row; one worker may take a whole expert), and
                    // a room per worker for the products of a block of them (with the places of the
                    // outputs of all, and where each expert's tasks start)
                    const size_t n_room = n_rows + 3 * (size_t) n_as;
                    const size_t n_packed = std::max(n_room, (size_t) std::max(n_threads, 1) * (size_t) k_expert_block_rows);
                    size += 256 + n_packed * zarn_row_size(L->act_type, src1->ne[0]) + n_room * sizeof(float *) +
                            2 * ((size_t) n_as + 1) * sizeof(int64_t) + 128 +
                            (size_t) std::max(n_threads, 1) *
                                ((size_t) k_expert_block_rows * (size_t) op->src[0]->ne[1] * sizeof(float) + 64);
                }
                return true;
            }
            default:
                return false;
        }
    }

    bool compute_forward(struct zarn_compute_params * params, struct zarn_tensor * op) override {
        switch (op->op) {
            case ZARN_OP_MUL_MAT:
                forward_mul_mat(params, op);
                return true;
            case ZARN_OP_MUL_MAT_ID:
                forward_mul_mat_id(params, op);
                return true;
            default:
                return false;
        }
    }

    // Whether the prompt kernel that runs takes the activation groups' block sums made once for all
    // its calls, and the bytes of them for activations src1 (0 where it does not).
    bool takes_sums() const {
        return L->act_sums_avx512 != nullptr && L->gemm_avx512_sums != nullptr && running_gemm(L) == L->gemm_avx512;
    }
    size_t sums_bytes(const struct zarn_tensor * src1) const {
        return takes_sums() ? act_sums_bytes(L, (int) src1->ne[0], (int) (src1->ne[1] / 4 * src1->ne[2])) + 64 : 0;
    }
    // Whether nth workers use them: one worker's q6_K tile lays out each activation group as its
    // first tile reaches it, from the first-level cache (a one-thread 1B prompt ran at 100-124 tok/s
    // with the layout made beforehand against 132-133 without)
    bool uses_sums(int nth) const {
        return takes_sums() && (nth > 1 || !zarn::cpu::repack::sums_lay_out_codes(L));
    }

    // Output columns [c0, c1) of activation rows [r0, r1) of one plane, from the quantized activations;
    // sums: null, or the block sums of the plane's packed groups.
    void forward_mul_mat_one_chunk(const struct zarn_compute_params * params, struct zarn_tensor * op, int64_t c0,
                                   int64_t c1, int64_t r0, int64_t r1, const char * sums) const {
        const struct zarn_tensor * src0 = op->src[0];
        const struct zarn_tensor * src1 = op->src[1];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne1 = op->ne[1];
        ZARN_ASSERT(ne03 == 1 && ne13 == 1);
        ZARN_ASSERT(ne12 % ne02 == 0);
        const size_t src1_col_stride = zarn_row_size(L->act_type, src1->ne[0]);
        const int64_t i12 = r0 / ne1;
        const int64_t i11 = r0 - i12 * ne1;
        const char * src1_ptr = (const char *) params->wdata + (size_t) (i12 * ne11 + i11) * src1_col_stride;
        const int64_t nrows = r1 - r0;
        ZARN_ASSERT(src1_ptr + src1_col_stride * nrows <= (const char *) params->wdata + params->wsize);
        const int64_t i02 = i12 / (ne12 / ne02);
        const char * w = (const char *) src0->data + i02 * src0->nb[2] + c0 * src0->nb[1];
        float * out = (float *) ((char *) op->data + i12 * op->nb[2] + i11 * op->nb[1] + c0 * sizeof(float));
        const int cols = (int) (c1 - c0);
        (void) ne01;
        const int64_t nrows4 = nrows / 4 * 4;
        if (nrows4 > 0) {
            // slices of weight rows (see gemm_slice_rows) for the form the entry runs
            const int64_t slice = gemm_slice_rows(L, running_gemm(L), src0->nb[1]);
            for (int64_t s0 = 0; s0 < cols; s0 += slice) {
                const int n_cols = (int) std::min<int64_t>(slice, cols - s0);
                if (sums != nullptr) {
                    L->gemm_avx512_sums((int) ne00, out + s0, op->nb[1] / op->nb[0], w + s0 * src0->nb[1], src1_ptr,
                                        (int) nrows4, n_cols, sums);
                } else {
                    L->gemm((int) ne00, out + s0, op->nb[1] / op->nb[0], w + s0 * src0->nb[1], src1_ptr, (int) nrows4,
                            n_cols);
                }
            }
        }
        for (int64_t r = nrows4; r < nrows; r++) {
            L->gemv((int) ne00, (float *) ((char *) out + r * op->nb[1]), (size_t) ne01, w,
                    src1_ptr + r * src1_col_stride, 1, cols);
        }
    }

    void forward_mul_mat(const struct zarn_compute_params * params, struct zarn_tensor * op) const {
        const struct zarn_tensor * src0 = op->src[0];
        const struct zarn_tensor * src1 = op->src[1];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const int64_t ne0 = op->ne[0], ne1 = op->ne[1], ne2 = op->ne[2], ne3 = op->ne[3];
        const size_t nb0 = op->nb[0], nb1 = op->nb[1], nb2 = op->nb[2], nb3 = op->nb[3];
        ZARN_ASSERT(ne0 == ne01);
        ZARN_ASSERT(ne1 == ne11);
        ZARN_ASSERT(ne2 == ne12);
        ZARN_ASSERT(ne3 == ne13);
        ZARN_ASSERT(nb0 == sizeof(float));
        ZARN_ASSERT(nb0 <= nb1);
        ZARN_ASSERT(nb1 <= nb2);
        ZARN_ASSERT(nb2 <= nb3);
        ZARN_ASSERT(ne03 == 1);
        ZARN_ASSERT(ne13 == 1);
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(zarn_n_dims(op->src[0]) == 2);
        (void) ne00;

        // one activation row on a fresh chunk counter: no packing for all, no barrier
        struct zarn_row_product rp;
        if (params->chunks_fresh && zarn_row_product_repack(op, params->nth, &rp)) {
            zarn_row_products_compute(params, &rp, 1);
            return;
        }

        const int ith = params->ith;
        const int nth = params->nth;
        const size_t nbw1 = zarn_row_size(L->act_type, ne10);
        const size_t act_bytes = nbw1 * (size_t) (ne11 * ne12);
        // this worker's gathering room, after the quantized activations
        float * gather = (float *) ((char *) params->wdata + round_up((int64_t) act_bytes, 64) +
                                    (size_t) ith * (4 * (size_t) ne10 * sizeof(float) + 64));
        const zarn_from_float_t quantize_row = zarn_get_type_traits_cpu(L->act_type)->from_float;
        const bool dense = src1->nb[0] == sizeof(float) && src1->nb[1] == (size_t) ne10 * sizeof(float);

        const int64_t ne11_4 = ne11 / 4 * 4;
        // the block sums of every packed group, made as it is packed, once for all chunks (from a 64-byte
        // line: the room has a line to spare)
        char * sums = nullptr;
        if (uses_sums(nth)) {
            const uintptr_t at = (uintptr_t) params->wdata + (uintptr_t) round_up((int64_t) act_bytes, 64) +
                                 (uintptr_t) nth * (4 * (size_t) ne10 * sizeof(float) + 64);
            sums = (char *) ((at + 63) & ~(uintptr_t) 63);
            ZARN_ASSERT(sums + sums_bytes(src1) - 64 <= (char *) params->wdata + params->wsize);
        }
        auto plane_sums = [&](int64_t i12) -> char * {
            return sums == nullptr ? nullptr : sums + act_sums_bytes(L, (int) ne10, (int) (i12 * (ne11 / 4)));
        };
        // activation rows r..r+3 (or row r alone, single) of plane i12 into their packed place
        auto pack_rows = [&](int64_t i12, int64_t i11, bool single) {
            const char * plane = (const char *) src1->data + i12 * src1->nb[2];
            char * wplane = (char *) params->wdata + (size_t) (i12 * ne11) * nbw1;
            if (single) {
                const float * row = (const float *) (plane + i11 * src1->nb[1]);
                if (src1->nb[0] != sizeof(float)) {
                    for (int64_t i = 0; i < ne10; i++) {
                        gather[i] = *(const float *) (plane + i11 * src1->nb[1] + i * src1->nb[0]);
                    }
                    row = gather;
                }
                quantize_row(row, wplane + i11 * nbw1, ne10);
                return;
            }
            const float * rows = (const float *) (plane + i11 * src1->nb[1]);
            if (!dense) {
                for (int m = 0; m < 4; m++) {
                    for (int64_t i = 0; i < ne10; i++) {
                        gather[m * ne10 + i] = *(const float *) (plane + (i11 + m) * src1->nb[1] + i * src1->nb[0]);
                    }
                }
                rows = gather;
            }
            L->pack_mat(rows, wplane + i11 * nbw1, ne10);
            if (sums != nullptr) {
                L->act_sums_avx512((int) ne10, wplane + i11 * nbw1, (int) (i11 / 4), (int) (ne11 / 4), plane_sums(i12));
            }
        };
        const int64_t nchunk = gemm_chunks(L, running_gemm(L), ne01, nth);
        const int64_t plane_items = ne11_4 / 4 + (ne11 - ne11_4);
        const int64_t n_pack = plane_items * ne12, n_gemm = nchunk * ne12;
        if (zarn::cpu::claims_fit(params, n_pack, n_gemm)) {
            zarn::cpu::claims_run(
                params, n_pack, n_gemm,
                [&](int64_t q) {
                    const int64_t i12 = q / plane_items, j = q % plane_items;
                    const bool single = j >= ne11_4 / 4;
                    pack_rows(i12, single ? ne11_4 + (j - ne11_4 / 4) : 4 * j, single);
                },
                [&](int64_t k) {
                    const int64_t i12 = k / nchunk;
                    int64_t first, end;
                    gemm_chunk(L, running_gemm(L), ne01, nchunk, k % nchunk, first, end);
                    if (first < end) {
                        forward_mul_mat_one_chunk(params, op, first, end, i12 * ne11, i12 * ne11 + ne11, plane_sums(i12));
                    }
                });
            return;
        }
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            for (int64_t i11 = 4 * ith; i11 < ne11_4; i11 += 4 * nth) {
                pack_rows(i12, i11, false);
            }
            for (int64_t i11 = ne11_4 + ith; i11 < ne11; i11 += nth) {
                pack_rows(i12, i11, true);
            }
        }

        if (ith == 0) {
            zarn_threadpool_chunk_set(params->threadpool, nth);
        }
        zarn_barrier(params->threadpool);

        int64_t k = ith;
        while (k < nchunk * ne12) {
            const int64_t i12 = k / nchunk;
            int64_t first, end;
            gemm_chunk(L, running_gemm(L), ne01, nchunk, k % nchunk, first, end);
            if (first < end) {
                forward_mul_mat_one_chunk(params, op, first, end, i12 * ne11, i12 * ne11 + ne11, plane_sums(i12));
            }
            k = zarn_threadpool_chunk_add(params->threadpool, 1);
        }
    }

    void forward_mul_mat_id(const struct zarn_compute_params * params, struct zarn_tensor * op) const {
        const struct zarn_tensor * src0 = op->src[0];
        const struct zarn_tensor * src1 = op->src[1];
        const struct zarn_tensor * ids  = op->src[2];
        const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], n_as = src0->ne[2], ne03 = src0->ne[3];
        const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
        const size_t nbw1 = zarn_row_size(L->act_type, ne10);
        const size_t nbw2 = nbw1 * (size_t) ne11;
        const size_t nbw3 = nbw2 * (size_t) ne12;
        const int64_t n_ids = ids->ne[0] * ids->ne[1];
        const size_t tables = (size_t) round_up((int64_t) nbw3, 8);
        const size_t need = tables + (size_t) n_as * sizeof(int64_t) * 2 + (size_t) n_ids * sizeof(mmid_row_mapping);
        ZARN_ASSERT(src0->nb[0] == zarn_type_size(src0->type));
        ZARN_ASSERT(src1->nb[0] == zarn_type_size(src1->type));
        ZARN_ASSERT(op->nb[0] == sizeof(float));
        ZARN_ASSERT(op->nb[0] <= op->nb[1]);
        ZARN_ASSERT(op->nb[1] <= op->nb[2]);
        ZARN_ASSERT(op->nb[2] <= op->nb[3]);
        ZARN_ASSERT(ne03 == 1);
        ZARN_ASSERT(ne13 == 1);
        ZARN_ASSERT(op->ne[3] == 1);
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        ZARN_ASSERT(params->wsize >= need);

        const int ith = params->ith;
        const int nth = params->nth;
        const zarn_from_float_t quantize_row = zarn_get_type_traits_cpu(L->act_type)->from_float;
        // every row quantized once, however many experts read it
        const bool many = ids->ne[1] > 1;
        // rows dealt out over both dimensions: a routed gate's activations are one row per token
        for (int64_t i = ith; i < ne11 * ne12; i += nth) {
            const int64_t i12 = i / ne11, i11 = i % ne11;
            quantize_row((const float *) ((const char *) src1->data + i12 * src1->nb[2] + i11 * src1->nb[1]),
                         (char *) params->wdata + i12 * nbw2 + i11 * nbw1, ne10);
        }

        // per expert: its count, the start of its entries, then all entries grouped by expert (an
        // expert named twice in one column still fits: the table has room for every id)
        int64_t * counts = (int64_t *) ((char *) params->wdata + tables);
        int64_t * starts = counts + n_as;
        auto * mapping   = (mmid_row_mapping *) (starts + n_as);
        if (ith == 0) {
            std::fill(counts, counts + n_as, 0);
            for (int64_t c = 0; c < ids->ne[1]; c++) {
                for (int64_t s = 0; s < ids->ne[0]; s++) {
                    const int32_t i02 = *(const int32_t *) ((const char *) ids->data + c * ids->nb[1] + s * ids->nb[0]);
                    if (i02 < 0 || i02 >= n_as) {
                        // a corrupt routing table must not index outside the experts: its row stays zero
                        zarn_log_bad_expert_id(i02, s, c, n_as);
                        memset((char *) op->data + s * op->nb[1] + c * op->nb[2], 0, (size_t) ne01 * sizeof(float));
                        continue;
                    }
                    counts[i02]++;
                }
            }
            int64_t at = 0;
            for (int64_t a = 0; a < n_as; a++) {
                starts[a] = at;
                at += counts[a];
                counts[a] = 0;
            }
            for (int64_t c = 0; c < ids->ne[1]; c++) {
                for (int64_t s = 0; s < ids->ne[0]; s++) {
                    const int32_t i02 = *(const int32_t *) ((const char *) ids->data + c * ids->nb[1] + s * ids->nb[0]);
                    if (i02 >= 0 && i02 < n_as) {
                        mapping[starts[i02] + counts[i02]++] = { (int32_t) s, (int32_t) c };
                    }
                }
            }
        }
        zarn_barrier(params->threadpool);

        // Several tokens: each expert's quantized rows put side by side in groups of four, as the plain
        // product packs its activations, through the four-row kernel; an expert's last group is filled up
        // with copies of its last row (a row's bits are the same in a group as alone, so a copy's outputs
        // are its row's). Each task is a block of one expert's rows over all its weight rows, taken from
        // a shared counter, and the expert's weights are read once per block. Where the tile puts each
        // row's outputs in their place itself, a copy's go to its row's place as well and one worker takes
        // each expert whole; else the worker puts the block's products in place from a room of its own
        // while they are in cache, the copies' dropped.
        if (many) {
            const int64_t n_room = n_ids + 3 * n_as;
            char *        packed = (char *) params->wdata + round_up((int64_t) (need + 64), 64);
            const size_t  room_bytes = (size_t) round_up((int64_t) ((size_t) k_expert_block_rows * (size_t) ne01 * sizeof(float)), 64);
            const int64_t n_packed = std::max(n_room, (int64_t) nth * k_expert_block_rows);
            char *        rooms  = (char *) packed + round_up((int64_t) ((size_t) n_packed * nbw1 + 64), 64);
            float *       room   = (float *) (rooms + (size_t) ith * room_bytes);
            auto **       places = (float **) (rooms + (size_t) nth * room_bytes);
            // per expert its first task and its first packed row (then the totals)
            auto *        task_first = (int64_t *) (places + n_room);
            int64_t *     row_first  = task_first + n_as + 1;
            ZARN_ASSERT((const char *) (row_first + n_as + 1) <= (const char *) params->wdata + params->wsize);
            const bool to_places = L->gemm_rows_avx512 != nullptr && running_gemm(L) == L->gemm_avx512;
            // the most rows of a task: the room's, or one worker's whole expert
            const int64_t block_limit = to_places && nth == 1 ? INT64_MAX : k_expert_block_rows;
            // expert a's rows (filled up to whole groups) in blocks of whole groups as even as the limit allows
            auto n_blocks = [&](int64_t a) {
                const int64_t n4 = (counts[a] + 3) / 4 * 4;
                return n4 == 0 ? 0 : (n4 - 1) / std::min(block_limit, n4) + 1;
            };
            if (ith == 0) {
                task_first[0] = row_first[0] = 0;
                for (int64_t a = 0; a < n_as; a++) {
                    task_first[a + 1] = task_first[a] + n_blocks(a);
                    row_first[a + 1]  = row_first[a] + (counts[a] + 3) / 4 * 4;
                }
                zarn_threadpool_chunk_set(params->threadpool, nth);
            }
            zarn_barrier(params->threadpool);
            const int64_t n_tasks = task_first[n_as];
            for (int64_t k = ith; k < n_tasks; k = zarn_threadpool_chunk_add(params->threadpool, 1)) {
                // task k: expert a's block b, rows [r0, r1) of its filled-up groups
                const int64_t a = std::upper_bound(task_first, task_first + n_as + 1, k) - task_first - 1;
                const int64_t b = k - task_first[a], nb = task_first[a + 1] - task_first[a];
                const int64_t n4 = (counts[a] + 3) / 4 * 4;
                const int64_t r0 = 4 * (b * (n4 / 4) / nb), r1 = 4 * ((b + 1) * (n4 / 4) / nb);
                const int64_t at = row_first[a];
                // the block's groups packed by the worker that multiplies them just before, into its own
                // rows (a lone worker's take a whole expert), which its cache still holds
                char * mine = packed + (nth == 1 ? 0 : (size_t) ith * (size_t) k_expert_block_rows * nbw1);
                for (int64_t r = r0; r < r1; r += 4) {
                    const void * rows[4];
                    for (int m = 0; m < 4; m++) {
                        const mmid_row_mapping mp = mapping[starts[a] + std::min(r + m, counts[a] - 1)];
                        rows[m] = (const char *) params->wdata + mp.column * nbw2 + (mp.slot % ne11) * nbw1;
                        places[at + r + m] = (float *) ((char *) op->data + mp.slot * op->nb[1] + mp.column * op->nb[2]);
                    }
                    zarn_interleave_rows4(L->act_type, L->width, rows, mine + (size_t) (r - r0) * nbw1, ne10);
                }
                const char * w = (const char *) src0->data + a * src0->nb[2];
                if (to_places) {
                    L->gemm_rows_avx512((int) ne00, places + at + r0, 0, w, mine, (int) (r1 - r0), (int) ne01);
                    continue;
                }
                // the weight rows in slices whose products fit the core's own cache, each slice put in
                // place at once: a down product's block (128 rows of 2048) filled a room of 1 MiB, which
                // went out to memory before it was put in place (an output keeps its bits in any slice)
                const int64_t slice = expert_slice_rows(L, r1 - r0, ne01);
                for (int64_t c0 = 0; c0 < ne01; c0 += slice) {
                    const int64_t nc = std::min(slice, ne01 - c0);
                    L->gemm((int) ne00, room, (size_t) nc, w + c0 * src0->nb[1], mine, (int) (r1 - r0), (int) nc);
                    for (int64_t r = r0; r < std::min(r1, counts[a]); r++) {
                        const mmid_row_mapping mp = mapping[starts[a] + r];
                        memcpy((char *) op->data + mp.slot * op->nb[1] + mp.column * op->nb[2] + c0 * sizeof(float),
                               room + (size_t) (r - r0) * (size_t) nc, (size_t) nc * sizeof(float));
                    }
                }
            }
            return;
        }
        const int64_t C = L->cols;
        const int64_t first = round_up(ith * ne01 / nth, C);
        const int64_t end = std::min(round_up((ith + 1) * ne01 / nth, C), ne01);
        if (first >= end) {
            return;
        }
        for (int64_t a = 0; a < n_as; a++) {
            for (int64_t e = 0; e < counts[a]; e++) {
                const mmid_row_mapping mp = mapping[starts[a] + e];
                L->gemv((int) ne00, (float *) ((char *) op->data + mp.slot * op->nb[1] + mp.column * op->nb[2] + first * sizeof(float)),
                        (size_t) ne01, (const char *) src0->data + a * src0->nb[2] + first * src0->nb[1],
                        (const char *) params->wdata + mp.column * nbw2 + (mp.slot % ne11) * nbw1, 1, (int) (end - first));
            }
        }
    }
};

// One chunk of a repacked product with one activation row.
void row_product_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const struct zarn_tensor * op   = p->node;
    const struct zarn_tensor * src0 = op->src[0];
    const layout_desc * L = (const layout_desc *) p->layout;
    int64_t g0, g1;
    zarn_row_chunks_range(&p->chunks, c, &g0, &g1);
    const int64_t first = g0 * L->cols, end = std::min(g1 * L->cols, src0->ne[1]);
    if (first >= end) {
        return;
    }
    L->gemv((int) src0->ne[0], (float *) zarn_row_product_out(p)->data + first, (size_t) src0->ne[1],
            (const char *) src0->data + first * src0->nb[1], acts, 1, (int) (end - first));
    zarn_row_product_finish(p, first, end);
}

// A repacked GLU plan's chunks hold units of this many rows: the GLU's routine gives the bits of its
// whole row on any range that starts at a multiple of 16.
constexpr int64_t k_glu_unit_rows = 16;

// Chunk c of a repacked product and its partner over the same rows, into rows of this worker's own,
// then the GLU's values of them.
void row_glu_run(const struct zarn_row_product * p, int64_t c, const char * acts) {
    const layout_desc * L = (const layout_desc *) p->layout;
    const int64_t ne01 = p->node->src[0]->ne[1];
    int64_t u0, u1;
    zarn_row_chunks_range(&p->chunks, c, &u0, &u1);
    const int64_t first = std::min(ne01, u0 * k_glu_unit_rows), end = std::min(ne01, u1 * k_glu_unit_rows);
    if (first >= end) {
        return;
    }
    const int64_t n = end - first;
    static thread_local std::vector<float> rows;
    rows.resize(2 * (size_t) n);
    for (int half = 0; half < 2; half++) {
        const struct zarn_tensor * w = half == 0 ? p->node->src[0] : p->glu_up->src[0];
        L->gemv((int) w->ne[0], rows.data() + half * n, (size_t) w->ne[1], (const char *) w->data + first * w->nb[1], acts, 1, (int) n);
    }
    zarn_vec_swiglu_f32((int) n, (float *) p->glu->data + first, rows.data(), rows.data() + n);
}

struct layout_objects {
    std::unique_ptr<layout_traits> objects[32];
    size_t n = 0;
    layout_objects() {
        const layout_desc * all = layouts(&n);
        for (size_t i = 0; i < n; i++) {
            objects[i] = std::make_unique<layout_traits>(&all[i]);
        }
    }
};

const layout_objects & all_objects() {
    static const layout_objects objs;
    return objs;
}

tensor_traits_base * find_layout(const char * name) {
    const layout_objects & o = all_objects();
    for (size_t i = 0; i < o.n; i++) {
        if (strcmp(o.objects[i]->L->name, name) == 0) {
            return o.objects[i].get();
        }
    }
    return nullptr;
}

} // namespace

int64_t gemm_slice_rows(const layout_desc * L, zarn_repack_kernel_t gemm, size_t row_bytes) {
    if (own_panels(L, gemm)) {
        return INT32_MAX;
    }
    // the 256-bit prompt tiles (q8_0 4x8, q4_0, q4_K, q5_K and q6_K 8x8; with AVX-VNNI forms where
    // the build has them) walk their rows in cache-sized panels of their own, so a call's rows need
    // not fit the cache whole (q8_0 and q4_0 in slices of whole rows held their long rows to a panel
    // or two, 4096 x 14336 ran at 0.55-0.7 of the rate): all of them, so that the activation sums
    // (q6_K: codes) are made once for all the panels
    const bool rows8 = L->type == ZARN_TYPE_Q4_0 || L->type == ZARN_TYPE_Q4_K || L->type == ZARN_TYPE_Q5_K || L->type == ZARN_TYPE_Q6_K;
    const bool ymm_tiles = L->width == 8 && (L->type == ZARN_TYPE_Q8_0 ? L->cols == 4 : rows8 && L->cols == 8);
    const bool ymm_panels = ymm_tiles && gemm != nullptr && (gemm == L->gemm_avx2 || gemm == L->gemm_avxvnni ||
                                                             (gemm == L->gemm && zarn_cpu_best_form() == ZARN_CPU_FORM_AVX2));
    if (ymm_panels) {
        return INT32_MAX;
    }
    // whole eight-row tiles (four-row records are taken two groups at a time)
    const int64_t step = std::max<int64_t>(L->cols, 8);
    return std::max<int64_t>(step, (int64_t) ((256 << 10) / row_bytes) / step * step);
}

int64_t gemm_chunks(const layout_desc * L, zarn_repack_kernel_t gemm, int64_t rows, int nth) {
    const int64_t unit = gemm_chunk_unit(L, gemm);
    const int64_t units = (rows + unit - 1) / unit;
    return nth == 1 ? std::min<int64_t>(units, 1)
                    : std::min<int64_t>(units, zarn_is_numa() ? nth : k_many_row_chunks_per_worker * (int64_t) nth);
}

void gemm_chunk(const layout_desc * L, zarn_repack_kernel_t gemm, int64_t rows, int64_t nchunk, int64_t j, int64_t & first,
                int64_t & end) {
    // spread evenly: no chunk is more than one unit longer than another
    const int64_t unit = gemm_chunk_unit(L, gemm);
    const int64_t units = (rows + unit - 1) / unit;
    first = std::min(j * units / nchunk * unit, rows);
    end   = std::min((j + 1) * units / nchunk * unit, rows);
}

const layout_desc * layout_of(const tensor_traits_base * traits) {
    return traits == nullptr ? nullptr : static_cast<const layout_traits *>(traits)->L;
}

tensor_traits_base * traits_of(const layout_desc * layout) {
    return layout == nullptr ? nullptr : find_layout(layout->name);
}

} // namespace zarn::cpu::repack

namespace zarn::cpu {
std::atomic<bool> g_prompt_step_barrier { false };
} // namespace zarn::cpu

void zarn_cpu_prompt_step_force_barrier(bool on) {
    zarn::cpu::g_prompt_step_barrier.store(on, std::memory_order_relaxed);
}

using zarn::cpu::repack::layout_of;
using zarn::cpu::repack::tensor_traits_base;

bool zarn_row_product_repack(const struct zarn_tensor * op, int nth, struct zarn_row_product * p) {
    const struct zarn_tensor * src0 = op->src[0];
    const struct zarn_tensor * src1 = op->src[1];
    if (op->op != ZARN_OP_MUL_MAT || nth < 2 || src0 == nullptr || src0->buffer == nullptr ||
        src0->buffer->buft != zarn_backend_cpu_repack_buffer_type() || src0->extra == nullptr ||
        src1->type != ZARN_TYPE_F32 || src1->ne[1] * src1->ne[2] * src1->ne[3] != 1 || zarn_n_dims(src0) != 2 ||
        // a strided row is gathered by the general path
        src1->nb[0] != sizeof(float) || op->nb[0] != sizeof(float) || op->ne[0] != src0->ne[1]) {
        return false;
    }
    const zarn::cpu::repack::layout_desc * L = layout_of((const tensor_traits_base *) src0->extra);
    *p          = zarn_row_product{};
    p->node     = (struct zarn_tensor *) op;
    p->act_type = L->act_type;
    const int64_t groups = (src0->ne[1] + L->cols - 1) / L->cols;
    // on NUMA one chunk per worker, as the products of many rows
    p->chunks   = zarn_is_numa() ? zarn_row_chunks_even(groups, nth)
                                 : zarn_row_chunks_shrinking(groups, (size_t) L->cols * src0->nb[1], nth);
    p->n_chunks = p->chunks.n;
    p->nth      = nth;
    p->layout   = L;
    p->run      = zarn::cpu::repack::row_product_run;
    return true;
}

bool zarn_row_product_repack_glu(struct zarn_row_product * p, struct zarn_tensor * up, struct zarn_tensor * glu) {
    using zarn::cpu::repack::k_glu_unit_rows;
    const zarn::cpu::repack::layout_desc * L = (const zarn::cpu::repack::layout_desc *) p->layout;
    if (L == nullptr || p->run != zarn::cpu::repack::row_product_run || p->tail != nullptr || p->sum != nullptr ||
        p->lora_add != nullptr || p->wait != nullptr || p->done != nullptr || k_glu_unit_rows % L->cols != 0) {
        return false;
    }
    struct zarn_row_product q;
    if (!zarn_row_product_repack(up, p->nth, &q) || q.layout != p->layout || up->src[0]->ne[1] != p->node->src[0]->ne[1]) {
        return false;
    }
    const struct zarn_tensor * src0 = p->node->src[0];
    const int64_t units = (src0->ne[1] + k_glu_unit_rows - 1) / k_glu_unit_rows;
    // both products' rows are read for each unit
    p->chunks   = zarn_is_numa() ? zarn_row_chunks_even(units, p->nth)
                                 : zarn_row_chunks_shrinking(units, 2 * (size_t) k_glu_unit_rows * src0->nb[1], p->nth);
    p->n_chunks = p->chunks.n;
    p->glu      = glu;
    p->glu_up   = up;
    p->run      = zarn::cpu::repack::row_glu_run;
    return true;
}

// Layout choice: on x86 the layouts whose vector forms beat the plain road both for many activation
// rows and for one; q8_0 stays plain where the 512-bit forms run (its single-row kernel was measured
// only against the AVX2 plain road).
tensor_traits_base * zarn_repack_get_optimal_repack_type(const struct zarn_tensor * t) {
    using zarn::cpu::repack::find_layout;
    const int64_t ne1 = t->ne[1];
    const bool avx2 = zarn_cpu_can_run_avx2();
    const bool avx512 = zarn_cpu_can_run_avx512();
    const bool neon = zarn_cpu_has_neon() != 0;
    const bool dot  = zarn_cpu_has_dotprod() != 0;
    const bool i8mm = zarn_cpu_has_matmul_int8() != 0;
    switch (t->type) {
        case ZARN_TYPE_Q4_0:
            if (avx2 && ne1 % 8 == 0) return find_layout("q4_0_8x8");
            if (neon && i8mm && ne1 % 4 == 0) return find_layout("q4_0_4x8");
            if (neon && dot && ne1 % 4 == 0) return find_layout("q4_0_4x4");
            break;
        case ZARN_TYPE_Q4_K:
            if (avx2 && ne1 % 8 == 0) return find_layout("q4_K_8x8");
            if (neon && i8mm && ne1 % 8 == 0) return find_layout("q4_K_8x8");
            if (neon && dot && ne1 % 8 == 0) return find_layout("q4_K_8x4");
            break;
        case ZARN_TYPE_Q5_K:
            if (avx2 && ne1 % 8 == 0) return find_layout("q5_K_8x8");
            if (neon && i8mm && ne1 % 8 == 0) return find_layout("q5_K_8x8");
            if (neon && dot && ne1 % 8 == 0) return find_layout("q5_K_8x4");
            break;
        case ZARN_TYPE_Q6_K:
            if (avx2 && ne1 % 8 == 0) return find_layout("q6_K_8x8");
            if (neon && i8mm && ne1 % 8 == 0) return find_layout("q6_K_8x8");
            if (neon && dot && ne1 % 8 == 0) return find_layout("q6_K_8x4");
            break;
        case ZARN_TYPE_Q2_K:
            if (avx2 && ne1 % 8 == 0) return find_layout("q2_K_8x8");
            break;
        case ZARN_TYPE_IQ4_NL:
            if (avx2 && ne1 % 8 == 0) return find_layout("iq4_nl_8x8");
            if (neon && dot && ne1 % 4 == 0) return find_layout("iq4_nl_4x4");
            break;
        case ZARN_TYPE_MXFP4:
            if (avx2 && ne1 % 8 == 0) return find_layout("mxfp4_8x8");
            if (neon && dot && ne1 % 4 == 0) return find_layout("mxfp4_4x4");
            break;
        case ZARN_TYPE_Q8_0:
            if (avx2 && !avx512 && ne1 % 4 == 0) return find_layout("q8_0_4x8");
            if (neon && i8mm && ne1 % 4 == 0) return find_layout("q8_0_4x8");
            if (neon && dot && ne1 % 4 == 0) return find_layout("q8_0_4x4");
            break;
        default:
            break;
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Buffer

static enum zarn_status zarn_backend_cpu_repack_buffer_init_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor) {
    (void) buffer;
    tensor->extra = (void *) zarn_repack_get_optimal_repack_type(tensor);
    return ZARN_STATUS_SUCCESS;
}

static void zarn_backend_cpu_repack_buffer_set_tensor(zarn_backend_buffer_t buffer, struct zarn_tensor * tensor,
                                                      const void * data, size_t offset, size_t size) {
    (void) buffer;
    auto * traits = (tensor_traits_base *) tensor->extra;
    if (traits == nullptr) {
        // no layout: the tensor stays plain, and the plain road computes it
        memcpy((char *) tensor->data + offset, data, size);
        return;
    }
    ZARN_ASSERT(offset == 0);
    ZARN_ASSERT(size == zarn_nbytes(tensor));
    const int OK = traits->repack(tensor, data, size);
    ZARN_ASSERT(OK == 0);
}

// Reads give the plain layout back, so savers and state writers never see the interleaved image.
static void zarn_backend_cpu_repack_buffer_get_tensor(zarn_backend_buffer_t buffer, const struct zarn_tensor * tensor,
                                                      void * data, size_t offset, size_t size) {
    (void) buffer;
    const auto * traits = (const tensor_traits_base *) tensor->extra;
    if (traits == nullptr) {
        memcpy(data, (const char *) tensor->data + offset, size);
        return;
    }
    const zarn::cpu::repack::layout_desc * L = layout_of(traits);
    const size_t nbytes = zarn_nbytes(tensor);
    const int64_t nblocks = tensor->ne[0] / zarn_blck_size(tensor->type);
    if (offset == 0 && size == nbytes) {
        L->unpack(tensor->data, data, zarn_nrows(tensor), nblocks);
        return;
    }
    std::unique_ptr<uint8_t[]> plain(new (std::nothrow) uint8_t[nbytes]);
    if (!plain) {
        ZARN_ABORT("zarn_backend_cpu_repack_buffer_get_tensor: cannot allocate %zu bytes to read tensor '%s'", nbytes,
                   tensor->name);
    }
    L->unpack(tensor->data, plain.get(), zarn_nrows(tensor), nblocks);
    memcpy(data, plain.get() + offset, size);
}

static const char * zarn_backend_cpu_repack_buffer_type_get_name(zarn_backend_buffer_type_t buft) {
    (void) buft;
    return "CPU_REPACK";
}

static zarn_backend_buffer_t zarn_backend_cpu_repack_buffer_type_alloc_buffer(zarn_backend_buffer_type_t buft, size_t size) {
    zarn_backend_buffer_t buffer = zarn_backend_buft_alloc_buffer(zarn_backend_cpu_buffer_type(), size);
    if (buffer == nullptr) {
        return nullptr;
    }
    buffer->buft              = buft;
    buffer->iface.init_tensor = zarn_backend_cpu_repack_buffer_init_tensor;
    buffer->iface.set_tensor  = zarn_backend_cpu_repack_buffer_set_tensor;
    buffer->iface.get_tensor  = zarn_backend_cpu_repack_buffer_get_tensor;
    buffer->iface.cpy_tensor  = nullptr;
    return buffer;
}

static size_t zarn_backend_cpu_repack_buffer_type_get_alignment(zarn_backend_buffer_type_t buft) {
    (void) buft;
    return 32;
}

namespace zarn::cpu::repack {
namespace {

class extra_buffer_type final : public zarn::cpu::extra_buffer_type {
  public:
    bool supports_op(struct zarn_backend_device * dev, const struct zarn_tensor * op) override {
        (void) dev;
        const struct zarn_tensor * src0 = op->src[0];
        const struct zarn_tensor * src1 = op->src[1];
        const int dims = op->op == ZARN_OP_MUL_MAT ? 2 : op->op == ZARN_OP_MUL_MAT_ID ? 3 : 0;
        if (dims == 0 || src0 == nullptr || src1 == nullptr || src0->buffer == nullptr ||
            zarn_n_dims(src0) != dims || src0->buffer->buft != zarn_backend_cpu_repack_buffer_type() ||
            zarn_repack_get_optimal_repack_type(src0) == nullptr) {
            return false;
        }
        if (src1->buffer != nullptr && !zarn_backend_buft_is_host(src1->buffer->buft)) {
            return false;
        }
        return src1->type == ZARN_TYPE_F32;
    }

    zarn::cpu::tensor_traits * get_tensor_traits(const struct zarn_tensor * op) override {
        if ((op->op == ZARN_OP_MUL_MAT || op->op == ZARN_OP_MUL_MAT_ID) && op->src[0] != nullptr &&
            op->src[0]->buffer != nullptr && op->src[0]->buffer->buft == zarn_backend_cpu_repack_buffer_type()) {
            return (zarn::cpu::tensor_traits *) op->src[0]->extra;
        }
        return nullptr;
    }
};

} // namespace
} // namespace zarn::cpu::repack

struct zarn_backend_buffer_type * zarn_backend_cpu_repack_buffer_type(void) {
    static struct zarn_backend_buffer_type buft = {
        /* .iface = */ {
            /* .get_name       = */ zarn_backend_cpu_repack_buffer_type_get_name,
            /* .alloc_buffer   = */ zarn_backend_cpu_repack_buffer_type_alloc_buffer,
            /* .get_alignment  = */ zarn_backend_cpu_repack_buffer_type_get_alignment,
            /* .get_max_size   = */ nullptr,
            /* .get_alloc_size = */ nullptr,
            /* .is_host        = */ nullptr,
        },
        /* .device  = */ zarn_backend_reg_dev_get(zarn_backend_cpu_reg(), 0),
        /* .context = */ new zarn::cpu::repack::extra_buffer_type(),
    };
    return &buft;
}
