// The frame segment: creation, names and sizes, the publish and take
// protocol with its folding of untaken frames, hostile slot records, the
// request block, and the cursor block's seqlock across two processes.
#include "shared/FrameShm.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <new>
#include <ostream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {

// GoogleTest finds this operator by argument-dependent lookup, so it sits in Tavro beside
// DirtyRect and outside the anonymous namespace below. Without it a failed rectangle comparison
// would print raw bytes.
std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
    return os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}
std::ostream& operator<<(std::ostream& os, const MoveRecord& m) {
    return os << "(" << m.x1 << "," << m.y1 << "," << m.x2 << "," << m.y2 << " by " << m.dx << "," << m.dy
              << ")";
}

namespace FrameShm {
namespace {

// A segment name no other test or run uses.
std::string uniqueName(const char* tag) {
    // The pid separates processes running at the same time and the serial separates calls within
    // one. If the second call in process 4321 has the tag seg, it gets /TavroShmTest4321seg2.
    static int serial = 0;
    return "/TavroShmTest" + std::to_string(getpid()) + tag + std::to_string(++serial);
}

// A created segment, unlinked and unmapped at the end of the test.
struct Segment {
    // The default slot is 8192 bytes, exactly one 64 x 32 frame at four bytes a pixel, which is
    // the size publishFrame uses by default. Creation is checked with EXPECT because GoogleTest's
    // ASSERT macros cannot be used in a constructor.
    explicit Segment(uint64_t slotBytes = 64 * 4 * 32, uint32_t generation = 1) : name(uniqueName("seg")) {
        std::string error;
        created = createSegment(name, generation, slotBytes, &map, &error);
        EXPECT_TRUE(created) << error;
    }
    // A POSIX shared memory name outlives the process that made it, so unmapping alone would leave
    // the object behind after the run.
    ~Segment() {
        closeMapping(&map);
        shm_unlink(name.c_str());
    }
    // The pointer leads into the mapping and is good only while this Segment lives.
    Layout* seg() const { return map.layout(); }
    std::string name;
    Mapping map;
    bool created = false;
};

DirtyRects damageOf(std::initializer_list<DirtyRect> rects) {
    DirtyRects d;
    for (const DirtyRect& r : rects)
        d.add(r);
    return d;
}

MoveList movesOf(std::initializer_list<MoveRecord> moves) {
    MoveList m;
    for (const MoveRecord& r : moves)
        m.append(r);
    return m;
}

// Takes rectCount at its word, so it suits records the Producer wrote. The hand-written ones in
// TakeRecord may claim 900 rectangles and are read through Consumer instead.
std::vector<DirtyRect> rectsOf(const SlotRecord& r) {
    return std::vector<DirtyRect>(r.rects, r.rects + r.rectCount);
}
std::vector<MoveRecord> movesOf(const SlotRecord& r) {
    return std::vector<MoveRecord>(r.moves, r.moves + r.moveCount);
}

// Publishes a frame of w x h into the slot the producer chooses.
int publishFrame(Producer& p, const DirtyRects& damage, const MoveList& moves = MoveList{},
                 uint32_t flags = 0, uint32_t w = 64, uint32_t h = 32) {
    // The geometry goes into the record before publish, since publishing makes the slot the latest
    // one. The check is an EXPECT because ASSERT returns no value and cannot be used in a function
    // returning int.
    const int slot = p.chooseSlot();
    EXPECT_GE(slot, 0);
    SlotRecord& r = p.record(slot);
    r.width = w;
    r.height = h;
    r.stride = w * 4;
    r.pixels = 0;
    // 11 and 22 are the capture and publish times that FirstFrameUsesSlot0AndSequence1 looks for.
    // The last argument ends up in sourceMoves, which keeps its count even when the moves
    // themselves are dropped.
    p.publish(slot, damage, moves, flags, w, h, 11, 22, moves.count);
    return slot;
}

// --- Sizes and names ---------------------------------------------------------

struct SizeCase {
    const char* name;
    uint32_t width, height;
    bool ok;
    // Width x height x 4 for an accepted size, so 1584 x 1184 gives 7501824. It is 0 for a refused
    // one.
    uint64_t slotBytes;
};

// Gives GoogleTest a readable parameter in failure output in place of a byte dump of the struct.
std::ostream& operator<<(std::ostream& os, const SizeCase& c) {
    return os << c.name;
}

const SizeCase KSizeCases[] = {
    {"DefaultDisplay", 1584, 1184, true, 7501824},
    {"LargestSide", 16384, 16384, true, 1073741824ull},
    {"WiderThanTheCap", 16385, 1, false, 0},
    {"HugeRequest", 65536, 65536, false, 0},
    {"ZeroWidth", 0, 5, false, 0},
    {"ZeroHeight", 5, 0, false, 0},
};

class SlotBytes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SlotBytes, Are64BitProductsWithinTheCap) {
    const SizeCase& c = GetParam();
    // Starting from 0 lets the refused cases also check that no partial product was left in the
    // output.
    uint64_t bytes = 0;
    EXPECT_EQ(slotBytesFor(c.width, c.height, &bytes), c.ok);
    EXPECT_EQ(bytes, c.slotBytes);
}

// The case name becomes part of the test name, so it must be unique within the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SlotBytes, ::testing::ValuesIn(KSizeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SlotBytes, SegmentOfTheDefaultDisplayHasTheEnginesLength) {
    uint64_t bytes = 0;
    ASSERT_TRUE(slotBytesFor(1584, 1184, &bytes));
    // Four slots of 7501824 bytes take 30007296, which leaves 284032 bytes of the segment for what
    // is not pixel data.
    EXPECT_EQ(segmentBytes(bytes), 30291328u);
}

