// Window tracing, with the log verbose as --verbose makes it: one watcher
// per window, the visibility-loop report and its limits, the kept history,
// the flag text, the action lines, the settled geometry line, the frame
// rate, the focus labels and the summary.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tray/shell/UiTrace.h"

#include <QElapsedTimer>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <memory>

class UiTraceTest : public QObject {
    Q_OBJECT

    QString mLog;

    QString log() const { return TrayTest::logText(mLog); }
    int count(const QString& needle) const { return log().count(needle); }

    static void toggle(QWindow& w, int changes) {
        for (int i = 0; i < changes; ++i)
            w.setVisible(!w.isVisible());
    }

private slots:
    void initTestCase() {
        mLog = TrayTest::startLog(TrayTest::root().path(), true);
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    }

    void flagText_data() {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("text");
        QTest::newRow("sheet") << int(Qt::Sheet) << "type=0x5";
        QTest::newRow("frameless tool on top")
            << int(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint) << "Tool|Frameless|OnTop";
        QTest::newRow("popup") << int(Qt::Popup) << "Popup";
        QTest::newRow("window, every hint")
            << int(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                   Qt::WindowStaysOnBottomHint | Qt::NoDropShadowWindowHint | Qt::WindowDoesNotAcceptFocus |
                   Qt::WindowTransparentForInput | Qt::BypassWindowManagerHint | Qt::CustomizeWindowHint |
                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
            << "Window|Frameless|OnTop|OnBottom|NoShadow|NoFocus|NoInput|BypassWM|Customize|Title|Close";
    }
    void flagText() {
        QFETCH(int, flags);
        QFETCH(QString, text);
        QCOMPARE(UiTrace::flagText(flags), text);
    }

    // The second name is ignored; the first noted event has delta 0.
    void oneWatcherPerWindow() {
        QWindow w;
        UiTrace::watch(&w, QStringLiteral("first"));
        UiTrace::watch(&w, QStringLiteral("second"));
        UiTrace::watch(nullptr, QStringLiteral("none"));
        w.show();
        QVERIFY(log().contains(QLatin1String("first visible=1 exposed=")));
        QVERIFY(log().contains(QRegularExpression(QStringLiteral("first visible=1 [^\\n]*\\(\\+0ms\\)"))));
        QVERIFY(!log().contains(QLatin1String("second ")));
        QCOMPARE(count(QStringLiteral("first watching, flags=")), 1);
    }

    // Five quick changes, six spread over more than 2000 ms, or six wholly
    // outside every screen (drawn out of sight) are no loop.
    void noLoopBelowTheLimits() {
        QWindow five;
        UiTrace::watch(&five, QStringLiteral("five"));
        toggle(five, 5);
        QWindow outOfSight;
        outOfSight.setGeometry(-3000, -3000, 100, 100);
        UiTrace::watch(&outOfSight, QStringLiteral("outOfSight"));
        toggle(outOfSight, 6);
        QWindow spread;
        UiTrace::watch(&spread, QStringLiteral("spread"));
        toggle(spread, 3);
        QTest::qWait(UiTrace::KLoopWindowMs + 100);
        toggle(spread, 3);
        QCOMPARE(count(QStringLiteral("LOOP ")), 0);
        QVERIFY(!UiTrace::loopDetected());
    }

    // Six changes within 2000 ms: one report with its count and the history
    // (the last 24 events); a seventh within 5000 ms gives none.
    void loopReportedOnce() {
        QWindow w;
        UiTrace::watch(&w, QStringLiteral("looper"));
        w.show();
        for (int i = 0; i < 30; ++i)
            w.setTitle(QString::number(i)), w.setVisibility(i % 2 ? QWindow::Windowed : QWindow::Maximized);
        toggle(w, 5);
        QCOMPARE(count(QStringLiteral("LOOP looper changed visibility 6 times in ")), 1);
        QCOMPARE(count(QStringLiteral("  loop| ")), UiTrace::KHistoryLimit);
        QVERIFY(UiTrace::loopDetected());
        toggle(w, 1);
        QCOMPARE(count(QStringLiteral("LOOP looper")), 1);
    }

    // Ten moves and resizes in one go give one geometry line, a settle
    // period after the first, with where the window ended; a later resize
    // gives the next.
    void settledGeometry() {
        QWindow w;
        w.setGeometry(20, 30, 200, 100);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        UiTrace::watch(&w, QStringLiteral("settler"));
        const QRegularExpression line(
            QStringLiteral("settler geometry \\d+x\\d+\\+\\d+\\+\\d+ dpr=1 frame=\\d+,\\d+,\\d+,\\d+ "
                           "dpi=\\d+(\\.\\d+)? screen=\\S* "));
        const qsizetype before = log().count(line);
        QElapsedTimer clock;
        clock.start();
        for (int step = 1; step <= 10; ++step)
            w.setGeometry(20 + step, 30 + step, 200 + 10 * step, 100 + 5 * step);
        QTRY_COMPARE(log().count(line), before + 1);
        QVERIFY2(clock.elapsed() >= UiTrace::KSettleMs - 10, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(log().contains(QLatin1String("settler geometry 300x150+30+40 dpr=1 ")));
        w.resize(320, 160);
        QTRY_COMPARE(log().count(line), before + 2);
        QVERIFY(log().contains(QLatin1String("settler geometry 320x160+30+40 ")));
    }

    // The frames a Qt Quick window drew in the last second, in the tick's
    // line; a window that drew nothing in a tick gets no line.
    void frameRate() {
        QQuickWindow idle;  // watched first: its first tick comes first
        UiTrace::watch(&idle, QStringLiteral("idle"));
        QQuickWindow w;
        w.setGeometry(0, 0, 120, 80);
        UiTrace::watch(&w, QStringLiteral("drawer"));
        int swapped = 0;
        connect(&w, &QQuickWindow::frameSwapped, &w, [&] {
            if (++swapped < 5) w.update();
        });
        w.show();
        const QRegularExpression line(QStringLiteral("drawer frames/s=(\\d+)\\n"));
        QTRY_VERIFY_WITH_TIMEOUT(log().contains(line), UiTrace::KFrameTickMs * 3);
        const int counted = line.match(log()).captured(1).toInt();
        QVERIFY2(counted >= 1 && counted <= swapped,
                 qPrintable(QStringLiteral("%1 of %2").arg(counted).arg(swapped)));
        QVERIFY(!log().contains(QLatin1String("idle frames/s=")));
    }

    // The focus line names the window by its watcher, else its title, else
    // its class; no window at all is "(none)". The application's state
    // changes are named too.
    void focusLabels() {
        UiTrace::watchApp();
        QWindow watched, titled, bare;
        watched.setTitle(QStringLiteral("not this title"));
        titled.setTitle(QStringLiteral("Titled Window"));
        UiTrace::watch(&watched, QStringLiteral("focused"));
        const struct {
            QWindow* window;
            QString label;
        } KCases[] = {{&watched, QStringLiteral("focused")},
                      {&titled, QStringLiteral("Titled Window")},
                      {&bare, QStringLiteral("<QWindow>")},
                      {nullptr, QStringLiteral("(none)")}};
        for (QWindow* window : {&watched, &titled, &bare}) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
        }
        QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
            nullptr, Qt::ActiveWindowFocusReason);
        for (const auto& c : KCases) {
            const QString wanted = QStringLiteral("focus -> ") + c.label + QLatin1Char('\n');
            const qsizetype before = count(wanted);
            QWindowSystemInterface::handleWindowActivated<QWindowSystemInterface::SynchronousDelivery>(
                c.window, Qt::ActiveWindowFocusReason);
            QCOMPARE(count(wanted), before + 1);
        }
        for (const auto& [state, name] :
             {std::pair{Qt::ApplicationInactive, "inactive"}, std::pair{Qt::ApplicationActive, "active"},
              std::pair{Qt::ApplicationHidden, "hidden"}}) {
            const QString wanted = QStringLiteral("app state=%1\n").arg(QLatin1String(name));
            const qsizetype before = count(wanted);
            QWindowSystemInterface::handleApplicationStateChanged<
                QWindowSystemInterface::SynchronousDelivery>(state, true);
            QCOMPARE(count(wanted), before + 1);
        }
    }

    void actions() {
        UiTrace::act(QStringLiteral("menu"), "open", QStringLiteral("app became active, nothing visible"));
        UiTrace::act(QStringLiteral("setup"), "reshow", QString());
        QVERIFY(log().contains(QLatin1String("act menu open (app became active, nothing visible)\n")));
        QVERIFY(log().contains(QLatin1String("act setup reshow\n")));
    }

    // A window destroyed before the summary has no line in it.
    void summary() {
        auto gone = std::make_unique<QWindow>();
        UiTrace::watch(gone.get(), QStringLiteral("gone"));
        gone.reset();
        QWindow kept;
        UiTrace::watch(&kept, QStringLiteral("kept"));
        kept.show();
        kept.hide();
        kept.show();
        UiTrace::logSummary();
        const QString text = log();
        const QString tail = text.mid(text.lastIndexOf(QLatin1String("---- ui summary ----")));
        QVERIFY(tail.contains(QLatin1String("kept shows=2 hides=1 visible=1 exposed=")));
        QVERIFY(!tail.contains(QLatin1String("gone shows=")));
        QVERIFY(tail.contains(QLatin1String("loopDetected=1")));
    }
};

TRAY_TEST_MAIN(UiTraceTest)
#include "UiTraceTest.moc"
