// Creates and releases plain token batches, then checks a caller's batch against the vocabulary
// and the memory and cuts it into micro-batches. vomba_batch_allocr::init borrows the caller's
// arrays, supplies absent ones from its own vectors and builds per-sequence tables. The split
// functions then pick unused tokens by index, mark them in used, and hand the indices to
// ubatch_add, which copies the data out. They share used, n_used and out_ids, so init has to
// succeed before a split, and split_reset starts the same batch over. An empty micro-batch is
// returned once no unused token is left.
#define ZARN_FILE "src/vomba-batch"
#include "vomba-batch.h"

#include "vomba-impl.h"
#include "vomba-memory.h"
#include "vomba-vocab.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

//
// public batch records
//

vomba_batch vomba_batch_get_one(vomba_token * tokens, int32_t n_tokens) {
    // Only the token pointer and the count are set; the null arrays are filled in by
    // vomba_batch_allocr::init. The tokens stay the caller's memory, so this batch must not go to
    // vomba_batch_free unless they came from malloc.
    vomba_batch batch = {};
    batch.n_tokens = n_tokens;
    batch.token    = tokens;
    return batch;
}

// Returns room for n_tokens_alloc tokens but leaves batch.n_tokens at 0, and the arrays are
// uninitialised: the caller writes both before use. A positive embd gives an embedding array in
// place of the token array, never both.
vomba_batch vomba_batch_init(int32_t n_tokens_alloc, int32_t embd, int32_t n_seq_max) {
    vomba_batch batch = {};

    // negative sizes would wrap to huge allocations
    const size_t n     = (size_t) std::max(0, n_tokens_alloc);
    const size_t n_emb = (size_t) std::max(0, embd);
    const size_t n_seq = (size_t) std::max(0, n_seq_max);

    // per_token stays below 2^35 and is checked first, so n * per_token fits 64 bits; nothing is allocated yet
    const uint64_t per_token = (embd > 0 ? sizeof(float) * (uint64_t) n_emb : sizeof(vomba_token)) + sizeof(vomba_pos) +
                               sizeof(int32_t) + sizeof(vomba_seq_id *) + sizeof(int8_t) +
                               std::max<uint64_t>(32, sizeof(vomba_seq_id) * (uint64_t) n_seq);
    // With 4-byte tokens, positions and ids, 8-byte pointers, embd 0 and one sequence, a token
    // counts as 4 + 4 + 4 + 8 + 1 + 32 = 53 bytes. The id list counts as at least 32 bytes,
    // however short it is.
    if (per_token > VOMBA_BATCH_MAX_BYTES || (uint64_t) n * per_token > VOMBA_BATCH_MAX_BYTES) {
        VOMBA_LOG_ERROR("%s: a batch of %d tokens, %d embedding values and %d sequence ids each needs more than %llu bytes\n",
                        __func__, n_tokens_alloc, embd, n_seq_max, (unsigned long long) VOMBA_BATCH_MAX_BYTES);
        // The refused batch has only null pointers, which vomba_batch_free accepts, so callers can
        // release it like any other.
        return batch;
    }

    if (embd > 0) {
        batch.embd = (float *) malloc(sizeof(float) * n * n_emb);
    } else {
        batch.token = (vomba_token *) malloc(sizeof(vomba_token) * n);
    }
    batch.pos      = (vomba_pos *) malloc(sizeof(vomba_pos) * n);
    batch.n_seq_id = (int32_t *) malloc(sizeof(int32_t) * n);
    // The extra entry holds a null terminator. vomba_batch_free relies on it because it has no
    // other record of the allocated size: n_tokens is the caller's to change.
    batch.seq_id   = (vomba_seq_id **) malloc(sizeof(vomba_seq_id *) * (n + 1));
    if (batch.seq_id != nullptr) {
        bool ok = true;
        for (size_t i = 0; i < n; ++i) {
            batch.seq_id[i] = ok ? (vomba_seq_id *) malloc(sizeof(vomba_seq_id) * n_seq) : nullptr;
            // a failed list ends the terminated list early, so free still finds every list before it
            ok = ok && batch.seq_id[i] != nullptr;
        }
        batch.seq_id[n] = nullptr;
    }
    batch.logits = (int8_t *) malloc(sizeof(int8_t) * n);
    return batch;
}

// The batch comes by value, so the caller's own copy keeps its old pointers and must not be used
// or freed again. The walk over seq_id stops at the first null, so an entry the caller sets to
// null would hide the lists behind it.
void vomba_batch_free(vomba_batch batch) {
    free(batch.token);
    free(batch.embd);
    free(batch.pos);
    free(batch.n_seq_id);
    if (batch.seq_id != nullptr) {
        for (int i = 0; batch.seq_id[i] != nullptr; ++i) {
            free(batch.seq_id[i]);
        }
        free(batch.seq_id);
    }
    free(batch.logits);
}

//
// allocator
//

vomba_batch_allocr::vomba_batch_allocr(uint32_t n_pos_per_embd, vomba_pos n_pos_limit)
    : n_pos_per_embd(n_pos_per_embd), n_pos_limit(n_pos_limit) {
    // An unset variable, or one that atoi reads as 0, leaves the debug output off.
    const char * env = getenv("VOMBA_BATCH_DEBUG");
    debug = env ? atoi(env) : 0;

    // The per-sequence tables get their full size once and are indexed directly by sequence id.
    // That is why init refuses an n_seq_max above VOMBA_MAX_SEQ and ids outside the range before
    // it touches them.
    seq_pos.resize(VOMBA_MAX_SEQ);
    seq_cpl.resize(VOMBA_MAX_SEQ);
    for (auto & cpl : seq_cpl) {
        cpl.resize(VOMBA_MAX_SEQ, false);
    }
    seq_idx.resize(VOMBA_MAX_SEQ, -1);
    seq_scratch.resize(VOMBA_MAX_SEQ, 0);
    seq_touched.reserve(VOMBA_MAX_SEQ);
}