TEST(FrameFits, CountsBytesPerPixelAndRefusesPastTheCap) {
    // The last argument is the room available, here 1875456 bytes. One byte a pixel fills it
    // exactly and passes, while four bytes a pixel need 7501824 and do not fit.
    EXPECT_TRUE(frameFits(1584, 1184, Pixels::Gray8, 1584 * 1184));
    EXPECT_FALSE(frameFits(1584, 1184, Pixels::BGRA32, 1584 * 1184));
    EXPECT_TRUE(frameFits(1584, 1184, Pixels::BGRA32, 1584 * 1184 * 4));
    // 65536 x 65536 x 4 wraps to 0 in 32 bits and would "fit" anything.
    EXPECT_FALSE(frameFits(65536, 65536, Pixels::BGRA32, ~uint64_t(0)));
    // With unlimited room only the limit on a side can refuse this frame, and 16385 is one past
    // it.
    EXPECT_FALSE(frameFits(16385, 1, Pixels::Gray8, ~uint64_t(0)));
}

TEST(SegmentNames, FollowThePidAndGeneration) {
    EXPECT_EQ(segmentName(4321, 1), "/TavroShm4321.1");
    // Only the number after the last dot is replaced, and a name without a dot gets one appended.
    // So .1.9 becomes .1.10 and the earlier .1 stays.
    EXPECT_EQ(nameForGeneration("/TavroShm4321.2", 3), "/TavroShm4321.3");
    EXPECT_EQ(nameForGeneration("/TavroShm4321", 7), "/TavroShm4321.7");
    EXPECT_EQ(nameForGeneration("/TavroShm4321.1.9", 10), "/TavroShm4321.1.10");
}

// --- Creation ----------------------------------------------------------------

TEST(CreateSegment, StartsEmptyWithTheHeaderWritten) {
    // Slot size and generation differ from the fixture's defaults, so the header checks below show
    // that the arguments were really stored.
    Segment s(1000, 3);
    ASSERT_TRUE(s.created);
    const Header& h = s.seg()->header;
    EXPECT_EQ(h.magic, KMagic);
    EXPECT_EQ(h.version, 5u);
    EXPECT_EQ(h.slotCount, 4u);
    EXPECT_EQ(h.generation, 3u);
    EXPECT_EQ(h.slotBytes, 1000u);
    EXPECT_EQ(h.dataOffset, KDataOffset);
    // -1 means no slot. Zero could not serve, because 0 is a valid slot index and an empty segment
    // would seem to offer a frame.
    EXPECT_EQ(h.latest, -1);
    EXPECT_EQ(h.held, -1);
    EXPECT_EQ(h.publishCount, 0u);
    EXPECT_EQ(h.mergeCount, 0u);
    EXPECT_EQ(s.map.length, KDataOffset + 4000);
    for (const SlotRecord& r : s.seg()->slots)
        EXPECT_EQ(r.seq, 0u);
    EXPECT_EQ(s.seg()->cursor.valid, 0u);
    EXPECT_EQ(s.seg()->request.counter, 0u);
}

