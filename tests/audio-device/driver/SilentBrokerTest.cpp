// The engine (tablet mode, under a test tray) beside an audio broker that
// accepts every connection and never answers: the engine asks whether the
// virtual microphone could open on a thread of its own, so new connections
// get their greeting at once and a tablet's picture keeps coming while the
// tray channel's audio state and the session's microphone offer read the
// last answer, which says the broker did not reply.
#include "platform/ipc/Ipc.h"
#include "tests/audio-device/support/MicChain.h"
#include "tests/support/OwnNetwork.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Tavro {
namespace {

using Clock = std::chrono::steady_clock;
using testing::TabletClient;

double msBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The audio service of the test's world, checked in by the test: it accepts
// every connection and holds it, answering nothing, until the caller hangs
// up.
class SilentBroker {
public:
    SilentBroker() {
        if (platform::ipc::checkIn(KVyAudioServiceName, &mListen) != 0) return;
        mThread = std::thread([this] { serve(); });
    }
    ~SilentBroker() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        for (const int fd : mHeld)
            ::close(fd);
        if (mListen >= 0) ::close(mListen);
        std::string path;
        if (platform::ipc::servicePath(KVyAudioServiceName, &path) == 0) ::unlink(path.c_str());
    }
    bool ready() const { return mListen >= 0; }
    int accepted() const { return mAccepted.load(); }

private:
    void serve() {
        std::vector<pollfd> polled;
        while (!mStop) {
            polled.assign(1, pollfd{mListen, POLLIN, 0});
            for (const int fd : mHeld)
                polled.push_back(pollfd{fd, POLLIN, 0});
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            for (size_t i = polled.size(); i-- > 1;) {
                if (polled[i].revents == 0) continue;
                // The request is read and dropped; a hang-up ends the hold.
                char sink[128];
                const ssize_t n = ::recv(polled[i].fd, sink, sizeof(sink), MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN) || (polled[i].revents & (POLLHUP | POLLERR))) {
                    ::close(polled[i].fd);
                    mHeld.erase(mHeld.begin() + ptrdiff_t(i - 1));
                }
            }
            if (polled[0].revents & POLLIN) {
                int conn = -1;
                if (platform::ipc::acceptRequest(mListen, &conn, 0) == 0) {
                    mHeld.push_back(conn);
                    ++mAccepted;
                }
            }
        }
    }

    int mListen = -1;
    std::atomic<bool> mStop{false};
    std::atomic<int> mAccepted{0};
    std::vector<int> mHeld;  // the serving thread's
    std::thread mThread;
};

// The time from connecting to the engine's port to its version greeting.
double greetingMs(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    double took = -1;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        char greeting[12];
        size_t got = 0;
        pollfd p{fd, POLLIN, 0};
        while (got < sizeof(greeting) && ::poll(&p, 1, 10000) == 1) {
            const ssize_t n = ::recv(fd, greeting + got, sizeof(greeting) - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got == sizeof(greeting) && std::memcmp(greeting, "RFB 003.008\n", 12) == 0)
            took = msBetween(start, Clock::now());
    }
    if (fd >= 0) ::close(fd);
    return took;
}

class SilentBrokerEngine : public testing::MicChain {
protected:
    SilentBrokerEngine() : MicChain("silent-broker") {}
};

TEST_F(SilentBrokerEngine, GreetingsAndPicturesDoNotWaitForTheBroker) {
    if (!testing::inOwnNetwork()) return rerunInChainNetwork();
    SilentBroker broker;
    ASSERT_TRUE(broker.ready());
    ASSERT_NO_FATAL_FAILURE(startEngine({}, true));

    // The tablet's session: every update's arrival, on a reader of its own
    // (real-time where allowed, as a tablet reads on a device of its own).
    std::mutex arrivalsMutex;
    std::vector<Clock::time_point> arrivals;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        sendAsTablet(true);
        TabletClient::ServerMessage message;
        while (!stop.load() && mClient->readMessage(&message)) {
            if (message.type != 0) continue;
            std::lock_guard<std::mutex> lock(arrivalsMutex);
            arrivals.push_back(Clock::now());
        }
    });

    // 15 new connections over the 14 s, each timed to its greeting.
    constexpr int KGreetings = 15;
    constexpr auto KWatch = std::chrono::seconds(14);
    const auto start = Clock::now();
    std::vector<double> greetings;
    for (int i = 0; i < KGreetings; ++i) {
        std::this_thread::sleep_until(start + KWatch * i / KGreetings);
        greetings.push_back(greetingMs(mPort));
    }
    std::this_thread::sleep_until(start + KWatch);
    const auto end = Clock::now();
    stop = true;
    // The engine's next update ends the reader's wait.
    reader.join();

    std::sort(greetings.begin(), greetings.end());
    ASSERT_GE(greetings.front(), 0) << "a connection got no greeting";
    const double median = greetings[KGreetings / 2];
    double longestGap = 0, gapAt = 0;
    size_t updates = 0;
    {
        std::lock_guard<std::mutex> lock(arrivalsMutex);
        Clock::time_point last = start;
        arrivals.push_back(end);
        for (const Clock::time_point at : arrivals) {
            if (at < start || at > end) continue;
            if (msBetween(last, at) > longestGap) {
                longestGap = msBetween(last, at);
                gapAt = msBetween(start, last);
            }
            last = at;
            ++updates;
        }
    }
    std::printf(
        "beside a broker that never answers (%d connections held): greeting median %.1f ms "
        "(longest %.1f ms); %zu updates in 14 s, longest gap %.0f ms from %.0f ms on\n",
        broker.accepted(), median, greetings.back(), updates - 1, longestGap, gapAt);
    EXPECT_GT(broker.accepted(), 0) << "the engine never asked the broker";
    EXPECT_LE(median, 200.0);
    EXPECT_LE(longestGap, 600.0);

    // What the tray and the tablet are told is what they were told before:
    // unavailable, because the broker did not reply, and no microphone
    // offered after the offer's 10 s.
    const std::vector<std::string> state = audioState();
    ASSERT_GE(state.size(), 21u);
    EXPECT_EQ(state[1], "0");
    EXPECT_EQ(text(state[10]), std::string("audio broker reply: ") + std::strerror(ETIMEDOUT));
    EXPECT_EQ(state[20], "1");
    EXPECT_TRUE(mEngine->waitForOutput("remote mic not offered: audio broker reply: ", 5000))
        << mEngine->output();
}

}  // namespace
}  // namespace Tavro
