#pragma once
// The Debug window's store of the engine's and helpers' diagnostic lines.
// So far it keeps what the engine host hands it: display snapshot events,
// display-trace lines and the latest capture info and capture surface
// fields; the window itself is built on top of it.
//
// Threads: main thread.

#include <QObject>
#include <QString>
#include <QStringList>

class DebugStore : public QObject {
    Q_OBJECT
public:
    // The newest lines kept per kind; older ones fall off.
    static constexpr qsizetype KKeptLines = 2000;

    explicit DebugStore(QObject* parent = nullptr);

    // A whole line beginning "DEBUG_EVENT:".
    void recordFromLine(const QString& line);
    // A whole line beginning "DISPLAY_TRACE:".
    void recordDisplayTrace(const QString& line);
    // The text after "CAPTURE_INFO:", fields separated by "|".
    void updateCaptureInfo(const QString& fields);
    // The text after "CAPTURE_SURFACE:", fields separated by "|".
    void updateCaptureSurface(const QString& fields);

    const QStringList& events() const { return mEvents; }
    const QStringList& displayTraces() const { return mTraces; }
    const QStringList& captureInfo() const { return mCaptureInfo; }
    const QStringList& captureSurface() const { return mCaptureSurface; }

signals:
    // Asks for a capture of one display.
    void captureRequested(quint32 displayID);
    void eventsChanged();
    void displayTracesChanged();
    void captureInfoChanged();
    void captureSurfaceChanged();

private:
    QStringList mEvents;
    QStringList mTraces;
    QStringList mCaptureInfo;
    QStringList mCaptureSurface;
};
