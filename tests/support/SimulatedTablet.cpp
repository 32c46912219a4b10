/*
 * Plays a USB library and the devices behind it in memory. Plugging, control requests and test
 * calls change a bus of SimDevices; a submitted transfer finishes at once or waits in mPending
 * until data, the simulated clock, a cancel or a departure takes it out. completeLocked then
 * queues an Event, and the transfer's callback runs when handleEvents is called on its context.
 * mMutex guards the shared state and must be held for functions ending in Locked; callbacks and
 * the sink run without it, so they may call back in. Departed devices and closed contexts stay
 * allocated, so pointers to them remain valid.
 */
#include "tests/support/SimulatedTablet.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace Tavro {

// One enumeration of a physical device (a re-enumeration makes a new one).
struct SimulatedTablet::SimDevice {
    DeviceId id = 0;
    DeviceSpec spec;
    bool accessory = false;
    bool present = true;
    uint8_t address = 0;
    // 0 means no fault. Both errors belong to this enumeration alone: enumerate copies just the
    // spec, so a device that comes back opens and claims normally.
    int openError = 0;
    int claimError = 0;
    // One slot per string index 0 to 5, empty until request 52 fills it; stringLengths instead
    // grows by one per request, in order of arrival.
    std::vector<std::string> strings = std::vector<std::string>(6);
    std::vector<int> stringLengths;
    int starts = 0;
    std::vector<uint8_t> ports() const {
        return accessory && !spec.accessoryPorts.empty() ? spec.accessoryPorts : spec.ports;
    }
    uint16_t productId() const { return accessory ? spec.accessoryProductId : spec.productId; }
    uint16_t vendorId() const { return accessory ? uint16_t(0x18D1) : spec.vendorId; }
};

struct SimulatedTablet::Event {
    UsbTransfer* transfer = nullptr;  // a completion, or
    SimDevice* device = nullptr;      // a hot-plug event
    bool arrived = false;
    std::vector<uint8_t> hostBytes;  // handed to the sink before the completion
};

// What a Context pointer stands for. exit clears alive but the object stays in mContexts, so a
// thread still waiting on condition wakes on a valid object.
struct SimulatedTablet::SimContext {
    bool alive = true;
    bool interrupted = false;
    std::condition_variable condition;
    std::deque<Event> events;
    struct Registration {
        int handle;
        HotplugFn fn;
        void* userData;
    };
    std::vector<Registration> hotplug;
    LogFn log = nullptr;
};

// What a Device pointer stands for: the device plus the context it was seen through, which later
// decides whose queue gets the completions. It lives in a device list, inside a handle, or on the
// stack of handleEvents for the time of the hot-plug callbacks.
struct SimulatedTablet::DeviceRef {
    SimDevice* device = nullptr;
    SimContext* context = nullptr;
};

// Holds its own copy of the reference, so it outlives the device list it was opened from.
struct SimulatedTablet::SimHandle {
    DeviceRef ref;
    std::vector<int> claimed;
};

struct SimulatedTablet::Pending {
    UsbTransfer* transfer = nullptr;
    SimHandle* handle = nullptr;
    int64_t deadlineMs = 0;  // simulator clock; 0: none
    bool in = false;
};

namespace {

constexpr uint8_t KSerialIndex = 3;

// Clearing bits 0 and 2 gives 0x2D00 for 0x2D00, 0x2D01, 0x2D04 and 0x2D05; 0x2D02 keeps its bit 1
// and is refused.
bool accessoryIds(uint16_t vendorId, uint16_t productId) {
    return vendorId == 0x18D1 && (productId & ~uint16_t(0x5)) == 0x2D00;
}

SimulatedTablet::SimHandle* simHandle(UsbApi::Handle* h) {
    return reinterpret_cast<SimulatedTablet::SimHandle*>(h);
}
SimulatedTablet::DeviceRef* simRef(UsbApi::Device* d) {
    return reinterpret_cast<SimulatedTablet::DeviceRef*>(d);
}

}  // namespace

SimulatedTablet::SimulatedTablet() = default;
SimulatedTablet::~SimulatedTablet() = default;

// ---- the bus ---------------------------------------------------------------

