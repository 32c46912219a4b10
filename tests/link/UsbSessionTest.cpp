// The USB session framing and session manager, driven from the tablet's side
// of an in-memory pipe with a test clock.

#include "engine/link/UsbDiag.h"
#include "engine/link/UsbSession.h"
#include "engine/link/UsbSessionManager.h"
#include "tests/support/FakeUsbPipe.h"

#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono;

// Each reply type is its request with the top bit set: Hello 0x01 is answered by 0x81, Ping 0x03
// by 0x83. Data, Goodbye and Error have no reply type here.
constexpr uint8_t KHello = 0x01, KHelloAck = 0x81, KData = 0x02, KPing = 0x03, KPong = 0x83, KGoodbye = 0x04,
                  KError = 0xFF;
// Its eight bytes all differ, so an id written in the wrong byte order or cut short cannot compare
// equal. On the wire it starts with 0x88 and ends with 0x11.
constexpr uint64_t KSid = 0x1122334455667788ull;

// Low byte first, whatever the byte order of the machine running the test: 77 becomes 4D followed
// by seven zeros.
Bytes le64Bytes(uint64_t v) {
    Bytes b(8);
    for (int i = 0; i < 8; ++i)
        b[i] = uint8_t(v >> (8 * i));
    return b;
}

// The host's Hello or HelloAck, spelled out byte by byte.
Bytes hostHello(uint8_t type, uint64_t sessionId) {
    // Twelve header bytes (magic, type, three zeros, a little-endian length of 15), then seven
    // fixed payload bytes and the eight of the id, which make up the 15. Because the bytes are
    // literal, a mistake shared by a frame builder and the manager would still show here.
    Bytes b = {'T', 'V', 'R', '2', type, 0, 0, 0, 15, 0, 0, 0, 3, 0, 3, 0, 0, 0, 2};
    const Bytes id = le64Bytes(sessionId);
    b.insert(b.end(), id.begin(), id.end());
    return b;
}

// Glues frames together so that one inject() hands them to the manager as a single read. Several
// tests depend on frames arriving in the same read.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Never carries a session prefix, even while a prefixed session is open. The id here is only the
// proposal inside the body, and leaving it out makes the host acknowledge id 0.
Bytes tabletHello(uint32_t caps, std::optional<uint64_t> id = std::nullopt,
                  std::optional<size_t> len = std::nullopt) {
    return tabletFrame(KHello, tabletHelloBody(caps, id, len));
}

// Wires a manager to a fake pipe and a hand-moved clock. A test injects tablet bytes, then looks
// at what the host wrote, what the link received and which callbacks ran. Time passes only through
// advance(), and timeouts are judged only when the test calls keepAliveTick(), so no test has to
// sleep.
class UsbSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The level is global to the process, and tests here set it to 0, 2 or 3. Exact log
        // comparisons need it back at 1 first.
        UsbLog::GLevel = 1;
        pipe = std::make_shared<FakeUsbPipe>();
        // The clock reads a member of this fixture, so the manager must not ask for the time after
        // the fixture is gone. clockNs is declared before the manager and therefore destroyed
        // after it.
        manager = std::make_shared<UsbSessionManager>(
            pipe, [this] { return steady_clock::time_point(nanoseconds(clockNs.load())); });
        // The manager calls this for each session it opens. The fixture keeps ownership and hands
        // back a bare pointer, so an ended session's link stays in the vector and can still be
        // inspected as link(0) after link(1) has taken over.
        manager->setLinkFactory(
            [this](std::shared_ptr<UsbSessionManager> m, std::shared_ptr<UsbSessionSlot> s) {
                links.push_back(std::make_unique<FakeSessionEndpoint>(std::move(m), std::move(s)));
                return links.back().get();
            });
        // These lists hold bare pointers for comparing identity and order. They must not be
        // dereferenced once links has been cleared.
        manager->setOnSessionOpened([this](UsbSessionEndpoint* l) { opened.push_back(l); });
        manager->setOnSessionClosed([this](UsbSessionEndpoint* l) { closed.push_back(l); });
        manager->setOnPipeClosed([this] { ++pipeClosedCalls; });
    }
    void TearDown() override { UsbLog::GLevel = 1; }

    // Starts the manager and takes the host Hello.
    void start() {
        // Taking the Hello here empties the pipe's record, so a later takeWritten() shows only
        // what the test itself caused. A failed ASSERT leaves this helper but not the test that
        // called it.
        ASSERT_TRUE(manager->start());
        ASSERT_EQ(hostHello(KHello, 0), pipe->takeWritten());
    }
    // Opens a session and takes the HelloAck.
    void open(uint32_t caps, std::optional<uint64_t> id = std::nullopt) {
        // A proposal without an id is acknowledged with id 0. State 2 is an open session; the
        // tests expect 0 when there is none.
        pipe->inject(tabletHello(caps, id));
        ASSERT_EQ(hostHello(KHelloAck, id.value_or(0)), pipe->takeWritten());
        ASSERT_EQ(2, manager->sessionState());
    }
    // Takes the output as takeWritten() does, so a second call sees only newer frames. Use it when
    // the number or type of frames matters more than the exact bytes.
    std::vector<TabletFrame> written() { return parseHostFrames(pipe->takeWritten()); }
    // Moves the clock and nothing else; without a following keepAliveTick() no timeout or Ping
    // comes of it.
    void advance(int64_t ns) { clockNs += ns; }
    // at() throws when the session was never opened, so a wrong index fails the test instead of
    // reading past the vector.
    FakeSessionEndpoint* link(size_t i) { return links.at(i).get(); }

    // Atomic because the clock function may be called from a thread other than the one that
    // advances it. It starts at one second rather than zero, which shows up in the time carried by
    // Pings.
    std::atomic<int64_t> clockNs{1000000000};
    std::shared_ptr<FakeUsbPipe> pipe;
    std::shared_ptr<UsbSessionManager> manager;
    // Declared after the manager so that the links detach before it goes.
    std::vector<std::unique_ptr<FakeSessionEndpoint>> links;
    // Both keep the order of the callbacks, so comparing a whole vector also proves that no
    // callback came twice.
    std::vector<UsbSessionEndpoint*> opened, closed;
    int pipeClosedCalls = 0;
};

