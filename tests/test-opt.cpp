// Training datasets, the optimizer context's graphs and steps, results and the training loop, on the
// CPU backend with a linear model y = W x small enough to follow by hand.

#include "fixtures/log-capture.h"
#include "fixtures/random-values.h"
#include "fixtures/zarn-abort.h"

#include "zarn-alloc.h"
#include "zarn-backend.h"
#include "zarn-cpu.h"
#include "zarn-opt.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

// Owns a CPU backend and a scheduler that runs on that backend alone. The backend has to exist
// first, because the scheduler receives the address of its handle as a list of one.
struct cpu_sched {
    zarn_backend_t       cpu   = nullptr;
    zarn_backend_sched_t sched = nullptr;
    cpu_sched() {
        cpu   = zarn_backend_cpu_init();
        sched = zarn_backend_sched_new(&cpu, nullptr, 1, ZARN_DEFAULT_GRAPH_SIZE, false, true);
    }
    ~cpu_sched() {
        // The scheduler goes first because it works on the backend that is freed after it.
        zarn_backend_sched_free(sched);
        zarn_backend_free(cpu);
    }
    // A copy would hold the same two handles, and both destructors would free them.
    cpu_sched(const cpu_sched &) = delete;
    cpu_sched & operator=(const cpu_sched &) = delete;
};

// Copies the whole tensor out through the backend interface. The vector is sized by element count
// but the copy by byte count, so the tensor must be f32 for the two to agree.
std::vector<float> get_f32(const zarn_tensor * t) {
    std::vector<float> v((size_t) zarn_nelements(t));
    zarn_backend_tensor_get(t, v.data(), 0, zarn_nbytes(t));
    return v;
}

// Returns void because a fatal gtest assertion needs that. On a size mismatch only this helper
// returns, with the tensor unwritten, and the calling test carries on.
void set_f32(zarn_tensor * t, const std::vector<float> & v) {
    ASSERT_EQ((int64_t) v.size(), zarn_nelements(t));
    zarn_backend_tensor_set(t, v.data(), 0, zarn_nbytes(t));
}

// y = W x over a batch: W [n_in, n_out] trained, x [n_in, n_batch] the input, y [n_out, n_batch].
struct linear_model {
    // Declared first, so it is built before the constructor body uses s.cpu and destroyed after
    // the destructor body has freed the buffer that lives on that backend.
    cpu_sched             s;
    zarn_context *        ctx_model   = nullptr; // W and x, in a CPU buffer
    zarn_context *        ctx_compute = nullptr; // graphs, no data
    zarn_backend_buffer_t buf         = nullptr;
    zarn_tensor * W = nullptr;
    zarn_tensor * x = nullptr;
    // Output node of the forward graph. It has no data until an optimizer context allocates the
    // graph, unlike W and x.
    zarn_tensor * y = nullptr;

    // The order matters: W and x must exist before the buffer is allocated, because that call
    // places the tensors the context holds at that moment, and values can be written only after
    // it. W is marked as a parameter before the graph is built from it.
    linear_model(int64_t n_in, int64_t n_out, int64_t n_batch) {
        // This context holds tensor descriptions only, with room for four of which two are used;
        // the data sits in buf.
        ctx_model = zarn_init({ 4 * zarn_tensor_overhead(), nullptr, true });
        W = zarn_new_tensor_2d(ctx_model, ZARN_TYPE_F32, n_in, n_out);
        x = zarn_new_tensor_2d(ctx_model, ZARN_TYPE_F32, n_in, n_batch);
        zarn_set_name(W, "W");
        zarn_set_name(x, "x");
        zarn_set_param(W);
        buf = zarn_backend_alloc_ctx_tensors(ctx_model, s.cpu);
        // Room for 64 tensor descriptions and 4 graphs with gradients. The optimizer context
        // builds into this same context, so the size must cover its nodes as well as y.
        ctx_compute = zarn_init({ 64 * zarn_tensor_overhead() + 4 * zarn_graph_overhead_custom(ZARN_DEFAULT_GRAPH_SIZE, true),
                                  nullptr, true });
        // This only records the multiplication. W [n_in, n_out] times x [n_in, n_batch] gives
        // [n_out, n_batch], one column of outputs for each datapoint.
        y = zarn_mul_mat(ctx_compute, W, x);
        zarn_set_name(y, "y");
        // The seeds are fixed, so two models of the same sizes start with identical weights. The
        // test with the non-finite loss relies on this when it compares a model with a second one.
        set_f32(W, random_values(n_in * n_out, 3, -0.5f, 0.5f));
        set_f32(x, random_values(n_in * n_batch, 4));
    }
    // An optimizer context made by opt() refers to these tensors and to ctx_compute, so a test
    // frees it before the model goes out of scope.
    ~linear_model() {
        zarn_backend_buffer_free(buf);
        zarn_free(ctx_compute);
        zarn_free(ctx_model);
    }
    linear_model(const linear_model &) = delete;
    linear_model & operator=(const linear_model &) = delete;

