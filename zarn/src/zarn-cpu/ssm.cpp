// SSM_CONV and SSM_SCAN: the causal depth-wise convolution and the selective scan of state-space layers.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-recurrent.h"

#include "elem.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

using zarn::cpu::at;
using zarn::cpu::split_rows;

// Eight lanes of element-wise arithmetic, each lane the scalar operation (so the same bits). No
// vector passes through a call: the calling convention of wide vectors depends on the flags. Vectors
// of sixteen went through the stack in 16-byte pieces under AVX2.
typedef float v8 __attribute__((vector_size(32)));

namespace {

// The bias and SiLU of an output row, while it is in the cache (the wide SiLU forms give the generic bits
// wherever a row starts).
void finish_row(float * y, const float * bias, int64_t nch, bool silu) {
    if (bias != nullptr) {
        // eight at a time: y and bias never overlap, but the compiler cannot know it
        int64_t q = 0;
        for (; q + 8 <= nch; q += 8) {
            v8 a, b;
            memcpy(&a, y + q, sizeof(a));
            memcpy(&b, bias + q, sizeof(b));
            a = a + b;
            memcpy(y + q, &a, sizeof(a));
        }
        for (; q < nch; q++) {
            y[q] = y[q] + bias[q];
        }
    }
    if (silu) {
        zarn_vec_silu_f32((int) nch, y, y);
    }
}

// One token through four taps (a decode step): packed rows of taps and state columns go through the
// row kernel, which transposes them in registers; other strides one channel at a time. Each output sums
// its taps from 0 in order, as the other forms do.
void ssm_conv_step4(const zarn_tensor * prev, const zarn_tensor * c, const zarn_tensor * xs, const zarn_tensor * window,
                    zarn_tensor * dst, int64_t ir0, int64_t ir1, const float * bias, bool silu) {
    const int64_t nr  = prev->ne[1];
    const int64_t n_s = dst->ne[2];
    const int64_t nch = ir1 - ir0;
    for (int64_t s = 0; s < n_s; s++) {
        const float * x = at<float>(xs->data, s * (int64_t) xs->nb[2]) + ir0;
        float *       y = at<float>(dst->data, s * (int64_t) dst->nb[2]) + ir0;
        const float * pr = at<float>(prev->data, ir0 * (int64_t) prev->nb[1] + s * (int64_t) prev->nb[2]);
        float *       wn = window != nullptr ? at<float>(window->data, ((s * nr + ir0) * 3) * 4) : nullptr;
        const float * w  = at<float>(c->data, ir0 * (int64_t) c->nb[1]);
        int64_t j = 0;
        if (prev->nb[1] == 3 * sizeof(float) && c->nb[1] == 4 * sizeof(float)) {
            zarn_vec_ssm_conv4_step_f32((int) nch, y, wn, pr, w, x);
            j = nch;
        }
        for (; j < nch; j++) {
            const float * pj = at<float>(pr, j * (int64_t) prev->nb[1]);
            const float * wj = at<float>(w, j * (int64_t) c->nb[1]);
            const float   p0 = pj[0], p1 = pj[1], p2 = pj[2];
            float sum = 0.0f;
            sum += p0 * wj[0];
            sum += p1 * wj[1];
            sum += p2 * wj[2];
            sum += x[j] * wj[3];
            if (wn != nullptr) {
                wn[3 * j + 0] = p1;
                wn[3 * j + 1] = p2;
                wn[3 * j + 2] = x[j];
            }
            y[j] = sum;
        }
        finish_row(y, bias, nch, silu);
    }
}

// channels of the split form taken through all tokens at once (taps of 4 x 1024 floats: 16 KiB)
constexpr int64_t k_conv_block = 1024;
// tokens ahead whose rows the split form asks for
constexpr int64_t k_conv_ahead = 2;

// The split form over channels [ir0, ir1), token by token and eight channels a vector: a token's
// new column is read in place as a row of channels (one token's row lies far from the next, so
// gathering a channel's tokens would touch a page per token), the state columns and the taps are
// transposed once. Each output sums its taps from 0 in order, as the joined form does.
void ssm_conv_split(const zarn_tensor * prev, const zarn_tensor * c, const zarn_tensor * xs, const zarn_tensor * window,
                    zarn_tensor * dst, int64_t ir0, int64_t ir1) {
    const int64_t nc  = c->ne[0];
    const int64_t nr  = prev->ne[1];
    const int64_t n_t = dst->ne[1];
    const int64_t n_s = dst->ne[2];
    const int64_t nch = ir1 - ir0;
    const float * bias = dst->src[4] != nullptr ? (const float *) dst->src[4]->data + ir0 : nullptr;
    const bool    silu = zarn_get_op_params_i32(dst, 0) != 0;
    if (nc == 4 && n_t == 1) {
        ssm_conv_step4(prev, c, xs, window, dst, ir0, ir1, bias, silu);
        return;
    }
    thread_local std::vector<float> wt, pre;
    thread_local std::vector<const float *> col;
    wt.resize((size_t) (nc * nch));
    pre.resize((size_t) (std::max<int64_t>(nc - 1, 0) * nch));
    col.resize((size_t) nc);
    for (int64_t j = 0; j < nch; j++) {
        const float * w = at<float>(c->data, (ir0 + j) * (int64_t) c->nb[1]);
        for (int64_t k = 0; k < nc; k++) {
            wt[(size_t) (k * nch + j)] = w[k];
        }
    }
    auto x_row = [&](int64_t t, int64_t s) {
        return at<float>(xs->data, t * (int64_t) xs->nb[1] + s * (int64_t) xs->nb[2]) + ir0;
    };
    for (int64_t s = 0; s < n_s; s++) {
        for (int64_t j = 0; j < nch; j++) {
            const float * row = at<float>(prev->data, (ir0 + j) * (int64_t) prev->nb[1] + s * (int64_t) prev->nb[2]);
            for (int64_t q = 0; q < nc - 1; q++) {
                pre[(size_t) (q * nch + j)] = row[q];
            }
        }
        // the next window: columns n_t .. n_t + nc - 2 of the joined one (it may be the state's own rows,
        // read above)
        if (window != nullptr && nc > 1) {
            for (int64_t j = 0; j < nch; j++) {
                float * w = at<float>(window->data, ((s * nr + ir0 + j) * (nc - 1)) * 4);
                for (int64_t q = 0; q < nc - 1; q++) {
                    const int64_t k = n_t + q;
                    w[q] = k < nc - 1 ? pre[(size_t) (k * nch + j)] : x_row(k - (nc - 1), s)[j];
                }
            }
        }
        // blocks of channels through all the tokens: a block's taps and the rows it rereads for the
        // next tokens stay in the first-level cache (a whole row of thousands of channels did not)
        for (int64_t jb = 0; jb < nch; jb += k_conv_block)
        for (int64_t t = 0; t < n_t; t++) {
            const int64_t je = std::min(nch, jb + k_conv_block);
            // a later token's new column and output, asked for ahead: each lies a page or more from
            // the last, where the prefetchers start anew and the loop waited for memory
            if (t + k_conv_ahead < n_t) {
                const char * xa = (const char *) (x_row(t + k_conv_ahead, s) + jb);
                char * ya = (char *) (at<float>(dst->data, (t + k_conv_ahead) * (int64_t) dst->nb[1] + s * (int64_t) dst->nb[2]) + ir0 + jb);
                for (int64_t b = 0; b < (je - jb) * (int64_t) sizeof(float); b += 64) {
                    __builtin_prefetch(xa + b, 0);
                    __builtin_prefetch(ya + b, 1);
                }
            }
            for (int64_t k = 0; k < nc; k++) {
                const int64_t w = t + k;
                col[(size_t) k] = w < nc - 1 ? pre.data() + w * nch : x_row(w - (nc - 1), s);
            }
            float * y = at<float>(dst->data, t * (int64_t) dst->nb[1] + s * (int64_t) dst->nb[2]) + ir0;
            const float * const * cols = col.data();
            const float * wk = wt.data();
            int64_t j = jb;
            // four vectors at once: four chains of additions in flight, held in registers (an array of
            // them indexed in a loop went through the stack on every tap); the bias joins each sum as
            // its last term before it is stored, as the row pass after it would add it
            for (; j + 32 <= je; j += 32) {
                v8 a0 = {}, a1 = {}, a2 = {}, a3 = {};
                for (int64_t k = 0; k < nc; k++) {
                    const float * ck = cols[k] + j;
                    const float * wj = wk + k * nch + j;
                    v8 x0, x1, x2, x3, w0, w1, w2, w3;
                    memcpy(&x0, ck, sizeof(x0));
                    memcpy(&x1, ck + 8, sizeof(x1));
                    memcpy(&x2, ck + 16, sizeof(x2));
                    memcpy(&x3, ck + 24, sizeof(x3));
                    memcpy(&w0, wj, sizeof(w0));
                    memcpy(&w1, wj + 8, sizeof(w1));
                    memcpy(&w2, wj + 16, sizeof(w2));
                    memcpy(&w3, wj + 24, sizeof(w3));
                    a0 = a0 + x0 * w0;
                    a1 = a1 + x1 * w1;
                    a2 = a2 + x2 * w2;
                    a3 = a3 + x3 * w3;
                }
                if (bias != nullptr) {
                    v8 b0, b1, b2, b3;
                    memcpy(&b0, bias + j, sizeof(b0));
                    memcpy(&b1, bias + j + 8, sizeof(b1));
                    memcpy(&b2, bias + j + 16, sizeof(b2));
                    memcpy(&b3, bias + j + 24, sizeof(b3));
                    a0 = a0 + b0;
                    a1 = a1 + b1;
                    a2 = a2 + b2;
                    a3 = a3 + b3;
                }
                memcpy(y + j, &a0, sizeof(a0));
                memcpy(y + j + 8, &a1, sizeof(a1));
                memcpy(y + j + 16, &a2, sizeof(a2));
                memcpy(y + j + 24, &a3, sizeof(a3));
            }
            for (; j + 8 <= je; j += 8) {
                v8 acc = {};
                for (int64_t k = 0; k < nc; k++) {
                    v8 a, b;
                    memcpy(&a, cols[k] + j, sizeof(a));
                    memcpy(&b, wk + k * nch + j, sizeof(b));
                    acc = acc + a * b;
                }
                if (bias != nullptr) {
                    v8 b;
                    memcpy(&b, bias + j, sizeof(b));
                    acc = acc + b;
                }
                memcpy(y + j, &acc, sizeof(acc));
            }
            for (; j < je; j++) {
                float sum = 0.0f;
                for (int64_t k = 0; k < nc; k++) {
                    sum += cols[k][j] * wk[k * nch + j];
                }
                y[j] = bias != nullptr ? sum + bias[j] : sum;
            }
            if (silu) {
                zarn_vec_silu_f32((int) (je - jb), y + jb, y + jb);
            }
        }
    }
}

} // namespace

