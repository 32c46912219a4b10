// The extension envelope through a session on an in-memory link, driven by
// the tablet-mode test client: every client kind is read, checked and
// answered (refusals, disconnects, the remote microphone, the diagnostic
// upload, host commands, presence, screen reports and rich touch), and the
// server's own envelopes carry what the session holds.
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/TabletClient.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::GlobalsGuard;
using testing::SessionRig;
using testing::TabletClient;
using testing::TabletEnvelope;
namespace P = testing::TabletPayload;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// The 24 bytes of these three constants all differ, so a swapped half or a wrong byte order would
// show when the 48-byte presence offer is compared with them.
constexpr uint64_t KSessionId = 0x1122334455667788ull;
constexpr uint64_t KTokenHigh = 0xA1A2A3A4A5A6A7A8ull;
constexpr uint64_t KTokenLow = 0xB1B2B3B4B5B6B7B8ull;

// The first six bytes of an audio status: generation at offset 0, state at 4, fault at 5. Later
// fields, such as the signed value at 8 and the queue depth at 10, are left out, so comparing two
// views says nothing about them.
struct StatusView {
    uint32_t generation;
    int state, fault;
};

bool operator==(const StatusView& a, const StatusView& b) {
    return a.generation == b.generation && a.state == b.state && a.fault == b.fault;
}
std::ostream& operator<<(std::ostream& os, const StatusView& s) {
    return os << "(" << s.generation << "," << s.state << "," << s.fault << ")";
}

// Reads by offset and does not look at the envelope's kind. send() has the kind checked through
// only() first.
StatusView statusOf(const TabletEnvelope& e) {
    return {e.u32(0), e.u8(4), e.u8(5)};
}
// Diagnostic statuses: session, state, fault.
struct DiagnosticView {
    // The two byte counts sit at offsets 12 and 16 of the diagnostic status; diagnostic() fills
    // this view.
    uint64_t session;
    int state, fault;
    uint32_t raw, processed;
};

// A platform input whose host facts a test chooses.
class FactsSysInput final : public SysInput {
public:
    // The two facts are handed back unchanged by hostCapabilities() and keyRepeatConfig(); every
    // inject call is a no-op. The repeat word packs two 16-bit values, the first one sent in the
    // low half: 700 | 40 << 16 goes out as 700, then 40.
    FactsSysInput(uint32_t capabilities, uint32_t repeat) : mCapabilities(capabilities), mRepeat(repeat) {}
    bool init() override { return true; }
    void injectKey(uint32_t, bool, bool) override {}
    void injectKeyUnicode(uint32_t, bool, bool) override {}
    void setKeyHostRepeat(uint32_t, bool) override {}
    void injectKeyRepeat(uint32_t) override {}
    void injectMouse(int32_t, int32_t) override {}
    void injectMouseButton(int32_t, bool, int32_t, int32_t, int32_t) override {}
    void injectMouseWheel(int32_t, bool, bool) override {}
    void resetModifiers() override {}
    void setScaleFactor(double) override {}
    bool injectGesture(GestureKind, GesturePhase, int32_t, int32_t, uint8_t, uint8_t) override {
        return false;
    }
    void releaseTouch() override {}
    uint32_t hostCapabilities() const override { return mCapabilities; }
    uint32_t keyRepeatConfig() const override { return mRepeat; }
    void invokeHostCommand(uint32_t) override {}

private:
    uint32_t mCapabilities, mRepeat;
};

// A tablet-mode session past ServerInit with a presence id, and the test
// client on its link. The client's pump runs the session's message loop.
// TMPDIR pointed at a private folder for one test, removed afterwards, so
// that the bundles of finished and aborted captures stay inside it.
class PrivateTemporaryFolder {
public:
    // The old value is copied into a string first, because setenv may invalidate the pointer
    // getenv returned. The parent folder is also worked out before TMPDIR changes, so the private
    // folder is created inside the usual temporary folder. mkdtemp replaces the six X characters
    // in place, so pattern holds the real name afterwards.
    PrivateTemporaryFolder() {
        if (const char* old = std::getenv("TMPDIR")) mOld = old;
        std::string pattern = (std::filesystem::temp_directory_path() / "tavro-bundle-XXXXXX").string();
        if (mkdtemp(pattern.data())) mPath = pattern;
        setenv("TMPDIR", mPath.c_str(), 1);
    }
    ~PrivateTemporaryFolder() {
        // An empty mOld stands for "was not set", so the variable is then removed rather than set
        // to an empty string.
        if (mOld.empty())
            unsetenv("TMPDIR");
        else
            setenv("TMPDIR", mOld.c_str(), 1);
        // The error_code overload keeps a file system error from being thrown out of the
        // destructor, which would terminate the test program.
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mOld, mPath;
};

// Fixture for the envelope tests. SetUp places the session directly in its running stage; a test
// then negotiates encodings, sends envelopes through the client and checks three records: the
// answers on the link, the signals noted in heard, and the calls logged by the microphone hook and
// the input adapter. Members are destroyed in reverse order, so rig goes before guard and
// temporary.
class Envelope : public ::testing::Test {
protected:
    PrivateTemporaryFolder temporary;  // outlives the rig, whose engine may save a bundle
    void SetUp() override {
        GVyMode = true;
        rig = std::make_unique<SessionRig>(true);
        // Stage 4 replaces a real handshake. At stage 3 the envelope writers send nothing, which
        // WritersSendNothingBeforeServerInitOrWithoutExtensions relies on.
        rig->session->handshakeStage = 4;
        rig->session->presenceSessionId = KSessionId;
        rig->session->recoveryTokenHigh = KTokenHigh;
        rig->session->recoveryTokenLow = KTokenLow;
        // The callback tells the client whether the session handled at least one message. send()
        // and diagnostic() depend on it, as they look for an answer without pumping themselves.
        client.attachMemory(rig->link, [this] { return rig->pump() > 0; });
        // Each signal becomes one text line in heard, in order of arrival, so one comparison
        // covers the arguments, the order and the absence of extra signals.
        RfbProtocol* s = rig->session.get();
        QObject::connect(s, &RfbProtocol::presenceProposal, [this](quint64 g, int r) {
            heard.push_back("proposal " + std::to_string(g) + " " + std::to_string(r));
        });
        QObject::connect(s, &RfbProtocol::presenceHeartbeat,
                         [this](quint64 q) { heard.push_back("heartbeat " + std::to_string(q)); });
        QObject::connect(s, &RfbProtocol::streamPresented, [this](quint64 g, quint64 e) {
            heard.push_back("presented " + std::to_string(g) + " " + std::to_string(e));
        });
        QObject::connect(s, &RfbProtocol::screenReported, [this](int screen, int flags) {
            heard.push_back("screen " + std::to_string(screen) + " " + std::to_string(flags));
        });
        // A claim carries the id of the session being recovered, which may differ from this
        // session's own, so the id is part of the line.
        QObject::connect(s, &RfbProtocol::presenceRecoveryClaim,
                         [this](quint64 id, quint64 high, quint64 low, quint64 g, int r) {
                             heard.push_back("claim " + std::to_string(id) + " " + std::to_string(high) +
                                             " " + std::to_string(low) + " " + std::to_string(g) + " " +
                                             std::to_string(r));
                         });
    }

