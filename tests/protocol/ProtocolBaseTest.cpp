// The session base: encoder choice, the inbox, capture activation, pixel
// debt, update requests and colour conversion.
#include "engine/base/Global.h"
#include "engine/protocol/IProtocol.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <atomic>
#include <gtest/gtest.h>
#include <ostream>
#include <thread>

namespace Tavro {
namespace {

using testing::GlobalsGuard;

// Each test drives the session base either directly, through a subclass with an empty sendVideo,
// or through a rig that feeds client bytes over an in-memory link, and then reads the session's
// fields. Encoder tests pass a list of encodings and check the choice, the capability flags and
// the JPEG quality. The others cover the inbox, attaching to and detaching from the frame bus, the
// end-of-session report, update requests and pixel conversion. Tests that change option globals
// hold a GlobalsGuard, so the old values return when the test ends.
class BareProtocol final : public IProtocol {
public:
    explicit BareProtocol(FrameBus* bus) : IProtocol(bus) {
        // The error flag is ignored, so output and error lines land in one list in the order they
        // were logged.
        logTap = [this](bool, const std::string& line) { lines.push_back(line); };
    }
    void sendVideo(std::vector<Rect>&) override {}
    void reportEnd() { onDisconnected(); }
    std::vector<std::string> lines;
};

// An encoder that only counts how often it was told to forget the client.
class ForgetCounter final : public Encoder {
public:
    ForgetCounter() : Encoder(EncoderSetup{}) {}
    int getEncoding() const override { return 0; }
    bool encodeRect(const Rect&, const Image*, std::string*) override { return false; }
    void forgetClientState() override { ++forgets; }
    int forgets = 0;
};

// One encoding list and the state it must leave behind. A fixedQuality of 0 lets the list decide
// the quality, and a level of -1 means the list named none.
struct EncoderCase {
    const char* name;
    int32_t fixedQuality;
    std::vector<int32_t> list;
    int32_t preferred;
    const char* flags;  // CoRRE, hextile, ZRLE, JPEG, cursor
    int32_t level;
    int32_t storeQuality;
};

// Lets googletest print the case name when a case fails, instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const EncoderCase& c) {
    return os << c.name;
}

// In the first row 7 is passed over, 16 becomes the preferred encoding and 5 only sets its flag,
// giving "01100". Levels run from -32 (level 0) to -23 (level 9), so -28 is level 4. The qualities
// here fit 25 + 8 * level: 25, 57 and 97. Without a level the store ends at 75, and a fixed
// quality replaces the result but leaves the level noted.
const EncoderCase KEncoderCases[] = {
    {"QualityLevelAndSkippedNumber", 0, {7, 16, 5, -28}, 16, "01100", 4, 57},
    {"FixedQualityWins", 75, {7, 16, 5, -28}, 16, "01100", 4, 75},
    {"CursorOnly", 0, {-239, 99}, 0, "00001", -1, 75},
    {"LaterLevelWins", 0, {21, -23, -32}, 21, "00010", 0, 25},
    {"HighestLevel", 0, {4, -23}, 4, "10000", 9, 97},
    {"RejectedCandidateIsNotChosen", 0, {30, 6}, 6, "00000", -1, 75},
};

class SetEncoder : public ::testing::TestWithParam<EncoderCase> {};

TEST_P(SetEncoder, ChoosesTheFirstSupportedAndNotesTheRest) {
    const EncoderCase& c = GetParam();
    GlobalsGuard guard;
    GJPGQuality = c.fixedQuality;
    testing::SessionRig rig;
    rig.feed(testing::ClientBytes().setEncodings(c.list));
    // Exactly one message must be consumed; otherwise the checks below would read a session that
    // never saw the list.
    ASSERT_EQ(rig.pump(), 1);
    const IProtocol& s = *rig.session;
    EXPECT_EQ(s.preferredEncoding, c.preferred);
    const std::string flags = {char('0' + s.clientHasCoRRE), char('0' + s.clientHasHextile),
                               char('0' + s.clientHasZRLE), char('0' + s.clientHasJPEG),
                               char('0' + s.cursorShapeSupported)};
    EXPECT_EQ(flags, c.flags);
    EXPECT_EQ(s.jpegQualityLevel, c.level);
    EXPECT_EQ(s.encoderStore->jpegQuality, c.storeQuality);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, SetEncoder, ::testing::ValuesIn(KEncoderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SetEncoderLines, NameThePreferredEncodingAndDesktopSize) {
    GlobalsGuard guard;
    GJPGQuality = 0;
    testing::SessionRig rig;
    rig.feed(testing::ClientBytes().setEncodings({16, -28, -223, -222}));
    rig.pump();
    EXPECT_TRUE(rig.hasLine("    jpg quality: 57% (level 4)"));
    EXPECT_TRUE(rig.hasLine("client encodings: 16 -28 -223 -222 "));
    EXPECT_TRUE(rig.hasLine("    preferred encoding: 16 (ZRLE)"));
    EXPECT_TRUE(rig.hasLine("    client supports DesktopSize (-223)"));
    EXPECT_TRUE(rig.hasLine("    client supports DesktopConfiguration (-222)"));
}

// A client may list 65,535 encodings: the line names the first ones only.
TEST(SetEncoderLines, LongListIsCutAndCounted) {
    testing::SessionRig rig;
    std::vector<int32_t> list(65535, 7);
    list[0] = 16;
    rig.feed(testing::ClientBytes().setEncodings(list));
    rig.pump();
    // hasLine compares whole lines, so the expected text is built exactly, including the space
    // after each number. The loop starts at 1 because entry 0 is the 16 already written.
    std::string expected = "client encodings: 16 ";
    for (size_t i = 1; i < IProtocol::KLoggedEncodings; ++i)
        expected += "7 ";
    expected += "(" + std::to_string(65535 - IProtocol::KLoggedEncodings) + " more)";
    EXPECT_TRUE(rig.hasLine(expected));
    EXPECT_EQ(rig.session->clientEncodings.size(), 65535u) << "only the log line is cut";
}

TEST(SetEncoderHyper, DropsTheCachedJpegEncoder) {
    GlobalsGuard guard;
    GJPGHyper = true;
    testing::SessionRig rig;
    EncoderStore& store = *rig.session->encoderStore;
    auto counter = std::make_unique<ForgetCounter>();
    // The store owns encoders through its map, while current is a plain pointer to one of them.
    // Dropping entry 21 must therefore clear current too, or it would point at a deleted encoder.
    store.current = counter.get();
    store.encoders[21] = std::move(counter);
    rig.session->setEncoder();
    EXPECT_EQ(store.encoders.count(21), 0u);
    EXPECT_EQ(store.current, nullptr);
}

TEST(SetEncoderCursor, ForgetsThePreparedCursor) {
    testing::SessionRig rig;
    rig.session->cursorPending = true;
    rig.session->preparedCursor.valid = true;
    rig.session->preparedCursor.width = 16;
    rig.session->pendingCursorPixels.assign(64, 1);
    rig.session->setEncoder();
    EXPECT_FALSE(rig.session->cursorPending);
    EXPECT_FALSE(rig.session->preparedCursor.valid);
    EXPECT_EQ(rig.session->preparedCursor.width, -1);
    EXPECT_TRUE(rig.session->pendingCursorPixels.empty());
}

TEST(Inbox, RunsWorkInOrderAndLaterWorkAtTheNextDrain) {
    BareProtocol p(nullptr);
    std::vector<int> order;
    // An empty callback goes in first; it must neither run nor disturb the order of the work
    // behind it.
    p.post(nullptr);
    p.post([&] {
        order.push_back(1);
        // Posted while a drain is running, so it waits for the next one. Work that posts itself
        // again therefore cannot keep a single drain going forever.
        p.post([&] { order.push_back(3); });
    });
    p.post([&] { order.push_back(2); });
    p.drainInbox();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    p.drainInbox();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

// Any thread may post while the session thread drains.
TEST(Inbox, AcceptsWorkFromOtherThreads) {
    BareProtocol p(nullptr);
    constexpr int KPerThread = 500;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
        posters.emplace_back([&] {
            for (int i = 0; i < KPerThread; ++i)
                p.post([&] { ran.fetch_add(1); });
        });
    }
    // Drains overlap with the posting threads until all 1,500 items have run.
    while (ran.load() < 3 * KPerThread)
        p.drainInbox();
    for (auto& t : posters)
        t.join();
    // With the posters finished, one more drain must find nothing, which shows that no item ran
    // twice.
    p.drainInbox();
    EXPECT_EQ(ran.load(), 3 * KPerThread);
}

TEST(CaptureActivation, DetachesOnceAndReattachesOwingAnUpdate) {
    // The bus is declared outside the block so that it outlives the session, whose destructor
    // still has to detach from it.
    FrameBus bus;
    {
        BareProtocol p(&bus);
        EXPECT_EQ(p.readerAttached, 1);
        EXPECT_EQ(bus.readers.size(), 1u);
        const IProtocol::PixelDebt fresh = p.pixelDebt();
        EXPECT_EQ(fresh.wholeScreenOwed, 1);
        EXPECT_EQ(fresh.frameImageHeld, 0);
        // Owing the whole screen is not enough by itself to make owesPixels true on a new session.
        EXPECT_FALSE(fresh.owesPixels());

        // Gives the session a request and a dirty area, so that the checks after deactivation show
        // them being cleared.
        p.updateRequested = 1;
        p.pendingRegion.addRect(Rect{0, 0, 4, 4});
        p.setCaptureActive(false);
        EXPECT_EQ(p.readerAttached, 0);
        EXPECT_TRUE(bus.readers.empty());
        EXPECT_EQ(p.updateRequested, 0);
        EXPECT_EQ(p.fullRefreshPending, 0);
        EXPECT_TRUE(p.pendingRegion.rects.empty());
        p.setCaptureActive(false);
        EXPECT_TRUE(bus.readers.empty());

        p.setCaptureActive(true);
        EXPECT_EQ(p.readerAttached, 1);
        EXPECT_EQ(bus.readers.size(), 1u);
        // The request was cleared on detaching, so reattaching sets it again itself, without
        // waiting for the client to ask.
        EXPECT_EQ(p.updateRequested, 1);
        EXPECT_EQ(p.fullRefreshPending, 1);
    }
    EXPECT_TRUE(bus.readers.empty()) << "the destructor detaches";
}

TEST(CaptureActivation, WithoutABusNothingHappens) {
    BareProtocol p(nullptr);
    p.setCaptureActive(true);
    EXPECT_EQ(p.readerAttached, 0);
    EXPECT_EQ(p.updateRequested, 0);
}

TEST(Disconnect, IsReportedOnce) {
    BareProtocol p(nullptr);
    int emitted = 0;
    QObject::connect(&p, &IProtocol::disconnected, [&] { ++emitted; });
    p.reportEnd();
    p.reportEnd();
    EXPECT_EQ(emitted, 1);
    EXPECT_EQ(std::count(p.lines.begin(), p.lines.end(), "client disconnected"), 1);
}

// A client that makes its session repeat a line gets a few of them printed
// and the rest counted; the count comes out when the session ends.
TEST(SessionLog, RepeatedLinesAreCountedNotPrinted) {
    BareProtocol p(nullptr);
    // The lines differ only in a digit from 0 to 6, yet they count as one shape. KShapeBurst of
    // them are printed, plus the one line of another shape.
    for (int i = 0; i < 1000; ++i)
        p.logErr("unknown envelope kind " + std::to_string(i % 7));
    p.logOut("a line of another shape");
    EXPECT_EQ(p.lines.size(), size_t(LogLimiter::KShapeBurst) + 1);
    p.reportEnd();
    // The summary carries the held-back count and the text of the last repeat, 999 % 7 = 5. It
    // must come out before "client disconnected", which stays the last line.
    EXPECT_NE(std::find(p.lines.begin(), p.lines.end(),
                        "repeated " + std::to_string(1000 - LogLimiter::KShapeBurst) +
                            " times: unknown envelope kind " + std::to_string(999 % 7)),
              p.lines.end());
    EXPECT_EQ(p.lines.back(), "client disconnected");
}

TEST(UpdateRequest, FullRequestRecordsTheAreaAndResetsTheEncoder) {
    BareProtocol p(nullptr);
    p.encoderStore = std::make_unique<EncoderStore>(nullptr, KCaptureFormat);
    auto counter = std::make_unique<ForgetCounter>();
    // Ownership moves into the store below, so this plain pointer is kept for reading the counter
    // afterwards.
    ForgetCounter* encoder = counter.get();
    p.encoderStore->encoders[0] = std::move(counter);
    p.encoderStore->current = encoder;

    // The arguments are the incremental flag, x, y, width and height, while the rectangle holds
    // top, left, bottom, right: 20, 10, 20 + 40 = 60, 10 + 30 = 40.
    p.noteRequest(0, 10, 20, 30, 40);
    EXPECT_EQ(p.requestedArea, (Rect{20, 10, 60, 40}));
    EXPECT_EQ(p.updateRequested, 1);
    EXPECT_EQ(p.updateIncremental, 0);
    EXPECT_EQ(encoder->forgets, 1);
    EXPECT_EQ(p.pixelDebt().fullRefreshRequested, 1);

    // An incremental request leaves the encoder's memory of the client alone, so the count stays
    // at 1. The edges reach 65535 + 65535 = 131070, which 16 bits could not hold.
    p.noteRequest(1, 65535, 65535, 65535, 65535);
    EXPECT_EQ(p.requestedArea, (Rect{65535, 65535, 131070, 131070})) << "sums in 32 bits";
    EXPECT_EQ(encoder->forgets, 1);
    EXPECT_EQ(p.pixelDebt().fullRefreshRequested, 0);
}

// A 3 x 2 capture-layout image into RGB565: the same bytes as the converter
// produces on its own; a same-format target is a plain copy.
TEST(ColourConversion, ConvertsIntoTheClientFormatAndSizesTheTarget) {
    BareProtocol p(nullptr);
    Image source;
    source.setProperties(Size{3, 2}, KCaptureFormat);
    for (size_t i = 0; i < source.buffer.size(); ++i)
        source.buffer[i] = uint8_t(i * 37 + 5);
    const Rect all = source.bounds();

    Image same;
    // The target starts without a size or format; the call has to set both before it writes
    // pixels.
    p.setupColorConversion(&source, &same, all);
    EXPECT_EQ(same.buffer, source.buffer);

    // 16-bit pixels with 5, 6 and 5 bits for red, green and blue, at shifts 11, 5 and 0.
    p.clientFormat = Format{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
    Image target;
    p.setupColorConversion(&source, &target, all);
    ASSERT_EQ(target.size, source.size);
    ASSERT_TRUE(target.format.isEqualTo(p.clientFormat));
    // A separate converter supplies the reference bytes, so this test checks the session's set-up
    // and target sizing, not the colour arithmetic itself.
    Color reference;
    ASSERT_TRUE(reference.setPixelFormats(p.clientFormat, KCaptureFormat));
    Image expected;
    expected.setProperties(source.size, p.clientFormat);
    reference.convert(all, &expected, &source);
    EXPECT_EQ(target.buffer, expected.buffer);
    EXPECT_EQ(p.converterReady, 1);
}

}  // namespace
}  // namespace Tavro
