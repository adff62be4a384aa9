// Draft heads that read the target's hidden states: EAGLE3 (three target layers fused and encoded),
// MTP (next-token-prediction heads) and DFlash / DSpark (a whole block drafted in one non-causal decode).

#include "speculative-internal.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

// Per sequence of a target batch: first and last index, -1 when absent.
struct seq_span {
    // Both fields stay -1 for a sequence with no entry in the batch, which the process() methods
    // test through first. When they are set, the range is inclusive, so a sequence at indices 3, 4
    // and 5 has first = 3, last = 5 and a length of last - first + 1 = 3.
    int32_t first = -1;
    int32_t last  = -1;
};

// Scans the batch once and returns one span per sequence id. The process() methods treat the whole
// range from first to last as belonging to that sequence, so its entries must sit side by side in
// the batch; interleaved sequences would mix their rows.
std::vector<seq_span> find_spans(const vomba_batch & b, uint32_t n_seq) {
    std::vector<seq_span> spans(n_seq);
    for (int32_t k = 0; k < b.n_tokens; ++k) {
        const int32_t n_ids = b.n_seq_id ? b.n_seq_id[k] : 1;
        // One entry carries one hidden state for one sequence. An entry shared by several
        // sequences has no single span to go into, so it stops the program here.
        ZARN_ASSERT(n_ids == 1 && "batch_in.n_seq_id[k] == 1");
        const vomba_seq_id s = b.seq_id ? b.seq_id[k][0] : 0;
        // Ids outside the range of this implementation get no span, which also keeps the indexing
        // below within the vector.
        if (s < 0 || (uint32_t) s >= n_seq) {
            continue;
        }
        if (spans[s].first < 0) {
            spans[s].first = k;
        }
        spans[s].last = k;
    }
    return spans;
}

// Gate for the process() methods: an empty batch, or one that carries embeddings instead of token
// ids, has no tokens to pair with hidden states, and they skip it and report success.
bool batch_is_plain_tokens(const vomba_batch & b) {
    return b.n_tokens > 0 && b.token != nullptr && b.embd == nullptr;
}

// A batch without a position array is taken to start at position 0, so the index serves as the
// position.
vomba_pos batch_pos(const vomba_batch & b, int32_t k) {
    return b.pos ? b.pos[k] : k;
}

// Gives "?" when the metadata key cannot be read, so the result can go straight into an error
// message.
std::string arch_name(const vomba_model * model) {
    char buf[64] = { 0 };
    return vomba_model_meta_val_str(model, "general.architecture", buf, sizeof(buf)) >= 0 ? std::string(buf) : "?";
}

// A batch of embedding rows that also carries a token id per entry.
struct embd_token_batch {
    vomba_batch batch = {};
    // Floats per row. add() uses it both as the stride into batch.embd and as the copy length, so
    // a row passed in must hold at least this many values.
    int32_t     n_embd = 0;
    // Number of entries allocated. It doubles as the ownership flag: 0 means there is nothing to
    // free.
    int32_t     cap = 0;

    void init(int32_t capacity, int32_t width) {
        batch  = vomba_batch_init(capacity, width, 1);
        // The batch is created for embedding rows, and the heads need the token id next to each
        // row, so the token array is attached by hand. It has to come from malloc because
        // vomba_batch_free releases it along with the rest.
        batch.token = (vomba_token *) malloc(sizeof(vomba_token) * (size_t) capacity); // freed by vomba_batch_free
        n_embd = width;
        cap    = capacity;
    }
    // Clearing cap makes a second call do nothing, and a batch that was never initialised is left
    // alone too.
    void free_all() {
        if (cap > 0) {
            vomba_batch_free(batch);
            cap = 0;
        }
    }
    void clear() { batch.n_tokens = 0; }
    // Copies the row into the batch, so the pointer has to stay valid just for this call. The
    // draft loops depend on that: they pass rows owned by the draft context and then decode on
    // that same context. Setting output asks for logits at this entry.
    void add(vomba_token id, vomba_pos pos, vomba_seq_id seq, bool output, const float * row) {
        ZARN_ASSERT(batch.n_tokens < cap);
        const int32_t i = batch.n_tokens++;
        batch.token[i]     = id;
        batch.pos[i]       = pos;
        batch.n_seq_id[i]  = 1;
        batch.seq_id[i][0] = seq;
        batch.logits[i]    = output ? 1 : 0;
        memcpy(batch.embd + (size_t) i * n_embd, row, sizeof(float) * (size_t) n_embd);
    }
};

// ---------------------------------------------------------------------------------------------

struct common_speculative_impl_draft_eagle3 : common_speculative_impl {
    common_params_speculative_draft params;
    embd_token_batch                batch;
    std::vector<common_sampler_ptr> samplers;

    // The three widths are in floats: a row as the draft decoder takes it, a row as the target
    // produces it, and three target rows laid end to end as the encoder input.
    int32_t         n_embd_dft = 0;
    int32_t         n_embd_tgt = 0;
    int32_t         n_embd_fused = 0;
    int32_t         n_layer_tgt = 0;
    const int32_t * target_layer_ids = nullptr;
    uint32_t        n_target_layers = 0;

    // Encoded row of the newest target position of each sequence that still lacks its next token.
    // process() sets it, accept() moves it back, and draft() starts from it.
    std::vector<std::vector<float>> last_g;
    // Position that last_g belongs to, or -1 until a target batch has been processed. draft()
    // skips a sequence while it is -1, so the zero-filled last_g is not used.
    std::vector<int32_t>            last_pos;
    // Encoded rows of the latest target batch per sequence, kept because accept() may have to go
    // back to a row in the middle. chunk_pos0 is the position of the first of them and chunk_n is
    // their count.
    std::vector<std::vector<float>> chunk_g;
    std::vector<int32_t>            chunk_pos0;
    std::vector<int32_t>            chunk_n;
    std::vector<float>              fused;
    std::vector<float>              g_rows;

