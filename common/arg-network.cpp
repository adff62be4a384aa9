/*
 * Registers where models come from, the options of the smaller tools, and the network side of the
 * server. The table is shared, so a descriptor names the tools it is meant for and common_arg_add
 * filters on that; options of different tools can thus write the same field without meeting. Most
 * callbacks only store the text or number, and conflicts between fields are left to the code that
 * reads them. A few do more: they collect lists, read or probe files during parsing, or note that
 * the user made an explicit choice.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
#define ZARN_FILE "common/arg-network"
#include "arg-internal.h"

#include "log.h"

#include <fstream>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Model source, tool and server network options

// Comma-separated names, trimmed, empty ones dropped, into a set.
static void add_names(std::set<std::string> & names, const std::string & value) {
    // The set removes duplicates and forgets the order given: "b, a,,b" leaves a and b. Names
    // already in the set stay, so a repeated option adds to them.
    for (const std::string & piece : common_string_split(value, ",")) {
        const std::string name = common_string_strip(piece);
        // Tested after trimming, so a piece made only of blanks is dropped just like the one
        // between two adjacent commas.
        if (!name.empty()) {
            names.insert(name);
        }
    }
}

// The values of ctx.params are read here for the help strings only. The callbacks work on the
// parameters passed to them, so this function changes no setting itself.
void common_arg_register_network(common_params_context & ctx) {
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // Aliases and tags go through the same helper into separate sets. Because the helper splits at
    // commas, a name cannot contain one.
    add(common_arg({ "-a", "--alias" }, "STRING", "set model name aliases, comma-separated (to be used by API)",
                   [](common_params & p, const std::string & v) { add_names(p.alias, v); })
            .set_env("VOMBA_ARG_ALIAS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--tags" }, "STRING", "set model tags, comma-separated (informational, not used for routing)",
                   [](common_params & p, const std::string & v) { add_names(p.tags, v); })
            .set_env("VOMBA_ARG_TAGS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The help differs for one tool, the callback does not. The fetch tool must be named
    // explicitly here and in the download options below, since listing the common id does not
    // reach it.
    add(common_arg({ "-m", "--model" }, "FNAME",
                   ctx.example == VOMBA_EXAMPLE_EXPORT_LORA ? "model path from which to load base model"
                                                            : "model path to load",
                   [](common_params & p, const std::string & v) { p.model.path = v; })
            .set_env("VOMBA_ARG_MODEL")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_EXPORT_LORA, VOMBA_EXAMPLE_FETCH,
                            VOMBA_EXAMPLE_TOKENIZE }));
    // Path, URL, Docker repository, Hugging Face repository and file are separate fields of
    // p.model. No callback here clears another's field, so several sources can be set at once and
    // the order of the options does not decide between them.
    add(common_arg({ "-mu", "--model-url" }, "MODEL_URL", "model download url (default: unused)",
                   [](common_params & p, const std::string & v) { p.model.url = v; })
            .set_env("VOMBA_ARG_MODEL_URL")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    // The reference is stored whole. Host, port, repository and tag are not taken apart here, so a
    // malformed one is not noticed by this callback.
    add(common_arg({ "-dr", "--docker-repo" }, "[<host>[:<port>]/][<repo>/]<model>[:quant]",
                   "Docker Hub model repository. repo is optional, default to ai/. quant is optional, default to "
                   ":latest. A named host is a registry reached over plain HTTP; Docker Hub itself needs HTTPS, "
                   "which this build lacks.\nexample: 127.0.0.1:5000/ai/gemma3:latest\n(default: unused)",
                   [](common_params & p, const std::string & v) { p.model.docker_repo = v; })
            .set_env("VOMBA_ARG_DOCKER_REPO")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    // The text is kept with its optional ":quant" suffix. The fallback described in the help needs
    // the list of files in the repository, so it cannot be settled while parsing.
    add(common_arg({ "-hf", "-hfr", "--hf-repo" }, "<user>/<model>[:quant]",
                   "Hugging Face model repository; quant is optional, case-insensitive, default to Q4_K_M, or falls "
                   "back to the first file in the repo if Q4_K_M doesn't exist.\nmmproj is also downloaded "
                   "automatically if available. to disable, add --no-mmproj\nexample: "
                   "zarn-org/GLM-4.7-Flash-VORF:Q4_K_M\n(default: unused)",
                   [](common_params & p, const std::string & v) { p.model.hf_repo = v; })
            .set_env("VOMBA_ARG_HF_REPO")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    // Kept apart from the repository name, which lets the two options come in either order; the
    // override of the quant is applied by the code that reads both.
    add(common_arg({ "-hff", "--hf-file" }, "FILE",
                   "Hugging Face model file. If specified, it will override the quant in --hf-repo (default: unused)",
                   [](common_params & p, const std::string & v) { p.model.hf_file = v; })
            .set_env("VOMBA_ARG_HF_FILE")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    // Writes to p.vocoder.model and not to p.model, so one command line can name a main model and
    // a vocoder without one replacing the other. The next option does the same for the file.
    add(common_arg({ "-hfv", "-hfrv", "--hf-repo-v" }, "<user>/<model>[:quant]",
                   "Hugging Face model repository for the vocoder model (default: unused)",
                   [](common_params & p, const std::string & v) { p.vocoder.model.hf_repo = v; })
            .set_env("VOMBA_ARG_HF_REPO_V"));
    add(common_arg({ "-hffv", "--hf-file-v" }, "FILE", "Hugging Face model file for the vocoder model (default: unused)",
                   [](common_params & p, const std::string & v) { p.vocoder.model.hf_file = v; })
            .set_env("VOMBA_ARG_HF_FILE_V"));
    // Uses the HF_TOKEN variable known from Hugging Face's own tools instead of a name with the
    // VOMBA_ARG prefix. The help names the variable and does not print the value, so a token is
    // not shown in the usage text.
    add(common_arg({ "-hft", "--hf-token" }, "TOKEN",
                   "Hugging Face access token (default: value from HF_TOKEN environment variable)",
                   [](common_params & p, const std::string & v) { p.hf_token = v; })
            .set_env("HF_TOKEN")
            .set_examples({ VOMBA_EXAMPLE_COMMON, VOMBA_EXAMPLE_FETCH, VOMBA_EXAMPLE_TOKENIZE }));
    // This flag and the two after it append to one list, so they can be combined: --mtp --dflash
    // leaves both types in that order. Giving the same flag twice appends its type twice, so a
    // reader of the list should expect repeats.
    add(common_arg({ "--mtp" }, "also download the multi-token prediction head, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_MTP); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--dflash" }, "also download the DFlash sidecar, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_DFLASH); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--eagle3" }, "also download the Eagle3 sidecar, if available",
                   [](common_params & p) { p.speculative.types.push_back(COMMON_SPECULATIVE_TYPE_DRAFT_EAGLE3); })
            .set_examples({ VOMBA_EXAMPLE_FETCH }));
    add(common_arg({ "--context-file" }, "FNAME", "file to load context from (use comma-separated values to specify multiple files)",
                   [](common_params & p, const std::string & v) {
                       for (const auto & f : common_parse_csv_row(v)) {
                           // Opened only to find out early that the file can be read; the stream
                           // closes at the end of the iteration and the name alone is kept. The
                           // content is read later, so the file has to stay in place until then.
                           std::ifstream file(f, std::ios::binary);
                           if (!file) {
                               // The first file that cannot be opened ends parsing of the option.
                               // Names before it in the list have already been appended by then.
                               throw std::runtime_error(
                                   common_string_format("error: failed to open file '%s'\n", f.c_str()));
                           }
                           p.context_file.push_back(f);
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    // This length is a minimum, so code that consumes the chunks must allow for longer ones.
    add(common_arg({ "--chunk-size" }, "N",
                   common_string_format("minimum length of embedded text chunks (default: %d)", params.chunk_size),
                   [](common_params & p, int v) { p.chunk_size = v; })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    // The separator is stored exactly as received; this callback does not turn a backslash
    // sequence into a control character.
    add(common_arg({ "--chunk-separator" }, "STRING",
                   common_string_format("separator between chunks (default: '%s')", params.chunk_separator.c_str()),
                   [](common_params & p, const std::string & v) { p.chunk_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_RETRIEVAL }));
    // Shared by two tools through one field, while --pos below is offered to the passkey tool
    // only.
    add(common_arg({ "--junk" }, "N",
                   common_string_format("number of times to repeat the junk text (default: %d)", params.junk),
                   [](common_params & p, int v) { p.junk = v; })
            .set_examples({ VOMBA_EXAMPLE_PASSKEY, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "--pos" }, "N",
                   common_string_format("position of the passkey in the junk text (default: %d)", params.pos),
                   [](common_params & p, int v) { p.pos = v; })
            .set_examples({ VOMBA_EXAMPLE_PASSKEY }));
    // Many tools share this field, and the default in the help is whatever ctx.params holds at
    // registration. A tool that wants its own file name shown must set it before the table is
    // built.
    add(common_arg({ "-o", "--output", "--output-file" }, "FNAME",
                   common_string_format("output file (default: '%s')", params.output.c_str()),
                   [](common_params & p, const std::string & v) { p.output = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX, VOMBA_EXAMPLE_CONTROL_VECTOR, VOMBA_EXAMPLE_EXPORT_LORA,
                            VOMBA_EXAMPLE_TTS, VOMBA_EXAMPLE_FINETUNE, VOMBA_EXAMPLE_RESULTS,
                            VOMBA_EXAMPLE_OUTPUT_ONLY, VOMBA_EXAMPLE_CHAT }));
    // Separate from --save-frequency below: this one sets how often the result is output, the
    // other how often an extra copy is saved.
    add(common_arg({ "-ofreq", "--output-frequency" }, "N",
                   common_string_format("output the imatrix every N iterations (default: %d)", params.output_frequency),
                   [](common_params & p, int v) { p.output_frequency = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // The format is a signed number: -1 for vorf and 1 for dat. The help tests for greater than 0,
    // so a preset of 0 is also shown as vorf.
    add(common_arg({ "--output-format" }, "{vorf,dat}",
                   common_string_format("output format for imatrix file (default: %s)",
                                        params.output_format > 0 ? "dat" : "vorf"),
                   [](common_params & p, const std::string & v) {
                       // Names must match exactly; "DAT" or an empty text throws.
                       if (v == "vorf") {
                           p.output_format = -1;
                       } else if (v == "dat") {
                           p.output_format = 1;
                       } else {
                           throw std::invalid_argument("invalid output format");
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--save-frequency" }, "N",
                   common_string_format("save an imatrix copy every N iterations (default: %d)", params.save_frequency),
                   [](common_params & p, int v) { p.save_frequency = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // A one-way switch: it can turn the collection on, but there is no spelling to turn it off. If
    // the preset were true, the option would change nothing.
    add(common_arg({ "--process-output" },
                   common_string_format("collect data for the output tensor (default: %s)",
                                        params.process_output ? "true" : "false"),
                   [](common_params & p) { p.process_output = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // Has a negative spelling, unlike the switches around it, so it works whichever way the
    // default is set.
    add(common_arg({ "--ppl" }, { "--no-ppl" },
                   common_string_format("whether to compute perplexity (default: %s)", params.ppl ? "true" : "false"),
                   [](common_params & p, bool v) { p.ppl = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "--chunk", "--from-chunk" }, "N",
                   common_string_format("start processing the input from chunk N (default: %d)", params.chunk),
                   [](common_params & p, int v) { p.chunk = v; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // The callback only sets the flag. Printing the statistics and exiting is up to the tool, so
    // the options after it are still parsed.
    add(common_arg({ "--show-statistics" },
                   common_string_format("show imatrix statistics and then exit (default: %s)",
                                        params.show_statistics ? "true" : "false"),
                   [](common_params & p) { p.show_statistics = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // Sets the same field that --no-parse-special clears further down. The two are offered to
    // different tools, imatrix and tokenize, so they do not compete on one command line.
    add(common_arg({ "--parse-special" },
                   common_string_format("parse special tokens (chat, tool, etc) (default: %s)",
                                        params.parse_special ? "true" : "false"),
                   [](common_params & p) { p.parse_special = true; })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    // Chooses the form of the output and nothing else, so it can be combined with --show-count.
    add(common_arg({ "--ids" },
                   common_string_format("only print token ids as a list (default: %s)", params.ids ? "true" : "false"),
                   [](common_params & p) { p.ids = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    // The field cannot simply be called stdin, because the C standard library defines that name as
    // a macro.
    add(common_arg({ "--stdin" },
                   common_string_format("read the prompt from standard input (default: %s)",
                                        params.use_stdin ? "true" : "false"),
                   [](common_params & p) { p.use_stdin = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--no-bos" },
                   common_string_format("do not add a BOS token (default: %s)", params.no_bos ? "true" : "false"),
                   [](common_params & p) { p.no_bos = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    // The mirror image of --parse-special: the help negates the field, so "true" in the usage text
    // means that special tokens are not parsed. With parse_special preset to true it reads
    // "default: false".
    add(common_arg({ "--no-parse-special" },
                   common_string_format("do not parse special tokens (default: %s)",
                                        !params.parse_special ? "true" : "false"),
                   [](common_params & p) { p.parse_special = false; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    add(common_arg({ "--show-count" },
                   common_string_format("print the total number of tokens (default: %s)",
                                        params.show_count ? "true" : "false"),
                   [](common_params & p) { p.show_count = true; })
            .set_examples({ VOMBA_EXAMPLE_TOKENIZE }));
    // This and -tgs are switches without a negative form; both the benchmark and the parallel tool
    // read the choice from the same fields.
    add(common_arg({ "-pps" },
                   common_string_format("is the prompt shared across parallel sequences (default: %s)",
                                        params.pp_shared ? "true" : "false"),
                   [](common_params & p) { p.pp_shared = true; })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-tgs" },
                   common_string_format("is the text generation separated across the different sequences (default: %s)",
                                        params.tg_separate ? "true" : "false"),
                   [](common_params & p) { p.tg_separate = true; })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH, VOMBA_EXAMPLE_PARALLEL }));
    add(common_arg({ "-npp" }, "n0,n1,...", "number of prompt tokens",
                   [](common_params & p, const std::string & v) {
                       // Held in a variable because the two iterators passed to insert must come
                       // from the same container; calling the split function once for each would
                       // give iterators of two unrelated temporaries.
                       const auto ints = common_string_split_ints(v);
                       // Appends instead of replacing, so "-npp 128,256 -npp 512" gives 128, 256,
                       // 512 after whatever the list held before. The two options below treat
                       // their own lists alike.
                       p.n_pp.insert(p.n_pp.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    add(common_arg({ "-ntg" }, "n0,n1,...", "number of text generation tokens",
                   [](common_params & p, const std::string & v) {
                       const auto ints = common_string_split_ints(v);
                       p.n_tg.insert(p.n_tg.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    add(common_arg({ "-npl" }, "n0,n1,...", "number of parallel prompts",
                   [](common_params & p, const std::string & v) {
                       const auto ints = common_string_split_ints(v);
                       p.n_pl.insert(p.n_pl.end(), ints.begin(), ints.end());
                   })
            .set_examples({ VOMBA_EXAMPLE_BATCHED_BENCH }));
    // One number carries both special codes and a general parameter: -1 to 2 pick a named rule,
    // and from 3 upwards the number is itself the p of the p-norm. Code that switches on it needs
    // a default case for the latter.
    add(common_arg({ "--embd-normalize" }, "N",
                   common_string_format("normalisation for embeddings (default: %d) (-1=none, 0=max absolute int16, "
                                        "1=taxicab, 2=euclidean, >2=p-norm)",
                                        params.embd_normalize),
                   [](common_params & p, int v) { p.embd_normalize = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_DEBUG }));
    // The name is stored without being compared to the documented ones, so an unknown format does
    // not fail in this callback. An empty text is a valid value and means the default layout.
    add(common_arg({ "--embd-output-format" }, "FORMAT",
                   "empty = default, \"array\" = [[],[]...], \"json\" = openai style, \"json+\" = same \"json\" + "
                   "cosine similarity matrix, \"raw\" = plain whitespace-delimited output (one embedding per line)",
                   [](common_params & p, const std::string & v) { p.embd_output_format = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    // The doubled backslash makes the help show \n as two visible characters instead of breaking
    // the line; the tab in the next option is written the same way.
    add(common_arg({ "--embd-separator" }, "STRING", "separator of embeddings (default \\n) for example \"<#sep#>\"",
                   [](common_params & p, const std::string & v) { p.embd_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add(common_arg({ "--cls-separator" }, "STRING",
                   "separator of classification sequences (default \\t) for example \"<#seq#>\"",
                   [](common_params & p, const std::string & v) { p.cls_separator = v; })
            .set_examples({ VOMBA_EXAMPLE_EMBEDDING }));
    add(common_arg({ "--host" }, "HOST",
                   common_string_format("ip address to listen, or bind to an UNIX socket if the address ends with "
                                        ".sock (default: %s)",
                                        params.hostname.c_str()),
                   [](common_params & p, const std::string & v) {
                       p.hostname     = v;
                       // Records that the address was chosen, which the text alone cannot tell:
                       // giving the default address explicitly leaves hostname unchanged but still
                       // sets this flag. Code that assigns hostname on the user's behalf has to
                       // set both.
                       p.hostname_set = true;
                   })
            .set_env("VOMBA_ARG_HOST")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The port is an independent field, kept even when --host names a UNIX socket, where a port
    // has no meaning.
    add(common_arg({ "--port" }, "PORT", common_string_format("port to listen (default: %d)", params.port),
                   [](common_params & p, int v) { p.port = v; })
            .set_env("VOMBA_ARG_PORT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // Can only be switched on. The help still prints the preset through common_arg_enabled_str, so
    // it reads "enabled" or "disabled" like the server's paired options.
    add(common_arg({ "--reuse-port" },
                   common_string_format("allow multiple sockets to bind to the same port (default: %s)",
                                        common_arg_enabled_str(params.reuse_port)),
                   [](common_params & p) { p.reuse_port = true; })
            .set_env("VOMBA_ARG_REUSE_PORT")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--path" }, "PATH",
                   common_string_format("path to serve static files from (default: %s)", params.path.c_str()),
                   [](common_params & p, const std::string & v) { p.path = v; })
            .set_env("VOMBA_ARG_STATIC_PATH")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The value stays one string, so splitting the list and recognising "localhost" happen when
    // the field is used.
    add(common_arg({ "--cors-origins" }, "ORIGINS",
                   common_string_format("comma-separated list of allowed origins for CORS (default: %s)\nif set to "
                                        "special value 'localhost', reflect the Origin header only if it is localhost",
                                        params.cors_origins.c_str()),
                   [](common_params & p, const std::string & v) {
                       p.cors_origins     = v;
                       // Lets later code tell an explicit list from the default, even if both have
                       // the same text. The methods and headers options below have no such marker,
                       // so for them an explicit default looks like no choice at all.
                       p.cors_origins_set = true;
                   })
            .set_env("VOMBA_ARG_CORS_ORIGINS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-methods" }, "METHODS",
                   common_string_format("comma-separated list of allowed methods for CORS (default: %s)",
                                        params.cors_methods.c_str()),
                   [](common_params & p, const std::string & v) { p.cors_methods = v; })
            .set_env("VOMBA_ARG_CORS_METHODS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "--cors-headers" }, "HEADERS",
                   common_string_format("comma-separated list of allowed headers for CORS (default: %s)",
                                        params.cors_headers.c_str()),
                   [](common_params & p, const std::string & v) { p.cors_headers = v; })
            .set_env("VOMBA_ARG_CORS_HEADERS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // Browsers reject a credentialed response whose allowed origin is the literal "*", which is
    // why the echo described in the help is needed for that pair of settings. The callback stores
    // the choice alone; the combination with --cors-origins can be judged only after both were
    // parsed.
    add(common_arg({ "--cors-credentials" }, { "--no-cors-credentials" },
                   common_string_format("whether to allow credentials for CORS (default: %s)\nnote: if this is "
                                        "enabled and --cors-origins is set to * (default), the Origin header will be "
                                        "echoed back, and credentials will always be allowed",
                                        common_arg_enabled_str(params.cors_credentials)),
                   [](common_params & p, bool v) { p.cors_credentials = v; })
            .set_env("VOMBA_ARG_CORS_CREDENTIALS")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The prefix is stored unchanged. A trailing slash is not stripped here, so the caller has to
    // follow the form given in the help, for example "/v" and not "/v/".
    add(common_arg({ "--api-prefix" }, "PREFIX",
                   common_string_format("prefix path the server serves from, without the trailing slash (default: %s)",
                                        params.api_prefix.c_str()),
                   [](common_params & p, const std::string & v) { p.api_prefix = v; })
            .set_env("VOMBA_ARG_API_PREFIX")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // The argument is the JSON text itself. It is not parsed here, so a syntax error comes to
    // light only where ui_config is used.
    add(common_arg({ "--ui-config", "--webui-config" }, "JSON",
                   "JSON that provides default UI settings (overrides UI defaults)",
                   [](common_params & p, const std::string & v) { p.ui_config = v; })
            .set_env("VOMBA_ARG_UI_CONFIG")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
    // Reads the file during parsing and stores its content in the same field as --ui-config, so
    // later code sees JSON text in both cases and does not need the path. When both options are
    // given, the one parsed last wins. The bound is 1 MiB, 1048576 bytes, which also stops a
    // device or an endless pipe from filling memory.
    add(common_arg({ "--ui-config-file", "--webui-config-file" }, "PATH",
                   "JSON file that provides default UI settings (overrides UI defaults)",
                   [](common_params & p, const std::string & v) { p.ui_config = common_read_file(v, k_arg_max_small_file_bytes); })
            .set_env("VOMBA_ARG_UI_CONFIG_FILE")
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
}