    // Builds an optimizer context around this model; the caller frees it. Without pars the default
    // rates apply. With pars the context gets a raw pointer that is read when a step is taken, so
    // the object must live as long as the context.
    zarn_opt_context_t opt(zarn_opt_loss_type loss, zarn_opt_optimizer_type optimizer, int32_t opt_period,
                           zarn_opt_optimizer_params * pars = nullptr) {
        zarn_opt_params p = zarn_opt_default_params(s.sched, loss);
        p.ctx_compute = ctx_compute;
        p.inputs      = x;
        p.outputs     = y;
        p.opt_period  = opt_period;
        p.optimizer   = optimizer;
        if (pars) {
            p.get_opt_pars    = zarn_opt_get_constant_optimizer_params;
            p.get_opt_pars_ud = pars;
        }
        return zarn_opt_init(p);
    }
};

// ---------------------------------------------------------------------------------------------
// Datasets

TEST(opt_dataset, batches_follow_the_shard_order_and_skip_the_partial_shard) {
    cpu_sched s;
    // ndata 10 in shards of 4: two shards, datapoints 8 and 9 never reach a batch
    zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 1, 10, 4);
    float * d = zarn_get_data_f32(zarn_opt_dataset_data(ds));
    float * l = zarn_get_data_f32(zarn_opt_dataset_labels(ds));
    // Datapoint i holds (i, 100 + i) and the label -i, so any value in a batch tells which
    // datapoint it came from, and labels cannot be mistaken for data.
    for (int i = 0; i < 10; ++i) {
        d[2 * i] = (float) i;
        d[2 * i + 1] = (float) (100 + i);
        l[i] = (float) (-i);
    }
    std::vector<float> data(8), labels(4);
    // The batch size follows from the byte count: 8 floats are 4 datapoints of 2 values, which is
    // one shard. Batch 1 is therefore the second shard, datapoints 4 to 7.
    zarn_opt_dataset_get_batch_host(ds, data.data(), data.size() * sizeof(float), labels.data(), 1);
    EXPECT_EQ(data, (std::vector<float>{ 4, 104, 5, 105, 6, 106, 7, 107 }));
    EXPECT_EQ(labels, (std::vector<float>{ -4, -5, -6, -7 }));

    // both shards in one batch: the same order as the datapoints
    std::vector<float> all(16), all_labels(8);
    // 16 floats make a batch of two shards, so batch 0 already covers all that can be visited. Its
    // last value belongs to datapoint 7: 100 + 7 = 107.
    zarn_opt_dataset_get_batch_host(ds, all.data(), all.size() * sizeof(float), all_labels.data(), 0);
    EXPECT_EQ(all[0], 0.0f);
    EXPECT_EQ(all[15], 107.0f);

    // into backend tensors
    zarn_context * ctx = zarn_init({ 2 * zarn_tensor_overhead(), nullptr, true });
    // Here the tensor sizes set the batch size: 4 datapoints, again one shard.
    zarn_tensor * db = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 2, 4);
    zarn_tensor * lb = zarn_new_tensor_2d(ctx, ZARN_TYPE_F32, 1, 4);
    zarn_backend_buffer_t buf = zarn_backend_alloc_ctx_tensors(ctx, s.cpu);
    zarn_opt_dataset_get_batch(ds, db, lb, 0);
    EXPECT_EQ(get_f32(db), (std::vector<float>{ 0, 100, 1, 101, 2, 102, 3, 103 }));
    EXPECT_EQ(get_f32(lb), (std::vector<float>{ 0, -1, -2, -3 }));

    // Batch 2 would need (2 + 1) * 1 = 3 shards and there are two. The failed assertion ends the
    // process, so the call runs in a child.
    const abort_result past_end = run_in_child([&] { zarn_opt_dataset_get_batch(ds, db, lb, 2); });
    EXPECT_TRUE(past_end.aborted);
    EXPECT_EQ(strip_line(past_end.message),
              "zarn/src/zarn-opt:#: ZARN_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size())) failed");

    zarn_backend_buffer_free(buf);
    zarn_free(ctx);
    zarn_opt_dataset_free(ds);
}

