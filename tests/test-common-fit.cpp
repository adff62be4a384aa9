// The memory projection, the breakdown table and the fit to free memory, on fixture models on the host
// and on test-double devices.

#include "common-test-util.h"
#include "fit.h"
#include "fixtures/backend-double.h"
#include "fixtures/tiny-model.h"
#include "log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

namespace {

// A fixture model file (no vocabulary needed), removed at the end of its scope.
struct fit_model_file {
    explicit fit_model_file(const std::string & name, uint32_t n_ctx_train = 8192, uint32_t n_layer = 2) {
        tiny_model_spec spec = tiny_model_spec_reference();
        spec.n_ctx           = n_ctx_train;
        spec.n_layer         = n_layer;
        path = testing::TempDir() + "fit-" + name + "-" + std::to_string(getpid()) + ".vorf";
        EXPECT_TRUE(tiny_model(spec).write(path));
    }
    ~fit_model_file() { std::remove(path.c_str()); }
    fit_model_file(const fit_model_file &) = delete;

    std::string path;
};

vomba_context_params fit_context_params() {
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = 0;
    cp.n_batch              = 256;
    cp.n_ubatch             = 256;
    cp.n_threads            = 2;
    cp.n_threads_batch      = 2;
    cp.flash_attn_type      = VOMBA_FLASH_ATTN_TYPE_DISABLED;
    return cp;
}

// What the main logger prints at the detail level while fn runs.
template <typename F> std::string detailed_log(F && fn) {
    const int old = common_log_get_verbosity_thold();
    common_log_set_verbosity_thold(LOG_LEVEL_DETAIL);
    const std::string log = common_test_captured_log(fn);
    common_log_set_verbosity_thold(old);
    return log;
}

size_t count_of(const std::string & text, const std::string & what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

struct log_callback_state {
    zarn_log_callback cb = nullptr;
    void *            ud = nullptr;
    bool operator==(const log_callback_state &) const = default;
};

log_callback_state current_log_callback() {
    log_callback_state s;
    vomba_log_get(&s.cb, &s.ud);
    return s;
}

struct host_projection {
    std::vector<common_device_memory_data> dmd;
    std::vector<zarn_backend_dev_t>        devs;
    uint32_t hp_ngl = 0, n_ctx_train = 0, n_expert = 0;
};

host_projection project(const std::string & path, const vomba_model_params & mp, const vomba_context_params & cp) {
    host_projection p;
    p.dmd = common_get_device_memory_data(path.c_str(), &mp, &cp, p.devs, p.hp_ngl, p.n_ctx_train, p.n_expert,
                                          ZARN_LOG_LEVEL_ERROR);
    return p;
}

} // namespace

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
    EXPECT_EQ(q.dmd[0].mb.model, host.mb.model);
    EXPECT_EQ(q.dmd[0].mb.context * 4, host.mb.context);
}

