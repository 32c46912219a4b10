#pragma once
// The tray program's one process log. Every part of the tray writes through
// it: its own lines (level and a short tag naming the writer), every Qt
// message (a message handler installed by start), and, while a log file is
// open, every line printed on std::cout and std::cerr (turned into log lines
// with the tags "stdout" and "stderr").
//
// A line reads "[%1] %2 %3%4 %5": seconds since start (width 9, three
// decimals), the level letter T, I, W or E, the tag in a field of 9 ("?" for
// none), "*" when written off the thread that started the log, and the text.
// Each line is written and flushed to the log file and echoed to stderr;
// a --diagnose run echoes on stdout instead, as its lines are the report
// the person asked for. While a log file is open, the echo of the start-up
// report (the log's own info and trace lines and every Qt message) is held
// until releaseEcho(), which start-up calls once the run goes on as the
// tray: a one-shot command, or a start handed over to a running copy,
// prints only its own lines (what it printed, and the tray's own warnings
// and errors, are echoed at once), and the rest stays in the file.
//
// Threads: any thread may write; whole lines never interleave. start and
// stop run on the main thread.

#include <QString>
#include <QTextStream>

#include <memory>
#include <utility>

namespace Diag {

enum Level { Trace = 0, Info = 1, Warn = 2, Error = 3 };

// One line composed by streaming, written when destroyed. A disabled line
// (null stream) composes and writes nothing.
class Line {
public:
    Line(Level level, const char* tag, bool enabled);
    Line(Line&& other) noexcept;
    Line(const Line&) = delete;
    Line& operator=(const Line&) = delete;
    ~Line();
    // Null when the line is disabled.
    QTextStream* stream() const { return mStream.get(); }

private:
    Level mLevel;
    const char* mTag;
    QString mText;
    std::unique_ptr<QTextStream> mStream;
};

// Streams into a line that is being composed: Diag::info("tag") << text.
template <typename T>
Line&& operator<<(Line&& line, const T& value) {
    if (QTextStream* stream = line.stream()) *stream << value;
    return std::move(line);
}

// Reads the log options, opens the log file (pruning old ones), installs the
// Qt message handler and the stdout/stderr redirection, writes the header.
// Once only.
void start(int argc, char** argv);
// Ends the redirection and closes the file; the echo to stderr stays, and
// the lines still held are not echoed.
void stop();
// Echoes the start-up lines held so far, in order, and echoes every line
// from now on.
void releaseEcho();
// Leaves the start-up lines held so far in the file only, and echoes every
// line from now on: for a one-shot command whose answer is log lines.
void skipHeldEcho();
void write(Level level, const char* tag, const QString& text);
// A line for the log file only, never echoed: what a one-shot command also
// prints itself.
void logOnly(Level level, const char* tag, const QString& text);
Line info(const char* tag);
Line warn(const char* tag);
Line error(const char* tag);
// Enabled only when verbose.
Line trace(const char* tag);
void section(const char* name);
bool verbose();
bool diagnoseOnly();
// The open log file's path; empty when none is open.
QString logPath();
QString usage();
bool argPresent(int argc, char** argv, const char* name);
QString argValue(int argc, char** argv, const char* prefix, const QString& fallback);

// The finished line for the given parts (exposed so the format can be
// checked without a clock): seconds, level, tag, off-main-thread marker.
QString formatLine(double seconds, Level level, const char* tag, bool offMainThread, const QString& text);

}  // namespace Diag