SimulatedTablet::SimDevice* SimulatedTablet::current(DeviceId id) const {
    // Null for an id out of range and for an unplugged slot. A device that left through the start
    // request stays in its slot with present false, so callers that care check present too.
    return id >= 0 && size_t(id) < mCurrent.size() ? mCurrent[size_t(id)] : nullptr;
}

// Brings id back as a new SimDevice with the next address. The spec comes from the slot's last
// occupant, or is a default one after unplug has emptied the slot. mMutex must be held.
SimulatedTablet::SimDevice* SimulatedTablet::enumerate(DeviceId id, bool accessory) {
    SimDevice* before = current(id);
    auto device = std::make_unique<SimDevice>();
    device->id = id;
    device->spec = before ? before->spec : DeviceSpec{};
    device->accessory = accessory;
    device->address = mNextAddress++;
    SimDevice* raw = device.get();
    mDevices.push_back(std::move(device));
    if (size_t(id) >= mCurrent.size()) mCurrent.resize(size_t(id) + 1, nullptr);
    mCurrent[size_t(id)] = raw;
    hotplugLocked(raw, true);
    return raw;
}

SimulatedTablet::DeviceId SimulatedTablet::plug(const DeviceSpec& spec) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Ids count up from 0 and are not reused, since unplug empties a slot without removing it.
    const DeviceId id = DeviceId(mCurrent.size());
    auto device = std::make_unique<SimDevice>();
    device->id = id;
    device->spec = spec;
    device->accessory = accessoryIds(spec.vendorId, spec.productId);
    // A spec that already carries accessory ids starts in that mode. Its product id is copied so
    // that productId() still answers with the id it was plugged with.
    if (device->accessory) device->spec.accessoryProductId = spec.productId;
    device->address = mNextAddress++;
    SimDevice* raw = device.get();
    mDevices.push_back(std::move(device));
    mCurrent.push_back(raw);
    hotplugLocked(raw, true);
    return id;
}

SimulatedTablet::DeviceId SimulatedTablet::plugTablet(std::vector<uint8_t> ports) {
    DeviceSpec spec;
    spec.ports = std::move(ports);
    return plug(spec);
}

SimulatedTablet::DeviceId SimulatedTablet::plugAccessory(std::vector<uint8_t> ports) {
    DeviceSpec spec;
    spec.vendorId = 0x18D1;
    spec.productId = 0x2D01;
    spec.ports = std::move(ports);
    return plug(spec);
}

// Takes a device off the bus; a second call for it does nothing. Its pending transfers complete as
// KUsbTransferNoDevice before the departure event is queued, so handleEvents delivers them in that
// order. Quietly leaves the transfers in mPending, where a cancel or the simulated clock can still
// end them, but announces the departure all the same.
void SimulatedTablet::departLocked(SimDevice* device, bool quietly) {
    if (!device || !device->present) return;
    device->present = false;
    for (auto it = mPending.begin(); it != mPending.end() && !quietly;) {
        if (it->handle->ref.device == device) {
            Pending p = *it;
            it = mPending.erase(it);
            completeLocked(p, KUsbTransferNoDevice, 0);
        } else {
            ++it;
        }
    }
    hotplugLocked(device, false);
}

void SimulatedTablet::unplug(DeviceId id, bool quietly) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimDevice* device = current(id);
    departLocked(device, quietly);
    // The slot alone is cleared: mDevices keeps the object, so open handles and identity() still
    // reach it.
    if (device) mCurrent[size_t(id)] = nullptr;
}

void SimulatedTablet::returnAsAccessory(DeviceId id) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (current(id) && current(id)->present) return;
    enumerate(id, true);
}

bool SimulatedTablet::inAccessoryMode(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    SimDevice* device = current(id);
    return device && device->present && device->accessory;
}

uint8_t SimulatedTablet::address(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    SimDevice* device = current(id);
    return device ? device->address : 0;
}

void SimulatedTablet::hotplugLocked(SimDevice* device, bool arrived) {
    for (auto& context : mContexts) {
        if (!context->alive || context->hotplug.empty()) continue;
        Event event;
        event.device = device;
        event.arrived = arrived;
        postLocked(context.get(), std::move(event));
    }
}