TEST(opt_dataset, refuses_what_it_cannot_hold) {
    struct refusal {
        std::function<void()> run;
        const char *          message;
        const char *          why;
    };
    const refusal cases[] = {
        { [] { zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 4, 0, 0, 1); },
          "zarn/src/zarn-opt:#: ZARN_ASSERT(ndata > 0) failed", "no datapoints" },
        { [] { zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 0, 0, 3, 1); },
          "zarn/src/zarn-opt:#: ZARN_ASSERT(ne_datapoint > 0) failed", "empty datapoints" },
        { [] {
              // 3 datapoints in shards of 4 give 3 / 4 = 0 whole shards, so creation succeeds and
              // even batch 0 fails. The destination has room for one full shard, 4 * 2 floats.
              zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 0, 3, 4);
              std::vector<float> d(8);
              zarn_opt_dataset_get_batch_host(ds, d.data(), d.size() * sizeof(float), nullptr, 0);
          },
          "zarn/src/zarn-opt:#: ZARN_ASSERT((ibatch + 1)*shards_per_batch <= int64_t(dataset->permutation.size())) failed",
          "fewer datapoints than one shard leave nothing to visit" },
        { [] {
              // A label size of 0 creates no label tensor. The label pointer and the label tensor
              // must be both present or both absent, so passing lab breaks the rule.
              zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 0, 4, 1);
              std::vector<float> d(2), lab(1);
              zarn_opt_dataset_get_batch_host(ds, d.data(), d.size() * sizeof(float), lab.data(), 0);
          },
          "zarn/src/zarn-opt:#: ZARN_ASSERT((labels_batch == nullptr) == (dataset->labels == nullptr)) failed",
          "a label destination for a dataset without labels" },
    };
    for (const refusal & c : cases) {
        SCOPED_TRACE(c.why);
        // Each call gets its own child, so one abort does not keep the later cases from running.
        const abort_result r = run_in_child(c.run);
        EXPECT_TRUE(r.aborted);
        EXPECT_EQ(strip_line(r.message), c.message);
    }
}

TEST(opt_dataset, shuffling_is_reproducible_and_keeps_the_validation_part) {
    cpu_sched s;
    // Returns the order in which datapoints are visited after a single shuffle. Datapoint i holds
    // the value i, so one batch over all 6 shards reads the order out directly. The optimizer
    // context is new on each call because it carries the random generator, whose state moves on
    // with use.
    auto order = [&](int64_t idata) {
        zarn_opt_context_t opt = zarn_opt_init(zarn_opt_default_params(s.sched, ZARN_OPT_LOSS_TYPE_SUM));
        zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 1, 0, 12, 2);
        float * d = zarn_get_data_f32(zarn_opt_dataset_data(ds));
        for (int i = 0; i < 12; ++i) d[i] = (float) i;
        zarn_opt_dataset_shuffle(opt, ds, idata);
        std::vector<float> out(12);
        zarn_opt_dataset_get_batch_host(ds, out.data(), out.size() * sizeof(float), nullptr, 0);
        zarn_opt_dataset_free(ds);
        zarn_opt_free(opt);
        return out;
    };
    const std::vector<float> identity = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 };
    // -1 shuffles the whole dataset.
    const std::vector<float> all = order(-1);
    EXPECT_EQ(all, order(-1)) << "two new contexts start from the same generator state";
    // Not a matter of luck: the generator starts from a fixed state, so the order is the same on
    // each run.
    EXPECT_NE(all, identity);
    // Shards hold two datapoints and start at even positions, so a pair such as 6, 7 must stay
    // adjacent and in order wherever it lands.
    for (int i = 0; i < 12; i += 2) {
        EXPECT_EQ(all[i] + 1, all[i + 1]) << "shards move whole";
    }
    EXPECT_EQ(order(2), identity) << "a range of one shard stays";
    // 8 datapoints are 4 shards. Only those may change places, so the remaining two, held back for
    // validation, cannot drift into the training part.
    const std::vector<float> train_part = order(8);
    EXPECT_EQ(std::vector<float>(train_part.begin() + 8, train_part.end()), (std::vector<float>{ 8, 9, 10, 11 }))
        << "the shards past idata keep their place";
}

// ---------------------------------------------------------------------------------------------
// Optimizer context and steps

TEST(opt_context, defaults_and_names) {
    // The default callback is called with null user data here and in the step tests below. Exact
    // float comparison works because the expected values are plain f32 constants.
    const zarn_opt_optimizer_params d = zarn_opt_get_default_optimizer_params(nullptr);
    EXPECT_EQ(d.adamw.alpha, 0.001f);
    EXPECT_EQ(d.adamw.beta1, 0.9f);
    EXPECT_EQ(d.adamw.beta2, 0.999f);
    EXPECT_EQ(d.adamw.eps, 1e-8f);
    EXPECT_EQ(d.adamw.wd, 0.0f);
    EXPECT_EQ(d.sgd.alpha, 0.001f);
    // A null scheduler is enough, as only the fields of the parameter struct are read and no
    // context is built.
    const zarn_opt_params p = zarn_opt_default_params(nullptr, ZARN_OPT_LOSS_TYPE_MEAN);
    EXPECT_EQ(p.opt_period, 1);
    EXPECT_EQ(p.optimizer, ZARN_OPT_OPTIMIZER_TYPE_ADAMW);
    EXPECT_EQ(p.build_type, ZARN_OPT_BUILD_TYPE_OPT);
    EXPECT_STREQ(zarn_opt_optimizer_name(ZARN_OPT_OPTIMIZER_TYPE_ADAMW), "adamw");
    EXPECT_STREQ(zarn_opt_optimizer_name(ZARN_OPT_OPTIMIZER_TYPE_SGD), "sgd");
    // 2 lies just past the two named optimizers and must give a fallback name.
    EXPECT_STREQ(zarn_opt_optimizer_name((zarn_opt_optimizer_type) 2), "undefined");
}

