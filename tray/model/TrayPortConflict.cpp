// The port-conflict members of the tray model: which process holds the
// engine's port (lsof), the force quit with its administrator fallback, and
// the state the wizard's port step and the dialog form show.
//
// The process name and user that lsof prints are stored HTML-escaped: the
// windows set them inside rich text, and a program may be named anything.
//
// Threads: main thread. The lookup runs as an asynchronous child process;
// the force quit waits on its children on the main thread.
#include "platform/sys/SystemRoot.h"
#include "tray/model/Tray.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <pwd.h>
#include <unistd.h>

namespace {

// The fixture pid of the staging tool.
constexpr int KStagePid = 4242;
// How long the second lookup right before a kill may take.
constexpr int KRecheckWaitMs = 3000;

QStringList lsofArguments(int port) {
    // Full command names, only TCP listeners on that port.
    return {QStringLiteral("+c"), QStringLiteral("0"), QStringLiteral("-i"), QStringLiteral(":%1").arg(port),
            QStringLiteral("-sTCP:LISTEN")};
}

// The fields of every line after lsof's heading.
QList<QStringList> listenerRows(const QByteArray& output) {
    static const QRegularExpression KSpaces(QStringLiteral("\\s+"));
    const QStringList lines = QString::fromUtf8(output).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QList<QStringList> rows;
    for (qsizetype i = 1; i < lines.size(); ++i)
        rows << lines[i].split(KSpaces, Qt::SkipEmptyParts);
    return rows;
}

// The decimal pid field; 0 when it does not parse or does not fit an int.
int pidField(const QString& field) {
    bool ok = false;
    const int pid = field.toInt(&ok, 10);
    return ok ? pid : 0;
}

// Whether lsof's user field names the real user id. lsof prints the login
// name, or the number for an account the password database has no entry
// for, so the field is taken to a uid: a known name first (a login name may
// be all digits), else a decimal uid.
bool isCurrentUser(const QString& field) {
    const QByteArray name = field.toLocal8Bit();
    if (const passwd* entry = ::getpwnam(name.constData())) return entry->pw_uid == ::getuid();
    bool ok = false;
    const qulonglong uid = field.toULongLong(&ok, 10);
    return ok && uid == qulonglong(::getuid());
}

bool isOurs(const QString& name) {
    return name == QLatin1String("TavroServer") || name.startsWith(QLatin1String("Tavro"));
}

QString manualKillCommand(int pid) {
    return QStringLiteral("sudo kill -9 %1").arg(pid);
}

// Runs program with arguments and waits up to waitMs. A child still running
// then is killed and reaped; false unless it exited normally with code 0.
bool runAndWait(QProcess& child, const QString& program, const QStringList& arguments, int waitMs) {
    const QDeadlineTimer deadline(waitMs);
    child.start(program, arguments);
    if (!child.waitForStarted(int(deadline.remainingTime()))) return false;
    if (!child.waitForFinished(int(deadline.remainingTime()))) {
        child.kill();
        child.waitForFinished(-1);
        return false;
    }
    return child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0;
}

// The bare "osascript" as the administrator script's PATH finds it: the
// stand-in folder first, then the tray's own PATH; env gets that PATH.
QString adminScriptProgram(QProcessEnvironment* env) {
    const QString tools = QString::fromStdString(platform::sys::toolFolder());
    const QString path = tools + QLatin1Char(':') + env->value(QStringLiteral("PATH"));
    env->insert(QStringLiteral("PATH"), path);
    const QString found = QStandardPaths::findExecutable(QStringLiteral("osascript"),
                                                         path.split(QLatin1Char(':'), Qt::SkipEmptyParts));
    return found.isEmpty() ? QStringLiteral("osascript") : found;
}

}  // namespace

// ---------------------------------------------------------------------------
// Owner lookup

void Tray::setPortConflict(int port) {
    record(QStringLiteral("setPortConflict(%1)").arg(port));
    mConflictPort = port;
    checkPortConflict(port);
}

void Tray::setPortConflictWaitLengths(int killMs, int adminMs) {
    mConflictKillWaitMs = killMs;
    mConflictAdminWaitMs = adminMs;
}

void Tray::stopConflictLookup() {
    if (!mConflictLookup) return;
    QProcess* lookup = mConflictLookup;
    mConflictLookup = nullptr;
    lookup->disconnect(this);
    lookup->kill();
    lookup->deleteLater();
}

