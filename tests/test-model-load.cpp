// Model loading: name tables, files and maps, split files, overrides and weights in every load mode.

#include "fixtures/zarn-abort.h"
#include "fixtures/tiny-arch.h"
#include "fixtures/tiny-model.h"
#include "fixtures/vocab-fixtures.h"

#include "vomba-arch.h"
#include "vomba-impl.h"
#include "vomba-mmap.h"
#include "vomba-model-loader.h"
#include "vomba-model.h"
#include "vomba.h"

#include "zarn-backend.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>
#include <algorithm>
#include <string>
#include <unistd.h>
#include <vector>

namespace {


// The process id in the name keeps test processes running side by side apart. Within one process
// the same name gives the same path, so two files that are alive together need different names.
// Nothing is created here.
std::string temp_path(const std::string & name) {
    return (std::filesystem::temp_directory_path() / ("vomba-load-" + std::to_string(getpid()) + "-" + name)).string();
}

// Owns a path, not an open file: the destructor deletes whatever is there by then. A file that was
// never written, such as the target of a refused save, is no problem, because the result of
// std::remove is ignored.
struct temp_file {
    explicit temp_file(std::string p) : path(std::move(p)) {}
    temp_file(const temp_file &) = delete;
    // The explicit clear matters because a moved-from string has an unspecified value. With an
    // empty path the source's destructor skips the removal, so only the new owner deletes the
    // file.
    temp_file(temp_file && o) noexcept : path(std::move(o.path)) { o.path.clear(); }
    ~temp_file() { if (!path.empty()) std::remove(path.c_str()); }
    std::string path;
};

vomba_model_params params_for(vomba_load_mode mode) {
    vomba_model_params p = vomba_model_default_params();
    p.load_mode = mode;
    return p;
}

// Goes through the backend call instead of dereferencing a data pointer, so callers need not know
// which kind of buffer a load mode put the tensor in.
std::vector<uint8_t> read_back(const zarn_tensor * t) {
    std::vector<uint8_t> out(zarn_nbytes(t));
    zarn_backend_tensor_get(t, out.data(), 0, out.size());
    return out;
}

// Compares raw bytes, with no float tolerance. The loop walks the tensors that were loaded, so a
// weight the loader dropped would never be visited; the count comparison is what catches it.
void expect_weights_equal(const vomba_model * model, const tiny_model & m) {
    const auto & tensors = vomba_internal_get_tensor_map(model);
    EXPECT_EQ(tensors.size(), m.tensor_names().size());
    for (const auto & [name, t] : tensors) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_back(t), m.data(name));
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// name tables

TEST(model_load_names, architecture_lookup) {
    // The why text is used as the trace label, so a failing row names its reason.
    struct arch_case { const char * name; llm_arch id; const char * why; };
    const arch_case cases[] = {
        { "vomba",       LLM_ARCH_VOMBA,       "first model architecture" },
        { "clip",        LLM_ARCH_CLIP,        "id 0" },
        { "modern-bert", LLM_ARCH_MODERN_BERT, "dash in the name" },
        { "nanbeige",    LLM_ARCH_NANBEIGE,    "last named id" },
        { "VOMBA",       LLM_ARCH_UNKNOWN,     "matching is case-sensitive" },
        { "",            LLM_ARCH_UNKNOWN,     "empty name" },
        { "(unknown)",   LLM_ARCH_UNKNOWN,     "the unknown architecture's own name" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(llm_arch_from_string(c.name), c.id);
    }
    EXPECT_STREQ(llm_arch_name(LLM_ARCH_UNKNOWN), "(unknown)");
    // An id cast from 139 gives the text without parentheses, while LLM_ARCH_UNKNOWN gives
    // "(unknown)". The two results must stay distinct.
    EXPECT_STREQ(llm_arch_name((llm_arch) 139), "unknown");
}

TEST(model_load_names, key_and_tensor_names) {
    // A key is the architecture name, a dot and the key text, with an optional suffix after
    // another dot. Keys such as split.count and tokenizer.chat_template carry no architecture
    // part, so they read the same for each architecture asked here.
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN2)(LLM_KV_CONTEXT_LENGTH), "qwen2.context_length");
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN2, "x")(LLM_KV_CONTEXT_LENGTH), "qwen2.context_length.x");
    EXPECT_EQ(LLM_KV(LLM_ARCH_QWEN2)(LLM_KV_SPLIT_COUNT), "split.count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_UNKNOWN)(LLM_KV_BLOCK_COUNT), "(unknown).block_count");
    EXPECT_EQ(LLM_KV(LLM_ARCH_VOMBA)(LLM_KV_TOKENIZER_CHAT_TEMPLATE), "tokenizer.chat_template");

    const LLM_TN tn(LLM_ARCH_VOMBA);
    EXPECT_EQ(tn(LLM_TENSOR_ATTN_Q, "weight", 3).str(), "blk.3.attn_q.weight");
    // Two numbers fill two places in the name: 3 is the block and 7 the expert, giving
    // blk.3.ffn_gate.7.weight.
    EXPECT_EQ(tn(LLM_TENSOR_FFN_GATE_EXP, "weight", 3, 7).str(), "blk.3.ffn_gate.7.weight");
    EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD, "weight").str(), "token_embd.weight");
    // The block number 5 is accepted and dropped, because this name has no place for one.
    EXPECT_EQ(tn(LLM_TENSOR_ROPE_FREQS, "weight", 5).str(), "rope_freqs.weight");
    // Without a suffix there must be no trailing dot either.
    EXPECT_EQ(tn(LLM_TENSOR_OUTPUT).str(), "output");

    // same text, different info
    EXPECT_EQ(tn(LLM_TENSOR_TOKEN_EMBD_NORM).str(), tn(LLM_TENSOR_TOKEN_EMBD_NORM_OUT).str());
    // The two ids print the same text but belong to different layer groups, so this information
    // has to be looked up by id and cannot be recovered from a tensor's name.
    EXPECT_EQ(llm_tensor_info_for(LLM_TENSOR_TOKEN_EMBD_NORM).layer, LLM_TENSOR_LAYER_REPEATING);
    EXPECT_EQ(llm_tensor_info_for(LLM_TENSOR_TOKEN_EMBD_NORM_OUT).layer, LLM_TENSOR_LAYER_OUTPUT);
    EXPECT_EQ(llm_tensor_info_for(LLM_TENSOR_ROPE_FREQS).op, ZARN_OP_ROPE);
    EXPECT_EQ(llm_tensor_info_for(LLM_TENSOR_SSM_A).op, ZARN_OP_SSM_SCAN);
    EXPECT_EQ(llm_tensor_info_for(LLM_TENSOR_ATTN_Q).op, ZARN_OP_MUL_MAT);
    // An id without an info entry throws instead of returning some default operation.
    EXPECT_THROW(llm_tensor_info_for(LLM_TENSOR_FFN_DOWN_EXP), std::out_of_range);

    EXPECT_TRUE(llm_arch_supports_sm_tensor(LLM_ARCH_UNKNOWN));
    EXPECT_FALSE(llm_arch_supports_sm_tensor(LLM_ARCH_MAMBA));
    // Recurrent and hybrid are separate answers: a purely recurrent architecture is not also
    // counted as hybrid.
    EXPECT_TRUE(llm_arch_is_recurrent(LLM_ARCH_MAMBA));
    EXPECT_FALSE(llm_arch_is_hybrid(LLM_ARCH_MAMBA));
}

