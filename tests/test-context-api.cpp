// The context's parameters and their checks, decode status codes, output access and the public
// memory functions.

#include "fixtures/context-fixture.h"

#include "vomba-context.h"
#include "zarn-cpu/threadpool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

context_ptr make_api_ctx(const vomba_context_params & p) {
    return context_ptr(vomba_init_from_model(shared_model().model, p));
}

// Ids of the process's threads now.
std::set<std::string> thread_ids() {
    std::set<std::string> ids;
    for (const auto & e : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(e.path().filename().string());
    }
    return ids;
}

// The ids once there are n threads: a joined thread can linger in the listing for a moment.
std::set<std::string> thread_ids_when(size_t n) {
    std::set<std::string> ids = thread_ids();
    for (int i = 0; i < 200 && ids.size() != n; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ids = thread_ids();
    }
    return ids;
}

// Graphs computed on a pool so far.
uint32_t graphs_on(const zarn_threadpool * tp) {
    return tp->graph_counter.load() >> 16;
}

} // namespace

// Graph after graph runs on the same workers: none is started or joined per decode; a larger thread
// count grows the pool once; a pool the caller attaches takes the graphs until it is detached.
TEST(context_threads, one_pool_for_every_graph) {
    // The BLAS library's workers belong to the process: started the first time a context asks for more
    // than the library has (more than the machine's cores), never joined. Start them for the largest count
    // used here, so the counts below are the context pool's alone.
    {
        vomba_context_params w = test_params();
        w.n_threads       = 4;
        w.n_threads_batch = 4;
        context_ptr warm  = make_api_ctx(w);
        ASSERT_NE(warm, nullptr);
        test_batch b(seq_tokens({ 1, 2 }));
        ASSERT_EQ(vomba_decode(warm.get(), b.batch), 0);
    }
    vomba_context_params p = test_params();
    p.n_threads       = 3;
    p.n_threads_batch = 3;
    context_ptr ctx = make_api_ctx(p);
    ASSERT_NE(ctx, nullptr);
    // the process's first thread can bring a runtime's own with it (the thread sanitizer's)
    std::string first;
    std::thread([&first] { first = std::to_string(gettid()); }).join();
    std::set<std::string> before = thread_ids();
    for (int i = 0; i < 200 && before.count(first) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        before = thread_ids();
    }

    test_batch prompt(seq_tokens({ 1, 2, 3, 4 }));
    ASSERT_EQ(vomba_decode(ctx.get(), prompt.batch), 0);
    const std::set<std::string> with_pool = thread_ids();
    EXPECT_EQ(with_pool.size(), before.size() + 2) << "two workers besides the caller, kept between graphs";
    for (int32_t pos = 4; pos < 10; ++pos) {
        test_batch b(seq_tokens({ 5 }, pos));
        ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
        EXPECT_EQ(thread_ids(), with_pool) << "decode at " << pos;
    }

    vomba_set_n_threads(ctx.get(), 4, 4);
    test_batch more(seq_tokens({ 6 }, 10));
    ASSERT_EQ(vomba_decode(ctx.get(), more.batch), 0);
    const std::set<std::string> grown = thread_ids_when(before.size() + 3);
    EXPECT_EQ(grown.size(), before.size() + 3) << "the pool of two workers replaced by one of three";
    vomba_set_n_threads(ctx.get(), 1, 4);
    test_batch fewer(seq_tokens({ 7 }, 11));
    ASSERT_EQ(vomba_decode(ctx.get(), fewer.batch), 0);
    EXPECT_EQ(thread_ids(), grown) << "fewer threads keep the pool";

    zarn_threadpool_params tpp = zarn_threadpool_params_default(2);
    zarn_threadpool * mine = zarn_threadpool_new(&tpp);
    ASSERT_NE(mine, nullptr);
    vomba_set_n_threads(ctx.get(), 2, 2);
    vomba_attach_threadpool(ctx.get(), mine, nullptr);
    const uint32_t n0 = graphs_on(mine);
    test_batch on_mine(seq_tokens({ 8 }, 12));
    ASSERT_EQ(vomba_decode(ctx.get(), on_mine.batch), 0);
    EXPECT_GT(graphs_on(mine), n0);
    vomba_detach_threadpool(ctx.get());
    const uint32_t n1 = graphs_on(mine);
    test_batch on_own(seq_tokens({ 9 }, 13));
    ASSERT_EQ(vomba_decode(ctx.get(), on_own.batch), 0);
    EXPECT_EQ(graphs_on(mine), n1);

    // a pool taken back may be freed at once: the next graph must not touch it
    vomba_attach_threadpool(ctx.get(), mine, nullptr);
    test_batch on_mine_again(seq_tokens({ 10 }, 14));
    ASSERT_EQ(vomba_decode(ctx.get(), on_mine_again.batch), 0);
    vomba_detach_threadpool(ctx.get());
    zarn_threadpool_free(mine);
    test_batch after_free(seq_tokens({ 11 }, 15));
    ASSERT_EQ(vomba_decode(ctx.get(), after_free.batch), 0);
    ctx.reset();
    EXPECT_EQ(thread_ids_when(before.size()), before) << "the context's pool goes with it";
}

