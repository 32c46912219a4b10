#pragma once
// A scripted client of the tablet's own protocol mode, for the engine's
// tests: little-endian typed fields, the tablet's ClientInit flags, the
// pseudo-encodings that switch the extensions on, the extension envelope in
// both directions (with payload builders for every client kind), presence and
// recovery claims, touches and gestures, and a picture of the screen decoded
// from every rectangle the shared update decoder reads (UpdateDecoder.h).
//
// It runs over a loopback TCP socket to a running Server (connectTo) or over
// a MemoryLink owned by a session on the test's thread (attachMemory; the
// test's pump runs the session whenever the client waits for bytes).
//
// Every wait is bounded by the client's time-out, so a broken server fails a
// test instead of hanging it. On false, error() says what went wrong.
// Thread: one client per thread.
#include "tests/support/GrayTileDecoder.h"
#include "tests/support/TabletPayload.h"
#include "tests/support/UpdateDecoder.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Tavro {
class MemoryLink;
}

namespace Tavro::testing {

// The byte stream under the client.
class TabletTransport {
public:
    virtual ~TabletTransport() = default;
    virtual bool send(const uint8_t* data, size_t size) = 0;
    // Exactly size bytes, waiting at most timeoutMs in all; false on
    // time-out or when the peer closed first.
    virtual bool receive(uint8_t* data, size_t size, int timeoutMs) = 0;
    // True when the peer closed (or aborted) within timeoutMs; bytes that
    // arrive meanwhile are read and dropped.
    virtual bool waitForClose(int timeoutMs) = 0;
    virtual void close() = 0;
};

// One extension envelope as received (server type 250) or sent (246).
using TabletEnvelope = ServerEnvelope;

class TabletClient {
public:
    // ClientInit flag bits of the tablet's own client.
    static constexpr uint8_t KInitShared = 0x01;
    static constexpr uint8_t KInitTablet = 0x80;
    static constexpr uint8_t KInitPortrait = 0x40;
    static constexpr uint8_t KInitRecovery = 0x20;
    static constexpr uint8_t KInitLandscape = KInitTablet | KInitShared;            // 0x81
    static constexpr uint8_t KInitPortraitTablet = KInitLandscape | KInitPortrait;  // 0xC1

    // Envelope kinds the engine sends.
    enum ServerKind : uint8_t {
        KAudioOffer = 2,
        KAudioStatus = 6,
        KHostCapabilities = 8,
        KDiagnosticStatus = 13,
        KKeyRepeatTiming = 14,
        KPresenceOffer = 15,
        KPresenceState = 17,
        KHeartbeatAck = 18,
        KResumeRequest = 19,
        KRecoveryResult = 22,
        KStreamingHeartbeat = 23,
        KRichTouchConfig = 24,
    };
    // Envelope kinds the client sends.
    enum ClientKind : uint8_t {
        KAudioHello = 1,
        KAudioStart = 3,
        KAudioStop = 4,
        KAudioFrame = 5,
        KHostCommand = 7,
        KDiagnosticStart = 9,
        KDiagnosticStop = 10,
        KDiagnosticChunk = 11,
        KDiagnosticFinish = 12,
        KPresenceProposal = 16,
        KPresenceHeartbeat = 18,
        KStreamPresented = 20,
        KRecoveryClaim = 21,
        KRichTouchFrame = 25,
        KScreenReport = 27,
    };

    struct ServerInit {
        uint16_t width = 0, height = 0;
        uint8_t format[16] = {};  // as on the wire: maxima most significant byte first
        std::string name;
    };

    // What the shared decoder reads, under the names the tests use.
    using Rectangle = DecodedRect;
    using CheckRecord = MarkCheck;
    using UpdateMark = UpdateMarkRecord;
    using Update = DecodedUpdate;
    using CursorShape = Tavro::CursorShape;
    using LaneOffer = Tavro::LaneOffer;
    using ServerMessage = Tavro::ServerMessage;

    explicit TabletClient(int timeoutMs = 5000);
    ~TabletClient();
    TabletClient(const TabletClient&) = delete;
    TabletClient& operator=(const TabletClient&) = delete;