TEST(model_load_names, split_paths) {
    char buf[128];
    // The index counts from 0 but is printed from 1, so index 1 becomes 00002. The return value is
    // the text length: 1 for "m", 6 for "-00002", 4 for "-of-", 5 for "00003" and 5 for ".vorf",
    // 21 in all.
    EXPECT_EQ(vomba_split_path(buf, sizeof(buf), "m", 1, 3), 21);
    EXPECT_STREQ(buf, "m-00002-of-00003.vorf");
    EXPECT_EQ(vomba_split_path(buf, 10, "m", 1, 3), 0) << "does not fit";

    char prefix[128] = "untouched";
    // The reverse of the call above: index 0 of 3 matches 00001-of-00003, and the result is the
    // length of the prefix "m".
    EXPECT_EQ(vomba_split_prefix(prefix, sizeof(prefix), "m-00001-of-00003.vorf", 0, 3), 1);
    EXPECT_STREQ(prefix, "m");
    strcpy(prefix, "untouched");
    // Index 1 would need 00002 in the name. A mismatch returns 0 and must leave the caller's
    // buffer alone, which is why it is filled with a marker first.
    EXPECT_EQ(vomba_split_prefix(prefix, sizeof(prefix), "m-00001-of-00003.vorf", 1, 3), 0);
    EXPECT_STREQ(prefix, "untouched");
}

TEST(model_load_names, file_type_names) {
    // Adding 1024 to file type 15 keeps the type's own name and puts "(guessed) " in front of it.
    EXPECT_STREQ(vomba_ftype_name((vomba_ftype) (1024 + 15)), "(guessed) Q4_K - Medium");
    // Values without a name, in a gap or beyond the list, get a fallback text and not a null
    // pointer.
    EXPECT_STREQ(vomba_ftype_name((vomba_ftype) 4), "unknown, may not work");
    EXPECT_STREQ(vomba_ftype_name((vomba_ftype) 42), "unknown, may not work");
    EXPECT_STREQ(vomba_file_version_name(0), "unknown");
    EXPECT_STREQ(vomba_file_version_name(3), "VORF V3 (latest)");
}

TEST(model_load_names, weight_order) {
    std::vector<std::string> names = { "blk.10.attn_q.weight", "blk.2.ffn_up.weight", "output.weight",
                                       "blk.0.attn_q.weight", "token_embd.weight" };
    // Names without a block number come first, in text order; the others follow by block number
    // compared as a number. Plain string order would put blk.10 before blk.2, and both before
    // output.weight.
    std::sort(names.begin(), names.end(), vomba_model_loader::weight_name_comparer());
    const std::vector<std::string> want = { "output.weight", "token_embd.weight", "blk.0.attn_q.weight",
                                            "blk.2.ffn_up.weight", "blk.10.attn_q.weight" };
    EXPECT_EQ(names, want);
}

// ---------------------------------------------------------------------------------------------
// files and maps

TEST(model_load_files, short_exact_read_fails) {
    temp_file f(temp_path("short.bin"));
    { std::ofstream(f.path, std::ios::binary) << "abc"; }
    // The stream that wrote the three bytes was a temporary, destroyed at the end of its own
    // statement, so the data is flushed before the file is opened here.
    vomba_file file(f.path.c_str(), "rb");
    EXPECT_EQ(file.size(), 3u);
    char buf[8] = {};
    file.seek(3, SEEK_SET);
    // An empty request must not be mistaken for a failed read, even though the position is already
    // at the end.
    EXPECT_NO_THROW(file.read_raw(buf, 0)) << "0 bytes at the end";
    file.seek(0, SEEK_SET);
    // A try block is used instead of EXPECT_THROW because the message is checked as well. Three
    // bytes are available and eight are asked for, so a partial read has to count as an error.
    try {
        file.read_raw(buf, 8);
        FAIL() << "a read past the end reported success";
    } catch (const std::runtime_error & e) {
        EXPECT_STREQ(e.what(), "unexpectedly reached end of file");
    }
}

TEST(model_load_files, unmap_fragments) {
    // The page size is asked from the system because it differs between machines; all the ranges
    // below are multiples of it, or lie just inside one page.
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    temp_file f(temp_path("map.bin"));
    { std::ofstream o(f.path, std::ios::binary); std::string s(page * 4, 'x'); o << s; }
    vomba_file file(f.path.c_str(), "rb");
    vomba_mmap map(&file, 0);
    using frags = std::vector<std::pair<size_t, size_t>>;
    // The range from 10 to page - 1 holds no whole page. Only whole pages can be given back, so
    // the map must remain one fragment of four pages.
    map.unmap_fragment(10, page - 1);
    EXPECT_EQ(map.fragments(), (frags{ { 0, 4 * page } })) << "less than a page";
    // Drops pages 1 and 2 out of 0 to 3, which cuts the single fragment into the first page and
    // the last page.
    map.unmap_fragment(page, 3 * page);
    EXPECT_EQ(map.fragments(), (frags{ { 0, page }, { 3 * page, 4 * page } }));
    map.unmap_fragment(page, 3 * page);
    EXPECT_EQ(map.fragments(), (frags{ { 0, page }, { 3 * page, 4 * page } })) << "twice changes nothing";
    // Reads from page 0, which is still mapped. An access to pages 1 or 2 would fault at this
    // point.
    EXPECT_EQ(((const char *) map.addr())[0], 'x');
}

// ---------------------------------------------------------------------------------------------
// loading

TEST(model_load, every_mode_reads_back_the_file) {
    // While this object lives, models of the architecture are created through the fixture's class.
    // It is declared first so that it is destroyed last, after everything that depends on it.
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("modes.vorf"));
    ASSERT_TRUE(m.write(f.path));

    for (vomba_load_mode mode : { VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_MMAP, VOMBA_LOAD_MODE_MLOCK,
                                  VOMBA_LOAD_MODE_MMAP_MLOCK, VOMBA_LOAD_MODE_DIO }) {
        SCOPED_TRACE(vomba_load_mode_name(mode));
        vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(mode));
        ASSERT_NE(model, nullptr);
        expect_weights_equal(model, m);
        // The shape is checked along with the bytes, because these values come from the metadata
        // and not from the tensor data: 2 layers, width 32 and 2 key/value heads.
        EXPECT_EQ(vomba_model_n_layer(model), 2);
        EXPECT_EQ(vomba_model_n_embd(model), 32);
        EXPECT_EQ(vomba_model_n_head_kv(model), 2);
        // The model is released within the round, so the next mode starts from the file again and
        // no mapping is left when the file is removed.
        vomba_model_free(model);
    }
}

TEST(model_load, tied_output_reuses_the_embedding) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    spec.tied_output = true;
    tiny_model m(spec);
    temp_file f(temp_path("tied.vorf"));
    ASSERT_TRUE(m.write(f.path));
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    ASSERT_NE(model, nullptr);
    // Compares pointers, not contents: a tied output has to be the very same tensor object, since
    // a second tensor with equal bytes would defeat the sharing.
    EXPECT_EQ(model->output, model->tok_embd) << "same context: the first tensor is returned";
    vomba_model_free(model);
}

