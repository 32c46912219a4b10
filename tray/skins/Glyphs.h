#pragma once
// Icons for the QML windows. A skin answers an icon name with a picture from
// the resources or with one character of its icon font; Glyphs turns that
// answer into something QML can draw, through the image provider "glyph":
//
//   image://glyph/<HEX>/<ARGB>                      traced outline of a code point
//   image://glyph/picture/<name>/<ARGB>[/<pixels>]  recoloured picture
//
// HEX is the code point in upper-case hexadecimal, at least four digits;
// ARGB the colour as eight lower-case hexadecimal digits, alpha first.
// A character is drawn as text when an installed icon font draws it, else as
// its traced outline ":/glyph/<HEX>.svg" (viewBox "0 -2048 2048 2048", one
// filled path), so a machine without the font still shows the shape.
//
// Threads: apply, reset, sourceFor, describe and their caches belong to the
// main thread. The provider keeps no state of its own; the parsed outlines it
// shares are guarded, so Qt Quick may call it from its loader threads.

#include <QColor>
#include <QList>
#include <QQuickImageProvider>
#include <QString>
#include <QStringList>

class QQmlEngine;

namespace Glyphs {

enum class Mode { Auto = 0, Font = 1, Traced = 2 };

// The --help lines of --icons=.
QString usage();

// Takes the value of --icons=: "auto", "font", "traced", or a comma-separated
// list of font families that replaces the skin's icon fonts in every font
// decision. Called once at start-up, before any skin or window exists.
void apply(const QString& value);
// Back to the start-up state: auto, no forced families, empty font caches,
// no parsed outlines.
// For tests and tools that try several option values in one process.
void reset();
Mode mode();
// The families --icons= named; empty unless it named some.
QStringList forcedFamilies();

// Registers a new provider under "glyph"; nothing without an engine.
void install(QQmlEngine* engine);

// The outline URL of the code point in that colour when it must be drawn as
// a picture (traced mode, or no candidate family draws it, and an outline
// exists); empty when it is drawn as text. An empty family list (a skin of
// pictures) always gives empty.
QString sourceFor(const QStringList& families, uint code, const QColor& color);

// The URL of the picture `name` (a resource path without ":/" and without
// extension, such as "ic_gear") recoloured; square at `pixels` when above 0.
// Empty for an empty name.
QString tintedSource(const QString& name, const QColor& color, int pixels);

// One line for the log: the mode, the icon fonts present, and how many of
// the codes are unavailable in them, traced, and drawn as missing-glyph boxes.
QString describe(const QStringList& families, const QList<uint>& codes);

// The HEX of a code point as it appears in outline URLs and file names.
QString hexOf(uint code);

// The image provider: outlines and pictures, rasterised at the size the
// requesting image asks for (at most 512 pixels a side), tinted while drawn.
class Provider : public QQuickImageProvider {
public:
    Provider();
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

}  // namespace Glyphs
