// The glyph image provider: the --icons= option, the font-or-outline
// decision, the URLs, the log line, and the pixels of outlines and pictures
// at every size rule. The test's own resources add an outline for "A" (a
// character DejaVu Sans draws), one drawn with arcs, and pictures with a 1x
// file (left half opaque), a 2x file (top half opaque) or only a 2x file.
#include "tests/tray/TrayLogCapture.h"
#include "tests/tray/TrayTestEnv.h"
#include "tray/skins/Glyphs.h"
#include "tray/skins/art/GuideArt.h"
#include "tray/skins/art/SetupArt.h"

#include <QDirIterator>
#include <QPainter>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QSvgRenderer>
#include <QThread>

#include <atomic>
#include <vector>

namespace {

// Rows that expect an outline in auto mode, and the "font=none of" lines of describe(), hold only
// where neither of these families is installed.
const QStringList KWinuiFonts = {QStringLiteral("Segoe Fluent Icons"), QStringLiteral("Segoe MDL2 Assets")};
// The opposite case: this family has to be installed and draw "A", or the rows that expect text
// would get the outline of 0041 instead.
const QStringList KDejaVu = {QStringLiteral("DejaVu Sans")};
// These are 24 codes, and that number is written out again in the lines describe() expects and in
// the file count of artIsTheGeneratorsOutput(). A new code changes those too and needs an outline
// under its hex name.
const QList<uint> KWinuiCodes = {0xE706, 0xE713, 0xE720, 0xE765, 0xE76C, 0xE790, 0xE7BA, 0xE7E8,
                                 0xE7F4, 0xE839, 0xE8AB, 0xE8B0, 0xE8BB, 0xE8C8, 0xE8CB, 0xE921,
                                 0xE922, 0xE923, 0xE962, 0xE9A6, 0xE9CA, 0xE9D9, 0xEC4A, 0xF0E3};

QImage request(const QString& id, const QSize& asked, QSize* reported = nullptr) {
    Glyphs::Provider provider;
    // A size no provider would report, so that missing() can tell an untouched size from one that
    // was written.
    QSize size(-7, -7);
    QImage image = provider.requestImage(id, &size, asked);
    if (reported) *reported = size;
    return image;
}

// The colour every drawn pixel carries (un-premultiplied, from pixels at
// least half covered), the highest alpha, and the share of the left and top
// halves among the covered pixels.
struct Ink {
    // qRgb() makes every entry opaque, so tests compare with plain qRgb() values whatever alpha
    // the tint had.
    QSet<QRgb> colours;
    int maxAlpha = 0;
    int covered = 0, left = 0, top = 0;
};

Ink inkOf(const QImage& premultiplied) {
    // Straight alpha gives back the colour that was laid on: a fully covered pixel of the tint
    // 80ff0000 is stored as (128, 0, 0) with alpha 128 and is read here as red 255.
    const QImage image = premultiplied.convertToFormat(QImage::Format_ARGB32);
    Ink ink;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            ink.maxAlpha = std::max(ink.maxAlpha, qAlpha(p));
            // The highest alpha is taken before this cut, so it covers faint pixels too. A tint of
            // alpha 0x80 is exactly 128 and just passes where the shape covers the whole pixel;
            // with a weaker tint nothing would count as covered.
            if (qAlpha(p) < 128) continue;
            ink.colours.insert(qRgb(qRed(p), qGreen(p), qBlue(p)));
            ++ink.covered;
            // The comparison adds 0 or 1. At width 16 the left half is columns 0 to 7; at an odd
            // width the middle column falls to the right half.
            ink.left += x < image.width() / 2;
            ink.top += y < image.height() / 2;
        }
    return ink;
}

// The reference drawing of an outline: Qt's SVG renderer over the whole
// image, then the colour laid on with source-in.
QImage referenceOutline(const QString& path, int side, const QColor& colour) {
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The target is the whole square, so the file's view box is scaled to the side asked for with
    // no margin.
    renderer.render(&painter, QRectF(image.rect()));
    // Source-in keeps the alpha already drawn and replaces only the colour. With the default mode
    // the fill below would cover the whole square and the shape would be lost.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), colour);
    return image;
}

