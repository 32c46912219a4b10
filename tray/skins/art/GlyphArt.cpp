// Draws the tray's icon art from simple geometry (rings, strokes, boxes):
// the traced outlines "glyph/XXXX.svg", one per code point of the winui
// skin's icon tokens, in the outline format (viewBox "0 -2048 2048 2048",
// one filled path), and the pictures "ic_*.png" (16 and 32 pixels, "@2x";
// the zoom tiles' samples 57 and 114) and "ic_*.svg" of the mac skin, white
// on transparent (the tray tints them).
//
// Every shape is designed on a 24-unit square, y downwards, with 1.5-unit
// strokes. Usage: tavro_glyph_art <resource folder>; scripts/make-glyph-art
// runs it over tray/resources. The output is deterministic.
#include "tray/skins/art/GuideArt.h"
#include "tray/skins/art/SetupArt.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QTextStream>
#include <QTransform>

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

namespace {

using Path = QPainterPath;

// A stroke reaches 0.75 to either side of its centre line, which is why many frames sit on quarter
// units: a frame at x 2.75 has its outer edge at 2.
constexpr double KStroke = 1.5;  // design units
constexpr double KGrid = 24.0;   // design units a side
constexpr int KEm = 2048;        // outline units a side

// Turns a centre line into the filled area its stroke covers, so lines and solid shapes can be
// combined and filled alike.
Path stroke(const Path& path, double width = KStroke, Qt::PenCapStyle cap = Qt::RoundCap,
            Qt::PenJoinStyle join = Qt::RoundJoin) {
    QPainterPathStroker stroker;
    stroker.setWidth(width);
    stroker.setCapStyle(cap);
    stroker.setJoinStyle(join);
    return stroker.createStroke(path);
}

// Needs at least one point, as the first is read before the loop. Closing the path gives the last
// corner a join where there would otherwise be two caps.
Path polyline(std::initializer_list<QPointF> points, bool closed = false) {
    Path p;
    auto it = points.begin();
    p.moveTo(*it);
    for (++it; it != points.end(); ++it)
        p.lineTo(*it);
    if (closed) p.closeSubpath();
    return p;
}

Path line(double x1, double y1, double x2, double y2, double width = KStroke,
          Qt::PenCapStyle cap = Qt::RoundCap) {
    return stroke(polyline({{x1, y1}, {x2, y2}}), width, cap);
}

Path disc(double cx, double cy, double r) {
    Path p;
    p.addEllipse(QPointF(cx, cy), r, r);
    return p;
}

Path ring(double cx, double cy, double r, double width = KStroke) {
    return stroke(disc(cx, cy, r), width);
}

Path box(double x, double y, double w, double h, double r = 0) {
    Path p;
    if (r > 0)
        p.addRoundedRect(QRectF(x, y, w, h), r, r);
    else
        p.addRect(QRectF(x, y, w, h));
    return p;
}

// The rectangle is the stroke's centre line, so the frame is larger outside by half the width on
// each side. Without a radius the mitre join keeps the corners sharp; the closed path has no ends
// for the cap to act on.
Path frame(double x, double y, double w, double h, double r = 0, double width = KStroke) {
    return stroke(box(x, y, w, h, r), width, Qt::SquareCap, r > 0 ? Qt::RoundJoin : Qt::MiterJoin);
}

// An open arc of the circle in `rect`, from `start` degrees sweeping `sweep`
// (Qt's angles: counter-clockwise on screen, 0 at three o'clock).
Path arc(const QRectF& rect, double start, double sweep, double width = KStroke) {
    Path p;
    p.arcMoveTo(rect, start);
    p.arcTo(rect, start, sweep);
    return stroke(p, width);
}

// Joins the parts as areas, so an overlap counts once. simplified() returns a path without
// crossing edges that uses the odd-even rule, and holes such as a ring's centre survive as inner
// contours.
Path unite(std::initializer_list<Path> parts) {
    Path all;
    all.setFillRule(Qt::WindingFill);
    for (const Path& part : parts)
        all = all.united(part);
    return all.simplified();
}

// ---- shapes ----

Path gear() {
    // The teeth are boxes reaching from 10.5 down to 5.5 units from the centre, so they sink 1.5
    // units into the radius 7 disc and unite with it without a gap. The hole is cut last, after
    // the teeth are on.
    Path body = disc(12, 12, 7);
    for (int i = 0; i < 8; ++i) {
        QTransform t;
        // Qt applies the step added last to a point first: the tooth turns about the origin and is
        // then moved to the centre of the square.
        t.translate(12, 12);
        t.rotate(i * 45);
        body = body.united(t.map(box(-1.75, -10.5, 3.5, 5, 0.8)));
    }
    return body.subtracted(disc(12, 12, 3)).simplified();
}

// With their round caps the rays cover radii 6.25 to 10.25. That clears both centres, the filled
// disc ending at 4.5 and the hollow ring at 4.75.
Path sun(bool filled) {
    Path rays;
    for (int i = 0; i < 8; ++i) {
        const double a = i * M_PI / 4;
        rays = rays.united(
            line(12 + 7 * std::cos(a), 12 + 7 * std::sin(a), 12 + 9.5 * std::cos(a), 12 + 9.5 * std::sin(a)));
    }
    return unite({filled ? disc(12, 12, 4.5) : ring(12, 12, 4), rays});
}

// The stem starts at y 17, inside the frame's lower stroke (16 to 17.5), so screen, stem and foot
// merge into one piece.
Path monitor() {
    return unite({frame(2.75, 4.75, 18.5, 12, 1.5), line(12, 17, 12, 20), line(8, 20.5, 16, 20.5)});
}

Path microphone(bool filled) {
    // The cradle is the lower half of a circle: starting at 180 degrees and sweeping 180
    // counter-clockwise passes through the bottom, at y 17, where the stem begins.
    Path cup;
    cup.arcMoveTo(QRectF(6, 5, 12, 12), 180);
    cup.arcTo(QRectF(6, 5, 12, 12), 180, 180);
    return unite({filled ? box(9, 2.5, 6, 11, 3) : frame(9.25, 3.25, 5.5, 10, 2.75), stroke(cup),
                  line(12, 17, 12, 21), line(8.5, 21, 15.5, 21)});
}

// The inset is measured from the sides of the square to the strokes' end points: 8.5 gives arms
// from 8.5 to 15.5, short enough to stay inside a ring of radius 9.
Path cross(double inset, double width) {
    return unite({line(inset, inset, 24 - inset, 24 - inset, width),
                  line(24 - inset, inset, inset, 24 - inset, width)});
}

// The outline runs clockwise from the tip at (12, 2) and back to it. The core is a smaller drop
// whose base at y 21 stays one unit above the flame's, so cutting it out leaves a closed hole.
Path flame() {
    Path p;
    p.moveTo(12, 2);
    p.cubicTo(13, 6, 19, 9, 19, 14.5);
    p.cubicTo(19, 18.6, 15.9, 22, 12, 22);
    p.cubicTo(8.1, 22, 5, 18.6, 5, 14.5);
    p.cubicTo(5, 11, 7.5, 9, 8.5, 7);
    p.cubicTo(9, 9.5, 10, 10.5, 11, 11);
    p.cubicTo(11.5, 8, 12.5, 5, 12, 2);
    p.closeSubpath();
    Path core;
    core.moveTo(12, 13);
    core.cubicTo(13.5, 15, 15, 16, 15, 18);
    core.cubicTo(15, 19.7, 13.7, 21, 12, 21);
    core.cubicTo(10.3, 21, 9, 19.7, 9, 18);
    core.cubicTo(9, 16, 11, 15, 12, 13);
    core.closeSubpath();
    return p.subtracted(core).simplified();
}

// A tablet held sideways: a wide bezel with its camera dot and the screen
// inside; the upright form is the same turned a quarter.
Path tablet(bool upright) {
    const Path flat =
        unite({frame(2.25, 5.75, 19.5, 12.5, 2.25), disc(4.75, 12, 0.75), frame(6.5, 8, 13, 8, 0.5, 1)});
    if (!upright) return flat;
    QTransform t;
    // Turns about the centre of the square instead of its origin, which keeps the result inside
    // the square. The camera dot at (4.75, 12) lands on (12, 4.75), at the top.
    t.translate(12, 12);
    t.rotate(90);
    t.translate(-12, -12);
    return t.map(flat);
}

// A sample screen at one zoom step (0 the smallest text, 3 the default): a
// window whose lines of text grow thicker and fewer with the step.
Path zoomSample(int step) {
    const double thick = 0.9 + 0.45 * step;
    const double pitch = 2.1 + 1.1 * step;
    // Flat caps let the title line end exactly at the frame's inner edges, x 4.5 and 19.5.
    Path page = unite({frame(3.75, 4.75, 16.5, 14.5, 1.5), line(4.5, 7.75, 19.5, 7.75, 1, Qt::FlatCap)});
    int row = 0;
    // The test is on a line's lower edge, not its centre, so thick lines also stay clear of the
    // frame's inner edge at 18.5. Odd rows are shorter, like the ragged end of a paragraph.
    for (double y = 9.75 + thick / 2; y + thick / 2 <= 17.5; y += pitch, ++row)
        page = page.united(line(6.5, y, row % 2 ? 13.5 : 17.5, y, thick));
    return page.simplified();
}

// The drawing is held as a function, so building the table draws nothing; main calls it when it
// writes the file.
struct Outline {
    uint code;
    std::function<Path()> draw;
};

// Built on the first call and shared afterwards. Code points have to differ, since each becomes a
// file name and a repeat would overwrite the earlier file.
const std::vector<Outline>& outlines() {
    static const std::vector<Outline> all = {
        {0xE706, [] { return sun(false); }},
        {0xE713, [] { return gear(); }},
        {0xE720, [] { return microphone(false); }},
        {0xE765,  // keyboard
         [] {
             // Keys are 1.6 wide and 3 apart, so the last column ends at x 18.6, inside the
             // frame's inner edge at 20.5. The long stroke at y 15 is the space bar.
             Path keys = frame(2.75, 6.75, 18.5, 11, 2);
             for (int row = 0; row < 2; ++row)
                 for (int col = 0; col < 5; ++col)
                     keys = keys.united(box(5 + col * 3, 9 + row * 2.75, 1.6, 1.6, 0.3));
             return unite({keys, line(8.5, 15, 15.5, 15)});
         }},
        {0xE76C,
         [] {
             return stroke(polyline({{9, 5}, {16, 12}, {9, 19}}));
         }},      // chevron
        {0xE790,  // palette
         [] {
             return unite(
                 {ring(12, 12, 9), disc(8, 9, 1.4), disc(12, 7, 1.4), disc(16, 9, 1.4), ring(15, 15.5, 1.8)});
         }},
        {0xE7BA,  // warning
         [] {
             return unite({stroke(polyline({{12, 3}, {22, 20.5}, {2, 20.5}}, true)), line(12, 9, 12, 14),
                           disc(12, 17, 1.1)});
         }},
        {0xE7E8,  // power
         [] {
             // The arc starts at 120 degrees and sweeps 300 to end at 60, leaving a gap of 60
             // degrees at the top, centred on the bar.
             return unite({arc(QRectF(4, 4, 16, 16), 120, 300), line(12, 2, 12, 11)});
         }},
        {0xE7F4, [] { return monitor(); }},
        {0xE839,  // network
         [] {
             // The three rectangles share the dot's centre (12, 20), with radii 4, 8 and 12. The
             // outer circle leaves the square, but the quarter drawn, 45 to 135 degrees, stays
             // within it.
             return unite({arc(QRectF(8, 16, 8, 8), 45, 90), arc(QRectF(4, 12, 16, 16), 45, 90),
                           arc(QRectF(0, 8, 24, 24), 45, 90), disc(12, 20, 1.3)});
         }},
        {0xE8AB,  // scroll across
         [] {
             return unite({line(3, 12, 21, 12), stroke(polyline({{7, 8}, {3, 12}, {7, 16}})),
                           stroke(polyline({{17, 8}, {21, 12}, {17, 16}}))});
         }},
        {0xE8B0,  // cursor
         [] {
             return stroke(
                 polyline({{6, 3}, {6, 19}, {10, 15}, {13, 21}, {15, 20}, {12, 14}, {18, 14}}, true));
         }},
        {0xE8BB, [] { return cross(5, 1.2); }},  // close
        {0xE8C8,                                 // mirror
         [] {
             // The frame's stroke reaches from y 6 to 18, which matches the height of the filled
             // panel beside it.
             return unite({frame(2.75, 6.75, 8, 10.5, 1.5), box(13.25, 6, 8, 12, 1.5)});
         }},
        {0xE8CB,  // scroll down
         [] {
             return unite({line(12, 3, 12, 20), stroke(polyline({{6, 14}, {12, 20}, {18, 14}}))});
         }},
        {0xE921, [] { return line(5, 12, 19, 12, 1, Qt::FlatCap); }},  // minimise
        {0xE922, [] { return frame(5.5, 5.5, 13, 13, 0, 1); }},        // maximise
        {0xE923,                                                       // restore
         [] {
             // The window behind is an open line showing only its uncovered part: it leaves the
             // front frame's top edge at (8.5, 8.5) and returns to its right edge at (15.5, 15.5).
             return unite({frame(5.5, 8.5, 10, 10, 0, 1),
                           stroke(polyline({{8.5, 8.5}, {8.5, 5.5}, {18.5, 5.5}, {18.5, 15.5}, {15.5, 15.5}}),
                                  1, Qt::FlatCap, Qt::MiterJoin)});
         }},
        {0xE962,  // mouse
         [] {
             // The corner radius is half the width of 11.5, so the top and bottom are full half
             // circles.
             return unite({frame(6.25, 3.25, 11.5, 17.5, 5.75), line(12, 6.5, 12, 9.5)});
         }},
        {0xE9A6,  // fit
         [] {
             return unite({stroke(polyline({{3, 8}, {3, 3}, {8, 3}})),
                           stroke(polyline({{16, 3}, {21, 3}, {21, 8}})),
                           stroke(polyline({{21, 16}, {21, 21}, {16, 21}})),
                           stroke(polyline({{8, 21}, {3, 21}, {3, 16}})), frame(7.75, 7.75, 8.5, 8.5, 1)});
         }},
        {0xE9CA,  // warmth
         [] {
             return unite({frame(10.25, 2.75, 3.5, 12, 1.75), ring(12, 18, 3.25), disc(12, 18, 1.6),
                           line(16.5, 6, 18.5, 6), line(16.5, 9.5, 18.5, 9.5)});
         }},
        {0xE9D9,  // diagnostic
         [] {
             return stroke(polyline({{2, 12}, {7, 12}, {9, 7}, {13, 18}, {16, 10}, {18, 12}, {22, 12}}));
         }},
        {0xEC4A,  // speed
         [] {
             // The needle starts at the arc's centre (12, 14) and is about 6.7 long, so its tip
             // stops short of the arc's inner edge at radius 8.25.
             return unite({arc(QRectF(3, 5, 18, 18), 0, 180), line(12, 14, 16.5, 9), disc(12, 14, 1.6)});
         }},
        {0xF0E3,  // clipboard
         [] {
             return unite({frame(5.25, 4.25, 13.5, 17.5, 2), box(9, 2, 6, 4, 1), line(8.5, 11, 15.5, 11),
                           line(8.5, 15, 13.5, 15)});
         }},
    };
    return all;
}

// The side applies to PNG pictures only; main writes the vector ones at 24 by 24.
struct Picture {
    const char* name;
    bool vector;  // an .svg, else .png at `side` and twice that ("@2x")
    std::function<Path()> draw;
    int side = 16;
};

constexpr int KTileSide = 57;  // the zoom tiles' sample pictures, as the tile's outline picture

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = {
        {"ic_gear", false, [] { return gear(); }},
        {"ic_close", false,
         [] {
             return unite({ring(12, 12, 9), cross(8.5, KStroke)});
         }},
        {"ic_dismiss", true, [] { return cross(6, KStroke); }},
        {"ic_sun", false, [] { return sun(true); }},
        {"ic_ember", false, [] { return flame(); }},
        {"ic_mirror", false,
         [] {
             return unite({frame(1.75, 6.75, 9.5, 8, 1), frame(12.75, 6.75, 9.5, 8, 1), line(4, 18, 9, 18),
                           line(15, 18, 20, 18)});
         }},
        {"ic_extend", false,
         [] {
             // The filled right-hand screen tells this picture from ic_mirror. Its box spans y 6
             // to 15.5, the outer edges of the frame beside it.
             return unite({frame(1.75, 6.75, 9.5, 8, 1), box(12.5, 6, 10, 9.5, 1), line(4, 18, 9, 18),
                           line(15, 18, 20, 18)});
         }},
        {"ic_screen", false, [] { return monitor(); }},
        {"ic_microphone", true, [] { return microphone(true); }},
        {"ic_macbook", false,
         [] {
             return unite({frame(4.75, 5.25, 14.5, 10, 1), box(1.5, 16.5, 21, 2.25, 1)});
         }},
        {"ic_macaio", false,
         [] {
             return unite({frame(2.75, 3.75, 18.5, 13, 1.5), line(3.5, 13.75, 20.5, 13.75, 1, Qt::FlatCap),
                           stroke(polyline({{10, 17}, {9.5, 20.5}, {14.5, 20.5}, {14, 17}}))});
         }},
        {"ic_kx3", false, [] { return tablet(false); }},
        {"ic_kx3_portrait", false, [] { return tablet(true); }},
        {"ic_zoom0", false, [] { return zoomSample(0); }, KTileSide},
        {"ic_zoom1", false, [] { return zoomSample(1); }, KTileSide},
        {"ic_zoom2", false, [] { return zoomSample(2); }, KTileSide},
        {"ic_zoom3", false, [] { return zoomSample(3); }, KTileSide},
    };
    return all;
}

