// Products with one activation row, alone or several at once, on one plan of chunks.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "row-product.h"
#include "ops-arith.h"

#include "traits.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
static inline void pause_hint() { _mm_pause(); }
#else
static inline void pause_hint() {}
#endif

namespace {

// The shrinking chunks: rounds of nth chunks, each holding 1/(2 nth) of the parts left at the round's
// start, then chunks of the least length. Sets chunk c's parts and answers true, or answers false with
// the number of chunks in *first when c is past the last one.
bool shrinking_chunk(const struct zarn_row_chunks & ch, int64_t c, int64_t * first, int64_t * end) {
    const int64_t two_nth = 2 * (int64_t) ch.nth;
    int64_t done = 0, c0 = 0;
    while (done < ch.units) {
        const int64_t left = ch.units - done;
        const int64_t len  = std::min(left, std::max(ch.least, (left + ch.after) / two_nth));
        const int64_t k    = len == ch.least ? (left + len - 1) / len : std::min<int64_t>(ch.nth, (left + len - 1) / len);
        if (c < c0 + k) {
            *first = done + (c - c0) * len;
            *end   = std::min(ch.units, *first + len);
            return true;
        }
        done = std::min(ch.units, done + k * len);
        c0 += k;
    }
    *first = c0;
    return false;
}

} // namespace

struct zarn_row_chunks zarn_row_chunks_shrinking(int64_t units, size_t unit_bytes, int nth) {
    zarn_row_chunks ch;
    ch.units = std::max<int64_t>(0, units);
    ch.nth   = std::max(1, nth);
    // about 16 KiB of weights, but never so long that a product has fewer chunks than twice the workers
    // where its parts allow that
    constexpr size_t k_least_bytes = 16 << 10;
    const size_t ub = std::max<size_t>(unit_bytes, 1);
    ch.least = std::clamp<int64_t>((int64_t) ((k_least_bytes + ub - 1) / ub), 1, std::max<int64_t>(1, ch.units / (2 * (int64_t) ch.nth)));
    ch.unit_bytes = ub;
    int64_t count = 0, unused = 0;
    shrinking_chunk(ch, INT64_MAX, &count, &unused);
    ch.n = count;
    return ch;
}

struct zarn_row_chunks zarn_row_chunks_followed(const struct zarn_row_chunks * ch, size_t after_bytes) {
    zarn_row_chunks out = *ch;
    if (out.even || out.unit_bytes == 0) {
        return out;
    }
    out.after = (int64_t) (after_bytes / out.unit_bytes);
    int64_t count = 0, unused = 0;
    shrinking_chunk(out, INT64_MAX, &count, &unused);
    out.n = count;
    return out;
}

struct zarn_row_chunks zarn_row_chunks_even(int64_t units, int64_t n) {
    zarn_row_chunks ch;
    ch.units = std::max<int64_t>(0, units);
    ch.n     = ch.units == 0 ? 0 : std::clamp<int64_t>(n, 1, ch.units);
    ch.even  = true;
    return ch;
}

void zarn_row_chunks_range(const struct zarn_row_chunks * ch, int64_t c, int64_t * first, int64_t * end) {
    if (c < 0 || c >= ch->n) {
        *first = *end = ch->units;
    } else if (ch->even) {
        *first = c * ch->units / ch->n;
        *end   = (c + 1) * ch->units / ch->n;
    } else if (!shrinking_chunk(*ch, c, first, end)) {
        *first = *end = ch->units;
    }
}

bool zarn_row_product_plan(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    if (nth < 2) {
        return false;
    }
    *p = zarn_row_product{};
    if (node->op == ZARN_OP_MUL_MAT_ID) {
        return zarn_row_product_experts(node, nth, p);
    }
    if (node->op != ZARN_OP_MUL_MAT) {
        return false;
    }
    return zarn_row_product_repack(node, nth, p) || zarn_row_product_plain(node, nth, p) ||
           zarn_row_product_planes(node, nth, p);
}

