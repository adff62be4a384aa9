// The chat road without a server process: chat requests into completion bodies, media items, the
// per-task result state with its message differences, and the Chat Completions bodies.

#include "server-chat.h"
#include "server-stream.h"
#include "server-task.h"
#include "server-test-templates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Runs the chat code in one process with no model: requests are rendered through small templates,
// media items are decoded or refused, and hand-filled results are turned into response bodies. The
// body tests follow one path: a result object gets its text, update() passes it through a
// task_result_state, which remembers what was already sent, and to_json() then builds the answer.
// The stream tests work on sessions that keep the last bytes written, first directly, then through
// a store and the HTTP handlers. Most tests loop over rows, with the row's name or values in the
// failure message.
const char * k_chatml =
    "{% for message in messages %}{{'<|im_start|>' + message['role'] + '\\n' + message['content'] + '<|im_end|>' + "
    "'\\n'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant\\n' }}{% endif %}";

// Each call builds its own options, so a test may change them without touching another. The
// default template writes a message as its role and text between markers; tests that need tool
// calls pass a template with tool support instead.
server_chat_params chatml_params(const char * src = k_chatml) {
    server_chat_params p;
    // The first argument is a null model, so the template text has to come from src.
    p.tmpls             = common_chat_templates_init(nullptr, src);
    // Tools depend on this flag. The test that expects them to be refused switches it off again
    // after calling this function.
    p.use_jinja         = true;
    p.prefill_assistant = true;
    return p;
}

// Content is taken as json, so rows can pass a string, a list of parts or, to provoke an error,
// the number 3. A brace list made up of name and value pairs becomes an object, which gives
// {"role":"user","content":...}.
json user_msg(const json & content) {
    return json{ { "role", "user" }, { "content", content } };
}

// Separates a faulty request, thrown as std::invalid_argument, from other exceptions, which count
// as the server's own. Tests compare the class as well as the text, so an error that moves from
// one class to the other is noticed.
enum class fails { no, invalid, server };

} // namespace

// ---------------------------------------------------------------------------------------------
// chat request to completion body

TEST(server_chat_parse, request_errors_and_their_class) {
    // The body is a full request, so each row fails or passes by itself without a shared base.
    struct row {
        const char * what;
        json         body;
        fails        kind;
        // A prefix is enough where the rest of a message is advice or a text from a deeper layer,
        // as after "hint: " or "Failed to parse messages: ". The accepted row leaves it empty.
        const char * message; // prefix
    };
    const json tool = { { "type", "function" },
                        { "function", { { "name", "get_time" }, { "parameters", { { "type", "object" } } } } } };
    // The number of braces decides the json type. In the row for a user without content, the outer
    // pair behind "messages" makes the array, the next the object and the innermost the role
    // member; with one level fewer the array would be lost and another error tested.
    const row rows[] = {
        { "no messages", json::object(), fails::invalid, "'messages' is required" },
        { "messages not a list", { { "messages", "hi" } }, fails::invalid, "Expected 'messages' to be an array" },
        { "user without content", { { "messages", { { { "role", "user" } } } } }, fails::invalid,
          "All non-assistant messages must contain 'content'" },
        { "assistant with neither", { { "messages", { { { "role", "assistant" } } } } }, fails::invalid,
          "Assistant message must contain either 'content' or 'tool_calls'!" },
        { "content of another kind", { { "messages", { user_msg(3) } } }, fails::invalid,
          "Expected 'content' to be a string or an array" },
        { "unknown part type", { { "messages", { user_msg({ { { "type", "video_url" } } }) } } }, fails::invalid,
          "unsupported content[].type" },
        { "image on a text-only model",
          { { "messages", { user_msg({ { { "type", "image_url" }, { "image_url", { { "url", "http://x/y.png" } } } } }) } } },
          fails::invalid, "image input is not supported - hint: " },
        { "audio on a text-only model",
          { { "messages", { user_msg({ { { "type", "input_audio" }, { "input_audio", { { "data", "AAAA" } } } } }) } } },
          fails::invalid, "audio input is not supported - hint: " },
        { "schema and grammar", { { "messages", { user_msg("hi") } }, { "json_schema", json::object() }, { "grammar", "root ::= \"a\"" } },
          fails::invalid, "Cannot use both json_schema and grammar" },
        { "bad response_format", { { "messages", { user_msg("hi") } }, { "response_format", { { "type", "xml" } } } },
          fails::invalid, "response_format type must be one of \"text\" or \"json_object\", but got: xml" },
        { "continue with generation prompt",
          { { "messages", { user_msg("hi") } }, { "continue_final_message", true } }, fails::invalid,
          "Cannot set both add_generation_prompt and continue_final_message to true." },
        { "two assistant messages at the end",
          { { "messages", { user_msg("hi"), { { "role", "assistant" }, { "content", "a" } }, { { "role", "assistant" }, { "content", "b" } } } } },
          fails::invalid, "Cannot have 2 or more assistant messages at the end of the list." },
        { "enable_thinking as a string",
          { { "messages", { user_msg("hi") } }, { "chat_template_kwargs", { { "enable_thinking", "no" } } } }, fails::invalid,
          "invalid type for \"enable_thinking\" (expected boolean, got string)" },
        { "top_logprobs without logprobs", { { "messages", { user_msg("hi") } }, { "top_logprobs", 3 } }, fails::invalid,
          "top_logprobs requires logprobs to be set to true" },
        { "logprobs with tools and stream",
          { { "messages", { user_msg("hi") } }, { "tools", { tool } }, { "logprobs", true }, { "stream", true } },
          fails::invalid, "logprobs is not supported with tools + stream" },
        { "tools with a grammar", { { "messages", { user_msg("hi") } }, { "tools", { tool } }, { "grammar", "root ::= \"a\"" } },
          fails::invalid, "Cannot use custom grammar constraints with tools." },
        { "tool_choice naming no tool",
          { { "messages", { user_msg("hi") } }, { "tools", { tool } },
            { "tool_choice", { { "type", "function" }, { "function", { { "name", "nope" } } } } } },
          fails::invalid, "Invalid tool_choice: no tool named 'nope'" },
        { "tool_choice object of no known shape", { { "messages", { user_msg("hi") } }, { "tool_choice", { { "x", 1 } } } },
          fails::invalid, "Invalid tool_choice" },
        { "unknown tool_choice word", { { "messages", { user_msg("hi") } }, { "tool_choice", "sometimes" } }, fails::invalid,
          "Invalid tool_choice: sometimes" },
        { "message the chat layer refuses", { { "messages", { { { "role", 5 }, { "content", "x" } } } } }, fails::invalid,
          "Failed to parse messages: " },
        { "fine", { { "messages", { user_msg("hi") } }, { "top_logprobs", nullptr } }, fails::no, "" },
    };
    // One set of options serves the whole table, and being const it cannot carry anything from one
    // row to the next.
    const server_chat_params opt = chatml_params();
    for (const auto & r : rows) {
        // The rows are const, so the parser gets a copy it may change.
        json               body = r.body;
        server_media_files files;
        try {
            oaicompat_chat_params_parse(body, opt, files);
            // Reached when nothing was thrown, so it fails for a row that expected an error.
            EXPECT_EQ(r.kind, fails::no) << r.what;
        } catch (const std::invalid_argument & e) {
            // This handler has to come before the one for std::exception. std::invalid_argument
            // derives from that type, so in the other order each refused request would be counted
            // as a server error.
            EXPECT_EQ(r.kind, fails::invalid) << r.what << ": " << e.what();
            // rfind with position 0 can match at the start only, so a result of 0 means that the
            // message begins with the wanted text. It does not search the rest of the string as
            // find would.
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << r.what << ": " << e.what();
        } catch (const std::exception & e) {
            EXPECT_EQ(r.kind, fails::server) << r.what << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(r.message, 0), 0u) << r.what << ": " << e.what();
        }
    }
}

