// The USB back end, device watcher, device handle and port paths, over the
// simulated bus (and once over the system's libusb, which has no devices here).

#include "engine/link/UsbBackend.h"
#include "engine/link/UsbDeviceWatcher.h"
#include "tests/link/UsbLogLevel.h"
#include "tests/support/SimulatedTablet.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace Tavro {
namespace {

// Drives the USB back end through start, stop, logging, hotplug, port paths and device handles,
// with a simulated tablet standing in for the bus. The tests follow one order: set faults or plug
// devices on the simulator, start a UsbBackend on it, then hand its api and context to a watcher
// or device list. Results are read from return values, captured output and the simulator's own
// counts of contexts, claims and open handles. The last test uses the back end's default library
// instead and accepts either outcome of its start.
class UsbBackendTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for every test, so the simulator's counts begin afresh. As a
    // member it also outlives the back ends, watchers and handles that are locals of the test
    // body.
    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
};

TEST_F(UsbBackendTest, StartingTwiceKeepsOneContext) {
    auto backend = std::make_shared<UsbBackend>(sim);
    ASSERT_TRUE(backend->start(true));
    UsbApi::Context* first = backend->context();
    EXPECT_TRUE(backend->start(true));
    EXPECT_EQ(backend->context(), first);
    // One init call after two starts shows that the second start reused the running context
    // instead of replacing it and leaking the first.
    EXPECT_EQ(sim->initCalls(), 1);
    EXPECT_EQ(sim->liveContexts(), 1);
    backend->stop();
    backend->stop();
    EXPECT_EQ(sim->liveContexts(), 0);
    // The pointer must be cleared as well as the context freed, or a caller could pass a dead
    // context on to the library.
    EXPECT_EQ(backend->context(), nullptr);
}

TEST_F(UsbBackendTest, InitFailureIsFaultOneWithErrorLine) {
    sim->setInitError(KUsbErrorOther);
    UsbBackend backend(sim);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.start(true));
    const std::string err = testing::internal::GetCapturedStderr();
    // A failed start leaves its reason in fault() and no half-built state: not running, no
    // context. The library's error goes to stderr by name.
    EXPECT_EQ(backend.fault(), UsbLibusbInit);
    EXPECT_FALSE(backend.running());
    EXPECT_EQ(backend.context(), nullptr);
    EXPECT_NE(err.find("[usb] error: libusb_init failed: LIBUSB_ERROR_OTHER\n"), std::string::npos) << err;
}

