#include "engine/mac/StaleCaptureObjects.h"

#include "engine/base/EngineLog.h"
#include "engine/mac/CaptureSocket.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace Tavro {
namespace {

constexpr const char* KSegmentPrefix = "TavroShm";
constexpr const char* KSocketPrefix = "TavroSocket";
constexpr size_t KFolderSuffix = 6;   // mkdtemp's six characters
constexpr size_t KSecretDigits = 16;  // the segment name's random part
// How long the second sweep looks for held objects to be let go, and how
// often, in ms: a killed engine's lock goes within a few hundred ms of its
// end, even on a busy machine.
constexpr int KSecondSweepMs = 5000;
constexpr int KSecondSweepStepMs = 10;

// Reads a decimal number of at least one digit at text[at], moving at past it.
bool readNumber(const char* text, size_t& at, long long* value) {
    const size_t start = at;
    long long v = 0;
    while (std::isdigit(static_cast<unsigned char>(text[at]))) {
        if (v > 100000000000LL) return false;  // no process id is this long
        v = v * 10 + (text[at] - '0');
        ++at;
    }
    *value = v;
    return at > start;
}

bool startsWith(const char* text, const char* prefix) {
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// "TavroShm<pid>_<16 hex digits>.<generation>", or an older engine's
// "TavroShm<pid>.<generation>" (*legacy): the process id, else 0.
pid_t segmentOwner(const char* name, bool* legacy) {
    if (!startsWith(name, KSegmentPrefix)) return 0;
    size_t at = std::strlen(KSegmentPrefix);
    long long pid = 0, generation = 0;
    if (!readNumber(name, at, &pid)) return 0;
    *legacy = name[at] == '.';
    if (!*legacy) {
        if (name[at] != '_') return 0;
        for (size_t i = 1; i <= KSecretDigits; ++i)
            if (!std::isxdigit(static_cast<unsigned char>(name[at + i]))) return 0;
        at += 1 + KSecretDigits;
    }
    if (name[at] != '.') return 0;
    ++at;
    if (!readNumber(name, at, &generation) || name[at] != '\0') return 0;
    return pid > 0 && pid <= INT32_MAX ? pid_t(pid) : 0;
}

// "TavroSocket<pid>": the process id, else 0.
pid_t socketOwner(const char* name) {
    if (!startsWith(name, KSocketPrefix)) return 0;
    size_t at = std::strlen(KSocketPrefix);
    long long pid = 0;
    if (!readNumber(name, at, &pid) || name[at] != '\0') return 0;
    return pid > 0 && pid <= INT32_MAX ? pid_t(pid) : 0;
}

// Whether no process has this id (a process of another user still counts).
// Only as seen from this pid namespace: another one may run it.
bool gone(pid_t pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What a sweep makes of one object: it goes, it is held by somebody (a
// live engine, or a killed one whose lock the system has not let go of
// yet), or it is none of its business.
enum class Verdict { Remove, Held, Leave };

// Whether nobody holds the object: a live engine keeps a shared flock on
// its segments and its socket folder, which a process in any pid namespace
// sees. On Remove the descriptor, exclusively locked, is kept in *held
// while the object is removed.
Verdict unheld(int folder, const char* name, int flags, int* held) {
    const int fd = ::openat(folder, name, flags | O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Verdict::Leave;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const bool locked = errno == EWOULDBLOCK;
        ::close(fd);
        return locked ? Verdict::Held : Verdict::Leave;
    }
    *held = fd;
    return Verdict::Remove;
}

bool ours(const struct stat& info) {
    return info.st_uid == ::geteuid();
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// Opens a folder inside parent without following a link.
Dir openFolder(int parent, const char* name) {
    const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir) ::close(fd);
    return Dir(dir);
}

// Whose objects are removed: ended engines' (nobody holds them), or this
// process's own (it holds them itself, so its locks are not asked).
enum class Whose { Ended, Own };

// Held only counts for an object named for a process that is gone: a
// killed engine's, which the next sweep may find free.
Verdict heldIfGone(Verdict verdict, pid_t owner) {
    return verdict == Verdict::Held && !gone(owner) ? Verdict::Leave : verdict;
}

// A segment of ours that may go: an ended engine's when nobody holds it (an
// older engine's, which held no lock, also only when the process its name
// carries is gone), or one named after this process. On Remove *held is
// the segment exclusively locked until it is removed, or -1.
Verdict removableSegment(int shm, const char* name, Whose whose, int* held) {
    bool legacy = false;
    const pid_t owner = segmentOwner(name, &legacy);
    struct stat info {};
    if (owner == 0 || ::fstatat(shm, name, &info, AT_SYMLINK_NOFOLLOW) != 0) return Verdict::Leave;
    if (!S_ISREG(info.st_mode) || !ours(info)) return Verdict::Leave;
    *held = -1;
    if (whose == Whose::Own) return owner == ::getpid() ? Verdict::Remove : Verdict::Leave;
    if (legacy && !gone(owner)) return Verdict::Leave;
    return heldIfGone(unheld(shm, name, 0, held), owner);
}

// A socket folder of ours whose every entry is a socket of ours named for a
// process that is gone (an ended engine's, which nobody holds) or for this
// process: its sockets are removed, then the folder (Remove when it went).
Verdict removeSocketFolder(int tmp, const char* name, Whose whose) {
    if (!startsWith(name, CaptureSocket::KFolderPrefix) ||
        std::strlen(name) != std::strlen(CaptureSocket::KFolderPrefix) + KFolderSuffix)
        return Verdict::Leave;
    struct stat info {};
    if (::fstatat(tmp, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode) || !ours(info))
        return Verdict::Leave;
    const Dir folder = openFolder(tmp, name);
    if (!folder) return Verdict::Leave;
    const int fd = ::dirfd(folder.get());
    std::vector<std::string> sockets;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        const pid_t owner = socketOwner(entry->d_name);
        struct stat socket {};
        if (owner == 0 || ::fstatat(fd, entry->d_name, &socket, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISSOCK(socket.st_mode) || !ours(socket) ||
            !(whose == Whose::Own ? owner == ::getpid() : gone(owner)))
            return Verdict::Leave;
        sockets.push_back(entry->d_name);
    }
    // An empty folder may belong to an engine between making it and binding.
    if (sockets.empty()) return Verdict::Leave;
    int held = -1;
    if (whose == Whose::Ended) {
        // Every socket in it is named for a process that is gone.
        if (const Verdict verdict = unheld(tmp, name, O_DIRECTORY, &held); verdict != Verdict::Remove)
            return verdict;
    }
    for (const std::string& socket : sockets)
        ::unlinkat(fd, socket.c_str(), 0);
    const bool removed = ::unlinkat(tmp, name, AT_REMOVEDIR) == 0;
    if (held >= 0) ::close(held);
    return removed ? Verdict::Remove : Verdict::Leave;
}

// Sweeps the segments and socket folders that names lists as held (all of
// each folder when names is null): removes those that may go, and lists in
// the result those held although the process they are named for is gone.
StaleCaptureObjects sweep(const std::string& shmFolder, const std::string& tmpFolder, Whose whose,
                          const StaleCaptureObjects* names) {
    StaleCaptureObjects result;
    if (const Dir shm = openFolder(AT_FDCWD, shmFolder.c_str())) {
        const int folder = ::dirfd(shm.get());
        std::vector<std::string> candidates;
        if (names) {
            candidates = names->heldSegments;
        } else {
            while (const dirent* entry = ::readdir(shm.get()))
                candidates.push_back(entry->d_name);
        }
        std::vector<std::pair<std::string, int>> doomed;
        for (const std::string& name : candidates) {
            int held = -1;
            const Verdict verdict = removableSegment(folder, name.c_str(), whose, &held);
            if (verdict == Verdict::Remove) doomed.emplace_back(name, held);
            if (verdict == Verdict::Held) result.heldSegments.push_back(name);
        }
        for (const auto& [name, fd] : doomed) {
            if (::unlinkat(folder, name.c_str(), 0) == 0) ++result.segments;
            if (fd >= 0) ::close(fd);
        }
    }
    if (const Dir tmp = openFolder(AT_FDCWD, tmpFolder.c_str())) {
        std::vector<std::string> candidates;
        if (names) {
            candidates = names->heldFolders;
        } else {
            while (const dirent* entry = ::readdir(tmp.get()))
                if (startsWith(entry->d_name, CaptureSocket::KFolderPrefix))
                    candidates.push_back(entry->d_name);
        }
        for (const std::string& name : candidates) {
            const Verdict verdict = removeSocketFolder(::dirfd(tmp.get()), name.c_str(), whose);
            if (verdict == Verdict::Remove) ++result.folders;
            if (verdict == Verdict::Held) result.heldFolders.push_back(name);
        }
    }
    return result;
}

// This engine's socket folder lies where its capture socket would be made.
std::string ownTemporaryFolder() {
    return CaptureSocket::temporaryFolder(std::string(KSocketPrefix) + std::to_string(::getpid()));
}

void sayRemoved(const StaleCaptureObjects& removed) {
    if (removed.segments == 0 && removed.folders == 0) return;
    logOut("removed what ended engines left behind: " + std::to_string(removed.segments) +
           " frame segment(s), " + std::to_string(removed.folders) + " capture socket folder(s)");
}

}  // namespace

StaleCaptureObjects removeStaleCaptureObjects(const std::string& shmFolder, const std::string& tmpFolder) {
    return sweep(shmFolder, tmpFolder, Whose::Ended, nullptr);
}

StaleCaptureObjects removeHeldCaptureObjects(const std::string& shmFolder, const std::string& tmpFolder,
                                             const StaleCaptureObjects& held) {
    return sweep(shmFolder, tmpFolder, Whose::Ended, &held);
}

void removeStaleCaptureObjects() {
    const std::string shm = "/dev/shm";
    const std::string tmp = ownTemporaryFolder();
    StaleCaptureObjects found = removeStaleCaptureObjects(shm, tmp);
    sayRemoved(found);
    if (!found.anyHeld()) return;
    // A killed engine's lock may outlive its process by a moment (the
    // system lets go of its segment's mapping last); the engine starts
    // meanwhile, and the second sweep, on a thread of its own, takes what
    // is let go. What a live engine in another pid namespace holds stays
    // held, and is left once the time is up.
    std::thread([shm, tmp, held = std::move(found)]() mutable {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(KSecondSweepMs);
        while (held.anyHeld() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(KSecondSweepStepMs));
            held = removeHeldCaptureObjects(shm, tmp, held);
            sayRemoved(held);
        }
    }).detach();
}

StaleCaptureObjects removeOwnCaptureObjects() {
    return sweep("/dev/shm", ownTemporaryFolder(), Whose::Own, nullptr);
}

}  // namespace Tavro