// Validation comes first, then the defaults, then the tables, then the comparison with the memory,
// as each stage indexes with values the earlier ones checked. A false return can leave the tables
// partly filled; the clear at the start of the next call removes them. The batch copy is shallow,
// so the caller's arrays must outlive the splits.
bool vomba_batch_allocr::init(const vomba_batch & batch_inp, const vomba_vocab & vocab_inp,
                              const vomba_memory_i * memory, uint32_t n_embd_inp, uint32_t n_seq_max_inp,
                              bool output_all) {
    clear();

    batch = batch_inp;
    vocab = &vocab_inp;

    ZARN_ASSERT(batch.n_tokens > 0);

    if (n_seq_max_inp > VOMBA_MAX_SEQ) {
        VOMBA_LOG_ERROR("%s: n_seq_max = %d > %d\n", __func__, (int) n_seq_max_inp, VOMBA_MAX_SEQ);
        return false;
    }

    // Token ids are checked before anything uses them as an index into the vocabulary. A batch of
    // embeddings alone has no ids and skips this.
    if (batch.token) {
        const int32_t n_vocab = (int32_t) vocab->n_tokens();
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.token[i] < 0 || batch.token[i] >= n_vocab) {
                VOMBA_LOG_ERROR("%s: invalid token[%d] = %d\n", __func__, i, batch.token[i]);
                return false;
            }
        }
    }

    if (batch.seq_id) {
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            // Lists without counts are read as one id per token, matching the default count of 1
            // supplied further down.
            const int32_t n_ids = batch.n_seq_id ? batch.n_seq_id[i] : 1;
            // a list longer than n_seq_max must repeat or exceed an id; refusing it first keeps the
            // checks below inside the caller's list
            if (n_ids < 1 || n_ids > (int32_t) n_seq_max_inp) {
                VOMBA_LOG_ERROR("%s: invalid n_seq_id[%d] = %d, expected 1 to %d\n", __func__, i, n_ids,
                                (int) n_seq_max_inp);
                return false;
            }
            if (batch.seq_id[i] == nullptr) {
                VOMBA_LOG_ERROR("%s: invalid seq_id[%d] = null\n", __func__, i);
                return false;
            }
            for (int32_t s = 0; s < n_ids; ++s) {
                const vomba_seq_id id = batch.seq_id[i][s];
                if (id < 0 || id >= (vomba_seq_id) n_seq_max_inp) {
                    VOMBA_LOG_ERROR("%s: invalid seq_id[%d][%d] = %d >= %d\n", __func__, i, s, id,
                                    (int) n_seq_max_inp);
                    return false;
                }
                for (int32_t t = 0; t < s; ++t) {
                    // a repeated id would count the token's cell twice for its sequence
                    if (batch.seq_id[i][t] == id) {
                        VOMBA_LOG_ERROR("%s: duplicate seq_id[%d][%d] = %d (also seq_id[%d][%d])\n", __func__, i, s,
                                        id, i, t);
                        return false;
                    }
                }
            }
        }
    } else if (batch.n_seq_id) {
        // without lists every token belongs to sequence 0 alone
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.n_seq_id[i] != 1) {
                VOMBA_LOG_ERROR("%s: invalid n_seq_id[%d] = %d, a batch without seq_id lists needs 1\n", __func__,
                                i, batch.n_seq_id[i]);
                return false;
            }
        }
    }

    if (batch.pos) {
        // -1 marks an empty cache cell; negative positions would corrupt the cell bookkeeping
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.pos[i] < 0) {
                VOMBA_LOG_ERROR("%s: invalid pos[%d] = %d, positions must not be negative\n", __func__, i,
                                batch.pos[i]);
                return false;
            }
            // the next position (pos + 1) must stay representable
            if (batch.pos[i] >= std::numeric_limits<vomba_pos>::max()) {
                VOMBA_LOG_ERROR("%s: invalid pos[%d] = %d, positions must be below %d\n", __func__, i, batch.pos[i],
                                std::numeric_limits<vomba_pos>::max());
                return false;
            }
        }
    } else if (batch.embd && n_pos_per_embd > 1) {
        // the supplied positions have one plane; such a batch needs all of its planes
        VOMBA_LOG_ERROR("%s: a batch of embeddings for a model with %d positions per token must give its positions\n",
                        __func__, (int) n_pos_per_embd);
        return false;
    }

    //
    // supply the absent arrays
    //

    if (!batch.n_seq_id) {
        n_seq_id.assign(batch.n_tokens, 1);
        batch.n_seq_id = n_seq_id.data();
    }

    if (!batch.seq_id) {
        // Each token points at the same shared list, so the entries must not be written through.
        // The null at the end gives the array the same terminated form that vomba_batch_init
        // produces.
        seq_id.assign(batch.n_tokens + 1, seq_id_0.data());
        seq_id[batch.n_tokens] = nullptr;
        batch.seq_id = seq_id.data();
    }

    if (!batch.pos) {
        // the memory is asked only about the sequences the batch names, when first named
        std::vector<vomba_pos> & p0 = seq_scratch;
        // known tells which entries of the scratch vector belong to this batch. The others may
        // hold leftovers from an earlier use, so next_of must be the first access to a sequence's
        // entry.
        vomba_seq_set            known;
        auto next_of = [&](vomba_seq_id s) -> vomba_pos & {
            if (!known.test(s)) {
                known.set(s);
                // The sum is made in 64 bits and capped, so a memory already at the largest
                // position yields that value instead of overflowing, and the check in the loop
                // then refuses it. Without a memory, positions start at 0.
                p0[s] = memory ? (vomba_pos) std::min<int64_t>((int64_t) memory->seq_pos_max(s) + 1,
                                                         std::numeric_limits<vomba_pos>::max())
                               : 0;
            }
            return p0[s];
        };
        pos.resize(batch.n_tokens);
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            const vomba_seq_id s0 = batch.seq_id[i][0];
            if (next_of(s0) >= std::numeric_limits<vomba_pos>::max()) {
                VOMBA_LOG_ERROR("%s: sequence %d continues at position %d, positions must be below %d\n", __func__,
                                s0, p0[s0], std::numeric_limits<vomba_pos>::max());
                return false;
            }
            // The first listed sequence decides the position, and the token's other sequences move
            // along to the one after it. If sequence 0 continues at 5 and sequence 1 at 3, a token
            // in both gets 5 and both continue at 6; with one position per token, the memory check
            // below then refuses sequence 1, which had to start at 3.
            pos[i] = p0[s0];
            for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
                next_of(batch.seq_id[i][s]) = pos[i] + 1;
            }
        }
        batch.pos = pos.data();
    }

    // A limit of 0 or less turns this check off. It runs after the defaults are filled in, so that
    // generated positions are held to the limit as well.
    if (n_pos_limit > 0) {
        // a learned position table has no row there: reading it would run past the weights
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.pos[i] >= n_pos_limit) {
                VOMBA_LOG_ERROR("%s: invalid pos[%d] = %d, the model's positions end at %d (n_ctx_train)\n", __func__,
                                i, batch.pos[i], n_pos_limit - 1);
                return false;
            }
        }
    }

    if (!batch.logits) {
        if (output_all) {
            output.assign(batch.n_tokens, 1);
        } else {
            output.assign(batch.n_tokens, 0);
            // Without marks from the caller only the last token gives an output, which is what
            // generating the next token needs.
            output[batch.n_tokens - 1] = 1;
        }
        batch.logits = output.data();
    } else if (output_all) {
        // One unmarked token is enough to replace the whole array. The replacement lives in
        // output, so the caller's marks are not changed.
        bool warn = false;
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            if (batch.logits[i] == 0) {
                warn = true;
            }
        }
        if (warn) {
            VOMBA_LOG_WARN("%s: embeddings required but some input tokens were not marked as outputs -> overriding\n",
                           __func__);
            output.assign(batch.n_tokens, 1);
            batch.logits = output.data();
        }
    }

    n_embd    = n_embd_inp;
    n_seq_max = n_seq_max_inp;

    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        n_outputs += batch.logits[i] != 0;
    }

    //
    // per-sequence bookkeeping
    //

    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
            auto & sp = seq_pos[batch.seq_id[i][s]];
            if (sp.empty()) {
                // An empty position set means this is the first token of the sequence, so each
                // sequence is listed once. clear uses this list to reset only the entries in use
                // rather than all VOMBA_MAX_SEQ.
                seq_touched.push_back(batch.seq_id[i][s]);
            }
            sp.insert(batch.pos[i]);
            if (s > 0) {
                // Coupling is recorded from each further id to the token's first id, in that
                // direction only. A token in sequences 0, 2 and 3 sets [2][0] and [3][0], but
                // neither [0][2] nor [2][3].
                seq_cpl[batch.seq_id[i][s]][batch.seq_id[i][0]] = true;
                has_cpl = true;
            }
        }
    }

    seq_set.resize(batch.n_tokens);
    vomba_seq_set seen;
    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        vomba_seq_set cur;
        for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
            cur.set(batch.seq_id[i][s]);
        }
        seq_set[i] = cur;
        // Indices are appended in batch order, so each list is ascending. split_equal depends on
        // this to take a sequence's tokens in their original order.
        seq_set_map[cur].push_back(i);
        seen |= cur;
    }
    // Going through the ids in ascending order gives each sequence present a dense index. A batch
    // naming sequences 2 and 5 gets seq_idx[2] = 0 and seq_idx[5] = 1.
    for (uint32_t s = 0; s < n_seq_max; ++s) {
        if (seen.test(s)) {
            seq_idx[s] = (int32_t) seq_id_unq.size();
            seq_id_unq.push_back((vomba_seq_id) s);
        }
    }

    if (debug > 0) {
        VOMBA_LOG_DEBUG("%s: input batch info:\n", __func__);

        // The view only borrows the batch's arrays and treats each token as its own sequence of
        // length 1, which lets ubatch_print show the input before any split.
        vomba_ubatch view;
        view.equal_seqs_flag = 0;
        view.n_tokens        = (uint32_t) batch.n_tokens;
        view.n_seq_tokens    = 1;
        view.n_seqs          = (uint32_t) batch.n_tokens;
        view.n_seqs_unq      = (uint32_t) seq_id_unq.size();
        view.n_pos           = n_pos_per_embd;
        view.token           = batch.token;
        view.embd            = batch.embd;
        view.pos             = batch.pos;
        view.n_seq_id        = batch.n_seq_id;
        view.seq_id          = batch.seq_id;
        view.seq_id_unq      = seq_id_unq.data();
        view.seq_idx         = seq_idx.data();
        view.output          = batch.logits;
        ubatch_print(view, debug);

        VOMBA_LOG_DEBUG("%s:   seq       = [\n", __func__);
        for (int s0 = 0; s0 < (int) seq_pos.size(); ++s0) {
            if (seq_pos[s0].empty()) {
                continue;
            }
            std::string cpl;
            for (int s1 = 0; s1 < (int) seq_cpl[s0].size(); ++s1) {
                if (seq_cpl[s0][s1]) {
                    cpl += std::to_string(s1) + " ";
                }
            }
            VOMBA_LOG_DEBUG("%s:  %4d: pos = [%4d, %4d], cpl = %s\n", __func__, s0, seq_pos_min(s0), seq_pos_max(s0),
                            cpl.empty() ? "-" : cpl.c_str());
        }
        VOMBA_LOG_DEBUG("%s:   ]\n", __func__);
    }

    //
    // consistency with the memory
    //

    // the batch's sequences, ascending
    for (const vomba_seq_id s : seq_id_unq) {
        // X is the last stored position, negative when the memory has none for the sequence, and Y
        // is the first position in the batch. With no stored position the batch may start
        // anywhere.
        const vomba_pos X = memory ? memory->seq_pos_max((vomba_seq_id) s) : -1;
        const vomba_pos Y = seq_pos_min((vomba_seq_id) s);

        if (n_pos_per_embd <= 1) {
            if (memory && X >= 0 && Y != X + 1) {
                VOMBA_LOG_ERROR(
                    "%s: the tokens of sequence %d in the input batch have inconsistent sequence positions:\n"
                    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence %d is X = %d\n"
                    " - the tokens for sequence %d in the input batch have a starting position of Y = %d\n"
                    " it is required that the sequence positions remain consecutive: Y = X + 1\n",
                    __func__, (int) s, (int) s, X, (int) s, Y);
                return false;
            }
            // A span wider than the number of positions held means a gap: 3, 4 and 6 span 4 values
            // but are only 3 positions. The subtraction is done in 64 bits so that it can't
            // overflow.
            if ((int64_t) seq_pos_max((vomba_seq_id) s) - Y + 1 > (int64_t) seq_pos[s].size()) {
                VOMBA_LOG_ERROR("%s: sequence %d positions are not continuous\n", __func__, (int) s);
                return false;
            }
        } else if (memory && X >= 0) {
            // With several positions per token, gaps are allowed and only the start is compared.
            // If the memory ends at 7, tokens must start at 8 or later, while embeddings may also
            // start at 7.
            if (batch.token && !(X < Y)) {
                VOMBA_LOG_ERROR(
                    "%s: the tokens of sequence %d in the input batch have inconsistent sequence positions:\n"
                    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence %d is X = %d\n"
                    " - the tokens for sequence %d in the input batch have a starting position of Y = %d\n"
                    " for M-RoPE, it is required that the position satisfies: X < Y\n",
                    __func__, (int) s, (int) s, X, (int) s, Y);
                return false;
            }
            if (!batch.token && !(X <= Y)) {
                VOMBA_LOG_ERROR(
                    "%s: the tokens of sequence %d in the input batch have inconsistent sequence positions:\n"
                    " - the last position stored in the memory module of the context (i.e. the KV cache) for sequence %d is X = %d\n"
                    " - the tokens for sequence %d in the input batch have a starting position of Y = %d\n"
                    " for M-RoPE, it is required that the position satisfies: X <= Y\n",
                    __func__, (int) s, (int) s, X, (int) s, Y);
                return false;
            }
        }
    }

    // A token shared by two sequences extends both, so both must cover the same stored range
    // beforehand. The quadratic scan runs only when a coupling was recorded.
    if (memory && has_cpl) {
        for (uint32_t s0 = 0; s0 < n_seq_max; ++s0) {
            for (uint32_t s1 = 0; s1 < n_seq_max; ++s1) {
                if (!seq_cpl[s0][s1]) {
                    continue;
                }
                if (memory->seq_pos_min((vomba_seq_id) s0) != memory->seq_pos_min((vomba_seq_id) s1) ||
                    memory->seq_pos_max((vomba_seq_id) s0) != memory->seq_pos_max((vomba_seq_id) s1)) {
                    VOMBA_LOG_ERROR("%s: sequence %d is coupled to %d in the input batch, but have divereged\n",
                                    __func__, (int) s0, (int) s1);
                    return false;
                }
            }
        }
    }

    {
        std::vector<vomba_pos> & last = seq_scratch;
        // The scratch vector held the generated positions until here and now holds the last
        // position seen per sequence, with -1 for none. At least one entry is reset because the
        // default lists name sequence 0 even when n_seq_max is 0.
        std::fill(last.begin(), last.begin() + std::max<uint32_t>(n_seq_max, 1), -1);
        for (int32_t i = 0; i < batch.n_tokens; ++i) {
            for (int32_t s = 0; s < batch.n_seq_id[i]; ++s) {
                const vomba_seq_id id = batch.seq_id[i][s];
                // Equal neighbours pass and only a step back is refused: 4, 4, 5 is accepted, 4, 3
                // is not. The set-based checks above can't see this, since they lose the order of
                // the tokens.
                if (last[id] >= 0 && batch.pos[i] < last[id]) {
                    VOMBA_LOG_ERROR("%s: sequence %d positions are decreasing (not allowed)\n", __func__, id);
                    return false;
                }
                last[id] = batch.pos[i];
            }
        }
    }

    split_reset();

    return true;
}

