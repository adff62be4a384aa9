// The BLAS backend: MUL_MAT of large f32 activations and OUT_PROD through cblas_sgemm (OpenBLAS),
// other weight types converted to f32 first by a few short-lived threads.
#define ZARN_FILE "zarn/src/zarn-blas/zarn-blas"
#include "zarn-blas.h"

#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <cblas.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <new>
#include <vector>

namespace {

zarn_guid k_blas_guid = { 0x12, 0xa8, 0xae, 0xf4, 0xc0, 0x1e, 0x61, 0x97,
                          0x8f, 0xeb, 0x33, 0x04, 0xa1, 0x33, 0x51, 0x2d };

struct zarn_backend_blas_context {
    int                            n_threads = 4;
    std::unique_ptr<char[]>        work_data;
    size_t                         work_size = 0;
    std::vector<std::future<void>> tasks;
};

void blas_mul_mat(zarn_backend_blas_context * ctx, struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne11 = src1->ne[1], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    const size_t nb00 = src0->nb[0], nb01 = src0->nb[1], nb02 = src0->nb[2], nb03 = src0->nb[3];
    const size_t nb10 = src1->nb[0], nb12 = src1->nb[2], nb13 = src1->nb[3];
    const size_t nb0 = dst->nb[0], nb1 = dst->nb[1], nb2 = dst->nb[2], nb3 = dst->nb[3];
    const enum zarn_type type = src0->type;

    ZARN_ASSERT(ne0 == ne01);
    ZARN_ASSERT(ne1 == ne11);
    ZARN_ASSERT(ne2 == ne12);
    ZARN_ASSERT(ne3 == ne13);
    ZARN_ASSERT(nb00 == zarn_type_size(type));
    ZARN_ASSERT(nb10 == zarn_type_size(src1->type));
    ZARN_ASSERT(nb0 == sizeof(float));
    ZARN_ASSERT(nb0 <= nb1);
    ZARN_ASSERT(nb1 <= nb2);
    ZARN_ASSERT(nb2 <= nb3);

    const int64_t ne_plane = ne01 * ne00;
    const size_t desired = type == ZARN_TYPE_F32 ? 0 : (size_t) (ne03 * ne02 * ne_plane) * sizeof(float);
    if (ctx->work_size < desired) {
        ctx->work_data.reset(new (std::nothrow) char[desired]);
        if (!ctx->work_data) {
            ctx->work_size = 0;
            ZARN_ABORT("zarn_backend_blas_mul_mat: cannot allocate %zu bytes of work buffer", desired);
        }
        ctx->work_size = desired;
    }
    char * wdata = ctx->work_data.get();

    if (type != ZARN_TYPE_F32) {
        const zarn_to_float_t to_float = zarn_get_type_traits(type)->to_float;
        for (int64_t i03 = 0; i03 < ne03; i03++) {
            for (int64_t i02 = 0; i02 < ne02; i02++) {
                const char * x = (const char *) src0->data + i02 * nb02 + i03 * nb03;
                float * wplane = (float *) (wdata + (size_t) ((i03 * ne02 + i02) * ne_plane) * sizeof(float));
                const int64_t min_rows_per_thread = std::max<int64_t>(1, 4096 / ne00);
                const int n_threads = (int) std::max<int64_t>(1, std::min<int64_t>(ctx->n_threads, ne01 / min_rows_per_thread));
                auto convert = [=](int64_t r0, int64_t r1) {
                    for (int64_t i01 = r0; i01 < r1; i01++) {
                        to_float(x + i01 * nb01, wplane + i01 * ne00, ne00);
                    }
                };
                for (int i = 1; i < n_threads; i++) {
                    const int64_t start = i * ne01 / n_threads;
                    const int64_t end = (i + 1) * ne01 / n_threads;
                    if (start < end) {
                        try {
                            ctx->tasks.push_back(std::async(std::launch::async, convert, start, end));
                        } catch (...) {
                            convert(start, end); // no thread to be had: this one does the rows
                        }
                    }
                }
                convert(0, ne01 / n_threads);
            }
        }
    }
    // every conversion is done before the first product
    for (auto & t : ctx->tasks) {
        t.get();
    }
    ctx->tasks.clear();

    const int64_t r2 = ne12 / ne02;
    const int64_t r3 = ne13 / ne03;
    for (int64_t i13 = 0; i13 < ne13; i13++) {
        for (int64_t i12 = 0; i12 < ne12; i12++) {
            const int64_t i03 = i13 / r3;
            const int64_t i02 = i12 / r2;
            const float * x = type == ZARN_TYPE_F32
                                  ? (const float *) ((const char *) src0->data + i02 * nb02 + i03 * nb03)
                                  : (const float *) (wdata + (size_t) ((i03 * ne02 + i02) * ne_plane) * sizeof(float));
            const float * y = (const float *) ((const char *) src1->data + i12 * nb12 + i13 * nb13);
            float * d = (float *) ((char *) dst->data + i12 * nb2 + i13 * nb3);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, (blasint) ne11, (blasint) ne01, (blasint) ne10, 1.0f, y,
                        (blasint) ne10, x, (blasint) ne00, 0.0f, d, (blasint) ne01);
        }
    }
}

