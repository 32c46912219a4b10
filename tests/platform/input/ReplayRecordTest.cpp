// What a replay that ended left on its X server, taken back by the next
// one from the records in the user's world: against an Xvfb of the test's
// own, with records planted in a world of the test's own as replays of
// ended, running and other servers' processes would leave them.
#include "platform/input/ReplayRecord.h"
#include "platform/world/World.h"
#include "tests/platform/capture/XTestTools.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
// Xlib's macros (Bool, None, Status) after the test framework's and the
// world's headers.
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
    const char* at = stat.c_str() + stat.rfind(')') + 1;
    for (int field = 0; field < 20; ++field)
        at = std::strchr(at + 1, ' ');
    return std::atoll(at + 1);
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
    // named by server and display leaves it.
    void plant(long pid, long long start, const std::string& display, const std::string& server,
               const std::string& held, const std::string& spares) {
        std::ofstream(mWorld + "/" + ReplayRecord::fileName(pid))
            << "{\"pid\": " << pid << ", \"start\": " << start << ", \"boot\": \"" << bootId()
            << "\", \"display\": \"" << display << "\", \"server\": \"" << server << "\", \"held\": [" << held
            << "], \"spares\": [" << spares << "]}\n";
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
// another server, are left as they are; one of a server that had this
// display's name before this one goes, acting on nothing.
TEST_F(ReplayRecordX, EndedReplaysOfThisServerAreTakenBackAndOthersLeftAlone) {
    const std::string display = mServer->name();
    std::string token;
    {
        ReplayRecord first;  // leaves the server's token and a record of its own
        first.start(mDisplay);
        world::Json own;
        ASSERT_TRUE(world::read(ReplayRecord::fileName(long(::getpid())), &own));
        token = own["server"].toString();
        ASSERT_EQ(token.size(), 16u);
    }
    const int a = XKeysymToKeycode(mDisplay, 'a'), b = XKeysymToKeycode(mDisplay, 'b');
    constexpr int KSpare = 250, KRebound = 251;
    setRepeat(a, false);
    XTestFakeKeyEvent(mDisplay, unsigned(a), True, CurrentTime);
    XTestFakeKeyEvent(mDisplay, unsigned(b), True, CurrentTime);
    bind(KSpare, 0x1004E2D);
    bind(KRebound, 0x1004E2F);
    XSync(mDisplay, False);

    const long ended = endedProcess(), endedElsewhere = endedProcess(), endedBefore = endedProcess();
    const long running = long(::getppid());
    plant(ended, 1, display, token, "[" + std::to_string(a) + ", true]",
          "[" + std::to_string(KSpare) + ", 16797229], [" + std::to_string(KRebound) + ", 16797230]");
    plant(running, startOf(running), display, token, "[" + std::to_string(b) + ", true]", "");
    plant(endedElsewhere, 1, ":elsewhere", "0123456789abcdef", "[" + std::to_string(b) + ", true]", "");
    plant(endedBefore, 1, display, "fedcba9876543210", "[" + std::to_string(b) + ", true]", "");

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
    XTestFakeKeyEvent(mDisplay, unsigned(b), False, CurrentTime);
    XSync(mDisplay, False);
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
