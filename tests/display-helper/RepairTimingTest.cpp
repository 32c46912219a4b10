// The debounced repair with real timers on a main queue of the test's own: a
// burst of a lid message, a wake and three display reconfigurations 50 ms
// apart runs the repair handler once, 200 ms after the last reconfiguration
// (the wake's 900 ms replaced); that run re-reads the lid and waits one quiet
// interval (180 ms), after which the state is judged once. Nothing else
// (no enforce timer) touches the state here, so the gaps are exact.
#include "display-helper/Lid.h"
#include "display-helper/Observation.h"
#include "display-helper/Reconciler.h"
#include "display-helper/Repair.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/power/Lid.h"
#include "platform/power/PowerSim.h"
#include "tests/display-helper/HelperWorld.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace Tavro::test {
namespace {

namespace dispatch = platform::dispatch;
namespace psim = platform::power::sim;
using std::chrono::milliseconds;

size_t occurrences(const std::string& text, const std::string& part, size_t from = 0) {
    size_t n = 0;
    for (size_t at = text.find(part, from); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The wall-clock ms of the trace line holding what at or after from; -1 none.
int64_t traceTime(const std::string& out, const std::string& what, size_t from = 0) {
    const size_t hit = out.find(what, from);
    if (hit == std::string::npos) return -1;
    const size_t start = out.rfind("DISPLAY_TRACE:", hit);
    return std::stoll(out.substr(start + 14, out.find('|', start) - start - 14));
}

class RepairTiming : public HelperWorld {
protected:
    void SetUp() override {
        HelperWorld::SetUp();
        platform::world::setTimeFactor(1);
        psim::reset();
        psim::LidWorld lid;
        lid.clamshell = psim::LidWorld::Clamshell::Open;
        ASSERT_TRUE(psim::setLid(lid));
        gAckFd = -1;
        // Trace lines (standard output) into a pipe the test reads.
        std::fflush(stdout);
        mSavedOut = ::dup(1);
        ASSERT_EQ(::pipe2(mPipe, O_CLOEXEC), 0);
        ::dup2(mPipe[1], 1);
        mLoop = std::thread([] { dispatch::run(); });
    }
    void TearDown() override {
        dispatch::sync(dispatch::Queue::main(), [] {
            stopRepairTimer();
            stopPowerEvidence();
        });
        dispatch::stop();
        mLoop.join();
        std::fflush(stdout);
        ::dup2(mSavedOut, 1);
        ::close(mSavedOut);
        ::close(mPipe[0]);
        ::close(mPipe[1]);
        psim::reset();
        HelperWorld::TearDown();
    }
    // Reads standard output until it holds what (true) or timeoutMs passed.
    bool outputHolds(const std::string& what, int timeoutMs = 5000) {
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(timeoutMs);
        while (mOut.find(what) == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            pollfd p{mPipe[0], POLLIN, 0};
            if (::poll(&p, 1, int(left)) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(mPipe[0], buffer, sizeof(buffer));
            if (n > 0) mOut.append(buffer, size_t(n));
        }
        return true;
    }

    int mSavedOut = -1;
    int mPipe[2] = {-1, -1};
    std::thread mLoop;
    std::string mOut;
};

TEST_F(RepairTiming, BurstOfLidWakeAndReconfigurationsGivesOneRunAtTheDelays) {
    // Enabled, no display made yet, and the last pass answered this very
    // topology: the judgement after the quiet wait is "repair-latched".
    dispatch::sync(dispatch::Queue::main(), [] {
        startRepairTimer();
        ASSERT_TRUE(startPowerEvidence());
        gDesired.revision = 5;
        gDesired.origin = "t";
        gDesired.enabled = true;
        gReconcileState = {5, VyScreen::topologySignature(VyScreen::enumerate("test")), true};
        gRealityDirty = false;
        gPublicationRepairArmed = false;
    });
    const auto reconfigure = [] { reconfigurationHandler(2, 4, ++gTopologyGeneration); };
    dispatch::async(dispatch::Queue::main(), [] {
        VyLid::Provider::interest(&gLid, 0, platform::power::KMessageClamshellStateChange, 0);  // open
    });
    psim::systemDidWake();  // through the power registration, queued behind the message
    ASSERT_TRUE(outputHolds("|5|helper|wake|"));
    dispatch::async(dispatch::Queue::main(), reconfigure);
    dispatch::after(dispatch::Queue::main(), milliseconds(50), reconfigure);
    dispatch::after(dispatch::Queue::main(), milliseconds(100), reconfigure);
    ASSERT_TRUE(outputHolds("|5|helper|repair-latched|")) << mOut;
    // A further run would come 180 ms after the judgement: give it 400 ms.
    outputHolds("no line holds this", 400);

    EXPECT_EQ(occurrences(mOut, "|5|helper|reconfig|"), 3u) << mOut;
    EXPECT_EQ(occurrences(mOut, "|5|helper|topology-quiet-wait|"), 1u) << mOut;
    EXPECT_EQ(occurrences(mOut, "|5|helper|repair-latched|"), 1u);
    EXPECT_EQ(occurrences(mOut, "|5|helper|debounced-repair|"), 0u);
    EXPECT_EQ(occurrences(mOut, "|5|helper|callback-settled|"), 0u);
    // The message, the wake's reset, then the resample inside the one run.
    const size_t message = mOut.find("|5|helper|lid-evidence|origin=t,value=open,source=root-event,");
    const size_t reset = mOut.find("|5|helper|lid-evidence|origin=t,value=unknown,source=none,");
    const size_t resample = mOut.find("|5|helper|lid-evidence|origin=t,value=open,source=root-property,");
    const size_t quiet = mOut.find("|5|helper|topology-quiet-wait|");
    ASSERT_NE(message, std::string::npos) << mOut;
    ASSERT_NE(reset, std::string::npos);
    ASSERT_NE(resample, std::string::npos);
    EXPECT_LT(message, reset);
    EXPECT_LT(mOut.rfind("|5|helper|reconfig|"), resample);
    EXPECT_LT(resample, quiet);

    const int64_t lastReconfig = traceTime(mOut, "|5|helper|reconfig|", mOut.rfind("|5|helper|reconfig|"));
    const int64_t quietAt = traceTime(mOut, "|5|helper|topology-quiet-wait|");
    const int64_t judgedAt = traceTime(mOut, "|5|helper|repair-latched|");
    EXPECT_GE(quietAt - lastReconfig, 199);  // 200 ms; 30 ms leeway and scheduling on top
    EXPECT_LT(quietAt - lastReconfig, 200 + 250);
    EXPECT_GE(judgedAt - quietAt, 179);  // 180 ms
    EXPECT_LT(judgedAt - quietAt, 180 + 250);
}

}  // namespace
}  // namespace Tavro::test
