// The frame writer over real segments: mapping and its refusals, capacity,
// tolerance, every write result, what a published record carries (damage,
// moves, flags, folding), the GPU path and each way its set-up can fail,
// request polling and the cursor block, no allocation per frame, and a
// segment switch storm while frames are written.
#include "capture-service/FrameWriter.h"
#include "tests/capture-service/CaptureTestSupport.h"
#include "tests/frame/AllocationCounter.h"

#include <atomic>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ostream>
#include <random>
#include <sys/stat.h>
#include <thread>

namespace Tavro {

// Lets GoogleTest print rectangles in failed comparisons; it has to be in the namespace of
// DirtyRect to be found.
std::ostream& operator<<(std::ostream& os, const DirtyRect& r) {
    return os << "(" << r.x1 << "," << r.y1 << "," << r.x2 << "," << r.y2 << ")";
}

namespace {

using namespace Tavro::test;
using FrameShm::Pixels;
using platform::capture::KPixelFormatBGRA;

// The record lies in shared memory, so its count is clamped to 64 before it is used as a length.
// Returning a copy also keeps the result stable if the slot is written again.
std::vector<DirtyRect> rectsOf(const FrameShm::SlotRecord& r) {
    return std::vector<DirtyRect>(r.rects, r.rects + std::min<uint32_t>(r.rectCount, 64));
}
// The same clamp for moves, at 8 entries.
std::vector<MoveRecord> movesOf(const FrameShm::SlotRecord& r) {
    return std::vector<MoveRecord>(r.moves, r.moves + std::min<uint32_t>(r.moveCount, 8));
}

// The slot `latest` names.
const FrameShm::SlotRecord& latestRecord(const TestSegment& s) {
    // Read once into a local, so the check and the index use the same value.
    const int32_t l = s.seg()->header.latest;
    // EXPECT records the failure and goes on, since ASSERT cannot be used in a function that
    // returns a value. The fallback to slot 0 then avoids a negative index. The reference returned
    // points into the segment and shows whatever that slot holds later.
    EXPECT_GE(l, 0);
    return s.seg()->slots[l < 0 ? 0 : l];
}

TEST(FrameWriter, WriteBeforeAnySegmentIsNotReady) {
    FrameWriter w(DamageOptions{});
    Picture p(8, 8, 1);
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KNotReady);
    EXPECT_FALSE(w.pollRequest());
    // The callback must not run without a mapping, as there is no cursor block to pass; the
    // failure inside it catches a call.
    EXPECT_FALSE(w.withCursorBlock([](FrameShm::CursorBlock&) { ADD_FAILURE(); }));
}

TEST(FrameWriter, MapsASegmentAndSaysSo) {
    LogCapture log;
    TestSegment s(64, 32, 4);
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    EXPECT_TRUE(w.mapped());
    EXPECT_EQ(w.generation(), 4u);
    // One slot holds 64 * 32 * 4 = 8192 bytes. Four of them make 32768, which leaves 284032 bytes
    // ahead of the pixels; the refusal cases below use 284031, one byte less.
    EXPECT_EQ(log.out(),
              (std::vector<std::string>{"frame segment generation 4 mapped (316800 bytes, 8192 per slot)"}));
    // Every descriptor of the segment, the engine's and the writer's, is
    // closed on exec: none leaks into a child.
    int descriptors = 0;
    for (int fd = 0; fd < 1024; ++fd) {
        // readlink adds no terminator, so the buffer is zeroed and one byte is held back.
        char target[256] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        // Descriptors that are not open fail in readlink and are skipped, as are those that lead
        // to other files. The segment name brings its own leading slash.
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 ||
            std::string(target) != "/dev/shm" + s.name)
            continue;
        ++descriptors;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    }
    EXPECT_EQ(descriptors, 2);
}

struct OpenCase {
    const char* name;
    // Prepares an object under name (or none); returns false to skip.
    std::function<bool(const std::string& name)> prepare;
    std::string line;  // with <name> replaced
};

std::ostream& operator<<(std::ostream& os, const OpenCase& c) {
    return os << c.name;
}

// Builds a valid segment, lets spoil change its header, and drops the mapping while the name
// stays, so the writer can still open it. With a single field wrong, a refusal can be traced to
// that field's check. The caller has to unlink the name.
bool segmentWith(const std::string& name, const std::function<void(FrameShm::Layout*)>& spoil) {
    FrameShm::Mapping m;
    std::string error;
    if (!FrameShm::createSegment(name, 1, 4096, &m, &error)) return false;
    spoil(m.layout());
    FrameShm::closeMapping(&m);
    return true;
}

