// The admission on its own: which newcomer gets a handshake place and then a
// session place, and which connection gives way for it, over tables of the
// places a server holds.
#include "engine/core/SessionAdmission.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro::Admission {
namespace {

const Limits KLimits;  // the product's: 32 sessions, 32 handshakes, 4 per host, 2 USB, 10 s

using Stage = Place::Stage;

// Connections are named by their index in the table; -1 is none.
struct Held {
    std::string host;
    Stage stage = Stage::Session;
    int64_t silentMs = 0;
    int64_t ageMs = 0;
    bool answered = true;
    bool serverAtWork = false;
    bool tablet = false;
    bool touched = false;
    int64_t workedMs = 0;  // since it last worked; -1 never
    bool ending = false;
    bool usb = false;
    bool sinceTabletLost = false;
};

std::string host(int i) {
    return "10.0.0." + std::to_string(i);
}

Held working(const std::string& from) {
    return Held{from};
}
Held silent(const std::string& from, int64_t ms) {
    Held h{from};
    h.silentMs = ms;
    h.workedMs = ms;
    return h;
}
// A session that came ms ago and has shown no work since.
Held arrived(const std::string& from, int64_t ms) {
    Held h = silent(from, ms);
    h.workedMs = -1;
    return h;
}
Held handshake(const std::string& from, int64_t ageMs, bool answered = true) {
    Held h{from, Stage::Handshake};
    h.ageMs = ageMs;
    h.answered = answered;
    return h;
}
Held waitingForServer(const std::string& from, int64_t ageMs) {
    Held h = handshake(from, ageMs);
    h.serverAtWork = true;
    return h;
}
Held tablet(const std::string& from, int64_t silentMs) {
    Held h = silent(from, silentMs);
    h.tablet = true;
    return h;
}
// A trial's handshake is done, as that of a handshake waiting to be placed
// is; but the server has placed it, and it waits only for its client's claim.
Held onTrial(const std::string& from, int64_t ageMs = 0) {
    Held h = waitingForServer(from, ageMs);
    h.stage = Stage::Trial;
    return h;
}
Held ending(const std::string& from) {
    Held h = working(from);
    h.ending = true;
    return h;
}
Held usb() {
    Held h;
    h.usb = true;
    return h;
}

// count connections like `like` from hosts 10.0.0.first.. with perHost each.
std::vector<Held> spread(int count, int perHost, Held like = Held{}, int first = 1) {
    std::vector<Held> out;
    for (int i = 0; i < count; ++i) {
        Held h = like;
        h.host = host(first + i / perHost);
        out.push_back(h);
    }
    return out;
}

std::vector<Held> plus(std::vector<Held> base, std::initializer_list<Held> more) {
    base.insert(base.end(), more);
    return base;
}

std::vector<Held> plus(std::vector<Held> base, const std::vector<Held>& more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

std::vector<Held> with(std::vector<Held> base, std::initializer_list<std::pair<int, Held>> changes) {
    for (const auto& [index, held] : changes)
        base[size_t(index)] = held;
    return base;
}

std::vector<Place> placesOf(const std::vector<Held>& held) {
    std::vector<Place> places;
    for (const Held& h : held) {
        Place p;
        p.session = &h;
        p.host = h.usb ? std::string() : h.host;
        p.usb = h.usb;
        p.ending = h.ending;
        p.stage = h.stage;
        p.tablet = h.tablet;
        p.touched = h.touched;
        p.workedMs = h.workedMs;
        p.answered = h.answered;
        p.serverAtWork = h.serverAtWork;
        p.ageMs = h.ageMs;
        p.silentMs = h.silentMs;
        p.sinceTabletLost = h.sinceTabletLost;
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

using K = Decision::Kind;

void expectDecision(const Decision& d, const std::vector<Held>& held, K kind, const std::vector<int>& ended,
                    const char* refusal) {
    EXPECT_EQ(int(d.kind), int(kind)) << d.refusal;
    EXPECT_EQ(endedIndices(d, held), ended);
    if (refusal) {
        EXPECT_NE(d.refusal.find(refusal), std::string::npos) << d.refusal;
    }
    for (const Ending& e : d.endings)
        EXPECT_FALSE(e.why.empty());
}

// ---- A newcomer arrives ------------------------------------------------------------

struct ArrivalCase {
    const char* name;
    std::vector<Held> held;
    std::string newcomer;  // its host; empty: over USB
    bool recoveryPending;
    K kind;
    std::vector<int> ended;  // indices into held
    const char* refusal;     // a part of the refusal, or null
};

void PrintTo(const ArrivalCase& c, std::ostream* os) {
    *os << c.name;
}

const ArrivalCase KArrivals[] = {
    {"FreePlacesAdmitAndEndNobody", spread(20, 1, silent("", 60000)), host(40), false, K::Admit, {}, nullptr},
    // The per-host cap only refuses: sessions silent for a minute stay.
    {"AHostWithFourSessionsIsRefusedAndNoneOfThemEnded",
     spread(4, 4, silent("", 60000)),
     host(1),
     false,
     K::Refuse,
     {},
     "4 sessions from this host"},
    {"AHostAtItsCapGivesUpItsOwnHandshakeForANewerOne",
     plus(spread(3, 3), {handshake(host(1), 50)}),
     host(1),
     false,
     K::Admit,
     {3},
     nullptr},
    {"AnotherHostIsNotHeldBackByThatCap", spread(4, 4), host(2), false, K::Admit, {}, nullptr},
    // Every handshake place taken: the host holding the most gives one up,
    // though older handshakes of hosts holding fewer are there.
    {"TheHostHoldingTheMostHandshakesGivesOneUp",
     plus(spread(8, 1, handshake("", 9000)), spread(24, 4, handshake("", 100), 20)),
     host(40),
     false,
     K::Admit,
     {8},
     nullptr},
    {"ItsOldestHandshakeGoes",
     plus(spread(8, 1, handshake("", 9000)),
          with(spread(24, 4, handshake("", 100), 20), {{5, handshake(host(21), 700)}})),
     host(40),
     false,
     K::Admit,
     {13},
     nullptr},
    // Two hosts at their 4 hold fewer than 32; at the bound a newcomer from
    // one of the busiest takes its own host's place, never another's.
    {"ANewcomerOfTheBusiestHostTakesItsOwnPlace",
     plus(spread(8, 1, handshake("", 9000)),
          with(spread(24, 3, handshake("", 100), 20), {{3, handshake(host(21), 5000)}})),
     host(20),
     false,
     K::Admit,
     {8},
     nullptr},
    {"AmongOneHostsHandshakesOneWhoseClientSentNothingGoesFirst",
     plus(spread(28, 4, handshake("", 5000)), {handshake(host(40), 9000), handshake(host(40), 10, false),
                                               handshake(host(40), 3000), handshake(host(40), 9500)}),
     host(41),
     false,
     K::Admit,
     {29},
     nullptr},
    {"HandshakesWaitingForTheServerNeverGo",
     spread(32, 4, waitingForServer("", 9000)),
     host(40),
     false,
     K::Refuse,
     {},
     "32 connections in their handshake"},
    // While the tablet's session waits, a newcomer may be the tablet: it
    // finds a place to claim in even then, the busiest host's.
    {"WhileTheTabletsSessionWaitsANewcomerTakesEvenOneWaitingForTheServer",
     plus(spread(28, 2, waitingForServer("", 9000)), spread(4, 4, waitingForServer("", 100), 20)),
     host(40),
     true,
     K::Admit,
     {28},
     nullptr},
    {"TrialsCountAsHandshakes",
     plus(spread(31, 4, handshake("", 100)), {onTrial(host(40))}),
     host(41),
     false,
     K::Admit,
     {0},
     nullptr},
    // Trials from 16 hosts hold every handshake place: they give way to a
    // newcomer as any handshake would, first the busiest host's oldest, and
    // a trial of the newcomer's own host before another host's.
    {"TrialsGiveWayLikeAnyHandshake",
     plus(with(spread(32, 2, onTrial("", 500)), {{9, onTrial(host(5), 2500)}}), spread(32, 1, Held{}, 50)),
     host(40),
     true,
     K::Trial,
     {9},
     nullptr},
    {"ATrialOfTheNewcomersHostGoesFirst",
     plus(plus(spread(30, 2, onTrial("", 2500)), {onTrial(host(40), 100), onTrial(host(40), 200)}),
          spread(32, 1, Held{}, 50)),
     host(40),
     true,
     K::Trial,
     {31},
     nullptr},
    // Every session place taken: the newcomer may go on when one could give
    // way once its handshake is done; nothing is ended now.
    {"ASilentSessionLetsANewcomerOnAndIsNotEndedYet",
     with(spread(32, 1), {{7, silent(host(8), 10000)}}),
     host(40),
     false,
     K::Admit,
     {},
     nullptr},
    {"EqualHostsThatWorkRefuseANewcomerAtOnce",
     spread(32, 1),
     host(40),
     false,
     K::Refuse,
     {},
     "32 sessions open"},
    {"TheBusiestHostCouldGiveUpAPlace", spread(32, 4), host(20), false, K::Admit, {}, nullptr},
    {"WhileTheTabletsSessionWaitsANewcomerGoesOnToClaimIt",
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
    {"USBHasPlacesOfItsOwn", spread(32, 1), "", false, K::Admit, {}, nullptr},
    {"AThirdUSBLinkIsRefused",
     plus(spread(3, 1), {usb(), usb()}),
     "",
     false,
     K::Refuse,
     {},
     "2 USB sessions"},
    {"USBLinksHoldNoNetworkPlace",
     plus(spread(31, 1), {usb(), usb()}),
     host(40),
     false,
     K::Admit,
     {},
     nullptr},
};

class Arrivals : public ::testing::TestWithParam<ArrivalCase> {};

TEST_P(Arrivals, DecideAsTheTableSays) {
    const ArrivalCase& c = GetParam();
    expectDecision(admit(placesOf(c.held), c.newcomer, c.newcomer.empty(), c.recoveryPending, KLimits),
                   c.held, c.kind, c.ended, c.refusal);
}

INSTANTIATE_TEST_SUITE_P(Rules, Arrivals, ::testing::ValuesIn(KArrivals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A handshake is done ---------------------------------------------------------------

struct PlacingCase {
    const char* name;
    std::vector<Held> held;  // the newcomer is the last
    bool mayBeTablet;
    K kind;
    std::vector<int> ended;
    const char* refusal;
    const char* why = nullptr;  // a part of the log line of the one that gives way, or null
};

void PrintTo(const PlacingCase& c, std::ostream* os) {
    *os << c.name;
}

const PlacingCase KPlacings[] = {
    // With room, a minute of silence ends nobody.
    {"RoomTakesAPlaceAndEndsNobody",
     plus(spread(31, 1, silent("", 60000)), {handshake(host(40), 900)}),
     false,
     K::Admit,
     {},
     nullptr},
    {"HandshakesAndTrialsHoldNoSessionPlace",
     plus(plus(spread(31, 1), spread(6, 1, handshake("", 100), 50)),
          {onTrial(host(60)), handshake(host(40), 900)}),
     false,
     K::Admit,
     {},
     nullptr},
    {"TheBusiestHostGivesUpItsSessionSilentLongest",
     plus(with(spread(32, 4),
               {{5, silent(host(2), 900)}, {6, silent(host(2), 1200)}, {30, silent(host(8), 5000)}}),
          {handshake(host(20), 900)}),
     false,
     K::Admit,
     {30},
     nullptr,
     "(5000 ms) from 10.0.0.8, which holds 4 sessions"},
    {"TheBusiestHostsSessionThatNeverWorkedSaysSo",
     plus(with(spread(32, 4), {{30, arrived(host(8), 5000)}}), {handshake(host(20), 900)}),
     false,
     K::Admit,
     {30},
     nullptr,
     "(never worked in the 5000 ms since it came) from 10.0.0.8, which holds 4 sessions"},
    {"AHostOneShortOfTheBusiestTakesNothingFromIt",
     plus(with(spread(32, 4), {{31, working(host(20))}}), {handshake(host(8), 900)}),
     false,
     K::Refuse,
     {},
     "32 sessions open"},
    {"ASessionSilent10SecondsGivesWay",
     plus(with(spread(32, 1), {{7, silent(host(8), 10000)}}), {handshake(host(40), 900)}),
     false,
     K::Admit,
     {7},
     nullptr,
     "(10000 ms without work) from 10.0.0.8"},
    // Its log line says it never worked, not a silence that suggests it did.
    {"ASessionThatNeverWorkedIn10SecondsGivesWay",
     plus(with(spread(32, 1), {{7, arrived(host(8), 10400)}}), {handshake(host(40), 900)}),
     false,
     K::Admit,
     {7},
     nullptr,
     "(never worked in the 10400 ms since it came) from 10.0.0.8"},
    {"ASessionSilentLessThan10SecondsStays",
     plus(with(spread(32, 1), {{7, silent(host(8), 9999)}}), {handshake(host(40), 900)}),
     false,
     K::Refuse,
     {},
     "32 sessions open"},
    {"ASilentSessionOfABusyHostGoesBeforeALongerSilentLoneOne",
     plus(with(spread(28, 4, Held{}, 2), {{3, silent(host(2), 11000)}}),
          {silent(host(1), 60000), working(host(30)), working(host(30)), working(host(30)),
           handshake(host(40), 900)}),
     false,
     K::Admit,
     {3},
     nullptr},
    {"ALoneSilentSessionStaysForAHostThatHoldsMore",
     plus(spread(28, 4, Held{}, 2), {silent(host(1), 60000), working(host(30)), working(host(30)),
                                     working(host(30)), handshake(host(30), 900)}),
     false,
     K::Refuse,
     {},
     nullptr},
    {"TheTabletNeverGivesWay",
     plus(with(spread(32, 1), {{0, tablet(host(1), 600000)}}), {handshake(host(40), 900)}),
     false,
     K::Refuse,
     {},
     nullptr},
    {"TheTabletOfTheBusiestHostNeverGivesWay",
     plus(with(spread(32, 4), {{0, tablet(host(1), 600000)}}), {handshake(host(20), 900)}),
     false,
     K::Admit,
     {1},
     nullptr},
    {"OneThatMayBeTheTabletGoesOnTrialWhenNobodyGivesWay",
     plus(spread(32, 1), {handshake(host(40), 900)}),
     true,
     K::Trial,
     {},
     nullptr},
};

class Placings : public ::testing::TestWithParam<PlacingCase> {};

TEST_P(Placings, DecideAsTheTableSays) {
    const PlacingCase& c = GetParam();
    const Decision d = place(placesOf(c.held), &c.held.back(), c.mayBeTablet, KLimits);
    expectDecision(d, c.held, c.kind, c.ended, c.refusal);
    if (c.why) {
        ASSERT_EQ(d.endings.size(), 1u);
        EXPECT_NE(d.endings[0].why.find(c.why), std::string::npos) << d.endings[0].why;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, Placings, ::testing::ValuesIn(KPlacings),
                         [](const auto& info) { return std::string(info.param.name); });

// Eight hosts that send a handshake step now and then hold every handshake
// place, four each: a newcomer from a ninth host always gets one, and
// keeps it whoever of them comes next, as it is never the host holding the
// most. A refusal ends nobody.
TEST(Admission, HostsThatTrickleCannotTakeTheHandshakePlaceOfOneHoldingFewer) {
    std::vector<Held> held = spread(32, 4, handshake("", 2500));
    const Decision in = admit(placesOf(held), host(40), false, false, KLimits);
    ASSERT_EQ(int(in.kind), int(K::Admit));
    ASSERT_EQ(in.endings.size(), 1u);
    held[size_t(static_cast<const Held*>(in.endings[0].session) - held.data())] = handshake(host(40), 100);
    for (int trickler = 1; trickler <= 8; ++trickler) {
        const Decision next = admit(placesOf(held), host(trickler), false, false, KLimits);
        ASSERT_EQ(int(next.kind), int(K::Admit));
        for (const Ending& e : next.endings)
            EXPECT_NE(static_cast<const Held*>(e.session)->host, host(40));
    }

    const std::vector<Held> stuck = spread(32, 4, waitingForServer("", 2500));
    const Decision refused = admit(placesOf(stuck), host(40), false, false, KLimits);
    EXPECT_EQ(int(refused.kind), int(K::Refuse));
    EXPECT_TRUE(refused.endings.empty());
}

// A session whose client's input had reached the computer before the
// tablet's link was lost, silent since.
Held touched(const std::string& from, int64_t silentMs) {
    Held h = silent(from, silentMs);
    h.touched = true;
    return h;
}
// A session that connected after the tablet's link was lost and worked
// workedMs ago.
Held cameSinceTheLoss(Held h) {
    h.sinceTabletLost = true;
    return h;
}

struct RoomCase {
    const char* name;
    std::vector<Held> held;  // the last is the tablet, back on trial
    int gives = -1;          // the index of the session that gives way; -1 none
    bool refused = false;
    const char* why = nullptr;  // a part of the log line of the one that gives way, or null
};

void PrintTo(const RoomCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<RoomCase> roomCases() {
    return {
        // A free place: nothing gives way.
        {"APlaceIsFree", plus(spread(31, 1), {onTrial(host(40))}), -1, false},
        // Of the sessions without work for 10 s that never showed the
        // tablet's hand, the busiest host's goes first, then the one silent
        // longest; however busy a host, its working sessions stay.
        {"TheBusiestHostsSilentSession",
         plus(with(spread(28, 4), {{9, silent(host(3), 10000)}}),
              {silent(host(20), 60000), working(host(21)), working(host(22)), working(host(23)),
               onTrial(host(40))}),
         9, false},
        {"TheSilentLongestAmongEqualHosts",
         with(plus(spread(32, 1), {onTrial(host(40))}),
              {{4, silent(host(5), 12000)}, {7, silent(host(8), 40000)}}),
         7, false, "(40000 ms without work) from 10.0.0.8"},
        // Sessions that came a moment ago and never worked may go too; the
        // log says it never worked, not a silence that suggests it just did.
        {"AFreshSessionThatNeverWorked",
         with(plus(spread(32, 1), {onTrial(host(40))}), {{12, arrived(host(13), 11)}}), 12, false,
         "(never worked in the 11 ms since it came) from 10.0.0.13"},
        // Working, if only for a moment since (the person's tablet 253 ms
        // ago), the person's hand on it once, or the role's protection: none
        // goes.
        {"EveryoneWorkedWithinTheLimit",
         with(plus(spread(32, 4), {onTrial(host(40))}),
              {{0, silent(host(1), 9999)}, {5, silent(host(2), 253)}}),
         -1, true},
        {"TheSilentWereThePersons",
         with(plus(spread(32, 1), {onTrial(host(40))}),
              {{3, touched(host(4), 900000)}, {6, tablet(host(7), 900000)}}),
         -1, true},
        {"OnlyTheOneThatShowedNothingGoes",
         with(plus(spread(32, 1), {onTrial(host(40))}),
              {{3, touched(host(4), 900000)}, {6, silent(host(7), 11000)}}),
         6, false},
        // Every place the tablet left taken since its link was lost, by
        // sessions that worked a moment ago (newcomers ended for want of a
        // place came again and took in their first picture, a viewer read
        // all along, a stranger moved the pointer): one of those goes, the
        // busiest host's first; one without work still goes before any of
        // them.
        {"ASessionThatCameSinceTheLossThoughItWorks",
         with(plus(spread(32, 1), {onTrial(host(40))}), {{2, cameSinceTheLoss(silent(host(3), 40))},
                                                         {20, cameSinceTheLoss(silent(host(21), 900))},
                                                         {21, cameSinceTheLoss(silent(host(20), 10))}}),
         21, false, "connected after the tablet's link was lost (10 ms without work) from 10.0.0.20"},
        {"WithoutWorkBeforeOneThatCameSinceTheLoss",
         with(plus(spread(32, 1), {onTrial(host(40))}),
              {{2, cameSinceTheLoss(silent(host(3), 40))}, {9, silent(host(10), 10500)}}),
         9, false},
        // One that came since the loss stays only when the person had
        // touched its record before (it reclaimed that with its tokens; the
        // server counts nothing sent since the loss as the person's hand).
        {"ReclaimedSinceTheLossByOneThePersonTouchedBeforeStays",
         with(plus(spread(32, 1), {onTrial(host(40))}), {{2, cameSinceTheLoss(touched(host(3), 40))}}), -1,
         true},
    };
}

class RoomForTheTablet : public ::testing::TestWithParam<RoomCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, RoomForTheTablet, ::testing::ValuesIn(roomCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The tablet, back with its tokens on trial while every place is taken,
// takes the place of a session without work that the person had not
// touched, else of one that connected after its link was lost; it ends
// none that works and was there before, nor one of the person's.
TEST_P(RoomForTheTablet, EndsASessionWithoutWorkOrOneThatCameSinceTheLossNeverThePersons) {
    const RoomCase& c = GetParam();
    const Decision room = roomForTablet(placesOf(c.held), host(40), KLimits);
    EXPECT_EQ(room.kind == Decision::Kind::Refuse, c.refused) << room.refusal;
    EXPECT_EQ(endedIndices(room, c.held), c.gives < 0 ? std::vector<int>{} : std::vector<int>{c.gives});
    if (c.gives >= 0) {
        EXPECT_FALSE(room.endings[0].why.empty());
    }
    if (c.why && !room.endings.empty()) {
        EXPECT_NE(room.endings[0].why.find(c.why), std::string::npos) << room.endings[0].why;
    }
}

TEST(Admission, HostKeysAreIPv4AddressesAndIPv6LinkAddressesElseNetworks) {
    struct KeyCase {
        const char* peer;
        const char* link;
        const char* key;
    };
    const KeyCase cases[] = {
        {"127.0.0.1", "", "127.0.0.1"},
        {"192.0.2.7", "02:00:00:00:00:07", "192.0.2.7"},
        {"::ffff:192.0.2.7", "", "192.0.2.7"},
        {"::1", "", "::1"},
        // On the Mac's link: the machine, whatever address of its /64 it takes.
        {"2001:db8:1:2::1", "02:00:00:00:00:0a", "link 02:00:00:00:00:0a"},
        {"2001:db8:1:2:aaaa::77", "02:00:00:00:00:0a", "link 02:00:00:00:00:0a"},
        // Off it: the network.
        {"2001:db8:1:2::1", "", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:bbbb:cccc:dddd:2", "", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "", "2001:db8:1:3::/64"},
        // Every link shares fe80::/64: without a link address, the address.
        {"fe80::1%eth0", "", "fe80::1"},
        {"", "", ""},
        {"not an address", "", ""},
    };
    for (const KeyCase& c : cases)
        EXPECT_EQ(hostKey(QString::fromLatin1(c.peer), c.link), c.key) << c.peer << " " << c.link;
}

}  // namespace
}  // namespace Tavro::Admission
