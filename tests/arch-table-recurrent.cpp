// Table rows of the state-space decoders: Mamba's scan with one decay per channel and state and a
// time step of low rank, Mamba-2's with one decay per head and B and C shared by groups of heads;
// and the hybrids that put them between attention layers (by layer kind) or beside them.

#include "arch-table.h"

namespace {

// Base for the Mamba rows and for `jamba`. It assigns fixed values, so a row that varies one must
// do so after the call: `mamba(s)` and then `ssm_d_conv = 2` gives width 2, while the other order
// would end at 4.
void mamba(tiny_model_spec & s) {
    s.opt.ssm         = 1;
    s.opt.ssm_d_state = 8;
    s.opt.ssm_d_conv  = 4;
    s.opt.ssm_dt_rank = 4;
}

// Checks nothing itself, so the caller picks numbers that fit. The head count has to divide the
// inner width, twice `n_embd` unless a row sets `ssm_d_inner`: with 128, 8 heads are 16 wide and 4
// heads 32. The fault rows pass 0 and 6 heads to break this.
void mamba2(tiny_model_spec & s, uint32_t n_head, uint32_t n_group) {
    s.opt.ssm         = 2;
    s.opt.ssm_d_state = 8;
    s.opt.ssm_d_conv  = 4;
    // For this mixer the rank field carries the head count, so a row that later changes
    // `ssm_dt_rank` changes the number of heads, not a projection's rank.
    s.opt.ssm_dt_rank = n_head;
    // Groups have to divide both the inner width and the heads: 3 fails on 128, and 4 passes there
    // (128 / 4 = 32) but fails over 2 heads.
    s.opt.ssm_n_group = n_group;
}

// Mamba mixers (with their dt/B/C norms) where the KV head count is 0, attention without positions
// elsewhere, a feed-forward after each.
void jamba(tiny_model_spec & s, std::vector<uint32_t> heads_kv) {
    mamba(s);
    // Has to come before the move below, which may leave the list empty. The depth follows the
    // list, so `{ 0, 2, 0, 2 }` gives four layers and `{ 0, 0 }` two.
    s.n_layer             = (uint32_t) heads_kv.size();
    // A mixer here needs its norms: the fault row that clears this flag after the call expects the
    // load to fail.
    s.opt.ssm_bc_norms    = true;
    s.opt.rope_type       = -1;
    s.opt.layer_heads_kv  = std::move(heads_kv);
}

// Rotated attention and a Mamba-2 mixer side by side in every layer, biased feed-forward.
void falcon_h1(tiny_model_spec & s) {
    mamba2(s, 8, 1);
    // Both blocks sit in the same layer, so no per-layer head list chooses between them, unlike in
    // the hybrids below.
    s.opt.ssm_parallel  = true;
    s.opt.ffn_norm_bare = true;
    s.opt.rope_type     = 2;
    s.opt.ffn_bias      = true;
}

// What the shared fixture sets stands until a row overrides it after the call, as the unrotated
// row does with `rope_type`.
void granite_hybrid(tiny_model_spec & s) { tiny_model_spec_granite_hybrid(s); }

// Mixer, attention, feed-forward alone, mixer.
void nemotron_h(tiny_model_spec & s) {
    mamba2(s, 8, 2);
    s.n_layer            = 4;
    s.opt.single_blocks  = true;
    s.opt.rope_type      = -1;
    s.opt.ffn_relu_sqr   = true;
    // Read together with `layer_ff`, entry by entry: (0, 0) is a mixer, (2, 0) attention, (0, 128)
    // a feed-forward, (0, 0) a mixer again. Both lists need exactly `n_layer` entries.
    s.opt.layer_heads_kv = { 0, 2, 0, 0 };
    s.opt.layer_ff       = { 0, 0, 128, 0 };
}

// Short convolutions of width L where the KV head count is 0, attention with Q/K norms elsewhere.
void lfm2(tiny_model_spec & s, uint32_t L) {
    s.n_layer            = 4;
    // A convolution of width L keeps the last L - 1 inputs per channel: two for 3, one for 2.
    // Width 1 would keep none, and the load refuses it.
    s.opt.shortconv      = L;
    s.opt.layer_heads_kv = { 0, 2, 0, 2 };
    s.opt.qk_norm        = true;
    s.opt.rope_type      = 2;
}

// PLaMo-2 mixers where the KV head count is 0, attention over a fused QKV with per-head norms
// elsewhere; pre- and post-norms around both blocks, a fused SwiGLU.
void plamo2(tiny_model_spec & s) {
    s.n_layer                = 4;
    s.opt.ssm                = 3;
    s.opt.ssm_d_state        = 8;
    s.opt.ssm_d_conv         = 4;
    // Counts heads here too: 8 heads of 16 over the inner width 128, and the row that sets 4 gets
    // heads of 32.
    s.opt.ssm_dt_rank        = 8;
    // Has to stay 0, since this mixer has no groups of B and C; a fault row sets 1 and expects a
    // refusal.
    s.opt.ssm_n_group        = 0;
    s.opt.layer_heads_kv     = { 0, 2, 0, 2 };
    s.opt.fused_qkv          = true;
    s.opt.qk_norm_heads_rms  = true;
    s.opt.post_norms         = true;
    s.opt.post_norms_bare    = true;
    s.opt.ffn_fused_gate_up  = true;
    s.opt.rope_type          = 2;
}

} // namespace