// Each entry breaks one condition and names the one line it must print. The header cases share a
// line because the writer reports them alike.
const OpenCase KOpen[] = {
    {"Missing", [](const std::string&) { return true; }, "shm_open(<name>) failed"},
    {"TooSmall",
     [](const std::string& name) {
         const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
         // One byte short of what has to precede the pixels, so the size must be checked before
         // the header is believed.
         const bool ok = fd >= 0 && ftruncate(fd, 284031) == 0;
         close(fd);
         return ok;
     },
     "frame segment <name> is too small to be one"},
    {"WrongMagic",
     [](const std::string& n) { return segmentWith(n, [](FrameShm::Layout* l) { l->header.magic = 1; }); },
     "frame segment <name> is not one this build understands"},
    {"WrongVersion",
     [](const std::string& n) { return segmentWith(n, [](FrameShm::Layout* l) { l->header.version = 4; }); },
     "frame segment <name> is not one this build understands"},
    {"WrongSlotCount",
     [](const std::string& n) {
         return segmentWith(n, [](FrameShm::Layout* l) { l->header.slotCount = 3; });
     },
     "frame segment <name> is not one this build understands"},
    {"DataOffsetInsideTheRecords",
     [](const std::string& n) {
         return segmentWith(n, [](FrameShm::Layout* l) { l->header.dataOffset = 284031; });
     },
     "frame segment <name> is not one this build understands"},
    {"SlotsPastTheEnd",
     [](const std::string& n) {
         // The segment was made for slots of 4096 bytes. One byte more per slot puts the end of
         // the last slot outside the mapping.
         return segmentWith(n, [](FrameShm::Layout* l) { l->header.slotBytes = 4097; });
     },
     "frame segment <name> is not one this build understands"},
    {"SlotBytesThatWrapWhenMultiplied",
     [](const std::string& n) {
         // Four slots of 2^62 bytes make 2^64, which wraps to 0 in 64 bits. A check that simply
         // multiplied would find that this fits.
         return segmentWith(n, [](FrameShm::Layout* l) { l->header.slotBytes = uint64_t(1) << 62; });
     },
     "frame segment <name> is not one this build understands"},
    {"OwnedByAnotherUser",
     [](const std::string& n) {
         // Giving a file to another user needs root, so for anybody else the case reports false
         // and is skipped.
         if (geteuid() != 0) return false;
         FrameShm::Mapping m;
         std::string error;
         if (!FrameShm::createSegment(n, 1, 4096, &m, &error)) return false;
         // Mode 0666 keeps the permission bits from being the reason for the refusal; only the
         // owner is wrong.
         const bool ok = fchown(m.fd, 65534, 65534) == 0 && fchmod(m.fd, 0666) == 0;
         FrameShm::closeMapping(&m);
         return ok;
     },
     "frame segment <name> belongs to another user"},
};

class OpenRefused : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenRefused, PrintsOneLineAndLeavesTheWriterUnmapped) {
    LogCapture log;
    // A good segment is mapped first, so the test also shows that a refused open drops the earlier
    // mapping and does not leave the writer on it.
    TestSegment good(64, 32);
    const std::string name = uniqueSegmentName("bad");
    if (!GetParam().prepare(name)) {
        shm_unlink(name.c_str());
        GTEST_SKIP() << "this case needs to run as root";
    }
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(good.name.c_str()));
    EXPECT_FALSE(w.openSegment(name.c_str()));
    // Unlinked before the checks, so that a failing one leaves no object behind in shared memory.
    shm_unlink(name.c_str());
    EXPECT_FALSE(w.mapped());
    std::string line = GetParam().line;
    // Puts the real name in place of the six characters of the placeholder. Every expected line
    // must contain it, as replace throws when find comes back empty-handed.
    line.replace(line.find("<name>"), 6, name);
    EXPECT_EQ(log.err(), (std::vector<std::string>{line}));
    Picture p(8, 8, 1);
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KNotReady);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenRefused, ::testing::ValuesIn(KOpen),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameWriter, EmptyNameFailsWithoutALine) {
    LogCapture log;
    FrameWriter w(DamageOptions{});
    // A null pointer and an empty string both count as having no segment, which is no error worth
    // a log line.
    EXPECT_FALSE(w.openSegment(nullptr));
    EXPECT_FALSE(w.openSegment(""));
    EXPECT_TRUE(log.err().empty());
}

// --- Capacity --------------------------------------------------------------

TEST(FrameWriter, TooSmallSegmentIsReportedOncePerSize) {
    LogCapture log;
    // 800 * 600 * 4 = 1,920,000 bytes per slot, while a 1584x1184 colour frame needs 7,501,824.
    TestSegment s(800, 600);
    FrameWriter w(DamageOptions{});
    int tooSmall = 0;
    w.setOnTooSmall([&](uint32_t width, uint32_t height) {
        ++tooSmall;
        EXPECT_EQ(width, 1584u);
        EXPECT_EQ(height, 1184u);
    });
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    w.setFitSize(1584, 1184);
    Picture p(1584, 1184, 2);
    // Three refused writes must lead to one callback and one log line; otherwise a capture at full
    // rate would repeat the request for every frame.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KNotReady);
    EXPECT_EQ(tooSmall, 1);
    EXPECT_EQ(log.err(),
              (std::vector<std::string>{"frame 1584x1184 does not fit the 1920000-byte slots; asking the "
                                        "server for a larger segment"}));
    EXPECT_EQ(s.seg()->header.publishCount, 0u);
    EXPECT_FALSE(w.ensureCapacity(1584, 1184, Pixels::BGRA32));
    EXPECT_EQ(tooSmall, 1) << "same size: no second notice";
    // One byte per pixel: 1,875,456 bytes fit the 1,920,000-byte slots.
    EXPECT_TRUE(w.ensureCapacity(1584, 1184, Pixels::Gray8));
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
}

TEST(FrameWriter, HugeRequestIsRefusedWithoutWriting) {
    LogCapture log;
    TestSegment s(64, 32);
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    // 65536 * 65536 is 2^32 and becomes 0 in 32-bit arithmetic, which would fit any slot. The size
    // has to be computed in 64 bits.
    EXPECT_FALSE(w.ensureCapacity(65536, 65536, Pixels::BGRA32));
    EXPECT_FALSE(w.ensureCapacity(65536, 65536, Pixels::Gray8));
    // The Gray8 attempt prints nothing new: the notice is tied to width and height, not to the
    // format.
    EXPECT_EQ(log.count("frame 65536x65536 does not fit the 8192-byte slots"), 1);
    w.setFitSize(65536, 65536);
    Picture p(8, 8, 1);
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KNotReady);
    EXPECT_EQ(s.seg()->header.publishCount, 0u);
}

