#pragma once
// The USB stack's one log (process-wide level, once-messages), the user-facing
// fault texts and the formatting helpers for device ids and bytes.
//
// Threads: any thread. Each line is written with one stdio call and flushed,
// so lines from different threads never mix within a line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace Tavro {

// Progress of the accessory host, numbered alike in the engine and the tray.
enum UsbStage : int32_t {
    UsbDisabled = 0,
    UsbStarting = 1,
    UsbSearching = 2,
    UsbProbing = 3,
    UsbSwitching = 4,
    UsbWaitingReenum = 5,
    UsbOpening = 6,
    UsbReady = 7,
    UsbStreaming = 8,
    UsbFaulted = 9,
};

// What went wrong, numbered alike in the engine and the tray; the user text
// comes from usbFaultMessage().
enum UsbFault : int32_t {
    UsbNoFault = 0,
    UsbLibusbInit = 1,
    UsbDriverMissing = 2,
    UsbAccessDenied = 3,
    UsbBusy = 4,
    UsbNoAccessoryInterface = 5,
    UsbSwitchRefused = 6,
    UsbTransferError = 7,
    UsbForeignDriver = 8,
};

namespace UsbLog {

// Every line starts with this tag.
constexpr const char* KTag = "[usb] ";

// 0 faults only, 1 state changes (default), 2 debug lines, 3 and more also
// per-frame hex dumps. Set once by the option parser; read anywhere.
extern std::atomic<int32_t> GLevel;

inline bool enabled(int32_t level) {
    return GLevel.load(std::memory_order_relaxed) >= level;
}

// The line writer (not called emit: Qt reserves that word). Writes KTag,
// prefix, text and a line feed to the stream and flushes it.
// Callers test the level first for info and debug lines.
void writeLine(std::FILE* stream, const char* prefix, const std::string& text);

// "error: " on standard error, whatever the level.
void error(const std::string& text);
// "warning: " on standard output, whatever the level.
void warning(const std::string& text);
// No prefix, standard output, at level 1 or more.
void info(const std::string& text);
// "debug: ", standard output, at level 2 or more.
void debug(const std::string& text);

// Writes text as an info line without prefix, whatever the level, unless the
// key already holds exactly this text; stores the text under the key.
void once(const std::string& key, const std::string& text);
// Removes the key, so its text is written again by the next once().
void forget(const std::string& key);

}  // namespace UsbLog

// The user-facing text of a fault; "Unknown USB fault." for a value that is
// not one of the UsbFault names.
std::string usbFaultMessage(UsbFault fault);

// "0x" + vendor as four upper-case hex digits + ":0x" + product likewise.
std::string usbFormatIds(uint16_t vendorId, uint16_t productId);

// "<empty>" for null or no bytes; otherwise the first min(length, maxShown)
// bytes as upper-case hex pairs separated by spaces, followed by
// " ... (" + length + " bytes)" when length exceeds maxShown.
std::string usbHexDump(const void* bytes, size_t length, size_t maxShown = 32);

// Upper-case hex with leading zeros: four digits and two digits.
std::string hex16(uint16_t value);
std::string hex8(uint8_t value);

}  // namespace Tavro
