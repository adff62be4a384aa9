// Model load time per GB of weights, by memory map and by buffered reads, against reading the whole
// file into new memory with one buffered read in the same run.

#include "bench-common.h"

#include "fixtures/tiny-arch.h"
#include "fixtures/tiny-model.h"

#include "vomba.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

static bool quiet_log_active = true;

static void quiet_log(zarn_log_level level, const char * text, void *) {
    if (!quiet_log_active || level == ZARN_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

// The floor of a buffered load: the whole file read into freshly allocated memory.
static double read_file_seconds(const std::string & path, size_t size) {
    // The buffer is made inside the timed lambda, so each run pays for allocating and zeroing new
    // memory as well as for the read. One untimed run goes before the three timed ones.
    return bench_time_median([&] {
        std::vector<char> buf(size);
        FILE * f = fopen(path.c_str(), "rb");
        const size_t n = fread(buf.data(), 1, buf.size(), f);
        fclose(f);
        bench_keep(n);
        bench_keep(buf.data());
    }, 1, 3);
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("load", opt);
    zarn_log_set(quiet_log, nullptr);

    tiny_arch_scope arch;
    tiny_model_spec spec;
    spec.n_layer   = opt.quick ? 2 : 8;
    spec.n_embd    = 1024;
    spec.n_head    = 8;
    spec.n_head_kv = 8;
    spec.n_ff      = opt.quick ? 2048 : 8192;
    spec.n_vocab   = 4096;
    tiny_model m(spec);

    // The process id keeps two runs at the same time from writing to one file.
    const std::string path = (std::filesystem::temp_directory_path() / ("vomba-bench-load-" + std::to_string(getpid()) + ".vorf")).string();
    if (!m.write(path)) {
        fprintf(stderr, "load: cannot write %s\n", path.c_str());
        return 0;
    }
    const double gb = (double) std::filesystem::file_size(path) / 1e9;
    printf("model file %.3f GB, %d layers\n", gb, (int) spec.n_layer);

    // Read before the load cases, on the same file, so the reference and both modes are set
    // against the same bytes.
    const double t_ref = read_file_seconds(path, (size_t) std::filesystem::file_size(path));
    const double ref_ms_per_gb = t_ref * 1e3 / gb;

    struct mode_case { vomba_load_mode mode; const char * label; };
    const mode_case cases[] = {
        { VOMBA_LOAD_MODE_MMAP, "load mmap" },
        { VOMBA_LOAD_MODE_NONE, "load buffered reads" },
    };
    for (const auto & c : cases) {
        vomba_model_params p = vomba_model_default_params();
        p.load_mode = c.mode;
        p.progress_callback = [](float, void *) { return true; };
        // Freeing the model is timed along with loading it, and it means no two loaded models
        // exist at once.
        const double t = bench_time_median([&] {
            vomba_model * model = vomba_model_load_from_file(path.c_str(), p);
            bench_keep(model);
            vomba_model_free(model);
        }, 1, opt.quick ? 2 : 5);
        const double ms_per_gb = t * 1e3 / gb;
        // The ratio is reference over load time, so larger is better. With a 0.5 GB file, a plain
        // read of 0.2 s is 400 ms/GB and a load of 0.25 s is 500 ms/GB, which gives 0.8.
        bench_print_line(c.label, ms_per_gb, ref_ms_per_gb, "ms/GB", ref_ms_per_gb / ms_per_gb, 0.8);
    }

    // Only now, since each run of both modes opens the file again by its path.
    std::remove(path.c_str());
    return 0;
}
