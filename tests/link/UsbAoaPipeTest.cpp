// The accessory pipe over the simulated tablet: transfer sizes, the receive
// side that never idles, the send queue and its back-pressure, every failure
// path, stopping and quarantine.

#include "engine/link/UsbAoaPipe.h"
#include "tests/link/UsbLogLevel.h"
#include "tests/support/SimulatedTablet.h"

#include <atomic>
#include <future>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace Tavro {
namespace {

// The fixed seed makes a failing run repeatable: mt19937 gives the same sequence on each platform,
// and the low 8 bits of each value are used.
std::vector<uint8_t> randomBytes(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> out(size);
    for (auto& b : out)
        b = uint8_t(rng());
    return out;
}

// A started back end on a simulated bus with one tablet in accessory mode,
// and the pipe's callbacks counted.
class UsbAoaPipeTest : public ::testing::Test {
protected:
    // The back end has to be started first, because makePipe() lists devices through its context.
    void SetUp() override {
        sim->plugAccessory();
        ASSERT_TRUE(backend->start(true));
    }

    // Opens and claims the single device as the host would, then moves the handle into the pipe,
    // which from then on owns the claim. The checks in here are EXPECT and not ASSERT, since
    // ASSERT cannot be used in a function that returns a value.
    std::shared_ptr<UsbAoaPipe> makePipe(int packet = 512, UsbAoaPipe::Timing timing = {}) {
        UsbDeviceList list(*sim, backend->context());
        EXPECT_EQ(list.length(), 1);
        UsbDeviceHandle handle(sim);
        EXPECT_EQ(handle.open(list.at(0)), 0);
        EXPECT_EQ(handle.claim(0), 0);
        auto pipe = std::make_shared<UsbAoaPipe>(backend, std::move(handle), 0x81, 0x01, 0, packet);
        // The first number limits how long a write waits on a full queue, the second how long
        // stop() waits for cancelled transfers, both in milliseconds. Tests shorten one of them to
        // reach a timeout quickly.
        pipe->setTiming(timing);
        pipe->setReadyReadCb([this] { ++readyReads; });
        pipe->setDisconnectedCb([this] { ++disconnects; });
        pipe->setErrorCb([this](int code) {
            ++errors;
            errorCode = code;
        });
        // The hook is counted apart from the error callback, because an unplugged device must
        // reach the hook but not the error callback.
        pipe->setFailureHook([this](int code) {
            ++hooks;
            hookCode = code;
        });
        return pipe;
    }

    // Waits until the simulator holds n pending transfers again.
    bool pendingBack(int n) {
        // Transfers complete and are resubmitted away from the test's thread, so the count is
        // polled for up to 5000 ms instead of read once.
        return SimulatedTablet::waitFor([&] { return sim->pendingTransfers() == n; }, 5000);
    }

