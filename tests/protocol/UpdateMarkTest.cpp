// Check records of the update mark: the 256 x 256 cells of the frame, the
// time budget that spreads them over the marks of flowing updates, the quiet
// sweep when nothing is sent, and, end to end with grey tiles, digests that
// match the picture the client decoded on its own.
#include "engine/base/Global.h"
#include "engine/frame/EncoderStore.h"
#include "engine/frame/FrameBus.h"
#include "engine/link/IBuffer.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/protocol/GreyBlockPicture.h"
#include "tests/protocol/ProtocolTestSupport.h"
#include "tests/protocol/UpdateStep.h"
#include "tests/support/FakeCapture.h"
#include "tests/support/MemoryLink.h"
#include "tests/support/UpdateDecoder.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using namespace std::chrono_literals;
using testing::paintBlocks;

constexpr int64_t KMs = 1'000'000;
constexpr auto KWait = 5s;  // upper bound of every event wait

// The sessions' steady clock: moved only by the tests.
std::atomic<int64_t> gNowNs{0};
int64_t testClock() {
    return gNowNs.load();
}

// Reports a digest that names the block, so a record shows both which cell
// it checks and that the digest came from the encoder for that cell.
uint32_t blockDigest(int32_t x, int32_t y, int32_t w, int32_t h) {
    return 0x80000000u | uint32_t(x) << 16 | uint32_t(y) << 4 | uint32_t(w == 256) << 1 | uint32_t(h == 256);
}

class DigestEncoder final : public Encoder {
public:
    explicit DigestEncoder(const EncoderSetup& setup) : Encoder(setup) {}
    int getEncoding() const override { return 0; }
    bool encodeRect(const Rect& rect, const Image* image, std::string*) override {
        const size_t row = size_t(rect.width()) * size_t(image->bytesPerPixel());
        for (int32_t y = rect.top; y < rect.bottom; ++y)
            out->writeRawData(reinterpret_cast<const char*>(image->pixel(rect.left, y)), int(row));
        return true;
    }
    uint32_t heldDigest(int32_t x, int32_t y, int32_t w, int32_t h) const override {
        return blockDigest(x, y, w, h);
    }
};

class DigestStore final : public EncoderStore {
public:
    DigestStore(IBuffer* out, const Format& format) : EncoderStore(out, format) {}

protected:
    std::unique_ptr<Encoder> createEncoder(int, const EncoderSetup& setup) override {
        return std::make_unique<DigestEncoder>(setup);
    }
};

// A session without a frame bus whose frame and clock the test sets.
struct MarkRig {
    explicit MarkRig(Size frame, bool mark = true) : link(new MemoryLink) {
        gNowNs = 1000 * KMs;
        session = std::make_unique<RfbProtocol>(link, nullptr, nullptr, nullptr);
        session->clockNs = &testClock;
        session->updateMark = mark ? 1 : 0;
        if (mark) session->clientEncodingSet.insert(-350);
        session->encoderStore = std::make_unique<DigestStore>(&link->output(), KCaptureFormat);
        session->encoderStore->select(0);
        session->frameImage.setProperties(frame, KCaptureFormat);
        session->fullRefreshPending = 0;
    }

    // Runs the quiet audit; the mark it wrote, if any.
    std::optional<UpdateMarkRecord> quiet() {
        const size_t from = link->sent().size();
        if (!session->auditWhileQuiet(link->output())) {
            EXPECT_EQ(link->sent().size(), from) << "a quiet audit that reports nothing writes nothing";
            return std::nullopt;
        }
        return onlyMark(from);
    }

    // The single update written since from, which must be a bare mark.
    std::optional<UpdateMarkRecord> onlyMark(size_t from) {
        std::vector<DecodedUpdate> updates;
        std::string why;
        EXPECT_TRUE(reader.readUpdates(link->sent(), from, updates, &why)) << why;
        if (updates.size() != 1 || updates[0].rects.size() != 1 || !updates[0].hasMark) {
            ADD_FAILURE() << "expected one update holding only a mark";
            return std::nullopt;
        }
        const DecodedRect& r = *updates[0].find(-350);
        EXPECT_EQ(r.x | r.y | r.w | r.h, 0);
        return updates[0].mark;
    }

    MemoryLink* link;  // owned by the session
    std::unique_ptr<RfbProtocol> session;
    UpdateDecoder reader;
};