    // SetEncodings with the extensions on, then the envelopes it produced.
    std::vector<TabletEnvelope> negotiate(
        const std::vector<int32_t>& encodings = TabletClient::tabletEncodings()) {
        // EXPECT rather than ASSERT, because the fatal macros return without a value and so do not
        // compile in a function that returns one. The same holds for the other helpers that return
        // something. Draining here also clears the link, so that a later only() sees just the
        // answer to its own message.
        EXPECT_TRUE(client.setEncodings(encodings));
        rig->pump();
        return drain();
    }
    // Every whole server message waiting on the link, as envelopes.
    std::vector<TabletEnvelope> drain() {
        std::vector<TabletEnvelope> out;
        TabletClient::ServerMessage m;
        while (client.readMessage(&m)) {
            // Type 250 is the envelope message. Anything else the session writes is reported as a
            // failure, yet its envelope is still appended.
            EXPECT_EQ(m.type, 250);
            out.push_back(m.envelope);
        }
        return out;
    }
    // The one envelope a message produced (of kind when given).
    TabletEnvelope only(int kind = -1) {
        // Takes everything that is waiting, so a second answer to the same message fails here
        // instead of leaking into the next check. With no answer it returns an empty envelope,
        // since front() on an empty vector is undefined; with several it returns the first.
        const std::vector<TabletEnvelope> got = drain();
        EXPECT_EQ(got.size(), 1u);
        if (got.empty()) return TabletEnvelope{};
        if (kind >= 0) {
            EXPECT_EQ(got.front().kind, kind);
        }
        return got.front();
    }
    // Fits only messages that draw exactly one audio status. For those that must stay unanswered
    // use silent(), and for the diagnostic kinds diagnostic().
    StatusView send(uint8_t kind, const Bytes& payload, uint16_t flags = 0) {
        EXPECT_TRUE(client.sendEnvelope(kind, payload, flags));
        return statusOf(only(TabletClient::KAudioStatus));
    }
    // Brings the session's microphone stream to the playing state (a capture
    // starts only then): hello, start, then frames until the playout worker
    // has begun the sink and the "playing" status came back. The generation.
    uint32_t playStream() {
        EXPECT_TRUE(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello()));
        // The offer begins with the generation the session has just assigned. The start must
        // repeat it, as any other value is refused with fault 9.
        const uint32_t generation = only(TabletClient::KAudioOffer).u32(0);
        EXPECT_EQ(send(TabletClient::KAudioStart, P::audioStart(generation)).state, 3);
        // The playout worker runs on its own thread, so the number of frames needed is not fixed.
        // The deadline of 3 seconds bounds the wait when the sink never begins.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        for (uint32_t sequence = 1; std::chrono::steady_clock::now() < deadline; ++sequence) {
            // The playing status comes only as the answer to a frame, so waiting without sending
            // would never see it. Sequences start at 1 and each frame moves the position by 480
            // samples, which is 10 ms at 48,000 per second.
            EXPECT_TRUE(client.sendEnvelope(
                TabletClient::KAudioFrame,
                P::audioFrame(generation, sequence, uint64_t(sequence) * 480, Bytes(40, 1))));
            for (const TabletEnvelope& e : drain())
                if (e.kind == TabletClient::KAudioStatus && e.u8(4) == 4) return generation;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // A timeout is recorded without stopping the test, so the caller's later checks still run
        // and may fail as a consequence.
        ADD_FAILURE() << "the stream never started playing";
        return generation;
    }
    // Counterpart of send() for the diagnostic kinds: exactly one diagnostic status must come
    // back. Session is at offset 0, state at 8, fault at 9, and the two byte counts at 12 and 16.
    DiagnosticView diagnostic(uint8_t kind, const Bytes& payload, uint16_t flags = 0) {
        EXPECT_TRUE(client.sendEnvelope(kind, payload, flags));
        const TabletEnvelope e = only(TabletClient::KDiagnosticStatus);
        return {e.u64(0), e.u8(8), e.u8(9), e.u32(12), e.u32(16)};
    }
    // Sends an envelope that must draw no answer at all.
    void silent(uint8_t kind, const Bytes& payload, uint16_t flags = 0) {
        // The explicit pump makes sure the session has handled the envelope before the link is
        // found empty.
        EXPECT_TRUE(client.sendEnvelope(kind, payload, flags));
        rig->pump();
        EXPECT_TRUE(drain().empty()) << "kind " << int(kind);
    }
    // The session gives up its link pointer when it ends, so null is the sign of it. Answers
    // written before that can still be drained by the client.
    bool ended() const { return rig->session->link == nullptr; }
    // The session still reads in step: a client heartbeat-kind envelope
    // (23, not for clients) is refused with the audio status (0, 6, 9).
    void expectInStep() {
        // A fatal failure here returns from this helper only; the calling test carries on. Had a
        // refused payload been left partly unread, its remaining bytes would be taken for the next
        // header and this exchange would fail.
        ASSERT_FALSE(ended());
        EXPECT_EQ(send(23, {}), (StatusView{0, 6, 9}));
    }
    // Call it before negotiate() when the test looks at the host facts, because they are sent as
    // part of the negotiation. The new adapter records into the rig's log like the one it
    // replaces.
    void useHub(uint32_t capabilities, uint32_t repeat) {
        hub = std::make_shared<InputHub>(std::make_unique<FactsSysInput>(capabilities, repeat));
        rig->session->input = testing::makeRecordingInput(rig->inputLog, hub);
    }
    Lines calls() const { return rig->hooks.mic.calls(); }

    GlobalsGuard guard;
    std::unique_ptr<SessionRig> rig;
    TabletClient client{500};
    std::shared_ptr<InputHub> hub;
    Lines heard;
};

// ---- Header checks ----------------------------------------------------------

