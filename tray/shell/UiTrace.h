#pragma once
// The life of the tray's windows in the tray log, tag "ui": showing and
// hiding, exposure, visibility state, activity, screen, the scene graph,
// where a window lands after moving or resizing (verbose), frames drawn
// (verbose), the focus and the application's state, and the actions the
// program takes on windows. A window that keeps showing and hiding (six
// changes within 2000 ms) is reported once per 5000 ms with its recent
// history, and remembered for the run.
//
// Threads: main thread only.

#include <QString>

class QWindow;

namespace UiTrace {

constexpr int KSettleMs = 120;
constexpr int KFrameTickMs = 1000;
constexpr int KLoopWindowMs = 2000;
constexpr int KLoopChanges = 6;
constexpr int KLoopReportGapMs = 5000;
constexpr int KHistoryLimit = 24;

// Traces the window under the name; a null window, or one already
// watched, changes nothing.
void watch(QWindow* window, const QString& name);
// Once per process: the application's state and focus changes.
void watchApp();
// "act <window> <action> (<detail>)".
void act(const QString& window, const char* action, const QString& detail);
bool loopDetected();
void logSummary();

// The flag text of a window's flags ("Tool|Frameless|OnTop").
QString flagText(int flags);

}  // namespace UiTrace
