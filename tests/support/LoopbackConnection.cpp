#include "tests/support/LoopbackConnection.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro::testing {
namespace {

using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

}  // namespace

int LoopbackConnection::openSocket(uint16_t port, const char* source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (source) {
        // The port stays 0, so the system picks a free one and source fixes just the address. Text
        // that is not an IPv4 address fails the same way as a bind error.
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, source, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::unique_ptr<LoopbackConnection> LoopbackConnection::open(uint16_t port, const char* source) {
    const int fd = openSocket(port, source);
    return fd < 0 ? nullptr : std::make_unique<LoopbackConnection>(fd);
}

// On false, part of the data may already have gone out.
bool LoopbackConnection::send(const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(mFd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data += sent;
        size -= size_t(sent);
    }
    return true;
}

bool LoopbackConnection::receive(uint8_t* data, size_t size, int timeoutMs) {
    const Clock::time_point start = Clock::now();
    while (size > 0) {
        // The limit covers the whole call, not each read: with 100 ms, a first part arriving after
        // 70 ms leaves 30 ms for the rest. A limit of 0 fails without reading unless size is 0.
        // Bytes read before a failure are gone from the stream.
        const int64_t left = timeoutMs - msSince(start);
        if (left <= 0) return false;
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, int(left)) <= 0) continue;
        const ssize_t got = ::recv(mFd, data, size, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

bool LoopbackConnection::waitForClose(int timeoutMs) {
    const Clock::time_point start = Clock::now();
    uint8_t scratch[4096];
    // Data that arrives meanwhile is read and thrown away, since the end of the stream shows only
    // after it. A reset counts as a close. The 50 ms slices can overrun the limit by up to one
    // slice.
    while (msSince(start) < timeoutMs) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(mFd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    return false;
}

void LoopbackConnection::close() {
    if (mFd >= 0) ::close(mFd);
    // The -1 makes a second call harmless, such as the destructor's after an explicit close.
    mFd = -1;
}

void LoopbackConnection::abort() {
    if (mFd < 0) return;
    // Lingering switched on with a time of zero makes close() drop unsent data and send a reset
    // instead of the normal FIN.
    linger hard{1, 0};
    ::setsockopt(mFd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
}

bool LoopbackConnection::peerGone(int timeoutMs) const {
    // POLLIN is left out so that waiting data does not end the poll early. Hang-up and error are
    // reported without being asked for.
    pollfd p{mFd, POLLRDHUP, 0};
    return ::poll(&p, 1, timeoutMs) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace Tavro::testing