// A request that needs templates the server was not started with is no mistake of the client, so
// these errors are std::runtime_error and not std::invalid_argument. An empty tool list and the
// choice "auto" ask for nothing special and still pass, while "none" is refused.
TEST(server_chat_parse, without_jinja_tools_and_choices_are_server_errors) {
    server_chat_params opt = chatml_params();
    opt.use_jinja          = false;
    const json tool = { { "type", "function" }, { "function", { { "name", "f" }, { "parameters", json::object() } } } };
    struct row {
        json        extra;
        const char * message; // empty: accepted
    };
    const row rows[] = {
        { { { "tools", json::array() } }, "" },
        { { { "tool_choice", "auto" } }, "" },
        { { { "tools", { tool } } }, "tools param requires --jinja flag" },
        { { { "tool_choice", "none" } }, "tool_choice param requires --jinja flag" },
    };
    for (const auto & r : rows) {
        json body = { { "messages", { user_msg("hi") } } };
        // Adds the row's keys to a fresh base body, so the rows need to name just the part that
        // differs.
        body.update(r.extra);
        server_media_files files;
        // Looks at the first character because comparing a const char * with "" would compare
        // addresses, not text.
        if (r.message[0] == '\0') {
            EXPECT_NO_THROW(oaicompat_chat_params_parse(body, opt, files)) << r.extra.dump();
            continue;
        }
        try {
            oaicompat_chat_params_parse(body, opt, files);
            ADD_FAILURE() << r.extra.dump();
        } catch (const std::invalid_argument & e) {
            // std::invalid_argument is a logic_error and would slip past the handler for
            // std::runtime_error below. It is caught here to fail with a clear message and let the
            // loop go on.
            ADD_FAILURE() << "a server error was expected: " << e.what();
        } catch (const std::runtime_error & e) {
            EXPECT_STREQ(e.what(), r.message);
        }
    }
}

// Checks three requests against one set of options: a plain one for the keys of the result, one
// that ends in an assistant message, and one with a schema that has to turn into a grammar.
TEST(server_chat_parse, completion_body_keys) {
    const server_chat_params opt = chatml_params();
    json body = { { "messages", { user_msg("hi") } }, { "stop", "x" }, { "model", "m" }, { "temperature", 0 },
                  { "logprobs", true } };
    server_media_files files;
    const json out = oaicompat_chat_params_parse(body, opt, files);
    // The user message renders as <|im_start|>user, a newline, hi and the end marker. The opening
    // of the assistant turn follows because the request did not switch the generation prompt off.
    EXPECT_EQ(out.at("prompt"), "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");
    // The request gave stop as a plain string, and the completion body holds it as a list.
    EXPECT_EQ(out.at("stop").at(0), "x") << out.dump();
    // logprobs was true with no top_logprobs beside it, and 20 is the count used in that case.
    EXPECT_EQ(out.at("n_probs"), 20);
    EXPECT_EQ(out.at("model"), "m");
    // Zero is a real temperature and has to arrive as such, not be taken for a missing value.
    EXPECT_EQ(out.at("temperature"), 0);
    EXPECT_TRUE(out.contains("messages"));
    EXPECT_TRUE(out.contains("chat_format"));
    // The request has no tools, so the key is absent. The test with a named tool expects it to be
    // true.
    EXPECT_FALSE(out.contains("parse_tool_calls"));
    // the keys of the conversion come before the request's own
    EXPECT_EQ(out.begin().key(), "stop");

    json prefilled = { { "messages", { user_msg("hi"), { { "role", "assistant" }, { "content", "Sure" } } } } };
    const json cont = oaicompat_chat_params_parse(prefilled, opt, files);
    const std::string cp = cont.at("prompt").get<std::string>();
    // The last four characters are the text itself. Had the template closed the message, the
    // prompt would end in <|im_end|> and a newline, and the model would begin a new turn instead
    // of going on after "Sure".
    EXPECT_EQ(cp.substr(cp.size() - 4), "Sure") << "the last assistant message is continued: " << cp;

    json schema_body = { { "messages", { user_msg("hi") } },
                         { "response_format",
                           { { "type", "json_schema" },
                             { "json_schema", { { "schema", { { "type", "object" }, { "properties", { { "n", { { "type", "integer" } } } } } } } } } } } };
    const json js = oaicompat_chat_params_parse(schema_body, opt, files);
    // value() with an empty default makes a missing key fail the check like an empty grammar, with
    // the body printed, instead of throwing.
    EXPECT_FALSE(js.value("grammar", std::string()).empty()) << js.dump();
}

// Offering two tools and naming one shows both effects of the choice: the grammar holds no other
// tool, and a call is required from the first token on.
TEST(server_chat_parse, a_named_tool_choice_keeps_that_tool_and_requires_a_call) {
    const server_chat_params opt = chatml_params(k_server_test_tool_template);
    // Makes a tool whose parameters are an object without properties, so that nothing but the name
    // tells two tools apart when the grammar is searched.
    auto tool = [](const char * name) {
        return json{ { "type", "function" },
                     { "function", { { "name", name }, { "parameters", { { "type", "object" }, { "properties", json::object() } } } } } };
    };
    json body = { { "messages", { user_msg("hi") } },
                  { "tools", { tool("alpha"), tool("beta") } },
                  { "tool_choice", { { "type", "function" }, { "function", { { "name", "beta" } } } } } };
    server_media_files files;
    const json out = oaicompat_chat_params_parse(body, opt, files);
    // The default is the value that would be wrong, so a missing key fails. The check for
    // grammar_lazy below uses true as its default for the same reason.
    EXPECT_EQ(out.value("parse_tool_calls", false), true);
    const std::string grammar = out.value("grammar", std::string());
    // Stops the test on an empty grammar, since the search for "alpha" below would find nothing in
    // it and seem to prove that the tool was left out.
    ASSERT_FALSE(grammar.empty()) << out.dump();
    EXPECT_NE(grammar.find("beta"), std::string::npos);
    EXPECT_EQ(grammar.find("alpha"), std::string::npos) << "the other tool is not offered";
    EXPECT_FALSE(out.value("grammar_lazy", true)) << "a required call is not lazy";

    // The word "required" takes the same road without a name: the one tool on offer stays in the
    // grammar and the grammar is not lazy.
    json required = { { "messages", { user_msg("hi") } }, { "tools", { tool("alpha") } }, { "tool_choice", "required" } };
    const json req_out = oaicompat_chat_params_parse(required, opt, files);
    EXPECT_NE(req_out.value("grammar", std::string()).find("alpha"), std::string::npos) << req_out.dump();
    EXPECT_FALSE(req_out.value("grammar_lazy", true));
}

// ---------------------------------------------------------------------------------------------
// media items

