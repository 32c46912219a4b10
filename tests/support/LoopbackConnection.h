#pragma once
// A blocking loopback TCP connection for the tests, optionally from a
// chosen local address (another 127.x.y.z stands for another machine, so a
// test can play several hosts against a server on one machine), usable as
// the transport of a TabletClient.
//
// Thread: a connection belongs to one thread.

#include "tools/tablet-client/TabletLink.h"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Tavro::testing {

class LoopbackConnection final : public tablet::TabletTransport {
public:
    // A connection to port on 127.0.0.1, or null. source: the local IPv4
    // address to connect from, or null for the system's choice.
    static std::unique_ptr<LoopbackConnection> open(uint16_t port, const char* source = nullptr);
    // A connected socket to port from source, or -1 (the caller owns it).
    static int openSocket(uint16_t port, const char* source = nullptr);
    // Takes over fd, a connected socket.
    explicit LoopbackConnection(int fd) : mFd(fd) {}
    ~LoopbackConnection() override { close(); }
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;

    bool send(const uint8_t* data, size_t size) override;
    bool receive(uint8_t* data, size_t size, int timeoutMs) override;
    bool waitForClose(int timeoutMs) override;
    void close() override;
    // Closes with a reset: the server is not left to read what is queued.
    void abort();

    // True when the peer reset or hung up within timeoutMs, found without
    // reading a byte.
    bool peerGone(int timeoutMs) const;
    int fd() const { return mFd; }

private:
    int mFd;
};

}  // namespace Tavro::testing
