#pragma once

// Tasks for the task loop, their results, and the prompt cache.
//
// Tasks are built on HTTP workers and moved into the task queue; from then on they belong to the main
// loop. Results are built on the main loop, moved through the result queue and rendered on the worker
// that receives them. The prompt cache is used on the main loop only.

#include "server-blocks.h"
#include "server-common.h"

#include "chat.h"
#include "common.h"
#include "vomba.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

enum server_task_type {
    SERVER_TASK_TYPE_COMPLETION,
    SERVER_TASK_TYPE_EMBEDDING,
    SERVER_TASK_TYPE_RERANK,
    SERVER_TASK_TYPE_INFILL,
    SERVER_TASK_TYPE_CANCEL,
    SERVER_TASK_TYPE_CONTROL,
    SERVER_TASK_TYPE_NEXT_RESPONSE,
    SERVER_TASK_TYPE_METRICS,
    SERVER_TASK_TYPE_SLOT_SAVE,
    SERVER_TASK_TYPE_SLOT_RESTORE,
    SERVER_TASK_TYPE_SLOT_ERASE,
    SERVER_TASK_TYPE_GET_LORA,
    SERVER_TASK_TYPE_SET_LORA,
};

enum task_response_type {
    TASK_RESPONSE_TYPE_NONE,
    TASK_RESPONSE_TYPE_OAI_CHAT,
    TASK_RESPONSE_TYPE_OAI_CMPL,
    TASK_RESPONSE_TYPE_OAI_RESP,
    TASK_RESPONSE_TYPE_OAI_ASR,
    TASK_RESPONSE_TYPE_OAI_EMBD,
    TASK_RESPONSE_TYPE_ANTHROPIC,
};

struct task_params {
    bool    stream            = false;
    bool    include_usage     = false;
    bool    cache_prompt      = true;
    bool    return_tokens     = false;
    bool    return_progress   = false;
    int32_t sse_ping_interval = 30;
    int32_t n_keep            = 0;
    int32_t n_discard         = 0;
    int32_t n_predict         = -1;
    int32_t n_indent          = 0;
    int32_t n_cmpl            = 1;
    int32_t n_cache_reuse     = 0;
    int64_t t_max_predict_ms  = -1;

    std::map<int32_t, float> lora;

    std::vector<std::string> stop_strings;
    std::vector<std::string> response_fields;

    bool timings_per_token   = false;
    bool post_sampling_probs = false;

    common_params_sampling    sampling;
    common_params_speculative speculative;

    bool               verbose  = false;
    task_response_type res_type = TASK_RESPONSE_TYPE_NONE;
    std::string        oaicompat_model;
    std::string        oaicompat_cmpl_id;
    std::string        control_action;
    std::string        control_cmpl_id;

    common_chat_parser_params chat_parser_params;

    // where the chat messages begin in the prompt tokens (from the request's message delimiters)
    std::vector<common_chat_msg_span> message_spans;

    int32_t embd_normalize = 2;

    // The parameters for result bodies; only_metrics leaves out the members that can be long.
    json to_json(bool only_metrics = false) const;
    static json format_logit_bias(const std::vector<vomba_logit_bias> & logit_bias);
};

struct server_task {
    int32_t  id        = -1;
    uint64_t index     = 0;
    int32_t  id_target = -1;
    int32_t  id_slot   = -1;
    int32_t  id_parent = -1;

    std::vector<server_task> child_tasks;

    task_params   params;
    server_tokens tokens;

    bool                              cli_input = false;
    std::string                       cli_prompt;
    std::vector<std::vector<uint8_t>> cli_files;

    server_task_type type;

    struct slot_action_t {
        int32_t     slot_id = -1;
        std::string filename;
        std::string filepath;
    } slot_action;

    bool metrics_reset_bucket = false;

    std::map<int32_t, float> set_lora;

    explicit server_task(server_task_type type) : type(type) {}

    server_task(server_task &&)             = default;
    server_task & operator=(server_task &&) = default;

    bool is_parent() const { return !child_tasks.empty(); }
    bool is_child() const { return id_parent != -1; }

