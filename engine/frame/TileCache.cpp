// The session's named-tile cache: content hash, lookup with pixel
// confirmation, least-recently-used reuse of entries. Session thread only.
#include "engine/frame/TileCache.h"

#include "engine/frame/Image.h"

#include <bit>
#include <cstring>

namespace Tavro {
namespace {

// The hash multiplies by the 64-bit FNV prime but starts from its own value.
constexpr uint64_t KPrime = 0x100000001B3ull;
constexpr uint64_t KStart = 0x14650FB0739D0383ull;
// Lanes 2 and 3 are weighted with these powers when contentHash folds the lanes, so that equal
// lane values do not cancel under the xor.
constexpr uint64_t KPrime2 = 0x366000002E329ull;
constexpr uint64_t KPrime3 = 0x8A97B0004E7FEABull;
static_assert(KPrime * KPrime == KPrime2, "P^2 modulo 2^64");
static_assert(KPrime2 * KPrime == KPrime3, "P^3 modulo 2^64");

// Bytes the four lanes take per step.
constexpr size_t KBlockBytes = 32;

// Copying through memcpy allows any alignment of p, and the swap gives the same hash on hosts of
// either byte order.
uint64_t loadLittle64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return v;
}

}  // namespace

TileCache::TileCache() {
    // Each listed hash belongs to at least one entry, so the map never needs more than KMaxEntries
    // keys and does not rehash after this reserve.
    byHash.max_load_factor(1.0f);
    byHash.reserve(KMaxEntries);
}

uint64_t TileCache::contentHash(const uint8_t* rows, size_t bytesPerRow, int32_t width, int32_t height,
                                int32_t bytesPerPixel, int32_t quality) {
    const uint64_t w = uint64_t(int64_t(width));
    const uint64_t h = uint64_t(int64_t(height));
    const uint64_t q = uint64_t(int64_t(quality));
    uint64_t lane[4] = {KStart, w ^ KStart, h ^ KStart, q ^ KStart};
    // Negative sizes are clamped before the conversion to size_t, which would turn them into huge
    // counts. bytesPerPixel enters the hash only through this row length.
    const size_t rowBytes = size_t(width > 0 ? width : 0) * size_t(bytesPerPixel > 0 ? bytesPerPixel : 0);
    for (int32_t y = 0; y < height; ++y) {
        const uint8_t* row = rows + size_t(y) * bytesPerRow;
        size_t j = 0;
        // Only rowBytes of each row are read, so padding up to bytesPerRow does not matter. A
        // 100-byte row takes three blocks for bytes 0 to 95, and bytes 96 to 99 then go to lanes 0
        // to 3.
        for (; rowBytes - j >= KBlockBytes; j += KBlockBytes) {
            lane[0] = (lane[0] ^ loadLittle64(row + j)) * KPrime;
            lane[1] = (lane[1] ^ loadLittle64(row + j + 8)) * KPrime;
            lane[2] = (lane[2] ^ loadLittle64(row + j + 16)) * KPrime;
            lane[3] = (lane[3] ^ loadLittle64(row + j + 24)) * KPrime;
        }
        // The tail byte at row offset j goes to lane j mod 4.
        for (; j < rowBytes; ++j)
            lane[j & 3] = (lane[j & 3] ^ row[j]) * KPrime;
    }
    uint64_t hash = lane[0] ^ (lane[1] * KPrime) ^ (lane[2] * KPrime2) ^ (lane[3] * KPrime3);
    hash = (hash ^ w) * KPrime;
    hash = (hash ^ h) * KPrime;
    hash = (hash ^ q) * KPrime;
    return hash;
}