TEST(FrameWriter, GrayRequestSwitchesTheFormatAndTolerance) {
    TestSegment s(64, 32);
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    EXPECT_EQ(w.damageTolerance(), 0);
    ASSERT_TRUE(w.ensureCapacity(64, 32, Pixels::Gray8));
    EXPECT_EQ(w.pixels(), Pixels::Gray8);
    EXPECT_EQ(w.damageTolerance(), FrameWriter::tolerance(true, false));
    // A deep source changes the tolerance again, and adoptSource returns the new value. The
    // expectation comes from the same static rule, not from a literal, so both have to agree.
    EXPECT_EQ(w.adoptSource(true), FrameWriter::tolerance(true, true));
}

struct ToleranceCase {
    const char* name;
    // The text of the environment variable, or null when it is not set.
    const char* variable;
    bool gray, deep;
    uint8_t expected;
};

std::ostream& operator<<(std::ostream& os, const ToleranceCase& c) {
    return os << c.name;
}

// A variable that holds a usable number wins over the default for every format and depth. Unset,
// empty and negative values fall back to the default, which is 2 for 8-bit gray and 0 otherwise.
// Text without a number reads as 0, trailing text is ignored, and 300 is capped at 255 because the
// tolerance is a byte.
const ToleranceCase KTolerances[] = {
    {"UnsetGray8Bit", nullptr, true, false, 2},
    {"UnsetGray10Bit", nullptr, true, true, 0},
    {"UnsetColour8Bit", nullptr, false, false, 0},
    {"UnsetColour10Bit", nullptr, false, true, 0},
    {"FiveGray", "5", true, false, 5},
    {"FiveColour10Bit", "5", false, true, 5},
    {"EmptyIsUnset", "", true, false, 2},
    {"TextIsZero", "abc", true, false, 0},
    {"LeadingIntegerOnly", "7px", false, false, 7},
    {"NegativeIsUnset", "-3", true, false, 2},
    {"AboveAByteIs255", "300", false, false, 255},
};

class Tolerance : public ::testing::TestWithParam<ToleranceCase> {};

TEST_P(Tolerance, FollowsTheVariableOrTheDefaultRule) {
    const ToleranceCase& c = GetParam();
    EXPECT_EQ(FrameWriter::toleranceFrom(c.variable, c.gray, c.deep), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, Tolerance, ::testing::ValuesIn(KTolerances),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Publishing ------------------------------------------------------------

class Writer : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a mapped
    // writer.
    void SetUp() override { ASSERT_TRUE(w.openSegment(s.name.c_str())); }
    // Members are destroyed in reverse order: the writer first, then the segment, then the log,
    // which therefore captures what the other two print from start to end.
    LogCapture log;
    TestSegment s{1584, 1184};
    FrameWriter w{DamageOptions{}};
};

TEST_F(Writer, FirstFramePublishesWholeThenUnchangedThenItsDamage) {
    Picture p(200, 100, 3);
    EXPECT_EQ(w.write(grabOf(p, 777)), FrameWriter::KPublished);
    const FrameShm::SlotRecord& r = latestRecord(s);
    EXPECT_EQ(r.seq, 1u);
    EXPECT_EQ(r.flags, FrameShm::KFlagFull);
    EXPECT_EQ(r.width, 200u);
    EXPECT_EQ(r.stride, 800u);
    EXPECT_EQ(r.captureNs, 777u);
    EXPECT_GE(r.publishNs, r.captureNs);
    EXPECT_EQ(r.nativeWidth, 200u);
    // The first frame goes to the first slot, right at the data offset. The rows have no padding,
    // since the stride is 200 * 4 = 800, so a single comparison covers the picture.
    EXPECT_EQ(0, std::memcmp(s.map.base + FrameShm::KDataOffset, p.bytes.data(), p.bytes.size()));

    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KUnchanged);
    EXPECT_EQ(s.seg()->header.publishCount, 1u);
    FrameShm::Consumer::Frame f;
    // Taking the first frame lets the next one carry only its own damage; an untaken frame would
    // be folded into it.
    ASSERT_TRUE(s.consumer.take(f));
    p.at(150, 70)[0] ^= 0xFF;
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    const FrameShm::SlotRecord& r2 = latestRecord(s);
    EXPECT_EQ(r2.seq, 2u);
    EXPECT_EQ(r2.flags, 0u);
    // Damage is reported in tiles of 32 pixels: x = 150 lies in 128 to 160 and y = 70 in 64 to 96.
    EXPECT_EQ(rectsOf(r2), (std::vector<DirtyRect>{{128, 64, 160, 96}}));
    p.at(10, 10)[0] ^= 0xFF;
    EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    const FrameShm::SlotRecord& r3 = latestRecord(s);
    EXPECT_EQ(r3.flags, FrameShm::KFlagMerged) << "the second frame was never taken";
    // The record holds the new tile and the one from the untaken frame, so a consumer that skipped
    // a frame still learns of everything that changed.
    EXPECT_EQ(rectsOf(r3), (std::vector<DirtyRect>{{0, 0, 32, 32}, {128, 64, 160, 96}}));
    EXPECT_EQ(s.seg()->header.mergeCount, 1u);
}

