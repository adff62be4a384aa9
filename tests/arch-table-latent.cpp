// Table rows of the latent-attention expert decoders: the absorbed form over the key-only cache and the
// expanded form over an ordinary cache (the kit's reference joins the split up-projection back, so both
// forms meet the same reference), the corrected attention scale, dense lead layers, routed and shared
// experts; the plain-attention OCR variant.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/log-capture.h"
#include "fixtures/reference-forward.h"

#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// 8 experts, 2 chosen per token, 2 shared experts of the expert width, one dense lead layer.
void latent_experts(tiny_model_spec & s) {
    s.n_layer           = 3;
    s.n_expert          = 8;
    s.n_expert_used     = 2;
    s.opt.n_dense_lead  = 1;
    // The spec holds the shared experts as one combined width, while the keys below state it as a
    // count of 2 and a width of n_ff. Both have to describe the same block, so a change to one
    // needs the matching change in the other.
    s.opt.n_ff_shexp    = 2 * s.n_ff;
    s.opt.moe_unnormed  = true;
    // A recipe that wants another expert width must set n_ff before calling this, because both
    // this key and the shared width above are taken from it at the time of the call.
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
    kv_u32(s, "expert_shared_count", 2);
    kv_u32(s, "leading_dense_block_count", 1);
}

// Latent keys and values of rank 16, a query latent of rank 24 (none with n_lora_q 0), heads of 16 of
// which the last 8 rotate in adjacent pairs.
void latent_heads(tiny_model_spec & s, uint32_t n_lora_q, bool split) {
    // No grouping of heads: there are as many key/value heads as query heads. This is copied from
    // n_head, so a row that changes n_head has to do so before the call.
    s.n_head_kv         = s.n_head;
    s.opt.n_lora_kv     = 16;
    s.opt.n_lora_q      = n_lora_q;
    s.opt.n_rot_latent  = 8;
    // The one switch between the two forms: with true the file carries the split up-projection and
    // the absorbed form runs, with false the joined one and the latents are expanded per head.
    s.opt.latent_split  = split;
    kv_u32(s, "rope.dimension_count", 8);
    kv_u32(s, "attention.kv_lora_rank", 16);
    // Rank 0 leaves the key out altogether rather than writing a zero, because the row without a
    // query latent is about the key being absent.
    if (n_lora_q > 0) {
        kv_u32(s, "attention.q_lora_rank", n_lora_q);
    }
}

// The base recipe of this table. Most deepseek2 rows and load faults call it first and then change
// single settings, so whatever follows the call wins over what is set here.
void deepseek2(tiny_model_spec & s) {
    latent_experts(s);
    latent_heads(s, 24, true);
}

// Differs from deepseek2 in the split flag alone, so the two forms can be compared with each
// other, as the cache size test below does.
void deepseek2_expanded(tiny_model_spec & s) {
    latent_experts(s);
    latent_heads(s, 24, false);
}

// Plain heads over the whole width, NeoX halves; the expert layers as deepseek2's.
void deepseek2_ocr(tiny_model_spec & s) {
    latent_experts(s);
    s.n_head_kv     = s.n_head;
    s.opt.rope_type = 2;
}

// A wrapper of one parameter, the shape the table's setters have; the shared recipe it calls also
// accepts a second argument, which hy_v3_nextn uses.
void hy_v3(tiny_model_spec & s) { tiny_model_spec_hy_v3(s); }

// One next-token-prediction block after the three layers.
void hy_v3_nextn(tiny_model_spec & s) { tiny_model_spec_hy_v3(s, 1); }

void cohere2moe(tiny_model_spec & s) { tiny_model_spec_cohere2moe(s); }

void deepseek32(tiny_model_spec & s) { tiny_model_spec_deepseek32(s); }

// Layer 1 runs no indexer and attends where layer 0's indexer chose.
void glm_dsa_shared(tiny_model_spec & s) {
    tiny_model_spec_deepseek32(s);
    // One entry per layer, 1 for a layer with its own indexer and 0 for a shared one. Layer 0 has
    // to be 1, since a shared first layer has no earlier choice to take; the load faults cover
    // that case.
    s.opt.indexer_types = { 1, 0, 1 };
}

// kq scale of the latent heads under linear scaling by factor: the squared correction over sqrt(head 16)
double corrected_scale(double factor, double log_mul) {
    const double l = std::log(factor);
    const double m = (1.0 + 0.1 * l) * (1.0 + 0.1 * log_mul * l);
    // The 4 is sqrt(16), written in for the head size of the rows that use this function; a row
    // with other heads would need another divisor.
    return m * m / 4.0;
}

} // namespace

