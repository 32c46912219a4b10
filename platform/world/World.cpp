#include "platform/world/World.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::world {
namespace {

// Why another account holds what st describes (empty when nobody else
// does): it belongs to another user, or others may write it.
std::string othersHold(const struct stat& st) {
    if (st.st_uid != ::geteuid())
        return "belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(::geteuid()) + ")";
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("can be written by others (mode ") + mode + ")";
    }
    return {};
}

// A world file opened as fd is used only when it is a regular file of this
// user that nobody else may write; *why says otherwise.
bool isOwnRegular(int fd, std::string* why) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        return false;
    }
    *why = othersHold(st);
    return why->empty();
}

// An open world file holding a flock; closing unlocks.
class LockedFile {
public:
    // Exclusive: opened read-write and created when missing. Shared: opened
    // read-only; a missing file is not an error (missing() tells).
    LockedFile(const std::string& path, bool exclusive) {
        // Never through a link: a link planted in the folder would otherwise
        // make us read or overwrite whatever file it names. Never blocking,
        // and only a regular file: a FIFO or device at a world file's name
        // would hold the program in open() or read() for as long as its
        // planter likes.
        constexpr int KCommon = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        // A watcher that is making sure no program writes the file (a read
        // lease, held for a moment, see readSettled) makes an open for
        // writing answer "try again" instead of waiting: it is tried again.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        for (;;) {
            mFd = ::open(path.c_str(), exclusive ? (O_RDWR | O_CREAT | KCommon) : (O_RDONLY | KCommon), 0600);
            if (mFd >= 0 || errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (mFd < 0) {
            mMissing = !exclusive && errno == ENOENT;
            mProblem = std::string("open ") + path + ": " + std::strerror(errno);
            return;
        }
        if (std::string why; !isOwnRegular(mFd, &why)) {
            mProblem = std::string("open ") + path + ": " + why;
            ::close(mFd);
            mFd = -1;
            return;
        }
        while (::flock(mFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno == EINTR) continue;
            mProblem = std::string("flock ") + path + ": " + std::strerror(errno);
            ::close(mFd);
            mFd = -1;
            return;
        }
    }
    ~LockedFile() {
        if (mFd >= 0) ::close(mFd);
    }
    LockedFile(const LockedFile&) = delete;
    LockedFile& operator=(const LockedFile&) = delete;

    bool ok() const { return mFd >= 0; }
    int fd() const { return mFd; }
    bool missing() const { return mMissing; }
    const std::string& problem() const { return mProblem; }

    bool readAll(std::string* text) {
        text->clear();
        if (::lseek(mFd, 0, SEEK_SET) != 0) return false;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(mFd, buffer, sizeof(buffer));
            if (n == 0) return true;
            if (n < 0) {
                if (errno == EINTR) continue;
                mProblem = std::string("read: ") + std::strerror(errno);
                return false;
            }
            text->append(buffer, size_t(n));
        }
    }

    bool replace(const std::string& text) {
        if (::ftruncate(mFd, 0) != 0 || ::lseek(mFd, 0, SEEK_SET) != 0) {
            mProblem = std::string("truncate: ") + std::strerror(errno);
            return false;
        }
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(mFd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                mProblem = std::string("write: ") + std::strerror(errno);
                return false;
            }
            done += size_t(n);
        }
        return true;
    }

private:
    int mFd = -1;
    bool mMissing = false;
    std::string mProblem;
};

void setError(std::string* error, const std::string& text) {
    if (error) *error = text;
}

// The file's text under a shared lock; a missing file reads as empty.
bool readFileText(const std::string& filePath, std::string* text, std::string* error) {
    LockedFile file(filePath, false);
    if (file.missing()) {
        text->clear();
        return true;
    }
    if (!file.ok() || !file.readAll(text)) {
        setError(error, file.problem());
        return false;
    }
    return true;
}

