// The Debug window over the real model, debug store and engine host,
// offscreen on a screen larger than the window: what it shows of an empty store, the header's buttons as they
// step through snapshots that arrive as the display helper prints them, the
// columns that hide while they have nothing to show, the clickable
// rectangles (header row and "Cap" buttons only, reported only while
// visible), a flood of hostile lines (whose displays the body scrolls to),
// and "Cap" reaching the real engine as
// "CAPTURE_DISPLAY <id>" beside the engine's own display trace lines.
// TRAY_TEST_SHOT_DIR keeps a picture of the window with every column.
#include "../TrayLogCapture.h"
#include "../TrayTestEnv.h"
#include "QmlWindowRig.h"
#include "SnapshotLines.h"
#include "tray/diagnostics/DebugStore.h"
#include "tray/diagnostics/SkinAudit.h"
#include "tray/model/Tray.h"
#include "tray/shell/app/TrayContext.h"
#include "tray/shell/app/Wiring.h"
#include "tray/shell/host/EngineHost.h"
#include "tray/skins/GfxProbe.h"

#include <QClipboard>
#include <QCursor>
#include <QFontInfo>
#include <QGuiApplication>
#include <QTcpServer>

#include <ctime>
#include <memory>
#include <vector>

using TrayTest::spinUntil;

namespace {

using TrayTest::snapshotLine;

constexpr qint64 KMs = TrayTest::KSnapshotMs;
// How much faster than its real period the rectangle report runs here.
constexpr double KFast = 0.1;

VyScreen::Display display(uint32_t id, uint32_t vendor = 1552) {
    return TrayTest::snapshotDisplay(id, vendor);
}

QString traceLine(int n, const QString& detail = QStringLiteral("origin=menu")) {
    return QStringLiteral("DISPLAY_TRACE:%1|%2|server|desired|%3").arg(KMs + n).arg(n).arg(detail);
}

// A port above 5900 that is free now.
int freePort() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        QTcpServer server;
        if (!server.listen(QHostAddress::Any, 0)) continue;
        const int port = server.serverPort();
        if (port > 5900 && port <= 65000) return port;
    }
    return 0;
}

}  // namespace

class DebugWindowTest : public QObject {
    Q_OBJECT

    // Declared in the order the wiring's handlers need: the window and the
    // engine host go before the model and the store they call.
    struct Rig {
        TrayContext context;
        QStringList sent;
        Tray tray;
        DebugStore store;
        EngineHost host;
        TrayTest::QmlWindowRig qml;

        Rig() {
            host.debugStore = &store;
            context.tray = &tray;
            context.engine = &host;
            context.debugStore = &store;
            context.link = EngineLink::of(&host);
            const auto send = context.link.send;
            context.link.send = [this, send](const QString& line) {
                sent << line;
                send(line);
            };
            Wiring::connectAll(context);
            qml.context()->setContextProperty(QStringLiteral("backend"), &tray);
            qml.context()->setContextProperty(QStringLiteral("debugStore"), &store);
        }
        ~Rig() { host.shutdownBlocking(); }

        QQuickWindow* show() {
            QQuickWindow* win = qml.build(QStringLiteral("Debug"), {{QStringLiteral("timeScale"), KFast}});
            if (!win) return nullptr;
            tray.setDebugShow(true);
            if (!QTest::qWaitForWindowExposed(win)) return nullptr;
            return win;
        }

        QString text(const char* name) const { return qml.item(name)->property("text").toString(); }
        bool enabled(const char* name) const { return qml.item(name)->isEnabled(); }
        bool shown(const char* name) const { return qml.item(name)->isVisible(); }

