// The world's folder, its locked reads and writes across processes, change
// polling and the time factor.
#include "platform/world/World.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform::world {
namespace {

using namespace std::chrono_literals;

class WorldTest : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/tavro-world-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mDir = dir;
        ::setenv("TAVRO_SIM_DIR", (mDir + "/sim").c_str(), 1);
    }
    void TearDown() override {
        setTimeFactor(0);
        ::unsetenv("TAVRO_SIM_DIR");
        std::filesystem::remove_all(mDir);
    }
    std::string mDir;
};

TEST_F(WorldTest, FolderFollowsTheEnvironmentAndIsPrivate) {
    EXPECT_EQ(folder(), mDir + "/sim");
    struct stat info {};
    ASSERT_EQ(::stat((mDir + "/sim").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(path("display.json"), mDir + "/sim/display.json");

    ::unsetenv("TAVRO_SIM_DIR");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string saved = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", mDir.c_str(), 1);
    EXPECT_EQ(folder(), mDir + "/tavro-sim");
    EXPECT_TRUE(std::filesystem::is_directory(mDir + "/tavro-sim"));
    if (runtime) {
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    } else {
        ::unsetenv("XDG_RUNTIME_DIR");
    }
}

TEST_F(WorldTest, MissingFileReadsAsNullAndBadTextIsRefused) {
    Json value = Json(5);
    ASSERT_TRUE(read("capture.json", &value));
    EXPECT_TRUE(value.isNull());

    std::ofstream(path("capture.json")) << "{ not json";
    std::string error;
    value = Json(5);
    EXPECT_FALSE(read("capture.json", &value, &error));
    EXPECT_EQ(value.toInt(), 5);
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(update(
        "capture.json", [](Json& v) { v.set("a", 1); }, &error));
    std::ifstream in(path("capture.json"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{ not json") << "left as it was";
}

TEST_F(WorldTest, UpdateKeepsWhatItDoesNotChange) {
    Json start;
    start.set("keep", "me");
    start.set("n", 1);
    ASSERT_TRUE(write("a.json", start));
    ASSERT_TRUE(update("a.json", [](Json& v) { v.set("n", v["n"].toInt() + 1); }));
    Json back;
    ASSERT_TRUE(read("a.json", &back));
    EXPECT_EQ(back["keep"].toString(), "me");
    EXPECT_EQ(back["n"].toInt(), 2);
    struct stat info {};
    ASSERT_EQ(::stat(path("a.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Three processes increment one counter; the flock makes every
// read-change-write whole, so none is lost.
TEST_F(WorldTest, ConcurrentUpdatesFromProcessesLoseNothing) {
    constexpr int KEach = 300;
    const auto work = [] {
        for (int i = 0; i < KEach; ++i) {
            if (!update("count.json", [](Json& v) { v.set("n", v["n"].toInt() + 1); })) return false;
        }
        return true;
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(work() ? 0 : 1);
        children.push_back(pid);
    }
    EXPECT_TRUE(work());
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Json value;
    ASSERT_TRUE(read("count.json", &value));
    EXPECT_EQ(value["n"].toInt(), 3 * KEach);
}

// Collects what a watch reports, for waiting with a deadline.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> values;

    void add(const Json& value) {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(value);
        changed.notify_all();
    }
    // Waits until `count` values were seen or the timeout passes.
    bool waitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] { return values.size() >= count; });
    }
    Json at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return values.at(i);
    }
};

TEST_F(WorldTest, WatchReportsEachChangeOnce) {
    Json first;
    first.set("online", true);
    ASSERT_TRUE(write("display.json", first));
    Seen seen;
    {
        Watch watch("display.json", [&seen](const Json& v) { seen.add(v); });
        ASSERT_TRUE(seen.waitFor(1, 0ms)) << "the current contents come before the constructor returns";
        EXPECT_TRUE(seen.at(0)["online"].toBool());

        Json second;
        second.set("online", false);
        ASSERT_TRUE(write("display.json", second));
        ASSERT_TRUE(seen.waitFor(2, 3s));
        EXPECT_FALSE(seen.at(1)["online"].toBool(true));

        // The same contents again, and text that is not JSON, report nothing;
        // the next good contents do. The bad text replaces the file in one
        // rename: written in place, a poll could catch the file truncated
        // and empty (null), which is a change.
        ASSERT_TRUE(write("display.json", second));
        std::ofstream(path("display.json.new")) << "{ half";
        ASSERT_EQ(std::rename(path("display.json.new").c_str(), path("display.json").c_str()), 0);
        EXPECT_FALSE(seen.waitFor(3, 350ms));
        Json third;
        third.set("online", true);
        ASSERT_TRUE(write("display.json", third));
        ASSERT_TRUE(seen.waitFor(3, 3s));
        EXPECT_TRUE(seen.at(2)["online"].toBool());
    }
    Json fourth;
    fourth.set("gone", 1);
    ASSERT_TRUE(write("display.json", fourth));
    EXPECT_FALSE(seen.waitFor(4, 350ms)) << "nothing after the watch is gone";
}

TEST_F(WorldTest, TimeFactorScalesDelays) {
    EXPECT_DOUBLE_EQ(timeFactor(), 1.0);
    EXPECT_EQ(scaled(2s), std::chrono::nanoseconds(2s));

    Json world;
    world.set("timeFactor", 0.01);
    ASSERT_TRUE(write(KWorldFile, world));
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (timeFactor() != 0.01 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_DOUBLE_EQ(timeFactor(), 0.01);
    EXPECT_EQ(scaled(2s), std::chrono::nanoseconds(20ms));

    setTimeFactor(0.5);
    EXPECT_DOUBLE_EQ(timeFactor(), 0.5) << "the in-process factor wins";
    setTimeFactor(0);
    EXPECT_DOUBLE_EQ(timeFactor(), 0.01);

    world.set("timeFactor", -3);
    ASSERT_TRUE(write(KWorldFile, world));
    const auto later = std::chrono::steady_clock::now() + 3s;
    while (timeFactor() != 1.0 && std::chrono::steady_clock::now() < later)
        std::this_thread::yield();
    EXPECT_DOUBLE_EQ(timeFactor(), 1.0) << "a factor that is not positive counts as none";
}

}  // namespace
}  // namespace platform::world
