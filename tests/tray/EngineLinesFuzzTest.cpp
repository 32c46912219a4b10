// Seeded random engine lines against the tray's end of the tray channel.
// Lines of every kind the engine writes, whole or mutated (fields cut,
// grown, replaced by huge numbers, "-" or broken base64), random bytes and
// debug beams of random sizes go through EngineHost::handleLine, while a
// beam's stand-in save dialog feeds more lines from inside its own event
// loop: no line stops the host, a second dialog never opens inside the
// first, and at most two beams are held at once. Then, with the stand-in
// engine, random byte streams (lines past the host's bound, lines cut
// anywhere) go through the real channel, and the line after them always
// arrives.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tests/support/FuzzSeed.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/shell/host/EngineHost.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTimer>

#include <algorithm>
#include <deque>
#include <memory>

namespace {

using Tavro::testing::FuzzRandom;
using Tavro::testing::FuzzRun;
using Bytes = FuzzRandom::Bytes;

// One line of every kind the engine writes, with plausible fields.
const char* const KLines[] = {
    "STARTED\t192.168.1.4\t5901\tstudio\t1\tmac",
    "BEACON_IP 192.168.1.4",
    "BEACON_SUPPORTED 1",
    "CLIENT_CONNECTED 2",
    "CLIENT_DISCONNECTED 0",
    "CLIENT_BACKLIGHT 40",
    "CLIENT_WARMTH 255",
    "CLIENT_ORIENTATION 1",
    "CLIENT_DEBUG_BEAM aMOpbGxvIGJlYW0=",
    "CAP_NEEDED",
    "CAP_WAITING",
    "CAP_GRANTED",
    "INPUT_NEEDED",
    "INPUT_WAITING",
    "INPUT_GRANTED",
    "NETWORK_DONE",
    "PORT_CONFLICT 5901",
    "DISPLAY_STATE 1 1584 1184 1 0 7 0 200 0 1 12 1 4 3 99 1 2 60.00 120.00 uuid:1 none 3 bGlk 5",
    "PRESENCE_SNAPSHOT 1 0 1 0 18446744073709551615 0 4 2 1 7,1,0,0,2,1,3 1 0 1",
    "STREAM_ARM 7 3",
    "RESUME_RESULT 5 1",
    "USB_STATE 8 4 0 1 2 U04tMQ== Tm8gZmF1bHQu - UGhvdG9z",
    "AUDIO_STATE 1 1 40 9 9 0 0 0 -12 b2s= 2 1 0 0 2 3 3 0 ZA== -1 1 1 0 1200 40 0 0 0 0 bm9uZQ== 0 0 0",
    "DEBUG_EVENT:snap|1|0|0",
    "DISPLAY_TRACE:1|2|server|req|origin=tray",
};

const char* const KFieldSwaps[] = {"-",          "",  "0",    "-1", "18446744073709551616",
                                   "4294967296", "x", "====", "é",  "99999999999999999999999"};

// One engine line, without its line end.
Bytes engineLine(FuzzRandom& r) {
    const uint32_t kind = r.below(100);
    if (kind < 8) return r.bytes(r.below(80));
    if (kind < 18) {
        // A beam of a random size, its text base64 as the engine writes it.
        const QByteArray text(qsizetype(r.chance(10) ? r.below(200000) : r.below(300)),
                              char('a' + r.below(26)));
        const QByteArray line = "CLIENT_DEBUG_BEAM " + text.toBase64();
        return Bytes(line.begin(), line.end());
    }
    const char* sample = r.pick(KLines);
    QList<QByteArray> fields = QByteArray(sample).split(' ');
    if (kind < 40 && fields.size() > 1) {
        fields[qsizetype(1 + r.below(uint32_t(fields.size() - 1)))] = r.pick(KFieldSwaps);
    } else if (kind < 50) {
        fields.resize(qsizetype(1 + r.below(uint32_t(fields.size()))));
    } else if (kind < 55) {
        for (int i = 0, n = int(r.below(20)); i < n; ++i)
            fields.append(QByteArray::number(qint64(r.next())));
    }
    QByteArray line = fields.join(' ');
    Bytes bytes(line.begin(), line.end());
    if (kind >= 55 && kind < 80) r.mutate(bytes);
    std::replace(bytes.begin(), bytes.end(), uint8_t('\n'), uint8_t(' '));
    return bytes;
}

QString lineText(const Bytes& bytes) {
    return QString::fromUtf8(QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size())))
        .trimmed();
}

}  // namespace

class EngineLinesFuzzTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    void linesAndBeamDialogs() {
        FuzzRun run("engine lines", 2.0);
        FuzzRandom r(run.seed());
        EngineHost host;
        DebugStore store;
        host.debugStore = &store;
        // The rule the host keeps: a beam is held unless one is shown and
        // another waits (or two wait); held beams are shown in order.
        std::deque<QString> waiting;
        bool showing = false;
        int shown = 0;
        QString fault;
        const auto feed = [&](const Bytes& bytes) {
            const QString line = lineText(bytes);
            if (line.startsWith(QLatin1String("CLIENT_DEBUG_BEAM "))) {
                const QString content = QString::fromUtf8(QByteArray::fromBase64(line.mid(18).toLatin1()));
                if (qsizetype(waiting.size()) + (showing ? 1 : 0) < EngineHost::KMaxHeldBeams)
                    waiting.push_back(content);
            }
            host.handleLine(line);
        };
        connect(&host, &EngineHost::clientDebugBeam, this, [&](const QString& content) {
            ++shown;
            if (showing && fault.isEmpty()) fault = QStringLiteral("a save dialog opened inside another");
            if (waiting.empty() || waiting.front() != content) {
                if (fault.isEmpty())
                    fault = QStringLiteral("a beam shown out of turn, or one that was dropped");
            } else {
                waiting.pop_front();
            }
            showing = true;
            // The save dialog's own event loop, with more lines arriving.
            QEventLoop dialog;
            QTimer::singleShot(0, &dialog, [&] {
                for (int i = 0, n = int(r.below(6)); i < n; ++i)
                    feed(engineLine(r));
                dialog.quit();
            });
            dialog.exec();
            showing = false;
        });
        while (run.next()) {
            for (int i = 0, n = 1 + int(r.below(8)); i < n; ++i)
                feed(engineLine(r));
            QCoreApplication::sendPostedEvents(&host);
            QVERIFY2(fault.isEmpty(), qPrintable(fault + "; " + QString::fromStdString(run.where())));
            QVERIFY2(waiting.empty(),
                     qPrintable("a held beam was never shown; " + QString::fromStdString(run.where())));
        }
        QVERIFY(shown > 0);
    }

    // Random byte streams from the stand-in engine, through the channel.
    void streamsThroughTheChannel() {
        FuzzRun run("engine channel streams", 2.0);
        FuzzRandom r(run.seed());
        while (run.next()) {
            QTemporaryDir dir;
            QByteArray stream;
            for (int i = 0, n = 1 + int(r.below(10)); i < n; ++i) {
                if (r.chance(4)) {
                    stream +=
                        "CLIENT_DEBUG_BEAM " + QByteArray(EngineHost::KMaxLineBytes + r.below(70000), 'Q');
                } else {
                    const Bytes line = engineLine(r);
                    stream += QByteArray(reinterpret_cast<const char*>(line.data()), qsizetype(line.size()));
                }
                stream += r.chance(10) ? "\r\n" : "\n";
            }
            stream += "CLIENT_CONNECTED 424242\n";
            QFile file(dir.path() + "/stream");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(stream);
            file.close();
            QFile script(dir.path() + "/script");
            QVERIFY(script.open(QIODevice::WriteOnly));
            script.write("connect; sendfile stream; stop-exits; serve");
            script.close();
            qputenv("FAKE_ENGINE_DIR", QFile::encodeName(dir.path()));

            EngineHost host;
            host.setEngineProgram(QStringLiteral(FAKE_ENGINE_PATH));
            host.argsProvider = [](const QString& name) {
                return QStringList{QStringLiteral("--ipc"), name};
            };
            qsizetype longestBeam = 0;
            bool sentinel = false;
            connect(&host, &EngineHost::clientDebugBeam, this,
                    [&](const QString& content) { longestBeam = std::max(longestBeam, content.size()); });
            connect(&host, &EngineHost::clientCountChanged, this,
                    [&](int count) { sentinel |= count == 424242; });
            host.start();
            QTRY_VERIFY2_WITH_TIMEOUT(sentinel, qPrintable(QString::fromStdString(run.where())), 10000);
            QVERIFY2(longestBeam <= EngineHost::KMaxLineBytes,
                     qPrintable(QString::fromStdString(run.where())));
            host.stop();
            QTRY_VERIFY_WITH_TIMEOUT(!host.running(), 5000);
        }
    }
};

TRAY_TEST_MAIN(EngineLinesFuzzTest)
#include "EngineLinesFuzzTest.moc"
