#pragma once
// Where the simulated world's sounds come from: WAV files (RIFF or RIFX,
// integer or float PCM, any rate and channel count) and ALSA capture
// devices. Private to platform/audio.
//
// Threads: any.

#include "platform/audio/SystemAudio.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

typedef struct _snd_pcm snd_pcm_t;

namespace platform::audio::detail {

struct Wav {
    StreamDescription format;  // interleaved
    std::vector<uint8_t> data;
    size_t frames = 0;
};

// Reads the file at path; false when it is missing or not a PCM WAV.
bool loadWav(const std::string& path, Wav* out);

// 48 kHz mono packed signed 16-bit, native (little-endian) byte order.
StreamDescription pcm16Mono48k();

// The ALSA capture PCM `name` opened for 48 kHz mono signed 16-bit
// interleaved reads with 100 ms of buffering; null when name is empty or the
// device cannot be opened so. The caller closes it.
snd_pcm_t* openAlsaCapture(const std::string& name);

}  // namespace platform::audio::detail
