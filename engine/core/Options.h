#pragma once
// The engine's command line: the colour-matrix pre-pass, the table parse, the
// parse into the option globals (engine/base/Global.h) with its "enabled: "
// report lines, and the values start-up reads itself. Everything here runs on
// the main thread during start-up, before any thread that reads the globals
// exists. Informational lines go to `out`, errors and warnings to `err`, one
// line each, flushed at once.

#include "engine/core/OptionTable.h"

#include <QCommandLineParser>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

namespace Tavro {

// The argument list the engine runs with when it is started with no argument
// (argc 1) and its standard input is not a terminal (launched from a pipe or
// by a launcher): the program name, then "-z", "-b", "-i", "-R", "1584",
// "1184", "!", "-d". Returns an empty list when the rule does not apply, in
// which case the real arguments stand.
std::vector<std::string> defaultArguments(int argc, const char* programName, bool stdinIsTerminal);

// Colour-matrix pre-pass, run on the full list before the table parse. Finds
// the first "-N" (else the first "--color-matrix"), counts the consecutive
// numbers after it and fills GColorMatrixCoeffs and GFXColorMatrix from 1, 3,
// 9 or 25 of them. *rest receives the list without the option and the numbers
// it used (the whole list when the option is absent). Any other count writes
// the usage message to err, stores nothing and returns false (exit status 1).
bool applyColorMatrixOption(const QStringList& args, QStringList* rest, std::ostream& err);

// The table parse, in place of QCommandLineParser::process, which would end
// the process itself. Returns true when start-up goes on. Returns false with
// *exitStatus 1 after writing "Tavro server: " and the parser's message to err
// (an unknown option, a missing or an unexpected value), or with *exitStatus 0
// after writing the version line or the help text to out.
bool processCommandLine(QCommandLineParser& parser, const QStringList& args, std::ostream& out,
                        std::ostream& err, int* exitStatus);

// Assigns the option globals from a processed parser and the same argument
// list it processed, writing the report lines in their fixed order. On an
// unusable option value writes its message to err and returns false at once:
// globals assigned by earlier steps keep their values (exit status 1).
bool parseCommandLineArgs(const QCommandLineParser& parser, const QStringList& args, std::ostream& out,
                          std::ostream& err);

// The options that set no global, as start-up uses them.
struct StartupOptions {
    QString port;            // --port as written; checked by parsePort
    bool hasIpc = false;     // --ipc given
    QString ipc;             // the tray's local socket name
    bool setupMode = false;  // --setup-mode
    bool hasInitialDisplay = false;
    QString initialDisplay;              // --initial-display as written; checked by parseInitialDisplay
    bool remoteMicKeepSelected = false;  // default-input policy 1 instead of 0
    bool remoteMicEchoCancel = true;     // trimmed value is an integer other than 0
    bool usbProbe = false;               // --usb-probe or --usb-probe-readonly: probe and exit
    bool usbProbeClaim = false;          // open and claim allowed (no --usb-probe-readonly)
    bool usbBench = false;               // --usb-bench: cable bench and exit
    int32_t usbBenchSeconds = 10;        // at least 1; a non-integer counts as 0
    int32_t usbBenchFrameKib = 256;      // clamped to 4..4096
    int32_t usbDebugLevel = 1;           // USB log level; 0 for a non-integer
};

// Reads the start-up options from a processed parser. Cannot fail.
StartupOptions readStartupOptions(const QCommandLineParser& parser);

// A decimal port from 1 to 65535. Otherwise false with *error
// "Invalid port number: " followed by the value as written.
bool parsePort(const QString& value, int* port, std::string* error);

// The first display request given with --initial-display.
struct InitialDisplay {
    bool enabled = false;
    int32_t width = 0;   // points, positive
    int32_t height = 0;  // points, positive
    bool hidpi = false;
    bool mirror = false;
    int32_t scale = 0;  // per cent, positive
};

// Six comma-separated integers enabled,width,height,hidpi,mirror,scale; the
// flags 0 or 1, the sizes and the scale positive. Otherwise false with *error
// "--initial-display requires six comma-separated integers" (not six parts)
// or "invalid --initial-display intent" (a part out of its range).
bool parseInitialDisplay(const QString& value, InitialDisplay* display, std::string* error);

// The option table's --help text (Qt's layout) and the --version line.
QString helpText();
QString versionText();

// One start-up's command line: owns the table and the argument list the
// parser saw. Start-up calls process() early, reads startupOptions() for the
// diagnostic modes, and calls parseCommandLineArgs() once it is about to serve.
class EngineOptions {
public:
    EngineOptions();
    EngineOptions(const EngineOptions&) = delete;
    EngineOptions& operator=(const EngineOptions&) = delete;

    // The pre-pass, then the table parse. False: start-up ends with *exitStatus.
    bool process(const QStringList& args, std::ostream& out, std::ostream& err, int* exitStatus);

    // Fills the option globals; false: start-up ends with status 1.
    bool parseCommandLineArgs(std::ostream& out, std::ostream& err) const;

    StartupOptions startupOptions() const { return readStartupOptions(mParser); }
    const QCommandLineParser& parser() const { return mParser; }
    const QStringList& arguments() const { return mArgs; }  // after the pre-pass

private:
    QCommandLineParser mParser;
    QStringList mArgs;
};

}  // namespace Tavro
