// The helper's shared display state and the display-trace writer.
#include "display-helper/HelperState.h"

#include "shared/DisplayTraceLog.h"

#include <cstdio>

namespace Tavro {

// Holds the values that the reconcile pass, display creation and transactions share, and builds
// the trace lines about them. The plain globals have no lock and rely on the main queue; only the
// shutdown flag is atomic. For a trace, traceDesired takes revision and origin from gDesired, and
// traceRevision adds the time and hands one line to the log.
std::string gDisplayName = "Orvane";
uint32_t gSerialNum = 0;
std::vector<ResolutionMode> gModes;
double gRefreshHz = 90.0;
DesiredState gDesired;
std::atomic<bool> gShuttingDown{false};

std::unique_ptr<VirtualDisplayWrapper> gHandle;
std::chrono::steady_clock::time_point gCreatedAt;
bool gCreationSettled = false;
uint32_t gVirtualID = 0;
uint32_t gTargetID = 0;
int32_t gTargetPixelH = 0;

std::string gStickyTargetIdentity;
bool gPublicationRepairArmed = false;
VyLid::Evidence gLidEvidence;

std::function<bool()> gSupersededTest;

bool transactionCancelled() {
    // Calling an empty std::function throws, so the test is checked for presence first.
    return gShuttingDown.load() || (gSupersededTest && gSupersededTest());
}

std::string traceOrigin(const std::string& origin) {
    if (origin.empty()) return "unknown";
    std::string safe = origin;
    for (char& c : safe) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '.' || c == '-' || c == '_';
        // A bar or comma would split the trace's fields: "a|b,c" becomes "a_b_c".
        if (!keep) c = '_';
    }
    return safe;
}

int64_t wallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string fixedSix(double value) {
    char text[64];
    // Very large values such as 1e300 are cut to 63 characters.
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

void traceDesired(const char* event, const std::string& detail) {
    traceRevision(gDesired.revision, gDesired.origin, event, detail);
}

void traceRevision(uint64_t revision, const std::string& origin, const char* event,
                   const std::string& detail) {
    const int64_t ms = wallMs();
    // The detail goes in unchanged, unlike the origin; a null event leaves its field empty.
    DisplayTraceLog::write("DISPLAY_TRACE:" + std::to_string(ms) + "|" + std::to_string(revision) +
                           "|helper|" + (event ? event : "") + "|origin=" + traceOrigin(origin) + "," +
                           detail);
}

}  // namespace Tavro
