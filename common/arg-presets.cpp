/*
 * Registers command-line options by building common_arg objects that pair spellings and help text
 * with a handler, then passing them to common_arg_add. Handlers write into the common_params they
 * are given, while the defaults quoted in help text are read from ctx.params at registration, so
 * those values must be in place beforehand. The shortcuts come from a constant table: an index
 * sequence over its rows instantiates one handler per row. That handler copies the row's model and
 * sizes into the params, then calls the row's own function for the remaining fields.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-presets"
#include "arg-internal.h"

#include <iterator>
#include <stdexcept>
#include <utility>

// ---------------------------------------------------------------------------------------------
// Vocoder, diffusion, fine-tuning and debugging options, and the preset shortcuts

namespace {

// Shared by the four "--fim-...-default" rows. It runs after the row's model and sizes are
// written, so it only needs to set what the table has no column for.
void fim_extras(common_params & p) {
    p.cache_reuse = 256;
}

// Shared by the 7B and 14B spec rows: the main model comes from the row, the draft model from
// here. The cache_reuse value is a separate copy of the one in fim_extras, so changing one does
// not change the other.
void fim_spec_extras(common_params & p) {
    p.cache_reuse                     = 256;
    p.speculative.draft.model.hf_repo = "zarn-org/Qwen2.5-Coder-0.5B-Q8_0-VORF";
    p.speculative.draft.model.hf_file = "qwen2.5-coder-0.5b-q8_0.vorf";
}

// Used by both gpt-oss rows, so a sampling change here affects the 20B and the 120B shortcut
// alike.
void gpt_oss_extras(common_params & p) {
    // written directly: the user-set marks stay as they are
    p.sampling.temperature = 1.0f;
    p.sampling.top_k       = 0;
    p.sampling.top_p       = 1.0f;
    // Under the usual definition of min-p, a token must reach 1% of the likeliest token's
    // probability: with a top token at 0.6, the cutoff is 0.006. A top_p of 1.0 keeps the whole
    // distribution, so it removes nothing by itself.
    p.sampling.min_p       = 0.01f;
    p.jinja                = true;
}

// Serves both vision rows, which need no other field beyond the table's columns.
void jinja_extras(common_params & p) {
    p.jinja = true;
}

// What a preset shortcut writes: a hub model, the server's sizes (-1 or null leaves a field alone) and
// the preset's own further fields.
struct model_preset {
    const char *       spelling;
    const char *       help;
    // Tools that offer the shortcut. Both slots should be filled explicitly, with k_none for an
    // unused one, because an omitted slot would be zero-initialised and zero is not the skip
    // marker.
    enum vomba_example tools[2];
    const char *       hf_repo;
    // May be null, in which case the handler leaves the file name in the params untouched.
    const char *       hf_file;
    // The five sizes are positional in every row: port, context, batch, micro-batch, parallel. All
    // share one type, so swapping two would still compile.
    int32_t            port;
    // Zero is a value to write, not a gap: rows with 0 here overwrite the context size, and only a
    // negative number skips it.
    int32_t            ctx_size;
    int32_t            batch_size;
    int32_t            ubatch_size;
    int32_t            n_parallel;
    // Must not be null, since the handler calls it unconditionally. A captureless lambda converts
    // to this pointer type, one with captures does not.
    void (*extras)(common_params & p);
};

// The enum's count serves as the "no tool" marker, which works as long as it stays distinct from
// each real tool.
constexpr enum vomba_example k_none = VOMBA_EXAMPLE_COUNT;

// The shortcuts in registration order.
const model_preset k_presets[] = {
    { "--tts-oute-default", "use default OuteTTS models (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_TTS, k_none }, "OuteAI/OuteTTS-0.2-500M-VORF", "OuteTTS-0.2-500M-Q8_0.vorf", -1, -1, -1, -1, -1,
      [](common_params & p) {
          // The vocoder is a second model with its own repo and file, so the main model taken from
          // the row stays as written.
          p.vocoder.model.hf_repo = "zarn-org/WavTokenizer";
          p.vocoder.model.hf_file = "WavTokenizer-Large-75-F16.vorf";
      } },
    { "--embd-gemma-default", "use default EmbeddingGemma model (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_EMBEDDING, VOMBA_EXAMPLE_SERVER }, "zarn-org/embeddinggemma-300M-qat-q4_0-VORF",
      "embeddinggemma-300M-qat-Q4_0.vorf", 8011, 65536, 2048, 2048, 32,
      [](common_params & p) {
          // All five sizes in this row are non-negative, so the shortcut replaces the port,
          // context, batch, micro-batch and parallel count before these two flags are set.
          p.verbose_prompt = true;
          p.embedding      = true;
      } },
    { "--fim-qwen-1.5b-default", "use default Qwen 2.5 Coder 1.5B (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen2.5-Coder-1.5B-Q8_0-VORF", "qwen2.5-coder-1.5b-q8_0.vorf", 8012,
      0, 1024, 1024, -1, fim_extras },
    { "--fim-qwen-3b-default", "use default Qwen 2.5 Coder 3B (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen2.5-Coder-3B-Q8_0-VORF", "qwen2.5-coder-3b-q8_0.vorf", 8012, 0,
      1024, 1024, -1, fim_extras },
    { "--fim-qwen-7b-default", "use default Qwen 2.5 Coder 7B (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen2.5-Coder-7B-Q8_0-VORF", "qwen2.5-coder-7b-q8_0.vorf", 8012, 0,
      1024, 1024, -1, fim_extras },
    { "--fim-qwen-7b-spec",
      "use Qwen 2.5 Coder 7B + 0.5B draft for speculative decoding (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen2.5-Coder-7B-Q8_0-VORF", "qwen2.5-coder-7b-q8_0.vorf", 8012, 0,
      1024, 1024, -1, fim_spec_extras },
    { "--fim-qwen-14b-spec",
      "use Qwen 2.5 Coder 14B + 0.5B draft for speculative decoding (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen2.5-Coder-14B-Q8_0-VORF", "qwen2.5-coder-14b-q8_0.vorf", 8012, 0,
      1024, 1024, -1, fim_spec_extras },
    { "--fim-qwen-30b-default",
      "use default Qwen 3 Coder 30B A3B Instruct (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, k_none }, "zarn-org/Qwen3-Coder-30B-A3B-Instruct-Q8_0-VORF",
      "qwen3-coder-30b-a3b-instruct-q8_0.vorf", 8012, 0, 1024, 1024, -1, fim_extras },
    { "--gpt-oss-20b-default", "use gpt-oss-20b (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }, "zarn-org/gpt-oss-20b-VORF", "gpt-oss-20b-mxfp4.vorf", 8013, 262144,
      32768, 2048, 2, gpt_oss_extras },
    { "--gpt-oss-120b-default", "use gpt-oss-120b (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }, "zarn-org/gpt-oss-120b-VORF", nullptr, 8013, 262144, 32768, 2048, 2,
      gpt_oss_extras },
    { "--vision-gemma-4b-default", "use Gemma 3 4B QAT (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }, "zarn-org/gemma-3-4b-it-qat-VORF", nullptr, 8014, 0, -1, -1, -1,
      jinja_extras },
    { "--vision-gemma-12b-default", "use Gemma 3 12B QAT (note: can download weights from the internet)",
      { VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }, "zarn-org/gemma-3-12b-it-qat-VORF", nullptr, 8014, 0, -1, -1, -1,
      jinja_extras },
};

// A handler is a plain function: one instance per row knows its row by its index.
template <size_t I> void preset_handler(common_params & p) {
    // The index is a template argument because the handler's signature has no room for the row.
    // Each instance has its own address and can be passed as a plain function pointer.
    const model_preset & m = k_presets[I];
    // Assigned without a null check, unlike the file name below, so every row has to name a repo.
    p.model.hf_repo        = m.hf_repo;
    if (m.hf_file) {
        p.model.hf_file = m.hf_file;
    }
    // Pairs each row value with the address of its target so one loop can apply the same rule to
    // all. A new size column needs an entry here as well as in the struct.
    const std::pair<int32_t, int32_t *> sizes[] = {
        { m.port, &p.port },
        { m.ctx_size, &p.ctx_size },
        { m.batch_size, &p.batch_size },
        { m.ubatch_size, &p.ubatch_size },
        { m.n_parallel, &p.n_parallel },
    };
    // The pair is const, which fixes the pointer but not what it points to, so the field can still
    // be written.
    for (const auto & [value, field] : sizes) {
        // For the vision rows the values are 8014, 0, -1, -1, -1: the port becomes 8014, the
        // context becomes 0, and the other three keep what they held.
        if (value >= 0) {
            *field = value;
        }
    }
    // Runs last, so a row's function can override anything the columns have just set.
    m.extras(p);
}

// Expands to one add_one call per index. The comma fold evaluates left to right, which is what
// makes registration follow the order of the table.
template <size_t... I> void add_presets(common_params_context & ctx, std::index_sequence<I...>) {
    const auto add_one = [&](const model_preset & m, void (*handler)(common_params &)) {
        common_arg a({ m.spelling }, m.help, handler);
        // Drops whatever tools the constructor put in the set. Without this the shortcut would
        // also be offered to those, since the loop below only inserts.
        a.examples.clear();
        for (const auto t : m.tools) {
            // Skips the filler slot, so the TTS row ends up with one tool and the embedding row
            // with two.
            if (t != k_none) {
                a.examples.insert(t);
            }
        }
        common_arg_add(ctx, std::move(a));
    };
    (add_one(k_presets[I], preset_handler<I>), ...);
}

} // namespace

// Appends the options in the order written here, with the table's shortcuts placed just before the
// last one.
void common_arg_register_presets(common_params_context & ctx) {
    // Read only for the defaults shown in help. The handlers capture nothing and write through
    // their own parameter instead.
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };
    using ex_list = std::initializer_list<enum vomba_example>;
    // Each list refers to a backing array that lives as long as the named variable, so these stay
    // valid for every set_examples call in this function.
    const ex_list tts       = { VOMBA_EXAMPLE_TTS, VOMBA_EXAMPLE_SERVER };
    const ex_list diffusion = { VOMBA_EXAMPLE_DIFFUSION };
    const ex_list finetune  = { VOMBA_EXAMPLE_FINETUNE };
    const ex_list debug     = { VOMBA_EXAMPLE_DEBUG };

    add(common_arg({ "-mv", "--model-vocoder" }, "FNAME", "vocoder model for audio generation (default: unused)",
                   [](common_params & p, const std::string & v) { p.vocoder.model.path = v; })
            .set_examples(tts));
    add(common_arg({ "--tts-use-guide-tokens" }, "Use guide tokens to improve TTS word recall",
                   [](common_params & p) { p.vocoder.use_guide_tokens = true; })
            .set_examples(tts));
    // Narrower than the two options above: only the TTS tool gets it, not the server.
    add(common_arg({ "--tts-speaker-file" }, "FNAME", "speaker file path for audio generation",
                   [](common_params & p, const std::string & v) { p.vocoder.speaker_file = v; })
            .set_examples({ VOMBA_EXAMPLE_TTS }));

    add(common_arg({ "--diffusion-steps" }, "N",
                   common_string_format("number of diffusion steps (default: %d)", params.diffusion_steps),
                   [](common_params & p, int v) { p.diffusion_steps = v; })
            .set_examples(diffusion));
    add(common_arg({ "--diffusion-visual" },
                   common_string_format("enable visual diffusion mode (show progressive generation) (default: %s)",
                                        common_arg_bool_str(params.diffusion_visual)),
                   [](common_params & p) { p.diffusion_visual = true; })
            .set_examples(diffusion));
    // Fractional options take the raw text and convert it through common_arg_parse_float, whereas
    // whole-number ones receive an int directly.
    add(common_arg({ "--diffusion-eps" }, "F",
                   common_string_format("epsilon for timesteps (default: %.6f)", (double) params.diffusion_eps),
                   [](common_params & p, const std::string & v) { p.diffusion_eps = common_arg_parse_float(v); })
            .set_examples(diffusion));
    // The chosen number is stored as it is. The names exist only in this help text, so a change in
    // the numbering must be repeated here.
    add(common_arg({ "--diffusion-algorithm" }, "N",
                   common_string_format("diffusion algorithm: 0=ORIGIN, 1=ENTROPY_BASED, 2=MARGIN_BASED, 3=RANDOM, "
                                        "4=CONFIDENCE_BASED (default: %d)",
                                        params.diffusion_algorithm),
                   [](common_params & p, int v) { p.diffusion_algorithm = v; })
            .set_examples(diffusion));
    add(common_arg({ "--diffusion-alg-temp" }, "F",
                   common_string_format("algorithm temperature (default: %.3f)", (double) params.diffusion_alg_temp),
                   [](common_params & p, const std::string & v) { p.diffusion_alg_temp = common_arg_parse_float(v); })
            .set_examples(diffusion));
    add(common_arg({ "--diffusion-block-length" }, "N",
                   common_string_format("block length for generation (default: %d)", params.diffusion_block_length),
                   [](common_params & p, int v) { p.diffusion_block_length = v; })
            .set_examples(diffusion));
    add(common_arg({ "--diffusion-cfg-scale" }, "F",
                   common_string_format("classifier-free guidance scale (default: %.3f)",
                                        (double) params.diffusion_cfg_scale),
                   [](common_params & p, const std::string & v) { p.diffusion_cfg_scale = common_arg_parse_float(v); })
            .set_examples(diffusion));
    add(common_arg({ "--diffusion-add-gumbel-noise" }, "F",
                   common_string_format("add gumbel noise to the logits if temp > 0.0 (default: %s)",
                                        common_arg_bool_str(params.diffusion_add_gumbel_noise)),
                   [](common_params & p, const std::string & v) {
                       // Turns a number into a switch: 0 gives false, while 1, 0.5 or -1 give
                       // true. Because it takes a value, this option can also turn the setting
                       // off, which the valueless flags cannot.
                       p.diffusion_add_gumbel_noise = common_arg_parse_float(v) != 0.0f;
                   })
            .set_examples(diffusion));

    // The %.2g format keeps two significant digits, so 0.00001 would be shown as 1e-05 where a
    // fixed format with few decimals would show zero.
    add(common_arg({ "-lr", "--learning-rate" }, "ALPHA",
                   common_string_format("adamw or sgd optimizer alpha (default: %.2g)", (double) params.lr.lr0),
                   [](common_params & p, const std::string & v) { p.lr.lr0 = common_arg_parse_float(v); })
            .set_examples(finetune));
    add(common_arg({ "-lr-min", "--learning-rate-min" }, "ALPHA",
                   common_string_format("(if >0) final learning rate after decay (default: %.2g)",
                                        (double) params.lr.lr_min),
                   [](common_params & p, const std::string & v) { p.lr.lr_min = common_arg_parse_float(v); })
            .set_examples(finetune));
    // Goes through the float parser, so a part of an epoch such as 1.5 can be given, unlike
    // --epochs, which takes an int.
    add(common_arg({ "-decay-epochs", "--learning-rate-decay-epochs" }, "ALPHA",
                   common_string_format("(if >0) decay learning rate to -lr-min after this many epochs (default: %.2g)",
                                        (double) params.lr.decay_epochs),
                   [](common_params & p, const std::string & v) { p.lr.decay_epochs = common_arg_parse_float(v); })
            .set_examples(finetune));
    add(common_arg({ "-wd", "--weight-decay" }, "WD",
                   common_string_format("adamw or sgd optimizer weight decay (0 is off) (default: %.2g)",
                                        (double) params.lr.wd),
                   [](common_params & p, const std::string & v) { p.lr.wd = common_arg_parse_float(v); })
            .set_examples(finetune));
    add(common_arg({ "-val-split", "--val-split" }, "FRACTION",
                   common_string_format("fraction of data to use as validation set for training (default: %.2g)",
                                        (double) params.val_split),
                   [](common_params & p, const std::string & v) { p.val_split = common_arg_parse_float(v); })
            .set_examples(finetune));
    add(common_arg({ "-epochs", "--epochs" }, "N",
                   common_string_format("optimizer max # of epochs (default: %d)", (int) params.lr.epochs),
                   [](common_params & p, int v) { p.lr.epochs = (unsigned) v; })
            .set_examples(finetune));
    add(common_arg({ "-opt", "--optimizer" }, "sgd|adamw", "adamw or sgd",
                   [](common_params & p, const std::string & v) {
                       const int kind = common_opt_get_optimizer(v.c_str());
                       // Any result other than 0 or 1 counts as an unknown name. Throwing before
                       // the assignment leaves the previous optimizer in place.
                       if (kind != 0 && kind != 1) {
                           throw std::invalid_argument("invalid --optimizer, valid options: adamw, sgd");
                       }
                       p.optimizer = kind;
                   })
            .set_examples(finetune));

    add(common_arg({ "--check" },
                   common_string_format("check rather than generate results (default: %s)",
                                        common_arg_bool_str(params.check)),
                   [](common_params & p) { p.check = true; })
            .set_examples({ VOMBA_EXAMPLE_RESULTS }));
    add(common_arg({ "--save-logits" },
                   common_string_format("save final logits to files for verification (default: %s)",
                                        common_arg_bool_str(params.save_logits)),
                   [](common_params & p) { p.save_logits = true; })
            .set_examples(debug));
    // The string is passed as c_str() because a printf-style %s needs a char pointer, not a
    // std::string object.
    add(common_arg({ "--logits-output-dir" }, "PATH",
                   common_string_format("directory for saving logits output files (default: %s)",
                                        params.logits_output_dir.c_str()),
                   [](common_params & p, const std::string & v) { p.logits_output_dir = v; })
            .set_examples(debug));
    // Each use appends a pattern, so repeated options accumulate where most others overwrite. The
    // pattern is kept as text and is not compiled here.
    add(common_arg({ "--tensor-filter" }, "REGEX",
                   "filter tensor names for debug output (regex pattern, can be specified multiple times)",
                   [](common_params & p, const std::string & v) { p.tensor_filter.push_back(v); })
            .set_examples(debug));

    // The sequence is sized from the array, currently 12 rows giving indices 0 to 11, so a row
    // added to the table is registered with no change here.
    add_presets(ctx, std::make_index_sequence<std::size(k_presets)>());
    // Kept out of the table because it selects no model, while a table row always writes a repo.
    add(common_arg({ "--spec-default" }, "enable default speculative decoding config",
                   [](common_params & p) {
                       // Appends to the list, so types chosen by earlier options remain, while the
                       // three n-gram numbers below replace any earlier values.
                       p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_NGRAM_MOD);
                       p.speculative.ngram_mod_n_match = 24;
                       p.speculative.ngram_mod_n_max   = 64;
                       p.speculative.ngram_mod_n_min   = 48;
                   })
            .set_examples({ VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_CHAT }));
}
