// Named tiles through the update writer: a JPEG client that keeps tiles gets
// each piece as a new tile (22: id and body) or, when it already holds those
// pixels, by id alone (23). A client keeping its own 128 tiles in wire order
// must hold every tile it is told to draw again.
#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/input/Input.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/UpdateDecoder.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace Tavro {
namespace {

constexpr int32_t KSlot = 16;  // side of the test's tiles

// Paints content k into a 16 x 16 slot: the first pixel spells k, the rest is
// noise seeded by k.
void paintContent(Image& frame, const Rect& slot, int k) {
    // The seed depends on k alone, so painting the same k anywhere gives identical pixels, which
    // is what makes two pieces count as one tile.
    std::mt19937 rng(uint32_t(k) * 7919u + 1);
    for (int32_t y = slot.top; y < slot.bottom; ++y) {
        uint8_t* p = frame.pixel(slot.left, y);
        for (int32_t x = 0; x < slot.width(); ++x, p += 4) {
            const uint32_t v = rng();
            p[0] = uint8_t(v);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v >> 16);
            p[3] = 0;
        }
    }
    // Copies the low three bytes of k over the first pixel and leaves its fourth byte 0, so two
    // numbers below 2^24 differ even if their noise agreed. On a little-endian host k = 299
    // (0x12B) is stored as 2B 01 00.
    std::memcpy(frame.pixel(slot.left, slot.top), &k, 3);
}

// A tile-set encoder of 21 whose payloads name the pieces it was given, or
// that fails.
class TileSetJpeg final : public Encoder {
public:
    TileSetJpeg(const EncoderSetup& setup, bool fails) : Encoder(setup), mFails(fails) {}
    int getEncoding() const override { return 21; }
    // Produces nothing for a single rectangle, so payloads can come only from encodeTileSet.
    bool encodeRect(const Rect&, const Image*, std::string*) override { return false; }
    bool canEncodeTileSet() const override { return true; }
    bool usesNativeFormat() const override { return true; }
    bool encodeTileSet(const std::vector<Rect>& tiles, const Image*, std::vector<TilePayload>& payloads,
                       std::string*) override {
        // Recorded before the failure check and added to across calls, so the list shows every
        // piece handed over, in order, even when the call then fails.
        encoded.insert(encoded.end(), tiles.begin(), tiles.end());
        if (mFails) return false;
        for (const Rect& t : tiles)
            payloads.push_back(TilePayload{21, {uint8_t(t.left), uint8_t(t.top), 0xAB}});
        return true;
    }
    std::vector<Rect> encoded;

private:
    bool mFails;
};

class TileSetStore final : public EncoderStore {
public:
    TileSetStore(IBuffer* out, bool fails) : EncoderStore(out, KCaptureFormat), mFails(fails) {}
    // The cast holds because createEncoder makes no other type, whatever encoding number it is
    // given.
    TileSetJpeg* encoder() { return static_cast<TileSetJpeg*>(current); }

protected:
    std::unique_ptr<Encoder> createEncoder(int, const EncoderSetup& setup) override {
        return std::make_unique<TileSetJpeg>(setup, mFails);
    }

private:
    bool mFails;
};

// A session whose frame the test paints, with the JPEG encoder and named
// tiles, in the tablet's own mode (length-prefixed JPEG bodies) or not.
struct TileRig {
    explicit TileRig(bool vyMode, Size size = Size{256, 64}) : link(new MemoryLink) {
        // The mode, the link's byte order and the decoder below must agree, or the decoder would
        // misread the stream.
        GVyMode = vyMode;
        link->setLittleEndian(vyMode);
        session = std::make_unique<RfbProtocol>(link, nullptr, nullptr, nullptr);
        session->logTap = [this](bool isError, const std::string& line) {
            if (isError) errors.push_back(line);
        };
        session->encoderStore = std::make_unique<EncoderStore>(&link->output(), KCaptureFormat);
        session->encoderStore->setJPEGQuality(80);
        useEncodings({21, 23});
        session->frameImage.setProperties(size, KCaptureFormat);
        session->fullRefreshPending = 0;
        reader = std::make_unique<UpdateDecoder>(vyMode);
    }

    // Keeps the list, the set and the flag in step: 23 in the list is what turns named tiles on. A
    // test that replaces encoderStore calls this again, so that the encoder is chosen from the new
    // store.
    void useEncodings(const std::vector<int32_t>& encodings) {
        session->clientEncodings = encodings;
        session->clientEncodingSet = std::set<int32_t>(encodings.begin(), encodings.end());
        session->namedTiles = session->clientEncodingSet.count(23) ? 1 : 0;
        session->setEncoder();
    }

