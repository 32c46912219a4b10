/*
 * Finds what changed in a frame by filling a map with one byte per tile and turning that map into
 * rectangles or a whole-frame mark. evaluate tries the GPU comparison first, falls back to the
 * CPU, and hands the map to the rectangle builders; the audit and the baseline update read the
 * same map. A caller runs evaluate and then published for each frame, because the CPU baseline may
 * only advance to pixels that really went out. The pixels given to evaluate must stay readable
 * until then, since just their address is kept in between.
 */
#include "capture-service/DamageWatch.h"

#include "capture-service/MetalReducer.h"
#include "capture-service/ServiceLog.h"
#include "capture-service/Tiles.h"
#include "platform/metal/Kernels.h"
#include "shared/ByteCompare.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace Tavro {
namespace {

namespace mtl = platform::metal;

constexpr uint8_t KAuditTolerance = 24;  // byte difference the audit counts as a wrong tile
constexpr uint64_t KAuditReportEvery = 120;

// The kernel "vyTileDiff", compiled at run time: one threadgroup per tile,
// each lane walking one column of the tile until a pixel differs.
constexpr const char* KTileDiffSource = R"METAL(
#include <metal_stdlib>
using namespace metal;

struct TileDiffParams {
    uint width, height, tile, tilesX, stride, bpp, offset, tolerance;
};

kernel void vyTileDiff(device const uchar* current [[buffer(0)]],
                       device const uchar* baseline [[buffer(1)]],
                       device uchar* changed [[buffer(2)]],
                       constant TileDiffParams& p [[buffer(3)]],
                       uint2 tile [[threadgroup_position_in_grid]],
                       uint lane [[thread_index_in_threadgroup]]) {
    threadgroup atomic_uint differs;
    if (lane == 0) atomic_store_explicit(&differs, 0u, memory_order_relaxed);
    threadgroup_barrier(mem_flags::mem_threadgroup);
    uint x = tile.x * p.tile + lane;
    uint y0 = tile.y * p.tile;
    uint y1 = min(y0 + p.tile, p.height);
    if (x < p.width) {
        for (uint y = y0; y < y1; ++y) {
            uint o = p.offset + y * p.stride + x * p.bpp;
            bool hit = false;
            for (uint k = 0; k < p.bpp; ++k) {
                if (p.bpp == 4u && k == 3u) continue;
                int d = int(current[o + k]) - int(baseline[o + k]);
                if (uint(abs(d)) > p.tolerance) { hit = true; break; }
            }
            if (hit) { atomic_store_explicit(&differs, 1u, memory_order_relaxed); break; }
        }
    }
    threadgroup_barrier(mem_flags::mem_threadgroup);
    if (lane == 0) changed[tile.y * p.tilesX + tile.x] = uchar(atomic_load_explicit(&differs, memory_order_relaxed));
}
)METAL";

// For the two switches the mere presence of the variable counts, so VY_DAMAGE_LOG=0 also turns
// logging on.
DamageOptions readEnvironment() {
    DamageOptions o;
    o.log = std::getenv("VY_DAMAGE_LOG") != nullptr;
    o.audit = std::getenv("VY_DAMAGE_AUDIT") != nullptr;
    if (const char* path = std::getenv("VY_DAMAGE_AUDIT_LOG")) o.auditLog = path;
    return o;
}

}  // namespace

// --- MetalDamage -------------------------------------------------------------

void MetalDamage::clean() {
    // mTried is left alone, so releasing everything after a failed set-up does not permit a second
    // attempt.
    mKernel.release();
    mChanged = nullptr;
    mChangedX = 0;
    mChangedY = 0;
    mReady = false;
}