void SimulatedTablet::postLocked(SimContext* context, Event event) {
    // Events for a closed context are dropped, so its outstanding transfers get no callback.
    if (!context->alive) return;
    context->events.push_back(std::move(event));
    context->condition.notify_all();
}

// ---- faults ----------------------------------------------------------------

void SimulatedTablet::setInitError(int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mInitError = error;
}

void SimulatedTablet::setEnumerationError(int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mEnumerationError = error;
}

void SimulatedTablet::setHotplugSupported(bool supported) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHotplugSupported = supported;
}

void SimulatedTablet::setHotplugRegistrationError(int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHotplugRegistrationError = error;
}

void SimulatedTablet::setOpenError(DeviceId id, int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (SimDevice* device = current(id)) device->openError = error;
}

void SimulatedTablet::setClaimError(DeviceId id, int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (SimDevice* device = current(id)) device->claimError = error;
}

void SimulatedTablet::setControlError(uint8_t request, int error, int stringIndex) {
    std::lock_guard<std::mutex> lock(mMutex);
    // Requests 51 to 53 map to slots 0 to 2; others are ignored. An error of 0 lifts the fault.
    // For request 52 a negative stringIndex fails every string, while 3 fails index 3 alone.
    if (request < 51 || request > 53) return;
    mControlError[request - 51] = error;
    if (request == 52) mControlErrorIndex = stringIndex;
}

void SimulatedTablet::setRawIo(int supportsAnswer, int setResult, int maxTransferSize) {
    std::lock_guard<std::mutex> lock(mMutex);
    mRawSupports = supportsAnswer;
    mRawSet = setResult;
    mRawMax = maxTransferSize;
}

// Ends the oldest waiting IN transfer, of whatever device, with a chosen status, bypassing the app
// backlog. Data longer than the transfer is cut: 10 bytes into a length of 4 report 4. False means
// that none was waiting.
bool SimulatedTablet::completeNextIn(int status, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mPending.begin(); it != mPending.end(); ++it) {
        if (!it->in) continue;
        Pending p = *it;
        mPending.erase(it);
        const int n = std::min<int>(int(data.size()), p.transfer->length);
        if (n > 0) std::memcpy(p.transfer->buffer, data.data(), size_t(n));
        completeLocked(p, status, n);
        return true;
    }
    return false;
}

// Queues status once per send to fail; each later accepted OUT submission uses up one entry.
// Statuses must not be negative, as shortNextOut uses -1 as its mark.
void SimulatedTablet::failNextOut(int status, int count) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (int i = 0; i < count; ++i)
        mOutFaults.push_back(status);
}

void SimulatedTablet::shortNextOut() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOutFaults.push_back(-1);
}

void SimulatedTablet::holdOut(bool hold) {
    std::lock_guard<std::mutex> lock(mMutex);
    mHoldOut = hold;
    if (!hold) releaseHeldOutLocked();
}

void SimulatedTablet::setSubmitError(bool in, int error) {
    std::lock_guard<std::mutex> lock(mMutex);
    (in ? mSubmitErrorIn : mSubmitErrorOut) = error;
}

// With false, a cancelled transfer moves to mStuck and stays there, through unplug and timeouts
// too, until releaseCancels.
void SimulatedTablet::setCancelsComplete(bool complete) {
    std::lock_guard<std::mutex> lock(mMutex);
    mCancelsComplete = complete;
}

void SimulatedTablet::releaseCancels() {
    std::lock_guard<std::mutex> lock(mMutex);
    while (!mStuck.empty()) {
        Pending p = mStuck.front();
        mStuck.pop_front();
        completeLocked(p, KUsbTransferCancelled, 0);
    }
}

// Transfer timeouts follow this clock and not real time. A transfer submitted at 1000 with a
// timeout of 500 has deadline 1500: advancing by 499 leaves it, one more millisecond completes it
// as timed out. A deadline of 0 does not expire.
void SimulatedTablet::advanceTime(int ms) {
    std::lock_guard<std::mutex> lock(mMutex);
    mNowMs += ms;
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->deadlineMs != 0 && it->deadlineMs <= mNowMs) {
            Pending p = *it;
            it = mPending.erase(it);
            completeLocked(p, KUsbTransferTimedOut, 0);
        } else {
            ++it;
        }
    }
}

