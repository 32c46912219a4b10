// The start-up probe of a Wayland compositor: only one that answers a
// round trip counts, whatever the socket's state otherwise.
#include "TrayTestEnv.h"
#include "tray/shell/DisplayProbe.h"

#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// A listening socket at path; -1 on failure.
int listenAt(const QString& path) {
    // Zero-filling the address also ends the path with a null byte, since the memcpy below copies
    // only the name's own bytes.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0)
        return -1;
    return fd;
}

}  // namespace

class DisplayProbeTest : public QObject {
    Q_OBJECT

private slots:
    // Each row's first value picks how the test sets up the socket and also becomes part of its
    // file name, as in wayland-mute.
    void waylandAnswers_data() {
        QTest::addColumn<QString>("compositor");
        QTest::addColumn<bool>("answers");
        QTest::newRow("no socket") << "none" << false;
        // Closing a listener leaves its socket file on disk, so this row has a path that exists
        // but refuses connections, unlike the row before.
        QTest::newRow("nobody listens") << "gone" << false;
        // The kernel completes a connection from the listen backlog without any accept, so
        // connecting succeeds here and only the missing reply can give false.
        QTest::newRow("listens, never answers") << "mute" << false;
        QTest::newRow("answers the round trip") << "live" << true;
    }
    void waylandAnswers() {
        QFETCH(QString, compositor);
        QFETCH(bool, answers);
        const QString path = TrayTest::root().path() + "/wayland-" + compositor;
        // bind fails on a path that already exists, so a file left by an earlier run has to go
        // first.
        QFile::remove(path);
        int listener = -1;
        std::thread peer;
        if (compositor != "none") {
            listener = listenAt(path);
            QVERIFY(listener >= 0);
        }
        if (compositor == "gone") {
            ::close(listener);
            // The -1 keeps the cleanup at the end from closing the same descriptor twice.
            listener = -1;
        }
        if (compositor == "live")
            peer = std::thread([listener] {
                // wl_display.sync(new id 2), answered by wl_callback@2.done(serial 1).
                const int client = ::accept(listener, nullptr, nullptr);
                // Three words: the object id, then the size in the upper 16 bits with the opcode
                // in the lower, then the new id. 12u << 16 is thus a 12-byte message with opcode
                // 0.
                uint32_t request[3] = {};
                if (client < 0) return;
                if (::recv(client, request, sizeof request, MSG_WAITALL) == sizeof request &&
                    request[0] == 1 && request[1] == (12u << 16)) {
                    // The reply goes to the id the client picked, which is taken from its request.
                    const uint32_t done[3] = {request[2], 12u << 16, 1};
                    [[maybe_unused]] const ssize_t sent = ::send(client, done, sizeof done, MSG_NOSIGNAL);
                }
                ::close(client);
            });
        // The mute row has to use up its whole limit, so it gets a short one; the long limit
        // leaves a slow machine time to answer.
        QCOMPARE(DisplayProbe::waylandAnswers(path, compositor == "mute" ? 300 : 20000), answers);
        // The thread accepts on the listener, so it is joined before that is closed; destroying a
        // joinable std::thread would end the program.
        if (peer.joinable()) peer.join();
        if (listener >= 0) ::close(listener);
    }

    // WAYLAND_DISPLAY names a socket in the runtime folder, or a path.
    void socketPlace() {
        qputenv("WAYLAND_DISPLAY", "wayland-7");
        QCOMPARE(DisplayProbe::waylandSocket(), qEnvironmentVariable("XDG_RUNTIME_DIR") + "/wayland-7");
        qputenv("WAYLAND_DISPLAY", "/elsewhere/wl");
        QCOMPARE(DisplayProbe::waylandSocket(), QStringLiteral("/elsewhere/wl"));
        qunsetenv("WAYLAND_DISPLAY");
        QVERIFY(DisplayProbe::waylandSocket().isEmpty());
    }
};

TRAY_TEST_MAIN(DisplayProbeTest)
#include "DisplayProbeTest.moc"
