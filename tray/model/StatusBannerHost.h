#pragma once
// The status banners: while the tablet keeps a session in the background
// (its client in another app, asleep or locked), one banner window per
// physical display tells why it is not mirroring and offers to resume or
// wake it, and a Hide button.
//
// The host turns the engine's presence snapshots into a show/hide decision
// and four prompt properties ("bannerHost" in each banner's QML context),
// forwards the person's resume request with a 15 s deadline, and keeps one
// replica (a "qrc:/qml/StatusBanner.qml" window) per eligible display, one
// per mirror set. The desktop side of a replica (styling, placement,
// showing, revealing, hiding, release) is NativeHelper's.
//
// Threads: main thread.

#include <QList>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QTimer>

class QQmlComponent;
class QQmlContext;
class QQmlEngine;
class QQuickItem;
class QQuickWindow;
class QScreen;
class Tray;

class StatusBannerHost : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString message READ message NOTIFY promptChanged)
    Q_PROPERTY(QString actionLabel READ actionLabel NOTIFY promptChanged)
    Q_PROPERTY(bool actionVisible READ actionVisible NOTIFY promptChanged)
    Q_PROPERTY(bool buttonEnabled READ buttonEnabled NOTIFY promptChanged)
public:
    enum ResumePhase : int { Idle = 0, Pending = 1, Failed = 2 };
    Q_ENUM(ResumePhase)

    static constexpr int KRebuildDelayMs = 120;
    static constexpr int KResumeDeadlineMs = 15000;

    // One banner window on one display.
    struct Replica {
        QString identity;  // shared by the displays of one mirror set
        QPointer<QScreen> screen;
        QPointer<QQmlContext> context;
        QPointer<QQuickWindow> window;
        QRect room;  // the screen's usable area when the replica was made
        double devicePixelRatio = 0;
    };

    // engine may be null: the host then works without banner windows.
    StatusBannerHost(QQmlEngine* engine, Tray* tray, QObject* parent);
    ~StatusBannerHost() override;

    // The engine's presence, once per snapshot.
    void setSnapshot(bool streaming, bool background, quint64 resumeTarget, bool reachable, bool asleep,
                     bool canWake, bool locked);
    // The engine's answer to a resume request.
    void setResumeResult(quint64 sessionId, bool accepted);
    // Holds banners back (setup wizard, Guide) or lets them show again.
    void setSuppressed(bool suppressed);
    // Hides every banner and returns once the window system has applied it;
    // the next snapshot that is not streaming lifts the fence.
    void hideAndFence();

    // The banner's action and Hide buttons.
    Q_INVOKABLE void requestResume();
    Q_INVOKABLE void requestDismiss();

    bool shouldShow() const;

    QString message() const;
    QString actionLabel() const;
    bool actionVisible() const;
    bool buttonEnabled() const;

    ResumePhase resumePhase() const { return mResumePhase; }
    bool resumeDeadlineActive() const { return mResumeDeadline.isActive(); }
    // Shortens the resume deadline, for tests that cannot wait 15 s.
    void setResumeDeadlineMs(int ms) { mResumeDeadline.setInterval(ms); }
    bool rebuildPending() const { return mRebuildTimer.isActive(); }
    const QList<Replica>& replicas() const { return mReplicas; }
    int replicaCount() const { return int(mReplicas.size()); }
    // Replica windows now visible.
    int shownCount() const;

    // The replica machinery.
    void scheduleRebuild();
    void rebuild();
    void clear();
    void showReplicas();
    void hideReplicas();
    Replica createReplica(QScreen* screen, const QString& identity);
    void destroyReplica(Replica& replica);

    // Where a window of size (width, height) goes in room: centred, `gap`
    // below the room's top and inside it; the null rectangle at 0,0 for an
    // empty room.
    static QRect placement(const QRect& room, int width, int height, int gap);
    // The item tree's lines for TAVRO_BANNER_DUMP, depth first.
    static QStringList dumpLines(QQuickItem* root);

signals:
    void promptChanged();
    void resumeRequested(qulonglong sessionId);
    void replicaCountChanged(int count);

private:
    struct Prompt {
        QString message;
        QString actionLabel;
        bool actionVisible = false;
        bool buttonEnabled = false;
        bool operator==(const Prompt&) const = default;
    };
    Prompt prompt() const;
    bool actionAvailable() const;
    void emitIfChanged(const Prompt& before);
    void deadlineExpired();
    void revealed(QQuickWindow* window);
    void watchScreen(QScreen* screen);
    void afterShowChange();

    QQmlEngine* mEngine;
    Tray* mTray;
    QQmlComponent* mComponent = nullptr;
    QList<Replica> mReplicas;
    QTimer mRebuildTimer;
    QTimer mResumeDeadline;

    bool mOccupied = false;
    bool mDismissed = false;
    quint64 mOccupancySerial = 0;
    quint64 mOccupancyTarget = 0;
    quint64 mPromptTarget = 0;
    bool mPromptReachable = false;
    bool mPromptAsleep = false;
    bool mPromptCanWake = false;
    bool mPromptLocked = false;
    ResumePhase mResumePhase = Idle;
    quint64 mLastTarget = 0;
    bool mLastStreaming = false;
    bool mLastBackground = false;
    bool mLastReachable = false;
    bool mLastAsleep = false;
    bool mLastLocked = false;
    bool mSuppressed = false;
    bool mFenced = false;
};
