// The skin objects against the simulated desktop (appearance.json in the
// test's world): who is dark, what a desktop change rebuilds and announces,
// the accent laid into the tokens, rich-text colours, image URLs, the fills
// with and without transparent windows, the winui palette, the log section.

#include "tests/tray/skins/SkinLog.h"
#include "tray/skins/DesktopAppearance.h"
#include "tray/skins/GfxProbe.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/Skin.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPalette>
#include <QSignalSpy>
#include <QWindow>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// The simulated desktop: its scheme and, when not empty, its accent.
void setDesktop(const char* scheme, const char* accent = "") {
    QByteArray json = QByteArray("{\"scheme\": \"") + scheme + "\"";
    if (*accent) json += QByteArray(", \"accent\": \"") + accent + "\"";
    TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"),
                        json + "}\n");
}

// What the platform sends when the desktop's theme changes.
void themeChange() {
    QEvent event(QEvent::ThemeChange);
    QCoreApplication::sendEvent(qApp, &event);
}

QColor colour(const Skin& skin, const char* token) {
    return skin.color().value(QLatin1String(token)).value<QColor>();
}

struct Three {
    std::unique_ptr<Skin> app, shell, night;
    explicit Three(const SkinDefs::Definition& def)
        : app(std::make_unique<Skin>(def, Skin::App)),
          shell(std::make_unique<Skin>(def, Skin::Shell)),
          night(std::make_unique<Skin>(def, Skin::Night)) {}
};

}  // namespace

class SkinTest : public QObject {
    Q_OBJECT

    SkinTestLog::Tail mLog;

private slots:
    void init() {
        setDesktop("light", "#007AFF");
        mLog.mark();
    }

    // The mac skin never follows the desktop: dark on a light desktop, and a
    // scheme change is no change at all.
    void macStaysDarkAndSilent() {
        Three skins(SkinDefs::mac());
        for (Skin* skin : {skins.app.get(), skins.shell.get(), skins.night.get()}) {
            QVERIFY(skin->dark());
            QCOMPARE(colour(*skin, "surface"), QColor(0x1E, 0x1E, 0x20));
        }
        QSignalSpy app(skins.app.get(), &Skin::changed), shell(skins.shell.get(), &Skin::changed),
            night(skins.night.get(), &Skin::changed);
        mLog.mark();
        setDesktop("dark", "#007AFF");
        themeChange();
        QCOMPARE(app.count() + shell.count() + night.count(), 0);
        QVERIFY(mLog.texts(QStringLiteral("skin")).isEmpty());
    }

    // Light to dark: the app and shell skins rebuild once each, logging it,
    // and the night skin (dark already) stays silent; a second theme event
    // with nothing changed does nothing.
    void winuiLightToDark() {
        Three skins(SkinDefs::winui());
        QVERIFY(!skins.app->dark());
        QVERIFY(!skins.shell->dark());
        QVERIFY(skins.night->dark());
        QCOMPARE(colour(*skins.app, "surface"), QColor(0xF3, 0xF3, 0xF3));
        QSignalSpy app(skins.app.get(), &Skin::changed), shell(skins.shell.get(), &Skin::changed),
            night(skins.night.get(), &Skin::changed);
        mLog.mark();
        setDesktop("dark", "#007AFF");
        themeChange();
        QCOMPARE(app.count(), 1);
        QCOMPARE(shell.count(), 1);
        QCOMPARE(night.count(), 0);
        QVERIFY(skins.app->dark());
        QCOMPARE(colour(*skins.shell, "surface"), QColor(0x20, 0x20, 0x20));
        QCOMPARE(colour(*skins.app, "bannerScrim"), QColor(0, 0, 0, 0));
        QStringList rebuilt;
        int warnings = 0;
        for (const SkinTestLog::Line& line : mLog.since(QStringLiteral("skin"))) {
            if (line.level == QLatin1Char('I')) rebuilt << line.text;
            if (line.text == QLatin1String("the shell has no accent palette; "
                                           "painting with the accent itself in both schemes"))
                ++warnings;
        }
        rebuilt.sort();
        QCOMPARE(rebuilt, QStringList({"the desktop changed, rebuilding the dark app skin",
                                       "the desktop changed, rebuilding the dark shell skin"}));
        QCOMPARE(warnings, 2);

        themeChange();
        QCOMPARE(app.count() + shell.count(), 2);
        QCOMPARE(night.count(), 0);

        // Back to light: the light map has no scrim, and readers find no entry.
        setDesktop("light", "#007AFF");
        themeChange();
        QVERIFY(!skins.app->color().contains(QStringLiteral("bannerScrim")));
    }