    common_speculative_impl_draft_eagle3(const common_params_speculative & sp, uint32_t n_seq) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3, n_seq), params(sp.draft) {
        static const char * name = "common_speculative_impl_draft_eagle3";
        SPEC_INF(name, "%s", "adding speculative implementation 'draft-eagle3'\n");
        SPEC_INF(name, "- n_max=%d, n_min=%d, p_min=%f, backend_sampling=%d\n", params.n_max, params.n_min, params.p_min,
                 params.backend_sampling ? 1 : 0);
        ZARN_ASSERT(params.ctx_tgt && params.ctx_dft && "EAGLE3 requires ctx_tgt and ctx_dft to be set");
        const vomba_model * mt = vomba_get_model(params.ctx_tgt);
        const vomba_model * md = vomba_get_model(params.ctx_dft);
        target_layer_ids = vomba_model_target_layer_ids(md);
        n_target_layers  = (uint32_t) vomba_model_target_layer_ids_n(md);
        // The fused row has room for exactly three layers, and the loops below and in process()
        // run over three ids.
        if (n_target_layers != 3 || target_layer_ids == nullptr) {
            throw std::runtime_error("draft model is not eagle3 (expected 3 extract layers, got " +
                                     std::to_string(n_target_layers) + ")");
        }
        n_embd_tgt   = vomba_model_n_embd(mt);
        n_embd_dft   = vomba_model_n_embd(md);
        n_embd_fused = 3 * n_embd_tgt;
        n_layer_tgt  = vomba_model_n_layer(mt);
        // the encoder reads rows of its own width from the fused rows: a narrower target would be read past
        char hidden[32] = { 0 };
        if (vomba_model_meta_val_str(md, "eagle3.target_hidden_size", hidden, sizeof(hidden)) >= 0 &&
            std::atoi(hidden) != n_embd_tgt) {
            throw std::runtime_error(common_string_format(
                "EAGLE3: the draft model reads target states of width %s, the target's are %d wide", hidden, n_embd_tgt));
        }
        for (uint32_t k = 0; k < 3; ++k) {
            // An id equal to the layer count is allowed: ids below it name the input of a layer,
            // and the count itself stands for the state after the last layer. With 32 layers, 31
            // is the input of the last layer, 32 the final state, and 33 is refused.
            if (target_layer_ids[k] > n_layer_tgt || target_layer_ids[k] < 0) {
                throw std::runtime_error(common_string_format("EAGLE3: target layer id %d exceeds target n_layer %d",
                                                              target_layer_ids[k], n_layer_tgt));
            }
        }
        for (uint32_t k = 0; k < 3; ++k) {
            // otherwise its third of every fused row would be read from rows no decode writes
            if (target_layer_ids[k] == n_layer_tgt && !vomba_model_has_nextn_state(mt)) {
                throw std::runtime_error(common_string_format(
                    "EAGLE3: target layer id %d is the target's final hidden state, which architecture '%s' does not hand out",
                    target_layer_ids[k], arch_name(mt).c_str()));
            }
        }
        // a target batch becomes one decoder batch: anything smaller aborts on the first long prompt batch
        if (vomba_n_batch(params.ctx_dft) < vomba_n_batch(params.ctx_tgt)) {
            throw std::runtime_error(common_string_format(
                "EAGLE3: the draft context's batch size %u is smaller than the target's %u",
                vomba_n_batch(params.ctx_dft), vomba_n_batch(params.ctx_tgt)));
        }
        samplers = common_speculative_make_draft_samplers(md, n_seq);
        // Switches on extraction in the target context for the states process() will read. It
        // comes after the checks above, so a model pair refused there leaves the target context as
        // it was.
        for (uint32_t k = 0; k < 3; ++k) {
            if (target_layer_ids[k] < n_layer_tgt) {
                vomba_set_embeddings_layer_inp(params.ctx_tgt, target_layer_ids[k], true);
            } else {
                vomba_set_embeddings_nextn(params.ctx_tgt, true, false);
            }
        }
        // The draft context hands out both the encoder output, read in process(), and the hidden
        // state of each drafting step, read in draft(), through this one channel.
        vomba_set_embeddings_nextn(params.ctx_dft, true, true);
        last_g.assign(n_seq, std::vector<float>(n_embd_dft, 0.0f));
        last_pos.assign(n_seq, -1);
        chunk_g.assign(n_seq, {});
        chunk_pos0.assign(n_seq, -1);
        chunk_n.assign(n_seq, 0);
        // Allocated last. A constructor that throws does not get its destructor run, so a batch
        // allocated before the checks would not be freed.
        batch.init((int32_t) vomba_n_batch(params.ctx_dft), n_embd_dft);
    }

    ~common_speculative_impl_draft_eagle3() override { batch.free_all(); }

    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) override {
        const int32_t N = (int32_t) prompt.size();
        if (N <= 0) {
            return;
        }
        // After a prompt of N tokens the draft memory ends at N - 2, not N - 1, because process()
        // holds back the last row until the token after it is known. For N = 10 the positions 0 to
        // 8 are filled and row 9 waits in last_g. A lower maximum means that part of the prompt
        // was not mirrored; this is reported but does not stop drafting.
        const vomba_pos pm = vomba_memory_seq_pos_max(vomba_get_memory(params.ctx_dft), seq_id);
        if (pm < N - 2) {
            SPEC_WRN("begin", "ctx_dft pos_max=%d < N-2=%d \u2014 process() did not run on every prefill ubatch. Drafts may degrade.\n",
                     pm, N - 2);
        }
    }

    // Mirrors a decoded target batch into the draft context: fuse three target states per token,
    // encode them, then decode each encoded row together with the token that follows it. It must
    // run after the target decode and before the next one, since it reads the target's outputs by
    // batch index.
    bool process(const vomba_batch & b) override {
        if (!batch_is_plain_tokens(b)) {
            return true;
        }
        const std::vector<seq_span> spans = find_spans(b, n_seq);
        const int32_t n = b.n_tokens;
        fused.resize((size_t) n * n_embd_fused);
        for (uint32_t k = 0; k < 3; ++k) {
            const int32_t id  = target_layer_ids[k];
            // Either source yields rows of n_embd_tgt floats in batch order, so the copy below
            // treats both alike.
            const float * src = id < n_layer_tgt ? vomba_get_embeddings_layer_inp(params.ctx_tgt, id)
                                                 : vomba_get_embeddings_nextn(params.ctx_tgt);
            if (src == nullptr) {
                ZARN_ABORT("EAGLE3: target layer %d input not extracted.", id);
            }
            for (int32_t t = 0; t < n; ++t) {
                // Row t holds the three layers side by side. With a target width of 4, layer k = 1
                // of token t = 2 lands at float 2 * 12 + 4 = 28.
                memcpy(fused.data() + (size_t) t * n_embd_fused + (size_t) k * n_embd_tgt, src + (size_t) t * n_embd_tgt,
                       sizeof(float) * (size_t) n_embd_tgt);
            }
        }
        g_rows.resize((size_t) n * n_embd_dft);
        const int32_t u = (int32_t) vomba_n_ubatch(params.ctx_dft);
        // The encoder takes at most one micro-batch per call, so longer input goes through in
        // slices: n = 10 with u = 4 gives slices of 4, 4 and 2. Each slice's output is copied to
        // its place in g_rows before the next call produces new output.
        for (int32_t off = 0; off < n; off += u) {
            const int32_t r = std::min(u, n - off);
            vomba_batch eb = {};
            eb.n_tokens    = r;
            eb.embd        = fused.data() + (size_t) off * n_embd_fused;
            const int rc   = vomba_encode(params.ctx_dft, eb);
            if (rc != 0) {
                SPEC_ERR("process", "vomba_encode(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", rc, r, off);
                return false;
            }
            const float * g = vomba_get_embeddings_nextn(params.ctx_dft);
            ZARN_ASSERT(g && "EAGLE3 encoder produced no output.");
            memcpy(g_rows.data() + (size_t) off * n_embd_dft, g, sizeof(float) * (size_t) r * n_embd_dft);
        }
        batch.clear();
        vomba_memory_t mem = vomba_get_memory(params.ctx_dft);
        for (uint32_t s = 0; s < n_seq; ++s) {
            const int32_t a = spans[s].first;
            const int32_t z = spans[s].last;
            if (a < 0) {
                continue;
            }
            // The row held back from the previous batch now has its next token, the first one of
            // this batch. It is added only if this batch continues directly after it and the draft
            // memory does not reach that position yet; when draft() has already decoded there,
            // adding it again would duplicate the position.
            if (last_pos[s] >= 0 && last_pos[s] + 1 == batch_pos(b, a) &&
                vomba_memory_seq_pos_max(mem, (vomba_seq_id) s) < last_pos[s]) {
                batch.add(b.token[a], last_pos[s], (vomba_seq_id) s, false, last_g[s].data());
            }
            // Row k is paired with token k + 1 but keeps position k. For tokens at positions 5, 6
            // and 7 this adds the tokens of 6 and 7 at positions 5 and 6, and row 7 is held back.
            // A span of one token adds nothing here. With the one possible held-back row, a
            // sequence never adds more entries than it has in the target batch, which keeps the
            // batch within its capacity.
            for (int32_t k = a; k < z; ++k) {
                batch.add(b.token[k + 1], batch_pos(b, k), (vomba_seq_id) s, false, g_rows.data() + (size_t) k * n_embd_dft);
            }
            // Remember the whole span for accept(), and its last row as the new starting point in
            // case everything is kept.
            chunk_pos0[s] = batch_pos(b, a);
            last_pos[s]   = batch_pos(b, z);
            chunk_n[s]    = z - a + 1;
            chunk_g[s].assign(g_rows.begin() + (ptrdiff_t) a * n_embd_dft, g_rows.begin() + (ptrdiff_t) (z + 1) * n_embd_dft);
            last_g[s].assign(g_rows.begin() + (ptrdiff_t) z * n_embd_dft, g_rows.begin() + (ptrdiff_t) (z + 1) * n_embd_dft);
        }
        // Happens when each sequence present brought a single token and had no earlier row to
        // complete. The rows are stored by now, so this is success and not an error.
        if (batch.batch.n_tokens == 0) {
            return true;
        }
        const int rc = vomba_decode(params.ctx_dft, batch.batch);
        if (rc != 0) {
            SPEC_ERR("process", "vomba_decode(ctx_dft) failed rc=%d (n_tokens=%d, ubatch_pos[0]=%d)\n", rc,
                     batch.batch.n_tokens, batch_pos(b, 0));
            return false;
        }
        return true;
    }

    // Drafts for several sequences in lockstep. The first decode takes id_last with the held-back
    // row; after that each step samples one token per active sequence and feeds it back with the
    // hidden state that produced it, until the sequences have all stopped.
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        batch.clear();
        std::vector<bool> active(n_seq, false);
        int n_active = 0;
        vomba_memory_t mem = vomba_get_memory(params.ctx_dft);
        for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
            if (!dparams[i].drafting || last_pos[i] < 0) {
                continue;
            }
            active[i] = true;
            ++n_active;
            common_sampler_reset(samplers[i].get());
            // Whatever the draft memory holds from last_pos on, such as tokens of an earlier
            // draft, has to go before that position is written again.
            vomba_memory_seq_rm(mem, (vomba_seq_id) i, last_pos[i], -1);
            // Same shift by one as in process(): id_last is the token after last_pos, yet it is
            // decoded at last_pos because that is where its row comes from.
            batch.add(dparams[i].id_last, last_pos[i], (vomba_seq_id) i, true, last_g[i].data());
        }
        if (n_active == 0) {
            return;
        }
        int rc = vomba_decode(params.ctx_dft, batch.batch);
        if (rc != 0) {
            SPEC_ERR("draft", "vomba_decode returned %d\n", rc);
            return;
        }
        for (int step = 0; n_active > 0; ++step) {
            batch.clear();
            int j = 0;
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) {
                    continue;
                }
                // Each active sequence put exactly one entry into the batch just decoded, in
                // ascending order of s, so counting the active ones gives the batch index. If
                // sequences 0 and 2 are active, their rows are 0 and 1. The counter must advance
                // before a sequence can be switched off below, or the later ones would read a
                // neighbour's row.
                const int row = j++;
                auto & dp = dparams[s];
                const bool kept = common_speculative_step(samplers[s].get(), params.ctx_dft, row, (int) s, step,
                                                          params.p_min, *dp.result, "draft");
                const float * g = vomba_get_embeddings_nextn_ith(params.ctx_dft, row);
                // A sequence that stops adds no entry to the next batch. When n_max is the reason,
                // the token just drafted stays in the result; without a hidden state there is no
                // input for a further step.
                if (!kept || (int32_t) dp.result->size() >= params.n_max || g == nullptr) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                // id_last took position last_pos, so with last_pos = 10 the token drafted in step
                // 0 goes to 11 and that of step 1 to 12.
                batch.add(dp.result->back(), last_pos[s] + step + 1, (vomba_seq_id) s, true, g);
            }
            if (batch.batch.n_tokens == 0) {
                break;
            }
            rc = vomba_decode(params.ctx_dft, batch.batch);
            if (rc != 0) {
                SPEC_ERR("draft", "vomba_decode[%d] returned %d\n", step, rc);
                break;
            }
        }
        common_speculative_apply_n_min(dparams, n_seq, params.n_min);
    }

    // Moves the starting point back to the last row the target confirmed. Entry 0 of the chunk is
    // the token the draft started from, so n_accepted is itself the index of the last good row.
    // With a chunk of 5 starting at position 20 and 2 accepted tokens, m = 2 and last_pos becomes
    // 22. The minimum keeps m on the final row if more are reported than the chunk holds.
    void accept(vomba_seq_id q, uint16_t n_accepted, bool) override {
        if (q < 0 || (uint32_t) q >= n_seq || chunk_n[q] <= 0) {
            return;
        }
        const int32_t m = std::min<int32_t>(chunk_n[q] - 1, n_accepted);
        last_pos[q] = chunk_pos0[q] + m;
        last_g[q].assign(chunk_g[q].begin() + (ptrdiff_t) m * n_embd_dft, chunk_g[q].begin() + (ptrdiff_t) (m + 1) * n_embd_dft);
    }

    // Saved state is offered just for recurrent and hybrid targets and for a valid sequence id;
    // get_state() and set_state() share this test, so neither works for a target the other
    // refuses.
    bool state_allowed(vomba_seq_id q) const {
        const vomba_model * mt = vomba_get_model(params.ctx_tgt);
        return (vomba_model_is_recurrent(mt) || vomba_model_is_hybrid(mt)) && q >= 0 && (uint32_t) q < n_seq;
    }

    // Layout: 4 bytes of position, then the floats of last_g in native byte order. A draft width
    // of 4 gives 4 + 16 = 20 bytes. The chunk rows are not included; the next process() fills them
    // anew. Returns false while there is no row to save.
    bool get_state(vomba_seq_id q, std::vector<uint8_t> & state) const override {
        if (!state_allowed(q) || last_pos[q] < 0) {
            return false;
        }
        state.resize(4 + 4 * (size_t) n_embd_dft);
        memcpy(state.data(), &last_pos[q], 4);
        memcpy(state.data() + 4, last_g[q].data(), 4 * (size_t) n_embd_dft);
        return true;
    }

    void set_state(vomba_seq_id q, const std::vector<uint8_t> & state) override {
        // The exact size is the sole check on the content. It ensures that the copies below stay
        // within both buffers, and a state from a draft model of another width is ignored.
        if (!state_allowed(q) || state.size() != 4 * ((size_t) n_embd_dft + 1)) {
            return;
        }
        memcpy(&last_pos[q], state.data(), 4);
        memcpy(last_g[q].data(), state.data() + 4, 4 * (size_t) n_embd_dft);
    }

    // The rows come from the layer inputs and the final hidden state switched on in the
    // constructor, not from the ordinary embeddings output.
    bool need_embd() const override { return false; }
};

