// Training datasets, the optimizer context with its loss, gradient and optimizer graphs, results and the
// training loop.
#define ZARN_FILE "zarn/src/zarn-opt"
#include "zarn-opt.h"

#include "zarn-alloc.h"
#include "zarn-backend-impl.h"
#include "zarn-impl.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <vector>

// Holds the datapoints in host memory, where they stay put. Shuffling reorders only the shard
// indices in permutation, and batches are gathered through that indirection. A shard is the
// smallest group of datapoints that moves as one.
struct zarn_opt_dataset {
    struct zarn_context *  ctx    = nullptr;
    zarn_backend_buffer_t  buf    = nullptr;
    struct zarn_tensor *   data   = nullptr;
    struct zarn_tensor *   labels = nullptr;

    // The -1 values are placeholders until zarn_opt_dataset_init sets the fields. For the size_t
    // members -1 wraps to the largest value, so they must not be used in arithmetic before then.
    int64_t ndata       = -1;
    int64_t ndata_shard = -1;
    size_t  nbs_data    = -1;
    size_t  nbs_labels  = -1;

    // Entry i names the source shard that is served at position i. These are shard indices, not
    // datapoint indices: with ndata 100 and ndata_shard 10 there are 10 entries.
    std::vector<int64_t> permutation;
};

// Training state that lasts across evaluations. An evaluation is a pair of calls, zarn_opt_alloc
// and then zarn_opt_eval. The first picks and allocates one of the three graphs, the second runs
// it and advances the counters. The scheduler and ctx_compute belong to the caller, while the
// static, cpu and copy contexts and the two buffers are released by zarn_opt_free.
struct zarn_opt_context {
    zarn_backend_sched_t  backend_sched        = nullptr;
    // Identifies which of gf, gb_grad and gb_opt is currently allocated and is used for
    // comparisons. The graph that really runs is allocated_graph_copy, a duplicate with static
    // graphs and the same pointer otherwise.
    zarn_cgraph *         allocated_graph      = nullptr;
    zarn_cgraph *         allocated_graph_copy = nullptr;
    struct zarn_context * ctx_static           = nullptr;
    struct zarn_context * ctx_cpu              = nullptr;
    struct zarn_context * ctx_compute          = nullptr;
    struct zarn_context * ctx_copy             = nullptr;
    zarn_backend_buffer_t buf_static           = nullptr;
    zarn_backend_buffer_t buf_cpu              = nullptr;
    // Default-constructed, so a new context starts from the fixed standard seed and repeats the
    // same sequence of shuffles.
    std::mt19937          rng;

    enum zarn_opt_loss_type  loss_type;
    // build_type is the kind wanted for the current evaluation and changes in zarn_opt_alloc.
    // build_type_alloc keeps the kind given at init and is the upper limit. The code compares them
    // with <= and >=, so it depends on the enum order forward, grad, opt.
    enum zarn_opt_build_type build_type;
    enum zarn_opt_build_type build_type_alloc;

    struct zarn_tensor * inputs  = nullptr;
    struct zarn_tensor * outputs = nullptr;
    struct zarn_tensor * labels  = nullptr;

    struct zarn_tensor * loss     = nullptr;
    struct zarn_tensor * pred     = nullptr;
    struct zarn_tensor * ncorrect = nullptr;

    struct zarn_cgraph * gf      = nullptr;
    struct zarn_cgraph * gb_grad = nullptr;
    struct zarn_cgraph * gb_opt  = nullptr;
    // True when the caller gave a compute context at init. The graphs are then built once and
    // reused. Otherwise they are rebuilt in zarn_opt_alloc and dropped after the evaluation.
    bool static_graphs = false;
    // Set by zarn_opt_alloc and cleared by zarn_opt_eval. Both assert on it, so two allocations in
    // a row or two evaluations in a row abort.
    bool eval_ready    = false;
    // These three vectors are indexed by node position in gf, with null for nodes that need no
    // entry. They are filled once and kept over rebuilds, so a graph supplied later must have its
    // parameters at the same positions.
    std::vector<struct zarn_tensor *> grad_accs;
    std::vector<struct zarn_tensor *> grad_m;
    std::vector<struct zarn_tensor *> grad_v;

    // Starts at 1 because the AdamW bias correction divides by 1 - beta^iter, which would be 0 for
    // iter 0.
    int64_t iter               = 1;
    // Number of physical batches whose gradients go into one optimizer step. opt_i is the position
    // within that group and runs from 0 to opt_period - 1.
    int32_t opt_period         = 1;
    int32_t opt_i              = 0;
    bool    loss_per_datapoint = false;

    zarn_opt_get_optimizer_params get_opt_pars    = nullptr;
    void *                        get_opt_pars_ud = nullptr;
    struct zarn_tensor *          opt_step_params = nullptr; // f32, 7 values for AdamW, 2 for SGD

    enum zarn_opt_optimizer_type optimizer = ZARN_OPT_OPTIMIZER_TYPE_ADAMW;

    // A non-finite loss in the current logical batch: its optimizer step must not reach the parameters.
    bool nonfinite_in_batch = false;
    // The last evaluation's loss was not finite.
    bool last_loss_nonfinite = false;
};

// Collects the outcome of several evaluations, with one loss entry for each physical batch and one
// prediction for each datapoint where the loss type yields predictions.
struct zarn_opt_result {
    int64_t              ndata = 0;
    std::vector<float>   loss;
    std::vector<int32_t> pred;
    // Turns to -1 once an evaluation without a correct count is added. It then stays there until
    // the result is reset, and the accuracy is reported as NaN.
    int64_t              ncorrect = 0;

    int64_t opt_period         = -1;
    bool    loss_per_datapoint = false;
};

// ---------------------------------------------------------------------------------------------
// Datasets