// Looks at alpha alone, which is enough when both images carry one and the same tint. The bounds
// come from the first image, so the second must be at least as large.
int maxAlphaDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            worst = std::max(worst, std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y))));
    return worst;
}

}  // namespace

// Each test function runs once for every row its _data function adds. Options set through
// Glyphs::apply() act on the whole process, not on one provider, which is why init() comes between
// rows. The log is shared by all rows as well, so tests compare counts from before and after a
// call instead of absolute ones.
class GlyphsTest : public QObject {
    Q_OBJECT

    QString mLog;

    // Log lines of the tag "glyph" at that level whose text is exactly `text`.
    int logCount(char level, const QString& text) const {
        // Escaping matters for texts such as "no traced outline for U+E000", where a bare plus
        // would mean a repeated U and never match. Both arguments go in with one arg() call, so a
        // percent sign in the text is not taken for a placeholder. The anchors work on each line,
        // which keeps "no picture called " from matching a line that goes on with a name.
        const QRegularExpression line(QStringLiteral("^\\[[ 0-9.]+\\] %1 glyph +%2$")
                                          .arg(QString(QLatin1Char(level)), QRegularExpression::escape(text)),
                                      QRegularExpression::MultilineOption);
        int n = 0;
        for (auto it = line.globalMatch(TrayTest::logText(mLog)); it.hasNext(); it.next())
            ++n;
        return n;
    }

private slots:
    // Runs once before all other tests, since logCount() needs the log that is opened here.
    void initTestCase() { mLog = TrayTest::startLog(TrayTest::root().path()); }
    // Qt Test calls this before every row, not just once for each function, so a reset lies
    // between the option one row applied and the start of the next.
    void init() { Glyphs::reset(); }

    void apply_data() {
        QTest::addColumn<QString>("value");
        // Glyphs::mode() as a number: 0 is auto, 1 is font and 2 is traced. A family name or list
        // leaves the mode at 0 and shows up in the forced families instead.
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("forced");
        QTest::addColumn<QString>("logged");
        QTest::newRow("empty") << "" << 0 << QStringList() << "";
        QTest::newRow("auto") << "auto" << 0 << QStringList() << "";
        QTest::newRow("font") << "font" << 1 << QStringList() << "forced to the font by --icons";
        QTest::newRow("traced") << "traced" << 2 << QStringList() << "forced to traced outlines by --icons";
        // The words are matched with their case, so the capital letter alone turns a mode into a
        // family name.
        QTest::newRow("Traced is a family")
            << "Traced" << 0 << QStringList{"Traced"} << "pretending the only icon font here is Traced";
        // Split at the commas this gives four parts, two of them empty; the two that remain lose
        // their outer spaces.
        QTest::newRow("list trimmed, empty parts dropped")
            << " Alpha Icons ,, Beta ," << 0 << QStringList{"Alpha Icons", "Beta"}
            << "pretending the only icon font here is Alpha Icons, Beta";
    }
    void apply() {
        QFETCH(QString, value);
        QFETCH(int, mode);
        QFETCH(QStringList, forced);
        QFETCH(QString, logged);
        // An earlier line with the same text may already be in the log, so the check is for one
        // more than before. Rows with an empty text make no claim about the log.
        const int before = logged.isEmpty() ? 0 : logCount('I', logged);
        Glyphs::apply(value);
        QCOMPARE(int(Glyphs::mode()), mode);
        QCOMPARE(Glyphs::forcedFamilies(), forced);
        if (!logged.isEmpty()) QCOMPARE(logCount('I', logged), before + 1);
    }

    void usage() {
        // Pins the spacing as well as the words, because the continuation lines have to stand
        // under the description in the printed help.
        QCOMPARE(
            Glyphs::usage(),
            QStringLiteral("  --icons=WHICH      auto (default), font, traced, or a font family: draw\n"
                           "                     icons as characters in the system icon font, as the\n"
                           "                     outlines traced from it, or as the named family would\n"));
    }

