/*
 * Flattens a window's visible item tree into a list of records, runs layout and contrast checks
 * over that list, and logs what they find. The same list can be written out as JSON, and a
 * separate path loads two such dumps and reports what moved, appeared or went, with no window
 * involved. Item paths tie the halves together: the walk builds them, findings print them and the
 * comparison matches on them. The skin name and grid step are shared state that must be set before
 * a plan is made, because the plan copies them.
 */
#include "tray/diagnostics/SkinAudit.h"

#include "tray/shell/Diag.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMap>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>
#include <map>
#include <unordered_map>
#include <vector>

namespace SkinAudit {

namespace {

constexpr const char* KTag = "audit";
// Items fainter than this are not drawn in any way a person would notice.
constexpr double KFaint = 0.02;
// Slack for sub-pixel placement: half a pixel plus a hair.
constexpr double KSlack = 0.51;
// Sample texts kept per finding kind.
constexpr int KSamples = 8;
constexpr int KDumpTextChars = 64;
constexpr int KFindingTextChars = 24;
// Dump coordinates are rounded to 0.1, so the comparison lets 0.11 pass.
constexpr double KDiffTolerance = 0.11;
// Background sampling: pixels at least this opaque count as drawn, a channel
// this close to the text colour counts as a glyph pixel, and the winning
// colour must cover one in this many pixels.
constexpr int KOpaqueAlpha = 250;
constexpr int KGlyphDistance = 39;
constexpr int KCoverDivisor = 20;

// Written by configure() and copied into each Plan by planFrom(); the checks and the dump read the
// plan's copy, so a later change does not reach a plan already made.
QString gSkin = QStringLiteral("baseline");
double gGrid = 0;

QString fixed(double value, int decimals) {
    return QString::number(value, 'f', decimals);
}

// ---- the walk ----------------------------------------------------------

bool hasProperty(const QObject* object, const char* name) {
    // The meta-object lists properties declared in C++ or QML, inherited ones included. Callers
    // ask here first because property() on an unknown name gives an invalid variant, which would
    // read as an empty string or zero.
    return object->metaObject()->indexOfProperty(name) >= 0;
}

QString className(const QObject* object) {
    return QString::fromLatin1(object->metaObject()->className());
}

// "QQuickText" -> "Text", "VyButton_QMLTYPE_3" -> "VyButton",
// "QQuickRectangle_QML_12" -> "Rectangle".
QString typeName(const QObject* object) {
    QString name = className(object);
    const qsizetype cut = name.indexOf(QLatin1String("_QML"));
    // The suffix is cut before the prefix is removed. Both steps matter because the number after
    // the marker can differ between builds of the QML, while paths in two dumps have to match.
    if (cut > 0) name.truncate(cut);
    if (name.startsWith(QLatin1String("QQuick"))) name.remove(0, 6);
    return name;
}

bool isLayout(const QObject* object) {
    const QString name = className(object);
    // Compared by prefix because an inline layout with extra properties gets a suffixed class
    // name, such as "QQuickRowLayout_QML_5".
    for (const char* prefix : {"QQuickLinearLayout", "QQuickGridLayoutBase", "QQuickStackLayout",
                               "QQuickRowLayout", "QQuickColumnLayout"})
        if (name.startsWith(QLatin1String(prefix))) return true;
    return false;
}

// Takes the shortened name from typeName(), not the raw class name. Effects are drawn over or
// around the items they decorate, so the overlap and grid checks leave them out.
bool isEffect(const QString& type) {
    return type == QLatin1String("MultiEffect") || type.startsWith(QLatin1String("ShaderEffect")) ||
           type.startsWith(QLatin1String("GfxSourceProxy"));
}

// "family/size/weight/spacing": the pixel size, or the point size truncated
// and negated when the font is sized in points.
QString describeFont(const QFont& font) {
    const QString family = font.family().isEmpty() ? QStringLiteral("default") : font.family();
    // pixelSize() is -1 for a font sized in points, which selects the second form: 13 pixels gives
    // "13", 10.5 points gives "-10". The sign keeps the two units apart in a dump.
    const int size = font.pixelSize() >= 1 ? font.pixelSize() : -int(font.pointSizeF());
    return QStringLiteral("%1/%2/%3/%4")
        .arg(family, QString::number(size), QString::number(font.weight()), fixed(font.letterSpacing(), 2));
}

// A layout that lays out nothing: every child hidden or itself such a layout.
bool isEmptyLayout(const QQuickItem* item) {
    if (!isLayout(item)) return false;
    const QList<QQuickItem*> children = item->childItems();
    // none_of is true for an empty list, so a layout without children is empty too. The recursion
    // makes a row holding only an empty column empty as well.
    return std::none_of(children.begin(), children.end(),
                        [](const QQuickItem* c) { return c->isVisible() && !isEmptyLayout(c); });
}

// The items are in depth-first order, each parent ahead of its descendants. The hidden count goes
// up once per skipped subtree, since nothing below a skipped item is visited.
struct Walk {
    std::vector<Item> items;
    int hidden = 0;
    QHash<QString, int> pathCounts;
};

// Records the children of the parent, not the parent itself, then recurses into each one. The
// path, the nearest clipping ancestor and the product of the opacities are handed down as
// arguments, so each record is complete when it is stored.
void walkChildren(QQuickItem* parent, const QString& parentPath, QQuickItem* clipAncestor,
                  double parentOpacity, Walk& walk) {
    // Only the direct parent counts: an item inside a plain Item inside a row belongs to no layout
    // group in checkOverlap().
    QQuickItem* layout = isLayout(parent) ? parent : nullptr;
    const QList<QQuickItem*> children = parent->childItems();
    for (QQuickItem* child : children) {
        // Qt's layouts leave out a layout that lays out nothing and never
        // size it again: its geometry is whatever it last had, which depends
        // on what was shown before and when, so it counts as hidden.
        if (!child->isVisible() || isEmptyLayout(child)) {
            ++walk.hidden;
            continue;
        }
        Item item;
        item.item = child;
        item.clipAncestor = clipAncestor;
        item.layout = layout;
        item.type = typeName(child);
        // An item without a QML context has no source file to name and is not marked as the tray's
        // own QML, which keeps it out of the escape and grid checks.
        if (const QQmlContext* context = qmlContext(child)) {
            const QUrl base = context->baseUrl();
            item.file = base.fileName();
            item.fromQml =
                base.scheme() == QLatin1String("qrc") && base.path().startsWith(QLatin1String("/qml/"));
        }
        item.path = parentPath + QLatin1Char('/') + item.type;
        // The counter is keyed by the path before its suffix, so three sibling texts become
        // "/Text", "/Text[1]" and "/Text[2]". Skipped siblings take no number, so showing one that
        // was hidden shifts the numbers of those after it.
        int& seen = walk.pathCounts[item.path];
        if (seen > 0) item.path += QStringLiteral("[%1]").arg(seen);
        // Must happen before the recursion: deeper items add entries to the same hash, which may
        // then move its storage and leave this reference dangling.
        ++seen;
        // The bounding box in scene coordinates, with scale and rotation applied. The item's own
        // width and height are unscaled, so the two can differ for a transformed item.
        item.rect = child->mapRectToScene(QRectF(0, 0, child->width(), child->height()));
        // The effective opacity: 0.5 inside a parent of 0.5 is recorded as 0.25. The checks
        // compare this value with KFaint, so fading a parent out silences its whole subtree.
        item.opacity = child->opacity() * parentOpacity;
        if (hasProperty(child, "text")) item.text = child->property("text").toString();
        if (!item.text.isEmpty() && hasProperty(child, "font"))
            item.font = describeFont(child->property("font").value<QFont>());
        // Copied out because the record is about to be moved from, and because the recursion grows
        // the vector, so a reference to the stored record would not stay valid.
        const QString path = item.path;
        const double opacity = item.opacity;
        walk.items.push_back(std::move(item));
        // A clipping item limits its descendants, not itself, so its own record keeps the outer
        // ancestor and only the recursion sees the new one.
        walkChildren(child, path, child->clip() ? child : clipAncestor, opacity, walk);
    }
}

// ---- findings ----------------------------------------------------------

struct Kind {
    // Counts every finding of the kind, while the samples stop at KSamples; inspect() prints the
    // difference as "and N more".
    int count = 0;
    QStringList samples;
};

// Kinds by name, in ascending order for the report.
using Findings = std::map<QString, Kind>;

void record(Findings& findings, const QString& kind, const QString& text) {
    Kind& k = findings[kind];
    ++k.count;
    if (k.samples.size() < KSamples) k.samples.append(text);
}

// Finding and report texts carry outside text (item text, file names, the
// paths given on the command line), so every one is filled in a single pass:
// a "%1" inside a label never picks up a later argument.
QString rectText(const QRectF& r) {
    return QStringLiteral("%1,%2 %3x%4")
        .arg(fixed(r.x(), 1), fixed(r.y(), 1), fixed(r.width(), 1), fixed(r.height(), 1));
}

QRectF grown(const QRectF& r, double by) {
    return QRectF(r.x() - by, r.y() - by, r.width() + 2 * by, r.height() + 2 * by);
}

// Touching edges count as inside. QRectF's right and bottom are position plus size, without the
// one-pixel offset that QRect has.
bool contains(const QRectF& outer, const QRectF& inner) {
    return inner.left() >= outer.left() && inner.top() >= outer.top() && inner.right() <= outer.right() &&
           inner.bottom() <= outer.bottom();
}

// One thin side is enough: 200 by 0.5 is collapsed, since nothing useful can be drawn in it.
bool collapsedSized(const QQuickItem* item) {
    return item->width() <= 0.5 || item->height() <= 0.5;
}

// Clipping and overflow: an item must stay inside its clipping ancestor (for a Flickable,
// inside the whole scrollable content) or, without one, inside the window.
void checkEscapes(const std::vector<Item>& items, const QSizeF& window, Findings& findings) {
    for (const Item& it : items) {
        // Items that are not from the tray's own QML, such as the inner parts of stock controls,
        // are not held to this rule.
        if (it.opacity < KFaint || !it.fromQml) continue;
        QRectF area(0, 0, window.width(), window.height());
        if (QQuickItem* clip = it.clipAncestor) {
            area = clip->mapRectToScene(QRectF(0, 0, clip->width(), clip->height()));
            if (className(clip).startsWith(QLatin1String("QQuickFlickable"))) {
                // A flick past the start gives a negative content position. It is clamped to zero
                // so that the overshoot does not shift the allowed area.
                const double cx = std::max(clip->property("contentX").toDouble(), 0.0);
                const double cy = std::max(clip->property("contentY").toDouble(), 0.0);
                const double cw = clip->property("contentWidth").toDouble();
                const double ch = clip->property("contentHeight").toDouble();
                // Moves the viewport back by the scroll offset and stretches it to the content
                // size. A viewport 100 wide at x 0 with contentX 50 and contentWidth 300 gives x
                // -50 and width 150 + 100 + 50 = 300. Content smaller than the viewport leaves the
                // viewport's own width, because the first term stops at zero.
                area = QRectF(area.x() - cx, area.y() - cy,
                              std::max(cw - area.width() - cx, 0.0) + area.width() + cx,
                              std::max(ch - area.height() - cy, 0.0) + area.height() + cy);
            }
        }
        // The finding prints this enlarged area, so a 400 by 300 window appears as "-0.5,-0.5
        // 401.0x301.0".
        area = grown(area, KSlack);
        // An item with no width or height covers nothing that could escape; checkSizes() reports
        // it if it had something to draw.
        if (contains(area, it.rect) || it.item->width() <= 0 || it.item->height() <= 0) continue;
        record(findings, it.clipAncestor ? QStringLiteral("clipped") : QStringLiteral("overflow"),
               QStringLiteral("%1 (%2) at %3 escapes %4")
                   .arg(it.path, it.file, rectText(it.rect), rectText(area)));
    }
}

// Checks 2 and 3: text or a picture drawn with no size, and text or padded
// pictures smaller than they want to be.
void checkSizes(const std::vector<Item>& items, Findings& findings) {
    // Unlike the escape check this one takes items from any source, so text inside stock controls
    // is measured too.
    for (const Item& it : items) {
        if (it.opacity < KFaint) continue;
        const QQuickItem* item = it.item;
        if (collapsedSized(item)) {
            const bool drawsSomething =
                !it.text.isEmpty() ||
                (hasProperty(item, "source") && !item->property("source").toString().isEmpty());
            if (drawsSomething)
                record(findings, QStringLiteral("collapsed"),
                       QStringLiteral("%1 (%2) drawn at %3").arg(it.path, it.file, rectText(it.rect)));
            // A collapsed item is finished here whether or not it was reported, so it never also
            // counts as truncated.
            continue;
        }
        const bool isImage = it.type == QLatin1String("Image");
        if (it.text.isEmpty() && !isImage) continue;
        // 6 is Image.Pad, which draws the picture at its natural size, so the implicit size is
        // what the item needs. The other modes scale or tile the picture to the item, and a
        // smaller item is normal for them.
        if (isImage && item->property("fillMode").toInt() != 6) continue;
        double wantW = item->implicitWidth();
        double wantH = item->implicitHeight();
        // Zero is NoWrap. The implicit width of wrapping text is that of the unwrapped text, so a
        // paragraph 600 wide unwrapped in a 200 wide label would look truncated. The content size
        // is what the wrapped lines take up.
        if (!it.text.isEmpty() && hasProperty(item, "wrapMode") && item->property("wrapMode").toInt() != 0) {
            wantW = item->property("contentWidth").toDouble();
            wantH = item->property("contentHeight").toDouble();
        }
        if (item->width() + KSlack < wantW || item->height() + KSlack < wantH)
            record(findings, QStringLiteral("truncated"),
                   QStringLiteral("%1 (%2) wants %3x%4, has %5")
                       .arg(it.path, it.file, fixed(wantW, 1), fixed(wantH, 1), rectText(it.rect)));
    }
}

// Overlap: members of one layout must not share pixels. Layouts are taken in
// the order their first member was walked, so that the kept samples are the
// same from run to run.
void checkOverlap(const std::vector<Item>& items, Findings& findings) {
    // Maps a layout to an index rather than to its group, because adding groups can move the
    // earlier ones. The map is used for lookup only; the groups vector carries the order.
    std::unordered_map<const QQuickItem*, size_t> groupOf;
    std::vector<std::vector<const Item*>> groups;
    for (const Item& it : items) {
        if (!it.layout) continue;
        const auto [slot, added] = groupOf.try_emplace(it.layout, groups.size());
        if (added) groups.emplace_back();
        // Points into the walked list, which must not change while the groups are in use.
        groups[slot->second].push_back(&it);
    }
    for (const std::vector<const Item*>& members : groups) {
        for (size_t i = 0; i < members.size(); ++i) {
            const Item& a = *members[i];
            if (a.opacity < KFaint || isEffect(a.type)) continue;
            // Starting after i visits each pair once and never compares an item with itself. The
            // cost grows with the square of the number of members in one layout.
            for (size_t j = i + 1; j < members.size(); ++j) {
                const Item& b = *members[j];
                if (b.opacity < KFaint || isEffect(b.type)) continue;
                const double left = std::max(a.rect.left(), b.rect.left());
                const double top = std::max(a.rect.top(), b.rect.top());
                const double right = std::min(a.rect.right(), b.rect.right());
                const double bottom = std::min(a.rect.bottom(), b.rect.bottom());
                // The shared area is shrunk by KSlack on every side, so two items must overlap by
                // more than 1.02 both ways. An overlap of 1.0 gives -0.02 and passes; 2.0 gives
                // 0.98 and is reported with that shrunken size. Separate items come out negative.
                const QRectF shared(left + KSlack, top + KSlack, right - left - 2 * KSlack,
                                    bottom - top - 2 * KSlack);
                if (shared.width() <= 0 || shared.height() <= 0) continue;
                record(findings, QStringLiteral("overlap"),
                       QStringLiteral("%1 and %2 share %3 (in %4)")
                           .arg(a.path, b.path, rectText(shared), a.file));
            }
        }
    }
}

// Grid: plain boxes of the tray's own QML should be a whole number of
// grid steps high. Mouse areas, pills and circles, boxes that fill a parent
// slightly taller than themselves and boxes that hold text are passed over.
void checkGrid(const std::vector<Item>& items, double grid, Findings& findings) {
    // Doubles as the off switch, as the grid starts at 0. With a step of 1 every height would be
    // within half a pixel of a multiple, so the check could find nothing.
    if (grid < 2) return;
    // The closing slash keeps the later prefix test on whole path segments: "/Item/" does not
    // match "/Item[1]/" or "/ItemDelegate/".
    QStringList textPrefixes;
    for (const Item& it : items)
        if (!it.text.isEmpty()) textPrefixes.append(it.path + QLatin1Char('/'));
    QStringList texts;
    int offGrid = 0;
    for (const Item& it : items) {
        const QQuickItem* item = it.item;
        const double h = item->height();
        if (it.opacity < KFaint || item->width() <= 0 || h <= 0 || !it.fromQml || !it.text.isEmpty() ||
            isEffect(it.type))
            continue;
        if (it.type != QLatin1String("Rectangle") && !it.type.startsWith(QLatin1String("Vy"))) continue;
        if (h < 2 * grid) continue;
        // The remainder may be up to half a pixel from a multiple on either side. With a grid of
        // 8, a height of 24.3 leaves 0.3 and 23.6 leaves 7.6, so both pass; 20 leaves 4 and goes
        // on to the exceptions below.
        const double m = std::fmod(std::abs(h), grid);
        if (m <= 0.5 || m >= grid - 0.5) continue;
        if (item->inherits("QQuickMouseArea")) continue;
        if (hasProperty(item, "radius")) {
            const double radius = item->property("radius").toDouble();
            // A radius of at least half the height makes the ends fully round: radius 16 on a
            // height of 32 is passed over, radius 4 is not.
            if (radius > 0 && 2 * radius >= h - 0.5) continue;
        }
        if (const QQuickItem* parent = item->parentItem()) {
            // With a grid of 8, a box 30 high in a parent of 32 is an inset fill and is skipped.
            // One exactly as high as its parent is still checked.
            const double taller = parent->height() - h;
            if (taller > 0 && taller < grid) continue;
        }
        // The item itself has no text at this point, so a match can only be a descendant with
        // text, at any depth.
        const QString own = it.path + QLatin1Char('/');
        if (std::any_of(textPrefixes.cbegin(), textPrefixes.cend(),
                        [&own](const QString& prefix) { return prefix.startsWith(own); }))
            continue;
        ++offGrid;
        if (texts.size() < KSamples)
            texts.append(QStringLiteral("%1 (%2) is %3 high").arg(it.path, it.file, fixed(h, 1)));
    }
    for (const QString& text : std::as_const(texts))
        record(findings, QStringLiteral("grid"), text);
    // Adds the findings that have no sample, so that the total is right: with 11 boxes off the
    // grid, 8 are recorded above and 3 are added here.
    if (offGrid > texts.size()) findings[QStringLiteral("grid")].count += offGrid - int(texts.size());
}

// ---- contrast ----------------------------------------------------------

// Straight (not premultiplied) 32-bit pixels, so alpha and colour read
// directly; a null picture stays null.
QImage straight(const QImage& image) {
    // Both accepted formats store one QRgb per pixel, which the scan line cast in
    // sampleBackground() depends on. RGB32 pixels read as fully opaque.
    if (image.isNull() || image.format() == QImage::Format_ARGB32 || image.format() == QImage::Format_RGB32)
        return image;
    return image.convertToFormat(QImage::Format_ARGB32);
}

// The colour behind a label: the most frequent opaque colour under its
// rectangle that is not close to the text colour, when it covers at least
// one pixel in twenty and at most half the pixels are translucent.
// `scratch` is reused across labels.
bool sampleBackground(const QImage& image, double scale, const QRectF& r, QRgb text,
                      std::vector<QRgb>& scratch, QRgb* background) {
    // The scale is image pixels per scene unit, and the image must have been through straight().
    // The background is written only when the result is true.
    if (image.isNull()) return false;
    const double x = r.x() * scale;
    const double y = r.y() * scale;
    const double left = std::round(x);
    const double top = std::round(y);
    // Half of what rounding took from the left edge goes into the width, to keep the far edge near
    // its true place. At scale 1, x 10.4 and width 20.4 give 10 and round(20.6) = 21, ending at 31
    // against a true 30.8; rounding the width alone would end at 30.
    const double width = std::round(r.width() * scale + (x - left) / 2);
    const double height = std::round(r.height() * scale + (y - top) / 2);
    // Far-off rectangles are clipped in doubles before they become ints.
    const double x0 = std::max(left, 0.0);
    const double y0 = std::max(top, 0.0);
    const double x1 = std::min(left + width, double(image.width()));
    const double y1 = std::min(top + height, double(image.height()));
    // Written so that a rectangle of NaN samples nothing either.
    if (!(x1 - x0 >= 2) || !(y1 - y0 >= 2)) return false;
    // The bounds are whole numbers already and lie inside the image, so the conversion loses
    // nothing and the loops stay within each scan line.
    const int ix0 = int(x0), iy0 = int(y0), ix1 = int(x1), iy1 = int(y1);
    scratch.clear();
    long visited = 0;
    long translucent = 0;
    for (int py = iy0; py < iy1; ++py) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(py));
        for (int px = ix0; px < ix1; ++px) {
            const QRgb p = line[px];
            // Counts every pixel, including the translucent and glyph pixels skipped below, so
            // both the translucency and the coverage tests are shares of the whole rectangle.
            ++visited;
            if (qAlpha(p) < KOpaqueAlpha) {
                ++translucent;
                continue;
            }
            // All three channels must be close for a pixel to count as part of a glyph. Blended
            // glyph edges can stay in, but they spread over many shades and rarely outnumber a
            // flat background.
            if (std::abs(qRed(p) - qRed(text)) <= KGlyphDistance &&
                std::abs(qGreen(p) - qGreen(text)) <= KGlyphDistance &&
                std::abs(qBlue(p) - qBlue(text)) <= KGlyphDistance)
                continue;
            // Alpha is dropped so that pixels of one colour with alpha 250 and 255 fall into the
            // same run.
            scratch.push_back(p & RGB_MASK);
        }
    }
    if (visited == 0 || translucent * 2 > visited || scratch.empty()) return false;
    // Sorting puts equal colours next to each other, so one pass over the runs finds the most
    // frequent without a hash. On a tie the numerically lowest colour wins, which keeps the result
    // repeatable.
    std::sort(scratch.begin(), scratch.end());
    QRgb best = scratch.front();
    long bestCount = 0;
    for (size_t i = 0; i < scratch.size();) {
        size_t j = i;
        while (j < scratch.size() && scratch[j] == scratch[i])
            ++j;
        if (long(j - i) > bestCount) {
            bestCount = long(j - i);
            best = scratch[i];
        }
        i = j;
    }
    // In a label of 40 by 10 pixels, which is 400 visited, a colour needs at least 20 pixels to be
    // accepted.
    if (bestCount * KCoverDivisor < visited) return false;
    *background = best | 0xff000000u;
    return true;
}