struct zarn_tensor * zarn_row_product_out(const struct zarn_row_product * p) {
    return p->lora_add != nullptr   ? p->lora_add
           : p->sum != nullptr      ? p->sum
           : p->tail != nullptr     ? p->tail
           : p->relu_sqr != nullptr ? p->relu_sqr
           : p->unary != nullptr    ? p->unary
                                    : p->node;
}

namespace {

void lora_rows(const struct zarn_tensor * lo, const float * m, const float * in, float * out, int64_t first, int64_t end);

// The most rank-wide values a worker computes for itself.
constexpr int64_t k_own_middle_max = 256;

// m = A x (times the scale fused after that product) computed by this worker alone, into m_out: each
// row by vec_dot on x converted as the product's chunks convert it, so the bits are those the product
// writes. False where the chain is not a single-row product of f32 or f16 rows, optionally scaled.
bool own_middle(const struct zarn_tensor * lo, float * m_out) {
    const struct zarn_tensor * m = lo->src[1];
    const struct zarn_tensor * t = m->view_src != nullptr ? m->view_src : m;
    if (t->data != m->data || zarn_nelements(t) != zarn_nelements(m) || zarn_nelements(m) > k_own_middle_max) {
        return false;
    }
    float scale = 1.0f;
    bool  scaled = false;
    if (t->op == ZARN_OP_SCALE) {
        if (zarn_get_op_params_f32(t, 1) != 0.0f) {
            return false;
        }
        scale  = zarn_get_op_params_f32(t, 0);
        scaled = true;
        t = t->src[0];
    }
    if (t->op != ZARN_OP_MUL_MAT) {
        return false;
    }
    const struct zarn_tensor * a = t->src[0];
    const struct zarn_tensor * x = t->src[1];
    if ((a->type != ZARN_TYPE_F32 && a->type != ZARN_TYPE_F16) || zarn_n_dims(a) > 2 || a->nb[0] != zarn_type_size(a->type) ||
        x->type != ZARN_TYPE_F32 || !zarn_is_contiguous(x) || zarn_nelements(x) != a->ne[0] || a->ne[1] != zarn_nelements(m) ||
        zarn_get_op_params_i32(t, 1) == 1) {
        return false;
    }
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(a->type);
    const char * xv = (const char *) x->data;
    if (traits->vec_dot_type != ZARN_TYPE_F32) {
        static thread_local std::vector<char> converted;
        converted.resize(zarn_row_size(traits->vec_dot_type, x->ne[0]));
        zarn_get_type_traits_cpu(traits->vec_dot_type)->from_float((const float *) x->data, converted.data(), x->ne[0]);
        xv = converted.data();
    }
    for (int64_t r = 0; r < a->ne[1]; r++) {
        traits->vec_dot((int) a->ne[0], &m_out[r], 0, (const char *) a->data + r * a->nb[1], 0, xv, 0, 1);
    }
    if (scaled) {
        zarn::vdsp::smul(a->ne[1], m_out, m_out, scale);
    }
    return true;
}

// Rows [first, end) of the low-rank product B * m added to the rows written, once m is complete.
void add_lora_rows(const struct zarn_row_product * p, int64_t first, int64_t end) {
    float * y = (float *) p->lora_add->data;
    if (p->wait != nullptr && p->wait->load(std::memory_order_acquire) < p->wait_n) {
        // m's chunks were handed out before any of this plan's later ones: their workers are computing
        // them, and mostly done long before the weight rows of this chunk are. One the system holds back
        // would hold every worker here: after a short wait this one computes m for itself, with the
        // same bits (a few rank-wide dot products against reading its weight rows).
        for (int spins = 0; spins < 1024; spins++) {
            if (p->wait->load(std::memory_order_acquire) >= p->wait_n) {
                break;
            }
            pause_hint();
        }
        float own[k_own_middle_max];
        if (p->wait->load(std::memory_order_acquire) < p->wait_n && own_middle(p->lora_prod, own)) {
            lora_rows(p->lora_prod, own, y, y, first, end);
            return;
        }
        for (int spins = 0; p->wait->load(std::memory_order_acquire) < p->wait_n; spins++) {
            if (spins < 4096) {
                pause_hint();
            } else {
                std::this_thread::yield();
            }
        }
    }
    zarn_row_product_lora_rows(p->lora_prod, y, y, first, end);
}

} // namespace

