// The tablet's input through the engine program in its own mode (--vy): each
// test runs again inside a network namespace of its own (the mode starts the
// LAN beacon), with an Xvfb there repeating keys after 225 ms every 30 ms, a
// simulated world and TavroServer with DISPLAY set. A TabletClient sends
// gestures, touch frames, keys and host commands; what the engine posts is
// read back from the world's events.jsonl, and what X delivers from a window
// of the test over the whole screen.
//
// Every check polls what it observes until it agrees or a deadline passes.

#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>
// The fixture brings Xlib's macros (Status, Bool, CursorShape): after Qt's
// and the client's headers.
#include "tests/e2e/InputEngineFixture.h"

namespace Tavro::E2e {
namespace {

using Tavro::testing::TabletClient;

constexpr int KInnerRunMs = 60'000;  // one test inside its own network
constexpr int KFlingMs = 10'000;     // a fling running down

// Gesture kinds and phases as the client sends them.
constexpr uint8_t KScroll = 0, KMagnify = 1, KRotate = 2, KDockSwipe = 3, KSingle = 4;
constexpr uint8_t KBegin = 0, KChange = 1, KEnd = 2, KCancel = 3;
constexpr int32_t KOne = 65536;  // 1.0 in 16.16 fixed point

// Posted event types and fields, as events.jsonl holds them.
constexpr int KKeyDown = 10, KKeyUp = 11, KFlagsChanged = 12, KScrollWheel = 22, KGestureEvent = 29,
              KDockControl = 30;
constexpr int KFieldAutorepeat = 8, KFieldScrollPhase = 99, KFieldMomentum = 123;
constexpr int KNonCoalesced = 0x100;

// One line of events.jsonl.
struct Posted {
    QJsonObject json;

    int type() const { return json["type"].toInt(); }
    int tap() const { return json["tap"].toInt(); }
    int64_t flags() const { return json["flags"].toInteger(); }
    int64_t timestamp() const { return json["timestamp"].toInteger(); }
    int keyCode() const { return json["keyCode"].toInt(); }
    int wheel(int index) const { return json["wheels"].toArray()[index].toInt(); }
    bool has(int field) const { return json["fields"].toObject().contains(QString::number(field)); }
    double field(int field) const { return json["fields"].toObject()[QString::number(field)].toDouble(); }
};

// What one posted event must be: its type, tap, flags and the fields named
// (others may be there too).
struct Expected {
    int type;
    int tap;
    int64_t flags;
    std::vector<std::pair<int, double>> fields;
};

// Empty when the event is what was expected; otherwise what differs.
std::string difference(const Posted& got, const Expected& want) {
    std::string out;
    if (got.type() != want.type) out += " type " + std::to_string(got.type());
    if (got.tap() != want.tap) out += " tap " + std::to_string(got.tap());
    if (got.flags() != want.flags) out += " flags " + std::to_string(got.flags());
    for (const auto& [number, value] : want.fields) {
        if (!got.has(number))
            out += " no field " + std::to_string(number);
        else if (got.field(number) != value)
            out += " field " + std::to_string(number) + " = " + std::to_string(got.field(number)) + ", not " +
                   std::to_string(value);
    }
    return out;
}

// The single-precision numbers whose bit patterns are 1 and 2, and the bit
// patterns of 1.0f and 2.0f, as the dock-swipe fields carry them.
const double KAxisHorizontal = std::ldexp(1.0, -149);
constexpr double KBitsOfOne = 0x3F800000, KBitsOfTwo = 0x40000000;

class InputTablet : public InputEngine {
protected:
    InputTablet() {
        mTablet = true;
        mXvfbArgs = {"-ardelay", "225", "-arinterval", "30"};
    }
    // Outside the test's own network nothing is set up: the test body hands
    // the test over to a run inside it.
    void SetUp() override {
        if (Tavro::testing::inOwnNetwork()) InputEngine::SetUp();
    }

    // A tablet client through the handshake with the tablet's extensions,
    // holding its first update.
    ::testing::AssertionResult connectTablet(TabletClient& client) {
        TabletClient::Update update;
        if (!client.connectTo(uint16_t(mPort)) || !client.handshake(TabletClient::KInitLandscape) ||
            !client.setEncodings(TabletClient::tabletEncodings()) || !client.requestScreen(false) ||
            !client.waitForUpdate(&update))
            return ::testing::AssertionFailure() << "tablet client: " << client.error() << "\n"
                                                 << serverTail();
        return ::testing::AssertionSuccess();
    }

