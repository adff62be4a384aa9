// Log-mel spectrograms on table-driven FFTs, the audio preprocessors per projector type and the
// streaming inverse STFT.

#include "mtmd-audio.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace {

// Samples become log-mel spectrograms for the audio encoders, and spectra become samples again one
// hop at a time. mtmd_audio_preprocessor_for picks a class; its initialize fills the cache tables
// that preprocess then reads, so that order matters. Several classes differ mainly in padding,
// scale and normalisation around the shared log_mel_spectrogram, which splits frames over threads,
// while preproc_parakeet runs its own frame loop on the same FFT. Spectrogram data is stored band
// by band: band m, frame t is at m * n_len + t. The streaming inverse keeps its overlap state
// between calls.
constexpr double k_two_pi = 2.0 * M_PI;

// ---- mel scales

double hz_to_mel(double f, bool htk) {
    if (htk) {
        return 2595.0 * std::log10(1.0 + f / 700.0);
    }
    const double logstep = std::log(6.4) / 27.0;
    // Linear up to 1000 Hz and logarithmic above, with both parts meeting at 15: 500 Hz gives 7.5
    // and 6400 Hz gives 15 + 27 = 42.
    return f < 1000.0 ? f * 0.015 : 15.0 + std::log(f / 1000.0) / logstep;
}

// Exact inverse of hz_to_mel with the same breakpoint, 15 mel for 1000 Hz. The filterbank converts
// there and back, so the two must change together.
double mel_to_hz(double m, bool htk) {
    if (htk) {
        return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0);
    }
    const double logstep = std::log(6.4) / 27.0;
    return m < 15.0 ? m / 0.015 : 1000.0 * std::exp((m - 15.0) * logstep);
}

// Recursive FFT that halves even lengths and sums odd ones directly: 400 goes 200, 100, 50, 25,
// and 25 is summed. Scratch space lies behind the data in the caller's buffers, so in needs room
// for 2N floats for real input or 4N for complex, and 8N is enough for out. The leading input
// values are left unchanged. Output is N interleaved re, im pairs.
template <bool Inverse, bool Real>
void fft_impl(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    ZARN_ASSERT(N > 0);
    const int n_tab = (int) cache.sin_vals.size();
    // Stride through the one shared sine table: with 400 entries a length of 25 uses every 16th.
    // The table length must be a multiple of N for the angles to be right.
    const int s     = n_tab / N;
    if (N == 1) {
        out[0] = in[0];
        out[1] = Real ? 0.0f : in[1];
        return;
    }
    if (N % 2 == 1) {
        for (int k = 0; k < N; k++) {
            float re = 0.0f, im = 0.0f;
            for (int n = 0; n < N; n++) {
                // The product is formed in 64 bits and wrapped to one turn. With n = k = 24, s =
                // 16 and 400 entries, 9216 % 400 gives index 16.
                const int   idx = (int) (((int64_t) n * k * s) % n_tab);
                const float c   = cache.cos_vals[idx];
                const float sn  = Inverse ? cache.sin_vals[idx] : -cache.sin_vals[idx];
                if (Real) {
                    re = std::fma(in[n], c, re);
                    im = std::fma(in[n], sn, im);
                } else {
                    const float a = in[2 * n], b = in[2 * n + 1];
                    re = std::fma(a, c, std::fma(-b, sn, re));
                    im = std::fma(a, sn, std::fma(b, c, im));
                }
            }
            // The direct sum divides by its own length and each inverse butterfly below halves, so
            // together they give 1/N: for 400, 1/25 times four halvings.
            if (Inverse) {
                re /= (float) N;
                im /= (float) N;
            }
            out[2 * k]     = re;
            out[2 * k + 1] = im;
        }
        return;
    }
    const int half = N / 2;
    if (Real) {
        float * sub = in + N;
        for (int i = 0; i < half; i++) {
            sub[i] = in[2 * i];
        }
        fft_impl<Inverse, Real>(cache, sub, half, out + 2 * N);
        // The scratch is reused for the odd samples once the even half is transformed. That first
        // result sits in out from 2N to 3N, and the second call writes only from 3N on, so it
        // survives.
        for (int i = 0; i < half; i++) {
            sub[i] = in[2 * i + 1];
        }
        fft_impl<Inverse, Real>(cache, sub, half, out + 3 * N);
    } else {
        float * sub = in + 2 * N;
        for (int i = 0; i < half; i++) {
            sub[2 * i] = in[4 * i], sub[2 * i + 1] = in[4 * i + 1];
        }
        fft_impl<Inverse, Real>(cache, sub, half, out + 2 * N);
        for (int i = 0; i < half; i++) {
            sub[2 * i] = in[4 * i + 2], sub[2 * i + 1] = in[4 * i + 3];
        }
        fft_impl<Inverse, Real>(cache, sub, half, out + 3 * N);
    }
    const float * E = out + 2 * N;
    const float * O = out + 3 * N;
    // One twiddled odd bin serves two outputs, k and k + half, as sum and difference, so half the
    // table range is enough.
    for (int k = 0; k < half; k++) {
        const float c  = cache.cos_vals[(size_t) k * s];
        const float sn = Inverse ? cache.sin_vals[(size_t) k * s] : -cache.sin_vals[(size_t) k * s];
        const float ore = O[2 * k], oim = O[2 * k + 1];
        const float tre = c * ore - sn * oim;
        const float tim = c * oim + sn * ore;
        const float ere = E[2 * k], eim = E[2 * k + 1];
        if (Inverse) {
            out[2 * k]              = 0.5f * (ere + tre);
            out[2 * k + 1]          = 0.5f * (eim + tim);
            out[2 * (k + half)]     = 0.5f * (ere - tre);
            out[2 * (k + half) + 1] = 0.5f * (eim - tim);
        } else {
            out[2 * k]              = ere + tre;
            out[2 * k + 1]          = eim + tim;
            out[2 * (k + half)]     = ere - tre;
            out[2 * (k + half) + 1] = eim - tim;
        }
    }
}