TEST(context_params, defaults) {
    const vomba_context_params p = vomba_context_default_params();
    EXPECT_EQ(p.n_ctx, 512u);
    EXPECT_EQ(p.n_batch, 2048u);
    EXPECT_EQ(p.n_ubatch, 512u);
    EXPECT_EQ(p.n_seq_max, 1u);
    EXPECT_EQ(p.n_outputs_max, 0u);
    EXPECT_EQ(p.n_threads, 4);
    EXPECT_EQ(p.n_threads_batch, 4);
    EXPECT_EQ(p.rope_scaling_type, VOMBA_ROPE_SCALING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.pooling_type, VOMBA_POOLING_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.attention_type, VOMBA_ATTENTION_TYPE_UNSPECIFIED);
    EXPECT_EQ(p.flash_attn_type, VOMBA_FLASH_ATTN_TYPE_AUTO);
    EXPECT_EQ(p.yarn_ext_factor, -1.0f);
    EXPECT_EQ(p.type_k, ZARN_TYPE_F16);
    EXPECT_EQ(p.type_v, ZARN_TYPE_F16);
    EXPECT_TRUE(p.offload_kqv);
    EXPECT_TRUE(p.no_perf);
    EXPECT_TRUE(p.op_offload);
    EXPECT_TRUE(p.swa_full);
    EXPECT_FALSE(p.kv_unified);
    EXPECT_FALSE(p.embeddings);
    EXPECT_EQ(p.samplers, nullptr);
    EXPECT_EQ(p.ctx_other, nullptr);
}

