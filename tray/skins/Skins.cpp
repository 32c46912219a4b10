#include "tray/skins/Skins.h"

#include "tray/skins/SkinDefs.h"

#include <QQmlEngine>
#include <QQmlFileSelector>

namespace Skins {

QString usage() {
    return QStringLiteral("  --skin=NAME    which design language to draw (%1; default %2)\n")
        .arg(SkinDefs::names().join(QLatin1Char('|')), SkinDefs::defaultName());
}

QString resolve(const QStringList& arguments) {
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].startsWith(QLatin1String("--skin="))) continue;
        const QString name = arguments[i].mid(7);
        return SkinDefs::names().contains(name) ? name : SkinDefs::defaultName();
    }
    return SkinDefs::defaultName();
}

void install(QQmlEngine* engine, const QString& name) {
    if (!engine) return;
    auto* selector = new QQmlFileSelector(engine, engine);
    selector->setExtraSelectors({name});
}

}  // namespace Skins
