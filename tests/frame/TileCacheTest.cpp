// The named-tile cache: the content hash over 32-byte blocks and byte tails,
// hits confirmed pixel by pixel, and least-recently-used reuse that a client
// keeping its own 128 tiles in wire order can mirror exactly.
#include "engine/frame/Image.h"
#include "engine/frame/TileCache.h"
#include "tests/frame/AllocationCounter.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <random>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// One byte per pixel allows a row of 30 bytes, which ends before a first 32-byte block is full;
// rows at 4 bytes per pixel could not have that length.
constexpr Format KGrey8{8, 8, 0, 1, 255, 0, 0, 0, 0, 0, {}};
constexpr Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};

// The hash written out the long way: each 64-bit word assembled byte by
// byte, every step spelt out with the constants powered by repeated
// multiplication.
uint64_t referenceHash(const Image& image, const Rect& piece, int32_t quality) {
    const uint64_t p = 0x100000001B3ull;
    const uint64_t v = 0x14650FB0739D0383ull;
    const uint64_t w = uint64_t(int64_t(piece.width())), h = uint64_t(int64_t(piece.height()));
    // Going through int64_t extends the sign, so quality -1 enters as 64 one bits instead of 32.
    const uint64_t q = uint64_t(int64_t(quality));
    uint64_t lanes[4] = {v, w ^ v, h ^ v, q ^ v};
    const size_t rowBytes = size_t(piece.width()) * size_t(image.bytesPerPixel());
    for (int32_t y = piece.top; y < piece.bottom; ++y) {
        // Blocks start anew at each row, at j = 0, and bytes of the image outside the piece do not
        // enter.
        const uint8_t* row = image.pixel(piece.left, y);
        size_t j = 0;
        // j never passes rowBytes, so the unsigned difference cannot wrap. A row of 100 bytes
        // takes blocks at 0, 32 and 64 and leaves bytes 96 to 99 for lanes 0 to 3.
        while (rowBytes - j >= 32) {
            for (int k = 0; k < 4; ++k) {
                uint64_t word = 0;
                // Starting from byte 7 leaves byte 0 in the lowest place, so the word is
                // little-endian on any machine.
                for (int b = 7; b >= 0; --b)
                    word = (word << 8) | row[j + size_t(8 * k + b)];
                lanes[k] = (lanes[k] ^ word) * p;
            }
            j += 32;
        }
        for (; j < rowBytes; ++j)
            lanes[j % 4] = (lanes[j % 4] ^ row[j]) * p;
    }
    // The different powers tie each lane to its place; with a plain XOR, two lanes could swap
    // values without changing the hash.
    uint64_t hash = lanes[0] ^ (lanes[1] * p) ^ (lanes[2] * (p * p)) ^ (lanes[3] * (p * p * p));
    hash = (hash ^ w) * p;
    hash = (hash ^ h) * p;
    return (hash ^ q) * p;
}

void fillNoise(Image& image, Size size, const Format& format, uint32_t seed) {
    image.setProperties(size, format);
    std::mt19937 rng(seed);
    for (uint8_t& b : image.buffer)
        b = uint8_t(rng());
}

void fillSolid(Image& image, Size size, uint8_t value) {
    image.setProperties(size, KCaptureFormat);
    std::fill(image.buffer.begin(), image.buffer.end(), value);
}

// ---- the content hash -----------------------------------------------------------

struct HashCase {
    const char* name;
    Format format;
    Rect piece;  // inside a 40 x 6 image
};

// Rows of 30 bytes (all tail), 32 (one block), 100 (three blocks and a
// 4-byte tail), and a piece away from the image's origin.
const HashCase KHashCases[] = {
    {"Rows30BytesTailOnly", KGrey8, Rect{0, 0, 3, 30}},
    {"Rows32BytesOneBlock", KCaptureFormat, Rect{0, 0, 2, 8}},
    {"Rows100BytesThreeBlocksAndTail", KCaptureFormat, Rect{0, 0, 4, 25}},
    {"Rows34BytesOffsetPiece", KRgb565, Rect{2, 5, 6, 22}},
    {"OnePixel", KCaptureFormat, Rect{5, 39, 6, 40}},
};

class ContentHash : public ::testing::TestWithParam<HashCase> {};

