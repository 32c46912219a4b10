// The built-in "vyTileDiff" kernel: one changed byte per tile. Rows of tiles
// are split over the workers; within a tile row each pixel row is first
// compared whole (unchanged rows are the common case), and only a row that
// differs is compared tile by tile, skipping tiles already marked.
#include "platform/metal/KernelTable.h"
#include "platform/metal/Kernels.h"
#include "platform/metal/PixelRows.h"
#include "platform/metal/Workers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::metal {
namespace {

bool fail(std::string* error, const char* text) {
    if (error) *error = std::string("vyTileDiff: ") + text;
    return false;
}

}  // namespace

bool runTileDiff(const DispatchArgs& args, std::string* error) {
    const BufferArg& current = args.buffers[0];
    const BufferArg& baseline = args.buffers[1];
    const BufferArg& changed = args.buffers[2];
    const BufferArg& params = args.buffers[3];
    if (!current.data || !baseline.data || !changed.data) return fail(error, "buffers 0 to 2 must be set");
    if (!params.data || params.length < sizeof(TileDiffParams))
        return fail(error, "parameters at index 3 missing or short");
    TileDiffParams p;
    std::memcpy(&p, params.data, sizeof(p));

    const uint64_t groupsX = args.threadgroups.width;
    const uint64_t groupsY = args.threadgroups.height;
    const uint64_t lanes = args.threadsPerThreadgroup.width;
    if (groupsX == 0 || groupsY == 0) return true;
    if ((groupsY - 1) * uint64_t(p.tilesX) + groupsX > changed.length)
        return fail(error, "changed buffer too short");

    // Pixel rows and columns the lanes reach.
    const uint64_t rows = std::min<uint64_t>(groupsY * p.tile, p.height);
    const uint64_t cols = std::min<uint64_t>(groupsX == 0 ? 0 : (groupsX - 1) * p.tile + lanes, p.width);
    if (rows > 0 && cols > 0) {
        const uint64_t reach = uint64_t(p.offset) + (rows - 1) * p.stride + cols * p.bpp;
        if (reach > current.length || reach > baseline.length) return fail(error, "frame buffers too short");
    }

    const bool skipAlpha = p.bpp == 4;
    const uint8_t tolerance = uint8_t(std::min<uint32_t>(p.tolerance, 255));
    // Whole-row comparison is exact only when the tiles' columns leave no gap.
    const bool contiguous = lanes >= p.tile;
    Workers& workers = Workers::instance();
    const int chunks = int(std::min<uint64_t>(groupsY, uint64_t(workers.threads()) * 2));
    auto work = [&](int chunk) {
        const uint64_t from = groupsY * uint64_t(chunk) / uint64_t(chunks);
        const uint64_t to = groupsY * uint64_t(chunk + 1) / uint64_t(chunks);
        for (uint64_t ty = from; ty < to; ++ty) {
            uint8_t* marks = changed.data + ty * p.tilesX;
            std::memset(marks, 0, groupsX);
            const uint64_t y0 = ty * p.tile;
            const uint64_t y1 = std::min<uint64_t>(y0 + p.tile, p.height);
            uint64_t unmarked = groupsX;
            for (uint64_t y = y0; y < y1 && unmarked > 0; ++y) {
                const size_t rowAt = size_t(p.offset + y * p.stride);
                const uint8_t* a = current.data + rowAt;
                const uint8_t* b = baseline.data + rowAt;
                if (contiguous && rows::within(a, b, size_t(cols) * p.bpp, tolerance, skipAlpha)) continue;
                for (uint64_t tx = 0; tx < groupsX; ++tx) {
                    if (marks[tx]) continue;
                    const uint64_t x0 = tx * p.tile;
                    const uint64_t x1 = std::min<uint64_t>(x0 + lanes, p.width);
                    if (x0 >= x1) continue;
                    const size_t at = size_t(x0 * p.bpp);
                    if (!rows::within(a + at, b + at, size_t((x1 - x0) * p.bpp), tolerance, skipAlpha)) {
                        marks[tx] = 1;
                        --unmarked;
                    }
                }
            }
        }
    };
    workers.run(chunks, work);
    return true;
}

}  // namespace platform::metal
