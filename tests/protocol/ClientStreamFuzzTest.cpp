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

// ---- client messages -------------------------------------------------------------

// Types of client messages a session reads, with how often a burst draws
// each (per thousand messages; the envelope, which ends a standard session
// that did not list the extensions, less often there); the rest are unknown
// to the session.
struct TypeWeight {
    uint8_t type;
    uint32_t standard, tablet;
};
const TypeWeight KClientTypes[] = {
    {0, 60, 60},   {1, 30, 30},   {2, 100, 100}, {3, 100, 100}, {4, 80, 80},   {5, 100, 100},
    {6, 50, 50},   {150, 30, 30}, {246, 5, 20},  {247, 30, 30}, {248, 50, 50}, {249, 50, 50},
    {250, 40, 40}, {251, 30, 30}, {252, 30, 30}, {253, 30, 30}, {254, 30, 30},
};
const uint8_t KUnknownTypes[] = {7, 8, 100, 127, 149, 151, 200, 245, 255};

// Encoding numbers with a meaning to the session, and a few without. The
// tile lanes (29) are left to the lane tests: their offer opens sockets.
const int32_t KEncodings[] = {0,    1,  4,    5,    6,    8,    16,   21,   22,   23,   24,  25,  26,  27,
                              28,   30, -222, -223, -239, -314, -232, -351, -350, -352, -23, -26, -32, -247,
                              -256, 31, 32,   33,   34,   35,   36,   37,   38,   42,   7,   -1,  2,   9};

// Pixel formats as the 16 wire bytes (maxima most significant byte first):
// everyday ones, grey, a palette, and hostile ones with unused channels at
// wild shifts.
const uint8_t KFormats[][16] = {
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},  {32, 24, 1, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16},
    {32, 32, 0, 1, 0, 255, 0, 255, 0, 255, 24, 16, 8}, {24, 24, 0, 1, 0, 255, 0, 255, 0, 255, 0, 8, 16},
    {24, 24, 1, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0},  {16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0},
    {16, 15, 1, 1, 0, 31, 0, 31, 0, 31, 10, 5, 0},     {16, 12, 0, 1, 0, 15, 0, 15, 0, 15, 8, 4, 0},
    {8, 8, 0, 1, 0, 7, 0, 7, 0, 3, 0, 3, 6},           {8, 6, 0, 1, 0, 3, 0, 3, 0, 3, 4, 2, 0},
    {8, 8, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0},         {8, 4, 0, 1, 0, 15, 0, 0, 0, 0, 0, 0, 0},
    {16, 16, 0, 1, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0},   {32, 24, 0, 1, 0, 255, 0, 0, 0, 0, 0, 0, 0},
    {8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},           {16, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0xD1, 0x70, 0x1D},
    {32, 24, 0, 1, 0, 255, 0, 255, 0, 0, 16, 8, 40},   {32, 24, 0, 1, 0, 0, 0, 0, 0, 0, 200, 100, 255},
    {16, 16, 0, 1, 0, 31, 0, 0, 0, 31, 11, 255, 0},    {32, 24, 0, 1, 0xFF, 0xFF, 0, 255, 0, 255, 16, 8, 0},
};

const uint8_t KEnvelopeKinds[] = {1, 3, 4, 5, 7, 9, 10, 11, 12, 16, 18, 20, 21, 25, 27, 2, 6, 15, 0, 28, 200};

// One message of a burst.
struct Message {
    uint8_t type = 0;
    Bytes bytes;
};

class MessageGenerator {
public:
    MessageGenerator(FuzzRandom& random, bool tablet) : r(random), mTablet(tablet) {}

    Message make() {
        Message m;
        m.type = r.below(200) == 0 ? r.pick(KUnknownTypes) : drawType();
        m.bytes = body(m.type);
        return m;
    }