double linearChannel(int c) {
    // Turns an sRGB channel from 0 to 255 into linear light from 0 to 1, as luminance has to be
    // summed in linear light.
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// WCAG 2 relative luminance.
double luminance(QRgb c) {
    return 0.2126 * linearChannel(qRed(c)) + 0.7152 * linearChannel(qGreen(c)) +
           0.0722 * linearChannel(qBlue(c));
}

// The opaque colour of ink drawn at alpha over under.
QRgb drawnOver(QRgb ink, double alpha, QRgb under) {
    // The same blend as in contrast(), so the colour printed in a finding is the one its ratio was
    // computed from. White at alpha 0.5 over black gives 127.5, rounded to 128. The ink's own
    // alpha byte is ignored.
    auto blend = [alpha](int fg, int bg) { return int(std::lround(fg * alpha + bg * (1 - alpha))); };
    return qRgb(blend(qRed(ink), qRed(under)), blend(qGreen(ink), qGreen(under)),
                blend(qBlue(ink), qBlue(under)));
}

// Contrast: drawn text against the colour behind it. Returns the number of
// labels with nothing readable behind them.
int checkContrast(const std::vector<Item>& items, const QImage& windowImage, const QImage& screenImage,
                  double windowWidth, Findings& findings) {
    if (windowImage.isNull() && screenImage.isNull()) return 0;
    const QImage screen = straight(screenImage);
    const QImage own = straight(windowImage);
    // A picture 1600 pixels wide of a window 800 wide gives a scale of 2. Only the width is used
    // and item rectangles are not shifted, so both pictures must start at the window's top left
    // corner and cover its full width.
    const double screenScale = screen.isNull() || windowWidth <= 0 ? 1.0 : screen.width() / windowWidth;
    const double ownScale = own.isNull() || windowWidth <= 0 ? 1.0 : own.width() / windowWidth;
    std::vector<QRgb> scratch;
    int unreadable = 0;
    for (const Item& it : items) {
        if (it.text.isEmpty() || it.opacity < KFaint) continue;
        const QQuickItem* item = it.item;
        if (!hasProperty(item, "color")) continue;
        const QVariant colourValue = item->property("color");
        if (!colourValue.canConvert<QColor>()) continue;
        const QColor textColour = colourValue.value<QColor>();
        if (!textColour.isValid()) continue;
        const QString role = hasProperty(item, "role") ? item->property("role").toString() : QString();
        // Disabled text is exempt, as it is in WCAG. isEnabled() is also false when an ancestor is
        // disabled.
        if (role == QLatin1String("textDisabled") || !item->isEnabled()) continue;

        QRgb back = 0;
        const QRgb t = textColour.rgba();
        // The screen picture is tried first and the window's own picture only if that gives no
        // usable background. A label that fails in both is counted as unchecked and adds no
        // finding.
        if (!sampleBackground(screen, screenScale, it.rect, t, scratch, &back) &&
            !sampleBackground(own, ownScale, it.rect, t, scratch, &back)) {
            ++unreadable;
            continue;
        }
        // The colour's own alpha and the inherited opacity both thin the text: 0.8 times 0.5 draws
        // it at 0.4, and the ratio is taken from that blended colour.
        const double alpha = std::clamp(textColour.alphaF() * it.opacity, 0.0, 1.0);
        const double ratio = contrast(t, alpha, back);

        double size = 0;
        bool bold = false;
        if (hasProperty(item, "font")) {
            const QFont font = item->property("font").value<QFont>();
            // Converts points to pixels at 96 per inch. The WCAG limits for large text, 18 points
            // or 14 points bold, become 24 and about 18.67 pixels, hence the two numbers tested
            // below.
            size = font.pixelSize() >= 1 ? font.pixelSize() : font.pointSizeF() * 96.0 / 72.0;
            bold = font.weight() > 599;
        }
        // Large text needs 3:1 and the rest 4.5:1. The tertiary text role gets the lower limit at
        // any size.
        const bool large = size >= 24 || (bold && size >= 18.66) || role == QLatin1String("textTertiary");
        const double needed = large ? 3.0 : 4.5;
        if (ratio >= needed) continue;
        const QString shown = it.text.size() > KFindingTextChars ? it.text.left(KFindingTextChars) : it.text;
        record(findings, QStringLiteral("contrast"),
               QStringLiteral("%1 (%2) \"%3\" %4 on %5 = %6:1, needs %7:1")
                   .arg(it.path, it.file, shown, QColor(drawnOver(t, alpha, back)).name(QColor::HexArgb),
                        QColor(back).name(QColor::HexRgb), fixed(ratio, 2), fixed(needed, 1)));
    }
    return unreadable;
}

// ---- report and dump ---------------------------------------------------

void writeDump(const std::vector<Item>& items, const QString& name, const Plan& plan, const QSize& window) {
    QJsonArray array;
    for (const Item& it : items) {
        QJsonObject o;
        o.insert(QStringLiteral("path"), it.path);
        o.insert(QStringLiteral("file"), it.file);
        o.insert(QStringLiteral("type"), it.type);
        o.insert(QStringLiteral("x"), std::round(it.rect.x() * 10) / 10);
        o.insert(QStringLiteral("y"), std::round(it.rect.y() * 10) / 10);
        o.insert(QStringLiteral("w"), std::round(it.rect.width() * 10) / 10);
        o.insert(QStringLiteral("h"), std::round(it.rect.height() * 10) / 10);
        o.insert(QStringLiteral("opacity"), std::round(it.opacity * 1000) / 1000);
        // Left out when empty, which the comparison treats as an absent value. Only the first
        // KDumpTextChars characters are kept, so a change further along does not show up in a
        // comparison.
        if (!it.text.isEmpty()) o.insert(QStringLiteral("text"), it.text.left(KDumpTextChars));
        if (!it.font.isEmpty()) o.insert(QStringLiteral("font"), it.font);
        array.append(o);
    }
    QJsonObject root;
    root.insert(QStringLiteral("window"), name);
    root.insert(QStringLiteral("skin"), plan.skin);
    root.insert(QStringLiteral("width"), window.width());
    root.insert(QStringLiteral("height"), window.height());
    root.insert(QStringLiteral("items"), array);

    QDir().mkpath(plan.dir);
    // One file per window and skin, such as "Main.baseline.json"; a second audit of the same pair
    // overwrites it.
    const QString path = QDir(plan.dir).filePath(QStringLiteral("%1.%2.json").arg(name, plan.skin));
    QFile file(path);
    // A failed dump is only a warning, as the findings have been logged by then.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        Diag::warn(KTag) << QStringLiteral("could not write ") + path;
        return;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    file.close();
    Diag::info(KTag) << QStringLiteral("wrote %1 (%2 items)").arg(path, QString::number(items.size()));
}

// ---- comparison --------------------------------------------------------

using PathMap = QMap<QString, QJsonObject>;

// The dump's items by path (a repeated path keeps its later item); false
// with an error line when the file cannot be read or parsed. Valid JSON that
// is not an object is an empty dump.
bool loadDump(const QString& path, PathMap* items) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        Diag::error(KTag) << QStringLiteral("cannot read ") + path;
        return false;
    }
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    if (error.error != QJsonParseError::NoError) {
        Diag::error(KTag) << path + QStringLiteral(": ") + error.errorString();
        return false;
    }
    const QJsonArray array = doc.object().value(QStringLiteral("items")).toArray();
    for (const QJsonValue& element : array) {
        const QJsonObject o = element.toObject();
        // Going through a variant also accepts a path that is not a JSON string. Entries are added
        // to what the map already holds, so callers pass an empty one.
        items->insert(o.value(QStringLiteral("path")).toVariant().toString(), o);
    }
    return true;
}