// The slots no frame was written into are prepared one per call once the
// first frame is out, and each only once per segment.
TEST_F(Writer, UnwrittenSlotsArePreparedOnceEachAfterTheFirstFrame) {
    Picture p(200, 100, 3);
    EXPECT_FALSE(w.prepareSlot()) << "nothing to size the preparation by yet";
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    // The loop starts at 1 because the first frame has already filled one slot; one call per
    // remaining slot uses them up.
    for (int i = 1; i < int(FrameShm::KSlotCount); ++i)
        EXPECT_TRUE(w.prepareSlot()) << i;
    EXPECT_FALSE(w.prepareSlot());
    // Preparation must touch only free slots, so the published picture is still intact.
    EXPECT_EQ(0, std::memcmp(s.map.base + FrameShm::KDataOffset, p.bytes.data(), p.bytes.size()));

    TestSegment next{1584, 1184, 2};
    ASSERT_TRUE(w.openSegment(next.name.c_str()));
    EXPECT_FALSE(w.prepareSlot()) << "a new segment waits for its own first frame";
    p.at(10, 10)[0] ^= 0xFF;
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    EXPECT_TRUE(w.prepareSlot());
}

TEST_F(Writer, GrayFrameOfTheDefaultWidthHasItsWidthAsStride) {
    ASSERT_TRUE(w.ensureCapacity(1584, 1184, Pixels::Gray8));
    Picture p(1584, 1184, 4);
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    // One byte per pixel and no padding, so the stride equals the width.
    EXPECT_EQ(latestRecord(s).stride, 1584u);
    EXPECT_EQ(latestRecord(s).pixels, 1u);
}

TEST_F(Writer, BlankFrameIsPublishedWithoutPixelsAndFoldsAnUntakenOne) {
    Picture p(64, 64, 5);
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    FrameShm::Consumer::Frame f;
    ASSERT_TRUE(s.consumer.take(f));
    // This frame is left untaken on purpose: its tile, 32 to 64 on both axes, is what the blank
    // frame has to fold in.
    p.at(40, 40)[1] ^= 0x80;
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);

    Grab blank;
    blank.blank = true;
    blank.full = true;
    blank.dirty.markAll();
    blank.width = 64;
    blank.height = 64;
    blank.nativeWidth = 64;
    blank.nativeHeight = 64;
    // A failed write yields -1, so the next assertion stops the test before the slot number is
    // used for an address.
    const int slot = w.write(blank) == FrameWriter::KPublished ? s.seg()->header.latest : -1;
    ASSERT_GE(slot, 0);
    const uint8_t* pixels = s.map.base + FrameShm::KDataOffset + uint64_t(slot) * s.seg()->header.slotBytes;
    // 11 here and 9 further down differ by 2, the merged bit: it is set only while the frame
    // before has not been taken.
    EXPECT_EQ(s.seg()->slots[slot].flags, 11u);
    // The rectangle belongs to the folded frame. The blank one adds none, as the last check shows
    // with a count of 0.
    EXPECT_EQ(rectsOf(s.seg()->slots[slot]), (std::vector<DirtyRect>{{32, 32, 64, 64}}));
    EXPECT_EQ(s.seg()->slots[slot].sourceMoves, 0u);
    // This slot has not been written before, so it still has the zeros that new shared memory
    // starts with.
    EXPECT_EQ(pixels[0], 0) << "a blank frame writes no pixels";
    ASSERT_TRUE(s.consumer.take(f));
    ASSERT_EQ(w.write(blank), FrameWriter::KPublished);
    EXPECT_EQ(latestRecord(s).flags, 9u);
    EXPECT_EQ(latestRecord(s).rectCount, 0u);
}

TEST_F(Writer, FittedFrameCarriesNoMovesAndSameSizeKeepsThoseInside) {
    // From here on the damage comes from the rectangles in the grab and not from comparing pixels,
    // so the expected values do not depend on tiles.
    w.setTrustOsDamage(true);
    Picture p(400, 300, 6);
    Grab g = grabOf(p);
    g.dirty.add(DirtyRect{10, 10, 50, 50});
    g.moves.append(MoveRecord{100, 100, 150, 150, 10, 0});
    // A move gives its destination and the offset from its source. Here the source is (0,-5) to
    // (20,15), partly outside the frame, so a consumer could not copy from it.
    g.moves.append(MoveRecord{0, 0, 20, 20, 0, 5});  // source above the top
    ASSERT_EQ(w.write(g), FrameWriter::KPublished);
    FrameShm::SlotRecord r = latestRecord(s);
    EXPECT_EQ(movesOf(r), (std::vector<MoveRecord>{{100, 100, 150, 150, 10, 0}}));
    // The order is the OS damage, then the destination and the source of the refused move.
    EXPECT_EQ(rectsOf(r), (std::vector<DirtyRect>{{10, 10, 50, 50}, {0, 0, 20, 20}, {0, -5, 20, 15}}))
        << "a confined move's rectangles join the damage unclipped";
    EXPECT_EQ(r.sourceMoves, 2u);

    FrameShm::Consumer::Frame f;
    ASSERT_TRUE(s.consumer.take(f));
    // 400x300 to 800x600 is an exact double. Moves are given in source pixels, so a fitted frame
    // publishes none of them, while sourceMoves still counts the two that came in.
    w.setFitSize(800, 600);
    ASSERT_EQ(w.write(g), FrameWriter::KPublished);
    r = latestRecord(s);
    EXPECT_EQ(r.moveCount, 0u);
    EXPECT_EQ(r.sourceMoves, 2u);
    EXPECT_EQ(r.width, 800u);
    EXPECT_EQ(rectsOf(r), (std::vector<DirtyRect>{{20, 20, 100, 100}})) << "OS damage doubled with the frame";
}

