// SUM, SUM_ROWS, CUMSUM, MEAN, ARGMAX, COUNT_EQUAL, ARGSORT and TOP_K: reductions and orderings of rows.
#define ZARN_FILE "zarn/src/zarn-cpu/ops"
#include "ops-shape.h"

#include "elem.h"
#include "vdsp.h"
#include "vec.h"
#include "zarn-impl.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

using zarn::cpu::at;

namespace {

// SUM: a partial per row, the partials added into the total, rounded once into the type. f32 sums in
// f64, so a row like [1e8, 1, -1e8] keeps its 1; f16 and bf16 sum in f32.
template <typename T, typename Acc>
void sum_all(const zarn_tensor * src0, zarn_tensor * dst) {
    const int32_t n = (int32_t) src0->ne[0];
    Acc total = 0;
    for (int64_t i3 = 0; i3 < src0->ne[3]; i3++) {
        for (int64_t i2 = 0; i2 < src0->ne[2]; i2++) {
            for (int64_t i1 = 0; i1 < src0->ne[1]; i1++) {
                const char * row = at(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
                Acc part = 0;
                for (int32_t i0 = 0; i0 < n; i0++) {
                    part += (Acc) zarn::cpu::to_f32<T>(*at<T>(row, i0 * src0->nb[0]));
                }
                total += part;
            }
        }
    }
    *(T *) dst->data = zarn::cpu::from_f32<T>((float) total);
}

// The sum of each f32 row ir0..ir1 (rows counted over dimensions 1 to 3) of src0 into the matching
// element of dst, over the row length when mean.
void row_sums_f32(const zarn_tensor * src0, zarn_tensor * dst, bool mean, int64_t ir0, int64_t ir1) {
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    for (int64_t ir = ir0; ir < ir1; ir++) {
        const int64_t i3 = ir / (ne02 * ne01), i2 = ir / ne01 % ne02, i1 = ir % ne01;
        const float * x = at<float>(src0->data, i1 * src0->nb[1] + i2 * src0->nb[2] + i3 * src0->nb[3]);
        const float sum = zarn::vdsp::sve(ne00, x);
        *at<float>(dst->data, i1 * dst->nb[1] + i2 * dst->nb[2] + i3 * dst->nb[3]) = mean ? sum / (float) ne00 : sum;
    }
}

// Orders that hold for NaN too: a NaN sorts after every number in either direction. Plain < and >
// are no strict weak order once a row holds a NaN, and a sort handed such a comparator may step
// outside the row.
inline bool less_nan_last(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a < b); }
inline bool greater_nan_last(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

struct cmp_argsort {
    const float * values;
    bool          descending;
    bool operator()(int32_t a, int32_t b) const {
        return descending ? greater_nan_last(values[a], values[b]) : less_nan_last(values[a], values[b]);
    }
};

struct cmp_top_k {
    const float * values;
    bool operator()(int32_t a, int32_t b) const { return greater_nan_last(values[a], values[b]); }
};

} // namespace

void zarn_compute_forward_sum(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    switch (src0->type) {
        case ZARN_TYPE_F32:
        case ZARN_TYPE_F16:
        case ZARN_TYPE_BF16:
            break;
        default:
            ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    switch (src0->type) {
        case ZARN_TYPE_F32:  sum_all<float, double>(src0, dst); break;
        case ZARN_TYPE_F16:  sum_all<zarn_fp16_t, float>(src0, dst); break;
        default:             sum_all<zarn_bf16_t, float>(src0, dst); break;
    }
}

void zarn_compute_forward_cumsum(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(dst->nb[0] == sizeof(float));
    ZARN_ASSERT(ne0 == ne00);
    ZARN_ASSERT(ne1 == ne01);
    ZARN_ASSERT(ne2 == ne02);
    ZARN_ASSERT(ne3 == ne03);

    const int32_t n = (int32_t) ne00;
    const zarn::cpu::row_range r = zarn::cpu::split_rows(zarn_nrows(src0), params->ith, params->nth);
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const float * x = at<float>(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
        float *       y = at<float>(dst->data, i01 * dst->nb[1] + i02 * dst->nb[2] + i03 * dst->nb[3]);
        if (n < 1) {
            continue;
        }
        float acc = x[0];
        y[0] = acc;
        for (int32_t i = 1; i < n; i++) {
            acc = acc + x[i];
            y[i] = acc;
        }
    }
}

void zarn_compute_forward_sum_rows(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const int64_t ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(dst->nb[0] == sizeof(float));
    ZARN_ASSERT(ne0 == 1);
    ZARN_ASSERT(ne1 == ne01);
    ZARN_ASSERT(ne2 == ne02);
    ZARN_ASSERT(ne3 == ne03);
    // each row's sum is its own, whoever takes it: a prompt's rows (every head of every token) split
    // by worker give worker 0's bits, where worker 0 alone took a step of its own a layer
    const zarn::cpu::row_range r = zarn::cpu::split_rows(zarn_nrows(src0), params->ith, params->nth);
    row_sums_f32(src0, dst, false, r.ir0, r.ir1);
}

void zarn_compute_forward_mean(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    row_sums_f32(src0, dst, true, 0, zarn_nrows(src0));
}

void zarn_compute_forward_argmax(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    if (params->ith != 0) {
        return;
    }
    const int64_t ne00 = src0->ne[0];
    for (int64_t j = 0; j < src0->ne[1]; j++) {
        const float * v = at<float>(src0->data, j * src0->nb[1]);
        if (src0->nb[0] == sizeof(float)) {
            // without a NaN the running scan below ends on the last element equal to the maximum: a
            // wide pass for the maximum, then the last such element from the end (a vocabulary row is long)
            bool has_nan = false;
            const float m = zarn_vec_max_f32((int) ne00, v, &has_nan);
            if (!has_nan) {
                *at<int32_t>(dst->data, j * dst->nb[0]) = (int32_t) zarn_vec_last_equal_f32(ne00, v, m);
                continue;
            }
        }
        float   max   = -INFINITY;
        int32_t index = 0;
        for (int64_t k = 0; k < ne00; k++) {
            // a NaN takes the running maximum and the next element takes over from it
            max = max > v[k] ? max : v[k];
            if (max == v[k]) {
                index = (int32_t) k;
            }
        }
        *at<int32_t>(dst->data, j * dst->nb[0]) = index;
    }
}

void zarn_compute_forward_count_equal(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    const zarn_tensor * src1 = dst->src[1];
    if (src0->type != ZARN_TYPE_I32) {
        ZARN_ABORT("fatal error");
    }
    ZARN_ASSERT(src1->type == ZARN_TYPE_I32);
    ZARN_ASSERT(zarn_are_same_shape(src0, src1));
    ZARN_ASSERT(zarn_is_scalar(dst));
    ZARN_ASSERT(dst->type == ZARN_TYPE_I64);

    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2];
    const zarn::cpu::row_range r = zarn::cpu::split_rows(zarn_nrows(src0), params->ith, params->nth);
    int64_t count = 0;
    for (int64_t ir = r.ir0; ir < r.ir1; ir++) {
        const int64_t i03 = ir / (ne02 * ne01);
        const int64_t i02 = (ir - i03 * ne02 * ne01) / ne01;
        const int64_t i01 = ir - i03 * ne02 * ne01 - i02 * ne01;
        const char * a = at(src0->data, i01 * src0->nb[1] + i02 * src0->nb[2] + i03 * src0->nb[3]);
        const char * b = at(src1->data, i01 * src1->nb[1] + i02 * src1->nb[2] + i03 * src1->nb[3]);
        for (int64_t i00 = 0; i00 < ne00; i00++) {
            count += *at<int32_t>(a, i00 * src0->nb[0]) == *at<int32_t>(b, i00 * src1->nb[0]) ? 1 : 0;
        }
    }
    int64_t * slots = (int64_t *) params->wdata;
    if (params->ith != 0) {
        slots[params->ith] = count;
    }
    zarn_barrier(params->threadpool);
    if (params->ith == 0) {
        for (int j = 1; j < params->nth; j++) {
            count += slots[j];
        }
        *(int64_t *) dst->data = count;
    }
}

namespace {

// Rows up to this long (a router's expert scores) are ordered by counting.
constexpr int64_t k_rank_sort_max = 128;

// The order of the sort below for a short row: each value a key whose integer order is the values'
// (zeros of either sign equal, NaN after every number in either direction), its index beside it to
// break ties, and each element's place the count of those before it, in fixed runs of eight the
// compiler keeps free of branches. A router's row of 64 took the comparison sort ~4.4 us, nearly all
// of it mispredicted branches, this ~1.7.
void rank_sort(const float * values, int64_t n, bool descending, int32_t * idx) {
    uint64_t keys[k_rank_sort_max + 8];
    for (int64_t j = 0; j < n; j++) {
        const float v = values[j] == 0.0f ? 0.0f : values[j];
        uint32_t u;
        memcpy(&u, &v, sizeof(u));
        u = (u & 0x80000000u) != 0 ? ~u : u | 0x80000000u; // ascending as unsigned
        if (descending) {
            u = ~u;
        }
        if (std::isnan(v)) {
            u = 0xFFFFFFFFu;
        }
        keys[j] = (uint64_t) u << 32 | (uint64_t) j;
    }
    // padding above every key
    const int64_t np = (n + 7) / 8 * 8;
    for (int64_t j = n; j < np; j++) {
        keys[j] = UINT64_MAX;
    }
    for (int64_t j = 0; j < n; j++) {
        const uint64_t kj = keys[j];
        uint64_t before = 0;
        for (int64_t m = 0; m < np; m += 8) {
            uint64_t b = 0;
            for (int t = 0; t < 8; t++) {
                b += keys[m + t] < kj ? 1 : 0;
            }
            before += b;
        }
        idx[before] = (int32_t) j;
    }
}

} // namespace

void zarn_compute_forward_argsort(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const size_t nb0 = dst->nb[0];
    ZARN_ASSERT(nb0 == sizeof(float));
    const int64_t nr   = zarn_nrows(src0);
    const int64_t ne0  = dst->ne[0];
    const int32_t order = zarn_get_op_params_i32(dst, 0);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        if (order != ZARN_SORT_ORDER_ASC && order != ZARN_SORT_ORDER_DESC) {
            ZARN_ABORT("invalid sort order");
        }
        const float * values = at<float>(src0->data, i * src0->nb[1]);
        int32_t *     idx    = at<int32_t>(dst->data, i * dst->nb[1]);
        if (ne0 <= k_rank_sort_max) {
            rank_sort(values, ne0, order == ZARN_SORT_ORDER_DESC, idx);
            continue;
        }
        for (int64_t j = 0; j < ne0; j++) {
            idx[j] = (int32_t) j;
        }
        // stable: equal values keep their index order, so a router's ties pick the lowest expert ids;
        // ordered by (value, index), an unstable sort gives that order without the stable sort's
        // allocation, which took most of a router's short row
        const cmp_argsort by_value{ values, order == ZARN_SORT_ORDER_DESC };
        std::sort(idx, idx + ne0, [&](int32_t a, int32_t b) { return by_value(a, b) || (!by_value(b, a) && a < b); });
    }
}

