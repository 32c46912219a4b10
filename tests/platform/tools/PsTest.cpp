// The ps stand-in in the two forms the diagnostic report runs, the process
// selection of -x and -A, and the messages of a bad option or keyword.
#include "tests/platform/tools/ToolRun.h"

#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <sys/wait.h>

namespace Tavro::testing {
namespace {

// Splits a tool's output into lines for checks of ps against the machine's real process table,
// with no simulated world. Tests that need a known row start a sleeper, find its line by pid and
// match it against a pattern, so other processes may come and go. Such a sleeper is a child of the
// test and has to be killed and reaped at the end.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line of pid in a listing whose first column is the pid; empty when none.
std::string lineOf(const std::string& text, pid_t pid) {
    // Only blanks may come before the pid and a blank must follow it, so 12 matches neither 123
    // nor 312.
    const std::regex head("^ *" + std::to_string(pid) + " .*");
    for (const std::string& line : linesOf(text))
        if (std::regex_match(line, head)) return line;
    return {};
}

TEST(Ps, ReportFormsListEveryProcessWithItsColumns) {
    const pid_t sleeper = startSleeper();
    const ToolResult all = runTool({toolBin("ps"), "-axo", "pid,ppid,user,lstart,etime,%cpu,%mem,rss,comm"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(all.err, "");
    const std::vector<std::string> lines = linesOf(all.out);
    // The header and at least two processes, as the test and its sleeper are both running.
    ASSERT_GT(lines.size(), 2u);
    EXPECT_TRUE(
        std::regex_match(lines[0], std::regex(" *PID +PPID USER +STARTED +ELAPSED +%CPU +%MEM +RSS COMM")))
        << lines[0];
    // The sleeper: its parent, a start like "Thu Dec 17 06:05:18 2026", and its path.
    const std::string line = lineOf(all.out, sleeper);
    // A sleeper missing from the list gives an empty line, which fails the match. The day is
    // padded with a blank, as in " 5", and the elapsed time is plain mm:ss because the process has
    // just started.
    EXPECT_TRUE(
        std::regex_match(line, std::regex(" *" + std::to_string(sleeper) + " +" + std::to_string(::getpid()) +
                                          " \\S+ +\\w{3} \\w{3} [ \\d]\\d \\d\\d:\\d\\d:\\d\\d \\d{4} +"
                                          "\\d\\d:\\d\\d +\\d+\\.\\d +\\d+\\.\\d +\\d+ /(usr/)?bin/sleep")))
        << line;

    const ToolResult busiest = runTool({toolBin("ps"), "-Arco", "pid,%cpu,%mem,rss,etime,comm"});
    ASSERT_EQ(busiest.exitCode, 0) << busiest.err;
    const std::vector<std::string> rows = linesOf(busiest.out);
    ASSERT_GT(rows.size(), 2u);
    EXPECT_TRUE(std::regex_match(rows[0], std::regex(" *PID +%CPU +%MEM +RSS +ELAPSED COMM"))) << rows[0];
    // With c in the options the command is the bare name, where the first form gave the full path.
    EXPECT_TRUE(std::regex_match(lineOf(busiest.out, sleeper), std::regex(".* sleep"))) << busiest.out;
    // Above any real percentage, so the first row passes; after that each row's %CPU may equal the
    // one before but not exceed it.
    double previous = 1e9;
    for (size_t i = 1; i < rows.size(); ++i) {
        std::smatch m;
        // Group 1 is %CPU. The elapsed time also admits days, as in 1-02:03:04, since old
        // processes are listed too, and [^/] rejects a command shown with its path.
        ASSERT_TRUE(std::regex_match(rows[i], m,
                                     std::regex(" *\\d+ +(\\d+\\.\\d) +\\d+\\.\\d +\\d+ +[\\d:-]+ [^/].*")))
            << rows[i];
        EXPECT_LE(std::stod(m[1]), previous) << rows[i];
        previous = std::stod(m[1]);
    }
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST(Ps, ProcessesWithoutATerminalOnlyWithX) {
    const pid_t sleeper = startSleeper();  // inherits no terminal under the test runner, or ours
    const ToolResult own = runTool({toolBin("ps"), "-o", "pid,tt"});
    const ToolResult withX = runTool({toolBin("ps"), "-x", "-o", "pid,tt"});
    ASSERT_EQ(own.exitCode, 0);
    ASSERT_EQ(withX.exitCode, 0);
    // "PID TT" is 6 characters long, so finding it at size - 6 means the header ends there with no
    // blanks after it.
    EXPECT_EQ(linesOf(own.out)[0].find("PID TT"), linesOf(own.out)[0].size() - 6) << own.out;
    const std::string line = lineOf(withX.out, sleeper);
    ASSERT_FALSE(line.empty()) << withX.out;
    const bool noTerminal = line.ends_with(" ??");
    EXPECT_EQ(lineOf(own.out, sleeper).empty(), noTerminal) << own.out;
    ::kill(sleeper, SIGKILL);
    ::waitpid(sleeper, nullptr, 0);
}

TEST(Ps, BadOptionOrKeywordIsRefused) {
    const ToolResult option = runTool({toolBin("ps"), "-axZ"});
    EXPECT_EQ(option.exitCode, 1);
    EXPECT_EQ(option.out, "");
    // rfind with position 0 tests for a prefix, which leaves the rest of the usage text open.
    EXPECT_EQ(option.err.rfind("ps: illegal option -- Z\nusage: ps ", 0), 0u) << option.err;
    const ToolResult keyword = runTool({toolBin("ps"), "-Ao", "pid,bogus"});
    EXPECT_EQ(keyword.exitCode, 1);
    EXPECT_EQ(keyword.err, "ps: bogus: keyword not found\n");
    // Here o is the last argument, so no column list is left for it to take.
    const ToolResult missing = runTool({toolBin("ps"), "-Ao"});
    EXPECT_EQ(missing.exitCode, 1);
    EXPECT_EQ(missing.err.rfind("ps: option requires an argument -- o\n", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace Tavro::testing
