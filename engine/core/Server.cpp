#include "engine/core/Server.h"

#include "engine/audio/MacDefaultInput.h"
#include "engine/audio/MacEchoReference.h"
#include "engine/audio/MacLocalInput.h"
#include "engine/audio/RemoteMicEngine.h"
#include "engine/base/EngineLog.h"
#include "engine/base/Global.h"
#include "engine/core/CaptureTargetText.h"
#include "engine/core/DisplayIntents.h"
#include "engine/core/SleepHandler.h"
#include "engine/frame/TaskPool.h"
#include "engine/input/InputHub.h"
#include "engine/link/ILinkListener.h"
#include "engine/link/LanAddress.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacClip.h"
#include "engine/mac/MacDisplay.h"
#include "engine/mac/MacInput.h"
#include "engine/mac/MacProcessActivity.h"
#include "engine/mac/MacSleepWatch.h"
#include "engine/protocol/RfbProtocol.h"

#include <QMetaObject>

#include <chrono>
#include <malloc.h>
#include <string>

namespace Tavro {

static_assert(std::chrono::milliseconds(Server::KTrimAfterSessionMs) > TaskPool::KIdleExit,
              "the second trim comes after the compressing threads have left");

namespace {

constexpr int KRestartPauseMs = 500;  // between dropping and rebuilding capture

// The display back ends the controller makes: the helper program sits next
// to the engine's executable.
std::unique_ptr<SysDisplay> makeDisplayBackend() {
    logOut("loaded display: MacDisplay");
    std::string executable;
    if (!readExecutablePath(&executable)) executable.clear();
    return std::make_unique<MacDisplay>(MacDisplay::helperPathBeside(executable),
                                        MacDisplay::defaultPidFilePath());
}

}  // namespace

Server::Server(int port, QObject* parent, std::shared_ptr<RemoteAudioSink> micSink)
    : QObject(parent),
      mPort(port),
      mInputHub(std::make_shared<InputHub>(makePlatformInput())),
      // The system-audio echo reference lives as long as the engine; the
      // playout worker starts it while a stream wants echo cancellation.
      mRemoteMic(std::make_shared<RemoteMicEngine>(std::move(micSink), std::make_unique<MacEchoReference>(),
                                                   std::make_unique<MacLocalInput>())),
      mDisplay(&makeDisplayBackend) {
    mBus.pool.fill(FrameBus::KPoolFrames);
    registerDisplayTraceExitFlush();

    mUpdateTimer = new QTimer(this);
    mCursorTimer = new QTimer(this);
    mCheckRestartTimer = new QTimer(this);
    for (QTimer* timer : {mUpdateTimer, mCursorTimer, mCheckRestartTimer})
        timer->setTimerType(Qt::CoarseTimer);
    connect(mUpdateTimer, &QTimer::timeout, this, &Server::onUpdate);
    connect(mCursorTimer, &QTimer::timeout, this, &Server::onUpdateCursor);
    connect(mCheckRestartTimer, &QTimer::timeout, this, &Server::onCheckRestart);

    mOrientationFallbackTimer.setSingleShot(true);
    mOrientationFallbackTimer.setInterval(KOrientationFallbackMs);
    connect(&mOrientationFallbackTimer, &QTimer::timeout, this, &Server::onOrientationFallback);
    mPresenceDeadlineTimer.setSingleShot(true);
    connect(&mPresenceDeadlineTimer, &QTimer::timeout, this, &Server::onPresenceDeadline);
    mTrimTimer.setSingleShot(true);
    mTrimTimer.setInterval(KTrimAfterSessionMs);
    connect(&mTrimTimer, &QTimer::timeout, this, [] { malloc_trim(0); });

    // The wake handler holds the microphone engine weakly: after sleep or
    // wake a running stream restarts its playout cleanly.
    MacSleepWatch::watch(makeWakeHandler(mRemoteMic));

    // A default input left claimed by a helper that died with an earlier
    // engine is given back before anything claims it again.
    MacDefaultInput::instance().recover();
}

Server::~Server() {
    stop();
}

bool Server::start() {
    if (mListeners.empty()) {
        logErr("no listeners added to server");
        return false;
    }
    if (GClip) {
        auto clip = std::make_unique<MacClip>();
        if (clip->init()) {
            // postClip queues the text to the main thread itself.
            clip->onCopy([this](const std::string& text) {
                postClip(QString::fromUtf8(text.data(), qsizetype(text.size())));
            });
            mClip = std::move(clip);
            logOut("activated clipboard");
        } else {
            logErr("cannot activate clipboard!");
            mClip.reset();
        }
        if (!mClipboardRelayConnected) {
            // Runs on the session thread that received the text; the back
            // end's set() may be called from any thread. Connected once for
            // the server's life so that each copy reaches the host once.
            connect(
                this, &Server::clientCopied, this,
                [this](const QString& text) {
                    if (mClip) mClip->set(text.toUtf8().toStdString());
                },
                Qt::DirectConnection);
            mClipboardRelayConnected = true;
        }
    }
    for (ILinkListener* listener : mListeners) {
        const unsigned short p = listener->supportsPort() ? static_cast<unsigned short>(mPort) : 0;
        if (!listener->listen(p)) {
            logErr("cannot start listener: " + listener->errorString().toStdString());
            return false;
        }
    }
    // The listeners take every local address: without a LAN address to
    // name, the line says so rather than naming loopback alone.
    const QString address = detectLanIP();
    // The line also says what a client will see: a server whose capture
    // cannot start says so here rather than serving an empty screen unsaid.
    const std::string served = mServedScreen ? mServedScreen() : std::string();
    logOut((address.isEmpty()
                ? "⚡️ started server on every address, port " + std::to_string(mPort)
                : "⚡️ started server " + address.toStdString() + ":" + std::to_string(mPort)) +
           (served.empty() ? std::string() : ", serving " + served));
    if (GDisplayStandalone && mDisplay.demand != DemandStandalone) {
        mDisplay.demand = DemandStandalone;
        mDisplay.dispatch();
    }
    syncPollingToSessions();
    mCheckRestartTimer->start(KCheckRestartMs);
    return true;
}

void Server::stop() {
    mUpdateTimer->stop();
    mCursorTimer->stop();
    stopPointerFeed();
    mCheckRestartTimer->stop();
    if (mClip) mClip->reset();
    for (ILinkListener* listener : mListeners) {
        if (listener->isListening()) listener->close();
    }
    for (Session* session : mSessions.all) {
        if (session->protocol) session->protocol->stopRequested.store(true);
    }
    const std::vector<Session*> sessions = mSessions.all;
    mSessions.clear();
    mPresence.clear();
    for (Session* session : sessions) {
        session->blockSignals(true);
        deleteSession(session);
    }
    mPresenceDeadlineTimer.stop();
    mTrimTimer.stop();
    mDisplayReleaseDeadlineMs = 0;
    mReleaseDisplayNow = false;
    if (GWatching != 0) {  // nothing streams any more: the keep-awake activity ends
        MacProcessActivity::end(GWatching);
        GWatching = 0;
    }
    mCaptureStart.cancel();
    mCaptureStarting.store(false);
    mBus.set(nullptr);
    if (mDisplay.demand != DemandNone) {
        mDisplay.demand = DemandNone;
        mDisplay.release("no-client");
    }
    syncCaptureToDisplay();
    emit displayStateChanged();
    completeDisplayBarriers();
    logOut("stopped server");
}

void Server::addListener(ILinkListener* listener) {
    if (!listener) return;
    listener->setParent(this);
    connect(listener, &ILinkListener::newConnection, this, &Server::onConnection);
    mListeners.push_back(listener);
}

void Server::restartCapture() {
    if (!mBus.hasCapture) return;
    logOut("restarting capture for display switch...");
    Size before;
    if (mBus.switching.load() == 0) {
        std::lock_guard<std::mutex> lock(mBus.captureMutex);
        if (mBus.capture) before = mBus.capture->getResolution();
    }
    mBus.set(nullptr);
    startCapture(CaptureStartKind::DisplaySwitch, CaptureStart::Plan{KRestartPauseMs, 1, 0}, before);
}

void Server::setCaptureResize(int w, int h) {
    if (mBus.switching.load() > 0) {
        logErr("setCaptureResize: no capture instance");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mBus.captureMutex);
        if (!mBus.capture) {
            logErr("setCaptureResize: no capture instance");
            return;
        }
        const Size current = mBus.capture->getResolution();
        if (current.width == w && current.height == h) return;
        logOut("setCaptureResize: " + std::to_string(w) + "x" + std::to_string(h));
        mBus.capture->setResize(w, h);
    }
    sendResolution(w, h);
}

