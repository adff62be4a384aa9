// Training steps: the context fine-tunes its model's weights over datapoints of one context of tokens,
// each fed through the ordinary batch, memory and graph machinery so the architecture's own forward
// graph is the one trained.
#define ZARN_FILE "src/vomba-context-opt"
#include "vomba-context.h"

#include "vomba-impl.h"
#include "vomba-model.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

// A filter that accepts every tensor, for use as lopt_params.param_filter. It does not make every
// weight trainable, because opt_init still leaves out tensors that are not F32, the token
// embedding and the rope factors.
bool vomba_opt_param_filter_all(const struct zarn_tensor * tensor, void * userdata) {
    ZARN_UNUSED(tensor);
    ZARN_UNUSED(userdata);
    return true;
}

void vomba_context::opt_init(struct vomba_model * model_train, struct vomba_opt_params lopt_params) {
    // A context can be set up for training once; a second call stops here, since opt_ctx already
    // holds the first setup.
    ZARN_ASSERT(!opt_ctx);

    // the step writes into the weights: a read-only mapping of the file would fault on the first step
    const enum vomba_load_mode load_mode = model_train->params.load_mode;
    // Both conditions are needed: where mmap is unsupported, the two mapping modes pass this
    // check.
    if ((load_mode == VOMBA_LOAD_MODE_MMAP || load_mode == VOMBA_LOAD_MODE_MMAP_MLOCK) && vomba_supports_mmap()) {
        ZARN_ABORT("opt_init: the model's weights are mapped read-only from its file (load mode %s); "
                   "load it with load mode none to train it", vomba_load_mode_name(load_mode));
    }

    // This overwrites the model's own hyperparameter, and opt_epoch_iter later reads it back as
    // the length of a datapoint. A value of 0 selects the context's full size.
    model_train->hparams.n_ctx_train = lopt_params.n_ctx_train > 0 ? lopt_params.n_ctx_train : n_ctx();
    const uint32_t n_batch  = std::min(this->n_batch(), model_train->hparams.n_ctx_train);
    const uint32_t n_ubatch = std::min(this->n_ubatch(), n_batch);
    // opt_epoch_iter always fills whole batches. With 1000 training positions and a batch of 512,
    // the second batch would read tokens up to index 1023, past the end of the datapoint.
    ZARN_ASSERT(model_train->hparams.n_ctx_train % n_batch == 0);
    ZARN_ASSERT(n_batch % n_ubatch == 0);

    zarn_opt_params opt_params = zarn_opt_default_params(sched.get(), ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY);
    // One optimizer period spans the micro-batches of one logical batch: n_batch 512 with n_ubatch
    // 128 gives a period of 4.
    opt_params.opt_period      = (int32_t) (n_batch / n_ubatch);
    opt_params.get_opt_pars    = lopt_params.get_opt_pars;
    opt_params.get_opt_pars_ud = lopt_params.get_opt_pars_ud;
    opt_params.optimizer       = lopt_params.optimizer_type;
    opt_ctx = zarn_opt_init(opt_params);

    // Decides for one tensor whether it is trained. The type test comes first, so the caller's
    // filter sees neither null nor quantized tensors, and the name test comes last, so the filter
    // cannot switch the excluded weights back on.
    auto mark = [&](zarn_tensor * t) {
        if (t == nullptr || t->type != ZARN_TYPE_F32) {
            return;
        }
        if (!lopt_params.param_filter(t, lopt_params.param_filter_ud)) {
            return;
        }
        // the embedding rows are looked up, not multiplied, and the rope factors are fixed
        if (strcmp(t->name, "token_embd.weight") == 0 || strcmp(t->name, "rope_freqs.weight") == 0) {
            return;
        }
        zarn_set_param(t);
    };
    // every weight the model made, model-wide ones and the layers' alike
    for (const auto & [name, t] : model_train->tensors_by_name) {
        mark(t);
    }
}

