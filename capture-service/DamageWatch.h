#pragma once
// The damage watch: which 32 x 32 tiles of a fitted frame changed since the
// frame last published, as at most 64 rectangles or "whole frame". It
// compares the new frame with a baseline of what the engine already has, on
// the GPU (kernel "vyTileDiff", against the reducer's baseline buffer) or on
// the CPU (against its own baseline copy, row by row, then tile by tile in
// rows that differ). Unchanged frames are not published. With the OS damage
// trusted, no pixels are compared. An optional audit (VY_DAMAGE_AUDIT)
// checks whether the damage ever missed a change.
//
// Threads: the capture source's queue, inside FrameWriter::write.

#include "capture-service/Grab.h"
#include "capture-service/MetalReducer.h"
#include "platform/metal/Metal.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Tavro {

// The GPU tile comparison: device, queue, "vyTileDiff" pipeline, the changed
// buffer and the 32-byte parameter buffer. Set up once; any failure leaves it
// off for good.
class MetalDamage {
public:
    // Sets up on the first call only; true when ready.
    bool setUpOnce();
    bool ready() const { return mReady; }
    // Releases every object, clears ready and the buffer's tile dimensions.
    void clean();

    // Marks the changed tiles of current against baseline into changed
    // (tilesX x tilesY bytes). False when the buffers cannot be compared
    // (wrong device, too short, no changed buffer) or the pass failed (which
    // prints "damage pass failed: ").
    bool compare(platform::metal::Buffer* current, platform::metal::Buffer* baseline, uint64_t offset,
                 uint64_t stride, int32_t width, int32_t height, int32_t bpp, uint8_t tolerance,
                 int32_t tilesX, int32_t tilesY, uint8_t* changed);

private:
    MetalKernel mKernel;
    platform::metal::Ref<platform::metal::Buffer> mChanged;
    int32_t mChangedX = 0;  // tile dimensions of mChanged
    int32_t mChangedY = 0;
    bool mTried = false;
    bool mReady = false;
};

// Debug switches of the damage watch, read from the environment once per
// process (VY_DAMAGE_LOG, VY_DAMAGE_AUDIT, VY_DAMAGE_AUDIT_LOG); tests build
// their own.
struct DamageOptions {
    bool log = false;      // "[full]" and "[tiles]" lines on standard error
    bool audit = false;    // the audit runs
    std::string auditLog;  // file the audit appends to; empty: none

    static const DamageOptions& fromEnvironment();
};

class DamageWatch {
public:
    // How damage was found for a frame.
    enum Kind : int { KindNone = 0, KindMetal = 1, KindCpu = 2, KindSystem = 3 };

    // The fitted frame handed to evaluate.
    struct View {
        const uint8_t* cpu = nullptr;                 // the frame's pixels in memory, or none
        platform::metal::Buffer* current = nullptr;   // the GPU reducer's output, or none
        platform::metal::Buffer* baseline = nullptr;  // the GPU reducer's valid baseline, or none
        uint64_t offset = 0;                          // where the frame starts in the buffers
        uint64_t stride = 0;                          // bytes per row
        int32_t width = 0;
        int32_t height = 0;
        int32_t bpp = 4;  // 1 or 4
    };

    explicit DamageWatch(const DamageOptions& options = DamageOptions::fromEnvironment());
    ~DamageWatch();
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    void setTolerance(uint8_t tolerance) { mTolerance = tolerance; }
    uint8_t tolerance() const { return mTolerance; }
    void setTrustOsDamage(bool trust) { mTrustOsDamage = trust; }
    bool trustOsDamage() const { return mTrustOsDamage; }

    // False when nothing changed (publish nothing); true otherwise with the
    // grab's dirty list and full flag set to the damage found.
    bool evaluate(const View& view, Grab& work);
    // After the evaluated frame was (or was not) published: on publication
    // of a CPU-compared frame, its changed tiles (or all of it) become the
    // CPU baseline.
    void published(bool wasPublished);
    // The optional audit of the frame against a mirror of everything
    // published; reset makes the mirror a fresh copy.
    void audit(const View& view, bool reset);

    // A rebuilt capture source: the CPU baseline is invalid and a pending
    // fold is dropped.
    void forgetBaseline();

    int kind() const { return mKind; }
    // The last evaluated frame was marked full.
    bool lastFull() const { return mLastFull; }
    const uint8_t* changedMap() const { return mChanged.data(); }
    int32_t tilesAcross() const { return mTilesX; }
    int32_t tilesDown() const { return mTilesY; }

    // The name a damage kind is printed with.
    static const char* kindName(int kind);

private:
    void markFull(Grab& work);
    bool buildRects(Grab& work);
    void buildSpans(Grab& work);
    void addTileRect(Grab& work, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
    void reportUncovered(const Grab& work);

    const DamageOptions mOptions;
    uint8_t mTolerance = 0;
    bool mTrustOsDamage = false;

    int32_t mTilesX = 0;
    int32_t mTilesY = 0;
    int32_t mGridW = 0;
    int32_t mGridH = 0;
    std::vector<uint8_t> mChanged;

    std::vector<uint8_t> mCpuBaseline;
    uint64_t mCpuBaselineStride = 0;
    bool mCpuBaselineValid = false;

    const uint8_t* mPendingFold = nullptr;
    uint64_t mPendingBytes = 0;
    int32_t mPendingBpp = 0;

    bool mLastFull = true;
    int mKind = KindNone;
    int mPreviousKind = KindNone;
    bool mKindPrinted = false;

    // Rectangle building scratch: runs of the current row, the open runs
    // and the rectangles found, all bounded.
    struct Run {
        int32_t a, b, startRow;
    };
    static constexpr int KMaxRuns = 128;
    static constexpr int KMaxTileRects = 512;
    Run mRowRuns[KMaxRuns];
    bool mMatched[KMaxRuns];
    Run mOpen[KMaxRuns];
    Run mNext[KMaxRuns];
    DirtyRect mFound[KMaxTileRects];

    // Audit.
    std::vector<uint8_t> mMirror;
    std::vector<uint8_t> mWrong;
    uint64_t mAuditFrames = 0;
    uint64_t mAuditTotal = 0;
    uint64_t mAuditWorst = 0;
    bool mAuditOpened = false;
    FILE* mAuditFile = nullptr;
    FILE* mOmitFile = nullptr;

    MetalDamage mMetal;
};

}  // namespace Tavro