void zarn_compute_forward_ssm_conv(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0]; // sx: nc - 1 state columns, then the new columns (or prev: the state columns alone)
    const zarn_tensor * src1 = dst->src[1]; // c: nc taps per channel
    const zarn_tensor * xs   = dst->src[3]; // the split form's new columns, rows of channels
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t nc  = src1->ne[0];
    const int64_t nr  = src0->ne[1];
    const int64_t n_t = dst->ne[1];
    const int64_t n_s = dst->ne[2];

    ZARN_ASSERT(dst->ne[0] == nr);
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(src1->nb[0] == sizeof(float));
    ZARN_ASSERT(src0->nb[1] == src0->ne[0]*sizeof(float));
    ZARN_ASSERT(xs == nullptr || (xs->nb[0] == sizeof(float) && xs->ne[0] == nr && xs->ne[1] == n_t && xs->ne[2] == n_s));
    // the bias and SiLU come only with the split form
    ZARN_ASSERT(xs != nullptr || (dst->src[4] == nullptr && zarn_get_op_params_i32(dst, 0) == 0));

    if (xs != nullptr) {
        // workers take whole runs of 16 channels: the SiLU inside takes its last n % 4 values by
        // another exponential than the rest, so a worker's channels must end where the row's groups
        // of four do (or at the row's end) to give the bits of a SiLU over the whole row
        const auto [u0, u1] = split_rows((nr + 15) / 16, params->ith, params->nth);
        const int64_t ir0 = std::min(nr, 16 * u0), ir1 = std::min(nr, 16 * u1);
        if (n_s > 0 && n_t > 0 && ir0 < ir1) {
            ssm_conv_split(src0, src1, xs, dst->src[2], dst, ir0, ir1);
        }
        return;
    }
    const auto [ir0, ir1] = split_rows(nr, params->ith, params->nth);
    if (n_s <= 0 || n_t <= 0 || ir0 >= ir1) {
        return;
    }
    // Blocks of 16 channels: each channel's window (nc - 1 + n_t columns) is a row of src0, or in the
    // split form is gathered here from the state columns and the new ones. The in-place form keeps the
    // block's next windows (their last nc - 1 columns) before it goes on; a block's windows are read
    // before its own are written, so a store row read as the state may also take the new window.
    // Blocks of 16 tokens sum a channel's 16 outputs in vector registers, each as the one-token loop sums
    // it (0, then tap by tap in order), and go out as 16 whole rows of 16; the tokens past the last block
    // go one by one.
    constexpr int64_t L = 16;
    const zarn_tensor * window = dst->src[2];
    const int64_t nw = nc - 1 + n_t; // columns of a window
    thread_local std::vector<float> gathered;
    if (xs != nullptr) {
        gathered.resize((size_t) (L * nw));
    }
    for (int64_t s = 0; s < n_s; s++) {
        for (int64_t i0 = ir0; i0 < ir1; i0 += L) {
            const int64_t n_ch = std::min(L, ir1 - i0);
            const float * rows[L];
            for (int64_t j = 0; j < n_ch; j++) {
                const float * row = at<float>(src0->data, (i0 + j) * (int64_t) src0->nb[1] + s * (int64_t) src0->nb[2]);
                if (xs != nullptr) {
                    float * g = gathered.data() + j * nw;
                    memcpy(g, row, (size_t) (nc - 1) * sizeof(float));
                    row = g;
                }
                rows[j] = row;
            }
            if (xs != nullptr) {
                for (int64_t t = 0; t < n_t; t++) {
                    const float * xr = at<float>(xs->data, t * (int64_t) xs->nb[1] + s * (int64_t) xs->nb[2]) + i0;
                    for (int64_t j = 0; j < n_ch; j++) {
                        gathered[(size_t) (j * nw + nc - 1 + t)] = xr[j];
                    }
                }
            }
            if (window != nullptr && nc > 1) {
                for (int64_t j = 0; j < n_ch; j++) {
                    memcpy(at<float>(window->data, ((s * nr + i0 + j) * (nc - 1)) * 4), rows[j] + n_t, (size_t) (nc - 1) * sizeof(float));
                }
            }
            const float * c = at<float>(src1->data, i0 * (int64_t) src1->nb[1]);
            int64_t t = 0;
            for (; t + L <= n_t; t += L) {
                float tile[L][L]; // [channel][token]
                for (int64_t j = 0; j < n_ch; j++) {
                    const float * x = rows[j] + t;
                    const float * w = c + j * nc;
                    float acc[L] = {};
                    for (int64_t k = 0; k < nc; k++) {
                        for (int64_t l = 0; l < L; l++) {
                            acc[l] += x[l + k] * w[k];
                        }
                    }
                    memcpy(tile[j], acc, sizeof(acc));
                }
                for (int64_t l = 0; l < L; l++) {
                    float * row = at<float>(dst->data, (t + l) * (int64_t) dst->nb[1] + s * (int64_t) dst->nb[2]) + i0;
                    for (int64_t j = 0; j < n_ch; j++) {
                        row[j] = tile[j][l];
                    }
                }
            }
            for (; t < n_t; t++) {
                float * y = at<float>(dst->data, t * (int64_t) dst->nb[1] + s * (int64_t) dst->nb[2]) + i0;
                for (int64_t j = 0; j < n_ch; j++) {
                    const float * x = rows[j] + t;
                    const float * w = c + j * nc;
                    float sum = 0.0f;
                    for (int64_t k = 0; k < nc; k++) {
                        sum += x[k] * w[k];
                    }
                    y[j] = sum;
                }
            }
        }
    }
}

