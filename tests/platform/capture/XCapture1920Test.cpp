// The X grab behind a display stream on a 1920x1080 Xvfb (XCaptureCheck.h).
#include "tests/platform/capture/XCaptureCheck.h"

TEST(XCapture1920, DisplayStreamFollowsRootColoursAndWindowMovesExactly) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo");
    platform::capture::xcheck::followRootColoursAndWindowMoves(1920, 1080);
}
