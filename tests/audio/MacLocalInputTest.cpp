// The Mac's own microphone over the simulated audio hardware and input
// queue: which input it records, its texts on each failure, its one-second
// ring and its restart order.
#include "engine/audio/MacLocalInput.h"
#include "platform/audio/AudioQueue.h"
#include "platform/audio/AudioSim.h"
#include "platform/world/World.h"
#include "tests/audio/AudioFixtures.h"
#include "tests/platform/OwnWorld.h"
#include "tests/support/ProcessHome.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

using platform::world::Json;
namespace pa = platform::audio;

// KChoiceCases writes these ids out as plain numbers, so a value changed here must be changed in
// that table too. The ids only tie a world's device list to its defaults; the expected states name
// devices by uid.
constexpr int KSpeakers = 40, KBuiltIn = 41, KUsb = 42, KVirtual = 50, KUsbOnly = 43;

// Polls pred every millisecond for up to 3 s.
bool spinUntil(const std::function<bool()>& pred, int ms = 3000) {
    // The limit is in real time, so setTimeFactor does not stretch or shorten it. The predicate is
    // tested before the limit, so a condition that already holds passes whatever ms is.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A device with no input channels is given a speaker terminal, and the inputWav key is left out
// altogether when no path is passed.
Json device(int id, const char* uid, const char* transport, int inputs, const std::string& wav = {}) {
    Json d = Json::object();
    d.set("id", id);
    d.set("uid", uid);
    d.set("transport", transport);
    d.set("inputChannels", inputs);
    if (inputs == 0) d.set("terminals", Json::array({Json("speaker")}));
    if (!wav.empty()) d.set("inputWav", wav);
    return d;
}

class LocalInputWorld : public ::testing::Test {
protected:
    // processHome comes before the first use of journal(), whose path is built from HOME. Removing
    // the journal keeps one test's claim from steering the next test's choice of input.
    void SetUp() override {
        ASSERT_TRUE(world.ok());
        testing::processHome("tavro-local-input");
        std::filesystem::remove(journal());
        platform::world::setTimeFactor(0.2);
        // Sample i holds i wrapped to 16 bits, so index 32768 holds -32768 and the last index
        // holds -1. Each sample is one more than its neighbour, modulo 65536, which lets the tests
        // see a lost, repeated or reordered sample from the values alone.
        std::vector<int16_t> ramp(65536);
        for (size_t i = 0; i < ramp.size(); ++i)
            ramp[i] = int16_t(uint16_t(i));
        AudioTest::writeWav(dir.file("ramp.wav"), ramp);
        setWorld({KSpeakers, KBuiltIn, KUsb, KVirtual}, KBuiltIn);
        setMicrophonePermission(3);
    }
    void TearDown() override {
        // The input goes first because a live one may still hold a queue. Disposal is polled for,
        // not checked at once, and the time factor is restored only after that wait.
        input.reset();
        EXPECT_TRUE(spinUntil([] { return pa::sim::liveAudioQueues() == 0; })) << "every queue disposed";
        std::filesystem::remove(journal());
        platform::world::setTimeFactor(1.0);
    }
    // HOME must be set, since a std::string cannot be built from a null pointer.
    static std::string journal() {
        return std::string(std::getenv("HOME")) +
               "/Library/Application Support/Orvane Mirror/remote-mic-default.json";
    }
    static void writeJournal(const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(journal()).parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the caller goes on to start the input.
        std::ofstream(journal()) << text;
    }
    // Writes the whole world anew, so a call without audioQueue also clears failures injected by
    // an earlier call. Ids other than the five constants add no device, and defaultInput is
    // written as given, even when it names an output or nothing in the list.
    void setWorld(const std::vector<int>& ids, int defaultInput, const Json& audioQueue = Json::object()) {
        const std::string wav = dir.file("ramp.wav");
        std::vector<Json> all;
        for (int id : ids) {
            if (id == KSpeakers) all.push_back(device(id, "BuiltInSpeakerDevice", "builtin", 0));
            if (id == KBuiltIn) all.push_back(device(id, "BuiltInMicrophoneDevice", "builtin", 1, wav));
            if (id == KUsb) all.push_back(device(id, "AAA-USB-Mic", "usb", 2, wav));
            if (id == KUsbOnly) all.push_back(device(id, "ZZZ-USB-Mic", "usb", 1, wav));
            if (id == KVirtual)
                all.push_back(device(id, "com.halvenworks.tavro.remote-mic", "virtual", 1, wav));
        }
        Json w = Json::object();
        Json list = Json::array();
        for (Json& d : all)
            list.push(d);
        w.set("devices", list);
        w.set("defaultOutput", KSpeakers);
        w.set("defaultInput", defaultInput);
        w.set("audioQueue", audioQueue);
        ASSERT_TRUE(pa::sim::write(w));
    }
    static void setMicrophonePermission(int status) {
        Json p = Json::object();
        p.set("microphone", status);
        ASSERT_TRUE(platform::world::write("permissions.json", p));
    }
    bool waitForState(const std::string& text) {
        return spinUntil([&] { return input->state() == text; });
    }

    // Members are destroyed in reverse order, so the input would go before the directory with its
    // WAV and before the world, even if TearDown had not reset it.
    tavro_test::OwnWorld world{"tavro-local-input"};
    AudioTest::TempDir dir;
    std::unique_ptr<MacLocalInput> input = std::make_unique<MacLocalInput>();
};

// The state text also tells the test whether to expect failure: one that does not begin with
// "capturing " means that no input could be chosen.
struct ChoiceCase {
    const char* name;
    std::vector<int> devices;
    int defaultInput;
    const char* journal;  // null: none
    const char* state;
};

// GoogleTest finds PrintTo through the argument's namespace, so it must stay beside ChoiceCase;
// without it a failing case would be shown as raw bytes.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.name;
}

