// Table rows of the encoders without sequence memory (src/models/{bert,modern-bert,gemma-embedding}.cpp):
// each row a tiny model with the fixture kit's options for its differences, two sequences encoded in
// one batch and every token's final hidden state compared with the kit's f64 reference; then pooling,
// the classifier head and the dense projections, the size classes, and the faults an encoder meets
// (load, positions past its table, rank pooling without a head, a context that asks it for logits);
// T5, encoded then decoded; the diffusion models' logits over a masked sequence; and the audio codec
// decoder's frames.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/reference-forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace {

// Lets unique_ptr release a model through vomba_model_free. In each test the model is declared
// before the context made from it, so on leaving the scope the context goes first.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_deleter>;

// Returns null when the file cannot be written as well as when the loader refuses it. The file is
// deleted whatever the loader says, and the path depends only on the process id, so loads in one
// process must follow one another.
model_ptr load(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-arch-enc-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    return model;
}

// Makes a context that gives hidden states instead of logits. An encoder without sequence memory
// cannot look back at an earlier micro-batch, so each batch has to fit into one: the longest here
// is 33 tokens against a limit of 64. The pooling type is set at creation, so a test of several
// types makes a context for each. The result may be null, as for rank pooling without a head.
context_ptr encoder_ctx(vomba_model * model, enum vomba_pooling_type pooling, uint32_t n_seq_max = 2) {
    vomba_context_params p = test_params(256, n_seq_max);
    p.n_batch      = 64;
    p.n_ubatch     = 64;
    p.embeddings   = true;
    p.pooling_type = pooling;
    return context_ptr(vomba_init_from_model(model, p));
}

// The engine's GELU reads a half-precision table; an input within f32 noise of a rounding boundary
// can fall on the other side (half an ulp, 2^-11, of that activation), which the post-norms of two
// layers carry on. The hidden states after a layer norm are of order 1.
constexpr double k_tol_gelu = 2e-3;
// SwiGLU layers round nothing to half precision: only f32 sums over widths of 64-128.
constexpr double k_tol = 1e-4;

// Must be asked after the case's setter has run, since setters change ffn_gelu. A GELU model may
// be off by 2e-3, a SwiGLU one by 1e-4, twenty times less.
double tolerance_of(const tiny_model_spec & s) {
    return s.opt.ffn_gelu ? k_tol_gelu : k_tol;
}

// A null row ends the helper before row_diff would read it. Beyond that the tolerance grows with
// the row's scale but not below its base: at 2e-3 a scale of 5 allows 0.01, a scale of 0.3 still
// 2e-3. The EXPECT lets the test go on to report later rows.
void expect_row_near(const float * got, const std::vector<double> & want, double tol, const char * what, size_t t) {
    ASSERT_NE(got, nullptr) << what << " row " << t;
    const auto [diff, scale] = row_diff(got, want);
    EXPECT_LE(diff, tol * std::max(1.0, scale)) << what << " row " << t;
}

// Reproducible token ids, all below n_vocab, which must not be zero. With 256 tokens, multiplier
// 41 and offset 7 they run 7, 48, 89, 130, 171, 212, 253, 38: the eighth is 294 - 256. An odd
// multiplier repeats no id within the length of a power-of-two vocabulary.
std::vector<int32_t> tokens_of(uint32_t n, uint32_t n_vocab, uint32_t mul, uint32_t add) {
    std::vector<int32_t> t;
    for (uint32_t i = 0; i < n; ++i) {
        t.push_back((int32_t) ((i * mul + add) % n_vocab));
    }
    return t;
}

void bert(tiny_model_spec & s) {
    tiny_model_spec_bert(s);
}

// ALiBi of maximum bias 8 is the only position signal: no table, no rotation.
void jina_v2(tiny_model_spec & s) {
    tiny_model_spec_bert(s);
    // Switching off the table matters as much as setting the bias: with both, the file would carry
    // a second position signal.
    s.opt.pos_embd   = false;
    s.opt.alibi_bias = 8.0f;
    s.n_head_kv      = s.n_head;
}

// GeGLU: GELU of the gate times the up projection; the gate has no bias.
void jina_v2_gated(tiny_model_spec & s) {
    jina_v2(s);
    s.opt.ffn_no_gate = false;
    // The gate is matched by part of its name, so its bias is left out in every layer, blk.0 and
    // blk.1 alike, while the other feed-forward biases stay.
    s.skip = [](const std::string & name) { return name.find("ffn_gate.bias") != std::string::npos; };
}

// GeGLU over one up projection of 2 n_ff rows, its first half activated.
void jina_v2_fused(tiny_model_spec & s) {
    jina_v2(s);
    // The no-gate option must be off here although no gate tensor is written: the gate exists, as
    // one half of the up projection. With an n_ff of 128 that tensor has 256 rows.
    s.opt.ffn_no_gate       = false;
    s.opt.ffn_fused_gate_up = true;
}

// Layer norms over the whole Q and K rows with biases, and the second post-attention norm.
void jina_v2_norms(tiny_model_spec & s) {
    jina_v2(s);
    s.opt.qk_norm_rows = true;
    s.opt.attn_norm_2  = true;
}

// Shares bert's post-norm layers, biases and GELU and replaces the learned positions by rotation,
// which is why the learned table is switched off. nomic_moe builds on this setter.
void jina_v3(tiny_model_spec & s) {
    tiny_model_spec_bert(s);
    s.opt.pos_embd  = false;
    s.opt.rope_type = 2;
}

// SwiGLU without biases.
void nomic(tiny_model_spec & s) {
    tiny_model_spec_bert(s);
    s.opt.pos_embd    = false;
    s.opt.rope_type   = 2;
    // The gate on, GELU off and biases off together make the SwiGLU; ffn_gelu also decides the
    // tolerance, so this model is held to 1e-4.
    s.opt.ffn_no_gate = false;
    s.opt.ffn_gelu    = false;
    s.opt.ffn_bias    = false;
}

// Layers 1, 3, ... route each token to 2 of 4 GELU experts; the others are bert's feed-forward.
void nomic_moe(tiny_model_spec & s) {
    // Starts from jina_v3 and not from nomic, because the dense layers here are bert's GELU
    // feed-forward with biases, not SwiGLU.
    jina_v3(s);
    s.n_layer       = 4;
    s.n_expert      = 4;
    s.n_expert_used = 2;
    // A layer holds experts when its index modulo the period is 1: period 2 over 4 layers gives
    // layers 1 and 3, period 3 over 5 layers gives 1 and 4.
    s.opt.moe_every = 2;
    // The routing weights of the two chosen experts are used as they come, without being scaled to
    // sum to 1.
    s.opt.moe_unnormed = true;
}

// Pre-norm layers with RMS norms, NeoX rotation, SwiGLU with a gate; no head.
void eurobert(tiny_model_spec & s) {
    // No bert call here: pre-norm layers are what the reference spec already describes, so only
    // the rotation and the missing head are set.
    s.opt.rope_type = 2;
    s.tied_output   = true;
}

// Fused QKV, adjacent pairs rotated, SwiGLU over one up projection, the norm named enc.output_norm.
void neo_bert(tiny_model_spec & s) {
    s.opt.rope_type         = 0;
    s.opt.fused_qkv         = true;
    s.opt.ffn_fused_gate_up = true;
    s.opt.enc_output_norm   = true;
    s.tied_output           = true;
}

