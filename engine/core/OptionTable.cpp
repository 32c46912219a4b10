/*
 * Turns a constant table of plain texts into the options of a Qt command-line parser.
 * setupCommandLineOptions first gives the parser its description and the built-in help and version
 * options, then walks the table once and adds an option for each row. No value is interpreted
 * here: the parser learns names, value names and defaults, and the functions of Options.cpp ask it
 * later what was given. A parser has to pass through this setup once, before it parses, because Qt
 * reports words that match no added option as errors. A compile-time check ties the number of rows
 * to KOptionCount, so a new row needs a new count.
 */
#include "engine/core/OptionTable.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

namespace Tavro {
namespace {

// One option. Options without a value name are flags for the parser; many of
// them still read words written after them (see parseCommandLineArgs).
struct OptionEntry {
    // Written without its dash, and case counts: n is night mode while N is the colour matrix, and
    // the same holds for pairs such as g and G or r and R. The letters h and v must stay free,
    // since the built-in help and version options take them first. Qt's default mode lets single
    // letters be combined, so -zx means -z -x.
    const char* shortName;  // "" when the option has only a long name
    // Written without dashes. This is the key by which Options.cpp looks the option up, as in
    // given("night-mode"), and where trailing words matter it also searches the arguments for the
    // same text with two dashes. These are separate string literals, so the compiler does not
    // notice when a row is renamed and its lookups are not; isSet would then simply answer false.
    const char* longName;
    // A name here makes the parser demand a value, either as the next word or after "=", and
    // report an error when it is missing. So --fps 30 makes parser.value("fps") return "30". With
    // a flag such as -n 64 the parser leaves 64 among the positional words, and a form like
    // --night-mode=64 is refused. The help list shows the name in angle brackets.
    const char* valueName;     // "" for a flag
    // The text that parser.value returns while the option is absent; isSet stays false all the
    // same. With "5901" in the port row, readStartupOptions needs no fallback of its own. A row
    // without a default yields an empty string, so code that reads such a value asks isSet first
    // or accepts empty text.
    const char* defaultValue;  // "" when none
    // Documentation only: nothing reads ranges or defaults out of this text. The limits themselves
    // stand in Options.cpp, such as 1 to 100 with 50 as the fallback for night mode, so a change
    // of one has to be made in the other as well. Line breaks inside the text are kept in the
    // printed list.
    const char* help;
};

// clang-format off
constexpr OptionEntry KOptions[] = {
    {"p", "port", "port", "5901",
     "Port to listen on (default: 5901)"},
    {"", "usb", "", "",
     "Enable USB accessory mode (libusb + AOA) in addition to TCP"},
    {"", "auth", "", "",
     "Enable authentication (coming soon)"},
    {"c", "virtual-cursor", "", "",
     "Virtual cursor mode - hide real cursor, composite a virtual one.\n"
     "Optional: -c [box_size] [border_size] (defaults: 3 1)\n"
     "Sizes are in logical pixels, scaled by retina factor"},
    {"i", "show-cursor", "", "",
     "Show the server-side cursor in the screen capture, instead of using local cursor.\n"},
    {"b", "local-cursor", "", "",
     "Configure CursorWithAlpha -> RichCursor fallback pipeline.\n"
     "  -b              : No cursor pipeline (cursor visible in captures)\n"
     "  -b !            : Force RichCursor encoding (legacy mode)\n"
     "  (no -b)         : Use CursorWithAlpha if client supports it, fallback to RichCursor (default behavior)\n"
     "Note: Use -i to hide cursor in captures for performance when client renders its own cursor."},
    {"n", "night-mode", "", "",
     "Night mode - dim display brightness.\n"
     "Optional: -n [percent] where percent is 1-100 (default 50).\n"
     "Examples: -n (50% brightness), -n 64 (64% brightness), -n 25 (25% brightness)"},
    {"g", "gray-mode", "", "",
     "Gray mode - force grayscale conversion.\n"
     "Optional: -g [channels] where channels can be r, g, b or any combination\n"
     "Examples: -g (all channels, default gray), -g r (red-only), -g g b (cyan)"},
    {"N", "color-matrix", "", "",
     "Color matrix - apply a custom 5x5 color transform (the matrix layout of common screen color-filter programs)\n"
     "Provide 25 numbers after the flag, row by row (left to right).\n"
     "Example, the smart inversion preset of such a program:\n"
     "  -N 0.50 -0.78 -0.78 0.00 0.00 -0.56 0.72 -0.56 0.00 0.00 -0.94 -0.94 0.34 0.00 0.00 0.00 0.00 0.00 1.00 0.00 1.00 1.00 1.00 0.00 1.00\n"
     "Shorthand: -N <percent> applies a simple dimming matrix (fractional allowed),\n"
     "e.g. -N 64 (64% brightness), -N 75.3 (75.3% brightness).\n"
     "Per-channel dim: -N <R> <G> <B>, e.g. -N 64 50.2 57.523\n"
     "3x3 mix (percentages, per output channel): -N 25 25 25 15 15 15 0 0 0"},
    {"f", "fine-scrolling", "", "",
     "Fine scrolling mode - use pixel-based scrolling on macOS (default: 30 pixels per wheel event).\n"
     "Optional: -f [vertical_px] [horizontal_px] to customize scroll distance\n"
     "Examples: -f 50 (50px both), -f 100 50 (100px vertical, 50px horizontal)\n"
     "Note: Some apps scroll faster with pixel-based scrolling, adjust as needed."},
    {"w", "wheel-lines", "", "",
     "Wheel scrolling lines - customize line-based scrolling (default: 3 lines per event).\n"
     "Optional: -w alone = 1 line, -w [vertical] [horizontal] = custom amounts\n"
     "Examples: -w 5 (5 lines both), -w 3 5 (3 vertical, 5 horizontal)"},
    {"r", "reverse-scroll", "", "",
     "Reverse scroll direction.\n"
     "Optional: -r alone = reverse vertical only\n"
     "          -r h = reverse horizontal only\n"
     "          -r vh or -r hv = reverse both"},
    {"k", "swap-meta-alt", "", "",
     "Configure modifier key mapping.\n"
     "  -k              : Swap Option and Command keys\n"
     "  -k !            : Ctrl-to-Meta mode (LCtrl->Cmd, RCtrl->LCtrl, RAlt->RCmd)\n"
     "  -k @            : Ctrl-to-Meta+Click mode (LCtrl->Cmd, RAlt->LCtrl, RCtrl->Left Click)"},
    {"t", "sticky-keys", "", "",
     "Enable Sticky Keys emulation for one-handed use and thumb keyboards.\n"
     "Modifier keys (Shift, Ctrl, Option, Command) lock when pressed, and unlock\n"
     "when pressed again or when any non-modifier key is pressed.\n"
     "Locked modifiers apply to both keyboard and mouse events."},
    {"m", "ignore-middle-mouse", "", "",
     "Ignore all middle mouse button events.\n"
     "Useful for pointing stick input devices where the middle mouse button\n"
     "is reserved for scrolling by the client's operating system."},
    {"x", "clipboard", "", "",
     "Turn off clipboard synchronization between client and server (on by default)"},
    {"", "profile", "", "",
     "Print where each frame's time goes - acquire, reduce, readback, damage,\n"
     "convert, encode, write - as a mean/p50/p95/max distribution every five\n"
     "seconds, with the frame rate and wire throughput beside it. Reporting\n"
     "stops when frames stop, so a quiet log means a quiet session rather than\n"
     "a broken counter."},
    {"", "no-hwdirty", "", "",
     "Windows: diff the whole frame on the CPU to find what changed, instead of\n"
     "letting DXGI Desktop Duplication say. The hardware rects are used by\n"
     "default and are refused on any anomaly, so this is for pinning a\n"
     "suspected driver bug rather than for ordinary use."},
    {"", "os-damage", "", "",
     "macOS: believe the compositor's dirty rectangles instead of working out\n"
     "what changed ourselves. Off by default because any fullscreen overlay - a\n"
     "dimmer, a warmth tint, a screenshot tool holding a preview - makes macOS\n"
     "report that overlay's whole extent dirty every frame whether or not\n"
     "anything moved, which costs the session its idle state. Turn it on to\n"
     "compare on a machine where the compositor is behaving."},
    {"", "apple-scale", "", "",
     "macOS: let the capture API shrink the desktop instead of using our Metal\n"
     "reducer. Off by default because our path is faster on the HiDPI virtual\n"
     "display and produces repeatable pixels for exact idle detection."},
    {"", "remote-mic-keep-selected", "", "",
     "macOS/Windows: keep Tavro selected as default input until the remote mic session ends. By default, a manual device change is respected."},
    {"", "remote-mic-echo-cancel", "0|1", "1",
     "Cancel the computer's own speaker output from the tablet's mic\n"
     "where this build and system can (1, the default), or pass the\n"
     "tablet's audio through untouched (0). The tray switches it live\n"
     "with REMOTE_MIC_ECHO_CANCEL."},
    {"", "capture", "backend", "auto",
     "Which way of getting the screen to use.\n"
     "  auto (default)  : ScreenCaptureKit on macOS 14+, CGDisplayStream on 13\n"
     "                    (Ventura's ScreenCaptureKit was unstable enough that\n"
     "                    Auto refuses it there on purpose)\n"
     "  sck             : ScreenCaptureKit\n"
     "  cgds            : CGDisplayStream; deprecated, and the Ventura fallback\n"
     "Naming one forces it. A forced choice is never silently substituted:\n"
     "if it cannot start, the server says so and stops. --sck / -G is kept as\n"
     "an alias for --capture sck so existing scripts do not break."},
    {"q", "quantize", "", "",
     "Quantize mode - reduce colors to 6-bit depth (64 shades) for testing.\n"
     "Works with 24-bit RGB and 8-bit grayscale (255,0,0) modes only.\n"
     "Helps test if stuttering is from color depth vs conversion overhead."},
    {"Q", "force-format", "", "",
     "Force reduced pixel format for third-party clients.\n"
     "  -Q              : 15-bit color (5 bits a channel in the 5-6-5 16bpp wire format)\n"
     "  -Q !            : 6-bit color (2-2-2 RGB in 8bpp wire format)\n"
     "  -Q @           : 6-bit color with Bayer dithering (better gradients/photos)\n"
     "The server advertises that format; a client that sets its own format\n"
     "gets the same reduced colors in the format it set."},
    {"j", "jpeg-quality", "quality", "0",
     "JPEG quality level (1-100).\n"
     "  -j 80           : Fixed quality 80% (overrides client preference)\n"
     "  (no -j)         : Use client's preferred quality"},
    {"s", "chroma-subsampling", "", "",
     "Control JPEG chroma subsampling.\n"
     "  -s              : Always enable 4:2:2 chroma subsampling\n"
     "  -s !            : Always enable 4:2:0 chroma subsampling\n"
     "  -s <threshold>  : Disable chroma subsampling when quality >= threshold (uses 4:2:2)\n"
     "  -s ! <threshold>: Disable chroma subsampling when quality >= threshold (uses 4:2:0)\n"
     "  (no -s)         : Always disable chroma subsampling (no chroma subsampling)"},
    {"y", "hyperjpg", "", "",
     "Configure HyperJPG, Tavro's dynamic per-rect adaptive quality engine.\n"
     "Analyzes each rectangle's color complexity and automatically adjusts:\n"
     "  - JPEG quality (60-95 based on complexity)\n"
     "  - Chroma subsampling (4:4:4, 4:2:2, or 4:2:0 based on complexity)\n"
     "  (no -y)         : Enable HyperJPG\n"
     "  -y !            : Enable HyperJPG with debug mode\n"
     "  -y              : Disable HyperJPG\n"
     "Remains fully standards-compliant JPEG for maximum client compatibility."},
    {"z", "vy", "", "",
     "Enable length prefix optimizations for JPEG and HyperJPEG encodings.\n"
     "Note that this flag breaks compatibility with some third-party VNC clients.\n"},
    {"C", "invert-update-mode", "", "",
     "Invert the framebuffer update mode.\n"
     "Default: Vy mode uses constant (push) updates, non-Vy mode uses request-response.\n"
     "With -C: Vy mode uses request-response, non-Vy mode uses constant (push) updates."},
    {"G", "sck", "", "",
     "Alias for --capture sck. Kept so existing scripts that passed --sck / -G\n"
     "before --capture existed on macOS keep selecting ScreenCaptureKit.\n"
     "If both are given, --capture wins."},
    {"d", "display-helper", "", "",
     "Create a virtual display when a client connects, release it when the\n"
     "last one leaves. The primary display is mirrored to it by default."},
    {"", "standalone-display", "", "",
     "Create the virtual display immediately, without waiting for a client."},
    {"", "initial-display", "intent", "",
     "Initial complete display intent as enabled,width,height,hidpi,mirror,scale."},
    {"", "video-hz", "hz", "",
     "Fastest video may be composed and sent over the network, in Hz\n"
     "(default 90). The rate used is the client's panel rate divided by\n"
     "a whole number, so this is a ceiling rather than the rate itself.\n"
     "The pointer always runs at the panel rate. USB ignores this."},
    {"", "video-codec", "", "",
     "Describe the screen as one inter-coded video frame rather than as\n"
     "tiles. Four to six times smaller on scrolling text, which is the\n"
     "only content the tile coder cannot get under, at the cost of being\n"
     "lossy and of always sending the whole screen. Needs a client with a\n"
     "software decoder; without one this is ignored and tiles are sent."},
    {"", "video-bitrate", "kbps", "",
     "What the video coder may spend, in kilobits per second\n"
     "(default 6000). Sized against the link rather than the picture:\n"
     "a stream that stays inside a share of what the air carries cannot\n"
     "build the send queue that shows up as a lurch."},
    {"", "usb-probe", "", "",
     "Report every USB device, its interfaces and endpoints, what driver\n"
     "is bound to each, and the result of opening and claiming the AOA\n"
     "accessory interface. Prints a diagnosis and exits without starting\n"
     "a server. Exit 0 nothing wrong, 1 cannot probe, 2 fault diagnosed."},
    {"", "usb-probe-readonly", "", "",
     "Like --usb-probe, but does not open or claim anything."},
    {"", "usb-bench", "seconds", "10",
     "Measure the cable: round-trip latency and bulk throughput, with no\n"
     "capture or encoder in the way. Needs the KX-3 app connected, and\n"
     "answers whether a slow picture is the link or the encoder."},
    {"", "usb-bench-frame", "kib", "256",
     "Bulk frame size for --usb-bench, in KiB."},
    {"", "usb-debug", "level", "1",
     "USB log detail: 0 faults only, 1 state changes (default), 2 every\n"
     "transfer plus libusb's own logging."},
    {"T", "test-pattern", "", "",
     "Use test pattern instead of real screen capture.\n"
     "Usage: -T [width]x[height] (default: 800x600)\n"
     "Example: -T 1920x1080"},
    {"", "fps", "fps", "",
     "Lock capture frame rate to specified FPS.\n"
     "Usage: --fps <fps>\n"
     "Examples: --fps 30 (30 FPS), --fps 60 (60 FPS)\n"
     "Default: Use system default frame rate (typically 60 FPS)"},
    {"R", "resize", "", "",
     "Scale capture output to specified dimensions.\n"
     "Usage: -R [width] [height]\n"
     "Examples: -R 1600 900, -R (uses default 1584x1184)\n"
     "macOS will scale the screen capture to fit these dimensions.\n"
     "The test pattern (-T) is not scaled: -T WxH sets its size."},
    {"", "ipc", "path", "",
     "IPC socket path for communication with tray application.\n"
     "Used internally when launched by the Tavro tray application."},
    {"", "setup-mode", "", "",
     "Initial setup mode - defer beacon and server start until commanded via IPC.\n"
     "Used internally during first-run permission setup."},
};
// clang-format on

static_assert(sizeof(KOptions) / sizeof(KOptions[0]) == KOptionCount);

}  // namespace

// Called for each parser that is to know the options: the EngineOptions constructor prepares the
// one that parses the real command line, and helpText prepares a temporary one just for its text.
// Since both go through this function, they describe the same options in the same order. The table
// itself is constant and is not changed by any call.
void setupCommandLineOptions(QCommandLineParser& parser) {
    // Qt prints the description between the usage line and the option list.
    parser.setApplicationDescription(QString::fromLatin1(KApplicationDescription));
    // Besides -h and --help, current Qt also adds --help-all here. The option is merely
    // registered: processCommandLine calls parse(), which neither prints nor exits, and then
    // checks for these names itself so that it can choose the stream and the exit status.
    parser.addHelpOption();
    // Registered in the same way. When it is given, processCommandLine prints versionText(), built
    // from this program's own constants, instead of calling Qt's showVersion(), which would take
    // name and version from the application object and end the process.
    parser.addVersionOption();
    // Qt lists options in the order in which they were added, so the order of the rows is the
    // order a person reads in --help. Moving a row changes the listing but not the parsing.
    for (const OptionEntry& entry : KOptions) {
        // Built anew for each row. The short name goes in first because the help list keeps this
        // order, as in "-p, --port".
        QStringList names;
        // An empty string is no valid option name for Qt, so it must not enter the list. The port
        // row gives the two names p and port, the usb row just usb.
        if (entry.shortName[0] != '\0') names << QString::fromLatin1(entry.shortName);
        names << QString::fromLatin1(entry.longName);
        // The help text is decoded as UTF-8, so it may hold any character, while the names and
        // defaults are plain ASCII, for which Latin-1 is enough. An empty value name is what makes
        // the option a flag, and an empty default counts as no default, so rows can use "" in both
        // places without a special case.
        QCommandLineOption option(names, QString::fromUtf8(entry.help), QString::fromLatin1(entry.valueName),
                                  QString::fromLatin1(entry.defaultValue));
        // The parser keeps its own copy, so the local option may go out of scope. addOption takes
        // an option only if none of its names is in use yet, which is why short and long names
        // have to be unique over the whole table and the built-in options.
        parser.addOption(option);
    }
}

}  // namespace Tavro