    // The client's presence exchange (a stream presented), which gives the
    // session the tablet's role while nobody holds it; waits until the
    // engine says so.
    ::testing::AssertionResult presentStream(TabletClient& client) {
        constexpr uint8_t KRequestStream = 1, KStateStreaming = 1, KStateArming = 4;
        Tavro::testing::TabletEnvelope offer, arming;
        if (!envelope(client, TabletClient::KPresenceOffer, &offer) ||
            !client.sendProposal(offer.u64(0), 2, KRequestStream) ||
            !client.waitForPresenceState(KStateArming, &arming) ||
            !client.sendStreamPresented(offer.u64(0), 2, arming.u64(24)) ||
            !client.waitForPresenceState(KStateStreaming))
            return ::testing::AssertionFailure() << "presence: " << client.error() << "\n" << serverTail();
        if (!pollUntil(
                [&] { return mServer.log().find("the tablet's role goes to session") != std::string::npos; },
                KArriveMs))
            return ::testing::AssertionFailure() << "the role went to nobody\n" << serverTail();
        return ::testing::AssertionSuccess();
    }

    // The first envelope of kind the client has read (its first update may
    // have come after it) or reads next.
    static ::testing::AssertionResult envelope(TabletClient& client, uint8_t kind,
                                               Tavro::testing::TabletEnvelope* out) {
        for (const Tavro::testing::TabletEnvelope& e : client.envelopes()) {
            if (e.kind != kind) continue;
            *out = e;
            return ::testing::AssertionSuccess();
        }
        if (client.waitForEnvelope(kind, out, 100)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no envelope of kind " << int(kind) << ": " << client.error();
    }

    // Every event the engine has posted, in order.
    std::vector<Posted> posted() const {
        std::vector<Posted> out;
        std::ifstream in(worldFile("events.jsonl"));
        std::string line;
        while (std::getline(in, line)) {
            const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
            // A line still being written has no end yet; it is read next time.
            if (!document.isObject() || in.eof()) break;
            out.push_back(Posted{document.object()});
        }
        return out;
    }
    // The events posted from index from on, once there are at least count of
    // them (or the deadline passed).
    std::vector<Posted> postedSince(size_t from, size_t count, int timeoutMs = KArriveMs) const {
        std::vector<Posted> all;
        pollUntil(
            [&] {
                all = posted();
                return all.size() >= from + count;
            },
            timeoutMs);
        return std::vector<Posted>(all.begin() + long(std::min(from, all.size())), all.end());
    }

    // Compares the events posted from index from on with the table.
    void expectPosted(size_t from, const std::vector<Expected>& table, const std::string& what) {
        const std::vector<Posted> got = postedSince(from, table.size());
        ASSERT_EQ(got.size(), table.size()) << what << "\nserver:\n" << serverTail();
        for (size_t i = 0; i < table.size(); ++i) {
            const std::string wrong = difference(got[i], table[i]);
            EXPECT_TRUE(wrong.empty())
                << what << ", event " << i << ":" << wrong << "\n"
                << QJsonDocument(got[i].json).toJson(QJsonDocument::Compact).toStdString();
        }
    }

    // Window events until their number reaches count or the deadline passes.
    std::vector<std::string> windowEvents(size_t count, int timeoutMs = KArriveMs) {
        std::vector<std::string> got;
        pollUntil(
            [&] {
                for (auto& e : drainWindowEvents())
                    got.push_back(e);
                return got.size() >= count;
            },
            timeoutMs);
        return got;
    }
};

#define RUN_IN_OWN_NETWORK() \
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(KInnerRunMs)

std::vector<std::string> clicks(int button, int count) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        out.push_back("press " + std::to_string(button));
        out.push_back("release " + std::to_string(button));
    }
    return out;
}

// Scroll gestures reach X as wheel clicks, one per 30 pixels: down the page
// (dy > 0) as button 4, leftwards (dx < 0) as button 7. Steps aged 200 ms
// end well after their last movement, so no fling follows them. A flick
// (movements 16 ms apart by their ages, the end right after them) runs on as
// momentum, whose pixels click on X too, until its end is posted.
TEST_F(InputTablet, ScrollGesturesReachAnXWindowAsWheelClicks) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));

    size_t mark = posted().size();
    ASSERT_TRUE(client.gestures(
        {{KScroll, KBegin, 0, 0, 0, 200}, {KScroll, KChange, 0, 90, 0, 200}, {KScroll, KEnd, 0, 0, 0, 0}}));
    EXPECT_EQ(windowEvents(6), clicks(4, 3)) << "90 pixels down\nserver:\n" << serverTail();
    ASSERT_TRUE(client.gestures(
        {{KScroll, KBegin, 0, 0, 0, 200}, {KScroll, KChange, -60, 0, 0, 200}, {KScroll, KEnd, 0, 0, 0, 0}}));
    EXPECT_EQ(windowEvents(4), clicks(7, 2)) << "60 pixels left\nserver:\n" << serverTail();
    // Began, changed and ended twice, and nothing in momentum.
    const std::vector<Posted> steps = postedSince(mark, 6);
    ASSERT_EQ(steps.size(), 6u);
    const int phases[6] = {1, 2, 4, 1, 2, 4};
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].type(), KScrollWheel) << "step " << i;
        EXPECT_EQ(steps[i].field(KFieldScrollPhase), phases[i]) << "step " << i;
        EXPECT_EQ(steps[i].field(KFieldMomentum), 0) << "step " << i;
        EXPECT_EQ(steps[i].flags(), KNonCoalesced) << "step " << i;
    }
    EXPECT_EQ(steps[1].wheel(0), 90);
    EXPECT_EQ(steps[4].wheel(1), -60);

    mark = posted().size();
    ASSERT_TRUE(client.gestures({{KScroll, KBegin, 0, 0, 0, 64},
                                 {KScroll, KChange, 0, 8, 0, 48},
                                 {KScroll, KChange, 0, 8, 0, 32},
                                 {KScroll, KChange, 0, 8, 0, 16},
                                 {KScroll, KEnd, 0, 0, 0, 16}}));
    std::vector<Posted> flick;
    const bool ended = pollUntil(
        [&] {
            flick = postedSince(mark, 0, 0);
            return std::any_of(flick.begin(), flick.end(), [](const Posted& e) {
                return e.type() == KScrollWheel && e.field(KFieldMomentum) == 3;
            });
        },
        KFlingMs);
    ASSERT_TRUE(ended) << "no momentum end among " << flick.size() << " events\nserver:\n" << serverTail();
    int pixels = 0, momentum = 0;
    for (const Posted& e : flick) {
        if (e.type() != KScrollWheel) continue;
        pixels += e.wheel(0);
        EXPECT_EQ(e.wheel(1), 0);
        if (e.field(KFieldMomentum) != 0) ++momentum;
    }
    EXPECT_GT(momentum, 2) << "momentum begin, continues and end";
    EXPECT_GT(pixels, 24) << "the momentum carried the flick on";
    const std::vector<std::string> got = windowEvents(size_t(pixels / 30) * 2, KArriveMs);
    EXPECT_EQ(got, clicks(4, pixels / 30)) << pixels << " pixels down, flick and momentum";
}

