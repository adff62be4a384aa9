// The multimodal context over a tiny text model: chunks of a prompt with images, their counts and
// positions, and a prompt with two images decoded through the helpers against the same embeddings
// fed by hand.

#include "context-fixture.h"
#include "mtmd-helper.h"
#include "mtmd-impl.h"
#include "reference-forward.h"
#include "tiny-model.h"
#include "tiny-projector.h"
#include "vocab-fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <unistd.h>

namespace {

// The process id keeps test processes running side by side apart, and the tag separates files
// within one process. Two live objects with the same tag would share a file.
std::string temp_path(const std::string & tag) {
    return testing::TempDir() + "mtmd-ctx-" + tag + "-" + std::to_string(getpid()) + ".vorf";
}

// A width-32 decoder with a byte-level vocabulary and the image markers the projectors name.
struct text_model_files {
    // Kept after the file is written, because the tests read its weights to build token embeddings
    // and to run the reference decoder.
    std::unique_ptr<tiny_model> file;
    std::string                 path;

    // Builds the vocabulary first, since the model's n_vocab is its size, then the model around
    // it, and writes both to one file. A failed write is only recorded; the tests then stop at
    // their checks for a null model or context.
    explicit text_model_files(const std::string & arch = "vomba",
                              const std::function<void(tiny_model_spec &)> & tweak = nullptr,
                              const std::string & tag = "text")
        : path(temp_path(tag)) {
        vocab_fixture vf;
        vf.model = "gpt2";
        vocab_fixture_add_byte_level(vf);
        // The markers become tokens of their own, so that lookup_token can find them and an
        // image's begin or end marker is one id rather than a run of bytes.
        for (const char * t : { "<s>", "[IMG_END]", "<start_of_image>", "<end_of_image>", "<fake_token_around_image>",
                                "<global-img>", "\n\n", "<|vision_start|>", "<|vision_end|>", "<|audio_bos|>",
                                "<|audio_eos|>" }) {
            vf.add(t, 3);
        }
        vorf_context *  vctx = vocab_fixture_write(vf);
        tiny_model_spec spec;
        spec.arch     = arch;
        spec.n_vocab  = (uint32_t) vf.tokens.size();
        // The tweak runs after arch and n_vocab are set and can change them. An extra_kv set by it
        // would be lost, because that field is assigned next.
        if (tweak) {
            tweak(spec);
        }
        spec.extra_kv = [vctx, arch](vorf_context * c) {
            // All the vocabulary's pairs are taken over first and the architecture is written
            // after them, so this value is the one that stays.
            vorf_set_kv(c, vctx);
            vorf_set_val_str(c, "general.architecture", arch.c_str());
        };
        file = std::make_unique<tiny_model>(spec);
        // The lambda in spec holds vctx as a bare pointer. It may be freed only now that the
        // model, and with it the metadata, has been built.
        vorf_free(vctx);
        EXPECT_TRUE(file->write(path));
    }
    ~text_model_files() { std::remove(path.c_str()); }
};

// These deleters let unique_ptr release the C handles, also when an ASSERT leaves a test early.
// unique_ptr does not call them for a null handle, so a failed load needs no special case.
struct model_deleter {
    void operator()(vomba_model * m) const { vomba_model_free(m); }
};
struct mtmd_deleter {
    void operator()(mtmd_context * c) const { mtmd_free(c); }
};
struct chunks_deleter {
    void operator()(mtmd_input_chunks * c) const { mtmd_input_chunks_free(c); }
};
struct bitmap_deleter {
    void operator()(mtmd_bitmap * b) const { mtmd_bitmap_free(b); }
};
using bitmap_ptr = std::unique_ptr<mtmd_bitmap, bitmap_deleter>;

// An RGB picture of nx * ny * 3 noise bytes. The standard fixes the output of mt19937, so a seed
// gives the same picture on any platform.
bitmap_ptr random_bitmap(uint32_t nx, uint32_t ny, uint32_t seed) {
    std::mt19937               rng(seed);
    std::vector<unsigned char> px((size_t) nx * ny * 3);
    for (unsigned char & p : px) {
        p = (unsigned char) (rng() & 255);
    }
    return bitmap_ptr(mtmd_bitmap_init(nx, ny, px.data()));
}

// The contexts in these tests start from these parameters, on the CPU with two threads, so the
// numbers compared do not depend on a graphics device.
mtmd_context_params ctx_cpu_params() {
    mtmd_context_params p = mtmd_context_params_default();
    p.use_gpu             = false;
    p.n_threads           = 2;
    return p;
}

// A text model and a projector written to disk and loaded together. Members are destroyed in
// reverse order, so mctx goes before the model it was created with, and the text file is removed
// last.
struct loaded {
    text_model_files                            text;
    std::unique_ptr<vomba_model, model_deleter> model;
    // The tag is fixed, so only one loaded object may be alive at a time in a process; a second
    // would write over the first one's files.
    std::string                                 proj_path = temp_path("proj");
    std::unique_ptr<tiny_projector>             proj;
    std::unique_ptr<mtmd_context, mtmd_deleter> mctx;

