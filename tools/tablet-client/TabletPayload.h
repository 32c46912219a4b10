#pragma once
// Envelope payloads of the tablet's client, laid out little-endian as the
// engine reads them (whatever the link's byte order): a byte builder and one
// builder per client kind. Part of the tablet's client link (TabletLink.h),
// which the tablet-client command and the tests' client share. Plain
// functions; any thread.
#include "shared/ByteOrder.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro::tablet {

// Little-endian byte builder for envelope payloads (whatever the link order).
class LeBytes {
public:
    LeBytes& u8(uint32_t v) {
        mBytes.push_back(uint8_t(v));
        return *this;
    }
    LeBytes& u16(uint32_t v) { return put(v, 2); }
    LeBytes& u32(uint32_t v) { return put(v, 4); }
    LeBytes& u64(uint64_t v) { return put(v, 8); }
    LeBytes& s16(int32_t v) { return put(uint16_t(int16_t(v)), 2); }
    LeBytes& zeros(size_t n) {
        mBytes.insert(mBytes.end(), n, 0);
        return *this;
    }
    LeBytes& bytes(const std::vector<uint8_t>& more) {
        mBytes.insert(mBytes.end(), more.begin(), more.end());
        return *this;
    }
    const std::vector<uint8_t>& data() const { return mBytes; }
    operator const std::vector<uint8_t>&() const { return mBytes; }

private:
    // The low width bytes of v, low byte first.
    LeBytes& put(uint64_t v, int width) {
        uint8_t bytes[8];
        storeLe64(bytes, v);
        mBytes.insert(mBytes.end(), bytes, bytes + width);
        return *this;
    }
    std::vector<uint8_t> mBytes;
};

// Payloads of the client's envelope kinds, laid out as the engine reads them.
namespace payload {

struct RichPoint {
    uint8_t id = 0;
    uint8_t phase = 0;  // 0 begin, 1 change, 2 end, 3 cancel
    uint8_t flags = 0;  // bit 0 primary
    uint16_t x = 0, y = 0;
    uint16_t pressure = 512;
    uint16_t major = 4, minor = 4;
    uint16_t angle = 0;
};

struct DiagnosticStart {
    uint64_t session = 1;
    uint32_t generation = 1;
    uint32_t sampleRate = 48000;
    uint32_t processedSampleRate = 48000;
    uint64_t clientStartMonotonicNs = 0;
    uint16_t maxDurationMs = 30000;
    uint8_t rawChannels = 1, processedChannels = 1;
    uint8_t backend = 0, inputPreset = 0, sharingMode = 0, inputPath = 0;
    uint32_t framesPerBurst = 480;
    int16_t targetPeakCentiDbfs = -300, limiterCeilingCentiDbfs = -100, maxGainCentiDb = 2000,
            minGainCentiDb = -2000, gainRiseCentiDbPerSecond = 300, speechFloorCentiDbfs = -5000;
    uint32_t bitrate = 64000;
    uint8_t application = 0, complexity = 5;
    uint16_t flags = 0;
};

struct DiagnosticStop {
    uint64_t session = 1;
    uint32_t generation = 1;
    uint8_t stopReason = 0;
    uint64_t clientStopMonotonicNs = 0;
    uint64_t rawSamples = 0, processedSamples = 0;
    uint32_t rawCallbacks = 0, rawDiscontinuities = 0, rawMinBlock = 0, rawMaxBlock = 0;
    uint64_t captureDroppedSamples = 0, networkDroppedFrames = 0;
    int16_t clientLevels[4] = {0, 0, 0, 0};
    uint32_t processedFrames = 0, captureQueueHighWater = 0, processingFailures = 0, inputRateChanges = 0;
};

std::vector<uint8_t> audioHello(uint32_t capabilities = 1, uint32_t features = 1, uint16_t sampleRate = 48000,
                                uint8_t channels = 1, uint8_t frameMs = 10);
std::vector<uint8_t> audioStart(uint32_t generation);
std::vector<uint8_t> audioStop(uint32_t generation, uint8_t reason = 0);
// A 24-byte frame header announcing opus.size() bytes, then opus.
std::vector<uint8_t> audioFrame(uint32_t generation, uint32_t sequence, uint64_t mediaTimestamp,
                                const std::vector<uint8_t>& opus, int16_t rmsCdbfs = -2000,
                                int16_t peakCdbfs = -600);
std::vector<uint8_t> hostCommand(uint8_t command = 1);
std::vector<uint8_t> diagnosticStart(const DiagnosticStart& start);
std::vector<uint8_t> diagnosticStop(const DiagnosticStop& stop);
// A 28-byte chunk header announcing chunk.size() bytes, then chunk.
std::vector<uint8_t> diagnosticChunk(uint64_t session, uint8_t track, uint32_t sampleRate,
                                     uint64_t byteOffset, const std::vector<uint8_t>& chunk);
std::vector<uint8_t> diagnosticFinish(uint64_t session, uint64_t rawHash, uint64_t processedHash);
std::vector<uint8_t> proposal(uint64_t sessionId, uint64_t generation, uint8_t request);
std::vector<uint8_t> heartbeat(uint64_t sessionId, uint64_t sequence);
std::vector<uint8_t> streamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch);
std::vector<uint8_t> recoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow,
                                   uint64_t generation, uint8_t request);
std::vector<uint8_t> screenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags);
std::vector<uint8_t> richTouch(uint32_t sequence, uint32_t clock, const std::vector<RichPoint>& points);

}  // namespace payload

}  // namespace Tavro::tablet
