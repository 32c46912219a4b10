// Window tracing: one watcher per window, the visibility-loop report and its
// limits, the kept history, the flag text, the action lines and the summary.
#include "TrayLogCapture.h"
#include "TrayTestEnv.h"
#include "tray/shell/UiTrace.h"

#include <QWindow>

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
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }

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