    explicit loaded(const std::string & type, const std::string & arch = "vomba",
                    const std::function<void(tiny_model_spec &)> & tweak = nullptr,
                    const std::function<void(tiny_projector_spec &)> & proj_tweak = nullptr)
        : text(arch, tweak) {
        // A failed load leaves a null pointer instead of throwing, so tests check mctx, and some
        // of them model too, before going on.
        model.reset(vomba_model_load_from_file(text.path.c_str(), vomba_model_default_params()));
        tiny_projector_spec ps;
        ps.proj     = type;
        // 32 is the width of the text model. The projector's output must have it, or creating the
        // context fails, as the width test below shows.
        ps.n_mmproj = 32;
        if (proj_tweak) {
            proj_tweak(ps);
        }
        proj        = std::make_unique<tiny_projector>(ps);
        EXPECT_TRUE(proj->write(proj_path));
        mtmd_context_params p = ctx_cpu_params();
        mctx.reset(mtmd_init_from_file(proj_path.c_str(), model.get(), &p));
    }
    ~loaded() { std::remove(proj_path.c_str()); }
};

// The same prompt is decoded three ways: through the helpers, as one batch of embeddings built by
// hand, and by a reference decoder in double precision. The last token's logits must agree.
TEST(mtmd_context, two_images_decode_as_their_embeddings_fed_by_hand) {
    loaded l("pixtral");
    ASSERT_NE(l.model, nullptr);
    ASSERT_NE(l.mctx, nullptr);
    EXPECT_TRUE(mtmd_support_vision(l.mctx.get()));
    EXPECT_FALSE(mtmd_decode_use_mrope(l.mctx.get()));

    // Two different sizes, so the images have different token counts and mixing them up would
    // show.
    bitmap_ptr a = random_bitmap(40, 30, 1), b = random_bitmap(20, 36, 2);
    const mtmd_bitmap * bitmaps[] = { a.get(), b.get() };
    const std::string   prompt    = std::string("look ") + mtmd_default_marker() + " and" + mtmd_default_marker() + " end";
    mtmd_input_text     text{ prompt.c_str(), prompt.size(), true, true };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 2), 0);

    // text, image, text (end marker and " and"), image, text (end marker and " end")
    ASSERT_EQ(mtmd_input_chunks_size(chunks.get()), 5u);
    const mtmd_input_chunk_type want_types[] = { MTMD_INPUT_CHUNK_TYPE_TEXT, MTMD_INPUT_CHUNK_TYPE_IMAGE,
                                                 MTMD_INPUT_CHUNK_TYPE_TEXT, MTMD_INPUT_CHUNK_TYPE_IMAGE,
                                                 MTMD_INPUT_CHUNK_TYPE_TEXT };
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(mtmd_input_chunk_get_type(mtmd_input_chunks_get(chunks.get(), i)), want_types[i]) << i;
    }
    // The expected id is looked up by its text, so the check does not depend on where the
    // vocabulary placed it.
    const vomba_token img_end = l.mctx->lookup_token("[IMG_END]");
    size_t            n_mid   = 0;
    const vomba_token * mid   = mtmd_input_chunk_get_tokens_text(mtmd_input_chunks_get(chunks.get(), 2), &n_mid);
    ASSERT_GT(n_mid, 0u);
    EXPECT_EQ(mid[0], img_end) << "the end marker opens the text after an image";
    // 40 x 30 grows to 64 x 48 (the pixel budget's minimum): 4 x 3 merged patches and two row breaks
    EXPECT_EQ(mtmd_input_chunk_get_n_tokens(mtmd_input_chunks_get(chunks.get(), 1)), 14u);
    EXPECT_STREQ(mtmd_input_chunk_get_id(mtmd_input_chunks_get(chunks.get(), 1)), "");

    // through the helpers, in pieces of 5 embeddings
    vomba_context_params cp = test_params(128);
    context_ptr          lctx(vomba_init_from_model(l.model.get(), cp));
    ASSERT_NE(lctx, nullptr);
    vomba_pos n_past = 0;
    // A piece size of 5 splits the first image's 14 embeddings into 5, 5 and 4, so positions have
    // to carry on correctly from piece to piece. Decoding starts at position 0.
    ASSERT_EQ(mtmd_helper_eval_chunks(l.mctx.get(), lctx.get(), chunks.get(), 0, 0, 5, true, &n_past), 0);
    EXPECT_EQ(n_past, (vomba_pos) mtmd_helper_get_n_pos(chunks.get()));
    const int32_t      n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(l.model.get()));
    // Copied out of the context, where index -1 means the last output. Only the final token's
    // logits are needed for the comparison.
    std::vector<float> via_helpers(vomba_get_logits_ith(lctx.get(), -1), vomba_get_logits_ith(lctx.get(), -1) + n_vocab);

    // by hand: every chunk's rows (token embeddings for text, the encoder's output for images) in one batch
    const std::vector<float>         tok_embd = l.text.file->values("token_embd.weight");
    const int                        E        = 32;
    std::vector<std::vector<double>> rows;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
            size_t              n  = 0;
            const vomba_token * ts = mtmd_input_chunk_get_tokens_text(c, &n);
            for (size_t k = 0; k < n; k++) {
                rows.emplace_back(tok_embd.begin() + (size_t) ts[k] * E, tok_embd.begin() + (size_t) (ts[k] + 1) * E);
            }
        } else {
            // The chunk has to be encoded before its output is fetched. The rows are copied at
            // once, because the next chunk's encoding replaces that output.
            ASSERT_EQ(mtmd_encode_chunk(l.mctx.get(), c), 0);
            const float * e = mtmd_get_output_embd(l.mctx.get());
            for (size_t k = 0; k < mtmd_input_chunk_get_n_tokens(c); k++) {
                rows.emplace_back(e + k * E, e + (k + 1) * E);
            }
        }
    }
    context_ptr        lctx2(vomba_init_from_model(l.model.get(), cp));
    // A non-zero second argument makes a batch of embeddings instead of token ids, with room for
    // all the rows at once.
    vomba_batch        batch = vomba_batch_init((int32_t) rows.size(), E, 1);
    for (size_t k = 0; k < rows.size(); k++) {
        for (int e = 0; e < E; e++) {
            batch.embd[k * E + e] = (float) rows[k][e];
        }
        // This projector uses plain positions, so text and image rows are simply numbered through
        // from 0.
        batch.pos[k]       = (vomba_pos) k;
        batch.n_seq_id[k]  = 1;
        batch.seq_id[k][0] = 0;
        // Only the last row asks for logits, which matches what the helpers were told to do.
        batch.logits[k]    = k + 1 == rows.size();
    }
    // The count is set by hand after filling; vomba_decode reads as many rows as it says.
    batch.n_tokens = (int32_t) rows.size();
    ASSERT_EQ(vomba_decode(lctx2.get(), batch), 0);
    vomba_batch_free(batch);
    const float * by_hand = vomba_get_logits_ith(lctx2.get(), -1);
    // the same f32 rows in another split: sums differ only in their order
    double worst = 0.0, scale = 0.0;
    // The bound is relative to the largest logit, with 1 added so that it does not shrink to
    // nothing when the logits are small.
    for (int v = 0; v < n_vocab; v++) {
        worst = std::max(worst, (double) std::fabs(via_helpers[v] - by_hand[v]));
        scale = std::max(scale, (double) std::fabs(by_hand[v]));
    }
    EXPECT_LE(worst, 1e-4 * (1.0 + scale));

    // and the kit's double-precision decoder over the same rows
    reference_forward ref(*l.text.file);
    const auto        want = ref.logits_of_rows(rows);
    const auto [d, s]      = row_diff(via_helpers.data(), want.back());
    EXPECT_LE(d, 1e-3 * (1.0 + s));
}

// A text architecture with the projector that belongs to it, and how its rotary pairs are divided
// among the position planes.
struct mrope_case {
    const char * arch;
    const char * proj;
    int32_t      rope_type;
    // The sections count rotated pairs and must add up to those of a head: 3 + 3 + 2 + 0 = 8, half
    // of a head's 16 values.
    int32_t      sections[4];
    const char * why;
};