// Looks only at the current batch, not at the memory, and gives -1 for a sequence the batch
// doesn't name. The positions are kept sorted, so the first is the smallest. An id outside the
// table makes at() throw.
vomba_pos vomba_batch_allocr::seq_pos_min(vomba_seq_id seq_id_inp) const {
    const auto & s = seq_pos.at(seq_id_inp);
    return s.empty() ? -1 : *s.begin();
}

vomba_pos vomba_batch_allocr::seq_pos_max(vomba_seq_id seq_id_inp) const {
    const auto & s = seq_pos.at(seq_id_inp);
    return s.empty() ? -1 : *s.rbegin();
}

// Makes all tokens of the current batch available again, so a caller can try another split without
// a new init. The recorded output order is dropped too, because it depends on how the batch was
// split.
void vomba_batch_allocr::split_reset() {
    out_ids.clear();
    n_used = 0;
    used.assign(std::max(0, batch.n_tokens), false);
}

// Takes the next run of up to n_ubatch tokens in batch order, whatever their sequences: 10 tokens
// with n_ubatch 4 give 4, 4 and 2. Only the start is searched for, so everything behind the first
// unused token must be unused as well, which holds while this is the only split used since
// split_reset.
vomba_ubatch vomba_batch_allocr::split_simple(uint32_t n_ubatch) {
    uint32_t cur_idx = 0;
    while (cur_idx < used.size() && used[cur_idx]) {
        ++cur_idx;
    }
    if (cur_idx >= used.size()) {
        return {};
    }

    std::vector<int32_t> idxs;
    while (true) {
        idxs.push_back((int32_t) cur_idx);
        used[cur_idx] = true;
        ++n_used;
        ++cur_idx;
        if (cur_idx >= used.size() || idxs.size() >= n_ubatch) {
            break;
        }
    }

    return ubatch_add(idxs, (uint32_t) idxs.size(), false);
}

