// Converts a model file tensor by tensor into a chosen storage type and writes the result as one
// file or as shards. A first pass names each output tensor, settles its type from name, shape,
// layer position and caller overrides, and registers it in a shard's metadata; a second pass
// loads, dequantizes, quantizes and writes the data. The type rules share one state object whose
// running counters advance as tensors are asked about, so the answers depend on the order of the
// calls. The same rules can be asked for types alone through the vomba_quant_* functions, with no
// file written. Output goes to temporary files that take their final names at the end of a
// successful run.
#define ZARN_FILE "src/vomba-quant"
// The quantizer: which tensors are converted and to what, and the run that reads, converts and
// writes them shard by shard.

#include "vomba-quant.h"

#include "vomba-arch.h"
#include "vomba-impl.h"
#include "vomba-model-loader.h"
#include "vomba-model.h"

#include "vorf.h"
#include "zarn.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The category is worked out once from the tensor's name and then carried as an int32_t through
// the type functions, which cast it back. The type rules switch on it instead of searching the
// name again.
enum tensor_category : int32_t {
    TENSOR_CATEGORY_TOKEN_EMBD  = 0,
    TENSOR_CATEGORY_ATTN_Q      = 1,
    TENSOR_CATEGORY_ATTN_V      = 2,
    TENSOR_CATEGORY_ATTN_K      = 3,
    TENSOR_CATEGORY_ATTN_QKV    = 4,
    TENSOR_CATEGORY_ATTN_KV_B   = 5,
    TENSOR_CATEGORY_ATTN_OUTPUT = 6,
    TENSOR_CATEGORY_FFN_UP      = 7,
    TENSOR_CATEGORY_FFN_GATE    = 8,
    TENSOR_CATEGORY_FFN_DOWN    = 9,
    TENSOR_CATEGORY_OUTPUT      = 10,
    TENSOR_CATEGORY_OTHER       = 11,
};

// What the first pass of the run decides about one output tensor, for the second pass to carry
// out. The vector of these runs parallel to the tensor list, so index i means the same tensor in
// both.
struct tensor_metadata {
    std::string     name;
    // ZARN_TYPE_COUNT is one past the last real type and stands for "not set" here as in the
    // parameters, which is why such values are tested with a less-than against it.
    zarn_type       target_type = ZARN_TYPE_COUNT;
    tensor_category category    = TENSOR_CATEGORY_OTHER;
    // The name to look up in the importance data. It differs from name when layers were pruned,
    // because the data is keyed by the block numbers of the input.
    std::string     imatrix_name;
    bool            allows_quantization = false;
    bool            requires_imatrix    = false;
};

bool contains(const std::string & s, const char * part) {
    return s.find(part) != std::string::npos;
}

bool ends_with(const std::string & s, const char * suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool is_token_embd_name(const std::string & name) {
    return name == "token_embd.weight" || name == "per_layer_token_embd.weight";
}

// The two exact comparisons come first and the rest are substring searches, so
// blk.0.attn_output.weight is not taken for the output matrix. The ffn patterns leave out the
// suffix and so also match longer names: ffn_gate_inp.weight gets the gate category here, and
// tensor_allows_quantization is what keeps it from being converted.
tensor_category tensor_get_category(const std::string & name) {
    if (name == "output.weight")                  return TENSOR_CATEGORY_OUTPUT;
    if (is_token_embd_name(name))                 return TENSOR_CATEGORY_TOKEN_EMBD;
    if (contains(name, "attn_qkv.weight"))        return TENSOR_CATEGORY_ATTN_QKV;
    if (contains(name, "attn_kv_b.weight"))       return TENSOR_CATEGORY_ATTN_KV_B;
    if (contains(name, "attn_v.weight"))          return TENSOR_CATEGORY_ATTN_V;
    if (contains(name, "attn_k.weight"))          return TENSOR_CATEGORY_ATTN_K;
    if (contains(name, "attn_q.weight"))          return TENSOR_CATEGORY_ATTN_Q;
    if (contains(name, "attn_output.weight"))     return TENSOR_CATEGORY_ATTN_OUTPUT;
    if (contains(name, "ffn_up"))                 return TENSOR_CATEGORY_FFN_UP;
    if (contains(name, "ffn_gate"))               return TENSOR_CATEGORY_FFN_GATE;
    if (contains(name, "ffn_down"))               return TENSOR_CATEGORY_FFN_DOWN;
    return TENSOR_CATEGORY_OTHER;
}

// Fused tensors that contain the value projection count as value tensors, both when
// init_quantize_state_counters totals them and when the rules pick a type. Both places must use
// the same test, or the running index and the total would drift apart.
bool category_is_attn_v(tensor_category c) {
    return c == TENSOR_CATEGORY_ATTN_V || c == TENSOR_CATEGORY_ATTN_QKV || c == TENSOR_CATEGORY_ATTN_KV_B;
}

// The lattice-grid formats: their point tables are not part of this system, so nothing is made in them.
bool is_grid_type(zarn_type t) {
    switch (t) {
        case ZARN_TYPE_IQ2_XXS: case ZARN_TYPE_IQ2_XS: case ZARN_TYPE_IQ2_S: case ZARN_TYPE_IQ3_XXS:
        case ZARN_TYPE_IQ3_S:   case ZARN_TYPE_IQ1_S:  case ZARN_TYPE_IQ1_M:
            return true;
        default:
            return false;
    }
}

// The types the row quantizer writes (plain floats included).
bool can_quantize_to(zarn_type t) {
    // The unsigned cast turns a negative value into a huge one, so one comparison rejects both
    // ends of the range before the type is used to look up a name or a block size.
    if ((unsigned) t >= ZARN_TYPE_COUNT || zarn_type_name(t) == nullptr || zarn_blck_size(t) <= 0 || is_grid_type(t)) {
        return false;
    }
    switch (t) {
        case ZARN_TYPE_Q8_1: case ZARN_TYPE_Q8_K: case ZARN_TYPE_I8: case ZARN_TYPE_I16:
        case ZARN_TYPE_I32:  case ZARN_TYPE_I64:  case ZARN_TYPE_F64:
            return false;
        default:
            return true;
    }
}

// The types whose quantizer cannot run without importance data.
bool quantizer_needs_imatrix(zarn_type t) {
    return t == ZARN_TYPE_IQ2_XXS || t == ZARN_TYPE_IQ2_XS || t == ZARN_TYPE_IQ1_S;
}

const char * type_name_or(zarn_type t) {
    const char * n = (unsigned) t < ZARN_TYPE_COUNT ? zarn_type_name(t) : nullptr;
    return n ? n : "none";
}

// The accepted numbers have gaps: 4 to 6, 33 to 35 and 39 are refused, as is anything negative or
// above 41. A new file type has to be admitted here and also be given a default type in
// vomba_ftype_get_default_type.
bool ftype_is_valid(int f) {
    return (f >= 0 && f <= 3) || (f >= 7 && f <= 32) || (f >= 36 && f <= 38) || f == 40 || f == 41;
}

} // namespace

// Carries the state of the type rules between calls. The model is held by reference and must
// outlive this object. The parameters are copied, but the pointers inside them still lead to the
// caller's arrays.
struct quantize_state_impl {
    const vomba_model &         model;
    vomba_model_quantize_params params;

    // The n_ values are totals and the i_ values count how many tensors of that kind the rules
    // have handled so far. Together they place a tensor in the model, for example the fifth of 32,
    // when the block number is not used.
    int32_t n_attn_v   = 0;
    int32_t n_ffn_down = 0;
    int32_t n_ffn_gate = 0;
    int32_t n_ffn_up   = 0;
    int32_t i_attn_v   = 0;
    int32_t i_ffn_down = 0;
    int32_t i_ffn_gate = 0;
    int32_t i_ffn_up   = 0;

    // Counts tensors whose row length did not fit the chosen type and which were given another
    // one; the run reports it at the end.
    int32_t fallback_count = 0;

    bool has_imatrix          = false;
    // Starts true and is cleared when an output.weight is seen. While true, the token embedding is
    // treated as the output matrix and gets that matrix's better type.
    bool token_embd_is_output = true;

    // Kept in the caller's order, because the first pattern that matches a name wins. They are
    // compiled once here, as building a regex for each tensor would be costly.
    std::vector<std::pair<std::regex, zarn_type>> type_patterns;

    // Throws std::regex_error for a pattern that does not compile.
    quantize_state_impl(const vomba_model & model, const vomba_model_quantize_params * params)
        : model(model), params(*params) {
        // Inside this constructor params is the pointer argument and not the member. The list ends
        // at an entry whose pattern is null.
        if (params->tensor_types) {
            for (const vomba_model_tensor_type * p = params->tensor_types; p->pattern != nullptr; ++p) {
                type_patterns.emplace_back(std::regex(p->pattern), p->type);
            }
        }
    }

    // Returns the counters and flags to their starting values but keeps the parameters and
    // compiled patterns, so one state can answer several independent requests.
    void reset() {
        n_attn_v = n_ffn_down = n_ffn_gate = n_ffn_up = 0;
        i_attn_v = i_ffn_down = i_ffn_gate = i_ffn_up = 0;
        fallback_count       = 0;
        has_imatrix          = false;
        token_embd_is_output = true;
    }
};

