/*
 * Opens a unix socket inside a freshly made private folder and waits there for a connection from
 * one given process. listen() has to succeed before acceptFrom() has a descriptor to poll, and
 * close() takes back the descriptors, the socket file and the folder. A failed bind or listen
 * keeps the folder, so a further listen() reuses it.
 */
#include "engine/mac/CaptureSocket.h"

#include "shared/MonotonicClock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

constexpr int KPollSliceMs = 50;
constexpr const char* KFolderPattern = "/TavroCapture.XXXXXX";  // KFolderPrefix and six letters

std::string systemText() {
    return std::strerror(errno);
}

}  // namespace

std::string CaptureSocket::temporaryFolder(const std::string& name) {
    // The whole path has to fit: the pattern takes 20 characters and the slash before the name 1.
    // A name of 16 characters makes that 37, so a TMPDIR of up to 66 characters is used and a
    // longer one gives way to /tmp.
    const size_t extra = std::strlen(KFolderPattern) + 1 + name.size();
    const char* tmp = std::getenv("TMPDIR");
    if (tmp && *tmp == '/') {
        std::string dir = tmp;
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (dir.size() + extra <= KMaxPath) return dir;
    }
    return "/tmp";
}

bool CaptureSocket::listen(const std::string& name, std::string* error) {
    if (mFolder.empty()) {
        std::string pattern = temporaryFolder(name) + KFolderPattern;
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (!::mkdtemp(buffer.data())) {
            *error = "mkdtemp failed: " + systemText();
            return false;
        }
        mFolder = buffer.data();
        // Held for as long as the folder is ours to use: a sweep of ended
        // engines' folders leaves every folder someone holds, whichever pid
        // namespace it looks from.
        mFolderFd = ::open(mFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (mFolderFd < 0 || ::flock(mFolderFd, LOCK_SH | LOCK_NB) != 0) {
            *error = "mkdtemp failed: " + systemText();
            // The error text is built before this call, since the system calls inside close() may
            // change errno.
            close();
            return false;
        }
    }
    mPath = mFolder + "/" + name;
    ::unlink(mPath.c_str());
    mFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (mFd < 0) {
        *error = "socket failed: " + systemText();
        return false;
    }
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, mPath.c_str(), KMaxPath);
    if (::bind(mFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        *error = "bind failed: " + systemText();
        ::close(mFd);
        mFd = -1;
        return false;
    }
    if (::listen(mFd, 1) != 0) {
        *error = "listen failed: " + systemText();
        ::close(mFd);
        mFd = -1;
        return false;
    }
    return true;
}

int CaptureSocket::acceptFrom(pid_t pid, int timeoutMs, bool (*stillWaiting)(void*), void* context,
                              std::string* error) {
    error->clear();
    if (mFd < 0) return -1;
    const uint64_t deadline = VyFlight::monotonicNs() + uint64_t(timeoutMs) * 1000000ull;
    for (;;) {
        const uint64_t now = VyFlight::monotonicNs();
        if (now >= deadline) return -1;
        // Rounded up to whole milliseconds: with 0.3 ms left the poll waits 1 ms, where rounding
        // down would give 0 and spin until the deadline.
        const int left = int((deadline - now + 999999) / 1000000);
        pollfd p{mFd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left < KPollSliceMs ? left : KPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            *error = "accept failed: " + systemText();
            return -1;
        }
        if (ready <= 0) {
            // Reached when a slice ran out or a signal cut it short; a wait ended here leaves
            // *error empty.
            if (stillWaiting && !stillWaiting(context)) return -1;
            continue;
        }
        const int conn = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (conn < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
            *error = "accept failed: " + systemText();
            return -1;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.pid == pid) return conn;
        // Not the service we started: whoever it is gets nothing.
        ::close(conn);
        ++mRefused;
    }
}

// Each step checks its member, so a repeated call does nothing more. The socket file goes before
// the folder because rmdir removes only an empty one, and the lock is dropped last so that the
// folder is still held while it is being removed.
void CaptureSocket::close() {
    if (mFd >= 0) ::close(mFd);
    mFd = -1;
    if (!mPath.empty()) ::unlink(mPath.c_str());
    if (!mFolder.empty()) ::rmdir(mFolder.c_str());
    if (mFolderFd >= 0) ::close(mFolderFd);
    mFolderFd = -1;
    mPath.clear();
    mFolder.clear();
}

}  // namespace Tavro