void blas_out_prod(struct zarn_tensor * dst) {
    const struct zarn_tensor * src0 = dst->src[0];
    const struct zarn_tensor * src1 = dst->src[1];
    const int64_t ne00 = src0->ne[0], ne01 = src0->ne[1], ne02 = src0->ne[2], ne03 = src0->ne[3];
    const int64_t ne10 = src1->ne[0], ne12 = src1->ne[2], ne13 = src1->ne[3];
    const int64_t ne0 = dst->ne[0], ne1 = dst->ne[1], ne2 = dst->ne[2], ne3 = dst->ne[3];
    ZARN_ASSERT(ne0 == ne00);
    ZARN_ASSERT(ne1 == ne10);
    ZARN_ASSERT(ne2 == ne02);
    ZARN_ASSERT(ne02 == ne12);
    ZARN_ASSERT(ne3 == ne13);
    ZARN_ASSERT(ne03 == ne13);
    ZARN_ASSERT(src0->nb[0] == sizeof(float));
    ZARN_ASSERT(dst->nb[0] == sizeof(float));

    const blasint n = (blasint) ne00;
    const blasint k = (blasint) ne01;
    const blasint m = (blasint) ne10;
    CBLAS_TRANSPOSE trans_a;
    blasint lda;
    if (zarn_is_transposed(src1)) {
        trans_a = CblasNoTrans;
        lda = k;
    } else {
        trans_a = CblasTrans;
        lda = m;
    }
    cblas_sgemm(CblasRowMajor, trans_a, CblasNoTrans, m, n, k, 1.0f, (const float *) src1->data, lda,
                (const float *) src0->data, n, 0.0f, (float *) dst->data, n);
}

const char * zarn_backend_blas_get_name(zarn_backend_t backend) {
    (void) backend;
    return "BLAS";
}

void zarn_backend_blas_free(zarn_backend_t backend) {
    delete (zarn_backend_blas_context *) backend->context;
    delete backend;
}

enum zarn_status zarn_backend_blas_graph_compute(zarn_backend_t backend, struct zarn_cgraph * cgraph) {
    auto * ctx = (zarn_backend_blas_context *) backend->context;
    for (int i = 0; i < cgraph->n_nodes; i++) {
        struct zarn_tensor * node = cgraph->nodes[i];
        if ((node->flags & ZARN_TENSOR_FLAG_COMPUTE) == 0) {
            continue;
        }
        switch (node->op) {
            case ZARN_OP_NONE:
            case ZARN_OP_RESHAPE:
            case ZARN_OP_VIEW:
            case ZARN_OP_PERMUTE:
            case ZARN_OP_TRANSPOSE:
                break;
            case ZARN_OP_MUL_MAT:
                blas_mul_mat(ctx, node);
                break;
            case ZARN_OP_OUT_PROD:
                blas_out_prod(node);
                break;
            default:
                ZARN_ABORT("%s: unsupported op %s\n", "zarn_backend_blas_graph_compute", zarn_op_desc(node));
        }
    }
    return ZARN_STATUS_SUCCESS;
}

