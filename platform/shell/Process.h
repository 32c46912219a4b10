#pragma once
// Bundles and processes as the tray's shell asks for them: the running
// program's own bundle, other processes' executables and bundles, the
// running applications, and the per-user runtime folder for private sockets.
//
// A bundle is a folder "<Name>.app" with "Contents/MacOS/<program>" and
// "Contents/Info.plist" (whose CFBundleIdentifier is the identifier). The
// main bundle of a program outside any bundle is the folder holding it, with
// no identifier.
//
// Threads: any.

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::shell {

struct Bundle {
    std::string path;        // the bundle folder (no trailing slash)
    std::string identifier;  // empty when the bundle has none
    std::string executable;  // the program's full path
};

// The running program's full path (the simulated one when set).
std::string executablePath();
// The bundle of executablePath().
Bundle mainBundle();
// The bundle that holds the given executable.
Bundle bundleOfExecutable(const std::string& executable);
// The identifier in a bundle folder's Contents/Info.plist; empty when none.
std::string bundleIdentifierAt(const std::string& bundlePath);

// A process's executable path (/proc/PID/exe); empty when unknown.
std::string processPath(pid_t pid);

// Applications: processes of this user whose executable lies in a bundle's
// Contents/MacOS folder.
struct RunningApplication {
    pid_t pid = 0;
    std::string bundlePath;
    std::string bundleIdentifier;
};
std::vector<RunningApplication> runningApplications();
// Asks the application to end (SIGTERM); forced: SIGKILL.
bool terminate(pid_t pid, bool force);
// The process is gone (or a zombie nobody reaped yet).
bool terminated(pid_t pid);
// The parent of a process; 0 when unknown.
pid_t parentProcess(pid_t pid);
// The real user id a process runs as. False when unknown.
bool processUser(pid_t pid, uid_t* uid);

// One process held by a handle that stays with it (a pidfd): what is sent
// and waited for through it reaches that process, never a later one that
// took its number. Whatever is proven about the process (its program, its
// user, its parent) is proven after the handle is open, so it holds for the
// process the handle reaches. Not copyable; closed with the object.
class ProcessHandle {
public:
    // Opens a handle on pid; not valid when the process is gone or cannot
    // be held.
    explicit ProcessHandle(pid_t pid);
    ~ProcessHandle();
    ProcessHandle(const ProcessHandle&) = delete;
    ProcessHandle& operator=(const ProcessHandle&) = delete;

    bool valid() const { return mFd >= 0; }
    pid_t pid() const { return mPid; }
    // Sends sig to the process; false when it is gone or refuses.
    bool signal(int sig) const;
    // Waits up to timeoutMs for the process to end; true once it has.
    bool waitExit(int timeoutMs) const;

private:
    pid_t mPid;
    int mFd = -1;
};

// The longest name of a socket placed in the runtime folder below
// ("OrvaneLinkTray" and a uid of up to ten digits).
constexpr size_t KRunSocketNameBytes = 24;

// The per-user folder for private sockets and pid files: XDG_RUNTIME_DIR
// when it is a folder of this user closed to others and short enough for a
// socket of KRunSocketNameBytes in it (else a line on standard error says
// once which path would be too long, and by how much), else
// /tmp/tavro-run-<uid> (made 0700). Empty when neither is safe (for
// example a folder of that name made by another user); *why (when given)
// then says why, naming the folder.
std::string runtimeFolder(std::string* why = nullptr);

// A folder of this process's own for sockets whose name is handed to the
// peer rather than found by it: runtimeFolder() when it is safe, else a
// private folder made under /tmp once per process (mkdtemp, removed at exit
// when empty). *why (when given) says why the shared folder was passed over,
// and stays empty when it was not. Empty when no folder could be made.
std::string privateRuntimeFolder(std::string* why = nullptr);

// The credentials of the process at the other end of a connected local
// socket. False when they cannot be read.
bool peerCredentials(int socketFd, pid_t* pid, uid_t* uid);

namespace sim {
// Makes executablePath() answer the given path (empty: the real one).
void setExecutablePath(std::string path);
}  // namespace sim

}  // namespace platform::shell
