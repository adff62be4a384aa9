// The draft heads as models: a tiny "eagle3" file loaded, its encoder and decoder run on their own
// context (with a target context as companion where the draft borrows the target's embedding and
// head) and compared with the fixture kit's reference; files and contexts it must refuse.

#include "arch-table.h"
#include "fixtures/context-fixture.h"
#include "fixtures/reference-forward.h"
#include "fixtures/zarn-abort.h"

#include "vomba.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// A model has to go back through vomba_model_free, so the smart pointer carries this deleter
// instead of a plain delete. The tests declare a model before the contexts built on it; locals die
// in reverse order, so the contexts are released first.
struct model_free {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
using model_ptr = std::unique_ptr<vomba_model, model_free>;

// Writes the model to a temporary file, loads it and deletes the file at once. The process id in
// the name keeps parallel test processes apart, but every call in one process uses the same path,
// so two calls must not overlap.
model_ptr load_model(const tiny_model & m) {
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vomba-draft-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        // A failed write gives null just as a refused load does, which is why the fault tests also
        // look for the loader's message.
        return nullptr;
    }
    model_ptr model(vomba_model_load_from_file(path.c_str(), vomba_model_default_params()));
    std::remove(path.c_str());
    return model;
}

// One layer of width 64 over target states of width 48 (rows of 144).
tiny_model_spec eagle3_spec() {
    tiny_model_spec s = tiny_model_spec_reference(ZARN_TYPE_F32, "eagle3");
    s.n_layer = 1;
    s.opt.eagle3_target_hidden = 48;
    return s;
}

// Deterministic input without a random generator: entry i of row t is sin(phase + 0.37 (131 t +
// i)) times 0.8, so the values stay within 0.8 of zero. For phase 0, row 1 starts at sin(48.47) x
// 0.8, about -0.78.
std::vector<std::vector<double>> rows_of(size_t n, size_t width, double phase) {
    std::vector<std::vector<double>> rows(n);
    for (size_t t = 0; t < n; ++t) {
        for (size_t i = 0; i < width; ++i) {
            // Rounded to float before being widened again, so the double reference and the float
            // engine start from exactly the same value and the tolerance covers the computation
            // alone.
            rows[t].push_back((double) (float) (std::sin(phase + 0.37 * (double) (t * 131 + i)) * 0.8));
        }
    }
    return rows;
}

// A batch of tokens at 0, 1, ... with one input row each, every token an output.
struct token_row_batch {
    // Needs one row per token, all of the same width, since the rows are laid end to end with
    // nothing to mark where one stops. The batch is filled last because it borrows pointers into
    // the member vectors; resizing one of them afterwards, or copying the object, would leave
    // those pointers on other storage.
    token_row_batch(const std::vector<int32_t> & toks, const std::vector<std::vector<double>> & rows) : tokens(toks) {
        const size_t n = toks.size();
        for (const auto & r : rows) {
            embd.insert(embd.end(), r.begin(), r.end());
        }
        for (size_t t = 0; t < n; ++t) {
            pos.push_back((int32_t) t);
        }
        n_seq.assign(n, 1);
        seq0.assign(n, 0);
        for (size_t t = 0; t < n; ++t) {
            // seq0 already has its final size here, so the address of each element stays good;
            // growing it in the same loop could move the elements.
            seqs.push_back(&seq0[t]);
        }
        outputs.assign(n, 1);
        batch.n_tokens = (int32_t) n;
        batch.token    = tokens.data();
        batch.embd     = embd.data();
        batch.pos      = pos.data();
        batch.n_seq_id = n_seq.data();
        batch.seq_id   = seqs.data();
        batch.logits   = outputs.data();
    }
    std::vector<int32_t> tokens, pos, n_seq, seq0;
    std::vector<float> embd;
    std::vector<int32_t *> seqs;
    std::vector<int8_t> outputs;
    vomba_batch batch = {};
};

