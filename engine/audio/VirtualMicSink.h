#pragma once
// The remote microphone's output into the virtual microphone device: writes
// the playout worker's 480-sample blocks through an IVirtualMicTransport,
// recovers the transport (with back-off) when the broker or the ring changes
// underneath it, and, while open, makes the virtual microphone the default
// input through an optional IDefaultInputController (with its own back-off).
//
// Whether it could open comes from the transport's support answer: with a
// VirtualMicAvailability, available() and availability() read the last one
// its thread had (no caller waits for the broker), else they ask the
// transport, once per check; availabilityFault() alone, which the worker
// asks after a failed begin, always asks the transport.
//
// Threads: one mutex guards all state; the playout worker (begin, write,
// end) and the engine's main thread (available, diagnostics) meet there. It
// is priority-inheriting, as the worker runs real-time. The worker's calls
// make their transport and controller calls with it held, so those locks
// always come after the sink's; the main thread's availability check,
// default-input poll and figures are asked without it, so the worker never
// waits for a broker ping or the default-input client.
#include "engine/audio/IDefaultInputController.h"
#include "engine/audio/IVirtualMicTransport.h"
#include "engine/audio/RemoteAudioSink.h"
#include "engine/audio/VirtualMicAvailability.h"
#include "platform/sys/PriorityMutex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Tavro {

class VirtualMicSink final : public RemoteAudioSink {
public:
    using Clock = std::function<int64_t()>;  // steady time in ns

    // defaultInput may be null; an empty clock means the steady clock;
    // availability, when given, asks transport on its own thread.
    VirtualMicSink(std::shared_ptr<IVirtualMicTransport> transport, IDefaultInputController* defaultInput,
                   Clock clock = {}, std::shared_ptr<VirtualMicAvailability> availability = {});
    ~VirtualMicSink() override;

    VirtualMicSink(const VirtualMicSink&) = delete;
    VirtualMicSink& operator=(const VirtualMicSink&) = delete;

    bool available(std::string* reason) const override;
    AvailabilityFault availabilityFault() const override;
    bool availability(std::string* reason, AvailabilityFault* fault) const override;
    bool begin(uint32_t sampleRate, uint8_t channels, std::string* error) override;
    void write(const int16_t* samples, uint32_t count, uint64_t timestamp) override;
    void end() override;
    Diagnostics diagnostics() const override;
    uint32_t deviceQueuedBlocks() const override;
    uint32_t activeReaders() const override;

    static constexpr int64_t KRecoverBackoffMs = 100;
    static constexpr int64_t KRecoverBackoffMaxMs = 2000;
    static constexpr int64_t KClaimBackoffMs = 1000;
    static constexpr int64_t KClaimBackoffMaxMs = 5000;

private:
    VirtualMicSupport support() const;
    void recoverLocked(int64_t now);
    void claimLocked(int64_t now);
    void recordFailureLocked(DefaultInputState state, const std::string& text);
    void endLocked();

    std::shared_ptr<IVirtualMicTransport> mTransport;
    IDefaultInputController* mDefaultInput;
    Clock mClock;
    std::shared_ptr<VirtualMicAvailability> mAvailability;

    mutable platform::sys::PriorityMutex mMutex;  // guards everything below
    uint64_t mWriterEpoch = 0;                    // the transport's session epoch while open
    uint64_t mStaleEpoch = 0;                     // the epoch reported stale, being recovered
    int64_t mNextRecoverAt = 0;
    int64_t mRecoverBackoffMs = KRecoverBackoffMs;
    int64_t mNextClaimAt = 0;
    int64_t mClaimBackoffMs = KClaimBackoffMs;
    VirtualMicEndpointIdentity mEndpoint;  // fetched on the first claim
    mutable DefaultInputStatus mDefaultStatus;
    bool mOpen = false;
    bool mRecovering = false;  // blocks are dropped until the transport recovers
    bool mDefaultClaimed = false;
    bool mFirstBlock = true;  // the next block carries KDiscontinuity
    uint64_t mDroppedBlocks = 0;
    uint64_t mRecoveries = 0;
    uint32_t mQueuedBlocks = KDepthUnknown;
};

}  // namespace Tavro
