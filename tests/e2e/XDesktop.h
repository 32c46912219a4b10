#pragma once
// A real X desktop for the mirror tests and the X benchmark: pictures read
// back from an X server and from RFB clients, compared pixel for pixel, and
// the X tools and cursors around them.
//
// The source desktop is the one DISPLAY names (the tests start it with
// tavro_test::Xvfb, which sets DISPLAY); a second X server, for a viewer, is
// reached by naming its display, which is set in DISPLAY for the duration of
// one call.
//
// Threads: the thread that runs the test; DISPLAY is process-wide.

#include "engine/frame/Image.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Tavro::E2e {

// A picture as opaque 0xFFRRGGBB words, row by row.
struct Picture {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint32_t> argb;

    uint32_t at(int32_t x, int32_t y) const { return argb[size_t(y) * size_t(width) + size_t(x)]; }
};

// The picture of a 32-bit client image (PeerImages' layout: bytes blue,
// green, red, 255).
Picture pictureOf(const Image& image);

// `xwd -root` of the display named (empty: DISPLAY). False with *error when
// xwd fails or writes a dump this reader does not know.
bool xwdPicture(const std::string& display, Picture* out, std::string* error);

// The top-left width x height part of TigerVNC's viewer window on the
// display named (its picture of a framebuffer of that size), found by the
// window's name. False with *error while there is no such window, or it does
// not hold that size on the screen.
bool viewerWindowPicture(const std::string& display, int32_t width, int32_t height, Picture* out,
                         std::string* error);

// How a client picture must relate to the source.
enum class Fidelity : uint8_t {
    Exact,   // every pixel equal
    Rgb565,  // every channel equal to the source reduced to 5-6-5 bits (the
             // server's rounded tables or its vector kernel's top bits) and
             // scaled back as vnc_probe writes it
    // The same for the 8-bit formats of TigerVNC's low-colour levels 2, 1
    // and 0 (3-3-2, 2-2-2 and 1-1-1 bits), scaled back as TigerVNC's viewer
    // draws them (value x 255 / max, truncated).
    Rgb332,
    Rgb222,
    Rgb111,
};

// Compares got with the top-left got-sized part of truth (truth may be
// larger, as a viewer's screen is). Empty when it matches; otherwise the
// size mismatch, or the count of bad pixels and the first of them.
std::string pictureDifference(const Picture& truth, const Picture& got, Fidelity fidelity);

// The pids of the children of parent whose command name (as the kernel
// keeps it, at most 15 characters) is comm.
std::vector<pid_t> childrenNamed(pid_t parent, const std::string& comm);

// An X connection held open for the life of the object. An X server resets
// itself (root colour, root cursor, pointer position) when its last client
// leaves, so a test that changes its screen with short-lived tools keeps one
// open from the start.
class XConnection {
public:
    explicit XConnection(const std::string& display);
    ~XConnection();
    XConnection(const XConnection&) = delete;
    XConnection& operator=(const XConnection&) = delete;
    bool ok() const { return mDisplay != nullptr; }

private:
    void* mDisplay = nullptr;  // Display*
};

// The full path of a program found on PATH; empty when there is none.
std::string toolPath(const std::string& name);

// Runs a program (found on PATH) on the display named (empty: DISPLAY) and
// waits up to timeoutMs for it. Its standard output goes to *out when given,
// standard error is dropped. The exit status, or -1 on failure or time-out.
int runOn(const std::string& display, const std::vector<std::string>& args, std::string* out = nullptr,
          int timeoutMs = 10000);

// A cursor as the X server hands it out (XFixes) or as a client received it.
struct CursorShape {
    int32_t width = 0;
    int32_t height = 0;
    int32_t hotX = 0;
    int32_t hotY = 0;
    std::vector<uint32_t> argb;  // premultiplied 0xAARRGGBB, row by row
};

// Parses x_cursor_probe's two lines ("cursor W H XHOT YHOT", "argb HEX").
bool parseXCursor(const std::string& text, CursorShape* out);

// Parses vnc_probe's first "cursor 0 ..." line of a client in the 32:le-rgb
// format: pixels bytes blue, green, red, x; the alpha is 255 where the mask
// bit is set, else 0.
bool parseProbeCursor(const std::string& text, CursorShape* out);

// Empty when a client's rich cursor shows the X cursor: same size and hot
// spot, drawn exactly where the X cursor's alpha is at least 97, with its
// colours there. Otherwise what differs.
std::string richCursorDifference(const CursorShape& x, const CursorShape& client);

}  // namespace Tavro::E2e
