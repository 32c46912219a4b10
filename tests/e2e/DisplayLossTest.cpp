// The engine serving the simulated display (DISPLAY unset) while every
// display goes away and comes back, as libvncclient clients (vnc_probe) see
// it: while no display is online the engine says so once, a viewer keeps its
// last picture and gets nothing new, a client that connects meanwhile gets
// no picture at all (never the lost display's last one as if it were live),
// and once a display is back every client shows the new picture within 2 s.
// An engine that starts with no display at all keeps its one capture service
// waiting for one instead of starting service after service.
#include "platform/capture/CaptureSim.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/World.h"
#include "tests/e2e/PeerImages.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/PeerPrograms.h"
#include "tests/support/FreePort.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

using namespace std::chrono_literals;
namespace dsim = platform::display::sim;
namespace csim = platform::capture::sim;

constexpr int32_t KWidth = 1584;  // the simulated display, and the size the engine asks for
constexpr int32_t KHeight = 1184;
constexpr uint32_t KDisplay = dsim::KDefaultDisplayId;
constexpr uint32_t KBefore = 0xFFB03020u;  // the picture before the display goes
constexpr uint32_t KAfter = 0xFF2080C0u;   // the picture it comes back with
constexpr auto KStart = 10s;               // a program coming up, a first picture
constexpr auto KReturn = 2s;               // a display back until every client shows it
constexpr int KProbeLifeMs = 60'000;

constexpr const char* KLost = "cannot capture: no display is online; waiting for one";
constexpr const char* KResumed = "capture resumed: 1584x1184";

#define REQUIRE_BUILT(path, what) \
    if (!(path) || ::access((path), X_OK) != 0) FAIL() << what << " is not built";

class DisplayLoss : public ::testing::Test {
protected:
    void SetUp() override {
        REQUIRE_BUILT(KTavroServer, "TavroServer");
        REQUIRE_BUILT(KVncProbe, "vnc_probe (libvncclient)");
        char pattern[] = "/tmp/tavro-displayloss-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mScratch = pattern;
        for (const char* folder : {"/world", "/home"}) {
            ASSERT_TRUE(std::filesystem::create_directory(mScratch + folder));
            std::filesystem::permissions(mScratch + folder, std::filesystem::perms::owner_all);
        }
        ::setenv("TAVRO_SIM_DIR", (mScratch + "/world").c_str(), 1);
        ::setenv("HOME", (mScratch + "/home").c_str(), 1);
        ::unsetenv("DISPLAY");
        ASSERT_TRUE(dsim::reset());
        ASSERT_TRUE(csim::reset());
        ASSERT_TRUE(csim::fill(KDisplay, {0, 0, KWidth, KHeight}, KBefore));
    }

    void TearDown() override {
        for (auto& probe : mProbes)
            probe->terminate();
        if (mServer.running()) mServer.terminate();
        if (HasFailure()) std::fprintf(stderr, "engine log:\n%s\n", mServer.log().c_str());
        ::unsetenv("TAVRO_SIM_DIR");
        std::error_code ignored;
        if (!mScratch.empty()) std::filesystem::remove_all(mScratch, ignored);
    }

    void startEngine() {
        mPort = Tavro::testing::freeServerPort();
        std::string error;
        ASSERT_TRUE(
            mServer.start({KTavroServer, "--port", std::to_string(mPort)}, mScratch + "/server.log", &error))
            << error;
        ASSERT_TRUE(waitForListen(mServer, mPort, int(std::chrono::milliseconds(KStart).count()), &error))
            << error;
    }

    // A vnc_probe that writes its pictures to NAME.ppm: every one of them
    // (the latest readable at any time), or only the first, after which it
    // ends.
    ChildProcess& startProbe(const std::string& name, bool keepsReading) {
        auto probe = std::make_unique<ChildProcess>();
        std::vector<std::string> args{KVncProbe,
                                      "--encodings",
                                      "raw",
                                      "--frames",
                                      keepsReading ? "1000000" : "1",
                                      "--out",
                                      file(name),
                                      "--timeout-ms",
                                      std::to_string(KProbeLifeMs)};
        if (keepsReading) args.push_back("--overwrite");
        args.push_back("127.0.0.1:" + std::to_string(mPort));
        std::string error;
        EXPECT_TRUE(probe->start(args, file(name + ".log"), &error)) << error;
        mProbes.push_back(std::move(probe));
        return *mProbes.back();
    }

    std::string file(const std::string& name) const { return mScratch + "/" + name; }

    // Empty when NAME.ppm is a whole KWidth x KHeight picture of colour;
    // otherwise what it is.
    std::string pictureIs(const std::string& name, uint32_t colour) const {
        Image image;
        std::string error;
        if (!readPpm(file(name + ".ppm"), &image, &error)) return error;
        if (image.size.width != KWidth || image.size.height != KHeight)
            return "a " + std::to_string(image.size.width) + "x" + std::to_string(image.size.height) +
                   " picture";
        size_t wrong = 0;
        for (int32_t y = 0; y < image.size.height; ++y) {
            const uint8_t* p = image.pixel(0, y);
            for (int32_t x = 0; x < image.size.width; ++x, p += 4)
                wrong +=
                    p[0] != uint8_t(colour) || p[1] != uint8_t(colour >> 8) || p[2] != uint8_t(colour >> 16);
        }
        return wrong == 0 ? "" : std::to_string(wrong) + " pixels are not the colour";
    }

    size_t count(const std::string& text, const std::string& needle) const {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    }
    size_t logCount(const std::string& needle) const { return count(mServer.log(), needle); }

