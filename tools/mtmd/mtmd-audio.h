#pragma once

// Audio features: tables, a mixed-radix FFT, log-mel spectrograms, the per-model audio preprocessors
// that turn a clip into encoder inputs, and a streaming inverse STFT.

#include "clip-impl.h"

#include <cstdint>
#include <memory>
#include <vector>

struct mtmd_audio_mel_filters {
    int64_t            n_mel = 0;
    int64_t            n_fft = 0;
    std::vector<float> data; // n_mel rows of n_fft/2 + 1 weights
};

struct mtmd_audio_cache {
    std::vector<float>     sin_vals;
    std::vector<float>     cos_vals;
    std::vector<float>     hann_window;
    mtmd_audio_mel_filters filters;

    void fill_sin_cos_table(uint32_t n);
    void fill_hann_window(int n, bool periodic);
    void fill_mel_filterbank_matrix(int64_t n_mel, int64_t n_fft, int32_t sample_rate, float fmin, float fmax,
                                    bool slaney_area_norm, float scale, bool use_htk);
};

struct filter_params {
    int64_t n_mel            = 0;
    int64_t n_fft_bins       = 0;
    int32_t hann_window_size = 0;
    int32_t hop_length       = 0;
    int32_t sample_rate      = 0;
    bool    no_padding       = false;
    bool    center_padding   = false;
    float   preemph          = 0.0f;
    bool    use_natural_log  = false;
    bool    norm_per_feature = false;
    bool    use_magnitude    = false;
    float   mel_floor        = 5.960464477539063e-08f; // 2^-24
};

struct mtmd_audio_mel {
    int64_t            n_len     = 0;
    int64_t            n_len_org = 0;
    int64_t            n_mel     = 0;
    std::vector<float> data; // data[m * n_len + t]
};

// Forward FFT of N real values (in: 2N floats, out: 8N floats, both also scratch) into N interleaved
// complex values; inverse FFT of N complex values (8N floats each), scaled by 1/N.
void mtmd_audio_fft(const mtmd_audio_cache & cache, float * in, int N, float * out);
void mtmd_audio_ifft(const mtmd_audio_cache & cache, float * in, int N, float * out);

// False (after one logged line, or silently for a default-padded clip no longer than half a frame)
// when the sizes do not make a spectrogram.
bool log_mel_spectrogram(const float * samples, int32_t n_samples, int32_t n_threads, const filter_params & params,
                         const mtmd_audio_cache & cache, mtmd_audio_mel & out);

class mtmd_audio_preprocessor {
  public:
    explicit mtmd_audio_preprocessor(const clip_hparams & h) : hparams(h) {}
    virtual ~mtmd_audio_preprocessor() = default;
    // Throws clip_input_error when the file's audio arrays do not fit its hyper-parameters.
    virtual void initialize() = 0;
    // Appends one or more segments; false for an empty clip or one too short to make a frame.
    virtual bool preprocess(const float * samples, size_t n_samples, std::vector<mtmd_audio_mel> & output) = 0;

  protected:
    const clip_hparams & hparams;
    mtmd_audio_cache     cache;
};

// The preprocessor of an audio projector type, null for a type with none.
std::unique_ptr<mtmd_audio_preprocessor> mtmd_audio_preprocessor_for(projector_type type, const clip_hparams & h);

class mtmd_audio_streaming_istft {
  public:
    mtmd_audio_streaming_istft(int n_fft, int hop_length);
    void reset();
    // n_fft/2 + 1 complex values (re, im interleaved) in; at most hop_length samples out.
    std::vector<float> process_frame(const float * frame);
    // The remaining n_fft - hop_length samples.
    std::vector<float> flush();

  private:
    int                n_fft;
    int                hop_length;
    int                n_fft_bins;
    mtmd_audio_cache   cache;
    std::vector<float> overlap_buffer;
    std::vector<float> window_sum_buffer;
    int                padding_to_remove;
    std::vector<float> ifft_in;
    std::vector<float> ifft_out;
};
