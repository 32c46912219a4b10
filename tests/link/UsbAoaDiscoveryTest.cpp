// Which devices the host treats as Android devices, the switching pass with
// its requests 51, 52 and 53, and the wait for the accessory to come back.

#include "tests/link/UsbHostFixture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// One row of the rule table: an id pair and the two answers expected for it. A row with accessory
// set has candidate set too, because the test combines both answers.
struct VendorCase {
    uint16_t vendor;
    uint16_t product;
    bool candidate;
    bool accessory;
};

class AoaVendorRule : public ::testing::TestWithParam<VendorCase> {};

TEST_P(AoaVendorRule, CandidateAndAccessoryMode) {
    const VendorCase& c = GetParam();
    EXPECT_EQ(Aoa::isCandidate(c.vendor, c.product), c.candidate) << std::hex << c.vendor << ":" << c.product;
    // The two calls are joined because accessory mode counts only for a candidate. For
    // 0x1234:0x2D01 the result is false whatever isAccessoryMode says on its own.
    EXPECT_EQ(Aoa::isCandidate(c.vendor, c.product) && Aoa::isAccessoryMode(c.vendor, c.product),
              c.accessory);
}

// The rows sit on the edges of the rule. Under 0x18D1, products 0x2D00, 0x2D01, 0x2D04 and 0x2D05
// are accessories, 0x2D02 and 0x2D03 are not even candidates, and 0x2D06 is an ordinary candidate
// again. Product 0x2D01 under 0x04E8 is a candidate but no accessory, so the vendor matters as
// well as the product.
INSTANTIATE_TEST_SUITE_P(
    Ids, AoaVendorRule,
    ::testing::Values(VendorCase{0x18D1, 0x2D00, true, true}, VendorCase{0x18D1, 0x2D01, true, true},
                      VendorCase{0x18D1, 0x2D04, true, true}, VendorCase{0x18D1, 0x2D05, true, true},
                      VendorCase{0x18D1, 0x2D02, false, false}, VendorCase{0x18D1, 0x2D03, false, false},
                      VendorCase{0x18D1, 0x4EE7, true, false}, VendorCase{0x18D1, 0x2D06, true, false},
                      VendorCase{0x04E8, 0x2D01, true, false}, VendorCase{0x2A70, 0x9011, true, false},
                      VendorCase{0x0502, 0x0001, true, false}, VendorCase{0x1234, 0x2D01, false, false},
                      VendorCase{0x05AC, 0x12A8, false, false}));

using UsbDiscoveryTest = UsbHostFixture;

// Six devices sit on ports 2 to 7. Ports 4 (foreign vendor) and 6 (product 0x2D03) drop out,
// accessories 3 and 5 move to the front, and 2 and 7 follow. Within each group the bus order
// stays.
TEST_F(UsbDiscoveryTest, DescribePutsAccessoriesFirstInBusOrder) {
    sim->plugTablet({2});
    sim->plugAccessory({3});
    SimulatedTablet::DeviceSpec other;
    other.vendorId = 0x1234;
    other.ports = {4};
    sim->plug(other);
    sim->plugAccessory({5});
    SimulatedTablet::DeviceSpec audio;
    audio.vendorId = 0x18D1;
    audio.productId = 0x2D03;
    audio.ports = {6};
    sim->plug(audio);
    SimulatedTablet::DeviceSpec second;
    second.ports = {7};
    sim->plug(second);

    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(false));
    UsbDeviceList list(backend.api(), backend.context());
    // All six are in the raw list, so it is describe() that leaves two of them out.
    ASSERT_EQ(list.length(), 6);
    const std::vector<UsbAoaHost::Candidate> candidates = UsbAoaHost::describe(backend.api(), list);
    std::vector<std::string> ports;
    for (const auto& c : candidates)
        ports.push_back(c.portPath + (c.accessory ? "+" : ""));
    EXPECT_EQ(ports, (std::vector<std::string>{"1-3+", "1-5+", "1-2", "1-7"}));
    // Simulator ids count from 0 in plugging order, so id 1 is the accessory on port 3.
    EXPECT_EQ(candidates[0].address, sim->address(1));
}

TEST_F(UsbDiscoveryTest, OtherVendorsAreNeverTouched) {
    SimulatedTablet::DeviceSpec other;
    other.vendorId = 0x05AC;
    sim->plug(other);
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 2000);
    EXPECT_EQ(host->status().stage, UsbSearching);
    EXPECT_EQ(sim->startRequests(0), 0);
    // Either form means that no identity string arrived: no entries, or an empty first one.
    EXPECT_TRUE(sim->identity(0).empty() || sim->identity(0)[0].empty());
}

