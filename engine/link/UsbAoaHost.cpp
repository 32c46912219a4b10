/*
 * Runs a state machine that finds a device, has it switched to accessory mode and owns the single
 * pipe opened to it. Each step() first looks after an existing pipe, then enumerates the bus and
 * either opens an accessory device or passes the candidates to switchOrWait(). It returns the
 * delay in milliseconds until the next round, which a bus change or requestRetire() can cut short.
 * A failing pipe only posts its generation number; the pipe itself is taken down by a later round
 * or by stop(). The status has its own mutex, as it is read from outside the rounds.
 */
#include "engine/link/UsbAoaHost.h"

#include "engine/link/UsbDiag.h"

#include <new>

namespace Tavro {

namespace {

using std::chrono::milliseconds;

}  // namespace

// A null api selects the system one, and an empty clock makes now() use steady_clock. With
// threaded false no thread is started and the caller drives the host through runOnce().
UsbAoaHost::UsbAoaHost(std::shared_ptr<UsbApi> api, Clock clock, bool threaded)
    : mApi(api ? std::move(api) : UsbApi::system()), mClock(std::move(clock)), mThreaded(threaded) {}

UsbAoaHost::~UsbAoaHost() {
    stop();
}

UsbAoaHost::TimePoint UsbAoaHost::now() const {
    return mClock ? mClock() : std::chrono::steady_clock::now();
}

bool UsbAoaHost::start() {
    if (mRunning.load()) return true;
    {
        std::lock_guard<std::mutex> lock(mGate->mutex);
        mGate->host = this;
    }
    setStage(UsbStarting);
    if (!startBackend("libusb could not be initialised")) {
        std::lock_guard<std::mutex> lock(mGate->mutex);
        mGate->host = nullptr;
        return false;
    }
    // Set before the thread starts, as threadMain() would otherwise find it false and end at once.
    mRunning.store(true);
    if (mThreaded) mThread = std::thread([this] { threadMain(); });
    return true;
}

// Takes things down in order: hooks are cut off from the host, the thread is joined, and only then
// are the pipe and the back end released, which the thread would otherwise still be using. The
// exchange lets only the first caller through.
void UsbAoaHost::stop() {
    if (!mRunning.exchange(false)) return;
    {
        std::lock_guard<std::mutex> lock(mGate->mutex);
        // A hook holds this mutex while it calls the host, so after this block none is inside the
        // host and none can enter.
        mGate->host = nullptr;
    }
    // Wakes the thread so that join() need not sit out the current delay.
    mWatcher.noteChange();
    if (mThread.joinable()) mThread.join();
    mWatcher.stop();
    bool quarantined = false;
    if (mPipe) {
        // Removed first so that stopping the pipe is not reported as a failure.
        mPipe->setFailureHook({});
        mPipe->stop();
        quarantined = mPipe->quarantined();
        mPipe.reset();
    }
    mPipeGeneration = 0;
    mOwnedPort.clear();
    mOwnedAddress = 0;
    if (mBackend) {
        // A quarantined pipe still needs the back end and stops it on its own release, as in
        // retirePipe().
        if (!quarantined) mBackend->stop();
        mBackend.reset();
    }
    setStage(UsbDisabled);
}

UsbStatus UsbAoaHost::status() const {
    std::lock_guard<std::mutex> lock(mStatusMutex);
    return mStatus;
}

// Keeps the highest generation asked for: with 3 pending, a request for 2 changes nothing and one
// for 5 replaces it. It only posts the request, so a pipe is not torn down from within its own
// callback.
void UsbAoaHost::requestRetire(uint64_t generation) {
    uint64_t current = mPendingRetire.load();
    while (generation > current && !mPendingRetire.compare_exchange_weak(current, generation)) {
    }
    mWatcher.noteChange();
}

void UsbAoaHost::threadMain() {
    while (mRunning.load()) {
        const int delay = step();
        // stop() may have run during the step, and then there is no point in waiting.
        if (!mRunning.load()) break;
        {
            std::unique_lock<std::mutex> lock(mWatcher.mutex());
            const auto deadline = std::chrono::steady_clock::now() + milliseconds(delay);
            // A heartbeat with an unchanged counter sends the thread back to waiting.
            mWatcher.condition().wait_until(lock, deadline, [this] {
                return mWatcher.changeCounter().load() != mWatcher.consumedCounter();
            });
        }
        noteBusChange();
    }
}

int UsbAoaHost::runOnce() {
    noteBusChange();
    return step();
}

void UsbAoaHost::noteBusChange() {
    const uint64_t changes = mWatcher.changeCounter().load();
    if (changes == mWatcher.consumedCounter()) return;
    mWatcher.consumedCounter() = changes;
    // A bus change may mean that a device was plugged in again, so barred ports get another
    // chance. Without an active watcher they wait for the expiry in step().
    if (mWatcher.active()) resetTopologyFailures();
}

int UsbAoaHost::step() {
    const TimePoint t = now();
    if (!mTopologyFailures.empty() && mTopologyExpirySet && t >= mTopologyFailuresExpiry) {
        mTopologyFailures.clear();
        mTopologyExpirySet = false;
    }

    const uint64_t retire = mPendingRetire.exchange(0);
    // A late request from an earlier pipe does not match the current generation and is dropped, so
    // it cannot end the newer pipe.
    if (retire != 0 && mPipe && retire == mPipeGeneration) retirePipe(retire, "pipe callback");

    if (mPipe && !mPipe->isConnected()) {
        // A new pipe gets until the deadline to be started by the session layer. A pipe found
        // disconnected after that is retired, and the same round goes on to search.
        if (t < mPipeStartDeadline) return KStepSoonMs;
        retirePipe(mPipeGeneration, "session layer did not start the pipe");
    }

    if (mPipe && mPipe->isConnected()) {
        if (!mBackend || !mBackend->context()) return KStepIdleMs;
        UsbDeviceList list(mBackend->api(), mBackend->context());
        // A failed enumeration does not prove that the device has gone, so the pipe is kept.
        if (list.length() < 0) return KStepIdleMs;
        // The same port with another address is a device that was attached anew, and the pipe does
        // not belong to it.
        for (const Candidate& c : describe(mBackend->api(), list))
            if (c.accessory && c.portPath == mOwnedPort && c.address == mOwnedAddress) return KStepIdleMs;
        retirePipe(mPipeGeneration, "owned port left the bus");
    }

    if (!mBackend || !mBackend->context()) {
        UsbLog::once("enumerate", "could not enumerate USB devices");
        return KStepIdleMs;
    }
    UsbDeviceList list(mBackend->api(), mBackend->context());
    if (list.length() < 0) {
        UsbLog::once("enumerate", "could not enumerate USB devices");
        return KStepIdleMs;
    }
    const std::vector<Candidate> candidates = describe(mBackend->api(), list);
    for (const Candidate& c : candidates) {
        if (!c.accessory) continue;
        // During a switch only the device returning at that port is opened; otherwise the first
        // accessory device is taken.
        if (mSwitchingPort.empty() || c.portPath == mSwitchingPort) return openAccessory(c);
    }
    return switchOrWait(candidates);
}

void UsbAoaHost::setStage(UsbStage stage) {
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        if (mStatus.stage == stage) return;
        // A new attempt after a fault keeps the fault visible; only stages other than these two
        // replace it and clear its details.
        if (mStatus.stage == UsbFaulted && (stage == UsbProbing || stage == UsbOpening)) return;
        mStatus.stage = stage;
        mStatus.fault = UsbNoFault;
        mStatus.detail.clear();
        mStatus.blocker.clear();
        mStatus.blockerName.clear();
    }
    UsbLog::info(std::string("state: ") + usbStageName(stage));
    // Called after the lock is released, because publish() reads status(), which takes the same
    // mutex.
    publish();
}

