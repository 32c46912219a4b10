#pragma once
// Debugging snapshots of the update path, written to the folder named by
// VY_STAGE_DIR: a captured frame as a grey picture ("%s/%06u-%s.gray": 32-bit
// width and height in machine byte order, then width bytes per row, top row
// first) and the rectangles a session sent ("%s/%06u-%s.rects": one line
// "top left bottom right" per rectangle). Off unless VY_STAGE_DIR is set.
//
// Settings come from the environment once per process, on the first call that
// needs them, from whichever thread makes it (the read is thread-safe):
//   VY_STAGE_DIR     folder; unset or empty: snapshots are off
//   VY_STAGE_FROM    first update number written (default 0)
//   VY_STAGE_TO      last update number written; 0: no limit (default 0)
//   VY_STAGE_STRIDE  write numbers divisible by this (default 8; below 1 ignored)
//   VY_STAGE_ONLY    write only stages whose name occurs in this text
//
// Any session thread may call these at once; writeImage keeps its grey buffer
// per thread. Nothing is reported: a file that cannot be written is skipped.
// A set of static functions outside the engine namespace, shared by the
// session and the encoders.

#include <cstddef>
#include <cstdint>

class StageShot {
public:
    // True when snapshots are on and `update` lies in [FROM, TO] (TO 0: no
    // upper limit) and is divisible by the stride.
    static bool wants(uint32_t update);

    // True when VY_STAGE_ONLY is unset or empty, `stage` is empty, or `stage`
    // occurs in VY_STAGE_ONLY as a substring.
    static bool wantsStage(const char* stage);

    // Writes a grey copy of a width x height picture. With fewer than 3 bytes
    // per pixel the first `width` bytes of each row are taken as they are;
    // with 3 or more, grey = (29 * byte0 + 150 * byte1 + 77 * byte2) / 256 from
    // the blue, green and red bytes of the capture layout. Does nothing for a
    // size not above 0, null pixels, snapshots off or a stage not wanted.
    static void writeImage(const char* stage, uint32_t update, const uint8_t* pixels, int width, int height,
                           int rowStride, int bytesPerPixel);

    // Writes a grey picture, reading `width` bytes per row and stepping by
    // `rowStride` bytes. Same conditions as writeImage.
    static void writeGray(const char* stage, uint32_t update, const uint8_t* gray, int width, int height,
                          int rowStride);

    // Writes `count` rectangles given as runs of four int32 (top, left, bottom,
    // right); an empty file for none. Only needs snapshots on: the caller's
    // wants() decides, VY_STAGE_ONLY is not consulted.
    static void writeRects(const char* stage, uint32_t update, const int32_t* rects, int count);

    // Readers of the settings. dir() is null when snapshots are off.
    static const char* dir();
    static int stride();
    // The variable `name` as a decimal number (leading digits, as strtol reads
    // them); 0 when unset, empty or not above 0. Reads the environment now.
    static long bound(const char* name);

    // Tests only: forgets the settings so that the next call reads the
    // environment again. Must not run while another thread uses StageShot.
    static void resetForTesting();
};
