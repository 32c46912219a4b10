#pragma once
// Choosing the skin: the --skin=NAME option, its --help line, the Qt Quick
// Controls style the skin asks for, and the QML file selector that lets a
// skin replace a base QML file with its own ("qml/+<name>/" variants).
//
// Threads: main thread.

#include "tray/skins/SkinDefs.h"

#include <QString>
#include <QStringList>

class QQmlEngine;

namespace Skins {

// "  --skin=NAME    which design language to draw (mac|winui; default mac)".
QString usage();
// The last --skin= value when it names a skin; the platform default for no
// value, an empty one, or (with a warning) an unknown one.
QString resolve(const QStringList& arguments);
// The Controls style to apply for the definition: its own when this Qt has
// it installed, else "Basic" (logged once per style, since an absent style
// makes every window fail to load); empty when the definition asks for none.
QString controlsStyle(const SkinDefs::Definition& definition);
// Makes `name` the engine's one extra file selector; nothing without an engine.
void install(QQmlEngine* engine, const QString& name);

}  // namespace Skins