// The rows are built on the first call and live until the program ends, so the returned reference
// stays valid. Each row names an architecture and a setter that turns the reference spec into the
// model under test, and ends with the reason for the row.
const std::vector<arch_case> & arch_rows_latent() {
    static const std::vector<arch_case> rows = {
        { "deepseek2", deepseek2, "?B",
          "absorbed attention over the key-only cache, a query latent, a dense lead layer, routed and shared experts" },
        { "deepseek2", deepseek2_expanded, "?B",
          "no latent head sizes: the latents expanded per head into an ordinary cache, same logits" },
        { "deepseek2", [](tiny_model_spec & s) {
              // The sizes are set ahead of the two recipes because those read n_ff and n_head. A
              // width of 32 over 2 heads keeps the heads at 16, so the 8 rotated dimensions still
              // fit, and the 27 layers stay small.
              s.n_embd = 32;
              s.n_head = 2;
              s.n_ff   = 32;
              latent_experts(s);
              latent_heads(s, 0, true);
              // Set last, because latent_experts puts n_layer back to 3. The layer count and the
              // missing query latent key belong together here: with 3 layers the same missing key
              // is a load fault.
              s.n_layer = 27;
          }, "16B", "27 layers without a query latent key: the full-rank query" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              // Each routing choice is made twice, in the spec's options and in the file's keys.
              // The values must match, or the engine and the reference would compute different
              // experts.
              s.opt.moe_unnormed  = false;
              s.opt.moe_gating    = 2;
              s.opt.moe_probs_bias = true;
              s.opt.moe_w_scale   = 2.5f;
              kv_u32(s, "expert_gating_func", 2);
              kv_bool(s, "expert_weights_norm", true);
              kv_f32(s, "expert_weights_scale", 2.5f);
          }, "?B", "sigmoid routing with a selection bias, weights summing to 1 then times 2.5" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              s.opt.rope_scale_factor = 4.0f;
              // The second argument is 1.0 although the key below stores 0.1, since the stored
              // multiplier is read as 1. Both brackets are then 1.1386 and the scale is 0.4202
              // instead of 0.25.
              s.opt.query_scale       = corrected_scale(4.0, 1.0);
              kv_f32(s, "rope.scaling.yarn_log_multiplier", 0.1f);
          }, "?B", "positions a quarter, multiplier 0.1 read as 1: the scale (1 + 0.1 ln 4)^4 / sqrt(16)" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2_expanded(s);
              s.opt.rope_scale_factor = 4.0f;
              // No multiplier key is written, so the second bracket drops to 1 and the scale is
              // 0.3241. Running this on the expanded form shows that the correction does not
              // depend on the kind of cache.
              s.opt.query_scale       = corrected_scale(4.0, 0.0);
          }, "?B", "expanded form, positions a quarter, no multiplier: the scale (1 + 0.1 ln 4)^2 / sqrt(16)" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); s.tied_output = true; }, "?B",
          "no output: the head is the token embedding" },
        { "mistral4", deepseek2, "?B", "loaded and run as deepseek2: the absorbed form" },
        { "deepseek2-ocr", deepseek2_ocr, "?B", "plain attention with NeoX halves over the whole head, the same experts" },
        { "cohere2moe", cohere2moe, "?B",
          "parallel blocks, window layers rotated, full expert layers not, routed and shared experts averaged" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              // Dropping the shared experts takes three changes: no width, no averaging with the
              // routed output, and a count of 0 in the file. With the halving left on, the
              // reference would scale the routed output by a half for nothing.
              s.opt.n_ff_shexp = 0;
              s.opt.shexp_half = false;
              kv_u32(s, "expert_shared_count", 0);
          }, "?B", "no shared experts: the routed output unhalved" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              s.opt.swa_pattern = 0;
          }, "?B", "pattern 0: every layer windowed and rotated" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              // One flag for each of the four layers, in place of a repeating pattern. A list of
              // another length is refused at load, as the fault row with three flags shows.
              s.opt.swa_flags = { 0, 1, 1, 0 };
          }, "?B", "per-layer window flags: layers 1 and 2 windowed and rotated, the full layer 3 not" },
        { "cohere2moe", [](tiny_model_spec & s) { tiny_model_spec_cohere2moe(s, 1); }, "?B",
          "a next-token-prediction block in the file, not loaded: four layers run" },
        { "deepseek32", deepseek32, "?B",
          "the indexer keeps 4 cells per token: the absorbed attention over those only, NeoX indexer keys" },
        { "deepseek32", [](tiny_model_spec & s) {
              deepseek32(s);
              // 64 is above the prompt length yet below the training context of 256. A top-k above
              // the training context would be refused at load instead of being tried here.
              s.opt.indexer_top_k = 64;
          }, "?B", "a top-k above the prompt length: every token attends to all it sees" },
        { "deepseek32", [](tiny_model_spec & s) { tiny_model_spec_deepseek32(s, 1); }, "?B",
          "a next-token-prediction block in the file, not loaded: three layers run" },
        { "glm-dsa", deepseek32, "?B", "indexer heads rotated in adjacent pairs, their key norm of epsilon 0" },
        { "glm-dsa", glm_dsa_shared, "?B", "a shared layer takes the choice of the full layer before it" },
        { "glm-dsa", [](tiny_model_spec & s) {
              deepseek32(s);
              s.n_layer           = 5;
              // Exactly 2^20. With the kinds missing from the file, this context length goes with
              // the layout in which layers 0 to 2 run the indexer, and five layers leave two after
              // them to share layer 2's choice.
              s.n_ctx             = 1048576;
              s.opt.indexer_types = { 1, 1, 1, 0, 0 }; // what the reference runs; the file has no kinds
              // The spec option stays set for the reference while the key is taken out of the
              // file, so the engine has to work out the same kinds by itself.
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.indexer.types").c_str());
              });
          }, "?B", "a training context of 2^20 without kinds: layers 0-2 run the indexer, 3 and 4 take layer 2's choice" },
        { "hy_v3", hy_v3, "?B", "a dense layer, then sigmoid-routed experts beside a shared one of the expert width" },
        { "hy_v3", [](tiny_model_spec & s) {
              hy_v3(s);
              s.opt.moe_gating   = 1;
              s.opt.moe_unnormed = false;
              // 48 has its own key below, so the shared width no longer follows from the expert
              // width. The spec and the key must hold the same number.
              s.opt.n_ff_shexp   = 48;
              kv_u32(s, "expert_gating_func", 1);
              kv_bool(s, "expert_weights_norm", true);
              kv_u32(s, "expert_shared_feed_forward_length", 48);
          }, "?B", "softmax routing stored as 1, weights summing to 1, a shared expert of its own width" },
        { "hy_v3", hy_v3_nextn, "?B", "a next-token-prediction block in the file, not loaded: three layers run" },
        { "hy_v3", [](tiny_model_spec & s) { hy_v3(s); s.tied_output = true; }, "?B",
          "no output: the head is the token embedding" },
    };
    return rows;
}

