// The X grab behind a display stream on a 1584x1184 Xvfb (XCaptureCheck.h).
#include "tests/platform/capture/XCaptureCheck.h"

TEST(XCapture1584, DisplayStreamFollowsRootColoursAndWindowMovesExactly) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xwd", "xsetroot", "xdotool", "xlogo");
    platform::capture::xcheck::followRootColoursAndWindowMoves(1584, 1184);
}
