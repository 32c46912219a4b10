#include "audio-device/package/alsa-definition/FileEdit.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pthread.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace Tavro::alsa {
namespace {

// Links followed before a chain counts as a loop (the kernel's own limit).
constexpr int KMaxLinks = 40;
constexpr int KPollMs = 5;

int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void pauseMs(int ms) {
    const timespec ts{0, long(ms) * 1000000};
    ::nanosleep(&ts, nullptr);
}

std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// what + ": " + the text of errno.
std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// The termination signals wait on this thread while one of these lives; a
// pending one is delivered when it goes.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        ::sigemptyset(&held);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP, SIGQUIT})
            ::sigaddset(&held, signal);
        ::pthread_sigmask(SIG_BLOCK, &held, &mPrevious);
    }
    ~HeldSignals() { ::pthread_sigmask(SIG_SETMASK, &mPrevious, nullptr); }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;

private:
    sigset_t mPrevious;
};

// Who holds a flock on the file open as fd, as "pid N, name", from the
// kernel's lock table (/proc/locks: "1: FLOCK ADVISORY WRITE <pid>
// <major>:<minor>:<inode> 0 EOF"; waiting requests carry "->" and are
// passed over). Empty when no process this one can see holds one.
std::string flockHolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    char device[32];
    std::snprintf(device, sizeof device, "%02x:%02x:", major(st.st_dev), minor(st.st_dev));
    const std::string exact = device + std::to_string(st.st_ino);
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream table("/proc/locks");
    std::string line;
    long byInode = 0;  // a file system whose locks name another device number
    while (std::getline(table, line)) {
        std::istringstream words(line);
        std::vector<std::string> word{std::istream_iterator<std::string>(words), {}};
        if (word.size() < 6 || word[1] != "FLOCK") continue;
        const long pid = std::strtol(word[4].c_str(), nullptr, 10);
        if (pid <= 0 || pid == ::getpid()) continue;
        const std::string& id = word[5];
        if (id == exact) {
            byInode = pid;
            break;
        }
        if (!byInode && id.size() > inode.size() &&
            id.compare(id.size() - inode.size(), inode.size(), inode) == 0)
            byInode = pid;
    }
    if (!byInode) return {};
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(byInode) + "/comm"), name);
    return "pid " + std::to_string(byInode) + (name.empty() ? "" : ", " + name);
}

// An exclusive flock on "<path>.lock", held until this goes.
class EditLock {
public:
    EditLock() = default;
    ~EditLock() {
        if (mFd >= 0) ::close(mFd);
    }
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;

    bool take(const std::string& path, std::string* error) {
        const std::string lockPath = path + ".lock";
        mFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        struct stat st {};
        if (mFd < 0 || ::fstat(mFd, &st) != 0) {
            *error = systemError("cannot lock " + path + " (" + lockPath + ")");
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = lockPath + " is not a regular file";
            return false;
        }
        const int64_t deadline = nowMs() + KLockWaitMs;
        while (::flock(mFd, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                *error = systemError("cannot lock " + lockPath);
                return false;
            }
            if (nowMs() >= deadline) {
                const std::string holder = flockHolder(mFd);
                *error = lockPath + " is held by another program" +
                         (holder.empty() ? "" : " (" + holder + ")") + "; gave up after " +
                         std::to_string(KLockWaitMs / 1000) + " s";
                return false;
            }
            pauseMs(KPollMs);
        }
        return true;
    }

private:
    int mFd = -1;
};

// Reads the whole file behind fd, from its start.
bool readAll(int fd, std::string* text) {
    text->clear();
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof(buffer), at);
        if (n > 0) {
            text->append(buffer, size_t(n));
            at += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

bool writeAll(int fd, const std::string& text, off_t at) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, at + off_t(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Appends through fd (opened for writing) as other programs append: each
// write lands at the file's end as it is then.
bool appendAll(int fd, const std::string& text) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_APPEND) != 0) return false;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// The programs other than this one that have the file st names open, as
// "pid N, name" from /proc/<pid>/fd (at most three, then "..."); empty when
// none can be seen.
std::string openedBy(const struct stat& st) {
    std::string found;
    int named = 0;
    DIR* processes = ::opendir("/proc");
    if (!processes) return found;
    while (const dirent* process = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end || pid == ::getpid()) continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        DIR* open = ::opendir(fds.c_str());
        if (!open) continue;
        bool holds = false;
        while (const dirent* entry = ::readdir(open)) {
            struct stat file {};
            if (entry->d_name[0] != '.' && ::stat((fds + "/" + entry->d_name).c_str(), &file) == 0 &&
                file.st_dev == st.st_dev && file.st_ino == st.st_ino) {
                holds = true;
                break;
            }
        }
        ::closedir(open);
        if (!holds) continue;
        if (++named > 3) {
            found += "; ...";
            break;
        }
        std::string name;
        std::getline(std::ifstream(std::string("/proc/") + process->d_name + "/comm"), name);
        found +=
            (found.empty() ? "" : "; ") + ("pid " + std::to_string(pid)) + (name.empty() ? "" : ", " + name);
    }
    ::closedir(processes);
    return found;
}