void SimulatedTablet::emitLibraryLog(int libLevel, const char* text) {
    // Targets are gathered under the lock and called after it, since a log callback that used the
    // simulator would otherwise deadlock on mMutex.
    std::vector<std::pair<SimContext*, LogFn>> targets;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto& c : mContexts)
            if (c->alive && c->log) targets.emplace_back(c.get(), c->log);
    }
    for (auto& [context, fn] : targets)
        fn(reinterpret_cast<Context*>(context), libLevel, text);
}

// ---- the application side --------------------------------------------------

void SimulatedTablet::setHostDataSink(Sink sink) {
    std::lock_guard<std::mutex> lock(mMutex);
    mSink = std::move(sink);
}

std::vector<uint8_t> SimulatedTablet::takeHostBytes() {
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<uint8_t> out;
    out.swap(mHostBytes);
    return out;
}

void SimulatedTablet::appSend(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> lock(mMutex);
    mAppBacklog.insert(mAppBacklog.end(), data, data + size);
    fillInLocked();
}

size_t SimulatedTablet::appBacklog() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mAppBacklog.size();
}

bool SimulatedTablet::waitAppBacklogBelow(size_t bytes, int timeoutMs) {
    // Real time, not the simulated clock. fillInLocked signals after it has taken bytes out; false
    // means the backlog was still at bytes or more at the end.
    std::unique_lock<std::mutex> lock(mMutex);
    return mAppCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return mAppBacklog.size() < bytes; });
}

// Deals the backlog out to waiting IN transfers, oldest first, each taking what fits. Ten bytes
// over transfers of length 4, 4 and 16 arrive as 4, 4 and 2; a fourth transfer would go on
// waiting, as the loop stops at an empty backlog. Transfers of absent devices are passed over.
void SimulatedTablet::fillInLocked() {
    for (auto it = mPending.begin(); it != mPending.end() && !mAppBacklog.empty();) {
        if (!it->in || !it->handle->ref.device->present) {
            ++it;
            continue;
        }
        Pending p = *it;
        it = mPending.erase(it);
        const size_t n = std::min(mAppBacklog.size(), size_t(p.transfer->length));
        std::copy_n(mAppBacklog.begin(), n, p.transfer->buffer);
        mAppBacklog.erase(mAppBacklog.begin(), mAppBacklog.begin() + std::ptrdiff_t(n));
        completeLocked(p, KUsbTransferCompleted, int(n));
    }
    mAppCondition.notify_all();
}

// Records the outcome in the transfer at once and leaves the callback to handleEvents. The caller
// must have taken the entry out of mPending, or the transfer could complete twice.
void SimulatedTablet::completeLocked(Pending pending, int status, int actual) {
    pending.transfer->status = status;
    pending.transfer->actualLength = actual;
    Event event;
    event.transfer = pending.transfer;
    // Sent bytes are copied now, so the sink gets what the buffer held at completion. With actual
    // 0, as for a failed send, nothing reaches the sink.
    if (!pending.in && actual > 0)
        event.hostBytes.assign(pending.transfer->buffer, pending.transfer->buffer + actual);
    postLocked(pending.handle->ref.context, std::move(event));
}

void SimulatedTablet::releaseHeldOutLocked() {
    for (auto it = mPending.begin(); it != mPending.end();) {
        if (it->in) {
            ++it;
            continue;
        }
        Pending p = *it;
        it = mPending.erase(it);
        completeLocked(p, KUsbTransferCompleted, p.transfer->length);
    }
}

// ---- inspection ------------------------------------------------------------

std::vector<std::string> SimulatedTablet::identity(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Newest first and past accessory enumerations, because the strings arrive before the start
    // request makes the device return as an accessory.
    for (auto it = mDevices.rbegin(); it != mDevices.rend(); ++it)
        if ((*it)->id == id && !(*it)->accessory) return (*it)->strings;
    return {};
}