namespace {

// Encodes test data so that rows can show plain text. Three bytes give four digits, and a rest is
// padded with =. "hello" splits into "hel" and "lo" and gives aGVsbG8=; "RIFF" leaves one byte
// over and gives UklGRg==.
std::string b64(const std::string & s) {
    static const char * a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t      i = 0;
    // Written with i + 2 on the left because s.size() - 2 would wrap to a huge number for strings
    // shorter than two bytes. After the loop 0, 1 or 2 bytes remain.
    for (; i + 2 < s.size(); i += 3) {
        // The casts matter where char is signed: a byte such as 0xff would become -1, and its sign
        // bits would overwrite the neighbouring bytes in v.
        const uint32_t v = (uint8_t) s[i] << 16 | (uint8_t) s[i + 1] << 8 | (uint8_t) s[i + 2];
        // Needs no mask, as v has at most 24 bits and 6 are left after the shift. The digits below
        // it have to mask off the bits above them.
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += a[v & 63];
    }
    if (s.size() - i == 1) {
        // One byte fills 8 of the 12 bits that two digits hold; the low four stay zero.
        const uint32_t v = (uint8_t) s[i] << 16;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += "==";
    } else if (s.size() - i == 2) {
        // Two bytes are 16 bits, so the third digit carries the last four of them and two zero
        // bits.
        const uint32_t v = (uint8_t) s[i] << 16 | (uint8_t) s[i + 1] << 8;
        out += a[v >> 18];
        out += a[(v >> 12) & 63];
        out += a[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Owns a folder tree on disk for as long as the object lives. The tree has a file the media path
// must not reach, a link that leads out to it and a link that stays inside, so that a check on
// names alone cannot pass the test.
struct media_dir {
    fs::path root;
    fs::path media; // the media path; root holds a secret beside it
    media_dir() {
        // The process id keeps test programs that run at the same time out of each other's
        // folders.
        root = fs::temp_directory_path() / ("vomba-media-" + std::to_string(getpid()));
        // Clears what an interrupted run with the same process id may have left. Without this,
        // create_symlink would fail on a link that already exists. Nothing happens when the folder
        // is absent.
        fs::remove_all(root);
        media = root / "media";
        // Creates the missing parents too, so root and media come into being with this one call.
        // It has to run before the files are written.
        fs::create_directories(media / "sub");
        write(root / "secret.txt", "secret");
        write(media / "a.png", "image-a");
        write(media / "sub" / "b.png", "image-b");
        // The name lies inside the media path and the target outside. Opening it without resolving
        // the link first would return "secret".
        fs::create_symlink(root / "secret.txt", media / "link.png");
        fs::create_symlink(media / "a.png", media / "inner-link.png");
        std::ofstream big(media / "big.png", std::ios::binary);
        // Seeking past the end and then writing one byte gives a file of the limit plus one, the
        // smallest size that has to be refused, without writing 10 MiB.
        big.seekp((std::streamoff) SERVER_MEDIA_MAX_BYTES);
        big.put('x');
    }
    // remove_all deletes links themselves and does not follow them, so cleaning up stays within
    // the tree.
    ~media_dir() { fs::remove_all(root); }
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // can be read straight afterwards.
    static void write(const fs::path & p, const std::string & s) { std::ofstream(p, std::ios::binary) << s; }
    std::string path() const { return media.string() + "/"; }
};

} // namespace

// The three flags of a row stand for where an item came from: an image part, an audio part, or
// bare base64 when neither data URL form is allowed. Files count relative to the media path, and
// links are judged by where they lead.
TEST(server_chat_media, items_accepted_and_refused) {
    const media_dir d;
    struct row {
        const char * what;
        std::string  text;
        bool         with_media_path;
        bool         image_data_url;
        bool         audio_data_url;
        fails        kind;
        // Holds two kinds of text, depending on kind: the full decoded bytes for an accepted item,
        // the beginning of the error for a refused one.
        std::string  expect; // bytes, or the start of the message
    };
    // Damaged base64 has to be refused as a whole, not decoded up to the damage. The row aGVsbG8gd
    // has nine digits; the ninth carries just six bits, too few for a byte. Padding counts as
    // damage unless it stands at the end.
    const row rows[] = {
        { "image data URL", "data:image/png;base64," + b64("hello"), false, true, false, fails::no, "hello" },
        { "audio data URL for audio", "data:audio/wav;base64," + b64("RIFFxx"), false, false, true, fails::no, "RIFFxx" },
        { "audio data URL for an image", "data:audio/wav;base64," + b64("RIFF"), false, true, false, fails::invalid,
          "Invalid uri format: data:audio/wav;base64" },
        { "other media type", "data:text/plain;base64," + b64("x"), false, true, false, fails::invalid,
          "Invalid uri format: data:text/plain;base64" },
        { "two commas", "data:image/png;base64,AAAA,BBBB", false, true, false, fails::invalid, "Invalid uri-encoded base64 value" },
        { "not base64 encoded", "data:image/png;utf8,hello", false, true, false, fails::invalid, "uri must be base64 encoded" },
        { "bare base64", b64("raw bytes"), false, false, false, fails::no, "raw bytes" },
        { "bad base64 is refused, not cut", "aGVsbG8$d29ybGQ=", false, false, false, fails::invalid, "Invalid base64 value" },
        { "padding inside", "aGVs=bG8=", false, false, false, fails::invalid, "Invalid base64 value" },
        { "a lone trailing character", "aGVsbG8gd", false, false, false, fails::invalid, "Invalid base64 value" },
        { "empty", "", false, false, false, fails::invalid, "Invalid base64 value" },
        { "file without media path", "file://a.png", false, true, false, fails::invalid,
          "file:// URLs are not allowed unless --media-path is specified" },
        { "file inside", "file://a.png", true, true, false, fails::no, "image-a" },
        { "file in a sub-folder", "file://sub/b.png", true, true, false, fails::no, "image-b" },
        { "link inside to inside", "file://inner-link.png", true, true, false, fails::no, "image-a" },
        { "dot-dot", "file://../secret.txt", true, true, false, fails::invalid, "file path is not allowed: ../secret.txt" },
        { "link out of the media path", "file://link.png", true, true, false, fails::invalid, "file path is not allowed: link.png" },
        { "a folder", "file://sub", true, true, false, fails::invalid, "file does not exist or cannot be opened: sub" },
        { "missing", "file://none.png", true, true, false, fails::invalid, "file does not exist or cannot be opened: none.png" },
        { "over 10 MiB", "file://big.png", true, true, false, fails::invalid, "file is larger than 10 MiB: big.png" },
    };
    for (const auto & r : rows) {
        server_media_files files;
        try {
            // An empty media path means that none was configured, which is a different refusal
            // from a path that leads outside.
            handle_media(files, r.text, r.with_media_path ? d.path() : "", r.image_data_url, r.audio_data_url);
            EXPECT_EQ(r.kind, fails::no) << r.what;
            // An ASSERT, since the next line reads files[0].
            ASSERT_EQ(files.size(), 1u) << r.what;
            // Compares by iterators, so the length counts too and bytes that are not text would be
            // compared correctly.
            EXPECT_EQ(std::string(files[0].begin(), files[0].end()), r.expect) << r.what;
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(r.kind, fails::invalid) << r.what << ": " << e.what();
            // In the rows about data URLs the expected message shows the part before the comma,
            // not the base64 data behind it.
            EXPECT_EQ(std::string(e.what()).rfind(r.expect, 0), 0u) << r.what << ": " << e.what();
        } catch (const std::exception & e) {
            // Another exception type fails the row even if its text would fit. A missing file, for
            // example, has to be refused as a bad request and must not escape as a file system
            // error.
            ADD_FAILURE() << r.what << ": " << e.what();
        }
    }
}

// A server that fetches URLs for its clients could be made to reach machines just it can see. The
// test therefore checks two things: that the refusal names the address as the reason, and that no
// connection was opened before it.
TEST(server_chat_media, urls_to_hosts_that_are_not_public_are_refused_without_connecting) {
    // a listener on loopback that must never see a connection
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    // The port stays zero, which asks the system for a free one; getsockname below overwrites the
    // struct with the port that was chosen.
    sockaddr_in a{};
    a.sin_family      = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *) &a, sizeof(a)), 0);
    // The system completes connections to a listening socket even if accept is never called. A
    // connection made by mistake would wait in the queue and be visible to poll at the end.
    ASSERT_EQ(listen(lfd, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr *) &a, &len);
    const std::string port = std::to_string(ntohs(a.sin_port));

