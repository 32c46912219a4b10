#pragma once
// The Guide's baked light: the ember, the dew drop's glow and core, the
// three droplet sprites and the seven iris ghosts of the lens flare, drawn
// as "guide-*.png" into a resource folder.

#include <QString>

// Writes every guide image under folder; false when one could not be written.
bool drawGuideArt(const QString& folder);
// How many files drawGuideArt writes.
constexpr int KGuideArtFiles = 13;
