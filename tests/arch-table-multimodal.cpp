// Table rows of the decoders with AltUp slots and shared caches, image-token masks and visual experts:
// each row a tiny model with the fixture kit's options for its differences.

#include "arch-table.h"

namespace {

// Tiny widths, but enough layers for the shared caches when n_layer > 20: windows of 5 in four of
// every five layers with their own rope base.
void gemma3n(tiny_model_spec & s, uint32_t n_layer) {
    // Plain assignments, so a row that wants another window, pattern or head sets it after this
    // call; set before, it would be overwritten.
    s.opt.gemma3n            = true;
    s.opt.rope_type          = 2;
    s.opt.n_swa              = 5;
    // A layer is windowed when its index modulo 5 is below 4, so 4, 9, 14, 19, 24 and 29 attend
    // fully. That puts layer 18 (18 % 5 = 3) among the windowed ones and layer 19 among the full
    // ones, the pair that the layers from 20 on read.
    s.opt.swa_pattern        = 5;
    // Unlike the 10000 expected when the key is absent, so a loader that ignored the key would
    // give other results.
    s.opt.rope_freq_base_swa = 1000.0f;
    s.n_layer                = n_layer;
    s.n_embd                 = 32;
    s.n_head                 = 2;
    // One KV head serves both heads; a head is 32 / 2 = 16 values wide, which makes n_rot = 4 in a
    // row below a quarter.
    s.n_head_kv              = 1;
    s.n_ff                   = 32;
    s.n_vocab                = 64;
    s.tied_output            = true;
}

// weights of the named kinds in every layer set to zero
void zero_weights(tiny_model_spec & s, std::vector<std::string> kinds) {
    // The list is captured by value because the callback runs after this function has returned.
    // The assignment replaces a fill set earlier.
    s.fill = [kinds](const std::string & name, std::vector<float> & v) {
        for (const std::string & k : kinds) {
            // A substring match, since tensor names carry a layer prefix such as "blk.3.";
            // "laurel_l" hits that tensor in every layer and leaves "laurel_r" alone.
            if (name.find(k) != std::string::npos) {
                std::fill(v.begin(), v.end(), 0.0f);
            }
        }
    };
}

// A vocabulary that reaches past the mask: ids 8196 on keep the head's values in the first row too.
void chameleon(tiny_model_spec & s) {
    s.opt.qk_norm_heads      = true;
    s.opt.qk_norm_heads_bias = true;
    s.opt.img_logit_mask     = true;
    // With ids 4 to 8195 masked, 8300 leaves ids 0 to 3 below the mask and the 104 ids 8196 to
    // 8299 above it, so both edges show in the result.
    s.n_vocab                = 8300;
    s.n_embd                 = 32;
    s.n_ff                   = 32;
}

void cogvlm(tiny_model_spec & s) {
    s.opt.rope_type     = 2;
    s.opt.fused_qkv     = true;
    s.opt.visual_expert = true;
    // The fused projection is cut only when every head has its own keys and values; a KV count
    // below the head count is refused at load, as a fault row below checks.
    s.n_head_kv         = s.n_head;
}

// Keeps rows cheap that need a real layer count to reach a size class. Heads and vocabulary stay
// as they were, and widths set earlier are overwritten.
void small(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
}

} // namespace

// The helper above has internal linkage; this gives other test files the same model.
void arch_gemma3n_spec(tiny_model_spec & s, uint32_t n_layer) {
    gemma3n(s, n_layer);
}

