/*
 * Maps the engine's shared frame segment and writes each grab into one of its slots, fitted to the
 * wanted size and pixel format. A surface is reduced on the GPU when possible and otherwise fitted
 * on the CPU straight into the slot; the result is compared with a baseline, and a frame without
 * changes is not published. After a publish the baselines lag behind until the settle step, which
 * the caller runs once the engine has been told, and which otherwise happens at the next write or
 * unmap. One mutex guards all of this state, and hooks are called after it is released.
 */
#include "capture-service/FrameWriter.h"

#include "capture-service/ServiceLog.h"
#include "capture-service/Tiles.h"
#include "platform/capture/Surface.h"
#include "shared/MonotonicClock.h"
#include "shared/PageWarm.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro {
namespace {

using FrameShm::Pixels;

// VY_CAPTURE_TOLERANCE as the process started with it (null: unset).
const char* readToleranceVariable() {
    // The value is copied on the first call, so later changes to the environment neither alter the
    // tolerance nor invalidate the returned pointer.
    static const std::optional<std::string> value = []() -> std::optional<std::string> {
        const char* v = std::getenv("VY_CAPTURE_TOLERANCE");
        return v ? std::optional<std::string>(v) : std::nullopt;
    }();
    return value ? value->c_str() : nullptr;
}

}  // namespace

FrameWriter::FrameWriter(const DamageOptions& damageOptions) : mDamage(damageOptions) {}

FrameWriter::~FrameWriter() {
    std::lock_guard<std::mutex> lock(mMapLock);
    unmapLocked();
}

// --- Segment -------------------------------------------------------------

void FrameWriter::unmapLocked() {
    // A frame not yet taken by the baselines is read from its slot.
    settleLocked();
    if (mBase) munmap(mBase, mLength);
    if (mFd >= 0) close(mFd);
    mBase = nullptr;
    mLength = 0;
    mFd = -1;
    mGeneration = 0;
    mProducer.detach();
    mSlotTiles.forget();
    // Both resets concern the pages of the mapping just dropped: no slot of the next segment has
    // been touched yet, and a zero byte count keeps prepareSlot idle until a frame has been
    // written there.
    mSlotReady.fill(false);
    mWrittenBytes = 0;
}

void FrameWriter::closeSegment() {
    std::lock_guard<std::mutex> lock(mMapLock);
    unmapLocked();
}

// A null or empty name leaves the current mapping alone. Any other name drops it before the new
// one is tried, so after a later failure the writer is detached and write answers KNotReady.
bool FrameWriter::openSegment(const char* name) {
    if (!name || !*name) return false;
    std::lock_guard<std::mutex> lock(mMapLock);
    unmapLocked();
    mName = name;

    // Without O_CREAT this opens only a segment that already exists; the writer never makes one.
    const int fd = shm_open(name, O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        ServiceLog::err("shm_open(" + mName + ") failed");
        return false;
    }
    struct stat st {};
    // The size is checked before mapping, because the header is read through the mapping further
    // down and touching pages beyond the object's end would raise SIGBUS.
    if (fstat(fd, &st) != 0 || uint64_t(st.st_size) < FrameShm::KDataOffset) {
        ServiceLog::err("frame segment " + mName + " is too small to be one");
        close(fd);
        return false;
    }
    // Only a segment of our own user is written into: anyone else's object
    // of that name is not the engine's.
    if (st.st_uid != geteuid()) {
        ServiceLog::err("frame segment " + mName + " belongs to another user");
        close(fd);
        return false;
    }
    const uint64_t size = uint64_t(st.st_size);
    void* base = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        ServiceLog::err("mmap of frame segment failed");
        close(fd);
        return false;
    }
    const FrameShm::Header& h = reinterpret_cast<const FrameShm::Layout*>(base)->header;
    // Both values go into locals, so the checks and attach work from the same numbers. The checks
    // depend on their order: dataOffset is held against size first so that the subtraction cannot
    // wrap, and the room is divided rather than slotBytes multiplied. With 1000 bytes after
    // dataOffset and 4 slots, slotBytes may be at most 250.
    const uint64_t slotBytes = h.slotBytes;
    const uint64_t dataOffset = h.dataOffset;
    // dataOffset + 4 x slotBytes <= size without overflow.
    if (h.magic != FrameShm::KMagic || h.version != FrameShm::KVersion ||
        h.slotCount != FrameShm::KSlotCount || dataOffset < FrameShm::KDataOffset || dataOffset > size ||
        slotBytes > (size - dataOffset) / FrameShm::KSlotCount) {
        ServiceLog::err("frame segment " + mName + " is not one this build understands");
        munmap(base, size);
        close(fd);
        return false;
    }
    mBase = static_cast<uint8_t*>(base);
    mLength = size;
    mFd = fd;
    mGeneration = h.generation;
    mProducer.attach(mBase, slotBytes, dataOffset);
    mLastRequest = 0;
    // A size refused for the previous segment may fit this one, or need to be reported again, so
    // the memory of the refusal starts empty.
    mRefusedW = mRefusedH = 0;
    ServiceLog::out("frame segment generation " + std::to_string(mGeneration) + " mapped (" +
                    std::to_string(size) + " bytes, " + std::to_string(slotBytes) + " per slot)");
    return true;
}