// Looks beside the given dump, and diff() passes its first one, so the reference side carries the
// list. Without the file there are no entries and every difference is unexpected.
std::vector<Expectation> readExpected(const QString& dumpPath) {
    std::vector<Expectation> entries;
    QFile file(QFileInfo(dumpPath).absolutePath() + QStringLiteral("/expected.txt"));
    if (!file.open(QIODevice::ReadOnly)) return entries;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString& raw : lines) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const QStringList parts = line.split(QLatin1Char('|'));
        if (parts.size() < 3) {
            Diag::warn(KTag) << QStringLiteral("expected.txt: need path|field|why, got ") + line;
            continue;
        }
        // The third part and anything after it are joined again, so a reason may contain the
        // separator: "/Row*|h|taller|on purpose" has the reason "taller|on purpose".
        entries.push_back(
            {parts[0].trimmed(), parts[1].trimmed(), parts.mid(2).join(QLatin1Char('|')).trimmed()});
    }
    return entries;
}

// The reason a change is expected; empty when it is not. The first entry
// that applies decides, so an entry with an empty reason keeps a change
// unexpected ahead of a broader entry below it.
QString expectedWhy(const std::vector<Expectation>& entries, const QString& path, const QString& field) {
    for (const Expectation& e : entries) {
        // A star matches every field, including the "gone" and "new" that stand for whole items.
        if (e.field != QLatin1String("*") && e.field != field) continue;
        // A trailing star makes the rest a plain text prefix: "/Row*" covers "/Row[1]/Text" but
        // also "/RowLayout". Without it the path must match exactly.
        const bool matches =
            e.path.endsWith(QLatin1Char('*')) ? path.startsWith(e.path.chopped(1)) : e.path == path;
        if (matches) return e.why;
    }
    return QString();
}