    // Loopback is written as an address, a name, in IPv6, as IPv4 inside IPv6 and as one number,
    // 127 * 16777216 + 1 = 2130706433. The others are link-local and private ranges. A check that
    // compared the host as text would miss some of these, so the address it stands for has to be
    // judged.
    const std::string urls[] = {
        "http://127.0.0.1:" + port + "/img.png",
        "http://localhost:" + port + "/img.png",
        "http://[::1]:" + port + "/img.png",
        "http://[::ffff:127.0.0.1]:" + port + "/img.png",
        "http://0.0.0.0:" + port + "/img.png",
        "http://169.254.169.254/latest/meta-data/",
        "http://10.1.2.3/x.png",
        "http://172.16.0.1/x.png",
        "http://192.168.1.1/x.png",
        "http://[fe80::1]/x.png",
        "http://[fd00::1]/x.png",
        "http://2130706433:" + port + "/img.png", // 127.0.0.1 as one number
    };
    for (const auto & url : urls) {
        server_media_files files;
        try {
            handle_media(files, url, "", true);
            ADD_FAILURE() << url << " was fetched";
        } catch (const std::invalid_argument & e) {
            // The wording is checked because a failed connection could also end in an exception,
            // and that would not show that the address was refused.
            EXPECT_NE(std::string(e.what()).find("not a public address"), std::string::npos) << url << ": " << e.what();
        } catch (const std::exception & e) {
            ADD_FAILURE() << url << ": " << e.what();
        }
        // A refused item must not leave an empty entry behind, as later code could take it for a
        // loaded file.
        EXPECT_TRUE(files.empty());
    }
    pollfd p{ lfd, POLLIN, 0 };
    // Zero means that 50 ms passed with nothing waiting. One check after the loop covers all the
    // URLs above that use this port.
    EXPECT_EQ(poll(&p, 1, 50), 0) << "a refused URL connected";
    close(lfd);

    // These fail on the form of the URL: a scheme other than http, a user name with password, and
    // an empty host. Just the exception type is checked.
    const char * refused[] = { "https://example.com/x.png", "http://user:pw@example.com/x.png", "http:///x.png" };
    for (const char * url : refused) {
        server_media_files files;
        EXPECT_THROW(handle_media(files, url, "", true), std::invalid_argument) << url;
    }
}

// ---------------------------------------------------------------------------------------------
// result state and message differences

TEST(server_chat_state, content_pieces_become_content_differences) {
    task_result_state                 st{ common_chat_parser_params() };
    std::vector<common_chat_msg_diff> diffs;
    st.update_chat_msg("Hel", true, diffs);
    // An ASSERT, as the lines below read the first entry.
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].content_delta, "Hel");
    // npos marks a difference that belongs to no tool call. Code that reads differences has to
    // test for it before using the index.
    EXPECT_EQ(diffs[0].tool_call_index, std::string::npos);
    st.update_chat_msg("lo", true, diffs);
    // Still one entry after the second piece: the list is replaced by the new differences, not
    // extended, so a caller can reuse it.
    ASSERT_EQ(diffs.size(), 1u);
    EXPECT_EQ(diffs[0].content_delta, "lo");
    // The closing call passes false for the partial flag and adds no text. The message it returns
    // holds the whole answer, while the list is empty because everything was already reported.
    const common_chat_msg fin = st.update_chat_msg("", false, diffs);
    EXPECT_TRUE(diffs.empty());
    EXPECT_EQ(fin.content, "Hello");
    EXPECT_EQ(st.generated_text, "Hello");

    // nothing visible yet: the caller's list stays as it was
    task_result_state                 st2{ common_chat_parser_params() };
    // Begins with one marked entry to show that a call which finds no message leaves the list
    // alone. A caller that reuses a list should not take what is in it after such a call for
    // something new.
    std::vector<common_chat_msg_diff> kept(1);
    kept[0].content_delta = "untouched";
    st2.update_chat_msg("", true, kept);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].content_delta, "untouched");
}

TEST(server_chat_state, stream_ids_and_the_starting_message) {
    const task_result_state a{ common_chat_parser_params() };
    const task_result_state b{ common_chat_parser_params() };
    // Each id is a prefix and 32 characters: 5 + 32 = 37 for resp_, 3 + 32 = 35 for rs_ and 4 + 32
    // = 36 for msg_.
    EXPECT_EQ(a.resp_id.size(), 37u);
    EXPECT_EQ(a.resp_reasoning_id.size(), 35u);
    EXPECT_EQ(a.resp_message_id.size(), 36u);
    EXPECT_EQ(a.resp_id.rfind("resp_", 0), 0u);
    EXPECT_EQ(a.resp_reasoning_id.rfind("rs_", 0), 0u);
    EXPECT_EQ(a.resp_message_id.rfind("msg_", 0), 0u);
    // Two states made one after the other must differ, or two answers would share an id.
    EXPECT_NE(a.resp_id, b.resp_id);
    EXPECT_TRUE(a.resp_call_id.empty());

    struct row {
        bool cont, echo, starts_parsed;
    };
    // Only a continued message that is not echoed starts out parsed. With echo the client wants
    // the prompt's text as well, so it must still count as new.
    for (const row r : { row{ true, false, true }, row{ false, false, false }, row{ true, true, false } }) {
        common_chat_parser_params p;
        p.generation_prompt      = "Once";
        p.continue_final_message = r.cont;
        p.echo                   = r.echo;
        const task_result_state st(p);
        EXPECT_EQ(st.chat_msg.empty(), !r.starts_parsed) << r.cont << r.echo;
        if (r.starts_parsed) {
            // what the prompt holds is not sent again as the first difference
            task_result_state                 s2(p);
            std::vector<common_chat_msg_diff> diffs;
            // The state begins with "Once" as the message already known. After this piece the text
            // is "Once upon", and the difference between the two is " upon".
            s2.update_chat_msg(" upon", true, diffs);
            ASSERT_EQ(diffs.size(), 1u);
            EXPECT_EQ(diffs[0].content_delta, " upon");
        }
    }
}

