// The status item's template image beside a real tray host: Xvfb with
// openbox and trayer, the item made by the desktop glue from the build's
// bundle. Its image is tinted for the panel it stands on as the menu bar
// tints a template image on macOS:
//
// - beside trayer's own light grey panel and beside a dark panel (trayer's
//   --transparent with a dark --tint), the icon's colour on the screen
//   stands out from the panel's by at least 3:1;
// - when the tray host publishes its icon colour (_NET_SYSTEM_TRAY_COLORS on
//   the owner of the tray selection), the icon takes that colour.
//
// The panel's and the icon's colours are read from the X server's picture of
// the screen: the panel's as the most common colour beside the item, the
// icon's as the most common one inside it that is not the panel's.
//
// TRAY_TEST_SHOT_DIR keeps a picture of the item in each case.
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "platform/shell/Process.h"
#include "tray/shell/ItemTint.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/XWindows.h"

#include <QApplication>
#include <QDir>
#include <QHash>
#include <QPalette>
#include <QRegion>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

using XDesk::spinUntil;

namespace {

constexpr QSize KScreen(1024, 600);
// A pixel counts as the icon's when it differs this much from the panel's
// colour (summed over the channels): the icon's smoothed edge is left out.
constexpr int KApart = 90;

XDesk::Desktop& desktop() {
    static XDesk::Desktop d;
    return d;
}

// WCAG's relative luminance and contrast ratio.
double luminance(QRgb c) {
    const auto lin = [](int v) {
        const double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(qRed(c)) + 0.7152 * lin(qGreen(c)) + 0.0722 * lin(qBlue(c));
}
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int apart(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
}

// The most common colour of the picture's pixels that pass the filter; 0
// when none does.
template <class Keep>
QRgb mostCommon(const QImage& picture, const QRect& area, Keep keep) {
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (picture.rect().contains(x, y) && keep(x, y)) ++counts[picture.pixel(x, y) | 0xff000000u];
    QRgb best = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), best = it.key();
    return best;
}

QString hex(QRgb c) {
    return QColor::fromRgb(c).name();
}

}  // namespace

class ItemTintXTest : public QObject {
    Q_OBJECT

    QObject mTray;  // stands for the tray model the item calls back
    std::optional<tavro_test::Child> mTrayer;
    bool mMade = false;

    // trayer at the screen's top right with the given look, holding the
    // tray selection; the status item made again in it with the running
    // state's template image.
    bool hostWith(const std::vector<std::string>& look) {
        mTrayer.reset();
        XDesk::waitPlain([] { return !XPeek::owned("_NET_SYSTEM_TRAY_S0"); });
        std::vector<std::string> args{"trayer",      "--edge",  "top",      "--align", "right",
                                      "--widthtype", "request", "--height", "24"};
        args.insert(args.end(), look.begin(), look.end());
        mTrayer.emplace(args);
        if (!XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); })) return false;
        if (!mMade)
            NativeHelper::createIcon(&mTray, true);
        else
            NativeHelper::moveIconToVisibleArea();
        mMade = true;
        NativeHelper::updateIcon(3, false);
        NativeHelper::showIcon();
        // Embedded: the item lies in trayer's window.
        return spinUntil([] {
            const QRect panel = XDesk::windowWith(QStringLiteral("\\(\"panel\" \"trayer\"\\)"));
            return NativeHelper::itemModel().systemTray && panel.contains(NativeHelper::iconGeometry());
        });
    }

    // The panel's colour beside the item and the icon's colour in it, from
    // a settled picture of the screen.
    bool colours(QRgb* panel, QRgb* icon, const QString& name) {
        const QRect item = NativeHelper::iconGeometry();
        const QRect holder = NativeHelper::itemHolder();
        const QImage screen = XPeek::settledRoot();
        if (screen.isNull() || !item.isValid()) return false;
        const QRect beside = item.adjusted(-6, -6, 6, 6).intersected(holder);
        *panel = mostCommon(screen, beside, [&](int x, int y) { return !item.contains(x, y); });
        *icon = mostCommon(screen, item,
                           [&](int x, int y) { return apart(screen.pixel(x, y), *panel) > KApart; });
        const QString dir = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
        if (!dir.isEmpty()) {
            QDir().mkpath(dir);
            screen.copy(holder.united(beside)).scaled(holder.size() * 4).save(dir + "/tint-" + name + ".png");
        }
        return *panel != 0 && *icon != 0;
    }