    // ---- Transport -------------------------------------------------------
    // Loopback TCP to port.
    bool connectTo(uint16_t port);
    // A MemoryLink a session on this thread reads; pump runs the session
    // (returns false when it can make no more progress) while the client
    // waits for bytes. The link must outlive the client's use of it. The
    // client reads the link's sent() record from where it left off: clear
    // that record only when the client has read all of it.
    void attachMemory(MemoryLink* link, std::function<bool()> pump);
    void setTransport(std::unique_ptr<TabletTransport> transport);
    void close();
    // Closes with a TCP reset, as a client that vanishes does (TCP only;
    // otherwise close()).
    void abort();
    // Byte order of the typed fields: little-endian in the tablet's mode
    // (default), big-endian for a standard client.
    void setLittleEndian(bool littleEndian) {
        mLittle = littleEndian;
        mDecoder.setTablet(littleEndian);
    }
    bool littleEndian() const { return mLittle; }
    int timeoutMs() const { return mTimeoutMs; }
    void setTimeoutMs(int ms) { mTimeoutMs = ms; }
    const std::string& error() const { return mError; }

    // ---- Handshake -------------------------------------------------------
    // Version 3.8, security None, ClientInit with flags, ServerInit. The
    // screen picture is sized from ServerInit.
    bool handshake(uint8_t clientInitFlags = KInitLandscape, ServerInit* init = nullptr);
    const ServerInit& serverInit() const { return mInit; }

    // The pseudo-encodings of the tablet's extensions.
    static constexpr int32_t KExtensions = 31, KAgeStampedRepeatA = 32, KHostCommands = 33,
                             KAudioDiagnostics = 34, KAgeStampedRepeatB = 35, KBackgroundPresence = 36,
                             KHeartbeats = 37, KRichTouch = 38, KScreenReports = 42, KTileLanes = 29;
    // Encodings then every extension switch: 31, 32, 33, 34, 35, 36, 37, 38, 42.
    static std::vector<int32_t> tabletEncodings(const std::vector<int32_t>& encodings = {21});

