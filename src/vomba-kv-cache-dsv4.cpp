// Keeps the attention memory for compressed layers: a raw windowed KV cache, three caches holding
// one row per finished block of 4 or 128 positions, and compressor states whose ring buffers hold
// the rows of blocks still being filled. init_batch splits a batch into micro-batches, finds raw
// cells and returns a context holding one index plan per micro-batch and compressor. A plan names
// the rows a graph reads, folds, writes, persists and snapshots. Callers step the context with
// apply and next. The rollback indices rs_idx and depths rs_avail link seq_rm, plan building and
// state saving, so they change together with the rings.
#define ZARN_FILE "src/vomba-kv-cache-dsv4"
#include "vomba-kv-cache-dsv4.h"

#include "vomba-batch.h"
#include "vomba-impl.h"
#include "vomba-io.h"
#include "vomba-model.h"

#include "zarn-alloc.h"
#include "zarn-backend.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <utility>

//
// compression plans
//

static bool dsv4_compress_debug() {
    // The environment is read once, on the first call, so changing the variable later in the
    // process has no effect. Unset, "0" and non-numeric text leave the logging off, since atoi
    // gives 0 for them.
    static const bool on = [] {
        const char * v = std::getenv("VOMBA_DSV4_COMPRESS_DEBUG");
        return v != nullptr && std::atoi(v) > 0;
    }();
    return on;
}

// Formats the list as "[1, 2, 3]" for the debug log; an empty list gives "[]".
std::string vomba_dsv4_plan_positions(const std::vector<int32_t> & list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) {
            s += ", ";
        }
        s += std::to_string(list[i]);
    }
    return s + "]";
}

// A micro-batch is coupled when some token belongs to more than one sequence. A micro-batch
// without per-token counts is treated as uncoupled.
bool vomba_dsv4_ubatch_is_coupled(const vomba_ubatch & ub) {
    if (ub.n_seq_id == nullptr) {
        return false;
    }
    for (uint32_t t = 0; t < ub.n_tokens; ++t) {
        if (ub.n_seq_id[t] > 1) {
            return true;
        }
    }
    return false;
}

static bool ubatch_is_coupled(const vomba_ubatch & ub) {
    return vomba_dsv4_ubatch_is_coupled(ub);
}

// Picks the one sequence whose stream a coupled micro-batch attends over. init_batch and
// set_input_kq_mask both call this, so the cells that are read and the mask laid over them refer
// to the same stream.
vomba_seq_id vomba_dsv4_read_seq(const vomba_ubatch & ub) {
    // Coupled implies that n_seq_id is set and that there is at least one token, which is what
    // makes the access to token 0 valid.
    if (vomba_dsv4_ubatch_is_coupled(ub) && ub.n_seq_id[0] > 0) {
        return ub.seq_id[0][0];
    }
    return ub.n_seqs_unq > 0 ? ub.seq_id_unq[0] : 0;
}

// Expands shared tokens into one copy per sequence, because the raw cache stores a separate row
// for each sequence's stream. The result is grouped by sequence: tokens t0 and t1 shared by
// sequences 0 and 1 become four entries, t0 t1 for sequence 0 and then t0 t1 for sequence 1. The
// raw context's cpy_k relies on this grouping when it cuts the index tensor into one part per
// stream.
vomba_ubatch vomba_dsv4_fan_out_ubatch(const vomba_ubatch & ub) {
    if (ub.embd != nullptr) {
        throw std::runtime_error("DSV4 coupled embedding ubatches are not supported");
    }
    const uint32_t T  = ub.n_tokens;
    const uint32_t nu = ub.n_seqs_unq;

    // the tokens of each unique sequence, batch order
    std::vector<std::vector<uint32_t>> toks(nu);
    for (uint32_t t = 0; t < T; ++t) {
        for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
            const int32_t g = ub.seq_idx[ub.seq_id[t][j]];
            ZARN_ASSERT(g >= 0 && (uint32_t) g < nu);
            // Tokens are visited in rising order, so comparing with the last entry is enough to
            // drop a token that lists the same sequence twice.
            if (toks[g].empty() || toks[g].back() != t) {
                toks[g].push_back(t);
            }
        }
    }
    // The result is a rectangle of n_seqs by n_seq_tokens, which cannot describe sequences of
    // different lengths. The first sequence sets the length that the others must match.
    const uint32_t n_per = nu > 0 ? (uint32_t) toks[0].size() : 0;
    for (const auto & l : toks) {
        if (l.size() != n_per) {
            throw std::runtime_error("DSV4 coupled raw writes require equal sequence lengths");
        }
    }

    const uint32_t n     = nu * n_per;
    const uint32_t n_pos = ub.n_pos;

    // The arrays live in a shared data_t that the returned ubatch holds, so its raw pointers stay
    // valid for as long as a copy of it keeps that data.
    auto d = std::make_shared<vomba_ubatch::data_t>();
    d->token.assign(n, 0);
    d->pos.resize((size_t) n * n_pos);
    d->n_seq_id.assign(n, 1);
    d->seq_idx.assign(VOMBA_MAX_SEQ, -1);
    d->output.assign(n, 0);
    d->seq_id_data.reserve(n);
    d->seq_id_unq.assign(ub.seq_id_unq, ub.seq_id_unq + nu);
    if (ub.idx != nullptr) {
        d->idx.resize(n);
    }
    uint32_t k = 0;
    for (uint32_t g = 0; g < nu; ++g) {
        d->seq_idx[ub.seq_id_unq[g]] = (int32_t) g;
        for (uint32_t t : toks[g]) {
            if (ub.token != nullptr) {
                d->token[k] = ub.token[t];
            }
            // Positions are stored one component after the other, and the stride changes from T in
            // the input to n in the result. With T = 2, n = 4 and token t = 1, component 1 moves
            // from index 3 to index 4 + k.
            for (uint32_t j = 0; j < n_pos; ++j) {
                d->pos[(size_t) j * n + k] = ub.pos[(size_t) j * T + t];
            }
            if (ub.idx != nullptr) {
                d->idx[k] = ub.idx[t];
            }
            d->seq_id_data.push_back(ub.seq_id_unq[g]);
            ++k;
        }
    }
    // Pointers into seq_id_data are taken after the last push_back, since a growing vector could
    // move its elements and leave them dangling.
    d->seq_id.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        d->seq_id[i] = d->seq_id_data.data() + i;
    }

    vomba_ubatch res;
    res.equal_seqs_flag = 1;
    res.n_tokens        = n;
    res.n_seq_tokens    = n_per;
    res.n_seqs          = nu;
    res.n_seqs_unq      = nu;
    res.n_pos           = n_pos;
    res.token           = ub.token != nullptr ? d->token.data() : nullptr;
    res.embd            = nullptr;
    res.pos             = d->pos.data();
    res.n_seq_id        = d->n_seq_id.data();
    res.seq_id          = d->seq_id.data();
    res.seq_id_unq      = d->seq_id_unq.data();
    res.seq_idx         = d->seq_idx.data();
    res.output          = d->output.data();
    res.idx             = ub.idx != nullptr ? d->idx.data() : nullptr;
    // Moving the shared pointer keeps the vectors at their addresses, but d is empty afterwards,
    // so this has to follow the assignments that read from it.
    res.data            = std::move(d);
    return res;
}

