// The Dictation microphone choice: reading the two preference keys as the
// preferences hold them, writing a choice, and telling Dictation about it.
#include "audio-device/default-input/MacDictationInput.h"
#include "platform/sys/Preferences.h"
#include "platform/world/World.h"
#include "tests/platform/OwnWorld.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <optional>
#include <ostream>

namespace Tavro {
namespace {

using platform::world::Json;
using Selection = MacDictationInput::Selection;

// Checks how MacDictationInput maps two preference keys to a Selection and back, with a simulated
// preferences folder in place of the real one. The fixture writes and reads the domain's file
// directly, so what the class reports can be compared with what is stored. Reads are driven by a
// table of stored values; writes are checked through the file text, the selection read back and
// the count of posted notifications. Because that count may not start at zero, tests compare it
// with a value taken earlier.
class DictationTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mWorld.ok()); }

    // The domain's file as another process (the person's settings) writes it.
    static void writeDomain(const std::string& domain, const Json& content) {
        const std::string path = platform::sys::sim::preferencesPath(domain);
        // An ofstream does not create missing folders, so without this the write would fail
        // silently and the test would read an empty domain.
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path) << content.dump();
    }
    static std::string domainText(const std::string& domain) {
        // A missing file gives an empty string here, which Json::parse or a comparison with
        // earlier text then has to catch.
        std::ifstream in(platform::sys::sim::preferencesPath(domain));
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static size_t notifications() { return platform::sys::sim::postedNotifications().size(); }

    // Members are initialised in the order they are declared, so the domain name is fetched before
    // the world exists.
    const std::string mDomain = MacDictationInput::defaultDomain();
    tavro_test::OwnWorld mWorld{"tavro-dictation"};
};

struct ReadCase {
    const char* name;
    std::optional<Json> identifier;  // nullopt: key absent
    std::optional<Json> micName;
    Selection expected;
};

std::ostream& operator<<(std::ostream& os, const ReadCase& c) {
    return os << c.name;
}

// The expected values run valid, identifierPresent, identifier, namePresent, name. A key of the
// wrong type still counts as present but makes the selection invalid with empty text. With the
// number 7 as identifier, the name is reported absent although "USB Mic" is stored; with a boolean
// name, the identifier "USBMic" is kept.
const ReadCase KReads[] = {
    {"NeitherKeyIsAutomatic", std::nullopt, std::nullopt, MacDictationInput::automatic()},
    {"BothStrings", Json("USBMic"), Json("USB Mic"), {true, true, "USBMic", true, "USB Mic"}},
    {"IdentifierOnly", Json("USBMic"), std::nullopt, {true, true, "USBMic", false, ""}},
    {"IdentifierIsANumber", Json(7), Json("USB Mic"), {false, true, "", false, ""}},
    {"NameIsABoolean", Json("USBMic"), Json(true), {false, true, "USBMic", true, ""}},
    {"TheVirtualMic", Json("com.halvenworks.tavro.remote-mic"), Json("Orvane Microphone"),
     MacDictationInput::orvane()},
};

// DictationTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class DictationRead : public DictationTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(DictationRead, ReadsTheKeysAsStored) {
    const ReadCase& c = GetParam();
    Json content = Json::object();
    // An absent key is left out of the object and not stored as null, which keeps "not there"
    // apart from "there with the wrong type".
    if (c.identifier) content.set(MacDictationInput::KIdentifierKey, *c.identifier);
    if (c.micName) content.set(MacDictationInput::KNameKey, *c.micName);
    writeDomain(mDomain, content);
    const MacDictationInput dictation;
    EXPECT_EQ(dictation.selection(), c.expected);
    // True is expected for just the last row; the invalid and partial selections must all answer
    // false.
    EXPECT_EQ(dictation.orvaneSelected(), c.expected == MacDictationInput::orvane());
}

