// Table rows of the decoders with biased layer norms: the GPT-2 family (learned positions or NeoX
// rotation) and the ALiBi decoders, each row a tiny model with the fixture kit's options for its
// differences; and the context of a learned-position model, capped at its table.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/reference-forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <unistd.h>

namespace {

// Position comes from the table alone: rope_type -1 turns rotation off and pos_embd adds the
// learned rows. The starcoder rows use this builder unchanged, so an edit here changes both
// architectures.
void gpt2(tiny_model_spec & s) {
    biased_layer_norms(s);
    s.opt.rope_type = -1;
    s.opt.pos_embd  = true;
}

// Also the base of starcoder2 and, through it, of jais2; a change to the rotation or the norms
// here reaches all three.
void codeshell(tiny_model_spec & s) {
    biased_layer_norms(s);
    s.opt.rope_type = 2;
}

// Separate projections with their biases.
void starcoder2(tiny_model_spec & s) {
    // The base builder runs first and the difference is set after it, so nothing in the base can
    // overwrite the override. The other derived builders keep the same order.
    codeshell(s);
    s.opt.fused_qkv = false;
}

// Squared ReLU without gate, rotation over half of each head, no optional biases.
void nemotron(tiny_model_spec & s) {
    // Does not go through biased_layer_norms, which is why the rows can test it both without the
    // optional biases and with them switched on one flag at a time. The 8 rotated values are half
    // of a head: width 64 over 4 heads gives 16.
    s.opt.rope_type    = 2;
    s.opt.layer_norm   = true;
    s.opt.ffn_relu_sqr = true;
    s.opt.n_rot        = 8;
}

// The activation is picked by flags: GELU inherited from the base has to be cleared before squared
// ReLU stands alone. The KV head count is raised to the head count because the loader refuses this
// architecture otherwise, as the fault row with 2 KV heads for 4 heads expects.
void jais2(tiny_model_spec & s) {
    starcoder2(s);
    s.opt.ffn_no_gate  = false;
    s.opt.ffn_gelu     = false;
    s.opt.ffn_relu_sqr = true;
    s.n_head_kv        = s.n_head;
}

// The maximum bias of 8 is set for the reference only and no key is written to the file, unlike in
// mpt and jais. The row that does write a key relies on this difference.
void bloom(tiny_model_spec & s) {
    biased_layer_norms(s);
    s.opt.rope_type  = -1;
    s.opt.embd_norm  = true;
    s.opt.alibi_bias = 8.0f;
}

// Weight-only layer norms, no biases anywhere, ALiBi of the file's maximum bias.
void mpt(tiny_model_spec & s, float max_bias) {
    // One value feeds two sides: alibi_bias for the reference computation and the key for the
    // loaded file, so both work with the same slopes.
    s.opt.rope_type    = -1;
    s.opt.layer_norm   = true;
    s.opt.norm_no_bias = true;
    s.opt.fused_qkv    = true;
    s.opt.ffn_no_gate  = true;
    s.opt.ffn_gelu     = true;
    s.opt.alibi_bias   = max_bias;
    // With 0 the key is left out altogether, which tests a file that does not mention the bias
    // rather than one that stores a zero.
    if (max_bias > 0.0f) {
        kv_f32(s, "attention.max_alibi_bias", max_bias);
    }
}

// Every bias present, Q/K layer norms over whole rows, activation scales.
void mpt_full(tiny_model_spec & s) {
    // Starts from mpt and adds on top. The KV head count must equal the head count here, because
    // Q/K norms over whole rows are refused with fewer KV heads; a fault row below lowers it again
    // to show that.
    mpt(s, 8.0f);
    biased_layer_norms(s);
    s.n_head_kv        = s.n_head;
    s.opt.qk_norm_rows = true;
    s.opt.act_scales   = true;
}

// Scores over the head size, a gated SiLU feed-forward with biases.
void jais(tiny_model_spec & s, float max_bias) {
    // The gate and activation flags are set after the shared helper, so this builder's gated SiLU
    // wins over what the helper chose. The scale 1/16 follows from width 64 over 4 heads and has
    // to change whenever the width does, which small() takes care of.
    biased_layer_norms(s);
    s.opt.rope_type   = -1;
    s.opt.ffn_no_gate = false;
    s.opt.ffn_gelu    = false;
    s.opt.query_scale = 1.0 / 16.0; // heads of 16
    s.opt.alibi_bias  = max_bias;
    if (max_bias > 0.0f) {
        kv_f32(s, "attention.max_alibi_bias", max_bias);
    }
}

// Narrows a model so that rows with dozens of layers stay cheap. Call it after the architecture's
// builder: it adjusts the scale and the rotation only if they are already set. With the default 4
// heads, width 32 gives heads of 8.
void small(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
    // Follows the narrower heads: 32 / 4 = 8, so the scale goes from 1/16 to 1/8. A zero means no
    // special scale and stays zero.
    if (s.opt.query_scale > 0.0) {
        s.opt.query_scale = 1.0 / 8.0;
    }
    // Keeps the rotated share at one half: 8 of 16 values becomes 4 of 8.
    if (s.opt.n_rot > 0) {
        s.opt.n_rot = 4;
    }
}

// Compares the full name, so only the token embedding is left out and names that merely contain
// it, such as the embedding norm's, stay in the file.
bool skip_token_embd(const std::string & name) { return name == "token_embd.weight"; }

} // namespace

