#pragma once
// The frame segment: the POSIX shared-memory region through which the capture
// service hands captured frames to the engine. The engine creates, sizes and
// names it and writes its request block; the service writes frames into four
// slots and publishes them one at a time, and keeps the cursor block up to
// date. All fields are little-endian, naturally aligned, at fixed offsets.
//
// Publishing and taking need no lock between the two processes: the service
// never writes the slot named by `latest` (newest untaken) or `held` (being
// read by the engine); it loads `latest` before `held`, both with acquire, and
// stores `latest` last with release; the engine stores a candidate into
// `held` before it swaps `latest` to -1. Everything here reads and writes the
// shared fields through std::atomic_ref where the protocol orders them.
//
// Threads: a Producer is used by one thread at a time (the service keeps it
// under its mapping lock); a Consumer by one thread at a time (the engine's
// capture lock). The cursor block has one writer and one reader, ordered by
// its seqlock (valid and seq).

#include "shared/DirtyRects.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

namespace Tavro::FrameShm {

constexpr uint32_t KMagic = 0x56794652;  // "VyFR" as a four-character code
constexpr uint32_t KVersion = 5;
constexpr uint32_t KSlotCount = 4;
constexpr uint64_t KRequestOffset = 16640;
constexpr uint64_t KCursorOffset = 16704;
constexpr uint64_t KSlotRecordsOffset = 278880;
constexpr uint64_t KSlotRecordBytes = 1280;
constexpr uint64_t KDataOffset = 284032;  // also the smallest valid segment length
constexpr uint32_t KMaxSide = 16384;      // widest and tallest frame either side accepts
constexpr uint32_t KCursorMaxSide = 256;
constexpr uint32_t KCursorPixelBytes = KCursorMaxSide * KCursorMaxSide * 4;

// Slot record flags.
constexpr uint32_t KFlagFull = 1;      // the whole frame is damaged; no rectangles of its own
constexpr uint32_t KFlagMerged = 2;    // an untaken frame's damage and moves were folded in
constexpr uint32_t KFlagGeometry = 4;  // read by the engine as a geometry change; never set by the service
constexpr uint32_t KFlagBlank = 8;     // the source reported a blank frame; pixels not written

// Pixel format of a request or a frame, stored as an unsigned 32-bit code.
// Every code other than 1 is read as BGRA32.
enum class Pixels : uint32_t { BGRA32 = 0, Gray8 = 1 };
constexpr Pixels pixelsFromCode(uint32_t code) {
    return code == 1 ? Pixels::Gray8 : Pixels::BGRA32;
}
constexpr uint32_t bytesPerPixel(Pixels p) {
    return p == Pixels::Gray8 ? 1 : 4;
}

// What a capture source saw of one frame callback (carried in a grab and
// passed to a source's trace hook). The names follow the ScreenCaptureKit
// source; the display-stream source reads 1 as an idle frame and 3 as a
// stopped stream.
enum class CaptureStatus : uint16_t {
    Complete = 0,    // a complete frame
    Incomplete = 1,  // another frame status (ScreenCaptureKit) / idle (display stream)
    Blank = 2,       // a blank frame
    Stopped = 3,     // the display stream stopped
    NoImage = 4,     // no attachments, status or image / no surface
    LockFailed = 5,  // the pixels could not be locked
};

struct Header {
    uint32_t magic;       // KMagic
    uint32_t version;     // KVersion
    uint32_t slotCount;   // KSlotCount
    uint32_t generation;  // the generation in the segment's name
    uint64_t slotBytes;   // bytes reserved per slot's pixels
    uint64_t dataOffset;  // offset of slot 0's pixels
    uint8_t reserved32[32];
    int32_t latest;  // newest published slot not yet taken, or -1
    uint32_t reserved68;
    uint64_t publishCount;  // atomic increment by the service
    uint64_t mergeCount;    // atomic increment by the service
    uint8_t reserved88[40];
    int32_t held;          // slot the engine is reading, or -1
    uint32_t reserved132;  // first word of the zero region after the header
};

struct Request {
    uint32_t width;  // 0 in width or height leaves the frame size unchanged
    uint32_t height;
    uint32_t pixels;      // Pixels code
    uint32_t intervalUs;  // 0 leaves the interval unchanged
    uint64_t counter;     // incremented by the engine after it changed the four fields
};

struct CursorBlock {
    uint64_t seq;     // the service's cursor image counter
    uint32_t width;   // 1 to 256
    uint32_t height;  // 1 to 256
    int32_t hotX;
    int32_t hotY;
    uint32_t valid;  // 1: the block holds the current cursor; 0 while rewritten or when none
    uint8_t pixels[KCursorPixelBytes];  // premultiplied B, G, R, A; rows of width x 4 bytes
    uint32_t reserved;
};

struct SlotRecord {
    uint64_t seq;  // 1 for the segment's first frame, +1 per publish
    uint32_t width;
    uint32_t height;
    uint32_t stride;       // width for Gray8, width x 4 for BGRA32
    uint32_t pixels;       // Pixels code
    uint32_t flags;        // KFlag* bits
    uint32_t rectCount;    // 0 to 64
    uint32_t nativeWidth;  // pixel size of the captured display
    uint32_t nativeHeight;
    uint64_t captureNs;    // CLOCK_MONOTONIC when the source received the frame
    uint64_t publishNs;    // CLOCK_MONOTONIC when the record was written
    uint32_t sourceMoves;  // moves the source reported, before the writer's changes
    uint32_t moveCount;    // 0 to 8
    DirtyRect rects[64];
    MoveRecord moves[8];
};

// The fixed part of the segment; slot k's pixels follow at dataOffset + k x slotBytes.
struct Layout {
    Header header;
    uint8_t reserved136[KRequestOffset - sizeof(Header)];
    Request request;
    uint8_t reserved16664[KCursorOffset - KRequestOffset - sizeof(Request)];
    CursorBlock cursor;
    SlotRecord slots[KSlotCount];
    uint8_t reserved284000[KDataOffset - KSlotRecordsOffset - KSlotCount * KSlotRecordBytes];
};

static_assert(sizeof(Header) == 136 && offsetof(Header, slotBytes) == 16 &&
                  offsetof(Header, dataOffset) == 24 && offsetof(Header, latest) == 64 &&
                  offsetof(Header, publishCount) == 72 && offsetof(Header, mergeCount) == 80 &&
                  offsetof(Header, held) == 128,
              "header fields at their offsets");
static_assert(sizeof(Request) == 24 && offsetof(Request, counter) == 16, "request block layout");
static_assert(offsetof(CursorBlock, valid) == 24 && offsetof(CursorBlock, pixels) == 28 &&
                  sizeof(CursorBlock) == 28 + KCursorPixelBytes + 4,
              "cursor block layout");
static_assert(offsetof(SlotRecord, captureNs) == 40 && offsetof(SlotRecord, sourceMoves) == 56 &&
                  offsetof(SlotRecord, moveCount) == 60 && offsetof(SlotRecord, rects) == 64 &&
                  offsetof(SlotRecord, moves) == 1088 && sizeof(SlotRecord) == KSlotRecordBytes,
              "slot record layout");
static_assert(offsetof(Layout, request) == KRequestOffset && offsetof(Layout, cursor) == KCursorOffset &&
                  offsetof(Layout, slots) == KSlotRecordsOffset && sizeof(Layout) == KDataOffset,
              "segment regions at their offsets");
static_assert(std::is_trivially_copyable_v<Layout> && std::is_standard_layout_v<Layout>,
              "the segment is plain memory shared by two processes");

// --- Sizes and names -----------------------------------------------------

// Bytes per slot for frames of width x height at 4 bytes per pixel, in 64
// bits. False (and *slotBytes untouched) when a side is 0 or above KMaxSide.
bool slotBytesFor(uint32_t width, uint32_t height, uint64_t* slotBytes);
// KDataOffset + 4 x slotBytes, for a slotBytes from slotBytesFor.
constexpr uint64_t segmentBytes(uint64_t slotBytes) {
    return KDataOffset + KSlotCount * slotBytes;
}
// True when width x height frames of the format fit slots of slotBytes:
// both sides 1..KMaxSide and width x height x bytes per pixel <= slotBytes,
// all in 64 bits.
bool frameFits(uint32_t width, uint32_t height, Pixels pixels, uint64_t slotBytes);

// "/TavroShm" + pid + "." + generation.
std::string segmentName(int64_t pid, uint32_t generation);
// The base of an engine's segment names: "/TavroShm" + pid + "_" + 16
// random hexadecimal digits, so that no other user can create a name of it
// before the engine does. Names are the base + "." + generation.
std::string segmentBase(int64_t pid);
// The name of a replacement segment: everything after the last "." of
// current replaced by the generation, or "." and the generation appended
// when current has no ".".
std::string nameForGeneration(const std::string& current, uint32_t generation);

// --- Creating (engine side) ------------------------------------------------

struct Mapping {
    uint8_t* base = nullptr;
    uint64_t length = 0;
    int fd = -1;

