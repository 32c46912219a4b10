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
#include <sys/socket.h>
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
    // after the name's closing parenthesis, the state being the first. From
    // the blank before the state, 19 more blanks lead to the one before it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    const char* at = stat.c_str() + close + 1;
    for (int field = 0; field < 19 && at; ++field)
        at = std::strchr(at + 1, ' ');
    return at ? std::strtoll(at + 1, nullptr, 10) : -1;
}

// The server's token on its root window: the first two 32-bit values of
// the property, 0 when there are none. *foreign: the property is there but
// is no token a replay leaves (another type or format), which only another
// X client can have written.
uint64_t readToken(Display* d, Atom atom, bool* foreign) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    uint64_t token = 0;
    *foreign = false;
    if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 2, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        type != None) {
        if (data && type == XA_INTEGER && format == 32 && count >= 2) {
            const long* values = reinterpret_cast<const long*>(data);
            token = (uint64_t(uint32_t(values[0])) << 32) | uint32_t(values[1]);
        }
        *foreign = token == 0;
    }
    if (data) XFree(data);
    return token;
}

// The server's token, left there by the first replay to find none: each
// appends one and takes the first, so that two starting at once agree. A
// property that is no token is replaced by one. *foreign as readToken says;
// *left: there was none, and this replay left one (a server that reset
// after its last client left has none either).
uint64_t serverToken(Display* d, bool* foreign, bool* left) {
    const Atom atom = XInternAtom(d, ReplayRecord::KServerProperty, False);
    *left = false;
    if (const uint64_t token = readToken(d, atom, foreign)) return token;
    *left = true;
    std::random_device random;
    const uint64_t mine = (uint64_t(random()) << 32) | random() | 1;
    const long values[2] = {long(uint32_t(mine >> 32)), long(uint32_t(mine))};
    XChangeProperty(d, DefaultRootWindow(d), atom, XA_INTEGER, 32,
                    *foreign ? PropModeReplace : PropModeAppend,
                    reinterpret_cast<const unsigned char*>(values), 2);
    XSync(d, False);
    bool again = false;
    return readToken(d, atom, &again);
}

// The X server's own process at the other end of the connection, as
// "<pid>:<start>" (its start in clock ticks after the boot), which no X
// client can change; empty when the connection does not tell (a TCP
// display, a server in another process namespace).
std::string serverProcess(Display* d) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(ConnectionNumber(d), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        return {};
    const int64_t started = startTime(long(peer.pid));
    if (started < 0) return {};
    return std::to_string(peer.pid) + ":" + std::to_string(started);
}

// Whether the process "<pid>:<start>" still runs.
bool processRuns(const std::string& process) {
    const size_t colon = process.find(':');
    if (colon == std::string::npos) return false;
    const long pid = std::strtol(process.c_str(), nullptr, 10);
    return pid > 0 && startTime(pid) == std::strtoll(process.c_str() + colon + 1, nullptr, 10);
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
    bool foreign = false, left = false;
    char token[20];
    std::snprintf(token, sizeof token, "%016llx",
                  static_cast<unsigned long long>(serverToken(display, &foreign, &left)));
    mServer = token;
    mServerProcess = serverProcess(display);
    const long pid = long(::getpid());
    mFile = fileName(pid);
    const std::string boot = bootId();
    const int64_t started = startTime(pid);
    const char* named = std::getenv("DISPLAY");
    const std::string displayName = std::string(named ? named : "").substr(0, KNameBytes);
    // What any X client can write on the root window does not decide whose
    // keys go up: a record names its X server's process, and every record
    // of this server's process whose own process is no longer running is
    // taken back, whatever token the root window holds now. A record of a
    // server whose process has ended has nothing left to take back and goes;
    // one of a server that may still run is kept for the next replay there.
    // Only a record that names no server process (a server that did not
    // tell) is matched by the token.
    bool rewritten = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(world::folder(), error)) {
        const std::string file = entry.path().filename().string();
        if (file.rfind(KPrefix, 0) != 0 || file.size() < 5 || file.compare(file.size() - 5, 5, ".json") != 0)
            continue;
        Json record;
        std::string unreadable;
        if (!world::read(file, &record, &unreadable)) {
            std::fprintf(stderr, "[input] %s: not taken back\n", unreadable.c_str());
            continue;
        }
        if (!record.isObject()) continue;
        const std::string theirs = record["xserver"].toString();
        const bool sameBoot = record["boot"].toString() == boot;
        const bool known = !theirs.empty() && !mServerProcess.empty();
        const bool ours =
            known ? sameBoot && theirs == mServerProcess : record["server"].toString() == mServer;
        const bool running =
            file != mFile && sameBoot && startTime(long(record["pid"].toInt())) == record["start"].toInt(-2);
        if (running) continue;
        if (ours) {
            rewritten = rewritten || (!left && record["server"].toString() != mServer);
            takeBack(display, record);
        } else if (theirs.empty() || (sameBoot && processRuns(theirs))) {
            continue;
        }
        ::unlink(world::path(file).c_str());
    }
    if (foreign || rewritten)
        std::fprintf(
            stderr,
            "[input] the root window's %s %s: another X client wrote it, so the X server's own "
            "process, not the property, tells which held keys are this server's\n",
            KServerProperty,
            foreign ? "was no token a replay leaves" : "no longer names the server its records name");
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
                                   "\"server\": \"%s\", \"xserver\": \"%s\", \"held\": [",
                                   pid, static_cast<long long>(started), quoted(boot).c_str(),
                                   quoted(displayName).c_str(), mServer.c_str(), mServerProcess.c_str());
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