    // Must stay declared before the back end, whose initialiser uses it; members are initialised
    // in order of declaration.
    std::shared_ptr<SimulatedTablet> sim = std::make_shared<SimulatedTablet>();
    std::shared_ptr<UsbBackend> backend = std::make_shared<UsbBackend>(sim);
    // Atomic because the callbacks may run on another thread while the test polls these counters.
    std::atomic<int> readyReads{0}, disconnects{0}, errors{0}, hooks{0};
    std::atomic<int> errorCode{0}, hookCode{0};
};

struct SizeCase {
    const char* name;
    int packet;
    // In these cases 0 lets the pipe go on to switch raw I/O on, while an error or 1 leaves it
    // off.
    int rawSupports;  // answer of the support query
    int rawSet;       // result of switching it on
    // The largest transfer allowed with raw I/O; it has no effect when raw I/O is not switched on.
    int rawLimit;
    int expected;
    const char* debugLine;  // expected at level 2, or null
};

class UsbAoaPipeSize : public UsbAoaPipeTest, public ::testing::WithParamInterface<SizeCase> {};

// The size is settled in start(), so the raw I/O answers are set before. Whatever the size, eight
// receive transfers must be queued.
TEST_P(UsbAoaPipeSize, ReceiveTransferSize) {
    const SizeCase& c = GetParam();
    UsbLogLevel level(2);
    sim->setRawIo(c.rawSupports, c.rawSet, c.rawLimit);
    auto pipe = makePipe(c.packet);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(pipe->start());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(pipe->transferSize(), c.expected);
    if (c.debugLine) {
        EXPECT_NE(out.find(c.debugLine), std::string::npos) << out;
    }
    EXPECT_NE(out.find("[usb] pipe up: in=0x81 out=0x01 queued=8 size=" + std::to_string(c.expected) + "\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(sim->pendingTransfers(), 8);
}

// The size is the largest multiple of the packet size that fits in 65536 or, with raw I/O on, in
// the smaller of that and the limit. Packets of 1000 give 65 * 1000 = 65000; a limit of 16000 with
// packets of 512 gives 31 * 512 = 15872. A limit of 100 is below one packet, so one packet of 512
// is used. When raw I/O is refused, its limit of 16000 is ignored and the size stays 65536.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbAoaPipeSize,
    ::testing::Values(SizeCase{"Packet512", 512, KUsbErrorNotSupported, 0, 0, 65536, nullptr},
                      SizeCase{"Packet1000", 1000, KUsbErrorNotSupported, 0, 0, 65000, nullptr},
                      SizeCase{"PacketZeroIs512", 0, KUsbErrorNotSupported, 0, 0, 65536, nullptr},
                      SizeCase{"RawLimit16000", 512, 0, 0, 16000, 15872,
                               "[usb] debug: RAW_IO on endpoint 0x81, transfer size 15872\n"},
                      SizeCase{"RawLimitAboveSize", 512, 0, 0, 1 << 20, 65536,
                               "RAW_IO on endpoint 0x81, transfer size 65536"},
                      SizeCase{"RawLimitBelowPacket", 512, 0, 0, 100, 512, "transfer size 512"},
                      SizeCase{"RawRefused", 512, 0, KUsbErrorAccess, 16000, 65536,
                               "[usb] debug: RAW_IO refused: LIBUSB_ERROR_ACCESS\n"},
                      SizeCase{"RawQueryNonZero", 512, 1, 0, 16000, 65536, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A receive transfer that times out is normal on a quiet link: it is queued again without a log
// line, even at debug level. Bytes that arrived before the timeout must still be delivered, or the
// stream would have a hole.
TEST_F(UsbAoaPipeTest, ReceiveTimeoutsAreResubmittedSilentlyAndKeepTheirData) {
    UsbLogLevel level(2);
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    testing::internal::CaptureStdout();
    sim->advanceTime(2000);  // every receive transfer times out empty
    EXPECT_TRUE(pendingBack(8));
    EXPECT_TRUE(sim->completeNextIn(KUsbTransferTimedOut, {1, 2, 3}));
    // Exactly one ready report: the eight empty timeouts before it must not have raised any.
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return readyReads.load() == 1; }, 5000));
    EXPECT_TRUE(pendingBack(8));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    uint8_t buffer[8] = {};
    EXPECT_EQ(pipe->bytesAvailable(), 3);
    EXPECT_EQ(pipe->read(buffer, sizeof buffer), 3);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 3), (std::vector<uint8_t>{1, 2, 3}));
    // An empty buffer reads as 0 and not as an error, and a null target is also answered with 0.
    EXPECT_EQ(pipe->read(buffer, sizeof buffer), 0);
    EXPECT_EQ(pipe->read(nullptr, 5), 0);
    EXPECT_TRUE(pipe->isConnected());
}

class UsbAoaPipeReceiveStatus : public UsbAoaPipeTest, public ::testing::WithParamInterface<int> {};

