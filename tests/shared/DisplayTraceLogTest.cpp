// The display trace log. The writer is made once per process from HOME, so
// each case runs in a forked child that writes its lines and exits through
// the ordinary exit path; the parent then reads what reached the disk.
#include "shared/DisplayTraceLog.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> readLines(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, size_t bytes, char fill) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(bytes, fill);
}

class DisplayTraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavro-trace-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mHome = pattern;
        mFolder = mHome / "Library" / "Logs" / "Orvane Mirror";
        mLog = mFolder / "display-trace.log";
        mPrevious = mFolder / "display-trace.1.log";
        mStdout = mHome / "stdout.txt";
    }
    void TearDown() override { fs::remove_all(mHome); }

    // Runs body in a child whose HOME is home (unset when null) and whose
    // standard output goes to mStdout, then ends the child with exit(0).
    void inChild(const char* home, const std::function<void()>& body) {
        EXPECT_EXIT(
            {
                if (home)
                    setenv("HOME", home, 1);
                else
                    unsetenv("HOME");
                if (chdir(mHome.c_str()) != 0) std::_Exit(3);
                if (!std::freopen(mStdout.c_str(), "w", stdout)) std::_Exit(2);
                body();
                std::exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    // The lines of the previous log, then those of the log.
    std::vector<std::string> bothGenerations() const {
        std::vector<std::string> lines = readLines(mPrevious);
        const std::vector<std::string> current = readLines(mLog);
        lines.insert(lines.end(), current.begin(), current.end());
        return lines;
    }

    fs::path mHome, mFolder, mLog, mPrevious, mStdout;
};

// One writer's numbered lines of about a KiB, waiting for the file after
// every few: the log then grows by batches of at most KBatchBytes.
constexpr int KLinesPerBatch = 32;
constexpr size_t KLineBytes = 1000;
constexpr int64_t KBatchBytes = KLinesPerBatch * int64_t(KLineBytes + 1);

std::string numberedLine(const std::string& tag, int i) {
    std::string line = tag + " " + std::to_string(i) + " ";
    line.resize(KLineBytes, '.');
    return line;
}

void writeNumbered(const std::string& tag, int count) {
    for (int i = 0; i < count; ++i) {
        DisplayTraceLog::write(numberedLine(tag, i));
        if ((i + 1) % KLinesPerBatch == 0 && !DisplayTraceLog::drain(5000)) std::_Exit(4);
    }
}

// Each tag's lines, in order, as the two generations hold them; false (with
// *why) when a line is broken, missing, repeated or out of its order.
bool everyLineOnceInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& tags,
                          int count, std::string* why) {
    std::vector<int> next(tags.size(), 0);
    for (const std::string& line : lines) {
        size_t t = 0;
        while (t < tags.size() && line.rfind(tags[t] + " ", 0) != 0)
            ++t;
        if (t == tags.size() || line.size() != KLineBytes || line != numberedLine(tags[t], next[t])) {
            *why = "unexpected line: " + line.substr(0, 40);
            return false;
        }
        ++next[t];
    }
    for (size_t t = 0; t < tags.size(); ++t) {
        if (next[t] != count) {
            *why = tags[t] + ": " + std::to_string(next[t]) + " of " + std::to_string(count) + " lines";
            return false;
        }
    }
    return true;
}

TEST_F(DisplayTraceLogTest, LinesReachStandardOutputAndTheLogInOrder) {
    inChild(mHome.c_str(), [] {
        DisplayTraceLog::write("DISPLAY_TRACE:1|1|server|desired|origin=unknown,enabled=1");
        DisplayTraceLog::write("second");
        DisplayTraceLog::write("");
    });
    const std::vector<std::string> expected = {"DISPLAY_TRACE:1|1|server|desired|origin=unknown,enabled=1",
                                               "second", ""};
    EXPECT_EQ(readLines(mStdout), expected);
    EXPECT_EQ(readAll(mLog), "DISPLAY_TRACE:1|1|server|desired|origin=unknown,enabled=1\nsecond\n\n");
    struct stat info {};
    ASSERT_EQ(stat(mFolder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(mPrevious));
}

TEST_F(DisplayTraceLogTest, LaterProcessesAppend) {
    inChild(mHome.c_str(), [] { DisplayTraceLog::write("one"); });
    inChild(mHome.c_str(), [] { DisplayTraceLog::write("two"); });
    EXPECT_EQ(readAll(mLog), "one\ntwo\n");
}

enum class Rotation { None, AtOpen, AfterFirstLine };

struct RotateCase {
    const char* name;
    size_t existing;
    Rotation rotation;
};

class DisplayTraceLogRotation : public DisplayTraceLogTest,
                                public ::testing::WithParamInterface<RotateCase> {};

// A log past 4 MiB is moved aside when the process opens it; one of exactly
// 4 MiB is appended to, and moved aside as soon as a line takes it past.
TEST_P(DisplayTraceLogRotation, OnlyALogPastFourMiBIsMovedAside) {
    const RotateCase& c = GetParam();
    fs::create_directories(mFolder);
    writeFile(mLog, c.existing, 'x');
    writeFile(mPrevious, 10, 'p');  // an older generation
    inChild(mHome.c_str(), [] {
        DisplayTraceLog::write("fresh");
        DisplayTraceLog::write("again");
    });
    const std::string previous = readAll(mPrevious);
    const std::string log = readAll(mLog);
    switch (c.rotation) {
        case Rotation::None:
            EXPECT_EQ(previous, std::string(10, 'p'));
            EXPECT_EQ(log, std::string(c.existing, 'x') + "fresh\nagain\n");
            break;
        case Rotation::AtOpen:
            EXPECT_EQ(previous, std::string(c.existing, 'x'));
            EXPECT_EQ(log, "fresh\nagain\n");
            break;
        case Rotation::AfterFirstLine:
            ASSERT_GE(previous.size(), c.existing + 6);
            EXPECT_EQ(previous.substr(0, c.existing + 6), std::string(c.existing, 'x') + "fresh\n");
            EXPECT_EQ(previous + log, std::string(c.existing, 'x') + "fresh\nagain\n");
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisplayTraceLogRotation,
                         ::testing::Values(RotateCase{"Empty", 0, Rotation::None},
                                           RotateCase{"ExactlyFourMiB", 4194304, Rotation::AfterFirstLine},
                                           RotateCase{"OneBytePast", 4194305, Rotation::AtOpen}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process that writes past 4 MiB moves its log aside as it passes, once,
// and goes on in a new log: nothing is lost, and neither file grows past
// 4 MiB by more than one batch.
TEST_F(DisplayTraceLogTest, ALogPassingFourMiBWhileRunningIsMovedAside) {
    constexpr int KLines = 6000;  // about 6 MB
    fs::create_directories(mFolder);
    writeFile(mPrevious, 10, 'p');  // an older generation, replaced
    inChild(mHome.c_str(), [] {
        if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(2);
        writeNumbered("only", KLines);
    });
    ASSERT_TRUE(fs::exists(mPrevious));
    EXPECT_GT(int64_t(fs::file_size(mPrevious)), DisplayTraceLog::KRotateBytes);
    EXPECT_LE(int64_t(fs::file_size(mPrevious)), DisplayTraceLog::KRotateBytes + KBatchBytes);
    EXPECT_GT(fs::file_size(mLog), 0u);
    std::string why;
    EXPECT_TRUE(everyLineOnceInOrder(bothGenerations(), {"only"}, KLines, &why)) << why;
}

// The engine and the display helper write the log at once: the two move it
// aside once between them, and each goes on in the new log rather than in
// the one moved aside (which may take one more batch of each writer before
// the move and one of the other writer after it).
TEST_F(DisplayTraceLogTest, TwoWritersShareOneRotationAndFollowIt) {
    constexpr int KLines = 3500;  // about 3.5 MB each
    inChild(mHome.c_str(), [] {
        if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(2);
        const pid_t helper = ::fork();
        if (helper < 0) std::_Exit(5);
        writeNumbered(helper == 0 ? "helper" : "engine", KLines);
        if (helper == 0) std::exit(0);
        int status = 0;
        if (::waitpid(helper, &status, 0) != helper || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            std::_Exit(6);
    });
    ASSERT_TRUE(fs::exists(mPrevious));
    EXPECT_GT(int64_t(fs::file_size(mPrevious)), DisplayTraceLog::KRotateBytes);
    EXPECT_LE(int64_t(fs::file_size(mPrevious)), DisplayTraceLog::KRotateBytes + 3 * KBatchBytes);
    EXPECT_LE(int64_t(fs::file_size(mLog)), DisplayTraceLog::KRotateBytes);
    std::string why;
    EXPECT_TRUE(everyLineOnceInOrder(bothGenerations(), {"engine", "helper"}, KLines, &why)) << why;
}

TEST_F(DisplayTraceLogTest, WithoutHomeLinesGoToStandardOutputOnly) {
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        inChild(home, [] {
            DisplayTraceLog::write("a");
            DisplayTraceLog::write("b");
            EXPECT_TRUE(DisplayTraceLog::drain(0));
        });
        EXPECT_EQ(readLines(mStdout), (std::vector<std::string>{"a", "b"}));
        EXPECT_FALSE(fs::exists(mHome / "Library"));
        EXPECT_FALSE(fs::exists("Library"));
    }
}

TEST_F(DisplayTraceLogTest, AnUnopenableLogLeavesStandardOutputWorking) {
    fs::create_directories(mFolder.parent_path());
    writeFile(mFolder, 3, 'f');  // a file where the folder belongs
    inChild(mHome.c_str(), [] { DisplayTraceLog::write("still printed"); });
    EXPECT_EQ(readLines(mStdout), std::vector<std::string>{"still printed"});
    EXPECT_EQ(fs::file_size(mFolder), 3u);
}

TEST_F(DisplayTraceLogTest, ExitWaitsForQueuedLines) {
    constexpr int KLines = 20000;
    inChild(mHome.c_str(), [] {
        // Printing to nowhere lets the callers outrun the writer thread.
        if (!std::freopen("/dev/null", "w", stdout)) std::_Exit(2);
        for (int i = 0; i < KLines; ++i)
            DisplayTraceLog::write("line " + std::to_string(i) + std::string(200, '.'));
    });
    // About 4.2 MB: the log may have been moved aside on the way.
    const std::vector<std::string> lines = bothGenerations();
    ASSERT_EQ(lines.size(), size_t(KLines));
    EXPECT_EQ(lines.front(), "line 0" + std::string(200, '.'));
    EXPECT_EQ(lines.back(), "line " + std::to_string(KLines - 1) + std::string(200, '.'));
}

TEST_F(DisplayTraceLogTest, DrainReturnsOnceEveryLineIsInTheFile) {
    inChild(mHome.c_str(), [this] {
        for (int i = 0; i < 1000; ++i)
            DisplayTraceLog::write("x" + std::to_string(i));
        if (!DisplayTraceLog::drain(5000)) std::_Exit(4);
        // Read while the process still runs: nothing may be missing.
        if (readLines(mLog).size() != 1000) std::_Exit(5);
        std::_Exit(0);  // skip the exit handler: drain alone must have done it
    });
}

TEST_F(DisplayTraceLogTest, BurstFromSeveralThreadsKeepsEachLineWholeAndInCallerOrder) {
    constexpr int KThreads = 4;
    constexpr int KPerThread = 500;
    inChild(mHome.c_str(), [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < KThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < KPerThread; ++i) {
                    DisplayTraceLog::write("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                           std::string(40, char('a' + t)));
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    });
    for (const fs::path& path : {mLog, mStdout}) {
        const std::vector<std::string> lines = readLines(path);
        ASSERT_EQ(lines.size(), size_t(KThreads * KPerThread)) << path;
        int next[KThreads] = {};
        for (const std::string& line : lines) {
            int t = -1, i = -1;
            char tail[64] = {};
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %63s", &t, &i, tail), 3) << line;
            ASSERT_TRUE(t >= 0 && t < KThreads) << line;
            EXPECT_EQ(i, next[t]) << path << ": " << line;
            EXPECT_EQ(std::string(tail), std::string(40, char('a' + t))) << line;
            next[t] = i + 1;
        }
    }
}

}  // namespace
}  // namespace Tavro
