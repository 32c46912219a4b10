// The accessory host stepped by hand on a test clock: its stages from a
// plugged-in tablet to an open accessory, pipe generations and retiring,
// settling, the fault table, the back-end rebuild and stopping.

#include "tests/link/UsbHostFixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using UsbAoaHostTest = UsbHostFixture;

// Steps the host by hand through a whole connection. The first step probes the tablet, sends the
// switch request and ends in waiting-reenum; the second finds the accessory and opens it. The
// value of step() is the delay in milliseconds before the next step is due: 100 while something is
// pending, 2000 when the host can idle.
TEST_F(UsbAoaHostTest, SwitchesTheTabletAndOpensTheAccessory) {
    UsbLogLevel level(1);
    sim->plugTablet();
    ASSERT_TRUE(startHost());
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 100);  // switch requested
    EXPECT_EQ(host->status().stage, UsbWaitingReenum);
    EXPECT_EQ(step(), 2000);  // the accessory came back and is open
    const std::string out = testing::internal::GetCapturedStdout();

    // The first step alone passes through probing, switching and waiting-reenum, so the
    // intermediate stages can be checked here but not through status().
    EXPECT_EQ(stages(), (std::vector<int32_t>{UsbStarting, UsbProbing, UsbSwitching, UsbWaitingReenum,
                                              UsbOpening, UsbReady}));
    EXPECT_EQ(sim->identity(0), (std::vector<std::string>{"Orvane", "Tavro", "Orvane Mirror", "26.11.17",
                                                          Aoa::KIdentity[4], "0001"}));
    const char* expected[] = {
        "[usb] state: probing\n",
        "[usb] 0x04E8:0x6860 speaks AOA version 2\n",
        "[usb] state: switching\n",
        "[usb] accessory identity: this computer is \"Orvane Mirror\"\n",
        "[usb] accessory identity: known on the network as \"0001\"\n",
        "[usb] state: waiting-reenum\n",
        "[usb] switch requested; waiting for the accessory device at 1-2\n",
        "[usb] state: opening\n",
        "[usb] state: ready\n",
        "[usb] accessory open: 0x18D1:0x2D01 serial KX3-0001\n",
    };
    // Each search starts where the previous line was found, so the lines must appear in this
    // order, though other output may sit between them. Two identical neighbours would match the
    // same text, so entries in the list have to differ.
    size_t at = 0;
    for (const char* line : expected) {
        const size_t found = out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in\n" << out;
        at = found;
    }

    const UsbStatus status = host->status();
    EXPECT_EQ(status.stage, UsbReady);
    EXPECT_EQ(status.vendorId, 0x18D1);
    EXPECT_EQ(status.productId, 0x2D01);
    EXPECT_EQ(status.serial, "KX3-0001");
    // Generations count from 1. The ready report and pipeGeneration() must agree, because a later
    // retire request names the pipe by this number.
    EXPECT_EQ(readyGenerations, std::vector<uint64_t>{1});
    EXPECT_EQ(host->pipeGeneration(), 1u);
    ASSERT_NE(lastPipe(), nullptr);
    EXPECT_FALSE(lastPipe()->isConnected());  // its user starts it
    EXPECT_EQ(sim->claimedInterfaces(), 1);
    EXPECT_EQ(step(), 100);  // waiting for the user to start the pipe
}

// Index 2 of the sent strings is the description and index 5 the match key; the test changes these
// two and checks that the others still come from the table. The length checks count the
// terminating zero byte, which comparing the strings alone would not show.
TEST_F(UsbAoaHostTest, IdentityOverridesAreSentWithOneZeroByte) {
    // The accessors return references to state shared by the whole process, so the earlier values
    // are kept here and put back at the end for the tests that follow.
    const std::string savedDescription = Aoa::identityDescription();
    const std::string savedKey = Aoa::identityMatchKey();
    Aoa::identityDescription() = "laptop";
    Aoa::identityMatchKey() = "studio-mac";
    sim->plugTablet();
    ASSERT_TRUE(startHost());
    step();
    Aoa::identityDescription() = "";  // empty falls back to the table
    Aoa::identityMatchKey() = "";
    const std::vector<std::string> sent = sim->identity(0);
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[2], "laptop");
    EXPECT_EQ(sent[5], "studio-mac");
    const std::vector<int> lengths = sim->identityLengths(0);
    ASSERT_EQ(lengths.size(), 6u);
    // "laptop" has 6 characters and "studio-mac" has 10, so with one zero byte each they are sent
    // as 7 and 11 bytes.
    EXPECT_EQ(lengths[2], 7);
    EXPECT_EQ(lengths[5], 11);
    EXPECT_EQ(lengths[0], 7);  // "Orvane" and its zero byte

    // The second half uses the same host again after a stop, with the first tablet gone and a new
    // one on another port. The simulator knows the new tablet as device 1, so its identity is read
    // separately from that of device 0.
    host->stop();
    sim->unplug(0);
    sim->plugTablet({3});
    ASSERT_TRUE(host->start());  // still waits out the earlier switch first
    // The size is tested before index 5 is read, and that string must be filled in too, so the
    // checks below do not run while the identity is still being sent.
    EXPECT_TRUE(runUntil([&] { return sim->identity(1).size() == 6 && !sim->identity(1)[5].empty(); }));
    EXPECT_EQ(sim->identity(1)[2], "Orvane Mirror");
    EXPECT_EQ(sim->identity(1)[5], "0001");
    Aoa::identityDescription() = savedDescription;
    Aoa::identityMatchKey() = savedKey;
}

