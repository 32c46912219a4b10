// The default-input backend on the simulated Mac: claim, the person's
// choices under both policies, release, recovery of a claim whose owner is
// gone, and the journal's form.
#include "audio-device/default-input/MacDefaultInputBackend.h"
#include "tests/audio-device/default-input/DefaultInputWorld.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>

namespace Tavro::testing {
namespace {

using Backend = MacDefaultInputBackend;
using Selection = MacDictationInput::Selection;

// Runs the backend's claim, poll, release and recover against simulated devices, a Dictation
// preference and a journal file, then checks what the default input, Dictation and the journal
// have become. Each test gets its own world from the fixture, arranges devices, failures or a
// ready-made journal in it, and then acts on the backend. The parameterized tests take arrangement
// and expected outcome from a table row, whose name becomes part of the test's name. The journal
// ties the calls together: claim writes it, release and recover decide by it what to put back, and
// it stays where the virtual microphone could not be replaced.
Json journal() {
    return journalObject();
}

class BackendTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes googletest skip the test body, so no test runs on a world
    // that did not come up.
    void SetUp() override { ASSERT_TRUE(world.ok()); }
    // As a fixture member the world outlives the Backend local to a test body and is still there
    // during TearDown.
    DefaultInputWorld world;
};

// The world starts with the USB microphone as default input and as the Dictation choice; the claim
// has to record both before it replaces them, or the release would have nothing to return to.
TEST_F(BackendTest, ClaimJournalsThePreviousChoicesAndReleaseRestoresThem) {
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    EXPECT_TRUE(backend.claimed());
    EXPECT_TRUE(backend.dictation());
    EXPECT_EQ(world.defaultInput(), KVirtualMic);
    EXPECT_EQ(world.dictation(), MacDictationInput::orvane());

    const Json j = journal();
    EXPECT_TRUE(j["claimed"].toBool());
    EXPECT_EQ(j["deviceUID"].toString(), KVirtualMicUid);
    EXPECT_TRUE(j["dictationClaimed"].toBool());
    // The owner's pid is what later tells a live claim from an abandoned one, see the rows of
    // KRecovers.
    EXPECT_EQ(j["pid"].toInt(), ::getpid());
    // YieldToUser is stored as 0 and KeepSelected as 1; the number is part of the journal's form.
    EXPECT_EQ(j["policy"].toInt(), 0);
    EXPECT_EQ(j["previousUID"].toString(), KUsbMicUid);
    EXPECT_EQ(dictationSelection(j["previousDictation"]), usbDictation());
    EXPECT_EQ(j["version"].toInt(), 2);

    // The repeated claim reports success although its policy differs, and the journal keeps 0.
    // Changing the policy of a held claim takes setPolicy.
    EXPECT_TRUE(backend.claim(Backend::KeepSelected, &error)) << "a second claim changes nothing";
    EXPECT_EQ(journal()["policy"].toInt(), 0);

    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
    EXPECT_FALSE(backend.claimed());
    EXPECT_EQ(world.defaultInput(), KUsbMic);
    EXPECT_EQ(world.dictation(), usbDictation());
    EXPECT_FALSE(world.journalExists());
    EXPECT_EQ(backend.release(), Backend::KNothingRestored) << "released twice";
}

// jq sorts keys and prints compactly: the journal must already be that text,
// also with quotes, a backslash and non-ASCII letters in a UID.
TEST_F(BackendTest, JournalIsCompactWithSortedKeysAsJqPrintsIt) {
    // The odd UID belongs to the default input, so the claim has to write it as previousUID. Its
    // slash matters too: some JSON writers escape it, jq does not.
    std::vector<Device> devices = standardDevices();
    devices.push_back({60, "Mic \"Q\" \\ \xc3\xa9/\xe2\x82\xac", "usb", 2});
    world.setDevices(devices, 60);
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::KeepSelected, &error)) << error;

    const std::string text = world.journalText();
    ASSERT_FALSE(text.empty());
    // The journal ends without a newline while jq adds one to its output, hence the newline
    // appended in the comparison below.
    EXPECT_NE(text.back(), '\n');
    // rfind with position 0 matches at the start only, so this is a prefix test: claimed and
    // deviceUID must be the first two keys.
    EXPECT_EQ(text.rfind("{\"claimed\":true,\"deviceUID\":", 0), 0u) << text;
    std::string jq;
    // The single quotes keep the shell from splitting a path that contains spaces.
    FILE* pipe = ::popen(("jq -c -S . < '" + journalPath() + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[512];
    // The pipe is drained to its end before pclose; closing it early could make jq fail on its
    // write and spoil the exit status.
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        jq.append(buffer, n);
    // pclose returns the status of the shell command, so this also fails when jq is not installed.
    ASSERT_EQ(::pclose(pipe), 0) << "jq could not read the journal";
    EXPECT_EQ(jq, text + "\n");
    // Reading the UID back shows that the escaping loses nothing, which the comparison of texts
    // alone would not.
    EXPECT_EQ(journal()["previousUID"].toString(), devices.back().uid);
    backend.release();
}

// One way for a claim to fail. The arrange function runs on the fresh world before the Backend
// exists, and error is the whole message expected, not a part of it.
struct ClaimFailure {
    const char* name;
    std::function<void(DefaultInputWorld&)> arrange;
    const char* error;
};

// googletest prints a parameter through this operator when a test fails; without it the output
// would be the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const ClaimFailure& c) {
    return os << c.name;
}