// Weight-only layer norms (the embedding's too), fused QKV, GeGLU over one up projection.
void modern_bert(tiny_model_spec & s) {
    s.opt.rope_type         = 2;
    s.opt.layer_norm        = true;
    s.opt.norm_no_bias      = true;
    s.opt.embd_norm         = true;
    s.opt.fused_qkv         = true;
    s.opt.ffn_fused_gate_up = true;
    s.opt.ffn_gelu          = true;
    s.n_head_kv             = s.n_head;
    s.tied_output           = true;
}

// Windows of 4 reaching 2 positions both ways in layers 1, 2, 4, 5, their own rope base.
void modern_bert_windows(tiny_model_spec & s) {
    modern_bert(s);
    s.n_layer                = 6;
    s.opt.n_swa              = 4;
    s.opt.swa_pattern        = 3;
    // A window of 4 is split evenly between the two directions: a token at position 5 sees
    // positions 3 to 7.
    s.opt.swa_symmetric      = true;
    // Layers 0 and 3 are global because the dense layer leads each group of 3. Without this option
    // it closes the group, as in gemma_embedding, where layers 2 and 5 are global.
    s.opt.swa_dense_first    = true;
    s.opt.rope_freq_base_swa = 1000.0f;
}

// Gemma 3 layers, bidirectional, windows of 4 reaching 2 positions both ways in all but the last layer
// of each 3, their own rope base.
void gemma_embedding(tiny_model_spec & s) {
    s.n_layer                = 6;
    s.opt.rope_type          = 2;
    s.opt.qk_norm            = true;
    s.opt.post_norms         = true;
    s.opt.embd_scale         = true;
    s.opt.ffn_gelu           = true;
    s.opt.n_swa              = 4;
    s.opt.swa_pattern        = 3;
    s.opt.swa_symmetric      = true;
    // The windowed layers rotate with base 1000 while the global ones keep the context's base, so
    // mixing up the two kinds of layer changes the result in two ways.
    s.opt.rope_freq_base_swa = 1000.0f;
    s.tied_output            = true;
}

// The row options of an architecture's first row, for the tables that only change the shape.
void encoder_spec(const std::string & arch, tiny_model_spec & s) {
    // Picks the base setter by name for the size table, which then overwrites shape and expert
    // counts. jina-bert-v3 and nomic-bert-moe have no branch and land in the last one; any other
    // name would land there too, so a new architecture needs its own branch.
    if (arch == "bert") {
        bert(s);
    } else if (arch == "jina-bert-v2") {
        jina_v2(s);
    } else if (arch == "nomic-bert") {
        nomic(s);
    } else if (arch == "eurobert") {
        eurobert(s);
    } else if (arch == "neo-bert") {
        neo_bert(s);
    } else if (arch == "modern-bert") {
        modern_bert(s);
    } else if (arch == "gemma-embedding") {
        gemma_embedding(s);
    } else {
        jina_v3(s);
    }
}

} // namespace

// The table is built on the first call and shared afterwards. It lies outside the unnamed
// namespace, so other sources can link to it through a declaration. Each row holds the
// architecture, the setter, the size label expected in the model description and a reason; "?B" is
// the label for a shape that matches no size class.
const std::vector<arch_case> & arch_rows_encoders() {
    static const std::vector<arch_case> rows = {
        { "bert", bert, "?B", "learned positions, token type 0, post-norm layers, GELU with biases" },
        { "bert", [](tiny_model_spec & s) { bert(s); s.opt.fused_qkv = true; }, "?B", "fused QKV with its bias" },
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              s.opt.qkv_bias = s.opt.attn_out_bias = s.opt.ffn_bias = false;
          }, "?B", "without the optional biases" },
        { "bert", [](tiny_model_spec & s) { bert(s); s.opt.n_token_types = 1; }, "?B", "a single token type" },
        { "jina-bert-v2", jina_v2, "?B", "ALiBi, no positions, GELU of an up of n_ff rows" },
        { "jina-bert-v2", jina_v2_gated, "?B", "GeGLU with a gate tensor" },
        { "jina-bert-v2", jina_v2_fused, "?B", "GeGLU over an up projection of 2 n_ff rows" },
        { "jina-bert-v2", jina_v2_norms, "?B", "Q/K layer norms over whole rows, a second post-attention norm" },
        { "jina-bert-v2", [](tiny_model_spec & s) {
              jina_v2(s);
              s.n_embd = 128;
              // With ALiBi's usual slopes, 2 to the power -8k/n, 4 heads get 1/4, 1/16, 1/64 and
              // 1/256, while 8 heads get 1/2, 1/4 and so on down to 1/256. The width grows to 128
              // along with them, so a head stays 16 wide.
              s.n_head = s.n_head_kv = 8;
          }, "?B", "8 heads of 16: eight slopes" },
        { "jina-bert-v3", jina_v3, "?B", "NeoX rotation, GELU with biases" },
        { "nomic-bert", nomic, "?B", "NeoX rotation, SwiGLU without biases" },
        { "nomic-bert", [](tiny_model_spec & s) { nomic(s); s.n_head_kv = s.n_head; }, "?B", "as many KV heads as heads" },
        { "nomic-bert-moe", nomic_moe, "?B", "experts in layers 1 and 3, not normalised" },
        { "nomic-bert-moe", [](tiny_model_spec & s) {
              nomic_moe(s);
              s.opt.moe_every = 3;
              s.n_layer = 5;
          }, "?B", "experts in layers 1 and 4" },
        { "nomic-bert-moe", [](tiny_model_spec & s) {
              nomic_moe(s);
              s.n_expert = s.n_expert_used = 0;
              // Experts and period are cleared together, since a period without experts is refused
              // at load, as the fault table below checks.
              s.opt.moe_every = 0;
          }, "?B", "no period: every layer dense" },
        { "eurobert", eurobert, "?B", "RMS pre-norms, NeoX rotation, SwiGLU" },
        { "eurobert", [](tiny_model_spec & s) { eurobert(s); s.opt.fused_qkv = true; }, "?B", "fused QKV" },
        { "neo-bert", neo_bert, "?B", "fused QKV, adjacent pairs, SwiGLU over one up projection" },
        { "modern-bert", modern_bert, "?B", "no window: every layer global with the context's rope base" },
        { "modern-bert", modern_bert_windows, "?B", "symmetric windows in layers 1, 2, 4, 5 with their own rope base" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert_windows(s);
              // The zero stands for no window base, for which this row expects 10000. The spec
              // keeps its pattern of 3 for the reference, but the file loses the key, so the
              // engine has to arrive at 3 by its own default.
              s.opt.rope_freq_base_swa = 0.0f;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
              });
          }, "?B", "no pattern key: period 3; no window base: 10000" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert(s);
              // Spec and key change together: the spec tells the reference to use SwiGLU, the key
              // tells the engine. In the next row only the key changes, because "tanh" is expected
              // to leave GeGLU in force.
              s.opt.ffn_gelu = false;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_set_val_str(c, (p + "hidden_activation").c_str(), "silu");
              });
          }, "?B", "hidden activation silu: SwiGLU" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_set_val_str(c, (p + "hidden_activation").c_str(), "tanh");
              });
          }, "?B", "an activation outside the list keeps GeGLU" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert(s);
              s.opt.no_first_attn_norm = true;
          }, "?B", "no attention norm in layer 0: the normed embedding goes straight in" },
        { "gemma-embedding", gemma_embedding, "?B", "Gemma 3 layers both ways, windows in layers 0, 1, 3, 4" },
        { "gemma-embedding", [](tiny_model_spec & s) {
              gemma_embedding(s);
              // With 6 layers and a period of 6 only layer 5 is global. The spec carries the 6 for
              // the reference, while the file names no period. The causal flag is set in the file
              // alone: the reference still attends both ways, so an engine that obeyed the flag
              // would fail the comparison.
              s.opt.swa_pattern = 6;
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.sliding_window_pattern").c_str());
                  vorf_set_val_bool(c, (p + "attention.causal").c_str(), true);
              });
          }, "?B", "no pattern key: period 6, only layer 5 global; a causal flag in the file is overridden" },
        { "gemma-embedding", [](tiny_model_spec & s) { gemma_embedding(s); s.tied_output = false; }, "?B",
          "an output matrix is loaded and never used" },
    };
    return rows;
}

