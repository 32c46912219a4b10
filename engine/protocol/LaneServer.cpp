/*
 * Listens for tile-lane connections on one accept thread and matches each one to a session by the
 * token in its hello. A session opens the listener with ensureListening, registers its token with
 * expect and later takes it back with withdraw. The accept thread gathers hello bytes without
 * blocking, then deliver looks the token up and either runs the handler or closes the socket.
 * mMutex is held while a handler runs and is not recursive, so a handler must not call this
 * server's locking methods.
 */
#include "engine/protocol/LaneServer.h"

#include "engine/base/EngineLog.h"
#include "engine/protocol/LaneWire.h"
#include "shared/ByteOrder.h"
#include "shared/MonotonicClock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

const char* const KTag = "[LaneServer] ";

// Milliseconds of the shared monotonic clock: the accept pauses and hello
// deadlines are kept in them.

// A connection whose hello is still being read.
struct PendingHello {
    int fd = -1;
    size_t got = 0;
    uint8_t hello[LaneWire::KHelloBytes] = {};
    int64_t deadlineMs = 0;
    LanePeer from;
};

}  // namespace

LaneServer& LaneServer::instance() {
    static LaneServer server;
    return server;
}

LaneServer::LaneServer() = default;

LaneServer::~LaneServer() {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        if (mListenFd >= 0) ::shutdown(mListenFd, SHUT_RDWR);
        if (mWakeFd >= 0) {
            const uint64_t one = 1;
            (void)!::write(mWakeFd, &one, sizeof(one));
        }
    }
    // Joined without mMutex, because the thread may be in deliver, which needs it. The descriptors
    // are closed only after the join, so the thread does not poll a number that has been closed.
    if (mAcceptThread.joinable()) mAcceptThread.join();
    if (mListenFd >= 0) ::close(mListenFd);
    if (mWakeFd >= 0) ::close(mWakeFd);
}

uint16_t LaneServer::ensureListening(uint16_t port) {
    std::lock_guard<std::mutex> lock(mMutex);
    // The first successful call decides the port; later calls get that port back whatever they ask
    // for.
    if (mPort != 0) return mPort;
    int fd = -1;
    if (port != 0) {
        fd = openLaneListener(port);
        if (fd < 0) {
            report("port " + std::to_string(port) +
                   " is taken; asking for any free port. A firewall that allows only the known lane port "
                   "will block the tiles.");
        }
    }
    if (fd < 0) fd = openLaneListener(0);
    if (fd < 0) {
        report("cannot listen - tiles will stay on the one connection");
        return 0;
    }
    // Asked from the socket itself, because after a request for port 0 the system has picked the
    // number.
    const uint16_t bound = boundPort(fd);
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The listener must not block: the accept loop calls accept4 until it reports EAGAIN, and a
    // blocking call would hang there with hellos unread.
    if (bound == 0 || wake < 0 || !setNonBlocking(fd, true)) {
        ::close(fd);
        if (wake >= 0) ::close(wake);
        return 0;
    }
    mListenFd = fd;
    mWakeFd = wake;
    mPort = bound;
    mStopping = false;
    mAcceptThread = std::thread([this] { acceptLoop(); });
    return mPort;
}

void LaneServer::expect(uint64_t token, const LanePeer& client, ArrivalHandler handler) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWaiting[token] = Waiting{client, std::move(handler)};
}

void LaneServer::withdraw(uint64_t token) {
    std::lock_guard<std::mutex> lock(mMutex);
    mWaiting.erase(token);
}

uint16_t LaneServer::port() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPort;
}

size_t LaneServer::waitingCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mWaiting.size();
}

void LaneServer::print(const std::string& text) {
    logErr(text);
    if (logTap) logTap(text);
}

void LaneServer::report(const std::string& line) {
    // Connections come from anyone on the network: a flood of them writes a
    // few lines a second, then counts.
    mLog.write(KTag + line, [this](const std::string& text) { print(text); });
}

void LaneServer::deliver(int fd, const uint8_t* hello, const LanePeer& from) {
    const uint64_t token = loadLe64(hello);
    const uint8_t index = hello[8];
    // The socket was accepted non-blocking for the hello; the handler gets it in blocking mode.
    setNonBlocking(fd, false);
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = mWaiting.find(token);
    // A token is honoured only on a connection from its session's client.
    if (it == mWaiting.end() || !it->second.client.admits(from)) {
        report("a lane quoted a token nobody is waiting for");
        ::close(fd);
        return;
    }
    // The entry stays in the map, so one token can bring in several lanes. From here on the
    // handler owns fd.
    it->second.handler(fd, index);
}