// These statuses cost one transfer but not the connection: the transfer is logged and queued
// again, and the failure hook stays quiet. The output is compared as a whole, so one completion
// may log just one line.
TEST_P(UsbAoaPipeReceiveStatus, IsLoggedAndResubmitted) {
    UsbLogLevel level(2);
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(sim->completeNextIn(GetParam()));
    EXPECT_TRUE(pendingBack(8));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[usb] debug: receive transfer status " + std::to_string(GetParam()) + "\n");
    EXPECT_TRUE(pipe->isConnected());
    EXPECT_EQ(hooks.load(), 0);
}

// The send side is stricter: there a stall ends the pipe, as the send fault table below expects.
INSTANTIATE_TEST_SUITE_P(Statuses, UsbAoaPipeReceiveStatus,
                         ::testing::Values(int(KUsbTransferError), int(KUsbTransferStall),
                                           int(KUsbTransferOverflow)));

// Sends about 3 MiB each way in pieces of random length and compares the whole streams, so lost,
// doubled or swapped pieces show up.
TEST_F(UsbAoaPipeTest, CarriesRandomBytesBothWaysInOrder) {
    auto pipe = makePipe();
    std::vector<uint8_t> atTablet;
    // The sink may add bytes while the test polls the size, so both take this lock. The host's
    // buffer needs none, as it is read only after stop().
    std::mutex atTabletMutex;
    sim->setHostDataSink([&](const uint8_t* d, size_t n) {
        std::lock_guard<std::mutex> lock(atTabletMutex);
        atTablet.insert(atTablet.end(), d, d + n);
    });
    std::vector<uint8_t> atHost;
    pipe->setReadyReadCb([&] {
        uint8_t buffer[40000];
        int64_t n;
        // Reads until nothing is left. The buffer of 40000 bytes is smaller than a full transfer
        // of 65536, so one ready report can need several reads.
        while ((n = pipe->read(buffer, sizeof buffer)) > 0)
            atHost.insert(atHost.end(), buffer, buffer + n);
    });
    ASSERT_TRUE(pipe->start());

    const std::vector<uint8_t> down = randomBytes(3 << 20, 1);
    // The extra 17 bytes make the length no multiple of the 512-byte packet, so the stream ends in
    // a short packet.
    const std::vector<uint8_t> up = randomBytes((3 << 20) + 17, 2);
    std::mt19937 rng(3);
    for (size_t at = 0; at < down.size();) {
        // Lengths run from 1 to 200000, so some writes are far below one 65536-byte transfer and
        // others span several; the minimum cuts the last piece to what is left.
        const size_t n = std::min(down.size() - at, size_t(1 + rng() % 200000));
        ASSERT_EQ(pipe->write(down.data() + at, int64_t(n)), int64_t(n));
        at += n;
    }
    for (size_t at = 0; at < up.size();) {
        const size_t n = std::min(up.size() - at, size_t(1 + rng() % 100000));
        sim->appSend(up.data() + at, n);
        at += n;
    }
    EXPECT_TRUE(pipe->waitForBytesWritten(5000));
    // Arrival at the tablet is checked by itself, by the bytes that reached the sink.
    EXPECT_TRUE(SimulatedTablet::waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(atTabletMutex);
            return atTablet.size() == down.size();
        },
        5000));
    // An empty backlog alone is not enough: the last filled transfer may still be in the pipe's
    // hands. Once eight are pending again, it has been handled and resubmitted.
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return sim->appBacklog() == 0 && pendingBack(8); }, 5000));
    pipe->stop();  // no callback runs after stop returns
    EXPECT_TRUE(atTablet == down);
    EXPECT_TRUE(atHost == up);
}

