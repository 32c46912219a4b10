/*
 * Passes frames, frame requests and a cursor image between two processes through one shared memory
 * segment. The producer picks a slot that is neither the latest nor the held one, fills it and
 * publishes its index in `latest`; the consumer announces that index in `held`, then swaps
 * `latest` to -1 to own the slot until it releases it. A frame published over an untaken one
 * absorbs the older frame's damage, so the consumer can skip frames without losing changes.
 * Requests run the other way, with a counter raised after the fields. The cursor block is guarded
 * by a valid flag and a sequence number that the reader checks twice.
 */
#include "shared/FrameShm.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro::FrameShm {
namespace {

// Shared fields are plain memory in the layout; the protocol's ordered
// accesses go through atomic_ref on them.
template <typename T>
std::atomic_ref<T> shared(T& field) {
    return std::atomic_ref<T>(field);
}
// atomic_ref is built on a mutable reference, hence the cast. Use this overload for loads only, as
// pollRequest and readCursor do.
template <typename T>
std::atomic_ref<T> shared(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field));
}

// The value -1, which means no slot in `latest` and `held`, is not valid here, so this also tests
// whether there is a slot at all.
bool validSlot(int32_t slot) {
    return slot >= 0 && slot < int32_t(KSlotCount);
}

// Leaves errno as the failed step set it, so that callers can tell causes
// apart.
std::string failure(const char* step, const std::string& name) {
    // Saved first, because building the text can allocate and change errno.
    const int error = errno;
    std::string text = std::string(step) + "(" + name + ") failed: " + std::strerror(error);
    errno = error;
    return text;
}

// Folds the untaken frame of record `prior` into the new frame's damage and
// moves, by the rules the engine relies on: the prior damage joins; when the
// prior frame carried moves, they become damage too, and the new moves
// survive only when none of their sources meets damage or another move's
// destination (a new move that continues an earlier one of the list is
// joined to it).
void foldUntaken(const SlotRecord& prior, DirtyRects& damage, MoveList& moves) {
    if (prior.flags & KFlagFull) {
        damage.markAll();
    } else {
        // The count is read from shared memory, so it is capped to the array before it is used as
        // a loop bound.
        const uint32_t n = std::min<uint32_t>(prior.rectCount, DirtyRects::KMaxRects);
        for (uint32_t i = 0; i < n; ++i)
            damage.add(prior.rects[i]);
    }
    MoveRecord priorMoves[MoveList::KMaxMoves];
    uint32_t priorCount = 0;
    const uint32_t m = std::min<uint32_t>(prior.moveCount, MoveList::KMaxMoves);
    for (uint32_t i = 0; i < m; ++i)
        if (prior.moves[i].isUsable()) priorMoves[priorCount++] = prior.moves[i];
    if (priorCount == 0) return;
    // The consumer never carried out the prior frame's moves, so its picture is out of date at
    // both ends of each; both rectangles must be redrawn.
    for (uint32_t i = 0; i < priorCount; ++i) {
        damage.add(priorMoves[i].destination());
        damage.add(priorMoves[i].source());
    }

    MoveList kept;
    bool ok = true;
    const uint32_t n = std::min(moves.count, MoveList::KMaxMoves);
    for (uint32_t i = 0; i < n && ok; ++i) {
        const MoveRecord& mv = moves.moves[i];
        if (!mv.isUsable()) continue;
        const DirtyRect src = mv.source();
        // With everything damaged, any source holds pixels the consumer does not have yet, so no
        // move can be kept.
        if (damage.all) {
            ok = false;
            break;
        }
        for (int32_t r = 0; r < damage.count; ++r) {
            if (src.overlaps(damage.rects[r])) {
                ok = false;
                break;
            }
        }
        if (!ok) break;
        bool chained = false;
        for (uint32_t k = 0; k < kept.count; ++k) {
            // The new move starts exactly where a kept one ended, so the two become one: the later
            // rectangle with the summed offsets. A shift of dy -10 followed by one of -5 is kept
            // as a single shift of -15.
            if (kept.moves[k].destination() == src) {
                MoveRecord& into = kept.moves[k];
                into.x1 = mv.x1;
                into.y1 = mv.y1;
                into.x2 = mv.x2;
                into.y2 = mv.y2;
                into.dx += mv.dx;
                into.dy += mv.dy;
                chained = true;
                break;
            }
        }
        // A failed append counts like a damaged source: the whole list is turned into damage
        // below, rather than a part of it being lost.
        if (!chained) ok = kept.append(mv);
    }
    // No kept move may read what another one writes, or the result would depend on the order of
    // copying. A move may overlap itself, as a scroll by a few rows does, hence a != b.
    for (uint32_t a = 0; a < kept.count && ok; ++a)
        for (uint32_t b = 0; b < kept.count && ok; ++b)
            if (a != b && kept.moves[a].source().overlaps(kept.moves[b].destination())) ok = false;
    if (ok) {
        moves = kept;
        return;
    }
    // The moves are given up as a whole, and the areas they touched are redrawn instead. This
    // costs more pixels but needs nothing from the consumer's old picture.
    for (uint32_t i = 0; i < n; ++i) {
        damage.add(moves.moves[i].destination());
        damage.add(moves.moves[i].source());
    }
    moves.clear();
}

}  // namespace

