#pragma once
// Runs the Tavro program from the build's application bundle in the test's
// private world: one-shot runs with their output and exit code, and a
// running tray with its own log file, whose lines tests wait for. Every
// process is ended by its pid when the object goes.

#include "TrayTestEnv.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QThread>

#include <csignal>
#include <memory>

namespace TrayTest {

inline QString tavroPath() {
    return QStringLiteral(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
}

// A port above 5900 (gvnccapture names ports by display number) that is
// free now, for the engine behind a tray.
inline int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer server;
        if (!server.listen(QHostAddress::Any, 0)) continue;
        const int port = server.serverPort();
        if (port > 5900 && port < 65000) return port;
    }
    return 0;
}

// This environment as a shell of a person logged in without a desktop
// (ssh, a script) has it: no display named and no Qt platform chosen.
inline QProcessEnvironment withoutDisplay() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QLatin1String(name));
    return env;
}

struct Run {
    int code = -1;
    QString out;
    QString err;
};

// One run to its end (10 s at most), in the given environment.
inline Run runOnce(const QStringList& args, int limitMs = 10000,
                   const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(tavroPath(), QStringList{QStringLiteral("--no-log-file")} + args);
    Run r;
    if (!p.waitForFinished(limitMs)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.code = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

// A tray that keeps running, logging to its own file.
class TrayProcess {
public:
    explicit TrayProcess(const QStringList& args,
                         const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
        static int serial = 0;
        mLog = root().path() + QStringLiteral("/tray-%1.log").arg(++serial);
        mProcess.setProcessEnvironment(env);
        mProcess.setStandardOutputFile(QProcess::nullDevice());
        mProcess.setStandardErrorFile(QProcess::nullDevice());
        mProcess.start(tavroPath(), QStringList{QStringLiteral("--log-file=") + mLog} + args);
        mProcess.waitForStarted();
    }
    ~TrayProcess() {
        if (mProcess.state() == QProcess::NotRunning) return;
        ::kill(pid_t(mProcess.processId()), SIGKILL);
        mProcess.waitForFinished(5000);
    }
    qint64 pid() const { return mProcess.processId(); }
    QString log() const {
        QFile file(mLog);
        if (!file.open(QIODevice::ReadOnly)) return QString();
        return QString::fromUtf8(file.readAll());
    }
    QString logPath() const { return mLog; }

    // Waits for a log line matching the pattern; false at the deadline.
    bool waitFor(const QString& pattern, int limitMs = 15000) const {
        const QRegularExpression re(pattern);
        QDeadlineTimer deadline(limitMs);
        while (!deadline.hasExpired()) {
            if (re.match(log()).hasMatch()) return true;
            QThread::msleep(20);
        }
        return re.match(log()).hasMatch();
    }
    // Waits for the process to end; its exit code, or -1.
    int waitExit(int limitMs = 15000) {
        if (!mProcess.waitForFinished(limitMs)) return -1;
        return mProcess.exitStatus() == QProcess::NormalExit ? mProcess.exitCode() : -1;
    }
    void signal(int sig) { ::kill(pid_t(mProcess.processId()), sig); }

private:
    QProcess mProcess;
    QString mLog;
};

// The index of the first line of text that contains needle, or -1.
inline int lineOf(const QString& text, const QString& needle) {
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
        if (lines[i].contains(needle)) return i;
    return -1;
}

}  // namespace TrayTest
