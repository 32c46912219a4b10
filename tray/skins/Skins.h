#pragma once
// Choosing the skin: the --skin=NAME option and the QML file selector that
// lets a skin replace a base QML file with its own ("+<name>/" variants).
//
// Threads: main thread.

#include <QString>
#include <QStringList>

class QQmlEngine;

namespace Skins {

QString usage();
// The first --skin= value when it names a skin, else the default.
QString resolve(const QStringList& arguments);
void install(QQmlEngine* engine, const QString& name);

}  // namespace Skins