// --- Capacity and tolerance --------------------------------------------------

bool FrameWriter::ensureCapacityLocked(uint32_t width, uint32_t height, Pixels pixels, bool* refused) {
    *refused = false;
    if (!mProducer.attached()) return false;
    if (FrameShm::frameFits(width, height, pixels, mProducer.slotBytes())) {
        // A new pixel format is adopted only once the frame is known to fit. The tolerance follows
        // it, since Gray8 and BGRA32 have different defaults.
        if (pixels != mPixels) {
            mPixels = pixels;
            mDamageTolerance = tolerance(pixels == Pixels::Gray8, mDeepSource);
            mDamage.setTolerance(mDamageTolerance);
        }
        return true;
    }
    // The same size refused again returns false with *refused still false, so a stream of
    // 3840x2160 frames that do not fit asks for a larger segment once, not on each frame.
    if (width == mRefusedW && height == mRefusedH) return false;
    mRefusedW = width;
    mRefusedH = height;
    ServiceLog::err("frame " + std::to_string(width) + "x" + std::to_string(height) + " does not fit the " +
                    std::to_string(mProducer.slotBytes()) +
                    "-byte slots; asking the server for a larger segment");
    *refused = true;
    return false;
}

// The hook is copied under the lock and called without it. std::mutex is not recursive, so a hook
// that called back into the writer would otherwise deadlock.
void FrameWriter::reportTooSmall(uint32_t width, uint32_t height) {
    TooSmallHook hook;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        hook = mOnTooSmall;
    }
    if (hook) hook(width, height);
}

bool FrameWriter::ensureCapacity(uint32_t width, uint32_t height, Pixels pixels) {
    bool refused = false;
    bool fits;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        fits = ensureCapacityLocked(width, height, pixels, &refused);
    }
    if (refused) reportTooSmall(width, height);
    return fits;
}

// A non-negative value in the variable wins over the default for both formats: 0 asks for an exact
// comparison and 300 is cut to 255, while -5 falls through to the default. Gray from a deep source
// gets 0 like colour does; only gray from other sources gets 2.
uint8_t FrameWriter::toleranceFrom(const char* variable, bool gray, bool deep) {
    if (variable && *variable) {
        const long v = std::strtol(variable, nullptr, 10);
        if (v >= 0) return uint8_t(std::min<long>(v, 255));
    }
    return (gray && !deep) ? 2 : 0;
}

uint8_t FrameWriter::tolerance(bool gray, bool deep) {
    return toleranceFrom(readToleranceVariable(), gray, deep);
}

// --- Writing -------------------------------------------------------------

bool FrameWriter::writeCpu(const Grab& grab, int32_t width, int32_t height, uint8_t* dst, size_t dstStride,
                           Pixels pixels) {
    const bool gray = pixels == Pixels::Gray8;
    // Plain memory is preferred over the surface and is always read as BGRA8; only a surface can
    // carry the 10-bit format.
    if (grab.pixels && grab.bytesPerRow) {
        mFitter.fit(grab.pixels, size_t(grab.bytesPerRow), SourceFormat::BGRA8, grab.width, grab.height, dst,
                    dstStride, width, height, gray);
        return true;
    }
    platform::capture::Surface* surface = grab.surface;
    if (!surface || surface->lock(platform::capture::KLockReadOnly) != platform::capture::KSurfaceSuccess)
        return false;
    const SourceFormat format = surface->pixelFormat() == platform::capture::KPixelFormatL10R
                                    ? SourceFormat::L10R
                                    : SourceFormat::BGRA8;
    // The smaller of the two sizes keeps the fit inside the surface's pixels: a grab stated as
    // 1920 wide on a 1280 wide surface is read as 1280.
    const int32_t sw = std::min(grab.width, surface->width());
    const int32_t sh = std::min(grab.height, surface->height());
    mFitter.fit(static_cast<const uint8_t*>(surface->baseAddress()), surface->bytesPerRow(), format, sw, sh,
                dst, dstStride, width, height, gray);
    // The base address is used only between lock and unlock, so the fit has to be finished before
    // this point.
    surface->unlock(platform::capture::KLockReadOnly);
    return true;
}

