// Capture back ends made off the main thread: the attempts and pauses of a
// start and the one outcome the main thread gets; a cancel that leaves no
// back end behind and calls nothing; and a server whose first client is
// greeted while the back end's start is still held, then gets its first
// frame once the start goes on.
#include "engine/core/CaptureStart.h"
#include "engine/protocol/RfbProtocol.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/FakeCapture.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using testing::spinUntil;
using Clock = std::chrono::steady_clock;

// What the back ends made by makeGated meet: a gate their init waits at,
// whether init then succeeds, and counts of them.
struct Gate {
    std::mutex mutex;  // guards open and waiting
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;  // inits waiting at the gate now
    std::atomic<int> made{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> failuresLeft{0};  // the next inits that fail
    std::atomic<int> failAfterMs{0};   // how long a failing init takes

    void close() {
        std::lock_guard<std::mutex> lock(mutex);
        open = false;
    }
    void openUp() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
        }
        changed.notify_all();
    }
    bool isOpen() {
        std::lock_guard<std::mutex> lock(mutex);
        return open;
    }
    // Waits (bounded) until an init waits at the closed gate.
    bool awaitWaiter() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [this] { return waiting > 0; });
    }
};

Gate* gGate = nullptr;

// A 64 x 48 screen, one frame free to take, behind the gate.
class GatedCapture final : public FakeCapture {
public:
    GatedCapture() : FakeCapture(&gGate->destroyed) {
        pushPaint(Size{64, 48}, Rect{0, 0, 48, 64}, 0x00336699);
        setPacing(Pacing::FreeRun);
    }
    bool init() override {
        std::unique_lock<std::mutex> lock(gGate->mutex);
        ++gGate->waiting;
        gGate->changed.notify_all();
        gGate->changed.wait(lock, [this] { return gGate->open || mAbandoned.load(); });
        --gGate->waiting;
        lock.unlock();
        if (mAbandoned.load()) return false;
        if (gGate->failuresLeft.fetch_sub(1) <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(gGate->failAfterMs.load()));
        return false;
    }
    // As the capture service's back end does: its wait for the service ends.
    void abandonInit() override {
        std::lock_guard<std::mutex> lock(gGate->mutex);
        mAbandoned.store(true);
        gGate->changed.notify_all();
    }

private:
    std::atomic<bool> mAbandoned{false};
};

std::unique_ptr<SysCapture> makeGated() {
    ++gGate->made;
    return std::make_unique<GatedCapture>();
}

class CaptureStartTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    void SetUp() override {
        gGate = &gate;
        SysCapture::setFactory(&makeGated);
    }
    void TearDown() override {
        gate.openUp();
        SysCapture::setFactory(nullptr);
        gGate = nullptr;
    }
    Gate gate;
    QObject context;
};

