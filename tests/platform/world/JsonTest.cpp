// The world files' JSON: what parses, what does not, and that writing and
// reading back keeps every value.
#include "platform/world/Json.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace platform::world {
namespace {

// Feeds JSON texts to Json::parse and checks the values, the errors and the text that dump writes
// back. Two tables of named cases drive the parameterised tests: accepted texts must survive a
// dump and a second parse, and refused ones must give an error with an offset and leave the target
// value alone. The other tests cover the nesting limit, reads of missing or differently typed
// values, and the exact layout of dump, where members keep their order.
struct TextCase {
    const char* name;
    const char* text;
};

std::ostream& operator<<(std::ostream& os, const TextCase& c) {
    return os << c.name;
}

const TextCase KValid[] = {
    {"Null", "null"},
    {"Nested",
     R"({"displays": [{"id": 1, "main": true, "scale": 2.5, "name": "Built-in"}, {"id": 2}], "x": {}})"},
    {"EmptyContainers", "[[], {}, [{}]]"},
    {"Numbers", "[0, -1, 9007199254740993, 1.5e3, -0.25, 1E-2]"},
    {"Escapes", R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\u20ac", "\ud83d\ude00", "\u0001"])"},
    {"Blanks", " \n\t{ \"a\" :\r\n [ 1 , 2 ] } \n"},
};

// RawNewlineInString is an ordinary literal, so the parser meets a real line break inside the
// string, which JSON forbids.
const TextCase KInvalid[] = {
    {"Empty", ""},
    {"TrailingComma", "[1, 2,]"},
    {"MissingColon", R"({"a" 1})"},
    {"TextAfterValue", "{} x"},
    {"SingleQuotes", "['a']"},
    {"LeadingZero", "012"},
    {"BareFraction", "1."},
    {"UnterminatedString", "\"abc"},
    {"RawNewlineInString", "\"a\nb\""},
    {"LoneLowSurrogate", R"("\udc00")"},
    {"HighSurrogateAlone", R"("\ud83dx")"},
    {"BadWord", "nul"},
};

// Two empty fixtures over the same case type, so that each table can be bound to its own test.
class JsonValid : public ::testing::TestWithParam<TextCase> {};
class JsonInvalid : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonValid, SurvivesDumpAndParse) {
    Json value;
    std::string error;
    ASSERT_TRUE(Json::parse(GetParam().text, &value, &error)) << error;
    Json again;
    ASSERT_TRUE(Json::parse(value.dump(), &again, &error)) << error << "\n" << value.dump();
    EXPECT_TRUE(again == value) << value.dump();
    // Compares the text as well, so dumping what was just read back must change nothing.
    EXPECT_EQ(again.dump(), value.dump());
}

TEST_P(JsonInvalid, IsRefusedWithAnOffset) {
    // Starts with a known value to show that a failed parse does not write to its target.
    Json value = Json("unchanged");
    std::string error;
    EXPECT_FALSE(Json::parse(GetParam().text, &value, &error));
    EXPECT_NE(error.find("offset"), std::string::npos) << error;
    EXPECT_EQ(value.toString(), "unchanged");
}

INSTANTIATE_TEST_SUITE_P(Texts, JsonValid, ::testing::ValuesIn(KValid),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Texts, JsonInvalid, ::testing::ValuesIn(KInvalid),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Json, RefusesNestingDeeperThanSixtyFour) {
    Json value;
    EXPECT_TRUE(Json::parse(std::string(64, '[') + std::string(64, ']'), &value));
    EXPECT_FALSE(Json::parse(std::string(100, '[') + std::string(100, ']'), &value));
}

TEST(Json, ReadsValuesWithFallbacks) {
    Json value;
    ASSERT_TRUE(
        Json::parse(R"({"n": 9007199254740993, "d": 2.75, "s": "é😀", "b": true, "a": [1, "x"]})", &value));
    // Read through a double, this would come out as 9007199254740992.
    EXPECT_EQ(value["n"].toInt(), 9007199254740993LL) << "integers stay exact";
    // The fraction is cut off, not rounded: 2.75 gives 2.
    EXPECT_EQ(value["d"].toInt(), 2);
    EXPECT_DOUBLE_EQ(value["d"].toDouble(), 2.75);
    EXPECT_EQ(value["s"].toString(), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_TRUE(value["b"].toBool());
    EXPECT_EQ(value["a"].size(), 2u);
    EXPECT_EQ(value["a"][1].toString(), "x");
    // Missing members and other types read as null or the fallback.
    EXPECT_TRUE(value["missing"]["deeper"][3].isNull());
    // A string is not converted to a number; the caller's fallback comes back instead.
    EXPECT_EQ(value["s"].toInt(42), 42);
    EXPECT_EQ(value["n"].toString("none"), "none");
    EXPECT_FALSE(value["a"].toBool());

    Json parsed;
    ASSERT_TRUE(Json::parse(R"("\u00e9\ud83d\ude00")", &parsed));
    EXPECT_EQ(parsed.toString(), value["s"].toString());
}

TEST(Json, SetReplacesInPlaceAndKeepsOrder) {
    Json object = Json::object();
    object.set("b", 1);
    object.set("a", "x");
    // Setting "b" again replaces its value, here even by another type, but leaves it ahead of "a".
    // Removing an unknown name changes nothing, so two members remain.
    object.set("b", Json::array({true}));
    object.remove("missing");
    ASSERT_EQ(object.members().size(), 2u);
    EXPECT_EQ(object.members()[0].first, "b");
    EXPECT_EQ(object.dump(), "{\n  \"b\": [true],\n  \"a\": \"x\"\n}\n");
    object.set("list", Json::array({Json::object({{"id", 1}, {"kind", "will-sleep"}}), Json::array()}));
    // An array of plain values stays on one line, as [true] does; one that holds objects or arrays
    // gets a line for each element, with the inner ones kept on a line.
    EXPECT_EQ(object.dump(),
              "{\n  \"b\": [true],\n  \"a\": \"x\",\n  \"list\": [\n"
              "    {\"id\": 1, \"kind\": \"will-sleep\"},\n    []\n  ]\n}\n");
    Json text = Json("\x01 tab\t");
    EXPECT_EQ(text.dump(), "\"\\u0001 tab\\t\"\n");
}

}  // namespace
}  // namespace platform::world