void zarn_row_product_finish(const struct zarn_row_product * p, int64_t first, int64_t end) {
    if (first >= end) {
        return;
    }
    if (p->tail != nullptr) {
        // the SCALE node's own arithmetic on the same elements: the same bits as the unfused pair
        float * y = (float *) p->tail->data + first;
        zarn::vdsp::smul(end - first, y, y, zarn_get_op_params_f32(p->tail, 0));
    }
    if (p->relu_sqr != nullptr) {
        // the RELU's and the MUL's own arithmetic on the same elements: the bits of the three nodes
        float * y = (float *) p->relu_sqr->data;
        for (int64_t e = first; e < end; e++) {
            const float r = y[e] > 0.0f ? y[e] : 0.0f;
            y[e] = r * r;
        }
    }
    if (p->unary != nullptr) {
        // the UNARY's own values, which are the same bits for any part of a row
        float * y = (float *) p->unary->data + first;
        zarn_cpu_unary_values_f32(zarn_get_unary_op(p->unary), end - first, y, y);
    }
    if (p->lora_add != nullptr) {
        add_lora_rows(p, first, end);
    }
}

// Each row's dot product, then the ADD's own sum (a transposed B: OUT_PROD's multiply-adds per result,
// then the sum). f32 and f16 rows take m as it is, in f32 (sixteen
// short rows reduced together where the processor can; f16 rows read as f16, widened in registers);
// other types as the B product's own driver computes it (m converted to its partner type, vec_dot's
// bits), so the bits are those of the nodes one after another.
void zarn_row_product_lora_rows(const struct zarn_tensor * lo, const float * in, float * out, int64_t first, int64_t end) {
    lora_rows(lo, (const float *) lo->src[1]->data, in, out, first, end);
}

namespace {

// As zarn_row_product_lora_rows, with m's values at mv.
void lora_rows(const struct zarn_tensor * lo, const float * mv, const float * in, float * out, int64_t first, int64_t end) {
    const struct zarn_tensor * b = lo->src[0];
    const struct zarn_tensor * m = lo->src[1];
    const size_t nb1 = b->nb[1];
    if (lo->op == ZARN_OP_OUT_PROD) {
        // B stored transposed: rank rows of results, each result a lane of its own (OUT_PROD's bits)
        const int rank = (int) b->ne[1];
        const auto mad = b->type == ZARN_TYPE_F32 ? zarn_vec_mad_rows_add_f32 : zarn_vec_mad_rows_add_f16;
        mad(rank, end - first, out + first, in + first, (const char *) b->data + first * b->nb[0], nb1, mv);
        return;
    }
    const int n = (int) b->ne[0];
    if (b->type == ZARN_TYPE_F32 || b->type == ZARN_TYPE_F16) {
        const auto rows = b->type == ZARN_TYPE_F32 ? zarn_vec_dot_rows_add_f32 : zarn_vec_dot_rows_add_f16;
        rows(n, end - first, out + first, in + first, (const char *) b->data + first * nb1, nb1, mv);
        return;
    }
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(b->type);
    const char * mc = (const char *) mv;
    if (m->type != traits->vec_dot_type) {
        static thread_local std::vector<char> converted;
        converted.resize(zarn_row_size(traits->vec_dot_type, m->ne[0]));
        zarn_get_type_traits_cpu(traits->vec_dot_type)->from_float(mv, converted.data(), m->ne[0]);
        mc = converted.data();
    }
    // three rows a call where the type has the form (its bits are vec_dot's), in blocks of rows
    const zarn_vec_dot3_t dot3 = zarn_cpu_vec_dot3(b->type);
    constexpr int64_t k_rows = 96;
    float s[k_rows];
    for (int64_t j0 = first; j0 < end; j0 += k_rows) {
        const int64_t rows = std::min(k_rows, end - j0);
        const char * bj = (const char *) b->data + j0 * nb1;
        const int64_t len = dot3 != nullptr ? rows / 3 : 0;
        for (int64_t i = 0; i < len; i++) {
            dot3(n, &s[i], (size_t) len, bj + i * nb1, (size_t) len * nb1, mc);
        }
        for (int64_t i = 3 * len; i < rows; i++) {
            traits->vec_dot(n, &s[i], 0, bj + i * nb1, 0, mc, 0, 1);
        }
        for (int64_t i = 0; i < rows; i++) {
            out[j0 + i] = in[j0 + i] + s[i];
        }
    }
}

} // namespace