// Each row takes a working recipe and spoils it, by a changed or removed key, a left-out tensor or
// a changed spec option. The last two strings are the reason for the row and the text of the error
// that goes with it.
const std::vector<load_fault_case> & arch_load_faults_latent() {
    static const std::vector<load_fault_case> rows = {
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "attention.kv_lora_rank", 0); },
          "a key/value latent of width 0", "invalid key/value latent rank: 0" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "rope.dimension_count", 16); },
          "the rotary part as wide as the head leaves no unrotated part", "n_embd_head_qk_nope >= 1" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "rope.dimension_count", 24); },
          "a rotary part wider than the head", "n_embd_head_qk_nope >= 1" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "attention.key_length", 16); },
          "key-only cache rows narrower than the latent and the rotated key",
          "expected one head of n_lora_kv + n_rot = 24" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "attention.q_lora_rank").c_str()); });
          }, "3 layers need the query latent key", "key not found in model: deepseek2.attention.q_lora_rank" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_f32(s, "attention.temperature_scale", 0.5f); },
          "a temperature scale without its length", "attention temperature scale without a temperature length" },
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); kv_u32(s, "expert_count", 0); kv_u32(s, "expert_used_count", 0); },
          "no experts", "n_expert must be > 0" },
        { "deepseek2", [](tiny_model_spec & s) {
              deepseek2(s);
              // The predicate is asked by tensor name and leaves out the ones it returns true for.
              // The keys still announce the latent head sizes, so the split key projection of
              // layer 0 is expected and missed.
              s.skip = [](const std::string & name) { return name == "blk.0.attn_k_b.weight"; };
          }, "latent head sizes without the split key up-projection", "missing tensor 'blk.0.attn_k_b.weight'" },
        { "deepseek2-ocr", [](tiny_model_spec & s) { deepseek2_ocr(s); s.n_head_kv = 2; },
          "plain heads narrower than the width", "expected 4 x 16" },
        { "deepseek2-ocr", [](tiny_model_spec & s) { deepseek2_ocr(s); s.rope_freq_base = 5000.0f; },
          "the plain heads rotate with the default base only", "rope base 5000, expected 10000" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.layer_norm_rms_epsilon").c_str());
              });
          }, "neither norm epsilon", "missing Cohere2 MoE norm epsilon" },
        { "cohere2moe", [](tiny_model_spec & s) { cohere2moe(s); kv_u32(s, "expert_count", 0); kv_u32(s, "expert_used_count", 0); },
          "no experts", "n_expert must be > 0 for Cohere2Moe" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
              });
          }, "the window pattern is required", "key not found in model: cohere2moe.attention.sliding_window_pattern" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); kv_u32(s, "attention.indexer.top_k", 0); },
          "an indexer keeping no cell", "invalid indexer top-k: 0" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); kv_u32(s, "attention.indexer.top_k", 257); },
          "an indexer keeping more cells than the training context holds",
          "invalid indexer top-k 257, larger than the training context 256" },
        { "deepseek32", [](tiny_model_spec & s) {
              deepseek32(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.key_length_mla").c_str());
              });
          }, "no latent head sizes", "DEEPSEEK32 architecture requires MLA" },
        { "glm-dsa", [](tiny_model_spec & s) {
              deepseek32(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.value_length_mla").c_str());
              });
          }, "no latent value head size", "GLM_DSA architecture requires MLA" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); s.opt.indexer_dim = 48; },
          "indexer heads the key rotation's blocks of 64 do not divide", "invalid indexer key length 48" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); kv_u32(s, "attention.indexer.head_count", 0); },
          "an indexer without heads", "invalid indexer head count: 0" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); kv_u32(s, "nextn_predict_layers", 3); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer" },
        { "deepseek32", [](tiny_model_spec & s) {
              deepseek32(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "expert_gating_func").c_str());
              });
          }, "the gating function is required", "key not found in model: deepseek32.expert_gating_func" },
        { "deepseek32", [](tiny_model_spec & s) {
              deepseek32(s);
              s.skip = [](const std::string & name) { return name == "blk.1.indexer.attn_k.weight"; };
          }, "a layer without its indexer keys", "missing tensor 'blk.1.indexer.attn_k.weight'" },
        { "glm-dsa", [](tiny_model_spec & s) {
              deepseek32(s);
              // The same tensor is left out as in the deepseek32 row above, but the message
              // differs: there the tensor itself is required, here it may be absent and the fault
              // shows once layer 1 turns out to be one that runs the indexer.
              s.skip = [](const std::string & name) { return name == "blk.1.indexer.attn_k.weight"; };
          }, "optional indexer weights, but a full layer needs them", "layer 1 runs the indexer but lacks its weights" },
        { "glm-dsa", [](tiny_model_spec & s) { deepseek32(s); s.opt.indexer_types = { 0, 1, 1 }; },
          "a shared first layer has no choice to take over", "layer 0 is shared" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); kv_u32(s, "expert_count", 0); kv_u32(s, "expert_used_count", 0); },
          "no experts", "n_expert must be > 0" },
        { "cohere2moe", [](tiny_model_spec & s) {
              cohere2moe(s);
              // Three flags against the four layers of the recipe, so the length check fails
              // before any layer could be left without a flag.
              s.opt.swa_flags = { 0, 1, 1 };
          }, "window flags for three of four layers", "key cohere2moe.attention.sliding_window_pattern has wrong array length" },
        { "hy_v3", [](tiny_model_spec & s) { hy_v3(s); kv_u32(s, "nextn_predict_layers", 3); },
          "as many next-token-prediction blocks as blocks", "n_layer_nextn must be < n_layer_all" },
        { "hy_v3", [](tiny_model_spec & s) {
              hy_v3(s);
              // Layer 0 is the dense one and has no router. Without its up projection the dense
              // block is incomplete too, so the layer fits neither kind.
              s.skip = [](const std::string & name) { return name == "blk.0.ffn_up.weight"; };
          }, "a layer without a router and with a partial dense block", "layer 0 has neither a router nor a dense feed-forward" },
        { "hy_v3", [](tiny_model_spec & s) {
              hy_v3(s);
              s.skip = [](const std::string & name) { return name == "blk.1.ffn_down_exps.weight"; };
          }, "a router without its experts", "layer 1 has a router without its experts" },
    };
    return rows;
}

