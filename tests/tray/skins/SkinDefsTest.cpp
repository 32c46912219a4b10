// The two built-in skin definitions: look-ups, the token vocabulary each one
// answers, spot values of every kind, the type roles as fonts, and the
// fontconfig file that maps the skins' families onto the DejaVu faces.

#include "tests/tray/TrayTestEnv.h"
#include "tray/skins/SkinDefs.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QRawFont>
#include <QtTest>

#include <set>

namespace {

// A name other than "mac" gives winui, so a misspelt skin in a data row is tested against the
// winui tables and not reported as unknown. The slots that check name look-up therefore call
// SkinDefs::byName() directly.
const SkinDefs::Definition& defNamed(const QString& name) {
    return name == QLatin1String("mac") ? SkinDefs::mac() : SkinDefs::winui();
}

}  // namespace

// Qt Test runs the private slots in the order they are declared, so moving a slot changes what has
// already been built when it runs. A slot ending in _data fills the table for the slot of the same
// name, which then runs once per row. A failed QVERIFY or QCOMPARE returns from the current slot
// only, and later rows and slots still run.
class SkinDefsTest : public QObject {
    Q_OBJECT

private slots:
    // Runs first: nothing in this process has built a definition yet.
    void byNameBuildsOnFirstUse() {
        const SkinDefs::Definition* winui = SkinDefs::byName(QStringLiteral("winui"));
        // Must come before the reads below: on a null result it leaves the slot, so the pointer is
        // not dereferenced.
        QVERIFY(winui);
        QCOMPARE(winui->colorsDark.size(), 51);
        QCOMPARE(winui->metrics.size(), 137);
        // Compares addresses, not contents: look-up by name and the direct accessor must hand out
        // the same object, so that a pointer from one can be compared with a reference from the
        // other.
        QCOMPARE(winui, &SkinDefs::winui());
        QCOMPARE(SkinDefs::byName(QStringLiteral("mac")), &SkinDefs::mac());
    }

