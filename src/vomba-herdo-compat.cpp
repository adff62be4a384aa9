// Family by family translation of herdo-written model and projector files to our conventions.

#include "vomba-herdo-compat.h"
#include "vomba-herdo-compat-util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>

namespace vomba_herdo_compat {

using namespace detail;

namespace {

std::mutex                          g_path_mutex;
std::map<const void *, std::string> g_paths;

// Ends the thread's translation session however the translation leaves.
struct session_guard {
    session_guard(const void * owner, const std::string & path) { begin_session(owner, path); }
    ~session_guard() { end_session(); }
};

bool arch_is(const vorf_context * m, const char * a) { return string_kv_equals(m, "general.architecture", a); }

std::string arch_of(const vorf_context * m) {
    const int64_t id = vorf_find_key(m, "general.architecture");
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_STRING ? vorf_get_val_str(m, id) : "";
}

bool has_tensor(const zarn_context * ctx, const std::string & name) {
    return zarn_get_tensor(const_cast<zarn_context *>(ctx), name.c_str()) != nullptr;
}

zarn_tensor * tensor_of(zarn_context * ctx, const std::string & name) { return zarn_get_tensor(ctx, name.c_str()); }

bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool starts_with(const std::string & s, const std::string & head) { return s.compare(0, head.size(), head) == 0; }

std::string fmt(const char * f, unsigned i) {
    char buf[128];
    snprintf(buf, sizeof(buf), f, i);
    return buf;
}

std::vector<std::string> container_names(const vorf_context * m) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < vorf_get_n_tensors(m); ++i) {
        out.emplace_back(vorf_get_tensor_name(m, i));
    }
    return out;
}

void skip(const void * owner, std::initializer_list<const char *> prefixes) {
    for (const char * p : prefixes) {
        add_skip_prefix(owner, p);
    }
}

void detected(const char * handler, const char * line) { herdo_compat_log(false, line, handler); }

void set_arch(vorf_context * m, std::string & arch_name, const char * to) {
    vorf_set_val_str(m, "general.architecture", to);
    arch_name = to;
}

// "tokenizer.zarn.pre" missing, or empty, or "default".
bool pre_unset(const vorf_context * m) {
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.pre");
    if (id < 0) {
        return true;
    }
    if (vorf_get_kv_type(m, id) != VORF_TYPE_STRING) {
        return false;
    }
    const char * v = vorf_get_val_str(m, id);
    return v[0] == '\0' || std::strcmp(v, "default") == 0;
}

// ---------------------------------------------------------------------------------------------
// detections, shared with the projector side

bool detect_herdo_gemma3(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "gemma3") &&
           (has_key(m, "gemma3.mm.tokens_per_image") || any_tensor_with_prefix(ctx, "v.") ||
            any_tensor_with_prefix(ctx, "mm.") || has_key(m, "gemma3.rope.global.freq_base") ||
            has_key(m, "gemma3.rope.local.freq_base") || has_key(m, "tokenizer.zarn.add_padding_token") ||
            has_key(m, "tokenizer.zarn.add_unknown_token") || !has_key(m, "gemma3.attention.layer_norm_rms_epsilon"));
}

bool detect_herdo_gemma4(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "gemma4") &&
           (any_tensor_with_prefix(ctx, "a.") || any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm.") ||
            any_tensor_with_prefix(ctx, "model.vision_tower.") || string_kv_equals(m, "tokenizer.zarn.model", "vomba"));
}

bool detect_herdo_mistral3(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "mistral3") &&
           (any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm.") ||
            has_key(m, "mistral3.rope.scaling.beta_fast") || has_key(m, "mistral3.rope.scaling.mscale_all_dim") ||
            has_key(m, "mistral3.rope.scaling_beta"));
}

bool detect_herdo_qwen3vl(const vorf_context * m) {
    const std::string a = arch_of(m);
    return (a == "qwen3vl" || a == "qwen3vlmoe") && !has_key(m, (a + ".rope.dimension_sections").c_str());
}

bool detect_herdo_qwen35moe(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "qwen35moe") &&
           (has_key(m, "qwen35moe.vision.block_count") || has_key(m, "qwen35moe.image_token_id") ||
            has_key(m, "qwen35moe.ssm.v_head_reordered") || has_key(m, "qwen35moe.feed_forward_length") ||
            has_key(m, "qwen35moe.rope.mrope_interleaved") || any_tensor_with_prefix(ctx, "mtp.") ||
            any_tensor_with_prefix(ctx, "v."));
}

bool detect_herdo_qwen35(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "qwen35") &&
           (has_key(m, "qwen35.vision.block_count") || has_key(m, "qwen35.image_token_id") ||
            has_key(m, "qwen35.ssm.v_head_reordered") || has_key(m, "qwen35.rope.mrope_interleaved") ||
            any_tensor_with_prefix(ctx, "mtp.") || any_tensor_with_prefix(ctx, "v."));
}

bool detect_herdo_nemotron_h_omni(const vorf_context * m, const zarn_context * ctx) {
    return arch_is(m, "nemotron_h_omni") &&
           (any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "a.") || any_tensor_with_prefix(ctx, "mm."));
}

// ---------------------------------------------------------------------------------------------
// Gemma and BERT

const char * k_gemma3_template =
    "{{ bos_token }}{% if messages[0]['role'] == 'system' %}{{ raise_exception('System role not supported') }}"
    "{% endif %}{% for message in messages %}{% if (message['role'] == 'user') != (loop.index0 % 2 == 0) %}"
    "{{ raise_exception('Conversation roles must alternate user/assistant/user/assistant/...') }}{% endif %}"
    "{% if (message['role'] == 'assistant') %}{% set role = 'model' %}{% else %}{% set role = message['role'] %}"
    "{% endif %}{{ '<start_of_turn>' + role + '\\n' + message['content'] | trim + '<end_of_turn>\\n' }}{% endfor %}"
    "{% if add_generation_prompt %}{{'<start_of_turn>model\\n'}}{% endif %}";