// Runs one datapoint through the graph, as batches of n_batch tokens that memory splits into
// micro-batches, each with its own graph, labels and evaluation. It returns false only when the
// loss of a training step is not finite; evaluation does not test the loss.
bool vomba_context::opt_epoch_iter(zarn_opt_dataset_t dataset, zarn_opt_result_t result,
                                   const std::vector<vomba_token> & tokens,
                                   const std::vector<vomba_token> & labels_sparse, vomba_batch & batch,
                                   zarn_opt_epoch_callback callback, bool train, int64_t ibatch_first,
                                   int64_t nbatch_count, int64_t t_loop_start) {
    ZARN_ASSERT(opt_ctx);
    const uint32_t n_ctx    = model.hparams.n_ctx_train;
    const uint32_t n_batch  = std::min(this->n_batch(), n_ctx);
    const uint32_t n_ubatch = std::min(this->n_ubatch(), n_batch);

    // Each datapoint starts again at position 0 of sequence 0, so what the previous one left in
    // memory must go first.
    memory->clear(true);

    for (uint32_t pos_ctx = 0; pos_ctx < n_ctx; pos_ctx += n_batch) {
        batch.n_tokens = (int32_t) n_batch;
        for (uint32_t pos_batch = 0; pos_batch < n_batch; ++pos_batch) {
            batch.token[pos_batch]     = tokens[pos_ctx + pos_batch];
            batch.pos[pos_batch]       = (vomba_pos) (pos_ctx + pos_batch);
            batch.n_seq_id[pos_batch]  = 1;
            batch.seq_id[pos_batch][0] = 0;
            // The loss compares every position with its label, so every token has to produce a
            // logits row, not just the last one.
            batch.logits[pos_batch]    = true;
        }

        const uint32_t n_seq_lim = cparams.kv_unified ? VOMBA_MAX_SEQ : cparams.n_seq_max;
        if (!balloc->init(batch, model.vocab, memory.get(), model.hparams.n_embd_inp(), n_seq_lim, true)) {
            VOMBA_LOG_ERROR("%s: failed to initialize batch\n", __func__);
            return true;
        }

        const uint32_t n_tokens_all = balloc->get_n_tokens();
        n_queued_tokens += n_tokens_all;
        embd_seq.clear();

        vomba_memory_context_ptr mctx = memory->init_batch(*balloc, cparams.n_ubatch, true);
        if (!mctx || mctx->get_status() != VOMBA_MEMORY_STATUS_SUCCESS) {
            VOMBA_LOG_ERROR("%s: could not initialize batch\n", __func__);
            return true;
        }

        if (output_reserve((int32_t) n_tokens_all) < (int32_t) n_tokens_all) {
            VOMBA_LOG_ERROR("%s: could not reserve space for batch with %d outputs\n", __func__, (int) n_tokens_all);
            ZARN_ABORT("TODO: handle this error");
        }

        uint32_t pos_batch = 0;
        do {
            const vomba_ubatch & ubatch = mctx->get_ubatch();

            // All tokens of the batch ask for output, so the output count of a micro-batch equals
            // its token count.
            n_outputs = (int32_t) ubatch.n_tokens;

            if (!mctx->apply()) {
                VOMBA_LOG_ERROR("%s: failed to update the memory context\n", __func__);
                break;
            }

            llm_graph_result * res = gf_res_last.get();
            const llm_graph_params gparams = graph_params(res, ubatch, mctx.get(), graph_type_of_ctx());
            // The result object belongs to the context and is reused, so it and the scheduler are
            // cleared before a new graph is built into them.
            res->reset();
            zarn_backend_sched_reset(sched.get());
            zarn_cgraph * gf = model.build_graph(gparams);

            struct zarn_context * ctx_compute_opt;
            {
                const size_t size_gf   = (size_t) zarn_graph_size(gf);
                // This context holds only tensor and graph descriptions, as no_alloc is set. Its
                // size allows four tensors per graph slot and two graphs with gradients.
                const size_t size_meta = 4 * size_gf * zarn_tensor_overhead() + 2 * zarn_graph_overhead_custom(size_gf, /*grads =*/ true);
                struct zarn_init_params params = {
                    /*.mem_size   =*/ size_meta,
                    /*.mem_buffer =*/ nullptr,
                    /*.no_alloc   =*/ true,
                };
                ctx_compute_opt = zarn_init(params);
            }
            zarn_opt_prepare_alloc(opt_ctx, ctx_compute_opt, gf, res->get_tokens(), res->get_logits());
            zarn_opt_alloc(opt_ctx, train);

            // Inputs and labels are written only after zarn_opt_alloc, once the tensors they go
            // into have been allocated for this step.
            res->set_inputs(&ubatch);
            {
                struct zarn_tensor * labels = zarn_opt_labels(opt_ctx);
                ZARN_ASSERT(labels->ne[1] == n_ubatch);
                // Labels arrive as one token id per position and are expanded to one row of
                // n_vocab floats per token. Rows beyond ubatch.n_tokens stay all zero.
                std::vector<float> one_hot((size_t) zarn_nelements(labels), 0.0f);
                const int64_t n_vocab = labels->ne[0];
                for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
                    // The label index counts from the start of the datapoint: pos_ctx 512,
                    // pos_batch 128 and i 2 read labels_sparse[642]. With label 7 and a vocabulary
                    // of 1000, the 1 lands at element 2007.
                    const int32_t ilabel = pos_ctx + pos_batch + i;
                    ZARN_ASSERT(labels_sparse[ilabel] < labels->ne[0]);
                    one_hot[(size_t) (i * n_vocab + labels_sparse[ilabel])] = 1.0f;
                }
                zarn_backend_tensor_set(labels, one_hot.data(), 0, one_hot.size() * sizeof(float));
            }
            zarn_opt_eval(opt_ctx, result);

            float loss = 0.0f;
            zarn_backend_tensor_get(zarn_opt_loss(opt_ctx), &loss, 0, sizeof(loss));

            if (callback) {
                // The batch number passed on is 1-based and runs through the whole loop. With
                // ibatch_first 48, pos_ctx 512, pos_batch 128 and n_ubatch 128 it is 48 + 1 + 5 =
                // 54.
                callback(train, opt_ctx, dataset, result, ibatch_first + 1 + (pos_ctx + pos_batch) / n_ubatch,
                         nbatch_count, t_loop_start);
            }
            pos_batch += ubatch.n_tokens;

            // the graph and its allocation belonged to the training step: a later decode builds its own
            res->reset();
            zarn_backend_sched_reset(sched.get());
            zarn_free(ctx_compute_opt);

            // The test waits until the compute context has been freed, so this early return does
            // not leave it allocated.
            if (train && !std::isfinite(loss)) {
                return false;
            }
        } while (mctx->next());
    }
    return true;
}

