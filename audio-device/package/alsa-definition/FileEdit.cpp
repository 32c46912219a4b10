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

// The file as read under the lock; its descriptor stays open (at its end)
// for the appends that follow.
struct Old {
    int fd = -1;
    bool exists = false;
    struct stat st {};
    std::string text;
    ~Old() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads what fd holds from its position to its end into text.
bool readRest(int fd, std::string* text) {
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0) {
            text->append(buffer, size_t(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n == 0;
    }
}

// Whether no program has the file behind fd open for writing: 1 yes, 0 no,
// -1 when leases cannot tell (a file system without them, or not our file).
int writersGone(int fd) {
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return 1;
    }
    return errno == EAGAIN ? 0 : -1;
}

bool readOld(const std::string& target, Old* old, std::string* error) {
    // Never through a link put there since it was followed; never waiting on
    // a named pipe.
    old->fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (old->fd < 0) {
        if (errno == ENOENT) return true;
        *error = systemError("cannot read " + target);
        return false;
    }
    old->exists = true;
    if (::fstat(old->fd, &old->st) != 0) {
        *error = systemError("cannot read " + target);
        return false;
    }
    if (!S_ISREG(old->st.st_mode)) {
        *error = target + " is not a regular file";
        return false;
    }
    // A last line without its end while a program has the file open for
    // writing is most likely being appended: read on until it ends, so that
    // no line is cut in two between this text and the appends after it.
    const int64_t deadline = nowMs() + KSettleMs;
    while (readRest(old->fd, &old->text)) {
        if (old->text.empty() || old->text.back() == '\n' || writersGone(old->fd) != 0 || nowMs() >= deadline)
            return true;
        pauseMs(1);
    }
    *error = systemError("cannot read " + target);
    return false;
}

bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Removes the temporary files an edit killed outright left in folder (ours,
// plain files); under the lock no other edit has one.
void removeLeftTemporaries(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    const size_t prefix = std::strlen(KTemporaryPrefix);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() != prefix + 6 || name.compare(0, prefix, KTemporaryPrefix) != 0) continue;
        struct stat st {};
        const std::string path = folder + "/" + name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlink(path.c_str());
    }
    ::closedir(dir);
}

// A file with other names: written through its own inode. Text that only
// adds to the end is appended, so that appends of others meanwhile stay.
bool writeInPlace(const std::string& target, const Old& old, const std::string& text, std::string* error) {
    const bool extends = text.compare(0, old.text.size(), old.text) == 0;
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (extends ? O_APPEND : 0));
    if (fd < 0) {
        *error = systemError("cannot write " + target);
        return false;
    }
    HeldSignals held;
    bool ok;
    if (extends) {
        ok = writeAll(fd, text.substr(old.text.size()));
    } else {
        ok = ::lseek(fd, 0, SEEK_SET) == 0 && writeAll(fd, text) && ::ftruncate(fd, off_t(text.size())) == 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (!ok) *error = systemError("cannot write " + target);
    ::close(fd);
    return ok;
}

// The new text in a temporary file beside target, renamed over it.
bool replaceWhole(const std::string& target, const Old& old, const std::string& text, std::string* error) {
    HeldSignals held;
    std::string temporary = folderOf(target) + "/" + KTemporaryPrefix + "XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = systemError("cannot write beside " + target);
        return false;
    }
    bool ok = ::fchmod(fd, old.exists ? (old.st.st_mode & 07777) : 0644) == 0;
    if (old.exists && (old.st.st_uid != ::geteuid() || old.st.st_gid != ::getegid()))
        (void)!::fchown(fd, old.st.st_uid, old.st.st_gid);  // only an administrator may
    ok = ok && writeAll(fd, text) && ::fsync(fd) == 0;
    const int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return true;
    *error = "cannot write " + target + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
}

// What other programs appended to the replaced file (still open as fd, read
// to its end) after it was read, appended to the new file at target. Waits
// up to KSettleMs for them to close it; without leases, until its size has
// kept still for a while.
void keepLateAppends(int fd, const std::string& target) {
    const int64_t deadline = nowMs() + KSettleMs;
    std::string late;
    int64_t still = nowMs();
    for (;;) {
        const size_t before = late.size();
        readRest(fd, &late);
        const int gone = writersGone(fd);
        if (gone == 1) {
            readRest(fd, &late);
            break;
        }
        const int64_t now = nowMs();
        if (late.size() != before) still = now;
        if ((gone < 0 && now - still >= 20 * KPollMs) || now >= deadline) break;
        pauseMs(KPollMs);
    }
    if (late.empty()) return;
    const int out = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (out < 0) return;
    if (writeAll(out, late)) ::fsync(out);
    ::close(out);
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
    removeLeftTemporaries(folderOf(target));
    Old old;
    if (!readOld(target, &old, error)) return false;
    std::string text;
    if (!edit(old.text, &text, error)) return false;
    if (text == old.text) return true;
    std::error_code code;
    std::filesystem::create_directories(folderOf(target), code);
    if (old.exists && old.st.st_nlink > 1) return writeInPlace(target, old, text, error);
    if (!replaceWhole(target, old, text, error)) return false;
    if (old.exists) keepLateAppends(old.fd, target);
    return true;
}

}  // namespace Tavro::alsa
