// Sampler chains attached to sequences of a context: attaching them, copying what their graph forms
// left per output row, and the accessors of those rows.
#define ZARN_FILE "src/vomba-context"

#include "vomba-context.h"

#include "vomba-impl.h"
#include "vomba-model.h"
#include "vomba-sampler.h"

#include <atomic>

// Attaches a sampler to a sequence, or detaches the current one when sampler is null. True means
// the request was carried out; false means sampling for this sequence stays on the CPU, and any
// sampler attached earlier has been removed. The map keeps the caller's pointer, so the sampler
// must outlive its attachment.
bool vomba_context::set_sampler(vomba_seq_id seq_id, vomba_sampler * sampler) {
    // A new reservation is requested only if an entry was really removed, so detaching a sequence
    // that has no sampler costs nothing.
    auto drop = [&]() {
        if (sampling.samplers.erase(seq_id) > 0) {
            needs_reserve = true;
        }
    };
    if (sampler == nullptr) {
        if (sampling.samplers.count(seq_id) > 0) {
            VOMBA_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", "set_sampler", seq_id, (void *) nullptr);
        }
        drop();
        return true;
    }
    VOMBA_LOG_DEBUG("%s: seq_id = %d, sampler = %p\n", "set_sampler", seq_id, (void *) sampler);

    if (model.split_mode() == VOMBA_SPLIT_MODE_TENSOR) {
        // The flag is shared by all contexts of the process, and the atomic exchange lets exactly
        // one caller print the warning even when several threads arrive together.
        static std::atomic<bool> warned{ false };
        if (!warned.exchange(true)) {
            VOMBA_LOG_WARN("%s: backend sampling not supported with SPLIT_MODE_TENSOR; using CPU\n", "set_sampler");
        }
        drop();
        return false;
    }

    // Both callbacks are required, one to prepare the sampler and one to add it to the graph. An
    // empty chain is refused as well, since it has no member to compute anything.
    const bool has_slots = sampler->iface->backend_init != nullptr && sampler->iface->backend_apply != nullptr;
    const bool is_chain  = vomba_sampler_chain_get(sampler, -1) != nullptr;
    if (has_slots && (!is_chain || vomba_sampler_chain_n(sampler) > 0)) {
        // a chain is initialised for the graph once; attaching it again only re-reserves
        const bool already = is_chain && ((vomba_sampler_chain *) sampler->ctx)->is_init;
        if (!already) {
            // The sampler is prepared for the buffer type of the device that holds the model's
            // output, or for the CPU type when there is no such device.
            zarn_backend_dev_t dev = model.dev_output();
            zarn_backend_buffer_type_t buft =
                dev != nullptr ? zarn_backend_dev_buffer_type(dev) : zarn_backend_cpu_buffer_type();
            sampler->iface->backend_init(sampler, buft);
        }
        sampling.samplers[seq_id] = sampler;
        needs_reserve = true;
        return true;
    }
    VOMBA_LOG_WARN("%s: sampler '%s' for seq_id = %d, cannot be offloaded to the backend\n", "set_sampler",
                   vomba_sampler_name(sampler), seq_id);
    drop();
    return false;
}

