/*
 * Turns the command line into the engine's global switches and a StartupOptions value, and reports
 * on the given streams what was enabled or refused. EngineOptions joins the steps: its constructor
 * fills the parser, process takes the colour matrix out of the words and parses the rest, and
 * parseCommandLineArgs then sets the globals. That order is needed, because the parser can answer
 * only after it has parsed. The parser tells whether an option was given, while optional words
 * after a flag are found by searching the same word list. A refused value ends the pass at once,
 * and globals assigned before it keep their new values.
 */
#include "engine/core/Options.h"

#include "engine/base/CaptureBackend.h"
#include "engine/base/Global.h"

#include <QByteArray>

#include <algorithm>
#include <ostream>

namespace Tavro {
namespace {

// Written for any count of numbers other than 1, 3, 9 or 25, including none at all.
const char KColorMatrixUsage[] =
    "Color matrix (-N) requires 1 number (dim all channels), 3 numbers (dim R/G/B independently, "
    "e.g. -N 64 50.2 57.523), 9 numbers (3x3 mix as percentages, e.g. -N 25 25 25 15 15 15 0 0 0), "
    "or 25 numbers (a full 5x5 matrix, row by row)";

// A notice on the error stream, not a failure: option reading goes on after it.
const char KAuthNotAvailable[] =
    "--auth ignored: authentication is not available in this version (coming soon); every client that "
    "reaches the port is served without a password";

// Writes one line and flushes it, so that lines of out and err keep their
// order in a shared log.
void writeLine(std::ostream& stream, const std::string& text) {
    stream << text << '\n';
    stream.flush();
}

// The result is UTF-8, so words quoted in error lines keep letters outside ASCII.
std::string str(const QString& text) {
    return text.toStdString();
}

// A decimal 32-bit integer as QString::toInt reads it.
bool readInt(const QString& text, int* value) {
    // The fixed base 10 means that 010 reads as 10 and 0x10 fails. Text outside the 32-bit range
    // fails too. On failure *value is left alone.
    bool ok = false;
    const int v = text.toInt(&ok, 10);
    if (ok) *value = v;
    return ok;
}

// Both limits are allowed values. The output is written only on success, so a caller can load a
// default beforehand and keep it when the text is refused.
bool readIntInRange(const QString& text, int low, int high, int* value) {
    int v = 0;
    if (!readInt(text, &v) || v < low || v > high) return false;
    *value = v;
    return true;
}

// Index of the first argument that is exactly the short form, else of the
// first that is exactly the long form; -1 when the option was written in any
// other shape (combined short options, "--long=value") or not at all. Index 0
// is the program name and never an option.
int positionOf(const QStringList& args, const char* shortForm, const char* longForm) {
    // The short form wins even when the long one stands earlier: in "--night-mode 30 -n 60" this
    // returns the index of -n, and the level becomes 60.
    const int s = args.indexOf(QString::fromLatin1(shortForm), 1);
    return s >= 0 ? s : args.indexOf(QString::fromLatin1(longForm), 1);
}

// Index of the first argument equal to either form.
int positionOfEither(const QStringList& args, const char* shortForm, const char* longForm) {
    // Unlike positionOf, this takes whichever form comes first: "--resize 800 600 -R 1024 768"
    // yields the index of --resize, and so 800x600.
    const QString s = QString::fromLatin1(shortForm);
    const QString l = QString::fromLatin1(longForm);
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == s || args[i] == l) return i;
    }
    return -1;
}

// The word after position i, or an empty string when there is no position,
// no word, or the word begins with "-" (words beginning with "-" are options,
// never trailing values).
QString getNext(const QStringList& args, int i) {
    // The test for a negative position has to come first: with -1, i + 1 would be 0 and the
    // program name would pass for a trailing value.
    if (i < 0 || i + 1 >= args.size() || args[i + 1].startsWith(QLatin1Char('-'))) return QString();
    return args[i + 1];
}

