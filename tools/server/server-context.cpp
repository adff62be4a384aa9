// The server context: model load and sleep, task dispatch to slots, results sent to readers, and the
// public face over its state.

#include "server-context-impl.h"
#include "server-chat.h"
#include "server-context-embd.h"

// While sleeping, the model has been torn down already by handle_sleeping_state, so destroy runs
// here just for a context that is awake, including one whose reload failed.
server_context_impl::~server_context_impl() {
    if (!sleeping) {
        destroy();
    }
}

// Runs during loading with the address of progress_text as user_data, and forwards the stage and
// fraction to callback_state. It reports at most about once per 200 ms: after a report at 1000 ms,
// one at 1150 ms is dropped and one at 1200 ms goes out. A value of 1.0 or more skips the limit,
// so the end of a stage is reported however soon it follows.
bool server_context_impl::load_progress_callback(float progress, void * user_data) {
    auto * d = (server_load_progress *) user_data;
    ZARN_ASSERT(d);
    const int64_t now = zarn_time_ms();
    if (progress >= 1.0f || d->t_last_ms == 0 || now - d->t_last_ms >= 200) {
        // Zero means that nothing has been reported yet, which is why load_model sets the time
        // back to 0 before its own first call.
        d->t_last_ms = now;
        d->ctx->callback_state(SERVER_STATE_LOADING, json{
                                                          { "stages", d->stages },
                                                          { "current", d->stage },
                                                          { "value", (double) progress },
                                                      });
    }
    // The return value is the same on each path: a progress report never asks the loader to stop.
    return true;
}