// Sizes a slot for four bytes per pixel without row padding: 1920 x 1080 gives 1920 * 4 * 1080 =
// 8294400. On a refused size slotBytes is left as it was.
bool slotBytesFor(uint32_t width, uint32_t height, uint64_t* slotBytes) {
    if (width == 0 || height == 0 || width > KMaxSide || height > KMaxSide) return false;
    *slotBytes = uint64_t(width) * 4u * uint64_t(height);
    return true;
}

// Counts tightly packed rows; a stride with padding needs more room, and take checks that against
// the real stride. The product is formed in 64 bits so that it cannot wrap.
bool frameFits(uint32_t width, uint32_t height, Pixels pixels, uint64_t slotBytes) {
    if (width == 0 || height == 0 || width > KMaxSide || height > KMaxSide) return false;
    return uint64_t(width) * uint64_t(height) * bytesPerPixel(pixels) <= slotBytes;
}

// For pid 42 and generation 3 the name is "/TavroShm42.3".
std::string segmentName(int64_t pid, uint32_t generation) {
    return "/TavroShm" + std::to_string(pid) + "." + std::to_string(generation);
}

// Gives a name without a generation; nameForGeneration adds one. The hexadecimal part is padded
// with zeros, so it is 16 digits for every value.
std::string segmentBase(int64_t pid) {
    uint64_t secret = 0;
    // getrandom does not fail for 8 bytes once the pool is ready; the clock
    // stands in, unguessable enough to the microsecond, should it ever.
    if (getrandom(&secret, sizeof secret, 0) != ssize_t(sizeof secret))
        secret = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ uint64_t(pid) << 32;
    // Sixteen digits and the closing zero byte.
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(secret));
    return "/TavroShm" + std::to_string(pid) + "_" + hex;
}

// Replaces what follows the last dot, or appends when there is none: "/TavroShm42_ab" with 3 gives
// "/TavroShm42_ab.3", and that with 4 gives "/TavroShm42_ab.4".
std::string nameForGeneration(const std::string& current, uint32_t generation) {
    const size_t dot = current.rfind('.');
    return (dot == std::string::npos ? current : current.substr(0, dot)) + "." + std::to_string(generation);
}