// Picks sequence sets that share no sequence and takes the same number of tokens from each. With
// sequential set, the sets' first ids must also rise by one. A nonzero n_keep_tail makes sure that
// a sequence in the result is either finished or has at least that many tokens left for later.
vomba_ubatch vomba_batch_allocr::split_equal(uint32_t n_ubatch, bool sequential, uint32_t n_keep_tail) {
    if (sequential && has_cpl) {
        VOMBA_LOG_ERROR("%s: sequential split is not supported when there are coupled sequences in the input batch "
                        "(you may need to use the -kvu flag)\n",
                        __func__);
        // This empty result is a refusal and leaves the unused tokens untouched, so it doesn't
        // mean that the batch is used up.
        return {};
    }

    std::vector<vomba_seq_set> cur_seq_set;
    vomba_seq_id last_seq_id = -1;

    for (int32_t i = 0; i < batch.n_tokens; ++i) {
        if (used[i]) {
            continue;
        }
        bool add = true;
        for (const auto & s : cur_seq_set) {
            // Any overlap rules a set out. As a set overlaps itself, later tokens of a set already
            // chosen add nothing here, and their indices come from seq_set_map instead.
            if ((s & seq_set[i]).any()) {
                add = false;
                break;
            }
        }
        // one stream per sequence: the sets of a micro-batch take consecutive streams
        if (add && sequential && !cur_seq_set.empty()) {
            add = batch.seq_id[i][0] == last_seq_id + 1;
        }
        if (add) {
            cur_seq_set.push_back(seq_set[i]);
            last_seq_id = batch.seq_id[i][0];
            // Every chosen set contributes at least one token, so more than n_ubatch sets could
            // not fit.
            if (cur_seq_set.size() >= n_ubatch) {
                break;
            }
        }
    }

    uint32_t n_seqs = (uint32_t) cur_seq_set.size();
    if (n_seqs == 0) {
        return {};
    }

    std::vector<const std::vector<int32_t> *> lists(n_seqs);
    std::vector<size_t> cur_idx(n_seqs, 0);
    for (uint32_t s = 0; s < n_seqs; ++s) {
        lists[s] = &seq_set_map.at(cur_seq_set[s]);
        while (cur_idx[s] < lists[s]->size() && used[(*lists[s])[cur_idx[s]]]) {
            ++cur_idx[s];
        }
    }

    std::vector<std::vector<int32_t>> idxs_per_seq(n_seqs);

    // Each round takes one token from every set, which keeps the lengths equal. It ends when the
    // shortest list runs out or when another round would not fit: 3 sets and n_ubatch 8 stop after
    // 2 rounds with 6 tokens, since a third would need 9.
    while (true) {
        bool can_expand = true;
        for (uint32_t s = 0; s < n_seqs; ++s) {
            if (cur_idx[s] >= lists[s]->size()) {
                can_expand = false;
                break;
            }
        }
        if (!can_expand) {
            break;
        }
        for (uint32_t s = 0; s < n_seqs; ++s) {
            const int32_t idx = (*lists[s])[cur_idx[s]];
            idxs_per_seq[s].push_back(idx);
            used[idx] = true;
            ++n_used;
            ++cur_idx[s];
        }
        if ((idxs_per_seq[0].size() + 1) * n_seqs > n_ubatch) {
            break;
        }
    }

    if (n_keep_tail > 0) {
        // The strict inequality guarantees progress. When the first sequence is too long to
        // finish, it has more than n_ubatch tokens left in total, so setting n_keep_tail of them
        // aside still leaves some for this micro-batch.
        ZARN_ASSERT(n_ubatch > n_keep_tail);

        // Returns a sequence's tokens to the pool, keeping used and n_used in step. Its cur_idx
        // stays as it is, because a sequence given back isn't read again in this call.
        auto give_back = [&](uint32_t s) {
            for (const int32_t idx : idxs_per_seq[s]) {
                used[idx] = false;
                --n_used;
            }
            idxs_per_seq[s].clear();
        };

        // k becomes the first sequence left with a tail that is too short, or stays at n_seqs when
        // there is none.
        uint32_t k = n_seqs;
        for (uint32_t s = 0; s < n_seqs; ++s) {
            const size_t rem = lists[s]->size() - cur_idx[s];
            if (rem > 0 && rem < n_keep_tail) {
                k = s;
                break;
            }
        }

        // The sequences before k already satisfy the tail rule, so they are kept, and those from k
        // on wait for a later call. Cutting at the end also keeps the ids consecutive for a
        // sequential split.
        if (k < n_seqs && k > 0) {
            for (uint32_t s = k; s < n_seqs; ++s) {
                give_back(s);
            }
            n_seqs = k;
        } else if (k == 0) {
            const size_t rem0 = lists[0]->size() - cur_idx[0];
            // The first sequence is now handled alone, so its short tail may use the room the
            // others give up. If the rest fits, the sequence is finished here.
            if (idxs_per_seq[0].size() + rem0 <= n_ubatch) {
                while (cur_idx[0] < lists[0]->size()) {
                    const int32_t idx = (*lists[0])[cur_idx[0]];
                    idxs_per_seq[0].push_back(idx);
                    used[idx] = true;
                    ++n_used;
                    ++cur_idx[0];
                }
            } else {
                // Tokens go back from the end until the tail is long enough. With n_ubatch 8,
                // n_keep_tail 4 and 10 tokens, the rounds took 8 and left 2; two go back, giving 6
                // now and 4 for the next call.
                while (lists[0]->size() - cur_idx[0] < n_keep_tail && !idxs_per_seq[0].empty()) {
                    const int32_t idx = idxs_per_seq[0].back();
                    idxs_per_seq[0].pop_back();
                    used[idx] = false;
                    --n_used;
                    --cur_idx[0];
                }
            }
            for (uint32_t s = 1; s < n_seqs; ++s) {
                give_back(s);
            }
            n_seqs = 1;
        }
    }

    std::vector<int32_t> idxs;
    // The tokens are laid out sequence by sequence, not interleaved, so sequence s starts at s
    // times n_seq_tokens.
    for (uint32_t s = 0; s < n_seqs; ++s) {
        idxs.insert(idxs.end(), idxs_per_seq[s].begin(), idxs_per_seq[s].end());
    }

    return ubatch_add(idxs, n_seqs, true);
}

