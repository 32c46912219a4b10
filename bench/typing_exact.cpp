// bench_typing_exact: how many non-Latin characters a second reach an X
// client exact when typed through TavroServer, which types each character
// without a key of its own through a spare keycode bound for it.
//
// TavroServer mirrors an Xvfb on which an xterm (UTF-8) runs `cat > file`.
// Each run types one line and Return into the xterm and waits until cat has
// written the line (or 3 s pass without it): the line's characters divided by
// the time from the first key sent to the line in the file, and whether the
// line arrived exact (else how many characters stood where they should and
// where it first differs). A line that has not come within a minute counts
// as lost.
//
// Two ways of typing:
// - "tablet": tablet-client --type, every key as fast as the link takes it,
//   as the tablet types; the clock starts when the client is connected.
// - "gap G": vnc_probe (libvncclient), each key's press and release G ms
//   after the one before, as a viewer typed by a person sends them; the
//   clock starts at the first key's stamp. At most 250 characters a line.
//
// Two lines: "words", Russian and Japanese words with spaces between them;
// "distinct", a walk over 66 Cyrillic and 64 CJK characters chosen so that
// nearly every character is another one than the last few dozen.
//
// --server PATH runs another TavroServer build (main before a change, say)
// instead of this build's.
//
// Usage: bench_typing_exact [--chars N (default 200)] [--runs R (default 3)]
//                           [--gaps 0,2,5,12] [--server PATH]
// Not run by ctest.

#include "tests/e2e/BenchFigures.h"
#include "tests/e2e/PeerProcess.h"
#include "tests/e2e/XDesktop.h"
#include "tests/platform/capture/XTestTools.h"
#include "tests/support/FreePort.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro::E2e {
namespace {

constexpr char KTag[] = "[typing_exact]";
constexpr int32_t KWidth = 1584, KHeight = 1184;
constexpr int KStartMs = 15'000;
constexpr int KLineMs = 60'000;            // a line not written by then is lost
constexpr int KMaxPacedChars = 250;        // vnc_probe's actions, less the click and Return
constexpr const char* KClickAt = "20,20";  // inside the xterm at +0+0
constexpr const char* KVncProbe = TAVRO_VNC_PROBE_BIN;

struct Options {
    int chars = 200;
    int runs = 3;
    std::vector<int> gaps = {0, 2, 5, 12};
    std::string server = TAVRO_SERVER_BIN;
};

int64_t nowNs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool pollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::u32string decode(const std::string& text) {
    std::u32string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i++]);
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        char32_t code = extra == 3 ? c & 0x07 : extra == 2 ? c & 0x0F : extra == 1 ? c & 0x1F : c;
        for (; extra > 0 && i < text.size(); --extra, ++i)
            code = code << 6 | (static_cast<unsigned char>(text[i]) & 0x3F);
        out += code;
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Russian and Japanese words, with spaces, to count characters long.
std::u32string wordsLine(int count) {
    const std::u32string words = decode(
        "Съешь же ещё этих мягких французских булок да выпей чаю 今日は天気が良いので公園を散歩しました "
        "Широкая электрификация южных губерний даст мощный толчок подъёму сельского хозяйства "
        "日本語の文章を速く入力しても正しく届きます ");
    std::u32string out;
    while (out.size() < size_t(count))
        out += words;
    out.resize(size_t(count));
    if (out.back() == U' ') out.back() = U'ё';
    return out;
}

// A walk over 130 characters, each step 37 places on: the same character
// comes back only after 130 others.
std::u32string distinctLine(int count) {
    std::u32string alphabet;
    for (char32_t c = 0x410; c < 0x450; ++c)
        alphabet += c;  // А..я
    alphabet += U"Ёё";
    for (char32_t c = 0x5C71; c < 0x5CB1; ++c)
        alphabet += c;  // 64 CJK ideographs
    std::u32string out;
    for (int i = 0; i < count; ++i)
        out += alphabet[size_t(i) * 37 % alphabet.size()];
    return out;
}

uint32_t keysymOf(char32_t c) {
    return c > 0xFF ? 0x01000000u | uint32_t(c) : uint32_t(c);
}

struct Run {
    bool arrived = false;  // a whole line came
    bool exact = false;
    size_t rightPlaces = 0;  // characters equal to the typed one at their place
    double seconds = 0;
    std::string difference;  // where the line first differs, when it does
};

