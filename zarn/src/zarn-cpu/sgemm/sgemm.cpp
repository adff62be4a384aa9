// The entry of the tiled matrix products: which pairs and sizes are taken, and which form runs them.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/cpu-forms.h"
#include "zarn-cpu.h"

#include <algorithm>
#include <cstring>

// Without a wide form the driver's dot-product path computes the product.
bool zarn_sgemm_generic(const struct zarn_compute_params *, int64_t, int64_t, int64_t, const void *, int64_t, const void *,
                        int64_t, void *, int64_t, enum zarn_type, enum zarn_type) {
    return false;
}

// A length of 0 makes zarn_sgemm_jobs answer just as it does for a refused product, so the caller
// finds no job to run.
int64_t zarn_sgemm_listed_generic(int64_t, int64_t, int64_t, int64_t, const void *, int64_t, const void *, int64_t, void *,
                                  int64_t, enum zarn_type) {
    return 0;
}

bool zarn_sgemm_runs_int_tiles(enum zarn_type Atype) {
    if (Atype != ZARN_TYPE_Q8_0 && Atype != ZARN_TYPE_Q4_0) {
        return false;
    }
    // A function-local static is initialised once even when several threads arrive together, so
    // the pick is made on the first call and only compared afterwards.
    static const auto form = ZARN_CPU_PICK(zarn_sgemm);
    return form != &zarn_sgemm_generic;
}

bool zarn_sgemm_runs_f32_tiles(void) {
    static const auto form = ZARN_CPU_PICK(zarn_sgemm);
    return form != &zarn_sgemm_generic;
}

// The pairs and sizes the tiles take.
static bool sgemm_takes(int64_t m, int64_t n, int64_t k, enum zarn_type Atype, enum zarn_type Btype) {
    // The float tiles have no starting width of one column: n = 1 gives with_rn one part and rn =
    // 1, which ends in its abort.
    if (n < 2) {
        return false;
    }
    switch (Atype) {
        case ZARN_TYPE_F32:
            // the tiles take any k (the last step of a part reads fewer lanes) and any m
            return Btype == ZARN_TYPE_F32 && n >= 4;
        case ZARN_TYPE_F16:
            // With m a multiple of 4, row_pieces emits four-row tiles only: m = 6 is refused here,
            // while an f32 product runs four rows and then two.
            return Btype == ZARN_TYPE_F16 && n >= 8 && k % 8 == 0 && m % 4 == 0;
        case ZARN_TYPE_Q4_0:
        case ZARN_TYPE_Q8_0:
            // No limit on m or k is needed: mnpack covers leftover rows and columns with smaller
            // tiles, and blocks short of a full step are taken one by one.
            return Btype == ZARN_TYPE_Q8_0;
        default:
            return false;
    }
}

