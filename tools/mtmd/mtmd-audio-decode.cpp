// Audio decoding through libsndfile (from memory, virtual I/O) and resampling through libsoxr.

#include "mtmd-audio-decode.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Compressed or raw audio bytes held in memory become mono float samples at the requested rate.
// The vio_ callbacks let libsndfile treat the buffer as a file, with mem_file as the shared
// cursor, kept between 0 and size. mtmd_audio_decode opens that view, averages channels block by
// block, replaces non-finite values and resamples when the rates differ. The bytes are borrowed,
// not copied, so they must outlive the call.
struct mem_file {
    const unsigned char * data;
    sf_count_t            size;
    sf_count_t            pos;
};

sf_count_t vio_len(void * ud) { return static_cast<mem_file *>(ud)->size; }

// A target outside 0..size is refused and the cursor stays put, which keeps size - pos in vio_read
// from going negative.
sf_count_t vio_seek(sf_count_t off, int whence, void * ud) {
    auto *     f    = static_cast<mem_file *>(ud);
    sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : f->size;
    sf_count_t to   = base + off;
    if (to < 0 || to > f->size) {
        return -1;
    }
    f->pos = to;
    return f->pos;
}

sf_count_t vio_read(void * ptr, sf_count_t count, void * ud) {
    auto *           f = static_cast<mem_file *>(ud);
    // A read near the end is cut short: size 100, pos 90 and count 64 give 10 bytes, and the next
    // read gives 0, which signals end of file.
    const sf_count_t n = std::max<sf_count_t>(0, std::min(count, f->size - f->pos));
    if (n > 0) {
        memcpy(ptr, f->data + f->pos, (size_t) n);
    }
    f->pos += n;
    return n;
}

sf_count_t vio_write(const void *, sf_count_t, void *) { return 0; }

sf_count_t vio_tell(void * ud) { return static_cast<mem_file *>(ud)->pos; }

constexpr int k_max_channels = 64;
constexpr int k_max_rate     = 768000;

} // namespace

bool mtmd_audio_decode(const unsigned char * buf, size_t len, int32_t sample_rate, bool placeholder,
                       std::vector<float> & out, size_t & n_samples, std::string & err) {
    // Both outputs are reset first, so a failed call leaves no samples from an earlier one.
    out.clear();
    n_samples = 0;
    if (sample_rate <= 0 || sample_rate > k_max_rate) {
        err = "invalid output sample rate";
        return false;
    }
    mem_file      mf{ buf, (sf_count_t) len, 0 };
    SF_VIRTUAL_IO vio{ vio_len, vio_seek, vio_read, vio_write, vio_tell };
    // libsndfile expects a zeroed format field when opening for reading.
    SF_INFO       info{};
    SNDFILE *     sf = sf_open_virtual(&vio, SFM_READ, &info, &mf);
    if (sf == nullptr) {
        err = std::string("malformed audio file: ") + sf_strerror(nullptr);
        return false;
    }
    // Checked before any buffer is sized from these values; the block below therefore holds at
    // most 4096 * 64 floats.
    if (info.channels < 1 || info.channels > k_max_channels || info.samplerate < 1 || info.samplerate > k_max_rate) {
        sf_close(sf);
        err = "malformed audio file: unsupported channel count or sample rate";
        return false;
    }
    const int     ch        = info.channels;
    const int64_t max_frame = MTMD_AUDIO_MAX_SECONDS * info.samplerate;
    // a header's frame count is only a hint: never reserve more frames than the input has bytes
    const int64_t hint = std::clamp<int64_t>(info.frames, 0, std::min<int64_t>((int64_t) len, max_frame));
    std::vector<float> mono;
    mono.reserve((size_t) hint);
    std::vector<float> block((size_t) 4096 * ch);
    for (;;) {
        const sf_count_t got = sf_readf_float(sf, block.data(), 4096);
        if (got <= 0) {
            break;
        }
        // Tested before the block is appended, so mono stays within the limit even when the header
        // understates the length.
        if ((int64_t) mono.size() + got > max_frame) {
            sf_close(sf);
            err = "audio longer than " + std::to_string(MTMD_AUDIO_MAX_SECONDS) + " seconds";
            return false;
        }
        for (sf_count_t i = 0; i < got; i++) {
            double s = 0.0;
            for (int c = 0; c < ch; c++) {
                s += block[(size_t) i * ch + c];
            }
            mono.push_back((float) (s / ch));
        }
    }
    // The error state belongs to the handle, so it is read before sf_close. An error after some
    // frames were decoded is tolerated and the decoded part is kept.
    const int read_err = sf_error(sf);
    sf_close(sf);
    if (read_err != SF_ERR_NO_ERROR && mono.empty()) {
        err = "malformed audio file: read failed";
        return false;
    }
    if (mono.empty()) {
        err = "empty audio data";
        return false;
    }
    for (float & v : mono) {
        if (!std::isfinite(v)) {
            v = 0.0f; // float WAV may carry NaN or infinity; the features would be NaN throughout
        }
    }
    if (info.samplerate == sample_rate) {
        // The count is taken before the move, which would leave mono without its samples.
        n_samples = mono.size();
        if (!placeholder) {
            out = std::move(mono);
        }
        return true;
    }
    const double ratio = (double) sample_rate / info.samplerate;
    // 44100 samples at 44100 Hz become 16000 at 16 kHz; a single sample at 48 kHz rounds to 0 and
    // is reported as empty.
    const size_t olen  = (size_t) std::llround((double) mono.size() * ratio);
    if (olen == 0) {
        err = "empty audio data";
        return false;
    }
    std::vector<float>        res(olen);
    size_t                    idone = 0, odone = 0;
    const soxr_quality_spec_t q     = soxr_quality_spec(SOXR_HQ, 0);
    const soxr_error_t        e     = soxr_oneshot(info.samplerate, sample_rate, 1, mono.data(), mono.size(), &idone,
                                                   res.data(), olen, &odone, nullptr, &q, nullptr);
    if (e != nullptr) {
        err = std::string("audio resampling failed: ") + e;
        return false;
    }
    if (odone == 0) {
        err = "empty audio data";
        return false;
    }
    // The resampler may produce fewer samples than estimated, so the length comes from odone. A
    // placeholder call also resamples, so its count matches a real decode.
    res.resize(odone);
    n_samples = res.size();
    if (!placeholder) {
        out = std::move(res);
    }
    return true;
}
