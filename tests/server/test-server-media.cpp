// Images in prompts through the real vomba-server started with a projector: OpenAI data URLs,
// Anthropic base64 blocks and native multimodal_data answer; hostile images are 400s; the prompt cache
// reuses an image only when its bytes are the same.

#include "server-fixture.h"
#include "server-outputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

using json = nlohmann::ordered_json;

struct reply {
    int  status = 0;
    json j;
};

reply post(int port, const std::string & path, const json & body) {
    httplib::Client c = server_test_client(port);
    httplib::Result r = c.Post(path, body.dump(), "application/json");
    reply           out;
    if (!r) {
        ADD_FAILURE() << "POST " << path << ": no answer";
        return out;
    }
    out.status = r->status;
    out.j      = json::parse(r->body, nullptr, false);
    return out;
}

std::string error_message(const reply & r) {
    return r.j.is_object() && r.j.contains("error") ? r.j["error"].value("message", "") : r.j.dump();
}

std::vector<unsigned char> png(int w, int h, uint8_t seed) {
    std::vector<unsigned char> px((size_t) w * h * 3);
    for (size_t i = 0; i < px.size(); i++) {
        px[i] = (unsigned char) (seed + 7 * i);
    }
    std::vector<unsigned char> out;
    stbi_write_png_to_func([](void * ctx, void * data, int size) {
        auto * o = (std::vector<unsigned char> *) ctx;
        o->insert(o->end(), (unsigned char *) data, (unsigned char *) data + size);
    }, &out, w, h, 3, px.data(), w * 3);
    return out;
}

uint32_t crc32(const unsigned char * p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) {
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// A valid PNG header that claims w x h pixels over a tiny body.
std::vector<unsigned char> png_claiming(uint32_t w, uint32_t h) {
    std::vector<unsigned char> p = png(2, 2, 1);
    auto put = [&](size_t at, uint32_t v) {
        p[at] = (unsigned char) (v >> 24), p[at + 1] = (unsigned char) (v >> 16);
        p[at + 2] = (unsigned char) (v >> 8), p[at + 3] = (unsigned char) v;
    };
    put(16, w);
    put(20, h);
    put(29, crc32(p.data() + 12, 17));
    return p;
}

std::string b64(const std::vector<unsigned char> & bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

json chat_with_image(const std::string & data_url) {
    return { { "messages",
               json::array({ { { "role", "user" },
                               { "content", json::array({ { { "type", "text" }, { "text", "what is this" } },
                                                          { { "type", "image_url" }, { "image_url", { { "url", data_url } } } } }) } } }) },
             { "max_tokens", 4 },
             { "temperature", 0 } };
}

class server_media : public ::testing::Test {
  protected:
    static server_process * srv;
    static void SetUpTestSuite() {
        srv = new server_process({ "-m", server_test_model_files().chat, "--mmproj", server_test_model_files().mmproj,
                                   "--no-mmproj-offload", "--port", "0", "-t", "2", "-c", "2048", "-np", "1" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
};
server_process * server_media::srv = nullptr;

TEST_F(server_media, openai_data_url_png_answers) {
    const reply r = post(srv->port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(png(40, 30, 3))));
    ASSERT_EQ(r.status, 200) << r.j.dump() << srv->log();
    EXPECT_TRUE(r.j["choices"][0]["message"].contains("content"));
    // the image's four embeddings are counted as prompt tokens
    EXPECT_GE(r.j["usage"]["prompt_tokens"].get<int>(), 4 + 10);
}

TEST_F(server_media, anthropic_base64_image_answers) {
    const json body = {
        { "model", "x" },
        { "max_tokens", 4 },
        { "messages",
          json::array({ { { "role", "user" },
                          { "content", json::array({ { { "type", "image" },
                                                       { "source", { { "type", "base64" }, { "media_type", "image/png" },
                                                                     { "data", b64(png(16, 16, 9)) } } } },
                                                     { { "type", "text" }, { "text", "describe" } } }) } } }) },
    };
    const reply r = post(srv->port, "/v1/messages", body);
    ASSERT_EQ(r.status, 200) << r.j.dump() << srv->log();
    EXPECT_EQ(r.j["type"], "message");
}

TEST_F(server_media, native_multimodal_data_and_the_prompt_cache) {
    httplib::Client   c      = server_test_client(srv->port);
    auto              props  = c.Get("/props");
    ASSERT_TRUE(props);
    const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
    EXPECT_EQ(json::parse(props->body)["modalities"]["vision"], true);

    const std::string text = "describe " + marker + " in a few words";
    auto run = [&](const std::vector<unsigned char> & image) {
        const json body = { { "prompt", { { "prompt_string", text }, { "multimodal_data", json::array({ b64(image) }) } } },
                            { "n_predict", 2 },
                            { "cache_prompt", true },
                            { "temperature", 0 } };
        return post(srv->port, "/completion", body);
    };
    const auto a = png(24, 24, 5), b = png(24, 24, 6);
    const reply first = run(a);
    ASSERT_EQ(first.status, 200) << first.j.dump() << srv->log();
    const reply again = run(a);
    ASSERT_EQ(again.status, 200);
    const int n_prompt = again.j["timings"]["prompt_n"].get<int>() + again.j["timings"]["cache_n"].get<int>();
    // the same bytes: everything but the last token comes from the cache, the image included
    EXPECT_EQ(again.j["timings"]["cache_n"].get<int>(), n_prompt - 1) << again.j.dump();
    const reply other = run(b);
    ASSERT_EQ(other.status, 200);
    // other bytes: the cache stops where the image starts
    EXPECT_LT(other.j["timings"]["cache_n"].get<int>(), n_prompt - 1 - 4) << other.j.dump();
    EXPECT_EQ(again.j["content"], first.j["content"]) << "the cached image decodes the same";
}

struct hostile_case {
    std::string  url;
    const char * message;
    const char * why;
};

TEST_F(server_media, hostile_images_are_client_errors) {
    std::vector<unsigned char> half = png(8, 8, 2);
    half.resize(half.size() / 2);
    const hostile_case cases[] = {
        { "data:image/png;base64," + b64(png_claiming(8000, 8000)), "Failed to load image", "64 megapixels claimed by the header" },
        { "data:image/png;base64," + b64(png_claiming(100000, 3)), "Failed to load image", "a side past the bound" },
        { "data:image/png;base64," + b64(half), "Failed to load image", "a PNG cut in half" },
        { "data:image/png;base64," + b64(std::vector<unsigned char>(64, 0x41)), "Failed to load image", "no image at all" },
        { "data:image/png;base64,!!!!", "Invalid base64", "not base64" },
    };
    for (const hostile_case & c : cases) {
        SCOPED_TRACE(c.why);
        const reply r = post(srv->port, "/v1/chat/completions", chat_with_image(c.url));
        EXPECT_EQ(r.status, 400) << r.j.dump();
        EXPECT_NE(error_message(r).find(c.message), std::string::npos) << r.j.dump();
    }
    const json two_markers = { { "prompt", { { "prompt_string", "a <x> b" }, { "multimodal_data", json::array({ b64(png(4, 4, 1)), b64(png(4, 4, 2)) }) } } },
                               { "n_predict", 1 } };
    const reply r = post(srv->port, "/completion", two_markers);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r).find("Failed to tokenize prompt"), std::string::npos) << r.j.dump();
    // the server keeps answering
    EXPECT_EQ(post(srv->port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(png(8, 8, 4)))).status, 200);
}

TEST(server_media_without_projector, images_stay_a_clear_400) {
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const reply r = post(srv.port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(png(8, 8, 1))));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r).find("image input is not supported"), std::string::npos) << r.j.dump();
    const json native = { { "prompt", { { "prompt_string", "x" }, { "multimodal_data", json::array({ "AAAA" }) } } }, { "n_predict", 1 } };
    const reply n = post(srv.port, "/completion", native);
    EXPECT_EQ(n.status, 400);
    EXPECT_NE(error_message(n).find("model does not support multimodal"), std::string::npos) << n.j.dump();
}

} // namespace

