// Media files from memory: images decoded to RGB with their SHA-256 id, audio told apart by its first
// bytes, and hostile files (oversized headers, broken data, formats not taken) refused before any
// large allocation.

#include "mtmd-helper.h"
#include "mtmd-impl.h"
#include "tiny-projector.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace {

// Builds small files in memory, hands them to the mtmd helper and compares the bitmaps, ids and
// log text that come back. The byte buffers come from encode_png, whose pixel bytes count up from
// fill and wrap at 256; png_claiming patches such a PNG and reseals it with crc32. Each test first
// sets up a media_ctx, which writes a projector file and loads it, and the tests free the bitmaps
// they receive. Log text is caught by a callback that is installed just before a call and removed
// right after it.
std::vector<unsigned char> encode_png(int w, int h, int comp, uint8_t fill) {
    std::vector<unsigned char> px((size_t) w * h * comp, fill);
    for (size_t i = 0; i < px.size(); i++) {
        px[i] = (unsigned char) (fill + i);
    }
    std::vector<unsigned char> out;
    stbi_write_png_to_func([](void * ctx, void * data, int size) {
        auto * o = (std::vector<unsigned char> *) ctx;
        o->insert(o->end(), (unsigned char *) data, (unsigned char *) data + size);
    }, &out, w, h, comp, px.data(), w * comp);
    return out;
}

// The CRC that PNG chunks carry, worked out bit by bit from the low end. The factor 0u - (c & 1u)
// is all ones when the lowest bit is set and zero otherwise, so the polynomial is applied without
// a branch.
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

// A PNG whose header claims w x h pixels, its IHDR checksum fixed, and no image data after it.
std::vector<unsigned char> png_claiming(uint32_t w, uint32_t h) {
    // The chunks after the header stay those of the 2 x 2 picture; only the claimed size and the
    // checksum change.
    std::vector<unsigned char> png = encode_png(2, 2, 3, 10);
    auto put = [&](size_t at, uint32_t v) {
        png[at] = (unsigned char) (v >> 24), png[at + 1] = (unsigned char) (v >> 16);
        png[at + 2] = (unsigned char) (v >> 8), png[at + 3] = (unsigned char) v;
    };
    // The 8 signature bytes, 4 length bytes and 4 type bytes put the width at 16 and the height at
    // 20, both big-endian.
    put(16, w);
    put(20, h);
    // Must come after both sizes, since the checksum covers them: 4 type bytes plus 13 header
    // bytes make 17, starting at 12 and ending where the checksum sits, at 29.
    put(29, crc32(png.data() + 12, 17));
    return png;
}

// Owns both the context and its file, so it must not be copied: a second destructor would free ctx
// again. The process id in the path keeps test processes running side by side from sharing a file.
struct media_ctx {
    std::string                 path = testing::TempDir() + "mtmd-media-" + std::to_string(getpid()) + ".vorf";
    mtmd_context *              ctx  = nullptr;
    media_ctx() {
        tiny_projector p(tiny_projector_spec{});
        // A constructor cannot hold an ASSERT, so a failure here lets it run on, and each test
        // looks at ctx or at its bitmaps itself.
        EXPECT_TRUE(p.write(path));
        mtmd_context_params params = mtmd_context_params_default();
        params.use_gpu             = false;
        params.warmup              = false;
        ctx                        = mtmd_init_from_file(path.c_str(), nullptr, &params);
    }
    ~media_ctx() {
        mtmd_free(ctx);
        std::remove(path.c_str());
    }
};

struct media_case {
    std::vector<unsigned char> bytes;
    bool         ok;
    // Read only when ok is true; refused rows leave both at 0.
    uint32_t     nx, ny;
    const char * message; // part of the error line when refused
    const char * why;
};

