#pragma once
// Test helpers for the TCP link tests: a Qt application for the socket
// objects, a loopback pair made of a TcpLink and a plain client descriptor,
// and a reader thread that drains the client side.

#include "engine/link/TcpLink.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

// One application object for the whole test program; Qt socket objects need
// its event dispatcher. Never destroyed, so no exit-order surprises.
inline void ensureQtApp() {
    static int argc = 1;
    static char name[] = "link_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app =
        QCoreApplication::instance() != nullptr ? nullptr : new QCoreApplication(argc, argv);
    (void)app;
}

// Connects a plain IPv4 client to 127.0.0.1:port; recvBuffer > 0 shrinks the
// client's receive buffer first, so that a client that stops reading pushes
// back on the sender quickly. Returns the descriptor or -1.
inline int connectLoopbackClient(uint16_t port, int recvBuffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (recvBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuffer, sizeof(recvBuffer));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly count bytes (or until end of stream, error or the time-out).
inline std::vector<uint8_t> readExactly(int fd, size_t count, int timeoutMs = 10000) {
    std::vector<uint8_t> out;
    out.reserve(count);
    std::vector<uint8_t> buf(1 << 16);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), count - out.size()), 0);
        if (n <= 0) break;
        out.insert(out.end(), buf.data(), buf.data() + n);
    }
    return out;
}

// A TcpLink on the accepted side of a loopback connection, with the plain
// client descriptor as its peer.
class LoopbackPair {
public:
    explicit LoopbackPair(int clientRecvBuffer = 0) {
        ensureQtApp();
        if (!mServer.listen(QHostAddress::LocalHost, 0)) return;
        mClient = connectLoopbackClient(mServer.serverPort(), clientRecvBuffer);
        if (mClient < 0 || !mServer.waitForNewConnection(5000)) return;
        QTcpSocket* socket = mServer.nextPendingConnection();
        if (socket != nullptr) mLink = new TcpLink(socket);
    }
    ~LoopbackPair() {
        delete mLink;
        closeClient();
    }
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;

    bool ok() const { return mLink != nullptr && mClient >= 0; }
    TcpLink& link() { return *mLink; }
    int client() const { return mClient; }
    // Closes the client; with reset true it sends a reset instead of a FIN.
    void closeClient(bool reset = false) {
        if (mClient < 0) return;
        if (reset) {
            linger lg{1, 0};
            ::setsockopt(mClient, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
        }
        ::close(mClient);
        mClient = -1;
    }

private:
    QTcpServer mServer;
    TcpLink* mLink = nullptr;
    int mClient = -1;
};

// Drains count bytes from a descriptor on its own thread.
class PeerReader {
public:
    PeerReader(int fd, size_t count, int timeoutMs = 10000)
        : mThread([this, fd, count, timeoutMs] { mBytes = readExactly(fd, count, timeoutMs); }) {}
    ~PeerReader() { join(); }
    const std::vector<uint8_t>& bytes() {
        join();
        return mBytes;
    }

private:
    void join() {
        if (mThread.joinable()) mThread.join();
    }
    std::vector<uint8_t> mBytes;
    std::thread mThread;
};

// A deterministic byte pattern that exposes reordering and loss.
inline std::vector<uint8_t> patternBytes(size_t count, uint32_t seed) {
    std::vector<uint8_t> out(count);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < count; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<uint8_t>(x);
    }
    return out;
}

}  // namespace Tavro::testing