    // Polls what until it is empty; its last answer when deadline passes.
    static std::string until(const std::function<std::string()>& what,
                             std::chrono::steady_clock::time_point deadline) {
        for (;;) {
            std::string why = what();
            if (why.empty() || std::chrono::steady_clock::now() >= deadline) return why;
            std::this_thread::sleep_for(10ms);
        }
    }
    static std::chrono::steady_clock::time_point in(std::chrono::milliseconds wait) {
        return std::chrono::steady_clock::now() + wait;
    }
    std::string logSays(const std::string& needle, size_t times) const {
        return logCount(needle) >= times ? "" : "the engine has not said \"" + needle + "\"";
    }

    // The display back, showing KAfter.
    static void bringTheDisplayBack() {
        ASSERT_TRUE(csim::fill(KDisplay, {0, 0, KWidth, KHeight}, KAfter));
        ASSERT_TRUE(dsim::plug(dsim::SimDisplay{}));
    }

    std::string mScratch;
    int mPort = 0;
    ChildProcess mServer;
    std::vector<std::unique_ptr<ChildProcess>> mProbes;
};

TEST_F(DisplayLoss, NoStalePictureWhileTheDisplayIsGoneAndEveryClientSeesItsReturnWithin2s) {
    ASSERT_NO_FATAL_FAILURE(startEngine());
    ChildProcess& viewer = startProbe("viewer", true);
    ASSERT_EQ(until([&] { return pictureIs("viewer", KBefore); }, in(KStart)), "");

    ASSERT_TRUE(dsim::unplug(KDisplay));
    ASSERT_EQ(until([&] { return logSays(KLost, 1); }, in(KStart)), "");
    const size_t viewerFrames = count(viewer.log(), "\nframe ");

    // A client that connects now, once its session runs its frame loop, has
    // been given no picture: the one it gets is the display's after it is back.
    ChildProcess& newcomer = startProbe("newcomer", false);
    ASSERT_EQ(until([&] { return logSays("client setup complete", 2); }, in(KStart)), "");
    EXPECT_TRUE(newcomer.running()) << "the newcomer got a picture while no display was online: "
                                    << pictureIs("newcomer", KBefore);
    // The viewer keeps its picture and got no update meanwhile.
    EXPECT_EQ(count(viewer.log(), "\nframe "), viewerFrames) << viewer.log();
    EXPECT_EQ(pictureIs("viewer", KBefore), "");

    ASSERT_NO_FATAL_FAILURE(bringTheDisplayBack());
    const auto deadline = in(KReturn);
    int status = -1;
    EXPECT_TRUE(newcomer.waitExit(int(KReturn.count() * 1000), &status)) << newcomer.log();
    EXPECT_EQ(status, 0) << newcomer.log();
    EXPECT_EQ(pictureIs("newcomer", KAfter), "") << "the newcomer's first picture";
    EXPECT_EQ(until([&] { return pictureIs("viewer", KAfter); }, deadline), "") << "the viewer";

    // Once each way, from the engine; nothing was restarted or rebuilt.
    EXPECT_EQ(logCount(KLost), 1u);
    EXPECT_EQ(logCount(KResumed), 1u);
    for (const char* never :
         {"RESTARTING HELPER PROCESS", "restarting capture plugin", "capture plugin is missing"})
        EXPECT_EQ(logCount(never), 0u) << never;
}

TEST_F(DisplayLoss, StartWithoutADisplayKeepsOneServiceWaitingAndSaysSoOnce) {
    ASSERT_TRUE(dsim::unplug(KDisplay));
    ASSERT_NO_FATAL_FAILURE(startEngine());
    // A failure that changes nothing counts the service's opens down: once
    // it is used up, the service has tried for about 13 s (an open every
    // 500 ms), longer than a start that waits for a first frame, gives up,
    // starts the service again and waits once more would take.
    csim::Failure counter;
    counter.times = 28;
    ASSERT_TRUE(csim::setFailure("shareableContent", counter));
    ChildProcess& viewer = startProbe("viewer", true);
    ASSERT_EQ(until([&] { return logSays(KLost, 1); }, in(KStart)), "");
    const auto counted = [] {
        platform::world::Json root;
        platform::world::read(csim::KWorldFile, &root);
        return root["failures"]["shareableContent"].isObject() ? std::string("opens still counted") : "";
    };
    ASSERT_EQ(until(counted, in(30s)), "");
    // Told the size the capture is asked for, the client waits for a picture.
    EXPECT_NE(mServer.log().find("; announcing 1584x1184, the size the capture service is asked for"),
              std::string::npos);
    EXPECT_EQ(count(viewer.log(), "\nframe "), 0u) << viewer.log();

    ASSERT_NO_FATAL_FAILURE(bringTheDisplayBack());
    EXPECT_EQ(until([&] { return pictureIs("viewer", KAfter); }, in(KReturn)), "");

    EXPECT_EQ(logCount(KLost), 1u);
    EXPECT_EQ(logCount(KResumed), 1u);
    EXPECT_EQ(logCount("capture helper spawned"), 1u);
    for (const char* never : {"no frame received from ScreenCaptureKit", "RESTARTING HELPER PROCESS",
                              "helper restarted but no frame received yet", "cannot init capture",
                              "capture plugin is missing", "cannot create capture plugin"})
        EXPECT_EQ(logCount(never), 0u) << never;
    // The service says once that it cannot open a stream.
    EXPECT_LE(logCount("could not open a capture stream, retrying"), 1u);
}

}  // namespace
}  // namespace Tavro::E2e