TEST(model_load, three_part_split_loads_every_weight) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    const std::string prefix = temp_path("split");
    const std::vector<std::string> paths = m.write_splits(prefix, 3);
    std::vector<temp_file> cleanup;
    cleanup.reserve(paths.size()); // a moved temp_file would remove its file
    for (const auto & p : paths) {
        cleanup.emplace_back(p);
    }
    for (vomba_load_mode mode : { VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_MMAP }) {
        SCOPED_TRACE(vomba_load_mode_name(mode));
        // Only the first part is named, so the loader has to find the other two by itself. If it
        // did not, the tensor count in expect_weights_equal would be too small.
        vomba_model * model = vomba_model_load_from_file(paths[0].c_str(), params_for(mode));
        ASSERT_NE(model, nullptr);
        expect_weights_equal(model, m);
        vomba_model_free(model);
    }

    {
        // Each refusal gets its own capture in its own block, so a message logged by one case
        // cannot satisfy the check of the other.
        log_capture log;
        // paths[1] carries split index 1, counted from 0. Loading must start at index 0, so this
        // file is refused although it is a valid part.
        EXPECT_EQ(vomba_model_load_from_file(paths[1].c_str(), params_for(VOMBA_LOAD_MODE_NONE)), nullptr);
        EXPECT_TRUE(log.contains("illegal split file idx: 1 (file: " + paths[1] + "), model must be loaded with the first split"));
    }
    {
        log_capture log;
        // Both files are genuine and in order, but their metadata says there are three parts, so a
        // list of two must fail instead of giving a model with weights missing.
        const char * two[] = { paths[0].c_str(), paths[1].c_str() };
        EXPECT_EQ(vomba_model_load_from_splits(two, 2, params_for(VOMBA_LOAD_MODE_NONE)), nullptr);
        EXPECT_TRUE(log.contains("invalid split count, given: 2 splits, but expected 3"));
    }
}

TEST(model_load, tensor_past_end_of_file_fails) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("cut.vorf"));
    ASSERT_TRUE(m.write(f.path));
    // The header at the front stays intact and still describes the full data, so the cut shows
    // only when a tensor's offset and size are compared with the file size. Under mmap that has to
    // happen before any access, because touching a page beyond the end of the file raises SIGBUS.
    std::filesystem::resize_file(f.path, std::filesystem::file_size(f.path) - 64);
    log_capture log;
    EXPECT_EQ(vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_MMAP)), nullptr);
    EXPECT_TRUE(log.contains("data is not within the file bounds, model is corrupted or incomplete")) << log.text;
}

TEST(model_load, invalid_data_with_validation) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    // Puts a NaN into one element of one weight, so the error has to name that tensor and no
    // general failure will do.
    spec.fill = [](const std::string & name, std::vector<float> & v) {
        if (name == "blk.1.ffn_up.weight") {
            v[5] = NAN;
        }
    };
    tiny_model m(spec);
    temp_file f(temp_path("nan.vorf"));
    ASSERT_TRUE(m.write(f.path));
    for (vomba_load_mode mode : { VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_MMAP }) {
        SCOPED_TRACE(vomba_load_mode_name(mode));
        vomba_model_params p = params_for(mode);
        // Validation is off in the default parameters, as the last load in this test shows; it has
        // to be requested for each load.
        p.check_tensors = true;
        log_capture log;
        EXPECT_EQ(vomba_model_load_from_file(f.path.c_str(), p), nullptr);
        EXPECT_TRUE(log.contains("tensor 'blk.1.ffn_up.weight' has invalid data")) << log.text;
        // Two messages are expected: one for the bad tensor and a closing one for the load as a
        // whole.
        EXPECT_TRUE(log.contains("found tensors with invalid data"));
    }
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    EXPECT_NE(model, nullptr) << "without validation the data is taken as it is";
    vomba_model_free(model);
}

TEST(model_load, progress_rises_to_one_and_cancel_stops) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("progress.vorf"));
    ASSERT_TRUE(m.write(f.path));

    for (vomba_load_mode mode : { VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_MMAP }) {
        SCOPED_TRACE(vomba_load_mode_name(mode));
        std::vector<float> seen;
        vomba_model_params p = params_for(mode);
        // The callback is a plain function pointer, so the lambda may not capture anything; the
        // vector reaches it through the user data pointer.
        p.progress_callback = [](float progress, void * ud) {
            ((std::vector<float> *) ud)->push_back(progress);
            return true;
        };
        p.progress_callback_user_data = &seen;
        vomba_model * model = vomba_model_load_from_file(f.path.c_str(), p);
        ASSERT_NE(model, nullptr);
        ASSERT_FALSE(seen.empty());
        // is_sorted accepts equal neighbours, so progress may stand still between two reports but
        // may not go back.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
        // The comparison is exact on purpose: a last report slightly below 1 would leave a caller
        // waiting for completion.
        EXPECT_EQ(seen.back(), 1.0f);
        vomba_model_free(model);
    }

    int calls = 0;
    vomba_model_params p = params_for(VOMBA_LOAD_MODE_NONE);
    // Returns true for calls 1 and 2 and false for call 3, so the load is already under way when
    // it is cancelled. The caller then gets a null model and nothing to free.
    p.progress_callback = [](float, void * ud) { return ++*(int *) ud < 3; };
    p.progress_callback_user_data = &calls;
    log_capture log;
    EXPECT_EQ(vomba_model_load_from_file(f.path.c_str(), p), nullptr);
    EXPECT_TRUE(log.contains("cancelled model load"));
}

TEST(model_load, overrides) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("ovr.vorf"));
    ASSERT_TRUE(m.write(f.path));

    // Three entries are used and the fourth stays zeroed. The parameters take a bare pointer with
    // no count, so the list has to end with an empty entry.
    std::vector<vomba_model_kv_override> ovr(4);
    memset(ovr.data(), 0, ovr.size() * sizeof(ovr[0]));
    // an int where the file stores f32: warned and ignored
    ovr[0].tag = VOMBA_KV_OVERRIDE_TYPE_INT;
    strcpy(ovr[0].key, "vomba.attention.layer_norm_rms_epsilon");
    ovr[0].val_i64 = 7;
    // the first of two entries of a key wins
    ovr[1].tag = VOMBA_KV_OVERRIDE_TYPE_INT;
    strcpy(ovr[1].key, "vomba.context_length");
    ovr[1].val_i64 = 256;
    ovr[2].tag = VOMBA_KV_OVERRIDE_TYPE_INT;
    strcpy(ovr[2].key, "vomba.context_length");
    ovr[2].val_i64 = 512;

    vomba_model_params p = params_for(VOMBA_LOAD_MODE_NONE);
    p.kv_overrides = ovr.data();
    log_capture log;
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), p);
    ASSERT_NE(model, nullptr);
    EXPECT_TRUE(log.contains("Warning: Bad metadata override type for key 'vomba.attention.layer_norm_rms_epsilon', expected float but got int"));
    // The file's 1e-5 survives and the 7 is not converted to a float. A type mismatch drops that
    // one override and does not fail the load.
    EXPECT_FLOAT_EQ(model->hparams.f_norm_rms_eps, 1e-5f);
    // 256 comes from the earlier entry; the later 512 for the same key has no effect.
    EXPECT_EQ(vomba_model_n_ctx_train(model), 256);
    vomba_model_free(model);
}

