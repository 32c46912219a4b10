// The capture back end with the real capture service over the simulated
// display (DISPLAY unset): start-up, the segment and its replacement, the
// service's command line and descriptors, the request block, and a clean
// stop that leaves nothing behind.
#include "platform/capture/CaptureSim.h"
#include "platform/capture/ScreenCaptureKit.h"
#include "tests/mac/MacCaptureFixture.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

namespace Tavro::test {
namespace {

using Stream = CapturedOutput::Stream;

class RealService : public CaptureTest {
protected:
    std::unique_ptr<MacCapture> capture = makeCapture(TAVRO_CAPTURE_SERVICE_BIN);
};

TEST_F(RealService, InitPrintsItsLinesInOrderAndAdoptsTheFirstFrame) {
    ASSERT_TRUE(capture->init()) << output.text();
    const std::vector<std::string> out = output.lines(Stream::Out);
    // Each expected line with the forms it may take. The service raises its
    // own priority as it starts, so the engine reads 0 or, when the service
    // got there first, -15 as the value before its own raise.
    std::vector<std::vector<std::string>> expected = {{"capturing through sck (auto)"},
                                                      {"capture helper link created"}};
    if (::geteuid() == 0)
        expected.push_back({"helper process priority raised (was 0, now -15)",
                            "helper process priority raised (was -15, now -15)"});
    expected.push_back({"capture helper spawned"});
    expected.push_back({"awaiting frame..."});
    size_t at = 0;
    for (const std::vector<std::string>& forms : expected) {
        while (at < out.size() && std::find(forms.begin(), forms.end(), out[at]) == forms.end())
            ++at;
        ASSERT_LT(at, out.size()) << "missing or out of order: " << forms.front();
    }
    const long received = output.find("received ", Stream::Out, at);
    ASSERT_GE(received, 0);
    const std::string& line = out[size_t(received)];
    EXPECT_EQ(line.rfind("received ", 0), 0u) << line;
    EXPECT_NE(line.find("ms: 1584x1184[100%]"), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - std::string("ms: 1584x1184[100%]").size()), "ms: 1584x1184[100%]");

    EXPECT_EQ(capture->getResolution(), (Size{1584, 1184}));
    Image frame;
    EXPECT_TRUE(capture->captureScreen(&frame));
    EXPECT_EQ(frame.size, (Size{1584, 1184}));
}

TEST_F(RealService, SegmentIsGenerationOneSizedForTheDisplayAndNamedToTheService) {
    ASSERT_TRUE(capture->init()) << output.text();
    const std::string base = capture->segmentName().substr(0, capture->segmentName().rfind('.'));
    EXPECT_EQ(capture->segmentName(), base + ".1");
    EXPECT_TRUE(segmentExists(capture->segmentName()));
    EXPECT_EQ(capture->slotBytes(), 7501824u);
    EXPECT_EQ(capture->segmentLength(), 30291328u);

    // Exactly eight arguments after the program's name, in their order.
    const std::vector<std::string> args = commandLine(capture->servicePid());
    const std::vector<std::string> expected = {"TavroCaptureService",
                                               capture->socketPath(),
                                               capture->segmentName(),
                                               "0",
                                               GCursorHide ? "1" : "0",
                                               "sck",
                                               "0",
                                               GTrustOsDamage ? "1" : "0",
                                               GAppleScale ? "1" : "0"};
    EXPECT_EQ(args, expected);

    const FrameShm::Request& q = capture->segment()->request;
    EXPECT_EQ(q.width, 1584u);
    EXPECT_EQ(q.height, 1184u);
    EXPECT_EQ(q.pixels, 0u);
    EXPECT_EQ(q.intervalUs, 16667u);
}

// An object planted under the name the engine is about to use is never
// reused: the engine removes the name and creates its own, private one.
TEST_F(RealService, PlantedSegmentIsNotReused) {
    MacCaptureConfig config = macCaptureConfig("", int64_t(::getpid()), CaptureSck);
    config.servicePath = TAVRO_CAPTURE_SERVICE_BIN;
    config.segmentBase = "/TavroShmT" + std::to_string(::getpid()) + "planted";
    const std::string name = config.segmentBase + ".1";
    const int planted = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    ASSERT_GE(planted, 0);
    ASSERT_EQ(::fchmod(planted, 0666), 0);
    constexpr size_t KBait = 32768;  // past the request block
    ASSERT_EQ(::ftruncate(planted, KBait), 0);
    void* bait = ::mmap(nullptr, KBait, PROT_READ | PROT_WRITE, MAP_SHARED, planted, 0);
    ASSERT_NE(bait, MAP_FAILED);
    std::memset(bait, 0xAB, KBait);

    capture = std::make_unique<MacCapture>(config);
    ASSERT_TRUE(capture->init()) << output.text();
    EXPECT_EQ(capture->segmentName(), name);
    struct stat info {};
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fstat(fd, &info), 0);
    ::close(fd);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(uint64_t(info.st_size), 30291328u);
    // The planted object kept its bytes: nothing of the engine's went there.
    EXPECT_EQ(static_cast<uint8_t*>(bait)[0], 0xAB);
    EXPECT_EQ(static_cast<uint8_t*>(bait)[16640], 0xAB);
    ::munmap(bait, KBait);
    ::close(planted);
}

