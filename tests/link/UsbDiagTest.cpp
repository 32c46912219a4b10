// The USB log (levels, streams, once-messages), the fault texts and the
// formatting helpers.

#include "engine/link/UsbDiag.h"

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

// Checks the USB fault texts, the hex formatting helpers and the log's filtering, streams and
// once-messages. Fault texts and log levels run from tables, one test per row; the rest are single
// tests. The log's level and its memory of once-messages are static and outlive a test, so the log
// fixture resets the level and tests forget the keys they used. Output is captured before the log
// calls and compared as whole text, which makes line order part of the check.
struct FaultCase {
    // A plain integer, so that the table can hold values outside the known faults.
    int32_t fault;
    const char* text;
};

// Faults 3 and 4 share one text on purpose of the table. From 9 upwards and below 0 the rows
// expect the unknown text, with the smallest integer as the extreme case.
const FaultCase KFaultCases[] = {
    {0, "No fault."},
    {1, "USB couldn't start. Reinstall Orvane Mirror."},
    {2, "The KX-3's USB connection isn't available yet. Reconnect the cable."},
    {3, "Another app is likely using your KX-3. Close it, then reconnect the cable."},
    {4, "Another app is likely using your KX-3. Close it, then reconnect the cable."},
    {5, "Unlock your KX-3, then reconnect the cable."},
    {6, "Make sure Velmo is installed on your KX-3, then reconnect the cable."},
    {7, "USB connection lost. Reconnect the cable."},
    {8, "Another USB driver is blocking your KX-3."},
    {9, "Unknown USB fault."},
    {-1, "Unknown USB fault."},
    {INT32_MIN, "Unknown USB fault."},
};

class UsbFaultText : public ::testing::TestWithParam<FaultCase> {};

TEST_P(UsbFaultText, IsTheUserFacingText) {
    EXPECT_EQ(GetParam().text, usbFaultMessage(static_cast<UsbFault>(GetParam().fault)));
}

INSTANTIATE_TEST_SUITE_P(Table, UsbFaultText, ::testing::ValuesIn(KFaultCases), [](const auto& info) {
    const int32_t f = info.param.fault;
    // Must come before the negation below, since negating INT32_MIN overflows. Test names cannot
    // hold a minus sign, so -1 becomes FaultMinus1 and 8 becomes Fault8.
    if (f == INT32_MIN) return std::string("FaultInt32Min");
    return f < 0 ? "FaultMinus" + std::to_string(-f) : "Fault" + std::to_string(f);
});

TEST(UsbFormat, IdsHexDigitsAndHexDump) {
    EXPECT_EQ("0x18D1:0x2D01", usbFormatIds(0x18d1, 0x2d01));
    EXPECT_EQ("0x0000:0x000A", usbFormatIds(0, 0xa));
    EXPECT_EQ("0xFFFF:0xFFFF", usbFormatIds(0xffff, 0xffff));
    EXPECT_EQ("00AB", hex16(0xab));
    EXPECT_EQ("F00D", hex16(0xf00d));
    EXPECT_EQ("0A", hex8(0x0a));
    EXPECT_EQ("FF", hex8(0xff));

    // Forty bytes pass the dump's default limit of 32. The first 32 run from E0 to FF; from index
    // 32 the value wraps to 00.
    std::vector<uint8_t> bytes(40);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(0xE0 + i);
    std::string pairs32;
    for (size_t i = 0; i < 32; ++i)
        pairs32 += (i ? " " : "") + hex8(bytes[i]);

    // A null pointer counts as empty even with a length of 5, so nothing is read through it.
    EXPECT_EQ("<empty>", usbHexDump(nullptr, 5));
    EXPECT_EQ("<empty>", usbHexDump(bytes.data(), 0));
    EXPECT_EQ("E0", usbHexDump(bytes.data(), 1));
    EXPECT_EQ(pairs32, usbHexDump(bytes.data(), 32));
    // One byte past the limit, the dump keeps the first 32 and adds the full count, 33, not the
    // number left out.
    EXPECT_EQ(pairs32 + " ... (33 bytes)", usbHexDump(bytes.data(), 33));
    EXPECT_EQ("E0 E1 ... (40 bytes)", usbHexDump(bytes.data(), 40, 2));
}