namespace {

// Decides whether a tensor may change type at all; a refusal means it is copied as it is. Copy
// mode, tensors with fewer than two dimensions and names not ending in "weight" are refused first,
// then a list of name parts, then the output matrix if the caller asked for that, and last two
// names that depend on the architecture.
bool tensor_allows_quantization(const vomba_model_quantize_params * params, llm_arch arch, const zarn_tensor * tensor) {
    if (params->only_copy || zarn_n_dims(tensor) < 2) {
        return false;
    }
    const std::string name = zarn_get_name(tensor);
    if (!ends_with(name, "weight")) {
        return false;
    }
    // These are matched anywhere in the name, so a short entry covers a whole family:
    // ".patch_embd" also matches a name such as v.patch_embd.weight. A new entry should be
    // specific enough not to catch ordinary weight matrices.
    static const char * const k_excluded[] = {
        "_norm.weight", "ffn_gate_inp.weight", "ffn_gate_tid2eid.weight", "altup", "laurel", "per_layer_model_proj",
        "ssm_conv1d", "shortconv.conv.weight", "indexer.k_proj.weight", "indexer.q_proj.weight",
        "time_mix_first.weight", "time_mix_w0.weight", "time_mix_w1.weight", "time_mix_w2.weight",
        "time_mix_v0.weight", "time_mix_v1.weight", "time_mix_v2.weight", "time_mix_a0.weight",
        "time_mix_a1.weight", "time_mix_a2.weight", "time_mix_g1.weight", "time_mix_g2.weight",
        "time_mix_decay_w1.weight", "time_mix_decay_w2.weight", "time_mix_lerp_fused.weight",
        "attn_rel_b.weight", ".position_embd", "sam.pos_embd", "sam.neck.", "sam.net_", ".rel_pos",
        ".patch_embd", ".patch_merger", "a.rvq.codebook", "mm.a.code_embd",
    };
    for (const char * part : k_excluded) {
        if (contains(name, part)) {
            return false;
        }
    }
    if (name == "output.weight" && !params->quantize_output_tensor) {
        return false;
    }
    const LLM_TN tn(arch);
    if (name == tn(LLM_TENSOR_POSITION_EMBD, "weight").str() || name == tn(LLM_TENSOR_TOKEN_TYPES, "weight").str()) {
        return false;
    }
    return true;
}

// Has to see the complete tensor list before the first type is asked for, since the rules compare
// a running index with these totals and need to know whether an output matrix exists. It adds to
// n_attn_v without clearing it, so the state must be fresh or reset.
void init_quantize_state_counters(quantize_state_impl & qs, std::vector<tensor_metadata> & metadata) {
    for (tensor_metadata & tm : metadata) {
        tm.category = tensor_get_category(tm.name);
        if (tm.category == TENSOR_CATEGORY_OUTPUT) {
            qs.token_embd_is_output = false;
        }
        if (category_is_attn_v(tm.category)) {
            ++qs.n_attn_v;
        }
    }
    const int32_t n_layer = (int32_t) qs.model.hparams.n_layer();
    // The feed-forward totals are the model's layer count and not a count of tensors, so that a
    // running index or a block number can be compared with them directly.
    qs.n_ffn_down = qs.n_ffn_gate = qs.n_ffn_up = n_layer;
}

// The layer of a tensor for the position rules: the running count, or with experts the block number.
std::pair<int, int> layer_position(const quantize_state_impl & qs, int i, int n, const std::string & name) {
    if (qs.model.hparams.n_expert > 1) {
        int il = -1;
        if (sscanf(name.c_str(), "blk.%d.", &il) != 1 || name.compare(0, 4, "blk.") != 0 ||
            name.find('.', 4) == std::string::npos) {
            throw std::runtime_error(vomba_format("Failed to determine layer for tensor %s", name.c_str()));
        }
        if (il < 0 || il >= n) {
            throw std::runtime_error(vomba_format("Bad layer %d for tensor %s. Must be in [0, %d)", il, name.c_str(), n));
        }
        i = il;
    }
    return { i, n };
}

// Picks the first eighth, the last eighth and every third layer between them. With n = 32 these
// are 0 to 3, 28 to 31, and 6, 9, 12 up to 27, sixteen layers in all. The first test has already
// handled i below n / 8, so the remainder is never taken of a negative number.
bool more_bits_layer(int i, int n) {
    return i < n / 8 || i >= 7 * n / 8 || (i - n / 8) % 3 == 2;
}

} // namespace

