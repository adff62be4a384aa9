/*
 * Turns the outputs of a decoded batch view into embedding or rerank results, saves, restores or
 * erases a slot's sequence, and reads, compares or sets adapter scales. The send functions scan a
 * range of the batch, keep the entries that belong to one slot and queue a single result for its
 * task. Slot file actions and adapter tasks also answer through the queue, while the remaining
 * adapter helpers only inspect lists. The slot's token record and the context's sequence describe
 * the same content, so file actions change both.
 */
#include "server-context-embd.h"

#include "log.h"

// The arguments after fmt cannot be left out, so a message without values passes "%s" and its
// text. The function name is padded to, and cut at, 12 characters; a slot without a task logs -1.
#define SLT_ERR(slot, fmt, ...) \
    LOG_ERR("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
#define SLT_DBG(slot, fmt, ...) \
    LOG_DBG("slot %12.*s: id %2d | task %d | " fmt, 12, __func__, (slot).id, (slot).task ? (slot).task->id : -1, \
            __VA_ARGS__)
#define SRV_INF(fmt, ...) LOG_INF("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)
#define SRV_DBG(fmt, ...) LOG_DBG("srv  %12.*s: " fmt, 12, __func__, __VA_ARGS__)

namespace {

void send_error(server_response & results, int32_t id, const std::string & msg, error_type type) {
    auto res      = std::make_unique<server_task_result_error>();
    res->id       = id;
    res->err_msg  = msg;
    res->err_type = type;
    results.send(std::move(res));
}

// i counts from the start of the whole batch, not of the view. The n_seq_id test must come before
// seq_id[i][0] is read, and only an entry's first sequence is compared with the slot.
bool is_output_of(const vomba_batch & batch, int32_t i, const server_slot & slot) {
    return batch.logits[i] && batch.n_seq_id[i] > 0 && batch.seq_id[i][0] == slot.id;
}

} // namespace

bool server_embd_can_split(vomba_context * ctx) {
    // Last-token pooling needs just the final token's output, and the memory carries the earlier
    // tokens from one batch to the next. Other pooling types are refused even with a memory.
    return vomba_get_memory(ctx) != nullptr && vomba_pooling_type(ctx) == VOMBA_POOLING_TYPE_LAST;
}

// The slot must still hold its task, since the id, index and parameters are read from it without a
// check.
void server_send_embedding(server_response & results, vomba_context * ctx, const server_slot & slot,
                           const vomba_batch & batch, int32_t i0, int32_t n) {
    auto res      = std::make_unique<server_task_result_embd>();
    res->id       = slot.task->id;
    res->index    = slot.task->index;
    res->n_tokens = (int32_t) slot.task->tokens.size();
    res->res_type = slot.task->params.res_type;

    const int32_t n_embd = vomba_model_n_embd_out(vomba_get_model(ctx));
    const bool    pooled = vomba_pooling_type(ctx) != VOMBA_POOLING_TYPE_NONE;
    std::vector<float> out((size_t) n_embd, 0.0f);

    for (int32_t i = i0; i < i0 + n; ++i) {
        if (!is_output_of(batch, i, slot)) {
            continue;
        }
        const vomba_seq_id seq = batch.seq_id[i][0];
        // Per-token outputs are looked up relative to the view, so entry 520 of a view starting at
        // 512 is output 8.
        const float *      e   = pooled ? vomba_get_embeddings_seq(ctx, seq) : vomba_get_embeddings_ith(ctx, i - i0);
        // A missing output adds a row of n_embd zeros rather than dropping the result, so without
        // pooling the rows still match the output tokens one to one.
        if (e == nullptr) {
            SLT_ERR(slot, "failed to get embeddings, token = %d, seq_id = %d\n", batch.token[i], seq);
            res->embedding.emplace_back((size_t) n_embd, 0.0f);
            continue;
        }
        // Pooling gives one vector per sequence, so the first one found is normalized and ends the
        // scan. Unpooled rows are copied as they are, one for each output token.
        if (pooled) {
            common_embd_normalize(e, out.data(), n_embd, slot.task->params.embd_normalize);
            res->embedding.push_back(out);
            break;
        }
        res->embedding.emplace_back(e, e + n_embd);
    }
    SLT_DBG(slot, "%s", "sending embeddings\n");
    results.send(std::move(res));
}

void server_send_rerank(server_response & results, vomba_context * ctx, const server_slot & slot,
                        const vomba_batch & batch, int32_t i0, int32_t n) {
    auto res      = std::make_unique<server_task_result_rerank>();
    res->id       = slot.task->id;
    res->index    = slot.task->index;
    res->n_tokens = (int32_t) slot.task->tokens.size();
    // This very low score is what gets sent if the view holds no output for the slot.
    res->score    = -1e6f;

    for (int32_t i = i0; i < i0 + n; ++i) {
        if (!is_output_of(batch, i, slot)) {
            continue;
        }
        const vomba_seq_id seq = batch.seq_id[i][0];
        const float *      e   = vomba_get_embeddings_seq(ctx, seq);
        // Falls back to the token's own output when the context has no pooled one for the
        // sequence.
        if (e == nullptr) {
            e = vomba_get_embeddings_ith(ctx, i - i0);
        }
        if (e == nullptr) {
            SLT_ERR(slot, "failed to get embeddings, token = %d, seq_id = %d\n", batch.token[i], seq);
            res->score = -1e6f;
            continue;
        }
        // The scan goes on, so with several outputs the last one decides the score.
        res->score = e[0];
    }
    SLT_DBG(slot, "sending rerank result, res.score = %f\n", res->score);
    results.send(std::move(res));
}

bool server_slot_file_action(server_task & task, std::vector<server_slot> & slots, vomba_context * ctx,
                             server_response & results) {
    const int32_t id = task.slot_action.slot_id;
    // numbers past the slots are refused, as for completions: they would silently name another slot
    if (id < 0 || id >= (int32_t) slots.size()) {
        send_error(results, task.id, "Invalid slot ID", ERROR_TYPE_INVALID_REQUEST);
        return true;
    }
    server_slot & slot = slots[(size_t) id];
    // Restore is exempt because it replaces the slot's tokens. The test precedes the busy check,
    // so a save or erase on a slot holding media is refused at once instead of deferred.
    if (task.type != SERVER_TASK_TYPE_SLOT_RESTORE && slot.prompt.tokens.has_mtmd) {
        send_error(results, task.id,
                   "This operation is not supported while the slot holds image/audio tokens (a pure-text prefix is "
                   "supported)",
                   ERROR_TYPE_NOT_SUPPORTED);
        return true;
    }
    if (slot.is_processing()) {
        return false;
    }

    const int64_t t0 = zarn_time_us();
    if (task.type == SERVER_TASK_TYPE_SLOT_ERASE) {
        auto res      = std::make_unique<server_task_result_slot_erase>();
        res->id       = task.id;
        res->id_slot  = id;
        // Counted before the clear, which would leave nothing to count.
        res->n_erased = slot.prompt.tokens.size();
        slot.prompt_clear();
        results.send(std::move(res));
        return true;
    }

    auto res      = std::make_unique<server_task_result_slot_save_load>();
    res->id       = task.id;
    res->id_slot  = id;
    res->filename = task.slot_action.filename;
    if (task.type == SERVER_TASK_TYPE_SLOT_SAVE) {
        const std::vector<vomba_token> tokens = slot.prompt.tokens.get_text_tokens();
        res->is_save  = true;
        res->n_tokens = tokens.size();
        res->n_bytes  = vomba_state_seq_save_file(ctx, task.slot_action.filepath.c_str(), slot.id, tokens.data(),
                                                  tokens.size());
    } else {
        // The buffer's size is also the limit on tokens read from the file; at least one element
        // keeps it non-empty when n_ctx is 0.
        std::vector<vomba_token> tokens((size_t) std::max<int32_t>(slot.n_ctx, 1));
        size_t                   count = 0;
        const size_t             bytes = vomba_state_seq_load_file(ctx, task.slot_action.filepath.c_str(), slot.id,
                                                                   tokens.data(), tokens.size(), &count);
        // After a failed load the slot's old token record is dropped too, so no later prompt is
        // matched against it.
        if (bytes == 0) {
            slot.prompt.clear();
            send_error(results, task.id, "Unable to restore slot, no available space in KV cache or invalid slot save file",
                       ERROR_TYPE_INVALID_REQUEST);
            return true;
        }
        tokens.resize(count);
        // Clearing first makes the record hold exactly the count tokens read from the file, in
        // step with the loaded sequence.
        slot.prompt.clear();
        slot.prompt.tokens.insert(tokens);
        res->is_save  = false;
        res->n_tokens = count;
        res->n_bytes  = bytes;
    }
    res->t_ms = (double) (zarn_time_us() - t0) / 1000.0;
    results.send(std::move(res));
    return true;
}

bool server_lora_equal(const std::vector<common_adapter_lora_info> & a, const std::vector<common_adapter_lora_info> & b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // Adapters are matched by pointer and position, and scales exactly: the same two adapters
        // in swapped order compare as different.
        if (a[i].ptr != b[i].ptr || a[i].scale != b[i].scale) {
            return false;
        }
    }
    return true;
}

