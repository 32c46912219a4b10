#pragma once
// Connections of hostile clients for the end-to-end tests: a loopback TCP
// connection whose descriptor the test keeps while a TabletClient speaks
// through it, connections that stay idle, a bounded flood that writes
// without blocking and says how it ended, a reader that drains whatever the
// server sends, and the byte patterns the floods repeat.
//
// Threads: a Connection belongs to one thread, except that a Drain may read
// its descriptor while that thread floods it.

#include "tests/support/LoopbackConnection.h"
#include "tests/support/TabletClient.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace Tavro::E2e {

// A loopback connection whose descriptor the test keeps.
using Connection = testing::LoopbackConnection;

// Connections that send nothing; closed with this object at the latest.
struct IdleConnections {
    IdleConnections() = default;
    IdleConnections(IdleConnections&&) = default;
    IdleConnections& operator=(IdleConnections&&) = delete;
    ~IdleConnections() { closeAll(); }
    void closeAll();

    std::vector<int> open;  // descriptors still open: greeted or silent
    int greeted = 0;        // the server sent its version string
    int closed = 0;         // refused, reset or closed by the server
    int silent = 0;         // neither within the batch's time
};

// Opens count connections to port, batch at a time without blocking, and
// sends nothing on them. Each batch waits up to batchMs until the server has
// greeted or closed every connection of it, so the server has taken each
// one before the next batch comes. Closed ones are closed here too.
// source: the local IPv4 address to connect from, or null for the system's.
IdleConnections openIdleConnections(uint16_t port, int count, int batch, int batchMs,
                                    const char* source = nullptr);

struct FloodResult {
    enum class End { Limit, TimeUp, SocketFull, Closed };
    End end = End::Limit;
    int64_t sentBytes = 0;
    int64_t elapsedMs = 0;
    int64_t blockedMs = 0;  // waiting for room in the socket
};

const char* floodEndName(FloodResult::End end);

// Writes pattern over and over (its size a multiple of the message size, so
// messages stay whole) with non-blocking sends, until limitBytes are out,
// timeMs pass, the socket stays full for fullMs, or the connection fails.
// sample runs about every 100 ms, also while the socket is full.
FloodResult flood(int fd, const std::vector<uint8_t>& pattern, int64_t limitBytes, int timeMs, int fullMs,
                  const std::function<void()>& sample);

// Reads and drops everything arriving on fd on a thread of its own, until
// stop() or the peer closes.
class Drain {
public:
    explicit Drain(int fd);
    ~Drain() { stop(); }
    Drain(const Drain&) = delete;
    Drain& operator=(const Drain&) = delete;
    void stop();
    int64_t bytes() const { return mBytes.load(); }

private:
    std::atomic<bool> mStop{false};
    std::atomic<int64_t> mBytes{0};
    std::thread mThread;
};

// About 64 KiB of PointerEvents (6 bytes each) moving over a screen of
// width x height, in the tablet's byte order or the standard one.
std::vector<uint8_t> pointerEvents(bool littleEndian, uint16_t width, uint16_t height);

// About 64 KiB of 9-byte extension envelopes of kind 23 (a server kind,
// which the engine refuses with an answer) and no payload.
std::vector<uint8_t> refusedEnvelopes();

}  // namespace Tavro::E2e