// The allowance is relative to the row's largest finite expected value, but never below 2e-5: a
// row peaking at 12 may differ by 2.4e-4, one peaking at 0.3 by 2e-5. A failed ASSERT leaves only
// this helper, so the calling test goes on to its next row.
void expect_near_rows(const float * got, const std::vector<double> & want, const char * what, size_t t) {
    double scale = 1.0;
    for (double v : want) {
        // An infinite entry would make the scale, and with it the tolerance, infinite, and every
        // finite entry would then pass.
        if (std::isfinite(v)) {
            scale = std::max(scale, std::fabs(v));
        }
    }
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isinf(want[i])) {
            ASSERT_TRUE(std::isinf(got[i]) && got[i] < 0) << what << " token " << t << " entry " << i << ": " << got[i];
        } else {
            ASSERT_NEAR(got[i], want[i], 2e-5 * scale) << what << " token " << t << " entry " << i;
        }
    }
}

struct eagle3_case {
    std::function<void(tiny_model_spec &)> set;
    const char *                           why;
};

} // namespace

// One target context serves all cases, while the draft file, model, context and reference are
// rebuilt for each. The encoder's rows are compared first and then fed to the decoder of both
// engine and reference, so an encoder rounding error is not counted again in the logits.
TEST(arch_table_eagle3, encoder_and_decoder_equal_the_reference) {
    log_capture quiet;
    const eagle3_case cases[] = {
        { [](tiny_model_spec &) {}, "own embedding and head, the target's vocabulary" },
        { [](tiny_model_spec & s) { s.opt.eagle3_n_draft = 32; }, "a map of 32 draft tokens over 256: 224 at -inf" },
        { [](tiny_model_spec & s) { s.opt.eagle3_norm_before_fc = true; }, "the encoder normalises its rows first" },
        { [](tiny_model_spec & s) { s.opt.eagle3_norm_before_residual = true; }, "the residual is the normalised row" },
        { [](tiny_model_spec & s) { s.opt.eagle3_own_head = false; }, "embedding and head borrowed from the target" },
    };
    tiny_model_spec tspec = tiny_model_spec_reference(ZARN_TYPE_F32, "vomba");
    tiny_model target_file(tspec);
    model_ptr target = load_model(target_file);
    ASSERT_NE(target, nullptr);
    context_ptr target_ctx(vomba_init_from_model(target.get(), test_params()));
    ASSERT_NE(target_ctx, nullptr);

    for (const eagle3_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec = eagle3_spec();
        c.set(spec);
        tiny_model file(spec);
        model_ptr draft = load_model(file);
        ASSERT_NE(draft, nullptr) << quiet.text;
        ASSERT_EQ(vomba_model_target_layer_ids_n(draft.get()), 3u);
        EXPECT_EQ(vomba_model_target_layer_ids(draft.get())[2], 3);
        // The reference gets the target's file only when the draft has no embedding and head of
        // its own, so a case that should use its own weights cannot fall back on the target's.
        reference_eagle3 ref(file, spec.opt.eagle3_own_head ? nullptr : &target_file);

        vomba_context_params p = test_params();
        p.n_batch   = 64;
        p.n_ubatch  = 64;
        p.ctx_other = target_ctx.get();
        context_ptr ctx(vomba_init_from_model(draft.get(), p));
        ASSERT_NE(ctx, nullptr);
        // Must come before the encode and decode calls, whose extra rows are read below with
        // vomba_get_embeddings_nextn_ith.
        vomba_set_embeddings_nextn(ctx.get(), true, false);

        // the encoder: target rows in, draft rows out
        const size_t n = 8;
        const auto enc_in = rows_of(n, 3 * spec.opt.eagle3_target_hidden, 0.0);
        std::vector<float> flat;
        for (const auto & r : enc_in) {
            flat.insert(flat.end(), r.begin(), r.end());
        }
        vomba_batch eb = {};
        eb.n_tokens = (int32_t) n;
        eb.embd     = flat.data();
        ASSERT_EQ(vomba_encode(ctx.get(), eb), 0);
        const auto enc_want = ref.encode(enc_in);
        std::vector<std::vector<double>> g(n);
        for (size_t t = 0; t < n; ++t) {
            const float * row = vomba_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
            ASSERT_NE(row, nullptr);
            expect_near_rows(row, enc_want[t], "encoder", t);
            // The same getter later returns the decoder's rows, so the encoder's are copied out
            // before vomba_decode runs. Widening float to double loses nothing, and neither does
            // the narrowing back in token_row_batch.
            g[t].assign(row, row + spec.n_embd);
        }

        // the decoder over tokens and the encoder's rows
        const std::vector<int32_t> toks = { 5, 17, 42, 9, 200, 3, 77, 128 };
        token_row_batch db(toks, g);
        ASSERT_EQ(vomba_decode(ctx.get(), db.batch), 0);
        std::vector<std::vector<double>> prenorm;
        const auto want = ref.decode(toks, g, &prenorm);
        for (size_t t = 0; t < n; ++t) {
            const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
            expect_near_rows(l, want[t], "logits", t);
            if (spec.opt.eagle3_n_draft > 0) {
                // The row comparison would also pass if engine and reference shared a mistake in
                // the map. This count is checked against the vocabulary instead: 256 - 32 = 224
                // entries have no draft token.
                size_t n_inf = 0;
                for (uint32_t i = 0; i < spec.n_vocab; ++i) {
                    n_inf += std::isinf(l[i]) ? 1 : 0;
                }
                EXPECT_EQ(n_inf, spec.n_vocab - spec.opt.eagle3_n_draft);
            }
            expect_near_rows(vomba_get_embeddings_nextn_ith(ctx.get(), (int32_t) t), prenorm[t], "prenorm", t);
        }
    }
}

