#include "engine/mac/PeerLinkAddress.h"

#include "platform/net/Neighbours.h"

#include <QHostAddress>

#include <array>
#include <cstring>

namespace Tavro {

std::string peerLinkAddress(const QString& peerAddress) {
    const QHostAddress address(peerAddress);
    bool mapped = false;
    address.toIPv4Address(&mapped);
    if (address.protocol() != QAbstractSocket::IPv6Protocol || mapped || address.isLoopback()) return {};
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::array<uint8_t, 16> ipv6{};
    std::memcpy(ipv6.data(), bytes.c, ipv6.size());
    return platform::net::linkAddressOf(ipv6);
}

}  // namespace Tavro
