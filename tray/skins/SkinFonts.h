#pragma once
// The faces the skins name (Baskerville, Optima, Menlo, the Segoe families)
// on a machine that has none of them.
//
// The build lays the skins' fontconfig file into the application bundle,
// Contents/Resources/fonts.conf, which maps each family to a DejaVu face of
// the same kind. useBundledConfig() points fontconfig at it before Qt loads
// any font, unless the environment already names a file
// (FONTCONFIG_FILE), so that every start of the tray (from a shell, the
// login item's autostart entry or a file manager) draws the same faces.
// logReport() writes the file in use and the face each family resolved to
// into the tray log's "fonts" lines.
//
// Threads: main thread; useBundledConfig() runs before the application
// object exists and before any other tray thread.

#include <QString>

namespace SkinFonts {

// Where the file came from: the environment, the bundle, or nowhere
// (fontconfig's own configuration).
enum class Source { Environment, Bundle, None };

// The bundle's file for a bundle folder ("<bundle>/Contents/Resources/fonts.conf").
QString bundledConfig(const QString& bundlePath);

// Sets FONTCONFIG_FILE to the bundle's file when the environment names
// none (or an empty one) and the file exists. Returns where the file in
// use comes from; *path (optional) is that file, empty for None.
Source useBundledConfig(QString* path = nullptr);

// The "fonts" lines of the tray log: the file in use (and where it came
// from) and, for each family the skins name, the family Qt resolved it to.
// Needs the application object.
void logReport();

}  // namespace SkinFonts