// Text models with four position planes: an image's rows take (start, start + row, start + column, 0),
// the text after it starts max(columns, rows) further on, and the helpers' decode equals the same rows
// fed by hand with those positions.
TEST(mtmd_context, multi_section_positions_decode_as_fed_by_hand) {
    const mrope_case cases[] = {
        { "qwen2vl", "qwen2vl_merger", 8, { 3, 3, 2, 0 }, "sections in a row, unequal, the fourth empty" },
        { "qwen3vl", "qwen3vl_merger", 40, { 3, 3, 2, 0 }, "interleaved sections beside the deepstack-free merger" },
    };
    for (const mrope_case & c : cases) {
        SCOPED_TRACE(c.why);
        loaded l(c.proj, c.arch, [&](tiny_model_spec & s) {
            // Two heads share the width of 32, which gives the 16 values per head that the
            // sections are laid out for.
            s.n_head         = 2;
            s.n_head_kv      = 2; // heads of 16: 8 rotated pairs
            s.opt.rope_type  = c.rope_type;
            // The two architectures differ in more than their rope type: one has biases on its
            // attention inputs, the other normalises queries and keys.
            s.opt.qkv_bias   = std::string(c.arch) == "qwen2vl";
            s.opt.qk_norm    = std::string(c.arch) == "qwen3vl";
            for (int k = 0; k < 4; k++) {
                s.opt.rope_sections[k] = c.sections[k];
            }
        });
        ASSERT_NE(l.model, nullptr);
        ASSERT_NE(l.mctx, nullptr);
        ASSERT_TRUE(mtmd_decode_use_mrope(l.mctx.get()));

        // Twice as wide as high, so rows and columns differ in number and swapping them would
        // change the positions.
        bitmap_ptr          img       = random_bitmap(64, 32, 9);
        const mtmd_bitmap * bitmaps[] = { img.get() };
        const std::string   prompt    = std::string("see ") + mtmd_default_marker() + " ok";
        mtmd_input_text     text{ prompt.c_str(), prompt.size(), true, true };
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 1), 0);
        ASSERT_EQ(mtmd_input_chunks_size(chunks.get()), 3u);
        const mtmd_input_chunk *  ic  = mtmd_input_chunks_get(chunks.get(), 1);
        const mtmd_image_tokens * it  = mtmd_input_chunk_get_tokens_image(ic);
        ASSERT_NE(it, nullptr);
        const int nx = (int) mtmd_image_tokens_get_nx(it), ny = (int) mtmd_image_tokens_get_ny(it);
        ASSERT_GT(nx, ny) << "a wide image: the grid spans more columns than rows";
        // The image has nx * ny embeddings but moves the position on by only nx, the larger side
        // of its grid.
        EXPECT_EQ(mtmd_input_chunk_get_n_pos(ic), nx);

        vomba_context_params cp = test_params(128);
        context_ptr          lctx(vomba_init_from_model(l.model.get(), cp));
        ASSERT_NE(lctx, nullptr);
        vomba_pos n_past = 0;
        // Pieces of 3 embeddings may begin in the middle of a grid row, so each piece needs its
        // own part of all four planes.
        ASSERT_EQ(mtmd_helper_eval_chunks(l.mctx.get(), lctx.get(), chunks.get(), 0, 0, 3, true, &n_past), 0);
        const int32_t      n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(l.model.get()));
        std::vector<float> via_helpers(vomba_get_logits_ith(lctx.get(), -1), vomba_get_logits_ith(lctx.get(), -1) + n_vocab);

        // by hand: text rows at p for all four planes, image row (r, c) at (p0, p0 + r, p0 + c, 0)
        const std::vector<float>         tok_embd = l.text.file->values("token_embd.weight");
        const int                        E        = 32;
        std::vector<std::vector<double>> rows;
        std::vector<std::array<int32_t, 4>> pos;
        // The position where the next chunk starts. A text token moves it by one, an image by its
        // larger side, while the number of rows grows by the full token count in both cases.
        int32_t p = 0;
        for (size_t i = 0; i < 3; i++) {
            const mtmd_input_chunk * ch = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(ch) == MTMD_INPUT_CHUNK_TYPE_TEXT) {
                size_t              n  = 0;
                const vomba_token * ts = mtmd_input_chunk_get_tokens_text(ch, &n);
                for (size_t k = 0; k < n; k++, p++) {
                    rows.emplace_back(tok_embd.begin() + (size_t) ts[k] * E, tok_embd.begin() + (size_t) (ts[k] + 1) * E);
                    pos.push_back({ p, p, p, p });
                }
                continue;
            }
            ASSERT_EQ(mtmd_encode_chunk(l.mctx.get(), ch), 0);
            const float * e = mtmd_get_output_embd(l.mctx.get());
            for (int k = 0; k < nx * ny; k++) {
                rows.emplace_back(e + (size_t) k * E, e + (size_t) (k + 1) * E);
                // Row-major order: with nx = 4, embedding 5 is in row 1, column 1, and gets (p, p
                // + 1, p + 1, 0). p itself stays put for the whole image.
                pos.push_back({ p, p + k / nx, p + k % nx, 0 });
            }
            p += std::max(nx, ny);
        }
        // The helpers must report the same next position as the count made here.
        EXPECT_EQ(n_past, p);
        const size_t         n = rows.size();
        std::vector<int32_t> pos4(4 * n);
        for (size_t k = 0; k < n; k++) {
            for (int s = 0; s < 4; s++) {
                // The planes lie one after another, n values each, not four values per row. With n
                // = 10, plane 1 of row 3 is at index 13.
                pos4[s * n + k] = pos[k][(size_t) s];
            }
        }
        context_ptr lctx2(vomba_init_from_model(l.model.get(), cp));
        vomba_batch batch = vomba_batch_init((int32_t) n, E, 1);
        // The batch was allocated with one position per row, and four planes need 4 * n. Its own
        // array is remembered and replaced by pos4 for the decode.
        vomba_pos * own   = batch.pos;
        batch.pos         = pos4.data();
        for (size_t k = 0; k < n; k++) {
            for (int e = 0; e < E; e++) {
                batch.embd[k * E + e] = (float) rows[k][e];
            }
            batch.n_seq_id[k]  = 1;
            batch.seq_id[k][0] = 0;
            batch.logits[k]    = k + 1 == n;
        }
        batch.n_tokens = (int32_t) n;
        ASSERT_EQ(vomba_decode(lctx2.get(), batch), 0);
        // The batch must get its own array back before it is freed. Otherwise vomba_batch_free
        // would release the memory of the pos4 vector.
        batch.pos = own;
        vomba_batch_free(batch);
        const float * by_hand = vomba_get_logits_ith(lctx2.get(), -1);
        double        worst = 0.0, scale = 0.0;
        for (int v = 0; v < n_vocab; v++) {
            worst = std::max(worst, (double) std::fabs(via_helpers[v] - by_hand[v]));
            scale = std::max(scale, (double) std::fabs(by_hand[v]));
        }
        EXPECT_LE(worst, 1e-4 * (1.0 + scale));

        // the kit's decoder over the same rows and planes agrees, and plain positions would not
        reference_forward ref(*l.text.file);
        const auto [d, s] = row_diff(via_helpers.data(), ref.logits_of_rows(rows, pos4).back());
        EXPECT_LE(d, 1e-3 * (1.0 + s));
        // A counter-check: the same rows with ordinary positions must give clearly different
        // logits, ten times further apart than the bound above allows.
        const auto [d_plain, s_plain] = row_diff(via_helpers.data(), ref.logits_of_rows(rows).back());
        EXPECT_GT(d_plain, 1e-2 * (1.0 + s_plain)) << "the positions must matter for this check to mean anything";
    }
}

// One clip and what mtmd_tokenize makes of it. n_audio_chunks is compared only when the call
// succeeds.
struct audio_case {
    uint32_t     n_samples; // of a 16 kHz clip; 0: an empty bitmap
    bool         placeholder;
    int32_t      result;
    size_t       n_audio_chunks;
    const char * why;
};

