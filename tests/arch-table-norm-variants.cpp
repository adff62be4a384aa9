// Table rows of the decoders with parallel blocks, weight-less layer norms, post-norms over whole Q/K
// rows and per-layer heads: each row a tiny model with the fixture kit's options for its differences.

#include "arch-table.h"

namespace {

// Shared by the families below that rotate this way; a helper that does not call it keeps the
// spec's default rotation.
void rope_neox(tiny_model_spec & s) { s.opt.rope_type = 2; }

// Layer norms with weights only, attention and feed-forward side by side, the head tied.
void command_r(tiny_model_spec & s) {
    s.opt.layer_norm        = true;
    s.opt.norm_no_bias      = true;
    // Both branches read the same normalised input and are added to the residual together, so
    // there is no second norm per layer.
    s.opt.parallel_residual = true;
    s.tied_output           = true;
}

// Windows of 5 in three of every four layers; the fourth attends fully without rotation.
void cohere2(tiny_model_spec & s, uint32_t pattern) {
    command_r(s);
    // Two full periods of pattern 4, so a full layer is followed by windowed ones again: layers 3
    // and 7 are full, the other six windowed.
    s.n_layer         = 8;
    s.opt.n_swa       = 5;
    s.opt.swa_pattern = pattern;
    // The same period as the windows, so exactly the full layers go without rotation. A row that
    // changes only one of the two would separate them.
    s.opt.rope_skip   = pattern;
    // The option scales the expected logits and the key below tells the loader; the two must carry
    // the same number. A product of 8 comes out as 1.
    s.opt.logit_scale = 0.125f;
    kv_f32(s, "logit_scale", 0.125f);
}

void olmo(tiny_model_spec & s) {
    s.opt.layer_norm       = true;
    // The norms still centre and scale their input, but the file holds no tensors for them.
    s.opt.weightless_norms = true;
}

void olmo2(tiny_model_spec & s) {
    rope_neox(s);
    // Each block reads its input as it is and normalises its output before the residual addition,
    // so the two options belong together.
    s.opt.no_pre_norms = true;
    s.opt.post_norms   = true;
    // One norm spans the whole Q or K row across its heads, unlike qk_norm_heads, which treats
    // each head alone.
    s.opt.qk_norm_rows = true;
}

void openelm(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.fused_qkv      = true;
    s.opt.qk_norm        = true;
    s.tied_output        = true;
    // One entry per layer in each of the three lists, so their length must equal the n_layer set
    // below. Layer 0 has 2 heads over 1 KV head, layer 1 has 4 over 2, layer 2 has 4 over 4, so a
    // graph that used one layer's counts for all would cut the fused projection wrongly.
    s.opt.layer_heads    = { 2, 4, 4 };
    s.opt.layer_heads_kv = { 1, 2, 4 };
    s.opt.layer_ff       = { 32, 64, 96 };
    s.n_layer            = 3;
}

// Sub-norms inside both blocks, the head tied.
void bitnet(tiny_model_spec & s) {
    rope_neox(s);
    // These norms sit inside the blocks, before the last projection of each, and their tensors are
    // required: a fault row leaves one out.
    s.opt.sub_norms = true;
    s.tied_output   = true;
}

// Layer norms with biases, fused biased QKV, biased output, GELU without gate, as the file says
// sequential or side by side.
void gptneox(tiny_model_spec & s, bool parallel) {
    rope_neox(s);
    biased_layer_norms(s);
    s.opt.parallel_residual = parallel;
    // Side by side, the feed-forward still has its own norm, unlike command_r() and falcon(),
    // where one norm feeds both branches by default.
    s.opt.parallel_own_norm = parallel;
    // Written for false as well, because a file without the key is refused rather than read as
    // sequential.
    kv_bool(s, "use_parallel_residual", parallel);
}

void falcon(tiny_model_spec & s) {
    rope_neox(s);
    s.opt.layer_norm        = true;
    s.opt.fused_qkv         = true;
    s.opt.ffn_no_gate       = true;
    s.opt.ffn_gelu          = true;
    // By default one norm serves both branches; a row below adds attn_norm_2, which then feeds the
    // attention while the feed-forward stays on the first.
    s.opt.parallel_residual = true;
}

// No key states the residual kind here: the loader tells it from whether a layer has ffn_norm.
void stablelm(tiny_model_spec & s, bool parallel) {
    rope_neox(s);
    s.opt.layer_norm        = true;
    s.opt.parallel_residual = parallel;
}

// Sets n_ff too, so a row that needs a certain width assigns it after this call, as the gptneox
// rows with 512 and 1024 do. It also replaces the layer count of cohere2(), so it must follow that
// helper.
void small(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
}

} // namespace

