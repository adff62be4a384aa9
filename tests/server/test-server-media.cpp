// Images in prompts through the real vomba-server started with a projector: OpenAI data URLs,
// Anthropic base64 blocks and native multimodal_data answer; hostile images are 400s; the prompt cache
// reuses an image only when its bytes are the same.

#include "server-fixture.h"
#include "server-model.h"
#include "tiny-projector.h"
#include "mtmd-helper.h"
#include "mtmd.h"
#include "server-outputs.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cmath>
#include <cstring>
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

// A status of 0 means that no answer came at all; j is then null.
struct reply {
    int  status = 0;
    json j;
};

// Without an answer the running test is marked as failed but goes on with status 0, so callers
// check the status before they index into j. A body that is not JSON becomes a discarded value and
// raises no exception.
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

// Looks for "error" before indexing, since reading a missing key of a const object is undefined.
// Without an error member the whole body is returned, so a failed search for a message runs over
// everything the server sent.
std::string error_message(const reply & r) {
    return r.j.is_object() && r.j.contains("error") ? r.j["error"].value("message", "") : r.j.dump();
}

// An RGB image made only from its size and seed: the same arguments give the same bytes, and
// another seed changes every colour value. Values grow by 7 and wrap at 256, so seed 5 starts 5,
// 12, 19.
std::vector<unsigned char> png(int w, int h, uint8_t seed) {
    std::vector<unsigned char> px((size_t) w * h * 3);
    for (size_t i = 0; i < px.size(); i++) {
        px[i] = (unsigned char) (seed + 7 * i);
    }
    std::vector<unsigned char> out;
    // The writer takes a plain function pointer, so the lambda cannot capture and reaches the
    // output vector through ctx. The row stride w * 3 means rows without padding.
    stbi_write_png_to_func([](void * ctx, void * data, int size) {
        auto * o = (std::vector<unsigned char> *) ctx;
        o->insert(o->end(), (unsigned char *) data, (unsigned char *) data + size);
    }, &out, w, h, 3, px.data(), w * 3);
    return out;
}

// The checksum PNG puts after each chunk, computed bit by bit with the reflected polynomial. It
// starts from all ones and inverts the result, as the format demands.
uint32_t crc32(const unsigned char * p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) {
            // 0 - (c & 1) is all ones when the lowest bit is set and zero otherwise, so the
            // polynomial is applied only for a set bit, without a branch.
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
        }
    }
    return ~c;
}

// A valid PNG header that claims w x h pixels over a tiny body.
std::vector<unsigned char> png_claiming(uint32_t w, uint32_t h) {
    // Starts from a real 2 x 2 image, so everything but the claimed size is well formed. PNG
    // numbers are big-endian, hence the highest byte first in put.
    std::vector<unsigned char> p = png(2, 2, 1);
    auto put = [&](size_t at, uint32_t v) {
        p[at] = (unsigned char) (v >> 24), p[at + 1] = (unsigned char) (v >> 16);
        p[at + 2] = (unsigned char) (v >> 8), p[at + 3] = (unsigned char) v;
    };
    // The signature takes 8 bytes, the chunk's length 4 and its type 4, so the width is at 16 and
    // the height at 20.
    put(16, w);
    put(20, h);
    // Must come after both sizes are written, since it covers them: 17 bytes from offset 12 are
    // the 4 of the chunk type and its 13 of data, and the checksum follows at 12 + 17 = 29. With a
    // stale value a decoder could refuse the file for its checksum and not for its size.
    put(29, crc32(p.data() + 12, 17));
    return p;
}

std::string b64(const std::vector<unsigned char> & bytes) {
    return base64_encode(bytes.data(), bytes.size());
}

// The text part comes first and the image second; the token count test relies on this when it
// removes the part at index 1. Arrays are spelled out with json::array because a braced list of
// pairs that begin with a string would turn into an object.
json chat_with_image(const std::string & data_url) {
    return { { "messages",
               json::array({ { { "role", "user" },
                               { "content", json::array({ { { "type", "text" }, { "text", "what is this" } },
                                                          { { "type", "image_url" }, { "image_url", { { "url", data_url } } } } }) } } }) },
             { "max_tokens", 4 },
             { "temperature", 0 } };
}