// Handles frames ith, ith + n_threads and so on: with 4 threads and 10 frames, worker 1 takes 1, 5
// and 9. No two workers write the same column of mel, so no lock is needed; window, samples and
// cache are only read.
void worker(int ith, const std::vector<float> & window, const std::vector<float> & samples, int frame_size,
            int frame_step, int n_threads, const filter_params & params, const mtmd_audio_cache & cache,
            mtmd_audio_mel & mel) {
    // The frame takes the first frame_size floats; the remainder is scratch for the FFT. Each
    // worker has its own pair because the transform writes to both.
    std::vector<float> fft_in((size_t) 2 * frame_size, 0.0f);
    std::vector<float> fft_out((size_t) 8 * frame_size, 0.0f);
    const int64_t      n_fb = params.n_fft_bins;
    ZARN_ASSERT(n_fb == 1 + (frame_size / 2));
    ZARN_ASSERT(cache.sin_vals.size() == cache.cos_vals.size());
    const int64_t      n_pad = (int64_t) samples.size();
    const int64_t      end   = std::min<int64_t>(mel.n_len, n_pad / frame_step + 1);
    std::vector<float> power((size_t) n_fb);
    for (int64_t i = ith; i < end; i += n_threads) {
        const int64_t offset = i * frame_step;
        const int64_t n      = std::min<int64_t>(frame_size, std::max<int64_t>(0, n_pad - offset));
        for (int64_t k = 0; k < frame_size; k++) {
            fft_in[(size_t) k] = k < n ? window[(size_t) k] * samples[(size_t) (offset + k)] : 0.0f;
        }
        mtmd_audio_fft(cache, fft_in.data(), frame_size, fft_out.data());
        // For real input the upper half of the spectrum mirrors the lower, so frame_size / 2 + 1
        // bins carry everything.
        for (int64_t k = 0; k < n_fb; k++) {
            const float re = fft_out[(size_t) 2 * k], im = fft_out[(size_t) 2 * k + 1];
            float       p  = std::fma(re, re, im * im);
            power[(size_t) k] = params.use_magnitude ? std::sqrt(p) : p;
        }
        for (int64_t m = 0; m < mel.n_mel; m++) {
            const float * w   = cache.filters.data.data() + (size_t) m * n_fb;
            double        sum = 0.0;
            for (int64_t k = 0; k < n_fb; k++) {
                sum += (double) (power[(size_t) k] * w[k]);
            }
            // The floor comes before the logarithm, so a silent band gives a finite value instead
            // of minus infinity.
            sum = std::max(sum, (double) params.mel_floor);
            const double v = params.use_natural_log ? std::log(sum) : std::log10(sum);
            mel.data[(size_t) (m * mel.n_len + i)] = (float) v;
        }
    }
}

// Every value below the maximum less 8 raised to it, then (x + 4) / 4.
void clamp_and_rescale(std::vector<float> & data) {
    double mmax = -1e20;
    for (float v : data) {
        mmax = std::max(mmax, (double) v);
    }
    // With log10 input the range kept is eight decades, and the result spans at most 2: a maximum
    // of 1.5 puts the floor at -6.5, giving values from -0.625 to 1.375.
    const double floor = mmax - 8.0;
    for (float & v : data) {
        v = (float) ((std::max((double) v, floor) + 4.0) / 4.0);
    }
}

// Reflection without the edge sample: left[k] = s[pad - k], right[k] = s[n - 2 - k]; outside the clip 0.
std::vector<float> reflect_pad(const float * s, size_t n, size_t pad) {
    std::vector<float> v(n + 2 * pad, 0.0f);
    for (size_t k = 0; k < pad; k++) {
        // {1,2,3,4} with pad 2 becomes 3 2 1 2 3 4 3 2. A clip too short to mirror fully keeps
        // zeros at the outside: {1,2} becomes 0 2 1 2 1 0.
        const int64_t l = (int64_t) pad - (int64_t) k;
        if (l >= 0 && (size_t) l < n) {
            v[k] = s[l];
        }
        const int64_t r = (int64_t) n - 2 - (int64_t) k;
        if (r >= 0 && (size_t) r < n) {
            v[pad + n + k] = s[r];
        }
    }
    std::copy(s, s + n, v.begin() + (int64_t) pad);
    return v;
}

// Fields not set here keep their defaults, and callers then switch on what their model needs. The
// band count comes from the cache rather than the hparams, so the filters must be loaded first;
// preproc_granite depends on this for its halved count.
filter_params base_params(const clip_hparams & h, const mtmd_audio_cache & cache) {
    filter_params p;
    p.n_mel            = cache.filters.n_mel;
    p.n_fft_bins       = h.audio_n_fft / 2 + 1;
    p.hann_window_size = h.audio_window_len;
    p.hop_length       = h.audio_hop_len;
    p.sample_rate      = h.audio_sample_rate;
    return p;
}

bool too_long(size_t n) {
    // Half the int32 range leaves room for the padding that some callers add before the length is
    // cast to int32_t.
    if (n > (size_t) INT32_MAX / 2) {
        CLIP_LOG_ERR("%s: clip of %zu samples is too long\n", "preprocess", n);
        return true;
    }
    return false;
}

