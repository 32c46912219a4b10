#pragma once
// Icons drawn for the QML windows through the image provider "glyph"
// ("image://glyph/<name>"), named by meaning. --icons=WHICH picks how they
// are drawn; this system draws every one as a simple shape.
//
// Threads: main thread (the provider renders on Qt Quick's threads).

#include <QString>

class QQmlEngine;

namespace Glyphs {

QString usage();
void apply(const QString& which);
// The value given to apply ("auto" before).
QString mode();
void install(QQmlEngine* engine);

}  // namespace Glyphs