void truncate_vocab(vorf_context * m, size_t n) {
    truncate_str_arr(m, "tokenizer.zarn.tokens", n);
    truncate_data_arr(m, "tokenizer.zarn.scores", VORF_TYPE_FLOAT32, 4, n);
    truncate_data_arr(m, "tokenizer.zarn.token_type", VORF_TYPE_INT32, 4, n);
}

void handle_embeddinggemma(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    (void) owner;
    detected("handle_embeddinggemma", "%s: detected Herdo-format embeddinggemma; translating to gemma-embedding\n");
    set_arch(m, arch_name, "gemma-embedding");
    rename_kv_prefix(m, "gemma3.", "gemma-embedding.");
    vorf_remove_key(m, "gemma-embedding.attention.causal");
    vorf_remove_key(m, "gemma-embedding.attention.sliding_window_pattern");
    inject_f32_if_missing(m, "gemma-embedding.rope.freq_base_swa", 10000.0f);
    const zarn_tensor * d0 = tensor_of(ctx, "dense.0.weight");
    const zarn_tensor * d1 = tensor_of(ctx, "dense.1.weight");
    if (d0 != nullptr && d1 != nullptr) {
        vorf_set_val_u32(m, "gemma-embedding.dense_2_feat_in", (uint32_t) d0->ne[0]);
        vorf_set_val_u32(m, "gemma-embedding.dense_2_feat_out", (uint32_t) d0->ne[1]);
        vorf_set_val_u32(m, "gemma-embedding.dense_3_feat_in", (uint32_t) d1->ne[0]);
        vorf_set_val_u32(m, "gemma-embedding.dense_3_feat_out", (uint32_t) d1->ne[1]);
    }
    rename_tensor(m, ctx, "dense.0.weight", "dense_2.weight");
    rename_tensor(m, ctx, "dense.1.weight", "dense_3.weight");
    rename_tensor(m, ctx, "norm.weight", "output_norm.weight");
}

void handle_gemma3(const void * owner, vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma3", "%s: detected Herdo-format gemma3 VORF; applying compatibility fixes\n");
    copy_f32_kv(m, "gemma3.rope.global.freq_base", "gemma3.rope.freq_base");
    copy_f32_kv(m, "gemma3.rope.local.freq_base", "gemma3.rope.freq_base_swa");
    inject_f32_if_missing(m, "gemma3.attention.layer_norm_rms_epsilon", 1e-6f);
    inject_f32_if_missing(m, "gemma3.rope.freq_base", 1000000.0f);
    inject_f32_if_missing(m, "gemma3.rope.freq_base_swa", 10000.0f);
    inject_str_if_missing(m, "tokenizer.chat_template", k_gemma3_template);
    uint32_t n_ctx = 0;
    if (get_u32(m, "gemma3.context_length", n_ctx) && n_ctx > 131071) {
        inject_str_if_missing(m, "gemma3.rope.scaling.type", "linear");
        inject_f32_if_missing(m, "gemma3.rope.scaling.factor", 8.0f);
    }
    if (const zarn_tensor * e = tensor_of(ctx, "token_embd.weight")) {
        truncate_vocab(m, (size_t) e->ne[1]);
    }
    skip(owner, { "v.", "mm." });
}

bool decode_base64(const std::string & text, std::vector<uint8_t> & out) {
    out.clear();
    uint32_t acc = 0;
    int      bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            v = c - '0' + 52;
        } else if (c == '+') {
            v = 62;
        } else if (c == '/') {
            v = 63;
        } else if (c == '=') {
            break;
        } else {
            return false;
        }
        acc = (acc << 6) | (uint32_t) v;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t) ((acc >> bits) & 0xFF));
        }
    }
    return true;
}

void handle_snowflake_arctic_embed2(vorf_context * m) {
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.precompiled_charsmap");
    std::string   text;
    for (size_t i = 0; i < vorf_get_arr_n(m, id); ++i) {
        const char * e = vorf_get_arr_str(m, id, i);
        if (e == nullptr || std::strlen(e) != 1) {
            herdo_compat_log(true, "%s: unexpected precompiled charsmap entry length at index %zu\n",
                             "handle_snowflake_arctic_embed2", i);
            return;
        }
        text += e[0];
    }
    std::vector<uint8_t> bytes;
    if (decode_base64(text, bytes) && !bytes.empty()) {
        vorf_set_arr_data(m, "tokenizer.zarn.precompiled_charsmap", VORF_TYPE_UINT8, bytes.data(), bytes.size());
        herdo_compat_log(false, "%s: converted tokenizer precompiled charsmap to byte array\n",
                         "handle_snowflake_arctic_embed2");
    } else {
        herdo_compat_log(true, "%s: failed to decode precompiled charsmap\n", "handle_snowflake_arctic_embed2");
    }
}