const std::vector<arch_case> & arch_rows_multimodal() {
    // Built on the first call and kept for the whole run, so the returned reference stays valid. A
    // row holds the architecture, the function that shapes the spec, the expected size class and
    // what the row covers.
    static const std::vector<arch_case> rows = {
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 30); }, "E2B",
          "30 layers: 20-29 write no KV, the windowed ones read layer 18's cache, 24 and 29 layer 19's; gates of "
          "layers 0-9 sparse" },
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 12); s.tied_output = false; }, "?B",
          "12 layers, each with its own cache; layers 10 and 11 with plain gates; own head" },
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 35); }, "E4B", "35 layers" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 12);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // Only the file loses the key: the option keeps the helper's 5, which is also
                  // the value expected without it.
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
                  vorf_remove_key(c, (p + "rope.freq_base_swa").c_str());
                  // The file asks for a cap of 5 while the expected result still uses 30, so a
                  // loader that honoured the key would fail here.
                  vorf_set_val_f32(c, (p + "final_logit_softcapping").c_str(), 5.0f);
              });
              // The key is gone from the file, so the helper's 1000 must not remain in the
              // expectation either.
              s.opt.rope_freq_base_swa = 0.0f;
          }, "?B", "no pattern key: 5; no window rope base: 10000; a cap of 5 in the file: still 30" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 30);
              s.opt.n_swa = 0;
              // The key is required, so a window of 0 has to stand in the file rather than be left
              // out.
              kv_u32(s, "attention.sliding_window", 0);
          }, "E2B", "window 0: full attention with the context's rope base in every layer, the shared layers read "
                    "layer 19's cache" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 12);
              // The options describe the expected result, no windows, while the keys below still
              // give the file a window of 5. With pattern 1 an index modulo 1 is 0, never below 0,
              // so no layer is windowed.
              s.opt.swa_pattern = 1;
              s.opt.n_swa       = 0;
              kv_u32(s, "attention.sliding_window", 5);
              kv_u32(s, "attention.sliding_window_pattern", 1);
          }, "?B", "pattern 1 windows no layer: full attention everywhere" },
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 12); zero_weights(s, { "altup_predict_coef", "altup_correct_coef" }); },
          "?B", "AltUp coefficients zero: each slot predicts itself and takes the whole innovation" },
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 12); zero_weights(s, { "laurel_l" }); }, "?B",
          "Laurel's low-rank product zero: its branch is the normalised input alone" },
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 12); s.opt.n_rot = 4; }, "?B",
          "a quarter of each head rotated" },
        { "chameleon", chameleon, "?B",
          "per-head Q/K layer norms with biases, norms before the blocks, ids 4-8195 of the first output row masked" },
        { "chameleon", [](tiny_model_spec & s) { chameleon(s); s.opt.qk_norm_heads_bias = false; s.tied_output = true; },
          "?B", "Q/K norms without biases, the head tied" },
        { "chameleon", [](tiny_model_spec & s) { chameleon(s); s.opt.swin_norm = true; }, "?B",
          "swin_norm: no pre-norms; the feed-forward reads the normalised attention output; its output normalised" },
        { "chameleon", [](tiny_model_spec & s) { chameleon(s); s.n_vocab = 8196; small(s, 32); }, "7B",
          "32 layers, the smallest vocabulary the mask fits" },
        { "cogvlm", cogvlm, "?B", "the text set on token ids: fused QKV, NeoX rotation" },
        { "cogvlm", [](tiny_model_spec & s) {
              cogvlm(s);
              // The 500 goes into the file alone; the spec's own base is cleared so that the
              // expectation does not follow it.
              s.rope_freq_base = 0.0f;
              s.opt.rope_freqs = 2;
              kv_f32(s, "rope.freq_base", 500.0f);
          }, "?B", "a rope base of 500 and frequency factors in the file: the fixed base 10000, no factors" },
        { "cogvlm", [](tiny_model_spec & s) { cogvlm(s); small(s, 32); s.tied_output = true; }, "13B",
          "32 layers, the head tied" },
    };
    return rows;
}

