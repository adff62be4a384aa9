// The routes that are not chat, against the real vomba-server and its output builders: embeddings
// (compared with the engine's own pooled output, of a decoder and of an encoder), rerank, infill,
// tokenize, slot files, adapters, metrics and properties; and an encoder-decoder's completion.

#include "server-fixture.h"
#include "server-outputs.h"

#include "common.h"
#include "vomba.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

// What is left of one HTTP exchange after the client is gone. A status of 0 means that no answer
// came at all, since a real response carries a nonzero code, so a status check also catches a dead
// connection.
struct reply {
    int         status = 0;
    std::string body;
    // The body parsed as JSON, or a discarded value when it is not JSON, as with the plain text of
    // /metrics. A discarded value is neither object nor array, so is_object() and is_array() are
    // false on it.
    json        j;
    httplib::Headers headers;
};

// Sends one request over a client of its own, so no connection state passes from one call to the
// next. GET ignores the body argument, and whatever other method is named goes out as a POST with
// a JSON content type. A transport failure is recorded without stopping the test, and the caller
// then gets a reply with status 0 and empty fields.
reply send(int port, const char * method, const std::string & path, const std::string & body = "") {
    httplib::Client c = server_test_client(port);
    httplib::Result r = std::string(method) == "GET" ? c.Get(path) : c.Post(path, body, "application/json");
    reply out;
    if (!r) {
        ADD_FAILURE() << method << " " << path << ": no answer";
        return out;
    }
    out.status  = r->status;
    out.body    = r->body;
    out.headers = r->headers;
    // With exceptions switched off, a body that is not JSON gives a discarded value instead of a
    // throw. The metrics test needs this, because it sends its requests through here and reads
    // only the raw body and the headers.
    out.j       = json::parse(r->body, nullptr, false);
    return out;
}

// Gives an empty string when the body is no JSON object or has no "error" member, so a comparison
// with an expected message fails with both texts printed instead of throwing on the lookup.
std::string error_message(const reply & r) {
    return r.j.is_object() && r.j.contains("error") ? r.j["error"].value("message", "") : "";
}

// The engine's own pooled, normalised embedding of a text, for comparison with the server's.
std::vector<float> engine_embedding(const std::string & path, const std::string & text, enum vomba_pooling_type pooling) {
    vomba_model_params mp = vomba_model_default_params();
    vomba_model *      m  = vomba_model_load_from_file(path.c_str(), mp);
    EXPECT_NE(m, nullptr);
    // Embedding output and the pooling type are settings of the context, so they have to be filled
    // in before it is created. The pooling must be the one the server was started with, or the two
    // vectors are not comparable.
    vomba_context_params cp = vomba_context_default_params();
    cp.embeddings           = true;
    cp.pooling_type         = pooling;
    cp.n_ctx                = 512;
    vomba_context * ctx     = vomba_init_from_model(m, cp);
    EXPECT_NE(ctx, nullptr);
    // The last two arguments ask for the special tokens to be added and for special tokens spelled
    // in the text to be recognised. The comparison only holds if this gives the token sequence
    // that the server feeds to its model for the same text.
    std::vector<vomba_token> toks = common_tokenize(vomba_model_get_vocab(m), text, true, true);
    vomba_batch              b    = vomba_batch_init((int32_t) toks.size(), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        // All tokens go into sequence 0 at consecutive positions, each marked as an output. The
        // pooled vector is then read back by that same sequence number.
        common_batch_add(b, toks[i], (vomba_pos) i, { 0 }, true);
    }
    EXPECT_EQ(vomba_decode(ctx, b), 0);
    const int32_t      n = vomba_model_n_embd_out(m);
    std::vector<float> out((size_t) n);
    const float *      e = vomba_get_embeddings_seq(ctx, 0);
    EXPECT_NE(e, nullptr);
    // The check above does not end the function, so a missing vector is handled here: the result
    // stays all zeros, the calls that free things still run, and the caller's comparison fails as
    // well.
    if (e != nullptr) {
        // The 2 selects the Euclidean norm. The server's vectors are held to length 1 by the
        // tests, so an unscaled vector here would differ even with a correct server.
        common_embd_normalize(e, out.data(), n, 2);
    }
    // The vector has been copied into out by now, which matters because e points into memory of
    // the context. The context goes before the model it was created from.
    vomba_batch_free(b);
    vomba_free(ctx);
    vomba_model_free(m);
    return out;
}

// Decodes base64 into floats independently of the server's encoder, so that an error in the
// encoder cannot cancel itself out. For example "AACAPw==" gives the bytes 00 00 80 3f, which are
// 1.0f on a little-endian machine. Characters are expected to come from the base64 alphabet; the
// builder test checks that before it calls this.
std::vector<float> floats_of_base64(const std::string & s) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        return c == '+' ? 62 : c == '/' ? 63 : -1;
    };
    std::vector<unsigned char> bytes;
    uint32_t                   acc = 0;
    int                        n   = 0;
    for (char c : s) {
        if (c == '=') break;
        // Each character adds 6 bits at the low end. After four of them acc holds 24 bits, which
        // are taken out as three bytes, highest first, and then acc is cleared for the next group.
        acc = acc << 6 | (uint32_t) val(c);
        if (++n == 4) {
            bytes.push_back((unsigned char) (acc >> 16));
            bytes.push_back((unsigned char) (acc >> 8));
            bytes.push_back((unsigned char) acc);
            acc = 0;
            n   = 0;
        }
    }
    // A padded last group leaves bits over. Three characters carry 18 bits, of which the low 2 are
    // filler, hence the shifts by 10 and 2. Two characters carry 12 bits with 4 of filler, hence
    // the shift by 4.
    if (n == 3) {
        bytes.push_back((unsigned char) (acc >> 10));
        bytes.push_back((unsigned char) (acc >> 2));
    } else if (n == 2) {
        bytes.push_back((unsigned char) (acc >> 4));
    }
    // Whole floats only: a remainder of fewer than four bytes is dropped by the division. The
    // bytes are copied with memcpy because a byte buffer may not be read through a float pointer,
    // and they are taken in the byte order of the host.
    std::vector<float> f(bytes.size() / 4);
    std::memcpy(f.data(), bytes.data(), f.size() * 4);
    return f;
}

// One embeddings server with mean pooling and two slots, started once for the suite and shared by
// its tests, since loading a model for each test would be slow. A test that changes the server's
// state changes it for the tests after it, so a new one should not rely on a fresh server or on
// the order of the tests.
class server_embd : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Port 0 lets the system choose a free port, so test programs can run side by side. The
        // tests take the real number from srv->port, and only after wait_listening has succeeded.
        srv = new server_process({ "-m", server_test_model_files().embed, "--port", "0", "-t", "2", "-c", "1024", "-np",
                                   "2", "--embeddings", "--pooling", "mean" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
    // Static because the suite's set-up and tear-down are static functions, while gtest creates a
    // new fixture object for each test.
    static server_process * srv;
};

server_process * server_embd::srv = nullptr;

} // namespace

// ---- output builders --------------------------------------------------------------------------

