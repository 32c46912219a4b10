#pragma once
// The X desktop as the tray's X tests drive and read it: Xvfb with a window
// manager (openbox, fluxbox or icewm) started and waited for, the X tools
// run with their output caught, windows found in the xwininfo tree,
// `xwd -root` pictures and their colour counts.
#include "ColourCount.h"
#include "TrayTestEnv.h"
#include "tests/platform/capture/XTestTools.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
#include <QThread>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace XDesk {

// How long anything on a started desktop gets to happen; every wait ends as
// soon as what it waits for is there.
constexpr int KWaitMs = 20000;
// How long the desktop's programs get to come up: openbox and trayer start
// in well under a second on a quiet machine but have taken over 10 s while
// the machine ran many test processes beside them.
constexpr int KDesktopWaitMs = 30000;

// Runs a tool (args[0] looked up in PATH); its exit code, its output in *out.
inline int tool(const QStringList& args, QString* out = nullptr) {
    std::vector<std::string> argv;
    for (const QString& a : args)
        argv.push_back(a.toStdString());
    std::string text;
    const int code = tavro_test::runTool(argv, &text);
    if (out) *out = QString::fromStdString(text);
    return code;
}

// Runs the event loop until done() holds; false once timeoutMs passed.
inline bool spinUntil(const std::function<bool()>& done, int timeoutMs = KWaitMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // What the tray lets go of with deleteLater (the Advanced window on
        // hide) goes as under the application's running event loop, which
        // the tests never enter; otherwise a closed window would linger and
        // open again beside its successor.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

// Polls done() every 20 ms without an event loop (the desktop comes up
// before, or apart from, the application object); false once timeoutMs
// passed.
inline bool waitPlain(const std::function<bool()>& done, int timeoutMs = KDesktopWaitMs) {
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

// Moves the pointer to a point of the screen and clicks there delayMs after
// it arrives, as a person may: with no delay in the same xdotool run, the
// moment the pointer is there, with no wait for anything the program under
// test reports. A pointer resting there already clicks at once (xdotool's
// --sync would wait for good on a move that does not move). False when
// xdotool fails.
inline bool clickOnArrival(const QPoint& at, int delayMs = 0) {
    const QString x = QString::number(at.x()), y = QString::number(at.y());
    QString where;
    tool({"xdotool", "getmouselocation"}, &where);
    if (where.startsWith(QStringLiteral("x:%1 y:%2 ").arg(x, y))) return tool({"xdotool", "click", "1"}) == 0;
    if (delayMs <= 0) return tool({"xdotool", "mousemove", "--sync", x, y, "click", "1"}) == 0;
    if (tool({"xdotool", "mousemove", "--sync", x, y}) != 0) return false;
    QThread::msleep(delayMs);
    return tool({"xdotool", "click", "1"}) == 0;
}

// A person's click where the pointer arrives (or already is): the button
// held down for holdMs, as a hand holds it, before it comes up.
inline bool heldClickOnArrival(const QPoint& at, int holdMs) {
    const QString x = QString::number(at.x()), y = QString::number(at.y());
    const QStringList click{"mousedown", "1", "sleep", QString::number(holdMs / 1000.0, 'f', 3),
                            "mouseup",   "1"};
    QString where;
    tool({"xdotool", "getmouselocation"}, &where);
    // A move to where the pointer is already would wait for a motion that never comes.
    if (where.startsWith(QStringLiteral("x:%1 y:%2 ").arg(x, y)))
        return tool(QStringList{"xdotool"} + click) == 0;
    return tool(QStringList{"xdotool", "mousemove", "--sync", x, y} + click) == 0;
}

// Waits for the window manager to announce itself on the root window; the
// last xprop answer in *out.
inline bool waitForWindowManager(QString* out = nullptr) {
    QString answer;
    const bool up = waitPlain([&] {
        tool({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &answer);
        return answer.contains(QLatin1String("window id"));
    });
    if (out) *out = answer;
    return up;
}

// A program in the background with its output in a file, ended by pid.
class LoggedChild {
public:
    LoggedChild(const std::vector<std::string>& args, const QString& log) : mLog(log) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        const QByteArray path = QFile::encodeName(log);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&mPid, argv[0], &actions, nullptr, argv.data(), environ) != 0) mPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    // Asked to end (endSignal), then killed once KEndWaitMs passed.
    ~LoggedChild() {
        if (mPid <= 0) return;
        ::kill(mPid, endSignal);
        if (!waitPlain([this] { return ::waitpid(mPid, nullptr, WNOHANG) != 0; }, KEndWaitMs)) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        QFile::remove(mLog);
    }
    static constexpr int KEndWaitMs = 3000;
    int endSignal = SIGTERM;
    LoggedChild(const LoggedChild&) = delete;
    LoggedChild& operator=(const LoggedChild&) = delete;
    bool running() const { return mPid > 0 && ::waitpid(mPid, nullptr, WNOHANG) == 0; }
    QString output() const { return TrayTest::readFile(mLog); }

private:
    pid_t mPid = -1;
    QString mLog;
};

// Whether a client may connect to the unix socket at path now.
inline bool socketAnswers(const QString& path) {
    const QByteArray name = QFile::encodeName(path);
    sockaddr_un address{};
    if (size_t(name.size()) >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return answered;
}

// A session bus of the test's own for the life of the object: dbus-daemon
// on a socket in the test's folder, its address in DBUS_SESSION_BUS_ADDRESS
// for every program started after it (and what the bus starts for them).
// The desktop toolkits are told to leave the accessibility bus alone, which
// the bus would start for them.
class SessionBus {
public:
    // Starts dbus-daemon and waits until its socket takes clients.
    bool start(QString* error) {
        if (!tavro_test::haveTool("dbus-daemon")) {
            *error = QStringLiteral("missing tool dbus-daemon (run scripts/install-deps)");
            return false;
        }
        const QString socket = TrayTest::root().path() + QStringLiteral("/session-bus");
        mAddress = QStringLiteral("unix:path=") + socket;
        mDaemon = std::make_unique<LoggedChild>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     "--address=" + mAddress.toStdString()},
            TrayTest::root().path() + QStringLiteral("/dbus-daemon.log"));
        qputenv("DBUS_SESSION_BUS_ADDRESS", mAddress.toUtf8());
        qputenv("NO_AT_BRIDGE", "1");
        qputenv("GTK_A11Y", "none");
        if (waitPlain([&] { return socketAnswers(socket); })) return true;
        *error = QStringLiteral("dbus-daemon took no client: %1").arg(mDaemon->output().trimmed());
        return false;
    }
    QString address() const { return mAddress; }

private:
    std::unique_ptr<LoggedChild> mDaemon;
    QString mAddress;
};