// Turns one micro-batch into index lists for one compressor. R is the block length, S the ring
// rows per stream, C the cache cells per stream, N the number of streams and D the number of
// snapshot slots. With overlap a block is folded from its own R rows and the R rows before it.
// Only indices are computed here; no tensor is touched.
vomba_dsv4_comp_plan vomba_dsv4_build_comp_plan(const vomba_ubatch & ub, uint32_t R, bool overlap, uint32_t S,
                                                uint32_t C, uint32_t N, uint32_t D,
                                                const std::vector<uint32_t> & rs_idx) {
    ZARN_ASSERT(R > 0 && S > 0);

    vomba_dsv4_comp_plan plan;
    const uint32_t T = ub.n_tokens;
    plan.n_visible.assign(T, 0);

    const bool coupled = ubatch_is_coupled(ub);
    // With several streams the graph runs one stream per unique sequence. A coupled micro-batch
    // runs as one stream, as its tokens attend once.
    if (N > 1) {
        plan.n_stream = (ub.n_seqs_unq < 2 || coupled) ? 1 : ub.n_seqs_unq;
    } else {
        plan.n_stream = 1;
        if (ub.n_seqs_unq > 1) {
            throw std::runtime_error("DSV4 single compressed stream cannot serve multiple sequences");
        }
    }

    // Ring rows of the streams lie one after the other. For S = 8, sequence 2 at position 13 uses
    // row 2 * 8 + 13 % 8 = 21. With a single stream the sequence id does not enter the row at all.
    const int64_t n_rows = (int64_t) N * S;
    const auto check_seq = [N](vomba_seq_id s) {
        if (N > 1 && (s < 0 || (uint32_t) s >= N)) {
            throw std::runtime_error("DSV4 sequence id out of stream range");
        }
    };
    const auto stream_base = [N, S](vomba_seq_id s) -> int64_t { return N > 1 ? (int64_t) s * S : 0; };
    const auto cache_base  = [N, C](vomba_seq_id s) -> int64_t { return N > 1 ? (int64_t) s * C : 0; };
    const auto ring_row    = [&](vomba_seq_id s, vomba_pos p) -> int64_t { return stream_base(s) + (p % (int64_t) S); };

    // (sequence, position) -> token of the micro-batch, a later token replacing an earlier one
    std::map<std::pair<vomba_seq_id, vomba_pos>, uint32_t> tok_of;
    for (uint32_t t = 0; t < T; ++t) {
        for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
            tok_of[{ ub.seq_id[t][j], ub.pos[t] }] = t;
        }
    }
    // Read indices address three ranges in a row: the n_rows ring rows, then the T rows of this
    // micro-batch, then one filler row at n_rows + T that stands for positions before the start of
    // the sequence.
    const int64_t filler = n_rows + T;
    // Rows of this micro-batch win over the ring, which still holds older positions. With S = 8
    // and a batch of positions 5 to 15, position 0 is read from ring row 0, and the persist step
    // gives that same row to position 8. The ring must therefore be read before it is persisted.
    const auto read_row = [&](vomba_seq_id s, vomba_pos q) -> int32_t {
        if (q < 0) {
            return (int32_t) filler;
        }
        const auto it = tok_of.find({ s, q });
        if (it != tok_of.end()) {
            return (int32_t) (n_rows + it->second);
        }
        return (int32_t) ring_row(s, q);
    };

    struct pending_t {
        uint32_t  t;
        vomba_pos p;
    };
    std::map<int64_t, pending_t> pending; // ring row -> newest token for it
    std::map<vomba_seq_id, uint32_t> n_out;
    std::vector<int32_t> prev_rows;
    std::vector<int32_t> cur_rows;
    int32_t m = 0;

    // Adds one output row: the target cell, the position of its first input, and the rows it is
    // folded from. In the overlap case the previous and current blocks are collected apart,
    // because the final list holds the previous rows of all outputs first and the current rows
    // after them.
    const auto add_output = [&](vomba_seq_id s, int64_t cell, int32_t pos, const std::function<int32_t(uint32_t)> & prev,
                                const std::function<int32_t(uint32_t)> & cur) {
        plan.state_write_idxs.push_back(cell);
        plan.state_write_pos.push_back(pos);
        for (uint32_t w = 0; w < R; ++w) {
            if (overlap) {
                prev_rows.push_back(prev(w));
                cur_rows.push_back(cur(w));
            } else {
                plan.state_read_idxs.push_back(cur(w));
            }
        }
        (void) s;
    };

    for (uint32_t t = 0; t < T; ++t) {
        const vomba_pos p = ub.pos[t];
        // Tokens with a negative position take no part in folding or persisting and keep a visible
        // count of 0.
        if (p < 0) {
            continue;
        }
        // Pushed once per token, outside the sequence loop, so a shared token has one entry
        // however many sequences it belongs to.
        plan.state_pos.push_back((int32_t) (p % R));
        // Counts the finished blocks up to and including this token. For R = 4, position 6 gives 7
        // / 4 = 1 and position 7 gives 2, so the token that completes a block can already see it.
        plan.n_visible[t] = (int32_t) ((p + 1) / R);
        m = std::max(m, plan.n_visible[t]);

        for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
            const vomba_seq_id s = ub.seq_id[t][j];
            check_seq(s);

            // Several positions of a long micro-batch can fall on the same ring row. Keeping the
            // highest position leaves one write per row, so the result does not depend on the
            // order of the writes. With S = 8, positions 3 and 11 both map to row 3 and position
            // 11 stays.
            const int64_t g = ring_row(s, p);
            auto it = pending.find(g);
            if (it == pending.end()) {
                pending.emplace(g, pending_t{ t, p });
            } else if (it->second.p < p) {
                it->second = { t, p };
            }

            // The block is complete at its last position. For R = 4 and p = 11, first is 8, the
            // current rows are positions 8 to 11, the previous rows are 4 to 7, and the output
            // goes to cell 11 / 4 = 2. For p = 3 the previous positions are -4 to -1, which
            // read_row turns into the filler.
            if ((p + 1) % R == 0) {
                const vomba_pos first = p + 1 - (vomba_pos) R;
                add_output(
                    s, cache_base(s) + p / R, first,
                    [&](uint32_t w) { return read_row(s, first - (vomba_pos) R + (vomba_pos) w); },
                    [&](uint32_t w) { return read_row(s, first + (vomba_pos) w); });
                n_out[s]++;
            }
        }
    }

    // A ratio-4 graph always folds at least one row per sequence; a sequence without a finished
    // block gets one filler output into its stream's scratch cell.
    if (R == 4 && !plan.state_pos.empty()) {
        // The filler output is folded from one repeated row of the token t and goes to the last
        // cell of the stream. The caches are sized with at least one cell beyond the real blocks,
        // so cell C - 1 is not the target of a finished block within the context.
        const auto add_filler = [&](vomba_seq_id s, uint32_t t) {
            check_seq(s);
            const int32_t row = read_row(s, ub.pos[t]);
            add_output(s, cache_base(s) + C - 1, 0, [row](uint32_t) { return row; }, [row](uint32_t) { return row; });
        };
        // Finds the first token of s with a usable position, or returns -1 when the sequence has
        // none; such a sequence gets no filler.
        const auto first_token_of = [&](vomba_seq_id s) -> int64_t {
            for (uint32_t t = 0; t < T; ++t) {
                if (ub.pos[t] < 0) {
                    continue;
                }
                for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
                    if (ub.seq_id[t][j] == s) {
                        return t;
                    }
                }
            }
            return -1;
        };
        if (!coupled) {
            for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
                const vomba_seq_id s = ub.seq_id_unq[i];
                // The expected count is the tokens per sequence divided by four, rounded up. Five
                // tokens expect 2 outputs: positions 0 to 4 finish one block, at position 3, and
                // need a filler, while positions 3 to 7 finish two, at 3 and 7. This equals the
                // count the reserve plan sizes for, so the shapes agree.
                const uint32_t expected = ub.n_seq_tokens < 2 ? 1 : (ub.n_seq_tokens + 3) / 4;
                const uint32_t got = n_out.count(s) ? n_out[s] : 0;
                if (got >= expected) {
                    continue;
                }
                // Consecutive positions fall short by one output at most. Eight tokens in a row
                // finish two blocks wherever they start, so a larger gap means that positions were
                // skipped.
                if (got + 1 < expected) {
                    throw std::runtime_error("DSV4 CSA sequence positions are not contiguous");
                }
                const int64_t t = first_token_of(s);
                if (t >= 0) {
                    add_filler(s, (uint32_t) t);
                }
            }
        } else if (plan.state_write_idxs.empty()) {
            // A coupled micro-batch runs as a single stream, so one filler for the whole
            // micro-batch is enough, and it is needed only when no block was finished. It uses the
            // first sequence of the first token with a valid position.
            for (uint32_t t = 0; t < T; ++t) {
                if (ub.pos[t] >= 0) {
                    add_filler(ub.seq_id[t][0], t);
                    break;
                }
            }
        }
    }

    // Joins the two halves into one list: the previous-block rows of the outputs, then their
    // current-block rows. Two outputs at R = 4 give 8 + 8 entries.
    if (overlap) {
        plan.state_read_idxs = prev_rows;
        plan.state_read_idxs.insert(plan.state_read_idxs.end(), cur_rows.begin(), cur_rows.end());
    }

    // Rounds the highest visible count up to a multiple of 256, which lets graphs of nearby
    // lengths share a shape. 0 stays 0, 3 becomes 256, 256 stays and 257 becomes 512.
    plan.n_kv = (int64_t) (((uint32_t) m + 255u) & ~255u);

    // The map is ordered by ring row, so the destinations come out ascending and without repeats.
    // The sources are plain token indices of this micro-batch, without the n_rows offset that the
    // read indices carry.
    for (const auto & [g, e] : pending) {
        plan.state_persist_src_idxs.push_back((int32_t) e.t);
        plan.state_persist_dst_idxs.push_back((int32_t) g);
    }

    // With snapshots, the state has D + 1 slots of n_rows rows each. Slot 0 is the live ring and
    // slot l holds the ring as it was l positions earlier. The two loops below first list the rows
    // that bring the live ring back after a rollback, then the rows that shift the snapshots
    // forward.
    if (D > 0) {
        for (uint32_t i = 0; i < ub.n_seqs_unq; ++i) {
            const vomba_seq_id s = ub.seq_id_unq[i];
            if (s < 0 || (uint32_t) s >= N) {
                continue;
            }
            const int64_t h = stream_base(s);

            // A sequence without a pending rollback, or with an index outside 1 to D, restores
            // from slot 0. That copies the ring onto itself, so the index lists have the same
            // length whether or not there is something to roll back.
            const uint32_t u = (size_t) s < rs_idx.size() ? rs_idx[s] : 0;
            const int64_t src_slot = (u >= 1 && u <= D) ? (int64_t) u * n_rows : 0;
            for (uint32_t k = 0; k < S; ++k) {
                plan.state_restore_src_idxs.push_back((int32_t) (src_slot + h + k));
                plan.state_restore_dst_idxs.push_back((int32_t) (h + k));
            }

            // Ring history is counted in tokens of this sequence, not in tokens of the
            // micro-batch. The inner break keeps a token that names s twice from being counted
            // twice.
            std::vector<uint32_t> e; // tokens carrying s, batch order
            for (uint32_t t = 0; t < T; ++t) {
                for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
                    if (ub.seq_id[t][j] == s) {
                        e.push_back(t);
                        break;
                    }
                }
            }
            const uint32_t n = (uint32_t) e.size();
            if (n == 0) {
                continue;
            }
            // After n new tokens, slot l has to describe the ring l tokens before the new end. The
            // source rows below address the D + 1 slots first and the micro-batch tokens after
            // them, starting at (D + 1) * n_rows.
            for (uint32_t l = 1; l <= D; ++l) {
                for (uint32_t mm = 0; mm < S; ++mm) {
                    int64_t src = 0;
                    // The wanted state is older than this micro-batch, so it is already in a
                    // snapshot and moves back by n slots. With n = 1 and l = 3, slot 3 takes over
                    // what slot 2 held.
                    if (n < l) {
                        src = (int64_t) (l - n) * n_rows + h + mm;
                    } else {
                        // For l equal to n, the wanted state is the ring just before this
                        // micro-batch, which is the live row itself.
                        src = h + mm;
                        if (l < n) {
                            // For l below n, the wanted state includes the first n - l tokens. The
                            // search runs from the newest of them to the oldest, and the first one
                            // that falls on ring row mm is the one that row held then. With n = 3
                            // and l = 1, tokens e[1] and e[0] are tried. If none matches, the row
                            // was unchanged and the live row is used.
                            for (int64_t q = (int64_t) (n - l) - 1; q >= 0; --q) {
                                const vomba_pos p = ub.pos[e[q]];
                                if (p >= 0 && (uint32_t) (p % S) == mm) {
                                    src = (int64_t) (D + 1) * n_rows + e[q];
                                    break;
                                }
                            }
                        }
                    }
                    plan.state_snapshot_src_idxs.push_back((int32_t) src);
                    plan.state_snapshot_dst_idxs.push_back((int32_t) ((int64_t) l * n_rows + h + mm));
                }
            }
        }
    }

    if (dsv4_compress_debug()) {
        VOMBA_LOG_INFO("%s: ratio=%u, n_tokens=%u, state_persist_dst=%s, state_write_pos=%s\n", "dsv4_build_comp_plan",
                       R, T, vomba_dsv4_plan_positions(plan.state_persist_dst_idxs).c_str(),
                       vomba_dsv4_plan_positions(plan.state_write_pos).c_str());
    }

    return plan;
}

// Builds the plans in batch order. The copy idx carries the pending rollbacks from one micro-batch
// to the next without touching the caller's vector, so the same rs_idx can be given to each of the
// three compressors.
std::vector<vomba_dsv4_comp_plan> vomba_dsv4_build_comp_plans(const std::vector<vomba_ubatch> & ubatches,
                                                              uint32_t ratio, bool overlap, uint32_t state_size,
                                                              uint32_t n_cells, uint32_t n_stream, uint32_t n_rs_seq,
                                                              const std::vector<uint32_t> & rs_idx) {
    std::vector<vomba_dsv4_comp_plan> res;
    std::vector<uint32_t> idx = rs_idx;
    for (const auto & ub : ubatches) {
        res.push_back(vomba_dsv4_build_comp_plan(ub, ratio, overlap, state_size, n_cells, n_stream, n_rs_seq, idx));
        // the rollback serves the sequence's first micro-batch only
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
                const vomba_seq_id s = ub.seq_id[t][j];
                if (s >= 0 && (size_t) s < idx.size()) {
                    // Restoring again in a later micro-batch would overwrite the ring rows that
                    // the earlier one has just persisted.
                    idx[s] = 0;
                }
            }
        }
    }
    return res;
}

