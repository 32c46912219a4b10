#pragma once
// The system's neighbour table (IPv6 neighbour discovery): which link-layer
// address a peer on one of the Mac's own links answers from. The engine's
// admission counts an IPv6 peer on the Mac's link by that address, which one
// machine holds once per interface however many IPv6 addresses it takes.
//
// macOS keeps the table in the routing tables (sysctl NET_RT_FLAGS with
// RTF_LLINFO); Linux reads it for real, over a netlink route socket.
//
// Thread: any; each call opens and closes its own socket.

#include <array>
#include <cstdint>
#include <string>

namespace platform::net {

// The link-layer address of the neighbour entry for ipv6 (16 bytes, network
// order) as lower-case hexadecimal octets joined by ':'; empty when the table
// holds no usable entry for it (the peer is off-link, or it failed to resolve,
// or the table cannot be read).
std::string linkAddressOf(const std::array<uint8_t, 16>& ipv6);

}  // namespace platform::net
