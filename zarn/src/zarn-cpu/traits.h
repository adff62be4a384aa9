#pragma once

// CPU type traits, lookup tables and the hooks through which extra buffer types (weights kept in
// other layouts) claim nodes.

#include "zarn-cpu-impl.h"

#include <cstring>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Lookup tables, filled once by zarn_cpu_init and read-only afterwards

extern float       zarn_table_f32_f16[1 << 16];       // exact value of every half pattern
extern zarn_fp16_t zarn_table_gelu_f16[1 << 16];      // GELU(x) per half pattern
extern zarn_fp16_t zarn_table_gelu_quick_f16[1 << 16];
extern float       zarn_table_f32_e8m0_half[256];     // 2^(e - 128): half the E8M0 scale
extern float       zarn_table_f32_ue4m3[256];         // half the UE4M3 scale

static inline float zarn_cpu_fp16_to_fp32_lookup(zarn_fp16_t h) {
    return zarn_table_f32_f16[h];
}

// The three-row dot product of a type beside its row's vec_dot (s[i * bs] = row x + i * bx with y, for
// i = 0, 1, 2, with vec_dot's bits), chosen with it; null where the chosen form has none.
typedef void (*zarn_vec_dot3_t)(int n, float * s, size_t bs, const void * x, size_t bx, const void * y);
zarn_vec_dot3_t zarn_cpu_vec_dot3(enum zarn_type type);
// The two-row walk of the chosen one-row form (rows i = 0, 1), or null; taken before all the others
// where the processor's walk takes two streams (zarn_cpu_row_walk_streams).
zarn_vec_dot3_t zarn_cpu_vec_dot2(enum zarn_type type);
// A whole range of 2 * len rows walked as two streams (s[r] = row x + r * bx with y for r < 2 * len, rows
// r and len + r together, with vec_dot's bits), its activation row's own terms made once for the range;
// taken before the two-row kernel where the chosen form has one, else null.
typedef void (*zarn_vec_walk2_t)(int n, int64_t len, float * s, const void * x, size_t bx, const void * y);
zarn_vec_walk2_t zarn_cpu_vec_walk2(enum zarn_type type);
// The four-row walk of the chosen one-row form (rows i = 0 .. 3), or null; taken before the three-row one.
zarn_vec_dot3_t zarn_cpu_vec_dot4(enum zarn_type type);
// The eight-row walk of the chosen one-row form (rows i = 0 .. 7), or null; taken before all the others.
zarn_vec_dot3_t zarn_cpu_vec_dot8(enum zarn_type type);
// Up to eight runs of rows each against its own activation row, walked together (s[i][j] = row j of the
// run at x[i], rows bx bytes apart, with y[i], for i < nr <= 8 and j < rows, with the chosen one-row
// form's bits): the routed slots' rows of a token, each expert a stream of its own, the activation rows'
// own terms worked out once for all the rows. Null where the chosen form has none.
typedef void (*zarn_vec_dot_pairs_t)(int n, int nr, int64_t rows, float * const * s, const void * const * x, size_t bx,
                                     const void * const * y);
zarn_vec_dot_pairs_t zarn_cpu_vec_dot_pairs(enum zarn_type type);
// The same walk for 1 or 2 runs, each asked far ahead: where the processor's row walk takes two streams
// (zarn_cpu_row_walk_streams), the routed slots' rows two streams at a time. Null where the chosen form has none.
zarn_vec_dot_pairs_t zarn_cpu_vec_dot_pairs_far(enum zarn_type type);

// True when ZARN_CPU_DISABLE_FUSION held the integer 1 at zarn_cpu_init.
bool zarn_cpu_fusion_disabled(void);

// ---------------------------------------------------------------------------------------------
// Extra buffer types

struct zarn_backend_device;

namespace zarn::cpu {

// Claims nodes whose weights live in an extra buffer type.
class tensor_traits {
  public:
    virtual ~tensor_traits();
    // true when these traits take the node; size receives the work bytes they need
    virtual bool work_size(int n_threads, const struct zarn_tensor * op, size_t & size) = 0;
    // true when they computed the node (this worker's share)
    virtual bool compute_forward(struct zarn_compute_params * params, struct zarn_tensor * op) = 0;
};

// Kept in the context field of an extra buffer type's zarn_backend_buffer_type.
class extra_buffer_type {
  public:
    virtual ~extra_buffer_type();
    virtual bool            supports_op(struct zarn_backend_device * dev, const struct zarn_tensor * op) = 0;
    virtual tensor_traits * get_tensor_traits(const struct zarn_tensor * op) = 0;
};

} // namespace zarn::cpu

// The extra buffer types of this build, built once on first use (empty without repacking).
std::vector<struct zarn_backend_buffer_type *> & zarn_backend_cpu_get_extra_buffer_types(void);

// Ask the extra buffer types, in list order, whether one computes / sizes the node.
bool zarn_cpu_extra_compute_forward(struct zarn_compute_params * params, struct zarn_tensor * op);
bool zarn_cpu_extra_work_size(int n_threads, const struct zarn_tensor * op, size_t * size);