bool zarn_sgemm(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype) {
    // Refusal comes before any barrier or write, so the caller can still compute the whole product
    // another way.
    if (Ctype != ZARN_TYPE_F32 || !sgemm_takes(m, n, k, Atype, Btype)) {
        return false;
    }
    // the choice depends on the build and the processor only, so every worker makes the same one
    return ZARN_CPU_ENTRY(zarn_sgemm)(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}

int64_t zarn_sgemm_jobs(int64_t m, int64_t n, int64_t k, enum zarn_type Atype, enum zarn_type Btype) {
    if (!sgemm_takes(m, n, k, Atype, Btype)) {
        return 0;
    }
    // Job -1 matches no entry of the list, so only the length is worked out and the null matrices
    // are never read.
    return ZARN_CPU_ENTRY(zarn_sgemm_listed)(-1, m, n, k, nullptr, 0, nullptr, 0, nullptr, 0, Atype);
}

// Sizes are not checked again here, so call it only with arguments for which zarn_sgemm_jobs gave
// a nonzero length, and with j below that length.
void zarn_sgemm_job(int64_t j, int64_t m, int64_t n, int64_t k, const void * A, int64_t lda, const void * B, int64_t ldb,
                    void * C, int64_t ldc, enum zarn_type Atype, enum zarn_type Btype) {
    (void) Btype;
    ZARN_CPU_ENTRY(zarn_sgemm_listed)(j, m, n, k, A, lda, B, ldb, C, ldc, Atype);
}

bool zarn_cpu_f32_f32_gemm(int64_t k, const float * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all, int64_t j0,
                           int64_t n, float * C, int64_t ldc) {
#ifdef ZARN_CPU_BUILD_AVX512
    if (zarn_cpu_has_f16_f32_gemm()) {
        return zarn_f32_f32_gemm_avx512(k, W, ldw, m, Xp, n_all, j0, n, C, ldc);
    }
#endif
    (void) k; (void) W; (void) ldw; (void) m; (void) Xp; (void) n_all; (void) j0; (void) n; (void) C; (void) ldc;
    return false;
}

bool zarn_cpu_has_f16_f32_gemm(void) {
#ifdef ZARN_CPU_BUILD_AVX512
    static const bool wide = zarn_cpu_best_form() == ZARN_CPU_FORM_AVX512;
    return wide;
#else
    return false;
#endif
}

// Value l of row j lands at l0 * n_pad + j / NR * KC * NR + (l - l0) * NR + j % NR, where l0 is l
// rounded down to a multiple of KC. Groups stay KC * NR apart even in a short last part, so Xp may
// need more than k * n_pad floats; k rounded up to a multiple of KC, times n_pad, is enough.
void zarn_cpu_f16_f32_gemm_pack_rows(int64_t k, const float * X, int64_t ldx, int64_t n_all, int64_t j0, int64_t n,
                                     float * Xp) {
    constexpr int64_t KC = ZARN_F16_F32_GEMM_KC;
    constexpr int64_t NR = ZARN_F16_F32_GEMM_NR;
    const int64_t n_pad = (n_all + NR - 1) / NR * NR;
    // whoever lays out the last row also fills its group up with zeros
    const int64_t j_end = j0 + n == n_all ? n_pad : j0 + n;
    for (int64_t l0 = 0; l0 < k; l0 += KC) {
        const int64_t kl = std::min(KC, k - l0);
        // Every earlier part holds a full KC values of all n_pad rows, hence the offset.
        float * part = Xp + l0 * n_pad;
        for (int64_t j = j0; j < j_end; j++) {
#ifdef ZARN_CPU_BUILD_AVX512
            // whole groups of rows through a transpose in registers
            if (j % NR == 0 && j + NR <= std::min(j_end, n_all) && zarn_cpu_has_f16_f32_gemm()) {
                zarn_f16_f32_pack_group_avx512(kl, X + j * ldx + l0, ldx, part + j / NR * KC * NR);
                // The loop's own increment adds the last step, moving j on by a whole group.
                j += NR - 1;
                continue;
            }
#endif
            float * dst = part + j / NR * KC * NR + j % NR;
            // Padding rows exist only in Xp; reading them from X would run past its n_all rows.
            if (j >= n_all) {
                for (int64_t l = 0; l < kl; l++) dst[l * NR] = 0.0f;
                continue;
            }
            const float * src = X + j * ldx + l0;
            for (int64_t l = 0; l < kl; l++) dst[l * NR] = src[l];
        }
    }
}

bool zarn_cpu_f16_f32_gemm(int64_t k, const zarn_fp16_t * W, int64_t ldw, int64_t m, const float * Xp, int64_t n_all,
                           int64_t j0, int64_t n, float * C, int64_t ldc) {
#ifdef ZARN_CPU_BUILD_AVX512
    if (zarn_cpu_has_f16_f32_gemm()) {
        return zarn_f16_f32_gemm_avx512(k, W, ldw, m, Xp, n_all, j0, n, C, ldc);
    }
#endif
    (void) k; (void) W; (void) ldw; (void) m; (void) Xp; (void) n_all; (void) j0; (void) n; (void) C; (void) ldc;
    return false;
}