// Mixes types within one file type by going through numbered stages, where the first stage that
// applies returns. The order matters: the output matrix is settled before the mxfp4 and embedding
// rules can claim it. Branches that depend on position advance their counter just before
// returning, so each tensor must be asked about once and in model order.
static zarn_type vomba_tensor_get_type_impl(quantize_state_impl & qs, zarn_type new_type, const zarn_tensor * tensor,
                                     vomba_ftype ftype, int32_t category_i) {
    const tensor_category category = (tensor_category) category_i;
    const std::string name = zarn_get_name(tensor);
    const vomba_hparams & hp = qs.model.hparams;
    const bool parallel_block = qs.model.arch_quant_hint() == VOMBA_QUANT_HINT_PARALLEL_BLOCK;
    const uint32_t n_expert = hp.n_expert;
    // The ratio is read from layer 0 and applied to the whole model. A model with no layers gets
    // 0, which counts as no sharing in the tests against 4 below.
    const uint32_t n_gqa = hp.n_layer_all > 0 ? hp.n_gqa(0) : 0;
    // The file type's default, returned wherever no rule wants something else. It is a quantized
    // type here, because vomba_tensor_get_type returns plain float defaults before calling this
    // function.
    const zarn_type D = new_type;

    const bool low_bit = ftype == VOMBA_FTYPE_MOSTLY_IQ2_XXS || ftype == VOMBA_FTYPE_MOSTLY_IQ2_XS ||
                         ftype == VOMBA_FTYPE_MOSTLY_IQ1_S || ftype == VOMBA_FTYPE_MOSTLY_IQ2_S ||
                         ftype == VOMBA_FTYPE_MOSTLY_IQ2_M || ftype == VOMBA_FTYPE_MOSTLY_IQ1_M;
    const bool f_iq2s_or_m = ftype == VOMBA_FTYPE_MOSTLY_IQ2_S || ftype == VOMBA_FTYPE_MOSTLY_IQ2_M;

    // 1. the output matrix (also the token embedding when it doubles as it)
    if (category == TENSOR_CATEGORY_OUTPUT || (category == TENSOR_CATEGORY_TOKEN_EMBD && qs.token_embd_is_output)) {
        if (qs.params.output_tensor_type < ZARN_TYPE_COUNT) {
            return qs.params.output_tensor_type;
        }
        // A row that is not a whole number of the default type's blocks goes to Q8_0 at once, so
        // it does not reach the shape fallback in the caller with a type that cannot hold it.
        if (ftype == VOMBA_FTYPE_MOSTLY_MXFP4_MOE || parallel_block || tensor->ne[0] % zarn_blck_size(D) != 0) {
            return ZARN_TYPE_Q8_0;
        }
        if (low_bit || ftype == VOMBA_FTYPE_MOSTLY_IQ3_XXS) {
            return ZARN_TYPE_Q5_K;
        }
        // Q8_0 is kept as it is; other defaults get Q6_K here, so a Q4_K file still has a Q6_K
        // output matrix.
        return D == ZARN_TYPE_Q8_0 ? D : ZARN_TYPE_Q6_K;
    }

    // 2. experts in mxfp4, the rest in q8_0
    if (ftype == VOMBA_FTYPE_MOSTLY_MXFP4_MOE) {
        // A third dimension of 2 or more marks a stack of matrices, one per expert. Ordinary
        // two-dimensional matrices have 1 there and become Q8_0.
        return tensor->ne[2] >= 2 ? ZARN_TYPE_MXFP4 : ZARN_TYPE_Q8_0;
    }

    // 3. the token embedding
    if (category == TENSOR_CATEGORY_TOKEN_EMBD) {
        if (qs.params.token_embedding_type < ZARN_TYPE_COUNT) {
            return qs.params.token_embedding_type;
        }
        if (ftype == VOMBA_FTYPE_MOSTLY_IQ2_XXS || ftype == VOMBA_FTYPE_MOSTLY_IQ2_XS ||
            ftype == VOMBA_FTYPE_MOSTLY_IQ1_S || ftype == VOMBA_FTYPE_MOSTLY_IQ1_M) {
            return ZARN_TYPE_Q2_K;
        }
        if (f_iq2s_or_m || ftype == VOMBA_FTYPE_MOSTLY_IQ3_XXS) {
            return ZARN_TYPE_IQ3_S;
        }
        if (ftype == VOMBA_FTYPE_MOSTLY_TQ1_0 || ftype == VOMBA_FTYPE_MOSTLY_TQ2_0 || ftype == VOMBA_FTYPE_MOSTLY_Q2_0) {
            return ZARN_TYPE_Q4_K;
        }
        return D;
    }

    // 4. the very low-bit file types
    if (low_bit) {
        if (category_is_attn_v(category)) {
            zarn_type t;
            // Value tensors are small when several query heads share one value head, or next to
            // the experts of a mixture model, so a larger type adds little to the file.
            if (n_gqa >= 4 || n_expert >= 4) {
                t = ZARN_TYPE_Q4_K;
            } else {
                t = f_iq2s_or_m ? ZARN_TYPE_IQ3_S : ZARN_TYPE_Q2_K;
            }
            ++qs.i_attn_v;
            return t;
        }
        if (category == TENSOR_CATEGORY_ATTN_K && n_expert == 8) {
            return ZARN_TYPE_Q4_K;
        }
        if (category == TENSOR_CATEGORY_ATTN_OUTPUT) {
            if (n_expert == 8) return ZARN_TYPE_Q5_K;
            if (ftype == VOMBA_FTYPE_MOSTLY_IQ1_S || ftype == VOMBA_FTYPE_MOSTLY_IQ1_M) return ZARN_TYPE_IQ2_XXS;
            if (f_iq2s_or_m) return ZARN_TYPE_IQ3_S;
            return D;
        }
        if (category == TENSOR_CATEGORY_FFN_DOWN) {
            zarn_type t = D;
            // The first eighth of the feed-forward down matrices gets more bits. With 32 layers
            // that is counter values 0 to 3, and from 4 on the default is used.
            if (qs.i_ffn_down < qs.n_ffn_down / 8) {
                t = f_iq2s_or_m ? ZARN_TYPE_IQ3_S : ZARN_TYPE_Q2_K;
            }
            ++qs.i_ffn_down;
            return t;
        }
        return D;
    }

    // 5. every other file type, by category
    switch (category) {
        case TENSOR_CATEGORY_ATTN_K:
            if (n_expert == 8) {
                return ZARN_TYPE_Q8_0;
            }
            // Without eight experts, key tensors follow the same rules as query tensors.
            [[fallthrough]];
        case TENSOR_CATEGORY_ATTN_Q:
            if (ftype == VOMBA_FTYPE_MOSTLY_IQ3_XS)  return ZARN_TYPE_IQ3_XXS;
            if (ftype == VOMBA_FTYPE_MOSTLY_IQ3_XXS) return ZARN_TYPE_IQ2_S;
            return D;
        case TENSOR_CATEGORY_ATTN_OUTPUT:
            if (parallel_block) {
                return ftype == VOMBA_FTYPE_MOSTLY_Q3_K_L ? ZARN_TYPE_Q4_K : D;
            }
            if (n_expert == 8) {
                switch (ftype) {
                    case VOMBA_FTYPE_MOSTLY_Q2_K:   case VOMBA_FTYPE_MOSTLY_Q3_K_S: case VOMBA_FTYPE_MOSTLY_Q3_K_M:
                    case VOMBA_FTYPE_MOSTLY_Q4_K_S: case VOMBA_FTYPE_MOSTLY_Q4_K_M: case VOMBA_FTYPE_MOSTLY_IQ3_XS:
                    case VOMBA_FTYPE_MOSTLY_IQ3_XXS: case VOMBA_FTYPE_MOSTLY_IQ4_NL: case VOMBA_FTYPE_MOSTLY_IQ3_S:
                    case VOMBA_FTYPE_MOSTLY_IQ3_M:  case VOMBA_FTYPE_MOSTLY_IQ4_XS:
                        return ZARN_TYPE_Q5_K;
                    default:
                        return D;
                }
            }
            switch (ftype) {
                case VOMBA_FTYPE_MOSTLY_Q2_K:    return ZARN_TYPE_Q3_K;
                case VOMBA_FTYPE_MOSTLY_Q3_K_M:  return ZARN_TYPE_Q4_K;
                case VOMBA_FTYPE_MOSTLY_Q3_K_L:  return ZARN_TYPE_Q5_K;
                case VOMBA_FTYPE_MOSTLY_IQ3_XXS: return ZARN_TYPE_IQ3_S;
                case VOMBA_FTYPE_MOSTLY_IQ3_M:   return ZARN_TYPE_Q4_K;
                default:                         return D;
            }
        case TENSOR_CATEGORY_FFN_UP:
        case TENSOR_CATEGORY_FFN_GATE: {
            // Up and gate matrices share the rule but not the counter. The reference makes the
            // increment below reach the right one, so the two sequences stay independent even when
            // their tensors are interleaved.
            int32_t & counter = category == TENSOR_CATEGORY_FFN_UP ? qs.i_ffn_up : qs.i_ffn_gate;
            const int32_t count = category == TENSOR_CATEGORY_FFN_UP ? qs.n_ffn_up : qs.n_ffn_gate;
            const auto [i, n] = layer_position(qs, counter, count, name);
            zarn_type t = D;
            // Only the middle layers are lowered. With n = 32 positions 4 to 27 become IQ3_XXS,
            // while 0 to 3 and 28 to 31 keep the default.
            if (ftype == VOMBA_FTYPE_MOSTLY_IQ3_XS && i >= n / 8 && i < 7 * n / 8) {
                t = ZARN_TYPE_IQ3_XXS;
            }
            ++counter;
            return t;
        }
        case TENSOR_CATEGORY_FFN_DOWN: {
            const auto [i, n] = layer_position(qs, qs.i_ffn_down, qs.n_ffn_down, name);
            const bool early = i < n / 8;
            const bool more  = more_bits_layer(i, n);
            zarn_type t = D;
            // Set when the file type has no rule of its own in the switch, or has one that does
            // not apply to this layer. The chain after the switch then decides and ends in the
            // default type.
            bool general = false;
            switch (ftype) {
                case VOMBA_FTYPE_MOSTLY_Q2_K:
                    t = ZARN_TYPE_Q3_K;
                    break;
                case VOMBA_FTYPE_MOSTLY_Q2_K_S:
                    t = early ? ZARN_TYPE_Q4_K : D;
                    break;
                case VOMBA_FTYPE_MOSTLY_Q3_K_M:
                    // With 32 layers, 0 and 1 get Q5_K. The others get Q4_K, except that in a
                    // parallel-block model only the layers picked by more_bits_layer do and the
                    // rest stay at Q3_K.
                    if (i < n / 16) {
                        t = ZARN_TYPE_Q5_K;
                    } else if (!parallel_block || more) {
                        t = ZARN_TYPE_Q4_K;
                    } else {
                        t = ZARN_TYPE_Q3_K;
                    }
                    break;
                case VOMBA_FTYPE_MOSTLY_IQ3_M:
                    if (early || (n_expert == 8 && more)) {
                        t = ZARN_TYPE_Q4_K;
                    } else {
                        general = true;
                    }
                    break;
                case VOMBA_FTYPE_MOSTLY_Q3_K_L:
                    t = parallel_block ? ZARN_TYPE_Q4_K : ZARN_TYPE_Q5_K;
                    break;
                case VOMBA_FTYPE_MOSTLY_Q4_K_M:
                    if (parallel_block) {
                        t = i < n / 16 ? ZARN_TYPE_Q6_K : more ? ZARN_TYPE_Q5_K : ZARN_TYPE_Q4_K;
                    } else {
                        // For 32 layers this gives sixteen matrices Q6_K and sixteen the default
                        // Q4_K, by the pattern of more_bits_layer.
                        t = more ? ZARN_TYPE_Q6_K : D;
                    }
                    break;
                case VOMBA_FTYPE_MOSTLY_IQ3_XXS:
                    if (!qs.has_imatrix) {
                        t = early ? ZARN_TYPE_Q4_K : ZARN_TYPE_Q3_K;
                    } else {
                        general = true;
                    }
                    break;
                default:
                    general = true;
                    break;
            }
            // Early means the first n / 8 layers. Q5_K_M needs both of its branches: early layers
            // are raised outright, later ones only if more_bits_layer picks them. Q4_0 and Q5_0
            // move their early layers to Q4_1 and Q5_1 only when importance data is present,
            // whereas the IQ4 types raise theirs only when it is absent.
            if (general) {
                if (early && ftype == VOMBA_FTYPE_MOSTLY_Q4_K_S && !parallel_block) {
                    t = ZARN_TYPE_Q5_K;
                } else if (early && ftype == VOMBA_FTYPE_MOSTLY_Q5_K_M) {
                    t = ZARN_TYPE_Q6_K;
                } else if (early && (ftype == VOMBA_FTYPE_MOSTLY_IQ4_NL || ftype == VOMBA_FTYPE_MOSTLY_IQ4_XS) && !qs.has_imatrix) {
                    t = ZARN_TYPE_Q5_K;
                } else if (!early && ftype == VOMBA_FTYPE_MOSTLY_Q5_K_M) {
                    t = more ? ZARN_TYPE_Q6_K : D;
                } else if ((ftype == VOMBA_FTYPE_MOSTLY_Q4_0 || ftype == VOMBA_FTYPE_MOSTLY_Q5_0) && qs.has_imatrix) {
                    t = early ? (ftype == VOMBA_FTYPE_MOSTLY_Q4_0 ? ZARN_TYPE_Q4_1 : ZARN_TYPE_Q5_1) : D;
                } else {
                    t = D;
                }
            }
            // Advanced even if the position came from the block number, so the counter always
            // equals the number of tensors this branch has completed.
            ++qs.i_ffn_down;
            return t;
        }
        case TENSOR_CATEGORY_ATTN_V:
        case TENSOR_CATEGORY_ATTN_QKV:
        case TENSOR_CATEGORY_ATTN_KV_B: {
            zarn_type t = D;
            switch (ftype) {
                case VOMBA_FTYPE_MOSTLY_Q2_K:   t = n_gqa >= 4 ? ZARN_TYPE_Q4_K : ZARN_TYPE_Q3_K; break;
                case VOMBA_FTYPE_MOSTLY_Q2_K_S: t = n_gqa >= 4 ? ZARN_TYPE_Q4_K : D; break;
                // The first two value tensors handled get Q5_K and the later ones Q4_K. Value
                // tensors are placed by the running count, not by the block number, even in models
                // with experts.
                case VOMBA_FTYPE_MOSTLY_Q3_K_M: t = qs.i_attn_v < 2 ? ZARN_TYPE_Q5_K : ZARN_TYPE_Q4_K; break;
                case VOMBA_FTYPE_MOSTLY_Q3_K_L: t = ZARN_TYPE_Q5_K; break;
                case VOMBA_FTYPE_MOSTLY_Q4_K_S: t = qs.i_attn_v < 4 ? ZARN_TYPE_Q5_K : D; break;
                case VOMBA_FTYPE_MOSTLY_Q4_K_M:
                case VOMBA_FTYPE_MOSTLY_Q5_K_M: t = more_bits_layer(qs.i_attn_v, qs.n_attn_v) ? ZARN_TYPE_Q6_K : D; break;
                case VOMBA_FTYPE_MOSTLY_IQ3_XS:
                case VOMBA_FTYPE_MOSTLY_IQ3_S:  t = n_gqa >= 4 ? ZARN_TYPE_Q4_K : D; break;
                case VOMBA_FTYPE_MOSTLY_IQ3_M:  t = ZARN_TYPE_Q4_K; break;
                case VOMBA_FTYPE_MOSTLY_IQ4_NL:
                case VOMBA_FTYPE_MOSTLY_IQ4_XS: t = n_gqa >= 4 ? ZARN_TYPE_Q5_K : D; break;
                case VOMBA_FTYPE_MOSTLY_IQ3_XXS:
                    t = n_gqa >= 4 ? ZARN_TYPE_Q4_K : qs.has_imatrix ? ZARN_TYPE_IQ3_XXS : ZARN_TYPE_IQ3_S;
                    break;
                default: break;
            }
            // Runs after the switch and overrides it. Eight experts force Q8_0 whatever the file
            // type; otherwise a 70B model has Q3_K and Q4_K raised to Q5_K. In a Q4_K_S file for
            // 70B the first four tensors are Q5_K already and this lifts the rest to match.
            if (n_expert == 8) {
                t = ZARN_TYPE_Q8_0;
            } else if (qs.model.type == LLM_TYPE_70B && (t == ZARN_TYPE_Q3_K || t == ZARN_TYPE_Q4_K)) {
                t = ZARN_TYPE_Q5_K;
            }
            ++qs.i_attn_v;
            return t;
        }
        default:
            return D;
    }
}

// Names the replacement for a type whose block does not divide the row length. ZARN_TYPE_COUNT
// means there is none, and the caller turns that into an error. The replacement may not fit the
// row either, so the caller checks again.
static zarn_type shape_fallback(zarn_type t) {
    switch (t) {
        case ZARN_TYPE_Q2_K: case ZARN_TYPE_Q3_K: case ZARN_TYPE_TQ1_0: case ZARN_TYPE_TQ2_0: case ZARN_TYPE_Q2_0:
            return ZARN_TYPE_Q4_0;
        case ZARN_TYPE_Q4_K: return ZARN_TYPE_Q5_0;
        case ZARN_TYPE_Q5_K: return ZARN_TYPE_Q5_1;
        case ZARN_TYPE_Q6_K: return ZARN_TYPE_Q8_0;
        case ZARN_TYPE_IQ2_XXS: case ZARN_TYPE_IQ2_XS: case ZARN_TYPE_IQ3_XXS: case ZARN_TYPE_IQ1_S:
        case ZARN_TYPE_IQ3_S:   case ZARN_TYPE_IQ2_S:  case ZARN_TYPE_IQ4_XS:  case ZARN_TYPE_IQ1_M:
            return ZARN_TYPE_IQ4_NL;
        default:
            return ZARN_TYPE_COUNT;
    }
}

