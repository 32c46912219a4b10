// What a replay that ended left on its X server, taken back by the next
// one from the records in the user's world: against an Xvfb of the test's
// own, with records planted in a world of the test's own as replays of
// ended, running and other servers' processes would leave them.
#include "platform/input/ReplayRecord.h"
#include "platform/world/World.h"
#include "tests/platform/capture/XTestTools.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
// Xlib's macros (Bool, None, Status) after the test framework's and the
// world's headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace platform::input::xreplay {
namespace {

namespace fs = std::filesystem;

// A process that has ended: its id names no running process with its start.
long endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return long(child);
}

// The 22nd field of /proc/PID/stat, as a running process's record holds it.
long long startOf(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state is the first field after the name; the start time the 20th.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 20; ++i)
        fields >> field;
    return std::atoll(field.c_str());
}

std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

class ReplayRecordX : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/tavro-replay-record-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mWorld = pattern;
        ::setenv("TAVRO_SIM_DIR", mWorld.c_str(), 1);
        mServer = std::make_unique<tavro_test::Xvfb>(320, 240);
        ASSERT_TRUE(mServer->ok()) << "Xvfb did not start";
        ::setenv("DISPLAY", mServer->name().c_str(), 1);
        mDisplay = XOpenDisplay(mServer->name().c_str());
        ASSERT_NE(mDisplay, nullptr);
    }
    void TearDown() override {
        if (mDisplay) XCloseDisplay(mDisplay);
        mServer.reset();
        ::unsetenv("DISPLAY");
        ::unsetenv("TAVRO_SIM_DIR");
        std::error_code ignored;
        fs::remove_all(mWorld, ignored);
    }

    // A record as a replay of process pid (started at start) on the server
    // named by server (its token), xserver (its own process; empty for one
    // that did not tell) and display leaves it.
    void plant(long pid, long long start, const std::string& display, const std::string& server,
               const std::string& xserver, const std::string& held, const std::string& spares) {
        std::ofstream(mWorld + "/" + ReplayRecord::fileName(pid))
            << "{\"pid\": " << pid << ", \"start\": " << start << ", \"boot\": \"" << bootId()
            << "\", \"display\": \"" << display << "\", \"server\": \"" << server << "\", \"xserver\": \""
            << xserver << "\", \"held\": [" << held << "], \"spares\": [" << spares << "]}\n";
    }
    // The server's token and its own process, as a first replay's record names them.
    void firstReplay(std::string* token, std::string* process) {
        ReplayRecord first;  // leaves the server's token and a record of its own
        first.start(mDisplay);
        world::Json own;
        ASSERT_TRUE(world::read(ReplayRecord::fileName(long(::getpid())), &own));
        *token = own["server"].toString();
        *process = own["xserver"].toString();
        ASSERT_EQ(token->size(), 16u);
        ASSERT_EQ(*process, std::to_string(mServer->pid()) + ":" + std::to_string(startOf(mServer->pid())))
            << "the record names the X server's own process";
    }
    bool planted(long pid) const { return fs::exists(mWorld + "/" + ReplayRecord::fileName(pid)); }
    bool down(int code) {
        char keys[32] = {};
        XQueryKeymap(mDisplay, keys);
        return keys[code / 8] & (1 << (code % 8));
    }
    bool repeats(int code) {
        XKeyboardState state{};
        XGetKeyboardControl(mDisplay, &state);
        return (state.auto_repeats[code / 8] >> (code % 8)) & 1;
    }
    void setRepeat(int code, bool on) {
        XKeyboardControl control{};
        control.key = code;
        control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(mDisplay, KBKey | KBAutoRepeatMode, &control);
    }
    void bind(int code, KeySym keysym) {
        KeySym syms[2] = {keysym, keysym};
        XChangeKeyboardMapping(mDisplay, code, 2, syms, 1);
    }
    KeySym carried(int code) {
        int perCode = 0;
        KeySym* syms = XGetKeyboardMapping(mDisplay, KeyCode(code), 1, &perCode);
        const KeySym first = syms ? syms[0] : NoSymbol;
        if (syms) XFree(syms);
        return first;
    }

    std::string mWorld;
    std::unique_ptr<tavro_test::Xvfb> mServer;
    Display* mDisplay = nullptr;
};