// Builds the sine table for the FFT size, a periodic Hann window of the window length, and mel
// filters from 0 Hz to half the sample rate.
void init_tables(mtmd_audio_cache & cache, const clip_hparams & h, int64_t n_mel, bool htk, bool area_norm) {
    cache.fill_sin_cos_table((uint32_t) h.audio_n_fft);
    cache.fill_hann_window(h.audio_window_len, true);
    cache.fill_mel_filterbank_matrix(n_mel, h.audio_n_fft, h.audio_sample_rate, 0.0f, h.audio_sample_rate / 2.0f,
                                     area_norm, 1.0f, htk);
}

// Makes one spectrogram of the whole clip and cuts it into segments of exactly 3000 frames. It
// uses the default padding of log_mel_spectrogram, which also does the clamping and rescaling.
class preproc_whisper : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override { init_tables(cache, hparams, hparams.n_mel_bins, false, true); }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        const size_t       min_len = (size_t) hparams.audio_sample_rate * (hparams.audio_chunk_len + 1);
        std::vector<float> clip(samples, samples + n);
        if (clip.size() < min_len) {
            clip.resize(min_len, 0.0f);
        }
        filter_params  p = base_params(hparams, cache);
        mtmd_audio_mel full;
        if (!log_mel_spectrogram(clip.data(), (int32_t) clip.size(), 4, p, cache, full)) {
            return false;
        }
        const int64_t per = 3000;
        ZARN_ASSERT(full.n_len > per);
        // An incomplete last segment is dropped: 6101 frames give two segments and 101 unused
        // frames. At 16 kHz with a hop of 160, the 30 seconds of zeros appended by
        // log_mel_spectrogram are 3000 frames, so what is dropped is padding.
        for (int64_t off = 0; off + per <= full.n_len; off += per) {
            mtmd_audio_mel seg;
            seg.n_len = per, seg.n_len_org = per, seg.n_mel = full.n_mel;
            seg.data.resize((size_t) (per * full.n_mel));
            for (int64_t m = 0; m < full.n_mel; m++) {
                std::copy_n(full.data.begin() + (m * full.n_len + off), per, seg.data.begin() + m * per);
            }
            output.push_back(std::move(seg));
        }
        return true;
    }
};

// Pads by reflection itself and sets no_padding, so log_mel_spectrogram neither pads nor rescales;
// the rescaling is therefore called here. The result is cut into segments of up to 800 frames.
class preproc_qwen3a : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override { init_tables(cache, hparams, hparams.n_mel_bins, false, true); }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        std::vector<float> padded = reflect_pad(samples, n, (size_t) hparams.audio_n_fft / 2);
        filter_params      p      = base_params(hparams, cache);
        p.no_padding              = true;
        mtmd_audio_mel full;
        if (!log_mel_spectrogram(padded.data(), (int32_t) padded.size(), 4, p, cache, full)) {
            return false;
        }
        clamp_and_rescale(full.data);
        const int64_t usable = std::min<int64_t>(full.n_len, (int64_t) n / hparams.audio_hop_len + 1);
        for (int64_t off = 0; off < usable; off += 800) {
            const int64_t  real = std::min<int64_t>(800, usable - off);
            mtmd_audio_mel seg;
            // The length is rounded up to a multiple of 100 and the rest stays zero, with the true
            // count in n_len_org. 850 frames give segments of 800 and 100, the second with 50 real
            // frames. These zeros are added after rescaling, so they are not the value of silence.
            seg.n_len     = (real + 99) / 100 * 100;
            seg.n_len_org = real;
            seg.n_mel     = full.n_mel;
            seg.data.assign((size_t) (seg.n_len * seg.n_mel), 0.0f);
            for (int64_t m = 0; m < full.n_mel; m++) {
                std::copy_n(full.data.begin() + (m * full.n_len + off), real, seg.data.begin() + m * seg.n_len);
            }
            output.push_back(std::move(seg));
        }
        return true;
    }
};

// Reflection padding as in preproc_qwen3a, but with the natural log of magnitudes on HTK-scale
// filters without area normalisation. Nothing is rescaled, and the clip stays one segment whatever
// its length.
class preproc_mimo : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override { init_tables(cache, hparams, hparams.n_mel_bins, true, false); }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        std::vector<float> padded = reflect_pad(samples, n, (size_t) hparams.audio_n_fft / 2);
        filter_params      p      = base_params(hparams, cache);
        p.no_padding = true, p.use_natural_log = true, p.use_magnitude = true, p.mel_floor = 1e-7f;
        mtmd_audio_mel seg;
        if (!log_mel_spectrogram(padded.data(), (int32_t) padded.size(), 4, p, cache, seg)) {
            return false;
        }
        output.push_back(std::move(seg));
        return true;
    }
};

// Centre padding with zeros, pre-emphasis and normalisation per band are all left to
// log_mel_spectrogram. A clip shorter than two hops fails there, because a variance needs two
// frames.
class preproc_conformer : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override { init_tables(cache, hparams, hparams.n_mel_bins, false, true); }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        filter_params p = base_params(hparams, cache);
        p.center_padding = true, p.preemph = 0.97f, p.use_natural_log = true, p.norm_per_feature = true;
        mtmd_audio_mel seg;
        if (!log_mel_spectrogram(samples, (int32_t) n, 4, p, cache, seg)) {
            return false;
        }
        output.push_back(std::move(seg));
        return true;
    }
};