const struct zarn_backend_i blas_backend_i = {
    /* .get_name            = */ zarn_backend_blas_get_name,
    /* .free                = */ zarn_backend_blas_free,
    /* .set_tensor_async    = */ nullptr,
    /* .get_tensor_async    = */ nullptr,
    /* .set_tensor_2d_async = */ nullptr,
    /* .get_tensor_2d_async = */ nullptr,
    /* .cpy_tensor_async    = */ nullptr,
    /* .synchronize         = */ nullptr,
    /* .graph_plan_create   = */ nullptr,
    /* .graph_plan_free     = */ nullptr,
    /* .reserved            = */ nullptr,
    /* .graph_plan_compute  = */ nullptr,
    /* .graph_compute       = */ zarn_backend_blas_graph_compute,
    /* .event_record        = */ nullptr,
    /* .event_wait          = */ nullptr,
    /* .graph_optimize      = */ nullptr,
};

// ---------------------------------------------------------------------------------------------
// Device

const char * zarn_backend_blas_device_get_name(zarn_backend_dev_t dev) {
    (void) dev;
    return "BLAS";
}

const char * zarn_backend_blas_device_get_description(zarn_backend_dev_t dev) {
    (void) dev;
    return "OpenBLAS";
}

void zarn_backend_blas_device_get_memory(zarn_backend_dev_t dev, size_t * free, size_t * total) {
    (void) dev;
    *free = 0;
    *total = 0;
}

enum zarn_backend_dev_type zarn_backend_blas_device_get_type(zarn_backend_dev_t dev) {
    (void) dev;
    return ZARN_BACKEND_DEVICE_TYPE_ACCEL;
}

void zarn_backend_blas_device_get_props(zarn_backend_dev_t dev, struct zarn_backend_dev_props * props) {
    props->name        = zarn_backend_blas_device_get_name(dev);
    props->description = zarn_backend_blas_device_get_description(dev);
    props->memory_free  = 0;
    props->memory_total = 0;
    props->type        = zarn_backend_blas_device_get_type(dev);
    props->caps.async                = false;
    props->caps.host_buffer          = false;
    props->caps.buffer_from_host_ptr = true;
    props->caps.events               = false;
}

zarn_backend_t zarn_backend_blas_device_init_backend(zarn_backend_dev_t dev, const char * params) {
    (void) dev;
    (void) params;
    return zarn_backend_blas_init();
}

zarn_backend_buffer_type_t zarn_backend_blas_device_get_buffer_type(zarn_backend_dev_t dev) {
    (void) dev;
    return zarn_backend_cpu_buffer_type();
}

zarn_backend_buffer_t zarn_backend_blas_device_buffer_from_host_ptr(zarn_backend_dev_t dev, void * ptr, size_t size,
                                                                     size_t max_tensor_size) {
    (void) dev;
    (void) max_tensor_size;
    return zarn_backend_cpu_buffer_from_ptr(ptr, size);
}

bool zarn_backend_blas_device_supports_op(zarn_backend_dev_t dev, const struct zarn_tensor * op) {
    (void) dev;
    const struct zarn_tensor * src0 = op->src[0];
    const struct zarn_tensor * src1 = op->src[1];
    switch (op->op) {
        case ZARN_OP_NONE:
        case ZARN_OP_RESHAPE:
        case ZARN_OP_VIEW:
        case ZARN_OP_PERMUTE:
        case ZARN_OP_TRANSPOSE:
            return true;
        case ZARN_OP_MUL_MAT: {
            if (zarn_get_op_params_i32(op, 1) == 1) {
                return false; // the Hadamard hint: not a plain product
            }
            // only products large enough to pay for the hand-over
            const int64_t min_batch = 32;
            if (!zarn_is_contiguous(src0) || !zarn_is_contiguous(src1) || src1->type != ZARN_TYPE_F32 ||
                op->ne[0] < min_batch || op->ne[1] < min_batch || src1->ne[0] < min_batch) {
                return false;
            }
            return src0->type == ZARN_TYPE_F32 || zarn_get_type_traits(src0->type)->to_float != nullptr;
        }
        case ZARN_OP_OUT_PROD:
            return src0->type == ZARN_TYPE_F32 && src1->type == ZARN_TYPE_F32 && zarn_is_matrix(src0) &&
                   zarn_is_matrix(src1) && zarn_is_contiguous(src0) &&
                   (zarn_is_contiguous(src1) || zarn_is_transposed(src1));
        default:
            return false;
    }
}

bool zarn_backend_blas_device_supports_buft(zarn_backend_dev_t dev, zarn_backend_buffer_type_t buft) {
    (void) dev;
    return zarn_backend_buft_is_host(buft);
}

