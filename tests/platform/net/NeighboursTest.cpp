// The neighbour table read for real, in a network namespace of the test's
// own: entries set with ip(8) on a veth pair are found by their IPv6
// address, and addresses without a usable entry answer nothing.
#include "platform/net/Neighbours.h"
#include "tests/support/OwnNetwork.h"

#include <arpa/inet.h>
#include <array>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace platform::net {
namespace {

std::array<uint8_t, 16> ipv6(const char* text) {
    std::array<uint8_t, 16> bytes{};
    EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
    return bytes;
}

int run(const std::string& command) {
    return std::system((command + " 2>&1").c_str());
}

TEST(Neighbours, EntriesAreFoundByTheirAddressAndOthersAnswerNothing) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(30000);
    if (run("ip link add tn0 type veth peer name tn1") != 0) GTEST_SKIP() << "no veth links here";
    ASSERT_EQ(
        run("ip link set tn0 up && ip link set tn1 up && ip -6 addr add 2001:db8:5::1/64 dev tn0 nodad"), 0);
    ASSERT_EQ(run("ip -6 neigh add 2001:db8:5::7 lladdr 02:00:00:00:00:07 dev tn0 nud permanent"), 0);
    ASSERT_EQ(run("ip -6 neigh add 2001:db8:5:0:aaaa::8 lladdr 02:00:00:00:00:07 dev tn0 nud stale"), 0);
    ASSERT_EQ(run("ip -6 neigh add fe80::9 lladdr 0a:bc:00:00:00:09 dev tn0 nud reachable"), 0);
    ASSERT_EQ(run("ip -6 neigh add 2001:db8:5::10 dev tn0 nud failed"), 0);
    ASSERT_EQ(run("ip neigh add 192.0.2.9 lladdr 02:00:00:00:00:99 dev tn0"), 0);

    // Two addresses of one machine answer its one link address.
    EXPECT_EQ(linkAddressOf(ipv6("2001:db8:5::7")), "02:00:00:00:00:07");
    EXPECT_EQ(linkAddressOf(ipv6("2001:db8:5:0:aaaa::8")), "02:00:00:00:00:07");
    EXPECT_EQ(linkAddressOf(ipv6("fe80::9")), "0a:bc:00:00:00:09");
    EXPECT_EQ(linkAddressOf(ipv6("2001:db8:5::10")), "") << "a failed entry";
    EXPECT_EQ(linkAddressOf(ipv6("2001:db8:5::11")), "") << "no entry";
    EXPECT_EQ(linkAddressOf(ipv6("::ffff:192.0.2.9")), "") << "IPv4 entries are not IPv6 ones";
}

}  // namespace
}  // namespace platform::net