// Computes half of n_mel_bins bands and stacks each pair of frames into one column, which halves
// the frame count and doubles the rows.
class preproc_granite : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override { init_tables(cache, hparams, hparams.n_mel_bins / 2, true, false); }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        const size_t       pad = (size_t) hparams.audio_n_fft / 2;
        std::vector<float> v(n + 2 * pad);
        // Mirrors like reflect_pad, but indexes beyond the clip are clamped to its last or first
        // sample instead of giving zero: {1,2} with pad 3 becomes 2 2 2 1 2 1 1 1.
        for (size_t j = 0; j < pad; j++) {
            v[pad - 1 - j]     = samples[std::min(j + 1, n - 1)];
            v[pad + n + j]     = samples[(size_t) std::max<int64_t>((int64_t) n - 2 - (int64_t) j, 0)];
        }
        std::copy(samples, samples + n, v.begin() + (int64_t) pad);
        filter_params p = base_params(hparams, cache);
        p.no_padding = true, p.mel_floor = 1e-10f;
        mtmd_audio_mel full;
        if (!log_mel_spectrogram(v.data(), (int32_t) v.size(), 4, p, cache, full)) {
            return false;
        }
        clamp_and_rescale(full.data);
        // An odd last frame has no partner and is dropped: 101 frames become 100, hence 50
        // columns. A single frame leaves nothing and is an error.
        const int64_t M = full.n_mel, T = full.n_len & ~int64_t(1);
        if (T == 0) {
            CLIP_LOG_ERR("%s: empty audio data: %zu samples give fewer than two frames\n", "preprocess", n);
            return false;
        }
        mtmd_audio_mel seg;
        // n_len_org carries the unpadded sample count here, not a number of frames.
        seg.n_mel = 2 * M, seg.n_len = T / 2, seg.n_len_org = (int64_t) n;
        seg.data.resize((size_t) (seg.n_mel * seg.n_len));
        // Even frames fill the upper M rows and odd frames the lower M. With M = 80, band 3 of
        // frame 5 lands in row 83, column 2.
        for (int64_t j = 0; j < T / 2; j++) {
            for (int64_t m = 0; m < M; m++) {
                seg.data[(size_t) (m * seg.n_len + j)]       = full.data[(size_t) (m * full.n_len + 2 * j)];
                seg.data[(size_t) ((M + m) * seg.n_len + j)] = full.data[(size_t) (m * full.n_len + 2 * j + 1)];
            }
        }
        output.push_back(std::move(seg));
        return true;
    }
};

// Splits the clip into 30-second pieces, each with its own padding and its own spectrogram, so no
// frame spans two pieces.
class preproc_gemma4a : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override {
        init_tables(cache, hparams, hparams.n_mel_bins, true, false);
        // Replaces the window from init_tables with one that starts at index 0 and is followed by
        // zeros up to the FFT size. The window length must not exceed the FFT size, or the loop
        // would write past the end.
        cache.hann_window.assign((size_t) hparams.audio_n_fft, 0.0f);
        for (int j = 0; j < hparams.audio_window_len; j++) {
            cache.hann_window[(size_t) j] =
                0.5f - 0.5f * std::cos(2.0f * (float) M_PI * (float) j / (float) hparams.audio_window_len);
        }
    }
    bool preprocess(const float * samples, size_t n_all, std::vector<mtmd_audio_mel> & output) override {
        if (n_all == 0 || too_long(n_all)) {
            return false;
        }
        const size_t piece = (size_t) 30 * hparams.audio_sample_rate;
        const int    win = hparams.audio_window_len, hop = hparams.audio_hop_len, half = win / 2;
        size_t       made = 0;
        for (size_t start = 0; start < n_all; start += piece) {
            const int64_t n = (int64_t) std::min(piece, n_all - start);
            // q is the index of the last frame. With n = 16000, window 320 and hop 160 it is 15839
            // / 160 = 98, so 99 frames are kept.
            const int64_t q = (n + half - win - 1) / hop;
            if (q + 1 <= 0) {
                continue; // a piece too short for one frame adds nothing
            }
            // The buffer must hold the half window of leading zeros plus the piece, and also a
            // full FFT frame at q. Continuing the numbers above with an FFT of 512, the extra is
            // max(192, 160), so 16192 samples.
            const int64_t      len = n + std::max<int64_t>(hparams.audio_n_fft + q * hop - n, half);
            std::vector<float> buf((size_t) len, 0.0f);
            std::copy_n(samples + start, n, buf.begin() + half);
            filter_params p = base_params(hparams, cache);
            // Declaring the window as long as the FFT stops log_mel_spectrogram from centring it,
            // which would shift the samples each frame covers.
            p.hann_window_size = hparams.audio_n_fft;
            p.no_padding = true, p.use_natural_log = true, p.use_magnitude = true, p.mel_floor = 0.001f;
            mtmd_audio_mel mel;
            if (!log_mel_spectrogram(buf.data(), (int32_t) buf.size(), 4, p, cache, mel)) {
                return false;
            }
            // The minimum extra length can allow frames beyond q, and these are cut. Bands lie one
            // after another, so each row has to be copied to its new offset.
            const int64_t keep = std::min<int64_t>(mel.n_len, q + 1);
            if (keep < mel.n_len) {
                mtmd_audio_mel cut;
                cut.n_len = keep, cut.n_len_org = mel.n_len_org, cut.n_mel = mel.n_mel;
                cut.data.resize((size_t) (keep * mel.n_mel));
                for (int64_t m = 0; m < mel.n_mel; m++) {
                    std::copy_n(mel.data.begin() + m * mel.n_len, keep, cut.data.begin() + m * keep);
                }
                mel = std::move(cut);
            }
            output.push_back(std::move(mel));
            made++;
        }
        if (made == 0) {
            CLIP_LOG_ERR("%s: empty audio data: %zu samples make no frame\n", "preprocess", n_all);
            return false;
        }
        return true;
    }
};