// Null means that the change is not known tile by tile. A tolerance rules the map out because a
// slight change then counts as none, and a slot patched from such a map would keep the old pixels.
const uint8_t* FrameWriter::exactTiles(const Grab& work) const {
    // The damage watch's map is the exact change only when pixels were
    // compared, with no tolerance, against a baseline (a frame without one
    // is full), and the frame is not whole anyway.
    const int kind = mDamage.kind();
    if (mTrustOsDamage || mDamageTolerance != 0 || work.full || work.dirty.all ||
        (kind != DamageWatch::KindMetal && kind != DamageWatch::KindCpu))
        return nullptr;
    return mDamage.changedMap();
}

uint16_t FrameWriter::write(const Grab& grab) {
    bool tooSmall = false;
    uint32_t tooW = 0, tooH = 0;
    uint16_t result;
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        result = writeLocked(grab, &tooSmall, &tooW, &tooH);
    }
    // The report waits until the block above has released the lock, as reportTooSmall takes it
    // again.
    if (tooSmall) reportTooSmall(tooW, tooH);
    return result;
}

uint16_t FrameWriter::writeLocked(const Grab& grab, bool* tooSmall, uint32_t* tooW, uint32_t* tooH) {
    // The previous frame has to reach the baselines first: they may still need its slot, which
    // could be chosen below, and evaluate replaces the change map that settling reads.
    settleLocked();
    if (!mProducer.attached() || grab.width <= 0 || grab.height <= 0) return KNotReady;
    // A fit size of 0 on an axis means the grab's own size there.
    const int32_t width = mFitWidth > 0 ? mFitWidth : grab.width;
    const int32_t height = mFitHeight > 0 ? mFitHeight : grab.height;
    const bool gray = mPixels == Pixels::Gray8;
    const uint64_t bpp = gray ? 1 : 4;
    // Rows are packed without padding, and the sizes are computed in 64 bits. A 1920x1080 frame
    // has a stride of 7680 and 8294400 bytes in BGRA32, or 1920 and 2073600 in Gray8.
    const uint64_t stride = uint64_t(width) * bpp;
    const uint64_t frameBytes = stride * uint64_t(height);

    if (grab.blank) {
        // A blank that does not fit is turned away without asking for a larger segment, unlike a
        // real frame below.
        if (frameBytes > mProducer.slotBytes()) return KNoRoom;
        const int slot = mProducer.chooseSlot();
        if (slot < 0) return KNoRoom;
        FrameShm::SlotRecord& r = mProducer.record(slot);
        r.width = uint32_t(width);
        r.height = uint32_t(height);
        r.stride = uint32_t(stride);
        r.pixels = uint32_t(mPixels);
        // Only the record and the flags describe a blank; no pixels are written. Nothing is left
        // to settle either, so the baselines stay at the last real frame.
        mProducer.publish(slot, DirtyRects{}, MoveList{}, FrameShm::KFlagFull | FrameShm::KFlagBlank,
                          uint32_t(grab.nativeWidth), uint32_t(grab.nativeHeight), grab.captureNs,
                          VyFlight::monotonicNs(), 0);
        // The record now describes a blank while the pixels are older, so the slot must not be
        // taken for one holding a known frame when tiles are next copied.
        mSlotTiles.lost(slot);
        return KPublished;
    }

    if (!ensureCapacityLocked(uint32_t(width), uint32_t(height), mPixels, tooSmall)) {
        *tooW = uint32_t(width);
        *tooH = uint32_t(height);
        return KNotReady;
    }
    if (frameBytes > mProducer.slotBytes()) return KNoRoom;
    const int slot = mProducer.chooseSlot();
    if (slot < 0) return KNoRoom;
    FrameShm::SlotRecord& record = mProducer.record(slot);
    record.width = uint32_t(width);
    record.height = uint32_t(height);
    record.stride = uint32_t(stride);
    record.pixels = uint32_t(mPixels);
    uint8_t* dst = mProducer.slotPixels(slot);

    DamageWatch::View view;
    view.stride = stride;
    view.width = width;
    view.height = height;
    view.bpp = int32_t(bpp);
    // evaluate gets a copy, because the grab's own damage, size and moves are still needed
    // afterwards.
    Grab work = grab;
    bool gpuFrame = false;

    if (grab.surface) {
        if (!mReducerTried) {
            // Initialisation is tried once, on the first grab with a surface. If it fails, later
            // surfaces take the CPU path without another attempt.
            mReducerTried = true;
            mReducer.init();
        }
        if (mReducer.ready() &&
            mReducer.reduce(grab.surface, grab.width, grab.height, width, height, stride, gray)) {
            view.current = mReducer.output();
            view.baseline = mReducer.validBaseline();
            // An unchanged frame leaves here before any pixel is copied, and the chosen slot is
            // not published.
            if (!mDamage.evaluate(view, work)) return KUnchanged;
            if (mReducer.outputBytes() < frameBytes) return KNotReady;
            // The slot still holds an earlier frame: only the tiles changed
            // since then are copied into it when they are known exactly.
            const uint8_t* source = static_cast<const uint8_t*>(mReducer.output()->contents());
            // Slots take turns, so the change since the last frame is not enough: if this slot
            // last held frame 5 and this is frame 9, it needs the tiles changed in 6, 7, 8 and 9.
            // Null leads to a copy of the whole frame.
            if (const uint8_t* tiles = mSlotTiles.tilesToCopy(
                    slot, mDamage.tilesAcross(), mDamage.tilesDown(), stride, exactTiles(work))) {
                foldTiles(dst, source, stride, height, int32_t(bpp), tiles, mDamage.tilesAcross(),
                          mDamage.tilesDown());
            } else {
                std::memcpy(dst, source, size_t(frameBytes));
            }
            gpuFrame = true;
        }
    }
    if (!gpuFrame) {
        // This path also serves a surface the reducer could not handle. It writes the whole frame
        // into the slot before comparing, so the slot's pixels are replaced even when the answer
        // is KUnchanged.
        writeCpu(grab, width, height, dst, size_t(stride), mPixels);
        view.cpu = dst;
        if (!mDamage.evaluate(view, work)) return KUnchanged;
    }

    // OS damage is in grab pixels and has to be scaled to the frame; the damage from the
    // comparison is used as it is, since the view was given in frame size.
    DirtyRects damage =
        mTrustOsDamage ? scaleDamage(grab.dirty, grab.width, grab.height, width, height) : work.dirty;
    MoveList moves = grab.moves;
    uint32_t flags = 0;
    // Either source can call for a whole frame. Damage, moves and flag then change together, so
    // that the record does not describe a full frame with partial damage.
    if (work.full || damage.all) {
        damage.markAll();
        moves.clear();
        flags = FrameShm::KFlagFull;
    }
    damage.clipTo(width, height);
    // Moves are in grab pixels and are not scaled, so they survive only when frame and grab have
    // the same size.
    if (width != grab.width || height != grab.height)
        moves.clear();
    else
        moves.confineTo(grab.width, grab.height, damage);

    // The last argument is the grab's own move count, from before moves were cleared or confined.
    mProducer.publish(slot, damage, moves, flags, uint32_t(grab.nativeWidth), uint32_t(grab.nativeHeight),
                      grab.captureNs, VyFlight::monotonicNs(), grab.moves.count);
    mSlotReady[size_t(slot)] = true;
    mWrittenBytes = frameBytes;

    // This must use the change map of the frame just published, before another evaluate replaces
    // it.
    mSlotTiles.published(slot, mDamage.tilesAcross(), mDamage.tilesDown(), stride, exactTiles(work));
    // Baselines are not updated here but in settleLocked, so the caller can announce the frame
    // first. The record keeps what that step needs: which path made the frame and whether it was
    // whole.
    mUnsettled = Unsettled{true, gpuFrame, (flags & FrameShm::KFlagFull) != 0};
    return KPublished;
}

