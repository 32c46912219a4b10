/*
 * Defines the engine-wide settings with the values they hold until other code changes them, as
 * plain globals with no locking of their own.
 */
#include "engine/core/Global.h"

namespace Tavro {

bool GVyMode = false;
bool GUsbMode = false;

bool GJPGHyper = false;
bool GDebugHyper = false;
int32_t GJPGQuality = 75;
int32_t GJPGChroma = 0;
bool GJPGChroma420 = false;

bool GVideoCodec = false;
int32_t GVideoHz = 90;
int32_t GVideoBitrate = 6000000;

bool GFXMono = false;
bool GFXMonoR = false;
bool GFXMonoG = false;
bool GFXMonoB = false;
bool GFXNight = false;
int32_t GFXNightLevel = 50;
bool GFXColorMatrix = false;
// Row by row, a 3 x 3 identity with a zero fourth column.
float GColorMatrixCoeffs[12] = {1, 0, 0, 0,  //
                                0, 1, 0, 0,  //
                                0, 0, 1, 0};
bool GFXQuantize = false;
int32_t GForcePixelFormat = 0;
bool GFXDither = false;

}  // namespace Tavro