// No spectrum is computed: raw samples are cut into frames of n_mel_bins values and transposed so
// that each frame is a column. With 640 values and 1000 samples there are 2 frames, the second
// holding 360 samples and 280 zeros. No table is read, hence the empty initialize.
class preproc_gemma4ua : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override {}
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        const int64_t  F = hparams.n_mel_bins;
        const int64_t  T = ((int64_t) n + F - 1) / F;
        mtmd_audio_mel seg;
        seg.n_len = T, seg.n_mel = F, seg.n_len_org = T;
        seg.data.assign((size_t) (T * F), 0.0f);
        for (int64_t i = 0; i < T; i++) {
            for (int64_t k = 0; k < F && (size_t) (i * F + k) < n; k++) {
                seg.data[(size_t) (k * T + i)] = samples[i * F + k];
            }
        }
        output.push_back(std::move(seg));
        return true;
    }
};

// Takes its mel filters and window ready-made from the hparams instead of computing them, and
// centres the window inside the FFT frame. Each band is then normalised over the clip.
class preproc_parakeet : public mtmd_audio_preprocessor {
  public:
    using mtmd_audio_preprocessor::mtmd_audio_preprocessor;
    void initialize() override {
        // The frame loop indexes filters and window without bounds checks, so their sizes are
        // verified here, before any audio is processed.
        const size_t n_fft = (size_t) hparams.audio_n_fft / 2 + 1;
        if (hparams.mel_filters.size() != (size_t) hparams.n_mel_bins * n_fft) {
            throw clip_input_error("hparams.mel_filters.size() == (size_t)hparams.n_mel_bins * n_fft");
        }
        if (hparams.window.size() != (size_t) hparams.audio_window_len) {
            throw clip_input_error("hparams.window.size() == (size_t)hparams.audio_window_len");
        }
        if (hparams.window.size() > (size_t) hparams.audio_n_fft) {
            throw clip_input_error("hparams.window.size() <= (size_t) hparams.audio_n_fft");
        }
        cache.fill_sin_cos_table((uint32_t) hparams.audio_n_fft);
        cache.hann_window    = hparams.window;
        cache.filters.n_mel  = hparams.n_mel_bins;
        cache.filters.n_fft  = (int64_t) n_fft;
        cache.filters.data   = hparams.mel_filters;
    }
    bool preprocess(const float * samples, size_t n, std::vector<mtmd_audio_mel> & output) override {
        if (n == 0 || too_long(n)) {
            return false;
        }
        const int64_t hop = hparams.audio_hop_len;
        const int64_t L   = (int64_t) n / hop;
        // The variance below divides by L - 1, so at least two whole hops are required.
        if (L < 2) {
            CLIP_LOG_ERR("%s: empty audio data: %zu samples give fewer than two frames to normalise\n", "preprocess", n);
            return false;
        }
        std::vector<float> x(samples, samples + n);
        // Runs from the end so that x[i - 1] is still the original sample; going forward in place
        // would feed filtered values into the next step. The first sample stays as it is.
        for (size_t i = n - 1; i >= 1; i--) {
            x[i] = x[i] - 0.97f * x[i - 1];
        }
        const int          frame = hparams.audio_n_fft & ~1;
        std::vector<float> padded(n + (size_t) frame, 0.0f);
        std::copy(x.begin(), x.end(), padded.begin() + frame / 2);
        const int64_t  T = ((int64_t) padded.size() - frame) / hop + 1;
        mtmd_audio_mel seg;
        seg.n_len = T, seg.n_len_org = T, seg.n_mel = hparams.n_mel_bins;
        seg.data.resize((size_t) (T * seg.n_mel));
        // The workers share seg and padded by reference. Each writes different columns, and the
        // joins below must finish before normalising, which reads whole rows.
        auto run = [&](int ith) { frames(ith, 4, padded, frame, T, seg); };
        std::vector<std::thread> pool;
        for (int t = 1; t < 4; t++) {
            pool.emplace_back(run, t);
        }
        run(0);
        for (auto & t : pool) {
            t.join();
        }
        // Mean and deviation come from the first L frames but are applied to all T, which is one
        // more: 16000 samples at hop 160 give L = 100 and T = 101. The small term added to the
        // deviation avoids dividing by zero on a constant band.
        for (int64_t m = 0; m < seg.n_mel; m++) {
            float * row  = seg.data.data() + m * T;
            double  mean = 0.0;
            for (int64_t t = 0; t < L; t++) {
                mean += row[t];
            }
            mean /= (double) L;
            double var = 0.0;
            for (int64_t t = 0; t < L; t++) {
                var += (row[t] - mean) * (row[t] - mean);
            }
            var /= (double) (L - 1);
            const double sd = std::sqrt(var) + 1e-5;
            for (int64_t t = 0; t < T; t++) {
                row[t] = (float) ((row[t] - mean) / sd);
            }
        }
        output.push_back(std::move(seg));
        return true;
    }

  private:
    void frames(int ith, int n_threads, const std::vector<float> & padded, int frame, int64_t T,
                mtmd_audio_mel & seg) const {
        const int64_t      n_fb = hparams.audio_n_fft / 2 + 1;
        ZARN_ASSERT(n_fb == 1 + (frame / 2));
        const int64_t      wl = (int64_t) cache.hann_window.size();
        // Centres the window in the frame: 400 values in 512 start at 56, with zeros on both
        // sides.
        const int64_t      d  = (frame - wl) / 2;
        std::vector<float> in((size_t) 2 * frame), out((size_t) 8 * frame);
        for (int64_t i = ith; i < T; i += n_threads) {
            const int64_t off = i * hparams.audio_hop_len;
            // The copy below can stop early at the end of the audio, so without this clearing the
            // last frames would keep samples of an earlier one.
            std::fill(in.begin(), in.end(), 0.0f);
            for (int64_t k = 0; k < wl && off + d + k < (int64_t) padded.size(); k++) {
                in[(size_t) (d + k)] = cache.hann_window[(size_t) k] * padded[(size_t) (off + d + k)];
            }
            mtmd_audio_fft(cache, in.data(), frame, out.data());
            for (int64_t m = 0; m < seg.n_mel; m++) {
                const float * w   = cache.filters.data.data() + m * n_fb;
                double        sum = 0.0;
                for (int64_t k = 0; k < n_fb; k++) {
                    const float re = out[(size_t) 2 * k], im = out[(size_t) 2 * k + 1];
                    sum += (double) (std::fma(re, re, im * im) * w[k]);
                }
                // The added constant keeps the logarithm finite when a band has no energy.
                seg.data[(size_t) (m * T + i)] = (float) std::log(sum + 5.960464477539063e-08);
            }
        }
    }
};

} // namespace

