// The built-in "reduce" kernel: fits a texture window into a frame with the
// area or bilinear filter, in the integer arithmetic Kernels.h gives. The
// frame's rows are split over the workers; each row takes the cheapest exact
// route: a straight conversion (one tap per axis), a 2 x 2 average (exact
// halving), pixel doubling (exact doubling), or the general filters.
#include "platform/metal/KernelTable.h"
#include "platform/metal/Kernels.h"
#include "platform/metal/PixelRows.h"
#include "platform/metal/Workers.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::metal {
namespace {

constexpr int KMaxTaps = 16;
constexpr uint32_t KOpaqueBlack = 0xFF000000u;  // B, G, R 0 and alpha 255

// Area taps of one axis: content index i reads window pixels first[i] up to
// first[i] + taps[i] - 1 with weights[i x KMaxTaps + p] (summing to 256).
struct AreaAxis {
    std::vector<int32_t> first;
    std::vector<uint8_t> taps;
    std::vector<uint16_t> weights;

    void build(int N, int n) {
        first.resize(size_t(n));
        taps.resize(size_t(n));
        weights.assign(size_t(n) * KMaxTaps, 0);
        for (int i = 0; i < n; ++i) {
            const int32_t startNum = i * N;
            const int32_t endNum = (i + 1) * N;
            const int32_t f = startNum / n;
            const int32_t s = ((startNum % n) * 65536) / n;
            int32_t e = ((endNum / n - f) * 65536) + ((endNum % n) * 65536) / n;
            if (e <= s) e = s + 1;
            int32_t t = std::min(((e - 1) >> 16) + 1, KMaxTaps);
            if (f + t > N) t = N - f;
            t = std::max(t, 1);
            if (e > t * 65536) e = t * 65536;
            uint16_t* w = &weights[size_t(i) * KMaxTaps];
            int32_t sum = 0;
            for (int32_t p = 0; p < t; ++p) {
                const int32_t overlap = std::max(0, std::min(e, (p + 1) * 65536) - std::max(s, p * 65536));
                w[p] = uint16_t(int64_t(overlap) * 256 / (e - s));
                sum += w[p];
            }
            for (int32_t p = 0; p < t && sum < 256; ++p, ++sum)
                ++w[p];
            first[size_t(i)] = f;
            taps[size_t(i)] = uint8_t(t);
        }
    }
};

// Bilinear samples of one axis: content index i blends window pixels low[i]
// and high[i] with weight w[i] (0..255) on high.
struct LinearAxis {
    std::vector<int32_t> low;
    std::vector<int32_t> high;
    std::vector<uint16_t> w;

    void build(int N, int n) {
        low.resize(size_t(n));
        high.resize(size_t(n));
        w.resize(size_t(n));
        const int32_t step = int32_t((int64_t(N) * 65536) / n);
        for (int i = 0; i < n; ++i) {
            const int32_t pos = int32_t(std::max<int64_t>(0, int64_t(step / 2) - 32768 + int64_t(i) * step));
            int32_t lo = pos >> 16;
            int32_t frac = pos & 0xFFFF;
            if (lo >= N - 1) {
                lo = N - 1;
                frac = 0;
            }
            low[size_t(i)] = lo;
            high[size_t(i)] = lo + 1 < N ? lo + 1 : lo;
            w[size_t(i)] = uint16_t(frac >> 8);
        }
    }
};

enum class Route { Copy, Halve, Double, Area, Bilinear };

struct Reduce {
    ReduceParams p{};
    TextureArg tex;
    uint8_t* dst = nullptr;
    int rows = 0;  // frame rows written
    int cols = 0;  // frame columns written
    bool gray = false;
    Route route = Route::Copy;
    AreaAxis areaX, areaY;
    LinearAxis linearX, linearY;
    std::vector<uint8_t> scratch;  // per chunk: two source rows, a frame row, accumulators
    size_t chunkBytes = 0;
    int chunks = 0;

    // 8-bit B, G, R, x pixels of window row y, window columns x0 .. x0+count-1.
    const uint8_t* fetch(int y, int x0, int count, uint8_t* into) const {
        const uint8_t* row = tex.base + size_t(p.srcY + y) * tex.bytesPerRow;
        if (tex.format == PixelFormat::BGRA8Unorm) return row + size_t(p.srcX + x0) * 4;
        rows::l10rToBgra(reinterpret_cast<const uint32_t*>(row) + (p.srcX + x0), into, size_t(count));
        return into;
    }

