// The process-wide registry: registration, lookups, init_best, and loading backend libraries.
#include "fixtures/backend-double.h"
#include "fixtures/zarn-abort.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string plugin(const std::string & target) {
    return std::string(ZARN_TEST_PLUGIN_DIR) + "/lib" + target + ".so";
}

// a fresh folder under the system's temporary folder, removed with the object
struct temp_dir {
    fs::path path;
    temp_dir() {
        char tmpl[] = "/tmp/zarn-backend-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~temp_dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void add(const std::string & target, const std::string & file_name) const {
        fs::copy_file(plugin(target), path / file_name);
    }
};

} // namespace

TEST(backend_registry, lookups_by_name_and_type) {
    static backend_double gpu({ .name = "GpuX0", .type = ZARN_BACKEND_DEVICE_TYPE_GPU });
    static backend_double host({ .name = "HOSTX", .type = ZARN_BACKEND_DEVICE_TYPE_CPU, .use_cpu_buft = true });
    const size_t n_regs = zarn_backend_reg_count();
    const size_t n_devs = zarn_backend_dev_count();

    zarn_backend_register(gpu.reg());
    zarn_backend_register(host.reg());
    zarn_backend_register(gpu.reg()); // a second registration changes nothing
    zarn_backend_device_register(gpu.dev());
    EXPECT_EQ(zarn_backend_reg_count(), n_regs + 2);
    EXPECT_EQ(zarn_backend_dev_count(), n_devs + 2);
    EXPECT_EQ(zarn_backend_reg_get(n_regs), gpu.reg());
    EXPECT_EQ(zarn_backend_dev_get(n_devs + 1), host.dev());

    struct name_case { const char * name; zarn_backend_dev_t dev; const char * why; };
    const name_case cases[] = {
        { "gpux0",  gpu.dev(),  "lower case"          },
        { "GPUX0",  gpu.dev(),  "upper case"          },
        { "HostX",  host.dev(), "mixed case"          },
        { "GpuX",   nullptr,    "a prefix is no name" },
        { "GpuX00", nullptr,    "a longer name"       },
    };
    for (const name_case & c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(zarn_backend_dev_by_name(c.name), c.dev);
    }
    EXPECT_EQ(zarn_backend_reg_by_name("hostx"), host.reg());
    EXPECT_EQ(zarn_backend_reg_by_name("host"), nullptr);
    EXPECT_EQ(zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_GPU), gpu.dev());
    EXPECT_EQ(zarn_backend_dev_by_type(ZARN_BACKEND_DEVICE_TYPE_IGPU), nullptr);

    zarn_backend_t by_name = zarn_backend_init_by_name("gpux0", nullptr);
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(zarn_backend_get_device(by_name), gpu.dev());
    zarn_backend_free(by_name);
    EXPECT_EQ(zarn_backend_init_by_name("nothing", nullptr), nullptr);

    // the first GPU wins over any CPU
    zarn_backend_t best = zarn_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(zarn_backend_get_device(best), gpu.dev());
    zarn_backend_free(best);

    // without a GPU the best is a CPU device
    zarn_backend_unload(gpu.reg());
    EXPECT_EQ(zarn_backend_dev_count(), n_devs + 1);
    EXPECT_EQ(zarn_backend_dev_by_name("gpux0"), nullptr);
    best = zarn_backend_init_best();
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(zarn_backend_dev_type(zarn_backend_get_device(best)), ZARN_BACKEND_DEVICE_TYPE_CPU);
    zarn_backend_free(best);

    zarn_backend_unload(host.reg());
    EXPECT_EQ(zarn_backend_reg_count(), n_regs);
    EXPECT_EQ(zarn_backend_dev_count(), n_devs);

    abort_result r = run_in_child([] { zarn_backend_dev_get(zarn_backend_dev_count()); });
    EXPECT_TRUE(r.aborted);
    EXPECT_EQ(strip_line(r.message), "zarn/src/zarn:#: ZARN_ASSERT(index < zarn_backend_dev_count()) failed");
}

TEST(backend_loading, wrong_api_version_is_refused_with_its_message) {
    const size_t n_regs = zarn_backend_reg_count();
    const std::string path = plugin("zarn-fixture-badapi");
    log_capture cap;
    EXPECT_EQ(zarn_backend_load(path.c_str()), nullptr);
    EXPECT_EQ(cap.text, "load_backend: failed to initialize backend from " + path +
                        ": incompatible API version (backend: 3, current: 2)\n");
    EXPECT_EQ(zarn_backend_reg_count(), n_regs);
    EXPECT_EQ(zarn_backend_reg_by_name("FIXBAD"), nullptr);
}