// The recipes are those of the main table, chosen so that each way of laying out the rotated part
// in a cached row appears: at the end of a latent row, at the end of each head, at the front of an
// indexer head, and in a pair of caches where some layers are not rotated at all.
const std::vector<arch_case> & arch_shift_rows_latent() {
    static const std::vector<arch_case> rows = {
        { "deepseek2", deepseek2, "", "key-only cache: the rotated key at the end of each cached latent row" },
        { "deepseek2", deepseek2_expanded, "", "expanded cache: the rotated part at the end of each key head" },
        { "hy_v3", hy_v3_nextn, "", "NeoX after the Q/K norms, the next-token block's cache left out" },
        { "deepseek32", deepseek32, "",
          "sparse pair: the latent's rotated key at the end, the indexer's rotary part leading its rotated head" },
        { "glm-dsa", glm_dsa_shared, "", "sparse pair: the indexer heads re-rotated in adjacent pairs" },

        { "cohere2moe", cohere2moe, "", "window pair: only the window layers and the dense lead layer re-rotated" },
    };
    return rows;
}

namespace {

// Lets a unique_ptr own a loaded model. The tests declare the model before the contexts made from
// it, so the contexts are destroyed first, since locals go in reverse order.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using latent_model_ptr = std::unique_ptr<vomba_model, model_deleter>;

// Writes the tiny model to a temporary file, loads it and removes the file again. The result is
// null when the writing or the loading fails, so callers assert on it before use.
latent_model_ptr load_latent(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-arch-latent-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        return nullptr;
    }
    latent_model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    // Removed right after the load, whether it succeeded or not. On the POSIX systems this code is
    // written for, a mapping of the file stays valid after its name is gone.
    std::remove(path.c_str());
    return model;
}

// The bytes one more cached token adds to the sequence's saved state.
size_t state_bytes_per_token(vomba_model * model) {
    context_ptr ctx(vomba_init_from_model(model, test_params()));
    if (ctx == nullptr) {
        return 0;
    }
    std::vector<int32_t> toks = { 1, 5, 9, 13 };
    if (vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())) != 0) {
        return 0;
    }
    const size_t before = vomba_state_seq_get_size(ctx.get(), 0);
    int32_t next = 17;
    if (vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)) != 0) {
        return 0;
    }
    return vomba_state_seq_get_size(ctx.get(), 0) - before;
}

} // namespace

// The absorbed form caches one row of the latent and the rotated key per token and layer and no values;
// the expanded form per-head keys and values. The cell's own bookkeeping is the same in both, so the
// difference of their growth is the rows alone (f32 cache of the test parameters).
TEST(arch_table_latent, key_only_cache_holds_the_latent_and_the_rotated_key) {
    log_capture quiet;
    tiny_model_spec absorbed = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek2");
    deepseek2(absorbed);
    tiny_model_spec expanded = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek2");
    deepseek2_expanded(expanded);
    tiny_model ma(absorbed), me(expanded);
    latent_model_ptr a = load_latent(ma), e = load_latent(me);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(e, nullptr);
    const size_t ga = state_bytes_per_token(a.get()), ge = state_bytes_per_token(e.get());
    ASSERT_GT(ga, 0u);
    ASSERT_GT(ge, 0u);
    // The expected growth is computed from the spec, so it follows changes to the recipe; head is
    // the width divided by the heads because this recipe sets no head size of its own.
    const int64_t n_layer = absorbed.n_layer, H = absorbed.n_head, head = absorbed.n_embd / absorbed.n_head;
    const int64_t latent_row = absorbed.opt.n_lora_kv + absorbed.opt.n_rot_latent;
    // With 4 heads of 16 the expanded form adds 2 * 4 * 16 = 128 floats per token and layer and
    // the absorbed form 16 + 8 = 24. The 104 floats between them are 416 bytes, or 1248 over three
    // layers. The casts to signed keep a reversed result negative instead of letting it wrap.
    EXPECT_EQ((int64_t) ge - (int64_t) ga, n_layer * (int64_t) sizeof(float) * (2 * H * head - latent_row));
}