std::vector<int> SimulatedTablet::identityLengths(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mDevices.rbegin(); it != mDevices.rend(); ++it)
        if ((*it)->id == id && !(*it)->accessory) return (*it)->stringLengths;
    return {};
}

int SimulatedTablet::startRequests(DeviceId id) const {
    std::lock_guard<std::mutex> lock(mMutex);
    // Summed over the enumerations, as a device leaves the bus with the start it counted.
    int n = 0;
    for (auto& d : mDevices)
        if (d->id == id) n += d->starts;
    return n;
}

int SimulatedTablet::openHandles() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenHandles;
}

int SimulatedTablet::claimedInterfaces() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenClaims;
}

int SimulatedTablet::liveContexts() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(std::count_if(mContexts.begin(), mContexts.end(), [](auto& c) { return c->alive; }));
}

int SimulatedTablet::initCalls() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mInitCalls;
}

int SimulatedTablet::pendingTransfers() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mPending.size());
}

int SimulatedTablet::pendingSends() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(std::count_if(mPending.begin(), mPending.end(), [](const Pending& p) { return !p.in; }));
}

int SimulatedTablet::stuckCancels() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return int(mStuck.size());
}

int SimulatedTablet::rawIoEnabled() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRawEnabled;
}

// Polls in real time with no lock held, so done may call the locking inspectors above. It is
// tested at least once even with a timeout of 0, and once more at the deadline.
bool SimulatedTablet::waitFor(const std::function<bool()>& done, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// ---- UsbApi: context and events --------------------------------------------

int SimulatedTablet::init(Context** context) {
    std::lock_guard<std::mutex> lock(mMutex);
    ++mInitCalls;
    if (mInitError != 0) {
        *context = nullptr;
        return mInitError;
    }
    mContexts.push_back(std::make_unique<SimContext>());
    *context = reinterpret_cast<Context*>(mContexts.back().get());
    return 0;
}

void SimulatedTablet::exit(Context* context) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto* c = reinterpret_cast<SimContext*>(context);
    c->alive = false;
    c->events.clear();
    c->hotplug.clear();
    c->condition.notify_all();
}

void SimulatedTablet::setLog(Context* context, LogFn fn, int) {
    std::lock_guard<std::mutex> lock(mMutex);
    reinterpret_cast<SimContext*>(context)->log = fn;
}

// Waits for a first event, then delivers the queued batch and returns 0, also when the wait timed
// out. Events posted by the callbacks go into the emptied queue for the next call.
int SimulatedTablet::handleEvents(Context* context, int timeoutMs) {
    auto* c = reinterpret_cast<SimContext*>(context);
    std::deque<Event> events;
    std::vector<SimContext::Registration> hotplug;
    Sink sink;
    {
        std::unique_lock<std::mutex> lock(mMutex);
        c->condition.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !c->events.empty() || c->interrupted || !c->alive; });
        // The interrupt is used up here either way, but it does not hold back queued events:
        // KUsbErrorInterrupted is returned just for an empty queue.
        if (c->interrupted) {
            c->interrupted = false;
            if (c->events.empty()) return KUsbErrorInterrupted;
        }
        events.swap(c->events);
        // Copies, because the callbacks run unlocked and may register, deregister or change the
        // sink; such changes count from the next batch.
        hotplug = c->hotplug;
        sink = mSink;
    }
    for (Event& event : events) {
        if (event.transfer) {
            // Sent bytes go out before the callback, so a test that waits for the completion finds
            // them already there. Without a sink they collect for takeHostBytes.
            if (!event.hostBytes.empty()) {
                if (sink) {
                    sink(event.hostBytes.data(), event.hostBytes.size());
                } else {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mHostBytes.insert(mHostBytes.end(), event.hostBytes.begin(), event.hostBytes.end());
                }
            }
            // The transfer must not be touched after this line, as the callback may free or
            // resubmit it.
            if (event.transfer->callback) event.transfer->callback(event.transfer);
        } else {
            // Valid just for these callbacks; open copies it, so a handle made inside one stays
            // good.
            DeviceRef ref{event.device, c};
            for (auto& r : hotplug)
                r.fn(context, reinterpret_cast<Device*>(&ref), event.arrived, r.userData);
        }
    }
    return 0;
}

