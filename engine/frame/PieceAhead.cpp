/*
 * Hands out coded pieces in the announced order, coding them in batches on the pool. announce only
 * records the list and resets the cursor; take checks each request against that cursor, fills the
 * slots through run once the window is used up, then advances. A mismatch or refusal drops the
 * announcement.
 */
#include "engine/frame/PieceAhead.h"

#include "engine/frame/TaskPool.h"

#include <algorithm>

namespace Tavro {

namespace {

// Pixels one window covers at least: small pieces go many to a window, so
// that a batch is worth waking the pool for.
constexpr int64_t KWindowPixels = 512 * 1024;
constexpr size_t KMaxWindow = 64;

}  // namespace

void PieceAhead::announce(const std::vector<Rect>& pieces, const Image* image) {
    mPieces = &pieces;
    mImage = image;
    mNext = 0;
    mWindowStart = 0;
    mWindowEnd = 0;
}

void PieceAhead::run(void* context, size_t index) {
    PieceAhead& ahead = *static_cast<PieceAhead*>(context);
    ahead.mCode(ahead.mOwner, ahead.mSlots[index]);
}

const PieceAhead::Slot* PieceAhead::take(const Rect& rect, const Image* image, TaskPool& pool, void* owner,
                                         Ready ready, Code code) {
    const size_t threads = size_t(pool.threads());
    if (!mPieces || image != mImage || mNext >= mPieces->size() || !((*mPieces)[mNext] == rect) ||
        threads < 2) {
        mPieces = nullptr;
        return nullptr;
    }
    if (mNext >= mWindowEnd) {
        // An empty piece has area 0; counting it as 1 keeps the division defined.
        const int64_t area = std::max<int64_t>(1, rect.area());
        // Rounded up: with 4 threads, 256x256 pieces give 524288 / 65536 = 8, while 64x64 pieces
        // give 128, cut to 64.
        const size_t window = std::clamp(size_t((KWindowPixels + area - 1) / area), threads, KMaxWindow);
        const size_t end = std::min(mPieces->size(), mNext + window);
        for (size_t i = mNext; i < end; ++i) {
            if (!ready(owner, (*mPieces)[i])) {
                mPieces = nullptr;
                return nullptr;
            }
        }
        // Only grows, so slots are reused between windows; a slot returned earlier doesn't outlive
        // this point.
        if (mSlots.size() < window) mSlots.resize(window);
        for (size_t i = mNext; i < end; ++i)
            mSlots[i - mNext].rect = (*mPieces)[i];
        mOwner = owner;
        mCode = code;
        pool.run(&PieceAhead::run, this, end - mNext);
        mWindowStart = mNext;
        mWindowEnd = end;
    }
    const Slot* slot = &mSlots[mNext - mWindowStart];
    // Nothing stays announced past the last piece.
    if (++mNext == mPieces->size()) mPieces = nullptr;
    return slot;
}

}  // namespace Tavro