// A streamed message is parsed anew for each piece, so its calls may come back without an id or
// with another one. The ids list remembers by position what was given out first, and so keeps the
// client's view steady.
TEST(server_chat_state, tool_call_ids_stay_put_and_shrunk_text_is_not_sent_twice) {
    common_chat_msg m;
    m.role       = "assistant";
    // The fields are name, arguments and id. One call lacks an id, the other brings its own, which
    // covers both ways the list gets an entry.
    m.tool_calls = { { "f", "{", "" }, { "g", "{", "model-id" } };
    std::vector<std::string> ids;
    // Counts the draws, since the test also has to show that no id is drawn for a call that
    // already has one.
    int                      drawn = 0;
    auto                     gen   = [&] { return "gen" + std::to_string(++drawn); };
    m.set_tool_call_ids(ids, gen);
    EXPECT_EQ(m.tool_calls[0].id, "gen1");
    EXPECT_EQ(m.tool_calls[1].id, "model-id");
    // Stands for the next parse of the same answer: the first id is gone, the second has changed
    // and a third call has appeared.
    common_chat_msg later = m;
    later.tool_calls[0].id = "";
    later.tool_calls[1].id = "another";
    later.tool_calls.push_back({ "h", "", "" });
    later.set_tool_call_ids(ids, gen);
    EXPECT_EQ(later.tool_calls[0].id, "gen1");
    EXPECT_EQ(later.tool_calls[1].id, "model-id") << "the first id of a position wins";
    EXPECT_EQ(later.tool_calls[2].id, "gen2") << "drawn when the call first shows";
    // Three positions, of which the second brought its own id, so two draws in total over both
    // calls.
    EXPECT_EQ(drawn, 2);
}

// ---------------------------------------------------------------------------------------------
// bodies

namespace {

// Builds a finished result without running a task. The counts 3 and 5 are chosen so that the usage
// total can be checked as 8. Callers that need another response type change it before update(),
// which depends on it.
std::unique_ptr<server_task_result_cmpl_final> final_result(const std::string & content, stop_type stop, bool stream) {
    auto r               = std::make_unique<server_task_result_cmpl_final>();
    r->content           = content;
    r->stop              = stop;
    r->stream            = stream;
    r->res_type          = TASK_RESPONSE_TYPE_OAI_CHAT;
    r->oaicompat_model   = "m";
    r->oaicompat_cmpl_id = "chatcmpl-x";
    r->n_decoded         = 3;
    r->n_prompt_tokens   = 5;
    return r;
}

} // namespace

TEST(server_chat_bodies, whole_answer) {
    struct row {
        stop_type    stop;
        bool         tool_call;
        const char * finish;
    };
    // A tool call changes the finish reason from "stop" to "tool_calls" at a normal end. When the
    // limit was hit the reason stays "length", because the call may be cut off and the client
    // should know.
    const row rows[] = {
        { STOP_TYPE_EOS, false, "stop" },     { STOP_TYPE_WORD, false, "stop" },  { STOP_TYPE_LIMIT, false, "length" },
        { STOP_TYPE_NONE, false, "length" },  { STOP_TYPE_EOS, true, "tool_calls" }, { STOP_TYPE_LIMIT, true, "length" },
    };
    for (const auto & r : rows) {
        auto              res = final_result("Hi there", r.stop, false);
        task_result_state st{ common_chat_parser_params() };
        // update() has to run before to_json(): it parses the raw content into the message the
        // body is built from.
        res->update(st);
        if (r.tool_call) {
            // The message is replaced by hand after update(), because "Hi there" parses as plain
            // content and would never give a call.
            res->oaicompat_msg.content    = "";
            res->oaicompat_msg.tool_calls = { { "f", "{}", "id1" } };
        }
        const json j = res->to_json();
        EXPECT_EQ(j.at("object"), "chat.completion");
        EXPECT_EQ(j.at("choices").at(0).at("finish_reason"), r.finish) << (int) r.stop << r.tool_call;
        const json & m = j.at("choices").at(0).at("message");
        EXPECT_EQ(m.at("role"), "assistant");
        if (r.tool_call) {
            EXPECT_EQ(m.at("tool_calls").at(0).at("function").at("name"), "f");
        } else {
            EXPECT_EQ(m.at("content"), "Hi there");
        }
        std::vector<std::string> keys;
        for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
        // Compares the full list of keys, so an added key fails as well as a moved one.
        EXPECT_EQ(keys, (std::vector<std::string>{ "choices", "created", "model", "system_fingerprint", "object", "usage", "id" }));
        EXPECT_EQ(j.at("usage").at("total_tokens"), 8);
    }
    // an empty parse still gives the client the raw text
    auto res = final_result("", STOP_TYPE_EOS, false);
    task_result_state st{ common_chat_parser_params() };
    res->update(st);
    // Set after update() on purpose. The parsed message was made from an empty text and holds
    // nothing, so "raw" can reach the body just by falling back to the content field.
    res->content = "raw";
    EXPECT_EQ(res->to_json().at("choices").at(0).at("message").at("content"), "raw");
}

// The end of a stream is one chunk with the finish reason, and a second one for the usage when the
// client asked for it. Timings belong on whichever comes last.
TEST(server_chat_bodies, streamed_final_chunks) {
    struct row {
        bool   usage;
        bool   verbose;
        size_t n_chunks;
    };
    for (const row r : { row{ false, false, 1 }, row{ true, false, 2 }, row{ true, true, 2 } }) {
        auto res             = final_result("", STOP_TYPE_EOS, true);
        res->include_usage   = r.usage;
        res->verbose         = r.verbose;
        res->timings.prompt_n = 5;
        task_result_state st{ common_chat_parser_params() };
        res->update(st);
        const json j = res->to_json();
        ASSERT_EQ(j.size(), r.n_chunks);
        EXPECT_EQ(j.at(0).at("choices").at(0).at("finish_reason"), "stop");
        // The delta is an empty object, still present, since the text went out with earlier
        // chunks.
        EXPECT_EQ(j.at(0).at("choices").at(0).at("delta"), json::object());
        EXPECT_TRUE(j.back().contains("timings"));
        EXPECT_EQ(j.front().contains("__verbose"), r.verbose);
        if (r.usage) {
            // The usage chunk has an empty list of choices, so a client that reads the first
            // choice has to check for this.
            EXPECT_EQ(j.back().at("choices"), json::array());
            EXPECT_EQ(std::prev(j.back().end()).key(), "timings");
            EXPECT_TRUE(j.back().contains("usage"));
            EXPECT_FALSE(j.front().contains("timings"));
        }
        for (const auto & c : j) {
            EXPECT_EQ(c.at("object"), "chat.completion.chunk");
            // Chunks made by one call share a single time stamp, also when there are two of them.
            EXPECT_EQ(c.at("created"), j.at(0).at("created"));
        }
    }
}

// One token can give zero, one or two chunks. "Hi" as the first token gives a role chunk and a
// content chunk, an empty first token gives the role alone, and an empty later token gives nothing
// to send.
TEST(server_chat_bodies, partial_chunks) {
    struct row {
        int32_t      n_decoded;
        std::string  text;
        size_t       n_chunks;
        bool         role_first;
    };
    const row rows[] = { { 1, "Hi", 2, true }, { 1, "", 1, true }, { 2, "yo", 1, false }, { 2, "", 0, false } };
    for (const auto & r : rows) {
        server_task_result_cmpl_partial p;
        p.res_type          = TASK_RESPONSE_TYPE_OAI_CHAT;
        p.content           = r.text;
        p.n_decoded         = r.n_decoded;
        p.timings.prompt_n  = 4;
        p.prob_output.probs = { { 7, "x", 0.5f } };
        task_result_state st{ common_chat_parser_params() };
        // Tells the fresh state that the role already went out, so that a single later token can
        // be tested without running the first.
        st.role_sent = r.n_decoded > 1; // a stream that has opened already
        p.update(st);
        const json j = p.to_json();
        ASSERT_EQ(j.size(), r.n_chunks) << r.n_decoded << r.text;
        // Leaves before front() and back() are used, which an empty array does not allow.
        if (r.n_chunks == 0) continue;
        if (r.role_first) {
            // The parentheses around the json value are needed: the preprocessor splits macro
            // arguments at commas inside braces but not inside parentheses.
            EXPECT_EQ(j.at(0).at("choices").at(0).at("delta"), (json{ { "role", "assistant" }, { "content", nullptr } }));
        }
        if (!r.text.empty()) {
            EXPECT_EQ(j.back().at("choices").at(0).at("delta").at("content"), r.text);
        }
        // probabilities and timings sit on the last chunk only
        EXPECT_TRUE(j.back().contains("timings"));
        EXPECT_TRUE(j.back().at("choices").at(0).contains("logprobs"));
        // With a single chunk the first is also the last and does carry the timings, so this check
        // needs at least two.
        if (j.size() > 1) {
            EXPECT_FALSE(j.front().contains("timings"));
        }
    }
}