bool MetalDamage::setUpOnce() {
    // Later calls return the first outcome. Without this a machine that cannot build the kernel
    // would compile it again on every frame.
    if (mTried) return mReady;
    mTried = true;
    mKernel.device = mtl::createSystemDefaultDevice();
    if (mKernel.device) mKernel.queue = mKernel.device->newCommandQueue();
    if (!mKernel.device || !mKernel.queue) {
        clean();
        return false;
    }
    mtl::Error error;
    const mtl::Ref<mtl::Library> library = mKernel.device->newLibraryWithSource(KTileDiffSource, &error);
    if (!library) {
        ServiceLog::err("damage kernel would not compile: " + describeMetalError(&error));
        clean();
        return false;
    }
    const mtl::Ref<mtl::Function> function = library->newFunctionWithName("vyTileDiff");
    if (!function) {
        clean();
        return false;
    }
    // Cleared so that a pipeline failure is not described with what the library step left behind.
    error = mtl::Error{};
    mKernel.pipeline = mKernel.device->newComputePipelineStateWithFunction(function, &error);
    if (!mKernel.pipeline) {
        ServiceLog::err("damage pipeline would not build: " + describeMetalError(&error));
        clean();
        return false;
    }
    // One parameter buffer serves every pass. That works because compare waits for its pass to
    // finish before it returns, so the next call cannot overwrite values still in use.
    mKernel.params = mKernel.device->newBufferWithLength(sizeof(mtl::TileDiffParams));
    if (!mKernel.params) {
        clean();
        return false;
    }
    mReady = true;
    return true;
}

// Runs one synchronous GPU pass and copies its tile map out. The caller's map is written only on
// success, so after a false return evaluate can still fill it from the CPU. For 4-byte pixels the
// kernel ignores the fourth byte.
bool MetalDamage::compare(mtl::Buffer* current, mtl::Buffer* baseline, uint64_t offset, uint64_t stride,
                          int32_t width, int32_t height, int32_t bpp, uint8_t tolerance, int32_t tilesX,
                          int32_t tilesY, uint8_t* changed) {
    // The bytes both buffers must hold, counting every row at full stride: 100 rows of 512 bytes
    // at offset 64 need 51264.
    const uint64_t need = uint64_t(height) * stride + offset;
    if (!mReady || !changed || stride == 0 || width <= 0 || height <= 0 || (bpp != 1 && bpp != 4) ||
        current->length() < need || baseline->length() < need || current->device() != mKernel.device.get() ||
        baseline->device() != mKernel.device.get())
        return false;
    // The result buffer is kept from frame to frame and replaced only when the tile grid changes.
    // A failed allocation zeroes the remembered dimensions, so they never describe a buffer that
    // is not there.
    if (!mChanged || mChangedX != tilesX || mChangedY != tilesY) {
        mChanged = mKernel.device->newBufferWithLength(size_t(tilesX) * size_t(tilesY));
        if (!mChanged) {
            mChangedX = mChangedY = 0;
            return false;
        }
        mChangedX = tilesX;
        mChangedY = tilesY;
    }
    const mtl::TileDiffParams params{uint32_t(width),  uint32_t(height), uint32_t(KTileSize),
                                     uint32_t(tilesX), uint32_t(stride), uint32_t(bpp),
                                     uint32_t(offset), tolerance};
    std::memcpy(mKernel.params->contents(), &params, sizeof(params));
    const mtl::Ref<mtl::CommandBuffer> commands = mKernel.queue->commandBuffer();
    if (!commands) return false;
    const mtl::Ref<mtl::ComputeCommandEncoder> encoder = commands->computeCommandEncoder();
    if (!encoder) return false;
    encoder->setComputePipelineState(mKernel.pipeline);
    encoder->setBuffer(mtl::Ref<mtl::Buffer>::retain(current), 0, 0);
    encoder->setBuffer(mtl::Ref<mtl::Buffer>::retain(baseline), 0, 1);
    encoder->setBuffer(mChanged, 0, 2);
    encoder->setBuffer(mKernel.params, 0, 3);
    // The threadgroup is KTileSize threads wide and one high, so a thread's index is its column
    // within the tile; the kernel walks the rows itself.
    encoder->dispatchThreadgroups(mtl::Size{uint64_t(tilesX), uint64_t(tilesY), 1},
                                  mtl::Size{uint64_t(KTileSize), 1, 1});
    encoder->endEncoding();
    commands->commit();
    // The map is read by the CPU straight afterwards, so the pass must have ended, and its status
    // is only final then.
    commands->waitUntilCompleted();
    if (commands->status() != mtl::CommandBufferStatus::Completed) {
        ServiceLog::err("damage pass failed: " + describeMetalError(commands->error()));
        return false;
    }
    std::memcpy(changed, mChanged->contents(), size_t(tilesX) * size_t(tilesY));
    return true;
}

