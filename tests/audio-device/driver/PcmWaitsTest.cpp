// The ALSA PCM "orvane" in a recording program, through the definition the
// installation writes, against audio server sockets that do not answer as a
// server does: arecord's open fails within 3 s with a line naming the socket
// when the socket accepts and never answers, when its backlog is full, and
// when another user listens there; and a stream whose cycles stop ends the
// read with an error within 1 s past a period. Each case prints what it
// measured.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/audio/plugin/PlugInHost.h"
#include "tests/audio-device/support/BrokerWorld.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <vector>

namespace Tavro::testing {
namespace {

namespace plugin = platform::audio::plugin;
using Clock = std::chrono::steady_clock;

// A sanitizer-built ALSA module cannot load into Debian's arecord.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool KForeignHostCanLoad = false;
#else
constexpr bool KForeignHostCanLoad = true;
#endif

int listenAt(const std::string& path, int backlog) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, backlog) != 0)
        return -1;
    return fd;
}

int connectTo(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? fd : -1;
}

// What listens at the socket the definition names.
enum class Server {
    Silent,       // accepts every connection and never answers
    FullBacklog,  // never accepts; one connection already fills its backlog
    AnotherUser,  // a listener of the user nobody
    Stalls,       // answers, sends 40 cycles of silence, then nothing more
};

class FakeAudioServer {
public:
    FakeAudioServer(const std::string& path, Server kind) : mPath(path) {
        if (kind == Server::AnotherUser) {
            listenAsNobody();
            return;
        }
        mListen = listenAt(path, kind == Server::FullBacklog ? 0 : 16);
        if (kind == Server::FullBacklog) mHeld.push_back(connectTo(path));
        if (kind != Server::FullBacklog) mThread = std::thread([this, kind] { serve(kind); });
    }
    ~FakeAudioServer() {
        mStop = true;
        if (mThread.joinable()) mThread.join();
        for (const int fd : mHeld)
            if (fd >= 0) ::close(fd);
        if (mListen >= 0) ::close(mListen);
        if (mChild > 0) {
            ::kill(mChild, SIGKILL);
            ::waitpid(mChild, nullptr, 0);
        }
        ::unlink(mPath.c_str());
    }
    bool ready() const { return mListen >= 0 || mChild > 0; }
    // When the last cycle of a stalling stream went out (epoch when none did).
    Clock::time_point lastCycle() {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLastCycle;
    }

private:
    void listenAsNobody() {
        int ready[2];
        if (::pipe(ready) != 0) return;
        mChild = ::fork();
        if (mChild == 0) {
            const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, mPath.c_str(), sizeof(address.sun_path) - 1);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(1);
            // The listener's identity is taken at listen().
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
            if (::listen(fd, 16) != 0) ::_exit(3);
            char c = 1;
            (void)!::write(ready[1], &c, 1);
            for (;;)
                ::pause();
        }
        ::close(ready[1]);
        char c = 0;
        if (::read(ready[0], &c, 1) != 1) mChild = -1;
        ::close(ready[0]);
    }

    void serve(Server kind) {
        while (!mStop) {
            pollfd p{mListen, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int connection = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            mHeld.push_back(connection);
            if (kind == Server::Stalls) answerThenStall(connection);
        }
    }

    void answerThenStall(int connection) {
        plugin::RecordRequest request;
        pollfd p{connection, POLLIN, 0};
        if (::poll(&p, 1, 2000) != 1 || ::recv(connection, &request, sizeof(request), 0) != sizeof(request))
            return;
        const plugin::RecordReply reply;
        ::send(connection, &reply, sizeof(reply), MSG_NOSIGNAL);
        if (request.uid[0] == '\0') return;
        const float silence[plugin::KCycleFrames] = {};
        const auto start = Clock::now();
        for (int i = 0; i < 40 && !mStop; ++i) {
            std::this_thread::sleep_until(start + std::chrono::microseconds(10667 * i));
            ::send(connection, silence, sizeof(silence), MSG_NOSIGNAL);
            std::lock_guard<std::mutex> lock(mMutex);
            mLastCycle = Clock::now();
        }
    }

    std::string mPath;
    int mListen = -1;
    pid_t mChild = -1;
    std::vector<int> mHeld;  // connections kept open, never answered
    std::atomic<bool> mStop{false};
    std::thread mThread;
    std::mutex mMutex;
    Clock::time_point mLastCycle;
};

class PcmWaits : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KForeignHostCanLoad) GTEST_SKIP() << "sanitizer build";
        ::chmod(mWorld.folder().c_str(), 0755);  // the user nobody reaches its socket
        ::setenv("HOME", mWorld.folder().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", mWorld.folder().c_str(), 1);
        std::ofstream(mWorld.folder() + "/.asoundrc")
            << alsa::definitionBlock(TAVRO_ALSA_MODULE_PATH, mSocket);
    }
    BrokerWorld mWorld{"pcm-waits"};
    const std::string mSocket = mWorld.folder() + "/audiohald.sock";
};

