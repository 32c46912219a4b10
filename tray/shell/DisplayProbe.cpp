/*
 * Settles which desktop can be opened by trying Wayland first and X second. probe() orders the
 * Wayland tests from cheap to dear: a socket name from the environment, a plug-in file on disk,
 * and only then a live connection. That connection carries one hand-written sync request, sent by
 * sendAll() and answered in awaitDone(), so neither a Wayland client library nor a Qt platform is
 * needed. No state is kept between calls, and a connection that was opened is closed before the
 * result is returned.
 */
#include "tray/shell/DisplayProbe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <X11/Xlib.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace DisplayProbe {
namespace {

// The wire form of wl_display.sync(new callback 2) and of the answer it
// asks for, wl_callback@2.done: object id, then size << 16 | opcode.
constexpr uint32_t KDisplayObject = 1;
constexpr uint32_t KSyncOpcode = 0;
constexpr uint32_t KCallbackObject = 2;
constexpr uint32_t KDoneOpcode = 0;

// A stream socket may take only part of the data, so the rest is sent in further rounds.
// MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the process.
bool sendAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= size_t(n);
    }
    return true;
}

// Reads events until the callback's done arrives (true) or the deadline,
// the end of the stream or an error comes first.
bool awaitDone(int fd, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // The deadline is fixed once, so a stream of other events cannot prolong the wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    uint8_t buffer[4096];
    size_t have = 0;
    for (;;) {
        while (have >= 8) {
            uint32_t header[2];
            std::memcpy(header, buffer, sizeof header);
            const size_t size = header[1] >> 16;
            // The size counts the 8-byte header. A size of 0 would loop here forever, and one
            // above 4096 could never be completed in the buffer.
            if (size < 8 || size > sizeof buffer) return false;
            // An incomplete message stays at the front for the next recv to extend. As have is
            // then below 4096, recv is never asked for zero bytes, whose result would look like
            // the end of the stream.
            if (have < size) break;
            if (header[0] == KCallbackObject && (header[1] & 0xffff) == KDoneOpcode) return true;
            std::memmove(buffer, buffer + size, have - size);
            have -= size;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t n = ::recv(fd, buffer + have, sizeof buffer - have, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        have += size_t(n);
    }
}

}  // namespace

bool xAnswers() {
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty()) return false;
    Display* connection = XOpenDisplay(name.constData());
    if (!connection) return false;
    XCloseDisplay(connection);
    return true;
}

QString waylandSocket() {
    const QString name = qEnvironmentVariable("WAYLAND_DISPLAY");
    // An absolute path is used as it stands; "wayland-0" with the runtime folder "/run/user/1000"
    // gives "/run/user/1000/wayland-0".
    if (name.isEmpty() || name.startsWith(QLatin1Char('/'))) return name;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return runtime.isEmpty() ? QString() : runtime + QLatin1Char('/') + name;
}

bool waylandAnswers(const QString& socketPath, int timeoutMs) {
    const QByteArray path = QFile::encodeName(socketPath);
    sockaddr_un address{};
    // A path exactly as long as sun_path is refused too, since the zeroed address must keep one
    // byte as terminator.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Twelve bytes in all: the 8-byte header and the 4-byte new id, so the second word is 12 *
    // 65536 + 0 = 786432.
    const uint32_t sync[3] = {KDisplayObject, (12u << 16) | KSyncOpcode, KCallbackObject};
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                          sendAll(fd, sync, sizeof sync) && awaitDone(fd, timeoutMs);
    ::close(fd);
    return answered;
}

bool waylandPluginInstalled() {
    QStringList folders;
    for (const QString& folder : QCoreApplication::libraryPaths())
        folders << folder + QStringLiteral("/platforms");
    const QString own = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH");
    if (!own.isEmpty()) folders << own;
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({QStringLiteral("libqwayland*.so")}, QDir::Files).isEmpty()) return true;
    return false;
}

Desktop probe() {
    const QString wayland = waylandSocket();
    if (!wayland.isEmpty() && waylandPluginInstalled() && waylandAnswers(wayland, KWaylandAnswerMs))
        return Desktop::Wayland;
    return xAnswers() ? Desktop::X11 : Desktop::Neither;
}

}  // namespace DisplayProbe
