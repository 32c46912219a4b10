// The status item's template tint on the real program's first start, with
// the setup wizard over the item's panel: Tavro from the build's bundle,
// started as a person starts it in a fresh private HOME and world, on Xvfb
// with openbox and trayer at the screen's top right (no reserved strip, so
// the wizard's panel at the right edge stands over trayer's), in a network
// of its own. xdotool clicks the wizard's "Skip" and "Get Started" where
// it draws them; from that click until KAfterMs after the wizard's window
// went (and KAfterPictures at least), `xwd -root` pictures of the item's
// rectangle, in every one taken once the wizard's window was gone:
//
// - on trayer's own light panel the item shows the dark template: at least
//   KMinGlyph of its pixels stand out from the panel by 3:1 or more, darker
//   than it (the white template on that panel has none);
// - on a dark panel (trayer's --transparent with a dark --tint) the light
//   template: as many pixels stand out, lighter than the panel;
// - on the light panel under a compositing manager (xcompmgr), where the
//   wizard is a translucent window over the panel, the dark template.
//
// The panel's colour in a picture is the item rectangle's most common one
// (the item's own background is the panel's). And the tray's log names one
// tint in all, that template's: the tint never changed, not even while the
// wizard stood over the item.
//
// TRAY_TEST_SHOT_DIR keeps the pictures of the item, four times enlarged.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "XPeek.h"
#include "tests/support/OwnNetwork.h"
#include "tray/shell/ItemTint.h"

#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using TrayTest::PersonsTray;

constexpr int KWidth = 1280, KHeight = 800;
// From the program's start to its wizard at rest: about ten seconds on a
// quiet machine, twice that or more beside many builds and tests.
constexpr int KStartLimitMs = 60000;
// How long after the wizard's window went the pictures go on, and how many
// they come to at least (a picture takes a few hundred milliseconds on a
// busy machine).
constexpr int KAfterMs = 4000;
constexpr int KAfterPictures = 10;
// How long the wizard gets to go after "Get Started": its 2 s hold and its
// exit, on a busy machine.
constexpr int KLeaveLimitMs = 60000;
// The whole case, the desktop's start included.
constexpr int KCaseLimitMs = 240000;
// A pixel is the icon's when it differs this much from the panel's colour
// (summed over the channels); the template's glyph has well over this many
// such pixels that also stand out by 3:1.
constexpr int KApart = 90;
constexpr int KMinGlyph = 20;

struct Case {
    const char* name;
    std::vector<std::string> look;  // trayer's further arguments
    bool darkPanel;
    bool composited;  // xcompmgr runs
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

const Case KCases[] = {
    {"light_panel", {}, false, false},
    {"dark_panel", {"--transparent", "true", "--alpha", "0", "--tint", "0x202020"}, true, false},
    {"light_panel_xcompmgr", {}, false, true},
};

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

// `xwd -root` of the screen, read from its XWD dump: a ZPixmap of three or
// four bytes a pixel (xwd writes three when the screen holds windows of
// several visuals), least significant first, red, green and blue in the
// masks 0xff0000, 0xff00 and 0xff, as xwd writes Xvfb's 24-bit screen; a
// null image when xwd fails or writes anything else.
QImage xwdOnce() {
    QProcess xwd;
    xwd.start(QStringLiteral("xwd"), {"-root", "-silent"});
    if (!xwd.waitForFinished(XDesk::KWaitMs) || xwd.exitCode() != 0) return QImage();
    const QByteArray dump = xwd.readAllStandardOutput();
    // The header's 25 big-endian fields, the window's name in its size.
    if (dump.size() < 100) return QImage();
    const auto field = [&](int i) {
        const auto* p = reinterpret_cast<const uchar*>(dump.constData()) + 4 * i;
        return quint32(p[0]) << 24 | quint32(p[1]) << 16 | quint32(p[2]) << 8 | quint32(p[3]);
    };
    enum { Size = 0, Format = 2, Width = 4, Height = 5, ByteOrder = 7, BitsPerPixel = 11, BytesPerLine = 12 };
    enum { Red = 14, Green = 15, Blue = 16, Colours = 19 };
    const quint32 width = field(Width), height = field(Height), bytesPerLine = field(BytesPerLine);
    const quint32 step = field(BitsPerPixel) / 8;
    // The colour map's entries (12 bytes each) come before the pixels.
    const qsizetype data = qsizetype(field(Size)) + qsizetype(field(Colours)) * 12;
    if (field(Format) != 2 || field(ByteOrder) != 0 || field(Red) != 0xff0000 || field(Green) != 0xff00 ||
        field(Blue) != 0xff || (step != 3 && step != 4) || width == 0 || height == 0 ||
        bytesPerLine < step * width || dump.size() < data + qsizetype(bytesPerLine) * height)
        return QImage();
    QImage out(int(width), int(height), QImage::Format_RGB32);
    for (quint32 y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const uchar*>(dump.constData()) + data + qsizetype(y) * bytesPerLine;
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(int(y)));
        for (quint32 x = 0; x < width; ++x) {
            const uchar* p = row + step * x;
            line[x] = 0xff000000u | quint32(p[2]) << 16 | quint32(p[1]) << 8 | p[0];
        }
    }
    return out;
}

