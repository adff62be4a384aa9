#pragma once

// Batch validation and micro-batches. The batch allocator of a context checks a caller's batch
// against the vocabulary, the sequence limit and the positions the memory already holds, supplies
// the arrays the caller left out, and cuts the batch into micro-batches for the memory module.
// Micro-batches own their arrays (shared by reference count between copies), so they outlive the
// allocator's next batch.

#include "vomba-cparams.h"
#include "vomba.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

struct vomba_vocab;
struct vomba_memory_i;

using vomba_seq_set = std::bitset<VOMBA_MAX_SEQ>;

struct vomba_ubatch {
    bool equal_seqs() const { return equal_seqs_flag != 0; }

    uint32_t equal_seqs_flag = 0; // n_seqs sets of exactly n_seq_tokens tokens each, set after set
    uint32_t n_tokens        = 0;
    uint32_t n_seq_tokens    = 0; // n_tokens / n_seqs
    uint32_t n_seqs          = 0; // sequence sets (the simple split: the token count)
    uint32_t n_seqs_unq      = 0; // distinct sequence ids
    uint32_t n_pos           = 0; // position planes per token

    vomba_token *   token      = nullptr; // [n_tokens], null for embeddings
    float *         embd       = nullptr; // [n_tokens * n_embd], null for token ids
    vomba_pos *     pos        = nullptr; // [n_pos * n_tokens], plane after plane
    int32_t *       n_seq_id   = nullptr; // [n_tokens]
    vomba_seq_id ** seq_id     = nullptr; // [n_tokens]
    vomba_seq_id *  seq_id_unq = nullptr; // [n_seqs_unq], ascending
    int32_t *       seq_idx    = nullptr; // [VOMBA_MAX_SEQ], index in seq_id_unq or -1
    int8_t *        output     = nullptr; // [n_tokens]
    int32_t *       idx        = nullptr; // [n_tokens], each token's index in the batch; null when reserved

    struct data_t {
        std::vector<vomba_token>    token;
        std::vector<float>          embd;
        std::vector<vomba_pos>      pos;
        std::vector<int32_t>        n_seq_id;
        std::vector<vomba_seq_id *> seq_id;
        std::vector<vomba_seq_id>   seq_id_unq;
        std::vector<int32_t>        seq_idx;
        std::vector<int8_t>         output;
        std::vector<int32_t>        idx;
        std::vector<vomba_seq_id>   seq_id_data; // every id of the micro-batch; seq_id points into it
    };

    // Owner of the arrays above; null for a view that owns nothing.
    std::shared_ptr<data_t> data;
};

class vomba_batch_allocr {
  public:
    // n_pos_limit > 0: every position must lie below it (a model whose positions index a table)
    explicit vomba_batch_allocr(uint32_t n_pos_per_embd, vomba_pos n_pos_limit = 0);

    // Validates and completes the batch; false (after one logged line) when it is refused. memory is
    // the context's memory module or null; output_all asks for every token's output.
    bool init(const vomba_batch & batch_inp, const vomba_vocab & vocab, const vomba_memory_i * memory,
              uint32_t n_embd, uint32_t n_seq_max, bool output_all);

    const vomba_batch & get_batch() const { return batch; }

    uint32_t get_n_tokens() const { return (uint32_t) batch.n_tokens; }
    uint32_t get_n_outputs() const { return n_outputs; }
    uint32_t get_n_used() const { return n_used; }

    // Batch indices of the output tokens in placement order; decode may reorder them.
    std::vector<int32_t> & get_out_ids() { return out_ids; }

    // Smallest / largest position of the sequence in the batch, -1 when it has no token.
    vomba_pos seq_pos_min(vomba_seq_id seq_id) const;
    vomba_pos seq_pos_max(vomba_seq_id seq_id) const;

    // Starts a split pass.
    void split_reset();

    // Next tokens in batch order.
    vomba_ubatch split_simple(uint32_t n_ubatch);
    // Equal token counts for non-overlapping sequence sets.
    vomba_ubatch split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail = 0);
    // Tokens of one chain of nested sequence sets.
    vomba_ubatch split_seq(uint32_t n_ubatch);

    // A zeroed micro-batch of n_seq_tokens * n_seqs tokens with its own arrays; the allocator holds
    // no batch afterwards.
    vomba_ubatch ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs);

    // Debug printout at debug level; nothing when level < 1.
    void ubatch_print(const vomba_ubatch & ubatch, int level) const;

    void clear();

  private:
    vomba_ubatch ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs);

    const uint32_t n_pos_per_embd;
    const vomba_pos n_pos_limit;

    vomba_batch batch = {};

    const vomba_vocab * vocab = nullptr;

    uint32_t n_embd    = 0;
    uint32_t n_seq_max = 0;
    uint32_t n_outputs = 0;

    std::array<vomba_seq_id, 1> seq_id_0 = { 0 };

    // arrays supplied when the caller's are null
    std::vector<vomba_pos>      pos;
    std::vector<int32_t>        n_seq_id;
    std::vector<vomba_seq_id *> seq_id;
    std::vector<int8_t>         output;

    std::vector<std::set<vomba_pos>> seq_pos; // per sequence: its distinct positions (first plane)
    std::vector<std::vector<bool>>   seq_cpl; // [a][b]: some token lists b first and a later

    bool has_cpl = false;

    std::vector<vomba_seq_set> seq_set;                                           // per token
    std::unordered_map<vomba_seq_set, std::vector<int32_t>> seq_set_map;          // set -> its tokens
    std::vector<vomba_seq_id> seq_id_unq;                                         // ascending
    std::vector<int32_t>      seq_idx;                                            // id -> index or -1
    std::vector<vomba_seq_id> seq_touched; // ids whose seq_pos / seq_idx entries the batch set
    std::vector<vomba_pos>    seq_scratch; // per id: next or last position while checking

    std::vector<int32_t> out_ids;

    std::vector<bool> used;
    uint32_t          n_used = 0;

    int32_t debug = 0;
};
