/*
 * Runs command lines through the option parser and compares what comes out: the report lines, the
 * exit status and the process-wide option globals. One macro list of globals generates the
 * Snapshot fields and the code that reads, writes and compares them, so a table row needs to state
 * only how it departs from parsedDefaults(). The globals are shared by all tests in the process;
 * those that parse therefore start from KStartValues and put it back afterwards. The later tests
 * cover the helpers around parsing, which hand back their results directly: start-up options,
 * port, initial display, backend names and help text.
 */
#include "engine/base/CaptureBackend.h"
#include "engine/base/Global.h"
#include "engine/core/Options.h"

#include <QCommandLineParser>

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace Tavro {
namespace {

// Every option global the parser writes, as (type, name). Kept out of
// clang-format: version 14 lays this table out differently on every run.
// clang-format off
#define TAVRO_OPTION_GLOBALS(X)                                                                   \
    X(bool, GUsbMode) X(bool, GVyMode) X(bool, GUpdateModeInvert) X(int, GCaptureBackend)          \
    X(int, GCaptureFPS) X(int, GCaptureResizeW) X(int, GCaptureResizeH)                           \
    X(bool, GCaptureResizeCursor) X(bool, GTrustOsDamage) X(bool, GAppleScale)                    \
    X(bool, GTestPattern) X(int, GTestPatternW) X(int, GTestPatternH) X(bool, GCursorHide)         \
    X(bool, GCursorLocal) X(bool, GCursorBasic) X(bool, GCursorPosBroadcast)                      \
    X(bool, GCursorVirtual) X(int, GCursorVirtualSize) X(int, GCursorVirtualBorder)               \
    X(bool, GFXNight) X(int, GFXNightLevel) X(bool, GFXMono) X(bool, GFXMonoR) X(bool, GFXMonoG)  \
    X(bool, GFXMonoB) X(bool, GFXColorMatrix) X(bool, GFXQuantize) X(int, GForcePixelFormat)      \
    X(bool, GFXDither) X(int, GJPGQuality) X(int, GJPGChroma) X(bool, GJPGChroma420)               \
    X(bool, GJPGHyper) X(bool, GDebugHyper) X(bool, GVideoCodec) X(int, GVideoHz)                 \
    X(int, GVideoBitrate) X(int, GKeySwap) X(bool, GKeySticky) X(bool, GKeyDisableMMB)            \
    X(bool, GClip) X(bool, GScrollHD) X(int, GScrollHDY) X(int, GScrollHDX) X(int, GScrollWheelY) \
    X(int, GScrollWheelX) X(bool, GScrollInvertY) X(bool, GScrollInvertX) X(bool, GDisplayHelper) \
    X(bool, GDisplayStandalone)
// clang-format on

struct Snapshot {
// Each X(type, name) entry expands to one member, so X(int, GVideoHz) becomes "int GVideoHz{};".
// The empty braces matter: a fresh Snapshot holds zero or false in each listed field, and
// parsedDefaults() relies on that by naming only the others.
#define TAVRO_FIELD(type, name) type name{};
    TAVRO_OPTION_GLOBALS(TAVRO_FIELD)
#undef TAVRO_FIELD
    float coeffs[12] = {};
};

// Reads the listed globals one after another, with no lock around the whole, so the result is
// consistent only while no other thread is writing options. The colour matrix is an array and does
// not fit the (type, name) list, hence its separate copy.
Snapshot capture() {
    Snapshot s;
// The cast lets one macro serve globals of differing declared types: a plain variable is copied,
// and an atomic is loaded through its conversion to the plain value. The snapshot side always has
// the simple type named in the list.
#define TAVRO_READ(type, name) s.name = static_cast<type>(Tavro::name);
    TAVRO_OPTION_GLOBALS(TAVRO_READ)
#undef TAVRO_READ
    std::copy(GColorMatrixCoeffs, GColorMatrixCoeffs + 12, s.coeffs);
    return s;
}

// Writes a plain snapshot value back into a global of whatever type it was declared with. The cast
// is what allows an int field to be stored in an enumeration, which C++ does not convert to
// implicitly.
template <typename G, typename V>
void put(G& global, V value) {
    global = static_cast<G>(value);
}
// Chosen over the general template for std::atomic<int32_t> because it is the more specialised
// overload. The general form would build a temporary atomic and assign it, and atomics cannot be
// copy-assigned, so without this overload restore() would not compile for such a global.
template <typename V>
void put(std::atomic<int32_t>& global, V value) {
    global = value;
}

// The inverse of capture(): it writes each listed global and then the twelve matrix coefficients.
// A global that the parser writes but the list omits would neither be put back here nor compared
// by sameGlobals(), so its value would leak from one case into the next. Add new option globals to
// the list first.
void restore(const Snapshot& s) {
#define TAVRO_WRITE(type, name) put(Tavro::name, s.name);
    TAVRO_OPTION_GLOBALS(TAVRO_WRITE)
#undef TAVRO_WRITE
    std::copy(s.coeffs, s.coeffs + 12, GColorMatrixCoeffs);
}

// Lists every field that differs, so a failing case names what went wrong.
::testing::AssertionResult sameGlobals(const Snapshot& actual, const Snapshot& expected) {
    std::ostringstream diff;
// The # operator turns the field name into text, so one failing comparison reads like "GVideoHz:
// got 90, want 120". Bools print as 0 and 1. The differences accumulate in the stream, so a case
// with several wrong globals reports them together.
#define TAVRO_DIFF(type, name)        \
    if (actual.name != expected.name) \
        diff << "\n  " #name ": got " << actual.name << ", want " << expected.name;
    TAVRO_OPTION_GLOBALS(TAVRO_DIFF)
#undef TAVRO_DIFF
    for (int i = 0; i < 12; ++i) {
        // Coefficients are compared exactly, with no tolerance. Expected values must therefore be
        // computed the way the parser does it: 15.0f * 0.01f rounds to the float just below 0.15f,
        // so writing 0.15f in the table would fail although both print alike.
        if (actual.coeffs[i] != expected.coeffs[i]) {
            diff << "\n  GColorMatrixCoeffs[" << i << "]: got " << actual.coeffs[i] << ", want "
                 << expected.coeffs[i];
        }
    }
    // An empty text is the sign that nothing differed, which is why each difference must write
    // something to the stream.
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << diff.str();
}

// The values the globals hold before anything is parsed; every case starts here.
const Snapshot KStartValues = capture();

// Three rows of four, one row for each output channel in the order R, G, B. Entries 0, 5 and 10
// are the diagonal, which the dimming forms of -N scale; entries 3, 7 and 11 are constants added
// to the channel.
const float KIdentity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};

// The globals after parsing an empty command line.
Snapshot parsedDefaults() {
    // Only defaults other than zero or false are assigned below; the remaining fields keep the
    // zero from their initialisers. A new option whose default is not zero needs a line here, or
    // each successful row of the parse table fails on it.
    Snapshot s;
    s.GTestPatternW = 800;
    s.GTestPatternH = 600;
    s.GCursorHide = true;
    s.GCursorLocal = true;
    s.GCursorPosBroadcast = true;
    // These two sizes hold only while -c is absent. Once it is given, its own defaults apply: -c
    // alone is expected to leave size 3 and border 1, not 21 and 1.
    s.GCursorVirtualSize = 21;
    s.GCursorVirtualBorder = 1;
    s.GFXNightLevel = 50;
    // Zero here means that no -j was given. It cannot collide with a real quality, because -j
    // accepts 1 to 100 and rejects 0 with an error.
    s.GJPGQuality = 0;
    // The threshold has three kinds of value: -1 without -s (no subsampling), 0 for -s alone
    // (always subsample), and 1 to 100 for a quality threshold. An explicit "-s 0" is an error, so
    // a user cannot reach the 0 state by number.
    s.GJPGChroma = -1;
    s.GJPGHyper = true;
    s.GVideoHz = 90;
    // Held in bits per second, while the option and the report line use kbit/s: "--video-bitrate
    // 8000" is stored as 8000000, and this default is reported as 6000 kbit/s.
    s.GVideoBitrate = 6000000;
    s.GClip = true;
    s.GScrollHDY = 30;
    s.GScrollHDX = 30;
    // Three lines is the value without -w. Giving -w with no number, or with one out of range such
    // as 101, is expected to produce 1 instead.
    s.GScrollWheelY = 3;
    s.GScrollWheelX = 3;
    std::copy(KIdentity, KIdentity + 12, s.coeffs);
    return s;
}

// Splits text at newlines and drops them. Empty text gives an empty list, which is how a row with
// {} asserts complete silence. A blank line does count as an entry, but a last line with or
// without its newline gives the same result.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

// The program name goes first because Qt's parser takes the first entry as the executable and
// reads options from the second on. Without it the first real argument of each case would be
// swallowed.
QStringList argList(const std::vector<const char*>& args) {
    QStringList list{QStringLiteral("TavroServer")};
    for (const char* a : args)
        list << QString::fromUtf8(a);
    return list;
}

// The report lines of an empty command line, and the common fixed texts.
const char* const KCeil = "video ceiling: 90Hz over the network";
const char* const KClip = "enabled: clipboard";
// Written only outside the tablet's mode: the successful rows with -z, --vy or --usb leave it out,
// and the others contain it.
const char* const KCompat = "enabled: third-party client compatibility";
const char* const KCursor = "enabled: cursor";
// Goes together with the cursor line in most rows, but the two are separate texts: "-b" alone
// removes both, while "-b !" keeps this one and replaces the other with the legacy-mode text.
const char* const KCursorPos = "enabled: cursor position broadcast";
// Comes after the JPEG checks. That is why rows failing on -j or -s expect the earlier report
// lines but end before this one, and why -y removes it.
const char* const KHyper = "enabled: HyperJPG";
const char* const KHelper = "enabled: display helper";

// Negative so that it cannot be mistaken for an exit status: 0 is used when help or the version
// was printed, 1 when an error ended start-up.
constexpr int KRuns = -1;  // start-up goes on after parsing

using Edit = void (*)(Snapshot&);

// One row of the parse table. A row that succeeds is checked on status, output, errors and
// globals; a row that exits is checked on the first three only.
struct Case {
    const char* name;
    std::vector<const char*> args;  // after the program name
    int status;                     // KRuns, or the exit status
    // Null stands for "the defaults unchanged". It is also null in the rows that exit, where no
    // comparison of the globals follows.
    Edit edit;                      // from parsedDefaults() to the expected globals
    // Order counts as well as wording, since whole lists are compared. A row whose option adds a
    // line in the middle must therefore spell out the full list instead of extending KBase.
    std::vector<std::string> out;   // exact standard-output lines
    std::vector<std::string> err;   // exact standard-error lines
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

// The report lines that an empty command line produces, in the order they are written. Rows whose
// option changes a global without reporting it, such as --fps or -j, reuse this list as it is.
const std::vector<std::string> KBase = {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper};

// clang-format off
const Case KCases[] = {
    {"NoOptions", {}, KRuns, nullptr, KBase, {}},
    {"AuthChangesNothingButSaysSo", {"--auth", "--profile"}, KRuns, nullptr, KBase,
     {"--auth ignored: authentication is not available in this version (coming soon); every client that "
      "reaches the port is served without a password"}},
    {"ProfileNoHwdirtyChangeNothing", {"--profile", "--no-hwdirty"}, KRuns, nullptr, KBase, {}},

    // Protocol and transport.
    {"UsbImpliesVy", {"--usb"}, KRuns, [](Snapshot& s) { s.GUsbMode = s.GVyMode = true; },
     {"enabled: accessory mode", KCeil, KClip, "enabled: Vy client protocol (implied by USB)", KCursor, KCursorPos, KHyper}, {}},
    {"UsbWithVyWritesNoProtocolLine", {"--usb", "-z"}, KRuns, [](Snapshot& s) { s.GUsbMode = s.GVyMode = true; },
     {"enabled: accessory mode", KCeil, KClip, KCursor, KCursorPos, KHyper}, {}},
    {"VyAlone", {"--vy"}, KRuns, [](Snapshot& s) { s.GVyMode = true; },
     {KCeil, KClip, KCursor, KCursorPos, KHyper}, {}},
    {"InvertNonVy", {"-C"}, KRuns, [](Snapshot& s) { s.GUpdateModeInvert = true; },
     {KCeil, KClip, KCompat, "enabled: constant (push) update mode (inverted from non-Vy default)", KCursor, KCursorPos, KHyper}, {}},
    {"InvertVy", {"-z", "-C"}, KRuns, [](Snapshot& s) { s.GVyMode = s.GUpdateModeInvert = true; },
     {KCeil, KClip, "enabled: request-response update mode (inverted from Vy default)", KCursor, KCursorPos, KHyper}, {}},
    {"LauncherDefaults", {"-z", "-b", "-i", "-R", "1584", "1184", "!", "-d"}, KRuns,
     [](Snapshot& s) {
         // With -b not followed by "!", both the local cursor and the position broadcast go off;
         // -i then clears the hiding so that the cursor is part of the captured picture. The same
         // arguments are what defaultArguments() returns for a start without any.
         s.GVyMode = true; s.GCursorLocal = s.GCursorPosBroadcast = false; s.GCursorHide = false;
         // The "!" after the two numbers belongs to -R and turns on cursor resizing; the -d after
         // it is read as an option of its own.
         s.GCaptureResizeW = 1584; s.GCaptureResizeH = 1184; s.GCaptureResizeCursor = true; s.GDisplayHelper = true;
     },
     {KCeil, "enabled: server-side cursor", KHelper, KClip, KHyper, "enabled: 1584x1184 resize cursor"}, {}},

    // Capture.
    {"CaptureNameIsCaseInsensitive", {"--capture", "CGDS"}, KRuns, [](Snapshot& s) { s.GCaptureBackend = CaptureCgds; },
     {KCeil, KClip, "enabled: capture backend cgds", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"CaptureAliasCg", {"--capture", "cg"}, KRuns, [](Snapshot& s) { s.GCaptureBackend = CaptureCgds; },
     {KCeil, KClip, "enabled: capture backend cgds", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"CaptureAliasDuplication", {"--capture=duplication"}, KRuns, [](Snapshot& s) { s.GCaptureBackend = CaptureDda; },
     {KCeil, KClip, "enabled: capture backend dda", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"CaptureAutoWritesNothing", {"--capture", "auto"}, KRuns, nullptr, KBase, {}},
    {"CaptureUnknown", {"--capture", "foo"}, 1, nullptr,
     {}, {"--capture: no such backend as \"foo\"; it is one of auto, sck, cgds"}},
    {"SckAlone", {"--sck"}, KRuns, [](Snapshot& s) { s.GCaptureBackend = CaptureSck; },
     {KCeil, KClip, "enabled: capture backend sck", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"CaptureWinsOverSck", {"-G", "--capture", "cgds"}, KRuns, [](Snapshot& s) { s.GCaptureBackend = CaptureCgds; },
     {KCeil, KClip, "enabled: capture backend cgds", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"OsDamageAndAppleScale", {"--os-damage", "--apple-scale"}, KRuns,
     [](Snapshot& s) { s.GTrustOsDamage = s.GAppleScale = true; }, KBase, {}},
    {"Fps", {"--fps", "30"}, KRuns, [](Snapshot& s) { s.GCaptureFPS = 30; }, KBase, {}},
    {"FpsZero", {"--fps", "0"}, 1, nullptr, KBase, {"Invalid FPS value: 0 (must be 1-120)"}},
    {"FpsTooHigh", {"--fps", "121"}, 1, nullptr, KBase, {"Invalid FPS value: 121 (must be 1-120)"}},
    {"ResizeAlone", {"-R"}, KRuns, [](Snapshot& s) { s.GCaptureResizeW = 1584; s.GCaptureResizeH = 1184; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: 1584x1184 resize"}, {}},
    {"ResizeWithCursor", {"--resize", "1600", "900", "!"}, KRuns,
     [](Snapshot& s) { s.GCaptureResizeW = 1600; s.GCaptureResizeH = 900; s.GCaptureResizeCursor = true; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: 1600x900 resize cursor"}, {}},
    {"ResizeHalfGiven", {"-R", "1600", "-d"}, KRuns,
     [](Snapshot& s) { s.GCaptureResizeW = 1584; s.GCaptureResizeH = 1184; s.GDisplayHelper = true; },
     {KCeil, KHelper, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: 1584x1184 resize"}, {}},
    {"ResizeZeroKeepsDefaultButTakesBang", {"-R", "1600", "0", "!"}, KRuns,
     [](Snapshot& s) { s.GCaptureResizeW = 1584; s.GCaptureResizeH = 1184; s.GCaptureResizeCursor = true; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: 1584x1184 resize cursor"}, {}},
    {"TestPattern", {"-T", "1920x1080"}, KRuns,
     [](Snapshot& s) { s.GTestPattern = true; s.GTestPatternW = 1920; s.GTestPatternH = 1080; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: test pattern 1920x1080"}, {}},
    {"TestPatternUpperX", {"-T", "1920X1080"}, KRuns, [](Snapshot& s) { s.GTestPattern = true; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: test pattern 800x600"}, {}},
    {"TestPatternOneNumber", {"--test-pattern", "1920"}, KRuns, [](Snapshot& s) { s.GTestPattern = true; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: test pattern 800x600"}, {}},
    // The pattern keeps its own size, and says so once.
    {"TestPatternIsNotResized", {"-T", "640x480", "-R", "1600", "900"}, KRuns,
     [](Snapshot& s) {
         s.GTestPattern = true; s.GTestPatternW = 640; s.GTestPatternH = 480;
         // The size given to -R is still stored and reported, even though the pattern ignores it.
         // The note about that goes to standard output with the report lines, so the expected
         // error list stays empty.
         s.GCaptureResizeW = 1600; s.GCaptureResizeH = 900;
     },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, KHyper, "enabled: 1600x900 resize", "enabled: test pattern 640x480",
      "-R does not scale the test pattern: it stays 640x480 (-T WxH sets its size)"}, {}},

    // Cursor.
    {"ShowCursor", {"-i"}, KRuns, [](Snapshot& s) { s.GCursorHide = false; },
     {KCeil, "enabled: server-side cursor", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"NoCursorPipeline", {"-b"}, KRuns, [](Snapshot& s) { s.GCursorLocal = s.GCursorPosBroadcast = false; },
     {KCeil, KClip, KCompat, KHyper}, {}},
    {"RichCursorOnly", {"-b", "!"}, KRuns, [](Snapshot& s) { s.GCursorBasic = true; },
     {KCeil, KClip, KCompat, "enabled: cursor (RichCursor legacy mode)", KCursorPos, KHyper}, {}},
    {"CombinedShortOptionsReadNoTrailingValue", {"-ib", "!"}, KRuns,
     [](Snapshot& s) { s.GCursorHide = false; s.GCursorLocal = s.GCursorPosBroadcast = false; },
     {KCeil, "enabled: server-side cursor", KClip, KCompat, KHyper}, {}},
    {"VirtualCursorOneNumberSetsBoth", {"-c", "10"}, KRuns,
     [](Snapshot& s) { s.GCursorVirtual = true; s.GCursorVirtualSize = s.GCursorVirtualBorder = 10; },
     {KCeil, KClip, "enabled: virtual cursor with size=10, border=10", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VirtualCursorTwoNumbers", {"-c", "10", "60"}, KRuns,
     [](Snapshot& s) { s.GCursorVirtual = true; s.GCursorVirtualSize = 10; s.GCursorVirtualBorder = 60; },
     {KCeil, KClip, "enabled: virtual cursor with size=10, border=60", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VirtualCursorBorderOutOfRange", {"-c", "10", "200"}, KRuns,
     [](Snapshot& s) { s.GCursorVirtual = true; s.GCursorVirtualSize = s.GCursorVirtualBorder = 10; },
     {KCeil, KClip, "enabled: virtual cursor with size=10, border=10", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VirtualCursorZero", {"-c", "0"}, KRuns,
     [](Snapshot& s) { s.GCursorVirtual = true; s.GCursorVirtualSize = 3; s.GCursorVirtualBorder = 1; },
     {KCeil, KClip, "enabled: virtual cursor with size=3, border=1", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VirtualCursorAlone", {"--virtual-cursor"}, KRuns,
     [](Snapshot& s) { s.GCursorVirtual = true; s.GCursorVirtualSize = 3; s.GCursorVirtualBorder = 1; },
     {KCeil, KClip, "enabled: virtual cursor with size=3, border=1", KCompat, KCursor, KCursorPos, KHyper}, {}},

    // Colour.
    {"NightAlone", {"-n"}, KRuns, [](Snapshot& s) { s.GFXNight = true; },
     {KCeil, "enabled: night mode (50% brightness)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"NightLevel", {"--night-mode", "64"}, KRuns, [](Snapshot& s) { s.GFXNight = true; s.GFXNightLevel = 64; },
     {KCeil, "enabled: night mode (64% brightness)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"NightZeroWarns", {"-n", "0"}, KRuns, [](Snapshot& s) { s.GFXNight = true; },
     {KCeil, "enabled: night mode (50% brightness)", KClip, KCompat, KCursor, KCursorPos, KHyper},
     {"Invalid night mode brightness: 0 (must be 1-100), using 50"}},
    {"NightWordWarns", {"-n", "dim"}, KRuns, [](Snapshot& s) { s.GFXNight = true; },
     {KCeil, "enabled: night mode (50% brightness)", KClip, KCompat, KCursor, KCursorPos, KHyper},
     {"Invalid night mode brightness: dim (must be 1-100), using 50"}},
    {"NightBeforeOptionTakesNoValue", {"-n", "-d"}, KRuns, [](Snapshot& s) { s.GFXNight = s.GDisplayHelper = true; },
     {KCeil, KHelper, "enabled: night mode (50% brightness)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    // A negative number is a word beginning with "-": the table parse sees an unknown option.
    {"NightNegativeIsUnknownOption", {"-n", "-5"}, 1, nullptr, {}, {"Tavro server: Unknown option '5'."}},
    {"GrayRedOnly", {"-g", "R"}, KRuns, [](Snapshot& s) { s.GFXMono = s.GFXMonoR = true; },
     {KCeil, KClip, "enabled: grayscale (channels: R)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"GrayScanEndsAtOtherWord", {"-g", "x", "g"}, KRuns, [](Snapshot& s) { s.GFXMono = s.GFXMonoR = s.GFXMonoG = s.GFXMonoB = true; },
     {KCeil, KClip, "enabled: grayscale (channels: R+G+B)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"GrayScanEndsAtOption", {"-g", "r", "-n"}, KRuns, [](Snapshot& s) { s.GFXMono = s.GFXMonoR = s.GFXNight = true; },
     {KCeil, "enabled: night mode (50% brightness)", KClip, "enabled: grayscale (channels: R)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"GrayTwoChannels", {"--gray-mode", "b", "g"}, KRuns, [](Snapshot& s) { s.GFXMono = s.GFXMonoG = s.GFXMonoB = true; },
     {KCeil, KClip, "enabled: grayscale (channels: G+B)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"Quantize", {"-q"}, KRuns, [](Snapshot& s) { s.GFXQuantize = true; },
     {KCeil, KClip, "enabled: quantization (6-bit color depth, 64 shades)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"Force555", {"-Q"}, KRuns, [](Snapshot& s) { s.GForcePixelFormat = 1; },
     {KCeil, KClip, "enabled: force 15-bit color (RGB555 in 16bpp)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"Force222", {"-Q", "!"}, KRuns, [](Snapshot& s) { s.GForcePixelFormat = 2; },
     {KCeil, KClip, "enabled: force 6-bit color (RGB222 in 8bpp)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"Force222Dithered", {"--force-format", "@"}, KRuns, [](Snapshot& s) { s.GForcePixelFormat = 2; s.GFXDither = true; },
     {KCeil, KClip, "enabled: force 6-bit color with Bayer dithering (RGB222 in 8bpp)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ForceOtherWord", {"-Q", "x"}, KRuns, [](Snapshot& s) { s.GForcePixelFormat = 1; },
     {KCeil, KClip, "enabled: force 15-bit color (RGB555 in 16bpp)", KCompat, KCursor, KCursorPos, KHyper}, {}},

    // Colour matrix: consumed before the table parse.
    {"MatrixOneNumber", {"-N", "64"}, KRuns,
     [](Snapshot& s) { s.GFXColorMatrix = true; s.coeffs[0] = s.coeffs[5] = s.coeffs[10] = 64.0f * 0.01f; },
     {KCeil, "enabled: color matrix", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"MatrixThreeNumbers", {"--color-matrix", "64", "50.2", "57.523"}, KRuns,
     [](Snapshot& s) {
         s.GFXColorMatrix = true;
         // Three numbers are percentages for R, G and B, placed on the diagonal: 50.2 becomes
         // 50.2f * 0.01f at entry 5. The products are written out so that they round exactly as
         // the parsed values do.
         s.coeffs[0] = 64.0f * 0.01f; s.coeffs[5] = 50.2f * 0.01f; s.coeffs[10] = 57.523f * 0.01f;
     },
     {KCeil, "enabled: color matrix", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"MatrixNineNumbers", {"-N", "25", "25", "25", "15", "15", "15", "0", "0", "0"}, KRuns,
     [](Snapshot& s) {
         s.GFXColorMatrix = true;
         // Nine percentages fill the first three columns of each row, and the fourth, the
         // constant, stays 0. Here each of the first six is its number times 0.01, and the zeros
         // of the third triple make the last row entirely 0.
         const float rows[12] = {0.25f, 0.25f, 0.25f, 0, 15.0f * 0.01f, 15.0f * 0.01f, 15.0f * 0.01f, 0, 0, 0, 0, 0};
         std::copy(rows, rows + 12, s.coeffs);
     },
     {KCeil, "enabled: color matrix", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    // Negative numbers of the matrix never reach the table parse; "-d" after the 25th does.
    {"MatrixFull5x5", {"-N", "0.50", "-0.78", "-0.78", "0.00", "0.00", "-0.56", "0.72", "-0.56", "0.00", "0.00",
                       "-0.94", "-0.94", "0.34", "0.00", "0.00", "0.00", "0.00", "0.00", "1.00", "0.00",
                       "1.00", "1.00", "1.00", "0.00", "1.00", "-d"}, KRuns,
     [](Snapshot& s) {
         s.GFXColorMatrix = s.GDisplayHelper = true;
         // The 25 numbers are plain factors, not percentages, and are transposed: the first number
         // of input rows one, two and three (0.50, -0.56, -0.94) forms the first output row. The
         // fourth input row and column are dropped. The fifth input row supplies the constants,
         // scaled to the 0 to 255 range, so its 1.00 becomes 255.
         const float rows[12] = {0.50f, -0.56f, -0.94f, 255.0f, -0.78f, 0.72f, -0.94f, 255.0f, -0.78f, -0.56f, 0.34f, 255.0f};
         std::copy(rows, rows + 12, s.coeffs);
     },
     {KCeil, KHelper, "enabled: color matrix", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"MatrixStopsAtOption", {"-N", "50", "-d"}, KRuns,
     [](Snapshot& s) { s.GFXColorMatrix = s.GDisplayHelper = true; s.coeffs[0] = s.coeffs[5] = s.coeffs[10] = 0.5f; },
     {KCeil, KHelper, "enabled: color matrix", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"MatrixTwoNumbersFails", {"-N", "1", "2"}, 1, nullptr, {},
     {"Color matrix (-N) requires 1 number (dim all channels), 3 numbers (dim R/G/B independently, e.g. -N 64 50.2 57.523), "
      "9 numbers (3x3 mix as percentages, e.g. -N 25 25 25 15 15 15 0 0 0), or 25 numbers (a full 5x5 matrix, row by row)"}},
    {"MatrixNoNumberFails", {"-N", "-d"}, 1, nullptr, {},
     {"Color matrix (-N) requires 1 number (dim all channels), 3 numbers (dim R/G/B independently, e.g. -N 64 50.2 57.523), "
      "9 numbers (3x3 mix as percentages, e.g. -N 25 25 25 15 15 15 0 0 0), or 25 numbers (a full 5x5 matrix, row by row)"}},

    // Input.
    {"KeySwap", {"-k"}, KRuns, [](Snapshot& s) { s.GKeySwap = 1; },
     {KCeil, "enabled: keyswap (swap meta and alt)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"KeySwapCtrlToMeta", {"-k", "!"}, KRuns, [](Snapshot& s) { s.GKeySwap = 2; },
     {KCeil, "enabled: keyswap (ctrl-to-meta: LCtrl->Meta, RCtrl->LCtrl, RAlt->RMeta)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"KeySwapCtrlToMetaClick", {"--swap-meta-alt", "@"}, KRuns, [](Snapshot& s) { s.GKeySwap = 3; },
     {KCeil, "enabled: keyswap (ctrl-to-meta+click: LCtrl->Meta, RAlt->LCtrl, RCtrl->LeftClick)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"KeySwapOtherWord", {"-k", "x"}, KRuns, [](Snapshot& s) { s.GKeySwap = 1; },
     {KCeil, "enabled: keyswap (swap meta and alt)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ClipboardOff", {"-x"}, KRuns, [](Snapshot& s) { s.GClip = false; },
     {KCeil, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"MiddleButtonAndStickyKeys", {"-t", "-m"}, KRuns, [](Snapshot& s) { s.GKeySticky = s.GKeyDisableMMB = true; },
     {KCeil, KClip, "enabled: ignore middle mouse button", "enabled: sticky keys", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"FineScrollZeroKeepsDefault", {"-f", "0"}, KRuns, [](Snapshot& s) { s.GScrollHD = true; },
     {KCeil, KClip, "enabled: fine scrolling (30 pixels per wheel event)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"FineScrollTooLargeKeepsDefault", {"-f", "2000"}, KRuns, [](Snapshot& s) { s.GScrollHD = true; },
     {KCeil, KClip, "enabled: fine scrolling (30 pixels per wheel event)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"FineScrollTwoValues", {"--fine-scrolling", "500", "50"}, KRuns,
     [](Snapshot& s) { s.GScrollHD = true; s.GScrollHDY = 500; s.GScrollHDX = 50; },
     {KCeil, KClip, "enabled: fine scrolling (500 pixels vertical, 50 pixels horizontal)", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"WheelAlone", {"-w"}, KRuns, [](Snapshot& s) { s.GScrollWheelY = s.GScrollWheelX = 1; },
     {KCeil, KClip, "enabled: wheel scrolling 1 lines per wheel event", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"WheelOneValue", {"-w", "5"}, KRuns, [](Snapshot& s) { s.GScrollWheelY = s.GScrollWheelX = 5; },
     {KCeil, KClip, "enabled: wheel scrolling 5 lines per wheel event", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"WheelTooLargeKeepsOne", {"-w", "101"}, KRuns, [](Snapshot& s) { s.GScrollWheelY = s.GScrollWheelX = 1; },
     {KCeil, KClip, "enabled: wheel scrolling 1 lines per wheel event", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"WheelTwoValues", {"-w", "3", "5"}, KRuns, [](Snapshot& s) { s.GScrollWheelY = 3; s.GScrollWheelX = 5; },
     {KCeil, KClip, "enabled: wheel scrolling 3 lines vertical, 5 lines horizontal", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ReverseAlone", {"-r"}, KRuns, [](Snapshot& s) { s.GScrollInvertY = true; },
     {KCeil, KClip, "enabled: scroll inversion, VERTICAL only", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ReverseHorizontal", {"-r", "H"}, KRuns, [](Snapshot& s) { s.GScrollInvertX = true; },
     {KCeil, KClip, "enabled: scroll inversion, HORIZONTAL only", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ReverseBoth", {"--reverse-scroll", "hv"}, KRuns, [](Snapshot& s) { s.GScrollInvertX = s.GScrollInvertY = true; },
     {KCeil, KClip, "enabled: scroll inversion, BOTH vertical and horizontal", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ReverseOtherWord", {"-r", "x"}, KRuns, [](Snapshot& s) { s.GScrollInvertY = true; },
     {KCeil, KClip, "enabled: scroll inversion, VERTICAL only", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ReverseBeforeOption", {"-r", "-d"}, KRuns, [](Snapshot& s) { s.GScrollInvertY = s.GDisplayHelper = true; },
     {KCeil, KHelper, KClip, "enabled: scroll inversion, VERTICAL only", KCompat, KCursor, KCursorPos, KHyper}, {}},

    // Display.
    {"DisplayHelper", {"-d"}, KRuns, [](Snapshot& s) { s.GDisplayHelper = true; },
     {KCeil, KHelper, KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"StandaloneImpliesHelper", {"--standalone-display"}, KRuns, [](Snapshot& s) { s.GDisplayHelper = s.GDisplayStandalone = true; },
     {KCeil, "enabled: display helper (standalone)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},

    // JPEG.
    {"JpegQuality", {"-j", "80"}, KRuns, [](Snapshot& s) { s.GJPGQuality = 80; }, KBase, {}},
    {"JpegQualityLong", {"--jpeg-quality", "55"}, KRuns, [](Snapshot& s) { s.GJPGQuality = 55; }, KBase, {}},
    {"JpegQualityAttached", {"-j80"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Missing JPEG quality value after -j flag"}},
    {"JpegQualityWithEquals", {"--jpeg-quality=80"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Missing JPEG quality value after -j flag"}},
    {"JpegQualityZero", {"-j", "0"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Invalid JPEG quality: 0 (must be 1-100)"}},
    {"JpegQualityNegative", {"-j", "-5"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Invalid JPEG quality: -5 (must be 1-100)"}},
    {"JpegQualityMissingValue", {"-j"}, 1, nullptr, {}, {"Tavro server: Missing value after '-j'."}},
    {"ChromaAlways422", {"-s"}, KRuns, [](Snapshot& s) { s.GJPGChroma = 0; }, KBase, {}},
    {"ChromaAlways420", {"-s", "!"}, KRuns, [](Snapshot& s) { s.GJPGChroma = 0; s.GJPGChroma420 = true; }, KBase, {}},
    {"ChromaThreshold", {"-s", "90"}, KRuns, [](Snapshot& s) { s.GJPGChroma = 90; }, KBase, {}},
    {"ChromaThreshold420", {"--chroma-subsampling", "!", "90"}, KRuns,
     [](Snapshot& s) { s.GJPGChroma = 90; s.GJPGChroma420 = true; }, KBase, {}},
    {"ChromaBeforeOption", {"-s", "-d"}, KRuns, [](Snapshot& s) { s.GJPGChroma = 0; s.GDisplayHelper = true; },
     {KCeil, KHelper, KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"ChromaZero", {"-s", "0"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Invalid chroma subsampling threshold: 0 (must be 1-100)"}},
    {"ChromaWord", {"-s", "abc"}, 1, nullptr,
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {"Invalid chroma subsampling threshold: abc (must be 1-100)"}},
    // Combined with another short option -s has no position: the program name is not its threshold.
    {"ChromaCombinedShortOptions", {"-ms"}, KRuns, [](Snapshot& s) { s.GJPGChroma = 0; s.GKeyDisableMMB = true; },
     {KCeil, KClip, "enabled: ignore middle mouse button", KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"HyperOff", {"-y"}, KRuns, [](Snapshot& s) { s.GJPGHyper = false; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos}, {}},
    {"HyperDebug", {"--hyperjpg", "!"}, KRuns, [](Snapshot& s) { s.GDebugHyper = true; },
     {KCeil, KClip, KCompat, KCursor, KCursorPos, "enabled: HyperJPG with DEBUG MODE"}, {}},

    // Video.
    {"VideoHz", {"--video-hz", "120"}, KRuns, [](Snapshot& s) { s.GVideoHz = 120; },
     {"video ceiling: 120Hz over the network", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VideoHzTooLow", {"--video-hz", "10"}, 1, nullptr, {}, {"--video-hz must be between 15 and 240"}},
    {"VideoHzTooHigh", {"--video-hz", "300"}, 1, nullptr, {}, {"--video-hz must be between 15 and 240"}},
    {"VideoBitrateTooLow", {"--video-bitrate", "250"}, 1, nullptr, {KCeil}, {"--video-bitrate must be between 500 and 100000"}},
    {"VideoCodecDefaultBitrate", {"--video-codec"}, KRuns, [](Snapshot& s) { s.GVideoCodec = true; },
     {KCeil, "enabled: video codec (6000 kbit/s)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},
    {"VideoCodecBitrate", {"--video-codec", "--video-bitrate", "8000"}, KRuns,
     [](Snapshot& s) { s.GVideoCodec = true; s.GVideoBitrate = 8000000; },
     {KCeil, "enabled: video codec (8000 kbit/s)", KClip, KCompat, KCursor, KCursorPos, KHyper}, {}},

    // The table parse itself.
    {"Version", {"--version"}, 0, nullptr, {"Tavro server 26.11.17"}, {}},
    {"VersionShort", {"-v"}, 0, nullptr, {"Tavro server 26.11.17"}, {}},
    {"UnknownOption", {"--bogus"}, 1, nullptr, {}, {"Tavro server: Unknown option 'bogus'."}},
    {"FlagWithValue", {"--night-mode=5"}, 1, nullptr, {}, {"Tavro server: Unexpected value after '--night-mode'."}},
};
// clang-format on

class ParseTable : public ::testing::TestWithParam<Case> {
protected:
    // Parsing changes process-wide state and does not assign each global on each path, so a case
    // that began with another's leftovers could pass or fail by order of running.
    void SetUp() override { restore(KStartValues); }
    // Repeated after the case so that tests outside this suite, which run in the same process, do
    // not inherit the options of the last row.
    void TearDown() override { restore(KStartValues); }
};

// Checks one row through both stages of parsing. The checks are EXPECTs, so a row that fails on
// its status still shows its differing lines and globals.
TEST_P(ParseTable, GlobalsLinesAndStatus) {
    const Case& c = GetParam();
    std::ostringstream out;
    std::ostringstream err;
    EngineOptions options;
    int status = KRuns;
    // The first stage parses the command line and returns false when start-up must end there,
    // leaving the exit status in the variable: 0 for --version, 1 for an unknown option. Only when
    // it returns true do the values get evaluated by the second stage, which reports failure as a
    // plain bool, mapped to 1 here.
    if (options.process(argList(c.args), out, err, &status)) {
        status = options.parseCommandLineArgs(out, err) ? KRuns : 1;
    }
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(lines(out.str()), c.out);
    EXPECT_EQ(lines(err.str()), c.err);
    // A row that exits leaves the globals partly assigned, depending on how far parsing got, so
    // they are not compared with the defaults. ErrorKeepsEarlierGlobalsAndSkipsLaterSteps pins
    // that partial state for one command line.
    if (c.status == KRuns) {
        Snapshot expected = parsedDefaults();
        if (c.edit) c.edit(expected);
        EXPECT_TRUE(sameGlobals(capture(), expected));
    }
}

// The name of a row becomes part of the test's name, so it must be unique in the table and consist
// of letters, digits or underscores; GoogleTest refuses to run otherwise.
INSTANTIATE_TEST_SUITE_P(Options, ParseTable, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A parse error ends parsing at once: what earlier steps assigned stays, later
// steps neither assign nor write.
TEST(ParseCommandLineArgs, ErrorKeepsEarlierGlobalsAndSkipsLaterSteps) {
    // This is a plain TEST without the ParseTable fixture, so it resets the globals itself, here
    // and at the end.
    restore(KStartValues);
    std::ostringstream out;
    std::ostringstream err;
    EngineOptions options;
    int status = KRuns;
    // The first stage must succeed: 10 is a well-formed value for --video-hz, and its range is
    // checked only in the second stage. The order of the arguments does not decide what is
    // evaluated first; the parser's own order of steps does.
    ASSERT_TRUE(options.process(argList({"--usb", "-n", "30", "-x", "--video-hz", "10"}), out, err, &status));
    EXPECT_FALSE(options.parseCommandLineArgs(out, err));
    // The night mode level is already stored when the error strikes, yet its report line is
    // absent, because that line belongs to the later summary. Only the accessory mode line is
    // written earlier.
    EXPECT_EQ(lines(out.str()), std::vector<std::string>{"enabled: accessory mode"});
    EXPECT_EQ(lines(err.str()), std::vector<std::string>{"--video-hz must be between 15 and 240"});
    // Built from the start values and not from parsedDefaults(), since the defaults of the steps
    // that were skipped have not been assigned either.
    Snapshot expected = KStartValues;
    expected.GUsbMode = true;
    expected.GFXNight = true;
    expected.GFXNightLevel = 30;
    expected.GCursorHide = true;  // -i absent, assigned in the same step
    expected.GClip = false;
    EXPECT_TRUE(sameGlobals(capture(), expected));  // GVyMode is assigned only after the summary
    restore(KStartValues);
}

// Before parsing, the globals hold the table's defaults except for those that
// parsing always assigns.
TEST(OptionGlobals, StartValues) {
    // Starts from the values after an empty parse and takes back the ones that parsing itself
    // assigns, which leaves the state before it.
    Snapshot expected = parsedDefaults();
    // The variable starts at 75, but an empty command line sets it to 0, so the two states differ
    // here.
    expected.GJPGQuality = 75;
    expected.GCursorHide = expected.GCursorLocal = expected.GCursorPosBroadcast = false;
    expected.GJPGHyper = expected.GClip = expected.GVyMode = false;
    EXPECT_TRUE(sameGlobals(KStartValues, expected));
    // The capture target is not part of Snapshot, so it is checked separately and read live. Any
    // test that stores another target must put the default record back, as
    // CaptureTargetIsCopiedWhole does at its end.
    const CaptureTarget target = GCaptureTarget.load();
    EXPECT_TRUE(target.primary);
    EXPECT_EQ(target.displayId, 0u);
    EXPECT_TRUE(target.name.empty());
}

// The capture target changes at run time while other threads read it: a reader
// must always see a whole record, never one name with another id.
TEST(OptionGlobals, CaptureTargetIsCopiedWhole) {
    // Two records that differ in both id and name, one name long and one short, so that a copy
    // mixing the two can be recognised. Neither is primary, which sets them apart from the initial
    // record.
    const CaptureTarget a{false, 7, L"Built-in Retina Display with a long name"};
    const CaptureTarget b{false, 9, L"Orvane Virtual"};
    std::atomic<bool> done{false};
    // Alternates the two records as fast as it can: even rounds store b, odd rounds store a, so
    // the last one stored is a.
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            GCaptureTarget.store(i % 2 ? a : b);
        done = true;
    });
    int torn = 0;
    while (!done) {
        const CaptureTarget t = GCaptureTarget.load();
        // The reader may run before the first store and then sees the default record, which is
        // neither a nor b and would say nothing about tearing.
        if (t.primary) continue;
        // Id 7 and a's name must appear together or not at all. A record with id 7 and b's name
        // gives true against false and is counted; so does id 9 with a's name.
        if ((t.displayId == 7) != (t.name == a.name)) ++torn;
    }
    // The thread uses locals of this test by reference, and destroying a thread that was not
    // joined ends the process, so the join must come before the test returns.
    writer.join();
    EXPECT_EQ(torn, 0);
    // Returns the live target to its default record, which StartValues expects whichever of the
    // two tests runs first.
    GCaptureTarget.store(CaptureTarget{});
}

TEST(DefaultArguments, OnlyWithoutArgumentsAndWithoutTerminal) {
    // An argument count of 1 means the program name alone. Both conditions are needed: with a
    // terminal, or with a second argument, the result below is empty. The arguments listed are
    // those of the LauncherDefaults row, whose effect on the globals is checked there.
    EXPECT_EQ(defaultArguments(1, "TavroServer", false),
              (std::vector<std::string>{"TavroServer", "-z", "-b", "-i", "-R", "1584", "1184", "!", "-d"}));
    EXPECT_TRUE(defaultArguments(1, "TavroServer", true).empty());
    EXPECT_TRUE(defaultArguments(2, "TavroServer", false).empty());
}

// One row for the values that start-up reads directly from the parser. There are no output lines
// or statuses here, since reading them writes no report that this table checks.
struct StartupCase {
    const char* name;
    std::vector<const char*> args;
    // Changes a StartupOptions that already holds the defaults; null leaves it as it is. The
    // "Defaults" row and the row with " 2 " both use null, because any integer other than 0,
    // blanks around it included, leaves echo cancelling on.
    void (*edit)(StartupOptions&);
};

void PrintTo(const StartupCase& c, std::ostream* os) {
    *os << c.name;
}

// clang-format off
const StartupCase KStartupCases[] = {
    {"Defaults", {}, nullptr},
    {"TrayChannelAndSetup", {"--ipc", "Tavro42", "--setup-mode", "-p", "6000"},
     [](StartupOptions& o) { o.hasIpc = true; o.ipc = "Tavro42"; o.setupMode = true; o.port = "6000"; }},
    {"InitialDisplayAsWritten", {"--initial-display", "1,800,600,1,0,200"},
     [](StartupOptions& o) { o.hasInitialDisplay = true; o.initialDisplay = "1,800,600,1,0,200"; }},
    {"MicKeepSelectedEchoOff", {"--remote-mic-keep-selected", "--remote-mic-echo-cancel", "0"},
     [](StartupOptions& o) { o.remoteMicKeepSelected = true; o.remoteMicEchoCancel = false; }},
    {"EchoTrimmedInteger", {"--remote-mic-echo-cancel", " 2 "}, nullptr},
    {"EchoWordIsOff", {"--remote-mic-echo-cancel", "yes"}, [](StartupOptions& o) { o.remoteMicEchoCancel = false; }},
    {"Probe", {"--usb-probe"}, [](StartupOptions& o) { o.usbProbe = o.usbProbeClaim = true; }},
    {"ProbeReadonlyWins", {"--usb-probe", "--usb-probe-readonly"}, [](StartupOptions& o) { o.usbProbe = true; }},
    {"BenchSeconds", {"--usb-bench", "30", "--usb-bench-frame", "1024"},
     [](StartupOptions& o) { o.usbBench = true; o.usbBenchSeconds = 30; o.usbBenchFrameKib = 1024; }},
    {"BenchWordIsOneSecond", {"--usb-bench", "abc"}, [](StartupOptions& o) { o.usbBench = true; o.usbBenchSeconds = 1; }},
    {"BenchZeroIsOneSecond", {"--usb-bench", "0"}, [](StartupOptions& o) { o.usbBench = true; o.usbBenchSeconds = 1; }},
    {"BenchFrameClampedLow", {"--usb-bench-frame", "2"}, [](StartupOptions& o) { o.usbBenchFrameKib = 4; }},
    {"BenchFrameClampedHigh", {"--usb-bench-frame", "9999"}, [](StartupOptions& o) { o.usbBenchFrameKib = 4096; }},
    {"BenchFrameBeyond32Bits", {"--usb-bench-frame", "99999999999"}, [](StartupOptions& o) { o.usbBenchFrameKib = 4; }},
    {"DebugLevel", {"--usb-debug", "2"}, [](StartupOptions& o) { o.usbDebugLevel = 2; }},
    {"DebugLevelUnchecked", {"--usb-debug", "-3"}, [](StartupOptions& o) { o.usbDebugLevel = -3; }},
    {"DebugLevelWord", {"--usb-debug", "loud"}, [](StartupOptions& o) { o.usbDebugLevel = 0; }},
};
// clang-format on

class StartupTable : public ::testing::TestWithParam<StartupCase> {};

// Uses a Qt parser directly instead of EngineOptions, and compares the returned structure field by
// field so that a failure names the field. Numbers are read leniently: a word counts as 0, which
// switches echo cancelling off for "yes" and becomes one second for "--usb-bench abc".
TEST_P(StartupTable, ValuesStartUpActsOn) {
    const StartupCase& c = GetParam();
    QCommandLineParser parser;
    setupCommandLineOptions(parser);
    // A hard stop, because reading options from a parser that rejected its command line would make
    // the comparisons below meaningless. Qt's own error text is added to the failure.
    ASSERT_TRUE(parser.parse(argList(c.args))) << parser.errorText().toStdString();
    StartupOptions want;
    // The port is still text at this point and has not been checked; parsePort() turns it into a
    // number and enforces the range.
    want.port = "5901";
    if (c.edit) c.edit(want);
    const StartupOptions got = readStartupOptions(parser);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.hasIpc, want.hasIpc);
    EXPECT_EQ(got.ipc, want.ipc);
    EXPECT_EQ(got.setupMode, want.setupMode);
    EXPECT_EQ(got.hasInitialDisplay, want.hasInitialDisplay);
    EXPECT_EQ(got.initialDisplay, want.initialDisplay);
    EXPECT_EQ(got.remoteMicKeepSelected, want.remoteMicKeepSelected);
    EXPECT_EQ(got.remoteMicEchoCancel, want.remoteMicEchoCancel);
    EXPECT_EQ(got.usbProbe, want.usbProbe);
    // Whether a probe claims the device matters only when there is a probe. With --usb-probe alone
    // it does; adding --usb-probe-readonly turns the claim off again while the probe stays on.
    if (want.usbProbe) {
        EXPECT_EQ(got.usbProbeClaim, want.usbProbeClaim);
    }
    EXPECT_EQ(got.usbBench, want.usbBench);
    EXPECT_EQ(got.usbBenchSeconds, want.usbBenchSeconds);
    // The frame size is limited to 4 to 4096 KiB: 2 becomes 4 and 9999 becomes 4096. A number too
    // large for 32 bits, 99999999999, ends at 4 and not at the upper limit.
    EXPECT_EQ(got.usbBenchFrameKib, want.usbBenchFrameKib);
    EXPECT_EQ(got.usbDebugLevel, want.usbDebugLevel);
}

INSTANTIATE_TEST_SUITE_P(Options, StartupTable, ::testing::ValuesIn(KStartupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParsePort, RangeAndMessage) {
    const struct {
        const char* value;
        // Zero can serve as the mark for rejection because port 0 is itself one of the rejected
        // values.
        int port;  // 0: rejected
    } cases[] = {{"5901", 5901}, {"1", 1},   {"65535", 65535}, {"0", 0},
                 {"65536", 0},   {"abc", 0}, {"", 0},          {"-1", 0}};
    for (const auto& c : cases) {
        // A value no row expects, so a call that returned true without storing a port would be
        // noticed.
        int port = -7;
        std::string error;
        const bool ok = parsePort(QString::fromLatin1(c.value), &port, &error);
        EXPECT_EQ(ok, c.port != 0) << c.value;
        if (ok) {
            EXPECT_EQ(port, c.port);
        } else {
            // The message repeats the argument as it was written. For the empty string it
            // therefore ends right after the colon and blank.
            EXPECT_EQ(error, std::string("Invalid port number: ") + c.value);
        }
    }
}

// Takes the fields in the order enabled, width, height, hidpi, mirror, scale. The good value uses
// opposite flags for hidpi and mirror, and different numbers elsewhere, so exchanging two fields
// would show.
TEST(ParseInitialDisplay, SixIntegersInRange) {
    InitialDisplay d;
    std::string error;
    ASSERT_TRUE(parseInitialDisplay(QStringLiteral("1,1280,800,0,1,150"), &d, &error)) << error;
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.width, 1280);
    EXPECT_EQ(d.height, 800);
    EXPECT_FALSE(d.hidpi);
    EXPECT_TRUE(d.mirror);
    EXPECT_EQ(d.scale, 150);

    // There are two messages for two stages: this one when splitting at commas does not give six
    // parts, the other when there are six but one of them is no acceptable number.
    const char* const KCount = "--initial-display requires six comma-separated integers";
    const char* const KRange = "invalid --initial-display intent";
    // "1,,600,1,0,200" still has six parts, the second empty, so it fails on range and not on
    // count. Flags accept only 0 and 1, hence the rejected 2, while width, height and scale must
    // be positive.
    const struct {
        const char* value;
        const char* message;
    } bad[] = {
        {"1,800,600", KCount},         {"1,800,600,1,0,200,7", KCount}, {"", KCount},
        {"2,800,600,1,0,200", KRange}, {"1,0,600,1,0,200", KRange},     {"1,800,-600,1,0,200", KRange},
        {"1,800,600,1,0,0", KRange},   {"1,800,600,x,0,200", KRange},   {"1,800,600,1,2,200", KRange},
        {"1,,600,1,0,200", KRange},
    };
    for (const auto& c : bad) {
        // Without clearing, a call that failed silently could pass on the message left by the
        // previous row.
        error.clear();
        EXPECT_FALSE(parseInitialDisplay(QString::fromLatin1(c.value), &d, &error)) << c.value;
        EXPECT_EQ(error, c.message) << c.value;
    }
}

// Looking up a name ignores case and accepts aliases; going back from a backend always gives the
// one main name, so "duplication" comes back as "dda" and "cG" as "cgds".
TEST(CaptureBackendNames, LookupBothWays) {
    const struct {
        const char* name;
        CaptureBackend backend;
    } names[] = {{"auto", CaptureAuto}, {"DDA", CaptureDda},   {"duplication", CaptureDda},
                 {"wgc", CaptureWgc},   {"Gdi", CaptureGdi},   {"idd", CaptureIdd},
                 {"sck", CaptureSck},   {"cgds", CaptureCgds}, {"cG", CaptureCgds}};
    for (const auto& n : names) {
        // Starts at a value that only the "sck" row expects, so in the other rows a lookup that
        // forgot to store its result would fail.
        CaptureBackend b = CaptureSck;
        EXPECT_TRUE(captureBackendFromName(n.name, &b)) << n.name;
        EXPECT_EQ(b, n.backend) << n.name;
    }
    CaptureBackend untouched = CaptureGdi;
    // The match covers the whole name: a shortened one, one with an extra letter, the empty string
    // and one with a trailing blank are all refused.
    for (const char* name : {"", "sc", "sckx", "cgd", "auto "}) {
        EXPECT_FALSE(captureBackendFromName(name, &untouched)) << name;
    }
    // A failed lookup must leave the caller's variable alone, so a caller can keep its earlier
    // choice.
    EXPECT_EQ(untouched, CaptureGdi);
    EXPECT_STREQ(captureBackendName(CaptureDda), "dda");
    EXPECT_STREQ(captureBackendName(CaptureCgds), "cgds");
    EXPECT_STREQ(captureBackendName(CaptureAuto), "auto");
    // A number outside the enumeration gives "auto", so callers get a printable name and never a
    // null pointer.
    EXPECT_STREQ(captureBackendName(static_cast<CaptureBackend>(42)), "auto");
}

// Names and value names of the 47 options, in listing order.
const char* const KListing[] = {
    "-p, --port <port>",
    "--usb",
    "--auth",
    "-c, --virtual-cursor",
    "-i, --show-cursor",
    "-b, --local-cursor",
    "-n, --night-mode",
    "-g, --gray-mode",
    "-N, --color-matrix",
    "-f, --fine-scrolling",
    "-w, --wheel-lines",
    "-r, --reverse-scroll",
    "-k, --swap-meta-alt",
    "-t, --sticky-keys",
    "-m, --ignore-middle-mouse",
    "-x, --clipboard",
    "--profile",
    "--no-hwdirty",
    "--os-damage",
    "--apple-scale",
    "--remote-mic-keep-selected",
    "--remote-mic-echo-cancel <0|1>",
    "--capture <backend>",
    "-q, --quantize",
    "-Q, --force-format",
    "-j, --jpeg-quality <quality>",
    "-s, --chroma-subsampling",
    "-y, --hyperjpg",
    "-z, --vy",
    "-C, --invert-update-mode",
    "-G, --sck",
    "-d, --display-helper",
    "--standalone-display",
    "--initial-display <intent>",
    "--video-hz <hz>",
    "--video-codec",
    "--video-bitrate <kbps>",
    "--usb-probe",
    "--usb-probe-readonly",
    "--usb-bench <seconds>",
    "--usb-bench-frame <kib>",
    "--usb-debug <level>",
    "-T, --test-pattern",
    "--fps <fps>",
    "-R, --resize",
    "--ipc <path>",
    "--setup-mode",
};
// Ties this listing to the option table at compile time: adding or removing an option stops the
// build until the listing follows.
static_assert(sizeof(KListing) / sizeof(KListing[0]) == KOptionCount);

// Removes blanks and newlines but no other characters. Both sides of a comparison must pass
// through it; line breaks and the width of gaps then no longer matter, while punctuation and
// letters still do.
std::string withoutSpace(const std::string& text) {
    std::string s;
    for (char c : text) {
        if (c != ' ' && c != '\n') s += c;
    }
    return s;
}

TEST(Help, ProcessPrintsTheListingInTableOrder) {
    std::ostringstream out;
    std::ostringstream err;
    EngineOptions options;
    int status = KRuns;
    // False with status 0 means that start-up ends normally after the listing; the second stage is
    // not run.
    EXPECT_FALSE(options.process(argList({"--help"}), out, err, &status));
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(err.str().empty());
    const std::string help = out.str();
    EXPECT_EQ(help, helpText().toStdString());

    const std::vector<std::string> helpLines = lines(help);
    // Guards the index that follows, which would otherwise read past the end if the help came out
    // shorter.
    ASSERT_GE(helpLines.size(), 2u);
    EXPECT_EQ(helpLines[1], "Tavro server");

    // The built-in options come first, then every entry once, in order.
    size_t last = help.find("\n  -v, --version ");
    ASSERT_NE(last, std::string::npos);
    // The version entry must come after the help entry; its position is then the lower bound for
    // the first option of the listing.
    ASSERT_LT(help.find("\n  -h, --help "), last);
    for (const char* names : KListing) {
        // The newline and indent in front and the blank behind anchor the whole name. Otherwise
        // "--usb" would also be found inside "--usb-probe", or in the middle of a description.
        const size_t at = help.find(std::string("\n  ") + names + " ");
        // Must come before the comparison: npos is the largest size_t, so a name that was not
        // found would count as lying after the previous one.
        ASSERT_NE(at, std::string::npos) << names;
        EXPECT_GT(at, last) << names;
        // Each entry becomes the bound for the next, so two exchanged options fail at the second
        // of them.
        last = at;
    }
}

// Texts whose spacing or punctuation is easy to get wrong. Qt wraps long
// lines, so the comparison ignores blanks and line breaks.
TEST(Help, SelectedTextsAreExact) {
    // Stripped once here, while each expected text is stripped in the loop below. The search
    // covers the whole help, so a text is proved present but not tied to a particular option.
    const std::string help = withoutSpace(helpText().toStdString());
    const char* const texts[] = {
        "Force reduced pixel format for third-party clients.\n"
        "  -Q              : 15-bit color (5 bits a channel in the 5-6-5 16bpp wire format)\n"
        "  -Q !            : 6-bit color (2-2-2 RGB in 8bpp wire format)\n"
        "  -Q @           : 6-bit color with Bayer dithering (better gradients/photos)\n"
        "The server advertises that format; a client that sets its own format\n"
        "gets the same reduced colors in the format it set.",
        "Provide 25 numbers after the flag, row by row (left to right).",
        "-N 0.50 -0.78 -0.78 0.00 0.00 -0.56 0.72 -0.56 0.00 0.00 -0.94 -0.94 0.34 0.00 0.00 0.00 0.00 0.00 "
        "1.00 0.00 1.00 1.00 1.00 0.00 1.00\n"
        "Shorthand: -N <percent> applies a simple dimming matrix (fractional allowed),\n"
        "e.g. -N 64 (64% brightness), -N 75.3 (75.3% brightness).\n"
        "Per-channel dim: -N <R> <G> <B>, e.g. -N 64 50.2 57.523\n"
        "3x3 mix (percentages, per output channel): -N 25 25 25 15 15 15 0 0 0",
        "Control JPEG chroma subsampling.\n"
        "  -s              : Always enable 4:2:2 chroma subsampling\n"
        "  -s !            : Always enable 4:2:0 chroma subsampling\n"
        "  -s <threshold>  : Disable chroma subsampling when quality >= threshold (uses 4:2:2)\n"
        "  -s ! <threshold>: Disable chroma subsampling when quality >= threshold (uses 4:2:0)\n"
        "  (no -s)         : Always disable chroma subsampling (no chroma subsampling)",
        "Which way of getting the screen to use.\n"
        "  auto (default)  : ScreenCaptureKit on macOS 14+, CGDisplayStream on 13\n"
        "                    (Ventura's ScreenCaptureKit was unstable enough that\n"
        "                    Auto refuses it there on purpose)\n"
        "  sck             : ScreenCaptureKit\n"
        "  cgds            : CGDisplayStream; deprecated, and the Ventura fallback\n"
        "Naming one forces it. A forced choice is never silently substituted:\n"
        "if it cannot start, the server says so and stops. --sck / -G is kept as\n"
        "an alias for --capture sck so existing scripts do not break.",
        "macOS/Windows: keep Tavro selected as default input until the remote mic session ends. "
        "By default, a manual device change is respected.",
        "Configure modifier key mapping.\n"
        "  -k              : Swap Option and Command keys\n"
        "  -k !            : Ctrl-to-Meta mode (LCtrl->Cmd, RCtrl->LCtrl, RAlt->RCmd)\n"
        "  -k @            : Ctrl-to-Meta+Click mode (LCtrl->Cmd, RAlt->LCtrl, RCtrl->Left Click)",
        // -R leaves the test pattern's size alone: the listing says so.
        "macOS will scale the screen capture to fit these dimensions.\n"
        "The test pattern (-T) is not scaled: -T WxH sets its size.",
        // -x turns synchronization off: the listing says so.
        "Turn off clipboard synchronization between client and server (on by default)",
    };
    for (const char* text : texts) {
        EXPECT_NE(help.find(withoutSpace(text)), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace Tavro