// ---------------------------------------------------------------------------------------------

struct common_speculative_impl_draft_mtp : common_speculative_impl {
    common_params_speculative_draft params;
    embd_token_batch                batch;
    std::vector<common_sampler_ptr> samplers;

    int32_t n_embd  = 0;
    // Number of prediction heads in the draft model, at least 1 even if the model reports none.
    int32_t n_heads = 1;
    // True when the draft context names the target context as its partner. process() then runs no
    // draft decode and just collects the target's hidden states.
    bool    shared  = false;
    // True for an unshared draft context with two or more heads. Drafting step i then runs head i,
    // where the other modes use one head for all steps.
    bool    chained = false;

    // Hidden state of the last confirmed target token per sequence, the row that accompanies
    // id_last in draft(). It starts as zeros, which is also what the first token of a sequence is
    // paired with.
    std::vector<std::vector<float>> last_h;
    // Hidden states of the latest target batch per sequence, chunk_n rows in all, from which
    // accept() picks the one to continue from.
    std::vector<std::vector<float>> chunk_h;
    std::vector<int32_t>            chunk_n;
    // Batch index of the entry whose logits and hidden state the current step reads. In chained
    // mode a sequence has several entries, so counting the active sequences would not find it.
    std::vector<int32_t>            out_row;
    // Used in chained mode alone: last_h followed by the hidden state from each step so far, so
    // row i belongs to the i-th token after id_last, with row 0 for id_last itself.
    std::vector<std::vector<float>> chain_h;