    // The text that sits on a winui accent follows the accent's brightness
    // (299 R + 587 G + 114 B): below 128000 the light scheme's light-on-dark
    // tokens, from 128000 on the dark scheme's.
    void accentBrightness_data() {
        QTest::addColumn<QByteArray>("accent");
        QTest::addColumn<bool>("fromDarkScheme");
        QTest::newRow("white, 255000") << QByteArray("#FFFFFF") << true;
        QTest::newRow("black, 0") << QByteArray("#000000") << false;
        QTest::newRow("grey, exactly 128000") << QByteArray("#808080") << true;
        QTest::newRow("just below, 127701") << QByteArray("#7F8080") << false;
    }
    void accentBrightness() {
        QFETCH(QByteArray, accent);
        QFETCH(bool, fromDarkScheme);
        setDesktop("light", accent.constData());
        const SkinDefs::Definition& def = SkinDefs::winui();
        Skin skin(def, Skin::App);
        const QColor expected = QColor::fromString(QLatin1String(accent));
        QCOMPARE(colour(skin, "accent"), expected);
        QCOMPARE(colour(skin, "trackFill"), expected);
        const QMap<QString, QColor>& source = fromDarkScheme ? def.colorsDark : def.colorsLight;
        for (const char* token : {"textOnAccent", "textOnAccentSecondary", "textOnAccentDisabled"})
            QCOMPARE(colour(skin, token), source.value(QLatin1String(token)));
        // Everything else stays in the light scheme.
        QCOMPARE(colour(skin, "text"), def.colorsLight.value(QStringLiteral("text")));
    }

    // The mac skin takes the desktop's accent as it is and nothing else; a
    // new accent alone rebuilds the skin.
    void macTakesTheAccent() {
        setDesktop("light", "#FF3B30");
        Skin skin(SkinDefs::mac(), Skin::App);
        QCOMPARE(colour(skin, "accent"), QColor(0xFF, 0x3B, 0x30));
        QCOMPARE(colour(skin, "trackFill"), QColor(Qt::white));
        QCOMPARE(colour(skin, "textOnAccent"), QColor(Qt::white));
        QSignalSpy changed(&skin, &Skin::changed);
        mLog.mark();
        setDesktop("light", "#34C759");
        themeChange();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(colour(skin, "accent"), QColor(0x34, 0xC7, 0x59));
        QCOMPARE(mLog.texts(QStringLiteral("skin")),
                 QStringList({"the desktop changed, rebuilding the dark app skin"}));
    }

    // Without an accent in the desktop file the palette's Highlight is the
    // accent.
    void accentFromHighlight() {
        setDesktop("light");
        QPalette palette = QGuiApplication::palette();
        const QPalette saved = palette;
        palette.setColor(QPalette::Highlight, QColor(0x11, 0x22, 0x33));
        QGuiApplication::setPalette(palette);
        Skin skin(SkinDefs::mac(), Skin::Shell);
        QGuiApplication::setPalette(saved);
        QCOMPARE(colour(skin, "accent"), QColor(0x11, 0x22, 0x33));
    }