// The window managers a desktop can run. Each keeps out of the way of a
// tray host started beside it: fluxbox and icewm carry a system tray of
// their own in their panels, which their configuration here leaves out,
// while the panels themselves stay (they take their strip off the work area).
// matchbox and i3 size windows themselves: matchbox holds every window at
// the work area, i3 tiles all but the dialogs and the windows of a fixed
// size; i3's own bar is its tray host (I3Bare runs i3 without the bar).
// xfwm4 runs without its compositor and, as here, without xfdesktop: a
// click on the desktop reaches the root window; it reads its settings on the
// session bus, so a desktop whose environment names none gets a bus of its
// own for it. None runs no manager at all.
enum class Manager { Openbox, Fluxbox, Icewm, Matchbox, I3, I3Bare, Xfwm4, None };

inline const char* managerName(Manager manager) {
    switch (manager) {
        case Manager::Fluxbox:
            return "fluxbox";
        case Manager::Icewm:
            return "icewm";
        case Manager::Matchbox:
            return "matchbox-window-manager";
        case Manager::I3:
        case Manager::I3Bare:
            return "i3";
        case Manager::Xfwm4:
            return "xfwm4";
        case Manager::None:
            return "";
        default:
            return "openbox";
    }
}

// The manager of that name ("openbox", "fluxbox", "icewm", "matchbox",
// "i3", "i3-bare", "xfwm4"); openbox for any other.
inline Manager managerNamed(const QString& name) {
    if (name == QLatin1String("fluxbox")) return Manager::Fluxbox;
    if (name == QLatin1String("icewm")) return Manager::Icewm;
    if (name == QLatin1String("matchbox")) return Manager::Matchbox;
    if (name == QLatin1String("i3")) return Manager::I3;
    if (name == QLatin1String("i3-bare")) return Manager::I3Bare;
    if (name == QLatin1String("xfwm4")) return Manager::Xfwm4;
    return Manager::Openbox;
}