// The journal's folder path taken by a plain file: the journal cannot be written.
void blockJournalFolder(DefaultInputWorld&) {
    const std::filesystem::path folder = std::filesystem::path(journalPath()).parent_path();
    // Only the folders above the journal's own are created, which leaves its name free for the
    // plain file.
    std::filesystem::create_directories(folder.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // claim runs.
    std::ofstream(folder) << "not a folder";
}

// The rows stop the claim at different points: no device to select, no way to save the previous
// choice, and a refused selection. An unsaved journal must fail the claim, since nothing could be
// recovered after a crash.
const ClaimFailure KClaimFailures[] = {
    {"NotInstalled", [](DefaultInputWorld& w) { w.setDevices(standardDevices(false), KUsbMic); },
     "Orvane Microphone audio device is not installed"},
    {"JournalNotWritable", blockJournalFolder, "could not save the previous microphone"},
    {"SelectionRefused",
     [](DefaultInputWorld& w) { w.failDefaultInput("set", int32_t(platform::audio::KIllegalOperation)); },
     "macOS refused to select Orvane Microphone"},
};

class ClaimFails : public BackendTest, public ::testing::WithParamInterface<ClaimFailure> {
protected:
    // Removes the plain file left by blockJournalFolder, which would block the journal in later
    // tests. In the other rows the path may be missing or a folder; remove deletes a folder only
    // when it is empty, and the error_code overload reports failure without throwing.
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(journalPath()).parent_path(), ignored);
    }
};

// Whatever step fails, the end state is the same: no claim, no journal, both choices untouched.
// The release at the end must then find nothing to undo.
TEST_P(ClaimFails, LeavesNoClaimNoJournalAndThePersonsChoices) {
    GetParam().arrange(world);
    Backend backend;
    std::string error;
    EXPECT_FALSE(backend.claim(Backend::YieldToUser, &error));
    EXPECT_EQ(error, GetParam().error);
    EXPECT_FALSE(backend.claimed());
    EXPECT_FALSE(world.journalExists());
    EXPECT_EQ(world.defaultInput(), KUsbMic);
    EXPECT_EQ(world.dictation(), usbDictation());
    EXPECT_EQ(backend.release(), Backend::KNothingRestored);
}