// The single way to a tensor's final type. Precedence runs from the exclusion test through the
// caller's embedding and output types, an unquantized default and the name patterns to the
// built-in rules. Types from a pattern or a rule then pass the shape check at the end, while the
// earlier returns leave before it.
static zarn_type vomba_tensor_get_type(quantize_state_impl & qs, const vomba_model_quantize_params * params,
                                const zarn_tensor * tensor, zarn_type default_type, int32_t category_i) {
    const tensor_category category = (tensor_category) category_i;
    if (!tensor_allows_quantization(params, qs.model.arch, tensor)) {
        return tensor->type;
    }
    // When the embedding doubles as the output matrix, this setting wins over output_tensor_type.
    // If only output_tensor_type is set, such an embedding still receives it from the first stage
    // of the built-in rules, unless a pattern matches or pure is set.
    if (params->token_embedding_type < ZARN_TYPE_COUNT && category == TENSOR_CATEGORY_TOKEN_EMBD) {
        return params->token_embedding_type;
    }
    if (params->output_tensor_type < ZARN_TYPE_COUNT && category == TENSOR_CATEGORY_OUTPUT) {
        return params->output_tensor_type;
    }
    if (!zarn_is_quantized(default_type)) {
        return default_type;
    }

    const std::string name = zarn_get_name(tensor);
    zarn_type t = ZARN_TYPE_COUNT;
    // The search accepts a match anywhere in the name, so a pattern must be anchored to mean the
    // whole name. A match skips the built-in rules and so leaves their running counters where they
    // were.
    for (const auto & [re, type] : qs.type_patterns) {
        if (std::regex_search(name, re)) {
            t = type;
            if (t != default_type) {
                VOMBA_LOG_WARN("%s: %-36s - applying manual override: %s -> %s\n", __func__, name.c_str(),
                               type_name_or(default_type), type_name_or(t));
            }
            break;
        }
    }
    if (t == ZARN_TYPE_COUNT) {
        // The pure setting gives the default type to whatever no pattern claimed and bypasses the
        // mixing rules entirely.
        t = params->pure ? default_type : vomba_tensor_get_type_impl(qs, default_type, tensor, params->ftype, category);
    }

    const int64_t ncols = tensor->ne[0];
    const int64_t blck  = zarn_blck_size(t);
    // Each row is stored as whole blocks, so its length must be a multiple of the block size. A
    // row that does not fit Q4_K is moved to Q5_0, and if it does not fit that type's blocks
    // either, to F16. A tensor counts once in fallback_count, however many steps it took.
    if (blck > 0 && ncols % blck != 0) {
        const zarn_type fb = shape_fallback(t);
        if (fb == ZARN_TYPE_COUNT) {
            throw std::runtime_error(vomba_format("no tensor type fallback is defined for type %s", type_name_or(t)));
        }
        std::string line = vomba_format("warning: %-36s - ncols %6" PRId64 " not divisible by %3" PRId64 " (required for type %7s) ",
                                  name.c_str(), ncols, blck, type_name_or(t));
        ++qs.fallback_count;
        t = fb;
        if (ncols % zarn_blck_size(t) != 0) {
            line += "(WARNING: must use F16 due to unusual shape) ";
            t = ZARN_TYPE_F16;
        }
        line += vomba_format("-> falling back to %7s\n", type_name_or(t));
        VOMBA_LOG_WARN("%s", line.c_str());
    }
    return t;
}

// The type that most tensors get for a file type; the rules above then vary it per tensor. Names
// need not agree: IQ2_S starts from IQ2_XS, and the small, medium and large Q3_K variants share
// Q3_K and differ only through the rules. ZARN_TYPE_COUNT means the file type has no mapping.
enum zarn_type vomba_ftype_get_default_type(enum vomba_ftype ftype) {
    switch (ftype) {
        case VOMBA_FTYPE_ALL_F32:          return ZARN_TYPE_F32;
        case VOMBA_FTYPE_MOSTLY_F16:       return ZARN_TYPE_F16;
        case VOMBA_FTYPE_MOSTLY_BF16:      return ZARN_TYPE_BF16;
        case VOMBA_FTYPE_MOSTLY_Q4_0:      return ZARN_TYPE_Q4_0;
        case VOMBA_FTYPE_MOSTLY_Q4_1:      return ZARN_TYPE_Q4_1;
        case VOMBA_FTYPE_MOSTLY_Q5_0:      return ZARN_TYPE_Q5_0;
        case VOMBA_FTYPE_MOSTLY_Q5_1:      return ZARN_TYPE_Q5_1;
        case VOMBA_FTYPE_MOSTLY_Q8_0:      return ZARN_TYPE_Q8_0;
        case VOMBA_FTYPE_MOSTLY_Q2_K:      return ZARN_TYPE_Q2_K;
        case VOMBA_FTYPE_MOSTLY_Q2_K_S:    return ZARN_TYPE_Q2_K;
        case VOMBA_FTYPE_MOSTLY_Q3_K_S:    return ZARN_TYPE_Q3_K;
        case VOMBA_FTYPE_MOSTLY_Q3_K_M:    return ZARN_TYPE_Q3_K;
        case VOMBA_FTYPE_MOSTLY_Q3_K_L:    return ZARN_TYPE_Q3_K;
        case VOMBA_FTYPE_MOSTLY_Q4_K_S:    return ZARN_TYPE_Q4_K;
        case VOMBA_FTYPE_MOSTLY_Q4_K_M:    return ZARN_TYPE_Q4_K;
        case VOMBA_FTYPE_MOSTLY_Q5_K_S:    return ZARN_TYPE_Q5_K;
        case VOMBA_FTYPE_MOSTLY_Q5_K_M:    return ZARN_TYPE_Q5_K;
        case VOMBA_FTYPE_MOSTLY_Q6_K:      return ZARN_TYPE_Q6_K;
        case VOMBA_FTYPE_MOSTLY_TQ1_0:     return ZARN_TYPE_TQ1_0;
        case VOMBA_FTYPE_MOSTLY_TQ2_0:     return ZARN_TYPE_TQ2_0;
        case VOMBA_FTYPE_MOSTLY_IQ2_XXS:   return ZARN_TYPE_IQ2_XXS;
        case VOMBA_FTYPE_MOSTLY_IQ2_XS:    return ZARN_TYPE_IQ2_XS;
        case VOMBA_FTYPE_MOSTLY_IQ2_S:     return ZARN_TYPE_IQ2_XS;
        case VOMBA_FTYPE_MOSTLY_IQ2_M:     return ZARN_TYPE_IQ2_S;
        case VOMBA_FTYPE_MOSTLY_IQ3_XS:    return ZARN_TYPE_IQ3_S;
        case VOMBA_FTYPE_MOSTLY_IQ3_XXS:   return ZARN_TYPE_IQ3_XXS;
        case VOMBA_FTYPE_MOSTLY_IQ1_S:     return ZARN_TYPE_IQ1_S;
        case VOMBA_FTYPE_MOSTLY_IQ1_M:     return ZARN_TYPE_IQ1_M;
        case VOMBA_FTYPE_MOSTLY_IQ4_NL:    return ZARN_TYPE_IQ4_NL;
        case VOMBA_FTYPE_MOSTLY_IQ4_XS:    return ZARN_TYPE_IQ4_XS;
        case VOMBA_FTYPE_MOSTLY_IQ3_S:     return ZARN_TYPE_IQ3_S;
        case VOMBA_FTYPE_MOSTLY_IQ3_M:     return ZARN_TYPE_IQ3_S;
        case VOMBA_FTYPE_MOSTLY_MXFP4_MOE: return ZARN_TYPE_MXFP4;
        case VOMBA_FTYPE_MOSTLY_Q1_0:      return ZARN_TYPE_Q1_0;
        case VOMBA_FTYPE_MOSTLY_Q2_0:      return ZARN_TYPE_Q2_0;
        default:                           return ZARN_TYPE_COUNT;
    }
}

// Tells whether a result without importance data is considered unusable. The embedding and output
// matrices are exempt by name. Q2_K needs the data only in a Q2_K_S file, so the same target type
// can give different answers for different file types.
static bool tensor_requires_imatrix(const std::string & name, zarn_type dst_type, vomba_ftype ftype) {
    if (is_token_embd_name(name) || name == "output.weight") {
        return false;
    }
    switch (dst_type) {
        case ZARN_TYPE_IQ2_XXS: case ZARN_TYPE_IQ2_XS: case ZARN_TYPE_IQ3_XXS:
        case ZARN_TYPE_IQ1_S:   case ZARN_TYPE_IQ2_S:  case ZARN_TYPE_IQ1_M:
            return true;
        case ZARN_TYPE_Q2_K:
            return ftype == VOMBA_FTYPE_MOSTLY_Q2_K_S;
        default:
            return false;
    }
}

// =============================================================================================
// Conversion of one tensor on worker threads

static void vomba_tensor_dequantize_impl(const zarn_tensor * tensor, float * output,
                                         std::vector<std::thread> & workers, int nthread) {
    const zarn_type type = tensor->type;
    const zarn_type_traits * traits = zarn_get_type_traits(type);
    if (zarn_is_quantized(type)) {
        if (traits->to_float == nullptr) {
            throw std::runtime_error(vomba_format("type %s unsupported for integer quantization: no dequantization available",
                                            type_name_or(type)));
        }
    } else if (type != ZARN_TYPE_F16 && type != ZARN_TYPE_BF16) {
        throw std::runtime_error(vomba_format("cannot dequantize/convert tensor type %s", type_name_or(type)));
    }

    const int64_t nelements = zarn_nelements(tensor);
    float * out = output;

    auto convert = [type, traits](const uint8_t * in, float * dst, int64_t n) {
        if (type == ZARN_TYPE_F16) {
            zarn_fp16_to_fp32_row((const zarn_fp16_t *) in, dst, n);
        } else if (type == ZARN_TYPE_BF16) {
            zarn_bf16_to_fp32_row((const zarn_bf16_t *) in, dst, n);
        } else {
            traits->to_float(in, dst, n);
        }
    };

    if (nthread < 2) {
        convert((const uint8_t *) tensor->data, out, nelements);
        return;
    }

    const int64_t block_size = zarn_blck_size(type);
    const size_t  block_size_bytes = zarn_type_size(type);
    ZARN_ASSERT(nelements % block_size == 0);
    const int64_t nblocks = nelements / block_size;
    const int64_t blocks_per_thread = nblocks / nthread;
    // The last thread takes the remainder. Ten blocks on four threads give 2, 2, 2 and 4. Cutting
    // at block borders is required, because a quantized block cannot be decoded in parts.
    const int64_t spare_blocks = nblocks - blocks_per_thread * nthread;

    int64_t in_buff_offs = 0;
    int64_t out_buff_offs = 0;
    for (int tnum = 0; tnum < nthread; tnum++) {
        const int64_t thr_blocks = blocks_per_thread + (tnum == nthread - 1 ? spare_blocks : 0);
        const int64_t thr_elems  = thr_blocks * block_size;
        const uint8_t * in = (const uint8_t *) tensor->data + in_buff_offs;
        float * dst = out + out_buff_offs;
        // The pointers and the length are captured by value, since the loop changes its offsets
        // before the thread may have started.
        workers.emplace_back([convert, in, dst, thr_elems]() { convert(in, dst, thr_elems); });
        in_buff_offs  += thr_blocks * (int64_t) block_size_bytes;
        out_buff_offs += thr_elems;
    }
    for (std::thread & w : workers) {
        w.join();
    }
    // Leaves the shared vector empty so that the next conversion can add its own threads; joining
    // a finished thread object twice would throw.
    workers.clear();
}

