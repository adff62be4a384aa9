// Turns the stored hyper-parameters into the values that a model's layers, caches and graphs are
// sized by, and maps enum values to and from their names. The width helpers build on each other:
// is_swa picks the per-head size of a layer, n_embd_head_k and n_embd_head_v return it, and the
// gqa widths multiply it by that layer's KV heads. Results are computed from the record on each
// call and not cached, so the layer counts, per-layer arrays and sliding-window marks must be
// filled in before a width is asked for. vomba_hparams_check_runnable is the one function here
// that rejects a record by throwing.
#define ZARN_FILE "src/vomba-hparams"
#include "vomba-hparams.h"

#include "zarn.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

// Indexed directly by llm_type, so the order must match the enum exactly: LLM_TYPE_14M = 1 reads
// "14M" and LLM_TYPE_E4B = 124 reads the last entry. Names are not unique ("0.8B" is both 35 and
// 82), so a name cannot be mapped back to one type.
static const char * const LLM_TYPE_NAMES[] = {
    "?B",
    "14M",
    "17M",
    "22M",
    "33M",
    "47M",
    "60M",
    "70M",
    "80M",
    "109M",
    "137M",
    "140M",
    "149M",
    "160M",
    "190M",
    "220M",
    "230M",
    "250M",
    "256M",
    "270M",
    "335M",
    "350M",
    "360M",
    "395M",
    "410M",
    "450M",
    "475M",
    "558M",
    "700M",
    "770M",
    "780M",
    "950M",
    "0.3B",
    "0.5B",
    "0.6B",
    "0.8B",
    "1B",
    "1.2B",
    "1.3B",
    "1.4B",
    "1.5B",
    "1.6B",
    "1.7B",
    "1.8B",
    "2B",
    "2.6B",
    "2.8B",
    "2.9B",
    "3B",
    "4B",
    "6B",
    "6.9B",
    "7B",
    "8B",
    "9B",
    "11B",
    "12B",
    "13B",
    "14B",
    "15B",
    "16B",
    "20B",
    "26B",
    "27B",
    "30B",
    "31B",
    "32B",
    "34B",
    "35B",
    "36B",
    "40B",
    "65B",
    "70B",
    "120B",
    "142B",
    "236B",
    "290B",
    "314B",
    "405B",
    "671B",
    "0.1B",
    "0.4B",
    "0.8B",
    "1.5B",
    "A1.7B",
    "A2.7B",
    "8x7B",
    "8x22B",
    "16x12B",
    "16x3.8B",
    "10B+128x3.66B",
    "57B.A14B",
    "17Bx16E (Scout)",
    "17Bx128E (Maverick)",
    "A13B",
    "7B.A1B",
    "8B.A1B",
    "12B.A2.5B",
    "16B.A1B",
    "21B.A3B",
    "24B.A2B",
    "26B.A4B",
    "30B.A3B",
    "31B.A3.5B",
    "35B.A3B",
    "48B.A3B",
    "80B.A3B",
    "100B.A6B",
    "102B.A12B",
    "106B.A12B",
    "118B.A8B",
    "120B.A12B",
    "122B.A10B",
    "196B.A11B",
    "230B.A10B",
    "428B.A23B",
    "235B.A22B",
    "300B.A47B",
    "310B.A15B",
    "355B.A32B",
    "397B.A17B",
    "685B.A37B",
    "744B.A40B",
    "E2B",
    "E4B",
};

const char * llm_type_name(llm_type type) {
    // 124 is the last index of the table; a new size class needs its enum value, its name and this
    // bound changed together.
    if (type < 1 || type > 124) {
        return "?B";
    }
    return LLM_TYPE_NAMES[type];
}

static const std::map<vomba_rope_scaling_type, const char *> LLM_ROPE_SCALING_TYPES = {
    { VOMBA_ROPE_SCALING_TYPE_NONE,     "none"     },
    { VOMBA_ROPE_SCALING_TYPE_LINEAR,   "linear"   },
    { VOMBA_ROPE_SCALING_TYPE_YARN,     "yarn"     },
    { VOMBA_ROPE_SCALING_TYPE_LONGROPE, "longrope" },
};

std::string vomba_rope_scaling_type_name(vomba_rope_scaling_type type) {
    // The unspecified type has no entry, so it throws here too, although the reverse lookup can
    // return it.
    return LLM_ROPE_SCALING_TYPES.at(type);
}

vomba_rope_scaling_type vomba_rope_scaling_type_from_string(const std::string & name) {
    for (const auto & kv : LLM_ROPE_SCALING_TYPES) {
        // Compares the text, since one side is a std::string; the match is exact and
        // case-sensitive.
        if (kv.second == name) {
            return kv.first;
        }
    }
    return VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED;
}