TEST(CreateSegment, NeverReusesAPlantedObjectAndIsPrivate) {
    const std::string name = uniqueName("planted");
    const int planted = shm_open(name.c_str(), O_RDWR | O_CREAT, 0666);
    ASSERT_GE(planted, 0);
    // The mode given to shm_open is reduced by the umask, so fchmod is needed to make the planted
    // object really open to all users.
    fchmod(planted, 0666);
    // The object must have its length before it is touched through the mapping, as access past its
    // end raises SIGBUS.
    ASSERT_EQ(ftruncate(planted, 4096), 0);
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, planted, 0);
    ASSERT_NE(p, MAP_FAILED);
    // A non-zero pattern makes reuse visible: leftover bytes would show up in header fields that
    // must be 0 or -1.
    std::memset(p, 0xAB, 4096);

    Mapping map;
    std::string error;
    ASSERT_TRUE(createSegment(name, 1, 4096, &map, &error)) << error;
    struct stat st {};
    ASSERT_EQ(fstat(map.fd, &st), 0);
    // Owner-only access, although the object planted under the same name had mode 0666.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(st.st_size), segmentBytes(4096));
    EXPECT_EQ(map.layout()->header.latest, -1);
    EXPECT_EQ(map.layout()->header.reserved32[0], 0u);
    // The planter's mapping is a different object: the new one did not take its bytes.
    EXPECT_EQ(static_cast<uint8_t*>(p)[40], 0xAB);
    // Close-on-exec keeps the descriptor from passing to programs the process later starts.
    EXPECT_TRUE(fcntl(map.fd, F_GETFD) & FD_CLOEXEC);

    munmap(p, 4096);
    close(planted);
    closeMapping(&map);
    shm_unlink(name.c_str());
}

TEST(CreateSegment, RefusesSlotsPastTheLargestFrame) {
    Mapping map;
    std::string error;
    // The cast makes the product 64 bits wide. It comes to 17179869184 bytes, sixteen times the
    // largest frame of 1073741824, where 32-bit arithmetic could not hold it.
    EXPECT_FALSE(createSegment(uniqueName("huge"), 1, uint64_t(65536) * 65536 * 4, &map, &error));
    EXPECT_FALSE(error.empty());
    // A refused creation leaves nothing mapped, so this test has nothing to close or unlink.
    EXPECT_EQ(map.base, nullptr);
}

// --- Publishing ----------------------------------------------------------------

struct SlotChoiceCase {
    const char* name;
    // -1 names no slot. At most two of the four slots can be named at once, so a free one remains
    // in each of these cases.
    int32_t latest, held;
    int expected;
};

std::ostream& operator<<(std::ostream& os, const SlotChoiceCase& c) {
    return os << c.name;
}

const SlotChoiceCase KSlotChoices[] = {
    {"FreshSegmentUsesSlot0", -1, -1, 0}, {"LatestAndHeldSkipped", 0, 1, 2}, {"HeldOnlySkipped", -1, 0, 1},
    {"LatestOnlySkipped", 0, -1, 1},      {"HighSlotsNamed", 3, 2, 0},       {"SameSlotNamedTwice", 1, 1, 0},
};

class SlotChoice : public ::testing::TestWithParam<SlotChoiceCase> {};

