#include "engine/frame/FrameBus.h"

#include "engine/base/EngineLog.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace Tavro {

namespace {

constexpr const char* KTag = "[FrameBus] ";
constexpr int64_t KNsPerUs = 1000;

// Empties a region and gives it its initial settings, keeping its storage.
void resetRegion(Region& region) {
    region.rects.clear();
    region.wastePercent = Region::KWastePercentStart;
    region.mergeAt = Region::KMergeAtStart;
}

// delta * scale truncated toward zero, kept inside the 32-bit range.
int32_t toFramePixels(int64_t delta, double scale) {
    constexpr double KMin = double(std::numeric_limits<int32_t>::min());
    constexpr double KMax = double(std::numeric_limits<int32_t>::max());
    double value = scale == 1.0 ? double(delta) : double(delta) * scale;
    if (!(value >= KMin)) value = KMin;  // also catches a NaN scale
    if (value > KMax) value = KMax;
    return int32_t(value);
}

}  // namespace

// ---- PublishedQueue -------------------------------------------------------

FrameBus::PublishedQueue::PublishedQueue() : mSlots(KMaxPublished) {}

FrameBus::Published& FrameBus::PublishedQueue::pushBack() {
    if (mCount == mSlots.size()) {
        mHead = (mHead + 1) % mSlots.size();
        --mCount;
    }
    Published& slot = mSlots[(mHead + mCount) % mSlots.size()];
    ++mCount;
    return slot;
}

void FrameBus::PublishedQueue::clear() {
    mHead = 0;
    mCount = 0;
}

// ---- Update ---------------------------------------------------------------

FrameBus::Update::~Update() {
    if (frame) frame->release();
}

void FrameBus::Update::clear() {
    if (frame) frame->release();
    frame = nullptr;
    timeNs = 0;
    seq = 0;
    resetRegion(damage);
    moves = ScreenMoves{};
    full = false;
}

// ---- FrameBus -------------------------------------------------------------

FrameBus::FrameBus() {
    readers.reserve(16);
}

FrameBus::~FrameBus() {
    stopProducer();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latest) latest->release();
        latest = nullptr;
        published.clear();
        std::vector<Reader*>().swap(readers);
    }
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.idle.clear();
        pool.frames.clear();
    }
    // The back end goes last, destroyed with no lock held.
    std::unique_ptr<SysCapture> last;
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        last = std::move(capture);
        hasCapture = false;
    }
    last.reset();
}

void FrameBus::stopProducer() {
    if (!producer.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        wakePollingReaders();
    }
    frameReady.notify_all();
    readersChanged.notify_all();
    producer.join();
    // With no producer left the request has been served. Leaving it set would
    // make every reader's waitForFrame return at once, so sessions would spin
    // while capture is off.
    std::lock_guard<std::mutex> lock(mutex);
    stop = false;
}

void FrameBus::set(std::unique_ptr<SysCapture> next) {
    switching.fetch_add(1);
    {
        std::lock_guard<std::mutex> lock(pointerMutex);
        pointerValid = false;
    }
    stopProducer();
    {
        std::lock_guard<std::mutex> lock(pointerMutex);
        pointerValid = false;
    }
    std::unique_ptr<SysCapture> old;
    {
        std::lock_guard<std::mutex> lock(captureMutex);
        old = std::move(capture);
        capture = std::move(next);
        hasCapture = capture != nullptr;
    }
    switching.fetch_sub(1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (latest) latest->release();
        latest = nullptr;
        published.clear();
        switchedAt = publishedSeq;
        for (Reader* reader : readers)
            reader->resync = true;
    }
    old.reset();
    if (hasCapture && !producer.joinable()) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = false;
        }
        try {
            producer = std::thread(&FrameBus::produce, this);
        } catch (const std::system_error& e) {
            logErr(std::string(KTag) + "cannot start the producer thread: " + e.what());
        }
    }
}

void FrameBus::attach(Reader& reader, int64_t /*intervalUs: every reader runs at KReaderIntervalUs*/) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (reader.attached) return;
        reader.intervalUs.store(KReaderIntervalUs);
        // An existing frame counts as unseen.
        reader.lastSeq = latest ? (publishedSeq > 0 ? publishedSeq - 1 : 0) : publishedSeq;
        reader.attached = true;
        reader.resync = true;
        readers.push_back(&reader);
        pool.setEmptyIdle(false);
    }
    readersChanged.notify_all();
}

