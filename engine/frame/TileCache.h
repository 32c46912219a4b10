#pragma once
// The named tiles a client holds: every tile the session sent under a tile
// id, keyed by a 64-bit content hash and confirmed by a full pixel
// comparison, so that the same pixels can be sent again by id alone. The
// id on the wire is a serial number the cache hands out, never the hash.
//
// The client keeps the same 128 tiles in the same use order: it inserts a
// new tile at the front (dropping its least recently used one when full)
// and moves a tile it is told to draw again to the front, in wire order.
// lookupOrAdd runs in piece order, which is the wire order, so both sides
// evict the same tile.
//
// Thread: the owning session's thread only.

#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

namespace Tavro {

class Image;

class TileCache {
public:
    // Tiles one session keeps.
    static constexpr size_t KMaxEntries = 128;

    struct Entry {
        uint64_t id = 0;    // the tile id sent to the client
        uint64_t hash = 0;  // content hash of pixels, width, height and quality
        int32_t width = 0;
        int32_t height = 0;
        int32_t quality = 0;          // JPEG quality the tile was encoded at
        std::vector<uint8_t> pixels;  // height rows of width x bytes per pixel, contiguous
    };

    // The result of one lookup: the tile id (0 for a piece without area) and
    // whether the client already holds these pixels under it.
    struct Lookup {
        uint64_t id = 0;
        bool held = false;
    };

    TileCache();
    TileCache(const TileCache&) = delete;
    TileCache& operator=(const TileCache&) = delete;

    // Finds the tile holding exactly the pixels of piece in source (same
    // size, same quality, same bytes) and moves it to the front, or makes a
    // new tile of them at the front with the next id, reusing the least
    // recently used entry once KMaxEntries are held. A piece without area,
    // or one that does not lie inside source's pixels, gets id 0, not held,
    // and leaves the cache unchanged. No allocation once the cache is full
    // and the tile sizes repeat.
    Lookup lookupOrAdd(const Rect& piece, const Image& source, int32_t quality);

    // Forgets every tile; ids keep counting from nextId.
    void clear();

    // The content hash of a width x height block whose first row starts at
    // rows, each row bytesPerRow apart and width x bytesPerPixel long. The
    // block's position does not enter it.
    static uint64_t contentHash(const uint8_t* rows, size_t bytesPerRow, int32_t width, int32_t height,
                                int32_t bytesPerPixel, int32_t quality);

    size_t size() const { return entries.size(); }

    std::list<Entry> entries;  // most recently used first; at most KMaxEntries
    // Every entry under its hash, in the order they were added.
    std::unordered_map<uint64_t, std::vector<std::list<Entry>::iterator>> byHash;
    uint64_t nextId = 1;  // id of the next new tile; never reset

private:
    // Removes position from the list kept under hash; returns the map node
    // when that list became empty, so the caller can reuse it.
    decltype(byHash)::node_type unlist(uint64_t hash, std::list<Entry>::iterator position);

    decltype(byHash)::node_type mSpareNode;  // a removed hash's node, reused for the next new hash
};

}  // namespace Tavro