// The manager's command line, its configuration written into folder (or,
// for fluxbox, the home folder).
inline std::vector<std::string> managerCommand(Manager manager, const QString& folder) {
    switch (manager) {
        case Manager::Fluxbox: {
            // In the home folder's ~/.fluxbox: where that folder is missing,
            // fluxbox makes it and writes its defaults over any init file.
            const QString home = qEnvironmentVariable("HOME") + QStringLiteral("/.fluxbox");
            const QString init = home + QStringLiteral("/init");
            // The style's wallpaper left alone: fluxbox would have fbsetbg
            // set it, which fails on Xvfb and shows its error in an xmessage
            // window some seconds later (later still on a busy machine),
            // which fluxbox then gives the keyboard focus.
            const QString overlay = home + QStringLiteral("/overlay");
            TrayTest::writeFile(overlay, "background: none\n");
            TrayTest::writeFile(init,
                                // The version keeps fluxbox from rewriting
                                // the file with its defaults.
                                "session.configVersion: 13\n"
                                "session.styleOverlay: " +
                                    overlay.toUtf8() +
                                    "\n"
                                    "session.screen0.toolbar.visible: true\n"
                                    "session.screen0.toolbar.tools: workspacename, iconbar, clock\n"
                                    "session.screen0.toolbar.placement: BottomCenter\n"
                                    "session.screen0.toolbar.maxOver: false\n"
                                    "session.screen0.slit.maxOver: false\n");
            return {"fluxbox", "-rc", init.toStdString()};
        }
        case Manager::Icewm: {
            const QString preferences = folder + QStringLiteral("/icewm-preferences");
            TrayTest::writeFile(preferences,
                                "TaskBarEnableSystemTray=0\n"
                                "TaskBarShowTray=0\n"
                                "TaskBarAtTop=0\n"
                                "ShowTaskBar=1\n");
            return {"icewm", "--config=" + preferences.toStdString()};
        }
        case Manager::Matchbox:
            return {"matchbox-window-manager", "-use_titlebar", "yes"};
        case Manager::I3:
        case Manager::I3Bare: {
            const QString config = folder + QStringLiteral("/i3-config");
            TrayTest::writeFile(config, QByteArray("# i3 config file (v4)\n"
                                                   "font pango:DejaVu Sans 8\n") +
                                            (manager == Manager::I3 ? "bar {\n}\n" : ""));
            return {"i3", "-c", config.toStdString()};
        }
        case Manager::Xfwm4:
            return {"xfwm4", "--compositor=off"};
        default:
            return {"openbox", "--sm-disable"};
    }
}

// Xvfb with a window manager (openbox unless told) for the life of the
// object (the manager ends first); error says what failed. Started before
// an application object that should connect to it: Xvfb's display goes to
// DISPLAY.
struct Desktop {
    std::unique_ptr<SessionBus> bus;
    std::unique_ptr<tavro_test::Xvfb> xvfb;
    std::unique_ptr<LoggedChild> manager;
    QString error;