// Builds one stream by following tokens whose sequence set lies inside that of the token before.
// For sets {0,1}, {0,1}, {0}, {1} the first call takes three tokens and the next takes the last,
// as {1} is not within {0}.
vomba_ubatch vomba_batch_allocr::split_seq(uint32_t n_ubatch) {
    uint32_t cur_idx = 0;
    while (cur_idx < used.size() && used[cur_idx]) {
        ++cur_idx;
    }
    if (cur_idx >= used.size()) {
        return {};
    }

    vomba_seq_set cur_seq_set = seq_set[cur_idx];

    std::vector<int32_t> idxs;
    while (true) {
        idxs.push_back((int32_t) cur_idx);
        used[cur_idx] = true;
        ++n_used;

        if (idxs.size() >= n_ubatch) {
            break;
        }
        do {
            ++cur_idx;
        } while (cur_idx < used.size() && (used[cur_idx] || ((cur_seq_set & seq_set[cur_idx]) != seq_set[cur_idx])));
        if (cur_idx >= used.size()) {
            break;
        }
        // The set can only shrink from here on, so once the stream has narrowed to {0}, a later
        // {0,1} token is left for another call.
        cur_seq_set = seq_set[cur_idx];
    }

    return ubatch_add(idxs, 1, true);
}

// Makes a zero-filled micro-batch of a given shape without any input. It discards the current
// batch, so init must run again before the next split. The tokens have no sequence lists: their
// counts are 0 and their pointers null.
vomba_ubatch vomba_batch_allocr::ubatch_reserve(uint32_t n_seq_tokens, uint32_t n_seqs) {
    clear();
    split_reset();

    ZARN_ASSERT(n_seqs <= VOMBA_MAX_SEQ);

    const uint32_t n_tokens = n_seq_tokens * n_seqs;

    auto udata = std::make_shared<vomba_ubatch::data_t>();
    udata->token.assign(n_tokens, 0);
    udata->pos.assign((size_t) n_tokens * n_pos_per_embd, 0);
    udata->n_seq_id.assign(n_tokens, 0);
    udata->seq_id.assign(n_tokens, nullptr);
    udata->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    for (uint32_t s = 0; s < n_seqs; ++s) {
        udata->seq_id_unq.push_back((vomba_seq_id) s);
        udata->seq_idx[s] = (int32_t) s;
    }
    udata->output.assign(n_tokens, 0);

    vomba_ubatch res;
    res.equal_seqs_flag = 1;
    res.n_tokens        = n_tokens;
    res.n_seq_tokens    = n_seq_tokens;
    res.n_seqs          = n_seqs;
    res.n_seqs_unq      = n_seqs;
    res.n_pos           = n_pos_per_embd;
    res.token           = udata->token.data();
    res.embd            = nullptr;
    res.pos             = udata->pos.data();
    res.n_seq_id        = udata->n_seq_id.data();
    res.seq_id          = udata->seq_id.data();
    res.seq_id_unq      = udata->seq_id_unq.data();
    res.seq_idx         = udata->seq_idx.data();
    res.output          = udata->output.data();
    // Ownership moves last, after the raw pointers have been taken. They point into the vectors'
    // heap storage, which stays in place, and remain valid as long as some copy of the micro-batch
    // holds data.
    res.data            = std::move(udata);
    return res;
}