// The rows are set so that a wrong rule gives a different uid. For example, the case without a
// built-in input lists 43 (ZZZ-USB-Mic) before 42 (AAA-USB-Mic), so taking the first listed device
// would fail where taking the lowest uid passes.
const ChoiceCase KChoiceCases[] = {
    {"ClaimedJournalNamesThePreviousInput",
     {40, 41, 42, 50},
     50,
     R"({"claimed":true,"previousUID":"AAA-USB-Mic"})",
     "capturing AAA-USB-Mic"},
    {"PreviousInputWinsOverAnotherDefault",
     {40, 41, 42, 50},
     41,
     R"({"claimed":true,"previousUID":"AAA-USB-Mic"})",
     "capturing AAA-USB-Mic"},
    {"UnclaimedJournalIsIgnored",
     {40, 41, 42, 50},
     41,
     R"({"claimed":false,"previousUID":"AAA-USB-Mic"})",
     "capturing BuiltInMicrophoneDevice"},
    {"PreviousInputGoneGivesTheDefault",
     {40, 41, 42, 50},
     42,
     R"({"claimed":true,"previousUID":"Gone"})",
     "capturing AAA-USB-Mic"},
    {"PreviousNamingTheVirtualMicIsSkipped",
     {40, 41, 42, 50},
     41,
     R"({"claimed":true,"previousUID":"com.halvenworks.tavro.remote-mic"})",
     "capturing BuiltInMicrophoneDevice"},
    {"UnreadableJournalGivesTheDefault", {40, 41, 42, 50}, 42, "{not json", "capturing AAA-USB-Mic"},
    {"VirtualDefaultFallsBackToTheBuiltInInput",
     {40, 41, 42, 50},
     50,
     nullptr,
     "capturing BuiltInMicrophoneDevice"},
    {"OutputOnlyDefaultFallsBack", {40, 41, 42, 50}, 40, nullptr, "capturing BuiltInMicrophoneDevice"},
    {"NoBuiltInInputTakesTheFirstByUid", {40, 43, 42, 50}, 0, nullptr, "capturing AAA-USB-Mic"},
    {"OnlyTheVirtualMicrophone", {40, 50}, 50, nullptr, "no microphone besides Orvane Microphone"},
    {"NoInputsAtAll", {40}, 0, nullptr, "no microphone besides Orvane Microphone"},
};