// Magnify, rotate, the single gesture event and a dock swipe reach the
// recorded events with their fields. A scroll and a magnify that a change
// opens, with no begin, are recorded as a begin, the change and the end.
// The swipe's end is posted again 200 ms and 500 ms later (no gesture
// begins in between).
TEST_F(InputTablet, GesturesAreRecordedWithTheirFields) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    const size_t mark = posted().size();
    ASSERT_TRUE(client.gestures({
        {KScroll, KChange, 0, 2},  // too slow to fling
        {KScroll, KEnd, 0, 0},
        {KMagnify, KChange, KOne / 4, 0},
        {KMagnify, KEnd, 0, 0},
        {KMagnify, KBegin, 0, 0},
        {KMagnify, KChange, KOne / 2, 0},
        {KMagnify, KEnd, 0, 0},
        {KRotate, KBegin, 0, 0},
        {KRotate, KChange, KOne, 0},
        {KRotate, KEnd, 0, 0},
        {KSingle, KBegin, 0, 0},
        {KSingle, KEnd, 0, 0},
        {KDockSwipe, KBegin, -KOne, 0},
        {KDockSwipe, KChange, -KOne, 0},
        {KDockSwipe, KChange, 0, KOne},  // along the other axis: ignored
        {KDockSwipe, KEnd, 0, 0},
    }));
    auto swipe = [](int phase, double progress, double bits) {
        Expected b{KDockControl,
                   1,
                   KNonCoalesced,
                   {{55, 30},
                    {110, 23},
                    {132, phase},
                    {134, phase},
                    {124, progress},
                    {135, bits},
                    {41, 33231},
                    {119, KAxisHorizontal},
                    {139, KAxisHorizontal},
                    {123, 1},
                    {165, 1},
                    {136, 0}}};
        if (phase == 4) b.fields.insert(b.fields.end(), {{129, 100}, {130, 0}});
        return b;
    };
    const Expected companion{KGestureEvent, 1, KNonCoalesced, {{55, 29}, {41, 33231}}};
    expectPosted(mark,
                 {
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 1}}},
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 2}}},
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 4}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 1}, {113, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 2}, {113, 0.25}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 4}, {113, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 1}, {113, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 2}, {113, 0.5}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 4}, {113, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 5}, {132, 1}, {114, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 5}, {132, 2}, {114, -1}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 5}, {132, 4}, {114, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 18}, {132, 1}, {113, 0}}},
                     swipe(1, 1.0, KBitsOfOne),
                     companion,
                     swipe(2, 2.0, KBitsOfTwo),
                     companion,
                     swipe(4, 2.0, KBitsOfTwo),
                     companion,
                     swipe(4, 2.0, KBitsOfTwo),  // 200 ms later
                     companion,
                     swipe(4, 2.0, KBitsOfTwo),  // 500 ms later
                     companion,
                 },
                 "magnify, rotate, single event and dock swipe");
}