// readFileText, taken only while no program writes the file: false when one
// may have written it during the read. Its size and times are the same
// before and after the read, and no program has it open for writing once it
// is read: a read lease is granted only then (taken and let go at once; a
// file system or owner that allows none cannot say, and the size and times
// decide alone). Programs of ours write under the file's lock, which the
// read takes too; a writer that takes none (a person's editor, a script)
// truncates the file and then writes it, and a read in between would find it
// empty or half written.
bool readSettled(const std::string& filePath, std::string* text) {
    LockedFile file(filePath, false);
    if (file.missing()) {
        text->clear();
        return true;
    }
    struct stat before {
    }, after{};
    if (!file.ok() || ::fstat(file.fd(), &before) != 0 || !file.readAll(text) ||
        ::fstat(file.fd(), &after) != 0)
        return false;
    if (before.st_size != after.st_size || before.st_mtim.tv_sec != after.st_mtim.tv_sec ||
        before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ctim.tv_sec != after.st_ctim.tv_sec ||
        before.st_ctim.tv_nsec != after.st_ctim.tv_nsec)
        return false;
    // A program that opens the file for writing while the lease is held
    // makes the kernel tell this one: with SIGURG, ignored unless asked for,
    // not SIGIO, which would end it.
    ::fcntl(file.fd(), F_SETSIG, SIGURG);
    if (::fcntl(file.fd(), F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(file.fd(), F_SETLEASE, F_UNLCK);
        return true;
    }
    return errno != EAGAIN;
}

bool parseText(const std::string& text, Json* out, std::string* error) {
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
        *out = Json();
        return true;
    }
    return Json::parse(text, out, error);
}

// ---- The default folder and its fallback -------------------------------------

std::mutex gFolderMutex;  // guards the fallback's creation and hold, its variable and gToldNoFolder
bool gToldNoFolder = false;

// The fallback folder this process uses: a shared flock on its programs file,
// held until exit, says that a program still uses it. The last program to
// let go removes the folder.
constexpr const char* KProgramsFile = ".programs";
int gHoldFd = -1;
pid_t gHoldPid = 0;
std::string gHeldFolder;
// Set once the process let go of its fallback at exit: threads still running
// then keep the old name (gone, so their calls fail) rather than make the
// folder anew.
bool gLetGo = false;

// The default folder's name: $XDG_RUNTIME_DIR/tavro-sim, else
// /tmp/tavro-sim-<uid>.
std::string defaultName() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        return std::string(runtime) + "/tavro-sim";
    return "/tmp/tavro-sim-" + std::to_string(::getuid());
}

// The one fallback of this user, found the same way by every program:
// $HOME/.tavro-sim (HOME, else the account's home). Empty without a home.
std::string sharedFallbackName() {
    std::string home;
    if (const char* env = std::getenv("HOME"); env && *env) {
        home = env;
    } else if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && *entry->pw_dir) {
        home = entry->pw_dir;
    }
    if (home.empty() || home[0] != '/') return {};
    while (home.size() > 1 && home.back() == '/')
        home.pop_back();
    return (home == "/" ? "" : home) + "/.tavro-sim";
}

// Why a folder may not hold our world (empty when it may): it must be a real
// folder (not a link), ours, and closed to everyone else. A folder of that
// name made by another user would let them read our world, plant links in
// it, or swap its files under us.
std::string refusal(const std::string& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return std::string("cannot be examined (") + std::strerror(errno) + ")";
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a folder";
    if (st.st_uid != ::geteuid()) return "belongs to uid " + std::to_string(st.st_uid);
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
        return std::string("is open to others (mode ") + mode + ")";
    }
    return {};
}

int removeEntry(const char* entry, const struct stat*, int, FTW*) {
    ::remove(entry);
    return 0;
}

// How long a program waits for another's choice of its world (or for the
// last program removing the fallback) before it chooses on its own: each
// holds the lock for a few system calls, but a program forked without exec
// at that moment keeps it for as long as it lives.
constexpr int KChoiceWaitMs = 2000;
constexpr int KChoicePollMs = 2;
// Tries before a fallback lost each time to its last program removing it
// gives way to a private folder.
constexpr int KTries = 3;