namespace {

TEST_F(server_media, token_counts_and_templates_take_images) {
    const json  chat  = chat_with_image("data:image/png;base64," + b64(png(12, 12, 7)));
    const reply count = post(srv->port, "/v1/chat/completions/input_tokens", chat);
    ASSERT_EQ(count.status, 200) << count.j.dump();
    json text_only = chat;
    text_only["messages"][0]["content"].erase(1);
    const reply base = post(srv->port, "/v1/chat/completions/input_tokens", text_only);
    ASSERT_EQ(base.status, 200) << base.j.dump();
    // the image adds its four embeddings and whatever the marker's surroundings tokenize to
    EXPECT_GE(count.j["input_tokens"].get<int>(), base.j["input_tokens"].get<int>() + 4);
    const reply tmpl = post(srv->port, "/apply-template", chat);
    ASSERT_EQ(tmpl.status, 200) << tmpl.j.dump();
    httplib::Client c      = server_test_client(srv->port);
    auto            props  = c.Get("/props");
    const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
    EXPECT_NE(tmpl.j["prompt"].get<std::string>().find(marker), std::string::npos) << "the prompt keeps the marker";
}

} // namespace

namespace {

struct embd_case {
    const char * pooling;
    int          status;
    const char * why;
};

TEST(server_media_embeddings, images_embed_with_last_token_pooling) {
    const embd_case cases[] = {
        { "last", 200, "the image is decoded apart, the last text token carries the embedding" },
        { "mean", 400, "a mean over one batch cannot take an image decoded apart" },
    };
    for (const embd_case & c : cases) {
        SCOPED_TRACE(c.why);
        server_process srv({ "-m", server_test_model_files().chat, "--mmproj", server_test_model_files().mmproj,
                             "--no-mmproj-offload", "--embeddings", "--pooling", c.pooling, "--port", "0", "-t", "2", "-c",
                             "512", "-np", "1" });
        ASSERT_TRUE(srv.wait_listening()) << srv.log();
        httplib::Client   cl     = server_test_client(srv.port);
        auto              props  = cl.Get("/props");
        ASSERT_TRUE(props);
        const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
        auto embed = [&](uint8_t seed) {
            const json body = { { "content", { { "prompt_string", "look " + marker + " here" },
                                               { "multimodal_data", json::array({ b64(png(20, 20, seed)) }) } } } };
            return post(srv.port, "/embeddings", body);
        };
        const reply a = embed(1);
        ASSERT_EQ(a.status, c.status) << a.j.dump();
        if (c.status != 200) {
            EXPECT_NE(error_message(a).find("--pooling last"), std::string::npos) << a.j.dump();
            continue;
        }
        const reply b = embed(2);
        ASSERT_EQ(b.status, 200) << b.j.dump();
        const json ea = a.j[0]["embedding"][0], eb = b.j[0]["embedding"][0];
        ASSERT_EQ(ea.size(), 64u) << a.j.dump();
        EXPECT_NE(ea, eb) << "another image, another embedding";
        EXPECT_EQ(embed(1).j[0]["embedding"][0], ea) << "the same image again";
    }
}

} // namespace
