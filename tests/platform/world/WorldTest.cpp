// The world's folder, its locked reads and writes across processes, change
// polling and the time factor.
#include "platform/world/World.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <ostream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// An update that only looks, or sets what is there, leaves the file as it
// was, laid out as its writer laid it out: a rewrite is a moment in which a
// killed writer leaves the file empty. A real change is still written.
TEST_F(WorldTest, UpdateThatChangesNothingLeavesTheFileUntouched) {
    ASSERT_FALSE(folder().empty());
    const std::string text = "{ \"failures\": {},\n  \"n\": 1 }\n";
    std::ofstream(path("capture.json")) << text;
    const auto onDisk = [] {
        std::ifstream in(path("capture.json"));
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    bool looked = false;
    ASSERT_TRUE(update("capture.json", [&](Json& v) { looked = v["failures"]["createStream"].isNull(); }));
    EXPECT_TRUE(looked);
    EXPECT_EQ(onDisk(), text);
    ASSERT_TRUE(update("capture.json", [](Json& v) { v.set("n", 1); }));
    EXPECT_EQ(onDisk(), text);

    ASSERT_TRUE(update("capture.json", [](Json& v) { v.set("n", 2); }));
    Json back;
    ASSERT_TRUE(read("capture.json", &back));
    EXPECT_EQ(back["n"].toInt(), 2);
    EXPECT_TRUE(back["failures"].isObject());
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

// A file rewritten in place by a writer that takes no lock (truncated, then
// written, then closed) is read once its writer has closed it: never empty or
// half written, also by the watch's read of every file once a second while a
// slow writer holds it empty. The change listeners run after each change
// reached its watch.
TEST_F(WorldTest, InPlaceRewritesAreSeenWholeAndListenersFollowEachChange) {
    Seen seen;
    std::atomic<int> heard{0};
    std::atomic<bool> listenerSawTheValue{true};
    Watch watch("lid.json", [&seen](const Json& v) { seen.add(v); });
    const uint64_t id = addChangeListener([&] {
        ++heard;
        std::lock_guard<std::mutex> lock(seen.mutex);
        if (seen.values.size() < 2) listenerSawTheValue = false;
    });
    constexpr int KWrites = 20;
    for (int i = 1; i <= KWrites; ++i) {
        {
            std::ofstream out(path("lid.json"), std::ios::trunc);
            out << "{\"n\": " << i << ", \"pad\": \"" << std::string(size_t(i) * 200, 'x') << "\"}";
        }
        ASSERT_TRUE(seen.waitFor(size_t(i) + 1, 3s)) << "write " << i;
    }
    // A slow writer: the file stays truncated, open and empty for 1.5 s,
    // over the watch's once-a-second read of every file, then gets its text.
    {
        std::ofstream out(path("lid.json"), std::ios::trunc);
        out.flush();
        std::this_thread::sleep_for(1500ms);
        out << "{\"n\": " << KWrites + 1 << "}";
    }
    ASSERT_TRUE(seen.waitFor(size_t(KWrites) + 2, 3s)) << "the slow write";
    // The listener runs just after the watch had the last change.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    while (heard.load() < KWrites + 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    removeChangeListener(id);
    for (int i = 1; i <= KWrites + 1; ++i)
        EXPECT_EQ(seen.at(size_t(i))["n"].toInt(), i) << "a partial or empty read was reported";
    EXPECT_GE(heard.load(), KWrites + 1);
    EXPECT_TRUE(listenerSawTheValue.load()) << "a listener ran before the watch had the change";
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

// A link planted under a world file's name: no operation reaches the file it
// names, and nothing is written through it.
TEST_F(WorldTest, FilesAreNeverOpenedThroughALink) {
    const std::string victim = mDir + "/victim.json";
    const std::string mine = "{\"mine\": 1}";
    std::ofstream(victim) << mine;  // JSON, so that a read-change-write would go through
    ASSERT_EQ(::symlink(victim.c_str(), path("display.json").c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), path("events.jsonl").c_str()), 0);

    Json value = Json(5);
    std::string error;
    EXPECT_FALSE(read("display.json", &value, &error));
    EXPECT_NE(error.find("display.json"), std::string::npos) << error;
    EXPECT_EQ(value.toInt(), 5);
    std::string text;
    EXPECT_FALSE(readText("display.json", &text));
    EXPECT_FALSE(write("display.json", Json::object()));
    EXPECT_FALSE(update("display.json", [](Json& v) { v.set("displays", 1); }));
    errno = 0;
    EXPECT_LT(openAppend("events.jsonl"), 0);
    EXPECT_EQ(errno, ELOOP);
    Seen seen;
    {
        Watch watch("display.json", [&seen](const Json& v) { seen.add(v); });
        ASSERT_TRUE(seen.waitFor(1, 0ms));
        EXPECT_TRUE(seen.at(0).isNull());
    }

    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), mine);
}