// Clips of several lengths are split into audio chunks, with the begin marker in the text before
// them and the end marker in the text after. A final clip goes all the way through the text model.
TEST(mtmd_context, audio_clips_become_segments_between_their_markers) {
    loaded l("qwen2a");
    ASSERT_NE(l.mctx, nullptr);
    EXPECT_TRUE(mtmd_support_audio(l.mctx.get()));
    EXPECT_EQ(mtmd_get_audio_sample_rate(l.mctx.get()), 16000);
    // At 100 frames a second, 31 s plus the 30 s tail are 6101 frames, enough for two full
    // segments of 3000. For 61 s the 9101 frames fill three. The remainder makes no segment.
    const audio_case cases[] = {
        { 16000, false, 0, 2, "a second of sound: padded to 31 s, two 3000-frame segments" },
        { 16000 * 61, true, 0, 3, "61 s as a placeholder: its length counts, with the 30 s tail 9101 frames" },
        { 1, false, 0, 2, "one sample still makes frames after the padding" },
        { 0, false, 2, 0, "no samples: empty audio data" },
    };
    const vomba_token bos = l.mctx->lookup_token("<|audio_bos|>"), eos = l.mctx->lookup_token("<|audio_eos|>");
    // A lookup that finds nothing would give a negative id; this stops the test before such an id
    // is compared with real tokens.
    ASSERT_GE(bos, 0);
    for (const audio_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> x(c.n_samples);
        for (size_t i = 0; i < x.size(); i++) {
            x[i] = 0.3f * (float) std::sin(2 * M_PI * 440.0 * (double) i / 16000.0);
        }
        // A bitmap without samples is a placeholder: its length still decides how many chunks and
        // tokens there are.
        bitmap_ptr          a(mtmd_bitmap_init_from_audio(c.n_samples, c.placeholder ? nullptr : x.data()));
        const mtmd_bitmap * bitmaps[] = { a.get() };
        const std::string   prompt    = std::string("hear ") + mtmd_default_marker() + " now";
        mtmd_input_text     text{ prompt.c_str(), prompt.size(), false, false };
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 1), c.result);
        if (c.result != 0) {
            continue;
        }
        const size_t n = mtmd_input_chunks_size(chunks.get());
        // The two extra chunks are the text before the clip and the text after it. A long clip's
        // segments follow each other directly, with no text between them.
        ASSERT_EQ(n, c.n_audio_chunks + 2);
        size_t             n_first = 0, n_last = 0;
        const vomba_token * first = mtmd_input_chunk_get_tokens_text(mtmd_input_chunks_get(chunks.get(), 0), &n_first);
        const vomba_token * last  = mtmd_input_chunk_get_tokens_text(mtmd_input_chunks_get(chunks.get(), n - 1), &n_last);
        // A text chunk runs from the previous media to the next, so the begin marker is its last
        // token, after the words of the prompt.
        EXPECT_EQ(first[n_first - 1], bos) << "the begin marker closes the text before the clip";
        EXPECT_EQ(last[0], eos) << "the end marker opens the text after it";
        // The first and last chunk are the texts, so the loop covers just the segments between
        // them.
        for (size_t i = 1; i + 1 < n; i++) {
            const mtmd_input_chunk * ch = mtmd_input_chunks_get(chunks.get(), i);
            EXPECT_EQ(mtmd_input_chunk_get_type(ch), MTMD_INPUT_CHUNK_TYPE_AUDIO);
            // 3000 frames become 1500 and then 750 embeddings per segment, whether the clip has
            // samples or is a placeholder.
            EXPECT_EQ(mtmd_input_chunk_get_n_tokens(ch), 750u) << "3000 frames: halved, then pooled";
        }
    }
    // a real clip encodes and decodes into the text model
    std::vector<float> x(8000, 0.1f);
    bitmap_ptr          a(mtmd_bitmap_init_from_audio(x.size(), x.data()));
    const mtmd_bitmap * bitmaps[] = { a.get() };
    const std::string   prompt    = std::string("hear ") + mtmd_default_marker();
    mtmd_input_text     text{ prompt.c_str(), prompt.size(), true, false };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 1), 0);
    // Two segments are 1500 embeddings, so with the text the context has to be larger than the 128
    // used for the image tests.
    context_ptr lctx(vomba_init_from_model(l.model.get(), test_params(2048)));
    ASSERT_NE(lctx, nullptr);
    vomba_pos n_past = 0;
    // A segment's 750 embeddings do not fit one piece of 512, so each is decoded as 512 and 238.
    ASSERT_EQ(mtmd_helper_eval_chunks(l.mctx.get(), lctx.get(), chunks.get(), 0, 0, 512, true, &n_past), 0);
    EXPECT_EQ(n_past, (vomba_pos) mtmd_helper_get_n_pos(chunks.get()));
    const float * logits = vomba_get_logits_ith(lctx.get(), -1);
    EXPECT_TRUE(std::isfinite(logits[0]));
}

// One audio projector and the token count its clip should give. The expected numbers follow from
// the frame count and from how far the encoder reduces it.
struct conformer_audio_case {
    const char * proj;
    uint32_t     n_samples; // at the encoder's rate
    size_t       n_audio_chunks;
    uint32_t     n_tokens; // of all audio chunks together
    const char * why;
};

TEST(mtmd_context, conformer_clips_encode_and_decode) {
    // Some of the counts worked out: 101 frames halve to 51, 26 and 13. A 30 s piece has 2999
    // frames, and a quarter of that rounds up to 750. Fifty stacked pairs fill 9 windows of 6, the
    // last one partly, and 2 queries each make 18.
    const conformer_audio_case cases[] = {
        { "lfm2a", 16000, 1, 13, "101 centred frames halved three times, rounding up" },
        { "parakeet", 16000, 1, 13, "the file's own filter bank and window: 101 frames, divided by 8" },
        { "gemma4a", 16000 * 31, 2, 750 + 25, "a 30 s piece and a 1 s piece, each quartered" },
        { "granite_speech", 16000, 1, 18, "100 frames stacked in pairs, 9 windows of 6 with 2 queries each" },
        { "mimo_audio", 24000, 1, 7, "24 kHz: 101 frames, halved twice, in groups of 4" },
    };
    for (const conformer_audio_case & c : cases) {
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        // The tweak runs while the constructor is building the projector, so capturing the loop's
        // case by reference is fine.
        loaded l(c.proj, "vomba", nullptr, [&](tiny_projector_spec & s) {
            if (std::string(c.proj) == "mimo_audio") {
                s.n_layer = 4;
            }
        });
        ASSERT_NE(l.mctx, nullptr);
        ASSERT_TRUE(mtmd_support_audio(l.mctx.get()));
        std::vector<float> x(c.n_samples);
        for (size_t i = 0; i < x.size(); i++) {
            // The same formula serves both sample rates. The pitch does not matter here, as only
            // counts and finite results are checked.
            x[i] = 0.3f * (float) std::sin(2 * M_PI * 440.0 * (double) i / 16000.0);
        }
        bitmap_ptr          a(mtmd_bitmap_init_from_audio(x.size(), x.data()));
        const mtmd_bitmap * bitmaps[] = { a.get() };
        // text after the clip: the last chunk then has logits to read
        const std::string   prompt    = std::string("hear ") + mtmd_default_marker() + " now";
        mtmd_input_text     text{ prompt.c_str(), prompt.size(), true, false };
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 1), 0);
        size_t   n_audio = 0;
        uint32_t n_tok   = 0;
        // Counts the audio chunks and adds up their tokens, so a clip cut into pieces is judged by
        // its total.
        for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
            const mtmd_input_chunk * ch = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(ch) == MTMD_INPUT_CHUNK_TYPE_AUDIO) {
                n_audio++;
                n_tok += (uint32_t) mtmd_input_chunk_get_n_tokens(ch);
            }
        }
        EXPECT_EQ(n_audio, c.n_audio_chunks);
        EXPECT_EQ(n_tok, c.n_tokens);
        context_ptr lctx(vomba_init_from_model(l.model.get(), test_params(2048)));
        ASSERT_NE(lctx, nullptr);
        vomba_pos n_past = 0;
        ASSERT_EQ(mtmd_helper_eval_chunks(l.mctx.get(), lctx.get(), chunks.get(), 0, 0, 512, true, &n_past), 0);
        // Audio and text must both be in the count: the position reached by decoding equals the
        // one computed from the chunks alone.
        EXPECT_EQ(n_past, (vomba_pos) mtmd_helper_get_n_pos(chunks.get()));
        const float * logits = vomba_get_logits_ith(lctx.get(), -1);
        ASSERT_NE(logits, nullptr);
        EXPECT_TRUE(std::isfinite(logits[0]));
    }
}

// A prompt, the number of bitmaps passed along with it, and the log line expected when the two do
// not match.
struct prompt_case {
    std::string prompt;
    size_t      n_bitmaps;
    int32_t     result;
    const char * message;
    const char * why;
};

