// vomba-quantize's conversion speed and memory. Speed: f32 matrices of 4096x4096 and 14336x4096 converted
// to q4_K, q8_0, iq4_nl and iq4_xs through the quantizer at one thread and at all threads, in MB/s of f32 input;
// the reference is the single-thread run of the same case, so the ratio is the gain from threads.
// Memory: the peak resident size of quantizing a model of about 1B parameters to Q4_K_M, in a child
// process, against the size of its largest tensor. No goal is set for either.

#include "bench-common.h"

#include "fixtures/tiny-model.h"

#include "vomba-quant.h"
#include "vomba.h"
#include "zarn.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

std::string scratch(const std::string & name) {
    return (fs::temp_directory_path() / ("vomba-bench-quantize-" + std::to_string(getpid()) + "-" + name)).string();
}

// A one-layer model file holding only the named matrix (rows of n_per_row values, nrows rows).
std::string write_matrix_model(const std::string & tensor, int64_t n_per_row, int64_t nrows) {
    tiny_model_spec s;
    s.n_layer   = 1;
    s.n_embd    = (uint32_t) (tensor == "blk.0.ffn_down.weight" ? nrows : n_per_row);
    s.n_ff      = (uint32_t) (tensor == "blk.0.ffn_down.weight" ? n_per_row : nrows);
    s.n_head    = 32;
    s.n_head_kv = 8;
    s.n_vocab   = 32;
    s.skip      = [tensor](const std::string & name) { return name != tensor && name.find("norm") == std::string::npos; };
    tiny_model m(s);
    const std::string path = scratch(std::to_string(n_per_row) + "x" + std::to_string(nrows) + ".vorf");
    if (!m.write(path)) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        exit(0);
    }
    return path;
}

double run_quantize(const std::string & in, const std::string & out, vomba_ftype ftype, int nthread) {
    vomba_model_quantize_params p = vomba_model_quantize_default_params();
    p.ftype   = ftype;
    p.pure    = true;
    p.nthread = nthread;
    const int64_t t0 = vomba_time_us();
    if (vomba_model_quantize(in.c_str(), out.c_str(), &p) != 0) {
        fprintf(stderr, "quantization of %s failed\n", in.c_str());
        return -1.0;
    }
    return (double) (vomba_time_us() - t0) / 1e6;
}

// The peak resident size of a child that quantizes in to out, in bytes.
long child_peak_rss(const std::string & in, const std::string & out, vomba_ftype ftype, int nthread) {
    const pid_t pid = fork();
    if (pid == 0) {
        vomba_model_quantize_params p = vomba_model_quantize_default_params();
        p.ftype   = ftype;
        p.nthread = nthread;
        _exit(vomba_model_quantize(in.c_str(), out.c_str(), &p) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return -1;
    }
    struct rusage ru = {};
    getrusage(RUSAGE_CHILDREN, &ru);
    return ru.ru_maxrss * 1024L;
}

void print_rate(const std::string & label, double mbps, double ref) {
    printf("%s   %.4g MB/s  ref %.4g MB/s  ratio %.3g  goal -\n", label.c_str(), mbps, ref, mbps / ref);
    fflush(stdout);
}

long self_rss() {
    struct rusage ru = {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss * 1024L;
}

} // namespace

int main(int argc, char ** argv) {
    bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("quantize", opt);
    vomba_backend_init();
    vomba_log_set(quiet_log, nullptr);

    // memory first, while this process is still small: its pages count in the child's peak too
    {
        tiny_model_spec s;
        s.n_layer   = opt.quick ? 2 : 16;
        s.n_embd    = opt.quick ? 256 : 2048;
        s.n_ff      = opt.quick ? 1024 : 8192;
        s.n_head    = 32;
        s.n_head_kv = 8;
        s.n_vocab   = opt.quick ? 4096 : 128256;
        s.sparse    = true; // zeros in a sparse file: no weights held in memory or on disk
        const std::string in = scratch("model-f32.vorf");
        const std::string out = scratch("model-q4_k_m.vorf");
        size_t largest = 0;
        {
            tiny_model m(s);
            if (!m.write(in)) {
                fprintf(stderr, "cannot write %s\n", in.c_str());
                return 0;
            }
            largest = (size_t) s.n_embd * s.n_vocab * sizeof(float);
        }
        const uint64_t n_params = (uint64_t) s.n_embd * s.n_vocab * 2 +
                                  (uint64_t) s.n_layer * ((uint64_t) s.n_embd * s.n_embd * 2 +
                                                          (uint64_t) s.n_embd * (s.n_embd / 4) * 2 + (uint64_t) s.n_embd * s.n_ff * 3);
        const long before = self_rss();
        const long peak = child_peak_rss(in, out, VOMBA_FTYPE_MOSTLY_Q4_K_M, opt.n_threads);
        printf("memory: %.2fB-parameter f32 model to Q4_K_M, largest tensor %.1f MiB, this process %.1f MiB at fork\n",
               n_params / 1e9, largest / 1048576.0, before / 1048576.0);
        if (peak > 0) {
            printf("memory quantize Q4_K_M %.2fB threads=%d   peak %.1f MiB  ref %.1f MiB  ratio %.3g  goal -\n",
                   n_params / 1e9, opt.n_threads, peak / 1048576.0, largest / 1048576.0, (double) peak / (double) largest);
        }
        fs::remove(in);
        fs::remove(out);
    }

    struct shape { int64_t n_per_row, nrows; const char * tensor; };
    const shape shapes[] = {
        { opt.quick ? 1024 : 4096,  opt.quick ? 1024 : 4096, "blk.0.attn_q.weight" },
        { opt.quick ? 3584 : 14336, opt.quick ? 1024 : 4096, "blk.0.ffn_down.weight" },
    };
    struct target { vomba_ftype ftype; const char * name; };
    const target targets[] = {
        { VOMBA_FTYPE_MOSTLY_Q4_K_M,  "q4_K"   },
        { VOMBA_FTYPE_MOSTLY_Q8_0,    "q8_0"   },
        { VOMBA_FTYPE_MOSTLY_IQ4_NL,  "iq4_nl" },
        { VOMBA_FTYPE_MOSTLY_IQ4_XS,  "iq4_xs" },
    };
    const int repeats = opt.quick ? 1 : 3;
    for (const shape & sh : shapes) {
        const std::string in = write_matrix_model(sh.tensor, sh.n_per_row, sh.nrows);
        const std::string out = scratch("out.vorf");
        const double mb = (double) sh.n_per_row * sh.nrows * sizeof(float) / 1e6;
        for (const target & t : targets) {
            const double t1 = bench_time_median([&]() { run_quantize(in, out, t.ftype, 1); }, opt.quick ? 0 : 1, repeats);
            const double ref = mb / t1;
            const std::string dims = std::to_string(sh.n_per_row) + "x" + std::to_string(sh.nrows);
            print_rate("quantize " + std::string(t.name) + " " + dims + " threads=1", ref, ref);
            if (opt.n_threads > 1) {
                const double tn = bench_time_median([&]() { run_quantize(in, out, t.ftype, opt.n_threads); }, opt.quick ? 0 : 1, repeats);
                print_rate("quantize " + std::string(t.name) + " " + dims + " threads=" + std::to_string(opt.n_threads), mb / tn, ref);
            }
        }
        fs::remove(in);
        fs::remove(out);
    }
    vomba_backend_free();
    return 0;
}