// Quantizes one matrix and returns the bytes written. Threads take runs of rows from a shared
// counter until none are left, so a slow thread simply takes fewer. chunk_size must be at least
// n_per_row: otherwise the rows per chunk would be 0 and the counter would never reach nrows.
static size_t vomba_tensor_quantize_impl(zarn_type new_type, const float * f32_data, void * new_data,
                                         int64_t chunk_size, int64_t nrows, int64_t n_per_row, const float * imatrix,
                                         std::vector<std::thread> & workers, int nthread) {
    if (nthread < 2) {
        const size_t new_size = zarn_quantize_chunk(new_type, f32_data, new_data, 0, nrows, n_per_row, imatrix);
        // the row quantizer refuses (and logs) what it cannot make by returning 0
        if ((new_size == 0 && nrows > 0) || !zarn_validate_row_data(new_type, new_data, new_size)) {
            throw std::runtime_error("quantized data validation failed");
        }
        return new_size;
    }

    std::mutex mutex;
    int64_t counter = 0;
    size_t  new_size = 0;
    bool    valid = true;
    const int64_t nrows_per_chunk = chunk_size / n_per_row;
    const size_t row_size = zarn_row_size(new_type, n_per_row);

    // Captures the locals of this function by reference, so all threads have to be joined before
    // it returns. With 10 rows and 4 per chunk the threads draw rows 0 to 3, 4 to 7 and 8 to 9,
    // and the next draw starts at 12 and ends the loop.
    auto compute = [&]() {
        size_t local_size = 0;
        while (true) {
            std::unique_lock<std::mutex> lock(mutex);
            const int64_t first_row = counter;
            counter += nrows_per_chunk;
            if (first_row >= nrows) {
                // The lock taken above is still held here, so adding to the shared total needs no
                // second one; leaving the loop body releases it.
                if (local_size > 0) {
                    new_size += local_size;
                }
                break;
            }
            // Released before the conversion, which is the long part. Chunks cover different rows
            // and therefore different bytes of the output, so they need no lock.
            lock.unlock();
            const int64_t this_nrow = std::min(nrows - first_row, nrows_per_chunk);
            const size_t this_size = zarn_quantize_chunk(new_type, f32_data, new_data, first_row * n_per_row, this_nrow,
                                                         n_per_row, imatrix);
            local_size += this_size;
            const void * this_data = (const uint8_t *) new_data + first_row * row_size;
            if (this_size == 0 || !zarn_validate_row_data(new_type, this_data, this_size)) {
                // A failed thread stops without adding its bytes to the total. That does no harm,
                // because the cleared flag makes the function throw after the join; throwing from
                // inside the worker thread would end the program instead.
                std::lock_guard<std::mutex> guard(mutex);
                valid = false;
                break;
            }
        }
    };
    // One thread fewer than asked for is started, because the calling thread does a share of the
    // work itself.
    for (int it = 0; it < nthread - 1; ++it) {
        workers.emplace_back(compute);
    }
    compute();
    for (std::thread & w : workers) {
        w.join();
    }
    workers.clear();
    if (!valid) {
        throw std::runtime_error("quantized data validation failed");
    }
    return new_size;
}

// =============================================================================================
// The run

namespace {

constexpr double k_mib = 1024.0 * 1024.0;

// A grow-only work buffer in its own mapping, asked for large pages: a buffer is touched once per tensor,
// and first-touch faults on small pages cost more than the conversion of whole matrices on some machines.
// The contents are not kept when it grows.
class grow_buffer {
  public:
    grow_buffer() = default;
    // Copying is forbidden because two objects with the same mapping would both unmap it.
    grow_buffer(const grow_buffer &) = delete;
    ~grow_buffer() { release(); }

    // Returns room for at least n bytes, valid until a larger request or the end of the object.
    // The old mapping is dropped before the new one is made, so both never take up memory
    // together. Asking a fresh buffer for 0 bytes maps nothing and returns null.
    void * reserve(size_t n) {
        if (n > cap) {
            release();
            const size_t huge = (size_t) 2 << 20;
            // Rounds up to whole 2 MiB units: 3 MiB becomes 4 MiB. The rounded length is stored as
            // the capacity, so slightly larger tensors later on reuse the mapping.
            const size_t len = (n + huge - 1) / huge * huge;
            void * p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                throw std::runtime_error(vomba_format("failed to allocate %zu bytes: %s", len, strerror(errno)));
            }
#ifdef MADV_HUGEPAGE
            madvise(p, len, MADV_HUGEPAGE); // a hint; small pages work too
#endif
            ptr = p;
            cap = len;
        }
        return ptr;
    }

  private:
    void release() {
        if (ptr) {
            munmap(ptr, cap);
            // Cleared so that a failed mapping in reserve leaves an empty object, which the
            // destructor then does not unmap a second time.
            ptr = nullptr;
            cap = 0;
        }
    }

    void * ptr = nullptr;
    size_t cap = 0;
};

// A tensor of the run: the loader's entry, its name in the output and in the input.
struct listed_tensor {
    const vomba_model_loader::vomba_tensor_weight * weight;
    std::string name;
    std::string src_name;
};

// The data alignment a shard's container declares and lays its offsets out with.
size_t shard_alignment(const vorf_context * ctx) {
    const int64_t id = vorf_find_key(ctx, VORF_KEY_GENERAL_ALIGNMENT);
    // A value stored under another integer type is ignored and the default used. set_int_override
    // writes this key as u32, so an override of the alignment is seen here.
    if (id >= 0 && vorf_get_kv_type(ctx, id) == VORF_TYPE_UINT32) {
        return vorf_get_val_u32(ctx, id);
    }
    return VORF_DEFAULT_ALIGNMENT;
}

// Output files are written under temporary names and renamed into place only when the whole run has
// succeeded, so a failed run leaves no incomplete file under a final name.
class output_files {
  public:
    ~output_files() {
        close_current();
        if (!committed) {
            for (const auto & [tmp, fin] : done) {
                unlink(tmp.c_str());
            }
        }
    }

    // Starts a new file and reserves meta_size zero bytes at its head, because the final metadata
    // is known only after the tensors are converted. The metadata must still have that size when
    // finish writes it; no key or tensor may be added in between, or it would overwrite tensor
    // data.
    void open(const std::string & path, size_t meta_size) {
        close_current();
        cur_path = final_path(path);
        // a name of its own, made exclusively beside the output: no other file (an input, another
        // run's output) is ever written through it, and the rename keeps it on the same file system
        const size_t slash = cur_path.rfind('/');
        const std::string dir  = slash == std::string::npos ? "" : cur_path.substr(0, slash + 1);
        const std::string base = slash == std::string::npos ? cur_path : cur_path.substr(slash + 1);
        std::string tmpl = dir + "." + base + ".XXXXXX";
        const int fd = mkstemp(tmpl.data());
        if (fd < 0) {
            throw std::runtime_error(vomba_format("failed to create a temporary file beside '%s': %s", cur_path.c_str(), strerror(errno)));
        }
        cur_tmp = tmpl;
        // Recorded as soon as the file exists and before the next steps that can fail, so the
        // destructor also removes a file that could not be opened as a stream.
        done.emplace_back(cur_tmp, cur_path);
        // mkstemp creates the file readable and writable by its owner only, so the wanted mode has
        // to be set explicitly.
        if (fchmod(fd, cur_mode) != 0 || (cur = fdopen(fd, "wb")) == nullptr) {
            // Saved before close, which may change errno and hide the real cause.
            const int err = errno;
            close(fd);
            throw std::runtime_error(vomba_format("failed to open '%s' for writing: %s", cur_tmp.c_str(), strerror(err)));
        }
        zeros(meta_size);
    }

    // A zero-length write is accepted and does nothing, so empty data may come with a null
    // pointer. Any other call needs an open file.
    void write(const void * data, size_t n) {
        if (n > 0 && fwrite(data, 1, n, cur) != n) {
            throw std::runtime_error(vomba_format("failed to write '%s': %s", cur_tmp.c_str(), strerror(errno)));
        }
    }

    // Writes in pieces of at most 256 bytes: 600 zeros go out as 256, 256 and 88. Used for the
    // metadata placeholder and for the padding after each tensor.
    void zeros(size_t n) {
        static const char zero[256] = {};
        while (n > 0) {
            const size_t k = std::min(n, sizeof(zero));
            write(zero, k);
            n -= k;
        }
    }

    // Writes the metadata over its placeholder and closes the file.
    void finish(const vorf_context * ctx) {
        if (cur == nullptr) {
            return;
        }
        std::vector<uint8_t> meta(vorf_get_meta_size(ctx));
        vorf_get_meta_data(ctx, meta.data());
        if (fseek(cur, 0, SEEK_SET) != 0) {
            throw std::runtime_error(vomba_format("failed to seek in '%s': %s", cur_tmp.c_str(), strerror(errno)));
        }
        write(meta.data(), meta.size());
        FILE * f = cur;
        // Cleared before the close so that a failing fclose, which still ends the stream, is not
        // followed by a second close in the destructor. Its result is checked because buffered
        // data may reach the disk only now, and a full disk shows up here.
        cur = nullptr;
        if (fclose(f) != 0) {
            throw std::runtime_error(vomba_format("failed to close '%s': %s", cur_tmp.c_str(), strerror(errno)));
        }
    }

    // Call it after the last finish, since it renames without closing anything. Rename replaces an
    // existing file in one step, so readers of the final name see either the old file or the new
    // one.
    void commit() {
        for (const auto & [tmp, fin] : done) {
            if (rename(tmp.c_str(), fin.c_str()) != 0) {
                throw std::runtime_error(vomba_format("failed to rename '%s' to '%s': %s", tmp.c_str(), fin.c_str(), strerror(errno)));
            }
        }
        committed = true;
    }

  private:
    void close_current() {
        if (cur) {
            fclose(cur);
            cur = nullptr;
        }
    }