void SimulatedTablet::interruptEvents(Context* context) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto* c = reinterpret_cast<SimContext*>(context);
    c->interrupted = true;
    c->condition.notify_all();
}

bool SimulatedTablet::hasHotplug() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mHotplugSupported;
}

int SimulatedTablet::registerHotplug(Context* context, HotplugFn fn, void* userData, int* handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mHotplugRegistrationError != 0) return mHotplugRegistrationError;
    auto* c = reinterpret_cast<SimContext*>(context);
    *handle = mNextHotplugHandle++;
    c->hotplug.push_back({*handle, fn, userData});
    return 0;
}

void SimulatedTablet::deregisterHotplug(Context* context, int handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto& list = reinterpret_cast<SimContext*>(context)->hotplug;
    list.erase(std::remove_if(list.begin(), list.end(), [&](auto& r) { return r.handle == handle; }),
               list.end());
}

// ---- UsbApi: devices ---------------------------------------------------------

long SimulatedTablet::getDeviceList(Context* context, Device*** list) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mEnumerationError != 0) return mEnumerationError;
    auto* c = reinterpret_cast<SimContext*>(context);
    std::vector<SimDevice*> present;
    for (SimDevice* d : mCurrent)
        if (d && d->present) present.push_back(d);
    // Ends with a null entry, by which freeDeviceList finds the end. Each reference is allocated
    // for this list alone, and the count returned leaves the null out.
    auto** out = new Device*[present.size() + 1];
    for (size_t i = 0; i < present.size(); ++i)
        out[i] = reinterpret_cast<Device*>(new DeviceRef{present[i], c});
    out[present.size()] = nullptr;
    *list = out;
    return long(present.size());
}

void SimulatedTablet::freeDeviceList(Device** list) {
    if (!list) return;
    for (Device** d = list; *d; ++d)
        delete simRef(*d);
    delete[] list;
}

int SimulatedTablet::getDeviceDescriptor(Device* device, UsbDeviceDescriptor* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    const SimDevice* d = simRef(device)->device;
    *out = UsbDeviceDescriptor{};
    out->bcdUSB = 0x0200;
    out->vendorId = d->vendorId();
    out->productId = d->productId();
    out->serialIndex = d->spec.serial.empty() ? 0 : KSerialIndex;
    out->numConfigurations = 1;
    return 0;
}

int SimulatedTablet::getActiveConfig(Device* device, UsbConfigInfo* out) {
    std::lock_guard<std::mutex> lock(mMutex);
    const SimDevice* d = simRef(device)->device;
    if (d->spec.configError != 0) return d->spec.configError;
    *out = UsbConfigInfo{};
    out->configurationValue = 1;
    const uint16_t packet = d->spec.maxPacketSize;
    // Builds an interface with a single alternate setting. Endpoints are given as address,
    // transfer type (2 bulk, 3 interrupt) and packet size; bit 7 of the address marks IN.
    auto alt = [](uint8_t number, uint8_t cls, uint8_t sub, uint8_t proto, std::vector<UsbEndpointInfo> eps) {
        UsbAltSettingInfo a;
        a.interfaceNumber = number;
        a.interfaceClass = cls;
        a.interfaceSubClass = sub;
        a.interfaceProtocol = proto;
        a.endpoints = std::move(eps);
        UsbInterfaceInfo i;
        i.altSettings.push_back(std::move(a));
        return i;
    };
    // Numbers follow presence: product 0x2D01 with accessoryInterface gives interfaces 0 and 1,
    // without it the 0xFF/0x42 interface becomes 0. An even product id such as 0x2D00 has no
    // 0xFF/0x42 interface.
    if (d->accessory) {
        uint8_t next = 0;
        if (d->spec.accessoryInterface)
            out->interfaces.push_back(alt(next++, 0xFF, 0xFF, 0x00, {{0x81, 2, packet}, {0x01, 2, packet}}));
        if (d->productId() & 1)
            out->interfaces.push_back(alt(next, 0xFF, 0x42, 0x01, {{0x82, 2, packet}, {0x02, 2, packet}}));
    } else {
        out->interfaces.push_back(
            alt(0, 0x06, 0x01, 0x01, {{0x81, 2, packet}, {0x01, 2, packet}, {0x83, 3, 28}}));
        out->interfaces.push_back(alt(1, 0xFF, 0x42, 0x01, {{0x82, 2, packet}, {0x02, 2, packet}}));
    }
    return 0;
}

