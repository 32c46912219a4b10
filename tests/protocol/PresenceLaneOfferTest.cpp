// Lanes across a held session: holding retires the lane offer, and the next
// stream epoch offers lanes again with a fresh token when the client listed
// pseudo-encoding 29; the new offer is one the client can open. Without 29
// in the client's encodings the new epoch offers nothing.
#include "engine/base/PresenceState.h"
#include "engine/protocol/LaneServer.h"
#include "engine/protocol/LaneWire.h"
#include "shared/ByteOrder.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/LaneClient.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro::testing {
namespace {

using namespace Tavro::LaneWire;

constexpr uint64_t KSessionId = 7;

// Sets VY_DATAGRAM for one test and restores it.
class DatagramChoice {
public:
    explicit DatagramChoice(const char* value) {
        const char* old = std::getenv("VY_DATAGRAM");
        mHad = old != nullptr;
        if (mHad) mOld = old;
        ::setenv("VY_DATAGRAM", value, 1);
    }
    ~DatagramChoice() {
        if (mHad)
            ::setenv("VY_DATAGRAM", mOld.c_str(), 1);
        else
            ::unsetenv("VY_DATAGRAM");
    }

private:
    bool mHad = false;
    std::string mOld;
};

Presence::State makeState(uint8_t state, uint64_t generation) {
    Presence::State s;
    s.sessionId = KSessionId;
    s.generation = generation;
    s.state = state;
    s.display = Presence::DisplayReady;
    s.flags = Presence::KFlagLeased;
    return s;
}

struct ReofferCase {
    const char* name;
    const char* datagram;  // VY_DATAGRAM
};

void PrintTo(const ReofferCase& c, std::ostream* out) {
    *out << c.name;
}

// A session past ServerInit with a presence id, in the tablet's mode.
class PresenceLaneOffer : public ::testing::TestWithParam<ReofferCase> {
protected:
    void SetUp() override {
        GVyMode = true;
        RfbProtocol& s = *rig.session;
        s.handshakeStage = 4;
        s.presenceSessionId = KSessionId;
        s.recoveryTokenHigh = 0xAAAA;
        s.recoveryTokenLow = 0xBBBB;
    }
    void setEncodings(const std::vector<int32_t>& encodings) {
        rig.feed(ClientBytes(true).setEncodings(encodings));
        ASSERT_EQ(rig.pump(), 1);
    }
    // The lane offer at the start of what the session sent; false when none.
    bool offerAtStart(TabletClient::LaneOffer* offer) const {
        const std::vector<uint8_t>& sent = rig.link->sent();
        if (sent.size() < KOfferBytes || sent[0] != KOfferType) return false;
        offer->count = sent[1];
        offer->port = loadLe16(&sent[2]);
        offer->token = loadLe64(&sent[4]);
        return true;
    }
    // Whether bytes are server envelopes and nothing else (no lane offer
    // among them): marker 250, version 1, kind, flags, length, payload.
    static bool onlyEnvelopes(const std::vector<uint8_t>& bytes) {
        size_t at = 0;
        while (at + 9 <= bytes.size() && bytes[at] == 250 && bytes[at + 1] == 1) {
            const size_t length = size_t(bytes[at + 5]) | size_t(bytes[at + 6]) << 8 |
                                  size_t(bytes[at + 7]) << 16 | size_t(bytes[at + 8]) << 24;
            at += 9 + length;
        }
        return at == bytes.size();
    }

    GlobalsGuard guard;
    SessionRig rig{true};
};

TEST_P(PresenceLaneOffer, ArmingAfterAHoldOffersTheLanesAgainWithANewToken) {
    DatagramChoice choice(GetParam().datagram);
    setEncodings({21, -350, 31, 36, 29});
    RfbProtocol& s = *rig.session;
    ASSERT_EQ(s.backgroundPresenceEnabled, 1);
    const uint64_t firstToken = s.laneToken;
    ASSERT_NE(firstToken, 0u) << "lanes offered with the encodings";
    rig.link->clearSent();

    s.applyPresenceState(makeState(Presence::StateHeld, 2));
    EXPECT_EQ(s.laneToken, 0u) << "the hold withdraws the offer";
    EXPECT_TRUE(onlyEnvelopes(rig.link->sent())) << "no lanes offered while held";
    rig.link->clearSent();

    s.applyPresenceState(makeState(Presence::StateArming, 3));
    TabletClient::LaneOffer offer;
    ASSERT_TRUE(offerAtStart(&offer)) << "the new epoch offers lanes before its state";
    EXPECT_NE(offer.token, 0u);
    EXPECT_NE(offer.token, firstToken);
    EXPECT_EQ(offer.token, s.laneToken);
    {
        const std::vector<uint8_t>& sent = rig.link->sent();
        EXPECT_TRUE(onlyEnvelopes(std::vector<uint8_t>(sent.begin() + KOfferBytes, sent.end())))
            << "the state envelope follows the offer";
    }

    // The client can take the new offer up.
    LaneClient lanes(5000);
    if (offer.count == KOfferDatagram) {
        ASSERT_TRUE(lanes.openDatagram(offer.port, offer.token)) << lanes.error();
        EXPECT_EQ(s.datagramLane.waitConnectedFor(3000), 1);
    } else {
        EXPECT_EQ(offer.port, LaneServer::instance().port());
        ASSERT_TRUE(lanes.openTcpLanes(offer.port, offer.token, 1)) << lanes.error();
        EXPECT_EQ(s.laneSet.waitForLanes(1, 3000), 1);
    }

    // Streaming on in the same epoch: the offer is not repeated.
    rig.link->clearSent();
    s.applyPresenceState(makeState(Presence::StateStreaming, 4));
    EXPECT_TRUE(onlyEnvelopes(rig.link->sent()));
}

TEST_P(PresenceLaneOffer, WithoutTwentyNineTheNewEpochOffersNoLanes) {
    DatagramChoice choice(GetParam().datagram);
    setEncodings({21, -350, 31, 36});
    RfbProtocol& s = *rig.session;
    ASSERT_EQ(s.backgroundPresenceEnabled, 1);
    s.applyPresenceState(makeState(Presence::StateHeld, 2));
    rig.link->clearSent();
    s.applyPresenceState(makeState(Presence::StateArming, 3));
    ASSERT_NE(s.encoderStore, nullptr);
    EXPECT_EQ(s.laneToken, 0u);
    ASSERT_FALSE(rig.link->sent().empty());
    EXPECT_TRUE(onlyEnvelopes(rig.link->sent())) << "only the state goes out";
}

const ReofferCase KReofferCases[] = {
    {"TcpLanes", "0"},
    {"Datagram", "1"},
};
INSTANTIATE_TEST_SUITE_P(Lanes, PresenceLaneOffer, ::testing::ValuesIn(KReofferCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::testing
