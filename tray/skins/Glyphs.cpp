/*
 * Supplies icons to QML as image URLs and draws the images behind them. sourceFor looks for a font
 * that has the character and, failing that, names a traced outline; tintedSource names a picture
 * in the resources. Both pack everything needed into the URL, and Provider takes it apart again
 * and draws from the id alone. Qt may ask a provider for images on its loader thread, so the
 * outline table, the one cache the drawing side uses, has a lock. The mode, the forced families
 * and the font caches have none and belong to the thread that makes the URLs.
 */
#include "tray/skins/Glyphs.h"

#include <QFile>
#include <QFont>
#include <QHash>
#include <QImage>
#include <QLoggingCategory>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QQmlEngine>
#include <QRawFont>
#include <QSvgRenderer>
#include <QXmlStreamReader>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>

Q_LOGGING_CATEGORY(lcGlyph, "glyph")

namespace Glyphs {

namespace {

constexpr int KDefaultSide = 32;        // pixels, when the image asks for no size
constexpr int KMaxSide = 512;           // pixels, the ceiling of any one request
constexpr int KUnaskedScaleSide = 512;  // pixels, a side not asked for when a raster is scaled

// The mode and the forced families are read when a URL is made, not when an image is drawn, so
// changing them does not alter URLs already handed out.
Mode gMode = Mode::Auto;
QStringList gForced;
// Family name -> a raw font of exactly that family, or invalid.
QHash<QString, QRawFont> gFonts;
// Candidate list (joined) -> code point -> the first family that draws it, or "".
QHash<QString, QHash<uint, QString>> gFamilyFor;

// Resource paths are case-sensitive, so the digits must be written as hexOf writes them: U+E700 is
// ":/glyph/E700.svg".
QString outlinePath(const QString& hex) {
    return QStringLiteral(":/glyph/") + hex + QStringLiteral(".svg");
}

// Opaque red gives "ffff0000". The leading "#" is dropped because in a URL it would start the
// fragment; tintOf reads the same form back.
QString argbOf(const QColor& color) {
    return color.name(QColor::HexArgb).mid(1);
}

// A missing family is stored as an invalid font, so it is looked up only once. The reference
// points into the hash, and a later call that inserts another family may move it: use it before
// calling again.
const QRawFont& fontOf(const QString& family) {
    auto found = gFonts.constFind(family);
    if (found != gFonts.constEnd()) return *found;
    QFont font(family);
    // Without this, Qt could borrow glyphs from other fonts and a family would seem to have
    // characters it lacks.
    font.setStyleStrategy(QFont::NoFontMerging);
    QRawFont raw = QRawFont::fromFont(font);
    // A family the system substitutes another font for counts as missing.
    if (!raw.isValid() || raw.familyName().compare(family, Qt::CaseInsensitive) != 0) raw = QRawFont();
    return *gFonts.insert(family, raw);
}

// Returns a reference to one of the two lists, so the caller's list must outlive its use, and
// apply or reset must not run meanwhile.
const QStringList& candidatesFor(const QStringList& families) {
    return gForced.isEmpty() ? families : gForced;
}

// The first candidate with the character wins, so the order of the list is the order of
// preference. The whole list is the key: the same families in another order are remembered apart,
// and forcing other families needs no clearing of this cache. The reference into gFamilyFor stays
// good through the loop, since fontOf changes only gFonts.
QString familyFor(const QStringList& candidates, uint code) {
    QHash<uint, QString>& known = gFamilyFor[candidates.join(QLatin1Char('\n'))];
    auto found = known.constFind(code);
    if (found != known.constEnd()) return *found;
    QString family;
    for (const QString& candidate : candidates) {
        const QRawFont& raw = fontOf(candidate);
        if (raw.isValid() && raw.supportsCharacter(code)) {
            family = candidate;
            break;
        }
    }
    // An empty answer is stored too, so a character that no candidate has is not searched for
    // again.
    known.insert(code, family);
    return family;
}

// The colour of an ARGB section; false when it is not hexadecimal or does
// not fit 32 bits.
bool tintOf(const QString& section, QColor* color) {
    // "80ff0000" is red at alpha 128. All eight digits matter: "ff0000" parses as well, but with
    // alpha 0, which paints nothing visible. An empty section or a ninth significant digit fails
    // and leaves *color as it was.
    bool ok = false;
    const uint argb = section.toUInt(&ok, 16);
    if (ok) *color = QColor::fromRgba(argb);
    return ok;
}

// Paints the colour over the image keeping every pixel's alpha.
void tint(QImage& image, const QColor& color) {
    QPainter painter(&image);
    // SourceIn multiplies the colour's alpha by the pixel's: an opaque colour leaves the shape's
    // soft edges as they are, while one at alpha 128 halves them.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
}

// ---- traced outlines ----

// One outline file parsed once: its filled path in viewBox units, the box
// the image maps onto, and the path's own colour (used when no tint parses).
struct Outline {
    QPainterPath path;
    QRectF box;
    QColor own;
};

// Reads SVG path data: moves, lines, horizontal and vertical lines, cubic and
// quadratic curves with their smooth forms, and closes, absolute and
// relative. False on anything else (arcs included), so the caller falls back
// to the full SVG renderer. Works on the Latin-1 bytes of the attribute.
class PathData {
public:
    // Keeps pointers into the bytes and no copy, so the array has to live until read returns.
    explicit PathData(const QByteArray& text) : mAt(text.constData()), mEnd(text.constData() + text.size()) {}

