#pragma once
// The skins' definitions: for each skin its name, the Qt Quick Controls
// style it draws with and its design tokens (metrics, colours, words). Two
// skins, "mac" and "winui"; both draw with the Basic style for now.
//
// Threads: any (constant data).

#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace SkinDefs {

struct Definition {
    QString name;
    QString controlsStyle;  // empty: Qt's default style
    QVariantMap metric;     // "popupWidth", "grid", "rowHeight", ...
    QVariantMap color;      // role name -> colour text
    QVariantMap word;       // word name -> text
};

QStringList names();
// The platform's default skin.
QString defaultName();
// The definition of the named skin; the default skin's for an unknown name.
const Definition& byName(const QString& name);

}  // namespace SkinDefs
