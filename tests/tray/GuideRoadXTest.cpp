// The Guide on the real program's own road: Tavro from the build's bundle,
// started as a person starts it in a fresh private HOME and world, on Xvfb
// (1584 x 1184) with openbox, trayer, an xlogo window and the root painted
// #283038; in a network of its own (its engine beacons in the tablet's
// mode). The wizard offers the microphone: xdotool clicks "Skip" and then
// "Get Started" where the wizard draws them, the moment the pointer
// arrives. From that click to the Guide's end the test takes the root
// window's pixels (GetImage, what the screen shows) about every 150 ms and,
// in every picture:
//
// - outside the Guide's band (the rows within KBandRows of trayer's panel,
//   on the screen's side of it where the item is) no pixel of the desktop
//   differs from the desktop before the program started: not the xlogo
//   window's, not the root's; nor anywhere farther than KFar from the
//   status item (the wizard's window is left out while it is mapped, and
//   the status item's panel is checked apart);
// - the status item's pixels are as they were before the click;
// - the Guide's arrow reaches the item (its nearest bright pixel within
//   KNear of the item) and its note stands within KNear of the item.
//
// One case per configuration (GTEST_FILTER): trayer along the top edge
// ("--edge top") or where it puts itself with no arguments (the bottom
// edge), without and with xcompmgr.
//
// TAVRO_GUIDE_ROAD_SHOTS keeps, in that folder, the picture in which the
// note shows best.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/support/OwnNetwork.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

using TrayTest::PersonsTray;
using XDesk::spinUntil;

constexpr int KWidth = 1584, KHeight = 1184;
constexpr QRgb KRootColour = 0xff283038;
// The Guide's band, as this test bounds it: the rows within this distance
// of the panel holding the status item (its light reaches 530 rows).
constexpr int KBandRows = 600;
// Nothing farther than this from the status item changes (the backdrop's
// gradient fades out 580 from a point 50 beyond the item's edge).
constexpr int KFar = 640;
// The arrow's tip and the note stand within this distance of the item.
constexpr int KNear = 200;
// The pace of the pictures.
constexpr int KFrameMs = 150;
// From the program's start to its wizard at rest: on a quiet machine about
// ten seconds; a machine busy with many builds and tests has taken twice
// that.
constexpr int KStartLimitMs = 60000;
// From "Get Started" to the Guide's end: the wizard's 2 s hold, its exit
// images, the 900 ms follow-up and the Guide's 8.2 s, on a busy machine.
constexpr int KRoadLimitMs = 60000;
// The whole case, the desktop's start included.
constexpr int KCaseLimitMs = 240000;
// The note's rows, counted from the panel's edge: below the arrow's base
// (105) and clear of the flare's streak along the tip's row.
constexpr int KNoteFrom = 60, KNoteTo = 260;

struct Case {
    const char* name;
    bool bottom;      // trayer with no arguments: the bottom edge
    bool composited;  // xcompmgr runs
};

const Case KCases[] = {
    {"bottom_plain", true, false},
    {"bottom_xcompmgr", true, true},
    {"top_plain", false, false},
    {"top_xcompmgr", false, true},
};

// The distance from a point to a rectangle (0 inside it).
double distanceTo(const QRect& r, int x, int y) {
    const int dx = std::max({r.left() - x, 0, x - r.right()});
    const int dy = std::max({r.top() - y, 0, y - r.bottom()});
    return std::sqrt(double(dx) * dx + double(dy) * dy);
}

bool white(QRgb c) {
    return qRed(c) >= 235 && qGreen(c) >= 235 && qBlue(c) >= 235;
}

// The arrow's core and the light at its tip: the gradient's yellow at the
// tip (#ffee66) through orange to white.
bool bright(QRgb c) {
    return qRed(c) >= 235 && qGreen(c) >= 160;
}

// A top-level window in the X tree: its id and rectangle on the screen.
struct TreeWindow {
    unsigned long id = 0;
    QRect rect;
};

