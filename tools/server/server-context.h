#pragma once

// The inference side of the server: one loaded model with its context, the parallel slots, the batch,
// the prompt cache and the two queues that connect it to the HTTP workers.
//
// Everything here belongs to the main thread (load_model before the loop, then the task loop); HTTP
// workers only take readers from get_response_reader() and read the metadata snapshot of get_meta().

#include "server-queue.h"
#include "server-task.h"

#include "sampling.h"

#include "common.h"
#include "vomba.h"

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

enum server_state {
    SERVER_STATE_DOWNLOADING,
    SERVER_STATE_LOADING,
    SERVER_STATE_READY,
    SERVER_STATE_SLEEPING,
};

// "downloading", "loading", "ready", "sleeping"; any other value aborts.
const char * server_state_name(server_state state);

enum slot_state {
    SLOT_STATE_IDLE,
    SLOT_STATE_WAIT_OTHER,
    SLOT_STATE_STARTED,
    SLOT_STATE_PROCESSING_PROMPT,
    SLOT_STATE_DONE_PROMPT,
    SLOT_STATE_GENERATING,
};

// The mixed batch of one step: token or embedding entries of every busy slot.
struct server_batch {
    vomba_batch batch{};
    int32_t     n_alloc = 0;
    int32_t     n_embd  = 0;

    server_batch() = default;
    server_batch(const server_batch &) = delete;
    server_batch & operator=(const server_batch &) = delete;
    ~server_batch();

    void init(int32_t n_tokens, int32_t n_embd);
    void clear();
    int32_t n_tokens() const { return batch.n_tokens; }
};

struct server_sampler_deleter {
    void operator()(common_sampler * s) const { common_sampler_free(s); }
};

struct server_slot {
    int32_t         id      = -1;
    vomba_context * ctx_tgt = nullptr;
    vomba_context * ctx_dft = nullptr;

    std::unique_ptr<server_task> task;
    std::unique_ptr<server_task> task_prev;

    int64_t t_last_used = -1;
    int32_t n_ctx       = 0;
    int32_t n_decoded   = 0;
    int32_t n_remaining = -1;
    int32_t i_batch     = -1;

    int32_t n_prompt_tokens_cache     = 0;
    int32_t n_prompt_tokens_processed = 0;

    size_t                               last_nl_pos = 0;
    std::string                          generated_text;
    std::vector<vomba_token>             generated_tokens;
    std::vector<completion_token_output> generated_token_probs;

    bool        has_next_token = true;
    bool        has_new_line   = false;
    bool        truncated      = false;
    stop_type   stop           = STOP_TYPE_NONE;
    std::string stopping_word;

    int32_t state = SLOT_STATE_IDLE;

    server_prompt prompt;

    std::unique_ptr<common_sampler, server_sampler_deleter> smpl;

    // the adapters with the scales of the current task; every batch runs with one such set
    std::vector<common_adapter_lora_info> lora;
    // prompt position at which the one enabled activated adapter starts applying; -1 none
    int32_t alora_invocation_start = -1;

    vomba_token sampled     = 0;
    size_t      n_sent_text = 0;

    // speculative decoding: this step's draft, its rows in the batch (the sampled token's row first)
    std::vector<vomba_token> drafted;
    std::vector<int32_t>     i_batch_dft;
    int32_t                  n_draft_total    = 0;
    int32_t                  n_draft_accepted = 0;
    // the sequence before a draft is decoded, for memories that cannot drop the rejected tail; after a
    // restore, `drafted` holds the verified tokens to decode again
    common_prompt_checkpoint spec_ckpt;
    bool                     spec_ckpt_restored = false;

    int64_t t_start_process_prompt = 0;
    int64_t t_start_generation     = 0;
    double  t_prompt_processing    = 0;
    double  t_token_generation     = 0;

    std::function<void(int32_t)> callback_on_release;

    bool is_processing() const { return state != SLOT_STATE_IDLE; }

    void reset();
    // Ends the task: the slot becomes idle and the release callback runs.
    void release();

    // Stores the slot's prompt and sequence state in the cache; false when nothing was stored.
    bool prompt_save(server_prompt_cache & cache) const;
    // Removes the slot's sequence and empties its prompt.
    void prompt_clear();

    // The earliest stop-string match in text (npos: none); a full match also sets the stop fields.
    size_t find_stopping_strings(const std::string & text, size_t last_token_size, bool is_full_stop);
    // Appends a produced token's text, holds back what may start a stop string and applies the stop
    // rules; the record's text_to_send becomes what may be sent now. True while generation goes on.
    // Without ctx_shift a slot whose context is full stops with "limit", truncated.
    bool process_text(completion_token_output & result, bool is_eog, int32_t n_predict_server, bool ctx_shift);

    result_timings get_timings() const;

    json to_json(bool only_metrics = false) const;
};