TEST_F(Writer, UntakenMovesTurnIntoDamageAndTheNewOnesSurvive) {
    w.setTrustOsDamage(true);
    Picture p(400, 300, 7);
    Grab first = grabOf(p);
    first.dirty.add(DirtyRect{0, 0, 10, 10});
    // The offset is -30 in y, so the source is 30 rows below the destination: (200,230) to
    // (220,250), the last rectangle expected further down.
    first.moves.append(MoveRecord{200, 200, 220, 220, 0, -30});
    ASSERT_EQ(w.write(first), FrameWriter::KPublished);
    Grab second = grabOf(p);
    second.dirty.add(DirtyRect{300, 0, 310, 10});
    second.moves.append(MoveRecord{50, 100, 90, 140, 20, 0});
    ASSERT_EQ(w.write(second), FrameWriter::KPublished);
    const FrameShm::SlotRecord& r = latestRecord(s);
    EXPECT_EQ(r.flags, FrameShm::KFlagMerged);
    // The consumer never saw the first frame, so the old move cannot be replayed and both of its
    // areas become damage. The new move still stands as a move.
    EXPECT_EQ(movesOf(r), (std::vector<MoveRecord>{{50, 100, 90, 140, 20, 0}}));
    EXPECT_EQ(rectsOf(r),
              (std::vector<DirtyRect>{
                  {300, 0, 310, 10}, {0, 0, 10, 10}, {200, 200, 220, 220}, {200, 230, 220, 250}}));
}

TEST_F(Writer, FullGrabDropsItsMovesAndDamage) {
    Picture p(64, 64, 8);
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    FrameShm::Consumer::Frame f;
    ASSERT_TRUE(s.consumer.take(f));
    p.at(1, 1)[0] ^= 1;
    Grab g = grabOf(p);
    g.moves.append(MoveRecord{0, 0, 8, 8, 8, 0});
    w.setTrustOsDamage(true);
    // Full declares the whole frame changed. Moves and rectangles would add nothing to that, so
    // the record must carry neither, even with OS damage trusted.
    g.full = true;
    ASSERT_EQ(w.write(g), FrameWriter::KPublished);
    EXPECT_EQ(latestRecord(s).flags, FrameShm::KFlagFull);
    EXPECT_EQ(latestRecord(s).moveCount, 0u);
    EXPECT_EQ(latestRecord(s).rectCount, 0u);
}

TEST_F(Writer, ReplacementSegmentStartsAgainAtSequenceOne) {
    Picture p(64, 64, 9);
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    p.at(3, 3)[2] ^= 0x40;
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    EXPECT_EQ(latestRecord(s).seq, 2u);
    TestSegment next(1584, 1184, 2);
    ASSERT_TRUE(w.openSegment(next.name.c_str()));
    EXPECT_EQ(w.generation(), 2u);
    // Flips the bit back, so the new segment's first frame differs from the last one written. Its
    // sequence and its publish count start at 1, independent of the old segment.
    p.at(3, 3)[2] ^= 0x40;
    ASSERT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
    EXPECT_EQ(latestRecord(next).seq, 1u);
    EXPECT_EQ(next.seg()->header.publishCount, 1u);
}

TEST_F(Writer, BlankFrameBeyondTheSlotsHasNoRoomAndAnEmptyGrabIsNotReady) {
    Grab blank;
    blank.blank = true;
    blank.width = 1584;
    // One row more than the slots hold. A blank frame stores no pixels, yet its size is still
    // checked, since the record would describe a frame larger than the slot.
    blank.height = 1185;
    EXPECT_EQ(w.write(blank), FrameWriter::KNoRoom);
    EXPECT_EQ(s.seg()->header.publishCount, 0u);
    Grab empty;
    EXPECT_EQ(w.write(empty), FrameWriter::KNotReady);
    // A width without a height is still empty; both have to be set before a frame can be written.
    empty.width = 10;
    EXPECT_EQ(w.write(empty), FrameWriter::KNotReady);
}

TEST_F(Writer, RequestIsHandedOnOncePerChange) {
    std::vector<std::tuple<uint32_t, uint32_t, Pixels, uint32_t>> seen;
    w.setOnRequest([&](uint32_t width, uint32_t height, Pixels px, uint32_t us) {
        seen.emplace_back(width, height, px, us);
    });
    // Nothing has been requested yet, so a fresh segment must not look like a change.
    EXPECT_FALSE(w.pollRequest());
    FrameShm::writeRequest(s.seg(), 800, 600, Pixels::Gray8, 33333);
    EXPECT_TRUE(w.pollRequest());
    // The request is still in the segment, but it has been handled once and must not reach the
    // hook again.
    EXPECT_FALSE(w.pollRequest());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], std::make_tuple(800u, 600u, Pixels::Gray8, 33333u));
    // A newly mapped segment applies its request at once.
    TestSegment next(1584, 1184, 2);
    FrameShm::writeRequest(next.seg(), 1584, 1184, Pixels::BGRA32, 16667);
    ASSERT_TRUE(w.openSegment(next.name.c_str()));
    EXPECT_TRUE(w.pollRequest());
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(Writer, RequestHookMayCallBackIntoTheWriter) {
    w.setOnRequest([&](uint32_t width, uint32_t height, Pixels px, uint32_t) {
        // ensureCapacity runs inside pollRequest here. If a lock that both need were held across
        // the hook, this test would hang.
        EXPECT_TRUE(w.ensureCapacity(width, height, px));
    });
    FrameShm::writeRequest(s.seg(), 800, 600, Pixels::Gray8, 0);
    EXPECT_TRUE(w.pollRequest());
    EXPECT_EQ(w.pixels(), Pixels::Gray8);
}

