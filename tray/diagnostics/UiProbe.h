#pragma once
// The UI probe: --probe[=SECONDS] opens, closes and reopens the menu and
// opens and closes the Advanced window through the start-up's hooks, waits
// after each step until the window is really on the screen, pictures the
// named steps, logs the trace summary and quits; --probe-shots=DIR names
// where the pictures go. The settle waits and the picture taking are shared
// with the tray staging tool.
//
// Threads: main thread.

#include <QImage>
#include <QList>
#include <QPair>
#include <QRect>
#include <QRgb>
#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>

class QWindow;

namespace UiProbe {

struct Plan {
    int seconds = 0;   // per-step time-out; 0: no probe run
    QString shotsDir;  // empty: pictures are analysed and logged, not written
};

// The tray operations the probe drives, filled by the start-up. An empty
// function is never called.
struct Hooks {
    std::function<void()> openMenu;
    std::function<void()> closeMenu;
    std::function<QWindow*()> menuWindow;
    std::function<bool()> menuIsOpen;
    std::function<void(std::function<void(bool)>)> onMenuStateChanged;
    bool menuComposedByShell = false;
    std::function<void(bool)> setAdvancedShown;
    std::function<void()> quit;
};

// What a settle wait watches.
struct Target {
    std::function<QWindow*()> window;
    bool shellComposed = false;  // the window lives inside the native menu
};

// What the analysis found in a picture: the pixels counted (after scaling
// into 512 x 512), up to four colours with their counts, most frequent first
// (each channel's low three bits cleared), and the mean Rec. 709 luma (0-255).
struct ImageStats {
    qint64 samples = 0;
    QList<QPair<QRgb, qint64>> colours;
    double meanLuma = 0;
};

// Pictures larger than this in either direction are sampled down into a
// square of this side, keeping their aspect ratio, without smoothing.
constexpr int KAnalysisSide = 512;
// Repeating check of a pending settle wait, in ms.
constexpr int KSettlePollMs = 16;

// Analyses a picture; an empty picture gives zero samples.
ImageStats analyse(const QImage& picture);
// The log line of an analysed picture: kind ("window" or "screen"), the
// picture's size before any scaling, the mean luma and the colours, and the
// FLAT remark when one colour holds at least 80 % of the pixels.
QString statsLine(const QString& kind, QSize size, const ImageStats& stats);

// The part of a screen picture that shows a window: the window's rectangle
// in points, taken relative to the screen's, scaled by the picture's width
// over the screen's width (at least 1), truncated and clipped to the
// picture; the whole picture when nothing of it is left.
QRect screenCut(const QRect& window, const QRect& screen, QSize picture);

Plan planFrom(const QStringList& arguments);
QString usage();

// Replaces the placement function (an empty one clears it).
void setPlacement(std::function<QRect(QWindow*)> placement);
// The first top-level window with this object name, or null.
QWindow* windowNamed(const QString& name);

// Runs `then` exactly once: when the window is settled or the time-out
// passes. May end inside the call.
void whenSettled(std::function<bool()> ready, Target target, int timeoutMs, std::function<void()> then);
// Re-checks every live wait now.
void noteChanged();
// Pictures of the window and of every other visible Qt Quick top-level
// window: analysed, logged, saved under the plan's folder and audited.
void captureAll(const Plan& plan, const QString& name, QWindow* window);

// Nothing when seconds < 1; else builds and starts the six-step script.
void run(const Plan& plan, const Hooks& hooks);

}  // namespace UiProbe
