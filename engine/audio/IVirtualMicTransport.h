#pragma once
// The path from the remote microphone's sink into the virtual microphone
// device: the stream format a transport takes, how the operating system
// names the device it feeds, and the abstract transport itself.
//
// Threads: the sink calls open, submit, end, recover and endpointIdentity
// with its own mutex held; support and stats also come from the engine's
// diagnostics. Implementations serialise themselves.
#include <array>
#include <cstdint>
#include <string>

namespace Tavro {

// 48000 Hz, mono, signed 16-bit PCM in 480-frame blocks is the only format.
struct VirtualMicFormat {
    static constexpr uint8_t KPcm16 = 1;
    uint32_t sampleRate = 48000;
    uint16_t channels = 1;
    uint8_t sampleFormat = KPcm16;
    uint32_t blockFrames = 480;

    bool isStandard() const {
        return sampleRate == 48000 && channels == 1 && sampleFormat == KPcm16 && blockFrames == 480;
    }
};

// kind 0 none, 1 a device identifier text, 3 a 128-bit identifier, any
// other kind a text as well.
struct VirtualMicEndpointIdentity {
    uint8_t kind = 0;
    std::string uid;
    std::array<uint8_t, 16> id{};

    bool valid() const {
        if (kind == 0) return false;
        if (kind == 3) {
            for (uint8_t b : id)
                if (b != 0) return true;
            return false;
        }
        return !uid.empty();
    }
};

// Whether the transport could open now. Kinds 3, 4 and 5 are usable.
struct VirtualMicSupport {
    uint8_t kind = 0;
    uint32_t detail32 = 0;
    uint64_t detail64 = 0;
    std::string message;
};

// Flags handed with each block.
using SubmitFlags = uint8_t;
inline constexpr SubmitFlags KDiscontinuity = 1;  // first block after an open or a recovery

// submit's answers.
inline constexpr uint8_t KSubmitAccepted = 0;
inline constexpr uint8_t KSubmitStale = 1;
inline constexpr uint8_t KSubmitInvalid = 2;

struct VirtualMicTransportStats {
    static constexpr uint32_t KIdle = 1;
    static constexpr uint32_t KWriting = 4;
    uint32_t state = 0;
    uint32_t error = 0;  // reported as the runtime error; 0 from the broker transport
    uint64_t reserved0 = 0;
    uint64_t epoch = 0;          // current session epoch, 0 when idle
    uint64_t writePosition = 0;  // samples written since the claim
    uint64_t blocksWritten = 0;
    uint64_t reserved1 = 0;
    uint64_t underrunFrames = 0;
    uint64_t reserved2 = 0;
    uint64_t recoveries = 0;
    // The device's counters: read requests, partial read requests, minimum
    // and maximum buffered frames, and one more.
    std::array<uint64_t, 5> counters{};
    uint32_t activeReaders = 0;
    uint32_t reserved3 = 0;
    uint32_t flags = 0;
    std::array<uint8_t, 12> reserved4{};
    bool valid = false;
    std::string endpointUid;
    std::array<uint8_t, 16> reserved5{};
};

class IVirtualMicTransport {
public:
    static constexpr uint32_t KQueuedUnknown = 0xFFFFFFFFu;

    virtual ~IVirtualMicTransport() = default;
    virtual VirtualMicSupport support() const = 0;
    // Opens a writer session; *epoch is its non-zero session epoch.
    virtual bool open(const VirtualMicFormat& format, uint64_t* epoch, std::string* error) = 0;
    // One block; KSubmitAccepted, KSubmitStale (recover or end) or
    // KSubmitInvalid (the block was refused, the session holds).
    virtual uint8_t submit(uint64_t epoch, const int16_t* samples, uint32_t count, uint64_t timestamp,
                           SubmitFlags flags, std::string* error) = 0;
    virtual bool end(uint64_t epoch, std::string* error) = 0;
    // Moves a stale session onto a replacement; *newEpoch is its epoch.
    virtual bool recover(uint64_t epoch, uint64_t* newEpoch, std::string* error) = 0;
    virtual VirtualMicTransportStats stats() const = 0;
    // Blocks queued in the device; KQueuedUnknown when it cannot tell.
    virtual uint32_t queuedBlocks() const { return KQueuedUnknown; }
    // The device's running readers, as stats() reports them, for the
    // real-time worker: no allocation.
    virtual uint32_t activeReaders() const { return stats().activeReaders; }
    virtual bool endpointIdentity(VirtualMicEndpointIdentity* identity, std::string* error) = 0;
};

}  // namespace Tavro