// The user's fallback folder opened and locked (an exclusive flock on the
// folder itself) while one program chooses its world or the last program
// removes the folder, so that no program finds the fallback unheld and goes
// to the default folder while another joins it, nor joins it while it goes.
// Only a real folder (never a link), ours and closed to others, is locked;
// usable() is false otherwise, and when there is no such folder.
class ChoiceLock {
public:
    explicit ChoiceLock(const std::string& dir) {
        mFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (mFd < 0) return;
        struct stat st {};
        if (::fstat(mFd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
            close();
            return;
        }
        for (int waited = 0; ::flock(mFd, LOCK_EX | LOCK_NB) != 0;) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK || waited >= KChoiceWaitMs) break;  // chosen without it
            ::usleep(KChoicePollMs * 1000);
            waited += KChoicePollMs;
        }
        // Its last program may have moved it away while we waited.
        struct stat now {};
        if (::lstat(dir.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
            mMoved = true;
            close();
        }
    }
    ~ChoiceLock() { close(); }
    ChoiceLock(const ChoiceLock&) = delete;
    ChoiceLock& operator=(const ChoiceLock&) = delete;

    bool usable() const { return mFd >= 0; }
    bool moved() const { return mMoved; }
    // Whether programs hold the fallback (a shared flock on its programs
    // file): its last program has not let go. Only while usable().
    bool held() const {
        const int fd =
            ::openat(mFd, KProgramsFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return false;
        struct stat st {};
        const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        int locked = 0;
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        const bool held = regular && locked != 0 && errno == EWOULDBLOCK;
        ::close(fd);  // lets go of the probe's lock, if it got one
        return held;
    }

private:
    void close() {
        if (mFd >= 0) ::close(mFd);
        mFd = -1;
    }

    int mFd = -1;
    bool mMoved = false;
};

// At exit: the last program of the fallback removes it, under the folder's
// choice lock, so that no program starting meanwhile joins it on its way
// out, and no program ending meanwhile takes it for still held. It is
// renamed first; a program that opened the programs file before and waits
// for its hold finds it unlinked and chooses again.
void releaseFallback() {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (gHoldFd < 0 || gHoldPid != ::getpid()) return;  // a forked child leaves its parent's hold alone
    {
        const ChoiceLock choice(gHeldFolder);
        if (::flock(gHoldFd, LOCK_EX | LOCK_NB) == 0) {
            const std::string leaving = gHeldFolder + ".gone." + std::to_string(::getpid());
            if (::rename(gHeldFolder.c_str(), leaving.c_str()) == 0) {
                ::unlink((leaving + "/" + KProgramsFile).c_str());
                ::nftw(leaving.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
            }
        }
        // Let go still under the choice lock: of two programs ending at
        // once, each finds the other's hold, and the one that takes the
        // choice lock second must find the first's gone, or neither
        // removes the folder.
        ::close(gHoldFd);
    }
    gHoldFd = -1;
    gLetGo = true;
}

// Counts this process among the programs of dir until it exits; false when
// dir is on its way out (its last program is removing it). Caller holds
// gFolderMutex.
bool holdFallback(const std::string& dir) {
    if (gHoldFd >= 0) return gHeldFolder == dir;
    const std::string file = dir + "/" + KProgramsFile;
    const int fd =
        ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return false;
    int locked = 0;
    while ((locked = ::flock(fd, LOCK_SH)) != 0 && errno == EINTR) {
    }
    struct stat st {};
    if (locked != 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink == 0) {
        ::close(fd);
        return false;
    }
    gHoldFd = fd;
    gHoldPid = ::getpid();
    gHeldFolder = dir;
    static const bool registered = std::atexit(releaseFallback) == 0;
    (void)registered;
    return true;
}

// The fallback inherited from the program that started us, when it still is
// a private folder of ours and not on its way out.
const char* inheritedFallback() {
    const char* dir = std::getenv(KFallbackVariable);
    if (!dir || !*dir || !refusal(dir).empty()) return nullptr;
    return holdFallback(dir) ? dir : nullptr;
}

// Holds dir as this program's world and names it for the programs it starts.
std::string useFallback(const std::string& dir) {
    ::setenv(KFallbackVariable, dir.c_str(), 1);
    return dir;
}

// A private folder of this process and the programs it starts, in place of
// the refused default when the user's one fallback cannot be had.
std::string privateFallback(const std::string& refused, const std::string& why) {
    std::string pattern = "/tmp/tavro-sim-" + std::to_string(::getuid()) + ".XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        if (!gToldNoFolder)
            std::fprintf(stderr,
                         "[world] %s %s, and no private folder could be made (%s): no simulated world\n",
                         refused.c_str(), why.c_str(), std::strerror(errno));
        gToldNoFolder = true;
        return KNoFolder;
    }
    holdFallback(pattern);
    std::fprintf(stderr,
                 "[world] %s %s: using the private folder %s instead; only programs started from this one "
                 "share it\n",
                 refused.c_str(), why.c_str(), pattern.c_str());
    return useFallback(pattern);
}

// The world of a program that inherited none. While programs of the user
// hold the user's fallback ($HOME/.tavro-sim), that is the world, whatever
// became of the default folder since they fell back to it: every program
// thus joins the world the running ones use. Otherwise the default folder,
// when it is ours and private (made when missing), else the fallback (made
// when missing), else a private folder. The choice is made under the
// fallback folder's choice lock where it exists, so programs starting
// together, or while the fallback's last program ends, agree. At start
// (atStart), a default folder that does not exist yet is left for the first
// use, which returns empty. Says on standard error which folder it took in
// place of the default. Caller holds gFolderMutex.
std::string chooseFolder(bool atStart) {
    const std::string dir = defaultName();
    const std::string shared = sharedFallbackName();
    for (int attempt = 0; !shared.empty() && attempt < KTries; ++attempt) {
        const ChoiceLock choice(shared);
        if (choice.moved()) continue;
        if (choice.usable() && choice.held()) {
            if (!holdFallback(shared)) continue;
            struct stat st {};
            const bool exists = ::lstat(dir.c_str(), &st) == 0;
            if (const std::string why = exists ? refusal(dir) : std::string(); !why.empty())
                std::fprintf(stderr, "[world] %s %s: using %s instead\n", dir.c_str(), why.c_str(),
                             shared.c_str());
            else
                std::fprintf(stderr, "[world] using %s, which programs of yours still use, instead of %s\n",
                             shared.c_str(), dir.c_str());
            return useFallback(shared);
        }
        struct stat st {};
        if (atStart && ::lstat(dir.c_str(), &st) != 0) return {};  // made at first use
        if (::mkdir(dir.c_str(), 0700) == 0) return dir;
        const std::string why = refusal(dir);
        if (why.empty()) return dir;
        if (!choice.usable()) {
            // Made now and chosen again under its own lock.
            if (::mkdir(shared.c_str(), 0700) != 0 && errno != EEXIST) break;
            if (!refusal(shared).empty()) break;
            continue;
        }
        if (!holdFallback(shared)) continue;
        std::fprintf(stderr, "[world] %s %s: using %s instead\n", dir.c_str(), why.c_str(), shared.c_str());
        return useFallback(shared);
    }
    struct stat st {};
    if (atStart && ::lstat(dir.c_str(), &st) != 0) return {};
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    const std::string why = refusal(dir);
    return why.empty() ? dir : privateFallback(dir, why);
}

std::string defaultFolder() {
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (gHoldFd >= 0 || gLetGo) return gHeldFolder;
    if (const char* inherited = inheritedFallback()) return inherited;
    return chooseFolder(false);
}

// At program start, before any thread can read the environment: a fallback
// the user's programs hold is joined, and a default folder that someone
// else already holds is replaced, now, so that setting the fallback's
// variable races with nothing. A default folder made (or planted) later is
// dealt with by defaultFolder() at first use.
[[maybe_unused]] const bool gCheckedAtStart = [] {
    if (const char* sim = std::getenv(KFolderVariable); sim && *sim) return true;
    std::lock_guard<std::mutex> lock(gFolderMutex);
    if (!inheritedFallback()) chooseFolder(true);
    return true;
}();

}  // namespace