// With sends held back, one write of 5 MiB is taken whole, but the next finds the queue full,
// waits its 300 ms and returns -1. Dropping a write is not a failure of the pipe, which stays
// connected.
TEST_F(UsbAoaPipeTest, FullQueueMakesWritersWaitThenDrops) {
    UsbLogLevel level(2);
    sim->holdOut(true);
    auto pipe = makePipe(512, UsbAoaPipe::Timing{300, 2000});
    ASSERT_TRUE(pipe->start());
    // 5 MiB is 5242880 bytes. Eight chunks of 65536, together 524288, are in flight, which leaves
    // the 4718592 bytes named in the log line below.
    const std::vector<uint8_t> big(5 << 20, 0x5A);
    EXPECT_EQ(pipe->write(big.data(), int64_t(big.size())), int64_t(big.size()));
    // Eight chunks went to the device; the rest waits in the queue.
    EXPECT_EQ(pipe->bytesToWrite(), int64_t(big.size()) - 8 * 65536);
    EXPECT_FALSE(pipe->waitForBytesWritten(10));

    testing::internal::CaptureStdout();
    const uint8_t more[4] = {1, 2, 3, 4};
    EXPECT_EQ(pipe->write(more, 4), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] debug: send queue full (4718592 bytes), waiting\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[usb] warning: USB send queue stayed full; dropping write\n"), std::string::npos)
        << out;
    EXPECT_TRUE(pipe->isConnected());
}

// The counterpart of the test above: a writer blocked on the full queue must be woken when it
// drains, and its bytes must follow the others.
TEST_F(UsbAoaPipeTest, WaitingWriterGoesOnOnceTheQueueDrains) {
    sim->holdOut(true);
    std::atomic<size_t> received{0};
    sim->setHostDataSink([&](const uint8_t*, size_t n) { received += n; });
    // The writer may wait 20 s but the test allows it only 10, so the write cannot pass by running
    // into its own timeout.
    auto pipe = makePipe(512, UsbAoaPipe::Timing{20000, 2000});
    ASSERT_TRUE(pipe->start());
    const std::vector<uint8_t> big(5 << 20, 0x11);
    ASSERT_EQ(pipe->write(big.data(), int64_t(big.size())), int64_t(big.size()));
    // On its own thread, because the write can block until the test releases the held transfers.
    auto writer = std::async(std::launch::async, [&] {
        const uint8_t more[4] = {1, 2, 3, 4};
        return pipe->write(more, 4);
    });
    sim->holdOut(false);  // the held chunks complete; the pump drains the rest
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(writer.get(), 4);
    EXPECT_TRUE(pipe->waitForBytesWritten(5000));
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return received.load() == big.size() + 4; }, 5000));
}

// Unplugging ends eight receive transfers at about the same time, yet the loss must be reported
// once. A device that went away counts as a disconnect and not as an error, so the error callback
// stays silent while the hook gets the code.
TEST_F(UsbAoaPipeTest, UnplugFailsOnceWithoutErrorCallback) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    testing::internal::CaptureStdout();
    sim->unplug(0);
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return hooks.load() == 1; }, 5000));
    // Nothing may be resubmitted after the failure, so the pending count must fall to zero.
    EXPECT_TRUE(pendingBack(0));
    const std::string out = testing::internal::GetCapturedStdout();
    // Equal first and last positions rule out a second copy of the line; the next check rules out
    // that there is none.
    EXPECT_EQ(out.find("[usb] device went away\n"), out.rfind("[usb] device went away\n"));
    EXPECT_NE(out.find("[usb] device went away\n"), std::string::npos) << out;
    EXPECT_EQ(disconnects.load(), 1);
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(hookCode.load(), KUsbErrorNoDevice);
    EXPECT_TRUE(pipe->failed());
    EXPECT_FALSE(pipe->isConnected());

    const uint8_t byte = 7;
    EXPECT_EQ(pipe->write(&byte, 1), -1);
    EXPECT_TRUE(pipe->waitForBytesWritten(60000));  // at once: not connected
    // An empty write has nothing to lose and returns 0 even on a failed pipe, where one byte gives
    // -1.
    EXPECT_EQ(pipe->write(&byte, 0), 0);
    EXPECT_FALSE(pipe->start());  // a failed pipe is not restarted
}