// Restores the level a test changed.
class UsbLogTest : public ::testing::Test {
protected:
    // Without this the next test would inherit the level; one left at 0 would hide info lines.
    void TearDown() override { UsbLog::GLevel = 1; }

    struct Output {
        std::string out;
        std::string err;
    };
    // The order of these calls fixes the line order the level table expects on stdout.
    static Output writeOneOfEach() {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        UsbLog::error("E");
        UsbLog::warning("W");
        UsbLog::info("state: ready");
        UsbLog::debug("D");
        UsbLog::once("fault:busy", "Another app");
        // The key's memory lasts across table rows, so without this the once-line would appear
        // only in the first row run in a process.
        UsbLog::forget("fault:busy");
        Output o;
        o.err = ::testing::internal::GetCapturedStderr();
        o.out = ::testing::internal::GetCapturedStdout();
        return o;
    }
};

// Levels 2 and 3 expect the same text: nothing more is admitted above 2.
struct LevelCase {
    int32_t level;
    const char* out;
};

// Errors, warnings and once-messages always; info from 1; debug from 2.
const LevelCase KLevelCases[] = {
    {0, "[usb] warning: W\n[usb] Another app\n"},
    {1, "[usb] warning: W\n[usb] state: ready\n[usb] Another app\n"},
    {2, "[usb] warning: W\n[usb] state: ready\n[usb] debug: D\n[usb] Another app\n"},
    {3, "[usb] warning: W\n[usb] state: ready\n[usb] debug: D\n[usb] Another app\n"},
};

// Joins the parameter interface to UsbLogTest, rather than using TestWithParam, so that it keeps
// the level reset and the helper.
class UsbLogLevel : public UsbLogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(UsbLogLevel, AdmitsLinesByKindAndStream) {
    UsbLog::GLevel = GetParam().level;
    const Output o = writeOneOfEach();
    // The error line is the same for every row, as no level filters it.
    EXPECT_EQ("[usb] error: E\n", o.err);
    EXPECT_EQ(GetParam().out, o.out);
}

INSTANTIATE_TEST_SUITE_P(Levels, UsbLogLevel, ::testing::ValuesIn(KLevelCases),
                         [](const auto& info) { return "Level" + std::to_string(info.param.level); });

TEST_F(UsbLogTest, OnceWritesOnlyWhenTheTextUnderItsKeyChanges) {
    // Level 0 shows that once-messages pass even where info is silent.
    UsbLog::GLevel = 0;
    ::testing::internal::CaptureStdout();
    UsbLog::once("fault:busy", "busy (0x18D1:0x2D01)");
    UsbLog::once("fault:busy", "busy (0x18D1:0x2D01)");           // same detail: silent
    // The text is remembered per key, so the same words under another key are written. Of the six
    // once calls, the first, third, fourth and last give the four expected lines.
    UsbLog::once("fault:access-denied", "busy (0x18D1:0x2D01)");  // other key
    UsbLog::once("fault:busy", "busy (0x18D1:0x2D00)");           // other detail
    UsbLog::once("fault:busy", "busy (0x18D1:0x2D00)");
    UsbLog::forget("fault:busy");
    UsbLog::once("fault:busy", "busy (0x18D1:0x2D00)");  // forgotten: again
    UsbLog::forget("fault:busy");
    UsbLog::forget("fault:access-denied");
    EXPECT_EQ(
        "[usb] busy (0x18D1:0x2D01)\n[usb] busy (0x18D1:0x2D01)\n[usb] busy (0x18D1:0x2D00)\n"
        "[usb] busy (0x18D1:0x2D00)\n",
        ::testing::internal::GetCapturedStdout());
}

TEST_F(UsbLogTest, OnceFromManyThreadsWritesOneLine) {
    ::testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            // Eight threads make 1600 calls for one line, so comparing the text and recording it
            // must be a single step under the log's own locking.
            for (int i = 0; i < 200; ++i)
                UsbLog::once("enumerate", "could not enumerate USB devices");
        });
    // All threads must finish before the key is forgotten, or a late call would write the line
    // again.
    for (auto& t : threads)
        t.join();
    UsbLog::forget("enumerate");
    EXPECT_EQ("[usb] could not enumerate USB devices\n", ::testing::internal::GetCapturedStdout());
}

}  // namespace
}  // namespace Tavro
