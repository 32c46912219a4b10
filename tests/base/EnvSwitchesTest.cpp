#include "engine/base/EnvSwitches.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>

namespace Tavro {
namespace {

// Sets (or with nullptr unsets) one variable for a test and restores it.
class ScopedVariable {
public:
    ScopedVariable(const char* name, const char* value) : mName(name) {
        if (const char* old = std::getenv(name)) mOld = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (mOld)
            ::setenv(mName.c_str(), mOld->c_str(), 1);
        else
            ::unsetenv(mName.c_str());
    }

private:
    std::string mName;
    std::optional<std::string> mOld;
};

TEST(EnvSwitches, EachSwitchIsListedOnceWithItsDefaultAndMeaning) {
    std::set<std::string> seen;
    for (const EnvSwitch& s : envSwitches()) {
        const std::string name = s.name ? s.name : "";
        EXPECT_EQ(name.rfind("VY_", 0), 0u) << name;
        EXPECT_TRUE(seen.insert(name).second) << name << " is listed twice";
        EXPECT_FALSE(std::string(s.byDefault ? s.byDefault : "").empty()) << name;
        EXPECT_FALSE(std::string(s.meaning ? s.meaning : "").empty()) << name;
    }
    EXPECT_FALSE(seen.empty());
}

// The switch keeps no copy: the code acting on it decides when to read.
TEST(EnvSwitches, AListedSwitchReadsTheEnvironmentAsItIsNow) {
    {
        ScopedVariable lanes("VY_LANES", "3");
        ASSERT_NE(envSwitch("VY_LANES"), nullptr);
        EXPECT_STREQ(envSwitch("VY_LANES"), "3");
        ::setenv("VY_LANES", "5", 1);
        EXPECT_STREQ(envSwitch("VY_LANES"), "5");
    }
    {
        // Set but empty is not unset: VY_DAMAGE_LOG and VY_DAMAGE_AUDIT act on it.
        ScopedVariable log("VY_DAMAGE_LOG", "");
        ASSERT_NE(envSwitch("VY_DAMAGE_LOG"), nullptr);
        EXPECT_STREQ(envSwitch("VY_DAMAGE_LOG"), "");
    }
    ScopedVariable unset("VY_DATAGRAM", nullptr);
    EXPECT_EQ(envSwitch("VY_DATAGRAM"), nullptr);
}

TEST(EnvSwitches, ANameOutsideTheListReadsAsUnset) {
    ScopedVariable other("VY_NOT_A_SWITCH", "1");
    EXPECT_EQ(envSwitch("VY_NOT_A_SWITCH"), nullptr);
    EXPECT_EQ(envSwitch(nullptr), nullptr);
}

}  // namespace
}  // namespace Tavro
