#pragma once
// The command lines on TavroRes's standard input and the revision holder
// that decides which desired state runs next ("latest wins"), and the
// acknowledgement line.
//
// Threads: parseCommand and the line builders are pure; LatestRevision is
// shared by the standard-input reader and the main queue under its mutex.

#include "display-helper/HelperState.h"
#include "shared/DisplayOutcome.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tavro {

struct Command {
    enum class Kind { State, Status, Exit, Unknown, Invalid } kind = Kind::Invalid;
    DesiredState state;  // for State
    std::string error;   // for Unknown and Invalid: the message for standard error
};

// One non-empty line, trailing white space already removed.
Command parseCommand(const std::string& line);

// The revision holder.
class LatestRevision {
public:
    enum class Admission { Stale, Queued, Start };
    // Admits a parsed state: Stale (numbered and not newer than the latest;
    // nothing changes), Queued (a transition runs; it is the pending state
    // now, an earlier pending one superseded) or Start (the caller runs it;
    // the holder is busy).
    Admission submit(const DesiredState& state);

    struct Completion {
        std::optional<DesiredState> next;
        std::vector<DesiredState> superseded;
    };
    // Ends a transition: takes the pending state and the superseded list;
    // stays busy when a state was pending.
    Completion finish();
    // Claims the display for an event pass when idle.
    bool beginEvent();
    // Whether a pending state supersedes the pass running for desired.
    bool newerPending(const DesiredState& desired);
    bool busy();

private:
    std::mutex mMutex;  // guards everything below
    bool mBusy = false;
    uint64_t mLatest = 0;
    std::optional<DesiredState> mPending;
    std::vector<DesiredState> mSuperseded;
};

// What one acknowledgement reports (a fresh observation, the policy's
// choice and the outcome).
struct AckValues {
    uint64_t revision = 0;
    bool enabled = false;
    uint32_t width = 0;
    uint32_t height = 0;
    bool hidpi = false;
    bool mirror = false;
    uint32_t virtualId = 0;
    uint32_t targetId = 0;
    uint64_t generation = 0;
    uint64_t signature = 0;
    uint32_t physical = 0;
    uint32_t active = 0;
    double virtualHz = 0;
    double targetHz = 0;
    std::string targetIdentity;
    std::string targetReason;
    std::string held;
    uint32_t targetWidth = 0;
    uint32_t targetHeight = 0;
    bool geometryCompatible = false;
    int outcome = 0;
    std::string outcomeReason;
};

// "applied" and the 22 values, with a line feed.
std::string ackLine(const AckValues& v);
// The detail of the "settled" / "superseded" trace of an acknowledgement.
std::string ackTraceDetail(const AckValues& v);

// Writes a whole acknowledgement to fd (>= 0), retrying partial and
// interrupted writes; stops silently on any other error.
void writeAck(int fd, const std::string& line);
// The descriptor acknowledgements go to for the whole run: fd when it is
// open at start-up, else -1 (standard output).
int ackDescriptorAtStart(int fd);

}  // namespace Tavro