    bool read(QPainterPath* path) {
        // command is what further numbers repeat; lastCommand is what the previous segment was,
        // which the smooth curves S and T need to know.
        char command = 0, lastCommand = 0;
        QPointF current, start, lastControl;
        for (;;) {
            skipSeparators();
            // The only successful end is between segments. Data that stops inside one, such as "M0
            // 0 L5", fails in numbers instead.
            if (mAt >= mEnd) return true;
            if (std::isalpha(static_cast<unsigned char>(*mAt))) {
                command = *mAt++;
            } else if (command == 0 || command == 'Z' || command == 'z') {
                return false;  // numbers with no command to repeat
            }
            const bool rel = std::islower(static_cast<unsigned char>(command));
            // Every relative pair of a segment, control points included, counts from the point
            // where the segment began, so base is fixed before current moves.
            const QPointF base = rel ? current : QPointF();
            double v[6];
            switch (std::toupper(static_cast<unsigned char>(command))) {
                case 'M':
                    if (!numbers(v, 2)) return false;
                    current = base + QPointF(v[0], v[1]);
                    path->moveTo(current);
                    start = current;
                    // "m5 5 3 0" moves to (5,5) and then draws a line to (8,5). The case is kept,
                    // so the added pairs stay relative or absolute like the move.
                    command = rel ? 'l' : 'L';  // further pairs are lines
                    break;
                case 'L':
                    if (!numbers(v, 2)) return false;
                    current = base + QPointF(v[0], v[1]);
                    path->lineTo(current);
                    break;
                case 'H':
                    if (!numbers(v, 1)) return false;
                    current.setX((rel ? current.x() : 0) + v[0]);
                    path->lineTo(current);
                    break;
                case 'V':
                    if (!numbers(v, 1)) return false;
                    current.setY((rel ? current.y() : 0) + v[0]);
                    path->lineTo(current);
                    break;
                case 'C': {
                    if (!numbers(v, 6)) return false;
                    const QPointF c1 = base + QPointF(v[0], v[1]);
                    lastControl = base + QPointF(v[2], v[3]);
                    current = base + QPointF(v[4], v[5]);
                    path->cubicTo(c1, lastControl, current);
                    break;
                }
                case 'S': {
                    if (!numbers(v, 4)) return false;
                    // lastCommand is tested first because strchr also finds the terminating zero,
                    // which would make the very first segment count as chained.
                    const bool chained = lastCommand && std::strchr("CcSs", lastCommand);
                    // Mirrors the previous control point in the current point: with current (10,0)
                    // and lastControl (8,4) the new one is (12,-4). After any other command there
                    // is nothing to mirror and the current point serves.
                    const QPointF c1 = chained ? 2 * current - lastControl : current;
                    lastControl = base + QPointF(v[0], v[1]);
                    current = base + QPointF(v[2], v[3]);
                    path->cubicTo(c1, lastControl, current);
                    break;
                }
                case 'Q':
                    if (!numbers(v, 4)) return false;
                    lastControl = base + QPointF(v[0], v[1]);
                    current = base + QPointF(v[2], v[3]);
                    path->quadTo(lastControl, current);
                    break;
                case 'T': {
                    if (!numbers(v, 2)) return false;
                    const bool chained = lastCommand && std::strchr("QqTt", lastCommand);
                    // The implied control point is stored, so a run of T commands keeps mirroring
                    // from one to the next. It must be worked out before current moves to the new
                    // end.
                    lastControl = chained ? 2 * current - lastControl : current;
                    current = base + QPointF(v[0], v[1]);
                    path->quadTo(lastControl, current);
                    break;
                }
                case 'Z':
                    path->closeSubpath();
                    // A relative command after the close counts from the start of the subpath:
                    // "M10 10h5v5zm2 0" ends at (12,10).
                    current = start;
                    break;
                default:
                    return false;
            }
            lastCommand = command;
        }
    }

private:
    // Takes a run of blanks and commas of whatever length as one gap, so "1,,2" passes as two
    // numbers.
    void skipSeparators() {
        while (mAt < mEnd && (std::isspace(static_cast<unsigned char>(*mAt)) || *mAt == ','))
            ++mAt;
    }