void Tray::checkPortConflict(int port) {
    mConflictKillFailed = false;
    mConflictKillCommand.clear();
    mPortConflictLoading = true;
    emit portConflictChanged();
    stopConflictLookup();
    auto* lookup = new QProcess(this);
    mConflictLookup = lookup;
    connect(lookup, &QProcess::finished, this, [this, lookup] { finishConflictLookup(lookup, false); });
    connect(lookup, &QProcess::errorOccurred, this, [this, lookup](QProcess::ProcessError error) {
        // A crash or a read error still ends in finished(); only a child
        // that never ran is an error here.
        if (error == QProcess::FailedToStart) finishConflictLookup(lookup, true);
    });
    lookup->start(QStringLiteral("lsof"), lsofArguments(port));
}

void Tray::recordConflictOwner(const QStringList& fields) {
    mHasPortConflict = true;
    mPortConflictLoading = false;
    if (fields.size() <= 2) {
        mConflictProcessName = QStringLiteral("Unknown");
        mConflictProcessUser = QStringLiteral("Unknown");
        mConflictIsSameUser = true;
        mConflictIsTavro = false;
        mConflictPid = 0;
        return;
    }
    const QString& name = fields[0];
    const QString& user = fields[2];
    mConflictProcessName = name.toHtmlEscaped();
    mConflictPid = pidField(fields[1]);
    mConflictProcessUser = user.toHtmlEscaped();
    mConflictIsSameUser = isCurrentUser(user);
    mConflictIsTavro = isOurs(name);
    std::cout << "[tray] port conflict: " << name.toStdString() << " (PID " << mConflictPid << ") by user "
              << user.toStdString() << (mConflictIsSameUser ? " (same user)" : "")
              << (mConflictIsTavro ? " (Tavro)" : "") << std::endl;
}

void Tray::finishConflictLookup(QProcess* lookup, bool failed) {
    if (lookup != mConflictLookup) return;
    if (failed) {
        std::cerr << "[tray] lsof error" << std::endl;
        recordConflictOwner({});
    } else {
        const QList<QStringList> rows = listenerRows(lookup->readAllStandardOutput());
        recordConflictOwner(rows.isEmpty() ? QStringList() : rows.first());
    }
    emit portConflictChanged();
    stopConflictLookup();
}

// ---------------------------------------------------------------------------
// Force quit

void Tray::killConflictingProcess() {
    if (!mPreview && mHasPortConflict && mConflictPid > 0) {
        terminateConflictingProcess();
        return;
    }
    // A preview, or an owner nobody could name: the engine's next start
    // reports the conflict again if it persists.
    mConflictKillSuccess = true;
    mPortConflictLoading = false;
    emit portConflictChanged();
}

void Tray::endConflictKill(bool killed) {
    mPortConflictLoading = false;
    mConflictKillSuccess = killed;
    emit portConflictChanged();
}

bool Tray::conflictOwnerUnchanged() {
    QProcess lookup;
    lookup.start(QStringLiteral("lsof"), lsofArguments(mConflictPort));
    const bool looked = lookup.waitForStarted(KRecheckWaitMs) && lookup.waitForFinished(KRecheckWaitMs);
    if (!looked) {
        lookup.kill();
        lookup.waitForFinished(-1);
        // Nothing is killed that could not be seen holding the port.
        std::cerr << "[tray] could not look up port " << mConflictPort << " again, not killing PID "
                  << mConflictPid << std::endl;
        mConflictKillFailed = true;
        mConflictKillCommand = manualKillCommand(mConflictPid);
        endConflictKill(false);
        return false;
    }
    const QList<QStringList> rows = listenerRows(lookup.readAllStandardOutput());
    for (const QStringList& fields : rows) {
        if (fields.size() > 2 && pidField(fields[1]) == mConflictPid &&
            fields[0].toHtmlEscaped() == mConflictProcessName)
            return true;
    }
    if (rows.isEmpty()) {
        std::cout << "[tray] port " << mConflictPort << " is no longer held, proceeding" << std::endl;
        endConflictKill(true);
        return false;
    }
    std::cout << "[tray] PID " << mConflictPid << " no longer holds port " << mConflictPort << ", not killing"
              << std::endl;
    recordConflictOwner(rows.first());
    endConflictKill(false);
    return false;
}

