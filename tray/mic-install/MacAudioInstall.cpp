// The privileged installation of the microphone package and the reader of
// its install status file.
#include "audio-device/ring-client/VyAudioRingName.h"
#include "platform/sys/SystemRoot.h"
#include "tray/mic-install/MacAudioSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro::MacAudioSupport {
namespace {

// The administrator prompt's sentence.
constexpr char KPrompt[] = "Orvane Mirror needs permission to install Orvane Microphone.";

// The same text for every attempt: the package path and the token arrive as
// run arguments and enter the shell command only in their quoted form, so no
// character of either can change what the command does.
QString installerScript() {
    const QString status = QStringLiteral("quoted form of statusPath");
    const QStringList lines = {
        QStringLiteral("on run argv"),
        QStringLiteral("set packagePath to item 1 of argv"),
        QStringLiteral("set installToken to item 2 of argv"),
        QStringLiteral("set statusPath to \"%1\"").arg(statusPath),
        QStringLiteral("set commandText to \"/bin/echo \" & quoted form of installToken & \" > \" & %1 & "
                       "\"; /bin/echo authorized >> \" & %1 & "
                       "\"; /usr/sbin/installer -verboseR -pkg \" & quoted form of packagePath & "
                       "\" -target /; result=$?; /bin/echo package-complete >> \" & %1 & \"; exit $result\"")
            .arg(status),
        QStringLiteral("do shell script commandText with administrator privileges with prompt \"%1\"")
            .arg(QLatin1String(KPrompt)),
        QStringLiteral("end run"),
    };
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

QProcess* createInstallerProcess(QObject* parent, const QString& installToken) {
    const QString package = packagePath();
    if (!QFileInfo::exists(package)) return nullptr;
    auto* process = new QProcess(parent);
    process->setProgram(QString::fromStdString(platform::sys::toolPath("/usr/bin/osascript")));
    process->setArguments({QStringLiteral("-e"), installerScript(), package, installToken});
    process->setProcessChannelMode(QProcess::MergedChannels);
    return process;
}

QStringList installerProgressEvents(const QString& installToken) {
    if (installToken.isEmpty()) return {};
    // Opened without waiting: something other than a plain file at the
    // status path (a named pipe) reads as no events instead of holding the
    // probe thread for ever.
    const int fd =
        ::open(QFile::encodeName(systemFile(statusPath)).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    QFile file;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return {};
    }
    const QByteArray bytes = file.readAll();
    QList<QByteArray> pieces = bytes.split('\n');
    // The root-side writer appends a line at a time; a last piece without its
    // newline may be a word cut in half ("configuring-fi"), so it waits for
    // the next read. A file ending in "\n" leaves an empty last piece instead.
    pieces.removeLast();
    if (pieces.isEmpty() || pieces.first() != installToken.toUtf8()) return {};
    QStringList events;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString event = QString::fromUtf8(pieces[i]).trimmed();
        if (!event.isEmpty()) events.append(event);
    }
    return events;
}

QString alsaDefinitionFailure(const QStringList& events, const QString& installerOutput) {
    if (!events.contains(KAlsaDefinitionFailed)) return {};
    static const QString KPrefix = QStringLiteral("define-alsa-pcm: ");
    QString why;
    for (const QString& line : installerOutput.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(KPrefix)) why = trimmed.mid(KPrefix.size());
    }
    const QString home = QDir::homePath();
    if (!home.isEmpty() && home != QStringLiteral("/"))
        why.replace(home + QLatin1Char('/'), QStringLiteral("~/"));
    if (why.endsWith(QLatin1Char('.'))) why.chop(1);
    return why.isEmpty() ? QStringLiteral(
                               "Orvane Microphone was installed, but its ALSA device \"orvane\" could not be "
                               "defined. Try again.")
                         : QStringLiteral(
                               "Orvane Microphone was installed, but its ALSA device \"orvane\" could not be "
                               "defined: %1. Try again.")
                               .arg(why);
}

QString audioServiceFailure(const QStringList& events, const QString& installerOutput) {
    if (!events.contains(KAudioServiceFailed)) return {};
    if (const std::optional<uid_t> holder = Tavro::vyAudioRingHolder())
        return QStringLiteral(
                   "Orvane Microphone was installed, but its audio service could not start: the name of its "
                   "audio ring is held by another account, %1. Try again once that account has let it go.")
            .arg(QString::fromStdString(Tavro::vyAudioAccountText(*holder)));
    static const QString KPrefix = QStringLiteral("VyAudioBroker: ");
    QString why;
    for (const QString& line : installerOutput.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(KPrefix)) why = trimmed.mid(KPrefix.size());
    }
    return why.isEmpty()
               ? QStringLiteral(
                     "Orvane Microphone was installed, but its audio service could not start. Try again.")
               : QStringLiteral(
                     "Orvane Microphone was installed, but its audio service could not start (%1). Try "
                     "again.")
                     .arg(why);
}

}  // namespace Tavro::MacAudioSupport
