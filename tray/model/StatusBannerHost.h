#pragma once
// The status banners: one plain window per eligible screen, showing while
// a tablet streams or waits in the background, unless suppressed (during
// the setup wizard and the icon guide). Screens come and go with the
// application's screen signals.
//
// Threads: main thread.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>

class QQmlEngine;
class QQuickWindow;
class QScreen;
class Tray;

class StatusBannerHost : public QObject {
    Q_OBJECT
public:
    static constexpr int KWidth = 360;
    static constexpr int KHeight = 56;
    static constexpr int KTopGap = 40;

    StatusBannerHost(QQmlEngine* engine, Tray* tray, QObject* parent);
    ~StatusBannerHost() override;

    void setSnapshot(bool streaming, bool background, quint64 resumeTarget, bool reachable, bool asleep,
                     bool canWake, bool locked);
    void setSuppressed(bool suppressed);
    void setResumeResult(quint64 sessionId, bool accepted);
    // Hides every banner at once; returns once the window system has it.
    void hideAndFence();
    int bannerCount() const { return int(mBanners.size()); }
    int shownCount() const;

signals:
    void resumeRequested(quint64 sessionId);

private:
    void rebuild();
    void update();
    bool wanted() const;

    QQmlEngine* mEngine;
    Tray* mTray;
    QHash<QString, QPointer<QQuickWindow>> mBanners;
    bool mSuppressed = false;
    bool mStreaming = false;
    bool mBackground = false;
    quint64 mResumeTarget = 0;
};