// A replay that ended on this server: its key still down goes up with its
// repeat back on, its spare keycode that still carries its character
// carries nothing again (one rebound since keeps what it carries now), and
// its record goes. A running replay's record on the same server, and one of
// another server that still runs, are left as they are; one of a server
// whose process has ended goes, acting on nothing, and one that names no
// server process and another token is kept.
TEST_F(ReplayRecordX, EndedReplaysOfThisServerAreTakenBackAndOthersLeftAlone) {
    const std::string display = mServer->name();
    std::string token, process;
    ASSERT_NO_FATAL_FAILURE(firstReplay(&token, &process));
    const int a = XKeysymToKeycode(mDisplay, 'a'), b = XKeysymToKeycode(mDisplay, 'b');
    constexpr int KSpare = 250, KRebound = 251;
    setRepeat(a, false);
    XTestFakeKeyEvent(mDisplay, unsigned(a), True, CurrentTime);
    XTestFakeKeyEvent(mDisplay, unsigned(b), True, CurrentTime);
    bind(KSpare, 0x1004E2D);
    bind(KRebound, 0x1004E2F);
    XSync(mDisplay, False);

    const long ended = endedProcess(), endedElsewhere = endedProcess(), endedBefore = endedProcess(),
               untold = endedProcess();
    const long running = long(::getppid());
    const std::string elsewhere = std::to_string(running) + ":" + std::to_string(startOf(running));
    const std::string gone = std::to_string(endedProcess()) + ":1";
    plant(ended, 1, display, token, process, "[" + std::to_string(a) + ", true]",
          "[" + std::to_string(KSpare) + ", 16797229], [" + std::to_string(KRebound) + ", 16797230]");
    plant(running, startOf(running), display, token, process, "[" + std::to_string(b) + ", true]", "");
    plant(endedElsewhere, 1, ":elsewhere", "0123456789abcdef", elsewhere, "[" + std::to_string(b) + ", true]",
          "");
    plant(endedBefore, 1, display, "fedcba9876543210", gone, "[" + std::to_string(b) + ", true]", "");
    plant(untold, 1, display, "fedcba9876543211", "", "[" + std::to_string(b) + ", true]", "");

    ReplayRecord next;
    next.start(mDisplay);
    XSync(mDisplay, False);
    EXPECT_FALSE(down(a));
    EXPECT_TRUE(repeats(a));
    EXPECT_EQ(carried(KSpare), KeySym(NoSymbol));
    EXPECT_EQ(carried(KRebound), KeySym(0x1004E2F));
    EXPECT_TRUE(down(b)) << "released on a running replay's or another server's word";
    EXPECT_FALSE(planted(ended));
    EXPECT_TRUE(planted(running));
    EXPECT_TRUE(planted(endedElsewhere));
    EXPECT_FALSE(planted(endedBefore));
    EXPECT_TRUE(planted(untold));
    XTestFakeKeyEvent(mDisplay, unsigned(b), False, CurrentTime);
    XSync(mDisplay, False);
}

// What an X client may write over the server's token on the root window.
struct TamperCase {
    const char* name;
    bool anotherToken;  // a token of the right form naming another server
    bool eightBitString;
    bool said;  // the next replay says so in one line
};

void PrintTo(const TamperCase& c, std::ostream* os) {
    *os << c.name;
}

const TamperCase KTamperCases[] = {
    {"AnotherToken", true, false, true},
    {"AnEightBitString", false, true, true},
    {"RemovedAsAServerResetWould", false, false, false},
};