// Builds a plan with the right list lengths for reserving a graph; the indices themselves are
// zeros. A ratio or overlap setting that differs from the one used for the real plans would
// reserve the wrong shapes.
vomba_dsv4_comp_plan vomba_dsv4_build_reserve_comp_plan(const vomba_ubatch & ub, uint32_t R, bool overlap,
                                                        uint32_t S, int64_t n_kv, uint32_t N, uint32_t D) {
    vomba_dsv4_comp_plan plan;
    const uint32_t T = ub.n_tokens;
    plan.n_visible.assign(T, 0);
    plan.n_stream = N > 1 ? ((ub.n_seqs_unq < 2 || (ub.n_seq_id && ubatch_is_coupled(ub))) ? 1 : ub.n_seqs_unq) : 1;
    plan.n_kv = n_kv;
    // An empty micro-batch keeps its stream count and n_kv but has empty index lists.
    if (T == 0) {
        return plan;
    }
    const uint64_t n_seqs  = std::max<uint32_t>(1, ub.n_seqs);
    const uint64_t n_seq_t = std::max<uint32_t>(1, ub.n_seq_tokens);
    // One output per started block and sequence. One sequence of 512 tokens at R = 4 gives g =
    // 128, and with overlap 128 * 4 * 2 = 1024 read indices.
    const uint64_t g = std::max<uint64_t>(1, n_seqs * ((n_seq_t + R - 1) / R));
    const uint64_t q = std::max<uint32_t>(1, ub.n_seqs_unq);
    // A ring row takes one token at most, so a micro-batch longer than the rings persists S * N
    // rows and no more.
    const uint64_t n_persist = std::min<uint64_t>((uint64_t) S * N, T);

    plan.state_pos.assign(T, 0);
    plan.state_persist_src_idxs.assign(n_persist, 0);
    plan.state_persist_dst_idxs.assign(n_persist, 0);
    if (D > 0) {
        plan.state_restore_src_idxs.assign(S * q, 0);
        plan.state_restore_dst_idxs.assign(S * q, 0);
    }
    // The length is zero when D is 0, so these lists need no check of their own.
    plan.state_snapshot_src_idxs.assign(S * q * D, 0);
    plan.state_snapshot_dst_idxs.assign(S * q * D, 0);
    plan.state_read_idxs.assign(g * R * (overlap ? 2 : 1), 0);
    plan.state_write_idxs.assign(g, 0);
    plan.state_write_pos.assign(g, 0);
    return plan;
}

//
// compressor state
//

vomba_dsv4_comp_state::vomba_dsv4_comp_state(const vomba_model & model, bool offload, bool unified,
                                             uint32_t n_seq_max, uint32_t ratio, uint32_t state_size,
                                             uint32_t row_width, uint32_t n_rs_seq, const char * name,
                                             const std::function<bool(int32_t)> & filter) :
    ratio(ratio),
    state_size(state_size),
    row_width(row_width),
    n_stream(unified ? 1 : std::max<uint32_t>(1, n_seq_max)),
    n_rs_seq(n_rs_seq),
    name(name) {
    // Allocates the rings of the layers that pass the filter, grouped by buffer type: the first
    // pass creates tensor descriptions in one context per buffer type, the second gives each
    // context its memory. Two tensors of the same shape are kept per layer, kv and score.
    const char * fn = "vomba_dsv4_comp_state";

    // a block must fit in the ring it is folded from
    if (ratio == 0 || ratio > state_size) {
        throw std::runtime_error(vomba_format("%s: %s compression ratio %u must be between 1 and the ring size %u", fn,
                                              name, ratio, state_size));
    }
    if (row_width == 0) {
        throw std::runtime_error(vomba_format("%s: %s rows have width 0", fn, name));
    }

    const vomba_hparams & hp = model.hparams;
    const uint32_t n_layer = hp.n_layer();

    std::map<std::string, std::pair<zarn_backend_buffer_type_t, zarn_context *>> ctx_map;
    // The destructor does not run when a constructor throws, so a failure part of the way through
    // has to release both the contexts still in ctx_map and the pairs already handed to ctxs_bufs.
    const auto free_all = [&]() {
        for (auto & [key, bc] : ctx_map) {
            if (bc.second != nullptr) {
                zarn_free(bc.second);
            }
        }
        for (auto & cb : ctxs_bufs) {
            zarn_backend_buffer_free(cb.buf);
            zarn_free(cb.ctx);
        }
        ctxs_bufs.clear();
    };

    try {
        for (uint32_t il = 0; il < n_layer; ++il) {
            if (filter && !filter((int32_t) il)) {
                continue;
            }
            zarn_backend_buffer_type_t buft = zarn_backend_cpu_buffer_type();
            const char * dev_name = "CPU";
            if (offload) {
                zarn_backend_dev_t dev = model.dev_layer((int) il);
                buft     = zarn_backend_dev_buffer_type(dev);
                dev_name = zarn_backend_dev_name(dev);
            }
            VOMBA_LOG_DEBUG("%s: layer %3d: dev = %s\n", fn, (int) il, dev_name);

            const std::string key = zarn_backend_buft_name(buft);
            auto it = ctx_map.find(key);
            if (it == ctx_map.end()) {
                // Per layer there are two tensors and two views for each stream, hence 2 *
                // n_stream + 2 descriptions. The size assumes that every layer lands in this one
                // context. With no_alloc set, it covers the descriptions and not the tensor data.
                zarn_init_params params = {
                    /*.mem_size   =*/ zarn_tensor_overhead() * ((2u * n_stream + 2u) * n_layer),
                    /*.mem_buffer =*/ nullptr,
                    /*.no_alloc   =*/ true,
                };
                zarn_context * ctx = zarn_init(params);
                if (ctx == nullptr) {
                    throw std::runtime_error("failed to create zarn context for DSV4 compressor state");
                }
                it = ctx_map.emplace(key, std::make_pair(buft, ctx)).first;
            }
            zarn_context * ctx = it->second.second;

            layer l;
            l.il    = (int32_t) il;
            // The third dimension counts slices, ordered slot by slot: stream s of slot j is slice
            // s + j * n_stream. With 4 streams, sequence 1 in slot 2 is slice 9.
            l.kv    = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, row_width, state_size, (int64_t) n_stream * (n_rs_seq + 1));
            l.score = zarn_new_tensor_3d(ctx, ZARN_TYPE_F32, row_width, state_size, (int64_t) n_stream * (n_rs_seq + 1));
            zarn_format_name(l.kv, "dsv4_%s_state_kv_l%d", name, (int) il);
            zarn_format_name(l.score, "dsv4_%s_state_score_l%d", name, (int) il);
            // The views cover the live rings of slot 0, not the snapshots. apply_copies works on
            // these views.
            for (uint32_t s = 0; s < n_stream; ++s) {
                l.kv_stream.push_back(zarn_view_2d(ctx, l.kv, row_width, state_size, l.kv->nb[1], s * l.kv->nb[2]));
                l.score_stream.push_back(
                    zarn_view_2d(ctx, l.score, row_width, state_size, l.score->nb[1], s * l.score->nb[2]));
            }
            // Layer ids can have gaps because of the filter, so this map leads from the layer id
            // to its place in the dense vector.
            map_layer_ids[(int32_t) il] = (int32_t) layers.size();
            layers.push_back(std::move(l));
        }

        for (auto & [key, bc] : ctx_map) {
            zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors_from_buft(bc.second, bc.first);
            if (buf == nullptr) {
                throw std::runtime_error("failed to allocate buffer for DSV4 compressor state");
            }
            // A fresh ring starts out as zeros in all of its slots, the same state that clear
            // produces.
            zarn_backend_buffer_clear(buf, 0);
            VOMBA_LOG_INFO("%s: %10s DSV4 %s state buffer size = %8.2f MiB\n", fn, zarn_backend_buffer_name(buf), name,
                           zarn_backend_buffer_get_size(buf) / 1024.0 / 1024.0);
            ctxs_bufs.push_back({ bc.second, buf });
            // Ownership has passed to ctxs_bufs. Without this reset, a failure on a later buffer
            // type would make free_all free the same context twice.
            bc.second = nullptr;
        }
    } catch (...) {
        free_all();
        throw;
    }

    VOMBA_LOG_INFO("%s: %s ratio = %u, state = %u x %u, streams = %u, rs_seq = %u, layers = %zu, size = %7.2f MiB\n",
                   fn, name, ratio, state_size, row_width, n_stream, n_rs_seq, layers.size(),
                   total_size() / 1024.0 / 1024.0);
}

vomba_dsv4_comp_state::~vomba_dsv4_comp_state() {
    for (auto & cb : ctxs_bufs) {
        zarn_backend_buffer_free(cb.buf);
        zarn_free(cb.ctx);
    }
}

// zeroes slice `stream` of a contiguous 3-D tensor
static void dsv4_zero_slice(zarn_tensor * tensor, uint32_t stream) {
    // The byte offset below is computed from nb[2], so slices must lie next to each other without
    // gaps and there must be no fourth dimension.
    ZARN_ASSERT(zarn_is_contiguous(tensor));
    ZARN_ASSERT(tensor->ne[3] == 1);
    ZARN_ASSERT(stream < (uint32_t) tensor->ne[2]);
    zarn_backend_tensor_memset(tensor, 0, (size_t) stream * tensor->nb[2], tensor->nb[2]);
}

// Zeroes the ring of one sequence together with its snapshots, or the whole buffers when seq_id is
// negative. Without data the call does nothing, so callers that need the old ring gone have to
// pass true.
void vomba_dsv4_comp_state::clear(vomba_seq_id seq_id, bool data) {
    if (!data) {
        return;
    }
    if (seq_id < 0) {
        for (auto & cb : ctxs_bufs) {
            zarn_backend_buffer_clear(cb.buf, 0);
        }
        return;
    }
    ZARN_ASSERT((uint32_t) seq_id < n_stream);
    for (const auto & l : layers) {
        for (uint32_t j = 0; j <= n_rs_seq; ++j) {
            dsv4_zero_slice(l.kv, (uint32_t) seq_id + j * n_stream);
            dsv4_zero_slice(l.score, (uint32_t) seq_id + j * n_stream);
        }
    }
}

// Clears the destination at once and queues the copy of the live ring, which runs later when an
// update context is applied. The destination's snapshots stay zero, so it has no history to roll
// back to.
void vomba_dsv4_comp_state::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst) {
    ZARN_ASSERT(seq_id_src >= 0 && (uint32_t) seq_id_src < n_stream);
    ZARN_ASSERT(seq_id_dst >= 0 && (uint32_t) seq_id_dst < n_stream);
    if (seq_id_src == seq_id_dst) {
        return;
    }
    clear(seq_id_dst, true);
    sc_info.ssrc.push_back((uint32_t) seq_id_src);
    sc_info.sdst.push_back((uint32_t) seq_id_dst);
}

// Runs the copies in the order they were queued. That matters for chains: after 0 to 1 and 1 to 2
// were queued, sequence 2 receives what sequence 1 has just got from sequence 0.
void vomba_dsv4_comp_state::apply_copies(const vomba_kv_cache::stream_copy_info & sc) const {
    for (size_t i = 0; i < sc.ssrc.size(); ++i) {
        for (const auto & l : layers) {
            zarn_backend_tensor_copy(l.kv_stream[sc.ssrc[i]], l.kv_stream[sc.sdst[i]]);
            zarn_backend_tensor_copy(l.score_stream[sc.ssrc[i]], l.score_stream[sc.sdst[i]]);
        }
    }
}

// Hands the queue over and leaves an empty one. A moved-from object has no guaranteed contents,
// hence the explicit reset; without it a copy could be run twice.
vomba_kv_cache::stream_copy_info vomba_dsv4_comp_state::take_copies() {
    vomba_kv_cache::stream_copy_info res = std::move(sc_info);
    sc_info = {};
    return res;
}

size_t vomba_dsv4_comp_state::total_size() const {
    size_t n = 0;
    for (const auto & cb : ctxs_bufs) {
        n += zarn_backend_buffer_get_size(cb.buf);
    }
    return n;
}

std::map<zarn_backend_buffer_type_t, size_t> vomba_dsv4_comp_state::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> res;
    for (const auto & cb : ctxs_bufs) {
        res[zarn_backend_buffer_get_type(cb.buf)] += zarn_backend_buffer_get_size(cb.buf);
    }
    return res;
}