// Two failed attempts, then one that works: the pauses come before the
// first and between the attempts, and the main thread gets that one back
// end, once.
TEST_F(CaptureStartTest, AttemptsUntilOneWorksAndHandsItToTheMainThreadOnce) {
    gate.failuresLeft = 2;
    std::vector<int> pauses;
    CaptureStart start(&context);
    start.setPause([&](int ms) { pauses.push_back(ms); });
    int calls = 0;
    bool onMainThread = false;
    SysCapture* got = nullptr;
    std::unique_ptr<SysCapture> kept;
    ASSERT_TRUE(start.begin(CaptureStart::Plan{7, 5, 3}, [&](std::unique_ptr<SysCapture> made) {
        ++calls;
        onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        got = made.get();
        kept = std::move(made);
    }));
    EXPECT_TRUE(start.running());
    EXPECT_FALSE(start.begin(CaptureStart::Plan{}, [&](std::unique_ptr<SysCapture>) { ++calls; }));
    ASSERT_TRUE(spinUntil([&] { return !start.running(); }, 10000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(onMainThread);
    EXPECT_NE(got, nullptr);
    EXPECT_EQ(gate.made, 3);
    EXPECT_EQ(gate.destroyed, 2);  // the failed ones, on the start's thread
    EXPECT_EQ(pauses, (std::vector<int>{7, 3, 3}));
}

TEST_F(CaptureStartTest, EveryAttemptFailingHandsOverNothing) {
    gate.failuresLeft = 1000;
    CaptureStart start(&context);
    start.setPause([](int) {});
    int calls = 0;
    bool empty = false;
    ASSERT_TRUE(start.begin(CaptureStart::Plan{0, 4, 1}, [&](std::unique_ptr<SysCapture> made) {
        ++calls;
        empty = made == nullptr;
    }));
    ASSERT_TRUE(spinUntil([&] { return !start.running(); }, 10000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(empty);
    EXPECT_EQ(gate.made, 4);
    EXPECT_EQ(gate.destroyed, 4);
}

// A cancel ends the start's pause at once; one during an attempt abandons
// it and waits for it to end. Either way what it made is destroyed and the
// main thread is told nothing, not even by an outcome queued just before the
// cancel.
TEST_F(CaptureStartTest, CancelEndsAPauseAtOnceAndLeavesNothingBehind) {
    int calls = 0;
    const auto done = [&](std::unique_ptr<SysCapture>) { ++calls; };
    {
        CaptureStart start(&context);
        ASSERT_TRUE(start.begin(CaptureStart::Plan{600'000, 1, 0}, done));
        const auto before = Clock::now();
        start.cancel();
        EXPECT_LT(Clock::now() - before, std::chrono::seconds(10));
        EXPECT_FALSE(start.running());
        EXPECT_EQ(gate.made, 0);
    }
    {
        // The attempt under way is abandoned: the cancel does not wait for
        // the gate (which a thread opens only after 20 s, should it wait).
        gate.close();
        CaptureStart start(&context);
        ASSERT_TRUE(start.begin(CaptureStart::Plan{}, done));
        ASSERT_TRUE(gate.awaitWaiter());
        std::mutex mutex;
        std::condition_variable cancelled;
        bool over = false;
        std::thread opener([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cancelled.wait_for(lock, std::chrono::seconds(20), [&] { return over; })) gate.openUp();
        });
        const auto before = Clock::now();
        start.cancel();
        const auto took = Clock::now() - before;
        {
            std::lock_guard<std::mutex> lock(mutex);
            over = true;
        }
        cancelled.notify_all();
        opener.join();
        EXPECT_LT(took, std::chrono::seconds(5));
        EXPECT_FALSE(start.running());
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(gate.made, 1);
    EXPECT_EQ(gate.destroyed, 1);
    EXPECT_EQ(calls, 0);
}

// The first client's version string comes while its capture back end is
// still held in its start; once the start goes on, ServerInit carries the
// screen's size and a whole frame follows.
class ServerCaptureStart : public testing::LoopbackServerFixture {
protected:
    void SetUp() override {
        GTestPattern = false;
        GClip = false;
        GVyMode = false;
        GDisplayHelper = false;
        GDisplayStandalone = false;
        gGate = &gate;
        SysCapture::setFactory(&makeGated);
        createServer();
        ASSERT_TRUE(listenAndStart());
    }
    void TearDown() override {
        gate.openUp();
        server.reset();
        installCaptureFactory();
        gGate = nullptr;
        GCaptureResizeW = 0;
        GCaptureResizeH = 0;
    }
    // The first session once it has read the client's ClientInit (the
    // server's time has begun: it prepares ServerInit); null before.
    RfbProtocol* sessionPreparingInit() const {
        if (server->sessions().all.empty()) return nullptr;
        RfbProtocol* protocol = server->sessions().all.front()->protocol;
        return protocol && protocol->handshakeClockNs.load() == RfbProtocol::KServerAtWork ? protocol
                                                                                           : nullptr;
    }
    Gate gate;
};

TEST_F(ServerCaptureStart, FirstClientIsGreetedWhileTheCaptureStartIsHeld) {
    gate.close();
    testing::RfbTestClient client(5000);
    bool greetedWhileHeld = false;
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    ASSERT_TRUE(runClient([&] {
        char version[12] = {};
        // A server that waits for the start greets no one: the gate opens
        // once the client has given up, so that such a server fails here.
        const bool greeted =
            client.connectTo(port) && client.peekSome(version, sizeof version) == sizeof version;
        greetedWhileHeld = greeted && std::memcmp(version, "RFB 003.008\n", 12) == 0 && !gate.isOpen();
        gate.openUp();
        return greeted && client.handshake(&init) && client.setEncodingsRaw() &&
               client.requestUpdate(false, 64, 48) && client.readUpdate(&update);
    }));
    EXPECT_TRUE(greetedWhileHeld);
    EXPECT_EQ(init.width, 64);
    EXPECT_EQ(init.height, 48);
    EXPECT_EQ(update.pixelBytes, 64 * 48 * 4);
    EXPECT_EQ(gate.made, 1);
    EXPECT_FALSE(server->captureStarting());
}

// A start that takes longer than ServerInit's own wait for a first frame,
// as it does on a busy machine: ServerInit waits for the start and carries
// the size it made, never 0 x 0, which viewers refuse.
TEST_F(ServerCaptureStart, ServerInitWaitsForAStartLongerThanItsOwnWait) {
    gate.close();
    testing::RfbTestClient client(30000);
    testing::RfbTestClient::ServerInit init;
    testing::RfbTestClient::Update update;
    std::atomic<bool> initRead{false};
    testing::ClientThread run([&] {
        const bool greeted = client.connectTo(port) && client.handshake(&init);
        initRead = true;
        return greeted && client.setEncodingsRaw() && client.requestUpdate(false, 64, 48) &&
               client.readUpdate(&update);
    });
    RfbProtocol* session = nullptr;
    ASSERT_TRUE(spinUntil([&] { return (session = sessionPreparingInit()) != nullptr; }, 10000));
    // The gate stays shut past the session's whole wait (it begins once the
    // ClientInit is read, here by the time it is seen), with a second more.
    const auto heldUntil = Clock::now() + std::chrono::milliseconds(session->captureSizeWaitMs + 1000);
    spinUntil([&] { return Clock::now() >= heldUntil; }, session->captureSizeWaitMs + 5000);
    EXPECT_TRUE(server->captureStarting());
    EXPECT_FALSE(initRead.load()) << "ServerInit went out while the capture start was held";
    gate.openUp();
    ASSERT_TRUE(finish(run, 30000));
    EXPECT_EQ(init.width, 64);
    EXPECT_EQ(init.height, 48);
    EXPECT_EQ(update.pixelBytes, 64 * 48 * 4);
}

// Every attempt of the start failing, a while after it began, and every
// check-restart tick trying again: ServerInit, after its wait, carries the
// size the capture was asked for (the resize here), not 0 x 0; starts that
// make nothing do not hold it for longer.
TEST_F(ServerCaptureStart, ServerInitAfterFailedStartsAnnouncesTheAskedSize) {
    gate.failuresLeft = 1 << 30;
    gate.failAfterMs = 300;
    GCaptureResizeW = 320;
    GCaptureResizeH = 200;
    testing::RfbTestClient client(30000);
    testing::RfbTestClient::ServerInit init;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(runClient([&] { return client.connectTo(port) && client.handshake(&init); }, 30000));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(init.width, 320);
    EXPECT_EQ(init.height, 200);
    EXPECT_NE(err.find("server init: capture still has no size after "), std::string::npos) << err;
    EXPECT_NE(err.find("; announcing 320x200, the size the capture is resized to\n"), std::string::npos)
        << err;
}

}  // namespace
}  // namespace Tavro
