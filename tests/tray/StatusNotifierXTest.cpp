// The real program (Tavro from the build's bundle, started as a person
// starts it in a fresh private HOME and world) beside a StatusNotifier host:
// on Xvfb (1280 x 720) under xfwm4, with a session bus of the test's own and
// a panel along the bottom edge whose status tray is the bus's watcher and
// host, xfce4-panel or lxqt-panel (one case each); in a network of its own
// (its engine beacons in the tablet's mode).
//
// - The first start through the wizard's "Skip" and "Get Started", each
//   clicked the moment the pointer arrives: for 30 s after the click the
//   watcher lists the one item the program registered at its start, whose
//   picture (IconPixmap, read over the bus as the host reads it) is drawn
//   every time, the same all along and the same picture the item shows on
//   a second start; no dialog of the program's maps (the alert that the
//   item might be hidden), and once the wizard's exit has played the
//   program takes less than 3 % of a processor.
// - On the second start, Activate at a place near the bottom edge (in the
//   panel) and near the top opens the menu beside that place, inside the
//   work area; Escape closes the first, a click on the root window (xfwm4
//   without a desktop window) the second. A click on the item where the
//   panel draws it opens the menu beside it, and a second click on the item
//   closes it for good.
#include "MenuWindow.h"
#include "NotifierDesk.h"
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "WindowChecks.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/support/OwnNetwork.h"

#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

using NotifierDesk::ItemRef;
using NotifierDesk::Panel;
using NotifierDesk::Picture;
using TrayTest::PersonsTray;
using XDesk::spinUntil;

constexpr QSize KScreen(1280, 720);
constexpr int KPanelThickness = 28;
// From the program's start to its wizard at rest: about ten seconds on a
// quiet machine, twice that on a busy one.
constexpr int KStartLimitMs = 60000;
// How long after "Get Started" the item is watched, and from when on the
// program's processor time is counted (the wizard's exit light is drawn
// on the processor before).
constexpr int KWatchMs = 30000;
constexpr int KSteadyFromMs = 10000;
constexpr int KSampleMs = 250;
// The most of one processor the program may take once the wizard's exit
// has played (it draws the exit's light on the processor before).
constexpr double KMostSteadyCpu = 0.03;
constexpr int KCaseLimitMs = 280000;
// How long a hand holds the button down in a click.
constexpr int KHandHoldsMs = 150;

struct Case {
    const char* name;
    Panel panel;
};

const Case KCases[] = {
    {"xfce4_panel", Panel::Xfce},
    {"lxqt_panel", Panel::Lxqt},
};

// The processor time the process has taken, in seconds.
double cpuSeconds(qint64 pid) {
    const QString stat = TrayTest::readFile(QStringLiteral("/proc/%1/stat").arg(pid));
    const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    if (fields.size() < 13) return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

// A dialog of the program's is viewable (the alert is a message box).
bool dialogShown() {
    for (const MenuWindow::Shown& w : MenuWindow::shownWindows()) {
        QString types;
        XDesk::tool({"xprop", "-id", w.id, "_NET_WM_WINDOW_TYPE"}, &types);
        if (types.contains(QLatin1String("_NET_WM_WINDOW_TYPE_DIALOG"))) return true;
    }
    return false;
}

// The distance from a point to a rectangle's nearest edge along y, 0
// beside it.
int verticalGap(const QRect& r, const QPoint& p) {
    return p.y() < r.top() ? r.top() - p.y() : p.y() > r.bottom() ? p.y() - r.bottom() : 0;
}

std::string text(const QRect& r) {
    return WindowChecks::text(r).toStdString();
}

// The only item the watcher lists; none when it lists another number.
ItemRef onlyItem(const QDBusConnection& bus) {
    const QList<ItemRef> items = NotifierDesk::registeredItems(bus);
    return items.size() == 1 ? items.first() : ItemRef();
}

// The item's first picture; an empty one when it has none.
Picture pictureOf(const QDBusConnection& bus, const ItemRef& item) {
    const QList<Picture> pictures = NotifierDesk::iconPixmap(bus, item);
    return pictures.isEmpty() ? Picture() : pictures.first();
}

class StatusNotifierHosts : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (Tavro::testing::inOwnNetwork()) return;
        Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
        mRanOutside = true;
    }

    // The menu, opened by what open() does, shows beside the place inside
    // the work area; close() then closes it. The menu's rectangle in *menu.
    void opensBeside(PersonsTray& tray, const QPoint& place, const std::function<void()>& open,
                     const std::function<void()>& close, const char* what) {
        const qsizetype from = tray.log().size();
        open();
        ASSERT_TRUE(tray.waitFor(QStringLiteral("menu up"), from)) << what << "\n" << tray.trail();
        const QRect menu = WindowChecks::settled(
            [&] { return MenuWindow::shown(tray.log(), 1, QRect(QPoint(), KScreen)).rect; });
        ASSERT_TRUE(menu.isValid()) << what << "\n" << tray.trail();
        EXPECT_TRUE(mArea.contains(menu))
            << what << ": the menu at " << text(menu) << ", the work area " << text(mArea);
        EXPECT_TRUE(menu.left() <= place.x() && place.x() <= menu.right() + 1)
            << what << ": the menu at " << text(menu) << " for a click at " << place.x() << "," << place.y();
        const int gap = verticalGap(menu, place);
        EXPECT_TRUE(gap >= 1 && gap <= KScreen.height() - mArea.height() + 2)
            << what << ": the menu at " << text(menu) << " for a click at " << place.x() << "," << place.y();
        const qsizetype opened = tray.log().size();
        close();
        ASSERT_TRUE(tray.waitFor(QStringLiteral("menu down"), opened)) << what << "\n" << tray.trail();
        EXPECT_TRUE(spinUntil([&] {
            return MenuWindow::shown(tray.log(), 1, QRect(QPoint(), KScreen)).id.isEmpty();
        })) << what;
    }

    bool mRanOutside = false;
    QRect mArea;
};