    common_speculative_impl_draft_mtp(const common_params_speculative & sp, uint32_t n_seq) :
        common_speculative_impl(COMMON_SPECULATIVE_TYPE_DRAFT_MTP, n_seq), params(sp.draft) {
        static const char * name = "common_speculative_impl_draft_mtp";
        ZARN_ASSERT(params.ctx_tgt && params.ctx_dft && "MTP requires ctx_tgt and ctx_dft to be set");
        const vomba_model * mt = vomba_get_model(params.ctx_tgt);
        const vomba_model * md = vomba_get_model(params.ctx_dft);
        n_embd = vomba_model_n_embd_out(md);
        // Target rows are copied unchanged into the draft batch, so both sides must agree on the
        // width.
        if (n_embd != vomba_model_n_embd_out(mt)) {
            throw std::runtime_error("MTP input row width must match the target h_nextn width");
        }
        // every mode feeds the heads the target's hidden states
        if (!vomba_model_has_nextn_state(mt)) {
            throw std::runtime_error(common_string_format(
                "MTP needs a target model that hands its hidden states to next-token-prediction heads; architecture '%s' does not",
                arch_name(mt).c_str()));
        }
        n_heads = std::max(1, vomba_model_n_layer_nextn(md));
        SPEC_INF(name, "%s", "adding speculative implementation 'draft-mtp'\n");
        SPEC_INF(name, "- n_max=%d, n_min=%d, p_min=%.2f, n_embd=%d, backend_sampling=%d\n", params.n_max, params.n_min,
                 params.p_min, n_embd, params.backend_sampling ? 1 : 0);
        common_speculative_log_draft_settings(name, params);
        samplers = common_speculative_make_draft_samplers(md, n_seq);
        vomba_set_embeddings_nextn(params.ctx_tgt, true, false);
        vomba_set_embeddings_nextn(params.ctx_dft, true, true);
        shared  = vomba_get_ctx_other(params.ctx_dft) == params.ctx_tgt;
        chained = !shared && n_heads >= 2;
        if (chained) {
            // One head predicts one token, so a chained draft cannot be longer than the number of
            // heads: n_max = 8 with 3 heads becomes 3. This also keeps the layer offset set in
            // draft() within the existing heads.
            params.n_max = std::min(params.n_max, n_heads);
            chain_h.assign(n_seq, {});
            for (auto & c : chain_h) {
                c.reserve((size_t) n_embd * (size_t) (std::max(0, params.n_max) + 1));
            }
        }
        last_h.assign(n_seq, std::vector<float>(n_embd, 0.0f));
        chunk_h.assign(n_seq, {});
        chunk_n.assign(n_seq, 0);
        out_row.assign(n_seq, -1);
        batch.init((int32_t) vomba_n_batch(params.ctx_dft), n_embd);
    }