// Builds a segment that has no frame yet. The old content of out is overwritten, not unmapped, so
// a mapping still in it must be closed before the call. On failure out stays empty and the new
// object's name is removed again.
bool createSegment(const std::string& name, uint32_t generation, uint64_t slotBytes, Mapping* out,
                   std::string* error) {
    *out = Mapping{};
    // Checked before the size goes into the segment's length, so that an absurd value ends here
    // and not in ftruncate or mmap.
    if (slotBytes > uint64_t(KMaxSide) * KMaxSide * 4) {
        if (error)
            *error = "createSegment: " + std::to_string(slotBytes) + "-byte slots exceed the largest frame";
        return false;
    }
    // A planted object of the same name is never reused: remove it, then
    // create exclusively so that nobody else's object can be opened here.
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (error) *error = failure("shm_open", name);
        return false;
    }
    const uint64_t length = segmentBytes(slotBytes);
    // The message is made before close and shm_unlink, which can change errno themselves.
    const auto fail = [&](const char* step) {
        if (error) *error = failure(step, name);
        close(fd);
        shm_unlink(name.c_str());
        return false;
    };
    // The creator's shared lock says that the segment is in use, in every
    // pid namespace that shares the folder; a sweep of ended engines' objects
    // removes only segments nobody holds. One that such a sweep removed
    // between the open and the lock is not used.
    struct stat held {};
    // Does not wait: if another process holds the exclusive lock, creation fails at once.
    if (flock(fd, LOCK_SH | LOCK_NB) != 0) return fail("flock");
    if (fstat(fd, &held) != 0 || held.st_nlink == 0) {
        // A successful fstat does not set errno, so it is set here for the message to name a
        // cause.
        errno = ENOENT;
        return fail("shm_open");
    }
    // The mode given to shm_open is reduced by the process's umask; this sets it exactly.
    if (fchmod(fd, 0600) != 0) return fail("fchmod");
    // A new object has length 0, and touching a mapped page past its end would raise SIGBUS, so it
    // is grown before it is mapped.
    if (ftruncate(fd, off_t(length)) != 0) return fail("ftruncate");
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail("mmap");
    auto* bytes = static_cast<uint8_t*>(base);
    std::memset(bytes + 32, 0, KDataOffset - 32);
    Layout* seg = reinterpret_cast<Layout*>(bytes);
    seg->header.magic = KMagic;
    seg->header.version = KVersion;
    seg->header.slotCount = KSlotCount;
    seg->header.generation = generation;
    seg->header.slotBytes = slotBytes;
    seg->header.dataOffset = KDataOffset;
    seg->header.publishCount = 0;
    seg->header.mergeCount = 0;
    for (SlotRecord& r : seg->slots)
        r.seq = 0;
    // Zero would name slot 0, so both indices need an explicit -1. `latest` is stored last with
    // release order, so a reader that acquires this value also sees the header fields above.
    shared(seg->header.held).store(-1, std::memory_order_relaxed);
    shared(seg->header.latest).store(-1, std::memory_order_release);
    out->base = bytes;
    out->length = length;
    // The descriptor carries the shared lock, so it is handed on with the mapping; closeMapping
    // closes it.
    out->fd = fd;
    return true;
}

// Detach every Producer and Consumer that uses the mapping first, since they keep plain pointers
// into it. The segment's name is not removed here.
void closeMapping(Mapping* mapping) {
    if (mapping->base) munmap(mapping->base, mapping->length);
    if (mapping->fd >= 0) close(mapping->fd);
    *mapping = Mapping{};
}