void letGo() {
    releaseFallback();
}

// ---- Files --------------------------------------------------------------

std::string folder() {
    if (const char* sim = std::getenv(KFolderVariable); sim && *sim) {
        ::mkdir(sim, 0700);  // an existing folder is left as it is
        return sim;
    }
    return defaultFolder();
}

std::string path(std::string_view file) {
    return folder() + "/" + std::string(file);
}

std::string unusableReason() {
    const char* sim = std::getenv(KFolderVariable);
    const bool named = sim && *sim;
    const std::string dir = folder();
    const std::string which = named ? std::string(" named by ") + KFolderVariable
                                    : std::string(" chosen while ") + KFolderVariable + " is unset";
    if (dir == KNoFolder)
        return std::string("the simulated world has no folder: the default \"") + defaultName() +
               "\" cannot be used and no private folder could be made (" + KFolderVariable + " is unset)";
    const std::string subject = "the simulated world \"" + dir + "\"" + which;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return subject + " cannot be reached: " + std::strerror(errno);
        // folder() tried to make it; a second try tells why that failed.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            return subject + " does not exist and cannot be made: " + std::strerror(errno);
        if (::stat(dir.c_str(), &st) != 0) return subject + " cannot be reached: " + std::strerror(errno);
    }
    if (!S_ISDIR(st.st_mode)) return subject + " is not a folder";
    // Another account that made the folder, or may write into it, could
    // plant files that the programs act on (records of input to take back,
    // display and power states) or swap ours under them.
    if (const std::string why = othersHold(st); !why.empty()) return subject + " " + why;
    // The effective user's rights, as every open of a world file meets them.
    const std::pair<int, const char*> KNeeds[] = {{R_OK, "read"}, {W_OK, "written"}, {X_OK, "entered"}};
    for (const auto& [mode, verb] : KNeeds) {
        if (::faccessat(AT_FDCWD, dir.c_str(), mode, AT_EACCESS) != 0)
            return subject + " cannot be " + verb + ": " + std::strerror(errno);
    }
    return {};
}