// The row's name becomes the test's suffix, so names must be unique within the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Claim, ClaimFails, ::testing::ValuesIn(KClaimFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A dead helper left the virtual microphone selected: the new claim takes
// over its journal instead of recording the virtual microphone as previous,
// and selects nothing (a selection would be refused here).
TEST_F(BackendTest, ClaimInheritsTheJournalOfADeadClaimWithoutSelectingAgain) {
    world.setDevices(standardDevices(), KVirtualMic);
    // Puts Dictation on the virtual microphone as well, the state a claim leaves behind when its
    // owner dies.
    MacDictationInput().selectOrvane();
    world.writeJournal(DefaultInputWorld::claimJournal(DefaultInputWorld::deadPid(), KUsbMicUid));
    // With selections refused, a claim that selected again would fail as in the SelectionRefused
    // row above; its success proves that it did not.
    world.failDefaultInput("set", int32_t(platform::audio::KIllegalOperation));

    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    EXPECT_EQ(backend.previousUID(), KUsbMicUid);
    EXPECT_EQ(backend.previousDictation(), usbDictation());
    // The inherited journal is rewritten under this process's pid while previousUID stays, so a
    // concurrent recover sees a live owner.
    EXPECT_EQ(journal()["pid"].toInt(), ::getpid());
    EXPECT_EQ(journal()["previousUID"].toString(), KUsbMicUid);

    // Selections must work again before the release, which has to select the USB microphone.
    world.failDefaultInput("set", 0);
    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
    EXPECT_EQ(world.defaultInput(), KUsbMic);
    EXPECT_EQ(world.dictation(), usbDictation());
}

// otherInputs chooses between the standard devices and a list without a substitute. The journal is
// kept just where the virtual microphone remains the default.
struct UnknownPrevious {
    const char* name;
    bool otherInputs;
    int result;
    uint32_t defaultAfter;
    bool journalKept;
};

std::ostream& operator<<(std::ostream& os, const UnknownPrevious& c) {
    return os << c.name;
}

// The virtual microphone is the default at the claim and no journal says
// what came before: the previous input is unknown, never the virtual
// microphone itself, so the release picks a substitute (the built-in one
// before the USB one) or reports that none exists.
const UnknownPrevious KUnknownPrevious[] = {
    {"SubstituteSelected", true, Backend::KRestoredFallback, KBuiltInMic, false},
    {"NoOtherInput", false, Backend::KRestoreUnavailable, KVirtualMic, true},
};

class VirtualMicWasDefault : public BackendTest, public ::testing::WithParamInterface<UnknownPrevious> {};

TEST_P(VirtualMicWasDefault, ReleaseNeverRestoresTheVirtualMic) {
    const UnknownPrevious& c = GetParam();
    // The short list holds only speakers and the virtual microphone, so no real input is left to
    // fall back on.
    world.setDevices(c.otherInputs ? standardDevices()
                                   : std::vector<Device>{{KSpeakers, "BuiltInSpeakerDevice", "builtin", 0},
                                                         {KVirtualMic, KVirtualMicUid, "virtual", 1}},
                     KVirtualMic);
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    // An unknown previous input does not fail the claim; it is recorded as an empty UID.
    EXPECT_EQ(backend.previousUID(), "");
    EXPECT_EQ(journal()["previousUID"].toString(), "");
    EXPECT_EQ(backend.release(), c.result);
    EXPECT_EQ(world.defaultInput(), c.defaultAfter);
    EXPECT_EQ(world.journalExists(), c.journalKept);
}

INSTANTIATE_TEST_SUITE_P(Claim, VirtualMicWasDefault, ::testing::ValuesIn(KUnknownPrevious),
                         [](const auto& info) { return std::string(info.param.name); });

// A change that happens between claim and release, with the result and state the release must
// leave.
struct ReleaseCase {
    const char* name;
    std::function<void(DefaultInputWorld&)> meanwhile;  // after the claim
    int result;
    uint32_t defaultAfter;
    bool journalKept;
};

std::ostream& operator<<(std::ostream& os, const ReleaseCase& c) {
    return os << c.name;
}