void handle_gemma3n(vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma3n", "%s: detected Herdo-format gemma3n VORF; normalizing tokenizer and truncating vocab to "
                               "per_layer_token_embd size\n");
    zarn_tensor * embd = tensor_of(ctx, "token_embd.weight");
    const uint32_t n   = (uint32_t) tensor_of(ctx, "per_layer_token_embd.weight")->ne[1];
    vorf_set_val_str(m, "tokenizer.zarn.model", "vomba");
    set_tensor_shape(embd, { embd->ne[0], (int64_t) n });
    truncate_vocab(m, n);
    const int64_t tid = vorf_find_key(m, "tokenizer.zarn.tokens");
    const int64_t yid = vorf_find_key(m, "tokenizer.zarn.token_type");
    if (tid >= 0 && yid >= 0 && vorf_get_kv_type(m, yid) == VORF_TYPE_ARRAY &&
        vorf_get_arr_type(m, yid) == VORF_TYPE_INT32) {
        const size_t cnt = std::min<size_t>(n, vorf_get_arr_n(m, yid));
        std::vector<int32_t> types((const int32_t *) vorf_get_arr_data(m, yid),
                                   (const int32_t *) vorf_get_arr_data(m, yid) + cnt);
        const bool   str_tokens = vorf_get_kv_type(m, tid) == VORF_TYPE_ARRAY && vorf_get_arr_type(m, tid) == VORF_TYPE_STRING;
        const size_t n_tok      = str_tokens ? vorf_get_arr_n(m, tid) : 0;
        for (size_t i = 0; i < cnt && i < n_tok; ++i) {
            const std::string t = vorf_get_arr_str(m, tid, i);
            if (t.size() == 6 && starts_with(t, "<0x") && t[5] == '>') {
                types[i] = 6;
            } else if (starts_with(t, "<unused")) {
                types[i] = 1;
            }
        }
        vorf_set_arr_data(m, "tokenizer.zarn.token_type", VORF_TYPE_INT32, types.data(), types.size());
    }
    const int64_t eid = vorf_find_key(m, "tokenizer.zarn.eos_token_ids");
    if (eid < 0 || vorf_get_kv_type(m, eid) != VORF_TYPE_ARRAY) {
        const int32_t ids[2] = { 1, 106 };
        vorf_set_arr_data(m, "tokenizer.zarn.eos_token_ids", VORF_TYPE_INT32, ids, 2);
    } else if (vorf_get_arr_type(m, eid) == VORF_TYPE_INT32 || vorf_get_arr_type(m, eid) == VORF_TYPE_UINT32) {
        const vorf_type at = vorf_get_arr_type(m, eid);
        std::vector<uint32_t> ids((const uint32_t *) vorf_get_arr_data(m, eid),
                                  (const uint32_t *) vorf_get_arr_data(m, eid) + vorf_get_arr_n(m, eid));
        if (std::find(ids.begin(), ids.end(), 106u) == ids.end()) {
            ids.push_back(106);
            vorf_set_arr_data(m, "tokenizer.zarn.eos_token_ids", at, ids.data(), ids.size());
        }
    }
}

void handle_gemma4(const void * owner, vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma4", "%s: detected Herdo-format gemma4 VORF; applying compatibility fixes\n");
    if (string_kv_equals(m, "tokenizer.zarn.model", "vomba")) {
        vorf_set_val_str(m, "tokenizer.zarn.model", "gemma4");
    }
    skip(owner, { "a.", "v.", "mm.", "model.vision_tower." });
    uint32_t n_layer = 0;
    if (!get_u32(m, "gemma4.block_count", n_layer) || n_layer == 0) {
        return;
    }
    bool merged = false;
    for (uint32_t i = 0; i < n_layer; ++i) {
        const std::string gate = fmt("blk.%u.ffn_gate_exps.weight", i);
        const std::string up   = fmt("blk.%u.ffn_up_exps.weight", i);
        const std::string gu   = fmt("blk.%u.ffn_gate_up_exps.weight", i);
        const bool scaled = has_tensor(ctx, fmt("blk.%u.ffn_gate_exps.scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_gate_exps.input_scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_up_exps.scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_up_exps.input_scale", i));
        zarn_tensor * g = tensor_of(ctx, gate);
        zarn_tensor * u = tensor_of(ctx, up);
        source        gs, us;
        if (!scaled && g != nullptr && u != nullptr && !has_tensor(ctx, gu) && g->type == u->type &&
            g->ne[0] == u->ne[0] && g->ne[1] == u->ne[1] && g->ne[2] == u->ne[2] && g->ne[2] > 0 &&
            stored_source(m, gate, gs) && stored_source(m, up, us) && gs.size == us.size &&
            gs.size % (size_t) g->ne[2] == 0) {
            const int64_t E = g->ne[2];
            LoadOp op;
            op.name      = "gemma4 MoE gate/up interleave";
            op.transform = interleave_gate_up(gs.offset, us.offset, gs.size / (size_t) E, E);
            register_load_op(owner, gu, std::move(op));
            rename_tensor(m, ctx, gate, gu);
            set_tensor_shape(g, { g->ne[0], 2 * g->ne[1], E });
            add_skip_prefix(owner, up);
            merged = true;
        }
        rename_tensor(m, ctx, fmt("blk.%u.ffn_gate_inp.per_expert_scale", i), fmt("blk.%u.ffn_down_exps.scale", i));
    }
    if (merged) {
        disable_mmap_for(owner);
    }
}

// ---------------------------------------------------------------------------------------------
// Qwen 3.5 and Qwen3-Next

void rename_qwen_ssm_dt_bias_tensors(vorf_context * m, zarn_context * ctx) {
    for (const std::string & n : container_names(m)) {
        if (ends_with(n, ".ssm_dt")) {
            rename_tensor(m, ctx, n, n + ".bias");
        }
    }
}

bool rename_qwen35_mtp_tensor(const void * owner, vorf_context * m, zarn_context * ctx, const std::string & from,
                              const std::string & to) {
    if (vorf_find_tensor(m, from.c_str()) < 0 || vorf_find_tensor(m, to.c_str()) >= 0) {
        return false;
    }
    const bool norm = (ends_with(to, "_norm.weight") && !ends_with(to, ".ssm_norm.weight")) ||
                      ends_with(to, ".nextn.enorm.weight") || ends_with(to, ".nextn.hnorm.weight");
    if (!norm) {
        rename_tensor(m, ctx, from, to);
        return false;
    }
    if (!has_tensor(ctx, from)) {
        return false;
    }
    source s;
    stored_source(m, from, s);
    rename_tensor(m, ctx, from, to);
    zarn_tensor * t = tensor_of(ctx, to);
    if (t == nullptr) {
        return false;
    }
    set_tensor_type(t, ZARN_TYPE_F32);
    LoadOp op;
    op.name      = "F32 add-one norm shift";
    op.transform = add_one_shift(s);
    register_load_op(owner, to, std::move(op));
    return true;
}