// The table is built on the first call and lives until the program ends, so the reference stays
// valid. Rows only hold their setters; no spec changes until a caller runs one.
const std::vector<arch_case> & arch_rows_recurrent() {
    static const std::vector<arch_case> rows = {
        { "mamba",  mamba, "?B", "one decay per channel and state, dt of rank 4, own head" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.tied_output = true; s.opt.ssm_d_conv = 2; }, "?B",
          "a convolution of width 2 (one stored column), tied head" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_dt_b_c_rms = true; }, "?B",
          "dt, B and C RMS-normalised without weights" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_bc_norms = true; }, "?B",
          "all three norm weights: normalised although the flag is off" },
        { "mamba",  [](tiny_model_spec & s) {
              mamba(s);
              s.opt.ssm_bc_norms = true;
              // Matches by substring, so the C norm is dropped in every layer while those of dt
              // and B stay.
              s.skip = [](const std::string & n) { return n.find("ssm_c_norm") != std::string::npos; };
          }, "?B", "only some norm weights: nothing normalised" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 2); }, "?B", "8 heads of 16, 2 groups, grouped norm" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 4, 1); s.opt.ssm_d_conv = 3; }, "?B",
          "4 heads of 32 sharing one group, convolution of width 3" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 16, 4); s.opt.ssm_d_inner = 96; s.opt.ssm_d_state = 17; }, "?B",
          "inner width 96 (not 2 n_embd), state 17: a scan tail past the 16-wide blocks" },
        { "jamba", [](tiny_model_spec & s) { jamba(s, { 0, 2, 0, 2 }); }, "?B",
          "mixers and unrotated attention alternating, dense feed-forward" },
        { "jamba", [](tiny_model_spec & s) { jamba(s, { 0, 0 }); }, "?B", "no attention layer: a Mamba stack with feed-forwards" },
        { "jamba", [](tiny_model_spec & s) { jamba(s, { 2, 2 }); }, "?B", "no mixer: attention without positions" },
        { "falcon-h1", falcon_h1, "?B", "attention and mixer summed in every layer" },
        { "falcon-h1", [](tiny_model_spec & s) {
              falcon_h1(s);
              s.n_layer = 24;
              // The width drops to 32, so the inner width is 64 and the heads go from 8 to 4 to
              // stay 16 wide.
              s.n_embd = 32; s.n_ff = 32; s.opt.ssm_dt_rank = 4;
              s.opt.attn_out_bias_unused = true;
              s.opt.rope_freqs = 2;
          }, "1.5B", "24 layers; an output bias and rope factors in the file change nothing" },
        { "granitehybrid", granite_hybrid, "?B", "mixers inside rotated attention layers" },
        { "granitehybrid", [](tiny_model_spec & s) {
              granite_hybrid(s);
              s.opt.embd_mul       = 2.0f;
              s.opt.residual_scale = 0.5f;
              s.opt.query_scale    = 0.2;
              // The inverse of the file's value: the logits are divided by the stored 4.0, which
              // equals multiplying by 0.25. Changing one without the other breaks the match.
              s.opt.logit_scale    = 0.25f;
              // Each of these calls chains onto the keys added before it, so all four reach the
              // file, prefixed with the architecture's name.
              kv_f32(s, "embedding_scale", 2.0f);
              kv_f32(s, "residual_scale", 0.5f);
              kv_f32(s, "attention.scale", 0.2f);
              kv_f32(s, "logit_scale", 4.0f);
          }, "?B", "embedding, residual, score and logit scales; the logits divided by the file's" },
        { "granitehybrid", [](tiny_model_spec & s) {
              granite_hybrid(s);
              s.opt.rope_type = -1;
              // The file's side of the `rope_type` above; the two have to agree.
              kv_bool(s, "rope.scaling.finetuned", false);
          }, "?B", "not fine-tuned for rotation: no positions" },
        { "nemotron_h", nemotron_h, "?B", "the three layer kinds, each one block on its norm" },
        { "lfm2", [](tiny_model_spec & s) { lfm2(s, 3); }, "?B", "short convolutions of width 3 between attention layers" },
        { "lfm2", [](tiny_model_spec & s) { lfm2(s, 2); s.tied_output = true; }, "?B",
          "width 2: one stored input per channel, tied head" },
        { "lfm2", [](tiny_model_spec & s) {
              lfm2(s, 3);
              s.opt.n_swa       = 3;
              // With 0 no attention layer is left unwindowed, so layers 1 and 3 both get the
              // window of 3.
              s.opt.swa_pattern = 0;
          }, "?B", "a window of 3 in every attention layer: the window pair beside the rolling states" },
        { "plamo2", plamo2, "?B", "interleaved z and x per head, low-rank dt through bare norms, post-normed blocks" },
        { "plamo2", [](tiny_model_spec & s) { plamo2(s); s.opt.ssm_dt_rank = 4; s.opt.ssm_d_state = 17; }, "?B",
          "4 heads of 32, state 17" },
    };
    return rows;
}

