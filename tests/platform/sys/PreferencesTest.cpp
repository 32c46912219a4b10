// The preferences stand-in: typed values per domain file, this process's
// changes until a synchronise, injected synchronise failures, and the log
// of posted distributed notifications, across processes.
#include "platform/sys/Preferences.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::sys {
namespace {

using world::Json;

// Drives setPreference, copyPreference and synchronizePreferences against JSON files in a world
// that each test owns. A change shows at once in the process that made it and reaches the domain's
// file on synchronise. Tests look at that from three sides: the API here, the file itself through
// domainFile, and a forked child through inAnotherProcess. Failures are injected through the
// control file or setSynchronizeFails, and the last test follows notifications from two processes
// into one log.
constexpr const char* KDomain = "com.example.prefs-test";

// Runs body in a child process (another program of the same world) and
// answers whether it exited 0.
bool inAnotherProcess(const std::function<bool()>& body) {
    // The child starts with a copy of this process's memory, and only its exit status comes back:
    // a GoogleTest failure recorded inside body would be lost, so body has to answer with its
    // bool.
    const pid_t child = ::fork();
    // _exit skips destructors and exit handlers, so the child neither tears down the fixture's
    // world, which the parent still uses, nor runs on into the remaining tests.
    if (child == 0) ::_exit(body() ? 0 : 1);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal counts as a failure, the same as a non-zero exit.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Reads around copyPreference, so that a test sees what is on disk and not the changes this
// process still holds.
Json domainFile(const char* domain) {
    Json file;
    world::read(std::string(sim::KPreferencesFolder) + "/" + domain + ".json", &file);
    return file;
}

class PreferencesTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a usable world.
    void SetUp() override { ASSERT_TRUE(mWorld.ok()); }
    tavro_test::OwnWorld mWorld{"tavro-prefs"};
};

struct TypedCase {
    const char* name;
    Json value;
};

std::ostream& operator<<(std::ostream& os, const TypedCase& c) {
    return os << c.name;
}

const TypedCase KTyped[] = {
    {"String", Json("USBMic")},
    {"IntegerWhereAStringIsExpected", Json(7)},
    {"Real", Json(0.5)},
    {"Boolean", Json(false)},
    {"Array", Json::array({Json("a"), Json(1)})},
    {"Object", Json::object({{"k", Json("v")}})},
};

class TypedValue : public PreferencesTest, public ::testing::WithParamInterface<TypedCase> {};

TEST_P(TypedValue, KeepsItsTypeAcrossProcesses) {
    const Json value = GetParam().value;
    // The child both sets and synchronises, so the parent, which set nothing, can only get the
    // value from the shared world.
    ASSERT_TRUE(inAnotherProcess(
        [&] { return setPreference("Key", value, KDomain) && synchronizePreferences(KDomain); }));
    const Json read = copyPreference("Key", KDomain);
    EXPECT_EQ(read, value);
    // Checked apart from equality, so that the test does not lean on how Json compares values of
    // different types.
    EXPECT_EQ(read.type(), value.type());
    EXPECT_TRUE(copyPreference("Other", KDomain).isNull());
}

INSTANTIATE_TEST_SUITE_P(Preferences, TypedValue, ::testing::ValuesIn(KTyped),
                         [](const auto& info) { return std::string(info.param.name); });

// Keep is left alone in the second round, to show that a synchronise merges changes into the file
// and does not replace its other keys.
TEST_F(PreferencesTest, ChangesAreSeenHereAtOnceAndElsewhereAfterSynchronise) {
    ASSERT_TRUE(setPreference("Keep", Json("k"), KDomain));
    ASSERT_TRUE(setPreference("Gone", Json("g"), KDomain));
    ASSERT_TRUE(synchronizePreferences(KDomain));

    ASSERT_TRUE(setPreference("Key", Json("new"), KDomain));
    // Setting a null value removes the key: it reads as null here at once, while the file holds
    // "g" until the synchronise.
    ASSERT_TRUE(setPreference("Gone", Json(), KDomain));
    EXPECT_EQ(copyPreference("Key", KDomain), Json("new"));
    EXPECT_TRUE(copyPreference("Gone", KDomain).isNull());
    EXPECT_FALSE(domainFile(KDomain).contains("Key")) << "not written yet";
    EXPECT_EQ(domainFile(KDomain)["Gone"], Json("g"));

    ASSERT_TRUE(synchronizePreferences(KDomain));
    EXPECT_TRUE(inAnotherProcess([] {
        return copyPreference("Key", KDomain) == Json("new") && copyPreference("Gone", KDomain).isNull() &&
               copyPreference("Keep", KDomain) == Json("k");
    }));
    EXPECT_EQ(copyPreference("Other", "com.example.elsewhere"), Json()) << "domains are apart";
}

TEST_F(PreferencesTest, FailedSynchroniseDropsTheChangesOfThatDomainOnly) {
    ASSERT_TRUE(setPreference("Key", Json("old"), KDomain));
    ASSERT_TRUE(synchronizePreferences(KDomain));
    ASSERT_TRUE(world::write(sim::KPreferencesControlFile,
                             Json::object({{"failSynchronize", Json::array({Json(KDomain)})}})));

    ASSERT_TRUE(setPreference("Key", Json("new"), KDomain));
    EXPECT_FALSE(synchronizePreferences(KDomain));
    // The dropped change no longer hides the file, so the read falls back from "new" to "old".
    EXPECT_EQ(copyPreference("Key", KDomain), Json("old"));
    EXPECT_EQ(domainFile(KDomain)["Key"], Json("old"));

    ASSERT_TRUE(setPreference("Key", Json("x"), "com.example.other"));
    EXPECT_TRUE(synchronizePreferences("com.example.other"));

    ASSERT_TRUE(sim::setSynchronizeFails(true));
    // Nothing is pending for this domain and the list never named it, yet the process's own switch
    // makes the call fail.
    EXPECT_FALSE(synchronizePreferences("com.example.other"));
    ASSERT_TRUE(sim::setSynchronizeFails(false));
    // Set again because the failed synchronise dropped the earlier "new"; the failure is lifted
    // only afterwards, so it is the synchronise that consults it, not the set.
    ASSERT_TRUE(setPreference("Key", Json("new"), KDomain));
    ASSERT_TRUE(world::write(sim::KPreferencesControlFile, Json::object()));
    EXPECT_TRUE(synchronizePreferences(KDomain));
    EXPECT_EQ(domainFile(KDomain)["Key"], Json("new"));
}

class UnusableDomain : public PreferencesTest, public ::testing::WithParamInterface<const char*> {};

// A domain names a file inside the world's preferences folder, nothing else.
TEST_P(UnusableDomain, ReadsEmptyAndCannotBeWritten) {
    const std::string domain = GetParam();
    EXPECT_FALSE(setPreference("Key", Json("v"), domain));
    EXPECT_FALSE(synchronizePreferences(domain));
    EXPECT_TRUE(copyPreference("Key", domain).isNull());
    EXPECT_EQ(sim::preferencesPath(domain), "");
    // Were "../x" joined to the preferences folder, it would name a file one level above it; this
    // looks for such a file at the world's root.
    EXPECT_FALSE(std::filesystem::exists(mWorld.path() + "/x.json"));
}

INSTANTIATE_TEST_SUITE_P(Preferences, UnusableDomain, ::testing::Values("", ".", "..", "a/b", "../x"));

TEST_F(PreferencesTest, NotificationsOfEveryProcessAreLoggedInOrder) {
    EXPECT_TRUE(sim::postedNotifications().empty());
    postDistributedNotification("First", "", false);
    // The child is waited for before the log is read, which fixes the order: the parent's entry,
    // then the child's.
    ASSERT_TRUE(inAnotherProcess([] {
        postDistributedNotification("Second", "sender", true);
        return true;
    }));
    const std::vector<Json> all = sim::postedNotifications();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"].toString(), "First");
    // An empty sender is logged as null, not as an empty string.
    EXPECT_TRUE(all[0]["object"].isNull());
    EXPECT_FALSE(all[0]["deliverImmediately"].toBool());
    EXPECT_EQ(all[0]["pid"].toInt(), ::getpid());
    EXPECT_TRUE(all[0]["userInfo"].isNull());
    EXPECT_EQ(all[1]["name"].toString(), "Second");
    EXPECT_EQ(all[1]["object"].toString(), "sender");
    EXPECT_TRUE(all[1]["deliverImmediately"].toBool());
    EXPECT_NE(all[1]["pid"].toInt(), ::getpid());
}

}  // namespace
}  // namespace platform::sys