// Queues copies of the sampled token, logits, probabilities and candidates from the graph's
// tensors into the host buffers, at the output row of each sequence. The copies are asynchronous,
// so the buffers may be read only after synchronize, which the public accessors call first.
void vomba_context::extract_sampled(llm_graph_result * res, const vomba_ubatch & ubatch, int64_t n_outputs_prev) {
    if (sampling.samplers.empty() || !sampling.sampled.has_data()) {
        return;
    }
    const int64_t n_vocab = model.vocab.n_tokens();

    // Maps each sequence to its output row, counted on from the rows of earlier micro-batches.
    // With n_outputs_prev 4, output flags 0, 1, 1 and sequences 0, 0, 1, sequence 0 gets row 4 and
    // sequence 1 gets row 5. If a sequence has several outputs, emplace keeps the first.
    std::map<vomba_seq_id, int64_t> row_of;
    int64_t n_out = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (ubatch.output[i]) {
            row_of.emplace(ubatch.seq_id[i][0], n_outputs_prev + n_out);
            n_out++;
        }
    }

    // only a sequence with a row in this micro-batch had its chain computed
    auto each = [&](const std::map<vomba_seq_id, zarn_tensor *> & m, auto && fn) {
        for (const auto & [seq, t] : m) {
            const auto it = row_of.find(seq);
            if (it == row_of.end() || t == nullptr) {
                continue;
            }
            // The read has to go through the backend that the scheduler assigned to this tensor,
            // which may differ from one tensor to the next.
            zarn_backend_t backend = zarn_backend_sched_get_tensor_backend(sched.get(), t);
            ZARN_ASSERT(backend != nullptr);
            fn(backend, t, (size_t) it->second);
        }
    };
    each(res->t_sampled_tokens, [&](zarn_backend_t b, zarn_tensor * t, size_t row) {
        ZARN_ASSERT(row < sampling.sampled.size);
        zarn_backend_tensor_get_async(b, t, sampling.sampled.data + row, 0, sizeof(vomba_token));
    });
    each(res->t_sampled_logits, [&](zarn_backend_t b, zarn_tensor * t, size_t row) {
        // Rows lie n_vocab elements apart, so the copy is capped at n_vocab to keep it out of the
        // next row. A sampler may leave fewer entries; the count records how many are valid.
        const size_t n = (size_t) std::min<int64_t>(zarn_nelements(t), n_vocab);
        zarn_backend_tensor_get_async(b, t, sampling.logits.data + row * (size_t) n_vocab, 0, n * sizeof(float));
        sampling.logits_count[row] = (uint32_t) n;
    });
    each(res->t_sampled_probs, [&](zarn_backend_t b, zarn_tensor * t, size_t row) {
        const size_t n = (size_t) std::min<int64_t>(zarn_nelements(t), n_vocab);
        zarn_backend_tensor_get_async(b, t, sampling.probs.data + row * (size_t) n_vocab, 0, n * sizeof(float));
        sampling.probs_count[row] = (uint32_t) n;
    });
    each(res->t_sampled_candidates, [&](zarn_backend_t b, zarn_tensor * t, size_t row) {
        const size_t n = (size_t) std::min<int64_t>(zarn_nelements(t), n_vocab);
        zarn_backend_tensor_get_async(b, t, sampling.candidates.data + row * (size_t) n_vocab, 0,
                                      n * sizeof(vomba_token));
        sampling.candidates_count[row] = (uint32_t) n;
    });
}

// Tells whether the full logits must still be copied to the host for this micro-batch. One output
// row without a sampled token or sampled logits is enough for true; without outputs the answer is
// false as long as some sampler is attached.
bool vomba_context::host_needs_logits(const llm_graph_result * res, const vomba_ubatch & ubatch) const {
    if (sampling.samplers.empty()) {
        return true;
    }
    // A null tensor stored for a sequence counts the same as no entry, matching the skip in
    // extract_sampled.
    auto has = [](const std::map<vomba_seq_id, zarn_tensor *> & m, vomba_seq_id s) {
        const auto it = m.find(s);
        return it != m.end() && it->second != nullptr;
    };
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        if (!ubatch.output[i]) {
            continue;
        }
        // a chain whose leading member has no graph form leaves nothing: the host samples its row
        const vomba_seq_id s = ubatch.seq_id[i][0];
        if (!has(res->t_sampled_tokens, s) && !has(res->t_sampled_logits, s)) {
            return true;
        }
    }
    return false;
}

// Returns the token the graph sampled for output i, or -1 when there is no buffer or the index
// cannot be resolved. Pending reordering is settled before the index is turned into a row.
vomba_token vomba_context::get_sampled_token_ith(int32_t i) {
    output_reorder();
    if (!sampling.sampled.has_data()) {
        return -1;
    }
    try {
        const uint32_t row = output_resolve_row(i);
        ZARN_ASSERT(row < (int64_t) sampling.sampled.size);
        return sampling.sampled.data[row];
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled token id %d, reason: %s\n", "get_sampled_token_ith", i, err.what());
        return -1;
    }
}

// Null covers three cases: no buffer, an index that cannot be resolved, and a row for which the
// graph left no logits. Otherwise only the first get_sampled_logits_count(i) values belong to the
// result.
float * vomba_context::get_sampled_logits_ith(int32_t i) {
    output_reorder();
    if (!sampling.logits.has_data()) {
        return nullptr;
    }
    try {
        const uint32_t row = output_resolve_row(i);
        if (row >= sampling.logits_count.size() || sampling.logits_count[row] == 0) {
            return nullptr;
        }
        // The cast makes the product size_t wide, so a large row times the vocabulary size does
        // not wrap at 32 bits. Row 2 with 32000 tokens starts at element 64000.
        return sampling.logits.data + (size_t) row * model.vocab.n_tokens();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled logits id %d, reason: %s\n", "get_sampled_logits_ith", i, err.what());
        return nullptr;
    }
}

