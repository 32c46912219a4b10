#pragma once
// The operating-system socket calls of the TCP links, kept in one place: the
// descriptor options of a screen-protocol link, the signal-free send, and the
// send-buffer and connection figures read for congestion.

#include <cstddef>
#include <cstdint>

namespace Tavro {

// Descriptor options of a screen-protocol TCP link, each set as a 4-byte int.
constexpr int KNotSentLowWaterBytes = 16384;  // unsent bytes the kernel may hold
constexpr int KKeepAliveIdleSec = 30;         // idle seconds before the first probe
constexpr int KKeepAliveIntervalSec = 10;     // seconds between probes
constexpr int KKeepAliveCount = 3;            // unanswered probes before the drop
// Type of service of a screen-protocol link: the IPv4 type-of-service byte and
// the IPv6 traffic class alike.
constexpr int KLinkTypeOfService = 184;

// Connection figures of one TCP socket, as the kernel reports them.
struct TcpFigures {
    int64_t rttUs = 0;              // smoothed round-trip time, µs; 0 when unknown
    int64_t congestionWindow = 0;   // congestion window, bytes
    int64_t kernelQueuedBytes = 0;  // bytes in the kernel send buffer, sent or not
    uint64_t sentBytes = 0;         // payload bytes sent, retransmissions included
    uint64_t retransmittedBytes = 0;
    uint64_t ackedBytes = 0;  // payload bytes the peer acknowledged
};

// Sets the keep-alive timing, the unsent low-water mark and the type of service
// on a connected TCP descriptor. The type of service goes into the IPv4 field
// and, on an IPv6 socket (a listener on every address accepts IPv4 peers as
// mapped IPv6 sockets too), into the IPv6 traffic class as well. Failures are
// ignored: a socket that refuses an option keeps working without it.
void applyLinkSocketOptions(int fd);

// send() that never raises SIGPIPE and never blocks, whatever the descriptor's
// mode. Returns the byte count or -1 with errno set, like send().
long sendNoSignal(int fd, const void* data, size_t count);

// The send-buffer size in bytes; false (and *bytes unchanged) on failure.
bool readSendBufferSize(int fd, int* bytes);

// Fills *figures from the kernel's TCP statistics; false on failure.
bool readTcpFigures(int fd, TcpFigures* figures);

// The payload bytes the peer has acknowledged on a connected descriptor;
// -1 when the kernel does not say.
long long readAckedBytes(int fd);

// Whether the peer of a connected descriptor has closed its end (its FIN or
// a reset has arrived), whatever it sent before that and nobody has read
// yet. Does not wait; false for a descriptor below 0.
bool peerHungUp(int fd);

// The receive window the peer advertised last, in bytes (after scaling); -1
// when the kernel does not say.
long long readOfferedWindow(int fd);

}  // namespace Tavro
