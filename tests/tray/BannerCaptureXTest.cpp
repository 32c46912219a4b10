// A status banner while the real engine mirrors a real X screen (Xvfb with
// openbox, no test pattern), wired as the tray's start-up wires it, with a
// tablet client. The banner's sharing type is none, so the X capture leaves
// it out. The tablet streams (its picture is the desktop), holds its session
// in the background (the banner is mapped and on the screen, and the
// capture service may take pictures meanwhile), then asks to stream again:
// when the tray sends STREAM_READY the X server no longer maps the banner,
// it stays unmapped while the stream runs, and every picture the client
// gets from then on is the desktop without it, the first one included. The
// engine runs in the tablet's mode, whose LAN beacon must never reach a
// real interface, so the test runs in a network namespace of its own.
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"
#include "tests/tray/BannerWorld.h"
#include "tests/tray/EngineRig.h"
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tests/tray/XDesk.h"
#include "tests/tray/XPeek.h"
#include "tray/model/StatusBannerHost.h"
#include "tray/shell/Settings.h"
#include "tray/skins/GfxProbe.h"

#include <QQuickStyle>
#include <QQuickWindow>

#include <atomic>
#include <functional>
#include <gtest/gtest.h>
#include <thread>

namespace {

using Tavro::testing::TabletClient;
using Tavro::testing::TabletEnvelope;
using TrayTest::spinUntil;

constexpr QSize KScreen(1280, 800);
constexpr uint8_t KRequestStream = 1, KRequestHold = 2;
constexpr uint8_t KStateHeld = 2, KStateArming = 4;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

bool presenceState(TabletClient& client, uint8_t want, TabletEnvelope* out = nullptr) {
    return client.waitForPresenceState(want, out, 50);
}

// The client's picture once a whole-screen update has come in.
bool wholePicture(TabletClient& client, std::vector<uint32_t>* picture) {
    if (!client.requestScreen(false)) return false;
    TabletClient::Update update;
    if (!client.waitForUpdate(&update)) return false;
    *picture = client.screen();
    return true;
}

// Runs the client's blocking work on a thread of its own while this thread
// runs the tray's event loop (the engine waits on the tray's answers, such
// as STREAM_READY, while the client waits on the engine); its result.
bool withClient(const std::function<bool()>& work) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread worker([&] {
        result = work();
        done = true;
    });
    spinUntil([&] { return done.load(); }, 60000);
    worker.join();
    return result;
}

// Pixels that differ between two pictures of one size.
int differing(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
    if (a.size() != b.size()) return -1;
    int n = 0;
    for (size_t i = 0; i < a.size(); ++i)
        n += (a[i] & 0xffffff) != (b[i] & 0xffffff);
    return n;
}

