// The sleep watch back end over the simulated power world: will-sleep and
// can-sleep answers, registering again, a failed registration, the workspace
// handler, and sleep and wake raised by another program through the
// simulation file. Also the power world's own answers and activities.
#include "engine/mac/MacSleepWatch.h"
#include "platform/power/Power.h"
#include "platform/power/PowerSim.h"
#include "tests/core/CoreTestSupport.h"

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

namespace power = platform::power;
namespace sim = platform::power::sim;
using testing::spinUntil;

// Runs each test against the static MacSleepWatch and the simulated power world, with both ends
// cleared by the fixture. A test starts the watch with a handler, raises a sleep or wake through
// the simulation, turns the main loop until the delivery arrives, and then asks the simulation how
// the change was answered. Handlers built by keeper() store the allow functions, so a test decides
// when a pending sleep may go on.
class SleepWatchBackEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    // The watch is static state, so a registration left behind by an earlier test would otherwise
    // receive this test's notifications.
    void SetUp() override { MacSleepWatch::stop(); }
    void TearDown() override {
        // The test body's local vectors are already destroyed here, and a keeper() handler still
        // points at them. Stopping has to come before the event loop turns again.
        MacSleepWatch::stop();
        // Deliveries still queued for this test reach nothing afterwards.
        QCoreApplication::processEvents();
    }

    // A will-sleep handler that keeps the allow functions it was given.
    MacSleepWatch::SleepHandler keeper(std::vector<MacSleepWatch::AllowFunction>* allows) {
        // Captures the pointer by value, so the vector must outlive the registration that holds
        // this handler.
        return [allows](MacSleepWatch::AllowFunction allow) { allows->push_back(std::move(allow)); };
    }
};

TEST_F(SleepWatchBackEnd, WillSleepReachesTheHandlerOnTheMainLoopAndOnlyTheFirstAllowAnswers) {
    std::vector<MacSleepWatch::AllowFunction> allows;
    MacSleepWatch::start(keeper(&allows));
    ASSERT_TRUE(MacSleepWatch::registered());
    const intptr_t id = sim::systemWillSleep();
    EXPECT_TRUE(allows.empty());  // delivered through the main loop, not inline
    ASSERT_TRUE(spinUntil([&] { return allows.size() == 1; }));
    EXPECT_EQ(sim::answer(id), sim::Answer::Pending);

    // The copy is taken before the first call. Three calls through two objects must count as one
    // answer, so the "already answered" state has to be shared between copies and not kept inside
    // each function object.
    const MacSleepWatch::AllowFunction copy = allows[0];
    allows[0]();
    copy();
    allows[0]();
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    EXPECT_EQ(sim::allowCalls(id), 1);
}

TEST_F(SleepWatchBackEnd, CanSleepIsAllowedAtOnceWithoutTheHandler) {
    std::vector<MacSleepWatch::AllowFunction> allows;
    MacSleepWatch::start(keeper(&allows));
    const intptr_t id = sim::canSystemSleep();
    // The answer itself ends the wait, since the handler is not expected to run and could not
    // signal anything.
    ASSERT_TRUE(spinUntil([&] { return sim::answer(id) != sim::Answer::Pending; }));
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    EXPECT_TRUE(allows.empty());
}

TEST_F(SleepWatchBackEnd, StartTwiceKeepsOneRegistrationAndOnlyTheSecondHandler) {
    std::vector<MacSleepWatch::AllowFunction> first, second;
    // Counted relative to the current number, so registrations held elsewhere in the process do
    // not disturb the check.
    const int before = sim::registrations();
    MacSleepWatch::start(keeper(&first));
    MacSleepWatch::start(keeper(&second));
    EXPECT_EQ(sim::registrations(), before + 1);
    const intptr_t id = sim::systemWillSleep();
    ASSERT_TRUE(spinUntil([&] { return second.size() == 1; }));
    // One more turn of the loop gives a stray delivery to the replaced handler its chance to show
    // up before first is checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(first.empty());
    second[0]();
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
}

TEST_F(SleepWatchBackEnd, StopWithoutStartRemovesNothingAndSleepThenProceeds) {
    const int before = sim::registrations();
    MacSleepWatch::stop();
    EXPECT_FALSE(MacSleepWatch::registered());
    EXPECT_EQ(sim::registrations(), before);
    // With nobody registered there is no one to wait for, so the change is allowed inside the call
    // and no event loop turn is needed.
    EXPECT_EQ(sim::answer(sim::systemWillSleep()), sim::Answer::Allowed);
}

TEST_F(SleepWatchBackEnd, FailedRegistrationLeavesNoHandlerAndSaysSo) {
    std::vector<MacSleepWatch::AllowFunction> allows;
    // Makes the next registration fail, which is the one start() attempts below.
    sim::failRegistrations(1);
    ::testing::internal::CaptureStderr();
    MacSleepWatch::start(keeper(&allows));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "could not register for sleep notifications\n");
    EXPECT_FALSE(MacSleepWatch::registered());
    const intptr_t id = sim::systemWillSleep();
    EXPECT_EQ(sim::answer(id), sim::Answer::Allowed);
    QCoreApplication::processEvents();
    EXPECT_TRUE(allows.empty());
}

