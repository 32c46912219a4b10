#pragma once
// The frame bus: hands captured frames from one producer thread to every
// client session.
//
// The engine core owns one bus for the life of the process, fills its pool
// with KPoolFrames frames (pool.fill) and gives it a capture back end with
// set(). The producer thread then pulls frames from the back end, paced by
// the shortest frame interval of the attached readers, and publishes every
// changed frame with its damage and screen moves. Each session embeds a
// Reader: it attaches, waits for a newer frame and takes the newest frame
// together with the joined damage and chained moves of every publication it
// has not seen, so a slow session skips frames without losing changes.
// While the back end reports its capture lost the bus holds no newest frame:
// a reader that attaches then takes nothing until a frame is captured again.
//
// Threads:
//  - set() and destruction: the engine core's main thread.
//  - attach, detach, waitForFrame, take: each session on its own thread.
//  - readPointer: the engine core's pointer feed, any thread.
//  - the producer thread, started by set().
// Lock order: captureMutex before pointerMutex; mutex before the pool's
// mutex. The producer never holds mutex and captureMutex together and calls
// the back end's waitForFrame with no lock held.
//
// The fields are public because the sessions and the engine core read them
// under the named locks (the capture back end under captureMutex, the
// publication state under mutex).

#include "engine/frame/Frame.h"
#include "engine/frame/Rect.h"
#include "engine/frame/Region.h"
#include "engine/frame/ScreenMoves.h"
#include "engine/frame/SysCapture.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tavro {

class FrameBus {
public:
    // Frames the engine core puts in the pool at start-up.
    static constexpr int KPoolFrames = 6;
    // Publications kept for readers that skip frames; a reader further behind
    // gets a full update.
    static constexpr size_t KMaxPublished = 256;
    // The frame interval every reader runs at, in microseconds.
    static constexpr int64_t KReaderIntervalUs = 16667;
    // Longest wait of one waitForFrame call, in milliseconds.
    static constexpr int KReaderWaitMs = 4;
    // Longest idle wait of the producer while no reader is attached, in ms.
    static constexpr int KIdleWaitMs = 200;
    // Producer back-off when every frame of the pool is held, in microseconds.
    static constexpr int KNoFrameSleepUs = 500;

    // A session's place on the bus, embedded in the session object; the bus
    // keeps only a pointer while it is attached. lastSeq, attached and resync
    // are changed under mutex. The session may overwrite intervalUs at any
    // time; the producer reads it under mutex at the start of each pass.
    struct Reader {
        uint64_t lastSeq = 0;                                // newest frame taken
        std::atomic<int64_t> intervalUs{KReaderIntervalUs};  // wanted frame interval, microseconds
        bool attached = false;                               // listed in readers
        bool resync = false;                                 // next update must be a full refresh
        bool polling = false;  // in waitForFrameOrInput's poll: a publication signals wakeFd
        int wakeFd = -1;       // eventfd (made by its owner or the first waitForFrameOrInput); closed here

        Reader() = default;
        Reader(const Reader&) = delete;
        Reader& operator=(const Reader&) = delete;
        ~Reader();
    };

    // One publication: damage and moves only, never pixels.
    struct Published {
        uint64_t seq = 0;     // sequence of the published frame
        uint64_t timeNs = 0;  // steady clock when published, nanoseconds
        Region damage;
        ScreenMoves moves;
    };

    // Recent publications, oldest first, at most KMaxPublished: appending to
    // a full queue drops the oldest entry. A ring over slots that keep their
    // region storage, so a steady stream of publications allocates nothing
    // here. Guarded by the bus's mutex.
    class PublishedQueue {
    public:
        PublishedQueue();
        size_t size() const { return mCount; }
        bool empty() const { return mCount == 0; }
        // Entry i counted from the oldest.
        Published& operator[](size_t i) { return mSlots[(mHead + i) % mSlots.size()]; }
        const Published& operator[](size_t i) const { return mSlots[(mHead + i) % mSlots.size()]; }
        const Published& back() const { return (*this)[mCount - 1]; }
        // Appends an entry for the caller to fill; its previous contents are
        // unspecified. Drops the oldest entry first when the queue is full.
        Published& pushBack();
        void clear();

    private:
        std::vector<Published> mSlots;  // KMaxPublished slots, allocated once
        size_t mHead = 0;               // slot of the oldest entry
        size_t mCount = 0;
    };

    // What a reader takes. Holds one reference to frame; clear() and the
    // destructor drop it. A session that keeps one Update for its lifetime
    // and passes it to every take() reuses the damage storage.
    struct Update {
        Frame* frame = nullptr;  // one reference held; null when empty
        uint64_t timeNs = 0;     // when the frame was published, steady clock ns
        uint64_t seq = 0;        // the frame's sequence
        Region damage;           // damage of every publication taken, joined
        ScreenMoves moves;       // moves of those publications, chained
        bool full = false;       // the reader must resend the whole frame

