#pragma once
// The Mac's own microphone as a source of 48 kHz mono 16-bit samples, used
// while the tablet's stream is stopped but something still records from the
// virtual microphone.
//
// Threads: the playout worker; available() and read() are thread-safe
// against the source's own capture thread.
#include <cstdint>
#include <string>

namespace Tavro {

class ILocalInputSource {
public:
    virtual ~ILocalInputSource() = default;
    // Recording is authorised; never asks the user.
    virtual bool supported() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // The recording failed since the last start.
    virtual bool failed() const = 0;
    // Samples that read() can return now.
    virtual uint64_t available() const = 0;
    // Copies up to count samples, oldest first; returns how many.
    virtual uint64_t read(int16_t* data, uint64_t count) = 0;
    virtual std::string state() const = 0;
};

}  // namespace Tavro