// A pipe that is opened but not started holds the interface for 3000 ms at most. The step at 2999
// ms keeps it; the one at 3000 ms retires generation 1 and opens generation 2 within the same
// call, which is why it returns 2000 and not a short retry delay.
TEST_F(UsbAoaHostTest, UnstartedPipeIsRetiredAfterThreeSecondsAndReopened) {
    sim->plugAccessory();
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 2000);
    advance(2999);
    EXPECT_EQ(step(), 100);
    advance(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 2000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] releasing pipe generation 1: session layer did not start the pipe\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(lostGenerations, std::vector<uint64_t>{1});
    EXPECT_EQ(readyGenerations, (std::vector<uint64_t>{1, 2}));
    // Still one claim after two generations: the old pipe has to give up the interface before the
    // new one can claim it.
    EXPECT_EQ(sim->claimedInterfaces(), 1);  // the first pipe released its claim
}

// Here the loss is noticed by the bus scan and not by a failed transfer. The host must retire a
// pipe that still looks healthy, report its generation as lost and go back to searching.
TEST_F(UsbAoaHostTest, OwnedPortLeavingRetiresThePipe) {
    const SimulatedTablet::DeviceId id = sim->plugAccessory();
    ASSERT_TRUE(startHost());
    step();
    ASSERT_TRUE(lastPipe()->start());
    EXPECT_EQ(step(), 2000);  // streaming: nothing to do
    sim->unplug(id, true);    // the bus notices before the transfers do
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 2000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] releasing pipe generation 1: owned port left the bus\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("[usb] state: searching\n"), std::string::npos) << out;
    EXPECT_EQ(lostGenerations, std::vector<uint64_t>{1});
    // Losing the tablet clears the ids from the status, unlike stop(), which keeps them.
    const UsbStatus status = host->status();
    EXPECT_EQ(status.stage, UsbSearching);
    EXPECT_EQ(status.vendorId, 0);
    EXPECT_EQ(status.serial, "");
    EXPECT_EQ(sim->openHandles(), 0);
}

// A retire request carries the generation it is about, so a report that arrives after the pipe was
// replaced cannot take down its successor. The first half sends such a late report, the second
// half lets the current pipe fail for real.
TEST_F(UsbAoaHostTest, FailedPipeIsRetiredAtTheNextStepOnlyForItsGeneration) {
    sim->plugAccessory();
    ASSERT_TRUE(startHost());
    step();
    // Leaving generation 1 unstarted for the full 3000 ms is the quickest way to get a second
    // generation.
    advance(3000);
    step();  // generation 1 was never started: generation 2 replaces it
    ASSERT_EQ(host->pipeGeneration(), 2u);
    ASSERT_TRUE(lastPipe()->start());
    host->requestRetire(1);  // a late report about the old pipe
    EXPECT_EQ(step(), 2000);
    EXPECT_EQ(host->pipeGeneration(), 2u);

    // The current pipe fails: its hook asks for a retire, the next step does it.
    sim->failNextOut(KUsbTransferError);
    // One byte is enough: the simulator fails the next send transfer whatever its size.
    const uint8_t byte = 1;
    lastPipe()->write(&byte, 1);
    // The failure arrives on its own time and not from a step, so the test waits until the host
    // has counted the request. Stepping earlier could run before there is anything to retire.
    ASSERT_TRUE(SimulatedTablet::waitFor([&] { return host->busChanges() >= 2; }, 5000));
    testing::internal::CaptureStdout();
    step();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] releasing pipe generation 2: pipe callback\n"), std::string::npos) << out;
    EXPECT_EQ(lostGenerations, (std::vector<uint64_t>{1, 2}));
    EXPECT_EQ(host->pipeGeneration(), 3u);  // the tablet is still there: a new generation
}

