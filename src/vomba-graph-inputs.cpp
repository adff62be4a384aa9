// Creates the input tensors of a model graph and fills them from a micro-batch: tokens,
// embeddings, positions, output rows, pooling indices and attention masks. A builder method
// allocates the tensor, marks it with zarn_set_input and hands the object that owns the pointers
// to res; later set_input writes the batch's data into it. Where can_reuse is defined, it compares
// tensor shapes with the new batch to tell whether the existing graph still fits. For inputs
// backed by a cache it first stores the new memory context, because the following set_input reads
// cells and indices through that pointer.
#define ZARN_FILE "src/vomba-graph"
#include "vomba-graph.h"
#include "vomba-adapter.h"

#include "vomba-impl.h"
#include "vomba-kv-cache-dsa.h"
#include "vomba-kv-cache-iswa.h"
#include "vomba-kv-cache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// The switch has no default, so a value outside the enum falls through to "unknown".
const char * swa_type_text(vomba_swa_type t) {
    switch (t) {
        case VOMBA_SWA_TYPE_NONE:      return "VOMBA_SWA_TYPE_NONE";
        case VOMBA_SWA_TYPE_STANDARD:  return "VOMBA_SWA_TYPE_STANDARD";
        case VOMBA_SWA_TYPE_CHUNKED:   return "VOMBA_SWA_TYPE_CHUNKED";
        case VOMBA_SWA_TYPE_SYMMETRIC: return "VOMBA_SWA_TYPE_SYMMETRIC";
    }
    return "unknown";
}

// Masks come in two element types, and anything that is not F16 is read as a 32-bit float.
float mask_value(const zarn_tensor * t, int64_t i) {
    return t->type == ZARN_TYPE_F16 ? zarn_fp16_to_fp32(((const zarn_fp16_t *) t->data)[i]) : ((const float *) t->data)[i];
}

// Logs the top left corner of a mask, at most 20 rows by 20 columns, to keep the output readable
// for long batches.
void print_mask(const zarn_tensor * mask, int64_t n_kv, int64_t n_tokens, uint32_t n_swa, vomba_swa_type swa_type) {
    const char * fn = "print_mask";
    VOMBA_LOG_DEBUG("%s: === Attention mask ===\n", fn);
    VOMBA_LOG_DEBUG("%s: n_swa : %d, n_kv: %d, swa_type: %s\n", fn, (int) n_swa, (int) n_kv, swa_type_text(swa_type));
    VOMBA_LOG_DEBUG("%s: '0' = can attend, '∞' = masked\n", fn);
    VOMBA_LOG_DEBUG("%s: Rows = query tokens, Columns = key/value tokens\n\n", fn);
    const int64_t cols = std::min<int64_t>(n_kv, 20);
    std::string line = "    ";
    for (int64_t j = 0; j < cols; ++j) {
        line += vomba_format("%2d", (int) j);
    }
    VOMBA_LOG_DEBUG("%s\n", line.c_str());
    const int64_t rows = std::max<int64_t>(1, std::min<int64_t>(n_tokens, 20));
    for (int64_t i = 0; i < rows; ++i) {
        line = vomba_format(" %2d ", (int) i);
        for (int64_t j = 0; j < cols; ++j) {
            // The row stride is the full n_kv and not the clipped column count. Just infinity
            // counts as masked, so a finite ALiBi bias also prints as 0.
            line += std::isinf(mask_value(mask, i * n_kv + j)) ? " ∞" : " 0";
        }
        VOMBA_LOG_DEBUG("%s\n", line.c_str());
    }
}

// The mask over the micro-batch's own tokens (no memory), rows of queries, columns of keys.
void fill_mask_no_cache(zarn_tensor * dst, const vomba_ubatch * ub, const vomba_hparams & hp, bool causal,
                        uint32_t n_swa, vomba_swa_type swa_type, int32_t debug) {
    const int64_t n = ub->n_tokens;
    const bool    f16 = dst->type == ZARN_TYPE_F16;
    auto put = [&](int64_t idx, float v) {
        if (f16) {
            ((zarn_fp16_t *) dst->data)[idx] = zarn_fp32_to_fp16(v);
        } else {
            ((float *) dst->data)[idx] = v;
        }
    };
    // Everything starts out masked, and the loops below open the permitted pairs. A skipped pair
    // therefore needs no write.
    const int64_t total = zarn_nelements(dst);
    for (int64_t i = 0; i < total; ++i) {
        put(i, -INFINITY);
    }
    for (int64_t i = 0; i < n; ++i) {
        const int32_t pi = ub->pos[i];
        for (int64_t j = 0; j < n; ++j) {
            const int32_t pj = ub->pos[j];
            // Tokens see each other only within one sequence, judged by the first sequence id of
            // each token.
            if (ub->seq_id[i][0] != ub->seq_id[j][0]) {
                continue;
            }
            // Positions are compared, not batch indices, so tokens at the same position may see
            // each other.
            if (causal && pi < pj) {
                continue;
            }
            bool ok = true;
            // For a query at position 6 and n_swa = 4: STANDARD opens keys from position 3 on,
            // CHUNKED opens keys from 4 on because 6 / 4 * 4 = 4, and SYMMETRIC opens positions 4
            // to 8. The first two set no upper bound; that comes from the causal test above.
            switch (swa_type) {
                case VOMBA_SWA_TYPE_STANDARD:  ok = pi - pj < (int32_t) n_swa; break;
                case VOMBA_SWA_TYPE_CHUNKED:   ok = n_swa == 0 || (uint32_t) pj >= ((uint32_t) pi / n_swa) * n_swa; break;
                case VOMBA_SWA_TYPE_SYMMETRIC: {
                    const int32_t half = (int32_t) n_swa / 2;
                    ok = pi - pj >= -half && pi - pj <= half;
                } break;
                default: break;
            }
            if (!ok) {
                continue;
            }
            // With ALiBi the open cells carry the negative distance instead of 0: positions 7 and
            // 4 give -3.
            put(i * n + j, hp.use_alibi ? -(float) std::abs(pi - pj) : 0.0f);
        }
    }
    if (debug > 0) {
        print_mask(dst, n, n, n_swa, swa_type);
    }
}

