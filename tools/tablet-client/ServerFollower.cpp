/*
 * Reads and classifies the server's messages on a separate thread while another thread waits for
 * the envelopes among them. run() polls for data, takes the type byte and lets readMessage()
 * consume exactly that message's body, since one byte too many or too few would make the next type
 * meaningless. Pixel data is dropped after counting the update; envelopes go into mQueue, where
 * waitEnvelope() picks them up. mMutex guards the queue and the end state, and mChanged signals a
 * change in either.
 */
#include "tools/tablet-client/ServerFollower.h"

#include "shared/ByteOrder.h"

#include <cstdio>

namespace Tavro::tablet {
namespace {

// Server message types.
constexpr uint8_t KUpdate = 0;
constexpr uint8_t KColourMap = 1;
constexpr uint8_t KBell = 2;
constexpr uint8_t KCutText = 3;
constexpr uint8_t KEnvelope = 250;
constexpr uint8_t KBacklight = 252;
constexpr uint8_t KWarmth = 253;
// Rectangle encodings the command asks for.
constexpr int32_t KRaw = 0;
constexpr int32_t KZlib = 6;
constexpr int32_t KZrle = 16;
constexpr int32_t KDesktopSize = -223;
constexpr int32_t KLastRect = -224;

constexpr int KPollMs = 100;              // between looks at the stop flag
// Applies to each receive() call on its own, so a large rectangle read in many pieces may take
// longer in total.
constexpr int KMessageMs = 10000;         // the rest of a message, once it began
constexpr size_t KSkipPiece = 65536;      // bodies are read and dropped in pieces
// Checked before a buffer is sized from a length that came over the connection.
constexpr uint32_t KMaxBody = 64u << 20;  // larger than any body the engine writes

}  // namespace

// Bytes past the end count as 0, so a payload of just 34 12 read at 0 gives 0x1234.
uint32_t ServerFollower::Envelope::u32(size_t at) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(u8(at + size_t(i))) << (8 * i);
    return v;
}

ServerFollower::ServerFollower(TabletLink& link, int bitsPerPixel, std::function<void()> onUpdate)
    : mTransport(link.transport()),
      mLittle(link.littleEndian()),
      mBytesPerPixel(bitsPerPixel / 8),
      mOnUpdate(std::move(onUpdate)) {}

ServerFollower::~ServerFollower() {
    stop();
}

void ServerFollower::start() {
    // Set before the thread exists, because from then on reportRate() uses it there without a
    // lock.
    mLastReport = std::chrono::steady_clock::now();
    mThread = std::thread([this] { run(); });
}

// The flag goes up before the join. run() sees it within one poll interval when idle, but a read
// already under way has to finish or fail first. A second call finds nothing to join, so the
// destructor may follow an explicit stop().
void ServerFollower::stop() {
    mStop = true;
    if (mThread.joinable()) mThread.join();
}

std::string ServerFollower::ended() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mEnded;
}

bool ServerFollower::fail(const std::string& why) {
    end(why);
    return false;
}

// After stop() the reason is not recorded, so ended() stays empty for a requested end. mOver is
// set either way, so that a thread in waitEnvelope() wakes and gives up.
void ServerFollower::end(const std::string& why) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mStop) mEnded = why;
    mOver = true;
    mChanged.notify_all();
}

bool ServerFollower::receive(void* data, size_t size) {
    uint8_t* out = static_cast<uint8_t*>(data);
    // An empty body succeeds without touching the transport; the empty vectors in readMessage()
    // rely on this.
    return size == 0 || (mTransport && mTransport->receive(out, size, KMessageMs));
}

uint16_t ServerFollower::u16(const uint8_t* p) const {
    return load16(p, mLittle);
}

uint32_t ServerFollower::u32(const uint8_t* p) const {
    return load32(p, mLittle);
}

void ServerFollower::run() {
    while (!mStop) {
        reportRate();
        if (!mTransport || !mTransport->waitForData(KPollMs)) continue;
        if (mStop) break;
        uint8_t type = 0;
        // waitForData() also returns true when the peer has hung up, and this read is then what
        // notices it.
        if (!receive(&type, 1)) return end("the engine closed the connection");
        if (!readMessage(type)) return;
    }
    end({});
}

void ServerFollower::reportRate() {
    const auto now = std::chrono::steady_clock::now();
    if (now - mLastReport < std::chrono::seconds(1)) return;
    // Moves on even when no line is printed, so the next line counts only the frames since the
    // latest check and not those of a longer quiet spell.
    mLastReport = now;
    const uint64_t count = mUpdates.load();
    if (count == mReported) return;
    std::printf("tablet-client: frames received: %llu (%llu in the last second)\n", (unsigned long long)count,
                (unsigned long long)(count - mReported));
    std::fflush(stdout);
    mReported = count;
}

