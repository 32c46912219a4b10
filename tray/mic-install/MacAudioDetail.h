#pragma once
// The pieces the inspection and the diagnostic report are built from: facts
// of the running system (boot time, executable folder, sysctl values) and
// the report's own formatters and command runner. Exposed for their tests.
//
// Paths given here are where the files lie on this computer (after
// systemFile), and the report prints them as such.
//
// Threads: any; no state.

#include <QString>
#include <QStringList>

#include <cstdint>

namespace Tavro::MacAudioSupport::detail {

// The last boot in seconds since the epoch ("btime" of /proc/stat); 0 when
// it cannot be read.
qint64 bootTime();
// The folder of the running executable.
QString executableFolder();
// The file that holds the code of the program or bundle at path: a bundle's
// main executable (Contents/MacOS/ + its Info.plist's CFBundleExecutable),
// else the path itself.
QString codeFile(const QString& path);

// A sysctl's text value, or "?" when it cannot be read.
QString sysctlText(const char* name);
// "%1\n  size=… owner=… group=… mode=… born=… modified=… changed=…\n", or
// "%1: not present\n".
QString fileLine(const QString& path);
// The file's last 60,000 characters framed by its path, or its
// not-present / not-readable line.
QString fileSection(const QString& path);
// The processor architectures of a Mach-O file ("x86_64", "x86_64 arm64"),
// "not Mach-O" or "unreadable"; no line break.
QString machOArchs(const QString& path);
// The names of Mach-O processor types: 7 i386, 0x1000007 x86_64,
// 0x100000C arm64, others "cpu" + the decimal value.
QString cpuTypeName(uint32_t type);
// One line on the code signature of the program or bundle at path: its
// identity in the code-signing manifest; no line break.
QString signatureSummary(const QString& path);
// One line per entry of folder with its bundle identity and architectures.
QString folderListing(const QString& folder);

// Which part of a long output runCommand keeps: the last cap characters
// (after "[... N characters before this cut ...]"), or, for output sorted
// best first, the first cap characters (before "[... N characters after
// this cut ...]").
enum class CommandCut { KeepTail, KeepHead };

// Runs program (a system path; the stand-in answers for the tools in the
// stand-in table) with args, standard output and error merged, killed after
// timeoutMs; keeps cap characters of its output. Returns "$ program args\n"
// + output + "[exit N in M ms]\n" (or "[TIMED OUT, killed in M ms]"), or
// "[could not start program]\n". Blocks; its process object lives on the
// calling thread.
QString runCommand(const QString& program, const QStringList& args, int timeoutMs, int cap,
                   CommandCut cut = CommandCut::KeepTail);

// The lines of text (split at "\n") that contain any of names, ignoring
// case, each followed by "\n".
QString linesContainingAny(const QString& text, const QStringList& names);
// The lines of text that do not contain needle (case-sensitive), joined
// with "\n", plus one more "\n".
QString linesWithout(const QString& text, const QString& needle);
// The lines of the installer log at path (its last 4 MiB) whose first 19
// characters sort at or after sinceText, at most the last 120,000
// characters; "[install.log not readable]\n" when it cannot be opened.
QString installerLogSince(const QString& path, const QString& sinceText);

}  // namespace Tavro::MacAudioSupport::detail