// Every row starts from a preset the table above also uses and then spoils it, so the refusal
// comes from that change. The last field is a text expected in the load error, null where none is
// named.
const std::vector<load_fault_case> & arch_load_faults_recurrent() {
    static const std::vector<load_fault_case> rows = {
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_inner = 96; }, "inner width 3/2 n_embd",
          "only an expansion factor of 2 is supported for now" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_state = 0; }, "a state of width 0",
          "ssm.state_size = 0" },
        { "mamba",  [](tiny_model_spec & s) { mamba(s); s.opt.ssm_d_conv = 0; }, "a convolution of width 0",
          "ssm.conv_kernel = 0" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 2); s.opt.ssm_no_norm = true; }, "no grouped norm",
          nullptr },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 6, 2); }, "6 heads do not divide the inner width 128",
          "does not divide ssm.inner_size" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 8, 3); }, "3 groups do not divide the inner width 128",
          "ssm.group_count = 3" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 2, 4); }, "4 groups over 2 heads", "does not divide the 2 heads" },
        { "mamba2", [](tiny_model_spec & s) { mamba2(s, 0, 1); }, "no heads", "ssm.time_step_rank (heads) = 0" },
        { "jamba", [](tiny_model_spec & s) { jamba(s, { 0, 2 }); s.opt.ssm_bc_norms = false; },
          "a mixer without its dt, B and C norms", "the mixer lacks a norm of dt, B or C" },
        { "granitehybrid", [](tiny_model_spec & s) { granite_hybrid(s); s.opt.ssm_d_inner = 96; },
          "inner width 3/2 n_embd", "2 * n_embd == d_inner" },
        { "nemotron_h", [](tiny_model_spec & s) {
              nemotron_h(s);
              // Works only after the preset, which assigns the whole list. `n_layer` stays 4 while
              // the list grows to 5.
              s.opt.layer_heads_kv.push_back(2);
          }, "a layer-kind list one too long", "wrong array length; expected 4, got 5" },
        { "falcon-h1", [](tiny_model_spec & s) { falcon_h1(s); s.opt.ssm_d_conv = 0; }, "a convolution of width 0",
          "ssm.conv_kernel = 0" },
        { "lfm2", [](tiny_model_spec & s) { lfm2(s, 1); }, "a short convolution of width 1 keeps no state",
          "invalid short convolution width: 1, must be at least 2" },
        { "plamo2", [](tiny_model_spec & s) { plamo2(s); s.opt.ssm_n_group = 1; }, "groups of B and C the mixer lacks",
          "ssm.group_count = 1, must be 0" },
    };
    return rows;
}
