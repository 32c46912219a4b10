#pragma once
// The setup wizard's baked pictures: the lacquered panel backgrounds
// "setup-bg-<height>.png" for the four window heights the wizard picks
// from, the exit light "setup-swoosh-main.png" with its four back glows
// "setup-swoosh-back-<swell>.png", and the flourish above the cards
// "ic_flourish.png" / "ic_flourish@2x.png", drawn into a resource folder.

#include <QString>

// Writes every setup picture under folder; false when one could not be written.
bool drawSetupArt(const QString& folder);
// How many files drawSetupArt writes.
constexpr int KSetupArtFiles = 11;