struct OpenCase {
    const char* name;
    Server server;
    const char* line;  // after "the audio server at <socket>"
};

void PrintTo(const OpenCase& c, std::ostream* os) {
    *os << c.name;
}

const OpenCase KOpenCases[] = {
    {"AcceptsAndNeverAnswers", Server::Silent, " did not answer in time"},
    {"BacklogFull", Server::FullBacklog, " takes no connection"},
    {"AnotherUsersListener", Server::AnotherUser, " runs as another user"},
};

class OpenWaits : public PcmWaits, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenWaits, OpenFailsWithinThreeSecondsNamingTheSocket) {
    const OpenCase& c = GetParam();
    if (c.server == Server::AnotherUser && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    FakeAudioServer server(mSocket, c.server);
    ASSERT_TRUE(server.ready());
    const auto start = Clock::now();
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "cd", "-d", "1", "/dev/null"});
    const int status = arecord.waitExit(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%s: arecord ended after %.2f s\n", c.name, seconds);
    EXPECT_GT(status, 0);
    EXPECT_LT(seconds, 3.0);
    const std::string line = "orvane: the audio server at " + mSocket + c.line;
    EXPECT_NE(arecord.standardError().find(line), std::string::npos) << arecord.standardError();
}

INSTANTIATE_TEST_SUITE_P(Sockets, OpenWaits, ::testing::ValuesIn(KOpenCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A socket path too long for a unix socket's address (107 bytes) can never
// be reached: the open fails at once, saying by how much it is too long.
TEST_F(PcmWaits, ASocketPathTooLongFailsTheOpenAtOnce) {
    const std::string socket = mWorld.folder() + "/" + std::string(120 - mWorld.folder().size() - 1, 's');
    ASSERT_EQ(socket.size(), 120u);
    std::ofstream(mWorld.folder() + "/.asoundrc") << alsa::definitionBlock(TAVRO_ALSA_MODULE_PATH, socket);
    const auto start = Clock::now();
    ChildProgram arecord({"/usr/bin/arecord", "-q", "-D", "orvane", "-f", "cd", "-d", "1", "/dev/null"});
    const int status = arecord.waitExit(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("arecord ended after %.2f s\n", seconds);
    EXPECT_GT(status, 0);
    EXPECT_LT(seconds, 2.0);  // short of the 2 s an open gives a server to answer
    const std::string line =
        "orvane: the socket path is 120 bytes, 13 more than a unix socket's address holds (107): " + socket +
        "\n";
    const std::string said = arecord.standardError();
    EXPECT_NE(said.find(line), std::string::npos) << said;
}

struct StallCase {
    const char* name;
    std::vector<std::string> format;  // arecord's format arguments
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamStalls : public PcmWaits, public ::testing::WithParamInterface<StallCase> {};

// Periods of 100 ms: the read fails within 1 s past one, counted from the
// last cycle that came.
TEST_P(StreamStalls, ReadFailsWithinASecondPastAPeriod) {
    const StallCase& c = GetParam();
    FakeAudioServer server(mSocket, Server::Stalls);
    ASSERT_TRUE(server.ready());
    std::vector<std::string> argv = {"/usr/bin/arecord",     "-q", "-D", "orvane", "--period-time=100000",
                                     "--buffer-time=400000", "-d", "10"};
    argv.insert(argv.end(), c.format.begin(), c.format.end());
    argv.push_back(mWorld.folder() + "/out.wav");
    ChildProgram arecord(argv);
    const int status = arecord.waitExit(std::chrono::seconds(8));
    const auto ended = Clock::now();
    ASSERT_NE(server.lastCycle(), Clock::time_point()) << "no stream started\n" << arecord.standardError();
    const double seconds = std::chrono::duration<double>(ended - server.lastCycle()).count();
    std::printf("%s: arecord ended %.2f s after the last cycle\n", c.name, seconds);
    EXPECT_GT(status, 0);
    EXPECT_LT(seconds, 1.0 + 0.1 + 0.4) << "a second past a 100 ms period, and time to exit";
    const std::string line = "orvane: the audio server at " + mSocket + " sent nothing for 1000 ms";
    EXPECT_NE(arecord.standardError().find(line), std::string::npos) << arecord.standardError();
}

INSTANTIATE_TEST_SUITE_P(Formats, StreamStalls,
                         ::testing::Values(StallCase{"DeviceFormat",
                                                     {"-f", "FLOAT_LE", "-r", "48000", "-c", "1"}},
                                           StallCase{"ConvertedToCd", {"-f", "cd"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro::testing
