#pragma once
// What the stand-ins of the system tools share: the refusal to touch the
// real system, paths inside the simulated system root, the property lists
// they read and write, and the launchd job registry.
//
// Every stand-in runs as the calling user, never through sudo or setuid; the
// "system" it changes is the folder platform::sys::systemRoot().
//
// Threads: single-threaded programs.

#include "platform/sys/PropertyList.h"

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::tools {

// Prints "<tool>: ..." and returns true when the world's folder cannot be
// used (the line gives its reason) or the system root is the real "/" (or
// cannot be resolved): the tool must then exit without doing anything.
bool refuseRealRoot(const char* tool);

// The path inside the system root for a system path as a script writes it;
// a path already inside the root is kept.
std::string insideRoot(const std::string& path);

// Makes the system root's standard folders (/private/var/run,
// /private/var/db/receipts, /private/var/log, /Library/LaunchDaemons,
// /Library/Audio/Plug-Ins/HAL, /Library/Application Support) and /var as a
// link to private/var, as on the real system. False with *error on failure.
bool makeSystemSkeleton(std::string* error);

// The whole contents of a regular file; false (and empty text) for anything
// else, a named pipe or a device among them, which is never waited on.
bool readRegularFile(const std::string& path, std::string* text);
// readRegularFile's text, empty on failure.
std::string readFile(const std::string& path);

// True once the folder is gone: a job of a test's world ends with it.
bool folderGone(const std::string& folder);

// The property list readers and XML escaping of platform/sys.
using sys::plistStringArray;
using sys::plistStrings;
using sys::xmlEscape;

// The tools' entry points, each given its own command line.
int osascriptMain(int argc, char** argv);
int installerMain(int argc, char** argv);
int launchctlMain(int argc, char** argv);
int pkgutilMain(int argc, char** argv);
int logMain(int argc, char** argv);
int systemProfilerMain(int argc, char** argv);
int kextstatMain(int argc, char** argv);
int csrutilMain(int argc, char** argv);
int psMain(int argc, char** argv);

}  // namespace platform::tools