    ~common_speculative_impl_draft_mtp() override { batch.free_all(); }

    void begin(vomba_seq_id seq_id, const std::vector<vomba_token> & prompt) override {
        const int32_t N = (int32_t) prompt.size();
        // A shared context is not checked, since process() does not decode into it and its
        // position says nothing about missed batches.
        if (N <= 0 || shared) {
            return;
        }
        const vomba_pos pm = vomba_memory_seq_pos_max(vomba_get_memory(params.ctx_dft), seq_id);
        // Unlike the EAGLE3 variant, no row is held back here: each token is decoded with the
        // hidden state before it, which is already known. A prompt of 10 tokens therefore fills
        // the memory up to position 9.
        if (pm < N - 1) {
            SPEC_WRN("begin", "ctx_dft pos_max=%d < N-1=%d - process() hook may not have run on every prefill ubatch "
                              "(need_embd / logits=1 on every prompt position?). Drafts may degrade.\n", pm, N - 1);
        }
    }

    // Unless the context is shared, decodes the target's tokens in the draft context, each with
    // the hidden state of the token before it. Then it stores the target's hidden states for
    // draft() and accept(). The order matters, because the decode needs last_h from the previous
    // batch before it is replaced.
    bool process(const vomba_batch & b) override {
        if (!batch_is_plain_tokens(b)) {
            return true;
        }
        const std::vector<seq_span> spans = find_spans(b, n_seq);
        if (!shared) {
            const float * h = vomba_get_embeddings_nextn(params.ctx_tgt);
            if (h == nullptr) {
                SPEC_ERR("process", "%s", "the target context kept no hidden states\n");
                return false;
            }
            // entries past the capacity cannot be mirrored; the caller sized the draft batch like the target's
            if (b.n_tokens > batch.cap) {
                SPEC_ERR("process", "target batch of %d tokens exceeds the draft batch size %d\n", b.n_tokens, batch.cap);
                return false;
            }
            batch.clear();
            for (int32_t k = 0; k < b.n_tokens; ++k) {
                const vomba_seq_id s = b.seq_id ? b.seq_id[k][0] : 0;
                // Entry k gets the state of entry k - 1. That is wrong where a new sequence
                // starts, so the loop below overwrites those rows. With sequence 0 at indices 0 to
                // 2 and sequence 1 at 3 and 4, entry 3 first gets a state of sequence 0 and then
                // last_h[1]. Index 0 has no predecessor and takes a placeholder until then.
                const float * row = k > 0 ? h + (size_t) (k - 1) * n_embd : last_h[0].data();
                batch.add(b.token[k], batch_pos(b, k), s, false, row);
            }
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (spans[s].first >= 0) {
                    memcpy(batch.batch.embd + (size_t) spans[s].first * n_embd, last_h[s].data(), sizeof(float) * (size_t) n_embd);
                }
            }
            bool ok = true;
            vomba_memory_t mem = vomba_get_memory(params.ctx_dft);
            // In chained mode each head must see the whole batch, so the same entries are decoded
            // once per head. The positions are removed before each pass because the pass writes
            // them again. Otherwise a single decode is enough.
            for (int head = 0; head < n_heads && ok; ++head) {
                if (chained) {
                    for (uint32_t s = 0; s < n_seq; ++s) {
                        if (spans[s].first >= 0) {
                            vomba_memory_seq_rm(mem, (vomba_seq_id) s, batch_pos(b, spans[s].first), -1);
                        }
                    }
                    vomba_set_nextn_layer_offset(params.ctx_dft, head);
                }
                const int rc = vomba_decode(params.ctx_dft, batch.batch);
                if (rc != 0) {
                    SPEC_ERR("process", "vomba_decode(ctx_dft) head=%d failed rc=%d (pos=%d)\n", head, rc, batch_pos(b, 0));
                    ok = false;
                }
                if (!chained) {
                    break;
                }
            }
            // The offset is a setting of the context and outlives this call, so it goes back to
            // the first head even when a decode failed.
            if (chained) {
                vomba_set_nextn_layer_offset(params.ctx_dft, 0);
            }
            if (!ok) {
                return false;
            }
        }
        for (uint32_t s = 0; s < n_seq; ++s) {
            if (spans[s].first < 0) {
                continue;
            }
            chunk_n[s] = spans[s].last - spans[s].first + 1;
            chunk_h[s].clear();
            // The rows are copied because the target's next decode replaces its outputs while
            // accept() still needs these. This part runs for a shared context too.
            for (int32_t k = spans[s].first; k <= spans[s].last; ++k) {
                const float * row = vomba_get_embeddings_nextn_ith(params.ctx_tgt, k);
                if (row == nullptr) {
                    return false;
                }
                chunk_h[s].insert(chunk_h[s].end(), row, row + n_embd);
            }
            // The span holds at least one entry, so there is a last row to take.
            last_h[s].assign(chunk_h[s].end() - n_embd, chunk_h[s].end());
        }
        return true;
    }

    // One decode per drafted token position, with the active sequences in the same batch. What the
    // following batch contains depends on the mode: the whole prefix again for chained heads, or
    // just the newest token for a single head.
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        batch.clear();
        std::vector<bool> active(n_seq, false);
        int n_active = 0;
        for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
            if (!dparams[i].drafting) {
                continue;
            }
            active[i] = true;
            ++n_active;
            common_sampler_reset(samplers[i].get());
            out_row[i] = batch.batch.n_tokens;
            batch.add(dparams[i].id_last, dparams[i].n_past, (vomba_seq_id) i, true, last_h[i].data());
            if (chained) {
                chain_h[i].assign(last_h[i].begin(), last_h[i].end());
            }
        }
        vomba_memory_t mem = vomba_get_memory(params.ctx_dft);
        for (int step = 0; n_active > 0; ++step) {
            if (chained) {
                // The next head decodes the prefix from n_past again, so what the previous step
                // left there is removed first. Step 0 clears leftovers of an earlier draft in the
                // same way.
                for (uint32_t i = 0; i < n_seq; ++i) {
                    if (active[i]) {
                        vomba_memory_seq_rm(mem, (vomba_seq_id) i, dparams[i].n_past, -1);
                    }
                }
                vomba_set_nextn_layer_offset(params.ctx_dft, step);
            }
            const int rc = vomba_decode(params.ctx_dft, batch.batch);
            if (rc != 0) {
                SPEC_ERR("draft", "vomba_decode[%d] returned %d\n", step, rc);
                break;
            }
            batch.clear();
            for (uint32_t s = 0; s < n_seq; ++s) {
                if (!active[s]) {
                    continue;
                }
                auto & dp = dparams[s];
                const bool kept = common_speculative_step(samplers[s].get(), params.ctx_dft, out_row[s], (int) s, step,
                                                          params.p_min, *dp.result, "draft");
                // Read before the next decode on this context; the row is copied into chain_h or
                // into the batch below.
                const float * h = vomba_get_embeddings_nextn_ith(params.ctx_dft, out_row[s]);
                if (!kept || (int32_t) dp.result->size() >= params.n_max || h == nullptr) {
                    active[s] = false;
                    --n_active;
                    continue;
                }
                if (chained) {
                    chain_h[s].insert(chain_h[s].end(), h, h + n_embd);
                    const size_t m = dp.result->size();
                    // Rebuilds the prefix for the next head: id_last and the m tokens drafted so
                    // far, each with its row from chain_h, and output on the last entry alone.
                    // With n_past = 50 and two drafted tokens, the entries are at 50, 51 and 52,
                    // with rows 0, 1 and 2, and logits are asked for at 52.
                    batch.add(dp.id_last, dp.n_past, (vomba_seq_id) s, false, chain_h[s].data());
                    for (size_t i = 0; i < m; ++i) {
                        batch.add((*dp.result)[i], dp.n_past + (vomba_pos) i + 1, (vomba_seq_id) s, i + 1 == m,
                                  chain_h[s].data() + (i + 1) * n_embd);
                    }
                } else if (shared) {
                    // With a shared context the position stays at n_past for each step; just the
                    // token and its row change.
                    batch.add(dp.result->back(), dp.n_past, (vomba_seq_id) s, true, h);
                } else {
                    // id_last took n_past, so the token from step 0 goes to n_past + 1.
                    batch.add(dp.result->back(), dp.n_past + step + 1, (vomba_seq_id) s, true, h);
                }
                // The entry added last for this sequence is the one with output, in each of the
                // three modes.
                out_row[s] = batch.batch.n_tokens - 1;
            }
            if (batch.batch.n_tokens == 0) {
                break;
            }
        }
        if (chained) {
            vomba_set_nextn_layer_offset(params.ctx_dft, 0);
        }
        common_speculative_apply_n_min(dparams, n_seq, params.n_min);
    }

    // Entry 0 of the chunk is the token the draft started from, so after 1 accepted token row 1 is
    // the state to continue with. No position is kept here, since draft() takes n_past from its
    // parameters.
    void accept(vomba_seq_id q, uint16_t n_accepted, bool) override {
        if (q < 0 || (uint32_t) q >= n_seq || chunk_n[q] <= 0) {
            return;
        }
        const int32_t m = std::min<int32_t>(chunk_n[q] - 1, n_accepted);
        last_h[q].assign(chunk_h[q].begin() + (ptrdiff_t) m * n_embd, chunk_h[q].begin() + (ptrdiff_t) (m + 1) * n_embd);
    }

    bool need_embd() const override { return false; }
    // process() cannot work without the target's hidden states, so the caller is told to provide
    // them.
    bool need_embd_nextn() const override { return true; }
};