// tokens a state row goes through at once in the prompt form
constexpr int64_t k_scan_tokens = 16;

// The chunked form: sequences of at least one chunk with one decay per head go through chunks of
// k_chunk tokens as small matrix products; shorter ones (decoding, drafts) token by token.
constexpr int64_t k_chunk = 64;
// the smallest decay the chunked form keeps (2^-64)
constexpr float k_decay_floor = 0x1p-64f;
// rows of the intra-chunk products taken at once: each block multiplies up to its own last token
constexpr int64_t k_chunk_rows = 6;

namespace {

// Element-wise steps of the chunked form eight values at a time (each lane the scalar operation, so
// the same bits); the rest one by one.
// y = x * s
void scale_row(int64_t n, float * y, const float * x, float s) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 a;
        memcpy(&a, x + i, sizeof(a));
        a = a * s;
        memcpy(y + i, &a, sizeof(a));
    }
    for (; i < n; i++) {
        y[i] = x[i] * s;
    }
}

// y = g * (d * w)
void weigh_row(int64_t n, float * y, const float * g, const float * d, const float * w) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 a, b, c;
        memcpy(&a, d + i, sizeof(a));
        memcpy(&b, g + i, sizeof(b));
        memcpy(&c, w + i, sizeof(c));
        a = b * (a * c);
        memcpy(y + i, &a, sizeof(a));
    }
    for (; i < n; i++) {
        y[i] = g[i] * (d[i] * w[i]);
    }
}