// Touches the pages of one slot ahead of its first frame, so that the write does not pay for the
// page faults. It handles at most one slot per call to keep the lock short; true means there may
// be more to do. False does not prove that every slot is ready, as slots in use are passed over.
bool FrameWriter::prepareSlot() {
    std::lock_guard<std::mutex> lock(mMapLock);
    // The size of the last written frame tells how much to touch, so nothing can be prepared
    // before the first one.
    if (!mProducer.attached() || mWrittenBytes == 0) return false;
    for (int slot = 0; slot < int(FrameShm::KSlotCount); ++slot) {
        if (mSlotReady[size_t(slot)] || !mProducer.slotFree(slot)) continue;
        // Each page is rewritten with its own value: nothing the slot holds
        // changes, and no write can run meanwhile (the mapping lock).
        touchPages(mProducer.slotPixels(slot), size_t(std::min(mWrittenBytes, mProducer.slotBytes())), true);
        mSlotReady[size_t(slot)] = true;
        return true;
    }
    return false;
}

void FrameWriter::settle() {
    std::lock_guard<std::mutex> lock(mMapLock);
    settleLocked();
}

void FrameWriter::settleLocked() {
    // Clearing the flag makes repeated calls harmless: the caller, the next write and the unmap
    // may each settle, and only the first does the work.
    if (!mUnsettled.pending) return;
    mUnsettled.pending = false;
    mDamage.published(true);
    if (mUnsettled.gpuFrame) {
        // A partial frame promotes by the change map of its own evaluate; a whole one passes no
        // map, since its change is not limited to tiles.
        mReducer.promote(mUnsettled.whole ? nullptr : mDamage.changedMap(), mDamage.tilesAcross(),
                         mDamage.tilesDown());
    }
}