// --- DamageWatch -------------------------------------------------------------

const DamageOptions& DamageOptions::fromEnvironment() {
    static const DamageOptions options = readEnvironment();
    return options;
}

DamageWatch::DamageWatch(const DamageOptions& options) : mOptions(options) {}

// Both handles may be open on the same path; each appends and is flushed after what it writes.
DamageWatch::~DamageWatch() {
    if (mAuditFile) std::fclose(mAuditFile);
    if (mOmitFile) std::fclose(mOmitFile);
}

const char* DamageWatch::kindName(int kind) {
    switch (kind) {
        case KindMetal:
            return "metal";
        case KindCpu:
            return "cpu";
        case KindSystem:
            return "system";
        default:
            return "none";
    }
}

// The old baseline bytes stay allocated, but the next CPU comparison sees them as invalid and
// reports the whole frame. The pending address is dropped because it points at pixels this class
// does not own.
void DamageWatch::forgetBaseline() {
    mCpuBaselineValid = false;
    mPendingFold = nullptr;
    mPendingBytes = 0;
}

void DamageWatch::markFull(Grab& work) {
    work.dirty.markAll();
    work.full = true;
    mLastFull = true;
}

// Works in stages: trust the system's damage if told to, fit the tile map to the frame, fill it on
// the GPU or else the CPU, decide whether the result can be relied on, then build rectangles. Each
// stage may return early.
bool DamageWatch::evaluate(const View& view, Grab& work) {
    // A fold left over from a frame whose published call never came must not be applied to this
    // one.
    mPendingFold = nullptr;
    mPendingBytes = 0;
    // Full is assumed until rectangles have been built, so each earlier return leaves this set.
    mLastFull = true;
    mPreviousKind = mKind;

    if (mTrustOsDamage) {
        mKind = KindSystem;
        return work.full || work.dirty.all || work.dirty.count > 0;
    }
    if (view.width <= 0 || view.height <= 0) {
        markFull(work);
        mKind = KindNone;
        return true;
    }
    const int32_t tx = tilesFor(view.width);
    const int32_t ty = tilesFor(view.height);
    // Pixel sizes are compared as well as tile counts, since widths of 1000 and 1010 share a tile
    // count but not a row layout or a right edge for clipping.
    if (tx != mTilesX || ty != mTilesY || view.width != mGridW || view.height != mGridH) {
        mTilesX = tx;
        mTilesY = ty;
        mGridW = view.width;
        mGridH = view.height;
        mChanged.assign(size_t(tx) * size_t(ty), 0);
        mCpuBaselineValid = false;
    }
    const int32_t total = tx * ty;
    int32_t changedCount = 0;
    bool compared = false;
    bool hasBaseline = true;

    if (view.current && mMetal.setUpOnce()) {
        // With nothing to compare against, every tile is marked, and hasBaseline sends the frame
        // down the whole-frame path below.
        if (!view.baseline) {
            std::fill(mChanged.begin(), mChanged.end(), uint8_t(1));
            changedCount = total;
            hasBaseline = false;
            mKind = KindMetal;
            compared = true;
        } else if (mMetal.compare(view.current, view.baseline, view.offset, view.stride, view.width,
                                  view.height, view.bpp, mTolerance, tx, ty, mChanged.data())) {
            changedCount =
                int32_t(std::count_if(mChanged.begin(), mChanged.end(), [](uint8_t b) { return b != 0; }));
            mKind = KindMetal;
            compared = true;
        }
    }
    // Reached when there is no GPU buffer, when set-up failed, or when the pass was refused or
    // failed.
    if (!compared) {
        if (!view.cpu || view.stride == 0) {
            markFull(work);
            mKind = KindNone;
            // The map says nothing about this frame, so the audit restarts from a fresh copy
            // instead of judging against it.
            audit(view, true);
            return true;
        }
        const uint64_t bytes = view.stride * uint64_t(view.height);
        // The stride must match as well, because rows of the baseline are found with the new
        // frame's stride.
        if (mCpuBaselineValid && mCpuBaseline.size() >= bytes && mCpuBaselineStride == view.stride) {
            std::fill(mChanged.begin(), mChanged.end(), uint8_t(0));
            const size_t rowBytes = size_t(view.width) * size_t(view.bpp);
            const size_t tileBytes = size_t(KTileSize) * size_t(view.bpp);
            for (int32_t y = 0; y < view.height; ++y) {
                const uint8_t* cur = view.cpu + uint64_t(y) * view.stride;
                const uint8_t* base = mCpuBaseline.data() + uint64_t(y) * view.stride;
                // One test for the entire row lets an unchanged row skip the per-tile work.
                if (ColorSIMD::bytesWithin(cur, base, rowBytes, mTolerance)) continue;
                uint8_t* mapRow = mChanged.data() + size_t(y / KTileSize) * size_t(tx);
                for (int32_t t = 0; t < tx; ++t) {
                    // A tile already marked by a higher row is neither compared again nor counted
                    // twice.
                    if (mapRow[t]) continue;
                    const size_t from = size_t(t) * tileBytes;
                    // The last tile may be narrower. At width 100 with 4 bytes per pixel, tile 3
                    // starts at byte 384 of 400 and compares 16 bytes, not 128.
                    const size_t len = std::min(tileBytes, rowBytes - from);
                    if (!ColorSIMD::bytesWithin(cur + from, base + from, len, mTolerance)) {
                        mapRow[t] = 1;
                        ++changedCount;
                    }
                }
            }
        } else {
            // Sized here but still invalid; the contents become a baseline only when published
            // copies a frame in.
            mCpuBaseline.assign(size_t(bytes), 0);
            mCpuBaselineStride = view.stride;
            mCpuBaselineValid = false;
            std::fill(mChanged.begin(), mChanged.end(), uint8_t(1));
            changedCount = total;
            hasBaseline = false;
        }
        // Only noted, not copied. If this frame is not published, its changes must still show up
        // against the old baseline next time.
        mPendingFold = view.cpu;
        mPendingBytes = bytes;
        mPendingBpp = view.bpp;
        mKind = KindCpu;
    }

    if (!mKindPrinted) {
        mKindPrinted = true;
        ServiceLog::out(std::string("damage detection: ") + kindName(mKind) + " (" + std::to_string(tx) +
                        "x" + std::to_string(ty) + " tiles of " + std::to_string(KTileSize) + ")");
    }
    // The kinds work as bits here: going from metal (1) to cpu (2) gives 1 & ~2 = 1, from system
    // (3) to metal gives 3 & ~1 = 2, while the same kind twice, or none before, gives 0. After
    // such a switch the new method's baseline may lack what was published meanwhile, so the frame
    // goes out whole.
    if (!hasBaseline || (mPreviousKind & ~mKind) != 0) {
        if (mOptions.log)
            ServiceLog::err(std::string("[full] no baseline to compare against (") + kindName(mKind) + ")");
        markFull(work);
        audit(view, true);
        return true;
    }
    // Runs before the early return below, so a frame judged unchanged is audited too; that is
    // where a missed change would be lost.
    audit(view, false);
    if (changedCount == 0) {
        work.dirty.clear();
        work.full = false;
        return false;
    }
    work.dirty.clear();
    // Rectangles are used only below half: of 100 tiles, 49 changed give rectangles and 50 give
    // the whole frame.
    if (2 * changedCount < total) {
        // Exact rectangles first; if they exceed the scratch limits, the coarser one-span-per-row
        // form takes over.
        if (!buildRects(work)) {
            work.dirty.clear();
            buildSpans(work);
        }
    } else {
        work.dirty.markAll();
    }
    if (mOptions.audit && !work.dirty.all) reportUncovered(work);
    work.full = work.dirty.all;
    mLastFull = work.dirty.all;
    if (mOptions.log)
        ServiceLog::err("[tiles] moved=" + std::to_string(changedCount) + " of " + std::to_string(total) +
                        " rects=" + std::to_string(work.dirty.count) + (work.dirty.all ? " -> FULL" : ""));
    return true;
}

