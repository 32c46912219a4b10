#pragma once
// The virtual microphone transport over the audio broker's shared ring: maps
// the ring through the broker, claims the ring's writer role, copies 480-
// sample blocks into it, notices when a restarted broker or another writer
// has taken the ring ("stale") and recovers onto a replacement ring.
//
// All platform access goes through MacBrokerVirtualMicHooks, so the ring
// logic runs against a ring on the heap in tests; productionHooks() gives
// the set that talks to the real broker.
//
// Threads: every operation takes the transport's mutex for its whole work,
// except support, which holds it only around the refusal it remembers.
// submit runs on the playout thread every 10 ms: no allocation.
#include "engine/audio/IVirtualMicTransport.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct VyAudioSharedMemory;

namespace Tavro {

struct MacBrokerVirtualMicHooks {
    // Pings the broker; false with *text, and *refused when it denied us.
    std::function<bool(std::string* text, bool* refused)> brokerAvailable;
    // Maps the ring as its writer; null with *text (and *refused) on failure.
    std::function<VyAudioSharedMemory*(std::string* text, bool* refused)> mapRing;
    // Releases a mapping mapRing made.
    std::function<void(VyAudioSharedMemory* ring)> unmapRing;
    std::function<bool(uint32_t pid)> processAlive;
    std::function<uint64_t()> now;  // host time in its own ticks
    uint32_t writerPid = 0;         // this engine's process id

    MacBrokerVirtualMicHooks() = default;
    MacBrokerVirtualMicHooks(const MacBrokerVirtualMicHooks&) = default;
    MacBrokerVirtualMicHooks& operator=(const MacBrokerVirtualMicHooks&) = default;
    // Moving leaves the source's functions empty.
    MacBrokerVirtualMicHooks(MacBrokerVirtualMicHooks&& other) noexcept { *this = std::move(other); }
    MacBrokerVirtualMicHooks& operator=(MacBrokerVirtualMicHooks&& other) noexcept;
};

// The hooks of the running engine: the ring client library with 256-byte
// texts, mappings released with the length they were mapped with, a
// signal-0 liveness probe, the monotonic host clock and this process's id.
MacBrokerVirtualMicHooks productionHooks();

class MacBrokerVirtualMicTransport final : public IVirtualMicTransport {
public:
    explicit MacBrokerVirtualMicTransport(MacBrokerVirtualMicHooks hooks);
    // Ends a session still open and releases the ring.
    ~MacBrokerVirtualMicTransport() override;

    MacBrokerVirtualMicTransport(const MacBrokerVirtualMicTransport&) = delete;
    MacBrokerVirtualMicTransport& operator=(const MacBrokerVirtualMicTransport&) = delete;

    VirtualMicSupport support() const override;
    bool open(const VirtualMicFormat& format, uint64_t* epoch, std::string* error) override;
    uint8_t submit(uint64_t epoch, const int16_t* samples, uint32_t count, uint64_t timestamp,
                   SubmitFlags flags, std::string* error) override;
    bool end(uint64_t epoch, std::string* error) override;
    bool recover(uint64_t epoch, uint64_t* newEpoch, std::string* error) override;
    VirtualMicTransportStats stats() const override;
    uint32_t activeReaders() const override;
    bool endpointIdentity(VirtualMicEndpointIdentity* identity, std::string* error) override;

    static constexpr const char* KEndpointUid = "com.halvenworks.tavro.remote-mic";

private:
    struct State;
    std::shared_ptr<State> mState;
};

}  // namespace Tavro