// ---- writing ----

QString num(double v) {
    // Rounds to one decimal and trims it when it is zero, which keeps the files short: 12.04
    // becomes 12 and 12.06 becomes 12.1. A small negative such as -0.04 can come out as "-0" and
    // is written as 0.
    QString s = QString::number(std::round(v * 10) / 10, 'f', 1);
    if (s.endsWith(QLatin1String(".0"))) s.chop(2);
    if (s == QLatin1String("-0")) s = QStringLiteral("0");
    return s;
}

// SVG path data of the path mapped through t: moves, lines, cubic curves.
QString pathData(const Path& path, const QTransform& t) {
    QStringList out;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        const QPointF p = t.map(QPointF(e.x, e.y));
        if (e.type == QPainterPath::MoveToElement) {
            // A move starts a new contour, so the one before it is closed first; the last is
            // closed after the loop. An empty path gives an empty string.
            if (i > 0) out << QStringLiteral("Z");
            out << QStringLiteral("M%1 %2").arg(num(p.x()), num(p.y()));
        } else if (e.type == QPainterPath::LineToElement) {
            out << QStringLiteral("L%1 %2").arg(num(p.x()), num(p.y()));
        } else if (e.type == QPainterPath::CurveToElement) {
            // Qt stores a cubic as three elements in a row: the first control point, the second,
            // and the end point. All are read here, and the index then skips the two data
            // elements, which none of the branches handles.
            const QPointF c2 = t.map(QPointF(path.elementAt(i + 1).x, path.elementAt(i + 1).y));
            const QPointF end = t.map(QPointF(path.elementAt(i + 2).x, path.elementAt(i + 2).y));
            out << QStringLiteral("C%1 %2 %3 %4 %5 %6")
                       .arg(num(p.x()), num(p.y()), num(c2.x()), num(c2.y()), num(end.x()), num(end.y()));
            i += 2;
        }
    }
    if (!out.isEmpty()) out << QStringLiteral("Z");
    return out.join(QLatin1Char(' '));
}

