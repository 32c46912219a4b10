// Seeded random client messages against live sessions on an in-memory link,
// in standard RFB and in the tablet's own mode (counts little-endian): mostly
// well-formed messages of every type, some with flipped bits, cut or grown,
// with hostile pixel formats, huge counts and lengths. After each burst the
// session has either ended for a reason (its link aborted, and the burst
// was damaged or held a message that may end it) or it answers a probe: a
// request for the whole screen gets one update that a client can follow to
// its last byte and that repaints every pixel once. Every server message is
// read as a client reads it (UpdateDecoder.h).
// Heap use does not follow the lengths a client announces, and returns when
// sessions end. Some runs go through the handshake itself.
#include "engine/base/Global.h"
#include "engine/frame/FrameBus.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/ClientMessageFuzz.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/FuzzSeed.h"
#include "tests/support/UpdateDecoder.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <malloc.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::ClientBytes;
using testing::FuzzRandom;
using testing::FuzzRun;
using testing::GlobalsGuard;
using testing::mayEnd;
using testing::Message;
using testing::MessageGenerator;
using testing::MessageScreen;
using testing::SessionRig;
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr Size KScreen{80, 52};  // crosses the 16 and 64 pixel tile edges
constexpr auto KPublishWait = 5s;
// A step (one burst, or one probe) normally takes milliseconds; past this it
// stalled the session.
constexpr auto KStepLimit = 1500ms;
// A burst may take longer by this much per byte: eight megabytes of tiny
// messages are many messages.
constexpr auto KStepPerByte = 1us;
// Passes of the update step a probe may take.
constexpr int KProbePasses = 100;
// Cases one session serves before a fresh one takes over, so that the
// memory link's record of every byte stays small.
constexpr int KCasesPerSession = 300;
// Heap a burst may add beyond sixteen times the bytes it fed.
constexpr size_t KBurstHeapAllowance = size_t(4) << 20;
// Heap left behind by sessions that have ended.
constexpr size_t KLeakAllowance = size_t(8) << 20;

size_t heapInUse() {
    return mallinfo2().uordblks;
}

Bytes bytesOf(const ClientBytes& b) {
    return b.bytes();
}

// The client messages, their generator and the damaged handshakes come from
// ClientMessageFuzz.h.

// ---- the rig -----------------------------------------------------------------------

// Puts back the video option, which GlobalsGuard leaves alone.
class VideoCodecGuard {
public:
    ~VideoCodecGuard() { GVideoCodec = mSaved; }

private:
    bool mSaved = GVideoCodec;
};

struct ModeCase {
    const char* name;
    bool tablet;
};

// The process options a session runs under, drawn per session: mostly the
// engine's defaults (tiled JPEG on), sometimes forced formats or video.
void drawOptions(FuzzRandom& r, bool tablet) {
    GVyMode = tablet;
    GJPGHyper = r.chance(75);
    GForcePixelFormat = r.chance(90) ? 0 : int32_t(1 + r.below(2));
    GFXDither = r.chance(50);
    GVideoCodec = r.chance(10);
    GClip = r.chance(50);
    GScrollInvertY = r.chance(25);
    GScrollInvertX = r.chance(25);
}

// Bursts every run feeds first, in the first session (which runs with the
// scroll inverted on both axes): gestures at the edges of the 32-bit range,
// whose inversion or negation overflowed once.
std::vector<Bytes> corpus(bool tablet) {
    constexpr int32_t KMin = INT32_MIN, KMax = INT32_MAX;
    struct Step {
        uint8_t kind, phase;
        int32_t first, second;
    };
    const Step KSteps[][2] = {
        {{3, 0, KMin, 0}, {3, 2, 0, 0}},     // dock swipe of INT32_MIN
        {{0, 0, 0, 0}, {0, 1, KMin, KMin}},  // scroll of INT32_MIN, inverted
        {{0, 1, KMax, KMax}, {0, 2, 0, 0}},  // and of INT32_MAX
        {{2, 0, 0, 0}, {2, 1, KMin, 0}},     // rotate of INT32_MIN
        {{3, 0, 0, KMin}, {3, 1, 0, KMin}},  // a vertical swipe summing past the range
    };
    std::vector<Bytes> bursts;
    for (const auto& steps : KSteps) {
        ClientBytes b(tablet);
        for (const Step& step : steps)
            b.u8(248).u8(step.kind).u8(step.phase).u8(0).u8(0).s32(step.first).s32(step.second);
        bursts.push_back(b.bytes());
    }
    return bursts;
}