// How a full slot makes room: it keeps its first n_keep tokens and drops the n_discard after them.
struct server_context_shift {
    int32_t n_keep    = 0;
    int32_t n_left    = 0;
    int32_t n_discard = 0;
};

// task_n_keep -1 keeps the whole prompt (n_prompt tokens), task_n_discard 0 drops half of what is left;
// n_keep never reaches the last 4 positions and at least one token stays after the dropped run.
server_context_shift server_context_shift_plan(int32_t task_n_keep, int32_t task_n_discard, int32_t n_prompt,
                                               bool add_bos, int32_t n_ctx, int32_t n_tokens);

// After vomba_decode returned ret (not 0) for a view of the step's batch: the message that ends every
// running task, or null when the same entries are to be decoded again. A result of 1 (no room) or any
// other positive one (the computation stopped) is retried: at the same n_batch when make_room freed an
// idle slot's sequence, else with n_batch halved; only a view that cannot shrink below one entry fails.
const char * server_decode_retry(int32_t ret, int32_t & n_batch, const std::function<bool()> & make_room);

// A decode that stopped after some micro-batches of the view keeps them in the memory: drops every
// sequence of the view from its first position in it, so the view can be decoded again. False when the
// memory cannot remove such a tail.
bool server_undo_view(vomba_context * ctx, const vomba_batch & view);

// Chunk reuse moves cached runs of a slot's prompt by shifting their positions: the memory must be able
// to shift, and the prompt must hold no media (a media chunk's positions are not one per token).
bool server_can_reuse_chunks(bool memory_can_shift, const server_tokens & prompt);

// Makes room for one more context checkpoint of task id_task: drops each checkpoint whose n_tokens is
// not more than min_step past the last one kept (the first and the task's own are kept), then the
// oldest until fewer than n_max are left. Logs every checkpoint it drops.
void server_checkpoints_make_room(std::list<common_prompt_checkpoint> & checkpoints, int32_t id_task, int32_t n_max,
                                  int32_t min_step);

struct server_chat_params {
    bool                               use_jinja         = true;
    bool                               prefill_assistant = true;
    common_reasoning_format            reasoning_format  = COMMON_REASONING_FORMAT_NONE;
    std::map<std::string, std::string> chat_template_kwargs;
    common_chat_templates_ptr          tmpls;
    bool                               allow_image       = false;
    bool                               allow_audio       = false;
    bool                               allow_video       = false;
    bool                               enable_thinking   = true;
    int32_t                            reasoning_budget  = -1;
    std::string                        reasoning_budget_message;
    std::string                        media_path;
    bool                               skip_chat_parsing = false;
};

struct server_context_meta {
    std::string           build_info;
    std::string           model_name;
    std::set<std::string> aliases;
    std::set<std::string> tags;
    std::string           model_path;
    bool                  has_mtmd    = false;
    bool                  allow_image = false;
    bool                  allow_audio = false;
    bool                  allow_video = false;
    json                  ui_settings;
    int32_t               slot_n_ctx   = 0;
    int32_t               pooling_type = 0;
    // an embedding prompt may be decoded in several batches (last-token pooling over a memory), which
    // media chunks need: they are decoded apart from the text
    bool                  embd_can_split = false;

    const server_chat_params * chat_params = nullptr;

    // the chat template sources ("" when none) and the default template's capabilities, by name
    std::string                 chat_template;
    std::string                 chat_template_tool_use;
    std::map<std::string, bool> chat_template_caps;

    std::string bos_token_str;
    std::string eos_token_str;
    vomba_token fim_pre_token = -1;
    vomba_token fim_suf_token = -1;
    vomba_token fim_mid_token = -1;
    vomba_token fim_pad_token = -1;
    vomba_token fim_rep_token = -1;
    vomba_token fim_sep_token = -1;

    std::vector<vomba_logit_bias> logit_bias_eog;

    int32_t     vocab_type  = 0;
    int32_t     n_vocab     = 0;
    int32_t     n_ctx_train = 0;
    int32_t     n_embd      = 0;
    uint64_t    n_params    = 0;
    uint64_t    model_size  = 0;
    std::string model_ftype;
};

struct server_context_impl;

struct server_context {
    server_context();
    ~server_context();

    // Loads model, context and slots from the configuration, which sees the settings switched off.
    bool load_model(common_params & params);
    void start_loop();
    void terminate();

    vomba_context *        get_vomba_context() const;
    // The loaded model's vocabulary; valid while the loop is kept awake.
    const vomba_vocab *    get_vocab() const;
    // The multimodal context, null without --mmproj. HTTP workers only tokenize through it (which reads
    // its fixed settings); encoding belongs to the main loop.
    mtmd_context *         get_mtmd() const;
    server_response_reader get_response_reader();
    server_context_meta    get_meta() const;
    void                   set_state_callback(std::function<void(server_state, const json &)> callback);

    server_queue &    queue_tasks();
    server_response & queue_results();

    std::unique_ptr<server_context_impl> impl;
};