bool writeText(const QString& path, const QString& text) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // write() returns -1 on an error and 0 for empty text, and both count as failure.
    return file.write(text.toUtf8()) > 0;
}

// SVG fills by the nonzero rule unless told otherwise, so an odd-even path has to carry the
// attribute or its holes could be painted over. The single side value fills both width and height.
QString svg(const QString& viewBox, int side, const QString& data, Qt::FillRule rule) {
    return QStringLiteral(
               "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"%1\" width=\"%2\" height=\"%2\">\n"
               "<path fill=\"#000000\"%3 d=\"%4\"/>\n</svg>\n")
        .arg(viewBox)
        .arg(side)
        .arg(rule == Qt::OddEvenFill ? QStringLiteral(" fill-rule=\"evenodd\"") : QString(), data);
}

QImage raster(const Path& path, int side) {
    QImage image(side, side, QImage::Format_ARGB32);
    // A new QImage has undefined pixels, so it is cleared before anything is painted.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The path keeps its design coordinates and the painter scales them. At side 16 a unit is two
    // thirds of a pixel, which makes the usual 1.5-unit stroke one pixel wide, and two at side 32.
    painter.scale(side / KGrid, side / KGrid);
    painter.fillPath(path, Qt::white);
    return image;
}

}  // namespace