TEST(mtmd_media, files_from_memory) {
    media_ctx m;
    ASSERT_NE(m.ctx, nullptr);
    // One byte short of the 12 that hold RIFF, a size and the full WAVE tag.
    std::vector<unsigned char> riff11 = { 'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V' };
    std::vector<unsigned char> mp3    = { 0xFF, 0xFB, 0x90, 0x64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
    std::vector<unsigned char> broken = encode_png(4, 4, 3, 1);
    broken.resize(broken.size() / 2);
    std::vector<unsigned char> tga(18 + 12, 0);
    // An uncompressed true-colour TGA of 2 x 2 at 24 bits: 18 header bytes and 2 * 2 * 3 = 12
    // pixel bytes.
    tga[2] = 2, tga[12] = 2, tga[14] = 2, tga[16] = 24;
    const media_case cases[] = {
        { encode_png(2, 2, 3, 5), true, 2, 2, "", "a 2 x 2 PNG" },
        { encode_png(3, 2, 1, 5), true, 3, 2, "", "grey scale becomes three channels" },
        { encode_png(2, 3, 4, 5), true, 2, 3, "", "RGBA drops its alpha" },
        { riff11, false, 0, 0, "failed to decode buffer as either image or audio", "11 bytes of RIFF are no audio" },
        { mp3, false, 0, 0, "This model does not support audio input", "an MPEG frame sync is audio" },
        { png_claiming(100000, 100000), false, 0, 0, "failed to decode buffer", "a header past the side bound is refused unread" },
        { png_claiming(8000, 8000), false, 0, 0, "larger than", "64 megapixels pass the side bound, not the pixel bound" },
        { broken, false, 0, 0, "failed to decode buffer", "half a PNG" },
        { tga, false, 0, 0, "failed to decode buffer", "TGA is not among the formats taken" },
        { {}, false, 0, 0, "failed to decode buffer", "no bytes" },
    };
    for (const media_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::string log;
        mtmd_helper_log_set([](zarn_log_level, const char * t, void * ud) { *(std::string *) ud += t; }, &log);
        mtmd_helper_media r = mtmd_helper_bitmap_init_from_buf(m.ctx, c.bytes.data(), c.bytes.size());
        // The callback points at log, which dies at the end of this pass, so it is removed before
        // any check can leave the loop.
        mtmd_helper_log_set(nullptr, nullptr);
        EXPECT_EQ(r.video, nullptr);
        if (!c.ok) {
            EXPECT_EQ(r.bitmap, nullptr);
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            continue;
        }
        ASSERT_NE(r.bitmap, nullptr) << log;
        EXPECT_EQ(mtmd_bitmap_get_nx(r.bitmap), c.nx);
        EXPECT_EQ(mtmd_bitmap_get_ny(r.bitmap), c.ny);
        // Three bytes a pixel whatever the file held: the 3 x 2 grey picture gives 18.
        EXPECT_EQ(mtmd_bitmap_get_n_bytes(r.bitmap), (size_t) c.nx * c.ny * 3);
        // The id is taken over the encoded file bytes, not the decoded pixels.
        EXPECT_EQ(std::string(mtmd_bitmap_get_id(r.bitmap)), mtmd_helper_media_id(c.bytes.data(), c.bytes.size()));
        mtmd_bitmap_free(r.bitmap);
    }
}

TEST(mtmd_media, ids_and_placeholders) {
    media_ctx m;
    const auto png   = encode_png(4, 4, 3, 9);
    auto       other = encode_png(4, 4, 3, 10);
    mtmd_helper_media a = mtmd_helper_bitmap_init_from_buf(m.ctx, png.data(), png.size());
    mtmd_helper_media b = mtmd_helper_bitmap_init_from_buf(m.ctx, png.data(), png.size());
    mtmd_helper_media c = mtmd_helper_bitmap_init_from_buf(m.ctx, other.data(), other.size());
    // The last argument asks for a placeholder: the size is still read from the file, but the
    // bitmap has no pixels and an empty id.
    mtmd_helper_media p = mtmd_helper_bitmap_init_from_buf(m.ctx, png.data(), png.size(), true);
    ASSERT_TRUE(a.bitmap && b.bitmap && c.bitmap && p.bitmap);
    EXPECT_STREQ(mtmd_bitmap_get_id(a.bitmap), mtmd_bitmap_get_id(b.bitmap)) << "same bytes, same id";
    EXPECT_STRNE(mtmd_bitmap_get_id(a.bitmap), mtmd_bitmap_get_id(c.bitmap));
    EXPECT_EQ(strlen(mtmd_bitmap_get_id(a.bitmap)), 64u) << "hex of a SHA-256";
    EXPECT_STREQ(mtmd_bitmap_get_id(p.bitmap), "");
    EXPECT_EQ(mtmd_bitmap_get_data(p.bitmap), nullptr);
    EXPECT_EQ(mtmd_bitmap_get_nx(p.bitmap), 4u);
    // the known digest of no bytes
    EXPECT_EQ(mtmd_helper_media_id(nullptr, 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    for (auto * x : { a.bitmap, b.bitmap, c.bitmap, p.bitmap }) {
        mtmd_bitmap_free(x);
    }
    std::string log;
    mtmd_helper_log_set([](zarn_log_level, const char * t, void * ud) { *(std::string *) ud += t; }, &log);
    mtmd_helper_media missing = mtmd_helper_bitmap_init_from_file(m.ctx, "/nonexistent/image.png");
    mtmd_helper_log_set(nullptr, nullptr);
    EXPECT_EQ(missing.bitmap, nullptr);
    EXPECT_NE(log.find("Unable to open file /nonexistent/image.png"), std::string::npos);
    EXPECT_FALSE(mtmd_helper_support_video());
}

} // namespace
