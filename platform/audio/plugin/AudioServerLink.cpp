#include "platform/audio/plugin/AudioServerLink.h"

#include "platform/ipc/Ipc.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace platform::audio::plugin {
namespace {

namespace ipc = platform::ipc;

int64_t nowMs() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left until deadline, at least 0.
int leftMs(int64_t deadline) {
    const int64_t left = deadline - nowMs();
    return left > 0 ? int(left) : 0;
}

int fail(int fd, std::string* error, std::string text) {
    if (fd >= 0) ::close(fd);
    if (error) *error = std::move(text);
    return -1;
}

// A connection to the server at path that runs as us or root, made before
// deadline; -1 otherwise.
int connectServer(const std::string& path, int64_t deadline, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty()) return fail(-1, error, "no audio server socket path");
    if (const std::string tooLong = ipc::socketPathTooLong(path); !tooLong.empty())
        return fail(-1, error, tooLong);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(-1, error, std::string("socket: ") + std::strerror(errno));
    // A unix-socket connect waits for room in the listener's backlog for at
    // most the send time-out (0 would mean for ever).
    const int wait = leftMs(deadline) > 0 ? leftMs(deadline) : 1;
    const timeval tv{wait / 1000, (wait % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        if (errno == EINTR && leftMs(deadline) > 0) continue;
        if (errno == EAGAIN || errno == EINPROGRESS || errno == EINTR)
            return fail(fd, error, "the audio server at " + path + " takes no connection");
        return fail(fd, error, "the audio server does not answer at " + path + ": " + std::strerror(errno));
    }
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0))
        return fail(fd, error, "the audio server at " + path + " runs as another user");
    return fd;
}

// Sends the request for uid on a new connection and reads the answer, both
// before deadline. Returns the connection, or -1 with *error set.
int ask(const std::string& path, const std::string& uid, int64_t deadline, std::string* error) {
    RecordRequest request;
    if (uid.size() >= sizeof(request.uid)) return fail(-1, error, "device UID too long");
    std::memcpy(request.uid, uid.c_str(), uid.size());
    const int fd = connectServer(path, deadline, error);
    if (fd < 0) return -1;
    // The request fits an empty socket: the send never waits.
    if (::send(fd, &request, sizeof(request), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(sizeof(request)))
        return fail(fd, error, "audio server request to " + path + ": " + std::strerror(errno));
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, leftMs(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return fail(fd, error, "the audio server at " + path + " did not answer in time");
    RecordReply reply;
    const ssize_t n = ::recv(fd, &reply, sizeof(reply), MSG_DONTWAIT);
    if (n != ssize_t(sizeof(reply)) || reply.magic != KRecordMagic)
        return fail(fd, error, "the audio server at " + path + " gave no answer");
    if (reply.status != 0) {
        reply.text[sizeof(reply.text) - 1] = '\0';
        return fail(fd, error, "the audio server at " + path + " refused: " + reply.text);
    }
    return fd;
}

}  // namespace

int startRecording(const std::string& socketPath, const std::string& uid, int timeoutMs, std::string* error) {
    if (uid.empty()) return fail(-1, error, "no device UID");
    return ask(socketPath, uid, nowMs() + timeoutMs, error);
}

bool audioServerAnswers(const std::string& socketPath, int timeoutMs, std::string* error) {
    const int fd = ask(socketPath, "", nowMs() + timeoutMs, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace platform::audio::plugin