// With a running pipe the second accessory must be left alone. Three more steps give the host the
// chance to open it, and there must still be one ready report and one open handle.
TEST_F(UsbAoaHostTest, TwoAccessoriesOpenTheFirstAndIgnoreTheOther) {
    sim->plugAccessory({2});
    sim->plugAccessory({3});
    ASSERT_TRUE(startHost());
    step();
    ASSERT_TRUE(lastPipe()->start());
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(step(), 2000);
    EXPECT_EQ(readyGenerations.size(), 1u);
    EXPECT_EQ(sim->openHandles(), 1);
    EXPECT_EQ(host->status().productId, 0x2D01);
}

// Stopping is requested by the user and is no loss, so no lost generation is reported, and the ids
// and serial stay readable in the disabled status. Handles and the back-end context must be gone
// when stop() returns.
TEST_F(UsbAoaHostTest, StopKeepsIdsAndDoesNotReportTheLoss) {
    sim->plugAccessory();
    ASSERT_TRUE(startHost());
    step();
    ASSERT_TRUE(lastPipe()->start());
    host->stop();
    const UsbStatus status = host->status();
    EXPECT_EQ(status.stage, UsbDisabled);
    EXPECT_EQ(status.vendorId, 0x18D1);
    EXPECT_EQ(status.serial, "KX3-0001");
    EXPECT_TRUE(lostGenerations.empty());
    EXPECT_FALSE(lastPipe()->isConnected());
    EXPECT_EQ(sim->openHandles(), 0);
    EXPECT_EQ(sim->liveContexts(), 0);
    host->stop();  // nothing more
    EXPECT_EQ(stages().back(), UsbDisabled);
}

// A refused open is not reported at once, as a device that has just appeared may need a moment.
// The first refusal starts a settling time of 2500 ms during which the stage stays at opening: the
// step at 2499 ms still returns 100, the one at 2500 ms faults and returns the 3000 ms retry
// delay.
TEST_F(UsbAoaHostTest, OpenRefusedSettlesForTwoAndAHalfSecondsThenFaults) {
    const SimulatedTablet::DeviceId id = sim->plugAccessory();
    sim->setOpenError(id, KUsbErrorAccess);
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 100);
    EXPECT_EQ(host->status().stage, UsbOpening);
    advance(2499);
    EXPECT_EQ(step(), 100);
    EXPECT_EQ(host->status().stage, UsbOpening);
    advance(1);
    EXPECT_EQ(step(), 3000);
    UsbStatus status = host->status();
    EXPECT_EQ(status.stage, UsbFaulted);
    EXPECT_EQ(status.fault, UsbAccessDenied);
    EXPECT_EQ(status.detail, "0x18D1:0x2D01");
    // The fault stays visible while opening is retried; the port faults at once.
    advance(3000);
    // The second fault comes without another settling time; otherwise this step would return 100.
    EXPECT_EQ(step(), 3000);
    EXPECT_EQ(host->status().stage, UsbFaulted);
    EXPECT_EQ(stages().back(), UsbFaulted);
}

// Counts failures after settling. The first nine fault and ask for 3000 ms; the tenth tears the
// back end down, starts it again and returns 100 so that searching resumes quickly.
TEST_F(UsbAoaHostTest, TenthFailureRebuildsTheBackEndOnce) {
    const SimulatedTablet::DeviceId id = sim->plugAccessory();
    sim->setOpenError(id, KUsbErrorBusy);
    ASSERT_TRUE(startHost());
    // The first refusal only starts settling and returns 100. With the 2500 ms below, 2600 ms have
    // passed, so the first step in the loop is already failure number one.
    advance(step());  // settling starts
    advance(2500);
    std::vector<int> delays;
    testing::internal::CaptureStdout();
    for (int i = 0; i < 10; ++i) {
        delays.push_back(step());
        // The clock moves by exactly the delay the host asked for, as its own loop would wait.
        advance(delays.back());
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(delays, (std::vector<int>{3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 3000, 100}));
    EXPECT_NE(
        out.find("[usb] warning: the accessory device will not open; rebuilding the USB stack before giving "
                 "up on it\n"),
        std::string::npos);
    // Two inits but one live context: the old one was closed and not left behind.
    EXPECT_EQ(sim->initCalls(), 2);
    EXPECT_EQ(sim->liveContexts(), 1);
    EXPECT_EQ(host->status().stage, UsbSearching);

    // Settling starts over; later failures only fault.
    EXPECT_TRUE(runUntil([&] { return host->status().stage == UsbFaulted; }));
    // Twelve more failures go past the limit of ten, so a second rebuild would show up in the init
    // count or as a delay of 100.
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(step(), 3000);
        advance(3000);
    }
    EXPECT_EQ(sim->initCalls(), 2);
}

