// Taking frames out of the segment as the capture back end does: hostile
// records refused with a line while the last good frame stays, blank frames
// dropped, geometry queries and resize, and a threaded stress of the slot
// claim against a writer publishing as fast as it can.
#include "tests/mac/MacCaptureFixture.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>

namespace Tavro::test {
namespace {

using Stream = CapturedOutput::Stream;

class Frames : public CaptureTest {
protected:
    std::unique_ptr<InProcessService> service;
    Image frame;
    TestFrame small;

    void SetUp() override {
        CaptureTest::SetUp();
        GCaptureBackend = CaptureSck;
        GCaptureResizeW = 64;
        GCaptureResizeH = 48;
        service = std::make_unique<InProcessService>();
        ASSERT_TRUE(service->start()) << output.text();
        small.width = 64;
        small.height = 48;
    }
    void TearDown() override {
        service.reset();
        CaptureTest::TearDown();
    }
    MacCapture& capture() { return service->capture(); }
    FrameShm::Layout* segment() { return capture().segment(); }
    // Publishes a good frame of value and serves it.
    void serve(uint8_t value) {
        ASSERT_GE(service->publish(small, value), 0);
        ASSERT_TRUE(busUntilValue(capture(), frame, value, 2s)) << output.text();
    }
};

struct HostileCase {
    const char* name;
    std::function<void(FrameShm::Layout*, int slot)> spoil;
    const char* line;
};

std::ostream& operator<<(std::ostream& os, const HostileCase& c) {
    return os << c.name;
}

const HostileCase KHostile[] = {
    {"SlotIndexSeven", [](FrameShm::Layout* s, int) { s->header.latest = 7; }, "take: refusing slot index 7"},
    {"ZeroWidth", [](FrameShm::Layout* s, int k) { s->slots[k].width = 0; }, "take: refusing slot size 0x48"},
    {"ZeroHeight", [](FrameShm::Layout* s, int k) { s->slots[k].height = 0; },
     "take: refusing slot size 64x0"},
    {"StrideTimesHeightPastTheSlot", [](FrameShm::Layout* s, int k) { s->slots[k].stride = 0x40000000u; },
     "take: refusing slot stride 1073741824"},
    {"HeightPastTheCap", [](FrameShm::Layout* s, int k) { s->slots[k].height = 0x10000001u; },
     "take: refusing slot size 64x268435457"},
    {"GrayFrameWithFourByteRows",
     [](FrameShm::Layout* s, int k) { s->slots[k].pixels = uint32_t(FrameShm::Pixels::Gray8); },
     "adoptFrame: refusing slot with stride 256 (expected 64)"},
};

class HostileRecord : public Frames, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileRecord, IsRefusedWithALineAndTheLastGoodFrameStays) {
    serve(11);
    const int slot = service->publish(small, 22);
    ASSERT_GE(slot, 0);
    GetParam().spoil(segment(), slot);
    const BusStep step = busStep(capture(), frame);
    EXPECT_EQ(output.count(GetParam().line, Stream::Err), 1u);
    // The picture the clients have is still the good one.
    EXPECT_TRUE(step.captured);
    EXPECT_EQ(frame.size, (Size{64, 48}));
    EXPECT_EQ(frame.data()[0], 11);
    // A good frame after it is served as usual.
    segment()->header.latest = -1;
    serve(33);
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileRecord, ::testing::ValuesIn(KHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Frames, RecordCountsPastTheirLimitsAreReadUpToTheLimit) {
    serve(1);
    const int slot = service->publish(small, 2);
    FrameShm::SlotRecord& r = segment()->slots[slot];
    r.flags = 0;
    r.rectCount = 100000;
    r.moveCount = 100000;
    for (MoveRecord& m : r.moves)
        m = MoveRecord{0, 0, 8, 8, 0, 8};
    busStep(capture(), frame);
    EXPECT_EQ(frame.data()[0], 2);
    EXPECT_EQ(output.count("refusing"), 0u);
}

TEST_F(Frames, HostileCursorBlockIsIgnoredForTheSystemCursor) {
    serve(1);
    FrameShm::CursorBlock& block = segment()->cursor;
    std::vector<uint8_t> mask;
    Image image;
    int32_t hotX = -1, hotY = -1;
    for (const auto& [w, h] :
         std::vector<std::pair<uint32_t, uint32_t>>{{300, 8}, {8, 0}, {0x80000000u, 1}}) {
        block.width = w;
        block.height = h;
        block.seq += 1;
        block.valid = 1;
        ASSERT_TRUE(capture().captureCursor(&image, mask, hotX, hotY));
        // The simulated system cursor: 16 x 16, opaque black.
        EXPECT_EQ(image.size, (Size{16, 16})) << w << "x" << h;
    }
}

TEST_F(Frames, BlankFrameIsDroppedAndItsSlotReleased) {
    serve(5);
    TestFrame blank = small;
    blank.flags = FrameShm::KFlagBlank | FrameShm::KFlagFull;
    ASSERT_GE(service->publish(blank, 0), 0);
    const BusStep step = busStep(capture(), frame);
    EXPECT_TRUE(step.damage.rects.empty());
    EXPECT_FALSE(step.captured);
    EXPECT_EQ(segment()->header.held, -1);
    serve(6);
}

// After a blank frame the bus finds no damage and captures anyway; a frame
// that arrives in between is taken and copied without damage of its own, so
// the next pass reports it whole rather than never.
TEST_F(Frames, FrameTakenByTheCopyAloneIsReportedWholeNextTime) {
    serve(5);
    TestFrame blank = small;
    blank.flags = FrameShm::KFlagBlank | FrameShm::KFlagFull;
    ASSERT_GE(service->publish(blank, 0), 0);
    EXPECT_TRUE(capture().getDamagedRegion().rects.empty());
    TestFrame one = small;
    one.damage.add(DirtyRect{0, 0, 1, 1});
    ASSERT_GE(service->publish(one, 6), 0);
    ASSERT_TRUE(capture().captureScreen(&frame));
    EXPECT_EQ(frame.data()[0], 6);
    const BusStep next = busStep(capture(), frame);
    ASSERT_EQ(next.damage.rects.size(), 1u);
    EXPECT_EQ(next.damage.rects[0], (Rect{0, 0, 48, 64}));
}

TEST_F(Frames, GeometryFlagReportsAResolutionChange) {
    serve(1);
    capture().resolutionChanged = false;
    TestFrame flagged = small;
    flagged.flags = FrameShm::KFlagGeometry;
    ASSERT_GE(service->publish(flagged, 2), 0);
    ASSERT_TRUE(busUntilValue(capture(), frame, 2, 2s));
    EXPECT_TRUE(capture().resolutionChanged);
}

TEST_F(Frames, ResizeOfZeroClearsTheOptionsAndReportsTheFrameSize) {
    serve(1);
    EXPECT_EQ(capture().getResolution(), (Size{64, 48}));
    EXPECT_TRUE(capture().setResize(0, 0));
    EXPECT_EQ(GCaptureResizeW.load(), 0);
    EXPECT_EQ(GCaptureResizeH.load(), 0);
    EXPECT_EQ(capture().getResolution(), (Size{64, 48}));
    EXPECT_EQ(output.count("setResize: 0x0 via FrameShm wants", Stream::Out), 1u);
    // The request follows the last frame.
    EXPECT_EQ(segment()->request.width, 64u);
    EXPECT_EQ(segment()->request.height, 48u);
}

TEST_F(Frames, NativeSizeComesFromTheRecordElseTheFrame) {
    serve(1);
    EXPECT_EQ(capture().getNativeResolution(), (Size{64, 48}));
    TestFrame native = small;
    native.nativeWidth = 128;
    native.nativeHeight = 96;
    ASSERT_GE(service->publish(native, 2), 0);
    ASSERT_TRUE(busUntilValue(capture(), frame, 2, 2s));
    EXPECT_EQ(capture().getNativeResolution(), (Size{128, 96}));
}

TEST(FramesBeforeInit, GeometryIsUnknown) {
    DisplayWorld world;
    std::unique_ptr<MacCapture> capture = makeCapture("");
    EXPECT_EQ(capture->getNativeResolution(), (Size{0, 0}));
    EXPECT_EQ(capture->getResolution(), (Size{0, 0}));
    Image image;
    EXPECT_FALSE(capture->captureScreen(&image));
    EXPECT_FALSE(capture->waitForFrame(5));
}

// A writer thread publishes frames whose every 32-bit word is the frame's
// sequence, as fast as it can, while the bus takes them: no frame the bus
// copies is torn, and the sequences only rise.
TEST_F(Frames, ClaimRacesAWriterWithoutATornFrame) {
    serve(1);
    std::atomic<bool> stop{false};
    FrameShm::Producer writer;
    writer.attach(reinterpret_cast<uint8_t*>(segment()), capture().slotBytes(), FrameShm::KDataOffset);
    std::thread publisher([&] {
        uint32_t seq = 1000;
        while (!stop.load()) {
            ++seq;
            publishTestFrame(writer, small, [seq](uint32_t, uint8_t* row, uint32_t bytes) {
                for (uint32_t i = 0; i < bytes; i += 4)
                    std::memcpy(row + i, &seq, 4);
            });
        }
    });
    // A failed assertion returns early: the writer is stopped and joined
    // then too, so the failure is reported rather than ending the program.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Join() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join{stop, publisher};
    uint32_t last = 0;
    int taken = 0;
    // At least 1.5 s of racing, longer (up to 10 s) on a machine so busy
    // that fewer than 51 distinct frames were taken by then.
    const auto start = std::chrono::steady_clock::now();
    const auto racing = [&] {
        const auto spent = std::chrono::steady_clock::now() - start;
        return spent < 1500ms || (taken <= 50 && spent < 10s);
    };
    while (racing()) {
        busStep(capture(), frame);
        if (!frame.hasPixels()) continue;
        uint32_t first = 0;
        std::memcpy(&first, frame.data(), 4);
        if (first < 1000 || first >= 0x1000000u) continue;  // not one of the writer's frames
        for (size_t i = 0; i < frame.byteCount(); i += 4) {
            uint32_t word = 0;
            std::memcpy(&word, frame.data() + i, 4);
            ASSERT_EQ(word, first) << "torn at byte " << i;
        }
        ASSERT_GE(first, last);
        if (first > last) ++taken;
        last = first;
    }
    stop = true;
    publisher.join();
    EXPECT_GT(taken, 50);
    EXPECT_EQ(output.count("refusing"), 0u);
}

// The display scale: the private mode description's density, else the
// public mode's pixels per point, else the scale last recorded (1.0 before
// any frame). The display's 1000 pixels at 1.5 are 666 points wide in the
// public answer, so each source gives a value of its own.
struct ScaleCase {
    const char* name;
    bool failPrivate;
    bool failPublic;
    bool afterAFrame;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const ScaleCase& c) {
    return os << c.name;
}

const ScaleCase KScaleCases[] = {
    {"PrivateModeDescription", false, false, false, 1.5},
    {"PublicModeWhenThePrivateQueriesFail", true, false, false, 1000.0 / 666.0},
    {"OneBeforeAnyFrameWhenBothFail", true, true, false, 1.0},
    {"LastRecordedScaleWhenBothFail", true, true, true, 1.5},
};

class ScaleFallback : public CaptureTest, public ::testing::WithParamInterface<ScaleCase> {};

TEST_P(ScaleFallback, TakesTheFirstSourceThatAnswers) {
    const ScaleCase& c = GetParam();
    GCaptureBackend = CaptureSck;
    GCaptureResizeW = 64;
    GCaptureResizeH = 48;
    platform::display::sim::SimDisplay display;
    display.modes = {platform::display::sim::Mode{1000, 750, 1.5, 60}};
    ASSERT_TRUE(platform::display::sim::plug(display));
    std::unique_ptr<InProcessService> service;
    std::unique_ptr<MacCapture> bare;
    MacCapture* capture = nullptr;
    if (c.afterAFrame) {
        service = std::make_unique<InProcessService>();
        ASSERT_TRUE(service->start()) << output.text();
        EXPECT_EQ(output.count("ms: 64x48[150%]", Stream::Out), 1u) << output.text();
        capture = &service->capture();
    } else {
        bare = makeCapture("");
        capture = bare.get();
    }
    ASSERT_TRUE(platform::display::sim::update([&](platform::display::sim::World& w) {
        w.displays[0].failPrivateMode = c.failPrivate;
        w.displays[0].failPublicMode = c.failPublic;
    }));
    EXPECT_DOUBLE_EQ(capture->getScaleFactor(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScaleFallback, ::testing::ValuesIn(KScaleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::test
