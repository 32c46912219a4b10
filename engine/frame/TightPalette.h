#pragma once
// A small colour palette that counts how often each colour was inserted and
// keeps its entries ordered by that count, highest first. The tile encoders
// (Hextile, ZlibHex, ZRLE) build one per tile: an entry's index is the
// colour's position in that order, so the most used colour is entry 0.
//
// Fixed storage (about 10 KiB), no allocation: a palette lives in the caller's
// own storage and is cleared, never rebuilt, between tiles.
//
// Thread: whichever thread owns the palette; it takes no locks.

#include <cstdint>

namespace Tavro {

class TightPalette {
public:
    // Most colours any palette holds; capacities are clamped to this.
    static constexpr int32_t KMaxColours = 256;

    // An empty palette holding at most `capacity` colours (0..256).
    explicit TightPalette(int32_t capacity = KMaxColours);
    TightPalette(const TightPalette&) = delete;
    TightPalette& operator=(const TightPalette&) = delete;

    // Changes the capacity (clamped to 0..256) and clears the palette.
    void setCapacity(int32_t capacity);
    int32_t capacity() const { return mCapacity; }

    // Empties the palette: no colours, every hash bucket empty, capacity kept.
    // Also makes a palette usable again after an overflow.
    void clear();

    // Adds `count` to the colour's count, inserting it when new, and keeps the
    // entries ordered by count (highest first; among equal counts the colour
    // that reached the count first stays ahead). Returns the number of
    // colours afterwards. A new colour that does not fit (capacity reached)
    // empties the palette and returns 0; the palette then stays unusable and
    // every later insert returns 0 until clear().
    int32_t insert(uint32_t colour, int32_t count);

    // Colours held; 0 after an overflow.
    int32_t numColours() const { return mNumColours; }
    // Colour and count of entry i (0 <= i < numColours()), in count order.
    uint32_t colour(int32_t i) const { return mEntries[i].node->colour; }
    int32_t count(int32_t i) const { return mEntries[i].count; }
    // Entry index of the colour, or -1 when the palette does not hold it.
    int32_t indexOf(uint32_t colour) const;

private:
    struct Node {
        Node* next;     // next node of the same hash bucket
        int32_t index;  // entry this colour occupies
        uint32_t colour;
    };
    struct Entry {
        Node* node;
        int32_t count;
    };

    // Bucket of a colour: its low byte folded with bits 13 and up.
    static uint32_t bucketOf(uint32_t colour) { return (colour ^ (colour >> 13)) & 0xFFu; }
    // Moves the entry at `from` up past entries of a strictly lower count.
    void raise(int32_t from);

    int32_t mCapacity = KMaxColours;
    int32_t mNumColours = 0;
    bool mOverflowed = false;     // an insert did not fit: unusable until clear()
    int32_t mNodesUsed = 0;       // the k-th colour since clear() uses node k
    Entry mEntries[KMaxColours];  // ordered by count, highest first
    Node* mBuckets[KMaxColours];  // chain heads, indexed by bucketOf()
    Node mNodes[KMaxColours];
};

}  // namespace Tavro
