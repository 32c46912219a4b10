// The tray staging tool: its options, the lines it feeds the tray (the reset
// lines, and the same model state as the engine's own line writers give),
// the table's order, picture names and own-window flags, the picker's range
// checks and what a pick does to the model, the picker window, the automatic
// walk of the Tavro program offscreen in both skins, and the picker under a
// real X desktop.
#include "StageWalk.h"
#include "XDesk.h"
#include "engine/core/StatusLines.h"
#include "engine/link/UsbStatus.h"
#include "shared/DisplayCodec.h"
#include "tests/tray/QuietLink.h"
#include "tray/diagnostics/TrayStage.h"
#include "tray/model/Tray.h"
#include "tray/shell/Settings.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"

#include <QMetaProperty>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRegularExpression>
#include <QSignalSpy>

#include <memory>

using TrayStage::Picker;
using XDesk::waitWindow;

namespace {

// A tray model fed by an engine host, wired as the start-up wires them.
struct Wired {
    Tray tray;
    EngineHost host;
    TrayContext context;
    Wired() {
        context.tray = &tray;
        context.engine = &host;
        context.link = TrayTest::quietEngineLink();
        Wiring::connectAll(context);
    }
};

// Every readable property of the model whose value differs between a and b.
QStringList differences(const Tray& a, const Tray& b) {
    QStringList names;
    const QMetaObject* meta = a.metaObject();
    for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i) {
        const QMetaProperty p = meta->property(i);
        if (p.read(&a) != p.read(&b)) names << QString::fromLatin1(p.name());
    }
    return names;
}

// The line of a scenario that begins with prefix.
QString lineOf(int scenario, const char* prefix) {
    for (const QString& line : TrayStage::scenarios()[scenario].lines)
        if (line.startsWith(QLatin1String(prefix))) return line;
    return QString();
}

struct Row {
    const char* title;
    const char* slug;
    bool ownWindow;
};

// The table in its fixed order.
const Row KRows[] = {
    {"Idle", "idle", false},
    {"One client", "one-client", false},
    {"Client with warmth", "client-with-warmth", false},
    {"Client in portrait", "client-in-portrait", false},
    {"Two clients", "two-clients", false},
    {"Microphone used by one app", "microphone-used-by-one-app", false},
    {"Microphone used by two apps", "microphone-used-by-two-apps", false},
    {"No display driver", "no-display-driver", false},
    {"ARM PC", "arm-pc", false},
    {"USB driver missing", "usb-driver-missing", false},
    {"USB driver conflict", "usb-driver-conflict", false},
    {"Unknown driver conflict", "unknown-driver-conflict", false},
    {"USB in use", "usb-in-use", false},
    {"USB in use by SuperDisplay", "usb-in-use-by-superdisplay", false},
    {"SuperDisplay steps", "superdisplay-steps", true},
    {"spacedesk steps", "spacedesk-steps", true},
    {"USB switch refused", "usb-switch-refused", false},
    {"USB dropped mid-stream", "usb-dropped-mid-stream", false},
    {"USB streaming", "usb-streaming", false},
    {"Port taken by an app", "port-taken-by-an-app", true},
    {"Port taken by another user", "port-taken-by-another-user", true},
    {"Two copies of the app", "two-copies-of-the-app", true},
    {"App open in another account", "app-open-in-another-account", true},
    {"Force quit failed", "force-quit-failed", true},
    {"Force quit worked", "force-quit-worked", true},
    {"Driver staged, not bound", "driver-staged-not-bound", true},
    {"Driver install failed", "driver-install-failed", true},
    {"No beacon", "no-beacon", false},
    {"Overlong fault text", "overlong-fault-text", false},
};
constexpr int KCount = int(std::size(KRows));

QString b64(const char* text) {
    return QString::fromLatin1(QByteArray(text).toBase64());
}