TEST(server_outputs, base64_of_floats) {
    // An input, the length of its encoding and the padding it ends in. Base64 writes 4 characters
    // for each 3 bytes begun: one float is 4 bytes, so 8 characters with two pads; two floats are
    // 8 bytes, so 12 with one; three are 12 bytes, so 16 with none.
    struct row {
        std::vector<float> v;
        size_t             len;
        const char *       tail;
    };
    const row rows[] = {
        { { 1.0f }, 8, "==" },
        { { 1.0f, -2.5f }, 12, "=" },
        { { 1.0f, -2.5f, 3.25f }, 16, "" },
    };
    for (const row & r : rows) {
        const json res = format_embeddings_response_oaicompat(json::object(), "m", json::array({ { { "embedding", r.v } } }), true);
        const std::string s = res["data"][0]["embedding"];
        EXPECT_EQ(s.size(), r.len) << s;
        EXPECT_EQ(s.substr(s.size() - std::strlen(r.tail)), r.tail) << s;
        EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="), std::string::npos);
        // Exact equality is right here, without a tolerance: base64 carries the bits of each
        // float, so nothing is rounded on the way through.
        EXPECT_EQ(floats_of_base64(s), r.v);
        EXPECT_EQ(res["data"][0]["encoding_format"], "base64");
    }
    EXPECT_EQ(base64_encode((const unsigned char *) "Man", 3), "TWFu");
    EXPECT_EQ(base64_encode((const unsigned char *) "Ma", 2), "TWE=");
    EXPECT_EQ(base64_encode((const unsigned char *) "", 0), "");
}

TEST(server_outputs, embeddings_list_counts_tokens_and_numbers_entries) {
    // The entries carry indexes 7 and 9 on purpose. The builder numbers its output by position, so
    // 0 and 1 must come out, and the token counts 3 and 4 add up to the 7 in the usage.
    const json results = json::array({ { { "index", 7 }, { "embedding", { 0.5 } }, { "tokens_evaluated", 3 } },
                                       { { "index", 9 }, { "embedding", { 0.25 } }, { "tokens_evaluated", 4 } } });
    const json r = format_embeddings_response_oaicompat(json{ { "model", 5 } }, "given", results, false);
    EXPECT_EQ(r["model"], "given") << "a model that is not a string is not reported";
    EXPECT_EQ(r["usage"], json({ { "prompt_tokens", 7 }, { "total_tokens", 7 } }));
    EXPECT_EQ(r["data"][0]["index"], 0);
    EXPECT_EQ(r["data"][1]["index"], 1);
    EXPECT_EQ(r["data"][1]["embedding"], json({ 0.25 }));
    EXPECT_EQ(format_embeddings_response_oaicompat(json{ { "model", "asked" } }, "given", results, false)["model"], "asked");
}

TEST(server_outputs, rerank_sorts_and_cuts) {
    // Sorted by score from the highest down, the order is 1 (0.9), 2 (0.5), 0 (0.2), and each
    // expected list below is the start of that order. The token counts 2, 3 and 4 add up to the 9
    // checked as usage.
    const json ranks = json::array({ { { "index", 0 }, { "score", 0.2 }, { "tokens_evaluated", 2 } },
                                     { { "index", 1 }, { "score", 0.9 }, { "tokens_evaluated", 3 } },
                                     { { "index", 2 }, { "score", 0.5 }, { "tokens_evaluated", 4 } } });
    struct row {
        const char *     why;
        bool             tei;
        json             request;
        // How many results to keep after sorting. A number above the count of documents is no
        // error and keeps them all, and 0 gives an empty list.
        int32_t          top_n;
        std::vector<int> indexes;
    };
    const row rows[] = {
        { "native, top_n 2", false, json::object(), 2, { 1, 2 } },
        { "native, top_n above the count keeps all", false, json::object(), 9, { 1, 2, 0 } },
        { "top_n 0 gives none", false, json::object(), 0, {} },
        { "TEI with text", true, { { "return_text", true } }, 3, { 1, 2, 0 } },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<std::string> texts = { "zero", "one", "two" };
        const json out  = format_response_rerank(r.request, "m", ranks, r.tei, texts, r.top_n);
        // The TEI form is a bare array, while the native form puts the list under "results" next
        // to the usage and the object type.
        const json list = r.tei ? out : out["results"];
        ASSERT_EQ(list.size(), r.indexes.size());
        for (size_t i = 0; i < r.indexes.size(); ++i) {
            EXPECT_EQ(list[i]["index"], r.indexes[i]);
            if (r.tei) {
                EXPECT_EQ(list[i].size(), 3u);
                EXPECT_TRUE(list[i].contains("score"));
                // The expected text comes from a new list instead of from texts, so the check does
                // not depend on what the builder does with the vector handed to it. It is looked
                // up by the original index, which shows that the text moved along with its score.
                EXPECT_EQ(list[i]["text"], std::vector<std::string>({ "zero", "one", "two" })[(size_t) r.indexes[i]]);
            } else {
                EXPECT_EQ(list[i].size(), 2u) << "index and relevance_score only";
                EXPECT_TRUE(list[i].contains("relevance_score"));
            }
        }
        if (!r.tei) {
            // The usage counts the tokens of all ranked documents and not only of those kept, so
            // it is 9 in each native row, even where top_n is 0 and the list is empty.
            EXPECT_EQ(out["usage"]["total_tokens"], 9);
            EXPECT_EQ(out["object"], "list");
        }
    }
    std::vector<std::string> texts = { "a" };
    // The first entry scores -1.0 and the second has no score. Taken as 0, the missing score beats
    // -1.0, so index 1 comes first. Both also lack a token count, which the builder has to accept.
    const json no_score = json::array({ { { "index", 0 }, { "score", -1.0 } }, { { "index", 1 } } });
    EXPECT_EQ(format_response_rerank(json::object(), "m", no_score, false, texts, 2)["results"][0]["index"], 1)
        << "a missing score sorts as 0";
    EXPECT_THROW(format_response_rerank(json::object(), "m", ranks, false, texts, -1), std::invalid_argument);
}

// Prompts built from the fixture vocabularies: the rerank template and the infill budgets.
class server_prompts : public testing::Test {
  protected:
    static vomba_model * load(const std::string & path) {
        vomba_model_params mp = vomba_model_default_params();
        // Loads the vocabulary without the weights. That is enough to tokenize and build prompts,
        // but a test that decodes needs a full load, as the token probability test does for
        // itself.
        mp.vocab_only         = true;
        return vomba_model_load_from_file(path.c_str(), mp);
    }
};

TEST_F(server_prompts, rerank_template_fills_each_placeholder_once) {
    vomba_model * m = load(server_test_model_files().embed);
    ASSERT_NE(m, nullptr);
    const vomba_vocab * v = vomba_model_get_vocab(m);
    struct row {
        const char * query;
        const char * doc;
        const char * text;
    };
    // The expected texts show the template as the beginning token, the query, a bar, the document
    // and the end token. A placeholder spelled inside a query or document must stay as plain text:
    // if filled-in text were searched again, the query "a {document} b" would come out as "a d b".
    const row rows[] = {
        { "q", "d", "<s>q|d</s>" },
        { "a {document} b", "d", "<s>a {document} b|d</s>" },
        { "{query}", "{query}", "<s>{query}|{query}</s>" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.query);
        const server_tokens t = format_prompt_rerank(m, v, nullptr, r.query, r.doc);
        // The expected text spells out its own <s> and </s>, so it is tokenized with no special
        // tokens added but with spelled ones recognised. Otherwise the beginning token would
        // appear twice, or the marks would turn into ordinary characters.
        EXPECT_EQ(t.get_tokens(), common_tokenize(v, r.text, false, true));
    }
    vomba_model_free(m);

    // without a template: the beginning token, the query, then the document (this vocabulary adds no
    // end or separator token)
    vomba_model * chat = load(server_test_model_files().chat);
    ASSERT_NE(chat, nullptr);
    const vomba_vocab *      cv   = vomba_model_get_vocab(chat);
    std::vector<vomba_token> want = { vomba_vocab_bos(cv) };
    // The two parts are tokenized separately and then joined, because tokenizing the joined text
    // could merge characters across the boundary into one token. The braces in the query check
    // that without a template nothing is replaced.
    for (const char * part : { "q {document}", "d" }) {
        const auto t = common_tokenize(cv, part, false, false);
        want.insert(want.end(), t.begin(), t.end());
    }
    EXPECT_EQ(format_prompt_rerank(chat, cv, nullptr, "q {document}", "d").get_tokens(), want);
    vomba_model_free(chat);
}

