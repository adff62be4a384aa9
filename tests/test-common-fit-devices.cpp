// The memory projection and the fit on test-double devices, and the layer plans the fit writes. The doubles
// stay registered for the process, so these tests run apart from the host-only ones.

#include "common-fit-fixture.h"
#include "fixtures/backend-double.h"


namespace {

// Two GPU doubles, registered once for the process: the registry keeps what it is given.
backend_double & fit_gpu(int i = 0) {
    // The slots start as null and are filled at the first call for an index, so i must be 0 or 1
    // and later calls return the same object. Whatever a test leaves in cfg is therefore seen by
    // the next test that asks for that double, which is why the tests set the memory figures at
    // their start and put changed ones back at their end.
    static backend_double * gpus[2] = {};
    if (gpus[i] == nullptr) {
        gpus[i] = new backend_double({ .name = "FAKE" + std::to_string(i), .type = ZARN_BACKEND_DEVICE_TYPE_GPU });
        zarn_backend_device_register(gpus[i]->dev());
    }
    return *gpus[i];
}

// Holds what one call of the fit reads and writes. mp.devices points into this object's own
// vector, and after a run mp can also point at overrides and tensor_split, so the object has to
// outlive any use of mp, and a copy would still point into the original.
struct device_fit {
    std::vector<zarn_backend_dev_t>               devices;
    // The list is allocated at its full permitted length and filled with null entries. Whatever
    // the fit writes is thus followed by a null pattern, and a null first pattern means that no
    // override was written.
    std::vector<vomba_model_tensor_buft_override> overrides =
        std::vector<vomba_model_tensor_buft_override>(vomba_max_tensor_buft_overrides(), { nullptr, nullptr });
    float                tensor_split[16] = {};
    vomba_model_params   mp;
    vomba_context_params cp;
    // The tests expect 0, 1 or 2 from the fit, so -1 shows that no status was ever assigned.
    int                  status = -1;
    std::string          log;

    // The device list ends at a null pointer. With one device it becomes { dev, null, null } and
    // ends after the first entry, with two it ends after the second.
    explicit device_fit(zarn_backend_dev_t dev, zarn_backend_dev_t dev2 = nullptr) : devices{ dev, dev2, nullptr } {
        mp         = vomba_model_default_params();
        mp.devices = devices.data();
        cp         = fit_context_params();
        // A context size other than 0 counts as the user's choice, so the fit has to reach its
        // margin through layers and overrides and not by shrinking the context.
        cp.n_ctx   = 256;
    }

    void run(const std::string & path, uint64_t margin) {
        // Two equal margins are passed even for a single device. A surplus margin is accepted,
        // while fewer margins than devices is refused.
        const uint64_t margins[2] = { margin, margin };
        log = detailed_log([&] {
            status = common_fit_params(path.c_str(), &mp, &cp, tensor_split, overrides.data(), margins, 2, 256,
                                       ZARN_LOG_LEVEL_ERROR);
        });
    }
};

} // namespace