TEST_F(UsbBackendTest, LibraryLogOnlyFromLevelTwo) {
    {
        // The inner block ends the first back end before the second starts on the same simulator.
        UsbLogLevel level(1);
        UsbBackend backend(sim);
        ASSERT_TRUE(backend.start(false));
        testing::internal::CaptureStdout();
        sim->emitLibraryLog(KUsbLibLogWarning, "quiet\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
    UsbLogLevel level(2);
    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(false));
    testing::internal::CaptureStdout();
    sim->emitLibraryLog(KUsbLibLogWarning, "cable noise\r\n");
    sim->emitLibraryLog(KUsbLibLogInfo, "enumerated\n");
    // Text made only of line ends is empty once stripped, so it writes nothing, not even a prefix.
    // The info line before it comes out as debug, which is why level 2 is needed.
    sim->emitLibraryLog(KUsbLibLogDebug, "\n\r\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[usb] warning: libusb: cable noise\n[usb] debug: libusb: enumerated\n");
}

// The log callback on its own: line ends, empty text and where each level goes.
TEST(LibusbLogCallback, StripsLineEndsAndRoutesByLevel) {
    UsbLogLevel level(1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    libusbLogCallback(nullptr, KUsbLibLogError, "bad descriptor\n");
    libusbLogCallback(nullptr, KUsbLibLogWarning, "slow\n");
    libusbLogCallback(nullptr, KUsbLibLogInfo, "hidden at level 1");
    libusbLogCallback(nullptr, KUsbLibLogWarning, "\r\n");
    // Null text must be accepted like empty text. Of the five calls only two leave a line: the
    // error on stderr and the slow warning on stdout.
    libusbLogCallback(nullptr, KUsbLibLogWarning, nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "[usb] warning: libusb: slow\n");
    EXPECT_EQ(err, "[usb] error: libusb: bad descriptor\n");
}

TEST_F(UsbBackendTest, WatcherWithoutHotplugWarnsOncePerStart) {
    sim->setHotplugSupported(false);
    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(true));
    UsbDeviceWatcher watcher;
    testing::internal::CaptureStdout();
    watcher.start(sim, backend.context(), nullptr);
    watcher.start(sim, backend.context(), nullptr);  // already active: nothing
    watcher.stop();
    // The stop in between makes this a new start, so it warns again. Three start calls thus give
    // two lines, because the second found the watcher active.
    watcher.start(sim, backend.context(), nullptr);
    watcher.stop();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string line =
        "[usb] warning: no USB device notifications on this system; falling back to polling\n";
    EXPECT_EQ(out, line + line);
    EXPECT_FALSE(watcher.hotplug());
}

TEST_F(UsbBackendTest, FailedRegistrationFallsBackToPolling) {
    // The reason for the failed registration is a debug line, hidden below level 2, while the
    // fallback warning appears at lower levels too.
    UsbLogLevel level(2);
    sim->setHotplugRegistrationError(KUsbErrorNoMem);
    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(true));
    UsbDeviceWatcher watcher;
    testing::internal::CaptureStdout();
    watcher.start(sim, backend.context(), nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] debug: libusb hotplug registration failed: LIBUSB_ERROR_NO_MEM\n"),
              std::string::npos);
    EXPECT_NE(out.find("falling back to polling"), std::string::npos);
    // Polling still counts as active: a refused registration must not leave the watcher stopped.
    EXPECT_TRUE(watcher.active());
}

TEST_F(UsbBackendTest, HotplugEventsCountChangesAndWakeTheWaiter) {
    auto backend = std::make_shared<UsbBackend>(sim);
    ASSERT_TRUE(backend->start(true));
    UsbDeviceWatcher watcher;
    // The callback holds a reference to this counter, which is destroyed before the watcher, so
    // the watcher has to be stopped before the test returns.
    std::atomic<int> calls{0};
    watcher.start(sim, backend->context(), [&] { ++calls; });
    ASSERT_TRUE(watcher.hotplug());

    const SimulatedTablet::DeviceId id = sim->plugTablet();
    {
        std::unique_lock<std::mutex> lock(watcher.mutex());
        // The predicate is tested before the first wait, so an event that arrived before the lock
        // was taken is not missed. The five seconds only bound a failing run.
        EXPECT_TRUE(watcher.condition().wait_for(lock, std::chrono::seconds(5),
                                                 [&] { return watcher.changeCounter().load() >= 1; }));
    }
    sim->unplug(id);
    // One plug and one unplug make two callbacks. They may come from another thread, so the test
    // polls for the count instead of reading it at once.
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return calls.load() == 2; }, 5000));
    EXPECT_EQ(watcher.changeCounter().load(), 2u);
    watcher.stop();
    // After stop no registration is left: further events change nothing.
    sim->plugTablet();
    EXPECT_EQ(watcher.changeCounter().load(), 2u);
}

struct PortCase {
    // Becomes the test's suffix, so it must be unique and hold only letters, digits or
    // underscores.
    const char* name;
    uint8_t bus;
    // Port numbers from the root outwards; empty stands for a device whose ports are unknown.
    std::vector<uint8_t> ports;
    const char* path;
};

class UsbPortPath : public ::testing::TestWithParam<PortCase> {};

TEST_P(UsbPortPath, NamesBusAndPorts) {
    auto sim = std::make_shared<SimulatedTablet>();
    SimulatedTablet::DeviceSpec spec;
    spec.bus = GetParam().bus;
    spec.ports = GetParam().ports;
    sim->plug(spec);
    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(false));
    UsbDeviceList list(backend.api(), backend.context());
    // Stops the test here if the list is empty, before at(0) is used.
    ASSERT_EQ(list.length(), 1);
    EXPECT_EQ(usbPortPath(backend.api(), list.at(0)), GetParam().path);
    // A null device gives an empty path rather than a crash.
    EXPECT_EQ(usbPortPath(backend.api(), nullptr), "");
}

