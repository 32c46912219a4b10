#pragma once
// Lid and power evidence: what the root power domain's clamshell property
// and clamshell messages say about the built-in panel, system sleep and
// wake, and display reconfigurations. Each event traces, marks the topology
// as needing a look and arms the debounced repair timer with its own delay
// (lid 120 ms while enabled, wake 900 ms, reconfiguration 200 ms); a burst
// therefore runs the repair handler once, after the last event's delay.
//
// Threads: the helper's main queue, except the reconfiguration function
// (any thread), which only counts and queues.

#include "display-helper/TopologyPolicy.h"

#include <cstdint>
#include <functional>

namespace VyLid {

// "no-lid", "open", "closed", "unknown" (every code above 2).
const char* valueName(uint32_t value);
// "root-property", "root-event", "none".
const char* sourceName(uint32_t source);

// The lid evidence and its sources; one instance, gLid.
class Provider {
public:
    using Callback = std::function<void(const Evidence&)>;
    ~Provider();

    // Releases earlier state, stores the callback, registers for the root
    // domain's clamshell messages, takes one property reading and delivers
    // the evidence.
    void start(Callback callback);
    void stop();
    // Clears the resample flag, reads the property and delivers.
    void resample();
    // A wake forgets the message side of the evidence and delivers it.
    void forgetMessages();
    const Evidence& evidence() const { return mEvidence; }

    // The interest callback (main queue).
    static void interest(void* refcon, uint32_t service, uint32_t messageType, intptr_t argument);

private:
    uint32_t readProperty() const;
    void recordProperty(uint32_t reading);
    void deliver();

    uint32_t mEntry = 0;
    void* mPort = nullptr;
    uint32_t mNotifier = 0;
    Evidence mEvidence;
    Callback mCallback;
};

}  // namespace VyLid

namespace Tavro {

extern VyLid::Provider gLid;
extern bool gLidResamplePending;

// Starts the lid provider and registers for system power messages; false
// (after "Could not register explicit sleep/wake notifications" on standard
// error) when the power registration failed.
bool startPowerEvidence();
// Stops the provider and removes the power registration.
void stopPowerEvidence();

// The handlers, on the main queue.
void lidEvidenceHandler(const VyLid::Evidence& evidence);
void wakeHandler(uint64_t generation);

}  // namespace Tavro