// Entry i holds the angle i / n of a full turn. One table serves each shorter length reached by
// halving n, through the stride in fft_impl.
void mtmd_audio_cache::fill_sin_cos_table(uint32_t n) {
    sin_vals.resize(n);
    cos_vals.resize(n);
    for (uint32_t i = 0; i < n; i++) {
        const float a = (float) (k_two_pi * i / n);
        sin_vals[i]   = std::sin(a);
        cos_vals[i]   = std::cos(a);
    }
}

void mtmd_audio_cache::fill_hann_window(int n, bool periodic) {
    hann_window.resize((size_t) std::max(n, 0));
    // A periodic window divides by n, a symmetric one by n - 1. For n = 4 that is 0, 0.5, 1, 0.5
    // against 0, 0.75, 0.75, 0; the periodic form suits overlapping frames.
    const int d = periodic ? n : n - 1;
    for (int i = 0; i < n; i++) {
        const float a  = (float) (k_two_pi * i / d);
        hann_window[i] = (float) (0.5 * (1.0 - (double) std::cos(a)));
    }
}

// Builds triangular filters spaced evenly on the mel scale, stored as one row of n_fft / 2 + 1
// weights per band, the layout the frame loops index. An fmax of zero or less means half the
// sample rate.
void mtmd_audio_cache::fill_mel_filterbank_matrix(int64_t n_mel, int64_t n_fft, int32_t sample_rate, float fmin,
                                                  float fmax, bool slaney_area_norm, float scale, bool use_htk) {
    ZARN_ASSERT(n_mel > 0 && n_fft > 1);
    if (fmax <= 0.0f) {
        fmax = sample_rate / 2.0f;
    }
    const double mmin = hz_to_mel(fmin, use_htk), mmax = hz_to_mel(fmax, use_htk);
    // n_mel bands need n_mel + 2 points, since filter f rises from point f to f + 1 and falls to f
    // + 2. Neighbouring filters therefore share two points and overlap.
    std::vector<double> hz((size_t) n_mel + 2);
    for (int64_t i = 0; i < n_mel + 2; i++) {
        hz[(size_t) i] = mel_to_hz(std::fma(mmax - mmin, (double) i / (double) (n_mel + 1), mmin), use_htk);
    }
    const int64_t      n_bins = n_fft / 2 + 1;
    // Width of one FFT bin: 16000 Hz over 400 points is 40 Hz, so bin 25 lies at 1000 Hz.
    const double       bin_hz = (double) sample_rate / (double) n_fft;
    std::vector<float> m((size_t) (n_mel * n_bins), 0.0f);
    for (int64_t f = 0; f < n_mel; f++) {
        const double l = hz[(size_t) f], c = hz[(size_t) f + 1], r = hz[(size_t) f + 2];
        // Area normalisation gives wide and narrow bands equal weight: a triangle 200 Hz wide gets
        // a peak of 2 / 200 = 0.01. The tiny minimum here and in the slopes prevents a division by
        // zero when points coincide.
        const double norm = slaney_area_norm ? 2.0 / std::max(r - l, 1e-30) : 1.0;
        for (int64_t k = 0; k < n_bins; k++) {
            const double x = (double) k * bin_hz;
            double       w = 0.0;
            if (l <= x && x <= c) {
                w = (x - l) / std::max(c - l, 1e-30);
            } else if (c < x && x <= r) {
                w = (r - x) / std::max(r - c, 1e-30);
            }
            m[(size_t) (f * n_bins + k)] = (float) (w * norm * scale);
        }
    }
    filters.n_mel = n_mel;
    filters.n_fft = n_fft;
    filters.data  = std::move(m);
}

// Forward transform of N real samples. in must have room for 2N floats and out for 8N, since the
// space behind the data is used as scratch.
void mtmd_audio_fft(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    fft_impl<false, true>(cache, in, N, out);
}

// Inverse transform of N interleaved complex values, scaled by 1/N. in must have room for 4N
// floats and out for 8N.
void mtmd_audio_ifft(const mtmd_audio_cache & cache, float * in, int N, float * out) {
    fft_impl<true, false>(cache, in, N, out);
}