// Streams of the masks over the memory: one for a unified cache, else one per distinct sequence.
int64_t mask_streams(const vomba_cparams & cparams, const vomba_ubatch & ub) {
    return cparams.kv_unified ? 1 : (int64_t) ub.n_seqs_unq;
}

// The tokens are divided evenly among the streams, which form the fourth dimension: 12 tokens in 3
// streams give 4 rows per stream. The test for zero streams avoids a division by zero.
zarn_tensor * new_kq_mask(zarn_context * ctx, int64_t n_kv, int64_t n_tokens, int64_t n_stream, bool f16) {
    const int64_t rows = n_stream > 0 ? n_tokens / n_stream : 0;
    zarn_tensor * m = zarn_new_tensor_4d(ctx, f16 ? ZARN_TYPE_F16 : ZARN_TYPE_F32, n_kv, rows, 1, n_stream);
    zarn_set_input(m);
    zarn_set_name(m, "attn_inp_kq_mask");
    return m;
}

// Must follow the same shape rule as new_kq_mask; if one changes without the other, graphs are
// rebuilt needlessly or reused with a wrong mask.
bool mask_fits(const zarn_tensor * m, int64_t n_kv, int64_t n_tokens, int64_t n_stream) {
    const int64_t rows = n_stream > 0 ? n_tokens / n_stream : 0;
    return m->ne[0] == n_kv && m->ne[1] == rows && m->ne[2] == 1 && m->ne[3] == n_stream;
}

// An input the graph does not use may exist as a tensor and still have no buffer. Its data must
// not be written, so the callers test this first.
bool is_allocated(const zarn_tensor * t) {
    return t != nullptr && t->buffer != nullptr;
}

} // namespace

// Maps the distance between two positions to a bucket: small distances get a bucket of their own,
// larger ones share buckets that widen logarithmically. In the bidirectional case the buckets are
// split in half by sign. With 32 buckets, x = 5 and y = 2 give 16 + 3 = 19, while x = 2 and y = 5
// give 3.
int32_t vomba_relative_position_bucket(int32_t x, int32_t y, uint64_t n_buckets, bool bidirectional) {
    if (bidirectional) {
        n_buckets >>= 1;
    }
    const int64_t rel  = (int64_t) x - (int64_t) y;
    const int64_t base = bidirectional && rel > 0 ? (int64_t) n_buckets : 0;
    // In the one-directional case a positive rel is clamped to distance 0, so those pairs share
    // bucket 0.
    const int64_t d    = bidirectional ? std::llabs(rel) : -std::min<int64_t>(rel, 0);
    const int64_t max_exact = (int64_t) n_buckets / 2;
    int64_t bucket;
    if (d < max_exact) {
        bucket = d;
    } else {
        // the mixed widths reproduce the bucket table of the model files
        const float  l     = logf((float) ((double) d / (double) max_exact));
        const float  m     = l * (float) ((int64_t) n_buckets - max_exact);
        const double large = (double) max_exact + (double) m / log(128.0 / (double) max_exact);
        bucket = std::min<int64_t>((int64_t) floorf((float) large), (int64_t) n_buckets - 1);
    }
    return (int32_t) (base + bucket);
}

//
// fills
//

void llm_graph_input_embd::set_input(const vomba_ubatch * ubatch) {
    // The token and embedding parts are independent; the tensor whose source the batch lacks is
    // left unwritten.
    if (ubatch->token != nullptr) {
        zarn_backend_tensor_set(tokens, ubatch->token, 0, (size_t) ubatch->n_tokens * zarn_element_size(tokens));
    }
    if (ubatch->embd != nullptr) {
        ZARN_ASSERT(n_embd == embd->ne[0]);
        zarn_backend_tensor_set(embd, ubatch->embd, 0, (size_t) ubatch->n_tokens * (size_t) n_embd * sizeof(float));
    }
}

// The token tensor has one dimension, so its count is in ne[0]; embeddings keep the token count in
// ne[1].
bool llm_graph_input_embd::can_reuse(const llm_graph_params & params) {
    bool res = true;
    if (params.ubatch.token != nullptr) {
        res = res && tokens != nullptr && tokens->ne[0] == params.ubatch.n_tokens;
    }
    if (params.ubatch.embd != nullptr) {
        res = res && embd != nullptr && embd->ne[1] == params.ubatch.n_tokens;
    }
    return res;
}

void llm_graph_input_embd_h::set_input(const vomba_ubatch * ubatch) {
    const size_t n_bytes = (size_t) ubatch->n_tokens * (size_t) n_embd * sizeof(float);
    // When the batch has tokens, its embd rows go to h alone. Without tokens the same rows fill
    // both embd and h, so a batch must bring at least one of the two.
    if (ubatch->token != nullptr) {
        zarn_backend_tensor_set(tokens, ubatch->token, 0, (size_t) ubatch->n_tokens * zarn_element_size(tokens));
    } else {
        ZARN_ASSERT(ubatch->embd);
        ZARN_ASSERT(n_embd == embd->ne[0]);
        zarn_backend_tensor_set(embd, ubatch->embd, 0, n_bytes);
    }
    if (ubatch->embd != nullptr) {
        ZARN_ASSERT(n_embd == h->ne[0]);
        zarn_backend_tensor_set(h, ubatch->embd, 0, n_bytes);
    }
}

bool llm_graph_input_embd_h::can_reuse(const llm_graph_params & params) {
    bool res = true;
    if (params.ubatch.token != nullptr) {
        res = res && tokens != nullptr && tokens->ne[0] == params.ubatch.n_tokens;
    }
    // Embedding data may be written to both embd and h, so both must match the new token count.
    if (params.ubatch.embd != nullptr) {
        res = res && embd != nullptr && embd->ne[1] == params.ubatch.n_tokens;
        res = res && h != nullptr && h->ne[1] == params.ubatch.n_tokens;
    }
    return res;
}