// The word at index i when the option has a position; empty otherwise.
QString wordAt(const QStringList& args, int position, int i) {
    // Words beginning with "-" are returned here, unlike in getNext. The callers compare the
    // result with "!" and "@" only, so a following option matches neither.
    if (position < 0 || i >= args.size()) return QString();
    return args[i];
}

// One or two integers 1..max after position i: the first sets both outputs,
// a second word that does not begin with "-" and is in range replaces the
// second. False, outputs unchanged, when the first word is missing or out of
// range.
bool parseTwoInts(const QStringList& args, int i, int* first, int* second, int max) {
    // Callers load their defaults first and ignore the result. With defaults 3 and 1 and a maximum
    // of 100, "-c" keeps 3 and 1, "-c 5" gives 5 and 5, "-c 5 2" gives 5 and 2, and "-c 5 200"
    // gives 5 and 5.
    if (i < 0 || i + 1 >= args.size()) return false;
    int a = 0;
    if (!readIntInRange(args[i + 1], 1, max, &a)) return false;
    *first = a;
    *second = a;
    if (i + 2 < args.size() && !args[i + 2].startsWith(QLatin1Char('-'))) {
        int b = 0;
        if (readIntInRange(args[i + 2], 1, max, &b)) *second = b;
    }
    return true;
}

// The "enabled" lines of the switches parseCommandLineArgs has read before
// its options with trailing values, taken from the globals.
void writeSummary(std::ostream& out) {
    // The global holds bits per second, so 6000000 is shown as 6000 kbit/s. The bit rate must
    // therefore be assigned before this function runs.
    if (GVideoCodec) {
        writeLine(out, "enabled: video codec (" + std::to_string(GVideoBitrate / 1000) + " kbit/s)");
    }
    if (!GCursorHide) writeLine(out, "enabled: server-side cursor");
    // Testing the helper alone is enough, because parseCommandLineArgs switches it on whenever the
    // standalone display is asked for.
    if (GDisplayHelper) {
        writeLine(out,
                  GDisplayStandalone ? "enabled: display helper (standalone)" : "enabled: display helper");
    }
    if (GFXNight) {
        writeLine(out, "enabled: night mode (" + std::to_string(GFXNightLevel) + "% brightness)");
    }
    if (GFXColorMatrix) writeLine(out, "enabled: color matrix");
    switch (GKeySwap) {
        case 1:
            writeLine(out, "enabled: keyswap (swap meta and alt)");
            break;
        case 2:
            writeLine(out, "enabled: keyswap (ctrl-to-meta: LCtrl->Meta, RCtrl->LCtrl, RAlt->RMeta)");
            break;
        case 3:
            writeLine(out,
                      "enabled: keyswap (ctrl-to-meta+click: LCtrl->Meta, RAlt->LCtrl, RCtrl->LeftClick)");
            break;
        default:
            break;
    }
    if (GClip) writeLine(out, "enabled: clipboard");
    if (GFXQuantize) writeLine(out, "enabled: quantization (6-bit color depth, 64 shades)");
    if (GForcePixelFormat == 1) {
        writeLine(out, "enabled: force 15-bit color (RGB555 in 16bpp)");
    } else if (GForcePixelFormat == 2) {
        writeLine(out, GFXDither ? "enabled: force 6-bit color with Bayer dithering (RGB222 in 8bpp)"
                                 : "enabled: force 6-bit color (RGB222 in 8bpp)");
    }
    if (GKeyDisableMMB) writeLine(out, "enabled: ignore middle mouse button");
    if (GKeySticky) writeLine(out, "enabled: sticky keys");
    // Automatic choice prints nothing, even when --capture auto was written out.
    if (GCaptureBackend != CaptureAuto) {
        writeLine(out, std::string("enabled: capture backend ") + captureBackendName(GCaptureBackend));
    }
}

}  // namespace

// Supplies a full argument list when the program was started without arguments and its input is
// not a terminal; otherwise the result is empty. The order counts: "!" must follow the two sizes,
// where -R reads it as its cursor switch, and -b is followed by an option so that it stays in its
// plain form.
std::vector<std::string> defaultArguments(int argc, const char* programName, bool stdinIsTerminal) {
    if (argc != 1 || stdinIsTerminal) return {};
    // Index 0 must be filled even for a null name, since the searches for options begin at index
    // 1.
    return {programName ? programName : "", "-z", "-b", "-i", "-R", "1584", "1184", "!", "-d"};
}