TileCache::Lookup TileCache::lookupOrAdd(const Rect& piece, const Image& source, int32_t quality) {
    const int32_t width = piece.width();
    const int32_t height = piece.height();
    if (width <= 0 || height <= 0) return Lookup{};
    const int32_t bpp = source.bytesPerPixel();
    if (bpp <= 0 || !source.hasPixels() || piece.left < 0 || piece.top < 0 ||
        piece.right > source.size.width || piece.bottom > source.size.height) {
        return Lookup{};
    }
    if (!source.borrowed && source.buffer.size() < source.byteCount()) return Lookup{};

    const size_t stride = source.stride();
    const size_t rowBytes = size_t(width) * size_t(bpp);
    const uint8_t* first = source.pixel(piece.left, piece.top);
    const uint64_t hash = contentHash(first, stride, width, height, bpp, quality);

    // Hits: the same size and quality and every row byte for byte equal.
    const auto listed = byHash.find(hash);
    if (listed != byHash.end()) {
        for (const std::list<Entry>::iterator& position : listed->second) {
            const Entry& entry = *position;
            // The stored byte count must match too: it keeps memcmp inside entry.pixels and
            // separates tiles with different bytes per pixel.
            if (entry.width != width || entry.height != height || entry.quality != quality ||
                entry.pixels.size() != rowBytes * size_t(height)) {
                continue;
            }
            bool same = true;
            for (int32_t y = 0; y < height && same; ++y)
                same = std::memcmp(entry.pixels.data() + rowBytes * size_t(y), first + stride * size_t(y),
                                   rowBytes) == 0;
            if (!same) continue;
            // splice relinks the node without invalidating iterators, so the ones held in byHash
            // stay valid.
            entries.splice(entries.begin(), entries, position);
            return Lookup{entry.id, true};
        }
    }

    // Miss: a fresh entry while there is room, else the least recently used
    // one, taken off the list of its old hash.
    if (entries.size() < KMaxEntries) {
        entries.emplace_front();
    } else {
        const std::list<Entry>::iterator last = std::prev(entries.end());
        // The old hash is needed to find the list, so this must run before entry.hash is
        // overwritten below. While other entries remain under the old hash, no node comes back and
        // an earlier spare is kept.
        auto node = unlist(last->hash, last);
        if (!node.empty()) mSpareNode = std::move(node);
        entries.splice(entries.begin(), entries, last);
    }

    Entry& entry = entries.front();
    entry.id = nextId++;
    entry.hash = hash;
    entry.width = width;
    entry.height = height;
    entry.quality = quality;
    // A reused entry keeps its vector's capacity, so a tile that fits in it allocates nothing.
    entry.pixels.resize(rowBytes * size_t(height));
    for (int32_t y = 0; y < height; ++y)
        std::memcpy(entry.pixels.data() + rowBytes * size_t(y), first + stride * size_t(y), rowBytes);

    // Looked up again because unlist may have extracted the very node that listed points to, when
    // the evicted entry was the last one under the same hash.
    const auto found = byHash.find(hash);
    if (found != byHash.end()) {
        found->second.push_back(entries.begin());
    } else if (!mSpareNode.empty()) {
        // A key can be changed only while its node is outside the map.
        mSpareNode.key() = hash;
        mSpareNode.mapped().clear();
        mSpareNode.mapped().push_back(entries.begin());
        byHash.insert(std::move(mSpareNode));
        mSpareNode = {};
    } else {
        byHash[hash].push_back(entries.begin());
    }
    return Lookup{entry.id, false};
}

void TileCache::clear() {
    // The map holds iterators into entries, so the two are emptied together.
    byHash.clear();
    entries.clear();
    mSpareNode = {};
}

decltype(TileCache::byHash)::node_type TileCache::unlist(uint64_t hash, std::list<Entry>::iterator position) {
    const auto listed = byHash.find(hash);
    if (listed == byHash.end()) return {};
    std::vector<std::list<Entry>::iterator>& positions = listed->second;
    // Entries are matched by iterator, not by content, since several may share one hash.
    for (size_t i = 0; i < positions.size(); ++i) {
        if (positions[i] != position) continue;
        positions.erase(positions.begin() + long(i));
        break;
    }
    if (!positions.empty()) return {};
    // extract detaches the node without freeing it, which lets the next new hash reuse its memory.
    return byHash.extract(listed);
}

}  // namespace Tavro
