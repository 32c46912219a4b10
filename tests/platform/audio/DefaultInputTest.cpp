// The default input device of the simulated audio world: selecting it, the
// injected refusal of a selection and failure of a read, and another
// process's change seen at the very next read.
#include "platform/audio/AudioSim.h"
#include "platform/audio/Hal.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform::audio {
namespace {

using world::Json;

constexpr ObjectId KSpeakers = 40;
constexpr ObjectId KMic = 41;
constexpr ObjectId KOtherMic = 42;

Json device(ObjectId id, const char* uid, int inputChannels) {
    return Json::object({{"id", Json(long(id))}, {"uid", Json(uid)}, {"inputChannels", Json(inputChannels)}});
}

class DefaultInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mWorld.ok());
        ASSERT_TRUE(sim::write(
            Json::object({{"devices", Json::array({device(KSpeakers, "Speakers", 0), device(KMic, "Mic", 1),
                                                   device(KOtherMic, "OtherMic", 2)})},
                          {"defaultInput", Json(long(KMic))}})));
    }
    static ObjectId current() {
        ObjectId id = 99;
        EXPECT_EQ(defaultInputDevice(&id), KNoError);
        return id;
    }
    tavro_test::OwnWorld mWorld{"tavro-default-input"};
};

struct SetCase {
    const char* name;
    ObjectId target;
    int64_t injected;  // "defaultInputFail.set"
    int32_t status;
    ObjectId after;
};

std::ostream& operator<<(std::ostream& os, const SetCase& c) {
    return os << c.name;
}

const SetCase KSets[] = {
    {"InputDevice", KOtherMic, 0, KNoError, KOtherMic},
    {"UnknownDevice", 77, 0, KBadObject, KMic},
    {"NoDevice", 0, 0, KBadObject, KMic},
    {"OutputOnly", KSpeakers, 0, KIllegalOperation, KMic},
    {"Refused", KOtherMic, -50, -50, KMic},
};

class SetDefaultInput : public DefaultInputTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetDefaultInput, SelectsOnlyAnInputDeviceUnlessRefused) {
    const SetCase& c = GetParam();
    if (c.injected)
        sim::update([&](Json& w) {
            w.set("defaultInputFail", Json::object({{"set", Json(long(c.injected))}}));
        });
    EXPECT_EQ(setDefaultInputDevice(c.target), c.status);
    EXPECT_EQ(current(), c.after);
}

INSTANTIATE_TEST_SUITE_P(DefaultInput, SetDefaultInput, ::testing::ValuesIn(KSets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DefaultInputTest, InjectedReadFailureAnswersNoDevice) {
    sim::update([](Json& w) { w.set("defaultInputFail", Json::object({{"read", Json(-60)}})); });
    ObjectId id = 99;
    EXPECT_EQ(defaultInputDevice(&id), -60);
    EXPECT_EQ(id, 0u);
    sim::update([](Json& w) { w.remove("defaultInputFail"); });
    EXPECT_EQ(current(), KMic);
}

// A person picks another input in another program: the very next read here
// answers it, with no wait for the world's change polling.
TEST_F(DefaultInputTest, AnotherProcessesChoiceIsSeenAtTheNextRead) {
    EXPECT_EQ(current(), KMic);
    const pid_t child = ::fork();
    if (child == 0) {
        // The child copies only this thread; a world file another thread had
        // open and locked at the fork would stay locked by the child's copy of
        // it, and the child's own write would wait on that lock for ever.
        ::close_range(3, ~0U, 0);
        ::_exit(sim::setDefaultInput(KOtherMic) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(current(), KOtherMic);
}

// The microphone plug-in's device is listed while a program hosting the
// plug-in runs, as a one-channel input that can become the default.
TEST_F(DefaultInputTest, PlugInDeviceIsListedWhileItsHostRuns) {
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto hostedBy = [](long pid) {
        sim::update([pid](Json& w) {
            w.set("plugInDevices",
                  Json::array({Json::object({{"uid", Json("com.halvenworks.tavro.remote-mic")},
                                             {"name", Json("Orvane Microphone")},
                                             {"transport", Json("virtual")},
                                             {"hosts", Json::array({Json(pid)})}})}));
        });
    };
    const auto listed = [] {
        std::vector<ObjectId> all;
        EXPECT_EQ(devices(&all), KNoError);
        return all;
    };

    hostedBy(long(::getpid()));
    ASSERT_EQ(listed(), (std::vector<ObjectId>{KSpeakers, KMic, KOtherMic, 4096}));
    std::string uid;
    EXPECT_EQ(deviceUid(4096, &uid), KNoError);
    EXPECT_EQ(uid, "com.halvenworks.tavro.remote-mic");
    uint32_t transport = 0;
    EXPECT_EQ(transportType(4096, &transport), KNoError);
    EXPECT_EQ(transport, KTransportVirtual);
    EXPECT_EQ(setDefaultInputDevice(4096), KNoError);
    EXPECT_EQ(current(), 4096u);

    hostedBy(long(gone));
    EXPECT_EQ(listed(), (std::vector<ObjectId>{KSpeakers, KMic, KOtherMic}));
    EXPECT_EQ(setDefaultInputDevice(4096), KBadObject);
}

// A world that lists no devices has only the built-in speakers: nothing to
// select, and the file keeps what it had.
TEST_F(DefaultInputTest, WorldWithoutDevicesCannotSelectAndStaysAsItWas) {
    ASSERT_TRUE(sim::write(Json::object({{"defaultOutput", Json(40)}})));
    EXPECT_EQ(setDefaultInputDevice(KMic), KBadObject);
    Json file;
    ASSERT_TRUE(world::read(sim::KFileName, &file));
    EXPECT_EQ(file, Json::object({{"defaultOutput", Json(40)}}));
    EXPECT_EQ(current(), 0u);
}

}  // namespace
}  // namespace platform::audio