bool register_qwen35moe_mtp_expert_merge(vorf_context * m, zarn_context * ctx, uint32_t layer, uint32_t target,
                                         const std::string & src_suffix, const std::string & dst_suffix) {
    const std::string prefix = fmt("mtp.layers.%u.mlp.experts.", layer);
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const std::string & n : container_names(m)) {
        uint32_t    e = 0;
        std::string rest;
        if (parse_tensor_index(n, prefix, e, rest) && rest == src_suffix) {
            found.emplace_back(e, n);
        }
    }
    if (found.empty()) {
        return false;
    }
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].first != i) {
            herdo_compat_log(true, "%s: non-contiguous qwen35moe MTP experts for layer %u suffix %s\n",
                             "register_qwen35moe_mtp_expert_merge", layer, src_suffix.c_str());
            return false;
        }
    }
    zarn_tensor * first = tensor_of(ctx, found[0].second);
    if (first == nullptr || first->ne[2] != 1 || first->ne[3] != 1) {
        return false;
    }
    std::vector<std::string> names;
    for (const auto & f : found) {
        const zarn_tensor * t = tensor_of(ctx, f.second);
        if (t == nullptr || t->type != first->type || t->ne[0] != first->ne[0] || t->ne[1] != first->ne[1] ||
            t->ne[2] != 1 || t->ne[3] != 1) {
            herdo_compat_log(true, "%s: inconsistent qwen35moe MTP expert tensor shape/type for %s\n",
                             "register_qwen35moe_mtp_expert_merge", f.second.c_str());
            return false;
        }
        names.push_back(f.second);
    }
    char to[128];
    snprintf(to, sizeof(to), "blk.%u.%s", target, dst_suffix.c_str());
    register_concat_load(m, to, names);
    rename_tensor(m, ctx, names[0], to);
    set_tensor_shape(first, { first->ne[0], first->ne[1], (int64_t) names.size() });
    return true;
}

void apply_qwen35_text_fixes(const void * owner, vorf_context * m, zarn_context * ctx, const std::string & A) {
    collapse_u32_array_to_max(m, (A + ".attention.head_count_kv").c_str(), 2);
    std::vector<int64_t> sec;
    if (get_i32_arr(m, (A + ".rope.dimension_sections").c_str(), sec) && sec.size() == 3) {
        const int32_t v[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, (A + ".rope.dimension_sections").c_str(), VORF_TYPE_INT32, v, 4);
    }
    rename_qwen_ssm_dt_bias_tensors(m, ctx);

    const std::vector<std::string> names = container_names(m);
    bool     any_mtp = false;
    int64_t  max_mtp = -1;
    for (const std::string & n : names) {
        if (!starts_with(n, "mtp.")) {
            continue;
        }
        any_mtp = true;
        uint32_t    i = 0;
        std::string rest;
        if (parse_tensor_index(n, "mtp.layers.", i, rest) && !rest.empty()) {
            max_mtp = std::max<int64_t>(max_mtp, i);
        }
    }
    const uint32_t S = max_mtp >= 0 ? (uint32_t) (max_mtp + 1) : any_mtp ? 1 : 0;
    if (S > 0) {
        bool translated = false;
        int64_t max_blk = -1;
        for (const std::string & n : names) {
            if (starts_with(n, "blk.") && n.find(".nextn.") != std::string::npos) {
                translated = true;
            }
            uint32_t    b = 0;
            std::string rest;
            if (parse_tensor_index(n, "blk.", b, rest)) {
                max_blk = std::max<int64_t>(max_blk, b);
            }
        }
        uint32_t N = 0;
        bool     ok = !translated;
        if (ok) {
            if (max_blk >= 0) {
                ok = max_blk < 0xFFFFFFFFll;
                N  = (uint32_t) (max_blk + 1);
            } else {
                const int64_t id = vorf_find_key(m, (A + ".block_count").c_str());
                if (id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_UINT32) {
                    N = vorf_get_val_u32(m, id);
                }
            }
            if (N == 0 || !ok) {
                herdo_compat_log(true, "%s: cannot infer qwen3.5 text block count for MTP translation\n",
                                 "apply_qwen35_mtp_fixes");
                ok = false;
            }
        }
        if (ok) {
            vorf_remove_key(m, (A + ".nextn_predict_layers").c_str());
            vorf_set_val_u32(m, (A + ".nextn_predict_layers").c_str(), S);
            vorf_remove_key(m, (A + ".block_count").c_str());
            vorf_set_val_u32(m, (A + ".block_count").c_str(), N + S);
            bool loaded = false;
            const bool moe = A == "qwen35moe";
            if (moe) {
                for (uint32_t i = 0; i < S; ++i) {
                    const int done = (int) register_qwen35moe_mtp_expert_merge(m, ctx, i, N + i, "gate_proj.weight", "ffn_gate_exps.weight") +
                                     (int) register_qwen35moe_mtp_expert_merge(m, ctx, i, N + i, "up_proj.weight", "ffn_up_exps.weight") +
                                     (int) register_qwen35moe_mtp_expert_merge(m, ctx, i, N + i, "down_proj.weight", "ffn_down_exps.weight");
                    loaded = loaded || done > 0;
                    if (done > 0 && done < 3) {
                        herdo_compat_log(true, "%s: incomplete qwen35moe MTP expert merge for layer %u\n",
                                         "merge_qwen35moe_mtp_expert_tensors", i);
                    }
                }
            }
            std::vector<std::pair<std::string, std::string>> moves;
            for (const std::string & n : container_names(m)) {
                uint32_t    i = 0;
                std::string rest;
                if (parse_tensor_index(n, "mtp.layers.", i, rest) && !rest.empty() && i < S &&
                    !(moe && starts_with(rest, "mlp.experts."))) {
                    char to[256];
                    snprintf(to, sizeof(to), "blk.%u.%s", N + i, rest.c_str());
                    moves.emplace_back(n, std::string(to).substr(0, 63));
                }
            }
            for (const auto & mv : moves) {
                loaded = rename_qwen35_mtp_tensor(owner, m, ctx, mv.first, mv.second) || loaded;
            }
            static const char * const k_shared[7][2] = {
                { "mtp.fc.weight", "nextn.eh_proj.weight" },
                { "mtp.pre_fc_norm_embedding.weight", "nextn.enorm.weight" },
                { "mtp.pre_fc_norm_hidden.weight", "nextn.hnorm.weight" },
                { "mtp.embed_tokens.weight", "nextn.embed_tokens.weight" },
                { "mtp.shared_head.head.weight", "nextn.shared_head_head.weight" },
                { "mtp.shared_head.norm.weight", "nextn.shared_head_norm.weight" },
                { "mtp.norm.weight", "nextn.shared_head_norm.weight" },
            };
            if (S == 1) {
                for (const auto & p : k_shared) {
                    loaded = rename_qwen35_mtp_tensor(owner, m, ctx, p[0], fmt("blk.%u.", N) + p[1]) || loaded;
                }
            } else {
                bool any = false;
                for (const auto & p : k_shared) {
                    any = any || vorf_find_tensor(m, p[0]) >= 0;
                }
                if (any) {
                    herdo_compat_log(true, "%s: cannot duplicate shared MTP tensors across %u layers\n",
                                     "rename_qwen35_mtp_tensors", S);
                }
            }
            if (loaded) {
                disable_mmap_for(owner);
            }
        }
    }
    skip(owner, { "v.", "mm.", "mtp." });
}