// Two sequences in one batch: each token's hidden state equals the reference over its own sequence
// alone, attending both ways, so nothing leaks across sequences and nothing is causal.
TEST(arch_table, encoder_hidden_states_equal_the_reference) {
    log_capture quiet;
    for (const arch_case & c : arch_rows_encoders()) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        // The order is fixed: the reference spec, then the row's changes, then the file built from
        // the result. The reference reads the same tiny_model as the engine, so both work on
        // identical weights.
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        char desc[128];
        vomba_model_desc(model.get(), desc, sizeof(desc));
        // The label is searched with a space on both sides, so 17M does not match inside 117M.
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.size + " "), std::string::npos) << desc;
        reference_forward ref(m);

        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_NONE);
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> a = tokens_of(16, spec.n_vocab, 41, 7), b = tokens_of(9, spec.n_vocab, 13, 3);
        // Both sequences start at position 0 and differ in length, 16 and 9 tokens. In the batch
        // they lie one after the other, so token t of the second is output 16 + t. A leak between
        // them would alter rows that the reference computes from one sequence alone.
        std::vector<batch_token> toks = seq_tokens(a, 0, 0);
        for (const batch_token & t : seq_tokens(b, 0, 1)) {
            toks.push_back(t);
        }
        test_batch batch(toks);
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        const std::vector<std::vector<double>> want_a = ref.embeddings(a, false), want_b = ref.embeddings(b, false);
        const double tol = tolerance_of(spec);
        for (size_t t = 0; t < a.size(); ++t) {
            expect_row_near(vomba_get_embeddings_ith(ctx.get(), (int32_t) t), want_a[t], tol, "sequence 0", t);
        }
        for (size_t t = 0; t < b.size(); ++t) {
            expect_row_near(vomba_get_embeddings_ith(ctx.get(), (int32_t) (a.size() + t)), want_b[t], tol, "sequence 1", t);
        }
    }
}

// Pooled outputs per sequence: mean, first and last token, and the classifier head's score of the
// first token (rank); with only some tokens marked as outputs for the rows that are not pooled.
TEST(arch_table, encoder_pooling_and_classifier_equal_the_reference) {
    log_capture quiet;
    struct pool_case {
        enum vomba_pooling_type pooling;
        const char *       why;
    };
    const pool_case cases[] = {
        { VOMBA_POOLING_TYPE_MEAN, "the mean of each sequence's rows" },
        { VOMBA_POOLING_TYPE_CLS, "each sequence's first token" },
        { VOMBA_POOLING_TYPE_LAST, "each sequence's last token" },
        { VOMBA_POOLING_TYPE_RANK, "the head's score of the first token" },
    };
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "bert");
    bert(spec);
    // The head is added to the file for all cases, although only rank pooling uses it; one model
    // then serves every pooling type.
    spec.opt.cls_head = true;
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(vomba_model_n_cls_out(model.get()), 1u);
    reference_forward ref(m);
    // Unequal lengths, 11 and 6, expose a mean divided by the wrong count or a last token taken
    // from the batch's end instead of the sequence's.
    const std::vector<std::vector<int32_t>> seqs = { tokens_of(11, spec.n_vocab, 41, 7), tokens_of(6, spec.n_vocab, 17, 5) };
    for (const pool_case & c : cases) {
        SCOPED_TRACE(c.why);
        context_ptr ctx = encoder_ctx(model.get(), c.pooling);
        ASSERT_NE(ctx, nullptr);
        std::vector<batch_token> toks;
        for (size_t s = 0; s < seqs.size(); ++s) {
            for (const batch_token & t : seq_tokens(seqs[s], 0, (int32_t) s)) {
                toks.push_back(t);
            }
        }
        test_batch batch(toks);
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        for (size_t s = 0; s < seqs.size(); ++s) {
            // The reference gives one unpooled row per token, and the expected vector is formed
            // from those rows in the switch below.
            const std::vector<std::vector<double>> h = ref.embeddings(seqs[s], false);
            std::vector<double> want;
            switch (c.pooling) {
                case VOMBA_POOLING_TYPE_MEAN:
                    want.assign(h[0].size(), 0.0);
                    for (const auto & row : h) {
                        for (size_t i = 0; i < row.size(); ++i) {
                            want[i] += row[i] / (double) h.size();
                        }
                    }
                    break;
                case VOMBA_POOLING_TYPE_CLS:  want = h.front(); break;
                case VOMBA_POOLING_TYPE_LAST: want = h.back(); break;
                // Rank falls into the default branch. The head is applied to the first token's
                // row, and the score is a single entry, in line with the one output checked
                // through vomba_model_n_cls_out.
                default:                      want = ref.classify(h.front()); break;
            }
            expect_row_near(vomba_get_embeddings_seq(ctx.get(), (vomba_seq_id) s), want, k_tol_gelu, "pooled", s);
        }
    }
}

// Rank pooling of modern-bert scores the mean of each sequence's rows through its head (GELU and a
// layer norm between the products); neo-bert's head scores the first token as bert's does.
TEST(arch_table, pre_norm_encoder_rank_scores_equal_the_reference) {
    log_capture quiet;
    struct rank_case {
        const char * arch;
        void (*set)(tiny_model_spec &);
        bool         mean;
        const char * why;
    };
    const rank_case cases[] = {
        { "modern-bert", [](tiny_model_spec & s) { modern_bert(s); s.opt.cls_head_norm = true; }, true,
          "the mean of the rows, GELU, the head's layer norm" },
        { "neo-bert", [](tiny_model_spec & s) { neo_bert(s); s.opt.cls_head = true; }, false, "the first token, tanh" },
    };
    for (const rank_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        reference_forward ref(m);
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_RANK, 1);
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> toks = tokens_of(9, spec.n_vocab, 41, 7);
        test_batch batch(seq_tokens(toks));
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        const std::vector<std::vector<double>> h = ref.embeddings(toks, false);
        // The first token's row is the starting value; for a case with mean set it is replaced,
        // the sum starting again from zeros.
        std::vector<double> pooled = h.front();
        if (c.mean) {
            pooled.assign(h[0].size(), 0.0);
            for (const auto & row : h) {
                for (size_t i = 0; i < row.size(); ++i) {
                    pooled[i] += row[i] / (double) h.size();
                }
            }
        }
        expect_row_near(vomba_get_embeddings_seq(ctx.get(), 0), ref.classify(pooled), k_tol_gelu, "score", 0);
    }
}