// Requests that cannot be served are refused with one line naming the reason.
TEST(context_params, refused_requests) {
    struct row {
        void (*edit)(vomba_context_params &);
        const char * message;
        const char * why;
    };
    const row rows[] = {
        { [](vomba_context_params & p) { p.n_batch = 0; p.n_ubatch = 0; },
          "vomba_init_from_model: n_batch and n_ubatch cannot both be zero\n", "both batch sizes zero" },
        { [](vomba_context_params & p) { p.n_batch = 0; p.n_ubatch = 64; },
          "vomba_init_from_model: n_batch cannot be zero\n", "zero logical batch would resolve both sizes to zero" },
        { [](vomba_context_params & p) { p.type_v = ZARN_TYPE_Q8_0; },
          "vomba_init_from_model: quantized V cache requires flash_attn to be enabled\n", "quantized V without fused attention" },
        { [](vomba_context_params & p) { p.type_k = ZARN_TYPE_Q4_0; p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED; },
          "vomba_init_from_model: K cache type q4_0 with block size 32 does not divide n_embd_head_k=16\n",
          "key block longer than a head" },
        { [](vomba_context_params & p) { p.type_v = ZARN_TYPE_Q4_0; p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_ENABLED; },
          "vomba_init_from_model: V cache type q4_0 with block size 32 does not divide n_embd_head_v=16\n",
          "value block longer than a head" },
        { [](vomba_context_params & p) { p.n_seq_max = 257; },
          "vomba_init_from_model: failed to initialize the context: n_seq_max must be <= 256\n", "too many sequences" },
        { [](vomba_context_params & p) { p.ctx_type = VOMBA_CONTEXT_TYPE_MTP; },
          "vomba_init_from_model: context type MTP requested but model doesn't contain MTP layers\n",
          "no next-token-prediction layers" },
        { [](vomba_context_params & p) { p.n_seq_max = 4; p.n_outputs_max = 2; },
          "vomba_init_from_model: n_outputs_max = 2 is below n_seq_max = 4\n", "fewer output rows than sequences" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        vomba_context_params p = test_params();
        r.edit(p);
        log_capture log;
        context_ptr ctx = make_api_ctx(p);
        EXPECT_EQ(ctx, nullptr);
        bool found = false;
        for (const auto & l : log.entries) {
            found = found || l.second == r.message;
        }
        EXPECT_TRUE(found) << r.message;
    }

    log_capture log;
    EXPECT_EQ(vomba_init_from_model(nullptr, test_params()), nullptr);
    EXPECT_TRUE(log.contains("vomba_init_from_model: model cannot be NULL\n"));
}

// Sizes as they resolve: padding to 256 cells, per-sequence cells, batch limits.
TEST(context_params, resolved_sizes) {
    struct row {
        uint32_t n_ctx, n_seq_max, n_batch, n_ubatch;
        bool     unified;
        uint32_t want_ctx, want_ctx_seq, want_batch, want_ubatch;
        const char * warning; // or null
        const char * why;
    };
    const row rows[] = {
        { 1000, 1, 512, 512, false, 1024, 1024, 512, 512, nullptr, "padded up to a multiple of 256" },
        { 4096, 3, 512, 512, false, 4608, 1536, 512, 512, "n_ctx is not divisible by n_seq_max - rounding down to 4608",
          "per-sequence cells padded, the total follows" },
        { 4096, 3, 512, 512, true, 4096, 4096, 512, 512, nullptr, "one stream for all sequences" },
        { 256, 1, 2048, 512, false, 256, 256, 256, 256, nullptr, "causal batch limited by the context" },
        { 512, 1, 300, 0, false, 512, 512, 300, 300, nullptr, "zero micro-batch takes the batch" },
        { 0, 1, 64, 64, false, 256, 256, 64, 64, nullptr, "zero context takes the training length" },
        { 256, 0, 64, 64, false, 256, 256, 64, 64, nullptr, "zero sequences count as one" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        vomba_context_params p = test_params();
        p.n_ctx      = r.n_ctx;
        p.n_seq_max  = r.n_seq_max;
        p.n_batch    = r.n_batch;
        p.n_ubatch   = r.n_ubatch;
        p.kv_unified = r.unified;
        log_capture log;
        context_ptr ctx = make_api_ctx(p);
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(vomba_n_ctx(ctx.get()), r.want_ctx);
        EXPECT_EQ(vomba_n_ctx_seq(ctx.get()), r.want_ctx_seq);
        EXPECT_EQ(vomba_n_batch(ctx.get()), r.want_batch);
        EXPECT_EQ(vomba_n_ubatch(ctx.get()), r.want_ubatch);
        EXPECT_EQ(vomba_n_seq_max(ctx.get()), std::max(1u, r.n_seq_max));
        if (r.warning != nullptr) {
            EXPECT_TRUE(log.contains(r.warning));
        }
    }

    // non-causal attention keeps the requested batch
    vomba_context_params p = test_params();
    p.n_ctx          = 256;
    p.n_batch        = 2048;
    p.n_ubatch       = 128;
    p.attention_type = VOMBA_ATTENTION_TYPE_NON_CAUSAL;
    context_ptr ctx = make_api_ctx(p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(vomba_n_batch(ctx.get()), 2048u);
    EXPECT_EQ(vomba_n_ubatch(ctx.get()), 128u);
}

// Automatic fused attention: a quantized value cache switches it on (and the block check that follows
// refuses it for this model's 16-wide heads); on the CPU every attention node stays with its layer,
// so the probe keeps it.
TEST(context_params, flash_attention_auto) {
    vomba_context_params p = test_params();
    p.flash_attn_type = VOMBA_FLASH_ATTN_TYPE_AUTO;
    p.type_v = ZARN_TYPE_Q8_0;
    {
        log_capture log;
        context_ptr ctx = make_api_ctx(p);
        EXPECT_EQ(ctx, nullptr);
        EXPECT_TRUE(log.contains("vomba_init_from_model: enabling flash_attn since it is required for quantized V cache\n"));
        EXPECT_TRUE(log.contains("vomba_init_from_model: V cache type q8_0 with block size 32 does not divide n_embd_head_v=16\n"));
    }
    p.type_v = ZARN_TYPE_F16;
    log_capture log;
    context_ptr ctx = make_api_ctx(p);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(log.contains("resolve_fused_ops: Flash Attention enabled\n"));
    EXPECT_TRUE(ctx->get_cparams().flash_attn);
    EXPECT_FALSE(ctx->get_cparams().flash_attn_auto);
}

// A second reservation without a switch in between does nothing; changing causal attention asks for one.
TEST(context_params, reservation_only_after_a_switch) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    {
        log_capture log;
        ctx->sched_reserve();
        vomba_set_causal_attn(ctx.get(), true); // unchanged
        ctx->sched_reserve();
        EXPECT_FALSE(log.contains("reserving ..."));
    }
    log_capture log;
    vomba_set_causal_attn(ctx.get(), false);
    ctx->sched_reserve();
    EXPECT_TRUE(log.contains("sched_reserve: reserving ...\n"));
}

// Decode results for refused and failed batches; the failure never stops the process.
TEST(context_decode_status, refused_batches) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);

    struct row { std::vector<batch_token> tokens; int want; const char * message; const char * why; };
    const row rows[] = {
        { {}, -1, "decode: n_tokens == 0", "empty batch" },
        { { { 300, 0 } }, -1, "init: invalid token[0] = 300", "token outside the vocabulary" },
        { { { 1, 0, { 1 } } }, -1, "init: invalid seq_id[0][0] = 1 >= 1", "sequence beyond n_seq_max" },
        { { { 1, 0, { -1 } } }, -1, "init: invalid seq_id[0][0] = -1 >= 1", "negative sequence" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<batch_token> toks = r.tokens;
        test_batch b(toks);
        if (toks.empty()) {
            b.batch.n_tokens = 0;
        }
        log_capture log;
        EXPECT_EQ(vomba_decode(ctx.get(), b.batch), r.want);
        EXPECT_TRUE(log.contains(r.message)) << r.message;
        if (r.want != 0 && r.want != 1) {
            EXPECT_TRUE(log.contains(std::string("vomba_decode: failed to decode, ret = ") + std::to_string(r.want)));
        }
    }
}

// More tokens than the batch size, or more output rows than the context keeps, are refused with a
// status instead of stopping the process.
TEST(context_decode_status, oversize_batches_return_codes) {
    {
        vomba_context_params p = test_params();
        p.n_batch = p.n_ubatch = 8;
        context_ptr ctx = make_api_ctx(p);
        ASSERT_NE(ctx, nullptr);
        test_batch b(seq_tokens(std::vector<int32_t>(9, 3), 0, 0, false));
        log_capture log;
        EXPECT_EQ(vomba_decode(ctx.get(), b.batch), -1);
        EXPECT_TRUE(log.contains("decode: n_tokens_all = 9 > n_batch = 8"));
    }
    {
        vomba_context_params p = test_params();
        p.n_outputs_max = 4;
        context_ptr ctx = make_api_ctx(p);
        ASSERT_NE(ctx, nullptr);
        test_batch b(seq_tokens(std::vector<int32_t>(6, 3)));
        log_capture log;
        EXPECT_EQ(vomba_decode(ctx.get(), b.batch), -2);
        EXPECT_TRUE(log.contains("output_reserve: 6 output rows requested, more than n_outputs_max = 4"));
        EXPECT_TRUE(log.contains("decode: could not reserve space for batch with 6 outputs"));
        // the context stays usable
        test_batch ok(seq_tokens(std::vector<int32_t>(6, 3), 0, 0, false));
        EXPECT_EQ(vomba_decode(ctx.get(), ok.batch), 0);
    }
}

// A full memory reports 1 and keeps what it holds.
TEST(context_decode_status, full_memory_returns_one) {
    context_ptr ctx = make_api_ctx(test_params(256));
    ASSERT_NE(ctx, nullptr);
    test_batch fill(seq_tokens(std::vector<int32_t>(256, 5), 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), fill.batch), 0);
    test_batch more(seq_tokens({ 6 }, 256));
    log_capture log;
    EXPECT_EQ(vomba_decode(ctx.get(), more.batch), 1);
    EXPECT_TRUE(log.contains("decode: failed to find a memory slot for batch of size 1"));
    EXPECT_FALSE(log.contains("failed to decode"));
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(ctx.get()), 0), 255);
}