// The device has 1 GiB free and the margin is 1 MiB, so the default placement already fits. Status
// 0 then has to come with untouched parameters: the layer count stays at its default of -1 and the
// override list stays empty.
TEST(common_fit_devices, a_device_that_meets_its_margin_needs_one_projection) {
    fit_model_file f("fit-dev-ok", 1024);
    backend_double & gpu  = fit_gpu();
    gpu.cfg.memory_free   = size_t(1) << 30;
    gpu.cfg.memory_total  = size_t(1) << 30;
    device_fit fit(gpu.dev());
    fit.run(f.path, 1024 * 1024);
    EXPECT_EQ(fit.status, 0) << fit.log;
    // A projection prints one breakdown table, so the number of table headers in the log gives the
    // number of projections made. One header means that the fit stopped after its first
    // measurement.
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
    // Only memory_free is lowered later in this test. The total stays at 1 GiB, so the device
    // looks partly occupied and not smaller.
    gpu.cfg.memory_total = size_t(1) << 30;
    device_fit probe(gpu.dev());
    host_projection all = project(f.path, probe.mp, probe.cp);
    // The projection has one entry per device in list order and then one for the host, so dmd is
    // one longer than devs.
    ASSERT_EQ(all.dmd.size(), 2u) << "the double and the host";
    ASSERT_EQ(all.devs[0], gpu.dev());
    const size_t used = fit_used(all.dmd[0]);

    const uint64_t margin = 64 * 1024 * 1024;
    // Leaves half of the measured use above the margin, so some layers fit but not all. If all
    // layers took 40 MiB, the device would report 64 + 20 = 84 MiB free.
    gpu.cfg.memory_free   = margin + used / 2;
    device_fit fit(gpu.dev());
    fit.run(f.path, margin);
    EXPECT_EQ(fit.status, 0) << fit.log;
    EXPECT_GT(fit.mp.n_gpu_layers, 0) << fit.log;
    // The output layer counts as a layer too, so hp_ngl + 1 would mean that everything is on the
    // device. Staying below it shows that something was left on the host.
    EXPECT_LT(fit.mp.n_gpu_layers, (int32_t) all.hp_ngl + 1) << fit.log;
    // The caller's buffer is installed even when the plan wrote no entry to it, so the buffer must
    // live as long as mp is used.
    EXPECT_EQ(fit.mp.tensor_buft_overrides, fit.overrides.data());
    EXPECT_EQ(fit.overrides[0].pattern, nullptr) << "a dense model gets no override entries";
    EXPECT_EQ(fit.overrides[0].buft, nullptr);
    EXPECT_EQ(fit.cp.n_ctx, 256u) << "the user's context size stays";

    // the plan keeps the margin by projection
    host_projection placed = project(f.path, fit.mp, fit.cp);
    const size_t    placed_used = fit_used(placed.dmd[0]);
    // Both sides are compared as signed numbers, so that a margin above the free memory would give
    // a negative limit and fail, where unsigned arithmetic would wrap to a huge one.
    EXPECT_LE((int64_t) placed_used, (int64_t) gpu.cfg.memory_free - (int64_t) margin);

    // layers already set by the user are left alone
    device_fit user(gpu.dev());
    // Any value other than the default of -1 is taken as the user's. The device is still too small
    // for the whole model here, so the fit would have had a reason to change the count.
    user.mp.n_gpu_layers = 3;
    user.run(f.path, margin);
    EXPECT_EQ(user.status, 1) << user.log;
    EXPECT_NE(user.log.find("n_gpu_layers already set by user to 3, abort"), std::string::npos) << user.log;
    gpu.cfg.memory_free = size_t(1) << 30;
}

// An expert model on one device: the expert weights of some layers stay in host memory.
TEST(common_fit_devices, an_expert_model_keeps_expert_weights_in_host_memory_where_room_runs_out) {
    fit_model_file   f("fit-dev-moe", 1024, 6, 8, 256);
    backend_double & gpu = fit_gpu();
    gpu.cfg.memory_free  = size_t(1) << 30;
    gpu.cfg.memory_total = size_t(1) << 30;

    device_fit probe(gpu.dev());
    const host_projection all = project(f.path, probe.mp, probe.cp);
    ASSERT_EQ(all.n_expert, 8u);
    // The pattern matches the expert tensors of every block, for example blk.3.ffn_down_exps, and
    // places them in a CPU buffer. The null entry ends the list.
    const vomba_model_tensor_buft_override dense_only[2] = {
        { "blk\\.\\d+\\.ffn_(up|down|gate_up|gate)_(ch|)exps", zarn_backend_cpu_buffer_type() }, { nullptr, nullptr }
    };
    // The same probe is projected again with only the overrides changed, so the difference between
    // the two results on the device comes from moving the expert weights.
    probe.mp.tensor_buft_overrides = dense_only;
    const host_projection dense    = project(f.path, probe.mp, probe.cp);
    const size_t          used_all = fit_used(all.dmd[0]);
    const size_t          used_dense = fit_used(dense.dmd[0]);
    // The first case below places its room between these two figures, which needs a gap between
    // them.
    ASSERT_LT(used_dense, used_all);

    struct moe_case {
        size_t       room; // free memory above the margin
        bool         all_expert_patterns;
        const char * why;
    };
    // With used_dense at 20 MiB and used_all at 60 MiB the rooms would be 40 and 18 MiB. The first
    // holds all dense parts and half of the expert weights, the second falls short of the dense
    // parts alone.
    const moe_case cases[] = {
        { used_dense + (used_all - used_dense) / 2, false, "dense parts fit with room for some experts" },
        { used_dense * 9 / 10, true, "not all dense parts fit: placed layers keep their experts on the host" },
    };
    const uint64_t margin = 64 * 1024 * 1024;
    for (const moe_case & c : cases) {
        SCOPED_TRACE(c.why);
        gpu.cfg.memory_free = margin + c.room;
        device_fit fit(gpu.dev());
        fit.run(f.path, margin);
        EXPECT_EQ(fit.status, 0) << fit.log;
        size_t n_over = 0;
        // The walk stops at the first null pattern, which the null-filled buffer provides behind
        // the entries written by the fit.
        while (fit.overrides[n_over].pattern != nullptr) {
            const std::string p = fit.overrides[n_over].pattern;
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // entries are regular expressions, hence the backslash before the dot in the expected
            // text.
            EXPECT_EQ(p.rfind("blk\\.", 0), 0u) << p;
            // In the other case a layer may be split inside its feed-forward part with a pattern
            // such as ffn_(gate|gate_up|down).*, which lacks the expert suffix, so the suffix is
            // demanded only here.
            if (c.all_expert_patterns) {
                EXPECT_NE(p.find("_(ch|)exps"), std::string::npos) << p;
            }
            ++n_over;
        }
        EXPECT_GT(n_over, 0u) << fit.log;
        if (c.all_expert_patterns) {
            // every placed layer but the output layer keeps its experts on the host
            EXPECT_EQ(n_over + 1, (size_t) fit.mp.n_gpu_layers) << fit.log;
        }
        const host_projection placed = project(f.path, fit.mp, fit.cp);
        EXPECT_LE((int64_t) fit_used(placed.dmd[0]), (int64_t) gpu.cfg.memory_free - (int64_t) margin) << fit.log;
    }
    gpu.cfg.memory_free = size_t(1) << 30;
}