TEST_F(Writer, CursorBlockIsReachedUnderTheMappingOnly) {
    EXPECT_TRUE(w.withCursorBlock([](FrameShm::CursorBlock& b) {
        // The image is written between the begin and finish calls; finishing it is what the valid
        // flag is checked for afterwards.
        std::memset(FrameShm::beginCursorImage(b), 0x11, 16);
        FrameShm::finishCursorImage(b, 2, 2, 1, 1, 1);
    }));
    EXPECT_EQ(s.seg()->cursor.valid, 1u);
    w.closeSegment();
    // After closing, the block is gone with the mapping, so the callback must be refused and not
    // handed a stale address.
    EXPECT_FALSE(w.withCursorBlock([](FrameShm::CursorBlock&) { ADD_FAILURE(); }));
}

TEST_F(Writer, SteadyFramesAllocateNothing) {
    Picture p(1584, 1184, 11);
    const platform::capture::SurfaceRef surface = randomSurface(1584, 1184, KPixelFormatBGRA, 12);
    w.setFitSize(1584, 1184);
    // Warm-up rounds through both paths, so that buffers made on first use exist before counting
    // starts.
    for (int i = 0; i < 3; ++i) {
        p.at(i, i)[0] ^= 0x20;
        w.write(grabOf(p));
        w.write(grabOf(surface.get(), 1584, 1184));
    }
    FrameShm::Consumer::Frame f;
    startCountingAllocations();
    for (int i = 0; i < 5; ++i) {
        // A different pixel changes each time, so every write goes all the way to publishing and
        // does not stop early as unchanged.
        p.at(100 + i, 100)[0] ^= 0x20;
        EXPECT_EQ(w.write(grabOf(p)), FrameWriter::KPublished);
        // Taking each frame gives its slot back and keeps damage from piling up; the consumer's
        // part is inside the counted stretch as well.
        s.consumer.take(f);
    }
    const long cpuAllocations = stopCountingAllocations();
    EXPECT_EQ(cpuAllocations, 0);
    startCountingAllocations();
    for (int i = 0; i < 5; ++i) {
        surface->lock(0);
        // The changed pixels are all in the first row, so the row stride is not needed.
        static_cast<uint8_t*>(surface->baseAddress())[size_t(i) * 4] ^= 0x20;
        surface->unlock(0);
        EXPECT_EQ(w.write(grabOf(surface.get(), 1584, 1184)), FrameWriter::KPublished);
        s.consumer.take(f);
    }
    const long gpuAllocations = stopCountingAllocations();
    EXPECT_EQ(gpuAllocations, 0);
}

// --- The GPU path ----------------------------------------------------------

TEST_F(Writer, GpuPathPublishesTheReducedFrameAndItsChangedTiles) {
    const platform::capture::SurfaceRef surface = randomSurface(320, 240, KPixelFormatBGRA, 13);
    w.setFitSize(160, 120);
    ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KPublished);
    EXPECT_TRUE(w.gpuReady());
    EXPECT_EQ(w.damageKind(), DamageWatch::KindMetal);
    EXPECT_EQ(log.count("Metal reduction ready"), 1);
    const FrameShm::SlotRecord& r = latestRecord(s);
    EXPECT_EQ(r.flags, FrameShm::KFlagFull);
    EXPECT_EQ(r.width, 160u);
    // The slot holds what the CPU fit gives.
    FrameWriter cpu(DamageOptions{});
    std::vector<uint8_t> expected(160 * 120 * 4);
    ASSERT_TRUE(
        cpu.writeCpu(grabOf(surface.get(), 320, 240), 160, 120, expected.data(), 640, Pixels::BGRA32));
    const uint8_t* slot =
        s.map.base + FrameShm::KDataOffset + uint64_t(s.seg()->header.latest) * s.seg()->header.slotBytes;
    EXPECT_EQ(0, std::memcmp(slot, expected.data(), expected.size()));

    EXPECT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KUnchanged);
    FrameShm::Consumer::Frame f;
    ASSERT_TRUE(s.consumer.take(f));
    surface->lock(0);
    // Source pixel (300,200) is halved to (150,100), which lies in the tile from (128,96) to
    // (160,128). The tile is cut at the frame height of 120, as the expected rectangle below
    // shows.
    static_cast<uint8_t*>(surface->baseAddress())[size_t(200) * surface->bytesPerRow() + 300 * 4] ^= 0xFF;
    surface->unlock(0);
    ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KPublished);
    EXPECT_EQ(rectsOf(latestRecord(s)), (std::vector<DirtyRect>{{128, 96, 160, 120}}));
    EXPECT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KUnchanged) << "the change was promoted";
}

