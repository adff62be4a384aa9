// The slot and batch records: reset, release, prompt cache entries, checkpoints, stop strings, timings.

#include "server-context-impl.h"

// The switch has no default label, so a compiler that warns about unhandled enum values can point
// out a new state. A value outside the enum aborts.
const char * server_state_name(server_state state) {
    switch (state) {
        case SERVER_STATE_DOWNLOADING: return "downloading";
        case SERVER_STATE_LOADING:     return "loading";
        case SERVER_STATE_READY:       return "ready";
        case SERVER_STATE_SLEEPING:    return "sleeping";
    }
    ZARN_ABORT("invalid server_state");
}

// n_alloc above zero is the mark that batch owns memory.
server_batch::~server_batch() {
    if (n_alloc > 0) {
        vomba_batch_free(batch);
    }
}

// May be called again: the earlier allocation is freed first. n_tokens must be above zero, because
// n_alloc is also what tells the destructor to free. n_embd is only recorded and does not affect
// the allocation.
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

// Returns the slot to idle and drops everything that belongs to one task. The prompt is left
// alone, so its tokens stay matched to what the context memory holds for this slot; prompt_clear
// empties both.
void server_slot::reset() {
    state                     = SLOT_STATE_IDLE;
    n_decoded                 = 0;
    n_remaining               = -1;
    i_batch                   = -1;
    alora_invocation_start    = -1;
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
    // Destroys the task, so a caller that still needs it has to move it out first, as release
    // does.
    task.reset();
}

// Does nothing on an idle slot, so a second call neither overwrites task_prev nor runs the
// callback again.
void server_slot::release() {
    if (!is_processing()) {
        return;
    }
    t_last_used = zarn_time_us();
    // Moved before reset destroys it, so that to_json can still describe the last task of an idle
    // slot.
    task_prev   = std::move(task);
    reset();
    // Called last, when the slot is already idle and the callback may hand it new work.
    if (callback_on_release) {
        callback_on_release(id);
    }
}

// Copies this slot's sequence state, target and draft, into a new cache entry. Returns false and
// copies nothing when the prompt is empty or the cache gives no entry.
bool server_slot::prompt_save(server_prompt_cache & cache) const {
    if (prompt.tokens.empty()) {
        return false;
    }
    // The sizes come first because alloc needs them to provide the buffers that are filled below.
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

// The token list and the memory of both contexts must be emptied together, or a later prompt would
// be compared with tokens that are no longer stored.
void server_slot::prompt_clear() {
    vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), id, -1, -1);
    if (ctx_dft) {
        vomba_memory_seq_rm(vomba_get_memory(ctx_dft), id, -1, -1);
    }
    prompt.clear();
}

// Thins out the list, then makes space for one new checkpoint. The first pass drops those of other
// tasks that lie within min_step of the last one kept: with min_step 100 and counts 100, 150 and
// 250, it drops 150 and keeps 250, since 250 > 100 + 100. The first entry is not tested in this
// pass.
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
                    it->pos_min, it->pos_max, (long long) it->n_tokens, server_ckpt_mib(it->size()));
            it = checkpoints.erase(it);
        }
    }
    // Stops one below n_max so that the caller can add its own: with n_max 3 and three entries,
    // the oldest goes. When n_max is zero or less the list is emptied.
    while (!checkpoints.empty() && (int32_t) checkpoints.size() >= n_max) {
        const auto & c = checkpoints.front();
        SRV_WRN("erasing old context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, size = %.3f MiB)\n",
                c.pos_min, c.pos_max, (long long) c.n_tokens, server_ckpt_mib(c.size()));
        checkpoints.pop_front();
    }
}

