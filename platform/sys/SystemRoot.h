#pragma once
// The simulated system's file tree and its command-line tools.
//
// Root: the absolute paths of the real system that the tray and its tools
// use (plug-in and daemon folders, receipts, status and log files) lie under
// "<world folder>/root" (see platform/world). A program that writes into the
// system refuses to run when that root resolves to "/".
//
// Tools: the system tools the tray runs by absolute path (osascript,
// installer, launchctl, pkgutil, log, system_profiler, kextstat, csrutil,
// ps) are our stand-ins, found through one table in the stand-in folder:
// $TAVRO_TOOL_DIR when set and not empty, else the folder the build put them
// in. Tools outside the table (df, lsof, kill) are the system's own.
//
// Threads: any.

#include <string>
#include <string_view>

namespace platform::sys {

// "<world folder>/root" (not created here).
std::string systemRoot();
// True when systemRoot() is the real root "/" (after resolving links):
// writers must then refuse to run.
bool systemRootIsReal();
// systemRoot() + path for an absolute path; other paths unchanged.
std::string systemPath(std::string_view absolute);

// The stand-in folder.
std::string toolFolder();
// The program to run for a tool named by its absolute system path: the
// stand-in for a path in the table, else the path unchanged.
std::string toolPath(std::string_view absolute);
// The stand-in's file name for a path in the table ("osascript" for
// "/usr/bin/osascript"), else empty.
std::string_view toolName(std::string_view absolute);

}  // namespace platform::sys
