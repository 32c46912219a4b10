// TavroRes run by a user with neither TAVRO_SIM_DIR nor XDG_RUNTIME_DIR set,
// so that its world is the default folder /tmp/tavro-sim-<uid>, asked for
// one display and then to exit, which writes the display world. When another
// user made that folder first, with "display.json" linked to one of the
// victim's files, the victim's file stays as it was: TavroRes says on
// standard error that it uses the victim's fallback in the home instead, and
// the display world goes there (a second TavroRes of the victim keeps the
// fallback while it is looked at; it goes with the last of them). When the
// folder is the victim's own, it is used.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Case {
    const char* name;
    bool planted;  // another user made the folder, with the link in it
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case KCases[] = {{"AnotherUsersFolderWithALink", true}, {"OwnDefaultFolder", false}};

class WorldFolder : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
        // Accounts that exist nowhere, fresh for this test process.
        mVictim = 3200000000u + 2u * uid_t(::getpid());
        mOther = mVictim + 1;
        mDefault = "/tmp/tavro-sim-" + std::to_string(mVictim);
        char home[] = "/tmp/tavro-res-victim-XXXXXX";
        ASSERT_NE(::mkdtemp(home), nullptr);
        mHome = home;
        ASSERT_EQ(::chown(home, mVictim, mVictim), 0);
    }
    void TearDown() override {
        if (mHome.empty()) return;
        std::error_code ignored;
        fs::remove_all(mHome, ignored);
        fs::remove_all(mDefault, ignored);
        for (const auto& entry : fs::directory_iterator("/tmp", ignored))
            if (entry.path().string().rfind(mDefault + ".", 0) == 0) fs::remove_all(entry, ignored);
    }
    std::string as(uid_t uid) const {
        return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
               " --clear-groups env -i PATH=/usr/bin:/bin HOME=" + mHome + " ";
    }

    uid_t mVictim = 0;
    uid_t mOther = 0;
    std::string mDefault;
    std::string mHome;
};

TEST_P(WorldFolder, VictimsFileIsNeverWrittenThroughAPlantedLink) {
    const Case& c = GetParam();
    // One of the victim's own files, JSON as a settings file might be.
    const std::string precious = mHome + "/settings.json";
    const std::string words = "{\"victim\": \"my own settings\"}\n";
    std::ofstream(precious) << words;
    ASSERT_EQ(::chown(precious.c_str(), mVictim, mVictim), 0);
    if (c.planted) {
        const std::string plant = as(mOther) + "sh -c 'mkdir -m 0777 " + mDefault + " && ln -s " + precious +
                                  " " + mDefault + "/display.json'";
        ASSERT_EQ(std::system(plant.c_str()), 0);
    }

    // Another program of the victim's world, running until its input ends.
    const std::string fallback = mHome + "/.tavro-sim";
    FILE* holder = nullptr;
    if (c.planted) {
        holder = ::popen((as(mVictim) + TAVRO_RES_PATH + " --pidfile " + mHome + "/holder.pid >/dev/null 2>" +
                          mHome + "/holder.err")
                             .c_str(),
                         "w");
        ASSERT_NE(holder, nullptr);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (fileText(mHome + "/holder.err").find("[world]") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // As the person would: no world named; one display asked for, then the
    // end.
    const std::string input = mHome + "/input";
    std::ofstream(input) << "state 1 t 1 905 676 1 1\nexit\n";
    const std::string run = "timeout 60 " + as(mVictim) + TAVRO_RES_PATH + " --pidfile " + mHome +
                            "/TavroRes.pid <" + input + " >" + mHome + "/out 2>" + mHome + "/err";
    EXPECT_EQ(std::system(run.c_str()), 0) << fileText(mHome + "/err");
    const std::string err = fileText(mHome + "/err");

    EXPECT_EQ(fileText(precious), words);
    std::string world = mDefault;
    if (c.planted) {
        EXPECT_NE(err.find("[world] " + mDefault + " belongs to uid " + std::to_string(mOther) + ": using " +
                           fallback + " instead\n"),
                  std::string::npos)
            << err;
        world = fallback;
    } else {
        EXPECT_EQ(err.find("[world]"), std::string::npos) << err;
    }
    struct stat st {};
    ASSERT_EQ(::lstat((world + "/display.json").c_str(), &st), 0) << "the display world went elsewhere";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, mVictim);
    EXPECT_NE(fileText(world + "/display.json").find("\"displays\""), std::string::npos);
    if (holder) {
        EXPECT_EQ(::pclose(holder), 0);
        EXPECT_FALSE(fs::exists(fallback)) << "the fallback outlived its last program";
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, WorldFolder, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