    Layout* layout() const { return reinterpret_cast<Layout*>(base); }
};

// Creates the segment afresh: unlinks whatever carries the name, creates it
// exclusively (mode 0600, close-on-exec), takes a shared flock on it that
// lasts as long as the mapping's descriptor (the sign that the segment is in
// use), sizes it for four slots of slotBytes, maps it, zero-fills bytes 32
// to 284031 and writes the header (latest and held -1, counters 0, every
// slot seq 0). On false nothing stays behind and *error names the failed
// step.
bool createSegment(const std::string& name, uint32_t generation, uint64_t slotBytes, Mapping* out,
                   std::string* error);
// Unmaps and closes; the name stays (the creator unlinks it).
void closeMapping(Mapping* mapping);

// Writes the four request values and then increments the counter, unless
// all four are unchanged. True when it wrote.
bool writeRequest(Layout* segment, uint32_t width, uint32_t height, Pixels pixels, uint32_t intervalUs);

// --- Publishing (service side) -------------------------------------------

// The service's writer of one validated segment: its header and the private
// copies of slotBytes and dataOffset taken when it was attached, so that a
// later change of the shared header cannot move a write. Not thread-safe.
class Producer {
public:
    // Attaches to a validated mapping and restarts the frame sequence at 0.
    void attach(uint8_t* base, uint64_t slotBytes, uint64_t dataOffset);
    void detach();
    bool attached() const { return mSegment != nullptr; }

