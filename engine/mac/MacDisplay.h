#pragma once
// The display back end that drives the virtual display helper program
// TavroRes: it starts the helper as a child with its standard input as the
// command pipe and descriptor 3 as the acknowledgement pipe, writes "state"
// and "status" lines, turns each "applied" acknowledgement into a
// DisplayStatus, ends a helper left behind by an earlier engine of the same
// user, notices when the helper dies and retires it once a disabled request
// has settled.
//
// Both pipes are close-on-exec in the engine, so a process the engine starts
// later (the capture service) never holds the helper's standard input open.
//
// Threads: the engine's main thread only. start() may block for the stale
// helper's end (up to about 15.5 s), 300 ms and the first acknowledgement
// (1.5 s); stop() for the helper's exit (up to about 20 s). Every wait is
// scaled by the simulated world's time factor.

#include "engine/mac/DisplayController.h"

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace Tavro {

class MacDisplay final : public SysDisplay {
public:
    // helperPath: the program to run (empty: none found); pidFilePath: where
    // the helper records its pid (defaultPidFilePath() in the engine).
    MacDisplay(std::string helperPath, std::string pidFilePath);
    ~MacDisplay() override;
    MacDisplay(const MacDisplay&) = delete;
    MacDisplay& operator=(const MacDisplay&) = delete;

    bool start() override;
    void stop() override;
    bool submit(const DisplayIntent& request) override;
    DisplayIntent intent() const override { return mIntent; }
    DisplayStatus status() const override { return mStatus; }
    bool isRunning() const override { return mPid > 0; }
    bool pollStatus() override;
    CaptureTarget virtualTarget() const override { return mVirtualTarget; }

    // The per-user pid file: $XDG_RUNTIME_DIR/TavroRes.pid when that is set,
    // else "/tmp/TavroRes.<uid>.pid".
    static std::string defaultPidFilePath();
    // "<directory of executable>/TavroRes"; empty for an empty path.
    static std::string helperPathBeside(const std::string& executable);

    const std::string& helperPath() const { return mHelperPath; }
    const std::string& pidFilePath() const { return mPidFilePath; }
    bool acknowledges() const { return mAcknowledges; }
    pid_t pid() const { return mPid; }

private:
    // Waits up to timeoutMs (unscaled; 0: no wait) for one acknowledgement
    // and consumes it; false on time-out, end of file or a closed pipe.
    bool awaitAck(int timeoutMs, uint64_t unused = 0);
    // Consumes the first parsable "applied" line of the buffer.
    bool consumeAck();
    // Says once, while the acknowledged display stands alone, that it is
    // simulated where the X desktop cannot hold it, and why.
    void sayBacking();
    // Writes line and a newline whole; false when no helper or on an error.
    bool sendLine(const std::string& line);
    void terminate();
    void endStaleHelper();
    void closePipes();
    void resetAcknowledged();
    void trace(const char* event, const std::string& detail) const;

    pid_t mPid = -1;
    int mCommandFd = -1;
    int mAckFd = -1;
    bool mAcknowledges = true;
    std::string mAckBuffer;
    std::string mHelperPath;
    std::string mPidFilePath;
    DisplayIntent mIntent;
    DisplayStatus mStatus;
    CaptureTarget mVirtualTarget;
    uint64_t mLastEpoch = 0;
    bool mHandedRequest = false;  // a request went to the running helper
    std::string mBackingSaid;     // why the extended display is simulated, as last said; empty: it is not
};

}  // namespace Tavro
