/*
 * Writes one installation attempt to its own text file. A successful begin creates a fresh file,
 * starts the clock and writes the header. After that, line and section append through write, and
 * end adds the outcome and closes. The open state of mFile is the shared switch: without a
 * successful begin, the later calls return without effect. mPath outlives end, so the last log can
 * still be found.
 */
#include "tray/mic-install/AudioInstallLog.h"

#include "tray/shell/Diag.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro {
namespace {

constexpr const char* KTag = "audio-install";
// Further names tried when attempts start within the same second.
constexpr int KMaxNameTries = 100;

// Makes folder and its missing parents, each new one private to us.
bool makePrivateFolder(const QString& folder) {
    const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QStringList parts = absolute.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QString path;
    // Parents come before children because mkdir makes one level at a time. Folders that already
    // exist keep their mode.
    for (const QString& part : parts) {
        path += QLatin1Char('/') + part;
        const QByteArray native = QFile::encodeName(path);
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST) return false;
    }
    // EEXIST is also reported for a plain file of that name, so the result must be checked as a
    // folder.
    return QFileInfo(absolute).isDir();
}

// Creates the file, failing when anything (a file, a link) already has its
// name: a descriptor, or -1.
int createFresh(const QString& path) {
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600);
}

}  // namespace

QString AudioInstallLog::directory() {
    const QString trayLog = Diag::logPath();
    if (!trayLog.isEmpty()) return QFileInfo(trayLog).absolutePath();
    return QDir::homePath() + QStringLiteral("/Library/Logs/Orvane Mirror");
}

QString AudioInstallLog::formatLine(const QTime& local, qint64 elapsedMs, const QString& text) {
    // Only the number goes through arg, so a "%1" inside text stays as it is. With 1234 ms elapsed
    // the line reads "14:03:07.250 +   1234ms text".
    return local.toString(QStringLiteral("HH:mm:ss.zzz")) + QStringLiteral(" +") +
           QStringLiteral("%1").arg(elapsedMs, 7) + QStringLiteral("ms ") + text + QLatin1Char('\n');
}

bool AudioInstallLog::begin(const QString& action) {
    // Must run before mPath and mClock change, so the outcome line carries the old attempt's
    // elapsed time.
    if (mFile.isOpen()) end(QStringLiteral("superseded by a new attempt"));
    const QString folder = directory();
    const QDateTime started = QDateTime::currentDateTime();
    const QString stem =
        folder + QStringLiteral("/microphone-install-") + started.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    mPath = stem + QStringLiteral(".log");
    int fd = -1;
    if (makePrivateFolder(folder)) {
        fd = createFresh(mPath);
        // Only a taken name leads to another try, from "-2" up to "-100"; any other error ends the
        // search at once.
        for (int n = 2; fd < 0 && errno == EEXIST && n <= KMaxNameTries; ++n) {
            mPath = stem + QLatin1Char('-') + QString::number(n) + QStringLiteral(".log");
            fd = createFresh(mPath);
        }
    }
    if (fd < 0 || !mFile.open(fd, QIODevice::WriteOnly | QIODevice::Text, QFileDevice::AutoCloseHandle)) {
        // mFile takes over the descriptor only when its open succeeds, so after a failure it is
        // closed here.
        if (fd >= 0) ::close(fd);
        Diag::info(KTag) << "cannot open install log " << mPath;
        mPath.clear();
        return false;
    }
    mClock.start();
    write(QStringLiteral("Orvane Microphone install log\nAction: ") + action + QStringLiteral("\nStarted: ") +
          started.toString(Qt::ISODateWithMs) + QStringLiteral(" (UTC ") +
          started.toUTC().toString(Qt::ISODateWithMs) + QStringLiteral(")\n\n"));
    Diag::info(KTag) << "install log " << mPath;
    return true;
}

void AudioInstallLog::write(const QString& text) {
    mFile.write(text.toUtf8());
    mFile.flush();
}

void AudioInstallLog::line(const QString& text) {
    if (!mFile.isOpen()) return;
    write(formatLine(QTime::currentTime(), mClock.elapsed(), text));
}

void AudioInstallLog::section(const QString& title, const QString& body) {
    if (!mFile.isOpen()) return;
    line(QStringLiteral("==== ") + title + QStringLiteral(" ===="));
    // The added line break keeps the closing title on a line of its own.
    write(body.endsWith(QLatin1Char('\n')) ? body : body + QLatin1Char('\n'));
    write(QStringLiteral("==== end of ") + title + QStringLiteral(" ====\n\n"));
}

void AudioInstallLog::end(const QString& outcome) {
    if (!mFile.isOpen()) return;
    line(QStringLiteral("Outcome: ") + outcome);
    mFile.close();
}

}  // namespace Tavro