    // One update of exactly these pieces; the updates that came out.
    std::vector<DecodedUpdate> update(std::vector<Rect> pieces) {
        // The link keeps everything sent so far, so reading starts at the old end and returns only
        // what this call produced.
        const size_t from = link->sent().size();
        session->noteRequest(1, 0, 0, uint16_t(session->frameImage.size.width),
                             uint16_t(session->frameImage.size.height));
        session->sendVideo(pieces);
        std::vector<DecodedUpdate> updates;
        std::string why;
        EXPECT_TRUE(reader->readUpdates(link->sent(), from, updates, &why)) << why;
        return updates;
    }

    // Declared first, so it is built before the constructor body changes GVyMode and destroyed
    // after the session.
    testing::GlobalsGuard globals;
    MemoryLink* link;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
    std::unique_ptr<UpdateDecoder> reader;
    std::vector<std::string> errors;
};

// Looks for the start marker FF D8, after the four length bytes if there are any, and the end
// marker FF D9 in the last two bytes. The size check keeps the two from overlapping; the length
// value itself is not compared.
bool isJpeg(const std::vector<uint8_t>& body, bool lengthPrefixed) {
    const size_t at = lengthPrefixed ? 4 : 0;
    return body.size() > at + 4 && body[at] == 0xFF && body[at + 1] == 0xD8 &&
           body[body.size() - 2] == 0xFF && body.back() == 0xD9;
}

// The parameter is the rig's vyMode, which also decides whether JPEG bodies carry a length.
class NamedTiles : public ::testing::TestWithParam<bool> {};

TEST_P(NamedTiles, EqualPiecesGoAsOneNewTileThenByNameAndIdsKeepCountingAfterAClear) {
    const bool vy = GetParam();
    TileRig rig(vy);
    Image& frame = rig.session->frameImage;
    // Rect lists top, left, bottom, right, so a2 starts at x = 128 and b lies between the two
    // equal squares.
    const Rect a1{0, 0, 64, 64}, a2{0, 128, 64, 192}, b{0, 64, 64, 128};
    for (const Rect& r : {a1, a2}) {
        for (int32_t y = 0; y < 64; y += KSlot)
            for (int32_t x = 0; x < 64; x += KSlot)
                paintContent(frame, Rect{r.top + y, r.left + x, r.top + y + KSlot, r.left + x + KSlot},
                             x + y);
    }
    // 99 is none of the numbers used above (x + y gives multiples of 16 from 0 to 96), so b
    // differs from the other squares.
    paintContent(frame, b, 99);

    // b sits between the equal pieces, so a2 must be matched with an older tile, not just the one
    // sent before it.
    std::vector<DecodedUpdate> updates = rig.update({a1, b, a2});
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 3u);
    const DecodedRect& first = updates[0].rects[0];
    const DecodedRect& other = updates[0].rects[1];
    const DecodedRect& again = updates[0].rects[2];
    EXPECT_EQ(first.encoding, 22);
    EXPECT_EQ(first.tileId, 1u);
    EXPECT_TRUE(isJpeg(first.body, vy));
    EXPECT_EQ(other.encoding, 22);
    EXPECT_EQ(other.tileId, 2u);
    EXPECT_EQ(again.encoding, 23);
    EXPECT_EQ(again.tileId, 1u);
    EXPECT_EQ(again.x, 128);
    EXPECT_TRUE(again.body.empty());

    // The next update names the held pixels wherever they appear now.
    frame.copyFrom(&frame, 0, 0, Rect{0, 192, 64, 256});
    updates = rig.update({Rect{0, 192, 64, 256}});
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 1u);
    EXPECT_EQ(updates[0].rects[0].encoding, 23);
    EXPECT_EQ(updates[0].rects[0].tileId, 1u);

    // The same pixels at a lower quality are a new tile.
    rig.session->encoderStore->setJPEGQuality(40);
    updates = rig.update({a1});
    ASSERT_EQ(updates[0].rects.size(), 1u);
    EXPECT_EQ(updates[0].rects[0].encoding, 22);
    // Drawing by name uses up no id: two such rectangles went out since tile 2, yet the next new
    // tile is 3.
    EXPECT_EQ(updates[0].rects[0].tileId, 3u);

    // A retired stream epoch forgets the tiles: only new ones, ids going on.
    rig.session->tileCache.clear();
    updates = rig.update({a1, b});
    ASSERT_EQ(updates[0].rects.size(), 2u);
    EXPECT_EQ(updates[0].rects[0].encoding, 22);
    EXPECT_EQ(updates[0].rects[0].tileId, 4u);
    EXPECT_EQ(updates[0].rects[1].encoding, 22);
    EXPECT_EQ(updates[0].rects[1].tileId, 5u);
    EXPECT_TRUE(rig.errors.empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, NamedTiles, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OwnClient" : "Plain"; });

TEST(NamedTilesOff, WithoutTheClientsTileEncodingPiecesGoAsPlainJpeg) {
    TileRig rig(true);
    rig.useEncodings({21});
    paintContent(rig.session->frameImage, Rect{0, 0, 16, 16}, 1);
    // The same content twice: with named tiles on, the second piece would go as 23.
    paintContent(rig.session->frameImage, Rect{0, 16, 16, 32}, 1);
    const std::vector<DecodedUpdate> updates = rig.update({Rect{0, 0, 16, 16}, Rect{0, 16, 16, 32}});
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].count(21), 2);
    EXPECT_EQ(rig.session->tileCache.size(), 0u);
}