    // With no accent named, Qt's own Highlight stands in; white text on it
    // reads at only 3.69:1, so the winui skin paints a darker shade of it
    // (same hue) under its white text, at 4.5:1 or better, in both schemes.
    // The mac skin keeps it as it is. Reading back its own palette is no
    // desktop change.
    void fallbackAccentKeepsWhiteTextReadable() {
        const QColor qtDefault(0x30, 0x8C, 0xC6);
        const auto contrastUnderWhite = [](const QColor& c) {
            const auto channel = [](double v) {
                return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            const double l =
                0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
            return 1.05 / (l + 0.05);
        };
        QVERIFY(contrastUnderWhite(qtDefault) < 3.7);
        const QPalette saved = QGuiApplication::palette();
        for (const char* scheme : {"light", "dark"}) {
            setDesktop(scheme);
            QPalette palette = saved;
            palette.setColor(QPalette::Highlight, qtDefault);
            QGuiApplication::setPalette(palette);
            {
                Skin mac(SkinDefs::mac(), Skin::Shell);
                QCOMPARE(colour(mac, "accent"), qtDefault);
            }
            Three skins(SkinDefs::winui());
            for (Skin* skin : {skins.app.get(), skins.shell.get(), skins.night.get()}) {
                const QColor accent = colour(*skin, "accent");
                QCOMPARE(colour(*skin, "textOnAccent"), QColor(Qt::white));
                QVERIFY2(contrastUnderWhite(accent) >= 4.5, qPrintable(accent.name()));
                QVERIFY2(contrastUnderWhite(accent) < 4.8,
                         qPrintable(accent.name()));  // no darker than needed
                QVERIFY2(qAbs(accent.hslHue() - qtDefault.hslHue()) <= 2, qPrintable(accent.name()));
                QCOMPARE(colour(*skin, "trackFill"), accent);
            }
            QSignalSpy app(skins.app.get(), &Skin::changed), shell(skins.shell.get(), &Skin::changed);
            themeChange();
            QCOMPARE(app.count() + shell.count(), 0);
        }
        QGuiApplication::setPalette(saved);
    }

    // While the desktop's stand-in follows the appearance file, a change
    // reaches every window as the platform's theme change once the world's
    // watch has seen it, and the skins rebuild, with no theme event sent by
    // anyone else; the palette takes the file's scheme and accent. One write
    // rebuilds the app and shell skins once each and the night skin not at
    // all, also when the file names no accent (the default here), where the
    // palette's Highlight stands in and the app skin lays its own into the
    // palette.
    void appearanceFileChangeReachesTheWindows_data() {
        QTest::addColumn<QByteArray>("accent");
        QTest::newRow("accent named") << QByteArray("#007AFF");
        QTest::newRow("no accent named") << QByteArray();
    }
    void appearanceFileChangeReachesTheWindows() {
        QFETCH(QByteArray, accent);
        setDesktop("light", accent.constData());
        const QPalette saved = QGuiApplication::palette();
        auto desktop = std::make_unique<DesktopAppearance::Follower>();
        Three skins(SkinDefs::winui());
        QWindow first, second;
        struct ThemeCount : QObject {
            int count = 0;
            bool eventFilter(QObject*, QEvent* event) override {
                if (event->type() == QEvent::ThemeChange) ++count;
                return false;
            }
        } firstThemes, secondThemes;
        first.installEventFilter(&firstThemes);
        second.installEventFilter(&secondThemes);
        QSignalSpy app(skins.app.get(), &Skin::changed), shell(skins.shell.get(), &Skin::changed),
            night(skins.night.get(), &Skin::changed);
        mLog.mark();
        setDesktop("dark", accent.constData());
        QTRY_VERIFY_WITH_TIMEOUT(skins.app->dark(), 5000);
        QVERIFY(skins.shell->dark());
        QVERIFY(firstThemes.count >= 1 && secondThemes.count >= 1);
        // Nothing changed since: a further theme event rebuilds nothing.
        themeChange();
        QCOMPARE(app.count(), 1);
        QCOMPARE(shell.count(), 1);
        QCOMPARE(night.count(), 0);
        QStringList rebuilt;
        for (const SkinTestLog::Line& line : mLog.since(QStringLiteral("skin")))
            if (line.text.startsWith(QLatin1String("the desktop changed, rebuilding"))) rebuilt << line.text;
        rebuilt.sort();
        QCOMPARE(rebuilt, QStringList({"the desktop changed, rebuilding the dark app skin",
                                       "the desktop changed, rebuilding the dark shell skin"}));
        // An accent alone is a change too.
        setDesktop("dark", "#E81123");
        QTRY_COMPARE_WITH_TIMEOUT(colour(*skins.night, "accent"), QColor(0xE8, 0x11, 0x23), 5000);
        QCOMPARE(colour(*skins.app, "accent"), QColor(0xE8, 0x11, 0x23));
        desktop.reset();
        QGuiApplication::setPalette(saved);
    }

    // The palette the controls with the system's colours take: the file's
    // accent as the highlight and, while it says dark, dark grounds under
    // light text; the platform's own again when it says light.
    void desktopPalette() {
        const QPalette platform = QGuiApplication::palette();
        setDesktop("dark", "#FF9500");
        auto desktop = std::make_unique<DesktopAppearance::Follower>();
        QPalette p = QGuiApplication::palette();
        QCOMPARE(p.color(QPalette::Active, QPalette::Highlight), QColor(0xFF, 0x95, 0x00));
        QVERIFY(p.color(QPalette::Window).lightness() < 64);
        QVERIFY(p.color(QPalette::Base).lightness() < 64);
        QVERIFY(p.color(QPalette::WindowText).lightness() > 192);
        QVERIFY(p.color(QPalette::ButtonText).lightness() > 192);
        setDesktop("light", "#FF9500");
        QTRY_VERIFY_WITH_TIMEOUT(QGuiApplication::palette().color(QPalette::Window).lightness() > 192, 5000);
        p = QGuiApplication::palette();
        QCOMPARE(p.color(QPalette::Window), platform.color(QPalette::Window));
        QCOMPARE(p.color(QPalette::Text), platform.color(QPalette::Text));
        QCOMPARE(p.color(QPalette::Highlight), QColor(0xFF, 0x95, 0x00));
        desktop.reset();
        QGuiApplication::setPalette(platform);
    }

    // A desktop file that does not say "dark" or "light", or is no JSON at
    // all, leaves the decision to the palette: its Window colour for the
    // scheme, its Highlight for the accent.
    void desktopFileNotUnderstood_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("not JSON") << QByteArray("{\"scheme\": \"dark\"");
        QTest::newRow("scheme a number") << QByteArray("{\"scheme\": 5}");
        QTest::newRow("capitalised, no colour")
            << QByteArray("{\"scheme\": \"Dark\", \"accent\": \"blue-ish\"}");
        QTest::newRow("an array") << QByteArray("[\"dark\"]");
    }
    void desktopFileNotUnderstood() {
        QFETCH(QByteArray, text);
        TrayTest::writeFile(qEnvironmentVariable("TAVRO_SIM_DIR") + QStringLiteral("/appearance.json"), text);
        const QPalette saved = QGuiApplication::palette();
        for (const bool darkWindow : {false, true}) {
            QPalette palette = saved;
            palette.setColor(QPalette::Window,
                             darkWindow ? QColor(0x10, 0x10, 0x10) : QColor(0xF0, 0xF0, 0xF0));
            palette.setColor(QPalette::Highlight, QColor(0x11, 0x22, 0x33));
            QGuiApplication::setPalette(palette);
            Skin skin(SkinDefs::winui(), Skin::Shell);
            QCOMPARE(skin.dark(), darkWindow);
            QCOMPARE(colour(skin, "accent"), QColor(0x11, 0x22, 0x33));
        }
        QGuiApplication::setPalette(saved);
    }