// Converts half-open tile coordinates to pixels, cut at the frame's edge: on a frame 100 wide,
// columns 2 to 4 become 64 to 100.
void DamageWatch::addTileRect(Grab& work, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const DirtyRect r{x0 * KTileSize, y0 * KTileSize, std::min(x1 * KTileSize, mGridW),
                      std::min(y1 * KTileSize, mGridH)};
    if (!r.isEmpty()) work.dirty.add(r);
}

// Sweeps the map downwards, joining runs of changed tiles that cover exactly the same columns in
// consecutive rows. If rows 0 and 1 change in columns 2 to 4 and row 2 in columns 2 to 3, the
// first run closes as a rectangle two rows high and a new one opens at row 2. Returns false when a
// limit is reached; results collect in mFound, so the grab is still untouched then.
bool DamageWatch::buildRects(Grab& work) {
    int openCount = 0;
    int found = 0;
    for (int32_t r = 0; r < mTilesY; ++r) {
        const uint8_t* mapRow = mChanged.data() + size_t(r) * size_t(mTilesX);
        int runs = 0;
        for (int32_t a = 0; a < mTilesX;) {
            if (!mapRow[a]) {
                ++a;
                continue;
            }
            int32_t b = a + 1;
            while (b < mTilesX && mapRow[b])
                ++b;
            if (runs == KMaxRuns) return false;
            mRowRuns[runs] = Run{a, b, r};
            mMatched[runs] = false;
            ++runs;
            a = b;
        }
        int nextCount = 0;
        for (int i = 0; i < openCount; ++i) {
            const Run& o = mOpen[i];
            int k = 0;
            // Looks for a run of this row with the same two ends that no open run has claimed.
            while (k < runs && (mMatched[k] || mRowRuns[k].a != o.a || mRowRuns[k].b != o.b))
                ++k;
            if (k < runs) {
                mMatched[k] = true;
                // Carried on with its original startRow, which is how the rectangle grows in
                // height.
                mNext[nextCount++] = o;
                continue;
            }
            if (found == KMaxTileRects) return false;
            // The run did not continue, so it ends at this row, exclusive.
            mFound[found++] = DirtyRect{o.a, o.startRow, o.b, r};
        }
        for (int k = 0; k < runs; ++k) {
            if (mMatched[k]) continue;
            if (nextCount == KMaxRuns) return false;
            mNext[nextCount++] = mRowRuns[k];
        }
        std::copy(mNext, mNext + nextCount, mOpen);
        openCount = nextCount;
    }
    // Runs still open after the last row reach the bottom of the grid.
    for (int i = 0; i < openCount; ++i) {
        if (found == KMaxTileRects) return false;
        mFound[found++] = DirtyRect{mOpen[i].a, mOpen[i].startRow, mOpen[i].b, mTilesY};
    }
    for (int i = 0; i < found; ++i)
        addTileRect(work, mFound[i].x1, mFound[i].y1, mFound[i].x2, mFound[i].y2);
    return true;
}