// KRestoreUnavailable covers two outcomes. After the person picked another input, that choice
// stands and the journal goes; after a refused selection, the virtual microphone is still the
// default and the journal stays for a later recovery. In the last row the parent process serves as
// a live owner other than this one, so the release may touch neither its journal nor the input.
const ReleaseCase KReleases[] = {
    {"PersonPickedAnotherInput",
     [](DefaultInputWorld&) { platform::audio::sim::setDefaultInput(KBuiltInMic); },
     Backend::KRestoreUnavailable, KBuiltInMic, false},
    {"PreviousUnplugged",
     [](DefaultInputWorld& w) {
         std::vector<Device> devices = standardDevices();
         // The index relies on the order in which standardDevices lists its devices.
         devices.erase(devices.begin() + 2);  // the USB microphone
         w.setDevices(devices, KVirtualMic);
     },
     Backend::KRestoredFallback, KBuiltInMic, false},
    {"SelectionRefused",
     [](DefaultInputWorld& w) { w.failDefaultInput("set", int32_t(platform::audio::KIllegalOperation)); },
     Backend::KRestoreUnavailable, KVirtualMic, true},
    {"AnotherProcessOwnsTheJournal",
     [](DefaultInputWorld& w) { w.writeJournal(DefaultInputWorld::claimJournal(::getppid(), KUsbMicUid)); },
     Backend::KNothingRestored, KVirtualMic, true},
};

class Release : public BackendTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(Release, RestoresWhatItCanAndKeepsTheJournalWhileTheVirtualMicStays) {
    const ReleaseCase& c = GetParam();
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    // No poll runs between the change and the release, so the release itself has to notice what
    // happened.
    c.meanwhile(world);
    EXPECT_EQ(backend.release(), c.result);
    // The object gives up its claim whatever the result, even when the journal stays on disk.
    EXPECT_FALSE(backend.claimed());
    EXPECT_EQ(world.defaultInput(), c.defaultAfter);
    EXPECT_EQ(world.journalExists(), c.journalKept);
}

INSTANTIATE_TEST_SUITE_P(Backend, Release, ::testing::ValuesIn(KReleases),
                         [](const auto& info) { return std::string(info.param.name); });

// The journal and pid are functions so that they run inside the test; plain values would be
// computed while the table is built, before any world exists.
struct RecoverCase {
    const char* name;
    std::function<Json()> journal;
    std::function<int64_t()> pid;  // recover's argument
    int result;
    uint32_t defaultAfter;
    bool dictationRestored;
    bool journalKept;
};

std::ostream& operator<<(std::ostream& os, const RecoverCase& c) {
    return os << c.name;
}

// The usual abandoned claim: its owner is dead and, unless told otherwise, the USB microphone came
// before.
Json deadClaim(const std::string& previous = KUsbMicUid) {
    return DefaultInputWorld::claimJournal(DefaultInputWorld::deadPid(), previous);
}

// Takes the object by value, so the changed copy is returned and can be built inside a table row.
Json withMember(Json j, const char* key, Json value) {
    j.set(key, std::move(value));
    return j;
}

// The older form, without policy, dictationClaimed and previousDictation.
Json versionOne() {
    Json j = Json::object();
    j.set("claimed", true);
    j.set("deviceUID", KVirtualMicUid);
    j.set("pid", long(DefaultInputWorld::deadPid()));
    j.set("previousUID", KUsbMicUid);
    j.set("version", 1);
    return j;
}