private slots:
    void initTestCase() {
        QVERIFY2(QGuiApplication::platformName() == QLatin1String("xcb"), qPrintable(desktop().error));
        // The status item's images come from the build's bundle.
        platform::shell::sim::setExecutablePath(TAVRO_BUNDLE_DIR "/Contents/MacOS/Tavro");
    }

    void cleanupTestCase() {
        NativeHelper::removeIcon();
        mTrayer.reset();
    }

    void iconStandsOutFromThePanel_data() {
        QTest::addColumn<QStringList>("look");
        QTest::addColumn<bool>("darkPanel");
        QTest::newRow("trayer's light panel") << QStringList() << false;
        QTest::newRow("a dark panel")
            << QStringList{"--transparent", "true", "--alpha", "0", "--tint", "0x202020"} << true;
    }
    void iconStandsOutFromThePanel() {
        QFETCH(QStringList, look);
        QFETCH(bool, darkPanel);
        std::vector<std::string> args;
        for (const QString& a : look)
            args.push_back(a.toStdString());
        QVERIFY2(hostWith(args), "the status item did not come into trayer");
        QVERIFY(spinUntil([] { return !NativeHelper::itemModel().tint.isEmpty(); }));
        QRgb panel = 0, icon = 0;
        QVERIFY(spinUntil([&] {
            return colours(&panel, &icon,
                           QString::fromLatin1(QTest::currentDataTag()).section(' ', -2, -2)) &&
                   contrast(icon, panel) >= 3;
        }));
        qInfo("icon %s on panel %s: %.2f:1", qPrintable(hex(icon)), qPrintable(hex(panel)),
              contrast(icon, panel));
        QVERIFY2(contrast(icon, panel) >= 3, qPrintable(QStringLiteral("icon %1 on panel %2: %3:1")
                                                            .arg(hex(icon), hex(panel))
                                                            .arg(contrast(icon, panel), 0, 'f', 2)));
        QCOMPARE(luminance(panel) < 0.18, darkPanel);
        QCOMPARE(luminance(icon) > luminance(panel), darkPanel);
    }

    // The panel is read only where nothing stands over it: a window above
    // the tray host's (of this program, as the setup wizard, or another's)
    // whose shown part meets the item's surroundings makes the reading
    // unknown; one whose shape shows elsewhere, or one stacked below the
    // panel, leaves the panel's own colour readable. Under a compositing
    // manager the panel's own picture is read, whatever stands over it.
    void panelReadOnlyWhereNothingCovers_data() {
        QTest::addColumn<bool>("cover");
        QTest::addColumn<bool>("shownAway");
        QTest::addColumn<bool>("below");
        QTest::addColumn<bool>("composited");
        QTest::addColumn<bool>("readable");
        QTest::newRow("nothing over the panel") << false << false << false << false << true;
        QTest::newRow("a window over the item") << true << false << false << false << false;
        QTest::newRow("a window shaped away from the item") << true << true << false << false << true;
        QTest::newRow("a window below the panel") << true << false << true << false << true;
        QTest::newRow("a window over the item, xcompmgr") << true << false << false << true << true;
    }
    void panelReadOnlyWhereNothingCovers() {
        QFETCH(bool, cover);
        QFETCH(bool, shownAway);
        QFETCH(bool, below);
        QFETCH(bool, composited);
        QFETCH(bool, readable);
        QVERIFY2(hostWith({}), "the status item did not come into trayer");
        std::optional<XPeek::Compositor> compositor;
        if (composited) {
            compositor.emplace();
            QVERIFY(compositor->up());
        }
        QWindow* item = nullptr;
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->inherits("QSystemTrayIconSys")) item = widget->windowHandle();
        QVERIFY(item);
        // A dark window as wide as the screen over the panel's rows, out of
        // the window manager's hands, above everything mapped before it.
        QWidget over(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        over.setAutoFillBackground(true);
        over.setPalette(QPalette(QColor(0x20, 0x20, 0x20)));
        over.setGeometry(0, 0, KScreen.width(), 120);
        if (cover) {
            over.show();
            QVERIFY(QTest::qWaitForWindowExposed(&over));
            // Shown only in rows well below trayer's 24.
            if (shownAway) XWindows::setShownRegion(over.windowHandle(), QRegion(0, 80, KScreen.width(), 40));
            if (below) over.windowHandle()->lower();
            QVERIFY(XWindows::roundTrip());
        }
        QList<QRgb> samples = ItemTint::panelAround(item, 6, QSize(18, 18));
        if (!readable) QVERIFY2(samples.isEmpty(), qPrintable(ItemTint::backgroundOf(samples).name()));
        // What is read, once trayer has drawn its panel, is that light
        // panel, never the dark window.
        if (readable)
            QVERIFY2(spinUntil([&] {
                         samples = ItemTint::panelAround(item, 6, QSize(18, 18));
                         return !samples.isEmpty() &&
                                ItemTint::luminance(ItemTint::backgroundOf(samples)) > 0.5;
                     }),
                     qPrintable(samples.isEmpty() ? QStringLiteral("nothing read")
                                                  : ItemTint::backgroundOf(samples).name()));
    }

    // A tray host that names its icon colour is followed, as it changes.
    void hostColourIsTaken() {
        QVERIFY2(hostWith({}), "the status item did not come into trayer");
        // The selection owner's window: trayer's own window holding the tray.
        const unsigned long window = XPeek::selectionOwner("_NET_SYSTEM_TRAY_S0");
        QVERIFY(window != 0);
        // Foreground a deep orange (0xb04a00); error, warning and success as given.
        const QString id = QStringLiteral("0x%1").arg(window, 0, 16);
        QCOMPARE(XDesk::tool({"xprop", "-id", id, "-f", "_NET_SYSTEM_TRAY_COLORS", "32c", "-set",
                              "_NET_SYSTEM_TRAY_COLORS", "45232,18944,0,65535,0,0,65535,65535,0,0,65535,0"}),
                 0);
        QRgb panel = 0, icon = 0;
        QVERIFY2(spinUntil([&] {
                     return colours(&panel, &icon, "host") && apart(icon, qRgb(0xb0, 0x4a, 0x00)) < 12;
                 }),
                 qPrintable(hex(icon)));
        QCOMPARE(NativeHelper::itemModel().tint, QStringLiteral("#b04a00"));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    const bool ready =
        desktop().start(KScreen.width(), KScreen.height(), {"trayer", "xcompmgr", "xprop", "xwininfo"});
    if (!ready) qWarning("%s", qPrintable(desktop().error));
    qputenv("QT_QPA_PLATFORM", ready ? "xcb" : "offscreen");
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        TrayTest::nameApplication();
        ItemTintXTest test;
        result = QTest::qExec(&test, argc, argv);
    }
    desktop().stop();
    return result;
}
#include "ItemTintXTest.moc"