// One state runs through the three rows, as in a real stream. The first token gives no text yet,
// so the role has to come with the second. Deciding by n_decoded == 1 would lose it; the state's
// own record does not.
TEST(server_chat_bodies, a_stream_opens_with_its_role_also_when_the_first_token_was_held_back) {
    task_result_state st{ common_chat_parser_params() };
    struct row {
        int32_t      n_decoded;
        bool         is_empty;
        const char * text;
        bool         role_first;
    };
    // The second text is one character of two bytes, such as a model may deliver over two tokens.
    // The first row stands for the token that brought nothing complete.
    const row rows[] = { { 1, true, "", false }, { 2, false, "\xc3\xa9", true }, { 3, false, "x", false } };
    for (const auto & r : rows) {
        server_task_result_cmpl_partial p;
        p.res_type  = TASK_RESPONSE_TYPE_OAI_CHAT;
        p.content   = r.text;
        p.n_decoded = r.n_decoded;
        p.is_empty  = r.is_empty;
        p.update(st);
        const json j = p.to_json();
        if (r.is_empty) {
            // Null means that there is nothing to send at all, not even an empty chunk.
            EXPECT_TRUE(j.is_null());
            continue;
        }
        // empty() is true for null as well as for an array without entries, so this covers both
        // before at(0).
        ASSERT_FALSE(j.empty());
        EXPECT_EQ(j.at(0).at("choices").at(0).at("delta").contains("role"), r.role_first) << r.n_decoded;
    }
}

TEST(server_chat_bodies, deltas_of_differences) {
    struct row {
        common_chat_msg_diff d;
        json                 expect;
    };
    // A later piece of a call: it has arguments but no name or id, and the delta then leaves out
    // id, type and name.
    common_chat_msg_diff args;
    args.tool_call_index           = 2;
    args.tool_call_delta.arguments = "{\"a";
    // The first piece of a call. The id brings "type":"function" with it, and the function part
    // has no arguments key while there are none.
    common_chat_msg_diff named;
    named.tool_call_index      = 0;
    named.tool_call_delta.name = "f";
    named.tool_call_delta.id   = "id0";
    common_chat_msg_diff reasoning;
    reasoning.reasoning_content_delta = "hmm";
    common_chat_msg_diff content;
    content.content_delta = "ok";
    const row rows[] = {
        { args, { { "tool_calls", { { { "index", 2 }, { "function", { { "arguments", "{\"a" } } } } } } } },
        { named, { { "tool_calls", { { { "index", 0 }, { "id", "id0" }, { "type", "function" }, { "function", { { "name", "f" } } } } } } } },
        { reasoning, { { "reasoning_content", "hmm" } } },
        { content, { { "content", "ok" } } },
    };
    for (const auto & r : rows) {
        EXPECT_EQ(server_chat_msg_diff_to_json_oaicompat(r.d), r.expect);
    }
}

// ---------------------------------------------------------------------------------------------
// resumable-stream sessions

namespace {

// Makes text in which a shifted or swapped piece shows. Steps of 7 visit all 26 letters before one
// repeats, and i / 26 moves each run on by one: it starts with a at index 0 and with b at index
// 26. The whole repeats after 676 bytes.
std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = (char) ('a' + (i * 7 + seed + i / 26) % 26);
    }
    return s;
}

// Everything a session delivers from an offset until it is done.
std::string read_all(stream_session & s, size_t from, bool * dropped = nullptr) {
    std::string out;
    // The first callback returns true to ask for more, the second never asks to stop. Sessions are
    // finalised before they are read this way, as the reading goes on until the session is done.
    // The result tells whether the offset lay before the kept bytes.
    const bool  d = s.read_from(from, [&](const char * p, size_t n) { out.append(p, n); return true; }, [] { return false; });
    if (dropped) *dropped = d;
    return out;
}

} // namespace

// Checks the buffer against a plain string that keeps everything. Whatever the sizes of the
// writes, the session has to hold the end of that string and count the rest as dropped.
TEST(server_stream_session, keeps_the_last_bytes_of_any_write_sequence) {
    struct row {
        size_t              max_bytes;
        std::vector<size_t> writes;
    };
    const row rows[] = {
        { 10, { 3, 3, 3 } },          // never full
        { 10, { 4, 4, 4 } },          // wraps once
        { 10, { 7, 7, 7, 7, 7 } },    // wraps again and again
        { 10, { 10 } },               // exactly full in one write
        { 10, { 25 } },               // one write longer than the buffer
        { 10, { 3, 25, 2 } },         // a long write in the middle
        { 10, { 9, 1, 1, 9, 5, 0 } }, // an empty write changes nothing
        { 7, { 1, 2, 3, 4, 5, 6, 7, 8 } },
    };
    for (const auto & r : rows) {
        stream_session s("c", "", r.max_bytes);
        std::string    all;
        // A new seed for each write makes neighbouring pieces differ, so bytes left from an older
        // write would not pass for new ones.
        size_t         seed = 0;
        for (size_t n : r.writes) {
            const std::string piece = pattern(n, seed++);
            ASSERT_TRUE(s.append(piece.data(), piece.size()));
            all += piece;
        }
        // For the writes 3, 25 and 2 with a buffer of 10 the total is 30, so 10 bytes are kept and
        // 20 dropped. Offsets count from the start of the stream, not from the start of the
        // buffer.
        const size_t kept = std::min(all.size(), r.max_bytes);
        EXPECT_EQ(s.total_size(), all.size());
        EXPECT_EQ(s.dropped_prefix(), all.size() - kept);
        // Needed before reading, since an open session could still grow and the read would not
        // come to an end.
        s.finalize();
        bool dropped = false;
        // Reads from the first kept offset, the border where data is still complete. One byte
        // earlier would already be lost.
        EXPECT_EQ(read_all(s, all.size() - kept, &dropped), all.substr(all.size() - kept)) << r.max_bytes;
        EXPECT_FALSE(dropped);
        if (kept > 1) {
            EXPECT_EQ(read_all(s, all.size() - 1), all.substr(all.size() - 1));
        }
        // Runs just for rows that overflowed; in the others offset 0 is still in the buffer.
        if (all.size() > kept) {
            read_all(s, 0, &dropped);
            EXPECT_TRUE(dropped) << "an offset before the kept bytes is reported lost";
        }
    }
}