const std::vector<arch_case> & arch_rows_norm_variants() {
    // Built once, on the first call. The size class depends on layer count and, for gptneox, on
    // width as well: 6 layers of 512 give "14M", 6 of 1024 give "?B", the answer for shapes
    // without a class.
    static const std::vector<arch_case> rows = {
        { "command-r", command_r, "?B", "parallel blocks on one weight-only layer norm, no logit scale key: unscaled" },
        { "command-r", [](tiny_model_spec & s) {
              command_r(s);
              // Scale and key change together, as in cohere2(). Here the key is optional: without
              // it the logits stay unscaled, while cohere2 refuses to load.
              s.opt.logit_scale = 0.0625f;
              kv_f32(s, "logit_scale", 0.0625f);
          }, "?B", "logits one sixteenth of the head's product" },
        { "command-r", [](tiny_model_spec & s) { command_r(s); small(s, 40); }, "35B", "40 layers: no Q/K norms" },
        { "command-r", [](tiny_model_spec & s) { command_r(s); small(s, 64); s.opt.qk_norm_heads = true; }, "?B",
          "64 layers: per-head Q/K layer norms before the rotation" },
        { "command-r", [](tiny_model_spec & s) { command_r(s); s.opt.n_rot = 4; }, "?B",
          "4 of 16 values rotated: a partial rotation loads" },
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 4); }, "?B",
          "pattern 4 over 8 layers: layers 3 and 7 full and unrotated, the others windowed and rotated" },
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 1); }, "?B", "pattern 1: every layer full and unrotated" },
        { "cohere2", [](tiny_model_spec & s) {
              cohere2(s, 4);
              s.opt.swa_pattern = 4;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Only the pattern goes; the logit scale that cohere2() put into the file has to
                  // survive, since the load fails without it.
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
              });
          }, "?B", "no pattern key: 4" },
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 4); small(s, 32); }, "8B", "32 layers" },
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 4); s.opt.n_rot = 4; }, "?B",
          "4 of 16 values rotated in the window layers" },
        { "cohere2", [](tiny_model_spec & s) {
              cohere2(s, 4);
              s.opt.rope_freq_base_swa = 1000.0f;
              // The file carries the base of 1000, but the expected result must ignore it. Without
              // this flag the window layers would be expected to rotate with 1000.
              s.opt.swa_base_unused    = true;
          }, "?B", "a window base in the file: the window layers rotate with the model's own base" },
        { "olmo", olmo, "?B", "layer norms without weight or bias, own head" },
        { "olmo", [](tiny_model_spec & s) { olmo(s); s.tied_output = true; small(s, 22); }, "1B",
          "22 layers, the head tied" },
        { "olmo2", olmo2, "?B", "no pre-norms, norms over whole Q and K rows, post-norms" },
        { "olmo2", [](tiny_model_spec & s) {
              olmo2(s);
              s.n_layer         = 8;
              s.opt.n_swa       = 5;
              // The window comes from the spec's options here; olmo2() itself sets none, so its
              // plain rows attend fully in every layer.
              s.opt.swa_pattern = 4;
          }, "?B", "window 5: layers 3 and 7 full" },
        { "olmo2", [](tiny_model_spec & s) { olmo2(s); kv_u32(s, "attention.sliding_window", 0); }, "?B",
          "window 0: the plain cache" },
        { "olmo2", [](tiny_model_spec & s) { olmo2(s); small(s, 16); }, "1B", "16 layers" },
        { "olmo2", [](tiny_model_spec & s) {
              olmo2(s);
              s.n_layer                = 8;
              s.opt.n_swa              = 5;
              s.opt.swa_pattern        = 4;
              s.opt.rope_freq_base_swa = 1000.0f;
              // As in the cohere2 row: the base is present in the file and must have no effect on
              // the rotation.
              s.opt.swa_base_unused    = true;
          }, "?B", "a window base in the file: the window layers rotate with the model's own base" },
        { "olmo2", [](tiny_model_spec & s) { olmo2(s); s.opt.qkv_bias = true; s.opt.qkv_bias_unused = true; }, "?B",
          "Q/K/V biases in the file load and are not added" },
        { "openelm", openelm, "?B", "per-layer heads and widths through one fused projection, per-head Q/K norms" },
        { "openelm", [](tiny_model_spec & s) {
              // Spelled out instead of calling openelm(), whose per-layer lists have three entries
              // and cannot describe 16 layers.
              rope_neox(s); s.opt.fused_qkv = true; s.opt.qk_norm = true; s.tied_output = true; small(s, 16);
          }, "270M", "16 layers of one shape" },
        { "openelm", [](tiny_model_spec & s) { openelm(s); s.opt.n_rot = 4; }, "?B",
          "a quarter of each head rotated in the views of the fused projection" },
        { "bitnet", bitnet, "?B", "sub-norms, no scale tensors: products unscaled" },
        { "bitnet", [](tiny_model_spec & s) {
              bitnet(s);
              // Adds a scale tensor per projection; without them the products stay as they are,
              // which the plain bitnet row covers.
              s.opt.proj_scales = true;
              s.fill = [](const std::string & name, std::vector<float> & v) {
                  // An exact name, so only layer 0's Q scale is changed here. A loader that
                  // skipped the scales would leave those Q values twice as large as expected.
                  if (name == "blk.0.attn_q.scale") {
                      v[0] = 0.5f; // every Q value half the plain product
                  }
              };
          }, "?B", "a scale on each projection" },
        { "bitnet", [](tiny_model_spec & s) { bitnet(s); small(s, 26); }, "3B", "26 layers" },
        { "bitnet", [](tiny_model_spec & s) { bitnet(s); s.opt.n_rot = 4; }, "?B", "a quarter of each head rotated" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, false); }, "?B", "sequential blocks" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, true); }, "?B",
          "side by side: the feed-forward on its own norm of the layer input, not the attention output" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, true); small(s, 6); s.n_ff = 512; }, "14M", "6 layers of width 512" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, false); small(s, 6); s.n_ff = 1024; }, "?B",
          "6 layers of width 1024: no size class" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, true); s.opt.n_rot = 4; }, "?B",
          "a quarter of each head rotated" },
        { "falcon", falcon, "?B", "side by side on one norm, own head" },
        { "falcon", [](tiny_model_spec & s) { falcon(s); s.opt.attn_norm_2 = true; s.tied_output = true; }, "?B",
          "a second norm for the attention, the feed-forward on the first; the head tied" },
        { "falcon", [](tiny_model_spec & s) { falcon(s); small(s, 32); }, "7B", "32 layers" },
        { "stablelm", [](tiny_model_spec & s) { stablelm(s, false); }, "?B", "layers with ffn_norm: sequential" },
        { "stablelm", [](tiny_model_spec & s) { stablelm(s, true); }, "?B", "layers without ffn_norm: side by side" },
        { "stablelm", [](tiny_model_spec & s) { stablelm(s, false); small(s, 24); }, "1B", "24 layers" },
        { "stablelm", [](tiny_model_spec & s) { stablelm(s, false); s.opt.n_rot = 4; }, "?B",
          "a quarter of each head rotated" },
        { "stablelm", [](tiny_model_spec & s) {
              s.opt.rope_type     = 2;
              s.opt.layer_norm    = true;
              s.opt.qk_norm_heads = true;
          }, "?B", "per-head Q/K layer norms, one weight row per head" },
        { "olmo", [](tiny_model_spec & s) {
              s.opt.layer_norm       = true;
              s.opt.weightless_norms = true;
              // The limit stands in the option for the expected values and in the key for the
              // loader, and both must match: a Q value of 2.0 goes on as 1.5, one of 1.0
              // unchanged.
              s.opt.clamp_kqv        = 1.5f;
              kv_f32(s, "attention.clamp_kqv", 1.5f);
          }, "?B", "Q, K and V clamped to 1.5" },
        { "olmo", [](tiny_model_spec & s) {
              s.opt.layer_norm       = true;
              s.opt.weightless_norms = true;
              // With one fused projection the limit applies to the joint product, before it is cut
              // into Q, K and V.
              s.opt.fused_qkv        = true;
              s.opt.clamp_kqv        = 0.75f;
              kv_f32(s, "attention.clamp_kqv", 0.75f);
          }, "?B", "the fused projection clamped to 0.75" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_norm_variants() {
    // The last text is the error expected; the openelm row gives none. A head is 16 values wide in
    // the default spec: falcon refuses 4 because it must rotate all 16, while stablelm accepts 4
    // as a partial rotation and refuses only what exceeds the head, such as 18. Clearing extra_kv
    // drops the keys that the helpers added, which is how the required ones go missing.
    static const std::vector<load_fault_case> rows = {
        { "command-r", [](tiny_model_spec & s) { command_r(s); small(s, 64); },
          "64 layers need the Q/K norms", "missing tensor 'blk.0.attn_q_norm.weight'" },
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 4); s.extra_kv = nullptr; },
          "the logit scale is required", "key not found in model: cohere2.logit_scale" },
        { "olmo2", [](tiny_model_spec & s) { olmo2(s); s.opt.fused_qkv = true; },
          "a fused QKV the graph cannot split", "stores a fused QKV projection" },
        { "openelm", [](tiny_model_spec & s) { openelm(s); s.tied_output = false; },
          "an output matrix is not read: one tensor too many" },
        { "bitnet", [](tiny_model_spec & s) {
              bitnet(s);
              // Layer 0 keeps its sub-norm, so the load must get as far as layer 1 before it
              // fails.
              s.skip = [](const std::string & name) { return name == "blk.1.ffn_sub_norm.weight"; };
          }, "no feed-forward sub-norm", "missing tensor 'blk.1.ffn_sub_norm.weight'" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, false); s.extra_kv = nullptr; },
          "the residual kind is required", "key not found in model: gptneox.use_parallel_residual" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, false); s.tied_output = true; },
          "no output: the head is not tied", "missing tensor 'output.weight'" },
        { "falcon", [](tiny_model_spec & s) { falcon(s); s.opt.n_rot = 4; },
          "the whole head rotates", "invalid n_rot: 4, expected 16" },
        { "stablelm", [](tiny_model_spec & s) { stablelm(s, false); s.opt.n_rot = 18; },
          "a rotation wider than the head", "invalid n_rot: 18" },
    };
    return rows;
}