void UsbAoaHost::setFault(UsbFault fault, const std::string& detail, const std::string& blocker,
                          const std::string& blockerName) {
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatus.stage = UsbFaulted;
        mStatus.fault = fault;
        mStatus.detail = detail;
        mStatus.blocker = blocker;
        mStatus.blockerName = blockerName;
    }
    std::string text = usbFaultMessage(fault);
    if (!blocker.empty()) text += " [" + blocker + "]";
    if (!detail.empty()) text += " (" + detail + ")";
    UsbLog::once(std::string("fault:") + usbFaultName(fault), text);
    publish();
}

void UsbAoaHost::publish() {
    if (!mStatusCb) return;
    mStatusCb(status());
}

// Finds the accessory interface, claims it and wraps it in a new pipe. Refused opens and claims go
// through settle(), while other failures are counted at once.
int UsbAoaHost::openAccessory(const Candidate& c) {
    setStage(UsbOpening);
    const std::string ids = usbFormatIds(c.vendorId, c.productId);

    // found, in and out point into this object, so it must live as long as they are used.
    UsbConfigInfo config;
    const UsbAltSettingInfo* found = nullptr;
    const UsbEndpointInfo* in = nullptr;
    const UsbEndpointInfo* out = nullptr;
    if (mBackend->api().getActiveConfig(c.device, &config) == 0) {
        for (const UsbInterfaceInfo& itf : config.interfaces) {
            for (const UsbAltSettingInfo& alt : itf.altSettings) {
                if (alt.interfaceClass != 0xFF || alt.interfaceSubClass != 0xFF ||
                    alt.interfaceProtocol != 0x00 || alt.endpoints.empty())
                    continue;
                in = out = nullptr;
                for (const UsbEndpointInfo& ep : alt.endpoints) {
                    // The low two bits give the transfer type, and 2 is bulk. Bit 7 of the address
                    // gives the direction: 0x81 is input to the host, 0x02 is output. The first
                    // endpoint of each direction is used.
                    if ((ep.attributes & 0x3) != 2) continue;
                    if ((ep.address & 0x80) != 0) {
                        if (!in) in = &ep;
                    } else if (!out) {
                        out = &ep;
                    }
                }
                if (in && out) {
                    found = &alt;
                    break;
                }
            }
            if (found) break;
        }
    }
    if (!found) {
        setFault(UsbNoAccessoryInterface, ids + " has no accessory interface");
        return countFailure();
    }
    const int number = found->interfaceNumber;
    const int packet = in->maxPacketSize != 0 ? in->maxPacketSize : 512;

    UsbDeviceHandle handle(mApi);
    int rc = handle.open(c.device);
    if (rc != 0) return settle(c, rc, false, "open refused, still settling: " + ids, ids);
    const std::string claimWhat = "interface " + std::to_string(number) + " of " + ids;
    rc = handle.claim(number);
    if (rc != 0) return settle(c, rc, true, "claim refused, still settling: " + claimWhat, claimWhat);

    // Read before the handle is moved into the pipe.
    const std::string serial = handle.serial();
    std::shared_ptr<UsbAoaPipe> pipe;
    try {
        pipe = std::make_shared<UsbAoaPipe>(mBackend, std::move(handle), in->address, out->address, number,
                                            packet);
    } catch (const std::bad_alloc&) {
        pipe.reset();
    }
    if (!pipe) {
        setFault(UsbTransferError, "could not create the USB pipe");
        return countFailure();
    }

    mSettlingPort.clear();
    // A new number for each pipe tells late callbacks apart; 0 stands for no pipe.
    const uint64_t generation = ++mPipeCounter;
    // The hook holds only a weak reference to the gate and no host pointer, so it may still fire
    // after the host has gone.
    pipe->setFailureHook([gate = std::weak_ptr<LifecycleGate>(mGate), generation](int) {
        const std::shared_ptr<LifecycleGate> g = gate.lock();
        if (!g) return;
        std::lock_guard<std::mutex> lock(g->mutex);
        if (g->host) g->host->requestRetire(generation);
    });
    mPipe = pipe;
    mPipeGeneration = generation;
    mOwnedPort = c.portPath;
    mOwnedAddress = c.address;
    mPipeStartDeadline = now() + milliseconds(KPipeStartMs);
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatus.vendorId = c.vendorId;
        mStatus.productId = c.productId;
        mStatus.serial = serial;
    }
    // Comes after the IDs and serial are stored, so that the status published with this stage
    // carries them.
    setStage(UsbReady);
    UsbLog::info("accessory open: " + ids + (serial.empty() ? std::string() : " serial " + serial));
    if (mPipeReady) mPipeReady(generation, pipe);

    mSwitchingPort.clear();
    mTopologyFailures.clear();
    mTopologyExpirySet = false;
    mFailureCount = 0;
    mRebuilt = false;
    return KStepIdleMs;
}