void handle_qwen3next(vorf_context * m, zarn_context * ctx) {
    detected("handle_qwen3next", "%s: detected qwen3next VORF with ssm_dt tensors; applying compatibility fixes\n");
    collapse_u32_array_to_max(m, "qwen3next.attention.head_count_kv", 0);
    rename_qwen_ssm_dt_bias_tensors(m, ctx);
}

// ---------------------------------------------------------------------------------------------
// renaming families

void handle_laguna(vorf_context * m, zarn_context * ctx) {
    detected("handle_laguna", "%s: detected Herdo-format laguna VORF; applying compatibility fixes\n");
    copy_u32_kv(m, "laguna.rope.swa.dimension_count", "laguna.rope.dimension_count_swa");
    copy_f32_kv(m, "laguna.rope.swa.freq_base", "laguna.rope.freq_base_swa");
    for (const std::string & n : container_names(m)) {
        if (ends_with(n, ".attn_g.weight")) {
            rename_tensor(m, ctx, n, n.substr(0, n.size() - 14) + ".attn_gate.weight");
        }
    }
}

void handle_gptoss(vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_gptoss", "%s: detected Herdo-format gpt-oss VORF; applying compatibility fixes\n");
    set_arch(m, arch_name, "gpt-oss");
    rename_kv_prefix(m, "gptoss.", "gpt-oss.");
    if (!has_key(m, "gpt-oss.expert_feed_forward_length")) {
        if (const zarn_tensor * t = tensor_of(ctx, "blk.0.ffn_gate_exps.weight")) {
            vorf_set_val_u32(m, "gpt-oss.expert_feed_forward_length", (uint32_t) t->ne[1]);
        }
    }
    inject_str_if_missing(m, "gpt-oss.rope.scaling.type", "yarn");
    vorf_set_val_str(m, "tokenizer.zarn.pre", "gpt-4o");
    rename_tensors_containing(m, ctx, ".attn_out", ".attn_output");
    rename_tensors_containing(m, ctx, ".attn_sinks", ".attn_sinks.weight");
    rename_tensors_containing(m, ctx, ".ffn_norm", ".post_attention_norm");
}

void handle_lfm2(vorf_context * m, zarn_context * ctx) {
    detected("handle_lfm2", "%s: detected Herdo-format lfm2 VORF; applying compatibility fixes\n");
    rename_tensor(m, ctx, "output_norm.weight", "token_embd_norm.weight");
    vorf_set_val_str(m, "tokenizer.zarn.pre", "lfm2");
    if (const zarn_tensor * g = tensor_of(ctx, "blk.0.ffn_gate.weight")) {
        const uint32_t f = (uint32_t) g->ne[1];
        const int64_t  id = vorf_find_key(m, "lfm2.feed_forward_length");
        if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_UINT32 || vorf_get_val_u32(m, id) != f) {
            vorf_set_val_u32(m, "lfm2.feed_forward_length", f);
        }
    }
}

void handle_olmo3(vorf_context * m, std::string & arch_name) {
    detected("handle_olmo3", "%s: detected Herdo-format olmo3 VORF; applying compatibility fixes\n");
    vorf_set_val_str(m, "general.architecture", "olmo2");
    rename_kv_prefix(m, "olmo3.", "olmo2.");
    arch_name = "olmo2";
}

void handle_mistral3(const void * owner, vorf_context * m) {
    detected("handle_mistral3", "%s: detected Herdo-format mistral3 VORF; applying compatibility fixes\n");
    copy_kv(m, "mistral3.rope.scaling.beta_fast", "mistral3.rope.scaling.yarn_beta_fast");
    copy_kv(m, "mistral3.rope.scaling.beta_slow", "mistral3.rope.scaling.yarn_beta_slow");
    copy_kv(m, "mistral3.rope.scaling.mscale_all_dim", "mistral3.rope.scaling.yarn_log_multiplier");
    copy_kv(m, "mistral3.rope.scaling_beta", "mistral3.attention.temperature_scale");
    if (pre_unset(m)) {
        vorf_set_val_str(m, "tokenizer.zarn.pre", "tekken");
    }
    skip(owner, { "v.", "mm." });
}

void handle_qwen25vl(const void * owner, vorf_context * m, std::string & arch_name) {
    detected("handle_qwen25vl", "%s: detected Herdo-format qwen25vl VORF; translating to qwen2vl\n");
    set_arch(m, arch_name, "qwen2vl");
    rename_kv_prefix(m, "qwen25vl.", "qwen2vl.");
    std::vector<int64_t> sec;
    if (get_i32_arr(m, "qwen2vl.rope.mrope_section", sec) && sec.size() > 2) {
        const int32_t v[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, "qwen2vl.rope.dimension_sections", VORF_TYPE_INT32, v, 4);
    }
    skip(owner, { "v.", "mm." });
}