// Serves both the first load and the reload after sleep, told apart by the sleeping flag read on
// entry. The steps build on each other: contexts first, then drafting, vocabulary and projector,
// then the slots that hold the context pointers. A false return may leave some of this loaded; on
// a wake, handle_sleeping_state clears it with destroy.
bool server_context_impl::load_model(common_params & params) {
    const bool waking = sleeping;

    // Work goes on in the member copy, because later steps switch off options that the model or
    // context cannot support. The caller's params receive the adjusted values near the end, so a
    // load that fails before that leaves them as they were.
    params_base = params;

    // one output per sequence and step unless embeddings are asked for
    params_base.n_outputs_max = params_base.batch_size;
    // With batch_size 2048 and n_parallel 4 the limit drops from 2048 to 4; with batch_size 2 and
    // n_parallel 4 it is 2. Embedding mode, or a pooling value other than -1 and 0, keeps the full
    // batch size, since there more than one token of a sequence may need an output.
    if (!params_base.embedding && (params_base.pooling == -1 || params_base.pooling == 0)) {
        params_base.n_outputs_max = std::max(1, std::min(params_base.batch_size, params_base.n_parallel));
    }
    // a slot verifies its sampled token and its draft in one step
    params_base.n_outputs_max = std::max(params_base.n_outputs_max, server_speculative::n_outputs_needed(params_base));

    progress_text.stages    = { "text_model" };
    progress_text.t_last_ms = 0;
    load_progress_callback(0.0f, &progress_text);

    SRV_INF("loading model '%s'\n", params_base.model.path.c_str());
    SRV_DET("local path '%s'\n", params_base.model.path.c_str());

    // The callback gets a pointer to a member and not to a local, so the pointer stays valid for
    // as long as this object exists, even though params_base keeps a copy of it after the load.
    params_base.load_progress_callback           = load_progress_callback;
    params_base.load_progress_callback_user_data = &progress_text;

    init_result = common_init_from_params(params_base);
    // Both are plain pointers into what init_result owns. They go stale when init_result is reset,
    // which is why destroy sets them to null in the same place.
    model_tgt   = init_result->model();
    ctx_tgt     = init_result->context();

    if (model_tgt == nullptr) {
        SRV_ERR("failed to load model, '%s'\n", params_base.model.path.c_str());
        return false;
    }
    if (ctx_tgt == nullptr) {
        SRV_ERR("failed to create_context with model '%s'\n", params_base.model.path.c_str());
        return false;
    }
    if (params_base.lora_init_without_apply) {
        // every batch applies its slot's adapter scales: loaded but not applied means scale 0 until set
        for (common_adapter_lora_info & la : params_base.lora) {
            la.scale = 0.0f;
        }
    }

    // measured before drafting is set up: a context that cannot drop a tail gets no drafts
    seq_rm_tgt = common_context_can_seq_rm(ctx_tgt);
    // Three outcomes: no removal means no drafting at all, full removal means drafting with
    // checkpoints, and anything else loads drafting without a notice. Having no drafting is not a
    // failure, but a drafting setup that fails to load ends the whole load.
    if (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_NO) {
        SRV_WRN("%s", "speculative decoding not supported by this context\n");
        speculative.reset();
    } else {
        if (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL) {
            SRV_DET("%s", "speculative decoding will use checkpoints\n");
        }
        if (!speculative.load(params_base, model_tgt, ctx_tgt)) {
            return false;
        }
    }
    // 0 stands for the case without a draft context. Rows are kept just when the draft context can
    // remove part of a sequence, so both values must be worked out after speculative.load has
    // created that context.
    seq_rm_dft = speculative.ctx_dft ? common_context_can_seq_rm(speculative.ctx_dft) : 0;
    speculative.keep_rows = seq_rm_dft == COMMON_CONTEXT_SEQ_RM_TYPE_PART;

    vocab         = vomba_model_get_vocab(model_tgt);
    n_ctx         = (int32_t) vomba_n_ctx(ctx_tgt);
    add_bos_token = vomba_vocab_get_add_bos(vocab);

    // Must follow the creation of the text model, which the projector is loaded against, and come
    // before the params are handed back, because it can turn context_shift off.
    if (!load_mmproj()) {
        return false;
    }

    vomba_memory_t mem = vomba_get_memory(ctx_tgt);
    // Context shift and cache reuse both need a memory whose positions can be moved. A context
    // without any memory is treated like one that cannot shift: both options are turned off with a
    // warning and loading continues.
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

    // the context holds one encoder output at a time: an encoder-decoder serves one slot
    if (vomba_model_has_encoder(model_tgt) && vomba_model_has_decoder(model_tgt) && params_base.n_parallel > 1) {
        SRV_WRN("an encoder-decoder model serves one slot at a time: n_parallel %d -> 1\n", params_base.n_parallel);
        params_base.n_parallel = 1;
    }

    // A value of 0 means that no sliding window has to be considered, either because the model has
    // none or because the full-size cache was asked for. This must come after the check above,
    // which may have cleared swa_full.
    n_swa                  = params_base.swa_full ? 0 : vomba_model_n_swa(model_tgt);
    slot_prompt_similarity = params_base.slot_prompt_similarity;

    int32_t n_ctx_slot = (int32_t) vomba_n_ctx_seq(ctx_tgt);
    // A slot is never given more room than the model was trained on: with 8192 tokens per sequence
    // and a training context of 4096, each slot gets 4096.
    if (n_ctx_slot > vomba_model_n_ctx_train(model_tgt)) {
        SRV_WRN("the slot context (%d) exceeds the training context of the model (%d) - capping\n", n_ctx_slot,
                vomba_model_n_ctx_train(model_tgt));
        n_ctx_slot = vomba_model_n_ctx_train(model_tgt);
    }

    slots.clear();

    SRV_INF("initializing, n_slots = %d, n_ctx_slot = %d, kv_unified = '%s'\n", params_base.n_parallel, n_ctx_slot,
            params_base.kv_unified ? "true" : "false");

    // Slot ids equal their index in the vector. The rest of the class relies on this when it uses
    // a requested id as an index, and the same id also names the slot's sequence when a sampler is
    // attached to the context.
    for (int i = 0; i < params_base.n_parallel; i++) {
        server_slot slot;
        slot.id      = i;
        slot.ctx_tgt = ctx_tgt;
        slot.ctx_dft = speculative.ctx_dft;
        slot.n_ctx   = n_ctx_slot;
        SLT_DET(slot, "new slot, n_ctx = %d\n", slot.n_ctx);
        // The lambda captures the server and takes the id as an argument, not the address of the
        // local slot, which is moved into the vector a few lines below. When a slot is released,
        // this gives a task that was deferred for lack of a slot its chance to run.
        slot.callback_on_release = [this](int32_t id_slot) { queue_tasks.pop_deferred_task(id_slot); };
        slot.reset();
        // Elsewhere raw pointers to the elements are handed around, such as those from
        // get_available_slot and get_free_slots. They hold as long as the vector is changed just
        // here and in destroy, never while a task is being dispatched.
        slots.push_back(std::move(slot));
    }

    auto read_env = [](const char * name, int32_t & out) {
        const char * v = std::getenv(name);
        // A variable that is unset, or whose text does not start with a number, gives 0, which
        // means off. The value is assigned in either case, so a wake reads the environment afresh.
        out            = v ? std::atoi(v) : 0;
        if (out != 0) {
            SRV_WRN("%s = %d\n", name, out);
        }
    };
    read_env("VOMBA_TRACE", vomba_trace);
    read_env("VOMBA_SERVER_SLOTS_DEBUG", slots_debug);

    // The batch has room for at least one token per slot even if the context's batch size is
    // smaller: with a batch size of 2 and 4 slots it holds 4.
    batch.init(std::max((int32_t) vomba_n_batch(ctx_tgt), params_base.n_parallel), vomba_model_n_embd_inp(model_tgt));

    // The setting has three meanings: 0 turns the cache off, a negative value removes the limit,
    // and a positive value is a size in MiB. As this runs on a wake too, the cache is built anew
    // then and prompts saved before the sleep are gone.
    if (params_base.cache_ram != 0) {
        if (params_base.cache_ram < 0) {
            SRV_DET("prompt cache is enabled, size limit: %s\n", "no limit");
        } else {
            SRV_DET("prompt cache is enabled, size limit: %d MiB\n", params_base.cache_ram);
        }
        SRV_DET("%s", "use `--cache-ram 0` to disable the prompt cache\n");
        // The cache takes its limit in bytes, with 0 for no limit, so a negative setting is mapped
        // to 0 and 8 MiB becomes 8388608. The cast comes before the multiplication; in 32 bits a
        // setting of 4096 MiB would already overflow.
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

    // The public name comes from the first source that is set: an alias, the repository, the URL,
    // and last the bare file name of the model path, so that directories do not show up in the
    // name.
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

    // Hands the effective values back, with unsupported options already off and n_parallel
    // possibly lowered to 1.
    params = params_base;

    // On a wake the queue handlers, the templates and the metrics start time from the first load
    // are still in place, so init is skipped. It would also abort there, because it asserts that
    // the server is not sleeping.
    if (waking) {
        callback_state(SERVER_STATE_READY, json());
        return true;
    }
    return init();
}

// The one-time part of the first load: it connects the task queue to this object, then prepares
// the UI settings and the chat parameters. It needs the model and context in place. A false return
// makes load_model fail as well.
bool server_context_impl::init() {
    ZARN_ASSERT(ctx_tgt != nullptr);
    ZARN_ASSERT(model_tgt != nullptr);
    ZARN_ASSERT(!sleeping);

    queue_tasks.on_new_task([this](server_task && task) {
        // The id is copied first because the task is moved into the call, and the error answer in
        // the catch block still needs it.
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

    // Saving idle slots needs a place to save them to, so without a prompt cache the option is
    // switched off with a warning and startup goes on.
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
            // Text that is not valid JSON stops the startup, while an empty setting skips the step
            // and leaves ui_settings untouched.
            ui_settings = json::parse(params_base.ui_config);
        } catch (const std::exception & e) {
            SRV_ERR("%s: failed to parse UI config: %s\n", "init", e.what());
            return false;
        }
    }

    // the chat templates once, at the first load; a wake reloads the same files
    if (!chat_params.tmpls) {
        try {
            chat_params.tmpls = common_chat_templates_init(model_tgt, params_base.chat_template);
            SRV_DET("%s: chat template, example_format: '%s'\n", "init",
                    common_chat_format_example(chat_params.tmpls.get(), params_base.jinja,
                                               params_base.chat_template_kwargs)
                        .c_str());
        } catch (const std::exception & e) {
            SRV_ERR("%s: chat template parsing error: %s\n", "init", e.what());
            SRV_ERR("%s: please consider disabling jinja via --no-jinja, or use a custom chat template via "
                    "--chat-template\n", "init");
            SRV_ERR("%s: for example: --no-jinja --chat-template chatml\n", "init");
            // Resetting the pointer matters because a non-null value is what marks the templates
            // as loaded, both in the check above and in get_meta.
            chat_params.tmpls.reset();
            return false;
        }
    }
    chat_params.use_jinja                = params_base.jinja;
    chat_params.prefill_assistant        = params_base.prefill_assistant;
    chat_params.reasoning_format         = (common_reasoning_format) params_base.reasoning_format;
    chat_params.chat_template_kwargs     = params_base.chat_template_kwargs;
    // Thinking starts as off and is turned on after three conditions hold: jinja is in use,
    // reasoning is not set to 0, and the template itself reports support. An exception from the
    // probe leaves it off.
    chat_params.enable_thinking = false;
    if (params_base.jinja && params_base.reasoning != 0) {
        try {
            chat_params.enable_thinking = common_chat_templates_support_enable_thinking(chat_params.tmpls.get());
        } catch (const std::exception & e) {
            // nothing in a template ends the process: it answers without thinking instead
            SRV_WRN("%s: the chat template fails on a plain conversation: %s\n", "init", e.what());
        }
    }
    chat_params.reasoning_budget         = params_base.sampling.reasoning_budget_tokens;
    chat_params.reasoning_budget_message = params_base.sampling.reasoning_budget_message;
    chat_params.media_path               = params_base.media_path;
    chat_params.skip_chat_parsing        = params_base.skip_chat_parsing;
    return true;
}

// Loads the optional image and audio projector. Having none configured, or having it disabled,
// counts as success; false is returned just when a configured projector cannot be loaded.
bool server_context_impl::load_mmproj() {
    // Cleared before the early return, so that a load without a projector does not keep the
    // abilities of an earlier one.
    chat_params.allow_image = false;
    chat_params.allow_audio = false;
    if (params_base.mmproj.path.empty() || params_base.no_mmproj) {
        return true;
    }
    mtmd_context_params mp = mtmd_context_params_default();
    mp.use_gpu             = params_base.mmproj_offload;
    // A thread count of 0 or less means that none was chosen, and 4 is used in its place.
    mp.n_threads           = params_base.cpu_params.n_threads > 0 ? params_base.cpu_params.n_threads : 4;
    mp.media_marker        = get_media_marker().c_str();
    mp.image_min_tokens    = params_base.image_min_tokens;
    mp.image_max_tokens    = params_base.image_max_tokens;
    mp.batch_max_tokens    = params_base.mtmd_batch_max_tokens;
    mp.warmup              = params_base.warmup;
    SRV_INF("loading multimodal projector '%s'\n", params_base.mmproj.path.c_str());
    mctx = mtmd_init_from_file(params_base.mmproj.path.c_str(), model_tgt, &mp);
    if (mctx == nullptr) {
        SRV_ERR("failed to load multimodal projector '%s'\n", params_base.mmproj.path.c_str());
        return false;
    }
    chat_params.allow_image = mtmd_support_vision(mctx);
    chat_params.allow_audio = mtmd_support_audio(mctx);
    if (params_base.context_shift) {
        SRV_WRN("%s", "context shift is disabled with a multimodal projector\n");
        params_base.context_shift = false;
    }
    return true;
}

// Puts the model to sleep by freeing it, or wakes it by loading it again. A call with the state
// already in force does nothing, so neither step runs twice in a row.
void server_context_impl::handle_sleeping_state(bool new_state) {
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
        // Overwritten on each wake, so a later successful reload ends the state in which
        // process_single_task turns tasks away.
        reload_failed   = !load_model(p);
        if (reload_failed) {
            SRV_ERR("%s", "failed to reload model after sleeping\n");
            // A failed load can stop after the model, the context or the drafting was created.
            // Clearing it all leaves ctx_tgt null, which process_single_task tests together with
            // reload_failed.
            destroy();
        }
    }
    // Set last, because load_model reads the old value to see that it is waking; changed earlier,
    // a reload would go through init again. After a failed reload the server also counts as awake,
    // so a later sleep and wake can try once more.
    sleeping = new_state;
}

