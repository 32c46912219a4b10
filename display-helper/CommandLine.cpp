// Command-line parsing of TavroRes.
#include "display-helper/CommandLine.h"

#include <cerrno>
#include <cstdlib>

namespace Tavro {
namespace {

// strtoul rules: leading white space and a sign accepted, the whole text
// consumed, reduced to 32 bits. False for an empty or unreadable text.
bool readWhole(const std::string& text, int base, uint32_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoull sets errno only on failure, so an ERANGE left by an earlier call would reject a
    // good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    // No digits leave end at the start, and trailing text leaves it short of the terminator, so
    // "12a" fails.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE) return false;
    *value = uint32_t(v);
    return true;
}

// Digits from the start of text (it must begin with one), reduced to 32 bits.
bool readLeadingNumber(const std::string& text, uint32_t* value) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + uint64_t(c - '0');
        // The next step is then below 2^48 x 10 + 10, which fits in 64 bits.
        v &= 0xFFFFFFFFFFFFull;  // keeps the low bits exact without overflow
    }
    *value = uint32_t(v);
    return true;
}

// Splits at the first 'x', then at the first ':' after it: "1056x789:h" gives 1056, 789 and hidpi.
// Other suffixes are accepted and leave hidpi false. On failure the mode may be half filled, so
// the caller must drop it.
bool parseMode(const std::string& entry, ResolutionMode* mode) {
    const size_t x = entry.find('x');
    if (x == std::string::npos) return false;
    const std::string rest = entry.substr(x + 1);
    const size_t colon = rest.find(':');
    const std::string suffix = colon == std::string::npos ? "" : rest.substr(colon + 1);
    // The zero test sees the reduced values, so a width of 4294967296 becomes 0 and is refused
    // too.
    if (!readLeadingNumber(entry.substr(0, x), &mode->width) ||
        !readLeadingNumber(rest.substr(0, colon), &mode->height) || mode->width == 0 || mode->height == 0)
        return false;
    mode->hidpi = suffix == "h" || suffix == "H" || suffix == "hidpi";
    return true;
}

}  // namespace

// Writes into o as it goes, so options to the left of a fatal one have already taken effect when
// Error is returned.
ParseResult parseHelperOptions(const std::vector<std::string>& args, HelperOptions* o, std::string* errors) {
    const auto fail = [errors](const std::string& message) {
        *errors += message + "\n";
        return ParseResult::Error;
    };
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        // A missing value becomes an empty text, which readWhole refuses: a trailing "-x" ends in
        // "Invalid width".
        const std::string value = hasValue ? args[i + 1] : "";
        if (a == "-n" || a == "--name" || a == "--pidfile") {
            if (!hasValue) return fail("Missing value for " + a);
            (a == "--pidfile" ? o->pidPath : o->name) = value;
            ++i;
        } else if (a == "-x" || a == "--width") {
            if (!readWhole(value, 10, &o->width)) return fail("Invalid width");
            ++i;
        } else if (a == "-y" || a == "--height") {
            if (!readWhole(value, 10, &o->height)) return fail("Invalid height");
            ++i;
        } else if (a == "-h" || a == "--hidpi") {
            o->hidpi = true;
        } else if (a == "-s" || a == "--serial") {
            if (!readWhole(value, 16, &o->serial)) return fail("Invalid serial (hex)");
            // A flag rather than a test for zero, so that "-s 0" keeps serial 0 instead of the one
            // derived from the name.
            o->serialGiven = true;
            ++i;
        } else if (a == "--hz") {
            uint32_t hz = 0;
            // Checked in a local first, so o->hz never holds a rate outside 24 to 240 from the
            // command line.
            if (!readWhole(value, 10, &hz) || hz < 24 || hz > 240) return fail("Invalid hz");
            o->hz = hz;
            ++i;
        } else if (a == "--ack-fd") {
            uint32_t fd = 0;
            if (!readWhole(value, 10, &fd)) return fail("Invalid ack fd");
            o->ackFd = int(fd);
            ++i;
        } else if (a == "-m" || a == "--modes") {
            // Takes words up to an empty one or one that begins with a dash. i is left on the last
            // word taken, and the outer loop's own step moves on to the next option.
            while (i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-') {
                const std::string& entry = args[++i];
                ResolutionMode mode;
                if (parseMode(entry, &mode)) {
                    o->modes.push_back(mode);
                } else {
                    *errors += "Invalid mode: " + entry + " (expected WxH or WxH:h)\n";
                }
            }
        } else if (a == "--help") {
            // Returns before the defaults and the size check below, and without looking at later
            // arguments.
            return ParseResult::Help;
        }
    }
    // Done after the loop so that the mode uses the final size whatever the order of the options.
    // It also applies when every -m entry was bad.
    if (o->modes.empty()) o->modes.push_back({o->width, o->height, o->hidpi});
    if (o->width == 0 || o->height == 0) return fail("Invalid width or height");
    // Waits for the loop to end as well, because a later -n would change the name.
    if (!o->serialGiven) o->serial = serialFromName(o->name);
    return ParseResult::Run;
}

std::string helperUsage() {
    return "TavroRes: Tavro virtual display helper\n"
           "Options:\n"
           "  -n, --name <name>      Display name (default: Orvane)\n"
           "  -x, --width <width>    Initial width in points (default: 905)\n"
           "  -y, --height <height>  Initial height in points (default: 676)\n"
           "  -h, --hidpi            Start in HiDPI\n"
           "  -s, --serial <hex>     Serial number (default derived from name)\n"
           "      --hz <rate>        Compose the desktop at this rate (default 90)\n"
           "  -m, --modes <list>     Resolution modes to register, e.g. 1584x1184 1056x789:h\n"
           "      --ack-fd <fd>      File descriptor for acknowledgements (default: 3)\n"
           "      --pidfile <path>   Where to record our pid (default: /tmp/TavroRes.pid)\n"
           "      --help             Show this message\n"
           "\n"
           "Commands on stdin:\n"
           "  state <enabled> <w> <h> <hidpi> <mirror>   Set the desired display state\n"
           "  status                                     Report current state\n"
           "  exit                                       Release the display and quit\n";
}

uint32_t serialFromName(const std::string& name) {
    // FNV-1a 64 over the name's bytes: stable across runs and builds, which
    // is what the system's per-serial display arrangements need.
    uint64_t hash = 14695981039346656037ull;
    // The unsigned type matters: a signed byte above 127 would be sign-extended and flip the upper
    // bits of the hash.
    for (const unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    // Folding lets all 64 bits of the hash affect the serial.
    return uint32_t(hash ^ (hash >> 32));
}

}  // namespace Tavro