// A sequence saved from the key-only cache or the sparse pair and restored into a new context goes on
// exactly as the context it came from.
TEST(arch_table_latent, saved_sequence_restored_decodes_as_the_original) {
    log_capture quiet;
    const arch_case cases[] = {
        { "deepseek2", deepseek2, "", "key-only cache: one latent row per token and layer" },
        { "deepseek32", deepseek32, "", "sparse pair: the latent payload, then the indexer keys'" },
    };
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        latent_model_ptr model = load_latent(m);
        ASSERT_NE(model, nullptr);
        context_ptr src(vomba_init_from_model(model.get(), test_params()));
        ASSERT_NE(src, nullptr);
        std::vector<int32_t> toks = { 3, 8, 2, 40, 7, 11 };
        ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        // The state is taken before the source decodes its next token. Otherwise it would already
        // hold that token, and the restored context would decode it a second time.
        std::vector<uint8_t> state(vomba_state_seq_get_size(src.get(), 0));
        ASSERT_EQ(vomba_state_seq_get_data(src.get(), state.data(), state.size(), 0), state.size());

        context_ptr dst(vomba_init_from_model(model.get(), test_params()));
        ASSERT_NE(dst, nullptr);
        // The return value is the number of bytes read; comparing it with the whole size shows
        // that nothing of the payload was left over, for the sparse pair the second cache's part
        // included.
        ASSERT_EQ(vomba_state_seq_set_data(dst.get(), state.data(), state.size(), 0), state.size());
        int32_t next = 21;
        ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(&next, 1)), 0);
        ASSERT_EQ(vomba_decode(dst.get(), vomba_batch_get_one(&next, 1)), 0);
        const float * want = vomba_get_logits_ith(src.get(), -1);
        const float * got  = vomba_get_logits_ith(dst.get(), -1);
        // Compared bit for bit, with no tolerance: the restored rows are the saved bytes and both
        // contexts run the same step. A NaN on either side fails as well, since it does not equal
        // itself.
        EXPECT_EQ(std::vector<float>(got, got + spec.n_vocab), std::vector<float>(want, want + spec.n_vocab));
    }
}

// A sparse-pair payload whose indexer keys are of another width is refused after the latent half was
// read; the sequence is then left empty rather than with latent keys beside no indexer keys.
TEST(arch_table_latent, sparse_payload_of_another_indexer_width_is_refused_whole) {
    log_capture quiet;
    tiny_model_spec a = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek32");
    deepseek32(a);
    // Copied after the recipe ran, so the models agree in everything but the indexer width. The
    // latent half of the payload therefore fits, and the refusal can come from the indexer half
    // alone.
    tiny_model_spec b = a;
    b.opt.indexer_dim = 128;
    tiny_model ma(a), mb(b);
    latent_model_ptr model_a = load_latent(ma), model_b = load_latent(mb);
    ASSERT_NE(model_a, nullptr);
    ASSERT_NE(model_b, nullptr);
    context_ptr src(vomba_init_from_model(model_a.get(), test_params()));
    ASSERT_NE(src, nullptr);
    std::vector<int32_t> toks = { 3, 8, 2, 40, 7, 11 };
    ASSERT_EQ(vomba_decode(src.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    std::vector<uint8_t> state(vomba_state_seq_get_size(src.get(), 0));
    ASSERT_EQ(vomba_state_seq_get_data(src.get(), state.data(), state.size(), 0), state.size());

    context_ptr dst(vomba_init_from_model(model_b.get(), test_params()));
    ASSERT_NE(dst, nullptr);
    // 0 bytes read is the sign of refusal. The check after it matters as much: a highest position
    // of -1 means that the sequence holds no cell, so the latent rows read earlier are gone too.
    EXPECT_EQ(vomba_state_seq_set_data(dst.get(), state.data(), state.size(), 0), 0u);
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(dst.get()), 0), -1);
}

// Copying, keeping and removing sequences acts on both caches of the sparse pair alike: the next
// token of a copied sequence sees what the original saw, in one stream and in a stream per sequence.
TEST(arch_table_latent, sparse_sequence_operations_equal_a_fresh_decode) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek32");
    deepseek32(spec);
    tiny_model m(spec);
    latent_model_ptr model = load_latent(m);
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    const std::vector<int32_t> prompt = { 3, 8, 2, 40, 7, 11, 19, 23 };
    struct unified_case {
        bool         unified;
        const char * why;
    };
    // The two modes need different calls to reach the same end, sequence 0 empty and sequence 1
    // holding six tokens. The checks after the branch are therefore shared.
    const unified_case cases[] = {
        { true, "one stream: the copy shares the cells, keeping sequence 1 drops sequence 0" },
        { false, "a stream per sequence: the copy moves the rows of both caches, sequence 0 removed" },
    };
    for (const unified_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_context_params p = test_params(256, 2);
        p.kv_unified = c.unified;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        // the last two tokens dropped, the rest copied to sequence 1, then sequence 0 dropped
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, 6, -1));
        vomba_memory_seq_cp(mem, 0, 1, -1, -1);
        if (c.unified) {
            vomba_memory_seq_keep(mem, 1);
        } else {
            // keeping acts within the kept sequence's own stream only
            ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, -1, -1));
        }
        EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);
        EXPECT_EQ(vomba_memory_seq_pos_max(mem, 1), 5);

        std::vector<int32_t> kept(prompt.begin(), prompt.begin() + 6);
        const int32_t next = 31;
        // The token goes to sequence 1 at position 6, directly after the copied ones. Its logits
        // can match the reference only if the copied rows of both caches are right, since sequence
        // 0 has nothing left.
        test_batch b({ { next, 6, { 1 } } });
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        kept.push_back(next);
        // The reference runs the seven tokens from the start without a cache history, and its last
        // row belongs to the new token.
        const std::vector<double> want = ref.logits(kept).back();
        const float * got = vomba_get_logits_ith(ctx.get(), -1);
        // The tolerance follows the largest logit but starts from 1, so a row of tiny values is
        // not held to an impossible bound. With a largest logit of 8 it would be 1.6e-4.
        double scale = 1.0;
        for (double v : want) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 2e-5 * scale) << "logit " << i;
        }
    }
}

