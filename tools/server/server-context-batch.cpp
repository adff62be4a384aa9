// The batching step of the main loop: prompts filled into the shared batch, decoding, context shift,
// checkpoints, sampling and speculative drafts.

#include "server-context-impl.h"

#include "mtmd-helper.h"

#include <optional>

// Runs one step of the inference loop: update_slots gathers work from the slots into one shared
// batch, decodes it in views, and samples each view before the next is decoded. Generating slots
// go in first with their last sampled token and any draft; prompts then fill the room left, after
// begin_prompt has settled how much of the cached sequence they keep. Between steps
// slot.prompt.tokens mirrors what the engine's memory holds for that slot's sequence, so code that
// cuts, shifts or restores one must do the same to the other. slot.i_batch ties a slot to its row
// in the batch, and sample_view uses it to find the slots whose output a view produced. An
// exception while one slot is being filled or sampled ends that slot's request through fail_slot,
// while a decode that cannot be retried ends them all.
size_t server_context_impl::reuse_chunks(server_slot & slot, const server_tokens & tokens, size_t n_past, size_t n_reuse) {
    vomba_memory_t mem    = vomba_get_memory(ctx_tgt);
    server_tokens & cache = slot.prompt.tokens;
    size_t head_c = n_past, head_p = n_past, new_n_past = n_past;
    SLT_DBG(slot, "trying to reuse chunks with size > %zu, n_past = %zu\n", n_reuse, n_past);
    // Only head_c moves on a mismatch, so cached tokens can be skipped but prompt tokens cannot.
    // With cache A B C D E F, prompt A B E F G, n_past = 2 and n_reuse = 2, C and D are skipped, E
    // F matches, positions 4 and 5 move to 2 and 3, and the result is 4; G is left to decode.
    while (head_c < cache.size() && head_p < tokens.size()) {
        size_t n_match = 0;
        while (head_c + n_match < cache.size() && head_p + n_match < tokens.size() &&
               cache[head_c + n_match] == tokens[head_p + n_match]) {
            n_match++;
        }
        // n_reuse must be at least 1, which begin_prompt checks: a match of length 0 then lands
        // here and head_c advances, so the loop ends.
        if (n_match < n_reuse) {
            head_c++;
            continue;
        }
        SLT_DET(slot, "reusing chunk with size %zu, shifting KV cache [%zu, %zu) -> [%zu, %zu)\n", n_match, head_c,
                head_c + n_match, head_p, head_p + n_match);
        // The gap is removed before the chunk moves down into it; otherwise two tokens of the
        // sequence would share a position.
        vomba_memory_seq_rm(mem, slot.id, (vomba_pos) head_p, (vomba_pos) head_c);
        vomba_memory_seq_add(mem, slot.id, (vomba_pos) head_c, (vomba_pos) (head_c + n_match),
                             (vomba_pos) head_p - (vomba_pos) head_c);
        for (size_t i = 0; i < n_match; ++i) {
            // head_p never passes head_c, so writing here cannot overwrite cached tokens that are
            // still to be compared.
            cache.set_token(head_p + i, tokens[head_p + i]);
        }
        new_n_past += n_match;
        head_p += n_match;
        head_c += n_match;
    }
    SLT_DBG(slot, "after context reuse, new n_past = %zu\n", new_n_past);
    return new_n_past;
}