// Pads, optionally pre-emphasises, windows and transforms the samples, then normalises in one of
// two ways or not at all. The flags in params choose the path, with no_padding taking precedence
// over center_padding. The cache must hold tables that match params.
bool log_mel_spectrogram(const float * samples, int32_t n_samples, int32_t n_threads, const filter_params & params,
                         const mtmd_audio_cache & cache, mtmd_audio_mel & out) {
    // Counts the samples as passed in, so padding added by the caller is included and padding
    // added below is not.
    out.n_len_org        = n_samples;
    // The FFT size is derived from the bin count: 201 bins give a frame of 400 and a pad of 200 on
    // each side.
    const int frame_size = (int) (2 * (params.n_fft_bins - 1));
    const int pad        = frame_size / 2;
    std::vector<float> v;
    if (params.no_padding) {
        v.assign(samples, samples + std::max(n_samples, 0));
    } else if (params.center_padding) {
        v.assign((size_t) n_samples + 2 * pad, 0.0f);
        std::copy(samples, samples + n_samples, v.begin() + pad);
    } else {
        // The mirrored start reads samples[pad] down to samples[1], so the clip must be longer
        // than pad. The end gets zeros instead: pad samples plus 30 seconds.
        if (n_samples <= pad) {
            return false;
        }
        v.assign((size_t) n_samples + 2 * pad + (size_t) 30 * params.sample_rate, 0.0f);
        std::copy(samples, samples + n_samples, v.begin() + pad);
        for (int k = 0; k < pad; k++) {
            v[(size_t) k] = samples[pad - k];
        }
    }
    const int64_t n_pad = (int64_t) v.size();
    if (params.preemph != 0.0f && 2 * pad + 1 < n_pad) {
        // prev holds the unfiltered sample, which lets the filter run forward in place. The loop
        // starts after the first real sample and leaves the pad at both ends alone.
        float prev = v[(size_t) pad];
        for (int64_t j = pad + 1; j < n_pad - pad; j++) {
            const float cur = v[(size_t) j];
            v[(size_t) j]   = cur - 0.97f * prev;
            prev            = cur;
        }
    }
    std::vector<float> window = cache.hann_window;
    // A window shorter than the FFT frame is centred between zeros, such as 400 values at offset
    // 56 of 512.
    if (params.hann_window_size < frame_size) {
        window.assign((size_t) frame_size, 0.0f);
        const int off = (frame_size - params.hann_window_size) / 2;
        std::copy_n(cache.hann_window.begin(), std::min<size_t>(cache.hann_window.size(), (size_t) params.hann_window_size),
                    window.begin() + off);
    }
    ZARN_ASSERT(params.n_fft_bins > 0);
    ZARN_ASSERT(params.hop_length > 0);
    out.n_mel = params.n_mel;
    // Counts the frames that fit completely: 16000 samples with 200 padded on each side, frame 400
    // and hop 160, give 16000 / 160 + 1 = 101.
    out.n_len = (n_pad - frame_size) / params.hop_length + 1;
    if (n_pad < frame_size) {
        CLIP_LOG_ERR("%s: not enough samples after padding\n", "log_mel_spectrogram");
        return false;
    }
    if (out.n_mel < 1 || out.n_len < 0) {
        CLIP_LOG_ERR("%s: invalid mel dimensions n_mel=%lld n_len=%lld\n", "log_mel_spectrogram", (long long) out.n_mel,
                     (long long) out.n_len);
        return false;
    }
    if (out.n_len > 0 && out.n_mel >= (int64_t(1) << 62) / out.n_len) {
        CLIP_LOG_ERR("%s: size overflow: n_mel=%lld n_len=%lld\n", "log_mel_spectrogram", (long long) out.n_mel,
                     (long long) out.n_len);
        return false;
    }
    // Sized before the threads start, because they write into it by index and it must not be
    // reallocated under them.
    out.data.assign((size_t) (out.n_mel * out.n_len), 0.0f);
    n_threads = std::max(n_threads, 1);
    std::vector<std::thread> pool;
    for (int t = 1; t < n_threads; t++) {
        pool.emplace_back([&, t] { worker(t, window, v, frame_size, params.hop_length, n_threads, params, cache, out); });
    }
    // The calling thread does share 0, so n_threads - 1 threads are created. All are joined before
    // normalisation, which needs complete rows.
    worker(0, window, v, frame_size, params.hop_length, n_threads, params, cache, out);
    for (auto & t : pool) {
        t.join();
    }
    if (params.norm_per_feature) {
        // Only frames backed by the original samples count: 16000 at hop 160 give 100 of the 101
        // frames. The statistics use those and later frames are set to zero, unlike
        // preproc_parakeet, which scales its extra frame too.
        const int64_t eff = n_samples / params.hop_length;
        if (eff <= 1) {
            CLIP_LOG_ERR("%s: empty audio data: %d samples give fewer than two frames to normalise\n",
                         "log_mel_spectrogram", n_samples);
            return false;
        }
        const int64_t used = std::min(eff, out.n_len);
        for (int64_t m = 0; m < out.n_mel; m++) {
            float * row  = out.data.data() + m * out.n_len;
            double  mean = 0.0;
            for (int64_t t = 0; t < used; t++) {
                mean += row[t];
            }
            mean /= (double) used;
            double var = 0.0;
            for (int64_t t = 0; t < used; t++) {
                var += (row[t] - mean) * (row[t] - mean);
            }
            var /= (double) (used - 1);
            const double sd = std::sqrt(var + 1e-5);
            for (int64_t t = 0; t < out.n_len; t++) {
                row[t] = t < used ? (float) ((row[t] - mean) / sd) : 0.0f;
            }
        }
    } else if (!params.no_padding) {
        clamp_and_rescale(out.data);
    }
    return true;
}

// Returns null for a type without an audio preprocessor here. The object returned has not had
// initialize called, and its tables are empty until the caller does so.
std::unique_ptr<mtmd_audio_preprocessor> mtmd_audio_preprocessor_for(projector_type type, const clip_hparams & h) {
    switch (type) {
        case PROJECTOR_TYPE_ULTRAVOX:
        case PROJECTOR_TYPE_QWEN2A:
        case PROJECTOR_TYPE_GLMA:
        case PROJECTOR_TYPE_QWEN25O:
        case PROJECTOR_TYPE_VOXTRAL:
        case PROJECTOR_TYPE_MERALION:
        case PROJECTOR_TYPE_MUSICFLAMINGO:  return std::make_unique<preproc_whisper>(h);
        case PROJECTOR_TYPE_QWEN3A:         return std::make_unique<preproc_qwen3a>(h);
        case PROJECTOR_TYPE_LFM2A:          return std::make_unique<preproc_conformer>(h);
        case PROJECTOR_TYPE_GRANITE_SPEECH: return std::make_unique<preproc_granite>(h);
        case PROJECTOR_TYPE_GEMMA4A:        return std::make_unique<preproc_gemma4a>(h);
        case PROJECTOR_TYPE_GEMMA4UA:       return std::make_unique<preproc_gemma4ua>(h);
        case PROJECTOR_TYPE_PARAKEET:       return std::make_unique<preproc_parakeet>(h);
        case PROJECTOR_TYPE_MIMO_AUDIO:     return std::make_unique<preproc_mimo>(h);
        default:                            return nullptr;
    }
}