namespace {

// The cells each layer's indexer keeps, read from the graph's "top_k" nodes of one decode.
struct top_k_capture {
    std::map<int, std::vector<int32_t>> rows; // layer: [n_tokens][k] cells
    // Entries per token, kept beside the flat lists: entry i of token t in a layer is at t * k +
    // i.
    std::map<int, int64_t>              k;

    // Called twice for a node it wants: first with ask set, to say whether the node's data is
    // needed, then with ask clear once the data is computed. Returning false to the question skips
    // the node, while returning true to the second call lets the graph run on.
    static bool eval(zarn_tensor * t, bool ask, void * user) {
        const std::string name = zarn_get_name(t);
        // Searching backwards from position 0 can match at the very start only, so this is a
        // prefix test; a name that merely contains the text does not count.
        if (name.rfind("top_k-", 0) != 0) {
            return ask ? false : true;
        }
        // The answer must come before the read below, as the tensor has no result yet at this
        // point.
        if (ask) {
            return true;
        }
        auto * self = static_cast<top_k_capture *>(user);
        // The prefix is six characters long, so "top_k-2" leaves "2" and the list is stored under
        // layer 2.
        const int il = std::stoi(name.substr(6));
        std::vector<int32_t> v((size_t) zarn_nelements(t));
        // Copied out through the backend while the callback runs, because the tensor's memory may
        // be reused by later nodes of the graph. A second decode would overwrite the lists, so the
        // capture serves one.
        zarn_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(int32_t));
        self->rows[il] = v;
        self->k[il]    = t->ne[0];
        return true;
    }
};

} // namespace

// Per token the engine's indexer keeps the cells of the reference's best scores: exactly its top-k of
// the visible positions, and every visible position while fewer than top-k are visible. Cells the
// causal mask hides may fill the rest of a short token's list; they stay masked.
TEST(arch_table_latent, indexer_keeps_exactly_its_top_k_cells) {
    log_capture quiet;
    struct choice_case {
        const char * arch;
        uint32_t     top_k;
        uint32_t     n_ctx_train;
        int64_t      want_k; // entries per token: the smaller of top-k and the context's 256 cells
        const char * why;
    };
    const choice_case cases[] = {
        { "deepseek32", 4, 128, 4, "4 kept: the first four tokens keep all they see, the others their best 4" },
        { "deepseek32", 64, 128, 64, "a top-k above the prompt: every visible cell kept, hidden ones fill the list" },
        { "deepseek32", 512, 1024, 256, "a top-k above the cell count: one entry per cell" },
        { "glm-dsa", 4, 128, 4, "adjacent-pair rotation of the indexer heads, the same choice rule" },
    };
    const std::vector<int32_t> prompt = { 7, 48, 25, 2, 43, 20, 61, 38, 15, 56, 33, 10, 51, 28, 5, 46 };
    for (const choice_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        tiny_model_spec_deepseek32(spec);
        spec.opt.indexer_top_k = c.top_k;
        // The training context is raised along with the top-k, since a top-k larger than it is
        // refused at load: 512 needs the 1024. The 256 cells of the context then limit the choice,
        // not the model.
        spec.n_ctx             = c.n_ctx_train;
        tiny_model m(spec);
        latent_model_ptr model = load_latent(m);
        ASSERT_NE(model, nullptr);
        reference_forward ref(m);
        const std::vector<std::vector<std::vector<int32_t>>> want = ref.indexer_choice(prompt);
        // the fixture's scores leave a clear gap at every cut, so rounding cannot decide a choice
        ASSERT_GT(ref.indexer_margin(), 1e-5);

        top_k_capture cap;
        vomba_context_params p = test_params();
        // The callback is part of the parameters, so it has to be set before the context is made.
        // The capture is declared before the context and thus outlives it.
        p.cb_eval           = top_k_capture::eval;
        p.cb_eval_user_data = &cap;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        // One captured list per layer of the reference. This also catches a layer whose node had
        // another name or did not run.
        ASSERT_EQ(cap.rows.size(), want.size());
        for (size_t il = 0; il < want.size(); ++il) {
            // Looking up a layer that was not captured adds an entry with k 0. The check below
            // then reports it, and the inner loop reads nothing from the empty list.
            const int64_t k = cap.k[(int) il];
            EXPECT_EQ(k, c.want_k) << "layer " << il;
            const std::vector<int32_t> & got = cap.rows[(int) il];
            for (size_t t = 0; t < prompt.size(); ++t) {
                std::vector<int32_t> kept;
                for (int64_t i = 0; i < k; ++i) {
                    const int32_t cell = got[t * (size_t) k + (size_t) i];
                    // The cache starts empty and holds one sequence, so the cell number is the
                    // token's position, and cells above t lie in the future or are unused. With k
                    // 4, token 1 can list cells 0 and 1 plus two hidden ones; only 0 and 1 are
                    // kept for the comparison.
                    if (cell <= (int32_t) t) {
                        kept.push_back(cell);
                    }
                }
                // The set of cells matters, not the order in which the top-k lists them, and the
                // reference's choice is compared in ascending order.
                std::sort(kept.begin(), kept.end());
                EXPECT_EQ(kept, want[il][t]) << "layer " << il << " token " << t;
            }
        }
    }
}