TEST_P(ContentHash, MatchesTheLongWayAndSeesEveryByte) {
    const HashCase& c = GetParam();
    Image image;
    fillNoise(image, Size{40, 6}, c.format, 7);
    const int32_t bpp = image.bytesPerPixel();
    auto hashOf = [&](int32_t quality) {
        return TileCache::contentHash(image.pixel(c.piece.left, c.piece.top), image.stride(), c.piece.width(),
                                      c.piece.height(), bpp, quality);
    };
    EXPECT_EQ(hashOf(80), referenceHash(image, c.piece, 80));
    EXPECT_EQ(hashOf(-1), referenceHash(image, c.piece, -1));
    EXPECT_NE(hashOf(80), hashOf(79));

    // The first byte, the last of the first row (inside a block or the tail)
    // and the last byte of the piece each change the hash.
    const size_t rowBytes = size_t(c.piece.width()) * size_t(bpp);
    uint8_t* firstRow = image.pixel(c.piece.left, c.piece.top);
    uint8_t* lastByte = image.pixel(c.piece.left, c.piece.bottom - 1) + rowBytes - 1;
    // Each flip is undone at the end of its round, so the next one starts from the original
    // pixels. In OnePixel the second and third pointers are the same byte, which the undo makes
    // harmless.
    for (uint8_t* byte : {firstRow, firstRow + rowBytes - 1, lastByte}) {
        const uint64_t before = hashOf(80);
        *byte ^= 0x01;
        EXPECT_NE(hashOf(80), before);
        EXPECT_EQ(hashOf(80), referenceHash(image, c.piece, 80));
        *byte ^= 0x01;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, ContentHash, ::testing::ValuesIn(KHashCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ContentHash, SizeEntersTheHashEvenForEqualBytes) {
    Image solid;
    fillSolid(solid, Size{64, 64}, 0x5A);
    // Both pieces are 8192 equal bytes in whole blocks, so each lane takes in the same word 256
    // times either way; only the width and height mixed into the hash can tell 64 x 32 from 32 x
    // 64.
    const uint64_t wide = TileCache::contentHash(solid.data(), solid.stride(), 64, 32, 4, 75);
    const uint64_t tall = TileCache::contentHash(solid.data(), solid.stride(), 32, 64, 4, 75);
    EXPECT_NE(wide, tall);
}

// ---- lookups ---------------------------------------------------------------------

TEST(TileCacheLookup, SamePixelsAnywhereAreHeldUnderOneId) {
    Image image;
    fillNoise(image, Size{100, 40}, KCaptureFormat, 11);
    image.copyFrom(&image, 0, 0, Rect{20, 60, 36, 76});  // the 16 x 16 block at (0,0) again at (60,20)
    TileCache cache;

    const TileCache::Lookup first = cache.lookupOrAdd(Rect{0, 0, 16, 16}, image, 75);
    EXPECT_EQ(first.id, 1u);
    EXPECT_FALSE(first.held);
    const TileCache::Lookup again = cache.lookupOrAdd(Rect{20, 60, 36, 76}, image, 75);
    EXPECT_EQ(again.id, 1u);
    EXPECT_TRUE(again.held);
    const TileCache::Lookup other = cache.lookupOrAdd(Rect{0, 16, 16, 32}, image, 75);
    EXPECT_EQ(other.id, 2u);
    EXPECT_FALSE(other.held);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.nextId, 3u);
}

struct MissCase {
    const char* name;
    Rect second;
    int32_t secondQuality;
};

// One colour everywhere: only the size or the quality tells the tiles apart.
const MissCase KMissCases[] = {
    {"SamePixelsOtherShape", Rect{0, 0, 64, 32}, 90},
    {"SamePixelsLowerQuality", Rect{0, 0, 32, 64}, 60},
    {"SamePixelsHigherQuality", Rect{0, 0, 32, 64}, 95},
};

class TileCacheMiss : public ::testing::TestWithParam<MissCase> {};

TEST_P(TileCacheMiss, IsANewTileAndTheOldOneStays) {
    const MissCase& c = GetParam();
    Image solid;
    fillSolid(solid, Size{64, 64}, 0x33);
    TileCache cache;
    const Rect wide{0, 0, 32, 64};  // 64 x 32
    ASSERT_FALSE(cache.lookupOrAdd(wide, solid, 90).held);
    // Even a copy held at a higher quality does not answer a request for a lower one: the quality
    // must match exactly.
    const TileCache::Lookup second = cache.lookupOrAdd(c.second, solid, c.secondQuality);
    EXPECT_FALSE(second.held);
    EXPECT_EQ(second.id, 2u);
    const TileCache::Lookup first = cache.lookupOrAdd(wide, solid, 90);
    EXPECT_TRUE(first.held);
    EXPECT_EQ(first.id, 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TileCacheMiss, ::testing::ValuesIn(KMissCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TileCacheLookup, EqualHashWithOtherPixelsIsASeparateEntryUnderTheSameHash) {
    Image image;
    fillNoise(image, Size{8, 8}, KCaptureFormat, 12);
    TileCache cache;
    const Rect piece{0, 0, 8, 8};
    const TileCache::Lookup first = cache.lookupOrAdd(piece, image, 75);
    // The stored copy no longer matches: a hash hit must not be trusted.
    cache.entries.front().pixels[5] ^= 0xFF;
    // The hash is computed from the image and leads to the altered entry, whose pixels then fail
    // the comparison, so the piece is added again with its own id.
    const TileCache::Lookup second = cache.lookupOrAdd(piece, image, 75);
    EXPECT_FALSE(second.held);
    EXPECT_NE(second.id, first.id);
    const uint64_t hash = cache.entries.front().hash;
    ASSERT_EQ(cache.byHash.count(hash), 1u);
    EXPECT_EQ(cache.byHash.at(hash).size(), 2u);
    // Only the second copy still matches, so the search must find it among the two candidates and
    // not give up at a mismatch.
    EXPECT_TRUE(cache.lookupOrAdd(piece, image, 75).held);
}

TEST(TileCacheLookup, PieceWithoutAreaOrOutsideTheImageGetsIdZeroAndChangesNothing) {
    Image image;
    fillNoise(image, Size{10, 10}, KCaptureFormat, 13);
    TileCache cache;
    // With Rect as top, left, bottom, right, these are a piece without rows, one without columns,
    // then one past the bottom, one above the top and one past the right edge of the 10 x 10
    // image.
    for (const Rect& piece :
         {Rect{2, 2, 2, 6}, Rect{2, 6, 8, 6}, Rect{0, 0, 11, 4}, Rect{-1, 0, 3, 3}, Rect{0, 8, 4, 12}}) {
        const TileCache::Lookup result = cache.lookupOrAdd(piece, image, 75);
        EXPECT_EQ(result.id, 0u);
        EXPECT_FALSE(result.held);
    }
    Image empty;
    EXPECT_EQ(cache.lookupOrAdd(Rect{0, 0, 1, 1}, empty, 75).id, 0u);
    EXPECT_EQ(cache.size(), 0u);
    // Counting starts at 1, so id 0 can stand for no tile; refused pieces use up no number.
    EXPECT_EQ(cache.nextId, 1u);
}

TEST(TileCacheLookup, ClearForgetsTilesButIdsKeepCounting) {
    Image image;
    fillNoise(image, Size{32, 8}, KCaptureFormat, 14);
    TileCache cache;
    ASSERT_FALSE(cache.lookupOrAdd(Rect{0, 0, 8, 16}, image, 75).held);
    ASSERT_FALSE(cache.lookupOrAdd(Rect{0, 16, 8, 32}, image, 75).held);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_TRUE(cache.byHash.empty());
    const TileCache::Lookup after = cache.lookupOrAdd(Rect{0, 0, 8, 16}, image, 75);
    EXPECT_FALSE(after.held);
    // Ids 1 and 2 went to the tiles added before clear(). The same pixels now get 3, so an id that
    // a client may still remember is not given out again.
    EXPECT_EQ(after.id, 3u);
}

// ---- eviction ----------------------------------------------------------------------

// Tile number k: a 4 x 4 tile whose first pixel spells k.
class Tiles {
public:
    explicit Tiles(int count) {
        mImage.setProperties(Size{4 * count, 4}, KCaptureFormat);
        // k is copied over the 4 bytes of the tile's first pixel, which makes the tiles differ
        // from each other.
        for (int k = 0; k < count; ++k)
            std::memcpy(mImage.pixel(4 * k, 0), &k, sizeof(k));
    }
    Rect tile(int k) const { return Rect{0, 4 * k, 4, 4 * k + 4}; }
    const Image& image() const { return mImage; }

private:
    Image mImage;
};

TEST(TileCacheEviction, The129thTileTakesTheLeastRecentlyUsedEntryWithANewId) {
    const Tiles tiles(130);
    TileCache cache;
    for (int k = 0; k < 128; ++k)
        ASSERT_EQ(cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75).id, uint64_t(k + 1));
    EXPECT_EQ(cache.size(), 128u);

    const TileCache::Lookup fresh = cache.lookupOrAdd(tiles.tile(128), tiles.image(), 75);
    EXPECT_FALSE(fresh.held);
    EXPECT_EQ(fresh.id, 129u);
    EXPECT_EQ(cache.size(), 128u);
    EXPECT_EQ(cache.byHash.size(), 128u) << "the evicted tile's hash is gone";

    // Tile 0 was the least recently used: its id 1 is never sent again.
    const TileCache::Lookup back = cache.lookupOrAdd(tiles.tile(0), tiles.image(), 75);
    EXPECT_FALSE(back.held);
    EXPECT_EQ(back.id, 130u);
    // The order of these checks matters. Tile 128 pushed out tile 0, whose return pushed out tile
    // 1, leaving tile 2 last in line. Looking up tile 1 first would be a miss that evicts tile 2.
    EXPECT_TRUE(cache.lookupOrAdd(tiles.tile(2), tiles.image(), 75).held);
    EXPECT_FALSE(cache.lookupOrAdd(tiles.tile(1), tiles.image(), 75).held)
        << "tile 1 went for tile 0's return";
}

TEST(TileCacheEviction, AHeldTileMovesToTheFrontAndSurvives127NewTiles) {
    const Tiles tiles(256);
    TileCache cache;
    for (int k = 0; k < 128; ++k)
        cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75);
    ASSERT_TRUE(cache.lookupOrAdd(tiles.tile(0), tiles.image(), 75).held);
    EXPECT_EQ(cache.entries.front().id, 1u);
    // Tiles 128 to 254 are 127 new ones and push out tiles 1 to 127. Tile 0 is then the last in
    // line, and one more new tile would evict it.
    for (int k = 128; k < 255; ++k)
        ASSERT_FALSE(cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75).held);
    const TileCache::Lookup survivor = cache.lookupOrAdd(tiles.tile(0), tiles.image(), 75);
    EXPECT_TRUE(survivor.held);
    EXPECT_EQ(survivor.id, 1u);
    EXPECT_FALSE(cache.lookupOrAdd(tiles.tile(1), tiles.image(), 75).held);
}

