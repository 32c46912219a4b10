// The publish and take protocol under load: a frame writer publishes frames
// whose every pixel derives from the frame's sequence as fast as it can,
// while the engine's claim loop takes them as fast as it can. Every frame
// taken must be whole (each pixel matching the sequence in its record) and
// sequences must rise. Once across two processes (run under
// AddressSanitizer) and once across two threads (run under ThreadSanitizer).
#include "capture-service/FrameWriter.h"
#include "tests/capture-service/CaptureTestSupport.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <new>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>

namespace Tavro {
namespace {

using namespace Tavro::test;

constexpr int KWidth = 256;
constexpr int KHeight = 192;
// The taker checks frames for at least KMinRun and at least KFramesToTake of
// them; the deadline only bounds a stuck run (a sanitized build on a busy
// machine may need many seconds for the frames).
constexpr uint64_t KFramesToTake = 300;
constexpr auto KMinRun = std::chrono::milliseconds(1000);
constexpr auto KDeadline = std::chrono::seconds(60);

uint32_t patternWord(uint64_t seq, size_t i) {
    return uint32_t(seq * 2654435761u) ^ uint32_t(i * 40503u);
}

void paint(std::vector<uint8_t>& bytes, uint64_t seq) {
    auto* words = reinterpret_cast<uint32_t*>(bytes.data());
    for (size_t i = 0; i < bytes.size() / 4; ++i)
        words[i] = patternWord(seq, i);
}

// Publishes frames 1, 2, 3, ... until stop is set; each frame differs from
// the last in every pixel, so every write publishes and the record's
// sequence equals the frame number. Returns the frames written, or 0 when a
// write did not publish.
uint64_t runWriter(const std::string& name, const std::atomic<uint32_t>& stop) {
    FrameWriter w(DamageOptions{});
    if (!w.openSegment(name.c_str())) return 0;
    std::vector<uint8_t> bytes(size_t(KWidth) * KHeight * 4);
    Grab g;
    g.pixels = bytes.data();
    g.bytesPerRow = KWidth * 4;
    g.width = g.nativeWidth = KWidth;
    g.height = g.nativeHeight = KHeight;
    uint64_t n = 0;
    while (stop.load(std::memory_order_relaxed) == 0) {
        paint(bytes, ++n);
        g.captureNs = n;
        if (w.write(g) != FrameWriter::KPublished) return 0;
    }
    return n;
}

struct TakeStats {
    uint64_t taken = 0;
    uint64_t merged = 0;
    uint64_t lastSeq = 0;
    std::string fault;
};

// Takes frames, checking each one whole, for KMinRun and KFramesToTake
// frames; stops early at the first fault or at the deadline.
TakeStats runTaker(FrameShm::Consumer& consumer) {
    TakeStats st;
    const auto start = std::chrono::steady_clock::now();
    const auto enough = [&] {
        return st.taken >= KFramesToTake && std::chrono::steady_clock::now() - start >= KMinRun;
    };
    FrameShm::Consumer::Frame f;
    while (!enough() && st.fault.empty() && std::chrono::steady_clock::now() - start < KDeadline) {
        std::string refusal;
        if (!consumer.take(f, &refusal)) {
            if (!refusal.empty()) st.fault = "refused: " + refusal;
            continue;
        }
        ++st.taken;
        if (f.flags & FrameShm::KFlagMerged) ++st.merged;
        if (f.seq <= st.lastSeq)
            st.fault = "sequence " + std::to_string(f.seq) + " after " + std::to_string(st.lastSeq);
        if (f.width != uint32_t(KWidth) || f.height != uint32_t(KHeight) || f.stride != uint32_t(KWidth) * 4)
            st.fault = "geometry of seq " + std::to_string(f.seq);
        if (f.captureNs != f.seq)
            st.fault = "record of seq " + std::to_string(f.seq) + " carries capture time " +
                       std::to_string(f.captureNs);
        const auto* words = reinterpret_cast<const uint32_t*>(f.data);
        for (size_t i = 0; i < size_t(KWidth) * KHeight && st.fault.empty(); ++i)
            if (words[i] != patternWord(f.seq, i))
                st.fault = "torn frame: seq " + std::to_string(f.seq) + " pixel " + std::to_string(i);
        st.lastSeq = f.seq;
    }
    return st;
}

TEST(SegmentStress, TwoProcessesNeverShareASlot) {
    LogCapture quiet;
    TestSegment s(KWidth, KHeight);
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    auto* stop = new (page) std::atomic<uint32_t>(0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(runWriter(s.name, *stop) > 0 ? 0 : 3);
    const TakeStats st = runTaker(s.consumer);
    stop->store(1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    munmap(page, 4096);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer process failed a write";
    EXPECT_TRUE(st.fault.empty()) << st.fault;
    EXPECT_GE(st.taken, KFramesToTake) << "the writer stalled";
    EXPECT_EQ(
        s.seg()->header.publishCount,
        s.seg()->slots[s.seg()->header.latest >= 0 ? s.seg()->header.latest : s.consumer.heldSlot()].seq);
    RecordProperty("taken", int(st.taken));
    RecordProperty("merged", int(st.merged));
    RecordProperty("published", int(s.seg()->header.publishCount));
}

TEST(SegmentStress, TwoThreadsNeverShareASlot) {
    LogCapture quiet;
    TestSegment s(KWidth, KHeight);
    std::atomic<uint32_t> stop{0};
    uint64_t written = 0;
    std::thread writer([&] { written = runWriter(s.name, stop); });
    const TakeStats st = runTaker(s.consumer);
    stop.store(1);
    writer.join();
    EXPECT_GT(written, 0u) << "a write did not publish";
    EXPECT_TRUE(st.fault.empty()) << st.fault;
    EXPECT_GE(st.taken, KFramesToTake) << "the writer stalled";
    RecordProperty("taken", int(st.taken));
    RecordProperty("merged", int(st.merged));
}

}  // namespace
}  // namespace Tavro
