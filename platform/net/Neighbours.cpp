/*
 * Asks the kernel for its whole IPv6 neighbour table and picks out the entry for one address.
 * linkAddressOf sends a single dump request over a netlink socket, then reads replies until the
 * end marker, an error or a timeout. Each message goes through matching, which checks type, state
 * and destination and has hexOctets format the link-layer address. Failures and a missing entry
 * both come back as an empty string.
 */
#include "platform/net/Neighbours.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::net {

namespace {

// A dump of a busy LAN's table fits many times over; longer ones are read
// in further rounds.
constexpr size_t KReceiveBytes = 64 * 1024;
// How long one reply may take; the kernel answers at once.
constexpr int KReplyMs = 200;
// Entries whose address no longer answers, or never did.
constexpr uint16_t KUnusable = NUD_FAILED | NUD_INCOMPLETE | NUD_NONE | NUD_NOARP;

std::string hexOctets(const uint8_t* bytes, size_t count) {
    std::string out;
    // Holds the longest piece, such as ":ff", and its terminator.
    char octet[4];
    for (size_t i = 0; i < count; ++i) {
        std::snprintf(octet, sizeof octet, i == 0 ? "%02x" : ":%02x", bytes[i]);
        out += octet;
    }
    return out;
}

// The link-layer address in one neighbour message, when it is the entry for
// ipv6 and usable.
std::string matching(const nlmsghdr* header, const std::array<uint8_t, 16>& ipv6) {
    // The length check also keeps the attribute byte count computed below from going negative.
    if (header->nlmsg_type != RTM_NEWNEIGH || header->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg))) return {};
    const auto* entry = static_cast<const ndmsg*>(NLMSG_DATA(header));
    // One unusable state bit is enough to reject the entry; a stale one still passes, as its
    // address is known.
    if (entry->ndm_family != AF_INET6 || (entry->ndm_state & KUnusable) != 0) return {};
    bool same = false;
    // The link address is kept aside until the loop ends, because it may come before or after the
    // destination attribute that decides whether it counts.
    std::string link;
    int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(entry) +
                                                           NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        const size_t size = RTA_PAYLOAD(a);
        if (a->rta_type == NDA_DST && size == ipv6.size())
            same = std::memcmp(RTA_DATA(a), ipv6.data(), ipv6.size()) == 0;
        else if (a->rta_type == NDA_LLADDR && size > 0 && size <= 32)
            link = hexOctets(static_cast<const uint8_t*>(RTA_DATA(a)), size);
    }
    return same ? link : std::string();
}

}  // namespace

std::string linkAddressOf(const std::array<uint8_t, 16>& ipv6) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return {};
    struct {
        nlmsghdr header;
        ndmsg body;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
    request.header.nlmsg_type = RTM_GETNEIGH;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ndm_family = AF_INET6;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::string found;
    if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        ::close(fd);
        return {};
    }
    // Static storage keeps 64 KiB off the stack, and one buffer per thread lets concurrent calls
    // read without sharing.
    static thread_local char buffer[KReceiveBytes];
    for (bool done = false; !done;) {
        pollfd p{fd, POLLIN, 0};
        // The timeout applies to each round, not to the whole dump; when it expires, whatever was
        // found so far is returned.
        if (::poll(&p, 1, KReplyMs) <= 0) break;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        int left = int(got);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                // The break leaves only the message loop, so this flag is what ends the receive
                // loop.
                done = true;
                break;
            }
            // The first match wins; later messages are still walked to reach the end marker.
            if (found.empty()) found = matching(h, ipv6);
        }
    }
    ::close(fd);
    return found;
}

}  // namespace platform::net
