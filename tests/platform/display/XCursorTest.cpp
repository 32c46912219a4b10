// The system cursor and its seed from X Fixes, on an Xvfb of the test's own.
#include "platform/display/Display.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <gtest/gtest.h>
#include <thread>

namespace platform::display {
namespace {

using namespace std::chrono_literals;

TEST(XCursor, WatchCursorEqualsXFixesImage) {
    TAVRO_REQUIRE_TOOLS("Xvfb", "xsetroot");
    const tavro_test::OwnWorld world("x-cursor");
    tavro_test::Xvfb x(640, 480);
    ASSERT_TRUE(x.ok());
    const int32_t seedBefore = currentCursorSeed();
    ASSERT_EQ(tavro_test::runTool({"xsetroot", "-cursor_name", "watch"}), 0);
    // The seed follows X Fixes' cursor events.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (currentCursorSeed() == seedBefore && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_NE(currentCursorSeed(), seedBefore);

    // The cursor passes through several (xsetroot loads it through the
    // cursor theme, and the server shows no image, or a blank one, for a
    // moment): the two reads are compared once they name the same cursor.
    CursorImage image;
    bool have = false;
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XFixesCursorImage* fixes = nullptr;
    for (;;) {
        have = currentSystemCursor(&image);
        fixes = XFixesGetCursorImage(d);
        if ((fixes && have && image.seed == int32_t(fixes->cursor_serial)) ||
            std::chrono::steady_clock::now() >= deadline)
            break;
        if (fixes) XFree(fixes);
        std::this_thread::sleep_for(10ms);
    }
    // Some X Fixes builds answer no image for a font cursor; then neither
    // does the stand-in.
    ASSERT_EQ(have, fixes != nullptr);
    if (!fixes) {
        XCloseDisplay(d);
        return;
    }
    EXPECT_EQ(image.pixelWidth, fixes->width);
    EXPECT_EQ(image.pixelHeight, fixes->height);
    EXPECT_EQ(image.hotX, fixes->xhot);
    EXPECT_EQ(image.hotY, fixes->yhot);
    EXPECT_EQ(image.seed, int32_t(fixes->cursor_serial));
    ASSERT_EQ(image.argb.size(), size_t(fixes->width) * fixes->height);
    bool same = true;
    for (size_t i = 0; i < image.argb.size(); ++i)
        same = same && image.argb[i] == uint32_t(fixes->pixels[i]);
    EXPECT_TRUE(same);
    XFree(fixes);
    XCloseDisplay(d);
}

}  // namespace
}  // namespace platform::display