// Returns the earliest match over all stop strings, or npos. A full search also records the stop
// in the slot; a partial one changes nothing and reports where the text may be starting a stop
// string.
size_t server_slot::find_stopping_strings(const std::string & text, size_t last_token_size, bool is_full_stop) {
    ZARN_ASSERT(task);
    size_t best = std::string::npos;
    for (const std::string & word : task->params.stop_strings) {
        size_t pos = std::string::npos;
        if (is_full_stop) {
            // Only the tail where the newest piece can complete a match is searched. For the word
            // "END" and a 2-byte piece that is the last 5 bytes.
            const size_t tail = word.size() + last_token_size;
            const size_t from = text.size() > tail ? text.size() - tail : 0;
            pos               = text.find(word, from);
        } else {
            if (word.empty()) continue;
            // Looks for the longest end of the text that begins the word. Text "abc\nUs" with word
            // "\nUser" fails at 5 and 4, matches at 3 and gives position 3.
            for (size_t k = std::min(word.size(), text.size()); k >= 1; --k) {
                if (text.compare(text.size() - k, k, word, 0, k) == 0) {
                    pos = text.size() - k;
                    break;
                }
            }
        }
        // The strict comparison keeps the word listed first when two match at the same place.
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

// Adds a sampled token to the output, decides which text can be sent now and whether generation
// goes on. The limit checks follow one another and may overwrite stop, so the end-of-generation
// check at the end has the last word.
bool server_slot::process_text(completion_token_output & result, bool is_eog, int32_t n_predict_server,
                               bool ctx_shift) {
    ZARN_ASSERT(task);
    // Copied because text_to_send is rewritten below, while the length of the piece is still
    // needed for the searches.
    const std::string piece = result.text_to_send;
    sampled                 = result.tok;
    generated_text += piece;
    if (task->params.return_tokens) {
        generated_tokens.push_back(result.tok);
    }
    has_next_token = true;

    // validate_utf8 gives the length of the valid prefix. While a character is still split between
    // tokens, the stop search waits for the remaining bytes.
    const bool incomplete = validate_utf8(generated_text) < generated_text.size();
    if (!incomplete) {
        size_t            pos    = std::min(n_sent_text, generated_text.size());
        const std::string unsent = generated_text.substr(pos);
        const size_t      p_full = find_stopping_strings(unsent, piece.size(), true);
        bool              hold   = false;
        if (p_full != std::string::npos) {
            // p_full counts from the start of the unsent text. With 10 bytes sent and a match at
            // 4, the text is cut at 14 and 4 bytes are left to send. The stop string itself is not
            // sent.
            generated_text.erase(pos + p_full);
            // At end of generation nothing is held back, because no later token could complete the
            // stop string.
            pos = std::min(n_sent_text, generated_text.size());
        } else if (!is_eog && find_stopping_strings(unsent, piece.size(), false) != std::string::npos) {
            // the unsent text may begin a stop string: keep all of it until it is decided
            result.text_to_send = "";
            hold                = true;
        }
        if (!hold) {
            result.text_to_send = generated_text.substr(pos);
            // Advances only by what is sent, so held text turns up again in unsent on the next
            // call.
            n_sent_text += result.text_to_send.size();
        }
        if (task->params.sampling.n_probs > 0) { // read only to answer with probabilities
            generated_token_probs.push_back(result);
        }
    }

    // the sequence cannot grow past the slot's context unless the batching step shifts it
    if (!ctx_shift && (int32_t) prompt.tokens.size() + 1 >= n_ctx) {
        truncated      = true;
        stop           = STOP_TYPE_LIMIT;
        has_next_token = false;
    }

    if (n_decoded >= 1 && has_next_token && (task->params.n_predict != -1 || n_predict_server != -1)) {
        // The request's limit takes precedence over the server's, and -1 in both means none. With
        // a limit of 5, the fifth decoded token leaves 0 and stops.
        const int32_t limit = task->params.n_predict != -1 ? task->params.n_predict : n_predict_server;
        n_remaining         = limit - n_decoded;
        if (n_remaining <= 0) {
            stop           = STOP_TYPE_LIMIT;
            has_next_token = false;
        }
    }

    // has_new_line was set by an earlier call, since it is updated further down. last_nl_pos is
    // the index just after a newline, and 0 means none has been located yet.
    if (has_new_line && task->params.n_indent > 0) {
        if (last_nl_pos > 0) {
            size_t q = last_nl_pos;
            int    c = 0;
            while (q < generated_text.size() && (generated_text[q] == ' ' || generated_text[q] == '\t')) {
                q++;
                c++;
            }
            // A line that is still only blanks is not judged, as more indentation may follow. With
            // n_indent 4, the line "  x" counts 2 and generation stops, with the text cut before
            // the x. A tab counts as one.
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
        // The time limit is tested only when the text to send has a newline, so output ends near a
        // line break. The limit is in milliseconds and the clock in microseconds: 500 becomes
        // 500000.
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

// Times are in milliseconds. 50 tokens in 250 ms give 5 ms per token and 200 per second. The
// guards return 0 where a count or time is still zero, to avoid dividing by it.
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

// Decides what follows a failed decode. A returned text is final; nullptr means try again, with
// the same n_batch if make_room freed something, else with half of it. From 512 it can fall to 1,
// where the next failure is final. Call it only for a nonzero ret, since 0 would also shrink the
// batch.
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

// Takes the entries of a view back out of memory by removing, for each sequence, everything from
// its lowest position in the view onward. Entries at 10, 11 and 12 lead to a removal from 10. On
// false, sequences handled earlier have already been trimmed.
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

// Plans which tokens to drop when the context is full. With keep 10, a BOS token, n_ctx 100 and 99
// tokens, n_keep is 11, n_left 88 and n_discard 44. A negative keep protects the whole prompt, up
// to n_ctx - 4.
server_context_shift server_context_shift_plan(int32_t task_n_keep, int32_t task_n_discard, int32_t n_prompt,
                                               bool add_bos, int32_t n_ctx, int32_t n_tokens) {
    server_context_shift r;
    const int32_t        keep = task_n_keep < 0 ? n_prompt : task_n_keep;
    r.n_keep                  = std::min(keep + (add_bos ? 1 : 0), n_ctx - 4);
    r.n_left                  = n_tokens - r.n_keep;
    const int32_t d           = task_n_discard != 0 ? task_n_discard : r.n_left / 2;
    // At least one token after the kept part remains: a requested discard of 200 with 88 left
    // becomes 87. A negative request discards nothing.
    r.n_discard               = d < 0 ? 0 : std::min(d, std::max(r.n_left - 1, 0));
    return r;
}

json server_slot::to_json(bool only_metrics) const {
    // An idle slot reports its previous task; id_task is -1 if it has had none.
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
