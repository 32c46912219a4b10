// The socket probe: what it adds to a congestion record, and its delivery
// rate, sampled at most every half second.

#include "engine/link/LinkWriter.h"
#include "engine/link/SocketProbe.h"
#include "tests/link/LoopbackPeer.h"

#include <gtest/gtest.h>
#include <thread>

namespace Tavro {
namespace {

using namespace std::chrono_literals;

TEST(SocketProbe, NegativeDescriptorChangesNothing) {
    SocketProbe probe;
    ILink::Congestion c;
    c.sendBufferBytes = 11;
    c.rttUs = 22;
    c.deliveryRate = 33;
    c.congestionWindow = 44;
    c.outstandingBytes = 55;
    probe.read(-1, c);
    EXPECT_EQ(c.sendBufferBytes, 11);
    EXPECT_EQ(c.rttUs, 22);
    EXPECT_EQ(c.deliveryRate, 33);
    EXPECT_EQ(c.congestionWindow, 44);
    EXPECT_EQ(c.outstandingBytes, 55);
}

// Samples (time in µs, delivered bytes) and the rate after each.
struct RateCase {
    const char* name;
    std::vector<std::pair<int64_t, uint64_t>> samples;
    std::vector<int64_t> rates;
};

const RateCase KRateCases[] = {
    {"FirstSampleIsOnlyTheBaseline", {{1000000, 5000000}}, {0}},
    {"TooSoonAfter400msKeepsTheRate", {{1000000, 0}, {1400000, 1000000}}, {0, 0}},
    {"After500msGivesBytesPerSecond", {{1000000, 0}, {1500000, 1000000}}, {0, 2000000}},
    {"RateHeldBetweenSamples",
     {{1000000, 0}, {1500000, 1000000}, {1700000, 9000000}, {2000000, 1500000}},
     {0, 2000000, 2000000, 1000000}},
    {"DeliveredGoingBackwardsIsIgnored", {{1000000, 800}, {2000000, 100}, {3000000, 1100}}, {0, 0, 150}},
};

class ProbeRate : public ::testing::TestWithParam<RateCase> {};

TEST_P(ProbeRate, FollowsTheSamples) {
    const RateCase& c = GetParam();
    SocketProbe probe;
    for (size_t i = 0; i < c.samples.size(); ++i) {
        probe.sample(c.samples[i].first, c.samples[i].second);
        EXPECT_EQ(probe.rate(), c.rates[i]) << "after sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Samples, ProbeRate, ::testing::ValuesIn(KRateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketProbe, ReadsALiveSocketAddingToTheRecord) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    pair.link().configureForVnc();
    ASSERT_NE(pair.link().writer(), nullptr);
    const int sock = pair.link().writer()->descriptor();

    // The rate counts delivered bytes, so the baseline needs some first.
    const auto first = testing::patternBytes(4096, 6);
    testing::PeerReader firstReader(pair.client(), first.size());
    pair.link().write(reinterpret_cast<const char*>(first.data()), static_cast<long long>(first.size()));
    ASSERT_TRUE(pair.link().waitForBytesWritten(5000));
    EXPECT_EQ(firstReader.bytes(), first);

    SocketProbe probe;
    ILink::Congestion c;
    c.sendBufferBytes = 1000;  // another socket's figures already in the record
    c.congestionWindow = 1000;
    probe.read(sock, c);
    EXPECT_GT(c.sendBufferBytes, 1000);
    EXPECT_GT(c.congestionWindow, 1000);
    EXPECT_GT(c.rttUs, 0);
    EXPECT_EQ(c.deliveryRate, 0);  // first reading only sets the baseline

    // Move 1 MiB, let the rate interval pass, and the rate is no longer 0.
    const auto data = testing::patternBytes(1 << 20, 5);
    testing::PeerReader reader(pair.client(), data.size());
    pair.link().write(reinterpret_cast<const char*>(data.data()), static_cast<long long>(data.size()));
    ASSERT_TRUE(pair.link().waitForBytesWritten(5000));
    EXPECT_EQ(reader.bytes().size(), data.size());
    std::this_thread::sleep_for(510ms);  // the rate interval itself is what is waited for
    ILink::Congestion later;
    probe.read(sock, later);
    // At least the 1 MiB over at most the time since the baseline.
    EXPECT_GT(later.deliveryRate, 0);
    EXPECT_LT(later.deliveryRate, int64_t{1} << 40);
}

}  // namespace
}  // namespace Tavro