    void html_data() {
        QTest::addColumn<QColor>("color");
        QTest::addColumn<QString>("expected");
        QTest::newRow("opaque") << QColor(0x12, 0x34, 0x56) << "#123456";
        QTest::newRow("alpha 0 is the surface") << QColor(0xFF, 0, 0, 0) << "#1e1e20";
        // 0x1E + (0xFF - 0x1E) x 128/255 = 142.9; 0x20 -> 143.9.
        QTest::newRow("half white") << QColor(255, 255, 255, 128) << "#8f8f90";
    }
    void html() {
        QFETCH(QColor, color);
        QFETCH(QString, expected);
        Skin skin(SkinDefs::mac(), Skin::Night);
        QCOMPARE(skin.html(color), expected);
    }

    void imageSources() {
        const QColor black(Qt::black), white(Qt::white);
        Skin mac(SkinDefs::mac(), Skin::Shell);
        QCOMPARE(mac.tintedGlyph(QStringLiteral("close"), black),
                 QStringLiteral("image://glyph/picture/ic_dismiss/ff000000"));
        QCOMPARE(mac.tintedGlyph(QStringLiteral("settings"), white),
                 QStringLiteral("image://glyph/picture/ic_gear/ffffffff"));
        QCOMPARE(mac.tintedGlyph(QStringLiteral("network"), black), QString());
        QCOMPARE(mac.glyphSource(QStringLiteral("settings"), black), QString());
        QCOMPARE(mac.tintedImage(QStringLiteral("ic_gear"), QColor(255, 0, 0), 24),
                 QStringLiteral("image://glyph/picture/ic_gear/ffff0000/24"));
        Skin winui(SkinDefs::winui(), Skin::Shell);
        QCOMPARE(winui.iconFont(), QStringLiteral("Segoe Fluent Icons"));
        // No icon font here: characters come as their traced outlines.
        QCOMPARE(winui.tintedGlyph(QStringLiteral("settings"), white),
                 QStringLiteral("image://glyph/E713/ffffffff"));
        QCOMPARE(winui.glyphSource(QStringLiteral("settings"), white),
                 QStringLiteral("image://glyph/E713/ffffffff"));
        QCOMPARE(winui.glyphSource(QStringLiteral("close"), white), QString());
        QCOMPARE(winui.tintedGlyph(QStringLiteral("close"), white),
                 QStringLiteral("image://glyph/picture/ic_dismiss/ffffffff"));
    }

