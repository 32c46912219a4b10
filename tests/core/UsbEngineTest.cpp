// The engine program in USB accessory mode under a test tray: it starts the
// real libusb back end, reports the host's stages in its log and as USB_STATE
// lines, and stops it at shutdown. USB mode implies the tablet's protocol
// mode and with it the LAN beacon, so the engine runs in a network namespace
// of its own, where no announcement can leave the machine.

#include "tests/core/CoreTestSupport.h"
#include "tests/core/EngineProcess.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>

#include <atomic>
#include <deque>
#include <gtest/gtest.h>
#include <string>

namespace Tavro {
namespace {

using testing::freePort;
using testing::spinUntil;

// "No fault." as base64, the text field of every fault-free USB_STATE line.
constexpr const char* KNoFault = "Tm8gZmF1bHQu";

// Whether this machine lets an unprivileged process enter a network
// namespace of its own.
bool privateNetworkAvailable() {
    return QProcess::execute(QStringLiteral("unshare"), {"-rn", "true"}) == 0;
}

class UsbEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { testing::ensureApplication(); }
    void SetUp() override {
        if (!privateNetworkAvailable()) GTEST_SKIP() << "no private network namespace for the engine";
        static std::atomic<int> counter{0};
        mTrayName =
            QStringLiteral("tavro-usb-tray-%1-%2").arg(QCoreApplication::applicationPid()).arg(counter++);
        QLocalServer::removeServer(mTrayName);
        ASSERT_TRUE(mTray.listen(mTrayName));
    }
    void TearDown() override {
        if (mEngine.state() != QProcess::NotRunning) {
            mEngine.kill();
            mEngine.waitForFinished(3000);
        }
    }

    void start() {
        mEngine.setProgram(QStringLiteral("unshare"));
        mEngine.setArguments({"-rn", "--", QStringLiteral(TAVRO_SERVER_PATH), "--port",
                              QString::number(freePort()), "--test-pattern", "64x48", "--usb", "--ipc",
                              mTrayName});
        mEngine.start();
        ASSERT_TRUE(spinUntil([this] { return mTray.hasPendingConnections(); }, 8000)) << output();
        mPeer = mTray.nextPendingConnection();
    }
    // Skips tray lines until one equals line; false after timeoutMs.
    bool trayLine(const std::string& line, int timeoutMs = 8000) {
        return spinUntil(
            [&] {
                mBuffer += mPeer->readAll();
                qsizetype end;
                while ((end = mBuffer.indexOf('\n')) >= 0) {
                    const std::string got = mBuffer.left(end).toStdString();
                    mBuffer.remove(0, end + 1);
                    mSeen.push_back(got);
                    if (got == line) return true;
                }
                return false;
            },
            timeoutMs);
    }
    void send(const char* line) {
        mPeer->write(QByteArray(line) + "\n");
        mPeer->flush();
    }
    std::string output() {
        mOut += mEngine.readAllStandardOutput().toStdString();
        return mOut;
    }
    std::string seen() const {
        std::string all;
        for (const std::string& line : mSeen)
            all += line + "\n";
        return all;
    }

    QString mTrayName;
    QLocalServer mTray;
    QLocalSocket* mPeer = nullptr;
    QProcess mEngine;
    QByteArray mBuffer;
    std::deque<std::string> mSeen;
    std::string mOut;
};

TEST_F(UsbEngine, StartsTheHostAndReportsItsStagesToTheTray) {
    start();
    const std::string searching = std::string("USB_STATE 2 0 0 0 0 - ") + KNoFault + " - -";
    EXPECT_TRUE(trayLine(searching)) << seen() << output();
    send("USB_QUERY");
    EXPECT_TRUE(trayLine(searching)) << seen();
    EXPECT_TRUE(spinUntil([this] { return output().find("[usb] state: searching\n") != std::string::npos; }));

    send("STOP");
    ASSERT_TRUE(spinUntil([this] { return mEngine.state() == QProcess::NotRunning; }, 8000)) << output();
    EXPECT_EQ(0, mEngine.exitCode());
    const std::string out = output();
    const size_t starting = out.find("[usb] state: starting\n");
    const size_t listening = out.find("[usb] listening for USB accessory connections\n");
    const size_t searchingLog = out.find("[usb] state: searching\n");
    const size_t disabled = out.find("[usb] state: disabled\n");
    ASSERT_NE(std::string::npos, disabled) << out;
    EXPECT_LT(starting, listening) << out;
    EXPECT_LT(listening, disabled) << out;
    EXPECT_LT(searchingLog, disabled) << out;
    EXPECT_NE(std::string::npos, out.find("Tavro server v26.11.17 [TCP+USB]")) << out;
    // No libusb device is needed to start: nothing went to the error stream
    // about USB.
    EXPECT_EQ(std::string::npos, mEngine.readAllStandardError().toStdString().find("[usb] error"));
}

}  // namespace
}  // namespace Tavro
