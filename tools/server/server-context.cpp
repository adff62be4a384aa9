#include "server-context.h"
#include "server-speculative.h"

#include "server-context-embd.h"

#include "chat.h"
#include "log.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#define SRV_INF(fmt, ...)  LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DET(fmt, ...)  LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_WRN(fmt, ...)  LOG_WRN("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_ERR(fmt, ...)  LOG_ERR("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...)  LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SLT_INF(slot, fmt, ...) \
    LOG_INF("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
#define SLT_ERR(slot, fmt, ...) \
    LOG_ERR("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
#define SLT_WRN(slot, fmt, ...) \
    LOG_WRN("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
#define SLT_DBG(slot, fmt, ...) \
    LOG_DBG("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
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
    state                     = SLOT_STATE_IDLE;
    n_decoded                 = 0;
    n_remaining               = -1;
    i_batch                   = -1;
    n_prompt_tokens_cache     = 0;
    n_prompt_tokens_processed = 0;
    last_nl_pos               = 0;
    generated_text.clear();
    generated_tokens.clear();
    generated_token_probs.clear();
    has_next_token = true;
    has_new_line   = false;
    truncated      = false;
    stop           = STOP_TYPE_NONE;
    stopping_word.clear();
    n_sent_text         = 0;
    t_token_generation  = 0;
    drafted.clear();
    i_batch_dft.clear();
    spec_ckpt.clear();
    spec_ckpt_restored = false;
    n_draft_total    = 0;
    n_draft_accepted = 0;
    t_prompt_processing = 0;
    task.reset();
}

void server_slot::release() {
    if (!is_processing()) {
        return;
    }
    t_last_used = zarn_time_us();
    task_prev   = std::move(task);
    reset();
    if (callback_on_release) {
        callback_on_release(id);
    }
}

bool server_slot::prompt_save(server_prompt_cache & cache) const {
    if (prompt.tokens.empty()) {
        return false;
    }
    const size_t size     = vomba_state_seq_get_size_ext(ctx_tgt, id, 0);
    const size_t size_dft = ctx_dft ? vomba_state_seq_get_size_ext(ctx_dft, id, 0) : 0;
    LOG_INFV(LOG_LEVEL_DETAIL, "srv  %12.*s:  - saving prompt with length %d, total state size = %.3f MiB (draft: %.3f MiB)\n",
             12, "prompt_save", (int) prompt.tokens.size(), (double) (size + size_dft) / (1024.0 * 1024.0),
             (double) size_dft / (1024.0 * 1024.0));
    server_prompt_cache_state * entry = cache.alloc(prompt, size, size_dft);
    if (entry == nullptr) {
        return false;
    }
    vomba_state_seq_get_data_ext(ctx_tgt, entry->data.data(), size, id, 0);
    if (ctx_dft) {
        vomba_state_seq_get_data_ext(ctx_dft, entry->data_dft.data(), size_dft, id, 0);
    }
    return true;
}

void server_slot::prompt_clear() {
    vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), id, -1, -1);
    if (ctx_dft) {
        vomba_memory_seq_rm(vomba_get_memory(ctx_dft), id, -1, -1);
    }
    prompt.clear();
}

static float ckpt_mib(size_t n) {
    return (float) n / 1024.0f / 1024.0f;
}

void server_checkpoints_make_room(std::list<common_prompt_checkpoint> & checkpoints, int32_t id_task, int32_t n_max,
                                  int32_t min_step) {
    if (!checkpoints.empty()) {
        int64_t last = checkpoints.front().n_tokens;
        for (auto it = std::next(checkpoints.begin()); it != checkpoints.end();) {
            if (it->id_task == id_task || it->n_tokens > last + min_step) {
                last = it->n_tokens;
                ++it;
                continue;
            }
            SRV_INF("erasing context checkpoint too close to an earlier one (pos_min = %d, pos_max = %d, n_tokens = "
                    "%lld, size = %.3f MiB)\n",
                    it->pos_min, it->pos_max, (long long) it->n_tokens, ckpt_mib(it->size()));
            it = checkpoints.erase(it);
        }
    }
    while (!checkpoints.empty() && (int32_t) checkpoints.size() >= n_max) {
        const auto & c = checkpoints.front();
        SRV_WRN("erasing old context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, size = %.3f MiB)\n",
                c.pos_min, c.pos_max, (long long) c.n_tokens, ckpt_mib(c.size()));
        checkpoints.pop_front();
    }
}

size_t server_slot::find_stopping_strings(const std::string & text, size_t last_token_size, bool is_full_stop) {
    ZARN_ASSERT(task);
    size_t best = std::string::npos;
    for (const std::string & word : task->params.stop_strings) {
        size_t pos = std::string::npos;
        if (is_full_stop) {
            const size_t tail = word.size() + last_token_size;
            const size_t from = text.size() > tail ? text.size() - tail : 0;
            pos               = text.find(word, from);
        } else {
            if (word.empty()) continue;
            for (size_t k = std::min(word.size(), text.size()); k >= 1; --k) {
                if (text.compare(text.size() - k, k, word, 0, k) == 0) {
                    pos = text.size() - k;
                    break;
                }
            }
        }
        if (pos != std::string::npos && (best == std::string::npos || pos < best)) {
            best = pos;
            if (is_full_stop) {
                stop           = STOP_TYPE_WORD;
                stopping_word  = word;
                has_next_token = false;
            }
        }
    }
    return best;
}

bool server_slot::process_text(completion_token_output & result, bool is_eog, int32_t n_predict_server,
                               bool ctx_shift) {
    ZARN_ASSERT(task);
    const std::string piece = result.text_to_send;
    sampled                 = result.tok;
    generated_text += piece;
    if (task->params.return_tokens) {
        generated_tokens.push_back(result.tok);
    }
    has_next_token = true;

    const bool incomplete = validate_utf8(generated_text) < generated_text.size();
    if (!incomplete) {
        size_t            pos    = std::min(n_sent_text, generated_text.size());
        const std::string unsent = generated_text.substr(pos);
        const size_t      p_full = find_stopping_strings(unsent, piece.size(), true);
        bool              hold   = false;
        if (p_full != std::string::npos) {
            generated_text.erase(pos + p_full);
            pos = std::min(n_sent_text, generated_text.size());
        } else if (!is_eog && find_stopping_strings(unsent, piece.size(), false) != std::string::npos) {
            // the unsent text may begin a stop string: keep all of it until it is decided
            result.text_to_send = "";
            hold                = true;
        }
        if (!hold) {
            result.text_to_send = generated_text.substr(pos);
            n_sent_text += result.text_to_send.size();
        }
        generated_token_probs.push_back(result);
    }

    // the sequence cannot grow past the slot's context unless the batching step shifts it
    if (!ctx_shift && (int32_t) prompt.tokens.size() + 1 >= n_ctx) {
        truncated      = true;
        stop           = STOP_TYPE_LIMIT;
        has_next_token = false;
    }

    if (n_decoded >= 1 && has_next_token && (task->params.n_predict != -1 || n_predict_server != -1)) {
        const int32_t limit = task->params.n_predict != -1 ? task->params.n_predict : n_predict_server;
        n_remaining         = limit - n_decoded;
        if (n_remaining <= 0) {
            stop           = STOP_TYPE_LIMIT;
            has_next_token = false;
        }
    }

    if (has_new_line && task->params.n_indent > 0) {
        if (last_nl_pos > 0) {
            size_t q = last_nl_pos;
            int    c = 0;
            while (q < generated_text.size() && (generated_text[q] == ' ' || generated_text[q] == '\t')) {
                q++;
                c++;
            }
            if (q < generated_text.size() && c < task->params.n_indent) {
                stop           = STOP_TYPE_LIMIT;
                has_next_token = false;
                generated_text.erase(q);
            }
        }
        const size_t nl = generated_text.find('\n', last_nl_pos);
        if (nl != std::string::npos) {
            last_nl_pos = nl + 1;
        }
    }

    if (result.text_to_send.find('\n') != std::string::npos) {
        has_new_line = true;
        if (task->params.t_max_predict_ms > 0 &&
            (float) task->params.t_max_predict_ms * 1000.0f < (float) (zarn_time_us() - t_start_generation)) {
            stop           = STOP_TYPE_LIMIT;
            has_next_token = false;
        }
    }

    if (is_eog) {
        stop           = STOP_TYPE_EOS;
        has_next_token = false;
    }
    return has_next_token;
}

result_timings server_slot::get_timings() const {
    result_timings t;
    t.cache_n                = n_prompt_tokens_cache;
    t.prompt_n               = n_prompt_tokens_processed;
    t.prompt_ms              = t_prompt_processing;
    t.prompt_per_token_ms    = n_prompt_tokens_processed > 0 ? t_prompt_processing / n_prompt_tokens_processed : 0;
    t.prompt_per_second      = t_prompt_processing > 0 ? 1e3 / t_prompt_processing * n_prompt_tokens_processed : 0;
    t.predicted_n            = n_decoded;
    t.predicted_ms           = t_token_generation;
    t.predicted_per_token_ms = n_decoded > 0 ? t_token_generation / n_decoded : 0;
    t.predicted_per_second   = t_token_generation > 0 ? 1e3 / t_token_generation * n_decoded : 0;
    t.draft_n                = n_draft_total;
    t.draft_n_accepted       = n_draft_accepted;
    return t;
}

bool server_can_reuse_chunks(bool memory_can_shift, const server_tokens & prompt) {
    return memory_can_shift && !prompt.has_mtmd;
}

const char * server_decode_retry(int32_t ret, int32_t & n_batch, const std::function<bool()> & make_room) {
    if (ret == -1) {
        return "Invalid input batch.";
    }
    if (ret < 0) {
        return "Compute error.";
    }
    // a view of one entry cannot shrink: halving it would leave nothing to decode
    if (n_batch <= 1) {
        return ret == 1 ? "Context size has been exceeded." : "Compute error.";
    }
    if (!make_room()) {
        n_batch /= 2;
    }
    return nullptr;
}

bool server_undo_view(vomba_context * ctx, const vomba_batch & view) {
    std::map<vomba_seq_id, vomba_pos> first;
    for (int32_t i = 0; i < view.n_tokens; ++i) {
        for (int32_t j = 0; j < view.n_seq_id[i]; ++j) {
            const vomba_seq_id s = view.seq_id[i][j];
            auto               it = first.find(s);
            if (it == first.end()) {
                first.emplace(s, view.pos[i]);
            } else {
                it->second = std::min(it->second, view.pos[i]);
            }
        }
    }
    vomba_memory_t mem = vomba_get_memory(ctx);
    for (const auto & [s, p0] : first) {
        if (!vomba_memory_seq_rm(mem, s, p0, -1)) {
            return false;
        }
    }
    return true;
}

server_context_shift server_context_shift_plan(int32_t task_n_keep, int32_t task_n_discard, int32_t n_prompt,
                                               bool add_bos, int32_t n_ctx, int32_t n_tokens) {
    server_context_shift r;
    const int32_t        keep = task_n_keep < 0 ? n_prompt : task_n_keep;
    r.n_keep                  = std::min(keep + (add_bos ? 1 : 0), n_ctx - 4);
    r.n_left                  = n_tokens - r.n_keep;
    const int32_t d           = task_n_discard != 0 ? task_n_discard : r.n_left / 2;
    r.n_discard               = d < 0 ? 0 : std::min(d, std::max(r.n_left - 1, 0));
    return r;
}

json server_slot::to_json(bool only_metrics) const {
    const server_task * t = task ? task.get() : task_prev.get();
    json res = {
        { "id", id },
        { "n_ctx", n_ctx },
        { "is_processing", is_processing() },
    };
    if (!only_metrics) {
        res["id_task"] = t ? t->id : -1;
        if (t) {
            res["params"] = t->params.to_json(only_metrics);
        }
    }
    return res;
}

// ---------------------------------------------------------------------------------------------

namespace {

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

    common_init_result_ptr init_result;
    server_speculative     speculative;

    vomba_context * ctx_tgt = nullptr;

    server_batch batch;

    bool    add_bos_token = true;
    int32_t n_ctx         = 0;
    int32_t n_swa         = 0;

    // how a sequence's tail can leave each memory (common_context_seq_rm_type); 0 without a draft context
    int32_t seq_rm_tgt = 0;
    int32_t seq_rm_dft = 0;

    std::vector<server_slot> slots;

    int32_t vomba_trace = 0;
    int32_t slots_debug = 0;

    std::unique_ptr<server_prompt_cache> prompt_cache;

    server_metrics_counters metrics;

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
        // a slot verifies its sampled token and its draft in one step
        params_base.n_outputs_max = std::max(params_base.n_outputs_max, server_speculative::n_outputs_needed(params_base));

        progress_text.stages    = { "text_model" };
        progress_text.t_last_ms = 0;
        load_progress_callback(0.0f, &progress_text);

        SRV_INF("loading model '%s'\n", params_base.model.path.c_str());
        SRV_DET("local path '%s'\n", params_base.model.path.c_str());

        params_base.load_progress_callback           = load_progress_callback;
        params_base.load_progress_callback_user_data = &progress_text;

        init_result = common_init_from_params(params_base);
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

        // measured before drafting is set up: a context that cannot drop a tail gets no drafts
        seq_rm_tgt = common_context_can_seq_rm(ctx_tgt);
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
        seq_rm_dft = speculative.ctx_dft ? common_context_can_seq_rm(speculative.ctx_dft) : 0;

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
            slot.ctx_dft = speculative.ctx_dft;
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
                chat_params.tmpls.reset();
                return false;
            }
        }
        chat_params.use_jinja                = params_base.jinja;
        chat_params.prefill_assistant        = params_base.prefill_assistant;
        chat_params.reasoning_format         = (common_reasoning_format) params_base.reasoning_format;
        chat_params.chat_template_kwargs     = params_base.chat_template_kwargs;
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
        speculative.reset();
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
                    res->slots_data.push_back(slot.to_json(slots_debug == 0));
                }
                res->n_tasks_deferred = (int32_t) queue_tasks.n_deferred();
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

    void process_control(const server_task & task) {
        auto res          = std::make_unique<server_task_result_control>();
        res->id           = task.id;
        const auto & id   = task.params.control_cmpl_id;
        server_slot * tgt = nullptr;
        for (auto & slot : slots) {
            if (!id.empty() && slot.is_processing() && slot.task && slot.task->params.oaicompat_cmpl_id == id) {
                tgt = &slot;
                break;
            }
        }
        if (tgt == nullptr) {
            SRV_WRN("control %s on unknown completion id=%s, no live slot\n", task.params.control_action.c_str(), id.c_str());
            res->message = "no active completion for this id";
        } else if (task.params.control_action != "reasoning_end") {
            res->message = "unknown control action";
        } else if (!tgt->task->params.sampling.reasoning_budget_always) {
            res->message = "reasoning control not enabled for this completion";
        } else {
            common_sampler_reasoning_budget_force(tgt->smpl.get());
            res->success = true;
        }
        queue_results.send(std::move(res));
    }

    // ---- dispatch -----------------------------------------------------------------------------

    void dispatch_inference(server_task && task) {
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

    server_slot * get_available_slot(const server_task & task) {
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
                const float  sim = task.tokens.empty() ? 0.0f : (float) lcp / (float) task.tokens.size();
                if (sim > best && sim > slot_prompt_similarity) {
                    best = sim;
                    ret  = &slot;
                }
            }
            if (ret != nullptr) {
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
        if (prompt_cache && task.type == SERVER_TASK_TYPE_COMPLETION && !ret->is_processing()) {
            const int64_t t0 = zarn_time_us();
            ret->prompt_save(*prompt_cache);
            if (!prompt_cache->load(ret->prompt, task.tokens, ctx_tgt, speculative.ctx_dft, ret->id)) {
                SRV_WRN("%s", "failed to load prompt from cache\n");
                ret->prompt_clear();
            }
            prompt_cache->update();
            SRV_DET("prompt cache update took %.2f ms\n", (zarn_time_us() - t0) / 1000.0);
        }
        return ret;
    }

    std::vector<server_slot *> get_free_slots(size_t n, int32_t id_exclude) {
        std::vector<server_slot *> free;
        for (auto & slot : slots) {
            if (free.size() >= n) break;
            if (!slot.is_processing() && slot.id != id_exclude) {
                free.push_back(&slot);
            }
        }
        return free;
    }

    // Children are bound first and wait; they receive the parent's decoded prompt once it is done.
    bool launch_slots_with_parent_task(server_slot & parent_slot, const std::vector<server_slot *> & child_slots,
                                       server_task && parent_task) {
        ZARN_ASSERT(!parent_slot.is_processing());
        ZARN_ASSERT(parent_task.is_parent());
        ZARN_ASSERT(child_slots.size() == parent_task.child_tasks.size());
        SRV_DET("launching slots for parent task id_task = %d with %zu child tasks\n", parent_task.id,
                parent_task.child_tasks.size());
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

    bool launch_slot_with_task(server_slot & slot, server_task && task) {
        if (!task.tokens.validate(ctx_tgt)) {
            send_error(task.id, "Prompt contains invalid tokens", ERROR_TYPE_INVALID_REQUEST);
            return false;
        }
        if (task.type == SERVER_TASK_TYPE_EMBEDDING || task.type == SERVER_TASK_TYPE_RERANK) {
            slot.reset();
            slot.smpl.reset();
            slot.task  = std::make_unique<server_task>(std::move(task));
            slot.state = SLOT_STATE_STARTED;
            return true;
        }
        try {
            slot.smpl.reset(common_sampler_init(model_tgt, task.params.sampling, (int) vomba_n_ctx(ctx_tgt)));
        } catch (const std::exception & e) {
            send_error(task.id, std::string("Failed to initialize samplers: ") + e.what(), ERROR_TYPE_INVALID_REQUEST);
            return false;
        }
        if (!slot.smpl) {
            send_error(task.id, "Failed to initialize samplers", ERROR_TYPE_INVALID_REQUEST);
            return false;
        }
        slot.reset();
        slot.task  = std::make_unique<server_task>(std::move(task));
        slot.state = slot.task->is_child() ? SLOT_STATE_WAIT_OTHER : SLOT_STATE_STARTED;
        return true;
    }

    // ---- batching step ------------------------------------------------------------------------

    void send_error_slot(server_slot & slot, const std::string & msg, error_type type) {
        auto res             = std::make_unique<server_task_result_error>();
        res->id              = slot.task->id;
        res->index           = slot.task->index;
        res->err_msg         = msg;
        res->err_type        = type;
        res->n_prompt_tokens = (int32_t) slot.task->tokens.size();
        res->n_ctx           = slot.n_ctx;
        queue_results.send(std::move(res));
    }

    // One streamed token, a prompt-progress report, or an empty result that only opens the stream.
    void send_partial(server_slot & slot, const completion_token_output & tkn, bool is_progress = false,
                      bool is_empty = false) {
        auto res = std::make_unique<server_task_result_cmpl_partial>();
        res->id    = slot.task->id;
        res->index = slot.task->index;
        if (is_progress) {
            res->is_progress        = true;
            res->progress.total     = (int32_t) slot.task->tokens.size();
            res->progress.cache     = slot.n_prompt_tokens_cache;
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
        }
        if (slot.stop != STOP_TYPE_NONE || slot.task->params.timings_per_token) {
            res->timings = slot.get_timings();
        }
        queue_results.send(std::move(res));
    }

    void send_progress(server_slot & slot) {
        completion_token_output none;
        none.tok = 0;
        send_partial(slot, none, true);
    }

    void send_final(server_slot & slot) {
        auto res                   = std::make_unique<server_task_result_cmpl_final>();
        const auto & p             = slot.task->params;
        res->id                    = slot.task->id;
        res->id_slot               = slot.id;
        res->index                 = slot.task->index;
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

    // Runs of at least n_reuse cached tokens that come again later in the new prompt are moved to
    // their new positions instead of being decoded again; the cached tokens between them are dropped.
    size_t reuse_chunks(server_slot & slot, const server_tokens & tokens, size_t n_past, size_t n_reuse) {
        vomba_memory_t mem    = vomba_get_memory(ctx_tgt);
        server_tokens & cache = slot.prompt.tokens;
        size_t head_c = n_past, head_p = n_past, new_n_past = n_past;
        SLT_DBG(slot, "trying to reuse chunks with size > %zu, n_past = %zu\n", n_reuse, n_past);
        while (head_c < cache.size() && head_p < tokens.size()) {
            size_t n_match = 0;
            while (head_c + n_match < cache.size() && head_p + n_match < tokens.size() &&
                   cache[head_c + n_match] == tokens[head_p + n_match]) {
                n_match++;
            }
            if (n_match < n_reuse) {
                head_c++;
                continue;
            }
            SLT_DET(slot, "reusing chunk with size %zu, shifting KV cache [%zu, %zu) -> [%zu, %zu)\n", n_match, head_c,
                    head_c + n_match, head_p, head_p + n_match);
            vomba_memory_seq_rm(mem, slot.id, (vomba_pos) head_p, (vomba_pos) head_c);
            vomba_memory_seq_add(mem, slot.id, (vomba_pos) head_c, (vomba_pos) (head_c + n_match),
                                 (vomba_pos) head_p - (vomba_pos) head_c);
            for (size_t i = 0; i < n_match; ++i) {
                cache.set_token(head_p + i, tokens[head_p + i]);
            }
            new_n_past += n_match;
            head_p += n_match;
            head_c += n_match;
        }
        SLT_DBG(slot, "after context reuse, new n_past = %zu\n", new_n_past);
        return new_n_past;
    }

    // Starts a slot's prompt: reuses the cached prefix and drops the rest of its sequence.
    bool begin_prompt(server_slot & slot) {
        const server_tokens & tokens = slot.task->tokens;
        if (tokens.empty()) {
            SLT_WRN(slot, "%s", "empty prompt - releasing slot\n");
            send_final(slot);
            slot.release();
            return false;
        }
        if ((int32_t) tokens.size() >= slot.n_ctx) {
            send_error_slot(slot,
                            common_string_format("request (%d tokens) exceeds the available context size (%d tokens), try "
                                          "increasing it",
                                          (int) tokens.size(), slot.n_ctx),
                            ERROR_TYPE_EXCEED_CONTEXT_SIZE);
            slot.release();
            return false;
        }
        const bool embd = is_embd_task(slot);
        if (embd && !server_embd_can_split(ctx_tgt)) {
            // pooled over the whole input: it must be decoded in one micro-batch
            const int32_t n_prompt = (int32_t) tokens.size();
            const int32_t n_ubatch = (int32_t) vomba_n_ubatch(ctx_tgt);
            if (n_prompt > n_ubatch) {
                send_error_slot(slot,
                                common_string_format("input (%d tokens) is too large to process. increase the physical batch "
                                              "size (current batch size: %d)",
                                              n_prompt, n_ubatch),
                                ERROR_TYPE_SERVER);
                slot.release();
                return false;
            }
        }
        size_t n_past = !embd && slot.task->params.cache_prompt ? slot.prompt.tokens.get_common_prefix(tokens) : 0;
        const size_t n_common = n_past;
        const int32_t n_reuse = slot.task->params.n_cache_reuse;
        if (!embd && slot.task->params.cache_prompt && n_reuse > 0) {
            if (!server_can_reuse_chunks(vomba_memory_can_shift(vomba_get_memory(ctx_tgt)), slot.prompt.tokens)) {
                SLT_WRN(slot, "cache reuse is not supported - ignoring n_cache_reuse = %d\n", n_reuse);
            } else {
                n_past = reuse_chunks(slot, tokens, n_past, (size_t) n_reuse);
            }
        }
        n_past = common_speculative_n_reuse(speculative.spec, n_past, n_common);
        vomba_memory_t mem = vomba_get_memory(ctx_tgt);
        vomba_pos pos_next = slot.prompt.tokens.pos_next((int64_t) n_past);
        if (!embd) {
            const vomba_pos pos_min_thold =
                std::max<vomba_pos>(0, pos_next - n_swa - (n_past >= tokens.size() ? 1 : 0));
            if (n_past > 0 && n_past <= slot.prompt.tokens.size()) {
                const vomba_pos pos_min = vomba_memory_seq_pos_min(mem, slot.id);
                if (pos_min == -1) {
                    // the cached tokens are not in memory after all: nothing of them can be used
                    SLT_ERR(slot, "n_past = %d, slot.prompt.tokens.size() = %d, seq_id = %d, pos_min = %d\n",
                            (int) n_past, (int) slot.prompt.tokens.size(), slot.id, pos_min);
                    n_past   = 0;
                    pos_next = 0;
                } else if (pos_min >= pos_min_thold) {
                    // the memory no longer holds the window before pos_next
                    restore_checkpoint(slot, pos_min_thold, n_past, pos_next);
                }
            }
        }
        for (auto it = slot.prompt.checkpoints.begin(); it != slot.prompt.checkpoints.end();) {
            if (it->pos_max > pos_next) {
                SLT_INF(slot,
                        "erased invalidated context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_swa = %d, "
                        "pos_next = %d, size = %.3f MiB)\n",
                        it->pos_min, it->pos_max, (long long) it->n_tokens, n_swa, pos_next, ckpt_mib(it->size()));
                it = slot.prompt.checkpoints.erase(it);
            } else {
                ++it;
            }
        }
        // the last prompt token is decoded again so that its logits exist
        if (n_past == tokens.size() && n_past > 0) {
            SLT_WRN(slot, "need to evaluate at least 1 token for each active slot (n_past = %d, task.n_tokens() = %d)\n",
                    (int) n_past, (int) tokens.size());
            n_past--;
            SLT_WRN(slot, "n_past was set to %d\n", (int) n_past);
        }
        if (!vomba_memory_seq_rm(mem, slot.id, (vomba_pos) n_past, -1)) {
            vomba_memory_seq_rm(mem, slot.id, -1, -1);
            slot.prompt.checkpoints.clear();
            n_past = 0;
        }
        speculative.trim(slot.id, (vomba_pos) n_past);
        slot.prompt.tokens.keep_first(n_past);
        slot.n_prompt_tokens_cache     = (int32_t) n_past;
        slot.n_prompt_tokens_processed = 0;
        slot.t_start_process_prompt    = zarn_time_us();

        init_sampler(slot, tokens);
        slot.state = SLOT_STATE_PROCESSING_PROMPT;
        if (slot.task->params.stream) {
            // the stream opens now: a long prompt is then kept alive by pings or reports progress
            if (slot.task->params.return_progress) {
                send_progress(slot);
            } else {
                send_partial(slot, completion_token_output(), false, true);
            }
        }
        return true;
    }

    // The newest checkpoint at or before pos_next whose state reaches far enough back replaces the
    // sequence; without one the whole prompt is processed again.
    void restore_checkpoint(server_slot & slot, vomba_pos pos_min_thold, size_t & n_past, vomba_pos & pos_next) {
        auto & cps = slot.prompt.checkpoints;
        auto   it  = cps.rbegin();
        for (; it != cps.rend(); ++it) {
            SLT_INF(slot, "checking checkpoint with [%d, %d] against %d...\n", it->pos_min, it->pos_max, pos_min_thold);
            if (it->pos_max <= pos_next && (it->pos_min == 0 || it->pos_min < pos_min_thold)) {
                break;
            }
        }
        if (it == cps.rend()) {
            SLT_WRN(slot, "%s", "forcing full prompt re-processing due to lack of cache data (likely due to SWA or "
                                "hybrid/recurrent memory, see the --swa-full and --ctx-checkpoints options)\n");
            n_past   = 0;
            pos_next = 0;
            return;
        }
        if (!it->load_tgt(ctx_tgt, slot.id, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY) ||
            !it->load_dft(speculative.ctx_dft, slot.id, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY)) {
            // the engine emptied the sequence: what the slot held is gone, the request fails alone
            slot.prompt_clear();
            throw std::runtime_error("failed to restore context checkpoint: its state does not fit this context");
        }
        common_speculative_set_state(speculative.spec, slot.id, it->data_spec);
        pos_next = std::min(pos_next, std::max(it->pos_min + 1, it->pos_max));
        n_past   = std::min<size_t>((size_t) it->n_tokens, slot.prompt.tokens.size_up_to_pos(pos_next));
        SLT_INF(slot, "restored context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_past = %d, size = %.3f MiB)\n",
                it->pos_min, it->pos_max, (long long) it->n_tokens, (int) n_past, ckpt_mib(it->size()));
    }

    // Saves the slot's sequence as it is before this step's batch is decoded: it covers the prompt but
    // its last n_added tokens.
    void create_checkpoint(server_slot & slot, int32_t n_added, vomba_pos pos_min, vomba_pos pos_max) {
        auto & cps = slot.prompt.checkpoints;
        server_checkpoints_make_room(cps, slot.task->id, params_base.ctx_checkpoints, params_base.checkpoint_min_step);
        common_prompt_checkpoint cp;
        cp.id_task = slot.task->id;
        cp.update_pos((int64_t) slot.prompt.tokens.size() - n_added, pos_min, pos_max);
        if (!cp.update_tgt(ctx_tgt, slot.id, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY) ||
            !cp.update_dft(speculative.ctx_dft, slot.id, VOMBA_STATE_SEQ_FLAGS_SWA_ONLY)) {
            SLT_WRN(slot, "%s", "failed to save context checkpoint, going on without it\n");
            return;
        }
        common_speculative_get_state(speculative.spec, slot.id, cp.data_spec);
        cps.push_back(std::move(cp));
        const auto & c = cps.back();
        SLT_INF(slot, "created context checkpoint %d of %d (pos_min = %d, pos_max = %d, n_tokens = %lld, size = %.3f MiB)\n",
                (int) cps.size(), params_base.ctx_checkpoints, c.pos_min, c.pos_max, (long long) c.n_tokens,
                ckpt_mib(c.size()));
    }

    // Embedding tasks have no sampler.
    static void init_sampler(server_slot & slot, const server_tokens & tokens) {
        if (!slot.smpl) {
            return;
        }
        common_sampler_reset(slot.smpl.get());
        for (size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i] != -1) {
                common_sampler_accept(slot.smpl.get(), tokens[i], false);
            }
        }
    }

    // The child continues from the parent's decoded prompt: same sequence, same counters.
    void copy_state_to(server_slot & parent, server_slot & child) {
        ZARN_ASSERT(parent.state == SLOT_STATE_DONE_PROMPT);
        vomba_memory_t mem = vomba_get_memory(ctx_tgt);
        vomba_memory_seq_rm(mem, child.id, -1, -1);
        vomba_memory_seq_cp(mem, parent.id, child.id, -1, -1);
        child.t_start_process_prompt    = parent.t_start_process_prompt;
        child.t_prompt_processing       = parent.t_prompt_processing;
        child.n_decoded                 = parent.n_decoded;
        child.n_remaining               = parent.n_remaining;
        child.i_batch                   = parent.i_batch;
        child.n_prompt_tokens_cache     = parent.n_prompt_tokens_cache;
        child.n_prompt_tokens_processed = parent.n_prompt_tokens_processed;
        child.prompt.tokens             = parent.prompt.tokens.clone();
        child.prompt.checkpoints        = parent.prompt.checkpoints;
        init_sampler(child, child.prompt.tokens);
    }

    // After a view is decoded: a parent whose last prompt token was in it shares its state. Earlier
    // views of a long prompt leave the sequence incomplete, so they do not count.
    void copy_state_to_children(int32_t i0, int32_t n_view) {
        for (auto & parent : slots) {
            if (parent.state != SLOT_STATE_DONE_PROMPT || !parent.task || !parent.task->is_parent()) continue;
            if (parent.i_batch < i0 || parent.i_batch >= i0 + n_view) continue;
            for (auto & child : slots) {
                if (!child.task || child.task->id_parent != parent.task->id) continue;
                ZARN_ASSERT(child.state == SLOT_STATE_WAIT_OTHER);
                SLT_DET(parent, " - copying state to child %d\n", child.id);
                copy_state_to(parent, child);
                child.state = SLOT_STATE_DONE_PROMPT;
            }
        }
    }

    // A child whose parent ended before sharing its prompt (an empty prompt, a refused one) would wait
    // for ever: it processes its own copy of the prompt instead.
    void start_orphaned_children() {
        for (auto & child : slots) {
            if (child.state != SLOT_STATE_WAIT_OTHER) continue;
            bool parent_runs = false;
            for (const auto & other : slots) {
                parent_runs |= other.task && other.task->id == child.task->id_parent;
            }
            if (!parent_runs) {
                SLT_WRN(child, "parent task %d has ended, processing the prompt alone\n", child.task->id_parent);
                child.state = SLOT_STATE_STARTED;
            }
        }
    }

    void fail_all(const char * msg) {
        for (auto & slot : slots) {
            if (slot.is_processing() && slot.task) {
                send_error_slot(slot, msg, ERROR_TYPE_SERVER);
                slot.release();
                // the prompt names tokens the failed decode did not keep
                slot.prompt_clear();
            }
        }
    }

    // A generating slot whose sequence is full drops a run after its kept start and moves the rest down.
    void context_shift(server_slot & slot) {
        if ((int32_t) slot.prompt.tokens.size() + 1 < slot.n_ctx) {
            return;
        }
        if (!params_base.context_shift) {
            send_error_slot(slot, "context shift is disabled", ERROR_TYPE_SERVER);
            slot.release();
            return;
        }
        // a shared prompt is one sequence copied to several slots; shifting one would part them
        if (slot.task->is_parent() || slot.task->is_child()) {
            send_error_slot(slot, "context shift cannot be used for shared prompt", ERROR_TYPE_SERVER);
            slot.release();
            return;
        }
        const server_context_shift c = server_context_shift_plan(
            slot.task->params.n_keep, slot.task->params.n_discard, (int32_t) slot.task->tokens.size(), add_bos_token,
            slot.n_ctx, (int32_t) slot.prompt.tokens.size());
        SLT_WRN(slot, "slot context shift, n_keep = %d, n_left = %d, n_discard = %d\n", c.n_keep, c.n_left,
                c.n_discard);

        const vomba_pos pos_next = (vomba_pos) slot.prompt.tokens.size();
        vomba_memory_t  mem      = vomba_get_memory(ctx_tgt);
        vomba_memory_seq_rm(mem, slot.id, c.n_keep, c.n_keep + c.n_discard);
        vomba_memory_seq_add(mem, slot.id, c.n_keep + c.n_discard, pos_next, -c.n_discard);

        std::vector<vomba_token> kept;
        kept.reserve(slot.prompt.tokens.size() - (size_t) c.n_discard);
        for (size_t i = 0; i < slot.prompt.tokens.size(); ++i) {
            if ((int32_t) i < c.n_keep || (int32_t) i >= c.n_keep + c.n_discard) {
                kept.push_back(slot.prompt.tokens[i]);
            }
        }
        slot.prompt.clear();
        for (vomba_token t : kept) {
            slot.prompt.tokens.push_back(t);
        }
        slot.truncated = true;
    }

    int32_t n_batch_cur = 0;

    static bool is_embd_task(const server_slot & slot) {
        return slot.task && (slot.task->type == SERVER_TASK_TYPE_EMBEDDING || slot.task->type == SERVER_TASK_TYPE_RERANK);
    }

    void update_slots() {
        bool any = false;
        for (const auto & slot : slots) {
            any |= slot.is_processing();
        }
        if (!any) {
            return;
        }
        {
            server_task t(SERVER_TASK_TYPE_NEXT_RESPONSE);
            t.id = queue_tasks.get_new_id();
            queue_tasks.post(std::move(t));
        }

        // every step fills a whole batch, whatever a failed decode of an earlier one left
        n_batch_cur = (int32_t) vomba_n_batch(ctx_tgt);
        start_orphaned_children();
        for (auto & slot : slots) {
            if (slot.state == SLOT_STATE_GENERATING) {
                context_shift(slot);
            }
        }

        batch.clear();
        vomba_batch & b = batch.batch;

        if (speculative.enabled()) {
            draft_with_checkpoints();
        }
        for (auto & slot : slots) {
            if (slot.state != SLOT_STATE_GENERATING) continue;
            slot.i_batch = b.n_tokens;
            const vomba_pos n_past = (vomba_pos) slot.prompt.tokens.size();
            common_batch_add(b, slot.sampled, n_past, { slot.id }, true);
            slot.prompt.tokens.push_back(slot.sampled);
            slot.i_batch_dft.clear();
            if (!slot.drafted.empty()) {
                slot.i_batch_dft.push_back(slot.i_batch);
                for (size_t k = 0; k < slot.drafted.size(); ++k) {
                    slot.i_batch_dft.push_back(b.n_tokens);
                    common_batch_add(b, slot.drafted[k], n_past + 1 + (vomba_pos) k, { slot.id }, true);
                }
            }
        }

        // without continuous batching a prompt waits for a step in which nobody generates
        const bool fill_prompts = params_base.cont_batching || b.n_tokens == 0;
        for (auto & slot : slots) {
            if (!fill_prompts || b.n_tokens >= n_batch_cur) break;
            if (slot.state != SLOT_STATE_STARTED && slot.state != SLOT_STATE_PROCESSING_PROMPT) continue;
            try {
                if (slot.state == SLOT_STATE_STARTED && !begin_prompt(slot)) continue;
                fill_prompt(slot);
            } catch (const std::exception & e) {
                fail_slot(slot, e);
            }
        }

        if (b.n_tokens == 0) {
            return;
        }

        int32_t n_busy = 0;
        for (const auto & slot : slots) n_busy += slot.is_processing() ? 1 : 0;

        for (int32_t i = 0; i < b.n_tokens;) {
            int32_t n_view = std::min(n_batch_cur, b.n_tokens - i);
            // a slot's sampled token and draft are verified from one decode: never split them
            for (const auto & slot : slots) {
                if (slot.i_batch_dft.empty()) continue;
                const int32_t r0 = slot.i_batch_dft.front();
                const int32_t r1 = slot.i_batch_dft.back();
                if (r0 < i + n_view && r1 >= i + n_view) {
                    n_view = r0 > i ? r0 - i : r1 - i + 1;
                }
            }
            vomba_batch   view   = { n_view, b.token + i, nullptr, b.pos + i, b.n_seq_id + i, b.seq_id + i, b.logits + i };
            metrics.n_decode_total++;
            metrics.n_busy_slots_total += (uint64_t) n_busy;
            const int ret = vomba_decode(ctx_tgt, view);
            if (ret != 0) {
                // "no room" keeps nothing of the view; a stopped computation may keep its first micro-batches
                const char * err = ret > 1 && !server_undo_view(ctx_tgt, view)
                                       ? "Compute error."
                                       : server_decode_retry(ret, n_batch_cur, [this] { return try_clear_idle_slots(); });
                if (err != nullptr) {
                    SRV_ERR("%s off = %d, n_batch = %d, ret = %d\n", err, i, n_batch_cur, ret);
                    fail_all(err);
                    return;
                }
                SRV_WRN("failed to find free space in the KV cache, retrying with smaller batch size, off = %d, "
                        "n_batch = %d, ret = %d\n",
                        i, n_batch_cur, ret);
                continue;
            }
            if (speculative.enabled() && !common_speculative_process(speculative.spec, view)) {
                SRV_WRN("%s\n", "the draft implementations failed to process the batch: drafts may degrade");
            }
            copy_state_to_children(i, n_view);
            for (auto & slot : slots) {
                if ((slot.state == SLOT_STATE_PROCESSING_PROMPT || slot.state == SLOT_STATE_DONE_PROMPT) &&
                    slot.task->params.stream && slot.task->params.return_progress) {
                    send_progress(slot);
                }
            }
            sample_view(i, n_view);
            i += n_view;
            n_batch_cur = (int32_t) vomba_n_batch(ctx_tgt);
        }
    }

    // With one memory shared by all sequences, the sequence of an idle slot is room another slot can use.
    bool try_clear_idle_slots() {
        if (!params_base.kv_unified) {
            return false;
        }
        for (auto & slot : slots) {
            if (slot.is_processing() || slot.prompt.tokens.empty()) continue;
            SRV_WRN("purging slot %d with %zu tokens\n", slot.id, slot.prompt.tokens.size());
            slot.prompt_clear();
            return true;
        }
        return false;
    }

    // Drafts for the generating slots. A memory that cannot drop the rejected tail of a draft gets the
    // slot's sequence saved before the draft is decoded.
    void draft_with_checkpoints() {
        vomba_memory_t mem = vomba_get_memory(ctx_tgt);
        vomba_context * ctx_dft = speculative.ctx_dft;
        speculative.draft(slots, n_ctx, [&](server_slot & slot) {
            slot.spec_ckpt.update_pos((int64_t) slot.prompt.tokens.size(), vomba_memory_seq_pos_min(mem, slot.id),
                                      vomba_memory_seq_pos_max(mem, slot.id));
            if (seq_rm_dft == COMMON_CONTEXT_SEQ_RM_TYPE_FULL && !slot.spec_ckpt.update_dft(ctx_dft, slot.id, 1)) {
                throw std::runtime_error("failed to save the draft context before drafting");
            }
        });
        for (auto & slot : slots) {
            if (slot.state != SLOT_STATE_GENERATING || slot.spec_ckpt_restored ||
                !common_speculative_get_draft_params(speculative.spec, slot.id).drafting) {
                continue;
            }
            if (ctx_dft != nullptr && seq_rm_dft == COMMON_CONTEXT_SEQ_RM_TYPE_FULL) {
                // the draft context goes back to where it was before drafting
                if (!slot.spec_ckpt.load_dft(ctx_dft, slot.id, 1) ||
                    !vomba_memory_seq_rm(vomba_get_memory(ctx_dft), slot.id, slot.spec_ckpt.pos_max + 1, -1)) {
                    ZARN_ABORT("failed to remove sequence %d\n", slot.id);
                }
            }
            if (slot.drafted.empty()) {
                continue;
            }
            const size_t n_draft  = slot.drafted.size();
            const bool   need_tgt = seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                                  (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED && vomba_n_rs_seq(ctx_tgt) < n_draft);
            const bool   need_dft = ctx_dft != nullptr && seq_rm_dft == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED &&
                                  vomba_n_rs_seq(ctx_dft) < n_draft;
            if (need_tgt) {
                if (!slot.spec_ckpt.update_tgt(ctx_tgt, slot.id, 1)) {
                    // without the saved state a rejected draft could not be taken back: no draft this step
                    slot.drafted.clear();
                    continue;
                }
                SLT_DBG(slot, "created speculative checkpoint (pos_min = %d, pos_max = %d, n_tokens = %d, size = %.3f MiB, draft = %.3f MiB)\n",
                        slot.spec_ckpt.pos_min, slot.spec_ckpt.pos_max, (int) slot.prompt.tokens.size(),
                        ckpt_mib(slot.spec_ckpt.size()), ckpt_mib(slot.spec_ckpt.data_dft.size()));
            }
            if (need_dft && !slot.spec_ckpt.update_dft(ctx_dft, slot.id, 1)) {
                slot.drafted.clear();
            }
        }
    }

    // Adds the next prompt tokens of a slot to the batch. With checkpoints, filling stops where the next
    // request of a conversation may diverge (the start of the last user message, a little before the
    // end), and the sequence is saved there before the rest is decoded.
    void fill_prompt(server_slot & slot) {
        vomba_batch &         b        = batch.batch;
        const server_tokens & tokens   = slot.task->tokens;
        const bool            embd     = is_embd_task(slot);
        const int64_t         n_prompt = (int64_t) tokens.size();
        if (embd && !server_embd_can_split(ctx_tgt) && b.n_tokens + (int32_t) n_prompt > n_batch_cur) {
            return; // waits for a step with room for all of it
        }
        const int32_t n_batch  = (int32_t) vomba_n_batch(ctx_tgt);
        const int32_t n_ubatch = (int32_t) vomba_n_ubatch(ctx_tgt);
        // how far before the prompt's end filling stops, for the two end checkpoints
        const std::pair<int32_t, int32_t> checkpoint_offsets = { n_ubatch + 4, 4 };
        const int64_t off_far  = std::min(checkpoint_offsets.first, n_batch);
        const int64_t off_near = std::min(checkpoint_offsets.second, n_batch);

        const auto & cps           = slot.prompt.checkpoints;
        const int64_t min_step     = params_base.checkpoint_min_step;
        bool          do_checkpoint = params_base.ctx_checkpoints >= 1 && slot.task->type == SERVER_TASK_TYPE_COMPLETION &&
                             (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                              seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED || n_swa > 0);
        const auto & spans = slot.task->params.message_spans;
        int64_t last_user_start = -1;
        for (const auto & sp : spans) {
            if (sp.role == COMMON_CHAT_ROLE_USER) {
                last_user_start = (int64_t) sp.start;
            }
        }
        const auto user_starts_at = [&](int64_t k) {
            for (const auto & sp : spans) {
                if (sp.role == COMMON_CHAT_ROLE_USER && (int64_t) sp.start == k) return true;
            }
            return false;
        };

        const int32_t start = b.n_tokens;
        while ((int64_t) slot.prompt.tokens.size() < n_prompt && b.n_tokens < n_batch_cur) {
            const size_t i = slot.prompt.tokens.size();
            common_batch_add(b, tokens[i], (vomba_pos) i, { slot.id }, embd);
            slot.prompt.tokens.push_back(tokens[i]);
            slot.n_prompt_tokens_processed++;
            if (!do_checkpoint) {
                continue;
            }
            const int64_t k = (int64_t) slot.prompt.tokens.size();
            if (user_starts_at(k) &&
                (k == last_user_start || cps.empty() || cps.back().n_tokens + min_step < k)) {
                break;
            }
            if (k + off_far == n_prompt || k + off_near == n_prompt) {
                break;
            }
        }
        const int32_t n_added     = b.n_tokens - start;
        const int64_t chunk_start = (int64_t) slot.prompt.tokens.size() - n_added;

        if ((int64_t) slot.prompt.tokens.size() == n_prompt) {
            ZARN_ASSERT(b.n_tokens > 0);
            b.logits[b.n_tokens - 1] = true;
            slot.i_batch             = b.n_tokens - 1;
            slot.state               = SLOT_STATE_DONE_PROMPT;
        } else {
            do_checkpoint = do_checkpoint && (user_starts_at(chunk_start) ||
                                              n_ubatch + (int64_t) slot.prompt.tokens.size() > n_prompt);
        }
        if (!do_checkpoint || n_added == 0) {
            return;
        }
        vomba_memory_t  mem     = vomba_get_memory(ctx_tgt);
        const vomba_pos pos_min = vomba_memory_seq_pos_min(mem, slot.id);
        const vomba_pos pos_max = vomba_memory_seq_pos_max(mem, slot.id);
        const bool      create  = pos_min >= 0 &&
                            (cps.empty() || chunk_start == last_user_start ||
                             n_ubatch + (int64_t) slot.prompt.tokens.size() > n_prompt ||
                             cps.back().n_tokens + min_step < chunk_start);
        SLT_DBG(slot, "main/do_checkpoint = %s, pos_min = %d, pos_max = %d\n", create ? "yes" : "no", pos_min, pos_max);
        if (create) {
            create_checkpoint(slot, n_added, pos_min, pos_max);
        }
    }

    // A failure in one slot's step fails that slot's task alone; the others go on.
    void fail_slot(server_slot & slot, const std::exception & e) {
        LOG_ERR("slot %12.*s: id %2d | task %d | got exception: %s\n", 12, "iterate", slot.id,
                slot.task ? slot.task->id : -1, e.what());
        if (slot.task) {
            send_error_slot(slot, std::string("got exception: ") + e.what(), ERROR_TYPE_SERVER);
        }
        slot.release();
    }

    void sample_view(int32_t i0, int32_t n_view) {
        const int64_t now = zarn_time_us();
        for (auto & slot : slots) {
            if (slot.i_batch < i0 || slot.i_batch >= i0 + n_view) continue;
            try {
                sample_slot(slot, i0, n_view, now);
            } catch (const std::exception & e) {
                fail_slot(slot, e);
            }
        }
    }

    void sample_slot(server_slot & slot, int32_t i0, int32_t n_view, int64_t now) {
        {
            if (slot.state == SLOT_STATE_DONE_PROMPT && is_embd_task(slot)) {
                metrics.n_prompt_tokens_processed_total += slot.n_prompt_tokens_processed;
                metrics.n_prompt_tokens_processed += slot.n_prompt_tokens_processed;
                if (slot.task->type == SERVER_TASK_TYPE_EMBEDDING) {
                    server_send_embedding(queue_results, ctx_tgt, slot, batch.batch, i0, n_view);
                } else {
                    server_send_rerank(queue_results, ctx_tgt, slot, batch.batch, i0, n_view);
                }
                slot.i_batch = -1;
                slot.release();
                return;
            }
            if (slot.state == SLOT_STATE_DONE_PROMPT) {
                slot.state               = SLOT_STATE_GENERATING;
                slot.t_start_generation  = now;
                slot.t_prompt_processing = (now - slot.t_start_process_prompt) / 1e3;
                metrics.n_prompt_tokens_processed_total += slot.n_prompt_tokens_processed;
                metrics.n_prompt_tokens_processed += slot.n_prompt_tokens_processed;
                metrics.t_prompt_processing_total += (uint64_t) slot.t_prompt_processing;
                metrics.t_prompt_processing += (uint64_t) slot.t_prompt_processing;
                metrics.n_tokens_max = std::max<uint64_t>(metrics.n_tokens_max, slot.prompt.tokens.size());
                common_speculative_begin(speculative.spec, slot.id, slot.prompt.tokens.get_text_tokens());
            } else if (slot.state != SLOT_STATE_GENERATING) {
                return;
            }
            std::vector<vomba_token> ids;
            // accepted draft tokens carry no candidates; a lone sampled token does
            int32_t idx_probs = -1;
            if (!slot.drafted.empty()) {
                std::vector<int> idxs;
                for (const int32_t r : slot.i_batch_dft) {
                    idxs.push_back(r - i0);
                }
                const size_t n_draft = slot.drafted.size();
                // a memory that cannot drop the rejected tail goes back to its checkpoint instead
                const bool can_restore = seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                                         seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED;
                std::unique_ptr<common_sampler, server_sampler_deleter> backup(
                    can_restore ? common_sampler_clone(slot.smpl.get()) : nullptr);
                ids = common_sampler_sample_and_accept_n(slot.smpl.get(), ctx_tgt, idxs, slot.drafted);
                const size_t rejected = n_draft - (ids.size() - 1);
                if (rejected > 0 && (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                                     (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED &&
                                      vomba_n_rs_seq(ctx_tgt) < rejected))) {
                    restore_spec_checkpoint(slot, ids, std::move(backup));
                    return;
                }
                // the accepted draft tokens stay in both memories, the rejected ones go
                for (size_t k = 0; k + 1 < ids.size(); ++k) {
                    slot.prompt.tokens.push_back(ids[k]);
                }
                const vomba_pos keep = (vomba_pos) slot.prompt.tokens.size();
                vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), slot.id, keep, -1);
                speculative.trim(slot.id, keep);
                common_speculative_accept(speculative.spec, slot.id, (uint16_t) (ids.size() - 1));
                // a draft decoded again after a restore was counted when it was made; its last token is
                // the one sampled then, not a draft token
                int32_t accepted = (int32_t) ids.size() - 1;
                if (slot.spec_ckpt_restored) {
                    accepted = std::max(0, accepted - 1);
                } else {
                    slot.n_draft_total += (int32_t) n_draft;
                }
                slot.spec_ckpt_restored = false;
                slot.n_draft_accepted += accepted;
                slot.drafted.clear();
                slot.i_batch_dft.clear();
            } else {
                idx_probs = slot.i_batch - i0;
                ids.push_back(common_sampler_sample(slot.smpl.get(), ctx_tgt, idx_probs, false));
                common_sampler_accept(slot.smpl.get(), ids.back(), true);
            }
            slot.i_batch = -1;
            if (common_sampler_grammar_failed(slot.smpl.get())) {
                // text past this point would not follow the grammar: an answer without it is no success
                send_error_slot(slot, "the grammar cannot continue with the generated text", ERROR_TYPE_SERVER);
                slot.release();
                return;
            }
            for (const vomba_token id : ids) {
                slot.n_decoded++;
                // at least a microsecond, so that rates stay finite
                slot.t_token_generation = (double) std::max<int64_t>(1, now - slot.t_start_generation) / 1e3;

                completion_token_output tkn;
                tkn.tok          = id;
                tkn.text_to_send = common_token_to_piece(ctx_tgt, id, params_base.special);
                const int32_t n_probs = slot.task->params.sampling.n_probs;
                if (n_probs > 0 && idx_probs >= 0) {
                    populate_token_probs(slot, tkn, slot.task->params.post_sampling_probs, idx_probs);
                }
                const bool is_eog = vomba_vocab_is_eog(vocab, id);
                if (!process_token(slot, tkn, is_eog)) {
                    // text still held back (a possible stop string, an unfinished UTF-8 sequence) is part
                    // of the answer: a streamed client gets it before the end, as a whole answer has it
                    if (slot.task->params.stream && slot.n_sent_text < slot.generated_text.size()) {
                        completion_token_output tail;
                        tail.tok          = id;
                        tail.text_to_send = slot.generated_text.substr(slot.n_sent_text);
                        slot.n_sent_text  = slot.generated_text.size();
                        send_partial(slot, tail);
                    }
                    send_final(slot);
                    metrics.n_tokens_predicted_total += (uint64_t) slot.n_decoded;
                    metrics.n_tokens_predicted += (uint64_t) slot.n_decoded;
                    metrics.t_tokens_generation_total += (uint64_t) slot.t_token_generation;
                    metrics.t_tokens_generation += (uint64_t) slot.t_token_generation;
                    common_speculative_print_stats(speculative.spec);
                    slot.release();
                    break;
                }
            }
        }
    }

    // A partly accepted draft on a memory that cannot drop its tail: the sequence, the prompt and the
    // sampler go back to before the draft, and the verified tokens are decoded again in the next step.
    void restore_spec_checkpoint(server_slot & slot, const std::vector<vomba_token> & ids,
                                 std::unique_ptr<common_sampler, server_sampler_deleter> backup) {
        if (vomba_trace >= 1) {
            SLT_INF(slot, "accepted %2zu/%2zu draft tokens (restore checkpoint)\n", ids.size() - 1, slot.drafted.size());
        }
        SLT_DBG(slot, "restoring speculative checkpoint (pos_min = %d, pos_max = %d, size = %zu)\n",
                slot.spec_ckpt.pos_min, slot.spec_ckpt.pos_max, slot.spec_ckpt.size());
        slot.i_batch = -1;
        slot.i_batch_dft.clear();
        if (!slot.spec_ckpt.load_tgt(ctx_tgt, slot.id, 1) || !slot.spec_ckpt.load_dft(speculative.ctx_dft, slot.id, 1)) {
            slot.prompt_clear();
            throw std::runtime_error("failed to restore speculative checkpoint: its state does not fit this context");
        }
        const vomba_pos p0 = slot.spec_ckpt.pos_max + 1;
        vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), slot.id, p0, -1);
        speculative.trim(slot.id, p0);
        slot.prompt.tokens.keep_first((size_t) slot.spec_ckpt.n_tokens);
        slot.n_draft_total += (int32_t) slot.drafted.size();
        slot.drafted            = ids;
        slot.spec_ckpt_restored = true;
        slot.smpl               = std::move(backup);
    }

    // Candidates of a sampled token: those the sampler chain left (post-sampling), or the softmax of
    // the raw logits of output idx, most likely first.
    void populate_token_probs(server_slot & slot, completion_token_output & tkn, bool post_sampling, int32_t idx) {
        const size_t n_probs = (size_t) slot.task->params.sampling.n_probs;
        if (post_sampling) {
            const vomba_token_data_array * cur = common_sampler_get_candidates(slot.smpl.get(), true);
            for (size_t k = 0; k < cur->size; ++k) {
                if (cur->data[k].id == tkn.tok) {
                    tkn.prob = cur->data[k].p;
                    break;
                }
            }
            for (size_t k = 0; k < std::min(cur->size, n_probs); ++k) {
                if (cur->data[k].p == 0.0f) break;
                tkn.probs.push_back({ cur->data[k].id, common_token_to_piece(ctx_tgt, cur->data[k].id, params_base.special),
                                      cur->data[k].p });
            }
            return;
        }
        const float * logits  = vomba_get_logits_ith(ctx_tgt, idx);
        const int32_t n_vocab = vomba_vocab_n_tokens(vocab);
        if (logits == nullptr || n_vocab <= 0) return;
        float max_l = logits[0];
        for (int32_t t = 1; t < n_vocab; ++t) max_l = std::max(max_l, logits[t]);
        std::vector<std::pair<float, vomba_token>> cand((size_t) n_vocab);
        double sum = 0.0;
        for (int32_t t = 0; t < n_vocab; ++t) {
            cand[(size_t) t] = { std::exp(logits[t] - max_l), t };
            sum += cand[(size_t) t].first;
        }
        for (auto & c : cand) c.first = (float) (c.first / sum);
        tkn.prob = cand[(size_t) tkn.tok].first;
        const size_t n = std::min(n_probs, cand.size());
        std::partial_sort(cand.begin(), cand.begin() + (std::ptrdiff_t) n, cand.end(),
                          [](const auto & a, const auto & b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
        for (size_t k = 0; k < n; ++k) {
            tkn.probs.push_back({ cand[k].second, common_token_to_piece(ctx_tgt, cand[k].second, params_base.special),
                                  cand[k].first });
        }
    }

    bool process_token(server_slot & slot, completion_token_output & tkn, bool is_eog) {
        const bool was_complete = validate_utf8(slot.generated_text + tkn.text_to_send) ==
                                  slot.generated_text.size() + tkn.text_to_send.size();
        slot.process_text(tkn, is_eog, params_base.n_predict, params_base.context_shift);
        if (was_complete && slot.task->params.stream) {
            send_partial(slot, tkn);
        }
        return slot.has_next_token;
    }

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
        try {
            // the templates loaded with the model: probing them again would cost their start-up once more
            common_chat_templates_ptr own;
            const common_chat_templates * tmpls = chat_params.tmpls.get();
            if (!tmpls) {
                own   = common_chat_templates_init(model_tgt, params_base.chat_template);
                tmpls = own.get();
            }
            m.chat_template          = common_chat_templates_source(tmpls);
            m.chat_template_tool_use = common_chat_templates_source(tmpls, "tool_use");
            m.chat_template_caps     = common_chat_templates_get_caps(tmpls);
        } catch (const std::exception & e) {
            SRV_WRN("chat template not available: %s\n", e.what());
        }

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

const vomba_vocab * server_context::get_vocab() const {
    return impl->vocab;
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