// The session that owns the gestures ends them with a touch frame holding an
// ended contact (a moved contact ends nothing): the scroll is cancelled and
// the magnify ended; a later change that zooms begins a magnify of its own.
TEST_F(InputTablet, ATouchFrameWithAnEndedContactEndsTheGestures) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    const size_t mark = posted().size();
    ASSERT_TRUE(
        client.gestures({{KScroll, KBegin, 0, 0}, {KScroll, KChange, 0, 30}, {KMagnify, KBegin, 0, 0}}));
    ASSERT_TRUE(client.touchPoints({{1, 1, 400, 300}}));  // moved
    ASSERT_TRUE(client.gesture(KMagnify, KChange, KOne, 0));
    ASSERT_TRUE(client.touchPoints({{1, 2, 400, 300}}));  // up
    ASSERT_TRUE(client.gesture(KMagnify, KChange, KOne, 0));
    ASSERT_TRUE(client.gesture(KSingle, KBegin, 0, 0));  // marks the end of the steps
    expectPosted(mark,
                 {
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 1}}},
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 2}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 1}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 2}, {113, 1.0}}},
                     {KScrollWheel, 0, KNonCoalesced, {{KFieldScrollPhase, 8}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 4}, {113, 0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 1}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 8}, {132, 2}, {113, 1.0}}},
                     {KGestureEvent, 0, KNonCoalesced, {{110, 18}, {132, 1}}},
                 },
                 "gestures ended by a touch frame");
}