bool read(std::string_view file, Json* out, std::string* error) {
    std::string text;
    if (!readFileText(path(file), &text, error)) return false;
    return parseText(text, out, error);
}

bool readText(std::string_view file, std::string* text, std::string* error) {
    return readFileText(path(file), text, error);
}

int openAppend(std::string_view file) {
    const int fd =
        ::open(path(file).c_str(),
               O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    std::string why;
    if (fd < 0 || isOwnRegular(fd, &why)) return fd;
    ::close(fd);
    errno = EINVAL;  // not a regular file of ours
    return -1;
}

int openRewrite(std::string_view file) {
    const int fd =
        ::open(path(file).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
    std::string why;
    if (fd < 0 || isOwnRegular(fd, &why)) return fd;
    ::close(fd);
    errno = EINVAL;  // not a regular file of ours
    return -1;
}

bool write(std::string_view file, const Json& value, std::string* error) {
    LockedFile locked(path(file), true);
    if (!locked.ok() || !locked.replace(value.dump())) {
        setError(error, locked.problem());
        return false;
    }
    return true;
}

bool update(std::string_view file, const std::function<void(Json&)>& change, std::string* error) {
    LockedFile locked(path(file), true);
    std::string text;
    Json value;
    if (!locked.ok() || !locked.readAll(&text)) {
        setError(error, locked.problem());
        return false;
    }
    if (!parseText(text, &value, error)) return false;
    const std::string before = value.dump();
    change(value);
    std::string after = value.dump();
    if (!text.empty() && after == before) return true;
    if (!locked.replace(after)) {
        setError(error, locked.problem());
        return false;
    }
    return true;
}

// ---- Watching -----------------------------------------------------------

struct Watch::Entry {
    std::string path;
    std::function<void(const Json&)> onChange;
    std::string lastText;  // touched only by the world thread after construction
    bool removed = false;  // guarded by the watcher's mutex
    bool running = false;  // guarded by the watcher's mutex: onChange in progress
};

namespace {

// The world thread: reads a watched file when its folder reports it written,
// replaced or removed (a write is seen once its writer closes the file), and
// every watched file once a second besides, which also renews the folders'
// watches (a folder removed and made again). Without change notification it
// reads every file each poll interval. A file is taken only as it stands
// while no program writes it (readSettled), so no half-written or
// truncated text is read: one being written is read again once its writer
// has closed it.
class Watcher {
public:
    static Watcher& instance() {
        static Watcher* watcher = new Watcher();  // lives until exit; its thread never ends
        return *watcher;
    }

    void add(const std::shared_ptr<Watch::Entry>& entry) {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.push_back(entry);
        if (!mStarted) {
            mStarted = true;
            mNotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            mWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            std::thread([this] { loop(); }).detach();
        }
        watchFolderLocked(folderOf(entry->path));
        // A change made between the caller's first read and the watch above
        // reported nothing: the file is read once more on the world thread.
        mFresh.push_back(entry->path);
        const uint64_t one = 1;
        if (mWake >= 0) (void)!::write(mWake, &one, sizeof one);
    }

    void remove(const std::shared_ptr<Watch::Entry>& entry) {
        std::unique_lock<std::mutex> lock(mMutex);
        entry->removed = true;
        if (std::this_thread::get_id() != mThread) mIdle.wait(lock, [&] { return !entry->running; });
        for (auto it = mEntries.begin(); it != mEntries.end(); ++it) {
            if (*it == entry) {
                mEntries.erase(it);
                break;
            }
        }
    }

    uint64_t addListener(std::function<void()> listener) {
        std::lock_guard<std::mutex> lock(mListenerMutex);
        mListeners.emplace(++mLastListener, std::move(listener));
        return mLastListener;
    }

    void removeListener(uint64_t id) {
        std::lock_guard<std::mutex> lock(mListenerMutex);
        mListeners.erase(id);
    }

private:
    static constexpr uint32_t KEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
    static constexpr std::chrono::milliseconds KRenewInterval{1000};

    static std::string folderOf(const std::string& file) {
        const size_t slash = file.rfind('/');
        return slash == std::string::npos ? std::string(".") : file.substr(0, slash);
    }

    // Guarded by mMutex. A folder that cannot be watched makes the thread
    // read every file each poll interval.
    void watchFolderLocked(const std::string& folder) {
        if (mNotify < 0) return;
        const int wd = ::inotify_add_watch(mNotify, folder.c_str(), KEvents);
        if (wd < 0) {
            mUnwatched = true;
            return;
        }
        std::vector<std::string>& names = mFolders[wd];
        if (std::find(names.begin(), names.end(), folder) == names.end()) names.push_back(folder);
    }

    // Waits for the next round; fills changed with the paths reported, or
    // sets *all when every file is to be read.
    void wait(std::vector<std::string>* changed, bool* all) {
        bool pollEveryFile = mNotify < 0;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            pollEveryFile = pollEveryFile || mUnwatched;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= mNextRenew) {
            renew();
            *all = true;
            return;
        }
        if (mNotify < 0) {
            std::this_thread::sleep_for(KPollInterval);
            *all = true;
            return;
        }
        const auto untilRenew = std::chrono::ceil<std::chrono::milliseconds>(mNextRenew - now);
        const auto timeout = pollEveryFile ? std::min(untilRenew, KPollInterval) : untilRenew;
        pollfd fds[2] = {{mNotify, POLLIN, 0}, {mWake, POLLIN, 0}};
        const int ready = ::poll(fds, mWake >= 0 ? 2 : 1, int(timeout.count()));
        if (ready <= 0) {
            *all = pollEveryFile;
            return;
        }
        if (mWake >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            (void)!::read(mWake, &count, sizeof count);
            std::lock_guard<std::mutex> lock(mMutex);
            changed->insert(changed->end(), mFresh.begin(), mFresh.end());
            mFresh.clear();
        }
        if (!(fds[0].revents & POLLIN)) return;
        alignas(inotify_event) char buffer[8192];
        for (;;) {
            const ssize_t n = ::read(mNotify, buffer, sizeof buffer);
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mMutex);
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) {
                    // Events were lost, or a folder went away: read everything,
                    // and watch the folders afresh at once.
                    *all = true;
                    mNextRenew = {};
                    if (event->mask & IN_IGNORED) mFolders.erase(event->wd);
                    continue;
                }
                const auto folder = mFolders.find(event->wd);
                if (folder == mFolders.end() || event->len == 0) continue;
                for (const std::string& name : folder->second)
                    changed->push_back(name + "/" + event->name);
            }
        }
    }

    void renew() {
        mNextRenew = std::chrono::steady_clock::now() + KRenewInterval;
        std::lock_guard<std::mutex> lock(mMutex);
        mUnwatched = false;
        for (const auto& entry : mEntries)
            watchFolderLocked(folderOf(entry->path));
    }

    void loop() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mThread = std::this_thread::get_id();
        }
        mNextRenew = std::chrono::steady_clock::now() + KRenewInterval;
        std::vector<std::shared_ptr<Watch::Entry>> round;
        std::vector<std::string> changed;
        for (;;) {
            bool all = false;
            changed.clear();
            wait(&changed, &all);
            if (!all && changed.empty()) continue;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                round = mEntries;
            }
            for (const auto& entry : round) {
                if (all || std::find(changed.begin(), changed.end(), entry->path) != changed.end())
                    poll(entry);
            }
            round.clear();
        }
    }

    void poll(const std::shared_ptr<Watch::Entry>& entry) {
        std::string text;
        if (!readSettled(entry->path, &text) || text == entry->lastText) return;
        entry->lastText = text;
        Json value;
        if (!parseText(text, &value, nullptr)) return;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (entry->removed) return;
            entry->running = true;
        }
        entry->onChange(value);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            entry->running = false;
        }
        mIdle.notify_all();
        std::vector<std::function<void()>> listeners;
        {
            std::lock_guard<std::mutex> lock(mListenerMutex);
            for (const auto& [id, listener] : mListeners)
                listeners.push_back(listener);
        }
        for (const auto& listener : listeners)
            listener();
    }

    std::mutex mListenerMutex;  // guards mListeners and mLastListener
    std::map<uint64_t, std::function<void()>> mListeners;
    uint64_t mLastListener = 0;

    std::mutex mMutex;  // guards the entries list, each entry's removed/running, mThread, mFolders,
                        // mUnwatched, mFresh
    std::condition_variable mIdle;
    std::vector<std::shared_ptr<Watch::Entry>> mEntries;
    std::thread::id mThread;
    bool mStarted = false;
    int mNotify = -1;                                  // set once, before the thread starts
    int mWake = -1;                                    // likewise: signalled when mFresh grows
    std::vector<std::string> mFresh;                   // files added since the last round
    std::map<int, std::vector<std::string>> mFolders;  // watch descriptor: the folder names it was added for
    bool mUnwatched = false;                           // some folder could not be watched
    std::chrono::steady_clock::time_point mNextRenew;  // world thread only
};

}  // namespace

