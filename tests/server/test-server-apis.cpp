// The Responses, Anthropic Messages and transcription forms without a server: request conversions
// (key order checked on the dumped text, since member order is part of the wire format).

#include "server-convert.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

// Feeds small request bodies to three conversion functions and compares each result with a fixed
// text, so a changed key order fails as surely as a changed value. The Responses and Anthropic
// tables hold rows of this struct and go through run_cases, which takes the conversion as a
// function pointer. The transcription test has its own row type and loop, because its conversion
// also takes uploaded files, a marker and a vector that receives the file bytes. That vector is
// carried from row to row there, while run_cases keeps nothing between rows. Refusals are expected
// as std::invalid_argument with their full text.
struct convert_case {
    const char * body;
    // dump() without an indent prints no spaces between members, so a wanted result has to be
    // written the same way: {"a":1} matches where {"a": 1} would fail.
    const char * want; // dumped result, or the error text when error is set
    // Picks how run_cases judges the row. With true the conversion has to throw, and a returned
    // value is a failure whatever it holds.
    bool         error;
    // Takes no part in the comparison. It names the row in a failure message, since the rows carry
    // no other label.
    const char * why;
};

// Array and length are passed apart so that tables of different sizes can share this loop. The
// checks inside do not stop the loop when they fail, so one run reports each row that is wrong. An
// exception other than std::invalid_argument is not caught here: it leaves the loop, ends the test
// and hides the rows behind it.
void run_cases(const convert_case * cases, size_t n, json (*convert)(const json &)) {
    for (size_t i = 0; i < n; ++i) {
        const convert_case & c = cases[i];
        // The trace lives until the end of this loop pass, so a failure shows the reason and body
        // of its own row and not those of earlier ones.
        SCOPED_TRACE(testing::Message() << c.why << "\n  body: " << c.body);
        // Parsing stands outside the try block, so a typing error in a row's body shows as a parse
        // exception and cannot pass for a refusal by the conversion. The json type has to keep
        // members in the order they were written: the first Responses row wants model, stream,
        // messages, which a sorting type would print as messages, model, stream.
        const json body = json::parse(c.body);
        if (c.error) {
            try {
                // The value is kept in a variable just to print it: when a conversion accepts a
                // body it should refuse, the next line shows what it made of it.
                const json got = convert(body);
                ADD_FAILURE() << "no error, got " << got.dump();
            } catch (const std::invalid_argument & e) {
                // The whole message is compared, not a prefix, so a reworded error has to be
                // changed in the table too. A JSON library exception is no std::invalid_argument
                // and does not reach this line, which keeps a failed type lookup apart from a
                // deliberate refusal.
                EXPECT_EQ(std::string(e.what()), c.want);
            }
        } else {
            // Comparing text is stricter than comparing json values. The numbers 7 and 7.0 are
            // equal as json but print differently, so a token limit that turned into a float would
            // be noticed here.
            EXPECT_EQ(convert(body).dump(), c.want);
        }
    }
}

} // namespace

