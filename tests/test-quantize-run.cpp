// Quantization runs over tiny models written by the container writer: tensor bytes against direct
// quantization, threads, dry runs, pruning, shards, refusals and the faults a run must not have.

#include "quantize-support.h"

#include "fixtures/tiny-model.h"

#include "vomba-quant.h"
#include "vomba.h"
#include "vorf.h"
#include "zarn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace fs = std::filesystem;

namespace {



// Writes small models to disk, runs vomba_model_quantize on them and reopens the results to
// compare tensor bytes, metadata and log text with independent expectations. vorf_file owns a
// reopened output, direct() recomputes the expected bytes in one call over all rows, params_for()
// builds the settings, and loads_and_generates() shows that a result also works as a model. Return
// codes are 0 for success and 1 for a refused or failed run.
struct vorf_file {
    explicit vorf_file(const std::string & path) {
        vorf_init_params p = { false, &zctx };
        ctx = vorf_init_from_file(path.c_str(), p);
    }
    ~vorf_file() {
        vorf_free(ctx);
        if (zctx) {
            zarn_free(zctx);
        }
    }
    // The destructor frees both contexts, so a second object built by copying would free them
    // again.
    vorf_file(const vorf_file &) = delete;

    const zarn_tensor * tensor(const std::string & name) const { return zarn_get_tensor(zctx, name.c_str()); }
    // Returns a copy, so the result stays valid after the file is closed. A missing tensor gives
    // an empty vector instead of a null dereference, and a comparison with non-empty expected
    // bytes then fails in the ordinary way.
    std::vector<uint8_t> bytes(const std::string & name) const {
        const zarn_tensor * t = tensor(name);
        if (t == nullptr) {
            return {};
        }
        const uint8_t * d = (const uint8_t *) t->data;
        return std::vector<uint8_t>(d, d + zarn_nbytes(t));
    }
    // Gives an index into the key-value pairs, not a value. A negative index means the key is
    // absent; the tests use that both to require a key and to rule one out.
    int64_t key(const char * k) const { return vorf_find_key(ctx, k); }