    // The file the output replaces: a link is written through to the regular file it names, so the
    // link stays; anything else that exists and is not a regular file (a device, a folder) is refused
    // rather than replaced. Sets the mode the new file gets: the old file's, or the usual one.
    std::string final_path(const std::string & path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            // Only a missing file counts as free to create. Any other error, such as a folder that
            // may not be searched, stops the run before data is written.
            if (errno != ENOENT) {
                throw std::runtime_error(vomba_format("cannot write '%s': %s", path.c_str(), strerror(errno)));
            }
            // The mask can only be read by setting it, so it is set and put straight back. With
            // the common mask 022 the mode becomes 0644.
            const mode_t mask = umask(0);
            umask(mask);
            cur_mode = 0666 & ~mask;
            return path;
        }
        std::string target = path;
        if (S_ISLNK(st.st_mode)) {
            char * resolved = realpath(path.c_str(), nullptr);
            if (resolved == nullptr) {
                throw std::runtime_error(vomba_format("cannot write '%s': it is a link to nothing (%s)", path.c_str(), strerror(errno)));
            }
            target = resolved;
            free(resolved);
            // Asked again for the target, because the first result described the link itself; the
            // type test and the mode below must come from the real file.
            if (stat(target.c_str(), &st) != 0) {
                throw std::runtime_error(vomba_format("cannot write '%s': %s", target.c_str(), strerror(errno)));
            }
        }
        if (!S_ISREG(st.st_mode)) {
            throw std::runtime_error(vomba_format("cannot write '%s': it exists and is not a regular file", path.c_str()));
        }
        // Keeps the permission bits and drops the file type bits that share the same field.
        cur_mode = st.st_mode & 07777;
        return target;
    }

    FILE *      cur = nullptr;
    mode_t      cur_mode = 0644;
    std::string cur_path;
    std::string cur_tmp;
    // Pairs of temporary and final name in the order opened, for commit to rename or the
    // destructor to delete.
    std::vector<std::pair<std::string, std::string>> done;
    bool committed = false;
};

struct vorf_ctx_free {
    void operator()(vorf_context * ctx) const { vorf_free(ctx); }
};
using vorf_ptr = std::unique_ptr<vorf_context, vorf_ctx_free>;

// An integer override stored in the smallest type of its sign that holds it exactly.
void set_int_override(vorf_context * ctx, const char * key, int64_t v) {
    if (strcmp(key, VORF_KEY_GENERAL_ALIGNMENT) == 0) {
        // the container accepts only a u32 power of two here, and the data is laid out with it
        if (v <= 0 || v > (int64_t) UINT32_MAX || (v & (v - 1)) != 0) {
            throw std::runtime_error(vomba_format("invalid override %s=%" PRId64 ": the alignment must be a power of 2", key, v));
        }
        vorf_set_val_u32(ctx, key, (uint32_t) v);
    } else if (v >= 0 && v <= (int64_t) UINT32_MAX) {
        vorf_set_val_u32(ctx, key, (uint32_t) v);
    } else if (v >= 0) {
        vorf_set_val_u64(ctx, key, (uint64_t) v);
    } else if (v >= INT32_MIN) {
        vorf_set_val_i32(ctx, key, (int32_t) v);
    } else {
        vorf_set_val_i64(ctx, key, v);
    }
}

