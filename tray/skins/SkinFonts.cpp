/*
 * Settles which fontconfig file the process uses, publishes it through the environment, and keeps
 * the decision in gSource and gPath for logReport to state later. useBundledConfig therefore has
 * to run before the report, which otherwise says none.
 */
#include "tray/skins/SkinFonts.h"

#include "platform/shell/Process.h"
#include "tray/shell/Diag.h"

#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QStringList>

namespace SkinFonts {

namespace {

// What useBundledConfig decided, for the report.
Source gSource = Source::None;
QString gPath;

// The families the skins' type roles name, one per kind of face.
const char* const KFamilies[] = {"Baskerville", "Optima", "Menlo", "Segoe UI", "Cascadia Mono"};

const char* sourceName(Source source) {
    switch (source) {
        case Source::Environment:
            return "from FONTCONFIG_FILE";
        case Source::Bundle:
            return "the bundle's";
        default:
            return "none";
    }
}

}  // namespace

QString bundledConfig(const QString& bundlePath) {
    return bundlePath.isEmpty() ? QString() : bundlePath + QStringLiteral("/Contents/Resources/fonts.conf");
}

Source useBundledConfig(QString* path) {
    const QString named = qEnvironmentVariable("FONTCONFIG_FILE");
    if (!named.isEmpty()) {
        gSource = Source::Environment;
        // The named file is taken as given: its existence is not checked, so the report repeats
        // the variable's value.
        gPath = named;
    } else {
        const QString bundled = bundledConfig(QString::fromStdString(platform::shell::mainBundle().path));
        if (!bundled.isEmpty() && QFileInfo(bundled).isFile()) {
            // The variable belongs to the whole process, and encodeName writes the path in the
            // bytes the file system uses.
            qputenv("FONTCONFIG_FILE", QFile::encodeName(bundled));
            gSource = Source::Bundle;
            gPath = bundled;
        } else {
            gSource = Source::None;
            gPath.clear();
        }
    }
    if (path) *path = gPath;
    return gSource;
}

void logReport() {
    if (gSource == Source::None)
        Diag::info("fonts") << QStringLiteral("fontconfig file: none (fontconfig's own configuration)");
    else
        Diag::info("fonts") << QStringLiteral("fontconfig file: %1 (%2)")
                                   .arg(gPath, QString::fromLatin1(sourceName(gSource)));
    QStringList faces;
    for (const char* family : KFamilies) {
        // QFont only holds the family asked for; QFontInfo gives the one that font matching
        // settled on, so a substitution shows up as a different name after the equals sign.
        const QFontInfo resolved(QFont(QString::fromLatin1(family)));
        faces << QStringLiteral("%1=%2").arg(QString::fromLatin1(family), resolved.family());
    }
    Diag::info("fonts") << QStringLiteral("faces: ") + faces.join(QStringLiteral(", "));
}

}  // namespace SkinFonts