TEST(opt_context, parameters_get_accumulators_only_when_batches_accumulate) {
    struct acc_case { int32_t opt_period; bool has_acc; const char * why; };
    const acc_case cases[] = {
        { 1, false, "one physical batch per step reads the gradient straight" },
        { 2, true,  "two physical batches add into an accumulator" },
    };
    for (const acc_case & c : cases) {
        SCOPED_TRACE(c.why);
        linear_model m(3, 2, 4);
        zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_SUM, ZARN_OPT_OPTIMIZER_TYPE_SGD, c.opt_period);
        // Compares presence with expectation: the lookup returns null for a parameter without an
        // accumulator.
        EXPECT_EQ(zarn_opt_grad_acc(opt, m.W) != nullptr, c.has_acc);
        EXPECT_NE(zarn_opt_grad_acc(opt, zarn_opt_loss(opt)), nullptr) << "the loss always has one";
        zarn_opt_free(opt);
    }
}

TEST(opt_context, mean_loss_divides_by_elements_and_period) {
    linear_model m(3, 2, 5); // 10 output elements
    zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_MEAN, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 2);
    // The tests pass false where only the loss is wanted and true where the weights should move. W
    // read after the evaluation is therefore the W that produced the loss.
    zarn_opt_alloc(opt, false);
    zarn_opt_eval(opt, nullptr);
    const std::vector<float> Wv = get_f32(m.W), xv = get_f32(m.x);
    double sum = 0;
    for (int b = 0; b < 5; ++b)
        for (int o = 0; o < 2; ++o)
            for (int i = 0; i < 3; ++i) sum += (double) Wv[o * 3 + i] * xv[b * 3 + i];
    // 5 datapoints of 2 outputs are 10 elements, and the period of 2 doubles the divisor to 20.
    // The loops above repeat W x in the memory order of both tensors.
    EXPECT_NEAR(get_f32(zarn_opt_loss(opt))[0], sum / 20.0, 1e-6);
    zarn_opt_free(opt);
}

// A SUM loss of W x has the gradient dL/dW[o][i] = sum over the batch of x[b][i], the same for every o.
std::vector<double> sum_loss_gradient(const std::vector<float> & xv, int n_in, int n_out, int n_batch) {
    std::vector<double> g((size_t) (n_in * n_out), 0.0);
    for (int o = 0; o < n_out; ++o)
        for (int i = 0; i < n_in; ++i)
            for (int b = 0; b < n_batch; ++b) g[(size_t) (o * n_in + i)] += xv[(size_t) (b * n_in + i)];
    return g;
}

// Runs three steps on each optimizer next to a reference kept in double, and compares the weights
// after each step.
TEST(opt_context, steps_equal_the_hand_computed_updates) {
    constexpr int n_in = 3, n_out = 2, n_batch = 4;
    struct step_case {
        zarn_opt_optimizer_type optimizer;
        float alpha, wd;
        const char * why;
    };
    const step_case cases[] = {
        { ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 0.01f, 0.0f, "adamw, bias correction of steps 1 to 3" },
        { ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 0.05f, 0.1f, "adamw with weight decay" },
        { ZARN_OPT_OPTIMIZER_TYPE_SGD,   0.1f,  0.0f, "sgd" },
        { ZARN_OPT_OPTIMIZER_TYPE_SGD,   0.1f,  0.5f, "sgd with weight decay" },
    };
    for (const step_case & c : cases) {
        SCOPED_TRACE(c.why);
        // A new model for each case brings back the same starting weights and clean optimizer
        // state.
        linear_model m(n_in, n_out, n_batch);
        zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
        // Both parameter groups are filled, so the table needs no separate columns; the reference
        // below reads the rate and decay from the case itself.
        pars.adamw.alpha = c.alpha;
        pars.adamw.wd    = c.wd;
        pars.sgd.alpha   = c.alpha;
        pars.sgd.wd      = c.wd;
        // With a period of 1 each evaluation is a full step, so iter counts steps as well as
        // batches.
        zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_SUM, c.optimizer, 1, &pars);

        // Both moments start from zero, which is what the bias correction below makes up for.
        std::vector<double> w, mo((size_t) (n_in * n_out), 0.0), vo((size_t) (n_in * n_out), 0.0);
        for (float e : get_f32(m.W)) w.push_back(e);
        // This gradient does not depend on W, so one computation before the loop holds for all
        // three steps.
        const std::vector<double> g = sum_loss_gradient(get_f32(m.x), n_in, n_out, n_batch);
        // Counts from 1 because the correction divides by 1 - b^iter, which is zero for iter 0.
        for (int iter = 1; iter <= 3; ++iter) {
            // The graph is allocated again before each evaluation, since one allocation serves one
            // evaluation.
            zarn_opt_alloc(opt, true);
            zarn_opt_eval(opt, nullptr);
            for (size_t k = 0; k < w.size(); ++k) {
                if (c.optimizer == ZARN_OPT_OPTIMIZER_TYPE_SGD) {
                    // Decay shrinks the weight itself and is not mixed into the gradient. With
                    // alpha 0.1 and wd 0.5 the weight keeps 0.95 of its value before 0.1 * g is
                    // subtracted.
                    w[k] = w[k] * (1.0 - (double) c.alpha * c.wd) - (double) c.alpha * g[k];
                } else {
                    const double b1 = pars.adamw.beta1, b2 = pars.adamw.beta2;
                    // For g = 2 the first step gives mo = 0.2 and vo = 0.004. The corrections
                    // divide by 0.1 and 0.001, so mh = 2 and vh = 4, and the weight moves by alpha
                    // * 2 / 2 = alpha. The first step thus has the size of the rate, whatever the
                    // gradient's magnitude.
                    mo[k] = b1 * mo[k] + (1 - b1) * g[k];
                    vo[k] = b2 * vo[k] + (1 - b2) * g[k] * g[k];
                    const double mh = mo[k] / (1 - std::pow(b1, iter));
                    const double vh = vo[k] / (1 - std::pow(b2, iter));
                    // The decay factor stands outside the moment term, so wd does not influence mo
                    // or vo. With alpha 0.05 and wd 0.1 the factor is 0.995.
                    w[k] = w[k] * (1.0 - (double) c.alpha * c.wd) - (double) c.alpha * mh / (std::sqrt(vh) + pars.adamw.eps);
                }
            }
            // The reference w is never reset to these values, so a deviation in an early step
            // carries into the later comparisons.
            const std::vector<float> got = get_f32(m.W);
            for (size_t k = 0; k < w.size(); ++k) {
                // f32 arithmetic over a few terms of magnitude |w| + alpha
                EXPECT_NEAR(got[k], w[k], 1e-5 * (1 + std::fabs(w[k]))) << "step " << iter << " element " << k;
            }
        }
        zarn_opt_free(opt);
    }
}