// Returns whether the request changed; an equal one leaves the counter alone, so pollRequest does
// not report it. The comparison reads the fields plainly, which relies on a single writer.
bool writeRequest(Layout* segment, uint32_t width, uint32_t height, Pixels pixels, uint32_t intervalUs) {
    Request& q = segment->request;
    const uint32_t code = uint32_t(pixels);
    if (q.width == width && q.height == height && q.pixels == code && q.intervalUs == intervalUs)
        return false;
    shared(q.width).store(width, std::memory_order_relaxed);
    shared(q.height).store(height, std::memory_order_relaxed);
    shared(q.pixels).store(code, std::memory_order_relaxed);
    shared(q.intervalUs).store(intervalUs, std::memory_order_relaxed);
    // Raised after the fields, so that a poll that sees the new counter sees these values as well.
    shared(q.counter).fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// --- Producer --------------------------------------------------------------

void Producer::attach(uint8_t* base, uint64_t slotBytes, uint64_t dataOffset) {
    mSegment = reinterpret_cast<Layout*>(base);
    mSlotBytes = slotBytes;
    mDataOffset = dataOffset;
    // Numbering starts over with each segment: the first frame published after this has seq 1.
    mSeq = 0;
}

void Producer::detach() {
    mSegment = nullptr;
    mSlotBytes = 0;
    mDataOffset = 0;
    mSeq = 0;
}

// Takes the lowest free index. `latest` and `held` rule out two of the four slots at most, so with
// a segment attached there is always one left.
int Producer::chooseSlot() const {
    for (int slot = 0; slot < int(KSlotCount); ++slot)
        if (slotFree(slot)) return slot;
    return -1;
}

// A slot found free stays usable until this producer publishes it, because the consumer takes only
// what `latest` names. In take, `held` may briefly name an outdated slot, but no frame is read
// before the swap succeeds.
bool Producer::slotFree(int slot) const {
    if (!mSegment || !validSlot(slot)) return false;
    // `latest` before `held`: once the engine's swap has cleared `latest`,
    // its earlier store into `held` is visible here.
    const int32_t latest = shared(mSegment->header.latest).load(std::memory_order_acquire);
    const int32_t held = shared(mSegment->header.held).load(std::memory_order_acquire);
    return slot != latest && slot != held;
}

// The pixels and the record's width, height, stride and pixel code must be in place before this
// call: it does not write them, and take reads them.
void Producer::publish(int slot, const DirtyRects& damageIn, const MoveList& movesIn, uint32_t flags,
                       uint32_t nativeWidth, uint32_t nativeHeight, uint64_t captureNs, uint64_t publishNs,
                       uint32_t sourceMoves) {
    if (!mSegment || !validSlot(slot)) return;
    Header& h = mSegment->header;
    DirtyRects damage = damageIn;
    MoveList moves = movesIn;
    // A valid index here is a frame not yet taken. If the consumer takes it right after this load,
    // the fold merely reports more damage than needed.
    const int32_t latest = shared(h.latest).load(std::memory_order_acquire);
    if (validSlot(latest) && latest != slot) {
        foldUntaken(mSegment->slots[latest], damage, moves);
        flags |= KFlagMerged;
        shared(h.mergeCount).fetch_add(1, std::memory_order_acq_rel);
    }
    SlotRecord& r = mSegment->slots[slot];
    // Full damage replaces the rectangles and makes moves pointless, so both lists go out empty.
    if (damage.all) {
        flags |= KFlagFull;
        r.rectCount = 0;
        moves.clear();
    } else {
        r.rectCount = uint32_t(damage.count);
        std::memcpy(r.rects, damage.rects, sizeof(DirtyRect) * size_t(damage.count));
    }
    r.moveCount = std::min(moves.count, MoveList::KMaxMoves);
    std::memcpy(r.moves, moves.moves, sizeof(MoveRecord) * r.moveCount);
    r.flags = flags;
    r.nativeWidth = nativeWidth;
    r.nativeHeight = nativeHeight;
    r.captureNs = captureNs;
    r.publishNs = publishNs;
    r.sourceMoves = sourceMoves;
    r.seq = ++mSeq;
    shared(h.publishCount).fetch_add(1, std::memory_order_acq_rel);
    // A read-modify-write, not a plain store: when the engine has just taken
    // the previous frame, this reads its swap and so sees the slot it now
    // holds, which the next chooseSlot must leave alone. A plain store reads
    // nothing and could choose the held slot from a stale view of `held`.
    shared(h.latest).exchange(slot, std::memory_order_acq_rel);
}

// Reports a change once per counter value seen, and several requests between two polls show up as
// the last one. If a new request is being written during the reads, the fields may mix; its
// counter step comes afterwards, so the next poll reads them again.
bool Producer::pollRequest(uint64_t* lastSeen, Request* out) const {
    if (!mSegment) return false;
    const Request& q = mSegment->request;
    const uint64_t counter = shared(q.counter).load(std::memory_order_acquire);
    if (counter == *lastSeen) return false;
    *lastSeen = counter;
    out->width = shared(q.width).load(std::memory_order_relaxed);
    out->height = shared(q.height).load(std::memory_order_relaxed);
    out->pixels = shared(q.pixels).load(std::memory_order_relaxed);
    out->intervalUs = shared(q.intervalUs).load(std::memory_order_relaxed);
    out->counter = counter;
    return true;
}

// --- Cursor block ------------------------------------------------------------

uint8_t* beginCursorImage(CursorBlock& block) {
    shared(block.valid).store(0, std::memory_order_relaxed);
    // Orders the invalidation before every pixel store that follows.
    std::atomic_thread_fence(std::memory_order_release);
    return block.pixels;
}

// Each image needs a seq different from the one before, as readCursor recognises a complete
// rewrite during its copy by that alone. `valid` is stored last, so a reader that sees 1 also sees
// the size, hot spot and pixels.
void finishCursorImage(CursorBlock& block, uint32_t width, uint32_t height, int32_t hotX, int32_t hotY,
                       uint64_t seq) {
    shared(block.width).store(width, std::memory_order_relaxed);
    shared(block.height).store(height, std::memory_order_relaxed);
    shared(block.hotX).store(hotX, std::memory_order_relaxed);
    shared(block.hotY).store(hotY, std::memory_order_relaxed);
    shared(block.seq).store(seq, std::memory_order_release);
    shared(block.valid).store(1, std::memory_order_release);
}

void markCursorMissing(CursorBlock& block) {
    shared(block.valid).store(0, std::memory_order_release);
}

// On false, out is unchanged, but pixels may already hold part of a copy and must not be used.
bool readCursor(const CursorBlock& block, CursorImage* out, uint8_t* pixels, size_t capacity) {
    if (shared(block.valid).load(std::memory_order_acquire) != 1) return false;
    const uint64_t seq = shared(block.seq).load(std::memory_order_acquire);
    CursorImage img;
    img.seq = seq;
    img.width = shared(block.width).load(std::memory_order_relaxed);
    img.height = shared(block.height).load(std::memory_order_relaxed);
    img.hotX = shared(block.hotX).load(std::memory_order_relaxed);
    img.hotY = shared(block.hotY).load(std::memory_order_relaxed);
    // The size comes from shared memory and decides how much is copied, so it is bounded before
    // the multiplication; 32 x 32 then gives 4096 bytes to compare with capacity.
    if (img.width < 1 || img.width > KCursorMaxSide || img.height < 1 || img.height > KCursorMaxSide)
        return false;
    const size_t bytes = size_t(img.width) * img.height * 4;
    if (bytes > capacity) return false;
    std::memcpy(pixels, block.pixels, bytes);
    // Orders the copy before the second look: a rewrite that any copied byte
    // came from has cleared valid or moved seq by now.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared(block.valid).load(std::memory_order_relaxed) != 1 ||
        shared(block.seq).load(std::memory_order_relaxed) != seq)
        return false;
    *out = img;
    return true;
}

