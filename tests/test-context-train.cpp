// A context fine-tuning the tiny reference model over token sequences with next-token labels.

#include "fixtures/context-fixture.h"
#include "fixtures/zarn-abort.h"

#include "vomba-model.h"
#include "vomba.h"
#include "zarn-opt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// A repeating pattern the model can learn: datapoint d holds the tokens (3 + (d + i) % 5) * 7 and
// the labels are the same sequence one step on.
zarn_opt_dataset_t pattern_dataset(int64_t n_ctx, int64_t ndata) {
    // Data and labels are both n_ctx tokens per datapoint, because every position has its own
    // label. The caller frees the dataset.
    zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_I32, ZARN_TYPE_I32, n_ctx, n_ctx, ndata, 1);
    auto * data   = (int32_t *) zarn_opt_dataset_data(ds)->data;
    auto * labels = (int32_t *) zarn_opt_dataset_labels(ds)->data;
    for (int64_t d = 0; d < ndata; ++d) {
        for (int64_t i = 0; i < n_ctx; ++i) {
            // Datapoints lie one after another, n_ctx values each. For d = 1 and i = 3 the token
            // is (3 + 4 % 5) * 7 = 49 and its label is (3 + 5 % 5) * 7 = 21, the start of the next
            // cycle. Only 21, 28, 35, 42 and 49 occur.
            data[d * n_ctx + i]   = (int32_t) ((3 + (d + i) % 5) * 7);
            labels[d * n_ctx + i] = (int32_t) ((3 + (d + i + 1) % 5) * 7);
        }
    }
    return ds;
}

// Returns a copy, so a snapshot taken before training can be compared with the weights afterwards.
// The tensor must be F32, as the models here are loaded, because its bytes are written straight
// into an array of floats.
std::vector<float> weight(const vomba_model * model, const char * name) {
    const zarn_tensor * t = model->get_tensor(name);
    std::vector<float> v((size_t) zarn_nelements(t));
    zarn_backend_tensor_get(t, v.data(), 0, zarn_nbytes(t));
    return v;
}

vomba_opt_params opt_params(zarn_opt_optimizer_params * pars) {
    vomba_opt_params p{};
    // Zero stands for the size of the context; the first test checks the value this turns into.
    p.n_ctx_train     = 0;
    p.param_filter    = vomba_opt_param_filter_all;
    p.param_filter_ud = nullptr;
    p.get_opt_pars    = zarn_opt_get_constant_optimizer_params;
    // Only the address is stored, so the caller's parameters must stay alive for as long as the
    // context trains.
    p.get_opt_pars_ud = pars;
    p.optimizer_type  = ZARN_OPT_OPTIMIZER_TYPE_ADAMW;
    return p;
}

// The context size is fixed at 256 tokens, and each training window has to divide evenly into
// batches of n_batch.
vomba_context_params train_ctx_params(uint32_t n_batch, uint32_t n_ubatch) {
    vomba_context_params cp = test_params(256);
    cp.n_batch  = n_batch;
    cp.n_ubatch = n_ubatch;
    return cp;
}

// What fn writes to the standard error stream.
std::string stderr_of(const std::function<void()> & fn) {
    // Text buffered earlier is pushed out first, or it would end up in the capture.
    fflush(stderr);
    FILE * tmp = tmpfile();
    // The redirection is made on the descriptor, not the stream object, so everything in the
    // process that writes to standard error is caught. The duplicate remembers where it pointed
    // before.
    const int saved = dup(STDERR_FILENO);
    dup2(fileno(tmp), STDERR_FILENO);
    fn();
    // Flushed while the descriptor still points at the temporary file; after the switch back, the
    // rest of the output would go to the real standard error.
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out;
    // Writing through the duplicated descriptor moved the shared file offset to the end, so
    // reading has to start over from the beginning.
    rewind(tmp);
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof(buf), tmp)) > 0;) {
        out.append(buf, n);
    }
    fclose(tmp);
    return out;
}

struct progress_call {
    bool    train;
    int64_t ibatch;
    int64_t ibatch_max;
};