// Presence (reconciliation, posted states, stream arms, resume requests)
// lives in PresenceServer.cpp.

void Server::invalidateVirtualCursor() {
    mVirtualCursorScale.store(-1.0);
}

bool Server::queueDisplayPreparation(bool portrait, std::function<bool()> abandoned,
                                     std::function<void()> done) {
    return QMetaObject::invokeMethod(
        this,
        [this, portrait, abandoned = std::move(abandoned), done = std::move(done)] {
            if (abandoned && abandoned()) return;
            onClientOrientation(portrait);
            if (done) done();
        },
        Qt::QueuedConnection);
}

void Server::addPointerSink(void* session) {
    std::lock_guard<std::mutex> lock(mPointerSinkMutex);
    for (void* sink : mPointerSinks) {
        if (sink == session) return;
    }
    mPointerSinks.push_back(session);
}

void Server::removePointerSink(void* session) {
    std::lock_guard<std::mutex> lock(mPointerSinkMutex);
    std::erase(mPointerSinks, session);
}

void Server::pointerModeChanged() {
    // Taken so that the feed cannot miss the change between its check and
    // its wait.
    std::lock_guard<std::mutex> lock(mPointerFeedMutex);
    mPointerFeedWake.notify_all();
}

void Server::onPresenceDeadline() {
    reconcilePresence("deadline");
}

void Server::onOrientationFallback() {
    if (mSessions.ready.empty() || mOrientationKnown) return;
    if (mDisplay.backend && mDisplay.backend->isRunning()) return;
    mOrientationKnown = true;
    mClientPortrait = false;
    applyDisplayIntent(mDisplay.intent);
}

void Server::startPointerFeed() {
    if (mPointerFeedRunning.exchange(true)) return;
    mPointerFeedThread = std::thread(&Server::pointerFeedLoop, this);
}

void Server::stopPointerFeed() {
    {
        std::lock_guard<std::mutex> lock(mPointerFeedMutex);
        if (!mPointerFeedRunning.exchange(false)) return;
    }
    mPointerFeedWake.notify_all();
    if (mPointerFeedThread.joinable()) mPointerFeedThread.join();
}

}  // namespace Tavro