// The bus comes first in decimal, then a dash, then the ports joined by dots: bus 20 with ports 2
// and 1 gives 20-2.1. Without ports the dash goes too, leaving 7. Seven ports is the deepest chain
// USB allows.
INSTANTIATE_TEST_SUITE_P(
    Shapes, UsbPortPath,
    ::testing::Values(PortCase{"RootPort", 3, {4}, "3-4"}, PortCase{"BehindHub", 20, {2, 1}, "20-2.1"},
                      PortCase{"NoPortInfo", 7, {}, "7"},
                      PortCase{"DeepChain", 1, {1, 2, 3, 4, 5, 6, 7}, "1-1.2.3.4.5.6.7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbBackendTest, DeviceHandleReadsSerialAndReleasesClaim) {
    // The list follows plug order here: the accessory is at index 0 and the device without a
    // serial at index 1.
    sim->plugAccessory();
    SimulatedTablet::DeviceSpec noSerial;
    noSerial.serial = "";
    noSerial.ports = {3};
    sim->plug(noSerial);
    UsbBackend backend(sim);
    ASSERT_TRUE(backend.start(false));
    UsbDeviceList list(backend.api(), backend.context());
    ASSERT_EQ(list.length(), 2);

    UsbDeviceHandle handle(sim);
    EXPECT_EQ(handle.serial(), "");  // not open
    // Claiming on a handle that was never opened returns an error code and leaves the simulator's
    // claims alone.
    EXPECT_EQ(handle.claim(0), KUsbErrorNoDevice);
    ASSERT_EQ(handle.open(list.at(0)), 0);
    EXPECT_EQ(handle.serial(), "KX3-0001");
    ASSERT_EQ(handle.claim(0), 0);
    EXPECT_EQ(sim->claimedInterfaces(), 1);
    // The move carries both the open handle and its claim. The source must end up closed,
    // otherwise two objects would release the same claim.
    UsbDeviceHandle moved = std::move(handle);
    EXPECT_FALSE(handle.isOpen());
    EXPECT_EQ(moved.claimedInterface(), 0);
    // Reset gives back the interface and closes the device in one call, so both counts return to
    // zero.
    moved.reset();
    EXPECT_EQ(sim->claimedInterfaces(), 0);
    EXPECT_EQ(sim->openHandles(), 0);

    UsbDeviceHandle other(sim);
    ASSERT_EQ(other.open(list.at(1)), 0);
    EXPECT_EQ(other.serial(), "");
    // Opening null fails, yet it also closes the device this handle held: the open count drops to
    // zero while the object is still in scope.
    EXPECT_EQ(other.open(nullptr), KUsbErrorInvalidParam);
    EXPECT_EQ(sim->openHandles(), 0);
}

// The system's libusb: the layer starts, enumerates and stops (this machine
// has no USB bus, so the list is empty); a system where libusb cannot start
// reports fault 1 instead.
TEST(LibusbBackend, StartsEnumeratesAndStops) {
    auto backend = std::make_shared<UsbBackend>();
    testing::internal::CaptureStderr();
    // Kept in a variable instead of asserted, because a system where the library cannot start is a
    // valid result, checked in the branch below.
    const bool started = backend->start(true);
    const std::string err = testing::internal::GetCapturedStderr();
    if (!started) {
        EXPECT_EQ(backend->fault(), UsbLibusbInit);
        EXPECT_NE(err.find("libusb_init failed: "), std::string::npos);
        return;
    }
    UsbDeviceList list(backend->api(), backend->context());
    // Zero or more, so the test also passes on a machine that does have USB devices.
    EXPECT_GE(list.length(), 0);
    const UsbLibVersion v = backend->api().version();
    EXPECT_EQ(v.major, 1);
    backend->stop();
    EXPECT_FALSE(backend->running());
}

}  // namespace
}  // namespace Tavro