TEST(model_load, file_faults_are_load_errors) {
    tiny_arch_scope arch;
    struct fault_case {
        const char * why;
        // Passed on as the spec's extra_kv, so each row changes one key of a model that would load
        // otherwise. The failure can then come only from that key.
        std::function<void(vorf_context *)> kv;
        const char * message;
    };
    // Several rows sit right at a limit. Two next-token blocks with two layers are already too
    // many, because at least one ordinary layer must remain. The rotary count has to equal the
    // head size, 32 / 4 = 8, so 4 is refused. "zebra" is not in the name table at all, while
    // "gptj" is a known name without a class behind it, and the two messages differ.
    const fault_case cases[] = {
        { "next-token blocks as many as the layers",
          [](vorf_context * c) { vorf_set_val_u32(c, "vomba.nextn_predict_layers", 2); },
          "n_layer_nextn (2) must be smaller than the layer count (2)" },
        { "no layers",
          [](vorf_context * c) { vorf_set_val_u32(c, "vomba.block_count", 0); },
          "hparams.n_layer_all > 0 && hparams.n_layer_all <= VOMBA_MAX_LAYERS" },
        { "unknown rope scaling",
          [](vorf_context * c) { vorf_set_val_str(c, "vomba.rope.scaling.type", "spiral"); },
          "hparams.rope_scaling_type_train != VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED" },
        { "rotary count other than the head size",
          [](vorf_context * c) { vorf_set_val_u32(c, "vomba.rope.dimension_count", 4); },
          "invalid n_rot: 4, expected 8" },
        { "a u32 key stored as i32",
          [](vorf_context * c) { vorf_set_val_i32(c, "vomba.embedding_length", 32); },
          "key vomba.embedding_length has wrong type i32 but expected type u32" },
        { "unknown architecture",
          [](vorf_context * c) { vorf_set_val_str(c, "general.architecture", "zebra"); },
          "unknown model architecture: 'zebra'" },
        { "an architecture whose class is not built",
          [](vorf_context * c) { vorf_set_val_str(c, "general.architecture", "gptj"); },
          "unsupported model architecture: 'gptj'" },
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.why);
        tiny_model_spec spec;
        spec.extra_kv = c.kv;
        tiny_model m(spec);
        // The same path is reused in each round. That works because the file is removed at the end
        // of the round, before the next one writes it.
        temp_file f(temp_path("fault.vorf"));
        ASSERT_TRUE(m.write(f.path));
        log_capture log;
        EXPECT_EQ(vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE)), nullptr);
        EXPECT_TRUE(log.contains(c.message)) << log.text;
        // The specific cause is followed by a general message; both have to reach the log, since
        // the caller itself sees only a null pointer.
        EXPECT_TRUE(log.contains("failed to load model"));
    }
}

TEST(model_load, queries_and_metadata) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    spec.extra_kv = [](vorf_context * c) { vorf_set_val_str(c, "tokenizer.chat_template", "{{ hi }}"); };
    tiny_model m(spec);
    temp_file f(temp_path("query.vorf"));
    ASSERT_TRUE(m.write(f.path));
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_MMAP));
    ASSERT_NE(model, nullptr);

    char buf[64];
    // The return value is the length of the text, made of the architecture, the model type and the
    // file type. The last is marked as guessed because this file stores none.
    EXPECT_EQ(vomba_model_desc(model, buf, sizeof(buf)), (int) strlen("vomba 14M (guessed) all F32"));
    EXPECT_STREQ(buf, "vomba 14M (guessed) all F32");
    EXPECT_STREQ(vomba_model_chat_template(model, nullptr), "{{ hi }}");
    // A template name that the file lacks gives null and does not fall back to the default
    // template, so a caller can tell the two apart.
    EXPECT_EQ(vomba_model_chat_template(model, "tool_use"), nullptr);

    EXPECT_EQ(vomba_model_meta_val_str(model, "general.name", buf, 0), 4) << "size 0 writes nothing";
    // Works like snprintf: the result is the full length of "tiny", 4, whatever the buffer holds.
    // With 3 bytes there is room for "ti" and the terminator, so a result not below the size means
    // the text was cut.
    EXPECT_EQ(vomba_model_meta_val_str(model, "general.name", buf, 3), 4);
    EXPECT_STREQ(buf, "ti");
    // A missing key is -1, which cannot be confused with an empty value of length 0. The buffer is
    // emptied, so the "ti" from the previous call does not linger.
    EXPECT_EQ(vomba_model_meta_val_str(model, "no.such.key", buf, sizeof(buf)), -1);
    EXPECT_STREQ(buf, "");
    // The count itself is one past the last valid index, the nearest index that has to be refused.
    EXPECT_EQ(vomba_model_meta_key_by_index(model, vomba_model_meta_count(model), buf, sizeof(buf)), -1);
    EXPECT_STREQ(vomba_model_meta_key_str(0), "general.sampling.sequence");
    EXPECT_EQ(vomba_model_meta_key_str(12), nullptr);
    EXPECT_EQ(vomba_model_get_device(model, -1), nullptr);
    EXPECT_EQ(vomba_model_cls_label(model, 0), nullptr);
    EXPECT_EQ(vomba_model_rope_type(model), 0);
    // Each weight is F32, so the size in bytes is four times the number of parameters.
    EXPECT_EQ(vomba_model_n_params(model), vomba_model_size(model) / 4);
    vomba_model_free(model);
}

// ---------------------------------------------------------------------------------------------
// writing a model back

TEST(model_save, save_then_load_gives_the_same_model) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    // Covers what a writer could easily lose: a default and a named template under related keys,
    // an explicit file type where the loader would otherwise guess one, and a float value.
    spec.extra_kv = [](vorf_context * c) {
        vorf_set_val_str(c, "tokenizer.chat_template", "{% for m in messages %}{{ m.content }}{% endfor %}");
        vorf_set_val_str(c, "tokenizer.chat_template.tool_use", "{{ tools }}");
        vorf_set_val_u32(c, "general.file_type", 1);
        vorf_set_val_f32(c, "general.sampling.temp", 0.7f);
    };
    tiny_model m(spec);
    temp_file src(temp_path("save-src.vorf"));
    temp_file dst(temp_path("save-dst.vorf"));
    ASSERT_TRUE(m.write(src.path));

    vomba_model * a = vomba_model_load_from_file(src.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(vomba_model_save_to_file(a, dst.path.c_str()));
    // The copy is loaded by mmap while the source was read without it, so the saved file's data
    // offsets have to suit a mapping as well.
    vomba_model * b = vomba_model_load_from_file(dst.path.c_str(), params_for(VOMBA_LOAD_MODE_MMAP));
    ASSERT_NE(b, nullptr);

    // Compares with the generated data and not with the first model, so an error made while
    // loading the first one cannot cancel out.
    expect_weights_equal(b, m);
    EXPECT_EQ(b->hparams.n_layer_all, a->hparams.n_layer_all);
    EXPECT_EQ(b->hparams.n_head_kv_arr, a->hparams.n_head_kv_arr);
    EXPECT_EQ(b->hparams.n_ff_arr, a->hparams.n_ff_arr);
    // Plain equality on floats: the metadata has to keep the exact value, not a rounded decimal
    // form of it.
    EXPECT_EQ(b->hparams.f_norm_rms_eps, a->hparams.f_norm_rms_eps);
    EXPECT_EQ(b->hparams.freq_scale_train, a->hparams.freq_scale_train);
    EXPECT_EQ(b->name, a->name);
    EXPECT_EQ(vomba_model_ftype(b), vomba_model_ftype(a));
    EXPECT_STREQ(vomba_model_chat_template(b, nullptr), vomba_model_chat_template(a, nullptr));
    EXPECT_STREQ(vomba_model_chat_template(b, "tool_use"), "{{ tools }}");
    char buf[32];
    // Only the presence of the key is checked, so the test does not depend on how a float is
    // printed.
    EXPECT_GT(vomba_model_meta_val_str(b, "general.sampling.temp", buf, sizeof(buf)), 0);
    vomba_model_free(b);
    vomba_model_free(a);
}

