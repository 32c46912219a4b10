/*
 * Turns the command line into launch settings, and handles what surrounds a quit. The
 * LaunchContext constructor reads the options once, and the other code only looks at the fields.
 * For a quit, currentOrigin() inspects the Apple event being handled and has senderOf() describe
 * the process that sent it. reopenAfterExit() leaves a detached shell behind that outlives this
 * process and starts the program again.
 */
#include "tray/shell/LaunchContext.h"

#include "platform/shell/Process.h"
#include "platform/shell/Shell.h"
#include "tray/shell/Diag.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <array>

LaunchContext::LaunchContext(const QList<QString>& arguments) {
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--login")) {
            mode = 1;
        } else if (a == QLatin1String("--reset")) {
            reset = true;
        } else if (a.startsWith(QLatin1String("--login-item="))) {
            // 13 is the length of "--login-item=", so "--login-item=off" gives "off".
            loginItem = a.mid(13);
        } else if (a == QLatin1String("--setup-preview")) {
            preview = true;
        } else if (a == QLatin1String("--login-item")) {
            // The value is read without advancing i, so the loop meets it again as an argument of
            // its own; "on", "off" and "status" match no option there.
            if (i + 1 < arguments.size()) loginItem = arguments[i + 1];
        } else if (a.startsWith(QLatin1String("--setup-preview="))) {
            preview = true;
            bool ok = false;
            const int phase = a.mid(16).toInt(&ok);
            // "--setup-preview=7" starts at phase 7. With 0, 21 or text that is no number the
            // preview is still on, but previewPhase keeps its earlier value, 2 by default.
            if (ok && phase >= 1 && phase <= 20) previewPhase = phase;
        }
    }
}

QString LaunchContext::usage() {
    return QStringLiteral(
        "  --login            started by the login agent: show nothing, take no focus\n"
        "  --reset            clear every stored setting, then run normally\n"
        "  --login-item=CMD   on, off or status; drives the login item and exits\n"
        "  --quit             ask the running copy to close, wait for it, and exit\n"
        "  --show-advanced    ask the running copy to open Advanced, even during setup\n"
        "  --setup-preview=N  walk the setup wizard from phase N with nothing behind it\n");
}

QString LaunchContext::describe() const {
    return QStringLiteral("mode=%1 reset=%2 preview=%3")
        .arg(mode == 1 ? QStringLiteral("login") : QStringLiteral("user"))
        .arg(reset ? 1 : 0)
        .arg(preview ? QString::number(previewPhase) : QStringLiteral("off"));
}

namespace QuitReopen {

// Waits (at most 300 polls of 0.1 s) for the tray to end, then opens the
// bundle's program unless a process of this user already runs exactly it.
const char* const KReopenScript =
    "i=0; while kill -0 \"$1\" 2>/dev/null; do i=$((i+1)); [ $i -gt 300 ] && exit 1; sleep 0.1; done; "
    "sleep 0.5; [ -n \"$3\" ] && /usr/bin/pgrep -xf -U \"$(id -u)\" \"$3\" >/dev/null && exit 0; exec \"$3\"";

namespace {

// Set before the start is tried and never cleared, so a failed start is not tried again in this
// process.
bool gRelauncherStarted = false;

// Unpacks a four-character code from its highest byte down: 0x6c6f676f gives 6c, 6f, 67, 6f, which
// is "logo".
std::string fourChars(uint32_t code) {
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
    return text;
}

}  // namespace

Sender senderOf(int pid) {
    Sender sender;
    sender.pid = pid;
    if (pid <= 0) return sender;
    for (const platform::shell::RunningApplication& app : platform::shell::runningApplications()) {
        // A process that is not in the list of running applications, or has no identifier there,
        // leaves bundle empty; its path is looked up separately below.
        if (app.pid == pid && !app.bundleIdentifier.empty()) sender.bundle = app.bundleIdentifier;
    }
    sender.path = platform::shell::processPath(pid);
    return sender;
}

int currentOrigin(Sender* sender) {
    const std::optional<platform::shell::AppleEvent> event = platform::shell::currentAppleEvent();
    // With no Apple event, or one other than a quit, the quit is the tray's own and sender is left
    // untouched.
    if (!event || event->eventClass != "aevt" || event->eventId != "quit") return Own;
    std::string reason;
    // The type form of the reason wins, and the enum form is used only when the type is 0. Without
    // a reason the text stays empty, matches no code below, and the origin is AppleEvent.
    if (event->hasReason) reason = fourChars(event->reasonType != 0 ? event->reasonType : event->reasonEnum);
    if (sender) {
        *sender = senderOf(event->hasSender ? event->senderPid : 0);
        sender->reason = reason;
    }
    static const std::array<const char*, 6> KSessionEnd = {"logo", "rlgo", "rrst", "rsdn", "rest", "shut"};
    for (const char* code : KSessionEnd)
        if (reason == code) return SessionEnd;
    return AppleEvent;
}

void reopenAfterExit() {
    if (gRelauncherStarted) return;
    const platform::shell::Bundle bundle = platform::shell::mainBundle();
    const QString path = QString::fromStdString(bundle.path);
    if (path.isEmpty() || QFileInfo(path).suffix() != QLatin1String("app")) {
        Diag::write(Diag::Info, "reopen", QStringLiteral("not running from an app bundle, not reopening"));
        return;
    }
    gRelauncherStarted = true;
    // After "-c" and the script, the shell takes the next argument as $0. The name fills that
    // place, so that the pid becomes $1 and the executable $3, as the script expects.
    const bool ok = QProcess::startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QString::fromLatin1(KReopenScript), QStringLiteral("tavro-reopen"),
         QString::number(QCoreApplication::applicationPid()), path,
         QString::fromStdString(bundle.executable)});
    Diag::write(
        Diag::Info, "reopen",
        (ok ? QStringLiteral("relauncher started for ") : QStringLiteral("relauncher failed for ")) + path);
}

}  // namespace QuitReopen