// Argument 0 undoes a claim whose owner is dead; another pid undoes that process's claim only,
// even while it lives. So NamedLiveOwner is restored though this process runs, and
// AnotherProcessNamed is left alone though its owner is dead. An unknown version or a false
// claimed removes the journal without restoring anything. A previous UID that is gone or names the
// virtual microphone leads to the built-in one.
const RecoverCase KRecovers[] = {
    {"DeadOwner", [] { return deadClaim(); }, [] { return int64_t(0); }, Backend::KRestoredPrevious, KUsbMic,
     true, false},
    {"LiveOwner", [] { return DefaultInputWorld::claimJournal(::getppid(), KUsbMicUid); },
     [] { return int64_t(0); }, Backend::KNothingRestored, KVirtualMic, false, true},
    {"NamedLiveOwner", [] { return DefaultInputWorld::claimJournal(::getpid(), KUsbMicUid); },
     [] { return int64_t(::getpid()); }, Backend::KRestoredPrevious, KUsbMic, true, false},
    {"AnotherProcessNamed", [] { return deadClaim(); }, [] { return int64_t(::getpid()); },
     Backend::KNothingRestored, KVirtualMic, false, true},
    {"VersionThreeRemoved", [] { return withMember(deadClaim(), "version", 3); }, [] { return int64_t(0); },
     Backend::KNothingRestored, KVirtualMic, false, false},
    {"NotClaimedRemoved", [] { return withMember(deadClaim(), "claimed", false); }, [] { return int64_t(0); },
     Backend::KNothingRestored, KVirtualMic, false, false},
    // A version 1 journal knows nothing of Dictation: only the default input returns.
    {"VersionOneAccepted", versionOne, [] { return int64_t(0); }, Backend::KRestoredPrevious, KUsbMic, false,
     false},
    {"PreviousGone", [] { return deadClaim("GoneMic"); }, [] { return int64_t(0); },
     Backend::KRestoredFallback, KBuiltInMic, true, false},
    {"VirtualMicAsPrevious", [] { return deadClaim(KVirtualMicUid); }, [] { return int64_t(0); },
     Backend::KRestoredFallback, KBuiltInMic, true, false},
};

class Recover : public BackendTest, public ::testing::WithParamInterface<RecoverCase> {};

TEST_P(Recover, UndoesOnlyAClaimWhoseOwnerIsGoneOrNamed) {
    const RecoverCase& c = GetParam();
    world.setDevices(standardDevices(), KVirtualMic);
    // Dictation starts on the virtual microphone, so rows with dictationRestored false can show
    // that it was not moved.
    MacDictationInput().selectOrvane();
    world.writeJournal(c.journal());
    // recover is static: a process that never claimed can clean up after one that did.
    EXPECT_EQ(Backend::recover(c.pid()), c.result);
    EXPECT_EQ(world.defaultInput(), c.defaultAfter);
    EXPECT_EQ(world.dictation(), c.dictationRestored ? usbDictation() : MacDictationInput::orvane());
    EXPECT_EQ(world.journalExists(), c.journalKept);
}

INSTANTIATE_TEST_SUITE_P(Backend, Recover, ::testing::ValuesIn(KRecovers),
                         [](const auto& info) { return std::string(info.param.name); });

// A journal given as literal text, since these forms could not all be built from a Json object.
struct RawJournal {
    const char* name;
    const char* text;
    int result;
    uint32_t defaultAfter;
    bool kept;
};

std::ostream& operator<<(std::ostream& os, const RawJournal& c) {
    return os << c.name;
}

// Journals as a damaged disk or another program may leave them: mistyped
// values read as false, 0 or empty, and text that is no JSON object is left
// alone.
const RawJournal KRawJournals[] = {
    {"NotJson", "{\"claimed\":tru", Backend::KNothingRestored, KVirtualMic, true},
    {"NotAnObject", "[2,true]", Backend::KNothingRestored, KVirtualMic, true},
    {"PidIsText", R"({"claimed":true,"pid":"1","previousUID":"USBMic","version":2})",
     Backend::KRestoredPrevious, KUsbMic, false},
    {"PidOutOfRange", R"({"claimed":true,"pid":1e300,"previousUID":"USBMic","version":2})",
     Backend::KRestoredPrevious, KUsbMic, false},
    {"PreviousIsANumber", R"({"claimed":true,"pid":-4,"previousUID":5,"version":1})",
     Backend::KRestoredFallback, KBuiltInMic, false},
    {"VersionIsText", R"({"claimed":true,"pid":0,"previousUID":"USBMic","version":"2"})",
     Backend::KNothingRestored, KVirtualMic, false},
    {"ClaimedIsText", R"({"claimed":"yes","pid":0,"previousUID":"USBMic","version":2})",
     Backend::KNothingRestored, KVirtualMic, false},
};

