// The port-conflict members of the tray model: which process holds the
// engine's port (lsof), the force quit with its administrator fallback, and
// the state the wizard's port step and the dialog form show.
//
// The process name and user that lsof prints are stored HTML-escaped: the
// windows set them inside rich text, and a program may be named anything.
//
// lsof names no process of another account: the kernel's table of TCP
// listeners still says whose the socket is, so the account is named while
// the program stays unknown, and a force quit of it reports that nothing
// could be closed, with the port the engine could take instead. The
// engine of another Orvane Mirror of this user is ended by quitting that
// tray, proven by the programs, user and parent of the two processes, so
// that it does not start its engine again a moment later.
//
// Threads: main thread. The lookup runs as an asynchronous child process;
// the force quit waits on its children on the main thread.
#include "platform/shell/Listeners.h"
#include "platform/shell/Process.h"
#include "platform/sys/SystemRoot.h"
#include "tray/model/Tray.h"
#include "tray/shell/InstanceGuard.h"
#include "tray/shell/Settings.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>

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
// How many ports above the held one are tried for the engine instead.
constexpr int KOtherPortTries = 64;
constexpr int KLastPort = 65535;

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

// For a listener whose process nobody could name: the administrator's lsof
// finds it.
QString manualKillCommandForPort(int port) {
    return QStringLiteral("sudo kill -9 $(sudo lsof -t -iTCP:%1 -sTCP:LISTEN)").arg(port);
}

// The login name of uid, else the number.
QString accountName(uid_t uid) {
    if (const passwd* entry = ::getpwuid(uid)) return QString::fromLocal8Bit(entry->pw_name);
    return QString::number(qulonglong(uid));
}

// Whether this process could listen on port at every address now, as the
// engine does.
bool portFree(int port) {
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, quint16(port));
}

