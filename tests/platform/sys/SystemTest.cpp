// The simulated product version: unreadable by default, from the world file
// or the in-process setting.
#include "platform/sys/System.h"
#include "platform/world/World.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>

namespace platform::sys {
namespace {

// Each case puts a version in the world file, in the process, in both or in neither, then checks
// what productVersion and productMajorVersion read. The in-process setting outranks the file even
// when it is empty, which is why both are optional: absent and empty differ. The major number is
// the leading one, so "14.2.1" gives 14 and "Sonoma" gives 0.
struct VersionCase {
    const char* name;
    std::optional<std::string> file;     // the world file's "productVersion"
    std::optional<std::string> setting;  // the in-process one
    std::string version;
    int major;
};

std::ostream& operator<<(std::ostream& os, const VersionCase& c) {
    return os << c.name;
}

const VersionCase KVersions[] = {
    {"NothingSaidIsUnreadable", std::nullopt, std::nullopt, "", 0},
    {"FromTheWorldFile", "14.2.1", std::nullopt, "14.2.1", 14},
    {"MajorOnly", "13", std::nullopt, "13", 13},
    {"NotANumber", "Sonoma", std::nullopt, "Sonoma", 0},
    {"InProcessWins", "13.6", "15.0", "15.0", 15},
    {"InProcessUnreadableWins", "14.0", "", "", 0},
};

class Version : public ::testing::TestWithParam<VersionCase> {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X's in place.
        char dir[] = "/tmp/tavro-sys-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        ::setenv("TAVRO_SIM_DIR", dir, 1);
    }
    void TearDown() override {
        // The setting outlives a test, so it is cleared here too, in case a fatal failure ended
        // the body early.
        sim::clearProductVersion();
        ::unsetenv("TAVRO_SIM_DIR");
        std::filesystem::remove_all(mDir);
    }
    std::string mDir;
};

TEST_P(Version, ReadsAsTheWorldSays) {
    const VersionCase& c = GetParam();
    if (c.file) {
        world::Json file;
        file.set("productVersion", *c.file);
        ASSERT_TRUE(world::write(sim::KWorldFile, file));
    }
    if (c.setting) sim::setProductVersion(*c.setting);
    EXPECT_EQ(productVersion(), c.version);
    EXPECT_EQ(productMajorVersion(), c.major);
    sim::clearProductVersion();
    EXPECT_EQ(productVersion(), c.file.value_or("")) << "the file decides again";
}

INSTANTIATE_TEST_SUITE_P(Cases, Version, ::testing::ValuesIn(KVersions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::sys