bool zarn_row_product_lora_fits(const struct zarn_tensor * lo) {
    const struct zarn_tensor * b = lo->src[0];
    const struct zarn_tensor * m = lo->src[1];
    if (lo->op == ZARN_OP_OUT_PROD) {
        // B transposed (rank rows of n_out values), f32 or f16 with contiguous rows; m one row of rank
        // contiguous f32 values as OUT_PROD's second operand (rank rows of one value); one result row
        return (b->type == ZARN_TYPE_F32 || b->type == ZARN_TYPE_F16) && zarn_n_dims(b) <= 2 &&
               b->nb[0] == zarn_type_size(b->type) && m->type == ZARN_TYPE_F32 && m->ne[0] == 1 &&
               zarn_nelements(m) == b->ne[1] && m->nb[1] == sizeof(float) && lo->type == ZARN_TYPE_F32 &&
               lo->ne[0] == b->ne[0] && zarn_nelements(lo) == lo->ne[0] && b->data != nullptr && m->data != nullptr;
    }
    if (lo->op != ZARN_OP_MUL_MAT) {
        return false;
    }
    // B in a float type (as adapters are), its rows contiguous; m one contiguous f32 row
    if (b->type != ZARN_TYPE_F32 && b->type != ZARN_TYPE_F16 && b->type != ZARN_TYPE_BF16) {
        return false;
    }
    const struct zarn_type_traits_cpu * traits = zarn_get_type_traits_cpu(b->type);
    return traits->vec_dot != nullptr && zarn_get_type_traits_cpu(traits->vec_dot_type)->from_float != nullptr &&
           zarn_n_dims(b) <= 2 && b->nb[0] == zarn_type_size(b->type) && m->type == ZARN_TYPE_F32 &&
           zarn_nelements(m) == b->ne[0] && m->nb[0] == sizeof(float) && lo->ne[0] == b->ne[1] &&
           zarn_nelements(lo) == lo->ne[0] && b->data != nullptr && m->data != nullptr;
}

namespace {

// The converted rows of one worker, kept for the thread's life and grown as needed; 64-byte aligned.
struct converted_rows {
    std::vector<char> buf;
    char * base(size_t bytes) {
        if (buf.size() < bytes + 64) {
            buf.resize(bytes + 64);
        }
        return (char *) (((uintptr_t) buf.data() + 63) & ~(uintptr_t) 63);
    }
};

struct row_key {
    const void *   data;
    enum zarn_type type;
    int64_t        n;      // values converted
    size_t         nb1, nb2;
    size_t         offset;
};

} // namespace

namespace {

// The distinct activation rows of n products: one conversion per distinct row and type (siblings share
// theirs), each at its 64-byte aligned offset; key_of[i] is product i's row, -1 when it needs none.
struct row_keys {
    row_key keys[zarn_row_products_max];
    int     key_of[zarn_row_products_max];
    int     n_keys = 0;
    size_t  total  = 0;

