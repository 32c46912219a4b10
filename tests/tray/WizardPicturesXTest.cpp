// The setup wizard on the screen at the real program's first start, without
// a compositor: Tavro from the build's bundle, started as a person starts it
// (in a fresh private HOME and world, on the hardware path over Mesa's
// software rasteriser, whose first frame takes a while), on Xvfb at 1280 x
// 720 pixels and Xft.dpi 144 under the window manager of the case, over the
// striped desktop, in a network of its own. The root window's pixels are
// read over and over, from before the program starts until its wizard rests
// and again from the completion screen until the wizard's window is
// unmapped:
//
// - the half of the wizard's window the panel never covers shows the desktop
//   in every picture, within the work area (the window is 1140 pixels wide
//   at the screen's right edge, its left 570 transparent): the window is
//   not mapped showing its whole rectangle in its fill before it is cut to
//   the panel;
// - while the panel fades away, no picture shows its lower part as a flat
//   block of the window's fill (a tenth of its pixels at most within 6
//   levels of it): the panel goes before it has faded into the fill.
//
// Between the two the wizard is walked to its end by clicks on its last
// button, made the moment the pointer arrives. TRAY_TEST_SHOT_DIR keeps the
// first picture that fails.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/support/OwnNetwork.h"
#include "tray/skins/SkinDefs.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

using TrayTest::PersonsTray;

constexpr int KWidth = 1280, KHeight = 720;
constexpr double KRatio = 1.5;
// The wizard's window and its panel, in device pixels.
constexpr int KWindowWidth = 760 * 3 / 2, KPanelWidth = 380 * 3 / 2;
// The panel's part the Guide, which comes up during the exit below the
// status item at the top, never reaches.
constexpr int KLowerTop = 360;
// From the program's start to its wizard at rest: about ten seconds on a
// quiet machine, twice that or more beside many builds and tests.
constexpr int KStartLimitMs = 60000;
// The whole case, the desktop's start included.
constexpr int KCaseLimitMs = 240000;
// A picture's pixel is the fill's when no channel is further from it than
// this; a block of it when more than this share of the part is.
constexpr int KNear = 6;
constexpr double KFlatShare = 0.1;

struct Case {
    const char* name;
    XDesk::Manager manager;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case KCases[] = {{"openbox", XDesk::Manager::Openbox}, {"icewm", XDesk::Manager::Icewm}};

// The work area the manager publishes, in device pixels; the screen when it
// publishes none.
QRect workArea() {
    QString out;
    XDesk::tool({"xprop", "-root", "-notype", "_NET_WORKAREA"}, &out);
    static const QRegularExpression numbers(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)"));
    const QRegularExpressionMatch m = numbers.match(out);
    if (!m.hasMatch()) return QRect(0, 0, KWidth, KHeight);
    return QRect(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
}

// The wizard's window on the screen: its X window id; 0 while there is none.
unsigned long wizardWindow() {
    static const QRegularExpression line(
        QStringLiteral(
            "^\\s*(0x[0-9a-f]+) .*\\(\"Tavro\" \"Orvane Mirror\"\\)\\s+%1x\\d+\\+-?\\d+\\+-?\\d+\\s+\\+%2\\+")
            .arg(KWindowWidth)
            .arg(KWidth - KWindowWidth));
    QString tree;
    XDesk::tool({"xwininfo", "-root", "-tree"}, &tree);
    for (const QString& text : tree.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(text);
        if (m.hasMatch()) return m.captured(1).toULong(nullptr, 16);
    }
    return 0;
}

// Judges every picture it is given and keeps the first that fails.
class Judge {
public:
    Judge(const QRect& clearHalf, const QRect& lowerPanel, QRgb fill)
        : mClearHalf(clearHalf), mLowerPanel(lowerPanel), mFill(fill) {}

    // Looks at the screen now; lowerToo: also the panel's lower part.
    void look(bool lowerToo, const char* stage) {
        const QImage screen = XPeek::rootImage();
        if (screen.isNull()) return;
        ++mPictures;
        int covered = 0;
        for (int y = mClearHalf.top(); y <= mClearHalf.bottom(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
            for (int x = mClearHalf.left(); x <= mClearHalf.right(); ++x)
                if ((line[x] | 0xff000000u) != XPeek::StripedDesk::at(x)) ++covered;
        }
        double flat = 0;
        if (lowerToo) {
            int near = 0;
            for (int y = mLowerPanel.top(); y <= mLowerPanel.bottom(); ++y) {
                const auto* line = reinterpret_cast<const QRgb*>(screen.constScanLine(y));
                for (int x = mLowerPanel.left(); x <= mLowerPanel.right(); ++x)
                    if (std::abs(qRed(line[x]) - qRed(mFill)) <= KNear &&
                        std::abs(qGreen(line[x]) - qGreen(mFill)) <= KNear &&
                        std::abs(qBlue(line[x]) - qBlue(mFill)) <= KNear)
                        ++near;
            }
            flat = double(near) / (double(mLowerPanel.width()) * mLowerPanel.height());
        }
        if ((covered == 0 && flat <= KFlatShare) || !mFirstFault.isEmpty()) return;
        mFirstFault = QStringLiteral(
                          "%1, picture %2: %3 pixels over the clear half, %4 of the lower panel "
                          "the fill's")
                          .arg(QLatin1String(stage))
                          .arg(mPictures)
                          .arg(covered)
                          .arg(flat, 0, 'f', 3);
        const QString shots = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
        if (!shots.isEmpty() && QDir().mkpath(shots))
            screen.save(shots + QStringLiteral("/wizard-fault.png"));
    }

    int pictures() const { return mPictures; }
    QString firstFault() const { return mFirstFault; }

private:
    QRect mClearHalf, mLowerPanel;
    QRgb mFill;
    int mPictures = 0;
    QString mFirstFault;
};

// Looks at the screen over and over until done() holds; false at the
// deadline.
bool lookUntil(Judge& judge, bool lowerToo, const char* stage, const std::function<bool()>& done,
               int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limitMs) return false;
        judge.look(lowerToo, stage);
        QCoreApplication::processEvents();
    }
    return true;
}

class WizardPictures : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (Tavro::testing::inOwnNetwork()) return;
        Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
        mRanOutside = true;
    }

    bool mRanOutside = false;
};