TEST(opt_context, accumulating_batches_step_on_the_last_of_each_period) {
    linear_model m(3, 2, 4);
    zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
    pars.sgd.alpha = 0.1f;
    // Four evaluations form one step. With plain sgd the step is linear in the accumulated
    // gradient, so the expected change is a simple multiple.
    zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_SUM, ZARN_OPT_OPTIMIZER_TYPE_SGD, 4, &pars);
    std::vector<float> w0 = get_f32(m.W);
    const std::vector<double> g = sum_loss_gradient(get_f32(m.x), 3, 2, 4);
    // The second round is the one that notices leftovers: an accumulator that was not cleared
    // would make it step by eight gradients and not four.
    for (int round = 0; round < 2; ++round) {
        for (int k = 1; k <= 4; ++k) {
            zarn_opt_alloc(opt, true);
            zarn_opt_eval(opt, nullptr);
            const std::vector<float> w = get_f32(m.W);
            if (k < 4) {
                // Exact equality is right here, as the weights must not be touched at all before
                // the fourth batch.
                EXPECT_EQ(w, w0) << "round " << round << " batch " << k << " only accumulates";
                continue;
            }
            // four equal batches add up to four gradients, and the next period starts from zero again
            for (size_t i = 0; i < w.size(); ++i) {
                // For g = 2 the weight drops by 0.1 * 4 * 2 = 0.8.
                EXPECT_NEAR(w[i], w0[i] - 0.1 * 4 * g[i], 1e-5) << "round " << round << " element " << i;
            }
            // The next round is measured from the weights this step produced.
            w0 = w;
        }
    }
    zarn_opt_free(opt);
}

TEST(opt_context, refuses_a_forward_graph_that_has_a_loss) {
    const abort_result r = run_in_child([] {
        linear_model m(3, 2, 4);
        // opt() passes m.y as the outputs, so replacing it puts a node already marked as a loss
        // into the forward graph. The context adds its own loss and accepts no other.
        m.y = zarn_sum(m.ctx_compute, m.y);
        zarn_set_loss(m.y);
        m.opt(ZARN_OPT_LOSS_TYPE_SUM, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 1);
    });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message),
              "zarn/src/zarn-opt:#: ZARN_ASSERT(!(node->flags & ZARN_TENSOR_FLAG_LOSS) && \"support for extra loss terms not implemented\") failed");
}

// ---------------------------------------------------------------------------------------------
// Results, the epoch and the progress display