        // Waits for the next frame, before which the layouts are polished.
        bool settle() {
            QQuickWindow* win = qml.window();
            QSignalSpy frames(win, &QQuickWindow::frameSwapped);
            win->update();
            return spinUntil([&] { return !frames.isEmpty(); });
        }
        void click(QQuickItem* target) {
            QVERIFY(settle());
            const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
            QTest::mouseClick(qml.window(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
        }
        void click(const char* name) { click(qml.item(name)); }

        QObject* screenRepeater() const { return qml.object("debug.screenRepeater"); }
        int groups() const { return screenRepeater()->property("count").toInt(); }
        QQuickItem* group(int i) const {
            QQuickItem* made = nullptr;
            QMetaObject::invokeMethod(screenRepeater(), "itemAt", Q_RETURN_ARG(QQuickItem*, made),
                                      Q_ARG(int, i));
            return made;
        }
        QQuickItem* capButton(int i) const {
            QQuickItem* g = group(i);
            return g ? g->property("capBtn").value<QQuickItem*>() : nullptr;
        }
        // The visible text items under an item, in order, leaving out the
        // buttons' labels.
        static QList<QQuickItem*> textItems(QQuickItem* under) {
            QList<QQuickItem*> out;
            for (QQuickItem* child : under->childItems()) {
                if (!child->isVisible() || child->inherits("QQuickAbstractButton")) continue;
                if (child->inherits("QQuickText")) out << child;
                out << textItems(child);
            }
            return out;
        }
        // The texts of the lines under a column or group, in order.
        static QStringList lines(QQuickItem* under) {
            QStringList out;
            for (QQuickItem* item : textItems(under))
                out << item->property("text").toString();
            return out;
        }
        // Whether the overlay takes the mouse at a window point: the
        // native side lets clicks through unless the pointer is inside a
        // reported rectangle, judged on its own 250 ms tick.
        bool takesMouseAt(QPointF at) {
            QCursor::setPos(qml.window()->mapToGlobal(at.toPoint()));
            return spinUntil([&] { return !(qml.window()->flags() & Qt::WindowTransparentForInput); }, 1500);
        }
        bool passesMouseAt(QPointF at) {
            QCursor::setPos(qml.window()->mapToGlobal(at.toPoint()));
            return spinUntil([&] { return bool(qml.window()->flags() & Qt::WindowTransparentForInput); },
                             1500);
        }
    };

    QString mLog;

private slots:
    void initTestCase() {
        // Times are shown in local time; the expectations are written for UTC.
        qputenv("TZ", "UTC");
        ::tzset();
        mLog = TrayTest::startLog(TrayTest::root().path());
    }

    void emptyStore() {
        Rig rig;
        QQuickWindow* win = rig.show();
        QVERIFY(win);
        QCOMPARE(win->geometry().size(), QSize(900, 440));
        QCOMPARE(win->color(), QColor::fromRgba(0x83000000));
        QCOMPARE(rig.text("debug.counter"), QStringLiteral("0/0"));
        QCOMPARE(rig.text("debug.timestamp"), QStringLiteral("--:--:--"));
        QCOMPARE(rig.text("debug.sourceFn"), QStringLiteral("--"));
        QVERIFY(!rig.enabled("debug.back"));
        QVERIFY(!rig.enabled("debug.fwd"));
        QVERIFY(!rig.enabled("debug.live"));
        QVERIFY(rig.enabled("debug.copy"));
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        rig.click("debug.copy");
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
        QCOMPARE(Rig::lines(rig.qml.item("debug.screens")), QStringList{QStringLiteral("screens")});
        QVERIFY(!rig.shown("debug.transitions"));
        QVERIFY(!rig.shown("debug.virtual"));
    }

    // Every line draws in the carried monospaced face at 11 px.
    void linesUseTheCarriedFace() {
        Rig rig;
        QVERIFY(rig.show());
        rig.host.inject(snapshotLine("enumerate", KMs, {display(1)}));
        rig.host.inject(traceLine(1));
        QCOMPARE(rig.qml.window()->property("mono").toString(), QStringLiteral("DejaVu Sans Mono"));
        const QList<QQuickItem*> texts = Rig::textItems(rig.qml.window()->contentItem());
        for (QQuickItem* item : texts) {
            const QFont font = item->property("font").value<QFont>();
            const QByteArray what = item->property("text").toString().toUtf8();
            QVERIFY2(font.pixelSize() == 11, what);
            QVERIFY2(QFontInfo(font).family() == QStringLiteral("DejaVu Sans Mono"), what);
        }
        // The header's three, "screens" and a display's lines, the
        // transitions' title and line.
        QVERIFY2(texts.size() >= 12, qPrintable(QString::number(texts.size())));
    }

    // The window is black in every skin and scheme: every line reads on it
    // (4.5:1 at least against the black), the 18 newest transitions fit
    // inside it, and "Cap" shows its word whole on its 40 by 20 face.
    void readsOnItsBlack() {
        Rig rig;
        QVERIFY(rig.show());
        rig.host.inject(snapshotLine("enumerate", KMs, {display(1), display(2)}));
        for (int n = 1; n <= 20; ++n)
            rig.host.inject(traceLine(n));
        QVERIFY(rig.settle());
        const QList<QQuickItem*> texts = Rig::textItems(rig.qml.window()->contentItem());
        QVERIFY(texts.size() >= 20);
        for (QQuickItem* item : texts) {
            const QColor ink = item->property("color").value<QColor>();
            const double ratio = SkinAudit::contrast(ink.rgb(), ink.alphaF(), qRgb(0, 0, 0));
            const QByteArray what =
                item->property("text").toString().toUtf8() + " " + ink.name(QColor::HexArgb).toUtf8();
            QVERIFY2(ratio >= 4.5, what);
            const QRectF at = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
            QVERIFY2(at.bottom() <= rig.qml.window()->height() + 0.5, what);
            QVERIFY2(item->height() + 0.5 >= item->implicitHeight(), what);
        }
        for (int i = 0; i < 2; ++i) {
            QQuickItem* cap = rig.capButton(i);
            QVERIFY(cap);
            QCOMPARE(cap->size(), QSizeF(40, 20));
            QQuickItem* content = cap->property("contentItem").value<QQuickItem*>();
            QVERIFY(content);
            bool shown = false;
            for (QQuickItem* label : content->findChildren<QQuickItem*>()) {
                if (!label->isVisible() || !label->inherits("QQuickText")) continue;
                QCOMPARE(label->property("text").toString(), QStringLiteral("Cap"));
                QVERIFY2(!label->property("truncated").toBool(), "the word is elided");
                QVERIFY(label->width() + 0.5 >= label->implicitWidth());
                QVERIFY(label->height() + 0.5 >= label->implicitHeight());
                shown = true;
            }
            QVERIFY(shown);
        }
    }

    // The header through a walk of clicks over three snapshots: the counter,
    // which buttons are enabled, and Copy taking the shown snapshot.
    void headerSteps() {
        Rig rig;
        QVERIFY(rig.show());
        for (int i = 0; i < 3; ++i)
            rig.host.inject(snapshotLine("snap" + std::to_string(i + 1), KMs + i * 1000, {display(1)}));
        struct Step {
            const char* click;  // null: no click
            const char* counter;
            bool back, fwd, live;
            const char* sourceFn;
        };
        const Step steps[] = {
            {nullptr, "3/3", true, false, false, "snap3"},
            {"debug.back", "2/3", true, true, true, "snap2"},
            {"debug.live", "3/3", true, false, false, "snap3"},
            {"debug.back", "2/3", true, true, true, "snap2"},
            {"debug.back", "1/3", false, true, true, "snap1"},
            {"debug.back", "1/3", false, true, true, "snap1"},
            {"debug.fwd", "2/3", true, true, true, "snap2"},
            {"debug.fwd", "3/3", true, false, false, "snap3"},
            {"debug.fwd", "3/3", true, false, false, "snap3"},
        };
        for (const Step& s : steps) {
            const QByteArray where = QByteArray(s.click ? s.click : "start") + " -> " + s.counter;
            if (s.click) rig.click(s.click);
            QCOMPARE(rig.text("debug.counter"), QLatin1String(s.counter));
            QVERIFY2(rig.enabled("debug.back") == s.back, where);
            QVERIFY2(rig.enabled("debug.fwd") == s.fwd, where);
            QVERIFY2(rig.enabled("debug.live") == s.live, where);
            QCOMPARE(rig.text("debug.sourceFn"), QLatin1String(s.sourceFn));
        }
        // Browsing stays on its snapshot while new ones arrive.
        rig.click("debug.back");
        rig.host.inject(snapshotLine("snap4", KMs + 4000, {display(1)}));
        QCOMPARE(rig.text("debug.counter"), QStringLiteral("2/4"));
        QCOMPARE(rig.text("debug.timestamp"), QStringLiteral("16:00:01.123"));
        rig.click("debug.copy");
        const QString copied = QGuiApplication::clipboard()->text();
        QVERIFY2(copied.startsWith(QLatin1String("EVENT 2/4\n16:00:01.123\nsnap2\nscreens\n")),
                 qPrintable(copied));
    }

    // The display groups follow the snapshot; the transitions and virtual
    // columns show only while they have lines.
    void columns() {
        Rig rig;
        QVERIFY(rig.show());
        rig.host.inject(snapshotLine("three", KMs, {display(5), display(1), display(3)}, 3));
        QCOMPARE(rig.groups(), 3);
        const QVariantList all = rig.store.allScreenLines();
        for (int i = 0; i < 3; ++i)
            QCOMPARE(Rig::lines(rig.group(i)), all.at(i).toStringList());
        QVERIFY(Rig::lines(rig.group(1)).constFirst().endsWith(QLatin1String("[cap]")));
        QVERIFY(!rig.shown("debug.transitions"));
        QVERIFY(!rig.shown("debug.virtual"));

        rig.host.inject(
            snapshotLine("virtual", KMs + 1, {display(1), display(9, DebugStore::KVirtualVendor)}));
        QVERIFY(rig.shown("debug.virtual"));
        QCOMPARE(Rig::lines(rig.qml.item("debug.virtual")),
                 QStringList{QStringLiteral("virtual")} + rig.store.curVScreenLines());
        QCOMPARE(rig.groups(), 2);
        // Back onto a snapshot without the virtual display hides it again.
        rig.click("debug.back");
        QVERIFY(!rig.shown("debug.virtual"));

        for (int n = 1; n <= 20; ++n)
            rig.host.inject(traceLine(n));
        QVERIFY(rig.shown("debug.transitions"));
        const QStringList shown = Rig::lines(rig.qml.item("debug.transitions"));
        QCOMPARE(shown.size(), 1 + DebugStore::KShownTraces);
        QCOMPARE(shown.constFirst(), QStringLiteral("display transitions"));
        QVERIFY(shown.at(1).contains(QLatin1String("#3  server/desired")));
        QVERIFY(shown.constLast().contains(QLatin1String("#20  server/desired")));
        rig.click("debug.fwd");
        QVERIFY(rig.shown("debug.virtual"));
        TrayTest::keepPicture(rig.qml.window(), QStringLiteral("debug-") + TrayTest::testSkinName());
    }

    // The capture service's state reaches a person only through Copy: the
    // window has no column for it. Capture lines come on the engine's
    // standard output, which hands the store the fields after the tag.
    void captureStateOnlyInTheCopy() {
        Rig rig;
        QVERIFY(rig.show());
        rig.store.updateCaptureInfo(QStringLiteral("started|2|2|1920x1080|2.0|41"));
        rig.host.inject(snapshotLine("captured", KMs, {display(2)}, 2));
        QVERIFY(rig.settle());
        const QStringList shown = Rig::lines(rig.qml.window()->contentItem());
        QVERIFY2(!shown.contains(QStringLiteral("display #2")) && !shown.contains(QStringLiteral("capture")),
                 qPrintable(shown.join('\n')));
        rig.click("debug.copy");
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(
            QLatin1String("capture\n  display #2\n  target #2\n  stream 1920x1080\n  scale 2.0\n  frames 41\n"
                          "  last started")));
    }

