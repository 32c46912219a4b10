// The admission policy on its own: which newcomer gets a session and which
// session gives way for it, over tables of the places a server holds.
#include "engine/core/SessionAdmission.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro::Admission {
namespace {

const Limits KLimits;  // the product's: 32, 8, 4 and 4 per host, 2 USB, 10 s, 3 s

// Sessions are named by their index in the table; -1 is none.
struct Held {
    std::string host;
    int64_t silentMs = 0;
    bool unfinished = false;
    int64_t handshakeIdleMs = 0;
    bool tablet = false;
    bool trial = false;
    bool ending = false;
    bool usb = false;
};

Held working(const std::string& host) {
    return Held{host};
}
Held silent(const std::string& host, int64_t ms) {
    return Held{host, ms};
}
Held handshake(const std::string& host, int64_t idleMs) {
    Held h{host};
    h.unfinished = true;
    h.handshakeIdleMs = idleMs;
    return h;
}

std::string host(int i) {
    return "10.0.0." + std::to_string(i);
}

// count sessions from hosts 10.0.0.first.. with perHost sessions each.
std::vector<Held> spread(int count, int perHost, int first = 1) {
    std::vector<Held> out;
    for (int i = 0; i < count; ++i)
        out.push_back(working(host(first + i / perHost)));
    return out;
}

std::vector<Place> placesOf(const std::vector<Held>& held) {
    std::vector<Place> places;
    for (size_t i = 0; i < held.size(); ++i) {
        const Held& h = held[i];
        Place p;
        p.session = &held[i];
        p.host = h.usb ? std::string() : h.host;
        p.usb = h.usb;
        p.ending = h.ending;
        p.unfinished = h.unfinished || h.trial;
        p.trial = h.trial;
        p.tablet = h.tablet;
        p.silentMs = h.silentMs;
        p.handshakeIdleMs = h.handshakeIdleMs;
        places.push_back(p);
    }
    return places;
}

std::vector<int> endedIndices(const Decision& d, const std::vector<Held>& held) {
    std::vector<int> out;
    for (const Ending& e : d.endings)
        out.push_back(int(static_cast<const Held*>(e.session) - held.data()));
    return out;
}

struct Case {
    const char* name;
    std::vector<Held> held;
    std::string newcomer;  // its host; empty: over USB
    bool recoveryPending;
    Decision::Kind kind;
    std::vector<int> ended;  // indices into held
    const char* refusal;     // a part of the refusal, or null
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::vector<Held> with(std::vector<Held> base, std::initializer_list<std::pair<int, Held>> changes) {
    for (const auto& [index, held] : changes)
        base[size_t(index)] = held;
    return base;
}

std::vector<Held> plus(std::vector<Held> base, std::initializer_list<Held> more) {
    base.insert(base.end(), more);
    return base;
}

Held tablet(const std::string& host, int64_t silentMs) {
    Held h = silent(host, silentMs);
    h.tablet = true;
    return h;
}
Held onTrial(const std::string& host) {
    Held h = handshake(host, 0);
    h.trial = true;
    return h;
}
Held ending(const std::string& host) {
    Held h = working(host);
    h.ending = true;
    return h;
}
Held usb() {
    Held h;
    h.usb = true;
    return h;
}

using K = Decision::Kind;

const Case KCases[] = {
    {"FreePlaceAdmits", spread(3, 3), host(1), false, K::Admit, {}, nullptr},
    {"HostAtItsCapIsRefusedWhileItsSessionsWork",
     spread(4, 4),
     host(1),
     false,
     K::Refuse,
     {},
     "4 sessions from this host"},
    {"HostAtItsCapTakesThePlaceOfItsOwnSilentSession",
     with(spread(4, 4), {{2, silent(host(1), 12000)}}),
     host(1),
     false,
     K::Admit,
     {2},
     nullptr},
    {"AnotherHostIsNotHeldBackByThatCap", spread(4, 4), host(2), false, K::Admit, {}, nullptr},
    {"ThreeHandshakesFromOneHostAreAdmitted",
     {handshake(host(1), 0), handshake(host(1), 0)},
     host(1),
     false,
     K::Admit,
     {},
     nullptr},
    {"HostWithFourYoungHandshakesIsRefused",
     {handshake(host(1), 1000), handshake(host(1), 2000), handshake(host(1), 0), handshake(host(1), 2900)},
     host(1),
     false,
     K::Refuse,
     {},
     "4 connections from this host still in their setup"},
    {"HostsOwnIdleHandshakeGivesWay",
     {handshake(host(1), 1000), handshake(host(1), 4000), handshake(host(1), 0), handshake(host(1), 3500)},
     host(1),
     false,
     K::Admit,
     {1},
     nullptr},
    {"EightYoungHandshakesRefuseANewcomer",
     {handshake(host(1), 2900), handshake(host(2), 0), handshake(host(3), 0), handshake(host(4), 0),
      handshake(host(5), 0), handshake(host(6), 0), handshake(host(7), 0), handshake(host(8), 0)},
     host(9),
     false,
     K::Refuse,
     {},
     "8 connections still in their setup"},
    {"TheHandshakeIdleLongestGivesWayOnceIdle3Seconds",
     {handshake(host(1), 3000), handshake(host(2), 0), handshake(host(3), 5000), handshake(host(4), 0),
      handshake(host(5), 0), handshake(host(6), 0), handshake(host(7), 0), handshake(host(8), 0)},
     host(9),
     false,
     K::Admit,
     {2},
     nullptr},
    {"TheBusiestHostGivesUpAPlaceToAHostWithNone", spread(32, 4), host(20), false, K::Admit, {0}, nullptr},
    {"TheBusiestHostsSilentLongestGoesFirst",
     with(spread(32, 4),
          {{5, silent(host(2), 900)}, {6, silent(host(2), 1200)}, {30, silent(host(8), 5000)}}),
     host(20),
     false,
     K::Admit,
     {30},
     nullptr},
    {"AHostOneShortOfTheBusiestTakesNothingFromIt",
     with(spread(32, 4), {{31, working(host(20))}}),
     host(8),
     false,
     K::Refuse,
     {},
     "32 sessions open"},
    {"EqualHostsThatWorkKeepTheirPlaces", spread(32, 1), host(40), false, K::Refuse, {}, "32 sessions open"},
    {"ASessionSilent10SecondsGivesWay",
     with(spread(32, 1), {{7, silent(host(8), 10000)}}),
     host(40),
     false,
     K::Admit,
     {7},
     nullptr},
    {"ASessionSilentLessThan10SecondsStays",
     with(spread(32, 1), {{7, silent(host(8), 9999)}}),
     host(40),
     false,
     K::Refuse,
     {},
     nullptr},
    {"ASilentSessionOfABusyHostGoesBeforeALongerSilentLoneOne",
     plus(with(spread(28, 4, 2), {{3, silent(host(2), 11000)}}),
          {silent(host(1), 60000), working(host(30)), working(host(30)), working(host(30))}),
     host(40),
     false,
     K::Admit,
     {3},
     nullptr},
    {"ALoneSilentSessionStaysForAHostThatHoldsMore",
     plus(spread(28, 4, 2),
          {silent(host(1), 60000), working(host(30)), working(host(30)), working(host(30))}),
     host(30),
     false,
     K::Refuse,
     {},
     "32 sessions open"},
    {"TheTabletNeverGivesWay",
     with(spread(32, 1), {{0, tablet(host(1), 600000)}}),
     host(40),
     false,
     K::Refuse,
     {},
     nullptr},
    {"TheTabletOfABusyHostNeverGivesWay",
     with(spread(32, 4), {{0, tablet(host(1), 600000)}}),
     host(20),
     false,
     K::Admit,
     {1},
     nullptr},
    {"WhileTheTabletsSessionWaitsANewcomerIsLetInOnTrial",
     spread(32, 1),
     host(40),
     true,
     K::Trial,
     {},
     nullptr},
    {"SessionsEndingHoldNoPlace",
     with(spread(32, 1), {{4, ending(host(5))}}),
     host(40),
     false,
     K::Admit,
     {},
     nullptr},
    {"SessionsOnTrialHoldNoPlace",
     plus(spread(31, 1), {onTrial(host(40))}),
     host(41),
     false,
     K::Admit,
     {},
     nullptr},
    {"USBHasPlacesOfItsOwn", spread(32, 1), "", false, K::Admit, {}, nullptr},
    {"AThirdUSBLinkIsRefused",
     plus(spread(3, 1), {usb(), usb()}),
     "",
     false,
     K::Refuse,
     {},
     "2 USB sessions open"},
    {"USBLinksHoldNoNetworkPlace",
     plus(spread(31, 1), {usb(), usb()}),
     host(40),
     false,
     K::Admit,
     {},
     nullptr},
};

class AdmissionCases : public ::testing::TestWithParam<Case> {};

TEST_P(AdmissionCases, DecidesAsTheRulesSay) {
    const Case& c = GetParam();
    const Decision d = decide(placesOf(c.held), c.newcomer, c.newcomer.empty(), c.recoveryPending, KLimits);
    EXPECT_EQ(int(d.kind), int(c.kind)) << d.refusal;
    EXPECT_EQ(endedIndices(d, c.held), c.ended);
    if (c.refusal) {
        EXPECT_NE(d.refusal.find(c.refusal), std::string::npos) << d.refusal;
    }
    for (const Ending& e : d.endings)
        EXPECT_FALSE(e.why.empty());
}

INSTANTIATE_TEST_SUITE_P(Rules, AdmissionCases, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A handshake ended for the newcomer's host frees the place it held, so
// nothing else gives way; a refusal ends nobody.
TEST(Admission, EndsNoMoreThanTheNewcomerNeedsAndNothingOnARefusal) {
    std::vector<Held> held = spread(28, 1);
    for (const int64_t idleMs : {4000, 5000, 3000, 0})
        held.push_back(handshake(host(40), idleMs));
    const Decision d = decide(placesOf(held), host(40), false, false, KLimits);
    EXPECT_EQ(int(d.kind), int(Decision::Kind::Admit));
    EXPECT_EQ(endedIndices(d, held), std::vector<int>{29});

    for (int i = 28; i < 32; ++i)
        held[size_t(i)].handshakeIdleMs = 1000;  // young: the host's cap refuses
    held[0].silentMs = 60000;
    const Decision refused = decide(placesOf(held), host(40), false, false, KLimits);
    EXPECT_EQ(int(refused.kind), int(Decision::Kind::Refuse));
    EXPECT_TRUE(refused.endings.empty());
}

// The tablet, back with its tokens on trial, gets a place whatever the
// others do: a place of the busiest host, else of the session silent
// longest however short; none is taken while a place is free.
TEST(Admission, RoomForTheTabletComesFromTheBusiestHostElseTheSilentLongest) {
    std::vector<Held> busy = plus(spread(28, 4), {silent(host(20), 5000), working(host(21)),
                                                  working(host(22)), working(host(23)), onTrial(host(40))});
    busy[9].silentMs = 300;
    const Ending fromBusy = roomForTablet(placesOf(busy), host(40), KLimits);
    EXPECT_EQ(fromBusy.session, &busy[9]);

    std::vector<Held> even = plus(spread(32, 1), {onTrial(host(40))});
    even[9].silentMs = 300;
    even[3] = tablet(host(4), 900000);
    const Ending fromEven = roomForTablet(placesOf(even), host(40), KLimits);
    EXPECT_EQ(fromEven.session, &even[9]);
    EXPECT_FALSE(fromEven.why.empty());

    const std::vector<Held> free = plus(spread(31, 1), {onTrial(host(40))});
    EXPECT_EQ(roomForTablet(placesOf(free), host(40), KLimits).session, nullptr);
}

TEST(Admission, HostKeysAreIPv4AddressesAndIPv6Networks) {
    EXPECT_EQ(hostKey("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(hostKey("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(hostKey("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(hostKey("2001:db8:1:2:aaaa::1"), hostKey("2001:db8:1:2:bbbb:cccc:dddd:2"));
    EXPECT_EQ(hostKey("2001:db8:1:2::1"), "2001:db8:1:2::/64");
    EXPECT_NE(hostKey("2001:db8:1:2::1"), hostKey("2001:db8:1:3::1"));
    EXPECT_EQ(hostKey(""), "");
    EXPECT_EQ(hostKey("not an address"), "");
}

}  // namespace
}  // namespace Tavro::Admission
