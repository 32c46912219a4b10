#pragma once
// The Mac's system audio as the echo canceller's far end: an audio-only use
// of a 2 x 2 pixel display stream, converted to 48 kHz mono float samples
// stamped with steady-clock times and written into the echo reference ring,
// plus a watch on the default output device that says whether what plays
// can be heard acoustically (speakers) or not (headphones, Bluetooth).
//
// Failures are retried with a back-off of 1, 2, 4, 8, 16 and then 30 s
// (from 1 s again after a stream that ran for 30 s); a declined capture or a
// missing screen-recording permission is retried after 30 s; a capture the
// user stopped is not retried until the next stop and start.
//
// Threads: the public calls from any thread. Control work runs on the
// serial queue "com.halvenworks.tavro.echo-reference", samples arrive on
// "com.halvenworks.tavro.echo-reference.audio"; both hold the core weakly.

#include "engine/audio/IEchoReferenceSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tavro {

struct MacEchoReferenceCore;

class MacEchoReference final : public IEchoReferenceSource {
public:
    struct Options {
        // Writes one log line (without newline); empty: standard error.
        std::function<void(const std::string&)> log;
        // The clock by which a stream's run time is judged for the back-off
        // (nanoseconds); empty: the steady clock. Tests scale it with the
        // platform's waits.
        std::function<int64_t()> runClock;
    };

    MacEchoReference();
    explicit MacEchoReference(Options options);
    ~MacEchoReference() override;
    MacEchoReference(const MacEchoReference&) = delete;
    MacEchoReference& operator=(const MacEchoReference&) = delete;

    bool supported() const override { return true; }
    void start(std::shared_ptr<EchoReferenceRing> ring) override;
    void stop() override;
    bool running() const override;
    bool acousticOutput() const override;
    std::string state() const override;

    // Sample buffers that could not be used, and those whose time stamp was
    // replaced.
    uint64_t buffersDropped() const;
    uint64_t restamped() const;

private:
    std::shared_ptr<MacEchoReferenceCore> mCore;
};

}  // namespace Tavro
