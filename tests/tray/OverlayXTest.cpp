// The setup wizard of the real Tavro program on a real X desktop (Xvfb with
// openbox), walked in its preview at a person's pace, without and with a
// compositing manager (xcompmgr):
//
// - the preview bar's buttons take a click made at once, 50 ms and 120 ms
//   after the pointer arrives on them (each click moves the preview, as the
//   "SETUP_VIEW" lines report), and a click at once on the overlay's clear
//   half reaches the xev window beneath it;
// - without a compositor, a picture of the screen (`xwd -root`) shows every
//   pixel of the desktop outside the wizard's lacquered panel as before it
//   came;
// - with xcompmgr, the panel's shadow darkens the desktop beside it and the
//   desktop's stripes show through, and the clear half is the desktop.
//
// The desktop the pictures compare against is a striped window the server
// paints itself (XPeek::StripedDesk), mapped before the tray so the wizard
// lies above it.
#include "TrayProcess.h"
#include "XDesk.h"
#include "XPeek.h"

#include <QRegularExpression>

using TrayTest::TrayProcess;
using XDesk::tool;

namespace {

using XDesk::lastView;
using XDesk::previewBar;

constexpr QSize KScreen(1280, 1000);
constexpr int KPanelWidth = 380;
// The wizard's panel counts as drawn once it has held still this long.
constexpr int KSettledMs = 400;

int phaseOf(const QString& line) {
    static const QRegularExpression phase(QStringLiteral("SETUP_VIEW phase=(\\d+) "));
    const QRegularExpressionMatch m = phase.match(line);
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

QProcessEnvironment xEnvironment(const QString& gfxSoftware = QString()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (!gfxSoftware.isEmpty()) env.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), gfxSoftware);
    return env;
}

int luma(QRgb c) {
    return (299 * qRed(c) + 587 * qGreen(c) + 114 * qBlue(c)) / 1000;
}

// The screen once the wizard's panel has held still.
QImage settledScreen(const QRect& panel) {
    QImage last;
    QElapsedTimer still;
    still.start();
    XDesk::spinUntil(
        [&] {
            const QImage now = XPeek::rootImage();
            if (now.isNull()) return false;
            if (last.isNull() || now.copy(panel) != last.copy(panel)) {
                last = now;
                still.restart();
                return false;
            }
            return still.elapsed() >= KSettledMs;
        },
        30000);
    return last;
}

// Pixels outside `keep` that differ between the two pictures.
int changedOutside(const QImage& before, const QImage& now, const QRect& keep) {
    int changed = 0;
    for (int y = 0; y < now.height(); ++y)
        for (int x = 0; x < now.width(); ++x)
            if (!keep.contains(x, y) && now.pixel(x, y) != before.pixel(x, y)) ++changed;
    return changed;
}

// A running preview whose intro has ended.
bool introOver(TrayProcess& tray) {
    return tray.waitFor(QStringLiteral("SETUP_VIEW phase=18 [^\\n]*\\| close 701 60 "), 30000);
}

}  // namespace

class OverlayXTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const char* name : {"Xvfb", "openbox", "xdotool", "xwd", "xev", "stdbuf", "xcompmgr"})
            QVERIFY2(tavro_test::haveTool(name), name);
    }

    void wizardWithoutACompositor() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height()), qPrintable(desktop.error));
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        // Beneath the overlay's clear half, left of its panel, watched by
        // xev; mapped before the tray, so the wizard lies above it.
        XPeek::XevWindow xev(QRect(620, 400, 200, 200));
        QVERIFY(xev.ok());
        const QRect under = xev.area();
        desk.lower();
        QImage before;
        QVERIFY(XDesk::spinUntil([&] {
            before = XPeek::settledRoot();
            return !before.isNull() && before.pixel(40, 40) == XPeek::StripedDesk::at(40) &&
                   before.pixel(under.center()) == XPeek::XevWindow::KColour;
        }));

        TrayProcess tray({"--gfx=raster", "--setup-preview=18"}, xEnvironment());
        QVERIFY2(introOver(tray), qPrintable(tray.log().right(3000)));
        const QRect panel(KScreen.width() - KPanelWidth, 0, KPanelWidth, KScreen.height());
        const QImage during = settledScreen(panel);
        QCOMPARE(changedOutside(before, during, panel), 0);
        QVERIFY(XDesk::colourCount(during.copy(panel)) > 64);

        // A click at once on the clear half reaches the window beneath.
        QByteArray seen = xev.output();
        const QPoint beneath = under.center();
        QVERIFY(QRect(KScreen.width() - 2 * KPanelWidth, 0, KPanelWidth, KScreen.height()).contains(beneath));
        QVERIFY(XDesk::clickOnArrival(beneath));
        QVERIFY2(XDesk::spinUntil([&] { return (seen += xev.output()).contains("ButtonPress"); }, 5000),
                 qPrintable(tray.log().right(1500)));

        // Next and Prev at the bar's right and left ends, each clicked at
        // once, 50 ms and 120 ms after the pointer arrives.
        const QRect bar = previewBar(lastView(tray.log()));
        QVERIFY2(bar.isValid(), qPrintable(lastView(tray.log())));
        const QPoint prev(bar.left() + 22, bar.center().y());
        const QPoint next(bar.right() - 23, bar.center().y());
        struct Press {
            QPoint at;
            int delayMs;
            int phase;
        };
        const Press presses[] = {{next, 0, 19},  {prev, 0, 18},   {next, 50, 19},
                                 {prev, 50, 18}, {next, 120, 19}, {prev, 120, 18}};
        for (const Press& p : presses) {
            QVERIFY(tool({"xdotool", "mousemove", "--sync", "40", "40"}) == 0);
            const qsizetype mark = tray.log().size();
            QVERIFY(XDesk::clickOnArrival(p.at, p.delayMs));
            QVERIFY2(
                XDesk::spinUntil([&] { return phaseOf(lastView(tray.log().mid(mark))) == p.phase; }, 10000),
                qPrintable(QStringLiteral("the click %1 ms after arriving was lost: %2")
                               .arg(p.delayMs)
                               .arg(tray.log().mid(mark).right(1500))));
        }
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }

    void wizardWithACompositor() {
        XDesk::Desktop desktop;
        QVERIFY2(desktop.start(KScreen.width(), KScreen.height()), qPrintable(desktop.error));
        XPeek::Compositor compositor;
        QVERIFY(compositor.up());
        XPeek::StripedDesk desk(KScreen);
        QVERIFY(desk.ok());
        QImage before;
        QVERIFY(XDesk::spinUntil([&] {
            before = XPeek::settledRoot();
            return !before.isNull() && before.pixel(40, 40) == XPeek::StripedDesk::at(40);
        }));

        TrayProcess tray({"--gfx=auto", "--setup-preview=18"}, xEnvironment(QStringLiteral("1")));
        QVERIFY2(introOver(tray), qPrintable(tray.log().right(3000)));
        QVERIFY(tray.log().contains(QLatin1String("compositor window=0x")));
        const QRect panel(KScreen.width() - KPanelWidth, 0, KPanelWidth, KScreen.height());
        const QImage during = settledScreen(panel);
        // Far from the panel the desktop is as it was; beside it the
        // panel's shadow darkens it and its stripes still show.
        QCOMPARE(during.pixel(40, 40), before.pixel(40, 40));
        const int x = panel.left() - 12 - (panel.left() - 12) % 16;
        const QRgb light = during.pixel(x + 3, 500);
        const QRgb dark = during.pixel(x + 11, 500);
        QVERIFY2(luma(light) < luma(XPeek::StripedDesk::KLight) * 95 / 100, qPrintable(QColor(light).name()));
        QVERIFY2(luma(light) > luma(dark) + 20, qPrintable(QColor(light).name() + QColor(dark).name()));
        // The panel itself is the lacquer, not the desktop.
        QVERIFY(XDesk::colourCount(during.copy(panel)) > 64);
        tray.signal(SIGTERM);
        QCOMPARE(tray.waitExit(), 0);
    }
};

TRAY_TEST_MAIN(OverlayXTest)
#include "OverlayXTest.moc"