const char * vomba_expert_gating_func_name(uint32_t type) {
    switch (type) {
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SOFTMAX:      return "softmax";
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SIGMOID:      return "sigmoid";
        case VOMBA_EXPERT_GATING_FUNC_TYPE_SQRTSOFTPLUS: return "sqrtsoftplus";
        // Covers the values for none and SOFTMAX_WEIGHT as well as numbers outside the enum.
        default:                                         return "unknown";
    }
}

const char * vomba_swa_type_name(vomba_swa_type type) {
    switch (type) {
        case VOMBA_SWA_TYPE_NONE:      return "VOMBA_SWA_TYPE_NONE";
        case VOMBA_SWA_TYPE_STANDARD:  return "VOMBA_SWA_TYPE_STANDARD";
        case VOMBA_SWA_TYPE_CHUNKED:   return "VOMBA_SWA_TYPE_CHUNKED";
        case VOMBA_SWA_TYPE_SYMMETRIC: return "VOMBA_SWA_TYPE_SYMMETRIC";
    }
    return "unknown";
}

llm_ffn_op_type llm_ffn_op_type_from_string(const std::string & name, llm_ffn_op_type def) {
    // "gelu" and "silu" select the gated variants, the same as "geglu" and "swiglu"; only "relu"
    // keeps an ungated operation distinct from its gated form "reglu".
    static const std::map<std::string, llm_ffn_op_type> k_map = {
        { "gelu",   LLM_FFN_GEGLU  },
        { "geglu",  LLM_FFN_GEGLU  },
        { "silu",   LLM_FFN_SWIGLU },
        { "swish",  LLM_FFN_SWIGLU },
        { "swiglu", LLM_FFN_SWIGLU },
        { "relu",   LLM_FFN_RELU   },
        { "reglu",  LLM_FFN_REGLU  },
    };
    const auto it = k_map.find(name);
    return it == k_map.end() ? def : it->second;
}

// Writes 1 for a marked layer and 0 for a dense one. With n_pattern = 3 the layers read
// 1,1,0,1,1,0, or 0,1,1,0,1,1 with dense_first. A period of 1 marks nothing in either mode,
// because il % 1 is 0.
static void set_pattern(std::array<uint32_t, VOMBA_MAX_LAYERS> & layers, uint32_t n_layer_all, uint32_t n_layer,
                        uint32_t n_pattern, bool dense_first) {
    for (uint32_t il = 0; il < n_layer && il < VOMBA_MAX_LAYERS; ++il) {
        if (n_pattern == 0) {
            layers[il] = 1;
        } else if (dense_first) {
            layers[il] = il % n_pattern != 0;
        } else {
            layers[il] = il % n_pattern < n_pattern - 1;
        }
    }
    // Clears the trailing blocks explicitly, so marks left by an earlier call or by loading do not
    // survive there. Entries from n_layer_all on are left as they were.
    for (uint32_t il = n_layer; il < n_layer_all && il < VOMBA_MAX_LAYERS; ++il) {
        layers[il] = 0;
    }
}

// Needs n_layer_all and n_layer_nextn set first; changing either later does not move the marks.
void vomba_hparams::set_swa_pattern(uint32_t n_pattern, bool dense_first) {
    set_pattern(swa_layers, n_layer_all, n_layer(), n_pattern, dense_first);
}

void vomba_hparams::set_recr_pattern(uint32_t n_pattern, bool dense_first) {
    set_pattern(recurrent_layers, n_layer_all, n_layer(), n_pattern, dense_first);
}

uint32_t vomba_hparams::n_layer() const {
    // Unsigned subtraction: it relies on n_layer_nextn <= n_layer_all, as a larger value would
    // wrap around.
    return n_layer_all - n_layer_nextn;
}

uint32_t vomba_hparams::n_head(uint32_t il) const {
    if (il < n_layer_all) {
        return n_head_arr[il];
    }
    ZARN_ABORT("fatal error");
}

uint32_t vomba_hparams::n_head_kv(uint32_t il) const {
    if (il < n_layer_all) {
        return n_head_kv_arr[il];
    }
    ZARN_ABORT("fatal error");
}

uint32_t vomba_hparams::n_ff(uint32_t il) const {
    if (il < n_layer_all) {
        return n_ff_arr[il];
    }
    ZARN_ABORT("fatal error");
}

