#include "platform/pasteboard/XPasteboard.h"

#include "platform/display/XDisplays.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>

#include <X11/Xlib.h>
#include <cstdlib>
#include <mutex>

namespace platform::pasteboard::x {

namespace {

struct State {
    std::mutex mutex;  // guards every member below
    bool active = false;
    int64_t count = 0;
    bool hasText = false;
    std::string text;
    int64_t ownPending = 0;  // writes queued and counted, whose change is still to come
};

State& state() {
    static State* instance = new State;
    return *instance;
}

// Main thread: the clipboard changed owner or contents.
void noteChange(QClipboard* clipboard) {
    const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
    const bool hasText = data && data->hasText();
    const std::string text = hasText ? data->text().toUtf8().toStdString() : std::string();
    const bool ours = clipboard->ownsClipboard();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (ours && s.ownPending > 0) {
        --s.ownPending;  // our own write, counted when it was queued
    } else {
        ++s.count;
    }
    s.hasText = hasText;
    s.text = text;
}

}  // namespace

bool active() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.active;
}

bool attach() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb")) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    {
        const QMimeData* data = clipboard->mimeData(QClipboard::Clipboard);
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.active) return true;
        s.active = true;
        s.hasText = data && data->hasText();
        s.text = s.hasText ? data->text().toUtf8().toStdString() : std::string();
    }
    QObject::connect(clipboard, &QClipboard::changed, app, [clipboard](QClipboard::Mode mode) {
        if (mode == QClipboard::Clipboard) noteChange(clipboard);
    });
    return true;
}

int64_t changeCount() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.count;
}

bool setString(const std::string& utf8) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    {
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        ++s.count;
        ++s.ownPending;
        s.hasText = true;
        s.text = utf8;
    }
    const QString text = QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
    QMetaObject::invokeMethod(
        app, [text] { QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard); },
        Qt::QueuedConnection);
    return true;
}

bool readString(std::string* utf8) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.hasText) return false;
    *utf8 = s.text;
    return true;
}

}  // namespace platform::pasteboard::x

namespace platform::pasteboard {

namespace {

// An open connection to DISPLAY's X server, or null when none answers.
Display* openServer() {
    const char* name = std::getenv("DISPLAY");
    if (!name || !*name) return nullptr;
    return XOpenDisplay(name);
}

// Qt's own X connection ends the process with exit() once it finds the
// server gone, after this warning; the process's lost-connection action
// (platform/display) takes over at the warning instead, so that a lost
// server ends every program the same way, whichever connection noticed.
QtMessageHandler gQtHandler = nullptr;
void watchQtMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("The X11 connection broke")))
        display::x11::connectionLost(std::getenv("DISPLAY"));
    if (gQtHandler) gQtHandler(type, context, message);
}

}  // namespace

std::unique_ptr<QCoreApplication> makeApplication(int& argc, char** argv) {
    Display* probe = openServer();
    if (!probe) return std::make_unique<QCoreApplication>(argc, argv);
    display::x11::endProcessOnLostConnection();
    gQtHandler = qInstallMessageHandler(&watchQtMessages);
    qputenv("QT_QPA_PLATFORM", "xcb");
    // The probe stays connected until Qt is: an X server whose last client
    // leaves resets itself and refuses connections meanwhile.
    auto app = std::make_unique<QGuiApplication>(argc, argv);
    XCloseDisplay(probe);
    x::attach();
    return app;
}

}  // namespace platform::pasteboard
