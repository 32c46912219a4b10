#pragma once
// The damage region: a list of screen rectangles that changed. A plain value
// used by one thread at a time; the frame bus hands copies across threads
// under its own lock.
//
// The list may overlap itself. It keeps itself short by merging neighbouring
// rectangles (at most 4 pixels apart on both axes) once it has grown to
// mergeAt entries, accepting a bounded amount of extra area per merge, so the
// pixels covered can only grow through a merge, never shrink.

#include "engine/frame/Rect.h"

#include <cstdint>
#include <vector>

namespace Tavro {

class Region {
public:
    // Merge threshold at construction and after a merge that leaves 100
    // rectangles or fewer.
    static constexpr uint64_t KMergeAtStart = 200;
    // Extra area a merge may add, in percent of the two merged areas.
    static constexpr int32_t KWastePercentStart = 35;
    // Rectangles this many pixels apart (or closer) on both axes are neighbours.
    static constexpr int32_t KNeighbourGap = 4;

    // Fields in this order; copies keep all four.
    std::vector<Rect> rects;  // never empty ones when added through addRect
    int32_t wastePercent = KWastePercentStart;
    uint64_t mergeAt = KMergeAtStart;  // a merge runs once rects.size() >= mergeAt
    std::vector<uint8_t> alive;        // mergePass work flags, kept to reuse the memory

    // Ignores an empty rectangle; otherwise appends it and runs the merge check.
    void addRect(const Rect& rect);

    // Appends every rectangle of other, in its order and unchanged, then runs
    // the merge check once. Joining a region into itself doubles its list.
    void join(const Region& other);

    // One merge pass: sorts by (top, left) when byRows, else by (left, top),
    // then grows each rectangle over its later neighbours whenever the union
    // adds less than wastePercent percent of the two areas, and compacts.
    void mergePass(bool byRows);

    // A new region (initial settings) holding the parts of this region's
    // rectangles that no rectangle of other covers, added piece by piece with
    // the addRect rules.
    Region uncoveredBy(const Region& other) const;

    // Appends to out the parts of a that b does not cover: at most four
    // non-overlapping rectangles, in the order band above, band below, left
    // part, right part. When they do not overlap, a itself is appended.
    static void subtract(const Rect& a, const Rect& b, std::vector<Rect>& out);

    // Replaces the list by non-overlapping rectangles covering the same pixels.
    // Earlier rectangles keep their shape; later ones are cut around them.
    // Reuses per-thread scratch lists, so a steady caller allocates nothing.
    static void makeDisjoint(std::vector<Rect>& list);

private:
    // Runs both merge passes when the list has reached mergeAt, then resets
    // mergeAt from the count left.
    void mergeCheck();
};

}  // namespace Tavro