// Deltas at the ends of the 32-bit range, with scrolling inverted on both
// axes: the inverse of INT32_MIN saturates to INT32_MAX, so the scroll is
// posted as INT32_MAX pixels down and right, and a dock swipe of INT32_MIN
// progresses by INT32_MAX / 65536. X gets a bounded number of wheel clicks
// for the huge scroll, and the engine (a sanitizer build too) goes on.
TEST_F(InputTablet, DeltasAtTheInt32EdgesSaturate) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine({"--reverse-scroll", "vh"}));
    ASSERT_NO_FATAL_FAILURE(openWindow());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    constexpr int32_t KMin = INT32_MIN, KMax = INT32_MAX;
    const double swiped = double(KMax) / KOne;
    const size_t mark = posted().size();
    ASSERT_TRUE(client.gestures({{KScroll, KBegin, 0, 0, 0, 200},
                                 {KScroll, KChange, KMin, KMin, 0, 200},
                                 {KScroll, KEnd, 0, 0, 0, 0},
                                 {KDockSwipe, KBegin, KMin, 0},
                                 {KDockSwipe, KCancel, 0, 0}}));
    const std::vector<Posted> got = postedSince(mark, 5);
    ASSERT_GE(got.size(), 5u) << serverTail();
    EXPECT_EQ(got[1].type(), KScrollWheel);
    EXPECT_EQ(got[1].wheel(0), KMax) << "vertical";
    EXPECT_EQ(got[1].wheel(1), KMax) << "horizontal";
    EXPECT_EQ(got[3].type(), KDockControl);
    EXPECT_EQ(got[3].field(124), swiped) << "swipe progress";
    std::vector<std::string> wanted = clicks(4, 64);
    const std::vector<std::string> right = clicks(6, 64);
    wanted.insert(wanted.end(), right.begin(), right.end());
    EXPECT_EQ(windowEvents(wanted.size()), wanted) << "wheel clicks down, then right\nserver:\n"
                                                   << serverTail();
    ASSERT_TRUE(mServer.running()) << serverTail();
    ASSERT_TRUE(client.requestScreen(false));
    TabletClient::Update update;
    EXPECT_TRUE(client.waitForUpdate(&update)) << "the session goes on: " << client.error();
    EXPECT_EQ(mServer.log().find("runtime error"), std::string::npos) << serverTail();
}