// A picture with noise, flat bands and a gradient, so that every encoder
// meets raw, solid and palette tiles.
Image testPicture(uint32_t seed) {
    Image picture;
    FakeCapture::fill(picture, KScreen, 0x00204060u);
    FakeCapture::paint(picture, Rect{0, 40, 26, 80}, 0x00FF0000u);
    FakeCapture::paint(picture, Rect{26, 40, 52, 60}, 0x0000FF00u);
    FuzzRandom noise(seed);
    uint8_t* p = picture.buffer.data();
    for (int32_t y = 0; y < KScreen.height; ++y) {
        for (int32_t x = 0; x < 40; ++x) {
            uint8_t* px = p + (size_t(y) * size_t(KScreen.width) + size_t(x)) * 4;
            if (y < 20) {
                px[0] = noise.byte(), px[1] = noise.byte(), px[2] = noise.byte();
            } else {
                px[0] = uint8_t(x * 6), px[1] = uint8_t(y * 4), px[2] = uint8_t((x + y) * 3);
            }
        }
    }
    return picture;
}

// The session clock of the fuzzed sessions: half a second on at every
// reading, so that every wait the clock bounds (lanes, stalls, pacing) ends
// within a few readings, and a run depends on its seed, not on the speed of
// the machine.
int64_t racingClock() {
    static std::atomic<int64_t> now{1'000'000'000'000};
    return now += 500'000'000;
}

// A client following a session's output from where it last stopped: every
// server message, in the link's byte order, painted into a picture of the
// screen. Once a body that carries no length went by, the rest of the stream
// is passed over.
class StreamFollower {
public:
    StreamFollower(bool tablet, Size screen) : mDecoder(tablet) {
        mDecoder.setScreen(screen.width, screen.height);
    }

    // Reads everything written since the last call; updates gets the
    // updates among it. format: the client's pixel format now. False with
    // *why at the first malformed message.
    bool readNew(const Bytes& sent, const Format& format, std::vector<DecodedUpdate>& updates,
                 std::string* why) {
        mDecoder.setFormat(format);
        RecordSource source(sent, mPosition);
        while (!mDecoder.lost() && !source.atEnd()) {
            const size_t start = source.position();
            ServerMessage message;
            if (!mDecoder.readMessage(source, &message, why)) {
                if (mDecoder.lost()) break;
                *why += " (message at byte " + std::to_string(start) + ")";
                return false;
            }
            if (message.type == 0) updates.push_back(std::move(message.update));
        }
        mPosition = sent.size();
        return true;
    }
    bool lost() const { return mDecoder.lost(); }

private:
    UpdateDecoder mDecoder;
    size_t mPosition = 0;
};

// Every pixel of the screen painted exactly once by the rectangles.
::testing::AssertionResult coversScreenOnce(const std::vector<Rect>& rects, Size screen) {
    std::vector<uint8_t> painted(size_t(screen.width) * size_t(screen.height), 0);
    for (const Rect& r : rects)
        for (int32_t y = r.top; y < r.bottom; ++y)
            for (int32_t x = r.left; x < r.right; ++x)
                ++painted[size_t(y) * size_t(screen.width) + size_t(x)];
    for (size_t i = 0; i < painted.size(); ++i) {
        if (painted[i] != 1) {
            return ::testing::AssertionFailure()
                   << "pixel (" << i % size_t(screen.width) << "," << i / size_t(screen.width) << ") painted "
                   << int(painted[i]) << " times by " << rects.size() << " rectangles";
        }
    }
    return ::testing::AssertionSuccess();
}

// One session past ServerInit on the fuzz bus, and a client reading it.
struct Live {
    Live(FrameBus& bus, FakeCapture& capture, const Image& picture, bool tablet)
        : rig(tablet, &bus), reader(tablet, KScreen) {
        rig.session->clockNs = &racingClock;
        rig.session->handshakeStage = 4;
        rig.session->announcedSize = KScreen;
        if (tablet) rig.session->presenceSessionId = 0x0102030405060708ull;
        published = publishWholeThrough(bus, capture, picture, KPublishWait);
    }
    bool ended() const { return rig.session->link == nullptr; }
    MemoryLink& link() { return *rig.link; }

    SessionRig rig;
    StreamFollower reader;
    bool published = false;
};

// A frame bus with a scripted capture and the test picture, for sessions
// that write updates.
struct WithFrames {
    WithFrames() : capture(installPermitCapture(bus)), picture(testPicture(7)) {}
    ~WithFrames() { bus.set(nullptr); }

    FrameBus bus;
    FakeCapture* capture;
    Image picture;
};