    // Checks that Xvfb, the manager, xprop and the further tools are
    // installed, starts Xvfb at width x height and the manager, and waits
    // until the manager manages the screen.
    bool start(int width, int height, std::initializer_list<const char*> tools = {},
               Manager which = Manager::Openbox) {
        const char* name = managerName(which);
        for (const std::initializer_list<const char*>& list :
             {{"Xvfb", "xprop", "xwininfo", "xlogo"}, {name}, tools})
            for (const char* tool : list)
                if (*tool && !tavro_test::haveTool(tool)) {
                    error =
                        QStringLiteral("missing tool %1 (run scripts/install-deps)").arg(QLatin1String(tool));
                    return false;
                }
        xvfb = std::make_unique<tavro_test::Xvfb>(width, height);
        if (!xvfb->ok()) {
            error = QStringLiteral("Xvfb did not start or takes no clients");
            return false;
        }
        if (which == Manager::None) return true;
        if (which == Manager::Xfwm4 && !qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) {
            bus = std::make_unique<SessionBus>();
            if (!bus->start(&error)) return false;
        }
        const QString folder = TrayTest::root().path();
        manager = std::make_unique<LoggedChild>(managerCommand(which, folder),
                                                folder + QStringLiteral("/%1.log").arg(QLatin1String(name)));
        // fluxbox may deadlock in its own SIGTERM handler when the signal
        // comes while it is inside Xlib; nothing of it outlives the desktop.
        if (which == Manager::Fluxbox) manager->endSignal = SIGKILL;
        QString out;
        if (waitForWindowManager(&out)) {
            if (tavro_test::waitForManagedMaps({}, KDesktopWaitMs)) return true;
            error = QStringLiteral("%1 announced itself on %2 but shows no window mapped")
                        .arg(QLatin1String(name), QString::fromStdString(xvfb->name()));
            return false;
        }
        error = QStringLiteral("%1 did not take the screen %2 (%3; xprop: %4; its output: %5)")
                    .arg(QLatin1String(name), QString::fromStdString(xvfb->name()),
                         manager->running() ? QStringLiteral("running") : QStringLiteral("ended"),
                         out.trimmed(), manager->output().trimmed());
        return false;
    }
    // Ends the manager, then the X server, then its bus.
    void stop() {
        manager.reset();
        xvfb.reset();
        bus.reset();
    }
    ~Desktop() { stop(); }
};

// The absolute rectangle of the first window whose xwininfo tree line
// matches the pattern; invalid when none does.
inline QRect windowWith(const QString& pattern) {
    const QRegularExpression needle(pattern);
    QString tree;
    tool({"xwininfo", "-root", "-tree"}, &tree);
    static const QRegularExpression geometry(
        QStringLiteral("(\\d+)x(\\d+)\\+-?\\d+\\+-?\\d+\\s+\\+(-?\\d+)\\+(-?\\d+)"));
    for (const QString& line : tree.split(QLatin1Char('\n'))) {
        if (!needle.match(line).hasMatch()) continue;
        const QRegularExpressionMatch m = geometry.match(line);
        if (m.hasMatch())
            return QRect(m.captured(3).toInt(), m.captured(4).toInt(), m.captured(1).toInt(),
                         m.captured(2).toInt());
    }
    return QRect();
}

// The newest SETUP_VIEW line of a tray log.
inline QString lastView(const QString& log) {
    const int at = log.lastIndexOf(QLatin1String("SETUP_VIEW phase="));
    return at < 0 ? QString() : log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at);
}

// The window's origin and the preview bar of a SETUP_VIEW line, on the screen.
inline QRect previewBar(const QString& line) {
    static const QRegularExpression win(QStringLiteral("win=(-?\\d+),(-?\\d+),"));
    static const QRegularExpression bar(QStringLiteral("\\| preview\\.bar (\\d+) (\\d+) (\\d+) (\\d+)"));
    const QRegularExpressionMatch w = win.match(line);
    const QRegularExpressionMatch b = bar.match(line);
    if (!w.hasMatch() || !b.hasMatch()) return QRect();
    return QRect(w.captured(1).toInt() + b.captured(1).toInt(), w.captured(2).toInt() + b.captured(2).toInt(),
                 b.captured(3).toInt(), b.captured(4).toInt());
}

// windowWith, polled until a window matches; invalid after timeoutMs.
inline QRect waitWindow(const QString& pattern, int timeoutMs = KDesktopWaitMs) {
    QDeadlineTimer deadline(timeoutMs);
    QRect r;
    while (!(r = windowWith(pattern)).isValid() && !deadline.hasExpired())
        QThread::msleep(50);
    return r;
}

// `xwd -root` of the desktop as a PNG at path; ImageMagick's count of its
// colours in *colours.
inline bool rootPicture(const QString& path, int* colours) {
    QProcess shell;
    shell.start(
        QStringLiteral("/bin/sh"),
        {"-c", QStringLiteral("xwd -root -silent -display \"$DISPLAY\" | convert xwd:- png:\"$0\""), path});
    if (!shell.waitForFinished(KWaitMs) || shell.exitCode() != 0) return false;
    QString out;
    if (tool({"identify", "-format", "%k", path}, &out) != 0) return false;
    *colours = out.trimmed().toInt();
    return true;
}

using TrayTest::colourCount;

}  // namespace XDesk
