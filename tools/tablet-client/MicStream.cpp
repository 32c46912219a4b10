/*
 * Decodes a WAV file into mono float samples and hands them out as Opus packets of 10 ms. open()
 * walks the file's chunks, mixes the channels into mSamples, creates the encoder and works out how
 * many silent packets must follow. next() then copies one frame at a time into mFrame, measures
 * its levels and encodes it, advancing mAt through the samples and mTrailingSent through the
 * silence after them. open() has to succeed before next() yields a packet.
 */
#include "tools/tablet-client/MicStream.h"

#include "shared/ByteOrder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <opus/opus.h>

namespace Tavro::tablet {
namespace {

constexpr uint16_t KFormatPcm = 1;
constexpr uint16_t KFormatFloat = 3;
constexpr uint16_t KFormatExtensible = 0xFFFE;
constexpr int KMaxPacketBytes = 1275;  // the longest Opus packet
// Sets the frame length as rate / 100: 480 samples at 48 kHz, 80 at 8 kHz. Each rate that open()
// accepts divides evenly.
constexpr int KPacketsPerSecond = 100;

// One integer or float sample of the given width, as a float of full scale 1.0.
float sampleAt(const uint8_t* p, uint16_t format, uint16_t bits) {
    if (format == KFormatFloat) {
        const uint32_t word = loadLe32(p);
        float value = 0;
        std::memcpy(&value, &word, sizeof(value));
        return value;
    }
    switch (bits) {
        case 16:
            return float(int16_t(loadLe16(p))) / 32768.0f;
        case 24: {
            // The three bytes go into the top of the word so that the shift back down carries the
            // sign: FF FF FF becomes FFFFFF00, then -1.
            const int32_t v = int32_t(uint32_t(p[0]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 24) >> 8;
            return float(v) / 8388608.0f;
        }
        default:
            return float(int32_t(loadLe32(p))) / 2147483648.0f;
    }
}

// Hundredths of a dB relative to full scale, hence 2000 and not 20: a level of 0.5 gives -602.
// Zero is caught first because its logarithm has no finite value, and float samples above 1.0 are
// held at 0.
int16_t centiDb(double level) {
    if (level <= 0) return MicStream::KSilenceCdbfs;
    return int16_t(std::clamp(std::lround(2000.0 * std::log10(level)), long(MicStream::KSilenceCdbfs), 0L));
}

}  // namespace

MicStream::~MicStream() {
    if (mEncoder) opus_encoder_destroy(mEncoder);
}

bool MicStream::open(const std::string& path, std::string* error) {
    const auto failed = [&](const std::string& why) {
        *error = path + ": " + why;
        return false;
    };
    std::ifstream in(path, std::ios::binary);
    if (!in) return failed("cannot be read");
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() < 12 || std::memcmp(file.data(), "RIFF", 4) != 0 ||
        std::memcmp(file.data() + 8, "WAVE", 4) != 0)
        return failed("not a WAV file");

    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    // Points into the local file buffer, so the samples must be converted before open() returns.
    const uint8_t* data = nullptr;
    size_t dataBytes = 0;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = loadLe32(file.data() + at + 4);
        const uint8_t* body = file.data() + at + 8;
        // A chunk may claim more bytes than the file holds; only those present are used, so a
        // cut-off data chunk still plays up to its end.
        const size_t available = std::min<size_t>(size, file.size() - at - 8);
        if (std::memcmp(file.data() + at, "fmt ", 4) == 0 && available >= 16) {
            format = loadLe16(body);
            channels = loadLe16(body + 2);
            rate = loadLe32(body + 4);
            bits = loadLe16(body + 14);
            // The extensible form keeps the real sample format in the first two bytes of its
            // subformat field, at offset 24, so 26 bytes must be present.
            if (format == KFormatExtensible && available >= 26) format = loadLe16(body + 24);
        } else if (std::memcmp(file.data() + at, "data", 4) == 0) {
            data = body;
            dataBytes = available;
        }
        // Chunks are padded to an even length: one of 5 bytes moves the position by 8 + 5 + 1 =
        // 14.
        at += 8 + size_t(size) + (size & 1);
    }
    // A missing fmt chunk leaves channels at 0, so this test covers it and also keeps frameBytes
    // from being 0 in the division below.
    if (!data || channels == 0) return failed("no sound in it (no format or data chunk)");
    const bool pcm = format == KFormatPcm && (bits == 16 || bits == 24 || bits == 32);
    const bool floats = format == KFormatFloat && bits == 32;
    if (!pcm && !floats)
        return failed("samples of format " + std::to_string(format) + " and " + std::to_string(bits) +
                      " bits; 16, 24 or 32-bit PCM or 32-bit float are read");
    if (rate != 8000 && rate != 12000 && rate != 16000 && rate != 24000 && rate != 48000)
        return failed(
            std::to_string(rate) +
            " Hz; the microphone streams 8, 12, 16, 24 or 48 kHz (sox can convert it: sox in.wav -r "
            "48000 out.wav)");