TEST(BannerCaptureX, NoBannerMappedWhileTheTabletStreams) {
    if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork(180000);
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << desktop().error.toStdString();
    XPeek::StripedDesk desk(KScreen);
    ASSERT_TRUE(desk.ok());

    const QString log = TrayTest::startLog(TrayTest::root().path());
    // Mirroring with no virtual display: the engine captures the X screen.
    Settings& settings = Settings::instance();
    settings.store("display/mirrorMode", settings.displayMirrorMode, true);
    settings.store("display/resEnable", settings.displayResEnable, false);
    const auto trayLog = [&log] { return TrayTest::logText(log).right(3000).toStdString(); };
    TrayTest::EngineRig rig;
    ASSERT_NE(rig.port, 0);
    // The engine mirrors the X screen itself.
    rig.tray.extraEngineArgs.clear();
    BannerWorld::Scene scene(QStringLiteral("mac"));
    StatusBannerHost banner(&scene.engine, &rig.tray, nullptr);
    rig.context.banner = &banner;
    std::vector<WId> windows;
    int mappedAtReady = -1;
    rig.beforeSend = [&](const QString& line) {
        if (!line.startsWith(QLatin1String("STREAM_READY "))) return;
        mappedAtReady = 0;
        for (WId id : windows)
            mappedAtReady += XPeek::mapState(id) > 0;
    };
    rig.wire();
    banner.setSuppressed(false);
    rig.host.start();
    ASSERT_TRUE(spinUntil([&] { return rig.tray.state() == Tray::Running; }, 20000)) << trayLog();

    TabletClient client(10000);
    std::vector<uint32_t> desktopPicture;
    TabletEnvelope offer;
    ASSERT_TRUE(withClient([&] {
        return client.connectTo(rig.port) && client.handshake() &&
               client.setEncodings(TabletClient::tabletEncodings({0})) && client.requestScreen(false) &&
               client.waitForEnvelope(TabletClient::KPresenceOffer, &offer);
    })) << client.error();
    const quint64 session = offer.u64(0);
    // Streaming: the client's picture is the desktop.
    ASSERT_TRUE(withClient([&] {
        return client.sendProposal(session, 2, KRequestStream) && presenceState(client, KStateArming) &&
               wholePicture(client, &desktopPicture);
    })) << client.error()
        << trayLog();

    // Held in the background: the banner comes and is on the screen.
    ASSERT_TRUE(withClient([&] {
        return client.sendProposal(session, 3, KRequestHold) && presenceState(client, KStateHeld);
    })) << client.error();
    ASSERT_TRUE(spinUntil([&] {
        return banner.replicaCount() == 1 && banner.replicas()[0].window &&
               banner.replicas()[0].window->property("vyStatusBannerRevealed").toBool();
    })) << trayLog();
    // The window goes when the stream arms (the tablet leaves the
    // background): only its X window's number and place are kept.
    const WId id = banner.replicas()[0].window->winId();
    const QRect placed = banner.replicas()[0].window->geometry();
    windows.push_back(id);
    EXPECT_EQ(XPeek::mapState(id), 2);
    QImage shown;
    ASSERT_TRUE(spinUntil([&] {
        shown = XPeek::rootImage();
        return !shown.isNull() && shown.pixel(placed.center()) != XPeek::StripedDesk::at(placed.center().x());
    })) << "the banner never reached the screen";

    // Asked to stream again: gone from the X server before STREAM_READY.
    TabletEnvelope arming;
    ASSERT_TRUE(withClient([&] {
        return client.sendProposal(session, 4, KRequestStream) &&
               presenceState(client, KStateArming, &arming);
    })) << client.error();
    const QString ready = QStringLiteral("STREAM_READY %1 %2").arg(session).arg(arming.u64(24));
    ASSERT_TRUE(spinUntil([&] { return rig.sent.contains(ready); })) << trayLog();
    EXPECT_EQ(mappedAtReady, 0);

    // While the stream runs the banner stays unmapped and the client's
    // pictures are the desktop alone.
    for (int i = 0; i < 5; ++i) {
        std::vector<uint32_t> picture;
        ASSERT_TRUE(withClient([&] { return wholePicture(client, &picture); })) << client.error();
        EXPECT_EQ(differing(picture, desktopPicture), 0) << "picture " << i;
        EXPECT_LE(XPeek::mapState(id), 0);
    }
    const QImage after = XPeek::rootImage();
    EXPECT_EQ(after.pixel(placed.center()), XPeek::StripedDesk::at(placed.center().x()));

    client.close();
    QSignalSpy quitReady(&rig.host, &EngineHost::quitReady);
    rig.host.quit(false);
    ASSERT_TRUE(spinUntil([&] { return !quitReady.isEmpty(); }, 10000));
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    if (!Tavro::testing::inOwnNetwork()) {
        // The outer run only runs each case again inside its own network.
        QCoreApplication app(argc, argv);
        return RUN_ALL_TESTS();
    }
    // Inside: the desktop first, so that the application and the engine
    // connect to it.
    const bool ready = desktop().start(KScreen.width(), KScreen.height());
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
        TrayTest::nameApplication();
        result = RUN_ALL_TESTS();
    }
    desktop().stop();
    return result;
}