TEST(opt_result, statistics) {
    zarn_opt_result_t r = zarn_opt_result_init();
    // The start values differ from the expected results, which proves that the call writes both
    // even for an empty record.
    double loss = -1, unc = 0;
    zarn_opt_result_loss(r, &loss, &unc);
    EXPECT_EQ(loss, 0.0);
    EXPECT_TRUE(std::isnan(unc));

    // per-datapoint losses of a context with opt_period 4 are quarters of the batch means
    linear_model m(3, 2, 5);
    zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_MEAN, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 4);
    std::vector<double> means;
    for (int k = 0; k < 3; ++k) {
        // New inputs for each batch make the three losses differ; without spread the uncertainty
        // check below would prove little.
        set_f32(m.x, random_values(15, 20 + k));
        zarn_opt_alloc(opt, false);
        zarn_opt_eval(opt, r);
        // The context divides its loss by the period of 4, so multiplying by 4 gives the batch
        // mean that the record reports.
        means.push_back(4.0 * get_f32(zarn_opt_loss(opt))[0]);
        if (k == 0) {
            zarn_opt_result_loss(r, &loss, &unc);
            // The sample variance divides by n - 1, which is zero after one batch.
            EXPECT_TRUE(std::isnan(unc)) << "one batch has no spread";
        }
    }
    const double mean = (means[0] + means[1] + means[2]) / 3;
    double var = 0;
    for (double v : means) var += (v - mean) * (v - mean);
    zarn_opt_result_loss(r, &loss, &unc);
    EXPECT_NEAR(loss, mean, 1e-6);
    // var / 2 is the sample variance of three values, and the further division by 3 turns it into
    // the variance of their mean. For batch means 1, 2, 3 var is 2 and the result is sqrt(1 / 3),
    // about 0.577.
    EXPECT_NEAR(unc, std::sqrt(var / 2 / 3), 1e-6) << "standard error of the mean over 3 batches";
    // 3 batches of 5 datapoints.
    EXPECT_EQ(zarn_opt_result_ndata(r), 15);

    double acc = 0, acc_unc = 0;
    zarn_opt_result_accuracy(r, &acc, &acc_unc);
    EXPECT_TRUE(std::isnan(acc)) << "no cross-entropy loss, no accuracy";
    EXPECT_TRUE(std::isnan(acc_unc));

    // a record filled by a context with another period
    linear_model m2(3, 2, 5);
    zarn_opt_context_t opt2 = m2.opt(ZARN_OPT_LOSS_TYPE_MEAN, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 2);
    // r took over the period 4 from the first context. Losses scaled for different periods cannot
    // be averaged, so adding a batch from a context with period 2 must abort.
    const abort_result mix = run_in_child([&] {
        zarn_opt_alloc(opt2, false);
        zarn_opt_eval(opt2, r);
    });
    EXPECT_EQ(strip_line(mix.message), "zarn/src/zarn-opt:#: ZARN_ASSERT(result->opt_period == opt_ctx->opt_period) failed");

    zarn_opt_free(opt2);
    zarn_opt_free(opt);
    zarn_opt_result_free(r);
}

// i is the number of batches done out of n, cells is the exact text between the brackets, and
// newline tells whether the line is closed.
struct bar_case {
    int64_t     i, n;
    const char * cells;
    bool        newline;
    const char * why;
};

// With 8 batches for 8 cells each batch moves the bar by one cell. The newest cell is the
// seven-eighths block U+2589, and those before it are the full block U+2588.
const bar_case k_bar_cases[] = {
    { 1, 8, "\u2589       ", false, "one of eight: the first cell at level 7, the rest blank" },
    { 4, 8, "\u2588\u2588\u2588\u2589    ", false, "half way" },
    { 8, 8, "\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589", true, "done: the test is strictly less, so the last cell stays at level 7" },
};

TEST(opt_progress, bar_cells_and_line) {
    linear_model m(3, 2, 4);
    zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_SUM, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 1);
    zarn_opt_result_t r = zarn_opt_result_init();
    for (const bar_case & c : k_bar_cases) {
        SCOPED_TRACE(c.why);
        const abort_result out = run_in_child([&] {
            // The record stays empty in all cases, so the loss prints as zero. Position and data
            // count therefore come from the batch index alone. The dataset pointer can be null for
            // this callback.
            zarn_opt_epoch_callback_progress_bar(true, opt, nullptr, r, c.i, c.n, zarn_time_us());
        });
        ASSERT_TRUE(out.exited);
        // The count is i times the batch size: 1 * 4, 4 * 4 and 8 * 4, against a total of 8 * 4 =
        // 32.
        const std::string data = c.i == 1 ? "0000004" : c.i == 4 ? "0000016" : "0000032"; // batches of 4
        const std::string head = std::string("train: [") + c.cells + "] data=" + data + "/0000032 loss=0.00000\u00b1";
        // The fixed part is compared as text, which gives a readable difference on failure; only
        // the part after it needs a pattern.
        EXPECT_EQ(out.err.substr(0, head.size()), head);
        // uncertainty and accuracy of an empty record are NaN; the times depend on the clock
        const std::regex tail(".*nan acc=-?nan\u00b1-?nan% t=\\d\\d:\\d\\d:\\d\\d ETA=\\d\\d:\\d\\d:\\d\\d \r" +
                              std::string(c.newline ? "\n" : ""));
        // The pattern must match the whole rest of the output, so a missing newline on the last
        // batch, or an extra one on an earlier batch, fails.
        EXPECT_TRUE(std::regex_match(out.err.substr(head.size()), tail)) << out.err;
    }
    zarn_opt_result_free(r);
    zarn_opt_free(opt);
}