// Follows the same pattern as the logits accessor, but checks the count for probabilities, because
// a chain may leave one kind of result without the other.
float * vomba_context::get_sampled_probs_ith(int32_t i) {
    output_reorder();
    if (!sampling.probs.has_data()) {
        return nullptr;
    }
    try {
        const uint32_t row = output_resolve_row(i);
        if (row >= sampling.probs_count.size() || sampling.probs_count[row] == 0) {
            return nullptr;
        }
        return sampling.probs.data + (size_t) row * model.vocab.n_tokens();
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled probs id %d, reason: %s\n", "get_sampled_probs_ith", i, err.what());
        return nullptr;
    }
}

// Gives the token ids that belong to the entries of the row. When the graph left no candidate
// list, or the index cannot be resolved, it falls back to the list for the full vocabulary instead
// of null, without logging.
const vomba_token * vomba_context::get_sampled_candidates_ith(int32_t i) {
    output_reorder();
    if (!sampling.candidates.has_data()) {
        return sampling.token_ids_full_vocab.data();
    }
    try {
        const uint32_t row = output_resolve_row(i);
        if (row >= sampling.candidates_count.size() || sampling.candidates_count[row] == 0) {
            return sampling.token_ids_full_vocab.data();
        }
        return sampling.candidates.data + (size_t) row * model.vocab.n_tokens();
    } catch (const std::exception &) {
        return sampling.token_ids_full_vocab.data();
    }
}

// Without a logits buffer the answer is the vocabulary size, while a bad index or a row without
// sampled logits gives 0. A nonzero count therefore does not prove that get_sampled_logits_ith
// returns a pointer.
uint32_t vomba_context::get_sampled_logits_count(int32_t i) {
    output_reorder();
    if (!sampling.logits.has_data()) {
        return (uint32_t) model.vocab.n_tokens();
    }
    try {
        const uint32_t row = output_resolve_row(i);
        return row < sampling.logits_count.size() ? sampling.logits_count[row] : 0;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled logits count id %d, reason: %s\n", "get_sampled_logits_count", i,
                        err.what());
        return 0;
    }
}

// Unlike the logits count, this is 0 when there is no buffer, so a nonzero count means the row has
// probabilities to read.
uint32_t vomba_context::get_sampled_probs_count(int32_t i) {
    output_reorder();
    if (!sampling.probs.has_data()) {
        return 0;
    }
    try {
        const uint32_t row = output_resolve_row(i);
        return row < sampling.probs_count.size() ? sampling.probs_count[row] : 0;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled probs count id %d, reason: %s\n", "get_sampled_probs_count", i,
                        err.what());
        return 0;
    }
}

// A count of 0 goes together with the full-vocabulary fallback of get_sampled_candidates_ith, so
// it does not mean that the pointer is null.
uint32_t vomba_context::get_sampled_candidates_count(int32_t i) {
    output_reorder();
    if (!sampling.candidates.has_data()) {
        return 0;
    }
    try {
        const uint32_t row = output_resolve_row(i);
        return row < sampling.candidates_count.size() ? sampling.candidates_count[row] : 0;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: invalid backend sampled candidates count id %d, reason: %s\n",
                        "get_sampled_candidates_count", i, err.what());
        return 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Public functions

bool vomba_set_sampler(struct vomba_context * ctx, vomba_seq_id seq_id, struct vomba_sampler * smpl) {
    // A null context is answered with false, and an exception from a sampler's setup also becomes
    // false, so neither reaches the caller as a C++ exception.
    if (ctx == nullptr) {
        return false;
    }
    try {
        return ctx->set_sampler(seq_id, smpl);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return false;
    }
}

vomba_token vomba_get_sampled_token_ith(struct vomba_context * ctx, int32_t i) {
    // Waits for the copies queued by extract_sampled; without this the row could still hold old
    // data. The accessors below do the same.
    ctx->synchronize();
    return ctx->get_sampled_token_ith(i);
}

float * vomba_get_sampled_probs_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_ith(i);
}

float * vomba_get_sampled_logits_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_ith(i);
}

vomba_token * vomba_get_sampled_candidates_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    // The const is dropped only to fit the public signature. The pointer may refer to the
    // context's shared full-vocabulary list, so writing through it would change the ids seen for
    // other rows.
    return const_cast<vomba_token *>(ctx->get_sampled_candidates_ith(i));
}

uint32_t vomba_get_sampled_candidates_count_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_candidates_count(i);
}

uint32_t vomba_get_sampled_logits_count_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_logits_count(i);
}

uint32_t vomba_get_sampled_probs_count_ith(struct vomba_context * ctx, int32_t i) {
    ctx->synchronize();
    return ctx->get_sampled_probs_count(i);
}