// An abort callback that says stop gives 2 and removes the failed micro-batch from the memory.
TEST(context_decode_status, abort_returns_two_and_rolls_back) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    test_batch first(seq_tokens({ 1, 2, 3, 4 }, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), first.batch), 0);

    vomba_set_abort_callback(ctx.get(), [](void *) { return true; }, nullptr);
    test_batch second(seq_tokens({ 5, 6, 7 }, 4, 0, false));
    {
        log_capture log;
        EXPECT_EQ(vomba_decode(ctx.get(), second.batch), 2);
        vomba_synchronize(ctx.get());
        EXPECT_TRUE(log.contains("decode: removing memory module entries for seq_id = 0, pos = [4, +inf)"));
    }
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(ctx.get()), 0), 3);

    vomba_set_abort_callback(ctx.get(), nullptr, nullptr);
    EXPECT_EQ(vomba_decode(ctx.get(), second.batch), 0);
    EXPECT_EQ(vomba_memory_seq_pos_max(vomba_get_memory(ctx.get()), 0), 6);
}

// Output rows by batch index: negative indices count from the last row; bad ones give null and a line.
TEST(context_outputs, access_by_index) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    std::vector<batch_token> toks = seq_tokens({ 10, 20, 30, 40 });
    toks[0].output = toks[2].output = false;
    test_batch b(toks);
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);

    const float * base = vomba_get_logits(ctx.get());
    ASSERT_NE(base, nullptr);
    struct row { int32_t i; int row; const char * reason; const char * why; };
    const row rows[] = {
        { 1, 0, nullptr, "first output" },
        { 3, 1, nullptr, "second output" },
        { -1, 1, nullptr, "last row" },
        { -2, 0, nullptr, "row before it" },
        { 0, -1, "invalid logits id 0, reason: batch.logits[0] != true", "token without output" },
        { -3, -1, "invalid logits id -3, reason: corrupt output buffer (j=4294967295, n_outputs=2)", "before the first row" },
        { 256, -1, "invalid logits id 256, reason: out of range [0, 256)", "past the batch" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        log_capture log;
        const float * l = vomba_get_logits_ith(ctx.get(), r.i);
        if (r.row >= 0) {
            EXPECT_EQ(l, base + r.row * 256);
            EXPECT_TRUE(log.entries.empty());
        } else {
            EXPECT_EQ(l, nullptr);
            ASSERT_EQ(log.entries.size(), 1u);
            EXPECT_EQ(log.entries[0].first, ZARN_LOG_LEVEL_ERROR);
            EXPECT_EQ(log.entries[0].second, std::string("get_logits_ith: ") + r.reason + "\n");
        }
    }

    // an embedding block is reserved only with embeddings on
    log_capture log;
    EXPECT_EQ(vomba_get_embeddings_ith(ctx.get(), 1), nullptr);
    EXPECT_TRUE(log.contains("get_embeddings_ith: invalid embeddings id 1, reason: no embeddings"));
}