// ---------------------------------------------------------------------------------------------

struct common_speculative_impl_draft_dflash : common_speculative_impl {
    common_params_speculative_draft params;
    // Token batch for the drafted block. embd_batch is the separate one that carries encoded
    // target rows into the draft memory.
    vomba_batch                     batch      = {};
    vomba_batch                     embd_batch = {};
    std::vector<common_sampler_ptr> samplers;

    int32_t         n_embd_dft = 0;
    int32_t         n_embd_tgt = 0;
    int32_t         n_embd_fused = 0;
    // Fallback for a model whose metadata does not give a block size.
    int32_t         block_size = 16;
    vomba_token     mask_token_id = -1;
    // Selects between two ways to read a block. DFlash ignores the output at id_last and reads the
    // masked entries; DSpark reads a token from the first entry on and has a confidence value per
    // row.
    bool            dspark = false;
    const int32_t * target_layer_ids = nullptr;
    uint32_t        n_extract = 0;
    std::vector<float> fused;

    common_speculative_impl_draft_dflash(const common_params_speculative & sp, uint32_t n_seq, enum common_speculative_type kind) :
        common_speculative_impl(kind, n_seq), params(sp.draft), dspark(kind == COMMON_SPECULATIVE_TYPE_DRAFT_DSPARK) {
        static const char * name = "common_speculative_impl_draft_dflash";
        ZARN_ASSERT(params.ctx_tgt && params.ctx_dft && "DFlash requires ctx_tgt and ctx_dft to be set");
        const vomba_model * mt = vomba_get_model(params.ctx_tgt);
        const vomba_model * md = vomba_get_model(params.ctx_dft);
        target_layer_ids = vomba_model_target_layer_ids(md);
        n_extract        = (uint32_t) vomba_model_target_layer_ids_n(md);
        if (target_layer_ids == nullptr || n_extract == 0) {
            throw std::runtime_error("DFlash model has no target_layer_ids");
        }
        n_embd_tgt   = vomba_model_n_embd(mt);
        n_embd_dft   = vomba_model_n_embd(md);
        n_embd_fused = (int32_t) n_extract * n_embd_tgt;
        const int32_t n_layer_tgt = vomba_model_n_layer(mt);
        for (uint32_t k = 0; k < n_extract; ++k) {
            // Stricter than EAGLE3: just layer inputs are read here, so an id equal to the layer
            // count is refused as well.
            if (target_layer_ids[k] < 0 || target_layer_ids[k] >= n_layer_tgt) {
                throw std::runtime_error(common_string_format("DFlash: target layer id %d exceeds target n_layer %d",
                                                              target_layer_ids[k], n_layer_tgt));
            }
        }
        char buf[32] = { 0 };
        if (vomba_model_meta_val_str(md, "dflash.block_size", buf, sizeof(buf)) >= 0) {
            block_size = std::atoi(buf);
        }
        mask_token_id = vomba_vocab_mask(vomba_model_get_vocab(md));
        LOG_INF("%s: adding speculative implementation '%s'\n", name, common_speculative_type_to_str(kind).c_str());
        LOG_INF("%s: - n_max=%d, n_min=%d, p_min=%.2f\n", name, params.n_max, params.n_min, params.p_min);
        LOG_INF("%s: - block_size=%d, mask_token_id=%d, n_extract=%u\n", name, block_size, mask_token_id, n_extract);
        // Longest draft one block can give. In DFlash the entry of id_last yields no token, so a
        // block of 16 gives 15; in DSpark it yields one too, so the same block gives 16.
        const int32_t limit = block_size - 1 + (dspark ? 1 : 0);
        if (params.n_max > limit || params.n_min > limit) {
            LOG_WRN("%s: requested draft size (n_max=%d, n_min=%d) exceeds the trained block size %d -- clamping to %d\n",
                    name, params.n_max, params.n_min, block_size, limit);
            params.n_max = std::min(params.n_max, limit);
            params.n_min = std::min(params.n_min, limit);
        }
        // every drafting sequence places a block of n_max + 1 entries into one batch
        const int64_t need = (int64_t) n_seq * (std::max(0, params.n_max) + 1);
        if ((int64_t) vomba_n_batch(params.ctx_dft) < need) {
            throw std::runtime_error(common_string_format(
                "DFlash: the draft context's batch size %u is smaller than n_seq * (n_max + 1) = %lld",
                vomba_n_batch(params.ctx_dft), (long long) need));
        }
        // the block drafting relies on the encoder, injection and block graphs of that architecture alone
        if (arch_name(md) != "dflash") {
            throw std::runtime_error(common_string_format(
                "DFlash needs a block draft model (architecture 'dflash'); the draft model's architecture is '%s'",
                arch_name(md).c_str()));
        }
        samplers = common_speculative_make_draft_samplers(md, n_seq);
        for (uint32_t k = 0; k < n_extract; ++k) {
            vomba_set_embeddings_layer_inp(params.ctx_tgt, target_layer_ids[k], true);
        }
        vomba_set_embeddings_nextn(params.ctx_dft, true, true);
        // With causal attention off, an entry can attend to later ones as well, which lets a block
        // of masks be filled in by one decode. The setting applies to the context, so the decodes
        // in process() run under it too.
        vomba_set_causal_attn(params.ctx_dft, false);
        // Both batches are allocated after the last check that can throw, because the destructor
        // that frees them does not run for a half-built object.
        batch      = vomba_batch_init((int32_t) vomba_n_batch(params.ctx_dft), 0, (int32_t) n_seq);
        embd_batch = vomba_batch_init((int32_t) vomba_n_batch(params.ctx_dft), n_embd_dft, (int32_t) n_seq);
    }