TEST_P(WizardPictures, NoDarkBlockFromTheFirstMapToTheExit) {
    if (mRanOutside) return;
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(KWidth, KHeight, {"xdotool", "xwininfo", "xrdb"}, GetParam().manager))
        << desktop.error.toStdString();
    const QString resources = TrayTest::root().path() + QStringLiteral("/Xresources");
    TrayTest::writeFile(resources, "Xft.dpi: 144\n");
    ASSERT_EQ(XDesk::tool({"xrdb", "-merge", resources}), 0);
    XPeek::StripedDesk desk(QSize(KWidth, KHeight));
    ASSERT_TRUE(desk.ok());
    ASSERT_FALSE(XPeek::owned("_NET_WM_CM_S0")) << "a compositor runs";
    qputenv("LIBGL_ALWAYS_SOFTWARE", "1");

    const QRect area = workArea();
    const int left = KWidth - KWindowWidth;
    const QRect clearHalf = QRect(left, 0, KWindowWidth - KPanelWidth, KHeight).intersected(area);
    const QRect lowerPanel(KWidth - KPanelWidth, KLowerTop, KPanelWidth, KHeight - KLowerTop);
    // The wizard's fill: the night skin's surface.
    const QRgb fill =
        SkinDefs::byName(QStringLiteral("mac"))->colorsDark.value(QStringLiteral("surface")).rgb();
    Judge judge(clearHalf, lowerPanel, fill);
    judge.look(false, "before the start");
    ASSERT_TRUE(judge.firstFault().isEmpty())
        << "the desktop does not show: " << judge.firstFault().toStdString();

    // From the start until the panel has slid in and its close button rests.
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    const auto resting = [&tray] {
        const TrayTest::RectsLine rects = TrayTest::lastRects(tray.log());
        return !rects.rects.isEmpty() && rects.rects[0] == TrayTest::KWizardClose;
    };
    ASSERT_TRUE(lookUntil(judge, false, "intro", resting, KStartLimitMs)) << tray.trail();
    const int introPictures = judge.pictures();
    const unsigned long window = wizardWindow();
    ASSERT_NE(window, 0u) << tray.trail();
    EXPECT_TRUE(tray.log().contains(QStringLiteral(" dpr=%1 ").arg(KRatio))) << tray.trail();

    // Walked to its end on its last button each time (Continue, Skip, Get
    // Started), until the completion screen. The buttons are the rectangles
    // after the close button but the whole panel, which a panel too tall
    // for the screen adds for the wheel.
    const auto buttons = [](const QList<QRectF>& rects) {
        QList<QRectF> out;
        for (qsizetype i = 1; i < rects.size(); ++i)
            if (rects[i].height() < KHeight / KRatio / 4) out << rects[i];
        return out;
    };
    const auto complete = [&tray] { return tray.log().contains(QLatin1String("setup phase 20")); };
    qsizetype from = 0;
    for (int step = 0; step < 8 && !complete(); ++step) {
        const QList<QRectF> rects = tray.settledRects(from, [&](const QList<QRectF>& r) {
            return (!buttons(r).isEmpty() && r[0] == TrayTest::KWizardClose) || complete();
        });
        if (complete()) break;
        ASSERT_FALSE(buttons(rects).isEmpty()) << tray.trail();
        const QPointF at = (QPointF(left, 0) / KRatio + buttons(rects).last().center()) * KRatio;
        QString why;
        ASSERT_TRUE(tray.clickOverlay(at.toPoint(), &from, &why)) << why.toStdString();
    }
    ASSERT_TRUE(tray.waitFor(QStringLiteral("setup phase 20"), 0, KStartLimitMs)) << tray.trail();

    // From the completion screen until the window is unmapped, the exit
    // (after the screen's 2 s hold) included.
    ASSERT_TRUE(lookUntil(
        judge, true, "exit", [window] { return XPeek::mapState(window) != 2; }, KStartLimitMs))
        << tray.trail();
    ASSERT_TRUE(tray.log().contains(QLatin1String("setup phase 0"))) << tray.trail();
    std::printf("[wizard pictures] %s: %d pictures until the wizard rested, %d in all\n", GetParam().name,
                introPictures, judge.pictures());
    EXPECT_TRUE(judge.firstFault().isEmpty()) << judge.firstFault().toStdString() << "\n" << tray.trail();
    EXPECT_GE(introPictures, 10);
}

INSTANTIATE_TEST_SUITE_P(Managers, WizardPictures, ::testing::ValuesIn(KCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