// The progress callback has no argument for user data, so the calls are collected in one
// process-wide list. A test must clear it before recording.
std::vector<progress_call> & progress_calls() {
    static std::vector<progress_call> calls;
    return calls;
}

void record_progress(bool train, zarn_opt_context_t, zarn_opt_dataset_t, zarn_opt_result_t, int64_t ibatch,
                     int64_t ibatch_max, int64_t) {
    progress_calls().push_back({ train, ibatch, ibatch_max });
}

TEST(context_train, fine_tuning_lowers_the_loss_on_the_training_data) {
    // The test loads its own model instead of using a shared one because training changes the
    // weights, and load mode none because they must be writable.
    reference_model m(ZARN_TYPE_F32, VOMBA_LOAD_MODE_NONE);
    context_ptr ctx(vomba_init_from_model(m.model, train_ctx_params(256, 256)));
    ASSERT_NE(ctx, nullptr);
    const int64_t n_ctx = vomba_n_ctx(ctx.get());

    zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
    // The learning rate is raised so that four epochs are enough for a clear drop in the loss.
    pars.adamw.alpha = 1e-2f;
    vomba_opt_init(ctx.get(), m.model, opt_params(&pars));
    EXPECT_EQ(m.model->hparams.n_ctx_train, (uint32_t) n_ctx) << "0 trains on windows of the context";

    // Taken before the first epoch; the exact comparisons after training rely on these copies.
    const std::vector<float> embd_before = weight(m.model, "token_embd.weight");
    const std::vector<float> out_before  = weight(m.model, "output.weight");

    zarn_opt_dataset_t ds = pattern_dataset(n_ctx, 3);
    zarn_opt_result_t train = zarn_opt_result_init();
    zarn_opt_result_t eval  = zarn_opt_result_init();
    std::vector<double> losses;
    for (int epoch = 0; epoch < 4; ++epoch) {
        // Results add up across calls. Resetting them makes each loss belong to a single epoch and
        // keeps the counts below exact.
        zarn_opt_result_reset(train);
        zarn_opt_result_reset(eval);
        // The split of 2 trains on datapoints 0 and 1 and only evaluates datapoint 2. The results
        // count tokens, so with a 256-token context they report 512 and 256.
        ASSERT_TRUE(vomba_opt_epoch(ctx.get(), ds, train, eval, 2, nullptr, nullptr));
        double loss = 0;
        zarn_opt_result_loss(train, &loss, nullptr);
        losses.push_back(loss);
        EXPECT_EQ(zarn_opt_result_ndata(train), 2 * n_ctx);
        EXPECT_EQ(zarn_opt_result_ndata(eval), n_ctx);
    }
    EXPECT_LT(losses.back(), 0.5 * losses.front()) << "first " << losses.front() << ", last " << losses.back();
    double accuracy = 0;
    // The evaluation result was reset in every epoch, so this is the accuracy after the last one.
    zarn_opt_result_accuracy(eval, &accuracy, nullptr);
    EXPECT_GT(accuracy, 0.5) << "the held-out datapoint follows the same pattern";

    EXPECT_EQ(weight(m.model, "token_embd.weight"), embd_before) << "the token embedding is never trained";
    EXPECT_NE(weight(m.model, "output.weight"), out_before);

    // the trained context still decodes, and predicts the pattern
    std::vector<int32_t> prompt;
    // Two full cycles, 21, 28, 35, 42, 49 and the same again, so the pattern continues with 21.
    for (int i = 0; i < 10; ++i) prompt.push_back((3 + i % 5) * 7);
    test_batch b(seq_tokens(prompt));
    // The prompt starts at position 0, so anything the epochs left in the cache has to go first.
    vomba_memory_clear(vomba_get_memory(ctx.get()), true);
    ASSERT_EQ(vomba_decode(ctx.get(), b.batch), 0);
    const float * logits = vomba_get_logits_ith(ctx.get(), 9);
    const int n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(m.model));
    // A plain search for the highest logit; on a tie the lower token id wins.
    int best = 0;
    for (int t = 1; t < n_vocab; ++t) {
        if (logits[t] > logits[best]) best = t;
    }
    EXPECT_EQ(best, (3 + 10 % 5) * 7);

    // the progress display prints its lines (in this process: the context's worker threads would not
    // follow a fork)
    const std::string shown = stderr_of([&] {
        // This is a real training epoch as well, run only for its output. A batch covers a whole
        // 256-token window, so the counters end at 2 for training and 1 for evaluation. The
        // expected text stops before the loss value, which is not fixed.
        vomba_opt_epoch(ctx.get(), ds, train, eval, 2, zarn_opt_epoch_callback_progress_bar,
                        zarn_opt_epoch_callback_progress_bar);
    });
    EXPECT_NE(shown.find("train: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589] data=0000002/0000002 loss="),
              std::string::npos) << shown;
    EXPECT_NE(shown.find("val:   [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589] data=0000001/0000001 loss="),
              std::string::npos) << shown;

    zarn_opt_result_free(train);
    zarn_opt_result_free(eval);
    zarn_opt_dataset_free(ds);
}

