#pragma once
// The virtual display as the engine core drives it: the abstract display
// back end (SysDisplay) and the controller that turns the engine's requested
// display (DisplayIntent) and demand level into start, submit and stop of
// that back end, keeping the last known DisplayStatus: what the back end
// acknowledged, combined with the controller's verdict on the request.
//
// Threads: the engine core's main thread only. start() and stop() of a back
// end may block for seconds; the other operations do not wait.

#include "engine/base/CaptureTarget.h"
#include "shared/DisplayTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace Tavro {

// How much the engine wants the virtual display: none, a client present
// whose orientation is not yet known, for a client, standalone.
enum DisplayDemand : int32_t {
    DemandNone = 0,
    DemandAwaitingOrientation = 1,
    DemandClient = 2,
    DemandStandalone = 3
};

// A platform display back end; the one implementation drives the virtual
// display helper (MacDisplay).
class SysDisplay {
public:
    virtual ~SysDisplay() = default;
    // Brings the back end up; true when it runs.
    virtual bool start() = 0;
    // Takes it down; safe when not running.
    virtual void stop() = 0;
    // Hands over a request; true when it was sent and will be acknowledged.
    virtual bool submit(const DisplayIntent& intent) = 0;
    // The last request handed over.
    virtual DisplayIntent intent() const = 0;
    // The last acknowledged status.
    virtual DisplayStatus status() const = 0;
    virtual bool isRunning() const = 0;
    // Takes in pending acknowledgements without blocking; true when the
    // status changed.
    virtual bool pollStatus() = 0;
    // The display capture should follow while the virtual display exists.
    virtual CaptureTarget virtualTarget() const = 0;
};

// Owns the back end (made by factory on the first dispatch that needs a
// running one, then kept) and the current request; public fields because the
// engine core reads them directly.
class DisplayController {
public:
    using Factory = std::function<std::unique_ptr<SysDisplay>()>;
    explicit DisplayController(Factory makeBackend);
    ~DisplayController();
    DisplayController(const DisplayController&) = delete;
    DisplayController& operator=(const DisplayController&) = delete;

    // Takes a new request; true when it is accepted or already in force. A
    // repeat or older sequence changes nothing unless the controller is idle.
    bool submit(const DisplayIntent& request);
    // Acts on the current request and demand; true on success.
    bool dispatch();
    // False when demand is the current level; otherwise acts on it.
    bool setDemand(DisplayDemand next, const std::string& reason);
    // Takes the display down; reason (empty: "stored") is recorded for an
    // enabled request.
    void release(const std::string& reason);
    // Takes in the back end's acknowledgements and judges them against the
    // request; restarts a back end that stopped while wanted, once per
    // request. Only while a back end exists.
    void refresh();

    Factory factory;
    std::unique_ptr<SysDisplay> backend;
    DisplayIntent intent;
    DisplayStatus status;
    CaptureTarget virtualTarget;  // primary until the virtual display exists
    DisplayDemand demand = DemandNone;
    uint64_t epoch = 0;            // successful back-end starts
    uint64_t highestSequence = 0;  // highest non-zero sequence accepted
    uint64_t retrySequence = 0;    // the request retryCount belongs to
    int32_t retryCount = 0;        // automatic restarts for that request
    // When set, receives one line per call of submit, setDemand and release
    // ("submit seq=3 origin=orientation enabled=1 mode=905x676 hidpi=1
    // mirror=1 scale=200", "setDemand 2 no-client", "release no-client"), so
    // that tests can check what the engine asked for.
    std::function<void(const std::string& call)> callRecorder;

private:
    bool backendRunning() const;
    void stamp();
    void park();
    bool fail(const char* reason);
};

}  // namespace Tavro
