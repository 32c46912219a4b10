#pragma once
// The byte pipe of one opened accessory: an ordered byte stream in each
// direction with a ready-read callback. Knows nothing of the session framing.

#include <cstdint>
#include <functional>

namespace Tavro {

// Held by shared pointer. Thread: completions (and so the ready-read,
// disconnected and error callbacks) run on the USB event thread; write() runs
// on whichever thread writes; start() and stop() on the owner's thread.
class IUsbPipe {
public:
    using Callback = std::function<void()>;
    using ErrorCallback = std::function<void(int)>;

    virtual ~IUsbPipe() = default;

    // Begins receiving; true when the pipe is (already) running.
    virtual bool start() = 0;
    // Ends all traffic and releases the device; idempotent.
    virtual void stop() = 0;
    // Running and not failed.
    virtual bool isConnected() const = 0;
    // Queues bytes for sending. Returns the count, 0 for nothing to write,
    // -1 when not connected or when the write was dropped.
    virtual int64_t write(const uint8_t* data, int64_t size) = 0;
    // Received bytes not yet read.
    virtual int64_t bytesAvailable() const = 0;
    // Takes up to capacity received bytes; 0 when none.
    virtual int64_t read(uint8_t* data, int64_t capacity) = 0;
    // Queued bytes not yet handed to the device.
    virtual int64_t bytesToWrite() const = 0;
    // The send queue size, bytes, at which writers start to wait.
    virtual int64_t writeCapacity() const = 0;
    // Waits up to msecs for the send queue to empty.
    virtual bool waitForBytesWritten(int msecs) = 0;
    // Called after received bytes were queued.
    virtual void setReadyReadCb(Callback cb) = 0;
    // Called once when the pipe fails.
    virtual void setDisconnectedCb(Callback cb) = 0;
    // Called once with a libusb error code when the pipe fails for a reason
    // other than the device going away.
    virtual void setErrorCb(ErrorCallback cb) = 0;
};

}  // namespace Tavro