TEST_F(RealService, ServiceInheritsNeitherSocketNorSegment) {
    ASSERT_TRUE(capture->init()) << output.text();
    const auto link = [](const std::string& dir, int fd) {
        std::error_code e;
        return std::filesystem::read_symlink(dir + std::to_string(fd), e).string();
    };
    // The engine's sockets: the listening one and its end of the connection.
    std::vector<std::string> sockets = {link("/proc/self/fd/", capture->connection())};
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening)
            sockets.push_back(link("/proc/self/fd/", fd));
    }
    ASSERT_EQ(sockets.size(), 2u);
    ASSERT_EQ(sockets[0].rfind("socket:", 0), 0u);
    // The service opens the segment once itself; an inherited descriptor
    // would be a second one.
    size_t segmentFds = 0;
    for (const std::string& target : openFiles(capture->servicePid())) {
        for (const std::string& own : sockets)
            EXPECT_NE(target, own) << "the service inherited " << own;
        if (target.find(capture->segmentName()) != std::string::npos) ++segmentFds;
    }
    EXPECT_LE(segmentFds, 1u);
}

TEST_F(RealService, LargerResizeReplacesTheSegmentWithGenerationTwo) {
    ASSERT_TRUE(capture->init()) << output.text();
    const std::string first = capture->segmentName();
    ASSERT_TRUE(capture->setResize(1920, 1440)) << output.text();
    const std::string second = capture->segmentName();
    EXPECT_EQ(second, first.substr(0, first.size() - 1) + "2");
    EXPECT_FALSE(segmentExists(first));
    EXPECT_TRUE(segmentExists(second));
    EXPECT_EQ(capture->slotBytes(), 1920u * 1440u * 4u);
    EXPECT_EQ(output.count("setResize: 1920x1440 via FrameShm wants", Stream::Out), 1u);
    EXPECT_EQ(output.count("helper did not ACK Reopen"), 0u);
    // The service goes on into the new segment at the new size. It takes
    // the new size at its next tick, and a change it grabbed before that is
    // written at the old one, so the screen keeps changing until a frame of
    // the new size arrives.
    Image frame;
    uint32_t colour = 0xFF00FF00u;
    EXPECT_TRUE(eventually(
        [&] {
            colour ^= 0x00FFFFFFu;
            if (!platform::capture::sim::fill(platform::display::sim::KDefaultDisplayId, {0, 0, 64, 64},
                                              colour))
                return false;
            capture->waitForFrame(20);
            return busStep(*capture, frame).captured && frame.size == Size{1920, 1440};
        },
        5s))
        << output.text();
    EXPECT_EQ(capture->servicePid() > 0, true);
    EXPECT_EQ(capture->generation(), 2u);
}

TEST_F(RealService, ResizePastTheLargestFrameIsRefusedAndNotKept) {
    ASSERT_TRUE(capture->init()) << output.text();
    const std::string first = capture->segmentName();
    EXPECT_FALSE(capture->setResize(65536, 1184));
    EXPECT_EQ(output.count("setResize: shared memory cannot hold 65536x1184", Stream::Err), 1u);
    EXPECT_EQ(capture->segmentName(), first);
    EXPECT_TRUE(segmentExists(first));
    // The refused size is not kept: the capture still asks for what fits.
    EXPECT_EQ(capture->getResolution(), (Size{1584, 1184}));
    EXPECT_EQ(GCaptureResizeW.load(), 0);
    EXPECT_EQ(capture->segment()->request.width, 1584u);
}

