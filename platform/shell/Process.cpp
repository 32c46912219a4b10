/*
 * Answers questions about processes and bundles from /proc and Info.plist, holds single processes
 * through pidfds, and chooses the folders for private sockets. A program path from
 * executablePath() or processPath() goes to bundleOfExecutable(), which derives the bundle folder
 * and has its identifier read; runningApplications() does this for each process it lets through.
 * Both folder functions rely on refusal() to judge a candidate before handing it out. The
 * simulated program path and the process's own run folder are shared state, each under its own
 * mutex.
 */
#include "platform/shell/Process.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace platform::shell {
namespace {

std::mutex gMutex;
std::string gExecutable;  // guarded by gMutex; the simulated program path

// Returns the link's target, or an empty string when it cannot be read. readlink() writes no
// terminating zero, so the string is built from the returned length.
std::string readLink(const std::string& path) {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    return std::string(buffer, size_t(n));
}

// "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Why a folder may not hold our private sockets (empty when it may): it
// must be a real folder (not a link), ours, and closed to everyone else.
std::string refusal(const std::string& path) {
    struct stat st {};
    // lstat() looks at the link itself, so even a link to a suitable folder fails the folder test
    // below.
    if (::lstat(path.c_str(), &st) != 0) return path + " cannot be examined (" + std::strerror(errno) + ")";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    if (st.st_uid != ::getuid()) return path + " belongs to uid " + std::to_string(st.st_uid);
    // No group or other permission bit may be set: 0700 passes, while 0750 leaves 050 under the
    // mask and is refused.
    if ((st.st_mode & 077) != 0) return path + " is open to other users";
    return {};
}

std::mutex gRunMutex;
std::string gOwnRunFolder;  // guarded by gRunMutex; made by privateRuntimeFolder()

void removeIfEmpty() {
    std::lock_guard<std::mutex> lock(gRunMutex);
    // rmdir() fails on a folder that still holds something, so sockets left in it are not deleted.
    if (!gOwnRunFolder.empty()) ::rmdir(gOwnRunFolder.c_str());
}

}  // namespace

std::string executablePath() {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        if (!gExecutable.empty()) return gExecutable;
    }
    return readLink("/proc/self/exe");
}

Bundle bundleOfExecutable(const std::string& executable) {
    Bundle bundle;
    bundle.executable = executable;
    const std::string folder = parentOf(executable);
    const std::string marker = ".app/Contents/MacOS";
    if (endsWith(folder, marker)) {
        // Cuts the tail but keeps ".app": "/opt/Foo.app/Contents/MacOS/foo" has the folder
        // "/opt/Foo.app/Contents/MacOS", which becomes "/opt/Foo.app".
        bundle.path = folder.substr(0, folder.size() - std::string("/Contents/MacOS").size());
        bundle.identifier = bundleIdentifierAt(bundle.path);
    } else {
        bundle.path = folder;
    }
    return bundle;
}

Bundle mainBundle() {
    return bundleOfExecutable(executablePath());
}

// Finds the identifier by plain text search, not by parsing the XML: the key, then the next string
// element after it. A missing file, key or closing tag gives an empty string.
std::string bundleIdentifierAt(const std::string& bundlePath) {
    std::ifstream in(bundlePath + "/Contents/Info.plist");
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    const std::string plist = text.str();
    const std::string key = "<key>CFBundleIdentifier</key>";
    const size_t at = plist.find(key);
    if (at == std::string::npos) return {};
    const size_t open = plist.find("<string>", at + key.size());
    if (open == std::string::npos) return {};
    // 8 is the length of "<string>".
    const size_t begin = open + 8;
    const size_t close = plist.find("</string>", begin);
    if (close == std::string::npos) return {};
    // Only white space may sit between the key and its value.
    for (size_t i = at + key.size(); i < open; ++i)
        if (!isspace(static_cast<unsigned char>(plist[i]))) return {};
    return plist.substr(begin, close - begin);
}

std::string processPath(pid_t pid) {
    if (pid <= 0) return {};
    std::string path = readLink("/proc/" + std::to_string(pid) + "/exe");
    // Linux adds this suffix to the link's target once the program file has been unlinked, for
    // instance by an update while it runs. Without the cut such a process would report a path that
    // never existed.
    const std::string deleted = " (deleted)";
    if (endsWith(path, deleted)) path.resize(path.size() - deleted.size());
    return path;
}

std::vector<RunningApplication> runningApplications() {
    std::vector<RunningApplication> apps;
    DIR* proc = ::opendir("/proc");
    if (!proc) return apps;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // /proc also holds entries that are not processes, such as "self" or "meminfo"; only names
        // that are a positive number throughout go on.
        if (pid <= 0 || *end != '\0') continue;
        struct stat st {};
        // The stat() also fails when the process ended after readdir() listed it, and then it is
        // skipped.
        if (::stat(("/proc/" + std::string(entry->d_name)).c_str(), &st) != 0 || st.st_uid != ::getuid())
            continue;
        if (terminated(pid_t(pid))) continue;
        const Bundle bundle = bundleOfExecutable(processPath(pid_t(pid)));
        // For a program outside a bundle the path is just its folder, so the ending is what tells
        // applications apart.
        if (!endsWith(bundle.path, ".app")) continue;
        apps.push_back({pid_t(pid), bundle.path, bundle.identifier});
    }
    ::closedir(proc);
    return apps;
}

bool terminate(pid_t pid, bool force) {
    // kill() takes 0 and negative numbers as process groups, so they must not reach it.
    return pid > 0 && ::kill(pid, force ? SIGKILL : SIGTERM) == 0;
}

