// The register-tile machinery shared by the wide forms of the tiled matrix products. Included by
// sgemm-avx2.cpp and sgemm-avx512.cpp, each after defining its vector traits; everything here has
// internal linkage so that each file keeps the code built with its own instruction-set flags.
//
// Float pairs: jobs of RM*BM rows times a block of about 12 column tiles, handed out through the
// threadpool's chunk counter between two barriers. Each accumulator lane sums the products at positions
// l = e (mod KN) in increasing order, in f32 with fused multiply-adds (f16 operands widened first: a
// half accumulator overflows past 65504). Quantized pairs: a static split of RM x RN tiles per worker,
// exact integer sums per block scaled into f32 lanes.

#include "zarn-common.h"
#include "zarn-cpu/zarn-cpu-impl.h"

#include <algorithm>

// Tile loops have constant trip counts; unrolled, their accumulators stay in registers.
#define ZARN_UNROLL _Pragma("GCC unroll 16")

namespace {

// Element i of column j of C: at C + j * ldc + i, or with ldc 0 at row j's own pointer (C holds one
// float pointer per column).
inline float & sgemm_c_at(float * C, int64_t ldc, int64_t j, int64_t i) {
    return ldc == 0 ? reinterpret_cast<float * const *>(C)[j][i] : C[j * ldc + i];
}

// Row j of B: at B + j * ldb, or with ldb 0 where row j's own pointer says (a routed product reads each
// token's row in place rather than a copy of it per expert).
template <typename T>
inline const T * sgemm_b_row(const T * B, int64_t ldb, int64_t j) {
    return ldb == 0 ? reinterpret_cast<const T * const *>(B)[j] : B + j * ldb;
}

template <typename VT, typename TA, typename TB>
struct tiny_blas {
    using V = typename VT::V;
    static constexpr int KN = VT::KN;
    static constexpr int64_t KC = 512; // positions of k per part: a tile's rows of A and B fit in L1

    const zarn_compute_params * params;
    const TA * A;
    const TB * B;
    float * C;
    int64_t k, lda, ldb, ldc;

    // Positions [l0, l1) of one RM x RW tile. The first part starts the accumulators at zero, later ones
    // reload them from save; the last part writes C, earlier ones store the accumulators (exactly) to save.
    // Rows ii .. ii + RM - 1 of A over [l0, l1) copied as f32, step by step (RM vectors of KN per step,
    // the last step padded with zeros): read from L1 by every tile of the column block, and free of the
    // cache-set conflicts of rows whose stride is a large power of two.
    template <int RM>
    void pack_a(float * ap, int64_t ii, int64_t l0, int64_t l1) const {
        int64_t l = l0;
        for (; l + KN <= l1; l += KN) {
            for (int i = 0; i < RM; ++i, ap += KN) {
                VT::store(ap, VT::load(A + (ii + i) * lda + l));
            }
        }
        if (l < l1) {
            for (int i = 0; i < RM; ++i, ap += KN) {
                VT::store(ap, VT::load_part(A + (ii + i) * lda + l, (int) (l1 - l)));
            }
        }
    }