class ClientStreamFuzz : public ::testing::TestWithParam<ModeCase>, protected WithFrames {};

// Feeds zeros until the partial message at the head of the link is
// complete, as further traffic from the client would complete it; returns
// false when the session ended meanwhile.
bool completePartialMessage(Live& live) {
    for (int i = 0; i < 64 && !live.ended() && live.link().bytesAvailable() > 0; ++i) {
        const int64_t missing =
            std::max<int64_t>(1, live.rig.session->bytesNeeded - live.link().bytesAvailable());
        const Bytes zeros(size_t(std::min<int64_t>(missing, int64_t(9) << 20)), 0);
        live.link().feed(zeros.data(), zeros.size());
        live.rig.pump();
    }
    return !live.ended();
}

// The last error line of the session, for failure messages.
std::string lastError(const Live& live) {
    std::lock_guard<std::mutex> lock(live.rig.logMutex);
    return live.rig.errors.empty() ? "(none)" : live.rig.errors.back();
}

// The probe: a request for the whole screen, then the loop's update step
// until it writes (a pass writes nothing when the capture is busy at that
// moment, and the loop simply passes again). The answer must be exactly one
// update that repaints every pixel once, readable to its end.
::testing::AssertionResult answersProbe(Live& live) {
    RfbProtocol& session = *live.rig.session;
    const bool tablet = live.link().isLittleEndian();
    const Bytes request =
        bytesOf(ClientBytes(tablet).updateRequest(false, 0, 0, KScreen.width, KScreen.height));
    live.link().feed(request.data(), request.size());
    if (live.rig.pump() != 1 || live.ended())
        return ::testing::AssertionFailure() << "the request was not taken; last error: " << lastError(live);
    const size_t before = live.link().sent().size();
    for (int pass = 0; pass < KProbePasses && !live.ended() && live.link().sent().size() == before; ++pass) {
        session.takeFrame();
        std::vector<Rect>& regions = IProtocol::cleanupVector();
        session.buildUpdateRegions(regions, session.updateIncremental != 0);
        session.sendVideo(regions);
    }
    if (live.ended())
        return ::testing::AssertionFailure() << "the update ended the session: " << lastError(live);

    std::vector<DecodedUpdate> updates;
    std::string why;
    if (!live.reader.readNew(live.link().sent(), session.clientFormat, updates, &why))
        return ::testing::AssertionFailure()
               << "unreadable answer: " << why << "; encoding " << session.preferredEncoding;
    if (live.reader.lost()) return ::testing::AssertionSuccess();
    if (updates.size() != 1)
        return ::testing::AssertionFailure()
               << updates.size() << " updates answered one request; last error: " << lastError(live);
    return coversScreenOnce(updates[0].pixelAreas(), KScreen);
}

