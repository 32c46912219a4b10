#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <streambuf>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Diag {
namespace {

constexpr int KKeptLogs = 12;
constexpr size_t KMaxPrintedLine = 65536;
// The most start-up lines held back from the echo; past it the held lines
// are echoed and the echo goes on as usual.
constexpr size_t KMaxHeldLines = 4000;

// Where a line comes from, for the echo while the start-up report is held.
enum class Source { Own, Printed, Qt };

void writeLine(Level level, const char* tag, const QString& text, Source source);

// Turns what is printed on a standard stream object into log lines, one per
// line feed; trailing blanks and carriage returns are stripped and blank
// lines dropped.
class LineToLog : public std::streambuf {
public:
    LineToLog(Level level, const char* name) : mLevel(level), mName(name) {}

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::lock_guard<std::mutex> lock(mMutex);
        for (std::streamsize i = 0; i < n; ++i)
            feed(s[i]);
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return 0;
        std::lock_guard<std::mutex> lock(mMutex);
        feed(traits_type::to_char_type(c));
        return c;
    }

private:
    void feed(char c) {
        if (c == '\n') {
            while (!mBuffer.empty() && (mBuffer.back() == ' ' || mBuffer.back() == '\r'))
                mBuffer.pop_back();
            if (!mBuffer.empty())
                writeLine(mLevel, mName, QString::fromUtf8(mBuffer.data(), qsizetype(mBuffer.size())),
                          Source::Printed);
            mBuffer.clear();
            return;
        }
        if (mBuffer.size() < KMaxPrintedLine) mBuffer.push_back(c);
    }

    Level mLevel;
    const char* mName;
    std::mutex mMutex;
    std::string mBuffer;
};

struct State {
    std::recursive_mutex mutex;
    QFile file;
    QTextStream stream;
    QElapsedTimer clock;
    std::thread::id mainThread;
    bool echo = false;
    // Where the echo goes: standard error, or standard output in a
    // --diagnose run, whose lines are the report the person asked for.
    FILE* echoTo = stderr;
    // While a log file keeps every line, the echo holds back the start-up
    // report (the log's own lines and Qt's) until the run goes on as the
    // tray: a one-shot command, or a start handed over to a running copy,
    // prints only its own lines. What was printed on the standard stream
    // objects, and the tray's own warnings and errors, are echoed at once.
    bool holding = false;
    std::vector<QByteArray> held;  // guarded by mutex
    bool verbose = false;
    bool diagnoseOnly = false;
    bool started = false;
    std::streambuf* savedOut = nullptr;
    std::streambuf* savedErr = nullptr;
    std::unique_ptr<LineToLog> outToLog;
    std::unique_ptr<LineToLog> errToLog;
};

// Never destroyed: the standard streams may still point at its LineToLog
// objects, and Qt may still send messages, while the process exits.
State& state() {
    static State* s = new State();
    return *s;
}

char levelLetter(Level level) {
    switch (level) {
        case Trace:
            return 'T';
        case Info:
            return 'I';
        case Warn:
            return 'W';
        default:
            return 'E';
    }
}

void messageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const char* tag = context.category;
    if (!tag || !*tag || qstrcmp(tag, "default") == 0) tag = "qt";
    QString text = message;
    if (context.file && QByteArray(context.file).contains("qml") && context.line > 0)
        text += QStringLiteral(" [%1:%2]").arg(QString::fromUtf8(context.file)).arg(context.line);
    Level level = Error;
    switch (type) {
        case QtDebugMsg:
            level = Trace;
            break;
        case QtInfoMsg:
            level = Info;
            break;
        case QtWarningMsg:
            level = Warn;
            break;
        default:
            level = Error;
            break;
    }
    writeLine(level, tag, text, Source::Qt);
}

// Echoes the held lines in order and ends the holding; mutex held.
void releaseHeld(State& s) {
    for (const QByteArray& line : s.held)
        std::fwrite(line.constData(), 1, size_t(line.size()), s.echoTo);
    std::fflush(s.echoTo);
    s.held.clear();
    s.held.shrink_to_fit();
    s.holding = false;
}