// Covers each row with a single span from its first to its last changed tile and joins equal spans
// of neighbouring rows. Tiles 1 and 7 give the span 1 to 8, so unchanged tiles between them are
// included, but no changed tile is left out.
void DamageWatch::buildSpans(Grab& work) {
    int32_t openA = 0, openB = 0, openRow = -1;
    // The extra pass at r == mTilesY sees an empty row, which closes a span that reaches the
    // bottom.
    for (int32_t r = 0; r <= mTilesY; ++r) {
        int32_t a = 0, b = 0;
        if (r < mTilesY) {
            const uint8_t* mapRow = mChanged.data() + size_t(r) * size_t(mTilesX);
            int32_t first = -1, last = -1;
            for (int32_t t = 0; t < mTilesX; ++t) {
                if (mapRow[t]) {
                    if (first < 0) first = t;
                    last = t;
                }
            }
            if (first >= 0) {
                a = first;
                b = last + 1;
            }
        }
        const bool empty = a == b;
        // Closing comes before opening, so a row with a different span can end the old one and
        // start its own in the same pass.
        if (openRow >= 0 && (empty || a != openA || b != openB)) {
            addTileRect(work, openA, openRow, openB, r);
            openRow = -1;
        }
        if (!empty && openRow < 0) {
            openA = a;
            openB = b;
            openRow = r;
        }
    }
}

