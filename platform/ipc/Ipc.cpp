/*
 * Carries request and reply messages between local processes over SOCK_SEQPACKET unix sockets,
 * each bound to a path in a private folder of the user's world. A server claims a service's path
 * with checkIn and takes connections with acceptRequest; a client makes a socket with newReplyPort
 * and connects it with lookUp. Both ends then use sendMessage and receiveMessage, which keep
 * message boundaries and can carry one descriptor, such as a shared memory file for
 * mapMemoryEntry. Failures come back as errno values with 0 for success, and errorText words them.
 */
#include "platform/ipc/Ipc.h"

#include "platform/world/World.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace platform::ipc {
namespace {

constexpr const char* KFolderName = "services";

// Uses the monotonic clock, so setting the system time cannot stretch or cut short a deadline.
int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd until the deadline (negative: none); 0, ETIMEDOUT
// or an errno value.
int waitFor(int fd, short events, int timeoutMs) {
    // The deadline is fixed once, so a poll restarted after a signal waits only for what is left:
    // 100 ms interrupted after 30 continues with 70.
    const int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    for (;;) {
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - nowMs();
            wait = left > 0 ? int(left) : 0;
        }
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, wait);
        // Also true for POLLERR or POLLHUP alone, so 0 means the next socket call will not block,
        // not that it will succeed; that call reports the error.
        if (n > 0) return 0;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
}

bool fillAddress(const std::string& path, sockaddr_un* addr) {
    // sun_path must hold the longest allowed path plus its terminating NUL, which the copy below
    // includes through size() + 1.
    static_assert(KMaxSocketPathBytes + 1 == sizeof(sockaddr_un::sun_path));
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() > KMaxSocketPathBytes) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Closes each descriptor that arrived with a message about to be rejected. The kernel has already
// installed them in this process, so dropping the message alone would leak them.
void closeCarried(msghdr* msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload is the header's length less the aligned header itself: 8 bytes of payload
        // are two 4-byte descriptors. They are copied out with memcpy because the payload is raw
        // bytes, not an int array.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            ::close(fd);
        }
    }
}

}  // namespace

int serviceFolder(std::string* out) {
    const std::string dir = world::folder() + "/" + KFolderName;
    // An existing folder is accepted here only provisionally; the checks below decide whether it
    // may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    struct stat st {};
    // lstat does not follow a link, so a link to a directory fails the S_ISDIR test. The mode test
    // refuses any group or other bit: 0750 & 0077 is 0050, hence EPERM.
    if (::lstat(dir.c_str(), &st) != 0) return errno;
    // Another user's folder, a link, or one others may enter would let them
    // plant or replace a service socket.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0077) != 0) return EPERM;
    *out = dir;
    return 0;
}

std::string socketPathTooLong(std::string_view path) {
    if (path.size() <= KMaxSocketPathBytes) return {};
    return "the socket path is " + std::to_string(path.size()) + " bytes, " +
           std::to_string(path.size() - KMaxSocketPathBytes) + " more than a unix socket's address holds (" +
           std::to_string(KMaxSocketPathBytes) + "): " + std::string(path);
}

// On ENAMETOOLONG the path is still written to out, which errorText relies on to name it. The
// other errors leave out untouched.
int servicePath(std::string_view service, std::string* out) {
    std::string dir;
    if (const int err = serviceFolder(&dir)) return err;
    // A slash would let the name lead out of the checked folder.
    if (service.empty() || service.find('/') != std::string_view::npos) return EINVAL;
    *out = dir + "/" + std::string(service) + ".sock";
    return out->size() > KMaxSocketPathBytes ? ENAMETOOLONG : 0;
}

std::string errorText(int err, std::string_view service) {
    std::string text = std::strerror(err);
    std::string path;
    // ENAMETOOLONG may also be the world folder's own, beyond what any path
    // may be; the socket's path is named only when it was the one too long.
    if (err == ENAMETOOLONG && servicePath(service, &path) == ENAMETOOLONG && !path.empty())
        text += ": " + socketPathTooLong(path);
    return text;
}

// Puts the world's prefix into a shared memory name, so worlds with different prefixes do not
// share objects: prefix "t1" turns both "/frames" and "frames" into "/t1.frames". With no readable
// settings or no acceptable prefix, the name is returned exactly as given.
std::string sharedMemoryName(std::string_view name) {
    world::Json settings;
    if (!world::read(world::KWorldFile, &settings)) return std::string(name);
    const std::string prefix = settings["sharedMemoryPrefix"].toString();
    if (prefix.empty() || prefix.size() > 64) return std::string(name);
    // A slash in particular must not pass, as a shared memory name has just the leading one.
    for (const char c : prefix) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_';
        if (!ok) return std::string(name);
    }
    std::string_view bare = name;
    if (!bare.empty() && bare.front() == '/') bare.remove_prefix(1);
    return "/" + prefix + "." + std::string(bare);
}

int checkIn(std::string_view service, int* listenFd) {
    std::string path;
    if (const int err = servicePath(service, &path)) return err;
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return ENAMETOOLONG;
    // Non-blocking, because acceptRequest calls accept first and relies on EAGAIN when no
    // connection is pending.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno != EADDRINUSE) {
            // errno is saved first, since close may overwrite it.
            const int err = errno;
            ::close(fd);
            return err;
        }
        // Someone answering there holds the service; a dead socket file is
        // left by a server that ended, and is replaced.
        int probe = -1;
        if (newReplyPort(&probe) == 0) {
            // A socket file outlives the process that bound it, so bind's EADDRINUSE alone does
            // not show that a server is running; a completed connect does.
            const bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
            ::close(probe);
            if (alive) {
                ::close(fd);
                return EADDRINUSE;
            }
        }
        ::unlink(path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            const int err = errno;
            ::close(fd);
            return err;
        }
    }
    if (::listen(fd, 64) != 0) {
        const int err = errno;
        ::close(fd);
        return err;
    }
    *listenFd = fd;
    return 0;
}

