// The engine's sleep handler and wake handler against the simulated power
// world: sleep during a streaming session ends the sessions and is allowed
// once they are gone, or after 1.5 s when they are not; sleep without a
// streaming session is allowed at once; will-sleep and did-wake restart a
// running microphone stream's playout.
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/core/SleepHandler.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacSleepWatch.h"
#include "platform/power/PowerSim.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/core/RfbTestClient.h"
#include "tests/support/RecordingAudioSink.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <chrono>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace Tavro {
namespace {

namespace sim = platform::power::sim;
using testing::ClientThread;
using testing::RfbTestClient;
using testing::spinUntil;

class SleepWatch : public testing::LoopbackServerFixture {
protected:
    static void SetUpTestSuite() {
        setenv("HOME", "/tmp", 0);
        testing::ensureApplication();
    }

    void SetUp() override {
        useTestPattern(64, 48, false);
        createServer();
        ASSERT_TRUE(listenAndStart());
        MacSleepWatch::start(makeSleepHandler(server.get()));
    }

    void TearDown() override {
        MacSleepWatch::stop();
        server.reset();
        QCoreApplication::processEvents();
    }

    // Connects client and waits until its session is ready.
    void connect(RfbTestClient& client, size_t readyAfter) {
        RfbTestClient::ServerInit init;
        RfbTestClient::Update update;
        ASSERT_TRUE(runClient([&] { return client.runToFirstUpdate(port, &init, &update); }));
        ASSERT_TRUE(spinUntil([&] { return server->sessions().ready.size() == readyAfter; }));
    }
};

TEST_F(SleepWatch, WithoutAStreamingSessionSleepIsAllowedAtOnceAndNothingIsTouched) {
    // A held record (state 2) does not stream.
    SessionPresenceRegistry::Record held;
    held.sessionId = 77;
    held.live = true;
    held.state = 2;
    server->presence().records[77] = held;
    ::testing::internal::CaptureStdout();
    const intptr_t id = sim::systemWillSleep();
    ASSERT_TRUE(spinUntil([&] { return sim::answer(id) != sim::Answer::Pending; }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    EXPECT_EQ(out.find("going to sleep"), std::string::npos) << out;
    EXPECT_EQ(server->presence().records[77].state, 2);
}

TEST_F(SleepWatch, StreamingClientsAreEndedAndSleepFollowsOnceTheyAreGone) {
    RfbTestClient a, b;
    connect(a, 1);
    connect(b, 2);
    // While the clients stream the engine keeps the computer awake.
    const auto keepAwake = [] {
        size_t held = 0;
        for (const sim::HeldActivity& activity : sim::activities()) {
            if (activity.reason == "sending the screen to a connected client") ++held;
        }
        return held;
    };
    EXPECT_EQ(keepAwake(), 1u);
    ::testing::internal::CaptureStdout();
    const intptr_t id = sim::systemWillSleep();
    // The clients leave once the host has ended them.
    const auto allEnded = [&] {
        for (const auto& [sessionId, record] : server->presence().records) {
            if (record.state != 5) return false;
        }
        return !server->presence().records.empty();
    };
    ASSERT_TRUE(spinUntil(allEnded));
    EXPECT_EQ(sim::answer(id), sim::Answer::Pending);
    EXPECT_EQ(keepAwake(), 0u);
    ClientThread leave([&] {
        a.close();
        b.close();
        return true;
    });
    bool allowedWithReadySessions = false;
    ASSERT_TRUE(spinUntil(
        [&] {
            const bool allowed = sim::answer(id) == sim::Answer::Allowed;
            if (allowed && !server->sessions().ready.empty()) allowedWithReadySessions = true;
            return allowed;
        },
        5000));
    leave.join();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(allowedWithReadySessions);
    EXPECT_NE(out.find("[host] the Mac is going to sleep during a session; ending it\n"), std::string::npos)
        << out;
    EXPECT_EQ(sim::allowCalls(id), 1);
}

struct HeldBackCase {
    const char* name;
    int mainThreadHeldMs;  // the main thread kept from its checks once the sessions were ended
};

std::ostream& operator<<(std::ostream& os, const HeldBackCase& c) {
    return os << c.name;
}

const HeldBackCase KHeldBackCases[] = {
    {"FreeMainThread", 0},
    // A busy machine: the main thread misses most of its checks, and the
    // wait still ends one and a half seconds after will-sleep rather than
    // after as many checks as would fill that time.
    {"MainThreadHeldUpForOnePointTwoSeconds", 1200},
};

class SleepHeldBack : public SleepWatch, public ::testing::WithParamInterface<HeldBackCase> {};

TEST_P(SleepHeldBack, BySessionsThatDoNotEndForAtMostOneAndAHalfSeconds) {
    RfbTestClient client;
    connect(client, 1);
    QElapsedTimer clock;
    clock.start();
    ::testing::internal::CaptureStdout();
    const intptr_t id = sim::systemWillSleep();
    const auto allEnded = [&] {
        for (const auto& [sessionId, record] : server->presence().records) {
            if (record.state != 5) return false;
        }
        return !server->presence().records.empty();
    };
    ASSERT_TRUE(spinUntil(allEnded));
    // Stands for other work on the main thread, not a wait for anything.
    if (GetParam().mainThreadHeldMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().mainThreadHeldMs));
    ASSERT_TRUE(spinUntil([&] { return sim::answer(id) == sim::Answer::Allowed; }, 8000));
    const qint64 elapsed = clock.elapsed();
    ::testing::internal::GetCapturedStdout();
    // The session is still there: its presence-aware end comes later.
    EXPECT_EQ(server->sessions().ready.size(), 1u);
    // Checks of 50 ms; coarse timers may fire up to 5 % early. The upper
    // bound leaves the late checks of a loaded machine 0.8 s.
    EXPECT_GE(elapsed, KSleepWaitMs * 95 / 100);
    EXPECT_LE(elapsed, KSleepWaitMs + 800);
    EXPECT_EQ(sim::allowCalls(id), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepHeldBack, ::testing::ValuesIn(KHeldBackCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SleepWatch, CanSleepQueryIsAllowedWhileAClientStreams) {
    RfbTestClient client;
    connect(client, 1);
    const intptr_t id = sim::canSystemSleep();
    ASSERT_TRUE(spinUntil([&] { return sim::answer(id) != sim::Answer::Pending; }));
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    EXPECT_EQ(server->sessions().ready.size(), 1u);
}

TEST_F(SleepWatch, SleepAndWakeResynchroniseARunningMicrophoneStreamOnly) {
    RemoteMicEngine* mic = server->remoteMic();
    ASSERT_NE(mic, nullptr);
    const auto resyncs = [mic] { return mic->diagnostics().resyncs; };

    // No stream: nothing to resynchronise.
    sim::systemDidWake();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(resyncs(), 0u);

    // The server's engine has no sink yet and refuses every start; the wake
    // handler is checked on an engine that can own a stream.
    int owner = 0;
    const Audio::ServerOffer refused = mic->offer(&owner, 0);
    EXPECT_EQ(mic->start(&owner, refused.generation).state, Audio::KStateRefused);
    auto engine = std::make_shared<RemoteMicEngine>(std::make_shared<testing::RecordingAudioSink>());
    const MacSleepWatch::ChangeHandler wakeHandler = makeWakeHandler(engine);
    wakeHandler();
    EXPECT_EQ(engine->diagnostics().resyncs, 0u);
    const Audio::ServerOffer offer = engine->offer(&owner, 0);
    ASSERT_EQ(engine->start(&owner, offer.generation).state, Audio::KStateStarted);
    wakeHandler();
    wakeHandler();
    EXPECT_EQ(engine->diagnostics().resyncs, 2u);
    // Will-sleep without a streaming session is allowed at once.
    const intptr_t id = sim::systemWillSleep();
    ASSERT_TRUE(spinUntil([&] { return sim::answer(id) != sim::Answer::Pending; }));
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    mic->release(&owner);
}

}  // namespace
}  // namespace Tavro