// The Responses form has a flat list of input items where the chat form has messages, so the main
// thing checked is how items are folded together. Reasoning, a message and two calls in a row
// become one assistant message, and the call output then opens a tool message: five items give two
// messages. Folding needs an assistant message at the end of the list; after a system message, a
// call starts a new one.
TEST(server_convert, responses_to_chat) {
    // Keys that pass through keep their place in the request, and messages is added behind them.
    // That is why max_output_tokens 7 shows up at the front in the max_tokens row: it overwrites
    // the 5 where max_tokens already stood. The tools and reasoning_effort keys come after
    // messages. A row for a new field has to follow this order or it fails on the order alone.
    const convert_case cases[] = {
        { R"({"model":"m","input":"hi","stream":true})",
          R"({"model":"m","stream":true,"messages":[{"role":"user","content":"hi"}]})", false,
          "a string input is one user message, messages last" },
        { R"({"model":"m"})", "'input' is required", true, "no input" },
        { R"([1,2])", "'input' is required", true, "a body that is not an object" },
        { R"({"input":[],"instructions":"S"})", R"({"messages":[{"role":"system","content":"S"}]})", false,
          "empty input with instructions" },
        { R"({"input":[]})", R"({"messages":[]})", false, "empty input" },
        { R"({"input":"x","instructions":null})",
          R"({"messages":[{"role":"system","content":""},{"role":"user","content":"x"}]})", false,
          "null instructions give an empty system message" },
        { R"({"previous_response_id":"","input":"x"})",
          R"({"previous_response_id":"","messages":[{"role":"user","content":"x"}]})", false,
          "an empty previous id is kept" },
        { R"({"previous_response_id":"r1","input":"x"})", "vombakit does not support 'previous_response_id'.", true,
          "a previous id is refused" },
        { R"({"previous_response_id":5,"input":"x"})",
          R"({"previous_response_id":5,"messages":[{"role":"user","content":"x"}]})", false,
          "a previous id of another type passes" },
        { R"({"input":7})", "'input' must be a string or array of objects", true, "a number input" },
        { R"({"input":[{"role":"user","content":"a","type":"message","status":"x"}]})",
          R"({"messages":[{"role":"user","content":[{"text":"a","type":"text"}]}]})", false,
          "an input message loses type and status, string content becomes a part" },
        { R"({"input":[{"role":"developer","content":[]}]})", R"({"messages":[{"role":"developer","content":[]}]})",
          false, "empty content stays an empty array" },
        { R"({"input":[{"role":"assistant","content":"a"}]})", "Cannot determine type of 'item'", true,
          "an assistant item without a type" },
        { R"({"input":[{"role":"assistant","content":"a","type":"message"}]})",
          R"({"messages":[{"role":"assistant","content":[{"text":"a","type":"text"}]}]})", false,
          "an assistant output message" },
        { R"({"input":[{"type":"reasoning","summary":[],"content":[{"type":"reasoning_text","text":"R"}]},)"
          R"({"type":"message","role":"assistant","content":[{"type":"output_text","text":"T"}]},)"
          R"({"type":"function_call","call_id":"c1","name":"f","arguments":"{}"},)"
          R"({"type":"function_call","call_id":"c2","name":"g","arguments":"{\"a\":1}"},)"
          R"({"type":"function_call_output","call_id":"c1","output":"ok"}]})",
          R"({"messages":[{"role":"assistant","content":[{"text":"T","type":"text"}],"reasoning_content":"R",)"
          R"("tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"},)"
          R"({"function":{"arguments":"{\"a\":1}","name":"g"},"id":"c2","type":"function"}]},)"
          R"({"content":"ok","role":"tool","tool_call_id":"c1"}]})",
          false, "reasoning, message, two calls and an output give two messages" },
        { R"({"instructions":"S","input":[{"type":"function_call","call_id":"c","name":"f","arguments":"{}"}]})",
          R"({"messages":[{"role":"system","content":"S"},{"role":"assistant","tool_calls":[{"function":)"
          R"({"arguments":"{}","name":"f"},"id":"c","type":"function"}]}]})",
          false, "a call after the system message starts an assistant message" },
        { R"({"input":[{"role":"assistant","type":"message","content":[]},)"
          R"({"type":"reasoning","summary":[],"content":[{"text":"A"}]},{"type":"reasoning","summary":[],"content":[{"text":"B"}]}]})",
          R"({"messages":[{"role":"assistant","content":[],"reasoning_content":"B"}]})", false,
          "reasoning after an assistant message replaces its reasoning" },
        { R"({"input":[{"type":"reasoning","summary":[],"content":[]}]})", "item['content'] is empty", true,
          "empty reasoning content" },
        { R"({"input":[{"type":"reasoning","summary":[]}]})", "item['content'] is not an array", true,
          "reasoning without content" },
        { R"({"input":[{"type":"reasoning","summary":[],"content":[{"text":1}]}]})",
          "item['content']['text'] is not a string", true, "reasoning text of another type" },
        { R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"output_text","text":"t"}]}]})",
          "Output of tool call should be 'Input text'", true, "a tool output part of another type" },
        { R"({"input":[{"type":"function_call_output","call_id":"c","output":[{"type":"input_text","text":"t"}]}]})",
          R"({"messages":[{"content":[{"type":"text","text":"t"}],"role":"tool","tool_call_id":"c"}]})", false,
          "an input_text tool output part becomes text" },
        { R"({"input":[{"role":"user","content":[{"type":"input_image","image_url":"http://x/y.png"}]}]})",
          R"({"messages":[{"role":"user","content":[{"image_url":{"url":"http://x/y.png"},"type":"image_url"}]}]})",
          false, "an image part is passed on unchecked" },
        { R"({"input":[{"role":"user","content":[{"type":"input_image"}]}]})", "'image_url' is required", true,
          "an image part without url" },
        { R"({"input":[{"role":"user","content":[{"type":"input_text"}]}]})", "'Input text' requires 'text'", true,
          "a text part without text" },
        { R"({"input":[{"role":"user","content":[{"type":"input_file"}]}]})",
          "'input_file' is not supported by vombakit at this moment", true, "file parts" },
        { R"({"input":[{"role":"user","content":[{"type":"audio"}]}]})",
          "'type' must be one of 'input_text', 'input_image', or 'input_file'", true, "an unknown input part" },
        { R"({"input":[{"role":"assistant","type":"message","content":[{"type":"image"}]}]})",
          "'type' must be one of 'output_text' or 'refusal'", true, "an unknown output part" },
        { R"({"input":[{"role":"assistant","type":"message","content":[{"type":"refusal"}]}]})",
          "'Refusal' requires 'refusal'", true, "a refusal without text" },
        { R"({"input":"x","tools":[{"type":"web_search"}]})", R"({"messages":[{"role":"user","content":"x"}]})",
          false, "tools of other types are dropped with the key" },
        { R"({"input":"x","tools":[{"type":"function","name":"f"},{"type":"function","name":"g","strict":false}]})",
          R"({"messages":[{"role":"user","content":"x"}],"tools":[{"type":"function","function":{"name":"f","strict":true}},)"
          R"({"type":"function","function":{"name":"g","strict":false}}]})",
          false, "function tools gain strict true unless set" },
        { R"({"input":"x","tools":{}})", "'tools' must be an array of objects", true, "tools not an array" },
        { R"({"max_tokens":5,"input":"x","max_output_tokens":7})",
          R"({"max_tokens":7,"messages":[{"role":"user","content":"x"}]})", false,
          "max_output_tokens overwrites max_tokens in place" },
        { R"({"input":"x","reasoning":{"summary":"auto"}})", R"({"messages":[{"role":"user","content":"x"}]})", false,
          "reasoning without effort is dropped" },
        { R"({"input":"x","reasoning":{"effort":"high"}})",
          R"({"messages":[{"role":"user","content":"x"}],"reasoning_effort":"high"})", false,
          "reasoning effort is carried" },
    };
    // std::size counts the rows at compile time, so a row can be added to the table without
    // touching this call.
    run_cases(cases, std::size(cases), server_chat_convert_responses_to_chatcmpl);
}

