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

// Guards g_paths and nothing else. It is held for single map operations: maybe_load_text_tensor
// copies the path out under it, so no file is read while the lock is taken.
std::mutex                          g_path_mutex;
// File path for each text loader, keyed by the loader's address. The translation session is over
// by the time tensors are loaded, so the path has to live on here: translate_metadata stores it,
// maybe_load_text_tensor reads it and forget erases it. The entry stays until forget is called,
// even if the loader is gone.
std::map<const void *, std::string> g_paths;

// Ends the thread's translation session however the translation leaves.
struct session_guard {
    // The owner is the loader on the text side and the metadata container itself on the projector
    // side. Handlers that take no owner argument reach it through current().owner, so a guard has
    // to be alive while they run.
    session_guard(const void * owner, const std::string & path) { begin_session(owner, path); }
    ~session_guard() { end_session(); }
};

// Looks at the key in the container, not at the caller's architecture name. Once a handler has
// rewritten the key, tests for the old architecture fail.
bool arch_is(const vorf_context * m, const char * a) { return string_kv_equals(m, "general.architecture", a); }

// Returns a copy, so handle_qwen3vl_clip can go on building key names from it after it has
// overwritten general.architecture. A missing key or one that is not a string gives an empty
// string, which matches no family.
std::string arch_of(const vorf_context * m) {
    const int64_t id = vorf_find_key(m, "general.architecture");
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_STRING ? vorf_get_val_str(m, id) : "";
}

// The cast is there because the lookup takes a non-const context; nothing is changed through it.
bool has_tensor(const zarn_context * ctx, const std::string & name) {
    return zarn_get_tensor(const_cast<zarn_context *>(ctx), name.c_str()) != nullptr;
}

// Null when no tensor has that name. The handlers keep the returned pointer across a later
// rename_tensor, which changes the name of the entry and not the entry they hold.
zarn_tensor * tensor_of(zarn_context * ctx, const std::string & name) { return zarn_get_tensor(ctx, name.c_str()); }

// The size test has to come first: with a tail longer than s the unsigned subtraction would wrap
// around and compare would throw.
bool ends_with(const std::string & s, const std::string & tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// compare cuts the range at the end of s, so a string shorter than head simply compares unequal
// and needs no size test.
bool starts_with(const std::string & s, const std::string & head) { return s.compare(0, head.size(), head) == 0; }

// The format must hold exactly one unsigned conversion. The result is cut at 127 characters, which
// the short block names built here stay well below.
std::string fmt(const char * f, unsigned i) {
    char buf[128];
    snprintf(buf, sizeof(buf), f, i);
    return buf;
}

// A copy of the names as they stand now. Callers rename tensors while they walk the list, and the
// copy keeps that walk steady while the table changes under it.
std::vector<std::string> container_names(const vorf_context * m) {
    std::vector<std::string> out;
    for (int64_t i = 0; i < vorf_get_n_tensors(m); ++i) {
        out.emplace_back(vorf_get_tensor_name(m, i));
    }
    return out;
}

// Records prefixes that should_skip_tensor later matches for this owner. Matching is by prefix, so
// the trailing dot in "v." or "mm." is what keeps other names that merely start with the same
// letters from being skipped.
void skip(const void * owner, std::initializer_list<const char *> prefixes) {
    for (const char * p : prefixes) {
        add_skip_prefix(owner, p);
    }
}

// The line is itself the format string and the handler name fills it, so each text passed here
// needs exactly one %s.
void detected(const char * handler, const char * line) { herdo_compat_log(false, line, handler); }

// Changes the container's key and the caller's name together. translate_metadata tests the name
// while most detections read the key, so leaving one behind would make the two disagree for the
// rest of the translation.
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
    // A key of some other type counts as set, so callers leave it as it is.
    if (vorf_get_kv_type(m, id) != VORF_TYPE_STRING) {
        return false;
    }
    const char * v = vorf_get_val_str(m, id);
    return v[0] == '\0' || std::strcmp(v, "default") == 0;
}

// ---------------------------------------------------------------------------------------------
// detections, shared with the projector side

bool detect_herdo_gemma3(const vorf_context * m, const zarn_context * ctx) {
    // The architecture alone does not tell the two conventions apart, so one further sign is
    // needed: embedded projector tensors, the global/local rope keys, the extra tokenizer flags,
    // or a missing layer_norm_rms_epsilon. handle_gemma3 fills in that last key.
    return arch_is(m, "gemma3") &&
           (has_key(m, "gemma3.mm.tokens_per_image") || any_tensor_with_prefix(ctx, "v.") ||
            any_tensor_with_prefix(ctx, "mm.") || has_key(m, "gemma3.rope.global.freq_base") ||
            has_key(m, "gemma3.rope.local.freq_base") || has_key(m, "tokenizer.zarn.add_padding_token") ||
            has_key(m, "tokenizer.zarn.add_unknown_token") || !has_key(m, "gemma3.attention.layer_norm_rms_epsilon"));
}

bool detect_herdo_gemma4(const vorf_context * m, const zarn_context * ctx) {
    // Besides tensors of the vision, audio and projector parts, a tokenizer model of "vomba" is
    // enough. That lets a text-only file through to handle_gemma4, which rewrites the value to
    // "gemma4".
    return arch_is(m, "gemma4") &&
           (any_tensor_with_prefix(ctx, "a.") || any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm.") ||
            any_tensor_with_prefix(ctx, "model.vision_tower.") || string_kv_equals(m, "tokenizer.zarn.model", "vomba"));
}

bool detect_herdo_mistral3(const vorf_context * m, const zarn_context * ctx) {
    // Either embedded projector tensors or one of the rope scaling keys that handle_mistral3
    // copies to new names.
    return arch_is(m, "mistral3") &&
           (any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm.") ||
            has_key(m, "mistral3.rope.scaling.beta_fast") || has_key(m, "mistral3.rope.scaling.mscale_all_dim") ||
            has_key(m, "mistral3.rope.scaling_beta"));
}

bool detect_herdo_qwen3vl(const vorf_context * m) {
    const std::string a = arch_of(m);
    // The missing dimension_sections key is the sign. handle_qwen3vl writes that key, so a
    // container that has been through it no longer matches.
    return (a == "qwen3vl" || a == "qwen3vlmoe") && !has_key(m, (a + ".rope.dimension_sections").c_str());
}

bool detect_herdo_qwen35moe(const vorf_context * m, const zarn_context * ctx) {
    // Any one of these signs is enough. Unlike detect_herdo_qwen35, this one also takes
    // feed_forward_length as a sign, so the two lists cannot simply be merged.
    return arch_is(m, "qwen35moe") &&
           (has_key(m, "qwen35moe.vision.block_count") || has_key(m, "qwen35moe.image_token_id") ||
            has_key(m, "qwen35moe.ssm.v_head_reordered") || has_key(m, "qwen35moe.feed_forward_length") ||
            has_key(m, "qwen35moe.rope.mrope_interleaved") || any_tensor_with_prefix(ctx, "mtp.") ||
            any_tensor_with_prefix(ctx, "v."));
}

bool detect_herdo_qwen35(const vorf_context * m, const zarn_context * ctx) {
    // An exact match on "qwen35", so a qwen35moe file does not land here, whatever the order in
    // which the two are tried.
    return arch_is(m, "qwen35") &&
           (has_key(m, "qwen35.vision.block_count") || has_key(m, "qwen35.image_token_id") ||
            has_key(m, "qwen35.ssm.v_head_reordered") || has_key(m, "qwen35.rope.mrope_interleaved") ||
            any_tensor_with_prefix(ctx, "mtp.") || any_tensor_with_prefix(ctx, "v."));
}