// Accepts before waiting, so a pending connection is returned even with a timeout of 0. The caller
// owns the returned descriptor.
int acceptRequest(int listenFd, int* connection, int timeoutMs) {
    const int64_t deadline = timeoutMs < 0 ? -1 : nowMs() + timeoutMs;
    for (;;) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            *connection = fd;
            return 0;
        }
        // EAGAIN and ECONNABORTED mean there is nothing to take now, for instance because another
        // acceptor was quicker or the client gave up; both go back to waiting under the same
        // deadline.
        if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) return errno;
        if (errno == EINTR) continue;
        int wait = -1;
        if (deadline >= 0) {
            const int64_t left = deadline - nowMs();
            if (left <= 0) return ETIMEDOUT;
            wait = int(left);
        }
        if (const int err = waitFor(listenFd, POLLIN, wait)) return err;
    }
}

int newReplyPort(int* fd) {
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0) return errno;
    *fd = s;
    return 0;
}

// Connects port, a socket from newReplyPort that stays the caller's to close even on failure. The
// timeout is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
int lookUp(int port, std::string_view service, int timeoutMs) {
    std::string path;
    if (const int err = servicePath(service, &path)) return err;
    sockaddr_un addr;
    if (!fillAddress(path, &addr)) return ENAMETOOLONG;
    // A unix-socket connect waits for room in the listener's backlog for at
    // most the send time-out.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(port, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    while (::connect(port, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EINPROGRESS ? ETIMEDOUT : errno;
    }
    Credentials peer;
    if (const int err = peerCredentials(port, &peer)) return err;
    // The service must run as this process's effective user or as root; otherwise the connection
    // is refused although it succeeded.
    if (peer.uid != ::geteuid() && peer.uid != 0) return EPERM;
    return 0;
}

// For a connected unix socket the kernel recorded these at connect or listen time, so they do not
// follow later changes in the peer.
int peerCredentials(int fd, Credentials* out) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
    out->pid = cred.pid;
    out->uid = cred.uid;
    out->gid = cred.gid;
    return 0;
}

// Sends one message, with passFd attached unless it is negative. The kernel passes on its own
// reference, so the caller keeps passFd and still has to close it.
int sendMessage(int fd, const void* data, size_t size, int passFd, int timeoutMs) {
    if (const int err = waitFor(fd, POLLOUT, timeoutMs)) return err;
    iovec iov{const_cast<void*>(data), size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
    }
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process. MSG_DONTWAIT keeps the waiting in waitFor even on the blocking sockets
        // newReplyPort makes.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return size_t(n) == size ? 0 : EMSGSIZE;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            if (const int err = waitFor(fd, POLLOUT, timeoutMs)) return err;
            continue;
        }
        return errno;
    }
}

// Receives one whole message of at most capacity bytes. On failure size stays 0 and receivedFd -1;
// on success the caller owns the descriptor stored there, if one came.
int receiveMessage(int fd, void* data, size_t capacity, size_t* size, int* receivedFd, int timeoutMs) {
    if (receivedFd) *receivedFd = -1;
    *size = 0;
    for (;;) {
        if (const int err = waitFor(fd, POLLIN, timeoutMs)) return err;
        iovec iov{data, capacity};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for a few descriptors, so that a peer sending more than one
        // cannot leave any open behind MSG_CTRUNC.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        // MSG_CMSG_CLOEXEC marks arriving descriptors at once, leaving no gap in which another
        // thread's fork and exec could inherit them.
        const ssize_t n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return errno;
        }
        // Zero bytes without control data is how the end of the connection shows, so an empty
        // message without a descriptor reads as ECONNRESET too. An empty message carrying one is
        // delivered.
        if (n == 0 && msg.msg_controllen == 0) return ECONNRESET;
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            closeCarried(&msg);
            return EMSGSIZE;
        }
        int carried = -1;
        int extra = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int one;
                std::memcpy(&one, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                // The first descriptor is kept; later ones, or all of them when the caller passed
                // no receivedFd, are closed so they do not leak.
                if (carried < 0 && receivedFd) {
                    carried = one;
                } else {
                    ::close(one);
                    ++extra;
                }
            }
        }
        (void)extra;
        if (receivedFd) *receivedFd = carried;
        *size = size_t(n);
        return 0;
    }
}

// Takes over fd and closes it on success and failure alike; the mapping stays valid without it.
// address is written only on success.
int mapMemoryEntry(int fd, size_t bytes, void** address) {
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode) || st.st_size < 0 || uint64_t(st.st_size) < bytes || bytes == 0) {
        err = EINVAL;
    } else {
        // The size check above matters because touching shared pages past the file's end raises
        // SIGBUS: a 4096-byte file asked for 8192 bytes is refused with EINVAL.
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) {
            err = errno;
        } else {
            ::madvise(p, bytes, MADV_DONTFORK);
            *address = p;
        }
    }
    ::close(fd);
    return err;
}

const char* kernReturnText(int code) {
    switch (code) {
        case 0:
            return "(os/kern) successful";
        case 4:
            return "(os/kern) invalid argument";
        case 8:
            return "(os/kern) no access";
        default:
            return "(os/kern) unknown error";
    }
}

bool processExists(pid_t pid) {
    // kill treats 0 and negative values as process groups, so they must not reach it.
    if (pid <= 0) return false;
    // Signal 0 only checks and delivers nothing. EPERM means the process exists but belongs to
    // someone this one may not signal; a zombie not yet reaped also counts as existing.
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace platform::ipc
