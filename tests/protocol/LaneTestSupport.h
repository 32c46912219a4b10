#pragma once
// Shared pieces of the lane tests: a settable test clock, a UDP peer on a
// chosen loopback address, and a line log that tests can wait on.
#include "engine/protocol/LaneWire.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace Tavro::testing {

// A clock the test moves by hand; nanoseconds, never 0.
struct TestClock {
    static std::atomic<int64_t>& now() {
        static std::atomic<int64_t> value{1'000'000'000'000};
        return value;
    }
    static int64_t read() { return now().load(); }
    static void advanceMs(int64_t ms) { now() += ms * 1'000'000; }
};

// One UDP socket bound to address (a 127.x.y.z loopback address) and
// connected to port on 127.0.0.1.
class UdpPeer {
public:
    explicit UdpPeer(uint16_t port, const char* address = "127.0.0.1") {
        mFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &local.sin_addr);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(mFd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote));
    }
    ~UdpPeer() { ::close(mFd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    bool send(const std::vector<uint8_t>& bytes) {
        return ::send(mFd, bytes.data(), bytes.size(), 0) == ssize_t(bytes.size());
    }
    // The next datagram within timeoutMs; empty when none.
    std::vector<uint8_t> receive(int timeoutMs = 2000) {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, timeoutMs) <= 0) return {};
        std::vector<uint8_t> bytes(2048);
        const ssize_t n = ::recv(mFd, bytes.data(), bytes.size(), 0);
        bytes.resize(n > 0 ? size_t(n) : 0);
        return bytes;
    }
    // True when a datagram is waiting right now.
    bool pending() {
        pollfd entry{mFd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }
    int fd() const { return mFd; }

private:
    int mFd = -1;
};

// Lines collected from another thread, with a wait for one of them.
class LineLog {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLines.push_back(line);
        mChanged.notify_all();
    }
    size_t count(const std::string& line) const {
        std::lock_guard<std::mutex> lock(mMutex);
        size_t n = 0;
        for (const std::string& l : mLines)
            n += l == line ? 1 : 0;
        return n;
    }
    bool waitFor(const std::string& line, size_t times = 1, int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            size_t n = 0;
            for (const std::string& l : mLines)
                n += l == line ? 1 : 0;
            return n >= times;
        });
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines.size();
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
};

}  // namespace Tavro::testing
