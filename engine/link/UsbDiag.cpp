/*
 * Formats and writes the USB stack's log lines and supplies fault texts and hex strings. Errors,
 * warnings and once-messages go straight to writeLine(), while info and debug lines first pass the
 * GLevel test. The once-messages share one map behind GOnceMutex, and the hex helpers all build on
 * appendHex().
 */
#include "engine/link/UsbDiag.h"

#include <map>
#include <mutex>

namespace Tavro {

namespace UsbLog {

std::atomic<int32_t> GLevel{1};

}  // namespace UsbLog

namespace {

constexpr char KHexDigits[] = "0123456789ABCDEF";

// Key -> last text written under it. Guarded by GOnceMutex. Created on first
// use and never destroyed, so a once-message written while the process exits
// still finds it.
std::mutex GOnceMutex;

// Callers hold GOnceMutex for as long as they use the returned reference.
std::map<std::string, std::string>& GOnceSeen() {
    static auto* seen = new std::map<std::string, std::string>();
    return *seen;
}

// Takes four bits at a time from the highest requested digit down: 0x1A with 4 digits uses shifts
// 12, 8, 4, 0 and gives "001A". Bits above the requested digits are dropped.
void appendHex(std::string& out, uint32_t value, int digits) {
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out.push_back(KHexDigits[(value >> shift) & 0xF]);
}

}  // namespace

namespace UsbLog {

void writeLine(std::FILE* stream, const char* prefix, const std::string& text) {
    // A null prefix prints as nothing. The text goes through %s as an argument, so percent signs
    // in it are harmless, but output ends at an embedded zero byte.
    std::fprintf(stream, "%s%s%s\n", KTag, prefix ? prefix : "", text.c_str());
    std::fflush(stream);
}

void error(const std::string& text) {
    writeLine(stderr, "error: ", text);
}

void warning(const std::string& text) {
    writeLine(stdout, "warning: ", text);
}

void info(const std::string& text) {
    if (enabled(1)) writeLine(stdout, "", text);
}

void debug(const std::string& text) {
    if (enabled(2)) writeLine(stdout, "debug: ", text);
}

void once(const std::string& key, const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(GOnceMutex);
        auto& seen = GOnceSeen();
        auto it = seen.find(key);
        // Only the last text per key is kept, so A, A, B, A under one key writes A, B, A.
        if (it != seen.end() && it->second == text) return;
        // Stored under the same lock as the lookup, so two threads bringing the same new text
        // write it once. The lock is released before the slower stream write.
        seen[key] = text;
    }
    writeLine(stdout, "", text);
}

void forget(const std::string& key) {
    std::lock_guard<std::mutex> lock(GOnceMutex);
    GOnceSeen().erase(key);
}

}  // namespace UsbLog

std::string usbFaultMessage(UsbFault fault) {
    // Switching on the integer lets a number outside the enum, for example 42, reach the default
    // text.
    switch (static_cast<int32_t>(fault)) {
        case UsbNoFault:
            return "No fault.";
        case UsbLibusbInit:
            return "USB couldn't start. Reinstall Orvane Mirror.";
        case UsbDriverMissing:
            return "The KX-3's USB connection isn't available yet. Reconnect the cable.";
        case UsbAccessDenied:
        // Shares its text with UsbAccessDenied, since the user's remedy is the same.
        case UsbBusy:
            return "Another app is likely using your KX-3. Close it, then reconnect the cable.";
        case UsbNoAccessoryInterface:
            return "Unlock your KX-3, then reconnect the cable.";
        case UsbSwitchRefused:
            return "Make sure Velmo is installed on your KX-3, then reconnect the cable.";
        case UsbTransferError:
            return "USB connection lost. Reconnect the cable.";
        case UsbForeignDriver:
            return "Another USB driver is blocking your KX-3.";
        default:
            return "Unknown USB fault.";
    }
}

std::string usbFormatIds(uint16_t vendorId, uint16_t productId) {
    std::string out = "0x";
    appendHex(out, vendorId, 4);
    out += ":0x";
    appendHex(out, productId, 4);
    return out;
}

std::string usbHexDump(const void* bytes, size_t length, size_t maxShown) {
    if (!bytes || length == 0) return "<empty>";
    const auto* p = static_cast<const uint8_t*>(bytes);
    // With length 40 and maxShown 32, 32 pairs are printed, followed by " ... (40 bytes)"; the
    // suffix gives the full length, not the number left out.
    const size_t shown = length < maxShown ? length : maxShown;
    std::string out;
    // Three characters per byte cover the two digits and a space; the extra 32 leave room for the
    // suffix.
    out.reserve(shown * 3 + 32);
    for (size_t i = 0; i < shown; ++i) {
        if (i) out.push_back(' ');
        appendHex(out, p[i], 2);
    }
    if (length > maxShown) out += " ... (" + std::to_string(length) + " bytes)";
    return out;
}

std::string hex16(uint16_t value) {
    std::string out;
    appendHex(out, value, 4);
    return out;
}

std::string hex8(uint8_t value) {
    std::string out;
    appendHex(out, value, 2);
    return out;
}

}  // namespace Tavro