struct SendFault {
    const char* name;
    // Applied after the pipe has started and before the write, so that the start itself is not
    // disturbed.
    std::function<void(SimulatedTablet&)> inject;
    std::function<void(SimulatedTablet&)> trigger;  // after the write, or null
    // The code expected at the failure hook and, unless the device is gone, at the error callback
    // too.
    int code;
    const char* line;
};

class UsbAoaPipeSendFault : public UsbAoaPipeTest, public ::testing::WithParamInterface<SendFault> {};

// Unlike on the receive side, a single send fault ends the pipe, since bytes already accepted from
// the writer would be missing from the stream. The test checks the log line, the code, one
// disconnect, and that later writes are refused.
TEST_P(UsbAoaPipeSendFault, FailsThePipeWithTheCode) {
    const SendFault& c = GetParam();
    UsbLogLevel level(2);
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    c.inject(*sim);
    testing::internal::CaptureStdout();
    const std::vector<uint8_t> bytes(100, 9);
    pipe->write(bytes.data(), 100);
    // An entry of nullptr becomes an empty std::function, which must not be called.
    if (c.trigger) c.trigger(*sim);
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return hooks.load() == 1; }, 5000));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(c.line), std::string::npos) << out;
    EXPECT_EQ(hookCode.load(), c.code);
    EXPECT_EQ(disconnects.load(), 1);
    // Without a device only the disconnect is reported; other codes also reach the error callback
    // and a warning.
    if (c.code == KUsbErrorNoDevice) {
        EXPECT_EQ(errors.load(), 0);
    } else {
        EXPECT_EQ(errors.load(), 1);
        EXPECT_EQ(errorCode.load(), c.code);
        EXPECT_NE(out.find(std::string("[usb] warning: pipe failed: ") + usbErrorName(c.code) + "\n"),
                  std::string::npos)
            << out;
    }
    EXPECT_EQ(pipe->write(bytes.data(), 100), -1);
    // A pipe that failed on its own must still be stopped, and stopping has to give the device
    // back just as for a healthy one.
    pipe->stop();
    EXPECT_EQ(sim->openHandles(), 0);
}

// A short write counts as an I/O error even with 99 of 100 bytes sent. A stall is also turned into
// the I/O error, while a timeout and a refused submit keep codes of their own. In the timeout case
// the send is held first and the simulator's clock then moved on by 5000 ms to expire it.
INSTANTIATE_TEST_SUITE_P(
    Faults, UsbAoaPipeSendFault,
    ::testing::Values(SendFault{"ShortWrite", [](SimulatedTablet& s) { s.shortNextOut(); }, nullptr,
                                KUsbErrorIo, "[usb] warning: short USB write: 99 of 100\n"},
                      SendFault{"TimedOut", [](SimulatedTablet& s) { s.holdOut(true); },
                                [](SimulatedTablet& s) { s.advanceTime(5000); }, KUsbErrorTimeout,
                                "[usb] debug: send transfer status 2\n"},
                      SendFault{"Stall", [](SimulatedTablet& s) { s.failNextOut(KUsbTransferStall); },
                                nullptr, KUsbErrorIo, "[usb] debug: send transfer status 4\n"},
                      SendFault{"NoDevice", [](SimulatedTablet& s) { s.failNextOut(KUsbTransferNoDevice); },
                                nullptr, KUsbErrorNoDevice, "[usb] device went away\n"},
                      SendFault{"SubmitRefused",
                                [](SimulatedTablet& s) { s.setSubmitError(false, KUsbErrorBusy); }, nullptr,
                                KUsbErrorBusy, "[usb] debug: send submit failed: LIBUSB_ERROR_BUSY\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Losing some of the eight receive transfers only narrows the pipe. After seven refused resubmits
// one is left and the pipe goes on; when the eighth is refused too, no data could arrive any more,
// so the pipe fails.
TEST_F(UsbAoaPipeTest, ReceiveResubmitFailureFailsOnlyWhenNothingIsLeft) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    // The first argument picks the direction: true refuses receive submits, while the send fault
    // table passes false for sends. It is set after start(), so the first eight submits succeed.
    sim->setSubmitError(true, KUsbErrorIo);
    for (int i = 0; i < 7; ++i)
        ASSERT_TRUE(sim->completeNextIn(KUsbTransferStall));
    EXPECT_TRUE(pendingBack(1));
    EXPECT_TRUE(pipe->isConnected());
    EXPECT_EQ(hooks.load(), 0);
    ASSERT_TRUE(sim->completeNextIn(KUsbTransferStall));
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return hooks.load() == 1; }, 5000));
    EXPECT_EQ(hookCode.load(), KUsbErrorIo);
    EXPECT_FALSE(pipe->isConnected());
}