// A stranger's scroll begins shut the tablet's gestures and touches out
// neither when one begin, with nothing moved, is left standing nor when one
// comes every 200 ms: the tablet's session holds the tablet's role (its
// presence exchange was accepted), and its scrolls take the stream from the
// stranger. Each of the tablet's five scrolls of 90 pixels reaches X as three
// wheel clicks, and its touch frame with a lifted contact ends its own scroll
// (posted as cancelled right after its change). Nor do the stranger's begins
// cut the momentum of the tablet's flick short.
TEST_F(InputTablet, AStrangersGestureBeginsShutTheTabletOutOfNothing) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    TabletClient tablet, stranger;
    ASSERT_TRUE(connectTablet(tablet));
    ASSERT_TRUE(presentStream(tablet));
    ASSERT_TRUE(connectTablet(stranger));
    constexpr int KScrolls = 5;
    const auto scrollsAndTouch = [&](const std::string& what) {
        for (int i = 0; i < KScrolls; ++i)
            ASSERT_TRUE(tablet.gestures({{KScroll, KBegin, 0, 0, 0, 200},
                                         {KScroll, KChange, 0, 90, 0, 200},
                                         {KScroll, KEnd, 0, 0, 0, 0}}));
        EXPECT_EQ(windowEvents(size_t(6 * KScrolls)), clicks(4, 3 * KScrolls)) << what << "\nserver:\n"
                                                                               << serverTail();
        const size_t mark = posted().size();
        ASSERT_TRUE(tablet.gestures({{KScroll, KBegin, 0, 0, 0, 200}, {KScroll, KChange, 0, 12, 0, 200}}));
        ASSERT_TRUE(tablet.touchPoints({{1, 0, 400, 300}}));
        ASSERT_TRUE(tablet.touchPoints({{1, 2, 400, 300}}));  // lifted
        std::vector<Posted> after;
        const bool cancelled = pollUntil(
            [&] {
                after = postedSince(mark, 0, 0);
                for (size_t i = 0; i + 1 < after.size(); ++i)
                    if (after[i].type() == KScrollWheel && after[i].wheel(0) == 12)
                        return after[i + 1].type() == KScrollWheel &&
                               after[i + 1].field(KFieldScrollPhase) == 8;
                return false;
            },
            KArriveMs);
        EXPECT_TRUE(cancelled) << what << ": the touch did not end the tablet's scroll among " << after.size()
                               << " events\nserver:\n"
                               << serverTail();
    };

    ASSERT_TRUE(stranger.gesture(KScroll, KBegin, 0, 0));
    ASSERT_NO_FATAL_FAILURE(scrollsAndTouch("after the stranger's lone begin"));

    std::atomic<bool> beginning{true};
    std::atomic<int> begins{0};
    std::thread beginner([&] {
        while (beginning && stranger.gesture(KScroll, KBegin, 0, 0)) {
            ++begins;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    ASSERT_TRUE(pollUntil([&] { return begins >= 2; }, KArriveMs));
    scrollsAndTouch("while the stranger begins every 200 ms");
    // A flick at 500 pixels a second runs on as momentum for some 1.6 s: the
    // stranger's begins do not cut it short.
    const size_t mark = posted().size();
    const bool flicked = tablet.gestures({{KScroll, KBegin, 0, 0, 0, 64},
                                          {KScroll, KChange, 0, 8, 0, 48},
                                          {KScroll, KChange, 0, 8, 0, 32},
                                          {KScroll, KChange, 0, 8, 0, 16},
                                          {KScroll, KEnd, 0, 0, 0, 16}});
    std::vector<Posted> flick;
    const auto momentum = [&](int phase) {
        return std::find_if(flick.begin(), flick.end(), [phase](const Posted& e) {
            return e.type() == KScrollWheel && e.field(KFieldMomentum) == phase;
        });
    };
    pollUntil(
        [&] {
            flick = postedSince(mark, 0, 0);
            return momentum(3) != flick.end();
        },
        KFlingMs);
    beginning = false;
    beginner.join();
    ASSERT_TRUE(flicked);
    ASSERT_NE(momentum(1), flick.end()) << "no momentum\nserver:\n" << serverTail();
    ASSERT_NE(momentum(3), flick.end()) << "no momentum end\nserver:\n" << serverTail();
    EXPECT_GT((momentum(3)->timestamp() - momentum(1)->timestamp()) / 1'000'000, 1000)
        << "the tablet's momentum was cut short\nserver:\n"
        << serverTail();
}

// An X client of the test's own that has the keyboard focus and reads the
// keymap every 20 ms without pause, as a client that keeps reading only
// part of it does: a character that needs a spare keycode another carried
// waits up to 5 s for it to have read that one's last key.
class SlowKeymapReader {
public:
    SlowKeymapReader(const std::string& display, int width, int height)
        : mDisplay(XOpenDisplay(display.c_str())) {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = StructureNotifyMask;
        window = XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), 0, 0, unsigned(width), unsigned(height),
                               0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(mDisplay, window);
        for (XEvent event{}; event.type != MapNotify;)
            XNextEvent(mDisplay, &event);
        XSetInputFocus(mDisplay, window, RevertToParent, CurrentTime);
        XSync(mDisplay, False);
        mThread = std::thread([this] {
            while (mReading) {
                int perCode = 0;
                if (KeySym* map = XGetKeyboardMapping(mDisplay, 8, 248, &perCode)) XFree(map);
                while (XPending(mDisplay) > 0) {
                    XEvent event;
                    XNextEvent(mDisplay, &event);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    ~SlowKeymapReader() {
        mReading = false;
        mThread.join();
        XCloseDisplay(mDisplay);
    }
    Window window = 0;

private:
    Display* mDisplay;
    std::atomic<bool> mReading{true};
    std::thread mThread;
};

// The person's keys go through at once while another session's characters
// wait for their keycodes: the focused client reads the keymap without
// pause, a stranger types 30 characters without keys at once (the first 19
// take unbound spare keycodes, each after them waits for the client), and
// the person's 'a', pressed every 250 ms from its own session, reaches the
// window within 100 ms each time, while the stranger's characters are still
// waiting.
TEST_F(InputTablet, ThePersonsKeysGoThroughWhileAStrangersCharactersWait) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    SlowKeymapReader reader(mX->name(), mScreenWidth, mScreenHeight);
    XSelectInput(mDisplay, reader.window, KeyPressMask);
    XSync(mDisplay, False);
    const KeyCode aCode = XKeysymToKeycode(mDisplay, 'a');
    int strangers = 0;
    // Reads the window's key presses until one of 'a' arrives (counting the
    // stranger's on the way) or timeoutMs passes; when it arrived.
    const auto awaitA = [&](int timeoutMs) {
        std::chrono::steady_clock::time_point at{};
        pollUntil(
            [&] {
                while (at == std::chrono::steady_clock::time_point{} && XPending(mDisplay) > 0) {
                    XEvent event;
                    XNextEvent(mDisplay, &event);
                    if (event.type != KeyPress) continue;
                    if (event.xkey.keycode == aCode)
                        at = std::chrono::steady_clock::now();
                    else
                        ++strangers;
                }
                return at != std::chrono::steady_clock::time_point{};
            },
            timeoutMs);
        return at;
    };
    TabletClient person, stranger;
    ASSERT_TRUE(connectTablet(person));
    ASSERT_TRUE(connectTablet(stranger));

    constexpr int KCharacters = 30, KSpare = 19, KPresses = 8;
    for (uint32_t i = 0; i < KCharacters; ++i)
        ASSERT_TRUE(stranger.keyEvent(1, 0x1005000 + i) && stranger.keyEvent(0, 0x1005000 + i));
    ASSERT_TRUE(pollUntil(
        [&] {
            awaitA(0);
            return strangers >= KSpare;
        },
        KArriveMs))
        << strangers << " of the stranger's characters arrived\nserver:\n"
        << serverTail();
    for (int i = 0; i < KPresses; ++i) {
        const auto pressed = std::chrono::steady_clock::now();
        ASSERT_TRUE(person.keyEvent(1, 'a') && person.keyEvent(0, 'a'));
        const auto at = awaitA(KArriveMs);
        ASSERT_NE(at, std::chrono::steady_clock::time_point{}) << "press " << i << " never arrived\nserver:\n"
                                                               << serverTail();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(at - pressed).count();
        EXPECT_LT(waited, 100) << "press " << i << " with " << strangers
                               << " of the stranger's characters in";
        std::this_thread::sleep_until(pressed + std::chrono::milliseconds(250));
    }
    EXPECT_LT(strangers, KCharacters) << "the stranger's characters were all in before the person's keys";
}

// The client that clocks its own repeats is told X's repeat timing, 225 ms
// and 30 ms, as delay + interval x 65536. A key held by a client that leaves
// the repeating to the host repeats through the engine's repeat thread only:
// each press X delivers is the first press or a recorded autorepeat (X's own
// repeat is off for the held key).
TEST_F(InputTablet, KeyRepeatTimingIsAnnouncedAndHeldKeysRepeatOnlyThroughTheRepeatThread) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    Tavro::testing::TabletEnvelope timing;
    ASSERT_TRUE(envelope(client, TabletClient::KKeyRepeatTiming, &timing));
    EXPECT_EQ(timing.u32(0), 225u + 30u * 65536u);

    // Without the age-stamped repeat switches the host repeats held keys.
    std::vector<int32_t> hostRepeat = TabletClient::tabletEncodings();
    std::erase_if(hostRepeat, [](int32_t e) {
        return e == TabletClient::KAgeStampedRepeatA || e == TabletClient::KAgeStampedRepeatB;
    });
    ASSERT_TRUE(client.setEncodings(hostRepeat));
    constexpr int KKeyR = 15;  // the virtual key code of r
    const size_t mark = posted().size();
    ASSERT_TRUE(client.keyEvent(1, 'r'));
    auto autorepeats = [&](const std::vector<Posted>& events) {
        return std::count_if(events.begin(), events.end(), [](const Posted& e) {
            return e.type() == KKeyDown && e.keyCode() == KKeyR && e.field(KFieldAutorepeat) == 1;
        });
    };
    std::vector<Posted> events;
    ASSERT_TRUE(pollUntil(
        [&] {
            events = postedSince(mark, 0, 0);
            return autorepeats(events) >= 3;
        },
        KArriveMs))
        << autorepeats(events) << " autorepeats\nserver:\n"
        << serverTail();
    ASSERT_TRUE(client.keyEvent(0, 'r'));
    ASSERT_TRUE(pollUntil(
        [&] {
            events = postedSince(mark, 0, 0);
            return !events.empty() && events.back().type() == KKeyUp;
        },
        KArriveMs))
        << "the release was not posted\nserver:\n"
        << serverTail();
    // The release stops the repeat: the count is final.
    const long repeats = autorepeats(events);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().type(), KKeyDown);
    EXPECT_EQ(events.front().field(KFieldAutorepeat), 0);
    EXPECT_EQ(long(events.size()), repeats + 2) << "the press, the autorepeats and the release";
    const auto firstRepeat = std::find_if(events.begin() + 1, events.end(),
                                          [](const Posted& e) { return e.field(KFieldAutorepeat) == 1; });
    ASSERT_NE(firstRepeat, events.end());
    EXPECT_GE(firstRepeat->timestamp() - events.front().timestamp(), 225'000'000) << "the repeat delay";

    // X shows each autorepeat as a release and a press; then the release.
    std::vector<std::string> want;
    for (long i = 0; i <= repeats; ++i)
        want.insert(want.end(), {"key r", "unkey r"});
    std::vector<std::string> got = windowEvents(want.size());
    XSync(mDisplay, False);
    for (auto& e : drainWindowEvents())
        got.push_back(e);
    EXPECT_EQ(got, want) << repeats << " recorded autorepeats";
}

// The Dictation host command presses the configured shortcut, here Control
// with the key of d: it reaches X and the recorded events, and the system
// log says so. The client is told the host runs Dictation.
TEST_F(InputTablet, DictationHostCommandPressesTheShortcut) {
    RUN_IN_OWN_NETWORK();
    std::ofstream(worldFile("system.json")) << R"({"preferences": {"com.apple.symbolichotkeys": {
        "AppleSymbolicHotKeys": {"164": {"enabled": true,
            "value": {"type": "standard", "parameters": [65535, 2, 262144]}}}}}})";
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ASSERT_NO_FATAL_FAILURE(openWindow());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    Tavro::testing::TabletEnvelope capabilities;
    ASSERT_TRUE(envelope(client, TabletClient::KHostCapabilities, &capabilities));
    EXPECT_EQ(capabilities.u32(0), 1u);

    const size_t mark = posted().size();
    ASSERT_TRUE(client.sendHostCommand(1));
    constexpr int64_t KControl = 0x40000;
    std::vector<Posted> events = postedSince(mark, 4);
    ASSERT_EQ(events.size(), 4u) << serverTail();
    const std::pair<int, int64_t> want[4] = {
        {KFlagsChanged, KControl}, {KKeyDown, KControl}, {KKeyUp, KControl}, {KFlagsChanged, 0}};
    const int codes[4] = {59, 2, 2, 59};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events[i].type(), want[i].first) << "event " << i;
        EXPECT_EQ(events[i].flags(), want[i].second) << "event " << i;
        EXPECT_EQ(events[i].keyCode(), codes[i]) << "event " << i;
    }
    expectWindowEvents({"key Control_L", "key d", "unkey d", "unkey Control_L"}, "the Dictation shortcut");
    std::string log;
    EXPECT_TRUE(pollUntil(
        [&] {
            std::ifstream in(worldFile("system.log"));
            log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return log.find("VY_HOST_COMMAND invoked Dictation key=2 flags=262144\n") != std::string::npos;
        },
        KArriveMs))
        << "system log:\n"
        << log;
}