void llm_graph_input_pos::set_input(const vomba_ubatch * ubatch) {
    if (ubatch->pos == nullptr || pos == nullptr) {
        return;
    }
    const int64_t n = ubatch->n_tokens;
    // The tensor is laid out plane by plane, not token by token: positions 7 and 8 become 7 8 7 8
    // 7 8 0 0.
    if (ubatch->token != nullptr && n_pos_per_embd == 4) {
        // a token batch brings one position: planes 0-2 repeat it, plane 3 is 0
        std::vector<int32_t> p((size_t) (4 * n), 0);
        for (int64_t i = 0; i < n; ++i) {
            p[(size_t) i] = p[(size_t) (n + i)] = p[(size_t) (2 * n + i)] = ubatch->pos[i];
        }
        zarn_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t));
    } else {
        // Here the batch must supply n_pos_per_embd positions per token, already in the order of
        // the tensor.
        zarn_backend_tensor_set(pos, ubatch->pos, 0, (size_t) n * n_pos_per_embd * sizeof(int32_t));
    }
}

bool llm_graph_input_pos::can_reuse(const llm_graph_params & params) {
    return pos != nullptr && pos->ne[0] == (int64_t) params.ubatch.n_tokens * n_pos_per_embd;
}

void llm_graph_input_attn_temp::set_input(const vomba_ubatch * ubatch) {
    if (ubatch->pos == nullptr || attn_scale == nullptr) {
        return;
    }
    // Both parameters must be set: the floor scale is a divisor, and a zero temperature scale
    // would make every factor 1.
    ZARN_ASSERT(f_attn_temp_scale != 0.0f);
    ZARN_ASSERT(n_attn_temp_floor_scale != 0);
    const int64_t n = ubatch->n_tokens;
    std::vector<float> v((size_t) n);
    for (int64_t i = 0; i < n; ++i) {
        // The factor is 1 + scale * ln(floor((pos + offset) / floor_scale) + 1), a staircase over
        // the position. With scale 0.1, offset 0 and floor scale 8192, positions up to 8191 give
        // exactly 1, and 8192 gives about 1.069.
        const float p = floorf(((float) ubatch->pos[i] + f_attn_temp_offset) / (float) n_attn_temp_floor_scale);
        v[(size_t) i] = (float) std::fma((double) f_attn_temp_scale, log((double) p + 1.0), 1.0);
    }
    zarn_backend_tensor_set(attn_scale, v.data(), 0, v.size() * sizeof(float));
}

void llm_graph_input_pos_bucket::set_input(const vomba_ubatch * ubatch) {
    if (pos_bucket == nullptr) {
        return;
    }
    // The loop writes through data directly, so the buffer must lie in host memory.
    ZARN_ASSERT(zarn_backend_buffer_is_host(pos_bucket->buffer));
    ZARN_ASSERT(!ubatch->equal_seqs());
    const int64_t n = ubatch->n_tokens;
    int32_t * data = (int32_t *) pos_bucket->data;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < n; ++j) {
            // Rows are queries i and columns are keys j. The key's position is the first argument,
            // so a key later than its query lands in the upper half of the buckets.
            data[i * n + j] =
                vomba_relative_position_bucket(ubatch->pos[j], ubatch->pos[i], hparams.n_rel_attn_buckets, true);
        }
    }
}

// With a cache the columns are cache cells and not batch tokens, so the memory context has to fill
// the table.
void llm_graph_input_pos_bucket_kv::set_input(const vomba_ubatch * ubatch) {
    if (pos_bucket != nullptr) {
        mctx->set_input_pos_bucket(pos_bucket, ubatch);
    }
}

void llm_graph_input_out_ids::set_input(const vomba_ubatch * ubatch) {
    ZARN_ASSERT(out_ids);
    ZARN_ASSERT(zarn_backend_buffer_is_host(out_ids->buffer));
    int32_t * data = (int32_t *) out_ids->data;
    const uint32_t n = ubatch->n_tokens;
    // When every token is an output, the list is the identity and the batch's output flags are not
    // needed.
    if (n == n_outputs) {
        for (uint32_t i = 0; i < n; ++i) {
            data[i] = (int32_t) i;
        }
        return;
    }
    ZARN_ASSERT(ubatch->output);
    uint32_t k = 0;
    // Collects the flagged rows in batch order: flags 0 1 0 1 give the ids 1 and 3. The assertion
    // inside stops a batch with more flags than the tensor has room for.
    for (uint32_t i = 0; i < n; ++i) {
        if (ubatch->output[i]) {
            ZARN_ASSERT(k < n_outputs);
            data[k++] = (int32_t) i;
        }
    }
}

// Only the size of the id list shapes the graph. Which rows are chosen may change, since set_input
// rewrites the ids.
bool llm_graph_input_out_ids::can_reuse(const llm_graph_params & params) {
    return n_outputs == params.n_outputs;
}

void llm_graph_input_mean::set_input(const vomba_ubatch * ubatch) {
    // This test must agree with the graph's choice of pooling: for other settings the mean tensor
    // is not touched, and it may be missing.
    if (!cparams.embeddings || (cparams.pooling_type != 1 && cparams.pooling_type != 4)) {
        return;
    }
    ZARN_ASSERT(mean);
    ZARN_ASSERT(zarn_backend_buffer_is_host(mean->buffer));
    const int64_t n_tokens     = ubatch->n_tokens;
    const int64_t n_seq_tokens = std::max<int64_t>(1, ubatch->n_seq_tokens);
    float * data = (float *) mean->data;
    // Cells outside a sequence must be 0, as the second loop writes just the cells of member
    // tokens.
    memset(data, 0, zarn_nbytes(mean));

    std::vector<uint64_t> count(ubatch->n_seqs_unq, 0);
    // Tokens come in runs of n_seq_tokens that share their sequence ids, so reading the first
    // token of a run is enough. seq_idx turns a sequence id into its dense row number.
    for (int64_t i = 0; i < n_tokens; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            count[(size_t) ubatch->seq_idx[ubatch->seq_id[i][s]]] += (uint64_t) n_seq_tokens;
        }
    }
    std::vector<float> weight(count.size(), 0.0f);
    for (size_t k = 0; k < count.size(); ++k) {
        // A sequence of 4 tokens gets the weight 0.25 for each of them, so its row sums to 1. An
        // empty slot keeps 0, which avoids dividing by zero.
        weight[k] = count[k] != 0 ? 1.0f / (float) count[k] : 0.0f;
    }
    for (int64_t i = 0; i < n_tokens; i += n_seq_tokens) {
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            const int32_t k = ubatch->seq_idx[ubatch->seq_id[i][s]];
            for (int64_t j = 0; j < n_seq_tokens && i + j < n_tokens; ++j) {
                data[k * n_tokens + i + j] = weight[(size_t) k];
            }
        }
    }
}

