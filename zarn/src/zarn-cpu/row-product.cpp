// Products with one activation row, alone or several at once, on one plan of chunks.
#define ZARN_FILE "zarn/src/zarn-cpu/zarn-cpu"
#include "row-product.h"

#include "traits.h"
#include "vdsp.h"
#include "zarn-impl.h"

#include <cstdint>
#include <vector>

bool zarn_row_product_plan(const struct zarn_tensor * node, int nth, struct zarn_row_product * p) {
    if (nth < 2) {
        return false;
    }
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
    return p->tail != nullptr ? p->tail : p->node;
}

void zarn_row_product_finish(const struct zarn_row_product * p, int64_t first, int64_t end) {
    if (p->tail == nullptr || first >= end) {
        return;
    }
    // the SCALE node's own arithmetic on the same elements: the same bits as the unfused pair
    float * y = (float *) p->tail->data + first;
    zarn::vdsp::smul(end - first, y, y, zarn_get_op_params_f32(p->tail, 0));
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

void zarn_row_products_convert(const struct zarn_row_product * ps, int n, struct zarn_row_acts * out) {
    static thread_local converted_rows rows;

    // one conversion per distinct row and type: siblings share theirs
    row_key keys[zarn_row_products_max];
    int     n_keys = 0;
    int     key_of[zarn_row_products_max];
    size_t  total = 0;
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
    char * base = n_keys > 0 ? rows.base(total) : nullptr;
    for (int k = 0; k < n_keys; k++) {
        const zarn_from_float_t from_float = zarn_get_type_traits_cpu(keys[k].type)->from_float;
        if (from_float == nullptr) {
            ZARN_ABORT("zarn_compute_forward_mul_mat: no converter into %s", zarn_type_name(keys[k].type));
        }
        for (int i = 0; i < n; i++) {
            if (key_of[i] == k) {
                ZARN_ASSERT(ps[i].node->src[1]->type == ZARN_TYPE_F32);
                const struct zarn_tensor * src1 = ps[i].node->src[1];
                if (zarn_is_contiguous(src1)) {
                    // the rows lie back to back: one run gives each row's own conversion
                    from_float((const float *) src1->data, base + keys[k].offset, zarn_nelements(src1));
                    break;
                }
                // row r = i11 + i12 * ne11 at r times the converted row size, as the driver packs them
                ZARN_ASSERT(src1->ne[3] == 1);
                const size_t rs = zarn_row_size(keys[k].type, src1->ne[0]);
                for (int64_t r = 0; r < zarn_nrows(src1); r++) {
                    const int64_t i11 = r % src1->ne[1], i12 = r / src1->ne[1];
                    from_float((const float *) ((const char *) src1->data + i11 * src1->nb[1] + i12 * src1->nb[2]),
                               base + keys[k].offset + (size_t) r * rs, src1->ne[0]);
                }
                break;
            }
        }
    }
    for (int i = 0; i < n; i++) {
        out->acts[i] = key_of[i] >= 0 ? base + keys[key_of[i]].offset : (const char *) ps[i].node->src[1]->data;
    }
}

void zarn_row_products_chunk(const struct zarn_row_product * ps, int n, const struct zarn_row_acts * acts, int64_t c) {
    for (int i = 0; i < n; i++) {
        if (c < ps[i].n_chunks) {
            ps[i].run(&ps[i], c, acts->acts[i]);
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
        if (params->nth >= n_chunks) {
            break;
        }
        c = zarn_threadpool_chunk_add(params->threadpool, 1);
    }
}
