/*
 * Adds the options on parallel work, multimodal input and the way a model is brought into memory.
 * Descriptors are built with defaults from ctx.params and passed through common_arg_add; their
 * callbacks later write into the common_params they receive. Two decisions are taken at
 * registration and not at parse time: which form of --parallel the tool gets, and whether --rpc
 * exists at all. Several of the loading options share a single field, so for them the order of
 * parsing decides the outcome. Deprecated spellings stay usable and log a warning that they are
 * outdated.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-loading"
#include "arg-internal.h"

#include "log.h"

#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Parallelism, multimodal and model-loading options

void common_arg_register_loading(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // Two spellings for one file name. The callback just remembers it; nothing is created or
    // opened during parsing.
    add(common_arg({ "--save-all-logits", "--kl-divergence-base" }, "FNAME", "set the file that receives all logits",
                   [](common_params & p, const std::string & v) { p.save_all_logits = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--ppl-stride" }, "N",
                   common_string_format("stride for perplexity calculation (default: %d)", params.ppl_stride),
                   [](common_params & p, int v) { p.ppl_stride = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    add(common_arg({ "--ppl-output-type" }, "<0|1>",
                   common_string_format("output type for perplexity calculation (default: %d)", params.ppl_output_type),
                   [](common_params & p, int v) { p.ppl_output_type = v; })
            .set_examples({ VOMBA_EXAMPLE_PERPLEXITY }));
    // Accepted so that existing command lines and environments keep working, but the value is
    // dropped. It is received as text, so even something that is not a number gets by with the
    // warning alone.
    add(common_arg({ "-dt", "--defrag-thold" }, "N", "KV cache defragmentation threshold (DEPRECATED)",
                   [](common_params &, const std::string &) {
                       LOG_WRN("DEPRECATED: --defrag-thold is deprecated and no longer necessary to specify\n");
                   })
            .set_env("VOMBA_ARG_DEFRAG_THOLD"));
    // Both branches define the same spellings and the same environment variable, with different
    // help and different checks. Exactly one branch runs, so the table does not receive -np twice.
    if (ctx.example == VOMBA_EXAMPLE_SERVER) {
        add(common_arg({ "-np", "--parallel" }, "N",
                       common_string_format("number of server slots (default: %d, -1 = auto)", params.n_parallel),
                       [](common_params & p, int v) {
                           // A server without slots could not take any request, so 0 is refused,
                           // while -1 must pass because it asks for an automatic count. For
                           // example 4 is stored as 4, and 0 throws.
                           if (v == 0) {
                               throw std::invalid_argument("error: invalid value for n_parallel\n");
                           }
                           p.n_parallel = v;
                       })
                .set_env("VOMBA_ARG_N_PARALLEL")
                .set_examples({ VOMBA_EXAMPLE_SERVER }));
    } else {
        // Outside the server the number counts sequences decoded in parallel; the help offers no
        // automatic value and the callback stores what it gets.
        add(common_arg({ "-np", "--parallel" }, "N",
                       common_string_format("number of parallel sequences to decode (default: %d)", params.n_parallel),
                       [](common_params & p, int v) { p.n_parallel = v; })
                .set_env("VOMBA_ARG_N_PARALLEL"));
    }
    add(common_arg({ "-ns", "--sequences" }, "N",
                   common_string_format("number of sequences to decode (default: %d)", params.sequences),
                   [](common_params & p, int v) { p.sequences = v; })
            .set_examples({ VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-cb", "--cont-batching" }, { "-nocb", "--no-cont-batching" },
                   common_string_format("whether to enable continuous batching (a.k.a dynamic batching) (default: %s)",
                                        common_arg_enabled_str(params.cont_batching)),
                   [](common_params & p, bool v) { p.cont_batching = v; })
            .set_env("VOMBA_ARG_CONT_BATCHING")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The local path and the URL of the projector live in separate fields. Giving one does not
    // clear the other, so whoever loads the projector has to settle which one counts.
    add(common_arg({ "-mm", "--mmproj" }, "FILE",
                   "path to a multimodal projector file. see tools/mtmd/README.md\nnote: if -hf is used, this "
                   "argument can be omitted",
                   [](common_params & p, const std::string & v) { p.mmproj.path = v; })
            .set_env("VOMBA_ARG_MMPROJ")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-mmu", "--mmproj-url" }, "URL", "URL to a multimodal projector file. see tools/mtmd/README.md",
                   [](common_params & p, const std::string & v) { p.mmproj.url = v; })
            .set_env("VOMBA_ARG_MMPROJ_URL")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    // The field holds the opposite of the option: --mmproj-auto arrives as true and stores
    // no_mmproj = false, --no-mmproj arrives as false and stores true. The help negates the field
    // in the same way, so keep both negations in step when touching either.
    add(common_arg({ "--mmproj-auto" }, { "--no-mmproj", "--no-mmproj-auto" },
                   common_string_format("whether to use multimodal projector file (if available), useful when using "
                                        "-hf (default: %s)",
                                        common_arg_enabled_str(!params.no_mmproj)),
                   [](common_params & p, bool v) { p.no_mmproj = !v; })
            .set_env("VOMBA_ARG_MMPROJ_AUTO")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--mmproj-offload" }, { "--no-mmproj-offload" },
                   common_string_format("whether to enable GPU offloading for multimodal projector (default: %s)",
                                        common_arg_enabled_str(params.mmproj_offload)),
                   [](common_params & p, bool v) { p.mmproj_offload = v; })
            .set_env("VOMBA_ARG_MMPROJ_OFFLOAD")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--image", "--audio", "--video" }, "FILE",
                   "path to an image, audio or video file. use with multimodal models, use comma-separated values for "
                   "multiple files\n",
                   [](common_params & p, const std::string & v) {
                       // Files are appended, so repeating the option adds to the list. "--image
                       // a.png,b.png --audio c.wav" leaves a.png, b.png and c.wav in that order.
                       // Which spelling was used is not recorded, so the kind of medium has to be
                       // found out from the file itself.
                       for (const auto & f : common_parse_csv_row(v)) {
                           p.image.push_back(f);
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_CHAT }));
    // The help gives no number because the default comes from the model. Minimum and maximum are
    // set by separate callbacks that do not look at each other, so a check across the two belongs
    // after parsing.
    add(common_arg({ "--image-min-tokens" }, "N",
                   "minimum number of tokens each image can take, only used by vision models with dynamic resolution "
                   "(default: read from model)",
                   [](common_params & p, int v) { p.image_min_tokens = v; })
            .set_env("VOMBA_ARG_IMAGE_MIN_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--image-max-tokens" }, "N",
                   "maximum number of tokens each image can take, only used by vision models with dynamic resolution "
                   "(default: read from model)",
                   [](common_params & p, int v) { p.image_max_tokens = v; })
            .set_env("VOMBA_ARG_IMAGE_MAX_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_MTMD, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--mtmd-batch-max-tokens" }, "N",
                   common_string_format("maximum number of image tokens per batch when encoding images (default: %d)",
                                        params.mtmd_batch_max_tokens),
                   [](common_params & p, int v) { p.mtmd_batch_max_tokens = v; })
            .set_env("VOMBA_ARG_MTMD_BATCH_MAX_TOKENS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // --rpc: this build has no RPC backend (vomba_supports_rpc is false), so the option is absent
    if (vomba_supports_rpc()) {
        add(common_arg({ "--rpc" }, "SERVERS", "comma-separated list of RPC servers (host:port)",
                       [](common_params &, const std::string &) {
                           throw std::invalid_argument("failed to find RPC backend");
                       })
                .set_env("VOMBA_ARG_RPC"));
    }
    // This option, --mmap, --direct-io and --load-mode all assign the one load_mode field. They
    // replace each other instead of adding up: --mlock followed by --mmap ends as mmap alone. The
    // combination has to be requested as --load-mode mmap+mlock.
    add(common_arg({ "--mlock" },
                   "DEPRECATED in favor of `--load-mode`: force system to keep model in RAM rather than swapping or "
                   "compressing",
                   [](common_params & p) {
                       LOG_WRN("DEPRECATED: --mlock is deprecated. use --load-mode mlock instead\n");
                       p.load_mode = VOMBA_LOAD_MODE_MLOCK;
                   })
            .set_env("VOMBA_ARG_MLOCK"));
    add(common_arg({ "--mmap" }, { "--no-mmap" },
                   "DEPRECATED in favor of `--load-mode`: whether to memory-map model. (if mmap disabled, slower load "
                   "but may reduce pageouts if not using mlock)",
                   [](common_params & p, bool v) {
                       LOG_WRN("DEPRECATED: --mmap and --no-mmap are deprecated. use --load-mode mmap instead\n");
                       // The negative form selects the mode without special loading, whatever was
                       // set before, so --mlock followed by --no-mmap ends with
                       // VOMBA_LOAD_MODE_NONE.
                       p.load_mode = v ? VOMBA_LOAD_MODE_MMAP : VOMBA_LOAD_MODE_NONE;
                   })
            .set_env("VOMBA_ARG_MMAP"));
    add(common_arg({ "-dio", "--direct-io" }, { "-ndio", "--no-direct-io" },
                   "DEPRECATED in favor of `--load-mode`: use DirectIO if available",
                   [](common_params & p, bool v) {
                       LOG_WRN("DEPRECATED: --direct-io and --no-direct-io are deprecated. use --load-mode dio "
                               "instead\n");
                       // Turning direct I/O off likewise selects no special mode; it does not
                       // bring back the mmap default.
                       p.load_mode = v ? VOMBA_LOAD_MODE_DIO : VOMBA_LOAD_MODE_NONE;
                   })
            .set_env("VOMBA_ARG_DIO"));
    add(common_arg({ "-lm", "--load-mode" }, "MODE",
                   "model loading mode (default: mmap)\n- none: no special loading mode\n- mmap: memory-map model (if "
                   "mmap disabled, slower load but may reduce pageouts if not using mlock)\n- mlock: force system to "
                   "keep model in RAM rather than swapping or compressing\n- mmap+mlock: mmap + force system to keep "
                   "model in RAM rather than swapping or compressing\n- dio: use DirectIO if available\n",
                   [](common_params & p, const std::string & v) {
                       // The position of a name is the number that gets stored: "none" is 0,
                       // "mlock" is 2, "dio" is 4. The order therefore has to agree with the
                       // VOMBA_LOAD_MODE constants used by the deprecated options above, and a new
                       // name must go where its constant says.
                       static const char * const modes[] = { "none", "mmap", "mlock", "mmap+mlock", "dio" };
                       // The bound repeats the length of the array, so adding a mode means
                       // changing both.
                       for (int i = 0; i < 5; ++i) {
                           // The comparison is on the exact text, so "MMAP" or a name with a blank
                           // does not match. A match returns from the callback at once, which is
                           // why reaching the line after the loop means the name is unknown.
                           if (v == modes[i]) {
                               p.load_mode = i;
                               return;
                           }
                       }
                       throw std::invalid_argument("invalid value");
                   })
            .set_env("VOMBA_ARG_LOAD_MODE"));
    add(common_arg({ "--numa" }, "TYPE",
                   "attempt optimizations that help on some NUMA systems\n- distribute: spread execution evenly over "
                   "all nodes\n- isolate: only spawn threads on CPUs on the node that execution started on\n- numactl: "
                   "use the CPU map provided by numactl\nif run without this previously, it is recommended to drop "
                   "the system page cache before using this",
                   [](common_params & p, const std::string & v) {
                       // An empty text counts as distribute, so the option can be given a blank
                       // value. The three strategies are stored as 1 to 3, and p.numa is left
                       // alone when the option is absent.
                       if (v == "distribute" || v.empty()) {
                           p.numa = 1;
                       } else if (v == "isolate") {
                           p.numa = 2;
                       } else if (v == "numactl") {
                           p.numa = 3;
                       } else {
                           throw std::invalid_argument("invalid value");
                       }
                   })
            .set_env("VOMBA_ARG_NUMA"));
}