    // A message of the given type, well-formed as a client would send it.
    Bytes body(uint8_t type) {
        ClientBytes b(mTablet);
        b.u8(type);
        switch (type) {
            case 0:
                b.raw({0, 0, 0});
                append(b, pixelFormat());
                break;
            case 1: {
                const uint32_t count = r.chance(5) ? 65535 - r.below(3) : r.below(20);
                b.u8(0).u16(uint32_t(r.word())).u16(count);
                append(b, r.bytes(size_t(count) * 6));
                break;
            }
            case 2: {  // the builders below write their own type byte
                std::vector<int32_t> list;
                const uint32_t count = r.chance(3) ? 1000 + r.below(64536) : r.below(14);
                for (uint32_t i = 0; i < count; ++i)
                    list.push_back(r.chance(90) ? r.pick(KEncodings) : r.s32());
                return ClientBytes(mTablet).setEncodings(list).bytes();
            }
            case 3: {
                const bool whole = r.chance(50);
                return ClientBytes(mTablet)
                    .updateRequest(r.chance(50), whole ? 0 : uint16_t(r.word()),
                                   whole ? 0 : uint16_t(r.word()), whole ? KScreen.width : uint16_t(r.word()),
                                   whole ? KScreen.height : uint16_t(r.word()))
                    .bytes();
            }
            case 4:
                b.u8(r.below(2)).u16(uint32_t(r.word())).u32(r.chance(70) ? 0x20 + r.below(0xFF00) : r.u32());
                break;
            case 5:
                b.u8(r.byte())
                    .u16(uint32_t(r.chance(80) ? r.below(KScreen.width + 8) : r.word()))
                    .u16(uint32_t(r.chance(80) ? r.below(KScreen.height + 8) : r.word()));
                break;
            case 6: {
                Bytes text = r.chance(10) ? Bytes{'T', 'a', 'v', 'r', 'o', 'C', 'l', 'i',
                                                  'e', 'n', 't', 'B', 'E', 'A', 'M'}
                                          : Bytes{};
                const Bytes more = r.bytes(r.chance(3) ? r.below(1 << 20) : r.below(80));
                text.insert(text.end(), more.begin(), more.end());
                if (r.chance(1)) text.resize((size_t(8) << 20) + 1 + r.below(16));  // over the limit
                b.raw({0, 0, 0}).u32(uint32_t(text.size()));
                append(b, text);
                break;
            }
            case 150:
                b.u8(r.below(2))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()))
                    .u16(uint32_t(r.word()));
                break;
            case 246: {
                const Bytes payload =
                    r.bytes(r.chance(2) ? 65537 + r.below(4) : r.below(r.chance(10) ? 2000 : 64));
                b.u8(r.chance(90) ? 1 : r.byte()).u8(r.pick(KEnvelopeKinds)).raw({uint8_t(r.word()), 0});
                b.le32(uint32_t(payload.size()));
                append(b, payload);
                break;
            }
            case 247:
            case 250:
            case 251:
            case 252:
            case 253:
            case 254:
                b.u8(byteFor(type));
                break;
            case 248:
                b.u8(r.below(r.chance(90) ? 5 : 256))
                    .u8(r.below(r.chance(90) ? 4 : 256))
                    .u8(r.byte())
                    .u8(r.byte());
                b.s32(r.s32()).s32(r.s32());
                break;
            case 249: {
                const uint32_t count = r.chance(5) ? 255 : r.below(13);
                b.u8(count);
                for (uint32_t i = 0; i < count; ++i)
                    b.u8(r.below(12))
                        .u8(r.below(r.chance(90) ? 4 : 256))
                        .u16(r.below(KScreen.width + 4))
                        .u16(r.below(KScreen.height + 4));
                break;
            }
            default:  // unknown types: a few bytes of anything
                append(b, r.bytes(r.below(12)));
                break;
        }
        return b.bytes();
    }