    row_keys(const struct zarn_row_product * ps, int n) {
        ZARN_ASSERT(n >= 1 && n <= zarn_row_products_max);
        for (int i = 0; i < n; i++) {
            const struct zarn_tensor * src1 = ps[i].node->src[1];
            key_of[i] = -1;
            if (src1->type == ps[i].act_type) {
                continue;
            }
            for (int k = 0; k < n_keys; k++) {
                if (keys[k].data == src1->data && keys[k].type == ps[i].act_type && keys[k].n == zarn_nelements(src1) &&
                    keys[k].nb1 == src1->nb[1] && keys[k].nb2 == src1->nb[2]) {
                    key_of[i] = k;
                }
            }
            if (key_of[i] < 0) {
                keys[n_keys] = { src1->data, ps[i].act_type, zarn_nelements(src1), src1->nb[1], src1->nb[2], total };
                total += (zarn_row_size(ps[i].act_type, src1->ne[0]) * (size_t) zarn_nrows(src1) + 63) / 64 * 64;
                key_of[i] = n_keys++;
            }
        }
    }

    // the first product that reads key k's row
    const struct zarn_tensor * src_of(const struct zarn_row_product * ps, int n, int k) const {
        for (int i = 0; i < n; i++) {
            if (key_of[i] == k) {
                return ps[i].node->src[1];
            }
        }
        return nullptr;
    }

    void acts(const struct zarn_row_product * ps, int n, const char * base, struct zarn_row_acts * out) const {
        for (int i = 0; i < n; i++) {
            out->acts[i] = key_of[i] >= 0 ? base + keys[key_of[i]].offset : (const char *) ps[i].node->src[1]->data;
        }
    }
};

zarn_from_float_t converter_of(enum zarn_type type) {
    const zarn_from_float_t from_float = zarn_get_type_traits_cpu(type)->from_float;
    if (from_float == nullptr) {
        ZARN_ABORT("zarn_compute_forward_mul_mat: no converter into %s", zarn_type_name(type));
    }
    return from_float;
}

// Converters that treat each block (each value for the float types) on its own, so that a row converted
// in pieces cut at blocks holds the bits of the row converted at once.
bool converts_by_block(enum zarn_type type) {
    return type == ZARN_TYPE_F16 || type == ZARN_TYPE_BF16 || type == ZARN_TYPE_Q8_0 || type == ZARN_TYPE_Q8_K;
}

// A shared conversion's piece: about this many values (2 KiB of f32 read from the core that wrote the
// row), so that a short row is done by few workers and the others wait less for the last piece.
constexpr int64_t k_convert_part_values = 512;
// The longest a worker waits for the parts others took.
constexpr int64_t k_convert_wait_ns = 3000;

// The pieces of key k's row for nth workers, cut at whole units of `unit` values.
int64_t key_parts(const row_key & key, int nth, int64_t * unit) {
    *unit = zarn_blck_size(key.type) > 1 ? zarn_blck_size(key.type) : 64;
    const int64_t units = (key.n + *unit - 1) / *unit;
    return std::max<int64_t>(1, std::min<int64_t>({ (int64_t) nth, units, (key.n + k_convert_part_values - 1) / k_convert_part_values }));
}

} // namespace

void zarn_row_products_convert(const struct zarn_row_product * ps, int n, struct zarn_row_acts * out) {
    static thread_local converted_rows rows;

    const row_keys rk(ps, n);
    char * base = rk.n_keys > 0 ? rows.base(rk.total) : nullptr;
    for (int k = 0; k < rk.n_keys; k++) {
        const zarn_from_float_t from_float = converter_of(rk.keys[k].type);
        const struct zarn_tensor * src1 = rk.src_of(ps, n, k);
        ZARN_ASSERT(src1->type == ZARN_TYPE_F32);
        if (zarn_is_contiguous(src1)) {
            // the rows lie back to back: one run gives each row's own conversion
            from_float((const float *) src1->data, base + rk.keys[k].offset, zarn_nelements(src1));
            continue;
        }
        // row r = i11 + i12 * ne11 at r times the converted row size, as the driver packs them
        ZARN_ASSERT(src1->ne[3] == 1);
        const size_t rs = zarn_row_size(rk.keys[k].type, src1->ne[0]);
        for (int64_t r = 0; r < zarn_nrows(src1); r++) {
            const int64_t i11 = r % src1->ne[1], i12 = r / src1->ne[1];
            from_float((const float *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2]),
                       base + rk.keys[k].offset + (size_t) r * rs, src1->ne[0]);
        }
    }
    rk.acts(ps, n, base, out);
}