// Uses the default buffer size: 80 writes of 64 KiB are 5 MiB, of which 4 MiB stay and 1 MiB is
// dropped.
TEST(server_stream_session, five_mib_leave_the_last_four) {
    stream_session    s("c", "");
    const std::string chunk = pattern(64 * 1024);
    for (int i = 0; i < 80; ++i) {
        s.append(chunk.data(), chunk.size());
    }
    EXPECT_EQ(s.total_size(), 5u << 20);
    EXPECT_EQ(s.dropped_prefix(), 1u << 20);
    EXPECT_EQ(s.buffered(), 4u << 20);
    s.finalize();
    EXPECT_FALSE(s.append("x", 1)) << "nothing is accepted once done";
    bool dropped = false;
    EXPECT_EQ(read_all(s, 1u << 20, &dropped).size(), 4u << 20);
    // The offset at the very end is valid: a client that has everything gets nothing more and no
    // report of loss.
    EXPECT_EQ(read_all(s, 5u << 20, &dropped), "");
    EXPECT_FALSE(dropped);
    EXPECT_NE(s.completed_at(), 0);
}

// A session is found by conversation id and key together. The test first shows that two owners of
// the same id do not affect each other, then fills the store to its limit and checks who has to
// leave.
TEST(server_stream_session, store_keeps_owners_apart_and_makes_room_oldest_finished_first) {
    stream_session_manager m;
    auto a = m.create_or_replace("c1", "key-a");
    auto b = m.create_or_replace("c1", "key-b");
    EXPECT_EQ(m.get("c1", "key-a"), a);
    EXPECT_EQ(m.get("c1", "key-b"), b);
    EXPECT_EQ(m.get("c1", ""), nullptr) << "no key is another owner";
    m.evict_and_cancel("c1", "key-b");
    EXPECT_TRUE(b->is_cancelled());
    EXPECT_FALSE(a->is_cancelled()) << "another key cannot cancel it";

    // Creating the same pair again ends the old session, since two generations for one
    // conversation would compete. The old pointer stays usable for the checks below because a
    // still holds it.
    auto again = m.create_or_replace("c1", "key-a");
    EXPECT_TRUE(a->is_cancelled()) << "a replaced session stops its generation";
    EXPECT_TRUE(a->is_done());
    EXPECT_FALSE(again->is_done());

    // Holding the pointers keeps sessions alive after the store has let go of them, so their flags
    // can still be read.
    std::vector<stream_session_ptr> kept;
    // Stops one short of the limit because the session again already takes a place. The one of
    // key-b left the store when it was cancelled.
    for (size_t i = 0; i + 1 < STREAM_SESSIONS_MAX; ++i) {
        kept.push_back(m.create_or_replace("s" + std::to_string(i), "key-a"));
    }
    EXPECT_EQ(m.size(), STREAM_SESSIONS_MAX);
    // Finishing one in the middle tells the two rules apart: by age alone an older session would
    // go, but the finished one goes first.
    kept[5]->finalize();
    m.create_or_replace("new", "key-a");
    EXPECT_EQ(m.size(), STREAM_SESSIONS_MAX);
    EXPECT_EQ(m.get("s5", "key-a"), nullptr) << "the finished one made room";
    EXPECT_NE(m.get("s4", "key-a"), nullptr);
    EXPECT_FALSE(kept[4]->is_cancelled());

    // with none finished, the oldest running one goes
    m.create_or_replace("newer", "key-a");
    EXPECT_EQ(m.size(), STREAM_SESSIONS_MAX);
    // Stopping the collector also empties the store and ends the sessions that were left, as the
    // two checks after it show.
    m.stop_gc();
    EXPECT_EQ(m.size(), 0u);
    EXPECT_TRUE(kept[4]->is_done());
}

// The collector takes the current time as an argument, so the test needs no waiting. A session
// that still runs has no end time and stays, however late the collector comes.
TEST(server_stream_session, collector_removes_sessions_finished_five_minutes_ago) {
    stream_session_manager m;
    auto                   s = m.create_or_replace("c", "");
    auto                   running = m.create_or_replace("r", "");
    s->finalize();
    // Counts from the time the session itself recorded, so the border is exact: 299 seconds later
    // it stays, at 300 it goes.
    const int64_t t = s->completed_at();
    m.collect(t + 299);
    EXPECT_NE(m.get("c"), nullptr);
    m.collect(t + 300);
    EXPECT_EQ(m.get("c"), nullptr);
    m.collect(t + 100000);
    EXPECT_NE(m.get("r"), nullptr) << "a session never finalised is never collected";
}

// Works on the global store, because the handlers look there. It therefore has to remove its
// sessions at the end.
TEST(server_stream_session, handlers_answer_offsets_lookups_and_deletes) {
    const std::string big = pattern(5u << 20);
    auto              s   = g_stream_sessions.create_or_replace("big-u", "");
    s->append(big.data(), big.size());
    s->finalize();
    // The two extra sessions test how a lookup matches: big-u::1 belongs to big-u because of the
    // two colons, big-ux just begins with the same letters.
    g_stream_sessions.create_or_replace("big-u::1", "");
    g_stream_sessions.create_or_replace("big-ux", "");

    const std::function<bool()> never = [] { return false; };
    auto request = [&](std::map<std::string, std::string> params, const std::string & body = "") {
        server_http_req r{ std::move(params), {}, "", "", body, {}, never };
        return r;
    };
    auto get = server_stream_make_get_handler();
    struct row {
        std::map<std::string, std::string> params;
        int                                status;
        const char *                       message;
    };
    // The session got 5 MiB and kept 4, so offset 0 is lost while 1048576, exactly 1 MiB, is the
    // first byte still there. A request without an offset for an unknown id is answered as not
    // found.
    const row rows[] = {
        { { { "conv_id", "big-u" }, { "from", "0" } }, 400, "Stream offset lost, please restart" },
        { { { "from", "0" } }, 400, "Missing conversation id in path" },
        { { { "conv_id", "nope" } }, 404, "Stream not found or expired" },
        { { { "conv_id", "big-u" }, { "from", "1048576" } }, 200, "" },
    };
    for (const auto & r : rows) {
        // The request is a named variable so that it outlives the response, whose next function is
        // called further down.
        const server_http_req req = request(r.params);
        auto                  res = get(req);
        EXPECT_EQ(res->status, r.status);
        if (r.status != 200) {
            EXPECT_EQ(json::parse(res->data).at("error").at("message"), r.message);
            continue;
        }
        ASSERT_TRUE(res->next);
        std::string replay;
        // The bound keeps a handler that never reports its end from hanging the test. If it cut
        // off a good replay, the size check below would fail.
        for (int i = 0; i < 100; ++i) {
            std::string chunk;
            // Text from the call that returns false is not added, so data delivered along with the
            // end would show up as missing bytes.
            if (!res->next(chunk)) break;
            replay += chunk;
        }
        EXPECT_EQ(replay.size(), 4u << 20);
        EXPECT_EQ(replay, big.substr(1u << 20)) << "the kept bytes come back as written";
    }
    {
        const server_http_req req = request({ { "conv_id", "big-u" }, { "from", "12x" } });
        // A malformed number leaves the handler as an exception, unlike the cases above, which are
        // answered with a status.
        EXPECT_THROW(get(req), std::invalid_argument);
    }

    auto lookup = server_stream_make_lookup_handler();
    struct lrow {
        std::string              body;
        std::vector<std::string> found;
    };
    // A wrong type or an empty id finds nothing and still gets 200. An empty id must not match as
    // a prefix of everything.
    const lrow lrows[] = {
        { R"({"conversation_ids": ["big-u"]})", { "big-u", "big-u::1" } },
        { R"({"conversation_ids": [""]})", {} },
        { R"({"conversation_ids": [5]})", {} },
        { R"({"conversation_ids": "big-u"})", {} },
    };
    for (const auto & r : lrows) {
        const server_http_req req = request({}, r.body);
        auto                  res = lookup(req);
        EXPECT_EQ(res->status, 200);
        std::vector<std::string> found;
        for (const auto & e : json::parse(res->data)) {
            found.push_back(e.at("conversation_id"));
            if (e.at("conversation_id") == "big-u") {
                EXPECT_EQ(e.at("is_done"), true);
                // Counts what was written over the whole stream, 5 MiB, and not the 4 MiB still
                // held.
                EXPECT_EQ(e.at("total_bytes"), 5u << 20);
                EXPECT_NE(e.at("completed_at"), 0);
            }
        }
        // The test does not rely on the order of the answer, so it is sorted first; the expected
        // lists are written in sorted order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, r.found) << r.body;
    }
    {
        const server_http_req req = request({}, "{not json");
        auto                  res = lookup(req);
        EXPECT_EQ(res->status, 400);
        EXPECT_EQ(json::parse(res->data).at("error").at("message").get<std::string>().rfind("invalid body: ", 0), 0u);
    }

    auto del = server_stream_make_delete_handler();
    for (const char * id : { "nope", "big-u" }) {
        const server_http_req req = request({ { "conv_id", id } });
        // Deleting an unknown id answers 204 as well, so a client may repeat the request.
        EXPECT_EQ(del(req)->status, 204);
    }
    EXPECT_EQ(g_stream_sessions.get("big-u"), nullptr);
    // Empties the global store, so the two sessions not deleted above do not reach other tests.
    g_stream_sessions.stop_gc();
}