void handle_qwen3vl(const void * owner, vorf_context * m) {
    const std::string A = arch_of(m);
    herdo_compat_log(false, "%s: detected Herdo-format %s VORF; applying compatibility fixes\n", "handle_qwen3vl",
                     A.c_str());
    const int32_t sec[4] = { 24, 20, 20, 0 };
    vorf_set_arr_data(m, (A + ".rope.dimension_sections").c_str(), VORF_TYPE_INT32, sec, 4);
    const int64_t id = vorf_find_key(m, (A + ".vision.deepstack_visual_indexes").c_str());
    const uint32_t n = id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY ? (uint32_t) vorf_get_arr_n(m, id) : 0;
    inject_u32_if_missing(m, (A + ".n_deepstack_layers").c_str(), n);
    skip(owner, { "v.", "mm." });
}

// eos/eot ids of Vomba 3: 128009 unless the file holds a sound id other than 128001.
void fix_vomba3_id(vorf_context * m, const char * key) {
    const int64_t id = vorf_find_key(m, key);
    bool set = id < 0;
    if (!set) {
        const vorf_type t = vorf_get_kv_type(m, id);
        if (t == VORF_TYPE_UINT32) {
            set = vorf_get_val_u32(m, id) == 128001;
        } else if (t == VORF_TYPE_INT32) {
            set = vorf_get_val_i32(m, id) < 0 || vorf_get_val_i32(m, id) == 128001;
        } else {
            set = true;
        }
    }
    if (set) {
        vorf_set_val_u32(m, key, 128009);
    }
}

bool template_contains(const vorf_context * m, const char * text) {
    const int64_t id = vorf_find_key(m, "tokenizer.chat_template");
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_STRING && std::strstr(vorf_get_val_str(m, id), text) != nullptr;
}

bool detect_vomba3_gap(const vorf_context * m) {
    if (!arch_is(m, "vomba") || !token_at_equals(m, 128009, "<|eot_id|>")) {
        return false;
    }
    bool T = token_at_equals(m, 128006, "<|start_header_id|>") || template_contains(m, "<|start_header_id|>");
    if (!T) {
        T = template_contains(m, "<|eot_id|>");
    }
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.eos_token_id");
    const bool    E  = id >= 0 && ((vorf_get_kv_type(m, id) == VORF_TYPE_UINT32 && vorf_get_val_u32(m, id) == 128001) ||
                              (vorf_get_kv_type(m, id) == VORF_TYPE_INT32 && vorf_get_val_i32(m, id) == 128001));
    return T && (pre_unset(m) || E);
}

void handle_vomba3_metadata(vorf_context * m) {
    detected("handle_vomba3_metadata", "%s: detected Vomba 3 tokenizer metadata gap; applying compatibility fixes\n");
    if (pre_unset(m)) {
        vorf_set_val_str(m, "tokenizer.zarn.pre", "vomba-bpe");
    }
    fix_vomba3_id(m, "tokenizer.zarn.eos_token_id");
    fix_vomba3_id(m, "tokenizer.zarn.eot_token_id");
    const int32_t ids[1] = { 128009 };
    vorf_set_arr_data(m, "tokenizer.zarn.eos_token_ids", VORF_TYPE_INT32, ids, 1);
}

// ---------------------------------------------------------------------------------------------
// GLM, DeepSeek OCR, Nemotron

void handle_glm4moelite(vorf_context * m, std::string & arch_name) {
    detected("handle_glm4moelite",
             "%s: detected Herdo-format glm4moelite VORF; translating to deepseek2 (MLA conventions)\n");
    set_arch(m, arch_name, "deepseek2");
    rename_kv_prefix(m, "glm4moelite.", "deepseek2.");
    vorf_set_val_u32(m, "deepseek2.attention.head_count_kv", 1);
    uint32_t r = 0, d = 0, k = 0;
    if (get_u32(m, "deepseek2.attention.kv_lora_rank", r) && get_u32(m, "deepseek2.rope.dimension_count", d)) {
        vorf_set_val_u32(m, "deepseek2.attention.key_length", d + r);
        vorf_set_val_u32(m, "deepseek2.attention.value_length", r);
    }
    if (get_u32(m, "glm4moelite.attention.key_length", k)) {
        vorf_set_val_u32(m, "deepseek2.attention.key_length_mla", k);
        vorf_set_val_u32(m, "deepseek2.attention.value_length_mla", k);
    }
    inject_u32_if_missing(m, "deepseek2.expert_group_count", 1);
    inject_u32_if_missing(m, "deepseek2.expert_group_used_count", 1);
    vorf_set_val_str(m, "tokenizer.zarn.pre", "glm4");
    const bool no_eot = !has_key(m, "tokenizer.zarn.eot_token_id");
    const bool no_eom = !has_key(m, "tokenizer.zarn.eom_token_id");
    std::vector<int64_t> ids;
    if ((no_eot || no_eom) && get_i32_arr(m, "tokenizer.zarn.eos_token_ids", ids, true)) {
        if (no_eot && ids.size() >= 2) {
            vorf_set_val_u32(m, "tokenizer.zarn.eot_token_id", (uint32_t) ids[1]);
        }
        if (no_eom && ids.size() >= 3) {
            vorf_set_val_u32(m, "tokenizer.zarn.eom_token_id", (uint32_t) ids[2]);
        }
    }
}

void handle_deepseekocr(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_deepseekocr", "%s: detected Herdo-format deepseekocr VORF; applying compatibility fixes\n");
    set_arch(m, arch_name, "deepseek2-ocr");
    rename_kv_prefix(m, "deepseekocr.", "deepseek2-ocr.");
    inject_f32_if_missing(m, "deepseek2-ocr.attention.layer_norm_rms_epsilon", 1e-6f);
    if (!has_key(m, "deepseek2-ocr.expert_feed_forward_length")) {
        if (const zarn_tensor * t = tensor_of(ctx, "blk.1.ffn_down_exps.weight")) {
            vorf_set_val_u32(m, "deepseek2-ocr.expert_feed_forward_length", (uint32_t) t->ne[0]);
        }
    }
    uint32_t f = 0;
    const zarn_tensor * sh = tensor_of(ctx, "blk.1.ffn_down_shexp.weight");
    if (!has_key(m, "deepseek2-ocr.expert_shared_count") && sh != nullptr &&
        get_u32(m, "deepseek2-ocr.expert_feed_forward_length", f) && f != 0) {
        vorf_set_val_u32(m, "deepseek2-ocr.expert_shared_count", (uint32_t) (sh->ne[0] / f));
    }
    skip(owner, { "s.", "v.", "mm." });
}