// The good start is checked on the fixture's manager; each failure then gets a pipe and a manager
// of its own, so no state carries over from one case to the next.
TEST_F(UsbSessionTest, StartSendsTheHostHelloAndReportsFailures) {
    ::testing::internal::CaptureStdout();
    // The waiting line is printed inside start(), so the capture has to begin before this call.
    start();
    EXPECT_TRUE(pipe->started());
    EXPECT_EQ("[usb] waiting for a client session\n", ::testing::internal::GetCapturedStdout());

    // With startOk false the pipe itself refuses to start and the write mode plays no part. With
    // it true, the pipe starts and the Hello write is what goes wrong.
    struct FailCase {
        bool startOk;
        FakeUsbPipe::WriteMode mode;
        const char* error;
    };
    // A short write gives the same error as a failed one: a Hello sent in part is no announcement.
    const FailCase cases[] = {
        {false, FakeUsbPipe::WriteMode::Whole, "[usb] error: could not start the USB pipe\n"},
        {true, FakeUsbPipe::WriteMode::Short,
         "[usb] error: could not announce the new USB host generation\n"},
        {true, FakeUsbPipe::WriteMode::Fail, "[usb] error: could not announce the new USB host generation\n"},
    };
    for (const FailCase& c : cases) {
        auto p = std::make_shared<FakeUsbPipe>();
        p->setStartResult(c.startOk);
        p->setWriteMode(c.mode);
        auto m = std::make_shared<UsbSessionManager>(p);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(m->start());
        EXPECT_EQ(c.error, ::testing::internal::GetCapturedStderr());
    }
    // A null pipe is reported like one that will not start, and start() returns false instead of
    // crashing.
    auto none = std::make_shared<UsbSessionManager>(nullptr);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(none->start());
    EXPECT_EQ("[usb] error: could not start the USB pipe\n", ::testing::internal::GetCapturedStderr());
}

// One Hello, cut or padded to length bytes, and what must follow from it. When opens is false the
// test stops early, so ackId and prefixed are then not looked at.
struct HelloCase {
    const char* name;
    uint32_t caps;
    size_t length;  // Hello payload bytes
    bool opens;
    uint64_t ackId;  // session id echoed in the HelloAck
    bool prefixed;   // later frames carry the session id
};

// Only a complete Hello (15 bytes) with caps bit 1 turns the prefix on.
const HelloCase KHelloCases[] = {
    {"Short5IsMalformed", 3, 5, false, 0, false},
    {"Six", 3, 6, true, 0, false},
    {"Fourteen", 3, 14, true, 0, false},
    {"FullWithoutPrefixBit", 1, 15, true, KSid, false},
    {"FullWithPrefixBit", 2, 15, true, KSid, true},
    {"FullWithBothBits", 3, 15, true, KSid, true},
    {"LongerThanFull", 3, 40, true, KSid, true},
};

class UsbHello : public UsbSessionTest, public ::testing::WithParamInterface<HelloCase> {};