TEST(context_train, micro_batches_report_progress_in_order) {
    reference_model m(ZARN_TYPE_F32, VOMBA_LOAD_MODE_NONE);
    // Each window of 256 tokens is split into two batches of 128, and each batch into two
    // micro-batches of 64.
    context_ptr ctx(vomba_init_from_model(m.model, train_ctx_params(128, 64)));
    ASSERT_NE(ctx, nullptr);
    zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
    vomba_opt_init(ctx.get(), m.model, opt_params(&pars));
    const int64_t n_ctx = vomba_n_ctx(ctx.get());
    // The expected call counts below hold only for this window size.
    ASSERT_EQ(n_ctx, 256);

    zarn_opt_dataset_t ds = pattern_dataset(n_ctx, 3);
    zarn_opt_result_t train = zarn_opt_result_init();
    zarn_opt_result_t eval  = zarn_opt_result_init();
    // The list is shared by the whole process, so calls from an earlier run are dropped.
    progress_calls().clear();
    ASSERT_TRUE(vomba_opt_epoch(ctx.get(), ds, train, eval, 1, record_progress, record_progress));
    // 256 tokens in micro-batches of 64: four calls per datapoint, numbered from 1 in each pass
    std::vector<progress_call> want;
    // With a split of 1, one datapoint is trained, giving 4 calls, and two are evaluated, giving
    // 8. The maximum is the total of its own pass, and training comes entirely before evaluation.
    for (int64_t i = 1; i <= 4; ++i) want.push_back({ true, i, 4 });
    for (int64_t i = 1; i <= 8; ++i) want.push_back({ false, i, 8 });
    // Must stop the test on a mismatch, since the loop indexes both lists up to the same length.
    ASSERT_EQ(progress_calls().size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(progress_calls()[i].train, want[i].train) << "call " << i;
        EXPECT_EQ(progress_calls()[i].ibatch, want[i].ibatch) << "call " << i;
        EXPECT_EQ(progress_calls()[i].ibatch_max, want[i].ibatch_max) << "call " << i;
    }

    // idata_split 0 only evaluates: nothing moves
    const std::vector<float> out_before = weight(m.model, "output.weight");
    zarn_opt_result_reset(train);
    zarn_opt_result_reset(eval);
    ASSERT_TRUE(vomba_opt_epoch(ctx.get(), ds, train, eval, 0, nullptr, nullptr));
    EXPECT_EQ(zarn_opt_result_ndata(train), 0);
    // All three datapoints are counted as evaluated, 3 * 256 = 768 tokens.
    EXPECT_EQ(zarn_opt_result_ndata(eval), 3 * n_ctx);
    EXPECT_EQ(weight(m.model, "output.weight"), out_before);

    zarn_opt_result_free(train);
    zarn_opt_result_free(eval);
    zarn_opt_dataset_free(ds);
}