// Rows computed out of batch order (sequences placed apart) are read back in batch order, twice alike.
TEST(context_outputs, rows_in_batch_order) {
    const std::vector<int32_t> a = { 1, 2, 3 }, b = { 4, 5, 6 };
    vomba_context_params p = test_params(512, 2);
    context_ptr ctx = make_api_ctx(p);
    ASSERT_NE(ctx, nullptr);
    std::vector<batch_token> toks;
    for (size_t i = 0; i < 3; ++i) {
        toks.push_back({ a[i], (int32_t) i, { 0 } });
        toks.push_back({ b[i], (int32_t) i, { 1 } });
    }
    test_batch batch(toks);
    ASSERT_EQ(vomba_decode(ctx.get(), batch.batch), 0);
    const auto want_a = shared_model().ref.logits(a);
    const auto want_b = shared_model().ref.logits(b);
    for (int pass = 0; pass < 2; ++pass) {
        for (size_t k = 0; k < toks.size(); ++k) {
            const auto & want = k % 2 == 0 ? want_a[k / 2] : want_b[k / 2];
            const float * l = vomba_get_logits_ith(ctx.get(), (int32_t) k);
            ASSERT_NE(l, nullptr);
            const auto [diff, scale] = row_diff(l, want);
            EXPECT_LE(diff, 1e-4 * scale) << "pass " << pass << " token " << k;
        }
    }
}