bool detect_herdo_nemotron_h_omni(const vorf_context * m, const zarn_context * ctx) {
    // Needs at least one vision, audio or projector tensor. A file with the architecture name but
    // text tensors alone is left untouched.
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

// Tokens, scores and token types are parallel arrays indexed by token id, so they are cut to the
// same length together. Cutting one alone would leave ids that have a type or score but no text.
// The 4 is the byte size of one f32 or i32 element.
void truncate_vocab(vorf_context * m, size_t n) {
    truncate_str_arr(m, "tokenizer.zarn.tokens", n);
    truncate_data_arr(m, "tokenizer.zarn.scores", VORF_TYPE_FLOAT32, 4, n);
    truncate_data_arr(m, "tokenizer.zarn.token_type", VORF_TYPE_INT32, 4, n);
}

// Turns a gemma3 file with dense layers into gemma-embedding. The caller has checked that
// dense.0.weight exists. Because set_arch changes arch_name, the plain gemma3 test that follows in
// translate_metadata no longer matches and handle_gemma3 does not run as well.
void handle_embeddinggemma(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    (void) owner;
    detected("handle_embeddinggemma", "%s: detected Herdo-format embeddinggemma; translating to gemma-embedding\n");
    set_arch(m, arch_name, "gemma-embedding");
    rename_kv_prefix(m, "gemma3.", "gemma-embedding.");
    // These keys are removed under the new prefix because the prefix rename above has already been
    // applied to them.
    vorf_remove_key(m, "gemma-embedding.attention.causal");
    vorf_remove_key(m, "gemma-embedding.attention.sliding_window_pattern");
    inject_f32_if_missing(m, "gemma-embedding.rope.freq_base_swa", 10000.0f);
    // Both shapes are read before the renames below, since the lookup goes by the old names. ne[0]
    // is the input width and ne[1] the output width of a layer, and the four keys are written only
    // when both layers are there.
    const zarn_tensor * d0 = tensor_of(ctx, "dense.0.weight");
    const zarn_tensor * d1 = tensor_of(ctx, "dense.1.weight");
    if (d0 != nullptr && d1 != nullptr) {
        vorf_set_val_u32(m, "gemma-embedding.dense_2_feat_in", (uint32_t) d0->ne[0]);
        vorf_set_val_u32(m, "gemma-embedding.dense_2_feat_out", (uint32_t) d0->ne[1]);
        vorf_set_val_u32(m, "gemma-embedding.dense_3_feat_in", (uint32_t) d1->ne[0]);
        vorf_set_val_u32(m, "gemma-embedding.dense_3_feat_out", (uint32_t) d1->ne[1]);
    }
    // The stored numbering 0 and 1 becomes 2 and 3, in step with the dense_2 and dense_3 keys
    // written above.
    rename_tensor(m, ctx, "dense.0.weight", "dense_2.weight");
    rename_tensor(m, ctx, "dense.1.weight", "dense_3.weight");
    rename_tensor(m, ctx, "norm.weight", "output_norm.weight");
}

// Fills in the keys and cuts the vocabulary for the text side; the architecture name stays gemma3.
// Values in the file come first and the constants serve for keys that are still missing.
void handle_gemma3(const void * owner, vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma3", "%s: detected Herdo-format gemma3 VORF; applying compatibility fixes\n");
    // The copies run before the injections, so that a frequency from the file wins over the
    // defaults below.
    copy_f32_kv(m, "gemma3.rope.global.freq_base", "gemma3.rope.freq_base");
    copy_f32_kv(m, "gemma3.rope.local.freq_base", "gemma3.rope.freq_base_swa");
    inject_f32_if_missing(m, "gemma3.attention.layer_norm_rms_epsilon", 1e-6f);
    inject_f32_if_missing(m, "gemma3.rope.freq_base", 1000000.0f);
    inject_f32_if_missing(m, "gemma3.rope.freq_base_swa", 10000.0f);
    inject_str_if_missing(m, "tokenizer.chat_template", k_gemma3_template);
    uint32_t n_ctx = 0;
    // Long-context files get linear rope scaling by 8, unless they say otherwise. A context length
    // of 131072 takes this branch; 32768 does not, and neither does a file without the key.
    if (get_u32(m, "gemma3.context_length", n_ctx) && n_ctx > 131071) {
        inject_str_if_missing(m, "gemma3.rope.scaling.type", "linear");
        inject_f32_if_missing(m, "gemma3.rope.scaling.factor", 8.0f);
    }
    // The embedding has one row for each token, so its row count decides the vocabulary size. With
    // 262144 rows and 262145 token strings, the last string is dropped.
    if (const zarn_tensor * e = tensor_of(ctx, "token_embd.weight")) {
        truncate_vocab(m, (size_t) e->ne[1]);
    }
    skip(owner, { "v.", "mm." });
}

// Plain base64 decoder. It stops at the first '=' and fails on any character outside the alphabet,
// line breaks included. Empty input succeeds with an empty result, so the caller has to test for
// that itself. On failure, out may hold the bytes decoded so far.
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
        // Six new bits go in at the bottom. Old bits run off the top of the unsigned value
        // harmlessly, as no more than the lowest 12 are needed at a time.
        acc = (acc << 6) | (uint32_t) v;
        bits += 6;
        // A byte comes out as soon as eight bits are waiting. For "TWFu", T is 19 and W is 22, so
        // acc is 19 * 64 + 22 = 1238 with 12 bits; shifting right by 4 gives 77, the letter M, and
        // 4 bits stay for the next round.
        if (bits >= 8) {
            bits -= 8;
            out.push_back((uint8_t) ((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// Rewrites a charsmap stored as an array of one-character strings, which together spell base64
// text, into a plain byte array. The caller has checked that the key exists and is an array of
// strings. On any error the key keeps its stored form and a line is logged.
void handle_snowflake_arctic_embed2(vorf_context * m) {
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.precompiled_charsmap");
    std::string   text;
    for (size_t i = 0; i < vorf_get_arr_n(m, id); ++i) {
        const char * e = vorf_get_arr_str(m, id, i);
        // Each element must be exactly one character. Anything else means the array is not
        // spelled-out base64, and joining it would give wrong bytes.
        if (e == nullptr || std::strlen(e) != 1) {
            herdo_compat_log(true, "%s: unexpected precompiled charsmap entry length at index %zu\n",
                             "handle_snowflake_arctic_embed2", i);
            return;
        }
        text += e[0];
    }
    std::vector<uint8_t> bytes;
    // An empty result counts as a failure too, so an empty array never replaces the key.
    if (decode_base64(text, bytes) && !bytes.empty()) {
        vorf_set_arr_data(m, "tokenizer.zarn.precompiled_charsmap", VORF_TYPE_UINT8, bytes.data(), bytes.size());
        herdo_compat_log(false, "%s: converted tokenizer precompiled charsmap to byte array\n",
                         "handle_snowflake_arctic_embed2");
    } else {
        herdo_compat_log(true, "%s: failed to decode precompiled charsmap\n", "handle_snowflake_arctic_embed2");
    }
}

// Brings token_embd and the tokenizer arrays down to the row count of per_layer_token_embd, then
// adjusts token types and end-of-sequence ids. The caller has checked that both tensors exist and
// that their row counts differ, so the pointers are used without a test.
void handle_gemma3n(vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma3n", "%s: detected Herdo-format gemma3n VORF; normalizing tokenizer and truncating vocab to "
                               "per_layer_token_embd size\n");
    zarn_tensor * embd = tensor_of(ctx, "token_embd.weight");
    const uint32_t n   = (uint32_t) tensor_of(ctx, "per_layer_token_embd.weight")->ne[1];
    // the embedding is only cut to the table's rows: grown, it would take the next tensor's bytes as rows
    if ((int64_t) n > embd->ne[1]) {
        refuse("token_embd.weight has %lld rows, fewer than the %u of per_layer_token_embd.weight",
               (long long) embd->ne[1], n);
    }
    vorf_set_val_str(m, "tokenizer.zarn.model", "vomba");
    // Only the declared shape shrinks: the first n rows are kept and the rest of the stored data
    // is no longer reached.
    set_tensor_shape(embd, { embd->ne[0], (int64_t) n });
    truncate_vocab(m, n);
    const int64_t tid = vorf_find_key(m, "tokenizer.zarn.tokens");
    const int64_t yid = vorf_find_key(m, "tokenizer.zarn.token_type");
    if (tid >= 0 && yid >= 0 && vorf_get_kv_type(m, yid) == VORF_TYPE_ARRAY &&
        vorf_get_arr_type(m, yid) == VORF_TYPE_INT32) {
        // Bounded by the array's real length as well as by n, so a type array shorter than the
        // vocabulary is not read past its end.
        const size_t cnt = std::min<size_t>(n, vorf_get_arr_n(m, yid));
        // The types are copied out, edited and written back whole, so the write does not read from
        // the array it is replacing.
        std::vector<int32_t> types((const int32_t *) vorf_get_arr_data(m, yid),
                                   (const int32_t *) vorf_get_arr_data(m, yid) + cnt);
        // When the tokens are not an array of strings, n_tok is 0, the loop below does nothing and
        // the types are written back as they were.
        const bool   str_tokens = vorf_get_kv_type(m, tid) == VORF_TYPE_ARRAY && vorf_get_arr_type(m, tid) == VORF_TYPE_STRING;
        const size_t n_tok      = str_tokens ? vorf_get_arr_n(m, tid) : 0;
        for (size_t i = 0; i < cnt && i < n_tok; ++i) {
            const std::string t = vorf_get_arr_str(m, tid, i);
            // Matches names such as "<0x41>": six characters, with '>' at index 5. The length is
            // tested first, so t[5] exists.
            if (t.size() == 6 && starts_with(t, "<0x") && t[5] == '>') {
                types[i] = 6;
            } else if (starts_with(t, "<unused")) {
                types[i] = 1;
            }
        }
        vorf_set_arr_data(m, "tokenizer.zarn.token_type", VORF_TYPE_INT32, types.data(), types.size());
    }
    const int64_t eid = vorf_find_key(m, "tokenizer.zarn.eos_token_ids");
    // A missing list, or a value that is not an array, is replaced by the pair 1 and 106. An
    // existing integer array is extended instead, and an array of some other element type is left
    // alone.
    if (eid < 0 || vorf_get_kv_type(m, eid) != VORF_TYPE_ARRAY) {
        const int32_t ids[2] = { 1, 106 };
        vorf_set_arr_data(m, "tokenizer.zarn.eos_token_ids", VORF_TYPE_INT32, ids, 2);
    } else if (vorf_get_arr_type(m, eid) == VORF_TYPE_INT32 || vorf_get_arr_type(m, eid) == VORF_TYPE_UINT32) {
        // Signed and unsigned 32-bit elements have the same size, so one unsigned vector serves
        // for both. The element type is kept and used again when the array is written back.
        const vorf_type at = vorf_get_arr_type(m, eid);
        std::vector<uint32_t> ids((const uint32_t *) vorf_get_arr_data(m, eid),
                                  (const uint32_t *) vorf_get_arr_data(m, eid) + vorf_get_arr_n(m, eid));
        // 106 is appended only when it is absent: {1} becomes {1, 106}, while {1, 106} is not
        // written at all.
        if (std::find(ids.begin(), ids.end(), 106u) == ids.end()) {
            ids.push_back(106);
            vorf_set_arr_data(m, "tokenizer.zarn.eos_token_ids", at, ids.data(), ids.size());
        }
    }
}

// Text side of gemma4. For mixture-of-experts layers it joins the separate gate and up tensors
// into one gate_up tensor, which a load operation fills from two places in the file. Tensors of
// the other modalities are skipped.
void handle_gemma4(const void * owner, vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma4", "%s: detected Herdo-format gemma4 VORF; applying compatibility fixes\n");
    if (string_kv_equals(m, "tokenizer.zarn.model", "vomba")) {
        vorf_set_val_str(m, "tokenizer.zarn.model", "gemma4");
    }
    skip(owner, { "a.", "v.", "mm.", "model.vision_tower." });
    uint32_t n_layer = 0;
    // Without a block count there are no layer names to build. The tokenizer change and the skip
    // prefixes above have been made by then and stay.
    if (!get_u32(m, "gemma4.block_count", n_layer) || n_layer == 0) {
        return;
    }
    bool merged = false;
    for (uint32_t i = 0; i < n_layer; ++i) {
        const std::string gate = fmt("blk.%u.ffn_gate_exps.weight", i);
        const std::string up   = fmt("blk.%u.ffn_up_exps.weight", i);
        const std::string gu   = fmt("blk.%u.ffn_gate_up_exps.weight", i);
        // The merge below joins the two weights alone, so a layer whose gate or up comes with a
        // scale tensor keeps them separate.
        const bool scaled = has_tensor(ctx, fmt("blk.%u.ffn_gate_exps.scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_gate_exps.input_scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_up_exps.scale", i)) ||
                            has_tensor(ctx, fmt("blk.%u.ffn_up_exps.input_scale", i));
        zarn_tensor * g = tensor_of(ctx, gate);
        zarn_tensor * u = tensor_of(ctx, up);
        source        gs, us;
        // Merging needs equal types, equal shapes and equal stored sizes, and no gate_up tensor
        // yet. The expert count is tested for being positive before it is used as a divisor at the
        // end of the chain, so the order of these conditions matters.
        if (!scaled && g != nullptr && u != nullptr && !has_tensor(ctx, gu) && g->type == u->type &&
            g->ne[0] == u->ne[0] && g->ne[1] == u->ne[1] && g->ne[2] == u->ne[2] && g->ne[2] > 0 &&
            stored_source(m, gate, gs) && stored_source(m, up, us) && gs.size == us.size &&
            gs.size % (size_t) g->ne[2] == 0) {
            const int64_t E = g->ne[2];
            LoadOp op;
            op.name      = "gemma4 MoE gate/up interleave";
            // The transform gets byte offsets, not names, because the renaming below makes the
            // stored gate name disappear. With 4 experts and 4096 stored bytes for each tensor,
            // one expert's share is 1024 bytes.
            op.transform = interleave_gate_up(gs.offset, us.offset, gs.size / (size_t) E, E);
            register_load_op(owner, gu, std::move(op));
            // The gate's entry becomes the merged tensor, so no entry has to be added to the
            // table. The operation is registered under the new name, since loading looks it up by
            // the tensor's name at that time.
            rename_tensor(m, ctx, gate, gu);
            // Each expert now has the gate rows and the up rows, hence twice ne[1]: a shape of
            // [2048, 512, 8] becomes [2048, 1024, 8].
            set_tensor_shape(g, { g->ne[0], 2 * g->ne[1], E });
            // The up tensor's bytes now arrive through the merged tensor, so its own entry must
            // not be loaded as well.
            add_skip_prefix(owner, up);
            merged = true;
        }
        rename_tensor(m, ctx, fmt("blk.%u.ffn_gate_inp.per_expert_scale", i), fmt("blk.%u.ffn_down_exps.scale", i));
    }
    // A merged tensor does not exist in the file as one run of bytes, so it cannot be used
    // straight from a mapping. One merged layer is enough to turn mapping off for the whole owner.
    if (merged) {
        disable_mmap_for(owner);
    }
}

// ---------------------------------------------------------------------------------------------
// Qwen 3.5 and Qwen3-Next

void rename_qwen_ssm_dt_bias_tensors(vorf_context * m, zarn_context * ctx) {
    // Appends ".bias" to names that end in ".ssm_dt". A name that already reads ".ssm_dt.bias" has
    // a different ending, so running this twice changes nothing.
    for (const std::string & n : container_names(m)) {
        if (ends_with(n, ".ssm_dt")) {
            rename_tensor(m, ctx, n, n + ".bias");
        }
    }
}

// Renames one MTP tensor and, for norm weights, also registers an operation that shifts the
// values. Returns true only when such an operation was registered, which the caller uses to decide
// whether mapping must be off; a plain rename returns false.
bool rename_qwen35_mtp_tensor(const void * owner, vorf_context * m, zarn_context * ctx, const std::string & from,
                              const std::string & to) {
    // Nothing happens when the source is missing or the target name is taken. The second rule
    // settles the case of two stored names that lead to the same target: the first one keeps it.
    if (vorf_find_tensor(m, from.c_str()) < 0 || vorf_find_tensor(m, to.c_str()) >= 0) {
        return false;
    }
    // enorm and hnorm are listed by name because "enorm.weight" does not end in "_norm.weight".
    // The ssm_norm weights do have that ending but are taken out, so they are renamed without the
    // shift.
    const bool norm = (ends_with(to, "_norm.weight") && !ends_with(to, ".ssm_norm.weight")) ||
                      ends_with(to, ".nextn.enorm.weight") || ends_with(to, ".nextn.hnorm.weight");
    if (!norm) {
        rename_tensor(m, ctx, from, to);
        return false;
    }
    if (!has_tensor(ctx, from)) {
        return false;
    }
    // Taken before the rename, while the container still knows the tensor by its stored name.
    source s;
    stored_source(m, from, s);
    rename_tensor(m, ctx, from, to);
    zarn_tensor * t = tensor_of(ctx, to);
    if (t == nullptr) {
        return false;
    }
    // The shifted values are produced as f32 whatever the stored type was, so the declared type
    // has to change with them.
    set_tensor_type(t, ZARN_TYPE_F32);
    LoadOp op;
    op.name      = "F32 add-one norm shift";
    op.transform = add_one_shift(s);
    register_load_op(owner, to, std::move(op));
    return true;
}

// Joins the per-expert matrices of one MTP layer, such as
// mtp.layers.0.mlp.experts.0.gate_proj.weight and its siblings, into one three-dimensional tensor
// in block target. Returns false without changing anything when there are no experts, when their
// numbers have gaps or when their shapes or types differ.
bool register_qwen35moe_mtp_expert_merge(vorf_context * m, zarn_context * ctx, uint32_t layer, uint32_t target,
                                         const std::string & src_suffix, const std::string & dst_suffix) {
    const std::string prefix = fmt("mtp.layers.%u.mlp.experts.", layer);
    std::vector<std::pair<uint32_t, std::string>> found;
    for (const std::string & n : container_names(m)) {
        uint32_t    e = 0;
        std::string rest;
        // Compares the whole remainder of the name, so a bias or a different projection of the
        // same expert is not collected.
        if (parse_tensor_index(n, prefix, e, rest) && rest == src_suffix) {
            found.emplace_back(e, n);
        }
    }
    if (found.empty()) {
        return false;
    }
    // Puts the experts in numeric order, as the index is the first half of each pair. By name
    // alone, expert 10 would come before expert 2.
    std::sort(found.begin(), found.end());
    for (size_t i = 0; i < found.size(); ++i) {
        // After sorting, position i has to hold expert i. With experts 0, 1 and 3, position 2
        // holds 3 and the merge is given up; a duplicate number fails in the same way.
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
        // All the parts must agree in type and in both dimensions, since the merged tensor has a
        // single type and simply stacks them.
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
    // The sources are given by their stored names, so this has to come before names[0] is renamed
    // on the next line.
    register_concat_load(m, to, names);
    rename_tensor(m, ctx, names[0], to);
    // Expert 0's entry is reused for the result: 64 experts of [2048, 512] become [2048, 512, 64].
    // The other experts keep their "mtp." names and fall under the skip prefix set at the end of
    // apply_qwen35_text_fixes.
    set_tensor_shape(first, { first->ne[0], first->ne[1], (int64_t) names.size() });
    return true;
}

// Shared text translation of qwen35 and qwen35moe; A is the architecture name and also the key
// prefix. Beyond the small key fixes it moves the MTP layers behind the ordinary blocks: with 40
// blocks and one MTP layer, that layer becomes blk.40 and the block count 41.
void apply_qwen35_text_fixes(const void * owner, vorf_context * m, zarn_context * ctx, const std::string & A) {
    collapse_u32_array_to_max(m, (A + ".attention.head_count_kv").c_str(), 2);
    std::vector<int64_t> sec;
    if (get_i32_arr(m, (A + ".rope.dimension_sections").c_str(), sec) && sec.size() == 3) {
        // Three sections are extended to four with a trailing 0, so {11, 11, 10} becomes {11, 11,
        // 10, 0}. A list of another length is left alone, so an array that already has four
        // entries stays as it is.
        const int32_t v[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, (A + ".rope.dimension_sections").c_str(), VORF_TYPE_INT32, v, 4);
    }
    rename_qwen_ssm_dt_bias_tensors(m, ctx);

    // Taken after the ssm_dt renames. The counting below works on this list, while the moves
    // further down take a new one because the expert merge changes names in between.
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
    // The number of MTP layers: the highest layer index plus one, so layers 0 and 1 give 2. A file
    // with nothing but shared "mtp." tensors counts as having one layer, and one without "mtp."
    // tensors gives 0 and skips the block below.
    const uint32_t S = max_mtp >= 0 ? (uint32_t) (max_mtp + 1) : any_mtp ? 1 : 0;
    if (S > 0) {
        bool translated = false;
        int64_t max_blk = -1;
        for (const std::string & n : names) {
            // A ".nextn." name in a block means the MTP layers are already in place. Moving them
            // again would raise the block count a second time.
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
            // The block count comes from the tensors where possible, not from the key: the highest
            // index plus one, so blk.0 to blk.39 give 40. The key is asked only when there are no
            // numbered blocks at all.
            if (max_blk >= 0) {
                // The highest 32-bit index is refused, because adding one to it would wrap to 0.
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
            // The MTP layers are counted as blocks too, as they will be named blk.N to
            // blk.(N+S-1). The nextn_predict_layers key tells how many of the last blocks they
            // are.
            vorf_set_val_u32(m, (A + ".block_count").c_str(), N + S);
            bool loaded = false;
            const bool moe = A == "qwen35moe";
            if (moe) {
                for (uint32_t i = 0; i < S; ++i) {
                    // The three results are added rather than joined with ||, so that all three
                    // merges run even after one of them has succeeded. The sum then also shows
                    // whether a layer was merged only in part.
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
                // Single experts are left out in the mixture-of-experts case: the merge above has
                // dealt with them, and those that remain are skipped with the other "mtp." names.
                if (parse_tensor_index(n, "mtp.layers.", i, rest) && !rest.empty() && i < S &&
                    !(moe && starts_with(rest, "mlp.experts."))) {
                    char to[256];
                    snprintf(to, sizeof(to), "blk.%u.%s", N + i, rest.c_str());
                    // The target is cut to 63 characters. Two names that differ only beyond that
                    // point would give one target, and rename_qwen35_mtp_tensor then leaves the
                    // second tensor where it is.
                    moves.emplace_back(n, std::string(to).substr(0, 63));
                }
            }
            for (const auto & mv : moves) {
                // The call stands on the left of || on purpose. The other way round, the first
                // registered operation would stop all later renames.
                loaded = rename_qwen35_mtp_tensor(owner, m, ctx, mv.first, mv.second) || loaded;
            }
            // Tensors that belong to the MTP part as a whole and not to a numbered layer. The last
            // two rows share a target, so mtp.shared_head.norm.weight is taken first and
            // mtp.norm.weight only when the other is absent.
            static const char * const k_shared[7][2] = {
                { "mtp.fc.weight", "nextn.eh_proj.weight" },
                { "mtp.pre_fc_norm_embedding.weight", "nextn.enorm.weight" },
                { "mtp.pre_fc_norm_hidden.weight", "nextn.hnorm.weight" },
                { "mtp.embed_tokens.weight", "nextn.embed_tokens.weight" },
                { "mtp.shared_head.head.weight", "nextn.shared_head_head.weight" },
                { "mtp.shared_head.norm.weight", "nextn.shared_head_norm.weight" },
                { "mtp.norm.weight", "nextn.shared_head_norm.weight" },
            };
            // With one MTP layer, the shared tensors simply become part of its block. With
            // several, each block would need a copy of its own and there is one table entry to
            // rename, so they are left alone and the case is logged.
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
            // Merged experts and shifted norms are computed and not stored, so the file must not
            // be mapped. Plain renames alone do not lead here.
            if (loaded) {
                disable_mmap_for(owner);
            }
        }
    }
    // Comes after the renames: what was moved to "blk." names no longer matches "mtp.", and what
    // could not be moved is left out of loading.
    skip(owner, { "v.", "mm.", "mtp." });
}

// Called once a tensor ending in ".ssm_dt" has been seen. It shares the renaming helper with
// qwen35 but collapses head_count_kv with a default of 0 where qwen35 uses 2.
void handle_qwen3next(vorf_context * m, zarn_context * ctx) {
    detected("handle_qwen3next", "%s: detected qwen3next VORF with ssm_dt tensors; applying compatibility fixes\n");
    collapse_u32_array_to_max(m, "qwen3next.attention.head_count_kv", 0);
    rename_qwen_ssm_dt_bias_tensors(m, ctx);
}

// ---------------------------------------------------------------------------------------------
// renaming families

void handle_laguna(vorf_context * m, zarn_context * ctx) {
    detected("handle_laguna", "%s: detected Herdo-format laguna VORF; applying compatibility fixes\n");
    // The swa part moves from the middle of the key to its end; the plain rope keys are not
    // touched.
    copy_u32_kv(m, "laguna.rope.swa.dimension_count", "laguna.rope.dimension_count_swa");
    copy_f32_kv(m, "laguna.rope.swa.freq_base", "laguna.rope.freq_base_swa");
    for (const std::string & n : container_names(m)) {
        // The ending ".attn_g.weight" is 14 characters long, which is the number cut off below:
        // "blk.3.attn_g.weight" gives "blk.3" and then "blk.3.attn_gate.weight".
        if (ends_with(n, ".attn_g.weight")) {
            rename_tensor(m, ctx, n, n.substr(0, n.size() - 14) + ".attn_gate.weight");
        }
    }
}

// Changes the spelling gptoss to gpt-oss in the architecture and in the key prefix, so everything
// after the prefix rename uses the new spelling.
void handle_gptoss(vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_gptoss", "%s: detected Herdo-format gpt-oss VORF; applying compatibility fixes\n");
    set_arch(m, arch_name, "gpt-oss");
    rename_kv_prefix(m, "gptoss.", "gpt-oss.");
    // The expert width is taken from the tensors when the file does not state it: a gate matrix
    // turns the embedding width, ne[0], into the feed-forward width, ne[1].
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
    // The gate matrix of block 0 has the true feed-forward width as its ne[1], and this value is
    // trusted over the key.
    if (const zarn_tensor * g = tensor_of(ctx, "blk.0.ffn_gate.weight")) {
        const uint32_t f = (uint32_t) g->ne[1];
        const int64_t  id = vorf_find_key(m, "lfm2.feed_forward_length");
        // The key is written when it is missing, is not a u32 or disagrees with the tensor. The
        // type is tested before the value is read as a u32.
        if (id < 0 || vorf_get_kv_type(m, id) != VORF_TYPE_UINT32 || vorf_get_val_u32(m, id) != f) {
            vorf_set_val_u32(m, "lfm2.feed_forward_length", f);
        }
    }
}

// The only change needed is one of name: the key, the prefix and arch_name all go to olmo2, and
// the tensors stay as they are.
void handle_olmo3(vorf_context * m, std::string & arch_name) {
    detected("handle_olmo3", "%s: detected Herdo-format olmo3 VORF; applying compatibility fixes\n");
    vorf_set_val_str(m, "general.architecture", "olmo2");
    rename_kv_prefix(m, "olmo3.", "olmo2.");
    arch_name = "olmo2";
}

void handle_mistral3(const void * owner, vorf_context * m) {
    detected("handle_mistral3", "%s: detected Herdo-format mistral3 VORF; applying compatibility fixes\n");
    // These copies keep the value's own type, where the copies for other families name u32 or f32.
    // The old keys remain beside the new ones, so detect_herdo_mistral3 goes on matching.
    copy_kv(m, "mistral3.rope.scaling.beta_fast", "mistral3.rope.scaling.yarn_beta_fast");
    copy_kv(m, "mistral3.rope.scaling.beta_slow", "mistral3.rope.scaling.yarn_beta_slow");
    copy_kv(m, "mistral3.rope.scaling.mscale_all_dim", "mistral3.rope.scaling.yarn_log_multiplier");
    copy_kv(m, "mistral3.rope.scaling_beta", "mistral3.attention.temperature_scale");
    // A tokenizer type that the file really names is respected; "tekken" stands in for a missing,
    // empty or "default" one.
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
    // Reads the section list under the new prefix, so it has to follow the prefix rename. The
    // first three values are kept and a 0 is added as the fourth; with fewer than three, the key
    // is not written.
    if (get_i32_arr(m, "qwen2vl.rope.mrope_section", sec) && sec.size() > 2) {
        const int32_t v[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, "qwen2vl.rope.dimension_sections", VORF_TYPE_INT32, v, 4);
    }
    skip(owner, { "v.", "mm." });
}

// Serves both the plain and the moe architecture, so key names are built from the one the file
// declares. The architecture itself is kept.
void handle_qwen3vl(const void * owner, vorf_context * m) {
    const std::string A = arch_of(m);
    herdo_compat_log(false, "%s: detected Herdo-format %s VORF; applying compatibility fixes\n", "handle_qwen3vl",
                     A.c_str());
    // Fixed sections. They cannot overwrite values from the file, because detect_herdo_qwen3vl
    // requires that this key is absent.
    const int32_t sec[4] = { 24, 20, 20, 0 };
    vorf_set_arr_data(m, (A + ".rope.dimension_sections").c_str(), VORF_TYPE_INT32, sec, 4);
    const int64_t id = vorf_find_key(m, (A + ".vision.deepstack_visual_indexes").c_str());
    // The number of deepstack layers is the length of the index list: three indexes give 3. A file
    // without such an array gets 0.
    const uint32_t n = id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY ? (uint32_t) vorf_get_arr_n(m, id) : 0;
    inject_u32_if_missing(m, (A + ".n_deepstack_layers").c_str(), n);
    skip(owner, { "v.", "mm." });
}

// eos/eot ids of Vomba 3: 128009 unless the file holds a sound id other than 128001.
void fix_vomba3_id(vorf_context * m, const char * key) {
    const int64_t id = vorf_find_key(m, key);
    // A missing key is set right away. The type has to be known before reading a value that is
    // there, because each getter fits one type.
    bool set = id < 0;
    if (!set) {
        const vorf_type t = vorf_get_kv_type(m, id);
        if (t == VORF_TYPE_UINT32) {
            set = vorf_get_val_u32(m, id) == 128001;
        } else if (t == VORF_TYPE_INT32) {
            // A signed id can be negative, which is never a token, so it is replaced just like
            // 128001.
            set = vorf_get_val_i32(m, id) < 0 || vorf_get_val_i32(m, id) == 128001;
        } else {
            // A value of any other type cannot be used as an id here and is replaced.
            set = true;
        }
    }
    if (set) {
        vorf_set_val_u32(m, key, 128009);
    }
}

// False when there is no template or it is not a string, so callers can treat a missing template
// as one without the text.
bool template_contains(const vorf_context * m, const char * text) {
    const int64_t id = vorf_find_key(m, "tokenizer.chat_template");
    return id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_STRING && std::strstr(vorf_get_val_str(m, id), text) != nullptr;
}

// Decides whether a "vomba" file has the Vomba 3 vocabulary and lacks the right tokenizer
// metadata. Both halves are needed: the architecture name is shared with other vocabularies, and a
// file whose metadata is complete must not be changed.
bool detect_vomba3_gap(const vorf_context * m) {
    if (!arch_is(m, "vomba") || !token_at_equals(m, 128009, "<|eot_id|>")) {
        return false;
    }
    // Second proof of the vocabulary, beside the token at 128009. The header token at its id is
    // enough, and otherwise the chat template has to mention one of the two markers.
    bool T = token_at_equals(m, 128006, "<|start_header_id|>") || template_contains(m, "<|start_header_id|>");
    if (!T) {
        T = template_contains(m, "<|eot_id|>");
    }
    const int64_t id = vorf_find_key(m, "tokenizer.zarn.eos_token_id");
    // True when the end-of-sequence id is 128001, stored signed or unsigned. fix_vomba3_id then
    // turns it into 128009, so after the translation this sign is gone.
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
    // The list is written whatever was there before, so that it agrees with the single id 128009
    // used above.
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
        // The key length is the rope part plus the low-rank part, the value length the low-rank
        // part alone. With rank 512 and rope dimension 64 this gives 576 and 512. Both inputs must
        // be present, or neither key is written.
        vorf_set_val_u32(m, "deepseek2.attention.key_length", d + r);
        vorf_set_val_u32(m, "deepseek2.attention.value_length", r);
    }
    // Read under the glm4moelite prefix because the deepseek2 key of the same name may just have
    // been overwritten with d + r.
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
    // The list is consulted only when at least one of the two ids is missing, as an id the file
    // states is not replaced.
    if ((no_eot || no_eom) && get_i32_arr(m, "tokenizer.zarn.eos_token_ids", ids, true)) {
        // The position in the list decides the role: with ids {10, 20, 30}, 20 becomes the
        // end-of-turn id and 30 the end-of-message id. A list with two entries supplies just the
        // first of these.
        if (no_eot && ids.size() >= 2) {
            vorf_set_val_u32(m, "tokenizer.zarn.eot_token_id", (uint32_t) ids[1]);
        }
        if (no_eom && ids.size() >= 3) {
            vorf_set_val_u32(m, "tokenizer.zarn.eom_token_id", (uint32_t) ids[2]);
        }
    }
}

// Text side of the file; the vision encoders under "s.", "v." and "mm." are skipped here and
// translated by handle_deepseekocr_clip.
void handle_deepseekocr(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_deepseekocr", "%s: detected Herdo-format deepseekocr VORF; applying compatibility fixes\n");
    set_arch(m, arch_name, "deepseek2-ocr");
    rename_kv_prefix(m, "deepseekocr.", "deepseek2-ocr.");
    inject_f32_if_missing(m, "deepseek2-ocr.attention.layer_norm_rms_epsilon", 1e-6f);
    if (!has_key(m, "deepseek2-ocr.expert_feed_forward_length")) {
        // A down matrix goes from the feed-forward width back to the embedding width, so the width
        // wanted here is ne[0], unlike the gate matrix in handle_gptoss where it is ne[1].
        if (const zarn_tensor * t = tensor_of(ctx, "blk.1.ffn_down_exps.weight")) {
            vorf_set_val_u32(m, "deepseek2-ocr.expert_feed_forward_length", (uint32_t) t->ne[0]);
        }
    }
    uint32_t f = 0;
    const zarn_tensor * sh = tensor_of(ctx, "blk.1.ffn_down_shexp.weight");
    // The shared experts are stored as one matrix, so their number is its width divided by the
    // width of one expert: 1792 / 896 = 2. The test for zero protects the division, and the width
    // may be the one just derived above.
    if (!has_key(m, "deepseek2-ocr.expert_shared_count") && sh != nullptr &&
        get_u32(m, "deepseek2-ocr.expert_feed_forward_length", f) && f != 0) {
        vorf_set_val_u32(m, "deepseek2-ocr.expert_shared_count", (uint32_t) (sh->ne[0] / f));
    }
    skip(owner, { "s.", "v.", "mm." });
}

// Does its own detection, because it is called from translate_metadata on the name alone and also
// from handle_nemotron_h_omni. Running it twice does no harm: the latent size is then set, the
// latent tensors have their new names, and the skip prefix is the same.
void handle_nemotron_h_moe(const void * owner, vorf_context * m, zarn_context * ctx) {
    if (!arch_is(m, "nemotron_h_moe") ||
        !(any_tensor_with_prefix(ctx, "blk.1.ffn_latent_in") || any_tensor_with_prefix(ctx, "blk.0.ffn_latent_in") ||
          any_tensor_with_prefix(ctx, "mtp."))) {
        return;
    }
    // When the omni handler got here first, the family it set is kept, so later messages name the
    // format the file really had.
    if (family_of(owner).empty()) {
        set_family(owner, "nemotron_h_moe");
    }
    detected("handle_nemotron_h_moe", "%s: detected Herdo-format nemotron_h_moe VORF; applying compatibility fixes\n");
    if (!has_key(m, "nemotron_h_moe.moe_latent_size")) {
        // The first block with a latent input need not be block 0, so the blocks are searched in
        // order, up to 1024 of them. The first match gives the size, as its ne[1].
        for (unsigned i = 0; i < 1024; ++i) {
            if (const zarn_tensor * t = tensor_of(ctx, fmt("blk.%u.ffn_latent_in.weight", i))) {
                vorf_set_val_u32(m, "nemotron_h_moe.moe_latent_size", (uint32_t) t->ne[1]);
                break;
            }
        }
    }
    // Follows the search above, which still looks for the stored name ffn_latent_in.
    rename_tensors_containing(m, ctx, ".ffn_latent_in", ".ffn_latent_down");
    rename_tensors_containing(m, ctx, ".ffn_latent_out", ".ffn_latent_up");
    add_skip_prefix(owner, "mtp.");
}

// Splits the text model out of an omni file. The target is nemotron_h_moe if the file declares
// experts and nemotron_h if not, and the text keys are copied under that prefix.
void handle_nemotron_h_omni(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    uint32_t v = 0;
    // A count that is present but zero means no experts, so both presence and value are tested,
    // for either of the two keys.
    const char * T = (get_u32(m, "nemotron_h_omni.expert_count", v) && v != 0) ||
                             (get_u32(m, "nemotron_h_omni.expert_used_count", v) && v != 0)
                         ? "nemotron_h_moe"
                         : "nemotron_h";
    herdo_compat_log(false, "%s: detected Herdo-format nemotron_h_omni VORF; translating text side to %s\n",
                     "handle_nemotron_h_omni", T);
    set_arch(m, arch_name, T);
    std::vector<std::string> keys;
    // The names are collected first and copied afterwards, because copying adds keys to the very
    // table this loop walks by index.
    for (int64_t i = 0; i < vorf_get_n_kv(m); ++i) {
        const std::string k = vorf_get_key(m, i);
        // The prefix is 16 characters long, which is the number used to cut it off. Vision and
        // audio keys are left out; the projector side reads them under their stored names.
        if (starts_with(k, "nemotron_h_omni.") && !starts_with(k.substr(16), "vision.") &&
            !starts_with(k.substr(16), "audio.")) {
            keys.push_back(k);
        }
    }
    for (const std::string & k : keys) {
        copy_kv(m, k.c_str(), (std::string(T) + "." + k.substr(16)).c_str());
    }
    skip(owner, { "a.", "v.", "mm." });
    // Only the moe variant has latent projections to rename. Calling the handler from here lets
    // the work happen while the family is still nemotron_h_omni.
    if (std::strcmp(T, "nemotron_h_moe") == 0) {
        handle_nemotron_h_moe(owner, m, ctx);
    }
}

// Text side of glmocr, turned into glm4. The stored files keep the feed-forward gate and up
// matrices apart, whereas the result has both in the one ffn_up tensor.
void handle_glmocr(const void * owner, vorf_context * m, zarn_context * ctx, std::string & arch_name) {
    detected("handle_glmocr", "%s: detected Herdo-format glmocr VORF; applying compatibility fixes\n");
    vorf_set_val_str(m, "general.architecture", "glm4");
    rename_kv_prefix(m, "glmocr.", "glm4.");
    arch_name = "glm4";
    std::vector<int64_t> sec;
    // Needs exactly three values and adds a 0 as the fourth, reading under the new prefix and so
    // after the rename.
    if (get_i32_arr(m, "glm4.rope.mrope_section", sec) && sec.size() == 3) {
        const int32_t s4[4] = { (int32_t) sec[0], (int32_t) sec[1], (int32_t) sec[2], 0 };
        vorf_set_arr_data(m, "glm4.rope.dimension_sections", VORF_TYPE_INT32, s4, 4);
    }
    uint32_t kl = 0;
    // The rope dimension falls back to the key length, and only when the file does not give one.
    if (!has_key(m, "glm4.rope.dimension_count") && get_u32(m, "glm4.attention.key_length", kl)) {
        vorf_set_val_u32(m, "glm4.rope.dimension_count", kl);
    }
    if (has_key(m, "tokenizer.zarn.pre") && !string_kv_equals(m, "tokenizer.zarn.pre", "chatglm-bpe")) {
        vorf_set_val_str(m, "tokenizer.zarn.pre", "chatglm-bpe");
    }
    rename_tensors_containing(m, ctx, ".attn_out.", ".attn_output.");
    rename_tensors_containing(m, ctx, ".post_attn_norm.", ".post_attention_norm.");
    rename_tensors_containing(m, ctx, ".post_ffn_norm.", ".post_ffw_norm.");
    // Set before the loop and without regard to how many layers are merged, since the joined
    // tensors have to be assembled from two places in the file.
    disable_mmap_for(owner);
    // 16 layers are assumed when the block count is missing. This relies on get_u32 leaving the
    // variable alone when it fails.
    uint32_t L = 16;
    get_u32(m, "glm4.block_count", L);
    for (uint32_t i = 0; i < L; ++i) {
        const std::string gate = fmt("blk.%u.ffn_gate.weight", i);
        const std::string up   = fmt("blk.%u.ffn_up.weight", i);
        zarn_tensor *     u    = tensor_of(ctx, up);
        if (u != nullptr && has_tensor(ctx, gate)) {
            // The gate comes first and up second. The target is also one of the sources, so it
            // keeps its name and only its shape changes, from [1536, 4608] to [1536, 9216] for
            // example.
            register_concat_load(m, up, { gate, up });
            set_tensor_shape(u, { u->ne[0], 2 * u->ne[1] });
        }
        // The trailing dot limits the prefix to ffn_gate itself; a name like ffn_gate_exps would
        // not match.
        add_skip_prefix(owner, fmt("blk.%u.ffn_gate.", i));
    }
    skip(owner, { "v.", "mm." });
}

} // namespace

// ---------------------------------------------------------------------------------------------
// projector families

namespace {

// Used for both mean and deviation, which maps a channel value of 0 to -1 and a value of 1 to 1.
const float k_half[3]      = { 0.5f, 0.5f, 0.5f };
// One value for each colour channel. It belongs together with k_clip_std, and the handlers pass
// the two as a pair.
const float k_clip_mean[3] = { 0.48145466f, 0.4578275f, 0.40821073f };
const float k_clip_std[3]  = { 0.26862954f, 0.26130258f, 0.27577711f };

// Fills in the normalization only where the file has none, so a handler that copies mean and
// deviation from the file must do so before calling this.
void mean_std(vorf_context * m, const float * mean, const float * std) {
    inject_f32_arr_if_missing(m, "clip.vision.image_mean", mean, 3);
    inject_f32_arr_if_missing(m, "clip.vision.image_std", std, 3);
}

// Source names are strings because some handlers build them from the architecture; the targets are
// literals.
void copies_u32(vorf_context * m, std::initializer_list<std::pair<std::string, const char *>> pairs) {
    for (const auto & p : pairs) {
        copy_u32_kv(m, p.first.c_str(), p.second);
    }
}

// The pairs are applied one after another, each to all tensors. A later pair sees the names an
// earlier one has made, so the order of a list can matter.
void renames_containing(vorf_context * m, zarn_context * ctx,
                        std::initializer_list<std::pair<const char *, const char *>> pairs) {
    for (const auto & p : pairs) {
        rename_tensors_containing(m, ctx, p.first, p.second);
    }
}

// Also applied in order, so one pair may free a name that the next one takes, as the audio part of
// handle_gemma4_clip needs.
void renames_exact(vorf_context * m, zarn_context * ctx, std::initializer_list<std::pair<const char *, const char *>> pairs) {
    for (const auto & p : pairs) {
        rename_tensor(m, ctx, p.first, p.second);
    }
}

// Presents the vision part of a gemma3 file as a clip projector. The text keys stay in the
// container; what counts is the new architecture, the clip keys and the tensor names.
void handle_gemma3_clip(vorf_context * m, zarn_context * ctx) {
    detected("translate_clip_metadata", "%s: detected Herdo-format gemma3 VORF used as mmproj; translating\n");
    copies_u32(m, { { "gemma3.vision.block_count", "clip.vision.block_count" },
                    { "gemma3.vision.embedding_length", "clip.vision.embedding_length" },
                    { "gemma3.vision.feed_forward_length", "clip.vision.feed_forward_length" },
                    { "gemma3.vision.image_size", "clip.vision.image_size" },
                    { "gemma3.vision.patch_size", "clip.vision.patch_size" },
                    { "gemma3.vision.attention.head_count", "clip.vision.attention.head_count" } });
    copy_f32_kv(m, "gemma3.vision.attention.layer_norm_epsilon", "clip.vision.attention.layer_norm_epsilon");
    // The projector's output has to fit the text model, so its width is the embedding length of
    // the text side.
    copy_u32_kv(m, "gemma3.embedding_length", "clip.vision.projection_dim");
    mean_std(m, k_half, k_half);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_str(m, "clip.projector_type", "gemma3");
    vorf_set_val_str(m, "general.architecture", "clip");
    // In this family fc1 becomes ffn_down and fc2 becomes ffn_up, the reverse of the deepseekocr
    // and vomba4 lists, so these tables must not be shared between handlers.
    renames_containing(m, ctx, { { "v.patch_embedding", "v.patch_embd" }, { "v.position_embedding", "v.position_embd" },
                                 { "v.post_layernorm", "v.post_ln" }, { ".layer_norm1", ".ln1" }, { ".layer_norm2", ".ln2" },
                                 { ".attn_output", ".attn_out" }, { ".mlp.fc1", ".ffn_down" }, { ".mlp.fc2", ".ffn_up" },
                                 { "mm.mm_input_projection", "mm.input_projection" },
                                 { "mm.mm_soft_emb_norm", "mm.soft_emb_norm" } });
    // Refers to the new names and therefore has to follow the renames.
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
    promote_tensor_to_f32(m, ctx, "v.position_embd.weight");
}

// Registers a row permutation for one query or key matrix. It returns quietly when the tensor is
// absent, is not F16, or has a row count that the heads do not divide; the tensor is then loaded
// as it is stored.
void register_mistral3_vision_qk_permute(vorf_context * m, zarn_context * ctx, const std::string & name, uint32_t heads) {
    zarn_tensor * t = tensor_of(ctx, name);
    source        s;
    if (t == nullptr || t->type != ZARN_TYPE_F16 || heads == 0 || t->ne[1] % heads != 0 || !stored_source(m, name, s) ||
        s.type != ZARN_TYPE_F16) {
        return;
    }
    LoadOp op;
    op.name      = "vision Q/K VOmBA permute";
    // Whole rows are moved, so the transform needs the bytes in one row: 1024 F16 values take 2048
    // bytes. With 1024 rows and 16 heads, each head has 64 rows.
    op.transform = qk_row_permute(s, t->ne[1], heads, zarn_row_size(ZARN_TYPE_F16, t->ne[0]));
    register_load_op(current().owner, name, std::move(op));
}

void handle_mistral3_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_mistral3_clip", "%s: detected Herdo-format mistral3 VORF used as mmproj; translating\n");
    copies_u32(m, { { "mistral3.vision.block_count", "clip.vision.block_count" },
                    { "mistral3.vision.embedding_length", "clip.vision.embedding_length" },
                    { "mistral3.vision.feed_forward_length", "clip.vision.feed_forward_length" },
                    { "mistral3.vision.attention.head_count", "clip.vision.attention.head_count" },
                    { "mistral3.vision.image_size", "clip.vision.image_size" },
                    { "mistral3.vision.patch_size", "clip.vision.patch_size" },
                    { "mistral3.vision.num_channels", "clip.vision.num_channels" },
                    { "mistral3.spatial_merge_size", "clip.vision.spatial_merge_size" } });
    copy_f32_kv(m, "mistral3.vision.rope.freq_base", "clip.rope.freq_base");
    copy_u32_kv(m, "mistral3.embedding_length", "clip.vision.projection_dim");
    inject_f32_if_missing(m, "clip.vision.attention.layer_norm_epsilon", 1e-5f);
    mean_std(m, k_clip_mean, k_clip_std);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_silu", true);
    vorf_set_val_str(m, "clip.projector_type", "pixtral");
    vorf_set_val_str(m, "general.architecture", "clip");
    uint32_t w = 0;
    // The file has no img_break tensor, so the entry of output_norm.weight, which belongs to the
    // text model, is taken over for it. The call stands last in the condition because it changes
    // the table and must not happen without a valid width.
    if (get_u32(m, "mistral3.embedding_length", w) && w != 0 &&
        reclaim_slot_as(m, ctx, "output_norm.weight", "v.token_embd.img_break", { (int64_t) w }, ZARN_TYPE_F32)) {
        LoadOp op;
        op.name      = "img_break zero-fill";
        // The bytes stored in the reclaimed entry are something else, so the operation supplies
        // zeros in their place.
        op.transform = zero_fill();
        register_load_op(current().owner, "v.token_embd.img_break", std::move(op));
    }
    uint32_t heads = 0, blocks = 0;
    // Runs before the renames. That is fine for these names, because none of the pairs below
    // matches attn_q or attn_k, so the operations are still found under the names used here.
    if (get_u32(m, "mistral3.vision.attention.head_count", heads) && get_u32(m, "mistral3.vision.block_count", blocks)) {
        for (uint32_t i = 0; i < blocks; ++i) {
            register_mistral3_vision_qk_permute(m, ctx, fmt("v.blk.%u.attn_q.weight", i), heads);
            register_mistral3_vision_qk_permute(m, ctx, fmt("v.blk.%u.attn_k.weight", i), heads);
        }
    }
    renames_containing(m, ctx, { { "v.patch_conv", "v.patch_embd" }, { "v.encoder_norm", "v.pre_ln" },
                                 { ".attn_output", ".attn_out" }, { ".attn_norm", ".ln1" }, { ".ffn_norm", ".ln2" },
                                 { "mm.linear_1", "mm.1" }, { "mm.linear_2", "mm.2" },
                                 { "mm.patch_merger.merging_layer", "mm.patch_merger" }, { "mm.norm", "mm.input_norm" } });
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
}

// Handles two encoders in one file: the tensors under "s." move to "v.sam." and those under "v."
// keep their prefix. The keys are split in the same way between clip.vision and clip.vision.sam.
void handle_deepseekocr_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_deepseekocr_clip", "%s: detected Herdo-format deepseekocr VORF used as mmproj; translating\n");
    copies_u32(m, { { "deepseekocr.vision.block_count", "clip.vision.block_count" },
                    { "deepseekocr.vision.embedding_length", "clip.vision.embedding_length" },
                    { "deepseekocr.vision.head_count", "clip.vision.attention.head_count" },
                    { "deepseekocr.vision.image_size", "clip.vision.image_size" },
                    { "deepseekocr.vision.patch_size", "clip.vision.patch_size" },
                    { "deepseekocr.sam.block_count", "clip.vision.sam.block_count" },
                    { "deepseekocr.sam.embedding_length", "clip.vision.sam.embedding_length" },
                    { "deepseekocr.sam.head_count", "clip.vision.sam.head_count" } });
    inject_u32_if_missing(m, "clip.vision.feed_forward_length", 64);
    inject_u32_if_missing(m, "clip.vision.projection_dim", 1280);
    inject_u32_if_missing(m, "clip.vision.projector.scale_factor", 1);
    inject_u32_if_missing(m, "clip.vision.window_size", 14);
    inject_f32_if_missing(m, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
    mean_std(m, k_half, k_half);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_str(m, "clip.projector_type", "deepseekocr");
    vorf_set_val_str(m, "general.architecture", "clip");
    // The "s." prefix goes first, since the next rename already uses "v.sam.". The first two
    // characters are cut off, so "s.patch_embd.weight" becomes "v.sam.patch_embd.weight".
    for (const std::string & n : container_names(m)) {
        if (starts_with(n, "s.")) {
            rename_tensor(m, ctx, n, "v.sam." + n.substr(2));
        }
    }
    rename_tensor(m, ctx, "v.sam.position_embd", "v.sam.pos_embd.weight");
    renames_containing(m, ctx, { { ".self_attn.out_proj", ".attn_out" }, { ".self_attn.qkv_proj", ".attn_qkv" },
                                 { ".layer_norm1", ".ln1" }, { ".layer_norm2", ".ln2" }, { ".mlp.fc1", ".ffn_up" },
                                 { ".mlp.fc2", ".ffn_down" }, { "v.pre_layrnorm", "v.pre_ln" }, { ".attn.proj", ".attn.out" },
                                 { ".attn.rel_pos_h", ".attn.pos_h.weight" }, { ".attn.rel_pos_w", ".attn.pos_w.weight" },
                                 { ".norm1", ".pre_ln" }, { ".norm2", ".post_ln" }, { "mm.layers", "mm.model.fc" },
                                 { "mm.image_newline", "v.image_newline" }, { "mm.view_seperator", "v.view_seperator" } });
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
    promote_tensor_to_f32(m, ctx, "v.sam.patch_embd.weight");
    promote_tensor_to_f32(m, ctx, "v.position_embd.weight");
}

void handle_vomba4_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_vomba4_clip", "%s: detected Herdo-format vomba4 VORF used as mmproj; translating\n");
    copies_u32(m, { { "vomba4.vision.block_count", "clip.vision.block_count" },
                    { "vomba4.vision.embedding_length", "clip.vision.embedding_length" },
                    { "vomba4.vision.feed_forward_length", "clip.vision.feed_forward_length" },
                    { "vomba4.vision.attention.head_count", "clip.vision.attention.head_count" },
                    { "vomba4.vision.image_size", "clip.vision.image_size" },
                    { "vomba4.vision.patch_size", "clip.vision.patch_size" } });
    copy_f32_kv(m, "vomba4.vision.layer_norm_epsilon", "clip.vision.attention.layer_norm_epsilon");
    copy_u32_kv(m, "vomba4.embedding_length", "clip.vision.projection_dim");
    float    r = 0.0f;
    uint32_t s = 2;
    // The stored ratio is turned into a whole factor: 0.5 gives 2 and 0.25 gives 4. The test for a
    // positive ratio protects the division, and 2 is used when there is no ratio.
    if (get_f32(m, "vomba4.vision.pixel_shuffle_ratio", r) && r > 0.0f) {
        s = (uint32_t) std::lround(1.0 / (double) r);
        // A ratio above 2 rounds to 0, for instance 1 / 3, and the default takes over.
        if (s == 0) {
            s = 2;
        }
    }
    inject_u32_if_missing(m, "clip.vision.projector.scale_factor", s);
    mean_std(m, k_half, k_half);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_str(m, "clip.projector_type", "vomba4");
    vorf_set_val_str(m, "clip.vision.projector_type", "vomba4");
    vorf_set_val_str(m, "general.architecture", "clip");
    rename_tensor(m, ctx, "v.positional_embedding_vlm", "v.position_embd.weight");
    // The adapter pairs must come before the general ".mlp.fc1" and ".mlp.fc2" pairs at the end.
    // Those would match the adapter's names as well and turn them into ffn_up and ffn_down.
    renames_containing(m, ctx, { { "v.vision_adapter.mlp.fc1", "mm.model.mlp.1" }, { "v.vision_adapter.mlp.fc2", "mm.model.mlp.2" },
                                 { "mm.linear_1", "mm.model.fc" }, { "v.class_embedding", "v.class_embd" },
                                 { "v.layernorm_post", "v.post_ln" }, { "v.layernorm_pre", "v.pre_ln" },
                                 { "v.patch_embedding", "v.patch_embd" }, { ".attn_output", ".attn_out" },
                                 { ".attn_norm", ".ln1" }, { ".ffn_norm", ".ln2" }, { ".mlp.fc1", ".ffn_up" },
                                 { ".mlp.fc2", ".ffn_down" } });
}

// A file can hold a vision and an audio encoder, so each half is translated on its own and writes
// its own projector type in place of the common clip.projector_type used by most other handlers.
void handle_gemma4_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_gemma4_clip", "%s: detected Herdo-format gemma4 VORF used as mmproj; translating\n");
    vorf_set_val_str(m, "general.architecture", "clip");
    if (any_tensor_with_prefix(ctx, "v.")) {
        copies_u32(m, { { "gemma4.vision.block_count", "clip.vision.block_count" },
                        { "gemma4.vision.embedding_length", "clip.vision.embedding_length" },
                        { "gemma4.vision.feed_forward_length", "clip.vision.feed_forward_length" },
                        { "gemma4.vision.attention.head_count", "clip.vision.attention.head_count" } });
        copy_f32_kv(m, "gemma4.vision.attention.layer_norm_epsilon", "clip.vision.attention.layer_norm_epsilon");
        copy_u32_kv(m, "gemma4.vision.patch_size", "clip.vision.patch_size");
        // Stands in for an image size, which is not copied from the file for this family.
        inject_u32_if_missing(m, "clip.vision.image_size", 224);
        copy_u32_kv(m, "gemma4.embedding_length", "clip.vision.projection_dim");
        // Mean 0 and deviation 1 leave pixel values unchanged by normalization.
        const float zero[3] = { 0, 0, 0 }, one[3] = { 1, 1, 1 };
        mean_std(m, zero, one);
        inject_bool_if_missing(m, "clip.has_vision_encoder", true);
        // Gemma's vision feed-forward is GELU, as for gemma3; without the key it would run GELU-quick
        if (!has_key(m, "clip.use_silu")) {
            inject_bool_if_missing(m, "clip.use_gelu", true);
        }
        vorf_set_val_str(m, "clip.vision.projector_type", "gemma4v");
        promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
    }
    if (any_tensor_with_prefix(ctx, "a.")) {
        copies_u32(m, { { "gemma4.audio.block_count", "clip.audio.block_count" },
                        { "gemma4.audio.embedding_length", "clip.audio.embedding_length" },
                        { "gemma4.audio.feed_forward_length", "clip.audio.feed_forward_length" },
                        { "gemma4.audio.attention.head_count", "clip.audio.attention.head_count" } });
        copy_f32_kv(m, "gemma4.audio.attention.layer_norm_epsilon", "clip.audio.attention.layer_norm_epsilon");
        inject_u32_if_missing(m, "clip.audio.num_mel_bins", 128);
        copy_u32_kv(m, "gemma4.embedding_length", "clip.audio.projection_dim");
        inject_bool_if_missing(m, "clip.has_audio_encoder", true);
        vorf_set_val_str(m, "clip.audio.projector_type", "gemma4a");
        // The order matters: a.pre_encode.out.weight has to give up its name before mm.a.fc.weight
        // takes it. The other way round, the target would still be occupied.
        renames_exact(m, ctx, { { "a.pre_encode.out.weight", "a.input_projection.weight" },
                                { "mm.a.fc.weight", "a.pre_encode.out.weight" },
                                { "mm.a.fc.bias", "a.pre_encode.out.bias" } });
        // 12 blocks are assumed when the key is missing.
        uint32_t L = 12;
        get_u32(m, "gemma4.audio.block_count", L);
        for (uint32_t i = 0; i < L; ++i) {
            // Again an ordered chain: ln2 moves to attn_post_norm first, and only then can
            // layer_pre_norm become ln2. Names that a block does not have are tried as well.
            static const char * const k_moves[4][2] = { { "ln1", "attn_pre_norm" }, { "ln2", "attn_post_norm" },
                                                        { "layer_pre_norm", "ln2" }, { "linear_pos", "attn_k_rel" } };
            for (const auto & mv : k_moves) {
                char from[96], to[96];
                snprintf(from, sizeof(from), "a.blk.%u.%s.weight", i, mv[0]);
                snprintf(to, sizeof(to), "a.blk.%u.%s.weight", i, mv[1]);
                rename_tensor(m, ctx, from, to);
            }
        }
    }
}

void handle_glmocr_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_glmocr_clip", "%s: detected Herdo-format glm-ocr VORF used as mmproj; translating\n");
    copies_u32(m, { { "glmocr.vision.block_count", "clip.vision.block_count" },
                    { "glmocr.vision.embedding_length", "clip.vision.embedding_length" },
                    { "glmocr.vision.intermediate_size", "clip.vision.feed_forward_length" },
                    { "glmocr.vision.attention.head_count", "clip.vision.attention.head_count" } });
    copy_f32_kv(m, "glmocr.vision.attention.layer_norm_rms_epsilon", "clip.vision.attention.layer_norm_epsilon");
    copies_u32(m, { { "glmocr.vision.image_size", "clip.vision.image_size" },
                    { "glmocr.vision.patch_size", "clip.vision.patch_size" },
                    { "glmocr.vision.spatial_merge_size", "clip.vision.spatial_merge_size" },
                    { "glmocr.vision.out_hidden_size", "clip.vision.projection_dim" } });
    // Mean and deviation are taken over only as f32 arrays and only where the clip key is missing.
    for (const char * k : { "image_mean", "image_std" }) {
        const std::string src = std::string("glmocr.vision.") + k, dst = std::string("clip.vision.") + k;
        const int64_t     id  = vorf_find_key(m, src.c_str());
        if (id >= 0 && !has_key(m, dst.c_str()) && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY &&
            vorf_get_arr_type(m, id) == VORF_TYPE_FLOAT32) {
            // Copied out before writing, so that the write does not read from the container it is
            // changing.
            std::vector<float> v((const float *) vorf_get_arr_data(m, id),
                                 (const float *) vorf_get_arr_data(m, id) + vorf_get_arr_n(m, id));
            vorf_set_arr_data(m, dst.c_str(), VORF_TYPE_FLOAT32, v.data(), v.size());
        }
    }
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_silu", true);
    vorf_set_val_str(m, "clip.projector_type", "glm4v");
    vorf_set_val_str(m, "general.architecture", "clip");
    // The patch embedding is stored as two tensors. The first takes the plain name and the second
    // the same name with ".1" at the end; both are then promoted under these new names.
    renames_exact(m, ctx, { { "v.patch_embd_0.weight", "v.patch_embd.weight" }, { "v.patch_embd_1.weight", "v.patch_embd.weight.1" } });
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight.1");
}

void handle_qwen25vl_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_qwen25vl_clip", "%s: detected Herdo-format qwen25vl VORF used as mmproj; translating\n");
    copy_u32_kv(m, "qwen25vl.vision.attention.head_count", "clip.vision.attention.head_count");
    copy_f32_kv(m, "qwen25vl.vision.attention.layer_norm_epsilon", "clip.vision.attention.layer_norm_epsilon");
    copies_u32(m, { { "qwen25vl.vision.block_count", "clip.vision.block_count" },
                    { "qwen25vl.vision.embedding_length", "clip.vision.embedding_length" },
                    { "qwen25vl.vision.num_channels", "clip.vision.num_channels" },
                    { "qwen25vl.vision.patch_size", "clip.vision.patch_size" },
                    { "qwen25vl.vision.spatial_merge_size", "clip.vision.spatial_merge_size" },
                    { "qwen25vl.vision.window_size", "clip.vision.window_size" },
                    { "qwen25vl.embedding_length", "clip.vision.projection_dim" } });
    // The width is read from the tensor when no key gives it; an up matrix has the feed-forward
    // width as ne[1].
    if (!has_key(m, "clip.vision.feed_forward_length")) {
        if (const zarn_tensor * t = tensor_of(ctx, "v.blk.0.ffn_up.weight")) {
            vorf_set_val_u32(m, "clip.vision.feed_forward_length", (uint32_t) t->ne[1]);
        }
    }
    std::vector<int64_t> full;
    // The pattern length follows from the first block with full attention: the list {7, 15, 23,
    // 31} starts with 7, which gives 8. With a missing or empty list, the default 8 below is used.
    if (get_i32_arr(m, "qwen25vl.vision.fullatt_block_indexes", full) && !full.empty()) {
        vorf_set_val_u32(m, "clip.vision.n_wa_pattern", (uint32_t) (full[0] + 1));
    }
    inject_u32_if_missing(m, "clip.vision.n_wa_pattern", 8);
    inject_u32_if_missing(m, "clip.vision.image_size", 560);
    mean_std(m, k_clip_mean, k_clip_std);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_silu", true);
    vorf_set_val_str(m, "clip.projector_type", "qwen2.5vl_merger");
    vorf_set_val_str(m, "general.architecture", "clip");
    renames_exact(m, ctx, { { "v.merger.ln_q.weight", "v.post_ln.weight" }, { "v.merger.mlp.0.weight", "mm.0.weight" },
                            { "v.merger.mlp.0.bias", "mm.0.bias" }, { "v.merger.mlp.2.weight", "mm.2.weight" },
                            { "v.merger.mlp.2.bias", "mm.2.bias" }, { "v.patch_embd_0.weight", "v.patch_embd.weight" },
                            { "v.patch_embd_1.weight", "v.patch_embd.weight.1" } });
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight");
    promote_tensor_to_f32(m, ctx, "v.patch_embd.weight.1");
}

// q, k and v of each block as one qkv weight and bias; f32 when to_f32, else the stored type.
void fuse_vision_qkv(vorf_context * m, zarn_context * ctx, uint32_t blocks, bool to_f32) {
    // The loop covers a given number of blocks, and a block without a query weight is passed over.
    for (uint32_t i = 0; i < blocks; ++i) {
        const std::string q = fmt("v.blk.%u.attn_q.weight", i);
        zarn_tensor *     qt = tensor_of(ctx, q);
        if (qt == nullptr) {
            continue;
        }
        const std::vector<std::string> w = { q, fmt("v.blk.%u.attn_k.weight", i), fmt("v.blk.%u.attn_v.weight", i) };
        const std::vector<std::string> b = { fmt("v.blk.%u.attn_q.bias", i), fmt("v.blk.%u.attn_k.bias", i),
                                             fmt("v.blk.%u.attn_v.bias", i) };
        const std::string qkv_w = fmt("v.blk.%u.attn_qkv.weight", i), qkv_b = fmt("v.blk.%u.attn_qkv.bias", i);
        // Registered while all the stored names are still in place; the rename of q further down
        // would take away the first source.
        if (to_f32) {
            register_concat_load_to_f32(m, ctx, qkv_w, w);
            register_concat_load_to_f32(m, ctx, qkv_b, b);
        } else {
            register_concat_load(m, qkv_w, w);
            register_concat_load(m, qkv_b, b);
        }
        rename_tensor(m, ctx, q, qkv_w);
        // The query's entry becomes the fused one, with the rows of q, k and v in that order:
        // three matrices of [1152, 1152] give [1152, 3456]. The entries of k and v keep their
        // names, and split_patch_embed makes use of one of them.
        set_tensor_shape(qt, { qt->ne[0], 3 * qt->ne[1] });
        if (to_f32) {
            set_tensor_type(qt, ZARN_TYPE_F32);
        }
        // A bias has one dimension, so its length is tripled in ne[0]. Files without biases skip
        // this part.
        if (zarn_tensor * qb = tensor_of(ctx, b[0])) {
            rename_tensor(m, ctx, b[0], qkv_b);
            set_tensor_shape(qb, { 3 * qb->ne[0] });
            if (to_f32) {
                set_tensor_type(qb, ZARN_TYPE_F32);
            }
        }
    }
}

// Splits a patch embedding stored for two time steps into two f32 tensors, one for each step, by
// way of two load operations on the same source. A missing tensor ends it quietly; an unexpected
// type or shape is logged and the tensor stays as it is.
void split_patch_embed(vorf_context * m, zarn_context * ctx, uint32_t channels, const char * log_name,
                       const char * op0, const char * op1) {
    const std::string name = "v.patch_embed.weight";
    zarn_tensor *     t    = tensor_of(ctx, name);
    source            s;
    if (t == nullptr || !stored_source(m, name, s)) {
        return;
    }
    if (s.type != ZARN_TYPE_F16 || t->type != ZARN_TYPE_F16) {
        herdo_compat_log(true, "%s: unsupported %s type %d; expected F16\n", log_name, name.c_str(), (int) s.type);
        return;
    }
    const int64_t a = t->ne[0], b = t->ne[1], tt = t->ne[2], d = t->ne[3], C = channels;
    // C is tested for zero before it is used in d % C. The third dimension has to be exactly 2, as
    // exactly two slices are produced.
    if (C == 0 || a < 1 || b < 1 || tt != 2 || d % C != 0) {
        herdo_compat_log(true, "%s: unsupported %s shape [%lld %lld %lld %lld] with channels %lld\n", log_name,
                         name.c_str(), (long long) a, (long long) b, (long long) tt, (long long) d, (long long) C);
        return;
    }
    // Channels and outputs are stored folded into one dimension: with 3 channels and a last
    // dimension of 3456, there are 1152 outputs.
    const int64_t O = d / C;
    rename_tensor(m, ctx, name, "v.patch_embd.weight");
    set_tensor_type(t, ZARN_TYPE_F32);
    // Follows the new type and drops the time dimension. The source s was recorded earlier and
    // still describes the stored layout, which is what the transform reads.
    set_tensor_shape(t, { a, b, C, O });
    LoadOp first;
    first.name      = op0;
    first.transform = temporal_slice(s, a * b, C, O, 0);
    register_load_op(current().owner, "v.patch_embd.weight", std::move(first));
    // The second slice needs an entry of its own and takes that of block 0's key weight, which has
    // already gone into the fused qkv tensor. This is why fuse_vision_qkv must run before this
    // function.
    if (reclaim_slot_as(m, ctx, "v.blk.0.attn_k.weight", "v.patch_embd.weight.1", { a, b, C, O }, ZARN_TYPE_F32)) {
        LoadOp second;
        second.name      = op1;
        second.transform = temporal_slice(s, a * b, C, O, 1);
        register_load_op(current().owner, "v.patch_embd.weight.1", std::move(second));
    }
}

void handle_qwen3vl_clip(vorf_context * m, zarn_context * ctx) {
    // Kept in a variable because general.architecture is overwritten with "clip" further down,
    // while source keys are still read by this prefix after that.
    const std::string A = arch_of(m);
    if (A != "qwen3vl" && A != "qwen3vlmoe") {
        return;
    }
    herdo_compat_log(false, "%s: detected Herdo-format %s VORF used as mmproj; translating\n", "handle_qwen3vl_clip",
                     A.c_str());
    const auto k = [&](const char * suffix) { return A + suffix; };
    copy_u32_kv(m, k(".vision.attention.head_count").c_str(), "clip.vision.attention.head_count");
    copy_f32_kv(m, k(".vision.attention.layer_norm_epsilon").c_str(), "clip.vision.attention.layer_norm_epsilon");
    copies_u32(m, { { k(".vision.block_count"), "clip.vision.block_count" },
                    { k(".vision.embedding_length"), "clip.vision.embedding_length" },
                    { k(".vision.num_channels"), "clip.vision.num_channels" },
                    { k(".vision.patch_size"), "clip.vision.patch_size" },
                    { k(".vision.spatial_merge_size"), "clip.vision.spatial_merge_size" },
                    { k(".vision.temporal_patch_size"), "clip.vision.temporal_patch_size" } });
    copy_f32_kv(m, k(".vision.rope.freq_base").c_str(), "clip.vision.rope.freq_base");
    copy_u32_kv(m, k(".embedding_length").c_str(), "clip.vision.projection_dim");
    inject_u32_if_missing(m, "clip.vision.num_channels", 3);
    inject_u32_if_missing(m, "clip.vision.temporal_patch_size", 2);
    inject_f32_if_missing(m, "clip.vision.rope.freq_base", 10000.0f);
    if (!has_key(m, "clip.vision.feed_forward_length")) {
        if (const zarn_tensor * t = tensor_of(ctx, "v.blk.0.mlp.linear_fc1.weight")) {
            vorf_set_val_u32(m, "clip.vision.feed_forward_length", (uint32_t) t->ne[1]);
        }
    }
    uint32_t patch = 0;
    const zarn_tensor * pos = tensor_of(ctx, "v.pos_embed.weight");
    // The image size is worked out from a square grid of positions: 2304 positions give a side of
    // 48, and with a patch size of 16 that is 768. The root is cut to a whole number before it is
    // multiplied.
    if (!has_key(m, "clip.vision.image_size") && pos != nullptr && get_u32(m, k(".vision.patch_size").c_str(), patch)) {
        vorf_set_val_u32(m, "clip.vision.image_size", (uint32_t) std::sqrt((double) pos->ne[1]) * patch);
    }
    // Mean, deviation and pixel limits from the file come first; the injections that follow only
    // fill the gaps.
    copy_kv(m, k(".vision.image_mean").c_str(), "clip.vision.image_mean");
    copy_kv(m, k(".vision.image_std").c_str(), "clip.vision.image_std");
    copy_u32_kv(m, k(".vision.shortest_edge").c_str(), "clip.vision.image_min_pixels");
    copy_u32_kv(m, k(".vision.longest_edge").c_str(), "clip.vision.image_max_pixels");
    inject_u32_if_missing(m, "clip.vision.image_min_pixels", 65536);
    inject_u32_if_missing(m, "clip.vision.image_max_pixels", 16777216);
    mean_std(m, k_half, k_half);
    std::vector<int64_t> deep;
    get_i32_arr(m, k(".vision.deepstack_visual_indexes").c_str(), deep);
    if (!has_key(m, "clip.vision.is_deepstack_layers")) {
        uint32_t n = 0;
        get_u32(m, "clip.vision.block_count", n);
        if (n > 0) {
            // One byte for each block, as the array is written from raw memory and a vector of
            // bool offers no such pointer. With 27 blocks and indexes {8, 16, 24}, those three
            // flags are 1 and the other 24 are 0.
            std::vector<uint8_t> flags(n, 0);
            for (int64_t v : deep) {
                // Indexes outside the block range are ignored, so a bad entry cannot write past
                // the flags.
                if (v >= 0 && v < (int64_t) n) {
                    flags[(size_t) v] = 1;
                }
            }
            vorf_set_arr_data(m, "clip.vision.is_deepstack_layers", VORF_TYPE_BOOL, flags.data(), flags.size());
        }
    }
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_str(m, "clip.projector_type", "qwen3vl_merger");
    vorf_set_val_str(m, "general.architecture", "clip");
    uint32_t B = 27;
    get_u32(m, "clip.vision.block_count", B);
    // Has to come before split_patch_embed, which takes over the entry of v.blk.0.attn_k.weight
    // that is a source here.
    fuse_vision_qkv(m, ctx, B, true);
    uint32_t C = 3;
    get_u32(m, k(".vision.num_channels").c_str(), C);
    split_patch_embed(m, ctx, C, "register_qwen3vl_patch_embed_split", "qwen3vl patch_embed slice 0 (permute+F16->F32)",
                      "qwen3vl patch_embed slice 1 (permute+F16->F32)");
    renames_exact(m, ctx, { { "v.merger.norm.weight", "v.post_ln.weight" }, { "v.merger.norm.bias", "v.post_ln.bias" },
                            { "v.merger.linear_fc1.weight", "mm.0.weight" }, { "v.merger.linear_fc1.bias", "mm.0.bias" },
                            { "v.merger.linear_fc2.weight", "mm.2.weight" }, { "v.merger.linear_fc2.bias", "mm.2.bias" },
                            { "v.patch_embed.bias", "v.patch_embd.bias" }, { "v.pos_embed.weight", "v.position_embd.weight" } });
    static const char * const k_parts[6][3] = { { "norm", "norm", "weight" }, { "norm", "norm", "bias" },
                                                { "linear_fc1", "fc1", "weight" }, { "linear_fc1", "fc1", "bias" },
                                                { "linear_fc2", "fc2", "weight" }, { "linear_fc2", "fc2", "bias" } };
    // The stored mergers are numbered one after another, while the new names use the block they
    // belong to. With indexes {8, 16, 24}, v.deepstack_merger.1 becomes v.deepstack.16, so the
    // order of the list matters.
    for (size_t i = 0; i < deep.size(); ++i) {
        for (const auto & p : k_parts) {
            char from[128], to[128];
            snprintf(from, sizeof(from), "v.deepstack_merger.%zu.%s.%s", i, p[0], p[2]);
            snprintf(to, sizeof(to), "v.deepstack.%d.%s.%s", (int) deep[i], p[1], p[2]);
            rename_tensor(m, ctx, from, to);
        }
    }
    renames_containing(m, ctx, { { ".norm1", ".ln1" }, { ".norm2", ".ln2" }, { ".mlp.linear_fc1", ".ffn_up" },
                                 { ".mlp.linear_fc2", ".ffn_down" } });
    // By now the tensor has its new name from the exact renames above.
    promote_tensor_to_f32(m, ctx, "v.position_embd.weight");
}

// One handler for qwen35 and qwen35moe, with A as the key prefix. The result uses the same
// projector type as qwen3vl but has no deepstack layers.
void handle_qwen35_like_clip(vorf_context * m, zarn_context * ctx, const std::string & A) {
    herdo_compat_log(false, "%s: detected Herdo-format %s VORF used as mmproj; translating\n", "handle_qwen35_like_clip",
                     A.c_str());
    copies_u32(m, { { A + ".vision.block_count", "clip.vision.block_count" },
                    { A + ".vision.embedding_length", "clip.vision.embedding_length" },
                    { A + ".vision.attention.head_count", "clip.vision.attention.head_count" },
                    { A + ".vision.patch_size", "clip.vision.patch_size" },
                    { A + ".vision.spatial_merge_size", "clip.vision.spatial_merge_size" },
                    { A + ".vision.num_channels", "clip.vision.num_channels" },
                    { A + ".embedding_length", "clip.vision.projection_dim" } });
    inject_u32_if_missing(m, "clip.vision.feed_forward_length", 4304);
    inject_u32_if_missing(m, "clip.vision.image_size", 768);
    inject_f32_if_missing(m, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
    mean_std(m, k_half, k_half);
    uint32_t n = 0;
    if (!has_key(m, "clip.vision.is_deepstack_layers") && get_u32(m, "clip.vision.block_count", n) && n > 0) {
        // All flags are 0, one for each block. The array is written nevertheless, so the key is
        // present just as for qwen3vl.
        std::vector<uint8_t> flags(n, 0);
        vorf_set_arr_data(m, "clip.vision.is_deepstack_layers", VORF_TYPE_BOOL, flags.data(), flags.size());
    }
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_str(m, "clip.projector_type", "qwen3vl_merger");
    vorf_set_val_str(m, "general.architecture", "clip");
    uint32_t B = 27;
    get_u32(m, "clip.vision.block_count", B);
    // The stored type is kept here, where qwen3vl asks for f32. As there, the fusing comes before
    // the patch split because of the reclaimed key weight.
    fuse_vision_qkv(m, ctx, B, false);
    uint32_t C = 3;
    get_u32(m, "clip.vision.num_channels", C);
    split_patch_embed(m, ctx, C, "register_qwen35moe_patch_embed_split", "patch_embed slice 0 (permute+F16->F32)",
                      "patch_embed slice 1 (permute+F16->F32)");
    // After a successful split the weight already has its new name, so the "v.patch_embed" pair
    // catches what is left under the stored prefix, such as a bias.
    renames_containing(m, ctx, { { "v.pos_embed", "v.position_embd" }, { "v.patch_embed", "v.patch_embd" },
                                 { "v.merger.norm", "v.post_ln" }, { "v.merger.linear_fc1", "mm.0" },
                                 { "v.merger.linear_fc2", "mm.2" }, { ".mlp.linear_fc1", ".ffn_up" },
                                 { ".mlp.linear_fc2", ".ffn_down" }, { ".norm1", ".ln1" }, { ".norm2", ".ln2" } });
    promote_tensor_to_f32(m, ctx, "v.position_embd.weight");
}

// Tells whether v is a square and gives its root. 1024 gives 32 and true; for 1000 the root ends
// as 31 and the answer is false. Zero counts as a square with root 0, and a negative value returns
// before root is set.
bool is_square(int64_t v, int64_t & root) {
    if (v < 0) {
        return false;
    }
    // A floating-point root of a large number can be off by one, so the two loops move it to the
    // exact whole-number root before the final comparison.
    root = (int64_t) std::llround(std::sqrt((double) v));
    while (root * root > v) {
        --root;
    }
    while ((root + 1) * (root + 1) <= v) {
        ++root;
    }
    return root * root == v;
}

// Translates the vision half of an omni file. Two tensors need more than a new name: the position
// embedding is resampled to the grid of the configured image size, and the flat patch embedding
// gets its four dimensions back.
void handle_nemotron_h_omni_clip(vorf_context * m, zarn_context * ctx) {
    detected("handle_nemotron_h_omni_clip", "%s: detected Herdo-format nemotron_h_omni VORF used as mmproj; translating\n");
    const std::string N = "nemotron_h_omni.";
    vorf_set_val_str(m, "general.architecture", "clip");
    copies_u32(m, { { N + "vision.block_count", "clip.vision.block_count" },
                    { N + "vision.embedding_length", "clip.vision.embedding_length" },
                    { N + "vision.feed_forward_length", "clip.vision.feed_forward_length" },
                    { N + "vision.attention.head_count", "clip.vision.attention.head_count" } });
    copy_f32_kv(m, (N + "vision.attention.layer_norm_epsilon").c_str(), "clip.vision.attention.layer_norm_epsilon");
    copies_u32(m, { { N + "vision.patch_size", "clip.vision.patch_size" },
                    { N + "vision.image_size", "clip.vision.image_size" },
                    { N + "vision.num_channels", "clip.vision.num_channels" },
                    { N + "vision.projector.scale_factor", "clip.vision.projector.scale_factor" },
                    { N + "embedding_length", "clip.vision.projection_dim" } });
    copy_kv(m, (N + "vision.image_mean").c_str(), "clip.vision.image_mean");
    copy_kv(m, (N + "vision.image_std").c_str(), "clip.vision.image_std");
    for (const char * s : { "image_token_id", "image_start_token_id", "image_end_token_id", "max_tiles", "min_num_patches",
                            "max_num_patches" }) {
        copy_kv(m, (N + "vision." + s).c_str(), (std::string("clip.vision.") + s).c_str());
    }
    // Working values for the shapes below. They start with defaults, take the file's values where
    // those were copied above, and are then also the values injected for missing keys, so that
    // keys and tensor shapes agree.
    uint32_t c = 512, p = 16, E = 1280, C = 3;
    get_u32(m, "clip.vision.image_size", c);
    get_u32(m, "clip.vision.patch_size", p);
    get_u32(m, "clip.vision.embedding_length", E);
    get_u32(m, "clip.vision.num_channels", C);
    // Patches along one side of the image: 512 / 16 = 32. A patch size of 0 gives 0, which turns
    // the resampling off and avoids the division.
    const int64_t G = p == 0 ? 0 : c / p;
    inject_u32_if_missing(m, "clip.vision.block_count", 32);
    inject_u32_if_missing(m, "clip.vision.embedding_length", E);
    // Without a stated width the feed-forward layer is taken as four times the embedding: 4 * 1280
    // = 5120.
    inject_u32_if_missing(m, "clip.vision.feed_forward_length", 4 * E);
    inject_u32_if_missing(m, "clip.vision.attention.head_count", 16);
    inject_f32_if_missing(m, "clip.vision.attention.layer_norm_epsilon", 1e-6f);
    inject_u32_if_missing(m, "clip.vision.patch_size", p);
    inject_u32_if_missing(m, "clip.vision.image_size", c);
    inject_u32_if_missing(m, "clip.vision.num_channels", C);
    inject_u32_if_missing(m, "clip.vision.projector.scale_factor", 2);
    copy_u32_kv(m, (N + "embedding_length").c_str(), "clip.vision.projection_dim");
    mean_std(m, k_clip_mean, k_clip_std);
    inject_bool_if_missing(m, "clip.has_vision_encoder", true);
    vorf_set_val_str(m, "clip.vision.projector_type", "nemotron_v2_vl");
    inject_bool_if_missing(m, "clip.use_gelu", true);
    vorf_set_val_bool(m, "clip.has_audio_encoder", false);
    rename_tensor(m, ctx, "v.cls_embd", "v.class_embd");
    promote_tensor_to_f32(m, ctx, "v.class_embd");

    // The tensor may be stored with or without ".weight"; the rename further down brings both to
    // the longer form.
    const std::string X = has_tensor(ctx, "v.position_embd") ? "v.position_embd" : "v.position_embd.weight";
    source            s;
    if (G != 0 && has_tensor(ctx, X) && stored_source(m, X, s)) {
        std::vector<int64_t> sh = tensor_shape(tensor_of(ctx, X));
        int64_t W = 0, Ps = 0, S = 0;
        bool    ok = false;
        // With three dimensions, one of the outer ones has to be 1 and the middle one has to be
        // the number of positions, which must be a square. S receives the side of that grid.
        if (sh.size() == 3) {
            if (sh[0] == 1 && is_square(sh[1], S)) {
                Ps = sh[1], W = sh[2], ok = true;
            } else if (sh[2] == 1 && is_square(sh[1], S)) {
                W = sh[0], Ps = sh[1], ok = true;
            }
        } else if (sh.size() == 2) {
            // With two dimensions, the second is tried first as the position count: [1280, 16384]
            // gives width 1280 and a grid of 128 by 128. The first dimension is tried only if the
            // second is not a square.
            if (is_square(sh[1], S)) {
                W = sh[0], Ps = sh[1], ok = true;
            } else if (is_square(sh[0], S)) {
                Ps = sh[0], W = sh[1], ok = true;
            }
        }
        const int64_t O = E != 0 ? (int64_t) E : W;
        // a width other than the stored one fails the transform, which refuses the file
        if (ok && O != 0) {
            if (X != "v.position_embd.weight") {
                rename_tensor(m, ctx, X, "v.position_embd.weight");
            }
            if (zarn_tensor * t = tensor_of(ctx, "v.position_embd.weight")) {
                t->type = ZARN_TYPE_F32;
                // The new shape has one row for each patch of the target grid: for a side of 32,
                // that is [1280, 1024].
                set_tensor_shape(t, { O, G * G });
                LoadOp op;
                op.name      = "Nemotron3 position embedding downsample";
                op.transform = resample_positions(s, O, Ps, G, S);
                register_load_op(current().owner, "v.position_embd.weight", std::move(op));
            }
        }
    }
    zarn_tensor * pe = tensor_of(ctx, "v.patch_embd.weight");
    if (pe != nullptr && C != 0 && E != 0 && p != 0 && stored_source(m, "v.patch_embd.weight", s)) {
        const std::vector<int64_t> sh = tensor_shape(pe);
        // Values in one flattened patch: 16 * 16 * 3 = 768. The tensor is reshaped only when it is
        // exactly [768, 1280] for these sizes; any other shape is left alone.
        const int64_t              U  = (int64_t) p * p * C;
        if (sh.size() == 2 && sh[0] == U && sh[1] == (int64_t) E) {
            pe->type = ZARN_TYPE_F32;
            set_tensor_shape(pe, { (int64_t) p, (int64_t) p, (int64_t) C, (int64_t) E });
            LoadOp op;
            op.name      = "Nemotron3 patch embedding reshape";
            op.transform = patch_embd_copy(s, U, E);
            register_load_op(current().owner, "v.patch_embd.weight", std::move(op));
        }
    }
    renames_exact(m, ctx, { { "mm.norm.weight", "mm.model.mlp.0.weight" }, { "mm.1.weight", "mm.model.mlp.1.weight" },
                            { "mm.2.weight", "mm.model.mlp.3.weight" } });
}

} // namespace

// Entry point of the projector side. It picks one family by the file's architecture and further
// signs, records its name for error messages and lets that handler rewrite the container. The
// container itself is the owner, so later calls must pass the same pointer to find the load
// operations.
void translate_clip_metadata(vorf_context * m, zarn_context * ctx, const std::string & path) {
    if (m == nullptr || !enabled()) {
        return;
    }
    session_guard guard(m, path);
    const auto    family = [&](const char * f) { set_family(m, f); };
    if (arch_is(m, "clip")) {
        // Such a file is already in clip form and just lacks its projector type. It passes through
        // the family tests below without a match, since each of them asks for a different
        // architecture.
        const int64_t id = vorf_find_key(m, "clip.has_vision_encoder");
        if (id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_BOOL && vorf_get_val_bool(m, id) &&
            !has_key(m, "clip.projector_type") && !has_key(m, "clip.vision.projector_type")) {
            herdo_compat_log(false, "%s: detected LLaVA/BakLLaVA projector without projector type; defaulting to mlp\n",
                             "handle_missing_llava_projector_type");
            vorf_set_val_str(m, "clip.projector_type", "mlp");
        }
    }
    // Without vision tensors there is nothing to present as a projector, so a text-only file keeps
    // its architecture.
    if (!any_tensor_with_prefix(ctx, "v.")) {
        return;
    }
    // At most one handler runs. That is needed because the handlers set the architecture to
    // "clip", after which no further detection could match.
    if (detect_herdo_gemma3(m, ctx)) {
        family("gemma3");
        handle_gemma3_clip(m, ctx);
    } else if (detect_herdo_qwen35moe(m, ctx)) {
        family("qwen35moe");
        handle_qwen35_like_clip(m, ctx, "qwen35moe");
    } else if (detect_herdo_qwen35(m, ctx)) {
        family("qwen35");
        handle_qwen35_like_clip(m, ctx, "qwen35");
    } else if (detect_herdo_mistral3(m, ctx)) {
        family("mistral3");
        handle_mistral3_clip(m, ctx);
    } else if (arch_is(m, "deepseekocr")) {
        family("deepseekocr");
        handle_deepseekocr_clip(m, ctx);
    } else if (detect_herdo_nemotron_h_omni(m, ctx)) {
        family("nemotron_h_omni");
        handle_nemotron_h_omni_clip(m, ctx);
    } else if (arch_is(m, "vomba4") && (any_tensor_with_prefix(ctx, "v.") || any_tensor_with_prefix(ctx, "mm."))) {
        family("vomba4");
        handle_vomba4_clip(m, ctx);
    } else if (detect_herdo_gemma4(m, ctx)) {
        family("gemma4");
        handle_gemma4_clip(m, ctx);
    } else if (arch_is(m, "glmocr")) {
        family("glmocr");
        handle_glmocr_clip(m, ctx);
    } else if (arch_is(m, "qwen25vl")) {
        family("qwen25vl");
        handle_qwen25vl_clip(m, ctx);
    } else if (detect_herdo_qwen3vl(m)) {
        family(arch_of(m) == "qwen3vl" ? "qwen3vl" : "qwen3vlmoe");
        handle_qwen3vl_clip(m, ctx);
    }
}

bool has_clip_load_op(const vorf_context * owner, const char * name) { return enabled() && has_load_op(owner, name); }

// Produces a tensor through its registered operation. False means that there is none, and the
// caller has to read the tensor in its ordinary way; true means the data is in place. The offset
// plays no part, as the operations carry their own source positions.
bool maybe_load_tensor(const vorf_context * owner, zarn_tensor * tensor, const std::string & path, size_t offset,
                       zarn_backend_buffer_type_t buft) {
    (void) offset;
    if (!enabled()) {
        return false;
    }
    LoadOp op;
    if (!take_load_op(owner, zarn_get_name(tensor), op)) {
        return false;
    }
    // A failed operation ends in an exception and not in false, because false would send the
    // caller to the stored bytes, which do not match the tensor's new shape or type.
    if (!load_tensor_with_op(tensor, path, buft, op)) {
        throw std::runtime_error(std::string("herdo-format ") + family_of(owner) + " file: tensor '" +
                                 zarn_get_name(tensor) + "' could not be produced (" + op.name + ")");
    }
    return true;
}

// Returns the given width for the "gemma4a" projector and 0 in all other cases: another name, no
// name, a width that is not positive, or translation switched off.
int maybe_clip_mmproj_embd(const char * proj_name, int width) {
    return proj_name != nullptr && width > 0 && enabled() && std::strcmp(proj_name, "gemma4a") == 0 ? width : 0;
}

// ---------------------------------------------------------------------------------------------
// text entry points

bool translate_metadata(const void * loader, vorf_context * m, zarn_context * ctx,
                        std::string & name, const std::string & path) {
    if (m == nullptr || !enabled()) {
        return false;
    }
    const void *  owner = loader;
    // Clears entries left from an earlier translation with the same loader address, so this has to
    // come before any handler registers something.
    session_guard guard(owner, path);
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        g_paths[owner] = path;
    }
    const auto family = [&](const char * f) { set_family(owner, f); };

    // Must be tested before plain gemma3. The handler changes name, which keeps the next test from
    // matching as well.
    if (name == "gemma3" && arch_is(m, "gemma3") && has_tensor(ctx, "dense.0.weight")) {
        family("gemma-embedding");
        handle_embeddinggemma(owner, m, ctx, name);
    }
    if (name == "gemma3" && detect_herdo_gemma3(m, ctx)) {
        family("gemma3");
        handle_gemma3(owner, m, ctx);
    }
    if (name == "bert" && arch_is(m, "bert") && string_kv_equals(m, "tokenizer.zarn.model", "t5")) {
        // The charsmap is converted only if it is an array of strings, which the handler relies
        // on. One that is already an array of bytes is left as it is.
        const int64_t id = vorf_find_key(m, "tokenizer.zarn.precompiled_charsmap");
        if (id >= 0 && vorf_get_kv_type(m, id) == VORF_TYPE_ARRAY && vorf_get_arr_type(m, id) == VORF_TYPE_STRING) {
            family("bert");
            handle_snowflake_arctic_embed2(m);
        }
    }
    if (name == "gemma3n" && arch_is(m, "gemma3n")) {
        const zarn_tensor * e = tensor_of(ctx, "token_embd.weight");
        const zarn_tensor * p = tensor_of(ctx, "per_layer_token_embd.weight");
        // Equal row counts mean there is nothing to cut. The handler depends on both tensors being
        // there, as tested here.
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
        // A single matching tensor in any block is enough; without one, the qwen3next file is left
        // untouched.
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
    // The second tensor test prevents a clash: the handler renames output_norm.weight to
    // token_embd_norm.weight, which must not exist yet.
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
    // No family is set here, because the handler does its own detection and may still decline. It
    // can also be reached with the name the omni handler has just written, and the second run then
    // changes nothing further.
    if (name == "nemotron_h_moe") {
        handle_nemotron_h_moe(owner, m, ctx);
    }
    if (name == "vomba" && detect_vomba3_gap(m)) {
        family("vomba");
        handle_vomba3_metadata(m);
    }
    // The text side of vomba4 needs no key changes; its projector tensors only have to be left
    // out.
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

    // Some handlers above turned mapping off because a tensor has to be computed from stored data.
    // The answer is passed on to the caller, who decides how the file is opened for reading.
    if (is_mmap_disabled_for(owner)) {
        herdo_compat_log(false, "compat patch disabled mmap for transformed text tensors\n");
        return true;
    }
    return false;
}

// With translation switched off nothing is skipped, even if prefixes are still recorded for the
// loader.
bool should_skip_tensor(const void * loader, const char * name) {
    return enabled() && should_skip_tensor_prefix(loader, name);
}

bool has_text_load_op(const void * loader, const char * name) {
    return enabled() && has_load_op(loader, name);
}

// Text counterpart of maybe_load_tensor, with the same meaning of the result. The path is not an
// argument here but comes from g_paths, so translate_metadata must have run for this loader and
// forget must not have been called yet.
bool maybe_load_text_tensor(const void * loader, zarn_tensor * tensor, size_t offset) {
    (void) offset;
    if (!enabled()) {
        return false;
    }
    std::string path;
    {
        std::lock_guard<std::mutex> lock(g_path_mutex);
        const auto it = g_paths.find(loader);
        // A loader without a recorded path was never translated, so its tensors are read in the
        // ordinary way.
        if (it == g_paths.end() || it->second.empty()) {
            return false;
        }
        path = it->second;
    }
    // A tensor that has no buffer yet passes a null buffer type on.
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

// Drops everything kept for an owner: the entries of the translation and the file path. Call it
// after the last tensor is loaded, because the load operations are gone afterwards. For a
// projector, whose path is not kept here, the erase finds nothing and does no harm.
void forget(const void * owner) {
    forget_owner(owner);
    std::lock_guard<std::mutex> lock(g_path_mutex);
    g_paths.erase(owner);
}

} // namespace vomba_herdo_compat