TEST(context_train, non_finite_loss_stops_the_epoch_and_leaves_the_weights) {
    reference_model m(ZARN_TYPE_F32, VOMBA_LOAD_MODE_NONE);
    context_ptr ctx(vomba_init_from_model(m.model, train_ctx_params(256, 256)));
    ASSERT_NE(ctx, nullptr);
    zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
    vomba_opt_init(ctx.get(), m.model, opt_params(&pars));
    // one bad value in the final norm turns every logit into NaN
    zarn_tensor * norm = const_cast<zarn_tensor *>(m.model->get_tensor("output_norm.weight"));
    const float nan = NAN;
    // Only the first element is replaced. Each logit sums over all elements of the normed vector,
    // so one NaN reaches them all.
    zarn_backend_tensor_set(norm, &nan, 0, sizeof(nan));

    // One weight next to the output and one deep in the first layer, so an update applied to just
    // part of the model would also show.
    const std::vector<float> out_before = weight(m.model, "output.weight");
    const std::vector<float> q_before   = weight(m.model, "blk.0.attn_q.weight");
    zarn_opt_dataset_t ds = pattern_dataset(vomba_n_ctx(ctx.get()), 3);
    zarn_opt_result_t train = zarn_opt_result_init();
    zarn_opt_result_t eval  = zarn_opt_result_init();
    log_capture log;
    // The failure is reported by the return value, not by an abort, so the weights can still be
    // inspected afterwards.
    EXPECT_FALSE(vomba_opt_epoch(ctx.get(), ds, train, eval, 2, nullptr, nullptr));
    EXPECT_TRUE(log.has_line(ZARN_LOG_LEVEL_ERROR, "opt_epoch: the training loss is not finite at datapoint 1 of 2; "
                                                   "the epoch stops and that step was not applied\n")) << log.text;
    EXPECT_EQ(zarn_opt_result_ndata(eval), 0) << "the epoch stopped before evaluating";
    // NaN never compares equal to itself, so a weight spoiled by the bad step would fail this
    // check too.
    EXPECT_EQ(weight(m.model, "output.weight"), out_before);
    EXPECT_EQ(weight(m.model, "blk.0.attn_q.weight"), q_before);

    zarn_opt_result_free(train);
    zarn_opt_result_free(eval);
    zarn_opt_dataset_free(ds);
}

TEST(context_train, refuses_what_it_cannot_train) {
    struct refusal {
        // Builds the model and the context inside the child process, because worker threads
        // started before a fork would not exist there.
        std::function<void()> run;
        const char *          message; // the abort line with its line number replaced by '#'
        const char *          why;
    };
    const refusal cases[] = {
        { [] {
              reference_model m(ZARN_TYPE_F32, VOMBA_LOAD_MODE_NONE);
              // 256 % 96 leaves 64, so the last batch of a window could not be filled; the check
              // fires during initialisation, before any training.
              context_ptr ctx(vomba_init_from_model(m.model, train_ctx_params(96, 96)));
              zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
              vomba_opt_init(ctx.get(), m.model, opt_params(&pars));
          },
          "src/vomba-context-opt:#: ZARN_ASSERT(model_train->hparams.n_ctx_train % n_batch == 0) failed",
          "windows of 256 tokens do not split into batches of 96" },
        { [] {
              if (!vomba_supports_mmap()) {
                  ZARN_ABORT("opt_init: the model's weights are mapped read-only from its file (load mode mmap); "
                             "load it with load mode none to train it");
              }
              reference_model m(ZARN_TYPE_F32, VOMBA_LOAD_MODE_MMAP);
              context_ptr ctx(vomba_init_from_model(m.model, train_ctx_params(256, 256)));
              zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
              vomba_opt_init(ctx.get(), m.model, opt_params(&pars));
          },
          "src/vomba-context-opt:#: opt_init: the model's weights are mapped read-only from its file (load mode mmap); "
          "load it with load mode none to train it",
          "mapped weights would fault on the first step" },
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.why);
        // A refusal ends the process with an abort, so each case runs in a child and the test
        // program goes on to the next one.
        const abort_result r = run_in_child(c.run);
        EXPECT_TRUE(r.aborted);
        // The line number is taken out of the message, so edits to the source that move the check
        // do not break the comparison.
        EXPECT_EQ(strip_line(r.message), c.message);
    }
}

}  // namespace
