#pragma once
// The two built-in skins, "mac" and "winui": who each one is (name, title,
// family, Qt Quick Controls style, window material, whether it follows the
// desktop's light and dark scheme, icon fonts) and the value of every design
// token the windows read: colours, metrics, type roles, durations, glyphs and
// platform words. Nothing else in the tray holds a colour, a size or a font of
// its own.
//
// Each definition is compiled-in data, built in full on the first call of its
// accessor (or of byName, names, platformDefault) and never changed; callers
// hold references or pointers to the process-lifetime objects.
//
// Threads: any; a first call from two threads builds a definition once.

#include <QColor>
#include <QFont>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace SkinDefs {

enum Family : int32_t { Mac = 0, WinUI = 1 };
enum Material : int32_t { Vibrancy = 0, Mica = 1, Acrylic = 2, Solid = 3 };

struct Definition {
    QString name;   // "mac" or "winui"; also the QML file-selector name
    QString title;  // "macOS" or "Windows 11"
    Family family = Mac;
    QString controlsStyle;  // applied at start-up when not empty
    Material material = Solid;
    bool followsScheme = false;  // false: always dark
    QStringList iconFonts;       // first is the icon font, the rest its substitutes
    QMap<QString, QColor> colorsDark;
    QMap<QString, QColor> colorsLight;  // empty when followsScheme is false
    QMap<QString, int> metrics;         // logical pixels (choiceColumns is a count)
    QMap<QString, QFont> type;          // type roles, each built by makeFont
    QMap<QString, int> motion;          // milliseconds
    QMap<QString, QString> glyphs;      // a picture URL ("qrc:", "image:") or one icon-font character
    QMap<QString, QString> words;
};

const Definition& mac();
const Definition& winui();
// The definition whose name equals `name` exactly (case-sensitive); null for
// any other string.
const Definition* byName(const QString& name);
// "mac", "winui".
QStringList names();
// "mac".
QString platformDefault();

// The font of one type role: families (the first is the family, the list the
// fallbacks; empty keeps the application's default family), pixel size,
// weight on Qt's 100-900 scale, and absolute letter spacing in pixels, set
// only when not exactly 0.
QFont makeFont(const QStringList& families, int pixelSize, int weight, double letterSpacing);

}  // namespace SkinDefs