// The hop may not exceed the FFT size, because each step shifts the buffers by one hop and the
// frames must at least touch.
mtmd_audio_streaming_istft::mtmd_audio_streaming_istft(int n_fft_, int hop_length_)
    : n_fft(n_fft_), hop_length(hop_length_), n_fft_bins(n_fft_ / 2 + 1) {
    ZARN_ASSERT(n_fft > 0 && hop_length > 0 && hop_length <= n_fft);
    cache.fill_sin_cos_table((uint32_t) n_fft);
    cache.fill_hann_window(n_fft, true);
    overlap_buffer.assign((size_t) n_fft, 0.0f);
    window_sum_buffer.assign((size_t) n_fft, 0.0f);
    ifft_in.assign((size_t) 8 * n_fft, 0.0f);
    ifft_out.assign((size_t) 8 * n_fft, 0.0f);
    // Centre padding at the start of the signal, still to be dropped from the output. An FFT of
    // 1280 with hop 320 gives 480, taken as 320 from the first frame and 160 from the second.
    padding_to_remove = (n_fft - hop_length) / 2;
}

// Returns to the state after construction while keeping the tables. Call it between two streams,
// or the tail of one is mixed into the next.
void mtmd_audio_streaming_istft::reset() {
    std::fill(overlap_buffer.begin(), overlap_buffer.end(), 0.0f);
    std::fill(window_sum_buffer.begin(), window_sum_buffer.end(), 0.0f);
    padding_to_remove = (n_fft - hop_length) / 2;
}

// Takes n_fft_bins interleaved complex values and returns the next finished samples. That is one
// hop normally, but fewer or none while the leading padding is being dropped.
std::vector<float> mtmd_audio_streaming_istft::process_frame(const float * frame) {
    std::copy_n(frame, 2 * n_fft_bins, ifft_in.begin());
    if (n_fft_bins >= 3) {
        // The missing upper bins are the complex conjugates of the lower ones, which makes the
        // result real. For an FFT of 8, bins 1, 2 and 3 fill 7, 6 and 5, while 0 and 4 have no
        // partner.
        for (int k = 1; k <= n_fft_bins - 2; k++) {
            ifft_in[(size_t) 2 * (n_fft - k)]     = frame[2 * k];
            ifft_in[(size_t) 2 * (n_fft - k) + 1] = -frame[2 * k + 1];
        }
    }
    mtmd_audio_ifft(cache, ifft_in.data(), n_fft, ifft_out.data());
    for (int k = 0; k < n_fft; k++) {
        const float w = cache.hann_window[(size_t) k];
        // The squared window is summed beside the signal, so dividing by it below undoes the
        // weighting for whatever number of frames overlap at that sample.
        window_sum_buffer[(size_t) k] += w * w;
        overlap_buffer[(size_t) k] += ifft_out[(size_t) 2 * k] * w;
    }
    std::vector<float> res((size_t) hop_length);
    for (int i = 0; i < hop_length; i++) {
        const float s = window_sum_buffer[(size_t) i];
        // The window starts at 0, so the very first sum is 0; dividing by 1 there gives silence
        // instead of NaN.
        res[(size_t) i] = overlap_buffer[(size_t) i] / (s > 1e-8f ? s : 1.0f);
    }
    // The first hop samples can receive nothing from later frames, so they leave the buffer. The
    // rest moves to the front and the freed end is cleared for the next frame to add to.
    std::copy(overlap_buffer.begin() + hop_length, overlap_buffer.end(), overlap_buffer.begin());
    std::copy(window_sum_buffer.begin() + hop_length, window_sum_buffer.end(), window_sum_buffer.begin());
    std::fill(overlap_buffer.end() - hop_length, overlap_buffer.end(), 0.0f);
    std::fill(window_sum_buffer.end() - hop_length, window_sum_buffer.end(), 0.0f);
    const int drop = std::min(padding_to_remove, (int) res.size());
    res.erase(res.begin(), res.begin() + drop);
    padding_to_remove -= drop;
    return res;
}

// Emits the n_fft - hop_length samples still waiting for overlap, in steps of at most one hop:
// 1280 with hop 320 leaves 960, hence three steps. The buffers end up zeroed, but
// padding_to_remove is neither applied nor restored, so a new stream still needs reset.
std::vector<float> mtmd_audio_streaming_istft::flush() {
    std::vector<float> res;
    int                remaining = n_fft - hop_length;
    while (remaining > 0) {
        const int n = std::min(hop_length, remaining);
        for (int i = 0; i < n; i++) {
            const float s = window_sum_buffer[(size_t) i];
            res.push_back(overlap_buffer[(size_t) i] / (s > 1e-8f ? s : 1.0f));
        }
        std::copy(overlap_buffer.begin() + n, overlap_buffer.end(), overlap_buffer.begin());
        std::copy(window_sum_buffer.begin() + n, window_sum_buffer.end(), window_sum_buffer.begin());
        std::fill(overlap_buffer.end() - n, overlap_buffer.end(), 0.0f);
        std::fill(window_sum_buffer.end() - n, window_sum_buffer.end(), 0.0f);
        remaining -= n;
    }
    return res;
}