void Tray::terminateConflictingProcess() {
    const int pid = mConflictPid;
    mPortConflictLoading = true;
    emit portConflictChanged();
    errno = 0;
    const bool signalled = ::kill(pid, 0) == 0;
    const int probeError = errno;
    // Only ESRCH means gone: EPERM is a live process of another account,
    // which only an administrator may end.
    if (!signalled && probeError == ESRCH) {
        std::cout << "[tray] PID " << pid << " no longer exists, proceeding" << std::endl;
        endConflictKill(true);
        return;
    }
    std::cout << "[tray] attempting to kill PID " << pid << std::endl;
    if (mConflictIsSameUser && signalled) {
        if (!conflictOwnerUnchanged()) return;
        QProcess kill;
        if (runAndWait(kill, QStringLiteral("kill"), {QStringLiteral("-9"), QString::number(pid)},
                       mConflictKillWaitMs)) {
            std::cout << "[tray] successfully killed process" << std::endl;
            endConflictKill(true);
            return;
        }
        std::cout << "[tray] kill failed, trying osascript" << std::endl;
    }
    if (!conflictOwnerUnchanged()) return;
    QProcess admin;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString program = adminScriptProgram(&env);
    admin.setProcessEnvironment(env);
    const QString script =
        QStringLiteral("do shell script \"kill -9 %1\" with administrator privileges").arg(pid);
    if (runAndWait(admin, program, {QStringLiteral("-e"), script}, mConflictAdminWaitMs)) {
        std::cout << "[tray] successfully killed process with admin" << std::endl;
        endConflictKill(true);
        return;
    }
    std::cerr << "[tray] failed to kill process: " << admin.readAllStandardError().trimmed().toStdString()
              << std::endl;
    mConflictKillFailed = true;
    mConflictKillCommand = manualKillCommand(pid);
    endConflictKill(false);
}

// ---------------------------------------------------------------------------
// Reset, retry, continue and the dialog form

void Tray::resetPortConflictState(bool loading) {
    stopConflictLookup();
    mHasPortConflict = false;
    mConflictProcessName.clear();
    mConflictProcessUser.clear();
    mConflictIsSameUser = false;
    mConflictIsTavro = false;
    mConflictPid = 0;
    mConflictKillFailed = false;
    mConflictKillSuccess = false;
    mConflictKillCommand.clear();
    mPortConflictLoading = loading;
    emit portConflictChanged();
}

void Tray::retryFromPortConflict() {
    if (!mPreview) resetPortConflictState(true);
    if (mPhase != PhasePortBusy) enterPhase(PhasePortBusy);
    if (!mPreview) emit reqRetryAfterPortConflict();
}

void Tray::confirmKillSuccess() {
    if (mPreview) {
        enterPhase(PhasePortDone);
        return;
    }
    // The wizard stays at the port step until the engine's start report.
    resetPortConflictState(true);
    emit reqRetryAfterPortConflict();
}

void Tray::clearPortConflict() {
    record(QStringLiteral("clearPortConflict()"));
    resetPortConflictState(false);
    mConflictPort = 0;
    dismissPortConflict();
}

void Tray::dismissPortConflict() {
    mPortConflictHeld = false;
    if (!mPortConflictShow) return;
    mPortConflictShow = false;
    emit portConflictShowChanged();
    deactivateIfNoWindow();
}

void Tray::stagePortConflict(const QString& processName, const QString& user, bool isTavro, bool sameUser,
                             bool killFailed, int port, bool killSuccess) {
    stopConflictLookup();
    mHasPortConflict = true;
    mPortConflictLoading = false;
    // Plain names, escaped once like the ones lsof gives.
    mConflictProcessName = processName.toHtmlEscaped();
    mConflictProcessUser = user.toHtmlEscaped();
    mConflictIsTavro = isTavro;
    mConflictIsSameUser = sameUser;
    mConflictKillFailed = killFailed;
    mConflictKillSuccess = killSuccess;
    mConflictPort = port;
    mConflictPid = KStagePid;
    mConflictKillCommand = QStringLiteral("taskkill /F /PID %1").arg(KStagePid);
    emit portConflictChanged();
}