    template <int RM, int RW>
    void tile(const float * ap, int64_t jj, int64_t l0, int64_t l1, V * save, int64_t ii) const {
        const TB * brow[RW];
        ZARN_UNROLL
        for (int c = 0; c < RW; ++c) {
            brow[c] = sgemm_b_row(B, ldb, jj + c);
        }
        V acc[RM][RW];
        ZARN_UNROLL
        for (int i = 0; i < RM; ++i) {
            ZARN_UNROLL
            for (int c = 0; c < RW; ++c) {
                acc[i][c] = l0 == 0 ? VT::zero() : save[i * RW + c];
            }
        }
        int64_t l = l0;
        for (; l + KN <= l1; l += KN, ap += RM * KN) {
            V b[RW];
            ZARN_UNROLL
            for (int c = 0; c < RW; ++c) {
                b[c] = VT::load(brow[c] + l);
                // keep the row of B in a register: folded into each multiply-add it is loaded RM times
                __asm__("" : "+v"(b[c]));
            }
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                V a = VT::load(ap + i * KN);
                // A in a register as well: folded into the RW multiply-adds, a step needs more loads than
                // the cache serves while its multiply-adds run
                __asm__("" : "+v"(a));
                ZARN_UNROLL
                for (int c = 0; c < RW; ++c) {
                    acc[i][c] = VT::fma(a, b[c], acc[i][c]);
                }
            }
        }
        if (l < l1) {
            const int rest = (int) (l1 - l);
            V b[RW];
            ZARN_UNROLL
            for (int c = 0; c < RW; ++c) {
                b[c] = VT::load_part(brow[c] + l, rest);
            }
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                const V a = VT::load(ap + i * KN);
                ZARN_UNROLL
                for (int c = 0; c < RW; ++c) {
                    acc[i][c] = VT::fma(a, b[c], acc[i][c]);
                }
            }
        }
        ZARN_UNROLL
        for (int c = 0; c < RW; ++c) {
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                if (l1 == k) {
                    sgemm_c_at(C, ldc, jj + c, ii + i) = VT::hsum(acc[i][c]);
                } else {
                    save[i * RW + c] = acc[i][c];
                }
            }
        }
    }

    // Rows [m0, m0 + rows) in jobs of RM*BM rows times a block of about 12 column tiles.
    struct job_grid {
        int64_t m0, ytiles, xtiles, jj_RN, NB_BN, SIZE_BN, jj_BN, nb_job;
    };

    template <int RM, int RN, int BM>
    static job_grid grid(int64_t m0, int64_t m, int64_t n) {
        ZARN_ASSERT(m % (RM * BM) == 0);
        job_grid g;
        g.m0      = m0;
        g.xtiles  = (n + RN - 1) / RN;
        g.jj_RN   = n - g.xtiles * (RN - 1); // tiles RN wide; the rest RN - 1
        constexpr int BN = 12;
        g.NB_BN   = g.xtiles < BN ? 1 : (g.xtiles + BN / 2) / BN;
        g.SIZE_BN = (g.xtiles + g.NB_BN - 1) / g.NB_BN;
        g.jj_BN   = g.NB_BN - (g.NB_BN * g.SIZE_BN - g.xtiles);
        g.ytiles  = m / (RM * BM);
        g.nb_job  = g.ytiles * g.NB_BN;
        ZARN_ASSERT(g.jj_BN * g.SIZE_BN + (g.NB_BN - g.jj_BN) * (g.SIZE_BN - 1) == g.xtiles);
        // accumulators of the tiles of one column block between the parts of k (at most 17 tiles)
        ZARN_ASSERT(g.SIZE_BN <= 17);
        return g;
    }

    template <int RM, int RN, int BM>
    void run_job(const job_grid & g, int64_t n, int64_t job) const {
        auto block_start = [&](int64_t b) { return b < g.jj_BN ? b * g.SIZE_BN : g.jj_BN * g.SIZE_BN + (b - g.jj_BN) * (g.SIZE_BN - 1); };
        auto tile_col    = [&](int64_t t) { return t < g.jj_RN ? t * RN : g.jj_RN * RN + (t - g.jj_RN) * (RN - 1); };
        alignas(64) V saved[17 * RM * RN];
        alignas(64) float apack[RM * KC];
        const int64_t ii  = g.m0 + (job % g.ytiles) * RM * BM;
        const int64_t jb  = job / g.ytiles;
        const int64_t jj0 = tile_col(block_start(jb));
        const int64_t jj2 = jb + 1 == g.NB_BN ? n : tile_col(block_start(jb + 1));
        const int64_t wide_end = std::min(jj2, g.jj_RN * RN);
        for (int bi = 0; bi < BM; ++bi) {
            // k in parts, so that the parts of this block's rows of B stay in the cache across its tiles
            int64_t l0 = 0;
            do {
                const int64_t l1 = std::min(k, l0 + KC);
                pack_a<RM>(apack, ii + bi * RM, l0, l1);
                V * save = saved;
                int64_t jj = jj0;
                for (; jj < wide_end; jj += RN, save += RM * RN) {
                    tile<RM, RN>(apack, jj, l0, l1, save, ii + bi * RM);
                }
                if constexpr (RN > 1) {
                    for (; jj < jj2; jj += RN - 1, save += RM * (RN - 1)) {
                        tile<RM, RN - 1>(apack, jj, l0, l1, save, ii + bi * RM);
                    }
                }
                ZARN_ASSERT(jj == jj2);
                l0 = l1;
            } while (l0 < k);
        }
    }

    // Rows [m0, m0 + m) of C, the jobs handed out through the chunk counter between two barriers.
    template <int RM, int RN, int BM>
    void gemm(int64_t m0, int64_t m, int64_t n) const {
        const job_grid g = grid<RM, RN, BM>(m0, m, n);
        // a lone worker takes every job in order and meets nobody
        const bool alone = params->nth == 1;
        if (params->ith == 0 && !alone) {
            zarn_threadpool_chunk_set(params->threadpool, params->nth);
        }
        if (!alone) {
            zarn_barrier(params->threadpool);
        }
        int64_t job = params->ith;
        while (job < g.nb_job) {
            run_job<RM, RN, BM>(g, n, job);
            job = alone ? job + 1 : zarn_threadpool_chunk_add(params->threadpool, 1);
        }
        if (!alone) {
            zarn_barrier(params->threadpool);
        }
    }

    // Job j (where it falls in this part) of rows [m0, m0 + m); returns the part's number of jobs.
    template <int RM, int RN, int BM>
    int64_t listed_part(int64_t m0, int64_t m, int64_t n, int64_t j) const {
        const job_grid g = grid<RM, RN, BM>(m0, m, n);
        if (j >= 0 && j < g.nb_job) {
            run_job<RM, RN, BM>(g, n, j);
        }
        return g.nb_job;
    }

    // Rows [0, m) as tiles of four rows, then the last m % 4 rows (a low-rank path's odd rank) in one
    // narrower tile: part.template operator()<RM, BM>(m0, rows, before) for each piece in turn, before
    // being the sum of what the earlier pieces returned; returns the sum of all. Row blocks of four
    // tiles only where they give at least `wide` blocks, of two where the rows allow.
    template <typename PART>
    static int64_t row_pieces(int64_t m, int64_t wide, PART && part) {
        const int64_t m4 = m / 4 * 4;
        int64_t sum = 0;
        if (m4 == 0) {
        } else if (m4 % 16 == 0 && m4 / 16 >= wide) {
            sum = part.template operator()<4, 4>(0, m4, sum);
        } else if (m4 % 8 == 0) {
            sum = part.template operator()<4, 2>(0, m4, sum);
        } else {
            sum = part.template operator()<4, 1>(0, m4, sum);
        }
        switch (m - m4) {
            case 3: sum += part.template operator()<3, 1>(m4, 3, sum); break;
            case 2: sum += part.template operator()<2, 1>(m4, 2, sum); break;
            case 1: sum += part.template operator()<1, 1>(m4, 1, sum); break;
            default: break;
        }
        return sum;
    }

    // One list of jobs of the whole product that any worker may run at any time, with no barrier (the
    // products of several experts from one shared list): the row pieces' jobs in turn. Runs job j if
    // the list has it; returns the list's length.
    template <int RN>
    int64_t listed_bm(int64_t m, int64_t n, int64_t j) const {
        return row_pieces(m, 1, [&]<int RM, int BM>(int64_t m0, int64_t rows, int64_t before) {
            return listed_part<RM, RN, BM>(m0, rows, n, j - before);
        });
    }

    template <int RN>
    void gemm_bm(int64_t m, int64_t n) const {
        row_pieces(m, params->nth, [&]<int RM, int BM>(int64_t m0, int64_t rows, int64_t) {
            gemm<RM, RN, BM>(m0, rows, n);
            return int64_t{0};
        });
    }

    // f<RN>() for RN = ceil(n / ceil(n / RN_MAX)): n cut into nearly equal tiles of at most RN_MAX columns.
    template <typename F>
    static auto with_rn(int64_t n, F && f) {
        constexpr int RN_MAX = VT::RN_MAX;
        const int64_t parts = (n + RN_MAX - 1) / RN_MAX;
        const int rn = (int) ((n + parts - 1) / parts);
        switch (rn) {
            case 6: if constexpr (RN_MAX >= 6) { return f.template operator()<6>(); } break;
            case 5: if constexpr (RN_MAX >= 5) { return f.template operator()<5>(); } break;
            case 4: if constexpr (RN_MAX >= 4) { return f.template operator()<4>(); } break;
            case 3: return f.template operator()<3>();
            case 2: return f.template operator()<2>();
            default: break;
        }
        ZARN_ABORT("fatal error");
    }

    void run(int64_t m, int64_t n) const {
        with_rn(n, [&]<int RN>() { gemm_bm<RN>(m, n); });
    }

    int64_t listed(int64_t m, int64_t n, int64_t j) const {
        return with_rn(n, [&]<int RN>() { return listed_bm<RN>(m, n, j); });
    }
};

