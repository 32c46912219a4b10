// The tablet-mode test client against an in-process server in the tablet's
// own mode, over loopback TCP, with the test pattern as capture: the
// little-endian handshake with the tablet's ClientInit flags, the envelopes
// that SetEncodings with the extension pseudo-encodings brings, pictures
// decoded from raw, JPEG and grey tile updates checked against the pattern,
// the microphone exchange with the server's engine, and envelope faults that
// end the connection.
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/input/TouchPoint.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/TestPattern.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

namespace Tavro {
namespace {

using testing::spinUntil;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;

// Drives a TabletClient through whole conversations with a server in the same process and checks
// what comes back. A script runs on the client's thread while the test's thread serves the server:
// it connects, shakes hands, sends its encodings and then asks for pictures or exchanges
// envelopes. Scripts report through step and leave their results in fixture members and captured
// locals, which the test examines once run has returned. The last test needs neither thread nor
// socket: it sends over an in-memory link and pumps the session itself.
constexpr int KMaxUpdates = 60;  // updates a client reads while waiting for a settled picture

// GoogleTest builds a new fixture for each test, so the client, the failure text and the set of
// seen encodings start empty each time.
class TabletServer : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        useTestPattern(96, 64, true);
        createServer();
        ASSERT_TRUE(listenAndStart());
    }

    // The server goes first, so it no longer exists when the mode and the capture factory change.
    // Both are global to the process and would otherwise carry over into the next test.
    void TearDown() override {
        server.reset();
        GVyMode = false;
        installCaptureFactory();
    }

    // Runs the client's script on its own thread while this thread serves
    // the server's events; a failing step names itself in why.
    bool run(const std::function<bool()>& script, int timeoutMs = 10000) {
        return runClient(script, timeoutMs);
    }
    // Scripts return bool and so cannot use the ASSERT macros; failures pass through here instead.
    // Only the first one is kept, because later failures are usually its consequences. The checked
    // call has already run when the body starts, so client.error() belongs to that call.
    bool step(bool ok, const std::string& what) {
        if (!ok && why.empty()) why = what + ": " + client.error();
        return ok;
    }
    // The && chain sends nothing more after a failed step. A null format leaves the pixel format
    // alone; a given one is sent before the encodings, so that it is in force before a picture is
    // requested.
    bool connectAndNegotiate(const std::vector<int32_t>& encodings, const uint8_t (*format)[16] = nullptr) {
        return step(client.connectTo(port), "connect") &&
               step(client.handshake(TabletClient::KInitLandscape, &init), "handshake") &&
               (!format || step(client.setPixelFormat(*format), "pixel format")) &&
               step(client.setEncodings(TabletClient::tabletEncodings(encodings)), "encodings");
    }

    // The set-up as the tablet ends it, with its first update request:
    // until then the session holds every message but the set-up's.
    bool connectAndRequest(const std::vector<int32_t>& encodings) {
        return connectAndNegotiate(encodings) && step(client.requestScreen(false), "request");
    }