// The hidden state the next-token-prediction heads read: with it asked for every token the last layer
// runs on all rows and each token's row is its final normed state, while the logits stay one row per
// output; asked for the output rows only, the last layer runs on those.
TEST(arch_table_latent, sparse_hidden_state_for_the_heads_by_row) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "deepseek32");
    deepseek32(spec);
    tiny_model m(spec);
    latent_model_ptr model = load_latent(m);
    ASSERT_NE(model, nullptr);
    reference_forward ref(m);
    const std::vector<int32_t> prompt = { 7, 48, 25, 2, 43, 20, 61, 38 };
    const std::vector<std::vector<double>> h_want = ref.embeddings(prompt);
    const std::vector<std::vector<double>> l_want = ref.logits(prompt);
    struct rows_case {
        bool         masked;
        const char * why;
    };
    const rows_case cases[] = {
        { false, "every token: eight rows of states, one row of logits" },
        { true, "the output rows only: the last token's state" },
    };
    for (const rows_case & c : cases) {
        SCOPED_TRACE(c.why);
        context_ptr ctx(vomba_init_from_model(model.get(), test_params()));
        ASSERT_NE(ctx, nullptr);
        // Must come before the decode, since it changes which rows the last layer computes.
        vomba_set_embeddings_nextn(ctx.get(), true, c.masked);
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        // With masking there is a state for the last token alone, so the loop runs once, for token
        // 7. Its row is asked for as -1, the last output, and not by its place in the prompt.
        const size_t first = c.masked ? prompt.size() - 1 : 0;
        for (size_t t = first; t < prompt.size(); ++t) {
            const float * h = vomba_get_embeddings_nextn_ith(ctx.get(), c.masked ? -1 : (int32_t) t);
            ASSERT_NE(h, nullptr) << "token " << t;
            for (size_t i = 0; i < h_want[t].size(); ++i) {
                // The bound here is relative to the single value, with a floor of 2e-5, and not to
                // the largest of the row as for the logits below.
                ASSERT_NEAR(h[i], h_want[t][i], 2e-5 * std::max(1.0, std::fabs(h_want[t][i]))) << "token " << t << " row " << i;
            }
        }
        // Checked in both cases: asking for the hidden states of all tokens must not change which
        // row the last logits are.
        const float * l = vomba_get_logits_ith(ctx.get(), -1);
        double scale = 1.0;
        for (double v : l_want.back()) {
            scale = std::max(scale, std::fabs(v));
        }
        for (size_t i = 0; i < l_want.back().size(); ++i) {
            ASSERT_NEAR(l[i], l_want.back()[i], 2e-5 * scale) << "logit " << i;
        }
    }
}

// A key-only cache of 8-bit keys: its rows are stored as computed (the latent attention never rotates
// them by the Hadamard matrix), so moving positions re-rotates only their rotary part. After removing a
// tail and moving the rest up, the next token's logits equal a fresh decode at the new positions within
// the rounding of 8-bit keys quantized twice.
TEST(arch_table_latent, quantized_key_only_cache_shifts_like_a_fresh_decode) {
    log_capture quiet;
    // latent rows of 32 + 32 = 64 values (a block of the key rotation), values of whole 8-bit blocks
    static const auto rows_of_64 = [](tiny_model_spec & s) {
        s.opt.head_dim     = 48;
        s.opt.n_lora_kv    = 32;
        s.opt.n_rot_latent = 32;
        kv_u32(s, "attention.kv_lora_rank", 32);
        kv_u32(s, "rope.dimension_count", 32);
    };
    const arch_case cases[] = {
        { "deepseek2", [](tiny_model_spec & s) { deepseek2(s); rows_of_64(s); }, "", "the latent cache alone" },
        { "deepseek32", [](tiny_model_spec & s) { deepseek32(s); rows_of_64(s); }, "",
          "the sparse pair: the latent rows unrotated, the indexer's rotated" },
    };
    const std::vector<int32_t> prompt = { 7, 48, 25, 2, 43, 20, 61, 38, 15, 56, 33, 10, 51, 28, 5, 46 };
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        latent_model_ptr model = load_latent(m);
        ASSERT_NE(model, nullptr);
        vomba_context_params p = test_params();
        p.type_k = ZARN_TYPE_Q8_0;
        p.type_v = ZARN_TYPE_Q8_0; // one type for both: the latent rows serve as values too
        p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
        const int32_t next = 5;

        context_ptr moved(vomba_init_from_model(model.get(), p));
        ASSERT_NE(moved, nullptr) << quiet.text;
        std::vector<int32_t> toks = prompt;
        ASSERT_EQ(vomba_decode(moved.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        vomba_memory_t mem = vomba_get_memory(moved.get());
        ASSERT_TRUE(vomba_memory_can_shift(mem));
        // Removing 12 and up leaves positions 0 to 11 of the sixteen. Adding 7 moves them to 7 to
        // 18, so the next token belongs at 19. A different shift would have to change the 19 and
        // the fresh batch below as well.
        ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, 12, -1));
        vomba_memory_seq_add(mem, 0, 0, -1, 7);
        test_batch b(seq_tokens({ next }, 19));
        ASSERT_EQ(vomba_decode(moved.get(), b.batch), 0);

        context_ptr fresh(vomba_init_from_model(model.get(), p));
        ASSERT_NE(fresh, nullptr);
        // The same twelve tokens placed at 7 to 18 from the beginning, followed by the next one at
        // 19. Their keys are rotated once for their final positions and quantized once, whereas
        // the moved ones went through both steps again.
        std::vector<batch_token> kept;
        for (int32_t i = 0; i < 12; ++i) {
            kept.push_back({ prompt[(size_t) i], i + 7 });
        }
        kept.push_back({ next, 19 });
        test_batch fb(kept);
        ASSERT_EQ(vomba_decode(fresh.get(), fb.batch), 0);

        const float * got  = vomba_get_logits_ith(moved.get(), -1);
        const float * want = vomba_get_logits_ith(fresh.get(), -1);
        double scale = 1.0;
        for (uint32_t i = 0; i < spec.n_vocab; ++i) {
            scale = std::max(scale, (double) std::fabs(want[i]));
        }
        for (uint32_t i = 0; i < spec.n_vocab; ++i) {
            // A thousand times wider than the bound of the f32 tests, to leave room for the second
            // 8-bit rounding. The scale is again the largest logit of the fresh decode, at least
            // 1.
            ASSERT_NEAR(got[i], want[i], 2e-2 * scale) << "logit " << i;
        }
    }
}