    // Both pointers are null before the constructor body runs. If opening fails without setting
    // zctx, the destructor sees null and skips zarn_free.
    vorf_context * ctx  = nullptr;
    zarn_context * zctx = nullptr;
};

// The bytes a direct quantization of the rows gives.
std::vector<uint8_t> direct(zarn_type type, const std::vector<float> & f32, int64_t n_per_row, const float * imatrix = nullptr) {
    // 2048 floats at 256 per row give 8 rows. The division drops a remainder, so the caller must
    // pass whole rows.
    const int64_t nrows = (int64_t) f32.size() / n_per_row;
    std::vector<uint8_t> out(zarn_row_size(type, n_per_row) * (size_t) nrows);
    // Quantizes all rows from offset 0 in one call, so no split between threads can affect the
    // reference. A null imatrix means unweighted; otherwise it holds one weight per column, 256
    // for a 256-wide row. The returned byte count must fill the buffer exactly.
    const size_t n = zarn_quantize_chunk(type, f32.data(), out.data(), 0, nrows, n_per_row, imatrix);
    EXPECT_EQ(n, out.size());
    return out;
}

// Starts from the library defaults, so a test states just the switches it depends on and sets them
// on the returned copy.
vomba_model_quantize_params params_for(vomba_ftype ftype, int nthread = 1) {
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    p.ftype   = ftype;
    p.nthread = nthread;
    return p;
}

// Loads the file and decodes a short prompt, then a few greedy steps; true when every step succeeds
// and the logits are finite.
bool loads_and_generates(const std::string & path) {
    vomba_model_params mp = vomba_model_default_params();
    vomba_model * model = vomba_model_load_from_file(path.c_str(), mp);
    if (model == nullptr) {
        return false;
    }
    vomba_context_params cp = vomba_context_default_params();
    // The loop uses seven positions, four for the prompt and one for each of the three later
    // steps, so 32 leaves room.
    cp.n_ctx = 32;
    cp.n_batch = 32;
    cp.n_ubatch = 32;
    cp.n_threads = 2;
    cp.n_threads_batch = 2;
    vomba_context * ctx = vomba_init_from_model(model, cp);
    bool ok = ctx != nullptr;
    std::vector<vomba_token> tokens = { 1, 2, 3, 4 };
    for (int step = 0; ok && step < 4; ++step) {
        // Step 0 submits all four prompt tokens; later steps submit just the newest, since the
        // context already holds the earlier ones. At step 1 tokens has five entries, so the
        // pointer is data() + 4 with count 1. The batch is rebuilt on each pass because push_back
        // may move the vector's storage.
        vomba_batch b = vomba_batch_get_one(tokens.data() + (step == 0 ? 0 : tokens.size() - 1),
                                            step == 0 ? (int32_t) tokens.size() : 1);
        ok = vomba_decode(ctx, b) == 0;
        if (!ok) {
            break;
        }
        const float * logits = vomba_get_logits_ith(ctx, -1);
        int best = 0;
        // Reads 256 logits, so the vocabulary must have at least that many entries. A NaN or
        // infinity clears ok and ends the outer loop. Equal maxima keep the lowest index, which
        // makes the greedy choice repeatable.
        for (int i = 0; i < 256; ++i) {
            ok = ok && std::isfinite(logits[i]);
            best = logits[i] > logits[best] ? i : best;
        }
        tokens.push_back(best);
    }
    // The context was created from the model, so it is released first.
    vomba_free(ctx);
    vomba_model_free(model);
    return ok;
}

// Each quantized tensor is compared with direct() using the type found in the output, so the
// encoding is checked whatever type was chosen. The choice itself is checked through the file-type
// key and, for the mixture, through the set of types seen.
TEST(quantize_run, bytes_equal_direct_quantization) {
    tiny_model m(quant_wide_spec());
    const std::string in = tpath("direct-in.vorf");
    ASSERT_TRUE(m.write(in));
    struct run_case { vomba_ftype ftype; bool pure; const char * why; };
    const run_case cases[] = {
        { VOMBA_FTYPE_MOSTLY_Q8_0,   false, "one type everywhere"               },
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, true,  "q4_K on every matrix"              },
        { VOMBA_FTYPE_MOSTLY_Q4_K_M, false, "the mixture: q6_K beside q4_K"     },
    };
    for (const run_case & c : cases) {
        SCOPED_TRACE(testing::Message() << vomba_ftype_name(c.ftype) << (c.pure ? " pure" : "") << ": " << c.why);
        // Index 0 holds the one-thread run and index 1 the eight-thread run, following the loop
        // below.
        std::vector<std::vector<uint8_t>> per_thread_bytes;
        for (int nthread : { 1, 8 }) {
            const std::string out = tpath("direct-out-" + std::to_string(nthread) + ".vorf");
            vomba_model_quantize_params p = params_for(c.ftype, nthread);
            p.pure = c.pure;
            ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
            vorf_file f(out);
            ASSERT_NE(f.ctx, nullptr);
            EXPECT_EQ(vorf_get_n_tensors(f.ctx), (int64_t) m.tensor_names().size());
            std::vector<uint8_t> all;
            std::set<zarn_type> seen;
            for (const std::string & name : m.tensor_names()) {
                SCOPED_TRACE(name);
                const zarn_tensor * t = f.tensor(name);
                ASSERT_NE(t, nullptr);
                const std::vector<uint8_t> got = f.bytes(name);
                if (t->type == ZARN_TYPE_F32) {
                    EXPECT_EQ(got, m.data(name)) << "kept tensors are copied";
                } else {
                    EXPECT_EQ(got, direct(t->type, m.values(name), t->ne[0]));
                    seen.insert(t->type);
                }
                // Tensors are joined in the order of m.tensor_names(), not in file order, so the
                // final comparison concerns tensor data alone.
                all.insert(all.end(), got.begin(), got.end());
            }
            // Without both types present, the mixture case would check no more than the pure one.
            if (c.ftype == VOMBA_FTYPE_MOSTLY_Q4_K_M && !c.pure) {
                EXPECT_TRUE(seen.count(ZARN_TYPE_Q6_K) && seen.count(ZARN_TYPE_Q4_K));
            }
            const int64_t ft = f.key("general.file_type");
            ASSERT_GE(ft, 0);
            EXPECT_EQ(vorf_get_val_u32(f.ctx, ft), (uint32_t) c.ftype);
            EXPECT_EQ(vorf_get_val_u32(f.ctx, f.key("general.quantization_version")), 2u);
            per_thread_bytes.push_back(all);
            EXPECT_TRUE(loads_and_generates(out));
        }
        EXPECT_EQ(per_thread_bytes[0], per_thread_bytes[1]) << "1 and 8 threads write the same bytes";
    }
}

