// Seeded random lines on the tray's instance socket ("OrvaneLinkTray<uid>"),
// against a serving InstanceGuard whose display actions go to the tray
// model as the start-up wiring hands them on. Lines are the protocol's own
// ("SHOW", "QUIT", "DISPLAY key:value"), whole or mutated, random bytes,
// blanks, "\r\n" ends and empty lines, written in pieces of random sizes on
// one connection. After each burst a display action of its own must be
// answered, and what the guard did matches the protocol line by line: each
// "QUIT" answered "QUITTING" and reported, each "DISPLAY " line answered
// "OK" and its action handed on, each "SHOW" reported, nothing else.
// Lines stay short here: how the guard treats an endless line is a case of
// its own.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tests/support/FuzzSeed.h"
#include "tray/model/Tray.h"
#include "tray/shell/InstanceGuard.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"

#include <QLocalSocket>

#include <algorithm>

namespace {

using Tavro::testing::FuzzRandom;
using Tavro::testing::FuzzRun;
using Bytes = FuzzRandom::Bytes;

constexpr size_t KLongestLine = 200;

const char* const KLines[] = {"SHOW",
                              "QUIT",
                              "DISPLAY best:1",
                              "DISPLAY preset:2",
                              "DISPLAY mirror:0",
                              "DISPLAY portrait:1",
                              "DISPLAY advanced:0",
                              "DISPLAY zoom:3",
                              "DISPLAY preset:99999999999",
                              "DISPLAY best:",
                              "DISPLAY :",
                              "DISPLAY preset:1:2"};

// One line of a burst, without its line end.
Bytes instanceLine(FuzzRandom& r) {
    const uint32_t kind = r.below(100);
    Bytes line;
    if (kind < 10) {
        line = r.bytes(r.below(40));
    } else {
        const char* sample = r.pick(KLines);
        line.assign(sample, sample + std::char_traits<char>::length(sample));
        if (kind < 55) {
            for (int i = 0, n = 1 + int(r.below(2)); i < n; ++i)
                r.mutate(line);
        } else if (kind < 65) {
            line.insert(line.begin(), uint8_t(' '));
            line.push_back('\t');
        }
    }
    std::replace(line.begin(), line.end(), uint8_t('\n'), uint8_t('x'));
    if (line.size() > KLongestLine) line.resize(KLongestLine);
    if (r.chance(10)) line.push_back('\r');
    return line;
}

}  // namespace

class InstanceSocketFuzzTest : public QObject {
    Q_OBJECT

    QString mLog;

private slots:
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

    void burstsOnOneConnection() {
        Settings::instance().clear();
        InstanceGuard guard;
        QVERIFY(guard.acquire());
        QVERIFY(guard.serving());
        Tray tray;
        TrayContext context;
        context.tray = &tray;
        context.guard = &guard;
        int shows = 0, quits = 0;
        QStringList actions;
        connect(&guard, &InstanceGuard::showRequested, this, [&] { ++shows; });
        connect(&guard, &InstanceGuard::quitRequested, this, [&] { ++quits; });
        connect(&guard, &InstanceGuard::displayActionRequested, this, [&](const QString& action) {
            actions << action;
            Wiring::displayAction(context, action);
        });

        QLocalSocket client;
        client.connectToServer(InstanceGuard::socketName());
        QVERIFY(client.waitForConnected(2000));
        QByteArray replies;

        FuzzRun run("instance socket", 2.0);
        FuzzRandom r(run.seed());
        while (run.next()) {
            int expectShows = shows, expectQuits = quits;
            QStringList expectActions = actions;
            QByteArray expectReplies = replies;
            QByteArray stream;
            for (int i = 0, n = 1 + int(r.below(10)); i < n; ++i) {
                const Bytes bytes = instanceLine(r);
                const QByteArray line(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
                stream += line + '\n';
                const QString text = QString::fromUtf8(line.trimmed());
                if (text == QLatin1String("SHOW")) {
                    ++expectShows;
                } else if (text == QLatin1String("QUIT")) {
                    ++expectQuits;
                    expectReplies += "QUITTING\n";
                } else if (text.startsWith(QLatin1String("DISPLAY "))) {
                    expectActions << text.mid(8);
                    expectReplies += "OK\n";
                }
            }
            const QString marker = QStringLiteral("marker:%1").arg(run.index());
            stream += "DISPLAY " + marker.toUtf8() + '\n';
            expectActions << marker;
            expectReplies += "OK\n";
            for (qsizetype at = 0; at < stream.size();) {
                const qsizetype piece = std::min(stream.size() - at, qsizetype(1 + r.below(24)));
                client.write(stream.mid(at, piece));
                client.flush();
                at += piece;
                if (r.chance(40)) QCoreApplication::processEvents();
            }
            const auto answered = [&] {
                replies += client.readAll();
                return actions.size() == expectActions.size() && replies.size() >= expectReplies.size();
            };
            QTRY_VERIFY2_WITH_TIMEOUT(answered(), qPrintable(QString::fromStdString(run.where())), 5000);
            const QString where = QString::fromStdString(run.where());
            QVERIFY2(client.state() == QLocalSocket::ConnectedState, qPrintable(where));
            QCOMPARE(actions, expectActions);
            QCOMPARE(replies, expectReplies);
            QCOMPARE(shows, expectShows);
            QCOMPARE(quits, expectQuits);
        }
    }
};

TRAY_TEST_MAIN(InstanceSocketFuzzTest)
#include "InstanceSocketFuzzTest.moc"