class LocalInputChoice : public LocalInputWorld, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(LocalInputChoice, RecordsTheRightInputAndNeverTheVirtualMicrophone) {
    const ChoiceCase& c = GetParam();
    setWorld(c.devices, c.defaultInput);
    if (c.journal) writeJournal(c.journal);
    input->start();
    ASSERT_TRUE(waitForState(c.state)) << input->state();
    // rfind with position 0 can match only at the very start, so this is a prefix test: "capturing
    // AAA-USB-Mic" gives 0, "no microphone besides..." gives npos.
    const bool none = std::string(c.state).rfind("capturing ", 0) != 0;
    EXPECT_EQ(input->failed(), none);
    if (!none) {
        EXPECT_TRUE(spinUntil([&] { return input->available() >= 480; })) << "the input's sound arrives";
    }
}

// The case names become test names, so each must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LocalInputChoice, ::testing::ValuesIn(KChoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
    const char* name;
    const char* call;  // injected status -4242 on this call; null: the queue stops by itself
    const char* state;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

// Only a failed newInput has a text of its own; the four later calls share one that names the
// device.
const FailureCase KFailureCases[] = {
    {"NewInput", "newInput", "AudioQueueNewInput failed (-4242)"},
    {"Device", "device", "could not record BuiltInMicrophoneDevice (-4242)"},
    {"Listener", "listener", "could not record BuiltInMicrophoneDevice (-4242)"},
    {"Enqueue", "enqueue", "could not record BuiltInMicrophoneDevice (-4242)"},
    {"Start", "start", "could not record BuiltInMicrophoneDevice (-4242)"},
    {"StopsRunning", nullptr, "the microphone stopped"},
};

class LocalInputFailure : public LocalInputWorld, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LocalInputFailure, GivesItsTextOnceAndSetsFailedUntilTheNextStart) {
    const FailureCase& c = GetParam();
    Json aq = Json::object();
    if (c.call) {
        Json fail = Json::object();
        fail.set(c.call, -4242);
        aq.set("fail", fail);
    } else {
        aq.set("stopAfterMs", 50);
    }
    setWorld({KSpeakers, KBuiltIn, KVirtual}, KBuiltIn, aq);
    ::testing::internal::CaptureStderr();
    input->start();
    // The text and the flag are polled one after the other, so the test does not depend on both
    // changing at the same instant.
    const bool reached = waitForState(c.state) && spinUntil([&] { return input->failed(); });
    if (c.call) {
        EXPECT_TRUE(spinUntil([] { return pa::sim::liveAudioQueues() == 0; })) << "the queue is disposed";
    }
    // The capture is ended before the first fatal assertion. GoogleTest allows one stderr capture
    // at a time, so returning early with it open would upset the next case.
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reached) << input->state();
    const std::string line = std::string("Remote Mic local input: ") + c.state + "\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last occurrence coincide only when there is one, or none at all, which the
    // check before this rules out.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "written once";

    // A stop and a start in a mended world try again.
    setWorld({KSpeakers, KBuiltIn, KVirtual}, KBuiltIn);
    input->stop();
    EXPECT_EQ(input->state(), "stopped");
    input->start();
    // Checked without waiting, so start() itself must clear the flag before it returns.
    EXPECT_FALSE(input->failed());
    EXPECT_TRUE(waitForState("capturing BuiltInMicrophoneDevice")) << input->state();
}

