#pragma once

// The BLAS backend: large f32 matrix products and outer products on host memory, handed to the CBLAS
// single-precision matrix multiply in slices that the backend's own threads (sleeping between products)
// share, the library kept on one thread per call. Weights of any type with a to-f32 converter are
// converted into the backend's own work buffer first. A backend object serves one caller at a time; it owns its work
// buffer and is freed with zarn_backend_free. In a build without a BLAS library the registry is null
// and zarn_backend_blas_init returns null.

#include "zarn-backend.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new BLAS backend (4 threads until told otherwise), or null when this build has no BLAS.
zarn_backend_t     zarn_backend_blas_init(void);
// The BLAS registry (one device), or null when this build has no BLAS.
zarn_backend_reg_t zarn_backend_blas_reg(void);
// True for a BLAS backend; false for null or any other backend.
bool               zarn_backend_is_blas(zarn_backend_t backend);
// Threads that multiply and convert weights, the caller included (below 1 means 1); the backend must be
// a BLAS backend.
void               zarn_backend_blas_set_n_threads(zarn_backend_t backend_blas, int n_threads);
// The CPU pool that computes the rest of the caller's graphs, or null: when a product starts here its
// idle workers are paused (their poll for the next graph would take the cores this backend's threads
// multiply on) and the pool's next graph wakes them. The backend must be a BLAS backend; the caller
// clears it before freeing the pool.
void               zarn_backend_blas_set_threadpool(zarn_backend_t backend_blas, zarn_threadpool_t threadpool);
// Where products whose weight has at most 128 values on a side (a recurrent layer's low-rank paths)
// run: by default f32 ones on the CPU (keeping the graph in one piece) and the others here; the bench
// and tests may send all of them to either side.
enum zarn_blas_narrow { ZARN_BLAS_NARROW_DEFAULT, ZARN_BLAS_NARROW_CPU, ZARN_BLAS_NARROW_BLAS };
void               zarn_backend_blas_narrow_products(enum zarn_blas_narrow where);
// Products cut as before the split into whole rounds of tasks (slices of about a third of a worker's
// share, blocks of rows only where those are too few): for the bench's in-process comparisons.
void               zarn_backend_blas_split_force_old(bool old);

#ifdef __cplusplus
}
#endif
