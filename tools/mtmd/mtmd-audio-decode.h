#pragma once

// Audio files (WAV, FLAC, MP3) decoded from memory to mono float samples at a chosen rate. The codec
// library behind it is chosen here only.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Longest clip decoded, in seconds of source audio: bounds memory whatever a header claims.
constexpr int64_t MTMD_AUDIO_MAX_SECONDS = 3600;

// Decodes buf to mono (channels averaged) samples at sample_rate. placeholder: out gets no samples
// but n_samples is still the decoded length. False with err set when no decoder reads the data
// ("malformed"), the clip has no sample ("empty audio data") or passes the bound.
bool mtmd_audio_decode(const unsigned char * buf, size_t len, int32_t sample_rate, bool placeholder,
                       std::vector<float> & out, size_t & n_samples, std::string & err);