// Both lookups use at(), so asking for a layer that the filter left out throws std::out_of_range
// instead of giving a wrong tensor.
const vomba_dsv4_comp_state::layer & vomba_dsv4_comp_state::layer_of(int32_t il) const {
    return layers.at(map_layer_ids.at(il));
}

// Flattens slices and rows into one list of rows, so that a single index reaches any stream and
// slot. This works because the slices are contiguous: row r of slice g is row g * state_size + r.
zarn_tensor * vomba_dsv4_comp_state::rows_view(zarn_context * ctx, zarn_tensor * t, int64_t n_rows) const {
    return zarn_view_2d(ctx, t, row_width, n_rows, t->nb[1], 0);
}

// Covers the live rings and the snapshot slots, which is the range that the restore and snapshot
// indices of a plan refer to.
zarn_tensor * vomba_dsv4_comp_state::get_kv_all(zarn_context * ctx, int32_t il) const {
    return rows_view(ctx, layer_of(il).kv, (int64_t) state_size * n_stream * (n_rs_seq + 1));
}

zarn_tensor * vomba_dsv4_comp_state::get_score_all(zarn_context * ctx, int32_t il) const {
    return rows_view(ctx, layer_of(il).score, (int64_t) state_size * n_stream * (n_rs_seq + 1));
}

zarn_tensor * vomba_dsv4_comp_state::get_kv(zarn_context * ctx, int32_t il) const {
    return rows_view(ctx, layer_of(il).kv, get_n_rows());
}

zarn_tensor * vomba_dsv4_comp_state::get_score(zarn_context * ctx, int32_t il) const {
    return rows_view(ctx, layer_of(il).score, get_n_rows());
}

// Writes through the view over all slots, so the same call serves indices into the live rings and
// indices into the snapshots.
zarn_tensor * vomba_dsv4_comp_state::cpy_kv(zarn_context * ctx, zarn_tensor * rows, zarn_tensor * idxs,
                                            int32_t il) const {
    return zarn_set_rows(ctx, get_kv_all(ctx, il), rows, idxs);
}

zarn_tensor * vomba_dsv4_comp_state::cpy_score(zarn_context * ctx, zarn_tensor * rows, zarn_tensor * idxs,
                                               int32_t il) const {
    return zarn_set_rows(ctx, get_score_all(ctx, il), rows, idxs);
}

// tensor blocks of the state payload: header, then `rows` rows of each listed slice

static void dsv4_write_tensor_streams(vomba_io_write_i & io, const zarn_tensor * t, uint64_t storage_rows,
                                      uint64_t rows, uint32_t first, uint32_t count,
                                      const std::vector<uint32_t> * slices) {
    if (rows > storage_rows) {
        throw std::runtime_error("DSV4 state tensor row count exceeds storage");
    }
    const int32_t  type     = (int32_t) t->type;
    const uint64_t ne0      = (uint64_t) t->ne[0];
    const uint64_t row_size = zarn_row_size(t->type, t->ne[0]);
    io.write(&type, sizeof(type));
    io.write(&ne0, sizeof(ne0));
    io.write(&rows, sizeof(rows));
    io.write(&row_size, sizeof(row_size));
    // The header is written even when there are no rows, because the reader expects it for each
    // tensor.
    if (rows * row_size == 0) {
        return;
    }
    if (slices != nullptr && slices->size() != count) {
        throw std::runtime_error("DSV4 state tensor stream map size mismatch");
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t g = slices ? (*slices)[i] : first + i;
        if ((int64_t) g >= t->ne[2]) {
            throw std::runtime_error("DSV4 state tensor stream out of range");
        }
        io.write_tensor(t, (size_t) g * storage_rows * row_size, rows * row_size);
    }
}

// Mirrors dsv4_write_tensor_streams. The header must match the target tensor exactly before any
// row is read, since a different type or width would shift the bytes of everything that follows.
static void dsv4_read_tensor_streams(vomba_io_read_i & io, zarn_tensor * t, uint64_t storage_rows,
                                     uint64_t expected_rows, uint32_t first, uint32_t count) {
    int32_t  type     = 0;
    uint64_t ne0      = 0;
    uint64_t rows     = 0;
    uint64_t row_size = 0;
    io.read(&type, sizeof(type));
    io.read(&ne0, sizeof(ne0));
    io.read(&rows, sizeof(rows));
    io.read(&row_size, sizeof(row_size));
    if (type != (int32_t) t->type || ne0 != (uint64_t) t->ne[0] || row_size != zarn_row_size(t->type, t->ne[0]) ||
        rows != expected_rows) {
        throw std::runtime_error("DSV4 state tensor metadata mismatch");
    }
    if (storage_rows < rows) {
        throw std::runtime_error("DSV4 state tensor row count exceeds storage");
    }
    if (rows * row_size == 0) {
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        if ((int64_t) (first + i) >= t->ne[2]) {
            throw std::runtime_error("DSV4 state tensor stream out of range");
        }
        io.read_tensor(t, (size_t) (first + i) * storage_rows * row_size, rows * row_size);
    }
}

// first destination stream of a payload of `count` streams
static uint32_t dsv4_state_dst_stream_range(uint32_t n_stream, vomba_seq_id seq_id, uint32_t count) {
    if (seq_id < 0) {
        if (count != n_stream) {
            throw std::runtime_error("DSV4 full state stream count mismatch");
        }
        return 0;
    }
    if (count != 1) {
        throw std::runtime_error("DSV4 sequence state stream count mismatch");
    }
    if (n_stream < 2) {
        return 0;
    }
    if ((uint32_t) seq_id >= n_stream) {
        throw std::runtime_error("DSV4 state sequence id out of stream range");
    }
    return (uint32_t) seq_id;
}

// Saves one ring per stream, leaving the snapshots out of the payload.
void vomba_dsv4_comp_state::state_write(vomba_io_write_i & io, vomba_seq_id seq_id,
                                        const std::vector<uint32_t> & rs_idx) const {
    uint32_t count = 1;
    uint32_t first = 0;
    if (seq_id < 0) {
        count = n_stream;
    } else if (n_stream >= 2) {
        if ((uint32_t) seq_id >= n_stream) {
            throw std::runtime_error("DSV4 state sequence id out of stream range");
        }
        first = (uint32_t) seq_id;
    }

    // A rollback that has been accepted but not yet carried out by a plan means that the live ring
    // is too new. In that case the snapshot slot rs_idx points to is saved in its place, and the
    // payload holds the state after the rollback. With 4 streams, sequence 1 and an index of 2,
    // slice 1 + 4 * 2 = 9 is written.
    std::vector<uint32_t> slices;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = seq_id < 0 ? first + i : (size_t) seq_id;
        if (at >= rs_idx.size() || rs_idx[at] > n_rs_seq) {
            throw std::runtime_error("DSV4 recurrent state rollback index out of range");
        }
        slices.push_back(first + i + n_stream * rs_idx[at]);
    }

    const uint32_t header[6] = { 1, ratio, state_size, row_width, count, (uint32_t) layers.size() };
    io.write(header, sizeof(header));
    for (const auto & l : layers) {
        io.write(&l.il, sizeof(l.il));
        dsv4_write_tensor_streams(io, l.kv, state_size, state_size, first, count, &slices);
        dsv4_write_tensor_streams(io, l.score, state_size, state_size, first, count, &slices);
    }
}

// Reads into the live rings only, so the caller clears the snapshots first and resets the rollback
// indices afterwards. The header is checked as a whole before the first tensor changes.
void vomba_dsv4_comp_state::state_read(vomba_io_read_i & io, vomba_seq_id seq_id) {
    uint32_t header[6] = {};
    io.read(header, sizeof(header));
    if (header[0] != 1) {
        throw std::runtime_error("DSV4 compressor state version mismatch");
    }
    if (header[1] != ratio || header[2] != state_size || header[3] != row_width) {
        throw std::runtime_error(vomba_format(
            "DSV4 compressor state metadata mismatch: %s state of ratio %u, %u x %u rows in the payload, %u, %u x %u here",
            name.c_str(), header[1], header[2], header[3], ratio, state_size, row_width));
    }
    if (header[5] != layers.size()) {
        throw std::runtime_error("DSV4 compressor state layer count mismatch");
    }
    const uint32_t count = header[4];
    const uint32_t first = dsv4_state_dst_stream_range(n_stream, seq_id, count);
    for (const auto & l : layers) {
        int32_t il = 0;
        // Layers are matched by id and in order. Equal layer counts alone would let a payload from
        // a differently filtered set of layers land in the wrong tensors.
        io.read(&il, sizeof(il));
        if (il != l.il) {
            throw std::runtime_error("DSV4 compressor state layer id mismatch");
        }
        dsv4_read_tensor_streams(io, l.kv, state_size, state_size, first, count);
        dsv4_read_tensor_streams(io, l.score, state_size, state_size, first, count);
    }
}

//
// compressed attention memory
//

static uint32_t dsv4_round_cells(uint32_t n) {
    return (n + 255u) / 256u * 256u;
}