INSTANTIATE_TEST_SUITE_P(Dictation, DictationRead, ::testing::ValuesIn(KReads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DictationTest, ApplyWritesBothKeysAndAutomaticRemovesThem) {
    const MacDictationInput dictation;
    EXPECT_TRUE(dictation.selectOrvane());
    EXPECT_TRUE(dictation.orvaneSelected());
    Json file;
    // Parsing the file itself shows that the choice reached storage, which a read through the same
    // object could not prove.
    ASSERT_TRUE(Json::parse(domainText(mDomain), &file));
    EXPECT_EQ(file[MacDictationInput::KIdentifierKey].toString(), "com.halvenworks.tavro.remote-mic");
    EXPECT_EQ(file[MacDictationInput::KNameKey].toString(), "Orvane Microphone");

    // Replaces the whole domain behind the object's back, with values it did not write, so the
    // removal has to work on the file's present content and leave the third key alone.
    writeDomain(mDomain, Json::object({{MacDictationInput::KIdentifierKey, Json("x")},
                                       {MacDictationInput::KNameKey, Json("y")},
                                       {"OtherKey", Json(3)}}));
    EXPECT_TRUE(dictation.apply(MacDictationInput::automatic()));
    ASSERT_TRUE(Json::parse(domainText(mDomain), &file));
    EXPECT_FALSE(file.contains(MacDictationInput::KIdentifierKey));
    EXPECT_FALSE(file.contains(MacDictationInput::KNameKey));
    EXPECT_EQ(file["OtherKey"], Json(3)) << "other keys of the domain stay";
}

// Nothing is written and nobody is told when the choice cannot be written.
TEST_F(DictationTest, FailedAppliesWriteNothing) {
    const MacDictationInput dictation;
    const Selection usb{true, true, "USBMic", true, "USB Mic"};
    ASSERT_TRUE(dictation.apply(usb));
    // Taken after a successful apply, so there is real content and a notification count that a
    // refused apply could disturb.
    const std::string before = domainText(mDomain);
    const size_t posted = notifications();

    Selection invalid = MacDictationInput::orvane();
    // Only the flag changes; both strings stay writable, so the refusal can come from nothing
    // else.
    invalid.valid = false;
    EXPECT_FALSE(dictation.apply(invalid));
    ASSERT_TRUE(platform::sys::sim::setSynchronizeFails(true));
    EXPECT_FALSE(dictation.selectOrvane());
    // Must be switched off before the last apply below, which would otherwise fail for this reason
    // and not for its text.
    ASSERT_TRUE(platform::sys::sim::setSynchronizeFails(false));

    EXPECT_EQ(domainText(mDomain), before);
    EXPECT_EQ(notifications(), posted);
    EXPECT_EQ(dictation.selection(), usb) << "the refused change is not seen in this process either";

    // Text that is not UTF-8 cannot become a preference: that key stays, and
    // the read-back tells the caller.
    EXPECT_FALSE(dictation.apply({true, true, "Mic\xff", true, "Broken"}));
    // Just the identifier is compared: the byte 0xff never occurs in UTF-8, while "Broken" is a
    // legal name.
    EXPECT_EQ(dictation.selection().identifier, "USBMic");
}

TEST_F(DictationTest, OnlyTheDefaultDomainTellsDictation) {
    const size_t posted = notifications();
    const MacDictationInput other("com.example.dictation-test");
    EXPECT_TRUE(other.selectOrvane());
    EXPECT_TRUE(other.orvaneSelected());
    EXPECT_FALSE(MacDictationInput().orvaneSelected()) << "domains are apart";
    EXPECT_EQ(notifications(), posted);

    // An empty domain name stands for the default domain, so this call must raise the count by
    // exactly one, where the named domain above left it unchanged.
    EXPECT_TRUE(MacDictationInput("").selectOrvane());
    const std::vector<Json> all = platform::sys::sim::postedNotifications();
    // Fatal on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(all.size(), posted + 1);
    EXPECT_EQ(all.back()["name"].toString(), "DictationIMNotificationMicrophoneChanged");
    EXPECT_TRUE(all.back()["object"].isNull());
    EXPECT_TRUE(all.back()["userInfo"].isNull());
    EXPECT_FALSE(all.back()["deliverImmediately"].toBool());
}

}  // namespace
}  // namespace Tavro