MarkCheck cellOf(int32_t x, int32_t y, int32_t w, int32_t h) {
    return MarkCheck{uint16_t(x), uint16_t(y), uint16_t(w), uint16_t(h), blockDigest(x, y, w, h)};
}

bool sameCheck(const RfbProtocol::Check& a, const MarkCheck& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.digest == b.digest;
}

// ---- the budget of update marks -------------------------------------------------

TEST(CheckpointBudget, MarksOf1080pFrame200MsApartCarry8CellsInTurnAndCoverTheScreen) {
    MarkRig rig(Size{1920, 1080});
    std::vector<RfbProtocol::Check> checks;
    rig.session->takeCheckpoint(checks);
    ASSERT_EQ(checks.size(), 8u);
    for (const RfbProtocol::Check& c : checks)
        EXPECT_EQ(c.digest | c.width, 0u) << "the first mark has no budget";

    // Five marks 200 ms apart: the budget would be 16 each time, capped at 8.
    std::vector<RfbProtocol::Check> all;
    for (int mark = 0; mark < 5; ++mark) {
        gNowNs += 200 * KMs;
        rig.session->takeCheckpoint(checks);
        ASSERT_EQ(checks.size(), 8u);
        all.insert(all.end(), checks.begin(), checks.end());
        EXPECT_EQ(rig.session->checkCursor, 8 * (mark + 1) % 40);
        EXPECT_EQ(rig.session->checkBudget, 0.0);
    }
    EXPECT_TRUE(sameCheck(all[0], cellOf(0, 0, 256, 256)));
    EXPECT_TRUE(sameCheck(all[7], cellOf(1792, 0, 128, 256))) << "the last column is 128 wide";
    EXPECT_TRUE(sameCheck(all[8], cellOf(0, 256, 256, 256)));
    EXPECT_TRUE(sameCheck(all[32], cellOf(0, 1024, 256, 56))) << "the last row is 56 high";
    EXPECT_TRUE(sameCheck(all[39], cellOf(1792, 1024, 128, 56)));

    // The 40 cells tile the frame: every pixel exactly once.
    std::vector<uint8_t> hits(size_t(1920) * 1080, 0);
    for (const RfbProtocol::Check& c : all)
        for (int32_t y = c.y; y < c.y + c.height; ++y)
            for (int32_t x = c.x; x < c.x + c.width; ++x)
                ++hits[size_t(y) * 1920 + size_t(x)];
    EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](uint8_t h) { return h == 1; }));

    // The sixth mark wraps round to cell 0.
    gNowNs += 200 * KMs;
    rig.session->takeCheckpoint(checks);
    EXPECT_TRUE(sameCheck(checks[0], cellOf(0, 0, 256, 256)));
}

TEST(CheckpointBudget, UpdatesEvery10MsOnAFourCellFrameCarryOneCellAboutEvery13th) {
    MarkRig rig(Size{512, 512});
    std::vector<RfbProtocol::Check> checks;
    std::vector<int> carrying;
    std::vector<uint16_t> order;
    for (int update = 0; update < 100; ++update) {
        if (update > 0) gNowNs += 10 * KMs;
        rig.session->takeCheckpoint(checks);
        int filled = 0;
        for (const RfbProtocol::Check& c : checks)
            filled += c.width != 0 ? 1 : 0;
        ASSERT_LE(filled, 1) << "update " << update;
        if (filled == 1) {
            carrying.push_back(update);
            order.push_back(uint16_t(checks[0].x / 256 + 2 * (checks[0].y / 256)));
            EXPECT_EQ(checks[0].width, 256);
        }
    }
    // 0.08 cells per update, the first update counting no time: 7.92 cells.
    ASSERT_EQ(carrying.size(), 7u);
    EXPECT_EQ(carrying[0], 13);
    for (size_t i = 1; i < carrying.size(); ++i) {
        EXPECT_GE(carrying[i] - carrying[i - 1], 12);
        EXPECT_LE(carrying[i] - carrying[i - 1], 13);
    }
    const std::vector<uint16_t> want = {0, 1, 2, 3, 0, 1, 2};
    EXPECT_EQ(order, want);
}

struct NoCheckCase {
    const char* name;
    bool withEncoder;
    Size frame;
};

const NoCheckCase KNoCheckCases[] = {
    {"NoEncoder", false, Size{300, 300}},
    {"EmptyFrame", true, Size{0, 0}},
};

class NoChecks : public ::testing::TestWithParam<NoCheckCase> {};

