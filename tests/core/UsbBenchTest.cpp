// The cable bench's report and exit status against a simulated tablet.

#include "engine/core/UsbBench.h"
#include "engine/link/UsbDiag.h"
#include "tests/support/SimulatedTablet.h"
#include "tests/support/TabletPeer.h"

#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// Runs usbBench in the test process against a simulated tablet and checks its return value and
// printed report. Whatever the client says first is queued before runBench is called, because
// usbBench holds the test thread until it is done; replies during the run come from TabletPeer or
// a data sink. Reports without measurements are compared as whole text, and timed ones by
// fragments. The status is 0 once a session came up, 2 when the pipe came up without a session,
// and 1 when there was no pipe or no USB host.
struct BenchRun {
    int status = -1;
    std::string text;
};

// Short waits: every case here decides within a fraction of a second.
UsbBenchTiming quickTiming() {
    // The two long waits are limits for steps that normally succeed, and a case that wants one to
    // expire lowers it first. The pong and stall waits are short because ClientThatStopsAnswering
    // runs into them.
    UsbBenchTiming t;
    t.pipeWaitMs = 5000;
    t.sessionWaitMs = 5000;
    t.pongWaitMs = 300;
    t.stallWaitMs = 300;
    return t;
}

// Keep assertions out of the captured stretch: googletest prints failures to standard output, so
// they would end up in the report text. It also allows only one capture of that stream at a time.
BenchRun runBench(const std::shared_ptr<SimulatedTablet>& sim, int seconds, int frameKib,
                  const UsbBenchTiming& timing = quickTiming()) {
    ::testing::internal::CaptureStdout();
    BenchRun run;
    run.status = usbBench(seconds, frameKib, sim, timing);
    run.text = ::testing::internal::GetCapturedStdout();
    return run;
}

// The report with the host's own "[usb] " log lines left out.
std::string report(const std::string& text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // The newline stays with its line, and an unterminated last line ends at the text's size,
        // so the position always advances. For "[usb] x\nab\n" the first pass drops characters 0
        // to 7 and the second keeps "ab\n".
        end = end == std::string::npos ? text.size() : end + 1;
        if (text.compare(at, 6, "[usb] ") != 0) out += text.substr(at, end - at);
        at = end;
    }
    return out;
}

// A final newline adds no empty entry: "a\nb\n" gives "a" and "b". Blank lines inside the text do
// become empty strings, so they count towards an expected number of lines.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

bool endsWith(const std::string& text, const std::string& tail) {
    // The size test must come first. With a tail longer than the text the subtraction would wrap
    // around and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class UsbBench : public ::testing::Test {
protected:
    // The log level is a global shared by all suites in the process, so TearDown puts it back to
    // 1.
    void SetUp() override { UsbLog::GLevel = 0; }
    void TearDown() override { UsbLog::GLevel = 1; }
    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
};

// A tablet that answers every Ping: both measurements run, the session ends
// with a Goodbye, and the frame size is clamped to 4 KiB.
TEST_F(UsbBench, MeasuresLatencyAndThroughput) {
    sim->plugAccessory();
    TabletPeer peer(*sim);
    peer.sendHello();  // waits in the cable until the bench starts the pipe
    // The duration is raised too: zero seconds are asked for, yet the throughput line must read
    // "MiB in 1.".
    const BenchRun run = runBench(sim, 0, 1);
    EXPECT_EQ(0, run.status) << run.text;
    const std::vector<std::string> lines = splitLines(report(run.text));
    ASSERT_EQ(6u, lines.size()) << run.text;
    EXPECT_EQ("USB bench: waiting for a KX-3...", lines[0]);
    EXPECT_EQ("cable up. Tap Connect in the KX-3 app...", lines[1]);
    EXPECT_EQ("session up.", lines[2]);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(0u, lines[3].rfind("  latency: ", 0)) << lines[3];
    EXPECT_NE(std::string::npos, lines[3].find(" ms best, ")) << lines[3];
    EXPECT_TRUE(endsWith(lines[3], " ms worst (50 samples)")) << lines[3];
    EXPECT_EQ(0u, lines[4].rfind("  throughput: ", 0)) << lines[4];
    EXPECT_NE(std::string::npos, lines[4].find(" MB/s (")) << lines[4];
    EXPECT_NE(std::string::npos, lines[4].find(" MiB in 1.")) << lines[4];
    EXPECT_TRUE(endsWith(lines[4], " frames of 4 KiB)")) << lines[4];
    // The comma and space belong to the pattern, so a count such as 120 frames does not match it.
    EXPECT_EQ(std::string::npos, lines[4].find(", 0 frames")) << lines[4];
    EXPECT_EQ(
        "  (USB 2.0 high speed peaks near 40 MB/s; full speed, which means a bad cable or hub, near 1 MB/s)",
        lines[5]);
    EXPECT_EQ(1, peer.framesOfType(0x81));
    // Fifty latency samples take fifty Pings, so 51 requires at least one sent outside the latency
    // rounds.
    EXPECT_GE(peer.framesOfType(0x03), 51);
    EXPECT_EQ(0, peer.badFrames());
    // The Goodbye may still be on its way when the bench returns, so wait for it before reading
    // its reason.
    EXPECT_TRUE(peer.waitForFrames(0x04, 1, 1000));
    EXPECT_EQ(0, peer.lastGoodbyeReason());
    EXPECT_EQ(0, sim->openHandles());
}

TEST_F(UsbBench, LargestFrameIsFourMebibytes) {
    sim->plugAccessory();
    TabletPeer peer(*sim);
    peer.sendHello();
    // 100000 KiB is far over the limit and comes down to 4096 KiB, which is 4 MiB.
    const BenchRun run = runBench(sim, 1, 100000);
    EXPECT_EQ(0, run.status) << run.text;
    EXPECT_NE(std::string::npos, run.text.find(" frames of 4096 KiB)\n")) << run.text;
    EXPECT_EQ(0, peer.badFrames());
}

