#pragma once
// The link-layer address an IPv6 peer on one of the Mac's own links answers
// from, read from the system's neighbour table (platform/net): the host the
// admission counts such a peer as. Main thread (any thread may call it).

#include <QString>

#include <string>

namespace Tavro {

// Lower-case hexadecimal octets joined by ':'; empty for an IPv4 peer (also
// one written as IPv4-mapped IPv6), the loopback address, a peer off the
// Mac's links and an unreadable address.
std::string peerLinkAddress(const QString& peerAddress);

}  // namespace Tavro