TEST(quantize_run, requantize_and_f16_sources) {
    tiny_model q(quant_wide_spec(ZARN_TYPE_Q8_0));
    const std::string in = tpath("requant-in.vorf");
    const std::string out = tpath("requant-out.vorf");
    ASSERT_TRUE(q.write(in));
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q4_K_M, 3);
    {
        log_capture log;
        EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 1u);
        EXPECT_TRUE(log.contains("vomba_model_quantize: failed to quantize: requantizing from type q8_0 is disabled")) << log.text;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(has_temporary_beside(out));
    }
    p.allow_requantize = true;
    // pure skips the mixture rules, so the expected type below can be fixed as q4_K in advance.
    p.pure = true;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    vorf_file f(out);
    // three threads over whole blocks give the same values as the single converter
    EXPECT_EQ(f.bytes("blk.0.ffn_down.weight"), direct(ZARN_TYPE_Q4_K, q.values("blk.0.ffn_down.weight"), 512));

    tiny_model h(quant_wide_spec(ZARN_TYPE_F16));
    ASSERT_TRUE(h.write(in));
    // Turned off again: with the switch still on, the next run could succeed even if f16 counted
    // as a quantized source.
    p.allow_requantize = false;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u) << "f16 is not a quantized source";
    vorf_file g(out);
    EXPECT_EQ(g.bytes("blk.1.attn_q.weight"), direct(ZARN_TYPE_Q4_K, h.values("blk.1.attn_q.weight"), 256));
}

TEST(quantize_run, dry_run_writes_nothing_and_reports_row_sizes) {
    tiny_model m(quant_wide_spec(ZARN_TYPE_F32, 4));
    const std::string in = tpath("dry-in.vorf");
    const std::string out = tpath("dry-out.vorf");
    ASSERT_TRUE(m.write(in));
    // A leftover from an earlier execution would make the absence check fail.
    fs::remove(out);
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q4_K_M);
    p.dry_run = true;
    log_capture log;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(has_temporary_beside(out));

    // the same choice for real: its tensor sizes are the rows of the chosen types
    p.dry_run = false;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    vorf_file f(out);
    size_t total = 0;
    for (int64_t i = 0; i < vorf_get_n_tensors(f.ctx); ++i) {
        const zarn_tensor * t = f.tensor(vorf_get_tensor_name(f.ctx, i));
        // Unused dimensions have size 1, so a one-dimensional norm counts as one row.
        const size_t rows = (size_t) (t->ne[1] * t->ne[2] * t->ne[3]);
        EXPECT_EQ(vorf_get_tensor_size(f.ctx, i), rows * zarn_row_size(t->type, t->ne[0]));
        total += vorf_get_tensor_size(f.ctx, i);
    }
    char want[128];
    // Rebuilds the summary line with its exact spacing. A total of 1048576 bytes prints as 1.00
    // padded on the left to eight characters, so a change to the log's wording or width breaks
    // this check.
    snprintf(want, sizeof(want), "vomba_model_quantize_impl: quant size  = %8.2f MiB", total / 1024.0 / 1024.0);
    EXPECT_TRUE(log.contains(want)) << want << "\n" << log.text;
    EXPECT_TRUE(log.contains("-> ")) << "per-tensor lines name old and new sizes";
}

