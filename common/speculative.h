#pragma once

// Speculative decoding: a driver over draft implementations (n-gram statistics, a draft model, draft
// heads reading the target's hidden states) that propose tokens the target verifies in one batch.
//
// Threads: everything here runs on the inference thread only; nothing takes a lock.
// Ownership: common_speculative_init returns a driver freed by common_speculative_free; requests point at
// token lists the caller owns. Failures: constructors of implementations throw std::runtime_error for
// unreadable files (common_speculative_file_error) and for models that cannot be used together
// (common_speculative_init lets it pass); programming errors abort.

#include "common.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

// A file the settings name cannot be read: the kinds cannot run as configured.
struct common_speculative_file_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One past the last kind: what a failed name lookup gives.
#define COMMON_SPECULATIVE_TYPE_COUNT 11

// A sequence's draft request for the current step.
struct common_speculative_draft_params {
    bool        drafting = false; // wants a draft now
    int32_t     n_max    = -1;    // cap on the draft length; 0 or less: none
    int32_t     n_past   = 0;     // tokens the target holds: the position of id_last
    vomba_token id_last  = 0;     // sampled by the target, not yet decoded by it

    const std::vector<vomba_token> * prompt = nullptr; // the sequence's tokens without id_last
    std::vector<vomba_token> *       result = nullptr; // receives the draft; empty when the step starts
};

// A draft implementation; one object serves sequence ids 0 .. n_seq - 1.
struct common_speculative_impl {
    common_speculative_impl(enum common_speculative_type type, uint32_t n_seq) : type(type), n_seq(n_seq) {}
    virtual ~common_speculative_impl() = default;

    common_speculative_impl(const common_speculative_impl &)             = delete;
    common_speculative_impl & operator=(const common_speculative_impl &) = delete;

    // A sequence (re)starts with these tokens.
    virtual void begin(vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) = 0;
    // The target decoded this batch; false: failure.
    virtual bool process(const vomba_batch & batch) = 0;
    // Fills result of the requests with drafting set that it can serve.
    virtual void draft(std::vector<common_speculative_draft_params> & dparams) = 0;
    // n_accepted tokens of the sequence's last verified draft were accepted; is_other: another drafted it.
    virtual void accept(vomba_seq_id seq_id, uint16_t n_accepted, bool is_other) = 0;
    // Appends the sequence's state; false when there is none.
    virtual bool get_state(vomba_seq_id seq_id, std::vector<uint8_t> & state) const;
    virtual void set_state(vomba_seq_id seq_id, const std::vector<uint8_t> & state);
    // The target must output hidden states for every token it decodes / next-token-prediction rows.
    virtual bool need_embd() const = 0;
    virtual bool need_embd_nextn() const { return false; }
    // Rows from the request's n_past on that the latest draft left in the draft context for the target's
    // verification batch (id_last first, then draft tokens); process() does not decode them again.
    virtual size_t n_kept(vomba_seq_id /*seq_id*/) const { return 0; }

    const enum common_speculative_type type;
    const uint32_t                     n_seq;

    // statistics, kept by the driver
    uint64_t calls_begin  = 0;
    uint64_t calls_draft  = 0;
    uint64_t calls_accept = 0;
    uint64_t drafts_gen   = 0;
    uint64_t drafts_acc   = 0;
    uint64_t tokens_gen   = 0;
    uint64_t tokens_acc   = 0;
    std::vector<uint64_t> acc_per_pos; // [i]: accepted drafts whose first i + 1 tokens were accepted
    int64_t us_begin  = 0;
    int64_t us_draft  = 0;
    int64_t us_accept = 0;
};

using common_speculative_impl_ptr = std::unique_ptr<common_speculative_impl>;

struct common_speculative;

// Exact, case-sensitive; COMMON_SPECULATIVE_TYPE_COUNT for an unknown name.
enum common_speculative_type common_speculative_type_from_name(const std::string & name);

// The longest draft any kind listed in params.types can produce (0 at least).
int32_t common_speculative_n_max(const common_params_speculative & params);

// One implementation per listed kind, in a fixed order (the n-gram kinds first); null when none.
// params.draft.ctx_tgt / ctx_dft are set by the caller. Throws what a constructor throws.
common_speculative * common_speculative_init(const common_params_speculative & params, uint32_t n_seq);
void                 common_speculative_free(common_speculative * spec);

// The implementations in the order they are asked.
const std::vector<common_speculative_impl_ptr> & common_speculative_get_impls(const common_speculative * spec);

common_speculative_draft_params & common_speculative_get_draft_params(common_speculative * spec, vomba_seq_id seq_id);

void common_speculative_begin(common_speculative * spec, vomba_seq_id seq_id, const std::vector<vomba_token> & prompt);
bool common_speculative_process(common_speculative * spec, const vomba_batch & batch);
bool common_speculative_need_embd(const common_speculative * spec);
bool common_speculative_need_embd_nextn(const common_speculative * spec);
// One drafting pass over every request with drafting set.
// Tokens of a reused prompt prefix of n_past tokens (n_common: the prefix shared with the cached prompt) that
// the caller keeps in both contexts. An EAGLE3 head's draft entry at a position pairs the target's state
// there with the token after it: when the new prompt departs right after the prefix, the entry at its last
// position was made with the old next token, so that position is decoded again (n_past - 1).
size_t common_speculative_n_reuse(const common_speculative * spec, size_t n_past, size_t n_common);