    // A child of this task: same type, copied parameters, cloned prompt, any slot, the next seed.
    void add_child(int32_t id_parent, int32_t id_child);

    // Ids of every task of the list and of their children.
    static std::unordered_set<int32_t> get_list_id(const std::vector<server_task> & tasks);
};

// What a reader keeps per task between results: the text so far, the message parsed from it, the
// tool-call ids given out, and the flags and ids the Responses and Anthropic streams carry across chunks.
struct task_result_state {
    common_chat_parser_params chat_parser_params;
    common_chat_msg           chat_msg;
    std::string               generated_text;
    std::vector<std::string>  generated_tool_call_ids;
    // the parse of generated_text, resumed as it grows
    common_chat_stream_parser chat_stream;

    bool        reasoning_started = false;
    bool        content_started   = false;
    bool        resp_created      = false;
    bool        role_sent         = false; // a chat stream opened with its role chunk
    std::string resp_id;           // "resp_" + 32 characters
    std::string resp_reasoning_id; // "rs_"   + 32 characters
    std::string resp_message_id;   // "msg_"  + 32 characters
    std::string resp_call_id;
    // what the Anthropic and Responses streams have opened so far
    server_stream_blocks blocks;

    explicit task_result_state(const common_chat_parser_params & chat_parser_params = {});

    // Parses the whole text with the added piece; diffs receives what changed (left alone when the
    // parse is empty). Parser and difference errors pass to the caller, the text stays appended.
    const common_chat_msg & update_chat_msg(const std::string & text_added, bool is_partial,
                                            std::vector<common_chat_msg_diff> & diffs);
};

// {"type", "value"[, "token"]} per lazy-grammar trigger.
json server_grammar_triggers_to_json(const std::vector<common_grammar_trigger> & triggers);

// The OpenAI streaming delta of one message difference.
json server_chat_msg_diff_to_json_oaicompat(const common_chat_msg_diff & diff);

struct server_task_result {
    int32_t  id      = -1;
    int32_t  id_slot = -1;
    uint64_t index   = 0;

    virtual bool is_error() { return false; }
    virtual bool is_stop() { return true; }
    virtual void update(task_result_state &) {}
    virtual json to_json() = 0;
    virtual ~server_task_result() = default;
    // Only results meant for broadcasting copy themselves; any other is a programming error.
    virtual std::unique_ptr<server_task_result> clone() const;
};

using server_task_result_ptr = std::unique_ptr<server_task_result>;

enum stop_type {
    STOP_TYPE_NONE,
    STOP_TYPE_EOS,
    STOP_TYPE_WORD,
    STOP_TYPE_LIMIT,
};

struct completion_token_output {
    vomba_token tok  = -1;
    float       prob = 1.0f;
    std::string text_to_send;
    struct prob_info {
        vomba_token tok;
        std::string txt;
        float       prob;
    };
    std::vector<prob_info> probs;

    json        to_json(bool post_sampling_probs) const;
    static json probs_vector_to_json(const std::vector<completion_token_output> & probs, bool post_sampling_probs);
    // The Completions API form: {tokens, token_logprobs, top_logprobs, text_offset}, offsets counted in
    // bytes of the generated text from text_offset0.
    static json probs_to_json_completions(const std::vector<completion_token_output> & probs, size_t text_offset0);
    // log(p), with p = 0 as the lowest float instead of minus infinity
    static float logarithm(float p);
};

struct result_timings {
    int32_t cache_n                = -1;
    int32_t prompt_n               = -1;
    double  prompt_ms              = 0;
    double  prompt_per_token_ms    = 0;
    double  prompt_per_second      = 0;
    int32_t predicted_n            = -1;
    double  predicted_ms           = 0;
    double  predicted_per_token_ms = 0;
    double  predicted_per_second   = 0;
    int32_t draft_n                = 0;
    int32_t draft_n_accepted       = 0;

    json to_json() const;
};