struct HeaderCase {
    const char* name;
    uint8_t version;
    uint8_t kind;
    // False negotiates encoding 21 alone, which leaves the extension envelopes off.
    bool extensions;
};
std::ostream& operator<<(std::ostream& os, const HeaderCase& c) {
    return os << c.name;
}

// Each row breaks one rule. Kind 23 under version 1 is also refused but keeps the session, so in
// the first row it is the version that ends it. Kinds 0 and 28 lie just outside the range 1 to 27.
// The last row sends a well-formed hello, wrong only because extensions are off.
const HeaderCase KHeaderCases[] = {
    {"Version2", 2, 23, true}, {"KindZero", 1, 0, true},       {"Kind28", 1, 28, true},
    {"Kind255", 1, 255, true}, {"ExtensionsOff", 1, 1, false},
};

class EnvelopeHeader : public Envelope, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(EnvelopeHeader, IsRefusedThenTheConnectionIsAborted) {
    const HeaderCase& c = GetParam();
    negotiate(c.extensions ? TabletClient::tabletEncodings() : std::vector<int32_t>{21});
    // The raw call lets the test choose the version and length fields. 12 is the true length of a
    // hello record, so the length is not what gets refused.
    ASSERT_TRUE(client.sendEnvelopeRaw(c.version, c.kind, 0, 12, P::audioHello()));
    rig->pump();
    EXPECT_TRUE(ended());
    EXPECT_TRUE(rig->hasError("[remote-mic] status generation=0 state=6 fault=9"));
    const std::vector<TabletEnvelope> got = drain();
    if (c.extensions) {
        // The status is written before the connection is aborted, so the client can still read it
        // although the session has dropped its link.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(statusOf(got[0]), (StatusView{0, 6, 9}));
    } else {
        EXPECT_TRUE(got.empty()) << "no envelope goes out before extensions are negotiated";
    }
    EXPECT_TRUE(calls().empty()) << "the payload is not acted on";
}

INSTANTIATE_TEST_SUITE_P(Refusals, EnvelopeHeader, ::testing::ValuesIn(KHeaderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Envelope, LengthAboveTheLimitEndsTheSessionBeforeAnyPayloadIsRead) {
    negotiate();
    // 65537 is one byte above the limit of 65536. No payload follows the header, so the session
    // can only have decided from the header alone.
    ASSERT_TRUE(client.sendEnvelopeRaw(1, 11, 0, 65537, {}));
    rig->pump();
    EXPECT_TRUE(ended());
    // rfind with position 0 is a starts-with test; the rest of the line, which varies, is not
    // compared.
    const bool reported = std::any_of(rig->errors.begin(), rig->errors.end(), [](const std::string& line) {
        return line.rfind("oversized message (", 0) == 0;
    });
    EXPECT_TRUE(reported);
    EXPECT_TRUE(calls().empty());
    // The buffer must not have been grown to the announced length before the limit was checked.
    EXPECT_LE(rig->session->envelopePayload.capacity(), 65536u);
}

// ---- Kinds a client may not send ---------------------------------------------

class ServerOnlyKind : public Envelope, public ::testing::WithParamInterface<int> {};

TEST_P(ServerOnlyKind, EndsTheSessionWithoutAStatus) {
    negotiate();
    // The sixteen zero bytes are a complete payload of a legal length, so the session ends over
    // the kind and not over the framing.
    ASSERT_TRUE(client.sendEnvelope(uint8_t(GetParam()), Bytes(16, 0)));
    rig->pump();
    EXPECT_TRUE(ended());
    EXPECT_TRUE(drain().empty());
}

// These five end the session without a word, whereas the kinds listed for RefusedServerKind draw a
// status and leave it running. A kind moved from one group to the other belongs in the other list.
INSTANTIATE_TEST_SUITE_P(Kinds, ServerOnlyKind, ::testing::Values(15, 17, 19, 22, 24));

struct RefusedKind {
    int kind;
    size_t length;
};
std::ostream& operator<<(std::ostream& os, const RefusedKind& c) {
    return os << c.kind << "/" << c.length;
}

class RefusedServerKind : public Envelope, public ::testing::WithParamInterface<RefusedKind> {};

TEST_P(RefusedServerKind, IsAnsweredWithAnInvalidStatusAndTheSessionGoesOn) {
    negotiate();
    // The status has generation 0 because the refusal is about the kind and no generation is taken
    // from the payload. The lengths for kinds 8, 14 and 2 equal those of the server's own records
    // (4, 8 and 16 bytes), so a plausible length does not help.
    EXPECT_EQ(send(uint8_t(GetParam().kind), Bytes(GetParam().length, 0)), (StatusView{0, 6, 9}));
    expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Kinds, RefusedServerKind,
                         ::testing::Values(RefusedKind{8, 4}, RefusedKind{14, 8}, RefusedKind{23, 0},
                                           RefusedKind{26, 3}, RefusedKind{2, 16}, RefusedKind{6, 12},
                                           RefusedKind{13, 24}));

// ---- The remote microphone ---------------------------------------------------

TEST_F(Envelope, HelloStartFramesAndStopRunOneStream) {
    negotiate();
    // 0x11 sets bits 0 and 4. A hello with no bits set is refused, as the HelloWithoutCapability
    // row shows.
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioHello, P::audioHello(0x11)));
    const TabletEnvelope offer = only(TabletClient::KAudioOffer);
    const uint32_t generation = offer.u32(0);
    EXPECT_NE(generation, 0u);
    EXPECT_EQ(rig->session->offeredAudioGeneration, generation);
    EXPECT_EQ(offer.flags, 1) << "capability bit 4 asks for offer flag bit 0";
    EXPECT_EQ(offer.u32(4), 48000u);
    EXPECT_EQ(offer.u32(8), 64000u);
    EXPECT_EQ(offer.u16(12), 120);
    EXPECT_EQ(offer.u8(14), 1);
    EXPECT_EQ(offer.u8(15), 10);

    // A start naming the wrong generation echoes the number it asked for and does not use up the
    // offer: the correct start right after it is still accepted with state 3.
    EXPECT_EQ(send(TabletClient::KAudioStart, P::audioStart(generation + 1)),
              (StatusView{generation + 1, 6, 9}));
    EXPECT_EQ(send(TabletClient::KAudioStart, P::audioStart(generation)), (StatusView{generation, 3, 0}));

    // Queued frames draw no status; once the worker has begun the sink (the
    // 12th frame reaches the 120 ms target), the next frame answers 4 once.
    silent(TabletClient::KAudioFrame, P::audioFrame(generation, 1, 0, Bytes(40, 3)), 5);
    EXPECT_EQ(rig->hooks.mic.lastFrame().flags, 5) << "the envelope's flags are the frame flags";
    for (uint32_t sequence = 2; sequence <= 12; ++sequence)
        silent(TabletClient::KAudioFrame, P::audioFrame(generation, sequence, 480 * sequence, Bytes(40, 3)));
    // The sink is begun on the worker's thread. Without this wait, frame 13 could be handled too
    // early and draw no status, and the next check would fail now and then.
    ASSERT_TRUE(rig->hooks.mic.sink->waitFor([&] { return rig->hooks.mic.sink->begins == 1; }));
    ASSERT_TRUE(client.sendEnvelope(TabletClient::KAudioFrame,
                                    P::audioFrame(generation, 13, 480 * 13, Bytes(40, 3))));
    const TabletEnvelope playing = only(TabletClient::KAudioStatus);
    EXPECT_EQ(statusOf(playing), (StatusView{generation, 4, 0}));
    EXPECT_EQ(playing.s16(8), -9600);
    // Thirteen frames of 10 ms have been sent, so 130 ms is the most that can be queued. It is an
    // upper bound because the worker may already have taken some out.
    EXPECT_LE(playing.u16(10), 130) << "the queue depth in ms";
    // A further frame on the playing stream stays unanswered, which shows that state 4 is reported
    // once and not per frame.
    silent(TabletClient::KAudioFrame, P::audioFrame(generation, 14, 480 * 14, Bytes(40, 3)));

    // The record describes the last frame, while count covers the whole stream: 14 frames. The
    // flags are back to 0 although frame 1 carried 5, so they belong to a single frame and are not
    // kept.
    const RemoteMicEngine::FrameRecord frame = rig->hooks.mic.lastFrame();
    EXPECT_EQ(frame.count, 14u);
    EXPECT_EQ(frame.generation, generation);
    EXPECT_EQ(frame.sequence, 14u);
    EXPECT_EQ(frame.flags, 0);
    EXPECT_EQ(frame.bytes, 40u);

    EXPECT_EQ(send(TabletClient::KAudioStop, P::audioStop(generation, 2)), (StatusView{generation, 5, 0}));
    // The start's status also left a line in the log, which is looked up here after the stream has
    // stopped.
    EXPECT_TRUE(
        rig->hasError("[remote-mic] status generation=" + std::to_string(generation) + " state=3 fault=0"));
}

