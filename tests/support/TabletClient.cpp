/*
 * Plays the tablet's end of the protocol in tests: it reads server messages through a decoder and
 * keeps a painted copy of the screen. The waiting methods for envelopes and updates all go through
 * readMessage(), so messages they pass over still change the picture and the stored envelopes.
 * Bytes come from the attached transport, which for a MemoryLink runs the session on the calling
 * thread whenever more data is needed. A transport must be attached before anything is read, and
 * the decoder needs the pixel format and screen size before it can paint updates.
 */
#include "tests/support/TabletClient.h"

#include "tests/support/MemoryLink.h"

#include <chrono>
#include <cstring>

namespace Tavro::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds toward zero, so with 0.9 ms left it gives 0 and callers treat the deadline as reached.
int64_t msLeft(Clock::time_point deadline) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

// A MemoryLink: the client's bytes are fed to it, the session's output is
// read from its sent() vector; pump runs the session on this thread.
class MemoryTransport final : public TabletTransport {
public:
    MemoryTransport(MemoryLink* link, std::function<bool()> pump) : mLink(link), mPump(std::move(pump)) {}
    bool send(const uint8_t* data, size_t size) override {
        if (!mLink) return false;
        mLink->feed(data, size);
        return true;
    }
    // All or nothing: with 5 unread bytes and a size of 8 it copies nothing and pumps, and if that
    // fails the 5 bytes stay unread for the next call.
    bool receive(uint8_t* data, size_t size, int timeoutMs) override {
        if (!mLink) return false;
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const std::vector<uint8_t>& sent = mLink->sent();
            if (mRead > sent.size()) mRead = 0;  // the test cleared the record
            if (sent.size() - mRead >= size) {
                std::memcpy(data, sent.data() + mRead, size);
                mRead += size;
                return true;
            }
            // The record is checked before the clock, so a time-out of 0 still delivers bytes
            // already there but never pumps.
            if (!mPump || msLeft(deadline) <= 0 || !mPump()) return false;
        }
    }
    bool waitForClose(int timeoutMs) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (mLink && mLink->isConnected()) {
            if (!mPump || msLeft(deadline) <= 0 || !mPump()) break;
        }
        // Judged by the link's state rather than by how the loop ended, so a close during the last
        // pump still counts.
        return !mLink || !mLink->isConnected();
    }
    // Only forgets the link, which the test owns; later sends and receives fail and waitForClose()
    // returns true.
    void close() override { mLink = nullptr; }

private:
    MemoryLink* mLink;
    std::function<bool()> mPump;
    size_t mRead = 0;
};

// The client's transport as the update decoder's source: every read waits
// at most the client's time-out.
class TransportSource final : public ByteSource {
public:
    TransportSource(TabletTransport* transport, int timeoutMs)
        : mTransport(transport), mTimeoutMs(timeoutMs) {}
    // The time-out applies to each read, so a message decoded in several reads may take longer in
    // total.
    bool read(uint8_t* data, size_t n) override {
        return n == 0 || (mTransport && mTransport->receive(data, n, mTimeoutMs));
    }

private:
    TabletTransport* mTransport;
    int mTimeoutMs;
};

}  // namespace

// ---- Transport, handshake and the messages the picture follows ---------------

TabletClient::TabletClient(int timeoutMs) : TabletLink(timeoutMs), mDecoder(true) {
    // The client paints from the start: a screen size comes with ServerInit
    // or, on a link without a handshake, with the first desktop size.
    mDecoder.setScreen(0, 0);
}

TabletClient::~TabletClient() = default;

// The link must outlive its use here. Each new transport starts at the beginning of the link's
// record, so output sent before attaching is read too.
void TabletClient::attachMemory(MemoryLink* link, std::function<bool()> pump) {
    setTransport(std::make_unique<MemoryTransport>(link, std::move(pump)));
}

bool TabletClient::handshake(uint8_t clientInitFlags, ServerInit* init) {
    ServerInit got;
    if (!TabletLink::handshake(clientInitFlags, &got)) return false;
    // Format and size go in before refreshScreen(), which takes its dimensions and colours from
    // the decoder.
    mDecoder.setFormat(formatFromWire(got.format));
    mDecoder.setScreen(got.width, got.height);
    refreshScreen();
    if (init) *init = got;
    return true;
}

bool TabletClient::setPixelFormat(const uint8_t (&format)[16]) {
    if (!TabletLink::setPixelFormat(format)) return false;
    mDecoder.setFormat(formatFromWire(format));
    return true;
}

bool TabletClient::requestScreen(bool incremental) {
    return requestUpdate(incremental, 0, 0, uint16_t(width()), uint16_t(height()));
}

// ---- Server messages ---------------------------------------------------------

bool TabletClient::readMessage(ServerMessage* message) {
    if (!transport()) return fail("receive: not connected");
    TransportSource source(transport(), timeoutMs());
    std::string why;
    if (!mDecoder.readMessage(source, message, &why)) return fail(why);
    if (message->type == 0) refreshScreen();
    // Kept here for every reader, so an envelope skipped by waitForUpdate() can still be found
    // afterwards.
    if (message->type == 250) mEnvelopes.push_back(message->envelope);
    if (message->type == 251) mLaneOffer = message->laneOffer;
    return true;
}

void TabletClient::refreshScreen() {
    const int w = width(), h = height();
    // Row by row without padding: at width 100, the pixel x 3, y 2 is element 203.
    mScreen.resize(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            mScreen[size_t(y) * size_t(w) + size_t(x)] = mDecoder.rgbAt(x, y);
}

bool TabletClient::waitForEnvelope(uint8_t kind, TabletEnvelope* envelope, int maxMessages) {
    ServerMessage m;
    for (int i = 0; i < maxMessages; ++i) {
        if (!readMessage(&m)) return false;
        if (m.type == 250 && m.envelope.kind == kind) {
            if (envelope) *envelope = m.envelope;
            return true;
        }
        ++mSkipped;
    }
    return fail("envelope kind " + std::to_string(kind) + " not among " + std::to_string(maxMessages) +
                " messages");
}

// Here maxStates counts presence envelopes only; other messages in between fall under the separate
// limit of each waitForEnvelope() call.
bool TabletClient::waitForPresenceState(uint8_t want, TabletEnvelope* state, int maxStates) {
    for (int i = 0; i < maxStates; ++i) {
        TabletEnvelope e;
        if (!waitForEnvelope(KPresenceState, &e)) return false;
        if (e.u8(36) == want) {
            if (state) *state = e;
            return true;
        }
    }
    return false;
}

bool TabletClient::waitForUpdate(Update* update, int maxMessages) {
    ServerMessage m;
    for (int i = 0; i < maxMessages; ++i) {
        if (!readMessage(&m)) return false;
        if (m.type == 0) {
            if (update) *update = m.update;
            return true;
        }
        ++mSkipped;
    }
    return fail("no update among " + std::to_string(maxMessages) + " messages");
}

bool TabletClient::waitForClose() {
    if (!transport()) return true;
    return transport()->waitForClose(timeoutMs());
}

}  // namespace Tavro::testing
