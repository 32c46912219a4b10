#pragma once
// A fixture base for tests that run an in-process server with the test
// pattern as capture, reached over loopback TCP, optionally on a test clock.
// Everything here runs on the test's main thread, which also serves the
// server's events; client work runs on a ClientThread.
//
// The main thread stands in for the engine program's: while the fixture
// lives it runs at the engine's priority, so the threads the server starts
// from it (sessions, their lanes, the frame producer) run as the engine's
// do beside the other work of a busy machine. Client threads started from
// it inherit that too, as a tablet's own device is not held off by the
// Mac's work either.
#include "engine/base/Global.h"
#include "engine/core/Engine.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "tests/core/CoreTestSupport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sys/resource.h>

namespace Tavro::testing {

// While it lives, the calling thread has the engine's priority (where the
// process may raise it); afterwards the nice value it had.
class RunsAsEngine {
public:
    RunsAsEngine() { mRaised = raiseEnginePriority(&mWas); }
    ~RunsAsEngine() {
        if (mRaised) ::setpriority(PRIO_PROCESS, 0, mWas);
    }
    RunsAsEngine(const RunsAsEngine&) = delete;
    RunsAsEngine& operator=(const RunsAsEngine&) = delete;

private:
    bool mRaised = false;
    int mWas = 0;
};

class LoopbackServerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensureApplication(); }

    // Options for a server whose capture is the test pattern of
    // width x height pixels, without clipboard sync or display helper, in
    // tablet mode when vyMode; installs the capture factory they select.
    static void useTestPattern(int width, int height, bool vyMode) {
        GTestPattern = true;
        GTestPatternW = width;
        GTestPatternH = height;
        GClip = false;
        GVyMode = vyMode;
        GDisplayHelper = false;
        GDisplayStandalone = false;
        installCaptureFactory();
    }

    // Creates the server (not started yet).
    void createServer() { server = std::make_unique<Server>(0); }

    // Puts the server on the test clock: mBase is now, mNow the
    // milliseconds the test lets pass after it.
    void useTestClock() {
        mBase = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count();
        server->setSteadyClock([this] { return mBase + mNow; });
    }

    // Adds a loopback TCP listener (owned by the server) and starts the
    // server; port is the listener's. False when the server did not start.
    bool listenAndStart() {
        listener = new TcpLinkListener();
        server->addListener(listener);
        if (!server->start()) return false;
        port = listener->serverPort();
        return true;
    }

    // Serves the server's events until the client thread is done or
    // timeoutMs passes, then waits for the thread. True when its work
    // finished in time and succeeded.
    static bool finish(ClientThread& thread, int timeoutMs = 8000) {
        const bool done = spinUntil([&] { return thread.done(); }, timeoutMs);
        thread.join();
        return done && thread.ok();
    }

    // Runs work on a client thread while this thread serves the server's
    // events, as finish does.
    static bool runClient(const std::function<bool()>& work, int timeoutMs = 8000) {
        ClientThread thread(work);
        return finish(thread, timeoutMs);
    }

    // First: the server and its threads are made after it and gone before
    // it ends.
    RunsAsEngine mEnginePriority;
    std::unique_ptr<Server> server;
    TcpLinkListener* listener = nullptr;  // owned by the server
    uint16_t port = 0;
    int64_t mBase = 0;  // test clock: steady ms when useTestClock ran
    int64_t mNow = 0;   // test clock: ms since mBase
};

}  // namespace Tavro::testing