// Every case replaces the whole spec with eagle3_spec() before adding its fault, because the loop
// hands it a default one. The assignment must come first: done later, it would wipe out the key
// edits or the tensor filter.
TEST(arch_table_eagle3, faulty_files_fail_to_load) {
    const load_fault_case cases[] = {
        { "eagle3", [](tiny_model_spec & s) {
              s = eagle3_spec();
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "target_layers").c_str()); });
          }, "no target layers", "EAGLE3 model requires 'extract_layers' in VORF metadata" },
        { "eagle3", [](tiny_model_spec & s) {
              s = eagle3_spec();
              add_kv(s, [](vorf_context * c, const std::string & p) {
                  const int32_t two[2] = { 1, 2 };
                  vorf_set_arr_data(c, (p + "target_layers").c_str(), VORF_TYPE_INT32, two, 2);
              });
          }, "two target layers", "EAGLE3 requires exactly 3 entries in 'extract_layers'" },
        { "eagle3", [](tiny_model_spec & s) {
              s = eagle3_spec();
              s.opt.eagle3_norm_before_fc = true;
              s.skip = [](const std::string & name) { return name == "enc.output_norm.weight"; };
          }, "the encoder norm the keys ask for", "missing tensor 'enc.output_norm.weight'" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec;
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load_model(m), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
    }
}

// A map value names a logits row: one past the vocabulary is refused at load, not written past the row.
TEST(arch_table_eagle3, a_map_value_outside_the_vocabulary_fails_the_load) {
    tiny_model_spec spec = eagle3_spec();
    spec.opt.eagle3_n_draft = 32;
    spec.skip = [](const std::string & name) { return name == "d2t"; };
    tiny_model mb(spec);
    std::vector<int64_t> map(32, 1);
    // Valid token ids run from 0 to 255, so 256 is the first value outside. It sits in the last of
    // the 32 entries, so a check that stops early would miss it; the repeated 1s before it are not
    // what the message names.
    map[31] = 256;
    std::vector<uint8_t> raw(map.size() * sizeof(int64_t));
    memcpy(raw.data(), map.data(), raw.size());
    mb.add_tensor("d2t", ZARN_TYPE_I64, { 32 }, raw);
    log_capture log;
    EXPECT_EQ(load_model(mb), nullptr);
    EXPECT_TRUE(log.contains("d2t[31] = 256 lies outside the vocabulary of 256 tokens")) << log.text;
}

// Loading succeeds because the model alone does not need the target; only building a context does,
// and test_params() names no companion here.
TEST(arch_table_eagle3, a_draft_without_its_head_needs_the_companion_context) {
    tiny_model_spec spec = eagle3_spec();
    spec.opt.eagle3_own_head = false;
    tiny_model m(spec);
    model_ptr draft = load_model(m);
    ASSERT_NE(draft, nullptr);
    log_capture log;
    context_ptr ctx(vomba_init_from_model(draft.get(), test_params()));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains("eagle3 requires ctx_other to be set")) << log.text;
}