class DamagedJournal : public BackendTest, public ::testing::WithParamInterface<RawJournal> {};

// Two kinds of damage differ in the outcome. Text that is no object keeps its file; an object is
// judged by what its members read as. The pid "1" as text reads as 0, which is no live owner, so
// the USB microphone returns. The version "2" as text also reads as 0, which is no accepted
// version, so the journal is removed and nothing is restored. A numeric previousUID reads as empty
// and gives the built-in microphone.
TEST_P(DamagedJournal, RecoverReadsItSafely) {
    const RawJournal& c = GetParam();
    world.setDevices(standardDevices(), KVirtualMic);
    // An ofstream creates no folders, so the journal is first written through the world and its
    // content is then replaced.
    world.writeJournal(Json());
    std::ofstream(journalPath(), std::ios::trunc) << c.text;
    EXPECT_EQ(Backend::recover(0), c.result);
    EXPECT_EQ(world.defaultInput(), c.defaultAfter);
    EXPECT_EQ(world.journalExists(), c.kept);
}

INSTANTIATE_TEST_SUITE_P(Backend, DamagedJournal, ::testing::ValuesIn(KRawJournals),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a journal nothing shows that a claim selected the virtual microphone, so it stays the
// default.
TEST_F(BackendTest, RecoverWithoutJournalDoesNothing) {
    world.setDevices(standardDevices(), KVirtualMic);
    EXPECT_EQ(Backend::recover(0), Backend::KNothingRestored);
    EXPECT_EQ(world.defaultInput(), KVirtualMic);
}

TEST_F(BackendTest, KeepSelectedSelectsTheVirtualMicAgainOnPoll) {
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::KeepSelected, &error)) << error;
    EXPECT_EQ(journal()["policy"].toInt(), 1);
    // Both choices are moved away, so one poll has to bring back the default input and Dictation
    // together.
    platform::audio::sim::setDefaultInput(KBuiltInMic);
    MacDictationInput().apply(MacDictationInput::automatic());

    EXPECT_TRUE(backend.poll());
    EXPECT_EQ(world.defaultInput(), KVirtualMic);
    EXPECT_EQ(world.dictation(), MacDictationInput::orvane());
    EXPECT_TRUE(backend.dictation());

    world.failDefaultInput("set", int32_t(platform::audio::KIllegalOperation));
    platform::audio::sim::setDefaultInput(KBuiltInMic);
    // True means the claim is still held, not that the virtual microphone is selected at this
    // moment.
    EXPECT_TRUE(backend.poll()) << "a refused selection is tried again later";
    world.failDefaultInput("set", 0);
    EXPECT_TRUE(backend.poll());
    EXPECT_EQ(world.defaultInput(), KVirtualMic);
    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
}

// Here poll itself ends the claim: it returns Dictation, removes the journal and keeps the
// person's new input. The later release therefore has nothing left to do.
TEST_F(BackendTest, YieldingGivesTheClaimUpWhenThePersonPicksAnotherInput) {
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    EXPECT_TRUE(backend.poll());
    platform::audio::sim::setDefaultInput(KBuiltInMic);

    EXPECT_FALSE(backend.poll());
    EXPECT_FALSE(backend.claimed());
    EXPECT_EQ(world.defaultInput(), KBuiltInMic);
    EXPECT_EQ(world.dictation(), usbDictation()) << "the Dictation microphone it held goes back";
    EXPECT_FALSE(world.journalExists());
    EXPECT_EQ(backend.release(), Backend::KNothingRestored);
}

