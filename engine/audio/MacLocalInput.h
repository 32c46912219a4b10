#pragma once
// The Mac's own microphone for the playout worker's local fallback: records
// the input the person used before the virtual microphone took the default
// input (from the default-input journal), else the default input, else a
// substitute input, never the virtual microphone, with an input audio queue
// at 48 kHz mono 16-bit in three 10 ms buffers, and keeps the newest second
// in a ring the worker reads.
//
// Threads: the playout worker calls every operation; set-up and tear-down
// run in order on the serial queue "com.halvenworks.tavro.local-input"; the
// audio queue's input callback and is-running listener run on its own
// thread. Failures are written to standard error as
// "Remote Mic local input: <text>", become state() and set failed() until
// the next start.
#include "engine/audio/ILocalInputSource.h"

#include <memory>

namespace Tavro {

struct MacLocalInputCore;

class MacLocalInput final : public ILocalInputSource {
public:
    MacLocalInput();
    // Stops; the core goes once its last queued step has run.
    ~MacLocalInput() override;
    MacLocalInput(const MacLocalInput&) = delete;
    MacLocalInput& operator=(const MacLocalInput&) = delete;

    // Microphone access is authorised (never asks).
    bool supported() const override;
    // Begins with an empty ring; nothing while a start is in force.
    void start() override;
    // Discards every buffered sample; the queue is disposed on the queue.
    void stop() override;
    bool failed() const override;
    uint64_t available() const override;
    uint64_t read(int16_t* data, uint64_t count) override;
    // "stopped", "starting", "capturing <UID>" or the last failure's text.
    std::string state() const override;

private:
    std::shared_ptr<MacLocalInputCore> mCore;
};

}  // namespace Tavro
