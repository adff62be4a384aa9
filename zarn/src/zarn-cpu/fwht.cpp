// The normalised Walsh-Hadamard transform y = H x / sqrt(n) of every row, in O(n log n) additions; the
// matrix product hands over a node whose left operand is marked as the Hadamard matrix.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-shape.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cmath>

using zarn::cpu::at;

void zarn_compute_forward_fwht(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src1 = dst->src[1];
    if (src1->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error - fwht is F32 only");
    }
    const int64_t n = src1->ne[0];
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT((n & (n - 1)) == 0);

    const int64_t ne11 = src1->ne[1], ne12 = src1->ne[2];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(ne11 * ne12 * src1->ne[3], params->ith, params->nth);
    if (n < 1) {
        return;
    }
    // scaling first, then the butterflies: every element sees the same single sums and differences
    const float scale = 1.0f / sqrtf((float) n);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i3 = ir / (ne11 * ne12);
        const int64_t i2 = (ir - i3 * ne11 * ne12) / ne11;
        const int64_t i1 = ir - i3 * ne11 * ne12 - i2 * ne11;
        const float * x = at<float>(src1->data, i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]);
        float * y = at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]);
        for (int64_t k = 0; k < n; k++) {
            y[k] = x[k] * scale;
        }
        for (int64_t h = 1; h < n; h *= 2) {
            for (int64_t j = 0; j < n; j += 2 * h) {
                for (int64_t k = j; k < j + h; k++) {
                    const float a = y[k];
                    const float b = y[k + h];
                    y[k]     = a + b;
                    y[k + h] = a - b;
                }
            }
        }
    }
}