// Moves the CPU baseline up to the published frame. The pending address is cleared first, so a
// second call does nothing.
void DamageWatch::published(bool wasPublished) {
    const uint8_t* pending = mPendingFold;
    const uint64_t bytes = mPendingBytes;
    mPendingFold = nullptr;
    mPendingBytes = 0;
    if (!wasPublished || mTrustOsDamage || mKind != KindCpu || !pending) return;
    if (mCpuBaseline.size() < bytes) return;
    // After a partial frame only the changed tiles are copied. Tiles within tolerance keep their
    // old baseline, so slow drift adds up: with a tolerance of 4, a tile brightening by 2 per
    // frame is reported by the third frame, whereas copying everything would hide it for good.
    if (mLastFull)
        std::memcpy(mCpuBaseline.data(), pending, size_t(bytes));
    else
        foldTiles(mCpuBaseline.data(), pending, mCpuBaselineStride, mGridH, mPendingBpp, mChanged.data(),
                  mTilesX, mTilesY);
    mCpuBaselineValid = true;
}

// Keeps a mirror that is updated only where the map reported a change, then looks for tiles where
// frame and mirror differ by more than KAuditTolerance although the map calls them unchanged.
void DamageWatch::audit(const View& view, bool reset) {
    if (!mOptions.audit) return;
    if (!mAuditOpened) {
        // Set before opening, so a log file that cannot be opened is not tried again for each
        // frame.
        mAuditOpened = true;
        if (!mOptions.auditLog.empty()) {
            mAuditFile = std::fopen(mOptions.auditLog.c_str(), "a");
            if (mAuditFile) {
                std::fputs("enabled\n", mAuditFile);
                std::fflush(mAuditFile);
            }
        }
    }
    const uint8_t* frame = view.cpu;
    if (!frame && view.current) frame = static_cast<const uint8_t*>(view.current->contents()) + view.offset;
    if (!frame || view.height <= 0 || view.width <= 0) return;
    const uint64_t length = view.stride * uint64_t(view.height);
    // A different byte length also restarts the mirror, since its rows could no longer be matched
    // with the frame's.
    if (reset || mMirror.size() != length) {
        mMirror.assign(frame, frame + length);
        return;
    }
    mWrong.assign(mChanged.size(), 0);
    const size_t rowBytes = size_t(view.width) * size_t(view.bpp);
    const size_t tileBytes = size_t(KTileSize) * size_t(view.bpp);
    for (int32_t y = 0; y < view.height; ++y) {
        const uint8_t* cur = frame + uint64_t(y) * view.stride;
        const uint8_t* mir = mMirror.data() + uint64_t(y) * view.stride;
        if (ColorSIMD::bytesWithin(cur, mir, rowBytes, KAuditTolerance)) continue;
        uint8_t* wrongRow = mWrong.data() + size_t(y / KTileSize) * size_t(mTilesX);
        for (int32_t t = 0; t < mTilesX; ++t) {
            const size_t from = size_t(t) * tileBytes;
            if (wrongRow[t] || from >= rowBytes) continue;
            if (!ColorSIMD::bytesWithin(cur + from, mir + from, std::min(tileBytes, rowBytes - from),
                                        KAuditTolerance))
                wrongRow[t] = 1;
        }
    }
    uint64_t unfixed = 0;
    std::string tiles;
    for (size_t i = 0; i < mWrong.size(); ++i) {
        // A wrong tile that the map does mark is no miss: its damage is reported with this frame.
        if (mWrong[i] && !mChanged[i]) {
            ++unfixed;
            tiles += " " + std::to_string(i % size_t(mTilesX)) + "," + std::to_string(i / size_t(mTilesX));
        }
    }
    if (unfixed > 0 && mAuditFile) {
        // The counter is advanced further down, hence the + 1 to number frames from one.
        std::fprintf(mAuditFile, "frame %llu unfixed %llu tiles%s\n",
                     static_cast<unsigned long long>(mAuditFrames + 1),
                     static_cast<unsigned long long>(unfixed), tiles.c_str());
        std::fflush(mAuditFile);
    }
    mAuditWorst = std::max(mAuditWorst, unfixed);
    ++mAuditFrames;
    mAuditTotal += unfixed;
    if (mAuditFrames % KAuditReportEvery == 0) {
        std::ostringstream line;
        line << "[audit] far end wrong in " << unfixed << " tiles now, worst " << mAuditWorst << ", mean "
             << double(mAuditTotal) / double(mAuditFrames) << " over " << mAuditFrames << " frames";
        ServiceLog::err(line.str());
    }
    // Copying only the reported tiles leaves a missed one stale, so it is counted again in each
    // later frame until the map reports it or the mirror is reset.
    foldTiles(mMirror.data(), frame, view.stride, view.height, view.bpp, mChanged.data(), mTilesX, mTilesY);
}