TEST_F(UsbDiscoveryTest, RefusingDeviceIsReportedOnceAndTheNextIsSwitched) {
    const SimulatedTablet::DeviceId first = sim->plugTablet({2});
    SimulatedTablet::DeviceSpec spec;
    spec.ports = {3};
    // Without a return the second device leaves the host waiting, which the stage check below
    // relies on.
    spec.autoReturn = false;
    const SimulatedTablet::DeviceId second = sim->plug(spec);
    sim->setOpenError(first, KUsbErrorAccess);
    ASSERT_TRUE(startHost());
    // One capture spans all three steps, so a repeat of the refusal line in the later pass would
    // show up.
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 100);
    EXPECT_TRUE(sawFault(UsbAccessDenied));
    EXPECT_EQ(host->status().stage, UsbWaitingReenum);
    EXPECT_EQ(sim->startRequests(second), 1);
    EXPECT_EQ(sim->startRequests(first), 0);
    // The next pass refuses again with the same text: no second line.
    advance(6000);
    EXPECT_EQ(step(), 3000);  // the second never came back
    advance(1000);
    EXPECT_EQ(step(), 2000);
    EXPECT_EQ(sim->startRequests(second), 1);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line = "[usb] cannot open 0x04E8:0x6860: LIBUSB_ERROR_ACCESS\n";
    EXPECT_NE(out.find(line), std::string::npos) << out;
    // The first and last match are the same position only if the line occurs once. The check
    // before it rules out that both are npos.
    EXPECT_EQ(out.find(line), out.rfind(line)) << out;
}

// The NoAnswer row carries a usable version 2, so only the missing answer can make that device
// unusable.
struct SilentCase {
    const char* name;
    bool answers;
    uint16_t version;
    const char* debugLine;
};

