// The tablet-client command's typing and clicks, run as a person runs it,
// through the engine mirroring an Xvfb at the engine's own size (as a plain
// RFB server, whose byte order the command takes from ServerInit), into an
// xterm that runs cat: the typed line reaches cat whole, shifted characters
// and all, and a double click on a word of it selects that word (X's primary
// selection). Text beyond the keymap (Cyrillic, CJK, accented Latin), typed
// as fast as the command sends it, reaches cat exact, also a thousand mixed
// characters and also from an engine started after another one typed.
#include "tests/e2e/InputEngineFixture.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr int KColumns = 80, KRows = 10;
constexpr int KInternalBorder = 2;  // xterm's default, in pixels
constexpr const char* KLine = "Tablet typed: Hello, World 123!";
constexpr int KHelloColumn = 16;  // a column inside "Hello"
// A line typed by the command arriving whole: the engine may take its time
// to type characters that have no key of their own on a busy machine.
constexpr int KLineMs = 60'000;

// Natural text in several scripts: each line has more distinct characters
// without a key than the X server has spare keycodes.
const char* const KCyrillic = "Съешь же ещё этих мягких французских булок, да выпей чаю. ЁЖИК В ТУМАНЕ";
const char* const KCjk = "日本語の文章を速く入力しても、正しく届きます。我们的平板电脑可以快速输入汉字。";
const char* const KAccented =
    "Ça va? Élève naïve, crème brûlée à Zürich; Ångström, señor, œuvre, ÆØÅ æøå ß ÿ";

// About 90 bytes of text from byte from on, cut between characters.
std::string textFrom(const std::string& text, size_t from) {
    const auto inside = [&](size_t at) {
        return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
    };
    while (from > 0 && inside(from))
        --from;
    size_t end = std::min(text.size(), from + 90);
    while (end > from && inside(end))
        --end;
    return from < text.size() ? text.substr(from, end - from) : std::string();
}

