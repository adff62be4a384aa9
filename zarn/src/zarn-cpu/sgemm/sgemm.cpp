// The entry of the tiled matrix products: which pairs and sizes are taken, and which form runs them.
#define ZARN_FILE "zarn/src/zarn-cpu/sgemm/sgemm"
#include "zarn-cpu/sgemm/sgemm.h"
#include "zarn-cpu/cpu-forms.h"

// Without a wide form the driver's dot-product path computes the product.
bool zarn_sgemm_generic(const struct zarn_compute_params *, int64_t, int64_t, int64_t, const void *, int64_t, const void *,
                        int64_t, void *, int64_t, enum zarn_type, enum zarn_type) {
    return false;
}

bool zarn_sgemm_runs_int_tiles(enum zarn_type Atype) {
    if (Atype != ZARN_TYPE_Q8_0 && Atype != ZARN_TYPE_Q4_0) {
        return false;
    }
    static const auto form = ZARN_CPU_PICK(zarn_sgemm);
    return form != &zarn_sgemm_generic;
}

bool zarn_sgemm(const struct zarn_compute_params * params, int64_t m, int64_t n, int64_t k,
                const void * A, int64_t lda, const void * B, int64_t ldb, void * C, int64_t ldc,
                enum zarn_type Atype, enum zarn_type Btype, enum zarn_type Ctype) {
    if (n < 2 || Ctype != ZARN_TYPE_F32) {
        return false;
    }
    switch (Atype) {
        case ZARN_TYPE_F32:
            // the tiles take any k (the last step of a part reads fewer lanes) and any m
            if (Btype != ZARN_TYPE_F32 || n < 4) return false;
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
    return ZARN_CPU_ENTRY(zarn_sgemm)(params, m, n, k, A, lda, B, ldb, C, ldc, Atype, Btype);
}