QString jsonText(const QJsonValue& value) {
    // Gives an empty string for an absent value, so text that appears is shown as ""->"new text".
    return value.isString() ? value.toString() : value.toVariant().toString();
}

// Counts items, not fields. An item with both expected and unexpected changes adds one to each.
struct Tally {
    int unexpected = 0;
    int expected = 0;
};

// A whole item gone from or new in the checked dump.
void reportPresence(const std::vector<Expectation>& entries, const QString& path, const QString& field,
                    const QString& label, Tally& tally) {
    // The labels come padded to five characters, so that the paths line up with those after "moved
    // ".
    const QString why = expectedWhy(entries, path, field);
    if (!why.isEmpty()) {
        Diag::info(KTag) << label + QLatin1Char(' ') + path + QStringLiteral("  [expected: ") + why +
                                QLatin1Char(']');
        ++tally.expected;
    } else {
        Diag::warn(KTag) << label + QLatin1Char(' ') + path;
        ++tally.unexpected;
    }
}

void compareItem(const std::vector<Expectation>& entries, const QString& path, const QJsonObject& a,
                 const QJsonObject& b, Tally& tally) {
    QStringList unexpected;
    QStringList expected;
    QStringList reasons;
    // Sorts one changed field into the expected or unexpected list. A reason shared by several
    // fields is kept once, so an entry with a star does not repeat itself in the log line.
    auto classify = [&](const QString& field, const QString& change) {
        const QString why = expectedWhy(entries, path, field);
        if (why.isEmpty()) {
            unexpected.append(change);
            return;
        }
        expected.append(change);
        if (!reasons.contains(why)) reasons.append(why);
    };
    for (const char* name : {"x", "y", "w", "h", "opacity"}) {
        const QString field = QString::fromLatin1(name);
        // A missing number reads as 0 on either side.
        const double va = a.value(field).toDouble(0);
        const double vb = b.value(field).toDouble(0);
        // 10.0 against 10.1 passes, as rounding alone can cause it; 10.0 against 10.2 is reported.
        if (std::abs(va - vb) > KDiffTolerance)
            classify(field, QStringLiteral("%1 %2->%3").arg(field, fixed(va, 1), fixed(vb, 1)));
    }
    const QString text = QStringLiteral("text");
    if (a.value(text) != b.value(text))
        classify(text,
                 QStringLiteral("text \"%1\"->\"%2\"").arg(jsonText(a.value(text)), jsonText(b.value(text))));
    const QString font = QStringLiteral("font");
    if (a.value(font) != b.value(font))
        classify(font, QStringLiteral("font %1->%2").arg(jsonText(a.value(font)), jsonText(b.value(font))));

    if (!unexpected.isEmpty()) {
        Diag::warn(KTag) << QStringLiteral("moved ") + path + QStringLiteral("  ") +
                                unexpected.join(QStringLiteral(", "));
        ++tally.unexpected;
    }
    if (!expected.isEmpty()) {
        Diag::info(KTag) << QStringLiteral("moved ") + path + QStringLiteral("  ") +
                                expected.join(QStringLiteral(", ")) + QStringLiteral("  [expected: ") +
                                reasons.join(QStringLiteral("; ")) + QLatin1Char(']');
        ++tally.expected;
    }
}

}  // namespace

