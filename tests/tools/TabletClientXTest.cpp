// The tablet-client command's typing and clicks, run as a person runs it,
// through the engine mirroring an Xvfb at the engine's own size (as a plain
// RFB server, whose byte order the command takes from ServerInit), into an
// xterm that runs cat: the typed line reaches cat whole, shifted characters
// and all, and a double click on a word of it selects that word (X's primary
// selection).
#include "tests/e2e/InputEngineFixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr int KColumns = 80, KRows = 10;
constexpr int KInternalBorder = 2;  // xterm's default, in pixels
constexpr const char* KLine = "Tablet typed: Hello, World 123!";
constexpr int KHelloColumn = 16;  // a column inside "Hello"

class TabletClientX : public InputEngine {
protected:
    // Runs the command with the arguments and the engine's address; its log.
    std::string runClient(const std::vector<std::string>& args) {
        std::vector<std::string> argv{TAVRO_TABLET_CLIENT_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("127.0.0.1:" + std::to_string(mPort));
        ChildProcess* client = startChild(argv, "client" + std::to_string(mChildren.size()) + ".log");
        int status = -1;
        EXPECT_TRUE(client->waitExit(KStartMs, &status)) << client->log();
        EXPECT_EQ(status, 0) << client->log() << "\nserver:\n" << serverTail();
        return client->log();
    }

    // The centre of a character cell of the xterm, in screen pixels.
    struct Cell {
        int x = 0, y = 0;
    };
    Cell cellCentre(const std::string& window, int column, int row) {
        std::string geometry;
        EXPECT_EQ(runOn("", {"xdotool", "getwindowgeometry", "--shell", window}, &geometry), 0);
        int x = 0, y = 0, width = 0, height = 0;
        std::istringstream lines(geometry);
        for (std::string line; std::getline(lines, line);) {
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const int value = std::atoi(line.c_str() + eq + 1);
            const std::string key = line.substr(0, eq);
            if (key == "X") x = value;
            if (key == "Y") y = value;
            if (key == "WIDTH") width = value;
            if (key == "HEIGHT") height = value;
        }
        const int cellW = (width - 2 * KInternalBorder) / KColumns;
        const int cellH = (height - 2 * KInternalBorder) / KRows;
        return {x + KInternalBorder + column * cellW + cellW / 2,
                y + KInternalBorder + row * cellH + cellH / 2};
    }
};

TEST_F(TabletClientX, TypingAndClicksReachAnXterm) {
    TAVRO_REQUIRE_TOOLS("xterm", "xdotool", "xclip");
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", std::to_string(KInputWidth), std::to_string(KInputHeight)}));
    const std::string typed = file("typed.txt");
    startChild(
        {toolPath("xterm"), "-geometry", std::to_string(KColumns) + "x" + std::to_string(KRows) + "+0+0",
         "-e", "sh", "-c", "cat > '" + typed + "'"},
        "xterm.log");
    std::string window;
    ASSERT_EQ(
        runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, &window, KStartMs),
        0);
    window = window.substr(0, window.find('\n'));

    // A click puts the pointer, and with no window manager the keyboard's
    // focus, on the xterm; the line goes to cat once Return is typed.
    const Cell home = cellCentre(window, 1, 1);
    runClient({"--click", std::to_string(home.x) + "," + std::to_string(home.y), "--type",
               std::string(KLine) + "\n"});
    std::string got;
    EXPECT_TRUE(pollUntil(
        [&] {
            std::ifstream in(typed);
            got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            return got == std::string(KLine) + "\n";
        },
        KArriveMs))
        << "cat got \"" << got << "\"\nserver:\n"
        << serverTail();

    // Two clicks on "Hello" of the echoed line: a double click selects it.
    const Cell hello = cellCentre(window, KHelloColumn, 0);
    const std::string at = std::to_string(hello.x) + "," + std::to_string(hello.y);
    runClient({"--click", at, "--click", at});
    std::string selected;
    EXPECT_TRUE(pollUntil(
        [&] {
            selected.clear();
            return runOn("", {"xclip", "-o", "-selection", "primary"}, &selected, 3000) == 0 &&
                   selected == "Hello";
        },
        KArriveMs))
        << "the primary selection holds \"" << selected << "\"\nserver:\n"
        << serverTail();
}

}  // namespace
}  // namespace Tavro::E2e