class TamperedToken : public ReplayRecordX, public ::testing::WithParamInterface<TamperCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, TamperedToken, ::testing::ValuesIn(KTamperCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A replay killed while it held a key (its repeat off) and a character on a
// spare keycode; then another X client rewrites the root window's token.
// The next replay still takes back what the killed one left, by the record
// that names this server's own process, and removes the record; where the
// property was rewritten it says so in one line.
TEST_P(TamperedToken, KeysAreStillTakenBackWithOneLine) {
    const TamperCase& c = GetParam();
    std::string token, process;
    ASSERT_NO_FATAL_FAILURE(firstReplay(&token, &process));
    const int a = XKeysymToKeycode(mDisplay, 'a');
    constexpr int KSpare = 250;
    setRepeat(a, false);
    XTestFakeKeyEvent(mDisplay, unsigned(a), True, CurrentTime);
    bind(KSpare, 0x1004E2D);
    const long killed = endedProcess();
    plant(killed, 1, mServer->name(), token, process, "[" + std::to_string(a) + ", true]",
          "[" + std::to_string(KSpare) + ", 16797229]");

    const Atom atom = XInternAtom(mDisplay, ReplayRecord::KServerProperty, False);
    if (c.anotherToken) {
        const long other[2] = {0x01234567, 0x89abcdef};
        XChangeProperty(mDisplay, DefaultRootWindow(mDisplay), atom, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(other), 2);
    } else if (c.eightBitString) {
        const char text[] = "0123456789abcdef";
        XChangeProperty(mDisplay, DefaultRootWindow(mDisplay), atom, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text), int(sizeof text - 1));
    } else {
        XDeleteProperty(mDisplay, DefaultRootWindow(mDisplay), atom);
    }
    XSync(mDisplay, False);

    ::testing::internal::CaptureStderr();
    {
        ReplayRecord next;
        next.start(mDisplay);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    XSync(mDisplay, False);
    EXPECT_FALSE(down(a));
    EXPECT_TRUE(repeats(a));
    EXPECT_EQ(carried(KSpare), KeySym(NoSymbol));
    EXPECT_FALSE(planted(killed));
    const std::string line = std::string("[input] the root window's ") + ReplayRecord::KServerProperty;
    const size_t at = said.find(line);
    if (c.said) {
        ASSERT_NE(at, std::string::npos) << said;
        EXPECT_EQ(said.find(line, at + 1), std::string::npos) << "more than one line: " << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    } else {
        EXPECT_EQ(said, "");
    }
}

// A record in the world that another account owns is read by nobody: it is
// named in one line and nothing it names is done to the server.
TEST_F(ReplayRecordX, ARecordOfAnotherAccountIsRefusedWithOneLine) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a record to another account";
    std::string token, process;
    ASSERT_NO_FATAL_FAILURE(firstReplay(&token, &process));
    const int escape = XKeysymToKeycode(mDisplay, XK_Escape), b = XKeysymToKeycode(mDisplay, 'b');
    const long planter = endedProcess();
    plant(planter, 1, mServer->name(), token, process, "[" + std::to_string(b) + ", false]",
          "[" + std::to_string(escape) + ", " + std::to_string(XK_Escape) + "]");
    const std::string file = mWorld + "/" + ReplayRecord::fileName(planter);
    ASSERT_EQ(::chown(file.c_str(), 4243, 4243), 0);

    ::testing::internal::CaptureStderr();
    {
        ReplayRecord next;
        next.start(mDisplay);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    XSync(mDisplay, False);
    EXPECT_EQ(carried(escape), KeySym(XK_Escape)) << "Escape was taken off the keymap";
    EXPECT_TRUE(repeats(b)) << "b's repeat was turned off";
    EXPECT_NE(said.find(file), std::string::npos) << said;
    EXPECT_NE(said.find("belongs to uid 4243"), std::string::npos) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
}

// The record names what is held, with each key's repeat setting before its
// press, and what the spare keycodes carry, as JSON the world reads.
TEST_F(ReplayRecordX, TheRecordNamesWhatIsHeldAndBound) {
    ReplayRecord record;
    record.start(mDisplay);
    record.pressed(38, true);
    record.pressed(50, false);
    record.released(38);
    SpareKeys spares;
    const uint8_t codes[] = {250, 251};
    spares.setCodes(codes, 2);
    spares.bound(251, 0x1004E2D);
    record.bound(spares);
    world::Json json;
    ASSERT_TRUE(world::read(ReplayRecord::fileName(long(::getpid())), &json));
    EXPECT_EQ(json["pid"].toInt(), long(::getpid()));
    EXPECT_EQ(json["display"].toString(), mServer->name());
    ASSERT_EQ(json["held"].size(), 1u);
    EXPECT_EQ(json["held"][0][0].toInt(), 50);
    EXPECT_FALSE(json["held"][0][1].toBool(true));
    ASSERT_EQ(json["spares"].size(), 1u);
    EXPECT_EQ(json["spares"][0][0].toInt(), 251);
    EXPECT_EQ(json["spares"][0][1].toInt(), 0x1004E2D);
}

}  // namespace
}  // namespace platform::input::xreplay