vomba_kv_cache_dsv4::vomba_kv_cache_dsv4(const vomba_model & model, zarn_type type_k, zarn_type type_v, bool v_trans,
                                         bool offload, bool swa_full, bool unified, uint32_t kv_size,
                                         uint32_t n_seq_max, uint32_t n_ubatch, uint32_t n_pad, uint32_t n_rs_seq,
                                         const layer_filter_cb & filter, const layer_reuse_cb & reuse) :
    hparams_raw(model.hparams),
    hparams_csa(model.hparams),
    hparams_hca(model.hparams),
    hparams_lid(model.hparams),
    n_seq_max(std::max<uint32_t>(1, n_seq_max)),
    n_rs_seq(n_rs_seq),
    kv_size(kv_size) {
    (void) unified; // every part keeps one stream per sequence
    const char * fn = "vomba_kv_cache_dsv4";
    const vomba_hparams & hp = model.hparams;

    // Raw rows are kept through the window and older context through compressed rows, so the
    // constructor needs a window to work with.
    if (hp.swa_type == VOMBA_SWA_TYPE_NONE || hp.n_swa == 0) {
        throw std::runtime_error(vomba_format("%s: compressed attention needs a sliding window", fn));
    }
    // A block still being filled is seen only through the window, so the window must hold one; the
    // compressed caches keep whole blocks of the context.
    for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
        const uint32_t r = hp.compress_ratios[il];
        if (r != 0 && r != k_ratio_csa && r != k_ratio_hca) {
            throw std::runtime_error(vomba_format(
                "%s: layer %u has compression ratio %u; only 0, 4 and 128 are supported", fn, il, r));
        }
        // Layers of ratio 0 and layers that the filter leaves out have no compressor, so the
        // window and context checks do not apply to them.
        if (r == 0 || (filter && !filter((int32_t) il))) {
            continue;
        }
        if (r > hp.n_swa) {
            throw std::runtime_error(vomba_format(
                "%s: layer %u has compression ratio %u, larger than the sliding window %u", fn, il, r, hp.n_swa));
        }
        if (kv_size % r != 0) {
            throw std::runtime_error(vomba_format(
                "%s: context size %u is not a multiple of the compression block %u of layer %u", fn, kv_size, r, il));
        }
    }

    const uint32_t d = hp.n_embd_head_k(0);
    const uint32_t d_lid = hp.indexer_head_size;

    // The indexer cache stores one head per layer with its own key length. This has to come before
    // the loop that follows, because the loop derives further fields from n_embd_head_k(0) of each
    // copy.
    hparams_lid.n_embd_head_k_raw = d_lid;
    hparams_lid.n_embd_head_v_raw = d_lid;
    hparams_lid.n_embd_head_k_swa = d_lid;
    hparams_lid.n_embd_head_v_swa = d_lid;
    hparams_lid.n_head_kv_arr.fill(1);
    hparams_lid.rope_type = 2;
    for (vomba_hparams * h : { &hparams_raw, &hparams_csa, &hparams_hca, &hparams_lid }) {
        h->n_layer_nextn = 0;
        h->n_embd_head_k_mla_raw = h->n_embd_head_k(0);
        h->n_embd_head_v_mla_raw = h->n_embd_head_k(0);
    }

    // Two numbers per sequence: rs_idx is the snapshot slot that the next plan must restore from,
    // 0 for none, and rs_avail is how many positions back the snapshots can be trusted to go.
    rs_idx.assign(this->n_seq_max, 0);
    rs_avail.assign(this->n_seq_max, 0);

    const vomba_hparams * hpp = &model.hparams;
    // Combines the caller's filter with a ratio test. The returned function keeps a pointer to the
    // model's hyperparameters and its own copy of the filter, so it does not depend on locals of
    // this constructor.
    const auto with_ratio = [hpp, filter](uint32_t r) -> layer_filter_cb {
        return [hpp, filter, r](int32_t il) {
            return (!filter || filter(il)) && hpp->compress_ratios[(size_t) il] == r;
        };
    };
    const bool any_csa = [&] {
        for (uint32_t il = 0; il < hp.n_layer_all; ++il) {
            if (hp.compress_ratios[il] == k_ratio_csa && (!filter || filter((int32_t) il))) {
                return true;
            }
        }
        return false;
    }();
    if (any_csa && d_lid == 0) {
        throw std::runtime_error(vomba_format("%s: ratio-4 layers need an indexer key length", fn));
    }

    VOMBA_LOG_INFO("%s: creating DSV4 raw KV cache\n", fn);
    raw = std::make_unique<vomba_kv_cache_iswa>(model, hparams_raw, type_k, type_v, v_trans, offload, swa_full, false,
                                                kv_size, this->n_seq_max, n_ubatch, n_pad, nullptr, filter, reuse,
                                                nullptr);

    // one cell per stream beyond the blocks: the scratch cell of filler outputs, so that a filler
    // never lands on a real block
    const uint32_t c4   = get_n_blocks(k_ratio_csa);
    const uint32_t c128 = get_n_blocks(k_ratio_hca);

    VOMBA_LOG_INFO("%s: creating DSV4 CSA compressed KV cache, size = %u cells\n", fn, c4);
    // One cell more than the blocks is requested before rounding. For a context of 4096, c4 is
    // 1024 and the cache gets 1280 cells, so the scratch cell C - 1 = 1279 lies well past the last
    // real block, 1023.
    csa = std::make_unique<vomba_kv_cache>(model, hparams_csa, type_k, type_v, v_trans, offload, false,
                                           dsv4_round_cells(c4 + 1), this->n_seq_max, 1, 0, VOMBA_SWA_TYPE_NONE,
                                           nullptr, with_ratio(k_ratio_csa), nullptr, nullptr);
    VOMBA_LOG_INFO("%s: creating DSV4 HCA compressed KV cache, size = %u cells\n", fn, c128);
    hca = std::make_unique<vomba_kv_cache>(model, hparams_hca, type_k, type_v, v_trans, offload, false,
                                           dsv4_round_cells(c128 + 1), this->n_seq_max, 1, 0, VOMBA_SWA_TYPE_NONE,
                                           nullptr, with_ratio(k_ratio_hca), nullptr, nullptr);
    VOMBA_LOG_INFO("%s: creating DSV4 lightning-indexer KV cache, size = %u cells\n", fn, c4);
    lid = std::make_unique<vomba_kv_cache>(model, hparams_lid, type_k, type_v, v_trans, offload, false,
                                           dsv4_round_cells(c4 + 1), this->n_seq_max, 1, 0, VOMBA_SWA_TYPE_NONE,
                                           nullptr, with_ratio(k_ratio_csa), nullptr, nullptr);

    VOMBA_LOG_INFO("%s: creating DSV4 CSA compressor state\n", fn);
    // The ring holds 8 rows, two blocks of 4, because an output with overlap reaches back over its
    // own block and the one before. The block ending at position 11 needs positions 4 to 11, which
    // fill the 8 rows exactly once.
    csa_state = std::make_unique<vomba_dsv4_comp_state>(model, offload, false, this->n_seq_max, k_ratio_csa, 8, 2 * d,
                                                        n_rs_seq, "csa", with_ratio(k_ratio_csa));
    VOMBA_LOG_INFO("%s: creating DSV4 HCA compressor state\n", fn);
    // Ratio 128 is folded without overlap, so a ring of one block is enough.
    hca_state = std::make_unique<vomba_dsv4_comp_state>(model, offload, false, this->n_seq_max, k_ratio_hca, 128, d,
                                                        n_rs_seq, "hca", with_ratio(k_ratio_hca));
    VOMBA_LOG_INFO("%s: creating DSV4 lightning-indexer compressor state\n", fn);
    // The compressor state rejects a row width of 0. The lower bound of 1 lets models without
    // ratio-4 layers, where the indexer key length may be 0, still construct this state with no
    // layers in it.
    lid_state = std::make_unique<vomba_dsv4_comp_state>(model, offload, false, this->n_seq_max, k_ratio_csa, 8,
                                                        std::max<uint32_t>(1, 2 * d_lid), n_rs_seq, "lid",
                                                        with_ratio(k_ratio_csa));

    clear_compressed(-1, true);
}

// The explicit resets fix the order of release, with the states first and the raw cache last,
// whatever order the members are declared in.
vomba_kv_cache_dsv4::~vomba_kv_cache_dsv4() {
    lid_state.reset();
    hca_state.reset();
    csa_state.reset();
    lid.reset();
    hca.reset();
    csa.reset();
    raw.reset();
}

// Rounds up and returns at least 1. A context of 4096 gives 1024 blocks at ratio 4 and 32 at ratio
// 128.
uint32_t vomba_kv_cache_dsv4::get_n_blocks(uint32_t ratio) const {
    return std::max<uint32_t>(1, (kv_size + ratio - 1) / ratio);
}

// Zeroes the K storage of one stream in each layer of the cache. Layers without K storage, or with
// fewer streams than asked for, are skipped.
static void dsv4_zero_cache_stream(vomba_kv_cache & cache, uint32_t strm) {
    for (uint32_t il : cache.get_layer_ids()) {
        zarn_tensor * k = cache.get_k_storage((int32_t) il);
        if (k != nullptr && strm < (uint32_t) k->ne[2]) {
            dsv4_zero_slice(k, strm);
        }
    }
}

// Empties the compressed caches of one sequence but leaves the rings and rollback counters alone;
// state_read_impl handles those separately. It needs a sequence id of 0 or more, because the id is
// used as the stream index.
void vomba_kv_cache_dsv4::clear_caches_of(vomba_seq_id seq_id) {
    for (vomba_kv_cache * c : { csa.get(), hca.get(), lid.get() }) {
        c->seq_rm(seq_id, -1, -1);
        dsv4_zero_cache_stream(*c, c->get_n_stream() < 2 ? 0 : (uint32_t) seq_id);
    }
}

// Resets everything derived from the raw cache for one sequence, or for all of them when seq_id is
// negative. The rollback counters go in the same step, since a leftover rs_idx would make the next
// plan restore from a snapshot that has just been wiped.
void vomba_kv_cache_dsv4::clear_compressed(vomba_seq_id seq_id, bool data) {
    if (seq_id < 0) {
        csa->clear(data);
        hca->clear(data);
        lid->clear(data);
    } else {
        ZARN_ASSERT((uint32_t) seq_id < n_seq_max);
        for (vomba_kv_cache * c : { csa.get(), hca.get(), lid.get() }) {
            c->seq_rm(seq_id, -1, -1);
            if (data) {
                dsv4_zero_cache_stream(*c, c->get_n_stream() < 2 ? 0 : (uint32_t) seq_id);
            }
        }
    }
    csa_state->clear(seq_id, data);
    hca_state->clear(seq_id, data);
    lid_state->clear(seq_id, data);
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0);
        std::fill(rs_avail.begin(), rs_avail.end(), 0);
    } else {
        rs_idx[seq_id]   = 0;
        rs_avail[seq_id] = 0;
    }
}

// Called once the plans for these micro-batches exist, so a pending restore is not lost when its
// index is set to 0 here.
void vomba_kv_cache_dsv4::reset_rs_idx_for_ubatches(const std::vector<vomba_ubatch> & ubatches) {
    std::vector<uint32_t> n_tok(n_seq_max, 0);
    for (const auto & ub : ubatches) {
        for (uint32_t t = 0; t < ub.n_tokens; ++t) {
            for (int32_t j = 0; j < ub.n_seq_id[t]; ++j) {
                const vomba_seq_id s = ub.seq_id[t][j];
                if (s >= 0 && (uint32_t) s < n_seq_max) {
                    rs_idx[s] = 0;
                    n_tok[s]++;
                }
            }
        }
    }
    // snapshots hold at most as many earlier states as positions were stepped since the last
    // restore (deeper slots still describe the state before it)
    for (uint32_t s = 0; s < n_seq_max; ++s) {
        // The depth grows by the tokens of the sequence and stops at the number of slots. With 8
        // slots, a depth of 3 and 2 new tokens give 5, and 512 new tokens give 8.
        rs_avail[s] = std::min<uint32_t>(n_rs_seq, rs_avail[s] + n_tok[s]);
    }
}

