// What changed since the frame last given to the frame bus: the service's
// rectangles and moves (the helper branch) or a comparison with an owned
// copy of that frame (differencing), plus the virtual cursor's damage, and
// the optional audit of the claimed damage against a full comparison.
#include "engine/base/EngineLog.h"
#include "engine/base/EnvSwitches.h"
#include "engine/base/Global.h"
#include "engine/mac/CaptureText.h"
#include "engine/mac/MacCapture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

namespace Tavro {
namespace {

constexpr double KScaleTolerance = 0.01;
constexpr int32_t KHelperAlign = 16;
constexpr size_t KPendingKeepBytes = 4800;

// The audit switch and its log, read and opened once per process.
struct AuditLog {
    bool enabled = false;
    std::ofstream file;
};

AuditLog& auditLog() {
    static AuditLog* log = [] {
        auto* l = new AuditLog;
        l->enabled = envSwitch("VY_DAMAGE_AUDIT") != nullptr;
        const char* path = envSwitch("VY_DAMAGE_AUDIT_LOG");
        if (l->enabled && path && *path) {
            l->file.open(std::string(path) + ".server", std::ios::app);
            if (l->file) l->file << "enabled\n" << std::flush;
        }
        return l;
    }();
    return *log;
}

std::mutex gAuditMutex;  // one back end writes at a time

Rect wholeFrame(const Size& size) {
    return Rect{0, 0, size.height, size.width};
}

// A region back to empty with its first settings; its storage is trimmed
// once it has grown past keepBytes.
void emptyRegion(Region& region, size_t keepBytes) {
    region.rects.clear();
    if (region.rects.capacity() * sizeof(Rect) > keepBytes) std::vector<Rect>().swap(region.rects);
    region.wastePercent = Region::KWastePercentStart;
    region.mergeAt = Region::KMergeAtStart;
}

// Rectangles clamped to the frame are never negative.
int32_t alignDown(int32_t v) {
    return v / KHelperAlign * KHelperAlign;
}

int32_t alignUp(int32_t v) {
    return int32_t((int64_t(v) + KHelperAlign - 1) / KHelperAlign * KHelperAlign);
}

// The largest difference of any byte of rect between two images of one
// size and format.
int largestDifference(const Image& a, const Image& b, const Rect& rect) {
    const size_t bpp = size_t(a.bytesPerPixel());
    int worst = 0;
    for (int32_t y = std::max(rect.top, 0); y < std::min(rect.bottom, a.size.height); ++y) {
        const int32_t left = std::max(rect.left, 0);
        const int32_t right = std::min(rect.right, a.size.width);
        if (right <= left) break;
        const uint8_t* p = a.pixel(left, y);
        const uint8_t* q = b.pixel(left, y);
        for (size_t i = 0; i < size_t(right - left) * bpp; ++i)
            worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
    }
    return worst;
}

}  // namespace

void dirtyRegion(const DirtyRects& dirty, int32_t width, int32_t height, Region& out) {
    if (dirty.all) {
        out.addRect(Rect{0, 0, height, width});
        return;
    }
    for (int32_t i = 0; i < std::min(dirty.count, DirtyRects::KMaxRects); ++i) {
        const DirtyRect& r = dirty.rects[i];
        out.addRect(Rect{std::clamp(r.y1, 0, height), std::clamp(r.x1, 0, width), std::clamp(r.y2, 0, height),
                         std::clamp(r.x2, 0, width)});
    }
}

void helperRegion(const DirtyRects& dirty, int32_t width, int32_t height, DirtyRects& scratch, Region& out) {
    scratch = dirty;
    scratch.clipTo(width, height);
    for (int32_t i = 0; i < scratch.count; ++i) {
        DirtyRect& r = scratch.rects[i];
        r.x1 = alignDown(r.x1);
        r.y1 = alignDown(r.y1);
        r.x2 = std::min(alignUp(r.x2), width);
        r.y2 = std::min(alignUp(r.y2), height);
    }
    dirtyRegion(scratch, width, height, out);
}

Region MacCapture::getDamagedRegion() {
    // Bring the copy of the last frame up to the frame the bus copied at the
    // previous capture: whole after a forced or incompatible change, else
    // only the areas owed since.
    bool refreshed = false;
    if (mCaptured && mHavePrevious) {
        if (usable()) {
            if (mForceFull || !mPrevious.hasPixels() || mPrevious.size.width == 0 ||
                !(mPrevious.size == mCurrent.size) || !mPrevious.format.isEqualTo(mCurrent.format) ||
                mPrevious.data() == mCurrent.data()) {
                mPrevious.copyFrom(&mCurrent);
            } else {
                for (const Rect& r : mPending.rects) {
                    const Rect clipped{std::max(r.top, 0), std::max(r.left, 0),
                                       std::min(r.bottom, mCurrent.size.height),
                                       std::min(r.right, mCurrent.size.width)};
                    if (clipped.isEmpty()) continue;
                    mPrevious.copyFrom(&mCurrent, clipped.left, clipped.top, clipped);
                }
            }
        }
        emptyRegion(mPending, KPendingKeepBytes);
        mForceFull = false;
        refreshed = true;
    }
    mCaptured = false;

    // Take a newly published frame, or keep the one already current.
    const bool fresh = mReady.load() || acquireFrame(0);
    Region result;
    if (!usable()) return result;
    mReady = true;

    // With no copy yet, the first frame is damaged whole and becomes the copy.
    if (!mHavePrevious) {
        mPrevious.copyFrom(&mCurrent);
        mHavePrevious = true;
        emptyRegion(mPending, KPendingKeepBytes);
        mForceFull = false;
        result.addRect(wholeFrame(mCurrent.size));
        return result;
    }

    // A new geometry or display scale damages the whole frame, and the copy
    // starts over from it.
    const double readScale = getScaleFactor();
    const double scale = readScale > 0 ? readScale : 1.0;
    const bool scaleMoved = std::fabs(scale - mScale) > KScaleTolerance;
    mScale = scale;
    const bool geometry = !(mCurrent.size == mPrevious.size) || !mCurrent.format.isEqualTo(mPrevious.format);
    if (scaleMoved) mCursor->invalidateCache();
    if (geometry) {
        mFrameSize = mCurrent.size;
        mResolution = mCurrent.size;
        resolutionChanged = true;
    }
    if (scaleMoved || geometry) {
        logOut("ChangeResTransmitted: " + std::to_string(mFrameSize.width) + "x" +
               std::to_string(mFrameSize.height) + "[" + captureText::decimal(mScale * 100) + "%]");
        mPrevious.copyFrom(&mCurrent);
        emptyRegion(mPending, KPendingKeepBytes);
        mForceFull = false;
        result.addRect(wholeFrame(mCurrent.size));
        return result;
    }

    // Choose how to find the damage: nothing when the frame is unchanged,
    // differencing against the copy when the service's rectangles cannot be
    // trusted (or an audit is due), else the service's own rectangles.
    enum class Branch { Unchanged, Differencing, Helper };
    const bool slotFull = (mSlotFlags & FrameShm::KFlagFull) || mDirty.all;
    const int64_t now = captureText::nowNs();
    const bool auditDue = now - mLastAuditNs >= KAuditNs;
    Branch branch = Branch::Helper;
    const char* label = "helper";
    bool countsAsAudit = false;
    if (!fresh) {
        mPublishedMoves = ScreenMoves{};
        branch = refreshed ? Branch::Unchanged : Branch::Differencing;
        label = refreshed ? "unchanged" : "tilediff";
    } else if (!refreshed || slotFull || mDirty.count == 0 || auditDue) {
        branch = Branch::Differencing;
        countsAsAudit = auditDue;
        label = auditDue ? "audit" : "tilediff";
    }

    if (branch == Branch::Differencing) {
        // Differencing against the copy; differenced frames carry no moves.
        result = mDamage.detectChanges(&mPrevious, &mCurrent);
        mPending.join(result);
        mPublishedMoves = ScreenMoves{};
        mForceFull = slotFull;
        if (countsAsAudit) mLastAuditNs = now;
    } else if (branch == Branch::Helper) {
        // The service's rectangles on the 16-pixel grid, and its moves
        // confined to the frame.
        const int32_t width = mCurrent.size.width;
        const int32_t height = mCurrent.size.height;
        helperRegion(mDirty, width, height, mHelperRects, result);
        mPublishedMoves = mMoves;
        mPublishedMoves.confineTo(width, height, result);
        mPublishedMoves.settle(result, width, height);
        for (int32_t i = 0; i < mPublishedMoves.validCount(); ++i) {
            mPending.addRect(mPublishedMoves.moves[i].destination());
            mPending.addRect(mPublishedMoves.moves[i].source());
        }
        mPending.join(result);
        mForceFull = false;
    }

    // The virtual cursor, drawn into the bus's copy, damages where it moved.
    if (GCursorVirtual && !GCursorLocal) virtualCursorDamage(result);

    // A new frame is audited against the damage when the audit log is on.
    if (fresh && auditLog().enabled) audit(result, label);
    return result;
}

void MacCapture::virtualCursorDamage(Region& result) {
    int32_t x = 0, y = 0;
    cursorInFrame(x, y);
    if (x == mStampedX && y == mStampedY) return;
    // New parameters for a new scale; the image follows at the next capture.
    if (mVirtualScale != mScale) mVirtual = virtualCursorParams(mScale);
    const VirtualCursorParams& params = mVirtual;
    const int32_t full = params.side;
    const int32_t width = mCurrent.size.width;
    const int32_t height = mCurrent.size.height;
    const auto around = [&](int32_t cx, int32_t cy) {
        result.addRect(Rect{std::max(0, cy - params.hotY), std::max(0, cx - params.hotX),
                            std::min(cy - params.hotY + full, height),
                            std::min(cx - params.hotX + full, width)});
    };
    if (mStampedX >= 0 && mStampedY >= 0) around(mStampedX, mStampedY);
    if (x >= 0 && y >= 0 && x < width && y < height) around(x, y);
    mStampedX = x;
    mStampedY = y;
}

void MacCapture::audit(const Region& result, const char* label) {
    AuditLog& log = auditLog();
    Region truth = mDamage.detectChanges(&mPrevious, &mCurrent);
    Region claimed = result;
    mPublishedMoves.spillInto(claimed);
    const Region missed = truth.uncoveredBy(claimed);
    if (missed.rects.empty()) return;
    std::lock_guard<std::mutex> lock(gAuditMutex);
    if (!log.file.is_open() || !log.file.good()) return;
    std::string line = "source " + std::to_string(mFrameSeq) + " missed " +
                       std::to_string(missed.rects.size()) + " rects branch " + label + " flags " +
                       std::to_string(mSlotFlags) + " helper";
    if (mDirty.all) {
        line += " all";
    } else {
        for (int32_t i = 0; i < mDirty.count; ++i) {
            const DirtyRect& r = mDirty.rects[i];
            line += " " + std::to_string(r.x1) + "," + std::to_string(r.y1) + "," + std::to_string(r.x2) +
                    "," + std::to_string(r.y2);
        }
    }
    line += " missing";
    for (const Rect& r : missed.rects) {
        line += " " + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) +
                "," + std::to_string(r.bottom) + "@" +
                std::to_string(largestDifference(mPrevious, mCurrent, r));
    }
    log.file << line << '\n' << std::flush;
}

}  // namespace Tavro