int zarn_row_products_shared_parts(const struct zarn_row_product * ps, int n, int nth, size_t * bytes) {
    const row_keys rk(ps, n);
    int parts = 0;
    for (int k = 0; k < rk.n_keys; k++) {
        const struct zarn_tensor * src1 = rk.src_of(ps, n, k);
        int64_t unit = 0;
        if (src1->type != ZARN_TYPE_F32 || !zarn_is_contiguous(src1) || !converts_by_block(rk.keys[k].type) ||
            src1->ne[0] % zarn_blck_size(rk.keys[k].type) != 0) {
            return 0;
        }
        parts += (int) key_parts(rk.keys[k], nth, &unit);
    }
    *bytes = rk.total;
    return parts;
}

void zarn_row_products_convert_part(const struct zarn_row_product * ps, int n, int nth, int part, char * base) {
    const row_keys rk(ps, n);
    for (int k = 0; k < rk.n_keys; k++) {
        int64_t unit = 0;
        const int64_t parts = key_parts(rk.keys[k], nth, &unit);
        if (part >= parts) {
            part -= (int) parts;
            continue;
        }
        const row_key & key   = rk.keys[k];
        const int64_t   units = (key.n + unit - 1) / unit;
        const int64_t   u0 = units * part / parts, u1 = units * (part + 1) / parts;
        const int64_t   v0 = u0 * unit, v1 = std::min(key.n, u1 * unit);
        // v0 is a whole number of blocks in: its bytes start at the row size of v0 values
        converter_of(key.type)((const float *) key.data + v0, base + key.offset + zarn_row_size(key.type, v0), v1 - v0);
        return;
    }
    ZARN_ABORT("zarn_row_products_convert_part: part past the last");
}

void zarn_row_products_shared_acts(const struct zarn_row_product * ps, int n, const char * base, struct zarn_row_acts * out) {
    row_keys(ps, n).acts(ps, n, base, out);
}

void zarn_row_products_convert_shared(const struct zarn_row_product * ps, int n, int nth, std::atomic<int> * next,
                                      std::atomic<int> * done, int first, int parts, char * base, struct zarn_row_acts * out) {
    const int end = first + parts;
    for (int c = next->load(std::memory_order_relaxed); c < end;) {
        if (next->compare_exchange_weak(c, c + 1, std::memory_order_relaxed)) {
            zarn_row_products_convert_part(ps, n, nth, c - first, base);
            done->fetch_add(1, std::memory_order_release);
            c = next->load(std::memory_order_relaxed);
        }
    }
    // a taker the system holds back must not hold up the others: past a wait about as long as a whole
    // conversion a worker converts the rows for itself (the same bits)
    const auto t0 = std::chrono::steady_clock::now();
    for (int spins = 1; done->load(std::memory_order_acquire) < end; spins++) {
        pause_hint();
        if (spins % 32 == 0 && std::chrono::steady_clock::now() - t0 > std::chrono::nanoseconds(k_convert_wait_ns)) {
            zarn_row_products_convert(ps, n, out);
            return;
        }
    }
    zarn_row_products_shared_acts(ps, n, base, out);
}

