// The Advanced window over the real tray model, offscreen and drawn by the
// software scene graph: what it shows from the stored settings (port,
// colour mode, the compatibility extras, the restart and approval notes),
// that edits stay in the window until Apply, that Cancel and the close
// button change nothing, that port edits outside 1..65535 are ignored, and
// pictures of its four looks in both skins. Set TRAY_TEST_SHOT_DIR to keep the pictures.
#include "BannerWorld.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QClipboard>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QSignalSpy>

#include <map>
#include <memory>

using platform::world::Json;

namespace {

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// The stored settings as applySettings takes them, in its order.
struct Stored {
    int port = 5901;
    bool hyperJPG = true;
    bool crosshair = false;
    bool compatibilityMode = false;
    bool grayscale = false;
    bool grayscaleRed = false;

    void to(Tray& tray) const {
        tray.applySettings(port, hyperJPG, false, false, crosshair, compatibilityMode, false, grayscale,
                           grayscaleRed, false, true, false, false, false, false, false, false);
    }
};

}  // namespace

Q_DECLARE_METATYPE(Stored)

class AdvancedWindowTest : public QObject {
    Q_OBJECT

    QString mLog;
    // A QML engine per skin, with that skin's file selector and glyphs.
    struct SkinnedQml {
        std::unique_ptr<Skin> skin;
        std::unique_ptr<QQmlApplicationEngine> qml;
    };
    std::map<QString, SkinnedQml> mQml;
    std::unique_ptr<Tray> mTray;

    // The system's answer for the login agent ("enabled", "requires-approval").
    static void loginStatus(const char* status) {
        platform::world::write(
            platform::shell::sim::KLoginItemsFile,
            Json::object({{"services", Json::object({{"com.halvenworks.Tavro.LoginAgent.plist",
                                                      Json(std::string(status))}})}}));
    }

    QQmlApplicationEngine* qmlFor(const QString& name) {
        SkinnedQml& e = mQml[name];
        if (!e.qml) {
            const SkinDefs::Definition& def = *SkinDefs::byName(name);
            e.skin = std::make_unique<Skin>(def, Skin::App);
            e.qml = std::make_unique<QQmlApplicationEngine>();
            Skins::install(e.qml.get(), def.name);
            Glyphs::install(e.qml.get());
            e.qml->rootContext()->setContextProperty(QStringLiteral("backend"), mTray.get());
            e.qml->rootContext()->setContextProperty(QStringLiteral("skin"), e.skin.get());
        }
        return e.qml.get();
    }

    QQuickWindow* window() const { return mTray->findChild<QQuickWindow*>(QStringLiteral("advanced")); }

    QQuickWindow* open() {
        mTray->setAdvShow(true);
        QQuickWindow* win = window();
        if (win && !QTest::qWaitForWindowExposed(win)) return nullptr;
        return win;
    }

    void close() {
        mTray->setAdvShow(false);
        flushDeletes();
    }

    QQuickItem* item(const char* name) const {
        QQuickWindow* win = window();
        return win ? win->findChild<QQuickItem*>(QLatin1String(name)) : nullptr;
    }
    // A control the window must have; its absence ends the run with its name.
    QQuickItem* must(const char* name) const {
        QQuickItem* found = item(name);
        if (!found) qFatal("the Advanced window has no %s", name);
        return found;
    }
    bool checked(const char* name) const { return must(name)->property("checked").toBool(); }
    bool shown(const char* name) const { return must(name)->isVisible(); }

    // A click in the middle of the named control, as the person makes it.
    void click(const char* name) {
        QQuickItem* target = item(name);
        QVERIFY2(target, name);
        QVERIFY2(target->isVisible(), name);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }

    // Everything the window may change, as stored.
    static QList<QVariant> storedValues() {
        const Settings& s = Settings::instance();
        return {s.serverPort,
                s.serverHyperJPG,
                s.cursorCrosshair,
                s.serverCompatibilityMode,
                s.colorGrayscale,
                s.colorGrayscaleRed,
                s.inputSwapModifiers,
                s.captureAppleScale,
                s.remoteMicKeepSelected,
                s.remoteMicEchoCancel};
    }

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        mLog = TrayTest::startLog(TrayTest::root().path());
        // A bundle carrying the login agent, so that the login item shows.
        const QString bundle = TrayTest::root().path() + QStringLiteral("/apps/Orvane Mirror.app");
        TrayTest::writeFile(bundle + "/Contents/MacOS/Tavro", "#!/bin/sh\n", true);
        TrayTest::writeFile(bundle + "/Contents/Info.plist",
                            "<plist><dict><key>CFBundleIdentifier</key><string>com.halvenworks.Tavro</string>"
                            "</dict></plist>");
        TrayTest::writeFile(bundle + "/Contents/Library/LaunchAgents/com.halvenworks.Tavro.LoginAgent.plist",
                            "<plist/>");
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
        loginStatus("enabled");

        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        const SkinDefs::Definition& def = *SkinDefs::byName(QStringLiteral("mac"));
        const QString style = Skins::controlsStyle(def);
        if (!style.isEmpty()) QQuickStyle::setStyle(style);
        mTray = std::make_unique<Tray>();
        QVERIFY(mTray->launchAtLoginSupported());
    }

    void init() {
        Settings::sTransient = false;
        Settings::instance().clear();
        loginStatus("enabled");
        mTray->setClients(0);
        mTray->setState(Tray::Running);
        mTray->setEngine(qmlFor(QStringLiteral("mac")));
    }

    void cleanup() { close(); }

    void cleanupTestCase() {
        close();
        mTray.reset();
        mQml.clear();
    }

    // The copy taken at opening shows the stored port and colour mode.
    void shownFromStored_data() {
        QTest::addColumn<Stored>("stored");
        QTest::addColumn<int>("colour");
        Stored plain;
        Stored grey;
        grey.grayscale = true;
        grey.port = 6100;
        Stored red;
        red.grayscaleRed = true;
        red.port = 65535;
        Stored both = grey;
        both.grayscaleRed = true;
        QTest::newRow("colour") << plain << 0;
        QTest::newRow("grayscale") << grey << 1;
        QTest::newRow("red") << red << 2;
        QTest::newRow("both stored: red wins") << both << 2;
    }
    void shownFromStored() {
        QFETCH(Stored, stored);
        QFETCH(int, colour);
        stored.compatibilityMode = true;
        stored.to(*mTray);
        QVERIFY(open());
        QCOMPARE(item("advanced.port")->property("text").toString(), QString::number(stored.port));
        const char* const radios[] = {"advanced.color0", "advanced.color1", "advanced.color2"};
        for (int i = 0; i < 3; ++i)
            QCOMPARE(checked(radios[i]), i == colour);
    }

    // Edits live in the window's copy: Cancel, or the close button, drops
    // them, sends nothing, and the next opening shows the stored values.
    void editsThenCancel_data() {
        QTest::addColumn<bool>("closeButton");
        QTest::newRow("Cancel") << false;
        QTest::newRow("close button") << true;
    }
    void editsThenCancel() {
        QFETCH(bool, closeButton);
        const QList<QVariant> before = storedValues();
        QVERIFY(open());
        QSignalSpy settings(mTray.get(), &Tray::settingsChanged);
        QSignalSpy restart(mTray.get(), &Tray::reqRestart);

        QVERIFY(!shown("advanced.smartCompression"));
        click("advanced.crosshair");
        click("advanced.remoteMicKeepSelected");
        click("advanced.compatibilityMode");
        // The extras show at once, before anything is applied.
        QVERIFY(shown("advanced.smartCompression"));
        QVERIFY(shown("advanced.swapModifiers"));
        click("advanced.color2");
        click("advanced.swapModifiers");
        QVERIFY(checked("advanced.crosshair"));
        QVERIFY(checked("advanced.color2"));

        if (closeButton)
            QVERIFY(!window()->close());
        else
            click("advanced.cancel");
        QCOMPARE(mTray->advShow(), 0);
        flushDeletes();
        QVERIFY(!window());
        QCOMPARE(storedValues(), before);
        QCOMPARE(settings.count(), 0);
        QCOMPARE(restart.count(), 0);

        QVERIFY(open());
        QVERIFY(!checked("advanced.crosshair"));
        QVERIFY(checked("advanced.remoteMicKeepSelected"));
        QVERIFY(!shown("advanced.smartCompression"));
    }

    // What the port field passes on: only whole numbers in 1..65535; Apply
    // then hands the model the copy, which restarts the engine only when
    // something changed.
    void portThenApply_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("pasted");
        QTest::addColumn<int>("port");
        QTest::newRow("cleared") << ""
                                 << "" << 6100;
        QTest::newRow("0") << "0"
                           << "" << 6100;
        QTest::newRow("70000 pasted") << ""
                                      << "70000" << 6100;
        QTest::newRow("6200 typed") << "6200"
                                    << "" << 6200;
        QTest::newRow("6300 pasted") << ""
                                     << "6300" << 6300;
    }
    void portThenApply() {
        QFETCH(QString, typed);
        QFETCH(QString, pasted);
        QFETCH(int, port);
        Stored stored;
        stored.port = 6100;
        stored.to(*mTray);
        mTray->setRemoteMicKeepSelected(false);
        QQuickWindow* win = open();
        QVERIFY(win);
        QVERIFY(QTest::qWaitForWindowActive(win));
        QQuickItem* field = item("advanced.port");
        field->forceActiveFocus();
        QTRY_VERIFY(field->hasActiveFocus());
        QMetaObject::invokeMethod(field, "selectAll");
        if (!pasted.isEmpty()) {
            QGuiApplication::clipboard()->setText(pasted);
            QTest::keyClick(win, Qt::Key_V, Qt::ControlModifier);
        } else if (typed.isEmpty()) {
            QTest::keyClick(win, Qt::Key_Backspace);
        } else {
            for (const QChar c : typed)
                QTest::keyClick(win, c.toLatin1());
        }
        if (!typed.isEmpty() || pasted.isEmpty()) QCOMPARE(field->property("text").toString(), typed);

        QSignalSpy settings(mTray.get(), &Tray::settingsChanged);
        QSignalSpy restart(mTray.get(), &Tray::reqRestart);
        click("advanced.apply");
        QCOMPARE(mTray->advShow(), 0);
        QCOMPARE(settings.count(), 1);
        QCOMPARE(restart.count(), port != stored.port ? 1 : 0);
        QCOMPARE(Settings::instance().serverPort, port);
        // The next engine listens there.
        const QStringList args = mTray->getArgs(QStringLiteral("ipc"));
        QCOMPARE(args.value(args.indexOf(QStringLiteral("-p")) + 1), QString::number(port));
        // The microphone choice is written back with the rest, unchanged.
        QVERIFY(!mTray->remoteMicKeepSelected());
    }

    // Choosing "Red" replaces "Grayscale" in what Apply stores and in the
    // engine's next command line, with smart compression off.
    void colourModeApplied() {
        Stored stored;
        stored.compatibilityMode = true;
        stored.grayscale = true;
        stored.to(*mTray);
        QVERIFY(open());
        click("advanced.color2");
        QVERIFY(!checked("advanced.color1"));
        click("advanced.smartCompression");
        click("advanced.apply");
        const Settings& s = Settings::instance();
        QVERIFY(s.colorGrayscaleRed);
        QVERIFY(!s.colorGrayscale);
        QVERIFY(!s.serverHyperJPG);
        const QStringList args = mTray->getArgs(QStringLiteral("ipc"));
        QCOMPARE(args.value(args.indexOf(QStringLiteral("-g")) + 1), QStringLiteral("r"));
        QVERIFY(args.contains(QStringLiteral("-y")));
    }

    // A refused login item leaves the box showing the system's answer.
    void refusedLoginItem() {
        platform::world::write(platform::shell::sim::KLoginItemsFile,
                               Json::object({{"registerFailure", Json::object({{"error", false}})}}));
        QVERIFY(open());
        QVERIFY(!checked("advanced.launchAtLogin"));
        click("advanced.launchAtLogin");
        QVERIFY(!checked("advanced.launchAtLogin"));
        QVERIFY(Settings::instance().launchAtLoginChosen);
    }

    // The four looks: the notes show on their condition only, and each
    // picture holds more than a handful of colours.
    void looks_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("compat");
        QTest::addColumn<bool>("approval");
        QTest::addColumn<int>("clients");
        for (const char* skin : {"mac", "winui"}) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s %s", skin, name)
                       << QString::fromLatin1(skin) << QString::fromLatin1(name);
            };
            row("plain") << false << false << 0;
            row("compat") << true << false << 0;
            row("approval") << false << true << 0;
            row("client") << false << false << 1;
        }
    }
    void looks() {
        QFETCH(QString, skin);
        QFETCH(QString, name);
        QFETCH(bool, compat);
        QFETCH(bool, approval);
        QFETCH(int, clients);
        Stored stored;
        stored.compatibilityMode = compat;
        stored.to(*mTray);
        loginStatus(approval ? "requires-approval" : "enabled");
        mTray->setClients(clients);
        mTray->setEngine(qmlFor(skin));
        QQuickWindow* win = open();
        QVERIFY(win);
        QCOMPARE(shown("advanced.approval"), approval);
        QCOMPARE(shown("advanced.restartNote"), clients > 0);
        QCOMPARE(shown("advanced.smartCompression"), compat);
        QCOMPARE(shown("advanced.fineScrolling"), compat);
        QVERIFY(checked("advanced.launchAtLogin"));

        // The window is as tall as its content: the bottom row is inside.
        QQuickItem* apply = item("advanced.apply");
        const QPointF corner = apply->mapToScene(QPointF(apply->width(), apply->height()));
        QVERIFY(corner.y() <= win->height() && corner.x() <= win->width());

        const QString dir = qEnvironmentVariableIsSet("TRAY_TEST_SHOT_DIR")
                                ? qEnvironmentVariable("TRAY_TEST_SHOT_DIR")
                                : TrayTest::root().path();
        const QString picture = dir + QStringLiteral("/advanced-%1-%2.png").arg(skin, name);
        QVERIFY(win->grabWindow().save(picture));
        const int colours = BannerWorld::colourCount(picture);
        QVERIFY2(colours > 16, qPrintable(QStringLiteral("%1 has %2 colours").arg(picture).arg(colours)));
    }
};

TRAY_TEST_MAIN(AdvancedWindowTest)
#include "AdvancedWindowTest.moc"