    ~common_speculative_impl_draft_dflash() override {
        vomba_batch_free(batch);
        vomba_batch_free(embd_batch);
    }

    void begin(vomba_seq_id q, const std::vector<vomba_token> & prompt) override {
        const int32_t N = (int32_t) prompt.size();
        if (q < 0 || (uint32_t) q >= n_seq || N <= 0) {
            return;
        }
        const vomba_pos pm = vomba_memory_seq_pos_max(vomba_get_memory(params.ctx_dft), q);
        if (pm < N - 1) {
            LOG_WRN("%s: ctx_dft pos_max=%d < N-1=%d - process() did not run on every prefill ubatch. Drafts may degrade.\n",
                    "begin", pm, N - 1);
        }
    }

    // Writes the target's states into the draft memory: for each sequence, slice by slice, fuse
    // the chosen layers, encode, then decode the encoded rows at the target's positions. All rows
    // are written at once, so nothing has to be carried over to the next call.
    bool process(const vomba_batch & b) override {
        if (!batch_is_plain_tokens(b)) {
            return true;
        }
        const std::vector<seq_span> spans = find_spans(b, n_seq);
        const int32_t u = (int32_t) vomba_n_ubatch(params.ctx_dft);
        for (uint32_t s = 0; s < n_seq; ++s) {
            if (spans[s].first < 0) {
                continue;
            }
            const int32_t a = spans[s].first;
            const int32_t n = spans[s].last - a + 1;
            for (int32_t off = 0; off < n; off += u) {
                // A slice is at most one micro-batch, and fused holds just that slice. Source rows
                // are therefore addressed by a + off + l in the target batch, but by l in fused
                // and embd_batch.
                const int32_t r = std::min(n - off, u);
                fused.resize((size_t) r * n_embd_fused);
                for (uint32_t k = 0; k < n_extract; ++k) {
                    const float * src = vomba_get_embeddings_layer_inp(params.ctx_tgt, target_layer_ids[k]);
                    if (src == nullptr) {
                        ZARN_ABORT("DFlash: target layer %d input not extracted.", target_layer_ids[k]);
                    }
                    for (int32_t l = 0; l < r; ++l) {
                        memcpy(fused.data() + (size_t) l * n_embd_fused + (size_t) k * n_embd_tgt,
                               src + (size_t) (a + off + l) * n_embd_tgt, sizeof(float) * (size_t) n_embd_tgt);
                    }
                }
                vomba_batch eb = {};
                eb.n_tokens    = r;
                eb.embd        = fused.data();
                int rc = vomba_encode(params.ctx_dft, eb);
                if (rc != 0) {
                    LOG_ERR("%s: vomba_encode(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", "process", rc, r, off);
                    return false;
                }
                const float * g = vomba_get_embeddings_nextn(params.ctx_dft);
                ZARN_ASSERT(g && "DFlash encoder produced no output.");
                embd_batch.n_tokens = r;
                // The encoder output is copied into the batch before the decode, as that runs on
                // the same context. No logits are requested, since these entries only serve as
                // context for later blocks.
                for (int32_t l = 0; l < r; ++l) {
                    memcpy(embd_batch.embd + (size_t) l * n_embd_dft, g + (size_t) l * n_embd_dft, sizeof(float) * (size_t) n_embd_dft);
                    embd_batch.pos[l]       = batch_pos(b, a + off + l);
                    embd_batch.n_seq_id[l]  = 1;
                    embd_batch.seq_id[l][0] = (vomba_seq_id) s;
                    embd_batch.logits[l]    = 0;
                }
                rc = vomba_decode(params.ctx_dft, embd_batch);
                if (rc != 0) {
                    LOG_ERR("%s: vomba_decode(ctx_dft) failed rc=%d (n_tokens=%d, offset=%d)\n", "process", rc, r, off);
                    return false;
                }
            }
        }
        return true;
    }