// Where got first differs from want, with some text of each from a little
// before (printed as text: the test framework would print it as escapes).
std::string whereDiffers(const std::string& got, const std::string& want) {
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    if (at == got.size() && at == want.size()) return "the same";
    const size_t from = at > 30 ? at - 30 : 0;
    return "first differs at byte " + std::to_string(at) + " of " + std::to_string(want.size()) +
           ":\n  got  \"" + textFrom(got, from) + "\"\n  want \"" + textFrom(want, from) + "\"";
}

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

    // An xterm in a UTF-8 locale at the screen's top left corner, running
    // cat into the file given; its window, once it is on the screen.
    std::string startXterm(const std::string& typed) {
        startChild({"/usr/bin/env", "LC_ALL=C.UTF-8", toolPath("xterm"), "-geometry",
                    std::to_string(KColumns) + "x" + std::to_string(KRows) + "+0+0", "-e", "sh", "-c",
                    "cat > '" + typed + "'"},
                   "xterm.log");
        std::string window;
        EXPECT_EQ(runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, &window,
                        KStartMs),
                  0);
        return window.substr(0, window.find('\n'));
    }

    // Types text and Return with the command (after the clicks given), which
    // stays connected until the file holds want or KLineMs has passed; what
    // the file holds then.
    std::string typeUntil(const std::vector<std::string>& clicks, const std::string& text,
                          const std::string& file, const std::string& want) {
        std::vector<std::string> argv{TAVRO_TABLET_CLIENT_PATH};
        argv.insert(argv.end(), clicks.begin(), clicks.end());
        argv.insert(argv.end(), {"--type", text + "\n", "--seconds", std::to_string(KLineMs / 1000 + 10),
                                 "127.0.0.1:" + std::to_string(mPort)});
        ChildProcess* client = startChild(argv, "client" + std::to_string(mChildren.size()) + ".log");
        std::string got;
        pollUntil(
            [&] {
                std::ifstream in(file);
                got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
                return got.size() >= want.size() || !client->running();
            },
            KLineMs);
        EXPECT_TRUE(client->running()) << "the command ended early:\n" << client->log();
        client->terminate();
        return got;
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

// Each line, typed at the command's full speed, reaches cat exact: the
// characters take the spare keycodes in turn, and a keycode is bound to
// another character only once the xterm has read its last key.
TEST_F(TabletClientX, NonLatinLinesArriveExact) {
    TAVRO_REQUIRE_TOOLS("xterm", "xdotool");
    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", std::to_string(KInputWidth), std::to_string(KInputHeight)}));
    const std::string typed = file("typed.txt");
    const std::string window = startXterm(typed);
    ASSERT_FALSE(window.empty());
    const Cell home = cellCentre(window, 1, 1);
    std::vector<std::string> clicks{"--click", std::to_string(home.x) + "," + std::to_string(home.y)};
    std::string want;
    for (const char* line : {KCyrillic, KCjk, KAccented}) {
        want += std::string(line) + "\n";
        const std::string got = typeUntil(clicks, line, typed, want);
        EXPECT_TRUE(got == want) << whereDiffers(got, want) << "\nserver:\n" << serverTail();
        clicks.clear();
    }
}

// A thousand characters of every kind in one line: Cyrillic, CJK and
// accented Latin in both cases between plain ASCII, spaces and
// punctuation (shifted and not).
TEST_F(TabletClientX, AThousandMixedCharactersArriveExact) {
    TAVRO_REQUIRE_TOOLS("xterm", "xdotool");
    const std::u32string pieces[] = {
        U"Привет, мир! ",
        U"The quick brown fox jumps over the lazy dog; ",
        U"日本語の文章を速く入力しても正しく届きます。",
        U"Ça va? Élève naïve à Zürich: ",
        U"ШИРОКАЯ ЭЛЕКТРИФИКАЦИЯ южных губерний ",
        U"(0123456789) [x] {y} <z> @#$%^&*_+-=~|/\\'\" ",
        U"東京都は晴れ、気温は二十度です。",
        U"ÆØÅ æøå ß ÿ Ñandú OVER señor; ",
        U"我们的平板电脑可以快速输入汉字。",
        U"съешь же ещё этих мягких булок, да выпей чаю. ",
    };
    std::u32string text;
    for (size_t i = 0; text.size() < 1000; ++i)
        text += pieces[i % std::size(pieces)];
    text.resize(1000);
    while (text.back() == U' ')
        text.back() = U'.';
    std::string line;
    for (const char32_t c : text) {
        if (c < 0x80) {
            line += char(c);
        } else if (c < 0x800) {
            line += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
        } else {
            line += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        }
    }
    ASSERT_LT(line.size(), 4095u) << "the terminal's line limit";

    ASSERT_NO_FATAL_FAILURE(startEngine({"-R", std::to_string(KInputWidth), std::to_string(KInputHeight)}));
    const std::string typed = file("typed.txt");
    const std::string window = startXterm(typed);
    ASSERT_FALSE(window.empty());
    const Cell home = cellCentre(window, 1, 1);
    const std::string want = line + "\n";
    const std::string got =
        typeUntil({"--click", std::to_string(home.x) + "," + std::to_string(home.y)}, line, typed, want);
    EXPECT_TRUE(got == want) << whereDiffers(got, want) << "\nserver:\n" << serverTail();
}

// The keycodes an engine bound stay bound on the X server after it ends; the
// next engine takes them back as spare keycodes (the server has few).
TEST_F(TabletClientX, AnEngineStartedAfterAnotherTypesTheSame) {
    TAVRO_REQUIRE_TOOLS("xterm", "xdotool");
    const std::string typed = file("typed.txt");
    std::string want;
    for (int engine = 0; engine < 2; ++engine) {
        ASSERT_NO_FATAL_FAILURE(
            startEngine({"-R", std::to_string(KInputWidth), std::to_string(KInputHeight)}));
        std::vector<std::string> clicks;
        if (engine == 0) {
            const std::string window = startXterm(typed);
            ASSERT_FALSE(window.empty());
            const Cell home = cellCentre(window, 1, 1);
            clicks = {"--click", std::to_string(home.x) + "," + std::to_string(home.y)};
        }
        want += std::string(KCyrillic) + "\n";
        const std::string got = typeUntil(clicks, KCyrillic, typed, want);
        EXPECT_TRUE(got == want) << "engine " << engine << ": " << whereDiffers(got, want) << "\nserver:\n"
                                 << serverTail();
    }
}

}  // namespace
}  // namespace Tavro::E2e