// The capture names of a walk's log, each once, in the order they first
// appear.
QStringList captureNames(const QString& log) {
    static const QRegularExpression re(
        QStringLiteral("\\b(stage-[a-z0-9-]+?)(?:-window|-screen)?(?:\\.png|\\.[a-z]+\\.json| )"));
    QStringList names;
    for (auto it = re.globalMatch(log); it.hasNext();) {
        const QString name = it.next().captured(1);
        if (!names.contains(name)) names << name;
    }
    return names;
}

}  // namespace

class TrayStageTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        Q_INIT_RESOURCE(qml);
        Settings::instance().clear();
    }

    void planFromArguments_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("stage");
        QTest::addColumn<QString>("shootDir");
        QTest::newRow("none") << QStringList{"--probe", "--stage-shooting", "stage"} << false << QString();
        QTest::newRow("picker") << QStringList{"--stage"} << true << QString();
        QTest::newRow("walk") << QStringList{"--stage-shoot=/tmp/out"} << true << QStringLiteral("/tmp/out");
        QTest::newRow("later folder wins")
            << QStringList{"--stage-shoot=/a", "--stage", "--stage-shoot=/b"} << true << QStringLiteral("/b");
        QTest::newRow("case-sensitive") << QStringList{"--Stage", "--STAGE-SHOOT=/x"} << false << QString();
        QTest::newRow("empty folder: the picker") << QStringList{"--stage-shoot="} << true << QString();
    }
    void planFromArguments() {
        QFETCH(QStringList, args);
        const TrayStage::Plan plan = TrayStage::planFrom(args);
        QFETCH(bool, stage);
        QCOMPARE(plan.stage, stage);
        QFETCH(QString, shootDir);
        QCOMPARE(plan.shootDir, shootDir);
    }

    void usageText() {
        QCOMPARE(TrayStage::usage(),
                 QStringLiteral("  --stage              the tray menu in every state, with no engine\n"
                                "  --stage-shoot=DIR    walk them all and save a picture of each\n"));
    }

    // No clients, the USB state without a fault (its message in base64,
    // every other text "-"), the microphone idle.
    void resetLines() {
        const QStringList lines = TrayStage::resetLines();
        QCOMPARE(lines.size(), 3);
        QCOMPARE(lines[0], QStringLiteral("CLIENT_DISCONNECTED 0"));
        QCOMPARE(lines[1], QStringLiteral("USB_STATE 0 0 0 0 0 - %1 - -").arg(b64("No fault.")));
        QCOMPARE(lines[2], QStringLiteral("AUDIO_STATE 1 0 30 700 700 0 0 0 0 - 0 4 0 0 8 7 7 0 -"));
    }

    // Titles, picture names and own-window flags in table order; the
    // picker lists the same titles and notes.
    void tableOrderNamesAndFlags() {
        const QList<TrayStage::Scenario>& table = TrayStage::scenarios();
        QCOMPARE(table.size(), KCount);
        Wired w;
        const Picker picker(w.host, w.tray, {});
        QStringList notes;
        for (int i = 0; i < KCount; ++i) {
            const TrayStage::Scenario& s = table[i];
            QCOMPARE(s.title, QString::fromUtf8(KRows[i].title));
            QCOMPARE(TrayStage::slug(s.title), QString::fromUtf8(KRows[i].slug));
            QVERIFY2(s.showsOwnWindow == KRows[i].ownWindow, KRows[i].title);
            QVERIFY2(!s.note.isEmpty() && s.note.endsWith(QLatin1Char('.')), KRows[i].title);
            // A dialog of its own comes from a staging call, never from a line.
            QVERIFY2(!s.showsOwnWindow || s.staging, KRows[i].title);
            notes << s.note;
        }
        QCOMPARE(picker.names().size(), KCount);
        QCOMPARE(picker.names().first(), QStringLiteral("Idle"));
        QCOMPARE(picker.names().last(), QStringLiteral("Overlong fault text"));
        QCOMPARE(picker.notes(), notes);
        QCOMPARE(TrayStage::slug(QStringLiteral(" A--b_C9 ")), QStringLiteral("-a-b-c9-"));
    }

    // Out of range: nothing changes, nothing is emitted, no line reaches
    // the model, the menu stays shut; again() before any pick does nothing.
    void pickOutOfRangeDoesNothing() {
        Wired w;
        int opens = 0;
        Picker picker(w.host, w.tray, [&opens] { ++opens; });
        QSignalSpy current(&picker, &Picker::currentChanged);
        QSignalSpy counts(&w.host, &EngineHost::clientCountChanged);
        QSignalSpy usb(&w.host, &EngineHost::usbState);
        const QStringList before = w.tray.calls();
        picker.again();
        picker.pick(-1);
        picker.pick(KCount);
        picker.again();
        TrayStage::apply(w.host, w.tray, KCount);
        TrayStage::apply(w.host, w.tray, -1);
        QCOMPARE(picker.current(), -1);
        QCOMPARE(current.size(), 0);
        QCOMPARE(counts.size(), 0);
        QCOMPARE(usb.size(), 0);
        QCOMPARE(opens, 0);
        QCOMPARE(w.tray.calls(), before);
    }

    // Each pick starts from no clients: the count falls to 0 before it
    // rises; again() stages the same scenario once more.
    void clientCountFallsToZeroFirst() {
        Wired w;
        int opens = 0;
        Picker picker(w.host, w.tray, [&opens] { ++opens; });
        QList<int> seen;
        connect(&w.tray, &Tray::clientsChanged, this, [&] { seen << w.tray.clients(); });
        QSignalSpy current(&picker, &Picker::currentChanged);

        picker.pick(0);  // Idle
        seen.clear();
        picker.pick(1);  // One client
        QCOMPARE(seen, (QList<int>{0, 1}));
        QCOMPARE(w.tray.backlight(), 62);

        seen.clear();
        picker.pick(4);  // Two clients
        QCOMPARE(seen, (QList<int>{0, 2}));
        QCOMPARE(picker.current(), 4);
        QCOMPARE(current.size(), 3);
        QCOMPARE(opens, 3);

        seen.clear();
        picker.again();
        QCOMPARE(seen, (QList<int>{0, 2}));
        QCOMPARE(picker.current(), 4);
        QCOMPARE(current.size(), 4);
        QCOMPARE(opens, 4);
    }

    // Turning the tablet makes the model ask for a portrait display; the
    // staging answers as an engine does, so no display change is left in
    // progress (whose time-out would reopen the menu in a later scenario)
    // and the scenario's own display stays the one shown.
    void displayRequestsAreAnswered() {
        Wired w;
        Picker picker(w.host, w.tray, {});
        QSignalSpy asked(&w.tray, &Tray::reqDisplay);
        QSignalSpy busy(&w.tray, &Tray::displayBusyChanged);
        picker.pick(3);  // Client in portrait
        QCOMPARE(asked.size(), 1);
        QVERIFY(w.tray.portrait());
        QCOMPARE(busy.size(), 2);  // on, then off at the answer
        QVERIFY(!w.tray.displayBusy());
        Wired plain;
        for (const QString& line : TrayStage::resetLines() + TrayStage::scenarios()[3].lines)
            plain.host.inject(line);
        QVERIFY(plain.tray.displayBusy());  // the lines alone leave it waiting
        for (const char* property : {"displaySupport", "displayOutcome", "preset", "resEnable"})
            QCOMPARE(w.tray.property(property), plain.tray.property(property));
    }

    // The dialogs staged by a call: shown without opening the menu, and
    // gone with the next pick's reset.
    void ownWindowStates_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("expect");
        QTest::newRow("SuperDisplay steps") << 14 << "switch SuperDisplay settings";
        QTest::newRow("spacedesk steps") << 15 << "switch spacedesk";
        QTest::newRow("Port taken by an app") << 19 << "port Screens Connect|you|same";
        QTest::newRow("Port taken by another user") << 20 << "port Screens Connect|maria|other";
        QTest::newRow("Two copies of the app") << 21 << "port Orvane Mirror|you|same|ours";
        QTest::newRow("App open in another account") << 22 << "port Orvane Mirror|maria|other|ours";
        QTest::newRow("Force quit failed") << 23 << "port Screens Connect|you|same|failed";
        QTest::newRow("Force quit worked") << 24 << "port Screens Connect|you|same|worked";
        QTest::newRow("Driver staged, not bound") << 25 << "notice";
        QTest::newRow("Driver install failed") << 26 << "notice failed";
    }
    void ownWindowStates() {
        QFETCH(int, index);
        QFETCH(QString, expect);
        Wired w;
        int opens = 0;
        Picker picker(w.host, w.tray, [&opens] { ++opens; });
        picker.pick(index);
        QCOMPARE(opens, 0);
        const Tray& t = w.tray;
        QString state;
        if (t.usbSwitchShow())
            state = QStringLiteral("switch ") + t.usbBlockerName() +
                    (t.usbBlockerSettingsFound() ? QStringLiteral(" settings") : QString());
        if (t.portConflictShow()) {
            QCOMPARE(t.conflictPort(), 5900);
            QVERIFY(t.hasPortConflict());
            state = QStringLiteral("port %1|%2|%3")
                        .arg(t.conflictProcessName(), t.conflictProcessUser(),
                             t.conflictIsSameUser() ? "same" : "other") +
                    (t.conflictIsTavro() ? "|ours" : "") + (t.conflictKillFailed() ? "|failed" : "") +
                    (t.conflictKillSuccess() ? "|worked" : "");
        }
        if (t.usbNoticeShow()) {
            QCOMPARE(t.usbNoticeCommand().isEmpty(), !t.usbNoticeFailed());
            state = QStringLiteral("notice") + (t.usbNoticeFailed() ? " failed" : "");
        }
        QCOMPARE(state, expect);

        picker.pick(0);  // Idle
        QCOMPARE(opens, 1);
        QVERIFY(!t.usbSwitchShow());
        QVERIFY(!t.usbNoticeShow());
        QVERIFY(!t.portConflictShow());
        QVERIFY(!t.hasPortConflict());
        QCOMPARE(t.usbStage(), 2);
        QCOMPARE(t.usbMessage(), QStringLiteral("No fault."));
    }

    // The staged lines, read by the engine host, leave the model exactly as
    // the engine's own writers' lines for the same state do.
    void linesMatchTheEngineWriters() {
        Wired engine;
        Wired staged;
        auto same = [&](const QString& engineLine, const QString& stagedLine) {
            QVERIFY(!stagedLine.isEmpty());
            engine.host.inject(engineLine);
            staged.host.inject(stagedLine);
            const QStringList diff = differences(engine.tray, staged.tray);
            QVERIFY2(diff.isEmpty(), qPrintable(engineLine + " / " + stagedLine + ": " + diff.join(',')));
            QCOMPARE(staged.tray.calls(), engine.tray.calls());
        };

        // The display: 1584 x 1184 mirrored at 175 %, settled.
        Tavro::DisplayIntent intent;
        intent.enabled = true;
        intent.mirror = true;
        Tavro::DisplayStatus status;
        status.width = 1584;
        status.height = 1184;
        status.mirror = true;
        status.scale = 175;
        status.settled = true;
        status.outcome = 3;
        same(Tavro::displayStateLine(intent, status), lineOf(0, "DISPLAY_STATE"));
        status.enabled = true;
        same(Tavro::displayStateLine(intent, status), lineOf(1, "DISPLAY_STATE"));
        status.enabled = false;
        same(Tavro::encodeDisplayState(intent, status, 1), lineOf(7, "DISPLAY_STATE"));
        same(Tavro::encodeDisplayState(intent, status, 2), lineOf(8, "DISPLAY_STATE"));

        // USB states whose wording the engine shares.
        struct UsbCase {
            int scenario;
            Tavro::UsbStage stage;
            Tavro::UsbFault fault;
            uint16_t product;
            bool serial;
            const char* blocker;
            const char* blockerName;
        };
        const UsbCase usb[] = {
            {0, Tavro::UsbSearching, Tavro::UsbNoFault, 0, false, "", ""},
            {1, Tavro::UsbReady, Tavro::UsbNoFault, 0, false, "", ""},
            {12, Tavro::UsbFaulted, Tavro::UsbAccessDenied, 11521, false, "", ""},
            {13, Tavro::UsbFaulted, Tavro::UsbBusy, 11521, false, "superdisplay", "SuperDisplay"},
            {15, Tavro::UsbFaulted, Tavro::UsbBusy, 11521, false, "spacedesk", "spacedesk"},
            {17, Tavro::UsbFaulted, Tavro::UsbTransferError, 11521, false, "", ""},
            {18, Tavro::UsbStreaming, Tavro::UsbNoFault, 11521, true, "", ""},
        };
        for (const UsbCase& c : usb) {
            Tavro::UsbStatus s;
            s.stage = c.stage;
            s.fault = c.fault;
            s.vendorId = c.product ? 6353 : 0;
            s.productId = c.product;
            const QString stagedLine = lineOf(c.scenario, "USB_STATE");
            // The sample serial is the staged line's own.
            if (c.serial)
                s.serial = QByteArray::fromBase64(stagedLine.split(' ')[6].toLatin1()).toStdString();
            QVERIFY(!c.serial || s.serial.size() == 10);
            s.blocker = c.blocker;
            s.blockerName = c.blockerName;
            same(Tavro::usbStateLine(s), stagedLine);
        }
        same(Tavro::usbStateLine(Tavro::UsbStatus{}), TrayStage::resetLines()[1]);

        // The microphone in use by one and by two apps, and idle.
        for (const auto& [scenario, active, readers] :
             {std::tuple{5, true, 1u}, std::tuple{6, true, 2u}, std::tuple{-1, false, 0u}}) {
            Tavro::RemoteMicEngine::Diagnostics d;
            d.active = active;
            d.queuedMs = 30;
            d.received = 700;
            d.decoded = 700;
            d.sink.activeReaders = readers;
            d.sink.transport.state = Tavro::VirtualMicTransportStats::KWriting;
            d.sink.defaultInputState = 8;
            d.sink.defaultRoleMask = 7;
            d.sink.defaultInput.knownRoleMask = 7;
            same(Tavro::audioStateLine(true, std::string(), 0, d, false),
                 scenario < 0 ? TrayStage::resetLines()[2] : lineOf(scenario, "AUDIO_STATE"));
        }
    }

    // The picker window: its title, place and size, one row per scenario,
    // and a click on a row picks it.
    void pickerWindow() {
        Wired w;
        int opens = 0;
        Picker picker(w.host, w.tray, [&opens] { ++opens; });
        QQmlApplicationEngine qml;
        qml.rootContext()->setContextProperty(QStringLiteral("stage"), &picker);
        qml.load(QUrl(QStringLiteral("qrc:/qml/Stage.qml")));
        QCOMPARE(qml.rootObjects().size(), 1);
        auto* window = qobject_cast<QQuickWindow*>(qml.rootObjects().first());
        QVERIFY(window);
        QCOMPARE(window->title(), QStringLiteral("Tray stage"));
        QVERIFY(window->isVisible());
        QCOMPARE(window->width(), 340);
        QCOMPARE(window->height(), 760);  // 29 rows are taller than the cap
        QCOMPARE(window->position(), QPoint(40, 80));
        QVERIFY(window->flags() & Qt::WindowStaysOnTopHint);
        auto* list = window->findChild<QQuickItem*>(QStringLiteral("scenarios"));
        QVERIFY(list);
        QCOMPARE(list->property("count").toInt(), KCount);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // The second row, by its place in the window.
        QQuickItem* row = nullptr;
        QTRY_VERIFY((row = list->property("contentItem").value<QQuickItem*>()) &&
                    row->childItems().size() > 2);
        QQuickItem* second = nullptr;
        for (QQuickItem* child : row->childItems())
            if (child->property("index").toInt() == 1) second = child;
        QVERIFY(second);
        const QPointF centre = second->mapToScene(QPointF(second->width() / 2, second->height() / 2));
        QTest::mouseClick(window, Qt::LeftButton, {}, centre.toPoint());
        QTRY_COMPARE(picker.current(), 1);
        QCOMPARE(w.tray.clients(), 1);
        QCOMPARE(opens, 1);
        QTRY_COMPARE(second->property("color").value<QColor>(), QColor(QStringLiteral("#2d4f7c")));
    }

    // The whole walk of the Tavro program offscreen, in both skins at once:
    // one capture per scenario in table order, the own-window ones not
    // visible, an audit dump each, no picker window, and an exit by itself.
    void walkOffscreenInBothSkins() {
        const QString out = TrayTest::root().path() + QStringLiteral("/walk");
        struct Walk {
            QString skin;
            QString dir;
            std::unique_ptr<TrayTest::TrayProcess> tray;
        };
        Walk walks[] = {{QStringLiteral("mac"), out + "/mac", nullptr},
                        {QStringLiteral("winui"), out + "/winui", nullptr}};
        // With --stage as well, still no picker window.
        for (Walk& walk : walks)
            walk.tray = TrayTest::startWalk(walk.skin, walk.dir, {"--stage"});
        QStringList expected;
        for (const Row& row : KRows)
            expected << QStringLiteral("stage-") + QLatin1String(row.slug);
        for (Walk& walk : walks) {
            // Ten scenarios wait out 4000 ms for a window that never shows.
            QCOMPARE(walk.tray->waitExit(150000), 0);
            const QString log = walk.tray->log();
            QCOMPARE(captureNames(log), expected);
            for (const Row& row : KRows) {
                const QString name = QStringLiteral("stage-") + QLatin1String(row.slug);
                QVERIFY2(log.contains(name + " window grab skipped: not visible") == row.ownWindow,
                         qPrintable(walk.skin + " " + name));
                QVERIFY2(QFile::exists(walk.dir + "/" + name + "-window.png") == !row.ownWindow,
                         qPrintable(walk.skin + " " + name));
                QVERIFY2(QFile::exists(QStringLiteral("%1/audit/%2.%3.json").arg(walk.dir, name, walk.skin)),
                         qPrintable(walk.skin + " " + name));
            }
            // No picker window and no engine.
            QVERIFY(!log.contains(QLatin1String(" stage watching")));
            QVERIFY(!log.contains(QLatin1String("[host]")));
            QVERIFY(log.trimmed().endsWith(QLatin1String("exit 0")));
        }
        QDir(out).removeRecursively();
    }

    // Under Xvfb and openbox: the picker window comes up by itself with the
    // engine left off, and a click on a row stages it and reopens the menu.
    void pickerOnAnXDesktop() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(1920, 1080, {"xdotool", "xwininfo"}), qPrintable(desktop.error));
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        TrayTest::TrayProcess tray({"--stage", "--gfx=raster"}, env);
        QVERIFY2(tray.waitFor(QStringLiteral("event loop started")), qPrintable(tray.log()));
        QVERIFY(tray.log().contains(QLatin1String(" stage watching, flags=Window|OnTop visible=1")));
        // Qt adds the application's name to the title.
        const QRect picker = waitWindow(QStringLiteral("\"Tray stage[^\"]*\".*  340x760\\+"));
        QVERIFY2(picker.isValid(), qPrintable(tray.log()));
        // The picker coming up activates the tray, which opens the menu.
        QVERIFY2(tray.waitFor(QStringLiteral("menu up")), qPrintable(tray.log()));

        // The second row ("One client") lies below the two-line heading and
        // the first row, each row 45 pixels high.
        const QPoint row = picker.topLeft() + QPoint(170, 12 + 30 + 8 + 45 + 20);
        XDesk::tool({"xdotool", "mousemove", QString::number(row.x()), QString::number(row.y())});
        XDesk::tool({"xdotool", "click", "1"});
        QVERIFY2(tray.waitFor(QStringLiteral("setClients: 0 -> 1(.|\\n)*menu up")), qPrintable(tray.log()));
        const QString log = tray.log();
        QVERIFY(!log.contains(QLatin1String("[host]")));
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }
};

TRAY_TEST_MAIN(TrayStageTest)
#include "TrayStageTest.moc"