// The dense projections follow pooling: the mean of each sequence through dense_2 and dense_3; and
// rows given in place of tokens are not scaled as token rows are.
TEST(arch_table, gemma_embedding_projects_the_pooled_rows_and_takes_rows_unscaled) {
    log_capture quiet;
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "gemma-embedding");
    gemma_embedding(spec);
    // 48 is the width between the two projections: dense_2 goes from 64 to 48 and dense_3 back to
    // 64. The loader insists on n_embd at both outer ends, and so the model still reports n_embd
    // as its output width.
    spec.opt.dense_out = 48;
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(vomba_model_n_embd_out(model.get()), (int32_t) spec.n_embd);
    reference_forward ref(m);
    {
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_MEAN, 1);
        ASSERT_NE(ctx, nullptr);
        const std::vector<int32_t> toks = tokens_of(10, spec.n_vocab, 41, 7);
        test_batch batch(seq_tokens(toks));
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        const std::vector<std::vector<double>> h = ref.embeddings(toks, false);
        std::vector<double> mean(h[0].size(), 0.0);
        for (const auto & row : h) {
            for (size_t i = 0; i < row.size(); ++i) {
                mean[i] += row[i] / (double) h.size();
            }
        }
        expect_row_near(vomba_get_embeddings_seq(ctx.get(), 0), ref.dense_out(mean), k_tol_gelu, "projected", 0);
    }
    {
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_NONE, 1);
        ASSERT_NE(ctx, nullptr);
        const int32_t n = 6;
        std::vector<std::vector<double>> rows((size_t) n);
        std::vector<float> embd;
        std::vector<int32_t> pos;
        for (int32_t t = 0; t < n; ++t) {
            for (uint32_t i = 0; i < spec.n_embd; ++i) {
                // One float value goes to both sides: the engine gets it as it is, the reference
                // widened to double. Both therefore start from equal inputs.
                const float v = (float) (std::sin(0.37 * (double) (t * 131 + (int) i)) * 0.8);
                rows[(size_t) t].push_back(v);
                embd.push_back(v);
            }
            pos.push_back(t);
        }
        std::vector<int8_t> outputs((size_t) n, 1);
        // The token pointer stays null, which makes the rows the input. No sequence ids are given
        // either.
        vomba_batch b = {};
        b.n_tokens = n;
        b.embd     = embd.data();
        b.pos      = pos.data();
        b.logits   = outputs.data();
        ASSERT_EQ(vomba_decode(ctx.get(), b), 0);
        // Four blocks of n positions, of which the first three repeat t and the fourth stays 0.
        // For n = 6 and t = 2 the entries 2, 8 and 14 are 2, and entries 18 to 23 are 0.
        std::vector<int32_t> pos4(4 * (size_t) n, 0);
        for (int32_t t = 0; t < n; ++t) {
            pos4[(size_t) t] = pos4[(size_t) (n + t)] = pos4[(size_t) (2 * n + t)] = t;
        }
        const std::vector<std::vector<double>> want = ref.embeddings_of_rows(rows, false, pos4);
        for (int32_t t = 0; t < n; ++t) {
            // Without pooling the projections apply to each token's row, so the reference's rows
            // pass through dense_out one by one.
            expect_row_near(vomba_get_embeddings_ith(ctx.get(), t), ref.dense_out(want[(size_t) t]), k_tol_gelu, "rows",
                            (size_t) t);
        }
    }
}

// The size classes come from the shape alone: files of zero weights that are never read.
TEST(arch_table, encoder_size_classes) {
    struct size_case {
        const char * arch;
        uint32_t     n_layer, n_embd, moe_every;
        const char * size;
        const char * why;
    };
    const size_case cases[] = {
        { "bert", 3, 64, 0, "17M", "3 layers" },
        { "bert", 6, 64, 0, "22M", "6 layers" },
        { "bert", 12, 384, 0, "33M", "12 layers of 384" },
        { "bert", 12, 768, 0, "109M", "12 layers of 768" },
        { "bert", 12, 1024, 0, "?B", "12 layers of 1024" },
        { "bert", 24, 64, 0, "335M", "24 layers" },
        { "jina-bert-v2", 4, 64, 0, "33M", "4 layers" },
        { "jina-bert-v2", 12, 64, 0, "137M", "12 layers" },
        { "jina-bert-v3", 24, 64, 0, "558M", "24 layers" },
        { "nomic-bert", 12, 768, 0, "137M", "12 layers of 768" },
        { "nomic-bert", 12, 1024, 0, "?B", "12 layers of 1024" },
        { "nomic-bert-moe", 12, 768, 2, "475M", "12 layers of 768, experts every second layer" },
        { "nomic-bert-moe", 12, 768, 0, "?B", "no expert period" },
        { "nomic-bert-moe", 12, 1024, 2, "?B", "12 layers of 1024" },
        { "eurobert", 12, 64, 0, "0.1B", "12 layers" },
        { "eurobert", 13, 64, 0, "?B", "13 layers" },
        { "neo-bert", 28, 64, 0, "250M", "28 layers" },
        { "modern-bert", 12, 64, 0, "47M", "12 layers" },
        { "modern-bert", 22, 64, 0, "149M", "22 layers" },
        { "modern-bert", 28, 64, 0, "395M", "28 layers" },
        { "gemma-embedding", 24, 64, 0, "0.3B", "24 layers" },
        { "gemma-embedding", 18, 64, 0, "?B", "18 layers" },
    };
    log_capture quiet;
    for (const size_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        // The shape fields are set after this call because the setters assign some of them:
        // gemma_embedding sets 6 layers, where the table wants 24 or 18.
        encoder_spec(c.arch, spec);
        spec.sparse   = true;
        spec.n_layer  = c.n_layer;
        spec.n_embd   = c.n_embd;
        // Within an architecture the cases differ only in layer count, width and expert period, so
        // the feed-forward width, vocabulary and context are held at small fixed values.
        spec.n_ff     = 32;
        spec.n_vocab  = 16;
        spec.n_ctx    = 16;
        spec.n_head   = spec.n_head_kv = 4;
        spec.opt.moe_every = c.moe_every;
        // Two experts with one used are the smallest routing that still has a choice. Without a
        // period the counts are left alone, for such a file is meant to have dense layers only.
        if (c.moe_every > 0) {
            spec.n_expert      = 2;
            spec.n_expert_used = 1;
        }
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        char desc[128];
        vomba_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.size + " "), std::string::npos) << desc;
    }
}

