// Display request latency with the world's real delays (time factor 1):
// "state" to its converged acknowledgement through the engine's helper
// driver and the real TavroRes (first enable, a mode change), beside the
// bound the helper's waits give; then the engine program's tray DISPLAY
// request to its converged DISPLAY_STATE line. No Linux program makes
// virtual displays, so there is no peer to compare with.
#include "engine/mac/MacDisplay.h"
#include "platform/display/DisplaySim.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"
#include "shared/DisplayCodec.h"
#include "tests/support/LaptopDisplays.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QTcpServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Must stay above zero, because report() reads the first and last sample without checking for an
// empty list. With 5, the median is element 5 / 2 = 2, the third of the sorted five.
constexpr int KRounds = 5;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the samples by value, so sorting leaves the caller's order alone. A time-out comes in as
// -1, sorts to the front and shows up as a minimum of -1.0.
void report(const char* name, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("  %-28s min %7.1f  median %7.1f  max %7.1f ms  (%zu runs)\n", name, ms.front(),
                ms[ms.size() / 2], ms.back(), ms.size());
}

// The sequence is what ties an answer to its request: both waits compare it with the revision
// reported back.
Tavro::DisplayIntent intent(uint64_t sequence, bool enabled, int32_t w, int32_t h) {
    Tavro::DisplayIntent i;
    i.sequence = sequence;
    i.epoch = 1;
    i.origin = "bench";
    i.enabled = enabled;
    i.width = w;
    i.height = h;
    return i;
}

