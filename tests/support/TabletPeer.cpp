/*
 * Builds and parses frames of a 12-byte header ("TVR2", type, three zero bytes when sending,
 * little-endian payload length) and a payload. Host bytes gather in mIn, onHostBytes cuts them
 * into frames, and handleFrame acts on each frame and counts it for waitForFrames. sendHello
 * settles whether later frames in both directions start with the session id, so it belongs before
 * the other sends.
 */
#include "tests/support/TabletPeer.h"

#include "shared/ByteOrder.h"
#include "tests/support/SimulatedTablet.h"

#include <chrono>
#include <cstring>

namespace Tavro {

TabletPeer::TabletPeer(SimulatedTablet& sim, uint64_t sessionId) : mSim(sim), mSessionId(sessionId) {
    mSim.setHostDataSink([this](const uint8_t* data, size_t size) { onHostBytes(data, size); });
}

// The sink captured this, so it is removed before the members it uses are destroyed.
TabletPeer::~TabletPeer() {
    mSim.setHostDataSink({});
}

// The lock covers mOut as well as the send, since the buffer is reused by each frame. A prefixed
// ping has a payload of 8 + 8 = 16 bytes and goes out as 28.
void TabletPeer::sendFrame(uint8_t type, const uint8_t* body, size_t size, bool prefixed) {
    std::lock_guard<std::mutex> lock(mSendMutex);
    const size_t payload = size + (prefixed ? 8 : 0);
    mOut.resize(12 + payload);
    uint8_t* p = mOut.data();
    std::memcpy(p, "TVR2", 4);
    p[4] = type;
    p[5] = 0;
    p[6] = p[7] = 0;
    storeLe32(p + 8, uint32_t(payload));
    p += 12;
    if (prefixed) {
        storeLe64(p, mSessionId);
        p += 8;
    }
    if (size) std::memcpy(p, body, size);
    mSim.appSend(mOut.data(), mOut.size());
}

void TabletPeer::sendHello(uint32_t caps) {
    uint8_t body[15] = {1, 0};
    storeLe32(body + 2, caps);
    body[6] = 0;
    storeLe64(body + 7, mSessionId);
    // Set before the Hello leaves, so a prompt answer is already parsed with the prefix. The Hello
    // itself goes without one and carries the id in its body.
    mPrefixed.store((caps & 2) != 0);
    sendFrame(0x01, body, sizeof body, false);
}

void TabletPeer::sendData(const uint8_t* data, size_t size) {
    sendFrame(0x02, data, size, mPrefixed.load());
}

void TabletPeer::sendGoodbye(uint8_t reason) {
    sendFrame(0x04, &reason, 1, mPrefixed.load());
}

void TabletPeer::sendPing(uint64_t value) {
    uint8_t body[8];
    storeLe64(body, value);
    sendFrame(0x03, body, 8, mPrefixed.load());
}

void TabletPeer::setDataSink(Sink sink) {
    mDataSink = std::move(sink);
}

int TabletPeer::framesOfType(uint8_t type) const {
    std::lock_guard<std::mutex> lock(mCountMutex);
    return mCounts[type];
}

// Compares with the total since construction: to wait for one more frame, pass the present count
// plus one.
bool TabletPeer::waitForFrames(uint8_t type, int count, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mCountMutex);
    return mCountCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return mCounts[type] >= count; });
}

void TabletPeer::onHostBytes(const uint8_t* data, size_t size) {
    mIn.insert(mIn.end(), data, data + size);
    for (;;) {
        const size_t left = mIn.size() - mInPos;
        if (left < 12) break;
        const uint8_t* h = mIn.data() + mInPos;
        const uint32_t length = loadLe32(h + 8);
        // After a bad header the next frame boundary is unknown, so all buffered bytes are
        // dropped.
        if (std::memcmp(h, "TVR2", 4) != 0 || h[6] != 0 || h[7] != 0 || length > 8388608) {
            ++mBad;
            mIn.clear();
            mInPos = 0;
            return;
        }
        if (left - 12 < length) break;
        handleFrame(h[4], h + 12, length);
        mInPos += 12 + length;
    }
    if (mInPos == mIn.size()) {
        mIn.clear();
        mInPos = 0;
    } else if (mInPos > (1u << 20)) {
        mIn.erase(mIn.begin(), mIn.begin() + std::ptrdiff_t(mInPos));
        mInPos = 0;
    }
}

void TabletPeer::handleFrame(uint8_t type, const uint8_t* payload, size_t length) {
    const bool prefixed = mPrefixed.load() && type != 0x01 && type != 0x81;
    if (prefixed) {
        if (length < 8 || loadLe64(payload) != mSessionId) {
            ++mBad;
            return;
        }
        payload += 8;
        length -= 8;
    }
    if (type == 0x02) {
        mDataBytes += length;
        if (mDataSink) mDataSink(payload, length);
    } else if (type == 0x03 && length >= 8) {
        sendFrame(0x83, payload, 8, mPrefixed.load());
    } else if (type == 0x04 && length >= 1) {
        mGoodbyeReason.store(payload[0]);
    }
    {
        std::lock_guard<std::mutex> lock(mCountMutex);
        // Counted after the sink has run, so a waiter woken by this count finds the frame's
        // effects in place. Frames with a wrong session id returned earlier and are not counted.
        ++mCounts[type];
    }
    mCountCondition.notify_all();
}

}  // namespace Tavro
