// The entry of the tiled matrix products: which pairs and sizes are taken, and which form runs them.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/quants.h"

bool zarn_sgemm(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype) {
    if (n < 2 || Ctype != ZARN_TYPE_F32) {
        return false;
    }
    switch (Atype) {
        case ZARN_TYPE_F32:
            if (Btype != ZARN_TYPE_F32 || n < 4 || k % 4 != 0 || m % 4 != 0) return false;
            break;
        case ZARN_TYPE_F16:
            if (Btype != ZARN_TYPE_F16 || n < 8 || k % 8 != 0 || m % 4 != 0) return false;
            break;
        case ZARN_TYPE_Q4_0:
        case ZARN_TYPE_Q8_0:
            if (Btype != ZARN_TYPE_Q8_0) return false;
            break;
        default:
            return false;
    }
    // the choice depends on the build and the processor only, so every worker makes the same one
#if defined(ZARN_CPU_KERNELS_AVX512) && defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && \
    defined(__AVX512VL__) && defined(__AVX512VNNI__)
    return zarn_sgemm_avx512(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
#else
#ifdef ZARN_CPU_KERNELS_AVX512
    if (zarn_cpu_can_run_avx512()) {
        return zarn_sgemm_avx512(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
    }
#endif
#ifdef ZARN_CPU_KERNELS_AVX2
    if (zarn_cpu_can_run_avx2()) {
        return zarn_sgemm_avx2(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
    }
#endif
    (void) params; (void) A; (void) lda; (void) B; (void) ldb; (void) C; (void) ldc;
    return false; // the driver's dot-product path computes the product
#endif
}