// Quantized pairs: QT gives the per-block integer dot and the scales; the tile walks k blocks.
// One worker's share of the RM x RN tiles of rows [m0, m1) and columns [n0, n1): tiles [start, end) in
// row-major order of xtiles per row. Every runner of quantized tiles splits them this way.
struct tile_share {
    int64_t xtiles, start, end;
};

inline tile_share share_tiles(int64_t m0, int64_t m1, int64_t n0, int64_t n1, int RM, int RN, int ith, int nth) {
    const int64_t ytiles = (m1 - m0) / RM;
    const int64_t xtiles = (n1 - n0) / RN;
    const int64_t tiles  = ytiles * xtiles;
    const int64_t duty   = (tiles + nth - 1) / nth;
    const int64_t start  = duty * ith;
    return { xtiles, start, std::min(start + duty, tiles) };
}

template <typename QT, typename TA>
struct tiny_blas_q0 {
    const TA * A;
    const block_q8_0 * B;
    float * C;
    int64_t k, lda, ldb, ldc;
    int ith, nth;

    template <int RM, int RN>
    void tile(int64_t ii, int64_t jj) const {
        using bside = decltype(QT::template load_b<TA>(B));
        typename QT::acc acc[RM][RN];
        ZARN_UNROLL
        for (int i = 0; i < RM; ++i) {
            ZARN_UNROLL
            for (int c = 0; c < RN; ++c) {
                acc[i][c] = QT::zero();
            }
        }
        int64_t l = 0;
        for (; l + QT::STEP <= k; l += QT::STEP) {
            bside b[RN];
            ZARN_UNROLL
            for (int c = 0; c < RN; ++c) {
                b[c] = QT::template load_b<TA>(B + (jj + c) * ldb + l);
            }
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                const auto a = QT::load_a(A + (ii + i) * lda + l);
                ZARN_UNROLL
                for (int c = 0; c < RN; ++c) {
                    acc[i][c] = QT::madd(a, b[c], acc[i][c]);
                }
            }
        }
        for (; l < k; ++l) {
            bside b[RN];
            ZARN_UNROLL
            for (int c = 0; c < RN; ++c) {
                b[c] = QT::template load_b1<TA>(B + (jj + c) * ldb + l);
            }
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                const auto a = QT::load_a1(A + (ii + i) * lda + l);
                ZARN_UNROLL
                for (int c = 0; c < RN; ++c) {
                    acc[i][c] = QT::madd(a, b[c], acc[i][c]);
                }
            }
        }
        ZARN_UNROLL
        for (int c = 0; c < RN; ++c) {
            ZARN_UNROLL
            for (int i = 0; i < RM; ++i) {
                sgemm_c_at(C, ldc, jj + c, ii + i) = QT::hsum(acc[i][c]);
            }
        }
    }

    template <int RM, int RN>
    void gemm(int64_t m0, int64_t m1, int64_t n0, int64_t n1) const {
        // a form may run the worker's tiles itself (same split), e.g. to widen the scales once
        if constexpr (requires { QT::template gemm<RM, RN>(A, B, C, k, lda, ldb, ldc, m0, m1, n0, n1, ith, nth); }) {
            QT::template gemm<RM, RN>(A, B, C, k, lda, ldb, ldc, m0, m1, n0, n1, ith, nth);
        } else {
            const tile_share share = share_tiles(m0, m1, n0, n1, RM, RN, ith, nth);
            for (int64_t t = share.start; t < share.end; ++t) {
                tile<RM, RN>(m0 + (t / share.xtiles) * RM, n0 + (t % share.xtiles) * RN);
            }
        }
    }

    template <int RM>
    void gemm_rn(int rn, int64_t m0, int64_t m1, int64_t n0, int64_t n1) const {
        switch (rn) {
            case 4: if constexpr (QT::RN_MAX >= 4) { gemm<RM, 4>(m0, m1, n0, n1); return; } break;
            case 3: if constexpr (QT::RN_MAX >= 3) { gemm<RM, 3>(m0, m1, n0, n1); return; } break;
            case 2: gemm<RM, 2>(m0, m1, n0, n1); return;
            case 1: gemm<RM, 1>(m0, m1, n0, n1); return;
            default: break;
        }
        ZARN_ABORT("fatal error");
    }

    // Largest tiles first, then the rows left below them, then the columns left to their right.
    void mnpack(int64_t m0, int64_t m1, int64_t n0, int64_t n1) const {
        const int64_t mc = std::min<int64_t>(m1 - m0, QT::RM_MAX);
        const int64_t nc = std::min<int64_t>(n1 - n0, QT::RN_MAX);
        if (mc < 1 || nc < 1) {
            return;
        }
        switch (mc) {
            case 4: if constexpr (QT::RM_MAX >= 4) { gemm_rn<4>((int) nc, m0, m1, n0, n1); break; } ZARN_ABORT("fatal error");
            case 3: if constexpr (QT::RM_MAX >= 3) { gemm_rn<3>((int) nc, m0, m1, n0, n1); break; } ZARN_ABORT("fatal error");
            case 2: gemm_rn<2>((int) nc, m0, m1, n0, n1); break;
            case 1: gemm_rn<1>((int) nc, m0, m1, n0, n1); break;
            default: ZARN_ABORT("fatal error");
        }
        const int64_t mp = m0 + (m1 - m0) / mc * mc;
        const int64_t np = n0 + (n1 - n0) / nc * nc;
        mnpack(mp, m1, n0, np);
        mnpack(m0, m1, np, n1);
    }
};