Plan planFrom(const QStringList& arguments) {
    Plan plan;
    for (const QString& a : arguments) {
        if (a == QLatin1String("--audit")) plan.audit = true;
        // Naming a directory switches the audit on by itself. 12 is the length of the option, and
        // when it is repeated the last one wins.
        if (a.startsWith(QLatin1String("--audit-dir="))) {
            plan.audit = true;
            plan.dir = a.mid(12);
        }
        if (a == QLatin1String("--gallery")) plan.gallery = true;
    }
    if (plan.audit && !plan.dir.isEmpty()) QDir().mkpath(plan.dir);
    // Taken from the shared values as they are now, so configure() has to run before this for the
    // skin and grid to count.
    plan.skin = gSkin;
    plan.grid = gGrid;
    return plan;
}

QString usage() {
    return QStringLiteral(
        "  --audit            walk every window and report layout and contrast faults\n"
        "  --audit-dir=DIR    also dump each window's geometry there as JSON\n"
        "  --audit-diff=A,B   compare two dumps and exit; no UI, no skin needed\n"
        "  --gallery          open a window with every component in every state\n");
}

void configure(const QString& skinName, double grid) {
    // An empty name keeps the current skin, while the grid is always replaced, so passing 0 turns
    // the grid check off.
    if (!skinName.isEmpty()) gSkin = skinName;
    gGrid = grid;
}