TEST(common_fit_projection, the_log_callback_is_restored_on_every_path) {
    fit_model_file                 f("log");
    const vomba_model_params       mp     = vomba_model_default_params();
    const log_callback_state       before = current_log_callback();
    {
        const vomba_context_params cp = fit_context_params();
        project(f.path, mp, cp);
        EXPECT_TRUE(current_log_callback() == before) << "after a projection";
    }
    {
        const vomba_context_params cp = fit_context_params();
        std::string                what;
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
    vomba_free(ctx);
    vomba_model_free(model);
    // header, the host row and nothing else: the cells line up under the header's
    std::vector<std::string> lines;
    for (size_t at = 0; at < log.size();) {
        const size_t end = log.find('\n', at);
        lines.push_back(log.substr(at, end - at));
        at = end == std::string::npos ? log.size() : end + 1;
    }
    ASSERT_EQ(lines.size(), 2u) << log;
    EXPECT_EQ(lines[0].size(), lines[1].size()) << log;
    EXPECT_EQ(lines[0].find("| memory breakdown [MiB] |"), lines[1].find("|   - Host") + 0) << log;
}

// The host-only fit can change only the context size.
TEST(common_fit_host, only_the_context_size_changes) {
    fit_model_file             f("fit-host");
    const vomba_model_params   mp0 = vomba_model_default_params();
    const vomba_context_params cp0 = fit_context_params();
    vomba_context_params       cp_min = cp0;
    cp_min.n_ctx                      = 1024;
    const host_projection full = project(f.path, mp0, cp0);
    const host_projection low  = project(f.path, mp0, cp_min);
    const int64_t total    = full.dmd[0].total;
    const int64_t used_max = (int64_t) (full.dmd[0].mb.model + full.dmd[0].mb.context + full.dmd[0].mb.compute);
    const int64_t used_min = (int64_t) (low.dmd[0].mb.model + low.dmd[0].mb.context + low.dmd[0].mb.compute);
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
    const int64_t   halfway = total - (used_min + (used_max - used_min) / 2);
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
        const uint64_t margins[1] = { (uint64_t) c.margin };
        int            status     = -1;
        const std::string log = detailed_log([&] {
            status = common_fit_params(f.path.c_str(), &mp, &cp, nullptr, nullptr, margins, 1, c.n_ctx_min,
                                       ZARN_LOG_LEVEL_ERROR);
        });
        EXPECT_EQ(status, c.want_status) << log;
        EXPECT_NE(log.find(c.want_log), std::string::npos) << log;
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
        EXPECT_NE(log.find("common_fit_params: fitting params to free memory took"), std::string::npos) << log;
    }
}

// ---------------------------------------------------------------------------------------------
// Test-double devices

namespace {

// One GPU double, registered once for the process: the registry keeps what it is given.
backend_double & fit_gpu() {
    static backend_double * gpu = [] {
        auto * d = new backend_double({ .name = "FAKE0", .type = ZARN_BACKEND_DEVICE_TYPE_GPU });
        zarn_backend_device_register(d->dev());
        return d;
    }();
    return *gpu;
}

struct device_fit {
    std::vector<zarn_backend_dev_t>               devices;
    std::vector<vomba_model_tensor_buft_override> overrides =
        std::vector<vomba_model_tensor_buft_override>(vomba_max_tensor_buft_overrides(), { nullptr, nullptr });
    float                tensor_split[16] = {};
    vomba_model_params   mp;
    vomba_context_params cp;
    int                  status = -1;
    std::string          log;

    explicit device_fit(zarn_backend_dev_t dev) : devices{ dev, nullptr } {
        mp         = vomba_model_default_params();
        mp.devices = devices.data();
        cp         = fit_context_params();
        cp.n_ctx   = 256;
    }

    void run(const std::string & path, uint64_t margin) {
        const uint64_t margins[1] = { margin };
        log = detailed_log([&] {
            status = common_fit_params(path.c_str(), &mp, &cp, tensor_split, overrides.data(), margins, 1, 256,
                                       ZARN_LOG_LEVEL_ERROR);
        });
    }
};

} // namespace

TEST(common_fit_devices, a_device_that_meets_its_margin_needs_one_projection) {
    fit_model_file f("fit-dev-ok", 1024);
    backend_double & gpu  = fit_gpu();
    gpu.cfg.memory_free   = size_t(1) << 30;
    gpu.cfg.memory_total  = size_t(1) << 30;
    device_fit fit(gpu.dev());
    fit.run(f.path, 1024 * 1024);
    EXPECT_EQ(fit.status, 0) << fit.log;
    EXPECT_EQ(count_of(fit.log, "memory breakdown [MiB]"), 1u) << fit.log;
    EXPECT_NE(fit.log.find("no changes needed"), std::string::npos) << fit.log;
    EXPECT_EQ(fit.mp.n_gpu_layers, -1);
    EXPECT_EQ(fit.overrides[0].pattern, nullptr);
}