// A world file that another account owns, or that others may write, is
// refused by every operation with its name and why, and nothing is written
// to it: whoever could put it there could have planted what the programs
// act on. One of ours that others may only read is used.
TEST_F(WorldTest, AFileOfAnotherAccountOrThatOthersMayWriteIsRefused) {
    struct Planted {
        const char* file;
        mode_t mode;
        bool others;  // another account's (made by root for uid 4243)
        const char* why;
    };
    const Planted planted[] = {
        {"display.json", 0666, false, "can be written by others (mode 0666)"},
        {"power.json", 0620, false, "can be written by others (mode 0620)"},
        {"x-input-7.json", 0644, true, "belongs to uid 4243"},
        {"capture.json", 0644, false, nullptr},
    };
    for (const Planted& p : planted) {
        SCOPED_TRACE(p.file);
        if (p.others && ::geteuid() != 0) continue;  // only root can give a file away
        std::ofstream(path(p.file)) << "{\"planted\": 1}";
        ASSERT_EQ(::chmod(path(p.file).c_str(), p.mode), 0);
        if (p.others) ASSERT_EQ(::chown(path(p.file).c_str(), 4243, 4243), 0);
        Json value;
        std::string error;
        const bool read = platform::world::read(p.file, &value, &error);
        if (!p.why) {
            EXPECT_TRUE(read) << error;
            EXPECT_EQ(value["planted"].toInt(), 1);
            continue;
        }
        EXPECT_FALSE(read);
        EXPECT_NE(error.find(path(p.file)), std::string::npos) << error;
        EXPECT_NE(error.find(p.why), std::string::npos) << error;
        EXPECT_FALSE(write(p.file, Json::object()));
        EXPECT_FALSE(update(p.file, [](Json& v) { v.set("planted", 2); }));
        EXPECT_LT(openAppend(p.file), 0);
        EXPECT_LT(openRewrite(p.file), 0);
        std::ifstream in(path(p.file));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"planted\": 1}");
    }
}

