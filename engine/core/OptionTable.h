#pragma once
// The engine's option table: every command-line option with its names, value
// name, default and help text, in the order --help lists them. Main thread,
// during start-up.

#include "TavroVersion.h"

class QCommandLineParser;

namespace Tavro {

// What --version prints, and the application's name and version at start-up.
inline constexpr char KApplicationName[] = "Tavro server";
inline constexpr const char* KApplicationVersion = KProductVersion;
inline constexpr char KApplicationDescription[] = "Tavro server";

// Number of options the table adds besides the built-in help and version.
inline constexpr int KOptionCount = 47;

// Sets the description, adds the built-in help (-h) and version (-v) options,
// then the table's options in listing order. Cannot fail.
void setupCommandLineOptions(QCommandLineParser& parser);

}  // namespace Tavro