bool server_lora_all_alora(const std::vector<common_adapter_lora_info> & l) {
    bool any = false;
    for (const auto & a : l) {
        // Adapters at scale 0 are skipped, so a disabled plain adapter does not matter; with none
        // enabled the answer is false.
        if (a.scale != 0.0f) {
            if (vomba_adapter_get_alora_n_invocation_tokens(a.ptr) == 0) {
                return false;
            }
            any = true;
        }
    }
    return any;
}

std::vector<size_t> server_lora_enabled_ids(const std::vector<common_adapter_lora_info> & l) {
    std::vector<size_t> ids;
    for (size_t i = 0; i < l.size(); ++i) {
        // Negative scales count as enabled: scales 0, 0.5 and -1 give indexes 1 and 2.
        if (l[i].scale != 0.0f) {
            ids.push_back(i);
        }
    }
    return ids;
}

bool server_lora_should_clear_cache(const std::vector<common_adapter_lora_info> & cur,
                                    const std::vector<common_adapter_lora_info> & next) {
    // No adapters at all does not count as plain, so going from none to activated ones keeps the
    // cache. Going from activated ones to none clears it, because the second test fails on an
    // empty selection.
    const bool cur_plain = !server_lora_enabled_ids(cur).empty() && !server_lora_all_alora(cur);
    return cur_plain || !server_lora_all_alora(next);
}

