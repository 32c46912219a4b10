#pragma once
// The tray's end of the tray line protocol for tests: a local socket server
// that accepts the engine's connection, sends commands and collects the
// lines the engine writes. Main thread; waits spin the Qt event loop.
#include "tests/core/CoreTestSupport.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include <atomic>
#include <deque>
#include <string>

namespace Tavro::testing {

// The tray's end: a local socket server and the lines it has received.
class TestTray {
public:
    TestTray() {
        static std::atomic<int> counter{0};
        mName =
            QStringLiteral("tavro-tray-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(counter++);
        QLocalServer::removeServer(mName);
        mServer.listen(mName);
    }
    const QString& name() const { return mName; }

    bool accept(int timeoutMs = 3000) {
        if (!spinUntil([this] { return mServer.hasPendingConnections(); }, timeoutMs)) return false;
        mPeer = mServer.nextPendingConnection();
        return mPeer != nullptr;
    }
    void write(const QByteArray& bytes) {
        mPeer->write(bytes);
        mPeer->flush();
    }
    void send(const QString& line) { write(line.toUtf8() + "\n"); }
    // While held, the tray's socket takes in at most a byte, so the
    // engine's output waits as it does behind a tray whose main thread is
    // held up (a modal dialog, a hang).
    void holdReading(bool hold) { mPeer->setReadBufferSize(hold ? 1 : 0); }
    void close() { mPeer->disconnectFromServer(); }

    // The next line received, or "" after timeoutMs.
    std::string next(int timeoutMs = 3000) {
        spinUntil([this] { return pull(); }, timeoutMs);
        if (mLines.empty()) return std::string();
        std::string line = mLines.front();
        mLines.pop_front();
        return line;
    }
    // Skips lines until one starts with prefix; returns it ("" when none).
    std::string nextStarting(const std::string& prefix, int timeoutMs = 3000) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0) return std::string();
            const std::string line = next(left);
            if (line.empty()) return std::string();
            if (line.rfind(prefix, 0) == 0) return line;
        }
    }

private:
    bool pull() {
        if (!mPeer) return false;
        mBuffer += mPeer->readAll();
        qsizetype end;
        while ((end = mBuffer.indexOf('\n')) >= 0) {
            mLines.push_back(mBuffer.left(end).toStdString());
            mBuffer.remove(0, end + 1);
        }
        return !mLines.empty();
    }
    QString mName;
    QLocalServer mServer;
    QLocalSocket* mPeer = nullptr;
    QByteArray mBuffer;
    std::deque<std::string> mLines;
};

}  // namespace Tavro::testing