// Drops layer 1 of four: old layers 0, 2 and 3 become 0, 1 and 2. Names and block_count follow the
// new numbering, while source data and importance weights are still found under the old one.
TEST(quantize_run, pruning_renumbers_layers) {
    tiny_model m(quant_wide_spec(ZARN_TYPE_F32, 4));
    const std::string in = tpath("prune-in.vorf");
    const std::string out = tpath("prune-out.vorf");
    ASSERT_TRUE(m.write(in));

    // importance weights under the input's names: the new blk.1 is looked up as blk.2
    std::vector<float> w(256);
    // Gives the 256 columns positive weights that rise from 0.1 at column 0 to 16.1 at column 16
    // and then start again. The spread lets weighted and unweighted results differ.
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = 0.1f + (float) (i % 17);
    }
    const imatrix_entry im[] = { { "blk.2.attn_q.weight", w.data(), w.size() }, { nullptr, nullptr, 0 } };
    // The list ends at -1, as the importance list ends at an entry with a null name; neither
    // carries a count.
    const int32_t prune[] = { 1, -1 };
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q4_K_M, 2);
    p.pure = true;
    p.prune_layers = prune;
    p.imatrix = im;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);

    vorf_file f(out);
    ASSERT_NE(f.ctx, nullptr);
    EXPECT_EQ(vorf_get_val_u32(f.ctx, f.key("vomba.block_count")), 3u);
    EXPECT_EQ(f.tensor("blk.3.attn_q.weight"), nullptr);
    // A block has nine tensors, so removing one layer lowers the total by nine.
    EXPECT_EQ(vorf_get_n_tensors(f.ctx), (int64_t) m.tensor_names().size() - 9);
    // Norms are copied unchanged, so their bytes show directly which old layer ended up under each
    // new number.
    EXPECT_EQ(f.bytes("blk.0.attn_norm.weight"), m.data("blk.0.attn_norm.weight"));
    EXPECT_EQ(f.bytes("blk.1.attn_norm.weight"), m.data("blk.2.attn_norm.weight"));
    EXPECT_EQ(f.bytes("blk.2.ffn_norm.weight"), m.data("blk.3.ffn_norm.weight"));
    EXPECT_EQ(f.bytes("blk.1.attn_q.weight"), direct(ZARN_TYPE_Q4_K, m.values("blk.2.attn_q.weight"), 256, w.data()));
    // If weighted and unweighted bytes were equal, the check above would pass even when no
    // importance data was found.
    EXPECT_NE(f.bytes("blk.1.attn_q.weight"), direct(ZARN_TYPE_Q4_K, m.values("blk.2.attn_q.weight"), 256))
        << "the weights were used";
    EXPECT_TRUE(loads_and_generates(out));
}

// Rebuilds the shard names from prefix, zero-based index and total. Each name is copied out of buf
// before the next call overwrites it.
std::vector<std::string> split_paths(const std::string & prefix, int n) {
    std::vector<std::string> paths;
    char buf[1024];
    for (int k = 0; k < n; ++k) {
        vomba_split_path(buf, sizeof(buf), prefix.c_str(), k, n);
        paths.emplace_back(buf);
    }
    return paths;
}

// The run is given the first input shard alone and finds the others from it; with keep_split the
// output argument is a prefix, not a file name. split.tensors.count holds the total over all
// shards, not the shard's own number.
TEST(quantize_run, keep_split_writes_one_shard_per_input_shard) {
    tiny_model m(quant_wide_spec());
    const std::vector<std::string> in = m.write_splits(tpath("split-in"), 3);
    const std::string base = tpath("split-out");
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q8_0, 4);
    p.keep_split = true;
    ASSERT_EQ(vomba_model_quantize(in[0].c_str(), base.c_str(), &p), 0u);
    const std::vector<std::string> outs = split_paths(base, 3);
    int64_t n_total = 0;
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(outs[k]);
        vorf_file f(outs[k]);
        ASSERT_NE(f.ctx, nullptr);
        // split.no counts from 0, so the last of three shards carries 2.
        EXPECT_EQ(vorf_get_val_u16(f.ctx, f.key("split.no")), k);
        EXPECT_EQ(vorf_get_val_u16(f.ctx, f.key("split.count")), 3);
        EXPECT_EQ(vorf_get_val_i32(f.ctx, f.key("split.tensors.count")), (int32_t) m.tensor_names().size());
        vorf_file src(in[k]);
        EXPECT_EQ(vorf_get_n_tensors(f.ctx), vorf_get_n_tensors(src.ctx)) << "the same tensors in each shard";
        n_total += vorf_get_n_tensors(f.ctx);
    }
    EXPECT_EQ(n_total, (int64_t) m.tensor_names().size());
    EXPECT_TRUE(loads_and_generates(outs[0]));

    // without it one file holds every tensor, without split keys
    const std::string joined = tpath("split-joined.vorf");
    p.keep_split = false;
    ASSERT_EQ(vomba_model_quantize(in[0].c_str(), joined.c_str(), &p), 0u);
    vorf_file j(joined);
    EXPECT_EQ(vorf_get_n_tensors(j.ctx), (int64_t) m.tensor_names().size());
    EXPECT_LT(j.key("split.count"), 0);
}

