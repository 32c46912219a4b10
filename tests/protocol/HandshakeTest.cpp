// The handshake, ServerInit, client setup and the end of a session.
#include "tests/link/LoopbackPeer.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::GlobalsGuard;
using testing::RecordingServerHooks;
using testing::SessionRig;

// A capture back end with a fixed geometry and no frames.
class FixedCapture final : public SysCapture {
public:
    // park: the bus's producer parks in waitForFrame, holding no lock, until
    // release(), so a session's try-lock of the capture never meets it.
    explicit FixedCapture(Size size, bool park = false) : mSize(size), mPark(park) {}
    bool frameWaitSupported() const override { return mPark; }
    bool waitForFrame(int32_t) override {
        std::unique_lock<std::mutex> lock(mParkMutex);
        mParked = true;
        mParkChanged.notify_all();
        mParkChanged.wait(lock, [this] { return mReleased; });
        return false;
    }
    bool waitUntilParked() {
        std::unique_lock<std::mutex> lock(mParkMutex);
        return mParkChanged.wait_for(lock, std::chrono::seconds(5), [this] { return mParked; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mParkMutex);
        mReleased = true;
        mParkChanged.notify_all();
    }
    bool init() override { return true; }
    void clean() override {}
    Size getResolution() override { return mSize; }
    bool captureRect(const Rect&, Image*) override { return false; }
    bool captureScreen(Image*) override { return false; }
    void getCaptureMonitorRect(int32_t& x, int32_t& y, int32_t& w, int32_t& h) override {
        x = 100;
        y = 50;
        w = mSize.width / 2;
        h = mSize.height / 2;
    }
    Region getDamagedRegion() override { return Region{}; }
    bool hasCursorChanged() override { return false; }
    void getCursorPos(int32_t& x, int32_t& y) override { x = y = 0; }
    double getScaleFactor() const override { return 2.0; }
    Size getNativeResolution() const override { return Size{mSize.width * 2, mSize.height * 2}; }
    bool hasResolutionChangeSys() override { return false; }

private:
    Size mSize;
    const bool mPark;
    std::mutex mParkMutex;  // guards mParked and mReleased
    std::condition_variable mParkChanged;
    bool mParked = false;
    bool mReleased = false;
};

const uint8_t KDefaultFormatBytes[16] = {0x20, 0x18, 0, 1, 0, 0xFF, 0, 0xFF, 0, 0xFF, 16, 8, 0, 0, 0, 0};

// What a 3.8 client receives up to and including ServerInit.
std::vector<uint8_t> expectedHandshake(bool little, uint16_t w, uint16_t h, const uint8_t* format) {
    ClientBytes b(little);
    b.raw("RFB 003.008\n").u8(1).u8(1).u32(0).u16(w).u16(h);
    for (int i = 0; i < 16; ++i)
        b.u8(format[i]);
    b.u32(9).raw("Tavro/mac");
    return b.bytes();
}

ClientBytes clientHandshake(bool little, uint8_t flags = 1) {
    ClientBytes b(little);
    b.raw("RFB 003.008\n").u8(1).u8(flags);
    return b;
}

struct OrderCase {
    const char* name;
    bool littleEndian;
};

class HandshakeBytes : public ::testing::TestWithParam<OrderCase> {};

// Version, security None, ClientInit and ServerInit byte for byte, with the
// capture's size and geometry, then the client's setup and the end.
TEST_P(HandshakeBytes, FollowsTheLinkByteOrder) {
    GlobalsGuard guard;
    GVyMode = GetParam().littleEndian;
    FrameBus bus;
    bus.set(std::make_unique<FixedCapture>(Size{1584, 1184}));
    {
        SessionRig rig(GetParam().littleEndian, &bus);
        int readySignals = 0, disconnectSignals = 0;
        QObject::connect(rig.session.get(), &RfbProtocol::ready, [&] { ++readySignals; });
        QObject::connect(rig.session.get(), &IProtocol::disconnected, [&] { ++disconnectSignals; });
        rig.feed(clientHandshake(GetParam().littleEndian, 0x01)
                     .setEncodings({16, 0})
                     .updateRequest(false, 0, 0, 1584, 1184));
        rig.stopWhenInputUsed();
        rig.session->start();

        EXPECT_EQ(rig.link->sent(),
                  expectedHandshake(GetParam().littleEndian, 1584, 1184, KDefaultFormatBytes));
        EXPECT_EQ(rig.session->handshakeStage, 4);
        EXPECT_EQ(rig.session->announcedSize, (Size{1584, 1184}));
        EXPECT_TRUE(rig.session->clientFormat.isEqualTo(KCaptureFormat));
        EXPECT_EQ(readySignals, 1);
        EXPECT_EQ(disconnectSignals, 1);
        EXPECT_TRUE(rig.hasLine("client protocol: RFB 003.008"));
        EXPECT_TRUE(rig.hasLine("    parsed version: 3.8"));
        EXPECT_TRUE(rig.hasLine("client setup complete, starting frame loop"));
        EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(), "client disconnected"), 1);
        EXPECT_EQ(rig.session->mergeWastePercent, 35);
        const auto calls = rig.inputCalls();
        EXPECT_NE(std::find(calls.begin(), calls.end(), "scale 2.000000"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "monitor 100,50 792x592"), calls.end());
        EXPECT_NE(std::find(calls.begin(), calls.end(), "native 3168x2368"), calls.end());
        ASSERT_EQ(rig.hooks.mic.releasedBy.size(), 1u);
        EXPECT_EQ(rig.hooks.mic.releasedBy[0], rig.session.get());
    }
    bus.set(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Orders, HandshakeBytes,
                         ::testing::Values(OrderCase{"BigEndian", false},
                                           OrderCase{"TabletLittleEndian", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct VersionCase {
    const char* name;
    std::string version;
    int32_t major, minor;
    bool legacy;
};

std::ostream& operator<<(std::ostream& os, const VersionCase& c) {
    return os << c.name;
}

const VersionCase KVersionCases[] = {
    {"Rfb38", "RFB 003.008\n", 3, 8, false},
    {"Rfb37", "RFB 003.007\n", 3, 7, false},
    {"Rfb33", "RFB 003.003\n", 3, 3, true},
    {"Major4Minor1", "RFB 004.001\n", 4, 1, true},
    {"NotRfbCountsAs38", "HELLO THERE!", 3, 8, false},
};

class VersionNegotiation : public ::testing::TestWithParam<VersionCase> {};

// 3.7 and later get the type list and a SecurityResult; legacy clients get
// the server-chosen u32 1, no result, and merge regions more loosely.
TEST_P(VersionNegotiation, PicksTheSecurityFormAndMergeAllowance) {
    const VersionCase& c = GetParam();
    SessionRig rig;
    ClientBytes in;
    in.raw(c.version);
    if (!c.legacy) in.u8(1);
    in.u8(1).setEncodings({0}).updateRequest(false, 0, 0, 1, 1);
    rig.feed(in);
    rig.stopWhenInputUsed();
    rig.session->start();

    ClientBytes expected;
    expected.raw("RFB 003.008\n");
    if (c.legacy)
        expected.u32(1);
    else
        expected.u8(1).u8(1).u32(0);
    const auto& sent = rig.link->sent();
    ASSERT_GE(sent.size(), expected.bytes().size());
    EXPECT_TRUE(std::equal(expected.bytes().begin(), expected.bytes().end(), sent.begin()));
    EXPECT_EQ(sent.size(), expected.bytes().size() + 4 + 16 + 4 + 9) << "ServerInit follows at once";
    ASSERT_NE(rig.session->clientVersion, nullptr);
    EXPECT_EQ(rig.session->clientVersion->major, c.major);
    EXPECT_EQ(rig.session->clientVersion->minor, c.minor);
    EXPECT_EQ(rig.session->mergeWastePercent, c.legacy ? 60 : 35);
    EXPECT_EQ(rig.hasLine("legacy client: proceeding with None auth"), c.legacy);
    EXPECT_TRUE(rig.hasLine("client setup complete, starting frame loop"));
}

INSTANTIATE_TEST_SUITE_P(Versions, VersionNegotiation, ::testing::ValuesIn(KVersionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The client's version bytes end up in a log line; a line end inside them
// must not start a line of its own.
TEST(Handshake, VersionWithControlBytesLogsAsOneLine) {
    SessionRig rig;
    rig.feed(ClientBytes().raw("RFB\nDEBUG_EV").u8(1).u8(1));
    rig.session->setupTimeoutMs = 0;
    rig.session->start();
    EXPECT_TRUE(rig.hasLine("client protocol: RFB.DEBUG_EV"));
}

struct RefusalCase {
    const char* name;
    const char* version;
    bool reason;  // a reason string follows the failed SecurityResult (3.8)
};

class SecurityRefusal : public ::testing::TestWithParam<RefusalCase> {};

// A security type other than None: SecurityResult 1, with the reason a 3.8
// client reads after it (a 3.7 client reads none), then the link closes.
TEST_P(SecurityRefusal, FailsTheResultWithTheReasonTheVersionReads) {
    const RefusalCase& c = GetParam();
    constexpr const char* KReason = "unsupported security type (auth plugin unavailable)";
    SessionRig rig;
    rig.feed(ClientBytes().raw(c.version).u8(2).u8(1));
    rig.session->start();
    ClientBytes expected;
    expected.raw("RFB 003.008\n").u8(1).u8(1).u32(1);
    if (c.reason) expected.u32(uint32_t(std::strlen(KReason))).raw(KReason);
    EXPECT_EQ(rig.link->sent(), expected.bytes());
    EXPECT_FALSE(rig.link->isConnected());
    EXPECT_TRUE(rig.hasError(KReason));
    EXPECT_TRUE(rig.hasLine("client disconnected"));
    EXPECT_EQ(rig.session->handshakeStage, 2);
}

INSTANTIATE_TEST_SUITE_P(Versions, SecurityRefusal,
                         ::testing::Values(RefusalCase{"Rfb38", "RFB 003.008\n", true},
                                           RefusalCase{"Rfb37", "RFB 003.007\n", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SilenceCase {
    const char* name;
    std::string bytes;
    int stage;
};

class HandshakeSilence : public ::testing::TestWithParam<SilenceCase> {};

// A client that goes quiet during the handshake is given up on.
TEST_P(HandshakeSilence, EndsTheSessionAfterTheWait) {
    SessionRig rig;
    rig.session->handshakeTimeoutMs = 40;
    rig.feed(ClientBytes().raw(GetParam().bytes));
    rig.session->start();
    EXPECT_EQ(rig.session->handshakeStage, GetParam().stage);
    EXPECT_TRUE(rig.hasLine("client disconnected"));
    EXPECT_FALSE(rig.hasLine("sending server init..."));
}

INSTANTIATE_TEST_SUITE_P(Steps, HandshakeSilence,
                         ::testing::Values(SilenceCase{"NoVersion", "RFB 003", 0},
                                           SilenceCase{"NoSecurityType", "RFB 003.008\n", 2},
                                           SilenceCase{"NoClientInit", std::string("RFB 003.008\n\x01", 13),
                                                       3}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InitCase {
    const char* name;
    bool vyMode;
    uint8_t flags;
    const char* preparation;  // nullptr: none
    bool deferLine;
};

std::ostream& operator<<(std::ostream& os, const InitCase& c) {
    return os << c.name;
}

const InitCase KInitCases[] = {
    {"TabletLandscape", true, 0x81, "landscape", false},
    {"TabletPortrait", true, 0xC1, "portrait", false},
    {"RecoveryClaim", true, 0xA1, nullptr, true},
    {"RecoveryClaimPortrait", true, 0xE1, nullptr, true},
    {"SharedOnly", true, 0x01, nullptr, false},
    {"StandardModeIgnoresTabletBit", false, 0x81, nullptr, false},
};

class ClientInitFlags : public ::testing::TestWithParam<InitCase> {};

// The tablet's own client gets its display prepared before ServerInit.
TEST_P(ClientInitFlags, PrepareTheDisplayOnlyForTheTabletClient) {
    const InitCase& c = GetParam();
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    SessionRig rig(c.vyMode);
    rig.feed(clientHandshake(c.vyMode, c.flags).setEncodings({0}).updateRequest(false, 0, 0, 1, 1));
    rig.stopWhenInputUsed();
    rig.session->start();
    if (c.preparation) {
        ASSERT_EQ(rig.hooks.preparations.size(), 1u);
        EXPECT_EQ(rig.hooks.preparations[0], c.preparation);
        EXPECT_TRUE(
            rig.hasLine(std::string("DISPLAY_BARRIER:client-init-ready orientation=") + c.preparation));
    } else {
        EXPECT_TRUE(rig.hooks.preparations.empty());
    }
    EXPECT_EQ(rig.hasLine("    deferring display preparation for recovery claim"), c.deferLine);
    EXPECT_TRUE(rig.hasLine("sent server init"));
}

INSTANTIATE_TEST_SUITE_P(Flags, ClientInitFlags, ::testing::ValuesIn(KInitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A display that never becomes ready no longer holds the client forever:
// ServerInit goes out after the bound, and a late completion is harmless.
TEST(Handshake, DisplayPreparationWaitIsBounded) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.hooks.display = RecordingServerHooks::Display::NeverComplete;
    rig.session->displayPrepTimeoutMs = 40;
    rig.feed(clientHandshake(true, 0x81).setEncodings({0}).updateRequest(false, 0, 0, 1, 1));
    rig.stopWhenInputUsed();
    rig.session->start();
    EXPECT_TRUE(rig.hasLine("sent server init"));
    EXPECT_TRUE(std::any_of(rig.errors.begin(), rig.errors.end(), [](const std::string& e) {
        return e.rfind("display preparation not ready after ", 0) == 0 &&
               e.find("ms; sending server init without it") != std::string::npos;
    }));
    EXPECT_FALSE(rig.hasLine("DISPLAY_BARRIER:client-init-ready orientation=landscape"));
    ASSERT_TRUE(rig.hooks.pendingDone);
    rig.hooks.pendingDone();  // the server finishing late touches only the shared record
}

TEST(Handshake, DisplayPreparationThatCannotBeQueuedEndsTheSession) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.hooks.display = RecordingServerHooks::Display::RefuseToQueue;
    rig.feed(clientHandshake(true, 0xC1));
    rig.session->start();
    EXPECT_TRUE(rig.hasError("could not prepare display before ServerInit"));
    EXPECT_FALSE(rig.hasLine("sending server init..."));
    EXPECT_TRUE(rig.hasLine("client disconnected"));
}

// Without a captured size, and with a server that knows no asked size
// either (the engine's always knows one), ServerInit still goes out after
// the wait, with 0 x 0.
TEST(Handshake, CaptureWithoutSizeSendsZeroSizeAfterTheWait) {
    SessionRig rig;
    rig.session->captureSizeWaitMs = 60;
    rig.feed(clientHandshake(false).setEncodings({0}).updateRequest(false, 0, 0, 1, 1));
    rig.stopWhenInputUsed();
    const auto started = std::chrono::steady_clock::now();
    rig.session->start();
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(60));
    EXPECT_EQ(rig.link->sent(), expectedHandshake(false, 0, 0, KDefaultFormatBytes));
    EXPECT_TRUE(std::any_of(rig.errors.begin(), rig.errors.end(), [](const std::string& e) {
        return e.rfind("server init: capture still has no size after ", 0) == 0;
    }));
}

// Without a captured size ServerInit carries, after its wait, the size the
// server asked the capture for, and says so.
TEST(Handshake, CaptureWithoutSizeAnnouncesTheSizeTheServerAskedFor) {
    SessionRig rig;
    rig.hooks.askedWidth = 1024;
    rig.hooks.askedHeight = 768;
    rig.session->captureSizeWaitMs = 60;
    rig.feed(clientHandshake(false).setEncodings({0}).updateRequest(false, 0, 0, 1, 1));
    rig.stopWhenInputUsed();
    rig.session->start();
    EXPECT_EQ(rig.link->sent(), expectedHandshake(false, 1024, 768, KDefaultFormatBytes));
    EXPECT_TRUE(std::any_of(rig.errors.begin(), rig.errors.end(), [](const std::string& e) {
        return e.rfind("server init: capture still has no size after ", 0) == 0 &&
               e.find("ms; announcing 1024x768, the size the test asked for") != std::string::npos;
    }));
}

struct ForcedCase {
    const char* name;
    int32_t force;
    bool dither;
    uint8_t format[16];
    const char* line;
};

class ForcedFormat : public ::testing::TestWithParam<ForcedCase> {};

TEST_P(ForcedFormat, AdvertisesAndAdoptsTheForcedFormat) {
    const ForcedCase& c = GetParam();
    GlobalsGuard guard;
    GForcePixelFormat = c.force;
    GFXDither = c.dither;
    SessionRig rig;
    rig.feed(clientHandshake(false).setEncodings({0}).updateRequest(false, 0, 0, 1, 1));
    rig.stopWhenInputUsed();
    rig.session->start();
    EXPECT_EQ(rig.link->sent(), expectedHandshake(false, 0, 0, c.format));
    EXPECT_TRUE(rig.hasLine(c.line));
    EXPECT_EQ(rig.session->clientFormat.bitsPerPixel, c.format[0]);
    EXPECT_EQ(rig.session->clientFormat.redMax, c.format[5]);
    EXPECT_TRUE(rig.session->encoderStore->clientFormat.isEqualTo(rig.session->clientFormat))
        << "encoders must write the advertised format";
}

INSTANTIATE_TEST_SUITE_P(
    Forced, ForcedFormat,
    ::testing::Values(ForcedCase{"Rgb565",
                                 1,
                                 false,
                                 {0x10, 0x10, 0, 1, 0, 0x1F, 0, 0x3F, 0, 0x1F, 11, 5, 0, 0, 0, 0},
                                 "    advertising 15-bit color in 16bpp (-Q flag)"},
                      ForcedCase{"Rgb222Dither",
                                 2,
                                 true,
                                 {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0},
                                 "    advertising 6-bit color with Bayer dithering in 8bpp (-Q @ flag)"},
                      ForcedCase{"Rgb222",
                                 2,
                                 false,
                                 {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0, 0, 0, 0},
                                 "    advertising 6-bit color in 8bpp (-Q ! flag)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClientSetup, RequestWithoutEncodingsTimesOut) {
    SessionRig rig;
    rig.session->setupTimeoutMs = 40;
    rig.feed(clientHandshake(false).updateRequest(false, 0, 0, 1, 1));
    bool ready = false;
    QObject::connect(rig.session.get(), &RfbProtocol::ready, [&] { ready = true; });
    rig.session->start();
    EXPECT_TRUE(rig.hasError("timeout waiting for client setup"));
    EXPECT_FALSE(ready);
    EXPECT_TRUE(rig.hasLine("client disconnected"));
}

TEST(ClientSetup, LinkLostBeforeSetupIsReported) {
    SessionRig rig;
    rig.feed(clientHandshake(false).setEncodings({0}));
    rig.session->post([&] { rig.link->abort(); });
    rig.session->start();
    EXPECT_TRUE(rig.hasError("client setup incomplete"));
    EXPECT_EQ(std::count(rig.lines.begin(), rig.lines.end(), "client disconnected"), 1);
}

// Heartbeats go out as the 9-byte envelope once extensions and heartbeats
// are negotiated and the session has been quiet for 500 ms.
TEST(SessionLoop, QuietSessionSendsOneHeartbeat) {
    SessionRig rig;
    rig.feed(clientHandshake(false).setEncodings({31, 37}).updateRequest(true, 0, 0, 1, 1));
    rig.session->lastUpdateTime = 0;
    rig.stopWhenInputUsed(3);
    rig.session->start();
    const std::vector<uint8_t> beat = {0xFA, 0x01, 0x17, 0, 0, 0, 0, 0, 0};
    const auto& sent = rig.link->sent();
    const auto afterInit = expectedHandshake(false, 0, 0, KDefaultFormatBytes).size();
    ASSERT_EQ(sent.size(), afterInit + beat.size());
    EXPECT_TRUE(std::equal(beat.begin(), beat.end(), sent.begin() + long(afterInit)));
}

// The microphone offer is made once its time has come and the output can open.
TEST(SessionLoop, MicOfferGoesOutWhenTheOutputCanOpen) {
    SessionRig rig;
    rig.hooks.mic.available = true;
    rig.feed(clientHandshake(false).setEncodings({31}).updateRequest(true, 0, 0, 1, 1));
    rig.session->post([&] { rig.session->nextMicOfferTime = 1; });
    rig.stopWhenInputUsed(2);
    rig.session->start();
    EXPECT_TRUE(rig.hasLine("remote mic offered to the client"));
    EXPECT_FALSE(rig.session->micOfferPending);
}

TEST(SessionLoop, MicOfferWithoutEngineIsDroppedSilently) {
    SessionRig rig;
    rig.hooks.withMic = false;
    rig.feed(clientHandshake(false).setEncodings({31}).updateRequest(true, 0, 0, 1, 1));
    rig.session->post([&] { rig.session->nextMicOfferTime = 1; });
    rig.stopWhenInputUsed(2);
    rig.session->start();
    EXPECT_FALSE(rig.session->micOfferPending);
    EXPECT_FALSE(rig.hasLine("remote mic offered to the client"));
}

// Once the link ends, a session with background presence still reads the
// complete messages already received, but acts on none except proposals.
TEST(SessionEnd, DrainsReceivedMessagesWithoutActingOnThem) {
    GlobalsGuard guard;
    SessionRig rig;
    rig.session->presenceSessionId = 7;
    rig.feed(clientHandshake(false).setEncodings({31, 36}).updateRequest(true, 0, 0, 1, 1));
    QObject::connect(rig.session.get(), &RfbProtocol::ready, [&] {
        rig.feed(ClientBytes().u8(4).u8(1).u16(0).u32(0x61).u8(246).u8(1).u8(16).u16(0).le32(2).u8(0).u8(0));
        rig.session->stopRequested = true;
    });
    rig.session->start();
    EXPECT_EQ(rig.session->backgroundPresenceEnabled, 1);
    EXPECT_EQ(rig.link->bytesAvailable(), 0);
    const auto calls = rig.inputCalls();
    EXPECT_TRUE(std::none_of(calls.begin(), calls.end(),
                             [](const std::string& s) { return s.rfind("key", 0) == 0; }));
}

// Pointer, touch and gesture messages bring the input's capture geometry up
// to date first, handing on only what changed.
TEST(CaptureGeometry, PointerEventsPassOnlyChangedGeometry) {
    FrameBus bus;
    auto owned = std::make_unique<FixedCapture>(Size{800, 600}, true);
    FixedCapture* capture = owned.get();
    bus.set(std::move(owned));
    {
        SessionRig rig(false, &bus);
        ASSERT_TRUE(capture->waitUntilParked());
        rig.feed(ClientBytes().u8(5).u8(0).u16(1).u16(2).u8(5).u8(0).u16(3).u16(4));
        ASSERT_EQ(rig.pump(), 2);
        EXPECT_EQ(
            rig.inputCalls(),
            (std::vector<std::string>{"init", "scale 2.000000", "native 1600x1200", "monitor 100,50 400x300",
                                      "pointer 1,2 mask=0 hold=0", "pointer 3,4 mask=0 hold=0"}));
    }
    capture->release();
    bus.set(nullptr);
}

// ---- Input sent during setup ------------------------------------------------

enum class Placement { Served, Refused, NeverAsked };

struct SetupInputCase {
    const char* name;
    bool tablet;   // the tablet's own mode: little-endian fields
    bool request;  // the setup ends with an update request
    Placement placement;
    int clipBytes;                   // a ClientCutText of this many bytes beside the keys; 0 none
    std::vector<std::string> acted;  // the input the computer gets, in order
    const char* error;               // the session's error line, or null
};

void PrintTo(const SetupInputCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<std::string> KKeysInOrder = {"key claim=61 sym=61 down", "pointer 9,8 mask=0 hold=0",
                                               "key claim=62 sym=62 down"};
// The tablet's own mode lets the computer repeat a held key.
const std::vector<std::string> KTabletKeysInOrder = {"key claim=61 sym=61 down hostRepeat",
                                                     "pointer 9,8 mask=0 hold=0",
                                                     "key claim=62 sym=62 down hostRepeat"};

const SetupInputCase KSetupInputCases[] = {
    {"ServedStandard", false, true, Placement::Served, 0, KKeysInOrder, nullptr},
    {"ServedTablet", true, true, Placement::Served, 0, KTabletKeysInOrder, nullptr},
    {"RefusedStandard", false, true, Placement::Refused, 0, {}, nullptr},
    {"RefusedTablet", true, true, Placement::Refused, 0, {}, nullptr},
    {"NeverFinished", false, false, Placement::NeverAsked, 0, {}, "timeout waiting for client setup"},
    // What waits for the place is bounded: past it the client is told why.
    {"MoreThanTheBoundBeforeTheRequest",
     false,
     true,
     Placement::Served,
     300 * 1024,
     {},
     "client sent more than 262144 bytes of input before its setup was done; disconnecting"},
};

class SetupInput : public ::testing::TestWithParam<SetupInputCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SetupInput, ::testing::ValuesIn(KSetupInputCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A client sends a key and a pointer move between its encodings and its
// first update request, and another key behind the request: the encodings
// act at once, nothing else before the server has placed the session. A
// placed session acts on all of it, in order; one that is refused, or never
// finishes its setup, reaches the computer with none of it.
TEST_P(SetupInput, ActsOnlyOnceThePlaceIsGiven) {
    const SetupInputCase& c = GetParam();
    GlobalsGuard globals;
    GVyMode = c.tablet;
    SessionRig rig(c.tablet);
    RfbProtocol& s = *rig.session;
    s.waitsForPlace = true;
    s.setupTimeoutMs = 200;
    ClientBytes in(c.tablet);
    in.raw("RFB 003.008\n").u8(1).u8(1).setEncodings({0});
    in.u8(4).u8(1).u16(0).u32(0x61);
    if (c.clipBytes > 0) in.u8(6).u8(0).u16(0).u32(uint32_t(c.clipBytes)).raw(std::string(c.clipBytes, 'x'));
    in.u8(5).u8(0).u16(9).u16(8);
    if (c.request) in.updateRequest(false, 0, 0, 8, 8);
    in.u8(4).u8(1).u16(0).u32(0x62);
    rig.feed(in);

    const auto acted = [&] {
        std::vector<std::string> out;
        for (const std::string& line : rig.inputCalls())
            if (line.rfind("key ", 0) == 0 || line.rfind("pointer ", 0) == 0) out.push_back(line);
        return out;
    };
    std::vector<std::string> atSetup{"not ready"};
    bool encodingsAtSetup = false;
    QObject::connect(&s, &RfbProtocol::ready, [&] {
        atSetup = acted();
        encodingsAtSetup = rig.hasLine("client setup complete, starting frame loop") &&
                           s.preferredEncoding == 0 && !s.clientEncodings.empty();
        // As the server answers, on the session's inbox.
        if (c.placement == Placement::Served)
            s.post([&s] { s.letServe(); });
        else
            s.stopRequested = true;
    });
    if (c.request) rig.stopWhenInputUsed(2);
    s.start();

    if (c.request && !c.error) {
        EXPECT_TRUE(atSetup.empty()) << "acted on before the place was weighed: " << atSetup.front();
        EXPECT_TRUE(encodingsAtSetup);
    }
    EXPECT_EQ(acted(), c.acted);
    if (c.error) {
        EXPECT_TRUE(rig.hasError(c.error)) << c.error;
    }
    EXPECT_TRUE(rig.hooks.copied.empty());
}

// The same handshake over a real loopback TCP link, with the client on its
// own thread.
TEST(HandshakeTcp, LoopbackClientCompletesTheHandshake) {
    testing::LoopbackPair pair;
    ASSERT_TRUE(pair.ok());
    ILink* link = &pair.link();
    auto log = std::make_shared<testing::InputLog>();
    RecordingServerHooks hooks;
    auto session = std::make_unique<RfbProtocol>(link, nullptr, &hooks, testing::makeRecordingInput(log));
    session->ownedLink.release();  // the pair deletes its link
    session->captureSizeWaitMs = 0;

    const int fd = pair.client();
    std::vector<uint8_t> received;
    std::mutex readyMutex;
    std::condition_variable readyChanged;
    bool ready = false;
    std::thread client([&] {
        received = testing::readExactly(fd, 12);
        const auto hello = ClientBytes().raw("RFB 003.008\n").bytes();
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        auto more = testing::readExactly(fd, 2);
        received.insert(received.end(), more.begin(), more.end());
        const uint8_t none = 1;
        ::send(fd, &none, 1, MSG_NOSIGNAL);
        more = testing::readExactly(fd, 4);
        received.insert(received.end(), more.begin(), more.end());
        const uint8_t shared = 1;
        ::send(fd, &shared, 1, MSG_NOSIGNAL);
        more = testing::readExactly(fd, 4 + 16 + 4 + 9);
        received.insert(received.end(), more.begin(), more.end());
        const auto setup = ClientBytes().setEncodings({5, 0}).updateRequest(false, 0, 0, 8, 8).bytes();
        ::send(fd, setup.data(), setup.size(), MSG_NOSIGNAL);
        std::unique_lock<std::mutex> lock(readyMutex);
        readyChanged.wait_for(lock, std::chrono::seconds(5), [&] { return ready; });
        lock.unlock();
        ::shutdown(fd, SHUT_WR);  // the session then sees its link end
    });
    QObject::connect(session.get(), &RfbProtocol::ready, [&] {
        std::lock_guard<std::mutex> lock(readyMutex);
        ready = true;
        readyChanged.notify_one();
    });
    session->start();
    client.join();
    EXPECT_EQ(received, expectedHandshake(false, 0, 0, KDefaultFormatBytes));
    EXPECT_TRUE(ready);
    EXPECT_EQ(session->preferredEncoding, 5);
    EXPECT_EQ(session->disconnectReported, 1);
    session->closeLink();
}

}  // namespace
}  // namespace Tavro
