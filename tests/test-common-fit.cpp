// The memory projection, the breakdown table and the host-only fit, on fixture models on the host.

#include "common-fit-fixture.h"

// Without a device the projection still reports the host, as its only entry. The context size is
// not set here, so the model's training size of 8192 is used.
TEST(common_fit_projection, a_model_on_the_host_has_only_the_host_entry) {
    fit_model_file f("host");
    const vomba_model_params   mp = vomba_model_default_params();
    const vomba_context_params cp = fit_context_params();
    host_projection            p;
    const std::string log = detailed_log([&] { p = project(f.path, mp, cp); });
    ASSERT_EQ(p.dmd.size(), 1u);
    EXPECT_TRUE(p.devs.empty());
    EXPECT_EQ(p.hp_ngl, 2u);
    EXPECT_EQ(p.n_ctx_train, 8192u);
    EXPECT_EQ(p.n_expert, 0u);
    const common_device_memory_data & host = p.dmd[0];
    EXPECT_GT(host.mb.model, 0u);
    EXPECT_GT(host.mb.context, 0u) << "the KV cache";
    EXPECT_GT(host.mb.compute, 0u);
    EXPECT_GT(host.total, 0);
    EXPECT_GT(host.free, 0);
    EXPECT_NE(log.find("common_memory_breakdown_print: | memory breakdown [MiB] | total"), std::string::npos) << log;
    EXPECT_NE(log.find("common_memory_breakdown_print: |   - Host"), std::string::npos) << log;

    // the sizes follow the context size: a quarter of the cells, a quarter of the cache
    vomba_context_params small = cp;
    small.n_ctx                = 2048;
    const host_projection q    = project(f.path, mp, small);
    // The weights do not depend on the context size, so this figure must be identical in both
    // projections.
    EXPECT_EQ(q.dmd[0].mb.model, host.mb.model);
    // 2048 cells are a quarter of 8192. Multiplying the small figure, and not dividing the large
    // one, keeps the check exact, with no rounding that could hide a difference.
    EXPECT_EQ(q.dmd[0].mb.context * 4, host.mb.context);
}

TEST(common_fit_projection, the_log_callback_is_restored_on_every_path) {
    fit_model_file                 f("log");
    const vomba_model_params       mp     = vomba_model_default_params();
    // The state is taken before the first projection and compared after each block, so a callback
    // left behind by one path would also show up in the later checks.
    const log_callback_state       before = current_log_callback();
    {
        const vomba_context_params cp = fit_context_params();
        project(f.path, mp, cp);
        EXPECT_TRUE(current_log_callback() == before) << "after a projection";
    }
    {
        const vomba_context_params cp = fit_context_params();
        std::string                what;
        // The exception is caught inside the captured function, so the capture ends in the normal
        // way before the callback is compared. The comparison therefore covers what the projection
        // left behind and not the capture's own callback.
        common_test_captured_log([&] {
            try {
                project(f.path + ".missing", mp, cp);
            } catch (const std::runtime_error & e) {
                what = e.what();
            }
        });
        EXPECT_EQ(what, "failed to load model");
        EXPECT_TRUE(current_log_callback() == before) << "after a failed load";
    }
    {
        vomba_context_params cp = fit_context_params();
        // The model itself loads, so this case gets past the first stage and fails at the second.
        // The different error text below proves that it got there.
        cp.n_seq_max            = 100000; // refused by the context
        std::string what;
        common_test_captured_log([&] {
            try {
                project(f.path, mp, cp);
            } catch (const std::runtime_error & e) {
                what = e.what();
            }
        });
        EXPECT_EQ(what, "failed to create vomba_context from model");
        EXPECT_TRUE(current_log_callback() == before) << "after a failed context";
    }
}