// The first port above held (past its tile-lane port) that is free together
// with the tile-lane port above it; 0 when none of the next ones is.
int freePortAbove(int held) {
    for (int port = held + 2, tries = 0; port < KLastPort && tries < KOtherPortTries; ++port, ++tries)
        if (portFree(port) && portFree(port + 1)) return port;
    return 0;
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

// Where another tray's instance socket may lie: beside a local socket it
// listens on, or one folder up (Qt binds a socket in a private folder beside
// its name, then moves it there). Which of them is that tray's is proven
// by the peer's process id when one is asked.
QStringList instanceSocketsBeside(pid_t tray, uid_t uid) {
    const QString name = QStringLiteral("/OrvaneLinkTray%1").arg(qulonglong(uid));
    QStringList found;
    for (const std::string& bound : platform::shell::listeningLocalSockets(tray)) {
        const QString folder = QFileInfo(QString::fromStdString(bound)).absolutePath();
        for (const QString& candidate : {folder + name, QFileInfo(folder).absolutePath() + name})
            if (!found.contains(candidate) && QFileInfo::exists(candidate)) found << candidate;
    }
    return found;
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
        uid_t owner = 0;
        if (platform::shell::tcpListenerOwner(mConflictPort, &owner)) {
            const QString account = accountName(owner);
            mConflictProcessUser = account.toHtmlEscaped();
            mConflictIsSameUser = owner == ::getuid();
            std::cout << "[tray] port conflict: a program lsof cannot name, by user " << account.toStdString()
                      << (mConflictIsSameUser ? " (same user)" : "") << std::endl;
        }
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
    if (mPreview) {
        mConflictKillSuccess = true;
        mPortConflictLoading = false;
        emit portConflictChanged();
        return;
    }
    if (!mHasPortConflict) return;
    if (mConflictPid > 0) {
        terminateConflictingProcess();
        return;
    }
    // Nobody could name the process: there is nothing to end, unless the
    // port has been let go meanwhile.
    if (!platform::shell::tcpListenerOwner(mConflictPort, nullptr)) {
        std::cout << "[tray] port " << mConflictPort << " is no longer held, proceeding" << std::endl;
        endConflictKill(true);
        return;
    }
    std::cerr << "[tray] cannot force quit the listener on port " << mConflictPort
              << ": its program is not known" << std::endl;
    failConflictKill(manualKillCommandForPort(mConflictPort));
}

void Tray::endConflictKill(bool killed) {
    mPortConflictLoading = false;
    mConflictKillSuccess = killed;
    emit portConflictChanged();
}

void Tray::failConflictKill(const QString& command) {
    mConflictKillFailed = true;
    mConflictKillCommand = command;
    mConflictOtherPort = freePortAbove(mConflictPort);
    endConflictKill(false);
}

bool Tray::quitOtherTray(int pid) {
    namespace shell = platform::shell;
    const uid_t me = ::getuid();
    uid_t uid = 0;
    // The handles are open before anything is proven of the processes, so
    // what is proven holds for the processes they reach.
    const shell::ProcessHandle engine(pid);
    if (!engine.valid() || !shell::processUser(pid, &uid) || uid != me) return false;
    const pid_t trayPid = shell::parentProcess(pid);
    if (trayPid <= 1 || trayPid == ::getpid()) return false;
    const shell::ProcessHandle tray(trayPid);
    if (!tray.valid() || !shell::processUser(trayPid, &uid) || uid != me) return false;
    const QFileInfo engineProgram(QString::fromStdString(shell::processPath(pid)));
    const QFileInfo trayProgram(QString::fromStdString(shell::processPath(trayPid)));
    // A tray's engine host starts TavroServer from the tray's own folder.
    if (engineProgram.fileName() != QLatin1String("TavroServer") ||
        trayProgram.fileName() != QLatin1String("Tavro") ||
        engineProgram.absolutePath() != trayProgram.absolutePath() || shell::parentProcess(pid) != trayPid)
        return false;
    std::cout << "[tray] PID " << pid << " is the engine of another Orvane Mirror (PID " << trayPid
              << "); asking it to quit" << std::endl;

    const QDeadlineTimer deadline(KOtherTrayQuitMs);
    bool asked = false;
    for (const QString& socket : instanceSocketsBeside(trayPid, me)) {
        const InstanceGuard::Quit answer =
            InstanceGuard::requestQuitAt(socket, trayPid, int(deadline.remainingTime()));
        if (answer == InstanceGuard::Stopped || answer == InstanceGuard::Refused) {
            asked = true;
            break;
        }
    }
    // A tray without the single-instance lock quits in order on SIGTERM.
    if (!asked) {
        std::cout << "[tray] PID " << trayPid
                  << " takes no quit request on an instance socket; sending it SIGTERM" << std::endl;
        tray.signal(SIGTERM);
    }
    if (!tray.waitExit(int(deadline.remainingTime()))) {
        std::cerr << "[tray] the other Orvane Mirror (PID " << trayPid << ") did not quit" << std::endl;
        failConflictKill(QStringLiteral("kill %1").arg(trayPid));
        return true;
    }
    // Its tray stops the engine, which also ends once its channel closes;
    // one that outlives its tray is killed, as nothing starts it again.
    if (!engine.waitExit(mConflictKillWaitMs)) {
        engine.signal(SIGKILL);
        engine.waitExit(mConflictKillWaitMs);
    }
    std::cout << "[tray] the other Orvane Mirror (PID " << trayPid << ") quit" << std::endl;
    endConflictKill(true);
    return true;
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
        failConflictKill(manualKillCommand(mConflictPid));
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
        if (mConflictIsTavro && quitOtherTray(pid)) return;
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
    failConflictKill(manualKillCommand(pid));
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
    mConflictOtherPort = 0;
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

void Tray::useOtherPort() {
    if (mPreview || !mHasPortConflict || mConflictOtherPort <= 0) return;
    int port = mConflictOtherPort;
    // Another program may have taken it since it was offered.
    if (!portFree(port) || !portFree(port + 1)) port = freePortAbove(mConflictPort);
    if (port <= 0) {
        std::cerr << "[tray] no free port near " << mConflictPort << " for the engine" << std::endl;
        mConflictOtherPort = 0;
        emit portConflictChanged();
        return;
    }
    std::cout << "[tray] port " << mConflictPort << " stays held; the engine takes port " << port
              << " instead" << std::endl;
    Settings& s = Settings::instance();
    s.store("server/port", s.serverPort, port);
    emit settingsChanged();
    resetPortConflictState(true);
    if (mPhase != PhasePortBusy) enterPhase(PhasePortBusy);
    // The engine takes its port from its command line: a setup-mode engine
    // that stayed up after the conflict is started again.
    emit reqRestart();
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