namespace {

// The k largest of a long contiguous row (a vocabulary's logits) without sorting the whole row: the
// k-th largest of the block maxima is at most the k-th largest value, so only the values at or above
// it are ordered. Fills out and answers true only when the result is the whole row's own ordering
// (no NaN, no equal values among those ordered at or next to the cut, where the whole row's sort may
// pick others); tmp holds n indices.
bool top_k_of_long_row(const float * values, int64_t n, int64_t k, int32_t * tmp, int32_t * out) {
    constexpr int64_t k_block = 64;
    const int64_t n_blocks = n / k_block;
    if (n < 4096 || n_blocks < 4 * k) {
        return false;
    }
    static thread_local std::vector<float> maxima;
    maxima.resize((size_t) n_blocks);
    bool has_nan = false;
    for (int64_t b = 0; b < n_blocks; b++) {
        bool nan_b = false;
        maxima[(size_t) b] = zarn_vec_max_f32((int) (b + 1 < n_blocks ? k_block : n - b * k_block), values + b * k_block, &nan_b);
        has_nan = has_nan || nan_b;
    }
    if (has_nan) {
        return false;
    }
    std::nth_element(maxima.begin(), maxima.begin() + (k - 1), maxima.end(), std::greater<float>());
    const float cut = maxima[(size_t) (k - 1)];
    int64_t f = 0;
    for (int64_t j = 0; j < n; j++) {
        if (values[j] >= cut) {
            tmp[f++] = (int32_t) j;
        }
    }
    if (f > 8 * k + 256) {
        return false; // many equal values at the cut: the whole row's sort decides
    }
    std::partial_sort(tmp, tmp + k, tmp + f, cmp_top_k{ values });
    for (int64_t j = 1; j < k; j++) {
        if (values[tmp[j]] == values[tmp[j - 1]]) {
            return false;
        }
    }
    for (int64_t j = k; j < f; j++) {
        if (values[tmp[j]] == values[tmp[k - 1]]) {
            return false;
        }
    }
    memcpy(out, tmp, (size_t) k * sizeof(int32_t));
    return true;
}

} // namespace