    Layout* segment() const { return mSegment; }
    uint64_t slotBytes() const { return mSlotBytes; }
    uint64_t sequence() const { return mSeq; }

    // The lowest slot that is neither `latest` nor `held`, reading `latest`
    // first; -1 when none is free (only with a damaged header).
    int chooseSlot() const;
    // slot is neither `latest` nor `held` (read in that order): the engine
    // cannot be reading it, and cannot start to until it is published.
    bool slotFree(int slot) const;
    SlotRecord& record(int slot) const { return mSegment->slots[slot]; }
    uint8_t* slotPixels(int slot) const {
        return reinterpret_cast<uint8_t*>(mSegment) + mDataOffset + uint64_t(slot) * mSlotBytes;
    }

    // Publishes slot, whose width, height, stride, pixels and pixel rows
    // are already written: folds in an untaken frame named by `latest`
    // (setting KFlagMerged and counting mergeCount), writes the damage (none
    // and KFlagFull when it is all), the moves and the rest of the record,
    // the next sequence, counts publishCount, and stores the slot in
    // `latest` last. Does nothing when not attached.
    void publish(int slot, const DirtyRects& damage, const MoveList& moves, uint32_t flags,
                 uint32_t nativeWidth, uint32_t nativeHeight, uint64_t captureNs, uint64_t publishNs,
                 uint32_t sourceMoves);

    // True when the request counter differs from *lastSeen: stores the new
    // counter there and reads the four values (after the counter) into *out.
    bool pollRequest(uint64_t* lastSeen, Request* out) const;

private:
    Layout* mSegment = nullptr;
    uint64_t mSlotBytes = 0;
    uint64_t mDataOffset = 0;
    uint64_t mSeq = 0;
};

// --- Cursor block ----------------------------------------------------------

// Writer: marks the block invalid (visible before any pixel store) and
// returns its pixel area for the new image.
uint8_t* beginCursorImage(CursorBlock& block);
// Writer: after the pixels, stores the geometry, then seq, then valid = 1
// with release.
void finishCursorImage(CursorBlock& block, uint32_t width, uint32_t height, int32_t hotX, int32_t hotY,
                       uint64_t seq);
// Writer: no cursor image could be obtained.
void markCursorMissing(CursorBlock& block);

struct CursorImage {
    uint64_t seq = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
};

// Reader: copies a complete image (width x height x 4 bytes into pixels,
// whose capacity must hold it) and its geometry. False when the block is
// not valid, its size is outside 1..256, the capacity is too small, or valid
// or seq changed while it was copied (a rewrite raced the read; the caller
// tries again later).
bool readCursor(const CursorBlock& block, CursorImage* out, uint8_t* pixels, size_t capacity);

// --- Taking (engine side) ------------------------------------------------

class Consumer {
public:
    // One taken slot. Valid while the slot stays held (until the next take
    // that finds a new frame, or release()).
    struct Frame {
        const uint8_t* data = nullptr;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t stride = 0;
        uint32_t pixels = 0;  // Pixels code
        uint32_t flags = 0;
        uint32_t nativeWidth = 0;
        uint32_t nativeHeight = 0;
        uint64_t seq = 0;
        uint64_t captureNs = 0;
        uint64_t publishNs = 0;
        uint32_t sourceMoves = 0;
        int32_t slot = -1;
        DirtyRects dirty;  // all when the record says full, else its rectangles re-added
        MoveList moves;    // the record's usable moves only
    };

    // Attaches to the engine's own segment, with the slotBytes and
    // dataOffset it was created with (never read back from shared memory).
    void attach(uint8_t* base, uint64_t slotBytes, uint64_t dataOffset = KDataOffset);
    void detach();
    bool attached() const { return mSegment != nullptr; }

    // Claims the newest published slot: releases the slot held so far,
    // stores the candidate into `held`, then swaps `latest` from it to -1,
    // following `latest` to a newer slot when the swap finds one. False when
    // nothing new was published, or when the claimed slot is refused (index
    // outside 0..3, a size of 0 or above 16384, a stride below the width in
    // the record's format, or stride x height beyond slotBytes): that slot
    // is released at once and *refusal says why.
    bool take(Frame& out, std::string* refusal = nullptr);
    // Stores -1 into `held` when a slot is held.
    void release();
    // `latest` names a slot (a take would find a frame).
    bool framePending() const;
    int heldSlot() const { return mHeld; }

private:
    Layout* mSegment = nullptr;
    uint64_t mSlotBytes = 0;
    uint64_t mDataOffset = 0;
    int32_t mHeld = -1;
};

}  // namespace Tavro::FrameShm