// Has to run before the parser sees the words: weights such as -0.78 begin with a dash and would
// be taken for options. The option and its numbers are therefore left out of *rest. On a wrong
// count neither *rest nor the globals are touched.
bool applyColorMatrixOption(const QStringList& args, QStringList* rest, std::ostream& err) {
    int at = args.indexOf(QStringLiteral("-N"), 1);
    if (at < 0) at = args.indexOf(QStringLiteral("--color-matrix"), 1);
    if (at < 0) {
        *rest = args;
        return true;
    }

    float m[25] = {};
    int n = 0;
    // Counting stops at the first word that is not a number, or after 25:
    // numbers after the 25th stay in the list.
    for (int i = at + 1; i < args.size() && n < 25; ++i) {
        // toFloat expects a point as decimal separator whatever the system's locale. A following
        // option such as -z is no number and ends the count, so "-N 64 -z" counts one.
        bool ok = false;
        const float v = args[i].toFloat(&ok);
        if (!ok) break;
        m[n++] = v;
    }

    // Single precision throughout; rows are output red, green, blue.
    float rows[12] = {};
    const float percent = 0.01f;
    // In the 5x5 layout a row belongs to an input and a column to an output, so the weights are
    // transposed here. Rows four and five both add a constant, scaled from 0..1 to channel units.
    // With the inversion preset from the help text, output red is 0.50 R - 0.56 G - 0.94 B + 255:
    // white gives 0 and black gives 255. The last two columns are not used.
    if (n == 25) {
        for (int k = 0; k < 3; ++k) {
            rows[4 * k + 0] = m[k];
            rows[4 * k + 1] = m[5 + k];
            rows[4 * k + 2] = m[10 + k];
            rows[4 * k + 3] = (m[15 + k] + m[20 + k]) * 255.0f;
        }
    } else if (n == 9) {
        // Nine numbers already come one row per output, so nothing is transposed. "25 25 25 15 15
        // 15 0 0 0" makes red 0.25 and green 0.15 of the sum of the inputs, and blue 0. The
        // offsets stay 0.
        for (int k = 0; k < 3; ++k) {
            for (int c = 0; c < 3; ++c)
                rows[4 * k + c] = m[3 * k + c] * percent;
        }
    } else if (n == 3 || n == 1) {
        // With four entries a row, indexes 0, 5 and 10 are the diagonal, where each channel feeds
        // itself. "-N 64" sets all three to 0.64.
        for (int k = 0; k < 3; ++k)
            rows[5 * k] = m[n == 3 ? k : 0] * percent;
    } else {
        writeLine(err, KColorMatrixUsage);
        return false;
    }

    // The globals are written only here, after the count has been accepted.
    std::copy(rows, rows + 12, GColorMatrixCoeffs);
    GFXColorMatrix = true;
    *rest = args;
    // One more than the count, for the option word itself: "prog -N 64 -z" becomes "prog -z".
    rest->remove(at, n + 1);
    return true;
}

// False means that the program should end with *exitStatus: 1 after a parse error, 0 after
// printing version or help. When the result is true, *exitStatus is not written.
bool processCommandLine(QCommandLineParser& parser, const QStringList& args, std::ostream& out,
                        std::ostream& err, int* exitStatus) {
    if (!parser.parse(args)) {
        writeLine(err, std::string(KApplicationName) + ": " + str(parser.errorText()));
        *exitStatus = 1;
        return false;
    }
    // Asked before help, so if both are given only the version is printed.
    if (parser.isSet(QStringLiteral("version"))) {
        writeLine(out, str(versionText()));
        *exitStatus = 0;
        return false;
    }
    // isSet prints a warning for a name the parser does not define, whereas a search in
    // optionNames just finds nothing, so help-all is looked up that way.
    if (parser.isSet(QStringLiteral("help")) || parser.optionNames().contains(QStringLiteral("help-all"))) {
        out << str(parser.helpText());
        out.flush();
        *exitStatus = 0;
        return false;
    }
    return true;
}

