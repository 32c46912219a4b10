#pragma once
// The Debug window's model ("debugStore" in QML): the display snapshots that
// the display helper and the capture service print ("DEBUG_EVENT:" lines),
// the display-trace lines of the engine, the helper and the tray, and the
// live capture state of "CAPTURE_INFO:" and "CAPTURE_SURFACE:" lines. The
// window steps through the snapshots, shows the newest transitions, copies
// one snapshot to the clipboard, exports everything as one text file and asks
// the engine to capture another display.
//
// At most KKeptEvents snapshots and KKeptTraces trace lines are kept; the
// oldest go first. A value that is not a decimal number fitting its field is
// stored as 0; a flag is set only by exactly "1". Every property is computed
// when it is read and notified by changed().
//
// Threads: main thread (the engine host and QML call it there).

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include <cstdint>
#include <deque>
#include <vector>

class DebugStore : public QObject {
    Q_OBJECT
    Q_PROPERTY(int eventIndex READ eventIndex NOTIFY changed)
    Q_PROPERTY(int eventCount READ eventCount NOTIFY changed)
    Q_PROPERTY(bool latestMode READ latestMode NOTIFY changed)
    Q_PROPERTY(QString timestamp READ timestamp NOTIFY changed)
    Q_PROPERTY(QString sourceFn READ sourceFn NOTIFY changed)
    Q_PROPERTY(int screenCount READ screenCount NOTIFY changed)
    Q_PROPERTY(QVariantList allScreenLines READ allScreenLines NOTIFY changed)
    Q_PROPERTY(QStringList curVScreenLines READ curVScreenLines NOTIFY changed)
    Q_PROPERTY(QStringList captureLines READ captureLines NOTIFY changed)
    Q_PROPERTY(QStringList displayTraceLines READ displayTraceLines NOTIFY changed)
    Q_PROPERTY(QVariantList screenIDs READ screenIDs NOTIFY changed)

public:
    static constexpr int KKeptEvents = 500;
    static constexpr int KKeptTraces = 500;
    // How many of the newest trace lines the window shows.
    static constexpr int KShownTraces = 18;
    // The vendor number of the virtual display.
    static constexpr uint32_t KVirtualVendor = 505;

    // One display of a snapshot; width, height, x and y in points.
    struct ScreenInfo {
        uint32_t id = 0;
        uint32_t serial = 0;
        uint32_t vendor = 0;
        uint32_t model = 0;
        int32_t pixelW = 0;
        int32_t pixelH = 0;
        int32_t width = 0;
        int32_t height = 0;
        double scale = 0;
        double refreshHz = 0;
        int32_t x = 0;
        int32_t y = 0;
        QString uuid;
        bool builtin = false;
        bool main = false;
        bool active = false;
        bool online = false;
        bool hidpi = false;
        bool inMirrorSet = false;
        uint32_t mirrorsDisplay = 0;  // the display this one mirrors; 0 for none
        QString label;                // the enumeration that found it
    };

    // What the capture service last reported.
    struct CaptureState {
        QString last;  // event word of the last capture info line
        uint32_t displayID = 0;
        uint32_t targetDisplayID = 0;
        QString stream;  // "<width>x<height>" as written
        double scale = 0;
        uint64_t frames = 0;
        uint32_t surfaceWidth = 0;
        uint32_t surfaceHeight = 0;
    };

    // One snapshot line.
    struct Event {
        int64_t ms = 0;  // milliseconds since the epoch
        QString sourceFn;
        std::vector<ScreenInfo> screens;  // by id, ascending
        uint32_t captureDisplay = 0;      // the subject display; 0 for none
        CaptureState capture;             // the live state when the line arrived
    };

    explicit DebugStore(QObject* parent = nullptr);

    int eventIndex() const { return mEventIndex; }
    int eventCount() const { return int(mEvents.size()); }
    bool latestMode() const { return mLatestMode; }
    QString timestamp() const;
    QString sourceFn() const;
    int screenCount() const;
    QVariantList allScreenLines() const;
    QStringList curVScreenLines() const;
    QStringList captureLines() const;
    QStringList displayTraceLines() const;
    QVariantList screenIDs() const;

    // The stored data, oldest first.
    const std::deque<Event>& events() const { return mEvents; }
    const std::deque<QString>& traceLines() const { return mTraceLines; }
    const CaptureState& capture() const { return mCapture; }

    Q_INVOKABLE void stepBack();
    Q_INVOKABLE void stepFwd();
    Q_INVOKABLE void goLatest();
    // Puts the current snapshot's text on the clipboard; nothing without one.
    Q_INVOKABLE void copyEvent() const;
    // Offers every trace line and snapshot as one text file through the save
    // dialog; nothing when the store is empty.
    Q_INVOKABLE void exportAllEvents();
    Q_INVOKABLE void requestCapture(uint displayID);

public slots:
    // A whole line beginning "DEBUG_EVENT:".
    void recordFromLine(const QString& line);
    // A whole line beginning "DISPLAY_TRACE:".
    void recordDisplayTrace(const QString& line);
    // The fields after "CAPTURE_INFO:".
    void updateCaptureInfo(const QString& line);
    // The fields after "CAPTURE_SURFACE:".
    void updateCaptureSurface(const QString& line);

signals:
    void changed();
    void captureRequested(uint displayID);

private:
    const Event* current() const;

    std::deque<Event> mEvents;
    int mEventIndex = -1;
    bool mLatestMode = true;
    CaptureState mCapture;
    std::deque<QString> mTraceLines;
};