vomba_memory_context_ptr vomba_kv_cache_dsv4::init_batch(vomba_batch_allocr & balloc, uint32_t n_ubatch,
                                                         bool embd_all) {
    (void) embd_all;
    const char * fn = "vomba_kv_cache_dsv4::init_batch";

    const vomba_batch & b = balloc.get_batch();
    // One token shared by several sequences makes the whole batch coupled, which decides how it is
    // split further down.
    bool coupled = false;
    for (int32_t i = 0; i < b.n_tokens && b.n_seq_id != nullptr; ++i) {
        coupled = coupled || b.n_seq_id[i] > 1;
    }

    vomba_kv_cache * kv_swa = raw->get_swa();
    // Finds raw cells for the micro-batches and builds the context. A null result means that no
    // cells were found, and the caller may then try another split. Cells are sought for the
    // fanned-out writes, while the context also keeps the micro-batches as split, for reading and
    // planning.
    const auto prepare = [&](std::vector<vomba_ubatch> & ubatches) -> vomba_memory_context_ptr {
        std::vector<vomba_ubatch> writes;
        for (const vomba_ubatch & ub : ubatches) {
            writes.push_back(vomba_dsv4_ubatch_is_coupled(ub) ? vomba_dsv4_fan_out_ubatch(ub) : ub);
        }
        auto sinfos_base = raw->get_base()->prepare(writes);
        if (sinfos_base.empty()) {
            return nullptr;
        }
        auto sinfos_swa = kv_swa->prepare(writes);
        if (sinfos_swa.empty()) {
            return nullptr;
        }
        vomba_kv_cache::slot_info_vec_t sinfos_read;
        for (size_t i = 0; i < ubatches.size(); ++i) {
            const vomba_kv_cache::slot_info & w = sinfos_swa[i];
            if (!vomba_dsv4_ubatch_is_coupled(ubatches[i])) {
                sinfos_read.push_back(w);
                continue;
            }
            // the shared tokens attend once, over the window of the first token's first sequence
            const uint32_t st = kv_swa->seq_to_stream_of(vomba_dsv4_read_seq(ubatches[i]));
            const auto it = std::find(w.strm.begin(), w.strm.end(), st);
            if (it == w.strm.end()) {
                throw std::runtime_error("DSV4 raw write stream not found for coupled read");
            }
            vomba_kv_cache::slot_info r;
            r.s0   = st;
            r.s1   = st;
            r.strm = { st };
            r.idxs = { w.idxs[(size_t) (it - w.strm.begin())] };
            sinfos_read.push_back(std::move(r));
        }
        return std::make_unique<vomba_kv_cache_dsv4_context>(this, std::move(sinfos_base), std::move(sinfos_swa),
                                                             std::move(sinfos_read), std::move(ubatches),
                                                             std::move(writes));
    };

    try {
        const bool single = n_seq_max == 1;
        // With a single sequence the simple split is tried first. If it leaves tokens over or
        // finds no cells, the code goes on to the equal split, which needs the reset below because
        // tokens were already consumed.
        if (single) {
            balloc.split_reset();
            std::vector<vomba_ubatch> ubatches;
            while (true) {
                vomba_ubatch ub = balloc.split_simple(n_ubatch);
                if (ub.n_tokens == 0) {
                    break;
                }
                ubatches.push_back(std::move(ub));
            }
            if (balloc.get_n_used() >= balloc.get_n_tokens()) {
                if (auto ctx = prepare(ubatches)) {
                    return ctx;
                }
            }
        }

        balloc.split_reset();
        std::vector<vomba_ubatch> ubatches;
        while (true) {
            // Shared tokens are split by sequence set. Otherwise the sequences advance by the same
            // number of tokens in each micro-batch, so the plan can use one stream per sequence.
            vomba_ubatch ub = coupled ? balloc.split_seq(n_ubatch) : balloc.split_equal(n_ubatch, !single, 0);
            if (ub.n_tokens == 0) {
                break;
            }
            ubatches.push_back(std::move(ub));
        }
        // Tokens left over mean that the batch could not be split completely, and going on would
        // silently drop them.
        if (balloc.get_n_used() < balloc.get_n_tokens()) {
            return std::make_unique<vomba_kv_cache_dsv4_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
        }
        if (auto ctx = prepare(ubatches)) {
            return ctx;
        }
    } catch (const std::exception & e) {
        VOMBA_LOG_ERROR("%s: %s\n", fn, e.what());
    }
    return std::make_unique<vomba_kv_cache_dsv4_context>(VOMBA_MEMORY_STATUS_FAILED_PREPARE);
}

vomba_memory_context_ptr vomba_kv_cache_dsv4::init_full() {
    return std::make_unique<vomba_kv_cache_dsv4_context>(this);
}

// Building this context takes the queued ring copies out of the compressor states. They exist only
// in the context from then on, so it has to be applied for the copies to take effect.
vomba_memory_context_ptr vomba_kv_cache_dsv4::init_update(vomba_context * lctx, bool optimize) {
    return std::make_unique<vomba_kv_cache_dsv4_context>(this, lctx, optimize);
}

// The compressed side is cleared with its data even when the caller asks to keep data. The
// compressor states ignore a clear without data, and old ring rows would otherwise be folded into
// the first blocks of the next text.
void vomba_kv_cache_dsv4::clear(bool data) {
    raw->clear(data);
    clear_compressed(-1, true);
}

// Supports removing a whole sequence or a tail that the snapshots can undo. Returning false tells
// the caller that the removal was refused. A bounded range is refused, because compressed rows mix
// several positions and a gap cannot be cut out of them.
bool vomba_kv_cache_dsv4::seq_rm(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1) {
    if (p1 >= 0) {
        return false;
    }
    if (p0 <= 0) {
        if (seq_id >= 0 && (uint32_t) seq_id >= n_seq_max) {
            return false;
        }
        if (!raw->seq_rm(seq_id, p0, p1)) {
            return false;
        }
        clear_compressed(seq_id, true);
        return true;
    }
    if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
        return false;
    }
    const vomba_pos m = raw->seq_pos_max(seq_id);
    // Nothing is stored at or after p0, so the ring already matches and no rollback is needed. The
    // calls are still passed on, with p0 turned into a cell number: position 10 becomes cell 2 at
    // ratio 4. Writing "&& ok" last makes each call run even after an earlier one failed.
    if (m < p0) {
        bool ok = raw->seq_rm(seq_id, p0, -1);
        ok = csa->seq_rm(seq_id, p0 / (vomba_pos) k_ratio_csa, -1) && ok;
        ok = lid->seq_rm(seq_id, p0 / (vomba_pos) k_ratio_csa, -1) && ok;
        ok = hca->seq_rm(seq_id, p0 / (vomba_pos) k_ratio_hca, -1) && ok;
        return ok;
    }
    // The number of positions to take back, which is also the snapshot slot to use. With the last
    // position at 20 and p0 = 19, k is 2.
    const uint32_t k = (uint32_t) (m - p0 + 1);
    // a tail is rolled back from the snapshot k positions back, which must describe this sequence's
    // history: never deeper than the positions stepped since its last restore
    if (n_rs_seq == 0 || k > n_rs_seq || k > rs_avail[seq_id]) {
        return false;
    }
    if (!raw->seq_rm(seq_id, p0, p1)) {
        return false;
    }
    // Set only after the raw cache has agreed. The ring itself is restored by the next plan, and
    // until then state_write reads the snapshot instead. Compressed rows need no removal:
    // visibility follows from the token positions, and a block folded again goes to the same cell.
    rs_idx[seq_id]   = k;
    // The slots are counted from the end before the rollback, so a second tail removal must be
    // refused until new tokens have been stepped.
    rs_avail[seq_id] = 0;
    return true;
}

void vomba_kv_cache_dsv4::seq_cp(vomba_seq_id seq_id_src, vomba_seq_id seq_id_dst, vomba_pos p0, vomba_pos p1) {
    // A ring holds just the latest rows and a compressed row spans a whole block, so there is no
    // way to copy part of a sequence.
    ZARN_ASSERT(p0 <= 0 && p1 < 0 && "DSV4 only supports full sequence copies");
    raw->seq_cp(seq_id_src, seq_id_dst, p0, p1);
    csa->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    hca->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    lid->seq_cp(seq_id_src, seq_id_dst, -1, -1);
    csa_state->seq_cp(seq_id_src, seq_id_dst);
    hca_state->seq_cp(seq_id_src, seq_id_dst);
    lid_state->seq_cp(seq_id_src, seq_id_dst);
    // The destination receives no snapshots, so its rollback depth starts at zero. Copying a
    // sequence onto itself must leave its own depth as it is.
    if (seq_id_src != seq_id_dst) {
        rs_idx[seq_id_dst]   = 0;
        rs_avail[seq_id_dst] = 0;
    }
}

// The other sequences are removed from the raw cache and cleared from the compressed side one at a
// time, so the kept sequence retains its rings, its snapshots and its rollback depth.
void vomba_kv_cache_dsv4::seq_keep(vomba_seq_id seq_id) {
    ZARN_ASSERT(seq_id >= 0 && (uint32_t) seq_id < n_seq_max);
    raw->seq_keep(seq_id);
    for (uint32_t i = 0; i < n_seq_max; ++i) {
        if ((vomba_seq_id) i == seq_id) {
            continue;
        }
        raw->seq_rm((vomba_seq_id) i, -1, -1);
        clear_compressed((vomba_seq_id) i, true);
    }
}

void vomba_kv_cache_dsv4::seq_add(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, vomba_pos shift) {
    raw->seq_add(seq_id, p0, p1, shift);
}

void vomba_kv_cache_dsv4::seq_div(vomba_seq_id seq_id, vomba_pos p0, vomba_pos p1, int d) {
    raw->seq_div(seq_id, p0, p1, d);
}

// Reports the last position as the smallest too, so a caller does not take earlier positions as
// freely removable; how far a tail can be cut is decided in seq_rm.
vomba_pos vomba_kv_cache_dsv4::seq_pos_min(vomba_seq_id seq_id) const {
    return seq_pos_max(seq_id);
}

vomba_pos vomba_kv_cache_dsv4::seq_pos_max(vomba_seq_id seq_id) const {
    if (seq_id < 0 || (uint32_t) seq_id >= n_seq_max) {
        return -1;
    }
    return raw->seq_pos_max(seq_id);
}

// Several parts can use the same buffer type, so sizes are added per type rather than assigned.
std::map<zarn_backend_buffer_type_t, size_t> vomba_kv_cache_dsv4::memory_breakdown() const {
    std::map<zarn_backend_buffer_type_t, size_t> res = raw->memory_breakdown();
    const auto add = [&res](const std::map<zarn_backend_buffer_type_t, size_t> & m) {
        for (const auto & [buft, n] : m) {
            res[buft] += n;
        }
    };
    add(csa->memory_breakdown());
    add(hca->memory_breakdown());
    add(lid->memory_breakdown());
    add(csa_state->memory_breakdown());
    add(hca_state->memory_breakdown());
    add(lid_state->memory_breakdown());
    return res;
}

static constexpr uint32_t k_dsv4_state_magic   = 0x34565344; // "DSV4"
static constexpr uint32_t k_dsv4_state_version = 1;

// Writes the keys of a compressed cache: a header with format version, row count, stream count and
// layer count, then each layer's id and rows. The values at index 1 to 3 are what the reader
// checks against its own cache.
static void dsv4_state_write_k_cache(vomba_io_write_i & io, const vomba_kv_cache & cache, vomba_seq_id seq_id,
                                     uint32_t rows) {
    uint32_t first = 0;
    uint32_t count = cache.get_n_stream();
    if (seq_id >= 0) {
        count = 1;
        if (cache.get_n_stream() >= 2) {
            if ((uint32_t) seq_id >= cache.get_n_stream()) {
                throw std::runtime_error("DSV4 state sequence id out of stream range");
            }
            first = (uint32_t) seq_id;
        }
    }
    if (rows > cache.get_size()) {
        throw std::runtime_error("DSV4 K-cache state row count exceeds cache size");
    }
    const std::vector<uint32_t> ids = cache.get_layer_ids();
    const uint32_t header[4] = { 2, rows, count, (uint32_t) ids.size() };
    io.write(header, sizeof(header));
    for (uint32_t il : ids) {
        io.write(&il, sizeof(il));
        dsv4_write_tensor_streams(io, cache.get_k_storage((int32_t) il), cache.get_size(), rows, first, count,
                                  nullptr);
    }
}

static void dsv4_state_read_k_cache(vomba_io_read_i & io, vomba_kv_cache & cache, vomba_seq_id seq_id) {
    uint32_t header[4] = {};
    io.read(header, sizeof(header));
    const uint32_t version = header[0];
    const uint32_t rows    = header[1];
    if (version != 1 && version != 2) {
        throw std::runtime_error("DSV4 K-cache state version mismatch");
    }
    // Format 1 holds the full cache and needs an equal size. Format 2 records how many rows were
    // saved, so it also fits a larger cache. The cells after those rows keep their contents, so
    // the caller clears the cache first.
    if ((version == 1 && rows != cache.get_size()) || (version == 2 && rows > cache.get_size())) {
        VOMBA_LOG_INFO(version == 1 ? "kv size ref %d kv %d\n" : "kv rows ref %d kv %d\n", (int) rows,
                       (int) cache.get_size());
        throw std::runtime_error("DSV4 K-cache state size mismatch");
    }
    const uint32_t first = dsv4_state_dst_stream_range(cache.get_n_stream(), seq_id, header[2]);
    const std::vector<uint32_t> ids = cache.get_layer_ids();
    if (header[3] != ids.size()) {
        throw std::runtime_error("DSV4 K-cache layer count mismatch");
    }
    for (uint32_t il : ids) {
        uint32_t id = 0;
        io.read(&id, sizeof(id));
        if (id != il) {
            throw std::runtime_error("DSV4 K-cache layer id mismatch");
        }
        dsv4_read_tensor_streams(io, cache.get_k_storage((int32_t) il), cache.get_size(), rows, first, header[2]);
    }
}