TEST_P(StatusNotifierHosts, ItemStaysDrawnAndTheMenuOpensWhereClicked) {
    if (mRanOutside) return;
    const Case c = GetParam();
    XDesk::SessionBus bus;
    QString error;
    ASSERT_TRUE(bus.start(&error)) << error.toStdString();
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(KScreen.width(), KScreen.height(), {"xdotool", "xwininfo", "xprop"},
                              XDesk::Manager::Xfwm4))
        << desktop.error.toStdString();
    NotifierDesk::Host host;
    ASSERT_TRUE(host.start(bus, c.panel, false, KPanelThickness, &error)) << error.toStdString();
    mArea = WindowChecks::settled([] {
        const QRect a = WindowChecks::workArea();
        return a.height() < KScreen.height() ? a : QRect();
    });
    ASSERT_TRUE(mArea.isValid() && mArea.top() == 0) << "the panel took no strip: " << text(mArea);
    const QRect strip(0, mArea.bottom() + 1, KScreen.width(), KScreen.height() - mArea.bottom() - 1);
    const QImage panelBefore = XPeek::settledRoot().copy(strip);
    const QDBusConnection dbus = NotifierDesk::connection(bus);
    ASSERT_TRUE(dbus.isConnected());

    Picture steady;
    {
        PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
        // The microphone step: close, "Install" and "Skip"; then close and
        // "Get Started".
        const QList<QRectF> offer = tray.restingButtons(0, 3, KStartLimitMs);
        ASSERT_EQ(offer.size(), 3) << tray.trail();
        const QRect wizard = TrayTest::wizardPanel(mArea.size());
        ASSERT_TRUE(wizard.isValid()) << tray.trail();
        qsizetype clickedAt = 0;
        QString why;
        ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + offer[2].center().toPoint(), &clickedAt, &why))
            << why.toStdString();
        const QList<QRectF> done = tray.restingButtons(clickedAt, 2);
        ASSERT_EQ(done.size(), 2) << tray.trail();
        const ItemRef item = onlyItem(dbus);
        ASSERT_FALSE(item.service.isEmpty()) << "the watcher lists no single item\n" << tray.trail();
        ASSERT_GT(pictureOf(dbus, item).drawn(), 0) << "the item draws nothing before Get Started";

        ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + done[1].center().toPoint(), &clickedAt, &why))
            << why.toStdString();
        const double cpuBefore = cpuSeconds(tray.pid());
        QElapsedTimer watch;
        watch.start();
        int samples = 0, blank = 0, changed = 0, otherItems = 0, dialogs = 0;
        double cpuSteadyFrom = 0;
        qint64 steadyFrom = 0;
        while (watch.elapsed() < KWatchMs) {
            const qint64 at = watch.elapsed();
            const ItemRef now = onlyItem(dbus);
            if (!(now == item)) ++otherItems;
            const Picture picture = pictureOf(dbus, now);
            ++samples;
            if (picture.drawn() == 0) ++blank;
            if (samples == 1) steady = picture;
            if (picture != steady) ++changed;
            if (steadyFrom == 0 && at >= KSteadyFromMs) {
                steadyFrom = at;
                cpuSteadyFrom = cpuSeconds(tray.pid());
            }
            if (samples % 4 == 0 && dialogShown()) ++dialogs;
            QThread::msleep(std::max<qint64>(0, KSampleMs - (watch.elapsed() - at)));
        }
        const double cpuAfter = cpuSeconds(tray.pid());
        const double cpu = (cpuAfter - cpuBefore) / (watch.elapsed() / 1000.0);
        const double steadyCpu = (cpuAfter - cpuSteadyFrom) / ((watch.elapsed() - steadyFrom) / 1000.0);
        const QString log = tray.log();
        std::printf(
            "[status notifier] %s: %d samples over %lld ms, %.1f %% of a processor (%.1f %% from %lld ms "
            "on), picture %dx%d with %d drawn pixels\n",
            c.name, samples, static_cast<long long>(watch.elapsed()), cpu * 100, steadyCpu * 100,
            static_cast<long long>(steadyFrom), steady.width, steady.height, steady.drawn());
        EXPECT_EQ(otherItems, 0) << "the watcher listed another item than the program's first";
        EXPECT_EQ(blank, 0) << "the item drew nothing in " << blank << " of " << samples << " samples";
        EXPECT_EQ(changed, 0) << "the picture changed in " << changed << " of " << samples << " samples";
        EXPECT_EQ(dialogs, 0) << "a dialog of the program's showed";
        EXPECT_EQ(log.count(QLatin1String("createStatusItem")), 1) << tray.trail();
        EXPECT_LT(steadyCpu, KMostSteadyCpu);
        EXPECT_TRUE(log.contains(QLatin1String("item=status-notifier"))) << tray.trail();
        EXPECT_EQ(tray.quit(), 0);
    }

    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    ItemRef item;
    ASSERT_TRUE(spinUntil(
        [&] {
            item = onlyItem(dbus);
            return !item.service.isEmpty() && pictureOf(dbus, item) == steady;
        },
        KStartLimitMs))
        << "the second start shows another picture\n"
        << tray.trail();
    ASSERT_TRUE(tray.waitFor(QStringLiteral("event loop started"), 0, KStartLimitMs)) << tray.trail();

    // Clicks the host passes, in the panel and near the top edge.
    const QPoint bottom(1000, KScreen.height() - 3), top(300, 2);
    opensBeside(
        tray, bottom, [&] { ASSERT_TRUE(NotifierDesk::activate(dbus, item, bottom)); },
        [] {
            ASSERT_EQ(XDesk::tool({"xdotool", "key", "Escape"}), 0);
        },
        "Activate in the panel, then Escape");
    opensBeside(
        tray, top, [&] { ASSERT_TRUE(NotifierDesk::activate(dbus, item, top)); },
        [] { ASSERT_TRUE(XDesk::clickOnArrival(QPoint(100, 450))); }, "Activate at the top, then the root");

    // The item where the panel draws it: what changed in the panel's strip.
    QRect drawn;
    ASSERT_TRUE(spinUntil([&] {
        const QImage now = XPeek::rootImage().copy(strip);
        drawn = QRect();
        for (int y = 0; y < now.height(); ++y)
            for (int x = 0; x < now.width(); ++x)
                if (now.pixel(x, y) != panelBefore.pixel(x, y)) drawn |= QRect(x, y + strip.top(), 1, 1);
        return drawn.isValid();
    })) << "the panel draws no item";
    const QPoint onItem = drawn.center();
    // The second click, quick as a tool's or held as a hand holds it, goes
    // no further than the menu, press nor release: the host does not open
    // the menu again.
    opensBeside(
        tray, onItem, [&] { ASSERT_TRUE(XDesk::clickOnArrival(onItem)); },
        [&] { ASSERT_TRUE(XDesk::clickOnArrival(onItem)); }, "a click on the item, then on the item again");
    qsizetype closed = tray.log().size();
    EXPECT_FALSE(tray.waitFor(QStringLiteral("menu up"), closed, 1500)) << tray.trail();
    opensBeside(
        tray, onItem, [&] { ASSERT_TRUE(XDesk::clickOnArrival(onItem)); },
        [&] { ASSERT_TRUE(XDesk::heldClickOnArrival(onItem, KHandHoldsMs)); },
        "a click on the item, then one held on the item");
    closed = tray.log().size();
    EXPECT_FALSE(tray.waitFor(QStringLiteral("menu up"), closed, 1500)) << tray.trail();
    EXPECT_EQ(tray.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, StatusNotifierHosts, ::testing::ValuesIn(KCases),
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