// Frees in reverse order of dependence: slots hold pointers to both contexts, the projector and
// the drafting were set up from the text model, and init_result owns that model and its context.
// Resetting init_result earlier would leave the others with dangling pointers. The queues, the
// chat parameters and params_base survive for the next load.
void server_context_impl::destroy() {
    slots.clear();
    mtmd_free(mctx); // it borrows the text model's vocabulary
    mctx = nullptr;
    speculative.reset();
    init_result.reset();
    ctx_tgt   = nullptr;
    model_tgt = nullptr;
}

// Answers a task that has no slot, or none yet, with nothing but its id. For a task already
// running in a slot, send_error_slot adds the index and the token counts.
void server_context_impl::send_error(int32_t id_task, const std::string & msg, error_type type) {
    auto res      = std::make_unique<server_task_result_error>();
    res->id       = id_task;
    res->err_msg  = msg;
    res->err_type = type;
    queue_results.send(std::move(res));
}

// Entry point for each task taken from the queue. A task ends in one of three ways here: it is
// answered at once, handed to a slot that answers later, or put back with defer until a slot is
// released. Exceptions are turned into an error answer by the handler set in init.
void server_context_impl::process_single_task(server_task && task) {
    // After a failed reload there are no slots and no context, so each kind of task is refused
    // here before a handler can touch them.
    if (reload_failed && ctx_tgt == nullptr) {
        send_error(task.id, "failed to reload model after sleeping", ERROR_TYPE_UNAVAILABLE);
        return;
    }
    switch (task.type) {
        // The slot is found by the id of the task it runs, not by slot number. If no slot runs
        // that task, nothing happens, and in neither case does this branch send a result.
        // Releasing the slot also lets a deferred task move up.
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
                res->slots_data.push_back(slot.to_json(slots_debug == 0));
            }
            res->n_tasks_deferred = (int32_t) queue_tasks.n_deferred();
            // Assigns just the counter part of the result, leaving the slot counts and data filled
            // in above as they are. The copy is taken before the reset, so the answer still shows
            // the bucket that is about to be cleared.
            static_cast<server_metrics_counters &>(*res) = metrics;
            if (task.metrics_reset_bucket) {
                metrics.reset_bucket();
            }
            queue_results.send(std::move(res));
            break;
        }
        case SERVER_TASK_TYPE_COMPLETION:
        case SERVER_TASK_TYPE_INFILL:
        case SERVER_TASK_TYPE_EMBEDDING:
        case SERVER_TASK_TYPE_RERANK:
            dispatch_inference(std::move(task));
            break;
        case SERVER_TASK_TYPE_SLOT_SAVE:
        case SERVER_TASK_TYPE_SLOT_RESTORE:
        case SERVER_TASK_TYPE_SLOT_ERASE:
            // A false return means that the slot was busy and nothing was answered, so the task is
            // kept for later. Otherwise the action itself has dealt with the result.
            if (!server_slot_file_action(task, slots, ctx_tgt, queue_results)) {
                SRV_DBG("requested slot is unavailable, defer task, id_task = %d\n", task.id);
                queue_tasks.defer(std::move(task));
            }
            break;
        case SERVER_TASK_TYPE_GET_LORA:
        case SERVER_TASK_TYPE_SET_LORA:
            server_lora_task(task, params_base.lora, vocab, queue_results);
            break;
        case SERVER_TASK_TYPE_CONTROL:
            process_control(task);
            break;
        default:
            send_error(task.id, "this request is not supported by this server yet", ERROR_TYPE_NOT_SUPPORTED);
            break;
    }
}