        Update() = default;
        Update(const Update&) = delete;
        Update& operator=(const Update&) = delete;
        ~Update();
        // Drops the frame reference (returning the frame to its pool when it
        // was the last) and empties the rest, keeping the damage storage.
        void clear();
    };

    FrameBus();
    FrameBus(const FrameBus&) = delete;
    FrameBus& operator=(const FrameBus&) = delete;
    // Stops the producer, drops the newest frame and the publications, frees
    // every frame of the pool and destroys the capture back end last. Every
    // reader must have detached and dropped its updates before.
    ~FrameBus();

    // Replaces the capture back end (null stops capturing). Stops and joins
    // the producer, swaps the back end, drops the newest frame and every
    // publication, marks every attached reader for a full refresh, destroys
    // the old back end with no lock held and starts a fresh producer when the
    // new back end is present. Main thread.
    void set(std::unique_ptr<SysCapture> next);

    // Lists the reader, which then runs at KReaderIntervalUs whatever the
    // argument says; an already published frame counts as unseen and the
    // first update is full. Does nothing for an attached reader.
    void attach(Reader& reader, int64_t intervalUs = KReaderIntervalUs);
    // Unlists the reader; does nothing for a detached one. Updates the reader
    // still holds stay valid until it drops them.
    void detach(Reader& reader);
    // Waits up to KReaderWaitMs for a frame newer than the reader's last one
    // (or for the producer to be stopped). The second argument is not used.
    void waitForFrame(Reader& reader, int64_t timeoutUs = 0);
    // As waitForFrame, but also returns as soon as inputFd (a socket the
    // session reads) turns readable, so a client's input is handled at once
    // instead of after the rest of the frame wait, or when the reader's
    // eventfd is signalled (a publication, or the session's own wake()). The
    // wait lasts at most timeoutMs: a session with nothing due on a clock
    // sleeps until one of those events instead of waking every few ms. A
    // negative inputFd, or no eventfd for the reader, waits as waitForFrame
    // does.
    void waitForFrameOrInput(Reader& reader, int inputFd, int timeoutMs = KReaderWaitMs);
    // Ends a reader's waitForFrameOrInput now, or its next one at once (any
    // thread). Nothing without an eventfd.
    static void wake(Reader& reader);
    // Takes the newest frame into update when it is newer than the reader's
    // last: one more reference to it, the damage of every unseen publication
    // joined, their moves chained (moves that cannot be chained become
    // damage), and full when publications were missed or a resync was due.
    // The frame update held before is released. False, with update
    // untouched, when there is nothing newer.
    bool take(Reader& reader, Update& update);

    // Pointer position in frame pixels, from the geometry the back end gave
    // with the last capture. False, outputs untouched, while no usable
    // geometry is known, while the back end is being replaced, or when the
    // position reader fails. outside: the position lies off the frame.
    bool readPointer(int32_t& x, int32_t& y, Size& frameSize, bool& outside);

    // Fields, in this order.
    std::mutex captureMutex;                 // guards capture and every call into it
    std::mutex pointerMutex;                 // guards pointer and pointerValid
    SysCapture::PointerGeometry pointer;     // geometry from the last capture
    bool pointerValid = false;               // pointer is usable
    std::unique_ptr<SysCapture> capture;     // the back end; null before the first set
    bool hasCapture = false;                 // capture is not null
    std::atomic<int32_t> switching{0};       // above 0 while set() replaces the back end
    FramePool pool;                          // the frames
    std::mutex mutex;                        // guards everything below except the atomics
    std::condition_variable frameReady;      // after each publication and at stop
    Frame* latest = nullptr;                 // newest published frame, one reference held
    PublishedQueue published;                // recent publications, oldest first
    uint64_t publishedSeq = 0;               // newest publication; never goes back
    std::vector<Reader*> readers;            // attached readers
    std::condition_variable readersChanged;  // on attach, detach and stop
    std::thread producer;                    // the producer thread, when running
    bool stop = false;                       // asks the producer to end

private:
    // The producer thread's loop.
    void produce();
    // Producer thread, right after newest, the first frame of its size, was
    // published: gives the frame the next capture will take newest's picture
    // when its memory has never held a frame of that size.
    void warmNextFrame(const Frame* newest);
    // Stops and joins the producer thread when it runs. Main thread.
    void stopProducer();
    // Producer thread, while the back end reports its capture lost: drops
    // the newest frame and the publications and marks every reader for a
    // full refresh, so that a reader attaching now takes nothing until a
    // frame is captured again. Readers keep the updates they hold.
    void withdrawLatest();
    // Signals the eventfd of every reader polling in waitForFrameOrInput.
    // Called with mutex held, next to each frameReady notification.
    void wakePollingReaders();
    // Joins into out what the publications after seq changed (their damage
    // and their moves' destinations and sources). False when that is not
    // known: seq is newer than the newest publication, or publications after
    // it were dropped. Called with mutex held.
    bool changedSince(uint64_t seq, Region& out) const;
    // publishedSeq when set() last replaced the back end: pictures published
    // up to it came from another back end. Guarded by mutex.
    uint64_t switchedAt = 0;
};

}  // namespace Tavro