// The first window of the xwininfo tree whose line matches the pattern.
TreeWindow treeWindow(const QString& pattern) {
    static const QRegularExpression line(QStringLiteral(
        "^\\s*(0x[0-9a-f]+) .*\\s(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)\\s*$"));
    const QRegularExpression want(pattern);
    QString tree;
    XDesk::tool({"xwininfo", "-root", "-tree"}, &tree);
    for (const QString& text : tree.split(QLatin1Char('\n'))) {
        if (!want.match(text).hasMatch()) continue;
        const QRegularExpressionMatch m = line.match(text);
        if (!m.hasMatch()) continue;
        return {m.captured(1).toULong(nullptr, 16), QRect(m.captured(4).toInt(), m.captured(5).toInt(),
                                                          m.captured(2).toInt(), m.captured(3).toInt())};
    }
    return {};
}

// The window of the first matching tree line once the window manager is
// done with it: viewable, at the same place in reads 100 ms apart for
// 300 ms. Read earlier, a window being framed may stand where the window
// manager's frame starts out (seen on a busy machine). Invalid at the
// deadline.
QRect settledWindow(const QString& pattern) {
    QDeadlineTimer deadline(XDesk::KDesktopWaitMs);
    TreeWindow last;
    int still = 0;
    while (!deadline.hasExpired()) {
        const TreeWindow now = treeWindow(pattern);
        const bool same = now.id != 0 && now.id == last.id && now.rect == last.rect;
        still = same && XPeek::mapState(now.id) == 2 ? still + 1 : 0;
        if (still >= 3) return now.rect;
        last = now;
        QThread::msleep(100);
    }
    return QRect();
}

// What the pictures showed.
struct Seen {
    int pictures = 0;
    int whileGuide = 0;   // of them, taken while the Guide's window existed
    int outsideBand = 0;  // desktop pixels changed outside the band
    int far = 0;          // desktop pixels changed farther than KFar from the item
    int xlogo = 0;        // of which in the xlogo window
    int itemCovered = 0;  // pictures whose item pixels differ from before
    double tip = 1e9;     // the nearest bright pixel's distance to the item
    int notePixels = 0;   // the most note pixels in one picture
    QPoint noteCentre;    // their centre in that picture
    QImage noteShot;
};

class GuideRoad : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (Tavro::testing::inOwnNetwork()) return;
        Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
        mRanOutside = true;
    }

    bool mRanOutside = false;
};