    // Reads updates (requesting more) until the client's picture is one
    // whole tick of the pattern by accept(expected picture); false after
    // KMaxUpdates updates.
    bool settle(const std::function<bool(const std::vector<uint32_t>&)>& accept) {
        // Used only to recognise and redraw the picture. phaseOf finds the tick the client's
        // pixels belong to, render draws that tick anew, and accept compares the two. A negative
        // phase means no single tick was recognised, as when parts of two ticks are mixed, and the
        // loop asks for more.
        TestPattern pattern;
        if (!step(client.requestScreen(false), "request")) return false;
        for (int i = 0; i < KMaxUpdates; ++i) {
            TabletClient::Update update;
            if (!step(client.waitForUpdate(&update), "update")) return false;
            // Recorded for each update read, settled or not, so the later checks on seen also
            // cover the updates on the way to the accepted picture.
            for (const TabletClient::Rectangle& r : update.rects)
                seen.insert(r.encoding);
            // Must come before phaseOf and render: render writes through a raw pointer into a
            // buffer sized from the client's screen, so the pattern and the client must agree on
            // the size.
            if (pattern.size().width != client.width() || pattern.size().height != client.height())
                pattern.setSize(Size{client.width(), client.height()});
            Image shown;
            shown.setProperties(Size{client.width(), client.height()}, KCaptureFormat);
            for (size_t p = 0; p < client.screen().size(); ++p) {
                // The client holds a pixel as 0xRRGGBB, the capture format as bytes in the order
                // blue, green, red and a fourth: 0x112233 becomes 33 22 11 FF.
                const uint32_t rgb = client.screen()[p];
                shown.buffer[4 * p] = uint8_t(rgb);
                shown.buffer[4 * p + 1] = uint8_t(rgb >> 8);
                shown.buffer[4 * p + 2] = uint8_t(rgb >> 16);
                shown.buffer[4 * p + 3] = 255;
            }
            const int32_t phase = pattern.phaseOf(shown);
            if (phase >= 0) {
                std::vector<uint32_t> expected(client.screen().size());
                pattern.render(uint32_t(phase), reinterpret_cast<uint8_t*>(expected.data()));
                // Read as a little-endian number, the rendered bytes 33 22 11 FF are 0xFF112233.
                // The mask drops the fourth byte, which leaves 0x112233, the form client.screen()
                // uses.
                for (uint32_t& v : expected)
                    v &= 0xFFFFFFu;
                if (accept(expected)) return true;
            }
            // The first request asked for the whole screen; this one is incremental and asks only
            // for changes. It is sent after each update that did not settle, since updates are
            // sent in answer to requests.
            if (!step(client.requestScreen(true), "request")) return false;
        }
        // Called with false only to store the reason; the return value is then false as well.
        return step(false, "no settled picture after " + std::to_string(KMaxUpdates) + " updates");
    }

    TabletClient client{4000};
    TabletClient::ServerInit init;
    std::string why;
    std::set<int32_t> seen;  // rectangle encodings of the updates read
};

// The envelopes are awaited before the first picture request, which settle sends, so they must
// arrive as part of the set-up.
TEST_F(TabletServer, LittleEndianHandshakeBringsTheNegotiatedEnvelopesAndALosslessPicture) {
    TabletEnvelope touchConfig, repeat, capabilities, offer;
    bool exact = false;
    ASSERT_TRUE(run([&] {
        return connectAndNegotiate({0}) &&
               step(client.waitForEnvelope(TabletClient::KRichTouchConfig, &touchConfig), "touch config") &&
               step(client.waitForEnvelope(TabletClient::KKeyRepeatTiming, &repeat), "key repeat") &&
               step(client.waitForEnvelope(TabletClient::KHostCapabilities, &capabilities), "capabilities") &&
               step(client.waitForEnvelope(TabletClient::KPresenceOffer, &offer), "presence offer") &&
               settle([&](const std::vector<uint32_t>& expected) {
                   // Raw pixels lose nothing, so the picture must equal the rendered tick in each
                   // pixel. The result is kept outside the script for the check after run.
                   exact = client.screen() == expected;
                   return exact;
               });
    })) << why;
    EXPECT_GT(init.width, 0);
    EXPECT_GT(init.height, 0);
    EXPECT_EQ(init.name, "Tavro/mac");
    EXPECT_EQ(init.format[0], 32);
    EXPECT_EQ(touchConfig.payload, (std::vector<uint8_t>{1, 10, 7, 0}));
    EXPECT_EQ(repeat.payload.size(), 8u);
    EXPECT_EQ(capabilities.payload.size(), 4u);
    // Asserted because the reads below take eight bytes at offsets 0, 8 and 16 and need a payload
    // that long.
    ASSERT_EQ(offer.payload.size(), 48u);
    EXPECT_NE(offer.u64(0), 0u) << "the server gave the session a presence id";
    EXPECT_NE(offer.u64(8), 0u);
    EXPECT_NE(offer.u64(16), 0u);
    EXPECT_TRUE(exact);
    // Compares the whole set, so a single rectangle in another encoding fails the test.
    EXPECT_EQ(seen, std::set<int32_t>{0});
}

