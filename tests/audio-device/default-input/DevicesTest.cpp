// The device helpers: finding a device by UID and choosing a substitute
// input when the previous one is gone.
#include "tests/audio-device/default-input/DefaultInputWorld.h"

#include <gtest/gtest.h>
#include <ostream>

namespace Tavro::testing {
namespace {

// Runs fallbackInput and findUID against device lists written into a simulated world. Each table
// row gives a list, an id to leave out and the id expected back, where 0 means no input qualifies.
// The fixture builds a fresh world per row, and the test swaps its standard devices for the row's
// list before asking.
struct FallbackCase {
    const char* name;
    std::vector<Device> devices;
    uint32_t excluded;
    uint32_t expected;
};

std::ostream& operator<<(std::ostream& os, const FallbackCase& c) {
    return os << c.name;
}

// A built-in input beats any other transport, and the lowest UID decides among equals: bluetooth
// "a" wins over usb "b", so those two transports rank alike. Excluding 0 leaves nobody out, since
// no row uses that id.
const FallbackCase KFallbacks[] = {
    {"BuiltInBeforeALowerUid", {{3, "AAA", "usb", 1}, {4, "ZZZ", "builtin", 1}}, 0, 4},
    {"LowestUidWithoutBuiltIn", {{3, "b", "usb", 1}, {4, "a", "bluetooth", 1}}, 0, 4},
    {"LowestUidOfTwoBuiltIns", {{3, "m2", "builtin", 1}, {4, "m1", "builtin", 2}}, 0, 4},
    {"ExcludedSkipped", {{3, "b", "usb", 1}, {4, "a", "builtin", 1}}, 4, 3},
    {"OutputsSkipped", {{3, "a", "builtin", 0}, {4, "b", "usb", 1}}, 0, 4},
    {"NoneLeft", {{3, "a", "builtin", 0}, {4, "b", "usb", 1}}, 4, 0},
};

class Fallback : public ::testing::TestWithParam<FallbackCase> {
protected:
    DefaultInputWorld world;
};

TEST_P(Fallback, ChoosesByTransportThenUid) {
    ASSERT_TRUE(world.ok());
    world.setDevices(GetParam().devices, 0);
    EXPECT_EQ(fallbackInput(GetParam().excluded), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Devices, Fallback, ::testing::ValuesIn(KFallbacks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Devices, FindUidTakesTheFirstExactMatchAndNeverAnEmptyUid) {
    DefaultInputWorld world;
    ASSERT_TRUE(world.ok());
    // Id 4 must win over id 5 by list order, although 5 is built in. Id 3 really has an empty UID,
    // so the 0 for findUID("") below is a refusal and not a failed search.
    world.setDevices(
        {{3, "", "usb", 1}, {4, "Mic", "usb", 1}, {5, "Mic", "builtin", 1}, {6, "mic", "usb", 1}}, 0);
    EXPECT_EQ(findUID("Mic"), 4u);
    EXPECT_EQ(findUID("mic"), 6u);
    EXPECT_EQ(findUID(""), 0u);
    EXPECT_EQ(findUID("Mi"), 0u);
    EXPECT_EQ(uid(0), "");
    EXPECT_TRUE(hasInput(4));
    EXPECT_FALSE(hasInput(99));
}

}  // namespace
}  // namespace Tavro::testing
