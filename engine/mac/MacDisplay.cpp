/*
 * Runs the display helper as a child process and keeps the display status it reports. submit()
 * stores the request, starts the helper when none runs and writes a "state" line to its standard
 * input. The helper answers with "applied" lines on its descriptor 3, which awaitAck() reads and
 * consumeAck() turns into mStatus and mVirtualTarget. pollStatus() has to be called repeatedly: it
 * collects later answers, notices a helper that ended and retires one whose display was switched
 * off. Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "engine/mac/MacDisplay.h"

#include "engine/base/ChildPrograms.h"
#include "engine/base/Global.h"
#include "platform/display/VirtualDisplay.h"
#include "platform/world/World.h"
#include "shared/DisplayOutcome.h"
#include "shared/DisplayTraceLog.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

constexpr const char* KTag = "[TavroRes] ";
constexpr int KStartSettleMs = 300;     // before asking whether the child died at once
constexpr int KFirstAckMs = 1500;       // for the answer to the first "status" (real time)
constexpr int KProbeMs = 100;           // between exit checks
constexpr int KStaleProbes = 150;       // 15 s for a stale helper after SIGTERM
constexpr int KStaleKillPauseMs = 500;  // after SIGKILL of a stale helper
constexpr int KExitProbes = 150;        // 15 s after "exit"
constexpr int KTermProbes = 50;         // 5 s after SIGTERM
constexpr int KAckBudget = 32;          // acknowledgements taken per poll
constexpr size_t KReadChunk = 512;
constexpr size_t KMaxAckBuffer = 64 * 1024;  // a helper that never ends a line

// The preset modes offered to the helper, in this order.
constexpr const char* KPresets[] = {"1584x1184", "1267x947:h", "1056x789:h",
                                    "905x676:h", "1184x1584",  "947x1267:h"};

void sleepScaled(int ms) {
    std::this_thread::sleep_for(platform::world::scaled(std::chrono::milliseconds(ms)));
}

std::string errorText() {
    return std::strerror(errno);
}

// The canonical absolute path, or path itself when it cannot be resolved.
std::string resolved(const std::string& path) {
    if (path.empty()) return path;
    char buffer[PATH_MAX];
    if (::realpath(path.c_str(), buffer) == nullptr) return path;
    return buffer;
}

// The signal-0 probe finds the process (EPERM: it exists, another user's),
// and it is not a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno != EPERM) return false;
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/stat", int(pid));
    // Without a readable stat entry only the signal's answer counts, so the process is taken as
    // alive. In a line such as "812 (TavroRes) Z" the format skips the number and the name and
    // takes the Z.
    FILE* stat = std::fopen(path, "re");
    if (stat == nullptr) return true;
    char state = 0;
    const int read = std::fscanf(stat, "%*d (%*[^)]) %c", &state);
    std::fclose(stat);
    return !(read == 1 && state == 'Z');
}

// The child has ended (reaped now) or is no child of ours.
bool exitedNow(pid_t pid, int* status) {
    const pid_t r = ::waitpid(pid, status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Polls every KProbeMs up to probes times until the child has exited.
bool awaitExit(pid_t pid, int probes) {
    int status = 0;
    for (int i = 0; i < probes; ++i) {
        if (exitedNow(pid, &status)) return true;
        sleepScaled(KProbeMs);
    }
    // One more look after the last sleep, or an exit during it would be missed.
    return exitedNow(pid, &status);
}

std::string flag(bool value) {
    return value ? "1" : "0";
}

std::string orNone(const std::string& text) {
    return text.empty() ? std::string("none") : text;
}

// Accepts a word only when the whole of it is a number that fits T: "12x", "+12" and the empty
// word are refused.
template <typename T>
bool parseNumber(const std::string& word, T* out) {
    const char* end = word.data() + word.size();
    const auto r = std::from_chars(word.data(), end, *out);
    return r.ec == std::errc() && r.ptr == end;
}

bool parseFlag(const std::string& word, bool* out) {
    long long v = 0;
    if (!parseNumber(word, &v)) return false;
    *out = v != 0;
    return true;
}

bool parseRate(const std::string& word, double* out) {
    // For an empty word strtod stops at its start, which is also its end, so the last test alone
    // would accept it.
    if (word.empty()) return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtod(word.c_str(), &end);
    return end == word.c_str() + word.size();
}

std::string textOrEmpty(const std::string& word) {
    return word == "none" ? std::string() : word;
}

// One "applied" line with its 7, 8 or 17 and more values into status.
bool parseApplied(const std::string& line, DisplayStatus* out) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
            ++at;
        const size_t begin = at;
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at])))
            ++at;
        if (at > begin) words.emplace_back(line, begin, at - begin);
    }
    if (words.empty() || words[0] != "applied") return false;
    const size_t n = words.size() - 1;
    // Seven values are the basic form, eight put a revision in front, and 17 add nine more. A
    // count from 9 to 16 fits no form and is refused, while surplus words after the last known
    // field are ignored.
    if (n != 7 && n != 8 && n < 17) return false;
    // Filled apart and moved out at the end, so a bad word leaves the caller's status untouched.
    DisplayStatus s;
    size_t i = 1;
    // The order of these tests is the order on the line, as each one advances i. For "applied 7 1
    // 1280 800 1 0 5 0" n is 8: revision 7, enabled, 1280 x 800, hidpi (scale 200), no mirror,
    // virtualId 5, targetId 0. Without the leading 7, n is 7 and revision keeps its default.
    if (n >= 8 && !parseNumber(words[i++], &s.revision)) return false;
    if (!parseFlag(words[i++], &s.enabled) || !parseNumber(words[i++], &s.width) ||
        !parseNumber(words[i++], &s.height) || !parseFlag(words[i++], &s.hidpi) ||
        !parseFlag(words[i++], &s.mirror) || !parseNumber(words[i++], &s.virtualId) ||
        !parseNumber(words[i++], &s.targetId))
        return false;
    s.scale = s.hidpi ? 200 : 100;
    if (n >= 17) {
        if (!parseNumber(words[i++], &s.generation) || !parseNumber(words[i++], &s.topologySignature) ||
            !parseNumber(words[i++], &s.physicalCount) || !parseNumber(words[i++], &s.activeCount) ||
            !parseRate(words[i++], &s.virtualHz) || !parseRate(words[i++], &s.targetHz))
            return false;
        s.targetIdentity = textOrEmpty(words[i++]);
        s.targetReason = textOrEmpty(words[i++]);
        s.held = textOrEmpty(words[i++]);
        s.standin = s.enabled && s.activeCount == 0;
    }
    if (n >= 20) {
        if (!parseNumber(words[i++], &s.targetModeWidth) || !parseNumber(words[i++], &s.targetModeHeight) ||
            !parseFlag(words[i++], &s.geometryCompatible))
            return false;
    }
    if (n >= 21) {
        int32_t outcome = 0;
        if (!parseNumber(words[i++], &outcome)) return false;
        if (outcome >= 0 && outcome <= 6) s.outcome = outcome;
    }
    if (n >= 22) s.outcomeReason = textOrEmpty(words[i++]);
    *out = std::move(s);
    return true;
}

// The origin as one word on the command line: white space becomes "_".
std::string commandOrigin(const std::string& origin) {
    // Fields of the "state" line are split at spaces, so an empty origin or one with a space would
    // shift every later field: "my phone" goes out as "my_phone".
    if (origin.empty()) return "unknown";
    std::string word = origin;
    for (char& c : word)
        if (std::isspace(static_cast<unsigned char>(c))) c = '_';
    return word;
}

}  // namespace

MacDisplay::MacDisplay(std::string helperPath, std::string pidFilePath)
    : mHelperPath(std::move(helperPath)), mPidFilePath(std::move(pidFilePath)) {}

MacDisplay::~MacDisplay() {
    stop();
}

// Gives one path per user. A relative XDG_RUNTIME_DIR is ignored, and user 1000 then gets
// /tmp/TavroRes.1000.pid.
std::string MacDisplay::defaultPidFilePath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') return std::string(runtime) + "/TavroRes.pid";
    return "/tmp/TavroRes." + std::to_string(::getuid()) + ".pid";
}

std::string MacDisplay::helperPathBeside(const std::string& executable) {
    if (executable.empty()) return std::string();
    const size_t slash = executable.rfind('/');
    return (slash == std::string::npos ? std::string(".") : executable.substr(0, slash)) + "/TavroRes";
}

void MacDisplay::trace(const char* event, const std::string& detail) const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    DisplayTraceLog::write("DISPLAY_TRACE:" + std::to_string(ms) + "|" + std::to_string(mIntent.sequence) +
                           "|supervisor|" + event + "|" + detail);
}

// A helper named in the pid file is ended only when it belongs to this user
// and runs the same program; the file is removed whatever it held.
void MacDisplay::endStaleHelper() {
    // O_NOFOLLOW makes a symbolic link fail with ELOOP, and O_NONBLOCK keeps open from waiting for
    // a writer when the path is a FIFO.
    const int fd = ::open(mPidFilePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A symbolic link where our pid file belongs is never ours: it goes,
        // its target stays untouched.
        if (errno == ELOOP) ::unlink(mPidFilePath.c_str());
        return;
    }
    char text[32] = {};
    const ssize_t n = ::read(fd, text, sizeof(text) - 1);
    ::close(fd);
    long long number = 0;
    char* end = nullptr;
    bool one = false;
    if (n > 0) {
        text[n] = '\0';
        errno = 0;
        number = std::strtoll(text, &end, 10);
        one = end != text && errno == 0;
    }
    // The range matters before the cast and the signals: kill treats 0 and negative numbers as
    // process groups, and a number above INT_MAX would not fit pid_t.
    if (one && number > 0 && number <= INT_MAX && alive(pid_t(number))) {
        const pid_t stale = pid_t(number);
        const std::string proc = "/proc/" + std::to_string(stale);
        struct stat info {};
        char exe[4096];
        const ssize_t len = ::readlink((proc + "/exe").c_str(), exe, sizeof(exe) - 1);
        const bool ours = ::stat(proc.c_str(), &info) == 0 && info.st_uid == ::getuid();
        // A pid can be reused after a helper has ended, so the number alone proves nothing: the
        // owner and the program file must match too. Both paths are resolved first, so a helper
        // path that goes through a symbolic link still compares equal.
        if (ours && len > 0 && resolved(std::string(exe, size_t(len))) == resolved(mHelperPath)) {
            std::cout << KTag << "found orphaned helper (pid " << number << "), releasing it" << std::endl;
            ::kill(stale, SIGTERM);
            int probes = 0;
            while (probes++ < KStaleProbes && alive(stale)) {
                int status = 0;
                ::waitpid(stale, &status, WNOHANG);  // when it happens to be our child
                if (!alive(stale)) break;
                sleepScaled(KProbeMs);
            }
            if (alive(stale)) {
                std::cerr << KTag << "orphan did not exit, killing it" << std::endl;
                ::kill(stale, SIGKILL);
                sleepScaled(KStaleKillPauseMs);
            }
        }
    }
    ::unlink(mPidFilePath.c_str());
}

// Returns true with a helper running, even one that does not answer; mAcknowledges tells the two
// apart. The size on the helper's command line comes from mIntent, so the request must be stored
// before this is called.
bool MacDisplay::start() {
    if (mPid > 0) return true;
    // A new helper has been handed nothing yet, so consumeAck() must not measure its first answer
    // against mIntent.sequence.
    mHandedRequest = false;
    if (mHelperPath.empty()) {
        std::cerr << KTag << "path not found" << std::endl;
        return false;
    }
    if (::access(mHelperPath.c_str(), X_OK) != 0) {
        std::cerr << KTag << "not found or not executable: " << mHelperPath << std::endl;
        return false;
    }
    // This comes before the fork because the new helper gets the same pid file path, and a later
    // removal could take away its own file.
    endStaleHelper();

    // Close-on-exec keeps these ends out of other programs the engine starts. A stray copy of the
    // command pipe's write end would keep the helper from seeing end of file when closePipes()
    // closes ours.
    int command[2];
    int ack[2];
    if (::pipe2(command, O_CLOEXEC) != 0) {
        std::cerr << KTag << "command pipe failed: " << errorText() << std::endl;
        return false;
    }
    if (::pipe2(ack, O_CLOEXEC) != 0) {
        std::cerr << KTag << "ack pipe failed: " << errorText() << std::endl;
        ::close(command[0]);
        ::close(command[1]);
        return false;
    }

    const int hz = GUsbMode ? 90 : (GVideoHz >= 1 ? GVideoHz : 60);
    std::vector<std::string> args = {"TavroRes", "-x", std::to_string(mIntent.width), "-y",
                                     std::to_string(mIntent.height)};
    if (mIntent.hidpi) args.emplace_back("-h");
    for (const char* a : {"--ack-fd", "3", "--pidfile"})
        args.emplace_back(a);
    args.push_back(mPidFilePath);
    args.emplace_back("--hz");
    args.push_back(std::to_string(hz));
    args.emplace_back("-m");
    for (const char* preset : KPresets)
        args.emplace_back(preset);
    // Built before the fork, since allocating memory is not async-signal-safe. The pointers lead
    // into args, which must stay unchanged until execv, and the null ends the list.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* path = mHelperPath.c_str();

    const pid_t child = ::fork();
    if (child < 0) {
        std::cerr << KTag << "fork failed: " << errorText() << std::endl;
        for (int fd : {command[0], command[1], ack[0], ack[1]})
            ::close(fd);
        return false;
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on. Neither end may be
        // overwritten by the other's move: park an ack end sitting on 0 first.
        int ackEnd = ack[1];
        if (ackEnd == 0) ackEnd = ::fcntl(ackEnd, F_DUPFD_CLOEXEC, 4);
        // dup2 leaves close-on-exec off on the new descriptor. A pipe end already in its place
        // still has the flag from pipe2, so it is cleared by hand, or execv would close it. The
        // same holds for descriptor 3 below.
        if (command[0] != 0) {
            if (::dup2(command[0], 0) < 0) ::_exit(1);
            ::close(command[0]);
        } else {
            ::fcntl(0, F_SETFD, 0);
        }
        if (ackEnd != 3) {
            if (::dup2(ackEnd, 3) < 0) ::_exit(1);
            ::close(ackEnd);
        } else {
            ::fcntl(3, F_SETFD, 0);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(path, argv.data());
        ::_exit(1);
    }
    ::close(command[0]);
    ::close(ack[1]);
    // The engine keeps one end of each pipe. With its copy of the acknowledgement write end closed
    // above, awaitAck() can see end of file once the helper is gone.
    mCommandFd = command[1];
    mAckFd = ack[0];
    mPid = child;
    noteChildProgram(child);
    mAckBuffer.clear();
    mStatus = DisplayStatus{};
    mVirtualTarget = CaptureTarget{};

    sleepScaled(KStartSettleMs);
    int status = 0;
    // This catches a failed execv as well, which ends the child through _exit(1). The successful
    // waitpid has reaped the child, so mPid must be dropped and not waited for again.
    if (::waitpid(child, &status, WNOHANG) == child) {
        std::cerr << KTag << "helper exited immediately" << std::endl;
        closePipes();
        forgetChildProgram(mPid);
        mPid = -1;
        return false;
    }
    std::cout << KTag << "helper running (pid " << child << ")" << std::endl;
    mAcknowledges = true;
    // The first answer needs a freshly started helper process to come up and
    // reply: real work, not one of the world's simulated delays, so the
    // world's time factor does not shorten this wait (an answer ends it at
    // once). Scaled, a slow start on a busy machine would count as an old
    // helper and its acknowledgements would be ignored for good.
    if (!sendLine("status")) {
        mAcknowledges = false;
    } else if (!awaitAck(KFirstAckMs)) {
        // A helper that stays silent is kept running, but submit() then returns false and
        // pollStatus() reads nothing from it.
        mAcknowledges = false;
        std::cerr
            << KTag
            << "this helper does not answer the acknowledgement protocol - it is an OLD TavroRes binary."
            << std::endl;
        std::cerr << KTag
                  << "continuing without waiting on it, but the display state cannot be confirmed. "
                     "Rebuild/reinstall so "
                  << mHelperPath << " comes from this source tree." << std::endl;
    }
    return true;
}

bool MacDisplay::submit(const DisplayIntent& request) {
    // Stored before start(), which takes the mode from mIntent, and before an answer is read,
    // since consumeAck() compares with the sequence and stamps mLastEpoch on what it parses.
    mIntent = request;
    mLastEpoch = request.epoch;
    // A display asked away is no longer followed, from now on.
    if (!request.enabled) mVirtualTarget = CaptureTarget{};
    if (mPid <= 0 && !start()) {
        std::cerr << KTag << "cannot start helper for intent" << std::endl;
        return false;
    }
    const std::string origin = commandOrigin(request.origin);
    // The fields are sequence, origin, enabled, width, height, hidpi and mirror: request 12 from
    // "my phone" for 1280 x 800 with hidpi goes out as "state 12 my_phone 1 1280 800 1 0".
    const std::string command = "state " + std::to_string(request.sequence) + " " + origin + " " +
                                flag(request.enabled) + " " + std::to_string(request.width) + " " +
                                std::to_string(request.height) + " " + flag(request.hidpi) + " " +
                                flag(request.mirror);
    trace("send", "origin=" + (request.origin.empty() ? std::string("unknown") : request.origin) +
                      ",enabled=" + flag(request.enabled) + ",mode=" + std::to_string(request.width) + "x" +
                      std::to_string(request.height) + ",hidpi=" + flag(request.hidpi) +
                      ",mirror=" + flag(request.mirror));
    std::cout << KTag << command << std::endl;
    mHandedRequest = true;
    // False covers two cases: the line could not be written, or it went to a helper that does not
    // acknowledge, so there is no answer to wait for.
    return sendLine(command) && mAcknowledges;
}

bool MacDisplay::sendLine(const std::string& line) {
    if (mCommandFd < 0) return false;
    const std::string text = line + "\n";
    // A helper that has gone must not end the engine with SIGPIPE: block it
    // on this thread for the write and take back one it raised.
    sigset_t pipeSet;
    sigset_t old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t done = 0;
    bool ok = true;
    while (done < text.size()) {
        const ssize_t n = ::write(mCommandFd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        const int error = errno;
        // The signal must be taken while it is still blocked, or restoring the mask below would
        // deliver it. One that was pending before the write did not come from here and is left in
        // place.
        if (error == EPIPE && !wasPending) {
            const timespec zero{0, 0};
            ::sigtimedwait(&pipeSet, nullptr, &zero);
        }
        std::cerr << KTag << "cannot send command: " << std::strerror(error) << std::endl;
        ok = false;
        break;
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

bool MacDisplay::consumeAck() {
    size_t newline;
    // Takes lines until one parses. Lines of another form are dropped, whatever follows the
    // accepted line stays buffered for the next call, and an incomplete last line waits for more
    // bytes.
    while ((newline = mAckBuffer.find('\n')) != std::string::npos) {
        const std::string line = mAckBuffer.substr(0, newline);
        mAckBuffer.erase(0, newline + 1);
        DisplayStatus parsed;
        if (!parseApplied(line, &parsed)) continue;
        parsed.epoch = mLastEpoch;
        mStatus = std::move(parsed);
        // A display on its way into the mirror the request asks for (an
        // answer to an earlier request, before the mirror is made) shows
        // its own, empty, desktop, never the person's screen: capture keeps
        // what it follows until the mirror stands or the request is answered.
        // A display asked away is not followed again on its way out.
        const bool older = mHandedRequest && mStatus.revision != mIntent.sequence;
        // After request 8 asks for a mirror, an answer to request 7 with enabled 1 and mirror 0
        // leaves mVirtualTarget alone, while an enabled answer to 8 sets it to that answer's
        // virtualId.
        const bool onItsWay =
            older && mIntent.enabled && mIntent.mirror && mStatus.enabled && !mStatus.mirror;
        const bool goingAway = older && !mIntent.enabled;
        if (!onItsWay && !goingAway) {
            mVirtualTarget = CaptureTarget{};
            if (mStatus.enabled && mStatus.virtualId != 0) {
                mVirtualTarget.primary = false;
                mVirtualTarget.displayId = mStatus.virtualId;
            }
        }
        sayBacking();
        const DisplayStatus& s = mStatus;
        trace("ack", "enabled=" + flag(s.enabled) + ",mode=" + std::to_string(s.width) + "x" +
                         std::to_string(s.height) + ",hidpi=" + flag(s.hidpi) + ",mirror=" + flag(s.mirror) +
                         ",virtual=" + std::to_string(s.virtualId) + ",target=" + std::to_string(s.targetId) +
                         ",generation=" + std::to_string(s.generation) + ",physical=" +
                         std::to_string(s.physicalCount) + ",active=" + std::to_string(s.activeCount) +
                         ",targetIdentity=" + orNone(s.targetIdentity) + ",targetMode=" +
                         std::to_string(s.targetModeWidth) + "x" + std::to_string(s.targetModeHeight) +
                         ",geometryCompatible=" + flag(s.geometryCompatible) + ",held=" + orNone(s.held) +
                         ",outcome=" + outcomeName(s.outcome) + ",reason=" + orNone(s.outcomeReason));
        return true;
    }
    return false;
}

void MacDisplay::sayBacking() {
    std::string said;
    if (mStatus.enabled && !mStatus.mirror && mStatus.virtualId != 0) {
        const platform::display::VirtualBacking backing =
            platform::display::virtualDisplayBacking(mStatus.virtualId);
        if (backing.simulated) said = backing.why;
    }
    // Each reason is said once: repeated answers for the same display stay quiet, while an empty
    // reason clears the memory, so a later simulated display is announced again.
    if (said == mBackingSaid) return;
    mBackingSaid = said;
    if (said.empty()) return;
    std::cout
        << KTag << "the extended display is simulated, not part of the X desktop: " << said
        << "; a real one needs an X server with RandR 1.5 monitors that can grow its screen: start Xvfb "
           "larger and shrink it, for example `Xvfb :5 -screen 0 3200x1200x24 -noreset` then "
           "`DISPLAY=:5 xrandr --fb 1280x800`, or use an X server whose RandR maximum is beyond its screen"
        << std::endl;
}

// Returns true for one parsed answer, false on timeout, error or end of file. The time is real,
// not scaled, and 0 means taking what is already there without waiting or printing a timeout.
bool MacDisplay::awaitAck(int timeoutMs, uint64_t) {
    if (mAckFd < 0) return false;
    // An earlier read may have brought more than one line; without this look the poll could wait
    // for bytes that are already in mAckBuffer.
    if (consumeAck()) return true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[KReadChunk];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int waitMs = left.count() > 0 ? int(left.count()) : 0;
        pollfd p{mAckFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, waitMs);
        if (ready < 0) {
            if (errno == EINTR && waitMs > 0) continue;
            if (errno != EINTR) return false;
        } else if (ready > 0) {
            const ssize_t n = ::read(mAckFd, chunk, sizeof(chunk));
            if (n == 0) return false;
            if (n > 0) {
                mAckBuffer.append(chunk, size_t(n));
                if (consumeAck()) return true;
                // Keep a line that never ends from growing without bound.
                if (mAckBuffer.size() > KMaxAckBuffer) mAckBuffer.clear();
                continue;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    if (timeoutMs != 0) std::cerr << KTag << "timed out waiting for acknowledgement" << std::endl;
    return false;
}

bool MacDisplay::pollStatus() {
    if (mPid <= 0 || mAckFd < 0 || !mAcknowledges) return false;
    const DisplayStatus before = mStatus;
    // Answers are read before the exit check, so up to 32 last lines of an ending helper still get
    // parsed. Each one replaces mStatus, and only the final state is compared with the one before.
    for (int i = 0; i < KAckBudget; ++i)
        if (!awaitAck(0)) break;
    int waitStatus = 0;
    if (::waitpid(mPid, &waitStatus, WNOHANG) == mPid) {
        trace("helper-exited", "status=" + std::to_string(waitStatus));
        closePipes();
        forgetChildProgram(mPid);
        mPid = -1;
        mAckBuffer.clear();
        mStatus = DisplayStatus{};
        // This status stands in for the answer the helper can no longer give: with request 9
        // current, it carries revision 9 and reads as that request settled and failed.
        mStatus.revision = mIntent.sequence;
        mStatus.settled = true;
        mStatus.outcome = int32_t(DisplayOutcome::Failed);
        mStatus.epoch = mLastEpoch;
        mStatus.outcomeReason = "helper-exited";
        mVirtualTarget = CaptureTarget{};
    }
    const bool changed = !(mStatus == before);
    if (changed && !mIntent.enabled && mStatus.revision == mIntent.sequence && !mStatus.enabled) {
        trace("retire", "disabled transaction settled; retiring helper identity");
        // terminate() wipes mStatus and mIntent, but the caller still has to see the answer that
        // the display is off, so it is put back afterwards. The next submit() finds no helper and
        // starts a new one.
        const DisplayStatus kept = mStatus;
        terminate();
        mStatus = kept;
    }
    return changed;
}

void MacDisplay::closePipes() {
    if (mCommandFd >= 0) ::close(mCommandFd);
    if (mAckFd >= 0) ::close(mAckFd);
    // The -1 lets a second call do nothing and makes sendLine() and awaitAck() refuse at once;
    // closing an old number again could hit a descriptor opened since.
    mCommandFd = -1;
    mAckFd = -1;
}

void MacDisplay::resetAcknowledged() {
    mStatus = DisplayStatus{};
    mVirtualTarget = CaptureTarget{};
    mLastEpoch = 0;
}

void MacDisplay::terminate() {
    if (mPid > 0) {
        std::cout << KTag << "stopping helper (pid " << mPid << ")" << std::endl;
        // awaitExit() also reaps the child. When the line cannot be sent, the chain skips the wait
        // for a voluntary exit and goes straight on to SIGTERM.
        bool exited = mCommandFd >= 0 && sendLine("exit") && awaitExit(mPid, KExitProbes);
        if (!exited) {
            std::cerr << KTag << "helper still up, sending SIGTERM" << std::endl;
            ::kill(mPid, SIGTERM);
            exited = awaitExit(mPid, KTermProbes);
        }
        if (!exited) {
            std::cerr << KTag << "helper unresponsive, sending SIGKILL" << std::endl;
            ::kill(mPid, SIGKILL);
            int status = 0;
            while (::waitpid(mPid, &status, 0) < 0 && errno == EINTR) {
            }
        } else {
            std::cout << KTag << "helper stopped" << std::endl;
        }
    }
    closePipes();
    forgetChildProgram(mPid);
    mPid = -1;
    mAckBuffer.clear();
    mIntent = DisplayIntent{};
    resetAcknowledged();
}

void MacDisplay::stop() {
    if (mPid > 0) {
        terminate();
        return;
    }
    // No helper runs, yet a status may remain from one that exited or was retired by pollStatus().
    resetAcknowledged();
}

}  // namespace Tavro