    // The mouse is taken only over the header row and the Cap buttons, and
    // the rectangles are reported only while the window shows.
    void clickableRectangles() {
        Rig rig;
        QQuickWindow* win = rig.show();
        QVERIFY(win);
        rig.host.inject(snapshotLine("two", KMs, {display(1), display(2)}));
        QCOMPARE(rig.groups(), 2);
        QVERIFY(rig.settle());
        QQuickItem* back = rig.qml.item("debug.back");
        QQuickItem* row = rig.qml.item("debug.row");
        const auto centreOf = [](QQuickItem* item) {
            return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        };
        QVERIFY(rig.takesMouseAt(centreOf(back)));
        QVERIFY(rig.passesMouseAt(QPointF(450, 400)));
        QVERIFY(rig.takesMouseAt(centreOf(rig.capButton(1))));
        // Beside a Cap button, on its display's lines.
        QVERIFY(rig.passesMouseAt(centreOf(rig.capButton(1)) + QPointF(0, -30)));
        QVERIFY(rig.takesMouseAt(row->mapToScene(QPointF(row->width() - 2, row->height() / 2))));
        QObject* timer = rig.qml.object("debug.rectsTimer");
        QVERIFY(timer->property("running").toBool());
        rig.tray.setDebugShow(false);
        QVERIFY(spinUntil([&] { return !timer->property("running").toBool(); }));
    }

