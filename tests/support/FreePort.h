#pragma once
// A port for a server that a test starts as its own process. Ports the kernel
// hands out (bind to port 0) come from its ephemeral range, which every
// outgoing connection of every test running beside this one draws from as
// well, so such a port is often taken again before the server binds it. This
// draws at random below that range, where only servers started the same way
// live, and checks that the port and the one above it (the engine's tile-lane
// port) are free for TCP and UDP on every address.
#include <cstdint>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace Tavro::testing {

inline bool portFree(uint16_t port) {
    for (const int type : {SOCK_STREAM, SOCK_DGRAM}) {
        const int s = ::socket(AF_INET6, type | SOCK_CLOEXEC, 0);
        if (s < 0) return false;
        const int off = 0;
        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_addr = in6addr_any;
        addr.sin6_port = htons(port);
        const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(s);
        if (!bound) return false;
    }
    return true;
}

// 0 when no free port was found in many draws.
inline uint16_t freeServerPort() {
    constexpr uint16_t KLow = 20000, KHigh = 32000;  // below the usual ephemeral range (32768 up)
    thread_local std::mt19937 draw(std::random_device{}() ^ uint32_t(::getpid()));
    std::uniform_int_distribution<int> pick(KLow, KHigh - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const uint16_t port = uint16_t(pick(draw));
        if (portFree(port) && portFree(uint16_t(port + 1))) return port;
    }
    return 0;
}

}  // namespace Tavro::testing