// --- Consumer ----------------------------------------------------------------

void Consumer::attach(uint8_t* base, uint64_t slotBytes, uint64_t dataOffset) {
    mSegment = reinterpret_cast<Layout*>(base);
    mSlotBytes = slotBytes;
    mDataOffset = dataOffset;
    mHeld = -1;
}

// Leaves `held` in the segment as it is. Call release first, or the producer goes on avoiding the
// slot.
void Consumer::detach() {
    mSegment = nullptr;
    mSlotBytes = 0;
    mDataOffset = 0;
    mHeld = -1;
}

// Frame data from take must not be read after this, since the producer may refill the slot. The
// release store pairs with the acquire load in slotFree, so the consumer's earlier reads come
// before any new pixels.
void Consumer::release() {
    if (!mSegment || mHeld == -1) return;
    mHeld = -1;
    shared(mSegment->header.held).store(-1, std::memory_order_release);
}

bool Consumer::framePending() const {
    return mSegment && shared(mSegment->header.latest).load(std::memory_order_acquire) != -1;
}

// Takes the newest frame without copying: out.data points into the segment. When false is returned
// and refusal is not written, there was no frame to take; a refused frame sets the reason.
bool Consumer::take(Frame& out, std::string* refusal) {
    if (!mSegment) return false;
    Header& h = mSegment->header;
    int32_t candidate = shared(h.latest).load(std::memory_order_acquire);
    // Returns before the release below, so a frame taken earlier stays held and readable while
    // nothing new is pending.
    if (candidate == -1) return false;
    release();
    for (;;) {
        // `held` is set before `latest` is cleared, so the producer never finds the slot in
        // neither. If slot 2 was the candidate and slot 0 is published meanwhile, the swap fails
        // with expected = 0 and the loop claims 0 instead.
        shared(h.held).store(candidate, std::memory_order_release);
        int32_t expected = candidate;
        if (shared(h.latest).compare_exchange_strong(expected, -1, std::memory_order_acq_rel,
                                                     std::memory_order_acquire))
            break;
        if (expected == -1) {
            shared(h.held).store(-1, std::memory_order_release);
            return false;
        }
        candidate = expected;
    }
    mHeld = candidate;

    // `latest` is already -1, so a refused frame is dropped and not met again by the next call;
    // its slot goes back to the producer.
    const auto refuse = [&](const std::string& why) {
        release();
        if (refusal) *refusal = why;
        return false;
    };
    // The index was read from shared memory and must be checked before it selects a record.
    if (!validSlot(candidate)) return refuse("slot index " + std::to_string(candidate) + " outside 0..3");
    const SlotRecord& r = mSegment->slots[candidate];
    const Pixels px = pixelsFromCode(r.pixels);
    if (r.width == 0 || r.height == 0 || r.width > KMaxSide || r.height > KMaxSide)
        return refuse("slot size " + std::to_string(r.width) + "x" + std::to_string(r.height));
    // A row must hold its pixels and all rows must fit the slot: at four bytes per pixel, 1920 x
    // 1080 needs a stride of at least 7680 and, with exactly that, 8294400 bytes.
    if (uint64_t(r.stride) < uint64_t(r.width) * bytesPerPixel(px) ||
        uint64_t(r.stride) * r.height > mSlotBytes)
        return refuse("slot stride " + std::to_string(r.stride) + " for " + std::to_string(r.width) + "x" +
                      std::to_string(r.height) + " in " + std::to_string(mSlotBytes) + "-byte slots");

    // Slots lie one after another from the data offset, so slot 2 starts two slot sizes behind it.
    out.data = reinterpret_cast<const uint8_t*>(mSegment) + mDataOffset + uint64_t(candidate) * mSlotBytes;
    out.width = r.width;
    out.height = r.height;
    out.stride = r.stride;
    out.pixels = r.pixels;
    out.flags = r.flags;
    out.nativeWidth = r.nativeWidth;
    out.nativeHeight = r.nativeHeight;
    out.seq = r.seq;
    out.captureNs = r.captureNs;
    out.publishNs = r.publishNs;
    out.sourceMoves = r.sourceMoves;
    out.slot = candidate;
    out.dirty.clear();
    if (r.flags & KFlagFull) {
        out.dirty.markAll();
    } else {
        // Both counts are capped to their arrays, as in foldUntaken, and unusable moves are left
        // out.
        const uint32_t n = std::min<uint32_t>(r.rectCount, DirtyRects::KMaxRects);
        for (uint32_t i = 0; i < n; ++i)
            out.dirty.add(r.rects[i]);
    }
    out.moves.clear();
    const uint32_t m = std::min<uint32_t>(r.moveCount, MoveList::KMaxMoves);
    for (uint32_t i = 0; i < m; ++i)
        if (r.moves[i].isUsable()) out.moves.append(r.moves[i]);
    return true;
}

}  // namespace Tavro::FrameShm