// One xterm running cat into a file of its own, for the life of the object.
class Xterm {
public:
    explicit Xterm(const std::string& dir) : mFile(dir + "/typed.txt") {
        std::string error;
        mOk = mProcess.start({"/usr/bin/env", "LC_ALL=C.UTF-8", toolPath("xterm"), "-geometry", "80x10+0+0",
                              "-e", "sh", "-c", "cat > '" + mFile + "'"},
                             dir + "/xterm.log", &error) &&
              runOn("", {"xdotool", "search", "--sync", "--onlyvisible", "--class", "xterm"}, nullptr,
                    KStartMs) == 0;
    }
    bool ok() const { return mOk; }
    std::string text() const {
        std::ifstream in(mFile);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

private:
    std::string mFile;
    ChildProcess mProcess;
    bool mOk = false;
};

// Waits for the line after offset bytes of the xterm's file (cat writes it
// when Return arrives) and judges it against the typed line.
Run judge(const Xterm& xterm, size_t offset, const std::u32string& typed, int64_t startNs) {
    Run run;
    std::string got;
    int64_t endNs = nowNs();
    pollUntil(
        [&] {
            got = xterm.text();
            got = got.size() > offset ? got.substr(offset) : std::string();
            endNs = nowNs();
            return got.find('\n') != std::string::npos;
        },
        KLineMs);
    const size_t end = got.find('\n');
    run.arrived = end != std::string::npos;
    const std::u32string line = decode(got.substr(0, end));
    run.exact = run.arrived && line == typed;
    size_t first = std::min(line.size(), typed.size());
    for (size_t i = 0; i < std::min(line.size(), typed.size()); ++i) {
        run.rightPlaces += line[i] == typed[i];
        if (line[i] != typed[i]) first = std::min(first, i);
    }
    if (!run.exact) {
        const size_t from = first > 10 ? first - 10 : 0;
        run.difference = "at " + std::to_string(first) + ": typed \"" + encode(typed.substr(from, 30)) +
                         "\", got \"" + encode(line.substr(std::min(from, line.size()), 30)) + "\"";
    }
    run.seconds = double(endNs - startNs) / 1e9;
    return run;
}

// The tablet's way: tablet-client --click and --type, all at once.
Run typeAsTablet(const Xterm& xterm, const std::string& dir, int port, const std::u32string& line) {
    const size_t offset = xterm.text().size();
    ChildProcess client;
    std::string error;
    if (!client.start({TAVRO_TABLET_CLIENT_PATH, "--click", KClickAt, "--type", encode(line) + "\n",
                       "--seconds", "60", "127.0.0.1:" + std::to_string(port)},
                      dir + "/client.log", &error)) {
        std::printf("%s %s\n", KTag, error.c_str());
        return {};
    }
    int64_t startNs = 0;
    pollUntil(
        [&] {
            startNs = nowNs();
            return client.log().find("connected to") != std::string::npos;
        },
        KStartMs);
    const Run run = judge(xterm, offset, line, startNs);
    client.terminate();
    return run;
}

// A viewer's way: vnc_probe presses and releases each key gapMs after the
// one before.
Run typeWithGaps(const Xterm& xterm, const std::string& dir, int port, const std::u32string& line,
                 int gapMs) {
    const size_t offset = xterm.text().size();
    std::vector<std::string> argv{KVncProbe,
                                  "--no-files",
                                  "--frames",
                                  "1000000",
                                  "--timeout-ms",
                                  "120000",
                                  "--stamp",
                                  "--action-gap-ms",
                                  std::to_string(gapMs),
                                  "--pointer",
                                  std::string(KClickAt) + ",1",
                                  "--pointer",
                                  std::string(KClickAt) + ",0"};
    for (const char32_t c : line)
        argv.insert(argv.end(), {"--key", std::to_string(keysymOf(c))});
    argv.insert(argv.end(), {"--key", std::to_string(0xFF0D)});
    argv.push_back("127.0.0.1:" + std::to_string(port));
    ChildProcess probe;
    std::string error;
    if (!probe.start(argv, dir + "/probe.log", &error)) {
        std::printf("%s %s\n", KTag, error.c_str());
        return {};
    }
    // The first key is action 2; its stamp is on its line once sent.
    int64_t startNs = 0;
    pollUntil(
        [&] {
            const std::string log = probe.log();
            const size_t at = log.find("\naction 2 ");
            const size_t ns = at == std::string::npos ? at : log.find(" ns=", at);
            const size_t end = at == std::string::npos ? at : log.find('\n', at + 1);
            if (ns == std::string::npos || end == std::string::npos || ns > end) return false;
            startNs = std::atoll(log.c_str() + ns + 4);
            return true;
        },
        KStartMs);
    const Run run = judge(xterm, offset, line, startNs);
    probe.terminate();
    return run;
}

void report(const char* how, const char* what, size_t chars, const std::vector<Run>& runs) {
    std::vector<double> rates;
    int exact = 0;
    size_t right = 0, typed = 0;
    for (const Run& run : runs) {
        exact += run.exact;
        right += run.rightPlaces;
        typed += chars;
        if (run.arrived && run.seconds > 0) rates.push_back(double(chars) / run.seconds);
    }
    for (const Run& run : runs)
        if (!run.difference.empty()) std::printf("%s %s %s: %s\n", KTag, how, what, run.difference.c_str());
    const double median = percentile(rates, 0.5);
    std::printf("%-10s %-9s %6zu %10s %12s %9d/%zu %11.1f %%\n", how, what, chars,
                figure(!rates.empty(), median, 0).c_str(),
                figure(exact == int(runs.size()) && !rates.empty(), median, 0).c_str(), exact, runs.size(),
                typed ? 100.0 * double(right) / double(typed) : 0.0);
}

int run(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--chars") {
            o.chars = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--runs") {
            o.runs = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--server") {
            o.server = argv[i + 1];
        } else if (arg == "--gaps") {
            o.gaps.clear();
            for (const std::string& gap : splitList(argv[i + 1]))
                o.gaps.push_back(std::max(0, std::atoi(gap.c_str())));
        }
    }
    for (const char* tool : {"Xvfb", "xterm", "xdotool"})
        if (toolPath(tool).empty()) {
            std::printf("%s %s is not installed\n", KTag, tool);
            return 1;
        }
    char pattern[] = "/tmp/tavro-typing-exact-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::string dir = pattern;
    const std::string world = dir + "/world", home = dir + "/home";
    std::filesystem::create_directory(world);
    std::filesystem::permissions(world, std::filesystem::perms::owner_all);
    std::filesystem::create_directory(home);
    ::setenv("TAVRO_SIM_DIR", world.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    int status = 0;
    {
        tavro_test::Xvfb x(KWidth, KHeight);  // sets DISPLAY
        XConnection hold(x.name());           // keeps the server from resetting
        const int port = Tavro::testing::freeServerPort();
        ChildProcess server;
        std::string error;
        if (!x.ok() || !hold.ok()) {
            std::printf("%s Xvfb did not start\n", KTag);
            status = 1;
        } else if (port <= 0 ||
                   !server.start({o.server, "--port", std::to_string(port)}, dir + "/server.log", &error) ||
                   !waitForListen(server, port, KStartMs, &error)) {
            std::printf("%s %s did not start: %s\n", KTag, o.server.c_str(), error.c_str());
            status = 1;
        } else {
            Xterm xterm(dir);
            if (!xterm.ok()) {
                std::printf("%s the xterm did not start\n", KTag);
                status = 1;
            } else {
                std::printf("%s on Xvfb %dx%d, into an xterm running cat; %d runs a line\n", o.server.c_str(),
                            KWidth, KHeight, o.runs);
                std::printf("%-10s %-9s %6s %10s %12s %11s %13s\n", "typing", "line", "chars", "chars/s",
                            "exact chars/s", "exact runs", "right places");
                struct Line {
                    const char* name;
                    std::u32string (*make)(int);
                };
                const Line lines[] = {{"words", wordsLine}, {"distinct", distinctLine}};
                for (const Line& line : lines) {
                    const std::u32string text = line.make(o.chars);
                    std::vector<Run> runs;
                    for (int r = 0; r < o.runs; ++r)
                        runs.push_back(typeAsTablet(xterm, dir, port, text));
                    report("tablet", line.name, text.size(), runs);
                    const std::u32string paced = line.make(std::min(o.chars, KMaxPacedChars));
                    for (const int gap : o.gaps) {
                        runs.clear();
                        for (int r = 0; r < o.runs; ++r)
                            runs.push_back(typeWithGaps(xterm, dir, port, paced, gap));
                        report(("gap " + std::to_string(gap)).c_str(), line.name, paced.size(), runs);
                    }
                }
            }
        }
        server.terminate();
    }
    ::unsetenv("TAVRO_SIM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}

}  // namespace
}  // namespace Tavro::E2e

int main(int argc, char** argv) {
    return Tavro::E2e::run(argc, argv);
}