void FrameBus::detach(Reader& reader) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!reader.attached) return;
        reader.attached = false;
        std::erase(readers, &reader);
        // Without readers nothing is captured: idle frames give their memory back.
        if (readers.empty()) pool.setEmptyIdle(true);
    }
    readersChanged.notify_all();
}

void FrameBus::waitForFrame(Reader& reader, int64_t /*timeoutUs: the wait is always KReaderWaitMs*/) {
    std::unique_lock<std::mutex> lock(mutex);
    frameReady.wait_for(lock, std::chrono::milliseconds(KReaderWaitMs),
                        [&] { return stop || (latest && latest->sequence > reader.lastSeq); });
}

void FrameBus::waitForFrameOrInput(Reader& reader, int inputFd, int timeoutMs) {
    if (inputFd >= 0 && reader.wakeFd < 0) reader.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inputFd < 0 || reader.wakeFd < 0) {
        waitForFrame(reader);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || (latest && latest->sequence > reader.lastSeq)) return;
        // A publication from here on writes the eventfd, which stays readable
        // until drained, so one made before the poll starts is not missed.
        reader.polling = true;
    }
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {reader.wakeFd, POLLIN, 0}};
    ::poll(fds, 2, std::max(timeoutMs, 0));
    {
        std::lock_guard<std::mutex> lock(mutex);
        reader.polling = false;
    }
    uint64_t count = 0;
    if (fds[1].revents & POLLIN) (void)::read(reader.wakeFd, &count, sizeof count);
}

void FrameBus::wake(Reader& reader) {
    const uint64_t one = 1;
    if (reader.wakeFd >= 0) (void)::write(reader.wakeFd, &one, sizeof one);
}

void FrameBus::wakePollingReaders() {
    const uint64_t one = 1;
    for (Reader* reader : readers)
        if (reader->polling) (void)::write(reader->wakeFd, &one, sizeof one);
}

FrameBus::Reader::~Reader() {
    if (wakeFd >= 0) ::close(wakeFd);
}

bool FrameBus::take(Reader& reader, Update& update) {
    Frame* previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!latest || latest->sequence <= reader.lastSeq) return false;
        latest->addRef();
        previous = update.frame;
        update.frame = latest;
        update.seq = latest->sequence;
        update.timeNs = 0;
        resetRegion(update.damage);
        update.moves = ScreenMoves{};
        update.full = false;

        bool chaining = true;
        bool sawNext = false;
        ScreenMoves before;
        for (size_t i = 0; i < published.size(); ++i) {
            const Published& entry = published[i];
            if (entry.seq <= reader.lastSeq) continue;
            if (entry.seq == reader.lastSeq + 1) sawNext = true;
            if (entry.seq == update.seq) update.timeNs = entry.timeNs;
            if (chaining) {
                before = update.moves;
                if (!update.moves.chain(entry.moves, update.damage)) {
                    // The partly composed list is unusable. Everything the
                    // copies would have changed becomes damage: the list as
                    // it stood before this entry, and this entry's moves.
                    chaining = false;
                    before.spillInto(update.damage);
                    entry.moves.spillInto(update.damage);
                    update.moves = ScreenMoves{};
                }
            } else {
                // Once chaining has failed, later moves still changed the
                // picture: their destinations and sources must be resent.
                entry.moves.spillInto(update.damage);
            }
            update.damage.join(entry.damage);
        }
        // The entry right after the reader's last frame is gone (dropped by
        // the queue limit or by set): changes were lost, resend everything.
        if (!sawNext) {
            update.full = true;
            update.moves = ScreenMoves{};
        }
        if (reader.resync) {
            update.full = true;
            update.moves = ScreenMoves{};
            reader.resync = false;
        }
        reader.lastSeq = update.seq;
    }
    if (previous) previous->release();
    return true;
}

void FrameBus::withdrawLatest() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!latest) return;
    // As after a change of back end: nothing published so far is the screen
    // any more, and every reader's next update is whole.
    latest->release();
    latest = nullptr;
    published.clear();
    switchedAt = publishedSeq;
    for (Reader* reader : readers)
        reader->resync = true;
}

