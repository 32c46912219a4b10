#pragma once
// The listener for links over the USB accessory cable. It owns the accessory
// host; for every pipe the host opens (one generation each) it runs a session
// manager, and every session that manager opens becomes a UsbLink in the
// queue of pending links, announced with newConnection(). It also runs the
// manager's once-a-second keep-alive tick and relays the host's status.
//
// Threads: lives on the engine's main thread, where listen(), close(), the
// tick, the pipe and session handling and the usbStatusChanged emission run.
// Host callbacks (host thread) and manager callbacks (USB event thread, or
// the thread that ended a session) only post queued calls to that thread.

#include "engine/link/ILinkListener.h"
#include "engine/link/UsbStatus.h"

#include <QMetaType>
#include <QQueue>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <mutex>

namespace Tavro {

class IUsbPipe;
class UsbAoaHost;
class UsbApi;
class UsbLink;
class UsbSessionManager;

class UsbLinkListener final : public ILinkListener {
    Q_OBJECT

public:
    static constexpr int KTickMs = 1000;  // keep-alive tick of the current manager

    // The parent is ignored: the server becomes the parent in addListener().
    explicit UsbLinkListener(QObject* parent = nullptr);
    // An empty api means the system's libusb layer (tests pass a simulated bus).
    explicit UsbLinkListener(std::shared_ptr<UsbApi> api, QObject* parent = nullptr);
    // As close(), then the host goes.
    ~UsbLinkListener() override;

    // Starts the host (the port is ignored); true when it runs. On failure
    // errorString() is the text of the host's fault.
    bool listen(unsigned short port) override;
    // Stops the tick and the host, then the current manager; pending links go.
    void close() override;
    bool isListening() const override;
    QString errorString() const override { return mErrorText; }
    // The oldest pending link or null; the caller owns it from then on.
    ILink* nextPendingConnection() override;

    // A copy of the host's current status.
    UsbStatus usbStatus() const;

    // Builds the session manager for a new pipe; a generation not above the
    // last accepted one is stale and ignored.
    void onPipeReady(uint64_t generation, std::shared_ptr<IUsbPipe> pipe);
    // Stops and drops the current manager; 0 means whatever manager is
    // current, another generation than the current one is ignored.
    void teardownSessionManager(uint64_t generation);

    // Pending links (tests and diagnostics).
    int pendingCount() const;
    // The pipe generation the current manager serves, 0 without one.
    uint64_t managerGeneration() const;

signals:
    void usbStatusChanged(const Tavro::UsbStatus& status);

private:
    // Lets callbacks on other threads post to the listener only while it lives.
    struct PostGate {
        std::mutex mutex;  // guards listener
        UsbLinkListener* listener = nullptr;
    };

    void init(std::shared_ptr<UsbApi> api);
    void tick();
    void onSessionOpened(uint64_t generation, UsbLink* link);
    void onSessionClosed(uint64_t generation, UsbLink* link);
    void requestRetire(uint64_t generation);

    std::shared_ptr<PostGate> mGate;
    std::unique_ptr<UsbAoaHost> mHost;
    QTimer mTimer;
    QString mErrorText;
    uint64_t mLastGeneration = 0;  // highest pipe generation accepted; main thread only

    mutable std::mutex mMutex;  // guards the three fields below
    std::shared_ptr<UsbSessionManager> mManager;
    uint64_t mManagerGeneration = 0;
    QQueue<UsbLink*> mPending;  // owned until taken
};

}  // namespace Tavro

Q_DECLARE_METATYPE(Tavro::UsbStatus)