void zarn_row_product_prefetch_facts(struct zarn_row_product * p) {
    p->pf_w = p->pf_up = nullptr;
    const struct zarn_tensor * w = p->node->src[0];
    if (p->node->op != ZARN_OP_MUL_MAT || p->chunk_rows != 0 || p->chunks.unit_bytes == 0 || w->ne[2] * w->ne[3] != 1 ||
        w->data == nullptr) {
        return;
    }
    // a unit holds whole rows of the weight (and as many of the GLU partner's)
    const size_t row_bytes = w->nb[1] * (p->glu_up != nullptr ? 2 : 1);
    if (p->chunks.unit_bytes % row_bytes != 0) {
        return;
    }
    p->pf_w         = (const char *) w->data;
    p->pf_up        = p->glu_up != nullptr ? (const char *) p->glu_up->src[0]->data : nullptr;
    p->pf_row_bytes = w->nb[1];
    p->pf_rows      = w->ne[1];
}

void zarn_row_products_prefetch(const struct zarn_row_product * ps, int n, int64_t c, size_t most, bool (*stop)(const void *),
                                const void * stop_arg) {
    int i = 0;
    while (i < n && c >= ps[i].n_chunks) {
        c -= ps[i].n_chunks;
        i++;
    }
    if (i == n) {
        return;
    }
    const struct zarn_row_product & p = ps[i];
    if (p.pf_w == nullptr) {
        return;
    }
    const size_t  row_bytes = p.pf_row_bytes * (p.pf_up != nullptr ? 2 : 1);
    const int64_t unit_rows = (int64_t) (p.chunks.unit_bytes / row_bytes);
    int64_t u0 = 0, u1 = 0;
    zarn_row_chunks_range(&p.chunks, c, &u0, &u1);
    const int64_t r0 = std::min(p.pf_rows, u0 * unit_rows), r1 = std::min(p.pf_rows, u1 * unit_rows);
    const char * ws[2] = { p.pf_w, p.pf_up };
    const size_t bytes = std::min(most / (ws[1] != nullptr ? 2 : 1), (size_t) (r1 - r0) * p.pf_row_bytes);
    constexpr size_t k_slice = 1024; // asked between two looks at stop()
    for (size_t off = 0; off < bytes; off += k_slice) {
        if (stop(stop_arg)) {
            return;
        }
        for (const char * t : ws) {
            if (t == nullptr) {
                continue;
            }
            const char * base = t + (size_t) r0 * p.pf_row_bytes + off;
            for (size_t l = 0; l < k_slice && off + l < bytes; l += 64) {
                __builtin_prefetch(base + l, 0, 2);
            }
        }
    }
}

void zarn_row_products_chunk(const struct zarn_row_product * ps, int n, const struct zarn_row_acts * acts, int64_t c) {
    for (int i = 0; i < n; i++) {
        if (c < ps[i].n_chunks) {
            ps[i].run(&ps[i], c, acts->acts[i]);
            if (ps[i].done != nullptr) {
                ps[i].done->fetch_add(1, std::memory_order_release);
            }
            return;
        }
        c -= ps[i].n_chunks;
    }
    ZARN_ABORT("zarn_row_products_chunk: chunk past the last product");
}

void zarn_row_products_compute(const struct zarn_compute_params * params, const struct zarn_row_product * ps, int n) {
    struct zarn_row_acts acts;
    zarn_row_products_convert(ps, n, &acts);

    int64_t n_chunks = 0;
    for (int i = 0; i < n; i++) {
        ZARN_ASSERT(ps[i].nth == params->nth);
        n_chunks += ps[i].n_chunks;
    }

    // a worker's chunks come in rising order: its own first, then the counter's
    int     i     = 0; // the product that holds chunk `first`
    int64_t first = 0;
    for (int64_t c = params->ith; c < n_chunks;) {
        while (c >= first + ps[i].n_chunks) {
            first += ps[i].n_chunks;
            i++;
        }
        ps[i].run(&ps[i], c - first, acts.acts[i]);
        if (ps[i].done != nullptr) {
            ps[i].done->fetch_add(1, std::memory_order_release);
        }
        if (params->nth >= n_chunks) {
            break;
        }
        c = zarn_threadpool_chunk_add(params->threadpool, 1);
    }
}