    // ---- Client messages (typed fields in the link order) -----------------
    bool setEncodings(const std::vector<int32_t>& encodings);
    // format as on the wire (maxima most significant byte first).
    bool setPixelFormat(const uint8_t (&format)[16]);
    bool requestUpdate(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
    // A request for the whole screen as last announced.
    bool requestScreen(bool incremental);
    bool keyEvent(uint8_t down, uint32_t keysym, uint16_t stamp = 0);
    bool pointerEvent(uint8_t mask, uint16_t x, uint16_t y);
    bool cutText(const std::string& text);
    bool touchAvailability(bool available);
    bool gesture(uint8_t kind, uint8_t phase, int32_t first, int32_t second, uint8_t detail = 0,
                 uint8_t ageMs = 0);
    // One gesture step: kind 0 scroll, 1 magnify, 2 rotate, 3 dock swipe, 4
    // single event; phase 0 begin, 1 change, 2 end, 3 cancel; first and
    // second are dx and dy (pixels, or 16.16 fixed point); ageMs how old the
    // step is.
    struct GestureStep {
        uint8_t kind = 0, phase = 0;
        int32_t first = 0, second = 0;
        uint8_t detail = 0, ageMs = 0;
    };
    // The steps as one write, so the server reads them back to back.
    bool gestures(const std::vector<GestureStep>& steps);
    struct TouchContact {
        uint8_t id = 0, phase = 0;
        uint16_t x = 0, y = 0;
    };
    bool touchPoints(const std::vector<TouchContact>& points);
    bool lanesControl(uint8_t request);
    bool panelRate(uint8_t hz);
    bool orientation(bool portrait);
    bool backlight(uint8_t level);
    bool warmth(uint8_t level);
    bool sendRaw(const std::vector<uint8_t>& bytes);

    // ---- Extension envelope ----------------------------------------------
    bool sendEnvelope(uint8_t kind, const std::vector<uint8_t>& payload, uint16_t flags = 0);
    // Any header, for tests of refusals: the length field need not match
    // the payload that follows.
    bool sendEnvelopeRaw(uint8_t version, uint8_t kind, uint16_t flags, uint32_t lengthField,
                         const std::vector<uint8_t>& payload);
    bool sendProposal(uint64_t sessionId, uint64_t generation, uint8_t request);
    bool sendHeartbeat(uint64_t sessionId, uint64_t sequence);
    bool sendStreamPresented(uint64_t sessionId, uint64_t generation, uint64_t streamEpoch);
    bool sendRecoveryClaim(uint64_t sessionId, uint64_t tokenHigh, uint64_t tokenLow, uint64_t generation,
                           uint8_t request);
    bool sendScreenReport(uint64_t sessionId, uint64_t sequence, uint8_t screen, uint8_t flags);
    bool sendRichTouch(uint32_t sequence, uint32_t clock,
                       const std::vector<TabletPayload::RichPoint>& points);
    // A host command (1 Dictation) in its envelope.
    bool sendHostCommand(uint32_t command);

    // ---- Server messages -------------------------------------------------
    // Reads one whole server message; a FramebufferUpdate is applied to the
    // picture as it is read. Unknown message types and rectangle encodings
    // the client cannot decode fail (the stream cannot be followed past them).
    bool readMessage(ServerMessage* message);
    // Reads messages until an envelope of kind arrives (others are applied
    // and counted in skipped()). maxMessages bounds the messages read.
    bool waitForEnvelope(uint8_t kind, TabletEnvelope* envelope, int maxMessages = 1000);
    // Reads presence states until one in state `want` arrives; false when
    // `maxStates` others came first or the stream ended.
    bool waitForPresenceState(uint8_t want, TabletEnvelope* state = nullptr, int maxStates = 20);
    // Reads messages until a FramebufferUpdate arrives.
    bool waitForUpdate(Update* update, int maxMessages = 1000);
    // True when the server closed the connection within the time-out.
    bool waitForClose();
    // Envelopes read so far, in order (also those waitForEnvelope skipped).
    const std::vector<TabletEnvelope>& envelopes() const { return mEnvelopes; }
    int skipped() const { return mSkipped; }
    const LaneOffer& lastLaneOffer() const { return mLaneOffer; }
    const CursorShape& cursor() const { return mDecoder.cursor(); }

    // ---- The client's picture ---------------------------------------------
    int width() const { return mDecoder.picture().width; }
    int height() const { return mDecoder.picture().height; }
    // 0x00RRGGBB per pixel, rows packed.
    const std::vector<uint32_t>& screen() const { return mScreen; }
    uint32_t pixel(int x, int y) const { return mScreen[size_t(y) * size_t(width()) + size_t(x)]; }
    // The grey model of the grey tile encodings (25..28), kept beside the
    // colour picture, which shows the same grey values.
    const GrayTileDecoder& grey() const { return mDecoder.grey(); }
    // Named tiles the client holds, by id.
    size_t heldTiles() const { return mDecoder.heldTiles(); }

private:
    bool fail(const std::string& text);
    bool send(const std::vector<uint8_t>& bytes);
    bool receive(void* data, size_t size);
    bool readU8(uint8_t* v);
    bool readU16(uint16_t* v);
    bool readU32(uint32_t* v);
    void putU16(std::vector<uint8_t>& out, uint32_t v) const;
    void putU32(std::vector<uint8_t>& out, uint32_t v) const;
    void putGesture(std::vector<uint8_t>& out, const GestureStep& step) const;
    // Copies the decoder's picture into mScreen as 0x00RRGGBB.
    void refreshScreen();

    std::unique_ptr<TabletTransport> mTransport;
    int mTimeoutMs;
    bool mLittle = true;
    std::string mError;
    ServerInit mInit;
    UpdateDecoder mDecoder;
    std::vector<uint32_t> mScreen;
    std::vector<TabletEnvelope> mEnvelopes;
    int mSkipped = 0;
    LaneOffer mLaneOffer;
};

}  // namespace Tavro::testing