TEST_P(ClientStreamFuzz, RandomMessagesLeaveTheSessionServingOrEndItForAReason) {
    GlobalsGuard guard;
    VideoCodecGuard videoGuard;
    const bool tablet = GetParam().tablet;
    FuzzRun run(std::string("client messages, ") + GetParam().name);
    FuzzRandom r(run.seed());
    MessageGenerator generator(r, tablet, MessageScreen{KScreen.width, KScreen.height});

    drawOptions(r, tablet);
    auto live = std::make_unique<Live>(bus, *capture, picture, tablet);
    ASSERT_TRUE(live->published);
    live.reset();
    const size_t baseline = heapInUse();
    const std::vector<Bytes> fixed = corpus(tablet);

    int sessions = 0, ends = 0, silentEnds = 0, probes = 0, lost = 0, servedCases = 0;
    std::map<int32_t, int> answeredWith;  // probes by the session's chosen encoding
    while (run.next()) {
        if (!live || servedCases >= KCasesPerSession) {
            live.reset();
            drawOptions(r, tablet);
            if (run.index() < fixed.size()) GScrollInvertY = GScrollInvertX = true;
            live = std::make_unique<Live>(bus, *capture, picture, tablet);
            ASSERT_TRUE(live->published) << run.where();
            ++sessions;
            servedCases = 0;
        }
        ++servedCases;

        // A burst of messages, fed at once.
        Bytes burst;
        std::string types = "burst of types";  // for failure messages; * marks a damaged message
        bool framingKept = true, endAllowed = false;
        const int count = run.index() < fixed.size() ? 0 : 1 + int(r.below(3));
        if (count == 0) {
            burst = fixed[run.index()];
            types += " 248 at the int32 edges";
        }
        for (int i = 0; i < count; ++i) {
            Message m = generator.make();
            const bool damaged = r.chance(3);
            if (damaged) r.mutate(m.bytes);
            framingKept = framingKept && !damaged;
            endAllowed = endAllowed || mayEnd(m.type);
            types += " " + std::to_string(m.type) + (damaged ? "*" : "") + "(" +
                     std::to_string(m.bytes.size()) + ")";
            burst.insert(burst.end(), m.bytes.begin(), m.bytes.end());
        }
        const size_t errorsBefore = live->rig.errors.size();
        const size_t heapBefore = heapInUse();
        live->link().feed(burst.data(), burst.size());
        live->rig.pump();
        const size_t heapAfter = heapInUse();
        ASSERT_LT(run.caseElapsed(), KStepLimit + KStepPerByte * burst.size())
            << "the burst stalled the session; " << types << "; " << run.where();
        if (heapAfter > heapBefore) {
            ASSERT_LT(heapAfter - heapBefore, 16 * burst.size() + KBurstHeapAllowance)
                << "a burst of " << burst.size() << " bytes grew the heap; " << run.where();
        }
        RfbProtocol& session = *live->rig.session;
        if (!live->ended()) {
            ASSERT_LE(session.envelopePayload.capacity(), 65536u) << run.where();
            ASSERT_LE(session.clipBuffer.capacity(), size_t(8) << 20) << run.where();
        }

        if (live->ended() || !completePartialMessage(*live)) {
            ASSERT_TRUE(endAllowed || !framingKept)
                << "the session ended: " << lastError(*live) << "; " << types << "; " << run.where();
            ASSERT_FALSE(live->link().isConnected()) << "the session left its link open; " << run.where();
            silentEnds += live->rig.errors.size() > errorsBefore ? 0 : 1;
            live.reset();
            ++ends;
            continue;
        }

        ASSERT_EQ(live->link().bytesAvailable(), 0) << "a partial message stayed partial; " << run.where();
        std::vector<DecodedUpdate> updates;
        std::string why;
        ASSERT_TRUE(live->reader.readNew(live->link().sent(), session.clientFormat, updates, &why))
            << why << "; " << run.where();
        ASSERT_TRUE(updates.empty()) << "an update nobody asked for; " << run.where();

        if (session.streaming) {
            const auto probeStarted = std::chrono::steady_clock::now();
            ASSERT_TRUE(answersProbe(*live)) << run.where();
            ASSERT_LT(std::chrono::steady_clock::now() - probeStarted, KStepLimit)
                << "the probe stalled the session; " << run.where();
            ++probes;
            lost += live->reader.lost() ? 1 : 0;
            ++answeredWith[session.preferredEncoding];
        }
    }
    live.reset();
    const size_t after = heapInUse();
    if (after > baseline) {
        EXPECT_LT(after - baseline, KLeakAllowance) << "heap kept by ended sessions";
    }
    std::printf(
        "[fuzz] %llu cases: %d sessions, %d ended by the client (%d without an error line), %d probes "
        "answered (%d past an unframed body)\n",
        (unsigned long long)run.cases(), sessions, ends, silentEnds, probes, lost);
    std::string encodings = "[fuzz] probes by encoding:";
    for (const auto& [encoding, count] : answeredWith)
        encodings += " " + std::to_string(encoding) + "=" + std::to_string(count);
    std::printf("%s\n", encodings.c_str());
    EXPECT_GT(probes, 0);
    EXPECT_GT(ends, 0) << "the run should reach the session-ending paths";
}