// Acts on a completion that is still being generated, found by its public completion id. One
// result goes back whatever happens: a message says why nothing was done, and success is set just
// when the end of reasoning was really forced.
void server_context_impl::process_control(const server_task & task) {
    auto res          = std::make_unique<server_task_result_control>();
    res->id           = task.id;
    const auto & id   = task.params.control_cmpl_id;
    server_slot * tgt = nullptr;
    for (auto & slot : slots) {
        // The empty id is excluded because slots whose task has no completion id would otherwise
        // match it.
        if (!id.empty() && slot.is_processing() && slot.task && slot.task->params.oaicompat_cmpl_id == id) {
            tgt = &slot;
            break;
        }
    }
    if (tgt == nullptr) {
        SRV_WRN("control %s on unknown completion id=%s, no live slot\n", task.params.control_action.c_str(), id.c_str());
        res->message = "no active completion for this id";
    } else if (task.params.control_action != "reasoning_end") {
        // The order of the tests matters: the slot's task is read just after a live slot was
        // found, and the sampler is touched just if this completion was started with reasoning
        // control enabled.
        res->message = "unknown control action";
    } else if (!tgt->task->params.sampling.reasoning_budget_always) {
        res->message = "reasoning control not enabled for this completion";
    } else {
        common_sampler_reasoning_budget_force(tgt->smpl.get());
        res->success = true;
    }
    queue_results.send(std::move(res));
}