    // Debug output of up to three top candidates. pos counts drafted tokens from 0, not positions
    // in the sequence, which is why the DFlash loop passes j - 1.
    void trace(const vomba_token_data_array * cur, int seq_id, int pos) const {
        for (size_t k = 0; k < std::min<size_t>(3, cur->size); ++k) {
            LOG_DBG(" - seq_id %d, draft candidate %3d, pos %3d: %6d (%8.3f) '%s'\n", seq_id, (int) k, pos, cur->data[k].id,
                    cur->data[k].p, common_token_to_piece(params.ctx_dft, cur->data[k].id, true).c_str());
        }
    }

    // Drafts each sequence's block with a single decode: id_last followed by mask tokens, then the
    // tokens are read off row by row. A failed decode leaves the results as they were.
    void draft(std::vector<common_speculative_draft_params> & dparams) override {
        common_batch_clear(batch);
        std::vector<int32_t> first(n_seq, -1);
        std::vector<int32_t> len(n_seq, 0);
        for (uint32_t i = 0; i < n_seq && i < dparams.size(); ++i) {
            auto & dp = dparams[i];
            if (!dp.drafting) {
                continue;
            }
            common_sampler_reset(samplers[i].get());
            first[i] = batch.n_tokens;
            // With n_max = 4, DFlash places id_last and 4 masks and reads entries 1 to 4, while
            // DSpark places id_last and 3 masks and reads entries 0 to 3. Both give up to 4
            // tokens. A negative n_max counts as 0.
            len[i]   = std::max(0, params.n_max) + (dspark ? 0 : 1);
            for (int32_t c = 0; c < len[i]; ++c) {
                common_batch_add(batch, c == 0 ? dp.id_last : mask_token_id, dp.n_past + c, { (vomba_seq_id) i }, true);
            }
        }
        if (batch.n_tokens == 0) {
            return;
        }
        const int rc = vomba_decode(params.ctx_dft, batch);
        if (rc != 0) {
            LOG_WRN("%s: vomba_decode returned %d\n", "draft", rc);
            return;
        }
        for (uint32_t i = 0; i < n_seq; ++i) {
            // Also covers sequences beyond the end of dparams, which got no block above, so the
            // access below stays in range.
            if (first[i] < 0) {
                continue;
            }
            auto & dp = dparams[i];
            common_sampler * smpl = samplers[i].get();
            if (dspark) {
                // The first float of each output row is compared with p_min as the confidence.
                // With p_min at 0 or below it is not fetched, and the block is read to its end.
                const float * conf = params.p_min > 0.0f ? vomba_get_embeddings_nextn(params.ctx_dft) : nullptr;
                for (int32_t pos = 0; pos < len[i]; ++pos) {
                    const int32_t row = first[i] + pos;
                    // Tested before sampling, so the token of the first row below the threshold is
                    // left out together with all later ones.
                    if (conf != nullptr && conf[(size_t) row * n_embd_dft] < params.p_min) {
                        break;
                    }
                    // The call is made for the candidate list it fills; its return value is not
                    // used. The draft takes the top candidate, and accepting it below lets the
                    // sampler take it into account for the next row.
                    common_sampler_sample(smpl, params.ctx_dft, row, true);
                    const vomba_token_data_array * cur = common_sampler_get_candidates(smpl, true);
                    if (cur == nullptr || cur->size == 0) {
                        break;
                    }
                    trace(cur, (int) i, pos);
                    common_sampler_accept(smpl, cur->data[0].id, true);
                    dp.result->push_back(cur->data[0].id);
                }
            } else {
                for (int32_t j = 1; j < len[i]; ++j) {
                    const int32_t row = first[i] + j;
                    common_sampler_sample(smpl, params.ctx_dft, row, true);
                    const vomba_token_data_array * cur = common_sampler_get_candidates(smpl, true);
                    if (cur == nullptr || cur->size == 0) {
                        break;
                    }
                    trace(cur, (int) i, j - 1);
                    // DFlash has no confidence value, so the probability of the top candidate
                    // decides. The token that falls short is not added: with p_min = 0.5 and top
                    // probabilities 0.9, 0.7, 0.4 and 0.8, two tokens are drafted.
                    if (cur->data[0].p < params.p_min) {
                        break;
                    }
                    common_sampler_accept(smpl, cur->data[0].id, true);
                    dp.result->push_back(cur->data[0].id);
                }
            }
            // A draft that came out too short is dropped as a whole: with n_min = 3, two tokens
            // become none.
            if ((int32_t) dp.result->size() < params.n_min) {
                dp.result->clear();
            }
        }
    }

    // Nothing to move back: no hidden state is kept between calls, and draft() takes id_last and
    // n_past from its parameters.
    void accept(vomba_seq_id, uint16_t, bool) override {}
    bool need_embd() const override { return false; }
};

} // namespace

// The implementation types are local to this source file, so callers create them through these
// functions. A std::runtime_error thrown by the constructor for a model pair that does not fit
// passes through to the caller.
common_speculative_impl_ptr common_speculative_impl_draft_eagle3_make(const common_params_speculative & params, uint32_t n_seq) {
    return std::make_unique<common_speculative_impl_draft_eagle3>(params, n_seq);
}

common_speculative_impl_ptr common_speculative_impl_draft_mtp_make(const common_params_speculative & params, uint32_t n_seq) {
    return std::make_unique<common_speculative_impl_draft_mtp>(params, n_seq);
}

// Serves both block variants; type is passed on, and it decides whether the DFlash or the DSpark
// reading of a block is used.
common_speculative_impl_ptr common_speculative_impl_draft_dflash_make(const common_params_speculative & params, uint32_t n_seq,
                                                                      enum common_speculative_type type) {
    return std::make_unique<common_speculative_impl_draft_dflash>(params, n_seq, type);
}