// The client's side: 128 tiles in use order, a new tile in front (dropping
// the last when full), a drawn tile moved to the front.
class ClientTiles {
public:
    // Applies one tile of the wire; false when the server named a tile the
    // client no longer holds or reused an id.
    bool apply(const TileCache::Lookup& name, int content, std::string* why) {
        // Both branches need the search: a held tile must be present, a new id must not be. Ids
        // the client has already dropped are not seen here.
        auto it = std::find_if(mTiles.begin(), mTiles.end(), [&](const Held& h) { return h.id == name.id; });
        if (name.held) {
            if (it == mTiles.end()) return fail(why, "held id " + std::to_string(name.id) + " was evicted");
            if (it->content != content)
                return fail(why, "held id " + std::to_string(name.id) + " shows other pixels");
            mTiles.splice(mTiles.begin(), mTiles, it);
            return true;
        }
        if (it != mTiles.end()) return fail(why, "new id " + std::to_string(name.id) + " reused");
        mTiles.push_front(Held{name.id, content});
        // The limit is checked after the insertion, so the list reaches 129 for a moment and then
        // loses its least recently used tile; the new one at the front is never the one dropped.
        if (mTiles.size() > TileCache::KMaxEntries) mTiles.pop_back();
        return true;
    }
    bool holds(int content) const {
        return std::any_of(mTiles.begin(), mTiles.end(), [&](const Held& h) { return h.content == content; });
    }

private:
    struct Held {
        uint64_t id;
        int content;
    };
    static bool fail(std::string* why, const std::string& text) {
        *why = text;
        return false;
    }
    std::list<Held> mTiles;
};