// Submits and polls (every millisecond) until the acknowledgement for the
// request is in with an outcome other than applying; returns ms, -1 on
// time-out.
double untilAcked(Tavro::MacDisplay& d, const Tavro::DisplayIntent& i) {
    // The clock starts before submit, so the cost of handing over the request is part of the
    // figure.
    const auto start = Clock::now();
    if (!d.submit(i)) return -1;
    while (msSince(start) < 15000) {
        d.pollStatus();
        const Tavro::DisplayStatus s = d.status();
        // Amounts to an outcome of 3 or more: 0 and 1 keep the loop going just as 2 does. Outcomes
        // above 3 also end the wait and are timed like a converged one.
        if (s.revision == i.sequence && s.outcome != 2 && (s.outcome == 3 || s.outcome >= 4))
            return msSince(start);
        // A disable also counts as done once the helper is no longer running, even if no matching
        // acknowledgement was seen.
        if (!d.isRunning() && !i.enabled) return msSince(start);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void helperFigures(const std::string& dir, int out) {
    std::vector<double> enable, change;
    uint64_t sequence = 0;
    for (int round = 0; round < KRounds; ++round) {
        // A new driver each round makes the round's first request a first enable again. The
        // sequence runs on across rounds: 1 to 3, then 4 to 6, up to 15.
        Tavro::MacDisplay d(TAVRO_RES_BIN, dir + "/TavroRes.pid");
        if (!d.start()) return;
        enable.push_back(untilAcked(d, intent(++sequence, true, 905, 676)));
        change.push_back(untilAcked(d, intent(++sequence, true, 1056, 789)));
        // Not timed; it only turns the display off before the driver is stopped.
        untilAcked(d, intent(++sequence, false, 1056, 789));
        d.stop();
    }
    // Text still buffered from the rounds has to be flushed while descriptor 1 is /dev/null, or it
    // would come out among the figures.
    std::fflush(stdout);
    ::dup2(out, 1);
    ::dup2(out, 2);
    std::printf("\"state\" to converged acknowledgement (MacDisplay + TavroRes, real delays)\n");
    report("first enable 905x676", enable);
    report("mode change to 1056x789", change);
    // Only the settle varies: 120 + 200 + 160 + 180 = 660, and 320 in place of 160 gives 820. The
    // text is fixed, so a change to the helper's waits has to be carried over by hand.
    std::printf(
        "  bound of the waits: fade 120 + creation settle 200 + settle 160..320 + fade-in 180"
        " = 660..820 ms\n");
}

// The engine under a local tray socket.
class Tray {
public:
    explicit Tray(const QString& name) : mName(name) {
        // A socket file left behind under this name would make listen fail.
        QLocalServer::removeServer(name);
        mServer.listen(name);
    }
    bool accept(int ms) {
        QElapsedTimer t;
        t.start();
        while (!mServer.hasPendingConnections() && t.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
        // Gives null when the time ran out, hence the false result. send() and until() use the
        // peer unchecked, so they need a successful accept first.
        mPeer = mServer.nextPendingConnection();
        return mPeer != nullptr;
    }
    void send(const QString& line) {
        mPeer->write(line.toUtf8() + "\n");
        mPeer->flush();
    }
    // Waits for a DISPLAY_STATE line that done accepts; ms, -1 on time-out.
    double until(const std::function<bool(const Tavro::DisplayStateWire&)>& done, Clock::time_point start) {
        while (msSince(start) < 15000) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            // A read may end in the middle of a line. The tail stays in the buffer until its
            // newline arrives, and lines after an accepted one wait there for the next call.
            mBuffer += mPeer->readAll();
            qsizetype end;
            while ((end = mBuffer.indexOf('\n')) >= 0) {
                const QString line = QString::fromUtf8(mBuffer.left(end));
                mBuffer.remove(0, end + 1);
                Tavro::DisplayStateWire w;
                if (line.startsWith("DISPLAY_STATE ") && Tavro::decodeDisplayState(line, w) && done(w))
                    return msSince(start);
            }
        }
        return -1;
    }

private:
    QString mName;
    QLocalServer mServer;
    QLocalSocket* mPeer = nullptr;
    QByteArray mBuffer;
};

void engineFigures(const std::string& dir) {
    // Listens before the engine starts, under the same name that is passed after --ipc below. The
    // process id keeps parallel runs apart.
    Tray tray(QStringLiteral("tavro-bench-display-%1").arg(::getpid()));
    QProcess engine;
    engine.setProgram(TAVRO_SERVER_BIN);
    QTcpServer probe;  // a port free a moment ago
    probe.listen(QHostAddress::LocalHost, 0);
    const QString port = QString::number(probe.serverPort());
    // Released before the engine starts, so that the engine can bind the port the system picked.
    probe.close();
    engine.setArguments({"--port", port, "--test-pattern", "64x48", "--standalone-display", "--ipc",
                         QStringLiteral("tavro-bench-display-%1").arg(::getpid())});
    engine.setStandardOutputFile(QString::fromStdString(dir + "/engine.log"));
    engine.setProcessChannelMode(QProcess::MergedChannels);
    engine.start();
    if (!tray.accept(8000)) {
        std::printf("engine did not connect (state %d, exit %d): %s\n", int(engine.state()),
                    engine.exitCode(), engine.errorString().toUtf8().constData());
        return;
    }
    std::vector<double> enable, change;
    uint64_t sequence = 0;
    for (int round = 0; round < KRounds; ++round) {
        // The first request reads "DISPLAY 1 905 676 1 1 200 1 -", with the sequence next to last.
        // Unlike the helper's wait, only outcome 3 ends this one; any other runs into the 15 s
        // limit and gives -1.
        auto send = [&](bool on, int w, int h) {
            const uint64_t seq = ++sequence;
            const auto start = Clock::now();
            tray.send(QStringLiteral("DISPLAY %1 %2 %3 1 1 200 %4 -").arg(on ? 1 : 0).arg(w).arg(h).arg(seq));
            return tray.until(
                [seq](const Tavro::DisplayStateWire& s) { return s.revision == seq && s.outcome == 3; },
                start);
        };
        enable.push_back(send(true, 905, 676));
        change.push_back(send(true, 1056, 789));
        send(false, 1056, 789);
    }
    tray.send(QStringLiteral("STOP"));
    engine.waitForFinished(10000);
    std::printf("tray DISPLAY to converged DISPLAY_STATE (TavroServer --standalone-display)\n");
    report("first enable 905x676", enable);
    report("mode change to 1056x789", change);
    std::printf("  (the engine judges acknowledgements on its update tick: 1000 ms without sessions)\n");
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    char world[] = "/tmp/tavro-bench-state-XXXXXX";
    if (!::mkdtemp(world)) return 1;
    ::setenv("TAVRO_SIM_DIR", world, 1);
    ::setenv("HOME", world, 1);
    ::setenv("XDG_RUNTIME_DIR", world, 1);
    ::unsetenv("DISPLAY");
    Tavro::test::makeLaptopWithExternal(1.0);
    // The helper's and the driver's lines would drown the figures.
    std::fflush(stdout);
    const int out = ::dup(1);
    // Close-on-exec applies to this descriptor only. The copies dup2 makes at 1 and 2 lack the
    // flag, so child programs inherit the silence.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(quiet, 1);
    ::dup2(quiet, 2);
    helperFigures(world, out);
    // Comes second because helperFigures puts standard output back before it prints.
    engineFigures(world);
    std::error_code ignored;
    // KEEP set to any value, even an empty one, leaves the folder with engine.log in place.
    if (!std::getenv("KEEP")) std::filesystem::remove_all(world, ignored);
    return 0;
}
