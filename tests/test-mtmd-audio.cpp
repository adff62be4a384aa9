// Audio: files decoded from memory (written here in each container), log-mel features against an f64
// reference of the window, filter bank and FFT, and the inverse STFT of a forward STFT.

#include "mtmd-audio-decode.h"
#include "mtmd-audio.h"
#include "random-values.h"
#include "reference-forward.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A growing in-memory file for libsndfile to write into.
struct mem_out {
    // The whole file as written so far. Its size is what the length callback reports, and only the
    // write callback changes it.
    std::vector<unsigned char> bytes;
    // One offset shared by the read, write, seek and tell callbacks. Reads and writes move it
    // forward by the bytes they handled, so the next call continues from there.
    sf_count_t                 pos = 0;
};

// Encodes interleaved float samples into a complete audio file in memory. frames holds channels
// values per time step, so its size must be a multiple of channels. If libsndfile cannot open the
// format, a test failure is recorded and an empty vector comes back, which the decode test stops
// on.
std::vector<unsigned char> encode_audio(int format, int rate, int channels, const std::vector<float> & frames) {
    // SF_VIRTUAL_IO is filled by position: length, seek, read, write, tell. The lambdas capture
    // nothing, since libsndfile takes plain function pointers, and reach the mem_out through ud
    // instead.
    SF_VIRTUAL_IO vio{
        [](void * ud) -> sf_count_t { return (sf_count_t) static_cast<mem_out *>(ud)->bytes.size(); },
        [](sf_count_t off, int whence, void * ud) -> sf_count_t {
            auto * m = static_cast<mem_out *>(ud);
            // The base is 0, the current offset or the end, and off is added to it. With 44 bytes
            // stored, SEEK_END and -4 give 40. Nothing is clamped here, so the read callback has
            // to cope with an offset past the end.
            m->pos   = (whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : (sf_count_t) m->bytes.size()) + off;
            return m->pos;
        },
        [](void * ptr, sf_count_t n, void * ud) -> sf_count_t {
            auto *     m = static_cast<mem_out *>(ud);
            // A read is cut to what remains: asking for 20 bytes at offset 90 of 100 gives 10.
            // Past the end the difference is negative and becomes 0, which libsndfile takes as end
            // of file.
            sf_count_t k = std::max<sf_count_t>(0, std::min<sf_count_t>(n, (sf_count_t) m->bytes.size() - m->pos));
            memcpy(ptr, m->bytes.data() + m->pos, (size_t) k);
            m->pos += k;
            return k;
        },
        [](const void * ptr, sf_count_t n, void * ud) -> sf_count_t {
            auto * m = static_cast<mem_out *>(ud);
            // The buffer grows only when a write passes its end. When libsndfile seeks back to
            // fill in header sizes, those bytes are replaced in place and the samples behind them
            // stay.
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
    // The address of m goes along as the user data of each callback, so m must outlive the handle.
    SNDFILE * sf    = sf_open_virtual(&vio, SFM_WRITE, &info, &m);
    EXPECT_NE(sf, nullptr) << sf_strerror(nullptr);
    if (sf == nullptr) {
        return {};
    }
    // sf_writef_float counts frames, not values: 8000 floats in two channels are 4000 frames.
    sf_writef_float(sf, frames.data(), (sf_count_t) (frames.size() / channels));
    // Closing writes out what the encoder still holds and completes the header, so m.bytes is a
    // whole file only after this call.
    sf_close(sf);
    return m.bytes;
}

// A sine starting at phase 0, as n interleaved frames. The phase is computed in double from the
// index, so the decode test can evaluate the same formula at another rate and compare sample by
// sample.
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

// One row of the decode test: how the clip is written, the rate it is asked back at, and how close
// the result must be.
struct decode_case {
    int          format;
    int          src_rate;
    int          channels;
    int          n_frames;
    int          out_rate;
    double       tol;     // largest error of a sample away from the clip's ends
    // For the stereo row the channels peak at 0.5 and -0.25. Their mean is 0.125, a quarter of the
    // first channel's 0.5, so its scale is 0.25. Mono rows use 1.
    double       scale;   // expected = scale * first channel
    const char * why;
};

TEST(mtmd_audio, files_decode_to_the_samples_written) {
    const int wav16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    // The 16-bit rows allow one quantisation step, 1/32768 or about 3.1e-5, plus a little float
    // rounding. The resampled rows allow more for the filter, and MP3 far more for its lossy
    // coding. The clips last a quarter of a second, the MP3 half a second.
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
        // The clip goes through a real encoder and back, so the container parsing is tested along
        // with the sample conversion.
        const auto               bytes = encode_audio(c.format, c.src_rate, c.channels, in);
        ASSERT_FALSE(bytes.empty());
        std::vector<float> out;
        size_t             n = 0;
        std::string        err;
        ASSERT_TRUE(mtmd_audio_decode(bytes.data(), bytes.size(), c.out_rate, false, out, n, err)) << err;
        // The length scales with the ratio of the rates: 11025 frames at 44100 Hz become 4000 at
        // 16000 Hz, and 2000 frames at 8000 Hz also become 4000.
        const size_t want = (size_t) std::llround((double) c.n_frames * c.out_rate / c.src_rate);
        // The count is returned beside the vector because placeholder mode, tested below, reports
        // a length while leaving the vector empty.
        EXPECT_EQ(n, out.size());
        // an MP3 decoder may keep a few frames of encoder padding
        EXPECT_NEAR((double) n, (double) want, (c.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG ? 1152.0 : 1.0);
        const size_t edge = (size_t) c.out_rate / 50; // resampling filters ring at the clip's ends
        double       worst = 0;
        // Written as i + edge rather than a subtraction from the length, which would wrap around
        // in size_t for a clip shorter than the 320 skipped samples.
        for (size_t i = edge; i + edge < std::min(n, want); i++) {
            // The expected value comes from the formula at the output rate, so a time shift counts
            // as an error too. At 440 Hz and 16000 Hz one sample of delay gives up to 0.086, above
            // even the MP3 row's 0.05.
            const double e = c.scale * 0.5 * std::sin(2 * M_PI * hz * (double) i / c.out_rate);
            worst          = std::max(worst, std::fabs(out[i] - e));
        }
        EXPECT_LE(worst, c.tol);
        std::vector<float> none;
        size_t             np = 0;
        // The same bytes again with the placeholder flag set. The length must agree with the real
        // decode, since callers count on it without having samples.
        ASSERT_TRUE(mtmd_audio_decode(bytes.data(), bytes.size(), c.out_rate, true, none, np, err));
        EXPECT_EQ(np, n) << "placeholder mode keeps the length";
        EXPECT_TRUE(none.empty());
    }
}

// A 16-bit mono WAV header followed by data_bytes of samples, its data chunk claiming claimed bytes.
std::vector<unsigned char> wav_claiming(uint32_t claimed, size_t data_bytes) {
    std::vector<unsigned char> w;
    // Bytes are written lowest first, as WAV requires, whatever the host's byte order: 16000, or
    // 0x3E80, becomes 80 3E 00 00.
    auto put4 = [&](uint32_t v) { for (int i = 0; i < 4; i++) w.push_back((unsigned char) (v >> (8 * i))); };
    auto put2 = [&](uint16_t v) { w.push_back((unsigned char) v), w.push_back((unsigned char) (v >> 8)); };
    w.insert(w.end(), { 'R', 'I', 'F', 'F' });
    // The RIFF size counts what follows its own field: 4 bytes of WAVE, 24 of format chunk and 8
    // of data header make 36, plus the data. The sum is 32-bit, so a claim of 0xFFFFFFF0 wraps
    // round to 20.
    put4(36 + claimed);
    w.insert(w.end(), { 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ' });
    // The format chunk: 16 bytes long, PCM, one channel, 16000 Hz, 32000 bytes a second, 2 bytes a
    // frame, 16 bits a sample. The byte rate is the sample rate times the 2 bytes of a frame.
    put4(16), put2(1), put2(1), put4(16000), put4(32000), put2(2), put2(16);
    w.insert(w.end(), { 'd', 'a', 't', 'a' });
    put4(claimed);
    // The amount written follows data_bytes alone, so header and contents can disagree. The bytes
    // run through a fixed pattern, each taken modulo 256.
    for (size_t i = 0; i < data_bytes; i++) {
        w.push_back((unsigned char) (i * 37));
    }
    return w;
}

// One row of the refusal test. n is compared only when the file is read, and message only when it
// is refused.
struct refuse_case {
    std::vector<unsigned char> bytes;
    bool                       ok;
    size_t                     n;       // samples when read
    const char *               message; // part of the error when refused
    const char *               why;
};

TEST(mtmd_audio, hostile_files) {
    // Starts as a well-formed file. Offset 12, after RIFF, the size and WAVE, is where the format
    // chunk's name sits, so renaming it leaves a reader without a format.
    std::vector<unsigned char> garbage = wav_claiming(64, 64);
    memcpy(garbage.data() + 12, "junk", 4);
    std::vector<unsigned char> flac_cut = encode_audio(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 16000, 1,
                                                       tone(16000, 4000, 300, 0.3));
    // A FLAC stream opens with a 4-byte marker, a 4-byte block header and 34 bytes of stream
    // information. Twenty bytes therefore end in the middle of that information.
    flac_cut.resize(20);
    // In the first row 200 bytes of 16-bit samples are present, so 100 samples are expected
    // whatever the header claims. One byte is less than a sample and counts as no audio.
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
        // The output rate equals the rate in the WAV headers, so nothing is resampled and n is the
        // number of samples stored.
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


// ---- FFT and log-mel features

struct fft_case { int n; const char * why; };

// Each length is checked twice: the forward transform against a direct O(n²) sum in double, then
// the inverse against the original samples.
TEST(mtmd_audio, fft_matches_a_direct_transform) {
    const fft_case cases[] = {
        { 1, "one point" },          { 2, "one butterfly" },
        { 25, "odd: a direct sum" }, { 400, "16 x 25: odd sub-lengths with a stride of 16 in the table" },
        { 512, "a power of two" },   { 960, "64 x 15" },
    };
    // The generator has a fixed seed and is shared by all rows, so a row's samples depend on the
    // rows before it. Inserting a row changes the input of the later ones.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> U(-1.0f, 1.0f);
    for (const fft_case & c : cases) {
        SCOPED_TRACE(testing::Message() << "N=" << c.n << ": " << c.why);
        mtmd_audio_cache cache;
        // The table is filled for this length and must be ready before either transform runs. A
        // fresh cache per row keeps one length's table out of the next.
        cache.fill_sin_cos_table((uint32_t) c.n);
        std::vector<float> x((size_t) c.n), in((size_t) 8 * c.n), out((size_t) 8 * c.n);
        // The sum of |x| bounds the size of any spectrum value, so the tolerance grows with it.
        // For 400 points it is near 200, which allows about 0.04 per bin.
        double sum_abs = 0;
        for (float & v : x) {
            v = U(rng);
            sum_abs += std::fabs(v);
        }
        // The forward transform takes plain real samples, one float each, and writes interleaved
        // real and imaginary parts. x is kept apart so the reference does not depend on what
        // becomes of the input buffer.
        std::copy(x.begin(), x.end(), in.begin());
        mtmd_audio_fft(cache, in.data(), c.n, out.data());
        // float rounding of each term and of the table: about n * eps * sum |x|
        const double tol = 4.0 * c.n * 1.2e-7 * sum_abs + 1e-6;
        std::vector<std::complex<double>> X((size_t) c.n);
        for (int k = 0; k < c.n; k++) {
            for (int j = 0; j < c.n; j++) {
                // The angle is reduced in integers before the cosine and sine, which keeps it
                // exact for large products: with 400 points, 399 * 399 = 159201 leaves 1. The
                // 64-bit product cannot overflow at these lengths.
                X[(size_t) k] += (double) x[(size_t) j] * std::polar(1.0, -2.0 * M_PI * ((int64_t) j * k % c.n) / c.n);
            }
            EXPECT_NEAR(out[(size_t) 2 * k], X[(size_t) k].real(), tol) << "bin " << k;
            EXPECT_NEAR(out[(size_t) 2 * k + 1], X[(size_t) k].imag(), tol) << "bin " << k;
        }
        // the inverse of the spectrum gives the samples back
        for (int k = 0; k < c.n; k++) {
            // The inverse reads interleaved complex values, so the full spectrum of n bins is
            // copied, not only the first half.
            in[(size_t) 2 * k] = out[(size_t) 2 * k], in[(size_t) 2 * k + 1] = out[(size_t) 2 * k + 1];
        }
        std::vector<float> back((size_t) 8 * c.n);
        mtmd_audio_ifft(cache, in.data(), c.n, back.data());
        for (int k = 0; k < c.n; k++) {
            // The result is compared with x itself, so the inverse has to include the division by
            // n. The forward error shrinks by the same factor, which is why the tolerance is
            // divided by n as well.
            EXPECT_NEAR(back[(size_t) 2 * k], x[(size_t) k], 2.0 * tol / c.n + 1e-5) << "sample " << k;
            // The samples were real, so the imaginary parts must cancel to rounding error.
            EXPECT_NEAR(back[(size_t) 2 * k + 1], 0.0, 2.0 * tol / c.n + 1e-5) << "sample " << k;
        }
    }
}

// A sweep from f0 to f1 over the clip. The phase is the integral of a frequency rising linearly,
// hence t * t / (2 * T), and the momentary frequency reaches f1 at t = T.
std::vector<float> chirp(int rate, int n, double f0, double f1) {
    std::vector<float> v((size_t) n);
    const double       T = (double) n / rate;
    for (int i = 0; i < n; i++) {
        const double t = (double) i / rate;
        v[(size_t) i]  = (float) (0.3 * std::sin(2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * T))));
    }
    return v;
}

struct mel_case {
    reference_mel_options o;
    bool                  chirp;
    double                tol; // in the log domain, after post-processing
    const char *          why;
};

// The reference options are the only description of a case. The filter parameters and the cache
// are derived from them, so both computations get the same settings.
TEST(mtmd_audio, log_mel_matches_the_reference) {
    using R = reference_mel_options;
    R whisper;
    R conformer;
    conformer.n_fft = 512, conformer.n_mel = 64, conformer.padding = R::centre, conformer.preemph = true;
    conformer.natural_log = true, conformer.per_feature = true;
    R mimo;
    mimo.n_fft = 960, mimo.window_len = 960, mimo.hop = 240, mimo.sample_rate = 24000, mimo.n_mel = 32;
    mimo.htk = true, mimo.area_norm = false, mimo.padding = R::none, mimo.natural_log = true, mimo.magnitude = true;
    mimo.mel_floor = 1e-7;
    R granite;
    granite.n_fft = 512, granite.n_mel = 40, granite.htk = true, granite.area_norm = false, granite.padding = R::none;
    granite.mel_floor = 1e-10;
    const mel_case cases[] = {
        { whisper, false, 1e-4, "Slaney bank, reflection and 30 s of zeros, log10, clamp-and-rescale: a tone" },
        { whisper, true, 1e-4, "the same on a chirp over the band" },
        { conformer, true, 5e-4, "400 window centred in 512, pre-emphasis, ln, per-feature normalisation" },
        { mimo, false, 1e-4, "960 = 64 x 15 points, HTK bank, magnitude, no padding: a tone" },
        { granite, true, 2e-4, "HTK bank unnormalised, log10 with a tiny floor: a chirp" },
    };
    for (const mel_case & c : cases) {
        SCOPED_TRACE(c.why);
        const R &          o = c.o;
        const int          n = o.sample_rate / 4;
        // The chirp ends at 0.4 of the sample rate, 6400 Hz at 16000, which stays below half the
        // rate and so does not alias.
        std::vector<float> x = c.chirp ? chirp(o.sample_rate, n, 100, o.sample_rate / 2.5) : tone(o.sample_rate, n, 1000, 0.4);
        mtmd_audio_cache   cache;
        // The trigonometric table, window and filter bank must be in the cache before
        // log_mel_spectrogram, and have to be built with the same sizes as the parameters below.
        cache.fill_sin_cos_table((uint32_t) o.n_fft);
        cache.fill_hann_window(o.window_len, true);
        cache.fill_mel_filterbank_matrix(o.n_mel, o.n_fft, o.sample_rate, 0.0f, o.sample_rate / 2.0f, o.area_norm, 1.0f, o.htk);
        filter_params p;
        // A real signal's spectrum mirrors itself, so n_fft / 2 + 1 bins carry it: 481 for 960
        // points, 257 for 512.
        p.n_mel = o.n_mel, p.n_fft_bins = o.n_fft / 2 + 1, p.hann_window_size = o.window_len, p.hop_length = o.hop;
        p.sample_rate = o.sample_rate, p.no_padding = o.padding == R::none, p.center_padding = o.padding == R::centre;
        p.preemph = o.preemph ? 0.97f : 0.0f, p.use_natural_log = o.natural_log, p.norm_per_feature = o.per_feature;
        p.use_magnitude = o.magnitude, p.mel_floor = (float) o.mel_floor;
        mtmd_audio_mel mel;
        ASSERT_TRUE(log_mel_spectrogram(x.data(), n, 4, p, cache, mel));
        int64_t             n_len = 0;
        std::vector<double> ref   = reference_log_mel(x, o, n_len);
        // The sizes are asserted first because the loop below indexes mel.data by the length of
        // the reference.
        ASSERT_EQ(mel.n_len, n_len);
        ASSERT_EQ(mel.n_mel, o.n_mel);
        // n_len_org is the number of input samples here, not a frame count.
        EXPECT_EQ(mel.n_len_org, n);
        // Without the clamp, energies far below the peak are float rounding noise of the FFT: compare
        // what lies within 8 decades (of power) of the largest value.
        const double decade = o.natural_log ? std::log(10.0) : 1.0;
        // Power is magnitude squared, so 8 decades of power are 4 of magnitude. With the natural
        // logarithm a decade is about 2.303, so the magnitude case keeps values within 9.2 of the
        // top.
        const double span   = (o.magnitude ? 4.0 : 8.0) * decade;
        const double top    = *std::max_element(ref.begin(), ref.end());
        const bool   raw    = o.padding == R::none && !o.per_feature;
        double       worst  = 0;
        size_t       at     = 0;
        for (size_t i = 0; i < ref.size(); i++) {
            if (raw && ref[i] < top - span) {
                continue;
            }
            if (std::fabs(mel.data[i] - ref[i]) > worst) {
                worst = std::fabs(mel.data[i] - ref[i]), at = i;
            }
        }
        // Both results store one mel band after another, n_len frames each, so the quotient of the
        // worst index is the band and the remainder the frame.
        EXPECT_LE(worst, c.tol) << "mel " << at / n_len << " frame " << at % n_len;
    }
}

struct short_case {
    filter_params p;
    int           n;
    bool          ok;
    const char *  why;
};

TEST(mtmd_audio, clips_too_short_are_refused) {
    mtmd_audio_cache cache;
    // One cache serves all rows, since they share the 16-point frame and the 4 bands.
    cache.fill_sin_cos_table(16);
    cache.fill_hann_window(16, true);
    cache.fill_mel_filterbank_matrix(4, 16, 16000, 0.0f, 8000.0f, true, 1.0f, false);
    filter_params d;
    // With a frame of 16 the spectrum has 16 / 2 + 1 = 9 bins. Two hops of 4 make the 8 samples
    // that the normalised rows turn on.
    d.n_mel = 4, d.n_fft_bins = 9, d.hann_window_size = 16, d.hop_length = 4, d.sample_rate = 100;
    filter_params none = d;
    none.no_padding    = true;
    filter_params norm = d;
    norm.center_padding = true, norm.norm_per_feature = true;
    // Reflecting 8 samples about the first one reads samples 1 to 8, so 9 must exist and 8 are too
    // few. With normalisation 8 / 4 gives two hops, while 7 / 4 gives one.
    const short_case cases[] = {
        { d, 9, true, "default padding of pad + 1 samples" },
        { d, 8, false, "default padding of pad samples" },
        { none, 15, false, "unpadded and shorter than a frame" },
        { none, 16, true, "unpadded, exactly one frame" },
        { norm, 8, true, "two hops give a variance" },
        { norm, 7, false, "one hop leaves no variance: refused, not NaN" },
    };
    const std::vector<float> x(32, 0.25f);
    for (const short_case & c : cases) {
        SCOPED_TRACE(c.why);
        mtmd_audio_mel mel;
        EXPECT_EQ(log_mel_spectrogram(x.data(), c.n, 4, c.p, cache, mel), c.ok);
        for (float v : mel.data) {
            EXPECT_TRUE(std::isfinite(v));
        }
    }
}

// ---- streaming inverse STFT

struct istft_case { int n_fft, hop; const char * why; };

// Frames are windowed, transformed and fed to the stream one at a time, and the pieces joined
// together must equal the input without any further scaling.
TEST(mtmd_audio, inverse_stft_of_a_forward_stft_returns_the_signal) {
    const istft_case cases[] = {
        { 16, 4, "small power of two, hop a quarter" },
        { 400, 100, "mixed radix" },
        { 512, 256, "half overlap" },
    };
    for (const istft_case & c : cases) {
        SCOPED_TRACE(c.why);
        // P is the start padding the stream removes: 6 for 16/4, 150 for 400/100 and 128 for
        // 512/256.
        const int          P = (c.n_fft - c.hop) / 2, L = 1200;
        std::vector<float> x = chirp(8000, L, 50, 3000);
        // the stream drops P samples at its start: frames are taken over P zeros and the signal
        std::vector<float> padded((size_t) (P + L + 2 * c.n_fft), 0.0f);
        // The zeros after the signal, two frames long, let enough frames follow its last samples.
        // For 16/4 there are 306 frames, so 306 * 4 - 6 = 1218 samples come out, more than the
        // 1200 compared.
        std::copy(x.begin(), x.end(), padded.begin() + P);
        mtmd_audio_cache cache;
        cache.fill_sin_cos_table((uint32_t) c.n_fft);
        cache.fill_hann_window(c.n_fft, true);
        mtmd_audio_streaming_istft st(c.n_fft, c.hop);
        std::vector<float> y, in((size_t) 8 * c.n_fft), out((size_t) 8 * c.n_fft);
        for (size_t off = 0; off + c.n_fft <= padded.size(); off += (size_t) c.hop) {
            for (int k = 0; k < c.n_fft; k++) {
                // Only the forward window is applied here. Undoing its effect where frames overlap
                // is left to the stream.
                in[(size_t) k] = cache.hann_window[(size_t) k] * padded[off + k];
            }
            mtmd_audio_fft(cache, in.data(), c.n_fft, out.data());
            std::vector<float> got = st.process_frame(out.data());
            EXPECT_LE(got.size(), (size_t) c.hop);
            y.insert(y.end(), got.begin(), got.end());
        }
        std::vector<float> tail = st.flush();
        // The flush returns the samples that still waited for later frames, n_fft - hop of them.
        // They are not joined to y, so the signal must be complete before it.
        EXPECT_EQ(tail.size(), (size_t) (c.n_fft - c.hop));
        ASSERT_GE(y.size(), (size_t) L);
        double worst = 0;
        for (int i = 0; i < L; i++) {
            worst = std::max(worst, (double) std::fabs(y[(size_t) i] - x[(size_t) i]));
        }
        EXPECT_LE(worst, 1e-4);
    }
    // the start padding: 16/4 keeps back 6 samples, so frame one gives nothing and frame two gives 2
    mtmd_audio_streaming_istft st(16, 4);
    // Nine bins of a 16-point spectrum as pairs of floats make 18.
    std::vector<float>         frame(18, 0.0f);
    frame[0] = 16.0f;
    EXPECT_EQ(st.process_frame(frame.data()).size(), 0u);
    EXPECT_EQ(st.process_frame(frame.data()).size(), 2u);
    st.reset();
    const std::vector<float> zeros = mtmd_audio_streaming_istft(16, 4).flush();
    EXPECT_EQ(zeros, std::vector<float>(12, 0.0f)) << "a fresh stream flushes n_fft - hop zeros";
}

// ---- preprocessors per projector type

clip_hparams audio_hparams(int rate, int n_fft, int window, int hop, int n_mel) {
    // Only the audio fields are set; the rest of the structure keeps its defaults.
    clip_hparams h;
    h.audio_sample_rate = rate, h.audio_n_fft = n_fft, h.audio_window_len = window, h.audio_hop_len = hop;
    h.audio_chunk_len = 30, h.n_mel_bins = n_mel;
    return h;
}

struct preproc_case {
    projector_type type;
    clip_hparams   h;
    size_t         n_samples;
    bool           ok;
    std::vector<int64_t> n_len; // of each segment
    int64_t        n_mel;       // of the first segment
    const char *   why;
};

// Each row builds a preprocessor for a projector type, runs it on a tone and checks how many
// segments come out and how long they are.
TEST(mtmd_audio, preprocessors_segment_clips) {
    const clip_hparams whisper = audio_hparams(16000, 400, 400, 160, 16);
    const clip_hparams conf    = audio_hparams(16000, 512, 400, 160, 16);
    const clip_hparams gemma   = audio_hparams(16000, 512, 320, 160, 16);
    const clip_hparams mimo    = audio_hparams(24000, 960, 960, 240, 8);
    // This type cuts the raw samples into frames, so it is given no FFT, window or hop size. The
    // 640 mel bins are the samples of one frame.
    clip_hparams       ua      = audio_hparams(16000, -1, -1, -1, 640);
    clip_hparams       para    = conf;
    // The bank has one row of 512 / 2 + 1 = 257 weights for each of the 16 bands, and the window
    // the 400 values of the window length.
    para.mel_filters.assign((size_t) 16 * 257, 0.01f);
    para.window.assign(400, 0.5f);
    // In the first row 31 s and the 30 s tail give 6101 frames: two segments of 3000, with 101
    // left out. For qwen3a 801 frames split into 800 and 1, and for granite 11 become 10 and then
    // 5 pairs.
    const preproc_case cases[] = {
        { PROJECTOR_TYPE_QWEN2A, whisper, 5 * 16000, true, { 3000, 3000 }, 16, "whisper: 5 s padded to 31 s, two segments" },
        { PROJECTOR_TYPE_ULTRAVOX, whisper, 70 * 16000, true, { 3000, 3000, 3000 }, 16,
          "whisper: 70 s and the 30 s tail make 10001 frames, the part past 9000 dropped" },
        { PROJECTOR_TYPE_QWEN3A, whisper, 800 * 160, true, { 800, 100 }, 16, "qwen3a: 801 frames, the second stored as 100" },
        { PROJECTOR_TYPE_GRANITE_SPEECH, conf, 1600, true, { 5 }, 16, "granite: 11 frames lose the odd one, pairs stacked" },
        { PROJECTOR_TYPE_GEMMA4A, gemma, 45 * 16000, true, { 2999, 1499 }, 16, "gemma4a: 30 s and 15 s pieces" },
        { PROJECTOR_TYPE_GEMMA4A, gemma, 30 * 16000 + 1, true, { 2999 }, 16,
          "gemma4a: a one-sample last piece has no frame and is left out" },
        { PROJECTOR_TYPE_GEMMA4A, gemma, 1, false, {}, 0, "gemma4a: one sample makes no frame: refused, not an empty segment" },
        { PROJECTOR_TYPE_GEMMA4UA, ua, 1000, true, { 2 }, 640, "gemma4ua: 640-sample frames, the last zero-filled" },
        { PROJECTOR_TYPE_LFM2A, conf, 320, true, { 3 }, 16, "conformer: two hops normalise" },
        { PROJECTOR_TYPE_LFM2A, conf, 160, false, {}, 0, "conformer: one hop has no variance: empty audio data" },
        { PROJECTOR_TYPE_PARAKEET, para, 320, true, { 3 }, 16, "parakeet: the file's bank and window" },
        { PROJECTOR_TYPE_PARAKEET, para, 200, false, {}, 0, "parakeet: fewer than two hops: empty audio data" },
        { PROJECTOR_TYPE_MIMO_AUDIO, mimo, 2400, true, { 11 }, 8, "mimo: reflection padding, one segment" },
        { PROJECTOR_TYPE_QWEN2A, whisper, 0, false, {}, 0, "an empty clip" },
    };
    for (const preproc_case & c : cases) {
        SCOPED_TRACE(c.why);
        auto pp = mtmd_audio_preprocessor_for(c.type, c.h);
        ASSERT_NE(pp, nullptr);
        // initialize must come before preprocess. It is also where sizes that do not fit are
        // refused, as the end of this test shows.
        pp->initialize();
        std::vector<float> x = tone((int) c.h.audio_sample_rate, (int) c.n_samples, 440, 0.3);
        x.resize(c.n_samples);
        std::vector<mtmd_audio_mel> out;
        EXPECT_EQ(pp->preprocess(x.data(), x.size(), out), c.ok);
        if (!c.ok) {
            continue;
        }
        ASSERT_EQ(out.size(), c.n_len.size());
        for (size_t i = 0; i < out.size(); i++) {
            EXPECT_EQ(out[i].n_len, c.n_len[i]) << "segment " << i;
            // The data must fill the whole grid, also for segments that were shortened or filled
            // up.
            EXPECT_EQ(out[i].data.size(), (size_t) (out[i].n_len * out[i].n_mel));
            for (float v : out[i].data) {
                ASSERT_TRUE(std::isfinite(v)) << "segment " << i;
            }
        }
        EXPECT_EQ(out[0].n_mel, c.n_mel);
        if (c.type == PROJECTOR_TYPE_GEMMA4UA) {
            // value k of frame i is sample i * 640 + k; the second frame holds 360 samples and 280 zeros
            EXPECT_EQ(out[0].data[(size_t) 5 * 2 + 1], x[645]);
            // Values are stored band by band with 2 frames each, so k * 2 + 1 is value k of the
            // second frame. Value 400 lies past the 360 samples left, in the zeros.
            EXPECT_EQ(out[0].data[(size_t) 400 * 2 + 1], 0.0f);
        }
    }
    // a projector file whose bank does not fit its sizes is refused, not read past
    clip_hparams bad = para;
    // Ten weights stand against the 16 * 257 = 4112 that the sizes call for.
    bad.mel_filters.resize(10);
    EXPECT_THROW(mtmd_audio_preprocessor_for(PROJECTOR_TYPE_PARAKEET, bad)->initialize(), clip_input_error);
    // Starts over from the good parameters, so that the window is the only thing wrong: 600 values
    // do not fit a 512-point frame.
    bad        = para;
    bad.window.resize(600);
    EXPECT_THROW(mtmd_audio_preprocessor_for(PROJECTOR_TYPE_PARAKEET, bad)->initialize(), clip_input_error);
    EXPECT_EQ(mtmd_audio_preprocessor_for(PROJECTOR_TYPE_GEMMA3, para), nullptr) << "a vision type has none";
}

} // namespace