TEST_F(SleepWatchBackEnd, WatchTwiceReplacesTheHandlerAndAddsTheObserversOnce) {
    int first = 0, second = 0;
    MacSleepWatch::watch([&] { ++first; });
    // Read after the first watch() because the observers may already have been added by an earlier
    // test; only growth from the second call would be wrong.
    const int observers = sim::workspaceObservers();
    EXPECT_GE(observers, 2);
    MacSleepWatch::watch([&] { ++second; });
    EXPECT_EQ(sim::workspaceObservers(), observers);
    // The sleep and the wake each call the watch handler once, which is why second has to reach 2.
    sim::systemWillSleep();
    sim::systemDidWake();
    ASSERT_TRUE(spinUntil([&] { return second == 2; }));
    EXPECT_EQ(first, 0);
    // The handler refers to locals of this test and the fixture's stop() is not what clears it, so
    // it is removed here.
    MacSleepWatch::watch(nullptr);
}

TEST_F(SleepWatchBackEnd, AnotherProgramSleepsAndWakesThroughTheSimulationFile) {
    // mkdtemp writes the final name into this array, so it must be writable, and dir points into
    // it until the end of the test.
    char pattern[] = "/tmp/tavro-power-XXXXXX";
    const char* dir = mkdtemp(pattern);
    ASSERT_NE(dir, nullptr);
    setenv("TAVRO_SIM_DIR", dir, 1);
    int wakes = 0;
    MacSleepWatch::watch([&] { ++wakes; });
    std::vector<MacSleepWatch::AllowFunction> allows;
    MacSleepWatch::start(keeper(&allows));
    // Opens the file afresh on each call, because its content changes between polls.
    const auto fileText = [] {
        std::ifstream in(sim::simFilePath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    ASSERT_TRUE(sim::requestThroughSimFile("will-sleep"));
    ASSERT_TRUE(spinUntil([&] { return allows.size() == 1; }));
    ASSERT_TRUE(spinUntil([&] { return fileText().find("\"answer\": \"pending\"") != std::string::npos; }));
    allows[0]();
    ASSERT_TRUE(spinUntil([&] { return fileText().find("\"answer\": \"allowed\"") != std::string::npos; }));
    EXPECT_NE(fileText().find("\"registered\": 1"), std::string::npos) << fileText();

    // The watch handler also counts the sleep raised above, so the wake is measured as exactly one
    // more than the current count.
    const int wakesBefore = wakes;
    ASSERT_TRUE(sim::requestThroughSimFile("did-wake"));
    ASSERT_TRUE(spinUntil([&] { return wakes == wakesBefore + 1; }));
    // Both handlers are dropped before the variable and the directory go away, so nothing is
    // watching the file while it is removed.
    MacSleepWatch::stop();
    MacSleepWatch::watch(nullptr);
    unsetenv("TAVRO_SIM_DIR");
    std::filesystem::remove_all(dir);
}

// ---- The power world itself ----------------------------------------------------

TEST(PowerWorld, AnswersAreCheckedPerConnectionAndActivitiesAreListedUntilEnded) {
    power::NotificationPort* port = nullptr;
    power::Notifier notifier = 0;
    // Does nothing on purpose: a change stays pending until the test itself answers it through the
    // calls below.
    const auto callback = [](void*, uint32_t, intptr_t) {};
    const power::Connection connection = power::registerForSystemPower(nullptr, &port, callback, &notifier);
    ASSERT_NE(connection, 0u);
    power::addSourceToMainRunLoop(power::notificationPortRunLoopSource(port));

    const intptr_t cancelled = sim::systemWillSleep();
    // An unknown connection is refused and leaves the change pending, so the cancel on the next
    // line can still succeed. Once that is recorded, a late allow from the right connection is
    // refused as well.
    EXPECT_EQ(power::allowPowerChange(connection + 1000, cancelled), power::KBadArgument);
    EXPECT_EQ(power::cancelPowerChange(connection, cancelled), power::KSuccess);
    EXPECT_EQ(sim::answer(cancelled), sim::Answer::Cancelled);
    EXPECT_EQ(power::allowPowerChange(connection, cancelled), power::KBadArgument);

    // A connection closed while a change waits for it no longer holds it up.
    const intptr_t waiting = sim::systemWillSleep();
    EXPECT_EQ(sim::answer(waiting), sim::Answer::Pending);
    EXPECT_EQ(power::deregisterForSystemPower(&notifier), power::KSuccess);
    power::destroyNotificationPort(port);
    EXPECT_EQ(power::closeService(connection), power::KSuccess);
    EXPECT_EQ(sim::answer(waiting), sim::Answer::Allowed);

    const size_t held = sim::activities().size();
    const power::Activity activity = power::beginActivity(0xFF00FFFFFFull, "sending the screen");
    // Fatal on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(sim::activities().size(), held + 1);
    EXPECT_EQ(sim::activities().back().reason, "sending the screen");
    // The value needs 40 bits, so it comes back equal only if the options are kept wider than 32
    // bits.
    EXPECT_EQ(sim::activities().back().options, 0xFF00FFFFFFull);
    power::endActivity(activity);
    EXPECT_EQ(sim::activities().size(), held);
}

}  // namespace
}  // namespace Tavro