// y = a + x * s, the skip's product and sum in two roundings as separate operators would give them
void add_scaled_to(int64_t n, float * y, const float * a, const float * x, float s) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8 u, v;
        memcpy(&u, a + i, sizeof(u));
        memcpy(&v, x + i, sizeof(v));
        u = u + v * s;
        memcpy(y + i, &u, sizeof(u));
    }
    for (; i < n; i++) {
        y[i] = a[i] + x[i] * s;
    }
}

// dst[c * ldd + r] = src[r * lds + c] for rows x cols values, sixteen by sixteen in registers
void transpose(int64_t rows, int64_t cols, const float * src, size_t lds, float * dst, size_t ldd) {
    const int64_t rb = rows & ~(int64_t) 15, cb = cols & ~(int64_t) 15;
    for (int64_t r0 = 0; r0 < rb; r0 += 16) {
        for (int64_t c0 = 0; c0 < cb; c0 += 16) {
            zarn::cpu::transpose16(dst + c0 * (int64_t) ldd + r0, (int64_t) ldd, src + r0 * (int64_t) lds + c0, (int64_t) lds);
        }
    }
    // the edges one by one: columns past the last block of every row, then rows past the last block
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t c = r < rb ? cb : 0; c < cols; c++) {
            dst[c * (int64_t) ldd + r] = src[r * (int64_t) lds + c];
        }
    }
}

// y = exp(x), lane by lane as the vector exponential gives it (the softmax numerator with max 0)
void exp_row(int64_t n, float * y, const float * x) {
    (void) zarn_vec_soft_max_f32((int) n, y, x, 0.0f);
}

// One sequence's heads (or runs of their rows) through n_t tokens in chunks. Within a chunk of tokens
// t, u with per-token decays e_t = exp(dt_t A) the outputs are
//   y_t = (e_0 ... e_t) C_t S0 + sum over u <= t of (e_u+1 ... e_t) dt_u (C_t . B_u) x_u
// and the state at the chunk's end is (e_0 ... e_last) S0 + sum over u of (e_u+1 ... e_last) dt_u x_u B_u.
// The decays are running products, row t of them row t - 1's times e_t: a huge step makes its products
// 0 and leaves the later ones as they are, with no difference of large log decays to cancel. The
// start state's part and the chunk's own go through one product, rows [ex_t C_t | M_t] by the rows
// [S0 ; x] (zarn_vec_mm_acc_f32, fused multiply-adds in order); the state is held transposed (d_state
// rows of head_dim values) from the first chunk to the last, beside the chunk's x rows.
struct chunk_scan {
    int64_t nc, nr, nh, hpg, n_t;
    const float * x0; size_t xs;  // token rows of x
    const float * B0; size_t bs;
    const float * C0; size_t cs;
    const float * dt0; size_t dts; // token rows of dt
    const float * A;
    const float * D;              // the skip's D per head, or null
    float * y0; size_t ys;

    struct buffers {
        float * px;  // the rows' state (nc rows of nw), then the chunk's x rows (k_chunk rows of nw)
        float * q;   // k_chunk rows of nc + k_chunk: ex_t C_t, then the chunk's weights M_t
        float * yl;  // k_chunk rows of nw
        float * sp;  // dt after the softplus, all tokens
        float * e;   // k_chunk: per-token decays, then their running products
        float * dec; // k_chunk: the decays from each token to the current one
    };

