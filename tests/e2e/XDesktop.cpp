/*
 * Gathers what an X screen, a viewer window or a cursor really looks like and compares it with
 * what a client shows. Screens and client images both become a Picture of 0xAARRGGBB words, which
 * pictureDifference checks pixel by pixel under the chosen Fidelity. Cursor dumps in two text
 * forms become CursorShape values for richCursorDifference. The difference functions return an
 * empty string for a match and otherwise describe the first mismatch. Tools run with DISPLAY
 * switched for the length of the call, which is state the whole process shares.
 */
#include "tests/e2e/XDesktop.h"

#include "tests/e2e/PeerImages.h"
#include "tests/platform/capture/XTestTools.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace Tavro::E2e {

namespace {

// Sets DISPLAY to a named display for the life of the object and puts the
// previous value back after; an empty name leaves DISPLAY alone.
class DisplayScope {
public:
    explicit DisplayScope(const std::string& display) {
        if (display.empty()) return;
        const char* old = std::getenv("DISPLAY");
        mHad = old != nullptr;
        // Copied, since the setenv below may invalidate the pointer getenv returned.
        if (old) mOld = old;
        ::setenv("DISPLAY", display.c_str(), 1);
        mSet = true;
    }
    // A DISPLAY that was unset before is removed again rather than left as an empty string.
    ~DisplayScope() {
        if (!mSet) return;
        if (mHad)
            ::setenv("DISPLAY", mOld.c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    DisplayScope(const DisplayScope&) = delete;
    DisplayScope& operator=(const DisplayScope&) = delete;

private:
    bool mSet = false;
    bool mHad = false;
    std::string mOld;
};

std::string hex6(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%06X", v & 0xFFFFFFu);
    return text;
}

// Largest value of each channel, two to the power of its bits less one, in the order red, green,
// blue: 5, 6 and 5 bits give 31, 63, 31.
constexpr int32_t KMaxima565[3] = {31, 63, 31};
constexpr int32_t KMaxima332[3] = {7, 7, 3};
constexpr int32_t KMaxima222[3] = {3, 3, 3};
constexpr int32_t KMaxima111[3] = {1, 1, 1};

// Whether a client channel is the source channel reduced to max by one of
// the two rules a server may use, as vnc_probe scales it back.
bool reducedMatch(uint8_t source, uint8_t got, int32_t max) {
    return got == reducedChannel(source, max, Reduction::Rounded) ||
           got == reducedChannel(source, max, Reduction::TopBits);
}

// The same for TigerVNC's viewer, which scales a channel back by truncating
// (value x 255 / max): a 3-bit 2 is drawn as 72, where vnc_probe writes 73.
bool viewerReducedMatch(uint8_t source, uint8_t got, int32_t max) {
    // Counts the bits max fills: 7 gives 3, as 1, 2 and 4 fit and 8 does not.
    int32_t bits = 0;
    while ((1 << bits) <= max)
        ++bits;
    // The two rules can disagree, so either result is accepted. Source 60 with max 7 rounds to 2,
    // drawn as 72, while its top three bits give 1, drawn as 36.
    const int32_t rounded = (source * max + 127) / 255;
    const int32_t top = source >> (8 - bits);
    return got == rounded * 255 / max || got == top * 255 / max;
}

bool pixelMatches(uint32_t truth, uint32_t got, Fidelity fidelity) {
    if (fidelity == Fidelity::Exact) return (truth & 0xFFFFFFu) == (got & 0xFFFFFFu);
    // Rgb565 pictures are judged by vnc_probe's scaling, the smaller formats by the viewer's.
    const auto match = fidelity == Fidelity::Rgb565 ? &reducedMatch : &viewerReducedMatch;
    // Red, green and blue maxima of the reduced formats.
    const int32_t(&maxima)[3] = fidelity == Fidelity::Rgb565   ? KMaxima565
                                : fidelity == Fidelity::Rgb332 ? KMaxima332
                                : fidelity == Fidelity::Rgb222 ? KMaxima222
                                                               : KMaxima111;
    for (int c = 0; c < 3; ++c) {
        // Shifts 16, 8 and 0 bring red, green and blue to the low byte; the uint8_t casts drop the
        // rest, alpha included.
        const int shift = 16 - 8 * c;
        if (!match(uint8_t(truth >> shift), uint8_t(got >> shift), maxima[c])) return false;
    }
    return true;
}

// Splits hex text into words of bytesPerWord bytes, dropping an incomplete word at the end.
// "01020304" as one 4-byte word is 0x04030201 in little-endian order and 0x01020304 otherwise.
std::vector<uint32_t> hexWords(const std::string& hex, size_t bytesPerWord, bool littleEndian) {
    std::vector<uint32_t> words;
    const size_t digits = bytesPerWord * 2;
    for (size_t i = 0; i + digits <= hex.size(); i += digits) {
        uint32_t v = 0;
        for (size_t b = 0; b < bytesPerWord; ++b) {
            const uint32_t byte = uint32_t(std::stoul(hex.substr(i + 2 * b, 2), nullptr, 16));
            v |= littleEndian ? byte << (8 * b) : byte << (8 * (bytesPerWord - 1 - b));
        }
        words.push_back(v);
    }
    return words;
}

// The value of key=VALUE in a line of words.
std::string field(const std::string& line, const std::string& key) {
    // The leading space keeps a key from matching the tail of a longer one, such as "hot" inside
    // "xhot=". A key that opens the line is therefore not found.
    const size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return {};
    const size_t start = at + key.size() + 2;
    const size_t end = line.find(' ', start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

// Image pixels hold blue, green, red in their first three bytes; alpha is set to opaque whatever
// the fourth holds.
Picture pictureOf(const Image& image) {
    Picture out;
    out.width = image.size.width;
    out.height = image.size.height;
    out.argb.resize(size_t(out.width) * size_t(out.height));
    for (int32_t y = 0; y < out.height; ++y) {
        for (int32_t x = 0; x < out.width; ++x) {
            const uint8_t* p = image.pixel(x, y);
            out.argb[size_t(y) * size_t(out.width) + size_t(x)] =
                0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    }
    return out;
}

// The picture's size is written on success alone, and error may be null.
bool xwdPicture(const std::string& display, Picture* out, std::string* error) {
    DisplayScope scope(display);
    int w = 0, h = 0;
    if (!tavro_test::xwdRoot(&out->argb, &w, &h)) {
        if (error) *error = "xwd -root failed on " + (display.empty() ? std::string("$DISPLAY") : display);
        return false;
    }
    out->width = w;
    out->height = h;
    return true;
}

// A picture smaller than the screen is allowed and is compared with the screen's top left corner;
// an empty or larger one is reported by its size.
std::string pictureDifference(const Picture& truth, const Picture& got, Fidelity fidelity) {
    if (got.width < 1 || got.height < 1 || got.width > truth.width || got.height > truth.height) {
        return "picture is " + std::to_string(got.width) + "x" + std::to_string(got.height) +
               ", the screen " + std::to_string(truth.width) + "x" + std::to_string(truth.height);
    }
    int64_t bad = 0;
    std::string first;
    for (int32_t y = 0; y < got.height; ++y) {
        for (int32_t x = 0; x < got.width; ++x) {
            if (pixelMatches(truth.at(x, y), got.at(x, y), fidelity)) continue;
            if (bad++ == 0) {
                first = "first at " + std::to_string(x) + "," + std::to_string(y) + ": screen " +
                        hex6(truth.at(x, y)) + ", client " + hex6(got.at(x, y));
            }
        }
    }
    return bad == 0 ? std::string() : std::to_string(bad) + " pixels differ, " + first;
}

// Scans /proc for processes whose parent is the one given. Linux cuts the name in stat to 15
// characters, so comm has to be given in that short form.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm) {
    std::vector<pid_t> found;
    DIR* proc = ::opendir("/proc");
    if (!proc) return found;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = pid_t(std::atoi(entry->d_name));
        // Entries that are not process numbers turn into 0 here.
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // "PID (COMM) STATE PPID ...": the name may hold spaces, the last ')' ends it.
        const size_t open = stat.find('('), close = stat.rfind(')');
        // A process that ended since the directory was read leaves an empty line, and is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && stat.substr(open + 1, close - open - 1) == comm) found.push_back(pid);
    }
    ::closedir(proc);
    return found;
}

// A name with a slash is checked as it stands; another is looked up along PATH, where the first
// executable match wins and empty entries are passed over. An empty result means not found.
std::string toolPath(const std::string& name) {
    if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// The child inherits the environment, so it sees the DISPLAY set here; the old value returns once
// the tool has finished.
int runOn(const std::string& display, const std::vector<std::string>& args, std::string* out, int timeoutMs) {
    DisplayScope scope(display);
    return tavro_test::runTool(args, out, timeoutMs);
}

// Cuts the viewer's window out of a picture of the whole screen. The caller gives the size, and
// xdotool supplies the position of the first visible window it lists. False covers a window that
// has not appeared yet, so a caller can try again.
bool viewerWindowPicture(const std::string& display, int32_t width, int32_t height, Picture* out,
                         std::string* error) {
    std::string id, geometry;
    if (runOn(display, {"xdotool", "search", "--onlyvisible", "--name", "TigerVNC"}, &id) != 0 ||
        runOn(display, {"xdotool", "getwindowgeometry", "--shell", id.substr(0, id.find('\n'))}, &geometry) !=
            0) {
        *error = "no viewer window yet";
        return false;
    }
    // These stay at -1 when the output lacks a coordinate, which the bounds check below then
    // refuses.
    int x = -1, y = -1;
    std::istringstream lines(geometry);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("X=", 0) == 0) x = std::atoi(line.c_str() + 2);
        if (line.rfind("Y=", 0) == 0) y = std::atoi(line.c_str() + 2);
    }
    Picture screen;
    if (!xwdPicture(display, &screen, error)) return false;
    // The whole rectangle must lie on the screen, or the copy below would read outside the
    // picture.
    if (x < 0 || y < 0 || x + width > screen.width || y + height > screen.height) {
        *error = "the viewer window is at " + std::to_string(x) + "," + std::to_string(y);
        return false;
    }
    out->width = width;
    out->height = height;
    out->argb.resize(size_t(width) * size_t(height));
    for (int32_t row = 0; row < height; ++row)
        for (int32_t col = 0; col < width; ++col)
            out->argb[size_t(row) * size_t(width) + size_t(col)] = screen.at(x + col, y + row);
    return true;
}

// Reads a "cursor WIDTH HEIGHT HOTX HOTY" line and an "argb " line of hex words, highest byte
// first, in either order. The shape counts only if the word count equals width times height and is
// not zero; after a failure out may be partly filled.
bool parseXCursor(const std::string& text, CursorShape* out) {
    std::istringstream in(text);
    std::string line;
    bool sized = false;
    while (std::getline(in, line)) {
        if (std::sscanf(line.c_str(), "cursor %d %d %d %d", &out->width, &out->height, &out->hotX,
                        &out->hotY) == 4)
            sized = true;
        if (line.rfind("argb ", 0) == 0) out->argb = hexWords(line.substr(5), 4, false);
    }
    return sized && out->argb.size() == size_t(out->width) * size_t(out->height) && !out->argb.empty();
}

// Uses the first line for cursor 0 and ignores the others. Pixels are 4 bytes each, lowest byte
// first, and the mask has one byte per pixel.
bool parseProbeCursor(const std::string& text, CursorShape* out) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("cursor 0 ", 0) != 0) continue;
        out->width = std::atoi(field(line, "width").c_str());
        out->height = std::atoi(field(line, "height").c_str());
        out->hotX = std::atoi(field(line, "xhot").c_str());
        out->hotY = std::atoi(field(line, "yhot").c_str());
        if (field(line, "bpp") != "4") return false;
        const std::vector<uint32_t> pixels = hexWords(field(line, "pixels"), 4, true);
        const std::vector<uint32_t> mask = hexWords(field(line, "mask"), 1, true);
        const size_t count = size_t(out->width) * size_t(out->height);
        if (count == 0 || pixels.size() != count || mask.size() != count) return false;
        out->argb.resize(count);
        // The mask becomes alpha: pixel bytes FF800000 read as 0x000080FF, and a nonzero mask byte
        // makes that 0xFF0080FF.
        for (size_t i = 0; i < count; ++i)
            out->argb[i] = (mask[i] ? 0xFF000000u : 0u) | (pixels[i] & 0xFFFFFFu);
        return true;
    }
    return false;
}

