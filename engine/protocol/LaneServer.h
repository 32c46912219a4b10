#pragma once
// The process-wide TCP listener of the tile lanes: accepts lane connections,
// reads each one's 9-byte hello (token and lane index) and hands the socket
// to the session waiting for that token.
#include "engine/protocol/LaneSockets.h"
#include "shared/LogLimiter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace Tavro {

// Thread: ensureListening(), expect() and withdraw() from session threads;
// the accept thread reads hellos and runs arrival handlers while holding the
// server's mutex, so once withdraw() returns no handler of that token runs
// or will run. Lock order: this mutex, then a lane set's mutex.
class LaneServer {
public:
    // Takes ownership of a connected socket with the client's lane index.
    using ArrivalHandler = std::function<void(int fd, uint8_t index)>;

    static constexpr int KHelloTimeoutMs = 2000;  // per connection, from its accept
    static constexpr size_t KMaxPendingHellos = 64;
    // Rest after an accept failed for want of descriptors or memory, in ms.
    static constexpr int KAcceptRetryMs = 100;

    // The instance of the process, made on first use, destroyed at exit.
    static LaneServer& instance();

    LaneServer();
    ~LaneServer();
    LaneServer(const LaneServer&) = delete;
    LaneServer& operator=(const LaneServer&) = delete;

    // Starts listening unless already listening; returns the listening port,
    // 0 when no listener could be opened. The requested port is tried first
    // (0 = any); when it is taken, any free port.
    uint16_t ensureListening(uint16_t port);
    // Lanes quoting token from the client's address go to handler (replacing
    // an earlier handler of the token).
    void expect(uint64_t token, const LanePeer& client, ArrivalHandler handler);
    // Removes the token's handler, if any.
    void withdraw(uint64_t token);
    uint16_t port() const;
    // Tokens currently waited for. For tests.
    size_t waitingCount() const;

    // Hello time-out in milliseconds; set before the first ensureListening.
    int helloTimeoutMs = KHelloTimeoutMs;
    // Receives every line this server writes to standard error (after it is
    // written), on the writing thread; set before the first ensureListening.
    std::function<void(const std::string&)> logTap;

private:
    struct Waiting {
        LanePeer client;
        ArrivalHandler handler;
    };
    void acceptLoop();
    void deliver(int fd, const uint8_t* hello, const LanePeer& from);
    void report(const std::string& line);
    void print(const std::string& text);

    mutable std::mutex mMutex;  // guards every field below
    std::map<uint64_t, Waiting> mWaiting;
    int mListenFd = -1;
    uint16_t mPort = 0;
    std::atomic<bool> mStopping{false};
    int mWakeFd = -1;  // eventfd that ends the accept thread's wait
    std::thread mAcceptThread;
    LogLimiter mLog;  // has a lock of its own: report() runs with or without mMutex
};

}  // namespace Tavro