// xwdOnce, again when xwd fails: it ends with an X error when a window it
// walks goes meanwhile (the tray makes and drops windows of its own).
QImage xwdRoot() {
    QImage picture;
    for (int attempt = 0; attempt < 5 && picture.isNull(); ++attempt)
        picture = xwdOnce();
    return picture;
}

// The item's look in one picture: the panel's colour and how many pixels
// stand out from it by 3:1, darker or lighter than it.
struct Look {
    QRgb panel = 0;
    int darker = 0;
    int lighter = 0;
};

Look lookOf(const QImage& item) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < item.height(); ++y)
        for (int x = 0; x < item.width(); ++x)
            ++counts[item.pixel(x, y)];
    Look look;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), look.panel = it.key();
    for (int y = 0; y < item.height(); ++y)
        for (int x = 0; x < item.width(); ++x) {
            const QRgb c = item.pixel(x, y);
            if (apart(c, look.panel) <= KApart || contrast(c, look.panel) < 3) continue;
            ++(luminance(c) < luminance(look.panel) ? look.darker : look.lighter);
        }
    return look;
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

class ItemTintWizard : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (Tavro::testing::inOwnNetwork()) return;
        Tavro::testing::rerunInOwnNetwork(KCaseLimitMs);
        mRanOutside = true;
    }

    bool mRanOutside = false;
};