// The memory functions: a zero divisor is refused, ids outside the engine's range too, and a null
// handle gives the fixed answers.
TEST(context_memory, public_functions_refuse_bad_arguments) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    vomba_memory_t mem = vomba_get_memory(ctx.get());
    ASSERT_NE(mem, nullptr);
    test_batch b(seq_tokens({ 1, 2, 3, 4, 5, 6 }, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);

    {
        log_capture log;
        vomba_memory_seq_div(mem, 0, 0, -1, 0);
        EXPECT_TRUE(log.contains("vomba_memory_seq_div: invalid divisor d = 0, must be positive"));
        EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 5);
    }
    vomba_memory_seq_div(mem, 0, 0, -1, 2);
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), 2);

    {
        log_capture log;
        EXPECT_FALSE(vomba_memory_seq_rm(mem, 300, 0, -1));
        EXPECT_EQ(vomba_memory_seq_pos_max(mem, -5), -1);
        vomba_memory_seq_cp(mem, 0, 256, 0, -1);
        EXPECT_TRUE(log.contains("vomba_memory_seq_rm: invalid seq_id = 300, not in [-1, 256)"));
        EXPECT_TRUE(log.contains("vomba_memory_seq_cp: invalid seq_id = 256, not in [0, 256)"));
    }
    EXPECT_TRUE(vomba_memory_seq_rm(mem, -1, 0, -1));
    EXPECT_EQ(vomba_memory_seq_pos_max(mem, 0), -1);

    EXPECT_TRUE(vomba_memory_seq_rm(nullptr, 0, 0, -1));
    EXPECT_EQ(vomba_memory_seq_pos_max(nullptr, 0), -1);
    EXPECT_EQ(vomba_memory_seq_pos_min(nullptr, 0), -1);
    EXPECT_FALSE(vomba_memory_can_shift(nullptr));
    vomba_memory_clear(nullptr, true);
    vomba_memory_seq_div(nullptr, 0, 0, -1, 0);
}

// The performance report of a fresh context counts one prompt token and one run, not zero.
TEST(context_perf, fresh_and_reset_counts) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    vomba_perf_context_data d = vomba_perf_context(ctx.get());
    EXPECT_EQ(d.n_prompt_tokens, 1);
    EXPECT_EQ(d.n_gen_runs, 1);
    EXPECT_EQ(d.n_graphs_reused, 0);

    test_batch b(seq_tokens({ 1, 2, 3 }, 0, 0, false));
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    vomba_synchronize(ctx.get());
    EXPECT_EQ(vomba_perf_context(ctx.get()).n_prompt_tokens, 3);

    vomba_perf_context_reset(ctx.get());
    d = vomba_perf_context(ctx.get());
    EXPECT_EQ(d.n_prompt_tokens, 1);
    EXPECT_EQ(d.t_prompt_ms, 0.0);

    log_capture log;
    vomba_perf_context_print(ctx.get());
    EXPECT_TRUE(log.contains("vomba_perf_context_print:    graphs reused =          0\n"));

    const vomba_perf_context_data z = vomba_perf_context(nullptr);
    EXPECT_EQ(z.n_prompt_tokens, 0);
}

// A context of a model loaded for its vocabulary only has sizes but nothing to compute with.
TEST(context_params, vocabulary_only_model) {
    const std::string path = testing::TempDir() + "vomba-context-vocab-only.vorf";
    ASSERT_TRUE(shared_model().file.write(path));
    vomba_model_params mp = vomba_model_default_params();
    mp.vocab_only = true;
    vomba_model * model = vomba_model_load_from_file(path.c_str(), mp);
    std::remove(path.c_str());
    ASSERT_NE(model, nullptr);
    {
        context_ptr ctx(vomba_init_from_model(model, test_params(1000)));
        ASSERT_NE(ctx, nullptr);
        EXPECT_EQ(vomba_n_ctx(ctx.get()), 1024u);
        EXPECT_EQ(vomba_get_memory(ctx.get()), nullptr);
        test_batch b(seq_tokens({ 1, 2 }));
        log_capture log;
        EXPECT_EQ(vomba_decode(ctx.get(), b.batch), -1);
        EXPECT_TRUE(log.contains("vocabulary only"));
        EXPECT_EQ(vomba_get_logits(ctx.get()), nullptr);
    }
    vomba_model_free(model);
}

// Weights, cache and compute buffers are all counted, under the CPU buffer types they live in.
TEST(context_memory, breakdown_counts_every_part) {
    context_ptr ctx = make_api_ctx(test_params());
    ASSERT_NE(ctx, nullptr);
    size_t model = 0, context = 0, compute = 0;
    for (const auto & [buft, data] : vomba_get_memory_breakdown(ctx.get())) {
        model += data.model;
        context += data.context;
        compute += data.compute;
        EXPECT_EQ(data.total(), data.model + data.context + data.compute);
    }
    EXPECT_GT(model, 0u);
    // 2 layers of f32 keys and values: 256 cells of 2 heads of 16
    EXPECT_EQ(context, 2u * 2u * 256u * 32u * sizeof(float));
    EXPECT_GT(compute, 0u);
}
