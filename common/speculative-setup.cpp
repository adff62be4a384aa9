// The draft model and its context, made next to the target's when the model loads.

#include "speculative-internal.h"

#include "zarn-cpu.h"

#include <algorithm>

// The base model and its settings stay in place unless a draft model is named, so an MTP draft
// running on the target model still gets the cache types and the output limit set at the end.
common_params common_base_params_to_speculative(const common_params & base) {
    common_params p = base;
    const common_params_speculative_draft & d = base.speculative.draft;
    if (!d.model.get_name().empty()) {
        p.device                = d.device;
        p.model                 = d.model;
        p.n_gpu_layers          = d.n_gpu_layers;
        p.tensor_buft_overrides = d.tensor_buft_overrides;
        // Below 1 both thread counts stay as the base has them; from 1 up the batch count is
        // copied along, whatever its value.
        if (d.cpu_params.n_threads >= 1) {
            p.cpu_params.n_threads       = d.cpu_params.n_threads;
            p.cpu_params_batch.n_threads = d.cpu_params_batch.n_threads;
        }
    }
    p.cache_type_k  = d.cache_type_k;
    p.cache_type_v  = d.cache_type_v;
    p.n_outputs_max = base.n_parallel; // one output row per parallel sequence
    return p;
}

// Owns the draft model, its context and the shared pool. The target context is only borrowed and
// must outlive this object, because the destructor detaches the pool from it.
struct common_speculative_init_result::impl {
    common_model_ptr   model;
    common_context_ptr context;
    // the pool both contexts compute on in turn: two pools would spin against each other on the same cores
    vomba_context *     ctx_tgt = nullptr;
    zarn_threadpool_t   pool    = nullptr;

    void share_pool(vomba_context * tgt) {
        // One pool serves both contexts in single and batch decoding, so it takes the largest of
        // the four counts: 8 and 16 for the target with 4 and 4 for the draft give 16.
        const int32_t n = std::max({ vomba_n_threads(tgt), vomba_n_threads_batch(tgt), vomba_n_threads(context.get()),
                                     vomba_n_threads_batch(context.get()) });
        zarn_threadpool_params tpp = zarn_threadpool_params_default(n);
        // as a context's own pool: idle workers poll a few milliseconds, enough for the next draft step
        tpp.poll = 1;
        pool     = zarn_threadpool_new(&tpp);
        if (pool == nullptr) {
            return; // each context keeps its own
        }
        ctx_tgt = tgt;
        vomba_attach_threadpool(tgt, pool, pool);
        vomba_attach_threadpool(context.get(), pool, pool);
    }

    ~impl() {
        // The pool is set only by share_pool, which runs after the context was created; when
        // either step failed there is nothing to detach.
        if (pool != nullptr) {
            vomba_detach_threadpool(ctx_tgt);
            if (context) {
                vomba_detach_threadpool(context.get());
            }
        }
        context.reset(); // the context before its model
        model.reset();
        // Freed last, when the draft context is gone and the target no longer uses it.
        zarn_threadpool_free(pool);
    }
};

// A failed load or context creation is logged and leaves context() null. The params must already
// describe the draft, as common_base_params_to_speculative leaves them: the model is loaded from
// params.model, while the draft entry only decides the path taken and fills the log lines.
common_speculative_init_result::common_speculative_init_result(common_params & params, struct vomba_model * model_tgt,
                                                               struct vomba_context * ctx_tgt) :
    pimpl(std::make_unique<impl>()) {
    static const char * name = "common_speculative_init_result";
    const bool has_draft = !params.speculative.draft.model.get_name().empty();
    const bool spec_mtp  = std::find(params.speculative.types.begin(), params.speculative.types.end(),
                                     COMMON_SPECULATIVE_TYPE_DRAFT_MTP) != params.speculative.types.end();
    ZARN_ASSERT(has_draft || spec_mtp);

    vomba_model_params   mparams = common_model_params_to_vomba(params);
    vomba_context_params cparams = common_context_params_to_vomba(params);
    cparams.n_rs_seq  = 0;
    cparams.ctx_other = ctx_tgt;
    // This also holds when a separate draft model is named; the MTP context is then built on that
    // model.
    if (spec_mtp) {
        cparams.ctx_type = VOMBA_CONTEXT_TYPE_MTP;
    }

    // No second model is loaded on this path. The context is built on model_tgt, so model()
    // returns null and the target model has to outlive this object.
    if (spec_mtp && !has_draft) {
        LOG_INF("%s: creating MTP draft context against the target model '%s'\n", name, params.model.path.c_str());
        pimpl->context.reset(vomba_init_from_model(model_tgt, cparams));
        if (!pimpl->context) {
            LOG_ERR("%s: failed to create MTP context\n", name);
            return;
        }
        pimpl->share_pool(ctx_tgt);
        return;
    }

    const std::string & path = params.speculative.draft.model.path;
    LOG_INF("%s: loading draft model '%s'\n", name, path.c_str());
    pimpl->model.reset(vomba_model_load_from_file(params.model.path.c_str(), mparams));
    if (!pimpl->model) {
        LOG_ERR("%s: failed to load draft model, '%s'\n", name, path.c_str());
        return;
    }
    pimpl->context.reset(vomba_init_from_model(pimpl->model.get(), cparams));
    if (!pimpl->context) {
        LOG_ERR("%s: failed to create the draft context for '%s'\n", name, path.c_str());
        return;
    }
    pimpl->share_pool(ctx_tgt);
}

// Defaulted here and not in the class, because destroying the pimpl needs the complete impl type.
common_speculative_init_result::~common_speculative_init_result() = default;

struct vomba_model * common_speculative_init_result::model() const {
    return pimpl->model.get();
}

struct vomba_context * common_speculative_init_result::context() const {
    return pimpl->context.get();
}

// The returned pointer is not null even when loading failed. Check context() for success, not
// model(), which is also null for a working MTP context on the target model.
common_speculative_init_result_ptr common_speculative_init_from_params(common_params & params, struct vomba_model * model_tgt,
                                                                       struct vomba_context * ctx_tgt) {
    return std::make_unique<common_speculative_init_result>(params, model_tgt, ctx_tgt);
}
