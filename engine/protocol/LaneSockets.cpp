/*
 * Puts client addresses into one comparable 16-byte form and opens and configures the sockets that
 * carry tiles. Both openers share one dual-stack helper, so an IPv4 client appears on their
 * sockets as a mapped IPv6 address, the same form the LanePeer factories build from plain IPv4. An
 * opener that succeeds hands the descriptor to its caller, who must close it; on failure it closes
 * the descriptor itself.
 */
#include "engine/protocol/LaneSockets.h"

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace Tavro {
namespace {

constexpr int KListenBacklog = 16;
constexpr int KResponsivePriority = 5;  // interactive audio and video

void setFlag(int fd, int level, int option, int value) {
    (void)::setsockopt(fd, level, option, &value, sizeof(value));
}

// An AF_INET6 socket of the given type with IPV6_V6ONLY off and SO_REUSEADDR
// on, bound to the any-address and port; -1 on failure.
int openDualStack(int type, uint16_t port) {
    // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process later executes.
    const int fd = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int off = 0, on = 1;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(port);
    // Both options must precede bind: Linux refuses to change IPV6_V6ONLY on a bound socket, and
    // bind itself consults SO_REUSEADDR.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

LanePeer LanePeer::fromString(const QString& text) {
    LanePeer peer;
    QByteArray bytes = text.trimmed().toLatin1();
    const int scope = bytes.indexOf('%');
    // inet_pton rejects a scope suffix, so "fe80::1%eth0" is cut to "fe80::1" before parsing.
    if (scope >= 0) bytes.truncate(scope);
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, bytes.constData(), &v4) == 1) {
        peer.known = true;
        peer.address[10] = peer.address[11] = 0xFF;
        std::memcpy(peer.address.data() + 12, &v4, 4);
    } else if (::inet_pton(AF_INET6, bytes.constData(), &v6) == 1) {
        peer.known = true;
        std::memcpy(peer.address.data(), &v6, 16);
    }
    return peer;
}

LanePeer LanePeer::fromSockaddr(const sockaddr* address) {
    LanePeer peer;
    if (address == nullptr) return peer;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        peer.known = true;
        peer.address[10] = peer.address[11] = 0xFF;
        std::memcpy(peer.address.data() + 12, &v4->sin_addr, 4);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        peer.known = true;
        std::memcpy(peer.address.data(), &v6->sin6_addr, 16);
    }
    return peer;
}

int openLaneListener(uint16_t port) {
    const int fd = openDualStack(SOCK_STREAM, port);
    if (fd < 0) return -1;
    if (::listen(fd, KListenBacklog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int openDatagramSocket(uint16_t* port) {
    const int fd = openDualStack(SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    setResponsiveServiceClass(fd);
    // Port 0 let the kernel choose, so the real number has to be read back; 0 can then only mean
    // failure.
    const uint16_t bound = boundPort(fd);
    if (bound == 0) {
        ::close(fd);
        return -1;
    }
    if (port) *port = bound;
    return fd;
}

uint16_t boundPort(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    return 0;
}

void setResponsiveServiceClass(int fd) {
    setFlag(fd, SOL_SOCKET, SO_PRIORITY, KResponsivePriority);
}

void setLaneTcpOptions(int fd) {
    setFlag(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setFlag(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
}

void setReceiveTimeout(int fd, int milliseconds) {
    timeval timeout{};
    // tv_usec must stay below one million, hence the split: 1500 ms becomes 1 s and 500000 µs.
    timeout.tv_sec = milliseconds / 1000;
    timeout.tv_usec = (milliseconds % 1000) * 1000;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

bool setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    // Only O_NONBLOCK changes; the other status flags are carried over, and the second fcntl is
    // skipped when the mode already matches.
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags || ::fcntl(fd, F_SETFL, wanted) == 0;
}

}  // namespace Tavro
