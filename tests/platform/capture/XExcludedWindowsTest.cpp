// Windows whose sharing type is none, left out of the X screen picture
// (XScreenGrab over an Xvfb of the test's own): a window marked 0 never
// reaches the picture, where the desktop beneath keeps the pixels it had
// before the window came (also when the desktop changes beneath it, the
// one thing the picture cannot follow), and follows it when it moves; once
// it goes the area is the desktop again. A window marked 1 (read-only) and
// an unmarked one are in the picture like any other.
#include "platform/capture/XExcludedWindows.h"
#include "platform/capture/XScreenGrab.h"
#include "tests/platform/capture/XTestTools.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace platform::capture::x11 {
namespace {

constexpr int KWidth = 320, KHeight = 200;
constexpr uint32_t KBlue = 0x2040c0, KYellow = 0xe0c020, KRed = 0xd02020, KGreen = 0x20b040;

class Picture {
public:
    explicit Picture(XScreenGrab& grab) : mGrab(grab), mPixels(size_t(KWidth) * KHeight) {}
    // Refreshes until nothing is left to grab (the server's drawing of a
    // change arrives as damage, maybe in several pieces).
    bool settle() {
        GrabRects rects;
        if (!mGrab.refresh(bytes(), size_t(KWidth) * 4, mFirst, &rects)) return false;
        mFirst = false;
        for (int i = 0; i < 50 && mGrab.pollDamage(); ++i)
            if (!mGrab.refresh(bytes(), size_t(KWidth) * 4, false, &rects)) return false;
        return true;
    }
    uint32_t at(int x, int y) const { return mPixels[size_t(y) * KWidth + size_t(x)] & 0xffffff; }

private:
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(mPixels.data()); }
    XScreenGrab& mGrab;
    std::vector<uint32_t> mPixels;
    bool mFirst = true;
};

// A window of one colour on a connection of its own, out of any window
// manager's hands, marked with a sharing type unless it is negative.
class Plain {
public:
    Plain(int x, int y, int w, int h, uint32_t colour, long sharing) : mDisplay(XOpenDisplay(nullptr)) {
        if (!mDisplay) return;
        XSetWindowAttributes a;
        a.override_redirect = True;
        a.background_pixel = colour;
        mWindow =
            XCreateWindow(mDisplay, DefaultRootWindow(mDisplay), x, y, unsigned(w), unsigned(h), 0,
                          CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
        if (sharing >= 0)
            XChangeProperty(mDisplay, mWindow,
                            XInternAtom(mDisplay, XExcludedWindows::KSharingProperty, False), XA_CARDINAL, 32,
                            PropModeReplace, reinterpret_cast<unsigned char*>(&sharing), 1);
        XMapWindow(mDisplay, mWindow);
        XSync(mDisplay, False);
    }
    ~Plain() {
        if (!mDisplay) return;
        XDestroyWindow(mDisplay, mWindow);
        XCloseDisplay(mDisplay);
    }
    void move(int x, int y) {
        XMoveWindow(mDisplay, mWindow, x, y);
        XSync(mDisplay, False);
    }
    void unmap() {
        XUnmapWindow(mDisplay, mWindow);
        XSync(mDisplay, False);
    }
    void paint(uint32_t colour) {
        XSetWindowBackground(mDisplay, mWindow, colour);
        XClearWindow(mDisplay, mWindow);
        XSync(mDisplay, False);
    }

private:
    ::Display* mDisplay;
    ::Window mWindow = 0;
};

TEST(XExcludedWindows, LeavesOutWindowsMarkedNone) {
    for (const char* tool : {"Xvfb", "xprop"})
        ASSERT_TRUE(tavro_test::haveTool(tool)) << tool;
    tavro_test::Xvfb xvfb(KWidth, KHeight);
    ASSERT_TRUE(xvfb.ok());
    Plain desktop(0, 0, KWidth, KHeight, KBlue, -1);
    std::string error;
    std::unique_ptr<XScreenGrab> grab = XScreenGrab::open(true, &error);
    ASSERT_TRUE(grab) << error;
    Picture picture(*grab);
    ASSERT_TRUE(picture.settle());
    ASSERT_EQ(picture.at(50, 40), KBlue);

    Plain banner(20, 20, 100, 50, KRed, 0);
    Plain readOnly(200, 20, 60, 40, KGreen, 1);
    Plain unmarked(200, 120, 60, 40, KGreen, -1);
    ASSERT_TRUE(picture.settle());
    EXPECT_EQ(picture.at(50, 40), KBlue) << "the banner reached the picture";
    EXPECT_EQ(picture.at(20, 20), KBlue);
    EXPECT_EQ(picture.at(119, 69), KBlue);
    EXPECT_EQ(picture.at(230, 40), KGreen);
    EXPECT_EQ(picture.at(230, 140), KGreen);

    // Beneath it the picture cannot follow the desktop; beside it, it does.
    desktop.paint(KYellow);
    ASSERT_TRUE(picture.settle());
    EXPECT_EQ(picture.at(50, 40), KBlue);
    EXPECT_EQ(picture.at(150, 100), KYellow);

    // Moved: left out where it is now; where it was, the desktop.
    banner.move(40, 110);
    ASSERT_TRUE(picture.settle());
    EXPECT_EQ(picture.at(25, 25), KYellow);
    EXPECT_NE(picture.at(60, 130), KRed);

    // Gone: the desktop as it is.
    banner.unmap();
    ASSERT_TRUE(picture.settle());
    EXPECT_EQ(picture.at(60, 130), KYellow);
    EXPECT_EQ(picture.at(25, 25), KYellow);
}

// A window already up when the grab starts is left out from the first
// picture: nothing was taken beneath it yet, so its area is black.
TEST(XExcludedWindows, AlreadyMappedAtTheStart) {
    tavro_test::Xvfb xvfb(KWidth, KHeight);
    ASSERT_TRUE(xvfb.ok());
    Plain desktop(0, 0, KWidth, KHeight, KBlue, -1);
    Plain banner(20, 20, 100, 50, KRed, 0);
    std::string error;
    std::unique_ptr<XScreenGrab> grab = XScreenGrab::open(true, &error);
    ASSERT_TRUE(grab) << error;
    Picture picture(*grab);
    ASSERT_TRUE(picture.settle());
    EXPECT_EQ(picture.at(50, 40), 0u);
    EXPECT_EQ(picture.at(150, 100), KBlue);
}

}  // namespace
}  // namespace platform::capture::x11