TEST_P(ClientStreamFuzz, RandomHandshakesEndInTimeWithAReadableStream) {
    GlobalsGuard guard;
    VideoCodecGuard videoGuard;
    const bool tablet = GetParam().tablet;
    FuzzRun run(std::string("handshakes, ") + GetParam().name);
    FuzzRandom r(run.seed());
    MessageGenerator generator(r, tablet, MessageScreen{KScreen.width, KScreen.height});
    int reachedLoop = 0;

    while (run.next()) {
        drawOptions(r, tablet);
        bool intact = false;
        const Bytes bytes = testing::handshakeBytes(r, generator, tablet,
                                                    MessageScreen{KScreen.width, KScreen.height}, &intact);
        SessionRig rig(tablet, &bus);
        rig.session->handshakeTimeoutMs = 20;
        rig.session->setupTimeoutMs = 50;
        rig.session->displayPrepTimeoutMs = 50;
        rig.session->stallTimeout = 50'000'000;  // a partial message at the end stalls, then the session ends
        ASSERT_TRUE(publishWholeThrough(bus, *capture, picture, KPublishWait)) << run.where();
        rig.link->feed(bytes.data(), bytes.size());
        rig.stopWhenInputUsed(2);
        rig.session->start();
        ASSERT_LT(run.caseElapsed(), KStepLimit) << "the handshake did not end in time; " << run.where();

        const std::vector<uint8_t>& sent = rig.link->sent();
        const std::string greeting = "RFB 003.008\n";
        ASSERT_GE(sent.size(), greeting.size()) << run.where();
        ASSERT_TRUE(std::equal(greeting.begin(), greeting.end(), sent.begin())) << run.where();
        if (intact) {
            ASSERT_EQ(rig.session->handshakeStage, 4) << "an intact handshake failed; " << run.where();
        }
        if (rig.session->handshakeStage != 4) continue;
        ++reachedLoop;

        // Security (a list of one type and the result, or for an old client
        // the type alone, as a 32-bit 1), ServerInit, then messages a client
        // can read.
        RecordSource handshake(sent);
        const bool legacy = sent.size() > 13 && sent[13] == 0;
        Bytes skipped(12 + (legacy ? 4 : 6) + 20);
        uint8_t length[4];
        ASSERT_TRUE(handshake.read(skipped.data(), skipped.size()) && handshake.read(length, 4))
            << run.where();
        uint32_t nameLength = 0;
        for (int i = 0; i < 4; ++i)
            nameLength |= uint32_t(length[i]) << (tablet ? 8 * i : 8 * (3 - i));
        Bytes name(nameLength);
        ASSERT_TRUE(handshake.read(name.data(), name.size())) << run.where();
        StreamFollower reader(tablet, KScreen);
        std::vector<uint8_t> rest(sent.begin() + long(handshake.position()), sent.end());
        std::vector<DecodedUpdate> updates;
        std::string why;
        ASSERT_TRUE(reader.readNew(rest, rig.session->clientFormat, updates, &why))
            << why << "; " << run.where();
    }
    EXPECT_GT(reachedLoop, 0);
}

// ---- faults the fuzzing found, each as its fixed bytes ------------------------------

// A lanes-control message waits for the lanes only while an offer is out:
// the first one after the offer may wait, a second one finds nothing to
// wait for and is answered at once, so that a client cannot stall its
// session two seconds per two-byte message.
TEST(LanesControl, OnlyTheFirstAfterAnOfferWaits) {
    GlobalsGuard guard;
    GVyMode = true;
    SessionRig rig(true);
    rig.session->handshakeStage = 4;
    rig.feed(ClientBytes(true).setEncodings({29}));
    ASSERT_EQ(rig.pump(), 1);
    ASSERT_NE(rig.session->laneToken, 0u) << "the lanes were offered";

    rig.session->clockNs = [] {
        static int64_t now = 1'000'000'000;  // each reading 50 ms on: the first wait ends at once
        return now += 50'000'000;
    };
    rig.feed(ClientBytes(true).u8(250).u8(0x81));
    ASSERT_EQ(rig.pump(), 1);
    rig.session->clockNs = &RfbProtocol::steadyClockNs;

    const auto started = std::chrono::steady_clock::now();
    rig.feed(ClientBytes(true).u8(250).u8(0x81).u8(250).u8(4));
    ASSERT_EQ(rig.pump(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 500ms)
        << "a lanes-control message without an offer waited";
}

// Only a client that listed the tile lanes (29) is offered them: retiring
// lanes it never had, then taking the resynchronising update, does not make
// the next incremental request offer lanes (a lane offer is a server message
// such a client need not know).
TEST(LaneOffer, NotMadeAfterARetireFromAClientWithoutLanes) {
    GlobalsGuard guard;
    GVyMode = true;
    WithFrames frames;
    Live live(frames.bus, *frames.capture, frames.picture, true);
    ASSERT_TRUE(live.published);
    live.rig.feed(ClientBytes(true).setEncodings({0}).u8(250).u8(0));
    ASSERT_EQ(live.rig.pump(), 2);
    ASSERT_TRUE(answersProbe(live)) << "the resynchronising update";

    const size_t before = live.link().sent().size();
    live.rig.feed(ClientBytes(true).updateRequest(true, 0, 0, KScreen.width, KScreen.height));
    ASSERT_EQ(live.rig.pump(), 1);
    EXPECT_EQ(live.link().sent().size(), before) << "the session wrote a lane offer";
    EXPECT_EQ(live.rig.session->laneToken, 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, ClientStreamFuzz,
                         ::testing::Values(ModeCase{"Standard", false}, ModeCase{"Tablet", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
