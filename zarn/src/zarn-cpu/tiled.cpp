// Forwards one tiled matrix product, arguments unchanged, to vombafile_sgemm and hands its verdict
// back, so callers need not include the kernel header themselves.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "tiled.h"
#include "vombafile/sgemm.h"

bool zarn_cpu_tiled_mul_mat(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                            const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                            enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype) {
    return vombafile_sgemm(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype, Ctype);
}
