// The status banners with the real engine, wired as the tray's start-up
// wires them, on the four offscreen screens of BannerWorld.h: the resume
// button's request reaches the engine, whose refusal for a session it does
// not know turns the banner to its failure text; a tablet client held in
// the background gets one banner per eligible display (one per mirror set);
// its stream request hides them all before the engine hears STREAM_READY.
// The engine runs in the tablet's mode, whose LAN beacon must never reach a
// real interface, so the test runs in a network namespace of its own.
#include "tests/support/FreePort.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/tray/BannerWorld.h"
#include "tests/tray/EngineRig.h"
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"

#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

using BannerWorld::spinUntil;
using Tavro::testing::TabletClient;
using Tavro::testing::TabletEnvelope;

constexpr uint8_t KRequestStream = 1, KRequestHold = 2;
constexpr uint8_t KStateHeld = 2, KStateArming = 4;
constexpr quint64 KUnknownSession = 4660;

bool presenceState(TabletClient& client, uint8_t want, TabletEnvelope* out = nullptr) {
    return client.waitForPresenceState(want, out);
}

bool allRevealed(const StatusBannerHost& host, int count) {
    if (host.replicaCount() != count || host.shownCount() != count) return false;
    for (const StatusBannerHost::Replica& r : host.replicas())
        if (!r.window->property("vyStatusBannerRevealed").toBool()) return false;
    return true;
}

QString shownMessage(const StatusBannerHost& host) {
    const QQuickWindow* window = host.replicas().value(0).window;
    QQuickItem* item =
        window ? BannerWorld::itemNamed(window->contentItem(), "statusBannerMessage") : nullptr;
    return item ? item->property("text").toString() : QString();
}

TEST(StatusBannerEngine, ResumeRefusalThenHeldTabletBannersHiddenBeforeTheStreamIsReady) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork();

    const QString log = TrayTest::startLog(TrayTest::root().path());
    const auto trayLog = [&log] { return TrayTest::logText(log).toStdString(); };
    TrayTest::EngineRig rig;
    const uint16_t port = rig.port;
    ASSERT_NE(port, 0);
    Tray& tray = rig.tray;
    EngineHost& host = rig.host;
    const QStringList& sent = rig.sent;
    int shownAtReady = -1;
    BannerWorld::Scene scene(QStringLiteral("mac"));
    StatusBannerHost banner(&scene.engine, &tray, nullptr);
    rig.context.banner = &banner;
    rig.beforeSend = [&](const QString& line) {
        if (line.startsWith(QLatin1String("STREAM_READY "))) shownAtReady = banner.shownCount();
    };
    rig.wire();
    QSignalSpy snapshots(&host, &EngineHost::presenceSnapshot);

    host.start();
    ASSERT_TRUE(spinUntil([&] { return tray.state() == Tray::Running; }, 15000)) << trayLog();
    // The engine's first presence (nobody there) comes before the forced one.
    ASSERT_TRUE(spinUntil([&] { return !snapshots.isEmpty(); })) << trayLog();

    // As TAVRO_BANNER_FORCE does: a made-up session 4660 in the background.
    banner.setSnapshot(false, true, KUnknownSession, true, false, false, false);
    ASSERT_TRUE(spinUntil([&] { return allRevealed(banner, 2); })) << trayLog();
    EXPECT_EQ(shownMessage(banner), QStringLiteral("KX-3 currently using another app"));
    QQuickWindow* window = banner.replicas()[0].window;
    QQuickItem* resume = BannerWorld::itemNamed(window->contentItem(), "statusBannerResume");
    ASSERT_TRUE(resume);
    // The engine may answer while the click is still being delivered: the
    // texts the window showed are recorded as they change.
    QStringList shown;
    const QMetaObject::Connection recorder =
        QObject::connect(&banner, &StatusBannerHost::promptChanged, [&] { shown << shownMessage(banner); });
    QTest::mouseClick(window, Qt::LeftButton, {},
                      resume->mapToScene(QPointF(resume->width() / 2, resume->height() / 2)).toPoint());
    EXPECT_TRUE(sent.contains(QStringLiteral("RESUME_VELMO 4660"))) << sent.join('\n').toStdString();
    ASSERT_TRUE(spinUntil([&] {
        return shownMessage(banner) == QStringLiteral("Open Orvane Mirror on your KX-3");
    })) << trayLog();
    EXPECT_EQ(shown.mid(0, 2), (QStringList{QStringLiteral("Opening Mirror on KX-3…"),
                                            QStringLiteral("Open Orvane Mirror on your KX-3")}))
        << shown.join('\n').toStdString();
    QObject::disconnect(recorder);
    EXPECT_TRUE(resume->isEnabled());

    // A tablet that streams, then holds its session in the background.
    TabletClient client;
    ASSERT_TRUE(client.connectTo(port)) << client.error();
    ASSERT_TRUE(client.handshake()) << client.error();
    ASSERT_TRUE(client.setEncodings(TabletClient::tabletEncodings({0}))) << client.error();
    ASSERT_TRUE(client.requestScreen(false)) << client.error();
    TabletEnvelope offer;
    ASSERT_TRUE(client.waitForEnvelope(TabletClient::KPresenceOffer, &offer)) << client.error();
    const quint64 session = offer.u64(0);
    ASSERT_NE(session, 0u);
    ASSERT_TRUE(client.sendProposal(session, 2, KRequestHold) && presenceState(client, KStateHeld))
        << client.error();
    ASSERT_TRUE(spinUntil([&] { return allRevealed(banner, 2) && banner.message().contains("another app"); }))
        << trayLog();
    EXPECT_EQ(banner.replicas()[0].identity, QString::fromLatin1(BannerWorld::KLeftUuid));
    EXPECT_EQ(banner.replicas()[1].identity, QString::fromLatin1(BannerWorld::KRightUuid));
    EXPECT_TRUE(banner.buttonEnabled());

    // The tablet asks to stream: every banner is gone before STREAM_READY.
    TabletEnvelope arming;
    ASSERT_TRUE(client.sendProposal(session, 3, KRequestStream) &&
                presenceState(client, KStateArming, &arming))
        << client.error();
    const QString ready = QStringLiteral("STREAM_READY %1 %2").arg(session).arg(arming.u64(24));
    ASSERT_TRUE(spinUntil([&] { return sent.contains(ready); }))
        << sent.join('\n').toStdString() << trayLog();
    EXPECT_EQ(shownAtReady, 0);
    EXPECT_EQ(banner.shownCount(), 0);

    client.close();
    QSignalSpy quitReady(&host, &EngineHost::quitReady);
    host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }, 10000));
    EXPECT_FALSE(host.running());
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    BannerWorld::prepare();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    // The skins' Controls style, applied before any QML engine as the tray does.
    QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
    TrayTest::nameApplication();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
