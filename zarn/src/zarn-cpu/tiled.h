#pragma once

#include "zarn-cpu-impl.h"

// The tiled matrix kernels for one 2-d slice: C[j*ldc + i] = dot(row i of A, row j of B) for i < m,
// j < n, rows of k values (blocks for block types), strides in elements (blocks). All workers make the
// same call; false (decided from the arguments alone, nothing written) when the kernels do not take
// these types or sizes.
bool zarn_cpu_tiled_mul_mat(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                            const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                            enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype);