TEST(arch_table, encoder_files_with_faults_fail_to_load) {
    // Each case sets up a whole architecture and then breaks one thing, such as a key removed or
    // changed, or a tensor withheld through skip. The expected message names that thing, so a
    // refusal for another reason does not pass.
    const load_fault_case cases[] = {
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              // This key has no architecture prefix, so it is removed through extra_kv directly;
              // add_kv hands its callback the prefix, which turns attention.layer_norm_epsilon
              // into bert.attention.layer_norm_epsilon.
              s.extra_kv = [](vorf_context * c) { vorf_remove_key(c, "tokenizer.zarn.token_type_count"); };
          }, "no token type count", "bert model needs to define token type count" },
        { "nomic-bert", [](tiny_model_spec & s) {
              nomic(s);
              s.extra_kv = [](vorf_context * c) { vorf_remove_key(c, "tokenizer.zarn.token_type_count"); };
          }, "no token type count", "nomic-bert model needs to define token type count" },
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              s.skip = [](const std::string & name) { return name == "position_embd.weight"; };
          }, "the position table is required", "missing tensor 'position_embd.weight'" },
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.layer_norm_epsilon").c_str());
              });
          }, "the norm epsilon is required", "key not found in model: bert.attention.layer_norm_epsilon" },
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              // Key heads are 64 / 4 = 16 wide; the header claims 8 for the values while the
              // tensors keep their shapes.
              kv_u32(s, "attention.value_length", 8);
          }, "value heads narrower than key heads", "invalid value head size: 8, expected the key head size 16" },
        { "bert", [](tiny_model_spec & s) {
              bert(s);
              // The bias is missing in layer 1 only, so a check of the first layer alone would not
              // find it.
              s.skip = [](const std::string & name) { return name == "blk.1.layer_output_norm.bias"; };
          }, "a post-norm's bias is required", "missing tensor 'blk.1.layer_output_norm.bias'" },
        { "jina-bert-v2", [](tiny_model_spec & s) {
              jina_v2(s);
              s.skip = [](const std::string & name) { return name == "token_types.weight"; };
          }, "the token types are required", "missing tensor 'token_types.weight'" },
        { "jina-bert-v2", [](tiny_model_spec & s) {
              jina_v2(s);
              // The tensors are written with 64 rows, and then the key says 48. As 64 is neither
              // 48 nor 2 x 48 = 96, the up projection fits neither the plain nor the fused form.
              s.n_ff = 64;
              kv_u32(s, "feed_forward_length", 48);
          }, "an up projection of neither n_ff nor 2 n_ff rows",
          "blk.0.ffn_up.weight: up projection of 64 rows, expected 48 or 96" },
        { "nomic-bert", [](tiny_model_spec & s) {
              nomic(s);
              s.skip = [](const std::string & name) { return name == "blk.0.ffn_gate.weight"; };
          }, "the gate is required", "missing tensor 'blk.0.ffn_gate.weight'" },
        { "nomic-bert-moe", [](tiny_model_spec & s) {
              nomic_moe(s);
              // The period of 2 from nomic_moe stays, so layer 1 is the first that would route,
              // with no expert to go to.
              s.n_expert = s.n_expert_used = 0;
          }, "an expert period without experts", "nomic-bert-moe: layer 1 routes to experts, but the file has 0 experts" },
        { "neo-bert", [](tiny_model_spec & s) { neo_bert(s); s.opt.fused_qkv = false; }, "the fused QKV is required",
          "missing tensor 'blk.0.attn_qkv.weight'" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert(s);
              s.skip = [](const std::string & name) { return name == "blk.1.attn_norm.weight"; };
          }, "only layer 0 may lack its attention norm", "missing tensor 'blk.1.attn_norm.weight'" },
        { "modern-bert", [](tiny_model_spec & s) {
              modern_bert_windows(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  const uint32_t v[2] = { 3, 3 };
                  vorf_set_arr_data(c, (p + "attention.sliding_window_pattern").c_str(), VORF_TYPE_UINT32, v, 2);
              });
          }, "a window pattern given as an array",
          "expected scalar, found array for key: modern-bert.attention.sliding_window_pattern" },
        { "gemma-embedding", [](tiny_model_spec & s) {
              gemma_embedding(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.sliding_window").c_str());
              });
          }, "the window is required", "key not found in model: gemma-embedding.attention.sliding_window" },
        { "gemma-embedding", [](tiny_model_spec & s) {
              gemma_embedding(s);
              s.opt.dense_out = 16;
              // The projection is written for width 64, then its input width is declared as 32.
              // The next case does the same to the output width of dense_3.
              kv_u32(s, "dense_2_feat_in", 32);
          }, "a dense projection that does not start from the width", "dense_2_feat_in must be equal to n_embd" },
        { "gemma-embedding", [](tiny_model_spec & s) {
              gemma_embedding(s);
              s.opt.dense_out = 16;
              kv_u32(s, "dense_3_feat_out", 32);
          }, "a dense projection that does not end at the width", "dense_3_feat_out must be equal to n_embd" },
    };
    // files the kit's options cannot shape: the weight added by hand
    struct added_case {
        // The inner case carries architecture, setter, reason and message; name and ne describe
        // the extra tensor put into the file.
        load_fault_case      c;
        std::string          name;
        std::vector<int64_t> ne;
    };
    // In the first case the up projection already holds 2 x 128 = 256 rows, gate included, so a
    // separate gate contradicts it. In the second, 2 KV heads of 16 make a K row of 32, which a
    // norm of 64 entries does not fit.
    const added_case added[] = {
        { { "jina-bert-v2", jina_v2_fused, "a gate beside an up projection of 2 n_ff rows",
            "blk.0.ffn_up.weight: a gate beside an up projection of 256 rows (2 x 128)" },
          "blk.0.ffn_gate.weight", { 64, 128 } },
        { { "jina-bert-v2", [](tiny_model_spec & s) { jina_v2(s); s.n_head_kv = 2; },
            "a K norm over the width with fewer KV heads than heads",
            "jina-bert-v2 Q/K norms need as many KV heads as heads (2 KV heads, 4 heads)" },
          "blk.1.attn_k_norm.weight", { 64 } },
    };
    for (const added_case & a : added) {
        SCOPED_TRACE(testing::Message() << a.c.arch << ": " << a.c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, a.c.arch);
        a.c.set(spec);
        tiny_model m(spec);
        // Element count as the product of the dimensions: 64 x 128 gives 8192 floats, or 32768
        // bytes. The fill value 0.25 does not matter, because the load is to be refused over the
        // tensor's presence and shape.
        int64_t n = 1;
        for (int64_t v : a.ne) {
            n *= v;
        }
        std::vector<float> vals((size_t) n, 0.25f);
        std::vector<uint8_t> raw(vals.size() * sizeof(float));
        std::memcpy(raw.data(), vals.data(), raw.size());
        m.add_tensor(a.name, ZARN_TYPE_F32, a.ne, raw);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        EXPECT_TRUE(log.contains(a.c.message)) << log.text;
    }
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        // The general failure line is required of every case. A case may leave its message null,
        // and then this line and the null model are all that is checked.
        EXPECT_TRUE(log.contains("failed to load model")) << log.text;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.text;
        }
    }
}

// What an encoder refuses with a message instead of ending the process or answering garbage: a prompt
// past its learned positions, rank pooling without a classifier head, and logits it does not have.
TEST(arch_table, encoder_refuses_what_it_cannot_give) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "bert");
    bert(spec);
    // The learned table gets 32 rows, so positions 0 to 31 exist and a 33rd token would need row
    // 32. The full 32 are decoded first, to show that the limit itself still works.
    spec.n_ctx = 32;
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);

    {
        log_capture log;
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_MEAN);
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> fits = tokens_of(32, spec.n_vocab, 41, 7);
        EXPECT_EQ(vomba_decode(ctx.get(), vomba_batch_get_one(fits.data(), (int32_t) fits.size())), 0)
            << "the table's 32 rows";
        std::vector<int32_t> longer = tokens_of(33, spec.n_vocab, 41, 7);
        EXPECT_NE(vomba_decode(ctx.get(), vomba_batch_get_one(longer.data(), (int32_t) longer.size())), 0);
        EXPECT_TRUE(log.contains("positions end at 31")) << log.text;
    }
    {
        log_capture log;
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_RANK);
        EXPECT_EQ(ctx, nullptr) << "rank pooling without a classifier head";
        EXPECT_TRUE(log.contains("rank pooling needs a classifier head")) << log.text;
    }
    {
        log_capture log;
        // encoder_ctx is not used here because it switches embeddings on; this context leaves them
        // off and so asks for logits, which the model does not give.
        vomba_context_params p = test_params(256, 1);
        p.n_ubatch = 64;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> toks = tokens_of(8, spec.n_vocab, 41, 7);
        EXPECT_NE(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0)
            << "a context without embeddings asks for logits";
        EXPECT_TRUE(log.contains("gives no logits")) << log.text;
    }
}

