// Image to embeddings through the encoder runtime: a synthetic SigLIP-sized vision encoder (width
// 1152, 16 heads, feed-forward 4304, 27 blocks, 384 x 384 images in 14-pixel patches, a two-layer
// projector to width 2048) with f16 and q8_0 matrices, written by the fixture kit. The rate of matrix
// work (GFLOP/s of all products and attention) against OpenBLAS cblas_sgemm on the same threads,
// measured in the same run. --quick: 2 blocks and 224 x 224 images.

#include "bench-common.h"

#include "clip.h"
#include "tiny-projector.h"

#include <cstdio>
#include <random>
#include <string>
#include <unistd.h>

namespace {

void quiet_log(zarn_log_level level, const char * text, void *) {
    if (level == ZARN_LOG_LEVEL_ERROR) {
        fputs(text, stderr);
    }
}

} // namespace

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("encoder", opt);
    clip_log_set(quiet_log, nullptr);

    tiny_projector_spec spec;
    spec.proj       = "janus_pro";
    spec.n_embd     = 1152;
    spec.n_head     = 16;
    spec.n_ff       = 4304;
    spec.n_layer    = opt.quick ? 2 : 27;
    spec.image_size = opt.quick ? 224 : 384;
    spec.patch_size = 14;
    spec.n_mmproj   = 2048;
    spec.n_hidden   = 2048;
    spec.use_gelu   = true;

    const double sgemm = bench_sgemm_gflops(opt.n_threads, opt.quick ? 512 : 2048, opt.quick ? 3 : 7);

    const int64_t E = spec.n_embd, F = spec.n_ff, np = (spec.image_size / 14) * (spec.image_size / 14);
    // multiply-adds of one image: patch kernel, per block Q K V O and the two feed-forward matrices,
    // the two attention products, then the projector
    const double flops = 2.0 * np * E * 3 * 14 * 14 +
                         spec.n_layer * (2.0 * np * (4.0 * E * E + 2.0 * E * F) + 4.0 * (double) np * np * E) +
                         2.0 * np * ((double) E * spec.n_hidden + (double) spec.n_hidden * spec.n_mmproj);

    for (zarn_type type : { ZARN_TYPE_F16, ZARN_TYPE_Q8_0 }) {
        spec.type = type;
        const std::string path = "/tmp/bench-encoder-" + std::to_string(getpid()) + ".vorf";
        {
            tiny_projector p(spec);
            if (!p.write(path)) {
                fprintf(stderr, "encoder: cannot write %s\n", path.c_str());
                return 1;
            }
        }
        clip_context_params cp;
        cp.use_gpu         = false;
        cp.flash_attn_type = 1;
        clip_init_result r = clip_init(path.c_str(), cp);
        std::remove(path.c_str());
        if (r.ctx_v == nullptr) {
            fprintf(stderr, "encoder: the projector does not load\n");
            return 1;
        }
        clip_image_f32 img;
        img.nx = img.ny = (int) spec.image_size;
        img.buf.resize((size_t) img.nx * img.ny * 3);
        std::mt19937 rng(1);
        for (float & v : img.buf) {
            v = (float) (rng() % 2000) / 1000.0f - 1.0f;
        }
        std::vector<float> out((size_t) clip_n_output_tokens(r.ctx_v, img) * clip_n_mmproj_embd(r.ctx_v));
        const double t = bench_time_median([&] { clip_image_encode(r.ctx_v, opt.n_threads, img, out); }, 1,
                                           opt.quick ? 2 : 5);
        bench_keep(out.data());
        const double gflops = flops / t / 1e9;
        char label[160];
        snprintf(label, sizeof(label), "encoder siglip %s %dx%d layers=%d threads=%d  %.1f ms/image",
                 zarn_type_name(type), img.nx, img.ny, spec.n_layer, opt.n_threads, t * 1e3);
        bench_print_line(label, gflops, sgemm, "GFLOP/s", sgemm > 0 ? gflops / sgemm : 0.0, 0.5, "ref: OpenBLAS sgemm");
        clip_free(r.ctx_v);
    }
    return 0;
}