TEST(quantize_run, keep_split_shard_with_every_tensor_pruned_is_written_empty) {
    // 4 layers over 6 shards of 7 tensors: the third shard holds only layer 1
    tiny_model m(quant_wide_spec(ZARN_TYPE_F32, 4));
    // Three unnumbered tensors and nine per layer make 39. Shards of seven put zero-based
    // positions 14 to 20 in the third file, and layer 1 takes up positions 12 to 20, so that file
    // holds the last seven tensors of layer 1.
    const std::vector<std::string> in = m.write_splits(tpath("prune-split-in"), 6);
    {
        vorf_file third(in[2]);
        // rfind with start 0 matches at position 0 or not at all, so this is a prefix test. It
        // stops the test if a fixture change puts another layer's tensor here, since the third
        // output would then not be empty.
        for (int64_t i = 0; i < vorf_get_n_tensors(third.ctx); ++i) {
            ASSERT_EQ(std::string(vorf_get_tensor_name(third.ctx, i)).rfind("blk.1.", 0), 0u) << "fixture layout";
        }
    }
    const std::string base = tpath("prune-split-out");
    const int32_t prune[] = { 1, -1 };
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q8_0);
    p.keep_split = true;
    p.prune_layers = prune;
    ASSERT_EQ(vomba_model_quantize(in[0].c_str(), base.c_str(), &p), 0u);
    const std::vector<std::string> outs = split_paths(base, 6);
    for (const std::string & o : outs) {
        EXPECT_TRUE(fs::exists(o)) << o;
    }
    // The shard keeps its place in the numbering though it has no tensors left; leaving it out
    // would make a gap in the set of six names. Loading from the first shard below shows that an
    // empty one is accepted.
    vorf_file empty(outs[2]);
    ASSERT_NE(empty.ctx, nullptr);
    EXPECT_EQ(vorf_get_n_tensors(empty.ctx), 0);
    EXPECT_EQ(vorf_get_val_u16(empty.ctx, empty.key("split.no")), 2);
    EXPECT_TRUE(loads_and_generates(outs[0]));
}

TEST(quantize_run, refusals_leave_no_file) {
    tiny_model m(quant_wide_spec());
    const std::string in = tpath("refuse-in.vorf");
    const std::string out = tpath("refuse-out.vorf");
    ASSERT_TRUE(m.write(in));
    // Pattern lists end with a null name. A pattern may match part of a tensor name, so attn_q
    // reaches blk.0.attn_q.weight.
    const vomba_model_tensor_type embd_iq2[] = { { "token_embd", ZARN_TYPE_IQ2_XXS }, { nullptr, ZARN_TYPE_COUNT } };
    const vomba_model_tensor_type to_q8k[]   = { { "attn_q", ZARN_TYPE_Q8_K }, { nullptr, ZARN_TYPE_COUNT } };
    struct refuse_case { vomba_ftype ftype; const vomba_model_tensor_type * tt; bool dry; const char * msg; const char * why; };
    const refuse_case cases[] = {
        { VOMBA_FTYPE_MOSTLY_IQ2_XXS, nullptr, false, "point tables of the IQ grid formats are not built in", "a grid file type" },
        { VOMBA_FTYPE_MOSTLY_IQ2_XXS, nullptr, true,  "point tables of the IQ grid formats are not built in", "also in a dry run" },
        { VOMBA_FTYPE_MOSTLY_IQ3_M,   nullptr, false, "point tables of the IQ grid formats are not built in", "a mixture over iq3_s" },
        { VOMBA_FTYPE_MOSTLY_Q8_0,    embd_iq2, false, "tensor token_embd.weight: type iq2_xxs",  "an embedding forced to a type that needs importance data" },
        { VOMBA_FTYPE_MOSTLY_Q8_0,    to_q8k,   false, "type q8_K cannot be a quantization target", "a type without a quantizer" },
        { (vomba_ftype) 4,            nullptr, false, "invalid output file type 4", "a retired file type" },
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.why);
        // Clears what an earlier execution may have left, so a file found after the call comes
        // from this run.
        fs::remove(out);
        vomba_model_quantize_params p = params_for(c.ftype);
        p.tensor_types = c.tt;
        p.dry_run = c.dry;
        log_capture log;
        EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 1u);
        EXPECT_TRUE(log.contains(c.msg)) << log.text;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(has_temporary_beside(out));
    }
}