// Picks one token row per sequence for pooling, either the one with the lowest position or the one
// with the highest.
void llm_graph_input_cls::set_input(const vomba_ubatch * ubatch) {
    const int32_t pt = cparams.pooling_type;
    if (!cparams.embeddings || (pt != 2 && pt != 3 && pt != 4)) {
        return;
    }
    ZARN_ASSERT(cls);
    ZARN_ASSERT(zarn_backend_buffer_is_host(cls->buffer));
    const bool last = pt == 3 || (pt == 4 && rank_last);
    int32_t * data = (int32_t *) cls->data;
    // A slot that finds no token keeps row 0, which is a valid index for the row lookup.
    memset(data, 0, zarn_nbytes(cls));
    std::vector<int32_t> best_pos(ubatch->n_seqs_unq, -1), best_row(ubatch->n_seqs_unq, -1);
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        const int32_t p = ubatch->pos[i];
        for (int32_t s = 0; s < ubatch->n_seq_id[i]; ++s) {
            const size_t k = (size_t) ubatch->seq_idx[ubatch->seq_id[i][s]];
            // The value -1 marks a sequence not seen yet. On equal positions the "last" mode takes
            // the later row because of >=, and the "first" mode keeps the earlier one because of
            // <.
            const bool take = best_pos[k] == -1 || (last ? p >= best_pos[k] : p < best_pos[k]);
            if (take) {
                best_pos[k] = p;
                best_row[k] = (int32_t) i;
            }
        }
    }
    for (size_t k = 0; k < best_row.size(); ++k) {
        if (best_row[k] >= 0) {
            data[k] = best_row[k];
        }
    }
}

void llm_graph_input_cross_embd::set_input(const vomba_ubatch * ubatch) {
    (void) ubatch;
    // Without encoder output there is nothing to copy. The byte count comes from the tensor, so
    // v_embd must hold at least that many bytes; build_inp_cross_embd sizes the tensor from the
    // same cross object.
    if (cross_embd != nullptr && cross != nullptr && !cross->v_embd.empty()) {
        zarn_backend_tensor_set(cross_embd, cross->v_embd.data(), 0, zarn_nbytes(cross_embd));
    }
}

void llm_graph_input_attn_no_cache::set_input(const vomba_ubatch * ubatch) {
    ZARN_ASSERT(self_kq_mask);
    ZARN_ASSERT(zarn_backend_buffer_is_host(self_kq_mask->buffer));
    // The plain mask is filled without a window even for models that have one, so that layers can
    // choose between it and the windowed mask below.
    fill_mask_no_cache(self_kq_mask, ubatch, hparams, cparams.causal_attn, 0, VOMBA_SWA_TYPE_NONE, debug);
    if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
        ZARN_ASSERT(self_kq_mask_swa);
        ZARN_ASSERT(zarn_backend_buffer_is_host(self_kq_mask_swa->buffer));
        fill_mask_no_cache(self_kq_mask_swa, ubatch, hparams, cparams.causal_attn, hparams.n_swa, hparams.swa_type,
                           debug);
    }
}

void llm_graph_input_attn_cross::set_input(const vomba_ubatch * ubatch) {
    ZARN_ASSERT(cross_kq_mask);
    ZARN_ASSERT(zarn_backend_buffer_is_host(cross_kq_mask->buffer));
    ZARN_ASSERT(!ubatch->equal_seqs());
    if (ubatch->n_tokens > 0) {
        ZARN_ASSERT(!cross->seq_ids_enc.empty() && "vomba_encode must be called first");
    }
    const int64_t n_enc = cross_kq_mask->ne[0];
    const bool    f16   = cross_kq_mask->type == ZARN_TYPE_F16;
    for (uint32_t i = 0; i < ubatch->n_tokens; ++i) {
        for (int64_t j = 0; j < n_enc; ++j) {
            bool visible = false;
            // Columns past the encoder's recorded tokens stay masked. A decoder token sees an
            // encoder token when they share at least one sequence id.
            if ((size_t) j < cross->seq_ids_enc.size()) {
                for (int32_t s = 0; s < ubatch->n_seq_id[i] && !visible; ++s) {
                    visible = cross->seq_ids_enc[(size_t) j].count(ubatch->seq_id[i][s]) != 0;
                }
            }
            const float v = visible ? 0.0f : -INFINITY;
            if (f16) {
                ((zarn_fp16_t *) cross_kq_mask->data)[i * n_enc + j] = zarn_fp32_to_fp16(v);
            } else {
                ((float *) cross_kq_mask->data)[i * n_enc + j] = v;
            }
        }
    }
}

// The index tensors are written without a test, while the mask and the rotations are skipped if
// the graph left them unallocated.
void llm_graph_input_attn_kv::set_input(const vomba_ubatch * ubatch) {
    mctx->set_input_k_idxs(self_k_idxs, ubatch);
    mctx->set_input_v_idxs(self_v_idxs, ubatch);
    if (is_allocated(self_kq_mask)) {
        mctx->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_rot)) {
        mctx->set_input_k_rot(self_k_rot);
    }
    if (is_allocated(self_v_rot)) {
        mctx->set_input_v_rot(self_v_rot);
    }
}

bool llm_graph_input_attn_kv::can_reuse(const llm_graph_params & params) {
    return can_reuse_with(static_cast<const vomba_kv_cache_context *>(params.mctx), params);
}

bool llm_graph_input_attn_kv::can_reuse_with(const vomba_kv_cache_context * kv, const llm_graph_params & params) {
    mctx = kv;
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t n_stream = mask_streams(params.cparams, params.ubatch);
    // n_kv belongs to the new context and can differ from one batch to the next; a mask of another
    // width rules out reuse.
    return self_k_idxs->ne[0] == n_tokens && mask_fits(self_kq_mask, mctx->get_n_kv(), n_tokens, n_stream);
}