// A slot takes only the tiles changed since the frame it holds: across small
// changes, frames the engine takes or leaves, a blank frame in between and a
// whole new picture, every published slot holds the whole new frame.
TEST_F(Writer, EveryPublishedSlotHoldsTheWholeFrame) {
    constexpr int KW = 320, KH = 240;
    const platform::capture::SurfaceRef surface = randomSurface(KW, KH, KPixelFormatBGRA, 21);
    std::mt19937 rng(5);
    FrameWriter cpu(DamageOptions{});
    std::vector<uint8_t> expected(size_t(KW) * KH * 4);
    FrameShm::Consumer::Frame taken;
    int published = 0;
    for (int i = 0; i < 80; ++i) {
        surface->lock(0);
        auto* base = static_cast<uint8_t*>(surface->baseAddress());
        // Most frames change up to three bytes, and with none the write may answer unchanged.
        // Frame 40 makes 76,800 random changes to stand for a new picture.
        const int changes = i == 40 ? KW * KH : int(rng() % 4);
        for (int c = 0; c < changes; ++c) {
            const size_t at =
                size_t(rng() % uint32_t(KH)) * surface->bytesPerRow() + (rng() % uint32_t(KW)) * 4;
            // Picks one of the three colour bytes, never alpha. The mask is 1 to 255, so every
            // step really alters the byte it hits.
            base[at + rng() % 3] ^= uint8_t(1 + rng() % 255);
        }
        surface->unlock(0);
        if (i == 25) {
            // The blank frame takes a slot without writing pixels, so what that slot holds is now
            // older than its record suggests. Later frames must still bring it fully up to date.
            Grab blank;
            blank.blank = true;
            blank.full = true;
            blank.dirty.markAll();
            blank.width = KW;
            blank.height = KH;
            ASSERT_EQ(w.write(blank), FrameWriter::KPublished);
        }
        if (w.write(grabOf(surface.get(), KW, KH)) != FrameWriter::KPublished) continue;
        ++published;
        // The reference comes from a separate writer that fits the whole surface on the CPU, so it
        // cannot share an error in the tracking of tiles.
        ASSERT_TRUE(
            cpu.writeCpu(grabOf(surface.get(), KW, KH), KW, KH, expected.data(), KW * 4, Pixels::BGRA32));
        const uint8_t* slot =
            s.map.base + FrameShm::KDataOffset + uint64_t(s.seg()->header.latest) * s.seg()->header.slotBytes;
        ASSERT_EQ(0, std::memcmp(slot, expected.data(), expected.size())) << "frame " << i;
        // The engine takes about every other frame and holds it.
        if (rng() % 2) s.consumer.take(taken);
        // Preparing the free slots between frames changes no picture.
        w.prepareSlot();
    }
    // Guards the test itself: if most writes were answered as unchanged, the comparisons above
    // would prove little.
    EXPECT_GT(published, 40);
    EXPECT_EQ(w.damageKind(), DamageWatch::KindMetal);
}

TEST_F(Writer, LargerGpuFramePublishesFull) {
    const platform::capture::SurfaceRef surface = randomSurface(320, 240, KPixelFormatBGRA, 14);
    w.setFitSize(160, 120);
    ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KPublished);
    ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KUnchanged);
    w.setFitSize(640, 480);
    // The surface has not changed, but the frame size has. Tiles of the 160x120 frame say nothing
    // about one of 640x480, so the answer must not be unchanged.
    ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KPublished);
    // Only the full bit is tested, because the first frame was never taken and other bits may be
    // set too.
    EXPECT_EQ(latestRecord(s).flags & FrameShm::KFlagFull, FrameShm::KFlagFull);
    EXPECT_EQ(latestRecord(s).width, 640u);
}

struct SetUpFault {
    const char* name;
    const char* fault;
    // Which stream the line goes to: having no device is printed to stdout, the failures of an
    // existing one to stderr.
    bool onStdout;
    // Compared as a prefix, since some of the messages end in a colon and go on with the error
    // text.
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const SetUpFault& c) {
    return os << c.name;
}

const SetUpFault KSetUpFaults[] = {
    {"NoDevice", "device", true, "no Metal device: reducing on the CPU"},
    {"NoQueue", "queue", false, "Metal command queue failed; reducing on the CPU"},
    {"ShaderDoesNotCompile", "library", false, "Metal reduction shader did not compile: "},
    {"EntryPointMissing", "function:reduce", false, "Metal reduction entry point missing"},
    {"PipelineFails", "pipeline:reduce", false, "Metal reduction pipeline failed: "},
    {"ParamsBufferFails", "buffer:52", false, "Metal reduction params buffer failed"},
};

class GpuSetUpFails : public ::testing::TestWithParam<SetUpFault> {};

