#pragma once
// The real TavroServer binary as a child of a test: started with the given
// arguments, its output collected, killed when the test ends. Tests that use
// it define TAVRO_SERVER_PATH (tests/core/CMakeLists.txt).
#include "tests/support/FreePort.h"
#include "tests/support/ProcessCpu.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <signal.h>
#include <sstream>
#include <string>
#include <unistd.h>

namespace Tavro::testing {

// A port for the engine, free a moment ago (see FreePort.h).
inline uint16_t freePort() {
    return freeServerPort();
}

class EngineProcess {
public:
    explicit EngineProcess(const QStringList& args)
        : EngineProcess(args, QStringLiteral(TAVRO_SERVER_PATH)) {}
    // The engine started through program (setpriv, for one), whose
    // arguments args then name the engine's path.
    EngineProcess(const QStringList& args, const QString& program) {
        mProcess.setProgram(program);
        mProcess.setArguments(args);
        mProcess.start();
    }
    ~EngineProcess() { kill(); }

    // Kills the engine and collects all it wrote.
    void kill() {
        if (mProcess.state() != QProcess::NotRunning) {
            mProcess.kill();
            mProcess.waitForFinished(5000);
        }
        collect();
    }
    // Reads output until stdout holds text; false after timeoutMs or an exit.
    bool waitForOutput(const std::string& text, int timeoutMs = 10000) {
        return waitFor(mOut, text, timeoutMs);
    }
    // The same for standard error.
    bool waitForError(const std::string& text, int timeoutMs = 10000) {
        return waitFor(mErr, text, timeoutMs);
    }
    // Waits for the engine to exit; true when it has.
    bool finish(int timeoutMs) {
        const bool done = mProcess.state() == QProcess::NotRunning || mProcess.waitForFinished(timeoutMs);
        collect();
        return done;
    }
    void signal(int number) { ::kill(pid(), number); }
    pid_t pid() const { return pid_t(mProcess.processId()); }
    int exitCode() const { return mProcess.exitCode(); }
    bool exitedNormally() const { return mProcess.exitStatus() == QProcess::NormalExit; }
    const std::string& out() {
        collect();
        return mOut;
    }
    const std::string& err() {
        collect();
        return mErr;
    }
    // Both streams, labelled, for failure messages.
    std::string output() {
        collect();
        return "out:\n" + mOut + "\nerr:\n" + mErr;
    }
    // User + system CPU time the engine has used so far, in seconds; -1
    // when it cannot be read (the engine has ended, even while it was read).
    double cpuSeconds() const { return test::processCpuSeconds(pid_t(mProcess.processId()), -1); }

private:
    bool waitFor(const std::string& stream, const std::string& text, int timeoutMs) {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            collect();
            if (stream.find(text) != std::string::npos) return true;
            const int left = timeoutMs - int(clock.elapsed());
            if (left <= 0 || mProcess.state() == QProcess::NotRunning) return false;
            mProcess.waitForReadyRead(std::min(left, 100));
        }
    }
    void collect() {
        mOut += mProcess.readAllStandardOutput().toStdString();
        mErr += mProcess.readAllStandardError().toStdString();
    }
    QProcess mProcess;
    std::string mOut;
    std::string mErr;
};

}  // namespace Tavro::testing