TEST(common_fit_projection, devices_that_report_no_memory) {
    fit_model_file   f("fit-dev-nomem", 1024);
    backend_double & gpu = fit_gpu();
    struct nomem_case {
        enum zarn_backend_dev_type type;
        bool                  takes_host;
        const char *          why;
    };
    const nomem_case cases[] = {
        { ZARN_BACKEND_DEVICE_TYPE_GPU, false, "a GPU keeps 0 and 0, with a warning" },
        { ZARN_BACKEND_DEVICE_TYPE_ACCEL, true, "an accelerator takes the host's figures" },
    };
    for (const nomem_case & c : cases) {
        SCOPED_TRACE(c.why);
        // The type is changed on the shared double itself, so it has to be set back to GPU after
        // the loop for the tests that follow.
        gpu.cfg.type         = c.type;
        gpu.cfg.memory_free  = 0;
        gpu.cfg.memory_total = 0;
        device_fit      d(gpu.dev());
        host_projection p;
        const std::string log = common_test_captured_log([&] { p = project(f.path, d.mp, d.cp); });
        // The device without figures still gets its own entry at index 0, and the host follows at
        // index 1.
        ASSERT_EQ(p.dmd.size(), 2u);
        if (c.takes_host) {
            EXPECT_EQ(p.dmd[0].total, p.dmd[1].total);
            EXPECT_EQ(log.find("did not report memory"), std::string::npos) << log;
        } else {
            EXPECT_EQ(p.dmd[0].total, 0);
            EXPECT_EQ(p.dmd[0].free, 0);
            EXPECT_EQ(count_of(log, "common_get_device_memory_data_impl: device FAKE0 did not report memory; --fit will "
                                    "not use it"),
                      1u)
                << log;
        }
    }
    gpu.cfg.type         = ZARN_BACKEND_DEVICE_TYPE_GPU;
    gpu.cfg.memory_free  = size_t(1) << 30;
    gpu.cfg.memory_total = size_t(1) << 30;
}