// Decides how many leading tokens of the slot's cached sequence serve the new prompt, then cuts
// the token list, the engine's memory and the speculative state to that same length. False means
// the slot has already been released, with a result or an error sent, so the caller just goes on
// to the next slot. Failure to restore a checkpoint leaves by exception instead.
bool server_context_impl::begin_prompt(server_slot & slot) {
    const server_tokens & tokens = slot.task->tokens;
    if (tokens.empty()) {
        SLT_WRN(slot, "%s", "empty prompt - releasing slot\n");
        send_final(slot);
        slot.release();
        return false;
    }
    // One place must stay free for a generated token: with n_ctx = 4096 a prompt of 4095 tokens
    // passes and one of 4096 is refused.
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
    // a decoder over a new encoder output reuses nothing of what it cached before
    const bool enc_dec = !embd && vomba_model_has_encoder(model_tgt) && vomba_model_has_decoder(model_tgt);
    // tokens is a reference to slot.task->tokens, which encode_prompt replaces. From here on it
    // therefore shows the decoder's single start token, and the rest of the method prepares that
    // one-token prompt.
    if (enc_dec && !encode_prompt(slot)) {
        return false;
    }
    size_t n_past = !embd && !enc_dec && slot.task->params.cache_prompt ? slot.prompt.tokens.get_common_prefix(tokens) : 0;
    if (slot.alora_invocation_start > 0) {
        // the cache holds what ran without the adapter only up to its invocation
        SLT_DBG(slot, "only caching to alora invocation start (n_past = %d, alora_invocation_start = %d)\n", (int) n_past,
                slot.alora_invocation_start);
        // With an invocation start of 11 and a common prefix of 40, n_past becomes 10, the same
        // boundary at which update_slots stops filling without the adapter. The start is above 0
        // here, so the subtraction cannot wrap.
        n_past = std::min(n_past, (size_t) slot.alora_invocation_start - 1);
    }
    // The plain prefix length is kept apart because reuse_chunks may raise n_past with shifted
    // chunks; common_speculative_n_reuse gets both numbers, and its result is the one used from
    // then on.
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
    // Asked of the list rather than taken as n_past, since an image may occupy a different number
    // of positions than entries.
    vomba_pos pos_next = slot.prompt.tokens.pos_next((int64_t) n_past);
    if (!embd) {
        // The lowest position in memory has to lie below this threshold. With n_swa = 512 and
        // pos_next = 2000 the threshold is 1488, so a memory that starts at 1487 is enough and one
        // that starts at 1488 needs a checkpoint. A fully cached prompt lowers it by one more,
        // because its last token is decoded again further down.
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
    // Runs after restore_checkpoint, which may have lowered pos_next or set it to 0. What a
    // checkpoint holds beyond pos_next belongs to the previous prompt and must not be restored for
    // this one.
    for (auto it = slot.prompt.checkpoints.begin(); it != slot.prompt.checkpoints.end();) {
        if (it->pos_max > pos_next) {
            SLT_INF(slot,
                    "erased invalidated context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_swa = %d, "
                    "pos_next = %d, size = %.3f MiB)\n",
                    it->pos_min, it->pos_max, (long long) it->n_tokens, n_swa, pos_next, server_ckpt_mib(it->size()));
            it = slot.prompt.checkpoints.erase(it);
        } else {
            ++it;
        }
    }
    // the last prompt token is decoded again so that its logits exist
    if (n_past == tokens.size() && n_past > 0) {
        SLT_WRN(slot, "need to evaluate at least 1 token for each active slot (n_past = %d, task.n_tokens() = %d)\n",
                (int) n_past, (int) tokens.size());
        // A prompt of 100 tokens that is cached whole goes on with n_past = 99, and the cuts below
        // remove the last token from both the list and the memory before it is decoded anew.
        n_past--;
        SLT_WRN(slot, "n_past was set to %d\n", (int) n_past);
    }
    // a media chunk that n_past would cut goes whole; the memory keeps the positions of what stays
    slot.prompt.tokens.keep_first(n_past);
    // If an image fills entries 10 to 29 and n_past is 15, keep_first leaves 10 entries and n_past
    // has to follow down to 10.
    n_past = std::min(n_past, slot.prompt.tokens.size());
    // Some memories cannot drop just the tail of a sequence. Then the sequence, the checkpoints,
    // the count and the token list are all emptied together, and the prompt is processed from its
    // first token.
    if (!vomba_memory_seq_rm(mem, slot.id, slot.prompt.tokens.pos_next(), -1)) {
        vomba_memory_seq_rm(mem, slot.id, -1, -1);
        slot.prompt.checkpoints.clear();
        n_past = 0;
        slot.prompt.tokens.keep_first(0);
    }
    speculative.trim(slot.id, slot.prompt.tokens.pos_next());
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

// Runs the encoder over the whole prompt, then replaces the task's tokens with the one token the
// decoder starts from. It uses a batch of its own, since the shared one may already hold tokens of
// generating slots. On failure the error has been sent and the slot released before false is
// returned.
bool server_context_impl::encode_prompt(server_slot & slot) {
    const server_tokens & tokens = slot.task->tokens;
    vomba_batch b = vomba_batch_init((int32_t) tokens.size(), 0, 1);
    for (size_t i = 0; i < tokens.size(); ++i) {
        common_batch_add(b, tokens[i], (vomba_pos) i, { slot.id }, false);
    }
    const int ret = vomba_encode(ctx_tgt, b);
    // Freed before ret is looked at, so the success and failure paths both give the batch back.
    vomba_batch_free(b);
    vomba_token start = vomba_model_decoder_start_token(model_tgt);
    if (start == VOMBA_TOKEN_NULL) {
        start = vomba_vocab_bos(vocab);
    }
    if (ret != 0 || start == VOMBA_TOKEN_NULL) {
        send_error_slot(slot, ret != 0 ? common_string_format("failed to encode the prompt (%d tokens)", (int) tokens.size())
                                       : std::string("the model has neither a decoder start token nor a beginning token"),
                        ERROR_TYPE_SERVER);
        slot.release();
        return false;
    }
    slot.task->tokens = server_tokens({ start }, false);
    return true;
}

// Looks from the newest checkpoint to the oldest for one that covers the window needed before
// pos_next. n_past and pos_next come in as the wanted reuse and go out as what the restored state
// supports, or both as 0 when nothing fits. A checkpoint that fits but cannot be loaded throws,
// which ends this request.
void server_context_impl::restore_checkpoint(server_slot & slot, vomba_pos pos_min_thold, size_t & n_past, vomba_pos & pos_next) {
    auto & cps = slot.prompt.checkpoints;
    auto   it  = cps.rbegin();
    for (; it != cps.rend(); ++it) {
        SLT_INF(slot, "checking checkpoint with [%d, %d] against %d...\n", it->pos_min, it->pos_max, pos_min_thold);
        // With pos_next = 2000 and a threshold of 1488, a checkpoint over [1500, 1990] is passed
        // over and one over [900, 1400] is taken. One that starts at position 0 lacks no earlier
        // history, so the threshold does not matter for it.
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
    // For [900, 1400] this gives min(2000, max(901, 1400)) = 1400. In a text-only prompt n_past is
    // then at most 1400 as well, so the token at position 1400 is decoded again.
    pos_next = std::min(pos_next, std::max(it->pos_min + 1, it->pos_max));
    n_past   = std::min<size_t>((size_t) it->n_tokens, slot.prompt.tokens.size_up_to_pos(pos_next));
    SLT_INF(slot, "restored context checkpoint (pos_min = %d, pos_max = %d, n_tokens = %lld, n_past = %d, size = %.3f MiB)\n",
            it->pos_min, it->pos_max, (long long) it->n_tokens, (int) n_past, server_ckpt_mib(it->size()));
}

// Saves the sequence as it stands before the n_added tokens just put into the batch, which are in
// slot.prompt.tokens but not yet decoded. With 1000 tokens listed and 200 of them waiting, the
// checkpoint records 800. It therefore has to run between filling the batch and decoding it.
void server_context_impl::create_checkpoint(server_slot & slot, int32_t n_added, vomba_pos pos_min, vomba_pos pos_max) {
    auto & cps = slot.prompt.checkpoints;
    server_checkpoints_make_room(cps, slot.task->id, params_base.ctx_checkpoints, params_base.checkpoint_min_step);
    common_prompt_checkpoint cp;
    cp.id_task = slot.task->id;
    cp.update_pos((int64_t) slot.prompt.tokens.size() - n_added, pos_min, pos_max);
    // cp joins the list only after both states are saved, so a failure leaves no half-filled
    // checkpoint behind and costs only later reuse.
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
            server_ckpt_mib(c.size()));
}

// Replays the whole prompt into a reset sampler, including the part that came from the cache and
// is not decoded again, so that the sampler's history does not depend on how much was reused.
void server_context_impl::init_sampler(server_slot & slot, const server_tokens & tokens) {
    if (!slot.smpl) {
        return;
    }
    common_sampler_reset(slot.smpl.get());
    for (size_t i = 0; i < tokens.size(); ++i) {
        // Entries of -1 stand for image embeddings and are no vocabulary tokens, so the sampler
        // must not see them.
        if (tokens[i] != -1) {
            common_sampler_accept(slot.smpl.get(), tokens[i], false);
        }
    }
}

// Gives the child everything the parent has once its prompt is decoded but before its first token
// is sampled. The child's old sequence is removed first so that nothing of it mixes with the copy.
// The caller changes the child's state.
void server_context_impl::copy_state_to(server_slot & parent, server_slot & child) {
    ZARN_ASSERT(parent.state == SLOT_STATE_DONE_PROMPT);
    vomba_memory_t mem = vomba_get_memory(ctx_tgt);
    vomba_memory_seq_rm(mem, child.id, -1, -1);
    vomba_memory_seq_cp(mem, parent.id, child.id, -1, -1);
    child.t_start_process_prompt    = parent.t_start_process_prompt;
    child.t_prompt_processing       = parent.t_prompt_processing;
    child.n_decoded                 = parent.n_decoded;
    child.n_remaining               = parent.n_remaining;
    // Sharing the row lets parent and child each sample a first token from the same logits; the
    // sampler is not shared but rebuilt for the child below.
    child.i_batch                   = parent.i_batch;
    child.n_prompt_tokens_cache     = parent.n_prompt_tokens_cache;
    child.n_prompt_tokens_processed = parent.n_prompt_tokens_processed;
    child.prompt.tokens             = parent.prompt.tokens.clone();
    child.prompt.checkpoints        = parent.prompt.checkpoints;
    init_sampler(child, child.prompt.tokens);
}

void server_context_impl::copy_state_to_children(int32_t i0, int32_t n_view) {
    for (auto & parent : slots) {
        if (parent.state != SLOT_STATE_DONE_PROMPT || !parent.task || !parent.task->is_parent()) continue;
        // DONE_PROMPT is set when the batch is filled, not when it is decoded. For a view over
        // rows 512 to 1023, a parent whose last prompt token is in row 700 is copied now, while
        // one in row 1100 waits for a later view.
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

// A child waits for copy_state_to_children to wake it. If the parent's request ended first, for
// example with an error, nothing would, so the child is sent through begin_prompt like an ordinary
// request.
void server_context_impl::start_orphaned_children() {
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

// Makes room in a full context by dropping a block of tokens after the first n_keep and moving the
// rest down. It may instead send an error and release the slot, so update_slots tests the state
// again before adding the slot's token.
void server_context_impl::context_shift(server_slot & slot) {
    // With n_ctx = 4096, 4094 tokens still return here and 4095 do not.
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
    // With n_keep = 4, n_discard = 100 and 4095 tokens, positions 4 to 103 are removed and 104 to
    // 4094 move down by 100. That leaves 3995 tokens without a gap, and the token list is rebuilt
    // below to the same length.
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

bool server_context_impl::is_embd_task(const server_slot & slot) {
    return slot.task && (slot.task->type == SERVER_TASK_TYPE_EMBEDDING || slot.task->type == SERVER_TASK_TYPE_RERANK);
}

void server_context_impl::update_slots() {
    bool any = false;
    for (const auto & slot : slots) {
        any |= slot.is_processing();
    }
    if (!any) {
        return;
    }
    // the next step follows at once: a flag, not a task built, queued and handled every step
    queue_tasks.run_again();

    // every step fills a whole batch, whatever a failed decode of an earlier one left
    n_batch_cur = (int32_t) vomba_n_batch(ctx_tgt);
    // Comes before the batch is filled, so a child set to STARTED here can begin its prompt in
    // this same step.
    start_orphaned_children();
    for (auto & slot : slots) {
        if (slot.state == SLOT_STATE_GENERATING) {
            context_shift(slot);
        }
    }

    batch.clear();
    vomba_batch & b = batch.batch;

    if (speculative.enabled()) {
        // Drafting has to come before the batch is filled, because each draft is placed right
        // behind its slot's sampled token.
        draft_with_checkpoints();
    }
    // one batch runs with one adapter set: the first slot in it sets it, slots with another set wait
    std::optional<std::vector<common_adapter_lora_info>> lora_batched;
    auto lora_fits = [&lora_batched](const std::vector<common_adapter_lora_info> & l) {
        return !lora_batched || server_lora_equal(*lora_batched, l);
    };
    for (auto & slot : slots) {
        if (slot.state != SLOT_STATE_GENERATING) continue;
        if (!lora_fits(slot.lora)) {
            // A row of -1 lies in no view, so sample_view passes the slot by. Its sampled token
            // has not been added to the token list and is offered again in the next step.
            slot.i_batch = -1;
            continue;
        }
        lora_batched = slot.lora;
        slot.i_batch = b.n_tokens;
        const vomba_pos n_past = slot.prompt.tokens.pos_next();
        common_batch_add(b, slot.sampled, n_past, { slot.id }, true);
        slot.prompt.tokens.push_back(slot.sampled);
        slot.i_batch_dft.clear();
        // With the sampled token at position 50 and a draft of three, the drafts take 51 to 53 and
        // i_batch_dft holds four rows. All four ask for logits, since each row is used to check
        // the token after it. Draft tokens stay out of slot.prompt.tokens until they are accepted.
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
        const int32_t n_before = b.n_tokens;
        std::vector<common_adapter_lora_info> lora_step;
        try {
            if (slot.state == SLOT_STATE_STARTED && !begin_prompt(slot)) continue;
            // the prompt before an activated adapter's invocation runs without it
            lora_step = slot.lora;
            int64_t stop_at = -1;
            if (slot.alora_invocation_start > 0 && server_lora_all_alora(slot.lora) &&
                (int64_t) slot.prompt.tokens.size() < slot.alora_invocation_start - 1) {
                const std::vector<size_t> enabled = server_lora_enabled_ids(slot.lora);
                ZARN_ASSERT(enabled.size() == 1 && "enabled_loras.size() == 1");
                SLT_DBG(slot, "processing pre-alora tokens without the adapter (n_tokens = %d, alora_invocation_start = %d)\n",
                        (int) slot.prompt.tokens.size(), slot.alora_invocation_start);
                // lora_step is a copy, so switching the adapter off for this step leaves slot.lora
                // as the request set it.
                lora_step[enabled[0]].scale = 0.0f;
                stop_at = slot.alora_invocation_start - 1;
            }
            // By now begin_prompt may have run; the slot is then in PROCESSING_PROMPT and will
            // resume filling in a later step without repeating that work.
            if (!lora_fits(lora_step)) continue;
            fill_prompt(slot, stop_at);
        } catch (const std::exception & e) {
            fail_slot(slot, e);
        }
        // Only a slot that really added tokens fixes the adapter set. One that had to wait or
        // failed leaves the choice to the next slot.
        if (b.n_tokens > n_before && !lora_batched) {
            lora_batched = std::move(lora_step);
        }
    }

    // Busy slots do not guarantee tokens, for instance when begin_prompt refused the only prompt.
    if (b.n_tokens == 0) {
        return;
    }
    if (lora_batched) {
        common_set_adapter_lora(ctx_tgt, *lora_batched);
    }

    int32_t n_busy = 0;
    for (const auto & slot : slots) n_busy += slot.is_processing() ? 1 : 0;

    // i advances only after a successful decode. A retry comes back to the same i and computes the
    // view again from n_batch_cur, which the retry may have reduced.
    for (int32_t i = 0; i < b.n_tokens;) {
        int32_t n_view = std::min(n_batch_cur, b.n_tokens - i);
        // a slot's sampled token and draft are verified from one decode: never split them
        for (const auto & slot : slots) {
            if (slot.i_batch_dft.empty()) continue;
            const int32_t r0 = slot.i_batch_dft.front();
            const int32_t r1 = slot.i_batch_dft.back();
            if (r0 < i + n_view && r1 >= i + n_view) {
                // With i = 0, a view of 512 and a draft group in rows 510 to 513, the view is cut
                // to 510 and the group opens the next one. If the group already opens the view,
                // cutting would leave nothing, so the view grows to hold all of it, even past
                // n_batch_cur.
                n_view = r0 > i ? r0 - i : r1 - i + 1;
            }
        }
        // The view points into the shared batch and copies nothing. Its outputs are numbered from
        // its own start, which is why the sampling code subtracts i0 from batch rows.
        vomba_batch   view   = { n_view, b.token + i, nullptr, b.pos + i, b.n_seq_id + i, b.seq_id + i, b.logits + i };
        metrics.n_decode_total++;
        metrics.n_busy_slots_total += (uint64_t) n_busy;
        const int ret = vomba_decode(ctx_tgt, view);
        if (ret != 0) {
            // "no room" keeps nothing of the view; a stopped computation may keep its first micro-batches
            const char * err = ret > 1 && !server_undo_view(ctx_tgt, view)
                                   ? "Compute error."
                                   : server_decode_retry(ret, n_batch_cur, [this] { return try_clear_idle_slots(); });
            // A null err means try again: control returns to the loop head with i unchanged. For
            // ret above 1 the view must first be undone, since decoding it again on top of
            // leftovers would store tokens twice; if that fails, there is no retry.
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
        // Has to come before sample_view, which moves the parent from DONE_PROMPT to GENERATING.
        // After that its children would no longer be found here, and the memory would stop
        // matching the prompt they share.
        copy_state_to_children(i, n_view);
        for (auto & slot : slots) {
            // Reported before sampling, because DONE_PROMPT ends there and the report that the
            // prompt is complete would never be sent.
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

// Gives up the cached prompt of one idle slot so that a failed decode can find room. One slot goes
// per call, in slot order, and empty ones are skipped, so a true result means something was
// dropped and repeated calls run out. The purged slot's next request finds no prefix to reuse.
bool server_context_impl::try_clear_idle_slots() {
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

// Asks for drafts and makes sure each can be taken back. The callback notes positions and, if
// needed, saves the draft context before drafting; afterwards that context is rewound, and the
// target is saved if its memory could not drop a rejected tail by itself. A slot whose state
// cannot be saved after drafting loses its draft and decodes plainly.
void server_context_impl::draft_with_checkpoints() {
    vomba_memory_t mem = vomba_get_memory(ctx_tgt);
    vomba_context * ctx_dft = speculative.ctx_dft;
    // the slots asked for a draft this step; the drafting flags are cleared once the drafts are made
    std::vector<bool> asked(slots.size(), false);
    speculative.draft(slots, n_ctx, [&](server_slot & slot) {
        asked[(size_t) slot.id] = true;
        slot.spec_ckpt.update_pos((int64_t) slot.prompt.tokens.size(), vomba_memory_seq_pos_min(mem, slot.id),
                                  vomba_memory_seq_pos_max(mem, slot.id));
        if (seq_rm_dft == COMMON_CONTEXT_SEQ_RM_TYPE_FULL && !slot.spec_ckpt.update_dft(ctx_dft, slot.id, 1)) {
            throw std::runtime_error("failed to save the draft context before drafting");
        }
    });
    for (auto & slot : slots) {
        // A slot put back by restore_spec_checkpoint already has its draft, the accepted tokens,
        // and still relies on the checkpoint it was restored from, so none is made anew.
        if (slot.state != SLOT_STATE_GENERATING || slot.spec_ckpt_restored || !asked[(size_t) slot.id]) {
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
        // A bounded memory can take back a limited number of tokens: with a limit of 4, a draft of
        // 6 needs a saved state and a draft of 4 does not. A full-type memory needs one for a
        // draft of any length.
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
                    server_ckpt_mib(slot.spec_ckpt.size()), server_ckpt_mib(slot.spec_ckpt.data_dft.size()));
        }
        // Only the bounded case is saved here; for the full type the callback has done it before
        // drafting.
        if (need_dft && !slot.spec_ckpt.update_dft(ctx_dft, slot.id, 1)) {
            slot.drafted.clear();
        }
    }
}

// Moves prompt tokens into the shared batch, using the length of slot.prompt.tokens as the cursor,
// so a long prompt goes on in the next step where this one stopped. Filling ends at the prompt's
// end, a full batch, stop_at (-1 for none), an image behind text added in this call, or a place
// where a checkpoint is wanted.
void server_context_impl::fill_prompt(server_slot & slot, int64_t stop_at) {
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
    // Checkpoints serve completions whose memory cannot simply be cut back to an earlier position;
    // for other memories the cached prefix can be reused without them.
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
        if (stop_at >= 0 && (int64_t) i >= stop_at) {
            // the activated adapter's part starts a batch of its own
            SLT_DBG(slot, "stop prompt batch filling at (n_tokens = %d, alora_invocation_start = %d)\n", b.n_tokens,
                    slot.alora_invocation_start);
            break;
        }
        if (const mtmd_input_chunk * media = tokens[i] == -1 ? tokens.media_at(i) : nullptr) {
            // this slot's text before the image goes to the model first
            if (b.n_tokens > start) {
                break;
            }
            // Decoded at once, outside the shared batch. The call appends the whole chunk to
            // slot.prompt.tokens, so the loop goes on with the entry after the image.
            decode_media(slot, media, i);
            continue;
        }
        // The position must be read before push_back moves it. Embedding tasks need an output for
        // each token; a completion needs only the last one, flagged below.
        common_batch_add(b, tokens[i], slot.prompt.tokens.pos_next(), { slot.id }, embd);
        slot.prompt.tokens.push_back(tokens[i]);
        slot.n_prompt_tokens_processed++;
        if (!do_checkpoint) {
            continue;
        }
        const int64_t k = (int64_t) slot.prompt.tokens.size();
        // Stopping here makes the next chunk begin exactly at a user message, where a later
        // request is likely to branch off. The last user message is taken regardless of spacing;
        // earlier ones must be more than min_step past the newest checkpoint, so after one at 1000
        // with a step of 256 the first that counts is 1257.
        if (user_starts_at(k) &&
            (k == last_user_start || cps.empty() || cps.back().n_tokens + min_step < k)) {
            break;
        }
        // With n_ubatch = 512, n_batch = 2048 and a prompt of 3000 tokens, filling stops at 2484
        // and again at 2996. The checkpoints for these places are made by the next call, when the
        // memory holds exactly the tokens before its chunk.
        if (k + off_far == n_prompt || k + off_near == n_prompt) {
            break;
        }
    }
    const int32_t n_added     = b.n_tokens - start;
    const int64_t chunk_start = (int64_t) slot.prompt.tokens.size() - n_added;

    if ((int64_t) slot.prompt.tokens.size() == n_prompt) {
        ZARN_ASSERT(b.n_tokens > 0);
        // The one row a completion's first token is sampled from; begin_prompt left at least one
        // prompt token undecoded so that it exists.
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
    // The memory reports -1 for an empty sequence, so the first chunk of a fresh slot makes no
    // checkpoint.
    const bool      create  = pos_min >= 0 &&
                        (cps.empty() || chunk_start == last_user_start ||
                         n_ubatch + (int64_t) slot.prompt.tokens.size() > n_prompt ||
                         cps.back().n_tokens + min_step < chunk_start);
    SLT_DBG(slot, "main/do_checkpoint = %s, pos_min = %d, pos_max = %d\n", create ? "yes" : "no", pos_min, pos_max);
    if (create) {
        create_checkpoint(slot, n_added, pos_min, pos_max);
    }
}

// Encodes an image and decodes its embeddings straight into the slot's sequence. Failures are
// thrown and reach fail_slot through update_slots, so a bad image ends one request only.
void server_context_impl::decode_media(server_slot & slot, const mtmd_input_chunk * chunk, size_t at) {
    if (mctx == nullptr) {
        throw std::runtime_error("the prompt holds media but no multimodal projector is loaded");
    }
    if (mtmd_encode_chunk(mctx, chunk) != 0) {
        throw std::runtime_error("failed to encode an image of the prompt");
    }
    vomba_pos new_n_past = 0;
    const int32_t ret = mtmd_helper_decode_image_chunk(mctx, ctx_tgt, chunk, mtmd_get_output_embd(mctx), slot.prompt.tokens.pos_next((int64_t) at),
                                                       slot.id, (int32_t) vomba_n_batch(ctx_tgt), &new_n_past);
    if (ret != 0) {
        throw std::runtime_error("failed to decode an image of the prompt (" + std::to_string(ret) + ")");
    }
    // Appended only after the decode succeeded, so the list does not claim an image that the
    // memory lacks.
    slot.prompt.tokens.push_back(chunk);
    slot.n_prompt_tokens_processed += (int32_t) mtmd_input_chunk_get_n_tokens(chunk);
}

// Ends one request after an exception and leaves the other slots running. The task may already be
// gone, in which case there is nobody to send the error to, but the slot is still released.
void server_context_impl::fail_slot(server_slot & slot, const std::exception & e) {
    LOG_ERR("slot %12.*s: id %2d | task %d | got exception: %s\n", 12, "iterate", slot.id,
            slot.task ? slot.task->id : -1, e.what());
    if (slot.task) {
        send_error_slot(slot, std::string("got exception: ") + e.what(), ERROR_TYPE_SERVER);
    }
    slot.release();
}

void server_context_impl::sample_view(int32_t i0, int32_t n_view) {
    const int64_t now = zarn_time_us();
    // The destructor ends the hold on the result queue on every way out, so results held back
    // during sampling cannot stay stuck there.
    struct release_at_end {
        server_response & q;
        ~release_at_end() { q.release(); }
    } held{ queue_results };
    queue_results.hold();
    for (auto & slot : slots) {
        if (slot.i_batch < i0 || slot.i_batch >= i0 + n_view) continue;
        try {
            sample_slot(slot, i0, n_view, now);
        } catch (const std::exception & e) {
            fail_slot(slot, e);
        }
    }
}

// Turns one slot's decoded rows into output: an embedding or rerank result that finishes the slot,
// or one or more tokens of text. With a draft, several tokens may come from one decode, or none
// when the slot must first go back to its checkpoint.
void server_context_impl::sample_slot(server_slot & slot, int32_t i0, int32_t n_view, int64_t now) {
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
                // Rows count from the start of the batch, outputs from the start of the view: in a
                // view that begins at 510, rows 510 to 513 become 0 to 3.
                idxs.push_back(r - i0);
            }
            const size_t n_draft = slot.drafted.size();
            // a memory that cannot drop the rejected tail goes back to its checkpoint instead
            const bool can_restore = seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                                     seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED;
            // Cloned before sampling, because the next call advances the sampler through the
            // accepted tokens and a restored slot has to sample them again from the earlier state.
            std::unique_ptr<common_sampler, server_sampler_deleter> backup(
                can_restore ? common_sampler_clone(slot.smpl.get()) : nullptr);
            ids = common_sampler_sample_and_accept_n(slot.smpl.get(), ctx_tgt, idxs, slot.drafted);
            // ids holds the accepted draft tokens plus one freshly sampled. A draft of 4 that
            // returns 3 ids had 2 accepted and 2 rejected. The limit below is compared with the
            // rejected count, so a bounded memory may avoid a restore even when the draft was
            // longer than it can drop.
            const size_t rejected = n_draft - (ids.size() - 1);
            if (rejected > 0 && (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_FULL ||
                                 (seq_rm_tgt == COMMON_CONTEXT_SEQ_RM_TYPE_BOUNDED &&
                                  vomba_n_rs_seq(ctx_tgt) < rejected))) {
                restore_spec_checkpoint(slot, ids, std::move(backup));
                return;
            }
            // the accepted draft tokens stay in both memories, the rejected ones go; the slot's tokens take
            // each accepted one only when the next is processed, as plain decoding would
            const vomba_pos keep = slot.prompt.tokens.pos_next() + (vomba_pos) (ids.size() - 1);
            // If the sampled token sat at position 50 and the draft at 51 to 54, two accepted
            // tokens give keep = 53, and positions 53 and 54 are removed.
            vomba_memory_seq_rm(vomba_get_memory(ctx_tgt), slot.id, keep, -1);
            speculative.trim(slot.id, keep);
            common_speculative_accept(speculative.spec, slot.id, (uint16_t) (ids.size() - 1));
            // a draft decoded again after a restore was counted when it was made; its last token is
            // the one sampled then, not a draft token
            int32_t accepted = (int32_t) ids.size() - 1;
            if (slot.spec_ckpt_restored) {
                // If the first round accepted 2 and sampled 1, the repeated draft has 3 tokens.
                // When all are accepted again, only 2 of them count.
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
            for (size_t k = 0; k + 1 < ids.size(); ++k) {
                slot.prompt.tokens.push_back(ids[k]); // decoded: the slot's tokens keep matching its memory
            }
            send_error_slot(slot, "the grammar cannot continue with the generated text", ERROR_TYPE_SERVER);
            slot.release();
            return;
        }
        for (size_t k = 0; k < ids.size(); ++k) {
            const vomba_token id = ids[k];
            if (k > 0) {
                // The list trails the ids by one: for ids a, b, c it gains a and b here, while c
                // has not been decoded and is added when update_slots puts it into a batch.
                slot.prompt.tokens.push_back(ids[k - 1]);
            }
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
                // accepted tokens past the stop are not in the answer but were decoded: the slot's
                // tokens keep matching its memory
                for (size_t r = k; r + 1 < ids.size(); ++r) {
                    // If b ends the answer in a, b, c, then a is already in the list and only b is
                    // added here; c was sampled but never decoded.
                    slot.prompt.tokens.push_back(ids[r]);
                }
                slot.release();
                break;
            }
        }
    }
}

// Used when rejected draft tokens cannot be dropped from memory. Both contexts, the token list and
// the sampler return to the state before the draft, and the ids found so far become the next
// draft. Nothing is sent to the client in this step; the tokens go out once they have been decoded
// again.
void server_context_impl::restore_spec_checkpoint(server_slot & slot, const std::vector<vomba_token> & ids,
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
    // n_tokens was noted before update_slots appended the sampled token, so that token leaves the
    // list too and is batched again ahead of the new draft.
    slot.prompt.tokens.keep_first((size_t) slot.spec_ckpt.n_tokens);
    // Counted before drafted is overwritten, so the statistics reflect the original draft and not
    // its repeat.
    slot.n_draft_total += (int32_t) slot.drafted.size();
    slot.drafted            = ids;
    slot.spec_ckpt_restored = true;
    slot.smpl               = std::move(backup);
}

// Fills in the probability of the chosen token and the n_probs likeliest ones. After sampling they
// come from the sampler's own candidates; otherwise they are a softmax over the whole vocabulary
// from the raw logits, untouched by sampling settings. idx counts from the start of the view.
void server_context_impl::populate_token_probs(server_slot & slot, completion_token_output & tkn, bool post_sampling, int32_t idx) {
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
    // Subtracting the maximum makes the largest term exp(0) = 1. A logit of 100 would otherwise
    // overflow a float. Logits 2 and 1 give 1 and 0.368, which normalize to 0.731 and 0.269.
    float max_l = logits[0];
    for (int32_t t = 1; t < n_vocab; ++t) max_l = std::max(max_l, logits[t]);
    std::vector<std::pair<float, vomba_token>> cand((size_t) n_vocab);
    double sum = 0.0;
    for (int32_t t = 0; t < n_vocab; ++t) {
        cand[(size_t) t] = { std::exp(logits[t] - max_l), t };
        sum += cand[(size_t) t].first;
    }
    for (auto & c : cand) c.first = (float) (c.first / sum);
    // Read before sorting: until then a token's id is also its index in cand.
    tkn.prob = cand[(size_t) tkn.tok].first;
    const size_t n = std::min(n_probs, cand.size());
    // Equal probabilities are ordered by the smaller id, so the same logits give the same list
    // each time.
    std::partial_sort(cand.begin(), cand.begin() + (std::ptrdiff_t) n, cand.end(),
                      [](const auto & a, const auto & b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
    for (size_t k = 0; k < n; ++k) {
        tkn.probs.push_back({ cand[k].second, common_token_to_piece(ctx_tgt, cand[k].second, params_base.special),
                              cand[k].first });
    }
}

// Hands a token to the slot and streams it if the text then ends on a whole character. False means
// generation is over, and sample_slot sends whatever text was still held back.
bool server_context_impl::process_token(server_slot & slot, completion_token_output & tkn, bool is_eog) {
    // an unfinished UTF-8 sequence lies in the last four bytes: no copy of the whole text a token
    const std::string & text = slot.generated_text;
    const size_t        keep = std::min<size_t>(text.size(), 4);
    const std::string   tail = text.substr(text.size() - keep) + tkn.text_to_send;
    // When a two-byte character arrives as two tokens, the first leaves an unfinished sequence and
    // sends nothing; the second completes it and triggers the send.
    const bool was_complete  = validate_utf8(tail) == tail.size();
    // Called even when nothing can be sent yet, since it also decides whether another token
    // follows. The tail is taken beforehand because it joins the earlier text with the new piece,
    // which must not be counted twice.
    slot.process_text(tkn, is_eog, params_base.n_predict, params_base.context_shift);
    if (was_complete && slot.task->params.stream) {
        send_partial(slot, tkn);
    }
    return slot.has_next_token;
}