// A two-class problem: the class is the sign of x0 - x1; logits W x with a softmax, cross entropy.
zarn_opt_dataset_t two_class_dataset(int64_t ndata, uint32_t seed) {
    zarn_opt_dataset_t ds = zarn_opt_dataset_init(ZARN_TYPE_F32, ZARN_TYPE_F32, 2, 2, ndata, 1);
    float * d = zarn_get_data_f32(zarn_opt_dataset_data(ds));
    float * l = zarn_get_data_f32(zarn_opt_dataset_labels(ds));
    const std::vector<float> v = random_values(2 * ndata, seed);
    for (int64_t i = 0; i < ndata; ++i) {
        d[2 * i]     = v[(size_t) (2 * i)];
        d[2 * i + 1] = v[(size_t) (2 * i + 1)];
        const bool first = d[2 * i] > d[2 * i + 1];
        l[2 * i]     = first ? 1.0f : 0.0f;
        l[2 * i + 1] = first ? 0.0f : 1.0f;
    }
    return ds;
}

TEST(opt_epoch, training_lowers_the_loss_and_reports_progress) {
    linear_model m(2, 2, 8);
    // Replaces the random start, so the first loss is high enough for a clear drop.
    set_f32(m.W, { 0.3f, 0.2f, 0.1f, 0.4f }); // starts close to chance
    zarn_opt_optimizer_params pars = zarn_opt_get_default_optimizer_params(nullptr);
    pars.adamw.alpha = 0.05f;
    zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY, ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 1, &pars);
    zarn_opt_dataset_t ds = two_class_dataset(64, 7);
    zarn_opt_result_t train = zarn_opt_result_init();
    zarn_opt_result_t val   = zarn_opt_result_init();

    std::vector<double> losses;
    double accuracy = 0;
    for (int epoch = 0; epoch < 6; ++epoch) {
        // Records add up across epochs. Without the resets the counts below would reach 96 and 32
        // in the second epoch, and the losses would be averages over several epochs.
        zarn_opt_result_reset(train);
        zarn_opt_result_reset(val);
        // The first 48 datapoints train in 6 batches of 8, and the other 16 validate in 2.
        ASSERT_TRUE(zarn_opt_epoch(opt, ds, train, val, 48, nullptr, nullptr));
        double loss = 0;
        // A null pointer for the uncertainty means it is not wanted.
        zarn_opt_result_loss(val, &loss, nullptr);
        losses.push_back(loss);
        zarn_opt_result_accuracy(val, &accuracy, nullptr);
        EXPECT_EQ(zarn_opt_result_ndata(train), 48);
        EXPECT_EQ(zarn_opt_result_ndata(val), 16);
    }
    // The comparison uses the validation loss, so it shows learning on datapoints that the steps
    // never used.
    EXPECT_LT(losses.back(), 0.8 * losses.front());
    EXPECT_GE(accuracy, 0.75);
    std::vector<int32_t> pred(16);
    // The record was reset before the last epoch, so it holds exactly one prediction for each of
    // the 16 validation datapoints, which is the size pred needs.
    zarn_opt_result_pred(val, pred.data());
    for (int32_t p : pred) EXPECT_TRUE(p == 0 || p == 1);

    // the same run through the progress display prints a line per batch and ends each part's line
    const abort_result shown = run_in_child([&] {
        zarn_opt_epoch(opt, ds, train, val, 48, zarn_opt_epoch_callback_progress_bar,
                       zarn_opt_epoch_callback_progress_bar);
    });
    ASSERT_TRUE(shown.exited);
    EXPECT_NE(shown.err.find("train: [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589] data=0000048/0000048 loss="),
              std::string::npos) << shown.err;
    EXPECT_NE(shown.err.find("val:   [\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2589] data=0000016/0000016 loss="),
              std::string::npos) << shown.err;

    zarn_opt_result_free(train);
    zarn_opt_result_free(val);
    zarn_opt_dataset_free(ds);
    zarn_opt_free(opt);
}