struct server_task_result_cmpl_final : server_task_result {
    std::string              content;
    std::vector<vomba_token> tokens;
    bool                     stream        = false;
    bool                     include_usage = false;
    result_timings           timings;
    std::string              prompt;
    bool                     truncated             = false;
    int32_t                  n_decoded             = 0;
    int32_t                  n_prompt_tokens       = 0;
    int32_t                  n_prompt_tokens_cache = 0;
    int32_t                  n_tokens_cached       = 0;
    bool                     has_new_line          = false;
    std::string              stopping_word;
    stop_type                stop                = STOP_TYPE_NONE;
    bool                     post_sampling_probs = false;
    std::vector<completion_token_output> probs_output;
    std::vector<std::string>             response_fields;
    task_params                          generation_params;
    bool                                 verbose  = false;
    task_response_type                   res_type = TASK_RESPONSE_TYPE_NONE;
    std::string                          oaicompat_model;
    std::string                          oaicompat_cmpl_id;
    common_chat_msg                      oaicompat_msg;
    std::vector<common_chat_msg_diff>    oaicompat_msg_diffs;
    bool                                 is_updated = false;
    std::string                          resp_id;
    std::string                          resp_reasoning_id;
    std::string                          resp_message_id;

    void update(task_result_state & state) override;
    json to_json() override;

    json to_json_non_oaicompat();
    json to_json_oaicompat();
    json to_json_oaicompat_chat();
    json to_json_oaicompat_chat_stream();
    json to_json_oaicompat_resp();
    json to_json_oaicompat_resp_stream();
    json usage_json_oaicompat_resp() const;
    json to_json_oaicompat_asr();
    json to_json_anthropic();
    json to_json_anthropic_stream();

    // what the stream sent before this result: copied from the state before this result's differences
    bool                 resp_created = false;
    server_stream_blocks blocks;
    void                 take_stream_state(task_result_state & state);
    json usage_json_oaicompat() const;
    // The whole OpenAI object around its choices: created, model, usage, id, then verbose and timings.
    json oaicompat_body(json choices, const char * object, std::time_t created);
};

struct server_task_result_cmpl_partial : server_task_result {
    std::string              content;
    std::vector<vomba_token> tokens;
    int32_t                  n_decoded             = 0;
    int32_t                  n_prompt_tokens       = 0;
    int32_t                  n_prompt_tokens_cache = 0;
    bool                     post_sampling_probs   = false;
    bool                     is_progress           = false;
    bool                     is_empty              = false;
    completion_token_output  prob_output;
    size_t                   text_offset = 0; // where this chunk's text starts in the generated text
    result_timings           timings;
    struct {
        int32_t total     = 0;
        int32_t cache     = 0;
        int32_t processed = 0;
        int64_t time_ms   = 0;
    } progress;
    bool               verbose  = false;
    task_response_type res_type = TASK_RESPONSE_TYPE_NONE;
    std::string        oaicompat_model;
    std::string        oaicompat_cmpl_id;
    std::vector<common_chat_msg_diff> oaicompat_msg_diffs;
    bool               is_updated = false;
    // the state's flags and ids as they stood before this chunk
    bool               reasoning_started = false;
    bool               content_started   = false;
    bool               resp_created      = false;
    std::string        resp_id;
    std::string        resp_reasoning_id;
    std::string        resp_message_id;
    std::string        resp_call_id;
    bool               has_reasoning = false;
    bool               opens_stream  = false; // the first chunk of the task that renders: it sends the role
    server_stream_blocks blocks;

    bool is_stop() override { return false; }
    void update(task_result_state & state) override;
    json to_json() override;

    json to_json_non_oaicompat();
    // Appends the native stream event of a plain token (no probabilities, timings or progress) as
    // server_stream_frame writes it from to_json(), without the tree; false, leaving out as it was,
    // for any other chunk.
    bool append_native_frame(std::string & out) const;
    json to_json_oaicompat();
    json to_json_oaicompat_chat();
    json to_json_oaicompat_resp();
    json to_json_oaicompat_asr();
    json to_json_anthropic();

    // Copies the stream's flags and opened parts as they stood before this chunk, then advances them
    // by this chunk's differences.
    void take_stream_state(task_result_state & state);
};

struct server_task_result_embd : server_task_result {
    std::vector<std::vector<float>> embedding;
    int32_t                         n_tokens = 0;
    task_response_type              res_type = TASK_RESPONSE_TYPE_NONE;