int main(int argc, char** argv) {
    // Created before the arguments are counted, because Qt removes the options it recognises, such
    // as -platform, from argc and argv.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: tavro_glyph_art <resource folder>\n");
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // mkpath also makes the resource folder itself, which the pictures are written to, and
    // succeeds when the folders already exist.
    if (!QDir().mkpath(folder + QStringLiteral("/glyph"))) {
        std::fprintf(stderr, "tavro_glyph_art: cannot make %s/glyph\n", argv[1]);
        return 1;
    }
    // Collects results with &=, which still evaluates its right side after a failure, so one
    // unwritable file does not stop the rest but does make the exit status 1.
    bool ok = true;
    // Points are scaled first and then moved up by the full height, as the outline's box lies
    // above y 0: the centre (12, 12) becomes (1024, -1024).
    QTransform toEm;  // design square onto the outline's box
    toEm.translate(0, -KEm);
    toEm.scale(KEm / KGrid, KEm / KGrid);
    for (const Outline& o : outlines()) {
        const Path path = o.draw();
        // Four upper-case hex digits, so 0xE706 is written to glyph/E706.svg.
        const QString hex = QStringLiteral("%1").arg(o.code, 4, 16, QLatin1Char('0')).toUpper();
        ok &= writeText(folder + QStringLiteral("/glyph/") + hex + QStringLiteral(".svg"),
                        svg(QStringLiteral("0 -2048 2048 2048"), KEm, pathData(path, toEm), path.fillRule()));
    }
    for (const Picture& p : pictures()) {
        const Path path = p.draw();
        const QString base = folder + QLatin1Char('/') + QLatin1String(p.name);
        // Both PNG sizes are rendered from the path, so the "@2x" file is not an enlarged copy. It
        // is skipped when the smaller one cannot be saved.
        if (p.vector)
            ok &= writeText(
                base + QStringLiteral(".svg"),
                svg(QStringLiteral("0 0 24 24"), 24, pathData(path, QTransform()), path.fillRule()));
        else
            ok &= raster(path, p.side).save(base + QStringLiteral(".png")) &&
                  raster(path, 2 * p.side).save(base + QStringLiteral("@2x.png"));
    }
    ok &= drawGuideArt(folder);
    ok &= drawSetupArt(folder);
    if (!ok) std::fprintf(stderr, "tavro_glyph_art: could not write every file under %s\n", argv[1]);
    return ok ? 0 : 1;
}