TEST(common_fit_devices, two_devices_share_the_layers_of_a_dense_model) {
    fit_model_file   f("fit-dev-two", 1024, 8, 0, 256);
    backend_double & a = fit_gpu(0);
    backend_double & b = fit_gpu(1);
    a.cfg.memory_free = b.cfg.memory_free = size_t(1) << 30;
    device_fit      probe(a.dev());
    host_projection all = project(f.path, probe.mp, probe.cp);
    const size_t    used = fit_used(all.dmd[0]);

    // room for about a third of the model on each: both take layers, the rest stays on the host
    const uint64_t margin = 64 * 1024 * 1024;
    // If the model took 90 MiB, each device would have 30 MiB above its margin. Together they hold
    // at most 60 MiB, so some layers have to stay on the host.
    a.cfg.memory_free = b.cfg.memory_free = margin + used / 3;
    device_fit fit(a.dev(), b.dev());
    fit.run(f.path, margin);
    EXPECT_EQ(fit.status, 0) << fit.log;
    EXPECT_EQ(fit.mp.tensor_split, fit.tensor_split);
    EXPECT_GT(fit.tensor_split[0], 0.0f) << fit.log;
    EXPECT_GT(fit.tensor_split[1], 0.0f) << fit.log;
    // The split holds layer counts and not proportions: 3 and 2 would go with n_gpu_layers of 5.
    EXPECT_EQ((int32_t) (fit.tensor_split[0] + fit.tensor_split[1]), fit.mp.n_gpu_layers);
    EXPECT_LT(fit.mp.n_gpu_layers, (int32_t) all.hp_ngl + 1);
    EXPECT_EQ(fit.overrides[0].pattern, nullptr);
    host_projection placed = project(f.path, fit.mp, fit.cp);
    ASSERT_EQ(placed.dmd.size(), 3u);
    for (size_t j = 0; j < 2; ++j) {
        EXPECT_LE((int64_t) fit_used(placed.dmd[j]), (int64_t) (margin + used / 3) - (int64_t) margin) << j;
    }

    // a split the user gave is kept
    device_fit user(a.dev(), b.dev());
    user.tensor_split[0] = 1.0f;
    // n_gpu_layers is still at its default, so the refusal can only come from the split.
    user.mp.tensor_split = user.tensor_split;
    user.run(f.path, margin);
    EXPECT_EQ(user.status, 1) << user.log;
    EXPECT_NE(user.log.find("model_params::tensor_split already set by user, abort"), std::string::npos) << user.log;
    a.cfg.memory_free = b.cfg.memory_free = size_t(1) << 30;
}

// Calls the function that writes a plan directly, without a model file or a device, so the exact
// entries and the limit on layer numbers can be checked.
TEST(common_fit_plan, override_lists_and_their_limits) {
    std::vector<vomba_model_tensor_buft_override> buf(vomba_max_tensor_buft_overrides(), { nullptr, nullptr });
    std::vector<zarn_backend_buffer_type_t>       bufts = { zarn_backend_cpu_buffer_type() };
    float                                         split[2] = {};

    {
        SCOPED_TRACE("two partial layers of an expert model");
        vomba_model_params mp = vomba_model_default_params();
        // The plan places 4 layers, 2 of them partial, on one device of a model whose output layer
        // has index 9. Counting back from the output layer gives 9 - 4 + 1 = 6 as the first placed
        // layer.
        common_fit_apply_layer_plan({ { 4, 2, COMMON_LAYER_FRACTION_UP } }, bufts, 9, split, buf.data(), &mp);
        EXPECT_EQ(mp.n_gpu_layers, 4);
        EXPECT_EQ(mp.tensor_buft_overrides, buf.data());
        // layers 6..8 and the output layer 9 on the device: 7 and 8 partial, the first with its own fraction
        EXPECT_STREQ(buf[0].pattern, "blk\\.7\\.ffn_(gate|gate_up|down).*");
        // The entry for layer 7 leaves out ffn_up, so that tensor stays on the device. Layer 8
        // sends all its expert tensors away.
        EXPECT_STREQ(buf[1].pattern, "blk\\.8\\.ffn_(up|down|gate_up|gate)_(ch|)exps");
        EXPECT_EQ(buf[2].pattern, nullptr);
    }
    {
        SCOPED_TRACE("a layer numbered 1000 that is partial");
        vomba_model_params mp = vomba_model_default_params();
        std::string        what;
        try {
            // Three layers ending at output layer 1001 are 999, 1000 and 1001. The partial one is
            // the last before the output layer, number 1000, which is one past the highest
            // permitted number, 999.
            common_fit_apply_layer_plan({ { 3, 1, COMMON_LAYER_FRACTION_MOE } }, bufts, 1001, split, buf.data(), &mp);
        } catch (const common_params_fit_exception &) {
            // A refusal by the fit is a different outcome from the hard error wanted here, so it
            // gets a text that fails the comparison.
            what = "fit exception";
        } catch (const std::runtime_error & e) {
            what = e.what();
        }
        EXPECT_EQ(what, "at most 1000 model layers are supported");
    }
}