// Here the result is built in a fixed order, unlike the Responses form: the copied-fields row
// sends stop_sequences, max_tokens, top_k, temperature, stream and gets temperature before top_k.
// The model is left out, and max_tokens is 4096 when the request names none. One incoming message
// can turn into two, since tool results become messages of their own, placed after the text they
// came with.
TEST(server_convert, anthropic_to_chat) {
    // Some rows come in pairs that mark a border. A cch value of five characters, abcde, is
    // replaced by fffff, while the four of abcd stay, and the same field is left alone when other
    // text stands before the header. A tool result holding just text becomes one string, "a" and
    // "b" giving "ab", but an image block beside the text keeps it an array, even though that
    // image itself is dropped.
    const convert_case cases[] = {
        { R"({"model":"claude","messages":[{"role":"user","content":"hi"}]})",
          R"({"messages":[{"role":"user","content":"hi"}],"max_tokens":4096})", false,
          "a plain message, the default token limit, no model" },
        { R"({"system":"s"})", "'messages' is required", true, "no messages, with a system text" },
        { R"({"system":null,"messages":[]})", R"({"messages":[],"max_tokens":4096})", false, "a null system" },
        { R"({"system":3,"messages":[]})", R"({"messages":[{"role":"system","content":""}],"max_tokens":4096})", false,
          "a system number gives an empty text" },
        { R"({"system":[{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}],"messages":[]})",
          R"({"messages":[{"role":"system","content":"ab"}],"max_tokens":4096})", false,
          "system blocks joined without separator" },
        { R"({"system":"x-anthropic-billing-header: cc_version=1; cch=abcde; more","messages":[]})",
          R"({"messages":[{"role":"system","content":"x-anthropic-billing-header: cc_version=1; cch=fffff; more"}],"max_tokens":4096})",
          false, "the billing field is normalised" },
        { R"({"system":"x-anthropic-billing-header: cc_version=1; cch=abcd; more","messages":[]})",
          R"({"messages":[{"role":"system","content":"x-anthropic-billing-header: cc_version=1; cch=abcd; more"}],"max_tokens":4096})",
          false, "a billing field of another length is left" },
        { R"({"system":"note x-anthropic-billing-header: cch=abcde; more","messages":[]})",
          R"({"messages":[{"role":"system","content":"note x-anthropic-billing-header: cch=abcde; more"}],"max_tokens":4096})",
          false, "the header only counts at the start" },
        { R"({"messages":[{"role":"assistant"},{"role":"user"}]})", R"({"messages":[{"role":"user"}],"max_tokens":4096})",
          false, "an assistant without content is dropped, a user one kept" },
        { R"({"messages":[{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},)"
          R"({"type":"tool_use","id":"t1","name":"f","input":{"x":1,"é":"ü"}}]}]})",
          R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"t1","type":"function","function":)"
          R"({"name":"f","arguments":"{\"x\":1,\"é\":\"ü\"}"}}],"reasoning_content":"hm"}],"max_tokens":4096})",
          false, "thinking and tool use give empty content, calls, reasoning" },
        { R"({"messages":[{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f"}]}]})",
          R"({"messages":[{"role":"assistant","content":"","tool_calls":[{"id":"t","type":"function","function":)"
          R"({"name":"f","arguments":"{}"}}]}],"max_tokens":4096})",
          false, "a call without input has empty arguments" },
        { R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"},{"type":"text","text":"q"}]}]})",
          R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"}]},{"role":"tool","tool_call_id":"t","content":"r"}],"max_tokens":4096})",
          false, "tool results follow the message they came in" },
        { R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}]}]})",
          R"({"messages":[{"role":"tool","tool_call_id":"t","content":"ab"}],"max_tokens":4096})", false,
          "text-only results join into one string" },
        { R"({"messages":[{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"text","text":"a"},{"type":"image","source":{"type":"file"}}]}]}]})",
          R"({"messages":[{"role":"tool","tool_call_id":"t","content":[{"type":"text","text":"a"}]}],"max_tokens":4096})",
          false, "a result with media stays an array" },
        { R"({"messages":[{"role":"user","content":[{"type":"document"}]}]})", R"({"messages":[],"max_tokens":4096})",
          false, "a message of unknown blocks disappears" },
        { R"({"messages":[{"role":"user","content":[{"type":"image","source":{"type":"base64","data":"AAAA"}},)"
          R"({"type":"image","source":{"type":"url","url":"http://h/i.png"}}]}]})",
          R"({"messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAAA"}},)"
          R"({"type":"image_url","image_url":{"url":"http://h/i.png"}}]}],"max_tokens":4096})",
          false, "images from base64 and url" },
        { R"({"messages":[],"tools":[],"tool_choice":{"type":"none"}})",
          R"({"messages":[],"tools":[],"tool_choice":"none","max_tokens":4096})", false,
          "tool_choice none forbids calls" },
        { R"({"messages":[],"tool_choice":{"type":"any"}})", R"({"messages":[],"tool_choice":"required","max_tokens":4096})",
          false, "any requires a call" },
        { R"({"messages":[],"tools":[{"name":"a","input_schema":{"type":"object"}},{"name":"b","description":"d"}],"tool_choice":{"type":"tool","name":"b"}})",
          R"({"messages":[],"tools":[{"type":"function","function":{"name":"b","description":"d","parameters":{}}}],)"
          R"("tool_choice":"required","max_tokens":4096})",
          false, "a named tool is the only one left and required" },
        { R"({"messages":[],"tools":[{"name":"a"}],"tool_choice":{"type":"tool","name":"zz"}})",
          "tool_choice names the tool 'zz', which is not in 'tools'", true, "a named tool that is not offered" },
        { R"({"messages":[],"tools":[{"name":"a","input_schema":{"type":"object"}}]})",
          R"({"messages":[],"tools":[{"type":"function","function":{"name":"a","description":"","parameters":{"type":"object"}}}],"max_tokens":4096})",
          false, "tools with their schema" },
        { R"({"messages":[],"stop_sequences":["x"],"max_tokens":9,"top_k":3,"temperature":0.5,"stream":true,"model":"m"})",
          R"({"messages":[],"stop":["x"],"max_tokens":9,"temperature":0.5,"top_k":3,"stream":true})", false,
          "copied fields in their fixed order" },
        { R"({"messages":[],"thinking":{"type":"enabled"}})",
          R"({"messages":[],"max_tokens":4096,"thinking_budget_tokens":10000})", false, "thinking with the default budget" },
        { R"({"messages":[],"thinking":{"type":"enabled","budget_tokens":77}})",
          R"({"messages":[],"max_tokens":4096,"thinking_budget_tokens":77})", false, "thinking with a budget" },
        { R"({"messages":[],"thinking":{"type":"disabled"}})", R"({"messages":[],"max_tokens":4096})", false,
          "thinking disabled" },
        { R"({"messages":[],"metadata":{"user_id":""}})", R"({"messages":[],"max_tokens":4096})", false,
          "an empty user id" },
        { R"({"messages":[],"metadata":{"user_id":"u"}})",
          R"({"messages":[],"max_tokens":4096,"__metadata_user_id":"u"})", false, "a user id" },
    };
    // The same loop serves both forms because the two conversions share one signature, taking a
    // const json & and returning a json.
    run_cases(cases, std::size(cases), server_chat_convert_anthropic_to_oai);
}