// --- Main-queue operations ---------------------------------------------------

bool FrameWriter::pollRequest() {
    RequestHook hook;
    FrameShm::Request request{};
    {
        std::lock_guard<std::mutex> lock(mMapLock);
        // Without a hook the segment is not polled, so mLastRequest does not advance and a waiting
        // request is not used up.
        if (!mProducer.attached() || !mOnRequest) return false;
        if (!mProducer.pollRequest(&mLastRequest, &request)) return false;
        hook = mOnRequest;
    }
    // The hook runs without the lock, so it may call setFitSize or openSegment, which take it.
    hook(request.width, request.height, FrameShm::pixelsFromCode(request.pixels), request.intervalUs);
    return true;
}

// Takes effect with the next write. Each axis is judged on its own, and 0 or less returns it to
// the grab's size.
void FrameWriter::setFitSize(int32_t width, int32_t height) {
    std::lock_guard<std::mutex> lock(mMapLock);
    mFitWidth = width;
    mFitHeight = height;
}

void FrameWriter::setTrustOsDamage(bool trust) {
    std::lock_guard<std::mutex> lock(mMapLock);
    // The writer and the damage watch must agree: writeLocked uses this flag to choose between
    // scaled OS damage and the compared damage.
    mTrustOsDamage = trust;
    mDamage.setTrustOsDamage(trust);
}

uint8_t FrameWriter::adoptSource(bool deepSurfaces) {
    std::lock_guard<std::mutex> lock(mMapLock);
    // The source's depth is stored as well as used, because a later change of pixel format
    // computes the tolerance from it again. Going to a deep source in Gray8 lowers the default
    // from 2 to 0.
    mDeepSource = deepSurfaces;
    mDamageTolerance = tolerance(mPixels == Pixels::Gray8, mDeepSource);
    mDamage.setTolerance(mDamageTolerance);
    return mDamageTolerance;
}

void FrameWriter::forgetBaselines() {
    std::lock_guard<std::mutex> lock(mMapLock);
    // The pending frame is dropped, not settled; otherwise the next settle would bring it back
    // into the baselines just discarded.
    mUnsettled.pending = false;
    mReducer.invalidateBaseline();
    mDamage.forgetBaseline();
}

void FrameWriter::setOnTooSmall(TooSmallHook hook) {
    std::lock_guard<std::mutex> lock(mMapLock);
    mOnTooSmall = std::move(hook);
}

void FrameWriter::setOnRequest(RequestHook hook) {
    std::lock_guard<std::mutex> lock(mMapLock);
    mOnRequest = std::move(hook);
}

bool FrameWriter::mapped() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mProducer.attached();
}

// Falls back to 0 when the segment is unmapped.
uint32_t FrameWriter::generation() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mGeneration;
}

Pixels FrameWriter::pixels() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mPixels;
}

uint8_t FrameWriter::damageTolerance() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mDamageTolerance;
}

int FrameWriter::damageKind() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mDamage.kind();
}

// The reducer is initialised by the first grab with a surface, so an answer from before that does
// not tell whether the GPU path will be used.
bool FrameWriter::gpuReady() const {
    std::lock_guard<std::mutex> lock(mMapLock);
    return mReducer.ready();
}

}  // namespace Tavro