// A device may refuse access for a moment after it appears. The first refusal at a port starts a
// window of KSettleMs, further ones inside it only retry, and after it each refusal is a counted
// fault. The window is not extended by retries.
int UsbAoaHost::settle(const Candidate& c, int error, bool claim, const std::string& text,
                       const std::string& faultDetail) {
    const TimePoint t = now();
    if (mSettlingPort != c.portPath) {
        mSettlingPort = c.portPath;
        mSettlingDeadline = t + milliseconds(KSettleMs);
        UsbLog::debug(text);
        return KStepSoonMs;
    }
    if (t < mSettlingDeadline) {
        UsbLog::debug(text);
        return KStepSoonMs;
    }
    setFault(accessFault(error, claim), faultDetail);
    return countFailure();
}

UsbFault UsbAoaHost::accessFault(int error, bool claim) {
    // "Not found" points to a missing driver only when it comes from a claim; from an open it
    // falls through to access denied.
    if (error == KUsbErrorNotSupported || (claim && error == KUsbErrorNotFound)) return UsbDriverMissing;
    if (error == KUsbErrorBusy) return UsbBusy;
    return UsbAccessDenied;
}

int UsbAoaHost::countFailure() {
    if (status().fault == UsbForeignDriver) return KStepFaultMs;
    const int32_t before = mFailureCount++;
    // Failures one to nine only wait; at the tenth, before is 9 and the USB stack is rebuilt.
    // mRebuilt prevents a second rebuild until a success or a reset clears it.
    if (before >= 9 && !mRebuilt) {
        mRebuilt = true;
        recycleBackend();
        return KStepSoonMs;
    }
    return KStepFaultMs;
}

