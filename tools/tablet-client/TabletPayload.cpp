/*
 * Serialises the tablet's messages into envelope payloads: each function appends its arguments to
 * a fresh LeBytes in wire order and returns the bytes without the envelope header, which the link
 * adds. No state is shared between calls and nothing is validated, so ranges and sequence numbers
 * are the caller's business. The order and width of the appends are the wire format; swapping two
 * calls or changing a width shifts every later field.
 */
#include "tools/tablet-client/TabletPayload.h"

namespace Tavro::tablet::payload {

std::vector<uint8_t> audioHello(uint32_t capabilities, uint32_t features, uint16_t sampleRate,
                                uint8_t channels, uint8_t frameMs) {
    // The chain yields a reference to the temporary builder; its conversion to a vector is copied
    // into the result before the temporary dies, so returning by value matters here.
    return LeBytes().u32(capabilities).u32(features).u16(sampleRate).u8(channels).u8(frameMs);
}

std::vector<uint8_t> audioStart(uint32_t generation) {
    return LeBytes().u32(generation);
}

std::vector<uint8_t> audioStop(uint32_t generation, uint8_t reason) {
    // Three zero bytes pad the five used ones to 8.
    return LeBytes().u32(generation).u8(reason).zeros(3);
}

std::vector<uint8_t> audioFrame(uint32_t generation, uint32_t sequence, uint64_t mediaTimestamp,
                                const std::vector<uint8_t>& opus, int16_t rmsCdbfs, int16_t peakCdbfs) {
    // The length field holds 16 bits while the whole of opus is appended, so callers must keep it
    // to 65535 bytes: 65536 would be announced as 0. Negative levels go out as two's complement,
    // -2000 as the bytes 30 F8.
    return LeBytes()
        .u32(generation)
        .u32(sequence)
        .u64(mediaTimestamp)
        .u16(uint32_t(opus.size()))
        .s16(rmsCdbfs)
        .s16(peakCdbfs)
        .u16(0)
        .bytes(opus);
}

std::vector<uint8_t> hostCommand(uint8_t command) {
    return LeBytes().u8(command).zeros(3);
}

std::vector<uint8_t> diagnosticStart(const DiagnosticStart& s) {
    // The fields add up to 60 bytes with no padding between them; maxDurationMs sits at offset 28.
    return LeBytes()
        .u64(s.session)
        .u32(s.generation)
        .u32(s.sampleRate)
        .u32(s.processedSampleRate)
        .u64(s.clientStartMonotonicNs)
        .u16(s.maxDurationMs)
        .u8(s.rawChannels)
        .u8(s.processedChannels)
        .u8(s.backend)
        .u8(s.inputPreset)
        .u8(s.sharingMode)
        .u8(s.inputPath)
        .u32(s.framesPerBurst)
        .s16(s.targetPeakCentiDbfs)
        .s16(s.limiterCeilingCentiDbfs)
        .s16(s.maxGainCentiDb)
        .s16(s.minGainCentiDb)
        .s16(s.gainRiseCentiDbPerSecond)
        .s16(s.speechFloorCentiDbfs)
        .u32(s.bitrate)
        .u8(s.application)
        .u8(s.complexity)
        .u16(s.flags);
}

std::vector<uint8_t> diagnosticStop(const DiagnosticStop& s) {
    LeBytes b;
    b.u64(s.session).u32(s.generation).u8(s.stopReason).zeros(3).u64(s.clientStopMonotonicNs);
    b.u64(s.rawSamples).u64(s.processedSamples);
    b.u32(s.rawCallbacks).u32(s.rawDiscontinuities).u32(s.rawMinBlock).u32(s.rawMaxBlock);
    b.u64(s.captureDroppedSamples).u64(s.networkDroppedFrames);
    // The four levels take offsets 72 to 79, and the closing counters bring the payload to 96
    // bytes.
    for (int16_t level : s.clientLevels)
        b.s16(level);
    b.u32(s.processedFrames).u32(s.captureQueueHighWater).u32(s.processingFailures).u32(s.inputRateChanges);
    return b;
}

std::vector<uint8_t> diagnosticChunk(uint64_t session, uint8_t track, uint32_t sampleRate,
                                     uint64_t byteOffset, const std::vector<uint8_t>& chunk) {
    // As with audio frames, the chunk must fit the 16-bit length, at most 65535 bytes.
    return LeBytes()
        .u64(session)
        .u8(track)
        .u8(1)
        .u8(1)
        .u8(0)
        .u32(sampleRate)
        .u64(byteOffset)
        .u16(uint32_t(chunk.size()))
        .u16(0)
        .bytes(chunk);
}

std::vector<uint8_t> diagnosticFinish(uint64_t session, uint64_t rawHash, uint64_t processedHash) {
    return LeBytes().u64(session).u64(rawHash).u64(processedHash);
}

std::vector<uint8_t> proposal(uint64_t sessionId, uint64_t generation, uint8_t request) {
    return LeBytes().u64(sessionId).u64(generation).u8(request).zeros(7);
}

std::vector<uint8_t> heartbeat(uint64_t sessionId, uint64_t sequence) {
    return LeBytes().u64(sessionId).u64(sequence);
}

std::vector<uint8_t> streamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch) {
    return LeBytes().u64(sessionId).u64(generation).u64(streamEpoch);
}

std::vector<uint8_t> recoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow,
                                   uint64_t generation, uint8_t request) {
    return LeBytes().u64(sessionId).u64(tokenHigh).u64(tokenLow).u64(generation).u8(request).zeros(7);
}

std::vector<uint8_t> screenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags) {
    return LeBytes().u64(sessionId).u64(sequence).u8(screen).u8(flags).zeros(6);
}

std::vector<uint8_t> richTouch(uint32_t sequence, uint32_t clock, const std::vector<RichPoint>& points) {
    LeBytes b;
    // The count is a single byte, so at most 255 points can be announced truthfully. The header
    // takes 12 bytes and each point 16: two points make 44.
    b.u8(1).u8(uint32_t(points.size())).zeros(2).u32(sequence).u32(clock);
    for (const RichPoint& p : points) {
        b.u8(p.id).u8(p.phase).u8(p.flags).u8(0);
        b.u16(p.x).u16(p.y).u16(p.pressure).u16(p.major).u16(p.minor).u16(p.angle);
    }
    return b;
}

}  // namespace Tavro::tablet::payload