void server_lora_task(const server_task & task, std::vector<common_adapter_lora_info> & loras,
                      const vomba_vocab * vocab, server_response & results) {
    if (task.type == SERVER_TASK_TYPE_GET_LORA) {
        auto res = std::make_unique<server_task_result_get_lora>();
        res->id  = task.id;
        for (const auto & l : loras) {
            std::string              text;
            std::vector<vomba_token> toks;
            const uint64_t n = vomba_adapter_get_alora_n_invocation_tokens(l.ptr);
            if (n > 0) {
                const vomba_token * t = vomba_adapter_get_alora_invocation_tokens(l.ptr);
                toks.assign(t, t + n);
                for (vomba_token tok : toks) {
                    text += common_token_to_piece(vocab, tok, true);
                }
            }
            res->loras.push_back({ l, text, toks });
        }
        results.send(std::move(res));
        return;
    }
    std::vector<common_adapter_lora_info> next = loras;
    for (size_t i = 0; i < next.size(); ++i) {
        const auto it = task.set_lora.find((int32_t) i);
        // The request replaces the whole selection: with three adapters and only index 1 set to
        // 0.5, the scales become 0, 0.5, 0. Indexes beyond the list are never looked up and so
        // have no effect.
        next[i].scale = it != task.set_lora.end() ? it->second : 0.0f;
        SRV_INF("set lora adapter idx=%zu scale=%f\n", i, next[i].scale);
    }
    loras    = std::move(next);
    auto res = std::make_unique<server_task_result_apply_lora>();
    res->id  = task.id;
    results.send(std::move(res));
}