void writeLine(Level level, const char* tag, const QString& text, Source source) {
    State& s = state();
    if (level == Trace && !s.verbose) return;
    const double seconds = s.clock.isValid() ? double(s.clock.nsecsElapsed()) / 1e9 : 0.0;
    const bool offMain = s.started && std::this_thread::get_id() != s.mainThread;
    const QString line = formatLine(seconds, level, tag, offMain, text);
    const QByteArray echoed = s.echo ? line.toLocal8Bit() + '\n' : QByteArray();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.file.isOpen()) {
        s.stream << line << '\n';
        s.stream.flush();
    }
    if (!s.echo) return;
    const bool ownLine = source == Source::Printed || (source == Source::Own && level >= Warn);
    if (s.holding && !ownLine) {
        s.held.push_back(echoed);
        if (s.held.size() >= KMaxHeldLines) releaseHeld(s);
        return;
    }
    std::fwrite(echoed.constData(), 1, size_t(echoed.size()), s.echoTo);
    std::fflush(s.echoTo);
}

// Keeps the KKeptLogs newest "tray-*.log" files of the folder; other names
// are never touched.
void prune(const QString& folder) {
    const QFileInfoList logs =
        QDir(folder).entryInfoList({QStringLiteral("tray-*.log")}, QDir::Files | QDir::Hidden, QDir::Time);
    for (qsizetype i = KKeptLogs; i < logs.size(); ++i)
        QFile::remove(logs[i].absoluteFilePath());
}

}  // namespace

Line::Line(Level level, const char* tag, bool enabled) : mLevel(level), mTag(tag) {
    if (enabled) mStream = std::make_unique<QTextStream>(&mText, QIODevice::ReadWrite);
}

Line::Line(Line&& other) noexcept
    : mLevel(other.mLevel),
      mTag(other.mTag),
      mText(std::move(other.mText)),
      mStream(std::move(other.mStream)) {
    if (mStream) mStream->setString(&mText, QIODevice::ReadWrite | QIODevice::Append);
}

Line::~Line() {
    if (!mStream) return;
    mStream->flush();
    write(mLevel, mTag, mText);
}

QString formatLine(double seconds, Level level, const char* tag, bool offMainThread, const QString& text) {
    return QStringLiteral("[%1] %2 %3%4 %5")
        .arg(seconds, 9, 'f', 3)
        .arg(QChar(levelLetter(level)))
        .arg(QString::fromUtf8(tag ? tag : "?"), -9)
        .arg(offMainThread ? QChar('*') : QChar(' '))
        .arg(text);
}

bool argPresent(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] && qstrcmp(argv[i], name) == 0) return true;
    return false;
}

QString argValue(int argc, char** argv, const char* prefix, const QString& fallback) {
    const size_t length = qstrlen(prefix);
    for (int i = 1; i < argc; ++i)
        if (argv[i] && qstrncmp(argv[i], prefix, length) == 0)
            return QString::fromLocal8Bit(argv[i] + length);
    return fallback;
}

