/*
 * Turns a display snapshot into one line of text and back. Formatting joins the header values and
 * one record per display with '|', and the values inside a record with ','. Reading splits in the
 * same two stages and converts leniently: a malformed number becomes 0 instead of failing the
 * line. Values are found by position alone, so the order in the formatter and in the reader must
 * change together.
 */
#include "shared/DebugEvent.h"

#include <charconv>
#include <cstdio>
#include <limits>
#include <vector>

namespace VyScreen {
namespace {

constexpr std::string_view KPrefix = "DEBUG_EVENT:";
constexpr size_t KRequiredValues = 14;

// Shortest general form, at most six significant digits, independent of
// the process's locale (2, 1.5, 59.94, 60).
void appendDouble(std::string& out, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

void appendBool(std::string& out, bool value) {
    out.push_back(value ? '1' : '0');
}

// Takes the text up to the next separator, or to the end, and keeps it when it is not empty:
// "a||b" gives "a" and "b". An empty piece therefore takes no position, and those after it move up
// by one. The pieces are views into text and must not outlive its characters.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Whole-text integer parses; anything else reads as 0.
template <typename T>
T readInt(std::string_view text) {
    T value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both tests are needed: from_chars stops at the first character that does not fit, so "12x"
    // would otherwise read as 12. A number out of range for T sets the error code and reads as 0.
    return result.ec == std::errc() && result.ptr == text.data() + text.size() ? value : T(0);
}

// Unsigned 32-bit; larger values (and negative or malformed ones) read as 0.
uint32_t readU32(std::string_view text) {
    const uint64_t wide = readInt<uint64_t>(text);
    return wide > std::numeric_limits<uint32_t>::max() ? 0 : uint32_t(wide);
}

double readDouble(std::string_view text) {
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // Unlike readInt, this accepts trailing text: "59.94x" reads as 59.94.
    return result.ec == std::errc() ? value : 0.0;
}

bool readBool(std::string_view text) {
    return text == "1";
}

}  // namespace

std::string formatDebugSnapshot(const Snapshot& snapshot) {
    std::string line;
    line.reserve(64 + snapshot.displays.size() * 160);
    line += KPrefix;
    line += snapshot.label;
    line += '|';
    line += std::to_string(uint64_t(snapshot.ms));
    line += '|';
    line += std::to_string(snapshot.displays.size());
    line += '|';
    line += std::to_string(snapshot.subject);
    for (const Display& d : snapshot.displays) {
        line += '|';
        line += std::to_string(d.id) + ',' + std::to_string(d.serial) + ',' + std::to_string(d.pixelW) + ',' +
                std::to_string(d.pixelH) + ',' + std::to_string(d.width) + ',' + std::to_string(d.height) +
                ',';
        appendDouble(line, d.scale);
        for (const bool flag : {d.builtin, d.main, d.active, d.hidpi, d.inMirrorSet}) {
            line += ',';
            appendBool(line, flag);
        }
        line += ',' + std::to_string(d.mirrorsDisplay) + ',' + d.label + ',' + std::to_string(d.vendor) +
                ',' + std::to_string(d.model) + ',';
        appendBool(line, d.online);
        line += ',';
        appendDouble(line, d.refreshHz);
        line += ',' + std::to_string(d.x) + ',' + std::to_string(d.y) + ',' + d.uuid;
    }
    return line;
}

void emitDebugSnapshot(const Snapshot& snapshot) {
    const std::string line = formatDebugSnapshot(snapshot) + '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool readDebugSnapshot(std::string_view line, Snapshot* out) {
    if (line.substr(0, KPrefix.size()) != KPrefix) return false;
    const std::vector<std::string_view> pieces = splitDroppingEmpty(line.substr(KPrefix.size()), '|');
    if (pieces.size() < 4) return false;
    Snapshot s;
    s.label = std::string(pieces[0]);
    s.ms = readInt<int64_t>(pieces[1]);
    const int count = readInt<int>(pieces[2]);
    s.subject = readU32(pieces[3]);
    // The count >= 1 test keeps a negative count from turning into a huge size_t. A record skipped
    // below still uses up one of the count: with count 2 and a first record that is too short,
    // only the second is read.
    for (size_t i = 4; count >= 1 && i < pieces.size() && i - 4 < size_t(count); ++i) {
        const std::vector<std::string_view> v = splitDroppingEmpty(pieces[i], ',');
        if (v.size() < KRequiredValues) continue;
        // Positions count from 1. One past the end gives empty text, which reads as 0, false or an
        // empty string: with 14 values, vendor becomes 0 and online false.
        const auto at = [&v](size_t n) { return n <= v.size() ? v[n - 1] : std::string_view(); };
        Display d;
        d.id = readU32(at(1));
        d.serial = readU32(at(2));
        d.pixelW = readInt<int32_t>(at(3));
        d.pixelH = readInt<int32_t>(at(4));
        d.width = readInt<int32_t>(at(5));
        d.height = readInt<int32_t>(at(6));
        d.scale = readDouble(at(7));
        d.builtin = readBool(at(8));
        d.main = readBool(at(9));
        d.active = readBool(at(10));
        d.hidpi = readBool(at(11));
        d.inMirrorSet = readBool(at(12));
        d.mirrorsDisplay = readU32(at(13));
        d.label = std::string(at(14));
        d.vendor = readU32(at(15));
        d.model = readU32(at(16));
        d.online = readBool(at(17));
        d.refreshHz = readDouble(at(18));
        d.x = readInt<int32_t>(at(19));
        d.y = readInt<int32_t>(at(20));
        d.uuid = std::string(at(21));
        s.displays.push_back(std::move(d));
    }
    *out = std::move(s);
    return true;
}

}  // namespace VyScreen