// Expects a parser that has already parsed exactly these words, since positions found in args are
// matched with what the parser reports. Several steps depend on earlier ones: the protocol mode
// needs GUsbMode, and the summary needs the switches it prints.
bool parseCommandLineArgs(const QCommandLineParser& parser, const QStringList& args, std::ostream& out,
                          std::ostream& err) {
    // True only for options really written, not for defaults. It is also true for combined
    // letters, for which positionOf returns -1, so code that reads trailing words has to cope with
    // that value.
    auto given = [&parser](const char* longName) { return parser.isSet(QString::fromLatin1(longName)); };

    // Accessory mode, announced first.
    GUsbMode = given("usb");
    if (GUsbMode) writeLine(out, "enabled: accessory mode");

    // Plain switches, whose "enabled" lines come with the summary below,
    // and the first options whose values are checked.
    GCursorHide = !given("show-cursor");

    // Accepted as before, but the clients' security type stays None: a
    // person who asks for authentication is told that there is none.
    if (given("auth")) writeLine(err, KAuthNotAvailable);

    GFXNight = given("night-mode");
    if (GFXNight) {
        // "-n 64" gives 64, and "-n" before another option gives 50 silently. "-n 0" gives 50 with
        // a message; unlike other bad values it does not stop the start.
        int level = 50;
        const QString v = getNext(args, positionOf(args, "-n", "--night-mode"));
        if (!v.isEmpty() && !readIntInRange(v, 1, 100, &level)) {
            writeLine(err, "Invalid night mode brightness: " + str(v) + " (must be 1-100), using 50");
            level = 50;
        }
        GFXNightLevel = level;
    }

    GKeySwap = 0;
    if (given("swap-meta-alt")) {
        const int at = positionOfEither(args, "-k", "--swap-meta-alt");
        const QString v = wordAt(args, at, at + 1);
        // Without a position the word is empty, so combined letters such as -xk select the plain
        // swap, 1.
        GKeySwap = v == QLatin1String("!") ? 2 : v == QLatin1String("@") ? 3 : 1;
    }

    // The option works in reverse: giving it turns the clipboard off.
    GClip = !given("clipboard");
    GTrustOsDamage = given("os-damage");
    GAppleScale = given("apple-scale");

    const bool captureGiven = given("capture");
    if (captureGiven) {
        const QString name = parser.value(QStringLiteral("capture"));
        // Kept in a named variable because the string_view in the next call points into its bytes.
        const QByteArray latin1 = name.toLatin1();
        CaptureBackend backend = CaptureAuto;
        if (!captureBackendFromName(std::string_view(latin1.constData(), size_t(latin1.size())), &backend)) {
            writeLine(err,
                      "--capture: no such backend as \"" + str(name) + "\"; it is one of auto, sck, cgds");
            return false;
        }
        GCaptureBackend = backend;
    }
    // The alias yields to --capture whatever that names: "--capture auto -G" stays automatic.
    if (given("sck") && !captureGiven) GCaptureBackend = CaptureSck;

    GFXQuantize = given("quantize");

    if (given("force-format")) {
        GForcePixelFormat = 1;
        const int at = positionOfEither(args, "-Q", "--force-format");
        const QString v = wordAt(args, at, at + 1);
        if (v == QLatin1String("@")) {
            GForcePixelFormat = 2;
            GFXDither = true;
        } else if (v == QLatin1String("!")) {
            GForcePixelFormat = 2;
        }
    }

    GKeyDisableMMB = given("ignore-middle-mouse");
    GKeySticky = given("sticky-keys");
    GDisplayHelper = given("display-helper");
    GDisplayStandalone = given("standalone-display");
    // Must come before the summary, which looks at the standalone switch only when the helper is
    // on.
    if (GDisplayStandalone) GDisplayHelper = true;

    if (given("video-hz")) {
        int hz = 0;
        // Read from the parser, so "--video-hz=60" works as well as two words. Without the option
        // GVideoHz keeps its start value.
        if (!readIntInRange(parser.value(QStringLiteral("video-hz")), 15, 240, &hz)) {
            writeLine(err, "--video-hz must be between 15 and 240");
            return false;
        }
        GVideoHz = hz;
    }

    // The video ceiling, announced on every start.
    writeLine(out, "video ceiling: " + std::to_string(GVideoHz) + "Hz over the network");

    // The video coder and its bit rate.
    GVideoCodec = given("video-codec");
    if (given("video-bitrate")) {
        int kbps = 0;
        if (!readIntInRange(parser.value(QStringLiteral("video-bitrate")), 500, 100000, &kbps)) {
            writeLine(err, "--video-bitrate must be between 500 and 100000");
            return false;
        }
        // Stored in bits per second; the upper limit of 100000 gives 100000000, which fits 32
        // bits.
        GVideoBitrate = kbps * 1000;
    }

    // The summary of the switches read so far.
    writeSummary(out);

    // Options with trailing values, each announced on its own line.
    if (given("virtual-cursor")) {
        GCursorVirtual = true;
        int size = 3;
        int border = 1;
        parseTwoInts(args, positionOf(args, "-c", "--virtual-cursor"), &size, &border, 100);
        GCursorVirtualSize = size;
        GCursorVirtualBorder = border;
        writeLine(out, "enabled: virtual cursor with size=" + std::to_string(size) +
                           ", border=" + std::to_string(border));
    }

    if (given("gray-mode")) {
        GFXMono = true;
        bool r = false, g = false, b = false;
        const int at = positionOf(args, "-g", "--gray-mode");
        // The test of the position belongs in the condition: with -1 the loop would begin at the
        // program name.
        for (int i = at + 1; at >= 0 && i < args.size(); ++i) {
            const QString word = args[i].toLower();
            if (word == QLatin1String("r")) {
                r = true;
            } else if (word == QLatin1String("g")) {
                g = true;
            } else if (word == QLatin1String("b")) {
                b = true;
            } else {
                break;  // an option or any other word ends the channel list
            }
        }
        // No channel named means all three. "-g g b" selects green and blue, but "-g gb" selects
        // all, because "gb" is no channel word and ends the list.
        if (!r && !g && !b) r = g = b = true;
        GFXMonoR = r;
        GFXMonoG = g;
        GFXMonoB = b;
        std::string channels;
        for (const auto& [on, name] : {std::pair{r, "R"}, std::pair{g, "G"}, std::pair{b, "B"}}) {
            if (!on) continue;
            if (!channels.empty()) channels += '+';
            channels += name;
        }
        writeLine(out, "enabled: grayscale (channels: " + channels + ")");
    }

    if (given("fine-scrolling")) {
        GScrollHD = true;
        int y = 30;
        int x = 30;
        // The first word is vertical, the second horizontal: "-f 100 50" scrolls 100 and 50
        // pixels, "-f 50" scrolls 50 both ways.
        parseTwoInts(args, positionOf(args, "-f", "--fine-scrolling"), &y, &x, 1000);
        GScrollHDY = y;
        GScrollHDX = x;
        writeLine(out, y == x ? "enabled: fine scrolling (" + std::to_string(y) + " pixels per wheel event)"
                              : "enabled: fine scrolling (" + std::to_string(y) + " pixels vertical, " +
                                    std::to_string(x) + " pixels horizontal)");
    }

    if (given("wheel-lines")) {
        // One line is the value of a bare -w. Without the option the globals are not assigned
        // here.
        int y = 1;
        int x = 1;
        parseTwoInts(args, positionOf(args, "-w", "--wheel-lines"), &y, &x, 100);
        GScrollWheelY = y;
        GScrollWheelX = x;
        writeLine(out, y == x ? "enabled: wheel scrolling " + std::to_string(y) + " lines per wheel event"
                              : "enabled: wheel scrolling " + std::to_string(y) + " lines vertical, " +
                                    std::to_string(x) + " lines horizontal");
    }

    GScrollInvertY = false;
    GScrollInvertX = false;
    if (given("reverse-scroll")) {
        // Lower-casing makes "VH" equal to "vh". Any other word, or none, falls through to
        // vertical only.
        const QString v = getNext(args, positionOf(args, "-r", "--reverse-scroll")).toLower();
        if (v == QLatin1String("h")) {
            GScrollInvertX = true;
            writeLine(out, "enabled: scroll inversion, HORIZONTAL only");
        } else if (v == QLatin1String("vh") || v == QLatin1String("hv")) {
            GScrollInvertY = true;
            GScrollInvertX = true;
            writeLine(out, "enabled: scroll inversion, BOTH vertical and horizontal");
        } else {
            GScrollInvertY = true;
            writeLine(out, "enabled: scroll inversion, VERTICAL only");
        }
    }

    const bool vyGiven = given("vy");
    // USB mode implies the protocol, so GUsbMode must have been set by now.
    GVyMode = vyGiven || GUsbMode;
    if (GVyMode && !vyGiven) {
        writeLine(out, "enabled: Vy client protocol (implied by USB)");
    } else if (!GVyMode) {
        writeLine(out, "enabled: third-party client compatibility");
    }

    GUpdateModeInvert = given("invert-update-mode");
    if (GUpdateModeInvert) {
        writeLine(out, GVyMode ? "enabled: request-response update mode (inverted from Vy default)"
                               : "enabled: constant (push) update mode (inverted from non-Vy default)");
    }

    // The sense is reversed: without -b the cursor switches are on, a plain -b turns them off, and
    // "-b !" turns them on again with GCursorBasic added.
    if (!given("local-cursor")) {
        GCursorLocal = true;
        GCursorBasic = false;
        GCursorPosBroadcast = true;
        writeLine(out, "enabled: cursor");
        writeLine(out, "enabled: cursor position broadcast");
    } else {
        const bool legacy = getNext(args, positionOf(args, "-b", "--local-cursor")) == QLatin1String("!");
        GCursorLocal = legacy;
        GCursorBasic = legacy;
        GCursorPosBroadcast = legacy;
        if (legacy) {
            writeLine(out, "enabled: cursor (RichCursor legacy mode)");
            writeLine(out, "enabled: cursor position broadcast");
        }
    }

    GJPGQuality = 0;
    if (given("jpeg-quality")) {
        // The number is taken from the word list, not from the parser, so it has to be a word of
        // its own after the option, as in "-j 80".
        const int at = positionOf(args, "-j", "--jpeg-quality");
        if (at < 0 || at + 1 >= args.size()) {
            writeLine(err, "Missing JPEG quality value after -j flag");
            return false;
        }
        int quality = 0;
        if (!readIntInRange(args[at + 1], 1, 100, &quality)) {
            writeLine(err, "Invalid JPEG quality: " + str(args[at + 1]) + " (must be 1-100)");
            return false;
        }
        GJPGQuality = quality;
    }

    // Not given: -1, never subsample. Assigned here rather than left to the
    // start value so that every reader sees the documented default.
    GJPGChroma = -1;
    if (given("chroma-subsampling")) {
        const int at = positionOf(args, "-s", "--chroma-subsampling");
        const bool bang = getNext(args, at) == QLatin1String("!");
        int threshold = 0;
        // Without a position (combined short options) there are no trailing
        // words to read: the program name at index 0 is never a threshold.
        const int p = at + 1 + (bang ? 1 : 0);
        // For "-s ! 85" with -s at index 1, p is 3 and the threshold 85. "-s 85" gives p = 2, and
        // a bare -s leaves the threshold at 0, which means none. A word here that is not a number
        // from 1 to 100 ends the start.
        if (at >= 0 && p < args.size() && !args[p].startsWith(QLatin1Char('-'))) {
            if (!readIntInRange(args[p], 1, 100, &threshold)) {
                writeLine(err, "Invalid chroma subsampling threshold: " + str(args[p]) + " (must be 1-100)");
                return false;
            }
        }
        GJPGChroma = threshold;
        GJPGChroma420 = bang;
    }

    if (!given("hyperjpg")) {
        GJPGHyper = true;
        GDebugHyper = false;
        writeLine(out, "enabled: HyperJPG");
    } else {
        // A plain -y switches the encoder off; "-y !" keeps it on with debugging, so one value
        // serves both globals.
        const bool debug = getNext(args, positionOf(args, "-y", "--hyperjpg")) == QLatin1String("!");
        GJPGHyper = debug;
        GDebugHyper = debug;
        if (debug) writeLine(out, "enabled: HyperJPG with DEBUG MODE");
    }

    if (given("fps")) {
        const QString value = parser.value(QStringLiteral("fps"));
        int fps = 0;
        if (!readIntInRange(value, 1, 120, &fps)) {
            writeLine(err, "Invalid FPS value: " + str(value) + " (must be 1-120)");
            return false;
        }
        GCaptureFPS = fps;
    }

    if (given("resize")) {
        int w = 1584;
        int h = 1184;
        const int at = positionOfEither(args, "-R", "--resize");
        // Both sizes must be present. "-R 1600" alone keeps 1584x1184 instead of mixing one given
        // side with one default.
        if (at >= 0 && at + 2 < args.size() && !args[at + 1].startsWith(QLatin1Char('-')) &&
            !args[at + 2].startsWith(QLatin1Char('-'))) {
            // toInt returns 0 for text that is no integer, so the test for positive values below
            // also refuses words.
            const int rw = args[at + 1].toInt();
            const int rh = args[at + 2].toInt();
            if (rw > 0 && rh > 0) {
                w = rw;
                h = rh;
            }
            if (at + 3 < args.size() && args[at + 3] == QLatin1String("!")) GCaptureResizeCursor = true;
        }
        GCaptureResizeW = w;
        GCaptureResizeH = h;
        writeLine(out, "enabled: " + std::to_string(w) + "x" + std::to_string(h) + " resize" +
                           (GCaptureResizeCursor ? " cursor" : ""));
    }

    if (given("test-pattern")) {
        GTestPattern = true;
        const QString v = getNext(args, positionOfEither(args, "-T", "--test-pattern"));
        if (!v.isEmpty()) {
            // Empty parts are kept so that "800x" gives two parts, of which the second fails as a
            // number. A malformed size leaves the pattern's current size in place.
            const QStringList parts = v.split(QLatin1Char('x'), Qt::KeepEmptyParts);
            int w = 0;
            int h = 0;
            if (parts.size() == 2 && readInt(parts[0], &w) && readInt(parts[1], &h) && w > 0 && h > 0) {
                GTestPatternW = w;
                GTestPatternH = h;
            }
        }
        writeLine(out, "enabled: test pattern " + std::to_string(GTestPatternW) + "x" +
                           std::to_string(GTestPatternH));
        // The pattern is drawn at its own size; -R scales a captured screen
        // only, and a person who gives both would otherwise wonder why the
        // size they asked for does not come.
        if (GCaptureResizeW.load() > 0 && GCaptureResizeH.load() > 0)
            writeLine(out, "-R does not scale the test pattern: it stays " + std::to_string(GTestPatternW) +
                               "x" + std::to_string(GTestPatternH) + " (-T WxH sets its size)");
    }

    return true;
}