    // Parts [u0, u1) of p parts a head (part u: head u / p, its rows of nr / p values from (u % p) nr / p),
    // the parts of each head together: a head's rows are independent, and its rows share their weights.
    // keep: the grams this worker made last are still good for group g of the same B and C (a later task
    // of one step), so they are not made again.
    void run(const float * s_in, float * s_out, int64_t u0, int64_t u1, int64_t p, bool keep) const {
        const int64_t n_chunks = (n_t + k_chunk - 1) / k_chunk;
        const int64_t per_chunk = 2 * nc * k_chunk + k_chunk * k_chunk; // B transposed, C B^T, C's rows
        const int64_t lq = nc + k_chunk;
        thread_local std::vector<float> gram, px, q, yl, sp, e, dec;
        thread_local int64_t g_made = -1;
        thread_local const float * B_made = nullptr, * C_made = nullptr;
        if (!keep || B_made != B0 || C_made != C0 || gram.size() != (size_t) (n_chunks * per_chunk)) {
            g_made = -1;
        }
        gram.resize((size_t) (n_chunks * per_chunk));
        px.resize((size_t) (lq * nr));
        q.resize((size_t) (k_chunk * lq));
        yl.resize((size_t) (k_chunk * nr));
        sp.resize((size_t) n_t);
        e.resize((size_t) k_chunk);
        dec.resize((size_t) k_chunk);
        const buffers buf = { px.data(), q.data(), yl.data(), sp.data(), e.data(), dec.data() };
        for (int64_t h = u0 / p; h * p < u1; h++) {
            const int64_t m0 = (std::max(u0, h * p) - h * p) * (nr / p);
            const int64_t nw = (std::min(u1, (h + 1) * p) - h * p) * (nr / p) - m0;
            const int64_t g = h / hpg;
            if (g != g_made) {
                grams(g, gram.data());
                g_made = g;
                B_made = B0;
                C_made = C0;
            }
            // the rows' state transposed
            float * st = buf.px;
            transpose(nw, nc, s_in + (h * nr + m0) * nc, (size_t) nc, st, (size_t) nw);
            for (int64_t t = 0; t < n_t; t++) {
                float d = dt0[t * dts + h];
                if (!(d > 20.0f)) {
                    d = logf(expf(d) + 1.0f);
                }
                buf.sp[t] = d;
            }
            for (int64_t c = 0; c < n_chunks; c++) {
                chunk(h, m0, nw, c, gram.data() + c * per_chunk, buf);
            }
            transpose(nc, nw, st, (size_t) nw, s_out + (h * nr + m0) * nc, (size_t) nc);
        }
    }

    // Group g's B transposed, C B^T (rows of k_chunk) and C's rows side by side, of every chunk: every
    // head of the group reads C's rows, which lie a whole token row apart in the source (the prefetcher
    // does not follow them there, and they leave the second-level cache between heads).
    void grams(int64_t g, float * out) const {
        const int64_t per_chunk = 2 * nc * k_chunk + k_chunk * k_chunk;
        for (int64_t t0 = 0; t0 < n_t; t0 += k_chunk) {
            const int64_t nt = std::min(k_chunk, n_t - t0);
            float * bt = out + (t0 / k_chunk) * per_chunk;
            float * G  = bt + nc * k_chunk;
            float * Cc = G + k_chunk * k_chunk;
            transpose(nt, nc, B0 + t0 * bs + g * nc, bs, bt, (size_t) k_chunk);
            for (int64_t t = 0; t < nt; t++) {
                memcpy(Cc + t * nc, C0 + (t0 + t) * cs + g * nc, (size_t) nc * sizeof(float));
            }
            std::fill(G, G + k_chunk * k_chunk, 0.0f);
            for (int64_t r0 = 0; r0 < nt; r0 += k_chunk_rows) {
                const int64_t rows = std::min(k_chunk_rows, nt - r0);
                zarn_vec_mm_acc_f32((int) rows, (int) nc, (int) (r0 + rows), Cc + r0 * nc, (size_t) nc, bt, k_chunk,
                                    G + r0 * k_chunk, k_chunk);
            }
        }
    }

    // head h's rows [m0, m0 + nw) through chunk c
    void chunk(int64_t h, int64_t m0, int64_t nw, int64_t c, const float * gram, const buffers & buf) const {
        const int64_t t0 = c * k_chunk;
        const int64_t nt = std::min(k_chunk, n_t - t0);
        const int64_t lq = nc + k_chunk;
        const float * bt = gram;
        const float * G  = gram + nc * k_chunk;
        const float * sp = buf.sp + t0;
        float * st = buf.px;
        float * xc = buf.px + nc * nw;
        float * e  = buf.e;
        float * dec = buf.dec;
        const float * x = x0 + t0 * xs + h * nr + m0;
        const float * C = G + k_chunk * k_chunk; // C's rows of the chunk, nc apart
        for (int64_t t = 0; t < nt; t++) {
            e[t] = sp[t] * A[h];
            memcpy(xc + t * nw, x + t * xs, (size_t) nw * sizeof(float));
        }
        exp_row(nt, e, e);
        // row t of q: the running product of the decays times C_t, then the weights of tokens 0 .. t,
        // zeros to the end of its block of rows. Decays below 2^-64 go to 0: times C, x or the weights they
        // would give subnormal products, each of which takes a slow microcode path (2.5x the whole scan
        // with fast decays), and such terms sit far under the last bit of any output or state of normal size.
        float run = 1.0f;
        int64_t z = 0; // dec[0 .. z) are 0: a head's steps share one sign, so a decay once below stays below
        for (int64_t t = 0; t < nt; t++) {
            float * row = buf.q + t * lq;
            run = run * e[t];
            if (run < k_decay_floor) {
                run = 0.0f;
            }
            scale_row(nc, row, C + t * nc, run);
            scale_row(t - z, dec + z, dec + z, e[t]);
            while (z < t && dec[z] < k_decay_floor) {
                dec[z++] = 0.0f;
            }
            dec[t] = 1.0f;
            weigh_row(t + 1, row + nc, G + t * k_chunk, dec, sp);
            const int64_t block_end = std::min(nt, (t / k_chunk_rows + 1) * k_chunk_rows);
            std::fill(row + nc + t + 1, row + nc + block_end, 0.0f);
        }
        std::fill(buf.yl, buf.yl + nt * nw, 0.0f);
        for (int64_t r0 = 0; r0 < nt; r0 += k_chunk_rows) {
            const int64_t rows = std::min(k_chunk_rows, nt - r0);
            zarn_vec_mm_acc_f32((int) rows, (int) (nc + r0 + rows), (int) nw, buf.q + r0 * lq, (size_t) lq, buf.px, (size_t) nw,
                                buf.yl + r0 * nw, (size_t) nw);
        }
        float * y = y0 + t0 * ys + h * nr + m0;
        for (int64_t t = 0; t < nt; t++) {
            if (D != nullptr) {
                add_scaled_to(nw, y + t * ys, buf.yl + t * nw, xc + t * nw, D[h]);
            } else {
                memcpy(y + t * ys, buf.yl + t * nw, (size_t) nw * sizeof(float));
            }
        }
        // the state at the chunk's end: dec holds the decays to the chunk's last token
        for (int64_t u = 0; u < nt; u++) {
            scale_row(nw, xc + u * nw, xc + u * nw, dec[u] * sp[u]);
        }
        scale_row(nc * nw, st, st, run);
        zarn_vec_mm_acc_f32((int) nc, (int) nt, (int) nw, bt, k_chunk, xc, (size_t) nw, st, (size_t) nw);
    }
};

