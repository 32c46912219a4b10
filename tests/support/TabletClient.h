#pragma once
// A scripted client of the tablet's own protocol mode, for the engine's
// tests: the tablet's link (tools/tablet-client/TabletLink.h: little-endian
// typed fields, the tablet's ClientInit flags, the pseudo-encodings that
// switch the extensions on, the extension envelope with payload builders for
// every client kind, presence and recovery claims, touches and gestures) and
// a picture of the screen decoded from every rectangle the shared update
// decoder reads (UpdateDecoder.h).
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
#include "tools/tablet-client/TabletLink.h"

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

using TabletTransport = tablet::TabletTransport;

// One extension envelope as received (server type 250) or sent (246).
using TabletEnvelope = ServerEnvelope;

// The tablet's link (handshake, client messages, envelopes; TabletLink.h)
// with the tests' reading of everything the server sends.
class TabletClient : public tablet::TabletLink {
public:
    // What the shared decoder reads, under the names the tests use.
    using Rectangle = DecodedRect;
    using CheckRecord = MarkCheck;
    using UpdateMark = UpdateMarkRecord;
    using Update = DecodedUpdate;
    using CursorShape = Tavro::CursorShape;
    using LaneOffer = Tavro::LaneOffer;
    using ServerMessage = Tavro::ServerMessage;

    explicit TabletClient(int timeoutMs = 5000);
    ~TabletClient() override;

    // ---- Transport -------------------------------------------------------
    // A MemoryLink a session on this thread reads; pump runs the session
    // (returns false when it can make no more progress) while the client
    // waits for bytes. The link must outlive the client's use of it. The
    // client reads the link's sent() record from where it left off: clear
    // that record only when the client has read all of it.
    void attachMemory(MemoryLink* link, std::function<bool()> pump);
    // Byte order of the typed fields: little-endian in the tablet's mode
    // (default), big-endian for a standard client.
    void setLittleEndian(bool littleEndian) {
        TabletLink::setLittleEndian(littleEndian);
        mDecoder.setTablet(littleEndian);
    }

    // ---- Handshake -------------------------------------------------------
    // The link's handshake; the screen picture is sized from ServerInit.
    bool handshake(uint8_t clientInitFlags = KInitLandscape, ServerInit* init = nullptr);

    // ---- Client messages the picture follows -------------------------------
    bool setPixelFormat(const uint8_t (&format)[16]);
    // A request for the whole screen as last announced.
    bool requestScreen(bool incremental);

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
    // Copies the decoder's picture into mScreen as 0x00RRGGBB.
    void refreshScreen();

    UpdateDecoder mDecoder;
    std::vector<uint32_t> mScreen;
    std::vector<TabletEnvelope> mEnvelopes;
    int mSkipped = 0;
    LaneOffer mLaneOffer;
};

}  // namespace Tavro::testing
