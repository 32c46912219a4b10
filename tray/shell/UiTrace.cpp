/*
 * Writes what happens to the tray's windows into the log and spots a window that flaps between
 * shown and hidden. watch() hangs a Watcher on a window as its child; Qt's signals and the event
 * filter then feed note(), which logs a line and keeps a short history, while showHide() also runs
 * the loop test. Moves and resizes go through a settle timer to geometryLine(). The watcher list
 * gives watchApp() the names for its focus lines and logSummary() its counts. The clock, the list
 * and the flags are shared without a lock.
 */
#include "tray/shell/UiTrace.h"

#include "tray/shell/Diag.h"
#include "tray/shell/NativeHelper.h"
#include "tray/shell/WorkArea.h"

#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QList>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QTextStream>
#include <QTimer>

namespace UiTrace {

namespace {

// Every screen's rectangle together (a screen Qt reports as 0x0 counts as
// the root window's, WorkArea.h).
QRect desktop() {
    // Starts as a null rectangle, which the union leaves out; without screens the result stays
    // null and meets nothing.
    QRect all;
    for (QScreen* screen : QGuiApplication::screens())
        all |= WorkArea::screenLogical(screen);
    return all;
}

constexpr const char* KTag = "ui";

// One monotonic clock for the whole trace, started by its first use, so that a change of the
// system time does not bend the deltas.
QElapsedTimer& traceClock() {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock;
}

qint64 now() {
    return traceClock().elapsed();
}

class Watcher;
// Guarded pointers: a watcher is deleted with its window, and its entry then reads null but stays
// in the list, so loops over the list test the pointer first.
QList<QPointer<Watcher>>& watchers() {
    static QList<QPointer<Watcher>> list;
    return list;
}
// Set by the first loop found and not cleared again, so it speaks for the whole run.
bool gLoopDetected = false;
bool gAppWatched = false;

QString bit(bool value) {
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// Follows one window and is its child, so the window's destruction also ends the timers, the
// connections and the filter. mWindow is guarded all the same, and is tested before use.
class Watcher : public QObject {
public:
    Watcher(QWindow* window, const QString& name) : QObject(window), mWindow(window), mName(name) {
        mSettle.setSingleShot(true);
        mSettle.setInterval(KSettleMs);
    }

    QPointer<QWindow> mWindow;
    QString mName;
    QTimer mSettle;
    QTimer mFrameTimer;
    // Times of the recent visibility changes, oldest first; showHide drops those that have left
    // the loop window.
    QList<qint64> mChangeTimes;
    QStringList mHistory;
    qint64 mLastEvent = 0;
    bool mHadEvent = false;
    // Time of the last loop report; -1 stands for none yet, since the clock's own times start at
    // 0.
    qint64 mLastLoopReport = -1;
    int mShows = 0;
    int mHides = 0;
    // Frames swapped since the last frame line; counted in verbose mode only.
    int mFrames = 0;

    // Logs one line and puts the same text into the history, with the milliseconds since this
    // window's previous line. The first line has none before it and shows +0ms. With a limit of
    // 24, the 25th entry pushes out the oldest.
    void note(const QString& text) {
        const qint64 t = now();
        const qint64 delta = mHadEvent ? t - mLastEvent : 0;
        mHadEvent = true;
        mLastEvent = t;
        mHistory.append(QStringLiteral("+%1ms %2").arg(delta).arg(text));
        if (mHistory.size() > KHistoryLimit) mHistory.removeFirst();
        Diag::info(KTag) << QStringLiteral("%1 %2 (+%3ms)").arg(mName, text).arg(delta);
    }

    // Counts and logs the change, then looks for a loop. The note comes first so that the history
    // printed with a report includes the change that set it off. Changes at 0, 300, 600, 900, 1200
    // and 1500 ms are six within 2000 ms, so the last one is reported; another at 1800 ms stays
    // silent, because the report is then 300 ms old and the gap is 5000 ms.
    void showHide(bool visible) {
        if (visible)
            ++mShows;
        else
            ++mHides;
        const QRect g = mWindow ? mWindow->geometry() : QRect(0, 0, 0, 0);
        const bool exposed = mWindow && mWindow->isExposed();
        note(QStringLiteral("visible=%1 exposed=%2 geom=%3x%4+%5+%6")
                 .arg(bit(visible), bit(exposed))
                 .arg(mWindow ? g.width() : 0)
                 .arg(mWindow ? g.height() : 0)
                 .arg(mWindow ? g.x() : 0)
                 .arg(mWindow ? g.y() : 0));
        // A window shown or hidden wholly outside every screen (the menu's
        // first frame drawn out of sight) flaps nothing the person sees.
        if (mWindow && mWindow->screen() && !g.isEmpty() && !desktop().intersects(g)) return;
        const qint64 t = now();
        mChangeTimes.append(t);
        // An entry exactly KLoopWindowMs old still counts, and the change just added stays in, so
        // first() below has an entry to read.
        while (!mChangeTimes.isEmpty() && mChangeTimes.first() < t - KLoopWindowMs)
            mChangeTimes.removeFirst();
        if (mChangeTimes.size() < KLoopChanges) return;
        if (mLastLoopReport >= 0 && t - mLastLoopReport < KLoopReportGapMs) return;
        mLastLoopReport = t;
        gLoopDetected = true;
        Diag::error(KTag) << QStringLiteral(
                                 "LOOP %1 changed visibility %2 times in %3ms; recent history follows")
                                 .arg(mName)
                                 .arg(mChangeTimes.size())
                                 .arg(t - mChangeTimes.first());
        for (const QString& entry : mHistory)
            Diag::error(KTag) << QStringLiteral("  loop| ") + entry;
    }

    void geometryLine() {
        if (!mWindow) return;
        const QRect g = mWindow->geometry();
        const QMargins m = mWindow->frameMargins();
        QScreen* screen = mWindow->screen();
        QString text;
        // The temporary stream is destroyed at the end of this statement, which flushes it, so the
        // text is complete when it is logged.
        QTextStream(&text) << mName << " geometry " << g.width() << "x" << g.height() << "+" << g.x() << "+"
                           << g.y() << " dpr=" << mWindow->devicePixelRatio() << " frame=" << m.left() << ","
                           << m.top() << "," << m.right() << "," << m.bottom()
                           << " dpi=" << (screen ? screen->logicalDotsPerInch() : 0.0)
                           << " screen=" << (screen ? screen->name() : QStringLiteral("?")) << " "
                           << NativeHelper::frameNote(mWindow);
        Diag::trace(KTag) << text;
    }

    // Returns false so that the window still handles the event itself; the filter only listens.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && watched == mWindow && mWindow)
            note(QStringLiteral("expose exposed=%1").arg(bit(mWindow->isExposed())));
        return false;
    }
};

// The names stand in the order of QWindow::Visibility, from Hidden at 0 to FullScreen at 5; a
// value outside that range gives "?".
const char* visibilityName(int v) {
    static const char* const KNames[] = {"hidden",    "auto",      "windowed",
                                         "minimized", "maximized", "fullscreen"};
    return v >= 0 && v <= 5 ? KNames[v] : "?";
}

}  // namespace

QString flagText(int flags) {
    QStringList parts;
    // The low byte holds the window type as a number, not as separate bits: Dialog (3) contains
    // the bit of Window (1), so it is compared whole. The hints are single bits above it, tested
    // one by one. A frameless tool window gives "Tool|Frameless", and a type without a name here
    // gives its hex value, such as "type=0x0".
    const int type = flags & 0xff;
    switch (type) {
        case 1:
            parts << QStringLiteral("Window");
            break;
        case 3:
            parts << QStringLiteral("Dialog");
            break;
        case 9:
            parts << QStringLiteral("Popup");
            break;
        case 11:
            parts << QStringLiteral("Tool");
            break;
        case 13:
            parts << QStringLiteral("ToolTip");
            break;
        case 15:
            parts << QStringLiteral("Splash");
            break;
        default:
            parts << QStringLiteral("type=0x%1").arg(type, 0, 16);
            break;
    }
    const struct {
        int flag;
        const char* name;
    } KHints[] = {{Qt::FramelessWindowHint, "Frameless"},
                  {Qt::WindowStaysOnTopHint, "OnTop"},
                  {Qt::WindowStaysOnBottomHint, "OnBottom"},
                  {Qt::NoDropShadowWindowHint, "NoShadow"},
                  {Qt::WindowDoesNotAcceptFocus, "NoFocus"},
                  {Qt::WindowTransparentForInput, "NoInput"},
                  {Qt::BypassWindowManagerHint, "BypassWM"},
                  {Qt::CustomizeWindowHint, "Customize"},
                  {Qt::WindowTitleHint, "Title"},
                  {Qt::WindowCloseButtonHint, "Close"}};
    for (const auto& hint : KHints)
        if (flags & hint.flag) parts << QString::fromLatin1(hint.name);
    return parts.join(QLatin1Char('|'));
}

void watch(QWindow* window, const QString& name) {
    if (!window) return;
    // A watcher's window pointer goes null with its window, so a new window at the same address is
    // not taken for the old one.
    for (const QPointer<Watcher>& w : watchers())
        if (w && w->mWindow == window) return;
    now();
    auto* watcher = new Watcher(window, name);
    window->installEventFilter(watcher);
    // The watcher is the context of these connections, so they end with it and the captured
    // pointer is not used after its deletion.
    QObject::connect(window, &QWindow::visibleChanged, watcher, [watcher](bool v) { watcher->showHide(v); });
    QObject::connect(window, &QWindow::visibilityChanged, watcher, [watcher](QWindow::Visibility v) {
        watcher->note(QStringLiteral("visibility=%1").arg(QString::fromLatin1(visibilityName(int(v)))));
    });
    QObject::connect(window, &QWindow::activeChanged, watcher, [watcher] {
        watcher->note(QStringLiteral("active=%1").arg(bit(watcher->mWindow && watcher->mWindow->isActive())));
    });
    QObject::connect(window, &QWindow::screenChanged, watcher, [watcher](QScreen* s) {
        watcher->note(QStringLiteral("screen=%1").arg(s ? s->name() : QStringLiteral("(none)")));
    });
    // Starts the timer only when it is idle instead of restarting it, so a long drag still logs a
    // line about every KSettleMs. Changes at 0, 5 and 60 ms share one line at about 120 ms, which
    // reads the geometry of that moment.
    auto settle = [watcher] {
        if (!watcher->mSettle.isActive()) watcher->mSettle.start();
    };
    QObject::connect(window, &QWindow::xChanged, watcher, settle);
    QObject::connect(window, &QWindow::yChanged, watcher, settle);
    QObject::connect(window, &QWindow::widthChanged, watcher, settle);
    QObject::connect(window, &QWindow::heightChanged, watcher, settle);
    if (auto* quick = qobject_cast<QQuickWindow*>(window)) {
        // A threaded render loop emits scene graph signals from its own thread. With the watcher
        // as context, Qt queues the lambda to the watcher's thread, where the history and mFrames
        // are used.
        QObject::connect(quick, &QQuickWindow::sceneGraphInitialized, watcher,
                         [watcher] { watcher->note(QStringLiteral("sceneGraphInitialized")); });
        QObject::connect(quick, &QQuickWindow::sceneGraphInvalidated, watcher,
                         [watcher] { watcher->note(QStringLiteral("sceneGraphInvalidated")); });
        QObject::connect(quick, &QQuickWindow::sceneGraphError, watcher,
                         [watcher](QQuickWindow::SceneGraphError error, const QString& message) {
                             Diag::error(KTag) << QStringLiteral("%1 sceneGraphError %2: %3")
                                                      .arg(watcher->mName,
                                                           error == QQuickWindow::ContextNotAvailable
                                                               ? QStringLiteral("ContextNotAvailable")
                                                               : QStringLiteral("unknown"),
                                                           message);
                         });
        // The verbosity is read once, when the watch begins; a later change does not alter what is
        // connected for this window.
        if (Diag::verbose())
            QObject::connect(quick, &QQuickWindow::frameSwapped, watcher, [watcher] { ++watcher->mFrames; });
    }
    QObject::connect(&watcher->mSettle, &QTimer::timeout, watcher, [watcher] { watcher->geometryLine(); });
    if (Diag::verbose()) {
        watcher->mFrameTimer.setInterval(KFrameTickMs);
        QObject::connect(&watcher->mFrameTimer, &QTimer::timeout, watcher, [watcher] {
            // A window that drew nothing since the last tick gets no line.
            if (watcher->mFrames <= 0) return;
            Diag::trace(KTag) << QStringLiteral("%1 frames/s=%2").arg(watcher->mName).arg(watcher->mFrames);
            watcher->mFrames = 0;
        });
        watcher->mFrameTimer.start();
    }
    Diag::info(KTag) << QStringLiteral("%1 watching, flags=%2 visible=%3 exposed=%4")
                            .arg(name, flagText(int(window->flags())), bit(window->isVisible()),
                                 bit(window->isExposed()));
    watchers().append(watcher);
}

// The flag allows one set of connections, as a second would log each change twice. The
// QGuiApplication has to exist by then, since the connections hang on it.
void watchApp() {
    if (gAppWatched) return;
    gAppWatched = true;
    now();
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    QObject::connect(app, &QGuiApplication::applicationStateChanged, app, [](Qt::ApplicationState state) {
        const char* name = "?";
        switch (int(state)) {
            case 0:
                name = "suspended";
                break;
            case 1:
                name = "hidden";
                break;
            case 2:
                name = "inactive";
                break;
            case 4:
                name = "active";
                break;
        }
        Diag::info(KTag) << QStringLiteral("app state=") + QString::fromLatin1(name);
    });
    QObject::connect(app, &QGuiApplication::focusWindowChanged, app, [](QWindow* window) {
        QString label;
        if (!window) {
            label = QStringLiteral("(none)");
        } else {
            // A watched window goes by its trace name, another by its title, and one without a
            // title by its class name in angle brackets.
            for (const QPointer<Watcher>& w : watchers())
                if (w && w->mWindow == window) label = w->mName;
            if (label.isEmpty()) label = window->title();
            if (label.isEmpty())
                label = QStringLiteral("<%1>").arg(QString::fromLatin1(window->metaObject()->className()));
        }
        Diag::info(KTag) << QStringLiteral("focus -> ") + label;
    });
}

void act(const QString& window, const char* action, const QString& detail) {
    QString text = QStringLiteral("act %1 %2").arg(window, QString::fromLatin1(action));
    if (!detail.isEmpty()) text += QStringLiteral(" (%1)").arg(detail);
    Diag::info(KTag) << text;
}

bool loopDetected() {
    return gLoopDetected;
}

void logSummary() {
    Diag::section("ui summary");
    // Covers the windows that still exist: a deleted one has taken its watcher and its counts with
    // it.
    for (const QPointer<Watcher>& w : watchers()) {
        if (!w) continue;
        const bool live = !w->mWindow.isNull();
        Diag::info(KTag) << QStringLiteral("%1 shows=%2 hides=%3 visible=%4 exposed=%5")
                                .arg(w->mName)
                                .arg(w->mShows)
                                .arg(w->mHides)
                                .arg(bit(live && w->mWindow->isVisible()),
                                     bit(live && w->mWindow->isExposed()));
    }
    Diag::info(KTag) << QStringLiteral("loopDetected=") + bit(gLoopDetected);
}

}  // namespace UiTrace