// Opens target with flags, never through a link put there since it was
// followed and never waiting on a named pipe; another program's lease on it
// is waited for until deadline. -1 with errno otherwise.
int openTarget(const std::string& target, int flags, int64_t deadline) {
    for (;;) {
        const int fd = ::open(target.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
        if (fd >= 0 || errno != EWOULDBLOCK || nowMs() >= deadline) return fd;
        pauseMs(1);
    }
}

// The file as it stands, without keeping anyone out; empty when there is
// none.
bool look(const std::string& target, std::string* text, std::string* error) {
    text->clear();
    const int fd = openTarget(target, O_RDONLY, nowMs() + KOthersWaitMs);
    if (fd < 0) {
        if (errno == ENOENT) return true;
        *error = systemError("cannot read " + target);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        ::close(fd);
        *error = target + " is not a regular file";
        return false;
    }
    ok = ok && readAll(fd, text);
    if (!ok) *error = systemError("cannot read " + target);
    ::close(fd);
    return ok;
}

// The file opened for reading and writing, made (mode 0644) when missing.
class Writable {
public:
    ~Writable() {
        if (mFd >= 0) ::close(mFd);  // also lets go of the lease
    }
    int fd() const { return mFd; }

    bool open(const std::string& target, std::string* error) {
        const int64_t deadline = nowMs() + KOthersWaitMs;
        for (;;) {
            mFd = openTarget(target, O_RDWR, deadline);
            if (mFd >= 0 || errno != ENOENT) break;
            std::error_code code;
            std::filesystem::create_directories(folderOf(target), code);
            mFd = openTarget(target, O_RDWR | O_CREAT | O_EXCL, deadline);
            if (mFd >= 0) {
                (void)!::fchmod(mFd, 0644);  // as made, whatever the umask
                break;
            }
            if (errno != EEXIST) break;  // made by another program meanwhile: open that
        }
        struct stat st {};
        if (mFd < 0 || ::fstat(mFd, &st) != 0) {
            *error = systemError("cannot write " + target);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            *error = target + " is not a regular file";
            return false;
        }
        mStat = st;
        return true;
    }

    // Takes the write lease, waiting up to KOthersWaitMs while other
    // programs have the file open. False with *why (the programs, or the
    // reason there are no leases here) when it could not be had.
    bool keepOthersOut(std::string* why) {
        // The notice of a program opening the file meanwhile comes as
        // SIGURG, ignored by default, not as SIGIO, which would end a
        // program that does not expect it.
        ::fcntl(mFd, F_SETSIG, SIGURG);
        const int64_t deadline = nowMs() + KOthersWaitMs;
        while (::fcntl(mFd, F_SETLEASE, F_WRLCK) != 0) {
            if (errno != EAGAIN) {
                *why = std::string("its file system or owner allow no leases: ") + std::strerror(errno);
                return false;
            }
            if (nowMs() >= deadline) {
                const std::string holders = openedBy(mStat);
                *why = "it is open in another program" + (holders.empty() ? "" : " (" + holders + ")");
                return false;
            }
            pauseMs(1);
        }
        return true;
    }

    // Reads the text; while other programs may be writing, a last line
    // without its end is read on until it ends (at most KOthersWaitMs), so
    // that no line is cut in two between this text and their appends.
    bool read(bool othersWrite, std::string* text) {
        const int64_t deadline = nowMs() + KOthersWaitMs;
        for (;;) {
            if (!readAll(mFd, text)) return false;
            if (!othersWrite || text->empty() || text->back() == '\n' || nowMs() >= deadline) return true;
            pauseMs(1);
        }
    }

private:
    int mFd = -1;
    struct stat mStat {};
};

// Writes text over old in the file behind fd (no other program has it
// open), then syncs it; a failed write puts old back.
bool rewrite(int fd, const std::string& old, const std::string& text) {
    HeldSignals held;
    if (writeAll(fd, text, 0) && (text.size() >= old.size() || ::ftruncate(fd, off_t(text.size())) == 0) &&
        ::fsync(fd) == 0)
        return true;
    const int saved = errno;
    if (writeAll(fd, old, 0) && ::ftruncate(fd, off_t(old.size())) == 0) ::fsync(fd);
    errno = saved;
    return false;
}

}  // namespace

bool followLinks(const std::string& path, std::string* target, std::string* error) {
    std::string at = path;
    for (int hops = 0; hops <= KMaxLinks; ++hops) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = at;
            return true;
        }
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = ::readlink(at.c_str(), buffer.data(), buffer.size());
        if (n <= 0 || size_t(n) >= buffer.size()) {
            *error = systemError("cannot read the link " + at);
            return false;
        }
        const std::string next(buffer.data(), size_t(n));
        at = next.front() == '/' ? next : folderOf(at) + "/" + next;
    }
    *error = path + " is a link loop: " + std::strerror(ELOOP);
    return false;
}

bool editFile(const std::string& path, const Editor& edit, std::string* error) {
    EditLock lock;
    if (!lock.take(path, error)) return false;
    std::string target;
    if (!followLinks(path, &target, error)) return false;
    // A first look keeps nobody out: a text that stays as it is ends here.
    std::string old, text;
    if (!look(target, &old, error)) return false;
    if (!edit(old, &text, error)) return false;
    if (text == old) return true;

    Writable file;
    if (!file.open(target, error)) return false;
    std::string why;
    const bool alone = file.keepOthersOut(&why);
    // The text as it stands now, edited again: another program may have
    // added to it since the first look.
    if (!file.read(!alone, &old)) {
        *error = systemError("cannot read " + target);
        return false;
    }
    if (!edit(old, &text, error)) return false;
    if (text == old) return true;
    if (alone) {
        if (rewrite(file.fd(), old, text)) return true;
        *error = systemError("cannot write " + target);
        return false;
    }
    // Others may write meanwhile: only an addition at the end is safe.
    if (text.compare(0, old.size(), old) == 0) {
        HeldSignals held;
        if (appendAll(file.fd(), text.substr(old.size())) && ::fsync(file.fd()) == 0) return true;
        *error = systemError("cannot write " + target);
        return false;
    }
    *error = "cannot rewrite " + target + ": " + why +
             ", and what another program writes to it while it is rewritten could be lost; nothing was "
             "written (close that program and try again)";
    return false;
}

}  // namespace Tavro::alsa