TEST_P(NoChecks, GiveEightZeroRecordsAndNoQuietMarks) {
    const NoCheckCase& c = GetParam();
    MarkRig rig(c.frame);
    if (!c.withEncoder) rig.session->encoderStore.reset();
    std::vector<RfbProtocol::Check> checks(3);
    for (int i = 0; i < 3; ++i) {
        gNowNs += 1000 * KMs;
        rig.session->takeCheckpoint(checks);
        ASSERT_EQ(checks.size(), 8u);
        for (const RfbProtocol::Check& check : checks)
            EXPECT_TRUE(sameCheck(check, MarkCheck{}));
        EXPECT_FALSE(rig.quiet().has_value());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NoChecks, ::testing::ValuesIn(KNoCheckCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the quiet audit ---------------------------------------------------------------------

TEST(QuietAudit, SweepsFortyCellsIn5MarksThenRepeatsEveryHalfSecond) {
    MarkRig rig(Size{1920, 1080});
    struct Seen {
        int64_t atMs;
        UpdateMarkRecord mark;
    };
    std::vector<Seen> seen;
    const int64_t start = gNowNs;
    for (int step = 0; step <= 150; ++step) {
        if (auto mark = rig.quiet()) seen.push_back(Seen{(gNowNs - start) / KMs, *mark});
        gNowNs += 10 * KMs;
    }
    const std::vector<int64_t> wantTimes = {0, 100, 200, 300, 400, 900, 1400};
    ASSERT_EQ(seen.size(), wantTimes.size());
    std::set<std::pair<int, int>> cells;
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].atMs, wantTimes[i]) << "mark " << i;
        EXPECT_EQ(seen[i].mark.flags, 0);
        EXPECT_EQ(seen[i].mark.updateId, uint32_t(i + 1));
        const int filled = seen[i].mark.filled();
        EXPECT_EQ(filled, i < 5 ? 8 : 0) << "mark " << i;
        for (int k = 0; k < filled; ++k) {
            const MarkCheck& c = seen[i].mark.checks[size_t(k)];
            EXPECT_EQ(c.digest, blockDigest(c.x, c.y, c.width, c.height));
            cells.insert({c.x, c.y});
        }
    }
    EXPECT_EQ(cells.size(), 40u) << "the sweep checks every cell once";
    EXPECT_EQ(rig.session->updateId, 7u);
}

TEST(QuietAudit, ClientWithoutTheMarkGetsNoQuietMarks) {
    MarkRig rig(Size{640, 480}, false);
    for (int step = 0; step < 20; ++step) {
        EXPECT_FALSE(rig.quiet().has_value());
        gNowNs += 100 * KMs;
    }
    EXPECT_EQ(rig.session->updateId, 0u);
}

TEST(QuietAudit, AnUpdateMarkWithChecksStartsAFreshSweepFromTheSharedCursor) {
    MarkRig rig(Size{512, 256});  // 2 cells
    ASSERT_EQ(rig.quiet()->filled(), 2);
    gNowNs += 500 * KMs;
    ASSERT_EQ(rig.quiet()->filled(), 0) << "swept: marks now carry no records";

    // An update mark takes one cell: cell 0, where the cursor stood.
    std::vector<RfbProtocol::Check> checks;
    rig.session->takeCheckpoint(checks);  // the first call counts no time
    gNowNs += 300 * KMs;
    rig.session->takeCheckpoint(checks);  // 0.3 s on 2 cells: 1.2 checks
    ASSERT_EQ(checks[0].width, 256);
    EXPECT_EQ(checks[0].x, 0);
    EXPECT_EQ(checks[1].width, 0);
    EXPECT_EQ(rig.session->quietCellsAudited, 0);

    // The quiet sweep starts again, from the cursor the mark moved on, at
    // the sweep's pace: 8 cells a mark, 2 cells in 0.5 s, so 2 s after the
    // last quiet mark (0.3 s ago).
    gNowNs += 1690 * KMs;
    EXPECT_FALSE(rig.quiet().has_value());
    gNowNs += 10 * KMs;
    const std::optional<UpdateMarkRecord> mark = rig.quiet();
    ASSERT_TRUE(mark.has_value());
    ASSERT_EQ(mark->filled(), 2);
    EXPECT_EQ(mark->checks[0].x, 256);
    EXPECT_EQ(mark->checks[1].x, 0);
}

// ---- through the update writer ------------------------------------------------------------