bool ServerFollower::readMessage(uint8_t type) {
    uint8_t head[8];
    switch (type) {
        case KUpdate:
            return readUpdate();
        case KColourMap: {
            if (!receive(head, 5)) break;
            // Each entry is three 16-bit colour values, so 256 entries take 1536 bytes; they are
            // read only to stay in step with the stream.
            std::vector<uint8_t> entries(size_t(u16(head + 3)) * 6);
            if (!receive(entries.data(), entries.size())) break;
            return true;
        }
        case KBell:
            return true;
        case KCutText: {
            if (!receive(head, 7)) break;
            const uint32_t length = u32(head + 3);
            if (length > KMaxBody) return fail("clipboard text of " + std::to_string(length) + " bytes");
            std::vector<uint8_t> text(length);
            if (!receive(text.data(), text.size())) break;
            return true;
        }
        case KEnvelope: {
            if (!receive(head, 8)) break;
            Envelope e;
            e.kind = head[1];
            // Envelope fields are little-endian whatever mLittle says, unlike the lengths of the
            // other messages.
            e.flags = loadLe16(head + 2);
            const uint32_t length = loadLe32(head + 4);
            if (length > KMaxBody) return fail("an envelope of " + std::to_string(length) + " bytes");
            e.payload.resize(length);
            if (!receive(e.payload.data(), e.payload.size())) break;
            // Locked only once the payload is complete, so a waiting thread is never held up by
            // the network.
            std::lock_guard<std::mutex> lock(mMutex);
            mQueue.push_back(std::move(e));
            mChanged.notify_all();
            return true;
        }
        case KBacklight:
        case KWarmth:
            if (!receive(head, 1)) break;
            return true;
        default:
            return fail("a server message of type " + std::to_string(type) + " this client does not follow");
    }
    return fail("the engine closed the connection in the middle of a message");
}

bool ServerFollower::readUpdate() {
    uint8_t head[12];
    if (!receive(head, 3)) return fail("the connection ended in an update");
    for (uint16_t n = u16(head + 1); n > 0; --n) {
        if (!receive(head, 12)) return fail("the connection ended in an update");
        const uint64_t w = u16(head + 4), h = u16(head + 6);
        const int32_t encoding = int32_t(u32(head + 8));
        uint64_t body = 0;
        if (encoding == KRaw) {
            // Computed in 64 bits, since width and height may each reach 65535. A 1920 by 1080
            // rectangle at 4 bytes per pixel is 8294400 bytes.
            body = w * h * uint64_t(mBytesPerPixel);
        } else if (encoding == KZlib || encoding == KZrle) {
            uint8_t length[4];
            if (!receive(length, 4)) return fail("the connection ended in an update");
            body = u32(length);
        } else if (encoding == KLastRect) {
            // Ends the update whatever the announced count, as a server using this marker need not
            // know the number of rectangles beforehand.
            break;
        } else if (encoding != KDesktopSize) {
            return fail("a rectangle of encoding " + std::to_string(encoding) +
                        ", which this client does not follow");
        }
        uint8_t piece[KSkipPiece];
        for (uint64_t left = body; left > 0;) {
            // A body of 100000 bytes is read as 65536 and then 34464, so memory use does not grow
            // with the rectangle.
            const size_t take = size_t(std::min<uint64_t>(left, sizeof(piece)));
            if (!receive(piece, take)) return fail("the connection ended in an update");
            left -= take;
        }
    }
    // Counted before the hook runs, so updates() already includes this one there. The hook is
    // called without mMutex, and the next message is not read until it returns.
    ++mUpdates;
    if (mOnUpdate) mOnUpdate();
    return true;
}

bool ServerFollower::waitEnvelope(uint8_t kind, const std::function<bool(const Envelope&)>& accept,
                                  std::chrono::milliseconds timeout, Envelope* out) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Fixed once, so envelopes that do not match cannot lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        while (!mQueue.empty()) {
            // Each envelope looked at leaves the queue, matching or not: waiting for one kind
            // discards earlier ones of other kinds. accept runs with mMutex held and must not call
            // back into ended() or waitEnvelope().
            Envelope e = std::move(mQueue.front());
            mQueue.pop_front();
            if (e.kind == kind && (!accept || accept(e))) {
                if (out) *out = std::move(e);
                return true;
            }
        }
        // Tested only after the queue is drained, so an envelope that came just before the
        // connection ended is still delivered.
        if (mOver) return false;
        // If an envelope arrived right at the deadline the queue is not empty, and the loop looks
        // at it once more before giving up.
        if (mChanged.wait_until(lock, deadline) == std::cv_status::timeout && mQueue.empty()) return false;
    }
}

}  // namespace Tavro::tablet
