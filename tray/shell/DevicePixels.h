#pragma once
// Logical pixels that stay inside device pixels (the platform's own
// pixels, in which an X server gives every geometry). Qt places and sizes a
// window in logical pixels and rounds each position and size to the
// screen's device pixels on its own; at a fractional device pixel ratio a
// window sized to a rounded logical work area can reach a pixel past it.
//
// Threads: main thread (QScreen is read).

#include <QPoint>
#include <QRect>

class QScreen;

namespace DevicePixels {

// The rectangle of whole logical pixels (Qt's global coordinates) that a
// window may fill so that it stays inside a rectangle of device pixels
// however Qt rounds its position and its size, on a screen whose device
// pixels start at nativeOrigin and whose logical pixels start at
// logicalOrigin. At a fractional ratio the far edges keep one device pixel
// spare (a position and a size each rounded up by half a pixel); at a whole
// ratio the rectangle is exact. Empty for an empty rectangle or a ratio
// that is not positive.
QRect logicalInside(const QRect& devicePixels, double ratio, const QPoint& nativeOrigin,
                    const QPoint& logicalOrigin);
// The same on a screen (its ratio and origins); the rectangle unchanged
// without a screen or its platform screen.
QRect logicalInside(QScreen* screen, const QRect& devicePixels);
// How many of the platform's own pixels (the device pixels of an X screen)
// a logical pixel of the screen takes: its device pixel ratio less what
// the platform scales itself; 1 without a screen.
double nativeRatio(QScreen* screen);

}  // namespace DevicePixels