// Hellos are read from every pending connection at once, each with its own
// deadline, so idle connections cannot make a real client's lanes wait.
void LaneServer::acceptLoop() {
    std::vector<PendingHello> pending;
    std::vector<pollfd> polls;
    pending.reserve(KMaxPendingHellos);
    polls.reserve(KMaxPendingHellos + 2);
    auto drop = [this, &pending](size_t i) {
        report("a connection never said who it was");
        ::close(pending[i].fd);
        pending.erase(pending.begin() + long(i));
    };

    // After an accept that failed for want of descriptors or memory, the
    // listener rests until this time (the connection waits in the kernel).
    int64_t acceptPausedUntil = 0;

    while (!mStopping) {
        mLog.reportEnded([this](const std::string& text) { print(text); });
        // Slot 0 is the wake eventfd, slot 1 the listener, and pending[i] sits in slot i + 2.
        polls.clear();
        polls.push_back({mWakeFd, POLLIN, 0});
        int64_t now = VyFlight::monotonicMs();
        const bool accepting = now >= acceptPausedUntil;
        // While accepting is paused the listener is polled for no events; its waiting connection
        // would otherwise end every poll at once and spin the loop.
        polls.push_back({mListenFd, short(accepting ? POLLIN : 0), 0});
        // At most a second, so that held-back log lines are reported even when nothing arrives.
        // The loop below shortens it to the nearest hello deadline: with 300 ms left on one hello,
        // poll waits 300 ms.
        int64_t wait = accepting ? 1000 : acceptPausedUntil - now;
        for (const PendingHello& p : pending) {
            polls.push_back({p.fd, POLLIN, 0});
            wait = std::min(wait, std::max<int64_t>(0, p.deadlineMs - now));
        }
        const int ready = ::poll(polls.data(), polls.size(), int(wait));
        if (ready < 0 && errno != EINTR) break;
        if (mStopping) break;
        // Read again because poll may have slept; the deadlines below must be compared with the
        // time after the wait.
        now = VyFlight::monotonicMs();

        // Hello bytes (walk backwards: entries may be removed).
        for (size_t i = pending.size(); i-- > 0;) {
            // The slots still match, since new connections are added only after this loop and an
            // erase moves only entries already visited.
            const short events = polls[i + 2].revents;
            PendingHello& p = pending[i];
            if (events != 0) {
                // Asks for no more than the rest of the hello, so bytes the client sent after it
                // stay in the socket for the lane's owner.
                const ssize_t n = ::recv(p.fd, p.hello + p.got, LaneWire::KHelloBytes - p.got, MSG_DONTWAIT);
                if (n > 0) {
                    p.got += size_t(n);
                    if (p.got == LaneWire::KHelloBytes) {
                        // Copied before the erase, which invalidates p.
                        const PendingHello done = p;
                        pending.erase(pending.begin() + long(i));
                        deliver(done.fd, done.hello, done.from);
                        continue;
                    }
                } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    drop(i);
                    continue;
                }
            }
            // Also reached after a partial read: bytes that trickle in do not extend the deadline.
            if (now >= p.deadlineMs) drop(i);
        }

        // New connections.
        bool listenerFailed = false;
        if (accepting && polls[1].revents != 0) {
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof(from);
                const int fd = ::accept4(mListenFd, reinterpret_cast<sockaddr*>(&from), &length,
                                         SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) {
                    // The interrupted call or the connection that died in the queue says nothing
                    // about the listener, so the next one is tried.
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                        report("cannot accept a lane: " + std::string(std::strerror(errno)) +
                               "; trying again in " + std::to_string(KAcceptRetryMs) + " ms");
                        acceptPausedUntil = VyFlight::monotonicMs() + KAcceptRetryMs;
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        listenerFailed = true;
                    }
                    break;
                }
                if (mStopping) {
                    ::close(fd);
                    break;
                }
                // New connections are appended and erasing keeps the order, so index 0 is the one
                // accepted first.
                if (pending.size() >= KMaxPendingHellos) drop(0);  // the oldest gives way
                PendingHello p;
                p.fd = fd;
                p.deadlineMs = VyFlight::monotonicMs() + helloTimeoutMs;
                p.from = LanePeer::fromSockaddr(reinterpret_cast<const sockaddr*>(&from));
                pending.push_back(p);
            }
        }
        if (listenerFailed) break;
    }
    // Connections whose hello was never completed still belong to this loop, so it closes them.
    for (const PendingHello& p : pending)
        ::close(p.fd);
}

}  // namespace Tavro
