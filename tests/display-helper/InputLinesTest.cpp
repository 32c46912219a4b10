// Command lines cut from standard-input reads (split reads, carriage
// returns, the length cap) and the pid file's safety rules (links, named
// pipes).
#include "display-helper/InputLines.h"
#include "tests/platform/OwnWorld.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro {
namespace {

// Bytes after the last line feed stay inside in until a later call completes them, so calls that
// form one stream must share the same InputLines.
std::vector<std::string> feed(InputLines& in, const std::string& bytes) {
    return in.take(bytes.data(), bytes.size());
}

TEST(InputLinesCut, SplitReadsCarriageReturnsAndBlankLines) {
    InputLines in;
    EXPECT_TRUE(feed(in, "sta").empty());
    // The first line is joined from two reads, "sta" and "tus", then loses its trailing space, tab
    // and carriage return. The empty line and the line of spaces give no entry, and "state 1"
    // waits for its line feed.
    EXPECT_EQ(feed(in, "tus \t\r\n\n  \nexit\r\nstate 1"), (std::vector<std::string>{"status", "exit"}));
    // The held "state 1" and this read are joined as they are: the leading space survives because
    // blanks are cut from finished lines, not from each read.
    EXPECT_EQ(feed(in, " 800 600 1 1\n"), std::vector<std::string>{"state 1 800 600 1 1"});
    // The line is 606 bytes, so the first 512 finish nothing and the last 94 with the line feed
    // give it whole.
    const std::string longLine = "state " + std::string(600, '1');  // longer than one 512-byte read
    EXPECT_EQ(feed(in, longLine.substr(0, 512)).size(), 0u);
    EXPECT_EQ(feed(in, longLine.substr(512) + "\n"), std::vector<std::string>{longLine});
}

TEST(InputLinesCut, OverlongLineKeepsItsFirst64KiB) {
    InputLines in;
    const std::string chunk(10000, 'a');
    for (int i = 0; i < 10; ++i)  // 100,000 bytes without a line feed
        EXPECT_TRUE(feed(in, chunk).empty());
    // The seventh chunk already passes the cap (70,000 bytes against 65,536), so "tail" adds
    // nothing to the kept line. Its line feed still ends that line, which is handed out cut short,
    // not dropped.
    const std::vector<std::string> lines = feed(in, "tail\nstatus\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size(), KMaxCommandLine);
    EXPECT_EQ(lines[1], "status");  // the next line is whole again
}

// Gives the pid file a folder of the test's own. dir must be declared before path, whose initial
// value is built from it. read gives an empty string for a file that cannot be opened.
class PidFile : public ::testing::Test {
protected:
    tavro_test::OwnWorld dir{"pidfile"};
    std::string path = dir.path() + "/TavroRes.pid";
    std::string read(const std::string& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(PidFile, WritesReplacesAndRemovesOnlyItsOwn) {
    { std::ofstream(path) << "123456789 and more text"; }
    // The old text is longer than the new, so the exact match below also proves that nothing of it
    // is left behind the number.
    ASSERT_TRUE(writePidFile(path, 4321));
    EXPECT_EQ(read(path), "4321\n");
    removePidFileIfOurs(path, 999);  // names another process: stays
    EXPECT_TRUE(std::filesystem::exists(path));
    removePidFileIfOurs(path, 4321);
    EXPECT_FALSE(std::filesystem::exists(path));
    { std::ofstream(path) << "not a number"; }
    // A file holding no number names no other process, so it is removed as well, unlike the one
    // that named 4321 when 999 asked.
    removePidFileIfOurs(path, 4321);
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PidFile, NeverFollowsALinkOrTruncatesAnotherFile) {
    const std::string victim = dir.path() + "/victim";
    { std::ofstream(victim) << "precious"; }
    std::filesystem::create_symlink(victim, path);
    std::string why;
    EXPECT_FALSE(writePidFile(path, 4321, &why));
    EXPECT_EQ(why, "a symbolic link, not a regular file of ours");
    EXPECT_EQ(read(victim), "precious");
    removePidFileIfOurs(path, 4321);
    EXPECT_TRUE(std::filesystem::exists(victim));

    // Here the path is not refused for what it is: opening it fails, and why carries the system's
    // own error text, replacing the earlier reason.
    EXPECT_FALSE(writePidFile(dir.path() + "/missing/TavroRes.pid", 1, &why));
    EXPECT_EQ(why, "No such file or directory");
}

// A named pipe at the path, with or without a reader at its other end: never
// waited on, never written, never removed.
TEST_F(PidFile, NamedPipeIsRefusedAtOnceAndLeftAlone) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (const bool reader : {false, true}) {
        // The two rounds differ in what the system does: opening a pipe for writing waits, or
        // fails if non-blocking, while nobody reads, but succeeds at once with a reader. The
        // refusal must hold in both. O_NONBLOCK lets this end open without a writer.
        const int other = reader ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        std::string why;
        // Runs on another thread so that a call stuck in opening the pipe can be noticed instead
        // of hanging the test program.
        auto attempt = std::async(std::launch::async, [&] {
            const bool written = writePidFile(path, 4321, &why);
            removePidFileIfOurs(path, 4321);
            return written;
        });
        // A plain test failure would not get out of here: the future of std::async waits in its
        // destructor for the stuck call. Leaving the process at once skips that wait.
        if (attempt.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            std::fprintf(stderr, "the pid file is stuck on the named pipe\n");
            std::_Exit(1);
        }
        EXPECT_FALSE(attempt.get()) << reader;
        EXPECT_EQ(why, "not a regular file of ours") << reader;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << reader;
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        if (other >= 0) {
            char byte;
            // Zero means end of file: no bytes are waiting and no writer is left. A writer still
            // holding the pipe open would give -1 here.
            EXPECT_EQ(::read(other, &byte, 1), 0) << "nothing was written into the pipe";
            ::close(other);
        }
    }
}

}  // namespace
}  // namespace Tavro
