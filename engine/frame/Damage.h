#pragma once
// Change detection: compares a frame with the previous one in blocks of 16 x 16
// pixels and returns the changed blocks as a region. Owned by one thread (the
// capture back end's, or a session's for its wire audit) and kept between
// calls so that its work vectors are reused.

#include "engine/frame/Region.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

class Image;

class Damage {
public:
    // Side of the square blocks, in pixels; also the height of a band.
    static constexpr int32_t KBlock = 16;

    // A run of changed blocks within one band, carried down while the bands
    // below change in exactly the same block columns.
    struct Run {
        int32_t first = 0;  // first block column
        int32_t last = 0;   // block column after the run
        int32_t band = 0;   // band (of KBlock rows) where the run started
    };

    // Fields in this order; the three vectors are work memory only.
    std::vector<uint8_t> changed;  // one flag per block column of the current band
    std::vector<Run> open;         // runs that reached the band above
    std::vector<Run> current;      // runs found in the current band
    uint8_t tolerance = 0;         // largest byte difference still counted as unchanged

    // The changed parts of `now` against `previous`, as rectangles aligned to
    // the 16-pixel grid (clipped at the right and bottom edges), added through
    // Region::addRect:
    //  - `now` null: empty;
    //  - `previous` null, or a different width or height: the whole of `now`;
    //  - `now` with a width or height not above 0, or under 8 bits per pixel: empty;
    //  - either image without pixels, a different pixel size, or an owned
    //    buffer shorter than its size needs: the whole of `now` (rows of the
    //    two images could not be compared byte for byte within their memory);
    //  - otherwise the changed blocks.
    // A changed area that keeps the same block columns over several bands
    // comes out as one tall rectangle.
    Region detectChanges(const Image* previous, const Image* now);

private:
    // Compares rows y0..y1-1 of one band, setting `changed` flags; the row
    // stride is `rowBytes`, the pixel size `bpp`. Stops early once every
    // block column of the band is flagged.
    void scanBand(const uint8_t* prevBase, const uint8_t* nowBase, int32_t y0, int32_t y1, size_t rowBytes,
                  size_t bpp);
    // Sets the flags of the changed blocks among columns [first, last) of one
    // row, none of them flagged yet; returns how many it set.
    size_t markBlocks(const uint8_t* p, const uint8_t* n, size_t first, size_t last, size_t blockBytes,
                      size_t rowBytes, bool knownToDiffer);
    // Matches this band's runs against the open ones, ending in `out` every
    // open run that does not continue; `bandTop` is the band's first row.
    void closeRuns(Region& out, int32_t bandTop, int32_t width);
};

}  // namespace Tavro