    // 600 snapshots and trace lines, with hostile sizes: the store keeps
    // its 500, the window its size, and long texts stay inside it.
    void floodStaysBounded() {
        Rig rig;
        QQuickWindow* win = rig.show();
        QVERIFY(win);
        const std::string longLabel(64 * 1024, 'L');
        std::vector<VyScreen::Display> many;
        for (uint32_t id = 1; id <= 40; ++id)
            many.push_back(display(id));
        for (int i = 0; i < 600; ++i) {
            rig.host.inject(snapshotLine(i == 599 ? longLabel : "flood", KMs + i,
                                         i == 599 ? many : std::vector{display(1)}));
            rig.host.inject(traceLine(i, QString(i % 100 == 0 ? 32 * 1024 : 10, QLatin1Char('x'))));
        }
        QCOMPARE(rig.text("debug.counter"), QStringLiteral("500/500"));
        QCOMPARE(win->size(), QSize(900, 440));
        QCOMPARE(rig.groups(), 40);
        QQuickItem* row = rig.qml.item("debug.row");
        QVERIFY(row->width() <= win->width());
        QQuickItem* source = rig.qml.item("debug.sourceFn");
        QVERIFY(source->mapToScene(QPointF(source->width(), 0)).x() <= win->width());
        QVERIFY(source->property("truncated").toBool());
        QCOMPARE(Rig::lines(rig.qml.item("debug.transitions")).size(), 1 + DebugStore::KShownTraces);
        QQuickItem* transitions = rig.qml.item("debug.transitions");
        QVERIFY(transitions->mapToScene(QPointF(transitions->width(), 0)).x() <= win->width());
        QVERIFY(QTest::qWaitForWindowExposed(win));
        QVERIFY(!win->grabWindow().isNull());

        // The forty displays reach below the window: the body scrolls, and
        // for that takes the mouse on its lines (the transitions column at
        // its centre); scrolled to its end, the last display's Cap shows
        // whole and asks for that display.
        QQuickItem* body = rig.qml.item("debug.body");
        const auto scene = [](QQuickItem* item) {
            return item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
        };
        const qreal reach = body->property("contentHeight").toReal() - body->height();
        QVERIFY2(reach > 0, qPrintable(QString::number(reach)));
        QVERIFY(!scene(body).contains(scene(rig.capButton(39))));
        QVERIFY(rig.takesMouseAt(scene(body).center()));
        body->setProperty("contentY", reach);
        QVERIFY(rig.settle());
        QVERIFY(scene(body).contains(scene(rig.capButton(39))));
        rig.click(rig.capButton(39));
        QCOMPARE(rig.sent.filter(QStringLiteral("CAPTURE_DISPLAY")), QStringList{"CAPTURE_DISPLAY 40"});
    }

