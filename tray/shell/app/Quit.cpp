/*
 * Turns signals and quit events into one shutdown sequence, which begin() starts. A signal leaves
 * its number and sender in two atomics, and pollSignal picks them up on a timer tick and stops the
 * engine with force. A quit event goes through EventFilter to handleQuitEvent, which swallows the
 * first one and stops the engine without force. The context's appQuitting flag, set by begin(),
 * makes later quit events pass, so the event loop can end.
 */
#include "tray/shell/app/Quit.h"

#include "platform/shell/Desktop.h"
#include "tray/model/Tray.h"
#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/app/TrayContext.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <iostream>

namespace Quit {

namespace {

// Zero means no signal is pending. The pid is stored before the number, and the release store here
// pairs with the acquire in pollSignal, so a reader that sees a signal also sees its sender.
std::atomic<int> gSignal{0};
std::atomic<int> gSenderPid{0};

// Runs in signal context, where logging, allocating or calling Qt could deadlock; the sender
// lookup therefore waits for pollSignal.
void onSignal(int signal, siginfo_t* info, void*) {
    gSenderPid.store(info ? int(info->si_pid) : 0, std::memory_order_relaxed);
    gSignal.store(signal, std::memory_order_release);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The two strings go into one arg() call, so a "%3" inside a bundle name is not taken for a
// placeholder.
QString senderText(const QuitReopen::Sender& sender) {
    return QStringLiteral(" pid=%1 bundle=%2 path=%3")
        .arg(sender.pid)
        .arg(QString::fromStdString(sender.bundle), QString::fromStdString(sender.path));
}

// Hides the menu, removes the status item and asks the engine to stop.
void begin(TrayContext& context, bool force) {
    // Set before the other steps, so that a quit event raised while they run is let through
    // instead of starting the sequence again.
    context.appQuitting = true;
    NativeHelper::hideMenu();
    NativeHelper::removeIcon();
    // Calling an empty std::function throws, hence the test for a link that has not been filled.
    if (context.link.quit) context.link.quit(force);
}

bool inSetup(const TrayContext& context) {
    return context.tray && context.tray->setupPhase() != Tray::PhaseNone;
}

}  // namespace

void installSignalHandler() {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool senderIsSystemSettings(const QuitReopen::Sender& sender) {
    if (sender.bundle == "com.apple.systempreferences" || startsWith(sender.bundle, "com.apple.settings."))
        return true;
    // The closing slash keeps out siblings whose names merely start alike, such as "System
    // Settings.app.old".
    if (startsWith(sender.path, platform::shell::systemApplicationsFolder() + "System Settings.app/"))
        return true;
    return startsWith(sender.path, "/System/Library/ExtensionKit/Extensions/") &&
           sender.path.find("Privacy") != std::string::npos;
}

void request(TrayContext& context, bool logLine) {
    if (logLine) std::cout << "[tray] quit requested" << std::endl;
    begin(context, false);
}

EventFilter::EventFilter(std::function<bool()> handler, QObject* parent)
    : QObject(parent), mHandler(std::move(handler)) {}

// The filter sits on the application object and so sees events bound for other objects too; only
// Quit events reach the handler. Returning true stops the event before Qt acts on it.
bool EventFilter::eventFilter(QObject*, QEvent* event) {
    if (event->type() == QEvent::Quit && mHandler) return mHandler();
    return false;
}

bool handleQuitEvent(TrayContext& context) {
    if (context.appQuitting) return false;
    std::cout << "[tray] quit requested" << std::endl;
    QuitReopen::Sender sender;
    const int origin = QuitReopen::currentOrigin(&sender);
    const bool setup = inSetup(context);
    bool reopen = false;
    // A quit of the application's own never reopens. An Apple event with neither bundle nor path
    // counts as System Settings only during setup: with both empty, reopen is 1 in a setup phase
    // and 0 in PhaseNone.
    if (origin != QuitReopen::Own) {
        reopen = senderIsSystemSettings(sender) ||
                 (origin == QuitReopen::AppleEvent && setup && sender.bundle.empty() && sender.path.empty());
    }
    const char* originName = origin == QuitReopen::AppleEvent   ? "appleevent"
                             : origin == QuitReopen::SessionEnd ? "session-end"
                                                                : "own";
    Diag::info("quit") << QStringLiteral("origin=%1 reason=%2")
                              .arg(QString::fromLatin1(originName), QString::fromStdString(sender.reason))
                       << senderText(sender)
                       << QStringLiteral(" setup=%1 reopen=%2").arg(setup ? 1 : 0).arg(reopen ? 1 : 0);
    if (reopen) QuitReopen::reopenAfterExit();
    begin(context, false);
    return true;
}

void recordSignal(int signal, int senderPid) {
    gSenderPid.store(senderPid, std::memory_order_relaxed);
    gSignal.store(signal, std::memory_order_release);
}

void pollSignal(TrayContext& context) {
    // Taking and clearing in one step handles a signal once. Two signals within one interval
    // merge, and the later number wins.
    const int signal = gSignal.exchange(0, std::memory_order_acquire);
    if (signal == 0) return;
    const int pid = gSenderPid.load(std::memory_order_relaxed);
    std::cout << "[tray] shutting down..." << std::endl;
    const QuitReopen::Sender sender = QuitReopen::senderOf(pid);
    const bool reopen = senderIsSystemSettings(sender);
    Diag::info("quit")
        << QStringLiteral("origin=signal sig=%1").arg(signal) << senderText(sender)
        << QStringLiteral(" setup=%1 reopen=%2").arg(inSetup(context) ? 1 : 0).arg(reopen ? 1 : 0);
    if (reopen) QuitReopen::reopenAfterExit();
    // appQuitting is not consulted here, so a signal that arrives during an ordinary quit repeats
    // the request with force.
    begin(context, true);
}

QTimer* install(TrayContext& context) {
    QCoreApplication* app = QCoreApplication::instance();
    auto* timer = new QTimer(app);
    // The filter goes with the timer, so that deleting the timer ends both.
    app->installEventFilter(new EventFilter([&context] { return handleQuitEvent(context); }, timer));
    timer->setInterval(KSignalPollMs);
    QObject::connect(timer, &QTimer::timeout, app, [&context] { pollSignal(context); });
    timer->start();
    return timer;
}

}  // namespace Quit
