// The USB probe's report and exit status against a simulated bus.

#include "engine/core/UsbProbe.h"
#include "engine/link/UsbDiag.h"
#include "tests/support/SimulatedTablet.h"

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace Tavro {
namespace {

using DeviceSpec = SimulatedTablet::DeviceSpec;

// Runs usbProbe over a simulated bus and checks the printed report and the exit status. One test
// compares the complete report of a healthy accessory, a table of buses checks the closing
// paragraph, the status and one telling fragment, and the last test covers a library that fails to
// start or to enumerate. In each test the bus is arranged first, then runProbe captures the
// output, and verdictLine cuts out the closing paragraph where only that matters. The simulator's
// counters then show whether the probe gave back what it took.
struct ProbeRun {
    int status = -1;
    std::string text;
};

// Captures standard output only. A test that expects an error line has to capture the error stream
// around this call itself.
ProbeRun runProbe(const std::shared_ptr<SimulatedTablet>& sim, bool claimTest) {
    ::testing::internal::CaptureStdout();
    ProbeRun run;
    run.status = usbProbe(claimTest, sim);
    run.text = ::testing::internal::GetCapturedStdout();
    return run;
}

// The report's last non-empty part: everything after the verdict's final blank line.
std::string verdictLine(const std::string& text) {
    // Trailing newlines are skipped first so that they cannot be taken for the separating blank
    // line. In "a\n\nb\n" the last other character is at 3, the blank line is found at 1, and the
    // result starts at 3: "b\n".
    const size_t end = text.find_last_not_of('\n');
    const size_t start = text.rfind("\n\n", end);
    // Text without a blank line is returned whole, so a failed comparison shows everything that
    // was printed.
    return start == std::string::npos ? text : text.substr(start + 2);
}

// A device whose ids mark it neither as an Android device nor as an accessory. Port 3 makes it
// appear as [1-3] in the report.
DeviceSpec keyboard() {
    DeviceSpec spec;
    spec.vendorId = 0x046D;
    spec.productId = 0xC077;
    spec.ports = {3};
    return spec;
}

// A device that is in accessory mode from the start, so nothing has to switch it. The ports form
// the path in the report: {2} is shown as [1-2]. Without the interface it keeps the accessory ids
// but offers nothing to claim.
DeviceSpec accessory(std::vector<uint8_t> ports, bool withInterface = true) {
    DeviceSpec spec;
    spec.vendorId = 0x18D1;
    spec.productId = 0x2D01;
    spec.accessoryProductId = 0x2D01;
    spec.ports = std::move(ports);
    spec.accessoryInterface = withInterface;
    return spec;
}

class UsbProbe : public ::testing::Test {
protected:
    // The level is set here because these tests must not depend on what another suite left behind,
    // and the last one expects an error line.
    void SetUp() override { UsbLog::GLevel = 1; }
    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
};

// The whole report for one tablet in accessory mode that opens and claims.
TEST_F(UsbProbe, ReportsDevicesInterfacesAndAUsableAccessory) {
    // The two ports stand for a device behind a hub: port 2 and then port 1 give [1-2.1] in the
    // expected text.
    sim->plugAccessory({2, 1});
    const ProbeRun run = runProbe(sim, true);
    EXPECT_EQ(0, run.status);
    EXPECT_EQ(
        "Tavro USB probe\n"
        "================\n"
        "\n"
        "libusb 1.0.26 (API 1000109)\n"
        "\n"
        "1 USB device(s) present\n"
        "\n"
        "[1-2.1] 18D1:2D01  ** AOA ACCESSORY MODE **\n"
        "    device class 00/00/00  usb 200  configurations 1\n"
        "    configuration 1, 2 interface(s)\n"
        "      interface 0 alt 0  class FF/FF/00  <-- accessory\n"
        "        endpoint 0x81  IN   bulk  wMaxPacketSize 512\n"
        "        endpoint 0x01  OUT  bulk  wMaxPacketSize 512\n"
        "      interface 1 alt 0  class FF/42/01  <-- adb\n"
        "        endpoint 0x82  IN   bulk  wMaxPacketSize 512\n"
        "        endpoint 0x02  OUT  bulk  wMaxPacketSize 512\n"
        "\n"
        "verdict\n"
        "-------\n"
        "\n"
        "[1-2.1] 18D1:2D01\n"
        "    open+claim test:\n"
        "      libusb_open ok\n"
        "      serial: KX3-0001\n"
        "      libusb_claim_interface(0) ok\n"
        "      -> this device is usable\n"
        "\n"
        "The accessory interface opens and claims. USB streaming should work.\n",
        run.text);
    // The probe opened the device and claimed interface 0, so all three counters at zero prove
    // that it released the claim, closed the handle and ended its library context.
    EXPECT_EQ(0, sim->openHandles());
    EXPECT_EQ(0, sim->claimedInterfaces());
    EXPECT_EQ(0, sim->liveContexts());
}

struct VerdictCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    // Called with the fixture's own simulated tablet before the probe looks at the bus.
    std::function<void(SimulatedTablet&)> setUp;
    // False asks for the listing alone, without opening any device.
    bool claimTest;
    int status;
    // A plain pointer, so the text behind it must live as long as the table.
    const char* verdict;       // the final paragraph
    const char* alsoContains;  // somewhere in the report ("" for nothing)
};

// These strings are kept as named constants because the table stores their c_str() pointers. They
// must stay above the table in this file: globals of one file are initialised in order, and the
// pointers are taken while the table is being built.
const std::string KDriverMissing = "driver-missing: " + usbFaultMessage(UsbDriverMissing) + "\n";
const std::string KNoInterface = "no-accessory-interface: " + usbFaultMessage(UsbNoAccessoryInterface) + "\n";
// With no candidate the verdict follows its heading directly.
const char* const KEmptyBus =
    "verdict\n-------\nNo Android device found on the bus.\n"
    "Plug the KX-3 in with a data-capable USB-C cable and run this again.\n";
const std::string KAccessDenied = "access-denied: " + usbFaultMessage(UsbAccessDenied) + "\n";

// The rows with two accessories settle how several results become one verdict. A usable device
// outweighs a busy one and gives status 0. With no usable device the status is 2, and the driver
// or interface problem of the second device is reported rather than the first one's busy state.
const VerdictCase KVerdictCases[] = {
    {"OnlyOtherDevices", [](SimulatedTablet& s) { s.plug(keyboard()); }, true, 0, KEmptyBus,
     "[1-3] 046D:C077\n"},
    {"UsableBesideBusy",
     [](SimulatedTablet& s) {
         // An error is attached to a device id, so the device has to be plugged in first. The
         // different ports keep the two accessories apart on the bus.
         s.setOpenError(s.plug(accessory({2})), KUsbErrorBusy);
         s.plug(accessory({4}));
     },
     true, 0, "The accessory interface opens and claims. USB streaming should work.\n",
     "      libusb_open FAILED: LIBUSB_ERROR_BUSY (-6)\n      -> busy\n"},
    {"BusyThenClaimNotSupportedIsDriverMissing",
     [](SimulatedTablet& s) {
         s.setOpenError(s.plug(accessory({2})), KUsbErrorBusy);
         // This one opens but refuses the claim, so the probe gets a step further with it than
         // with the busy device.
         s.setClaimError(s.plug(accessory({4})), KUsbErrorNotSupported);
     },
     true, 2, KDriverMissing.c_str(),
     "      libusb_claim_interface(0) FAILED: LIBUSB_ERROR_NOT_SUPPORTED (-12)\n      -> driver-missing\n"},
    {"ClaimNotFoundIsDriverMissing",
     [](SimulatedTablet& s) { s.setClaimError(s.plug(accessory({2})), KUsbErrorNotFound); }, true, 2,
     KDriverMissing.c_str(), "LIBUSB_ERROR_NOT_FOUND (-5)"},
    {"OpenAccessRefused", [](SimulatedTablet& s) { s.setOpenError(s.plug(accessory({2})), KUsbErrorAccess); },
     true, 2, KAccessDenied.c_str(), "      -> access-denied\n"},
    {"ReadonlyAccessoryNothingClaimable", [](SimulatedTablet& s) { s.plug(accessory({2})); }, false, 2,
     "A device is in accessory mode but nothing was claimable. Run the server with --usb and check its "
     "log.\n",
     "    (open+claim test skipped)\n"},
    {"ReadonlyTabletNotSwitched", [](SimulatedTablet& s) { s.plugTablet({2}); }, false, 0,
     "The device is reachable but not in accessory mode. Run the server with --usb and open the Velmo app on "
     "the "
     "KX-3.\n",
     "[1-2] 04E8:6860  (android vendor)\n"
     "    device class 00/00/00  usb 200  configurations 1\n"
     "    configuration 1, 2 interface(s)\n"
     "      interface 0 alt 0  class 06/01/01\n"
     "        endpoint 0x81  IN   bulk  wMaxPacketSize 512\n"
     "        endpoint 0x01  OUT  bulk  wMaxPacketSize 512\n"
     "        endpoint 0x83  IN   interrupt  wMaxPacketSize 28\n"
     "      interface 1 alt 0  class FF/42/01  <-- adb\n"},
    {"TabletOpensButHasNothingToClaim", [](SimulatedTablet& s) { s.plugTablet({2}); }, true, 2,
     KNoInterface.c_str(),
     "    not in accessory mode yet (this is normal until the server switches it)\n"
     "    open+claim test:\n      libusb_open ok\n      serial: KX3-0001\n      no accessory interface to "
     "claim\n"},
    {"AccessoryWithoutInterfaceWinsOverEarlierFault",
     [](SimulatedTablet& s) {
         s.setOpenError(s.plug(accessory({2})), KUsbErrorBusy);
         s.plug(accessory({4}, false));
     },
     true, 2, KNoInterface.c_str(), "    in accessory mode but exposes no FF/FF/00 interface\n"},
    {"AudioOnlyProductIsListedAndProbed",
     [](SimulatedTablet& s) {
         // Both product ids are changed together, as accessory() had set both to 0x2D01. The
         // device is still listed as a known one, but the verdict treats it as not being in
         // accessory mode.
         DeviceSpec spec = accessory({2}, false);
         spec.productId = spec.accessoryProductId = 0x2D02;
         s.plug(spec);
     },
     false, 0,
     "The device is reachable but not in accessory mode. Run the server with --usb and open the Velmo app on "
     "the "
     "KX-3.\n",
     "[1-2] 18D1:2D02  (AOA audio only, no accessory)\n"},
    {"UnconfiguredDevice",
     [](SimulatedTablet& s) {
         DeviceSpec spec = keyboard();
         // The configuration cannot be read, yet the device must still be listed and the run must
         // go on to its verdict.
         spec.configError = KUsbErrorIo;
         s.plug(spec);
     },
     true, 0, KEmptyBus, "    (no active configuration - the device is not configured)\n"},
};

// Joins the fixture's simulated tablet with one table row per test.
class UsbProbeVerdict : public UsbProbe, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(UsbProbeVerdict, EndsWithVerdictAndStatus) {
    const VerdictCase& c = GetParam();
    c.setUp(*sim);
    const ProbeRun run = runProbe(sim, c.claimTest);
    EXPECT_EQ(c.status, run.status) << run.text;
    // The row's pointer is compared with a std::string, so this compares the characters and not
    // the addresses.
    EXPECT_EQ(c.verdict, verdictLine(run.text)) << run.text;
    EXPECT_NE(std::string::npos, run.text.find(c.alsoContains)) << run.text;
    // The colon matters: a listing alone prints "(open+claim test skipped)", which must not match.
    if (!c.claimTest) {
        EXPECT_EQ(std::string::npos, run.text.find("open+claim test:"));
    }
    // No remedy naming another system's programs or options.
    EXPECT_EQ(std::string::npos, run.text.find(".exe"));
    EXPECT_EQ(std::string::npos, run.text.find("--install-usb-driver"));
    // Checked for the failing rows too: a refused claim must not leave the handle open.
    EXPECT_EQ(0, sim->openHandles());
    EXPECT_EQ(0, sim->claimedInterfaces());
    EXPECT_EQ(0, sim->liveContexts());
}

// The row name replaces the usual index, so a failure reads as
// Buses/UsbProbeVerdict.EndsWithVerdictAndStatus/OnlyOtherDevices.
INSTANTIATE_TEST_SUITE_P(Buses, UsbProbeVerdict, ::testing::ValuesIn(KVerdictCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbProbe, CannotProbeWithoutLibraryOrEnumeration) {
    sim->setInitError(KUsbErrorNoMem);
    ::testing::internal::CaptureStderr();
    ProbeRun run = runProbe(sim, true);
    EXPECT_EQ("[usb] error: libusb_init failed: LIBUSB_ERROR_NO_MEM\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, run.status);
    EXPECT_EQ(
        "Tavro USB probe\n================\n\nlibusb would not start. USB streaming cannot work on this "
        "machine.\n",
        run.text);

    // Clearing the first error lets the library start, so the second run gets as far as the
    // enumeration and fails there.
    sim->setInitError(0);
    sim->setEnumerationError(KUsbErrorIo);
    run = runProbe(sim, true);
    EXPECT_EQ(1, run.status);
    EXPECT_EQ("cannot enumerate USB devices\n", verdictLine(run.text));
    // The context had already been created when enumeration failed, so the early exit has to free
    // it as well.
    EXPECT_EQ(0, sim->liveContexts());
}

}  // namespace
}  // namespace Tavro