// A wrong number of markers, a bitmap without width and a placeholder image are tried in turn on
// one context.
TEST(mtmd_context, marker_and_bitmap_counts_must_agree) {
    loaded l("gemma3");
    ASSERT_NE(l.mctx, nullptr);
    const std::string m = mtmd_default_marker();
    const prompt_case cases[] = {
        { "a" + m + m, 1, 2, "number of media markers in text (2) exceeds number of bitmaps (1)", "two markers, one image" },
        { "a" + m, 2, 2, "number of media markers in text (1) does not match number of bitmaps (2)", "one marker, two images" },
    };
    bitmap_ptr img = random_bitmap(8, 8, 3), img2 = random_bitmap(8, 8, 4);
    // Both images stay in the array; a row's n_bitmaps decides how many of them the call gets to
    // see.
    const mtmd_bitmap * bitmaps[] = { img.get(), img2.get() };
    for (const prompt_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::string log;
        // The log is gathered in a local string through the user pointer, because the reason for a
        // refusal is given only there and not in the return value.
        mtmd_log_set([](zarn_log_level, const char * t, void * ud) { *(std::string *) ud += t; }, &log);
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        mtmd_input_text text{ c.prompt.c_str(), c.prompt.size(), false, true };
        EXPECT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, c.n_bitmaps), c.result);
        // The callback is taken out before log goes out of scope; a later message would otherwise
        // be appended to a string that is gone.
        mtmd_log_set(nullptr, nullptr);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
        // A refused call must add no chunks, not even the text in front of the first marker.
        EXPECT_EQ(mtmd_input_chunks_size(chunks.get()), 0u) << "the output is left as it was";
    }
    // a bitmap without width is refused
    bitmap_ptr empty(mtmd_bitmap_init(0, 4, nullptr));
    const mtmd_bitmap * one[] = { empty.get() };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    mtmd_input_text text{ m.c_str(), m.size(), false, true };
    // The refused bitmap leaves the list empty, so the same list can be used for the placeholder
    // below.
    EXPECT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, one, 1), 2);
    // a placeholder is counted but not encoded
    bitmap_ptr ph(mtmd_bitmap_init(64, 64, nullptr));
    const mtmd_bitmap * p1[] = { ph.get() };
    ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, p1, 1), 0);
    // The begin and end markers surround the image with text chunks, so the image chunk is
    // searched for by type rather than taken from a fixed index.
    const mtmd_input_chunk * ic = nullptr;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        if (mtmd_input_chunk_get_type(mtmd_input_chunks_get(chunks.get(), i)) == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
            ic = mtmd_input_chunks_get(chunks.get(), i);
        }
    }
    ASSERT_NE(ic, nullptr);
    EXPECT_EQ(mtmd_input_chunk_get_n_tokens(ic), 4u) << "a 4 x 4 patch grid pooled 2 x 2";
    // A placeholder has a size but no pixels, so its tokens can be counted while encoding it is
    // refused with 1.
    EXPECT_EQ(mtmd_encode_chunk(l.mctx.get(), ic), 1);
    EXPECT_TRUE(mtmd_decode_use_non_causal(l.mctx.get(), nullptr)) << "gemma3 images attend both ways";
}

// Two ways for a context to be refused at creation, each told apart by its log message: a
// projector of the wrong width and an unusable media marker.
TEST(mtmd_context, text_model_width_must_match_the_projector) {
    text_model_files    text;
    std::unique_ptr<vomba_model, model_deleter> model(vomba_model_load_from_file(text.path.c_str(), vomba_model_default_params()));
    tiny_projector_spec ps;
    // The text model is 32 wide, so an output width of 24 cannot be fed to it.
    ps.n_mmproj = 24;
    tiny_projector proj(ps);
    const std::string path = temp_path("mismatch");
    ASSERT_TRUE(proj.write(path));
    std::string log;
    // One string collects the messages of both attempts, and each attempt is then recognised by
    // its own text.
    mtmd_log_set([](zarn_log_level, const char * t, void * ud) { *(std::string *) ud += t; }, &log);
    mtmd_context_params p = ctx_cpu_params();
    EXPECT_EQ(mtmd_init_from_file(path.c_str(), model.get(), &p), nullptr);
    mtmd_context_params no_marker = ctx_cpu_params();
    no_marker.media_marker        = "";
    // Without a text model there is no width to compare, so this second refusal has to come from
    // the marker setting.
    std::unique_ptr<mtmd_context, mtmd_deleter> without_model(mtmd_init_from_file(path.c_str(), nullptr, &no_marker));
    mtmd_log_set(nullptr, nullptr);
    EXPECT_NE(log.find("mismatch between text model (n_embd = 32) and mmproj (n_embd = 24)"), std::string::npos) << log;
    EXPECT_EQ(without_model, nullptr);
    EXPECT_NE(log.find("media_marker must not be empty"), std::string::npos);
    std::remove(path.c_str());
}

// A grid of image tokens with the expected counts, and the position of its embedding number i.
struct pos_case {
    uint32_t nx, ny, pos_type, entries, merge;
    size_t   n_tokens;
    int32_t  n_pos;
    int64_t  i;
    mtmd_decoder_pos want; // for pos_0 = 100, image_index 7
    const char * why;
};

// Counting and positioning are checked on structures filled by hand, without any model, so each
// layout can be tried with small numbers.
TEST(mtmd_context, chunk_counts_and_decoder_positions) {
    // The first row has 12 tokens per pass, and 3 entries taken 2 at a time need 2 passes, so 24.
    // The row layout has an opening token, 2 rows of 3 plus a closing token each, and an end
    // token: 1 + 2 * 4 + 1 = 10. Token 5 is then (5 - 1) / 4 = row 1, column 0.
    const pos_case cases[] = {
        { 4, 3, MTMD_POS_TYPE_PLAIN, 3, 2, 24, 24, 5, { 105, 105, 105, 105 }, "3 entries, 2 merged per pass" },
        { 4, 3, MTMD_POS_TYPE_MROPE, 3, 2, 24, 4, 5, { 100, 101, 101, 0 }, "M-RoPE spans max(nx, ny)" },
        { 3, 2, MTMD_POS_TYPE_ROW_LAYOUT, 1, 1, 10, 10, 5, { 105, 1, 0, 7 }, "row layout: row 1, column 0" },
        { 3, 2, MTMD_POS_TYPE_ROW_LAYOUT, 1, 1, 10, 10, 9, { 109, 109, 109, 109 }, "row layout: the closing token" },
        { 3, 1, MTMD_POS_TYPE_MROPE, 1, 1, 3, 3, 4, { 100, 101, 101, 0 }, "token 4 of a 3-wide grid" },
    };
    for (const pos_case & c : cases) {
        SCOPED_TRACE(c.why);
        mtmd_image_tokens t;
        t.nx             = c.nx;
        t.ny             = c.ny;
        t.pos_type       = c.pos_type;
        t.n_merge_frames = c.merge;
        t.image_index    = 7;
        // Only the number of entries matters here, so they are left without pixels.
        t.batch_f32.entries.resize(c.entries);
        EXPECT_EQ(mtmd_image_tokens_get_n_tokens(&t), c.n_tokens);
        EXPECT_EQ(mtmd_image_tokens_get_n_pos(&t), c.n_pos);
        // The start position is 100. In the second row, embedding 5 of a 4-wide grid lies at row
        // 1, column 1, so its row and column both read 101 while the time stays at 100.
        const mtmd_decoder_pos p = mtmd_image_tokens_get_decoder_pos(&t, 100, c.i);
        EXPECT_EQ(p.t, c.want.t);
        EXPECT_EQ(p.x, c.want.x);
        EXPECT_EQ(p.y, c.want.y);
        EXPECT_EQ(p.z, c.want.z);
    }
    // A ready-made list whose first chunk is text and whose second is an image.
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> list(mtmd_test_create_input_chunks());
    const mtmd_input_chunk * txt = mtmd_input_chunks_get(list.get(), 0);
    EXPECT_EQ(mtmd_input_chunk_get_id(txt), nullptr);
    mtmd_input_chunk * copy = mtmd_input_chunk_copy(mtmd_input_chunks_get(list.get(), 1));
    // The original list is destroyed first, so the checks that follow read only what the copy
    // holds itself.
    list.reset();
    EXPECT_STREQ(mtmd_input_chunk_get_id(copy), "image_1") << "a copy outlives its list";
    // Starts at 1 to show that the call resets the count for a chunk that has no text.
    size_t n = 1;
    EXPECT_EQ(mtmd_input_chunk_get_tokens_text(copy, &n), nullptr);
    EXPECT_EQ(n, 0u);
    // The copy belongs to the caller. It is held by a bare pointer here, so it has to be freed by
    // hand.
    mtmd_input_chunk_free(copy);
}

} // namespace