struct RequestCase {
    const char* name;
    int32_t fps;
    bool gray;
    int64_t intervalCall;  // setFrameIntervalUs after init; 0: none
    uint32_t pixels;
    uint32_t intervalUs;
};

std::ostream& operator<<(std::ostream& os, const RequestCase& c) {
    return os << c.name;
}

const RequestCase KRequestCases[] = {
    {"DefaultInterval", 0, false, 0, 0, 16667},
    {"ThirtyFramesPerSecond", 30, false, 0, 0, 33333},
    {"IntervalOfTheReaders", 0, false, 33333, 0, 33333},
    {"IntervalOfZeroChangesNothing", 0, false, -1, 0, 16667},
    {"GrayKeepsFourByteSlots", 0, true, 0, 1, 16667},
};

class RequestBlock : public RealService, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestBlock, CarriesTheWantedValues) {
    const RequestCase& c = GetParam();
    GCaptureFPS = c.fps;
    GFXMono = GFXMonoR = GFXMonoG = GFXMonoB = c.gray;
    ASSERT_TRUE(capture->init()) << output.text();
    if (c.intervalCall > 0) capture->setFrameIntervalUs(c.intervalCall);
    if (c.intervalCall < 0) capture->setFrameIntervalUs(0);
    const FrameShm::Request& q = capture->segment()->request;
    EXPECT_EQ(q.pixels, c.pixels);
    EXPECT_EQ(q.intervalUs, c.intervalUs);
    EXPECT_EQ(capture->slotBytes(), 7501824u);
    EXPECT_EQ(capture->segmentLength(), 30291328u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RequestBlock, ::testing::ValuesIn(KRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RealService, NamedDisplayIsPassedAfterTheEightArguments) {
    platform::display::sim::SimDisplay five;
    five.id = 5;
    five.x = 1584;
    ASSERT_TRUE(platform::display::sim::plug(five));
    GCaptureTarget.store(CaptureTarget{false, 5, L""});
    ASSERT_TRUE(capture->init()) << output.text();
    const std::vector<std::string> args = commandLine(capture->servicePid());
    ASSERT_EQ(args.size(), 11u);
    EXPECT_EQ(args[9], "-D");
    EXPECT_EQ(args[10], "5");
}

TEST_F(RealService, StopSendsShutdownAndLeavesNoSegmentOrSocket) {
    ASSERT_TRUE(capture->init()) << output.text();
    const pid_t pid = capture->servicePid();
    const std::string segment = capture->segmentName();
    const std::string socket = capture->socketPath();
    const std::string folder = capture->socketFolder();
    ASSERT_TRUE(std::filesystem::exists(socket));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    capture.reset();
    EXPECT_TRUE(output.waitFor("received SHUTDOWN from main process", 2s));
    EXPECT_EQ(output.count("stopped capture process", Stream::Out), 1u);
    EXPECT_EQ(output.count("stopped capture plugin", Stream::Out), 1u);
    EXPECT_EQ(output.count("SIGKILL"), 0u);
    EXPECT_FALSE(segmentExists(segment));
    EXPECT_FALSE(std::filesystem::exists(socket));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_NE(::kill(pid, 0), 0);
}

// The person stops sharing from the system's controls: the service says so,
// and the back end prints its line once and raises sharingStopped for the
// server, which then disconnects the clients.
TEST_F(RealService, SharingStoppedByThePersonIsReportedOnce) {
    ASSERT_TRUE(capture->init()) << output.text();
    ASSERT_EQ(capture->backend(), int(CaptureSck));
    EXPECT_FALSE(capture->sharingStopped.load());
    ASSERT_TRUE(platform::capture::sim::stopStreams(platform::display::sim::KDefaultDisplayId,
                                                    platform::capture::sck::KUserStopped,
                                                    "The user stopped the stream."));
    Image frame;
    ASSERT_TRUE(eventually(
        [&] {
            capture->waitForFrame(10);
            busStep(*capture, frame);
            return capture->sharingStopped.load();
        },
        5s))
        << output.text();
    EXPECT_EQ(output.count("capture helper reports sharing stopped from the system's controls", Stream::Out),
              1u);
    // The server takes it with an exchange; nothing raises it again.
    EXPECT_TRUE(capture->sharingStopped.exchange(false));
    for (int i = 0; i < 20; ++i) {
        capture->waitForFrame(10);
        busStep(*capture, frame);
    }
    EXPECT_FALSE(capture->sharingStopped.load());
}

}  // namespace
}  // namespace Tavro::test