// One server for the whole suite, so the model and projector are loaded once. What a request
// leaves behind, such as a filled prompt cache, is still there for the next test, so a test must
// not count on a fresh server. Further tests of this fixture stand in a later namespace block.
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
    // Here the image travels as bare base64 with its media type in a separate member, not as a
    // data URL, and it stands before the text.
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
    // The marker shows where in the prompt string an image belongs. It is read from the running
    // server and not written out here, so the test holds whatever text the server uses.
    const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
    EXPECT_EQ(json::parse(props->body)["modalities"]["vision"], true);

    const std::string text = "describe " + marker + " in a few words";
    // Everything but the image is fixed, and temperature 0 makes the answers comparable, so
    // differences between runs come from the image or the cache.
    auto run = [&](const std::vector<unsigned char> & image) {
        const json body = { { "prompt", { { "prompt_string", text }, { "multimodal_data", json::array({ b64(image) }) } } },
                            { "n_predict", 2 },
                            { "cache_prompt", true },
                            { "temperature", 0 } };
        return post(srv->port, "/completion", body);
    };
    // Both images have the same size and so take the same number of embeddings. Only a comparison
    // of their content can tell them apart, which is the point of the third run.
    const auto a = png(24, 24, 5), b = png(24, 24, 6);
    const reply first = run(a);
    ASSERT_EQ(first.status, 200) << first.j.dump() << srv->log();
    const reply again = run(a);
    ASSERT_EQ(again.status, 200);
    // prompt_n counts what was evaluated and cache_n what was reused, so their sum is the full
    // prompt length whatever the cache did.
    const int n_prompt = again.j["timings"]["prompt_n"].get<int>() + again.j["timings"]["cache_n"].get<int>();
    // the same bytes: everything but the last token comes from the cache, the image included
    EXPECT_EQ(again.j["timings"]["cache_n"].get<int>(), n_prompt - 1) << again.j.dump();
    const reply other = run(b);
    ASSERT_EQ(other.status, 200);
    // other bytes: the cache stops where the image starts
    EXPECT_LT(other.j["timings"]["cache_n"].get<int>(), n_prompt - 1 - 4) << other.j.dump();
    EXPECT_EQ(again.j["content"], first.j["content"]) << "the cached image decodes the same";
}

// The message is a part of the error text that must occur, not the full text.
struct hostile_case {
    std::string  url;
    const char * message;
    const char * why;
};

TEST_F(server_media, hostile_images_are_client_errors) {
    std::vector<unsigned char> half = png(8, 8, 2);
    half.resize(half.size() / 2);
    // The cases fail at different stages. 8000 x 8000 is 64 million pixels, while 100000 x 3 is
    // only 300000, so that one has to be refused for its side and not for its area. The 64 equal
    // bytes are proper base64 but no image, whereas "!!!!" already fails in the base64 step.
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
    // Two images are sent, but the prompt string has at most one place for them, so images and
    // places cannot be paired and the request is refused as a whole.
    const json two_markers = { { "prompt", { { "prompt_string", "a <x> b" }, { "multimodal_data", json::array({ b64(png(4, 4, 1)), b64(png(4, 4, 2)) }) } } },
                               { "n_predict", 1 } };
    const reply r = post(srv->port, "/completion", two_markers);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r).find("Failed to tokenize prompt"), std::string::npos) << r.j.dump();
    // the server keeps answering
    EXPECT_EQ(post(srv->port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(png(8, 8, 4)))).status, 200);
}

TEST(server_media_without_projector, images_stay_a_clear_400) {
    // A server of its own, started without --mmproj; the shared one of the suite has a projector.
    server_process srv({ "-m", server_test_model_files().chat, "--port", "0", "-t", "2", "-c", "512", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    const reply r = post(srv.port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(png(8, 8, 1))));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r).find("image input is not supported"), std::string::npos) << r.j.dump();
    // "AAAA" is well-formed base64, so the refusal has to come from the missing projector and not
    // from the data. This route words its message differently from the chat route.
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
    // Works on a copy and removes the image part at index 1, so the two requests differ in the
    // image alone and the difference of their counts is what the image costs.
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
    // The route returns text only, so the image has to appear as its marker; a caller can send
    // this prompt on together with the image data.
    EXPECT_NE(tmpl.j["prompt"].get<std::string>().find(marker), std::string::npos) << "the prompt keeps the marker";
}

} // namespace