bool UsbAoaHost::startBackend(const char* failureDetail) {
    mBackend = std::make_shared<UsbBackend>(mApi);
    if (mBackend->start(true)) {
        // The watcher uses the back end's context, so it starts after the back end and is stopped
        // before it.
        mWatcher.start(mApi, mBackend->context(), nullptr);
        return true;
    }
    setFault(mBackend->fault(), failureDetail);
    // A null mBackend tells step() that there is nothing to enumerate.
    mBackend.reset();
    return false;
}

void UsbAoaHost::recycleBackend() {
    UsbLog::warning("the accessory device will not open; rebuilding the USB stack before giving up on it");
    mWatcher.stop();
    if (mBackend) mBackend->stop();
    mBackend.reset();
    mSettlingPort.clear();
    mSwitchingPort.clear();
    if (startBackend("libusb could not be restarted")) setStage(UsbSearching);
}

void UsbAoaHost::retirePipe(uint64_t generation, const std::string& reason) {
    if (generation == 0 || !mPipe || generation != mPipeGeneration) return;
    UsbLog::info("releasing pipe generation " + std::to_string(generation) + ": " + reason);
    // The members are cleared before the pipe is stopped, so the host already counts as having no
    // pipe when the callbacks below run.
    std::shared_ptr<UsbAoaPipe> pipe = std::move(mPipe);
    mPipe.reset();
    mPipeGeneration = 0;
    mOwnedPort.clear();
    mOwnedAddress = 0;
    mPipeStartDeadline = {};
    {
        std::lock_guard<std::mutex> lock(mStatusMutex);
        mStatus.vendorId = 0;
        mStatus.productId = 0;
        mStatus.serial.clear();
    }
    pipe->setFailureHook({});
    pipe->stop();
    const bool quarantined = pipe->quarantined();
    pipe.reset();

    mSwitchingPort.clear();
    setStage(UsbSearching);
    // Reported after the pipe has stopped, with the number that mPipeReady was given.
    if (mPipeLost) mPipeLost(generation);

    if (quarantined) {
        // The quarantined pipe keeps the old back end alive and stops it when
        // it is released; the host carries on with a fresh one.
        mWatcher.stop();
        mBackend.reset();
        if (startBackend("libusb could not be restarted")) resetTopologyFailures();
    }
}

// Gives every port a fresh start, including the settling window and the one rebuild, and lets the
// enumeration warning be logged again.
void UsbAoaHost::resetTopologyFailures() {
    mTopologyFailures.clear();
    mTopologyExpirySet = false;
    mSettlingPort.clear();
    mFailureCount = 0;
    mRebuilt = false;
    UsbLog::forget("enumerate");
}

}  // namespace Tavro