TEST(backend_loading, failures_are_logged_and_change_nothing) {
    const size_t n_regs = zarn_backend_reg_count();
    {
        log_capture cap;
        const std::string path = std::string(ZARN_TEST_PLUGIN_DIR) + "/libzarn-missing.so";
        EXPECT_EQ(zarn_backend_load(path.c_str()), nullptr);
        EXPECT_EQ(cap.text.rfind("load_backend: failed to load " + path + ": ", 0), 0u) << cap.text;
    }
    {
        log_capture cap;
        const std::string path = plugin("zarn-fixture-score0");
        EXPECT_EQ(zarn_backend_load(path.c_str()), nullptr);
        EXPECT_EQ(cap.text, "load_backend: backend " + path + " is not supported on this system\n");
    }
    EXPECT_EQ(zarn_backend_reg_count(), n_regs);
}

TEST(backend_loading, each_loaded_library_is_logged) {
    const std::string path = plugin("zarn-fixture-good");
    log_capture cap;
    zarn_backend_reg_t reg = zarn_backend_load(path.c_str());
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(cap.text, "load_backend: loaded FIXGOOD backend from " + path + "\n");
    EXPECT_EQ(zarn_backend_reg_by_name("fixgood"), reg);
    zarn_backend_unload(reg);
    EXPECT_EQ(zarn_backend_reg_by_name("fixgood"), nullptr);
}

TEST(backend_loading, best_variant_has_the_highest_score) {
    temp_dir dir;
    dir.add("zarn-fixture-score5",  "libzarn-cpu-a.so");
    dir.add("zarn-fixture-score10", "libzarn-cpu-b.so");
    dir.add("zarn-fixture-score0",  "libzarn-cpu-c.so");
    dir.add("zarn-fixture-good",    "libzarn-cpu-x.so.1"); // not a candidate: its extension is .1

    log_capture cap;
    zarn_backend_load_all_from_path(dir.path.c_str());
    zarn_backend_reg_t reg = zarn_backend_reg_by_name("FIXS10");
    ASSERT_NE(reg, nullptr) << cap.text;
    EXPECT_EQ(zarn_backend_reg_by_name("FIXS5"), nullptr);
    EXPECT_EQ(zarn_backend_reg_by_name("FIXGOOD"), nullptr);
    EXPECT_NE(cap.text.find("load_backend: loaded FIXS10 backend from " + (dir.path / "libzarn-cpu-b.so").string() + "\n"),
              std::string::npos) << cap.text;
    zarn_backend_unload(reg);
}

TEST(backend_loading, plain_library_when_every_variant_scores_zero) {
    temp_dir dir;
    dir.add("zarn-fixture-score0", "libzarn-blas-a.so");
    dir.add("zarn-fixture-good",   "libzarn-blas.so");

    zarn_backend_load_all_from_path(dir.path.c_str());
    zarn_backend_reg_t reg = zarn_backend_reg_by_name("FIXGOOD");
    ASSERT_NE(reg, nullptr);
    EXPECT_EQ(zarn_backend_reg_by_name("FIXS0"), nullptr);
    zarn_backend_unload(reg);
}

TEST(backend_loading, nothing_is_loaded_from_the_working_directory) {
    temp_dir dir;
    dir.add("zarn-fixture-good",    "libzarn-cpu.so");
    dir.add("zarn-fixture-score10", "libzarn-blas-fast.so");

    const fs::path cwd = fs::current_path();
    fs::current_path(dir.path);
    unsetenv("ZARN_BACKEND_PATH");
    const size_t n_regs = zarn_backend_reg_count();
    log_capture cap;
    zarn_backend_load_all();
    fs::current_path(cwd);

    EXPECT_EQ(zarn_backend_reg_count(), n_regs);
    EXPECT_EQ(cap.text.find("loaded"), std::string::npos) << cap.text;
}

TEST(backend_loading, backend_path_names_one_library) {
    temp_dir empty;
    const std::string path = plugin("zarn-fixture-good");
    setenv("ZARN_BACKEND_PATH", path.c_str(), 1);
    log_capture cap;
    zarn_backend_load_all_from_path(empty.path.c_str());
    unsetenv("ZARN_BACKEND_PATH");

    zarn_backend_reg_t reg = zarn_backend_reg_by_name("FIXGOOD");
    ASSERT_NE(reg, nullptr) << cap.text;
    EXPECT_NE(cap.text.find("load_backend: loaded FIXGOOD backend from " + path + "\n"), std::string::npos);
    zarn_backend_unload(reg);
}
