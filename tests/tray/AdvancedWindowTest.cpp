// The Advanced window over the real tray model, offscreen and drawn by the
// software scene graph: what it shows from the stored settings (port,
// colour mode, the compatibility extras, the restart and approval notes),
// that edits stay in the window until Apply, that Cancel and the window's
// closes change nothing and destroy it, that port edits outside 1..65535 are
// ignored, and pictures of its four looks. TAVRO_TEST_SKIN picks the skin
// (mac by default): the mac skin draws the preferences sheet, the winui skin
// the settings page, whose own placement and scrolling are checked too and
// whose pictures are taken in the dark and the light scheme. Set
// TRAY_TEST_SHOT_DIR to keep the pictures.
#include "BannerWorld.h"
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "platform/shell/Process.h"
#include "platform/shell/ShellSim.h"
#include "platform/world/World.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/skins/GfxProbe.h"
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
#include <QWheelEvent>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

using platform::world::Json;

namespace {

void flushDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

QString skinName() {
    const QString name = qEnvironmentVariable("TAVRO_TEST_SKIN");
    return name.isEmpty() ? QStringLiteral("mac") : name;
}

bool winui() {
    return skinName() == QLatin1String("winui");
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

// The object names of the controls both layouts have, per layout.
struct Names {
    const char* port;
    const char* cancel;
    const char* apply;
    const char* launchAtLogin;
    const char* keepSelected;
    const char* crosshair;
    const char* compat;
    const char* swapModifiers;
    const char* fineScrolling;
    const char* restartNote;
};

const Names KMacNames{"advanced.port",
                      "advanced.cancel",
                      "advanced.apply",
                      "advanced.launchAtLogin",
                      "advanced.remoteMicKeepSelected",
                      "advanced.crosshair",
                      "advanced.compatibilityMode",
                      "advanced.swapModifiers",
                      "advanced.fineScrolling",
                      "advanced.restartNote"};
const Names KWinNames{"adv.port",
                      "adv.cancel",
                      "adv.apply",
                      "adv.launchAtLogin",
                      "adv.remoteMic.keepSelected",
                      "adv.crosshair",
                      "adv.compatibilityMode",
                      "adv.swapModifiers",
                      "adv.fineScrolling",
                      "adv.restartNote"};

const QString KApprovalTitle = QStringLiteral("Waiting for permission to run in the background");

}  // namespace

Q_DECLARE_METATYPE(Stored)

class AdvancedWindowTest : public QObject {
    Q_OBJECT

    QString mLog;
    const Names& mNames = winui() ? KWinNames : KMacNames;
    // A QML engine per skin and scheme, with that skin's file selector and glyphs.
    struct SkinnedQml {
        std::unique_ptr<Skin> skin;
        std::unique_ptr<QQmlApplicationEngine> qml;
    };
    std::map<QString, SkinnedQml> mQml;
    std::unique_ptr<Tray> mTray;

    // The login agent registered, in force ("enabled") or waiting for the
    // person's approval ("requires-approval").
    static void loginStatus(const char* status) {
        platform::world::write(
            platform::shell::sim::KLoginItemsFile,
            Json::object({{"approvalRequired", std::string(status) == "requires-approval"}}));
        platform::shell::ServiceError error;
        QVERIFY2(platform::shell::registerService("com.halvenworks.Tavro.LoginAgent.plist", &error),
                 error.description.c_str());
    }