// A row holds the architecture, its builder, the expected size label and the reason for the row.
// The label follows the layer count: gpt2 with 12 layers is "0.1B", with 13 it is "?B". Most
// builders make small models that match no size class, hence the many "?B". The static vector
// keeps the returned reference valid after the call.
const std::vector<arch_case> & arch_rows_biased() {
    static const std::vector<arch_case> rows = {
        { "gpt2", gpt2, "?B", "learned positions, biased layer norms and projections, GELU without gate" },
        { "gpt2", [](tiny_model_spec & s) { gpt2(s); s.tied_output = true; }, "?B", "no output: the head is the token embedding" },
        { "gpt2", [](tiny_model_spec & s) { gpt2(s); small(s, 12); }, "0.1B", "12 layers" },
        { "gpt2", [](tiny_model_spec & s) { gpt2(s); small(s, 13); }, "?B", "13 layers: no size class" },
        { "starcoder", gpt2, "?B", "as gpt2: the normal rotary kind reported, nothing rotated" },
        { "starcoder", [](tiny_model_spec & s) { gpt2(s); small(s, 40); }, "15B", "40 layers" },
        { "codeshell", codeshell, "?B", "NeoX rotation, fused QKV with its bias, no position table" },
        { "codeshell", [](tiny_model_spec & s) { codeshell(s); s.skip = skip_token_embd; }, "?B",
          "no token_embd: the tokens embedded by output.weight" },
        { "codeshell", [](tiny_model_spec & s) { codeshell(s); small(s, 42); }, "7B", "42 layers" },
        { "starcoder2", starcoder2, "?B", "separate biased projections" },
        { "starcoder2", [](tiny_model_spec & s) { starcoder2(s); s.tied_output = true; }, "?B", "tied head" },
        { "starcoder2", [](tiny_model_spec & s) { starcoder2(s); small(s, 30); }, "3B", "30 layers" },
        { "nemotron", nemotron, "?B", "squared ReLU, half of each head rotated, no optional biases" },
        { "nemotron", [](tiny_model_spec & s) {
              nemotron(s);
              // Set after nemotron(), which leaves these three off.
              s.opt.qkv_bias = s.opt.attn_out_bias = s.opt.ffn_bias = true;
          }, "?B", "with the optional biases" },
        { "nemotron", [](tiny_model_spec & s) { nemotron(s); small(s, 32); }, "4B", "32 layers" },
        { "jais2", jais2, "?B", "separate projections with model-wide biases, squared ReLU with biases" },
        { "jais2", [](tiny_model_spec & s) { jais2(s); small(s, 32); }, "8B", "32 layers" },
        { "bloom", bloom, "?B", "an embedding norm, ALiBi of maximum bias 8" },
        { "bloom", [](tiny_model_spec & s) {
              bloom(s);
              // Width 128 over 32 heads leaves 4 values per head. The slope exponent is 8 * (h +
              // 1) / 32, so head 0 gets 2^-0.25 = 0.84 and head 31 gets 2^-8. KV heads are raised
              // together with the heads.
              s.n_embd = 128;
              s.n_head = s.n_head_kv = 32;
          }, "?B", "32 heads of 4: slopes 2^-(h+1)/4, from 0.84 down to 2^-8" },
        { "bloom", [](tiny_model_spec & s) {
              bloom(s);
              // With 8 heads and bias 8 the first slope is 2^-1 = 0.5. Were the file's 2 taken
              // instead, it would be 2^-0.25 = 0.84, so the logits would tell the two apart.
              s.n_head = s.n_head_kv = 8;
              s.tied_output = true;
              kv_f32(s, "attention.max_alibi_bias", 2.0f);
          }, "?B", "a maximum bias in the file is not read: 8 all the same; 8 heads, tied head" },
        { "bloom", [](tiny_model_spec & s) { bloom(s); small(s, 24); }, "1B", "24 layers" },
        { "bloom", [](tiny_model_spec & s) { bloom(s); small(s, 30); }, "?B", "30 layers of width 32: no size class" },
        { "mpt", [](tiny_model_spec & s) { mpt(s, 8.0f); }, "?B", "no biases, no position table, ALiBi of the file's bias" },
        { "mpt", [](tiny_model_spec & s) { mpt(s, 0.0f); }, "?B", "no maximum bias: no position information at all" },
        { "mpt", [](tiny_model_spec & s) { mpt(s, 8.0f); s.opt.pos_embd = true; }, "?B", "a position table besides ALiBi" },
        { "mpt", [](tiny_model_spec & s) {
              mpt(s, 8.0f);
              // The limit goes to the reference and to the file, and the two numbers have to stay
              // equal.
              s.opt.clamp_kqv = 0.25f;
              kv_f32(s, "attention.clamp_kqv", 0.25f);
          }, "?B", "Q/K/V clamped to [-0.25, 0.25]" },
        { "mpt", mpt_full, "?B", "every bias, Q/K layer norms over whole rows, activation scales" },
        { "mpt", [](tiny_model_spec & s) { mpt(s, 8.0f); small(s, 32); }, "7B", "32 layers" },
        { "jais", [](tiny_model_spec & s) { jais(s, 8.0f); }, "?B", "scores over the head size, gated SiLU with biases, ALiBi" },
        { "jais", [](tiny_model_spec & s) { jais(s, 0.0f); }, "?B", "no maximum bias: no distance bias" },
        { "jais", [](tiny_model_spec & s) { jais(s, 8.0f); small(s, 24); }, "1.3B", "24 layers" },
    };
    return rows;
}

