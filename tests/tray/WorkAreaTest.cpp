// The work area where the window manager publishes none: a screen less the
// strips that docks reserve over its part of each edge of the root window,
// the screen whole where a strip would leave nothing.
#include "TrayTestEnv.h"
#include "tray/shell/WorkArea.h"

using WorkArea::Strut;

namespace {

Strut bottom(int thickness, int from, int to) {
    Strut s;
    s.bottom = thickness;
    s.bottomStart = from;
    s.bottomEnd = to;
    return s;
}

Strut top(int thickness, int from, int to) {
    Strut s;
    s.top = thickness;
    s.topStart = from;
    s.topEnd = to;
    return s;
}

Strut left(int thickness, int from, int to) {
    Strut s;
    s.left = thickness;
    s.leftStart = from;
    s.leftEnd = to;
    return s;
}

struct Case {
    const char* name;
    QRect screen;
    QList<Strut> struts;
    QRect area;
};

// A root window of two screens side by side, 1280 x 720 each.
const QSize KRoot(2560, 720);
const QRect KLeft(0, 0, 1280, 720), KRight(1280, 0, 1280, 720);

const Case KCases[] = {
    {"no dock", KLeft, {}, KLeft},
    {"a bar along the bottom of both", KLeft, {bottom(38, 0, 2559)}, QRect(0, 0, 1280, 682)},
    {"a panel at the top of the other screen only", KLeft, {top(24, 1280, 2559)}, KLeft},
    {"a panel at the top of this one", KRight, {top(24, 1280, 2559)}, QRect(1280, 24, 1280, 696)},
    {"a dock down the left and a bar along the bottom",
     KLeft,
     {left(48, 0, 719), bottom(30, 0, 1279)},
     QRect(48, 0, 1232, 690)},
    {"the deepest of two bars", KLeft, {bottom(20, 0, 1279), bottom(38, 0, 2559)}, QRect(0, 0, 1280, 682)},
    {"a strip that would leave nothing", KLeft, {left(1400, 0, 719)}, KLeft},
};

}  // namespace

class WorkAreaTest : public QObject {
    Q_OBJECT

private slots:
    void lessStruts() {
        for (const Case& c : KCases)
            QVERIFY2(WorkArea::lessStruts(c.screen, KRoot, c.struts) == c.area, c.name);
    }
};

TRAY_TEST_MAIN(WorkAreaTest)
#include "WorkAreaTest.moc"