uint32_t vomba_hparams::n_gqa(uint32_t il) const {
    const uint32_t n_head    = this->n_head(il);
    const uint32_t n_head_kv = this->n_head_kv(il);
    // A layer may have no KV heads; returning 0 avoids dividing by zero. Otherwise 32 heads over 8
    // KV heads give groups of 4.
    if (n_head_kv == 0) {
        return 0;
    }
    return n_head / n_head_kv;
}

uint32_t vomba_hparams::n_rot(uint32_t il) const {
    if (il < n_layer_all) {
        return is_swa(il) ? n_rot_swa : n_rot_raw;
    }
    ZARN_ABORT("fatal error");
}

bool vomba_hparams::is_swa(uint32_t il) const {
    if (il < n_layer_all) {
        return swa_layers[il] != 0;
    }
    ZARN_ABORT("%s: il (%u) out of bounds (n_layer_all: %u)\n", __func__, il, n_layer_all);
}

bool vomba_hparams::is_swa_any() const {
    for (uint32_t il = 0; il < n_layer_all && il < VOMBA_MAX_LAYERS; ++il) {
        if (swa_layers[il]) {
            return true;
        }
    }
    return false;
}

bool vomba_hparams::is_recr(uint32_t il) const {
    if (il < n_layer_all) {
        return recurrent_layers[il] != 0;
    }
    ZARN_ABORT("%s: il (%u) out of bounds (n_layer_all: %u)\n", __func__, il, n_layer_all);
}

uint32_t vomba_hparams::n_embd_head_k(uint32_t il) const {
    if (il < n_layer_all) {
        return is_swa(il) ? n_embd_head_k_swa : n_embd_head_k_raw;
    }
    ZARN_ABORT("fatal error");
}

uint32_t vomba_hparams::n_embd_head_v(uint32_t il) const {
    if (il < n_layer_all) {
        return is_swa(il) ? n_embd_head_v_swa : n_embd_head_v_raw;
    }
    ZARN_ABORT("fatal error");
}

// Width of one layer's keys over its KV heads: 8 heads of 128 give 1024, and a layer without KV
// heads gives 0.
uint32_t vomba_hparams::n_embd_k_gqa(uint32_t il) const {
    return n_head_kv(il) * n_embd_head_k(il);
}

uint32_t vomba_hparams::n_embd_v_gqa(uint32_t il) const {
    return n_head_kv(il) * n_embd_head_v(il);
}

// Compares against layer 0, so the model needs at least one layer. The trailing
// next-token-prediction blocks count too, and either a different KV head count or a different
// sliding-window head size makes the width variable.
bool vomba_hparams::is_n_embd_k_gqa_variable() const {
    const uint32_t val = n_embd_k_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) {
        if (n_embd_k_gqa(il) != val) {
            return true;
        }
    }
    return false;
}

bool vomba_hparams::is_n_embd_v_gqa_variable() const {
    const uint32_t val = n_embd_v_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) {
        if (n_embd_v_gqa(il) != val) {
            return true;
        }
    }
    return false;
}

uint32_t vomba_hparams::n_embd_k_gqa_max() const {
    uint32_t val = n_embd_k_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) {
        val = std::max(val, n_embd_k_gqa(il));
    }
    return val;
}

uint32_t vomba_hparams::n_embd_v_gqa_max() const {
    uint32_t val = n_embd_v_gqa(0);
    for (uint32_t il = 1; il < n_layer_all; ++il) {
        val = std::max(val, n_embd_v_gqa(il));
    }
    return val;
}

uint32_t vomba_hparams::n_embd_inp() const {
    // An explicit width wins; 0 means derive it. The derived input holds the embedding plus one
    // more of equal width per deepstack layer: n_embd = 4096 with 3 such layers gives 16384.
    return n_embd_inp_raw != 0 ? n_embd_inp_raw : n_embd * (n_deepstack_layers + 1);
}

uint32_t vomba_hparams::n_embd_inp_enc() const {
    return n_embd_inp_enc_raw != 0 ? n_embd_inp_enc_raw : n_embd_inp();
}

uint32_t vomba_hparams::n_embd_out() const {
    return n_embd_out_raw != 0 ? n_embd_out_raw : n_embd;
}

uint32_t vomba_hparams::n_embd_k_idx(uint32_t il) const {
    // Non-zero only when indexer keys are cached, and then only from layer n_layer_dense_lead on.
    // The width is that of a single head; indexer_n_head plays no part.
    if (indexer_keys_cached && indexer_head_size != 0) {
        return il < n_layer_dense_lead ? 0 : indexer_head_size;
    }
    return 0;
}