TEST_P(SlotChoice, TakesTheLowestSlotNamedByNeither) {
    Segment s;
    // Writing the header directly reaches states such as latest 3 with held 2 without a run of
    // publishes and takes. There slot 0 is free and is chosen.
    s.seg()->header.latest = GetParam().latest;
    s.seg()->header.held = GetParam().held;
    Producer p;
    p.attach(s.map.base, s.seg()->header.slotBytes, KDataOffset);
    EXPECT_EQ(p.chooseSlot(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SlotChoice, ::testing::ValuesIn(KSlotChoices),
                         [](const auto& info) { return std::string(info.param.name); });

class Publish : public ::testing::Test {
protected:
    void SetUp() override {
        // Producer and consumer attach to the same mapping in one process, so each sees the
        // other's writes at once and the tests need no waiting.
        producer.attach(s.map.base, s.seg()->header.slotBytes, KDataOffset);
        consumer.attach(s.map.base, s.seg()->header.slotBytes);
    }
    // Declared first so that it is destroyed last, after the producer and consumer that were given
    // its address.
    Segment s;
    Producer producer;
    Consumer consumer;
};

TEST_F(Publish, FirstFrameUsesSlot0AndSequence1) {
    const int slot = publishFrame(producer, damageOf({{1, 2, 3, 4}}));
    EXPECT_EQ(slot, 0);
    const SlotRecord& r = s.seg()->slots[0];
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.flags, 0u);
    EXPECT_EQ(rectsOf(r), (std::vector<DirtyRect>{{1, 2, 3, 4}}));
    EXPECT_EQ(r.captureNs, 11u);
    EXPECT_EQ(r.publishNs, 22u);
    EXPECT_EQ(s.seg()->header.latest, 0);
    EXPECT_EQ(s.seg()->header.publishCount, 1u);
    EXPECT_EQ(s.seg()->header.mergeCount, 0u);
}

TEST_F(Publish, AllDamageSetsFullWithoutRectanglesOrMoves) {
    DirtyRects all;
    all.markAll();
    publishFrame(producer, all, movesOf({{0, 0, 8, 8, 1, 0}}));
    const SlotRecord& r = s.seg()->slots[0];
    EXPECT_EQ(r.flags, KFlagFull);
    EXPECT_EQ(r.rectCount, 0u);
    EXPECT_EQ(r.moveCount, 0u);
    // The move is dropped from the record because full damage covers it, but the number of moves
    // the source reported is kept.
    EXPECT_EQ(r.sourceMoves, 1u);
}

TEST_F(Publish, UntakenFrameIsFoldedIntoTheNext) {
    publishFrame(producer, damageOf({{0, 0, 10, 10}}));
    const int second = publishFrame(producer, damageOf({{20, 20, 30, 30}}));
    // Slot 0 is still named by latest, so the second frame has to go to slot 1. That leaves the
    // first record readable while it is being folded.
    EXPECT_EQ(second, 1);
    const SlotRecord& r = s.seg()->slots[1];
    EXPECT_EQ(r.flags, KFlagMerged);
    // The new frame's own damage comes first and the folded damage after it. The comparison
    // depends on this order.
    EXPECT_EQ(rectsOf(r), (std::vector<DirtyRect>{{20, 20, 30, 30}, {0, 0, 10, 10}}));
    EXPECT_EQ(r.seq, 2u);
    EXPECT_EQ(s.seg()->header.mergeCount, 1u);
    EXPECT_EQ(s.seg()->header.publishCount, 2u);
    EXPECT_EQ(s.seg()->header.latest, 1);
}

TEST_F(Publish, FullUntakenFrameMakesTheNextFull) {
    DirtyRects all;
    all.markAll();
    publishFrame(producer, all);
    publishFrame(producer, damageOf({{20, 20, 30, 30}}));
    // The consumer never saw the full frame, so publishing only the small rectangle would leave
    // the rest of its picture stale.
    EXPECT_EQ(s.seg()->slots[1].flags, KFlagFull | KFlagMerged);
    EXPECT_EQ(s.seg()->slots[1].rectCount, 0u);
}

TEST_F(Publish, TakenFrameIsNotFolded) {
    publishFrame(producer, damageOf({{0, 0, 10, 10}}));
    Consumer::Frame f;
    ASSERT_TRUE(consumer.take(f));
    const int second = publishFrame(producer, damageOf({{20, 20, 30, 30}}));
    // Slot 0 is now held instead of latest, so it is still skipped. Since take set latest back to
    // -1, there is no untaken frame to fold and the merged flag stays clear.
    EXPECT_EQ(second, 1);
    EXPECT_EQ(s.seg()->slots[1].flags, 0u);
    EXPECT_EQ(rectsOf(s.seg()->slots[1]), (std::vector<DirtyRect>{{20, 20, 30, 30}}));
}

TEST_F(Publish, BlankFrameCarriesFlags9OrWithAFoldedFrame11) {
    publishFrame(producer, DirtyRects{}, MoveList{}, KFlagFull | KFlagBlank);
    EXPECT_EQ(s.seg()->slots[0].flags, 9u);
    EXPECT_EQ(s.seg()->slots[0].rectCount, 0u);
    Consumer::Frame f;
    // Taking the first blank frame clears latest, so the next publish starts without a frame to
    // fold.
    ASSERT_TRUE(consumer.take(f));

    publishFrame(producer, damageOf({{5, 5, 9, 9}}));
    const int blank = publishFrame(producer, DirtyRects{}, MoveList{}, KFlagFull | KFlagBlank);
    // 11 is the 9 of a full blank frame plus the merged flag. Full comes in as a flag here, not
    // through markAll, so the folded rectangle is still recorded.
    EXPECT_EQ(s.seg()->slots[blank].flags, 11u);
    EXPECT_EQ(rectsOf(s.seg()->slots[blank]), (std::vector<DirtyRect>{{5, 5, 9, 9}}));
}

struct FoldCase {
    const char* name;
    // A move's rectangle is its destination, and the source is that rectangle shifted back by dx
    // and dy. {0,0,10,10 by 0,20} therefore comes from {0,-20,10,-10}, and turning it into damage
    // adds both.
    MoveList priorMoves;
    DirtyRects priorDamage;
    MoveList newMoves;
    DirtyRects newDamage;
    // New moves survive or spill together. In the second case the move to {5,5,15,15} reads from
    // {5,3,15,13}, which overlaps the damaged {0,0,10,10}, so the unrelated move to {50,50,60,60}
    // is turned into damage as well.
    std::vector<MoveRecord> keptMoves;
    // Rectangles are listed in the order they are added: prior damage, then each prior move's
    // destination and source, then spilled new moves. In the case with overlapping destinations
    // both new moves come from {25,30,35,40}, which appears only once.
    std::vector<DirtyRect> damage;
};

std::ostream& operator<<(std::ostream& os, const FoldCase& c) {
    return os << c.name;
}

// In the joining case the second new move reads from {30,30,40,40}, exactly the first one's
// destination, so the two become {30,50,40,60 by 10,20}. A source that only partly overlaps
// another destination cannot be joined and spills. Moves with an empty rectangle or no
// displacement count as no prior moves at all.
const FoldCase KFoldCases[] = {
    {"PriorMovesBecomeDamageNewOnesSurvive",
     movesOf({{0, 0, 10, 10, 0, 20}}),
     DirtyRects{},
     movesOf({{50, 50, 60, 60, 10, 0}}),
     DirtyRects{},
     {{50, 50, 60, 60, 10, 0}},
     {{0, 0, 10, 10}, {0, -20, 10, -10}}},
    {"NewMoveFromDamagedSourceSpillsEveryNewMove",
     movesOf({{0, 0, 10, 10, 0, 20}}),
     DirtyRects{},
     movesOf({{50, 50, 60, 60, 10, 0}, {5, 5, 15, 15, 0, 2}}),
     DirtyRects{},
     {},
     {{0, 0, 10, 10}, {0, -20, 10, -10}, {50, 50, 60, 60}, {40, 50, 50, 60}, {5, 5, 15, 15}, {5, 3, 15, 13}}},
    {"WithoutPriorMovesTheNewMovesStayUntested",
     MoveList{},
     damageOf({{40, 50, 50, 60}}),
     movesOf({{50, 50, 60, 60, 10, 0}}),
     DirtyRects{},
     {{50, 50, 60, 60, 10, 0}},
     {{40, 50, 50, 60}}},
    {"NewMoveContinuingAnEarlierOneJoinsIt",
     movesOf({{0, 0, 4, 4, 0, 100}}),
     DirtyRects{},
     movesOf({{30, 30, 40, 40, 10, 0}, {30, 50, 40, 60, 0, 20}}),
     DirtyRects{},
     {{30, 50, 40, 60, 10, 20}},
     {{0, 0, 4, 4}, {0, -100, 4, -96}}},
    {"SourceOverlappingAnotherMovesDestinationSpills",
     movesOf({{0, 0, 4, 4, 0, 100}}),
     DirtyRects{},
     movesOf({{30, 30, 40, 40, 5, 0}, {45, 30, 55, 40, 20, 0}}),
     DirtyRects{},
     {},
     {{0, 0, 4, 4}, {0, -100, 4, -96}, {30, 30, 40, 40}, {25, 30, 35, 40}, {45, 30, 55, 40}}},
    {"InvalidPriorMovesCountAsNone",
     movesOf({{0, 0, 0, 10, 0, 20}, {0, 0, 10, 10, 0, 0}}),
     DirtyRects{},
     movesOf({{50, 50, 60, 60, 10, 0}}),
     DirtyRects{},
     {{50, 50, 60, 60, 10, 0}},
     {}},
};

class PublishFold : public Publish, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(PublishFold, KeepsMovesOnlyWhenTheyStillHold) {
    const FoldCase& c = GetParam();
    publishFrame(producer, c.priorDamage, c.priorMoves);
    // No take happens between the two publishes, so the first frame is always folded into the
    // second.
    const int slot = publishFrame(producer, c.newDamage, c.newMoves);
    const SlotRecord& r = s.seg()->slots[slot];
    EXPECT_EQ(r.flags, KFlagMerged);
    EXPECT_EQ(movesOf(r), c.keptMoves);
    EXPECT_EQ(rectsOf(r), c.damage);
}

INSTANTIATE_TEST_SUITE_P(Cases, PublishFold, ::testing::ValuesIn(KFoldCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Publish, GrayFrameStrideIsItsWidthInASlotSizedForFourBytes) {
    // The fixture's 8192-byte slots are far too small for this frame, so the test makes its own
    // segment.
    Segment big(uint64_t(1584) * 4 * 1184);
    Producer p;
    p.attach(big.map.base, big.seg()->header.slotBytes, KDataOffset);
    const int slot = p.chooseSlot();
    SlotRecord& r = p.record(slot);
    r.width = 1584;
    r.height = 1184;
    r.stride = 1584;
    r.pixels = uint32_t(Pixels::Gray8);
    p.publish(slot, DirtyRects{}, MoveList{}, KFlagFull, 1584, 1184, 0, 0, 0);
    Consumer c;
    c.attach(big.map.base, big.seg()->header.slotBytes);
    Consumer::Frame f;
    ASSERT_TRUE(c.take(f));
    EXPECT_EQ(f.stride, 1584u);
    EXPECT_EQ(f.pixels, 1u);
    // The frame is in slot 0, whose pixels begin right at the data offset.
    EXPECT_EQ(f.data, big.map.base + KDataOffset);
}

// --- Taking ------------------------------------------------------------------

TEST_F(Publish, NothingPublishedTakesNothingAndReleasesNothing) {
    s.seg()->header.held = 2;  // as if the engine held a slot through a restart
    Consumer::Frame f;
    EXPECT_FALSE(consumer.take(f));
    // A take that finds nothing leaves held alone. Clearing it would let the producer choose a
    // slot that is still being read.
    EXPECT_EQ(s.seg()->header.held, 2);
    EXPECT_FALSE(consumer.framePending());
}

TEST_F(Publish, TakeHoldsTheSlotUntilTheNextTakeFindsAFrame) {
    publishFrame(producer, damageOf({{0, 0, 1, 1}}));
    Consumer::Frame f;
    ASSERT_TRUE(consumer.take(f));
    EXPECT_EQ(f.slot, 0);
    EXPECT_EQ(f.seq, 1u);
    EXPECT_EQ(s.seg()->header.held, 0);
    // Taking moves the index from latest to held, so the frame cannot be taken twice and the next
    // publish will not fold it.
    EXPECT_EQ(s.seg()->header.latest, -1);
    EXPECT_FALSE(consumer.take(f));
    // The frame taken earlier stays usable after an empty take. Its slot is given up only when
    // another frame is taken or release is called.
    EXPECT_EQ(s.seg()->header.held, 0);
    const int next = publishFrame(producer, damageOf({{0, 0, 1, 1}}));
    EXPECT_EQ(next, 1);
    ASSERT_TRUE(consumer.take(f));
    EXPECT_EQ(f.slot, 1);
    EXPECT_EQ(s.seg()->header.held, 1);
    consumer.release();
    EXPECT_EQ(s.seg()->header.held, -1);
}

struct RecordCase {
    const char* name;
    uint32_t flags;
    std::vector<DirtyRect> rects;
    uint32_t rectCount;  // written as the record's count (may exceed the rectangles listed)
    std::vector<MoveRecord> moves;
    uint32_t moveCount;
    bool all;
    size_t rectsTaken;
    std::vector<MoveRecord> movesTaken;
};

std::ostream& operator<<(std::ostream& os, const RecordCase& c) {
    return os << c.name;
}

std::vector<DirtyRect> disjoint(int n) {
    std::vector<DirtyRect> v;
    // Squares of 2 x 2 spaced four apart, so i = 3 gives {12,0,14,2}. The gap of two pixels keeps
    // neighbours from overlapping or touching.
    for (int i = 0; i < n; ++i)
        v.push_back(DirtyRect{i * 4, 0, i * 4 + 2, 2});
    return v;
}

// A record gives at most 64 rectangles and 8 moves whatever its counts claim. {9,9,3,3} has its
// corners reversed and is skipped like an empty rectangle.
const RecordCase KRecordCases[] = {
    {"FullWithRectanglesGivesAll", KFlagFull, disjoint(5), 5, {}, 0, true, 0, {}},
    {"SixtyFourDisjointAllKept", 0, disjoint(64), 64, {}, 0, false, 64, {}},
    {"CountAboveSixtyFourReadsSixtyFour", 0, disjoint(64), 900, {}, 0, false, 64, {}},
    {"EmptyRectanglesSkipped", 0, {{0, 0, 0, 5}, {1, 1, 2, 2}, {9, 9, 3, 3}}, 3, {}, 0, false, 1, {}},
    {"UnusableMovesDropped",
     0,
     {},
     0,
     {{0, 0, 4, 4, 0, 0}, {0, 0, 0, 4, 1, 1}, {0, 0, 4, 4, 1, 0}},
     3,
     false,
     0,
     {{0, 0, 4, 4, 1, 0}}},
    {"MoveCountAboveEightReadsEight",
     0,
     {},
     0,
     std::vector<MoveRecord>(8, MoveRecord{0, 0, 4, 4, 0, 1}),
     50,
     false,
     0,
     std::vector<MoveRecord>(8, MoveRecord{0, 0, 4, 4, 0, 1})},
};

class TakeRecord : public Publish, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(TakeRecord, RebuildsDamageAndMovesFromTheRecord) {
    const RecordCase& c = GetParam();
    SlotRecord& r = s.seg()->slots[2];
    r.width = 64;
    r.height = 32;
    // The geometry has to be valid or take would refuse the record before its damage matters: 64 x
    // 4 is 256, and 256 x 32 fills the 8192-byte slot exactly.
    r.stride = 256;
    r.flags = c.flags;
    r.rectCount = c.rectCount;
    std::copy(c.rects.begin(), c.rects.end(), r.rects);
    r.moveCount = c.moveCount;
    std::copy(c.moves.begin(), c.moves.end(), r.moves);
    r.seq = 7;
    s.seg()->header.latest = 2;
    Consumer::Frame f;
    ASSERT_TRUE(consumer.take(f));
    EXPECT_EQ(f.dirty.all, c.all);
    EXPECT_EQ(size_t(f.dirty.count), c.rectsTaken);
    EXPECT_EQ(std::vector<MoveRecord>(f.moves.moves, f.moves.moves + f.moves.count), c.movesTaken);
    EXPECT_EQ(f.seq, 7u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeRecord, ::testing::ValuesIn(KRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct HostileCase {
    const char* name;
    int32_t latest;
    uint32_t width, height, stride, pixels;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) {
    return os << c.name;
}

// Each row breaks one of the checks on slot index, size or stride. A stride of 256 over 33 rows
// needs 8448 bytes of an 8192-byte slot. Over 0x10000001 rows the product wraps to 256 in 32 bits,
// so it must be computed in 64 bits to be refused.
const HostileCase KHostile[] = {
    {"SlotIndexPastThree", 7, 64, 32, 256, 0},
    {"NegativeSlotIndex", -5, 64, 32, 256, 0},
    {"ZeroWidth", 1, 0, 32, 256, 0},
    {"StrideBelowTheRow", 1, 64, 32, 200, 0},
    {"StrideTimesHeightPastTheSlot", 1, 64, 33, 256, 0},
    {"HeightThatWouldWrap", 1, 64, 0x10000001u, 256, 0},
    {"SideAboveTheCap", 1, 20000, 1, 20000, 1},
};

class TakeHostile : public Publish, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(TakeHostile, IsRefusedAndTheSlotReleased) {
    const HostileCase& c = GetParam();
    // slotBytes of the fixture: 64 x 4 x 32.
    SlotRecord& r = s.seg()->slots[1];
    r.width = c.width;
    r.height = c.height;
    r.stride = c.stride;
    r.pixels = c.pixels;
    s.seg()->header.latest = c.latest;
    Consumer::Frame f;
    std::string why;
    EXPECT_FALSE(consumer.take(f, &why));
    EXPECT_FALSE(why.empty());
    // Both the shared header and the consumer's own idea of the held slot must be cleared, or a
    // bad record would keep a slot from the producer.
    EXPECT_EQ(s.seg()->header.held, -1);
    EXPECT_EQ(consumer.heldSlot(), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, TakeHostile, ::testing::ValuesIn(KHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Request block -----------------------------------------------------------

TEST_F(Publish, RequestIsSeenOnceAfterTheCounterMoves) {
    uint64_t lastSeen = 0;
    Request q{};
    // The counter is still 0, equal to lastSeen, so there is nothing new to report.
    EXPECT_FALSE(producer.pollRequest(&lastSeen, &q));
    EXPECT_TRUE(writeRequest(s.seg(), 1584, 1184, Pixels::Gray8, 33333));
    // Repeating the same request does not move the counter, so the producer is not made to apply
    // it again.
    EXPECT_FALSE(writeRequest(s.seg(), 1584, 1184, Pixels::Gray8, 33333));
    EXPECT_EQ(s.seg()->request.counter, 1u);
    ASSERT_TRUE(producer.pollRequest(&lastSeen, &q));
    EXPECT_EQ(q.width, 1584u);
    EXPECT_EQ(q.height, 1184u);
    EXPECT_EQ(q.pixels, 1u);
    EXPECT_EQ(q.intervalUs, 33333u);
    EXPECT_EQ(lastSeen, 1u);
    EXPECT_FALSE(producer.pollRequest(&lastSeen, &q));
    // A newly mapped segment's writer starts from 0 and applies the request at once.
    uint64_t fresh = 0;
    EXPECT_TRUE(producer.pollRequest(&fresh, &q));
}

// --- Cursor block --------------------------------------------------------------

TEST(CursorBlock, ReaderRefusesAMissingOrMisshapenImage) {
    Segment s;
    CursorBlock& b = s.seg()->cursor;
    std::vector<uint8_t> pixels(KCursorPixelBytes);
    CursorImage img;
    EXPECT_FALSE(readCursor(b, &img, pixels.data(), pixels.size()));

    // Writing takes two steps: begin hands out the pixel area, then finish stores the geometry and
    // sequence and makes the image readable.
    std::memset(beginCursorImage(b), 0x7F, 32 * 32 * 4);
    finishCursorImage(b, 32, 32, 40, -3, 1);
    ASSERT_TRUE(readCursor(b, &img, pixels.data(), pixels.size()));
    EXPECT_EQ(img.seq, 1u);
    EXPECT_EQ(img.width, 32u);
    EXPECT_EQ(img.hotX, 40);  // clamping is the reader's caller's business
    EXPECT_EQ(pixels[32 * 32 * 4 - 1], 0x7F);
    // The image needs 4096 bytes, and a buffer one byte shorter is refused instead of receiving
    // part of it.
    EXPECT_FALSE(readCursor(b, &img, pixels.data(), 32 * 32 * 4 - 1));

    // 257 x 1 needs only 1028 bytes, which the buffer has room for, so this image is refused for
    // its side and not for its size.
    finishCursorImage(b, 257, 1, 0, 0, 2);
    EXPECT_FALSE(readCursor(b, &img, pixels.data(), pixels.size()));
    markCursorMissing(b);
    EXPECT_FALSE(readCursor(b, &img, pixels.data(), pixels.size()));
    // An image that has been begun but not finished must not be readable.
    beginCursorImage(b);
    EXPECT_FALSE(readCursor(b, &img, pixels.data(), pixels.size()));
}

// The image and geometry the writer process stores for sequence seq.
uint32_t cursorSide(uint64_t seq) {
    // Sides run from 64 to 255: sequence 191 gives 255 and 192 starts again at 64. The changing
    // size lets geometry from one image with pixels from another be noticed.
    return 64 + uint32_t(seq % 192);
}
uint8_t cursorByte(uint64_t seq, size_t i) {
    // For a given i, neighbouring sequences differ by 65 or 66 modulo 256, so a single byte left
    // over from the image before is enough to show. At i = 0, sequence 1 gives 65 and sequence 2
    // gives 131.
    return uint8_t((seq * 131 + i * 7) >> 1);
}

// A second process rewrites the cursor block as fast as it can, each image
// derived from its sequence; every image this process accepts must be
// exactly the one its sequence names.
TEST(CursorBlock, SeqlockReaderNeverAcceptsATornImageAcrossProcesses) {
    Segment s;
    CursorBlock& b = s.seg()->cursor;
    // A shared page of its own tells the writer process to stop.
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // The page is mapped shared, so parent and child use the same atomic after the fork. A private
    // page would be copied and the child would never see the stop.
    auto* stop = new (page) std::atomic<uint32_t>(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        uint64_t seq = 0;
        // Relaxed order is enough because the flag carries no other data with it.
        while (stop->load(std::memory_order_relaxed) == 0) {
            ++seq;
            const uint32_t side = cursorSide(seq);
            uint8_t* px = beginCursorImage(b);
            for (size_t i = 0; i < size_t(side) * side * 4; ++i)
                px[i] = cursorByte(seq, i);
            finishCursorImage(b, side, side, int32_t(side / 2), int32_t(seq % 7), seq);
            // Pauses of 0 to 49 us leave the reader whole images to copy
            // between rewrites as well as rewrites in the middle of a copy.
            std::this_thread::sleep_for(std::chrono::microseconds(seq % 50));
        }
        // _exit skips destructors and GoogleTest's own shutdown. A normal return would run the
        // Segment destructor in the child and unlink the parent's segment.
        _exit(0);
    }
    std::vector<uint8_t> pixels(KCursorPixelBytes);
    uint64_t accepted = 0, refused = 0, lastSeq = 0;
    bool torn = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    while (std::chrono::steady_clock::now() < until && !torn) {
        CursorImage img;
        if (!readCursor(b, &img, pixels.data(), pixels.size())) {
            // A refusal is normal here: nothing may be written yet, or the writer got in during
            // the copy. The reader just tries again.
            ++refused;
            continue;
        }
        ++accepted;
        // Geometry and hot spot are recomputed from the sequence the image claims. The sequence
        // may repeat when the reader is faster than the writer, but must not go backwards.
        torn = img.width != cursorSide(img.seq) || img.height != img.width ||
               img.hotX != int32_t(img.width / 2) || img.hotY != int32_t(img.seq % 7) || img.seq < lastSeq;
        for (size_t i = 0; i < size_t(img.width) * img.height * 4 && !torn; ++i)
            torn = pixels[i] != cursorByte(img.seq, i);
        // Set after the checks, so when the loop ends on a torn image this names that image in the
        // failure message.
        lastSeq = img.seq;
    }
    // The child loops until it sees this, so it must be stored before waitpid or the wait would
    // never end.
    stop->store(1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    munmap(page, 4096);
    EXPECT_FALSE(torn) << "accepted image of seq " << lastSeq << " does not match its sequence";
    // Without an accepted image the loop would have compared nothing and the torn check would pass
    // without meaning.
    EXPECT_GT(accepted, 0u);
    RecordProperty("accepted", int(accepted));
    // Refusals depend on timing, so their number is only reported and not tested.
    RecordProperty("refused", int(refused));
}

}  // namespace
}  // namespace FrameShm
}  // namespace Tavro