// Drops the batch and its tables but not used and out_ids, which belong to split_reset. The
// touched list has to be walked before it is emptied.
void vomba_batch_allocr::clear() {
    n_outputs = 0;
    batch     = {};
    vocab     = nullptr;

    pos.clear();
    n_seq_id.clear();
    seq_id.clear();
    output.clear();

    // only the sequences the last batch named hold positions or an index
    for (const vomba_seq_id s : seq_touched) {
        seq_pos[s].clear();
        seq_idx[s] = -1;
    }
    seq_touched.clear();
    // couplings are only marked with has_cpl set: most batches leave the table clear
    if (has_cpl) {
        for (auto & cpl : seq_cpl) {
            std::fill(cpl.begin(), cpl.end(), false);
        }
    }
    has_cpl = false;

    seq_set.clear();
    seq_set_map.clear();
    seq_id_unq.clear();
}

// Copies the chosen tokens in the order of idxs, so the micro-batch doesn't depend on the caller's
// arrays. n_seqs and equal_seqs are taken as given; for equal splits the caller must supply the
// same number of tokens per sequence.
vomba_ubatch vomba_batch_allocr::ubatch_add(const std::vector<int32_t> & idxs, uint32_t n_seqs, bool equal_seqs) {
    const uint32_t n_tokens = (uint32_t) idxs.size();
    const uint32_t n_pos    = n_pos_per_embd;

    auto udata = std::make_shared<vomba_ubatch::data_t>();
    udata->token.assign(n_tokens, 0);
    if (batch.embd) {
        udata->embd.resize((size_t) n_embd * n_tokens);
    }
    udata->pos.resize((size_t) n_tokens * n_pos);
    udata->n_seq_id.resize(n_tokens);
    udata->seq_id.resize(n_tokens);
    udata->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    udata->output.resize(n_tokens);
    // Maps each place in the micro-batch back to its index in the input batch.
    udata->idx = idxs;
    udata->seq_id_data.reserve(n_tokens);

    vomba_seq_set seen;

    for (uint32_t i = 0; i < n_tokens; ++i) {
        const int32_t b = idxs[i];
        if (batch.token) {
            udata->token[i] = batch.token[b];
        }
        if (batch.embd) {
            memcpy(udata->embd.data() + (size_t) i * n_embd, batch.embd + (size_t) b * n_embd, sizeof(float) * n_embd);
        }
        // Positions are stored plane by plane, and the stride changes from the batch's token count
        // to the micro-batch's. For embeddings alone, picking tokens 1 and 3 of 4 moves plane 1 of
        // token 3 from index 1 * 4 + 3 = 7 to 1 * 2 + 1 = 3.
        for (uint32_t j = 0; j < n_pos; ++j) {
            // token batches carry one position, repeated in every plane; also those that bring hidden-state
            // rows beside their tokens (a prediction head's input)
            udata->pos[(size_t) j * n_tokens + i] =
                batch.token ? batch.pos[b] : batch.pos[(size_t) j * batch.n_tokens + b];
        }
        udata->n_seq_id[i] = batch.n_seq_id[b];
        udata->output[i]   = batch.logits[b];
        for (int32_t s = 0; s < batch.n_seq_id[b]; ++s) {
            const vomba_seq_id id = batch.seq_id[b][s];
            udata->seq_id_data.push_back(id);
            seen.set(id);
        }
        if (udata->output[i]) {
            // Collects the batch index of each output in the order the micro-batches produce them.
            // If all four tokens are outputs and the splits take 0, 2 and then 1, 3, out_ids is 0,
            // 2, 1, 3, which lets a reader restore the input order.
            out_ids.push_back(b);
        }
    }

    // The list pointers are set only after all ids are stored: tokens with several ids can outgrow
    // the reserved space, and a reallocation would leave earlier pointers dangling.
    size_t off = 0;
    for (uint32_t i = 0; i < n_tokens; ++i) {
        udata->seq_id[i] = udata->seq_id_data.data() + off;
        off += udata->n_seq_id[i];
    }

    // These indices are dense within this micro-batch and can differ from the allocator's own
    // seq_idx, which covers the whole batch.
    for (uint32_t s = 0; s < n_seq_max; ++s) {
        if (seen.test(s)) {
            udata->seq_idx[s] = (int32_t) udata->seq_id_unq.size();
            udata->seq_id_unq.push_back((vomba_seq_id) s);
        }
    }

    vomba_ubatch res;
    res.equal_seqs_flag = equal_seqs ? 1 : 0;
    res.n_tokens        = n_tokens;
    // The division is exact for equal splits. split_simple passes one sequence per token and so
    // gets 1.
    res.n_seq_tokens    = n_seqs > 0 ? n_tokens / n_seqs : 0;
    res.n_seqs          = n_seqs;
    res.n_seqs_unq      = (uint32_t) udata->seq_id_unq.size();
    res.n_pos           = n_pos;
    // The pointer is null when the batch has no tokens, even though the zeroed vector exists, so
    // readers can tell the kind of input by which pointer is set.
    res.token           = batch.token ? udata->token.data() : nullptr;
    res.embd            = batch.embd ? udata->embd.data() : nullptr;
    res.pos             = udata->pos.data();
    res.n_seq_id        = udata->n_seq_id.data();
    res.seq_id          = udata->seq_id.data();
    res.seq_id_unq      = udata->seq_id_unq.data();
    res.seq_idx         = udata->seq_idx.data();
    res.output          = udata->output.data();
    res.idx             = udata->idx.data();
    res.data            = std::move(udata);

    if (debug > 0) {
        VOMBA_LOG_DEBUG("%s: added ubatch to split:\n", __func__);
        ubatch_print(res, debug);
    }

    return res;
}