    // One number; "1.5.5" is two numbers and "10-5" too, as in SVG.
    bool number(double* out) {
        skipSeparators();
        if (mAt < mEnd && *mAt == '+') ++mAt;  // from_chars takes no plus sign
        // Stops at the first character that cannot continue the number, which is what splits
        // "1.5.5" into 1.5 and .5. It also accepts "inf" and "nan", so the check below refuses
        // those. mAt moves only after success.
        const auto [end, error] = std::from_chars(mAt, mEnd, *out);
        if (error != std::errc() || !std::isfinite(*out)) return false;
        mAt = end;
        return true;
    }

    // out must have room for count values; the longest segment, C, fills all six of read's array.
    // One missing number fails the whole path.
    bool numbers(double* out, int count) {
        for (int i = 0; i < count; ++i)
            if (!number(&out[i])) return false;
        return true;
    }

    const char* mAt;
    const char* mEnd;
};

// The four numbers of a viewBox, separated by blanks or commas.
bool viewBoxOf(QStringView text, QRectF* box) {
    // A missing attribute arrives as empty text and fails on the first number, which sends
    // parseOutline to width and height. *box is written only when all four numbers were read; text
    // after the fourth is ignored.
    const QByteArray bytes = text.toLatin1();
    const char* at = bytes.constData();
    const char* end = at + bytes.size();
    double v[4];
    for (double& value : v) {
        while (at < end && (std::isspace(static_cast<unsigned char>(*at)) || *at == ','))
            ++at;
        const auto [next, error] = std::from_chars(at, end, value);
        if (error != std::errc()) return false;
        at = next;
    }
    *box = QRectF(v[0], v[1], v[2], v[3]);
    return true;
}

// Parses an outline file of the traced-outline format: the root's viewBox
// (else its width and height) and every path, filled with its fill rule.
// False when the file is not of that shape.
bool parseOutline(const QByteArray& bytes, Outline* outline) {
    QXmlStreamReader xml(bytes);
    bool rooted = false;
    bool anyPath = false;
    while (xml.readNextStartElement()) {
        if (!rooted) {
            if (xml.name() != QLatin1String("svg")) return false;
            rooted = true;
            const QXmlStreamAttributes a = xml.attributes();
            if (!viewBoxOf(a.value(QLatin1String("viewBox")), &outline->box))
                outline->box = QRectF(0, 0, a.value(QLatin1String("width")).toDouble(),
                                      a.value(QLatin1String("height")).toDouble());
            // Leaving the root open makes the next readNextStartElement step into its children.
            // Each path is skipped to its end below, so the call after that finds its sibling.
            continue;  // read the root's children
        }
        // Only a flat list of paths is understood. A group, title or other shape makes the whole
        // file go to the full renderer, so nothing is dropped silently.
        if (xml.name() != QLatin1String("path")) return false;
        const QXmlStreamAttributes a = xml.attributes();
        QPainterPath path;
        // The temporary byte array lives to the end of this full expression, which covers the
        // read; a PathData kept in a variable would be left with dangling pointers.
        if (!PathData(a.value(QLatin1String("d")).toLatin1()).read(&path)) return false;
        if (a.value(QLatin1String("fill-rule")) == QLatin1String("evenodd"))
            path.setFillRule(Qt::OddEvenFill);
        else
            path.setFillRule(Qt::WindingFill);
        if (!anyPath) {
            // The first path's fill stands for the whole outline. Without a readable one it is
            // black, SVG's initial fill.
            const QColor own(a.value(QLatin1String("fill")).toString());
            outline->own = own.isValid() ? own : QColor(Qt::black);
            outline->path = path;
        } else {
            outline->path.addPath(path);
        }
        anyPath = true;
        xml.skipCurrentElement();
    }
    // The loop ends in the same way at the root's end tag and at broken XML, so the error has to
    // be asked for. Both sides must be above 0 because outlineImage divides by them.
    return !xml.hasError() && anyPath && outline->box.width() > 0 && outline->box.height() > 0;
}

// Parsed outlines shared by every request; only files that parse are kept,
// so the table is bounded by the outlines in the resources.
QMutex gOutlinesLock;  // guards gOutlines
QHash<QString, std::shared_ptr<const Outline>> gOutlines;

// A null result has two meanings: with *fileExists true the file is there but of another shape or
// broken, with false it could not be opened. Shared ownership lets reset empty the table while
// another thread is still drawing an outline.
std::shared_ptr<const Outline> outlineFor(const QString& hex, bool* fileExists) {
    {
        QMutexLocker lock(&gOutlinesLock);
        auto found = gOutlines.constFind(hex);
        if (found != gOutlines.constEnd()) {
            *fileExists = true;
            return *found;
        }
    }
    // Reading and parsing happen without the lock, so a slow file does not hold up other requests.
    // Two threads may then parse the same outline; the later insert replaces an equal one.
    QFile file(outlinePath(hex));
    *fileExists = file.open(QIODevice::ReadOnly);
    if (!*fileExists) return nullptr;
    auto outline = std::make_shared<Outline>();
    if (!parseOutline(file.readAll(), outline.get())) return nullptr;
    QMutexLocker lock(&gOutlinesLock);
    return *gOutlines.insert(hex, std::move(outline));
}

QImage outlineImage(const QString& hex, const QString& colour, const QSize& requested) {
    // The image is square, from the larger side asked for: 20 by 40 gives 40, an unset size gives
    // 32, and 2000 is cut to 512.
    const int asked = std::max(requested.width(), requested.height());
    const int side = asked <= 0 ? KDefaultSide : std::clamp(asked, 1, KMaxSide);
    QColor color;
    const bool tinted = tintOf(colour, &color);

    bool exists = false;
    const std::shared_ptr<const Outline> outline = outlineFor(hex, &exists);
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (outline) {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // The painter applies the later call first: points are moved so that the box starts at 0,0
        // and then scaled. A 2048 box on a 32 pixel image scales by 1/64, taking (1024,2048) to
        // (16,32). The axes scale apart, so a box that is not square is stretched to fill.
        painter.scale(side / outline->box.width(), side / outline->box.height());
        painter.translate(-outline->box.topLeft());
        painter.fillPath(outline->path, tinted ? color : outline->own);
        return image;
    }
    // A file in another SVG shape: the full renderer, then the tint.
    QSvgRenderer renderer;
    if (!exists || !renderer.load(outlinePath(hex))) {
        qCWarning(lcGlyph).noquote() << QStringLiteral("no traced outline for U+") + hex;
        return QImage();
    }
    {
        // The braces end this painter before tint opens its own, as an image takes one painter at
        // a time.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(image.rect()));
    }
    if (tinted) tint(image, color);
    return image;
}

// ---- pictures ----

// The vector picture drawn at W by H; a side at 0 or less is not asked for.
QImage vectorImage(QSvgRenderer& renderer, int w, int h) {
    const QSize natural = renderer.defaultSize();
    const double dw = natural.width(), dh = natural.height();
    // Rounds to whole pixels within 1 to 512, so an extreme aspect ratio cannot give an empty or
    // huge image.
    auto side = [](double value) { return int(std::lround(std::clamp(value, 1.0, double(KMaxSide)))); };
    double width = w, height = h;
    // A side not asked for follows the natural proportions: a 48 by 24 picture asked for at width
    // 96 gets height 24 * 96 / 48 = 48. Without a natural size the image becomes square, 32 pixels
    // when neither side is asked for.
    if (w <= 0 && h <= 0) {
        width = dw > 0 ? dw : KDefaultSide;
        height = dh > 0 ? dh : KDefaultSide;
    } else if (w <= 0) {
        width = dh > 0 ? dw * h / dh : h;
    } else if (h <= 0) {
        height = dw > 0 ? dh * w / dw : w;
    }
    QImage image(side(width), side(height), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QRectF box = renderer.viewBoxF();
    if (box.width() <= 0 || box.height() <= 0) box = QRectF(0, 0, dw, dh);
    QRectF target(image.rect());
    if (box.width() > 0 && box.height() > 0) {
        // The smaller factor keeps the whole picture inside, centred: a 24 by 24 box in a 100 by
        // 50 image is drawn 50 by 50 at x 25, y 0.
        const double scale = std::min(image.width() / box.width(), image.height() / box.height());
        const QSizeF fitted = box.size() * scale;
        target = QRectF(QPointF((image.width() - fitted.width()) / 2, (image.height() - fitted.height()) / 2),
                        fitted);
    }
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    return image;
}

QImage pictureImage(const QString& name, const QString& colour, const QString& pixels,
                    const QSize& requested) {
    // A positive count in the URL sets both sides and overrides the size QML asks for. An empty or
    // unreadable section leaves the requested size to decide.
    bool ok = false;
    const int count = pixels.toInt(&ok, 10);
    const int w = ok && count > 0 ? count : requested.width();
    const int h = ok && count > 0 ? count : requested.height();
    const bool askW = w > 0, askH = h > 0;
    const QString base = QStringLiteral(":/") + name;
    const QImage one(base + QStringLiteral(".png"));
    const QImage two(base + QStringLiteral("@2x.png"));
    const QString vector = base + QStringLiteral(".svg");

    QImage image;
    if (!askW && !askH) {
        image = one.isNull() ? two : one;
    } else {
        // A side not asked for matches whatever the file has. With files of 32 and 64 pixels, a
        // request for 64 takes the second unscaled, while 48 fits neither and goes on to the
        // vector file or, without one, to scaling.
        auto fits = [&](const QImage& i) {
            return !i.isNull() && (!askW || i.width() == w) && (!askH || i.height() == h);
        };
        image = fits(one) ? one : fits(two) ? two : QImage();
        if (image.isNull() && !QFile::exists(vector)) {
            // Scaling starts from the larger "@2x" file when there is one, as it has more detail.
            const QImage& source = two.isNull() ? one : two;
            // The side not asked for gets a generous bound so that the other decides: a 64 by 64
            // source asked for at width 48 is fitted into 48 by 512 and comes out 48 by 48.
            if (!source.isNull())
                image = source.scaled(askW ? w : KUnaskedScaleSide, askH ? h : KUnaskedScaleSide,
                                      Qt::KeepAspectRatio, Qt::SmoothTransformation);
        }
    }
    // Reached when no raster file was usable; the vector file is then the last resort before the
    // warning.
    if (image.isNull()) {
        QSvgRenderer renderer;
        if (!QFile::exists(vector) || !renderer.load(vector)) {
            qCWarning(lcGlyph).noquote() << QStringLiteral("no picture called ") + name;
            return QImage();
        }
        image = vectorImage(renderer, w, h);
    }
    // Must come before the tint: a PNG may load in an indexed format, which QPainter cannot draw
    // on, or in one without alpha.
    image.convertTo(QImage::Format_ARGB32_Premultiplied);
    // Qt marks a file named "@2x" as two pixels a point; the provider's sizes
    // are pixels, so the image the view receives is one pixel a point.
    image.setDevicePixelRatio(1);
    QColor color;
    if (tintOf(colour, &color)) tint(image, color);
    return image;
}

}  // namespace

QString usage() {
    return QStringLiteral(
        "  --icons=WHICH      auto (default), font, traced, or a font family: draw\n"
        "                     icons as characters in the system icon font, as the\n"
        "                     outlines traced from it, or as the named family would\n");
}

// The words are matched in exact case, so "Font" counts as a family name. "auto" and an empty
// value change nothing and do not undo an earlier call; reset does that.
void apply(const QString& value) {
    if (value.isEmpty() || value == QLatin1String("auto")) return;
    if (value == QLatin1String("font")) {
        gMode = Mode::Font;
        qCInfo(lcGlyph).noquote() << QStringLiteral("forced to the font by --icons");
        return;
    }
    if (value == QLatin1String("traced")) {
        gMode = Mode::Traced;
        qCInfo(lcGlyph).noquote() << QStringLiteral("forced to traced outlines by --icons");
        return;
    }
    QStringList families;
    for (const QString& part : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
        if (const QString name = part.trimmed(); !name.isEmpty()) families << name;
    // "A, B" gives two families in that order, and they replace every caller's own list. A value
    // of only commas and blanks leaves the list empty, which candidatesFor treats as nothing
    // forced. The mode stays as it was.
    gForced = families;
    qCInfo(lcGlyph).noquote() << QStringLiteral("pretending the only icon font here is ") +
                                     families.join(QStringLiteral(", "));
}

void reset() {
    gMode = Mode::Auto;
    gForced.clear();
    gFonts.clear();
    gFamilyFor.clear();
    QMutexLocker lock(&gOutlinesLock);
    gOutlines.clear();
}

Mode mode() {
    return gMode;
}

QStringList forcedFamilies() {
    return gForced;
}

void install(QQmlEngine* engine) {
    // The engine takes ownership of the provider. The name must match the one in the URLs that
    // sourceFor and tintedSource build.
    if (engine) engine->addImageProvider(QStringLiteral("glyph"), new Provider);
}

// Four is the least width, not the greatest: 0x41 gives "0041" and 0x1F600 gives "1F600".
QString hexOf(uint code) {
    return QStringLiteral("%1").arg(code, 4, 16, QLatin1Char('0')).toUpper();
}

QString sourceFor(const QStringList& families, uint code, const QColor& color) {
    if (families.isEmpty()) return QString();
    if (gMode != Mode::Traced && !familyFor(candidatesFor(families), code).isEmpty()) return QString();
    const QString hex = hexOf(code);
    if (!QFile::exists(outlinePath(hex))) return QString();
    return QStringLiteral("image://%1/%2/%3").arg(QStringLiteral("glyph"), hex, argbOf(color));
}

QString tintedSource(const QString& name, const QColor& color, int pixels) {
    if (name.isEmpty()) return QString();
    QString url = QStringLiteral("image://%1/%2/%3/%4")
                      .arg(QStringLiteral("glyph"), QStringLiteral("picture"), name, argbOf(color));
    if (pixels > 0) url += QLatin1Char('/') + QString::number(pixels);
    return url;
}

QString describe(const QStringList& families, const QList<uint>& codes) {
    if (families.isEmpty()) return QStringLiteral("pictures");
    const QStringList& candidates = candidatesFor(families);
    QStringList present;
    for (const QString& family : candidates)
        if (fontOf(family).isValid()) present << family;
    int unavailable = 0, traced = 0, tofu = 0;
    for (uint code : codes) {
        // Asks the fonts directly, whatever the mode, while the next line asks what would really
        // be handed out. In auto mode, ten codes with eight in the font and an outline for one of
        // the other two give unavailable=2, traced=1, tofu=1.
        const bool missing = familyFor(candidates, code).isEmpty();
        const bool outlined = !sourceFor(families, code, QColor(Qt::black)).isEmpty();
        unavailable += missing;
        traced += outlined;
        tofu += missing && !outlined;
    }
    // Indexed by the value of Mode, so the names have to stay in the order of that enum.
    static const char* const KModeNames[] = {"auto", "font", "traced"};
    const QString fonts = present.isEmpty() ? QStringLiteral("none of ") + candidates.join(QLatin1Char('/'))
                                            : present.join(QLatin1Char('/'));
    return QStringLiteral("mode=%1 font=%2 codepoints=%3 unavailable=%4 traced=%5 tofu=%6")
        .arg(QLatin1String(KModeNames[int(gMode)]), fonts)
        .arg(codes.size())
        .arg(unavailable)
        .arg(traced)
        .arg(tofu);
}

// The Image type makes Qt call requestImage and work with QImage, which, unlike QPixmap, may be
// painted outside the GUI thread.
Provider::Provider() : QQuickImageProvider(QQuickImageProvider::Image) {}

QImage Provider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    // The word "picture" in the first section picks the branch and cannot be mistaken for a
    // hexadecimal code. Sections absent from the id come back empty, which means no tint and no
    // size of its own.
    const QImage image =
        id.section(QLatin1Char('/'), 0, 0) == QLatin1String("picture")
            ? pictureImage(id.section(QLatin1Char('/'), 1, 1), id.section(QLatin1Char('/'), 2, 2),
                           id.section(QLatin1Char('/'), 3, 3), requestedSize)
            : outlineImage(id.section(QLatin1Char('/'), 0, 0), id.section(QLatin1Char('/'), 1, 1),
                           requestedSize);
    // A failed request returns a null image and leaves *size as it was.
    if (size && !image.isNull()) *size = image.size();
    return image;
}

}  // namespace Glyphs