// The client's side of the named tiles: the tiles it holds in use order.
class ClientTileBook {
public:
    // Applies one rectangle of the wire, knowing the content painted there.
    void apply(const DecodedRect& r, int content) {
        // Both branches need this lookup: 23 requires the id to be present, 22 requires it to be
        // absent.
        auto it =
            std::find_if(mTiles.begin(), mTiles.end(), [&](const auto& t) { return t.first == r.tileId; });
        if (r.encoding == 23) {
            ASSERT_NE(it, mTiles.end()) << "told to draw tile " << r.tileId << ", which the client dropped";
            EXPECT_EQ(it->second, content) << "tile " << r.tileId << " holds other pixels";
            // Moves the entry to the front without copying it. Drawing a tile counts as use, so
            // the order here must change just as the sender's does, or the two would drop
            // different tiles.
            mTiles.splice(mTiles.begin(), mTiles, it);
            ++held;
            return;
        }
        ASSERT_EQ(r.encoding, 22);
        ASSERT_EQ(it, mTiles.end()) << "tile id " << r.tileId << " reused";
        mTiles.emplace_front(r.tileId, content);
        // Trimmed after the insert, so a full book drops its least recently used tile and keeps
        // the new one.
        if (mTiles.size() > TileCache::KMaxEntries) mTiles.pop_back();
        ++fresh;
    }
    int held = 0, fresh = 0;

private:
    // Pairs of tile id and content number, the most recently used first.
    std::list<std::pair<uint64_t, int>> mTiles;
};

TEST(NamedTilesStream, AClientFollowingTheWireOrderHoldsEveryTileNamedAgain) {
    TileRig rig(true, Size{32 * KSlot, 4 * KSlot});  // 128 chosen
    ClientTileBook client;
    // The fixed seed repeats the run with a given standard library; shuffle and the distribution
    // may pick differently in another, so the final checks are loose bounds.
    std::mt19937 rng(21);
    // Low numbers are the likeliest and the mean is about 82, so some contents return often while
    // rare ones keep pushing tiles out.
    std::geometric_distribution<int> pick(0.012);
    std::vector<int> contentAt(128, -1);
    for (int round = 0; round < 12; ++round) {
        // 40 chosen get new content, with repeats within and across updates.
        std::vector<int> chosen(128);
        for (int i = 0; i < 128; ++i)
            chosen[size_t(i)] = i;
        std::shuffle(chosen.begin(), chosen.end(), rng);
        // Cutting a shuffled list gives 40 different slots, so no slot is painted twice in a round
        // and contentAt matches the frame when the update is sent.
        chosen.resize(40);
        std::sort(chosen.begin(), chosen.end());
        std::vector<Rect> pieces;
        for (int s : chosen) {
            const Rect slot = Rect::fromXYWH((s % 32) * KSlot, (s / 32) * KSlot, KSlot, KSlot);
            contentAt[size_t(s)] = std::min(pick(rng), 299);
            paintContent(rig.session->frameImage, slot, contentAt[size_t(s)]);
            pieces.push_back(slot);
        }
        const std::vector<DecodedUpdate> updates = rig.update(pieces);
        ASSERT_EQ(updates.size(), 1u);
        ASSERT_EQ(updates[0].rects.size(), 40u);
        for (const DecodedRect& r : updates[0].rects) {
            // Reverses the slot layout: x = 48, y = 16 gives 1 * 32 + 3 = 35. The content is thus
            // found by position, while tiles are applied in wire order.
            const int slot = (r.y / KSlot) * 32 + r.x / KSlot;
            // A failed ASSERT inside apply only leaves apply; this wrapper ends the test at the
            // first mismatch, before later rectangles fail because of it.
            ASSERT_NO_FATAL_FAILURE(client.apply(r, contentAt[size_t(slot)])) << "round " << round;
        }
    }
    EXPECT_GT(client.held, 40);
    // All 12 * 40 = 480 rectangles are either held or fresh. More than 128 fresh ones cannot all
    // fit in the book, so tiles must have been dropped along the way.
    EXPECT_GT(client.fresh, 128) << "the stream made the caches evict";
}