// The line comes once, the reducer stays off for good, and frames go on
// through the CPU path with the CPU's bytes.
TEST_P(GpuSetUpFails, PrintsItsLineOnceAndFramesGoOnThroughTheCpu) {
    const SetUpFault& c = GetParam();
    MetalFaults clearAtEnd;
    LogCapture log;
    TestSegment s(160, 120);
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    // Injected after the segment is opened but before the first write, so the test relies on the
    // GPU set-up running no earlier than that write.
    ASSERT_TRUE(platform::metal::sim::inject(c.fault, -1));
    const platform::capture::SurfaceRef surface = randomSurface(320, 240, KPixelFormatBGRA, 15);
    w.setFitSize(160, 120);
    FrameWriter reference(DamageOptions{});
    std::vector<uint8_t> expected(160 * 120 * 4);
    for (int i = 0; i < 4; ++i) {
        surface->lock(0);
        // Changes the first pixel of rows 0, 40, 80 and 120 in turn, so no frame is answered as
        // unchanged.
        static_cast<uint8_t*>(surface->baseAddress())[size_t(i) * 40 * surface->bytesPerRow()] ^= 0xFF;
        surface->unlock(0);
        ASSERT_EQ(w.write(grabOf(surface.get(), 320, 240)), FrameWriter::KPublished) << i;
        ASSERT_TRUE(reference.writeCpu(grabOf(surface.get(), 320, 240), 160, 120, expected.data(), 640,
                                       Pixels::BGRA32));
        const uint8_t* slot =
            s.map.base + FrameShm::KDataOffset + uint64_t(s.seg()->header.latest) * s.seg()->header.slotBytes;
        ASSERT_EQ(0, std::memcmp(slot, expected.data(), expected.size())) << i;
        FrameShm::Consumer::Frame f;
        s.consumer.take(f);
    }
    EXPECT_FALSE(w.gpuReady());
    EXPECT_EQ(w.damageKind(), DamageWatch::KindCpu);
    const std::vector<std::string> lines = c.onStdout ? log.out() : log.err();
    int n = 0;
    // rfind with position 0 can only match at the start of the line, which makes it a prefix test.
    for (const std::string& l : lines)
        n += l.rfind(c.line, 0) == 0 ? 1 : 0;
    // Four frames and one line: a failed set-up is remembered, not tried and reported again for
    // each frame.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(log.count("Metal reduction ready"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, GpuSetUpFails, ::testing::ValuesIn(KSetUpFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GpuReduction, FailedPassFallsBackToTheCpuForThatFrame) {
    MetalFaults clearAtEnd;
    LogCapture log;
    TestSegment s(160, 120);
    FrameWriter w(DamageOptions{});
    ASSERT_TRUE(w.openSegment(s.name.c_str()));
    const platform::capture::SurfaceRef surface = randomSurface(160, 120, KPixelFormatBGRA, 16);
    ASSERT_EQ(w.write(grabOf(surface.get(), 160, 120)), FrameWriter::KPublished);
    EXPECT_TRUE(w.gpuReady());
    // Set only after one good GPU frame, so what fails is a single pass and not the set-up.
    ASSERT_TRUE(platform::metal::sim::inject("execution", 1));
    surface->lock(0);
    static_cast<uint8_t*>(surface->baseAddress())[0] ^= 0xFF;
    surface->unlock(0);
    ASSERT_EQ(w.write(grabOf(surface.get(), 160, 120)), FrameWriter::KPublished);
    EXPECT_EQ(w.damageKind(), DamageWatch::KindCpu);
    EXPECT_TRUE(latestRecord(s).flags & FrameShm::KFlagFull)
        << "a change of comparison method is one full frame";
    const uint8_t* slot =
        s.map.base + FrameShm::KDataOffset + uint64_t(s.seg()->header.latest) * s.seg()->header.slotBytes;
    surface->lock(platform::capture::KLockReadOnly);
    // Compares the first row alone, which holds the changed pixel. The surface's rows may be
    // padded, so one comparison across all of them would not line up with the slot.
    EXPECT_EQ(0, std::memcmp(slot, surface->baseAddress(), 160 * 4));
    surface->unlock(platform::capture::KLockReadOnly);
    EXPECT_TRUE(w.gpuReady()) << "one failed pass does not turn the GPU off";
}

// --- Segment switches under writes ---------------------------------------------

// The capture queue writes frames as fast as it can while the main queue
// replaces the segment again and again; under AddressSanitizer any write
// into an unmapped segment fails the test.
TEST(FrameWriterStorm, SegmentSwitchesNeverUnmapUnderAWrite) {
    LogCapture log;
    FrameWriter w(DamageOptions{});
    std::vector<std::unique_ptr<TestSegment>> segments;
    segments.push_back(std::make_unique<TestSegment>(320, 240, 1));
    ASSERT_TRUE(w.openSegment(segments.back()->name.c_str()));
    std::atomic<bool> stop{false};
    // Every result other than published is counted as notReady, unchanged included; only the
    // published count steers the test.
    std::atomic<uint64_t> published{0}, notReady{0};
    // Installed before the thread starts, so the hook itself is never changed while another thread
    // uses the writer.
    w.setOnRequest(
        [&](uint32_t width, uint32_t height, Pixels px, uint32_t) { w.ensureCapacity(width, height, px); });
    std::thread capture([&] {
        Picture p(320, 240, 17);
        uint32_t n = 0;
        while (!stop.load()) {
            // Moves on by one pixel per frame, so consecutive frames differ and writes keep
            // reaching the slots.
            p.at(int(n % 320), int((n / 320) % 240))[0] ^= 0x55;
            ++n;
            const uint16_t r = w.write(grabOf(p));
            (r == FrameWriter::KPublished ? published : notReady).fetch_add(1);
        }
    });
    for (uint32_t g = 2; g <= 120; ++g) {
        segments.push_back(std::make_unique<TestSegment>(320, 240, g));
        if (!w.openSegment(segments.back()->name.c_str())) {
            // Records the failure and leaves the loop. An ASSERT would return from the test with
            // the thread still joinable, and destroying such a thread ends the program.
            ADD_FAILURE() << "generation " << g << " not mapped";
            break;
        }
        // Odd generations ask for Gray8 and even ones for BGRA32, so changes of format overlap
        // with the writes as well.
        FrameShm::writeRequest(segments.back()->seg(), 320, 240, g % 2 ? Pixels::Gray8 : Pixels::BGRA32, 0);
        w.pollRequest();
        w.withCursorBlock([](FrameShm::CursorBlock& b) { FrameShm::markCursorMissing(b); });
        // Keeps the three newest segments. The writer must by then live on its own mapping of the
        // newest one, as the oldest is torn down here.
        if (segments.size() > 3) segments.erase(segments.begin());  // unlinked and unmapped by the "engine"
        // Frames land in this segment before the next switch: the writes
        // and the switches keep overlapping for the whole run.
        const uint64_t before = published.load();
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Two frames, not one: the first may have been written to the old segment and only counted
        // after the switch, while the second began later. The ten-second limit turns a stuck
        // writer into a failure instead of a hang.
        while (published.load() < before + 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        if (published.load() < before + 2) {
            ADD_FAILURE() << "no frame published into generation " << g;
            break;
        }
    }
    stop.store(true);
    // Must come before the end of the test, since the thread uses the writer and the counters by
    // reference.
    capture.join();
    EXPECT_EQ(w.generation(), 120u);
}

}  // namespace
}  // namespace Tavro