// Collects values without failing: port and initial display stay text, for parsePort and
// parseInitialDisplay to check and report on.
StartupOptions readStartupOptions(const QCommandLineParser& parser) {
    auto given = [&parser](const char* longName) { return parser.isSet(QString::fromLatin1(longName)); };
    auto value = [&parser](const char* longName) { return parser.value(QString::fromLatin1(longName)); };

    StartupOptions o;
    o.port = value("port");
    o.hasIpc = given("ipc");
    o.ipc = value("ipc");
    o.setupMode = given("setup-mode");
    o.hasInitialDisplay = given("initial-display");
    o.initialDisplay = value("initial-display");
    o.remoteMicKeepSelected = given("remote-mic-keep-selected");
    int echo = 0;
    // The table's default "1" makes this true when the option is absent. "0" and text that is no
    // integer give false, any other integer true.
    o.remoteMicEchoCancel = readInt(value("remote-mic-echo-cancel").trimmed(), &echo) && echo != 0;

    // The read-only form implies the probe, and it wins over --usb-probe when both are given:
    // nothing is claimed.
    const bool readonly = given("usb-probe-readonly");
    o.usbProbe = readonly || given("usb-probe");
    o.usbProbeClaim = !readonly;

    // Words that are not 32-bit integers read as 0.
    o.usbBench = given("usb-bench");
    o.usbBenchSeconds = std::max(1, value("usb-bench").toInt());
    // The size is held between 4 and 4096 KiB, so an unreadable word, read as 0, becomes 4. The
    // seconds above get a minimum of 1 in the same way.
    o.usbBenchFrameKib = std::clamp(value("usb-bench-frame").toInt(), 4, 4096);
    o.usbDebugLevel = value("usb-debug").toInt();
    return o;
}

