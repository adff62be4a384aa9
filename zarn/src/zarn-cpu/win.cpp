// WIN_PART, WIN_UNPART and GET_REL_POS (worker 0 alone) and ADD_REL_POS: windowed attention over 2-D
// feature maps. All tensors are packed; elements are addressed from the sizes.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-conv.h"

#include "elem.h"
#include "zarn-impl.h"

#include <cstring>

// Copies a feature map of C-value cells into zero-padded windows and back, gathers rows of a
// relative position table, and adds height and width position terms to a map of scores. The
// partition and its inverse share one layout, windows numbered row by row across the map and cells
// row by row within a window, so the two must change together. The three copying operators do
// their work in one worker with no barrier of their own, while the adding one splits the outermost
// dimension among the workers. A first source of another element type aborts.
void zarn_compute_forward_win_part(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t npx = zarn_get_op_params_i32(dst, 0);
    const int64_t npy = zarn_get_op_params_i32(dst, 1);
    const int64_t w   = zarn_get_op_params_i32(dst, 2);
    const int64_t C = src0->ne[0], W = src0->ne[1], H = src0->ne[2];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2];
    if (npy < 1 || npx < 1 || ne2 < 1 || ne1 < 1 || ne0 < 1) {
        return;
    }
    const float * x = (const float *) src0->data;
    float * y = (float *) dst->data;
    for (int64_t py = 0; py < npy; py++) {
        for (int64_t px = 0; px < npx; px++) {
            const int64_t win = py * npx + px;
            for (int64_t i2 = 0; i2 < ne2; i2++) {
                // Map row behind row i2 of this window: with w = 4, row 1 of the windows at py = 2
                // is map row 9.
                const int64_t yy = py * w + i2;
                float * row = y + ((win * ne2 + i2) * ne1) * ne0;
                // Rows past the bottom edge have no source, so the whole window row is zeroed and
                // nothing is read from x.
                if (yy >= H) {
                    memset(row, 0, (size_t) (ne1 * ne0) * sizeof(float));
                    continue;
                }
                for (int64_t i1 = 0; i1 < ne1; i1++) {
                    const int64_t xx = px * w + i1;
                    float * cell = row + i1 * ne0;
                    if (xx >= W) {
                        memset(cell, 0, (size_t) C * sizeof(float));
                    } else {
                        memcpy(cell, x + (yy * W + xx) * C, (size_t) C * sizeof(float));
                    }
                }
            }
        }
    }
}

void zarn_compute_forward_win_unpart(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t w = zarn_get_op_params_i32(dst, 0);
    const int64_t C = dst->ne[0], W = dst->ne[1], H = dst->ne[2];
    // Windows per map row, W rounded up to a multiple of w: W = 10, w = 4 gives (10 + 2) / 4 = 3.
    // The outer % w keeps an exact multiple from gaining a window: W = 8 gives 2.
    const int64_t npx = (W + (w - W % w) % w) / w;
    const float * x = (const float *) src0->data;
    float * y = (float *) dst->data;
    for (int64_t yy = 0; yy < H; yy++) {
        for (int64_t xx = 0; xx < W; xx++) {
            // Only cells inside the map are visited, so the padding is dropped. With w = 4, column
            // 9 comes from column 1 of the third window across.
            const int64_t win = (yy / w) * npx + xx / w;
            memcpy(y + (yy * W + xx) * C, x + ((win * w + yy % w) * w + xx % w) * C, (size_t) C * sizeof(float));
        }
    }
}

void zarn_compute_forward_get_rel_pos(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F16 && src0->type != ZARN_TYPE_BF16) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t C = dst->ne[0], k = dst->ne[1];
    const uint16_t * x = (const uint16_t *) src0->data;
    uint16_t * y = (uint16_t *) dst->data;
    for (int64_t i2 = 0; i2 < dst->ne[2]; i2++) {
        for (int64_t i1 = 0; i1 < k; i1++) {
            // Table row by offset i2 - i1, shifted by k - 1 so that it starts at 0: for k = 3, i2
            // = 0 and i1 = 2 read row 0, i2 = 2 and i1 = 0 read row 4. Both accepted types are 16
            // bits wide, so the values move as raw bits.
            memcpy(y + (i2 * k + i1) * C, x + ((k - 1) + i2 - i1) * C, (size_t) C * sizeof(uint16_t));
        }
    }
}

void zarn_compute_forward_add_rel_pos(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * pw   = dst->src[1];
    const zarn_tensor * ph   = dst->src[2];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const bool inplace = zarn_get_op_params_i32(dst, 0) != 0;
    if (!inplace) {
        if (params->ith == 0) {
            memcpy(dst->data, src0->data, zarn_nbytes(dst));
        }
        // The additions below update dst in place, so no worker may start before the copy is
        // complete. A worker that gets no rows must still arrive here, which is why the
        // empty-range return comes later.
        zarn_barrier(params->threadpool);
    }
    const int64_t ne10 = pw->ne[0], ne11 = pw->ne[1], ne12 = pw->ne[2], ne13 = pw->ne[3];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(ne13, params->ith, params->nth);
    if (r.ir0 >= r.ir1 || ne10 < 1 || ne11 < 1 || ne12 < 1) {
        return;
    }
    const float * pwd = (const float *) pw->data;
    const float * phd = (const float *) ph->data;
    float * y = (float *) dst->data;
    for (int64_t i3 = r.ir0; i3 < r.ir1; i3++) {
        for (int64_t i2 = 0; i2 < ne12; i2++) {
            for (int64_t i1 = 0; i1 < ne11; i1++) {
                // One ne10 x ne10 block per position; blocks of different i3 do not overlap, so
                // workers need no locking.
                float * row = y + ((i3 * ne12 + i2) * ne11 + i1) * ne10 * ne10;
                const int64_t base = ((i3 * ne12 + i2) * ne11 + i1) * ne10;
                for (int64_t l = 0; l < ne10; l++) {
                    const float h = phd[base + l], v = pwd[base + l];
                    for (int64_t m = 0; m < ne10; m++) {
                        // h goes along row l and v down column l, so element (a, b) ends up with
                        // phd[base + a] + pwd[base + b] added. The h term comes first where a <=
                        // b, the v term otherwise, and reordering the loops can change the
                        // rounding.
                        row[l * ne10 + m] += h;
                        row[m * ne10 + l] += v;
                    }
                }
            }
        }
    }
}