// Prints the table for a context that really exists, where the other tests read it from the log of
// a projection.
TEST(common_fit_projection, a_live_context_prints_its_table) {
    fit_model_file     f("table");
    vomba_model_params mp = vomba_model_default_params();
    mp.load_mode          = VOMBA_LOAD_MODE_NONE;
    vomba_model *        model = vomba_model_load_from_file(f.path.c_str(), mp);
    ASSERT_NE(model, nullptr);
    vomba_context_params cp = fit_context_params();
    cp.n_ctx                = 256;
    vomba_context * ctx     = vomba_init_from_model(model, cp);
    ASSERT_NE(ctx, nullptr);
    const std::string log = detailed_log([&] { common_memory_breakdown_print(ctx); });
    // Both are freed before the first check on the table, because a failing ASSERT leaves the test
    // at once. The context goes first, as it still uses the model.
    vomba_free(ctx);
    vomba_model_free(model);
    // header, the host row and nothing else: the cells line up under the header's
    std::vector<std::string> lines;
    // Splits the log at line breaks. For "ab\ncd" the first pass takes "ab" and moves to 3, the
    // second finds no further break, takes the rest and moves to the end. A final line break adds
    // no empty line, which the count of 2 relies on.
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0].size(), lines[1].size()) << log;
    // Both rows start behind the same log prefix, so their first bars must stand at the same
    // position.
    EXPECT_EQ(lines[0].find("| memory breakdown [MiB] |"), lines[1].find("|   - Host") + 0) << log;
}

// The host-only fit can change only the context size.
TEST(common_fit_host, only_the_context_size_changes) {
    fit_model_file             f("fit-host");
    const vomba_model_params   mp0 = vomba_model_default_params();
    const vomba_context_params cp0 = fit_context_params();
    vomba_context_params       cp_min = cp0;
    // 1024 is also the minimum that most cases below pass to the fit, so the second projection
    // measures the smallest use the fit can reach.
    cp_min.n_ctx                      = 1024;
    const host_projection full = project(f.path, mp0, cp0);
    const host_projection low  = project(f.path, mp0, cp_min);
    const int64_t total    = full.dmd[0].total;
    const int64_t used_max = (int64_t) fit_used(full.dmd[0]);
    const int64_t used_min = (int64_t) fit_used(low.dmd[0]);
    // The halfway margin below needs a real gap between the two sizes. If they were equal, no
    // smaller context could help.
    ASSERT_GT(used_max, used_min);

    struct host_case {
        int64_t     margin;
        uint32_t    n_ctx;     // set by the user (0: not set)
        uint32_t    n_ctx_min;
        int         want_status;
        uint32_t    want_n_ctx; // 1: between n_ctx_min and the training size, a multiple of 256
        const char * want_log;
        const char * why;
    };
    // Chosen so that total minus margin lies midway between the two uses. With a total of 1000,
    // used_min 100 and used_max 300, the margin is 800 and leaves 200, too little for the full
    // context and enough for the smallest.
    const int64_t   halfway = total - (used_min + (used_max - used_min) / 2);
    // A status of 1 does not mean that the parameters are untouched: in the third case the context
    // has already been cut to 1024 when the fit gives up. In the last three cases it keeps the
    // value it came with, which is 0 where the user set none.
    const host_case cases[] = {
        { 1024 * 1024, 0, 1024, 0, 0, "no changes needed", "the margin is met" },
        { halfway, 0, 1024, 0, 1, "entire model can be fit by reducing context", "fits at a smaller context" },
        { total * 2, 0, 1024, 1, 1024, "was unable to fit model into system memory by reducing context, abort",
          "the margin is larger than the memory: reduced to the minimum and still failing" },
        { halfway, 8192, 1024, 1, 8192, "context size set by user to 8192 -> no change", "the user's context size" },
        { halfway, 0, 0xFFFFFFFFu, 1, 0, "user has requested full context size of 8192 -> no change",
          "the full context was asked for" },
        { halfway, 0, 8192, 1, 0, "which is <= the min. context size of 8192 -> no change",
          "the minimum is the training size" },
    };
    for (const host_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_model_params   mp = mp0;
        vomba_context_params cp = cp0;
        cp.n_ctx                = c.n_ctx;
        // With no device in use, the single margin applies to the host.
        const uint64_t margins[1] = { (uint64_t) c.margin };
        int            status     = -1;
        const std::string log = detailed_log([&] {
            status = common_fit_params(f.path.c_str(), &mp, &cp, nullptr, nullptr, margins, 1, c.n_ctx_min,
                                       ZARN_LOG_LEVEL_ERROR);
        });
        EXPECT_EQ(status, c.want_status) << log;
        EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        // 1 is a marker and not a size. The exact result depends on the memory of the machine
        // running the test, so only its bounds and its step of 256 can be checked.
        if (c.want_n_ctx == 1) {
            EXPECT_GT(cp.n_ctx, c.n_ctx_min);
            EXPECT_LT(cp.n_ctx, 8192u);
            EXPECT_EQ(cp.n_ctx % 256, 0u) << cp.n_ctx;
        } else {
            EXPECT_EQ(cp.n_ctx, c.want_n_ctx);
        }
        EXPECT_EQ(mp.n_gpu_layers, mp0.n_gpu_layers) << "layers are not touched on the host";
        EXPECT_EQ(mp.tensor_buft_overrides, nullptr);
    }
}