// The wide form's body: the entry has already accepted the pair and the sizes.
template <typename VT, typename QT>
bool sgemm_form(const zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                zarn_type Atype, zarn_type Btype) {
    switch (Atype) {
        case ZARN_TYPE_F32: {
            const tiny_blas<VT, float, float> tb{ params, (const float *) A, (const float *) B, (float *) C, k, lda, ldb, ldc };
            tb.run(m, n);
            return true;
        }
        case ZARN_TYPE_F16: {
            const tiny_blas<VT, zarn_fp16_t, zarn_fp16_t> tb{ params, (const zarn_fp16_t *) A, (const zarn_fp16_t *) B,
                                                             (float *) C, k, lda, ldb, ldc };
            tb.run(m, n);
            return true;
        }
        case ZARN_TYPE_Q8_0: {
            const tiny_blas_q0<QT, block_q8_0> tb{ (const block_q8_0 *) A, (const block_q8_0 *) B, (float *) C,
                                                   k, lda, ldb, ldc, params->ith, params->nth };
            tb.mnpack(0, m, 0, n);
            return true;
        }
        case ZARN_TYPE_Q4_0: {
            const tiny_blas_q0<QT, block_q4_0> tb{ (const block_q4_0 *) A, (const block_q8_0 *) B, (float *) C,
                                                   k, lda, ldb, ldc, params->ith, params->nth };
            tb.mnpack(0, m, 0, n);
            return true;
        }
        default:
            break;
    }
    (void) Btype;
    return false;
}

