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

    fs::path mHome, mFolder, mLog, mPrevious, mStdout;
};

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

struct RotateCase {
    const char* name;
    size_t existing;
    bool rotates;
};

class DisplayTraceLogRotation : public DisplayTraceLogTest,
                                public ::testing::WithParamInterface<RotateCase> {};

TEST_P(DisplayTraceLogRotation, OnlyALogPastFourMiBIsMovedAside) {
    fs::create_directories(mFolder);
    writeFile(mLog, GetParam().existing, 'x');
    writeFile(mPrevious, 10, 'p');  // an older generation
    inChild(mHome.c_str(), [] {
        DisplayTraceLog::write("fresh");
        DisplayTraceLog::write("again");
    });
    if (GetParam().rotates) {
        EXPECT_EQ(fs::file_size(mPrevious), GetParam().existing);
        EXPECT_EQ(readAll(mLog), "fresh\nagain\n");
    } else {
        EXPECT_EQ(readAll(mPrevious), std::string(10, 'p'));
        const std::string log = readAll(mLog);
        EXPECT_EQ(log.size(), GetParam().existing + 12);
        EXPECT_EQ(log.substr(GetParam().existing), "fresh\nagain\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisplayTraceLogRotation,
                         ::testing::Values(RotateCase{"Empty", 0, false},
                                           RotateCase{"ExactlyFourMiB", 4194304, false},
                                           RotateCase{"OneBytePast", 4194305, true}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    const std::vector<std::string> lines = readLines(mLog);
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