void handle_nemotron_h_moe(const void * owner, vorf_context * m, zarn_context * ctx) {
    if (!arch_is(m, "nemotron_h_moe") ||
        !(any_tensor_with_prefix(ctx, "blk.1.ffn_latent_in") || any_tensor_with_prefix(ctx, "blk.0.ffn_latent_in") ||
          any_tensor_with_prefix(ctx, "mtp."))) {
        return;
    }
    detected("handle_nemotron_h_moe", "%s: detected Herdo-format nemotron_h_moe VORF; applying compatibility fixes\n");
    if (!has_key(m, "nemotron_h_moe.moe_latent_size")) {
        for (unsigned i = 0; i < 1024; ++i) {
            if (const zarn_tensor * t = tensor_of(ctx, fmt("blk.%u.ffn_latent_in.weight", i))) {
                vorf_set_val_u32(m, "nemotron_h_moe.moe_latent_size", (uint32_t) t->ne[1]);
                break;
            }
        }
    }
    rename_tensors_containing(m, ctx, ".ffn_latent_in", ".ffn_latent_down");
    rename_tensors_containing(m, ctx, ".ffn_latent_out", ".ffn_latent_up");
    add_skip_prefix(owner, "mtp.");
}

void handle_nemotron_h_omni(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    uint32_t v = 0;
    const char * T = (get_u32(m, "nemotron_h_omni.expert_count", v) && v != 0) ||
                             (get_u32(m, "nemotron_h_omni.expert_used_count", v) && v != 0)
                         ? "nemotron_h_moe"
                         : "nemotron_h";
    herdo_compat_log(false, "%s: detected Herdo-format nemotron_h_omni VORF; translating text side to %s\n",
                     "handle_nemotron_h_omni", T);
    set_arch(m, arch_name, T);
    std::vector<std::string> keys;
    for (int64_t i = 0; i < vorf_get_n_kv(m); ++i) {
        const std::string k = vorf_get_key(m, i);
        if (starts_with(k, "nemotron_h_omni.") && !starts_with(k.substr(16), "vision.") &&
            !starts_with(k.substr(16), "audio.")) {
            keys.push_back(k);
        }
    }
    for (const std::string & k : keys) {
        copy_kv(m, k.c_str(), (std::string(T) + "." + k.substr(16)).c_str());
    }
    skip(owner, { "a.", "v.", "mm." });
    if (std::strcmp(T, "nemotron_h_moe") == 0) {
        handle_nemotron_h_moe(owner, m, ctx);
    }
}

