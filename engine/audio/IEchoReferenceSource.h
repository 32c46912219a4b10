#pragma once
// Where the echo canceller's far end comes from: the Mac's system audio,
// captured into an echo reference ring, and whether anything the tablet
// could hear is playing through loudspeakers.
//
// Threads: start, stop, running and acousticOutput from the playout worker;
// state from the diagnostics; all may be called from any thread.

#include <memory>
#include <string>

namespace Tavro {

class EchoReferenceRing;

class IEchoReferenceSource {
public:
    virtual ~IEchoReferenceSource() = default;
    // Whether this platform can capture system audio at all.
    virtual bool supported() const = 0;
    // Starts capturing into ring; while started, only replaces the ring.
    virtual void start(std::shared_ptr<EchoReferenceRing> ring) = 0;
    virtual void stop() = 0;
    // Capture runs and delivers audio.
    virtual bool running() const = 0;
    // The output can be heard by a microphone in the room (loudspeakers).
    virtual bool acousticOutput() const = 0;
    // A one-line description for the diagnostics.
    virtual std::string state() const = 0;
};

}  // namespace Tavro