namespace {

// Buckets of 32 (16 each way in the encoder, exact up to 8; the decoder's exact up to 16), the
// feed-forward GELU-gated, the only bias tables in layer 0.
void t5(tiny_model_spec & s) {
    s.opt.t5_buckets = 32;
    s.n_head_kv      = s.n_head;
}

} // namespace

// A prompt encoded, then decoded from a start token: the batch of decoder tokens and each step after
// it give the reference's logits, with a cache that grows over the steps; the encoder alone gives the
// reference's encoder output.
TEST(arch_table, t5_encode_then_decode_equals_the_reference) {
    log_capture quiet;
    const arch_case cases[] = {
        { "t5", t5, "?B", "buckets of 32, layer 0's tables in every layer, gated GELU" },
        { "t5", [](tiny_model_spec & s) { t5(s); s.opt.t5_buckets = 8; }, "?B",
          "buckets of 8: the decoder's distances from 4 on in the logarithmic buckets" },
        { "t5", [](tiny_model_spec & s) { t5(s); s.opt.t5_rel_b_all = true; s.n_layer = 3; }, "?B",
          "every layer with its own tables" },
        { "t5", [](tiny_model_spec & s) { t5(s); s.opt.ffn_no_gate = true; s.tied_output = true; }, "?B",
          "ReLU without gate, the token embedding as head" },
        { "t5", [](tiny_model_spec & s) { t5(s); s.n_layer = 3; s.opt.t5_n_dec = 2; }, "?B",
          "fewer decoder layers than encoder layers" },
    };
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        EXPECT_TRUE(vomba_model_has_encoder(model.get()));
        EXPECT_TRUE(vomba_model_has_decoder(model.get()));
        reference_t5 ref(m);

        // A plain parameter set and not encoder_ctx, because logits are wanted here.
        vomba_context_params p = test_params(256, 1);
        p.n_batch  = 64;
        p.n_ubatch = 64;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        std::vector<int32_t> prompt = tokens_of(16, spec.n_vocab, 41, 7);
        // The encode has to come first: the decoder's cross-attention reads its result, and a
        // decode without it is refused. The reference's encoder output is likewise computed once
        // and passed to each of its decodes.
        ASSERT_EQ(vomba_encode(ctx.get(), vomba_batch_get_one(prompt.data(), (int32_t) prompt.size())), 0);
        const std::vector<std::vector<double>> enc = ref.encode(prompt);

        // five decoder tokens in one batch, then four more one at a time
        std::vector<int32_t> dec = tokens_of(5, spec.n_vocab, 13, 3);
        test_batch first(seq_tokens(dec));
        ASSERT_EQ(vomba_decode(ctx.get(), first.batch), 0);
        const std::vector<std::vector<double>> want = ref.decode(enc, dec);
        for (size_t t = 0; t < dec.size(); ++t) {
            expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want[t], k_tol_gelu, "batch", t);
        }
        for (int step = 0; step < 4; ++step) {
            int32_t next = (int32_t) ((step * 29 + 11) % spec.n_vocab);
            // The position is the number of tokens decoded so far, read before the new one is
            // appended: 5, 6, 7 and 8 for the four steps. With a vocabulary of 256 the tokens are
            // 11, 40, 69 and 98.
            test_batch b(seq_tokens({ next }, (int32_t) dec.size()));
            ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
            dec.push_back(next);
            // The reference is given the whole sequence again and only its last row counts, so an
            // error in what the engine has cached from earlier steps shows up here. The index -1
            // asks for the last output.
            expect_row_near(vomba_get_logits_ith(ctx.get(), -1), ref.decode(enc, dec).back(), k_tol_gelu, "step",
                            dec.size() - 1);
        }
    }

    // the encoder alone gives its output as hidden states
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "t5encoder");
    t5(spec);
    // A t5encoder file that still holds decoder tensors is refused, hence the option that leaves
    // them out.
    spec.opt.t5_encoder_only = true;
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    EXPECT_FALSE(vomba_model_has_decoder(model.get()));
    context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_NONE, 1);
    ASSERT_NE(ctx, nullptr);
    const std::vector<int32_t> prompt = tokens_of(12, spec.n_vocab, 41, 7);
    test_batch b(seq_tokens(prompt));
    // The encoder alone is run with vomba_decode, like the other encoders here, and read back as
    // hidden states, not logits.
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    const std::vector<std::vector<double>> want = reference_t5(m).encode(prompt);
    for (size_t t = 0; t < prompt.size(); ++t) {
        expect_row_near(vomba_get_embeddings_ith(ctx.get(), (int32_t) t), want[t], k_tol_gelu, "t5encoder", t);
    }
}

// The relative buckets of a key at x seen from a query at y, both ways and only backwards.
TEST(arch_table, t5_buckets_by_distance) {
    struct bucket_case {
        int32_t      x, y;
        uint32_t     n_buckets;
        bool         bidirectional;
        int32_t      want;
        const char * why;
    };
    // Both ways, the 32 buckets split into 16 per direction, so 3 after is 16 + 3 = 19 and the far
    // ends are 15 and 31. One way, all 32 serve the keys before the query, exact up to 15, and a
    // key after it is clamped to distance 0.
    const bucket_case cases[] = {
        { 0, 0, 32, true, 0, "the query itself" },
        { 0, 3, 32, true, 3, "3 before: the exact bucket" },
        { 3, 0, 32, true, 19, "3 after: the upper half" },
        { 0, 200, 32, true, 15, "far before: the last bucket of the lower half" },
        { 200, 0, 32, true, 31, "far after: the last bucket of the upper half" },
        { 0, 8, 32, true, 8, "8 before: the first logarithmic bucket" },
        { 5, 0, 32, false, 0, "a key after the query counts as distance 0 one way" },
        { 0, 15, 32, false, 15, "15 before: still exact one way" },
        { 0, 16, 32, false, 16, "16 before: the first logarithmic bucket one way" },
        { 0, 1000, 32, false, 31, "far before one way: the last bucket" },
    };
    for (const bucket_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Checks the reference's own bucket function, with no model involved; the t5 comparisons
        // above are only as good as this function.
        EXPECT_EQ(reference_t5::bucket(c.x, c.y, c.n_buckets, c.bidirectional), c.want);
    }
}