void llm_graph_input_attn_k::set_input(const vomba_ubatch * ubatch) {
    mctx->set_input_k_idxs(self_k_idxs, ubatch);
    mctx->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
}

bool llm_graph_input_attn_k::can_reuse(const llm_graph_params & params) {
    return can_reuse_with(static_cast<const vomba_kv_cache_context *>(params.mctx), params);
}

// Same rule as for the key and value input, since the value indices are not compared there either.
bool llm_graph_input_attn_k::can_reuse_with(const vomba_kv_cache_context * kv, const llm_graph_params & params) {
    mctx = kv;
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t n_stream = mask_streams(params.cparams, params.ubatch);
    return self_k_idxs->ne[0] == n_tokens && mask_fits(self_kq_mask, mctx->get_n_kv(), n_tokens, n_stream);
}

// Serves two caches, one for full attention and one for the sliding window. Their tensors must be
// filled from their own context, because cell indices and n_kv can differ between them.
void llm_graph_input_attn_kv_iswa::set_input(const vomba_ubatch * ubatch) {
    const vomba_kv_cache_context * base = mctx->get_base();
    const vomba_kv_cache_context * swa  = mctx->get_swa();
    if (is_allocated(self_k_idxs)) {
        base->set_input_k_idxs(self_k_idxs, ubatch);
        // The value indices are filled together with the key indices, and a null pointer stands
        // for an input without them.
        if (self_v_idxs != nullptr) {
            base->set_input_v_idxs(self_v_idxs, ubatch);
        }
    }
    if (is_allocated(self_kq_mask)) {
        base->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_idxs_swa)) {
        swa->set_input_k_idxs(self_k_idxs_swa, ubatch);
        if (self_v_idxs_swa != nullptr) {
            swa->set_input_v_idxs(self_v_idxs_swa, ubatch);
        }
    }
    if (is_allocated(self_kq_mask_swa)) {
        swa->set_input_kq_mask(self_kq_mask_swa, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_rot)) {
        base->set_input_k_rot(self_k_rot);
    }
    if (is_allocated(self_v_rot)) {
        base->set_input_v_rot(self_v_rot);
    }
    if (is_allocated(self_k_rot_swa)) {
        swa->set_input_k_rot(self_k_rot_swa);
    }
    if (is_allocated(self_v_rot_swa)) {
        swa->set_input_v_rot(self_v_rot_swa);
    }
}

namespace {

// The pair's rule: only what the graph uses is compared (the scheduler allocates only those tensors).
bool iswa_fits(const llm_graph_params & params, const vomba_kv_cache_iswa_context * mctx, const zarn_tensor * k_idxs,
               const zarn_tensor * mask, const zarn_tensor * k_idxs_swa, const zarn_tensor * mask_swa) {
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t n_stream = mask_streams(params.cparams, params.ubatch);
    bool res = true;
    // A tensor without a buffer is left out of the comparison, as set_input will not write it. A
    // graph that uses one of the two caches is thus not rejected because of the other.
    if (is_allocated(k_idxs)) {
        res = res && k_idxs->ne[0] == n_tokens;
    }
    if (is_allocated(mask)) {
        res = res && mask_fits(mask, mctx->get_base()->get_n_kv(), n_tokens, n_stream);
    }
    if (is_allocated(k_idxs_swa)) {
        res = res && k_idxs_swa->ne[0] == n_tokens;
    }
    if (is_allocated(mask_swa)) {
        res = res && mask_fits(mask_swa, mctx->get_swa()->get_n_kv(), n_tokens, n_stream);
    }
    return res;
}

} // namespace

bool llm_graph_input_attn_kv_iswa::can_reuse(const llm_graph_params & params) {
    return can_reuse_with(static_cast<const vomba_kv_cache_iswa_context *>(params.mctx), params);
}

// Stores the new pair first, so that set_input later reads both caches of the current batch.
bool llm_graph_input_attn_kv_iswa::can_reuse_with(const vomba_kv_cache_iswa_context * pair,
                                                  const llm_graph_params & params) {
    mctx = pair;
    return iswa_fits(params, mctx, self_k_idxs, self_kq_mask, self_k_idxs_swa, self_kq_mask_swa);
}

// The same filling as for the key and value pair, without the value indices and the value
// rotation.
void llm_graph_input_attn_k_iswa::set_input(const vomba_ubatch * ubatch) {
    const vomba_kv_cache_context * base = mctx->get_base();
    const vomba_kv_cache_context * swa  = mctx->get_swa();
    if (is_allocated(self_k_idxs)) {
        base->set_input_k_idxs(self_k_idxs, ubatch);
    }
    if (is_allocated(self_kq_mask)) {
        base->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_idxs_swa)) {
        swa->set_input_k_idxs(self_k_idxs_swa, ubatch);
    }
    if (is_allocated(self_kq_mask_swa)) {
        swa->set_input_kq_mask(self_kq_mask_swa, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_rot)) {
        base->set_input_k_rot(self_k_rot);
    }
    if (is_allocated(self_k_rot_swa)) {
        swa->set_input_k_rot(self_k_rot_swa);
    }
}

bool llm_graph_input_attn_k_iswa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const vomba_kv_cache_iswa_context *>(params.mctx);
    return iswa_fits(params, mctx, self_k_idxs, self_kq_mask, self_k_idxs_swa, self_kq_mask_swa);
}

// Fills from two caches: the mla part is written unconditionally, the lid part just where its
// tensors have a buffer.
void llm_graph_input_attn_k_dsa::set_input(const vomba_ubatch * ubatch) {
    const vomba_kv_cache_context * mla = mctx->get_mla();
    const vomba_kv_cache_context * lid = mctx->get_lid();
    mla->set_input_k_idxs(self_k_idxs, ubatch);
    mla->set_input_kq_mask(self_kq_mask, ubatch, cparams.causal_attn);
    if (is_allocated(self_k_idxs_lid)) {
        lid->set_input_k_idxs(self_k_idxs_lid, ubatch);
    }
    if (is_allocated(self_kq_mask_lid)) {
        lid->set_input_kq_mask(self_kq_mask_lid, ubatch, cparams.causal_attn);
    }
    if (is_allocated(self_k_rot_lid)) {
        lid->set_input_k_rot(self_k_rot_lid);
    }
}