// Dictation moved by the person: policy 0 lets it be (and the journal says
// Dictation is no longer held), policy 1 selects the virtual microphone again.
TEST_F(BackendTest, PersonsDictationChoiceFollowsThePolicy) {
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    MacDictationInput().apply(MacDictationInput::automatic());
    // Moving Dictation alone does not end a yielding claim; only its Dictation part is dropped,
    // and the default input stays claimed.
    EXPECT_TRUE(backend.poll());
    EXPECT_FALSE(backend.dictation());
    EXPECT_FALSE(journal()["dictationClaimed"].toBool());
    EXPECT_EQ(world.dictation(), MacDictationInput::automatic());

    // setPolicy writes the journal at once. No poll follows before the release, so Dictation is
    // not selected again and, being no longer held, is not restored either.
    backend.setPolicy(Backend::KeepSelected);
    EXPECT_EQ(journal()["policy"].toInt(), 1);
    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
    EXPECT_EQ(world.dictation(), MacDictationInput::automatic()) << "the person's later choice stays";
}

TEST_F(BackendTest, UnreadableDictationIsNeitherClaimedNorTouched) {
    // A number under the identifier key stands for a Dictation setting the backend cannot
    // interpret. It could not be restored faithfully, so it must not be replaced.
    platform::sys::setPreference(MacDictationInput::KIdentifierKey, Json(7),
                                 MacDictationInput::defaultDomain());
    ASSERT_TRUE(platform::sys::synchronizePreferences(MacDictationInput::defaultDomain()));
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    EXPECT_FALSE(backend.dictation());
    // The raw preference is compared, which proves that the value itself is unchanged.
    EXPECT_EQ(
        platform::sys::copyPreference(MacDictationInput::KIdentifierKey, MacDictationInput::defaultDomain()),
        Json(7));
    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
}

// Dictation is optional to a claim: when its preference cannot be saved, the claim still succeeds
// with the default input alone, whereas a refused default input fails it.
TEST_F(BackendTest, DictationThatCannotBeSelectedIsGivenUpAtTheClaim) {
    platform::sys::sim::setSynchronizeFails(true);
    Backend backend;
    std::string error;
    ASSERT_TRUE(backend.claim(Backend::YieldToUser, &error)) << error;
    EXPECT_FALSE(backend.dictation());
    EXPECT_FALSE(journal()["dictationClaimed"].toBool());
    // The failed attempt must leave the earlier Dictation choice in place, since the release will
    // not restore what is not held.
    EXPECT_EQ(world.dictation(), usbDictation());
    platform::sys::sim::setSynchronizeFails(false);
    EXPECT_EQ(backend.release(), Backend::KRestoredPrevious);
}

struct LocalMicCase {
    const char* name;
    uint32_t defaultInput;
    const char* journalPrevious;  // nullptr: no journal
    std::string expected;
};

std::ostream& operator<<(std::ostream& os, const LocalMicCase& c) {
    return os << c.name;
}

// The rows give the order of choice: the journal's previous input, then the current default, then
// a substitute. A candidate is passed over when it is the virtual microphone or, like the
// speakers, has no input, and the built-in microphone takes its place.
const LocalMicCase KLocalMics[] = {
    {"JournalsPrevious", KVirtualMic, KUsbMicUid, KUsbMicUid},
    {"DefaultInput", KUsbMic, nullptr, KUsbMicUid},
    {"SubstituteForTheVirtualMic", KVirtualMic, nullptr, "BuiltInMicrophoneDevice"},
    {"JournalNamesTheVirtualMic", KVirtualMic, KVirtualMicUid, "BuiltInMicrophoneDevice"},
    {"OutputOnlyDefault", KSpeakers, nullptr, "BuiltInMicrophoneDevice"},
};

class LocalMicrophone : public BackendTest, public ::testing::WithParamInterface<LocalMicCase> {};

TEST_P(LocalMicrophone, NeverTheVirtualMic) {
    const LocalMicCase& c = GetParam();
    world.setDevices(standardDevices(), c.defaultInput);
    // The journal names the live parent process as owner, so the previous input is found even
    // while another process holds the claim.
    if (c.journalPrevious)
        world.writeJournal(DefaultInputWorld::claimJournal(::getppid(), c.journalPrevious));
    EXPECT_EQ(Backend::localMicrophoneUID(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Backend, LocalMicrophone, ::testing::ValuesIn(KLocalMics),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::testing