    // Windows have an alpha buffer here: transparent window fills, the
    // material's corner, effects on.
    void fillsWithAlpha() {
        if (!GfxProbe::alphaAvailable()) QSKIP("this process runs without transparent windows");
        Skin mac(SkinDefs::mac(), Skin::App);
        QCOMPARE(mac.material(), QStringLiteral("vibrancy"));
        QCOMPARE(mac.windowFill(), QColor(Qt::transparent));
        QCOMPARE(mac.surfaceFill(), QColor(0, 0, 0, 0));
        QCOMPARE(mac.textRenderType(), 0);
        QCOMPARE(mac.metric().value(QStringLiteral("surfaceRadius")).toInt(), 6);
        QVERIFY(mac.effects());
        Skin winui(SkinDefs::winui(), Skin::Shell);
        QCOMPARE(winui.material(), QStringLiteral("solid"));
        QCOMPARE(winui.surfaceFill(), QColor(0xF3, 0xF3, 0xF3));
        QCOMPARE(winui.textRenderType(), 1);
        QCOMPARE(winui.metric().value(QStringLiteral("surfaceRadius")).toInt(), 8);
    }

    // Run in its own process with the software scene graph: opaque window
    // fills, no corner, no effects, and the log says so.
    void withoutAlpha() {
        if (GfxProbe::alphaAvailable())
            QSKIP("runs with TAVRO_TEST_GFX=raster (ctest: tray_skins_SkinTest_raster)");
        for (const SkinDefs::Definition* def : {&SkinDefs::mac(), &SkinDefs::winui()}) {
            Skin skin(*def, Skin::Night);
            QCOMPARE(skin.windowFill(), colour(skin, "surface"));
            QCOMPARE(skin.windowFill().alpha(), 255);
            QCOMPARE(skin.metric().value(QStringLiteral("surfaceRadius")).toInt(), 0);
            QVERIFY(!skin.effects());
            mLog.mark();
            skin.logReport();
            const QStringList lines = mLog.texts(QStringLiteral("skin"));
            QVERIFY(!lines.isEmpty());
            QVERIFY2(lines.first().contains(QLatin1String(" corner=0 ")), qPrintable(lines.first()));
            QVERIFY2(lines.first().endsWith(QLatin1String(" effects=0")), qPrintable(lines.first()));
        }
    }

    void activeAfterDestruction() {
        QCOMPARE(Skin::active(), nullptr);
        auto app = std::make_unique<Skin>(SkinDefs::mac(), Skin::App);
        QCOMPARE(Skin::active(), app.get());
        {
            Skin shell(SkinDefs::mac(), Skin::Shell);
            Skin night(SkinDefs::mac(), Skin::Night);
            QCOMPARE(Skin::active(), app.get());
        }
        app.reset();
        QCOMPARE(Skin::active(), nullptr);
    }

