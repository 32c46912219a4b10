// The setup wizard's preview in the real tray program on an X desktop
// (Xvfb): the overlay takes the pointer over the preview bar, whose Alt,
// Next and Prev buttons, clicked with xdotool at the places the
// "SETUP_VIEW" lines report, step the preview's variant and phase.
#include "TrayProcess.h"
#include "XDesk.h"
#include "tests/platform/capture/XTestTools.h"

using TrayTest::TrayProcess;

namespace {

using XDesk::lastView;
using XDesk::previewBar;

// Clicks the moment the pointer is there, as a person may.
void click(const QPoint& at) {
    XDesk::clickOnArrival(at);
}

}  // namespace

class SetupXTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        for (const char* tool : {"Xvfb", "xdotool"})
            QVERIFY2(tavro_test::haveTool(tool), tool);
    }

    void previewBarClicks() {
        tavro_test::Xvfb xvfb(1280, 1000);
        QVERIFY(xvfb.ok());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        TrayProcess tray({"--gfx=raster", "--setup-preview=18"}, env);
        // The intro has ended once the close button sits at its place.
        QVERIFY2(tray.waitFor(QStringLiteral("SETUP_VIEW phase=18 [^\\n]*\\| close 701 60 "), 20000),
                 qPrintable(tray.log().right(3000)));
        const QRect bar = previewBar(lastView(tray.log()));
        QVERIFY2(bar.isValid(), qPrintable(lastView(tray.log())));
        // Prev at the bar's left end, Next at its right end, Alt beside Next.
        const QPoint prev(bar.left() + 22, bar.center().y());
        const QPoint alt(bar.right() - 56, bar.center().y());
        const QPoint next(bar.right() - 23, bar.center().y());

        // The fifth variant of the microphone step is a failed install.
        QVERIFY(!lastView(tray.log()).contains(QLatin1String("audio.retry")));
        for (int i = 0; i < 4; ++i)
            click(alt);
        QVERIFY2(tray.waitFor(QStringLiteral("SETUP_VIEW phase=18 [^\\n]*\\| audio\\.retry ")),
                 qPrintable(lastView(tray.log())));
        click(next);
        QVERIFY2(tray.waitFor(QStringLiteral("SETUP_VIEW phase=19 [^\\n]*\\| audio\\.continue ")),
                 qPrintable(lastView(tray.log())));
        click(prev);
        QVERIFY(tray.waitFor(QStringLiteral("SETUP_VIEW phase=19 [^$]*SETUP_VIEW phase=18 ")));
    }
};

TRAY_TEST_MAIN(SetupXTest)
#include "SetupXTest.moc"