uint64_t addChangeListener(std::function<void()> listener) {
    return Watcher::instance().addListener(std::move(listener));
}

void removeChangeListener(uint64_t id) {
    Watcher::instance().removeListener(id);
}

Watch::Watch(std::string file, std::function<void(const Json&)> onChange)
    : mEntry(std::make_shared<Entry>()) {
    mEntry->path = path(file);
    mEntry->onChange = std::move(onChange);
    Json value;
    if (!readFileText(mEntry->path, &mEntry->lastText, nullptr) ||
        !parseText(mEntry->lastText, &value, nullptr))
        value = Json();
    mEntry->onChange(value);
    Watcher::instance().add(mEntry);
}

Watch::~Watch() {
    Watcher::instance().remove(mEntry);
}

// ---- Time -----------------------------------------------------------------

namespace {

struct TimeWorld {
    std::mutex mutex;  // guards watch and watchedPath
    std::unique_ptr<Watch> watch;
    std::string watchedPath;
    std::atomic<double> fileFactor{1.0};
    std::atomic<double> ownFactor{0.0};  // 0: none
};

TimeWorld& timeWorld() {
    static TimeWorld* world = new TimeWorld();  // lives until exit, as its watch's thread
    return *world;
}

}  // namespace

double timeFactor() {
    TimeWorld& w = timeWorld();
    if (const double own = w.ownFactor.load(std::memory_order_relaxed); own > 0) return own;
    {
        // The folder can change between tests; follow the file the
        // environment names now.
        std::lock_guard<std::mutex> lock(w.mutex);
        const std::string filePath = path(KWorldFile);
        if (filePath != w.watchedPath) {
            w.watch.reset();
            w.watchedPath = filePath;
            w.watch = std::make_unique<Watch>(KWorldFile, [&w](const Json& value) {
                const double factor = value["timeFactor"].toDouble(1.0);
                w.fileFactor.store(factor > 0 ? factor : 1.0, std::memory_order_relaxed);
            });
        }
    }
    return w.fileFactor.load(std::memory_order_relaxed);
}

void setTimeFactor(double factor) {
    timeWorld().ownFactor.store(factor > 0 ? factor : 0.0, std::memory_order_relaxed);
}

std::chrono::nanoseconds scaled(std::chrono::nanoseconds delay) {
    return std::chrono::nanoseconds(int64_t(double(delay.count()) * timeFactor()));
}

}  // namespace platform::world