// Form fields arrive as text, so this conversion has to turn "256" into 256 and "true" into a
// boolean as well as build the message. The uploaded bytes leave through the out vector, and the
// message holds just a marker in their place.
TEST(server_convert, transcription_to_chat) {
    // The conversion puts this text straight after the instruction, with no space between. The
    // same characters are written out in the wanted results below, so both have to change
    // together.
    const std::string                           marker = "<__media__>";
    // The upload is filed under the key "file". Its three bytes are no real audio, which is enough
    // here, as the test expects them back unchanged.
    const std::map<std::string, uploaded_file>  with_file{ { "file", uploaded_file{ { 1, 2, 3 }, "a.wav", "audio/wav" } } };
    // A map without entries stands for a request that uploaded nothing.
    const std::map<std::string, uploaded_file>  no_file;
    // Starts with a leftover entry on purpose. A conversion that appended without clearing would
    // give two entries after the first row, and the size check would catch it. The vector is never
    // reset between rows, so each row also meets what the one before it left.
    std::vector<std::vector<uint8_t>>           out{ { 9 } };

    // Has no error flag, unlike convert_case. The loop compares want with the dumped result when
    // the call returns and with the error text when it throws, and since no dumped body looks like
    // an error sentence, a row that goes the wrong way fails in either case.
    struct asr_case {
        const char * body;
        // Chooses between the two maps above, and also sets how many entries may be left in out
        // after an error.
        bool         file;
        const char * want;
        const char * why;
    };
    // The last row is wrong in two ways, with no file and with the format "text", and wants the
    // error about the file, which fixes the order of the two checks. In the other rows stream
    // stays where the request had it, or is added as false behind messages when the request had
    // none.
    const asr_case cases[] = {
        { R"({"model":"w"})", true,
          R"({"model":"w","messages":[{"role":"user","content":"Transcribe audio to text<__media__>"}],"stream":false})",
          "only a file: the default instruction and the marker" },
        { R"({"prompt":"Summarise","language":"de"})", true,
          R"({"prompt":"Summarise","language":"de","messages":[{"role":"user","content":"Summarise (language: de)<__media__>"}],"stream":false})",
          "the client's prompt and language" },
        { R"({"stream":"true","max_tokens":"256","temperature":"0.5","response_format":"json"})", true,
          R"({"stream":true,"max_tokens":256,"temperature":0.5,"response_format":"json","messages":[{"role":"user","content":"Transcribe audio to text<__media__>"}]})",
          "form texts become numbers and a boolean" },
        { R"({"stream":"True"})", true,
          R"({"stream":false,"messages":[{"role":"user","content":"Transcribe audio to text<__media__>"}]})",
          "only the exact text true streams" },
        { R"({"response_format":"JSON"})", true, "Only 'json' response_format is supported for transcription",
          "another response format" },
        { R"({"response_format":"text"})", false, "No input file found for transcription",
          "a missing file is reported first" },
    };
    for (const asr_case & c : cases) {
        SCOPED_TRACE(c.why);
        const json body = json::parse(c.body);
        try {
            // Both maps are const and of one type, so the choice between them makes no copy. The
            // second argument is given as nullptr in each row, so nothing here depends on what it
            // could carry.
            const json got = convert_transcriptions_to_chatcmpl(body, nullptr, c.file ? with_file : no_file, out, marker);
            // The dumped text also shows the type of converted fields: "temperature":0.5 without
            // quotes proves that the form text "0.5" became a number.
            EXPECT_EQ(got.dump(), c.want);
            // Has to be an ASSERT: the next line reads out[0], which does not exist when the
            // vector is empty.
            ASSERT_EQ(out.size(), 1u);
            // With one entry and these bytes in it, the leftover 9 is proven gone and the upload
            // is proven to arrive whole.
            EXPECT_EQ(out[0], (std::vector<uint8_t>{ 1, 2, 3 }));
        } catch (const std::invalid_argument & e) {
            EXPECT_EQ(std::string(e.what()), c.want);
            // The row with the format "JSON" has a file, and whether its bytes were stored before
            // the refusal is left open, so up to one entry is allowed. The row without a file has
            // to end at zero although earlier rows left an entry behind, which shows that clearing
            // comes before the file check.
            EXPECT_LE(out.size(), c.file ? 1u : 0u) << "out_files is emptied first";
        }
    }
}
