#pragma once

// The server context's state and steps, shared by its three files: lifecycle and task dispatch
// (server-context.cpp), the batching step over the slots (server-context-batch.cpp) and the slot
// records (server-slot.cpp). Everything here belongs to the main loop's thread.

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

struct server_context_impl;

inline float server_ckpt_mib(size_t n) {
    return (float) n / 1024.0f / 1024.0f;
}

// What the model-load progress callback reports on.
struct server_load_progress {
    server_context_impl *    ctx = nullptr;
    std::string              stage;
    std::vector<std::string> stages;
    int64_t                  t_last_ms = 0;
};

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

    // the projector of --mmproj: images in prompts are encoded and decoded through it; null without one
    mtmd_context * mctx = nullptr;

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

    server_load_progress progress_text{ this, "text_model", {}, 0 };

    ~server_context_impl();

    static bool load_progress_callback(float progress, void * user_data);

    bool load_model(common_params & params);

    // Loads the projector file beside the text model; false after logging when it cannot be used.
    bool load_mmproj();

    bool init();

    void handle_sleeping_state(bool new_state);

    void destroy();

    void send_error(int32_t id_task, const std::string & msg, error_type type);

    void process_single_task(server_task && task);

    void process_control(const server_task & task);

    // ---- dispatch -----------------------------------------------------------------------------

    void dispatch_inference(server_task && task);

    server_slot * get_available_slot(const server_task & task);

    std::vector<server_slot *> get_free_slots(size_t n, int32_t id_exclude);

    // Children are bound first and wait; they receive the parent's decoded prompt once it is done.
    bool launch_slots_with_parent_task(server_slot & parent_slot, const std::vector<server_slot *> & child_slots,
                                       server_task && parent_task);

    bool launch_slot_with_task(server_slot & slot, server_task && task);

    // ---- batching step ------------------------------------------------------------------------

    void send_error_slot(server_slot & slot, const std::string & msg, error_type type);

    // One streamed token, a prompt-progress report, or an empty result that only opens the stream.
    void send_partial(server_slot & slot, const completion_token_output & tkn, bool is_progress = false,
                      bool is_empty = false);

    void send_progress(server_slot & slot);

    void send_final(server_slot & slot);

    // Runs of at least n_reuse cached tokens that come again later in the new prompt are moved to
    // their new positions instead of being decoded again; the cached tokens between them are dropped.
    size_t reuse_chunks(server_slot & slot, const server_tokens & tokens, size_t n_past, size_t n_reuse);

    // Starts a slot's prompt: reuses the cached prefix and drops the rest of its sequence.
    bool begin_prompt(server_slot & slot);

    // An encoder-decoder's prompt: encodes the task's tokens, after which the decoder starts from its
    // start token alone (the slot's tokens become that one). False, with the error sent, on failure.
    bool encode_prompt(server_slot & slot);

    // The newest checkpoint at or before pos_next whose state reaches far enough back replaces the
    // sequence; without one the whole prompt is processed again.
    void restore_checkpoint(server_slot & slot, vomba_pos pos_min_thold, size_t & n_past, vomba_pos & pos_next);

    // Saves the slot's sequence as it is before this step's batch is decoded: it covers the prompt but
    // its last n_added tokens.
    void create_checkpoint(server_slot & slot, int32_t n_added, vomba_pos pos_min, vomba_pos pos_max);

    // Embedding tasks have no sampler.
    static void init_sampler(server_slot & slot, const server_tokens & tokens);

    // The child continues from the parent's decoded prompt: same sequence, same counters.
    void copy_state_to(server_slot & parent, server_slot & child);

    // After a view is decoded: a parent whose last prompt token was in it shares its state. Earlier
    // views of a long prompt leave the sequence incomplete, so they do not count.
    void copy_state_to_children(int32_t i0, int32_t n_view);

    // A child whose parent ended before sharing its prompt (an empty prompt, a refused one) would wait
    // for ever: it processes its own copy of the prompt instead.
    void start_orphaned_children();

    void fail_all(const char * msg);

    // A generating slot whose sequence is full drops a run after its kept start and moves the rest down.
    void context_shift(server_slot & slot);

    int32_t n_batch_cur = 0;

    static bool is_embd_task(const server_slot & slot);

    void update_slots();

    // With one memory shared by all sequences, the sequence of an idle slot is room another slot can use.
    bool try_clear_idle_slots();

    // Drafts for the generating slots. A memory that cannot drop the rejected tail of a draft gets the
    // slot's sequence saved before the draft is decoded.
    void draft_with_checkpoints();

    // Adds the next prompt tokens of a slot to the batch. With checkpoints, filling stops where the next
    // request of a conversation may diverge (the start of the last user message, a little before the
    // end), and the sequence is saved there before the rest is decoded.
    // Adds the slot's next prompt tokens; stop_at >= 0 ends the batch's part before that prompt index.
    void fill_prompt(server_slot & slot, int64_t stop_at = -1);

    // A failure in one slot's step fails that slot's task alone; the others go on.
    // Encodes a media chunk of the slot's prompt and decodes it into the slot's sequence from position at.
    void decode_media(server_slot & slot, const mtmd_input_chunk * chunk, size_t at);

    void fail_slot(server_slot & slot, const std::exception & e);

    void sample_view(int32_t i0, int32_t n_view);

    void sample_slot(server_slot & slot, int32_t i0, int32_t n_view, int64_t now);

    // A partly accepted draft on a memory that cannot drop its tail: the sequence, the prompt and the
    // sampler go back to before the draft, and the verified tokens are decoded again in the next step.
    void restore_spec_checkpoint(server_slot & slot, const std::vector<vomba_token> & ids,
                                 std::unique_ptr<common_sampler, server_sampler_deleter> backup);

    // Candidates of a sampled token: those the sampler chain left (post-sampling), or the softmax of
    // the raw logits of output idx, most likely first.
    void populate_token_probs(server_slot & slot, completion_token_output & tkn, bool post_sampling, int32_t idx);

    bool process_token(server_slot & slot, completion_token_output & tkn, bool is_eog);

    server_context_meta get_meta() const;
};
