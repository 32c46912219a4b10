#pragma once
// The tray's end of the tray channel for engine-program tests that have no
// Qt event loop: a listening unix socket at a path of the test's own (the
// engine's --ipc takes the path), the one connection the engine makes,
// lines sent to it and the lines it writes.
//
// Threads: the test's main thread.

#include <chrono>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Tavro::test {

class TraySocket {
public:
    explicit TraySocket(const std::string& path) : mPath(path) {
        ::unlink(path.c_str());
        mListen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (mListen < 0 || ::bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(mListen, 1) != 0) {
            close();
        }
    }
    ~TraySocket() { close(); }
    TraySocket(const TraySocket&) = delete;
    TraySocket& operator=(const TraySocket&) = delete;

    bool listening() const { return mListen >= 0; }
    const std::string& path() const { return mPath; }

    // Waits for the engine's connection.
    bool accept(std::chrono::milliseconds timeout) {
        pollfd p{mListen, POLLIN, 0};
        if (mListen < 0 || ::poll(&p, 1, int(timeout.count())) <= 0) return false;
        mPeer = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        return mPeer >= 0;
    }
    bool send(const std::string& line) {
        const std::string text = line + "\n";
        return mPeer >= 0 && ::send(mPeer, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
    }
    // Reads what the engine wrote so far (its status lines are not needed,
    // but a channel nobody reads would fill up).
    const std::string& drain() {
        char buffer[4096];
        for (;;) {
            pollfd p{mPeer, POLLIN, 0};
            if (mPeer < 0 || ::poll(&p, 1, 0) <= 0) break;
            const ssize_t n = ::recv(mPeer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            mReceived.append(buffer, size_t(n));
        }
        return mReceived;
    }

private:
    void close() {
        if (mPeer >= 0) ::close(mPeer);
        if (mListen >= 0) ::close(mListen);
        mPeer = mListen = -1;
        ::unlink(mPath.c_str());
    }

    std::string mPath;
    int mListen = -1;
    int mPeer = -1;
    std::string mReceived;
};

}  // namespace Tavro::test