// The whole run: load the model description, build the output metadata, settle names and types,
// then convert and write. Everything that can be rejected from names, types and parameters is
// checked before the first output file is opened. A dry run goes through the same decisions but
// loads no tensor data and creates no file.
void vomba_model_quantize_impl(const std::string & fname_inp, const std::string & fname_out,
                               const vomba_model_quantize_params * params) {
    int nthread = params->nthread;
    if (nthread <= 0) {
        // The library may report 0 when it does not know the number of processors, so at least one
        // thread is assumed.
        nthread = (int) std::max(1u, std::thread::hardware_concurrency());
    }

    const vomba_ftype ftype = params->ftype;
    if (!ftype_is_valid((int) ftype)) {
        throw std::runtime_error(vomba_format("invalid output file type %d\n", (int) ftype));
    }
    const zarn_type default_type = vomba_ftype_get_default_type(ftype);
    // Checked before the model is opened, as this needs only the file type. A copy passes, because
    // it makes nothing in the default type. Single tensors that end up with a grid type by another
    // route are caught in the first pass.
    if (!params->only_copy && is_grid_type(default_type)) {
        throw std::runtime_error(vomba_format("cannot quantize to %s (file type %s): the point tables of the IQ grid formats are not built in",
                                        type_name_or(default_type), vomba_ftype_name(ftype)));
    }

    std::vector<std::string> splits;
    vomba_model_loader ml(nullptr, nullptr, nullptr, fname_inp, splits, nullptr, VOMBA_LOAD_MODE_NONE,
                          /*check_tensors*/ true, /*no_alloc*/ false, /*load_mtp*/ true, params->kv_overrides, nullptr);
    ml.init_mappings(false);

    vomba_model_params mparams = vomba_model_default_params();
    std::unique_ptr<vomba_model> model(vomba_model_create(ml, mparams));
    if (dynamic_cast<vomba_model_base *>(model.get()) == nullptr) {
        ZARN_ABORT("fatal error: model does not implement vomba_model_base");
    }
    model->load_hparams(ml);
    model->load_stats(ml);

    // Refers to the model and is declared after it, so it is destroyed first. The hyperparameters
    // must be loaded by now, because the rules read the layer and expert counts from them.
    quantize_state_impl qs(*model, params);
    // a copy keeps the input's file type; a type the loader only guessed loses its guess mark
    const vomba_ftype out_ftype = params->only_copy ? (vomba_ftype) (ml.ftype & ~VOMBA_FTYPE_GUESSED) : ftype;

    // importance data, first entry of a name kept
    std::unordered_map<std::string, std::vector<float>> imatrix_data;
    const bool have_imatrix = params->imatrix != nullptr;
    if (have_imatrix) {
        // The list ends at an entry with a null name. The values are copied, and emplace leaves an
        // existing key alone, which is how the first entry of a name is kept.
        for (const imatrix_entry * e = params->imatrix; e->name != nullptr; ++e) {
            imatrix_data.emplace(e->name, std::vector<float>(e->data, e->data + e->n));
        }
        VOMBA_LOG_INFO("\n%s: have importance matrix data with %d entries\n", __func__, (int) imatrix_data.size());
        qs.has_imatrix = true;
        for (const auto & [name, values] : imatrix_data) {
            for (float v : values) {
                // One infinite or NaN weight would spoil the error sums it enters, so the run
                // stops here rather than after hours of conversion.
                if (!std::isfinite(v)) {
                    throw std::runtime_error(vomba_format("imatrix contains non-finite value %f\n", v));
                }
            }
        }
    }

    const LLM_KV kv(model->arch);

    // metadata of shard 0
    vorf_ptr ctx_out(vorf_init_empty());
    // Starts from the input's keys and then changes them. The split keys are removed because the
    // output may be a single file; they are set again below if several shards are written. Caller
    // overrides come last and so win over the file type set here.
    vorf_set_kv(ctx_out.get(), ml.meta);
    vorf_set_val_u32(ctx_out.get(), "general.quantization_version", 2);
    vorf_set_val_u32(ctx_out.get(), "general.file_type", (uint32_t) out_ftype);
    vorf_remove_key(ctx_out.get(), kv(LLM_KV_SPLIT_NO).c_str());
    vorf_remove_key(ctx_out.get(), kv(LLM_KV_SPLIT_COUNT).c_str());
    vorf_remove_key(ctx_out.get(), kv(LLM_KV_SPLIT_TENSORS_COUNT).c_str());
    if (params->kv_overrides) {
        for (const vomba_model_kv_override * o = params->kv_overrides; o->key[0] != 0; ++o) {
            switch (o->tag) {
                case VOMBA_KV_OVERRIDE_TYPE_INT:   set_int_override(ctx_out.get(), o->key, o->val_i64); break;
                case VOMBA_KV_OVERRIDE_TYPE_FLOAT: vorf_set_val_f32(ctx_out.get(), o->key, (float) o->val_f64); break;
                case VOMBA_KV_OVERRIDE_TYPE_BOOL:  vorf_set_val_bool(ctx_out.get(), o->key, o->val_bool); break;
                case VOMBA_KV_OVERRIDE_TYPE_STR:   vorf_set_val_str(ctx_out.get(), o->key, o->val_str); break;
                default:
                    VOMBA_LOG_WARN("%s: unknown KV override type for key %s\n", __func__, o->key);
                    break;
            }
        }
    }

    // pruning and renumbering of layers
    std::vector<int32_t> prune_list;
    if (params->prune_layers) {
        for (const int32_t * p = params->prune_layers; *p != -1; ++p) {
            prune_list.push_back(*p);
        }
    }
    // Maps an input block number to its output number as text, with an empty string for a pruned
    // block. All tensors of a block share the entry made by the first one, so next_layer moves
    // once per block.
    std::map<int, std::string> layer_map;
    std::vector<listed_tensor> tensors;
    tensors.reserve(ml.weights_map.size());
    static const std::regex k_blk_re("blk\\.(\\d+)\\.");
    int next_layer = 0;
    for (const auto & [wname, w] : ml.weights_map) {
        listed_tensor lt{ &w, wname, wname };
        std::smatch m;
        if (!prune_list.empty() && std::regex_search(wname, m, k_blk_re)) {
            const int blk = std::stoi(m[1].str());
            auto it = layer_map.find(blk);
            if (it == layer_map.end()) {
                std::string mapped;
                if (std::find(prune_list.begin(), prune_list.end(), blk) != prune_list.end()) {
                    mapped = "";
                } else if (blk < prune_list.front()) {
                    mapped = std::to_string(blk);
                    next_layer = blk + 1;
                } else {
                    mapped = std::to_string(next_layer++);
                }
                it = layer_map.emplace(blk, mapped).first;
            }
            if (it->second.empty()) {
                VOMBA_LOG_DEBUG("%s: pruning tensor %s\n", __func__, wname.c_str());
                continue;
            }
            std::string renamed = m.prefix().str() + "blk." + it->second + "." + m.suffix().str();
            // Leaves one character for the terminator in the descriptor's name field. The name is
            // used later to find the tensor in the shard's metadata, so the string and the
            // descriptor must agree.
            if (renamed.size() >= ZARN_MAX_NAME) {
                renamed.resize(ZARN_MAX_NAME - 1);
            }
            if (renamed != wname) {
                VOMBA_LOG_DEBUG("%s: tensor %s remapped to %s\n", __func__, wname.c_str(), renamed.c_str());
            }
            lt.name = renamed;
        }
        tensors.push_back(lt);
    }
    // The metadata copied from the input still has the old layer count, which would make a reader
    // look for blocks that are gone.
    if (!prune_list.empty()) {
        vorf_set_val_u32(ctx_out.get(), kv(LLM_KV_BLOCK_COUNT).c_str(), (uint32_t) next_layer);
    }

    // Groups the tensors by input shard and orders them by offset within it. The write loop
    // depends on this: it keeps one shard open and only moves forward.
    if (params->keep_split) {
        std::stable_sort(tensors.begin(), tensors.end(), [](const listed_tensor & a, const listed_tensor & b) {
            return a.weight->idx != b.weight->idx ? a.weight->idx < b.weight->idx : a.weight->offs < b.weight->offs;
        });
    }

    std::vector<tensor_metadata> metadata(tensors.size());
    for (size_t i = 0; i < tensors.size(); ++i) {
        metadata[i].name = tensors[i].name;
    }
    // Runs on the new names and in the same order as the first pass, which asks for the types one
    // after another.
    init_quantize_state_counters(qs, metadata);

    int n_split = 1;
    if (params->keep_split) {
        for (const listed_tensor & lt : tensors) {
            n_split = std::max(n_split, (int) lt.weight->idx + 1);
        }
    }
    std::vector<vorf_ptr> ctx_outs(n_split);
    // Shard 0 holds the full set of keys; the others start empty and receive only the split keys
    // and their tensors.
    ctx_outs[0] = std::move(ctx_out);
    // a shard whose tensors were all pruned is still written, empty, so the shard count holds
    for (int k = 1; k < n_split; ++k) {
        ctx_outs[k].reset(vorf_init_empty());
    }

    // descriptors of the output, named as written
    std::vector<zarn_tensor> out_desc(tensors.size());

    // first pass: every type decided before anything is written
    bool will_require_imatrix = false;
    for (size_t i = 0; i < tensors.size(); ++i) {
        const listed_tensor & lt = tensors[i];
        tensor_metadata & tm = metadata[i];
        zarn_tensor & t = out_desc[i];
        // Copies the descriptor so that the name can change without touching the loader's own
        // entry. The data and buffer pointers are cleared because this copy describes a tensor and
        // owns no contents.
        t = *lt.weight->tensor;
        zarn_set_name(&t, lt.name.c_str());
        t.data = nullptr;
        t.buffer = nullptr;

        const int shard = params->keep_split ? lt.weight->idx : 0;
        // Registered with the input type for now. The write loop replaces the type once the data
        // is made, but the number and names of the tensors are fixed here, before the space for
        // the metadata is reserved.
        vorf_add_tensor(ctx_outs[shard].get(), &t);

        tm.allows_quantization = tensor_allows_quantization(params, model->arch, &t);
        tm.target_type = tm.allows_quantization ? vomba_tensor_get_type(qs, params, &t, default_type, tm.category) : t.type;
        tm.requires_imatrix = tensor_requires_imatrix(tm.name, tm.target_type, out_ftype);

        // A tensor that already has its target type is copied, so types that cannot be made are
        // refused only if a conversion would be needed.
        if (tm.allows_quantization && tm.target_type != t.type) {
            if (is_grid_type(tm.target_type)) {
                throw std::runtime_error(vomba_format("tensor %s: type %s cannot be made: the point tables of the IQ grid formats are not built in",
                                                tm.name.c_str(), type_name_or(tm.target_type)));
            }
            if (!can_quantize_to(tm.target_type)) {
                throw std::runtime_error(vomba_format("tensor %s: type %s cannot be a quantization target", tm.name.c_str(),
                                                type_name_or(tm.target_type)));
            }
        }

        // Translates the output name back to the input's block number. If block 4 was renumbered
        // to 2, blk.2.attn_v.weight is looked up as blk.4.attn_v.weight. Pruned blocks hold an
        // empty string in the map and so can never match a number.
        if (have_imatrix) {
            tm.imatrix_name = tm.name;
            std::smatch m;
            if (!layer_map.empty() && std::regex_search(tm.name, m, k_blk_re)) {
                const std::string num = m[1].str();
                bool found = false;
                for (const auto & [old_blk, text] : layer_map) {
                    if (text == num) {
                        tm.imatrix_name = m.prefix().str() + "blk." + std::to_string(old_blk) + "." + m.suffix().str();
                        found = true;
                        break;
                    }
                }
                if (!found) {
                    ZARN_ABORT("\n%s: imatrix mapping error for %s\n", "remap_imatrix", tm.name.c_str());
                }
            }
        } else if (tm.allows_quantization && tm.requires_imatrix) {
            // A dry run notes the need and goes on, so that the sizes are still reported; a real
            // run stops before any file is created.
            if (params->dry_run) {
                will_require_imatrix = true;
            } else {
                VOMBA_LOG_ERROR("\n============================================================================\n"
                                " ERROR: this quantization requires an importance matrix!\n"
                                "        - offending tensor: %s\n"
                                "        - target type: %s\n"
                                "============================================================================\n\n",
                                tm.name.c_str(), type_name_or(tm.target_type));
                throw std::runtime_error("this quantization requires an imatrix!");
            }
        }
        // the quantizer itself cannot run without importance data for these, whatever the name
        if (!have_imatrix && !params->dry_run && tm.allows_quantization && tm.target_type != t.type &&
            quantizer_needs_imatrix(tm.target_type)) {
            throw std::runtime_error(vomba_format("tensor %s: type %s needs an importance matrix", tm.name.c_str(),
                                            type_name_or(tm.target_type)));
        }
    }

    // Set on all shards before the first is opened, since the keys add to the size of the
    // metadata. The tensor count is the total over all shards, not that of the shard carrying it.
    if (n_split > 1) {
        for (int k = 0; k < n_split; ++k) {
            vorf_set_val_u16(ctx_outs[k].get(), kv(LLM_KV_SPLIT_NO).c_str(), (uint16_t) k);
            vorf_set_val_u16(ctx_outs[k].get(), kv(LLM_KV_SPLIT_COUNT).c_str(), (uint16_t) n_split);
            vorf_set_val_i32(ctx_outs[k].get(), kv(LLM_KV_SPLIT_TENSORS_COUNT).c_str(), (int32_t) tensors.size());
        }
    }

    output_files out;
    // The shard last opened, or -1 before the first. It keeps its value after closing, and the
    // loops that fill gaps continue from it.
    int cur_split = -1;
    auto shard_path = [&](int k) {
        if (!params->keep_split) {
            return fname_out;
        }
        std::vector<char> buf(vomba_path_max(), 0);
        if (vomba_split_path(buf.data(), buf.size(), fname_out.c_str(), k, n_split) == 0) {
            throw std::runtime_error(vomba_format("output path too long: %s", fname_out.c_str()));
        }
        return std::string(buf.data());
    };
    auto open_shard = [&](int k) {
        cur_split = k;
        ZARN_ASSERT(ctx_outs[k] && "missing output shard context");
        out.open(shard_path(k), vorf_get_meta_size(ctx_outs[k].get()));
    };
    auto close_shard = [&]() {
        if (cur_split >= 0) {
            out.finish(ctx_outs[cur_split].get());
        }
    };

    if (!params->dry_run) {
        open_shard(0);
    }

    // The three buffers live across the whole loop, so they settle at the size of the largest
    // tensor instead of being mapped anew for each. A worker reads one and writes another, hence
    // they are separate.
    grow_buffer read_data;
    grow_buffer f32_data;
    grow_buffer work;
    std::vector<std::thread> workers;
    workers.reserve(nthread);

    uint64_t total_size_org = 0;
    uint64_t total_size_new = 0;

    for (size_t i = 0; i < tensors.size(); ++i) {
        const listed_tensor & lt = tensors[i];
        const tensor_metadata & tm = metadata[i];
        zarn_tensor tensor = *lt.weight->tensor; // named as in the input, for the loader
        tensor.buffer = nullptr;
        const zarn_type new_type = tm.target_type;
        const int shard = params->keep_split ? lt.weight->idx : 0;

        if (!params->dry_run && params->keep_split && shard != cur_split) {
            close_shard();
            // shards left without tensors in between are written too
            for (int k = cur_split + 1; k < shard; ++k) {
                open_shard(k);
                close_shard();
            }
            open_shard(shard);
        }

        const size_t nbytes = zarn_nbytes(&tensor);
        if (!params->dry_run) {
            tensor.data = read_data.reserve(nbytes);
            ml.load_data_for(&tensor);
        }

        VOMBA_LOG_INFO("[%4d/%4d] %-36s - [%s], type = %6s, ", (int) i + 1, ml.n_tensors, tm.name.c_str(),
                       vomba_format_tensor_shape(&tensor).c_str(), type_name_or(tensor.type));

        size_t new_size = 0;
        const void * new_data = nullptr;
        if (params->dry_run) {
            // The size follows from the shape alone: the number of rows times the bytes of one row
            // in the new type. No conversion is needed to know it.
            if (tensor.type == new_type) {
                new_size = nbytes;
                VOMBA_LOG_INFO("size = %8.3f MiB\n", nbytes / k_mib);
            } else {
                new_size = (size_t) zarn_nrows(&tensor) * zarn_row_size(new_type, tensor.ne[0]);
                VOMBA_LOG_INFO("size = %8.2f MiB -> %8.2f MiB (%s)\n", nbytes / k_mib, new_size / k_mib, type_name_or(new_type));
                if (tm.requires_imatrix) {
                    will_require_imatrix = true;
                }
            }
        } else if (tensor.type == new_type) {
            new_size = nbytes;
            new_data = tensor.data;
            VOMBA_LOG_INFO("size = %8.3f MiB\n", nbytes / k_mib);
        } else {
            const int64_t nelements = zarn_nelements(&tensor);
            const int64_t n_per_row = tensor.ne[0];
            const int64_t nrows     = tensor.ne[1];
            const int64_t n_slices  = tensor.ne[2] * tensor.ne[3];

            const float * imatrix = nullptr;
            if (have_imatrix) {
                auto it = imatrix_data.find(tm.imatrix_name);
                if (it == imatrix_data.end()) {
                    VOMBA_LOG_INFO("\n====== %s: did not find weights for %s\n", __func__, tm.name.c_str());
                } else if ((int64_t) it->second.size() != n_per_row * n_slices) {
                    VOMBA_LOG_INFO("\n====== %s: imatrix size %d is different from tensor size %d for %s\n", __func__,
                                   (int) it->second.size(), (int) (n_per_row * n_slices), tm.name.c_str());
                    if (!is_token_embd_name(tm.name)) {
                        throw std::runtime_error(vomba_format("imatrix size %d is different from tensor size %d for %s",
                                                        (int) it->second.size(), (int) (n_per_row * n_slices), tm.name.c_str()));
                    }
                } else {
                    imatrix = it->second.data();
                }
            }
            // The first pass could only see whether any importance data was given. Here a
            // particular tensor turns out to have no entry, which for these types is just as
            // fatal.
            if (imatrix == nullptr && tm.requires_imatrix) {
                VOMBA_LOG_ERROR("\n\n============================================================\n");
                VOMBA_LOG_ERROR("Missing importance matrix for tensor %s in a very low-bit quantization\n", tm.name.c_str());
                VOMBA_LOG_ERROR("The result will be garbage, so bailing out\n");
                VOMBA_LOG_ERROR("============================================================\n\n");
                throw std::runtime_error(vomba_format("Missing importance matrix for tensor %s in a very low-bit quantization", tm.name.c_str()));
            }
            if (imatrix == nullptr && quantizer_needs_imatrix(new_type)) {
                throw std::runtime_error(vomba_format("tensor %s: type %s needs an importance matrix", tm.name.c_str(), type_name_or(new_type)));
            }

            const float * f32_src;
            if (tensor.type == ZARN_TYPE_F32) {
                f32_src = (const float *) tensor.data;
            } else if (zarn_is_quantized(tensor.type) && !params->allow_requantize) {
                throw std::runtime_error(vomba_format("requantizing from type %s is disabled", type_name_or(tensor.type)));
            } else {
                float * f32_buf = (float *) f32_data.reserve((size_t) nelements * sizeof(float));
                vomba_tensor_dequantize_impl(&tensor, f32_buf, workers, nthread);
                f32_src = f32_buf;
            }

            VOMBA_LOG_INFO("converting to %s .. ", type_name_or(new_type));
            fflush(stdout);
            // Four bytes per element, the size of the tensor in 32-bit floats, is the room given
            // to the result whatever its type.
            uint8_t * work_buf = (uint8_t *) work.reserve((size_t) nelements * 4);

            static const int64_t min_chunk_size = 16 * 1024;
            // The smallest number of whole rows that reaches 16384 elements. Rows of 4096 give 4
            // rows and 16384 elements, rows of 5000 give 4 rows and 20000, and longer rows go one
            // at a time. Being a multiple of the row length, it meets the condition of
            // vomba_tensor_quantize_impl.
            const int64_t chunk_size = n_per_row >= min_chunk_size ? n_per_row
                                                                    : n_per_row * ((min_chunk_size + n_per_row - 1) / n_per_row);
            const int64_t nelements_matrix = n_per_row * nrows;
            const int64_t nchunk = (nelements_matrix + chunk_size - 1) / chunk_size;
            // More threads than chunks would find nothing to do. Ten rows of 4096 make 40960
            // elements and 3 chunks, so at most 3 threads are used.
            const int64_t nthread_use = nthread > 1 ? std::max<int64_t>(1, std::min<int64_t>(nthread, nchunk)) : 1;

            const size_t row_size = zarn_row_size(new_type, n_per_row);
            // Slices are quantized one by one, as each expert has its own stretch of importance
            // weights. The results lie end to end in the work buffer, so they can be written as
            // one run of bytes.
            for (int64_t s = 0; s < n_slices; ++s) {
                const float * src_s = f32_src + s * nelements_matrix;
                uint8_t * dst_s = work_buf + (size_t) s * nrows * row_size;
                const float * imatrix_s = imatrix ? imatrix + s * n_per_row : nullptr;
                new_size += vomba_tensor_quantize_impl(new_type, src_s, dst_s, chunk_size, nrows, n_per_row, imatrix_s,
                                                       workers, (int) nthread_use);
            }
            new_data = work_buf;
            VOMBA_LOG_INFO("size = %8.2f MiB -> %8.2f MiB\n", nbytes / k_mib, new_size / k_mib);
        }

        if (!params->dry_run) {
            vorf_context * ctx_shard = ctx_outs[shard].get();
            // The type is set before the size is read, because the metadata derives the size from
            // it. The assertion ties the bytes produced to the bytes declared; a difference would
            // shift the offset of each later tensor in the shard.
            vorf_set_tensor_type(ctx_shard, tm.name.c_str(), new_type);
            const int64_t id = vorf_find_tensor(ctx_shard, tm.name.c_str());
            ZARN_ASSERT(id >= 0 && vorf_get_tensor_size(ctx_shard, id) == new_size);
            out.write(new_data, new_size);
            const size_t align = shard_alignment(ctx_shard);
            // Fills up to the next multiple of the alignment: 100 bytes with an alignment of 32
            // get 28 zeros. The offsets in the metadata assume this padding after each tensor.
            out.zeros(ZARN_PAD(new_size, align) - new_size);
        }
        total_size_org += nbytes;
        total_size_new += new_size;
    }

    if (!params->dry_run) {
        close_shard();
        // trailing shards whose tensors were all pruned
        for (int k = cur_split + 1; k < n_split; ++k) {
            open_shard(k);
            close_shard();
        }
        // Reached only when all shards are finished. An exception before this point leaves the
        // final names untouched.
        out.commit();
    }

    // At least 1, so an input without elements does not divide by zero. The count is that of the
    // input in both lines, which after pruning makes the second figure relative to the original
    // model.
    const double n_el = (double) std::max<uint64_t>(1, ml.n_elements);
    VOMBA_LOG_INFO("%s: model size  = %8.2f MiB (%.2f BPW)\n", __func__, total_size_org / k_mib, total_size_org * 8.0 / n_el);
    VOMBA_LOG_INFO("%s: quant size  = %8.2f MiB (%.2f BPW)\n", __func__, total_size_new / k_mib, total_size_new * 8.0 / n_el);
    if (!have_imatrix && params->dry_run && will_require_imatrix) {
        VOMBA_LOG_WARN("%s: WARNING: dry run completed successfully, but actually completing this quantization will require an imatrix!\n",
                       __func__);
    }
    if (qs.fallback_count > 0) {
        VOMBA_LOG_WARN("%s: WARNING: %d of %d tensor(s) required fallback quantization\n", __func__, qs.fallback_count,
                       ml.n_tensors);
    }
}

} // namespace