TEST(model_save, vocabulary_survives_the_round_trip) {
    tiny_arch_scope arch;
    const vocab_fixture vf = vocab_fixture_large_bpe(600, 7);
    vorf_context * vctx = vocab_fixture_write(vf);
    tiny_model_spec spec;
    // The embedding needs one row per token, so the size follows the fixture and replaces the
    // spec's default.
    spec.n_vocab = (uint32_t) vf.tokens.size();
    spec.extra_kv = [vctx](vorf_context * c) { vorf_set_kv(c, vctx); };
    tiny_model m(spec);
    // The lambda holds only the raw pointer, so this order relies on the callback having run while
    // m was constructed. If it ran later, in write, it would use a freed context.
    vorf_free(vctx);
    temp_file src(temp_path("save-vocab-src.vorf"));
    temp_file dst(temp_path("save-vocab-dst.vorf"));
    ASSERT_TRUE(m.write(src.path));

    vomba_model * a = vomba_model_load_from_file(src.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(vomba_model_save_to_file(a, dst.path.c_str()));
    vomba_model * b = vomba_model_load_from_file(dst.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->vocab.n_tokens(), a->vocab.n_tokens());
    const std::string text = vocab_fixture_mixed_text(2000, 3);
    // Equal token counts do not show that the contents match. Tokenizing a mixed text with both
    // models also exercises the stored pieces and merges.
    EXPECT_EQ(b->vocab.tokenize(text, true, true), a->vocab.tokenize(text, true, true));
    vomba_model_free(b);
    vomba_model_free(a);
}

TEST(model_save, failures_are_reported) {
    {
        tiny_arch_scope arch;
        tiny_model m(tiny_model_spec{});
        temp_file src(temp_path("save-fail.vorf"));
        ASSERT_TRUE(m.write(src.path));
        vomba_model * a = vomba_model_load_from_file(src.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
        ASSERT_NE(a, nullptr);
        log_capture log;
        // The parent directory does not exist, so the output cannot even be opened. That has to
        // come back as false and not as an exception.
        EXPECT_FALSE(vomba_model_save_to_file(a, "/nonexistent-dir/x/model.vorf")) << "a failed write reported success";
        EXPECT_TRUE(log.contains("failed to save the model"));
        vomba_model_free(a);
    }
    // an architecture whose model cannot be written back is refused, not aborted
    struct refused_case {
        const char * arch;
        bool         stand_in; // loaded through the loader fixture's class in place of the architecture's
        const char * why;
    };
    const refused_case cases[] = {
        { "gemma3", false, "its own class says it cannot be saved" },
        { "t5",     true,  "an id without a class of its own is refused by the saver's list" },
    };
    for (const refused_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::optional<tiny_arch_scope> arch;
        if (c.stand_in) {
            arch.emplace(llm_arch_from_string(c.arch));
        }
        tiny_model_spec spec = tiny_model_spec_reference(ZARN_TYPE_F32, c.arch);
        if (!c.stand_in) {
            // what the gemma3 class loads besides the reference decoder's weights
            spec.tied_output    = true;
            spec.opt.qk_norm    = true;
            spec.opt.post_norms = true;
        }
        tiny_model m(spec);
        temp_file src(temp_path(std::string("save-") + c.arch + ".vorf"));
        temp_file dst(temp_path(std::string("save-") + c.arch + "-out.vorf"));
        ASSERT_TRUE(m.write(src.path));
        vomba_model * a = vomba_model_load_from_file(src.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
        ASSERT_NE(a, nullptr);
        log_capture log;
        EXPECT_FALSE(vomba_model_save_to_file(a, dst.path.c_str()));
        EXPECT_TRUE(log.contains(std::string("models of architecture '") + c.arch + "' cannot be saved"));
        // The refusal has to come before the output is opened, or an empty or partial file would
        // be left behind.
        EXPECT_FALSE(std::filesystem::exists(dst.path));
        vomba_model_free(a);
    }
}

// ---------------------------------------------------------------------------------------------
// description, validation threads, metadata mode, large files

TEST(model_load, description_matches_golden_text) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("golden.vorf"));
    ASSERT_TRUE(m.write(f.path));
    log_capture log;
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_NONE));
    ASSERT_NE(model, nullptr);
    std::string lines;
    size_t pos = 0;
    // Cuts the log into lines, each keeping its newline (hence the + 1), and collects those that
    // describe the model. A last line without a newline is still handled, after which the loop
    // stops.
    while (pos < log.text.size()) {
        const size_t end = log.text.find('\n', pos);
        const std::string line = log.text.substr(pos, end == std::string::npos ? std::string::npos : end - pos + 1);
        // rfind with start position 0 can match only at the beginning of the line, so the prefix
        // in the middle of another message does not count.
        if (line.rfind("print_info: ", 0) == 0) {
            lines += line;
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    // The text is matched exactly, including the blank after "BPW)". Many values follow from the
    // shape: n_rot is 32 / 4 = 8, n_gqa is 4 / 2 = 2, and n_embd_k_gqa is 8 * 2 = 16. A layer
    // holds 9280 parameters, so two layers, a 64 x 32 embedding and output and the 32 values of
    // the last norm make 22688. That prints as 22.69 K and, at 4 bytes each, as 0.09 MiB.
    const char * golden =
        "print_info: file format = VORF V3 (latest)\n"
        "print_info: file type   = (guessed) all F32\n"
        "print_info: file size   = 0.09 MiB (32.00 BPW) \n"
        "print_info: arch                  = vomba\n"
        "print_info: vocab_only            = 0\n"
        "print_info: no_alloc              = 0\n"
        "print_info: n_ctx_train           = 128\n"
        "print_info: n_embd_inp            = 32\n"
        "print_info: n_embd                = 32\n"
        "print_info: n_embd_out            = 32\n"
        "print_info: n_layer               = 2\n"
        "print_info: n_layer_all           = 2\n"
        "print_info: n_head                = 4\n"
        "print_info: n_head_kv             = 2\n"
        "print_info: n_rot                 = 8\n"
        "print_info: n_swa                 = 0\n"
        "print_info: is_swa_any            = 0\n"
        "print_info: n_embd_head_k         = 8\n"
        "print_info: n_embd_head_v         = 8\n"
        "print_info: n_gqa                 = 2\n"
        "print_info: n_embd_k_gqa          = 16\n"
        "print_info: n_embd_v_gqa          = 16\n"
        "print_info: f_norm_eps            = 0.0e+00\n"
        "print_info: f_norm_rms_eps        = 1.0e-05\n"
        "print_info: f_clamp_kqv           = 0.0e+00\n"
        "print_info: f_max_alibi_bias      = 0.0e+00\n"
        "print_info: f_logit_scale         = 0.0e+00\n"
        "print_info: f_attn_scale          = 0.0e+00\n"
        "print_info: f_attn_value_scale    = 0.0000\n"
        "print_info: n_ff                  = 64\n"
        "print_info: n_expert              = 0\n"
        "print_info: n_expert_used         = 0\n"
        "print_info: n_expert_groups       = 0\n"
        "print_info: n_group_used          = 0\n"
        "print_info: causal attn           = 1\n"
        "print_info: pooling type          = 0\n"
        "print_info: rope type             = 0\n"
        "print_info: rope scaling          = linear\n"
        "print_info: freq_base_train       = 10000.0\n"
        "print_info: freq_scale_train      = 1\n"
        "print_info: n_ctx_orig_yarn       = 128\n"
        "print_info: rope_yarn_log_mul     = 0.0000\n"
        "print_info: rope_finetuned        = unknown\n"
        "print_info: model type            = 14M\n"
        "print_info: model params          = 22.69 K\n"
        "print_info: general.name          = tiny\n"
        "print_info: vocab type            = no vocab\n"
        "print_info: n_vocab               = 64\n"
        "print_info: n_merges              = 0\n"
        "print_info: max token length      = 0\n";
    EXPECT_EQ(lines, golden);
    vomba_model_free(model);
}

// Linux keeps one directory per live thread of the process here, the calling thread included, so
// the caller has to subtract a starting count.
static int count_threads() {
    int n = 0;
    for ([[maybe_unused]] const auto & e : std::filesystem::directory_iterator("/proc/self/task")) {
        ++n;
    }
    return n;
}

TEST(model_load, validation_threads_bounded_by_hardware) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    // Nine weights per layer times 40, plus embedding, output norm and output. One thread per
    // weight would show up clearly against the number of cores.
    spec.n_layer = 40; // 363 weights
    spec.n_embd  = 64;
    tiny_model m(spec);
    temp_file f(temp_path("threads.vorf"));
    ASSERT_TRUE(m.write(f.path));

    // The base is taken before the first load, so threads that already exist are not charged to
    // validation. The maximum is shared by both modes.
    struct seen_t { int base; int max; } seen = { count_threads(), 0 };
    for (vomba_load_mode mode : { VOMBA_LOAD_MODE_NONE, VOMBA_LOAD_MODE_MMAP }) {
        vomba_model_params p = params_for(mode);
        p.check_tensors = true;
        p.progress_callback = [](float, void * ud) {
            auto * s = (seen_t *) ud;
            // The progress callback runs during the load, which makes it a point where validation
            // threads can still be alive. Counting after the load would miss them.
            s->max = std::max(s->max, count_threads());
            return true;
        };
        p.progress_callback_user_data = &seen;
        vomba_model * model = vomba_model_load_from_file(f.path.c_str(), p);
        ASSERT_NE(model, nullptr);
        vomba_model_free(model);
    }
    // hardware_concurrency may return 0 when the number is unknown, so the limit is at least one
    // thread.
    EXPECT_LE(seen.max - seen.base, (int) std::max(1u, std::thread::hardware_concurrency()));
}

