#pragma once
// Test helpers of the LAN address and beacon tests: fixture files, a fake
// SystemProbe, an event-loop wait and a runner that puts a test into a network
// namespace of its own, so that no datagram ever reaches a real interface.

#include "engine/link/SystemProbe.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Tavro::LanTest {

// The build may record this file's path relative to the build folder, so a
// relative path is tried from the working folder and from each folder above
// the test executable.
inline std::filesystem::path fixturePath(const char* name) {
    namespace fs = std::filesystem;
    const fs::path relative = fs::path(__FILE__).parent_path() / "fixtures" / name;
    if (relative.is_absolute() || fs::exists(relative)) return relative;
    std::error_code error;
    for (fs::path dir = fs::read_symlink("/proc/self/exe", error).parent_path(); !error && !dir.empty();
         dir = dir.parent_path()) {
        if (fs::exists(dir / relative)) return dir / relative;
        if (dir == dir.root_path()) break;
    }
    return relative;
}

inline QByteArray fixture(const char* name) {
    const std::filesystem::path path = fixturePath(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "missing fixture " << path;
        return QByteArray();
    }
    std::ostringstream text;
    text << in.rdbuf();
    return QByteArray::fromStdString(text.str());
}

// One QCoreApplication for the whole test process, never destroyed.
inline void ensureApp() {
    static int argc = 1;
    static char name[] = "lan-test";
    static char* argv[] = {name, nullptr};
    if (QCoreApplication::instance() == nullptr) new QCoreApplication(argc, argv);
}

// Runs the event loop until pred() holds or timeoutMs passes; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, int timeoutMs = 5000) {
    const QDeadlineTimer deadline(timeoutMs);
    QEventLoop loop;
    QTimer wake;  // bounds each wait for the next event
    wake.start(10);
    while (!pred()) {
        if (deadline.hasExpired()) return false;
        loop.processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// A probe with fixed answers, safe to call from the beacon's worker thread
// while the test changes it. Tools are keyed by "tool arg arg"; a tool with no
// answer cannot be started; a tool marked as timing out reports no ending.
// With the gate closed every tool call waits until the gate opens.
class FakeProbe : public SystemProbe {
public:
    void setTool(const QString& commandLine, const QByteArray& output) {
        std::lock_guard<std::mutex> lock(mMutex);
        mOutputs[commandLine] = output;
    }
    void setToolTimesOut(const QString& commandLine) {
        std::lock_guard<std::mutex> lock(mMutex);
        mTimesOut.push_back(commandLine);
    }
    void setRoute(const QByteArray& target, const QString& local) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRoutes[target] = local;
    }
    void setInterfaces(std::vector<NetInterface> list) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInterfaces = std::move(list);
    }
    void setNames(const QString& computer, const QString& host) {
        std::lock_guard<std::mutex> lock(mMutex);
        mComputer = computer;
        mHost = host;
    }
    void closeGate() {
        std::lock_guard<std::mutex> lock(mMutex);
        mGateClosed = true;
    }
    void openGate() {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mGateClosed = false;
        }
        mChanged.notify_all();
    }
    // Waits (on the calling thread) until a tool call sits at the closed gate.
    bool waitUntilHeld(int timeoutMs = 5000) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return mHeld > 0; });
    }
    std::vector<QString> calls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCalls;
    }
    int callCount(const QString& commandLine) const {
        std::lock_guard<std::mutex> lock(mMutex);
        int n = 0;
        for (const QString& c : mCalls)
            n += c == commandLine ? 1 : 0;
        return n;
    }
    std::vector<QByteArray> routeQueries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRouteQueries;
    }

    bool runTool(const QString& tool, const QStringList& args, int, QByteArray* output) override {
        const QString key = (QStringList{tool} + args).join(QLatin1Char(' '));
        std::unique_lock<std::mutex> lock(mMutex);
        mCalls.push_back(key);
        ++mHeld;
        mChanged.notify_all();
        mChanged.wait(lock, [this] { return !mGateClosed; });
        --mHeld;
        output->clear();
        for (const QString& t : mTimesOut) {
            if (t == key) return false;
        }
        const auto it = mOutputs.find(key);
        if (it == mOutputs.end()) return false;
        *output = it->second;
        return true;
    }
    std::vector<NetInterface> interfaces() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInterfaces;
    }
    QString routedAddress(const QByteArray& dotted) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mRouteQueries.push_back(dotted);
        const auto it = mRoutes.find(dotted);
        return it == mRoutes.end() ? QString() : it->second;
    }
    QString computerName() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mComputer;
    }
    QString localHostName() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHost;
    }