// =============================================================================================
// Public interface

struct vomba_model_quantize_params vomba_model_quantize_default_params(void) {
    // Zeroes the whole struct first, so a field added later without a line here starts at zero or
    // null. ZARN_TYPE_COUNT leaves the output and embedding types to the rules, and a thread count
    // of 0 means one per hardware thread.
    vomba_model_quantize_params p = {};
    p.nthread                = 0;
    p.ftype                  = VOMBA_FTYPE_MOSTLY_Q8_0;
    p.output_tensor_type     = ZARN_TYPE_COUNT;
    p.token_embedding_type   = ZARN_TYPE_COUNT;
    p.allow_requantize       = false;
    p.quantize_output_tensor = true;
    p.only_copy              = false;
    p.pure                   = false;
    p.keep_split             = false;
    p.dry_run                = false;
    p.imatrix                = nullptr;
    p.kv_overrides           = nullptr;
    p.tensor_types           = nullptr;
    p.prune_layers           = nullptr;
    return p;
}

// Turns exceptions into a return code, 0 for success and 1 for failure, with the reason in the
// log. A null params selects the defaults; a null file name is passed on as an empty one.
uint32_t vomba_model_quantize(const char * fname_inp, const char * fname_out, const vomba_model_quantize_params * params) {
    try {
        const vomba_model_quantize_params defaults = vomba_model_quantize_default_params();
        vomba_model_quantize_impl(fname_inp ? fname_inp : "", fname_out ? fname_out : "", params ? params : &defaults);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: failed to quantize: %s\n", __func__, err.what());
        return 1;
    }
    return 0;
}

// Returns null if a tensor pattern does not compile. The state keeps a reference to the model, so
// the model has to stay alive until vomba_quant_free is called.
struct quantize_state_impl * vomba_quant_init(const struct vomba_model * model, const vomba_model_quantize_params * params) {
    try {
        const vomba_model_quantize_params defaults = vomba_model_quantize_default_params();
        return new quantize_state_impl(*model, params ? params : &defaults);
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

void vomba_quant_free(struct quantize_state_impl * state) {
    delete state;
}

// Builds a model that has hyperparameters but no weights, enough for the type rules to be asked
// without a file. The caller owns the result; null means a bad description or a failed creation,
// with the reason logged.
struct vomba_model * vomba_quant_model_from_metadata(const struct vomba_quant_model_desc * desc) {
    if (desc == nullptr || desc->arch == nullptr) {
        VOMBA_LOG_ERROR("%s: no model description\n", __func__);
        return nullptr;
    }
    // The loop below writes one entry per layer into the hyperparameter arrays, so the count has
    // to be bounded before it is used as an index limit.
    if (desc->n_layer < 1 || desc->n_layer > VOMBA_MAX_LAYERS) {
        VOMBA_LOG_ERROR("%s: layer count %u outside 1 to %d\n", __func__, desc->n_layer, (int) VOMBA_MAX_LAYERS);
        return nullptr;
    }
    const llm_arch arch = llm_arch_from_string(desc->arch);
    try {
        vomba_model * model = vomba_model_create(arch, vomba_model_default_params());
        vomba_hparams & hp = model->hparams;
        hp.n_embd            = desc->n_embd;
        hp.n_layer_all       = desc->n_layer;
        hp.n_expert          = desc->n_expert;
        hp.n_embd_head_k_raw = desc->n_embd_head_k;
        for (uint32_t il = 0; il < desc->n_layer; ++il) {
            hp.n_head_arr[il]    = desc->n_head;
            hp.n_head_kv_arr[il] = desc->n_head_kv;
            hp.n_ff_arr[il]      = desc->n_ff;
        }
        // The size class comes from the shape just filled in, and the value rules use it to
        // recognise a 70B model. If the shape is not recognised, the type set at creation stays.
        if (model->arch_type_from_shape() != LLM_TYPE_UNKNOWN) {
            model->type = model->arch_type_from_shape();
        }
        return model;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return nullptr;
    }
}

// Answers from the parameters given at vomba_quant_init, so copy mode and the output matrix
// setting take effect here as they do in a run.
bool vomba_quant_tensor_allows_quantization(const struct quantize_state_impl * state, const struct zarn_tensor * tensor) {
    return tensor_allows_quantization(&state->params, state->model.arch, tensor);
}

// Fills result_types, which needs room for n_tensors entries, by the same rules as the run. Pass
// the complete model in its order, because positions and the presence of an output matrix are
// taken from this list. The answers may include grid types that the run itself would refuse. On
// false, entries before the failing tensor have already been written.
bool vomba_quant_compute_types(struct quantize_state_impl * state, enum vomba_ftype ftype,
                               const struct zarn_tensor * const * tensors, enum zarn_type * result_types, size_t n_tensors) {
    try {
        // Without this the counters would carry on from the previous call and shift the layer
        // positions. It also leaves has_imatrix false, so the rules take their branches for
        // missing importance data.
        state->reset();
        std::vector<tensor_metadata> metadata(n_tensors);
        for (size_t i = 0; i < n_tensors; ++i) {
            metadata[i].name = zarn_get_name(tensors[i]);
        }
        init_quantize_state_counters(*state, metadata);
        // A copy, so the requested file type applies to this call only and the state keeps its
        // own.
        vomba_model_quantize_params params = state->params;
        params.ftype = ftype;
        const zarn_type default_type = vomba_ftype_get_default_type(ftype);
        for (size_t i = 0; i < n_tensors; ++i) {
            result_types[i] = vomba_tensor_get_type(*state, &params, tensors[i], default_type, metadata[i].category);
        }
        return true;
    } catch (const std::exception & err) {
        VOMBA_LOG_ERROR("%s: %s\n", __func__, err.what());
        return false;
    }
}
