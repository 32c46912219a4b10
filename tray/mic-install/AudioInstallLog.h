#pragma once
// The log file of one microphone installation attempt, beside the tray log:
// a header, time-stamped lines from the installation monitor, titled
// sections (the diagnostic reports) and an outcome line. The tray model owns
// one and reuses it for every attempt.
//
// The folder is made private (0700) where this creates it, and each file is
// created afresh (never through an existing file or link) with mode 0600: a
// second attempt within the same second gets "-2", "-3" … before ".log".
//
// Threads: main thread only.

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTime>

namespace Tavro {

class AudioInstallLog {
public:
    // The folder of the tray log file when there is one, else
    // ~/Library/Logs/Orvane Mirror.
    static QString directory();
    // "%1 +%2ms %3\n": the local time HH:mm:ss.zzz, the milliseconds since
    // the file was opened (right-aligned in 7 characters) and the text.
    static QString formatLine(const QTime& local, qint64 elapsedMs, const QString& text);

    // Ends an open log ("superseded by a new attempt") and opens a new one;
    // false (and an empty path) when none could be opened.
    bool begin(const QString& action);
    // Each does nothing while no file is open; every write is flushed.
    void line(const QString& text);
    void section(const QString& title, const QString& body);
    void end(const QString& outcome);

    bool isOpen() const { return mFile.isOpen(); }
    // The current or last log file; empty when none could be opened.
    const QString& path() const { return mPath; }

private:
    void write(const QString& text);

    QFile mFile;
    QString mPath;
    QElapsedTimer mClock;
};

}  // namespace Tavro
