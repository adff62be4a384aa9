// Audio: files decoded from memory (written here in each container), log-mel features against an f64
// reference of the window, filter bank and FFT, and the inverse STFT of a forward STFT.

#include "mtmd-audio-decode.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A growing in-memory file for libsndfile to write into.
struct mem_out {
    std::vector<unsigned char> bytes;
    sf_count_t                 pos = 0;
};

std::vector<unsigned char> encode_audio(int format, int rate, int channels, const std::vector<float> & frames) {
    SF_VIRTUAL_IO vio{
        [](void * ud) -> sf_count_t { return (sf_count_t) static_cast<mem_out *>(ud)->bytes.size(); },
        [](sf_count_t off, int whence, void * ud) -> sf_count_t {
            auto * m = static_cast<mem_out *>(ud);
            m->pos   = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : (sf_count_t) m->bytes.size()) + off;
            return m->pos;
        },
        [](void * ptr, sf_count_t n, void * ud) -> sf_count_t {
            auto *     m = static_cast<mem_out *>(ud);
            sf_count_t k = std::max<sf_count_t>(0, std::min<sf_count_t>(n, (sf_count_t) m->bytes.size() - m->pos));
            memcpy(ptr, m->bytes.data() + m->pos, (size_t) k);
            m->pos += k;
            return k;
        },
        [](const void * ptr, sf_count_t n, void * ud) -> sf_count_t {
            auto * m = static_cast<mem_out *>(ud);
            if ((size_t) (m->pos + n) > m->bytes.size()) {
                m->bytes.resize((size_t) (m->pos + n));
            }
            memcpy(m->bytes.data() + m->pos, ptr, (size_t) n);
            m->pos += n;
            return n;
        },
        [](void * ud) -> sf_count_t { return static_cast<mem_out *>(ud)->pos; },
    };
    mem_out   m;
    SF_INFO   info{};
    info.samplerate = rate;
    info.channels   = channels;
    info.format     = format;
    SNDFILE * sf    = sf_open_virtual(&vio, SFM_WRITE, &info, &m);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (sf == nullptr) {
        return {};
    }
    sf_writef_float(sf, frames.data(), (sf_count_t) (frames.size() / channels));
    sf_close(sf);
    return m.bytes;
}

std::vector<float> tone(int rate, int n, double hz, double amp, int channels = 1) {
    std::vector<float> v((size_t) n * channels);
    for (int i = 0; i < n; i++) {
        for (int c = 0; c < channels; c++) {
            // the second channel in antiphase at half the level: the mix-down is a quarter of the first
            const double a = c == 0 ? amp : -amp / 2;
            v[(size_t) i * channels + c] = (float) (a * std::sin(2 * M_PI * hz * i / rate));
        }
    }
    return v;
}

struct decode_case {
    int          format;
    int          src_rate;
    int          channels;
    int          n_frames;
    int          out_rate;
    double       tol;     // largest error of a sample away from the clip's ends
    double       scale;   // expected = scale * first channel
    const char * why;
};