zarn_opt_dataset_t zarn_opt_dataset_init(enum zarn_type type_data, enum zarn_type type_label, int64_t ne_datapoint,
                                         int64_t ne_label, int64_t ndata, int64_t ndata_shard) {
    // A label size of 0 is allowed and means an unlabelled dataset. The counts must be positive
    // because ndata and ndata_shard are used as divisors below.
    ZARN_ASSERT(ne_datapoint > 0);
    ZARN_ASSERT(ne_label >= 0);
    ZARN_ASSERT(ndata > 0);
    ZARN_ASSERT(ndata_shard > 0);

    zarn_opt_dataset_t result = new zarn_opt_dataset;
    result->ndata       = ndata;
    result->ndata_shard = ndata_shard;

    {
        // Room for just two tensor headers, data and labels. With no_alloc set their contents are
        // placed in the separate backend buffer allocated further down.
        struct zarn_init_params params = {
            /*.mem_size   =*/ 2 * zarn_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        result->ctx = zarn_init(params);
    }

    result->data     = zarn_new_tensor_2d(result->ctx, type_data, ne_datapoint, ndata);
    // Bytes in one shard, multiplied before dividing so that nothing is rounded away early. For 10
    // datapoints of 4 floats, 160 bytes, and shards of 2, this gives 160 * 2 / 10 = 32.
    result->nbs_data = zarn_nbytes(result->data) * ndata_shard / ndata;

    if (ne_label > 0) {
        result->labels     = zarn_new_tensor_2d(result->ctx, type_label, ne_label, ndata);
        result->nbs_labels = zarn_nbytes(result->labels) * ndata_shard / ndata;
    } else {
        result->labels     = nullptr;
        result->nbs_labels = 0;
    }

    // Must come after both tensors are created, since it allocates what the context holds at that
    // moment. A CPU buffer is required because the batch functions read the contents through plain
    // pointers.
    result->buf = zarn_backend_alloc_ctx_tensors_from_buft(result->ctx, zarn_backend_cpu_buffer_type());

    // Integer division: with ndata 10 and ndata_shard 3 there are 3 shards, and the last datapoint
    // is not part of any batch. The permutation starts as the identity, so batches follow storage
    // order until a shuffle.
    const int64_t nshards = ndata / ndata_shard;
    result->permutation.resize((size_t) nshards);
    for (int64_t i = 0; i < nshards; ++i) {
        result->permutation[(size_t) i] = i;
    }
    return result;
}

void zarn_opt_dataset_free(zarn_opt_dataset_t dataset) {
    if (!dataset) {
        return;
    }
    zarn_backend_buffer_free(dataset->buf);
    zarn_free(dataset->ctx);
    delete dataset;
}

int64_t zarn_opt_dataset_ndata(zarn_opt_dataset_t dataset) {
    return dataset->ndata;
}

struct zarn_tensor * zarn_opt_dataset_data(zarn_opt_dataset_t dataset) {
    return dataset->data;
}

// Null for a dataset created with ne_label 0. The batch functions then expect a null labels batch
// as well.
struct zarn_tensor * zarn_opt_dataset_labels(zarn_opt_dataset_t dataset) {
    return dataset->labels;
}

static void shuffle_range(std::mt19937 & rng, int64_t * v, int64_t n) {
    // front to back with a 64-bit uniform draw: the same generator state gives the same order
    for (int64_t i = 0; i + 1 < n; ++i) {
        // Draws from the positions not yet fixed, the current one included. With n = 4 and i = 1
        // the range is 0 to 2, so position 1 may swap with 1, 2 or 3. For n of 0 or 1 the loop
        // does not run and the generator is left unchanged.
        std::uniform_int_distribution<int64_t> dist(0, n - 1 - i);
        const int64_t r = dist(rng);
        if (r != 0) {
            std::swap(v[i], v[i + r]);
        }
    }
}

// A negative idata shuffles the whole dataset. Otherwise only the shards covering the first idata
// datapoints are reordered, which keeps the tail, used for validation, apart from the training
// part.
void zarn_opt_dataset_shuffle(zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset, int64_t idata) {
    ZARN_ASSERT(idata <= dataset->ndata);

    if (idata < 0) {
        shuffle_range(opt_ctx->rng, dataset->permutation.data(), (int64_t) dataset->permutation.size());
        return;
    }

    // The boundary must fall between shards, because a shard cannot be split. For idata 80 and
    // shards of 10 the first 8 permutation entries are shuffled.
    ZARN_ASSERT(idata % dataset->ndata_shard == 0);
    const int64_t ishard_max = idata / dataset->ndata_shard;
    shuffle_range(opt_ctx->rng, dataset->permutation.data(), ishard_max);
}

// Fills the batch tensors with the shards at the permutation positions that belong to ibatch,
// counted from 0. The batch size is taken from the tensor itself, so the same dataset can serve
// batches of different sizes as long as they are whole multiples of a shard.
void zarn_opt_dataset_get_batch(zarn_opt_dataset_t dataset, struct zarn_tensor * data_batch,
                                struct zarn_tensor * labels_batch, int64_t ibatch) {
    ZARN_ASSERT(data_batch && zarn_is_contiguous(data_batch));
    ZARN_ASSERT(!labels_batch || zarn_is_contiguous(labels_batch));
    // Labels must be present on both sides or on neither. This lets the loop below test
    // labels_batch alone before it touches the dataset's labels.
    ZARN_ASSERT((labels_batch == nullptr) == (dataset->labels == nullptr));
    ZARN_ASSERT(data_batch->type == dataset->data->type);
    ZARN_ASSERT(!labels_batch || labels_batch->type == dataset->labels->type);

    const size_t nb_data_batch = zarn_nbytes(data_batch);
    ZARN_ASSERT(nb_data_batch % dataset->nbs_data == 0);
    const int64_t shards_per_batch = (int64_t) (nb_data_batch / dataset->nbs_data);

    if (labels_batch) {
        const size_t nb_labels_batch = zarn_nbytes(labels_batch);
        ZARN_ASSERT(nb_labels_batch == shards_per_batch*dataset->nbs_labels);
    }

    // Keeps the permutation lookup in range. With 4 shards per batch and 10 entries, batches 0 and
    // 1 pass, while batch 2 would need 12 entries and aborts.
    ZARN_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size()));

    for (int64_t ishard_batch = 0; ishard_batch < shards_per_batch; ++ishard_batch) {
        const int64_t ishard = dataset->permutation[(size_t) (ibatch * shards_per_batch + ishard_batch)];

        const char * ptr_data = (const char *) dataset->data->data + ishard * dataset->nbs_data;
        // Goes through the backend call rather than memcpy because the batch tensor may live in
        // device memory. The source is always host memory.
        zarn_backend_tensor_set(data_batch, ptr_data, ishard_batch * dataset->nbs_data, dataset->nbs_data);

        if (!labels_batch) {
            continue;
        }

        const char * ptr_labels = (const char *) dataset->labels->data + ishard * dataset->nbs_labels;
        zarn_backend_tensor_set(labels_batch, ptr_labels, ishard_batch * dataset->nbs_labels, dataset->nbs_labels);
    }
}

// The same gathering as zarn_opt_dataset_get_batch, but into plain host memory. There is no size
// argument for the labels, so the caller must provide room for nbs_labels bytes per shard in the
// batch.
void zarn_opt_dataset_get_batch_host(zarn_opt_dataset_t dataset, void * data_batch, size_t nb_data_batch,
                                     void * labels_batch, int64_t ibatch) {
    ZARN_ASSERT((labels_batch == nullptr) == (dataset->labels == nullptr));
    ZARN_ASSERT(nb_data_batch % dataset->nbs_data == 0);

    const int64_t shards_per_batch = (int64_t) (nb_data_batch / dataset->nbs_data);

    ZARN_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size()));

    for (int64_t ishard_batch = 0; ishard_batch < shards_per_batch; ++ishard_batch) {
        const int64_t ishard = dataset->permutation[(size_t) (ibatch * shards_per_batch + ishard_batch)];

        const char * ptr_data       = (const char *) dataset->data->data + ishard * dataset->nbs_data;
        char *       ptr_data_batch = (char *) data_batch + ishard_batch * dataset->nbs_data;
        memcpy(ptr_data_batch, ptr_data, dataset->nbs_data);

        if (!labels_batch) {
            continue;
        }

        const char * ptr_labels       = (const char *) dataset->labels->data + ishard * dataset->nbs_labels;
        char *       ptr_labels_batch = (char *) labels_batch + ishard_batch * dataset->nbs_labels;
        memcpy(ptr_labels_batch, ptr_labels, dataset->nbs_labels);
    }
}

// ---------------------------------------------------------------------------------------------
// Optimizer context

const char * zarn_opt_optimizer_name(enum zarn_opt_optimizer_type o) {
    switch (o) {
        case ZARN_OPT_OPTIMIZER_TYPE_ADAMW:
            return "adamw";
        case ZARN_OPT_OPTIMIZER_TYPE_SGD:
            return "sgd";
        default:
            return "undefined";
    }
}

// Ignores its argument, so it can be installed with a null userdata pointer, as
// zarn_opt_default_params does.
struct zarn_opt_optimizer_params zarn_opt_get_default_optimizer_params(void * userdata) {
    ZARN_UNUSED(userdata);

    struct zarn_opt_optimizer_params result;
    result.adamw.alpha = 0.001f;
    result.adamw.beta1 = 0.9f;
    result.adamw.beta2 = 0.999f;
    result.adamw.eps   = 1e-8f;
    result.adamw.wd    = 0.0f;
    result.sgd.alpha   = 0.001f;
    result.sgd.wd      = 0.0f;
    return result;
}

// Reads the struct behind userdata anew at each optimizer step, so it must stay alive as long as
// the context trains. A caller can change the values between steps and the next step picks them
// up.
struct zarn_opt_optimizer_params zarn_opt_get_constant_optimizer_params(void * userdata) {
    return *((struct zarn_opt_optimizer_params *) userdata);
}

// The null ctx_compute, inputs and outputs select dynamic graphs. For static graphs the caller
// must set all three before zarn_opt_init. The initialisers are positional, so their order has to
// follow the struct declaration.
struct zarn_opt_params zarn_opt_default_params(zarn_backend_sched_t backend_sched, enum zarn_opt_loss_type loss_type) {
    return {
        /*backend_sched   =*/ backend_sched,
        /*ctx_compute     =*/ nullptr,
        /*inputs          =*/ nullptr,
        /*outputs         =*/ nullptr,
        /*loss_type       =*/ loss_type,
        /*build_type      =*/ ZARN_OPT_BUILD_TYPE_OPT,
        /*opt_period      =*/ 1,
        /*get_opt_pars    =*/ zarn_opt_get_default_optimizer_params,
        /*get_opt_pars_ud =*/ nullptr,
        /*optimizer       =*/ ZARN_OPT_OPTIMIZER_TYPE_ADAMW,
    };
}

// A tensor of another context sharing the source's data and buffer, copied once per source.
static struct zarn_tensor * map_tensor(std::map<struct zarn_tensor *, struct zarn_tensor *> & tensor_map,
                                       struct zarn_context * ctx, struct zarn_tensor * tensor) {
    if (!tensor) {
        return nullptr;
    }

    // Returning the earlier copy keeps sharing intact: a tensor used as a source by two nodes
    // stays one tensor in the new graph instead of turning into two.
    if (tensor_map.find(tensor) != tensor_map.end()) {
        return tensor_map[tensor];
    }

    struct zarn_tensor * new_tensor = zarn_new_tensor(ctx, tensor->type, ZARN_MAX_DIMS, tensor->ne);
    // Entered in the map before the recursion below, so a path that leads back to this tensor
    // finds the copy instead of starting another.
    tensor_map[tensor] = new_tensor;

    new_tensor->op = tensor->op;
    // The strides are copied as well, since a view or permuted tensor has a layout that cannot be
    // derived from its type and shape.
    for (int i = 0; i < ZARN_MAX_DIMS; i++) {
        new_tensor->nb[i] = tensor->nb[i];
    }
    new_tensor->flags = tensor->flags;
    memcpy(new_tensor->op_params, tensor->op_params, sizeof(tensor->op_params));
    strcpy(new_tensor->name, tensor->name);
    // Tensors that already have memory share it with their copy, so parameters, accumulators and
    // the loss are updated in place. Tensors without memory stay unallocated, and the scheduler
    // assigns memory to the copy while the original remains untouched for the next duplication.
    new_tensor->data      = tensor->data;
    new_tensor->buffer    = tensor->buffer;
    new_tensor->extra     = tensor->extra;
    new_tensor->view_offs = tensor->view_offs;
    new_tensor->view_src  = map_tensor(tensor_map, ctx, tensor->view_src);
    for (int i = 0; i < ZARN_MAX_SRC; i++) {
        new_tensor->src[i] = map_tensor(tensor_map, ctx, tensor->src[i]);
    }

    return new_tensor;
}

