#pragma once
// Where the remote microphone's decoded audio goes: an output that takes
// 10 ms blocks of 480 samples, 48 kHz mono 16-bit, answers whether it can
// open, and reports its own figures.
//
// Threads: the playout worker makes every call with the engine's output
// lock held. The engine's other threads call available, availabilityFault
// and diagnostics while the worker is outside a sink call, but without that
// lock, so a worker's call may begin meanwhile: an implementation serialises
// its own state and never makes the worker wait for the slow part of those
// three (a broker ping, a default-input poll).
#include "engine/audio/IDefaultInputController.h"
#include "engine/audio/IVirtualMicTransport.h"

#include <cstdint>
#include <string>

namespace Tavro {

class RemoteAudioSink {
public:
    // Why the output cannot open; the engine maps it to a stream fault
    // (0 -> 1, 1 -> 3, 2 -> 4, 3 -> 5, 4 -> 6, anything else -> 3).
    using AvailabilityFault = uint8_t;
    static constexpr uint32_t KDepthUnknown = 0xFFFFFFFFu;  // deviceQueuedBlocks() without a figure

    struct Diagnostics {
        uint64_t deviceUnderrunFrames = 0;
        uint32_t activeReaders = 0;  // running reader clients of the device
        uint64_t droppedBlocks = 0;
        uint64_t recoveries = 0;
        uint8_t defaultInputState = 0;
        uint8_t defaultRoleMask = 0;
        uint64_t defaultInputFailures = 0;
        std::string defaultInputDetail;
        VirtualMicTransportStats transport;  // with recoveries including the sink's own
        DefaultInputStatus defaultInput;     // the sink's copy of the default-input status
    };

    virtual ~RemoteAudioSink() = default;
    // Whether begin() could succeed now; on false *reason says why.
    virtual bool available(std::string* reason) const = 0;
    virtual AvailabilityFault availabilityFault() const = 0;
    // The two above from one answer: true when begin() could succeed now;
    // on false *reason and *fault say why.
    virtual bool availability(std::string* reason, AvailabilityFault* fault) const {
        if (available(reason)) return true;
        if (fault) *fault = availabilityFault();
        return false;
    }
    // Opens the output for a stream; on false *error says why.
    virtual bool begin(uint32_t sampleRate, uint8_t channels, std::string* error) = 0;
    // One block; timestamp in 48 kHz samples.
    virtual void write(const int16_t* samples, uint32_t count, uint64_t timestamp) = 0;
    virtual void end() = 0;
    virtual Diagnostics diagnostics() const = 0;
    // Blocks queued in the device, KDepthUnknown when it cannot tell.
    virtual uint32_t deviceQueuedBlocks() const = 0;
    // The device's running reader clients, for the worker: what diagnostics()
    // reports, without its waits.
    virtual uint32_t activeReaders() const { return diagnostics().activeReaders; }
};

}  // namespace Tavro