// Finds a slot for an inference task and starts it there, or defers the task. When a launch fails,
// the client has already been told by launch_slot_with_task, so the failure is just logged here
// and no second error is sent.
void server_context_impl::dispatch_inference(server_task && task) {
    // slot numbers are taken as given: a number past the slots would name another slot
    if (task.id_slot < -1 || task.id_slot >= (int32_t) slots.size()) {
        send_error(task.id, "Invalid slot ID", ERROR_TYPE_INVALID_REQUEST);
        return;
    }
    server_slot * slot = get_available_slot(task);
    if (slot == nullptr) {
        SRV_DBG("no slot is available, defer task, id_task = %d\n", task.id);
        queue_tasks.defer(std::move(task));
        return;
    }
    // This happens when the task names its slot: the slot is then returned without a look at
    // whether it is busy. A slot chosen by the search is idle.
    if (slot->is_processing()) {
        SRV_DBG("requested slot is unavailable, defer task, id_task = %d\n", task.id);
        queue_tasks.defer(std::move(task));
        return;
    }
    if (task.is_parent()) {
        // every choice of the request gets its own slot, all at once, or the request waits
        std::vector<server_slot *> free = get_free_slots(task.child_tasks.size(), slot->id);
        if (free.size() < task.child_tasks.size()) {
            SRV_DBG("not enough free slots for child tasks, n_free = %zu, n_children = %zu, defer task, id_task = %d\n",
                    free.size(), task.child_tasks.size(), task.id);
            queue_tasks.defer(std::move(task));
            return;
        }
        const int32_t id_task = task.id;
        if (!launch_slots_with_parent_task(*slot, free, std::move(task))) {
            SRV_ERR("failed to launch slot with parent task, id_task = %d\n", id_task);
            return;
        }
    } else {
        const int32_t id_task = task.id;
        if (!launch_slot_with_task(*slot, std::move(task))) {
            SRV_ERR("failed to launch slot with task, id_task = %d\n", id_task);
            return;
        }
    }
    // Done after the launch, so that the slots just started count as processing and are passed
    // over. The others save their prompts, and the cache is trimmed after each prompt that was
    // really added. With a unified cache they are emptied too, which frees the shared room for the
    // new task.
    if (params_base.cache_idle_slots && prompt_cache) {
        for (auto & other : slots) {
            if (other.is_processing() || other.prompt.tokens.empty()) continue;
            if (other.prompt_save(*prompt_cache)) {
                prompt_cache->update();
            }
            if (params_base.kv_unified) {
                other.prompt_clear();
            }
        }
    }
}

// Picks a slot in this order: the one named by the task, the idle one whose cached prompt best
// matches the new prompt, or the idle one unused for longest. Null means that all slots are busy.
// The last step may also exchange the slot's cached prompt for a better one from the prompt cache.
server_slot * server_context_impl::get_available_slot(const server_task & task) {
    server_slot * ret = nullptr;
    if (task.id_slot != -1) {
        ret = &slots[task.id_slot];
        SRV_DET("selected slot by id (%d)\n", task.id_slot);
        return ret;
    }
    if (slot_prompt_similarity != 0.0f) {
        float best = 0.0f;
        for (auto & slot : slots) {
            if (slot.is_processing() || slot.prompt.tokens.empty()) continue;
            const size_t lcp = slot.prompt.tokens.get_common_prefix(task.tokens);
            // The share of the new prompt that the slot already holds: 80 common tokens of a
            // 100-token prompt give 0.8. An empty prompt gives 0 and so can match no slot.
            const float  sim = task.tokens.empty() ? 0.0f : (float) lcp / (float) task.tokens.size();
            if (sim > best && sim > slot_prompt_similarity) {
                best = sim;
                ret  = &slot;
            }
        }
        if (ret != nullptr) {
            // The share of the slot's cached prompt that would survive. In the same example with
            // 400 cached tokens it is 0.8 * 100 / 400 = 0.2. Below one half the slot is still
            // chosen, but control goes on to the prompt cache step, which saves the long prompt
            // before most of it is cut away.
            const float f_keep = best * (float) task.tokens.size() / (float) ret->prompt.tokens.size();
            SRV_DET("selected slot by LCP similarity, f_sim_best = %.3f (> %.3f thold), f_keep = %.3f\n", best,
                    slot_prompt_similarity, f_keep);
            if (f_keep >= 0.5f) {
                return ret;
            }
        }
    }
    if (ret == nullptr) {
        int64_t t_last = -1;
        for (auto & slot : slots) {
            if (slot.is_processing()) continue;
            // On a tie the later slot wins: last uses of 5, 3 and 3 pick the third slot. The null
            // test makes the first idle slot a candidate whatever its time is.
            if (ret == nullptr || slot.t_last_used <= t_last) {
                t_last = slot.t_last_used;
                ret    = &slot;
            }
        }
        if (ret == nullptr) {
            return nullptr;
        }
        SRV_DET("selected slot by LRU, t_last = %lld\n", (long long) t_last);
    }
    // Limited to plain completions. A slot named by id, or one that keeps at least half of its
    // prompt, has already been returned above and does not pay for this exchange.
    if (prompt_cache && task.type == SERVER_TASK_TYPE_COMPLETION && !ret->is_processing()) {
        const int64_t t0 = zarn_time_us();
        // The slot's current prompt is saved before the load, because the load may replace both
        // the token list and the state of the slot's sequence.
        ret->prompt_save(*prompt_cache);
        if (!prompt_cache->load(ret->prompt, task.tokens, ctx_tgt, speculative.ctx_dft, ret->id)) {
            SRV_WRN("%s", "failed to load prompt from cache\n");
            // After a failed load the slot's tokens can no longer be trusted to match the context,
            // so the slot starts empty and the whole prompt is computed.
            ret->prompt_clear();
        }
        prompt_cache->update();
        SRV_DET("prompt cache update took %.2f ms\n", (zarn_time_us() - t0) / 1000.0);
    }
    return ret;
}

// Returns at most n idle slots, fewer if there are not enough, and it does not reserve them. The
// upper limit is what lets the caller rely on exactly one slot per child after its size check.
std::vector<server_slot *> server_context_impl::get_free_slots(size_t n, int32_t id_exclude) {
    std::vector<server_slot *> free;
    for (auto & slot : slots) {
        if (free.size() >= n) break;
        if (!slot.is_processing() && slot.id != id_exclude) {
            free.push_back(&slot);
        }
    }
    return free;
}