static Walk walkWindow(QQuickItem* content) {
    Walk walk;
    // The content item gets no record of its own, so top-level paths start with a slash. If it
    // clips, it is still the clipping ancestor of everything below it.
    walkChildren(content, QString(), content->clip() ? content : nullptr, 1.0, walk);
    return walk;
}

// Gives the list the checks work on, or an empty one without a window. The records refer to live
// scene items, so they should be used before the scene changes.
std::vector<Item> items(QQuickWindow* window) {
    if (!window || !window->contentItem()) return {};
    return walkWindow(window->contentItem()).items;
}

// The ratio runs from 1 for equal colours to 21 for black on white, (1 + 0.05) / (0 + 0.05), and
// does not depend on which is lighter. Alpha is expected between 0 and 1 and replaces the alpha
// byte in the ink.
double contrast(QRgb ink, double alpha, QRgb under) {
    auto blend = [alpha](int fg, int bg) { return int(std::lround(fg * alpha + bg * (1 - alpha))); };
    const QRgb drawn = qRgb(blend(qRed(ink), qRed(under)), blend(qGreen(ink), qGreen(under)),
                            blend(qBlue(ink), qBlue(under)));
    const double l1 = luminance(drawn);
    const double l2 = luminance(under);
    return (std::max(l1, l2) + 0.05) / (std::min(l1, l2) + 0.05);
}