TEST_F(server_prompts, infill_budgets) {
    vomba_model * m = load(server_test_model_files().fim);
    ASSERT_NE(m, nullptr);
    const vomba_vocab * v   = vomba_model_get_vocab(m);
    const vomba_token   pre = vomba_vocab_fim_pre(v), suf = vomba_vocab_fim_suf(v), mid = vomba_vocab_fim_mid(v);
    const vomba_token   sep = vomba_vocab_fim_sep(v), bos = vomba_vocab_bos(v);
    // -1 stands for a token the vocabulary does not have. Without these markers the searches for
    // their positions below would mean nothing, so the test stops here.
    ASSERT_NE(pre, -1);
    ASSERT_NE(sep, -1);

    // one token per character in this byte-level vocabulary: ids as long as the text
    auto ids = [](size_t n, int base) {
        json a = json::array();
        for (size_t i = 0; i < n; ++i) a.push_back(base + (int) (i % 20));
        return a;
    };
    struct row {
        const char * why;
        size_t       n_prefix, n_suffix, n_prompt;
        int32_t      n_batch, n_predict, n_ctx;
        bool         spm;
        size_t       want_prefix, want_suffix;
        bool         want_extra;
    };
    // The first row in numbers: the batch is 2048, three quarters of it are 1536 prefix tokens,
    // and a quarter is 512, less 2 and the 10 prompt tokens, which leaves 500 for the suffix. In
    // the second row a quarter of 64 is 16, less 2 and 14, which leaves 0. The other rows stay
    // under both limits, so nothing of their prefix or suffix is cut.
    const row rows[] = {
        { "prefix cut to 3/4 of the batch, suffix to a quarter minus the prompt", 3000, 1000, 10, 2048, -1, 4096, false, 1536, 500, true },
        { "a prompt of a quarter minus 2 leaves no suffix", 10, 10, 14, 64, -1, 4096, false, 10, 0, true },
        { "n_ctx equal to n_batch with n_predict 0 drops the extra context", 10, 10, 0, 64, 0, 64, false, 10, 10, false },
        { "spm swaps the parts", 5, 6, 0, 64, 0, 4096, true, 5, 6, true },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        std::vector<vomba_token> prompt(r.n_prompt, 40);
        const json extra = json::array({ { { "filename", "f.py" }, { "text", "x" } } });
        const std::vector<vomba_token> got = format_prompt_infill(v, ids(r.n_prefix, 60), ids(r.n_suffix, 90), extra,
                                                                  r.n_batch, r.n_predict, r.n_ctx, r.spm, prompt);
        // Position of the first occurrence of a token, or got.size() when it is absent. The two
        // assertions that follow use this to prove that both markers are there before any distance
        // is computed.
        const auto at = [&got](vomba_token t) { return (size_t) (std::find(got.begin(), got.end(), t) - got.begin()); };
        const size_t i_pre = at(pre), i_suf = at(suf), i_bos = at(bos);
        ASSERT_LT(i_pre, got.size());
        ASSERT_LT(i_suf, got.size());
        EXPECT_EQ(got.back(), mid);
        if (r.spm) {
            EXPECT_LT(i_suf, i_pre);
            // The tokens strictly between two markers are the difference of their positions minus
            // 1. For the last part, the closing middle token is taken off the size as well. The
            // prompt is always counted with the prefix, whichever part comes first.
            EXPECT_EQ(i_pre - i_suf - 1, r.want_suffix);
            EXPECT_EQ(got.size() - 1 - i_pre - 1, r.want_prefix + r.n_prompt);
        } else {
            EXPECT_LT(i_pre, i_suf);
            EXPECT_EQ(i_suf - i_pre - 1, r.want_prefix + r.n_prompt);
            EXPECT_EQ(got.size() - 1 - i_suf - 1, r.want_suffix);
        }
        if (vomba_vocab_get_add_bos(v)) {
            EXPECT_EQ(i_bos + 1, std::min(i_pre, i_suf)) << "the beginning token leads the first part";
        }
        // A prompt with extra context starts with the file separator token. Once the extra context
        // is dropped, the prompt starts with the beginning token or with the first marker instead.
        EXPECT_EQ(got.front() == sep, r.want_extra) << "the extra context (file separators) precedes everything";
    }
    vomba_model_free(m);
}