// Starts one slot per child and then the parent. The caller must have found the slots idle and
// matched their number to the children, which the assertions repeat.
bool server_context_impl::launch_slots_with_parent_task(server_slot & parent_slot, const std::vector<server_slot *> & child_slots,
                                   server_task && parent_task) {
    ZARN_ASSERT(!parent_slot.is_processing());
    ZARN_ASSERT(parent_task.is_parent());
    ZARN_ASSERT(child_slots.size() == parent_task.child_tasks.size());
    SRV_DET("launching slots for parent task id_task = %d with %zu child tasks\n", parent_task.id,
            parent_task.child_tasks.size());
    // Children go first because their tasks are stored inside the parent task, and moving the
    // parent into its slot would take them along. They do not compute at once: as children they
    // enter a waiting state.
    for (size_t i = 0; i < child_slots.size(); ++i) {
        const int32_t id_child = parent_task.child_tasks[i].id;
        if (!launch_slot_with_task(*child_slots[i], std::move(parent_task.child_tasks[i]))) {
            SRV_ERR("failed to launch slot with child task, id_task = %d\n", id_child);
            return false;
        }
    }
    const int32_t id_task = parent_task.id;
    if (!launch_slot_with_task(parent_slot, std::move(parent_task))) {
        SRV_ERR("failed to launch slot with task, id_task = %d\n", id_task);
        return false;
    }
    return true;
}

// Checks the task, prepares adapters and sampler, and moves the task into the slot. Each false
// return has sent an error to the client beforehand, so callers must not send another. On success
// the slot owns the task and its state is no longer idle.
bool server_context_impl::launch_slot_with_task(server_slot & slot, server_task && task) {
    if (!task.tokens.validate(ctx_tgt)) {
        send_error(task.id, "Prompt contains invalid tokens", ERROR_TYPE_INVALID_REQUEST);
        return false;
    }
    // the task's scales over the server's adapter list; an id naming no adapter is the client's error
    std::vector<common_adapter_lora_info> lora = params_base.lora;
    // Once a task names an adapter, those it does not name are off. With server scales of 1.0 and
    // 0.5, a task asking for adapter 1 at 0.8 runs with 0.0 and 0.8; a task that names none keeps
    // 1.0 and 0.5.
    if (!task.params.lora.empty()) {
        for (common_adapter_lora_info & la : lora) {
            la.scale = 0.0f;
        }
        for (const auto & [id, scale] : task.params.lora) {
            if (id < 0 || (size_t) id >= lora.size()) {
                send_error(task.id, "Invalid lora adapter id " + std::to_string(id), ERROR_TYPE_INVALID_REQUEST);
                return false;
            }
            lora[(size_t) id].scale = scale;
        }
    }
    // Compared now, while slot.lora still describes the adapters that the cached prompt was
    // computed with.
    const bool lora_changed = !server_lora_equal(slot.lora, lora);
    // These tasks produce no sampled tokens, so they need no sampler and return before the
    // invocation search.
    if (task.type == SERVER_TASK_TYPE_EMBEDDING || task.type == SERVER_TASK_TYPE_RERANK) {
        slot.reset();
        // the context must not keep a chain that is freed here
        vomba_set_sampler(ctx_tgt, slot.id, nullptr);
        slot.smpl.reset();
        slot.lora  = std::move(lora);
        slot.task  = std::make_unique<server_task>(std::move(task));
        slot.state = SLOT_STATE_STARTED;
        return true;
    }
    // Detached first, since the next step replaces the old chain, which the context may still
    // point to.
    vomba_set_sampler(ctx_tgt, slot.id, nullptr);
    try {
        // A sampler setup that throws, for example on parameters it does not accept, is reported
        // as the client's error and the slot is not started.
        slot.smpl.reset(common_sampler_init(model_tgt, task.params.sampling, (int) vomba_n_ctx(ctx_tgt)));
    } catch (const std::exception & e) {
        send_error(task.id, std::string("Failed to initialize samplers: ") + e.what(), ERROR_TYPE_INVALID_REQUEST);
        return false;
    }
    if (!slot.smpl) {
        send_error(task.id, "Failed to initialize samplers", ERROR_TYPE_INVALID_REQUEST);
        return false;
    }
    {
        // the slot's chain runs inside the graph when asked for, unless probabilities of the whole
        // vocabulary are wanted or a draft is verified (several outputs of one sequence)
        const common_params_sampling & sp = task.params.sampling;
        // Asking for 5 probabilities from before sampling keeps the chain out of the graph, while
        // the same request with post_sampling_probs allows it. Passing null leaves sampling to the
        // slot's own chain outside the graph.
        const bool use_graph = (task.params.post_sampling_probs || sp.n_probs <= 0) && sp.backend_sampling &&
                               slot.ctx_dft == nullptr && !speculative.enabled();
        vomba_set_sampler(ctx_tgt, slot.id, use_graph ? common_sampler_get(slot.smpl.get()) : nullptr);
    }
    int32_t alora_start = -1;
    if (server_lora_all_alora(lora)) {
        const std::vector<size_t> enabled = server_lora_enabled_ids(lora);
        if (enabled.size() > 1) {
            send_error(task.id, "Cannot run multiple aLoRAs in a single request", ERROR_TYPE_INVALID_REQUEST);
            return false;
        }
        // the last occurrence of the invocation tokens in the prompt
        const size_t        id    = enabled[0];
        const uint64_t      n_inv = vomba_adapter_get_alora_n_invocation_tokens(lora[id].ptr);
        const vomba_token * inv   = vomba_adapter_get_alora_invocation_tokens(lora[id].ptr);
        int64_t             j     = (int64_t) n_inv - 1;
        for (int64_t i = (int64_t) task.tokens.size() - 1; i >= 0; --i) {
            if (task.tokens[(size_t) i] == inv[j]) {
                if (j == 0) {
                    alora_start = (int32_t) i;
                    break;
                }
                --j;
            } else {
                j = (int64_t) n_inv - 1;
            }
        }
        // A start that is still -1 means that no invocation was found. The request is then served
        // with this adapter at scale 0 instead of being refused.
        if (alora_start < 0) {
            SRV_DBG("alora %zu requested, but not found. deactivating\n", id);
            lora[id].scale = 0.0f;
        } else {
            SRV_DBG("alora %zu activated starting at %d\n", id, alora_start);
        }
    }
    // Comes after the last check that can refuse the task. From here on nothing returns false, and
    // the slot is filled step by step for the new task.
    slot.reset();
    // An empty slot.lora means that the slot has no earlier adapter list to compare with, so there
    // is nothing to clear on that account.
    if (lora_changed && !slot.lora.empty()) {
        if (server_lora_should_clear_cache(slot.lora, lora)) {
            // the cached prompt was computed with other adapters
            SLT_INF(slot, "clearing cache for lora change. %zu loras -> %zu loras\n", slot.lora.size(),
                    task.params.lora.size());
            slot.prompt_clear();
        } else {
            SLT_INF(slot, "keeping cache for alora. %zu target loras\n", server_lora_enabled_ids(lora).size());
        }
    }
    slot.lora                   = std::move(lora);
    slot.alora_invocation_start = alora_start;
    slot.task  = std::make_unique<server_task>(std::move(task));
    // Read through slot.task, because the argument was moved from on the line above. A child waits
    // for its parent, while a parent or single task can start on its prompt.
    slot.state = slot.task->is_child() ? SLOT_STATE_WAIT_OTHER : SLOT_STATE_STARTED;
    return true;
}