void inspect(QQuickWindow* window, const QImage& windowImage, const QImage& screenImage, const QString& name,
             const Plan& plan) {
    // Callers may call this for every window: without an audit in the plan it does nothing.
    if (!window || !plan.audit) return;
    QQuickItem* content = window->contentItem();
    if (!content) return;

    const Walk walk = walkWindow(content);
    const QSize size = window->geometry().size();

    Findings findings;
    checkEscapes(walk.items, QSizeF(size), findings);
    checkSizes(walk.items, findings);
    checkOverlap(walk.items, findings);
    checkGrid(walk.items, plan.grid, findings);
    // Either picture may be null; with both null the contrast check is skipped and returns 0.
    // Unchecked labels are logged at trace level and do not count as findings.
    const int unreadable = checkContrast(walk.items, windowImage, screenImage, size.width(), findings);

    if (unreadable > 0)
        Diag::trace(KTag) << QString::number(unreadable)
                          << " labels had nothing readable behind them, contrast unchecked";
    Diag::info(KTag) << QStringLiteral("%1 %2x%3 items=%4 hidden=%5 grid=%6")
                            .arg(name, QString::number(size.width()), QString::number(size.height()),
                                 QString::number(walk.items.size()), QString::number(walk.hidden),
                                 plan.grid < 2 ? QStringLiteral("off") : QString::number(plan.grid, 'g', 6));
    for (const auto& [kind, found] : findings) {
        Diag::warn(KTag) << QStringLiteral("%1 %2 x%3").arg(name, kind, QString::number(found.count));
        for (const QString& sample : found.samples)
            Diag::warn(KTag) << QStringLiteral("    ") + sample;
        if (found.count > found.samples.size())
            Diag::warn(KTag) << QStringLiteral("    ... and %1 more").arg(found.count - found.samples.size());
    }
    if (findings.empty()) Diag::info(KTag) << name + QStringLiteral(": clean");
    if (!plan.dir.isEmpty()) writeDump(walk.items, name, plan, size);
}