struct AudioRefusal {
    const char* name;
    uint8_t kind;
    // A callable instead of ready bytes, so the payload is built when the test runs and not during
    // static initialisation.
    std::function<Bytes()> payload;
};
std::ostream& operator<<(std::ostream& os, const AudioRefusal& c) {
    return os << c.name;
}

// The rows feed lengths, zero generations, reasons and padding that the reader must reject before
// the engine is involved. A bad record gets generation 0 in the status even where it names 7,
// unlike a well-formed start for an unknown generation, which gets its own number back.
const AudioRefusal KAudioRefusals[] = {
    {"HelloElevenBytes", 1,
     [] {
         Bytes b = P::audioHello();
         b.pop_back();
         return b;
     }},
    {"HelloWithoutCapability", 1, [] { return P::audioHello(0); }},
    {"StartFiveBytes", 3,
     [] {
         // Generation 1 followed by one byte too many: the four-byte number would be acceptable,
         // so it is the length that is refused.
         return Bytes{1, 0, 0, 0, 0};
     }},
    {"StartGenerationZero", 3, [] { return P::audioStart(0); }},
    {"StopReason5", 4, [] { return P::audioStop(7, 5); }},
    {"StopGenerationZero", 4, [] { return P::audioStop(0, 1); }},
    {"StopPaddingSet", 4,
     [] {
         Bytes b = P::audioStop(7, 1);
         b[6] = 1;
         return b;
     }},
    {"FrameAnnouncingTenWithNineAfterTheHeader", 5,
     [] {
         // The frame header takes 24 bytes and byte 16 is the low byte of the announced size.
         // Raising it from 9 to 10 calls for 34 bytes in all, while only 33 are there.
         Bytes b = P::audioFrame(7, 1, 0, Bytes(9, 1));
         b[16] = 10;
         return b;
     }},
    {"FrameGenerationZero", 5, [] { return P::audioFrame(0, 1, 0, Bytes(9, 1)); }},
    {"FrameHeaderOnly", 5, [] { return Bytes(24, 0); }},
    {"FinishTwentyThreeBytes", 12, [] { return Bytes(23, 1); }},
};

class AudioKindRefusal : public Envelope, public ::testing::WithParamInterface<AudioRefusal> {};