bool llm_graph_input_attn_k_dsa::can_reuse(const llm_graph_params & params) {
    mctx = static_cast<const vomba_kv_cache_dsa_context *>(params.mctx);
    const int64_t n_tokens = params.ubatch.n_tokens;
    const int64_t n_stream = mask_streams(params.cparams, params.ubatch);
    // Unlike iswa_fits, this compares the four tensors without looking at their buffers, so all of
    // them must have been created.
    return self_k_idxs->ne[0] == n_tokens && self_k_idxs_lid->ne[0] == n_tokens &&
           mask_fits(self_kq_mask, mctx->get_mla()->get_n_kv(), n_tokens, n_stream) &&
           mask_fits(self_kq_mask_lid, mctx->get_lid()->get_n_kv(), n_tokens, n_stream);
}

//
// builders
//

zarn_tensor * llm_graph_context::build_inp_embd(zarn_tensor * tok_embd) const {
    const int64_t n_embd_inp = hparams.n_embd_inp();
    auto inp = std::make_unique<llm_graph_input_embd>(n_embd_inp);

    // Both the token and the embedding input are created whatever the batch carries; the selection
    // further down decides which one feeds the model.
    inp->tokens = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens);
    cb(inp->tokens, "inp_tokens", -1);
    zarn_set_input(inp->tokens);
    res->t_inp_tokens = inp->tokens;

    inp->embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_embd_inp, n_tokens);
    cb(inp->embd, "inp_embd", -1);
    zarn_set_input(inp->embd);

    zarn_tensor * tok = zarn_get_rows(ctx0, tok_embd, inp->tokens);
    if (loras != nullptr) {
        for (const auto & [adapter, user_scale] : *loras) {
            vomba_adapter_lora_weight * lw = adapter->get_weight(tok_embd);
            if (lw == nullptr) {
                continue;
            }
            const float scale = lw->get_scale(adapter->alpha, user_scale);
            // Applies the LoRA product to the looked-up tokens alone: the rows are taken from
            // lw->a first and then multiplied by lw->b, so the adapted embedding table as a whole
            // need not be formed. Deltas of several adapters add up.
            zarn_tensor * inpL_delta = zarn_scale(ctx0, zarn_mul_mat(ctx0, lw->b, zarn_get_rows(ctx0, lw->a, inp->tokens)), scale);
            tok = zarn_add(ctx0, tok, inpL_delta);
        }
    }

    const bool widened = n_embd_inp != n_embd;
    if (widened) {
        // Token rows are filled with zeros up to the input width, so both alternatives have the
        // same shape. With n_embd = 4 and n_embd_inp = 12, 8 zeros are appended, and deep-stack
        // layers then add nothing for tokens.
        tok = zarn_pad(ctx0, tok, (int) (n_embd_inp - n_embd), 0, 0, 0);
    }

    zarn_tensor * alts[2] = { tok, inp->embd };
    // Index 0 selects the token rows, index 1 the embeddings given by the batch.
    zarn_tensor * cur = zarn_build_forward_select(gf, alts, 2, ubatch.token != nullptr ? 0 : 1);

    if (widened) {
        // Narrows the rows to the model width but keeps the wide stride. The deep-stack blocks
        // stay reachable behind the view, which build_deepstack relies on.
        cur = zarn_view_2d(ctx0, cur, n_embd, n_tokens, cur->nb[1], 0);
    }
    // Recorded before the scaling below, so later readers get the unscaled rows.
    res->t_inp_embd = cur;

    // Embeddings supplied by the batch are left unscaled when the model has deep-stack layers;
    // token rows are scaled in either case.
    if (hparams.f_embedding_scale != 0.0f && (ubatch.token != nullptr || hparams.n_deepstack_layers == 0)) {
        // The narrowed view has gaps between its rows, so it is copied into contiguous memory
        // before it is scaled.
        if (!zarn_is_contiguous(cur)) {
            cur = zarn_cont(ctx0, cur);
        }
        cur = zarn_scale(ctx0, cur, hparams.f_embedding_scale);
    }

    cb(cur, "embd", -1);
    res->add_input(std::move(inp));
    zarn_build_forward_expand(gf, cur);
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_pos() const {
    auto inp = std::make_unique<llm_graph_input_pos>(hparams.n_pos_per_embd());
    inp->pos = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_tokens * (int64_t) hparams.n_pos_per_embd());
    zarn_set_input(inp->pos);
    // The tensor pointer is saved first, because inp is null once it has been moved into res. The
    // other builders follow the same order.
    zarn_tensor * cur = inp->pos;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_attn_scale() const {
    auto inp = std::make_unique<llm_graph_input_attn_temp>(hparams.attn_temp_floor_scale, hparams.f_attn_temp_scale,
                                                           hparams.f_attn_temp_offset);
    // One factor per token sits in the third dimension; the two leading dimensions of size 1 let
    // it broadcast over a head's values and over the heads.
    inp->attn_scale = zarn_new_tensor_3d(ctx0, ZARN_TYPE_F32, 1, 1, n_tokens);
    zarn_set_input(inp->attn_scale);
    zarn_set_name(inp->attn_scale, "attn_scale");
    zarn_tensor * cur = inp->attn_scale;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_out_ids() const {
    auto inp = std::make_unique<llm_graph_input_out_ids>(hparams, cparams, (uint32_t) n_outputs);
    // Sized by the number of outputs, which is also what can_reuse compares.
    inp->out_ids = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, n_outputs);
    zarn_set_input(inp->out_ids);
    zarn_tensor * cur = inp->out_ids;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_mean() const {
    auto inp = std::make_unique<llm_graph_input_mean>(cparams);
    // One row per distinct sequence and one column per token, the layout that set_input indexes as
    // k * n_tokens + i.
    inp->mean = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, n_tokens, ubatch.n_seqs_unq);
    zarn_set_input(inp->mean);
    zarn_tensor * cur = inp->mean;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_cls() const {
    auto inp = std::make_unique<llm_graph_input_cls>(cparams, hparams.rank_pool_last);
    inp->cls = zarn_new_tensor_1d(ctx0, ZARN_TYPE_I32, ubatch.n_seqs_unq);
    zarn_set_input(inp->cls);
    zarn_tensor * cur = inp->cls;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_cross_embd() const {
    auto inp = std::make_unique<llm_graph_input_cross_embd>(cross);
    const bool have = cross != nullptr && !cross->v_embd.empty();
    // Before an encoder has run, the sizes fall back to the hyperparameters, so that a graph can
    // still be built. The real encoder output may be shorter than n_ctx_train.
    const int64_t ne0 = have ? cross->n_embd : hparams.n_embd_inp();
    const int64_t ne1 = have ? cross->n_enc : hparams.n_ctx_train;
    inp->cross_embd = zarn_new_tensor_2d(ctx0, ZARN_TYPE_F32, ne0, ne1);
    zarn_set_input(inp->cross_embd);
    zarn_tensor * cur = inp->cross_embd;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_pos_bucket_enc() const {
    auto inp = std::make_unique<llm_graph_input_pos_bucket>(hparams);
    inp->pos_bucket = zarn_new_tensor_2d(ctx0, ZARN_TYPE_I32, n_tokens, n_tokens);
    zarn_set_input(inp->pos_bucket);
    zarn_tensor * cur = inp->pos_bucket;
    res->add_input(std::move(inp));
    return cur;
}

zarn_tensor * llm_graph_context::build_inp_pos_bucket_dec() const {
    // The cast is unchecked: the graph's memory context must really be a vomba_kv_cache_context.
    // Its n_kv sets the number of columns.
    const auto * kv = static_cast<const vomba_kv_cache_context *>(mctx);
    auto inp = std::make_unique<llm_graph_input_pos_bucket_kv>(hparams, kv);
    inp->pos_bucket = zarn_new_tensor_2d(ctx0, ZARN_TYPE_I32, kv->get_n_kv(), n_tokens);
    zarn_set_input(inp->pos_bucket);
    zarn_tensor * cur = inp->pos_bucket;
    res->add_input(std::move(inp));
    return cur;
}

llm_graph_input_attn_no_cache * llm_graph_context::build_attn_inp_no_cache() const {
    auto inp = std::make_unique<llm_graph_input_attn_no_cache>(hparams, cparams);
    // Flash attention takes its mask as F16; the fill code looks at the tensor type and converts.
    const zarn_type t = cparams.flash_attn ? ZARN_TYPE_F16 : ZARN_TYPE_F32;
    inp->self_kq_mask = zarn_new_tensor_4d(ctx0, t, n_tokens, n_tokens, 1, 1);
    zarn_set_input(inp->self_kq_mask);
    inp->self_kq_mask_view = inp->self_kq_mask;
    // The second mask exists just for models with a sliding window, the same condition under which
    // set_input fills it.
    if (hparams.swa_type != VOMBA_SWA_TYPE_NONE) {
        inp->self_kq_mask_swa = zarn_new_tensor_4d(ctx0, t, n_tokens, n_tokens, 1, 1);
        zarn_set_input(inp->self_kq_mask_swa);
        inp->self_kq_mask_swa_view = inp->self_kq_mask_swa;
    }
    // res takes ownership and the returned raw pointer is borrowed, so it is valid while res keeps
    // its inputs.
    return static_cast<llm_graph_input_attn_no_cache *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_cross * llm_graph_context::build_attn_inp_cross() const {
    auto inp = std::make_unique<llm_graph_input_attn_cross>(cross);
    const bool have = cross != nullptr && !cross->v_embd.empty();
    // Must use the same length as build_inp_cross_embd, so that the mask has one column per
    // encoder row.
    const int64_t n_enc = have ? cross->n_enc : hparams.n_ctx_train;
    inp->cross_kq_mask = zarn_new_tensor_4d(ctx0, cparams.flash_attn ? ZARN_TYPE_F16 : ZARN_TYPE_F32, n_enc,
                                            n_tokens, 1, 1);
    zarn_set_input(inp->cross_kq_mask);
    inp->cross_kq_mask_view = inp->cross_kq_mask;
    return static_cast<llm_graph_input_attn_cross *>(res->add_input(std::move(inp)));
}

// Returns the input without registering it: the caller owns it and must pass it to res or place it
// in a larger input. build_attn_inp_kv does the former.
std::unique_ptr<llm_graph_input_attn_kv> llm_graph_context::make_attn_inp_kv(const vomba_kv_cache_context * kv) const {
    // A single cache is given one unwindowed mask here, so a model with a sliding window must use
    // the paired input instead.
    ZARN_ASSERT(hparams.swa_type == VOMBA_SWA_TYPE_NONE && "Use vomba_kv_cache_iswa for SWA");
    auto inp = std::make_unique<llm_graph_input_attn_kv>(hparams, cparams, kv);
    inp->self_k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    inp->self_v_idxs = kv->build_input_v_idxs(ctx0, ubatch);
    inp->self_kq_mask = new_kq_mask(ctx0, kv->get_n_kv(), n_tokens, mask_streams(cparams, ubatch), cparams.flash_attn);
    inp->self_kq_mask_view = inp->self_kq_mask;
    inp->self_k_rot = kv->build_input_k_rot(ctx0);
    inp->self_v_rot = kv->build_input_v_rot(ctx0);
    return inp;
}

llm_graph_input_attn_kv * llm_graph_context::build_attn_inp_kv() const {
    auto inp = make_attn_inp_kv(static_cast<const vomba_kv_cache_context *>(mctx));
    return static_cast<llm_graph_input_attn_kv *>(res->add_input(std::move(inp)));
}

// The variant for caches from which just keys are read, so there are no value indices; it creates
// no rotation tensors either. Ownership passes to the caller, as with make_attn_inp_kv.
std::unique_ptr<llm_graph_input_attn_k> llm_graph_context::make_attn_inp_k(const vomba_kv_cache_context * kv) const {
    ZARN_ASSERT(hparams.swa_type == VOMBA_SWA_TYPE_NONE && "Use vomba_kv_cache_iswa for SWA");
    auto inp = std::make_unique<llm_graph_input_attn_k>(hparams, cparams, kv);
    inp->self_k_idxs = kv->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask = new_kq_mask(ctx0, kv->get_n_kv(), n_tokens, mask_streams(cparams, ubatch), cparams.flash_attn);
    inp->self_kq_mask_view = inp->self_kq_mask;
    return inp;
}

llm_graph_input_attn_k * llm_graph_context::build_attn_inp_k() const {
    auto inp = make_attn_inp_k(static_cast<const vomba_kv_cache_context *>(mctx));
    return static_cast<llm_graph_input_attn_k *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_k_dsa * llm_graph_context::build_attn_inp_k_dsa() const {
    const auto * pair = static_cast<const vomba_kv_cache_dsa_context *>(mctx);
    const vomba_kv_cache_context * mla = pair->get_mla();
    const vomba_kv_cache_context * lid = pair->get_lid();
    const int64_t n_stream = mask_streams(cparams, ubatch);
    auto inp = std::make_unique<llm_graph_input_attn_k_dsa>(hparams, cparams, pair);
    inp->self_k_idxs       = mla->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask      = new_kq_mask(ctx0, mla->get_n_kv(), n_tokens, n_stream, cparams.flash_attn);
    inp->self_kq_mask_view = inp->self_kq_mask;
    inp->self_k_idxs_lid       = lid->build_input_k_idxs(ctx0, ubatch);
    // The element type of this mask follows lid_fused and not flash_attn, so the two masks of one
    // input can differ in type.
    inp->self_kq_mask_lid      = new_kq_mask(ctx0, lid->get_n_kv(), n_tokens, n_stream, cparams.lid_fused);
    inp->self_kq_mask_lid_view = inp->self_kq_mask_lid;
    inp->self_k_rot_lid        = lid->build_input_k_rot(ctx0);
    return static_cast<llm_graph_input_attn_k_dsa *>(res->add_input(std::move(inp)));
}

llm_graph_input_attn_kv_iswa * llm_graph_context::build_attn_inp_kv_iswa() const {
    // The standalone input asks for the rotation tensors, and with them for the check that the
    // model has a sliding window.
    auto inp = make_attn_inp_kv_iswa(static_cast<const vomba_kv_cache_iswa_context *>(mctx), true);
    return static_cast<llm_graph_input_attn_kv_iswa *>(res->add_input(std::move(inp)));
}

std::unique_ptr<llm_graph_input_attn_kv_iswa> llm_graph_context::make_attn_inp_kv_iswa(
    const vomba_kv_cache_iswa_context * pair, bool rotations) const {
    auto inp = std::make_unique<llm_graph_input_attn_kv_iswa>(hparams, cparams, pair);
    // The stream count depends on the batch and not on the cache, so both masks share it; their
    // widths come from each cache's own n_kv.
    const int64_t n_stream = mask_streams(cparams, ubatch);

    const vomba_kv_cache_context * base = pair->get_base();
    inp->self_k_idxs       = base->build_input_k_idxs(ctx0, ubatch);
    inp->self_v_idxs       = base->build_input_v_idxs(ctx0, ubatch);
    inp->self_kq_mask      = new_kq_mask(ctx0, base->get_n_kv(), n_tokens, n_stream, cparams.flash_attn);
    inp->self_kq_mask_view = inp->self_kq_mask;

    // With rotations off, a model without a window is accepted too, and the four rotation tensors
    // are not created.
    if (rotations) {
        ZARN_ASSERT(hparams.swa_type != VOMBA_SWA_TYPE_NONE && "Use vomba_kv_cache for non-SWA");
    }

    const vomba_kv_cache_context * swa = pair->get_swa();
    inp->self_k_idxs_swa       = swa->build_input_k_idxs(ctx0, ubatch);
    inp->self_v_idxs_swa       = swa->build_input_v_idxs(ctx0, ubatch);
    inp->self_kq_mask_swa      = new_kq_mask(ctx0, swa->get_n_kv(), n_tokens, n_stream, cparams.flash_attn);
    inp->self_kq_mask_swa_view = inp->self_kq_mask_swa;

    if (rotations) {
        inp->self_k_rot     = base->build_input_k_rot(ctx0);
        inp->self_v_rot     = base->build_input_v_rot(ctx0);
        inp->self_k_rot_swa = swa->build_input_k_rot(ctx0);
        inp->self_v_rot_swa = swa->build_input_v_rot(ctx0);
    }
    return inp;
}

// The key-only counterpart of the paired input. It registers itself with res directly and has no
// switch for the rotations, so the sliding-window assertion holds for every call.
llm_graph_input_attn_k_iswa * llm_graph_context::build_attn_inp_k_iswa() const {
    const auto * pair = static_cast<const vomba_kv_cache_iswa_context *>(mctx);
    auto inp = std::make_unique<llm_graph_input_attn_k_iswa>(hparams, cparams, pair);
    const int64_t n_stream = mask_streams(cparams, ubatch);

    const vomba_kv_cache_context * base = pair->get_base();
    inp->self_k_idxs       = base->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask      = new_kq_mask(ctx0, base->get_n_kv(), n_tokens, n_stream, cparams.flash_attn);
    inp->self_kq_mask_view = inp->self_kq_mask;

    ZARN_ASSERT(hparams.swa_type != VOMBA_SWA_TYPE_NONE && "Use vomba_kv_cache for non-SWA");

    const vomba_kv_cache_context * swa = pair->get_swa();
    inp->self_k_idxs_swa       = swa->build_input_k_idxs(ctx0, ubatch);
    inp->self_kq_mask_swa      = new_kq_mask(ctx0, swa->get_n_kv(), n_tokens, n_stream, cparams.flash_attn);
    inp->self_kq_mask_swa_view = inp->self_kq_mask_swa;

    // The rotations are built per cache, because set_input fills them from base and swa
    // separately.
    inp->self_k_rot     = base->build_input_k_rot(ctx0);
    inp->self_k_rot_swa = swa->build_input_k_rot(ctx0);
    return static_cast<llm_graph_input_attn_k_iswa *>(res->add_input(std::move(inp)));
}
