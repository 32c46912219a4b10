// Frame intake and update regions of a session: takes the newest frame from
// the frame bus, folds the damage and moves of every frame skipped into the
// pending record, and turns that record into the rectangles of the next
// update. Session thread only.
#include "engine/base/EnvSwitches.h"
#include "engine/protocol/IProtocol.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cstdlib>
#include <string>

namespace Tavro {
namespace {

// The incremental list keeps this many rectangles whole when it must be
// capped; everything else becomes one bounding box.
constexpr size_t KKeptLargest = IProtocol::KMaxUpdateRects - 1;
// Tag of the damage log line.
constexpr const char* KMergeTag = "[merge] ";

// VY_DAMAGE_LOG present (any value, also empty): one merge line per update.
bool damageLogOn() {
    static const bool on = envSwitch("VY_DAMAGE_LOG") != nullptr;
    return on;
}

Rect intersect(const Rect& a, const Rect& b) {
    return Rect{std::max(a.top, b.top), std::max(a.left, b.left), std::min(a.bottom, b.bottom),
                std::min(a.right, b.right)};
}

bool overlaps(const Rect& a, const Rect& b) {
    return !intersect(a, b).isEmpty();
}

void growTo(Rect& box, const Rect& r) {
    box.top = std::min(box.top, r.top);
    box.left = std::min(box.left, r.left);
    box.bottom = std::max(box.bottom, r.bottom);
    box.right = std::max(box.right, r.right);
}

// Area in 32 bits, as the merge log and the cap count it.
int64_t sumArea(const std::vector<Rect>& rects) {
    int64_t total = 0;
    for (const Rect& r : rects)
        total += r.area();
    return total;
}

// Keeps the KKeptLargest largest rectangles and replaces the rest by their
// bounding box, which swallows every kept rectangle it touches.
void capRects(std::vector<Rect>& rects) {
    std::partial_sort(rects.begin(), rects.begin() + KKeptLargest, rects.end(),
                      [](const Rect& a, const Rect& b) { return a.area() > b.area(); });
    Rect box = rects[KKeptLargest];
    for (size_t i = KKeptLargest + 1; i < rects.size(); ++i)
        growTo(box, rects[i]);
    rects.resize(KKeptLargest);
    for (bool removed = true; removed && !rects.empty();) {
        removed = false;
        size_t kept = 0;
        for (size_t i = 0; i < rects.size(); ++i) {
            if (overlaps(rects[i], box)) {
                growTo(box, rects[i]);
                removed = true;
            } else {
                rects[kept++] = rects[i];
            }
        }
        rects.resize(kept);
    }
    rects.push_back(box);
}

}  // namespace

void IProtocol::cleanupVector(std::vector<Rect>& list) {
    list.clear();
    if (list.capacity() > 2 * KKeepRects) {
        std::vector<Rect>().swap(list);
        list.reserve(KKeepRects);
    }
}

std::vector<Rect>& IProtocol::cleanupVector() {
    thread_local std::vector<Rect> list;
    cleanupVector(list);
    return list;
}

bool IProtocol::supportsPointerPos() const {
    return clientEncodingSet.count(-232) != 0;
}

bool IProtocol::takeFrame() {
    if (!frameBus || !readerAttached) return false;
    // The bus composes everything unseen under its mutex: newest frame,
    // joined damage, chained moves, and full when publications were missed
    // or the back end was replaced.
    if (!frameBus->take(busReader, takenUpdate)) return false;

    // The update's reference moves to heldFrame; the previous frame goes back
    // to its pool when this was its last holder.
    Frame* frame = takenUpdate.frame;
    takenUpdate.frame = nullptr;
    if (heldFrame) heldFrame->release();
    heldFrame = frame;
    frameImage.size = frame->size;
    frameImage.format = frame->format;
    frameImage.buffer.clear();
    frameImage.borrowed = frame->borrowed ? frame->borrowed : frame->buffer.data();

    const bool hadDamage = !pendingRegion.rects.empty();
    ScreenMoves& moves = takenUpdate.moves;
    // A client without CopyRect (encoding 1) gets every move as repainted pixels.
    if (clientEncodingSet.count(1) == 0) {
        moves.spillInto(pendingRegion);
        moves = ScreenMoves{};
    }
    // Moves still unsent are composed with the new ones against the damage
    // owed so far; when that fails both sets are repainted instead.
    if (!pendingMoves.chain(moves, pendingRegion)) {
        pendingMoves.spillInto(pendingRegion);
        pendingMoves = ScreenMoves{};
        moves.spillInto(pendingRegion);
    }
    pendingRegion.join(takenUpdate.damage);
    if (takenUpdate.full) {
        fullRefreshPending = 1;
        pendingMoves.spillInto(pendingRegion);
        pendingMoves = ScreenMoves{};
    }
    if (!hadDamage && !pendingRegion.rects.empty() && pendingSinceNs == 0)
        pendingSinceNs = int64_t(VyFlight::monotonicNs());
    return true;
}

void IProtocol::buildUpdateRegions(std::vector<Rect>& out, bool incremental) {
    if (!incremental) {
        // The requested area goes out whole, so no copy is sent. What the
        // moves changed outside that area stays owed as damage; inside it the
        // update writer drops it again once the area has gone out.
        pendingMoves.spillInto(pendingRegion);
        pendingMoves = ScreenMoves{};
        out.push_back(requestedArea);
        return;
    }

    // A copy into a place the client did not ask for cannot be sent: all
    // pending moves become damage (sources are not checked).
    const int32_t moveCount = pendingMoves.validCount();
    for (int32_t i = 0; i < moveCount; ++i) {
        const Rect dest = pendingMoves.moves[i].destination();
        if (dest.left < requestedArea.left || dest.top < requestedArea.top ||
            dest.right > requestedArea.right || dest.bottom > requestedArea.bottom) {
            pendingMoves.spillInto(pendingRegion);
            pendingMoves = ScreenMoves{};
            break;
        }
    }

    thread_local Region work;
    work.rects.clear();
    work.wastePercent = mergeWastePercent;
    work.mergeAt = Region::KMergeAtStart;
    for (const Rect& r : pendingRegion.rects) {
        const Rect clipped = intersect(r, requestedArea);
        if (!clipped.isEmpty()) work.rects.push_back(clipped);
    }
    if (work.rects.empty()) return;

    const bool log = damageLogOn();
    const size_t inRects = work.rects.size();
    const int64_t inPx = log ? sumArea(work.rects) : 0;

    if (work.rects.size() >= 2) {
        work.mergePass(true);
        work.mergePass(false);
    }
    if (work.rects.size() > KMaxUpdateRects) capRects(work.rects);

    if (log) {
        const int64_t outPx = sumArea(work.rects);
        const int64_t pct = inPx != 0 ? (outPx - inPx) * 100 / inPx : 0;
        logErr(std::string(KMergeTag) + "in rects=" + std::to_string(inRects) +
               " px=" + std::to_string(inPx) + " -> out rects=" + std::to_string(work.rects.size()) +
               " px=" + std::to_string(outPx) + " (+" + std::to_string(pct) + "%)");
    }
    out.insert(out.end(), work.rects.begin(), work.rects.end());
}

}  // namespace Tavro