namespace {

// The status is the one expected for an embedding request with an image under this pooling.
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
        // Pooling is a start-up option, so each case runs its own server. Both start normally; the
        // difference shows only when an image is sent.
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
        // Has to hold before anything is read from the answer, because a refused request has an
        // error object where the embeddings would be.
        ASSERT_EQ(a.status, c.status) << a.j.dump();
        if (c.status != 200) {
            // The error must name the option that would work, so the user learns how to restart
            // the server.
            EXPECT_NE(error_message(a).find("--pooling last"), std::string::npos) << a.j.dump();
            continue;
        }
        const reply b = embed(2);
        ASSERT_EQ(b.status, 200) << b.j.dump();
        // The answer is an array with one item per input, and its "embedding" is a list of vectors
        // in turn, so the pooled vector is the first of that list.
        const json ea = a.j[0]["embedding"][0], eb = b.j[0]["embedding"][0];
        ASSERT_EQ(ea.size(), 64u) << a.j.dump();
        EXPECT_NE(ea, eb) << "another image, another embedding";
        // Compared for exact equality after another image was embedded in between, so nothing of
        // the second request may leak into the third.
        EXPECT_EQ(embed(1).j[0]["embedding"][0], ea) << "the same image again";
    }
}

} // namespace

namespace {

// A Qwen-VL-style pair: a text model with four position planes and a merger of 2 x 2 patch blocks.
// The prompt with its image through the multimodal helpers in this process, then n greedy tokens each
// decoded at the next position; n_tokens gets the prompt's token count. Empty on a failure.
std::vector<int32_t> greedy_after_media(const std::string & model, const std::string & proj, const std::string & marker,
                                        const std::string & text, const std::vector<unsigned char> & image, int n,
                                        bool mrope, size_t & n_tokens) {
    std::vector<int32_t> want;
    vomba_model *        m = vomba_model_load_from_file(model.c_str(), vomba_model_default_params());
    // An expectation followed by a return, because the ASSERT macros return without a value and
    // cannot be used in a function that returns one.
    EXPECT_NE(m, nullptr);
    if (m == nullptr) {
        return want;
    }
    mtmd_context_params mp = mtmd_context_params_default();
    // The servers compared with this function run with --no-mmproj-offload, so the projector is
    // kept off the GPU on both sides. The marker is the server's own, so the same text splits at
    // the same place.
    mp.use_gpu             = false;
    mp.media_marker        = marker.c_str();
    mtmd_context * mctx    = mtmd_init_from_file(proj.c_str(), m, &mp);
    EXPECT_NE(mctx, nullptr);
    if (mctx == nullptr) {
        vomba_model_free(m);
        return want;
    }
    EXPECT_EQ(mtmd_decode_use_mrope(mctx), mrope);
    mtmd_helper_media   media  = mtmd_helper_bitmap_init_from_buf(mctx, image.data(), image.size());
    mtmd_input_chunks * chunks = mtmd_input_chunks_init();
    mtmd_input_text     in{ text.c_str(), text.size(), true, true };
    const mtmd_bitmap * bitmaps[] = { media.bitmap };
    // Stays null if the image cannot be read or the prompt cannot be tokenized. Both failures then
    // end in the one report below, and the clean-up after it is reached in every case.
    vomba_context *     lctx      = nullptr;
    if (media.bitmap != nullptr && mtmd_tokenize(mctx, chunks, &in, bitmaps, 1) == 0) {
        n_tokens = mtmd_helper_get_n_tokens(chunks);
        if (mrope) {
            EXPECT_LT(mtmd_helper_get_n_pos(chunks), (int32_t) n_tokens) << "the image spans fewer positions than embeddings";
        }
        vomba_context_params cp = vomba_context_default_params();
        cp.n_ctx                = 512;
        lctx                    = vomba_init_from_model(m, cp);
    }
    vomba_pos n_past = 0;
    // n_past receives the position that follows the prompt. It must not be replaced by n_tokens:
    // under mrope the image takes fewer positions than embeddings, and tokens would then be
    // decoded too far on.
    if (lctx != nullptr && mtmd_helper_eval_chunks(mctx, lctx, chunks, 0, 0, 64, true, &n_past) == 0) {
        const int32_t n_vocab = vomba_vocab_n_tokens(vomba_model_get_vocab(m));
        // A batch with room for one token, filled anew in each step and freed once after the loop.
        vomba_batch   one     = vomba_batch_init(1, 0, 1);
        for (int step = 0; step < n; step++) {
            const float * l    = vomba_get_logits_ith(lctx, -1);
            int32_t       best = 0;
            // Starts from token 0 and replaces it only for a strictly greater value, so on a tie
            // the lowest id wins.
            for (int32_t v = 1; v < n_vocab; v++) {
                if (l[v] > l[best]) {
                    best = v;
                }
            }
            want.push_back(best);
            one.n_tokens     = 1;
            one.token[0]     = best;
            // Uses the current position and then moves on, so each token stands directly after the
            // one before it.
            one.pos[0]       = n_past++;
            one.n_seq_id[0]  = 1;
            one.seq_id[0][0] = 0;
            // Asks for the logits of this token, which the next step reads. For n = 4 there are
            // four decodes, and the logits of the last one are not used.
            one.logits[0]    = 1;
            if (vomba_decode(lctx, one) != 0) {
                ADD_FAILURE() << "decode failed at step " << step;
                // An empty result is the sign of failure for the caller, so tokens found before
                // the error are thrown away and a shortened list is never compared.
                want.clear();
                break;
            }
        }
        vomba_batch_free(one);
    } else {
        ADD_FAILURE() << "the prompt with its image did not evaluate";
    }
    // The contexts were made from the model, so they are freed before it.
    vomba_free(lctx);
    mtmd_input_chunks_free(chunks);
    mtmd_bitmap_free(media.bitmap);
    mtmd_free(mctx);
    vomba_model_free(m);
    return want;
}

// The image's grid shares one start position, so the text after it starts fewer positions on than
// the image has embeddings. The server's greedy tokens equal the multimodal helpers' decode of the
// same prompt in this process, afresh and with the image from the cache.
TEST(server_media_qwen_vl, completion_with_an_image_at_multi_section_positions) {
    // The process id in the file names keeps test runs at the same time from overwriting each
    // other's models.
    const std::string tag   = std::to_string(getpid());
    const std::string model = testing::TempDir() + "server-qwen-vl-" + tag + ".vorf";
    const std::string proj  = testing::TempDir() + "server-qwen-vl-mmproj-" + tag + ".vorf";
    tiny_model_spec   spec  = tiny_model_spec_reference(ZARN_TYPE_F32, "qwen2vl");
    spec.opt.rope_type      = 8;
    spec.opt.qkv_bias       = true;
    const int32_t sections[4] = { 3, 3, 2, 0 }; // heads of 16 values: 8 pairs
    for (int k = 0; k < 4; k++) {
        spec.opt.rope_sections[k] = sections[k];
    }
    ASSERT_TRUE(server_model_write(model, spec));
    tiny_projector_spec ps;
    ps.proj     = "qwen2vl_merger";
    // The projector's output takes the place of token embeddings, so its width must equal that of
    // the text model.
    ps.n_mmproj = spec.n_embd;
    ASSERT_TRUE(tiny_projector(ps).write(proj));
    server_process srv({ "-m", model, "--mmproj", proj, "--no-mmproj-offload", "--port", "0", "-t", "2", "-c", "2048",
                         "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();

    httplib::Client   c      = server_test_client(srv.port);
    auto              props  = c.Get("/props");
    ASSERT_TRUE(props);
    const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
    const std::string text   = "describe " + marker + " in a few words";
    // 64 x 32 pixels: a grid wider than tall
    const std::vector<unsigned char> image = png(64, 32, 4);
    // ignore_eos keeps the server going for all four tokens even if an end token is the best
    // choice, just as the local loop does not stop at one. return_tokens gives ids to compare,
    // which is stricter than comparing text.
    auto ask = [&](bool cache) {
        const json body = { { "prompt", { { "prompt_string", text }, { "multimodal_data", json::array({ b64(image) }) } } },
                            { "n_predict", 4 }, { "temperature", 0 }, { "return_tokens", true }, { "ignore_eos", true },
                            { "cache_prompt", cache } };
        return post(srv.port, "/completion", body);
    };

    // the same prompt in this process
    size_t                     n_tokens = 0;
    // Needs the two model files, so it runs before they are removed. By then the server listens
    // and the local run has returned, so both have loaded what they need.
    const std::vector<int32_t> want     = greedy_after_media(model, proj, marker, text, image, 4, true, n_tokens);
    ASSERT_FALSE(want.empty());
    std::remove(model.c_str());
    std::remove(proj.c_str());

    struct run_case {
        bool         cache;
        const char * why;
    };
    // The order is part of the test: the first run asks for no reuse, and the last can rely on the
    // one before it having gone through with the cache on.
    const run_case runs[] = {
        { false, "afresh: text after the image starts at the image's start plus its longer side" },
        { true, "first with the cache on" },
        { true, "the image and the text before the last token come from the cache" },
    };
    for (const run_case & rc : runs) {
        SCOPED_TRACE(rc.why);
        const reply r = ask(rc.cache);
        ASSERT_EQ(r.status, 200) << r.j.dump() << srv.log();
        // The split between evaluated and reused tokens may differ from run to run, but the sum
        // must equal the count from the local tokenization.
        EXPECT_EQ(r.j["timings"]["prompt_n"].get<int>() + r.j["timings"]["cache_n"].get<int>(), (int) n_tokens);
        // A missing "tokens" member gives an empty list, which cannot equal want, as that was
        // checked not to be empty.
        EXPECT_EQ(r.j.value("tokens", std::vector<int32_t>()), want) << r.j.dump();
    }
    const reply cached = ask(true);
    // All but one token are reused: the last must be evaluated again, since its logits are needed
    // to choose the first new token.
    EXPECT_EQ(cached.j["timings"]["cache_n"].get<int>(), (int) n_tokens - 1) << cached.j.dump();
}

// The function changes a reference spec already made for arch, so a case needs only the
// architecture's name and its adjustments.
struct gemma_pair_case {
    const char * arch;
    void (*spec)(tiny_model_spec &);
    const char * why;
};

const gemma_pair_case k_gemma_pair_cases[] = {
    { "gemma4", tiny_model_spec_gemma4, "the Gemma 4 text model with window and full layers" },
    { "gemma3", tiny_model_spec_gemma3, "a Gemma 3 text model with the same projector" },
};

// Gemma-style pairs: a gemma4 or gemma3 text model with a gemma4v projector. The image's embeddings are
// decoded with attention among themselves both ways; the server's greedy tokens equal the helpers' decode
// of the same prompt here, and a chat request with the image as a data URL answers.
TEST(server_media_gemma_vision, chat_and_completion_with_an_image) {
    // Every pair gets its own files, server and local run. The architecture is part of the file
    // names, as both pairs run in the same process and would otherwise share them.
    for (const gemma_pair_case & gc : k_gemma_pair_cases) {
        SCOPED_TRACE(gc.why);
        const std::string tag   = std::to_string(getpid()) + "-" + gc.arch;
        const std::string model = testing::TempDir() + "server-gemma-v-" + tag + ".vorf";
        const std::string proj  = testing::TempDir() + "server-gemma-v-mmproj-" + tag + ".vorf";
        tiny_model_spec   spec  = tiny_model_spec_reference(ZARN_TYPE_F32, gc.arch);
        // Has to run before the model is written and before n_embd is read for the projector,
        // because it may change the spec.
        gc.spec(spec);
        ASSERT_TRUE(server_model_write(model, spec));
        tiny_projector_spec ps;
        ps.proj     = "gemma4v";
        ps.n_merge  = 3;
        ps.n_mmproj = spec.n_embd;
        ASSERT_TRUE(tiny_projector(ps).write(proj));
        server_process srv({ "-m", model, "--mmproj", proj, "--no-mmproj-offload", "--port", "0", "-t", "2", "-c",
                             "2048", "-np", "1" });
        ASSERT_TRUE(srv.wait_listening()) << srv.log();

        httplib::Client c     = server_test_client(srv.port);
        auto            props = c.Get("/props");
        ASSERT_TRUE(props);
        const std::string marker = json::parse(props->body)["media_marker"].get<std::string>();
        const std::string text   = "describe " + marker + " please";
        // 150 x 170 pixels, resized to a whole number of 24-pixel blocks within the 40 to 280 token budget
        const std::vector<unsigned char> image = png(150, 170, 8);
        size_t                     n_tokens = 0;
        // Passing false makes the helper expect ordinary positions, and it skips the check that
        // the image spans fewer positions than embeddings.
        const std::vector<int32_t> want     = greedy_after_media(model, proj, marker, text, image, 4, false, n_tokens);
        ASSERT_FALSE(want.empty());
        std::remove(model.c_str());
        std::remove(proj.c_str());

        const json  body = { { "prompt", { { "prompt_string", text }, { "multimodal_data", json::array({ b64(image) }) } } },
                             { "n_predict", 4 }, { "temperature", 0 }, { "return_tokens", true }, { "ignore_eos", true },
                             { "cache_prompt", false } };
        const reply r    = post(srv.port, "/completion", body);
        ASSERT_EQ(r.status, 200) << r.j.dump() << srv.log();
        // With the cache off nothing is reused, so prompt_n alone must be the whole prompt, image
        // included.
        EXPECT_EQ(r.j["timings"]["prompt_n"].get<int>(), (int) n_tokens);
        EXPECT_EQ(r.j.value("tokens", std::vector<int32_t>()), want) << r.j.dump();

        // The chat template puts other text around the image, so the tokens cannot be compared
        // with the local run. Only the shape of the answer and its size are checked.
        const reply chat = post(srv.port, "/v1/chat/completions", chat_with_image("data:image/png;base64," + b64(image)));
        ASSERT_EQ(chat.status, 200) << chat.j.dump() << srv.log();
        EXPECT_TRUE(chat.j["choices"][0]["message"].contains("content"));
        // at least the 40 image embeddings the budget's minimum gives
        EXPECT_GE(chat.j["usage"]["prompt_tokens"].get<int>(), 40);
    }
}

} // namespace

namespace {

// A 16-bit mono PCM WAV of the samples at rate.
std::vector<unsigned char> wav(const std::vector<float> & x, uint32_t rate) {
    std::vector<unsigned char> w;
    // WAV numbers are little-endian, so both helpers write the lowest byte first.
    auto put4 = [&](uint32_t v) { for (int i = 0; i < 4; i++) w.push_back((unsigned char) (v >> (8 * i))); };
    auto put2 = [&](uint16_t v) { w.push_back((unsigned char) v), w.push_back((unsigned char) (v >> 8)); };
    const uint32_t bytes = (uint32_t) x.size() * 2;
    w.insert(w.end(), { 'R', 'I', 'F', 'F' });
    // The RIFF size leaves out the first 8 bytes: the header is 44 bytes long, so 44 - 8 = 36 plus
    // the samples.
    put4(36 + bytes);
    w.insert(w.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    // The format chunk has 16 bytes: PCM, one channel, the rate, bytes per second, bytes per frame
    // and bits per sample. With one channel of 2 bytes a frame is 2 bytes and a second is rate *
    // 2, so more channels would change several of these.
    put4(16), put2(1), put2(1), put4(rate), put4(rate * 2), put2(2), put2(16);
    w.insert(w.end(), { 'd', 'a', 't', 'a' });
    put4(bytes);
    for (float v : x) {
        // Samples must lie within -1 and 1, or the conversion to 16 bits does not keep their
        // value. 0.3 becomes 9830; a negative sample goes through int16_t first so that its two's
        // complement bits are what is written.
        put2((uint16_t) (int16_t) std::lround(v * 32767.0f));
    }
    return w;
}

// A 440 Hz sine of n samples, n / rate seconds long: 4000 samples at 8000 Hz last half a second.
// The peak of 0.3 stays well inside the range wav can store.
std::vector<float> tone(size_t n, uint32_t rate) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; i++) {
        x[i] = 0.3f * (float) std::sin(2 * M_PI * 440.0 * (double) i / rate);
    }
    return x;
}

// The audio goes in as bare base64 and the format as a separate label. The label is only passed
// on, so a test can send bytes that do not match it.
json chat_with_audio(const std::vector<unsigned char> & file, const char * format) {
    return { { "messages",
               json::array({ { { "role", "user" },
                               { "content", json::array({ { { "type", "text" }, { "text", "what is said" } },
                                                          { { "type", "input_audio" },
                                                            { "input_audio", { { "data", b64(file) }, { "format", format } } } } }) } } }) },
             { "max_tokens", 3 },
             { "temperature", 0 } };
}

// Set up like the image suite, but with the audio projector. The server is shared by the tests of
// this suite, so the broken files are sent to the same process that answers the valid ones.
class server_media_audio : public ::testing::Test {
  protected:
    static server_process * srv;
    static void SetUpTestSuite() {
        srv = new server_process({ "-m", server_test_model_files().chat, "--mmproj", server_test_model_files().mmproj_audio,
                                   "--no-mmproj-offload", "--port", "0", "-t", "2", "-c", "2048", "-np", "1" });
        ASSERT_TRUE(srv->wait_listening()) << srv->log();
    }
    static void TearDownTestSuite() {
        delete srv;
        srv = nullptr;
    }
};
server_process * server_media_audio::srv = nullptr;

TEST_F(server_media_audio, chat_input_audio_answers) {
    httplib::Client c     = server_test_client(srv->port);
    auto            props = c.Get("/props");
    ASSERT_TRUE(props);
    EXPECT_EQ(json::parse(props->body)["modalities"]["audio"], true);
    // 8 kHz is resampled to the encoder's 16 kHz; the clip pads to two 30 s segments of 750 embeddings
    const reply r = post(srv->port, "/v1/chat/completions", chat_with_audio(wav(tone(4000, 8000), 8000), "wav"));
    ASSERT_EQ(r.status, 200) << r.j.dump() << srv->log();
    EXPECT_TRUE(r.j["choices"][0]["message"].contains("content"));
    // Two segments of 750 make 1500, although the clip lasts only half a second: the cost comes
    // from the padding, not from the length of the sound.
    EXPECT_GE(r.j["usage"]["prompt_tokens"].get<int>(), 1500);
}

TEST_F(server_media_audio, transcription_route_takes_a_multipart_upload) {
    httplib::Client                   c = server_test_client(srv->port);
    const std::vector<unsigned char>  f = wav(tone(16000, 16000), 16000);
    // The first entry carries a file name and a content type, which makes it a file; the others
    // are plain form fields, so numbers arrive as text. The string is built from iterators, which
    // keeps the zero bytes in the audio.
    httplib::MultipartFormDataItems   items = {
        { "file", std::string(f.begin(), f.end()), "clip.wav", "audio/wav" },
        { "model", "tiny", "", "" },
        { "max_tokens", "3", "", "" },
        { "temperature", "0", "", "" },
    };
    auto res = c.Post("/v1/audio/transcriptions", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body << srv->log();
    const json j = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res->body;
    EXPECT_TRUE(j.contains("text")) << res->body;

    // A well-formed form that lacks only the file must be answered with a message about the file,
    // not with a server error.
    httplib::MultipartFormDataItems none = { { "model", "tiny", "", "" } };
    auto missing = c.Post("/v1/audio/transcriptions", none);
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 400);
    EXPECT_NE(missing->body.find("No input file found for transcription"), std::string::npos) << missing->body;
}

struct audio_hostile_case {
    std::vector<unsigned char> file;
    const char *               why;
};

TEST_F(server_media_audio, broken_audio_is_a_client_error) {
    std::vector<unsigned char> junk = wav(tone(64, 16000), 16000);
    // The file starts with "RIFF", a size and "WAVE", 4 bytes each, so offset 12 is the name of
    // the format chunk. Only the name changes, so a reader can step over the chunk but never
    // learns the sample format.
    memcpy(junk.data() + 12, "junk", 4);
    std::vector<unsigned char> huge = wav(tone(64, 16000), 16000);
    huge[40] = huge[41] = huge[42] = huge[43] = 0xFF; // a data chunk claiming 4 GiB over 128 bytes
    // The first file is a complete header of 44 bytes with a data length of zero. The FLAC
    // announces a first block of 34 bytes but holds only 6. All are sent with the label "wav",
    // whatever they contain.
    const audio_hostile_case cases[] = {
        { wav({}, 16000), "a WAV without samples" },
        { junk, "RIFF/WAVE without a format chunk" },
        { std::vector<unsigned char>{ 'f', 'L', 'a', 'C', 0, 0, 0, 34, 1, 2, 3, 4, 5, 6 }, "a FLAC cut in its header" },
    };
    for (const audio_hostile_case & c : cases) {
        SCOPED_TRACE(c.why);
        const reply r = post(srv->port, "/v1/chat/completions", chat_with_audio(c.file, "wav"));
        EXPECT_EQ(r.status, 400) << r.j.dump();
    }
    // a header's length is only a claim: what the file holds is read
    EXPECT_EQ(post(srv->port, "/v1/chat/completions", chat_with_audio(huge, "wav")).status, 200);
}

// A conformer encoder (lfm2a) behind both audio routes: one segment for the whole clip, 8 frames a token.
TEST(server_media_conformer_audio, transcribes_and_answers_input_audio) {
    server_process srv({ "-m", server_test_model_files().chat, "--mmproj", server_test_model_files().mmproj_conformer,
                         "--no-mmproj-offload", "--port", "0", "-t", "2", "-c", "1024", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client                  c = server_test_client(srv.port);
    const std::vector<unsigned char> f = wav(tone(16000, 16000), 16000);
    httplib::MultipartFormDataItems  items = {
        { "file", std::string(f.begin(), f.end()), "clip.wav", "audio/wav" },
        { "model", "tiny", "", "" },
        { "max_tokens", "3", "", "" },
        { "temperature", "0", "", "" },
    };
    auto res = c.Post("/v1/audio/transcriptions", items);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body << srv.log();
    const json j = json::parse(res->body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << res->body;
    EXPECT_TRUE(j.contains("text")) << res->body;

    // 1 s at 16 kHz: 101 frames, 13 embeddings after three halvings, not a padded 30 s segment
    const reply r = post(srv.port, "/v1/chat/completions", chat_with_audio(f, "wav"));
    ASSERT_EQ(r.status, 200) << r.j.dump() << srv.log();
    EXPECT_TRUE(r.j["choices"][0]["message"].contains("content"));
    // Each halving rounds up: 101 frames become 51, then 26, then 13. The upper bound leaves room
    // for the question and the chat template, yet it is far below the 750 embeddings that one
    // padded segment costs in the other audio suite.
    const int prompt = r.j["usage"]["prompt_tokens"].get<int>();
    EXPECT_GE(prompt, 13);
    EXPECT_LT(prompt, 200);
}

TEST(server_media_audio_without_projector, transcription_is_not_supported) {
    // This server does have a projector, but one for images, so the test shows that audio needs
    // more than any projector being loaded.
    server_process srv({ "-m", server_test_model_files().chat, "--mmproj", server_test_model_files().mmproj,
                         "--no-mmproj-offload", "--port", "0", "-t", "2", "-c", "512", "-np", "1" });
    ASSERT_TRUE(srv.wait_listening()) << srv.log();
    httplib::Client                 c     = server_test_client(srv.port);
    // Four bytes are no usable WAV file, so the expected 501 has to be decided by what the model
    // supports and not by reading the upload.
    httplib::MultipartFormDataItems items = { { "file", "RIFF", "clip.wav", "audio/wav" } };
    auto                            res   = c.Post("/v1/audio/transcriptions", items);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 501) << res->body;
    // Here the audio is valid. The chat route exists for this model and only the content part is
    // unsuitable, so it answers 400, where the transcription route as a whole answers 501.
    const reply r = post(srv.port, "/v1/chat/completions", chat_with_audio(wav(tone(100, 16000), 16000), "wav"));
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(error_message(r).find("audio input is not supported"), std::string::npos) << r.j.dump();
}

} // namespace
