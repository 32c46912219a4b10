#pragma once
// Follows what the engine sends to the tablet-client command on a thread of
// its own: every message is read to its end, so the engine never waits for
// the client; framebuffer updates are counted (a line each second says how
// many came), and extension envelopes are kept for the command to wait on
// (the microphone's offer and status).
//
// It follows the encodings the command asks for: raw, Zlib and ZRLE
// rectangles, desktop size and last-rectangle markers. Anything else ends
// it with a line saying what could not be followed.
//
// Threads: start() and the waits on the command's thread; the reading on
// the follower's own thread, which calls the update hook.
#include "tools/tablet-client/TabletLink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro::tablet {

class ServerFollower {
public:
    struct Envelope {
        uint8_t kind = 0;
        uint16_t flags = 0;
        std::vector<uint8_t> payload;
        // Little-endian fields of the payload; 0 past its end.
        uint32_t u32(size_t at) const;
        uint8_t u8(size_t at) const { return at < payload.size() ? payload[at] : 0; }
    };

    // The link's transport and byte order as the handshake left them; bpp
    // the bits per pixel of raw rectangles (the ServerInit format's).
    // onUpdate runs on the follower's thread after each update.
    ServerFollower(TabletLink& link, int bitsPerPixel, std::function<void()> onUpdate);
    ~ServerFollower();

    void start();
    // Stops reading (the connection is closed by the caller) and waits for
    // the thread.
    void stop();

    // Waits until an envelope of kind for which accept holds has arrived
    // (taking it and every earlier one out of the queue), or timeout passes,
    // or the server ended the connection. False then.
    bool waitEnvelope(uint8_t kind, const std::function<bool(const Envelope&)>& accept,
                      std::chrono::milliseconds timeout, Envelope* out);

    uint64_t updates() const { return mUpdates.load(); }
    // Why the reading ended, when it ended before stop(): empty otherwise.
    std::string ended() const;

private:
    void run();
    bool readMessage(uint8_t type);
    bool readUpdate();
    bool receive(void* data, size_t size);
    uint16_t u16(const uint8_t* p) const;
    uint32_t u32(const uint8_t* p) const;
    void end(const std::string& why);
    bool fail(const std::string& why);  // end(why), then false
    void reportRate();

    TabletTransport* mTransport;
    const bool mLittle;
    const int mBytesPerPixel;
    std::function<void()> mOnUpdate;
    std::thread mThread;
    std::atomic<bool> mStop{false};
    std::atomic<uint64_t> mUpdates{0};

    mutable std::mutex mMutex;  // guards the queue and the end
    std::condition_variable mChanged;
    std::deque<Envelope> mQueue;
    std::string mEnded;
    bool mOver = false;

    // The once-a-second line (the follower's thread).
    std::chrono::steady_clock::time_point mLastReport;
    uint64_t mReported = 0;
};

}  // namespace Tavro::tablet