private:
    mutable std::mutex mMutex;  // guards every field below
    std::condition_variable mChanged;
    std::map<QString, QByteArray> mOutputs;
    std::vector<QString> mTimesOut;
    std::map<QByteArray, QString> mRoutes;
    std::vector<NetInterface> mInterfaces;
    QString mComputer;
    QString mHost;
    bool mGateClosed = false;
    int mHeld = 0;
    std::vector<QString> mCalls;
    std::vector<QByteArray> mRouteQueries;
};

constexpr const char* KNetnsEnv = "TAVRO_TEST_NETNS_OF";  // parent's namespace inode
constexpr int KNoNamespaceExit = 77;
constexpr int KChildTimeoutMs = 30000;

inline unsigned long long netnsInode() {
    struct stat st;
    return ::stat("/proc/self/ns/net", &st) == 0 ? (unsigned long long)st.st_ino : 0;
}

inline bool bringLoopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req;
    std::memset(&req, 0, sizeof req);
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    ::close(fd);
    return ok;
}

enum class NetnsRun { Child, Done, Skip };

// Puts the current test into a fresh network namespace. In the test process
// it runs this one test again in a child process that first enters a new
// namespace, reports the child's outcome and returns Done (or Skip with *why
// when no namespace can be made). In that child it checks that the namespace
// really is a new one holding nothing but the loopback, brings the loopback
// up and returns Child: the test body then runs there.
inline NetnsRun enterOwnNetworkNamespace(std::string* why) {
    if (const char* parent = std::getenv(KNetnsEnv)) {
        const unsigned long long self = netnsInode();
        if (self == 0 || std::to_string(self) == parent) {
            ADD_FAILURE() << "not inside a network namespace of its own";
            return NetnsRun::Done;
        }
        if (struct if_nameindex* names = ::if_nameindex()) {
            for (struct if_nameindex* n = names; n->if_index != 0; ++n) {
                if (std::strcmp(n->if_name, "lo") != 0) {
                    ADD_FAILURE() << "unexpected interface " << n->if_name << " in the test namespace";
                    ::if_freenameindex(names);
                    return NetnsRun::Done;
                }
            }
            ::if_freenameindex(names);
        }
        if (!bringLoopbackUp()) {
            ADD_FAILURE() << "cannot bring the loopback up: " << std::strerror(errno);
            return NetnsRun::Done;
        }
        return NetnsRun::Child;
    }

    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    const std::string marker = std::string(KNetnsEnv) + "=" + std::to_string(netnsInode());
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "GTEST_OUTPUT=", 13) != 0 &&
            std::strncmp(*e, KNetnsEnv, std::strlen(KNetnsEnv)) != 0)
            envText.emplace_back(*e);
    }
    envText.push_back(marker);
    std::vector<char*> envp;
    for (std::string& s : envText)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string arg0 = "lan-netns-child";
    std::string filterArg = filter;
    char* argv[] = {arg0.data(), filterArg.data(), nullptr};

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return NetnsRun::Done;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return NetnsRun::Done;
    }
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        if (::unshare(CLONE_NEWNET) != 0) ::_exit(KNoNamespaceExit);
        ::execve(self.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    const QDeadlineTimer deadline(KChildTimeoutMs);
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, int(std::max<qint64>(0, deadline.remainingTime())));
        if (ready <= 0) {
            ::kill(pid, SIGKILL);
            text += "\n(child killed after " + std::to_string(KChildTimeoutMs) + " ms)";
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, size_t(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == KNoNamespaceExit) {
        *why =
            "cannot create a network namespace here (needs root or CAP_SYS_ADMIN); this test only runs "
            "inside one";
        return NetnsRun::Skip;
    }
    if (text.find("[  SKIPPED ] 1 test") != std::string::npos) {
        *why = "skipped inside its network namespace:\n" + text;
        return NetnsRun::Skip;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child in its network namespace failed:\n"
                                                               << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test."), std::string::npos) << "the child ran no test:\n" << text;
    return NetnsRun::Done;
}

// First statement of a test whose body must run in a network namespace of its own.
#define TAVRO_IN_OWN_NETNS()                                                                                 \
    do {                                                                                                     \
        std::string netnsWhy_;                                                                               \
        const ::Tavro::LanTest::NetnsRun netnsRun_ = ::Tavro::LanTest::enterOwnNetworkNamespace(&netnsWhy_); \
        if (netnsRun_ == ::Tavro::LanTest::NetnsRun::Skip) GTEST_SKIP() << netnsWhy_;                        \
        if (netnsRun_ != ::Tavro::LanTest::NetnsRun::Child) return;                                          \
    } while (0)

}  // namespace Tavro::LanTest