void zarn_compute_forward_top_k(const struct zarn_compute_params * params, struct zarn_tensor * dst) {
    const zarn_tensor * src0 = dst->src[0];
    if (src0->type != ZARN_TYPE_F32) {
        ZARN_ABORT("fatal error");
    }
    const size_t nb0 = dst->nb[0];
    ZARN_ASSERT(nb0 == sizeof(float));
    const int64_t ne00 = src0->ne[0];
    const int64_t nr   = zarn_nrows(src0);
    const int64_t k    = dst->ne[0];
    if (k == 0) {
        return;
    }
    int32_t * tmp = (int32_t *) params->wdata + (size_t) params->ith * (size_t) (ne00 + 16);
    for (int64_t i = params->ith; i < nr; i += params->nth) {
        const float * values = at<float>(src0->data, i * src0->nb[1]);
        int32_t * out = at<int32_t>(dst->data, i * dst->nb[1]);
        if (!top_k_of_long_row(values, ne00, k, tmp, out)) {
            for (int64_t j = 0; j < ne00; j++) {
                tmp[j] = (int32_t) j;
            }
            std::partial_sort(tmp, tmp + k, tmp + ne00, cmp_top_k{ values });
            memcpy(out, tmp, (size_t) k * sizeof(int32_t));
        }
        if (k > 1) {
            std::swap(out[0], out[1]);
        }
    }
}