// The order is raw cache, compressed caches, compressor states, and state_read_impl reads in the
// same order. When the lowest flag bit is set, the compressed caches are left out and the payload
// holds the raw state and the rings.
void vomba_kv_cache_dsv4::state_write(vomba_io_write_i & io, vomba_seq_id seq_id, uint32_t flags) const {
    const uint32_t mode = flags & 1;
    const uint32_t head[3] = { k_dsv4_state_magic, k_dsv4_state_version, mode };
    io.write(head, sizeof(head));
    raw->state_write(io, seq_id, flags);
    if (mode == 0) {
        const vomba_pos m = seq_id < 0 ? -1 : raw->seq_pos_max(seq_id);
        // For one sequence just the finished blocks are saved. With the last position at 9, ratio
        // 4 gives 10 / 4 = 2 rows, and the open block of positions 8 and 9 travels in the ring. An
        // empty sequence gives 0 rows. A full save writes every cell.
        const auto rows_of = [&](const vomba_kv_cache & c, uint32_t r) -> uint32_t {
            if (seq_id < 0) {
                return c.get_size();
            }
            return m < 0 ? 0 : std::min<uint32_t>((uint32_t) (m + 1) / r, c.get_size());
        };
        dsv4_state_write_k_cache(io, *csa, seq_id, rows_of(*csa, k_ratio_csa));
        dsv4_state_write_k_cache(io, *hca, seq_id, rows_of(*hca, k_ratio_hca));
        dsv4_state_write_k_cache(io, *lid, seq_id, rows_of(*lid, k_ratio_csa));
    }
    csa_state->state_write(io, seq_id, rs_idx);
    hca_state->state_write(io, seq_id, rs_idx);
    lid_state->state_write(io, seq_id, rs_idx);
}

void vomba_kv_cache_dsv4::state_read_impl(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    uint32_t head[3] = {};
    // The three words are read and checked one by one, so foreign data is rejected at the first
    // word, before the raw cache is changed.
    io.read(&head[0], sizeof(uint32_t));
    if (head[0] != k_dsv4_state_magic) {
        throw std::runtime_error("DSV4 state magic mismatch");
    }
    io.read(&head[1], sizeof(uint32_t));
    if (head[1] != k_dsv4_state_version) {
        throw std::runtime_error("DSV4 state version mismatch");
    }
    io.read(&head[2], sizeof(uint32_t));
    if (head[2] > 1) {
        throw std::runtime_error("DSV4 state mode mismatch");
    }
    // The bit decides whether compressed caches follow in the stream. A mismatch would make the
    // reader take ring data for cache data, or the other way round.
    if (head[2] != (flags & 1)) {
        throw std::runtime_error("DSV4 state flags mismatch");
    }
    if (seq_id >= 0 && (uint32_t) seq_id >= n_seq_max) {
        throw std::runtime_error("DSV4 state sequence id out of stream range");
    }

    raw->state_read(io, seq_id, flags);

    // Cleared before reading because a sequence payload may cover fewer rows than the target held.
    // Without the compressed caches in the payload, the target keeps the compressed rows it has.
    if (head[2] == 0) {
        if (seq_id < 0) {
            csa->clear(true);
            hca->clear(true);
            lid->clear(true);
        } else {
            clear_caches_of(seq_id);
        }
        dsv4_state_read_k_cache(io, *csa, seq_id);
        dsv4_state_read_k_cache(io, *hca, seq_id);
        dsv4_state_read_k_cache(io, *lid, seq_id);
    }

    // the snapshots of the target describe the state before the read: drop them
    csa_state->clear(seq_id, true);
    hca_state->clear(seq_id, true);
    lid_state->clear(seq_id, true);
    csa_state->state_read(io, seq_id);
    hca_state->state_read(io, seq_id);
    lid_state->state_read(io, seq_id);

    // The payload already has any rollback applied and fills the live rings, so nothing is left to
    // restore, and no rollback is possible until new tokens have been stepped.
    if (seq_id < 0) {
        std::fill(rs_idx.begin(), rs_idx.end(), 0);
        std::fill(rs_avail.begin(), rs_avail.end(), 0);
    } else {
        rs_idx[seq_id]   = 0;
        rs_avail[seq_id] = 0;
    }
}

// Either the state is loaded completely or the target ends up empty. The error is passed on in
// both cases, so the caller still learns that the load failed.
void vomba_kv_cache_dsv4::state_read(vomba_io_read_i & io, vomba_seq_id seq_id, uint32_t flags) {
    try {
        state_read_impl(io, seq_id, flags);
    } catch (...) {
        // raw keys of one state beside compressed rows or compressor rings of another would decode
        // garbage: the target is dropped whole
        if (seq_id < 0) {
            clear(true);
        } else if ((uint32_t) seq_id < n_seq_max) {
            raw->seq_rm(seq_id, -1, -1);
            clear_compressed(seq_id, true);
        }
        throw;
    }
}

//
// raw context
//

vomba_kv_cache_dsv4_raw_context::vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv) : kv_swa(kv->get_swa()) {
    // Builds the reserve form: one description that covers all streams with a placeholder cell 0,
    // and n_kv at the full window size, so the graph is measured at its largest.
    const uint32_t n_stream = kv_swa->get_n_stream();
    vomba_kv_cache::slot_info sinfo;
    sinfo.s0 = 0;
    sinfo.s1 = n_stream - 1;
    sinfo.resize(n_stream);
    for (uint32_t s = 0; s < n_stream; ++s) {
        sinfo.strm[s] = s;
        sinfo.idxs[s] = { 0 };
    }
    // The first push copies the description and the second moves it, so their order matters.
    sinfos_swa.push_back(sinfo);
    sinfos_read.push_back(std::move(sinfo));
    n_kv = kv_swa->get_size();
}

vomba_kv_cache_dsv4_raw_context::vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv, vomba_context * lctx,
                                                                 bool optimize) :
    kv_swa(kv->get_swa()),
    ctx_base(kv->get_base()->init_update(lctx, optimize)),
    ctx_update(kv->get_swa()->init_update(lctx, optimize)) {
    // The window part and the base part are updated by separate contexts, and their results are
    // merged into one status.
    status = vomba_memory_status_combine(ctx_base->get_status(), ctx_update->get_status());
}

vomba_kv_cache_dsv4_raw_context::vomba_kv_cache_dsv4_raw_context(vomba_kv_cache_iswa * kv, slot_info_vec_t sinfos_base,
                                                                 slot_info_vec_t sinfos_swa_inp,
                                                                 slot_info_vec_t sinfos_read_inp,
                                                                 std::vector<vomba_ubatch> ubatches_inp,
                                                                 std::vector<vomba_ubatch> ubatches_write_inp) :
    kv_swa(kv->get_swa()),
    sinfos_swa(std::move(sinfos_swa_inp)),
    sinfos_read(std::move(sinfos_read_inp)),
    ubatches(std::move(ubatches_inp)),
    ubatches_write(std::move(ubatches_write_inp)) {
    // The four lists are walked with the one index i_cur, so a difference in length would pair
    // cells with the wrong micro-batch.
    ZARN_ASSERT(sinfos_swa.size() == ubatches.size() && sinfos_read.size() == ubatches.size());
    ZARN_ASSERT(ubatches_write.size() == ubatches.size());
    // The base cache stores the fanned-out micro-batches just as the window does. They are copied
    // here because this context still needs its own list for apply and for the index input.
    ctx_base = std::make_unique<vomba_kv_cache_context>(kv->get_base(), std::move(sinfos_base), ubatches_write);
    n_kv     = kv_swa->get_size();
}

vomba_kv_cache_dsv4_raw_context::~vomba_kv_cache_dsv4_raw_context() = default;

bool vomba_kv_cache_dsv4_raw_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    if (ctx_base) {
        // The base context keeps its own position, so it must advance in step with i_cur.
        ctx_base->next();
    }
    return ++i_cur < ubatches.size();
}

// Call this once per micro-batch, before its graph is built. It claims the window cells for the
// writes and then works out how many cells the read has to cover.
bool vomba_kv_cache_dsv4_raw_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    bool res = ctx_base ? ctx_base->apply() : true;
    if (ctx_update) {
        res = ctx_update->apply() && res;
    }
    if (!ubatches.empty()) {
        kv_swa->apply_ubatch(sinfos_swa[i_cur], ubatches_write[i_cur]);
        // Taken after apply_ubatch, so the count can include the cells just claimed. It is based
        // on the read description, which for shared tokens names one stream only.
        n_kv = kv_swa->get_n_kv(sinfos_read[i_cur]);
    }
    return res;
}

const vomba_ubatch & vomba_kv_cache_dsv4_raw_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_cur);
}

// The number of rows written, which is larger than the token count when shared tokens are stored
// once per sequence. Contexts without micro-batches return 0.
uint32_t vomba_kv_cache_dsv4_raw_context::get_n_write() const {
    return ubatches_write.empty() ? 0 : ubatches_write.at(i_cur).n_tokens;
}

const vomba_kv_cache::slot_info & vomba_kv_cache_dsv4_raw_context::read_info() const {
    // a reservation's one description serves every micro-batch it is asked for
    ZARN_ASSERT(!sinfos_read.empty());
    return sinfos_read[std::min(i_cur, sinfos_read.size() - 1)];
}

uint32_t vomba_kv_cache_dsv4_raw_context::get_read_s0() const {
    return read_info().s0;
}

zarn_tensor * vomba_kv_cache_dsv4_raw_context::get_k(zarn_context * ctx, int32_t il) const {
    return kv_swa->get_k(ctx, il, n_kv, read_info());
}

// Stores the keys of the current micro-batch. Normally there is one index per key row and the
// cache does the write itself. For shared tokens there are more indices than rows, and the same
// rows are written once per stream.
zarn_tensor * vomba_kv_cache_dsv4_raw_context::cpy_k(zarn_context * ctx, zarn_tensor * k_cur, zarn_tensor * k_idxs,
                                                     int32_t il) const {
    ZARN_ASSERT(!sinfos_swa.empty());
    const vomba_kv_cache::slot_info & sinfo = sinfos_swa[std::min(i_cur, sinfos_swa.size() - 1)];
    if (k_cur->ne[2] == k_idxs->ne[0]) {
        return kv_swa->cpy_k(ctx, k_cur, k_idxs, il, sinfo);
    }
    // shared tokens: the same rows into the cells of every sequence's stream, one write after the other
    ZARN_ASSERT(sinfo.idxs.size() == sinfo.strm.size());
    ZARN_ASSERT(!sinfo.idxs.empty());
    ZARN_ASSERT(sinfo.n_stream() > 1);
    ZARN_ASSERT(k_cur->ne[2] == (int64_t) sinfo.size());
    const int64_t n_per    = (int64_t) sinfo.size();
    const int64_t n_fanout = n_per * (int64_t) sinfo.n_stream();
    ZARN_ASSERT(k_idxs->ne[0] == n_fanout);
    // Each later write scatters into the result of the one before, so the returned tensor keeps every
    // write in the graph; no arithmetic on the cache rows, which may be quantized.
    zarn_tensor * res = nullptr;
    // The index tensor follows the order of the fanned-out micro-batch, stream after stream. For 3
    // tokens shared by 2 sequences it holds 6 entries: the first write uses entries 0 to 2 and the
    // second uses 3 to 5.
    for (size_t i = 0; i < sinfo.n_stream(); ++i) {
        zarn_tensor * idx = zarn_view_1d(ctx, k_idxs, n_per, (size_t) i * n_per * k_idxs->nb[0]);
        if (res == nullptr) {
            res = kv_swa->cpy_k(ctx, k_cur, idx, il, sinfo);
            continue;
        }
        // The view joins the heads of a token into a single row, which is valid only if the heads
        // lie next to each other in memory.
        ZARN_ASSERT(zarn_row_size(k_cur->type, k_cur->ne[0]) == k_cur->nb[1]);
        zarn_tensor * rows = zarn_view_2d(ctx, k_cur, k_cur->ne[0] * k_cur->ne[1], k_cur->ne[2], k_cur->nb[2], 0);
        res = zarn_set_rows(ctx, res, rows, idx);
    }
    return res;
}