namespace {

// Covers the batch calls in the order a caller would make them, then the decoding of one image in
// pieces watched by a callback.
TEST(mtmd_context, media_batches_and_pieces) {
    loaded l("gemma3");
    ASSERT_NE(l.mctx, nullptr);
    const std::string m = mtmd_default_marker();
    bitmap_ptr a = random_bitmap(32, 32, 5), b = random_bitmap(40, 20, 6);
    const mtmd_bitmap * bitmaps[] = { a.get(), b.get() };
    const std::string prompt = "x" + m + "y" + m + "z";
    mtmd_input_text   text{ prompt.c_str(), prompt.size(), false, true };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, bitmaps, 2), 0);
    // The pointers are borrowed from chunks, which must stay alive as long as these lists are
    // used.
    std::vector<const mtmd_input_chunk *> images, texts;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks.get(), i);
        (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_IMAGE ? images : texts).push_back(c);
    }
    ASSERT_EQ(images.size(), 2u);

    struct batch_deleter {
        void operator()(mtmd_batch * b) const { mtmd_batch_free(b); }
    };
    // Declared after the context it is made from, so it is destroyed before it.
    std::unique_ptr<mtmd_batch, batch_deleter> batch(mtmd_batch_init(l.mctx.get()));
    // The steps depend on each other: nothing can be encoded before a chunk is added, a refused
    // chunk leaves the batch as it was, and output exists only after the encoding.
    EXPECT_EQ(mtmd_batch_encode(batch.get()), 1) << "an empty batch";
    EXPECT_EQ(mtmd_batch_add_chunk(batch.get(), texts[0]), 1) << "text is refused";
    EXPECT_EQ(mtmd_batch_add_chunk(batch.get(), images[0]), 0) << "an empty batch takes any image";
    // The result 2 differs from the 1 given for text: the chunk is of the right kind, but the
    // batch has no room for it with this encoder.
    EXPECT_EQ(mtmd_batch_add_chunk(batch.get(), images[1]), 2) << "this encoder cannot batch";
    EXPECT_EQ(mtmd_batch_get_output_embd(batch.get(), images[0]), nullptr) << "not encoded yet";
    ASSERT_EQ(mtmd_batch_encode(batch.get()), 0);
    const float * from_batch = mtmd_batch_get_output_embd(batch.get(), images[0]);
    ASSERT_NE(from_batch, nullptr);
    EXPECT_EQ(mtmd_batch_get_output_embd(batch.get(), images[1]), nullptr) << "a chunk not in the batch";
    ASSERT_EQ(mtmd_encode_chunk(l.mctx.get(), images[0]), 0);
    // Number of floats, not tokens: each embedding has the text model's width of 32.
    const size_t n = mtmd_input_chunk_get_n_tokens(images[0]) * 32;
    // Compared for exact equality, without a tolerance: encoding one image through a batch must
    // give the same bits as encoding it directly.
    EXPECT_EQ(std::vector<float>(from_batch, from_batch + n),
              std::vector<float>(mtmd_get_output_embd(l.mctx.get()), mtmd_get_output_embd(l.mctx.get()) + n));
    EXPECT_EQ(mtmd_encode_chunk(l.mctx.get(), texts[0]), 0) << "a text chunk has nothing to encode";

    // decoding in pieces: 4 embeddings with n_batch 3 are two pieces at offsets 0 and 3, causal attention
    // off for gemma3 images and on again afterwards
    vomba_context_params cp = test_params(128);
    context_ptr          lctx(vomba_init_from_model(l.model.get(), cp));
    // What the callback saw: the size of each piece and the position its first embedding was
    // given.
    struct seen_t {
        std::vector<int32_t> sizes, first_pos;
    } seen;
    // Returning 0 lets decoding go on. The lambda captures nothing, so the record is passed
    // through the user pointer.
    auto cb = [](const vomba_batch * v, void * ud) -> int32_t {
        auto * s = (seen_t *) ud;
        s->sizes.push_back(v->n_tokens);
        s->first_pos.push_back(v->pos[0]);
        return 0;
    };
    vomba_pos n_past = 0;
    // Encoded once more after the call with a text chunk, so that the output fetched next belongs
    // to this image.
    ASSERT_EQ(mtmd_encode_chunk(l.mctx.get(), images[0]), 0);
    ASSERT_EQ(mtmd_helper_decode_image_chunk(l.mctx.get(), lctx.get(), images[0], mtmd_get_output_embd(l.mctx.get()), 10,
                                             0, 3, &n_past, cb, &seen), 0);
    EXPECT_EQ(seen.sizes, (std::vector<int32_t>{ 3, 1 }));
    EXPECT_EQ(seen.first_pos, (std::vector<int32_t>{ 10, 13 }));
    // Starting at 10, the image's 4 embeddings take positions 10 to 13, so the next free one is
    // 14.
    EXPECT_EQ(n_past, 14);
    // Any other value stops the decoding, and the caller gets that same value back, here 7.
    auto stop = [](const vomba_batch *, void *) -> int32_t { return 7; };
    EXPECT_EQ(mtmd_helper_decode_image_chunk(l.mctx.get(), lctx.get(), images[0], mtmd_get_output_embd(l.mctx.get()), 14,
                                             0, 3, &n_past, stop, nullptr), 7) << "a callback's refusal ends the call";
    // A text chunk is not accepted by the image helper. It returns -1, so the null embeddings
    // passed with it do not matter.
    EXPECT_EQ(mtmd_helper_decode_image_chunk(l.mctx.get(), lctx.get(), texts[0], nullptr, 0, 0, 3, &n_past), -1);
}