int diff(const QString& a, const QString& b) {
    PathMap itemsA;
    PathMap itemsB;
    // -1 means that a dump could not be loaded, which keeps it apart from 0 for no unexpected
    // differences. The second file is not tried when the first fails.
    if (!loadDump(a, &itemsA) || !loadDump(b, &itemsB)) return -1;
    const std::vector<Expectation> entries = readExpected(a);

    Tally tally;
    // This pass finds items that are gone or changed, and the one over the second dump only those
    // that are new, so each path is handled once. Both run in path order, which keeps the log
    // stable.
    for (auto it = itemsA.cbegin(); it != itemsA.cend(); ++it) {
        const auto other = itemsB.constFind(it.key());
        if (other == itemsB.cend())
            reportPresence(entries, it.key(), QStringLiteral("gone"), QStringLiteral("gone "), tally);
        else
            compareItem(entries, it.key(), it.value(), other.value(), tally);
    }
    for (auto it = itemsB.cbegin(); it != itemsB.cend(); ++it)
        if (!itemsA.contains(it.key()))
            reportPresence(entries, it.key(), QStringLiteral("new"), QStringLiteral("new  "), tally);

    const QString title = QStringLiteral("%1 -> %2").arg(a, b);
    const QString suffix =
        tally.expected > 0 ? QStringLiteral(" (%1 expected)").arg(tally.expected) : QString();
    const QString count = QString::number(itemsA.size());
    if (tally.unexpected > 0)
        Diag::warn(KTag) << QStringLiteral("%1: %2 differences%3 over %4 items")
                                .arg(title, QString::number(tally.unexpected), suffix, count);
    else
        Diag::info(KTag) << QStringLiteral("%1: matches%2, %3 items").arg(title, suffix, count);
    // Expected differences are mentioned in the summary but not returned, so they do not make the
    // comparison fail.
    return tally.unexpected;
}

bool diffRequested(const QStringList& arguments, int& exitCode) {
    const auto option = std::find_if(arguments.cbegin(), arguments.cend(), [](const QString& a) {
        return a.startsWith(QLatin1String("--audit-diff="));
    });
    // The exit code is left untouched when the option is absent, and the caller goes on as usual.
    // Only the first such option is looked at.
    if (option == arguments.cend()) return false;
    // 13 is the length of the option. The comma is the separator, so a path that contains one
    // gives more than two parts and is refused.
    const QStringList paths = option->mid(13).split(QLatin1Char(','));
    if (paths.size() != 2) {
        Diag::error(KTag) << QStringLiteral("--audit-diff= takes two paths separated by a comma");
        exitCode = 2;
        return true;
    }
    const int result = diff(paths[0], paths[1]);
    // 0 for a match, 1 for unexpected differences and 2 when the comparison could not be made, the
    // same code as for a malformed option.
    exitCode = result < 0 ? 2 : result > 0 ? 1 : 0;
    return true;
}

}  // namespace SkinAudit