uint8_t SimulatedTablet::busNumber(Device* device) {
    std::lock_guard<std::mutex> lock(mMutex);
    return simRef(device)->device->spec.bus;
}

uint8_t SimulatedTablet::deviceAddress(Device* device) {
    std::lock_guard<std::mutex> lock(mMutex);
    return simRef(device)->device->address;
}

int SimulatedTablet::portNumbers(Device* device, uint8_t* ports, int max) {
    std::lock_guard<std::mutex> lock(mMutex);
    const std::vector<uint8_t> p = simRef(device)->device->ports();
    if (int(p.size()) > max) return KUsbErrorOverflow;
    std::copy(p.begin(), p.end(), ports);
    return int(p.size());
}

int SimulatedTablet::open(Device* device, Handle** handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    DeviceRef* ref = simRef(device);
    *handle = nullptr;
    if (!ref->device->present) return KUsbErrorNoDevice;
    if (ref->device->openError != 0) return ref->device->openError;
    auto* h = new SimHandle{*ref, {}};
    ++mOpenHandles;
    *handle = reinterpret_cast<Handle*>(h);
    return 0;
}

void SimulatedTablet::close(Handle* handle) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimHandle* h = simHandle(handle);
    // Claims not released are given back here, so the counts tally without releaseInterface.
    // Transfers of the handle must have left mPending and mStuck by now, since completeLocked
    // reads the handle.
    mOpenClaims -= int(h->claimed.size());
    --mOpenHandles;
    delete h;
}

UsbApi::Device* SimulatedTablet::deviceOf(Handle* handle) {
    // Points into the handle, so it is valid until close and is not to be freed.
    return reinterpret_cast<Device*>(&simHandle(handle)->ref);
}

int SimulatedTablet::claimInterface(Handle* handle, int number) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimHandle* h = simHandle(handle);
    if (!h->ref.device->present) return KUsbErrorNoDevice;
    if (h->ref.device->claimError != 0) return h->ref.device->claimError;
    // Claiming twice succeeds but counts once, which one release then undoes.
    if (std::find(h->claimed.begin(), h->claimed.end(), number) == h->claimed.end()) {
        h->claimed.push_back(number);
        ++mOpenClaims;
    }
    return 0;
}

int SimulatedTablet::releaseInterface(Handle* handle, int number) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimHandle* h = simHandle(handle);
    auto it = std::find(h->claimed.begin(), h->claimed.end(), number);
    if (it == h->claimed.end()) return KUsbErrorNotFound;
    h->claimed.erase(it);
    --mOpenClaims;
    return h->ref.device->present ? 0 : KUsbErrorNoDevice;
}

int SimulatedTablet::controlTransfer(Handle* handle, uint8_t requestType, uint8_t request, uint16_t,
                                     uint16_t index, uint8_t* data, uint16_t length, unsigned) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimDevice* d = simHandle(handle)->ref.device;
    if (!d->present) return KUsbErrorNoDevice;
    if (request >= 51 && request <= 53) {
        // Injected faults act before the request does, so a failed string is not stored and a
        // failed start is neither counted nor obeyed.
        const int error = mControlError[request - 51];
        if (error != 0 && (request != 52 || mControlErrorIndex < 0 || mControlErrorIndex == index))
            return error;
    }
    if (request == 51 && requestType == 0xC0) {
        if (!d->spec.answersVersion) return KUsbErrorPipe;
        if (length < 2) return KUsbErrorOverflow;
        data[0] = uint8_t(d->spec.aoaVersion);
        data[1] = uint8_t(d->spec.aoaVersion >> 8);
        return 2;
    }
    if (request == 52 && requestType == 0x40) {
        if (index >= 6) return KUsbErrorPipe;
        // Text ends at the first zero byte or at length, while stringLengths keeps the full
        // length: "abc" sent with its terminator is stored as "abc" with length 4.
        const uint8_t* end = std::find(data, data + length, uint8_t(0));
        d->strings[index] = std::string(reinterpret_cast<const char*>(data), size_t(end - data));
        d->stringLengths.push_back(length);
        return length;
    }
    if (request == 53 && requestType == 0x40) {
        ++d->starts;
        const DeviceId id = d->id;
        const bool autoReturn = d->spec.autoReturn;
        // Departure comes before the return so that the two hot-plug events queue in that order.
        // The request itself answers 0, but the handle now refers to an absent device; without
        // autoReturn the device stays away until returnAsAccessory.
        departLocked(d);
        if (autoReturn) enumerate(id, true);
        return 0;
    }
    return KUsbErrorPipe;
}