// Parts a head of nr rows splits into for the chunked form on nth workers: the fewest of 1, 2 and 4
// (of whole 16-row tiles) that give the most loaded worker the fewest heads' rows (64 heads on 15
// workers: 4.5 heads each at most in halves, 5 in whole heads). A head two workers share has its
// per-chunk weights made by both, a small share of its products.
int64_t scan_parts(int64_t nh, int64_t nr, int nth) {
    int64_t best = 1;
    double  load = (double) ((nh + nth - 1) / nth);
    for (int64_t p = 2; p <= 4; p *= 2) {
        const double l = (double) ((nh * p + nth - 1) / nth) / (double) p;
        if (nr % (16 * p) == 0 && l < load) {
            best = p;
            load = l;
        }
    }
    return best;
}

// Parts a head splits into when the scan runs as tasks: the fewest of 1, 2 and 4 that give at least
// k_scan_tasks_per_worker tasks a worker, so that a worker the others outrun takes fewer of them.
constexpr int64_t k_scan_tasks_per_worker = 4;

int64_t scan_task_parts(int64_t nh, int64_t nr, int nth) {
    int64_t best = 1;
    for (int64_t p = 2; p <= 4 && nh * best < k_scan_tasks_per_worker * nth; p *= 2) {
        if (nr % (16 * p) == 0) {
            best = p;
        }
    }
    return best;
}

// The units (head parts) of the scan and its parts a head; on tasks (n_tasks > 0) as scan_task_parts
// gives them, else as scan_parts.
std::pair<int64_t, int64_t> scan_units(const struct zarn_tensor * dst, int nth, bool tasks) {
    const int64_t nr  = dst->src[0]->ne[1];
    const int64_t nh  = dst->src[1]->ne[1];
    const int64_t n_t = dst->src[1]->ne[2];
    const bool per_head = dst->src[3]->ne[0] == 1;
    const int64_t parts = !(per_head && n_t >= k_chunk) ? 1 : tasks ? scan_task_parts(nh, nr, nth) : scan_parts(nh, nr, nth);
    return { nh * parts, parts };
}

// Task `task` of n_tasks (0: worker ith's share of nth) of the scan; keep as chunk_scan::run takes it.
void ssm_scan(const struct zarn_compute_params * params, struct zarn_tensor * dst, int64_t task, int64_t n_tasks, bool keep);

} // namespace

void zarn_compute_forward_ssm_scan(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    ssm_scan(params, dst, 0, 0, false);
}

int64_t zarn_cpu_ssm_scan_tasks(const struct zarn_tensor * dst, int nth) {
    // only the chunked form: a token's scan as tasks ran 2-3 % slower a token on 2 even workers (q8_0,
    // q4_K), its heads' rows too short for the tasks to pay
    if (nth < 2 || dst->op != ZARN_OP_SSM_SCAN || !zarn_cpu_ssm_scan_splits(dst) || dst->src[0]->type != ZARN_TYPE_F32 ||
        dst->src[3]->ne[0] != 1 || dst->src[1]->ne[2] < k_chunk) {
        return 0;
    }
    return std::min(scan_units(dst, nth, true).first, k_scan_tasks_per_worker * nth);
}

void zarn_cpu_ssm_scan_task(const struct zarn_compute_params * params, struct zarn_tensor * dst, int task, bool keep) {
    ssm_scan(params, dst, task, zarn_cpu_ssm_scan_tasks(dst, params->nth), keep);
}