TEST_P(GuideRoad, OnlyItsBandChangesAndItPointsAtTheItem) {
    if (mRanOutside) return;
    const Case c = GetParam();
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(KWidth, KHeight, {"trayer", "xcompmgr", "xlogo", "xdotool", "xwininfo"}))
        << desktop.error.toStdString();
    XPeek::SolidRoot root(KRootColour);
    ASSERT_TRUE(root.ok());
    std::optional<XPeek::Compositor> compositor;
    if (c.composited) {
        compositor.emplace();
        ASSERT_TRUE(compositor->up());
    }
    const std::vector<std::string> trayerArgs =
        c.bottom ? std::vector<std::string>{"trayer"} : std::vector<std::string>{"trayer", "--edge", "top"};
    tavro_test::Child trayer(trayerArgs);
    ASSERT_TRUE(XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); }))
        << "trayer did not come up";
    const QRect panel = settledWindow(QStringLiteral("\\(\"panel\" \"trayer\"\\)"));
    ASSERT_TRUE(panel.isValid());
    ASSERT_EQ(c.bottom, panel.bottom() == KHeight - 1) << "trayer's panel at " << panel.y();
    // The band's rows, and an xlogo window beyond them, right of the
    // screen's middle and left of the wizard's panel.
    const int bandFrom = c.bottom ? panel.top() - KBandRows : panel.bottom() + 1;
    const int bandTo = c.bottom ? panel.top() - 1 : panel.bottom() + KBandRows;
    const QString logoAt = c.bottom ? QStringLiteral("300x200+600+60") : QStringLiteral("300x200+600+880");
    tavro_test::Child xlogo({"xlogo", "-geometry", logoAt.toStdString()});
    const QRect logo = settledWindow(QStringLiteral("\"xlogo\": \\(\"xlogo\" \"XLogo\"\\)"));
    ASSERT_TRUE(logo.isValid());
    ASSERT_TRUE(logo.bottom() < bandFrom || logo.top() > bandTo)
        << "the xlogo window lies in the band: " << logo.y() << ".." << logo.bottom();
    const QImage desk = XPeek::settledRoot();
    ASSERT_EQ(desk.size(), QSize(KWidth, KHeight));
    ASSERT_EQ(desk.pixel(KWidth / 2, c.bottom ? 900 : 300), KRootColour);
    ASSERT_GT(XDesk::colourCount(desk.copy(logo)), 1) << "the xlogo window is drawn";

    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    // The wizard's microphone step: close, "Install" and "Skip", once the
    // program has started and its wizard has come in.
    const QList<QRectF> offer = tray.restingButtons(0, 3, KStartLimitMs);
    ASSERT_EQ(offer.size(), 3) << tray.trail();
    const QRect wizard = TrayTest::wizardPanel({KWidth, KHeight});
    ASSERT_TRUE(wizard.isValid()) << tray.trail();
    qsizetype clickedAt = 0;
    QString why;
    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + offer[2].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    // Then close and "Get Started".
    const QList<QRectF> done = tray.restingButtons(clickedAt, 2);
    ASSERT_EQ(done.size(), 2) << tray.trail();

    const TreeWindow wizardWindow =
        treeWindow(QStringLiteral("\\(\"Tavro\" \"Orvane Mirror\"\\)\\s+760x%1\\+").arg(KHeight));
    ASSERT_NE(wizardWindow.id, 0u);
    const QRect item = XDesk::waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  2[0-4]x2[0-4]\\+"));
    ASSERT_TRUE(item.isValid());
    ASSERT_TRUE(panel.contains(item)) << "the status item is in trayer";
    const QImage itemBefore = XPeek::rootImage().copy(item);
    ASSERT_GT(XDesk::colourCount(itemBefore), 2) << "the status item is drawn";
    // The panel's edge that faces the band.
    const int edge = c.bottom ? panel.top() : panel.bottom();

    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + done[1].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    static const QRegularExpression ended(QStringLiteral("ui +guide [^\\n]*visible=0"));
    Seen seen;
    int wizardGone = 0;
    bool guideSeen = false;
    TreeWindow guide;
    QElapsedTimer road;
    road.start();
    for (;;) {
        QElapsedTimer pace;
        pace.start();
        const QString log = tray.log().mid(clickedAt);
        if (ended.match(log).hasMatch() || road.elapsed() > KRoadLimitMs) break;
        guideSeen = guideSeen || log.contains(QLatin1String("guide watching"));
        // The Guide's window: the program's one as wide as the screen.
        if (guideSeen && !guide.id)
            guide = treeWindow(QStringLiteral("\\(\"Tavro\" \"Orvane Mirror\"\\)\\s+%1x\\d+\\+").arg(KWidth));
        // Asked before the picture: a window unmapped then stays so while
        // it is taken. The compositor gets a picture's time to repaint.
        wizardGone = XPeek::mapState(wizardWindow.id) == 2 ? 0 : wizardGone + 1;
        const bool skipWizard = wizardGone < 2;
        const QImage now = XPeek::rootImage();
        ASSERT_EQ(now.size(), desk.size());
        ++seen.pictures;
        if (guideSeen) ++seen.whileGuide;
        if (now.copy(item) != itemBefore) ++seen.itemCovered;
        int notes = 0;
        qint64 noteX = 0, noteY = 0;
        for (int y = 0; y < KHeight; ++y) {
            const auto* was = reinterpret_cast<const QRgb*>(desk.constScanLine(y));
            const auto* is = reinterpret_cast<const QRgb*>(now.constScanLine(y));
            const bool inBand = y >= bandFrom && y <= bandTo;
            const int fromEdge = std::abs(y - edge);
            for (int x = 0; x < KWidth; ++x) {
                if (was[x] == is[x] || panel.contains(x, y)) continue;
                if (skipWizard && wizard.contains(x, y)) continue;
                const double away = distanceTo(item, x, y);
                if (!inBand) ++seen.outsideBand;
                if (away > KFar) ++seen.far;
                if (logo.contains(x, y)) ++seen.xlogo;
                if (bright(is[x])) seen.tip = std::min(seen.tip, away);
                if (inBand && fromEdge >= KNoteFrom && fromEdge <= KNoteTo && white(is[x])) {
                    ++notes;
                    noteX += x;
                    noteY += y;
                }
            }
        }
        if (notes > seen.notePixels) {
            seen.notePixels = notes;
            seen.noteCentre = QPoint(int(noteX / notes), int(noteY / notes));
            seen.noteShot = now;
        }
        QThread::msleep(std::max<qint64>(0, KFrameMs - pace.elapsed()));
    }
    ASSERT_LT(road.elapsed(), KRoadLimitMs) << "the Guide did not end\n" << tray.trail();
    ASSERT_TRUE(guideSeen) << tray.trail();
    ASSERT_NE(guide.id, 0u) << "no window of the Guide's in the X tree";

    const QString shots = qEnvironmentVariable("TAVRO_GUIDE_ROAD_SHOTS");
    if (!shots.isEmpty() && !seen.noteShot.isNull()) {
        QDir().mkpath(shots);
        seen.noteShot.save(shots + QStringLiteral("/guide-road-%1.png").arg(QLatin1String(c.name)));
    }
    const double noteAway = distanceTo(item, seen.noteCentre.x(), seen.noteCentre.y());
    std::printf(
        "[guide road] %s: %d pictures (%d of the Guide), item %d,%d %dx%d, band window %d,%d %dx%d, tip %.0f "
        "px and "
        "note centre %.0f px from the item\n",
        c.name, seen.pictures, seen.whileGuide, item.x(), item.y(), item.width(), item.height(),
        guide.rect.x(), guide.rect.y(), guide.rect.width(), guide.rect.height(), seen.tip, noteAway);
    // About fifty pictures of the Guide's 8.2 s at the pace; on a machine
    // busy with many builds and tests, where a picture and its reading take
    // longer, at least one every 800 ms.
    EXPECT_GE(seen.whileGuide, 10) << seen.pictures << " pictures in all";
    EXPECT_EQ(seen.outsideBand, 0);
    EXPECT_EQ(seen.far, 0);
    EXPECT_EQ(seen.xlogo, 0);
    EXPECT_EQ(seen.itemCovered, 0);
    EXPECT_FALSE(guide.rect.intersects(panel)) << "the Guide's window stands over the item's panel";
    EXPECT_LE(seen.tip, KNear) << "the arrow does not reach the item";
    EXPECT_GT(seen.notePixels, 100) << "no note\n" << tray.trail();
    EXPECT_LE(noteAway, KNear) << "the note stands at " << seen.noteCentre.x() << "," << seen.noteCentre.y();
    // Where the road ends, the desktop is what it was.
    const QImage after = XPeek::settledRoot();
    QImage afterDesk = after, deskOnly = desk;
    for (QImage* image : {&afterDesk, &deskOnly})
        for (int y = panel.top(); y <= panel.bottom(); ++y)
            std::fill_n(reinterpret_cast<QRgb*>(image->scanLine(y)) + panel.left(), panel.width(), 0u);
    EXPECT_TRUE(afterDesk == deskOnly) << "the desktop differs after the Guide";
}

INSTANTIATE_TEST_SUITE_P(Trayer, GuideRoad, ::testing::ValuesIn(KCases),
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
