#pragma once
// Process-wide option switches of the engine. The option parser sets them once
// before any session starts; every other thread only reads them.

#include <cstdint>

namespace Tavro {

// Protocol and transport modes.
extern bool GVyMode;   // the tablet's own protocol mode: little-endian links, length-prefixed JPEG
extern bool GUsbMode;  // serve the USB accessory link

// JPEG encoders.
extern bool GJPGHyper;        // encoding 21 is served by the tiled JPEG encoder
extern bool GDebugHyper;      // tiled JPEG debug: no tile sets, a score marker on every tile
extern int32_t GJPGQuality;   // given to every new encoder store when above 0
extern int32_t GJPGChroma;    // 0: no threshold; 1..100: quality at or above which chroma stays 4:4:4
extern bool GJPGChroma420;    // subsampled chroma is 4:2:0 instead of 4:2:2

// Video encoder.
extern bool GVideoCodec;       // allows encoding 30
extern int32_t GVideoHz;       // time scale of presentation times; below 1 means 60
extern int32_t GVideoBitrate;  // average bit rate, bits per second

// Colour effects.
extern bool GFXMono;  // grey mode
extern bool GFXMonoR, GFXMonoG, GFXMonoB;  // channels that receive the grey value
extern bool GFXNight;                      // night mode
extern int32_t GFXNightLevel;              // night brightness, per cent (1..100)
extern bool GFXColorMatrix;                // colour matrix on
// Rows for output red, green and blue; each holds the weights of input red,
// green and blue and an offset in channel units (0..255). Identity at start.
extern float GColorMatrixCoeffs[12];
extern bool GFXQuantize;        // 6 bits per channel
extern int32_t GForcePixelFormat;  // 0: client's format, 1: RGB555, 2: RGB222
extern bool GFXDither;             // ordered dithering for 8-bit true-colour destinations

}  // namespace Tavro
