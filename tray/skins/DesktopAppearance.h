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
// Threads: main thread; both need the application object.

#include <QColor>

namespace DesktopAppearance {

bool dark();
// Invalid when nothing names an accent.
QColor accent();

}  // namespace DesktopAppearance