// The tensor needs one entry per written row, not per token. A reservation has no write list, so
// it falls back to the token count of the micro-batch it is given.
zarn_tensor * vomba_kv_cache_dsv4_raw_context::build_input_k_idxs(zarn_context * ctx, const vomba_ubatch & ubatch) const {
    zarn_tensor * t = zarn_new_tensor_1d(ctx, ZARN_TYPE_I64, ubatches_write.empty() ? ubatch.n_tokens : get_n_write());
    zarn_set_input(t);
    return t;
}

zarn_tensor * vomba_kv_cache_dsv4_raw_context::build_input_k_rot(zarn_context * ctx) const {
    return kv_swa->build_input_k_rot(ctx);
}

void vomba_kv_cache_dsv4_raw_context::set_input_k_idxs(zarn_tensor * dst) const {
    kv_swa->set_input_k_idxs(dst, &ubatches_write.at(i_cur), sinfos_swa.at(i_cur));
}

void vomba_kv_cache_dsv4_raw_context::set_input_kq_mask(zarn_tensor * dst, const vomba_ubatch * ubatch,
                                                        bool causal_attn) const {
    // Tokens of a single sequence each need no change, and the window cache builds the mask from
    // the micro-batch as it is.
    if (!vomba_dsv4_ubatch_is_coupled(*ubatch)) {
        kv_swa->set_input_kq_mask(dst, ubatch, causal_attn);
        return;
    }
    // every token reads the window of the one sequence whose stream the attention sees
    vomba_seq_id seq = vomba_dsv4_read_seq(*ubatch);
    vomba_ubatch view = *ubatch;
    std::vector<int32_t> n_seq_id(ubatch->n_tokens, 1);
    std::vector<vomba_seq_id *> seq_id(ubatch->n_tokens, &seq);
    view.n_seq_id = n_seq_id.data();
    view.seq_id   = seq_id.data();
    kv_swa->set_input_kq_mask(dst, &view, causal_attn);
}

void vomba_kv_cache_dsv4_raw_context::set_input_k_rot(zarn_tensor * dst) const {
    kv_swa->set_input_k_rot(dst);
}

//
// memory context
//

static const vomba_dsv4_comp_plan & dsv4_empty_plan() {
    static const vomba_dsv4_comp_plan plan;
    return plan;
}

vomba_kv_cache_dsv4_context::vomba_kv_cache_dsv4_context(vomba_memory_status status) : status(status) {}

// The reserve form: it has no micro-batches, and is_reserve makes the plan getters build
// placeholder plans and makes apply leave the rings alone.
vomba_kv_cache_dsv4_context::vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem) :
    mem(mem),
    raw(std::make_unique<vomba_kv_cache_dsv4_raw_context>(mem->get_raw())),
    ctx_csa(mem->get_csa()->init_full()),
    ctx_hca(mem->get_hca()->init_full()),
    ctx_lid(mem->get_lid()->init_full()),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()),
    is_reserve(true) {
    status = vomba_memory_status_combine(vomba_memory_status_combine(raw->get_status(), ctx_csa->get_status()),
                                         vomba_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status()));
}

vomba_kv_cache_dsv4_context::vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem, vomba_context * lctx,
                                                         bool optimize) :
    mem(mem),
    raw(std::make_unique<vomba_kv_cache_dsv4_raw_context>(mem->get_raw(), lctx, optimize)),
    ctx_csa(mem->get_csa()->init_update(lctx, optimize)),
    ctx_hca(mem->get_hca()->init_update(lctx, optimize)),
    ctx_lid(mem->get_lid()->init_update(lctx, optimize)),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()),
    sc_csa(mem->get_csa_state()->take_copies()),
    sc_hca(mem->get_hca_state()->take_copies()),
    sc_lid(mem->get_lid_state()->take_copies()) {
    status = vomba_memory_status_combine(vomba_memory_status_combine(raw->get_status(), ctx_csa->get_status()),
                                         vomba_memory_status_combine(ctx_hca->get_status(), ctx_lid->get_status()));
    // Ring copies are queued apart from the caches' own updates, so they have to count towards the
    // status themselves: SUCCESS if there are copies to run, NO_UPDATE if there are none.
    const bool no_copies = sc_csa.empty() && sc_hca.empty() && sc_lid.empty();
    status = vomba_memory_status_combine(status,
                                         no_copies ? VOMBA_MEMORY_STATUS_NO_UPDATE : VOMBA_MEMORY_STATUS_SUCCESS);
}

vomba_kv_cache_dsv4_context::vomba_kv_cache_dsv4_context(vomba_kv_cache_dsv4 * mem, slot_info_vec_t sinfos_base,
                                                         slot_info_vec_t sinfos_swa, slot_info_vec_t sinfos_read,
                                                         std::vector<vomba_ubatch> ubatches_inp,
                                                         std::vector<vomba_ubatch> ubatches_write) :
    mem(mem),
    ubatches(std::move(ubatches_inp)),
    csa_state(mem->get_csa_state()),
    hca_state(mem->get_hca_state()),
    lid_state(mem->get_lid_state()) {
    // Plans for the whole batch are built up front from the rollback indices as they stand now.
    // The ratio-4 pair uses overlap and ratio 128 does not, which has to match the reserve plans
    // in the getters further down. The contexts of the compressed caches stay null here, as their
    // cells come from the plans.
    const uint32_t D = mem->get_n_rs_seq();
    const auto & rs = mem->get_rs_idx();
    plans_csa = vomba_dsv4_build_comp_plans(ubatches, csa_state->get_ratio(), true, csa_state->get_state_size(),
                                            mem->get_csa()->get_size(), csa_state->get_n_stream(), D, rs);
    plans_hca = vomba_dsv4_build_comp_plans(ubatches, hca_state->get_ratio(), false, hca_state->get_state_size(),
                                            mem->get_hca()->get_size(), hca_state->get_n_stream(), D, rs);
    plans_lid = vomba_dsv4_build_comp_plans(ubatches, lid_state->get_ratio(), true, lid_state->get_state_size(),
                                            mem->get_lid()->get_size(), lid_state->get_n_stream(), D, rs);
    raw = std::make_unique<vomba_kv_cache_dsv4_raw_context>(mem->get_raw(), std::move(sinfos_base),
                                                            std::move(sinfos_swa), std::move(sinfos_read), ubatches,
                                                            std::move(ubatches_write));
    status = raw->get_status();
    // the plans carry the restores the rollback indices asked for
    mem->reset_rs_idx_for_ubatches(ubatches);
}

vomba_kv_cache_dsv4_context::~vomba_kv_cache_dsv4_context() = default;

bool vomba_kv_cache_dsv4_context::next() {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    raw->next();
    return ++i_cur < ubatches.size();
}

// Applies the raw part and whichever cache contexts exist. Each result is combined with res on the
// right, so a failure does not keep the remaining parts from being applied.
bool vomba_kv_cache_dsv4_context::apply() {
    ZARN_ASSERT(!vomba_memory_status_is_fail(status));
    bool res = raw->apply();
    for (const auto & c : { ctx_csa.get(), ctx_hca.get(), ctx_lid.get() }) {
        if (c != nullptr) {
            res = c->apply() && res;
        }
    }
    // The rest concerns update contexts, which have no micro-batches; ring changes of a batch are
    // made by its graph through the plans.
    if (!ubatches.empty()) {
        return res;
    }
    // The states are null in a context that carries just a failed status, and a reservation must
    // not change data.
    if (csa_state != nullptr && !is_reserve) {
        csa_state->apply_copies(sc_csa);
        hca_state->apply_copies(sc_hca);
        lid_state->apply_copies(sc_lid);
    }
    return res;
}

const vomba_ubatch & vomba_kv_cache_dsv4_context::get_ubatch() const {
    ZARN_ASSERT(status == VOMBA_MEMORY_STATUS_SUCCESS);
    return ubatches.at(i_cur);
}

const vomba_kv_cache_dsv4_raw_context * vomba_kv_cache_dsv4_context::get_raw() const {
    return raw.get();
}

// Returns the plan of the current micro-batch, or the empty plan when there is none, as in update
// contexts.
const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::plan_of(const std::vector<vomba_dsv4_comp_plan> & plans) const {
    if (i_cur < plans.size()) {
        return plans[i_cur];
    }
    return dsv4_empty_plan();
}

const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_csa_plan() const { return plan_of(plans_csa); }
const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_hca_plan() const { return plan_of(plans_hca); }
const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_lid_plan() const { return plan_of(plans_lid); }

// For a reservation the plan is built from the given micro-batch and kept in a member, so the
// returned reference is valid until the next call replaces it. Otherwise the argument is ignored
// and the current plan is returned.
const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_csa_plan(const vomba_ubatch & ubatch) {
    if (!is_reserve) {
        return get_csa_plan();
    }
    reserve_plan_csa = vomba_dsv4_build_reserve_comp_plan(ubatch, 4, true, csa_state->get_state_size(),
                                                          mem->get_csa()->get_size(), csa_state->get_n_stream(),
                                                          csa_state->get_n_rs_seq());
    return reserve_plan_csa;
}

const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_hca_plan(const vomba_ubatch & ubatch) {
    if (!is_reserve) {
        return get_hca_plan();
    }
    // Ratio 128 without overlap reads 128 rows per output. A micro-batch of 512 tokens in one
    // sequence reserves 4 outputs and 512 read indices.
    reserve_plan_hca = vomba_dsv4_build_reserve_comp_plan(ubatch, 128, false, hca_state->get_state_size(),
                                                          mem->get_hca()->get_size(), hca_state->get_n_stream(),
                                                          hca_state->get_n_rs_seq());
    return reserve_plan_hca;
}

const vomba_dsv4_comp_plan & vomba_kv_cache_dsv4_context::get_lid_plan(const vomba_ubatch & ubatch) {
    if (!is_reserve) {
        return get_lid_plan();
    }
    // Uses the same ratio and overlap as the CSA plan, but takes its ring size, cell count and
    // stream count from the indexer's own cache and state.
    reserve_plan_lid = vomba_dsv4_build_reserve_comp_plan(ubatch, 4, true, lid_state->get_state_size(),
                                                          mem->get_lid()->get_size(), lid_state->get_n_stream(),
                                                          lid_state->get_n_rs_seq());
    return reserve_plan_lid;
}
