// Streamed over whole parsing of a chat answer: a streamed answer is parsed again in full after every
// token (the message differences need the whole parse), a whole answer once at its end. The answer is
// some content followed by one tool call whose arguments make up the rest, rendered and parsed through a
// template with tool calls; "tokens" are 4-byte pieces. The ratio is streamed time over whole time.

#include "bench-common.h"

#include "server-chat.h"
#include "server-task.h"
#include "server-test-templates.h"

#include <stdio.h>

#include <string>
#include <vector>

static std::string answer_of(size_t n_tokens) {
    const size_t n_bytes = n_tokens * 4;
    std::string  content = "Let me look that up for you. ";
    std::string  head    = content + "<tool_call>\n{\"name\": \"search\", \"arguments\": {\"query\": \"";
    std::string  tail    = "\"}}\n</tool_call>";
    std::string  filler;
    while (head.size() + filler.size() + tail.size() < n_bytes) {
        filler += "word ";
    }
    return head + filler + tail;
}

int main(int argc, char ** argv) {
    const bench_options opt = bench_parse_args(argc, argv);
    bench_print_header("stream-parse", opt);

    server_chat_params chat;
    chat.tmpls     = common_chat_templates_init(nullptr, k_server_test_tool_template);
    chat.use_jinja = true;
    json body = { { "messages", { { { "role", "user" }, { "content", "find it" } } } },
                  { "tools",
                    { { { "type", "function" },
                        { "function",
                          { { "name", "search" },
                            { "parameters",
                              { { "type", "object" }, { "properties", { { "query", { { "type", "string" } } } } } } } } } } } } };
    server_media_files        files;
    const json                out = oaicompat_chat_params_parse(body, chat, files);
    common_chat_parser_params pp;
    pp.format            = (common_chat_format) out.at("chat_format").get<int>();
    pp.generation_prompt = out.at("generation_prompt");
    pp.parser.load(out.at("chat_parser").get<std::string>());

    const std::vector<size_t> sizes = opt.quick ? std::vector<size_t>{ 128 } : std::vector<size_t>{ 2048, 8192 };
    for (size_t n : sizes) {
        const std::string text = answer_of(n);
        size_t            n_calls = 0;
        const double      t_stream = bench_time_median(
            [&] {
                task_result_state                 st(pp);
                std::vector<common_chat_msg_diff> diffs;
                for (size_t i = 0; i < text.size(); i += 4) {
                    st.update_chat_msg(text.substr(i, 4), true, diffs);
                }
                n_calls = st.update_chat_msg("", false, diffs).tool_calls.size();
            },
            0, opt.quick ? 1 : 3);
        const double t_whole = bench_time_median(
            [&] {
                task_result_state                 st(pp);
                std::vector<common_chat_msg_diff> diffs;
                bench_keep((uint64_t) st.update_chat_msg(text, false, diffs).tool_calls.size());
            },
            1, opt.quick ? 3 : 9);
        printf("stream-parse tool-call answer tokens=%zu calls=%zu   streamed %.1f ms  whole %.3f ms  ratio %.0f\n", n,
               n_calls, t_stream * 1e3, t_whole * 1e3, t_stream / t_whole);
    }
    return 0;
}