// The rebuild itself fails. The host keeps stepping without a usable back end, and its status must
// carry the init fault in place of the earlier busy one.
TEST_F(UsbAoaHostTest, BackEndThatWillNotRestartEndsInEnumerationFailures) {
    const SimulatedTablet::DeviceId id = sim->plugAccessory();
    sim->setOpenError(id, KUsbErrorBusy);
    ASSERT_TRUE(startHost());
    advance(step());
    advance(2500);
    // Nine failures bring the host to the edge; the init error is set now so that it hits the
    // rebuild made by the tenth and not the first start.
    for (int i = 0; i < 9; ++i)
        advance(step());
    sim->setInitError(KUsbErrorNoMem);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // This is the tenth failure with its rebuild; the two steps after it try to list devices and
    // cannot.
    EXPECT_EQ(step(), 100);
    EXPECT_EQ(step(), 2000);
    EXPECT_EQ(step(), 2000);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    const UsbStatus status = host->status();
    EXPECT_EQ(status.fault, UsbLibusbInit);
    EXPECT_EQ(status.detail, "libusb could not be restarted");
    const std::string line = "[usb] could not enumerate USB devices\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The first and the last occurrence are the same, so the message was logged once although two
    // steps failed to enumerate.
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
    EXPECT_NE(
        out.find("[usb] USB couldn't start. Reinstall Orvane Mirror. (libusb could not be restarted)\n"),
        std::string::npos)
        << out;
}

// When the library cannot be initialised, start() returns false and the host is not running, yet
// the status still tells why. The technical line goes to stderr, the text for the user to stdout.
TEST_F(UsbAoaHostTest, StartFailsWithFaultOne) {
    sim->setInitError(KUsbErrorAccess);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(startHost());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(host->running());
    const UsbStatus status = host->status();
    EXPECT_EQ(status.stage, UsbFaulted);
    EXPECT_EQ(status.fault, UsbLibusbInit);
    EXPECT_EQ(status.detail, "libusb could not be initialised");
    EXPECT_EQ(err, "[usb] error: libusb_init failed: LIBUSB_ERROR_ACCESS\n");
    EXPECT_NE(
        out.find("[usb] USB couldn't start. Reinstall Orvane Mirror. (libusb could not be initialised)\n"),
        std::string::npos);
}

// ---- the fault table: every fault the bus can cause, its number and text ----

struct FaultCase {
    // Becomes the last part of the test name, so it may hold only letters, digits and underscores
    // and must be unique within the table.
    const char* name;
    // Runs before the host starts, so the first scan already sees the prepared bus.
    std::function<void(SimulatedTablet&)> setup;
    UsbFault fault;
    // The exact text expected in the status, and in parentheses after the message in the log.
    const char* detail;
};

class UsbHostFaultTable : public UsbHostFixture, public ::testing::WithParamInterface<FaultCase> {};

// Runs the host until the fault has been published, then checks it in both places: the log line
// built from message and detail, and the published status.
TEST_P(UsbHostFaultTable, EndsInTheFaultAndItsText) {
    const FaultCase& c = GetParam();
    c.setup(*sim);
    ASSERT_TRUE(startHost());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(runUntil([&] { return sawFault(c.fault); }));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string text = usbFaultMessage(c.fault) + " (" + c.detail + ")";
    EXPECT_NE(out.find("[usb] " + text + "\n"), std::string::npos) << out;
    // The published list is guarded by this mutex, so it is held for the whole search.
    std::lock_guard<std::mutex> lock(mutex);
    bool detailSeen = false;
    // Looks through the published history and not just the latest status, and wants stage, fault
    // and detail together in one entry.
    for (const UsbStatus& s : published)
        detailSeen = detailSeen || (s.stage == UsbFaulted && s.fault == c.fault && s.detail == c.detail);
    EXPECT_TRUE(detailSeen);
}