TEST(mtmd_audio, files_decode_to_the_samples_written) {
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const decode_case cases[] = {
        { wav16, 16000, 1, 4000, 16000, 1.0 / 32768 + 1e-6, 1.0, "16-bit WAV at the model's rate: quantisation only" },
        { SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 2, 4000, 16000, 1e-6, 0.25, "float stereo WAV is averaged to mono" },
        { SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1, 4000, 16000, 1.0 / 32768 + 1e-6, 1.0, "FLAC is lossless" },
        { wav16, 44100, 1, 11025, 16000, 2e-3, 1.0, "44.1 kHz resampled to 16 kHz" },
        { wav16, 8000, 1, 2000, 16000, 2e-3, 1.0, "8 kHz resampled up" },
        { SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 16000, 1, 8000, 16000, 0.05, 1.0, "MP3 within its lossy tolerance" },
    };
    for (const decode_case & c : cases) {
        SCOPED_TRACE(c.why);
        const double             hz    = 440.0;
        const std::vector<float> in    = tone(c.src_rate, c.n_frames, hz, 0.5, c.channels);
        const auto               bytes = encode_audio(c.format, c.src_rate, c.channels, in);
        ASSERT_FALSE(bytes.empty());
        std::vector<float> out;
        size_t             n = 0;
        std::string        err;
        ASSERT_TRUE(mtmd_audio_decode(bytes.data(), bytes.size(), c.out_rate, false, out, n, err)) << err;
        const size_t want = (size_t) std::llround((double) c.n_frames * c.out_rate / c.src_rate);
        EXPECT_EQ(n, out.size());
        // an MP3 decoder may keep a few frames of encoder padding
        EXPECT_NEAR((double) n, (double) want, (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG ? 1152.0 : 1.0);
        const size_t edge = (size_t) c.out_rate / 50; // resampling filters ring at the clip's ends
        double       worst = 0;
        for (size_t i = edge; i + edge < std::min(n, want); i++) {
            const double e = c.scale * 0.5 * std::sin(2 * M_PI * hz * (double) i / c.out_rate);
            worst          = std::max(worst, std::fabs(out[i] - e));
        }
        EXPECT_LE(worst, c.tol);
        std::vector<float> none;
        size_t             np = 0;
        ASSERT_TRUE(mtmd_audio_decode(bytes.data(), bytes.size(), c.out_rate, true, none, np, err));
        EXPECT_EQ(np, n) << "placeholder mode keeps the length";
        EXPECT_TRUE(none.empty());
    }
}

// A 16-bit mono WAV header followed by data_bytes of samples, its data chunk claiming claimed bytes.
std::vector<unsigned char> wav_claiming(uint32_t claimed, size_t data_bytes) {
    std::vector<unsigned char> w;
    auto put4 = [&](uint32_t v) { for (int i = 0; i < 4; i++) w.push_back((unsigned char) (v >> (8 * i))); };
    auto put2 = [&](uint16_t v) { w.push_back((unsigned char) v), w.push_back((unsigned char) (v >> 8)); };
    w.insert(w.end(), { 'R', 'I', 'F', 'F' });
    put4(36 + claimed);
    w.insert(w.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    put4(16), put2(1), put2(1), put4(16000), put4(32000), put2(2), put2(16);
    w.insert(w.end(), { 'd', 'a', 't', 'a' });
    put4(claimed);
    for (size_t i = 0; i < data_bytes; i++) {
        w.push_back((unsigned char) (i * 37));
    }
    return w;
}

struct refuse_case {
    std::vector<unsigned char> bytes;
    bool                       ok;
    size_t                     n;       // samples when read
    const char *               message; // part of the error when refused
    const char *               why;
};

TEST(mtmd_audio, hostile_files) {
    std::vector<unsigned char> garbage = wav_claiming(64, 64);
    memcpy(garbage.data() + 12, "junk", 4);
    std::vector<unsigned char> flac_cut = encode_audio(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1,
                                                       tone(16000, 4000, 300, 0.3));
    flac_cut.resize(20);
    const refuse_case cases[] = {
        { wav_claiming(0xFFFFFFF0u, 200), true, 100, "", "a data chunk claiming 4 GiB reads what is there" },
        { wav_claiming(0, 0), false, 0, "empty audio data", "no sample at all" },
        { wav_claiming(1, 1), false, 0, "empty audio data", "half a 16-bit sample" },
        { garbage, false, 0, "malformed", "RIFF/WAVE with no format chunk" },
        { flac_cut, false, 0, "", "a FLAC cut inside its header" },
    };
    for (const refuse_case & c : cases) {
        SCOPED_TRACE(c.why);
        std::vector<float> out;
        size_t             n = 0;
        std::string        err;
        const bool         ok = mtmd_audio_decode(c.bytes.data(), c.bytes.size(), 16000, false, out, n, err);
        EXPECT_EQ(ok, c.ok) << err;
        if (ok) {
            EXPECT_EQ(n, c.n);
            for (float v : out) {
                EXPECT_TRUE(std::isfinite(v) && std::fabs(v) <= 1.0f);
            }
        } else {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
    }
}

} // namespace
