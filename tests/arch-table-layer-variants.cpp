// Table rows of the decoders with per-layer shapes, loops, post-norms, latent attention and rotary
// variants: each row a tiny model with the fixture kit's options for what its architecture changes.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/zarn-abort.h"

#include "vomba.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <unistd.h>
#include <cmath>
#include <string>

namespace {

// Small functions switch on the options of a tiny model, and the table rows combine them with
// changes of their own. Options under s.opt describe the model, while key writers gathered in
// s.extra_kv put the matching hyperparameters into its file, so a value given in both places has
// to agree. Later writers run after earlier ones, which is why a row calls its helper first and
// then adjusts the result. Three accessors hand out the tables: models that load, files that must
// be refused with a given message, and models for the position shift. Two tests at the end write a
// model to a temporary file, load it and check what is logged.
void rope_neox(tiny_model_spec & s) { s.opt.rope_type = 2; }

// The xIELU values of every layer: scalar keys for one row, arrays for one row per layer.
void xielu(tiny_model_spec & s, std::vector<std::array<float, 4>> rows) {
    s.opt.xielu = rows;
    // The writer already in place is captured and run first, so a second call adds to the first
    // instead of dropping its keys. The per-layer apertus row needs this order: apertus() writes
    // the four keys as scalars, then the arrays are written under the same names.
    s.extra_kv = [prev = s.extra_kv, rows](vorf_context * c) {
        if (prev) {
            prev(c);
        }
        // These names carry no architecture prefix, so they are written directly and not through
        // add_kv, whose writers receive the prefix to put before a key. The order matches the four
        // columns of a row.
        const char * keys[4] = { "xielu.alpha_n", "xielu.alpha_p", "xielu.beta", "xielu.eps" };
        for (size_t k = 0; k < 4; ++k) {
            // A single row becomes four scalars that hold for every layer; from two rows on, each
            // key becomes an array.
            if (rows.size() == 1) {
                vorf_set_val_f32(c, keys[k], rows[0][k]);
                continue;
            }
            // Turns rows of layers into one array per key. For { 0.8, 0.8, 0.5, -1e-6 } and { 2.0,
            // 0.3, 0.1, -0.5 }, alpha_n gets { 0.8, 2.0 } and beta gets { 0.5, 0.1 }. There must
            // be as many rows as layers, since entry i belongs to layer i.
            std::vector<float> v;
            for (const auto & r : rows) {
                v.push_back(r[k]);
            }
            vorf_set_arr_data(c, keys[k], VORF_TYPE_FLOAT32, v.data(), v.size());
        }
    };
}

void apertus(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.qk_norm = true;
    xielu(s, { { 0.8f, 0.8f, 0.5f, -1e-6f } });
}

void talkie(tiny_model_spec & s, float logit_scale) {
    rope_neox(s);
    s.opt.weightless_norms = true;
    s.opt.inp_norm         = true;
    s.opt.q_head_gain      = true;
    s.opt.embd_skip        = true;
    // The option and the key take the same number here because talkie multiplies its logits by the
    // scale; granite() below has to invert it.
    s.opt.logit_scale      = logit_scale;
    kv_f32(s, "logit_scale", logit_scale);
}

void granite(tiny_model_spec & s, float logit_scale) {
    // The file holds a divisor and the option a multiplier: a key of 4 means logits times 0.25.
    // The argument must not be 0, so the fault row for a zero scale starts from 2 and overwrites
    // only the key.
    s.opt.logit_scale = 1.0f / logit_scale;
    kv_f32(s, "logit_scale", logit_scale);
}

void granite_moe(tiny_model_spec & s, uint32_t n_ff_shexp) {
    granite(s, 2.0f);
    // Two of four experts are used per token, so the choice of experts matters to the result.
    s.n_expert        = 4;
    s.n_expert_used   = 2;
    s.opt.n_ff_shexp  = n_ff_shexp;
    // A width of 0 stands for no shared expert, and then the key is left out of the file rather
    // than written as 0.
    if (n_ff_shexp > 0) {
        kv_u32(s, "expert_shared_feed_forward_length", n_ff_shexp);
    }
}

void deepstack(tiny_model_spec & s, std::vector<int32_t> map) {
    s.opt.deepstack_map = map;
    // The writer runs later, when the file is built, so it holds its own copy of the map. The map
    // has one entry per layer.
    add_kv(s, [map](vorf_context * c, const std::string & p) {
        vorf_set_arr_data(c, (p + "deepstack_mapping").c_str(), VORF_TYPE_INT32, map.data(), map.size());
    });
}

// Layers of their own shape: heads, KV heads and feed-forward width per layer.
void deci(tiny_model_spec & s, std::vector<uint32_t> h, std::vector<uint32_t> h_kv, std::vector<uint32_t> f) {
    // The layer count follows the head list, so all three lists need the same length, one entry
    // per layer. A 0 is a legal entry and removes or simplifies that part of the layer.
    s.n_layer            = (uint32_t) h.size();
    s.opt.deci_shapes    = true;
    s.opt.layer_heads    = h;
    s.opt.layer_heads_kv = h_kv;
    s.opt.layer_ff       = f;
}

void kv_arr_i32(tiny_model_spec & s, const char * key, std::vector<int32_t> v) {
    // The lambda copies the values but keeps only the pointer to the key, so the key has to
    // outlive the writing of the file; the callers pass string literals.
    add_kv(s, [key, v](vorf_context * c, const std::string & p) {
        vorf_set_arr_data(c, (p + key).c_str(), VORF_TYPE_INT32, v.data(), v.size());
    });
}

void nanbeige(tiny_model_spec & s, uint32_t loops, bool loop_norm) {
    s.opt.n_loops   = loops;
    // The norm between passes is set only as an option here. A caller that turns it off must also
    // write skip_loop_final_norm, as the row without the norm does; without that key the loader
    // keeps the norm.
    s.opt.loop_norm = loop_norm;
    kv_u32(s, "num_loops", loops);
}

void glm4(tiny_model_spec & s) {
    s.opt.ffn_fused_gate_up = true;
    s.opt.post_norms       = true;
}

void exaone4(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.no_pre_norms = true;
    s.opt.qk_norm      = true;
    s.opt.post_norms   = true;
}

// 64 layers of width 32: windows of 5 positions in every layer but each fourth, which is not rotated.
void exaone4_windows(tiny_model_spec & s) {
    exaone4(s);
    // The layer count is what selects the windows, so it cannot be made smaller; width and
    // feed-forward are cut to 32 instead to keep the model small.
    s.n_layer = 64; s.n_embd = 32; s.n_ff = 32;
    // The skipped rotation and the window pattern share the period 4, so the layers with full
    // attention are the ones left unrotated: 16 of the 64.
    s.opt.rope_skip   = 4;
    s.opt.n_swa       = 5;
    s.opt.swa_pattern = 4;
}

void exaone4_window_base(tiny_model_spec & s) {
    exaone4_windows(s);
    // Only the windowed layers rotate in this family, so this base reaches every rotation the
    // model makes.
    s.opt.rope_freq_base_swa = 5000.0f;
}

void plamo3(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.fused_qkv        = true;
    s.opt.qk_norm          = true;
    s.opt.post_norms       = true;
    // The post-norm tensors are named without a suffix, as in blk.0.post_attention_norm. The
    // loader looks for that exact name, and a fault row clears this option to show it.
    s.opt.post_norms_bare  = true;
    s.opt.ffn_fused_gate_up = true;
    // The two layers differ in KV heads, so the fused matrix differs too. With heads of 16, layer
    // 0 yields 64 + 32 + 32 = 128 values and layer 1 yields 3 * 64 = 192, which catches a split
    // that uses one count for all layers.
    s.opt.layer_heads      = { 4, 4 };
    s.opt.layer_heads_kv   = { 2, 4 };
}

// Latent keys and values of rank 16, heads of 16 of which the last 8 rotate.
void latent(tiny_model_spec & s, uint32_t n_lora_q) {
    // Keys and values are expanded from the latent for every head, so there is no sharing of KV
    // heads.
    s.n_head_kv         = s.n_head;
    s.opt.n_lora_kv     = 16;
    s.opt.n_lora_q      = n_lora_q;
    s.opt.n_rot_latent  = 8;
    // The rotary size in the file must match n_rot_latent: 8 of the 16 values in a head rotate and
    // the other 8 carry no position.
    kv_u32(s, "rope.dimension_count", 8);
    kv_u32(s, "attention.kv_lora_rank", 16);
    // With rank 0 the query is an ordinary projection and no rank is written; plm() takes this
    // path, minicpm3() the other.
    if (n_lora_q > 0) {
        kv_u32(s, "attention.q_lora_rank", n_lora_q);
    }
}

void plm(tiny_model_spec & s) {
    latent(s, 0);
    s.opt.ffn_relu_sqr = true;
    s.tied_output      = true;
}

void minicpm3(tiny_model_spec & s) {
    rope_neox(s);
    latent(s, 16);
    s.opt.embd_mul     = 12.0f;
    // The 2 is the number of layers, giving about 0.99. A row that changes n_layer has to set this
    // scale again.
    s.opt.residual_scale = 1.4f / std::sqrt(2.0f);
    // Width 64 gives a multiplier of 256 / 64 = 4. The minicpm row has the inverse ratio, 64 / 256
    // = 0.25, so the two are not interchangeable.
    s.opt.logit_scale    = 256.0f / 64.0f;
}

void hunyuan(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.qk_norm            = true;
    // Normalising after the rotation gives other values than before it, because the norm's learned
    // weights then scale rotated elements. This is what sets the family apart from apertus and the
    // other users of qk_norm.
    s.opt.qk_norm_after_rope = true;
}

void pangu(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.attn_out_bias = true;
    // The value 2 puts frequency factors into the file that the model does not apply; the exaone
    // row uses 1 for factors that do take part.
    s.opt.rope_freqs    = 2;
}

} // namespace