TEST(MarkInUpdates, WriterMarkCarriesTheBudgetedChecksAndAQuietMarkAnswersAnIdleRequest) {
    MarkRig rig(Size{600, 300});  // 3 x 2 cells
    rig.session->clientEncodings = {0, -350};
    std::vector<RfbProtocol::Check> none;
    rig.session->takeCheckpoint(none);  // starts the budget's clock
    gNowNs += 1000 * KMs;

    rig.session->noteRequest(1, 0, 0, 600, 300);
    std::vector<Rect> regions = {Rect{10, 10, 20, 30}};
    size_t from = rig.link->sent().size();
    rig.session->sendVideo(regions);
    std::vector<DecodedUpdate> updates;
    std::string why;
    ASSERT_TRUE(rig.reader.readUpdates(rig.link->sent(), from, updates, &why)) << why;
    ASSERT_EQ(updates.size(), 1u);
    ASSERT_EQ(updates[0].rects.size(), 2u);
    ASSERT_TRUE(updates[0].hasMark);
    const UpdateMarkRecord& mark = updates[0].mark;
    EXPECT_EQ(mark.updateId, rig.session->updateId);
    ASSERT_EQ(mark.filled(), 8) << "1 s on 6 cells: budget 12, capped at 8";
    EXPECT_EQ(mark.checks[0].digest, blockDigest(0, 0, 256, 256));
    EXPECT_EQ(mark.checks[2].width, 88);
    EXPECT_EQ(mark.checks[3].height, 44);
    EXPECT_EQ(mark.checks[6].x, 0) << "the cells wrap round within one mark";
    EXPECT_EQ(mark.checks[6].y, 0);
    EXPECT_EQ(rig.session->checkCursor, 2);
    EXPECT_FALSE(rig.session->updateRequested);

    // Nothing to send: the first idle request is answered by a quiet mark...
    rig.session->noteRequest(1, 0, 0, 600, 300);
    std::vector<Rect> empty;
    from = rig.link->sent().size();
    rig.session->sendVideo(empty);
    const std::optional<UpdateMarkRecord> quiet = rig.onlyMark(from);
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->filled(), 6) << "cells 2..5, 0, 1 from the cursor";
    EXPECT_EQ(quiet->checks[0].x, 512);
    EXPECT_FALSE(rig.session->updateRequested);
    EXPECT_EQ(rig.session->lastUpdateTime, gNowNs.load());

    // ...the next, too soon for another audit, stays owed with nothing written.
    gNowNs += 50 * KMs;
    rig.session->noteRequest(1, 0, 0, 600, 300);
    from = rig.link->sent().size();
    rig.session->sendVideo(empty);
    EXPECT_EQ(rig.link->sent().size(), from);
    EXPECT_TRUE(rig.session->updateRequested);
    EXPECT_FALSE(rig.session->updateInProgress);
}

// ---- end to end: grey tiles and the client's own picture -----------------------------------

constexpr Format KGrey8{8, 8, 0, 1, 255, 0, 0, 0, 0, 0, {}};

// A frame bus fed by a scripted capture and a grey-tile session in the
// tablet's own mode, whose updates a client decodes with its own decoder.
class GreyRig {
public:
    GreyRig() {
        GVyMode = true;
        gNowNs = 1000 * KMs;
        capture = installPermitCapture(bus);
        link = new MemoryLink;
        link->setLittleEndian(true);
        session = std::make_unique<RfbProtocol>(link, &bus, nullptr, nullptr);
        session->clockNs = &testClock;
        session->clientFormat = KGrey8;
        session->encoderStore->setClientFormat(KGrey8);
        session->clientEncodings = {1, 25, -350};
        session->clientEncodingSet = {1, 25, -350};
        session->copyRect = 1;
        session->updateMark = 1;
        session->setEncoder();
    }
    ~GreyRig() {
        session.reset();
        bus.set(nullptr);
    }

    bool publish(const Image& picture, const Region& damage, const ScreenMoves& moves = ScreenMoves{}) {
        return publishThrough(bus, *capture, picture, damage, moves, KWait);
    }

    // One pass of the loop's update step; the client applies what came.
    std::vector<DecodedUpdate> pass() {
        const size_t from = link->sent().size();
        session->noteRequest(1, 0, 0, uint16_t(size.width), uint16_t(size.height));
        testing::runUpdateStep(*session, *link, true, false);
        return apply(from);
    }