// The chunks are written out as one string with [img] in place of each image, which checks the
// order of the slices and the text around them in a single comparison.
TEST(mtmd_context, sliced_images_get_their_marker_texts) {
    // idefics3 over 16 x 16 slices: a 48 x 32 image scales to 48 x 32 (longest edge 48), 3 x 2 slices
    text_model_files text;
    std::unique_ptr<vomba_model, model_deleter> model(vomba_model_load_from_file(text.path.c_str(), vomba_model_default_params()));
    tiny_projector_spec ps;
    ps.proj       = "idefics3";
    ps.n_mmproj   = 32;
    // Slices are 16 pixels square, and the longest edge is set to 48 below. The 48 x 32 image
    // therefore needs no scaling and cuts into 48 / 16 = 3 columns and 32 / 16 = 2 rows.
    ps.image_size = 16;
    ps.extra_kv   = [](vorf_context * c) { vorf_set_val_u32(c, "clip.vision.preproc_image_size", 48); };
    tiny_projector proj(ps);
    // The file is removed at the end of the test, after the context has been used.
    const std::string path = temp_path("idefics3");
    ASSERT_TRUE(proj.write(path));
    mtmd_context_params p = ctx_cpu_params();
    std::unique_ptr<mtmd_context, mtmd_deleter> mctx(mtmd_init_from_file(path.c_str(), model.get(), &p));
    ASSERT_NE(mctx, nullptr);
    bitmap_ptr img = random_bitmap(48, 32, 8);
    const mtmd_bitmap * one[] = { img.get() };
    const std::string   m     = mtmd_default_marker();
    mtmd_input_text     in{ m.c_str(), m.size(), false, true };
    std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
    ASSERT_EQ(mtmd_tokenize(mctx.get(), chunks.get(), &in, one, 1), 0);
    // six slices in row order, each after its template text, then the overview last
    std::string layout;
    for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
        const mtmd_input_chunk * c = mtmd_input_chunks_get(chunks.get(), i);
        if (mtmd_input_chunk_get_type(c) == MTMD_INPUT_CHUNK_TYPE_IMAGE) {
            layout += "[img]";
            continue;
        }
        size_t              n  = 0;
        const vomba_token * ts = mtmd_input_chunk_get_tokens_text(c, &n);
        std::vector<vomba_token> ids(ts, ts + n);
        for (vomba_token t : ids) {
            // The last argument asks for special tokens to be written out, without which the image
            // markers would be missing. A negative id has no text and shows up as a question mark.
            layout += t < 0 ? std::string("?") : mtmd_context::token_to_piece(vomba_model_get_vocab(model.get()), t, true);
        }
    }
    // A single newline ends the first row of slices. The second row is followed by a blank line
    // and the overview, and one last marker closes the whole image.
    EXPECT_EQ(layout,
              "<fake_token_around_image><row_1_col_1>[img]<fake_token_around_image><row_1_col_2>[img]"
              "<fake_token_around_image><row_1_col_3>[img]\n<fake_token_around_image><row_2_col_1>[img]"
              "<fake_token_around_image><row_2_col_2>[img]<fake_token_around_image><row_2_col_3>[img]"
              "\n\n<fake_token_around_image><global-img>[img]<fake_token_around_image>");
    std::remove(path.c_str());
}

} // namespace

namespace {

// The script that lazy_cb plays back. results and items run in parallel, so they need the same
// length.
struct lazy_script {
    // 0 accepts the item, -1 ends the sequence, -2 makes the whole call fail, and another value
    // such as 5 passes over this index and goes on with the next.
    std::vector<int32_t>     results; // one per call
    std::vector<std::string> items;   // "" gives nothing, "img" a bitmap, other text a text
    size_t                   calls = 0;
};

// Delivers item number index of the script. An index past the end gives -1, so a script that lacks
// an end mark still stops.
int32_t lazy_cb(int64_t index, void * ud, mtmd_bitmap ** out_bitmap, char ** out_text) {
    auto * s = (lazy_script *) ud;
    s->calls++;
    if ((size_t) index >= s->results.size()) {
        return -1;
    }
    const std::string & item = s->items[(size_t) index];
    if (item == "img") {
        // The bitmap or the text is made anew for each call and handed over through the output
        // pointer; the script keeps no reference to it.
        std::vector<unsigned char> px(16 * 16 * 3, 100);
        *out_bitmap = mtmd_bitmap_init(16, 16, px.data());
    } else if (!item.empty()) {
        *out_text = strdup(item.c_str());
    }
    // The result is returned even if an output was filled in, so a row can combine any item with
    // any result.
    return s->results[(size_t) index];
}

// One marker in the prompt stands for a bitmap that produces its content on demand. Its items must
// take the marker's place in the order they were delivered.
TEST(mtmd_context, lazy_bitmaps_expand_in_order) {
    loaded l("gemma3");
    ASSERT_NE(l.mctx, nullptr);
    struct lazy_case {
        lazy_script  script;
        int32_t      result;
        std::vector<mtmd_input_chunk_type> types;
        const char * why;
    };
    // Neighbouring texts join into one chunk: with no items, a and b form a single text, and hello
    // is joined to the a in front of it. That is why the second row expects only one text chunk
    // before the image.
    lazy_case cases[] = {
        { { { -1 }, { "" } }, 0, { MTMD_INPUT_CHUNK_TYPE_TEXT }, "no items: the marker leaves nothing" },
        { { { 0, 0, -1 }, { "hello", "img", "" } }, 0,
          { MTMD_INPUT_CHUNK_TYPE_TEXT, MTMD_INPUT_CHUNK_TYPE_IMAGE, MTMD_INPUT_CHUNK_TYPE_TEXT },
          "a text then an image, in that order" },
        { { { 5, 0, -1 }, { "", "img", "" } }, 0,
          { MTMD_INPUT_CHUNK_TYPE_TEXT, MTMD_INPUT_CHUNK_TYPE_IMAGE, MTMD_INPUT_CHUNK_TYPE_TEXT },
          "another result skips the index" },
        { { { -2 }, { "" } }, 2, {}, "an error fails the call" },
    };
    const std::string prompt = std::string("a") + mtmd_default_marker() + "b";
    // Taken by non-const reference, because the callback counts its calls inside the script.
    for (lazy_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Only the address of the script is stored, so the row has to outlive the tokenizing that
        // calls back into it.
        bitmap_ptr lazy(mtmd_bitmap_init_lazy(nullptr, "lazy-1", &c.script, lazy_cb));
        const mtmd_bitmap * one[] = { lazy.get() };
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        mtmd_input_text text{ prompt.c_str(), prompt.size(), false, true };
        ASSERT_EQ(mtmd_tokenize(l.mctx.get(), chunks.get(), &text, one, 1), c.result);
        std::vector<mtmd_input_chunk_type> types;
        for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
            types.push_back(mtmd_input_chunk_get_type(mtmd_input_chunks_get(chunks.get(), i)));
        }
        EXPECT_EQ(types, c.types);
    }
}

// The estimate is tested from below: it must exceed the size of a few known weights, while a file
// that does not exist gives an empty result and an error in the log.
TEST(mtmd_context, memory_usage_is_measured_without_reading_weights) {
    tiny_projector_spec ps;
    tiny_projector      proj(ps);
    const std::string   path = temp_path("mem");
    ASSERT_TRUE(proj.write(path));
    std::string log;
    // Both measurements run under the same log, since one check wants the missing file's error in
    // it and another wants the loader's usual lines to be absent.
    mtmd_log_set([](zarn_log_level, const char * t, void * ud) { *(std::string *) ud += t; }, &log);
    mtmd_context_params p     = ctx_cpu_params();
    const auto          usage = mtmd_get_memory_usage(path.c_str(), p);
    const auto          none  = mtmd_get_memory_usage("/nonexistent/mmproj.vorf", p);
    mtmd_log_set(nullptr, nullptr);
    // The result lists bytes per device, and the sum covers them all wherever the buffers were
    // placed.
    size_t total = 0;
    for (const auto & [dev, n] : usage) {
        total += n;
    }
    // Three tensors are only part of the weights, so this is a lower bound that any complete count
    // has to pass.
    size_t weights = 0;
    for (const char * name : { "v.patch_embd.weight", "v.blk.0.ffn_up.weight", "v.blk.1.ffn_down.weight" }) {
        weights += proj.values(name).size() * sizeof(float);
    }
    EXPECT_GT(total, weights) << "weights and compute buffers";
    EXPECT_TRUE(none.empty());
    EXPECT_NE(log.find("mtmd_get_memory_usage: error:"), std::string::npos) << log;
    EXPECT_EQ(log.find("clip_model_loader: model name"), std::string::npos) << "the measurement logs nothing else";
    std::remove(path.c_str());
}

} // namespace