TEST_P(ItemTintWizard, TemplateFollowsThePanelNotTheWizard) {
    if (mRanOutside) return;
    const Case& c = GetParam();
    XDesk::Desktop desktop;
    ASSERT_TRUE(desktop.start(KWidth, KHeight, {"trayer", "xcompmgr", "xdotool", "xwininfo", "xwd"}))
        << desktop.error.toStdString();
    std::optional<XPeek::Compositor> compositor;
    if (c.composited) {
        compositor.emplace();
        ASSERT_TRUE(compositor->up());
    }
    std::vector<std::string> trayerArgs{"trayer",      "--edge",  "top",      "--align", "right",
                                        "--widthtype", "request", "--height", "24"};
    trayerArgs.insert(trayerArgs.end(), c.look.begin(), c.look.end());
    tavro_test::Child trayer(trayerArgs);
    ASSERT_TRUE(XDesk::waitPlain([] { return XPeek::owned("_NET_SYSTEM_TRAY_S0"); }))
        << "trayer did not come up";

    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    // The wizard's microphone step: close, "Install" and "Skip".
    const QList<QRectF> offer = tray.restingButtons(0, 3, KStartLimitMs);
    ASSERT_EQ(offer.size(), 3) << tray.trail();
    const QRect wizard = TrayTest::wizardPanel({KWidth, KHeight});
    ASSERT_TRUE(wizard.isValid()) << tray.trail();
    const QRect item = XDesk::waitWindow(QStringLiteral("\"Orvane Mirror\"\\)  2[0-4]x2[0-4]\\+"));
    ASSERT_TRUE(item.isValid()) << tray.trail();
    ASSERT_TRUE(wizard.intersects(item)) << "the wizard's window does not stand over the item";
    const TreeWindow wizardWindow =
        treeWindow(QStringLiteral("\\(\"Tavro\" \"Orvane Mirror\"\\)\\s+760x%1\\+").arg(KHeight));
    ASSERT_NE(wizardWindow.id, 0u);
    qsizetype clickedAt = 0;
    QString why;
    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + offer[2].center().toPoint(), &clickedAt, &why))
        << why.toStdString();
    // Then close and "Get Started".
    const QList<QRectF> done = tray.restingButtons(clickedAt, 2);
    ASSERT_EQ(done.size(), 2) << tray.trail();
    ASSERT_TRUE(tray.clickOverlay(wizard.topLeft() + done[1].center().toPoint(), &clickedAt, &why))
        << why.toStdString();

    const QString shots = qEnvironmentVariable("TRAY_TEST_SHOT_DIR");
    if (!shots.isEmpty()) QDir().mkpath(shots);
    int during = 0, after = 0, wrong = 0;
    QString firstWrong;
    QElapsedTimer road, gone;
    road.start();
    for (;;) {
        // Asked before the picture: a window unmapped then stays so while
        // it is taken.
        const bool wizardUp = XPeek::mapState(wizardWindow.id) == 2;
        if (!wizardUp && !gone.isValid()) gone.start();
        if (gone.isValid() && gone.elapsed() > KAfterMs && after >= KAfterPictures) break;
        ASSERT_TRUE(gone.isValid() || road.elapsed() < KLeaveLimitMs) << "the wizard did not go\n"
                                                                      << tray.trail();
        const QImage screen = xwdRoot();
        ASSERT_FALSE(screen.isNull()) << "xwd gave no picture";
        // While the wizard is up it stands over the item: nothing to judge.
        if (wizardUp) {
            ++during;
            continue;
        }
        const QImage shot = screen.copy(item);
        const Look look = lookOf(shot);
        ++after;
        if (!shots.isEmpty())
            shot.scaled(shot.size() * 4)
                .save(shots + QStringLiteral("/tint-%1-%2.png")
                                  .arg(QLatin1String(c.name))
                                  .arg(after, 3, 10, QLatin1Char('0')));
        const bool panelDark = luminance(look.panel) < 0.18;
        const int glyph = c.darkPanel ? look.lighter : look.darker;
        const int against = c.darkPanel ? look.darker : look.lighter;
        if (panelDark == c.darkPanel && glyph >= KMinGlyph && against < KMinGlyph) continue;
        if (!wrong++)
            firstWrong =
                QStringLiteral("%1 ms after the wizard went: panel %2, %3 pixels darker and %4 lighter")
                    .arg(gone.elapsed())
                    .arg(QColor::fromRgb(look.panel).name())
                    .arg(look.darker)
                    .arg(look.lighter);
    }
    std::printf("[item tint] %s: %d pictures while the wizard was up, %d after it went\n", c.name, during,
                after);
    EXPECT_EQ(wrong, 0) << wrong << " of " << after << " pictures; the first " << firstWrong.toStdString()
                        << "\n"
                        << tray.trail();
    // Nor was the tint another at any moment, under the wizard either: the
    // panel never changed.
    static const QRegularExpression tintLine(QStringLiteral("status item template tint (#[0-9a-f]{6})"));
    QStringList tints;
    for (auto it = tintLine.globalMatch(tray.log()); it.hasNext();)
        tints << it.next().captured(1);
    const QString expected = QColor::fromRgba(c.darkPanel ? ItemTint::KLight : ItemTint::KDark).name();
    EXPECT_EQ(tints.join(QLatin1Char(' ')).toStdString(), expected.toStdString()) << tray.trail();
}

INSTANTIATE_TEST_SUITE_P(Trayer, ItemTintWizard, ::testing::ValuesIn(KCases),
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