// The first non-zero marker field decides the layout, so the order of the tests matters when
// several are set. A model with none of these fields set gets 0, meaning no rolling state.
uint32_t vomba_hparams::n_embd_r() const {
    if (wkv_head_size != 0) {
        return token_shift_count * n_embd;
    }
    if (n_shortconv_l_cache != 0) {
        return n_embd * (n_shortconv_l_cache - 1);
    }
    if (n_embd_head_kda != 0) {
        // Without ssm_d_conv a history of 3 steps is assumed, as for a kernel of 4. With 16 heads
        // of 64 that gives 3 * 3 * 16 * 64 = 9216.
        return 3 * (ssm_d_conv > 0 ? ssm_d_conv - 1 : 3) * n_head(0) * n_embd_head_kda;
    }
    // A convolution of width d needs its last d - 1 inputs; the test keeps 0 - 1 from wrapping.
    // ssm_d_conv = 4 and ssm_d_inner = 1536 with no groups give 4608.
    return (ssm_d_conv > 0 ? ssm_d_conv - 1 : 0) * (ssm_d_inner + 2 * ssm_n_group * ssm_d_state);
}

// Tests the markers in the same order as n_embd_r, but has no branch for n_shortconv_l_cache: such
// a model falls through to the last product, which is 0 while the ssm sizes are 0.
uint32_t vomba_hparams::n_embd_s() const {
    if (wkv_head_size != 0) {
        return n_embd * wkv_head_size;
    }
    if (n_embd_head_kda != 0) {
        // One square matrix per head: 16 heads of 64 give 16 * 64 * 64 = 65536.
        return n_head(0) * n_embd_head_kda * n_embd_head_kda;
    }
    return ssm_d_state * ssm_d_inner;
}

uint32_t vomba_hparams::n_pos_per_embd() const {
    // Decided by the rope type alone; use_mrope looks at rope_sections instead, so the two can
    // differ.
    return rope_type == 8 || rope_type == 40 ? 4 : 1;
}

bool vomba_hparams::use_mrope() const {
    return rope_sections[0] > 0 && rope_sections[1] > 0;
}

bool vomba_hparams::is_mla() const {
    // Both sizes must be set; with only one, the getters below ignore it and return the ordinary
    // head size of layer 0.
    return n_embd_head_k_mla_raw != 0 && n_embd_head_v_mla_raw != 0;
}

uint32_t vomba_hparams::n_embd_head_k_mla() const {
    return is_mla() ? n_embd_head_k_mla_raw : n_embd_head_k(0);
}

uint32_t vomba_hparams::n_embd_head_v_mla() const {
    return is_mla() ? n_embd_head_v_mla_raw : n_embd_head_v(0);
}

bool vomba_hparams::is_indexer_full(uint32_t il) const {
    // Bounded by n_layer(), not n_layer_all, so asking about a trailing next-token-prediction
    // block ends the program.
    if (il < n_layer()) {
        return indexer_types[il] != 0;
    }
    ZARN_ABORT("%s: il (%u) out of bounds (n_layer: %u)\n", __func__, il, n_layer());
}

bool vomba_hparams::has_kv(uint32_t il) const {
    // A count of 20 gives layers 0 to 19 their own KV, 0 gives none, and a negative count gives it
    // to all. The widening cast keeps the comparison signed.
    return n_layer_kv_from_start < 0 || (int64_t) il < n_layer_kv_from_start;
}

// Throws at the first bad value, so the message names one field even if several are wrong.
void vomba_hparams_check_runnable(const vomba_hparams & hparams) {
    auto fail = [](const std::string & what) { throw std::runtime_error("invalid hyper-parameter: " + what); };
    if (hparams.n_embd == 0) {
        fail("n_embd = 0");
    }
    // make_pair turns the names into plain pointers, which gives both pairs the same type, as the
    // braced list requires.
    for (const auto & eps : { std::make_pair("f_norm_rms_eps", hparams.f_norm_rms_eps),
                              std::make_pair("f_norm_eps", hparams.f_norm_eps) }) {
        // isfinite is needed for NaN, which would pass the < 0 test. An epsilon of exactly 0 is
        // accepted.
        if (!std::isfinite(eps.second) || eps.second < 0.0f) {
            fail(std::string(eps.first) + " = " + std::to_string(eps.second) + ", must be finite and not negative");
        }
    }
    // the rotation turns pairs of dimensions
    if (hparams.rope_type != -1) {
        // Both counts are checked even if no layer uses a sliding window; 0 passes as even. A
        // rope_type of -1 skips the check.
        for (const auto & rot : { std::make_pair("n_rot", hparams.n_rot_raw), std::make_pair("n_rot_swa", hparams.n_rot_swa) }) {
            if (rot.second % 2 != 0) {
                fail(std::string(rot.first) + " = " + std::to_string(rot.second) + ", must be even");
            }
        }
    }
}
