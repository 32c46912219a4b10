// The log limiter: lines of one shape print a few times per window, the rest
// are counted and reported when the window ends, and no source prints more
// than the total burst per window.
#include "shared/LogLimiter.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

struct Outcome {
    std::vector<std::string> printed;  // reports and admitted lines, in order
};

void write(LogLimiter& limiter, const std::string& line, int64_t nowMs, Outcome& out) {
    std::vector<std::string> reports;
    const bool print = limiter.admit(line, nowMs, reports);
    out.printed.insert(out.printed.end(), reports.begin(), reports.end());
    if (print) out.printed.push_back(line);
}

TEST(LogLimiter, ShapesIgnoreDigitRunsOnly) {
    EXPECT_EQ(LogLimiter::shapeOf("client 10.0.0.12 sent 4096 bytes"), "client #.#.#.# sent # bytes");
    EXPECT_NE(LogLimiter::shapeOf("lane 1 failed"), LogLimiter::shapeOf("lane 1 closed"));
    const std::string longLine(LogLimiter::KMaxShapeChars + 50, 'x');
    EXPECT_EQ(LogLimiter::shapeOf(longLine + "1"), LogLimiter::shapeOf(longLine + "2"));
}

TEST(LogLimiter, OneShapePrintsItsBurstThenReportsTheCountNextWindow) {
    LogLimiter limiter;
    Outcome out;
    for (int i = 0; i < 100; ++i)
        write(limiter, "refused kind " + std::to_string(i), 0, out);
    ASSERT_EQ(out.printed.size(), size_t(LogLimiter::KShapeBurst));
    EXPECT_EQ(out.printed.front(), "refused kind 0");

    // Still inside the window: counted. Past it: the count, then the line.
    write(limiter, "refused kind 100", LogLimiter::KWindowMs - 1, out);
    EXPECT_EQ(out.printed.size(), size_t(LogLimiter::KShapeBurst));
    write(limiter, "refused kind 101", LogLimiter::KWindowMs + 5, out);
    ASSERT_EQ(out.printed.size(), size_t(LogLimiter::KShapeBurst) + 2);
    EXPECT_EQ(out.printed[LogLimiter::KShapeBurst],
              "repeated " + std::to_string(101 - LogLimiter::KShapeBurst) + " times: refused kind 100");
    EXPECT_EQ(out.printed.back(), "refused kind 101");
}

TEST(LogLimiter, OtherShapesAreNotHeldBackByAFloodOfOne) {
    LogLimiter limiter;
    Outcome out;
    for (int i = 0; i < 50; ++i)
        write(limiter, "flood " + std::to_string(i), 10, out);
    write(limiter, "client disconnected", 10, out);
    EXPECT_EQ(out.printed.back(), "client disconnected");
}

TEST(LogLimiter, TotalBurstBoundsManyShapesAndIsCounted) {
    LogLimiter limiter;
    Outcome out;
    // Shapes that differ in letters, not digits: each one is new.
    auto shape = [](int i) {
        std::string name;
        for (int n = i; n > 0 || name.empty(); n /= 26)
            name += char('a' + n % 26);
        return "event " + name;
    };
    const int lines = LogLimiter::KTotalBurst + 30;
    for (int i = 0; i < lines; ++i)
        write(limiter, shape(i), 0, out);
    EXPECT_EQ(out.printed.size(), size_t(LogLimiter::KTotalBurst));
    write(limiter, "next window", LogLimiter::KWindowMs, out);
    // Remembered shapes that gave way report nothing (none of them repeated);
    // the total count is reported once.
    EXPECT_NE(std::find(out.printed.begin(), out.printed.end(), "30 more log lines held back"),
              out.printed.end());
    EXPECT_EQ(out.printed.back(), "next window");
}

TEST(LogLimiter, FlushReportsOpenCountsOnce) {
    LogLimiter limiter;
    Outcome out;
    for (int i = 0; i < 10; ++i)
        write(limiter, "stalled " + std::to_string(i), 0, out);
    std::vector<std::string> reports;
    limiter.flush(reports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], "repeated " + std::to_string(10 - LogLimiter::KShapeBurst) + " times: stalled 9");
    reports.clear();
    limiter.flush(reports);
    EXPECT_TRUE(reports.empty());
}

// A burst followed by silence: the count comes out once its window is over,
// without another line of the shape.
TEST(LogLimiter, HeldCountsAreReportedWhenTheirWindowIsOverWithoutANewLine) {
    LogLimiter limiter;
    std::vector<std::string> printed;
    auto print = [&](const std::string& line) { printed.push_back(line); };
    for (int i = 0; i < LogLimiter::KShapeBurst + 2; ++i)
        limiter.write("refused " + std::to_string(i), print);
    EXPECT_TRUE(limiter.holding());
    limiter.reportEnded(print);
    EXPECT_EQ(printed.size(), size_t(LogLimiter::KShapeBurst)) << "the window is not over yet";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(LogLimiter::KWindowMs * 3);
    while (limiter.holding() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        limiter.reportEnded(print);
    }
    EXPECT_FALSE(limiter.holding());
    EXPECT_EQ(printed.back(), "repeated 2 times: refused " + std::to_string(LogLimiter::KShapeBurst + 1));
}

TEST(LogLimiter, ForgottenShapeReportsItsCountWhenItGivesWay) {
    LogLimiter limiter;
    Outcome out;
    for (int i = 0; i < LogLimiter::KShapeBurst + 3; ++i)
        write(limiter, "first 1", 0, out);
    // New shapes over time push the first one out of the remembered set.
    for (size_t i = 0; i < LogLimiter::KMaxShapes; ++i) {
        std::string name;
        for (size_t n = i; n > 0 || name.empty(); n /= 26)
            name += char('a' + n % 26);
        write(limiter, "other " + name, int64_t(i) + 1, out);
    }
    EXPECT_NE(std::find(out.printed.begin(), out.printed.end(), "repeated 3 times: first 1"),
              out.printed.end());
}

}  // namespace
}  // namespace Tavro
