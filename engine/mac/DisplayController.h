#pragma once
// The virtual display as the engine core drives it: the requested display
// (DisplayIntent), the display side's acknowledged state (DisplayStatus), the
// back end that runs the virtual display helper (SysDisplay) and the
// controller that owns the back end and decides when it runs.
//
// This build has no virtual display helper: the macOS back end (MacDisplay)
// starts nothing and never reports; the controller keeps its intent, demand
// and status so that the engine core's bookkeeping stays the same.
//
// Threads: the engine core's main thread only.

#include "engine/frame/CaptureTarget.h"
#include "shared/DisplayTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tavro {

// How much the engine wants the virtual display: none, awaiting the
// client's orientation, for a client, standalone.
enum DisplayDemand : int32_t {
    DemandNone = 0,
    DemandAwaitingOrientation = 1,
    DemandClient = 2,
    DemandStandalone = 3
};

// The display back end that drives the virtual display helper.
class SysDisplay {
public:
    virtual ~SysDisplay() = default;
    virtual bool isRunning() const = 0;
    // True when a new status arrived from the helper since the last call.
    virtual bool pollStatus() = 0;
    virtual DisplayStatus status() const = 0;
    virtual CaptureTarget virtualTarget() const = 0;
    // Starts the helper when needed and asks it for intent.
    virtual void apply(const DisplayIntent& intent) = 0;
    virtual void stop() = 0;
};

// The macOS back end: helperPath is the engine's directory + "/TavroRes"
// (empty when unknown), pidFile "/tmp/TavroRes.pid". Nothing runs in this
// build: apply() only records the intent as stored.
class MacDisplay final : public SysDisplay {
public:
    MacDisplay(std::string helperPath, std::string pidFile);
    bool isRunning() const override { return false; }
    bool pollStatus() override { return false; }
    DisplayStatus status() const override { return mStatus; }
    CaptureTarget virtualTarget() const override { return CaptureTarget{}; }
    void apply(const DisplayIntent& intent) override;
    void stop() override {}

    const std::string& helperPath() const { return mHelperPath; }
    const std::string& pidFile() const { return mPidFile; }

private:
    std::string mHelperPath;
    std::string mPidFile;
    DisplayStatus mStatus;
};

// Owns the display back end (made by factory on the first dispatch) and the
// stored intent; public fields because the engine core reads them directly.
class DisplayController {
public:
    using Factory = std::function<std::unique_ptr<SysDisplay>()>;
    explicit DisplayController(Factory makeBackend);

    // Makes the back end when there is none, then hands it the stored intent
    // while the demand is 2 or 3.
    void dispatch();
    // Sequence 0 or newer than any taken: stored and dispatched. Older:
    // refused. The same sequence with the same content: accepted, unchanged.
    bool submit(const DisplayIntent& next);
    // False when demand equals the current one; otherwise acts on it.
    bool setDemand(DisplayDemand next, const std::string& reason);
    // Stops the back end and records the reason.
    void release(const std::string& reason);

    Factory factory;
    std::unique_ptr<SysDisplay> backend;  // absent until the first dispatch
    DisplayIntent intent;
    DisplayStatus status;
    CaptureTarget virtualTarget;  // the main display at start
    DisplayDemand demand = DemandNone;
    uint64_t epoch = 0;
    int32_t redispatchCount = 0;
    // When set, receives one line per call of submit, setDemand and release,
    // as it arrives ("submit seq=3 origin=orientation enabled=1 mode=905x676
    // hidpi=1 mirror=1 scale=200", "setDemand 2 no-client", "release
    // no-client"), so that tests can check what the engine asked for.
    std::function<void(const std::string& call)> callRecorder;

private:
    uint64_t mHighestSequence = 0;
};

}  // namespace Tavro