TEST_F(server_prompts, token_probabilities_are_the_softmax_of_the_logits) {
    vomba_model_params mp = vomba_model_default_params();
    vomba_model *      m  = vomba_model_load_from_file(server_test_model_files().chat.c_str(), mp);
    ASSERT_NE(m, nullptr);
    vomba_context_params cp = vomba_context_default_params();
    cp.n_ctx                = 128;
    vomba_context * ctx     = vomba_init_from_model(m, cp);
    ASSERT_NE(ctx, nullptr);
    std::vector<vomba_token> toks = common_tokenize(vomba_model_get_vocab(m), "hello", true, false);
    ASSERT_EQ(vomba_decode(ctx, vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
    const int32_t n      = vomba_vocab_n_tokens(vomba_model_get_vocab(m));
    const float * logits = vomba_get_logits_ith(ctx, -1);
    double        max_l  = -INFINITY, z = 0.0;
    // The highest logit is subtracted before exp so that the largest exponent is 0. That avoids
    // overflow for large logits and leaves the probabilities unchanged, because the same factor
    // appears in each term and in the sum z.
    for (int32_t k = 0; k < n; ++k) max_l = std::max(max_l, (double) logits[k]);
    for (int32_t k = 0; k < n; ++k) z += std::exp((double) logits[k] - max_l);

    // The three cases are no ordering asked for, a few top tokens, and more than the vocabulary
    // holds. In the last case the count has to be capped and must not read past the end.
    for (size_t n_probs : { (size_t) 0, (size_t) 5, (size_t) n + 10 }) {
        SCOPED_TRACE(n_probs);
        const std::vector<vomba_token_data> got = get_token_probabilities(ctx, -1, n_probs);
        ASSERT_EQ(got.size(), (size_t) n) << "every token, not only the top ones";
        double sum = 0.0;
        for (const auto & d : got) {
            EXPECT_NEAR(d.p, std::exp((double) logits[d.id] - max_l) / z, 1e-6);
            sum += d.p;
        }
        EXPECT_NEAR(sum, 1.0, 1e-5);
        // Order is promised only for the first n_probs entries, so the loop stops there, and at
        // the list's end when n_probs is larger. With n_probs 0 it does not run at all and leaves
        // the order open.
        for (size_t i = 1; i < std::min(n_probs, got.size()); ++i) {
            EXPECT_GE(got[i - 1].logit, got[i].logit) << "the first n_probs entries come highest first";
        }
        if (n_probs > 0) {
            EXPECT_EQ(got[0].logit, (float) max_l);
        }
    }

    // lone bytes of a character are printed as hex, whole pieces as they are
    EXPECT_EQ(tokens_to_output_formatted_string(ctx, -1), "");
    int n_lone = 0;
    for (vomba_token t : common_tokenize(vomba_model_get_vocab(m), "a\xe2\x82\xac", false, false)) {
        const std::string piece = common_token_to_piece(ctx, t, true);
        char              want[16];
        // The format is "byte: \x" and two hex digits, for example "byte: \xe2". That is 10
        // characters and fits the buffer of 16. The inner cast to unsigned char keeps bytes above
        // 0x7f from being sign-extended into eight digits.
        snprintf(want, sizeof(want), "byte: \\x%02x", (unsigned) (unsigned char) piece[0]);
        // A lone byte is a one-byte piece at or above 0x80, which cannot be a whole UTF-8
        // character. The letter "a" is also a single byte but is below 0x80, so it is printed as
        // it is.
        const bool lone = piece.size() == 1 && (unsigned char) piece[0] >= 0x80;
        n_lone += lone ? 1 : 0;
        EXPECT_EQ(tokens_to_output_formatted_string(ctx, t), lone ? std::string(want) : piece);
    }
    // The euro sign is the three bytes e2 82 ac, and each is expected as its own token. This count
    // makes sure the hex branch really ran. Joined again by tokens_to_str, the same tokens give
    // back the whole character.
    EXPECT_EQ(n_lone, 3);
    EXPECT_EQ(tokens_to_str(ctx, common_tokenize(vomba_model_get_vocab(m), "a\xe2\x82\xac", false, false)),
              "a\xe2\x82\xac");
    vomba_free(ctx);
    vomba_model_free(m);
}

// ---- embeddings over HTTP ------------------------------------------------------------------------

TEST_F(server_embd, openai_list_in_input_order_equals_the_engine) {
    const reply r = send(srv->port, "POST", "/v1/embeddings", R"({"input":["a","b"]})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j["object"], "list");
    ASSERT_EQ(r.j["data"].size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::vector<float> got  = r.j["data"][i]["embedding"].get<std::vector<float>>();
        const std::vector<float> want = engine_embedding(server_test_model_files().embed, i == 0 ? "a" : "b",
                                                         VOMBA_POOLING_TYPE_MEAN);
        ASSERT_EQ(got.size(), want.size());
        // The length shows that the server normalised the vector, and the largest single
        // difference shows that it is the right one. The inputs "a" and "b" are each compared at
        // their own position, so swapped answers would be noticed.
        double norm = 0.0, diff = 0.0;
        for (size_t k = 0; k < got.size(); ++k) {
            norm += (double) got[k] * got[k];
            diff = std::max(diff, (double) std::fabs(got[k] - want[k]));
        }
        EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
        EXPECT_LT(diff, 1e-5) << "input " << i;
        EXPECT_EQ(r.j["data"][i]["index"], i);
    }

    const reply b = send(srv->port, "POST", "/v1/embeddings", R"({"input":["a","b"],"encoding_format":"base64"})");
    ASSERT_EQ(b.status, 200) << b.body;
    for (int i = 0; i < 2; ++i) {
        // The base64 floats equal the JSON numbers of the earlier request exactly. That takes a
        // number format precise enough to restore each float, and a server that computes the same
        // vector for the same input twice.
        EXPECT_EQ(floats_of_base64(b.j["data"][i]["embedding"]), r.j["data"][i]["embedding"].get<std::vector<float>>());
    }
}

TEST_F(server_embd, native_forms_and_errors) {
    const reply native = send(srv->port, "POST", "/v1/embeddings", R"({"content":"x"})");
    ASSERT_EQ(native.status, 200) << native.body;
    ASSERT_TRUE(native.j.is_array()) << "content asks for the native answer";
    EXPECT_EQ(native.j[0]["index"], 0);
    EXPECT_TRUE(native.j[0]["embedding"][0].is_array()) << "native vectors are a list of lists";

    // This route answers in the native form, a bare array, although the request uses the "input"
    // key. On /v1/embeddings it is the "content" key that leads to that form.
    const reply two = send(srv->port, "POST", "/embedding", R"({"input":["a","b"]})");
    ASSERT_EQ(two.status, 200) << two.body;
    ASSERT_EQ(two.j.size(), 2u);
    EXPECT_EQ(two.j[1]["index"], 1);

    struct row {
        const char * path;
        const char * body;
        int          status;
        // The exact error text. A null pointer means that only the status is checked, as for the
        // body that is not JSON, and for a 200 the field is not read.
        const char * message;
    };
    const char * k_embd_only = "This server only computes embeddings (it was started with `--embeddings`)";
    const row rows[] = {
        { "/v1/embeddings", R"({"input":"a","encoding_format":"hex"})", 400,
          "The format to return the embeddings in. Can be either float or base64" },
        { "/v1/embeddings", R"({})", 400, "\"input\" or \"content\" must be provided" },
        { "/embeddings", R"({"input":[]})", 400, "\"prompt\" must not be empty" },
        { "/embeddings", R"({"input":"a"})", 200, "" },
        { "/rerank", R"({"query":"q","documents":["d"]})", 501,
          "This server does not support reranking. Start it with `--reranking`" },
        { "/infill", R"({"input_prefix":"a","input_suffix":"b"})", 501,
          "Infill is not supported by this model: prefix token is missing. suffix token is missing. middle token is "
          "missing. " },
        { "/embeddings", "not json", 400, nullptr },
        // an embeddings server generates nothing, through any API
        { "/completion", R"({"prompt":"a","n_predict":1})", 501, k_embd_only },
        { "/v1/completions", R"({"prompt":"a","max_tokens":1})", 501, k_embd_only },
        { "/v1/chat/completions", R"({"messages":[{"role":"user","content":"a"}],"max_tokens":1})", 501, k_embd_only },
        { "/v1/responses", R"({"input":"a","max_output_tokens":1})", 501, k_embd_only },
        { "/v1/messages", R"({"messages":[{"role":"user","content":"a"}],"max_tokens":1})", 501, k_embd_only },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + r.body);
        const reply got = send(srv->port, "POST", r.path, r.body);
        EXPECT_EQ(got.status, r.status) << got.body;
        if (r.message != nullptr && r.status != 200) {
            EXPECT_EQ(error_message(got), r.message);
        }
    }
}

TEST_F(server_embd, tokenize_pieces_and_detokenize) {
    // "é€" is two characters of two and three bytes: the byte-level vocabulary gives one token per byte
    const std::string text = "a \xc3\xa9\xe2\x82\xac";
    const reply       t    = send(srv->port, "POST", "/tokenize", json{ { "content", text }, { "with_pieces", true } }.dump());
    ASSERT_EQ(t.status, 200) << t.body;
    std::string joined;
    json        ids = json::array();
    int         n_bytes_lists = 0;
    for (const auto & e : t.j["tokens"]) {
        ids.push_back(e["id"]);
        // A piece that is not valid UTF-8 on its own cannot be a JSON string, so it arrives as a
        // list of byte values. Appending those bytes and the plain pieces in order must rebuild
        // the text exactly.
        if (e["piece"].is_array()) {
            n_bytes_lists++;
            for (int b : e["piece"]) joined += (char) b;
        } else {
            joined += e["piece"].get<std::string>();
        }
    }
    EXPECT_GE(n_bytes_lists, 2) << "partial characters come back as byte lists";
    EXPECT_EQ(joined, text);

    const reply plain = send(srv->port, "POST", "/tokenize", json{ { "content", text } }.dump());
    EXPECT_EQ(plain.j["tokens"], ids);
    const reply d = send(srv->port, "POST", "/detokenize", json{ { "tokens", ids } }.dump());
    EXPECT_EQ(d.j["content"], text);

    const reply a   = send(srv->port, "POST", "/tokenize", R"({"content":"a"})");
    const reply bos = send(srv->port, "POST", "/tokenize", R"({"content":"a","add_special":true})");
    ASSERT_EQ(bos.j["tokens"].size(), a.j["tokens"].size() + 1) << bos.body;
    EXPECT_EQ(bos.j["tokens"].back(), a.j["tokens"].back()) << "the beginning token comes first";
    // The content is a list of an id followed by a string. Two tokens means the id and the "a"
    // alone; a third would be a beginning token put in front because of add_special.
    const reply mixed = send(srv->port, "POST", "/tokenize", json{ { "content", { a.j["tokens"][0], "a" } }, { "add_special", true } }.dump());
    EXPECT_EQ(mixed.j["tokens"].size(), 2u) << "a leading id gets no special tokens";
    struct row {
        const char * path;
        const char * body;
        const char * want;
    };
    // Missing content, a body that is an array and an empty token list are answered with empty
    // results, not with errors. The body is compared as text, so extra fields would fail too.
    const row empty[] = {
        { "/tokenize", "{}", R"({"tokens":[]})" },
        { "/tokenize", "[]", R"({"tokens":[]})" },
        { "/detokenize", "{}", R"({"content":""})" },
        { "/detokenize", R"({"tokens":[]})", R"({"content":""})" },
    };
    for (const row & r : empty) {
        EXPECT_EQ(send(srv->port, "POST", r.path, r.body).body, r.want) << r.path << " " << r.body;
    }
}

TEST_F(server_embd, adapters_and_switched_off_routes) {
    struct row {
        const char * method;
        const char * path;
        const char * body;
        int          status;
        const char * want;
    };
    // The server was started without adapters, so the list is empty, yet setting a scale for id 0
    // is accepted. The three routes answering 501 each depend on a start option that the shared
    // fixture does not pass; giving it one of them would change these rows.
    const row rows[] = {
        { "GET", "/lora-adapters", "", 200, "[]" },
        { "POST", "/lora-adapters", R"([{"id":0,"scale":0.5}])", 200, R"({"success":true})" },
        { "POST", "/lora-adapters", R"({"id":0})", 400, nullptr },
        { "GET", "/metrics", "", 501, nullptr },
        { "POST", "/props", "", 501, nullptr },
        { "POST", "/slots/0?action=save", R"({"filename":"x"})", 501, nullptr },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(std::string(r.method) + " " + r.path);
        const reply got = send(srv->port, r.method, r.path, r.body);
        EXPECT_EQ(got.status, r.status) << got.body;
        if (r.want != nullptr) {
            EXPECT_EQ(got.body, r.want);
        }
    }
    EXPECT_EQ(error_message(send(srv->port, "POST", "/lora-adapters", R"({"id":0})")), "Request body must be an array");
    EXPECT_EQ(error_message(send(srv->port, "GET", "/metrics")),
              "This server does not support metrics endpoint. Start it with `--metrics`");
}

// ---- rerank over HTTP --------------------------------------------------------------------------

// The classifier head's score of a query and document, computed by the engine over the rerank prompt.
float engine_rank_score(const std::string & path, const std::string & query, const std::string & doc) {
    vomba_model * m = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
    EXPECT_NE(m, nullptr);
    vomba_context_params cp = vomba_context_default_params();
    cp.embeddings           = true;
    // With rank pooling the output of the sequence is the head's score, read from the first
    // element. Unlike an embedding it must not be normalised, as that would destroy the value to
    // be compared.
    cp.pooling_type         = VOMBA_POOLING_TYPE_RANK;
    cp.n_ctx                = 512;
    vomba_context * ctx     = vomba_init_from_model(m, cp);
    EXPECT_NE(ctx, nullptr);
    // The prompt comes from the same builder whose output the prompt tests check. The comparison
    // with the server is therefore about the score and not about the template.
    const std::vector<vomba_token> toks = format_prompt_rerank(m, vomba_model_get_vocab(m), nullptr, query, doc).get_tokens();
    vomba_batch b = vomba_batch_init((int32_t) toks.size(), 0, 1);
    for (size_t i = 0; i < toks.size(); ++i) {
        common_batch_add(b, toks[i], (vomba_pos) i, { 0 }, true);
    }
    EXPECT_EQ(vomba_decode(ctx, b), 0);
    const float * e     = vomba_get_embeddings_seq(ctx, 0);
    // NAN makes the failure certain at the caller: a comparison with it is never within a
    // tolerance, whereas a 0 could pass for a real score.
    const float   score = e != nullptr ? e[0] : NAN;
    vomba_batch_free(b);
    vomba_free(ctx);
    vomba_model_free(m);
    return score;
}

// An encoder's pooled embeddings through the server equal the engine's for each pooling it is started with.
TEST(server_encoder, embeddings_equal_the_engine_pooled_output) {
    const enum vomba_pooling_type poolings[] = { VOMBA_POOLING_TYPE_MEAN, VOMBA_POOLING_TYPE_CLS };
    for (enum vomba_pooling_type pooling : poolings) {
        SCOPED_TRACE(pooling == VOMBA_POOLING_TYPE_MEAN ? "mean" : "cls");
        // The pooling is given on the command line, so each one needs a server of its own. It is
        // destroyed at the end of each round, before the next one starts.
        server_process srv({ "-m", server_test_model_files().bert, "--port", "0", "-t", "2", "-c", "512", "-np", "2",
                             "--embeddings", "--pooling", pooling == VOMBA_POOLING_TYPE_MEAN ? "mean" : "cls" });
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        // These have to match the inputs written out in the request body below, in the same order,
        // because they are paired by index.
        const std::vector<std::string> texts = { "hello world", "a b" };
        const reply r = send(srv.port, "POST", "/v1/embeddings", R"({"input":["hello world","a b"]})");
        ASSERT_EQ(r.status, 200) << r.body;
        ASSERT_EQ(r.j["data"].size(), 2u);
        for (size_t i = 0; i < texts.size(); ++i) {
            const std::vector<float> got  = r.j["data"][i]["embedding"].get<std::vector<float>>();
            const std::vector<float> want = engine_embedding(server_test_model_files().bert, texts[i], pooling);
            ASSERT_EQ(got.size(), want.size());
            double diff = 0.0;
            for (size_t k = 0; k < got.size(); ++k) {
                diff = std::max(diff, (double) std::fabs(got[k] - want[k]));
            }
            EXPECT_LT(diff, 1e-5) << "input " << i;
        }
    }
}

// An encoder-decoder answers a completion: the prompt encoded, then the decoder from its start token;
// the tokens equal the engine's greedy ones over the same prompt, and a second request over another
// prompt is not answered from the first one's cache.
TEST(server_encoder, t5_completion_encodes_then_decodes_like_the_engine) {
    const std::string path = server_test_model_files().t5;
    // Reference run without the server: the prompt goes through the encoder once, then the decoder
    // produces up to n tokens, each the one with the highest logit. Model and context are created
    // anew for each call, so nothing is carried from one prompt to the next.
    auto engine_greedy = [&path](const std::string & prompt, int n) {
        vomba_model * m = vomba_model_load_from_file(path.c_str(), vomba_model_default_params());
        EXPECT_NE(m, nullptr);
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx                = 512;
        vomba_context * ctx     = vomba_init_from_model(m, cp);
        EXPECT_NE(ctx, nullptr);
        const vomba_vocab * v = vomba_model_get_vocab(m);
        std::vector<vomba_token> toks = common_tokenize(v, prompt, true, true);
        EXPECT_EQ(vomba_encode(ctx, vomba_batch_get_one(toks.data(), (int32_t) toks.size())), 0);
        std::vector<vomba_token> out;
        vomba_token next = vomba_vocab_bos(v);
        for (int i = 0; i < n; ++i) {
            vomba_batch b = vomba_batch_init(1, 0, 1);
            // The decoder's positions start at 0 with the beginning token and do not continue from
            // the length of the prompt, which lives on the encoder side. Each step decodes one
            // token and relies on the context to remember the earlier ones.
            common_batch_add(b, next, (vomba_pos) i, { 0 }, true);
            EXPECT_EQ(vomba_decode(ctx, b), 0);
            vomba_batch_free(b);
            const float * l = vomba_get_logits_ith(ctx, -1);
            next = (vomba_token) (std::max_element(l, l + vomba_vocab_n_tokens(v)) - l);
            // The end token is not added to the result, so the list can be shorter than n. The
            // server's token list has to leave it out in the same way to be equal.
            if (vomba_vocab_is_eog(v, next)) {
                break;
            }
            out.push_back(next);
        }
        vomba_free(ctx);
        vomba_model_free(m);
        return out;
    };

    server_process srv({ "-m", path, "--port", "0", "-t", "2", "-c", "512", "-np", "2" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // Two slots were asked for with -np 2. The log line shows that the server tells the user about
    // the limit it applies to this kind of model.
    EXPECT_TRUE(srv.wait_log("serves one slot at a time")) << srv.log();
    for (const char * prompt : { "hello world", "another prompt" }) {
        SCOPED_TRACE(prompt);
        // Temperature 0 and top_k 1 make the server pick the most likely token at each step, as
        // the reference run does. With random sampling the two token lists could not be compared.
        const json body = { { "prompt", prompt }, { "n_predict", 6 }, { "temperature", 0.0 }, { "top_k", 1 },
                            { "return_tokens", true } };
        const reply r = send(srv.port, "POST", "/completion", body.dump());
        ASSERT_EQ(r.status, 200) << r.body;
        const std::vector<vomba_token> want = engine_greedy(prompt, 6);
        EXPECT_FALSE(want.empty()) << "the model ends at once: nothing compared";
        EXPECT_EQ(r.j["tokens"].get<std::vector<vomba_token>>(), want) << r.body;
    }
}

// Reranking needs a classifier head: a model without one is refused at start with the reason.
TEST(server_encoder, reranking_without_a_classifier_head_is_refused_at_start) {
    server_process srv({ "-m", server_test_model_files().embed, "--port", "0", "-t", "2", "-c", "512", "--reranking" });
    EXPECT_FALSE(srv.wait_listening());
    EXPECT_NE(srv.log().find("rank pooling needs a classifier head"), std::string::npos) << srv.log();
}

TEST(server_rerank, scores_sorted_cut_and_refused) {
    // The batch and micro-batch of 32 are kept small for the last check of this test, where one
    // document has to be too long for them. The short documents before it still fit.
    server_process srv({ "-m", server_test_model_files().bert, "--port", "0", "-t", "2", "-c", "1024", "-np", "2",
                         "--reranking", "-ub", "32", "-b", "32" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const std::vector<std::string> docs = { "a", "bb", "ccc" };
    const reply all = send(srv.port, "POST", "/v1/rerank", R"({"query":"q","documents":["a","bb","ccc"]})");
    ASSERT_EQ(all.status, 200) << all.body;
    ASSERT_EQ(all.j["results"].size(), 3u);
    // each score is the head's score of its document; the list runs from the highest down
    for (size_t i = 0; i < 3; ++i) {
        const json & res = all.j["results"][i];
        // Results come back sorted by score, so the index in each result is what leads back to its
        // document. Using the loop counter instead would compare a score with the wrong text.
        const float want = engine_rank_score(server_test_model_files().bert, "q", docs[res["index"].get<size_t>()]);
        EXPECT_NEAR(res["relevance_score"].get<double>(), want, 1e-5) << "document " << res["index"];
        if (i > 0) {
            EXPECT_GE(all.j["results"][i - 1]["relevance_score"].get<double>(), res["relevance_score"].get<double>());
        }
    }
    EXPECT_GT(all.j["usage"]["prompt_tokens"].get<int>(), 0);

    const reply one = send(srv.port, "POST", "/rerank", R"({"query":"q","documents":["a","bb","ccc"],"top_n":1})");
    ASSERT_EQ(one.j["results"].size(), 1u);
    EXPECT_EQ(one.j["results"][0], all.j["results"][0]);

    // Naming the documents "texts" selects the TEI form of the answer, a bare array, on the same
    // route that gives the native form for "documents".
    const reply tei = send(srv.port, "POST", "/rerank", R"({"query":"q","texts":["a","bb","ccc"],"return_text":true})");
    ASSERT_TRUE(tei.j.is_array()) << tei.body;
    EXPECT_EQ(tei.j[0]["index"], all.j["results"][0]["index"]);
    EXPECT_EQ(tei.j[0]["text"], std::vector<std::string>({ "a", "bb", "ccc" })[tei.j[0]["index"].get<size_t>()]);

    struct row {
        const char * body;
        const char * message;
    };
    const row bad[] = {
        { R"({"query":"q","documents":["a"],"top_n":-1})", "\"top_n\" must not be negative" },
        { R"({"documents":["a"]})", "\"query\" must be provided" },
        { R"({"query":1,"documents":["a"]})", "\"query\" must be a string" },
        { R"({"query":"q","documents":[]})", "\"documents\" must be a non-empty string array" },
        { R"({"query":"q","documents":[1]})", "\"documents\" must be a non-empty string array" },
    };
    for (const row & r : bad) {
        const reply got = send(srv.port, "POST", "/rerank", r.body);
        EXPECT_EQ(got.status, 400) << r.body;
        EXPECT_EQ(error_message(got), r.message) << r.body;
    }

    // a pooled input is decoded in one micro-batch: one longer than it is refused, not cut
    const std::string long_doc(40, 'x');
    const reply       big = send(srv.port, "POST", "/rerank", json{ { "query", "q" }, { "documents", { "a", long_doc } } }.dump());
    EXPECT_EQ(big.status, 500) << big.body;
    EXPECT_NE(error_message(big).find("is too large to process. increase the physical batch size (current batch size: 32)"),
              std::string::npos)
        << big.body;
}

// ---- infill, slots and metrics on a generating model --------------------------------------------

TEST(server_infill, fim_model_completes_between_prefix_and_suffix) {
    server_process srv({ "-m", server_test_model_files().fim, "--port", "0", "-t", "2", "-c", "1024", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const reply r = send(srv.port, "POST", "/infill",
                         R"({"input_prefix":"def f(","input_suffix":"):","input_extra":[{"filename":"a.py","text":"x=1"}],)"
                         R"("n_predict":4,"temperature":0})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.j.contains("content"));
    // Exactly 4 tokens, so the model must not end early on this input. Temperature 0 makes the
    // answer repeatable and the check dependable.
    EXPECT_EQ(r.j["tokens_predicted"], 4);

    struct row {
        const char * body;
        const char * message;
    };
    // Each body breaks one rule and is otherwise complete, so the message can only come from that
    // rule. An empty object as "input_extra" is refused as well: it must be an array, even with
    // nothing in it.
    const row bad[] = {
        { R"({"input_suffix":"b"})", "\"input_prefix\" is required" },
        { R"({"input_prefix":"a"})", "\"input_suffix\" is required" },
        { R"({"input_prefix":"a","input_suffix":"b","prompt":1})", "\"prompt\" must be a string" },
        { R"({"input_prefix":"a","input_suffix":"b","input_extra":{}})",
          "\"input_extra\" must be an array of {\"filename\": string, \"text\": string}" },
        { R"({"input_prefix":"a","input_suffix":"b","input_extra":[{"filename":"f"}]})",
          "extra_context chunk must contain a \"text\" field with a string value" },
        { R"({"input_prefix":"a","input_suffix":"b","input_extra":[{"text":"t","filename":2}]})",
          "extra_context chunk's \"filename\" field must be a string" },
    };
    for (const row & b : bad) {
        const reply got = send(srv.port, "POST", "/infill", b.body);
        EXPECT_EQ(got.status, 400) << b.body;
        EXPECT_EQ(error_message(got), b.message) << b.body;
    }
}

TEST(server_slots, save_erase_restore_and_refusals) {
    // The process id keeps test programs running at the same time out of each other's files. The
    // slash at the end is needed, because the file name is appended to the directory directly.
    const std::string dir = testing::TempDir() + "slots-" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir);
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "2048", "-np", "2",
                         "--slot-save-path", dir, "--metrics" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const int p = srv.port;

    // id_slot ties the request to slot 0, the slot that the save, erase and restore calls below
    // name. Without it the server could choose slot 1. Temperature 0 lets the second answer be
    // compared with the first word for word.
    const json cmpl = { { "prompt", "hello there, slot" }, { "n_predict", 8 }, { "temperature", 0 }, { "id_slot", 0 } };
    const reply first = send(p, "POST", "/completion", cmpl.dump());
    ASSERT_EQ(first.status, 200) << first.body;

    const reply saved = send(p, "POST", "/slots/0?action=save", R"({"filename":"s0.bin"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_GT(saved.j["n_saved"].get<int>(), 0);
    EXPECT_GT(saved.j["n_written"].get<int>(), 0);
    EXPECT_TRUE(std::filesystem::exists(dir + "s0.bin"));

    // Erasing between save and restore is what gives the test its meaning: if the slot kept its
    // contents, the reuse seen at the end would prove nothing about the file. The number erased
    // must equal the number saved.
    const reply erased = send(p, "POST", "/slots/0?action=erase");
    ASSERT_EQ(erased.status, 200) << erased.body;
    EXPECT_EQ(erased.j["n_erased"], saved.j["n_saved"]);
    EXPECT_EQ(send(p, "POST", "/slots/0?action=erase").j["n_erased"], 0) << "an empty slot erases nothing";

    const reply restored = send(p, "POST", "/slots/0?action=restore", R"({"filename":"s0.bin"})");
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(restored.j["n_restored"], saved.j["n_saved"]);
    EXPECT_TRUE(restored.j["timings"].contains("restore_ms"));

    const reply again = send(p, "POST", "/completion", cmpl.dump());
    EXPECT_EQ(again.j["content"], first.j["content"]);
    EXPECT_EQ(again.j["tokens_cached"], first.j["tokens_cached"]);
    // Equal text alone would also come from computing the prompt again, so the count of reused
    // tokens is what shows that the restored state was used.
    EXPECT_GT(again.j["timings"]["cache_n"].get<int>(), 0) << "the restored prompt is reused";

    struct row {
        const char * path;
        const char * body;
        int          status;
        const char * message;
    };
    // The file names cover a parent directory, a path separator, two dots inside a name and a dot
    // at the end; slot ids cover too high, negative and not a number; actions cover wrong letter
    // case and none given. In the last row slot 1 exists, so the failure comes from the missing
    // file.
    const row bad[] = {
        { "/slots/0?action=save", R"({"filename":".."})", 400, "Invalid filename" },
        { "/slots/0?action=save", R"({"filename":"a/b"})", 400, "Invalid filename" },
        { "/slots/0?action=restore", R"({"filename":"../s0.bin"})", 400, "Invalid filename" },
        { "/slots/0?action=save", R"({"filename":"x..y"})", 400, "Invalid filename" },
        { "/slots/0?action=save", R"({"filename":"ends."})", 400, "Invalid filename" },
        { "/slots/99?action=erase", "", 400, "Invalid slot ID" },
        { "/slots/-1?action=erase", "", 400, "Invalid slot ID" },
        { "/slots/abc?action=erase", "", 400, "Invalid slot ID" },
        { "/slots/0?action=SAVE", R"({"filename":"x"})", 400, "Invalid action" },
        { "/slots/0", R"({"filename":"x"})", 400, "Invalid action" },
        { "/slots/1?action=restore", R"({"filename":"missing.bin"})", 400,
          "Unable to restore slot, no available space in KV cache or invalid slot save file" },
    };
    for (const row & r : bad) {
        SCOPED_TRACE(std::string(r.path) + " " + r.body);
        const reply got = send(p, "POST", r.path, r.body);
        EXPECT_EQ(got.status, r.status) << got.body;
        EXPECT_EQ(error_message(got), r.message);
    }
    EXPECT_FALSE(std::filesystem::exists(testing::TempDir() + "s0.bin.."));

    const reply slots = send(p, "GET", "/slots");
    ASSERT_EQ(slots.status, 200) << slots.body;
    EXPECT_EQ(slots.j.size(), 2u);
    EXPECT_EQ(send(p, "GET", "/slots?fail_on_no_slot=1").status, 200) << "idle slots are there";
    std::filesystem::remove_all(dir);
}

TEST(server_slots, fail_on_no_slot_while_every_slot_is_busy) {
    // A single slot, so one running request is enough to make the server fully busy. The context
    // of 8192 has room for the 4000 tokens requested below.
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "8192", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // Shared between the two threads, hence atomic. The generating thread sets started once output
    // arrives, and the test sets done to make that thread give up its request.
    std::atomic<bool> started{ false }, done{ false };
    std::thread       gen([&] {
        httplib::Client c = server_test_client(srv.port);
        // Ignoring the end token and asking for 4000 tokens keeps the slot occupied while the main
        // thread asks about it. Streaming is needed so that the first piece of output can signal
        // that work has begun.
        const json      body = { { "prompt", "busy" }, { "n_predict", 4000 }, { "stream", true }, { "ignore_eos", true } };
        httplib::Request req;
        req.method           = "POST";
        req.path             = "/completion";
        req.body             = body.dump();
        req.set_header("Content-Type", "application/json");
        req.content_receiver = [&](const char *, size_t, uint64_t, uint64_t) {
            started = true;
            // Returning false makes the client abort the transfer, so the thread ends soon after
            // done is set and does not wait for all 4000 tokens.
            return !done.load();
        };
        c.send(req);
    });
    // Waits at most 500 times 10 ms, about 5 seconds, for the first output. Asking earlier could
    // find the slot still idle and get a 200.
    for (int i = 0; i < 500 && !started; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(started);
    // The value is 0 and the answer is still a refusal: the parameter counts by being present, not
    // by what it is set to.
    const reply busy = send(srv.port, "GET", "/slots?fail_on_no_slot=0");
    // The flag has to be set before the join, or the join would wait for the whole generation. The
    // answer was fetched before that, while the slot was still busy.
    done = true;
    gen.join();
    EXPECT_EQ(busy.status, 503) << busy.body;
    EXPECT_EQ(error_message(busy), "no slot available");
}

TEST(server_metrics, prometheus_text_of_a_fresh_server) {
    // Taken before the server is launched, so it is a lower bound for the start time that the
    // server reports in a header further down.
    const long     t_launch = (long) std::time(nullptr);
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np", "1",
                         "--metrics" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const reply r = send(srv.port, "GET", "/metrics");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.find("Content-Type")->second, std::string("text/plain; version=0.0.4"));

    // what a Prometheus text parser accepts: HELP and TYPE comments, then "name value" samples
    static const std::regex help("# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+");
    static const std::regex type("# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge)");
    static const std::regex sample("([a-zA-Z_:][a-zA-Z0-9_:]*) ([-+]?[0-9.eE+-]+|[+-]Inf|NaN)");
    std::istringstream      in(r.body);
    std::string             line;
    int                     n_samples = 0;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, help) || std::regex_match(line, m, type)) {
            // rfind with position 0 can only match at the very start, so this tests for the
            // prefix. The first group is the metric's name in both patterns, so one check serves
            // HELP and TYPE lines.
            EXPECT_EQ(m[1].str().rfind("vombakit:", 0), 0u) << line;
            continue;
        }
        ASSERT_TRUE(std::regex_match(line, m, sample)) << line;
        const std::string value = m[2].str();
        char *            end   = nullptr;
        const double      v     = std::strtod(value.c_str(), &end);
        // strtod must use up the whole value. The pattern for samples is loose and would let
        // something like "1.2.3" through, and this catches it. A NaN passes both but fails the
        // comparison with 0.
        EXPECT_EQ(*end, '\0') << line;
        EXPECT_EQ(v, 0.0) << line << ": a fresh server has counted nothing";
        n_samples++;
    }
    EXPECT_EQ(n_samples, 11);
    // The text format wants each line ended, the last one included. The loop above cannot notice a
    // missing final newline, since getline returns the last line either way.
    EXPECT_EQ(r.body.back(), '\n');

    const long start = std::stol(r.headers.find("Process-Start-Time-Unix")->second);
    const long now   = (long) std::time(nullptr);
    EXPECT_LE(start, now);
    // The second of slack allows for the two programs rounding the clock to whole seconds
    // differently. A reading that counts from boot would be far below t_launch and fail.
    EXPECT_GE(start, t_launch - 1) << "Unix seconds of the start, not a monotonic reading";

    // after work, the rates stay finite
    ASSERT_EQ(send(srv.port, "POST", "/completion", R"({"prompt":"a","n_predict":2})").status, 200);
    const reply after = send(srv.port, "GET", "/metrics");
    EXPECT_EQ(after.body.find("inf"), std::string::npos) << after.body;
    // Two tokens were requested and this was the only completion, so the total is 2. The newline
    // is part of the search so that 20 or 2.5 would not match.
    EXPECT_NE(after.body.find("vombakit:tokens_predicted_total 2\n"), std::string::npos) << after.body;
}

TEST(server_props, snapshot_without_waking_a_sleeping_server) {
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "1024", "-np", "2",
                         "--sleep-idle-seconds", "1", "--temp", "0.25" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    // The server has to be asleep before the properties are requested, or the test would say
    // nothing about waking. It falls asleep after one idle second, so the log line is waited for
    // and no fixed delay is used.
    ASSERT_TRUE(srv.wait_log("entering sleeping state")) << srv.log();

    const reply r = send(srv.port, "GET", "/props");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.j.size(), 19u) << "no tool-use template: no chat_template_tool_use";
    EXPECT_TRUE(r.j["is_sleeping"].get<bool>());
    // Checked after the GET has been answered, so a wake-up caused by that request would show in
    // the log. The POST further down is the opposite case: it is refused with 501, yet the server
    // wakes for it.
    EXPECT_EQ(srv.settled_log().find("exiting sleeping state"), std::string::npos) << "the properties do not wake the model";
    EXPECT_EQ(r.j["total_slots"], 2);
    // Comes from --temp on the command line, which shows that the start options reach the reported
    // defaults and are readable while the server sleeps.
    EXPECT_NEAR(r.j["default_generation_settings"]["params"]["temperature"].get<double>(), 0.25, 1e-6);
    EXPECT_EQ(r.j["modalities"], json({ { "vision", false }, { "video", false }, { "audio", false } }));
    EXPECT_NE(r.j["chat_template"].get<std::string>().find("im_start"), std::string::npos);
    EXPECT_EQ(r.j["bos_token"], "<s>");
    EXPECT_FALSE(r.j["cors_proxy_enabled"].get<bool>());

    const reply p = send(srv.port, "POST", "/props", "{}");
    EXPECT_EQ(p.status, 501);
    EXPECT_EQ(error_message(p), "This server does not support changing global properties. Start it with `--props`");
    EXPECT_TRUE(srv.wait_log("exiting sleeping state")) << "a change request wakes it first";
}

// Text turned into ids and back is the text again: a SentencePiece vocabulary marks the word start of
// the first word with the space it adds, and that space is not part of the text.
TEST(server_detokenize, round_trip_on_sentencepiece_and_bpe) {
    struct row {
        std::string  model;
        const char * text;
        const char * why;
    };
    const row rows[] = {
        { server_test_model_files().spm, "Hello, world!", "SentencePiece: the added leading space goes again" },
        { server_test_model_files().spm, "two  spaces", "SentencePiece: inner spaces stay" },
        { server_test_model_files().chat, "Hello, world!", "byte-level BPE: no space added, none taken" },
        { server_test_model_files().chat, " leading space", "byte-level BPE: the text's own space stays" },
    };
    for (const row & r : rows) {
        SCOPED_TRACE(r.why);
        // A server per row, because the model is fixed at start. It ends with the row, so no two
        // of them are running at once.
        server_process s({ "-m", r.model, "--port", "0", "-t", "2", "-c", "256", "-np", "1" });
        ASSERT_TRUE(s.wait_listening()) << s.log();
        // add_special is left out, so the ids are those of the text alone. A beginning token among
        // them could turn up in the text that comes back and break the comparison.
        const reply t = send(s.port, "POST", "/tokenize", json{ { "content", r.text } }.dump());
        ASSERT_EQ(t.status, 200) << t.body;
        ASSERT_FALSE(t.j.at("tokens").empty());
        const reply d = send(s.port, "POST", "/detokenize", json{ { "tokens", t.j.at("tokens") } }.dump());
        ASSERT_EQ(d.status, 200) << d.body;
        // Compared with the exact input, spaces included. The SentencePiece rows fail if the added
        // space is left in, and the last row fails if a leading space is removed for every
        // vocabulary alike.
        EXPECT_EQ(d.j.at("content").get<std::string>(), r.text) << t.body;
    }
}