void handle_glmocr(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_glmocr", "%s: detected Herdo-format glmocr VORF; applying compatibility fixes\n");
    vorf_set_val_str(m, "general.architecture", "glm4");
    rename_kv_prefix(m, "glmocr.", "glm4.");
    arch_name = "glm4";
    std::vector<int64_t> sec;
    if (get_i32_arr(m, "glm4.rope.mrope_section", sec) && sec.size() == 3) {
        const int32_t s4[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, "glm4.rope.dimension_sections", VORF_TYPE_INT32, s4, 4);
    }
    uint32_t kl = 0;
    if (!has_key(m, "glm4.rope.dimension_count") && get_u32(m, "glm4.attention.key_length", kl)) {
        vorf_set_val_u32(m, "glm4.rope.dimension_count", kl);
    }
    if (has_key(m, "tokenizer.zarn.pre") && !string_kv_equals(m, "tokenizer.zarn.pre", "chatglm-bpe")) {
        vorf_set_val_str(m, "tokenizer.zarn.pre", "chatglm-bpe");
    }
    rename_tensors_containing(m, ctx, ".attn_out.", ".attn_output.");
    rename_tensors_containing(m, ctx, ".post_attn_norm.", ".post_attention_norm.");
    rename_tensors_containing(m, ctx, ".post_ffn_norm.", ".post_ffw_norm.");
    disable_mmap_for(owner);
    uint32_t L = 16;
    get_u32(m, "glm4.block_count", L);
    for (uint32_t i = 0; i < L; ++i) {
        const std::string gate = fmt("blk.%u.ffn_gate.weight", i);
        const std::string up   = fmt("blk.%u.ffn_up.weight", i);
        zarn_tensor *     u    = tensor_of(ctx, up);
        if (u != nullptr && has_tensor(ctx, gate)) {
            register_concat_load(m, up, { gate, up });
            set_tensor_shape(u, { u->ne[0], 2 * u->ne[1] });
        }
        add_skip_prefix(owner, fmt("blk.%u.ffn_gate.", i));
    }
    skip(owner, { "v.", "mm." });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// text entry points

bool translate_metadata(const void * loader, vorf_context * m, zarn_context * ctx,
                        std::string & name, const std::string & path) {
    if (m == nullptr || !enabled()) {
        return false;
    }
    const void *  owner = loader;
    session_guard guard(owner, path);
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        g_paths[owner] = path;
    }
    const auto family = [&](const char * f) { set_family(owner, f); };

    if (name == "gemma3" && arch_is(m, "gemma3") && has_tensor(ctx, "dense.0.weight")) {
        family("gemma-embedding");
        handle_embeddinggemma(owner, m, ctx, name);
    }
    if (name == "gemma3" && detect_herdo_gemma3(m, ctx)) {
        family("gemma3");
        handle_gemma3(owner, m, ctx);
    }
    if (name == "bert" && arch_is(m, "bert") && string_kv_equals(m, "tokenizer.zarn.model", "t5")) {
        const int64_t id = vorf_find_key(m, "tokenizer.zarn.precompiled_charsmap");
        if (id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY && vorf_get_arr_type(m, id) == VORF_TYPE_STRING) {
            family("bert");
            handle_snowflake_arctic_embed2(m);
        }
    }
    if (name == "gemma3n" && arch_is(m, "gemma3n")) {
        const zarn_tensor * e = tensor_of(ctx, "token_embd.weight");
        const zarn_tensor * p = tensor_of(ctx, "per_layer_token_embd.weight");
        if (e != nullptr && p != nullptr && e->ne[1] != p->ne[1]) {
            family("gemma3n");
            handle_gemma3n(m, ctx);
        }
    }
    if (name == "gemma4" && detect_herdo_gemma4(m, ctx)) {
        family("gemma4");
        handle_gemma4(owner, m, ctx);
    }
    if (name == "qwen35moe" && detect_herdo_qwen35moe(m, ctx)) {
        family("qwen35moe");
        detected("handle_qwen35moe", "%s: detected Herdo-format qwen35moe VORF; applying compatibility fixes\n");
        apply_qwen35_text_fixes(owner, m, ctx, "qwen35moe");
    }
    if (name == "qwen35" && detect_herdo_qwen35(m, ctx)) {
        family("qwen35");
        detected("handle_qwen35", "%s: detected Herdo-format qwen35 VORF; applying compatibility fixes\n");
        apply_qwen35_text_fixes(owner, m, ctx, "qwen35");
    }
    if (name == "qwen3next" && arch_is(m, "qwen3next")) {
        bool dt = false;
        for (const std::string & n : container_names(m)) {
            dt = dt || ends_with(n, ".ssm_dt");
        }
        if (dt) {
            family("qwen3next");
            handle_qwen3next(m, ctx);
        }
    }
    if (name == "laguna" && arch_is(m, "laguna") &&
        (has_key(m, "laguna.rope.swa.dimension_count") || has_key(m, "laguna.rope.swa.freq_base") ||
         has_tensor(ctx, "blk.0.attn_g.weight"))) {
        family("laguna");
        handle_laguna(m, ctx);
    }
    if (name == "gptoss" && arch_is(m, "gptoss")) {
        family("gpt-oss");
        handle_gptoss(m, ctx, name);
    }
    if (name == "lfm2" && arch_is(m, "lfm2") && has_tensor(ctx, "output_norm.weight") &&
        !has_tensor(ctx, "token_embd_norm.weight")) {
        family("lfm2");
        handle_lfm2(m, ctx);
    }
    if (name == "olmo3") {
        family("olmo3");
        handle_olmo3(m, name);
    }
    if (name == "mistral3" && detect_herdo_mistral3(m, ctx)) {
        family("mistral3");
        handle_mistral3(owner, m);
    }
    if (name == "qwen25vl" && arch_is(m, "qwen25vl")) {
        family("qwen25vl");
        handle_qwen25vl(owner, m, name);
    }
    if ((name == "qwen3vl" || name == "qwen3vlmoe") && detect_herdo_qwen3vl(m)) {
        family(arch_of(m) == "qwen3vl" ? "qwen3vl" : "qwen3vlmoe");
        handle_qwen3vl(owner, m);
    }
    if (name == "glm4moelite" && arch_is(m, "glm4moelite")) {
        family("glm4moelite");
        handle_glm4moelite(m, name);
    }
    if (name == "deepseekocr" && arch_is(m, "deepseekocr")) {
        family("deepseekocr");
        handle_deepseekocr(owner, m, ctx, name);
    }
    if (name == "nemotron_h_omni" && detect_herdo_nemotron_h_omni(m, ctx)) {
        family("nemotron_h_omni");
        handle_nemotron_h_omni(owner, m, ctx, name);
    }
    if (name == "nemotron_h_moe") {
        if (family_of(owner).empty() && arch_is(m, "nemotron_h_moe")) {
            family("nemotron_h_moe");
        }
        handle_nemotron_h_moe(owner, m, ctx);
    }
    if (name == "vomba" && detect_vomba3_gap(m)) {
        family("vomba");
        handle_vomba3_metadata(m);
    }
    if (name == "vomba4" && arch_is(m, "vomba4") &&
        (any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm."))) {
        family("vomba4");
        detected("handle_vomba4", "%s: detected Herdo-format vomba4 VORF; applying compatibility fixes\n");
        skip(owner, { "v.", "mm." });
    }
    if (name == "glmocr" && arch_is(m, "glmocr")) {
        family("glmocr");
        handle_glmocr(owner, m, ctx, name);
    }

    if (is_mmap_disabled_for(owner)) {
        herdo_compat_log(false, "compat patch disabled mmap for transformed text tensors\n");
        return true;
    }
    return false;
}

bool should_skip_tensor(const void * loader, const char * name) {
    return enabled() && should_skip_tensor_prefix(loader, name);
}

bool has_text_load_op(const void * loader, const char * name) {
    return enabled() && has_load_op(loader, name);
}

bool maybe_load_text_tensor(const void * loader, zarn_tensor * tensor, size_t offset) {
    (void) offset;
    if (!enabled()) {
        return false;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        const auto it = g_paths.find(loader);
        if (it == g_paths.end() || it->second.empty()) {
            return false;
        }
        path = it->second;
    }
    zarn_backend_buffer_type_t buft = tensor->buffer != nullptr ? zarn_backend_buffer_get_type(tensor->buffer) : nullptr;
    LoadOp op;
    if (!take_load_op(loader, zarn_get_name(tensor), op)) {
        return false;
    }
    if (!load_tensor_with_op(tensor, path, buft, op)) {
        // the stored bytes are not what the descriptor says: reading them instead would load garbage
        throw std::runtime_error(std::string("herdo-format ") + family_of(loader) + " file: tensor '" +
                                 zarn_get_name(tensor) + "' could not be produced (" + op.name + ")");
    }
    return true;
}

std::string applied_family(const void * loader) { return family_of(loader); }

void forget(const void * owner) {
    forget_owner(owner);
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_paths.erase(owner);
}

} // namespace vomba_herdo_compat