// The prefix is checked in four places: on Data and Ping coming in, and on Pong and Data going
// out. A prefix applied in one direction only would fail.
TEST_P(UsbHello, OpensWithTheProposalAndAppliesThePrefixBothWays) {
    const HelloCase& c = GetParam();
    start();
    // KSid is proposed in each case, but a body shorter than 15 bytes cannot hold all of it. That
    // is why the 14-byte case expects an acknowledgement with id 0 although an id was asked for.
    Bytes body = tabletHelloBody(c.caps, KSid, c.length);
    ::testing::internal::CaptureStdout();
    pipe->inject(tabletFrame(KHello, body));
    const std::string log = ::testing::internal::GetCapturedStdout();
    // A malformed Hello is logged and otherwise has no effect. The return is needed because no
    // link exists for the checks below.
    if (!c.opens) {
        EXPECT_NE(std::string::npos, log.find("[usb] warning: malformed Hello\n"));
        EXPECT_TRUE(pipe->takeWritten().empty());
        EXPECT_EQ(0, manager->sessionState());
        EXPECT_TRUE(opened.empty());
        return;
    }
    EXPECT_NE(std::string::npos, log.find("[usb] client speaks TVR2\n[usb] client Hello: version 1, caps " +
                                          std::to_string(c.caps) + "\n"));
    EXPECT_NE(std::string::npos, log.find("[usb] session started\n"));
    ASSERT_EQ(hostHello(KHelloAck, c.ackId), pipe->takeWritten());
    ASSERT_EQ(1u, opened.size());
    EXPECT_EQ(link(0), opened[0]);

    const std::optional<uint64_t> prefix = c.prefixed ? std::optional<uint64_t>(c.ackId) : std::nullopt;
    // Data and Ping from the tablet, with the prefix when in force.
    pipe->inject(concat({tabletFrame(KData, {1, 2, 3}, prefix), tabletFrame(KPing, le64Bytes(77), prefix)}));
    // The link gets the bare payload; a session prefix is checked and removed before delivery.
    EXPECT_EQ(Bytes({1, 2, 3}), link(0)->received());
    EXPECT_EQ(tabletFrame(KPong, le64Bytes(77), prefix), pipe->takeWritten());
    // Host Data carries the same prefix.
    const uint8_t out[] = {9, 8};
    manager->writeSessionData(out, 2);
    EXPECT_EQ(tabletFrame(KData, {9, 8}, prefix), pipe->takeWritten());
    // Without a prefix in force the eight id bytes would simply be payload, so these drops apply
    // only to prefixed sessions. The Data frame of three bytes is too short to hold an id.
    if (c.prefixed) {
        // Another id, or too short for an id: dropped without a word.
        ::testing::internal::CaptureStdout();
        pipe->inject(
            concat({tabletFrame(KData, {4}, KSid + 1), tabletFrame(KData, {1, 2, 3}),
                    tabletFrame(KPing, le64Bytes(5), KSid + 1), tabletFrame(KGoodbye, {0}, KSid - 1)}));
        EXPECT_EQ("", ::testing::internal::GetCapturedStdout());
        // Still only the first three bytes: neither the 4 nor the second 1, 2, 3 was added.
        EXPECT_EQ(Bytes({1, 2, 3}), link(0)->received());
        EXPECT_TRUE(pipe->takeWritten().empty());
        // The stray Goodbye named KSid - 1, so it must not end this session.
        EXPECT_EQ(2, manager->sessionState());
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, UsbHello, ::testing::ValuesIn(KHelloCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbSessionTest, TwoHellosInOneReadGiveOneAckWithTheSecondProposal) {
    start();
    pipe->inject(concat({tabletHello(1, 5), tabletHello(3, 6), tabletFrame(KData, {7}, 6ull)}));
    // Comparing the whole output proves that the proposal with id 5 got no acknowledgement of its
    // own.
    EXPECT_EQ(hostHello(KHelloAck, 6), pipe->takeWritten());
    ASSERT_EQ(1u, links.size());
    // Id and caps both come from the second Hello. A mix of the two proposals, such as id 6 with
    // caps 1, would be wrong.
    EXPECT_EQ(6u, manager->sessionId());
    EXPECT_EQ(3u, manager->clientCaps());
    // The Data frame queued behind the Hellos waited for the session.
    EXPECT_EQ(Bytes({7}), link(0)->received());
}

// A new Hello replaces an open session at once: the old link is ended and reported closed, and a
// new link is opened under the new id.
TEST_F(UsbSessionTest, HelloWhileOpenSupersedesWithoutGoodbye) {
    start();
    open(3, 5);
    // The Hello itself has no prefix although session 5 uses one. The Data behind it already
    // carries id 9 and must reach the new link, not the old.
    pipe->inject(concat({tabletHello(3, 9), tabletFrame(KData, {1}, 9ull)}));
    // No Goodbye for the old session: only the new HelloAck.
    EXPECT_EQ(hostHello(KHelloAck, 9), pipe->takeWritten());
    ASSERT_EQ(2u, links.size());
    EXPECT_EQ(1, link(0)->endReports());
    EXPECT_FALSE(link(1)->ended());
    EXPECT_EQ((std::vector<UsbSessionEndpoint*>{link(0)}), closed);
    EXPECT_EQ((std::vector<UsbSessionEndpoint*>{link(0), link(1)}), opened);
    EXPECT_TRUE(link(0)->received().empty());
    EXPECT_EQ(Bytes({1}), link(1)->received());
    EXPECT_EQ(9u, manager->sessionId());
}

// One Data frame whose header is varied. The length covers the eight id bytes, so 12 leaves four
// bytes of data and 8388608 leaves 8388600.
struct HeaderCase {
    const char* name;
    uint8_t reservedByte;
    uint16_t reservedWord;
    uint32_t length;  // payload bytes, session id included (at least 8)
    bool accepted;
};

const HeaderCase KHeaderCases[] = {
    {"ReservedByteIgnored", 5, 0, 12, true},       {"ReservedWordLow", 0, 1, 12, false},
    {"ReservedWordHigh", 0, 0x100, 12, false},     {"ExactlyEightMiB", 0, 0, 8388608, true},
    {"OneByteOverEightMiB", 0, 0, 8388609, false},
};

class UsbHeader : public UsbSessionTest, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(UsbHeader, AcceptsOrDropsTheStreamWithGoodbyeReason4) {
    const HeaderCase& c = GetParam();
    start();
    open(3, KSid);
    // The subtraction is unsigned. A case with a length under 8 would wrap to nearly 4 GiB instead
    // of going negative.
    Bytes body(c.length - 8);  // the frame's length includes the prefix
    // 13 is odd, so the pattern 0, 13, 26 and so on runs through all 256 byte values before it
    // repeats, which makes lost or moved bytes show.
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = uint8_t(i * 13);
    Bytes frame = tabletFrame(KData, body, KSid, c.reservedByte, c.reservedWord);
    if (c.length > 8388608) frame.resize(12);  // the header alone must already drop the stream
    ::testing::internal::CaptureStdout();
    pipe->inject(frame);
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (c.accepted) {
        EXPECT_EQ(body, link(0)->received());
        EXPECT_TRUE(pipe->takeWritten().empty());
        EXPECT_EQ(2, manager->sessionState());
        return;
    }
    EXPECT_EQ("[usb] warning: USB frame stream desynchronised; dropping session\n", log);
    // The Goodbye still carries the session id, so it has to be built before the session is torn
    // down.
    EXPECT_EQ(tabletFrame(KGoodbye, {4}, KSid), pipe->takeWritten());
    EXPECT_EQ(1, link(0)->endReports());
    EXPECT_EQ(0, manager->sessionState());
    // Framing starts over: the next bytes must begin with the magic.
    ::testing::internal::CaptureStdout();
    pipe->inject(concat({Bytes{'x'}, tabletHello(3)}));
    // The 20 bytes are the stray x and the 19-byte Hello behind it. The manager does not search
    // for a magic further on in the read, so the Hello is lost as well.
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(
                                     "unrecognised data on the USB pipe; ignoring 20 bytes"));
    // Sent at the start of a read, the same Hello is accepted, so the discarded bytes left nothing
    // behind.
    pipe->inject(tabletHello(3));
    EXPECT_EQ(hostHello(KHelloAck, 0), pipe->takeWritten());
}

INSTANTIATE_TEST_SUITE_P(Fields, UsbHeader, ::testing::ValuesIn(KHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbSessionTest, UnframedBytesAreDiscardedWhole) {
    start();
    ::testing::internal::CaptureStdout();
    pipe->inject(Bytes{'T', 'V', 'R'});  // too few to judge: kept
    // The fourth byte makes the magic TVR3, which is wrong, so the three bytes held back go
    // together with these six: 3 + 6 = 9 in the warning.
    pipe->inject(Bytes{'3', 1, 2, 3, 4, 5});
    EXPECT_EQ("[usb] warning: unrecognised data on the USB pipe; ignoring 9 bytes\n",
              ::testing::internal::GetCapturedStdout());
    // A right magic split over two reads must be joined. These two bytes wait without a warning
    // until R and 2 arrive.
    pipe->inject(concat({Bytes{'T', 'V'}}));
    pipe->inject(concat({Bytes{'R', '2', KHello, 0, 0, 0, 6, 0, 0, 0}, tabletHelloBody(1, std::nullopt)}));
    EXPECT_EQ(hostHello(KHelloAck, 0), pipe->takeWritten());
}

TEST_F(UsbSessionTest, PingsAreAnsweredWithoutASessionAndShortPingsIgnored) {
    start();
    // Nine bytes: a Pong returns the first eight, and the trailing EE must not come back.
    Bytes longPing = le64Bytes(0xABCDEF0123456789ull);
    longPing.push_back(0xEE);
    pipe->inject(concat({tabletFrame(KPing, longPing), tabletFrame(KPing, {1, 2, 3, 4, 5, 6, 7}),
                         tabletFrame(KPing, le64Bytes(2))}));
    const auto frames = written();
    // Three Pings, two Pongs. The middle one has seven bytes, one short of the value to echo, and
    // is passed over without upsetting the frame after it.
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(KPong, frames[0].type);
    EXPECT_EQ(le64Bytes(0xABCDEF0123456789ull), frames[0].payload);
    EXPECT_EQ(le64Bytes(2), frames[1].payload);
}

TEST_F(UsbSessionTest, ControlRepliesOfOneReadLeaveInOneWrite) {
    start();
    // The Hello from start() is already counted, so the check is on the difference.
    const size_t before = pipe->writeCalls();
    pipe->inject(concat({tabletFrame(KPing, le64Bytes(1)), tabletFrame(KPing, le64Bytes(2))}));
    // Replies are gathered while a read is parsed and written together at its end, so two Pings
    // cost one write.
    EXPECT_EQ(before + 1, pipe->writeCalls());
    EXPECT_EQ(2u, written().size());
}

// A frame that ends the session and the exact log line it gives. The frames have no session
// prefix, so they fit only a session opened without caps bit 1.
struct EndCase {
    const char* name;
    Bytes frame;
    const char* log;
};

const EndCase KEndCases[] = {
    {"GoodbyeWithoutReason", tabletFrame(KGoodbye, {}), "[usb] client said goodbye: normal\n"},
    {"GoodbyeShutdown", tabletFrame(KGoodbye, {1}), "[usb] client said goodbye: shutdown\n"},
    {"GoodbyeTimeout", tabletFrame(KGoodbye, {2}), "[usb] client said goodbye: timeout\n"},
    {"GoodbyeSuperseded", tabletFrame(KGoodbye, {3}), "[usb] client said goodbye: superseded\n"},
    {"GoodbyeProtocolError", tabletFrame(KGoodbye, {4}), "[usb] client said goodbye: protocol error\n"},
    {"GoodbyeReason9", tabletFrame(KGoodbye, {9}), "[usb] client said goodbye: unknown\n"},
    {"ErrorFrame", tabletFrame(KError, {1, 2}), "[usb] warning: client reported a session error\n"},
};

class UsbClientEnd : public UsbSessionTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(UsbClientEnd, EndsTheSessionNormallyWithoutGoodbye) {
    start();
    open(1);
    ::testing::internal::CaptureStdout();
    // The Data sits in the same read as the ending frame, so the session must be gone before the
    // parser reaches it, not merely by the end of the read.
    pipe->inject(concat({GetParam().frame, tabletFrame(KData, {5})}));
    EXPECT_EQ(GetParam().log, ::testing::internal::GetCapturedStdout());
    // The client ended the session itself, so the host does not send a Goodbye in return.
    EXPECT_TRUE(pipe->takeWritten().empty());
    EXPECT_EQ(1, link(0)->endReports());
    EXPECT_EQ((std::vector<UsbSessionEndpoint*>{link(0)}), closed);
    EXPECT_TRUE(link(0)->received().empty());  // Data after the end finds no session
    EXPECT_EQ(0, manager->sessionState());
}

INSTANTIATE_TEST_SUITE_P(Frames, UsbClientEnd, ::testing::ValuesIn(KEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbSessionTest, IgnoredFramesChangeNothing) {
    // Level 2 lets debug lines through but not the hex dumps of level 3, which would break the
    // exact comparison below.
    UsbLog::GLevel = 2;
    start();
    open(1);
    ::testing::internal::CaptureStdout();
    pipe->inject(concat({tabletFrame(KHelloAck, tabletHelloBody(3, 1)), tabletFrame(0x42, {1, 2}),
                         tabletFrame(KPong, le64Bytes(1)), tabletFrame(KData, {})}));
    // Of the four frames only the HelloAck is logged. The unknown type 0x42, the unasked Pong and
    // the empty Data frame pass without a word.
    EXPECT_EQ("[usb] debug: ignoring HelloAck from the client\n", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(pipe->takeWritten().empty());
    EXPECT_EQ(2, manager->sessionState());
    EXPECT_EQ(0, link(0)->endReports());
}

TEST_F(UsbSessionTest, SilenceEndsTheSessionAtThirtyPointZeroZeroOneSeconds) {
    start();
    open(0);  // no caps bit 0: never pinged
    // Thirty ticks, one a second, bring the silence to exactly 30 s without ending the session.
    for (int s = 1; s <= 30; ++s) {
        advance(1000000000);
        manager->keepAliveTick();
    }
    EXPECT_TRUE(pipe->takeWritten().empty()) << "no Ping to a client without caps bit 0";
    advance(999999);  // 30.000999999 s
    manager->keepAliveTick();
    EXPECT_EQ(2, manager->sessionState());
    // One nanosecond decides. The edge fits a count of whole milliseconds that must exceed 30000:
    // 30.000999999 s still counts as 30000, and 30.001 s as 30001.
    advance(1);  // 30.001 s
    ::testing::internal::CaptureStdout();
    manager->keepAliveTick();
    EXPECT_EQ("[usb] warning: no USB traffic for 30s; assuming the client is gone\n",
              ::testing::internal::GetCapturedStdout());
    // Reason 2 is the timeout. No prefix, because the session was opened with caps 0.
    EXPECT_EQ(tabletFrame(KGoodbye, {2}), pipe->takeWritten());
    EXPECT_EQ(1, link(0)->endReports());
    EXPECT_EQ(0, manager->sessionState());
}

TEST_F(UsbSessionTest, AnyReceivedByteCountsAsTraffic) {
    start();
    open(0);
    advance(29000000000);
    // The silence is measured from these two bytes, though they never complete a frame: 29 s at
    // the tick, against 58 s since the Hello.
    pipe->inject(Bytes{'T', 'V'});  // a partial frame
    advance(29000000000);
    manager->keepAliveTick();
    EXPECT_EQ(2, manager->sessionState());
}

TEST_F(UsbSessionTest, PingsAnOpenSessionAfterMoreThanFivePointZeroZeroOneSeconds) {
    start();
    open(3, KSid);
    advance(5000999999);
    manager->keepAliveTick();
    EXPECT_TRUE(pipe->takeWritten().empty());
    advance(1);
    manager->keepAliveTick();
    // The Ping carries the test clock in nanoseconds: 1 s at the start plus 5.001 s, or
    // 6001000000.
    EXPECT_EQ(tabletFrame(KPing, le64Bytes(uint64_t(clockNs.load())), KSid), pipe->takeWritten());
    // Six seconds since the tablet last sent anything, but one since the last Ping, so no second
    // Ping is due yet.
    advance(1000000000);
    manager->keepAliveTick();
    EXPECT_TRUE(pipe->takeWritten().empty());
    // The tablet's Pong keeps the session alive past 30 s of the first byte.
    for (int i = 0; i < 40; ++i) {
        // A Pong each second restarts the 30 s silence limit, yet must not put off the next Ping.
        advance(1000000000);
        pipe->inject(tabletFrame(KPong, le64Bytes(1), KSid));
        manager->keepAliveTick();
    }
    EXPECT_EQ(2, manager->sessionState());
    const auto frames = written();
    for (const auto& f : frames)
        EXPECT_EQ(KPing, f.type);
    // With ticks a second apart, an interval of just over 5 s comes due on each sixth tick, which
    // gives six Pings in 40 s.
    EXPECT_GE(frames.size(), 6u);
}

TEST_F(UsbSessionTest, WaitingHostRepeatsItsHelloAndWarnsWhenItCannot) {
    start();
    advance(5000999999);
    manager->keepAliveTick();
    EXPECT_TRUE(pipe->takeWritten().empty());
    advance(1);
    // With no session, the Hello is repeated at the same 5.001 s edge at which an open session
    // would be pinged.
    manager->keepAliveTick();
    EXPECT_EQ(hostHello(KHello, 0), pipe->takeWritten());
    pipe->setWriteMode(FakeUsbPipe::WriteMode::Short);
    advance(6000000000);
    ::testing::internal::CaptureStdout();
    // The tick comes 6 s after the last Hello, so another is due. A failed repeat is only a
    // warning, where the same failure in start() is an error.
    manager->keepAliveTick();
    EXPECT_EQ("[usb] warning: could not refresh the waiting USB host probe\n",
              ::testing::internal::GetCapturedStdout());
}

TEST_F(UsbSessionTest, FailedHelloAckLeavesNoSession) {
    start();
    pipe->setWriteMode(FakeUsbPipe::WriteMode::Short);
    ::testing::internal::CaptureStdout();
    pipe->inject(tabletHello(3));
    // Searched for rather than compared whole, because an accepted Hello logs other lines too.
    EXPECT_NE(std::string::npos, ::testing::internal::GetCapturedStdout().find(
                                     "[usb] warning: could not acknowledge USB session\n"));
    EXPECT_EQ(0, manager->sessionState());
    // The acknowledgement is written before a link is made, so a failed write leaves nothing to
    // undo.
    EXPECT_TRUE(links.empty());
    pipe->setWriteMode(FakeUsbPipe::WriteMode::Whole);
    // Clears whatever the short write left on record, so that the next comparison sees the new
    // HelloAck alone.
    pipe->takeWritten();
    pipe->inject(tabletHello(3));
    EXPECT_EQ(hostHello(KHelloAck, 0), pipe->takeWritten());
}

TEST_F(UsbSessionTest, StopSaysGoodbyeOnlyOnAConnectedPipeAndRemovesCallbacks) {
    for (bool connected : {true, false}) {
        // Runs the fixture's set-up again for a fresh pipe and manager, because a stopped manager
        // is not used twice here.
        SetUp();
        start();
        open(3, KSid);
        // Stopping the pipe first means that there is nobody left to say goodbye to; the link must
        // still be ended once.
        if (!connected) pipe->stop();
        manager->stop();
        EXPECT_EQ(connected ? tabletFrame(KGoodbye, {1}, KSid) : Bytes{}, pipe->takeWritten());
        EXPECT_EQ(1, link(0)->endReports());
        EXPECT_EQ(0u, manager->clientCaps());
        // The pipe no longer reaches the manager.
        pipe->reconnect();
        pipe->inject(tabletHello(3));
        EXPECT_TRUE(pipe->takeWritten().empty());
        // Needed before the next round: link(0) would otherwise still name this round's link.
        // Clearing the links before the manager is reset also lets them detach while it exists.
        links.clear();
        manager.reset();
    }
}

TEST_F(UsbSessionTest, PipeClosedEndsTheSessionResetsFramingAndTellsTheOwner) {
    start();
    open(1);
    pipe->inject(Bytes{'T', 'V', 'R', '2', KData});  // a partial frame
    ::testing::internal::CaptureStdout();
    pipe->closeFromDevice();
    EXPECT_EQ("[usb] USB pipe closed\n", ::testing::internal::GetCapturedStdout());
    EXPECT_TRUE(pipe->takeWritten().empty());
    // The session ends here without a Goodbye, because there is no pipe left to carry one.
    EXPECT_EQ(1, link(0)->endReports());
    EXPECT_EQ(1, pipeClosedCalls);
    ::testing::internal::CaptureStdout();
    pipe->raiseError(-7);
    EXPECT_EQ("[usb] warning: USB pipe error -7\n", ::testing::internal::GetCapturedStdout());
    // The partial frame was dropped: a new stream starts with the magic.
    pipe->reconnect();
    pipe->inject(tabletHello(1));
    // Had the five old bytes stayed, the first seven of this Hello would have been read as the
    // rest of a Data header and no HelloAck would follow.
    EXPECT_EQ(hostHello(KHelloAck, 0), pipe->takeWritten());
}

TEST_F(UsbSessionTest, AbandonedSessionSendsNothingAndTheHostWaitsAgain) {
    start();
    open(3, KSid);
    links.clear();  // the link goes away
    EXPECT_EQ(0, manager->sessionState());
    // The link left of its own accord, so the closed callback is not raised for it.
    EXPECT_TRUE(closed.empty());
    pipe->inject(tabletFrame(KData, {1}));
    const uint8_t out[] = {1};
    manager->writeSessionData(out, 1);
    EXPECT_TRUE(pipe->takeWritten().empty());
    advance(6000000000);
    manager->keepAliveTick();
    // With the session gone the manager is back to waiting, so at 6 s it sends a Hello and not a
    // Ping.
    EXPECT_EQ(hostHello(KHello, 0), pipe->takeWritten());
}

TEST_F(UsbSessionTest, WriteSessionDataFramesOnlyInAnOpenSession) {
    start();
    const Bytes big(8388608 + 5, 0x5A);
    // Output written before a session opens is dropped, not kept for later; nothing of it may
    // appear after open().
    manager->writeSessionData(big.data(), 4);
    EXPECT_TRUE(pipe->takeWritten().empty());
    open(1);
    manager->writeSessionData(big.data(), 0);
    manager->writeSessionData(big.data(), -3);
    // A null pointer is refused even with a positive length, like the zero and negative lengths
    // above.
    manager->writeSessionData(nullptr, 3);
    EXPECT_TRUE(pipe->takeWritten().empty());
    // Beyond the payload limit the stream continues in a second frame.
    manager->writeSessionData(big.data(), int64_t(big.size()));
    const auto frames = written();
    ASSERT_EQ(2u, frames.size());
    // 8388613 bytes become one full frame of 8388608 and one of 5. Without a prefix the whole
    // payload limit is available for data.
    EXPECT_EQ(8388608u, frames[0].payload.size());
    EXPECT_EQ(5u, frames[1].payload.size());
}

TEST_F(UsbSessionTest, DebugLevelsAddStatsAndHexDumps) {
    UsbLog::GLevel = 3;
    start();
    // Opened before the capture starts, so the dumps of the Hello exchange stay out of the
    // comparison.
    open(0);
    ::testing::internal::CaptureStdout();
    pipe->inject(tabletFrame(KData, {0xAB}));
    const uint8_t out[2048] = {};
    manager->writeSessionData(out, 2048);
    manager->writeSessionData(out, 1024);
    advance(1000000000);
    // The tick prints what was written since the session opened: 3072 bytes in two writes average
    // 1536, shown as 1 KB, and over one second they round to 0.0 MB/s.
    manager->keepAliveTick();
    EXPECT_EQ(
        "[usb] debug: rx 13: 54 56 52 32 02 00 00 00 01 00 00 00 AB\n"
        "[usb] debug: tx 2048: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 ... (2048 bytes)\n"
        "[usb] debug: tx 1024: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
        "00 00 00 00 00 00 ... (1024 bytes)\n"
        "[usb] debug: tx 0.0 MB/s in 2 writes of 1 KB avg, queued 0 KB\n",
        ::testing::internal::GetCapturedStdout());
}

// splitmix64: the reproducible byte source of the stream tests.
struct Stream {
    // The seed decides the whole sequence. Sender and checker start from the same number, so a
    // long transfer can be verified without keeping a copy of it.
    uint64_t state;
    uint64_t word = 0;
    int left = 0;
    uint8_t next() {
        if (left == 0) {
            uint64_t z = (state += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
            left = 8;
        }
        --left;
        // Each word gives eight bytes, highest first: left is 7 after the first decrement, a shift
        // of 56 bits.
        return uint8_t(word >> (8 * left));
    }
    void fill(uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            p[i] = next();
    }
    // True when the bytes are the stream's next n.
    bool check(const uint8_t* p, size_t n) {
        // Goes on after a mismatch, so the generator always moves n bytes and stays in step for
        // the next call.
        bool ok = true;
        for (size_t i = 0; i < n; ++i)
            ok &= p[i] == next();
        return ok;
    }
};

// Hostile input: valid frames, mutated frames, garbage and lengths at the
// limit, fed in random chunk sizes. The manager must keep its memory bounded
// and write only well-formed frames.
TEST_F(UsbSessionTest, RandomAndMutatedInputInRandomChunksKeepsMemoryBounded) {
    UsbLog::GLevel = 0;
    // A fixed seed repeats the same input on each run, so a failure can be reproduced.
    std::mt19937_64 rng(0x7AB5EED);
    ::testing::internal::CaptureStdout();
    start();
    std::vector<uint8_t> host;
    pipe->setWriteSink([&host](const uint8_t* p, size_t n) { host.insert(host.end(), p, p + n); });
    const size_t maxChunk = 70000;
    // Four times one full frame plus one chunk: 4 * (12 + 8388608 + 70000) = 33834480 bytes. The
    // factor leaves room for a buffer's capacity to grow beyond its contents.
    const size_t bound = 4 * (12 + 8388608 + maxChunk);
    size_t fed = 0, maxCapacity = 0;
    std::vector<uint64_t> ids = {0, KSid};
    // Gives 0 to n - 1, and 0 for n = 0, which would otherwise divide by zero.
    auto u = [&rng](uint64_t n) { return n ? rng() % n : 0; };
    for (int seg = 0; seg < 3000 && fed < 80u * 1048576u; ++seg) {
        Bytes s;
        // Out of 100: 60 frames with a proper header, 20 frames with flipped bits, 12 runs of
        // garbage, 4 headers at the length limit and 4 reconnects.
        const uint64_t kind = u(100);
        const uint8_t types[] = {KHello, KHelloAck, KData, KPing, KPong, KGoodbye, KError, 0x55};
        const std::optional<uint64_t> id = u(2) ? std::optional<uint64_t>(ids[u(2)]) : std::nullopt;
        if (kind < 60) {
            const uint8_t t = types[u(8)];
            // Hello lengths of 0 to 19 fall on both sides of the 6-byte and 15-byte limits. Other
            // bodies are under 64 bytes three times in four and otherwise run up to 199999.
            Bytes body = t == KHello ? tabletHelloBody(uint32_t(u(4)), ids[u(2)], size_t(u(20)))
                                     : Bytes(u(u(4) ? 64 : 200000));
            for (auto& b : body)
                b = uint8_t(rng());
            s = tabletFrame(t, body, t == KHello ? std::nullopt : id);
        } else if (kind < 80) {
            s = tabletFrame(types[u(8)], Bytes(u(300)), id);
            // Flips a bit one to three times, anywhere in the frame. The frame has at least its 12
            // header bytes, so there is always a byte to pick.
            for (int m = int(u(3)) + 1; m > 0; --m)
                s[u(s.size())] ^= uint8_t(1u << u(8));
        } else if (kind < 92) {
            s.resize(u(5000));
            for (auto& b : s)
                b = uint8_t(rng());
        } else if (kind < 96) {
            // A header claiming the limit (or one more), with only part of it.
            const uint32_t len = 8388608 + uint32_t(u(2));
            s = {'T',
                 'V',
                 'R',
                 '2',
                 KData,
                 0,
                 0,
                 0,
                 uint8_t(len),
                 uint8_t(len >> 8),
                 uint8_t(len >> 16),
                 uint8_t(len >> 24)};
            // At most 2999999 bytes follow, far fewer than claimed. After an accepted header the
            // manager goes on waiting, and the segments that come next are taken as the missing
            // payload.
            s.resize(12 + u(3000000));
        } else {
            pipe->closeFromDevice();
            pipe->reconnect();
            continue;
        }
        for (size_t pos = 0; pos < s.size();) {
            // Half of the chunks are at most 64 bytes, which often splits a header; the others
            // reach up to maxChunk, the figure the bound is built on.
            const size_t n = std::min(s.size() - pos, size_t(1 + u(u(2) ? 64 : maxChunk)));
            pipe->inject(s.data() + pos, n);
            pos += n;
        }
        fed += s.size();
        maxCapacity = std::max(maxCapacity, manager->receiveBufferCapacity());
        const int state = manager->sessionState();
        // Once inject() has returned, a session is either open or absent; no state in between may
        // be left over.
        ASSERT_TRUE(state == 0 || state == 2) << state;
    }
    ::testing::internal::GetCapturedStdout();
    // Twice the bound is 67668960 bytes, which the loop can pass because it may feed up to 80 MiB,
    // or 83886080.
    EXPECT_GT(fed, 2 * bound) << "the input must outgrow the bound to prove it";
    EXPECT_LE(maxCapacity, bound);
    parseHostFrames(host);  // fails the test on any malformed host frame
    for (const auto& l : links)
        EXPECT_LE(l->endReports(), 1);
    // Each link but the one that may still be open has been reported closed.
    EXPECT_LE(links.size() - closed.size(), 1u);
    // Still serviceable: a fresh pipe stream opens a session.
    pipe->closeFromDevice();
    pipe->reconnect();
    // Drops earlier output so that the comparison sees only the new HelloAck. The reconnect above
    // matters too: a half-received frame could swallow the Hello.
    host.clear();
    pipe->inject(tabletHello(3, 42));
    EXPECT_EQ(hostHello(KHelloAck, 42), host);
}

// The same valid stream, cut at random places, delivers the same bytes.
TEST_F(UsbSessionTest, ValidStreamInRandomChunksDeliversEveryDataByte) {
    std::mt19937_64 rng(99);
    start();
    open(3, KSid);
    Stream src{1};
    Bytes wire, expected;
    // Bodies run from 0 to 2999 bytes. An empty one adds nothing to what is expected but still
    // puts a frame on the wire.
    for (int i = 0; i < 400; ++i) {
        Bytes body(rng() % 3000);
        src.fill(body.data(), body.size());
        expected.insert(expected.end(), body.begin(), body.end());
        const Bytes f = tabletFrame(KData, body, KSid);
        wire.insert(wire.end(), f.begin(), f.end());
        if (i % 7 == 0) {
            const Bytes ping = tabletFrame(KPing, le64Bytes(i), KSid);
            wire.insert(wire.end(), ping.begin(), ping.end());
        }
    }
    for (size_t pos = 0; pos < wire.size();) {
        // Cuts fall anywhere, inside headers and ids as well, and one chunk can hold several
        // frames.
        const size_t n = std::min(wire.size() - pos, size_t(1 + rng() % 5000));
        pipe->inject(wire.data() + pos, n);
        pos += n;
    }
    EXPECT_EQ(expected, link(0)->received());
    const auto pongs = written();
    // Pings follow frames 0, 7, 14 and so on up to 399, which makes 58. The clock stands still, so
    // no Ping of the host's own mixes in.
    ASSERT_EQ(58u, pongs.size());
    // The parsed payload still has the session id in front, so Pong k must hold KSid and then 7k.
    for (size_t k = 0; k < pongs.size(); ++k)
        EXPECT_EQ(concat({le64Bytes(KSid), le64Bytes(k * 7)}), pongs[k].payload);
}

// 100 MB each way at once: the session thread writes through the manager
// while the tablet thread feeds Data frames in random chunks.
TEST_F(UsbSessionTest, HundredMegabytesBothWaysArriveIntact) {
    constexpr size_t KTotal = 100u * 1000u * 1000u;
    start();
    // Tablet side of host output: an independent parser checking the stream.
    Stream hostExpect{7};
    size_t hostGot = 0;
    bool hostOk = true;
    Bytes partial;
    // Once the HelloAck is out, the traffic asks for no control replies, so these plain variables
    // are touched by the session thread alone until join().
    pipe->setWriteSink([&](const uint8_t* p, size_t n) {
        partial.insert(partial.end(), p, p + n);
        size_t pos = 0;
        while (partial.size() - pos >= 12) {
            const uint8_t* h = partial.data() + pos;
            const uint32_t len =
                uint32_t(h[8]) | (uint32_t(h[9]) << 8) | (uint32_t(h[10]) << 16) | (uint32_t(h[11]) << 24);
            // The payload is not all here yet. pos stays on the header, so the whole frame is
            // parsed again when more has come.
            if (partial.size() - pos - 12 < len) break;
            pos += 12 + len;
            hostOk &= std::memcmp(h, "TVR2", 4) == 0;
            if (h[4] == KHelloAck) continue;
            hostOk &= h[4] == KData && len >= 8 && le64(h + 12) == KSid;
            // Data starts at offset 20, after 12 header bytes and 8 of session id, and len counts
            // the id as well.
            hostOk &= hostExpect.check(h + 20, len - 8);
            hostGot += len - 8;
        }
        // Keeps just the unfinished tail for the next call.
        partial.erase(partial.begin(), partial.begin() + pos);
    });
    pipe->inject(tabletHello(3, KSid));
    // Asserted before the thread starts. A failed ASSERT returns from the test, and destroying a
    // thread that has not been joined ends the program.
    ASSERT_EQ(1u, links.size());
    Stream linkExpect{8};
    size_t linkGot = 0;
    bool linkOk = true;
    link(0)->setSink([&](const uint8_t* p, size_t n) {
        linkOk &= linkExpect.check(p, n);
        linkGot += n;
    });

    // The session is already open by now; writes made before that would be dropped and the stream
    // would come up short. The generator and buffer are local, so the two threads share no test
    // data.
    std::thread session([&] {
        std::mt19937 rng(3);
        Stream src{7};
        Bytes buf(102400);
        for (size_t sent = 0; sent < KTotal;) {
            const size_t n = std::min(KTotal - sent, size_t(1 + rng() % buf.size()));
            src.fill(buf.data(), n);
            manager->writeSessionData(buf.data(), int64_t(n));
            sent += n;
        }
    });
    std::mt19937 rng(4);
    Stream src{8};
    Bytes body;
    for (size_t sent = 0; sent < KTotal;) {
        // Up to 256 KiB a frame, while chunks stop at 100000 bytes, so a large frame takes several
        // reads. The min() trims the last body to make the total exact.
        body.resize(std::min(KTotal - sent, size_t(1 + rng() % 262144)));
        src.fill(body.data(), body.size());
        const Bytes frame = tabletFrame(KData, body, KSid);
        for (size_t pos = 0; pos < frame.size();) {
            const size_t n = std::min(frame.size() - pos, size_t(1 + rng() % 100000));
            pipe->inject(frame.data() + pos, n);
            pos += n;
        }
        sent += body.size();
    }
    // Must come before the host-side results are read, since the other thread writes them until it
    // ends.
    session.join();
    EXPECT_TRUE(linkOk);
    EXPECT_EQ(KTotal, linkGot);
    EXPECT_TRUE(hostOk);
    EXPECT_EQ(KTotal, hostGot);
    // A leftover here would mean that the last frame never arrived whole.
    EXPECT_TRUE(partial.empty());
}

}  // namespace
}  // namespace Tavro