    // The failing names fix how strict the match is: case counts, blanks are not trimmed, and a
    // prefix such as "wi" is not completed to "winui". An empty name is unknown too and does not
    // fall back to the default skin.
    void byName_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("known");
        QTest::newRow("mac") << "mac" << true;
        QTest::newRow("winui") << "winui" << true;
        QTest::newRow("capital") << "Mac" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("trailing blank") << "winui " << false;
        QTest::newRow("prefix") << "wi" << false;
    }
    void byName() {
        QFETCH(QString, name);
        QFETCH(bool, known);
        const SkinDefs::Definition* def = SkinDefs::byName(name);
        // An unknown name must give a null pointer, so callers have to test the result before
        // using it.
        QCOMPARE(def != nullptr, known);
        if (def) QCOMPARE(def->name, name);
    }

    void namesAndDefault() {
        // The list comparison covers order as well as content, so "mac" has to come first.
        QCOMPARE(SkinDefs::names(), QStringList({"mac", "winui"}));
        QCOMPARE(SkinDefs::platformDefault(), QStringLiteral("mac"));
    }

    void identity() {
        const SkinDefs::Definition& mac = SkinDefs::mac();
        QCOMPARE(mac.title, QStringLiteral("macOS"));
        QCOMPARE(mac.family, SkinDefs::Mac);
        QCOMPARE(mac.controlsStyle, QStringLiteral("macOS"));
        QCOMPARE(mac.material, SkinDefs::Vibrancy);
        // followsScheme goes with the colour tables: mac is false and has no light colours, while
        // winui is true and has 50 of them, as the counts rows show.
        QVERIFY(!mac.followsScheme);
        QVERIFY(mac.iconFonts.isEmpty());
        const SkinDefs::Definition& winui = SkinDefs::winui();
        QCOMPARE(winui.title, QStringLiteral("Windows 11"));
        QCOMPARE(winui.family, SkinDefs::WinUI);
        QCOMPARE(winui.controlsStyle, QStringLiteral("FluentWinUI3"));
        QCOMPARE(winui.material, SkinDefs::Acrylic);
        QVERIFY(winui.followsScheme);
        // iconFontsStayAbsent() loops over this list and would pass without checking a thing if it
        // were empty, so this comparison also keeps that test meaningful.
        QCOMPARE(winui.iconFonts, QStringList({"Segoe Fluent Icons", "Segoe MDL2 Assets"}));
    }

    void counts_data() {
        QTest::addColumn<QString>("skin");
        // All seven sizes travel in one column, so a single comparison covers them and a failure
        // names the first differing index; index 3, for example, is the type roles.
        QTest::addColumn<QList<int>>("expected");  // dark, light, metrics, type, motion, glyphs, words
        // The two rows differ by what vocabulary() spells out: 50 light colours are the 51 dark
        // ones less bannerScrim, 137 metrics are the 136 of mac plus bannerGlow, and 27 glyphs are
        // the 10 of mac plus 17 found in winui alone. Adding a token means changing these numbers
        // too.
        QTest::newRow("mac") << "mac" << QList<int>{51, 0, 136, 10, 2, 10, 9};
        QTest::newRow("winui") << "winui" << QList<int>{51, 50, 137, 10, 2, 27, 9};
    }
    void counts() {
        QFETCH(QString, skin);
        QFETCH(QList<int>, expected);
        const SkinDefs::Definition& d = defNamed(skin);
        // The casts are needed because size() returns a wider type than int, and a braced list
        // does not allow narrowing.
        const QList<int> actual{int(d.colorsDark.size()), int(d.colorsLight.size()), int(d.metrics.size()),
                                int(d.type.size()),       int(d.motion.size()),      int(d.glyphs.size()),
                                int(d.words.size())};
        QCOMPARE(actual, expected);
    }

    // Both skins answer one vocabulary: the same colour names (the winui
    // light scheme without bannerScrim), the same metrics (winui adds
    // bannerGlow), roles, durations and words; the mac glyphs are a subset.
    void vocabulary() {
        const SkinDefs::Definition& mac = SkinDefs::mac();
        const SkinDefs::Definition& winui = SkinDefs::winui();
        // QMap::keys() returns the keys in ascending order, so comparing two lists compares the
        // two sets of names whatever order the entries were inserted in.
        QCOMPARE(mac.colorsDark.keys(), winui.colorsDark.keys());
        QStringList light = winui.colorsLight.keys();
        // The missing name is added and the list sorted again to restore key order before the
        // comparison. Keys are unique, so if the light scheme gained bannerScrim the list would
        // hold it twice and no longer match the dark one.
        light.append(QStringLiteral("bannerScrim"));
        light.sort();
        QCOMPARE(light, winui.colorsDark.keys());
        QVERIFY(!winui.colorsLight.contains(QStringLiteral("bannerScrim")));
        QStringList macMetrics = mac.metrics.keys();
        // Same method as for the light colours: if mac gained bannerGlow of its own, the name
        // would appear twice here and the comparison would fail.
        macMetrics.append(QStringLiteral("bannerGlow"));
        macMetrics.sort();
        QCOMPARE(macMetrics, winui.metrics.keys());
        QCOMPARE(mac.type.keys(), winui.type.keys());
        QCOMPARE(mac.motion.keys(), winui.motion.keys());
        QCOMPARE(mac.words.keys(), winui.words.keys());
        // Only one direction is checked here, mac names within winui; the list below covers the 17
        // names that must stay out of mac. The name is passed as the message because the loop
        // would not otherwise show which one failed.
        for (const QString& name : mac.glyphs.keys())
            QVERIFY2(winui.glyphs.contains(name), qPrintable(name));
        for (const char* winuiOnly :
             {"network", "cursor", "color", "input", "mouse", "scrollDown", "scrollAcross", "clipboard",
              "startup", "warning", "diagnostic", "speed", "chevron", "captionClose", "captionMin",
              "captionMax", "captionRestore"})
            QVERIFY2(!mac.glyphs.contains(QLatin1String(winuiOnly)), winuiOnly);
    }

    void colours_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<bool>("dark");
        QTest::addColumn<QString>("token");
        QTest::addColumn<QColor>("expected");
        // Alpha 0 makes this a valid, fully transparent colour. It differs from a
        // default-constructed QColor, which is invalid and whose channels read as opaque black.
        const QColor transparent(0, 0, 0, 0);
        QTest::newRow("mac surface") << "mac" << true << "surface" << QColor(0x1E, 0x1E, 0x20);
        QTest::newRow("mac tint") << "mac" << true << "tint" << transparent;
        QTest::newRow("mac bannerScrim")
            << "mac" << true << "bannerScrim" << QColor::fromRgbF(0, 0, 0, 0.44f);
        QTest::newRow("mac text") << "mac" << true << "text" << QColor::fromRgbF(1, 1, 1, 0.87f);
        QTest::newRow("mac statusIdle") << "mac" << true << "statusIdle" << QColor::fromRgbF(1, 1, 1, 0.261f);
        QTest::newRow("mac accent") << "mac" << true << "accent" << QColor(0x00, 0x7A, 0xFF);
        QTest::newRow("mac stroke") << "mac" << true << "accentBorderStrong" << transparent;
        QTest::newRow("mac knobPressed") << "mac" << true << "knobPressed" << QColor(0xF0, 0xF0, 0xF0);
        QTest::newRow("mac closePressed") << "mac" << true << "closePressed" << transparent;
        QTest::newRow("winui dark surface") << "winui" << true << "surface" << QColor(0x20, 0x20, 0x20);
        QTest::newRow("winui light surface") << "winui" << false << "surface" << QColor(0xF3, 0xF3, 0xF3);
        // The same grey as the dark surface, but at alpha 0xF2, which is 242 of 255 or about 95
        // percent opaque.
        QTest::newRow("winui dark tint") << "winui" << true << "tint" << QColor(0x20, 0x20, 0x20, 0xF2);
        // bannerScrim has no light row because the winui light map lacks the token, and such a row
        // would fail the contains() check in colours().
        QTest::newRow("winui dark bannerScrim") << "winui" << true << "bannerScrim" << transparent;
        QTest::newRow("winui light layerAlt") << "winui" << false << "layerAlt" << QColor(255, 255, 255);
        QTest::newRow("winui dark accent") << "winui" << true << "accent" << QColor(0x60, 0xCD, 0xFF);
        QTest::newRow("winui light accent") << "winui" << false << "accent" << QColor(0x00, 0x5F, 0xB8);
        QTest::newRow("winui dark accentBorder")
            << "winui" << true << "accentBorder" << QColor(255, 255, 255, 0x14);
        QTest::newRow("winui light accentBorder")
            << "winui" << false << "accentBorder" << QColor(255, 255, 255, 0x14);
        QTest::newRow("winui light text") << "winui" << false << "text" << QColor(0, 0, 0, 0xE4);
        QTest::newRow("winui dark closePressed")
            << "winui" << true << "closePressed" << QColor(0xC4, 0x2B, 0x1C, 0xE6);
        QTest::newRow("winui light closePressed")
            << "winui" << false << "closePressed" << QColor(0xC4, 0x2B, 0x1C, 0xE6);
        QTest::newRow("winui light mistGlow") << "winui" << false << "mistGlow" << transparent;
    }
    void colours() {
        QFETCH(QString, skin);
        QFETCH(bool, dark);
        QFETCH(QString, token);
        QFETCH(QColor, expected);
        const SkinDefs::Definition& d = defNamed(skin);
        // The mac rows all pass dark as true, since the mac light map is empty and no token could
        // be found in it.
        const QMap<QString, QColor>& map = dark ? d.colorsDark : d.colorsLight;
        QVERIFY(map.contains(token));
        // rgba64() compares 16 bits per channel, which keeps fractional alphas exact. For 0.44 the
        // stored alpha is 28835, whereas the nearest 8-bit alpha, 112, widens to 28784, so a
        // definition rounded to 8 bits would fail.
        QCOMPARE(map.value(token).rgba64(), expected.rgba64());
    }

    void numbers_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<QString>("token");
        QTest::addColumn<int>("expected");
        QTest::newRow("mac grid") << "mac"
                                  << "grid" << 0;
        QTest::newRow("mac popupWidth") << "mac"
                                        << "popupWidth" << 298;
        QTest::newRow("mac surfaceRadius") << "mac"
                                           << "surfaceRadius" << 6;
        // Metrics are signed: the two nudges and the slider margin are negative on mac, so code
        // reading them must not treat them as unsigned or clamp them at zero.
        QTest::newRow("mac switchNudgeLeft") << "mac"
                                             << "switchNudgeLeft" << -8;
        QTest::newRow("mac switchNudgeRight") << "mac"
                                              << "switchNudgeRight" << -9;
        QTest::newRow("mac sliderTopMargin") << "mac"
                                             << "sliderTopMargin" << -5;
        QTest::newRow("mac sheetWidth") << "mac"
                                        << "sheetWidth" << 710;
        QTest::newRow("mac lineBody") << "mac"
                                      << "lineBody" << 0;
        QTest::newRow("winui grid") << "winui"
                                    << "grid" << 4;
        QTest::newRow("winui popupWidth") << "winui"
                                          << "popupWidth" << 360;
        QTest::newRow("winui bannerGlow") << "winui"
                                          << "bannerGlow" << 32;
        QTest::newRow("winui choiceColumns") << "winui"
                                             << "choiceColumns" << 3;
        QTest::newRow("winui lineTitle") << "winui"
                                         << "lineTitle" << 36;
        QTest::newRow("winui lineSmall") << "winui"
                                         << "lineSmall" << 16;
        // The system does not draw these windows' frames here, so the seven
        // frame metrics take their drawn values.
        QTest::newRow("winui surfaceRadius") << "winui"
                                             << "surfaceRadius" << 8;
        QTest::newRow("winui surfaceBorderWidth") << "winui"
                                                  << "surfaceBorderWidth" << 1;
        QTest::newRow("winui captionHeight") << "winui"
                                             << "captionHeight" << 32;
        QTest::newRow("winui captionButton") << "winui"
                                             << "captionButton" << 46;
        QTest::newRow("winui captionGlyph") << "winui"
                                            << "captionGlyph" << 10;
        QTest::newRow("winui captionIcon") << "winui"
                                           << "captionIcon" << 16;
        QTest::newRow("winui captionPad") << "winui"
                                          << "captionPad" << 16;
    }
    void numbers() {
        QFETCH(QString, skin);
        QFETCH(QString, token);
        QFETCH(int, expected);
        const SkinDefs::Definition& d = defNamed(skin);
        // Needed because value() returns 0 for a missing key. Without it the rows that expect 0,
        // mac grid and mac lineBody, would pass even if the token were gone.
        QVERIFY(d.metrics.contains(token));
        QCOMPARE(d.metrics.value(token), expected);
    }

    void motionAndWords() {
        // No contains() check is needed in this slot: a missing key would give 0 or an empty
        // string, and neither is expected here.
        QCOMPARE(SkinDefs::mac().motion.value(QStringLiteral("duration")), 150);
        QCOMPARE(SkinDefs::mac().motion.value(QStringLiteral("durationFast")), 100);
        QCOMPARE(SkinDefs::winui().motion.value(QStringLiteral("duration")), 167);
        QCOMPARE(SkinDefs::winui().motion.value(QStringLiteral("durationFast")), 83);
        QCOMPARE(SkinDefs::mac().words.value(QStringLiteral("thisComputer")), QStringLiteral("This Mac"));
        QCOMPARE(SkinDefs::mac().words.value(QStringLiteral("separateDisplay")),
                 QStringLiteral("Use As Separate Display"));
        // The wording is compared with its case, and the skins differ in it: "This Mac" starts
        // with a capital, "this PC" does not. Text that puts this word at the start of a sentence
        // has to allow for that.
        QCOMPARE(SkinDefs::winui().words.value(QStringLiteral("thisComputer")), QStringLiteral("this PC"));
        QCOMPARE(SkinDefs::winui().words.value(QStringLiteral("settingsApp")),
                 QStringLiteral("Windows Settings"));
    }

    void glyphs() {
        const QMap<QString, QString>& mac = SkinDefs::mac().glyphs;
        QCOMPARE(mac.value(QStringLiteral("settings")), QStringLiteral("qrc:/ic_gear.png"));
        QCOMPARE(mac.value(QStringLiteral("microphone")), QStringLiteral("qrc:/ic_microphone.svg"));
        QCOMPARE(mac.value(QStringLiteral("fit")), mac.value(QStringLiteral("display")));
        const QMap<QString, QString>& winui = SkinDefs::winui().glyphs;
        // Most winui glyphs are a single character code to be drawn with an icon font, while mac
        // values such as the gear are image URLs. Code that shows a glyph has to tell the two
        // forms apart.
        QCOMPARE(winui.value(QStringLiteral("settings")), QString(QChar(0xE713)));
        QCOMPARE(winui.value(QStringLiteral("clipboard")), QString(QChar(0xF0E3)));
        QCOMPARE(winui.value(QStringLiteral("exit")), winui.value(QStringLiteral("startup")));
        QCOMPARE(winui.value(QStringLiteral("display")), winui.value(QStringLiteral("extend")));
        // An image URL among the winui character codes, so the form of a glyph cannot be deduced
        // from the skin alone.
        QCOMPARE(winui.value(QStringLiteral("close")), QStringLiteral("qrc:/ic_dismiss.svg"));
        // Counts distinct character codes, leaving out longer values such as URLs. Of 27 glyphs,
        // close is a URL, and exit/startup and display/extend each share one code, so 27 - 1 - 2 =
        // 24. Any further shared code or image would lower the count.
        std::set<uint> codes;
        for (const QString& value : winui)
            if (value.size() == 1) codes.insert(value.at(0).unicode());
        QCOMPARE(int(codes.size()), 24);
    }

    void typeRoles_data() {
        QTest::addColumn<QString>("skin");
        QTest::addColumn<QString>("role");
        // An empty family list means the role sets no family, and a spacing of 0.0 means it sets
        // no letter spacing; typeRoles() checks both as "not set". Values must match the column
        // types exactly, so write 0.0 and not 0 for the double column.
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<int>("pixelSize");
        QTest::addColumn<int>("weight");
        QTest::addColumn<double>("spacing");
        const QStringList display{"Segoe UI Variable Display", "Segoe UI"};
        QTest::newRow("mac title") << "mac"
                                   << "title" << QStringList() << 24 << 700 << 0.0;
        QTest::newRow("mac h1") << "mac"
                                << "h1" << QStringList{"Baskerville"} << 27 << 400 << -1.96;
        QTest::newRow("mac bannerTitle") << "mac"
                                         << "bannerTitle" << QStringList{"Baskerville"} << 19 << 400 << -0.4;
        QTest::newRow("mac bannerAction") << "mac"
                                          << "bannerAction" << QStringList{"Baskerville"} << 14 << 400 << 0.0;
        QTest::newRow("mac h2") << "mac"
                                << "h2" << QStringList() << 13 << 600 << 0.0;
        QTest::newRow("mac h3") << "mac"
                                << "h3" << QStringList() << 12 << 600 << 0.12;
        QTest::newRow("mac h4") << "mac"
                                << "h4" << QStringList() << 11 << 500 << 0.138;
        QTest::newRow("mac small") << "mac"
                                   << "small" << QStringList() << 10 << 500 << -0.12;
        QTest::newRow("mac body") << "mac"
                                  << "body" << QStringList() << 13 << 500 << -0.097;
        QTest::newRow("winui title") << "winui"
                                     << "title" << display << 28 << 600 << 0.0;
        QTest::newRow("winui bannerTitle") << "winui"
                                           << "bannerTitle" << display << 16 << 400 << 0.0;
        QTest::newRow("winui h4") << "winui"
                                  << "h4" << QStringList{"Segoe UI Variable Text", "Segoe UI"} << 14 << 400
                                  << 0.0;
        QTest::newRow("winui caption")
            << "winui"
            << "caption" << QStringList{"Segoe UI Variable Small", "Segoe UI"} << 12 << 400 << 0.0;
    }
    void typeRoles() {
        QFETCH(QString, skin);
        QFETCH(QString, role);
        QFETCH(QStringList, families);
        QFETCH(int, pixelSize);
        QFETCH(int, weight);
        QFETCH(double, spacing);
        const QFont font = defNamed(skin).type.value(role);
        if (families.isEmpty()) {
            // family() cannot show this, because a font without a family of its own still reports
            // the default one. The resolve mask records which attributes were set explicitly, so
            // both family bits must be clear.
            QVERIFY(!(font.resolveMask() & (QFont::FamilyResolved | QFont::FamiliesResolved)));
        } else {
            // The order matters, since QFont tries the families from first to last: "Segoe UI" is
            // the fallback after the Variable face.
            QCOMPARE(font.families(), families);
            QCOMPARE(font.family(), families.first());
        }
        // pixelSize() is -1 for a font sized in points, so this also checks that the role was
        // sized in pixels.
        QCOMPARE(font.pixelSize(), pixelSize);
        QCOMPARE(int(font.weight()), weight);
        // The exact comparison is fine because the value comes unchanged from the literal in the
        // row. Such a role must leave the spacing bit clear, not set a spacing of zero.
        if (spacing == 0.0) {
            QCOMPARE(font.letterSpacingType(), QFont().letterSpacingType());
            QVERIFY(!(font.resolveMask() & QFont::LetterSpacingResolved));
        } else {
            // The spacing is in pixels and not a percentage. The comparison below allows for less
            // than one step of rounding: -1.96 is -125.44 steps, is kept as -125 and reads back as
            // -1.953125, about 0.007 off.
            QCOMPARE(font.letterSpacingType(), QFont::AbsoluteSpacing);
            // QFont keeps spacing in 1/64 pixel steps.
            QVERIFY2(qAbs(font.letterSpacing() - spacing) < 1.0 / 64,
                     qPrintable(QString::number(font.letterSpacing())));
        }
    }

    // A role without a family draws in the application's default font (an
    // explicitly empty family would have the font database pick any face).
    void familylessRoleTakesTheDefaultFont() {
        const QFont title = SkinDefs::mac().type.value(QStringLiteral("title"));
        // QFontInfo reports the face actually chosen, not the one requested, so this compares what
        // both fonts are drawn with.
        QCOMPARE(QFontInfo(title).family(), QFontInfo(QGuiApplication::font()).family());
    }

    // The expected names are the replacement faces, so these rows need DejaVu Serif, Sans and Sans
    // Mono to be installed. The two monospaced families, Menlo and Cascadia Mono, must keep a
    // monospaced face.
    void fontconfigFamilies_data() {
        QTest::addColumn<QString>("family");
        QTest::addColumn<QString>("drawnWith");
        QTest::newRow("Baskerville") << "Baskerville"
                                     << "DejaVu Serif";
        QTest::newRow("Optima") << "Optima"
                                << "DejaVu Sans";
        QTest::newRow("Menlo") << "Menlo"
                               << "DejaVu Sans Mono";
        QTest::newRow("Cascadia Mono") << "Cascadia Mono"
                                       << "DejaVu Sans Mono";
        QTest::newRow("Segoe UI") << "Segoe UI"
                                  << "DejaVu Sans";
        QTest::newRow("Segoe UI Variable Display") << "Segoe UI Variable Display"
                                                   << "DejaVu Sans";
        QTest::newRow("Segoe UI Variable Small") << "Segoe UI Variable Small"
                                                 << "DejaVu Sans";
    }
    void fontconfigFamilies() {
        QFETCH(QString, family);
        QFETCH(QString, drawnWith);
        // Checked first so that a run with the wrong environment fails with a clear message and
        // not with a puzzling family mismatch. An unset variable reads as an empty string and
        // fails here too.
        QVERIFY2(qEnvironmentVariable("FONTCONFIG_FILE").endsWith(QLatin1String("/tray/skins/fonts.conf")),
                 "the test runs with the tree's fontconfig file");
        QFont font(family);
        font.setPixelSize(14);
        // QFont::family() would only repeat the requested name; QRawFont stands for the physical
        // font that was matched, so its family name shows whether the mapping took effect.
        QCOMPARE(QRawFont::fromFont(font).familyName(), drawnWith);
    }

    // The icon fonts stay absent: asked for by name without merging, the
    // system hands over some other face.
    void iconFontsStayAbsent() {
        for (const QString& family : SkinDefs::winui().iconFonts) {
            QFont font(family);
            font.setStyleStrategy(QFont::NoFontMerging);
            // Passes when the matched face has another name, and so fails on a machine where an
            // icon font is installed. Case is ignored so that a face reported in different
            // capitals still counts as the icon font.
            QVERIFY2(QRawFont::fromFont(font).familyName().compare(family, Qt::CaseInsensitive) != 0,
                     qPrintable(family));
        }
    }
};

// The class has Q_OBJECT inside a .cpp file, so the moc output must be included below, after the
// full class definition; without it the meta-object code that Qt Test uses to find the slots would
// be missing.
TRAY_TEST_MAIN(SkinDefsTest)
#include "SkinDefsTest.moc"