// Poisons one batch, expects the epoch to stop there, and compares the weights bit for bit with a
// second model that trained only on the batches before it.
TEST(opt_epoch, non_finite_loss_stops_the_epoch_before_the_weights_change) {
    struct nan_case { zarn_opt_optimizer_type optimizer; int32_t opt_period; const char * why; };
    const nan_case cases[] = {
        { ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 1, "adamw: the step of the bad batch is skipped" },
        { ZARN_OPT_OPTIMIZER_TYPE_SGD,   1, "sgd: a non-finite gradient times a zero rate would still reach w" },
        { ZARN_OPT_OPTIMIZER_TYPE_ADAMW, 2, "accumulating: the step after a bad physical batch is skipped" },
    };
    for (const nan_case & c : cases) {
        SCOPED_TRACE(c.why);
        linear_model m(2, 2, 4);
        zarn_opt_context_t opt = m.opt(ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY, c.optimizer, c.opt_period);
        // 16 datapoints make 4 batches of 4. The value changed next belongs to datapoint 8, and 8
        // / 4 = 2 is the index of the third batch.
        zarn_opt_dataset_t ds = two_class_dataset(16, 9);
        // a NaN in the third batch of four datapoints
        zarn_get_data_f32(zarn_opt_dataset_data(ds))[2 * 8] = NAN;

        std::vector<float> w_after_two;
        {
            // the weights after the first two batches, from a run on the clean part alone
            linear_model ref(2, 2, 4);
            zarn_opt_context_t ref_opt = ref.opt(ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY, c.optimizer, c.opt_period);
            zarn_opt_dataset_t clean = two_class_dataset(16, 9);
            zarn_opt_result_t rr = zarn_opt_result_init();
            zarn_opt_result_t rv = zarn_opt_result_init();
            // The split at 8 trains on exactly two batches; the other datapoints only validate and
            // leave the weights alone. This matches the main run because both visit the data in
            // stored order, with no shuffle. With a period of 2 the two batches are one complete
            // step, so no case compares in the middle of a period.
            zarn_opt_epoch(ref_opt, clean, rr, rv, 8, nullptr, nullptr);
            w_after_two = get_f32(ref.W);
            zarn_opt_result_free(rr);
            zarn_opt_result_free(rv);
            zarn_opt_dataset_free(clean);
            zarn_opt_free(ref_opt);
        }

        zarn_opt_result_t train = zarn_opt_result_init();
        zarn_opt_result_t val   = zarn_opt_result_init();
        // The capture must be in place before the epoch starts, as the message is logged while it
        // runs.
        log_capture log;
        // A split equal to the dataset size leaves nothing for validation, so val stays empty.
        EXPECT_FALSE(zarn_opt_epoch(opt, ds, train, val, 16, nullptr, nullptr));
        EXPECT_TRUE(log.has_line(ZARN_LOG_LEVEL_ERROR, "zarn_opt_epoch: the training loss is not finite at batch 3 of 4; "
                                                       "the epoch stops and that step was not applied\n"))
            << log.text;
        // The bad batch counts as evaluated, 3 * 4 = 12, although its step is not applied.
        EXPECT_EQ(zarn_opt_result_ndata(train), 12) << "the fourth batch never ran";
        const std::vector<float> w = get_f32(m.W);
        for (float e : w) EXPECT_TRUE(std::isfinite(e));
        // Exact equality is possible because both models start from the same seeds and run the
        // same operations on the same two batches.
        EXPECT_EQ(w, w_after_two);

        // training goes on from finite weights and moments once the data is mended
        zarn_get_data_f32(zarn_opt_dataset_data(ds))[2 * 8] = 0.5f;
        // The record still contains the non-finite loss, which would spoil any average taken after
        // it.
        zarn_opt_result_reset(train);
        EXPECT_TRUE(zarn_opt_epoch(opt, ds, train, val, 16, nullptr, nullptr));
        // Finite weights alone would not prove enough before this second epoch: a NaN left in a
        // moment or an accumulator would reach W only with the next step.
        for (float e : get_f32(m.W)) EXPECT_TRUE(std::isfinite(e));

        zarn_opt_result_free(train);
        zarn_opt_result_free(val);
        zarn_opt_dataset_free(ds);
        zarn_opt_free(opt);
    }
}

TEST(opt_fit, trains_over_epochs_and_prints_its_timing) {
    // The whole training runs in a child so that what it prints can be checked afterwards.
    const abort_result r = run_in_child([] {
        linear_model m(2, 2, 4);
        set_f32(m.W, { 0.3f, 0.2f, 0.1f, 0.4f });
        zarn_opt_dataset_t ds = two_class_dataset(32, 5);
        const float before = get_f32(m.W)[0];
        // A logical batch of 8 on a model with physical batches of 4 means two evaluations for
        // each step. The arguments after the callback are 2 epochs, that batch size, the
        // validation share, and false to keep the output on.
        zarn_opt_fit(m.s.sched, m.ctx_compute, m.x, m.y, ds, ZARN_OPT_LOSS_TYPE_CROSS_ENTROPY,
                     ZARN_OPT_OPTIMIZER_TYPE_ADAMW, zarn_opt_get_default_optimizer_params, 2, 8, 0.25f, false);
        if (get_f32(m.W)[0] == before) {
            // A gtest failure recorded in the child would not reach the parent, so the result
            // travels as an exit code.
            _exit(3);
        }
        zarn_opt_dataset_free(ds);
    });
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_code, 0) << "the weights moved";
    EXPECT_NE(r.err.find("zarn_opt_fit: epoch 0001/0002:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("zarn_opt_fit: epoch 0002/0002:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("train: ["), std::string::npos);
    // Hours and minutes are fixed at zero and the seconds are left open, so the check holds for
    // any run under a minute.
    EXPECT_NE(r.err.find("zarn_opt_fit: training took 00:00:"), std::string::npos);
    // val_split 0.25 of 4 logical batches of 8 trains on 24 datapoints
    EXPECT_NE(r.err.find("data=0000024/0000024"), std::string::npos) << r.err;
}

}  // namespace