// The tablet's own client, which lists the extensions, reads and writes cut
// text in UTF-8 both ways, characters outside Latin-1 included.
TEST_F(InputTablet, CutTextIsUtf8BothWays) {
    RUN_IN_OWN_NETWORK();
    ASSERT_NO_FATAL_FAILURE(startEngine());
    TabletClient client;
    ASSERT_TRUE(connectTablet(client));
    ChildProcess* owner = copyOnX("caf\xc3\xa9 \xe2\x82\xac", "cafe");
    TabletClient::ServerMessage message;
    bool cut = false;
    for (int i = 0; i < 200 && !cut && client.readMessage(&message); ++i)
        cut = message.type == 3;
    ASSERT_TRUE(cut) << "no cut text: " << client.error() << "\nserver:\n" << serverTail();
    EXPECT_EQ(hexOf(message.cutText), hexOf("caf\xc3\xa9 \xe2\x82\xac"));
    owner->terminate();

    ASSERT_TRUE(client.cutText("na\xc3\xafve \xe2\x82\xac"));
    std::string got;
    EXPECT_TRUE(pollUntil(
        [&] {
            got = clipboard();
            return got == "na\xc3\xafve \xe2\x82\xac";
        },
        KArriveMs))
        << "xclip reads \"" << got << "\"\nserver:\n"
        << serverTail();
}

}  // namespace
}  // namespace Tavro::E2e