TEST(quantize_run, low_bit_mixture_without_importance_data) {
    // Q2_K_S makes q2_K, which needs importance data outside the embedding and the output matrix
    tiny_model m(quant_wide_spec());
    const std::string in = tpath("q2ks-in.vorf");
    const std::string out = tpath("q2ks-out.vorf");
    ASSERT_TRUE(m.write(in));
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q2_K_S);
    {
        log_capture log;
        EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 1u);
        // blk.0.attn_k.weight is the first offender because the output matrix and the embedding
        // are exempt, output_norm is not quantized, and attn_k leads the matrices of block 0.
        EXPECT_TRUE(log.contains(" ERROR: this quantization requires an importance matrix!\n"
                            "        - offending tensor: blk.0.attn_k.weight\n"
                            "        - target type: q2_K\n")) << log.text;
        EXPECT_TRUE(log.contains("failed to quantize: this quantization requires an imatrix!")) << log.text;
        EXPECT_FALSE(fs::exists(out));
    }
    // The same choice succeeds in a dry run with a warning, unlike the grid formats, which are
    // refused in a dry run too.
    p.dry_run = true;
    log_capture log;
    EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    EXPECT_TRUE(log.contains("vomba_model_quantize_impl: WARNING: dry run completed successfully, but actually completing this "
                        "quantization will require an imatrix!\n")) << log.text;
}

TEST(quantize_run, failed_run_leaves_no_partial_file) {
    // a quantized tensor last in file order fails the run after the others were written
    tiny_model m(quant_wide_spec());
    // 2048 equal values make eight rows of 256, matching the shape given to the added tensor.
    std::vector<float> v(256 * 8, 0.25f);
    std::vector<uint8_t> q = direct(ZARN_TYPE_Q8_0, v, 256);
    // The zz prefix sorts it behind the other names of block 1. The model has 3 + 2 * 9 = 21
    // tensors without it, so it is number 22. Its q8_0 data is refused because allow_requantize
    // keeps its default.
    m.add_tensor("blk.1.zz_extra.weight", ZARN_TYPE_Q8_0, { 256, 8 }, q);
    const std::string in = tpath("partial-in.vorf");
    const std::string out = tpath("partial-out.vorf");
    ASSERT_TRUE(m.write(in));
    // an older file of that name survives a failed run untouched
    ASSERT_TRUE(m.write(out));
    // A q4_K result would be smaller than this unquantized file, so a replaced file shows in its
    // size.
    const auto before = fs::file_size(out);
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q4_K_M);
    p.pure = true;
    log_capture log;
    EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 1u);
    EXPECT_TRUE(log.contains("[  22/  22]")) << "the failure came at the last tensor\n" << log.text;
    EXPECT_EQ(fs::file_size(out), before);
    EXPECT_FALSE(has_temporary_beside(out));
}

TEST(quantize_run, metadata_overrides_and_alignment) {
    tiny_model_spec s = quant_wide_spec();
    s.extra_kv = [](vorf_context * ctx) { vorf_set_val_u32(ctx, "general.alignment", 64); };
    tiny_model m(s);
    const std::string in = tpath("kv-in.vorf");
    const std::string out = tpath("kv-out.vorf");
    ASSERT_TRUE(m.write(in));

    // Four overrides and a fifth entry left zeroed. The run gets just a pointer, so the zeroed
    // entry ends the list and must stay last.
    std::vector<vomba_model_kv_override> kv(5);
    memset(kv.data(), 0, kv.size() * sizeof(kv[0]));
    auto set = [&](int i, const char * key, vomba_model_kv_override_type tag) {
        strcpy(kv[i].key, key);
        kv[i].tag = tag;
    };
    set(0, "test.negative", VOMBA_KV_OVERRIDE_TYPE_INT);
    kv[0].val_i64 = -5;
    set(1, "test.positive", VOMBA_KV_OVERRIDE_TYPE_INT);
    kv[1].val_i64 = 7;
    set(2, "test.flag", VOMBA_KV_OVERRIDE_TYPE_BOOL);
    kv[2].val_bool = true;
    set(3, "general.name", VOMBA_KV_OVERRIDE_TYPE_STR);
    strcpy(kv[3].val_str, "renamed");
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q8_0);
    // p keeps a pointer into kv, so changing an entry later changes what the next run sees; the
    // alignment case below uses this. The vector must not be resized in between.
    p.kv_overrides = kv.data();
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);

    vorf_file f(out);
    ASSERT_NE(f.ctx, nullptr) << "data laid out with the alignment the file declares";
    EXPECT_EQ(vorf_get_alignment(f.ctx), 64u);
    const int64_t neg = f.key("test.negative");
    ASSERT_GE(neg, 0);
    // An integer override is given as 64 bits and stored as 32. A negative one needs the signed
    // type: read as unsigned, -5 would be 4294967291.
    EXPECT_EQ(vorf_get_kv_type(f.ctx, neg), VORF_TYPE_INT32);
    EXPECT_EQ(vorf_get_val_i32(f.ctx, neg), -5) << "the sign is kept";
    EXPECT_EQ(vorf_get_val_u32(f.ctx, f.key("test.positive")), 7u);
    EXPECT_TRUE(vorf_get_val_bool(f.ctx, f.key("test.flag")));
    EXPECT_STREQ(vorf_get_val_str(f.ctx, f.key("general.name")), "renamed");
    EXPECT_EQ(f.bytes("blk.0.attn_q.weight"), direct(ZARN_TYPE_Q8_0, m.values("blk.0.attn_q.weight"), 256));
    EXPECT_TRUE(loads_and_generates(out));

    // an alignment that is no power of two is refused, not handed to the container
    set(0, "general.alignment", VOMBA_KV_OVERRIDE_TYPE_INT);
    // 48 is 32 + 16, two bits set, so it is no power of two. The other entries were accepted
    // above, which leaves the alignment as the reason for the failure.
    kv[0].val_i64 = 48;
    log_capture log;
    EXPECT_EQ(vomba_model_quantize(in.c_str(), tpath("kv-bad.vorf").c_str(), &p), 1u);
    EXPECT_TRUE(log.contains("the alignment must be a power of 2")) << log.text;
}

