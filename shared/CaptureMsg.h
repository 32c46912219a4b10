#pragma once
// The capture socket's only message, and its framing for both ends. A stream
// socket keeps no message boundaries: a receive may return part of a message
// or several at once, and a non-blocking send may take only part of one. The
// reader keeps partial input until 8 bytes are there; the sender keeps the
// unsent tail of its messages and sends it first, so a message is never cut
// short on the wire and never interleaved with another.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <type_traits>

namespace Tavro {

// 8 bytes in the host's byte order (both ends run on the same machine).
struct CaptureMsg {
    uint32_t kind = 0;
    uint32_t value = 0;

    static constexpr uint32_t KFramePublished = 1;   // service -> engine: value = frame count (low 32 bits)
    static constexpr uint32_t KStreamRestarted = 2;  // service -> engine
    static constexpr uint32_t KSegmentFailed = 3;    // service -> engine
    static constexpr uint32_t KShutdown = 4;         // engine -> service
    static constexpr uint32_t KSegmentMapped = 5;    // service -> engine: value = generation
    static constexpr uint32_t KRestartStream = 6;    // engine -> service
    static constexpr uint32_t KGrabCount = 7;        // service -> engine: value = grabs (low 32 bits)
    static constexpr uint32_t KNewSegment = 9;       // engine -> service: value = generation
    static constexpr uint32_t KUserStopped = 10;     // service -> engine

    friend bool operator==(const CaptureMsg&, const CaptureMsg&) = default;
};
static_assert(sizeof(CaptureMsg) == 8 && std::is_trivially_copyable_v<CaptureMsg>, "an 8-byte message");

// The service's exit status when its X server went away. The server is the
// engine's too: the engine says so once and ends rather than starting
// another service, so the service itself says nothing.
inline constexpr int KCaptureServiceDisplayLost = 3;

// Reads messages from a non-blocking stream socket. One thread (the owner of
// the socket's read side).
class CaptureMsgReader {
public:
    enum class Result {
        Message,     // *out holds the next message
        WouldBlock,  // no complete message yet; partial input is kept
        Closed,      // end of file (a partial message at the end is dropped)
        Failed,      // the receive failed; errno tells why
    };

    // Hands out the next complete message, receiving more only when fewer
    // than 8 bytes are buffered. Several messages that arrived together are
    // handed out one per call without another receive.
    Result next(int fd, CaptureMsg* out);

    // Forgets buffered input (the socket was replaced).
    void reset() { mStart = mEnd = 0; }
    size_t buffered() const { return mEnd - mStart; }

private:
    static constexpr size_t KBufferBytes = 512;  // 64 messages per receive
    uint8_t mBuffer[KBufferBytes];
    size_t mStart = 0;
    size_t mEnd = 0;
};

// Sends messages on a non-blocking stream socket without ever leaving half a
// message: what the socket does not take at once is kept and sent before
// anything newer. Any thread; calls are serialised inside.
class CaptureMsgSender {
public:
    static constexpr size_t KMaxQueued = 256;  // messages held while the reader stalls

    // Queues msg behind any unsent tail and sends as much as the socket
    // takes. False when the message could not be queued (the queue is full)
    // or the socket failed; true also when it waits in the queue.
    bool send(int fd, const CaptureMsg& msg);

    // Sends what is queued; call when the socket is writable. False when the
    // socket failed (the queue is then dropped).
    bool flush(int fd);

    // Bytes waiting to be sent.
    size_t pending() const;
    // Messages dropped because the queue was full.
    uint64_t dropped() const;
    // Forgets the queue (the socket was replaced or closed).
    void reset();

private:
    bool flushLocked(int fd);

    mutable std::mutex mLock;  // guards everything below
    uint8_t mQueue[KMaxQueued * sizeof(CaptureMsg)];
    size_t mStart = 0;  // first unsent byte
    size_t mEnd = 0;    // one past the last queued byte
    uint64_t mDropped = 0;
};

}  // namespace Tavro