// A decoded token on several workers against the same token on one: the gate and up products that
// compute their GLU in their own chunks (dense, routed and shared experts), and past 512 cached keys
// the key slices of attention that read the query's two parts, its concatenation left out. Below 512
// keys every step keeps the bits of one worker; past them the slices merge in their own order.
TEST(arch_table_latent, token_on_several_workers_equals_the_token_on_one) {
    log_capture quiet;
    const struct { zarn_type type; int32_t n_prompt; bool exact; const char * why; } cases[] = {
        { ZARN_TYPE_F32,  40,  true,  "f32, a short cache: the bits of one worker" },
        { ZARN_TYPE_F16,  40,  true,  "f16 weights, a short cache: the bits of one worker" },
        { ZARN_TYPE_F32,  600, false, "600 cached keys: key slices, the query read from its parts" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec = tiny_model_spec_reference(c.type, "deepseek2");
        deepseek2(spec);
        tiny_model m(spec);
        latent_model_ptr model = load_latent(m);
        ASSERT_NE(model, nullptr);
        // Room for the longest prompt of 600 and the token after it; the 256 cells used elsewhere
        // would not hold them.
        vomba_context_params p = test_params(1024);
        p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED;
        // The thread count matches the pool of 4 made below. The number of workers that really
        // take part in a decode is then set per pass through the pool.
        p.n_threads = p.n_threads_batch = 4;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr) << quiet.text;
        zarn_threadpool_params tpp = zarn_threadpool_params_default(4);
        zarn_threadpool * tp = zarn_threadpool_new(&tpp);
        ASSERT_NE(tp, nullptr);
        vomba_attach_threadpool(ctx.get(), tp, tp);

        std::vector<int32_t> prompt((size_t) c.n_prompt);
        for (size_t i = 0; i < prompt.size(); i++) {
            // Spreads the tokens over the vocabulary and keeps them inside it: the first two are 5
            // and 42 when the vocabulary is larger than that.
            prompt[i] = (int32_t) ((i * 37 + 5) % spec.n_vocab);
        }
        ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
        vomba_memory_t mem = vomba_get_memory(ctx.get());
        std::vector<float> logits[2];
        bool glu_in_chunks = false, concat_run = false;
        for (int k = 0; k < 2; k++) {
            // Takes back the token of the previous pass, so both passes decode token 9 at the same
            // position over the same cached prompt. In the first pass nothing lies there yet.
            ASSERT_TRUE(vomba_memory_seq_rm(mem, 0, c.n_prompt, -1));
            tp->forced_n = k == 0 ? 1 : 4;
            int32_t next = 9;
            ASSERT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
            const float * l = vomba_get_logits_ith(ctx.get(), -1);
            // Copied out, because the pointer refers to the context's own output, which the next
            // pass writes again.
            logits[k].assign(l, l + spec.n_vocab);
        }
        // the schedule of the last token's graph, on 4 workers
        const zarn_sched & s = tp->sched;
        for (const zarn_sched_item & item : s.items) {
            if (item.kind == ZARN_SCHED_ROWS) {
                // A rows item covers item.n consecutive nodes beginning at item.node. It is enough
                // that one product among them carries its GLU, since not all products have one.
                for (int r = 0; r < item.n; r++) {
                    glu_in_chunks = glu_in_chunks || s.products[(size_t) (item.node + r)].glu != nullptr;
                }
            } else if (tp->cgraph != nullptr) {
                const zarn_tensor * node = zarn_graph_node(tp->cgraph, item.node);
                // A GLU found as an item of its own would mean that it was not computed inside the
                // chunks of its products, even if the logits agreed.
                EXPECT_NE(node->op, ZARN_OP_GLU) << node->name << " computed apart from its products";
                concat_run = concat_run || (node->op == ZARN_OP_CONCAT && std::string(node->name).rfind("Qcur", 0) == 0);
            }
        }
        EXPECT_TRUE(glu_in_chunks);
        // At 40 keys the concatenation must have run and at 600 it must not. The second case shows
        // that attention took the path reading the query from its two parts.
        EXPECT_EQ(concat_run, c.n_prompt < 512) << "the query concatenation computed";
        if (c.exact) {
            EXPECT_EQ(logits[1], logits[0]);
        } else {
            double scale = 1.0;
            for (float v : logits[0]) {
                scale = std::max(scale, (double) std::fabs(v));
            }
            // Slices summed in another order round differently, so the long case gets a bound
            // relative to the largest logit instead of equality.
            for (size_t i = 0; i < logits[0].size(); i++) {
                ASSERT_NEAR(logits[1][i], logits[0][i], 1e-4 * scale) << "logit " << i;
            }
        }
        // The order matters: the context lets go of the pool, then is destroyed, and the pool is
        // freed last, so no context is left that could still use it.
        vomba_detach_threadpool(ctx.get());
        ctx.reset();
        zarn_threadpool_free(tp);
    }
}
