// LIGHTNING_INDEXER: per key and query token, the weighted sum over the indexer heads of ReLU(q . k),
// plus the f16 mask; the keys are split among the workers.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "traits.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>

using zarn::cpu::at;

// For each sequence and token, a worker walks its own range of keys, brings each key to f32 if
// needed, and reduces its dot products with all heads to one float in dst. Workers need no
// barrier, since each key index belongs to one of them. For keys that are not f32, params->wdata
// must hold DK + 16 floats per worker.
void zarn_compute_forward_lightning_indexer(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * q = dst->src[0];
    const zarn_tensor * k = dst->src[1];
    const zarn_tensor * w = dst->src[2];
    const zarn_tensor * m = dst->src[3];
    const size_t nb0 = dst->nb[0], nbq0 = q->nb[0], nbk0 = k->nb[0], nbw0 = w->nb[0], nbm0 = m->nb[0];
    ZARN_ASSERT(dst->type == ZARN_TYPE_F32);
    ZARN_ASSERT(q->type == ZARN_TYPE_F32);
    ZARN_ASSERT(w->type == ZARN_TYPE_F32);
    ZARN_ASSERT(m->type == ZARN_TYPE_F16);
    ZARN_ASSERT(nb0 == zarn_type_size(dst->type));
    ZARN_ASSERT(nbq0 == zarn_type_size( q->type));
    ZARN_ASSERT(nbk0 == zarn_type_size( k->type));
    ZARN_ASSERT(nbw0 == zarn_type_size( w->type));
    ZARN_ASSERT(nbm0 == zarn_type_size( m->type));
    const zarn_to_float_t k_to_float = zarn_get_type_traits(k->type)->to_float;
    ZARN_ASSERT((k->type == ZARN_TYPE_F32 || k_to_float) && "lightning indexer: unsupported K-type");

    const int64_t DK       = q->ne[0];
    const int64_t n_head   = q->ne[1];
    const int64_t n_tokens = q->ne[2];
    const int64_t n_seq    = q->ne[3];
    const int64_t n_kv     = k->ne[2];
    if (n_seq < 1 || n_tokens < 1) {
        return;
    }
    const int     nth      = params->nth;
    // Rounded up, so late workers may get a short range or none. Five keys on four workers give
    // chunks of 2: [0, 2), [2, 4), [4, 5), and the last worker has j0 = 6 and returns.
    const int32_t kv_chunk = ((int32_t) n_kv + nth - 1) / nth;
    const int64_t j0 = (int64_t) params->ith * kv_chunk;
    const int64_t j1 = std::min<int64_t>(j0 + kv_chunk, n_kv);
    if (j0 >= j1) {
        return;
    }
    float * kbuf = (float *) params->wdata + (int64_t) params->ith * (DK + 16);

    for (int64_t s = 0; s < n_seq; s++) {
        for (int64_t t = 0; t < n_tokens; t++) {
            const float * wt = at<float>(w->data, t * (int64_t) w->nb[1] + s * (int64_t) w->nb[3]);
            // The modulo lets a mask with fewer sequences repeat: with m->ne[3] = 1 all sequences
            // use the same one.
            const zarn_fp16_t * mt = at<zarn_fp16_t>(m->data, t * (int64_t) m->nb[1] + (s % m->ne[3]) * (int64_t) m->nb[3]);
            float * out = at<float>(dst->data, t * (int64_t) dst->nb[1] + s * (int64_t) dst->nb[3]);
            for (int64_t j = j0; j < j1; j++) {
                const void * krow = at<char>(k->data, j * (int64_t) k->nb[2] + s * (int64_t) k->nb[3]);
                const float * kf = (const float *) krow;
                if (k->type != ZARN_TYPE_F32) {
                    // Converted once per key and token, before the head loop, as all heads read
                    // the same key row.
                    k_to_float(krow, kbuf, DK);
                    kf = kbuf;
                }
                float acc = 0.0f;
                for (int64_t h = 0; h < n_head; h++) {
                    const float * qr = at<float>(q->data, h * (int64_t) q->nb[1] + t * (int64_t) q->nb[2] + s * (int64_t) q->nb[3]);
                    float a = 0.0f;
                    zarn_vec_dot_f32((int) DK, &a, 0, qr, 0, kf, 0, 1);
                    a = a > 0.0f ? a : 0.0f; // a NaN product counts as 0
                    acc = std::fma(a, wt[h], acc);
                }
                // The mask is added after the heads are summed, outside the ReLU, so a mask of
                // minus infinity turns a finite sum into minus infinity.
                out[j] = acc + zarn_fp16_to_fp32(mt[j]);
            }
        }
    }
}