// Takes WithParamInterface rather than TestWithParam, which would bring in a second testing::Test
// base beside the fixture's.
class UsbDiscoveryUnusable : public UsbHostFixture, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(UsbDiscoveryUnusable, IsPassedOverQuietly) {
    const SilentCase& c = GetParam();
    SimulatedTablet::DeviceSpec spec;
    spec.answersVersion = c.answers;
    spec.aoaVersion = c.version;
    sim->plug(spec);
    {
        UsbLogLevel level(1);
        ASSERT_TRUE(startHost());
        testing::internal::CaptureStdout();
        EXPECT_EQ(step(), 2000);
        const std::string out = testing::internal::GetCapturedStdout();
        // Compares the whole output, so one extra line at level 1 fails the test.
        EXPECT_EQ(out, "[usb] state: probing\n[usb] state: searching\n");
    }
    UsbLogLevel level(2);
    testing::internal::CaptureStdout();
    // A second pass asks the same device again, now at level 2, where the reason for passing it
    // over is printed.
    step();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.debugLine), std::string::npos) << out;
    EXPECT_EQ(sim->startRequests(0), 0);
    EXPECT_EQ(sim->openHandles(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbDiscoveryUnusable,
    ::testing::Values(SilentCase{"VersionZero", true, 0,
                                 "[usb] debug: 0x04E8:0x6860 reports AOA version 0, which is not usable\n"},
                      SilentCase{"NoAnswer", false, 2,
                                 "[usb] debug: 0x04E8:0x6860 did not answer the AOA version request\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDiscoveryTest, RejectedExchangeWarnsFaultsAndEndsThePass) {
    sim->plugTablet();
    // Fails request 52 at string 4 only. The second pass lifts this and fails 53 instead, so that
    // the strings get through and START is what is refused.
    sim->setControlError(52, KUsbErrorPipe, 4);
    ASSERT_TRUE(startHost());
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 2000);
    sim->setControlError(52, 0);
    sim->setControlError(53, KUsbErrorIo);
    UsbLog::forget("fault:switch-refused");
    // The clock has not moved since the first refusal, yet this step gets as far as START. A
    // refused exchange therefore does not put the port on the skipped list, unlike a device that
    // fails to return.
    EXPECT_EQ(step(), 2000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] warning: accessory identity rejected at string 4: LIBUSB_ERROR_PIPE\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[usb] warning: accessory START rejected: LIBUSB_ERROR_IO\n"), std::string::npos)
        << out;
    // The fault was published, then the end of the pass went back to searching.
    EXPECT_TRUE(sawFault(UsbSwitchRefused));
    EXPECT_EQ(host->status().stage, UsbSearching);
    EXPECT_EQ(sim->openHandles(), 0);
}

// Counted from the switch, the wait still holds at 5999 ms and ends at 6000. The port is then
// skipped at 8999 and tried again at 9000. The device plugged in meanwhile is not in accessory
// mode, so it does not end the wait.
TEST_F(UsbDiscoveryTest, DeviceThatNeverReturnsIsSkippedForThreeSeconds) {
    SimulatedTablet::DeviceSpec spec;
    spec.autoReturn = false;
    sim->plug(spec);
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 100);
    const SimulatedTablet::DeviceId again = sim->plugTablet({2});  // back on the same port, not switched
    advance(5999);
    EXPECT_EQ(step(), 100);
    advance(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(step(), 3000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] warning: device at 1-2 did not return in accessory mode\n"), std::string::npos)
        << out;
    // The fault is still the current status here, because this step does not go back to searching
    // as a refused exchange does.
    EXPECT_EQ(host->status().fault, UsbSwitchRefused);
    EXPECT_EQ(host->status().detail, "no accessory device appeared");

    advance(2999);
    EXPECT_EQ(step(), 2000);  // skipped
    EXPECT_EQ(sim->startRequests(again), 0);
    advance(1);
    EXPECT_EQ(step(), 100);  // the list expired: switched again
    EXPECT_EQ(sim->startRequests(again), 1);
}

TEST_F(UsbDiscoveryTest, BusChangeClearsTheSkippedPorts) {
    sim->setHotplugSupported(true);
    SimulatedTablet::DeviceSpec spec;
    spec.autoReturn = false;
    sim->plug(spec);
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 100);
    const SimulatedTablet::DeviceId again = sim->plugTablet({2});
    advance(6000);
    // Bus changes arrive in real time, not on the test clock. Both must be counted before the next
    // step, since one taken in after the timeout would clear the skipped port and break the 2000
    // expected below.
    ASSERT_TRUE(SimulatedTablet::waitFor([&] { return host->busChanges() >= 2; }, 5000));
    step();  // takes in the bus changes so far, then times out the wait
    EXPECT_EQ(host->status().fault, UsbSwitchRefused);
    EXPECT_EQ(step(), 2000);  // skipped
    // Read before plugging in, so that the wait below cannot be satisfied by an earlier change.
    const uint64_t before = host->busChanges();
    SimulatedTablet::DeviceSpec other;
    // A vendor the host ignores, on an unrelated port: the change itself clears the list, whatever
    // device caused it.
    other.vendorId = 0x05AC;
    other.ports = {9};
    sim->plug(other);
    ASSERT_TRUE(SimulatedTablet::waitFor([&] { return host->busChanges() > before; }, 5000));
    // No time has been advanced since the timeout, so the three seconds cannot have run out.
    EXPECT_EQ(step(), 100);  // tried again at once
    EXPECT_EQ(sim->startRequests(again), 1);
}

// The tablet switches at once but comes back on port 4, and the wait does not accept it there.
// Sixty steps, from 0 to 5900 ms, keep returning 100, and the step at 6000 times out. A later
// ordinary search then finds the accessory and opens it as generation 1.
TEST_F(UsbDiscoveryTest, AccessoryAtAnotherPortWaitsForTheTimeout) {
    SimulatedTablet::DeviceSpec spec;
    spec.accessoryPorts = {4};
    sim->plug(spec);
    ASSERT_TRUE(startHost());
    EXPECT_EQ(step(), 100);
    // Shows that the accessory is already present, so the long wait comes from the port and not
    // from a slow return.
    ASSERT_TRUE(sim->inAccessoryMode(0));
    for (int elapsed = 0; elapsed < 6000; elapsed += 100) {
        EXPECT_EQ(step(), 100);
        advance(100);
    }
    EXPECT_TRUE(readyGenerations.empty());
    EXPECT_EQ(step(), 3000);
    EXPECT_EQ(host->status().detail, "no accessory device appeared");
    advance(3000);
    EXPECT_EQ(step(), 2000);
    EXPECT_EQ(readyGenerations, std::vector<uint64_t>{1});
    EXPECT_EQ(host->status().stage, UsbReady);
}

}  // namespace
}  // namespace Tavro