// Rebuilds a graph from mapped tensors in another context. Leafs go first and nodes follow in
// their original order, so that node i of the copy corresponds to node i of the source. The
// gradient transfer below pairs them by that index, and the two count checks guard it.
static struct zarn_cgraph * dup_graph(struct zarn_context * ctx, struct zarn_cgraph * src) {
    std::map<struct zarn_tensor *, struct zarn_tensor *> tensor_map;

    struct zarn_cgraph * dst = zarn_new_graph_custom(ctx, (size_t) src->size, /*grads =*/ true);

    for (int i = 0; i < src->n_leafs; i++) {
        zarn_build_forward_expand(dst, map_tensor(tensor_map, ctx, src->leafs[i]));
    }
    ZARN_ASSERT(dst->n_leafs == src->n_leafs);
    for (int i = 0; i < src->n_nodes; i++) {
        zarn_build_forward_expand(dst, map_tensor(tensor_map, ctx, src->nodes[i]));
    }
    ZARN_ASSERT(dst->n_nodes == src->n_nodes);
    for (int i = 0; i < src->n_nodes; ++i) {
        // Gradients are stored by hash slot, and the slot follows from the tensor's address. The
        // same node therefore sits in different slots in the two graphs, and each slot has to be
        // looked up separately.
        const size_t igrad_src = zarn_hash_find(&src->visited_hash_set, src->nodes[i]);
        const size_t igrad_dst = zarn_hash_find(&dst->visited_hash_set, dst->nodes[i]);

        ZARN_ASSERT(igrad_src != ZARN_HASHSET_FULL);
        ZARN_ASSERT(zarn_bitset_get(src->visited_hash_set.used, igrad_src));
        ZARN_ASSERT(igrad_dst != ZARN_HASHSET_FULL);
        ZARN_ASSERT(zarn_bitset_get(dst->visited_hash_set.used, igrad_dst));

        // The gradient entries are carried over as they are, so they point to the source graph's
        // tensors and not to the mapped copies.
        dst->grads[igrad_dst]     = src->grads[igrad_src];
        dst->grad_accs[igrad_dst] = src->grad_accs[igrad_src];
    }

    return dst;
}