TEST_P(AudioKindRefusal, IsAnsweredWithAnInvalidStatusAndTheSessionGoesOn) {
    negotiate();
    EXPECT_EQ(send(GetParam().kind, GetParam().payload()), (StatusView{0, 6, 9}));
    expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Payloads, AudioKindRefusal, ::testing::ValuesIn(KAudioRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Envelope, AudioKindsWithoutAMicrophoneEngineAreUnavailable) {
    // Without an engine a well-formed request gets fault 3 rather than 9, so a client can tell "no
    // microphone here" from a malformed record.
    rig->hooks.withMic = false;
    negotiate();
    EXPECT_EQ(send(TabletClient::KAudioHello, P::audioHello()), (StatusView{0, 6, 3}));
    EXPECT_EQ(send(TabletClient::KAudioStart, P::audioStart(1)), (StatusView{0, 6, 3}));
    EXPECT_EQ(send(TabletClient::KAudioStart, Bytes(3, 0)), (StatusView{0, 6, 9}))
        << "length is checked first";
}

TEST_F(Envelope, StartOfAGenerationNeverOfferedIsRefused) {
    negotiate();
    // No hello was sent, so there is no offer that generation 3 could match. The record itself is
    // well formed, hence the status names 3 instead of 0.
    EXPECT_EQ(send(TabletClient::KAudioStart, P::audioStart(3)), (StatusView{3, 6, 9}));
    EXPECT_TRUE(calls().empty()) << "the engine is not asked";
}

// ---- The diagnostic capture ----------------------------------------------------

uint64_t fnv1a(const Bytes& bytes) {
    // Each byte is mixed in by XOR before the multiplication, which wraps modulo 2^64; swapping
    // the two steps gives other digests. An empty track yields the start value. The start value
    // and multiplier must stay equal to the session's, since an upload is saved only when the
    // digests match.
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

TEST_F(Envelope, UploadIsAcknowledgedAbout16KiBApartAndSavedOnMatchingDigests) {
    negotiate();
    playStream();
    // 42 is 0x2a, which appears as sixteen hexadecimal digits at the end of the saved folder's
    // name.
    constexpr uint64_t KCapture = 42;
    P::DiagnosticStart start;
    start.session = KCapture;
    const DiagnosticView recording = diagnostic(TabletClient::KDiagnosticStart, P::diagnosticStart(start));
    EXPECT_EQ(recording.session, KCapture);
    EXPECT_EQ(recording.state, 2);

    P::DiagnosticStop stop;
    stop.session = KCapture;
    stop.rawSamples = 20000;  // 40,000 bytes
    const DiagnosticView uploading = diagnostic(TabletClient::KDiagnosticStop, P::diagnosticStop(stop));
    EXPECT_EQ(uploading.state, 3);
    // The hold is set once the stop is accepted and lasts until the capture is finished or has
    // failed.
    EXPECT_TRUE(rig->session->diagnosticHold);

    // Filled with a pattern that runs through all 256 byte values before repeating, because 7 is
    // odd. A lost or shifted byte therefore changes the digest, which a constant fill might hide.
    Bytes track(40000);
    for (size_t i = 0; i < track.size(); ++i)
        track[i] = uint8_t(i * 7 + 1);
    std::vector<uint32_t> acknowledged;
    for (size_t offset = 0; offset < track.size(); offset += 8000) {
        // Five chunks of 8,000 bytes make up the 40,000 announced by the stop, without gap or
        // overlap.
        const Bytes chunk(track.begin() + long(offset), track.begin() + long(offset + 8000));
        ASSERT_TRUE(client.sendEnvelope(TabletClient::KDiagnosticChunk,
                                        P::diagnosticChunk(KCapture, 1, 48000, offset, chunk)));
        for (const TabletEnvelope& e : drain())
            acknowledged.push_back(e.u32(12));
    }
    // 16 KiB is 16,384 bytes. After two chunks 16,000 have arrived, just too few; the third brings
    // 24,000 and the status. The next would be due at 40,384, beyond the end of the track.
    EXPECT_EQ(acknowledged, std::vector<uint32_t>{24000})
        << "one status, after the chunk reaching 24,000 bytes";
    // All bytes have arrived, yet the hold remains: completion is decided by the finish record and
    // its digests.
    EXPECT_TRUE(rig->session->diagnosticHold);

    // The first digest covers the raw track; the second is that of an empty track, as no processed
    // bytes were sent.
    const DiagnosticView saved =
        diagnostic(TabletClient::KDiagnosticFinish, P::diagnosticFinish(KCapture, fnv1a(track), fnv1a({})));
    EXPECT_EQ(saved.state, 4);
    EXPECT_EQ(saved.raw, 40000u);
    // The folder name has a variable middle part, so only its beginning and its last 17 characters
    // (a dash and sixteen digits) are compared. The size test keeps size() - 17 from wrapping
    // around on a short line.
    const auto saved42 = std::find_if(rig->lines.begin(), rig->lines.end(), [&](const std::string& line) {
        return line.rfind("Remote Mic diagnostic saved: " + temporary.path() + "/orvane-mic-diagnostics-",
                          0) == 0 &&
               line.size() > 16 && line.compare(line.size() - 17, 17, "-000000000000002a") == 0;
    });
    EXPECT_NE(saved42, rig->lines.end()) << "the bundle's folder under TMPDIR is named";
    EXPECT_FALSE(rig->session->diagnosticHold);
    EXPECT_EQ(rig->session->diagnosticAckedBytes, 0u);
}

TEST_F(Envelope, AFailedChunkIsAlwaysAnsweredAndEndsTheHold) {
    negotiate();
    playStream();
    P::DiagnosticStart start;
    diagnostic(TabletClient::KDiagnosticStart, P::diagnosticStart(start));
    P::DiagnosticStop stop;
    // 4,000 samples of two bytes announce 8,000 bytes, so the 100 bytes sent first leave the
    // upload far from complete.
    stop.rawSamples = 4000;
    diagnostic(TabletClient::KDiagnosticStop, P::diagnosticStop(stop));
    silent(TabletClient::KDiagnosticChunk, P::diagnosticChunk(1, 1, 48000, 0, Bytes(100, 1)));
    // Byte 100 is due next, and offset 500 would leave a hole. The status still counts the 100
    // bytes accepted earlier, not those of the refused chunk.
    const DiagnosticView gap =
        diagnostic(TabletClient::KDiagnosticChunk, P::diagnosticChunk(1, 1, 48000, 500, Bytes(100, 1)));
    EXPECT_EQ(gap.state, 5);
    EXPECT_EQ(gap.fault, 5);
    EXPECT_EQ(gap.raw, 100u);
    EXPECT_FALSE(rig->session->diagnosticHold);
}

// The limit is 8,000 bytes and each bad chunk has 100. Offset 2^64 - 2 plus 100 wraps to 98 and
// 2^64 - 100 plus 100 wraps to 0, so a plain "end within limit" test would accept both. 8,001 does
// not wrap; it simply lies past the end.
TEST_F(Envelope, ChunkOffsetsThatWouldWrapAreBadChunks) {
    negotiate();
    playStream();
    // A refused chunk fails the whole capture, so each offset gets a new one.
    for (uint64_t offset : {~uint64_t(0) - 1, ~uint64_t(0) - 99, uint64_t(8001)}) {
        EXPECT_EQ(diagnostic(TabletClient::KDiagnosticStart, P::diagnosticStart({})).state, 2);
        P::DiagnosticStop stop;
        stop.rawSamples = 4000;
        diagnostic(TabletClient::KDiagnosticStop, P::diagnosticStop(stop));
        silent(TabletClient::KDiagnosticChunk, P::diagnosticChunk(1, 1, 48000, 0, Bytes(100, 1)));
        const DiagnosticView v = diagnostic(TabletClient::KDiagnosticChunk,
                                            P::diagnosticChunk(1, 1, 48000, offset, Bytes(100, 1)));
        EXPECT_EQ(v.fault, 5) << offset;
        EXPECT_EQ(v.raw, 100u);
    }
}

struct DiagnosticRefusal {
    const char* name;
    uint8_t kind;
    std::function<Bytes()> payload;
    // Envelope flags to send. These kinds define none, so any non-zero value refuses an otherwise
    // valid record.
    uint16_t flags;
    int fault;
};
std::ostream& operator<<(std::ostream& os, const DiagnosticRefusal& c) {
    return os << c.name;
}

// The expected fault follows from the kind: 1 for a start, 3 for a stop or finish, 5 for a chunk.
// A new row must use the number of its kind.
const DiagnosticRefusal KDiagnosticRefusals[] = {
    {"StartWithFlags", 9, [] { return P::diagnosticStart({}); }, 1, 1},
    {"StartInvalid", 9,
     [] {
         P::DiagnosticStart s;
         s.inputPath = 9;
         return P::diagnosticStart(s);
     },
     0, 1},
    {"StopWithFlags", 10, [] { return P::diagnosticStop({}); }, 2, 3},
    {"StopInvalid", 10,
     [] {
         P::DiagnosticStop s;
         s.session = 0;
         return P::diagnosticStop(s);
     },
     0, 3},
    {"ChunkInvalid", 11, [] { return P::diagnosticChunk(1, 1, 48000, 0, Bytes(3, 1)); }, 0, 5},
    {"FinishSessionZero", 12, [] { return P::diagnosticFinish(0, 1, 1); }, 0, 3},
    {"FinishWithFlags", 12, [] { return P::diagnosticFinish(1, 1, 1); }, 4, 3},
};

class DiagnosticKindRefusal : public Envelope, public ::testing::WithParamInterface<DiagnosticRefusal> {};

TEST_P(DiagnosticKindRefusal, IsAnsweredWithAFailedDiagnosticStatus) {
    const DiagnosticRefusal& c = GetParam();
    negotiate();
    // Set by hand, so that a refusal has a hold to clear without a capture being run first.
    rig->session->diagnosticHold = true;
    const DiagnosticView v = diagnostic(c.kind, c.payload(), c.flags);
    EXPECT_EQ(v.session, 0u);
    EXPECT_EQ(v.state, 5);
    EXPECT_EQ(v.fault, c.fault);
    // Kind 9 is the start. The test makes no claim about the hold for it; a refused stop, chunk or
    // finish must end it.
    if (c.kind != 9) {
        EXPECT_FALSE(rig->session->diagnosticHold);
    }
    EXPECT_TRUE(calls().empty());
    expectInStep();
}

INSTANTIATE_TEST_SUITE_P(Records, DiagnosticKindRefusal, ::testing::ValuesIn(KDiagnosticRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Envelope, DiagnosticStartNeedsItsPseudoEncoding) {
    // Encoding 31 keeps the envelopes on while the diagnostic one is missing. The start record is
    // valid, and still the answer is the same state 5 and fault 1 that a malformed start gets.
    negotiate({21, 31});
    const DiagnosticView v = diagnostic(TabletClient::KDiagnosticStart, P::diagnosticStart({}));
    EXPECT_EQ(v.state, 5);
    EXPECT_EQ(v.fault, 1);
}

// ---- Host commands and host facts ---------------------------------------------

TEST_F(Envelope, HostCommandReachesThePlatformOnlyWhenNegotiatedWellFormedAndStreaming) {
    negotiate();
    silent(TabletClient::KHostCommand, P::hostCommand(1));
    Lines log = rig->inputCalls();
    EXPECT_EQ(std::count(log.begin(), log.end(), "hostCommand 1"), 1);

    // Four separate refusals: an unaccepted command number, a non-zero third byte, envelope flags,
    // and a fifth byte. The count further down stays at 1, which shows that none of them reached
    // the platform.
    EXPECT_EQ(send(TabletClient::KHostCommand, P::hostCommand(2)), (StatusView{0, 6, 9}));
    EXPECT_EQ(send(TabletClient::KHostCommand, Bytes{1, 0, 1, 0}), (StatusView{0, 6, 9}));
    EXPECT_EQ(send(TabletClient::KHostCommand, P::hostCommand(1), 1), (StatusView{0, 6, 9}));
    EXPECT_EQ(send(TabletClient::KHostCommand, Bytes{1, 0, 0, 0, 0}), (StatusView{0, 6, 9}));
    // A command that is valid but arrives while nothing is streamed is dropped without a status,
    // unlike the malformed ones above.
    rig->session->streaming = 0;
    silent(TabletClient::KHostCommand, P::hostCommand(1));
    log = rig->inputCalls();
    EXPECT_EQ(std::count(log.begin(), log.end(), "hostCommand 1"), 1) << "dropped while not streaming";

    // The second list replaces the first, so host commands are no longer negotiated and the same
    // valid command is now refused.
    negotiate({21, 31});
    EXPECT_EQ(send(TabletClient::KHostCommand, P::hostCommand(1)), (StatusView{0, 6, 9}));
}

TEST_F(Envelope, NegotiationSendsTheHostFactsFromThePlatformInput) {
    useHub(1, 700u | (40u << 16));
    const std::vector<TabletEnvelope> got = negotiate();
    // Returns a copy, looked up by kind, so the test does not depend on the order in which the
    // negotiation sends its envelopes. A missing kind is reported and replaced by an empty
    // envelope.
    auto find = [&](int kind) {
        for (const TabletEnvelope& e : got)
            if (e.kind == kind) return e;
        ADD_FAILURE() << "no envelope of kind " << kind;
        return TabletEnvelope{};
    };
    EXPECT_EQ(find(24).payload, (Bytes{1, 10, 7, 0}));
    const TabletEnvelope repeat = find(14);
    // 700 is 0x02BC, sent low byte first as BC 02, followed by 40 as a 16-bit value and four zero
    // bytes.
    EXPECT_EQ(repeat.payload, (Bytes{0xBC, 0x02, 40, 0, 0, 0, 0, 0}));
    EXPECT_EQ(find(8).payload, (Bytes{1, 0, 0, 0}));
    const TabletEnvelope offer = find(15);
    // Fatal, because the reads below run up to the last byte: after the three 64-bit values come
    // six 32-bit ones, from offset 24 to 48.
    ASSERT_EQ(offer.payload.size(), 48u);
    EXPECT_EQ(offer.u64(0), KSessionId);
    EXPECT_EQ(offer.u64(8), KTokenHigh);
    EXPECT_EQ(offer.u64(16), KTokenLow);
    EXPECT_EQ(offer.u32(24), 300000u);
    EXPECT_EQ(offer.u32(28), 15000u);
    EXPECT_EQ(offer.u32(32), 45000u);
    EXPECT_EQ(offer.u32(36), 8000u);
    EXPECT_EQ(offer.u32(40), 20000u);
    EXPECT_EQ(offer.u32(44), 15000u);
}

TEST_F(Envelope, KeyRepeatTimingWithoutPlatformInputIsTheDefault) {
    rig->session->input.reset();
    negotiate();
    rig->session->sendKeyRepeatConfig();
    // F4 01 is 500, followed by 33: the values used when there is no platform input to ask. The
    // negotiation's own envelopes were drained before, so only() sees just the one from the direct
    // call.
    EXPECT_EQ(only(14).payload, (Bytes{0xF4, 0x01, 33, 0, 0, 0, 0, 0}));
}

TEST_F(Envelope, WritersSendNothingBeforeServerInitOrWithoutExtensions) {
    rig->session->sendRichTouchConfig();  // extensions not negotiated
    negotiate();
    // Extensions are now negotiated, so the stage alone keeps the following writers quiet.
    rig->session->handshakeStage = 3;
    rig->session->sendKeyRepeatConfig();
    rig->session->sendHostCapabilities(1);
    rig->session->sendAudioOffer(0);
    rig->session->sendAudioStatus(Audio::Status{});
    EXPECT_TRUE(drain().empty());
    EXPECT_TRUE(rig->hasError("[remote-mic] status generation=0 state=0 fault=0"))
        << "the status line is written even when the envelope is not";
}

TEST_F(Envelope, LoopAnnouncementIsTheDefaultOfferRecord) {
    negotiate();
    rig->session->sendAudioOffer(0);
    const TabletEnvelope offer = only(2);
    EXPECT_EQ(offer.flags, 0);
    // Same layout as the offer answering a hello: generation 0, then 80 BB for 48,000, 00 FA for
    // 64,000, then 30, 1 and 10. The 16-bit value at offset 12 is 30 here and 120 in that answer.
    EXPECT_EQ(offer.payload, (Bytes{0, 0, 0, 0, 0x80, 0xBB, 0, 0, 0x00, 0xFA, 0, 0, 30, 0, 1, 10}));
}

// ---- Presence and screen reports --------------------------------------------------

TEST_F(Envelope, PresenceMessagesForThisSessionBecomeSignals) {
    negotiate();
    ASSERT_TRUE(client.sendProposal(KSessionId, 7, 2));
    ASSERT_TRUE(client.sendHeartbeat(KSessionId, 9));
    ASSERT_TRUE(client.sendStreamPresented(KSessionId, 7, 3));
    // Session 5 is not this session's id. Only the claim may name a foreign one; the other
    // presence messages and screen reports end the session when they do.
    ASSERT_TRUE(client.sendRecoveryClaim(5, 6, 8, 10, 1));  // another connection's session
    rig->pump();
    EXPECT_FALSE(ended());
    EXPECT_EQ(heard, (Lines{"proposal 7 2", "heartbeat 9", "presented 7 3", "claim 5 6 8 10 1"}));
}

struct PresenceFault {
    const char* name;
    uint8_t kind;
    std::function<Bytes()> payload;
    uint16_t flags;
};
std::ostream& operator<<(std::ostream& os, const PresenceFault& c) {
    return os << c.name;
}

// Each row spoils one thing in an otherwise valid record: the session id, the flags, the length,
// or a number outside its range. Unlike the audio and diagnostic refusals, none of these is
// answered, and the session does not survive them.
const PresenceFault KPresenceFaults[] = {
    {"ProposalForAnotherSession", 16, [] { return P::proposal(KSessionId + 1, 1, 1); }, 0},
    {"ProposalWithFlags", 16, [] { return P::proposal(KSessionId, 1, 1); }, 1},
    {"ProposalRequest4", 16, [] { return P::proposal(KSessionId, 1, 4); }, 0},
    {"HeartbeatSequenceZero", 18, [] { return P::heartbeat(KSessionId, 0); }, 0},
    {"HeartbeatForAnotherSession", 18, [] { return P::heartbeat(1, 1); }, 0},
    {"HeartbeatSeventeenBytes", 18,
     [] {
         Bytes b = P::heartbeat(KSessionId, 1);
         b.push_back(0);
         return b;
     },
     0},
    {"PresentedEpochZero", 20, [] { return P::streamPresented(KSessionId, 1, 0); }, 0},
    {"ClaimGenerationZero", 21, [] { return P::recoveryClaim(5, 6, 7, 0, 1); }, 0},
    {"ScreenReportForAnotherSession", 27, [] { return P::screenReport(3, 1, 1, 0); }, 0},
    {"ScreenReportWithFlags", 27, [] { return P::screenReport(KSessionId, 1, 1, 0); }, 8},
};

class PresenceMessageFault : public Envelope, public ::testing::WithParamInterface<PresenceFault> {};

TEST_P(PresenceMessageFault, EndsTheSession) {
    negotiate();
    ASSERT_TRUE(client.sendEnvelope(GetParam().kind, GetParam().payload(), GetParam().flags));
    rig->pump();
    EXPECT_TRUE(ended());
    // No signal may be emitted for a faulty message, so listeners never act on one that ends the
    // session.
    EXPECT_TRUE(heard.empty());
    EXPECT_TRUE(drain().empty()) << "no status answers a presence fault";
}

INSTANTIATE_TEST_SUITE_P(Messages, PresenceMessageFault, ::testing::ValuesIn(KPresenceFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Envelope, PresenceMessagesWithoutPresenceNegotiatedEndTheSession) {
    negotiate({21, 31, 42});
    ASSERT_TRUE(client.sendHeartbeat(KSessionId, 1));
    rig->pump();
    EXPECT_TRUE(ended());
}

TEST_F(Envelope, ScreenReportsPassOnlyNewerSequences) {
    negotiate();
    // Sequences 5, 5, 4 and 6 arrive. The repeat and the older one are dropped without ending the
    // session, unlike rich touch, where an old sequence is fatal. Only the reports with 5 and 6
    // are heard.
    ASSERT_TRUE(client.sendScreenReport(KSessionId, 5, 2, 1));
    ASSERT_TRUE(client.sendScreenReport(KSessionId, 5, 1, 0));
    ASSERT_TRUE(client.sendScreenReport(KSessionId, 4, 1, 0));
    ASSERT_TRUE(client.sendScreenReport(KSessionId, 6, 1, 3));
    rig->pump();
    EXPECT_FALSE(ended());
    EXPECT_EQ(heard, (Lines{"screen 2 1", "screen 1 3"}));
    EXPECT_EQ(rig->session->lastScreenReportSequence, 6u);
}

TEST_F(Envelope, ScreenReportsWithoutTheirPseudoEncodingEndTheSession) {
    negotiate({21, 31, 36});
    ASSERT_TRUE(client.sendScreenReport(KSessionId, 1, 1, 0));
    rig->pump();
    EXPECT_TRUE(ended());
    EXPECT_TRUE(heard.empty());
}

// ---- Rich touch ----------------------------------------------------------------

using Points = std::vector<P::RichPoint>;
constexpr uint8_t B = KTouchBegin, C = KTouchChange, E = KTouchEnd;

TEST_F(Envelope, AcceptedFramesReachTheInputAdapter) {
    negotiate();
    // The fields are id, phase, primary mark, position, and then values that default to 512, 4, 4
    // and 0 when left out. That is why the second contact appears in the log as "512 4x4 a0".
    P::RichPoint first{1, B, 1, 100, 200, 300, 5, 4, 45};
    ASSERT_TRUE(client.sendRichTouch(10, 77, {first, {2, B, 0, 30, 40}}));
    rig->pump();
    // It is 1 with two contacts down, so it marks an active touch and does not count contacts.
    EXPECT_EQ(rig->session->touchActive, 1);
    ASSERT_TRUE(client.sendRichTouch(11, 78, {{1, E, 1, 100, 200}, {2, E, 0, 30, 40}}));
    rig->pump();
    EXPECT_FALSE(ended());
    EXPECT_EQ(rig->session->touchActive, 0);
    EXPECT_EQ(rig->session->lastRichTouchSequence, 11u);
    const Lines log = rig->inputCalls();
    EXPECT_NE(std::find(log.begin(), log.end(),
                        "touch n=2 [1 p0 100,200 300 5x4 a45 f1] [2 p0 30,40 512 4x4 a0 f0]"),
              log.end());
}

TEST_F(Envelope, SequenceMayWrapButNeverRepeatOrGoBack) {
    negotiate();
    // The value is 2^32 - 16, so 5 lies 21 steps ahead when counted modulo 2^32, although it is
    // the smaller number.
    rig->session->lastRichTouchSequence = 4294967280u;
    ASSERT_TRUE(client.sendRichTouch(5, 0, {{0, B, 1}}));
    rig->pump();
    ASSERT_FALSE(ended()) << "5 follows 4,294,967,280 after a wrap";
    EXPECT_EQ(rig->session->lastRichTouchSequence, 5u);
    // Contact 0 is down, so the change itself would be valid; the repeated sequence alone ends the
    // session.
    ASSERT_TRUE(client.sendRichTouch(5, 0, {{0, C, 1}}));
    rig->pump();
    EXPECT_TRUE(ended());
}

struct TouchFault {
    const char* name;
    // The first frame uses 100, so 101 passes the sequence check and lets the row test the points;
    // 99 and 100 fail on the sequence.
    uint32_t sequence;
    Points points;
    bool bookRefusal;  // the frame is well formed but the contact book refuses it
};
std::ostream& operator<<(std::ostream& os, const TouchFault& c) {
    return os << c.name;
}

// Each follows a first frame (sequence 100) that put contacts 1 (primary) and 2 down.
const TouchFault KTouchFaults[] = {
    {"OlderSequence", 99, {{1, C, 1}, {2, C, 0}}, false},
    {"SameSequence", 100, {{1, C, 1}, {2, C, 0}}, false},
    {"MovesContactNotDown", 101, {{1, C, 1}, {2, C, 0}, {3, C, 0}}, true},
    {"BeginsContactAlreadyDown", 101, {{1, C, 1}, {2, B, 0}}, true},
    {"LeavesOutAContactDown", 101, {{1, C, 1}}, true},
    {"NamesAnotherPrimary", 101, {{1, C, 0}, {2, C, 1}}, true},
    {"MalformedPoint", 101, {{1, C, 1}, {2, 7, 0}}, false},
};

class RichTouchFault : public Envelope, public ::testing::WithParamInterface<TouchFault> {};

TEST_P(RichTouchFault, ReleasesTouchesClearsTheBookAndEndsTheSession) {
    const TouchFault& c = GetParam();
    negotiate();
    ASSERT_TRUE(client.sendRichTouch(100, 0, {{1, B, 1}, {2, B, 0}}));
    rig->pump();
    {
        // The owner is shared through the hub and guarded by its mutex. The block releases the
        // lock before the next pump, during which the session has to clear this owner.
        std::lock_guard<std::mutex> lock(rig->session->input->hub->mutex);
        rig->session->input->hub->touchOwner = rig->session->input.get();  // its touch stream runs
    }
    rig->session->input->touch = true;
    // Calls made for the first frame are removed, so the exact comparison below covers only what
    // the faulty frame caused.
    rig->inputLog->clear();

    ASSERT_TRUE(client.sendRichTouch(c.sequence, 0, c.points));
    rig->pump();
    EXPECT_TRUE(ended());
    EXPECT_EQ(rig->session->richTouchState.primary, -1);
    EXPECT_FALSE(rig->session->richTouchState.active());
    // A refused frame does not advance the sequence, not even one numbered 101.
    EXPECT_EQ(rig->session->lastRichTouchSequence, 100u);
    // Exactly one release and no touch call: no part of a faulty frame is passed on, and contacts
    // held down on the host are let go.
    EXPECT_EQ(rig->inputCalls(), Lines{"releaseTouch"});
    EXPECT_EQ(rig->session->input->hub->touchOwner, nullptr);
    // The adapter's flag is checked only for frames refused by their sequence or form; for those
    // refused by the contact book the test makes no claim about it.
    if (!c.bookRefusal) {
        EXPECT_FALSE(rig->session->input->touch);
    }
}

INSTANTIATE_TEST_SUITE_P(Frames, RichTouchFault, ::testing::ValuesIn(KTouchFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Envelope, RichTouchNeedsItsPseudoEncoding) {
    negotiate({21, 31});
    ASSERT_TRUE(client.sendRichTouch(1, 0, {{0, B, 1}}));
    rig->pump();
    EXPECT_TRUE(ended());
}

TEST_F(Envelope, FramesWhileNotStreamingUpdateTheBookButReachNoInput) {
    negotiate();
    rig->session->streaming = 0;
    ASSERT_TRUE(client.sendRichTouch(1, 0, {{0, B, 1}}));
    rig->pump();
    EXPECT_FALSE(ended());
    // The contact book and the input state part ways here: the book records contact 0 as down,
    // while touchActive stays 0 because nothing was passed on. Keeping the book current lets later
    // frames still be checked against the contacts that are down.
    EXPECT_EQ(rig->session->touchActive, 0);
    EXPECT_TRUE(rig->session->richTouchState.active());
    const Lines log = rig->inputCalls();
    // Counts log lines that begin with "touch", so other input calls do not disturb the check.
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("touch", 0) == 0; }),
        0);
}

}  // namespace
}  // namespace Tavro