TEST(TileCacheEviction, AClientKeepingTheSameOrderHoldsEveryTileNamedHeld) {
    const Tiles tiles(300);
    TileCache cache;
    ClientTiles client;
    std::mt19937 rng(15);
    // Skewed choice: recent-ish tiles come back often, others now and then.
    std::geometric_distribution<int> pick(0.01);
    int heldCount = 0;
    for (int step = 0; step < 5000; ++step) {
        // The distribution has a mean of 99 and no upper end, so min() folds the tail onto tile
        // 299. With 300 tiles for 128 places, evictions keep happening.
        const int content = std::min(pick(rng), 299);
        // Asked before apply(), which would add the tile and make the answer true each time.
        const bool clientHadIt = client.holds(content);
        const TileCache::Lookup name = cache.lookupOrAdd(tiles.tile(content), tiles.image(), 75);
        std::string why;
        ASSERT_TRUE(client.apply(name, content, &why)) << "step " << step << ": " << why;
        // apply() catches a tile wrongly named held; this comparison catches the opposite, a tile
        // sent as new while the client still has it.
        EXPECT_EQ(name.held, clientHadIt)
            << "step " << step << ": the server must reuse every tile the client holds";
        heldCount += name.held ? 1 : 0;
    }
    EXPECT_GT(heldCount, 1000);
    EXPECT_LT(heldCount, 5000);
}

TEST(TileCacheEviction, FullCacheWithRepeatingSizesAllocatesNothing) {
    const Tiles tiles(400);
    TileCache cache;
    // The first 128 tiles fill the cache and the other 72 already evict, so counting starts with
    // the cache full and the reuse of entries under way.
    for (int k = 0; k < 200; ++k)
        cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75);
    startCountingAllocations();
    for (int k = 200; k < 400; ++k)
        cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75);
    // Tiles 300 to 399 are among the last 128 used, so these are hits, while the loop before had
    // only misses. Both paths are counted.
    for (int k = 300; k < 400; ++k)
        cache.lookupOrAdd(tiles.tile(k), tiles.image(), 75);
    EXPECT_EQ(stopCountingAllocations(), 0);
}

}  // namespace
}  // namespace Tavro