TEST_F(TabletServer, JpegPictureIsCloseToThePattern) {
    // Lives outside the script so that the failure message can show the last value reached.
    double psnr = 0.0;
    ASSERT_TRUE(run([&] {
        return connectAndNegotiate({21}) && settle([&](const std::vector<uint32_t>& expected) {
                   double squared = 0.0;
                   for (size_t i = 0; i < expected.size(); ++i) {
                       for (int shift = 0; shift < 24; shift += 8) {
                           const double d = double((client.screen()[i] >> shift) & 0xFF) -
                                            double((expected[i] >> shift) & 0xFF);
                           squared += d * d;
                       }
                   }
                   const double mse = squared / double(expected.size() * 3);
                   // Equal pictures would divide by zero, so they get 99 dB. The limit of 28 dB
                   // corresponds to a mean squared error of about 103, or roughly 10 of 255 levels
                   // per channel.
                   psnr = mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
                   return psnr > 28.0;
               });
    })) << why
        << " (last PSNR " << psnr << " dB)";
    EXPECT_EQ(seen, std::set<int32_t>{21});
}

TEST_F(TabletServer, GreyTilesDecodeToThePatternsGreys) {
    static const uint8_t KGrey[16] = {8, 8, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_TRUE(run([&] {
        return connectAndNegotiate({25}, &KGrey) && settle([&](const std::vector<uint32_t>& expected) {
                   // Neutral pattern pixels keep their grey; exact tiles to
                   // within rounding, JPEG tiles on average.
                   double total = 0.0;
                   int neutral = 0, worstExact = 0;
                   for (int y = 0; y < client.height(); ++y) {
                       for (int x = 0; x < client.width(); ++x) {
                           const uint32_t e = expected[size_t(y) * size_t(client.width()) + size_t(x)];
                           const int r = int(e >> 16 & 0xFF), g = int(e >> 8 & 0xFF), b = int(e & 0xFF);
                           // Only pixels with equal red, green and blue are compared: their grey
                           // is that very value, whatever weights the conversion uses.
                           if (r != g || g != b) continue;
                           const int d = std::abs(int(client.grey().at(x, y)) - r);
                           total += d;
                           ++neutral;
                           if (client.grey().exactAt(x, y)) worstExact = std::max(worstExact, d);
                       }
                   }
                   // The test for neutral > 0 comes first and guards the division. The average
                   // bounds the lossy tiles, for example a total of 300 over 100 pixels gives 3.0
                   // and passes, while a single exact pixel may be off by 2 at most.
                   return neutral > 0 && total / neutral < 4.0 && worstExact <= 2;
               });
    })) << why;
    // Without this an empty set would pass the loop below unchecked. The client names only
    // encoding 25, but the tiles may arrive as any of 25 to 28.
    ASSERT_FALSE(seen.empty());
    for (int32_t encoding : seen)
        EXPECT_TRUE(encoding >= 25 && encoding <= 28) << encoding;
}

// Starts with a picture request because the session holds back other messages until then. Each
// reply gets its own envelope, so the three statuses can be told apart afterwards.
TEST_F(TabletServer, MicrophoneStreamRunsAgainstTheServersEngine) {
    TabletEnvelope offer, started, playing, stopped;
    ASSERT_TRUE(run([&] {
        if (!connectAndRequest({0})) return false;
        if (!step(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello(1)), "hello") ||
            !step(client.waitForEnvelope(TabletClient::KAudioOffer, &offer), "offer"))
            return false;
        // Start, frame and stop all quote the generation from the offer, and the first status is
        // checked to repeat it.
        const uint32_t generation = offer.u32(0);
        return step(client.sendEnvelope(TabletClient::KAudioStart, P::audioStart(generation)), "start") &&
               step(client.waitForEnvelope(TabletClient::KAudioStatus, &started), "started") &&
               step(client.sendEnvelope(TabletClient::KAudioFrame,
                                        P::audioFrame(generation, 1, 0, std::vector<uint8_t>(60, 1))),
                    "frame") &&
               step(client.waitForEnvelope(TabletClient::KAudioStatus, &playing), "playing") &&
               step(client.sendEnvelope(TabletClient::KAudioStop, P::audioStop(generation, 0)), "stop") &&
               step(client.waitForEnvelope(TabletClient::KAudioStatus, &stopped), "stopped");
    })) << why;
    const uint32_t generation = offer.u32(0);
    EXPECT_NE(generation, 0u);
    EXPECT_EQ(offer.flags, 0);
    EXPECT_EQ(offer.u16(12), 120);
    EXPECT_EQ(started.u32(0), generation);
    // The server has no virtual-microphone sink yet: the start is refused as
    // unavailable, the frame finds no stream and the stop none to end.
    EXPECT_EQ(started.u8(4), 6);
    // Bytes 4 and 5 together identify a status: 6 and 3 for the refused start, 5 and 10 for the
    // frame, 5 and 9 for the stop.
    EXPECT_EQ(started.u8(5), 3);
    EXPECT_EQ(playing.u8(4), 5);
    EXPECT_EQ(playing.u8(5), 10);
    EXPECT_EQ(stopped.u8(4), 5);
    EXPECT_EQ(stopped.u8(5), 9);
}