TEST(model_load, metadata_mode_uses_packed_strides) {
    tiny_arch_scope arch;
    tiny_model m(tiny_model_spec{});
    temp_file f(temp_path("meta.vorf"));
    ASSERT_TRUE(m.write(f.path));
    vorf_init_params ip = { true, nullptr };
    vorf_context * meta = vorf_init_from_file(f.path.c_str(), ip);
    ASSERT_NE(meta, nullptr);
    // Only the type in the metadata changes; the file still holds F32 data. Row size and total
    // size therefore have to be worked out again from the new type.
    vorf_set_tensor_type(meta, "token_embd.weight", ZARN_TYPE_Q8_0);

    int calls = 0;
    vomba_model * model = vomba_model_init_from_user(meta, [](zarn_tensor *, void * ud) { ++*(int *) ud; }, &calls,
                                                     vomba_model_default_params());
    ASSERT_NE(model, nullptr);
    // optional weights the metadata lacks (the per-tensor scales) are created too, as F32
    EXPECT_GE(calls, (int) m.tensor_names().size());
    ASSERT_NE(model->tok_embd, nullptr);
    EXPECT_EQ(model->tok_embd->type, ZARN_TYPE_Q8_0);
    // A stride left over from F32 would be 32 * 4 = 128 bytes. The next check multiplies by the 64
    // rows, so padding between rows would show too.
    EXPECT_EQ(model->tok_embd->nb[1], zarn_row_size(ZARN_TYPE_Q8_0, 32)) << "one row of blocks";
    EXPECT_EQ(zarn_nbytes(model->tok_embd), zarn_row_size(ZARN_TYPE_Q8_0, 32) * 64);
    vomba_model_free(model);
    // The metadata context belongs to the test, and freeing the model does not release it.
    vorf_free(meta);
}

// The first two fields of statm are the total and the resident size, both counted in pages, hence
// the multiplication by the page size.
static size_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (size_t) sysconf(_SC_PAGESIZE);
}

TEST(model_load, large_file_by_mmap_stays_out_of_memory) {
    tiny_arch_scope arch;
    tiny_model_spec spec;
    // A sparse file has its full length without the zeros being written out, which keeps the test
    // quick; unwritten parts read back as zero.
    spec.sparse  = true;
    spec.n_layer = 2;
    spec.n_embd  = 1024;
    spec.n_head  = 8;
    spec.n_head_kv = 8;
    // One feed-forward weight is 1024 * 10240 * 4 bytes = 40 MiB, so three per layer over two
    // layers make 240 MiB. The attention weights add about 32 MiB, which takes the file past the
    // 256 MiB asserted below.
    spec.n_ff    = 10240; // about 270 MB of weights
    tiny_model m(spec);
    temp_file f(temp_path("large.vorf"));
    ASSERT_TRUE(m.write(f.path));
    ASSERT_GT(std::filesystem::file_size(f.path), (uintmax_t) 256 << 20);

    const size_t before = resident_bytes();
    vomba_model * model = vomba_model_load_from_file(f.path.c_str(), params_for(VOMBA_LOAD_MODE_MMAP));
    ASSERT_NE(model, nullptr);
    // Resident memory can also shrink during the load. The subtraction is unsigned, so the smaller
    // of the two values is taken off to keep the difference from wrapping round.
    const size_t after = resident_bytes();
    // the weights stay in the mapping: only touched pages become resident
    EXPECT_LT(after - std::min(after, before), (size_t) 32 << 20);

    // reading one weight touches only its pages
    const zarn_tensor * t = model->get_tensor("blk.1.ffn_down.weight");
    ASSERT_NE(t, nullptr);
    std::vector<uint8_t> row(4096);
    // Asks for 4096 bytes of a 40 MiB weight. They lie in the unwritten part of the sparse file,
    // so zeros are the right answer.
    zarn_backend_tensor_get(t, row.data(), 0, row.size());
    EXPECT_EQ(std::count(row.begin(), row.end(), 0), (long) row.size());
    vomba_model_free(model);
}

// ---------------------------------------------------------------------------------------------
// hyperparameter accessors and the memory choice

TEST(model_hparams, patterns_and_widths) {
    vomba_hparams hp;
    hp.n_layer_all = 8;
    // With period 4 the sliding layers are those where il % 4 is below 3, which leaves 3 and 7
    // with full attention. The second form moves the full layer to the front of the period, to 0
    // and 4.
    hp.set_swa_pattern(4, false);
    std::vector<int> swa;
    for (uint32_t il = 0; il < 8; ++il) {
        swa.push_back(hp.is_swa(il));
    }
    EXPECT_EQ(swa, (std::vector<int>{ 1, 1, 1, 0, 1, 1, 1, 0 })) << "last of each period is full attention";
    hp.set_swa_pattern(4, true);
    swa.clear();
    for (uint32_t il = 0; il < 8; ++il) {
        swa.push_back(hp.is_swa(il));
    }
    EXPECT_EQ(swa, (std::vector<int>{ 0, 1, 1, 1, 0, 1, 1, 1 })) << "dense first";

    // The total of 10 includes the two next-token blocks, so ordinary layers are 0 to 7 and the
    // blocks are 8 and 9.
    hp.n_layer_all = 10;
    hp.n_layer_nextn = 2;
    // Period 0 makes the ordinary layers slide without exception, which leaves the block rule as
    // the only reason for layers 8 and 9 to differ.
    hp.set_swa_pattern(0);
    EXPECT_TRUE(hp.is_swa(7));
    EXPECT_FALSE(hp.is_swa(8)) << "next-token-prediction blocks never slide";
    EXPECT_FALSE(hp.is_swa(9));

    EXPECT_EQ(hp.n_gqa(0), 0u) << "no heads, no division by zero";
    hp.rope_type = 8;
    EXPECT_EQ(hp.n_pos_per_embd(), 4u);
    hp.rope_type = 24;
    EXPECT_EQ(hp.n_pos_per_embd(), 1u);
    // Before a start value is set, even the last layer has its own cache. With the value 5, layers
    // 0 to 4 have one and layer 5 is the first without.
    EXPECT_TRUE(hp.has_kv(9));
    hp.n_layer_kv_from_start = 5;
    EXPECT_TRUE(hp.has_kv(4));
    EXPECT_FALSE(hp.has_kv(5));
    hp.n_embd = 16;
    hp.n_deepstack_layers = 3;
    // The input carries the embedding plus one more of the same width per deepstack layer: 16 * (1
    // + 3) = 64.
    EXPECT_EQ(hp.n_embd_inp(), 64u);

    EXPECT_STREQ(llm_type_name(LLM_TYPE_UNKNOWN), "?B");
    // Values above and below the named range must both reach the fallback, so the cast has to be
    // checked at both ends before a name is looked up.
    EXPECT_STREQ(llm_type_name((llm_type) 125), "?B");
    EXPECT_STREQ(llm_type_name((llm_type) -1), "?B");
    EXPECT_STREQ(llm_type_name(LLM_TYPE_17BX16E), "17Bx16E (Scout)");
    EXPECT_EQ(llm_ffn_op_type_from_string("gelu", LLM_FFN_SILU), LLM_FFN_GEGLU);
    // Matching is case-sensitive, and a name that is not recognised returns the fallback the
    // caller passed in.
    EXPECT_EQ(llm_ffn_op_type_from_string("GELU", LLM_FFN_SILU), LLM_FFN_SILU);
    EXPECT_EQ(vomba_rope_scaling_type_from_string("yarn"), VOMBA_ROPE_SCALING_TYPE_YARN);
    EXPECT_EQ(vomba_rope_scaling_type_name(VOMBA_ROPE_SCALING_TYPE_YARN), "yarn");
    EXPECT_STREQ(vomba_expert_gating_func_name(3), "unknown");
}