INSTANTIATE_TEST_SUITE_P(Calls, LocalInputFailure, ::testing::ValuesIn(KFailureCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalInputWorld, ReadsOldestFirstAndNeverMoreThanAvailable) {
    platform::world::setTimeFactor(50);  // one buffer every 0.5 s
    input->start();
    // The fill of -1 does not occur among the ramp's first 900 samples, so an element that read()
    // left unwritten would show up in the final loop.
    std::vector<int16_t> out(1000, -1);
    EXPECT_EQ(input->read(out.data(), 100), 0u) << "an empty ring";
    ASSERT_TRUE(spinUntil([&] { return input->available() >= 480; }, 3000));
    const uint64_t queued = input->available();
    // A buffer is 480 samples, so a second one would make 960. Staying within 900 shows that only
    // one has arrived and leaves most of the 0.5 s gap for the reads: with 480 queued, the first
    // takes 440 and the second asks for 100 and gets 40.
    ASSERT_LE(queued, 900u);
    ASSERT_EQ(input->read(out.data(), queued - 40), queued - 40);
    ASSERT_EQ(input->read(out.data() + queued - 40, 100), 40u) << "40 were left";
    EXPECT_EQ(input->available(), 0u);
    EXPECT_EQ(input->read(out.data(), 100), 0u);
    for (uint64_t i = 0; i < queued; ++i)
        ASSERT_EQ(out[i], int16_t(i)) << i;
}

TEST_F(LocalInputWorld, KeepsOnlyTheNewestSecond) {
    platform::world::setTimeFactor(0.05);  // a second of sound in 50 ms
    input->start();
    ASSERT_TRUE(spinUntil([&] { return input->available() == 48000; }));
    // Let well over ten more buffers arrive into the full ring.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
    // Used as a plain wait. At this factor 30 ms is about 0.6 s of sound, or some 28800 samples
    // pushed into a ring that is already full.
    spinUntil([&] { return std::chrono::steady_clock::now() >= until; });
    // One element more than the ring holds, so a count of 48000 comes from the ring's limit and
    // not from the size asked for.
    std::vector<int16_t> out(48001);
    ASSERT_EQ(input->read(out.data(), out.size()), 48000u);
    EXPECT_NE(out[0], 0) << "the oldest samples were dropped";
    // The cast back to 16 bits keeps the step at 1 across the ramp's wrap: -32768 - 32767 is
    // -65535, which becomes 1.
    for (size_t i = 1; i < 48000; ++i)
        ASSERT_EQ(int16_t(out[i] - out[i - 1]), 1) << "contiguous at " << i;
}

TEST_F(LocalInputWorld, StopThenStartEmptiesTheRingAndKeepsOneQueue) {
    platform::world::setTimeFactor(20);  // a buffer every 200 ms: the ring stays empty a while after a start
    input->start();
    ASSERT_TRUE(spinUntil([&] { return input->available() > 0; }));
    input->stop();
    EXPECT_EQ(input->available(), 0u);
    input->start();
    // This must run within the 200 ms before the new queue's first buffer, which is why the test
    // slows time down.
    EXPECT_EQ(input->available(), 0u);
    ASSERT_TRUE(waitForState("capturing BuiltInMicrophoneDevice"));
    EXPECT_TRUE(spinUntil([] { return pa::sim::liveAudioQueues() == 1; })) << "the old queue was disposed";
    EXPECT_TRUE(spinUntil([&] { return input->available() > 0; }));
    std::vector<int16_t> first(1);
    input->read(first.data(), 1);
    // Zero occurs once in the ramp, at its first sample; a queue that carried on after one buffer
    // would give 480 here.
    EXPECT_EQ(first[0], 0) << "the new queue records from the start of the sound";
}

struct PermissionCase {
    int status;
    bool supported;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << "microphone " << c.status;
}

class LocalInputPermission : public LocalInputWorld, public ::testing::WithParamInterface<PermissionCase> {};

// The input is built with the fixture, before this status is written, so supported() must not rely
// on a permission read at construction. The input is never started here.
TEST_P(LocalInputPermission, SupportedOnlyWhenAuthorised) {
    setMicrophonePermission(GetParam().status);
    EXPECT_EQ(input->supported(), GetParam().supported);
}

INSTANTIATE_TEST_SUITE_P(Statuses, LocalInputPermission,
                         ::testing::Values(PermissionCase{0, false}, PermissionCase{1, false},
                                           PermissionCase{2, false}, PermissionCase{3, true}),
                         [](const auto& info) { return "Status" + std::to_string(info.param.status); });

}  // namespace
}  // namespace Tavro