namespace {

void ssm_scan(const struct zarn_compute_params * params, struct zarn_tensor * dst, int64_t task, int64_t n_tasks, bool keep) {
    const zarn_tensor * src0 = dst->src[0]; // s: initial states, one slot per stored sequence
    const zarn_tensor * src1 = dst->src[1]; // x
    const zarn_tensor * src2 = dst->src[2]; // dt
    const zarn_tensor * src3 = dst->src[3]; // A
    const zarn_tensor * src4 = dst->src[4]; // B
    const zarn_tensor * src5 = dst->src[5]; // C
    const zarn_tensor * src6 = dst->src[6]; // ids: the slot of src0 each sequence starts from
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t nc  = src0->ne[0]; // d_state
    const int64_t nr  = src0->ne[1]; // head_dim
    const int64_t nh  = src1->ne[1]; // n_head
    const int64_t ng  = src4->ne[1]; // groups
    const int64_t n_t = src1->ne[2]; // tokens per sequence
    const int64_t ns  = src1->ne[3]; // sequences

    ZARN_ASSERT(zarn_nelements(src1) + nc*nr*nh*ns == zarn_nelements(dst));
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(src1->nb[0] == sizeof(float));
    ZARN_ASSERT(src2->nb[0] == sizeof(float));
    ZARN_ASSERT(src3->nb[0] == sizeof(float));
    ZARN_ASSERT(src4->nb[0] == sizeof(float));
    ZARN_ASSERT(src5->nb[0] == sizeof(float));
    ZARN_ASSERT(src6->nb[0] == sizeof(int32_t));
    ZARN_ASSERT(ng > 0); // the next check divides by it
    ZARN_ASSERT(nh % ng == 0);

    // a slot number outside src0 would read another tensor's memory as a state
    const int64_t  n_slots = src0->ne[3];
    const int32_t * ids    = (const int32_t *) src6->data;
    for (int64_t i = 0; i < ns; i++) {
        const int64_t slot = ids[i];
        ZARN_ASSERT(slot >= 0 && slot < n_slots);
    }

    // the in-place form writes the final states into the store's rows, through dst's state part only
    // when a sequence starts from a row another one writes
    const zarn_tensor * out   = dst->src[7];
    const bool          cross = out != nullptr && zarn_cpu_state_rows_cross(src0, src6, out);
    const size_t        y_bytes = (size_t) zarn_nelements(src1) * zarn_element_size(src1);
    float * s_dst = out != nullptr && !cross ? (float *) out->data : at<float>(dst->data, (int64_t) y_bytes);

    // no tokens: nothing to write (dst's state part holds no state to copy out either)
    if (ns <= 0 || n_t <= 0) {
        return;
    }
    // crossing rows of one store: each worker copies its own heads out; else all meet at a barrier first
    const bool own = !cross || zarn_cpu_ssm_scan_splits(dst);
    const bool per_head = src3->ne[0] == 1;
    // whole heads token by token: a decode step split by pairs of state rows (64 heads balanced over 15
    // workers, not five heads on some) measured no faster, 59.7 against 58.8 us a step; the chunked form
    // splits heads into parts where that evens the workers' shares
    const auto [n_units, parts] = scan_units(dst, params->nth, n_tasks > 0);
    const auto [u0, u1] = n_tasks > 0 ? split_rows(n_units, (int) task, (int) n_tasks) : split_rows(n_units, params->ith, params->nth);
    if (u0 >= u1) {
        if (!own) {
            zarn_cpu_state_rows_copy(params, s_dst, dst->src[7]);
        }
        return;
    }
    const int64_t hpg      = nh / ng; // consecutive heads share a group
    const float * A        = (const float *) src3->data;
    // the in-place form's skip: each output gains D of its head times x
    const float * D        = dst->src[8] != nullptr ? (const float *) dst->src[8]->data : nullptr;

    // Head by head through all the tokens: one head's state stays in the cache from token to token
    // instead of the whole state streaming through memory once per token. Every value is computed as
    // in token order, so the order of the loops does not change a bit.
    ZARN_ASSERT(src1->nb[2] % sizeof(float) == 0 && src4->nb[2] % sizeof(float) == 0 && src5->nb[2] % sizeof(float) == 0);
    std::vector<float> dt_h, dA_h, xl, yl;
    for (int64_t i = 0; i < ns; i++) {
        const float * s_in  = at<float>(src0->data, ids[i] * (int64_t) src0->nb[3]);
        float *       s_out = at<float>(s_dst, i * (int64_t) src0->nb[3]);
        if (per_head && n_t >= k_chunk) {
            const chunk_scan chunked = {
                nc, nr, nh, hpg, n_t,
                at<float>(src1->data, i * (int64_t) src1->nb[3]), src1->nb[2] / sizeof(float),
                at<float>(src4->data, i * (int64_t) src4->nb[3]), src4->nb[2] / sizeof(float),
                at<float>(src5->data, i * (int64_t) src5->nb[3]), src5->nb[2] / sizeof(float),
                at<float>(src2->data, i * (int64_t) src2->nb[2]), src2->nb[1] / sizeof(float),
                A, D, (float *) dst->data + (i * n_t * nh) * nr, (size_t) (nh * nr),
            };
            chunked.run(s_in, s_out, u0, u1, parts, keep);
            continue;
        }
        if (per_head) {
            // with one decay per head, each state row goes through all the tokens at once, held in
            // registers where it fits
            dt_h.resize((size_t) n_t);
            dA_h.resize((size_t) n_t);
            xl.resize((size_t) (nr * k_scan_tokens));
            yl.resize((size_t) (nr * k_scan_tokens));
            const float * x0 = at<float>(src1->data, i * (int64_t) src1->nb[3]);
            const float * B0 = at<float>(src4->data, i * (int64_t) src4->nb[3]);
            const float * C0 = at<float>(src5->data, i * (int64_t) src5->nb[3]);
            const size_t  xs = src1->nb[2] / sizeof(float), bs = src4->nb[2] / sizeof(float), cs = src5->nb[2] / sizeof(float);
            const size_t  ys = (size_t) (nh * nr);
            float *       y0 = (float *) dst->data + (i * n_t * nh) * nr;
            // token by token: whole heads, parts is 1
            for (int64_t h = u0; h < u1; h++) {
                for (int64_t t = 0; t < n_t; t++) {
                    const float * dt = at<float>(src2->data, t * (int64_t) src2->nb[1] + i * (int64_t) src2->nb[2]);
                    float dt_sp = dt[h];
                    if (!(dt_sp > 20.0f)) {
                        dt_sp = logf(expf(dt_sp) + 1.0f);
                    }
                    dt_h[(size_t) t] = dt_sp;
                    dA_h[(size_t) t] = expf(dt_sp * A[h]);
                }
                if (n_t == 1) {
                    // one token: x and y are the head's own rows, read and written in place
                    const int64_t ii = h * nr * nc;
                    float *       yh = y0 + h * nr;
                    const float * xh = x0 + h * nr;
                    zarn_vec_ssm_scan_rows_f32((int) nc, (int) nr, 1, s_out + ii, s_in + ii, dA_h.data(), dt_h.data(), xh, 1,
                                               B0 + (h / hpg) * nc, bs, C0 + (h / hpg) * nc, cs, yh, 1, 1);
                    if (D != nullptr) {
                        add_scaled_to(nr, yh, yh, xh, D[h]);
                    }
                    continue;
                }
                // the head's rows through a few tokens at a time, whose B and C rows stay in the first-level
                // cache beside the head's state for all its rows; x and y pass through short rows per state
                // row (a token's rows lie far apart, often a power of two, which the cache holds few of)
                for (int64_t t0 = 0; t0 < n_t; t0 += k_scan_tokens) {
                    const int64_t nt = std::min(k_scan_tokens, n_t - t0);
                    for (int64_t t = 0; t < nt; t++) {
                        const float * xt = x0 + (t0 + t) * xs + h * nr;
                        for (int64_t i1 = 0; i1 < nr; i1++) {
                            xl[(size_t) (i1 * k_scan_tokens + t)] = xt[i1];
                        }
                    }
                    const int64_t ii = h * nr * nc;
                    // asking for the next 24 state rows ahead (also the next heads') read 1.5x as fast in a
                    // loop of these calls on a quiet core, but no faster in whole tokens on 1 or 15 workers
                    zarn_vec_ssm_scan_rows_f32((int) nc, (int) nr, (int) nt, s_out + ii, (t0 == 0 ? s_in : s_out) + ii, dA_h.data() + t0,
                                               dt_h.data() + t0, xl.data(), 1, B0 + t0 * bs + (h / hpg) * nc, bs,
                                               C0 + t0 * cs + (h / hpg) * nc, cs, yl.data(), 1, (size_t) k_scan_tokens);
                    for (int64_t t = 0; t < nt; t++) {
                        float * yt = y0 + (t0 + t) * ys + h * nr;
                        for (int64_t i1 = 0; i1 < nr; i1++) {
                            const size_t j = (size_t) (i1 * k_scan_tokens + t);
                            yt[i1] = D != nullptr ? yl[j] + xl[j] * D[h] : yl[j];
                        }
                    }
                }
            }
            continue;
        }
        for (int64_t h = u0; h < u1; h++) {
            for (int64_t t = 0; t < n_t; t++) {
                const float * s0 = t == 0 ? s_in : s_out; // the state lives in dst after the first token
                const float * dt = at<float>(src2->data, t * (int64_t) src2->nb[1] + i * (int64_t) src2->nb[2]);
                const float * x  = at<float>(src1->data, t * (int64_t) src1->nb[2] + i * (int64_t) src1->nb[3]);
                const float * B  = at<float>(src4->data, t * (int64_t) src4->nb[2] + i * (int64_t) src4->nb[3]);
                const float * C  = at<float>(src5->data, t * (int64_t) src5->nb[2] + i * (int64_t) src5->nb[3]);
                float *       y  = (float *) dst->data + ((i * n_t + t) * nh) * nr;
                float dt_sp = dt[h];
                if (!(dt_sp > 20.0f)) {
                    dt_sp = logf(expf(dt_sp) + 1.0f);
                }
                const float * Bg = B + (h / hpg) * nc;
                const float * Cg = C + (h / hpg) * nc;
                // a decay per state element (Mamba-1)
                const float * Ah = A + h * nc;
                for (int64_t i1 = 0; i1 < nr; i1++) {
                    const int64_t ii   = (h * nr + i1) * nc;
                    const float   x_dt = dt_sp * x[h * nr + i1];
                    float sum = 0.0f;
                    for (int64_t i0 = 0; i0 < nc; i0++) {
                        const float dA = expf(dt_sp * Ah[i0]);
                        const float sn = s0[ii + i0] * dA + Bg[i0] * x_dt;
                        s_out[ii + i0] = sn;
                        sum = sum + sn * Cg[i0];
                    }
                    y[h * nr + i1] = D != nullptr ? sum + x[h * nr + i1] * D[h] : sum;
                }
            }
        }
    }
    if (!own) {
        zarn_cpu_state_rows_copy(params, s_dst, dst->src[7]);
    } else if (cross) {
        // this worker's head parts of every sequence, all read above (zarn_cpu_ssm_scan_splits)
        const int64_t part = nr / parts * nc;
        for (int64_t i = 0; i < ns; i++) {
            const size_t off = (size_t) i * src0->nb[3] + (size_t) (u0 * part) * sizeof(float);
            memcpy((char *) out->data + off, (const char *) s_dst + off, (size_t) ((u1 - u0) * part) * sizeof(float));
        }
    }
}

} // namespace

bool zarn_cpu_ssm_scan_splits(const struct zarn_tensor * dst) {
    const zarn_tensor * states = dst->src[0];
    const zarn_tensor * out    = dst->src[7];
    return out == nullptr || (zarn_is_contiguous(states) && zarn_cpu_state_rows_aligned(states, out, states->nb[3]));
}