// Must be called while the slot still has its task, so before release. The prompt length and the
// slot's context size go along, so an answer about a prompt that does not fit can name both
// numbers.
void server_context_impl::send_error_slot(server_slot & slot, const std::string & msg, error_type type) {
    auto res             = std::make_unique<server_task_result_error>();
    res->id              = slot.task->id;
    res->index           = slot.task->index;
    res->err_msg         = msg;
    res->err_type        = type;
    res->n_prompt_tokens = (int32_t) slot.task->tokens.size();
    res->n_ctx           = slot.n_ctx;
    queue_results.send(std::move(res));
}

// Sends one chunk of a running completion: new text, prompt progress, or an empty chunk, depending
// on the flags. The result copies what it needs from the slot and task, so the slot can go on or
// be released right after.
void server_context_impl::send_partial(server_slot & slot, const completion_token_output & tkn, bool is_progress,
                  bool is_empty) {
    auto res = std::make_unique<server_task_result_cmpl_partial>();
    res->id    = slot.task->id;
    res->index = slot.task->index;
    if (is_progress) {
        res->is_progress        = true;
        res->progress.total     = (int32_t) slot.task->tokens.size();
        res->progress.cache     = slot.n_prompt_tokens_cache;
        // Counts the tokens now in the slot's prompt, including those reused from the cache, so
        // clients can subtract the cached number to see the work really done.
        res->progress.processed = (int32_t) slot.prompt.tokens.size();
        res->progress.time_ms   = (zarn_time_us() - slot.t_start_process_prompt) / 1000;
    }
    if (is_empty) {
        res->is_empty = true;
    } else {
        res->content = tkn.text_to_send;
        res->tokens  = { tkn.tok };
    }
    res->n_decoded             = slot.n_decoded;
    res->n_prompt_tokens       = (int32_t) slot.task->tokens.size();
    res->n_prompt_tokens_cache = slot.n_prompt_tokens_cache;
    res->post_sampling_probs   = slot.task->params.post_sampling_probs;
    res->verbose               = slot.task->params.verbose;
    res->res_type              = slot.task->params.res_type;
    res->oaicompat_model       = slot.task->params.oaicompat_model;
    res->oaicompat_cmpl_id     = slot.task->params.oaicompat_cmpl_id;
    if (slot.task->params.sampling.n_probs > 0) {
        res->prob_output = tkn;
        // the chunk's text has been counted as sent already
        res->text_offset = slot.n_sent_text >= tkn.text_to_send.size() ? slot.n_sent_text - tkn.text_to_send.size() : 0;
    }
    // Timings go with a chunk when the slot has reached a stop, or with each chunk if the request
    // asked for that.
    if (slot.stop != STOP_TYPE_NONE || slot.task->params.timings_per_token) {
        res->timings = slot.get_timings();
    }
    queue_results.send(std::move(res));
}

void server_context_impl::send_progress(server_slot & slot) {
    completion_token_output none;
    none.tok = 0;
    send_partial(slot, none, true);
}

