/*
 * Turns the simulated world's two kinds of sound source into something samples can be read from: a
 * WAV file held whole in memory, or an open ALSA capture handle. WAV samples keep the file's width
 * and byte order, and the stream description records both, so readers must go by its flags. The
 * settings openAlsaCapture asks for match the description pcm16Mono48k returns; change them
 * together.
 */
#include "platform/audio/WorldSound.h"

#include "platform/sys/RegularFile.h"

#include <algorithm>
#include <alsa/asoundlib.h>
#include <cstring>
#include <vector>

namespace platform::audio::detail {

bool loadWav(const std::string& path, Wav* out) {
    // Never blocking, and only a regular file: a FIFO at the name the world
    // gives would otherwise hold the program.
    std::string text;
    if (!platform::sys::readRegularFile(path, &text) || text.size() < 12) return false;
    const std::vector<uint8_t> b(text.begin(), text.end());
    const bool big = std::memcmp(b.data(), "RIFX", 4) == 0;
    if (!big && std::memcmp(b.data(), "RIFF", 4) != 0) return false;
    if (std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
    auto u16 = [&](size_t at) {
        return big ? uint16_t(b[at] << 8 | b[at + 1]) : uint16_t(b[at] | b[at + 1] << 8);
    };
    auto u32 = [&](size_t at) {
        return big ? uint32_t(u16(at)) << 16 | u16(at + 2) : uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16;
    };
    size_t at = 12;
    uint16_t tag = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    while (at + 8 <= b.size()) {
        const uint32_t size = u32(at + 4);
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && at + 24 <= b.size()) {
            tag = u16(at + 8);
            channels = u16(at + 10);
            rate = u32(at + 12);
            bits = u16(at + 22);
            // 0xfffe marks an extensible header, whose real tag is the first two bytes of the
            // sub-format, 24 bytes into the chunk body: at + 8 + 24.
            if (tag == 0xfffe && size >= 26 && at + 34 <= b.size()) tag = u16(at + 32);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            // Still 0 here when no usable fmt chunk came before the data, so such a file is
            // refused; this also keeps frameBytes from being a zero divisor.
            if (channels == 0 || bits == 0 || bits % 8 != 0) return false;
            const size_t frameBytes = size_t(channels) * (bits / 8);
            // Clips a size that runs past the end of the file, then drops a partial last frame:
            // 16-bit stereo has 4-byte frames, so 1003 bytes become 1000, or 250 frames.
            const size_t bytes = std::min<size_t>(size, b.size() - at - 8) / frameBytes * frameBytes;
            out->data.assign(b.begin() + long(at + 8), b.begin() + long(at + 8 + bytes));
            out->frames = bytes / frameBytes;
            StreamDescription& f = out->format;
            f.sampleRate = rate;
            f.formatId = KFormatLinearPcm;
            // WAV integers of 8 bits are unsigned, so only wider ones get the signed flag.
            f.formatFlags = KFormatFlagIsPacked | (tag == 3 ? KFormatFlagIsFloat : 0) |
                            (tag == 1 && bits > 8 ? KFormatFlagIsSignedInteger : 0) |
                            (big ? KFormatFlagIsBigEndian : 0);
            f.bytesPerFrame = uint32_t(frameBytes);
            f.bytesPerPacket = uint32_t(frameBytes);
            f.framesPerPacket = 1;
            f.channelsPerFrame = channels;
            f.bitsPerChannel = bits;
            return tag == 1 || tag == 3;
        }
        at += 8 + size + (size & 1);
    }
    return false;
}

StreamDescription pcm16Mono48k() {
    StreamDescription f;
    f.sampleRate = 48000;
    f.formatId = KFormatLinearPcm;
    f.formatFlags = KFormatFlagIsSignedInteger | KFormatFlagIsPacked;
    f.bytesPerPacket = f.bytesPerFrame = 2;
    f.framesPerPacket = 1;
    f.channelsPerFrame = 1;
    f.bitsPerChannel = 16;
    return f;
}

snd_pcm_t* openAlsaCapture(const std::string& name) {
    snd_pcm_t* pcm = nullptr;
    if (name.empty() || snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_CAPTURE, 0) < 0) return nullptr;
    // Resampling is allowed (the 1 before the latency), so hardware running at another rate can
    // still serve.
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, 48000, 1, 100000) <
        0) {
        snd_pcm_close(pcm);
        return nullptr;
    }
    return pcm;
}

}  // namespace platform::audio::detail
