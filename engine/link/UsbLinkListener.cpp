/*
 * Turns the pipes of the USB host into links that wait on the listener's thread to be taken.
 * Callbacks from other threads post queued calls through a shared gate, which refuses them once
 * the listener is going away. Posted calls about a pipe or a session carry the pipe's generation,
 * so that late ones about a replaced pipe can be recognised. An opened session is queued and
 * announced; if it closes before anyone takes its link, the link is removed and deleted here.
 */
#include "engine/link/UsbLinkListener.h"

#include "engine/link/IUsbPipe.h"
#include "engine/link/UsbAoaHost.h"
#include "engine/link/UsbDiag.h"
#include "engine/link/UsbLink.h"
#include "engine/link/UsbSessionManager.h"

#include <QMetaObject>
#include <QThread>

#include <string>
#include <utility>

namespace Tavro {

namespace {

// Runs fn on the listener's thread later, if the listener still exists then.
template <typename Gate, typename Fn>
bool post(const std::shared_ptr<Gate>& gate, Fn fn) {
    // Held across both the test and the posting, so the destructor cannot clear the pointer and go
    // on destroying the listener in between. On false, fn never runs, and the caller keeps
    // whatever fn was to take over.
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (gate->listener == nullptr) return false;
    QMetaObject::invokeMethod(gate->listener, std::move(fn), Qt::QueuedConnection);
    return true;
}

}  // namespace

UsbLinkListener::UsbLinkListener(QObject*) : ILinkListener(nullptr) {
    init({});
}

UsbLinkListener::UsbLinkListener(std::shared_ptr<UsbApi> api, QObject*) : ILinkListener(nullptr) {
    init(std::move(api));
}

void UsbLinkListener::init(std::shared_ptr<UsbApi> api) {
    // Queued connections need the type registered to carry a UsbStatus across threads.
    qRegisterMetaType<Tavro::UsbStatus>("Tavro::UsbStatus");
    mGate = std::make_shared<PostGate>();
    mGate->listener = this;
    mHost = std::make_unique<UsbAoaHost>(std::move(api));

    // The callbacks hold the gate, not the listener, so the gate outlives the listener for as long
    // as a callback or a posted call exists. Posted calls test gate->listener again without the
    // lock, because they run on the thread that also clears it.
    const std::shared_ptr<PostGate> gate = mGate;
    mHost->setPipeReadyCallback([gate](uint64_t generation, std::shared_ptr<UsbAoaPipe> pipe) {
        post(gate, [gate, generation, pipe] {
            if (gate->listener) gate->listener->onPipeReady(generation, pipe);
        });
    });
    mHost->setPipeLostCallback([gate](uint64_t generation) {
        post(gate, [gate, generation] {
            if (gate->listener) gate->listener->teardownSessionManager(generation);
        });
    });
    mHost->setStatusCallback([gate](const UsbStatus& status) {
        // Taken out of the locked block so that the signal is emitted without the gate's mutex; a
        // slot that led to another post would otherwise lock it twice.
        UsbLinkListener* listener = nullptr;
        {
            std::lock_guard<std::mutex> lock(gate->mutex);
            listener = gate->listener;
            if (listener == nullptr) return;
            if (QThread::currentThread() != listener->thread()) {
                QMetaObject::invokeMethod(
                    listener,
                    [gate, status] {
                        if (gate->listener) emit gate->listener->usbStatusChanged(status);
                    },
                    Qt::QueuedConnection);
                return;
            }
        }
        // Inside listen() or close() on the listener's own thread: emitted at
        // once, so that no older status arrives after a newer one is read.
        emit listener->usbStatusChanged(status);
    });

    mTimer.setInterval(KTickMs);
    connect(&mTimer, &QTimer::timeout, this, &UsbLinkListener::tick);
}

UsbLinkListener::~UsbLinkListener() {
    // The order matters: close while the gate still accepts posts, then shut the gate, then
    // destroy the host, whose late callbacks now find no listener.
    close();
    {
        std::lock_guard<std::mutex> lock(mGate->mutex);
        mGate->listener = nullptr;
    }
    mHost.reset();
}

bool UsbLinkListener::listen(unsigned short) {
    // A repeated call while the host runs changes nothing and succeeds.
    if (mHost->running()) return true;
    if (!mHost->start()) {
        mErrorText = QString::fromStdString(usbFaultMessage(mHost->status().fault));
        return false;
    }
    mTimer.start();
    UsbLog::info("listening for USB accessory connections");
    return true;
}

void UsbLinkListener::close() {
    mTimer.stop();
    mHost->stop();
    teardownSessionManager(0);
}

bool UsbLinkListener::isListening() const {
    return mHost->running();
}

ILink* UsbLinkListener::nextPendingConnection() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPending.isEmpty() ? nullptr : mPending.dequeue();
}

UsbStatus UsbLinkListener::usbStatus() const {
    return mHost->status();
}

int UsbLinkListener::pendingCount() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mPending.size());
}