// The file loads, and the refusal may come either when the context is created or at the first
// decode. The test accepts both places but insists on the message.
TEST(arch_table_eagle3, a_decoder_of_two_layers_is_refused_with_the_check) {
    tiny_model_spec spec = eagle3_spec();
    spec.n_layer = 2;
    tiny_model m(spec);
    model_ptr draft = load_model(m);
    ASSERT_NE(draft, nullptr);
    log_capture log;
    context_ptr ctx(vomba_init_from_model(draft.get(), test_params()));
    if (ctx != nullptr) {
        const std::vector<int32_t> toks = { 1, 2 };
        token_row_batch b(toks, rows_of(2, spec.n_embd, 1.0));
        EXPECT_NE(vomba_decode(ctx.get(), b.batch), 0);
    }
    EXPECT_TRUE(log.contains("n_layer == 1")) << log.text;
}


// The prompt is decoded by the target only; the draft then decodes two tokens whose queries read
// the target's cached keys and values. The reference gets its keys and values from
// reference_forward, computed once per target and reused for both window patterns.
TEST(arch_table_gemma4_assistant, queries_over_the_target_cache_equal_the_reference) {
    struct target_case {
        tiny_model_spec (*spec)();
        const char *    why;
    };
    const target_case targets[] = {
        { tiny_model_spec_assistant_target, "a Gemma 3 target: its last two layers' own caches" },
        { tiny_model_spec_assistant_target_gemma4,
          "a gemma4 target whose last two layers read the caches of layers 0 and 1" },
    };
    const std::vector<std::vector<uint32_t>> patterns = {
        { 1, 1, 1, 0 }, // only layer 3 reads the full layer and rotates with the factors
        { 0, 1, 0, 1 }, // layers 0 and 2 share the factors
    };
    log_capture quiet;
    for (const target_case & tc : targets) {
        SCOPED_TRACE(tc.why);
        tiny_model target_file(tc.spec());
        model_ptr target = load_model(target_file);
        ASSERT_NE(target, nullptr) << quiet.text;
        reference_forward tref(target_file);
        const std::vector<int32_t> prompt = { 3, 44, 91, 7, 150, 201, 12, 60, 99, 5, 180, 33 };
        std::vector<std::vector<std::vector<double>>> k, v;
        tref.keys_values(prompt, k, v);

        for (const auto & swa : patterns) {
            SCOPED_TRACE(testing::Message() << "windows " << swa[0] << swa[1] << swa[2] << swa[3]);
            tiny_model file(tiny_model_spec_assistant(swa));
            model_ptr draft = load_model(file);
            ASSERT_NE(draft, nullptr) << quiet.text;

            context_ptr tctx(vomba_init_from_model(target.get(), test_params()));
            ASSERT_NE(tctx, nullptr);
            test_batch tb(seq_tokens(prompt));
            ASSERT_EQ(vomba_decode(tctx.get(), tb.batch), 0);

            vomba_context_params p = test_params();
            p.ctx_other = tctx.get();
            context_ptr ctx(vomba_init_from_model(draft.get(), p));
            ASSERT_NE(ctx, nullptr) << quiet.text;
            vomba_set_embeddings_nextn(ctx.get(), true, false);

            // two drafted tokens after the prompt, each with a row of the target width
            const std::vector<int32_t> toks = { 17, 230 };
            const auto rows = rows_of(2, 64, 2.0);
            token_row_batch db(toks, rows);
            // The prompt fills positions 0 to 11, so the drafted tokens sit at 12 and 13 rather
            // than at the 0 and 1 set by the constructor. The pointer is taken again because
            // assigning to the vector may move its storage.
            db.pos = { 12, 13 };
            db.batch.pos = db.pos.data();
            ASSERT_EQ(vomba_decode(ctx.get(), db.batch), 0) << quiet.text;

            reference_assistant ref(file, target_file, 5);
            std::vector<std::vector<double>> want, h_want;
            ref.decode(toks, rows, db.pos, k, v, want, h_want);
            for (size_t t = 0; t < toks.size(); ++t) {
                // Largest absolute expected logit, at least 1: a row peaking at 20 allows 0.02 per
                // entry. The hidden rows below are instead scaled entry by entry.
                double scale = 1.0;
                for (double x : want[t]) {
                    scale = std::max(scale, std::fabs(x));
                }
                const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) t);
                for (size_t i = 0; i < want[t].size(); ++i) {
                    // GELU through the half-precision table, as in the table test
                    ASSERT_NEAR(l[i], want[t][i], 1e-3 * scale) << "token " << t << " logit " << i;
                }
                const float * h = vomba_get_embeddings_nextn_ith(ctx.get(), (int32_t) t);
                ASSERT_NE(h, nullptr);
                for (size_t i = 0; i < h_want[t].size(); ++i) {
                    ASSERT_NEAR(h[i], h_want[t][i], 1e-3 * std::max(1.0, std::fabs(h_want[t][i]))) << "token " << t << " row " << i;
                }
            }
        }
    }
}