const std::vector<load_fault_case> & arch_load_faults_multimodal() {
    // Each row takes a spec that loads and breaks one thing; the last text is the error expected.
    // With pattern 3, 19 % 3 = 1 is windowed and 20 % 3 = 2 is full, hence the refused pair. The
    // highest masked id is 8195, so 8195 tokens, ending at id 8194, are one short.
    static const std::vector<load_fault_case> rows = {
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 30); s.opt.swa_pattern = 3; },
          "pattern 3 windows layer 19, whose cache the full layers from 20 read",
          "layer 20 attends fully but reads the cache of layer 19, which is windowed" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 12);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // The pattern key has a default and may be missing; the window has none.
                  vorf_remove_key(c, (p + "attention.sliding_window").c_str());
              });
          }, "the window is required", "key not found in model: gemma3n.attention.sliding_window" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 12);
              // An exact name, so the other eleven layers keep theirs and the error has to name
              // layer 3.
              s.skip = [](const std::string & name) { return name == "blk.3.laurel_r.weight"; };
          }, "no Laurel up-projection", "missing tensor 'blk.3.laurel_r.weight'" },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 12);
              s.skip = [](const std::string & name) { return name == "per_layer_token_embd.weight"; };
          }, "no per-layer token embedding", "missing tensor 'per_layer_token_embd.weight'" },
        { "chameleon", [](tiny_model_spec & s) { chameleon(s); s.n_vocab = 8195; },
          "the mask would run past a single output row",
          "vocabulary of 8195 tokens is smaller than the 8196 that the image-token logits reach" },
        { "chameleon", [](tiny_model_spec & s) { chameleon(s); s.opt.qk_norm_heads = false; },
          "no Q/K norms", "missing tensor 'blk.0.attn_q_norm.weight'" },
        { "cogvlm", [](tiny_model_spec & s) { cogvlm(s); s.n_head_kv = 2; },
          "fewer KV heads than heads: the fused projection cannot be cut", "invalid heads: 4 heads over 2 KV heads" },
        { "cogvlm", [](tiny_model_spec & s) {
              cogvlm(s);
              s.skip = [](const std::string & name) { return name == "blk.1.vis_up.weight"; };
          }, "no visual expert up-projection", "missing tensor 'blk.1.vis_up.weight'" },
    };
    return rows;
}

const std::vector<arch_case> & arch_input_rows_multimodal() {
    // The cogvlm spec is the one from the main table, where token ids select the text weights;
    // here the kind of input alone selects the other set.
    static const std::vector<arch_case> rows = {
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 30); }, "",
          "rows not scaled, token 0's per-layer input for every row, the shared caches" },
        { "cogvlm", cogvlm, "", "the visual expert's weights" },
    };
    return rows;
}

const std::vector<arch_case> & arch_split_rows_multimodal() {
    // The chameleon mask belongs to the first output row, so a micro-batch without outputs must
    // get through with no row to mask.
    static const std::vector<arch_case> rows = {
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 30); }, "", "only the output row reaches the head" },
        { "chameleon", chameleon, "", "no mask without an output row; the last row is its micro-batch's first" },
        { "cogvlm", cogvlm, "", "the head reads the output row, not the micro-batch's first" },
    };
    return rows;
}

const std::vector<arch_case> & arch_shift_rows_multimodal() {
    // After a shift the cached keys must be rotated by the same base and factors as when they were
    // stored, or old and new keys no longer agree. Layers without a cache of their own have
    // nothing to re-rotate.
    static const std::vector<arch_case> rows = {
        { "gemma3n", [](tiny_model_spec & s) { gemma3n(s, 30); s.opt.n_swa = 10; }, "",
          "the owned caches re-rotated, window layers with their own base; the shared layers read them" },
        { "cogvlm", [](tiny_model_spec & s) {
              cogvlm(s);
              s.rope_freq_base = 0.0f;
              kv_f32(s, "rope.freq_base", 500.0f);
          }, "", "a rope base of 500 in the file: the keys re-rotated with the fixed base, as they were rotated" },
        { "cogvlm", [](tiny_model_spec & s) { cogvlm(s); s.opt.rope_freqs = 2; }, "",
          "a user rope base, scale and YaRN, frequency factors in the file: the keys re-rotated with the fixed "
          "values, as they were rotated",
          [](vomba_context_params & p) {
              // The optional last member changes the context parameters. All three requests must
              // leave the result as it is, both when keys are stored and when they are shifted.
              p.rope_freq_base    = 500.0f;
              p.rope_freq_scale   = 0.5f;
              p.rope_scaling_type = VOMBA_ROPE_SCALING_TYPE_YARN;
          } },
        { "gemma3n", [](tiny_model_spec & s) {
              gemma3n(s, 30);
              s.opt.n_swa = 0;
              // Without windows layer 18's cache has no readers among the shared layers; all of
              // them turn to layer 19's.
              kv_u32(s, "attention.sliding_window", 0);
          }, "", "window 0: the plain cache re-rotated, the shared layers read layer 19's" },
    };
    return rows;
}