// Something other than a regular file under a world file's name (a FIFO
// with no writer, a folder): every operation refuses it at once instead of
// waiting on it, and a watch reads it as null.
TEST_F(WorldTest, WhatIsNotARegularFileIsRefusedAtOnce) {
    ASSERT_EQ(::mkdir(folder().c_str(), 0700) == 0 || errno == EEXIST, true);
    ASSERT_EQ(::mkfifo(path("display.json").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(path("events.jsonl").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(path("power.json").c_str(), 0700), 0);
    const auto start = std::chrono::steady_clock::now();
    for (const char* file : {"display.json", "power.json"}) {
        Json value = Json(5);
        std::string error;
        EXPECT_FALSE(read(file, &value, &error)) << file;
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
        std::string text;
        EXPECT_FALSE(readText(file, &text)) << file;
        EXPECT_FALSE(write(file, Json::object())) << file;
        EXPECT_FALSE(update(file, [](Json& v) { v.set("x", 1); })) << file;
        Seen seen;
        Watch watch(file, [&seen](const Json& v) { seen.add(v); });
        ASSERT_TRUE(seen.waitFor(1, 0ms));
        EXPECT_TRUE(seen.at(0).isNull());
    }
    EXPECT_LT(openAppend("events.jsonl"), 0);
    EXPECT_LT(openAppend("power.json"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// ---- The default folder, as other users see it ---------------------------

// Who made what at /tmp/tavro-sim-<uid> before the victim's program asks
// for its world.
enum class Planted { Nothing, OwnPrivate, OwnOpen, OthersOpen, OthersLink, OthersFile };

struct DefaultCase {
    const char* name;
    Planted planted;
    bool whileRunning;    // planted after the program started, before its first use
    bool inheritPlanted;  // the program inherits TAVRO_SIM_FALLBACK_DIR naming the planted folder
    const char* refusal;  // nullptr: the default folder is used
};

void PrintTo(const DefaultCase& c, std::ostream* out) {
    *out << c.name;
}

const DefaultCase KDefaultCases[] = {
    {"MadeWhenMissing", Planted::Nothing, false, false, nullptr},
    {"OwnPrivateFolderIsUsed", Planted::OwnPrivate, false, false, nullptr},
    {"OwnFolderOpenToOthers", Planted::OwnOpen, false, false, "is open to others (mode 0755)"},
    {"AnotherUsersFolder", Planted::OthersOpen, false, false, "belongs to uid "},
    {"AnotherUsersFolderMadeWhileRunning", Planted::OthersOpen, true, false, "belongs to uid "},
    {"AnotherUsersLink", Planted::OthersLink, false, false, "is a symbolic link"},
    {"AnotherUsersFile", Planted::OthersFile, false, false, "is not a folder"},
    {"InheritedFolderOfAnotherUser", Planted::OthersOpen, false, true, "belongs to uid "},
};

// The victim and the other user are uids of no account, fresh for each
// test process, so that no one else's /tmp/tavro-sim-<uid> is touched.
class DefaultFolder : public ::testing::TestWithParam<DefaultCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
        mVictim = 3000000000u + 2u * uid_t(::getpid());
        mOther = mVictim + 1;
        mDefault = "/tmp/tavro-sim-" + std::to_string(mVictim);
        char dir[] = "/tmp/tavro-world-out-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mOut = dir;
    }
    void TearDown() override {
        if (mOut.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(mOut, ignored);
        std::filesystem::remove_all(mDefault, ignored);  // a link is removed, not followed
        for (const auto& entry : std::filesystem::directory_iterator("/tmp", ignored)) {
            if (entry.path().string().rfind(mDefault + ".", 0) == 0)
                std::filesystem::remove_all(entry, ignored);
        }
    }

    // A command run as uid with nothing of this process's environment but
    // PATH and what env adds.
    std::string as(uid_t uid, const std::string& env, const std::string& command) const {
        return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(uid) +
               " --clear-groups env -i PATH=/usr/bin:/bin " + env + " " + command;
    }
    void plant(Planted what) const {
        const std::string mine = as(mVictim, "", "");
        const std::string other = as(mOther, "", "");
        switch (what) {
            case Planted::Nothing:
                return;
            case Planted::OwnPrivate:
                ASSERT_EQ(std::system((mine + "mkdir -m 0700 " + mDefault).c_str()), 0);
                return;
            case Planted::OwnOpen:
                ASSERT_EQ(std::system((mine + "mkdir -m 0755 " + mDefault).c_str()), 0);
                return;
            case Planted::OthersOpen:
                ASSERT_EQ(std::system((other + "mkdir -m 0777 " + mDefault).c_str()), 0);
                return;
            case Planted::OthersLink:
                ASSERT_EQ(std::system((other + "ln -s /tmp " + mDefault).c_str()), 0);
                return;
            case Planted::OthersFile:
                ASSERT_EQ(std::system((other + "touch " + mDefault).c_str()), 0);
                return;
        }
    }
    static std::string fileText(const std::string& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // A home of the victim's own, where its fallback lies.
    std::string makeHome() const {
        const std::string home = mOut + "/home";
        if (::mkdir(home.c_str(), 0700) != 0 || ::chown(home.c_str(), mVictim, mVictim) != 0 ||
            ::chmod(mOut.c_str(), 0755) != 0)  // the victim reaches its home
            ADD_FAILURE() << "no home for the victim";
        return home;
    }

    // The victim's program (neither inheriting anything nor given a folder)
    // that prints its folder into out and holds it until its input ends
    // (pclose); waits for the line.
    FILE* startHolding(const std::string& env, const std::string& out) const {
        const std::string command =
            as(mVictim, env, std::string(WORLD_PROBE_PATH) + " --hold") + " >" + out + " 2>" + out + ".err";
        FILE* input = ::popen(command.c_str(), "w");
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (input && fileText(out).find('\n') == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        return input;
    }

    // "folder <path> <uid> <mode>" as the victim's program printed it.
    std::string folderLine(const std::string& folder) const {
        return "folder " + folder + " " + std::to_string(mVictim) + " 700\n";
    }

    uid_t mVictim = 0;
    uid_t mOther = 0;
    std::string mDefault;
    std::string mOut;
};

// The victim's program and the one it starts agree on one folder: the
// default when it is the victim's own and private, else one private folder
// made by the first and named on its standard error.
TEST_P(DefaultFolder, IsUsedOnlyWhenOursAndPrivate) {
    const DefaultCase& c = GetParam();
    if (!c.whileRunning) plant(c.planted);
    const std::string env = c.inheritPlanted ? std::string(KFallbackVariable) + "=" + mDefault : "";
    const std::string command =
        as(mVictim, env,
           std::string(WORLD_PROBE_PATH) + (c.whileRunning ? " --after-input" : " --then-child")) +
        " >" + mOut + "/out 2>" + mOut + "/err";
    FILE* probe = ::popen(command.c_str(), "w");
    ASSERT_NE(probe, nullptr);
    if (c.whileRunning) {
        // Past its start, where a folder already planted would be seen.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (fileText(mOut + "/out") != "ready\n" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        plant(c.planted);
    }
    ASSERT_EQ(::pclose(probe), 0) << fileText(mOut + "/err");

    std::istringstream out(fileText(mOut + "/out"));
    std::string word, used, second;
    unsigned uid = 0, mode = 0;
    if (c.whileRunning) {
        out >> word;
        ASSERT_EQ(word, "ready");
    }
    out >> word >> used >> uid >> std::oct >> mode >> std::dec;
    ASSERT_EQ(word, "folder");
    if (!c.whileRunning) {
        out >> word >> second;
        EXPECT_EQ(second, used) << "the program it started uses another world";
    }
    EXPECT_EQ(uid, mVictim);
    EXPECT_EQ(mode, 0700u);
    const std::string err = fileText(mOut + "/err");
    if (!c.refusal) {
        EXPECT_EQ(used, mDefault);
        EXPECT_EQ(err, "");
        return;
    }
    // Without a home (the victim has no account), a private folder of the
    // program and the one it started, gone once both have ended.
    EXPECT_EQ(used.rfind(mDefault + ".", 0), 0u) << used;
    EXPECT_FALSE(std::filesystem::exists(used)) << "kept after its last program ended";
    const std::string reason =
        std::string(c.refusal) + (c.planted == Planted::OthersOpen ? std::to_string(mOther) : "");
    EXPECT_EQ(err, "[world] " + mDefault + " " + reason + ": using the private folder " + used +
                       " instead; only programs started from this one share it\n");
}

INSTANTIATE_TEST_SUITE_P(Plants, DefaultFolder, ::testing::ValuesIn(KDefaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With a home of its own, the victim's programs started apart from one
// another (neither inherits anything) share one fallback, $HOME/.tavro-sim,
// while another user holds the default; it stays while one of them runs and
// is gone once the last has ended. A program started after that makes it
// afresh.
TEST_F(DefaultFolder, RefusedDefaultGivesOneFallbackThatGoesWithItsLastProgram) {
    plant(Planted::OthersOpen);
    const std::string home = makeHome();
    const std::string shared = home + "/.tavro-sim";
    const std::string env = "HOME=" + home;
    // Each program prints its folder, then holds it until its input ends.
    struct Program {
        FILE* input = nullptr;
        std::string out;
    };
    std::vector<Program> programs(2);
    for (size_t i = 0; i < programs.size(); ++i) {
        programs[i].out = mOut + "/out" + std::to_string(i);
        programs[i].input = startHolding(env, programs[i].out);
        ASSERT_NE(programs[i].input, nullptr);
        EXPECT_EQ(fileText(programs[i].out), folderLine(shared)) << fileText(programs[i].out + ".err");
    }
    EXPECT_EQ(fileText(programs[0].out + ".err"), "[world] " + mDefault + " belongs to uid " +
                                                      std::to_string(mOther) + ": using " + shared +
                                                      " instead\n");

    ASSERT_EQ(::pclose(programs[0].input), 0);
    EXPECT_TRUE(std::filesystem::is_directory(shared)) << "gone while a program still uses it";
    ASSERT_EQ(::pclose(programs[1].input), 0);
    EXPECT_FALSE(std::filesystem::exists(shared)) << "kept after its last program ended";
    for (const auto& entry : std::filesystem::directory_iterator(home))
        ADD_FAILURE() << "left in the home: " << entry.path();

    const std::string again = mOut + "/again";
    ASSERT_EQ(std::system((as(mVictim, env, WORLD_PROBE_PATH) + " >" + again + " 2>/dev/null").c_str()), 0);
    EXPECT_EQ(fileText(again), folderLine(shared));
}

// The other user's folder goes away after the victim fell back: programs
// the victim starts later join the fallback its running program holds (and
// make no default folder beside it), saying so; once the last of them has
// ended, the next program takes the default folder again, also beside a
// fallback that a program killed outright left behind.
TEST_F(DefaultFolder, FallbackHeldStaysTheWorldOnceThePlantedDefaultIsGone) {
    plant(Planted::OthersOpen);
    const std::string home = makeHome();
    const std::string shared = home + "/.tavro-sim";
    const std::string env = "HOME=" + home;
    FILE* first = startHolding(env, mOut + "/first");
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(fileText(mOut + "/first"), folderLine(shared)) << fileText(mOut + "/first.err");
    std::filesystem::remove_all(mDefault);

    FILE* second = startHolding(env, mOut + "/second");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(fileText(mOut + "/second"), folderLine(shared));
    EXPECT_EQ(
        fileText(mOut + "/second.err"),
        "[world] using " + shared + ", which programs of yours still use, instead of " + mDefault + "\n");
    const std::string third = mOut + "/third";
    ASSERT_EQ(std::system((as(mVictim, env, std::string(WORLD_PROBE_PATH) + " --then-child") + " >" + third +
                           " 2>/dev/null")
                              .c_str()),
              0);
    EXPECT_EQ(fileText(third), folderLine(shared) + folderLine(shared)) << "a program and the one it starts";
    EXPECT_FALSE(std::filesystem::exists(mDefault)) << "a default folder made beside the held fallback";

    ASSERT_EQ(::pclose(first), 0);
    EXPECT_TRUE(std::filesystem::is_directory(shared)) << "gone while a program still uses it";
    ASSERT_EQ(::pclose(second), 0);
    EXPECT_FALSE(std::filesystem::exists(shared)) << "kept after its last program ended";
    const std::string after = mOut + "/after";
    ASSERT_EQ(
        std::system((as(mVictim, env, WORLD_PROBE_PATH) + " >" + after + " 2>" + after + ".err").c_str()), 0);
    EXPECT_EQ(fileText(after), folderLine(mDefault));
    EXPECT_EQ(fileText(after + ".err"), "");

    // A fallback its last program left behind (killed outright) is held by
    // no one: it does not take programs away from their default folder.
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    std::ofstream(shared + "/.programs").close();
    ASSERT_EQ(::chown(shared.c_str(), mVictim, mVictim), 0);
    ASSERT_EQ(::chown((shared + "/.programs").c_str(), mVictim, mVictim), 0);
    ASSERT_EQ(
        std::system((as(mVictim, env, WORLD_PROBE_PATH) + " >" + after + " 2>" + after + ".err").c_str()), 0);
    EXPECT_EQ(fileText(after), folderLine(mDefault));
    EXPECT_EQ(fileText(after + ".err"), "");
}

// Programs that start while the fallback's last program ends: each either
// joins the fallback before it goes, and then keeps it for as long as it
// runs, or finds it gone and takes the default folder; two that start
// together agree. None is left with a world removed under it, and the
// fallback never outlives its programs.
TEST_F(DefaultFolder, ProgramsStartingWhileTheLastHolderEndsNeverLoseTheirWorld) {
    const std::string home = makeHome();
    const std::string shared = home + "/.tavro-sim";
    const std::string env = "HOME=" + home;
    constexpr int KRounds = 10;
    int joined = 0;
    for (int round = 0; round < KRounds; ++round) {
        SCOPED_TRACE(round);
        // The victim falls back while the other user holds the default, which
        // is then removed.
        plant(Planted::OthersOpen);
        const std::string tag = mOut + "/r" + std::to_string(round);
        FILE* holder = startHolding(env, tag + "h");
        ASSERT_NE(holder, nullptr);
        ASSERT_EQ(fileText(tag + "h"), folderLine(shared)) << fileText(tag + "h.err");
        std::filesystem::remove_all(mDefault);
        // Two programs start as the holder ends: a little later each round,
        // so that rounds fall before, during and after their choice.
        std::vector<std::string> outs = {tag + "a", tag + "b"};
        std::vector<FILE*> starting;
        for (const std::string& out : outs) {
            const std::string command = as(mVictim, env, std::string(WORLD_PROBE_PATH) + " --hold") + " >" +
                                        out + " 2>" + out + ".err";
            starting.push_back(::popen(command.c_str(), "w"));
            ASSERT_NE(starting.back(), nullptr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10 * round));
        ASSERT_EQ(::pclose(holder), 0);
        std::vector<std::string> used;
        for (const std::string& out : outs) {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            while (fileText(out).find('\n') == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            std::istringstream line(fileText(out));
            std::string word, folder;
            line >> word >> folder;
            ASSERT_EQ(word, "folder") << fileText(out + ".err");
            EXPECT_TRUE(folder == shared || folder == mDefault) << folder;
            // Still there while its program runs.
            EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder << " removed under its program";
            joined += folder == shared;
            used.push_back(folder);
        }
        EXPECT_EQ(used[0], used[1]) << "two programs started together in two worlds";
        for (FILE* program : starting)
            ASSERT_EQ(::pclose(program), 0);
        EXPECT_FALSE(std::filesystem::exists(shared)) << "kept after its last program ended";
        std::filesystem::remove_all(mDefault);
    }
    std::printf("[figures] %d of %d programs joined the fallback before it went\n", joined, 2 * KRounds);
}

// Why a world named by TAVRO_SIM_DIR cannot be used, as a program of an
// ordinary user finds it (root reads and writes any folder): one sentence
// naming the folder, the variable and what is missing, or nothing for a
// folder that works. A folder that another account made (open to all, as
// /tmp is), or that others may write into, is refused too: they could
// plant what the programs act on. The user is a uid of no account, fresh
// per process.
enum class Named {
    OwnFolder,
    Missing,
    OwnMode,
    File,
    OthersFolder,
    OthersOpenFolder,
    InsideOthersFolder,
    NoParent
};

struct UnusableCase {
    const char* name;
    Named named;
    mode_t mode;         // of the folder made (OwnMode, OwnFolder, OthersOpenFolder)
    const char* reason;  // after the subject ("{user}" the user's uid); null: usable
};

void PrintTo(const UnusableCase& c, std::ostream* os) {
    *os << c.name;
}

const UnusableCase KUnusableCases[] = {
    {"OwnPrivateFolder", Named::OwnFolder, 0700, nullptr},
    {"OwnFolderOthersMayRead", Named::OwnMode, 0755, nullptr},
    {"MadeWhenMissing", Named::Missing, 0, nullptr},
    {"OwnFolderOpenToAll", Named::OwnMode, 01777, " can be written by others (mode 1777)"},
    {"OwnFolderItsGroupMayWrite", Named::OwnMode, 0770, " can be written by others (mode 0770)"},
    {"AnotherAccountsFolderOpenToAll", Named::OthersOpenFolder, 01777,
     " belongs to uid 0, not to this user (uid {user})"},
    {"ModeNone", Named::OwnMode, 0000, " cannot be read: Permission denied"},
    {"ReadOnly", Named::OwnMode, 0500, " cannot be written: Permission denied"},
    {"CannotBeEntered", Named::OwnMode, 0600, " cannot be entered: Permission denied"},
    {"AFile", Named::File, 0, " is not a folder"},
    {"AnotherUsersFolder", Named::OthersFolder, 0, " belongs to uid 0, not to this user (uid {user})"},
    {"InsideAnotherUsersFolder", Named::InsideOthersFolder, 0, " cannot be reached: Permission denied"},
    {"NoParent", Named::NoParent, 0, " does not exist and cannot be made: No such file or directory"},
};

class UnusableWorld : public ::testing::TestWithParam<UnusableCase> {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
        mUser = 3000000000u + 2u * uid_t(::getpid());
        char dir[] = "/tmp/tavro-world-unusable-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        mOut = dir;
        ASSERT_EQ(::chmod(mOut.c_str(), 0755), 0);  // the user reaches what lies inside
    }
    void TearDown() override {
        std::error_code ignored;
        if (!mOut.empty()) std::filesystem::remove_all(mOut, ignored);
    }

    // The folder the case names, laid out as it asks.
    std::string lay(const UnusableCase& c) const {
        const std::string sim = mOut + "/sim";
        switch (c.named) {
            case Named::OwnFolder:
            case Named::OwnMode:
                EXPECT_EQ(::mkdir(sim.c_str(), 0700), 0);
                EXPECT_EQ(::chown(sim.c_str(), mUser, mUser), 0);
                EXPECT_EQ(::chmod(sim.c_str(), c.mode), 0);
                return sim;
            case Named::Missing: {
                const std::string own = mOut + "/own";
                EXPECT_EQ(::mkdir(own.c_str(), 0700), 0);
                EXPECT_EQ(::chown(own.c_str(), mUser, mUser), 0);
                return own + "/sim";
            }
            case Named::File:
                std::ofstream(sim) << "{}";
                EXPECT_EQ(::chown(sim.c_str(), mUser, mUser), 0);
                return sim;
            case Named::OthersFolder:
                EXPECT_EQ(::mkdir(sim.c_str(), 0700), 0);
                return sim;
            case Named::OthersOpenFolder:
                EXPECT_EQ(::mkdir(sim.c_str(), 0700), 0);
                EXPECT_EQ(::chmod(sim.c_str(), c.mode), 0);
                return sim;
            case Named::InsideOthersFolder: {
                const std::string closed = mOut + "/closed";
                EXPECT_EQ(::mkdir(closed.c_str(), 0700), 0);
                EXPECT_EQ(::mkdir((closed + "/sim").c_str(), 0777), 0);
                return closed + "/sim";
            }
            case Named::NoParent:
                return mOut + "/gone/sim";
        }
        return sim;
    }

    // What the user's program says of the world dir names.
    std::string reasonFor(const std::string& dir) const {
        const std::string command = "setpriv --reuid=" + std::to_string(mUser) +
                                    " --regid=" + std::to_string(mUser) +
                                    " --clear-groups env -i PATH=/usr/bin:/bin " + KFolderVariable + "=" +
                                    dir + " " + WORLD_PROBE_PATH + " --reason";
        FILE* probe = ::popen(command.c_str(), "r");
        if (!probe) return "(no probe)";
        std::string out;
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, probe))
            out += buffer;
        const int status = ::pclose(probe);
        if (status != 0) return "(probe status " + std::to_string(status) + ") " + out;
        return out;
    }

    uid_t mUser = 0;
    std::string mOut;
};

TEST_P(UnusableWorld, NamesTheFolderTheVariableAndWhatIsMissing) {
    const UnusableCase& c = GetParam();
    const std::string dir = lay(c);
    const std::string said = reasonFor(dir);
    if (!c.reason) {
        EXPECT_EQ(said, "reason \n");
        EXPECT_TRUE(std::filesystem::is_directory(dir));
        return;
    }
    std::string reason = c.reason;
    if (const size_t at = reason.find("{user}"); at != std::string::npos)
        reason.replace(at, 6, std::to_string(mUser));
    EXPECT_EQ(said, "reason the simulated world \"" + dir + "\" named by TAVRO_SIM_DIR" + reason + "\n");
}

INSTANTIATE_TEST_SUITE_P(Folders, UnusableWorld, ::testing::ValuesIn(KUnusableCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::world