// Checks the rectangle builders rather than the comparison: lists changed tiles, as column and
// row, that ended up in no rectangle.
void DamageWatch::reportUncovered(const Grab& work) {
    if (mOptions.auditLog.empty()) return;
    if (!mOmitFile) {
        mOmitFile = std::fopen(mOptions.auditLog.c_str(), "a");
        if (!mOmitFile) return;
    }
    bool any = false;
    for (int32_t y = 0; y < mTilesY; ++y) {
        for (int32_t x = 0; x < mTilesX; ++x) {
            if (!mChanged[size_t(y) * size_t(mTilesX) + size_t(x)]) continue;
            const DirtyRect t{x * KTileSize, y * KTileSize, std::min(x * KTileSize + KTileSize, mGridW),
                              std::min(y * KTileSize + KTileSize, mGridH)};
            bool covered = false;
            // A tile counts as covered only when a single rectangle contains all of it, after
            // clipping to the frame as addTileRect does.
            for (int32_t i = 0; i < work.dirty.count && !covered; ++i)
                covered = work.dirty.rects[i].contains(t);
            if (!covered) {
                std::fprintf(mOmitFile, " rect-omitted %d,%d", x, y);
                any = true;
            }
        }
    }
    if (any) {
        std::fputc('\n', mOmitFile);
        std::fflush(mOmitFile);
    }
}

}  // namespace Tavro