// Each case starts from a whole assistant spec and then changes or removes one header key while
// the tensors stay as they were; the loader is expected to state the rule that key breaks.
TEST(arch_table_gemma4_assistant, faulty_files_fail_to_load) {
    const load_fault_case cases[] = {
        { "gemma4-assistant", [](tiny_model_spec & s) {
              s = tiny_model_spec_assistant({ 1, 1, 1, 0 });
              add_kv(s, [](vorf_context * c, const std::string & p) { vorf_remove_key(c, (p + "nextn_predict_layers").c_str()); });
          }, "no next-token-prediction layer count",
          "hparams.n_layer_nextn == hparams.n_layer_all && \"n_layer_nextn must be == n_layer_impl\"" },
        { "gemma4-assistant", [](tiny_model_spec & s) {
              s = tiny_model_spec_assistant({ 1, 1, 1, 0 });
              kv_u32(s, "embedding_length_out", 32);
          }, "the output width equal to the width",
          "Gemma 4 assistant requires embedding_length_out to carry the target hidden size" },
        { "gemma4-assistant", [](tiny_model_spec & s) {
              s = tiny_model_spec_assistant({ 0, 1, 1, 1 });
              kv_u32(s, "attention.value_length_swa", 8);
          }, "window key and value heads of two sizes", "Gemma 4 assistant requires n_embd_head_k_swa == n_embd_head_v_swa" },
    };
    for (const load_fault_case & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec;
        c.set(spec);
        tiny_model m(spec);
        log_capture log;
        EXPECT_EQ(load_model(m), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
    }
}

TEST(arch_table_gemma4_assistant, a_context_without_the_target_is_refused) {
    tiny_model m(tiny_model_spec_assistant({ 1, 1, 1, 0 }));
    model_ptr draft = load_model(m);
    ASSERT_NE(draft, nullptr);
    log_capture log;
    context_ptr ctx(vomba_init_from_model(draft.get(), test_params()));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_TRUE(log.contains("gemma4-assistant requires ctx_other to be set")) << log.text;
}

// The draft context shares the target cache's cells: creating it must not empty them.
TEST(arch_table_gemma4_assistant, creating_the_draft_context_keeps_the_target_cache) {
    log_capture quiet;
    tiny_model target_file(tiny_model_spec_assistant_target());
    model_ptr target = load_model(target_file);
    ASSERT_NE(target, nullptr);
    tiny_model file(tiny_model_spec_assistant({ 1, 1, 1, 0 }));
    model_ptr draft = load_model(file);
    ASSERT_NE(draft, nullptr);

    context_ptr tctx(vomba_init_from_model(target.get(), test_params()));
    ASSERT_NE(tctx, nullptr);
    const std::vector<int32_t> prompt = { 3, 44, 91, 7, 150, 201 };
    test_batch tb(seq_tokens(prompt));
    ASSERT_EQ(vomba_decode(tctx.get(), tb.batch), 0);

    vomba_context_params p = test_params();
    p.ctx_other = tctx.get();
    // Created between two decodes of the target, this context is otherwise unused; its creation is
    // the event under test.
    context_ptr ctx(vomba_init_from_model(draft.get(), p));
    ASSERT_NE(ctx, nullptr);

    int32_t next = 77;
    // The next token continues at position 6, directly after the prompt, and sees the first six
    // only through the cache.
    test_batch nb(seq_tokens({ next }, (int32_t) prompt.size()));
    ASSERT_EQ(vomba_decode(tctx.get(), nb.batch), 0);
    std::vector<int32_t> all = prompt;
    all.push_back(next);
    // The reference runs all seven tokens from scratch. Had the cells been emptied, the target
    // would have seen token 77 alone and its logits would differ.
    const std::vector<double> want = reference_forward(target_file).logits(all).back();
    const float * got = vomba_get_logits_ith(tctx.get(), -1);
    double scale = 1.0;
    for (double x : want) {
        scale = std::max(scale, std::fabs(x));
    }
    for (size_t i = 0; i < want.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], 1e-3 * scale) << "logit " << i;
    }
}
