// The engine's client of the default-input helper with the real
// VyAudioDefaultHelper, on a simulated Mac whose USB microphone is the
// default input and the person's Dictation microphone; the in-process repair
// is the backend's own.
#include "engine/audio/MacDefaultInput.h"
#include "tests/audio-device/default-input/DefaultInputWorld.h"

#include <QCoreApplication>
#include <QProcess>

#include <chrono>
#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

namespace Tavro {
namespace {

using std::chrono::milliseconds;
using testing::DefaultInputWorld;
using testing::KUsbMic;
using testing::KUsbMicUid;
using testing::KVirtualMic;

// Polls every 5 ms on the calling thread and returns false once the limit has passed. It sleeps
// without running Qt's event loop, so the awaited change has to come from another thread or
// process, or from the condition itself.
bool waitFor(const std::function<bool()>& done, milliseconds limit = milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

class RealHelper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // QCoreApplication keeps references to argc and argv for its whole life, so they are
        // static; the application is shared by the suite and left in place.
        static int argc = 1;
        static char name[] = "default-input-helper-test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }
    void SetUp() override { ASSERT_TRUE(mWorld.ok()); }
    // The client goes first, while the simulated Mac it works on still exists.
    void TearDown() override { mClient.reset(); }

    // Built on first use, so a test can change the devices or run a helper of its own before the
    // client exists.
    MacDefaultInput& client() {
        if (!mClient)
            mClient = std::make_unique<MacDefaultInput>(QStringLiteral(VY_AUDIO_DEFAULT_HELPER_PATH));
        return *mClient;
    }
    static bool dictationIsVirtual() { return DefaultInputWorld::dictation().identifier == KVirtualMicUid; }
    static std::string journalPrevious() { return journalObject()["previousUID"].toString(); }

    DefaultInputWorld mWorld;
    std::unique_ptr<MacDefaultInput> mClient;
};

TEST_F(RealHelper, ClaimSelectsTheVirtualMicrophoneAndReleaseRestores) {
    std::string message;
    ASSERT_TRUE(client().claim(&message)) << message;
    EXPECT_EQ(client().status(), "Orvane Microphone is selected for apps and Dictation");
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KVirtualMic);
    EXPECT_TRUE(dictationIsVirtual());
    // The journal names the input to go back to. It is checked while the claim is held, because
    // the release removes it.
    EXPECT_EQ(journalPrevious(), KUsbMicUid);

    client().release();
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KUsbMic);
    EXPECT_EQ(DefaultInputWorld::dictation().identifier, KUsbMicUid);
    EXPECT_FALSE(DefaultInputWorld::journalExists());
}

TEST_F(RealHelper, MissingVirtualMicrophoneIsTheHelpersError) {
    // The devices are replaced before the first client() call, so the claim meets a Mac without
    // the virtual microphone. The failed claim must leave the USB microphone as default.
    DefaultInputWorld::setDevices(testing::standardDevices(false), KUsbMic);
    std::string message;
    EXPECT_FALSE(client().claim(&message));
    EXPECT_EQ(message, "Orvane Microphone audio device is not installed");
    EXPECT_EQ(client().state(), MacDefaultInput::KHelperFailed);
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KUsbMic);
}

// kill -9 of the helper: the client repairs from the journal and a new
// helper claims with the same previous device, which the release restores.
TEST_F(RealHelper, KilledHelperIsRepairedAndReclaimedWithTheSamePrevious) {
    ASSERT_TRUE(client().claim(nullptr));
    const int64_t first = client().programPid();
    ASSERT_EQ(::kill(pid_t(first), SIGKILL), 0);
    // Both conditions are needed: claimed() alone might still hold for the killed helper, and two
    // starts alone would not show that the new helper has finished claiming.
    ASSERT_TRUE(waitFor([&] { return client().starts() == 2 && client().claimed(); }));
    EXPECT_NE(client().programPid(), first);
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KVirtualMic);
    // At the kill the default was the virtual microphone. Had the new helper recorded that as the
    // previous input, the release below would not return to the USB microphone.
    EXPECT_EQ(journalPrevious(), KUsbMicUid);
    EXPECT_EQ(journalObject()["pid"].toInt(), client().programPid());
    client().release();
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KUsbMic);
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
}

// Policy 0: a person's change ends the claim and stays; the sentence says so.
TEST_F(RealHelper, PersonsChoiceIsRespectedWithFollowUser) {
    ASSERT_TRUE(client().claim(nullptr));
    ASSERT_TRUE(platform::audio::sim::setDefaultInput(testing::KBuiltInMic));
    ASSERT_TRUE(waitFor([&] { return !client().claimed(); }));
    EXPECT_EQ(client().status(), "You selected another microphone; Tavro respected that choice");
    EXPECT_EQ(DefaultInputWorld::defaultInput(), testing::KBuiltInMic);
    // The claim has already ended, so this release must not bring back the USB microphone over the
    // person's choice.
    client().release();
    EXPECT_EQ(DefaultInputWorld::defaultInput(), testing::KBuiltInMic);
    // Unlike a killed helper, a claim ended by the person is not followed by a new start.
    EXPECT_EQ(client().starts(), 1u);
}

// Policy 1 sent to the running helper: a person's change is undone.
TEST_F(RealHelper, PersonsChoiceIsUndoneAfterKeepSelected) {
    ASSERT_TRUE(client().claim(nullptr));
    client().setPolicy(MacDefaultInput::KeepSelected);
    // The policy reaches the helper asynchronously. Changing the input before the journal shows 1
    // could still be handled under policy 0 and end the claim.
    ASSERT_TRUE(waitFor([] { return journalObject()["policy"].toInt() == 1; }));
    ASSERT_TRUE(platform::audio::sim::setDefaultInput(testing::KBuiltInMic));
    ASSERT_TRUE(waitFor([] { return DefaultInputWorld::defaultInput() == KVirtualMic; }));
    EXPECT_TRUE(client().claimed());
    EXPECT_EQ(client().state(), MacDefaultInput::KClaimed);
}

// A helper and its engine both killed: the next client's recover at start-up
// gives the previous input back.
TEST_F(RealHelper, RecoverRestoresAClaimWhoseHelperDied) {
    // The helper is started directly, with no client watching it, so nothing repairs the default
    // input when it is killed.
    QProcess stale;
    stale.start(QStringLiteral(VY_AUDIO_DEFAULT_HELPER_PATH), {});
    ASSERT_TRUE(stale.waitForReadyRead(5000));
    // READY marks a completed claim: the next line expects the virtual microphone to be the
    // default already, without polling.
    ASSERT_TRUE(stale.readLine().startsWith("READY"));
    ASSERT_EQ(DefaultInputWorld::defaultInput(), KVirtualMic);
    // On Unix kill() sends SIGKILL, which leaves the helper no chance to restore anything; waiting
    // for its end ensures that recover() meets a dead owner.
    stale.kill();
    ASSERT_TRUE(stale.waitForFinished(5000));

    // This client has never claimed, so what it restores can only come from state the dead helper
    // left behind.
    client().recover();
    EXPECT_EQ(client().state(), MacDefaultInput::KRestoredPrevious);
    EXPECT_EQ(client().status(), "The previous microphone was restored");
    EXPECT_EQ(DefaultInputWorld::defaultInput(), KUsbMic);
    EXPECT_EQ(DefaultInputWorld::dictation().identifier, KUsbMicUid);
    EXPECT_FALSE(DefaultInputWorld::journalExists());
}

}  // namespace
}  // namespace Tavro
