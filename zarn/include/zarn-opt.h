#pragma once

// zarn training: datasets of datapoints in host memory, the optimizer context that turns a forward
// graph into loss, gradient and optimizer-step graphs, evaluation results, and the training loop.
//
// Ownership: each _init has its _free (null is ignored). The optimizer context owns its static tensors,
// moments and graph copies; the compute context, scheduler, inputs and outputs stay the caller's.
// Failure: violated preconditions end the process through ZARN_ASSERT. A non-finite loss is not a
// precondition: its optimizer step is skipped (parameters and moments keep their values) and
// zarn_opt_epoch stops, logging one line.
// Concurrency: one thread per optimizer context, dataset and result.

#include "zarn-backend.h"
#include "zarn.h"

#ifdef __cplusplus
extern "C" {
#endif

struct zarn_opt_dataset;
struct zarn_opt_context;
struct zarn_opt_result;

typedef struct zarn_opt_dataset * zarn_opt_dataset_t;
typedef struct zarn_opt_context * zarn_opt_context_t;
typedef struct zarn_opt_result  * zarn_opt_result_t;

enum zarn_opt_loss_type {
    ZARN_OPT_LOSS_TYPE_MEAN               = 0,
    ZARN_OPT_LOSS_TYPE_SUM                = 1,
    ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY      = 2,
    ZARN_OPT_LOSS_TYPE_MEAN_SQUARED_ERROR = 3,
};

// A larger value includes the smaller ones.
enum zarn_opt_build_type {
    ZARN_OPT_BUILD_TYPE_FORWARD = 10,
    ZARN_OPT_BUILD_TYPE_GRAD    = 20,
    ZARN_OPT_BUILD_TYPE_OPT     = 30,
};

enum zarn_opt_optimizer_type {
    ZARN_OPT_OPTIMIZER_TYPE_ADAMW = 0,
    ZARN_OPT_OPTIMIZER_TYPE_SGD   = 1,
    ZARN_OPT_OPTIMIZER_TYPE_COUNT,
};

// "adamw", "sgd", or "undefined".
const char * zarn_opt_optimizer_name(enum zarn_opt_optimizer_type o);

// ---------------------------------------------------------------------------------------------
// Datasets

// ndata datapoints of ne_datapoint values (and ne_label labels, none when 0) in a CPU buffer, visited in
// shards of ndata_shard consecutive datapoints; datapoints past the last whole shard are never visited.
zarn_opt_dataset_t zarn_opt_dataset_init(enum zarn_type type_data, enum zarn_type type_label,
                                         int64_t ne_datapoint, int64_t ne_label, int64_t ndata, int64_t ndata_shard);
void               zarn_opt_dataset_free(zarn_opt_dataset_t dataset);

int64_t              zarn_opt_dataset_ndata (zarn_opt_dataset_t dataset);
// Callers write datapoints straight into these tensors' host memory ([ne_datapoint, ndata], [ne_label, ndata]).
struct zarn_tensor * zarn_opt_dataset_data  (zarn_opt_dataset_t dataset);
struct zarn_tensor * zarn_opt_dataset_labels(zarn_opt_dataset_t dataset); // null without labels

// Shuffles the shard order with the context's generator: all shards for idata < 0, else the first
// idata datapoints' shards (idata a multiple of the shard size).
void zarn_opt_dataset_shuffle(zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset, int64_t idata);
// Copies batch ibatch (as many shards as data_batch holds) into backend tensors, or into host memory.
void zarn_opt_dataset_get_batch(zarn_opt_dataset_t dataset, struct zarn_tensor * data_batch,
                                struct zarn_tensor * labels_batch, int64_t ibatch);
void zarn_opt_dataset_get_batch_host(zarn_opt_dataset_t dataset, void * data_batch, size_t nb_data_batch,
                                     void * labels_batch, int64_t ibatch);

// ---------------------------------------------------------------------------------------------
// Optimizer context

struct zarn_opt_optimizer_params {
    struct {
        float alpha; // learning rate
        float beta1; // first-moment decay
        float beta2; // second-moment decay
        float eps;   // added to the root of the second moment
        float wd;    // weight decay, 0 to 1
    } adamw;
    struct {
        float alpha; // learning rate
        float wd;    // weight decay, 0 to 1
    } sgd;
};

// Asked before every optimizer step; userdata as given in zarn_opt_params.
typedef struct zarn_opt_optimizer_params (*zarn_opt_get_optimizer_params)(void * userdata);

// AdamW alpha 0.001, betas 0.9 and 0.999, eps 1e-8, no decay; SGD alpha 0.001, no decay.
struct zarn_opt_optimizer_params zarn_opt_get_default_optimizer_params(void * userdata);
// A copy of the record userdata points to.
struct zarn_opt_optimizer_params zarn_opt_get_constant_optimizer_params(void * userdata);

struct zarn_opt_params {
    zarn_backend_sched_t backend_sched;

    struct zarn_context * ctx_compute; // null: graphs are handed in per evaluation (zarn_opt_prepare_alloc)
    struct zarn_tensor  * inputs;
    struct zarn_tensor  * outputs;

    enum zarn_opt_loss_type  loss_type;
    enum zarn_opt_build_type build_type;

    int32_t opt_period; // physical batches per optimizer step

    zarn_opt_get_optimizer_params get_opt_pars;
    void *                        get_opt_pars_ud;

    enum zarn_opt_optimizer_type optimizer;
};

struct zarn_opt_params zarn_opt_default_params(zarn_backend_sched_t backend_sched, enum zarn_opt_loss_type loss_type);

zarn_opt_context_t zarn_opt_init(struct zarn_opt_params params);
void               zarn_opt_free(zarn_opt_context_t opt_ctx);

// With optimizer: moments and accumulators cleared and the step count back to 1; without: accumulators only.
void zarn_opt_reset(zarn_opt_context_t opt_ctx, bool optimizer);

bool                         zarn_opt_static_graphs(zarn_opt_context_t opt_ctx);
struct zarn_tensor *         zarn_opt_inputs  (zarn_opt_context_t opt_ctx);
struct zarn_tensor *         zarn_opt_outputs (zarn_opt_context_t opt_ctx);
struct zarn_tensor *         zarn_opt_labels  (zarn_opt_context_t opt_ctx);
struct zarn_tensor *         zarn_opt_loss    (zarn_opt_context_t opt_ctx); // f32 scalar
struct zarn_tensor *         zarn_opt_pred    (zarn_opt_context_t opt_ctx); // i32, cross entropy only
struct zarn_tensor *         zarn_opt_ncorrect(zarn_opt_context_t opt_ctx); // i64 scalar, cross entropy only
enum zarn_opt_optimizer_type zarn_opt_context_optimizer_type(zarn_opt_context_t opt_ctx);
struct zarn_tensor *         zarn_opt_grad_acc(zarn_opt_context_t opt_ctx, struct zarn_tensor * node);

// Without static graphs: the graph (built in ctx_compute) and its input and output for the next zarn_opt_alloc.
void zarn_opt_prepare_alloc(zarn_opt_context_t opt_ctx, struct zarn_context * ctx_compute, struct zarn_cgraph * gf,
                            struct zarn_tensor * inputs, struct zarn_tensor * outputs);
// Chooses the forward, gradient or optimizer graph for the next evaluation and allocates it.
void zarn_opt_alloc(zarn_opt_context_t opt_ctx, bool backward);

// ---------------------------------------------------------------------------------------------
// Results

zarn_opt_result_t zarn_opt_result_init(void);
void              zarn_opt_result_free(zarn_opt_result_t result);
void              zarn_opt_result_reset(zarn_opt_result_t result);

int64_t zarn_opt_result_ndata(zarn_opt_result_t result);
// Writes ndata predictions.
void    zarn_opt_result_pred(zarn_opt_result_t result, int32_t * pred);
// Empty: loss 0, uncertainty NaN. unc may be null.
void    zarn_opt_result_loss(zarn_opt_result_t result, double * loss, double * unc);
// NaN without a cross-entropy loss. unc may be null.
void    zarn_opt_result_accuracy(zarn_opt_result_t result, double * accuracy, double * unc);

// ---------------------------------------------------------------------------------------------
// Training loop

typedef void (*zarn_opt_epoch_callback)(bool train, zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset,
                                        zarn_opt_result_t result, int64_t ibatch, int64_t ibatch_max, int64_t t_start_us);

// Runs the allocated graph; appends loss, predictions and correct count to result (null: nothing kept).
void zarn_opt_eval(zarn_opt_context_t opt_ctx, zarn_opt_result_t result);

// Trains on the datapoints before idata_split (negative: all) and evaluates the rest. Returns false when a
// non-finite training loss stopped the epoch (that step was not applied; the line is logged).
bool zarn_opt_epoch(zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset, zarn_opt_result_t result_train,
                    zarn_opt_result_t result_eval, int64_t idata_split,
                    zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval);

// Writes a progress line to stderr ("train: [...] data=... loss=... acc=... t=... ETA=...").
void zarn_opt_epoch_callback_progress_bar(bool train, zarn_opt_context_t opt_ctx, zarn_opt_dataset_t dataset,
                                          zarn_opt_result_t result, int64_t ibatch, int64_t ibatch_max,
                                          int64_t t_start_us);

// A whole training run over nepoch epochs with shuffling; the optimizer-parameter callback gets a
// pointer to the current epoch number (int64_t, from 1). Stops early after a non-finite loss.
void zarn_opt_fit(zarn_backend_sched_t backend_sched, struct zarn_context * ctx_compute, struct zarn_tensor * inputs,
                  struct zarn_tensor * outputs, zarn_opt_dataset_t dataset, enum zarn_opt_loss_type loss_type,
                  enum zarn_opt_optimizer_type optimizer, zarn_opt_get_optimizer_params get_opt_pars,
                  int64_t nepoch, int64_t nbatch_logical, float val_split, bool silent);

#ifdef __cplusplus
}
#endif