const std::vector<arch_case> & arch_shift_rows_norm_variants() {
    // Unrotated keys hold no position, so shifting cohere2's full layers would corrupt them; olmo2
    // rotates its full layers, and both of its caches must be shifted. With pattern 2 over 4
    // layers, layers 1 and 3 are full.
    static const std::vector<arch_case> rows = {
        { "cohere2", [](tiny_model_spec & s) { cohere2(s, 4); s.opt.n_swa = 10; }, "",
          "window layers re-rotated, full layers left as they are" },
        { "olmo2", [](tiny_model_spec & s) { olmo2(s); s.n_layer = 4; s.opt.n_swa = 10; s.opt.swa_pattern = 2; }, "",
          "window pair" },
        { "cohere2", [](tiny_model_spec & s) {
              cohere2(s, 4);
              s.opt.n_swa              = 10;
              s.opt.rope_freq_base_swa = 1000.0f;
              // The shift picks its base separately from the first rotation. If it took the 1000
              // from the file, the moved keys would no longer match queries rotated with the
              // model's own base.
              s.opt.swa_base_unused    = true;
          }, "", "a window base in the file: re-rotated with the base the keys were rotated with" },
        { "olmo2", [](tiny_model_spec & s) {
              olmo2(s);
              s.n_layer                = 4;
              s.opt.n_swa              = 10;
              s.opt.swa_pattern        = 2;
              s.opt.rope_freq_base_swa = 1000.0f;
              // Here both kinds of layer rotate, so one base has to serve the windowed and the
              // full cache alike.
              s.opt.swa_base_unused    = true;
          }, "", "a window base in the file: re-rotated with the base the keys were rotated with" },
        { "gptneox", [](tiny_model_spec & s) { gptneox(s, false); s.opt.n_rot = 4; }, "", "partial rotation" },
    };
    return rows;
}