int SimulatedTablet::stringDescriptorAscii(Handle* handle, uint8_t index, uint8_t* data, int length) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimDevice* d = simHandle(handle)->ref.device;
    if (!d->present) return KUsbErrorNoDevice;
    if (index != KSerialIndex || d->spec.serial.empty()) return KUsbErrorPipe;
    const int n = std::min<int>(length, int(d->spec.serial.size()));
    std::memcpy(data, d->spec.serial.data(), size_t(n));
    return n;
}

int SimulatedTablet::endpointSupportsRawIo(Handle*, uint8_t) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRawSupports;
}

int SimulatedTablet::endpointSetRawIo(Handle*, uint8_t, int enable) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mRawSet == 0) mRawEnabled = enable;
    return mRawSet;
}

int SimulatedTablet::maxRawIoTransferSize(Handle*, uint8_t) {
    std::lock_guard<std::mutex> lock(mMutex);
    return mRawMax;
}

// ---- UsbApi: transfers -------------------------------------------------------

UsbTransfer* SimulatedTablet::allocTransfer() {
    return new UsbTransfer();
}

void SimulatedTablet::freeTransfer(UsbTransfer* transfer) {
    delete transfer;
}

int SimulatedTablet::submitTransfer(UsbTransfer* transfer) {
    std::lock_guard<std::mutex> lock(mMutex);
    SimHandle* h = simHandle(static_cast<Handle*>(transfer->handle));
    const bool in = (transfer->endpoint & 0x80) != 0;
    if (!h || !h->ref.device->present) return KUsbErrorNoDevice;
    const int error = in ? mSubmitErrorIn : mSubmitErrorOut;
    if (error != 0) return error;
    transfer->actualLength = 0;
    Pending p{transfer, h, transfer->timeoutMs ? mNowMs + int64_t(transfer->timeoutMs) : 0, in};
    if (in) {
        // Queued before the backlog is dealt out, so an older transfer that still waits is served
        // first.
        mPending.push_back(p);
        fillInLocked();
        return 0;
    }
    // Faults come before the hold, so a send chosen to fail completes at once even while others
    // are held. A short one reports a byte less, 511 of 512, and 0 for an empty transfer.
    if (!mOutFaults.empty()) {
        const int fault = mOutFaults.front();
        mOutFaults.pop_front();
        if (fault < 0)
            completeLocked(p, KUsbTransferCompleted, std::max(0, transfer->length - 1));
        else
            completeLocked(p, fault, 0);
        return 0;
    }
    if (mHoldOut) {
        mPending.push_back(p);
        return 0;
    }
    completeLocked(p, KUsbTransferCompleted, transfer->length);
    return 0;
}

int SimulatedTablet::cancelTransfer(UsbTransfer* transfer) {
    std::lock_guard<std::mutex> lock(mMutex);
    auto it = std::find_if(mPending.begin(), mPending.end(),
                           [&](const Pending& p) { return p.transfer == transfer; });
    // Nothing to cancel once the outcome is decided, even if the callback has not run yet; a
    // transfer already in mStuck gets the same answer.
    if (it == mPending.end()) return KUsbErrorNotFound;
    Pending p = *it;
    mPending.erase(it);
    if (mCancelsComplete)
        completeLocked(p, KUsbTransferCancelled, 0);
    else
        mStuck.push_back(p);
    return 0;
}

}  // namespace Tavro
