#pragma once
// The socket calls of the tile lanes, kept in one place: the client's
// address as a lane compares it, the dual-stack TCP listener and UDP socket,
// and the per-socket options a lane sets.
//
// Thread: pure functions and values; any thread.
#include <QString>

#include <array>
#include <cstdint>

struct sockaddr;

namespace Tavro {

// An IP address in IPv6 form (IPv4 as the mapped ::ffff:a.b.c.d), or
// unknown. A lane is accepted only from the address of the session's own
// client; a session whose link has no IP address (an in-memory or USB link)
// has an unknown address and accepts any.
struct LanePeer {
    bool known = false;
    std::array<uint8_t, 16> address{};

    // Parses "127.0.0.1", "::1" or "::ffff:127.0.0.1" (a scope suffix is
    // ignored); anything else gives an unknown peer.
    static LanePeer fromString(const QString& text);
    // The address of an AF_INET or AF_INET6 socket address; unknown otherwise.
    static LanePeer fromSockaddr(const sockaddr* address);
    // True when this peer is unknown or equals other.
    bool admits(const LanePeer& other) const { return !known || (other.known && other.address == address); }
};

// A TCP socket of family AF_INET6 that also takes IPv4 (IPV6_V6ONLY off),
// SO_REUSEADDR on, bound to the any-address and port, listening with a
// backlog of 16. -1 on any failure (the socket is closed).
int openLaneListener(uint16_t port);
// A UDP socket of family AF_INET6, IPV6_V6ONLY off, SO_REUSEADDR on, bound to
// the any-address and an ephemeral port; *port gets the bound port. -1 on
// any failure.
int openDatagramSocket(uint16_t* port);
// The bound port of a socket; 0 on failure.
uint16_t boundPort(int fd);
// Marks the socket's traffic as interactive audio and video (the Linux
// socket priority 5); a refusal is ignored.
void setResponsiveServiceClass(int fd);
// TCP_NODELAY and SO_KEEPALIVE on; failures ignored.
void setLaneTcpOptions(int fd);
// SO_RCVTIMEO; 0 clears it.
void setReceiveTimeout(int fd, int milliseconds);
// Switches O_NONBLOCK; false when the flags cannot be changed.
bool setNonBlocking(int fd, bool on);

}  // namespace Tavro