// The fit reports failure through its status and does not throw: 2 for an error met on the way,
// such as a model that cannot be loaded, and 1 for a request it declines.
TEST(common_fit_host, errors_and_refusals_give_their_status) {
    fit_model_file       f("fit-status");
    const uint64_t       margins[1] = { 1024 * 1024 };
    struct status_case {
        std::string path;
        int         split_mode;
        size_t      n_margins;
        int         want_status;
        const char * want_log;
        const char * why;
    };
    // In the last case the margins array does hold a value, but the count passed is 0. The host
    // counts as one device when there is no other, which gives the "(0) than devices (1)" in the
    // message.
    const status_case cases[] = {
        { f.path + ".missing", VOMBA_SPLIT_MODE_LAYER, 1, 2, "encountered an error while trying to fit params to free "
                                                            "device memory: failed to load model", "no model file" },
        { f.path, VOMBA_SPLIT_MODE_TENSOR, 1, 1, "vomba_params_fit is not implemented for SPLIT_MODE_TENSOR, abort",
          "tensor split mode" },
        { f.path, VOMBA_SPLIT_MODE_LAYER, 0, 1, "fewer memory targets (0) than devices (1)", "no margin given" },
    };
    for (const status_case & c : cases) {
        SCOPED_TRACE(c.why);
        vomba_model_params   mp = vomba_model_default_params();
        mp.split_mode           = (vomba_split_mode) c.split_mode;
        vomba_context_params cp = fit_context_params();
        int                  status = -1;
        const std::string log = detailed_log([&] {
            status = common_fit_params(c.path.c_str(), &mp, &cp, nullptr, nullptr, margins, c.n_margins, 1024,
                                       ZARN_LOG_LEVEL_ERROR);
        });
        EXPECT_EQ(status, c.want_status) << log;
        EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
        // The line with the time taken is logged on the failing paths as well.
        EXPECT_NE(log.find("common_fit_params: fitting params to free memory took"), std::string::npos) << log;
    }
}

TEST(common_fit_projection, the_printed_projection_has_one_host_line) {
    fit_model_file             f("print");
    const vomba_model_params   mp = vomba_model_default_params();
    const vomba_context_params cp = fit_context_params();
    // The projection line goes to standard output and the log messages go elsewhere, so the two
    // are captured separately and messages cannot mix into the text compared below.
    testing::internal::CaptureStdout();
    common_test_captured_log([&] { common_fit_print(f.path.c_str(), &mp, &cp); });
    const std::string out  = testing::internal::GetCapturedStdout();
    // Runs after the capture has ended, so nothing it prints can land in the compared output.
    const host_projection p = project(f.path, mp, cp);
    // The sizes are whole MiB, rounded down by integer division: 1572864 bytes print as 1. The
    // space before the line break belongs to the expected format.
    const std::string want = "Host " + std::to_string(p.dmd[0].mb.model / 1048576) + " " +
                             std::to_string(p.dmd[0].mb.context / 1048576) + " " +
                             std::to_string(p.dmd[0].mb.compute / 1048576) + " \n";
    EXPECT_EQ(out, want);
}
