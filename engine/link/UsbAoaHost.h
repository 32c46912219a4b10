#pragma once
// The engine's USB host for the tablet: a thread that looks at the bus, asks
// an Android tablet to switch into accessory mode, opens the accessory
// interface once it comes back, and hands a bulk pipe to its owner. It
// retires the pipe when the device leaves or the pipe fails, rebuilds its
// back end after stubborn failures and publishes its progress as UsbStatus.
//
// Stable interface for the USB link listener and the cable bench: install the
// callbacks, start(), status(), requestRetire(generation), stop().
//
// Threads: the owner's thread calls start(), stop(), status() and
// requestRetire(); the host thread runs the steps and calls the pipe-ready and
// pipe-lost callbacks; the status callback runs on whichever thread changed
// the status (the owner's inside start() and stop(), the host thread
// otherwise); pipes' failure hooks arrive on the back end's event thread.

#include "engine/link/UsbAoaPipe.h"
#include "engine/link/UsbApi.h"
#include "engine/link/UsbBackend.h"
#include "engine/link/UsbDeviceWatcher.h"
#include "engine/link/UsbStatus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {

namespace Aoa {

// The identification strings sent while switching, by index: manufacturer,
// model, description, version, URI, serial.
extern const char* const KIdentity[6];
// Index 2 and 5 replacements, assigned by the engine before any host starts;
// empty means the table entry.
std::string& identityDescription();
std::string& identityMatchKey();

constexpr uint16_t KGoogleVendor = 0x18D1;
// A device with this vendor and product may be switched or opened.
bool isCandidate(uint16_t vendorId, uint16_t productId);
// Products 0x2D00, 0x2D01, 0x2D04 and 0x2D05 of vendor 0x18D1.
bool isAccessoryMode(uint16_t vendorId, uint16_t productId);

}  // namespace Aoa

class UsbAoaHost {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using PipeReadyCallback = std::function<void(uint64_t generation, std::shared_ptr<UsbAoaPipe> pipe)>;
    using PipeLostCallback = std::function<void(uint64_t generation)>;
    using StatusCallback = std::function<void(const UsbStatus& status)>;

    // Step delays, ms.
    static constexpr int KStepSoonMs = 100;
    static constexpr int KStepIdleMs = 2000;
    static constexpr int KStepFaultMs = 3000;
    // Deadlines, ms.
    static constexpr int KPipeStartMs = 3000;
    static constexpr int KSettleMs = 2500;
    static constexpr int KReenumMs = 6000;
    static constexpr int KTopologyExpiryMs = 3000;
    static constexpr unsigned KControlTimeoutMs = 1000;

    // One device seen on the bus; valid while the list it came from lives.
    struct Candidate {
        UsbApi::Device* device = nullptr;
        uint16_t vendorId = 0;
        uint16_t productId = 0;
        uint8_t address = 0;
        std::string portPath;
        bool accessory = false;
    };

    // An empty api means the system's libusb layer; an empty clock the steady
    // clock. With threaded false start() runs no host thread and the caller
    // drives the host with runOnce() (tests).
    explicit UsbAoaHost(std::shared_ptr<UsbApi> api = {}, Clock clock = {}, bool threaded = true);
    // Runs stop().
    ~UsbAoaHost();

    UsbAoaHost(const UsbAoaHost&) = delete;
    UsbAoaHost& operator=(const UsbAoaHost&) = delete;

    // Install before start().
    void setPipeReadyCallback(PipeReadyCallback cb) { mPipeReady = std::move(cb); }
    void setPipeLostCallback(PipeLostCallback cb) { mPipeLost = std::move(cb); }
    void setStatusCallback(StatusCallback cb) { mStatusCb = std::move(cb); }

    // Brings the back end up and starts the host thread; true at once when
    // running. False with fault UsbLibusbInit in the status.
    bool start();
    // Stops the host thread, the pipe (without the pipe-lost callback) and
    // the back end; stage 0. Nothing when not running.
    void stop();
    bool running() const { return mRunning.load(); }

    // A copy of the current status.
    UsbStatus status() const;
    // Asks the host thread to retire the pipe of this generation (when it is
    // still the current one) at its next step; wakes it at once. Any thread.
    void requestRetire(uint64_t generation);

    // Without a host thread: notes a bus change as the thread does, then runs
    // one step; returns its delay in ms.
    int runOnce();
    // The generation of the current pipe, 0 when none (host thread or tests).
    uint64_t pipeGeneration() const { return mPipeGeneration; }
    // Bus changes and wake-ups counted so far (diagnostics and tests).
    uint64_t busChanges() { return mWatcher.changeCounter().load(); }

    // The candidates of one enumeration, accessory-mode devices first.
    static std::vector<Candidate> describe(UsbApi& api, const UsbDeviceList& list);

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Shared with pipes' failure hooks, which reach the host only through it.
    struct LifecycleGate {
        std::mutex mutex;  // guards host
        UsbAoaHost* host = nullptr;
    };

    TimePoint now() const;
    void threadMain();
    int step();
    void noteBusChange();
    void setStage(UsbStage stage);
    void setFault(UsbFault fault, const std::string& detail, const std::string& blocker = {},
                  const std::string& blockerName = {});
    void publish();
    int openAccessory(const Candidate& candidate);
    int settle(const Candidate& candidate, int error, bool claim, const std::string& text,
               const std::string& faultDetail);
    int countFailure();
    // The fault of a refused open (or, with claim, a refused interface claim).
    static UsbFault accessFault(int error, bool claim);
    void recycleBackend();
    void retirePipe(uint64_t generation, const std::string& reason);
    void resetTopologyFailures();
    bool startBackend(const char* failureDetail);
    int switchOrWait(const std::vector<Candidate>& candidates);
    int switchingPass(const std::vector<Candidate>& candidates);
    bool topologyFailed(const std::string& port) const;
    std::string identityString(int index) const;

    const std::shared_ptr<UsbApi> mApi;
    const Clock mClock;
    const bool mThreaded;

    std::shared_ptr<UsbBackend> mBackend;
    std::shared_ptr<LifecycleGate> mGate = std::make_shared<LifecycleGate>();
    UsbDeviceWatcher mWatcher;
    std::thread mThread;
    std::atomic<bool> mRunning{false};
    std::atomic<uint64_t> mPendingRetire{0};

    std::shared_ptr<UsbAoaPipe> mPipe;
    uint64_t mPipeCounter = 0;
    uint64_t mPipeGeneration = 0;
    std::string mOwnedPort;
    uint8_t mOwnedAddress = 0;
    TimePoint mPipeStartDeadline{};

    mutable std::mutex mStatusMutex;  // guards mStatus only
    UsbStatus mStatus;

    std::string mSwitchingPort;
    TimePoint mReenumDeadline{};
    std::vector<std::string> mTopologyFailures;
    TimePoint mTopologyFailuresExpiry{};
    bool mTopologyExpirySet = false;

    std::string mSettlingPort;
    TimePoint mSettlingDeadline{};
    int32_t mFailureCount = 0;
    bool mRebuilt = false;

    PipeReadyCallback mPipeReady;
    PipeLostCallback mPipeLost;
    StatusCallback mStatusCb;
};

}  // namespace Tavro