// The order carries the proof: the refusal is read first, and the touch frames then go over the
// same connection, which must still be open.
TEST_F(TabletServer, RefusedKindKeepsTheConnectionAndAStaleTouchFrameEndsIt) {
    TabletEnvelope refusal;
    bool closed = false;
    ASSERT_TRUE(run([&] {
        if (!connectAndRequest({0}) || !step(client.sendEnvelope(23, {}), "client heartbeat kind") ||
            !step(client.waitForEnvelope(TabletClient::KAudioStatus, &refusal), "refusal"))
            return false;
        const std::vector<P::RichPoint> down{{0, KTouchBegin, 1, 10, 10}};
        const std::vector<P::RichPoint> moved{{0, KTouchChange, 1, 12, 10}};
        closed = step(client.sendRichTouch(7, 0, down), "touch") &&
                 step(client.sendRichTouch(7, 1, moved), "stale touch") && client.waitForClose();
        return closed;
    })) << why;
    EXPECT_EQ(refusal.u32(0), 0u);
    EXPECT_EQ(refusal.u8(4), 6);
    EXPECT_EQ(refusal.u8(5), 9);
    EXPECT_TRUE(closed);
    // The client can see the close before the server has removed the session from its ready list,
    // so the check waits instead of looking once.
    EXPECT_TRUE(spinUntil([&] { return server->sessions().ready.empty(); }));
}

// The client's typed fields in the tablet's byte order, read back by a
// session on an in-memory link and seen at its input adapter.
TEST(TabletClientMemory, TypedMessagesReachTheInputAdapterInTheTabletsByteOrder) {
    // Declared before the rig and the client, so it is destroyed after both of them.
    testing::GlobalsGuard guard;
    GVyMode = true;
    testing::SessionRig rig(true);
    // Sets the session's stage directly, because this client only attaches to the link and never
    // performs a handshake.
    rig.session->handshakeStage = 4;
    TabletClient client(200);
    client.attachMemory(rig.link, [&] { return rig.pump() > 0; });
    // The two bytes of each coordinate differ, so a wrong byte order shows: 0x0102 must arrive as
    // 258 and would be 513 if swapped, and 0x0304 as 772 and not 1027.
    ASSERT_TRUE(client.pointerEvent(1, 0x0102, 0x0304));
    // -70000 does not fit in 16 bits and is negative, so it checks both the width and the sign of
    // the field; 0x01020304 arrives as 16909060.
    ASSERT_TRUE(client.gesture(1, 0, -70000, 0x01020304, 9, 12));
    ASSERT_TRUE(client.touchPoints({{3, 0, 0x0506, 0x0708}, {4, 1, 10, 20}}));
    ASSERT_TRUE(client.keyEvent(1, 0xFF0D));
    ASSERT_TRUE(client.keyEvent(0, 0xFF0D));
    // One message for each of the five calls above. The count also shows that sending alone does
    // not pump the session.
    EXPECT_EQ(rig.pump(), 5);
    const std::vector<std::string> log = rig.inputCalls();
    // Each expected entry is searched for anywhere in the log, so the order of the calls is not
    // checked. The touch entry also holds values the test did not pass, which the client fills in
    // itself.
    for (const std::string& line :
         {std::string("pointer 258,772 mask=1 hold=0"),
          std::string("gesture kind=1 phase=0 first=-70000 second=16909060 detail=9 age=12"),
          std::string("touch n=2 [3 p0 1286,1800 512 4x4 a90 f2] [4 p1 10,20 512 4x4 a90 f2]"),
          std::string("key claim=FF0D sym=FF0D down hostRepeat"),
          std::string("key claim=FF0D sym=FF0D up hostRepeat")}) {
        EXPECT_NE(std::find(log.begin(), log.end(), line), log.end()) << line << "\n"
                                                                      << ::testing::PrintToString(log);
    }
}

}  // namespace
}  // namespace Tavro
