// The tray model with the real engine: the engine host starts TavroServer
// with the model's command line (a test pattern added as the tray's extra
// engine arguments, the port through the settings), and the start-up
// wiring carries the engine's status into the model and the model's
// display request to the engine. The command line puts the engine in the
// tablet's mode, whose LAN beacon must never reach a real interface, so the
// test runs in a network namespace of its own.
#include "EngineRig.h"
#include "TrayLogCapture.h"
#include "shared/DisplayCodec.h"
#include "tests/support/FreePort.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QDeadlineTimer>
#include <QSignalSpy>

#include <functional>
#include <gtest/gtest.h>

namespace {

// Runs the event loop until done() holds or timeoutMs pass.
bool spinUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

template <typename List>
std::string joined(const List& list) {
    QStringList texts;
    for (const auto& item : list)
        texts << QVariant(item).toString();
    return texts.join(QLatin1Char('\n')).toStdString();
}

TEST(TrayIntentEngine, EngineRunsOnTheModelsCommandLineAndAnswersItsDisplayRequest) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork();

    // The tray log holds the engine's own output.
    const QString log = TrayTest::startLog(TrayTest::root().path());
    const auto engineLog = [&log] { return TrayTest::logText(log).toStdString(); };
    TrayTest::EngineRig rig;
    const uint16_t port = rig.port;
    ASSERT_NE(port, 0);
    Tray& tray = rig.tray;
    EngineHost& host = rig.host;
    DebugStore& store = rig.store;
    QStringList& sent = rig.sent;
    rig.wire();

    QList<int> states;
    QObject::connect(&tray, &Tray::stateChanged, [&] { states << tray.state(); });
    QList<int> clients;
    QObject::connect(&tray, &Tray::clientsChanged, [&] {
        if (clients.isEmpty() || clients.last() != tray.clients()) clients << tray.clients();
    });
    QSignalSpy pushes(&tray, &Tray::reqDisplay);
    QSignalSpy answers(&host, &EngineHost::displayState);

    host.start();
    ASSERT_TRUE(spinUntil([&] { return tray.state() == Tray::Running; })) << "states:\n"
                                                                          << joined(states) << "\n"
                                                                          << engineLog();
    EXPECT_EQ(states.first(), int(Tray::Starting));
    EXPECT_EQ(tray.realPort(), int(port));
    EXPECT_EQ(clients.value(0, 0), 0);

    Tavro::testing::TabletClient client;
    ASSERT_TRUE(client.connectTo(port)) << client.error();
    ASSERT_TRUE(client.handshake()) << client.error();
    ASSERT_TRUE(client.setEncodings(Tavro::testing::TabletClient::tabletEncodings())) << client.error();
    ASSERT_TRUE(client.requestScreen(false)) << client.error();
    ASSERT_TRUE(spinUntil([&] { return tray.clients() == 1; })) << engineLog();

    // A zoom choice while the client watches: the next request id, out as
    // one DISPLAY line, busy until the engine's answer for that id settles.
    const qulonglong nextId = pushes.isEmpty() ? 2 : pushes.last()[6].toULongLong() + 1;
    sent.clear();
    tray.userSetPreset(2);
    ASSERT_EQ(pushes.size() > 0 ? pushes.last()[6].toULongLong() : 0, nextId);
    EXPECT_TRUE(tray.displayBusy());
    ASSERT_FALSE(sent.isEmpty());
    Tavro::DisplayIntent out;
    ASSERT_TRUE(Tavro::decodeDisplayIntent(sent.last(), out)) << sent.last().toStdString();
    EXPECT_EQ(out.sequence, nextId);
    EXPECT_EQ(out.origin, "text-size");
    EXPECT_EQ(out.width, 1056);
    EXPECT_EQ(out.height, 789);
    const auto answered = [&] {
        for (const QList<QVariant>& a : answers)
            if (a[9].toULongLong() == nextId && a[10].toBool()) return true;
        return false;
    };
    ASSERT_TRUE(spinUntil(answered)) << engineLog();
    EXPECT_FALSE(tray.displayBusy());

    client.close();
    ASSERT_TRUE(spinUntil([&] { return tray.clients() == 0; }));
    EXPECT_EQ(clients, (QList<int>{0, 1, 0}));

    // The store holds the tray's own "desired" line for the request and the
    // engine's trace lines about it.
    const QString id = QString::number(nextId);
    ASSERT_TRUE(spinUntil([&] {
        bool desired = false, engine = false;
        for (const QString& line : store.traceLines()) {
            desired = desired || line.contains("  #" + id + "  tray/desired  origin=text-size,");
            engine = engine || (line.contains("  #" + id + "  server/") && line.contains("origin=text-size"));
        }
        return desired && engine;
    })) << joined(store.traceLines());

    QSignalSpy quitReady(&host, &EngineHost::quitReady);
    host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }));
    EXPECT_FALSE(host.running());
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