const std::vector<arch_case> & arch_rows_layer_variants() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid and callers in other translation units do not depend on initialisation order. The
    // third column is the size label expected of the loaded model, "?B" where none matches.
    static const std::vector<arch_case> rows = {
        { "apertus", apertus, "?B", "Q/K norms before the rotation, xIELU of the same values in every layer" },
        { "apertus", [](tiny_model_spec & s) {
              apertus(s);
              // Two rows for the two layers, with values far enough apart that using layer 0's
              // values in layer 1 would show in the output.
              xielu(s, { { 0.8f, 0.8f, 0.5f, -1e-6f }, { 2.0f, 0.3f, 0.1f, -0.5f } });
          }, "?B", "xIELU values per layer" },
        { "apertus", [](tiny_model_spec & s) { apertus(s); s.opt.qk_norm_bias = true; }, "?B",
          "Q/K norm biases load and change nothing" },
        { "apertus", [](tiny_model_spec & s) { apertus(s); s.n_layer = 32; s.n_embd = 32; s.n_ff = 32; }, "8B",
          "32 layers" },
        { "talkie", [](tiny_model_spec & s) { talkie(s, 2.0f); }, "?B",
          "weight-less norms, per-head Q gain, embedding skip, logits times 2" },
        { "talkie", [](tiny_model_spec & s) {
              talkie(s, 0.25f);
              s.fill = [](const std::string & name, std::vector<float> & v) {
                  // Layer 1 is the last of the two. Its scale is overwritten in place with the
                  // same number of zeros, so the tensor keeps its shape and layer 0 keeps its
                  // skip.
                  if (name == "blk.1.layer_output_scale.weight") {
                      v.assign(v.size(), 0.0f);
                  }
              };
          }, "?B", "a skip scale of 0 in the last layer adds no embedding; logits times 0.25" },
        { "granite", [](tiny_model_spec & s) {
              granite(s, 4.0f);
              s.opt.residual_scale = 0.5f;
              s.opt.embd_mul     = 2.0f;
              // Replaces the usual factor of 1/sqrt(16) = 0.25 for heads of 16, so ignoring the
              // key would change the output.
              s.opt.query_scale    = 0.1;
              kv_f32(s, "residual_scale", 0.5f);
              kv_f32(s, "embedding_scale", 2.0f);
              kv_f32(s, "attention.scale", 0.1f);
          }, "?B", "embedding, residual, attention and logit scales" },
        { "granite", [](tiny_model_spec & s) { granite(s, 2.0f); }, "?B",
          "without the optional scales: branches unscaled, attention by 1/sqrt(head)" },
        { "granite", [](tiny_model_spec & s) {
              granite(s, 2.0f);
              // The option turns the rotation off in the model, and the key below tells the loader
              // the same.
              s.opt.rope_type = -1;
              kv_bool(s, "rope.scaling.finetuned", false);
          }, "?B", "not fine-tuned for rotation: no positions, no rotation" },
        { "granite", [](tiny_model_spec & s) {
              granite(s, 2.0f);
              s.opt.embd_mul = 2.0f;
              kv_f32(s, "embedding_scale", 2.0f);
              // Both layers name slice 0, yet only layer 1 receives it. The embedding scale of 2
              // makes the slice distinguishable: layer 0 starts from twice the embedding, while
              // layer 1 adds it once.
              deepstack(s, { 0, 0 });
          }, "?B", "deep-stack slice 0 is the unscaled embedding, added before layer 1, never before layer 0" },
        { "granite", [](tiny_model_spec & s) {
              granite(s, 2.0f);
              s.n_layer = 40; s.n_embd = 32; s.n_ff = 32;
          }, "3B", "40 layers" },
        { "granitemoe", [](tiny_model_spec & s) { granite_moe(s, 32); }, "?B", "experts and a shared expert" },
        { "granitemoe", [](tiny_model_spec & s) { granite_moe(s, 0); }, "?B", "experts without a shared expert" },
        { "minicpm", [](tiny_model_spec & s) {
              // No scale keys are written, so the loader has to derive these three numbers itself
              // from 2 layers and width 64.
              s.opt.embd_mul     = 12.0f;
              s.opt.residual_scale = 1.4f / std::sqrt(2.0f);
              s.opt.logit_scale    = 64.0f / 256.0f;
          }, "?B", "default scales: embedding 12, residual 1.4/sqrt(layers), logits over 256/width" },
        { "minicpm", [](tiny_model_spec & s) {
              s.opt.embd_mul = 3.0f; s.opt.residual_scale = 0.25f; s.opt.logit_scale = 0.5f;
              kv_f32(s, "embedding_scale", 3.0f);
              kv_f32(s, "residual_scale", 0.25f);
              // The key is a divisor as in granite: 2.0 in the file matches the multiplier 0.5 in
              // the options.
              kv_f32(s, "logit_scale", 2.0f);
          }, "?B", "the scale keys replace the defaults" },
        { "deci", [](tiny_model_spec & s) {
              // Read by column: layer 0 has 4 heads over 2 KV heads; layer 1 has heads but no KV
              // heads and becomes one matrix; layer 2 has only a feed-forward; layer 3 has only
              // attention; layer 4 has neither.
              deci(s, { 4, 4, 0, 2, 0 }, { 2, 0, 0, 1, 0 }, { 64, 64, 64, 0, 0 });
          }, "?B", "attention, one matrix, no attention, no feed-forward (attention goes on), a pass-through last layer" },
        { "deci", [](tiny_model_spec & s) {
              deci(s, { 4, 0, 2 }, { 2, 0, 1 }, { 64, 32, 0 });
          }, "?B", "heads of other widths; a last layer with attention and no feed-forward" },
        { "nanbeige", [](tiny_model_spec &) {}, "?B", "without a loop count: a plain decoder" },
        { "nanbeige", [](tiny_model_spec & s) { nanbeige(s, 3, true); }, "?B",
          "3 passes over 2 layers, each with its own cache, the output norm after passes 1 and 2" },
        { "nanbeige", [](tiny_model_spec & s) { nanbeige(s, 3, false); kv_bool(s, "skip_loop_final_norm", true); }, "?B",
          "3 passes without the norm between them" },
        { "chatglm", [](tiny_model_spec & s) { s.opt.ffn_fused_gate_up = true; }, "?B", "fused-halves SwiGLU" },
        { "chatglm", [](tiny_model_spec & s) {
              s.opt.ffn_fused_gate_up = true;
              // With width 64, 16 heads are 4 wide each.
              s.n_layer = 28; s.n_head = 16; s.n_ff = 16;
          }, "1.5B", "28 layers of 16 heads" },
        { "glm4", glm4, "?B", "fused SwiGLU, post-norms after the attention and the feed-forward" },
        { "glm4", [](tiny_model_spec & s) {
              glm4(s);
              // One of the three layers is the prediction layer, so two run, as in the row above.
              // The option and the key must both say 1.
              s.n_layer = 3;
              s.opt.n_nextn = 1;
              kv_u32(s, "nextn_predict_layers", 1);
          }, "?B", "a next-token-prediction layer is loaded unused and never run" },
        { "glm4", [](tiny_model_spec & s) {
              glm4(s);
              rope_neox(s);
              // The sections add up to 8, half of a 16-wide head, because each rotated pair takes
              // two values.
              kv_arr_i32(s, "rope.dimension_sections", { 4, 2, 2, 0 });
          }, "?B", "sections: text positions rotate the two halves" },
        { "exaone", [](tiny_model_spec & s) { rope_neox(s); s.opt.rope_freqs = 1; }, "?B",
          "NeoX rotation with the shared frequency factors" },
        { "exaone", rope_neox, "?B", "without frequency factors" },
        { "exaone4", [](tiny_model_spec & s) { exaone4(s); kv_u32(s, "attention.sliding_window", 4); }, "?B",
          "no pre-norms, Q/K norms, post-norms; below 64 layers a window key changes nothing" },
        { "exaone4", exaone4_windows, "32B",
          "64 layers: windowed layers rotated, each fourth full and not rotated" },
        { "exaone4", exaone4_window_base, "32B", "the window layers rotate with their own base" },
        { "exaone4", [](tiny_model_spec & s) {
              exaone4_windows(s);
              // The windows go by all 64 blocks, but only 63 run, so the row expects "?B" where
              // the plain 64-layer model gives "32B".
              s.opt.n_nextn = 1;
              kv_u32(s, "nextn_predict_layers", 1);
          }, "?B", "64 blocks with one next-token-prediction layer: windows set, 63 layers run" },
        { "ernie4_5", [](tiny_model_spec & s) { s.opt.attn_out_bias_unused = true; }, "?B",
          "attention output biases loaded and not added" },
        { "ernie4_5", [](tiny_model_spec & s) {
              // Only the keys are written and n_expert stays as it was, so the file still holds
              // dense feed-forward tensors. A loader that trusted the keys would ask for expert
              // tensors that are not there.
              kv_u32(s, "expert_count", 4);
              kv_u32(s, "expert_used_count", 2);
          }, "?B", "expert keys never take the expert branch" },
        { "ernie4_5", [](tiny_model_spec & s) { s.n_layer = 28; s.n_embd = 32; s.n_ff = 32; }, "21B.A3B",
          "28 layers, also for the dense model" },
        { "paddleocr", [](tiny_model_spec & s) {
              rope_neox(s);
              s.opt.attn_out_bias = true;
              kv_arr_i32(s, "rope.dimension_sections", { 4, 2, 2, 0 });
          }, "?B", "sectioned rotation, attention output bias added" },
        { "plamo", [](tiny_model_spec & s) { rope_neox(s); s.opt.parallel_residual = true; }, "?B",
          "attention and feed-forward on one normalised input" },
        { "plamo3", plamo3, "?B", "fused QKV of per-layer head counts, Q/K norms, pre- and post-norms, fused SwiGLU" },
        { "plamo3", [](tiny_model_spec & s) {
              plamo3(s);
              // With period 2 the first layer of each pair is windowed and the second is full, so
              // two layers cover both kinds and both rotary bases.
              s.opt.n_swa              = 5;
              s.opt.swa_pattern        = 2;
              s.opt.rope_freq_base_swa = 5000.0f;
          }, "?B", "a window in layer 0 with its own rotary base, full attention in layer 1" },
        { "plm", plm, "?B", "latent keys and values expanded per head, squared-ReLU feed-forward" },
        { "plm", [](tiny_model_spec & s) { plm(s); s.tied_output = false; s.opt.ignore_output = true; }, "?B",
          "an output matrix in the file: the head is the token embedding all the same" },
        { "minicpm3", minicpm3, "?B", "latent query too; embedding, residual and logit scales" },
        { "hunyuan_vl", hunyuan, "?B", "Q/K norms after the rotation" },
        { "hunyuan_vl", [](tiny_model_spec & s) {
              hunyuan(s);
              // The exponent is head / (head - 2) = 16 / 14, which gives a base of about 2.68e7.
              // The option and the key carry the same alpha.
              s.opt.rope_alpha = 1000.0f;
              kv_f32(s, "rope.scaling.alpha", 1000.0f);
          }, "?B", "alpha 1000 raises the base to 10000 * 1000^(16/14)" },
        { "hunyuan_vl", [](tiny_model_spec & s) { hunyuan(s); kv_arr_i32(s, "rope.dimension_sections", { 4, 2, 2, 0 }); },
          "?B", "sections: text positions rotate the two halves" },
        { "hunyuan-dense", hunyuan, "?B", "as hunyuan_vl under its own name" },
        { "hunyuan-dense", [](tiny_model_spec & s) {
              hunyuan(s);
              kv_u32(s, "expert_count", 1);
              kv_u32(s, "expert_used_count", 0);
          }, "?B", "one expert and none used: a model without experts, not a faulty file" },
        { "pangu-embedded", pangu, "?B", "attention output bias; frequency factors loaded, not used" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_layer_variants() {
    static const std::vector<load_fault_case> rows = {
        // a rotation wider than the head would stop the process in the first decode
        { "nanbeige", [](tiny_model_spec & s) { s.opt.n_rot = 18; }, "a rotation wider than the head", "invalid n_rot: 18" },
        { "chatglm", [](tiny_model_spec & s) { s.opt.ffn_fused_gate_up = true; s.opt.n_rot = 18; },
          "a rotation wider than the head", "invalid n_rot: 18" },
        { "glm4", [](tiny_model_spec & s) { glm4(s); s.opt.n_rot = 18; }, "a rotation wider than the head", "invalid n_rot: 18" },
        { "plamo3", [](tiny_model_spec & s) { plamo3(s); s.opt.n_rot = 18; }, "a rotation wider than the head",
          "invalid n_rot: 18" },
        { "apertus", [](tiny_model_spec & s) { apertus(s); s.tied_output = true; }, "no output: the head is not tied",
          "missing tensor 'output.weight'" },
        { "apertus", [](tiny_model_spec & s) {
              // Sets up the model by hand instead of through apertus(), which would write all four
              // keys.
              rope_neox(s);
              s.opt.qk_norm = true;
              // Assigned without chaining, so the file holds exactly these three keys from here
              // and beta is the first one found absent.
              s.extra_kv = [](vorf_context * c) {
                  vorf_set_val_f32(c, "xielu.alpha_n", 0.8f);
                  vorf_set_val_f32(c, "xielu.alpha_p", 0.8f);
                  vorf_set_val_f32(c, "xielu.eps", 0.0f);
              };
          }, "every xIELU value is required", "key not found in model: xielu.beta" },
        { "talkie", [](tiny_model_spec & s) { talkie(s, 1.0f); s.extra_kv = nullptr; }, "the logit scale is required",
          "key not found in model: talkie.logit_scale" },
        { "talkie", [](tiny_model_spec & s) { talkie(s, 1.0f); s.tied_output = true; }, "no output: the head is not tied",
          "missing tensor 'output.weight'" },
        { "granite", [](tiny_model_spec & s) { granite(s, 2.0f); deepstack(s, { -1, 3 }); },
          "a deep-stack index above the number of distinct ones", "Invalid deepstack index: 3 > 1" },
        { "granite", [](tiny_model_spec &) {}, "the logit scale is required", "key not found in model: granite.logit_scale" },
        { "granitemoe", [](tiny_model_spec & s) { granite_moe(s, 0); kv_f32(s, "logit_scale", 0.0f); },
          "a logit scale of 0 would divide by zero", "invalid logit scale: 0" },
        { "deci", [](tiny_model_spec & s) { kv_u32(s, "rope.dimension_count", 8); },
          "a rotation narrower than the head", "invalid n_rot: 8, expected 16" },
        { "nanbeige", [](tiny_model_spec & s) { kv_u32(s, "num_loops", 0); }, "a loop count of 0",
          "invalid loop count: 0" },
        { "nanbeige", [](tiny_model_spec & s) {
              // 200 * 3 = 600 layer runs pass the limit of 512, although 200 layers alone would
              // fit. The other sizes are cut down because the refusal depends only on the counts.
              s.n_layer = 200; s.n_embd = 16; s.n_head = 2; s.n_head_kv = 1; s.n_ff = 16; s.sparse = true;
              kv_u32(s, "num_loops", 3);
          }, "200 layers run 3 times", "200 layers run 3 times exceed 512 layers" },
        { "glm4", [](tiny_model_spec & s) { glm4(s); kv_u32(s, "nextn_predict_layers", 2); },
          "as many next-token-prediction layers as blocks", "n_layer_nextn (2) must be < n_layer (2)" },
        { "exaone4", [](tiny_model_spec & s) { exaone4(s); kv_u32(s, "nextn_predict_layers", 2); },
          "as many next-token-prediction layers as blocks", "n_layer_nextn (2) must be < n_layer (2)" },
        { "plamo", [](tiny_model_spec & s) { rope_neox(s); s.opt.parallel_residual = true; s.tied_output = true; },
          "no output: the head is not tied", "missing tensor 'output.weight'" },
        { "plamo3", [](tiny_model_spec & s) { plamo3(s); s.opt.post_norms_bare = false; },
          "post-norms named with a suffix", "missing tensor 'blk.0.post_attention_norm'" },
        { "minicpm3", [](tiny_model_spec & s) { minicpm3(s); s.extra_kv = nullptr; kv_u32(s, "attention.kv_lora_rank", 16); },
          "the query latent rank is required", "key not found in model: minicpm3.attention.q_lora_rank" },
        { "pangu-embedded", [](tiny_model_spec & s) { pangu(s); s.opt.attn_out_bias = false; },
          "the attention output bias is required", "missing tensor 'blk.0.attn_output.bias'" },
    };
    return rows;
}

const std::vector<arch_case> & arch_shift_rows_layer_variants() {
    // The label column is empty in these rows; what matters is how cached keys are rotated when
    // positions move.
    static const std::vector<arch_case> rows = {
        { "exaone4", exaone4_window_base, "",
          "window layers of their own base: the shift rotates with the base the keys were written with" },
        { "plamo3", [](tiny_model_spec & s) {
              plamo3(s);
              // No base of their own is set for the window layers, unlike the exaone4 row, so
              // windowing is covered apart from a second rotary base.
              s.opt.n_swa       = 5;
              s.opt.swa_pattern = 2;
          }, "", "a sliding-window family" },
        { "smollm3", [](tiny_model_spec & s) { s.n_layer = 4; s.opt.rope_skip = 4; }, "",
          "a layer without rotation keeps its keys" },
    };
    return rows;
}

// The lines a class prints after the shared ones of print_info (before the vocabulary's): the
// granite family's scales and shared-expert width, nothing for the reference decoder.
TEST(arch_table_granite, print_info_ends_with_the_class_lines) {
    struct print_case { const char * arch; std::function<void(tiny_model_spec &)> set; const char * want; const char * why; };
    const print_case cases[] = {
        { "granitemoe", [](tiny_model_spec & s) {
              // Also writes a logit scale of 2, which is not among the expected lines. The
              // attention scale is not written and prints as 0.
              granite_moe(s, 16);
              kv_f32(s, "embedding_scale", 12.0f);
              kv_f32(s, "residual_scale", 0.25f);
          },
          "print_info: f_embedding_scale     = 12.000000\n"
          "print_info: f_residual_scale      = 0.250000\n"
          "print_info: f_attention_scale     = 0.000000\n"
          "print_info: n_ff_shexp            = 16\n",
          "its scales from the file, the attention scale left out" },
        { "vomba", [](tiny_model_spec &) {}, "", "the reference decoder adds no lines" },
    };
    for (const print_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        // The spec has to be complete by now, since the model is built from it.
        tiny_model m(spec);
        // The architecture and the process id in the name keep the cases, and test processes
        // running side by side, from writing to the same file.
        const std::string path = (std::filesystem::temp_directory_path() /
                                  ("vomba-print-" + std::string(c.arch) + "-" + std::to_string(getpid()) + ".vorf")).string();
        ASSERT_TRUE(m.write(path));
        std::string tail;
        {
            log_capture log;
            vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
            // Removed before the assertion, because a fatal failure leaves the test at once and
            // would otherwise leave the file behind.
            std::remove(path.c_str());
            ASSERT_NE(model, nullptr);
            vomba_model_free(model);
            bool after_name = false;
            for (const std::string & line : log.lines) {
                // The vocabulary lines follow those of the class, so the first of them ends the
                // search.
                if (line.rfind("print_info: vocab type", 0) == 0) {
                    break;
                }
                if (after_name && line.rfind("print_info: ", 0) == 0) {
                    tail += line;
                }
                // Updated after the test above, so the general.name line itself is not collected
                // and the tail begins with the line after it. Log lines that do not start with
                // print_info are passed over.
                after_name = after_name || line.rfind("print_info: general.name", 0) == 0;
            }
        }
        EXPECT_EQ(tail, c.want);
    }
}

// "glm4" without rotary sections cannot take embeddings: the decode fails with the message and the
// context goes on decoding tokens.
TEST(arch_table_glm4, embedding_batch_without_sections_fails_the_decode) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "glm4");
    // Adds no rope.dimension_sections key, which is the condition this test depends on.
    glm4(spec);
    tiny_model m(spec);
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-glm4-embd-" + std::to_string(getpid()) + ".vorf")).string();
    ASSERT_TRUE(m.write(path));
    vomba_model * model = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);
    {
        // The inner block ends the context before the model it was made from is freed.
        context_ptr ctx(vomba_init_from_model(model, test_params()));
        ASSERT_NE(ctx, nullptr);
        // One row of n_embd values for each of the 4 positions; the values do not matter, as the
        // batch is to be refused.
        std::vector<float> embd(4 * (size_t) spec.n_embd, 0.25f);
        // Value-initialised, so the token pointer is null and the batch carries embeddings only.
        vomba_batch b{};
        b.n_tokens = 4;
        b.embd     = embd.data();
        // A second capture opened just before the decode, so the message must come from the decode
        // and not from loading.
        log_capture log;
        EXPECT_NE(vomba_decode(ctx.get(), b), 0);
        EXPECT_TRUE(log.contains("This VORF does not support multimodal. Please reconvert it.")) << log.text;

        std::vector<int32_t> toks = { 1, 2, 3 };
        // The same context is used again on purpose: the refused batch must not leave it unable to
        // decode. The batch refers to the token vector, which therefore has to live through the
        // call.
        EXPECT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    }
    vomba_model_free(model);
}
