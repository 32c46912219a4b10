// The USB link's words and dialogs: the model's USB_STATE members (reports,
// the switch and notice flags and their exclusivity, the staging calls),
// the QML wording model UsbModel driven by the real model through a QML
// engine over every fault number of the engine's numbering and the known
// and unknown blockers, and the UsbSwitch and UsbNotice windows loaded
// under both skins, drawn offscreen by the software scene graph as
// --gfx=raster draws. A blocker's name is outside text: wherever it lands
// in rich text it must still read as the characters it is.
//
// TAVRO_USB_SHOTS=<folder> keeps the pictures for looking at.
#include "engine/link/UsbDiag.h"
#include "platform/shell/Desktop.h"
#include "tests/tray/BannerWorld.h"
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/model/Tray.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/SkinDefs.h"
#include "tray/skins/Skins.h"

#include <QDesktopServices>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTextDocument>

#include <memory>

namespace {

namespace sim = platform::shell::sim;
using BannerWorld::colourCount;
using BannerWorld::itemNamed;

// Catches the URLs the model opens, in place of the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

QString shotFolder() {
    const QString kept = qEnvironmentVariable("TAVRO_USB_SHOTS");
    if (kept.isEmpty()) return TrayTest::root().path();
    QDir().mkpath(kept);
    return kept;
}

// What a person reads in a text item: its text as the item's format draws it.
QString shownText(const QObject* item) {
    const QString text = item->property("text").toString();
    // Text.PlainText 0, RichText 1, AutoText 2, StyledText 4.
    const int format = item->property("textFormat").toInt();
    const bool rich = format == 1 || format == 4 || (format == 2 && Qt::mightBeRichText(text));
    if (!rich) return text;
    QTextDocument document;
    document.setHtml(text);
    return document.toPlainText();
}

// The banners' QML engine (skin, file selector, glyphs) with the model as
// "backend", as the tray's start-up sets them.
struct Scene {
    Scene(Tray* tray, const QString& skinName) : base(skinName) {
        base.engine.rootContext()->setContextProperty(QStringLiteral("backend"), tray);
    }
    ~Scene() { objects.clear(); }
    // Creates qrc:/qml/<name>.qml; null with the errors in *error.
    QObject* create(const QString& name, QString* error) {
        QQmlComponent component(&base.engine, QUrl(QStringLiteral("qrc:/qml/%1.qml").arg(name)));
        QObject* object = component.create();
        if (!object) *error = component.errorString();
        objects.emplace_back(object);
        return object;
    }
    BannerWorld::Scene base;
    std::vector<std::unique_ptr<QObject>> objects;  // destroyed before the engine
};

struct Known {
    const char* blocker;
    const char* name;
};
// Blockers the words know, one they don't, and none.
const Known KBlockers[] = {
    {"superdisplay", "SuperDisplay"}, {"spacedesk", "spacedesk"}, {"photo-agent", "Photos"}, {"", ""}};

// The row's title and description for a blocker the steps don't know, per
// fault number on this platform (no driver to install or fix here).
struct Words {
    Tavro::UsbFault fault;
    const char* title;
    const char* desc;  // null: the engine's own sentence
};
const Words KWords[] = {
    {Tavro::UsbNoFault, "Can't connect with USB", nullptr},
    {Tavro::UsbLibusbInit, "USB isn't available", "Reinstall Orvane Mirror to use USB."},
    {Tavro::UsbDriverMissing, "Can't connect with USB", "Reconnect the cable."},
    {Tavro::UsbAccessDenied, "USB connection in use",
     "Another app is likely using your KX-3. Close it, then reconnect the cable."},
    {Tavro::UsbBusy, "USB connection in use",
     "Another app is likely using your KX-3. Close it, then reconnect the cable."},
    {Tavro::UsbNoAccessoryInterface, "Can't connect with USB", "Unlock your KX-3, then reconnect the cable."},
    {Tavro::UsbSwitchRefused, "Can't connect with USB",
     "Make sure Orvane Mirror is installed on your KX-3, then reconnect the cable."},
    {Tavro::UsbTransferError, "USB connection lost", "Reconnect the cable."},
    {Tavro::UsbForeignDriver, "Can't connect with USB", "Reconnect the cable."},
    {Tavro::UsbFault(9), "Can't connect with USB", nullptr},
};

}  // namespace

class UsbDialogsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Tray> mTray;

    // A fresh model with no window of the tray up.
    Tray& freshTray() {
        mTray = std::make_unique<Tray>();
        return *mTray;
    }

private slots:
    void initTestCase() {
        TrayTest::startLog(TrayTest::root().path());
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &mCatcher, "open");
    }
    void cleanupTestCase() {
        mTray.reset();
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    }
    void cleanup() { mCatcher.opened.clear(); }

    // Fault numbers × blockers × remediable through the real model and the
    // QML words, with the engine's own sentences as the fallback text.
    void words_data() {
        QTest::addColumn<int>("fault");
        QTest::addColumn<QString>("blocker");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("remediable");
        for (const Words& w : KWords)
            for (const Known& k : KBlockers)
                for (bool remediable : {false, true})
                    QTest::addRow("fault %d %s%s", int(w.fault), k.blocker[0] ? k.blocker : "none",
                                  remediable ? " remediable" : "")
                        << int(w.fault) << k.blocker << k.name << remediable;
    }
    void words() {
        QFETCH(int, fault);
        QFETCH(QString, blocker);
        QFETCH(QString, name);
        QFETCH(bool, remediable);
        Tray& tray = freshTray();
        Scene scene(&tray, QStringLiteral("mac"));
        QString error;
        QObject* usb = scene.create(QStringLiteral("UsbModel"), &error);
        QVERIFY2(usb, qPrintable(error));

        const QString sentence = QString::fromStdString(Tavro::usbFaultMessage(Tavro::UsbFault(fault)));
        tray.applyUsbState(Tavro::UsbFaulted, fault, remediable, sentence, blocker, name);

        const Words& w = KWords[fault];
        const bool inUse = fault == Tavro::UsbAccessDenied || fault == Tavro::UsbBusy;
        const bool known = blocker == QLatin1String("superdisplay") || blocker == QLatin1String("spacedesk");
        const bool steps = inUse && known;
        const QString title = steps ? QStringLiteral("Turn off USB in ") + name : QString::fromUtf8(w.title);
        const QString desc = steps    ? name + QStringLiteral(" is likely using your KX-3's USB connection.")
                             : w.desc ? QString::fromUtf8(w.desc)
                                      : sentence;
        QCOMPARE(usb->property("title").toString(), title);
        QCOMPARE(usb->property("desc").toString(), desc);
        QCOMPARE(usb->property("knownApp").toBool(), steps);
        QCOMPARE(usb->property("action").toString(), remediable ? QStringLiteral("install")
                                                     : steps    ? QStringLiteral("steps")
                                                                : QString());
        QCOMPARE(usb->property("stepsHeading").toString(), steps ? title : QString());
        QCOMPARE(usb->property("uninstallHint").toString(),
                 steps ? QStringLiteral("Not using ") + name +
                             QStringLiteral(" anymore? Uninstall it in <b>Settings</b> &gt; <b>Apps</b>.")
                       : QString());
        // The steps and the settings follow the blocker, whatever the fault.
        const QString settings =
            blocker == QLatin1String("superdisplay") ? QStringLiteral("SuperDisplay Settings")
            : blocker == QLatin1String("spacedesk")  ? QStringLiteral("spacedesk Driver Console")
                                                     : QString();
        QCOMPARE(usb->property("settingsName").toString(), settings);
        QCOMPARE(usb->property("openText").toString(),
                 settings.isEmpty() ? QString() : QStringLiteral("Open ") + settings);
        const QStringList stepList = usb->property("steps").toStringList();
        QCOMPARE(stepList.size(), known ? 3 : 0);
        if (known) {
            QVERIFY(stepList[0].contains(QStringLiteral("<b>") + settings + QStringLiteral("</b>")));
            QCOMPARE(stepList[2], QStringLiteral("Unplug your KX-3, then plug it back in"));
        }
    }

    // The words' fault names are the engine's numbers.
    void faultNumbers() {
        Tray& tray = freshTray();
        Scene scene(&tray, QStringLiteral("mac"));
        QString error;
        QObject* usb = scene.create(QStringLiteral("UsbModel"), &error);
        QVERIFY2(usb, qPrintable(error));
        const std::pair<const char*, Tavro::UsbFault> names[] = {
            {"faultNone", Tavro::UsbNoFault},
            {"faultLibusbInit", Tavro::UsbLibusbInit},
            {"faultDriverMissing", Tavro::UsbDriverMissing},
            {"faultAccessDenied", Tavro::UsbAccessDenied},
            {"faultBusy", Tavro::UsbBusy},
            {"faultNoAccessoryIface", Tavro::UsbNoAccessoryInterface},
            {"faultSwitchRefused", Tavro::UsbSwitchRefused},
            {"faultTransferError", Tavro::UsbTransferError},
            {"faultForeignDriver", Tavro::UsbForeignDriver},
        };
        for (const auto& [property, value] : names)
            QVERIFY2(usb->property(property).toInt() == int(value), property);
        QCOMPARE(usb->property("windows").toBool(), false);
    }

    // The reports: an identical one says nothing; the switch closes itself
    // once the cable works or another app holds it, and the application
    // steps back only when no tray window is up.
    void reports() {
        Tray& tray = freshTray();
        QSignalSpy state(&tray, &Tray::usbStateChanged);
        QSignalSpy switched(&tray, &Tray::usbSwitchChanged);
        tray.applyUsbState(Tavro::UsbFaulted, Tavro::UsbBusy, false, "busy", "superdisplay", "SuperDisplay");
        QCOMPARE(state.size(), 1);
        tray.applyUsbState(Tavro::UsbFaulted, Tavro::UsbBusy, false, "busy", "superdisplay", "SuperDisplay");
        QCOMPARE(state.size(), 1);
        QCOMPARE(tray.usbMessage(), QStringLiteral("busy"));

        // Another stage, same fault and blocker: the switch stays.
        tray.showUsbSwitch();
        QVERIFY(tray.usbSwitchShow());
        const int hides = sim::hides();
        tray.applyUsbState(Tavro::UsbSearching, Tavro::UsbBusy, false, "busy", "superdisplay",
                           "SuperDisplay");
        QVERIFY(tray.usbSwitchShow());
        QCOMPARE(state.size(), 2);

        // Same fault, another blocker: it closes; nothing else is up.
        tray.applyUsbState(Tavro::UsbSearching, Tavro::UsbBusy, false, "busy", "spacedesk", "spacedesk");
        QVERIFY(!tray.usbSwitchShow());
        QCOMPARE(sim::hides(), hides + 1);

        // Fault 0 closes it; with the Debug window up the app stays forward.
        tray.showUsbSwitch();
        tray.setDebugShow(true);
        const int hidesWithDebug = sim::hides();
        switched.clear();
        tray.applyUsbState(Tavro::UsbStreaming, Tavro::UsbNoFault, false, "", "", "");
        QVERIFY(!tray.usbSwitchShow());
        QCOMPARE(switched.size(), 1);
        QCOMPARE(sim::hides(), hidesWithDebug);

        // A report while the switch is down leaves it down.
        tray.applyUsbState(Tavro::UsbFaulted, Tavro::UsbBusy, false, "busy", "superdisplay", "SuperDisplay");
        QVERIFY(!tray.usbSwitchShow());
        QCOMPARE(switched.size(), 1);
    }

    // Showing one dialog closes the other; each comes forward and closes
    // the menu; dismissing steps back only with nothing else up.
    void exclusivity() {
        Tray& tray = freshTray();
        QSignalSpy notice(&tray, &Tray::usbNoticeChanged);
        QSignalSpy switched(&tray, &Tray::usbSwitchChanged);
        tray.noteMenuVisible(true);
        int activations = sim::activations();
        tray.stageUsbNotice(false);
        QVERIFY(tray.usbNoticeShow());
        QVERIFY(!tray.usbNoticeFailed());
        QCOMPARE(tray.usbNoticeCommand(), QString());
        QVERIFY(!tray.menuShow());
        QCOMPARE(sim::activations(), activations + 1);

        // The switch over the notice: the notice goes first.
        tray.noteMenuVisible(true);
        notice.clear();
        activations = sim::activations();
        tray.showUsbSwitch();
        QVERIFY(tray.usbSwitchShow());
        QVERIFY(!tray.usbNoticeShow());
        QCOMPARE(notice.size(), 1);
        QVERIFY(!tray.menuShow());
        QCOMPARE(sim::activations(), activations + 1);
        tray.showUsbSwitch();  // already up: nothing
        QCOMPARE(switched.size(), 1);
        QCOMPARE(sim::activations(), activations + 1);

        // The notice over the switch; a second notice only updates it.
        tray.stageUsbNotice(true);
        QVERIFY(!tray.usbSwitchShow());
        QVERIFY(tray.usbNoticeShow());
        QVERIFY(tray.usbNoticeFailed());
        QCOMPARE(tray.usbNoticeCommand(),
                 QStringLiteral(
                     "pnputil /add-driver \"C:\\Program Files\\Orvane Mirror\\driver\\TavroComposite.inf\" "
                     "/install && pnputil /add-driver \"C:\\Program Files\\Orvane "
                     "Mirror\\driver\\TavroAoa.inf\" /install"));
        notice.clear();
        activations = sim::activations();
        tray.raiseUsbNotice(false, QString());
        QCOMPARE(notice.size(), 1);
        QVERIFY(!tray.usbNoticeFailed());
        QCOMPARE(sim::activations(), activations);

        // Dismissed with the menu up: the app stays; alone: it steps back.
        tray.noteMenuVisible(true);
        int hides = sim::hides();
        tray.dismissUsbNotice();
        QVERIFY(!tray.usbNoticeShow());
        QCOMPARE(sim::hides(), hides);
        tray.noteMenuVisible(false);
        tray.showUsbSwitch();
        hides = sim::hides();
        tray.dismissUsbSwitch();
        QVERIFY(!tray.usbSwitchShow());
        QCOMPARE(sim::hides(), hides + 1);
        tray.dismissUsbSwitch();  // already down: nothing
        QCOMPARE(sim::hides(), hides + 1);
    }

    // The staged switch with and without the blocking app's settings; the
    // settings open as a local file through the desktop.
    void blockerSettings() {
        Tray& tray = freshTray();
        tray.openUsbBlockerSettings();
        QVERIFY(mCatcher.opened.isEmpty());
        QSignalSpy state(&tray, &Tray::usbStateChanged);
        tray.stageUsbSwitch(true);
        QVERIFY(tray.usbBlockerSettingsFound());
        QVERIFY(tray.usbSwitchShow());
        QCOMPARE(state.size(), 1);
        tray.openUsbBlockerSettings();
        QCOMPARE(mCatcher.opened.size(), 1);
        QVERIFY(mCatcher.opened[0].isLocalFile());
        QCOMPARE(mCatcher.opened[0].toLocalFile(), QStringLiteral("staged"));
        tray.stageUsbSwitch(false);
        QVERIFY(!tray.usbBlockerSettingsFound());
        tray.installUsbDriver();
        QVERIFY(!tray.usbInstalling());
    }

    // The dialogs under both skins: which window is up, its buttons, a
    // picture with real drawing in it, and the frame's close going to the
    // model.
    void dialogs_data() {
        QTest::addColumn<QString>("skinName");
        QTest::addColumn<QString>("stage");
        for (const char* skin : {"mac", "winui"})
            for (const char* stage : {"switch", "switch-settings", "notice-worked", "notice-failed"})
                QTest::addRow("%s %s", skin, stage) << skin << stage;
    }
    void dialogs() {
        QFETCH(QString, skinName);
        QFETCH(QString, stage);
        Tray& tray = freshTray();
        Scene scene(&tray, skinName);
        QString error;
        auto* usbSwitch = qobject_cast<QQuickWindow*>(scene.create(QStringLiteral("UsbSwitch"), &error));
        QVERIFY2(usbSwitch, qPrintable(error));
        auto* usbNotice = qobject_cast<QQuickWindow*>(scene.create(QStringLiteral("UsbNotice"), &error));
        QVERIFY2(usbNotice, qPrintable(error));
        QVERIFY(!usbSwitch->isVisible());
        QVERIFY(!usbNotice->isVisible());

        QSignalSpy switchDrawn(usbSwitch, &QQuickWindow::frameSwapped);
        QSignalSpy noticeDrawn(usbNotice, &QQuickWindow::frameSwapped);
        tray.applyUsbState(Tavro::UsbFaulted, Tavro::UsbBusy, false, "busy", "superdisplay", "SuperDisplay");
        const bool isSwitch = stage.startsWith(QLatin1String("switch"));
        if (isSwitch)
            tray.stageUsbSwitch(stage == QLatin1String("switch-settings"));
        else
            tray.stageUsbNotice(stage == QLatin1String("notice-failed"));
        QQuickWindow* up = isSwitch ? usbSwitch : usbNotice;
        QQuickWindow* down = isSwitch ? usbNotice : usbSwitch;
        QVERIFY(QTest::qWaitForWindowExposed(up));
        // The layouts are settled once a frame has been drawn.
        QTRY_VERIFY_WITH_TIMEOUT(!(isSwitch ? switchDrawn : noticeDrawn).isEmpty(), 5000);
        QVERIFY(!down->isVisible());
        QCOMPARE(usbSwitch->objectName(), QStringLiteral("usbswitch"));
        QCOMPARE(usbNotice->objectName(), QStringLiteral("usbnotice"));

        const QString prefix = up->objectName();
        QQuickItem* primary = itemNamed(up->contentItem(), prefix + QStringLiteral(".primary"));
        QVERIFY(primary);
        QQuickItem* heading = itemNamed(up->contentItem(), prefix + QStringLiteral(".heading"));
        QVERIFY(heading);
        if (isSwitch) {
            QCOMPARE(shownText(heading), QStringLiteral("Turn off USB in SuperDisplay"));
            const bool settings = stage == QLatin1String("switch-settings");
            QCOMPARE(primary->isVisible(), settings);
            if (settings)
                QCOMPARE(primary->property("text").toString(), QStringLiteral("Open SuperDisplay Settings"));
            QQuickItem* step = itemNamed(up->contentItem(), QStringLiteral("usbswitch.step.2"));
            QVERIFY(step);
            QCOMPARE(shownText(step), QStringLiteral("Under Advanced settings, turn off Enable AOAP"));
            if (settings) {
                // Two equal halves side by side, whatever the labels say.
                QQuickItem* secondary = itemNamed(up->contentItem(), QStringLiteral("usbswitch.secondary"));
                QVERIFY(secondary);
                QCOMPARE(primary->width(), secondary->width());
                QCOMPARE(primary->y(), secondary->y());
                QVERIFY(primary->x() + primary->width() < secondary->x());
                QMetaObject::invokeMethod(primary, "clicked");
                QCOMPARE(mCatcher.opened.size(), 1);
            }
        } else {
            const bool failed = stage == QLatin1String("notice-failed");
            QCOMPARE(shownText(heading), failed ? QStringLiteral("The USB driver couldn't be installed.")
                                                : QStringLiteral("USB driver installed"));
            QVERIFY(primary->isVisible());
            QCOMPARE(primary->property("text").toString(), QStringLiteral("OK"));
            QQuickItem* worked = itemNamed(up->contentItem(), QStringLiteral("usbnotice.worked"));
            QQuickItem* command = itemNamed(up->contentItem(), QStringLiteral("usbnotice.failed"));
            QVERIFY(worked && command);
            QCOMPARE(worked->isVisible(), !failed);
            QCOMPARE(command->isVisible(), failed);
            QCOMPARE(command->property("command").toString(), tray.usbNoticeCommand());
            if (failed) QVERIFY(tray.usbNoticeCommand().startsWith(QLatin1String("pnputil /add-driver")));
        }

        const QString picture = shotFolder() + QStringLiteral("/usb-%1-%2.png").arg(skinName, stage);
        QVERIFY(up->grabWindow().save(picture));
        const int colours = colourCount(picture);
        QVERIFY2(colours > 16, qPrintable(QStringLiteral("%1 has %2 colours").arg(picture).arg(colours)));
        if (!qEnvironmentVariableIsSet("TAVRO_USB_SHOTS")) QFile::remove(picture);

        // The frame's close is refused and goes to the model, which hides it.
        up->close();
        QTRY_VERIFY_WITH_TIMEOUT(!up->isVisible(), 2000);
        QVERIFY(!tray.usbSwitchShow());
        QVERIFY(!tray.usbNoticeShow());
    }

    // A blocker name is outside text: in the switch dialog's heading and
    // hint it reads as the characters it is, under both skins.
    void outsideNames_data() {
        QTest::addColumn<QString>("skinName");
        QTest::addColumn<QString>("name");
        for (const char* skin : {"mac", "winui"}) {
            QTest::addRow("%s bold", skin) << skin << "Super<b>Display";
            QTest::addRow("%s font", skin) << skin << "<font color='red'>x</font>";
            QTest::addRow("%s entity", skin) << skin << "A &amp; B \"C\"";
        }
    }
    void outsideNames() {
        QFETCH(QString, skinName);
        QFETCH(QString, name);
        Tray& tray = freshTray();
        Scene scene(&tray, skinName);
        QString error;
        auto* usbSwitch = qobject_cast<QQuickWindow*>(scene.create(QStringLiteral("UsbSwitch"), &error));
        QVERIFY2(usbSwitch, qPrintable(error));
        tray.applyUsbState(Tavro::UsbFaulted, Tavro::UsbAccessDenied, false, "denied", "spacedesk", name);
        tray.showUsbSwitch();
        QVERIFY(QTest::qWaitForWindowExposed(usbSwitch));

        QQuickItem* heading = itemNamed(usbSwitch->contentItem(), QStringLiteral("usbswitch.heading"));
        QQuickItem* hint = itemNamed(usbSwitch->contentItem(), QStringLiteral("usbswitch.hint"));
        QVERIFY(heading && hint);
        QCOMPARE(shownText(heading), QStringLiteral("Turn off USB in ") + name);
        QCOMPARE(shownText(hint), QStringLiteral("Not using ") + name +
                                      QStringLiteral(" anymore? Uninstall it in Settings > Apps."));
        // The plain words keep the name as it came.
        QObject* words = usbSwitch->property("usb").value<QObject*>();
        QVERIFY(words);
        QCOMPARE(words->property("desc").toString(),
                 name + QStringLiteral(" is likely using your KX-3's USB connection."));
    }

private:
    UrlCatcher mCatcher;
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    // Both skins' Controls styles come to the same one on this Qt; the
    // tray applies it before any QML engine exists.
    QQuickStyle::setStyle(Skins::controlsStyle(SkinDefs::mac()));
    UsbDialogsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "UsbDialogsTest.moc"
