#pragma once
// A WAV file as the tablet's microphone: its samples mixed to one channel and
// cut into the 10 ms Opus packets the tablet's client sends, each with the
// level figures of its frame header.
//
// The file is RIFF WAVE with PCM samples of 16, 24 or 32 bits or 32-bit
// floats, any number of channels, at a rate Opus encodes (8, 12, 16, 24 or
// 48 kHz); the engine decodes every packet at 48 kHz.
//
// Thread: one caller.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OpusEncoder;

namespace Tavro::tablet {

class MicStream {
public:
    // The stream's bit rate, as the engine's offer names it.
    static constexpr int KBitrate = 64000;
    // Levels at or below this are silence, in hundredths of a dB.
    static constexpr int KSilenceCdbfs = -9600;

    struct Packet {
        std::vector<uint8_t> opus;
        int16_t rmsCdbfs = KSilenceCdbfs;
        int16_t peakCdbfs = KSilenceCdbfs;
    };

    MicStream() = default;
    ~MicStream();
    MicStream(const MicStream&) = delete;
    MicStream& operator=(const MicStream&) = delete;

    // Reads the file and makes the encoder. False, with *error naming the
    // file and the reason, for a file that is not such a WAV file.
    bool open(const std::string& path, std::string* error);

    int sampleRate() const { return mRate; }
    double seconds() const { return mRate > 0 ? double(mSamples.size()) / mRate : 0.0; }
    // Packets of 10 ms the file makes: its samples (the last packet filled
    // with silence), then silence for as long as the encoder looks ahead, so
    // that the decoded stream holds the file's last sample.
    size_t packetCount() const;

    // The next packet; false after the last one or when the encoder fails
    // (*error then says so).
    bool next(Packet* packet, std::string* error);

private:
    std::vector<float> mSamples;  // one channel, full scale 1.0
    int mRate = 0;
    size_t mAt = 0;        // samples already packed
    size_t mTrailing = 0;  // packets of silence after the samples
    size_t mTrailingSent = 0;
    std::vector<float> mFrame;  // the packet being encoded
    OpusEncoder* mEncoder = nullptr;
};

}  // namespace Tavro::tablet