// An encoder-decoder refuses with a message what it cannot do: a decoder step before any encode; and
// the encoder alone gives no logits.
TEST(arch_table, t5_refuses_what_it_cannot_give) {
    tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "t5");
    t5(spec);
    tiny_model m(spec);
    model_ptr model = load(m);
    ASSERT_NE(model, nullptr);
    {
        log_capture log;
        context_ptr ctx(vomba_init_from_model(model.get(), test_params(256, 1)));
        ASSERT_NE(ctx, nullptr);
        int32_t start = 0;
        EXPECT_NE(vomba_decode(ctx.get(), vomba_batch_get_one(&start, 1)), 0) << "decoding before any encode";
        EXPECT_TRUE(log.contains("call vomba_encode first")) << log.text;
    }

    tiny_model_spec enc_spec = tiny_model_spec_reference(ZARN_TYPE_F32, "t5encoder");
    t5(enc_spec);
    enc_spec.opt.t5_encoder_only = true;
    tiny_model enc(enc_spec);
    model_ptr enc_model = load(enc);
    ASSERT_NE(enc_model, nullptr);
    log_capture log;
    // The test parameters leave embeddings off, so the decode below counts as a request for
    // logits.
    context_ptr ctx(vomba_init_from_model(enc_model.get(), test_params(256, 1)));
    ASSERT_NE(ctx, nullptr);
    std::vector<int32_t> toks = tokens_of(6, enc_spec.n_vocab, 41, 7);
    EXPECT_NE(vomba_decode(ctx.get(), vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0)
        << "the encoder alone asked for logits";
    EXPECT_TRUE(log.contains("gives no logits")) << log.text;
}

TEST(arch_table, t5_files_with_faults_fail_to_load) {
    // The t5 spec has 2 encoder layers, so 3 decoder layers exceed them by one. The t5encoder case
    // omits t5_encoder_only, which leaves the decoder's tensors in the file; it names no message,
    // so only the refusal is checked.
    const load_fault_case cases[] = {
        { "t5", [](tiny_model_spec & s) { t5(s); s.opt.t5_n_dec = 3; }, "more decoder layers than encoder layers",
          "t5: 3 decoder layers, more than the 2 encoder layers" },
        { "t5", [](tiny_model_spec & s) {
              t5(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.relative_buckets_count").c_str());
              });
          }, "the bucket count is required", "key not found in model: t5.attention.relative_buckets_count" },
        { "t5", [](tiny_model_spec & s) {
              t5(s);
              s.skip = [](const std::string & name) { return name == "dec.blk.1.cross_attn_k.weight"; };
          }, "a cross-attention projection is required", "missing tensor 'dec.blk.1.cross_attn_k.weight'" },
        { "t5encoder", [](tiny_model_spec & s) { t5(s); }, "the encoder alone reads no decoder tensors", nullptr },
        { "t5", [](tiny_model_spec & s) { t5(s); s.opt.t5_buckets = 2; }, "too few buckets to bucket a distance",
          "t5: 2 relative position buckets, at least 4 are needed" },
        { "t5", [](tiny_model_spec & s) { t5(s); s.n_head_kv = 2; }, "fewer KV heads than heads: Q is as wide as K",
          "t5 needs as many KV heads as heads (2 KV heads, 4 heads)" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(c.message)) << log.text;
        }
    }
}

namespace {

void dream(tiny_model_spec & s) {
    s.opt.rope_type = 2;
}

// Adjacent pairs rotated; an attention-output bias and frequency factors in the file, never applied.
void llada(tiny_model_spec & s) {
    s.opt.rope_type            = 0;
    // This option and the next put extra data into the file that the model is to ignore. A match
    // with the reference shows that the engine loaded the file without applying either.
    s.opt.attn_out_bias_unused = true;
    s.opt.rope_freqs           = 2;
}

// Per-head Q/K norms, 2 of 4 SwiGLU experts of the file's expert width, weights as routed.
void llada_moe(tiny_model_spec & s) {
    s.opt.rope_type    = 2;
    s.opt.qk_norm      = true;
    s.n_expert         = 4;
    s.n_expert_used    = 2;
    s.opt.moe_unnormed = true;
    // Takes n_ff as it is at this call. A case that later shrinks the model with layers() has to
    // clear extra_kv and write the key again with 32, or the declared expert width would stay at
    // the old n_ff and no longer fit the tensors.
    kv_u32(s, "expert_feed_forward_length", s.n_ff);
}

// As llada-moe with each token's weights normalised to sum 1, and a tied head.
void rnd1(tiny_model_spec & s) {
    llada_moe(s);
    // Undoes a setting of llada_moe, so it must follow that call. With normalising on, two routed
    // weights of 0.3 and 0.1 become 0.75 and 0.25.
    s.opt.moe_unnormed = false;
    s.tied_output      = true;
}

// Sets the layer count that the size label depends on and narrows everything else, so that even 48
// layers stay cheap to compute with the reference.
void layers(tiny_model_spec & s, uint32_t n_layer) {
    s.n_layer = n_layer;
    s.n_embd  = 32;
    s.n_ff    = 32;
    s.n_vocab = 64;
}

} // namespace

// Diffusion steps: a sequence whose masked rows alone are outputs beside a second sequence with every
// row an output, in one batch; each output row's logits equal the reference's over its own sequence
// attending both ways.
TEST(arch_table, diffusion_logits_on_a_masked_sequence_equal_the_reference) {
    log_capture quiet;
    const arch_case cases[] = {
        { "dream", dream, "?B", "NeoX rotation, SwiGLU, own head" },
        { "dream", [](tiny_model_spec & s) { dream(s); s.tied_output = true; kv_bool(s, "attention.causal", true); },
          "?B", "a causal flag in the file is overridden; tied head" },
        { "dream", [](tiny_model_spec & s) { dream(s); layers(s, 28); }, "7B", "28 layers" },
        { "llada", llada, "?B", "adjacent pairs, file biases and factors not applied" },
        { "llada", [](tiny_model_spec & s) { llada(s); layers(s, 32); }, "8B", "32 layers" },
        { "llada-moe", llada_moe, "?B", "experts of the file's width, weights not normalised" },
        { "llada-moe", [](tiny_model_spec & s) {
              llada_moe(s);
              // Drops the expert width from the file; the next line doubles the declared
              // feed-forward width. Divided by the 2 experts used, 2 n_ff / 2 gives n_ff again,
              // the width the expert tensors really have.
              s.extra_kv = nullptr;
              kv_u32(s, "feed_forward_length", 2 * s.n_ff);
          }, "?B", "no expert width: the feed-forward width over the experts used" },
        { "llada-moe", [](tiny_model_spec & s) { llada_moe(s); layers(s, 16); s.extra_kv = nullptr; kv_u32(s, "expert_feed_forward_length", 32); },
          "A1.7B", "16 layers" },
        { "rnd1", rnd1, "?B", "weights normalised, tied head" },
        { "rnd1", [](tiny_model_spec & s) { rnd1(s); layers(s, 48); s.extra_kv = nullptr; kv_u32(s, "expert_feed_forward_length", 32); },
          "30B.A3B", "48 layers" },
    };
    for (const arch_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        char desc[128];
        vomba_model_desc(model.get(), desc, sizeof(desc));
        EXPECT_NE(std::string(desc).find(std::string(" ") + c.size + " "), std::string::npos) << desc;
        reference_forward ref(m);

        // Room for two sequences, and a micro-batch of 64 so that all 14 + 7 = 21 tokens run in
        // one pass: rows that attend both ways need their whole sequence present.
        vomba_context_params p = test_params(256, 2);
        p.n_batch  = 64;
        p.n_ubatch = 64;
        context_ptr ctx(vomba_init_from_model(model.get(), p));
        ASSERT_NE(ctx, nullptr);
        // the prompt's tail masked by token 3
        std::vector<int32_t> a = tokens_of(14, spec.n_vocab, 41, 7);
        // Tokens 8, 10 and 12 become masks, three of 14. No other entry of a is 3, which the
        // comparisons with 3 below depend on.
        for (size_t i = 8; i < a.size(); i += 2) {
            a[i] = 3;
        }
        const std::vector<int32_t> b = tokens_of(7, spec.n_vocab, 13, 5);
        std::vector<batch_token> toks = seq_tokens(a, 0, 0);
        for (size_t i = 0; i < toks.size(); ++i) {
            // Only masked rows are outputs in this sequence, so the batch asks for 3 + 7 = 10 rows
            // out of 21.
            toks[i].output = a[i] == 3;
        }
        for (const batch_token & t : seq_tokens(b, 0, 1)) {
            toks.push_back(t);
        }
        test_batch batch(toks);
        ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
        const std::vector<std::vector<double>> want_a = ref.logits(a, {}, false), want_b = ref.logits(b, {}, false);
        for (size_t t = 0; t < a.size(); ++t) {
            // Rows are fetched by their place in the batch, not by counting outputs: the first
            // masked row is 8, not 0. A token not marked as output has to give null instead of
            // some other token's row.
            if (a[t] == 3) {
                expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) t), want_a[t], k_tol, "masked row", t);
            } else {
                EXPECT_EQ(vomba_get_logits_ith(ctx.get(), (int32_t) t), nullptr) << "a row not asked for, token " << t;
            }
        }
        for (size_t t = 0; t < b.size(); ++t) {
            expect_row_near(vomba_get_logits_ith(ctx.get(), (int32_t) (a.size() + t)), want_b[t], k_tol, "sequence 1", t);
        }
    }
}

