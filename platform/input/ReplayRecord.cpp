#include "platform/input/ReplayRecord.h"

// The world's JSON before Xlib's macros (Bool, None).
#include "platform/world/World.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/file.h>
#include <unistd.h>

namespace platform::input::xreplay {

namespace {

using world::Json;

// This machine's boot, as the kernel names it; empty when it does not say.
std::string bootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id;
}

// When process pid started (clock ticks after the boot); -1 when it is not
// running.
int64_t startTime(long pid) {
    char path[48];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    std::ifstream in(path);
    std::string stat;
    std::getline(in, stat);
    // "pid (name) state ..." with the start time the 22nd field: the 20th
    // after the name's closing parenthesis.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* at = stat.c_str() + close + 1;
    for (int field = 0; field < 20 && at; ++field)
        at = std::strchr(at + 1, ' ');
    return at ? std::strtoll(at + 1, nullptr, 10) : -1;
}

// The server's token on its root window: the first two 32-bit values of
// the property, 0 when there are none.
uint64_t readToken(Display* d, Atom atom) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    uint64_t token = 0;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 2, False, XA_INTEGER, &type, &format, &count,
                           &after, &data) == Success &&
        data && type == XA_INTEGER && format == 32 && count >= 2) {
        const long* values = reinterpret_cast<const long*>(data);
        token = (uint64_t(uint32_t(values[0])) << 32) | uint32_t(values[1]);
    }
    if (data) XFree(data);
    return token;
}

// The server's token, left there by the first replay to find none: each
// appends one and takes the first, so that two starting at once agree.
uint64_t serverToken(Display* d) {
    const Atom atom = XInternAtom(d, ReplayRecord::KServerProperty, False);
    if (const uint64_t token = readToken(d, atom)) return token;
    std::random_device random;
    const uint64_t mine = (uint64_t(random()) << 32) | random() | 1;
    const long values[2] = {long(uint32_t(mine >> 32)), long(uint32_t(mine))};
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_INTEGER, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(values), 2);
    XSync(d, False);
    return readToken(d, atom);
}

// Whether code carries only keysym (at every level it has), as a spare
// keycode a replay bound does.
bool carriesOnly(const KeySym* syms, int perCode, KeySym keysym) {
    bool any = false;
    for (int i = 0; i < perCode; ++i) {
        if (syms[i] == NoSymbol) continue;
        if (syms[i] != keysym) return false;
        any = true;
    }
    return any;
}

// What the replay of record left on the server: keys still down go up, each
// key gets its own repeat setting back, and spare keycodes that still carry
// only what it bound carry nothing again.
void takeBack(Display* d, const Json& record) {
    char down[32] = {};
    XQueryKeymap(d, down);
    for (const Json& key : record["held"].items()) {
        const int64_t code = key[0].toInt(-1);
        if (code < 8 || code > 255) continue;
        if (down[code / 8] & (1 << (code % 8))) XTestFakeKeyEvent(d, unsigned(code), False, CurrentTime);
        XKeyboardControl control{};
        control.key = int(code);
        control.auto_repeat_mode = key[1].toBool() ? AutoRepeatModeOn : AutoRepeatModeOff;
        XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
    }
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(d, &minCode, &maxCode);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(d, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (!map) return;
    for (const Json& spare : record["spares"].items()) {
        const int64_t code = spare[0].toInt(-1);
        const int64_t keysym = spare[1].toInt(0);
        if (code < minCode || code > maxCode || keysym <= 0) continue;
        if (!carriesOnly(map + (code - minCode) * perCode, perCode, KeySym(keysym))) continue;
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, int(code), 2, none, 1);
    }
    XFree(map);
    XFlush(d);
}

}  // namespace

std::string ReplayRecord::fileName(long pid) {
    return std::string(KPrefix) + std::to_string(pid) + ".json";
}

ReplayRecord::~ReplayRecord() {
    if (mFd >= 0) ::close(mFd);
}