// Tiles times blocks of k per job of a listed quantized product: enough that a job's widened scales stay
// a small part of it (parts of 128 tiles of a 256-wide product's 8 blocks ran at 0.7 of one worker's whole share).
constexpr int64_t k_listed_q_tile_blocks = 8192;

// The listed form of the wide form's products: runs job j of the product's list where it has one and
// returns the list's length (float pairs: the tiles' jobs; quantized: the split of the tiles into parts
// of about k_listed_q_tile_blocks, as that many workers would share them).
template <typename VT, typename QT>
int64_t sgemm_form_listed(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                          void * C, int64_t ldc, zarn_type Atype) {
    // quantized: job j runs the tiles worker j of `parts` would take
    auto quantized = [&]<typename TA>() {
        const int64_t tiles = (m / QT::RM_MAX) * ((n + QT::RN_MAX - 1) / QT::RN_MAX);
        const int64_t parts = std::max<int64_t>(1, tiles * k / k_listed_q_tile_blocks);
        if (j >= 0 && j < parts) {
            const tiny_blas_q0<QT, TA> tb{ (const TA *) A, (const block_q8_0 *) B, (float *) C, k, lda, ldb, ldc, (int) j, (int) parts };
            tb.mnpack(0, m, 0, n);
        }
        return parts;
    };
    switch (Atype) {
        case ZARN_TYPE_F32: {
            const tiny_blas<VT, float, float> tb{ nullptr, (const float *) A, (const float *) B, (float *) C, k, lda, ldb, ldc };
            return tb.listed(m, n, j);
        }
        case ZARN_TYPE_F16: {
            const tiny_blas<VT, zarn_fp16_t, zarn_fp16_t> tb{ nullptr, (const zarn_fp16_t *) A, (const zarn_fp16_t *) B,
                                                             (float *) C, k, lda, ldb, ldc };
            return tb.listed(m, n, j);
        }
        case ZARN_TYPE_Q8_0:
            return quantized.template operator()<block_q8_0>();
        case ZARN_TYPE_Q4_0:
            return quantized.template operator()<block_q4_0>();
        default:
            break;
    }
    return 0;
}

} // namespace