private:
    static void append(ClientBytes& b, const Bytes& more) { b.raw(std::string(more.begin(), more.end())); }

    uint8_t drawType() {
        uint32_t total = 0;
        for (const TypeWeight& w : KClientTypes)
            total += mTablet ? w.tablet : w.standard;
        uint32_t x = r.below(total);
        for (const TypeWeight& w : KClientTypes) {
            const uint32_t weight = mTablet ? w.tablet : w.standard;
            if (x < weight) return w.type;
            x -= weight;
        }
        return 3;
    }

    uint8_t byteFor(uint8_t type) {
        switch (type) {
            case 250: {  // lanes control: retire, a lane count, datagrams
                static const uint8_t KRequests[] = {0, 0, 1, 4, 8, 9, 127, 0x81, 0xFF};
                return r.pick(KRequests);
            }
            case 251:  // panel rate
                return uint8_t(r.chance(60) ? 30 + r.below(211) : r.byte());
            default:
                return r.chance(50) ? uint8_t(r.below(101)) : r.byte();
        }
    }

    Bytes pixelFormat() {
        Bytes f(16, 0);
        if (r.chance(75)) {
            const uint8_t(&known)[16] = KFormats[r.below(sizeof(KFormats) / sizeof(KFormats[0]))];
            f.assign(known, known + 16);
            if (r.chance(15)) r.mutate(f, FuzzRandom::Mutation::FlipBit);
            return f;
        }
        static const uint8_t KBits[] = {8, 16, 24, 32, 8, 16, 32, 0, 1, 12, 31, 64, 255};
        static const uint16_t KMaxima[] = {0, 1, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 4095, 65535, 0, 255};
        const uint8_t bits = r.pick(KBits);
        f[0] = bits;
        f[1] = r.chance(70) ? uint8_t(std::min<int>(bits, 24)) : r.byte();
        f[2] = r.chance(45) ? 0 : r.chance(80) ? 1 : r.byte();
        f[3] = r.chance(90) ? 1 : r.chance(50) ? 0 : r.byte();
        for (int c = 0; c < 3; ++c) {
            const uint16_t max = r.chance(85) ? r.pick(KMaxima) : uint16_t(r.next());
            f[size_t(4 + 2 * c)] = uint8_t(max >> 8);
            f[size_t(5 + 2 * c)] = uint8_t(max);
            f[size_t(10 + c)] = r.chance(70) && bits ? uint8_t(r.below(bits)) : r.byte();
        }
        if (r.chance(10)) r.mutate(f, FuzzRandom::Mutation::Overwrite);
        f.resize(16, 0);
        return f;
    }

    FuzzRandom& r;
    bool mTablet;
};

// Types whose message may end the session: a format no conversion can
// serve, an oversized text or envelope, a refused or faulty envelope, and
// types the session does not know.
bool mayEnd(uint8_t type) {
    return type == 0 || type == 6 || type == 246 ||
           std::none_of(std::begin(KClientTypes), std::end(KClientTypes),
                        [type](const TypeWeight& w) { return w.type == type; });
}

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
    MessageGenerator generator(r, tablet);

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

// ---- through the handshake ---------------------------------------------------------

// Version, security choice and ClientInit as a client sends them, sometimes
// damaged, then the setup messages and a few more.
Bytes handshakeBytes(FuzzRandom& r, MessageGenerator& generator, bool tablet, bool* intact) {
    static const char* const KVersions[] = {"RFB 003.008\n", "RFB 003.008\n", "RFB 003.007\n",
                                            "RFB 003.003\n", "RFB 003.889\n", "RFB 004.001\n",
                                            "RFB 000.000\n", "HTTP/1.1 GET"};
    const std::string version = r.pick(KVersions);
    Bytes b(version.begin(), version.end());
    const bool legacy = version == "RFB 003.003\n";
    if (!legacy) b.push_back(r.chance(90) ? 1 : r.byte());
    static const uint8_t KTabletFlags[] = {0x81, 0xC1, 0xA1, 0xE1, 0x01, 0x00};
    b.push_back(r.chance(85) ? (tablet ? r.pick(KTabletFlags) : uint8_t(r.below(2))) : r.byte());
    *intact = version.compare(0, 8, "RFB 003.") == 0 && (legacy || b[12] == 1);

    ClientBytes setup(tablet);
    for (int i = 0, n = int(r.below(2)); i < n; ++i) {
        const Bytes format = generator.body(0);
        setup.raw(std::string(format.begin(), format.end()));
    }
    setup.setEncodings({r.pick(KEncodings), r.pick(KEncodings), 0, -223});
    setup.updateRequest(false, 0, 0, KScreen.width, KScreen.height);
    const Bytes more = setup.bytes();
    b.insert(b.end(), more.begin(), more.end());
    for (int i = 0, n = int(r.below(3)); i < n; ++i) {
        static const uint8_t KAfterSetup[] = {3, 4, 5, 150, 247, 248, 249, 251, 252, 253, 254};
        const Bytes m = generator.body(r.pick(KAfterSetup));
        b.insert(b.end(), m.begin(), m.end());
    }
    if (r.chance(15)) {
        r.mutate(b);
        *intact = false;
    }
    return b;
}

TEST_P(ClientStreamFuzz, RandomHandshakesEndInTimeWithAReadableStream) {
    GlobalsGuard guard;
    VideoCodecGuard videoGuard;
    const bool tablet = GetParam().tablet;
    FuzzRun run(std::string("handshakes, ") + GetParam().name);
    FuzzRandom r(run.seed());
    MessageGenerator generator(r, tablet);
    int reachedLoop = 0;

    while (run.next()) {
        drawOptions(r, tablet);
        bool intact = false;
        const Bytes bytes = handshakeBytes(r, generator, tablet, &intact);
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
