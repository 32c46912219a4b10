/*
 * Builds the palette by copying the caller's accent into each slot.
 */
#include "tray/skins/SystemAccent.h"

namespace SystemAccent {

Shades read(const QColor& accent) {
    Shades shades;
    shades.colors.fill(accent);
    shades.supplied = false;
    return shades;
}

}  // namespace SystemAccent