    // The updates written since from, which the client reads and paints.
    std::vector<DecodedUpdate> apply(size_t from) {
        std::vector<DecodedUpdate> updates;
        std::string why;
        EXPECT_TRUE(client.readUpdates(link->sent(), from, updates, &why)) << why;
        return updates;
    }

    // Every record whose digest is known matches the client's own picture;
    // returns how many were known.
    int verifyChecks(const DecodedUpdate& update) {
        if (!update.hasMark) {
            ADD_FAILURE() << "no mark";
            return 0;
        }
        const UpdateMarkRecord& mark = update.mark;
        int known = 0;
        for (int k = 0; k < mark.filled(); ++k) {
            const MarkCheck& c = mark.checks[size_t(k)];
            if (c.digest == 0) continue;
            ++known;
            const uint32_t crc = client.grey().crcOf(Rect::fromXYWH(c.x, c.y, c.width, c.height));
            EXPECT_EQ(c.digest, crc ? crc : 1u)
                << "cell " << c.x << "," << c.y << " of update " << mark.updateId;
        }
        return known;
    }

    testing::GlobalsGuard globals;
    const Size size{520, 300};  // 3 x 2 cells, the right column 8 wide, the bottom row 44 high
    FrameBus bus;
    FakeCapture* capture = nullptr;
    MemoryLink* link = nullptr;
    std::unique_ptr<RfbProtocol> session;
    UpdateDecoder client{true, KGrey8};  // the tablet's mode, grey pixels
};

TEST(MarkEndToEnd, GreyTileDigestsMatchThePictureTheClientDecoded) {
    GreyRig rig;
    rig.client.setScreen(rig.size.width, rig.size.height);
    Image first;
    paintBlocks(first, rig.size, 0);
    Region whole;
    whole.addRect(first.bounds());
    ASSERT_TRUE(rig.publish(first, whole));
    std::vector<DecodedUpdate> updates = rig.pass();
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(rig.verifyChecks(updates[0]), 0) << "the first mark has no budget yet";

    // Each later update: a change, then a scroll with a new strip; one
    // second apart, so every mark carries every cell.
    int known = 0;
    Image previous;
    previous.copyFrom(&first);
    for (int round = 1; round <= 3; ++round) {
        gNowNs += 1000 * KMs;
        Image next;
        next.copyFrom(&previous);
        Image fresh;
        paintBlocks(fresh, rig.size, round);
        const Rect change = Rect::fromXYWH(30 * round, 20, 200, 100);
        next.copyFrom(&fresh, change.left, change.top, change);
        ASSERT_TRUE(rig.publish(next, [&] {
            Region d;
            d.addRect(change);
            return d;
        }()));
        updates = rig.pass();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].hasMark ? 8 : 0, 8);
        known += rig.verifyChecks(updates[0]);
        previous.copyFrom(&next);

        gNowNs += 1000 * KMs;
        Image scrolled;
        scrolled.copyFrom(&previous);
        scrolled.moveWithin(0, 8, Rect{0, 0, rig.size.height - 8, rig.size.width});
        const Rect strip{rig.size.height - 8, 0, rig.size.height, rig.size.width};
        scrolled.copyFrom(&fresh, strip.left, strip.top, strip);
        ScreenMoves moves;
        moves.moves[0] = ScreenMoves::Move{0, 0, rig.size.width, rig.size.height - 8, 0, -8};
        moves.count = 1;
        Region stripDamage;
        stripDamage.addRect(strip);
        ASSERT_TRUE(rig.publish(scrolled, stripDamage, moves));
        updates = rig.pass();
        ASSERT_EQ(updates.size(), 1u);
        EXPECT_EQ(updates[0].count(1), 1) << "the scroll went as a CopyRect";
        known += rig.verifyChecks(updates[0]);
        previous.copyFrom(&scrolled);
    }

    // Quiet marks check the same picture.
    for (int i = 0; i < 3; ++i) {
        gNowNs += 1000 * KMs;
        const size_t from = rig.link->sent().size();
        ASSERT_TRUE(rig.session->auditWhileQuiet(rig.link->output()));
        const std::vector<DecodedUpdate> quiet = rig.apply(from);
        ASSERT_EQ(quiet.size(), 1u);
        known += rig.verifyChecks(quiet[0]);
    }
    EXPECT_GT(known, 20) << "most cells of a losslessly coded picture have a known digest";
}

}  // namespace
}  // namespace Tavro