TEST(arch_table, diffusion_files_with_faults_fail_to_load) {
    const load_fault_case cases[] = {
        { "llada-moe", [](tiny_model_spec & s) { llada_moe(s); s.tied_output = true; }, "the head is required",
          "missing tensor 'output.weight'" },
        { "llada-moe", [](tiny_model_spec & s) {
              llada_moe(s);
              s.n_expert = s.n_expert_used = 0;
          }, "no experts", "n_expert must be > 0 for llada-moe" },
        { "rnd1", [](tiny_model_spec & s) {
              rnd1(s);
              s.n_expert = s.n_expert_used = 0;
          }, "no experts", "n_expert must be > 0 for QWEN3MOE" },
        { "dream", [](tiny_model_spec & s) { dream(s); s.opt.n_rot = 8; }, "a rotation narrower than the head",
          "invalid n_rot: 8, expected 16" },
        { "llada", [](tiny_model_spec & s) {
              llada(s);
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  vorf_remove_key(c, (p + "attention.layer_norm_rms_epsilon").c_str());
              });
          }, "the norm epsilon is required", "key not found in model: llada.attention.layer_norm_rms_epsilon" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
    }
}

namespace {

// Codes of 16 features into 32 channels in groups of 8, six position-network blocks, two ConvNeXt
// blocks of inner width 64, 24 values per frame.
void wavtokenizer(tiny_model_spec & s) {
    // The two kinds of block share these layer records, so 6 are enough for six position-network
    // and two ConvNeXt blocks. A file that declares only 4 is refused, as the fault table below
    // checks.
    s.n_layer      = 6;
    s.n_embd       = 16;
    s.n_ff         = 64;
    s.n_vocab      = 64;
    s.opt.wt_width = 32;
}

} // namespace

// Codes to frames: each code's output frame equals the reference's, with every frame seen by the
// position network's attention and the convolutions padded with zeros at both ends.
TEST(arch_table, wavtokenizer_frames_equal_the_reference) {
    log_capture quiet;
    struct wt_case {
        void (*set)(tiny_model_spec &);
        uint32_t     n_codes;
        const char * why;
    };
    const wt_case cases[] = {
        { wavtokenizer, 12, "residual, residual, attention, residual, residual and norm blocks, two ConvNeXt blocks" },
        { wavtokenizer, 1, "a single frame: the attention's one score weighs 1" },
        { [](tiny_model_spec & s) { wavtokenizer(s); s.opt.wt_posnet = 3; s.opt.wt_convnext = 4; s.opt.wt_groups = 2; },
          9, "three position-network blocks, four ConvNeXt blocks, 2 groups" },
    };
    for (const wt_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, "wavtokenizer-dec");
        c.set(spec);
        tiny_model m(spec);
        model_ptr model = load(m);
        ASSERT_NE(model, nullptr);
        // A frame is 24 values wide while a code has 16 features, so the model must report its own
        // output width and not n_embd.
        EXPECT_EQ(vomba_model_n_embd_out(model.get()), (int32_t) spec.opt.wt_out);
        context_ptr ctx = encoder_ctx(model.get(), VOMBA_POOLING_TYPE_NONE, 1);
        ASSERT_NE(ctx, nullptr);
        // Codes go in as ordinary tokens at consecutive positions: with a vocabulary of 64 they
        // begin 3, 32, 61, 26, the fourth being 90 - 64.
        const std::vector<int32_t> codes = tokens_of(c.n_codes, spec.n_vocab, 29, 3);
        test_batch b(seq_tokens(codes));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        // The reference takes all codes at once, since attention and convolutions let a frame
        // depend on its neighbours; frames cannot be checked one code at a time.
        const std::vector<std::vector<double>> want = reference_wavtokenizer(m).decode(codes);
        for (size_t t = 0; t < codes.size(); ++t) {
            expect_row_near(vomba_get_embeddings_ith(ctx.get(), (int32_t) t), want[t], k_tol_gelu, "frame", t);
        }
    }
}

TEST(arch_table, wavtokenizer_files_with_faults_fail_to_load) {
    // In the first case 32 channels over 5 groups leave 2 over. The other three keep the tensors
    // of a working file and change one header number: a seventh position-network block, 4 layer
    // records for 6 blocks, and a ConvNeXt width of 16 beside 32.
    const load_fault_case cases[] = {
        { "wavtokenizer-dec", [](tiny_model_spec & s) { wavtokenizer(s); s.opt.wt_groups = 5; },
          "channels that do not split into the groups", "wavtokenizer-dec: 32 channels do not split into 5 groups" },
        { "wavtokenizer-dec", [](tiny_model_spec & s) { wavtokenizer(s); kv_u32(s, "posnet.block_count", 7); },
          "a seventh position-network block", "unknown posnet layer" },
        { "wavtokenizer-dec", [](tiny_model_spec & s) { wavtokenizer(s); kv_u32(s, "block_count", 4); },
          "fewer layer records than blocks", "wavtokenizer-dec: 4 layer records for 6 position-network and 2 ConvNeXt blocks" },
        { "wavtokenizer-dec", [](tiny_model_spec & s) { wavtokenizer(s); kv_u32(s, "convnext.embedding_length", 16); },
          "the ConvNeXt width differs from the position network's",
          "wavtokenizer-dec: position-network width 32 differs from the ConvNeXt width 16" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.arch << ": " << c.why);
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load(m), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
    }
}
