/*
 * Turns the command line into a skin name and a skin into what Qt needs to draw it. resolve yields
 * a name that SkinDefs::byName knows, controlsStyle takes that skin's definition, and install
 * hands the name to the engine's file selector. install has to come before the engine loads QML,
 * because variants are picked as files are resolved.
 */
#include "tray/skins/Skins.h"

#include "tray/shell/Diag.h"

#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QQmlEngine>
#include <QQmlFileSelector>
#include <QSet>

namespace Skins {

namespace {

const QLatin1String KFallbackStyle("Basic");

// Whether a Controls style module of that name is installed where the QML
// engine looks for modules.
bool styleInstalled(const QString& style) {
    // Qt's own import folder comes first, then the folders listed in both variables. Empty pieces
    // are dropped, as an empty root would probe from the top of the file system.
    QStringList roots{QLibraryInfo::path(QLibraryInfo::QmlImportsPath)};
    for (const char* variable : {"QML_IMPORT_PATH", "QML2_IMPORT_PATH"})
        roots += qEnvironmentVariable(variable).split(QDir::listSeparator(), Qt::SkipEmptyParts);
    for (const QString& root : roots)
        if (QFileInfo::exists(root + QStringLiteral("/QtQuick/Controls/") + style +
                              QStringLiteral("/qmldir")))
            return true;
    return false;
}

}  // namespace

QString usage() {
    return QStringLiteral("  --skin=NAME    which design language to draw (%1; default %2)")
        .arg(SkinDefs::names().join(QLatin1Char('|')), SkinDefs::platformDefault());
}

QString resolve(const QStringList& arguments) {
    QString candidate;
    // Later options overwrite earlier ones, so "--skin=winui --skin=" ends with an empty candidate
    // and gives the default.
    for (const QString& argument : arguments)
        if (argument.startsWith(QLatin1String("--skin="))) candidate = argument.mid(7);
    if (candidate.isEmpty()) return SkinDefs::platformDefault();
    if (SkinDefs::byName(candidate)) return candidate;
    Diag::warn("skin") << QStringLiteral("no skin called %1; known skins are %2. Using %3.")
                              .arg(candidate, SkinDefs::names().join(QStringLiteral(", ")),
                                   SkinDefs::platformDefault());
    return SkinDefs::platformDefault();
}

QString controlsStyle(const SkinDefs::Definition& definition) {
    const QString& style = definition.controlsStyle;
    if (style.isEmpty() || styleInstalled(style)) return style;
    static QSet<QString> logged;
    if (!logged.contains(style)) {
        logged.insert(style);
        Diag::info("skin") << QStringLiteral(
                                  "the Qt Quick Controls style \"%1\" is not installed in Qt %2; "
                                  "drawing with \"%3\"")
                                  .arg(style, QString::fromLatin1(qVersion()), KFallbackStyle);
    }
    return KFallbackStyle;
}

void install(QQmlEngine* engine, const QString& name) {
    if (!engine) return;
    // Reusing the engine's direct child keeps repeated calls from stacking selectors. A new one is
    // parented to the engine, which deletes it.
    auto* selector = engine->findChild<QQmlFileSelector*>(QString(), Qt::FindDirectChildrenOnly);
    if (!selector) selector = new QQmlFileSelector(engine, engine);
    selector->setExtraSelectors({name});
    Diag::info("skin") << QStringLiteral("component overrides will be read from /qml/+%1/").arg(name);
}

}  // namespace Skins