// A client that answers only three Pings: the latency rounds end at the
// first unanswered one, and the throughput phase reports the stall.
TEST_F(UsbBench, ClientThatStopsAnswering) {
    sim->plugAccessory();
    std::mutex m;
    std::vector<uint8_t> in;
    int answered = 0;
    sim->setHostDataSink([&](const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(m);
        in.insert(in.end(), data, data + size);
        // Host bytes may arrive split or joined, so only complete frames are taken and a partial
        // one waits for the next call. A header is 12 bytes, with the type at offset 4 and a
        // little-endian payload length at offset 8: the bytes 8, 0, 0, 0 mean 8 payload bytes and
        // a 20-byte frame.
        while (in.size() >= 12) {
            const uint32_t length =
                uint32_t(in[8]) | uint32_t(in[9]) << 8 | uint32_t(in[10]) << 16 | uint32_t(in[11]) << 24;
            if (in.size() - 12 < length) break;
            if (in[4] == 0x03 && answered < 3) {
                ++answered;
                uint8_t pong[20] = {'T', 'V', 'R', '2', 0x83, 0, 0, 0, 8, 0, 0, 0};
                // The Pong carries back the eight payload bytes of the Ping it answers.
                std::memcpy(pong + 12, in.data() + 12, 8);
                sim->appSend(pong, sizeof pong);
            }
            // Frames that get no answer are removed as well, otherwise the loop would never reach
            // the next header.
            in.erase(in.begin(), in.begin() + 12 + long(length));
        }
    });
    // Hello without the session id prefix: version 1, caps 1, helloByte 0.
    const uint8_t hello[18] = {'T', 'V', 'R', '2', 0x01, 0, 0, 0, 6, 0, 0, 0, 1, 0, 1, 0, 0, 0};
    sim->appSend(hello, sizeof hello);

    const BenchRun run = runBench(sim, 1, 4);
    // The sink refers to locals of this test while the simulated tablet belongs to the fixture, so
    // it is removed before they go away.
    sim->setHostDataSink({});
    EXPECT_EQ(0, run.status) << run.text;
    const std::string text = report(run.text);
    EXPECT_NE(std::string::npos, text.find(" ms worst (3 samples)\n")) << text;
    EXPECT_NE(std::string::npos,
              text.find("  the client stopped answering\n  throughput: 0.00 MB/s (0.0 MiB in 0."))
        << text;
    EXPECT_NE(std::string::npos, text.find(" s, 0 frames of 4 KiB)\n")) << text;
}

TEST_F(UsbBench, ClientOfTheOlderProtocolGetsNoSession) {
    sim->plugAccessory();
    TabletPeer peer(*sim);  // collects the host's frames
    const char legacy[] = "TVCT\x01\x00";
    // The array has seven bytes including the literal's terminator; six are sent.
    sim->appSend(reinterpret_cast<const uint8_t*>(legacy), sizeof legacy - 1);
    const BenchRun run = runBench(sim, 1, 4);
    EXPECT_EQ(2, run.status);
    EXPECT_EQ(
        "USB bench: waiting for a KX-3...\n"
        "cable up. Tap Connect in the KX-3 app...\n"
        "  the client speaks the older TVCT protocol, which has\n"
        "  no frame this bench can borrow. Update the client.\n"
        "no client session\n",
        report(run.text));
    EXPECT_EQ(0, peer.framesOfType(0x81));
}

TEST_F(UsbBench, ClientThatLeavesOrNeverSpeaksGetsNoSession) {
    sim->plugAccessory();
    {
        // The inner block ends this peer before the second run, which then has a tablet on the
        // cable but no client speaking.
        TabletPeer peer(*sim);
        peer.sendGoodbye(0);
        const BenchRun run = runBench(sim, 1, 4);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ(
            "USB bench: waiting for a KX-3...\ncable up. Tap Connect in the KX-3 app...\nno client session\n",
            report(run.text));
    }
    UsbBenchTiming timing = quickTiming();
    timing.sessionWaitMs = 200;
    const BenchRun silent = runBench(sim, 1, 4, timing);
    EXPECT_EQ(2, silent.status);
    EXPECT_NE(std::string::npos, silent.text.find("\nno client session\n"));
}

TEST_F(UsbBench, NoHostOrNoPipe) {
    UsbBenchTiming timing = quickTiming();
    // Nothing is plugged in, so this wait has to run out.
    timing.pipeWaitMs = 300;
    BenchRun run = runBench(sim, 1, 4, timing);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("USB bench: waiting for a KX-3...\nno accessory pipe: No fault.\n", report(run.text));

    // An accessory without its interface: the fault and its detail.
    SimulatedTablet::DeviceSpec spec;
    spec.vendorId = 0x18D1;
    spec.productId = 0x2D01;
    spec.accessoryInterface = false;
    const SimulatedTablet::DeviceId tablet = sim->plug(spec);
    run = runBench(sim, 1, 4, timing);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("USB bench: waiting for a KX-3...\nno accessory pipe: " +
                  usbFaultMessage(UsbNoAccessoryInterface) + "\n  0x18D1:0x2D01 has no accessory interface\n",
              report(run.text));
    // Unplugged so that the last run meets only the failing library start.
    sim->unplug(tablet);

    sim->setInitError(KUsbErrorNoMem);
    ::testing::internal::CaptureStderr();
    run = runBench(sim, 1, 4, timing);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("USB bench: waiting for a KX-3...\ncould not start the USB host\n", report(run.text));
}

}  // namespace
}  // namespace Tavro
