#pragma once
// The tablet's side of one connection to the engine: the byte stream (a TCP
// connection or any transport a caller provides), the RFB 3.8 handshake with
// security None and the tablet's ClientInit flags, every client message in
// the link's byte order (little-endian in the tablet's own mode, big-endian
// for a standard client), and the extension envelope with its payloads
// (TabletPayload.h). Reading what the server sends is the caller's: the
// tests' client decodes every update (tests/support/TabletClient.h), the
// tablet-client command only follows the messages it asked for.
//
// Every wait is bounded by the link's time-out. On false, error() says what
// went wrong. Thread: one thread sends; one thread (the same or another)
// receives; error() belongs to the sending thread.
#include "tools/tablet-client/TabletPayload.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Tavro::tablet {

// The byte stream under the link.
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
    // True when a receive would not wait: bytes arrived or the peer closed
    // (within timeoutMs). A transport that cannot tell says true at once.
    virtual bool waitForData(int timeoutMs) {
        (void)timeoutMs;
        return true;
    }
    virtual void close() = 0;
    // Closes with a TCP reset, as a client that vanishes does; a plain
    // close where the transport has no such thing.
    virtual void abort() { close(); }
};

class TabletLink {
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

    // The pseudo-encodings of the tablet's extensions.
    static constexpr int32_t KExtensions = 31, KAgeStampedRepeatA = 32, KHostCommands = 33,
                             KAudioDiagnostics = 34, KAgeStampedRepeatB = 35, KBackgroundPresence = 36,
                             KHeartbeats = 37, KRichTouch = 38, KScreenReports = 42, KTileLanes = 29;
    // Encodings then every extension switch: 31, 32, 33, 34, 35, 36, 37, 38, 42.
    static std::vector<int32_t> tabletEncodings(const std::vector<int32_t>& encodings = {21});

    struct ServerInit {
        uint16_t width = 0, height = 0;
        uint8_t format[16] = {};  // as on the wire: maxima most significant byte first
        std::string name;
    };

    explicit TabletLink(int timeoutMs = 5000);
    virtual ~TabletLink();
    TabletLink(const TabletLink&) = delete;
    TabletLink& operator=(const TabletLink&) = delete;

    // ---- Transport -------------------------------------------------------
    // Loopback TCP to port.
    bool connectTo(uint16_t port);
    // TCP to host (a name or an address) and port.
    bool connectTo(const std::string& host, uint16_t port);
    void setTransport(std::unique_ptr<TabletTransport> transport);
    TabletTransport* transport() { return mTransport.get(); }
    void close();
    void abort();
    // Byte order of the typed fields: little-endian in the tablet's mode
    // (default), big-endian for a standard client.
    void setLittleEndian(bool littleEndian) { mLittle = littleEndian; }
    bool littleEndian() const { return mLittle; }
    int timeoutMs() const { return mTimeoutMs; }
    void setTimeoutMs(int ms) { mTimeoutMs = ms; }
    const std::string& error() const { return mError; }

    // ---- Handshake -------------------------------------------------------
    // Version 3.8, security None, ClientInit with flags, ServerInit. With
    // detectOrder the byte order is taken from ServerInit instead of the one
    // set: the desktop name's length reads sensibly in one order only.
    bool handshake(uint8_t clientInitFlags = KInitLandscape, ServerInit* init = nullptr,
                   bool detectOrder = false);
    const ServerInit& serverInit() const { return mInit; }

    // ---- Client messages (typed fields in the link order) -----------------
    bool setEncodings(const std::vector<int32_t>& encodings);
    // format as on the wire (maxima most significant byte first).
    bool setPixelFormat(const uint8_t (&format)[16]);
    bool requestUpdate(bool incremental, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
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
    bool sendRichTouch(uint32_t sequence, uint32_t clock, const std::vector<payload::RichPoint>& points);
    // A host command (1 Dictation) in its envelope.
    bool sendHostCommand(uint32_t command);

    // ---- Receiving (for the reader of server messages) ---------------------
    // Exactly size bytes within the time-out; false (error() says so) when
    // they do not come.
    bool receive(void* data, size_t size);
    bool readU8(uint8_t* v);
    bool readU16(uint16_t* v);
    bool readU32(uint32_t* v);

protected:
    bool fail(const std::string& text);
    bool send(const std::vector<uint8_t>& bytes);

private:
    void putU16(std::vector<uint8_t>& out, uint32_t v) const;
    void putU32(std::vector<uint8_t>& out, uint32_t v) const;
    void putGesture(std::vector<uint8_t>& out, const GestureStep& step) const;

    std::unique_ptr<TabletTransport> mTransport;
    int mTimeoutMs;
    bool mLittle = true;
    std::string mError;
    ServerInit mInit;
};

}  // namespace Tavro::tablet