void start(int argc, char** argv) {
    State& s = state();
    if (s.started) return;
    s.started = true;
    s.clock.start();
    s.mainThread = std::this_thread::get_id();

    s.verbose = argPresent(argc, argv, "--verbose") || argPresent(argc, argv, "-v");
    s.diagnoseOnly = argPresent(argc, argv, "--diagnose");
    const bool noFile = argPresent(argc, argv, "--no-log-file");
    QString filePath = argValue(argc, argv, "--log-file=", QString());
    QString folder = argValue(argc, argv, "--log-dir=", QString());
    if (s.diagnoseOnly) s.verbose = true;
    s.echo = true;
    if (s.diagnoseOnly) s.echoTo = stdout;

    if (!noFile) {
        if (filePath.isEmpty()) {
            if (folder.isEmpty()) folder = QDir::homePath() + QStringLiteral("/Library/Logs/Orvane Mirror");
            if (QDir().mkpath(folder)) {
                prune(folder);
                filePath = QDir(folder).filePath(
                    QStringLiteral("tray-%1-%2.log")
                        .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")))
                        .arg(qint64(::getpid())));
            }
        }
        if (!filePath.isEmpty()) {
            std::lock_guard<std::recursive_mutex> lock(s.mutex);
            s.file.setFileName(filePath);
            if (s.file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
                s.stream.setDevice(&s.file);
        }
    }

    qInstallMessageHandler(&messageHandler);
    if (s.verbose && !qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
        qputenv("QT_LOGGING_RULES",
                "qt.rhi.*=true\nqt.scenegraph.*=true\nqt.qpa.backingstore=true\nqt.quick.dirty=false");
    }
    if (s.file.isOpen() && !s.savedOut) {
        if (!s.outToLog) s.outToLog = std::make_unique<LineToLog>(Info, "stdout");
        if (!s.errToLog) s.errToLog = std::make_unique<LineToLog>(Warn, "stderr");
        s.savedOut = std::cout.rdbuf(s.outToLog.get());
        s.savedErr = std::cerr.rdbuf(s.errToLog.get());
        std::cout.clear();
        std::cerr.clear();
    }

    // Without a file the echo is the only record, so nothing is held.
    s.holding = s.file.isOpen() && !s.diagnoseOnly;

    // Where the echo goes: "stderr=1", or for --diagnose "stderr=0" and,
    // last, "stdout=1".
    const bool toStdout = s.echo && s.echoTo == stdout;
    write(Info, "diag",
          QStringLiteral("log started %1 pid=%2 file=%3 stderr=%4 verbose=%5%6")
              .arg(QDateTime::currentDateTime().toString(Qt::ISODate).left(19))
              .arg(qint64(::getpid()))
              .arg(s.file.isOpen() ? s.file.fileName() : QStringLiteral("(none)"))
              .arg(s.echo && !toStdout ? 1 : 0)
              .arg(s.verbose ? 1 : 0)
              .arg(toStdout ? QStringLiteral(" stdout=1") : QString()));
}

void releaseEcho() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.holding) releaseHeld(s);
}

void skipHeldEcho() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.held.clear();
    s.held.shrink_to_fit();
    s.holding = false;
}

void logOnly(Level level, const char* tag, const QString& text) {
    State& s = state();
    const double seconds = s.clock.isValid() ? double(s.clock.nsecsElapsed()) / 1e9 : 0.0;
    const bool offMain = s.started && std::this_thread::get_id() != s.mainThread;
    const QString line = formatLine(seconds, level, tag, offMain, text);
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.file.isOpen()) return;
    s.stream << line << '\n';
    s.stream.flush();
}

void stop() {
    State& s = state();
    if (s.savedOut) {
        std::cout.flush();
        std::cerr.flush();
        std::cout.rdbuf(s.savedOut);
        std::cerr.rdbuf(s.savedErr);
        std::cout.clear();
        std::cerr.clear();
        s.savedOut = nullptr;
        s.savedErr = nullptr;
    }
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.file.isOpen()) {
        s.stream.flush();
        s.stream.setDevice(nullptr);
        s.file.close();
    }
    // What was still held stays in the file only; later lines are echoed.
    s.held.clear();
    s.holding = false;
}

void write(Level level, const char* tag, const QString& text) {
    writeLine(level, tag, text, Source::Own);
}

Line info(const char* tag) {
    return Line(Info, tag, true);
}
Line warn(const char* tag) {
    return Line(Warn, tag, true);
}
Line error(const char* tag) {
    return Line(Error, tag, true);
}
Line trace(const char* tag) {
    return Line(Trace, tag, state().verbose);
}

void section(const char* name) {
    write(Info, "diag", QStringLiteral("---- %1 ----").arg(QString::fromUtf8(name)));
}

bool verbose() {
    return state().verbose;
}
bool diagnoseOnly() {
    return state().diagnoseOnly;
}

QString logPath() {
    State& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    return s.file.isOpen() ? s.file.fileName() : QString();
}

QString usage() {
    return QStringLiteral(
        "  --verbose, -v      log the per-event categories (window and frame tracing)\n"
        "  --log-console      attach to the launching terminal and print there too\n"
        "  --log-file=PATH    write the log to PATH instead of the default location\n"
        "  --log-dir=DIR      keep logs in DIR instead of the default location\n"
        "  --no-log-file      do not write a log file\n"
        "  --diagnose         write the rendering capability report and exit\n");
}

}  // namespace Diag