void vomba_batch_allocr::ubatch_print(const vomba_ubatch & ubatch, int level) const {
    if (level < 1) {
        return;
    }

    VOMBA_LOG_DEBUG("%s:   equal_seqs   = %d\n", __func__, ubatch.equal_seqs() ? 1 : 0);
    VOMBA_LOG_DEBUG("%s:   n_tokens     = %d\n", __func__, (int) ubatch.n_tokens);
    VOMBA_LOG_DEBUG("%s:   n_seq_tokens = %d\n", __func__, (int) ubatch.n_seq_tokens);
    VOMBA_LOG_DEBUG("%s:   n_seqs       = %d\n", __func__, (int) ubatch.n_seqs);
    VOMBA_LOG_DEBUG("%s:   n_seqs_unq   = %d\n", __func__, (int) ubatch.n_seqs_unq);

    std::string ss_seq_id_unq = "[ ";
    for (uint32_t s = 0; s < ubatch.n_seqs_unq; ++s) {
        ss_seq_id_unq += std::to_string(ubatch.seq_id_unq[s]) + " ";
    }
    ss_seq_id_unq += "]";

    std::string ss_seq_idx = "[";
    for (int s = 0; s < VOMBA_MAX_SEQ; ++s) {
        // Prints one character per possible sequence: a dot when it is absent, else the last digit
        // of its index, so index 12 shows as 2.
        const int32_t idx = ubatch.seq_idx ? ubatch.seq_idx[s] : -1;
        ss_seq_idx += idx < 0 ? '.' : (char) ('0' + idx % 10);
    }
    ss_seq_idx += "]";

    VOMBA_LOG_DEBUG("%s:   token      = %p\n", __func__, (void *) ubatch.token);
    VOMBA_LOG_DEBUG("%s:   embd       = %p\n", __func__, (void *) ubatch.embd);
    VOMBA_LOG_DEBUG("%s:   pos        = %p\n", __func__, (void *) ubatch.pos);
    VOMBA_LOG_DEBUG("%s:   n_seq_id   = %p\n", __func__, (void *) ubatch.n_seq_id);
    VOMBA_LOG_DEBUG("%s:   seq_id     = %p\n", __func__, (void *) ubatch.seq_id);
    VOMBA_LOG_DEBUG("%s:   seq_id_unq = %s\n", __func__, ss_seq_id_unq.c_str());
    VOMBA_LOG_DEBUG("%s:   seq_idx    = %s\n", __func__, ss_seq_idx.c_str());
    VOMBA_LOG_DEBUG("%s:   output     = %p\n", __func__, (void *) ubatch.output);
    // This is the allocator's count for the whole input batch, not for the micro-batch being
    // printed.
    VOMBA_LOG_DEBUG("%s:   n_outputs  = %d\n", __func__, (int) n_outputs);

    // The highest id sets a common width for the sequence column, so the rows line up.
    int seq_id_max = 0;
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; ++s) {
            seq_id_max = std::max(seq_id_max, (int) ubatch.seq_id[i][s]);
        }
    }

    VOMBA_LOG_DEBUG("%s:   token     = [\n", __func__);
    for (uint32_t i = 0; i < ubatch.n_tokens; ++i) {
        // The column shows membership by place: with a highest id of 3, a token in sequences 0 and
        // 2 prints as 0.2. and ids above 9 show their last digit.
        std::string ss(seq_id_max + 1, '.');
        for (int32_t s = 0; s < ubatch.n_seq_id[i]; ++s) {
            const int id = ubatch.seq_id[i][s];
            ss[id] = (char) ('0' + id % 10);
        }
        if (ubatch.token) {
            // The vocabulary is null after clear, as in a micro-batch from ubatch_reserve, and the
            // text is then left empty. The position printed in either branch is the first plane's
            // only.
            const std::string piece = vocab ? vocab->token_to_piece(ubatch.token[i]) : std::string();
            VOMBA_LOG_DEBUG("%s:  %4d: id = %6d (%16s), pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n",
                            __func__, (int) i, ubatch.token[i], piece.c_str(), ubatch.pos[i], ubatch.n_seq_id[i],
                            ss.c_str(), ubatch.output[i]);
        } else {
            VOMBA_LOG_DEBUG("%s:  %4d: [embd], pos = %4d, n_seq_id = %2d, seq_id = [%s], output = %d\n", __func__,
                            (int) i, ubatch.pos[i], ubatch.n_seq_id[i], ss.c_str(), ubatch.output[i]);
        }
    }
    VOMBA_LOG_DEBUG("%s:   ]\n", __func__);
}