const struct zarn_backend_device_i zarn_backend_blas_device_i = {
    /* .get_name             = */ zarn_backend_blas_device_get_name,
    /* .get_description      = */ zarn_backend_blas_device_get_description,
    /* .get_memory           = */ zarn_backend_blas_device_get_memory,
    /* .get_type             = */ zarn_backend_blas_device_get_type,
    /* .get_props            = */ zarn_backend_blas_device_get_props,
    /* .init_backend         = */ zarn_backend_blas_device_init_backend,
    /* .get_buffer_type      = */ zarn_backend_blas_device_get_buffer_type,
    /* .get_host_buffer_type = */ nullptr,
    /* .buffer_from_host_ptr = */ zarn_backend_blas_device_buffer_from_host_ptr,
    /* .supports_op          = */ zarn_backend_blas_device_supports_op,
    /* .supports_buft        = */ zarn_backend_blas_device_supports_buft,
    /* .offload_op           = */ nullptr,
    /* .event_new            = */ nullptr,
    /* .event_free           = */ nullptr,
    /* .event_synchronize    = */ nullptr,
};

// ---------------------------------------------------------------------------------------------
// Registry

const char * zarn_backend_blas_reg_get_name(zarn_backend_reg_t reg) {
    (void) reg;
    return "BLAS";
}

size_t zarn_backend_blas_reg_get_device_count(zarn_backend_reg_t reg) {
    (void) reg;
    return 1;
}

zarn_backend_dev_t zarn_backend_blas_reg_get_device(zarn_backend_reg_t reg, size_t index) {
    ZARN_ASSERT(index == 0);
    static struct zarn_backend_device device = {
        /* .iface   = */ zarn_backend_blas_device_i,
        /* .reg     = */ reg,
        /* .context = */ nullptr,
    };
    return &device;
}

void * zarn_backend_blas_get_proc_address(zarn_backend_reg_t reg, const char * name) {
    (void) reg;
    if (strcmp(name, "zarn_backend_set_n_threads") == 0) {
        return (void *) zarn_backend_blas_set_n_threads;
    }
    return nullptr;
}

const struct zarn_backend_reg_i zarn_backend_blas_reg_i = {
    /* .get_name         = */ zarn_backend_blas_reg_get_name,
    /* .get_device_count = */ zarn_backend_blas_reg_get_device_count,
    /* .get_device       = */ zarn_backend_blas_reg_get_device,
    /* .get_proc_address = */ zarn_backend_blas_get_proc_address,
};

} // namespace

zarn_backend_reg_t zarn_backend_blas_reg(void) {
    static struct zarn_backend_reg reg = {
        /* .api_version = */ ZARN_BACKEND_API_VERSION,
        /* .iface       = */ zarn_backend_blas_reg_i,
        /* .context     = */ nullptr,
    };
    return &reg;
}

zarn_backend_t zarn_backend_blas_init(void) {
    auto * ctx = new (std::nothrow) zarn_backend_blas_context();
    auto * backend = ctx == nullptr ? nullptr : new (std::nothrow) zarn_backend();
    if (backend == nullptr) {
        delete ctx;
        zarn_log_internal(ZARN_LOG_LEVEL_ERROR, "zarn_backend_blas_init: cannot allocate the backend\n");
        return nullptr;
    }
    backend->guid    = &k_blas_guid;
    backend->iface   = blas_backend_i;
    backend->device  = zarn_backend_reg_dev_get(zarn_backend_blas_reg(), 0);
    backend->context = ctx;
    return backend;
}

bool zarn_backend_is_blas(zarn_backend_t backend) {
    return backend != nullptr && zarn_guid_matches(backend->guid, &k_blas_guid);
}

void zarn_backend_blas_set_n_threads(zarn_backend_t backend_blas, int n_threads) {
    ZARN_ASSERT(zarn_backend_is_blas(backend_blas));
    ((zarn_backend_blas_context *) backend_blas->context)->n_threads = n_threads;
    // the library's own workers: left at every core they spin beside the caller's pool after each product.
    // A count the user gave the library itself (OPENBLAS_NUM_THREADS) is kept.
    static const bool user_count = std::getenv("OPENBLAS_NUM_THREADS") != nullptr;
    if (!user_count) {
        openblas_set_num_threads(std::max(1, n_threads));
    }
}