void common_speculative_draft(common_speculative * spec);
// After a pass: how many positions from the sequence's n_past on the draft context may keep (at most
// 1 + n_draft, the rows the target verifies next); the caller removes the positions after them. Keeping
// them is sound only when the draft context's memory can drop any tail and the positions are the token
// indices; otherwise remove everything from n_past on, and process() decodes the whole batch.
size_t common_speculative_n_kept(const common_speculative * spec, vomba_seq_id seq_id, size_t n_draft);
// How many tokens of the sequence's last draft the target accepted. Nothing when the sequence's latest
// pass gave it no draft.
void common_speculative_accept(common_speculative * spec, vomba_seq_id seq_id, uint16_t n_accepted);
bool common_speculative_get_state(const common_speculative * spec, vomba_seq_id seq_id, std::vector<uint8_t> & state);
void common_speculative_set_state(common_speculative * spec, vomba_seq_id seq_id, const std::vector<uint8_t> & state);

// The statistics line of one implementation, without the log prefix and the final newline.
std::string common_speculative_stats_text(const common_speculative_impl & impl);
void        common_speculative_print_stats(const common_speculative * spec);

// ---------------------------------------------------------------------------------------------
// The implementations, made directly (the driver uses the same calls).

struct common_ngram_map;
struct common_ngram_simple_config;

common_speculative_impl_ptr common_speculative_impl_ngram_simple_make(const common_params_speculative & params,
                                                                      uint32_t n_seq, const common_ngram_simple_config & config);
common_speculative_impl_ptr common_speculative_impl_ngram_map_k_make(const common_ngram_map & map, uint32_t n_seq);
common_speculative_impl_ptr common_speculative_impl_ngram_mod_make(const common_params_speculative & params, uint32_t n_seq);
// Throws common_speculative_file_error when a cache file cannot be read. A dynamic cache path gets, when the
// implementation is destroyed, the loaded counts plus what the sequences counted (nothing written when they
// counted nothing); the loaded caches themselves stay as read while drafting.
common_speculative_impl_ptr common_speculative_impl_ngram_cache_make(const common_params_speculative & params, uint32_t n_seq,
                                                                     uint16_t n_draft, const std::string & path_static,
                                                                     const std::string & path_dynamic);
// Throw std::runtime_error when the contexts are missing or the models cannot be used together.
common_speculative_impl_ptr common_speculative_impl_draft_simple_make(const common_params_speculative & params, uint32_t n_seq);
common_speculative_impl_ptr common_speculative_impl_draft_eagle3_make(const common_params_speculative & params, uint32_t n_seq);
common_speculative_impl_ptr common_speculative_impl_draft_mtp_make(const common_params_speculative & params, uint32_t n_seq);
common_speculative_impl_ptr common_speculative_impl_draft_dflash_make(const common_params_speculative & params, uint32_t n_seq,
                                                                      enum common_speculative_type type);

// Whether the draft model's vocabulary can stand for the target's (type, BOS/EOS, size within 128, texts).
bool common_speculative_are_compatible(const struct vomba_model * model_tgt, const struct vomba_model * model_dft);

// The names of the non-null devices joined by ", "; "default" when there are none.
std::string common_speculative_get_devices_str(const std::vector<zarn_backend_dev_t> & devices);

// ---------------------------------------------------------------------------------------------
// The draft model and its context, made next to the target's at model load.

// The record the draft model and context are made from: the draft's model source, devices, layers, overrides
// and threads when a draft model is named; always the draft's cache types and n_outputs_max = n_parallel.
common_params common_base_params_to_speculative(const common_params & base);

struct common_speculative_init_result {
    // Loads the named draft model (or, for "draft-mtp" alone, uses the target model) and makes its context
    // linked to ctx_tgt. A failure is logged and leaves model() and/or context() null. While it lives both
    // contexts compute on one thread pool, in turn; ctx_tgt must outlive it.
    common_speculative_init_result(common_params & params, struct vomba_model * model_tgt, struct vomba_context * ctx_tgt);
    ~common_speculative_init_result();
    common_speculative_init_result(const common_speculative_init_result &)             = delete;
    common_speculative_init_result & operator=(const common_speculative_init_result &) = delete;

    struct vomba_model *   model() const;
    struct vomba_context * context() const;

    struct impl;
    std::unique_ptr<impl> pimpl;
};

using common_speculative_init_result_ptr = std::unique_ptr<common_speculative_init_result>;

// Never null.
common_speculative_init_result_ptr common_speculative_init_from_params(common_params & params, struct vomba_model * model_tgt,
                                                                       struct vomba_context * ctx_tgt);