// Sizes are compared first because the loop indexes both shapes by the same count, relying on each
// argb holding width times height words as the two parsers ensure.
std::string richCursorDifference(const CursorShape& x, const CursorShape& client) {
    if (x.width != client.width || x.height != client.height || x.hotX != client.hotX ||
        x.hotY != client.hotY) {
        return "X cursor " + std::to_string(x.width) + "x" + std::to_string(x.height) + " hot " +
               std::to_string(x.hotX) + "," + std::to_string(x.hotY) + ", client's " +
               std::to_string(client.width) + "x" + std::to_string(client.height) + " hot " +
               std::to_string(client.hotX) + "," + std::to_string(client.hotY);
    }
    for (size_t i = 0; i < x.argb.size(); ++i) {
        // The X cursor has graded alpha and the client's is on or off, so alpha 97 and above
        // counts as drawn and 96 does not.
        const bool drawn = (x.argb[i] >> 24) >= 97;
        const bool clientDrawn = (client.argb[i] >> 24) != 0;
        // Colours matter only where both draw; a pixel neither draws may differ in its colour
        // bits.
        const bool same =
            drawn == clientDrawn && (!drawn || (x.argb[i] & 0xFFFFFFu) == (client.argb[i] & 0xFFFFFFu));
        if (!same) {
            // The index is turned back into column and row: in a cursor 32 wide, index 70 is 6,2.
            return "pixel " + std::to_string(int(i) % x.width) + "," + std::to_string(int(i) / x.width) +
                   ": X " + hex6(x.argb[i]) + " alpha " + std::to_string(x.argb[i] >> 24) + ", client " +
                   (clientDrawn ? hex6(client.argb[i]) : std::string("not drawn"));
        }
    }
    return {};
}

}  // namespace Tavro::E2e