TEST(NamedTilesTileSet, HeldPiecesAreNotEncodedAndNewOnesCarryTheirPayload) {
    TileRig rig(true);
    auto store = std::make_unique<TileSetStore>(&rig.link->output(), false);
    // Taken before the move below; the session owns the store from then on.
    TileSetStore* tileStore = store.get();
    rig.session->encoderStore = std::move(store);
    rig.useEncodings({21, 23});
    paintContent(rig.session->frameImage, Rect{0, 0, 16, 16}, 5);
    paintContent(rig.session->frameImage, Rect{0, 32, 16, 48}, 5);
    paintContent(rig.session->frameImage, Rect{0, 64, 16, 80}, 6);
    const std::vector<DecodedUpdate> updates =
        rig.update({Rect{0, 0, 16, 16}, Rect{0, 32, 16, 48}, Rect{0, 64, 16, 80}});
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 3u);
    // The middle piece repeats the first within the same update and must not reach the encoder at
    // all.
    const std::vector<Rect> wantEncoded = {Rect{0, 0, 16, 16}, Rect{0, 64, 16, 80}};
    EXPECT_EQ(tileStore->encoder()->encoded, wantEncoded);
    // The payload length 3 as four little-endian bytes, then the encoder's left 0, top 0 and 0xAB.
    const std::vector<uint8_t> firstBody = {3, 0, 0, 0, 0, 0, 0xAB};
    EXPECT_EQ(updates[0].rects[0].encoding, 22);
    EXPECT_EQ(updates[0].rects[0].body, firstBody) << "byte count, then the payload";
    EXPECT_EQ(updates[0].rects[1].encoding, 23);
    EXPECT_EQ(updates[0].rects[1].tileId, updates[0].rects[0].tileId);
    EXPECT_EQ(updates[0].rects[2].encoding, 22);
    // Index 4 is the first byte after the length, the piece's left edge, which proves the payload
    // belongs to the third piece and not the first.
    EXPECT_EQ(updates[0].rects[2].body[4], 64);
}

struct FailureCase {
    const char* name;
    bool namedTiles;
};

const FailureCase KFailureCases[] = {
    {"NamedTilesDropTheSession", true},
    {"OtherwiseTheUpdateStaysOwed", false},
};

class TileSetFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(TileSetFailure, WritesNothing) {
    const FailureCase& c = GetParam();
    TileRig rig(true);
    rig.session->encoderStore = std::make_unique<TileSetStore>(&rig.link->output(), true);
    rig.useEncodings(c.namedTiles ? std::vector<int32_t>{21, 23} : std::vector<int32_t>{21});
    paintContent(rig.session->frameImage, Rect{0, 0, 16, 16}, 1);
    paintContent(rig.session->frameImage, Rect{0, 16, 16, 32}, 2);
    // Marks both pieces as owed beforehand, so the last check can tell whether a failed update
    // leaves them owed.
    rig.session->pendingRegion.addRect(Rect{0, 0, 16, 32});
    const size_t before = rig.link->sent().size();
    rig.update({Rect{0, 0, 16, 16}, Rect{0, 16, 16, 32}});
    EXPECT_EQ(rig.link->sent().size(), before);
    ASSERT_EQ(rig.errors.size(), 1u);
    // Two pieces fail as one set, so a single line reports both.
    EXPECT_EQ(rig.errors[0], "encoder produced nothing for 2 tiles - dropping this update");
    // With named tiles a later 23 could name a tile the client never received, so the session
    // ends. Without them nothing refers back to the lost update, and the request and region stay
    // open for another try.
    if (c.namedTiles) {
        EXPECT_EQ(rig.session->link, nullptr) << "the client was not told of tiles the cache lists";
    } else {
        EXPECT_NE(rig.session->link, nullptr);
        EXPECT_TRUE(rig.session->updateRequested);
        EXPECT_FALSE(rig.session->updateInProgress);
        EXPECT_FALSE(rig.session->pendingRegion.rects.empty());
    }
}

// Test names come from the name field, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TileSetFailure, ::testing::ValuesIn(KFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