    // The winui app skin hands opaque token colours to the application
    // palette; the other skins leave it alone.
    void winuiPalette() {
        setDesktop("dark", "#007AFF");
        const QPalette before = QGuiApplication::palette();
        { Skin shell(SkinDefs::winui(), Skin::Shell); }
        { Skin app(SkinDefs::mac(), Skin::App); }
        QCOMPARE(QGuiApplication::palette(), before);
        Skin app(SkinDefs::winui(), Skin::App);
        const QPalette palette = QGuiApplication::palette();
        QCOMPARE(palette.color(QPalette::Active, QPalette::Window), QColor(0x20, 0x20, 0x20));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::Text), QColor(Qt::white));
        QCOMPARE(palette.color(QPalette::Active, QPalette::Highlight), QColor(0x00, 0x7A, 0xFF));
        // layer "#0DFFFFFF" over #202020: 32 + 223 x 13/255 = 43.4.
        QCOMPARE(palette.color(QPalette::Active, QPalette::Base).rgba(), qRgb(43, 43, 43));
        // textDisabled "#5DFFFFFF" over #202020: 32 + 223 x 93/255 = 113.3.
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::Text).rgba(), qRgb(113, 113, 113));
        for (int role = 0; role < QPalette::NColorRoles; ++role)
            if (role != QPalette::NoRole &&
                palette.color(QPalette::Active, QPalette::ColorRole(role)).isValid())
                QVERIFY2(palette.color(QPalette::Active, QPalette::ColorRole(role)).alpha() == 255 ||
                             role == QPalette::BrightText || role == QPalette::Link ||
                             role == QPalette::LinkVisited,
                         qPrintable(QString::number(role)));
        // Its own palette read back is no desktop change.
        QSignalSpy changed(&app, &Skin::changed);
        themeChange();
        QCOMPARE(changed.count(), 0);
    }

    // Each Qt 6.4 fallback is said once in the whole run, however many skins
    // asked.
    void fallbacksLoggedOnce() {
        int scheme = 0, accent = 0;
        for (const QString& text : mLog.texts(QStringLiteral("skin"), true)) {
            scheme += text.contains(QLatin1String("has no QStyleHints::colorScheme")) ? 1 : 0;
            accent += text.contains(QLatin1String("has no QPalette::Accent")) ? 1 : 0;
        }
        QCOMPARE(scheme, 1);
        QCOMPARE(accent, 1);
    }

    void logReportLines() {
        if (!GfxProbe::alphaAvailable()) QSKIP("the lines below are those with transparent windows");
        {
            Skin mac(SkinDefs::mac(), Skin::App);
            mLog.mark();
            mac.logReport();
            QCOMPARE(mLog.texts(QStringLiteral("diag")), QStringList({"---- skin ----"}));
            QCOMPARE(
                mLog.texts(QStringLiteral("skin")),
                QStringList({"active=mac family=mac follow=app scheme=dark highContrast=0 material=vibrancy "
                             "windowFill=#00000000 surfaceFill=#00000000 corner=6 textRenderType=0 effects=1",
                             "surface=#ff1e1e20 text=#deffffff secondary=#87ffffff accent=#ff007aff "
                             "divider=#29ffffff",
                             "tokens: 51 colours, 136 metrics, 10 type roles", "icons: pictures"}));
        }
        Skin winui(SkinDefs::winui(), Skin::Shell);
        mLog.mark();
        winui.logReport();
        const QStringList lines = mLog.texts(QStringLiteral("skin"));
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0],
                 QStringLiteral("active=winui family=winui follow=shell scheme=light highContrast=0 "
                                "material=solid windowFill=#00000000 surfaceFill=#fff3f3f3 corner=8 "
                                "textRenderType=1 effects=1"));
        QCOMPARE(lines[1],
                 QStringLiteral("surface=#fff3f3f3 text=#e4000000 secondary=#9e000000 accent=#ff007aff "
                                "divider=#0f000000"));
        QCOMPARE(lines[2], QStringLiteral("tokens: 50 colours, 137 metrics, 10 type roles"));
        QVERIFY2(lines[3].startsWith(QLatin1String("icons: mode=auto ")), qPrintable(lines[3]));
        QVERIFY2(lines[3].contains(QLatin1String(" codepoints=24 ")), qPrintable(lines[3]));
    }
};

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // The software scene graph must be chosen before the application exists.
    if (qEnvironmentVariableIsSet("TAVRO_TEST_GFX")) GfxProbe::apply(qEnvironmentVariable("TAVRO_TEST_GFX"));
    QApplication app(argc, argv);
    TrayTest::nameApplication();
    SkinTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "SkinTest.moc"