// Trains on datapoints 0 to idata_split - 1 and evaluates the rest: with 10 datapoints and a split
// of 8, eight are trained on and two evaluated. A split of 0 only evaluates, and a split equal to
// ndata only trains.
bool vomba_context::opt_epoch(zarn_opt_dataset_t dataset, zarn_opt_result_t result_train,
                              zarn_opt_result_t result_eval, int64_t idata_split,
                              zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval) {
    const uint32_t n_ctx    = this->n_ctx();
    const uint32_t n_batch  = std::min(cparams.n_batch, n_ctx);
    const uint32_t n_ubatch = std::min(cparams.n_ubatch, n_batch);
    const int64_t  ndata    = zarn_opt_dataset_ndata(dataset);

    ZARN_ASSERT(idata_split >= 0);
    ZARN_ASSERT(idata_split <= ndata);

    const uint32_t ubatch_per_ctx = n_ctx / n_ubatch;

    // One batch, sized for n_batch tokens with one sequence id each, and the two host vectors
    // serve all datapoints; opt_epoch_iter rewrites their contents.
    struct vomba_batch batch = vomba_batch_init((int32_t) n_batch, 0, 1);
    std::vector<vomba_token> tokens(n_ctx);
    std::vector<vomba_token> labels_sparse(n_ctx);

    bool finite = true;
    int64_t idata = 0;

    int64_t t_loop_start = zarn_time_us();
    int64_t ndata_in_loop = idata_split * ubatch_per_ctx;
    for (; idata < idata_split && finite; ++idata) {
        // Progress is counted in micro-batches. With n_ctx 2048 and n_ubatch 128 there are 16 per
        // datapoint, so datapoint 3 starts at 48.
        const int64_t idata_in_loop = idata * ubatch_per_ctx;
        zarn_opt_dataset_get_batch_host(dataset, tokens.data(), n_ctx * sizeof(vomba_token), labels_sparse.data(), idata);
        finite = opt_epoch_iter(dataset, result_train, tokens, labels_sparse, batch, callback_train, true,
                                idata_in_loop, ndata_in_loop, t_loop_start);
        if (!finite) {
            VOMBA_LOG_ERROR("%s: the training loss is not finite at datapoint %" PRId64 " of %" PRId64
                            "; the epoch stops and that step was not applied\n", "opt_epoch", idata + 1, idata_split);
        }
    }

    // The evaluation loop has its own clock and counts from zero, so its callback reports progress
    // separately from training.
    t_loop_start = zarn_time_us();
    ndata_in_loop = (ndata - idata_split) * ubatch_per_ctx;
    // A training loss that was not finite also skips evaluation, because finite is still false
    // here.
    for (idata = idata_split; idata < ndata && finite; ++idata) {
        const int64_t idata_in_loop = (idata - idata_split) * ubatch_per_ctx;
        zarn_opt_dataset_get_batch_host(dataset, tokens.data(), n_ctx * sizeof(vomba_token), labels_sparse.data(), idata);
        opt_epoch_iter(dataset, result_eval, tokens, labels_sparse, batch, callback_eval, false, idata_in_loop,
                       ndata_in_loop, t_loop_start);
    }

    vomba_batch_free(batch);
    return finite;
}

void vomba_opt_init(struct vomba_context * ctx, struct vomba_model * model, struct vomba_opt_params lopt_params) {
    ctx->opt_init(model, lopt_params);
}

// False can mean either a training loss that was not finite or an exception raised on the way;
// only the log tells them apart.
bool vomba_opt_epoch(struct vomba_context * ctx, zarn_opt_dataset_t dataset, zarn_opt_result_t result_train,
                     zarn_opt_result_t result_eval, int64_t idata_split,
                     zarn_opt_epoch_callback callback_train, zarn_opt_epoch_callback callback_eval) {
    try {
        return ctx->opt_epoch(dataset, result_train, result_eval, idata_split, callback_train, callback_eval);
    } catch (const std::exception & err) {
        // the graph builders report an unsupported context kind by exception
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return false;
    }
}