// Follows a tool call from the request to the final message. The request is parsed first, because
// the answer can be read just with the parser that belongs to its tools and template.
TEST(server_chat_state, a_streamed_tool_call_keeps_its_id_and_a_cut_call_is_not_refused) {
    const server_chat_params opt  = chatml_params(k_server_test_tool_template);
    const json               tool = { { "type", "function" },
                                      { "function", { { "name", "alpha" }, { "parameters", { { "type", "object" } } } } } };
    json body = { { "messages", { user_msg("hi") } }, { "tools", { tool } }, { "tool_choice", "required" } };
    server_media_files files;
    const json         out = oaicompat_chat_params_parse(body, opt, files);
    common_chat_parser_params pp;
    // The completion body carries the format as a number and the parser as text. These three
    // values are what connects the two halves of the chat code.
    pp.format            = (common_chat_format) out.at("chat_format").get<int>();
    pp.generation_prompt = out.at("generation_prompt");
    pp.parser.load(out.at("chat_parser").get<std::string>());

    const std::string call = "<tool_call>\n{\"name\": \"alpha\", \"arguments\": {\"x\": 1}}\n</tool_call>";
    task_result_state st(pp);
    std::string       id;
    std::string       args;
    // Steps of 5 cut through the markup: the 11 characters of <tool_call> arrive in three pieces.
    // Half a marker must not be sent as content, since it could not be taken back.
    for (size_t i = 0; i < call.size(); i += 5) {
        std::vector<common_chat_msg_diff> diffs;
        st.update_chat_msg(call.substr(i, 5), true, diffs);
        for (const auto & d : diffs) {
            EXPECT_TRUE(d.content_delta.empty()) << "the call markup is not sent as content: " << d.content_delta;
            // Without an index the difference belongs to no call, and there is no id or argument
            // text to collect.
            if (d.tool_call_index == std::string::npos) continue;
            if (!d.tool_call_delta.id.empty()) {
                // Keeps the first id seen; each later one has to be equal to it.
                if (id.empty()) id = d.tool_call_delta.id;
                EXPECT_EQ(d.tool_call_delta.id, id);
            }
            args += d.tool_call_delta.arguments;
        }
    }
    std::vector<common_chat_msg_diff> diffs;
    const common_chat_msg             fin = st.update_chat_msg("", false, diffs);
    ASSERT_EQ(fin.tool_calls.size(), 1u);
    EXPECT_EQ(fin.tool_calls[0].name, "alpha");
    EXPECT_EQ(fin.tool_calls[0].id, id);
    EXPECT_EQ(id.size(), 32u);
    // The closing call may still deliver the end of the arguments, so its differences have to be
    // added before the text is parsed.
    for (const auto & d : diffs) args += d.tool_call_delta.arguments;
    // Compared as parsed values, so spacing in the streamed text makes no difference.
    EXPECT_EQ(json::parse(args), json::parse(fin.tool_calls[0].arguments));

    // a whole answer that breaks off inside the call: refused at an end of generation, read as partial when cut
    struct row {
        stop_type stop;
        bool      throws;
    };
    // The same broken text is an error when the model ended by itself, but expected when the limit
    // cut it off, so the stop type decides how strictly it is read.
    for (const row r : { row{ STOP_TYPE_EOS, true }, row{ STOP_TYPE_LIMIT, false } }) {
        auto res      = final_result("<tool_call>\n{bad", r.stop, false);
        res->res_type = TASK_RESPONSE_TYPE_OAI_CHAT;
        task_result_state s2(pp);
        if (r.throws) {
            // update() throws here, before a body is built, so no half-read call reaches the
            // client.
            EXPECT_THROW(res->update(s2), std::runtime_error);
            EXPECT_EQ(s2.generated_text, "<tool_call>\n{bad") << "the text stays appended";
            continue;
        }
        res->update(s2);
        const json j = res->to_json();
        EXPECT_EQ(j.at("choices").at(0).at("finish_reason"), "length");
    }
}

// The response type decides whether update() parses the text. Native and Completions answers keep
// the bytes as they are and produce no message differences, so a chat parser error cannot spoil
// them.
TEST(server_chat_bodies, raw_text_routes_are_not_read_as_chat_messages) {
    // bytes the chat parser refuses must not fail a native or Completions answer
    const std::string broken = "ab\xff\xfe";
    for (const task_response_type t : { TASK_RESPONSE_TYPE_NONE, TASK_RESPONSE_TYPE_OAI_CMPL }) {
        auto res      = final_result(broken, STOP_TYPE_EOS, false);
        res->res_type = t;
        task_result_state st{ common_chat_parser_params() };
        EXPECT_NO_THROW(res->update(st)) << (int) t;
        // The raw bytes are still collected in the state, even though no message is made from
        // them.
        EXPECT_EQ(st.generated_text, broken);
        EXPECT_NO_THROW(res->to_json());

        server_task_result_cmpl_partial p;
        p.res_type  = t;
        p.content   = broken;
        p.n_decoded = 1;
        EXPECT_NO_THROW(p.update(st));
        EXPECT_TRUE(p.oaicompat_msg_diffs.empty());
    }
    // the chat route reads them as the replacement characters the answer shows
    auto chat = final_result(broken, STOP_TYPE_EOS, false);
    task_result_state st{ common_chat_parser_params() };
    ASSERT_NO_THROW(chat->update(st));
    // The bytes ff and fe never occur in valid UTF-8. Each is replaced by U+FFFD, which is EF BF
    // BD when encoded, so two bad bytes give six.
    EXPECT_EQ(chat->to_json().at("choices").at(0).at("message").at("content"), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}