// Each row starts from a builder used above and spoils one requirement; the last string is the
// text that names the failure. Overrides follow the builder call, since the builder may set the
// same field.
const std::vector<load_fault_case> & arch_load_faults_biased() {
    static const std::vector<load_fault_case> rows = {
        { "gpt2", [](tiny_model_spec & s) {
              gpt2(s);
              s.skip = [](const std::string & name) { return name == "position_embd.weight"; };
          }, "the position table is required", "missing tensor 'position_embd.weight'" },
        { "gpt2", [](tiny_model_spec & s) {
              gpt2(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  // The prefix p already ends in a dot, "gpt2." here, so the key name is appended
                  // directly.
                  vorf_remove_key(c, (p + "attention.layer_norm_epsilon").c_str());
              });
          }, "the norm epsilon is required", "key not found in model: gpt2.attention.layer_norm_epsilon" },
        { "gpt2", [](tiny_model_spec & s) { gpt2(s); s.opt.head_dim = 8; }, "heads narrower than the width",
          "4 heads of 8 values do not make the width 64" },
        { "codeshell", [](tiny_model_spec & s) { codeshell(s); s.tied_output = true; }, "the head is required",
          "missing tensor 'output.weight'" },
        { "codeshell", [](tiny_model_spec & s) { codeshell(s); s.opt.n_rot = 8; }, "a rotation narrower than the head",
          "invalid n_rot: 8, expected 16" },
        { "nemotron", [](tiny_model_spec & s) { nemotron(s); s.tied_output = true; }, "the head is required",
          "missing tensor 'output.weight'" },
        { "jais2", [](tiny_model_spec & s) { jais2(s); s.n_head_kv = 2; }, "fewer KV heads than the model-wide K/V biases fit",
          "jais2 needs as many KV heads as heads (2 KV heads, 4 heads)" },
        { "bloom", [](tiny_model_spec & s) {
              bloom(s);
              // The norm's weight stays in the file; the bias alone is missing.
              s.skip = [](const std::string & name) { return name == "token_embd_norm.bias"; };
          }, "the embedding norm's bias is required", "missing tensor 'token_embd_norm.bias'" },
        { "mpt", [](tiny_model_spec & s) {
              mpt_full(s);
              // Undoes the KV head count that mpt_full has just set. The K norms are matched by
              // substring because their names carry a block prefix, so every block loses its own,
              // while the Q norms remain in the file.
              s.n_head_kv = 2;
              s.skip = [](const std::string & name) { return name.find("attn_k_norm") != std::string::npos; };
          }, "Q/K norms with fewer KV heads than heads",
          "mpt Q/K norms need as many KV heads as heads (2 KV heads, 4 heads)" },
        { "jais", [](tiny_model_spec & s) { jais(s, 8.0f); s.tied_output = true; }, "the head is required",
          "missing tensor 'output.weight'" },
    };
    return rows;
}