TEST(common_fit_devices, a_dense_model_is_split_by_layers_without_overrides) {
    fit_model_file   f("fit-dev-dense", 1024, 8);
    backend_double & gpu = fit_gpu();
    // the device's use with every layer on it, measured on a roomy device
    gpu.cfg.memory_free  = size_t(1) << 30;
    gpu.cfg.memory_total = size_t(1) << 30;
    device_fit probe(gpu.dev());
    host_projection all = project(f.path, probe.mp, probe.cp);
    ASSERT_EQ(all.dmd.size(), 2u) << "the double and the host";
    ASSERT_EQ(all.devs[0], gpu.dev());
    const size_t used = all.dmd[0].mb.model + all.dmd[0].mb.context + all.dmd[0].mb.compute;

    const uint64_t margin = 64 * 1024 * 1024;
    gpu.cfg.memory_free   = margin + used / 2;
    device_fit fit(gpu.dev());
    fit.run(f.path, margin);
    EXPECT_EQ(fit.status, 0) << fit.log;
    EXPECT_GT(fit.mp.n_gpu_layers, 0) << fit.log;
    EXPECT_LT(fit.mp.n_gpu_layers, (int32_t) all.hp_ngl + 1) << fit.log;
    EXPECT_EQ(fit.mp.tensor_buft_overrides, fit.overrides.data());
    EXPECT_EQ(fit.overrides[0].pattern, nullptr) << "a dense model gets no override entries";
    EXPECT_EQ(fit.overrides[0].buft, nullptr);
    EXPECT_EQ(fit.cp.n_ctx, 256u) << "the user's context size stays";

    // the plan keeps the margin by projection
    host_projection placed = project(f.path, fit.mp, fit.cp);
    const size_t    placed_used = placed.dmd[0].mb.model + placed.dmd[0].mb.context + placed.dmd[0].mb.compute;
    EXPECT_LE((int64_t) placed_used, (int64_t) gpu.cfg.memory_free - (int64_t) margin);

    // layers already set by the user are left alone
    device_fit user(gpu.dev());
    user.mp.n_gpu_layers = 3;
    user.run(f.path, margin);
    EXPECT_EQ(user.status, 1) << user.log;
    EXPECT_NE(user.log.find("n_gpu_layers already set by user to 3, abort"), std::string::npos) << user.log;
    gpu.cfg.memory_free = size_t(1) << 30;
}

TEST(common_fit_plan, override_lists_and_their_limits) {
    std::vector<vomba_model_tensor_buft_override> buf(vomba_max_tensor_buft_overrides(), { nullptr, nullptr });
    std::vector<zarn_backend_buffer_type_t>       bufts = { zarn_backend_cpu_buffer_type() };
    float                                         split[2] = {};

    {
        SCOPED_TRACE("two partial layers of an expert model");
        vomba_model_params mp = vomba_model_default_params();
        common_fit_apply_layer_plan({ { 4, 2, COMMON_LAYER_FRACTION_UP } }, bufts, 9, split, buf.data(), &mp);
        EXPECT_EQ(mp.n_gpu_layers, 4);
        EXPECT_EQ(mp.tensor_buft_overrides, buf.data());
        // layers 6..9 on the device, 8 and 9 partial: the first with its own fraction, the next its experts
        EXPECT_STREQ(buf[0].pattern, "blk\\.8\\.ffn_(gate|gate_up|down).*");
        EXPECT_STREQ(buf[1].pattern, "blk\\.9\\.ffn_(up|down|gate_up|gate)_(ch|)exps");
        EXPECT_EQ(buf[2].pattern, nullptr);
    }
    {
        SCOPED_TRACE("a layer numbered 1000 that is partial");
        vomba_model_params mp = vomba_model_default_params();
        std::string        what;
        try {
            common_fit_apply_layer_plan({ { 2, 1, COMMON_LAYER_FRACTION_MOE } }, bufts, 1000, split, buf.data(), &mp);
        } catch (const common_params_fit_exception &) {
            what = "fit exception";
        } catch (const std::runtime_error & e) {
            what = e.what();
        }
        EXPECT_EQ(what, "at most 1000 model layers are supported");
    }
}