TEST(quantize_run, copy_keeps_file_type_and_bytes) {
    tiny_model m(quant_wide_spec(ZARN_TYPE_F16));
    const std::string in = tpath("copy-in.vorf");
    const std::string out = tpath("copy-out.vorf");
    ASSERT_TRUE(m.write(in));
    // Asks for F32 on an F16 source on purpose: with only_copy the requested file type must affect
    // neither the data nor general.file_type.
    vomba_model_quantize_params p = params_for(VOMBA_FTYPE_ALL_F32);
    p.only_copy = true;
    ASSERT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), 0u);
    vorf_file f(out);
    for (const std::string & name : m.tensor_names()) {
        EXPECT_EQ(f.bytes(name), m.data(name)) << name;
    }
    EXPECT_EQ(vorf_get_val_u32(f.ctx, f.key("general.quantization_version")), 2u);
    EXPECT_EQ(vorf_get_val_u32(f.ctx, f.key("general.file_type")), (uint32_t) VOMBA_FTYPE_MOSTLY_F16)
        << "the input's own file type, as the loader reads it";
}

TEST(quantize_run, importance_data_checks) {
    tiny_model m(quant_wide_spec());
    const std::string in = tpath("imx-in.vorf");
    const std::string out = tpath("imx-out.vorf");
    ASSERT_TRUE(m.write(in));
    std::vector<float> shorter(100, 1.0f);
    std::vector<float> bad(256, 1.0f);
    // One bad value among 256 is enough to fail the run.
    bad[3] = NAN;
    struct imx_case { const char * name; const std::vector<float> * w; uint32_t rc; const char * msg; const char * why; };
    // A wrong size is logged both times but ends the run just for the attention tensor; the
    // embedding is quantized without weights. The size is compared with the row length of 256, not
    // with the element count.
    const imx_case cases[] = {
        { "token_embd.weight",   &shorter, 0, "imatrix size 100 is different from tensor size 256 for token_embd.weight",
          "the embedding proceeds without" },
        { "blk.0.attn_q.weight", &shorter, 1, "failed to quantize: imatrix size 100 is different from tensor size 256 for blk.0.attn_q.weight",
          "any other tensor fails" },
        { "blk.0.attn_q.weight", &bad,     1, "imatrix contains non-finite value nan", "non-finite weights" },
    };
    for (const imx_case & c : cases) {
        SCOPED_TRACE(c.why);
        const imatrix_entry im[] = { { c.name, c.w->data(), c.w->size() }, { nullptr, nullptr, 0 } };
        vomba_model_quantize_params p = params_for(VOMBA_FTYPE_MOSTLY_Q4_K_M);
        p.pure = true;
        p.imatrix = im;
        log_capture log;
        EXPECT_EQ(vomba_model_quantize(in.c_str(), out.c_str(), &p), c.rc);
        EXPECT_TRUE(log.contains(c.msg)) << log.text;
    }
}

} // namespace