// Sends the closing result with totals, stop reason and timings. It reads the task and the
// generated text from the slot, so it too must run before the slot is released.
void server_context_impl::send_final(server_slot & slot) {
    auto res                   = std::make_unique<server_task_result_cmpl_final>();
    const auto & p             = slot.task->params;
    res->id                    = slot.task->id;
    res->id_slot               = slot.id;
    res->index                 = slot.task->index;
    // A streaming client has received text and tokens in its chunks, so they are left out here and
    // not delivered twice.
    res->content               = p.stream ? "" : slot.generated_text;
    res->tokens                = p.stream ? std::vector<vomba_token>() : slot.generated_tokens;
    res->stream                = p.stream;
    res->include_usage         = p.include_usage;
    res->timings               = slot.get_timings();
    res->prompt                = slot.task->tokens.detokenize(ctx_tgt, true);
    res->response_fields       = p.response_fields;
    res->truncated             = slot.truncated;
    res->n_decoded             = slot.n_decoded;
    res->n_prompt_tokens       = (int32_t) slot.task->tokens.size();
    res->n_prompt_tokens_cache = slot.n_prompt_tokens_cache;
    res->n_tokens_cached       = (int32_t) slot.prompt.tokens.size();
    res->has_new_line          = slot.has_new_line;
    res->stopping_word         = slot.stopping_word;
    res->stop                  = slot.stop;
    res->post_sampling_probs   = p.post_sampling_probs;
    if (p.sampling.n_probs > 0) {
        res->probs_output = slot.generated_token_probs;
        if (!p.stream && slot.stop == STOP_TYPE_WORD) {
            // the stop string is not part of the answer, nor are the records of its tokens
            const size_t n_stop = common_tokenize(ctx_tgt, slot.stopping_word, false, false).size();
            // With 10 records and a stop word of 2 tokens, 8 records remain. The minimum covers a
            // stop word with more tokens than there are records, where the list becomes empty
            // instead of the size wrapping around.
            res->probs_output.resize(res->probs_output.size() - std::min(n_stop, res->probs_output.size()));
        }
    }
    res->generation_params = p;
    res->verbose           = p.verbose;
    res->res_type          = p.res_type;
    res->oaicompat_model   = p.oaicompat_model;
    res->oaicompat_cmpl_id = p.oaicompat_cmpl_id;
    queue_results.send(std::move(res));
}

// Ends each running task with the same error. The error goes out before release, as it is built
// from the slot's task. Idle slots keep their cached prompts.
void server_context_impl::fail_all(const char * msg) {
    for (auto & slot : slots) {
        if (slot.is_processing() && slot.task) {
            send_error_slot(slot, msg, ERROR_TYPE_SERVER);
            slot.release();
            // the prompt names tokens the failed decode did not keep
            slot.prompt_clear();
        }
    }
}

// Collects a snapshot of the model and server properties. Most values are copies, but chat_params
// is a pointer into this object, so the snapshot must not be used after the context is gone.
server_context_meta server_context_impl::get_meta() const {
    server_context_meta m;
    m.build_info   = vomba_build_info();
    m.model_name   = model_name;
    m.aliases      = model_aliases;
    m.tags         = model_tags;
    m.model_path   = params_base.model.path;
    m.has_mtmd     = mctx != nullptr;
    m.allow_image  = chat_params.allow_image;
    m.allow_audio  = chat_params.allow_audio;
    m.allow_video  = chat_params.allow_video;
    m.ui_settings  = ui_settings;
    // All slots have the same size, so one of them is enough; 0 means that no slots exist at the
    // moment.
    m.slot_n_ctx   = slots.empty() ? 0 : slots.back().n_ctx;
    m.pooling_type = ctx_tgt ? (int32_t) vomba_pooling_type(ctx_tgt) : 0;
    m.embd_can_split = ctx_tgt != nullptr && server_embd_can_split(ctx_tgt);
    m.chat_params  = &chat_params;
    try {
        // the templates loaded with the model: probing them again would cost their start-up once more
        common_chat_templates_ptr     own;
        const common_chat_templates * tmpls = chat_params.tmpls.get();
        if (!tmpls) {
            own   = common_chat_templates_init(model_tgt, params_base.chat_template);
            tmpls = own.get();
        }
        m.chat_template          = common_chat_templates_source(tmpls);
        m.chat_template_tool_use = common_chat_templates_source(tmpls, "tool_use");
        m.chat_template_caps     = common_chat_templates_get_caps(tmpls);
    } catch (const std::exception & e) {
        // Template trouble is logged and the template fields stay as far as they were filled; the
        // rest of the snapshot is still delivered.
        SRV_WRN("chat template not available: %s\n", e.what());
    }

    const vomba_token bos = vomba_vocab_bos(vocab);
    const vomba_token eos = vomba_vocab_eos(vocab);
    // A vocabulary without such a token reports -1, which becomes an empty string and is not
    // looked up as a token.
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


server_context::server_context() : impl(std::make_unique<server_context_impl>()) {}

// Defaulted here, where the implementation type is complete, as the unique_ptr needs in order to
// delete it.
server_context::~server_context() = default;

bool server_context::load_model(common_params & params) {
    return impl->load_model(params);
}

// Needs a successful load_model first, since init is what connects the queue to its handlers. Idle
// time is turned from seconds into milliseconds: 30 becomes 30000, and any negative setting
// becomes -1. The cast keeps large settings from overflowing a 32-bit product.
void server_context::start_loop() {
    const int64_t idle_ms = impl->params_base.sleep_idle_seconds < 0 ? -1
                                                                      : (int64_t) impl->params_base.sleep_idle_seconds * 1000;
    impl->queue_tasks.start_loop(idle_ms);
}

void server_context::terminate() {
    impl->queue_tasks.terminate();
}

// Null while the server sleeps, and a different pointer after a wake, so callers should ask again
// and not keep it.
vomba_context * server_context::get_vomba_context() const {
    return impl->ctx_tgt;
}

const vomba_vocab * server_context::get_vocab() const {
    return impl->vocab;
}

// Null when no projector is loaded, which includes the time asleep.
mtmd_context * server_context::get_mtmd() const {
    return impl->mctx;
}

server_response_reader server_context::get_response_reader() {
    return server_response_reader(impl->queue_tasks, impl->queue_results, 1);
}

server_context_meta server_context::get_meta() const {
    return impl->get_meta();
}

// Installs the receiver for state changes. Loading progress and readiness after a wake are sent
// from load_model; the handler added here reports just the start of a sleep and stays silent on
// waking.
void server_context::set_state_callback(std::function<void(server_state, const json &)> callback) {
    impl->callback_state = std::move(callback);
    impl->queue_tasks.on_sleeping_state([this](bool s) {
        // The callback is looked up through impl at the time of the event, so replacing it later
        // takes effect for this handler too.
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