void ReplayRecord::start(_XDisplay* display) {
    char token[20];
    std::snprintf(token, sizeof token, "%016llx", static_cast<unsigned long long>(serverToken(display)));
    mServer = token;
    const long pid = long(::getpid());
    mFile = fileName(pid);
    const std::string boot = bootId();
    const int64_t started = startTime(pid);
    const char* named = std::getenv("DISPLAY");
    const std::string displayName = std::string(named ? named : "").substr(0, KNameBytes);
    // Every record of this server whose process is no longer running is
    // taken back; one of a server that had this display's name before this
    // one (its token is gone with it) has nothing left to take back.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(world::folder(), error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(KPrefix, 0) != 0 || file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0)
            continue;
        Json record;
        if (!world::read(file, &record) || !record.isObject()) continue;
        const bool ours = record["server"].toString() == mServer;
        if (!ours && record["display"].toString() != displayName) continue;
        const bool running = file != mFile && record["boot"].toString() == boot &&
                             startTime(long(record["pid"].toInt())) == record["start"].toInt(-2);
        if (running) continue;
        if (ours) takeBack(display, record);
        ::unlink(world::path(file).c_str());
    }
    // The head of every write: who wrote it, on which server (texts quoted
    // and escaped as JSON writes them).
    const auto quoted = [](const std::string& text) {
        std::string out = Json(text).dump();
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        return out;
    };
    const int head = std::snprintf(mText.data(), mText.size(),
                                   "{\"pid\": %ld, \"start\": %lld, \"boot\": %s, \"display\": %s, "
                                   "\"server\": \"%s\", \"held\": [",
                                   pid, static_cast<long long>(started), quoted(boot).c_str(),
                                   quoted(displayName).c_str(), mServer.c_str());
    mHeadLength = head > 0 ? std::min(size_t(head), mText.size() - 1) : 0;
    mFd = world::openRewrite(mFile);
    if (mFd >= 0 && ::ftruncate(mFd, 0) != 0) {
        ::close(mFd);
        mFd = -1;
    }
    write();
}

void ReplayRecord::pressed(uint8_t code, bool repeatOn) {
    mHeld[code] = true;
    mRepeat[code] = repeatOn;
    write();
}

void ReplayRecord::released(uint8_t code) {
    mHeld[code] = false;
    write();
}

void ReplayRecord::bound(const SpareKeys& spares) {
    mSpare.fill(0);
    for (size_t i = 0; i < spares.size(); ++i) {
        const uint8_t code = spares.codeAt(i);
        mSpare[code] = spares.keysymOf(code);
    }
    write();
}

void ReplayRecord::write() {
    if (mFd < 0) return;
    // The head is written once; then "[code, repeats]" per held keycode and
    // "[code, keysym]" per spare one, padded to the length last written.
    size_t at = mHeadLength;
    const auto append = [&](const char* format, auto... values) {
        const int n = std::snprintf(mText.data() + at, mText.size() - at, format, values...);
        if (n > 0) at = std::min(at + size_t(n), mText.size() - 1);
    };
    const char* comma = "";
    for (int code = 0; code < 256; ++code) {
        if (!mHeld[size_t(code)]) continue;
        append("%s[%d, %s]", comma, code, mRepeat[size_t(code)] ? "true" : "false");
        comma = ", ";
    }
    append("], \"spares\": [");
    comma = "";
    for (int code = 0; code < 256; ++code) {
        if (!mSpare[size_t(code)]) continue;
        append("%s[%d, %u]", comma, code, mSpare[size_t(code)]);
        comma = ", ";
    }
    append("]}\n");
    const size_t length = std::max(at, mWritten);
    std::fill(mText.begin() + long(at), mText.begin() + long(length), ' ');
    while (::flock(mFd, LOCK_EX) != 0 && errno == EINTR) {
    }
    if (::pwrite(mFd, mText.data(), length, 0) == ssize_t(length)) mWritten = length;
    ::flock(mFd, LOCK_UN);
}

}  // namespace platform::input::xreplay
