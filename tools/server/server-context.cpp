#include "server-context.h"

#include "log.h"

#include <cstdlib>
#include <filesystem>

#define SRV_INF(fmt, ...)  LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DET(fmt, ...)  LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...)  LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...)  LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...)  LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SLT_DET(slot, fmt, ...) \
    LOG_INFV(LOG_LEVEL_DETAIL, "slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, \
             (slot).task ? (slot).task->id : -1, __VA_ARGS__)

const char * server_state_name(server_state state) {
    switch (state) {
        case SERVER_STATE_DOWNLOADING: return "downloading";
        case SERVER_STATE_LOADING:     return "loading";
        case SERVER_STATE_READY:       return "ready";
        case SERVER_STATE_SLEEPING:    return "sleeping";
    }
    ZARN_ABORT("invalid server_state");
}

server_batch::~server_batch() {
    if (n_alloc > 0) {
        vomba_batch_free(batch);
    }
}

void server_batch::init(int32_t n_tokens, int32_t n_embd_inp) {
    if (n_alloc > 0) {
        vomba_batch_free(batch);
    }
    batch   = vomba_batch_init(n_tokens, 0, 1);
    n_alloc = n_tokens;
    n_embd  = n_embd_inp;
}

void server_batch::clear() {
    common_batch_clear(batch);
}

void server_slot::reset() {
    state = SLOT_STATE_IDLE;
    task.reset();
}

void server_slot::release() {
    if (!is_processing()) {
        return;
    }
    t_last_used = zarn_time_us();
    task_prev   = std::move(task);
    state       = SLOT_STATE_IDLE;
    reset();
    if (callback_on_release) {
        callback_on_release(id);
    }
}

json server_slot::to_json(bool only_metrics) const {
    json res = {
        { "id", id },
        { "n_ctx", n_ctx },
        { "is_processing", is_processing() },
    };
    if (!only_metrics) {
        const server_task * t = task ? task.get() : task_prev.get();
        res["id_task"]        = t ? t->id : -1;
    }
    return res;
}

// ---------------------------------------------------------------------------------------------

namespace {

// Loads model and context straight through the engine until the common layer's initialisation from
// the options record is available; only the settings the server relies on are mapped.
struct server_init_result {
    vomba_model *   model = nullptr;
    vomba_context * ctx   = nullptr;

    ~server_init_result() {
        if (ctx) vomba_free(ctx);
        if (model) vomba_model_free(model);
    }
};

std::unique_ptr<server_init_result> server_init_from_params(const common_params & params) {
    auto res = std::make_unique<server_init_result>();

    vomba_model_params mp = vomba_model_default_params();
    mp.n_gpu_layers       = params.n_gpu_layers;
    mp.main_gpu           = params.main_gpu;
    mp.load_mode          = (enum vomba_load_mode) params.load_mode;
    mp.progress_callback  = params.load_progress_callback;
    mp.progress_callback_user_data = params.load_progress_callback_user_data;
    mp.check_tensors      = params.check_tensors;
    mp.no_host            = params.no_host;
    res->model            = vomba_model_load_from_file(params.model.path.c_str(), mp);
    if (res->model == nullptr) {
        return res;
    }

    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = (uint32_t) std::max(0, params.ctx_size);
    cp.n_batch              = (uint32_t) params.batch_size;
    cp.n_ubatch             = (uint32_t) params.ubatch_size;
    cp.n_seq_max            = (uint32_t) std::max(1, params.n_parallel);
    cp.n_outputs_max        = (uint32_t) std::max(0, params.n_outputs_max);
    const int32_t n_threads = params.cpu_params.n_threads > 0 ? params.cpu_params.n_threads
                                                                : common_cpu_get_num_math();
    cp.n_threads            = n_threads;
    cp.n_threads_batch      = params.cpu_params_batch.n_threads > 0 ? params.cpu_params_batch.n_threads : n_threads;
    cp.embeddings           = params.embedding;
    cp.swa_full             = params.swa_full;
    cp.kv_unified           = params.kv_unified;
    cp.type_k               = params.cache_type_k;
    cp.type_v               = params.cache_type_v;
    cp.no_perf              = params.no_perf;
    if (params.flash_attn >= 0) {
        cp.flash_attn_type = (enum vomba_flash_attn_type) params.flash_attn;
    }
    if (params.pooling >= 0) {
        cp.pooling_type = (enum vomba_pooling_type) params.pooling;
    }
    res->ctx = vomba_init_from_model(res->model, cp);
    return res;
}

struct load_progress_data {
    server_context_impl *    ctx = nullptr;
    std::string              stage;
    std::vector<std::string> stages;
    int64_t                  t_last_ms = 0;
};

} // namespace

struct server_context_impl {
    vomba_model *       model_tgt = nullptr;
    const vomba_vocab * vocab     = nullptr;

    server_queue    queue_tasks;
    server_response queue_results;

    server_chat_params chat_params;

    std::function<void(server_state, const json &)> callback_state = [](server_state, const json &) {};

    common_params params_base;

    std::unique_ptr<server_init_result> init_result;

    vomba_context * ctx_tgt = nullptr;

    server_batch batch;

    bool    add_bos_token = true;
    int32_t n_ctx         = 0;
    int32_t n_swa         = 0;

    std::vector<server_slot> slots;

    int32_t vomba_trace = 0;
    int32_t slots_debug = 0;

    std::unique_ptr<server_prompt_cache> prompt_cache;

    struct {
        int64_t  t_start                         = 0;
        uint64_t n_prompt_tokens_processed_total = 0;
        uint64_t t_prompt_processing_total       = 0;
        uint64_t n_tokens_predicted_total        = 0;
        uint64_t t_tokens_generation_total       = 0;
        uint64_t n_tokens_max                    = 0;
        uint64_t n_prompt_tokens_processed       = 0;
        uint64_t t_prompt_processing             = 0;
        uint64_t n_tokens_predicted              = 0;
        uint64_t t_tokens_generation             = 0;
        uint64_t n_decode_total                  = 0;
        uint64_t n_busy_slots_total              = 0;
    } metrics;

    json ui_settings;

    float slot_prompt_similarity = 0.0f;

    std::string           model_name;
    std::set<std::string> model_aliases;
    std::set<std::string> model_tags;

    bool sleeping = false;
    // a reload after sleep failed: requests are failed until a later wake loads the model again
    bool reload_failed = false;

    load_progress_data progress_text{ this, "text_model", {}, 0 };

    ~server_context_impl() {
        if (!sleeping) {
            destroy();
        }
    }

    static bool load_progress_callback(float progress, void * user_data) {
        auto * d = (load_progress_data *) user_data;
        ZARN_ASSERT(d);
        const int64_t now = zarn_time_ms();
        if (progress >= 1.0f || d->t_last_ms == 0 || now - d->t_last_ms >= 200) {
            d->t_last_ms = now;
            d->ctx->callback_state(SERVER_STATE_LOADING, json{
                                                              { "stages", d->stages },
                                                              { "current", d->stage },
                                                              { "value", (double) progress },
                                                          });
        }
        return true;
    }

    bool load_model(common_params & params) {
        const bool waking = sleeping;

        params_base = params;

        // one output per sequence and step unless embeddings are asked for
        params_base.n_outputs_max = params_base.batch_size;
        if (!params_base.embedding && (params_base.pooling == -1 || params_base.pooling == 0)) {
            params_base.n_outputs_max = std::max(1, std::min(params_base.batch_size, params_base.n_parallel));
        }

        progress_text.stages    = { "text_model" };
        progress_text.t_last_ms = 0;
        load_progress_callback(0.0f, &progress_text);

        SRV_INF("loading model '%s'\n", params_base.model.path.c_str());
        SRV_DET("local path '%s'\n", params_base.model.path.c_str());

        params_base.load_progress_callback           = load_progress_callback;
        params_base.load_progress_callback_user_data = &progress_text;

        init_result = server_init_from_params(params_base);
        model_tgt   = init_result->model;
        ctx_tgt     = init_result->ctx;

        if (model_tgt == nullptr) {
            SRV_ERR("failed to load model, '%s'\n", params_base.model.path.c_str());
            return false;
        }
        if (ctx_tgt == nullptr) {
            SRV_ERR("failed to create_context with model '%s'\n", params_base.model.path.c_str());
            return false;
        }

        vocab         = vomba_model_get_vocab(model_tgt);
        n_ctx         = (int32_t) vomba_n_ctx(ctx_tgt);
        add_bos_token = vomba_vocab_get_add_bos(vocab);

        vomba_memory_t mem = vomba_get_memory(ctx_tgt);
        if (mem == nullptr || !vomba_memory_can_shift(mem)) {
            if (params_base.context_shift) {
                SRV_WRN("%s\n", "ctx_shift is not supported by this context, it will be disabled");
                params_base.context_shift = false;
            }
            if (params_base.cache_reuse != 0) {
                SRV_WRN("%s\n", "cache_reuse is not supported by this context, it will be disabled");
                params_base.cache_reuse = 0;
            }
        }

        if (vomba_model_n_swa(model_tgt) == 0 && params_base.swa_full) {
            SRV_WRN("%s\n", "swa_full is not supported by this model, it will be disabled");
            params_base.swa_full = false;
        }

        n_swa                  = params_base.swa_full ? 0 : vomba_model_n_swa(model_tgt);
        slot_prompt_similarity = params_base.slot_prompt_similarity;

        int32_t n_ctx_slot = (int32_t) vomba_n_ctx_seq(ctx_tgt);
        if (n_ctx_slot > vomba_model_n_ctx_train(model_tgt)) {
            SRV_WRN("the slot context (%d) exceeds the training context of the model (%d) - capping\n", n_ctx_slot,
                    vomba_model_n_ctx_train(model_tgt));
            n_ctx_slot = vomba_model_n_ctx_train(model_tgt);
        }

        slots.clear();

        SRV_INF("initializing, n_slots = %d, n_ctx_slot = %d, kv_unified = '%s'\n", params_base.n_parallel, n_ctx_slot,
                params_base.kv_unified ? "true" : "false");

        for (int i = 0; i < params_base.n_parallel; i++) {
            server_slot slot;
            slot.id      = i;
            slot.ctx_tgt = ctx_tgt;
            slot.n_ctx   = n_ctx_slot;
            SLT_DET(slot, "new slot, n_ctx = %d\n", slot.n_ctx);
            slot.callback_on_release = [this](int32_t id_slot) { queue_tasks.pop_deferred_task(id_slot); };
            slot.reset();
            slots.push_back(std::move(slot));
        }

        auto read_env = [](const char * name, int32_t & out) {
            const char * v = std::getenv(name);
            out            = v ? std::atoi(v) : 0;
            if (out != 0) {
                SRV_WRN("%s = %d\n", name, out);
            }
        };
        read_env("VOMBA_TRACE", vomba_trace);
        read_env("VOMBA_SERVER_SLOTS_DEBUG", slots_debug);

        batch.init(std::max((int32_t) vomba_n_batch(ctx_tgt), params_base.n_parallel), vomba_model_n_embd_inp(model_tgt));

        if (params_base.cache_ram != 0) {
            if (params_base.cache_ram < 0) {
                SRV_DET("prompt cache is enabled, size limit: %s\n", "no limit");
            } else {
                SRV_DET("prompt cache is enabled, size limit: %d MiB\n", params_base.cache_ram);
            }
            SRV_DET("%s", "use `--cache-ram 0` to disable the prompt cache\n");
            const uint64_t limit = params_base.cache_ram < 0 ? 0 : (uint64_t) params_base.cache_ram * 1024 * 1024;
            prompt_cache         = std::make_unique<server_prompt_cache>(limit, (uint64_t) n_ctx);
        } else {
            SRV_DET("%s", "prompt cache is disabled - use `--cache-ram N` to enable it\n");
            prompt_cache.reset();
        }

        if (params_base.ctx_checkpoints < 1) {
            SRV_DET("%s", "context checkpoints disabled\n");
        } else {
            SRV_DET("context checkpoints enabled, max = %d, min spacing = %d\n", params_base.ctx_checkpoints,
                    params_base.checkpoint_min_step);
        }

        if (!params_base.alias.empty()) {
            model_name = *params_base.alias.begin();
        } else if (!params_base.model.hf_repo.empty()) {
            model_name = params_base.model.hf_repo;
        } else if (!params_base.model.url.empty()) {
            model_name = params_base.model.url;
        } else {
            model_name = std::filesystem::path(params_base.model.path).filename().string();
        }
        model_aliases = params_base.alias;
        model_tags    = params_base.tags;

        params = params_base;

        if (waking) {
            callback_state(SERVER_STATE_READY, json());
            return true;
        }
        return init();
    }

    bool init() {
        ZARN_ASSERT(ctx_tgt != nullptr);
        ZARN_ASSERT(model_tgt != nullptr);
        ZARN_ASSERT(!sleeping);

        queue_tasks.on_new_task([this](server_task && task) {
            const int32_t id = task.id;
            // a failing task is answered with an error; the loop goes on for everyone else
            try {
                process_single_task(std::move(task));
            } catch (const std::exception & e) {
                SRV_ERR("task %d failed: %s\n", id, e.what());
                send_error(id, e.what(), ERROR_TYPE_SERVER);
            }
        });
        queue_tasks.on_update_slots([this]() { update_slots(); });
        queue_tasks.on_sleeping_state([this](bool s) { handle_sleeping_state(s); });

        metrics.t_start = zarn_time_us();

        if (params_base.cache_idle_slots) {
            if (params_base.cache_ram != 0) {
                SRV_DET("%s", params_base.kv_unified
                                  ? "idle slots will be saved to prompt cache and cleared upon starting a new task\n"
                                  : "idle slots will be saved to prompt cache upon starting a new task\n");
                SRV_DBG("%s", "__TEST_TAG_CACHE_IDLE_SLOTS_ENABLED__\n");
            } else {
                SRV_WRN("%s", "--cache-idle-slots requires --cache-ram, disabling\n");
                params_base.cache_idle_slots = false;
            }
        }

        if (!params_base.ui_config.empty()) {
            try {
                ui_settings = json::parse(params_base.ui_config);
            } catch (const std::exception & e) {
                SRV_ERR("%s: failed to parse UI config: %s\n", "init", e.what());
                return false;
            }
        }

        chat_params.use_jinja                = params_base.jinja;
        chat_params.prefill_assistant        = params_base.prefill_assistant;
        chat_params.reasoning_format         = params_base.reasoning_format;
        chat_params.chat_template_kwargs     = params_base.chat_template_kwargs;
        chat_params.enable_thinking          = params_base.jinja && params_base.reasoning != 0;
        chat_params.reasoning_budget         = params_base.sampling.reasoning_budget_tokens;
        chat_params.reasoning_budget_message = params_base.sampling.reasoning_budget_message;
        chat_params.media_path               = params_base.media_path;
        chat_params.skip_chat_parsing        = params_base.skip_chat_parsing;
        return true;
    }

    void handle_sleeping_state(bool new_state) {
        if (new_state == sleeping) {
            return;
        }
        if (new_state) {
            SRV_INF("%s", "server is entering sleeping state\n");
            destroy();
        } else {
            SRV_INF("%s", "server is exiting sleeping state\n");
            // a failed reload keeps the process up: waiting requests fail, the next wake tries again
            common_params p = params_base;
            reload_failed   = !load_model(p);
            if (reload_failed) {
                SRV_ERR("%s", "failed to reload model after sleeping\n");
                destroy();
            }
        }
        sleeping = new_state;
    }

    void destroy() {
        slots.clear();
        init_result.reset();
        ctx_tgt   = nullptr;
        model_tgt = nullptr;
    }

    void send_error(int32_t id_task, const std::string & msg, error_type type) {
        auto res      = std::make_unique<server_task_result_error>();
        res->id       = id_task;
        res->err_msg  = msg;
        res->err_type = type;
        queue_results.send(std::move(res));
    }

    void process_single_task(server_task && task) {
        if (reload_failed && ctx_tgt == nullptr) {
            send_error(task.id, "failed to reload model after sleeping", ERROR_TYPE_UNAVAILABLE);
            return;
        }
        switch (task.type) {
            case SERVER_TASK_TYPE_CANCEL:
                for (auto & slot : slots) {
                    if (slot.task && slot.task->id == task.id_target) {
                        slot.release();
                        break;
                    }
                }
                break;
            case SERVER_TASK_TYPE_NEXT_RESPONSE:
                break;
            case SERVER_TASK_TYPE_METRICS: {
                auto res = std::make_unique<server_task_result_metrics>();
                res->id  = task.id;
                for (const auto & slot : slots) {
                    (slot.is_processing() ? res->n_processing_slots : res->n_idle_slots)++;
                    res->slots_data.push_back(slot.to_json(true));
                }
                res->n_tasks_deferred                = (int32_t) queue_tasks.n_deferred();
                res->t_start                         = metrics.t_start;
                res->n_prompt_tokens_processed_total = metrics.n_prompt_tokens_processed_total;
                res->t_prompt_processing_total       = metrics.t_prompt_processing_total;
                res->n_tokens_predicted_total        = metrics.n_tokens_predicted_total;
                res->t_tokens_generation_total       = metrics.t_tokens_generation_total;
                res->n_tokens_max                    = metrics.n_tokens_max;
                res->n_prompt_tokens_processed       = metrics.n_prompt_tokens_processed;
                res->t_prompt_processing             = metrics.t_prompt_processing;
                res->n_tokens_predicted              = metrics.n_tokens_predicted;
                res->t_tokens_generation             = metrics.t_tokens_generation;
                res->n_decode_total                  = metrics.n_decode_total;
                res->n_busy_slots_total              = metrics.n_busy_slots_total;
                if (task.metrics_reset_bucket) {
                    metrics.n_prompt_tokens_processed = 0;
                    metrics.t_prompt_processing       = 0;
                    metrics.n_tokens_predicted        = 0;
                    metrics.t_tokens_generation       = 0;
                }
                queue_results.send(std::move(res));
                break;
            }
            default:
                send_error(task.id, "this request is not supported by this server yet", ERROR_TYPE_NOT_SUPPORTED);
                break;
        }
    }

    void update_slots() {}

    server_context_meta get_meta() const {
        server_context_meta m;
        m.build_info   = vomba_build_info();
        m.model_name   = model_name;
        m.aliases      = model_aliases;
        m.tags         = model_tags;
        m.model_path   = params_base.model.path;
        m.has_mtmd     = false;
        m.allow_image  = chat_params.allow_image;
        m.allow_audio  = chat_params.allow_audio;
        m.allow_video  = chat_params.allow_video;
        m.ui_settings  = ui_settings;
        m.slot_n_ctx   = slots.empty() ? 0 : slots.back().n_ctx;
        m.pooling_type = ctx_tgt ? (int32_t) vomba_pooling_type(ctx_tgt) : 0;
        m.chat_params  = &chat_params;

        const vomba_token bos = vomba_vocab_bos(vocab);
        const vomba_token eos = vomba_vocab_eos(vocab);
        m.bos_token_str       = bos != -1 ? common_token_to_piece(vocab, bos, true) : "";
        m.eos_token_str       = eos != -1 ? common_token_to_piece(vocab, eos, true) : "";
        m.fim_pre_token       = vomba_vocab_fim_pre(vocab);
        m.fim_suf_token       = vomba_vocab_fim_suf(vocab);
        m.fim_mid_token       = vomba_vocab_fim_mid(vocab);
        m.fim_pad_token       = vomba_vocab_fim_pad(vocab);
        m.fim_rep_token       = vomba_vocab_fim_rep(vocab);
        m.fim_sep_token       = vomba_vocab_fim_sep(vocab);
        m.logit_bias_eog      = params_base.sampling.logit_bias_eog;

        m.vocab_type  = (int32_t) vomba_vocab_type(vocab);
        m.n_vocab     = vomba_vocab_n_tokens(vocab);
        m.n_ctx_train = vomba_model_n_ctx_train(model_tgt);
        m.n_embd      = vomba_model_n_embd(model_tgt);
        m.n_params    = vomba_model_n_params(model_tgt);
        m.model_size  = vomba_model_size(model_tgt);
        m.model_ftype = vomba_ftype_name(vomba_model_ftype(model_tgt));
        return m;
    }
};

server_context::server_context() : impl(std::make_unique<server_context_impl>()) {}

server_context::~server_context() = default;

bool server_context::load_model(common_params & params) {
    return impl->load_model(params);
}

void server_context::start_loop() {
    const int64_t idle_ms = impl->params_base.sleep_idle_seconds < 0 ? -1
                                                                      : (int64_t) impl->params_base.sleep_idle_seconds * 1000;
    impl->queue_tasks.start_loop(idle_ms);
}

void server_context::terminate() {
    impl->queue_tasks.terminate();
}

vomba_context * server_context::get_vomba_context() const {
    return impl->ctx_tgt;
}

server_response_reader server_context::get_response_reader() {
    return server_response_reader(impl->queue_tasks, impl->queue_results, 1);
}

server_context_meta server_context::get_meta() const {
    return impl->get_meta();
}

void server_context::set_state_callback(std::function<void(server_state, const json &)> callback) {
    impl->callback_state = std::move(callback);
    impl->queue_tasks.on_sleeping_state([this](bool s) {
        if (s) {
            impl->callback_state(SERVER_STATE_SLEEPING, json());
        }
    });
}

server_queue & server_context::queue_tasks() {
    return impl->queue_tasks;
}

server_response & server_context::queue_results() {
    return impl->queue_results;
}