    // "Cap" reaches the real engine, which switches its capture; the
    // engine's own display trace lines reach the transitions column.
    void capReachesTheEngine() {
        Rig rig;
        const int port = freePort();
        QVERIFY(port > 0);
        rig.host.setEngineProgram(QStringLiteral(TAVRO_SERVER_PATH));
        rig.host.argsProvider = [port](const QString& name) {
            return QStringList{"--port", QString::number(port), "--test-pattern", "64x48", "--ipc", name};
        };
        QSignalSpy started(&rig.host, &EngineHost::started);
        rig.host.start();
        QVERIFY(spinUntil([&] { return !started.isEmpty(); }, 20000));
        QVERIFY(rig.show());

        rig.host.send(QStringLiteral("DISPLAY 1 1920 1080 0 1 100 7 -"));
        QVERIFY2(spinUntil([&] { return rig.shown("debug.transitions"); }, 10000),
                 qPrintable(TrayTest::logText(mLog)));
        const QStringList shown = Rig::lines(rig.qml.item("debug.transitions"));
        QVERIFY2(shown.size() >= 2 && shown.at(1).contains(QLatin1String("#7  server/")),
                 qPrintable(shown.join('\n')));

        rig.host.inject(snapshotLine("enumerate", KMs, {display(4294967295u), display(69733382)}));
        QCOMPARE(rig.groups(), 2);
        rig.click(rig.capButton(0));
        rig.click(rig.capButton(1));
        QCOMPARE(rig.sent.filter(QStringLiteral("CAPTURE_DISPLAY")),
                 (QStringList{"CAPTURE_DISPLAY 69733382", "CAPTURE_DISPLAY 4294967295"}));
        QVERIFY2(spinUntil(
                     [&] {
                         const QString log = TrayTest::logText(mLog);
                         return log.contains(QLatin1String("manual capture switch to display 69733382")) &&
                                log.contains(QLatin1String("manual capture switch to display 4294967295"));
                     },
                     10000),
                 qPrintable(TrayTest::logText(mLog)));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // One screen wider and taller than the window is made for, which keeps
    // its full size there.
    const QString screens = TrayTest::root().path() + QStringLiteral("/screens.json");
    TrayTest::writeFile(screens,
                        R"({"screens": [{"name": "wide", "x": 0, "y": 0, "width": 1920, "height": 1080,
        "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(screens));
    GfxProbe::apply(QStringLiteral("raster"));
    Q_INIT_RESOURCE(qml);
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    TrayTest::useTestSkinStyle();
    DebugWindowTest test;
    return QTest::qExec(&test, argc, argv);
}
#include "DebugWindowTest.moc"