uint64_t UsbLinkListener::managerGeneration() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mManagerGeneration;
}

void UsbLinkListener::tick() {
    std::shared_ptr<UsbSessionManager> manager;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        manager = mManager;
    }
    // Outside the lock: a teardown during the tick cannot free the manager.
    if (manager) manager->keepAliveTick();
}

void UsbLinkListener::requestRetire(uint64_t generation) {
    if (mHost) mHost->requestRetire(generation);
}

void UsbLinkListener::onPipeReady(uint64_t generation, std::shared_ptr<IUsbPipe> pipe) {
    // After generation 5 is accepted, 4 and 5 are ignored and 6 goes on. 0 is refused because it
    // stands for no manager in mManagerGeneration and for whichever is current in
    // teardownSessionManager.
    if (generation == 0 || generation <= mLastGeneration) {
        if (UsbLog::enabled(2))
            UsbLog::debug("ignoring stale pipe ready generation " + std::to_string(generation));
        return;
    }
    mLastGeneration = generation;
    // The previous manager is stopped, and its untaken links deleted, before a new one is built,
    // so two managers are never current at once.
    teardownSessionManager(0);

    auto manager = std::make_shared<UsbSessionManager>(std::move(pipe));
    manager->setLinkFactory([](std::shared_ptr<UsbSessionManager> m, std::shared_ptr<UsbSessionSlot> slot) {
        // The cast back in the callbacks below must start from this same base pointer: UsbLink has
        // two bases, so its endpoint address can differ from the address of the object.
        return static_cast<UsbSessionEndpoint*>(new UsbLink(std::move(m), std::move(slot)));
    });
    const std::shared_ptr<PostGate> gate = mGate;
    manager->setOnSessionOpened([gate, generation](UsbSessionEndpoint* endpoint) {
        UsbLink* link = static_cast<UsbLink*>(endpoint);
        const bool posted = post(gate, [gate, generation, link] {
            if (gate->listener)
                gate->listener->onSessionOpened(generation, link);
            else
                delete link;
        });
        // Nobody is left to own the link.
        if (!posted) delete link;
    });
    // The pointer only identifies the link here. Its taker may have deleted it before the posted
    // call runs, so onSessionClosed must find it in the queue before using it.
    manager->setOnSessionClosed([gate, generation](UsbSessionEndpoint* endpoint) {
        UsbLink* link = static_cast<UsbLink*>(endpoint);
        post(gate, [gate, generation, link] {
            if (gate->listener) gate->listener->onSessionClosed(generation, link);
        });
    });
    manager->setOnPipeClosed([gate, generation] {
        post(gate, [gate, generation] {
            if (gate->listener) gate->listener->requestRetire(generation);
        });
    });

    // A manager that fails to start is never stored, so it is stopped here and mManagerGeneration
    // stays 0.
    if (!manager->start()) {
        UsbLog::error("could not start the USB session manager");
        requestRetire(generation);
        manager->stop();
        return;
    }
    // A session may open on another thread before this point, but its posted call runs on this
    // thread only after this function has returned, and so finds the new generation in place.
    std::lock_guard<std::mutex> lock(mMutex);
    mManager = std::move(manager);
    mManagerGeneration = generation;
}

void UsbLinkListener::onSessionOpened(uint64_t generation, UsbLink* link) {
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // After a teardown the current generation is 0, so a link posted just before it is deleted
        // here instead of being queued for a manager that is gone.
        if (generation != mManagerGeneration || mManagerGeneration == 0) {
            delete link;
            return;
        }
        mPending.enqueue(link);
    }
    // Emitted after the lock is released, because a slot that calls nextPendingConnection()
    // directly locks mMutex itself.
    emit newConnection();
}

void UsbLinkListener::onSessionClosed(uint64_t generation, UsbLink* link) {
    UsbLink* gone = nullptr;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (generation != mManagerGeneration || !mPending.removeOne(link)) return;
        gone = link;
    }
    // A link already taken belongs to its taker, which learns of the end
    // through the link itself.
    delete gone;
}

void UsbLinkListener::teardownSessionManager(uint64_t generation) {
    std::shared_ptr<UsbSessionManager> manager;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // With generation 7 current, a loss reported for 6 is ignored, while 7 or 0 goes ahead.
        if (generation != 0 && generation != mManagerGeneration) {
            if (UsbLog::enabled(2))
                UsbLog::debug("ignoring stale pipe loss generation " + std::to_string(generation));
            return;
        }
        manager = std::move(mManager);
        mManager.reset();
        // Cleared before the manager stops, so session calls still waiting in the event queue no
        // longer match and cannot add links.
        mManagerGeneration = 0;
    }
    // Outside the lock: stopping may write a Goodbye to the pipe.
    if (manager) manager->stop();
    QQueue<UsbLink*> pending;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Swapped out so that the link destructors, which call into the manager, run without
        // mMutex held.
        pending.swap(mPending);
    }
    qDeleteAll(pending);
    // Links already handed out keep the manager alive until they go.
}

}  // namespace Tavro
