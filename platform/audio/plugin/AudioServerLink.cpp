#include "platform/audio/plugin/AudioServerLink.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform::audio::plugin {
namespace {

int fail(int fd, std::string* error, std::string text) {
    if (fd >= 0) ::close(fd);
    if (error) *error = std::move(text);
    return -1;
}

// A connection to the server at path that runs as us or root; -1 otherwise.
int connectServer(const std::string& path, std::string* error) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path))
        return fail(-1, error, "audio server socket path unusable: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(-1, error, std::string("socket: ") + std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return fail(fd, error, "the audio server does not answer at " + path + ": " + std::strerror(errno));
    ucred peer{};
    socklen_t size = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        (peer.uid != ::geteuid() && peer.uid != 0))
        return fail(fd, error, "the audio server at " + path + " runs as another user");
    return fd;
}

}  // namespace

int startRecording(const std::string& socketPath, const std::string& uid, int timeoutMs, std::string* error) {
    const int fd = connectServer(socketPath, error);
    if (fd < 0) return -1;
    RecordRequest request;
    if (uid.size() >= sizeof(request.uid)) return fail(fd, error, "device UID too long");
    std::memcpy(request.uid, uid.c_str(), uid.size());
    if (::send(fd, &request, sizeof(request), MSG_NOSIGNAL) != ssize_t(sizeof(request)))
        return fail(fd, error, std::string("audio server request: ") + std::strerror(errno));
    pollfd p{fd, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return fail(fd, error, "the audio server did not answer in time");
    RecordReply reply;
    const ssize_t n = ::recv(fd, &reply, sizeof(reply), 0);
    if (n != ssize_t(sizeof(reply)) || reply.magic != KRecordMagic)
        return fail(fd, error, "the audio server gave no answer");
    if (reply.status != 0) {
        reply.text[sizeof(reply.text) - 1] = '\0';
        return fail(fd, error, std::string("the audio server refused: ") + reply.text);
    }
    return fd;
}

bool audioServerAnswers(const std::string& socketPath, std::string* error) {
    const int fd = connectServer(socketPath, error);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace platform::audio::plugin
