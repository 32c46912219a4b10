/*
 * Counts colours through a small chained hash table whose nodes point to their place in an array
 * sorted by count. Nodes stay put while entries move, so every move must also update the node's
 * index. An overflow latches the palette as unusable until it is cleared.
 */
#include "engine/frame/TightPalette.h"

#include <algorithm>
#include <iterator>

namespace Tavro {

TightPalette::TightPalette(int32_t capacity) {
    setCapacity(capacity);
}

void TightPalette::setCapacity(int32_t capacity) {
    mCapacity = std::clamp(capacity, int32_t(0), KMaxColours);
    clear();
}

void TightPalette::clear() {
    mNumColours = 0;
    mNodesUsed = 0;
    mOverflowed = false;
    std::fill(std::begin(mBuckets), std::end(mBuckets), nullptr);
}

int32_t TightPalette::indexOf(uint32_t colour) const {
    // Needed because an overflow leaves the old chains in place.
    if (mOverflowed) return -1;
    for (const Node* node = mBuckets[bucketOf(colour)]; node; node = node->next) {
        if (node->colour == colour) return node->index;
    }
    return -1;
}

// Counts 5, 3, 3, 4 with from 3 become 5, 4, 3, 3; the strict comparison leaves equal counts in
// their order.
void TightPalette::raise(int32_t from) {
    const Entry moving = mEntries[from];
    int32_t to = from;
    while (to > 0 && mEntries[to - 1].count < moving.count) {
        mEntries[to] = mEntries[to - 1];
        mEntries[to].node->index = to;
        --to;
    }
    mEntries[to] = moving;
    moving.node->index = to;
}

int32_t TightPalette::insert(uint32_t colour, int32_t count) {
    if (mOverflowed) return 0;

    Node** link = &mBuckets[bucketOf(colour)];
    for (Node* node = *link; node; node = node->next) {
        if (node->colour == colour) {
            mEntries[node->index].count += count;
            raise(node->index);
            return mNumColours;
        }
        link = &node->next;
    }

    // Checked after the search, so a full palette still counts colours it already holds.
    if (mNumColours >= mCapacity || mNodesUsed >= KMaxColours) {
        mNumColours = 0;
        mOverflowed = true;
        return 0;
    }

    // Appended at the end of its chain; placed below every entry whose count
    // is at least `count`.
    Node* node = &mNodes[mNodesUsed++];
    node->next = nullptr;
    node->colour = colour;
    *link = node;
    mEntries[mNumColours] = Entry{node, count};
    node->index = mNumColours;
    raise(mNumColours);
    return ++mNumColours;
}

}  // namespace Tavro