    void black(uint8_t* out, int from, int to) const {
        if (from >= to) return;
        if (gray) {
            std::memset(out + from, 0, size_t(to - from));
        } else {
            for (int x = from; x < to; ++x)
                std::memcpy(out + size_t(x) * 4, &KOpaqueBlack, 4);
        }
    }

    // Writes count 8-bit pixels as frame pixels (alpha 255, or gray).
    void emit(const uint8_t* pixels, uint8_t* out, int count) const {
        if (gray) {
            rows::toGray(pixels, out, size_t(count));
        } else {
            rows::opaqueCopy(pixels, out, size_t(count));
        }
    }

    void row(int y, uint8_t* chunk) const {
        uint8_t* out = dst + size_t(y) * p.dstStride;
        if (y < p.contentY || y >= p.contentY + p.contentH) {
            black(out, 0, cols);
            return;
        }
        const int a = std::clamp(p.contentX, 0, cols);
        const int b = std::clamp(p.contentX + p.contentW, 0, cols);
        black(out, 0, a);
        black(out, std::max(a, b), cols);
        if (a >= b) return;
        const int cy = y - p.contentY;
        const int i0 = a - p.contentX;
        const int count = b - a;
        uint8_t* src0 = chunk;
        uint8_t* src1 = chunk + size_t(p.srcW) * 4;
        uint8_t* line = src1 + size_t(p.srcW) * 4;                           // 2 x count pixels
        auto* sums = reinterpret_cast<uint16_t*>(line + size_t(count) * 8);  // 4 x srcW column sums
        uint8_t* at = out + size_t(a) * (gray ? 1 : 4);
        switch (route) {
            case Route::Copy:
                emit(fetch(cy, i0, count, src0), at, count);
                break;
            case Route::Halve: {
                const uint8_t* r0 = fetch(2 * cy, 2 * i0, 2 * count, src0);
                const uint8_t* r1 = fetch(2 * cy + 1, 2 * i0, 2 * count, src1);
                if (gray) {
                    rows::halve(r0, r1, line, size_t(count));
                    rows::toGray(line, at, size_t(count));
                } else {
                    rows::halve(r0, r1, at, size_t(count));
                }
                break;
            }
            case Route::Double: {
                // Content index i shows window pixel i / 2.
                const int s0 = i0 / 2;
                const int s1 = (i0 + count - 1) / 2 + 1;
                const uint8_t* src = fetch(cy / 2, s0, s1 - s0, src0);
                const int skip = i0 - 2 * s0;
                if (gray) {
                    rows::toGray(src, src1, size_t(s1 - s0));
                    rows::doubleBytes(src1, line, size_t(s1 - s0));
                    std::memcpy(at, line + skip, size_t(count));
                } else {
                    rows::doublePixels(src, line, size_t(s1 - s0));
                    rows::opaqueCopy(line + size_t(skip) * 4, at, size_t(count));
                }
                break;
            }
            case Route::Area:
                areaRow(cy, i0, count, src0, line, sums, at);
                break;
            case Route::Bilinear:
                bilinearRow(cy, i0, count, src0, src1, line, at);
                break;
        }
    }

    // Separable: the row taps summed down each source column of the span,
    // then the column taps across; shifted once at the end.
    void areaRow(int cy, int i0, int count, uint8_t* srcBuffer, uint8_t* line, uint16_t* sums,
                 uint8_t* at) const {
        const int last = i0 + count - 1;
        const int xa = areaX.first[size_t(i0)];
        const int xb = areaX.first[size_t(last)] + areaX.taps[size_t(last)];
        const int fy = areaY.first[size_t(cy)];
        const uint16_t* wy = &areaY.weights[size_t(cy) * KMaxTaps];
        for (int t = 0; t < areaY.taps[size_t(cy)]; ++t)
            rows::areaColumns(fetch(fy + t, xa, xb - xa, srcBuffer), size_t(xb - xa), wy[t], t == 0, sums);
        rows::areaAcross(sums, xa, &areaX.first[size_t(i0)], &areaX.taps[size_t(i0)],
                         &areaX.weights[size_t(i0) * KMaxTaps], size_t(count), line);
        emit(line, at, count);
    }