bool FrameBus::changedSince(uint64_t seq, Region& out) const {
    if (seq <= switchedAt || seq > publishedSeq) return false;
    if (seq == publishedSeq) return true;
    // Publications are queued with consecutive sequences: the one right
    // after seq must still be there.
    if (published.empty() || published[0].seq > seq + 1) return false;
    for (size_t i = 0; i < published.size(); ++i) {
        const Published& entry = published[i];
        if (entry.seq <= seq) continue;
        out.join(entry.damage);
        entry.moves.spillInto(out);
    }
    return true;
}

bool FrameBus::readPointer(int32_t& x, int32_t& y, Size& frameSize, bool& outside) {
    std::lock_guard<std::mutex> lock(pointerMutex);
    if (!pointerValid || switching.load() > 0 || !pointer.read) return false;
    int32_t px = 0;
    int32_t py = 0;
    if (!pointer.read(&px, &py)) return false;
    x = toFramePixels(int64_t(px) - pointer.originX, pointer.scale);
    y = toFramePixels(int64_t(py) - pointer.originY, pointer.scale);
    frameSize = pointer.native;
    outside = x < 0 || y < 0 || x >= frameSize.width || y >= frameSize.height;
    return true;
}

void FrameBus::produce() {
    // Linux has no user-interactive QoS class: the producer keeps the default priority.
    int64_t due = int64_t(VyFlight::monotonicNs());  // start of the next pass, monotonic ns
    int64_t lastInterval = 0;
    Region damage;  // reused across passes
    Region stale;   // reused: what the pool frame lacks of the new capture
    // The size of the frame this thread published last, when havePublished;
    // set() restarts the thread whenever it clears latest, and a withdrawal
    // forgets it.
    Size publishedSize;
    bool havePublished = false;
    // The frame just published is the first of its size: the next capture
    // would be the first into a frame of that size.
    bool firstOfItsSize = false;
    for (;;) {
        // Whether the back end can wait for a new frame itself, and whether
        // it has lost the capture.
        bool canWait = false;
        bool lost = false;
        if (switching.load() <= 0) {
            std::lock_guard<std::mutex> lock(captureMutex);
            canWait = capture && capture->frameWaitSupported();
            lost = capture && capture->captureLost();
        }
        if (lost) {
            withdrawLatest();
            havePublished = false;
        }

        // Without readers the producer idles. With them it runs at the
        // shortest interval any reader wants: a back end that waits for its
        // frames sets the pace itself, otherwise the producer sleeps until the
        // next pass is due.
        int64_t interval = 0;
        bool intervalChanged = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (readers.empty()) {
                readersChanged.wait_for(lock, std::chrono::milliseconds(KIdleWaitMs),
                                        [this] { return stop || !readers.empty(); });
            }
            if (stop) return;
            if (readers.empty()) continue;
            interval = std::numeric_limits<int64_t>::max();
            for (const Reader* reader : readers)
                interval = std::min(interval, reader->intervalUs.load());
            const int64_t now = int64_t(VyFlight::monotonicNs());
            intervalChanged = interval != lastInterval;
            const int64_t start = intervalChanged ? now : due;
            lastInterval = interval;
            if (canWait) {
                due = start;
            } else if (now < start) {
                // Not due yet: sleep until the start; only stop cuts it short.
                due = start;
                readersChanged.wait_for(lock, std::chrono::nanoseconds(start - now), [this] { return stop; });
                continue;
            } else {
                due = start + interval * KNsPerUs;
                if (due < now) due = now + interval * KNsPerUs;
            }
        }

        // A new interval goes to the back end.
        if (intervalChanged) {
            if (switching.load() > 0) continue;
            std::lock_guard<std::mutex> lock(captureMutex);
            if (!capture) continue;
            capture->setFrameIntervalUs(interval);
        }

        // The back end waits for its next frame, holding no lock. The
        // pointer is stable while this thread runs: set() swaps it only after
        // joining the producer.
        if (canWait) {
            const int64_t ms =
                std::clamp<int64_t>((interval + 999) / 1000, 1, std::numeric_limits<int32_t>::max());
            SysCapture* backEnd = capture.get();
            if (!backEnd || !backEnd->waitForFrame(int32_t(ms))) continue;
        }

        // A frame from the pool; readers may hold every one.
        Frame* frame = pool.take();
        if (!frame) {
            std::this_thread::sleep_for(std::chrono::microseconds(KNoFrameSleepUs));
            continue;
        }
        frame->sequence = publishedSeq + 1;  // only this thread changes publishedSeq
        frame->addRef();

        // A frame that still holds an earlier publication needs only what
        // changed since: that publication's successors here, this capture's
        // damage and moves below. Without them it is copied whole.
        resetRegion(stale);
        bool partial = false;
        if (frame->contentSeq != 0) {
            std::lock_guard<std::mutex> lock(mutex);
            partial = changedSince(frame->contentSeq, stale);
        }

        // Damage, moves, pixels and pointer geometry of one frame.
        resetRegion(damage);
        ScreenMoves moves;
        if (switching.load() > 0) {
            frame->release();
            continue;
        }
        bool captured = false;
        bool skipped = false;
        {
            std::lock_guard<std::mutex> lock(captureMutex);
            if (!capture) {
                frame->release();
                continue;
            }
            damage = capture->getDamagedRegion();
            moves = capture->getMovedRegions();
            // A pass with nothing new costs no copy when the back end can
            // finish it without one; the frame goes back unused.
            if (havePublished && damage.rects.empty() && moves.validCount() == 0 &&
                capture->getResolution() == publishedSize && capture->captureUnchanged()) {
                skipped = true;
            } else if (partial) {
                stale.join(damage);
                moves.spillInto(stale);
                captured = capture->captureScreenArea(frame, stale);
            } else {
                captured = capture->captureScreen(frame);
            }
            SysCapture::PointerGeometry geometry;  // origin 0, 0, size 0 x 0, no reader, scale 1.0
            const bool known = capture->pointerGeometry(geometry);
            // A loss the back end has just found: what it gave is not
            // published, and the frame the bus holds goes.
            lost = capture->captureLost();
            std::lock_guard<std::mutex> pointerLock(pointerMutex);
            pointer = geometry;
            pointerValid = known && geometry.read != nullptr;
        }
        if (lost) {
            withdrawLatest();
            havePublished = false;
            frame->contentSeq = 0;
            frame->release();
            continue;
        }

        // The back end had no frame to give, or nothing new (a skipped pass
        // left the frame's pixels as they were).
        if (!captured || skipped) {
            if (!skipped) frame->contentSeq = 0;
            frame->release();
            continue;
        }

        // Published unless nothing changed; readers are woken.
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (latest && latest->size == frame->size && damage.rects.empty() && moves.validCount() == 0) {
                frame->contentSeq = 0;
                frame->release();
                continue;
            }
            ++publishedSeq;
            frame->contentSeq = publishedSeq;
            Frame* old = latest;
            latest = frame;  // the producer's reference passes to latest
            firstOfItsSize = !(havePublished && publishedSize == frame->size);
            publishedSize = frame->size;
            havePublished = true;
            Published& entry = published.pushBack();
            entry.seq = publishedSeq;
            entry.timeNs = VyFlight::monotonicNs();
            std::swap(entry.damage, damage);
            entry.moves = moves;
            if (old) old->release();
            wakePollingReaders();
        }
        frameReady.notify_all();
        if (firstOfItsSize) warmNextFrame(frame);
    }
}

void FrameBus::warmNextFrame(const Frame* newest) {
    // Fresh memory costs a fault per page at its first touch (about 10 ms for
    // a 1584 x 1184 frame, more under a hypervisor): paid here, while nothing
    // waits, instead of by the first change after a quiet start. The copy
    // makes the frame hold newest's publication, so that capture refreshes
    // only what changed since. newest stays latest until this thread
    // publishes again, so reading it needs no lock.
    Frame* next = pool.take();
    if (!next) return;
    if (next->buffer.capacity() < newest->byteCount() && newest->hasPixels()) {
        next->copyFrom(newest);
        next->contentSeq = newest->contentSeq;
    }
    releaseToPool(&pool, next);
}

}  // namespace Tavro
