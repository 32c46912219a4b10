#pragma once
// The capture service's only writer of the frame segment. It maps the
// segment the engine created, checks that frames of the requested size fit
// its slots, and turns each captured grab into one published slot: fitted
// into the frame size on the GPU (MetalReducer) or the CPU (FrameFitter),
// compared with what was published last (DamageWatch), with its damage
// clipped and its moves confined, published through FrameShm::Producer.
//
// Threads: write() runs on the capture source's queue; openSegment,
// ensureCapacity, pollRequest, withCursorBlock and the setters run on the
// service's main queue. One lock, mMapLock, is held by every one of them for
// its whole run, so a segment switch never unmaps under a write, a capacity
// check or a cursor update. Hooks are called with the lock released.

#include "capture-service/DamageWatch.h"
#include "capture-service/FrameFit.h"
#include "capture-service/Grab.h"
#include "capture-service/MetalReducer.h"
#include "capture-service/SlotTiles.h"
#include "shared/FrameShm.h"

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace Tavro {

class FrameWriter {
public:
    // Results of write().
    static constexpr uint16_t KPublished = 1;
    static constexpr uint16_t KUnchanged = 2;  // damage detection found nothing; nothing published
    static constexpr uint16_t KNoRoom = 3;     // no free slot, or the frame does not fit a slot
    static constexpr uint16_t KNotReady = 4;   // no segment, no size, capacity refused, short GPU result

    using TooSmallHook = std::function<void(uint32_t width, uint32_t height)>;
    using RequestHook =
        std::function<void(uint32_t width, uint32_t height, FrameShm::Pixels pixels, uint32_t intervalUs)>;

    explicit FrameWriter(const DamageOptions& damageOptions = DamageOptions::fromEnvironment());
    ~FrameWriter();
    FrameWriter(const FrameWriter&) = delete;
    FrameWriter& operator=(const FrameWriter&) = delete;

    // Maps and validates the named segment, replacing (first unmapping) any
    // mapped one. A segment owned by another user is refused. Every failure
    // prints one line and leaves the writer unmapped.
    bool openSegment(const char* name);
    // Unmaps the segment, closes its descriptor and forgets it.
    void closeSegment();

    // True when width x height frames of the format fit a slot (each side
    // from 1 to 16384, sizes in 64-bit products); switches the pixel format (and with it the
    // damage tolerance). A refused size prints its line and fires
    // onTooSmall once per size.
    bool ensureCapacity(uint32_t width, uint32_t height, FrameShm::Pixels pixels);

    // Fits, compares and publishes one grab; KPublished to KNotReady. The
    // baselines take a published frame only at settle(), so that the
    // engine can be told of it first; the next write settles an earlier
    // frame itself.
    uint16_t write(const Grab& grab);
    // Brings the damage watch's baselines up to the frame last published.
    void settle();

    // Main queue: once a frame has been published, makes one slot that no
    // frame was written into yet ready for writing (a fresh slot's pages
    // cost a fault each at their first write, about 10 ms for 1584 x 1184,
    // which the first change after start-up would otherwise wait for).
    // False when no slot is left to prepare.
    bool prepareSlot();

    // The CPU fit of grab into a width x height frame at dst (rows of
    // dstStride bytes): its CPU pixels, else its surface locked read-only
    // (8-bit, or 10-bit read as the GPU texture reads it). False, with dst
    // untouched, when neither can be read.
    bool writeCpu(const Grab& grab, int32_t width, int32_t height, uint8_t* dst, size_t dstStride,
                  FrameShm::Pixels pixels);

    // The damage tolerance rule: VY_CAPTURE_TOLERANCE (read once per process)
    // when set, not empty and not negative (above 255 counts as 255);
    // otherwise 2 for Gray8 frames from an 8-bit source, else 0.
    static uint8_t tolerance(bool gray, bool deep);
    // The same rule over a given value of the variable (null: unset).
    static uint8_t toleranceFrom(const char* variable, bool gray, bool deep);

    // Main queue: when the request block's counter moved since it was last
    // seen, reads the request and calls onRequest with it. True when it did.
    bool pollRequest();

    // Main queue: runs f(cursorBlock) under the mapping lock while a segment
    // is mapped; false (without calling f) when none is.
    template <typename F>
    bool withCursorBlock(F&& f) {
        std::lock_guard<std::mutex> lock(mMapLock);
        if (!mProducer.attached()) return false;
        f(mProducer.segment()->cursor);
        return true;
    }

    // The frame size to produce; 0 means the grab's own size.
    void setFitSize(int32_t width, int32_t height);
    void setTrustOsDamage(bool trust);
    // A capture source was adopted: its surfaces' depth decides the
    // tolerance. Returns the new tolerance.
    uint8_t adoptSource(bool deepSurfaces);
    // The capture source was rebuilt: both baselines are invalid, so the
    // next frame is published whole.
    void forgetBaselines();

    void setOnTooSmall(TooSmallHook hook);
    void setOnRequest(RequestHook hook);

    bool mapped() const;
    uint32_t generation() const;
    FrameShm::Pixels pixels() const;
    uint8_t damageTolerance() const;
    // How damage was found for the last frame (DamageWatch::Kind).
    int damageKind() const;
    // The GPU reducer was set up and is in use.
    bool gpuReady() const;

private:
    void unmapLocked();
    // ensureCapacity under the lock; *refused receives the size to report
    // through onTooSmall when the size is newly refused.
    bool ensureCapacityLocked(uint32_t width, uint32_t height, FrameShm::Pixels pixels, bool* refused);
    uint16_t writeLocked(const Grab& grab, bool* tooSmall, uint32_t* tooW, uint32_t* tooH);
    void settleLocked();
    // The evaluated frame's changed tiles when they are its exact change from
    // the last published frame, else null.
    const uint8_t* exactTiles(const Grab& work) const;
    void reportTooSmall(uint32_t width, uint32_t height);

    mutable std::mutex mMapLock;  // guards the mapping and everything below that both queues touch

    std::string mName;
    uint8_t* mBase = nullptr;
    FrameShm::Producer mProducer;
    uint64_t mLength = 0;
    int mFd = -1;
    uint32_t mGeneration = 0;
    bool mDeepSource = false;
    FrameShm::Pixels mPixels = FrameShm::Pixels::BGRA32;
    uint64_t mLastRequest = 0;
    uint32_t mRefusedW = 0;
    uint32_t mRefusedH = 0;
    TooSmallHook mOnTooSmall;
    RequestHook mOnRequest;
    MetalReducer mReducer;
    bool mReducerTried = false;
    DamageWatch mDamage;
    uint8_t mDamageTolerance = 0;
    bool mTrustOsDamage = false;
    int32_t mFitWidth = 0;
    int32_t mFitHeight = 0;
    FrameFitter mFitter;
    SlotTiles mSlotTiles;  // what each slot lacks of the newest frame
    // Slots of this segment written or prepared since it was mapped, and
    // the size of the frame last written (what prepareSlot touches).
    std::array<bool, FrameShm::KSlotCount> mSlotReady{};
    uint64_t mWrittenBytes = 0;
    // A published frame the baselines have not taken yet (settle()).
    struct Unsettled {
        bool pending = false;
        bool gpuFrame = false;  // the GPU baseline takes it, from the reducer's output
        bool whole = false;     // all of it, not just its changed tiles
    };
    Unsettled mUnsettled;
};

}  // namespace Tavro