// A device that is already in accessory mode, for cases that must change a field before plugging
// it in. With these ids the host goes straight to opening, without a switch.
SimulatedTablet::DeviceSpec accessorySpec() {
    SimulatedTablet::DeviceSpec spec;
    spec.vendorId = 0x18D1;
    spec.productId = 0x2D01;
    return spec;
}

// The same library error can mean different things by stage: the claim cases expect a missing
// driver for "not found" and denied access for an I/O error. The detail tells the stages apart:
// the accessory's ids for an open, "interface 0 of" for a claim, and the tablet's own ids when the
// open before the switch fails.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbHostFaultTable,
    ::testing::Values(
        FaultCase{"OpenNotSupported",
                  [](SimulatedTablet& s) { s.setOpenError(s.plugAccessory(), KUsbErrorNotSupported); },
                  UsbDriverMissing, "0x18D1:0x2D01"},
        FaultCase{"OpenAccessDenied",
                  [](SimulatedTablet& s) { s.setOpenError(s.plugAccessory(), KUsbErrorAccess); },
                  UsbAccessDenied, "0x18D1:0x2D01"},
        FaultCase{"OpenBusy", [](SimulatedTablet& s) { s.setOpenError(s.plugAccessory(), KUsbErrorBusy); },
                  UsbBusy, "0x18D1:0x2D01"},
        FaultCase{"ClaimNotFound",
                  [](SimulatedTablet& s) { s.setClaimError(s.plugAccessory(), KUsbErrorNotFound); },
                  UsbDriverMissing, "interface 0 of 0x18D1:0x2D01"},
        FaultCase{"ClaimBusy", [](SimulatedTablet& s) { s.setClaimError(s.plugAccessory(), KUsbErrorBusy); },
                  UsbBusy, "interface 0 of 0x18D1:0x2D01"},
        FaultCase{"ClaimIo", [](SimulatedTablet& s) { s.setClaimError(s.plugAccessory(), KUsbErrorIo); },
                  UsbAccessDenied, "interface 0 of 0x18D1:0x2D01"},
        FaultCase{"NoAccessoryInterface",
                  [](SimulatedTablet& s) {
                      auto spec = accessorySpec();
                      spec.accessoryInterface = false;
                      s.plug(spec);
                  },
                  UsbNoAccessoryInterface, "0x18D1:0x2D01 has no accessory interface"},
        FaultCase{"ConfigUnreadable",
                  [](SimulatedTablet& s) {
                      auto spec = accessorySpec();
                      // An unreadable configuration ends like a missing interface, with the same
                      // fault and detail, since the host finds no interface to claim either way.
                      spec.configError = KUsbErrorIo;
                      s.plug(spec);
                  },
                  UsbNoAccessoryInterface, "0x18D1:0x2D01 has no accessory interface"},
        FaultCase{"SwitchOpenBusy", [](SimulatedTablet& s) { s.setOpenError(s.plugTablet(), KUsbErrorBusy); },
                  UsbBusy, "0x04E8:0x6860"},
        FaultCase{"SwitchOpenNotSupported",
                  [](SimulatedTablet& s) { s.setOpenError(s.plugTablet(), KUsbErrorNotSupported); },
                  UsbDriverMissing, "0x04E8:0x6860"},
        FaultCase{"IdentityRejected",
                  [](SimulatedTablet& s) {
                      s.plugTablet();
                      // In the Android accessory protocol request 52 carries the identity strings,
                      // so the switch fails before the tablet is asked to change mode.
                      s.setControlError(52, KUsbErrorPipe, 3);
                  },
                  UsbSwitchRefused, "identity rejected"},
        FaultCase{"StartRejected",
                  [](SimulatedTablet& s) {
                      s.plugTablet();
                      // Request 53 asks the tablet to change mode. The strings were accepted by
                      // then, so the same fault gets a different detail.
                      s.setControlError(53, KUsbErrorTimeout);
                  },
                  UsbSwitchRefused, "START rejected"},
        FaultCase{"NeverReturns",
                  [](SimulatedTablet& s) {
                      SimulatedTablet::DeviceSpec spec;
                      // The switch request succeeds, but the device does not come back as an
                      // accessory, so the host has to give up waiting by itself.
                      spec.autoReturn = false;
                      s.plug(spec);
                  },
                  UsbSwitchRefused, "no accessory device appeared"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
