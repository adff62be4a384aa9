// A build without a BLAS library: no registry, no backend.
#define ZARN_FILE "zarn/src/zarn-blas/zarn-blas"
#include "zarn-blas.h"
#include "zarn.h"

// Answers the BLAS entry points with null or false, so callers link unchanged and must test the
// result before using it.
zarn_backend_t zarn_backend_blas_init(void) {
    return nullptr;
}

zarn_backend_reg_t zarn_backend_blas_reg(void) {
    return nullptr;
}

bool zarn_backend_is_blas(zarn_backend_t backend) {
    (void) backend;
    return false;
}

void zarn_backend_blas_set_n_threads(zarn_backend_t backend_blas, int n_threads) {
    (void) n_threads;
    // The condition is false for every handle, null included, so call this only after
    // zarn_backend_is_blas has returned true.
    ZARN_ASSERT(zarn_backend_is_blas(backend_blas));
}

void zarn_backend_blas_set_threadpool(zarn_backend_t backend_blas, zarn_threadpool_t threadpool) {
    (void) threadpool;
    ZARN_ASSERT(zarn_backend_is_blas(backend_blas));
}

// Takes no backend handle and asserts nothing, so it can be called unconditionally; the choice is
// dropped.
void zarn_backend_blas_narrow_products(enum zarn_blas_narrow where) {
    (void) where;
}

void zarn_backend_blas_split_force_old(bool old) {
    (void) old;
}