// Port 0 is refused. On failure *port keeps its value, and a null error pointer just drops the
// message.
bool parsePort(const QString& value, int* port, std::string* error) {
    if (!readIntInRange(value, 1, 65535, port)) {
        if (error) *error = "Invalid port number: " + str(value);
        return false;
    }
    return true;
}

// The order is enabled, width, height, hidpi, mirror, scale: "1,1600,1200,1,0,2" means enabled,
// 1600x1200, hidpi, not mirrored, scale 2. *display is written only after all six values have
// passed.
bool parseInitialDisplay(const QString& value, InitialDisplay* display, std::string* error) {
    // Keeping empty parts means that "1,1600,,1,0,2" still counts six and is then refused because
    // the empty part is no integer.
    const QStringList parts = value.split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (parts.size() != 6) {
        if (error) *error = "--initial-display requires six comma-separated integers";
        return false;
    }
    int v[6] = {};
    bool ok = true;
    for (int i = 0; i < 6 && ok; ++i)
        ok = readInt(parts[i], &v[i]);
    auto isFlag = [](int x) { return x == 0 || x == 1; };
    // Flags must be exactly 0 or 1, sizes and scale above 0.
    if (!ok || !isFlag(v[0]) || !isFlag(v[3]) || !isFlag(v[4]) || v[1] <= 0 || v[2] <= 0 || v[5] <= 0) {
        if (error) *error = "invalid --initial-display intent";
        return false;
    }
    display->enabled = v[0] == 1;
    display->width = v[1];
    display->height = v[2];
    display->hidpi = v[3] == 1;
    display->mirror = v[4] == 1;
    display->scale = v[5];
    return true;
}

// Uses a parser of its own, so the text is available without an EngineOptions object and before
// any parsing.
QString helpText() {
    QCommandLineParser parser;
    setupCommandLineOptions(parser);
    return parser.helpText();
}

QString versionText() {
    return QString::fromLatin1(KApplicationName) + QLatin1Char(' ') +
           QString::fromLatin1(KApplicationVersion);
}

// Filled on construction, so process can parse straight away.
EngineOptions::EngineOptions() {
    setupCommandLineOptions(mParser);
}

// mArgs receives the words without the colour matrix. Both the parser and the later
// parseCommandLineArgs use that shortened list, which keeps their positions in step.
bool EngineOptions::process(const QStringList& args, std::ostream& out, std::ostream& err, int* exitStatus) {
    if (!applyColorMatrixOption(args, &mArgs, err)) {
        *exitStatus = 1;
        return false;
    }
    return processCommandLine(mParser, mArgs, out, err, exitStatus);
}

bool EngineOptions::parseCommandLineArgs(std::ostream& out, std::ostream& err) const {
    // The namespace is needed: inside the class the bare name would find this member function
    // instead of the free one.
    return Tavro::parseCommandLineArgs(mParser, mArgs, out, err);
}

}  // namespace Tavro
