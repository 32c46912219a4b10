#pragma once
// A menu window shown as a flyout beside the tray icon, in the corner of
// the screen where the shell (taskbar) sits: placed against the work area
// and the icon, opened and closed for a named reason, guarded against the
// close-then-reopen race of a click on the icon, and kept at the size its
// content asks for when displays change.
//
// The status item's own menu does not use it; it serves a shell whose menu
// is a window of its own.
//
// Log lines go to the tray log under "popup"; user-interface actions to
// UiTrace under "popup".
//
// Threads: main thread only.

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QTimer>

#include <functional>
#include <utility>

class QScreen;
class QWindow;

class TrayPopup : public QObject {
    Q_OBJECT
public:
    // Why the flyout opens or closes; reasonName gives the log text.
    enum Reason { IconClick = 0, SecondInstance, AppRequest, LostForeground, OtherWindow, Shutdown };
    Q_ENUM(Reason)

    // How long after a close a toggle is refused (ms), how often an open
    // flyout checks its window (ms), how long a new content size settles
    // (ms), and how long after opening the flyout counts as settled (ms).
    static constexpr int KReopenGuardMs = 300;
    static constexpr int KForegroundMs = 150;
    static constexpr int KSettleMs = 32;
    static constexpr int KSettledAfterMs = 250;

    explicit TrayPopup(QObject* parent = nullptr);
    ~TrayPopup() override;

    // Where the tray icon is on the screen, as the shell reports it; unset
    // or an invalid rectangle when unknown.
    std::function<QRect()> iconRect;
    // Milliseconds since the epoch; replaceable so the reopen guard can be
    // driven without waiting.
    std::function<qint64()> clock;

    // Takes the window (the first one given; later calls do nothing): a
    // tool window kept on top, frameless unless the system draws frames,
    // hidden until opened.
    void attach(QWindow* window);
    void open(Reason reason);
    void close(Reason reason);
    // Closes an open flyout; opens a closed one unless it closed less than
    // KReopenGuardMs ago (the click on the icon that took its focus).
    void toggle(Reason reason);
    bool isOpen() const;
    // Exposed since it last opened and open for at least KSettledAfterMs.
    bool settled() const;

    // The size the content asks for. The first one, while hidden, applies
    // at once; later ones after KSettleMs, followed by a new placement.
    void setContentSize(int w, int h);
    bool sizeIsRight() const;

    // Puts the window in the shell's corner of the work area, never past
    // the icon's far side, and inside the work area.
    void place();
    // The screen of the icon (else of the window, else the primary one) and
    // its shell edge.
    std::pair<QScreen*, int> findCorner() const;
    // The work area of the kept screen with the kept edge; null without one.
    QRect room() const;
    // The icon's rectangle when it lies on the shell's strip (or the shell
    // is hidden); null otherwise.
    QRect anchor() const;
    // Follows the window's screen: scaling, DPI, geometry and work area.
    void watchScreen();
    void onDisplayChanged(const char* why);

    static const char* reasonName(Reason reason);

signals:
    void openChanged(bool open);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    qint64 now() const;
    void checkForeground();
    void settle();
    // The part of the screen outside the room on the shell's side.
    QRect shellStrip() const;

    QPointer<QWindow> mWindow;
    QTimer mForegroundTimer;
    QTimer mSettleTimer;
    QPointer<QScreen> mScreen;
    int mEdge = 8;
    QPointer<QScreen> mWatchedScreen;
    QList<QMetaObject::Connection> mScreenConnections;
    bool mResizePending = false;
    int mAppliedW = 0;
    int mAppliedH = 0;
    int mWantedW = 0;
    int mWantedH = 0;
    qint64 mOpenedAt = 0;
    qint64 mClosedAt = 0;
    bool mExposed = false;
    bool mInTransition = false;
};