    void bilinearRow(int cy, int i0, int count, uint8_t* buffer0, uint8_t* buffer1, uint8_t* line,
                     uint8_t* at) const {
        const int last = i0 + count - 1;
        const int xa = linearX.low[size_t(i0)];
        const int xb = linearX.high[size_t(last)] + 1;
        rows::bilinearRow(fetch(linearY.low[size_t(cy)], xa, xb - xa, buffer0),
                          fetch(linearY.high[size_t(cy)], xa, xb - xa, buffer1), xa, &linearX.low[size_t(i0)],
                          &linearX.high[size_t(i0)], &linearX.w[size_t(i0)], size_t(count),
                          linearY.w[size_t(cy)], line);
        emit(line, at, count);
    }
};

Reduce& reduceState() {
    static Reduce* state = new Reduce();  // the device thread's alone; kept for its tables and scratch
    return *state;
}

bool fail(std::string* error, const char* text) {
    if (error) *error = std::string("reduce: ") + text;
    return false;
}

}  // namespace

bool runReduce(const DispatchArgs& args, std::string* error) {
    const TextureArg& tex = args.textures[0];
    const BufferArg& out = args.buffers[0];
    const BufferArg& params = args.buffers[1];
    if (!tex.base) return fail(error, "no texture at index 0");
    if (!out.data) return fail(error, "no destination buffer at index 0");
    if (!params.data || params.length < sizeof(ReduceParams))
        return fail(error, "parameters at index 1 missing or short");
    if (tex.format != PixelFormat::BGRA8Unorm && tex.format != PixelFormat::BGR10A2Unorm)
        return fail(error, "texture format not readable");

    Reduce& r = reduceState();
    std::memcpy(&r.p, params.data, sizeof(ReduceParams));
    const ReduceParams& p = r.p;
    r.tex = tex;
    r.dst = out.data;
    r.gray = p.grayscale != 0;
    r.rows = int(std::min<int64_t>(int64_t(args.threads.height), p.dstH));
    r.cols = int(std::min<int64_t>(int64_t(args.threads.width), p.dstW));
    if (r.rows <= 0 || r.cols <= 0) return true;
    const size_t bpp = r.gray ? 1 : 4;
    if (size_t(r.rows - 1) * p.dstStride + size_t(r.cols) * bpp > out.length)
        return fail(error, "destination buffer too short for the frame");

    const bool contentShown = p.contentW > 0 && p.contentH > 0 && p.contentX < r.cols &&
                              p.contentY < r.rows && p.contentX + p.contentW > 0 &&
                              p.contentY + p.contentH > 0;
    if (contentShown) {
        if (p.srcW <= 0 || p.srcH <= 0 || p.srcX < 0 || p.srcY < 0 || int64_t(p.srcX) + p.srcW > tex.width ||
            int64_t(p.srcY) + p.srcH > tex.height)
            return fail(error, "source window outside the texture");
        if (p.bilinear) {
            r.route = Route::Bilinear;
            r.linearX.build(p.srcW, p.contentW);
            r.linearY.build(p.srcH, p.contentH);
        } else if (p.contentW == p.srcW && p.contentH == p.srcH) {
            r.route = Route::Copy;  // one tap of weight 256 on each axis
        } else if (p.srcW == 2 * p.contentW && p.srcH == 2 * p.contentH) {
            r.route = Route::Halve;  // two taps of 128 on each axis
        } else if (p.contentW == 2 * p.srcW && p.contentH == 2 * p.srcH) {
            r.route = Route::Double;  // one tap of 256 on pixel i / 2
        } else {
            r.route = Route::Area;
            r.areaX.build(p.srcW, p.contentW);
            r.areaY.build(p.srcH, p.contentH);
        }
    }

    Workers& workers = Workers::instance();
    r.chunks = std::min(r.rows, workers.threads() * 2);
    const size_t width = size_t(std::max(p.srcW, 1));
    const size_t frame = size_t(r.cols);
    // Two source rows, two frame rows of pixels, then 4 x 16-bit column sums
    // per source pixel.
    r.chunkBytes = (2 * width * 4 + frame * 8 + width * 8 + 63) / 64 * 64;
    if (r.scratch.size() < r.chunkBytes * size_t(r.chunks)) r.scratch.resize(r.chunkBytes * size_t(r.chunks));
    auto work = [&r](int chunk) {
        const int from = int(int64_t(r.rows) * chunk / r.chunks);
        const int to = int(int64_t(r.rows) * (chunk + 1) / r.chunks);
        uint8_t* scratch = r.scratch.data() + r.chunkBytes * size_t(chunk);
        for (int y = from; y < to; ++y)
            r.row(y, scratch);
    };
    workers.run(r.chunks, work);
    return true;
}

}  // namespace platform::metal
