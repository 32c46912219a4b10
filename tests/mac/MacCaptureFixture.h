#pragma once
// What the capture back end's tests share: the options they change (put back
// after each test), the simulated display world, the captured log lines, a
// service program to start (the real TavroCaptureService, or the fake one
// behind a wrapper script that hands it its script words), and a MacCapture
// with names of its own.
//
// Threads: the test's main thread.

#include "engine/base/Global.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacCapture.h"
#include "tests/support/CaptureHarness.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/DisplayWorld.h"
#include "tests/support/FramePublisher.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::test {

using namespace std::chrono_literals;

// The options a test may change, as they were.
struct SavedOptions {
    int32_t resizeW = GCaptureResizeW.load();
    int32_t resizeH = GCaptureResizeH.load();
    bool mono = GFXMono, monoR = GFXMonoR, monoG = GFXMonoG, monoB = GFXMonoB;
    CaptureBackend backend = GCaptureBackend;
    int32_t fps = GCaptureFPS;
    bool cursorVirtual = GCursorVirtual, cursorLocal = GCursorLocal, cursorHide = GCursorHide;
    int32_t virtualSize = GCursorVirtualSize, virtualBorder = GCursorVirtualBorder;
    CaptureTarget target = GCaptureTarget.load();

    ~SavedOptions() {
        GCaptureResizeW = resizeW;
        GCaptureResizeH = resizeH;
        GFXMono = mono;
        GFXMonoR = monoR;
        GFXMonoG = monoG;
        GFXMonoB = monoB;
        GCaptureBackend = backend;
        GCaptureFPS = fps;
        GCursorVirtual = cursorVirtual;
        GCursorLocal = cursorLocal;
        GCursorHide = cursorHide;
        GCursorVirtualSize = virtualSize;
        GCursorVirtualBorder = virtualBorder;
        GCaptureTarget.store(target);
    }
};

// A private temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / ("tavro-mac-" + std::to_string(::getpid()) + "-XXXXXX"))
                .string();
        if (::mkdtemp(pattern.data())) mPath = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// An executable file in folder that runs the fake capture service with
// script words ahead of the engine's arguments.
inline std::string fakeService(const TempFolder& folder, const std::string& words) {
    const std::string path = folder.path() + "/TavroCaptureService";
    std::ofstream script(path);
    script << "#!/bin/sh\nexec '" << TAVRO_FAKE_SERVICE << "' '" << words << "' \"$@\"\n";
    script.close();
    ::chmod(path.c_str(), 0700);
    return path;
}

// Removes what killed test processes left behind: their segments and the
// private socket folders whose socket names a process that no longer runs.
inline void removeLeftovers() {
    removeLeftoversOfDeadProcesses("/dev/shm", {"TavroShmT"});
    removeLeftoversOfDeadProcesses(std::filesystem::temp_directory_path().string(), {"tavro-mac-"});
    std::error_code error;
    for (const auto& folder : std::filesystem::directory_iterator("/tmp", error)) {
        if (folder.path().filename().string().rfind("TavroCapture.", 0) != 0) continue;
        std::error_code e;
        for (const auto& entry : std::filesystem::directory_iterator(folder.path(), e)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("TavroSocket", 0) != 0) continue;
            const long pid = std::atol(name.c_str() + 11);
            if (pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(folder.path(), e);
            break;
        }
    }
}

inline std::unique_ptr<MacCapture> makeCapture(const std::string& servicePath,
                                               CaptureBackend backend = CaptureSck) {
    static int serial = 0;
    if (serial == 0) removeLeftovers();
    MacCaptureConfig config = macCaptureConfig("", int64_t(::getpid()), backend);
    config.servicePath = servicePath;
    config.segmentBase = "/TavroShmT" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
    return std::make_unique<MacCapture>(config);
}

inline bool segmentExists(const std::string& name) {
    return std::filesystem::exists("/dev/shm" + name);
}

// The service's descriptors as /proc shows them: the targets of its fd links.
inline std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
        std::error_code e;
        out.push_back(std::filesystem::read_symlink(entry.path(), e).string());
    }
    return out;
}

// The process's arguments as /proc shows them.
inline std::vector<std::string> commandLine(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');)
        args.push_back(arg);
    return args;
}

// Polls pred every 5 ms until it holds or timeout passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What every back-end test starts from: the simulated world, captured
// lines, the options as the tests expect them (automatic backend, no resize,
// no frame rate, the main display), all put back afterwards; the lines are
// shown when a test failed.
class CaptureTest : public ::testing::Test {
protected:
    DisplayWorld world;
    SavedOptions options;
    CapturedOutput output;

    void SetUp() override {
        GCaptureBackend = CaptureAuto;
        GCaptureResizeW = 0;
        GCaptureResizeH = 0;
        GCaptureFPS = 0;
        GCaptureTarget.store(CaptureTarget{});
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "%s", output.text().c_str());
    }
};

// Plays the frame bus against a back end: getDamagedRegion,
// getMovedRegions, captureScreen into frame, as the producer does.
struct BusStep {
    Region damage;
    ScreenMoves moves;
    bool captured = false;
};
inline BusStep busStep(SysCapture& capture, Image& frame) {
    BusStep step;
    step.damage = capture.getDamagedRegion();
    step.moves = capture.getMovedRegions();
    step.captured = capture.captureScreen(&frame);
    return step;
}

// Runs bus steps until one captures a frame whose first byte is value.
inline bool busUntilValue(SysCapture& capture, Image& frame, uint8_t value,
                          std::chrono::milliseconds timeout) {
    return eventually(
        [&] {
            capture.waitForFrame(10);
            return busStep(capture, frame).captured && frame.hasPixels() && frame.data()[0] == value;
        },
        timeout);
}

// A back end started over the fake service in "once" mode (one frame at
// start-up, then silence), into whose segment the test publishes frames
// itself, as the service would.
class InProcessService {
public:
    explicit InProcessService(const std::string& words = "once") {
        mCapture = makeCapture(fakeService(mFolder, words));
    }
    bool start() {
        if (!mCapture->init()) return false;
        attach();
        return true;
    }
    // Follows the back end's current segment.
    void attach() {
        mProducer.attach(reinterpret_cast<uint8_t*>(mCapture->segment()), mCapture->slotBytes(),
                         FrameShm::KDataOffset);
    }
    int publish(const TestFrame& frame, uint8_t value) {
        return publishTestFrame(mProducer, frame, solidRows(value, frame.pixels));
    }
    int publish(const TestFrame& frame, const RowFill& fill) {
        return publishTestFrame(mProducer, frame, fill);
    }
    MacCapture& capture() { return *mCapture; }
    FrameShm::Producer& producer() { return mProducer; }
    void reset() { mCapture.reset(); }

private:
    TempFolder mFolder;
    std::unique_ptr<MacCapture> mCapture;
    FrameShm::Producer mProducer;
};

}  // namespace Tavro::test