// start() must return false when not one receive transfer can be queued, and when the pipe was
// given a handle that was not opened.
TEST_F(UsbAoaPipeTest, StartFailures) {
    sim->setSubmitError(true, KUsbErrorIo);
    auto pipe = makePipe();
    UsbLogLevel level(2);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(pipe->start());
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[usb] debug: receive submit failed: LIBUSB_ERROR_IO\n"), std::string::npos);
    EXPECT_EQ(err, "[usb] error: no USB reads could be started\n");
    EXPECT_FALSE(pipe->isConnected());

    UsbAoaPipe noHandle(backend, UsbDeviceHandle(sim), 0x81, 0x01, -1, 512);
    EXPECT_FALSE(noHandle.start());
}

// When stop() returns, the claim, the handle and the transfers must be gone, so that the same
// device can be opened again right away. A second start() on a running pipe returns true and a
// second stop() changes nothing.
TEST_F(UsbAoaPipeTest, StopReleasesTheDeviceBeforeReturningAndOnlyOnce) {
    auto pipe = makePipe();
    ASSERT_TRUE(pipe->start());
    EXPECT_TRUE(pipe->start());  // already running
    EXPECT_EQ(sim->claimedInterfaces(), 1);
    pipe->stop();
    EXPECT_TRUE(pipe->finished());
    EXPECT_EQ(sim->claimedInterfaces(), 0);
    EXPECT_EQ(sim->openHandles(), 0);
    EXPECT_EQ(sim->pendingTransfers(), 0);
    pipe->stop();
    EXPECT_EQ(hooks.load(), 0);  // stopping is not a failure
    EXPECT_EQ(disconnects.load(), 0);
    const uint8_t byte = 1;
    EXPECT_EQ(pipe->write(&byte, 1), -1);
}

// If cancelled transfers do not come back in time, here within 50 ms, stop() returns anyway. The
// pipe then keeps itself and the device handle, because libusb may still write into the transfers'
// buffers, and closing a device with transfers pending is not allowed.
TEST_F(UsbAoaPipeTest, StuckCancellationsAreQuarantined) {
    auto pipe = makePipe(512, UsbAoaPipe::Timing{5000, 50});
    ASSERT_TRUE(pipe->start());
    // Cancelling is accepted from here on but the transfers do not complete until releaseCancels()
    // is called below.
    sim->setCancelsComplete(false);
    testing::internal::CaptureStdout();
    pipe->stop();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[usb] warning: USB transfers did not finish cancelling; quarantining 8 of them\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(pipe->quarantined());
    EXPECT_EQ(sim->openHandles(), 1);  // the device stays held while transfers are out

    // Watches the pipe without owning it, to see both that it outlives the test's own pointer and
    // that it is freed in the end.
    std::weak_ptr<UsbAoaPipe> weak = pipe;
    pipe.reset();  // the quarantine keeps it alive
    EXPECT_FALSE(weak.expired());
    sim->releaseCancels();
    // The last transfer coming back ends the quarantine; the pipe is destroyed, and its handle and
    // claim go with it.
    EXPECT_TRUE(SimulatedTablet::waitFor([&] { return weak.expired(); }, 5000));
    EXPECT_EQ(sim->openHandles(), 0);
    EXPECT_EQ(sim->claimedInterfaces(), 0);
}

}  // namespace
}  // namespace Tavro