    // The engine for a skin in a scheme ("dark", "light"; empty leaves the
    // desktop as it is). The desktop's scheme is written before the skin
    // reads it.
    QQmlApplicationEngine* qmlFor(const QString& name, const QString& scheme = QString()) {
        SkinnedQml& e = mQml[name + QLatin1Char('-') + scheme];
        if (!e.qml) {
            if (!scheme.isEmpty())
                TrayTest::writeFile(
                    qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"),
                    QStringLiteral("{\"scheme\": \"%1\", \"accent\": \"#0078D4\"}\n").arg(scheme).toUtf8());
            const SkinDefs::Definition& def = *SkinDefs::byName(name);
            e.skin = std::make_unique<Skin>(def, Skin::App);
            if (!scheme.isEmpty() && e.skin->dark() != (scheme == QLatin1String("dark")))
                qFatal("the %s skin did not take the %s scheme", qPrintable(name), qPrintable(scheme));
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

    // The innermost item of that name: a settings card may carry its
    // control's name as well as the control.
    QQuickItem* item(const char* name) const {
        QQuickWindow* win = window();
        if (!win) return nullptr;
        const QList<QQuickItem*> found = win->findChildren<QQuickItem*>(QLatin1String(name));
        for (QQuickItem* candidate : found) {
            const bool holdsAnother = std::any_of(found.begin(), found.end(), [&](QQuickItem* other) {
                return other != candidate && candidate->isAncestorOf(other);
            });
            if (!holdsAnother) return candidate;
        }
        return nullptr;
    }
    // A control the window must have; its absence ends the run with its name.
    QQuickItem* must(const char* name) const {
        QQuickItem* found = item(name);
        if (!found) qFatal("the Advanced window has no %s", name);
        return found;
    }
    bool checked(const char* name) const { return must(name)->property("checked").toBool(); }
    bool shown(const char* name) const { return must(name)->isVisible(); }

    // The settings card of the page with that title.
    QQuickItem* card(const QString& title) const {
        QQuickWindow* win = window();
        if (!win) return nullptr;
        for (QQuickItem* candidate : win->findChildren<QQuickItem*>())
            if (candidate->property("title").toString() == title && candidate->property("desc").isValid())
                return candidate;
        return nullptr;
    }
    // The colour mode's combo box on the settings page.
    QQuickItem* colourBox() const {
        QQuickItem* row = card(QStringLiteral("Color"));
        if (!row) return nullptr;
        for (QQuickItem* candidate : row->findChildren<QQuickItem*>())
            if (candidate->inherits("QQuickComboBox")) return candidate;
        return nullptr;
    }
    // The colour mode the window shows: the checked radio button, or the
    // combo box's choice.
    int colourShown() const {
        if (winui()) return colourBox()->property("currentIndex").toInt();
        const char* const radios[] = {"advanced.color0", "advanced.color1", "advanced.color2"};
        int shownMode = -1;
        for (int i = 0; i < 3; ++i)
            if (checked(radios[i])) shownMode = shownMode == -1 ? i : -2;
        return shownMode;
    }
    // Whether the approval note is up.
    bool approvalShown() const {
        if (!winui()) return shown("advanced.approval");
        QQuickItem* row = card(KApprovalTitle);
        return row && row->isVisible();
    }
    // Whether smart compression's control is up (the sheet's "Disable"
    // box, the page's switch); only the compatibility mode shows it.
    bool smartCompressionShown() const {
        return shown(winui() ? "adv.hyperJpg" : "advanced.smartCompression");
    }

    // Brings an item of the scrolling settings into view, as the wheel
    // would on the page; the sheet, which grows to show what an edit
    // revealed (as far as the room lets it), has it in view once laid out.
    void reveal(QQuickItem* target) {
        QQuickItem* scroller = item(winui() ? "adv.scroller" : "advanced.scroller");
        if (!scroller || !scroller->isAncestorOf(target)) return;
        const auto view = [&] {
            return scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        };
        const auto place = [&] {
            return target->mapRectToScene(QRectF(0, 0, target->width(), target->height()));
        };
        if (winui()) {
            const qreal contentY = scroller->property("contentY").toReal();
            if (place().top() < view().top())
                scroller->setProperty("contentY", contentY - (view().top() - place().top()));
            else if (place().bottom() > view().bottom())
                scroller->setProperty("contentY", contentY + (place().bottom() - view().bottom()));
        }
        QTRY_VERIFY2(view().contains(place()),
                     qPrintable(QStringLiteral("view %1,%2 %3x%4 place %5,%6 %7x%8 window %9")
                                    .arg(view().x())
                                    .arg(view().y())
                                    .arg(view().width())
                                    .arg(view().height())
                                    .arg(place().x())
                                    .arg(place().y())
                                    .arg(place().width())
                                    .arg(place().height())
                                    .arg(window()->height())));
    }

    void clickItem(QQuickItem* target, const char* what) {
        QVERIFY2(target, what);
        QVERIFY2(target->isVisible(), what);
        reveal(target);
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QVERIFY2(QRectF(0, 0, window()->width(), window()->height()).contains(centre), what);
        QTest::mouseClick(window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    }
    // A click in the middle of the named control, as the person makes it.
    void click(const char* name) { clickItem(item(name), name); }

    // Chooses a colour mode as the person does: a radio button, or the
    // combo box's list.
    void chooseColour(int mode) {
        if (!winui()) {
            const QByteArray name = "advanced.color" + QByteArray::number(mode);
            click(name.constData());
            return;
        }
        QQuickItem* box = colourBox();
        clickItem(box, "colour box");
        QObject* popup = box->property("popup").value<QObject*>();
        QVERIFY(popup);
        QTRY_VERIFY(popup->property("opened").toBool());
        const QString wanted = QStringList{"Color", "Grayscale", "Red"}.value(mode);
        QQuickItem* entry = nullptr;
        const std::function<void(QQuickItem*)> search = [&](QQuickItem* at) {
            if (at->inherits("QQuickItemDelegate") && at->property("text").toString() == wanted) entry = at;
            for (QQuickItem* child : at->childItems())
                search(child);
        };
        search(popup->property("contentItem").value<QQuickItem*>());
        QTRY_VERIFY(entry && entry->isVisible());
        clickItem(entry, "colour entry");
        QTRY_VERIFY(!popup->property("visible").toBool());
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

    static QString pictureDir() {
        return qEnvironmentVariableIsSet("TRAY_TEST_SHOT_DIR") ? qEnvironmentVariable("TRAY_TEST_SHOT_DIR")
                                                               : TrayTest::root().path();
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
        TrayTest::writeLoginAgent(bundle);
        platform::shell::sim::setExecutablePath((bundle + "/Contents/MacOS/Tavro").toStdString());
        loginStatus("enabled");

        // The software scene graph as --gfx=raster chooses it: the skins
        // know that no shader effect draws.
        GfxProbe::apply(QStringLiteral("raster"));
        const SkinDefs::Definition* def = SkinDefs::byName(skinName());
        QVERIFY2(def, qPrintable(skinName()));
        const QString style = Skins::controlsStyle(*def);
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
        mTray->setEngine(qmlFor(skinName(), winui() ? QStringLiteral("dark") : QString()));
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
        QCOMPARE(must(mNames.port)->property("text").toString(), QString::number(stored.port));
        QCOMPARE(colourShown(), colour);
    }

    // Edits live in the window's copy: Cancel, or any way of closing the
    // window, drops them, sends nothing and destroys the window; the next
    // opening shows the stored values.
    void editsThenCancel_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "cancel";
        QTest::newRow("close request") << "close";
        QTest::newRow("Escape") << "escape";
        if (winui()) QTest::newRow("title bar close") << "caption";
    }
    void editsThenCancel() {
        QFETCH(QString, how);
        const QList<QVariant> before = storedValues();
        QQuickWindow* win = open();
        QVERIFY(win);
        QPointer<QQuickWindow> built(win);
        QSignalSpy settings(mTray.get(), &Tray::settingsChanged);
        QSignalSpy restart(mTray.get(), &Tray::reqRestart);

        QVERIFY(!smartCompressionShown());
        click(mNames.crosshair);
        click(mNames.keepSelected);
        click(mNames.compat);
        // The extras show at once, before anything is applied.
        QVERIFY(smartCompressionShown());
        QVERIFY(shown(mNames.swapModifiers));
        chooseColour(2);
        click(mNames.swapModifiers);
        QVERIFY(checked(mNames.crosshair));
        QVERIFY(!checked(mNames.keepSelected));
        QCOMPARE(colourShown(), 2);

        if (how == QLatin1String("close")) {
            QVERIFY(!win->close());
        } else if (how == QLatin1String("caption")) {
            click("adv.caption.close");
        } else if (how == QLatin1String("escape")) {
            QVERIFY(QTest::qWaitForWindowActive(win));
            QTest::keyClick(win, Qt::Key_Escape);
        } else {
            click(mNames.cancel);
        }
        QCOMPARE(mTray->advShow(), 0);
        // The model lets go of the window with a deferred delete, which the
        // click's own event processing may already have run.
        QVERIFY(built.isNull() || !built->isVisible());
        flushDeletes();
        QVERIFY(built.isNull());
        QVERIFY(!window());
        QCOMPARE(storedValues(), before);
        QCOMPARE(settings.count(), 0);
        QCOMPARE(restart.count(), 0);

        QVERIFY(open());
        QVERIFY(!checked(mNames.crosshair));
        QVERIFY(checked(mNames.keepSelected));
        QVERIFY(!smartCompressionShown());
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
        // Typed key by key it passes through 7000, a valid port: what the
        // field ends up holding decides, not a value on the way.
        QTest::newRow("70000 typed") << "70000"
                                     << "" << 6100;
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
        QQuickItem* field = must(mNames.port);
        reveal(field);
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
        click(mNames.apply);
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

    // Apply takes the window down first, then hands the copy over.
    void applyHidesFirst() {
        QQuickWindow* win = open();
        QVERIFY(win);
        click(mNames.crosshair);
        bool hiddenFirst = false;
        int applied = 0;
        const QMetaObject::Connection watch = connect(mTray.get(), &Tray::settingsChanged, this, [&] {
            ++applied;
            hiddenFirst = mTray->advShow() == 0 && !win->isVisible();
        });
        click(mNames.apply);
        disconnect(watch);
        QCOMPARE(applied, 1);
        QVERIFY(hiddenFirst);
        QVERIFY(Settings::instance().cursorCrosshair);
    }

    // Choosing "Red" replaces "Grayscale" in what Apply stores and in the
    // engine's next command line, with smart compression off (and, on the
    // page, the cursor shadow off and the alternate text size mode on).
    void colourModeApplied() {
        Stored stored;
        stored.compatibilityMode = true;
        stored.grayscale = true;
        stored.to(*mTray);
        QVERIFY(open());
        QCOMPARE(colourShown(), 1);
        chooseColour(2);
        QCOMPARE(colourShown(), 2);
        if (winui()) {
            // The page says what is on: the switch off turns smart
            // compression off, the shadow off forces the plain cursor.
            QVERIFY(checked("adv.hyperJpg"));
            click("adv.hyperJpg");
            QVERIFY(!checked("adv.hyperJpg"));
            QVERIFY(checked("adv.cursorShadow"));
            click("adv.cursorShadow");
            QVERIFY(!checked("adv.cursorShadow"));
            // The row the sheet has not: its switch has a name of its own.
            click("adv.altBigText.switch");
        } else {
            click("advanced.smartCompression");
        }
        click(mNames.apply);
        const Settings& s = Settings::instance();
        QVERIFY(s.colorGrayscaleRed);
        QVERIFY(!s.colorGrayscale);
        QVERIFY(!s.serverHyperJPG);
        QCOMPARE(s.cursorForceRich, winui());
        QCOMPARE(s.serverAltBigText, winui());
        const QStringList args = mTray->getArgs(QStringLiteral("ipc"));
        QCOMPARE(args.value(args.indexOf(QStringLiteral("-g")) + 1), QStringLiteral("r"));
        QVERIFY(args.contains(QStringLiteral("-y")));
    }

    // A refused login item leaves the control showing the system's answer.
    void refusedLoginItem() {
        platform::shell::ServiceError error;
        QVERIFY(platform::shell::unregisterService("com.halvenworks.Tavro.LoginAgent.plist", &error));
        platform::world::write(platform::shell::sim::KLoginItemsFile,
                               Json::object({{"registerFailure", Json::object({{"error", false}})}}));
        QVERIFY(open());
        QVERIFY(!checked(mNames.launchAtLogin));
        click(mNames.launchAtLogin);
        QVERIFY(!checked(mNames.launchAtLogin));
        QVERIFY(Settings::instance().launchAtLoginChosen);
    }

    // The login item is the system's registration: switched off, it is off
    // at once, and Cancel does not bring it back.
    void loginItemNotUndoneByCancel() {
        QVERIFY(open());
        QVERIFY(checked(mNames.launchAtLogin));
        QVERIFY(QFileInfo(TrayTest::autostartEntry()).isFile());
        click(mNames.launchAtLogin);
        QVERIFY(!mTray->launchAtLogin());
        QVERIFY(!QFileInfo::exists(TrayTest::autostartEntry()));
        QVERIFY(!checked(mNames.launchAtLogin));
        click(mNames.cancel);
        flushDeletes();
        QVERIFY(!mTray->launchAtLogin());
        QVERIFY(open());
        QVERIFY(!checked(mNames.launchAtLogin));
    }

    // Built by the change that shows it, the page opens at once, already
    // placed: 640 wide, as tall as the page or the room on the 4-pixel grid,
    // centred in the room.
    void pageOpensPlaced_data() {
        QTest::addColumn<bool>("compat");
        QTest::newRow("plain") << false;
        QTest::newRow("compat") << true;
    }
    void pageOpensPlaced() {
        if (!winui()) QSKIP("the settings page is the winui skin's layout");
        QFETCH(bool, compat);
        Stored stored;
        stored.compatibilityMode = compat;
        stored.to(*mTray);

        // The window as it is the moment it is first shown.
        QRect atShow;
        QVariant placedAtShow;
        struct ShowWatch : QObject {
            std::function<void(QWindow*)> seen;
            bool eventFilter(QObject* watched, QEvent* event) override {
                if (event->type() == QEvent::Show && watched->isWindowType())
                    seen(static_cast<QWindow*>(watched));
                return false;
            }
        } watch;
        watch.seen = [&](QWindow* shownWindow) {
            if (atShow.isNull()) {
                atShow = shownWindow->geometry();
                placedAtShow = shownWindow->property("vyPutRect");
            }
        };
        qApp->installEventFilter(&watch);
        mTray->setAdvShow(true);
        qApp->removeEventFilter(&watch);
        QQuickWindow* win = window();
        QVERIFY(win);
        QVERIFY(win->isVisible());
        QVERIFY(!atShow.isNull());
        QCOMPARE(placedAtShow.toRect(), atShow);

        const QRect room = mTray->roomFor(win, 17);
        QCOMPARE(atShow.width(), 640);
        QCOMPARE(atShow.height() % 4, 0);
        QVERIFY(atShow.height() <= room.height());
        QCOMPARE(atShow.x(), room.x() + (room.width() - 640 + 1) / 2);
        QVERIFY(QTest::qWaitForWindowExposed(win));
        // Nothing moved it after it was shown.
        QCOMPARE(win->geometry(), atShow);

        // A page taller than the room scrolls inside the window; one that
        // fits shows whole, less what the grid rounds off.
        const int page = int(must("adv.page")->implicitHeight());
        QCOMPARE(page > room.height(), compat);
        QCOMPARE(atShow.height(), std::min(page, room.height()) / 4 * 4);
        QQuickItem* scroller = must("adv.scroller");
        const qreal hidden = scroller->property("contentHeight").toReal() - scroller->height();
        if (compat) {
            QVERIFY(hidden > 100);
            return;
        }
        QVERIFY(hidden < 4);
        // The extras switched on grow the page, not the window: they scroll
        // into view and the window stays where it was put.
        click("adv.compatibilityMode");
        QVERIFY(shown("adv.scrollInvertY"));
        QTRY_VERIFY(scroller->property("contentHeight").toReal() - scroller->height() > 100);
        QCOMPARE(win->geometry(), atShow);
    }

    // The wheel scrolls a page taller than its window, a notch of 120 units
    // 60 pixels, never past the end; the last card can be reached.
    void pageScrollsByWheel() {
        if (!winui()) QSKIP("the settings page is the winui skin's layout");
        Stored stored;
        stored.compatibilityMode = true;
        stored.to(*mTray);
        QQuickWindow* win = open();
        QVERIFY(win);
        QQuickItem* scroller = must("adv.scroller");
        const QPointF over = scroller->mapToScene(QPointF(scroller->width() / 2, scroller->height() / 2));
        const auto notch = [&] {
            QWheelEvent wheel(over, win->mapToGlobal(over.toPoint()), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QGuiApplication::sendEvent(win, &wheel);
        };
        QCOMPARE(scroller->property("contentY").toReal(), 0.0);
        notch();
        QCOMPARE(scroller->property("contentY").toReal(), 60.0);
        for (int i = 0; i < 40; ++i)
            notch();
        const qreal end = scroller->property("contentHeight").toReal() - scroller->height();
        QCOMPARE(scroller->property("contentY").toReal(), end);
        QQuickItem* last = must("adv.scrollInvertY");
        const QRectF view = scroller->mapRectToScene(QRectF(0, 0, scroller->width(), scroller->height()));
        QVERIFY(view.contains(last->mapRectToScene(QRectF(0, 0, last->width(), last->height()))));
    }

    // Asked for again while up (the shortcut, a second start), the window
    // is raised and stays as the person left it.
    void askedAgainKeepsEdits() {
        QQuickWindow* win = open();
        QVERIFY(win);
        click(mNames.crosshair);
        mTray->focusAdv();
        QCOMPARE(window(), win);
        QVERIFY(win->isVisible());
        QVERIFY(checked(mNames.crosshair));
    }

    // The four looks: the notes show on their condition only, and each
    // picture holds more than a handful of colours.
    void looks_data() {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("compat");
        QTest::addColumn<bool>("approval");
        QTest::addColumn<int>("clients");
        const QStringList schemes =
            winui() ? QStringList{QStringLiteral("dark"), QStringLiteral("light")} : QStringList{QString()};
        for (const QString& scheme : schemes) {
            const auto row = [&](const char* name) -> QTestData& {
                return QTest::addRow("%s %s", qPrintable(scheme.isEmpty() ? skinName() : scheme), name)
                       << scheme << QString::fromLatin1(name);
            };
            row("plain") << false << false << 0;
            row("compat") << true << false << 0;
            row("approval") << false << true << 0;
            row("client") << false << false << 1;
        }
    }
    void looks() {
        QFETCH(QString, scheme);
        QFETCH(QString, name);
        QFETCH(bool, compat);
        QFETCH(bool, approval);
        QFETCH(int, clients);
        Stored stored;
        stored.compatibilityMode = compat;
        stored.to(*mTray);
        loginStatus(approval ? "requires-approval" : "enabled");
        mTray->setClients(clients);
        mTray->setEngine(qmlFor(skinName(), scheme));
        QQuickWindow* win = open();
        QVERIFY(win);
        QCOMPARE(approvalShown(), approval);
        QCOMPARE(shown(mNames.restartNote), clients > 0);
        QCOMPARE(smartCompressionShown(), compat);
        QCOMPARE(shown(mNames.fineScrolling), compat);
        if (winui()) QCOMPARE(colourBox()->isVisible(), compat);
        QVERIFY(checked(mNames.launchAtLogin));

        // The buttons are inside the window: the sheet is as tall as its
        // content, the page keeps its footer in view and scrolls the rest.
        QQuickItem* apply = must(mNames.apply);
        const QPointF corner = apply->mapToScene(QPointF(apply->width(), apply->height()));
        QVERIFY(corner.y() <= win->height() && corner.x() <= win->width());

        const QString tag = scheme.isEmpty() ? skinName() : skinName() + QLatin1Char('-') + scheme;
        const QString picture = pictureDir() + QStringLiteral("/advanced-%1-%2.png").arg(tag, name);
        QVERIFY(win->grabWindow().save(picture));
        const int colours = BannerWorld::colourCount(picture);
        QVERIFY2(colours > 16, qPrintable(QStringLiteral("%1 has %2 colours").arg(picture).arg(colours)));
    }
};

// One screen taller than the plain page and shorter than the page with the
// compatibility extras, so that the page both fits and scrolls.
int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const QString config = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(config,
                        R"({"screens": [{"name": "tall", "x": 0, "y": 0, "width": 1600, "height": 1440,
                                  "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    AdvancedWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "AdvancedWindowTest.moc"