// Rows for shifted positions; the size label is left empty. ALiBi looks at distances: cells at 3
// and 7 moved back by 2 sit at 1 and 5, still 4 apart, so their bias is unchanged. Rotated keys
// carry their position and need turning by the shift. Models with a position table are not listed,
// as its rows are tied to absolute positions.
const std::vector<arch_case> & arch_shift_rows_biased() {
    static const std::vector<arch_case> rows = {
        { "bloom", bloom, "", "ALiBi: only position differences count" },
        { "jais", [](tiny_model_spec & s) { jais(s, 8.0f); }, "", "ALiBi with the gated feed-forward" },
        { "codeshell", codeshell, "", "NeoX rotation re-rotated" },
    };
    return rows;
}

namespace {

// Lets unique_ptr release the model through the library's own function.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};

} // namespace

// A learned-position model asked for more context than its table has rows: the context is capped at
// the table with a warning, the last row decodes as the reference does, and a position past the
// table is refused instead of read.
TEST(arch_table, learned_positions_cap_the_context_at_the_table) {
    struct cap_case {
        const char * arch;
        // The trained context doubles as the number of rows in the position table; n_ctx is what
        // the caller asks for, with 0 for the default.
        uint32_t     n_ctx_train, n_ctx, n_seq_max;
        uint32_t     want_ctx_seq;
        bool         warns;
        const char * why;
    };
    const cap_case cases[] = {
        { "gpt2", 32, 1024, 1, 32, true, "a table of 32 rows" },
        { "gpt2", 32, 0, 1, 32, false, "the default: the trained context, its padding taken back" },
        { "gpt2", 32, 1024, 2, 32, true, "two sequences: each capped" },
        { "starcoder", 256, 300, 1, 256, true, "within one padding step of the table" },
        { "mpt", 32, 1024, 1, 32, true, "mpt with a position table" },
    };
    for (const cap_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        // mpt has no position table of its own, so it is switched on here in addition to ALiBi.
        if (std::string(c.arch) == "mpt") {
            mpt(spec, 8.0f);
            spec.opt.pos_embd = true;
        } else {
            gpt2(spec);
        }
        spec.n_ctx = c.n_ctx_train;
        tiny_model m(spec);
        // The process id keeps test processes running side by side off each other's file. Cases
        // within one process reuse the name, which works because each removes its file.
        const std::string path =
            (std::filesystem::temp_directory_path() / ("vomba-arch-cap-" + std::to_string(getpid()) + ".vorf")).string();
        ASSERT_TRUE(m.write(path));
        std::unique_ptr<vomba_model, model_deleter> model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
        // Removed before the assertion, so a failed load leaves nothing behind. On POSIX systems a
        // mapped file stays readable after its name is gone.
        std::remove(path.c_str());
        ASSERT_NE(model, nullptr);

        // Starts before the context is created, since the capping warning is logged during
        // creation.
        log_capture log;
        vomba_context_params p = test_params(c.n_ctx, c.n_seq_max);
        p.n_batch  = 64;
        p.n_ubatch = 64;
        // Declared after the model and so destroyed before it, which keeps the model alive as long
        // as the context uses it.
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(vomba_n_ctx_seq(ctx.get()), c.want_ctx_seq);
        EXPECT_EQ(log.contains("the model's learned positions end there"), c.warns);

        // the table's last row decodes like the reference; the next position is refused
        const uint32_t n = c.want_ctx_seq;
        std::vector<int32_t> prompt;
        for (uint32_t i = 0; i < n; ++i) {
            // A fixed formula makes the prompt repeatable, and the modulo keeps each id inside the
            // vocabulary.
            prompt.push_back((int32_t) ((i * 41 + 7) % spec.n_vocab));
        }
        // Feeds the prompt in parts no larger than n_batch: 32 tokens take one decode, 256 take
        // four. Each part starts at position i0, so the positions run on without a gap up to n -
        // 1, the last row of the table.
        for (uint32_t i0 = 0; i0 < n; i0 += 64) {
            const uint32_t k = std::min<uint32_t>(64, n - i0);
            std::vector<int32_t> part(prompt.begin() + i0, prompt.begin() + i0 + k);
            test_batch b(seq_tokens(part, (int32_t) i0, 0, false));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        }
        reference_forward ref(m);
        // The reference takes the whole prompt in one go; its last row corresponds to index -1 of
        // the context's outputs.
        const std::vector<double> want = ref.logits(prompt).back();
        const float * got = vomba_get_logits_ith(ctx.get(), -1);
        ASSERT_NE(got, nullptr);
        const auto [diff, scale] = row_diff(got, want);
        // Relative tolerance with a floor: a scale of 20 allows 0.02, while a scale below 1 still
        // allows 0.001.
        EXPECT_LE(diff, 1e-3 * std::max(1.0, scale));

        int32_t next = 5;
        // This batch names no position, so the token would continue at n. For a table of 32 rows
        // that is position 32, and the log must say that positions end at 31.
        EXPECT_NE(vomba_decode(ctx.get(), vomba_batch_get_one(&next, 1)), 0);
        EXPECT_TRUE(log.contains("positions end at " + std::to_string(n - 1))) << "continuing past the table";
        // Here the position is given outright: 72 for a table of 32 rows. This covers the path
        // where the caller, not the context, chooses the position.
        test_batch far(seq_tokens({ next }, (int32_t) n + 40));
        EXPECT_NE(vomba_decode(ctx.get(), far.batch), 0) << "an explicit position past the table";
    }
}