bool terminated(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The state letter stands two places after the last parenthesis, as the name may contain some
    // itself: in "42 (a) b) S 1" the search from the end finds the one before "S". A process whose
    // entry cannot be opened counts as ended.
    const size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] == 'Z' ||
           line[paren + 2] == 'X';
}

pid_t parentProcess(pid_t pid) {
    if (pid <= 0) return 0;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return 0;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const size_t paren = line.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(line.substr(paren + 1));
    std::string state;
    long parent = 0;
    if (!(fields >> state >> parent) || parent < 0) return 0;
    return pid_t(parent);
}

bool processUser(pid_t pid, uid_t* uid) {
    if (pid <= 0) return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (status && std::getline(status, line)) {
        if (line.compare(0, 4, "Uid:") != 0) continue;
        // The line lists the real, effective, saved and file system ids in that order; the first
        // is taken.
        std::istringstream fields(line.substr(4));
        unsigned long real = 0;
        if (!(fields >> real)) return false;
        if (uid) *uid = uid_t(real);
        return true;
    }
    return false;
}

ProcessHandle::ProcessHandle(pid_t pid) : mPid(pid) {
    // The call gives -1 on failure, which leaves the handle not valid.
    if (pid > 0) mFd = int(::syscall(SYS_pidfd_open, pid, 0));
}

ProcessHandle::~ProcessHandle() {
    if (mFd >= 0) ::close(mFd);
}

bool ProcessHandle::signal(int sig) const {
    return mFd >= 0 && ::syscall(SYS_pidfd_send_signal, mFd, sig, nullptr, 0) == 0;
}

bool ProcessHandle::waitExit(int timeoutMs) const {
    if (mFd < 0) return true;
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond part may be negative and corrects the seconds: from 1.9 s to 3.1 s is
        // 2000 - 800 = 1200 ms.
        const long long spent =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        const long long left = timeoutMs - spent;
        // A pidfd turns readable when its process has ended.
        pollfd ready{mFd, POLLIN, 0};
        // A negative timeout would make poll() wait without limit, so an overdue wait becomes a
        // single check with 0.
        const int n = ::poll(&ready, 1, int(left > 0 ? left : 0));
        if (n > 0) return true;
        if (n == 0) return false;
        // A signal that interrupts the wait leads to another round, with the remaining time worked
        // out afresh so that the total does not grow.
        if (errno != EINTR) return false;
    }
}

std::string runtimeFolder(std::string* why) {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string folder = "/tmp/tavro-run-" + std::to_string(::getuid());
    if (xdg && *xdg && refusal(xdg).empty()) {
        // A socket's address holds a path of this many bytes at most.
        constexpr size_t KMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
        // The 1 is the slash between folder and name. With Linux's 108-byte sun_path the limit is
        // 107, so a folder of up to 82 bytes fits: 82 + 1 + 24 = 107.
        const size_t longest = std::strlen(xdg) + 1 + KRunSocketNameBytes;
        if (longest <= KMaxSocketPath) return xdg;
        static std::once_flag said;
        std::call_once(said, [&] {
            std::fprintf(
                stderr,
                "[run] XDG_RUNTIME_DIR %s is too long for the sockets placed in it: with their names "
                "(up to %zu bytes) their paths would be up to %zu bytes, %zu more than a unix socket's "
                "address holds (%zu): using %s instead\n",
                xdg, KRunSocketNameBytes, longest, longest - KMaxSocketPath, KMaxSocketPath, folder.c_str());
        });
    }
    ::mkdir(folder.c_str(), 0700);  // an existing folder is judged below
    std::string problem = refusal(folder);
    if (problem.empty()) return folder;
    if (why) *why = std::move(problem);
    return {};
}

std::string privateRuntimeFolder(std::string* why) {
    std::string problem;
    const std::string shared = runtimeFolder(&problem);
    // Still empty when runtimeFolder() succeeded, so this also clears whatever the caller's string
    // held.
    if (why) *why = problem;
    if (!shared.empty()) return shared;
    std::lock_guard<std::mutex> lock(gRunMutex);
    // The folder made earlier is judged again on each call, since it may have been removed or
    // changed; if it no longer passes, a new one is made.
    if (!gOwnRunFolder.empty() && refusal(gOwnRunFolder).empty()) return gOwnRunFolder;
    std::string pattern = "/tmp/tavro-run-" + std::to_string(::getuid()) + ".XXXXXX";
    // mkdtemp() replaces the X's in place and creates the folder with mode 0700, so pattern holds
    // the real name afterwards.
    if (!::mkdtemp(pattern.data())) {
        if (why) *why += std::string("; no private folder could be made: ") + std::strerror(errno);
        return {};
    }
    // A static's initializer runs once, so the exit handler is registered a single time; it
    // removes the folder that gOwnRunFolder names at exit.
    static const bool registered = [] { return std::atexit(removeIfEmpty) == 0; }();
    (void)registered;
    gOwnRunFolder = pattern;
    return gOwnRunFolder;
}

bool peerCredentials(int socketFd, pid_t* pid, uid_t* uid) {
    struct ucred cred {};
    socklen_t length = sizeof cred;
    // For a connected socket the kernel reports the credentials recorded when the connection was
    // set up, not those the peer has now.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
    if (pid) *pid = cred.pid;
    if (uid) *uid = cred.uid;
    return true;
}

namespace sim {
void setExecutablePath(std::string path) {
    std::lock_guard<std::mutex> lock(gMutex);
    gExecutable = std::move(path);
}
}  // namespace sim

}  // namespace platform::shell