namespace {

// A model object of the architecture with the fixture class behind it, its hyperparameters set by hand.
struct arch_model {
    explicit arch_model(llm_arch a, const vomba_memory_traits & traits = {})
        : scope(a), model(vomba_model_create(a, vomba_model_default_params())) {
        // The downcast is valid only because scope was constructed first and makes
        // vomba_model_create return the fixture class. scope is therefore declared before model,
        // and swapping the members would break this.
        static_cast<vomba_model_tiny_fixture *>(model)->traits = traits;
        model->hparams.n_layer_all = 24;
        for (uint32_t il = 0; il < 24; ++il) {
            model->hparams.n_head_arr[il] = 4;
            model->hparams.n_ff_arr[il] = 64;
        }
    }
    ~arch_model() { delete model; }
    tiny_arch_scope scope;
    vomba_model *   model;
};

} // namespace

// Each architecture class answers its memory traits; the stand-in is given those of the architecture.
TEST(model_memory, choice_by_architecture) {
    {
        arch_model m(LLM_ARCH_BERT, { .layout = vomba_memory_traits::LAYOUT_NONE });
        EXPECT_EQ(m.model->choose_memory(0, 0).kind, VOMBA_MEMORY_NONE);
    }
    {
        // The traits are left at their defaults here, so the recurrent choice has to come from the
        // architecture id.
        arch_model m(LLM_ARCH_MAMBA);
        EXPECT_EQ(m.model->choose_memory(0, 0).kind, VOMBA_MEMORY_RECURRENT);
    }
    {
        arch_model m(LLM_ARCH_VOMBA);
        const vomba_memory_choice c = m.model->choose_memory(0, 0);
        EXPECT_EQ(c.kind, VOMBA_MEMORY_KV_CACHE);
        // An empty filter means no layer is left out; callers have to test it before calling it.
        EXPECT_FALSE(c.filter_attn) << "every layer";
    }
    {
        arch_model m(LLM_ARCH_GEMMA3N, { .kv_shared_from_start = true });
        m.model->hparams.swa_type = VOMBA_SWA_TYPE_STANDARD;
        m.model->hparams.set_swa_pattern(4); // layers 3, 7, ..., 23 are full attention
        // Layers 20 to 23 have no cache of their own and read one of the last two that do. Layer
        // 20 slides (20 % 4 = 0) and takes 20 - 2 = 18; layer 23 has full attention (23 % 4 = 3)
        // and takes 20 - 1 = 19. The kinds have to match, since the two sorts of layer use
        // separate caches.
        m.model->hparams.n_layer_kv_from_start = 20;
        const vomba_memory_choice c = m.model->choose_memory(0, 0);
        EXPECT_EQ(c.kind, VOMBA_MEMORY_KV_CACHE_ISWA);
        // Has to be fatal: calling an empty std::function would throw and hide the real cause.
        ASSERT_TRUE(c.reuse);
        EXPECT_EQ(c.reuse(19), -1) << "below the shared start every layer keeps its own";
        EXPECT_EQ(c.reuse(20), 18) << "a sliding-window layer reads layer 18";
        EXPECT_EQ(c.reuse(23), 19) << "a full-attention layer reads layer 19";
    }
    {
        arch_model m(LLM_ARCH_QWEN35, { .hybrid = vomba_memory_traits::HYBRID_NEXTN });
        m.model->hparams.n_layer_nextn = 1;
        // Layers 0, 1 and 2 of each group of four are recurrent and the fourth uses attention.
        // Layer 23 falls on an attention position (23 % 4 = 3), so its exclusion below can come
        // only from the next-token rule.
        m.model->hparams.set_recr_pattern(4);
        const vomba_memory_choice c = m.model->choose_memory(0, 0);
        EXPECT_EQ(c.kind, VOMBA_MEMORY_HYBRID);
        EXPECT_TRUE(c.filter_attn(3));
        EXPECT_FALSE(c.filter_attn(2)) << "recurrent layer";
        EXPECT_FALSE(c.filter_attn(23)) << "next-token-prediction block";
        // With 1 as the first argument the choice is for the draft context. It turns round: only
        // the next-token block, layer 23, is kept, and a plain cache is enough.
        const vomba_memory_choice d = m.model->choose_memory(1, 0);
        EXPECT_EQ(d.kind, VOMBA_MEMORY_KV_CACHE);
        EXPECT_TRUE(d.filter_attn(23));
        EXPECT_FALSE(d.filter_attn(22));
    }
    {
        arch_model m(LLM_ARCH_DEEPSEEK32, { .layout = vomba_memory_traits::LAYOUT_SPARSE });
        const vomba_memory_choice c = m.model->choose_memory(1, 0);
        EXPECT_EQ(c.kind, VOMBA_MEMORY_KV_CACHE_DSA) << "no next-token blocks: the sparse cache even in a draft context";
        EXPECT_FALSE(c.filter_attn);
    }

    struct fault_case {
        llm_arch arch; vomba_memory_traits traits; vomba_swa_type swa; bool any_swa; int kv_from_start; const char * message;
    };
    // Each row sets hyperparameters that contradict each other, and the message is the text of the
    // condition that fails. In the last row sharing starts at layer 1, so a sliding layer would
    // have to read layer 1 - 2 = -1, the value that otherwise means "keeps its own".
    const fault_case faults[] = {
        { LLM_ARCH_DEEPSEEK4, { .layout = vomba_memory_traits::LAYOUT_COMPRESSED }, VOMBA_SWA_TYPE_NONE, false, -1,
          "hparams.swa_type != VOMBA_SWA_TYPE_NONE" },
        { LLM_ARCH_VOMBA, {}, VOMBA_SWA_TYPE_STANDARD, false, -1, "hparams.is_swa_any()" },
        { LLM_ARCH_VOMBA, {}, VOMBA_SWA_TYPE_NONE,     true,  -1, "!hparams.is_swa_any()" },
        { LLM_ARCH_GEMMA4, { .kv_shared_from_start = true }, VOMBA_SWA_TYPE_STANDARD, true, 1,
          "hparams.n_layer_kv_from_start >= 2" },
    };
    for (const auto & f : faults) {
        SCOPED_TRACE(f.message);
        arch_model m(f.arch, f.traits);
        m.model->hparams.swa_type = f.swa;
        if (f.any_swa) {
            m.model->hparams.set_swa_pattern(2);
        }
        m.model->hparams.n_layer_kv_from_start = f.kv_from_start;
        try {
            m.model->choose_memory(0, 0);
            // Not fatal, so the remaining rows still run when one of them raises no error.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), f.message);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// tensor split states

namespace {

// Builds just enough of a model to ask for split states. The model, the record that points to it
// and the tensor context live together, and the context is freed before the model goes.
struct split_fixture {
    explicit split_fixture(uint64_t n_devices) : m(LLM_ARCH_VOMBA) {
        // There is room for the headers of at most 32 tensors and none for data, so shapes such as
        // 4096 x 11008 cost nothing.
        zarn_init_params ip = { zarn_tensor_overhead() * 32, nullptr, true };
        ctx = zarn_init(ip);
        record.n_devices = n_devices;
        record.model = m.model;
        // The sizes agree with each other: 32 heads of 128 make the width 4096. The head size set
        // below has to follow if either number changes.
        m.model->hparams.n_embd = 4096;
        for (uint32_t il = 0; il < 24; ++il) {
            m.model->hparams.n_head_arr[il] = 32;
            m.model->hparams.n_head_kv_arr[il] = 32;
        }
        m.model->hparams.n_embd_head_k_raw = 128;
    }
    ~split_fixture() { zarn_free(ctx); }

    // The tensor is also entered in the model's name list, because a split state can depend on
    // another tensor of the same block. Related tensors therefore have to be added before state is
    // called.
    zarn_tensor * add(const char * name, zarn_type type, int64_t ne0, int64_t ne1) {
        zarn_tensor * t = zarn_new_tensor_2d(ctx, type, ne0, ne1);
        zarn_set_name(t, name);
        m.model->tensors_by_name.emplace_back(name, t);
        return t;
    }
    vomba_split_state state(const zarn_tensor * t) { return vomba_meta_device_get_split_state(t, &record); }

    arch_model m;
    zarn_context * ctx = nullptr;
    decltype(vomba_model::split_record) record;
};

// Shares lie in one flat array, n devices per segment: segment 1 of a two-device split starts at
// element 2.
std::vector<int64_t> shares(const vomba_split_state & s, int64_t n, int seg = 0) {
    return std::vector<int64_t>(s.ne + seg * n, s.ne + seg * n + n);
}

} // namespace

TEST(model_split, shares_follow_weights_and_granularity) {
    {
        split_fixture f(2);
        // The type of ffn_down sets the granularity for ffn_up, since the 11008 rows of one are
        // the row length of the other and both must be cut at the same place. Half of 11008 is
        // 5504 = 43 * 128, so no rounding is needed.
        f.add("blk.0.ffn_down.weight", ZARN_TYPE_Q8_0, 11008, 4096);
        const vomba_split_state s = f.state(f.add("blk.0.ffn_up.weight", ZARN_TYPE_Q8_0, 4096, 11008));
        EXPECT_EQ(s.axis, VOMBA_SPLIT_AXIS_1);
        EXPECT_EQ(s.n_segments, 1);
        EXPECT_EQ(shares(s, 2), (std::vector<int64_t>{ 5504, 5504 })) << "granularity lcm(32, 128)";
    }
    {
        split_fixture f(2);
        // Only the type of ffn_down differs from the case before. 5504 is 21.5 * 256, so the
        // boundary goes down to 21 * 256 = 5376 and the second device gets the other 5632.
        f.add("blk.0.ffn_down.weight", ZARN_TYPE_Q4_K, 11008, 4096);
        const vomba_split_state s = f.state(f.add("blk.0.ffn_up.weight", ZARN_TYPE_Q8_0, 4096, 11008));
        EXPECT_EQ(shares(s, 2), (std::vector<int64_t>{ 5376, 5632 })) << "granularity 256";
    }
    {
        split_fixture f(3);
        f.add("blk.0.ffn_down.weight", ZARN_TYPE_Q8_0, 4096, 4096);
        // Boundaries are rounded, not shares. A third of 4096 is 1365, which goes down to 1280;
        // two thirds are 2730, which go down to 2688. The shares are the differences: 1280, 1408
        // and 1408.
        const vomba_split_state s = f.state(f.add("blk.0.ffn_up.weight", ZARN_TYPE_Q8_0, 4096, 4096));
        EXPECT_EQ(shares(s, 3), (std::vector<int64_t>{ 1280, 1408, 1408 }));
    }
    {
        split_fixture f(2);
        EXPECT_EQ(f.state(f.add("token_embd.weight", ZARN_TYPE_F32, 4096, 64)).axis, VOMBA_SPLIT_AXIS_MIRRORED);
        EXPECT_EQ(f.state(f.add("output_norm.weight", ZARN_TYPE_F32, 4096, 1)).axis, VOMBA_SPLIT_AXIS_MIRRORED);
        // An odd number of rows shows that nothing is rounded to a block here: 32.5 goes down to
        // 32 and the last device takes 33.
        const vomba_split_state out = f.state(f.add("output.weight", ZARN_TYPE_F32, 4096, 65));
        EXPECT_EQ(out.axis, VOMBA_SPLIT_AXIS_1);
        EXPECT_EQ(shares(out, 2), (std::vector<int64_t>{ 32, 33 })) << "granularity 1";
        f.add("blk.0.attn_output.weight", ZARN_TYPE_F32, 4096, 4096);
        // The query norm has 32 rows, one per head, and can be divided with the heads. The key
        // norm below has a single row, so each device needs a full copy.
        EXPECT_EQ(f.state(f.add("blk.0.attn_q_norm.weight", ZARN_TYPE_F32, 128, 32)).axis, VOMBA_SPLIT_AXIS_1);
        EXPECT_EQ(f.state(f.add("blk.0.attn_k_norm.weight", ZARN_TYPE_F32, 128, 1)).axis, VOMBA_SPLIT_AXIS_MIRRORED);
    }
    {
        // Weights 3 and 1 give device 0 three quarters. Of 4224 rows that is 3168, rounded down to
        // 3072, and device 1 takes 1152. In block 1 the order starts with device 1: its quarter is
        // 1056, rounded down to 1024, and device 0 takes 3200. Rotating by block keeps the
        // remainder from landing on the same device each time.
        const float weights[16] = { 3.0f, 1.0f };
        split_fixture f(2);
        // The parameters keep only a pointer, so the array is declared before the fixture and
        // outlives it.
        f.m.model->params.tensor_split = weights;
        f.add("blk.0.ffn_down.weight", ZARN_TYPE_Q8_0, 4096, 4096);
        f.add("blk.1.ffn_down.weight", ZARN_TYPE_Q8_0, 4096, 4096);
        // 4224 rows: the boundary rounds down to 128, the last device in rotated order takes the rest
        EXPECT_EQ(shares(f.state(f.add("blk.0.ffn_up.weight", ZARN_TYPE_Q8_0, 4096, 4224)), 2),
                  (std::vector<int64_t>{ 3072, 1152 })) << "rotation 0: device 1 takes the remainder";
        EXPECT_EQ(shares(f.state(f.add("blk.1.ffn_up.weight", ZARN_TYPE_Q8_0, 4096, 4224)), 2),
                  (std::vector<int64_t>{ 3200, 1024 })) << "rotation 1: device 0 takes the remainder";
        f.m.model->params.tensor_split = nullptr;
    }
}