// Builds the graphs in layers: the loss is added to gf, gb_grad is a copy of gf plus the backward
// pass, and gb_opt is a copy of gb_grad plus the optimizer steps. With static graphs it runs once
// from zarn_opt_init, with dynamic graphs on each zarn_opt_alloc. The first run goes on to
// build_type_alloc so that all persistent tensors exist before they are allocated together. Later
// runs stop at build_type.
static void zarn_opt_build(zarn_opt_context_t opt_ctx) {
    ZARN_ASSERT(opt_ctx->ctx_compute && "no compute context set, either use static graphs or set one with zarn_opt_prepare_alloc");
    ZARN_ASSERT((!opt_ctx->static_graphs || opt_ctx->inputs->data) && "when using static graphs the inputs must be allocated statically");

    // Whether parameters get gradient accumulators that outlive one evaluation. The exception
    // among the training builds is static graphs with a full step and opt_period 1, where a
    // gradient is used up in the same evaluation that produces it.
    const bool accumulate = opt_ctx->build_type_alloc >= ZARN_OPT_BUILD_TYPE_GRAD &&
        !(opt_ctx->static_graphs && opt_ctx->build_type_alloc == ZARN_OPT_BUILD_TYPE_OPT && opt_ctx->opt_period == 1);

    // AdamW keeps two moments per parameter, SGD none. The same flag later selects the length of
    // the step parameter tensor, 7 or 2.
    const bool need_momenta = opt_ctx->build_type_alloc == ZARN_OPT_BUILD_TYPE_OPT &&
        opt_ctx->optimizer == ZARN_OPT_OPTIMIZER_TYPE_ADAMW;

    zarn_set_input(opt_ctx->inputs);
    zarn_set_output(opt_ctx->outputs);

    int n_param = 0;
    for (int i = 0; i < opt_ctx->gf->n_nodes; ++i) {
        const struct zarn_tensor * node = opt_ctx->gf->nodes[i];
        if (node->flags & ZARN_TENSOR_FLAG_PARAM) {
            n_param++;
        }
        // The function appends its own loss node and flags it, so gf must arrive without one. This
        // also means that a dynamic graph cannot be passed through here twice.
        ZARN_ASSERT(!(node->flags & ZARN_TENSOR_FLAG_LOSS) && "support for extra loss terms not implemented");
    }

    // Created on the first build only, so the accumulators and moments survive dynamic rebuilds.
    // Example with 3 parameters, static graphs, AdamW and opt_period 4: 1 + 3 + 6 + 9 = 19
    // headers. With opt_period 1 the accumulators drop out and 16 remain.
    if (!opt_ctx->ctx_static) {
        // The static context holds the loss, the accumulators and moments, and 9 more with static graphs.
        const size_t size_meta = (1 + n_param * (accumulate ? 1 : 0) + n_param * (need_momenta ? 2 : 0) +
                                  (opt_ctx->static_graphs ? 9 : 0)) * zarn_tensor_overhead();
        struct zarn_init_params params = {
            /*.mem_size   =*/ size_meta,
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        opt_ctx->ctx_static = zarn_init(params);
    }
    // A context initialised for forward use cannot be asked for gradients later, because the
    // tensors for them were never reserved.
    ZARN_ASSERT(opt_ctx->build_type <= opt_ctx->build_type_alloc);

    {
        // The step parameters live on the host: the optimizer writes them before every step.
        struct zarn_init_params params = {
            /*.mem_size   =*/ 1 * zarn_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        // The context has room for exactly one tensor, so it is replaced on each build rather than
        // added to.
        zarn_free(opt_ctx->ctx_cpu);
        opt_ctx->ctx_cpu = zarn_init(params);

        zarn_backend_buffer_free(opt_ctx->buf_cpu);
        // Cleared because forward and gradient builds can return before a new buffer is allocated.
        // Without it zarn_opt_free would release the old buffer a second time.
        opt_ctx->buf_cpu = nullptr;
    }

    // With static graphs the result tensors must keep their memory while the scheduler switches
    // between graphs, so they go into the static context. Dynamic graphs make them anew each time,
    // and the static context has no headers reserved for them.
    struct zarn_context * ctx_results = opt_ctx->static_graphs ? opt_ctx->ctx_static : opt_ctx->ctx_compute;

    switch (opt_ctx->loss_type) {
        case ZARN_OPT_LOSS_TYPE_MEAN: {
            opt_ctx->loss = zarn_sum(ctx_results, opt_ctx->outputs);
            zarn_set_name(opt_ctx->loss, "loss_sum");
            // Dividing by opt_period as well makes the accumulated gradient that of the mean over
            // the whole logical batch. With 50 outputs and opt_period 2 the factor is 0.01, so two
            // physical batches together average 100 values.
            const float scale = 1.0f / (opt_ctx->opt_period * zarn_nelements(opt_ctx->outputs));
            opt_ctx->loss = zarn_scale(ctx_results, opt_ctx->loss, scale);
            zarn_set_name(opt_ctx->loss, "loss_mean");
            opt_ctx->loss_per_datapoint = true;
            break;
        }
        case ZARN_OPT_LOSS_TYPE_SUM: {
            opt_ctx->loss = zarn_sum(ctx_results, opt_ctx->outputs);
            zarn_set_name(opt_ctx->loss, "loss_sum");
            // A plain sum has no 1/opt_period factor. The flag tells zarn_opt_result_loss not to
            // multiply by the period and to report the total instead of the mean.
            opt_ctx->loss_per_datapoint = false;
            break;
        }
        case ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY: {
            // The labels take the type and shape of the outputs. They are filled from outside,
            // through zarn_opt_labels, before the evaluation.
            opt_ctx->labels = zarn_dup_tensor(ctx_results, opt_ctx->outputs);
            zarn_set_input(opt_ctx->labels);
            zarn_set_name(opt_ctx->labels, "labels");
            opt_ctx->loss = zarn_cross_entropy_loss(ctx_results, opt_ctx->outputs, opt_ctx->labels);
            zarn_set_name(opt_ctx->loss, "loss_cross_entropy");
            if (opt_ctx->opt_period > 1) {
                opt_ctx->loss = zarn_scale(ctx_results, opt_ctx->loss, 1.0f / opt_ctx->opt_period);
                zarn_set_name(opt_ctx->loss, "loss_cross_entropy_scaled");
            }
            opt_ctx->loss_per_datapoint = true;
            break;
        }
        case ZARN_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR: {
            opt_ctx->labels = zarn_dup_tensor(ctx_results, opt_ctx->outputs);
            zarn_set_input(opt_ctx->labels);
            zarn_set_name(opt_ctx->labels, "labels");
            // The loss pointer moves along the chain of operations and ends on the final node.
            // With outputs 1 and 3, labels 0 and 1 and opt_period 1, the errors are 1 and 2, the
            // squares sum to 5 and the result is 2.5.
            opt_ctx->loss = zarn_sub(ctx_results, opt_ctx->outputs, opt_ctx->labels);
            zarn_set_name(opt_ctx->loss, "loss_error");
            opt_ctx->loss = zarn_sqr(ctx_results, opt_ctx->loss);
            zarn_set_name(opt_ctx->loss, "loss_squared_error");
            opt_ctx->loss = zarn_sum(ctx_results, opt_ctx->loss);
            zarn_set_name(opt_ctx->loss, "loss_sum_squared_error");
            const float scale = 1.0f / (opt_ctx->opt_period * zarn_nelements(opt_ctx->outputs));
            opt_ctx->loss = zarn_scale(ctx_results, opt_ctx->loss, scale);
            zarn_set_name(opt_ctx->loss, "loss_mean_squared_error");
            opt_ctx->loss_per_datapoint = true;
            break;
        }
    }
    zarn_set_output(opt_ctx->loss);
    // The flag is how later code recognises this node: the accumulator loop below gives it an
    // entry, and loss_guard uses it to find the value while the graph runs.
    zarn_set_loss(opt_ctx->loss);
    zarn_build_forward_expand(opt_ctx->gf, opt_ctx->loss);

    // Predictions are defined only for cross entropy. For the other loss types pred and ncorrect
    // stay null, which zarn_opt_eval takes as no accuracy available.
    if (opt_ctx->loss_type == ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY) {
        opt_ctx->pred = zarn_argmax(ctx_results, opt_ctx->outputs);
        zarn_set_name(opt_ctx->pred, "pred");
        zarn_set_output(opt_ctx->pred);
        zarn_build_forward_expand(opt_ctx->gf, opt_ctx->pred);

        opt_ctx->ncorrect = zarn_count_equal(ctx_results, opt_ctx->pred, zarn_argmax(ctx_results, opt_ctx->labels));
        zarn_set_name(opt_ctx->ncorrect, "ncorrect");
        zarn_set_output(opt_ctx->ncorrect);
        zarn_build_forward_expand(opt_ctx->gf, opt_ctx->ncorrect);
    }

    // An existing static buffer marks a later build, which may stop at the layer needed now. On
    // the first build the limit is build_type_alloc instead, even if the current evaluation needs
    // less, since tensors added to ctx_static after the allocation would have no memory.
    if (opt_ctx->buf_static) {
        if (opt_ctx->build_type == ZARN_OPT_BUILD_TYPE_FORWARD) {
            return;
        }
    } else if (opt_ctx->build_type_alloc == ZARN_OPT_BUILD_TYPE_FORWARD) {
        opt_ctx->buf_static = zarn_backend_alloc_ctx_tensors(
            opt_ctx->ctx_static, zarn_backend_sched_get_backend(opt_ctx->backend_sched, 0));
        return;
    }

    // Done on the first training build only. Allocating again would lose gradients gathered so far
    // and exceed the header count reserved for ctx_static.
    if (opt_ctx->grad_accs.empty()) {
        ZARN_ASSERT(opt_ctx->build_type_alloc >= ZARN_OPT_BUILD_TYPE_GRAD);

        const int n_nodes = opt_ctx->gf->n_nodes;
        opt_ctx->grad_accs.resize((size_t) n_nodes);
        for (int i = 0; i < n_nodes; ++i) {
            zarn_tensor * node = opt_ctx->gf->nodes[i];
            // The loss node gets an entry in any case, parameters only when gradients accumulate.
            // That one entry is the leading 1 in the size computed for ctx_static.
            if ((accumulate && (node->flags & ZARN_TENSOR_FLAG_PARAM)) || (node->flags & ZARN_TENSOR_FLAG_LOSS)) {
                opt_ctx->grad_accs[(size_t) i] = zarn_new_tensor(opt_ctx->ctx_static, ZARN_TYPE_F32, ZARN_MAX_DIMS, node->ne);
            } else {
                opt_ctx->grad_accs[(size_t) i] = nullptr;
            }
        }

        if (need_momenta && opt_ctx->build_type_alloc >= ZARN_OPT_BUILD_TYPE_OPT) {
            opt_ctx->grad_m.resize((size_t) n_nodes);
            opt_ctx->grad_v.resize((size_t) n_nodes);
            for (int i = 0; i < n_nodes; ++i) {
                zarn_tensor * node = opt_ctx->gf->nodes[i];
                if (node->flags & ZARN_TENSOR_FLAG_PARAM) {
                    opt_ctx->grad_m[(size_t) i] = zarn_new_tensor(opt_ctx->ctx_static, ZARN_TYPE_F32, ZARN_MAX_DIMS, node->ne);
                    opt_ctx->grad_v[(size_t) i] = zarn_new_tensor(opt_ctx->ctx_static, ZARN_TYPE_F32, ZARN_MAX_DIMS, node->ne);
                } else {
                    opt_ctx->grad_m[(size_t) i] = nullptr;
                    opt_ctx->grad_v[(size_t) i] = nullptr;
                }
            }
        }
    }

    // gb_grad == graph backward gradients, forward pass, then backward pass to calculate gradients.
    opt_ctx->gb_grad = zarn_graph_dup(opt_ctx->ctx_compute, opt_ctx->gf, /*force_grads =*/ true);
    // Works on the duplicate, so gf stays a pure forward graph for validation. The accumulators
    // are passed by position, which fits because the duplicate starts with gf's nodes in the same
    // order.
    zarn_build_backward_expand(opt_ctx->ctx_compute, opt_ctx->gb_grad, opt_ctx->grad_accs.data());

    if (opt_ctx->buf_static) {
        if (opt_ctx->build_type == ZARN_OPT_BUILD_TYPE_GRAD) {
            return;
        }
    } else if (opt_ctx->build_type_alloc == ZARN_OPT_BUILD_TYPE_GRAD) {
        opt_ctx->buf_static = zarn_backend_alloc_ctx_tensors(
            opt_ctx->ctx_static, zarn_backend_sched_get_backend(opt_ctx->backend_sched, 0));
        // The newly allocated buffer has no defined contents, so the accumulators are put in their
        // initial state before the first evaluation.
        zarn_graph_reset(opt_ctx->gb_grad);
        return;
    }

    ZARN_ASSERT(opt_ctx->build_type_alloc == ZARN_OPT_BUILD_TYPE_OPT);

    // gb_opt == graph backward optimize, forward pass, then backward pass to calculate gradients, then optimizer step.
    opt_ctx->gb_opt = zarn_graph_dup(opt_ctx->ctx_compute, opt_ctx->gb_grad, /*force_grads =*/ true);

    // The element order is shared with zarn_opt_eval, which writes it. The learning rate is
    // element 0 for both optimizers, and skipping a step relies on that.
    opt_ctx->opt_step_params = zarn_new_tensor_1d(opt_ctx->ctx_cpu, ZARN_TYPE_F32, need_momenta ? 7 : 2);
    zarn_tensor * adamw_params = opt_ctx->opt_step_params;
    zarn_set_input(adamw_params);
    const char * optimizer_name = zarn_opt_optimizer_name(opt_ctx->optimizer);
    zarn_format_name(adamw_params, "%s_params", optimizer_name);
    // The bound is gf's node count because only the forward nodes can be parameters and because
    // gb_opt grows inside the loop. Index i means the same node in gf, gb_opt, grad_m and grad_v.
    for (int i = opt_ctx->gf->n_nodes - 1; i >= 0; --i) {
        struct zarn_tensor * node = opt_ctx->gb_opt->nodes[i];
        struct zarn_tensor * grad = zarn_graph_get_grad(opt_ctx->gb_opt, node);

        // A parameter that the loss does not depend on has no gradient and gets no step, so it
        // keeps its value.
        if (grad && (node->flags & ZARN_TENSOR_FLAG_PARAM)) {
            struct zarn_tensor * m = nullptr;
            struct zarn_tensor * v = nullptr;
            if (need_momenta) {
                m = opt_ctx->grad_m[(size_t) i];
                v = opt_ctx->grad_v[(size_t) i];
                zarn_format_name(m, "AdamW m for %s", node->name);
                zarn_format_name(v, "AdamW v for %s", node->name);
            }
            struct zarn_tensor * opt_step;
            switch (opt_ctx->optimizer) {
                case ZARN_OPT_OPTIMIZER_TYPE_ADAMW:
                    opt_step = zarn_opt_step_adamw(opt_ctx->ctx_compute, node, grad, m, v, adamw_params);
                    break;
                case ZARN_OPT_OPTIMIZER_TYPE_SGD:
                    opt_step = zarn_opt_step_sgd(opt_ctx->ctx_compute, node, grad, adamw_params);
                    break;
                default:
                    ZARN_ABORT("fatal error");
            }
            zarn_format_name(opt_step, "%s step for %s", optimizer_name, node->name);
            // No other node uses the step's result, so it must be added to the graph explicitly or
            // it would not run.
            zarn_build_forward_expand(opt_ctx->gb_opt, opt_step);
        }
    }

    // Allocation and reset happen once, after the last static tensor was created. On later dynamic
    // builds they are skipped, because a reset would wipe the moments gathered during training.
    if (!opt_ctx->buf_static) {
        opt_ctx->buf_static = zarn_backend_alloc_ctx_tensors(
            opt_ctx->ctx_static, zarn_backend_sched_get_backend(opt_ctx->backend_sched, 0));
        zarn_graph_reset(opt_ctx->gb_opt);
    }

    // Allocated on the host because zarn_opt_eval writes the step parameters through a raw float
    // pointer.
    opt_ctx->buf_cpu = zarn_backend_alloc_ctx_tensors_from_buft(opt_ctx->ctx_cpu, zarn_backend_cpu_buffer_type());
}

zarn_opt_context_t zarn_opt_init(struct zarn_opt_params params) {
    zarn_opt_context_t result = new struct zarn_opt_context;
    result->backend_sched    = params.backend_sched;
    result->ctx_compute      = params.ctx_compute;
    result->loss_type        = params.loss_type;
    result->build_type       = params.build_type;
    result->build_type_alloc = params.build_type;
    result->inputs           = params.inputs;
    result->outputs          = params.outputs;
    result->opt_period       = params.opt_period;
    result->get_opt_pars     = params.get_opt_pars;
    result->get_opt_pars_ud  = params.get_opt_pars_ud;
    result->optimizer        = params.optimizer;

    ZARN_ASSERT(result->opt_period >= 1);

    // The pointer converts to true when a compute context was given. That single fact decides
    // between the static and the dynamic mode for the life of the context.
    result->static_graphs = result->ctx_compute;

    if (!result->static_graphs) {
        // In dynamic mode the tensors are supplied for each evaluation through
        // zarn_opt_prepare_alloc, so passing them here is rejected. No graph is built until
        // zarn_opt_alloc.
        ZARN_ASSERT(!result->inputs);
        ZARN_ASSERT(!result->outputs);
        return result;
    }

    ZARN_ASSERT(result->inputs);
    ZARN_ASSERT(result->outputs);

    result->gf = zarn_new_graph_custom(result->ctx_compute, ZARN_DEFAULT_GRAPH_SIZE, /*grads =*/ true);
    zarn_build_forward_expand(result->gf, result->outputs);

    zarn_opt_build(result);

    return result;
}

// Leaves the scheduler and ctx_compute alone, as they belong to the caller. With static graphs gf,
// gb_grad and gb_opt were created inside ctx_compute and last as long as it does.
void zarn_opt_free(zarn_opt_context_t opt_ctx) {
    if (opt_ctx == nullptr) {
        return;
    }
    zarn_backend_buffer_free(opt_ctx->buf_static);
    zarn_backend_buffer_free(opt_ctx->buf_cpu);
    zarn_free(opt_ctx->ctx_static);
    zarn_free(opt_ctx->ctx_cpu);
    zarn_free(opt_ctx->ctx_copy);
    delete opt_ctx;
}

// With optimizer set, the iteration count restarts along with the moments, because the bias
// correction is only right when both start together. The graph being reset must exist, which in
// dynamic mode holds only between zarn_opt_alloc and zarn_opt_eval.
void zarn_opt_reset(zarn_opt_context_t opt_ctx, bool optimizer) {
    if (optimizer) {
        zarn_graph_reset(opt_ctx->gb_opt);
        opt_ctx->iter = 1;
    } else {
        zarn_graph_reset(opt_ctx->gb_grad);
    }
}

bool zarn_opt_static_graphs(zarn_opt_context_t opt_ctx) {
    return opt_ctx->static_graphs;
}

struct zarn_tensor * zarn_opt_inputs(zarn_opt_context_t opt_ctx) {
    return opt_ctx->inputs;
}

struct zarn_tensor * zarn_opt_outputs(zarn_opt_context_t opt_ctx) {
    return opt_ctx->outputs;
}

struct zarn_tensor * zarn_opt_labels(zarn_opt_context_t opt_ctx) {
    return opt_ctx->labels;
}

struct zarn_tensor * zarn_opt_loss(zarn_opt_context_t opt_ctx) {
    return opt_ctx->loss;
}

struct zarn_tensor * zarn_opt_pred(zarn_opt_context_t opt_ctx) {
    return opt_ctx->pred;
}

struct zarn_tensor * zarn_opt_ncorrect(zarn_opt_context_t opt_ctx) {
    return opt_ctx->ncorrect;
}

enum zarn_opt_optimizer_type zarn_opt_context_optimizer_type(zarn_opt_context_t opt_ctx) {
    return opt_ctx->optimizer;
}

// Looks the node up in gb_opt, so the context must have been built for optimizer steps.
struct zarn_tensor * zarn_opt_grad_acc(zarn_opt_context_t opt_ctx, struct zarn_tensor * node) {
    return zarn_graph_get_grad_acc(opt_ctx->gb_opt, node);
}

// Hands over the graph for one evaluation in dynamic mode and must be followed by zarn_opt_alloc.
// zarn_opt_eval forgets the graph again, so the call is repeated before each allocation.
void zarn_opt_prepare_alloc(zarn_opt_context_t opt_ctx, struct zarn_context * ctx_compute, struct zarn_cgraph * gf,
                            struct zarn_tensor * inputs, struct zarn_tensor * outputs) {
    ZARN_ASSERT(!opt_ctx->static_graphs);
    opt_ctx->ctx_compute = ctx_compute;
    opt_ctx->gf          = gf;
    opt_ctx->inputs      = inputs;
    opt_ctx->outputs     = outputs;
}

void zarn_opt_alloc(zarn_opt_context_t opt_ctx, bool backward) {
    ZARN_ASSERT(!opt_ctx->eval_ready);
    // build_type still describes the previous evaluation here, so this test must come before it is
    // changed. The accumulators are thus cleared at the first allocation after an optimizer step,
    // even if that allocation is for a forward pass.
    if (opt_ctx->build_type == ZARN_OPT_BUILD_TYPE_OPT && opt_ctx->opt_period > 1 && opt_ctx->opt_i == 0) {
        zarn_graph_reset(opt_ctx->gb_grad);
    }
    if (opt_ctx->opt_i == 0) {
        opt_ctx->nonfinite_in_batch = false; // a new logical batch
    }
    if (backward) {
        // The last physical batch of a logical batch also runs the optimizer. With opt_period 4,
        // opt_i 0, 1 and 2 select the gradient graph and 3 the optimizer graph. With opt_period 1
        // each backward evaluation is a step.
        const int32_t opt_i_next = (opt_ctx->opt_i + 1) % opt_ctx->opt_period;
        opt_ctx->build_type = opt_i_next == 0 ? ZARN_OPT_BUILD_TYPE_OPT : ZARN_OPT_BUILD_TYPE_GRAD;
    } else {
        opt_ctx->build_type = ZARN_OPT_BUILD_TYPE_FORWARD;
    }

    if (!opt_ctx->static_graphs) {
        zarn_opt_build(opt_ctx);
    }

    struct zarn_cgraph * graph = nullptr;
    switch (opt_ctx->build_type) {
        case ZARN_OPT_BUILD_TYPE_FORWARD:
            graph = opt_ctx->gf;
            break;
        case ZARN_OPT_BUILD_TYPE_GRAD:
            graph = opt_ctx->gb_grad;
            break;
        case ZARN_OPT_BUILD_TYPE_OPT:
            graph = opt_ctx->gb_opt;
            break;
    }
    // Catches a request for a graph that was not built, such as a backward pass in a static
    // context initialised for forward use.
    ZARN_ASSERT(graph);

    // Consecutive evaluations of the same static graph reuse the allocation and only need new
    // input data. Dynamic graphs do not take this path, because zarn_opt_eval clears
    // allocated_graph.
    if (opt_ctx->allocated_graph == graph) {
        opt_ctx->eval_ready = true;
        return;
    }

    zarn_backend_sched_reset(opt_ctx->backend_sched); // clear allocation of previous graph

    if (opt_ctx->static_graphs) {
        struct zarn_init_params params = {
            /*.mem_size   =*/ zarn_graph_overhead_custom((size_t) graph->size, /*grads =*/ true) +
                              (size_t) graph->size * zarn_tensor_overhead(),
            /*.mem_buffer =*/ nullptr,
            /*.no_alloc   =*/ true,
        };
        // The old copy is released only after the scheduler was reset above, since the scheduler's
        // allocation was made for that copy.
        zarn_free(opt_ctx->ctx_copy);
        opt_ctx->ctx_copy = zarn_init(params);

        opt_ctx->allocated_graph_copy = dup_graph(opt_ctx->ctx_copy, graph);
    } else {
        // A dynamic graph is evaluated once and then dropped, so it can be allocated directly
        // without a copy.
        opt_ctx->allocated_graph_copy = graph;
    }

    zarn_backend_sched_alloc_graph(opt_ctx->backend_sched, opt_ctx->allocated_graph_copy);
    opt_ctx->allocated_graph = graph;

    opt_ctx->eval_ready = true;
}

// ---------------------------------------------------------------------------------------------
// Results

zarn_opt_result_t zarn_opt_result_init() {
    return new zarn_opt_result;
}

void zarn_opt_result_free(zarn_opt_result_t result) {
    delete result;
}

// Leaves opt_period and loss_per_datapoint as they are. With ndata back at 0, the next
// zarn_opt_eval overwrites both.
void zarn_opt_result_reset(zarn_opt_result_t result) {
    result->ndata = 0;
    result->loss.clear();
    result->pred.clear();
    result->ncorrect = 0;
}

int64_t zarn_opt_result_ndata(zarn_opt_result_t result) {
    return result->ndata;
}

// The caller's array must have room for all stored predictions, one per evaluated datapoint.
// Nothing is written if the loss type gives no predictions.
void zarn_opt_result_pred(zarn_opt_result_t result, int32_t * pred) {
    for (size_t i = 0; i < result->pred.size(); ++i) {
        pred[i] = result->pred[i];
    }
}

// Reports the mean or, for a summed loss, the total over the physical batches, with a standard
// error estimated from the spread between them. An empty result gives 0 with an uncertainty of
// NaN. The unc pointer may be null.
void zarn_opt_result_loss(zarn_opt_result_t result, double * loss, double * unc) {
    const int64_t nbatches = (int64_t) result->loss.size(); // Number of physical batches.

    if (nbatches == 0) {
        *loss = 0.0;
        if (unc) {
            *unc = NAN;
        }
        return;
    }

    double sum         = 0.0;
    double sum_squared = 0.0;

    // The loop variable hides the output pointer of the same name. Undoing the period factor
    // restores the batch's own loss: with opt_period 2 a stored 0.25 counts as 0.5.
    for (const float & loss : result->loss) {
        // If the loss is per datapoint it was scaled by 1.0f/opt_period for each physical batch.
        const float loss_scaled = result->loss_per_datapoint ? loss*result->opt_period : loss;
        sum         += loss_scaled;
        sum_squared += loss_scaled*loss_scaled;
    }

    const double mean = sum/nbatches;
    *loss = result->loss_per_datapoint ? mean : sum;

    if (!unc) {
        return;
    }

    // One batch has no spread, and the formulas below would divide by zero.
    if (nbatches < 2) {
        *unc = NAN;
        return;
    }

    // For losses 1 and 3 the mean is 2 and the variance 10/2 - 4 = 1. The uncertainty of the mean
    // is then sqrt(1/1) = 1, and that of the sum is sqrt(1 * 2/1), about 1.41.
    const double var_sum = sum_squared/nbatches - mean*mean; // variance without Bessel's correction, i.e. nbatches/(nbatches-1)
    *unc = result->loss_per_datapoint ? sqrt(var_sum / (nbatches - 1)) : sqrt(var_sum * nbatches/(nbatches - 1));
}

// The uncertainty is the binomial standard error: 4 correct out of 5 give 0.8 and sqrt(0.8 * 0.2 /
// 4) = 0.2. A negative ncorrect yields NaN for both values, and an empty result divides 0.0 by
// 0.0, which is NaN too.
void zarn_opt_result_accuracy(zarn_opt_result_t result, double * accuracy, double * unc) {
    *accuracy = result->ncorrect >= 0 ? double(result->ncorrect) / double(result->ndata) : NAN;

    if (!unc) {
        return;
    }

    *unc = result->ncorrect >= 0 && result->ndata >= 2 ?
        sqrt((*accuracy) * (1.0 - (*accuracy)) / double(result->ndata - 1)) : NAN;
}

// ---------------------------------------------------------------------------------------------
// Evaluation and the training loop

namespace {

// Watches the loss node while the optimizer graph runs: a non-finite loss turns the learning rate of
// this step to 0, which the step kernels take as "leave parameters and moments as they are". Any
// callback the scheduler already had still sees the nodes it asks for.
struct loss_guard {
    zarn_opt_context_t               opt_ctx;
    zarn_backend_sched_eval_callback prev    = nullptr;
    void *                           prev_ud = nullptr;
    bool                             prev_wants_last = false; // for the node asked about last
    bool                             seen_nonfinite  = false;

    // Called twice for an observed node: first with ask set, to say whether the node is wanted,
    // and then with its value computed. The loss node is requested here even if the earlier
    // callback does not want it.
    static bool callback(struct zarn_tensor * t, bool ask, void * user_data) {
        auto * g = (loss_guard *) user_data;
        const bool is_loss = (t->flags & ZARN_TENSOR_FLAG_LOSS) != 0;
        if (ask) {
            // The answer is kept because the second call must be forwarded only for nodes the
            // earlier callback asked for itself, not for the loss node added here.
            g->prev_wants_last = g->prev && g->prev(t, true, g->prev_ud);
            return is_loss || g->prev_wants_last;
        }
        if (is_loss) {
            float loss = 0.0f;
            zarn_backend_tensor_get(t, &loss, 0, sizeof(loss));
            if (!std::isfinite(loss)) {
                g->seen_nonfinite = true;
                const float zero = 0.0f;
                // Element 0 is the learning rate in both parameter layouts. The loss node precedes
                // the step nodes in gb_opt, since those were appended last.
                zarn_backend_tensor_set(g->opt_ctx->opt_step_params, &zero, 0, sizeof(zero));
            }
        }
        // the earlier callback decides whether the split goes on after a node it asked for
        return g->prev_wants_last ? g->prev(t, false, g->prev_ud) : true;
    }
};

}  // namespace

// Runs the graph chosen by zarn_opt_alloc. The input data must be in place by now. For an
// optimizer graph the step parameters are written first and the loss guard is installed around the
// computation. Afterwards the loss is read, the counters move on and the outcome is added to
// result, which may be null.
void zarn_opt_eval(zarn_opt_context_t opt_ctx, zarn_opt_result_t result) {
    ZARN_ASSERT(opt_ctx->eval_ready);
    const bool is_opt_step = opt_ctx->allocated_graph == opt_ctx->gb_opt;
    if (is_opt_step) {
        // Asked once per optimizer step and not for gradient-only or forward evaluations, so a
        // schedule kept inside the callback advances by logical batches.
        struct zarn_opt_optimizer_params opt_pars = opt_ctx->get_opt_pars(opt_ctx->get_opt_pars_ud);

        switch (opt_ctx->optimizer) {
            case ZARN_OPT_OPTIMIZER_TYPE_ADAMW: {
                // Zero is refused as a learning rate because it is the signal to the step kernels
                // that the step is to be skipped.
                ZARN_ASSERT(opt_pars.adamw.alpha > 0.0f);
                ZARN_ASSERT(opt_pars.adamw.beta1 >= 0.0f);
                ZARN_ASSERT(opt_pars.adamw.beta1 <= 1.0f);
                ZARN_ASSERT(opt_pars.adamw.beta2 >= 0.0f);
                ZARN_ASSERT(opt_pars.adamw.beta2 <= 1.0f);
                ZARN_ASSERT(opt_pars.adamw.eps >= 0.0f);
                ZARN_ASSERT(opt_pars.adamw.wd >= 0.0f);
                ZARN_ASSERT(opt_pars.adamw.wd <= 1.0f);

                // beta1, beta2 after applying warmup
                const float beta1h = 1.0f / (1.0f - powf(opt_pars.adamw.beta1, (float) opt_ctx->iter));
                // Corrects moments that start at zero. With beta1 = 0.9 the first step uses 1 / (1
                // - 0.9) = 10, the second 1 / (1 - 0.81), about 5.26, and the factor approaches 1
                // as iter grows.
                const float beta2h = 1.0f / (1.0f - powf(opt_pars.adamw.beta2, (float) opt_ctx->iter));

                float * adamw_par_data = zarn_get_data_f32(opt_ctx->opt_step_params);
                adamw_par_data[0] = opt_pars.adamw.alpha;
                adamw_par_data[1] = opt_pars.adamw.beta1;
                adamw_par_data[2] = opt_pars.adamw.beta2;
                adamw_par_data[3] = opt_pars.adamw.eps;
                adamw_par_data[4] = opt_pars.adamw.wd;
                adamw_par_data[5] = beta1h;
                adamw_par_data[6] = beta2h;
            } break;
            case ZARN_OPT_OPTIMIZER_TYPE_SGD: {
                ZARN_ASSERT(opt_pars.sgd.alpha > 0.0f);
                ZARN_ASSERT(opt_pars.sgd.wd >= 0.0f);
                ZARN_ASSERT(opt_pars.sgd.wd <= 1.0f);
                float * sgd = zarn_get_data_f32(opt_ctx->opt_step_params);
                sgd[0] = opt_pars.sgd.alpha;
                sgd[1] = opt_pars.sgd.wd;
            } break;
            default:
                ZARN_ABORT("fatal error");
        }
        if (opt_ctx->nonfinite_in_batch) {
            // an earlier physical batch of this logical batch accumulated a non-finite gradient
            zarn_get_data_f32(opt_ctx->opt_step_params)[0] = 0.0f;
        }
    }

    // The guard lives on the stack and the scheduler holds its address during the computation. The
    // previous callback therefore has to be put back before this function returns.
    loss_guard guard{ opt_ctx };
    if (is_opt_step) {
        guard.prev = zarn_backend_sched_get_eval_callback(opt_ctx->backend_sched, &guard.prev_ud);
        zarn_backend_sched_set_eval_callback(opt_ctx->backend_sched, loss_guard::callback, &guard);
    }
    zarn_backend_sched_graph_compute(opt_ctx->backend_sched, opt_ctx->allocated_graph_copy);
    if (is_opt_step) {
        zarn_backend_sched_set_eval_callback(opt_ctx->backend_sched, guard.prev, guard.prev_ud);
    }

    float loss_value = 0.0f;
    zarn_backend_tensor_get(opt_ctx->loss, &loss_value, 0, sizeof(loss_value));
    opt_ctx->last_loss_nonfinite = !std::isfinite(loss_value);
    // Only evaluations with a backward pass mark the batch, because only they add to the
    // accumulators. A non-finite loss in a forward pass has no effect on later steps.
    if (opt_ctx->last_loss_nonfinite && opt_ctx->allocated_graph != opt_ctx->gf) {
        opt_ctx->nonfinite_in_batch = true;
    }

    // a skipped step does not advance the bias correction
    if (is_opt_step && !opt_ctx->nonfinite_in_batch && !guard.seen_nonfinite) {
        opt_ctx->iter++;
    }
    // Advances for forward evaluations too. Validation must therefore cover a multiple of
    // opt_period physical batches to bring it back to where it was, which zarn_opt_fit ensures by
    // splitting on logical batches.
    opt_ctx->opt_i = (opt_ctx->opt_i + 1) % opt_ctx->opt_period;

    // The caller owns the dynamic graph's context and may free it after this call, so no pointer
    // to the graphs is kept.
    if (!opt_ctx->static_graphs) {
        opt_ctx->gf                   = nullptr;
        opt_ctx->gb_grad              = nullptr;
        opt_ctx->gb_opt               = nullptr;
        opt_ctx->allocated_graph      = nullptr;
        opt_ctx->allocated_graph_copy = nullptr;
    }

    opt_ctx->eval_ready = false;

    if (!result) {
        return;
    }

    // The first evaluation fixes how the stored losses are scaled. Later ones must agree, or
    // zarn_opt_result_loss would mix values of different meaning.
    if (result->ndata == 0) {
        result->loss_per_datapoint = opt_ctx->loss_per_datapoint;
        result->opt_period         = opt_ctx->opt_period;
    } else {
        ZARN_ASSERT(result->loss_per_datapoint == opt_ctx->loss_per_datapoint);
        ZARN_ASSERT(result->opt_period == opt_ctx->opt_period);
    }

    // The second dimension of the outputs is the number of datapoints. The check demands equal
    // batches: after 3 evaluations of 32, ndata must be 96 when another batch of 32 arrives.
    const int64_t ndata = opt_ctx->outputs->ne[1];
    ZARN_ASSERT(result->ndata == ndata*int64_t(result->loss.size()) && "varying batch size not supported");
    result->ndata += ndata;

    ZARN_ASSERT(zarn_is_scalar(opt_ctx->loss));
    ZARN_ASSERT(opt_ctx->loss->type == ZARN_TYPE_F32);
    result->loss.push_back(loss_value);

    if (opt_ctx->pred) {
        ZARN_ASSERT(opt_ctx->pred->type == ZARN_TYPE_I32);
        // Sized for one class index per datapoint, while the read below copies the whole
        // prediction tensor, so the two sizes have to match.
        std::vector<int32_t> pred((size_t) ndata);
        zarn_backend_tensor_get(opt_ctx->pred, pred.data(), 0, zarn_nbytes(opt_ctx->pred));
        result->pred.insert(result->pred.end(), pred.begin(), pred.end());
    }

    // One evaluation without a count makes the total meaningless, so the -1 sticks even if later
    // evaluations could supply one.
    if (!opt_ctx->ncorrect || result->ncorrect < 0) {
        result->ncorrect = -1;
        return;
    }

    ZARN_ASSERT(zarn_is_scalar(opt_ctx->ncorrect));
    ZARN_ASSERT(opt_ctx->ncorrect->type == ZARN_TYPE_I64);
    int64_t ncorrect;
    zarn_backend_tensor_get(opt_ctx->ncorrect, &ncorrect, 0, zarn_nbytes(opt_ctx->ncorrect));
    result->ncorrect += ncorrect;
}

// One pass over the dataset: batches before the split are trained on, the rest are only evaluated.
// Returns false as soon as a training loss is not finite, in which case validation is skipped.
// Each round keeps the order alloc, fill, eval.
bool zarn_opt_epoch(zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset, zarn_opt_result_t result_train,
                    zarn_opt_result_t result_eval, int64_t idata_split,
                    zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval) {
    ZARN_ASSERT(zarn_opt_static_graphs(opt_ctx) && "zarn_opt_epoch requires static graphs");
    struct zarn_tensor * inputs = zarn_opt_inputs(opt_ctx);
    struct zarn_tensor * labels = zarn_opt_labels(opt_ctx);
    struct zarn_tensor * data   = zarn_opt_dataset_data(dataset);
    ZARN_ASSERT(data->ne[0] == inputs->ne[0]);

    const int64_t ndata       = data->ne[1];
    const int64_t ndata_batch = inputs->ne[1];

    ZARN_ASSERT(data->ne[1] % inputs->ne[1] == 0);
    const int64_t nbatches = ndata/ndata_batch;

    // A negative split means that the whole dataset is used for training and the validation loop
    // does not run. Otherwise the split must fall on a physical batch boundary.
    idata_split = idata_split < 0 ? ndata : idata_split;
    ZARN_ASSERT(idata_split % ndata_batch == 0);
    const int64_t ibatch_split = idata_split / ndata_batch;

    int64_t ibatch = 0;
    int64_t t_loop_start = zarn_time_us();
    for (; ibatch < ibatch_split; ++ibatch) {
        zarn_opt_alloc(opt_ctx, /*backward =*/ true);
        zarn_opt_dataset_get_batch(dataset, inputs, labels, ibatch);
        zarn_opt_eval(opt_ctx, result_train);
        if (callback_train) {
            callback_train(true, opt_ctx, dataset, result_train, ibatch+1, ibatch_split, t_loop_start);
        }
        // Checked after the callback, so the failing batch is still reported. Its loss has also
        // been added to result_train already.
        if (opt_ctx->last_loss_nonfinite) {
            ZARN_LOG_ERROR("%s: the training loss is not finite at batch %" PRId64 " of %" PRId64
                           "; the epoch stops and that step was not applied\n",
                           __func__, ibatch + 1, ibatch_split);
            return false;
        }
    }
    // Restarted so that the elapsed and remaining times shown during validation do not include
    // training.
    t_loop_start = zarn_time_us();
    for (; ibatch < nbatches; ++ibatch) {
        zarn_opt_alloc(opt_ctx, /*backward =*/ false);
        zarn_opt_dataset_get_batch(dataset, inputs, labels, ibatch);
        zarn_opt_eval(opt_ctx, result_eval);
        if (callback_eval) {
            // Batches are counted from 1 within the validation part: with a split at 8 of 10
            // batches, the ninth batch is reported as 1 of 2.
            callback_eval(false, opt_ctx, dataset, result_eval, ibatch+1-ibatch_split, nbatches-ibatch_split, t_loop_start);
        }
    }
    return true;
}

void zarn_opt_epoch_callback_progress_bar(bool train, zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset,
                                          zarn_opt_result_t result, int64_t ibatch, int64_t ibatch_max,
                                          int64_t t_start_us) {
    ZARN_UNUSED(dataset);
    fprintf(stderr, "%s[", train ? "train: " : "val:   ");

    // The progress bar consists of partially filled blocks, unicode has 8 separate fill levels.
    constexpr int64_t bar_length = 8;
    // Compares progress in eighths of a cell using integers. At batch 5 of 64 the value is 40: the
    // first cell passes the 4/8 mark at 32 but not the 5/8 mark at 40, since the comparison is
    // strict, so it is drawn half filled and the other cells stay blank.
    const int64_t ibatch8 = 8 * ibatch;
    for (int64_t j = 0; j < bar_length; ++j) {
        if        (ibatch_max * (8*j + 8) / bar_length < ibatch8) {
            fprintf(stderr, "\u2588"); // full block
        } else if (ibatch_max * (8*j + 7) / bar_length < ibatch8) {
            fprintf(stderr, "\u2589"); // 7/8 filled
        } else if (ibatch_max * (8*j + 6) / bar_length < ibatch8) {
            fprintf(stderr, "\u258A"); // 6/8 filled
        } else if (ibatch_max * (8*j + 5) / bar_length < ibatch8) {
            fprintf(stderr, "\u258B"); // 5/8 filled
        } else if (ibatch_max * (8*j + 4) / bar_length < ibatch8) {
            fprintf(stderr, "\u258C"); // 4/8 filled
        } else if (ibatch_max * (8*j + 3) / bar_length < ibatch8) {
            fprintf(stderr, "\u258D"); // 3/8 filled
        } else if (ibatch_max * (8*j + 2) / bar_length < ibatch8) {
            fprintf(stderr, "\u258E"); // 2/8 filled
        } else if (ibatch_max * (8*j + 1) / bar_length < ibatch8) {
            fprintf(stderr, "\u258F"); // 1/8 filled
        } else {
            fprintf(stderr, " ");
        }
    }

    const int64_t batch_size = zarn_opt_inputs(opt_ctx)->ne[1];
    const int64_t idata      = ibatch*batch_size;
    const int64_t idata_max  = ibatch_max*batch_size;

    double loss;
    double loss_unc;
    zarn_opt_result_loss(result, &loss, &loss_unc);

    double accuracy;
    double accuracy_unc;
    zarn_opt_result_accuracy(result, &accuracy, &accuracy_unc);

    const int64_t t_ibatch_us = zarn_time_us() - t_start_us;
    // Splits the seconds by taking out whole hours and then whole minutes: 3725 becomes 1 hour, 2
    // minutes and 5 seconds.
    int64_t t_ibatch_s = t_ibatch_us / 1000000;
    const int64_t t_ibatch_h = t_ibatch_s / 3600;
    t_ibatch_s -= t_ibatch_h * 3600;
    const int64_t t_ibatch_m = t_ibatch_s / 60;
    t_ibatch_s -= t_ibatch_m * 60;

    // Assumes the remaining batches take as long as those done: 10 seconds for 2 of 10 batches
    // predict 40 more. It divides by ibatch, so the callback must be given a count starting at 1,
    // as zarn_opt_epoch does.
    const int64_t t_eta_us = t_ibatch_us * (ibatch_max - ibatch)/ibatch;
    int64_t t_eta_s = t_eta_us / 1000000;
    const int64_t t_eta_h = t_eta_s / 3600;
    t_eta_s -= t_eta_h * 3600;
    const int64_t t_eta_m = t_eta_s / 60;
    t_eta_s -= t_eta_m * 60;

    // The line ends in a carriage return, so the next call overwrites it. The newline after the
    // last batch keeps the final state on screen.
    fprintf(stderr, "] data=%07" PRId64 "/%07" PRId64 " loss=%.5lf\u00b1%.5lf acc=%.2lf\u00b1%.2lf%% "
            "t=%02" PRId64 ":%02" PRId64 ":%02" PRId64 " ETA=%02" PRId64 ":%02" PRId64 ":%02" PRId64 " \r",
            idata, idata_max, loss, loss_unc, 100.0*accuracy, 100.0*accuracy_unc,
            t_ibatch_h, t_ibatch_m, t_ibatch_s, t_eta_h, t_eta_m, t_eta_s);
    if (ibatch == ibatch_max) {
        fprintf(stderr, "\n");
    }
    fflush(stderr);
}

// Complete training run on static graphs: creates a context, trains for nepoch epochs and releases
// what it created. The trained values remain in the caller's tensors, and the dataset keeps its
// shuffled order.
void zarn_opt_fit(zarn_backend_sched_t backend_sched, struct zarn_context * ctx_compute, struct zarn_tensor * inputs,
                  struct zarn_tensor * outputs, zarn_opt_dataset_t dataset, enum zarn_opt_loss_type loss_type,
                  enum zarn_opt_optimizer_type optimizer, zarn_opt_get_optimizer_params get_opt_pars,
                  int64_t nepoch, int64_t nbatch_logical, float val_split, bool silent) {
    zarn_time_init();
    const int64_t t_start_us = zarn_time_us();

    const int64_t ndata           = zarn_opt_dataset_data(dataset)->ne[1];
    const int64_t nbatch_physical = inputs->ne[1];
    // Both checks make the divisions below exact: 640 datapoints with logical batches of 64 and
    // physical batches of 16 give an opt_period of 4 and 10 logical batches.
    ZARN_ASSERT(ndata          % nbatch_logical  == 0);
    ZARN_ASSERT(nbatch_logical % nbatch_physical == 0);

    const int64_t opt_period       = nbatch_logical / nbatch_physical;
    const int64_t nbatches_logical = ndata / nbatch_logical;

    ZARN_ASSERT(val_split >= 0.0f);
    ZARN_ASSERT(val_split <  1.0f);
    // Counted in whole logical batches and rounded down, so the fraction goes to validation. With
    // 10 batches and val_split 0.25, 7.5 becomes 7, and 448 of 640 datapoints are trained on. If
    // it rounds down to 0, nothing is trained.
    const int64_t ibatch_split = int64_t(((1.0f - val_split) * nbatches_logical)); // train <-> val split index (physical)
    const int64_t idata_split  = ibatch_split * nbatch_logical;

    int64_t epoch = 1;

    zarn_opt_params params = zarn_opt_default_params(backend_sched, loss_type);
    params.ctx_compute     = ctx_compute;
    params.inputs          = inputs;
    params.outputs         = outputs;
    params.opt_period      = (int32_t) opt_period;
    params.get_opt_pars    = get_opt_pars;
    // The parameter callback receives a pointer to the running epoch number and can vary the
    // learning rate with it. It must read userdata as an int64_t, so a callback expecting another
    // type there does not fit.
    params.get_opt_pars_ud = &epoch;
    params.optimizer       = optimizer;
    zarn_opt_context_t opt_ctx = zarn_opt_init(params);

    // Shuffling the data is generally useful but there is only a point if not all data is used in a single batch.
    if (nbatch_logical < ndata) {
        // This shuffle decides which datapoints are validation data. It happens once before the
        // first epoch, so the two parts stay separate for the whole run.
        zarn_opt_dataset_shuffle(opt_ctx, dataset, -1); // Shuffle all data (train + validation).
    }

    zarn_opt_result_t result_train = zarn_opt_result_init();
    zarn_opt_result_t result_val   = zarn_opt_result_init();

    zarn_opt_epoch_callback epoch_callback = silent ? nullptr : zarn_opt_epoch_callback_progress_bar;

    for (; epoch <= nepoch; ++epoch) {
        // Reorders only the training part, and only if it holds more than one logical batch. With
        // a single one the order would not change which datapoints share a step.
        if (nbatch_logical < idata_split) {
            zarn_opt_dataset_shuffle(opt_ctx, dataset, idata_split);
        }

        zarn_opt_result_reset(result_train);
        zarn_opt_result_reset(result_val);

        if (!silent) {
            fprintf(stderr, "%s: epoch %04" PRId64 "/%04" PRId64 ":\n", __func__, epoch, nepoch);
        }
        const bool finite = zarn_opt_epoch(opt_ctx, dataset, result_train, result_val, idata_split,
                                           epoch_callback, epoch_callback);
        if (!silent) {
            fprintf(stderr, "\n");
        }
        // Further epochs would start from the same parameters that just gave a non-finite loss, so
        // the run ends early and goes on to the cleanup below.
        if (!finite) {
            break;
        }
    }

    if (!silent) {
        int64_t t_total_s = (zarn_time_us() - t_start_us) / 1000000;
        const int64_t t_total_h = t_total_s / 3600;
        t_total_s -= t_total_h * 3600;
        const int64_t t_total_m = t_total_s / 60;
        t_total_s -= t_total_m * 60;
        fprintf(stderr, "%s: training took %02" PRId64 ":%02" PRId64 ":%02" PRId64 "\n",
                __func__, t_total_h, t_total_m, t_total_s);
    }

    zarn_opt_free(opt_ctx);
    zarn_opt_result_free(result_train);
    zarn_opt_result_free(result_val);
}
