/*
 * Registers the options that choose the prompt, its source files and the interactive behaviour, by
 * passing one common_arg after another to common_arg_add. Registering and handling are separate
 * stages: the help strings are formatted at once from the values then in ctx.params, while the
 * handlers write into the common_params they receive when called. The handlers capture nothing and
 * share state only through that argument. Several of them write the same field, prompt above all,
 * so the order in which they run decides the final value.
 */
#undef ZARN_FILE // a batched build compiles the sources before this one in the same unit
// Set ahead of the includes, so that header code expanding ZARN_FILE sees this name. The #undef
// does nothing when the macro is not defined, so the file also compiles on its own.
#define ZARN_FILE "common/arg-prompt"
#include "arg-internal.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

// ---------------------------------------------------------------------------------------------
// Prompt, input and interaction options

static std::string read_prompt_file(const std::string & path) {
    // Returns the file's text less one final newline, the one most editors add, so that it does
    // not become part of the prompt.
    std::string text = common_read_file(path);
    // The empty test has to come first, since back() on an empty string is undefined.
    if (!text.empty() && text.back() == '\n') {
        // Only one character goes: "hi\n\n" becomes "hi\n", and text ending in "\r\n" keeps its
        // "\r".
        text.pop_back();
    }
    return text;
}

void common_arg_register_prompt(common_params_context & ctx) {
    // Read here only for the defaults shown in the help; the handlers take their own p.
    common_params & params = ctx.params;
    const auto add = [&](common_arg a) { common_arg_add(ctx, std::move(a)); };

    // This handler, -f and -bf all assign p.prompt, so the last one to run supplies the text. This
    // one leaves p.file as it was.
    add(common_arg({ "-p", "--prompt" }, "PROMPT", "prompt to start generation with; for system message, use -sys",
                   [](common_params & p, const std::string & v) { p.prompt = v; })
            .set_excludes({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-sys", "--system-prompt" }, "PROMPT",
                   "system prompt to use with the model, where the chat template supports one",
                   [](common_params & p, const std::string & v) { p.system_prompt = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_DIFFUSION, VOMBA_EXAMPLE_MTMD }));
    add(common_arg({ "--perf" }, { "--no-perf" },
                   common_string_format("whether to enable internal libvomba performance timings (default: %s)",
                                        common_arg_bool_str(!params.no_perf)),
                   [](common_params & p, bool v) {
                       // The option is phrased positively but the fields negatively, hence the
                       // inversion. Both copies must change together, or the general and the
                       // sampling setting would disagree.
                       p.no_perf          = !v;
                       p.sampling.no_perf = !v;
                   })
            .set_env("VOMBA_ARG_PERF"));
    add(common_arg({ "--show-timings" }, { "--no-show-timings" },
                   common_string_format("whether to show timing information after each response (default: %s)",
                                        common_arg_bool_str(params.show_timings)),
                   [](common_params & p, bool v) { p.show_timings = v; })
            .set_env("VOMBA_ARG_SHOW_TIMINGS")
            .set_examples({ VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-f", "--file" }, "FNAME", "a file containing the prompt (default: none)",
                   [](common_params & p, const std::string & v) {
                       // Besides the text, the file name is kept in p.file. The trimming below
                       // follows the same rule as read_prompt_file: at most one final newline is
                       // dropped.
                       p.prompt = common_read_file(v);
                       p.file   = v;
                       if (!p.prompt.empty() && p.prompt.back() == '\n') {
                           p.prompt.pop_back();
                       }
                   })
            .set_excludes({ VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-sysf", "--system-prompt-file" }, "FNAME", "a file containing the system prompt (default: none)",
                   [](common_params & p, const std::string & v) { p.system_prompt = read_prompt_file(v); })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_DIFFUSION }));
    add(common_arg({ "--in-file" }, "FNAME", "an input file (use comma-separated values to specify multiple files)",
                   [](common_params & p, const std::string & v) {
                       // "a.txt,b.txt" adds two entries, and repeating the option adds more, since
                       // the list is never cleared here.
                       for (const std::string & f : common_parse_csv_row(v)) {
                           // Opened only to prove that the file can be read; the stream closes at
                           // the end of each pass and nothing is read from it.
                           std::ifstream file(f);
                           if (!file) {
                               throw std::runtime_error(
                                   common_string_format("error: failed to open file '%s'\n", f.c_str()));
                           }
                           // Reached only after a successful open. If the second of two names
                           // fails, the first is already in the list when the exception leaves.
                           p.in_file.push_back(f);
                       }
                   })
            .set_examples({ VOMBA_EXAMPLE_IMATRIX }));
    add(common_arg({ "-bf", "--binary-file" }, "FNAME", "binary file containing the prompt (default: none)",
                   [](common_params & p, const std::string & v) {
                       // Binary mode stops platforms such as Windows from translating line ends,
                       // so the prompt holds the exact bytes.
                       std::ifstream file(v, std::ios::binary);
                       if (!file) {
                           throw std::runtime_error(
                               common_string_format("error: failed to open file '%s'\n", v.c_str()));
                       }
                       // Assigned after the open check, so a file that cannot be opened leaves
                       // both file and prompt unchanged.
                       p.file   = v;
                       // istreambuf_iterator does no formatted extraction, so blanks and zero
                       // bytes survive. Unlike with -f, a final newline stays too.
                       p.prompt = std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                       // Goes to stderr, which keeps the message out of anything captured from
                       // stdout.
                       fprintf(stderr, "Read %zu bytes from binary file %s\n", p.prompt.size(), v.c_str());
                   })
            .set_excludes({ VOMBA_EXAMPLE_SERVER }));
    // Only the flag is stored. No text is unescaped in these handlers, so it makes no difference
    // to them whether -e comes before or after -p.
    add(common_arg({ "-e", "--escape" }, { "--no-escape" },
                   common_string_format("whether to process escapes sequences (\\n, \\r, \\t, \\', \\\", \\\\) "
                                        "(default: %s)",
                                        common_arg_bool_str(params.escape)),
                   [](common_params & p, bool v) { p.escape = v; }));
    add(common_arg({ "-ptc", "--print-token-count" }, "N",
                   common_string_format("print token count every N tokens (default: %d)", params.print_token_count),
                   [](common_params & p, int v) { p.print_token_count = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "--prompt-cache" }, "FNAME", "file to cache prompt state for faster startup (default: none)",
                   [](common_params & p, const std::string & v) { p.prompt_cache = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    // Like the read-only option below, this sets just its own flag; neither supplies a cache file
    // name, which comes from --prompt-cache.
    add(common_arg({ "--prompt-cache-all" }, "if specified, saves user input and generations to cache as well",
                   [](common_params & p) { p.prompt_cache_all = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "--prompt-cache-ro" }, "if specified, uses the prompt cache but does not update it",
                   [](common_params & p) { p.prompt_cache_ro = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    // Each use appends one string, taken whole: commas do not split it, and earlier reverse
    // prompts stay in force.
    add(common_arg({ "-r", "--reverse-prompt" }, "PROMPT",
                   "halt generation at PROMPT, return control in interactive mode\n",
                   [](common_params & p, const std::string & v) { p.reverse_prompt.push_back(v); })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER }));
    add(common_arg({ "-sp", "--special" },
                   common_string_format("special tokens output enabled (default: %s)",
                                        common_arg_bool_str(params.special)),
                   [](common_params & p) { p.special = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER }));
    // Stored as 1 or 0. When neither form is given, the field keeps its initial value, which the
    // help describes as automatic.
    add(common_arg({ "-cnv", "--conversation" }, { "-no-cnv", "--no-conversation" },
                   "whether to run in conversation mode:\n- does not print special tokens and suffix/prefix\n- "
                   "interactive mode is also enabled\n(default: auto enabled if chat template is available)",
                   [](common_params & p, bool v) { p.conversation = v ? 1 : 0; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-st", "--single-turn" },
                   "run conversation for a single turn only, then exit when done\nwill not be interactive if first "
                   "turn is predefined with --prompt\n(default: false)",
                   [](common_params & p) { p.single_turn = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "-i", "--interactive" },
                   common_string_format("run in interactive mode (default: %s)",
                                        common_arg_bool_str(params.interactive)),
                   [](common_params & p) { p.interactive = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    // Sets interactive_first alone and leaves interactive untouched, so a reader of one flag
    // cannot infer the other.
    add(common_arg({ "-if", "--interactive-first" },
                   common_string_format("run in interactive mode and wait for input right away (default: %s)",
                                        common_arg_bool_str(params.interactive_first)),
                   [](common_params & p) { p.interactive_first = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "-mli", "--multiline-input" },
                   "allows you to write or paste multiple lines without ending each in '\\'",
                   [](common_params & p) { p.multiline_input = true; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT }));
    add(common_arg({ "--in-prefix-bos" }, "prefix BOS to user inputs, preceding the `--in-prefix` string",
                   [](common_params & p) {
                       p.in_prefix_bos         = true;
                       // A custom prefix or suffix replaces the template's own framing of user
                       // input, so the template is turned off. No handler here turns it on again,
                       // whatever the order of options.
                       p.chat_template_enabled = false;
                   })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "--in-prefix" }, "STRING", "string to prefix user inputs with (default: empty)",
                   [](common_params & p, const std::string & v) {
                       p.in_prefix             = v;
                       // Runs for an empty STRING as well, so passing "" still disables the chat
                       // template.
                       p.chat_template_enabled = false;
                   })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "--in-suffix" }, "STRING", "string to suffix after user inputs with (default: empty)",
                   [](common_params & p, const std::string & v) {
                       p.in_suffix             = v;
                       p.chat_template_enabled = false;
                   })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION }));
    add(common_arg({ "--warmup" }, { "--no-warmup" },
                   common_string_format("whether to perform warmup with an empty run (default: %s)",
                                        common_arg_enabled_str(params.warmup)),
                   [](common_params & p, bool v) { p.warmup = v; })
            .set_examples({ VOMBA_EXAMPLE_COMPLETION, VOMBA_EXAMPLE_CHAT, VOMBA_EXAMPLE_SERVER, VOMBA_EXAMPLE_MTMD,
                            VOMBA_EXAMPLE_EMBEDDING, VOMBA_EXAMPLE_RETRIEVAL, VOMBA_EXAMPLE_PERPLEXITY,
                            VOMBA_EXAMPLE_DEBUG }));
    // Has no negative form: once given, a later option here cannot reset it.
    add(common_arg({ "--spm-infill" },
                   common_string_format("use Suffix/Prefix/Middle pattern for infill (instead of Prefix/Suffix/Middle) "
                                        "as some models prefer this. (default: %s)",
                                        common_arg_enabled_str(params.spm_infill)),
                   [](common_params & p) { p.spm_infill = true; })
            .set_examples({ VOMBA_EXAMPLE_SERVER }));
}
