#pragma once
// The desktop's colour scheme and accent as the skins read them on a Qt
// without QStyleHints::colorScheme (6.5) and QPalette::Accent (6.6). The
// simulated desktop's file "appearance.json" in the world folder decides
// when it says: {"scheme": "dark" | "light", "accent": "#RRGGBB"}; without
// it the scheme is dark when the application palette's Window colour is
// dark, and the accent is the palette's Highlight. Each fallback is logged
// once, under "skin", the first time it is used.
//
// The file is read again only when its size, time or inode changed, so a
// caller may ask on every refresh.
//
// A desktop that changes its appearance gives the applications a palette
// to match and tells every window with a theme change; the file has no one
// to do either. Follower stands in for that desktop while it lives: the
// application palette is the platform's own with the file's scheme and
// accent laid in (dark roles while it says "dark", its accent as the
// highlight), and every change the world's poll (100 ms) sees reaches every
// window as the platform layer's theme-change event, which is what the
// skins refresh on. Start-up makes it before the skins.
//
// Threads: main thread; all of it needs the application object. The
// follower's watch reads the file on the world's thread and posts to the
// main thread.

#include <QColor>

class QPalette;

#include <memory>

namespace DesktopAppearance {

bool dark();
// Invalid when nothing names an accent. *named (when given) tells whether
// the desktop named it (the file, or a platform that has an accent colour)
// rather than the palette's Highlight standing in.
QColor accent(bool* named = nullptr);

// Sends the theme-change event of the platform layer to every window of the
// process (to the application object when there is none).
void announceThemeChange();

// Lays a skin's own palette into the application (the winui app skin's
// tokens, its accent as the Highlight). That Highlight is the skin's, no
// accent of the desktop's: while it stands, accent() answers the Highlight
// the desktop had laid before it, so a skin that reads the accent after
// another skin's export sees what the desktop says, not that export.
void setSkinPalette(const QPalette& palette);

// Lays the file's scheme and accent into the application palette, when
// they changed since it last did (so a skin's own palette stands until the
// desktop changes).
void applyPalette();

// While it lives, the palette follows the appearance file and every change
// of the file is announced.
class Follower {
public:
    Follower();
    ~Follower();
    Follower(const Follower&) = delete;
    Follower& operator=(const Follower&) = delete;

    struct Watch;

private:
    std::unique_ptr<Watch> mWatch;
};

}  // namespace DesktopAppearance
