/*
 * Converts audio messages between little-endian wire bytes and structs, one fixed layout per
 * message. Each read() checks pointer and length before loading a byte, decodes into a local,
 * validates it and assigns out as its last step, so a rejected message leaves out unchanged. Each
 * write() fills a buffer whose size the caller must guarantee. Nothing is kept between calls, so
 * matching generations, sessions or sequence numbers across messages is left to the caller.
 */
#include "engine/protocol/ExtensionAudio.h"

#include "engine/protocol/ExtensionWire.h"
#include "shared/ByteOrder.h"

namespace Tavro::Audio {

using Extension::zeroBytes;

namespace {

// Both ends are included.
bool inRange(uint64_t value, uint64_t low, uint64_t high) {
    return value >= low && value <= high;
}

}  // namespace

bool ClientHello::read(const uint8_t* data, size_t length, ClientHello& out) {
    if (!data || length != KBytes) return false;
    ClientHello h;
    h.capabilities = loadLe32(data);
    h.features = loadLe32(data + 4);
    h.sampleRate = loadLe16(data + 8);
    h.channels = data[10];
    h.frameMs = data[11];
    // One format is accepted: 48000 Hz, mono, 10 ms, which is 480 samples a frame. Bit 0 must be
    // set in both masks; other bits are ignored, so a client may set more of them and still pass.
    if (!(h.capabilities & 1u) || !(h.features & 1u) || h.sampleRate != 48000 || h.channels != 1 ||
        h.frameMs != 10)
        return false;
    out = h;
    return true;
}

// Fills 16 bytes at out.
void ServerOffer::write(uint8_t* out) const {
    storeLe32(out, generation);
    storeLe32(out + 4, sampleRate);
    storeLe32(out + 8, bitrate);
    storeLe16(out + 12, targetMs);
    out[14] = channels;
    out[15] = frameMs;
}

// Fills 12 bytes, with 6 and 7 set to zero. The cast keeps the bit pattern of a negative level:
// -2000 goes out as 63536, and casting back to int16_t restores it.
void Status::write(uint8_t* out) const {
    storeLe32(out, generation);
    out[4] = state;
    out[5] = fault;
    storeLe16(out + 6, 0);
    storeLe16(out + 8, uint16_t(levelCdbfs));
    storeLe16(out + 10, queuedMs);
}

// Reads a header followed by its payload, so length is first a minimum and then, once payloadBytes
// is known, an exact match. A truncated payload and trailing bytes are both refused.
bool FrameHeader::read(const uint8_t* data, size_t length, FrameHeader& out) {
    if (!data || length < KBytes) return false;
    FrameHeader h;
    h.generation = loadLe32(data);
    h.sequence = loadLe32(data + 4);
    h.mediaTimestamp = loadLe64(data + 8);
    h.payloadBytes = loadLe16(data + 16);
    h.clientRmsCdbfs = int16_t(loadLe16(data + 18));
    h.clientPeakCdbfs = int16_t(loadLe16(data + 20));
    h.reserved = loadLe16(data + 22);
    // Generation 0 is refused, and so is a frame without payload.
    if (h.generation == 0 || h.reserved != 0 || !inRange(h.payloadBytes, 1, KMaxPacket)) return false;
    if (length != KBytes + h.payloadBytes) return false;
    out = h;
    return true;
}

bool DiagnosticStart::read(const uint8_t* data, size_t length, DiagnosticStart& out) {
    if (!data || length != KBytes) return false;
    DiagnosticStart s;
    s.session = loadLe64(data);
    s.generation = loadLe32(data + 8);
    s.sampleRate = loadLe32(data + 12);
    s.processedSampleRate = loadLe32(data + 16);
    s.clientStartMonotonicNs = loadLe64(data + 20);
    s.maxDurationMs = loadLe16(data + 28);
    s.rawChannels = data[30];
    s.processedChannels = data[31];
    s.backend = data[32];
    s.inputPreset = data[33];
    s.sharingMode = data[34];
    s.inputPath = data[35];
    s.framesPerBurst = loadLe32(data + 36);
    s.targetPeakCentiDbfs = int16_t(loadLe16(data + 40));
    s.limiterCeilingCentiDbfs = int16_t(loadLe16(data + 42));
    s.maxGainCentiDb = int16_t(loadLe16(data + 44));
    s.minGainCentiDb = int16_t(loadLe16(data + 46));
    s.gainRiseCentiDbPerSecond = int16_t(loadLe16(data + 48));
    s.speechFloorCentiDbfs = int16_t(loadLe16(data + 50));
    s.bitrate = loadLe32(data + 52);
    s.application = data[56];
    s.complexity = data[57];
    s.flags = loadLe16(data + 58);
    // The raw rate may vary, but the processed one must be 48000. The limits bound a recording:
    // 30000 ms at 192000 Hz is 5,760,000 raw samples. Fields not tested here, such as backend,
    // flags and the gain settings, are passed on as sent.
    if (s.session == 0 || s.generation == 0 || !inRange(s.sampleRate, 8000, 192000) ||
        s.processedSampleRate != 48000 || !inRange(s.maxDurationMs, 1, 30000) || s.rawChannels != 1 ||
        s.processedChannels != 1 || s.inputPath > 3 || !inRange(s.bitrate, 6000, 128000) || s.complexity > 10)
        return false;
    out = s;
    return true;
}

bool DiagnosticStop::read(const uint8_t* data, size_t length, DiagnosticStop& out) {
    if (!data || length != KBytes) return false;
    DiagnosticStop s;
    s.session = loadLe64(data);
    s.generation = loadLe32(data + 8);
    s.stopReason = data[12];
    s.clientStopMonotonicNs = loadLe64(data + 16);
    s.rawSamples = loadLe64(data + 24);
    s.processedSamples = loadLe64(data + 32);
    s.rawCallbacks = loadLe32(data + 40);
    s.rawDiscontinuities = loadLe32(data + 44);
    s.rawMinBlock = loadLe32(data + 48);
    s.rawMaxBlock = loadLe32(data + 52);
    s.captureDroppedSamples = loadLe64(data + 56);
    s.networkDroppedFrames = loadLe64(data + 64);
    // Four signed 16-bit levels at 72, 74, 76 and 78, ending where processedFrames starts at 80.
    for (int i = 0; i < 4; ++i)
        s.clientLevels[i] = int16_t(loadLe16(data + 72 + 2 * i));
    s.processedFrames = loadLe32(data + 80);
    s.captureQueueHighWater = loadLe32(data + 84);
    s.processingFailures = loadLe32(data + 88);
    s.inputRateChanges = loadLe32(data + 92);
    // Bytes 13 to 15 are the gap between stopReason and the 8-byte field at 16; they must be zero.
    // The counters aren't compared with each other.
    if (s.session == 0 || s.generation == 0 || s.stopReason > KMaxStopReason || !zeroBytes(data, 13, 16))
        return false;
    out = s;
    return true;
}

bool DiagnosticChunkHeader::read(const uint8_t* data, size_t length, DiagnosticChunkHeader& out) {
    if (!data || length < KBytes) return false;
    DiagnosticChunkHeader h;
    h.session = loadLe64(data);
    h.track = data[8];
    h.channels = data[9];
    h.sampleFormat = data[10];
    h.sampleRate = loadLe32(data + 12);
    h.byteOffset = loadLe64(data + 16);
    h.byteCount = loadLe16(data + 24);
    // The byte count must be even and at least 2, so 0 and 3 both fail. The gaps at byte 11 and
    // bytes 26 to 27 must be zero.
    if (h.session == 0 || (h.track != 1 && h.track != 2) || h.channels != 1 || h.sampleFormat != 1 ||
        data[11] != 0 || !inRange(h.sampleRate, 8000, 192000) || (h.byteCount & 1u) != 0 ||
        !inRange(h.byteCount, 2, KMaxChunk) || !zeroBytes(data, 26, 28))
        return false;
    // The data must fill the rest of the message exactly, so byteCount can be relied on as the
    // size of what follows the header.
    if (length != KBytes + h.byteCount) return false;
    out = h;
    return true;
}

bool DiagnosticFinish::read(const uint8_t* data, size_t length, DiagnosticFinish& out) {
    if (!data || length != KBytes) return false;
    DiagnosticFinish f;
    f.session = loadLe64(data);
    f.clientRawHash = loadLe64(data + 8);
    f.clientProcessedHash = loadLe64(data + 16);
    // Hashes may hold any value, including 0; comparing them is left to the caller.
    if (f.session == 0) return false;
    out = f;
    return true;
}

// Fills 24 bytes, with 10 and 11 set to zero so that rawBytes starts at 12.
void DiagnosticStatus::write(uint8_t* out) const {
    storeLe64(out, session);
    out[8] = state;
    out[9] = fault;
    storeLe16(out + 10, 0);
    storeLe32(out + 12, rawBytes);
    storeLe32(out + 16, processedBytes);
    storeLe32(out + 20, tail);
}

}  // namespace Tavro::Audio
