#include "engine/link/SocketOptions.h"

// <linux/tcp.h> carries the full tcp_info (byte counters included); it cannot
// be mixed with <netinet/tcp.h>, so only this file includes it.
#include <cstddef>
#include <cstring>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace Tavro {

namespace {

void setIntOption(int fd, int level, int name, int value) {
    (void)::setsockopt(fd, level, name, &value, sizeof(value));
}

}  // namespace

void applyLinkSocketOptions(int fd) {
    if (fd < 0) return;
    // No per-socket no-SIGPIPE option here: every send passes MSG_NOSIGNAL.
    // No network service type on this system: the type of service carries the
    // traffic class. It is set here on the descriptor, whatever its family:
    // the socket object sets it only on IPv4 sockets.
    sockaddr_storage local{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 && local.ss_family == AF_INET6) {
        setIntOption(fd, IPPROTO_IPV6, IPV6_TCLASS, KLinkTypeOfService);
    }
    // IPv4 packets, also those of a mapped IPv4 peer on an IPv6 socket.
    setIntOption(fd, IPPROTO_IP, IP_TOS, KLinkTypeOfService);
    setIntOption(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, KNotSentLowWaterBytes);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, KKeepAliveIdleSec);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, KKeepAliveIntervalSec);
    setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, KKeepAliveCount);
}

long sendNoSignal(int fd, const void* data, size_t count) {
    return static_cast<long>(::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT));
}

bool readSendBufferSize(int fd, int* bytes) {
    int value = 0;
    socklen_t len = sizeof(value);
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len) != 0) return false;
    *bytes = value;
    return true;
}

bool readTcpFigures(int fd, TcpFigures* figures) {
    if (fd < 0) return false;
    tcp_info info;
    std::memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    TcpFigures out;
    out.rttUs = info.tcpi_rtt;                                                            // already in µs
    out.congestionWindow = static_cast<int64_t>(info.tcpi_snd_cwnd) * info.tcpi_snd_mss;  // segments → bytes
    // Older kernels fill a shorter record; the zeroed tail then reads as 0.
    out.sentBytes = info.tcpi_bytes_sent;
    out.retransmittedBytes = info.tcpi_bytes_retrans;
    out.ackedBytes = info.tcpi_bytes_acked;
    int queued = 0;
    if (::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0) out.kernelQueuedBytes = queued;
    *figures = out;
    return true;
}

long long readAckedBytes(int fd) {
    if (fd < 0) return -1;
    tcp_info info;
    std::memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    // A kernel whose record ends before the counter does not keep it.
    if (len < offsetof(tcp_info, tcpi_bytes_acked) + sizeof(info.tcpi_bytes_acked)) return -1;
    return static_cast<long long>(info.tcpi_bytes_acked);
}

bool peerHungUp(int fd) {
    if (fd < 0) return false;
    // POLLRDHUP sees the peer's FIN behind unread bytes; a reset comes as
    // POLLHUP or POLLERR, which poll reports unasked.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

long long readOfferedWindow(int fd) {
    if (fd < 0) return -1;
    tcp_info info;
    std::memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return -1;
    return static_cast<long long>(info.tcpi_snd_wnd);
}

}  // namespace Tavro