    json to_json() override;
};

struct server_task_result_rerank : server_task_result {
    float   score    = -1e6f;
    int32_t n_tokens = 0;

    json to_json() override;
};

struct server_task_result_error : server_task_result {
    error_type  err_type = ERROR_TYPE_SERVER;
    std::string err_msg;
    int32_t     n_prompt_tokens = 0;
    int32_t     n_ctx           = 0;

    bool is_error() override { return true; }
    json to_json() override;
};

// The context's running counters; a metrics snapshot carries a copy of them.
struct server_metrics_counters {
    int64_t t_start = 0; // monotonic clock, microseconds

    uint64_t n_prompt_tokens_processed_total = 0;
    uint64_t t_prompt_processing_total       = 0; // milliseconds
    uint64_t n_tokens_predicted_total        = 0;
    uint64_t t_tokens_generation_total       = 0; // milliseconds
    uint64_t n_tokens_max                    = 0;
    // the counting interval, cleared by reset_bucket
    uint64_t n_prompt_tokens_processed = 0;
    uint64_t t_prompt_processing       = 0;
    uint64_t n_tokens_predicted        = 0;
    uint64_t t_tokens_generation       = 0;

    uint64_t n_decode_total     = 0;
    uint64_t n_busy_slots_total = 0;

    void reset_bucket() {
        n_prompt_tokens_processed = 0;
        t_prompt_processing       = 0;
        n_tokens_predicted        = 0;
        t_tokens_generation       = 0;
    }
};

struct server_task_result_metrics : server_task_result, server_metrics_counters {
    int32_t n_idle_slots       = 0;
    int32_t n_processing_slots = 0;
    int32_t n_tasks_deferred   = 0;

    json slots_data = json::array();

    json to_json() override;
};

struct server_task_result_slot_save_load : server_task_result {
    std::string filename;
    bool        is_save  = true;
    uint64_t    n_tokens = 0;
    uint64_t    n_bytes  = 0;
    double      t_ms     = 0;

    json to_json() override;
};

struct server_task_result_slot_erase : server_task_result {
    uint64_t n_erased = 0;

    json to_json() override;
};

struct server_task_result_get_lora : server_task_result {
    struct lora {
        common_adapter_lora_info info;
        std::string              alora_invocation_string;
        std::vector<vomba_token> alora_invocation_tokens;
    };
    std::vector<lora> loras;

    json to_json() override;
};

struct server_task_result_apply_lora : server_task_result {
    json to_json() override { return json{ { "success", true } }; }
};

// The answer to a control task: whether the action reached a live completion, and why not.
struct server_task_result_control : server_task_result {
    bool        success = false;
    std::string message;

    json to_json() override;
};

// A slot's prompt: its tokens and its context checkpoints.
struct server_prompt {
    server_tokens                         tokens;
    std::list<common_prompt_checkpoint>   checkpoints;

    void clear() {
        tokens.clear();
        checkpoints.clear();
    }
};

struct server_prompt_cache_state {
    server_tokens                       tokens;
    std::list<common_prompt_checkpoint> checkpoints;
    std::vector<uint8_t>                data;
    std::vector<uint8_t>                data_dft;

    size_t size() const;
};

// Saved sequence states of prompts, oldest first, bounded in bytes and tokens.
struct server_prompt_cache {
    std::list<server_prompt_cache_state> entries;

    uint64_t limit_size   = 0; // bytes; 0 no byte limit
    uint64_t limit_tokens = 0; // 0 no token limit

    server_prompt_cache(uint64_t limit_size, uint64_t limit_tokens) :
        limit_size(limit_size), limit_tokens(limit_tokens) {}

    size_t size() const;
    size_t n_tokens() const;

    // A new entry with zero-filled buffers, or null when the prompt is not cached.
    server_prompt_cache_state * alloc(const server_prompt & prompt, size_t state_size, size_t state_size_dft);

    // Restores a better cached prompt into the slot's sequence; false only when a restore failed.
    bool load(server_prompt & prompt, const server_tokens & tokens_new, vomba_context * ctx, vomba_context * ctx_dft,
              int32_t id_slot);

    void update();
};