    const size_t frameBytes = size_t(channels) * (bits / 8);
    // Rounds down, dropping an incomplete frame at the end: 10 bytes of 16-bit stereo make 2
    // frames.
    const size_t frames = dataBytes / frameBytes;
    mSamples.resize(frames);
    for (size_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (uint16_t c = 0; c < channels; ++c)
            sum += sampleAt(data + i * frameBytes + size_t(c) * (bits / 8), format, bits);
        // The average, not the sum, keeps the mix within full scale when all channels are loud
        // together.
        mSamples[i] = sum / float(channels);
    }
    mRate = int(rate);
    mAt = 0;

    int status = OPUS_OK;
    mEncoder = opus_encoder_create(mRate, 1, OPUS_APPLICATION_VOIP, &status);
    if (status != OPUS_OK || !mEncoder)
        return failed(std::string("no Opus encoder: ") + opus_strerror(status));
    opus_encoder_ctl(mEncoder, OPUS_SET_BITRATE(KBitrate));
    // The decoder gives each sample this many samples late: the packets of
    // the file alone would leave its end in the encoder.
    opus_int32 lookahead = 0;
    opus_encoder_ctl(mEncoder, OPUS_GET_LOOKAHEAD(&lookahead));
    const size_t frame = size_t(mRate / KPacketsPerSecond);
    // Rounds up to whole packets: with frames of 480 samples, a lookahead of 312 gives (312 + 479)
    // / 480 = 1.
    mTrailing = (size_t(std::max<opus_int32>(lookahead, 0)) + frame - 1) / frame;
    mTrailingSent = 0;
    mFrame.assign(frame, 0.0f);
    return true;
}

size_t MicStream::packetCount() const {
    const size_t frame = size_t(mRate / KPacketsPerSecond);
    // A partly filled last packet counts as a whole one: 1000 samples at 48 kHz make 3, plus the
    // trailing ones. Before open() the rate is 0 and so is the count.
    return frame == 0 ? 0 : (mSamples.size() + frame - 1) / frame + mTrailing;
}

bool MicStream::next(Packet* packet, std::string* error) {
    const size_t frame = mFrame.size();
    if (!mEncoder || frame == 0) return false;
    // The normal end of the stream, which leaves *error as it was; only an encoder failure writes
    // to it.
    if (mAt >= mSamples.size() && mTrailingSent >= mTrailing) return false;
    std::vector<float>& pcm = mFrame;
    // Clears the previous frame, so that a short last piece is followed by silence and the
    // trailing packets are silent throughout.
    std::fill(pcm.begin(), pcm.end(), 0.0f);
    if (mAt < mSamples.size()) {
        const size_t take = std::min(frame, mSamples.size() - mAt);
        std::copy_n(mSamples.begin() + ptrdiff_t(mAt), take, pcm.begin());
        mAt += take;
    } else {
        ++mTrailingSent;
    }

    double squares = 0, peak = 0;
    for (const float s : pcm) {
        squares += double(s) * s;
        peak = std::max(peak, double(std::fabs(s)));
    }
    // Divides by the full frame length, so the padding in a short last packet lowers its RMS
    // figure but not its peak.
    packet->rmsCdbfs = centiDb(std::sqrt(squares / double(frame)));
    packet->peakCdbfs = centiDb(peak);
    // Opus writes straight into the packet, so the buffer takes the largest size first and is cut
    // to the encoded length afterwards.
    packet->opus.resize(KMaxPacketBytes);
    const opus_int32 bytes =
        opus_encode_float(mEncoder, pcm.data(), int(frame), packet->opus.data(), KMaxPacketBytes);
    if (bytes < 0) {
        *error = std::string("Opus encoding failed: ") + opus_strerror(bytes);
        return false;
    }
    packet->opus.resize(size_t(bytes));
    return true;
}

}  // namespace Tavro::tablet