namespace {

// One projector family with an image size, the text model it is paired with and the expected
// result of tokenizing. The last two fields have defaults, so most rows leave them out.
struct context_media_case {
    const char *                               proj;
    // Applied after the common settings and so able to replace them. It may be null for a family
    // that needs no change.
    std::function<void(tiny_projector_spec &)> tweak;
    uint32_t                                   nx, ny;
    const char *                               why;
    bool                                       mrope    = false; // beside a qwen2vl text model
    int32_t                                    tokenize = 0;     // mtmd_tokenize's result
};

// hunyuanvl appears twice with the same image: beside the multi-section text model it works,
// beside the plain one tokenizing must return 2.
const context_media_case k_media_cases[] = {
    { "mimovl", [](tiny_projector_spec & s) { s.n_head_kv = 2; s.window_size = 3; }, 40, 24,
      "resized to whole 2 x 2 blocks of 8-pixel patches within the file's pixel budget", true },
    { "hunyuanvl", nullptr, 40, 24, "rows of merged blocks, each closed by the newline, between begin and end rows",
      true },
    { "hunyuanvl", nullptr, 40, 24, "beside a text model without multi-section positions the row layout cannot be placed",
      false, 2 },
    { "gemma4v", nullptr, 50, 40, "scaled up to the 40-token minimum of pooled blocks" },
    { "yasa2", [](tiny_projector_spec & s) { s.patch_size = 4; }, 20, 30, "the fixed square size" },
    { "gemma3nv", nullptr, 20, 30, "the fixed square size through the convolutional stages" },
    { "deepseekocr", [](tiny_projector_spec & s) { s.image_size = 128; s.window_size = 4; }, 64, 48,
      "a small image: only the 1024-pixel overview, its position tables resized to the larger grid" },
    { "deepseekocr2", [](tiny_projector_spec & s) { s.image_size = 128; s.window_size = 4; }, 64, 48,
      "the overview's 256 cells take the 1024 query table" },
    { "granite4_vision", [](tiny_projector_spec & s) {
          // Two feature layers with one spatial offset each give two blocks of 16 values. Side by
          // side they make the 32 the text model expects, so n_mmproj is 16 here.
          s.n_embd = 64; s.image_size = 32; s.n_mmproj = 16; s.feature_layers = { 0, 1 }; s.spatial_offsets = { -1, 0 };
          s.extra_kv = [](vorf_context * c) {
              // The list is flat and read in pairs, so it names two grid sizes, 32 by 64 and 64 by
              // 32.
              const int32_t pins[4] = { 32, 64, 64, 32 };
              vorf_set_arr_data(c, "clip.vision.image_grid_pinpoints", VORF_TYPE_INT32, pins, 4);
          };
      },
      60, 30, "slices with the newline row and the overview, two blocks side by side" },
};

// Each family's preprocessor and encoder through the multimodal context: every image chunk encodes to
// as many embeddings as the chunk counts.
TEST(mtmd_context, every_family_encodes_its_preprocessed_images) {
    text_model_files text;
    // A second text model with multi-section positions, set up like the qwen2vl case above. Its
    // own tag matters: both files exist at the same time, and with the default tag it would
    // overwrite the first.
    text_model_files text_mrope("qwen2vl", [](tiny_model_spec & s) {
        s.n_head         = 2;
        s.n_head_kv      = 2;
        s.opt.rope_type  = 8;
        s.opt.qkv_bias   = true;
        // As before, the sections add up to the 8 rotated pairs of a 16-value head.
        const int sec[4] = { 3, 3, 2, 0 };
        for (int k = 0; k < 4; k++) {
            s.opt.rope_sections[k] = sec[k];
        }
    }, "text-mrope");
    // Both text models are loaded once and shared by all rows, while each row writes and loads a
    // projector of its own.
    std::unique_ptr<vomba_model, model_deleter> plain(vomba_model_load_from_file(text.path.c_str(), vomba_model_default_params()));
    std::unique_ptr<vomba_model, model_deleter> mrope(
        vomba_model_load_from_file(text_mrope.path.c_str(), vomba_model_default_params()));
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(mrope, nullptr);
    for (const context_media_case & c : k_media_cases) {
        // A borrowed pointer. The two owners are declared outside the loop and so outlive the
        // contexts made in it.
        vomba_model * model = c.mrope ? mrope.get() : plain.get();
        SCOPED_TRACE(testing::Message() << c.proj << ": " << c.why);
        tiny_projector_spec ps;
        ps.proj     = c.proj;
        ps.n_mmproj = 32;
        if (c.tweak) {
            c.tweak(ps);
        }
        tiny_projector    proj(ps);
        // Named after the family. The two hunyuanvl rows use the same path, which works because
        // each row removes its file before the next one begins.
        const std::string path = temp_path(std::string("family-") + c.proj);
        ASSERT_TRUE(proj.write(path));
        mtmd_context_params p = ctx_cpu_params();
        std::unique_ptr<mtmd_context, mtmd_deleter> mctx(mtmd_init_from_file(path.c_str(), model, &p));
        ASSERT_NE(mctx, nullptr);
        bitmap_ptr          img   = random_bitmap(c.nx, c.ny, 4);
        const mtmd_bitmap * one[] = { img.get() };
        const std::string   text_in = "look " + std::string(mtmd_default_marker()) + " here";
        mtmd_input_text     in{ text_in.c_str(), text_in.size(), false, true };
        std::unique_ptr<mtmd_input_chunks, chunks_deleter> chunks(mtmd_input_chunks_init());
        ASSERT_EQ(mtmd_tokenize(mctx.get(), chunks.get(), &in, one, 1), c.tokenize);
        if (c.tokenize != 0) {
            // The early way out does the same cleaning up as the end of the loop: the context is
            // released first, then its file is removed.
            mctx.reset();
            std::remove(path.c_str());
            continue;
        }
        int n_images = 0;
        for (size_t i = 0; i < mtmd_input_chunks_size(chunks.get()); i++) {
            const mtmd_input_chunk * ch = mtmd_input_chunks_get(chunks.get(), i);
            if (mtmd_input_chunk_get_type(ch) != MTMD_INPUT_CHUNK_TYPE_IMAGE) {
                continue;
            }
            // Counted because some families cut an image into slices and an overview, so the
            // number of image chunks varies between rows.
            n_images++;
            const size_t n = mtmd_input_chunk_get_n_tokens(ch);
            EXPECT_GT(n, 0u);
            ASSERT_EQ(mtmd_encode_chunk(mctx.get(), ch), 0) << "chunk " << i;
            const float * embd = mtmd_get_output_embd(mctx.get());
            ASSERT_NE(embd, nullptr);
            double sum = 0.0;
            // Reads n embeddings of 32 floats. One NaN or infinity makes the sum non-finite, and
            // absolute values cannot cancel, so a sum of 0 would mean an output of nothing but
            // zeros.
            for (size_t k = 0; k < n * 32; k++) {
                sum += std::fabs(embd[k]);
            }
            EXPECT_TRUE(std::isfinite(sum) && sum > 0.0) << "chunk " << i;
        }
        // Guards the loop above, whose checks would all be skipped if no image chunk had been
        // produced.
        EXPECT_GE(n_images, 1);
        mctx.reset();
        std::remove(path.c_str());
    }
}

} // namespace