    void sourceFor_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QColor>("colour");
        // An empty URL means that there is no outline to show: either the character is drawn as
        // text or the skin uses pictures.
        QTest::addColumn<QString>("url");
        const QColor white(Qt::white);
        // The URL carries the code as hexOf() writes it and then the colour with alpha first, the
        // two sections that outline() below feeds to the provider.
        QTest::newRow("icon font absent: outline")
            << "auto" << KWinuiFonts << 0xE713u << white << "image://glyph/E713/ffffffff";
        QTest::newRow("traced") << "traced" << KWinuiFonts << 0xE713u << white
                                << "image://glyph/E713/ffffffff";
        // Font mode does not force text: when none of the families is present the outline is still
        // used.
        QTest::newRow("font mode decides as auto")
            << "font" << KWinuiFonts << 0xE713u << white << "image://glyph/E713/ffffffff";
        // Without icon families there is no character to replace, so even traced mode, with an
        // outline at hand, answers with nothing.
        QTest::newRow("skin of pictures") << "traced" << QStringList() << 0xE713u << white << "";
        QTest::newRow("font draws it: text") << "auto" << KDejaVu << 0x41u << white << "";
        QTest::newRow("traced although the font draws it")
            << "traced" << KDejaVu << 0x41u << white << "image://glyph/0041/ffffffff";
        QTest::newRow("forced family replaces the skin's")
            << "DejaVu Sans" << KWinuiFonts << 0x41u << white << "";
        // Forcing a family that does not exist hides the installed DejaVu Sans too, which lets a
        // machine with the font show what one without it would draw.
        QTest::newRow("forced family missing")
            << "Nowhere Icons" << KDejaVu << 0x41u << white << "image://glyph/0041/ffffffff";
        // Neither a font nor an outline covers E000, so it stays text.
        QTest::newRow("no outline: text") << "auto" << KWinuiFonts << 0xE000u << white << "";
        // Red AB, green 0, blue CD and alpha 80 become 80ab00cd: alpha moves to the front and the
        // zero keeps both its digits.
        QTest::newRow("colour with alpha, lower case")
            << "traced" << KWinuiFonts << 0xE8BBu << QColor(0xAB, 0, 0xCD, 0x80)
            << "image://glyph/E8BB/80ab00cd";
    }
    void sourceFor() {
        QFETCH(QString, option);
        QFETCH(QStringList, families);
        QFETCH(uint, code);
        QFETCH(QColor, colour);
        QFETCH(QString, url);
        Glyphs::apply(option);
        QCOMPARE(Glyphs::sourceFor(families, code, colour), url);
        QCOMPARE(Glyphs::sourceFor(families, code, colour), url);  // the cached answer
    }

    // At least four digits, padded with zeros and in upper case, with more digits only above FFFF.
    // Outline files are looked up under this very spelling, as the lower-case row of
    // missing_data() shows.
    void hexOf() {
        QCOMPARE(Glyphs::hexOf(0x41), QStringLiteral("0041"));
        QCOMPARE(Glyphs::hexOf(0xe713), QStringLiteral("E713"));
        QCOMPARE(Glyphs::hexOf(0x1f600), QStringLiteral("1F600"));
    }

    // Every character token of the winui skin has an outline, so traced
    // mode never leaves one as text.
    void everyWinuiCodeIsTraced() {
        // In auto mode an installed icon font would rightly give an empty URL; traced mode makes
        // the answer depend on the outlines alone.
        Glyphs::apply(QStringLiteral("traced"));
        for (uint code : KWinuiCodes)
            QVERIFY2(!Glyphs::sourceFor(KWinuiFonts, code, Qt::black).isEmpty(),
                     qPrintable(Glyphs::hexOf(code)));
    }

    void describe_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QStringList>("families");
        QTest::addColumn<QList<uint>>("codes");
        QTest::addColumn<QString>("line");
        QTest::newRow("pictures") << "traced" << QStringList() << KWinuiCodes << "pictures";
        QTest::newRow("winui without its fonts")
            << "auto" << KWinuiFonts << KWinuiCodes
            << "mode=auto font=none of Segoe Fluent Icons/Segoe MDL2 Assets codepoints=24 unavailable=24 "
               "traced=24 tofu=0";
        // Forced names take the place of the skin's own in the line, while the mode still reads
        // auto.
        QTest::newRow("forced families missing")
            << "Gone One, Gone Two" << KWinuiFonts << KWinuiCodes
            << "mode=auto font=none of Gone One/Gone Two codepoints=24 unavailable=24 traced=24 tofu=0";
        // DejaVu Sans draws 41 but neither of the others, so two are unavailable. E713 has an
        // outline and counts as traced; E000 has none and is the one tofu.
        QTest::newRow("a present font, a gap with an outline, a gap without")
            << "DejaVu Sans" << KWinuiFonts << QList<uint>{0x41, 0xE713, 0xE000}
            << "mode=auto font=DejaVu Sans codepoints=3 unavailable=2 traced=1 tofu=1";
        // The first family that is present is named, so "Gone" is passed over. The character
        // counts as traced although the font has it, because traced mode prefers the outline.
        QTest::newRow("traced over a present font")
            << "traced" << QStringList{"Gone", "DejaVu Sans"} << QList<uint>{0x41}
            << "mode=traced font=DejaVu Sans codepoints=1 unavailable=0 traced=1 tofu=0";
        QTest::newRow("font mode")
            << "font" << KWinuiFonts << QList<uint>{}
            << "mode=font font=none of Segoe Fluent Icons/Segoe MDL2 Assets codepoints=0 "
               "unavailable=0 traced=0 tofu=0";
    }
    void describe() {
        QFETCH(QString, option);
        QFETCH(QStringList, families);
        QFETCH(QList<uint>, codes);
        QFETCH(QString, line);
        Glyphs::apply(option);
        QCOMPARE(Glyphs::describe(families, codes), line);
    }

    void tintedSource_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("pixels");
        QTest::addColumn<QString>("url");
        QTest::newRow("no size") << "ic_gear" << 0 << "image://glyph/picture/ic_gear/ff102030";
        QTest::newRow("square") << "ic_gear" << 24 << "image://glyph/picture/ic_gear/ff102030/24";
        // Only a count above zero becomes a last section; zero and negative counts leave the URL
        // without one, and the size then comes from the request.
        QTest::newRow("negative count") << "ic_gear" << -3 << "image://glyph/picture/ic_gear/ff102030";
        // An empty name gives an empty URL rather than one that the provider would have to refuse
        // with a warning.
        QTest::newRow("no name") << "" << 24 << "";
    }
    void tintedSource() {
        QFETCH(QString, name);
        QFETCH(int, pixels);
        QFETCH(QString, url);
        QCOMPARE(Glyphs::tintedSource(name, QColor(0x10, 0x20, 0x30), pixels), url);
    }

    void outline_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("asked");
        QTest::addColumn<int>("side");
        QTest::addColumn<QRgb>("colour");
        QTest::addColumn<int>("alpha");
        QTest::newRow("16 by 16 white")
            << "E713/ffffffff" << QSize(16, 16) << 16 << qRgb(255, 255, 255) << 255;
        // A default QSize is -1 by -1, so this row covers negative sides and the next one zero
        // sides; both fall back to 32.
        QTest::newRow("no size: 32") << "E713/ffffffff" << QSize() << 32 << qRgb(255, 255, 255) << 255;
        QTest::newRow("zero size: 32") << "E713/ffffffff" << QSize(0, 0) << 32 << qRgb(255, 255, 255) << 255;
        // Outlines are always square. The larger side, 2000, is taken first and then cut to the
        // limit of 512.
        QTest::newRow("2000 by 10: 512")
            << "E713/ffffffff" << QSize(2000, 10) << 512 << qRgb(255, 255, 255) << 255;
        QTest::newRow("larger side wins")
            << "E706/ff0078d4" << QSize(10, 24) << 24 << qRgb(0, 0x78, 0xd4) << 255;
        QTest::newRow("half alpha") << "E7F4/80ff0000" << QSize(24, 24) << 24 << qRgb(255, 0, 0) << 128;
        // A colour that cannot be read does not fail the request: the outline keeps the black it
        // is drawn in.
        QTest::newRow("colour not hex: own black")
            << "E713/white" << QSize(16, 16) << 16 << qRgb(0, 0, 0) << 255;
        // Nine hex digits are a valid number but do not fit in 32 bits, so they count as no colour
        // at all instead of being cut short.
        QTest::newRow("colour over 32 bits: own black")
            << "E713/1ffffffff" << QSize(16, 16) << 16 << qRgb(0, 0, 0) << 255;
        QTest::newRow("no colour section: own black")
            << "E713" << QSize(16, 16) << 16 << qRgb(0, 0, 0) << 255;
        QTest::newRow("drawn with arcs") << "0042/ff00ff00" << QSize(24, 24) << 24 << qRgb(0, 255, 0) << 255;
    }
    void outline() {
        QFETCH(QString, id);
        QFETCH(QSize, asked);
        QFETCH(int, side);
        QFETCH(QRgb, colour);
        QFETCH(int, alpha);
        QSize reported;
        const QImage image = request(id, asked, &reported);
        QCOMPARE(image.size(), QSize(side, side));
        QCOMPARE(reported, image.size());
        QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
        const Ink ink = inkOf(image);
        // Equality, not a bound: at least one pixel must be covered entirely and carry the tint's
        // alpha unchanged.
        QCOMPARE(ink.maxAlpha, alpha);
        QVERIFY(ink.covered > 0);
        QVERIFY(ink.covered < side * side);  // a shape, not a filled square
        // Un-premultiplying half-covered pixels may be off by one per channel.
        for (QRgb c : ink.colours)
            QVERIFY2(std::abs(qRed(c) - qRed(colour)) <= 2 && std::abs(qGreen(c) - qGreen(colour)) <= 2 &&
                         std::abs(qBlue(c) - qBlue(colour)) <= 2,
                     qPrintable(QString::number(c, 16)));
    }

    // Each of the 24 outlines, and a fixture written with relative, shorthand
    // and implicitly repeated commands and packed numbers, is drawn as Qt's
    // SVG renderer draws its file, at a small, an odd and a large side.
    void outlinesMatchTheSvgRenderer() {
        for (uint code : KWinuiCodes + QList<uint>{0x43}) {
            const QString hex = Glyphs::hexOf(code);
            for (int side : {16, 37, 128}) {
                // Opaque black makes a pixel's alpha equal to its coverage, which is the one thing
                // compared with the reference.
                const QImage drawn = request(hex + QStringLiteral("/ff000000"), QSize(side, side));
                const QImage reference = referenceOutline(
                    QStringLiteral(":/glyph/") + hex + QStringLiteral(".svg"), side, Qt::black);
                // One step of 255 is allowed for rounding between the two ways of drawing.
                QVERIFY2(maxAlphaDifference(drawn, reference) <= 1,
                         qPrintable(QStringLiteral("%1 at %2: %3")
                                        .arg(hex)
                                        .arg(side)
                                        .arg(maxAlphaDifference(drawn, reference))));
            }
        }
    }

    void missing_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("warning");
        QTest::newRow("no outline") << "E000/ffffffff"
                                    << "no traced outline for U+E000";
        // The lookup respects case: the outline is stored as E713, so the same code in lower case
        // is not found.
        QTest::newRow("lower-case hex") << "e713/ffffffff"
                                        << "no traced outline for U+e713";
        QTest::newRow("empty id") << ""
                                  << "no traced outline for U+";
        QTest::newRow("no picture") << "picture/ic_nothing/ffffffff"
                                    << "no picture called ic_nothing";
        // The empty section between the slashes still counts as the name, so the colour does not
        // slip into its place.
        QTest::newRow("picture without a name") << "picture//ffffffff/24"
                                                << "no picture called ";
    }
    void missing() {
        QFETCH(QString, id);
        QFETCH(QString, warning);
        const int before = logCount('W', warning);
        QSize reported;
        // A failed request gives a null image, leaves the caller's size alone and logs one
        // warning, which the three checks here cover in turn.
        QVERIFY(request(id, QSize(16, 16), &reported).isNull());
        QCOMPARE(reported, QSize(-7, -7));  // not set
        QCOMPARE(logCount('W', warning), before + 1);
    }

    void picture_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QSize>("asked");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<QRgb>("colour");
        // Tells which file was used: in the fixtures the 1x file is filled on the left and the 2x
        // file at the top, so the ink's position gives the choice away even after scaling.
        QTest::addColumn<QString>("half");  // "left", "top" or "" (shape)
        const QRgb white = qRgb(255, 255, 255), black = qRgb(0, 0, 0), red = qRgb(255, 0, 0);
        QTest::newRow("vector at 20 by 20, black")
            << "picture/ic_dismiss/ff000000" << QSize(20, 20) << QSize(20, 20) << black << "";
        QTest::newRow("vector, no size: its own 24")
            << "picture/ic_dismiss/ffffffff" << QSize() << QSize(24, 24) << white << "";
        // A side of zero or less is taken from the other one, here 48 by 48 for a square picture;
        // the next row does the same with a width of 30 and a height of -1.
        QTest::newRow("vector, only height")
            << "picture/ic_microphone/ffffffff" << QSize(0, 48) << QSize(48, 48) << white << "";
        QTest::newRow("vector, only width")
            << "picture/ic_microphone/ffffffff" << QSize(30, -1) << QSize(30, 30) << white << "";
        QTest::newRow("vector, clamped")
            << "picture/ic_dismiss/ffffffff" << QSize(5000, 3000) << QSize(512, 512) << white << "";
        // The count at the end of the id outranks the requested 100 by 50. As 24 is more than the
        // 16 pixels of the 1x file, the 2x file is scaled down to it.
        QTest::newRow("count 24 whatever is asked")
            << "picture/fix_both/ffffffff/24" << QSize(100, 50) << QSize(24, 24) << white << "top";
        // A last section that is not a number is ignored, and the requested size holds.
        QTest::newRow("count not a number: asked size")
            << "picture/ic_dismiss/ffffffff/big" << QSize(18, 18) << QSize(18, 18) << white << "";
        QTest::newRow("1x at 16 is the 1x file")
            << "picture/fix_both/ffffffff" << QSize(16, 16) << QSize(16, 16) << white << "left";
        QTest::newRow("2x at 32 is the 2x file")
            << "picture/fix_both/ffffffff" << QSize(32, 32) << QSize(32, 32) << white << "top";
        QTest::newRow("no size: the 1x file")
            << "picture/fix_both/ffffffff" << QSize() << QSize(16, 16) << white << "left";
        // With no size asked and no 1x file, the 2x file comes at its own 32 pixels; it is not
        // halved to stand in for the missing one.
        QTest::newRow("no size, only a 2x file")
            << "picture/fix_two/ffffffff" << QSize() << QSize(32, 32) << white << "top";
        QTest::newRow("only height asked: 2x scaled")
            << "picture/fix_both/ffffffff" << QSize(0, 20) << QSize(20, 20) << white << "top";
        QTest::newRow("only width matches the 1x")
            << "picture/fix_both/ffffffff" << QSize(16, 0) << QSize(16, 16) << white << "left";
        QTest::newRow("colour not hex: own red")
            << "picture/fix_both/nothex" << QSize(16, 16) << QSize(16, 16) << red << "left";
        QTest::newRow("mac picture at 26")
            << "picture/ic_gear/ffffffff" << QSize(26, 26) << QSize(26, 26) << white << "";
    }
    void picture() {
        QFETCH(QString, id);
        QFETCH(QSize, asked);
        QFETCH(QSize, size);
        QFETCH(QRgb, colour);
        QFETCH(QString, half);
        QSize reported;
        const QImage image = request(id, asked, &reported);
        QCOMPARE(image.size(), size);
        QCOMPARE(reported, size);
        QCOMPARE(image.format(), QImage::Format_ARGB32_Premultiplied);
        // With a ratio of 2 a 32 pixel image would count as 16 points wide, and the implicit size
        // checked in qmlImage() would be wrong.
        QCOMPARE(image.devicePixelRatio(), 1.0);
        const Ink ink = inkOf(image);
        QVERIFY(ink.covered > 0);
        // Exact, unlike the tolerance in outline(): these rows all use opaque tints, or the
        // picture's own red, and scaling must not bring in a second colour.
        QCOMPARE(ink.colours, QSet<QRgb>{colour});
        if (half == QLatin1String("left")) {
            QCOMPARE(ink.left, ink.covered);
            // An exact count is possible because every "left" row comes out at the file's own 16
            // by 16, which makes 128 pixels.
            QCOMPARE(ink.covered, size.width() * size.height() / 2);
        } else if (half == QLatin1String("top")) {
            QCOMPARE(ink.top, ink.covered);
            // The "top" rows may be scaled, and smoothing can push the edge row below half
            // coverage. One row of pixels is therefore allowed to be missing: at 20 by 20 at least
            // 180 of the 200 must be there.
            QVERIFY(ink.covered >= size.width() * size.height() / 2 - size.width());
        } else {
            QVERIFY(ink.covered < size.width() * size.height());
        }
    }

    // The provider shares its parsed outlines between Qt Quick's loader
    // threads: every thread draws what one thread alone draws.
    void concurrentRequests() {
        std::vector<QImage> alone;
        for (uint code : KWinuiCodes)
            alone.push_back(request(Glyphs::hexOf(code) + QStringLiteral("/ffffffff"), QSize(20, 20)));
        // Placed after the last single-threaded request and before the first thread starts, while
        // no provider is at work.
        Glyphs::reset();
        // The threads only count mismatches. QCOMPARE would merely return from the lambda, so the
        // verdict is left to the test's own thread once all of them have ended.
        std::atomic<int> wrong{0};
        std::vector<std::unique_ptr<QThread>> threads;
        for (int t = 0; t < 4; ++t) {
            // The thread number is captured by value because the loop goes on changing it;
            // everything else is a local that outlives the threads, which are waited for below.
            threads.emplace_back(QThread::create([&, t] {
                Glyphs::Provider provider;
                for (int round = 0; round < 3; ++round)
                    for (int i = 0; i < KWinuiCodes.size(); ++i) {
                        // Each thread starts at another code, at index 0, 5, 10 and 15, and wraps
                        // round at 24. Different outlines are thus asked for at the same time, and
                        // each thread still draws all 24 in every round.
                        const int k = (i + t * 5) % KWinuiCodes.size();
                        QSize size;
                        const QImage image =
                            provider.requestImage(Glyphs::hexOf(KWinuiCodes[k]) + QStringLiteral("/ffffffff"),
                                                  &size, QSize(20, 20));
                        // The vector is only read from here on, so the threads share it without a
                        // lock.
                        if (image != alone[k]) ++wrong;
                    }
            }));
            threads.back()->start();
        }
        for (auto& thread : threads)
            QVERIFY(thread->wait(10000));
        QCOMPARE(wrong.load(), 0);
    }

    // A QML Image reaches the provider through install() and shows the
    // pixels it asked for at one pixel a point, the 2x file included.
    void qmlImage_data() {
        QTest::addColumn<QString>("source");
        QTest::newRow("outline") << "image://glyph/E713/ffffffff";
        QTest::newRow("2x picture") << "image://glyph/picture/ic_gear/ffffffff/32";
    }
    void qmlImage() {
        QFETCH(QString, source);
        // A null engine must be accepted quietly.
        Glyphs::install(nullptr);  // nothing to install on
        QQmlEngine engine;
        Glyphs::install(&engine);
        QQmlComponent component(&engine);
        component.setData("import QtQuick\nImage { sourceSize: Qt.size(32, 32) }", QUrl());
        std::unique_ptr<QObject> item(component.create());
        QVERIFY2(item, qPrintable(component.errorString()));
        // Set only after creation, when the provider is already installed on the engine and
        // sourceSize is in force, so the provider is asked for 32 by 32.
        item->setProperty("source", source);
        // The image may still be loading when the property is set, so the status is polled instead
        // of read once.
        QTRY_COMPARE(item->property("status").toInt(), 1);  // Image.Ready
        QCOMPARE(item->property("implicitWidth").toReal(), 32.0);
        QCOMPARE(item->property("implicitHeight").toReal(), 32.0);
    }

    // The resources hold an outline for each winui code in the outline
    // format and each picture the mac skin names.
    void resourcesInPlace() {
        for (uint code : KWinuiCodes) {
            QFile file(QStringLiteral(":/glyph/") + Glyphs::hexOf(code) + QStringLiteral(".svg"));
            QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
            const QByteArray text = file.readAll();
            // Compared as text: an editor that writes the same drawing with other spacing or
            // attribute order fails here. The view box runs from -2048 to 0 in y, so the shapes
            // lie above the zero line.
            QVERIFY(text.contains("viewBox=\"0 -2048 2048 2048\" width=\"2048\" height=\"2048\""));
            QCOMPARE(text.count("<path "), 1);
        }
        const struct {
            const char* name;
            // The side of the 1x file in pixels; the @2x file must be exactly twice that, so 57
            // goes with 114.
            int side;
        } pngs[] = {{"ic_gear", 16},   {"ic_close", 16},  {"ic_sun", 16},          {"ic_ember", 16},
                    {"ic_mirror", 16}, {"ic_extend", 16}, {"ic_screen", 16},       {"ic_macbook", 16},
                    {"ic_macaio", 16}, {"ic_kx3", 16},    {"ic_kx3_portrait", 16}, {"ic_zoom0", 57},
                    {"ic_zoom1", 57},  {"ic_zoom2", 57},  {"ic_zoom3", 57}};
        for (const auto& png : pngs) {
            const QImage one(QStringLiteral(":/%1.png").arg(QLatin1String(png.name)));
            const QImage two(QStringLiteral(":/%1@2x.png").arg(QLatin1String(png.name)));
            // A file that is absent loads as a null image of size 0 by 0, so this check also
            // reports a missing picture by its name.
            QVERIFY2(one.size() == QSize(png.side, png.side), png.name);
            QVERIFY2(two.size() == QSize(2 * png.side, 2 * png.side), png.name);
            // Drawn: white ink on a transparent ground.
            const Ink ink = inkOf(two);
            QVERIFY2(ink.covered > 0 && ink.colours == QSet<QRgb>{qRgb(255, 255, 255)}, png.name);
            // The corner must be fully transparent, which the ink check cannot tell because it
            // passes over pixels less than half covered.
            QCOMPARE(qAlpha(two.pixel(0, 0)), 0);
        }
        for (const char* svg : {"ic_dismiss", "ic_microphone"})
            QVERIFY(QSvgRenderer(QStringLiteral(":/%1.svg").arg(QLatin1String(svg))).isValid());
    }

    // The committed art is what the generator draws today.
    void artIsTheGeneratorsOutput() {
        QTemporaryDir out;
        QProcess generator;
        generator.start(QStringLiteral(GLYPH_ART_PATH), {out.path()});
        QVERIFY(generator.waitForFinished(30000));
        QCOMPARE(generator.exitCode(), 0);
        int files = 0;
        QDirIterator it(out.path(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString made = it.next();
            // Cutting off the temporary folder leaves the rest of the path with its leading slash,
            // so the generator's output has to have the same folder layout as the resources.
            const QString committed = QStringLiteral(TRAY_RESOURCES_DIR) + made.mid(out.path().size());
            ++files;
            // Pictures are compared by their pixels, since equal images can be compressed into
            // different bytes; all other files must match byte for byte.
            if (made.endsWith(QLatin1String(".png")))
                QVERIFY2(QImage(made) == QImage(committed), qPrintable(committed));
            else
                QVERIFY2(TrayTest::readFile(made) == TrayTest::readFile(committed), qPrintable(committed));
        }
        // The loop checks just the files it finds, so a generator that wrote nothing would pass
        // without this count: 24 outlines, 15 pictures at two sizes, 2 vector pictures and the art
        // counted by the two headers.
        QCOMPARE(files, 24 + 15 * 2 + 2 + KGuideArtFiles + KSetupArtFiles);
    }
};

// A class with Q_OBJECT declared in a .cpp file needs its generated moc code included after the
// declaration, as on the next line.
TRAY_TEST_MAIN(GlyphsTest)
#include "GlyphsTest.moc"
