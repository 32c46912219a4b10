// Colour kernels and the converter on a 1584 x 1184 frame. Kernels report
// nanoseconds per pixel ("ns/px") for each variant (scalar, SSSE3, AVX2)
// beside memcpy of the same source bytes; converter paths report megapixels
// per second ("MP/s").
//
// Run: bench_color --benchmark_min_time=0.2

#include "engine/frame/Color.h"

#include "engine/base/Global.h"
#include "engine/frame/ColorSIMD.h"
#include "engine/frame/Dither.h"
#include "shared/CpuFeatures.h"

#include <benchmark/benchmark.h>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace Tavro;
namespace CS = Tavro::ColorSIMD;

// The frame is deliberately no multiple of the 64-pixel tiles in runConverter: 1584 = 24 * 64 + 48
// and 1184 = 18 * 64 + 32, so the last column and the bottom row of tiles are partial.
constexpr int KWidth = 1584;
constexpr int KHeight = 1184;
// 1,875,456 pixels, or 7,501,824 bytes at four bytes each. Both rate counters divide by this, so
// each iteration must process exactly one whole frame.
constexpr size_t KPixels = size_t(KWidth) * KHeight;

// The values after the two flags are the channel maxima, then the shifts, in red, green, blue
// order. Full red here is 31 << 11 = 0xF800 and full green 63 << 5 = 0x07E0.
const Format KRgb565{16, 16, 0, 1, 31, 63, 31, 11, 5, 0, {}};
const Format KRgb222{8, 6, 0, 1, 3, 3, 3, 4, 2, 0, {}};
// Red sits in the low bits here: full green is 7 << 3 = 56 and full blue 3 << 6 = 192.
const Format KRgb332{8, 8, 0, 1, 7, 7, 3, 0, 3, 6, {}};
const Format KRgba32{32, 24, 0, 1, 255, 255, 255, 0, 8, 16, {}};
const Format KBigEndian32{32, 24, 1, 1, 255, 255, 255, 16, 8, 0, {}};

// Built on the first call and shared by the benchmarks from then on, so they must not write to it.
// The fixed seed gives every variant and every run the same input, which keeps their figures
// comparable.
const std::vector<uint8_t>& frameBytes() {
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> v(KPixels * 4);
        std::mt19937 rng(7);
        for (auto& b : v)
            b = uint8_t(rng());
        return v;
    }();
    return bytes;
}

struct Variant {
    const char* name;
    bool ssse3;
    bool avx2;
};

// The avx2 row leaves ssse3 on, because a CPU with AVX2 has SSSE3 too.
const Variant KVariants[] = {{"scalar", false, false}, {"ssse3", true, false}, {"avx2", true, true}};

// The rate is pixels per second over all iterations, and kInvert turns it into seconds per pixel.
// An iteration of 1 ms gives 0.001 / 1,875,456, about 0.53e-9, which the console shows with an SI
// suffix.
void perPixel(benchmark::State& state) {
    state.counters["ns/px"] = benchmark::Counter(
        double(KPixels), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Source frame to a destination of dstBytes per pixel.
using Kernel = std::function<void(const uint8_t* src, uint8_t* dst)>;

// Forces the variant's CPU features for the length of the loop. The source and destination are
// ready before timing starts, so neither the first build of the frame nor the allocation is
// measured.
void runKernel(benchmark::State& state, const Variant& v, size_t dstBytes, const Kernel& kernel) {
    CS::CpuFeatures f;
    f.ssse3 = v.ssse3;
    f.avx2 = v.avx2;
    CS::overrideCpuForTesting(&f);
    const std::vector<uint8_t>& src = frameBytes();
    // The 64 bytes after the last pixel leave room for a wide store that runs past the end of the
    // output.
    std::vector<uint8_t> dst(KPixels * dstBytes + 64);
    for (auto _ : state) {
        kernel(src.data(), dst.data());
        // Makes the compiler treat the written pixels as observed, so the stores can't be
        // optimised away.
        benchmark::ClobberMemory();
    }
    // Withdraws the override while f is still alive; left in place, it would also carry over into
    // the converter benchmarks, which set none of their own.
    CS::overrideCpuForTesting(nullptr);
    perPixel(state);
}

// In-place effects run on a copy of the frame kept between iterations.
using InPlace = std::function<void(uint8_t* pixels)>;

void runInPlace(benchmark::State& state, const Variant& v, const InPlace& kernel) {
    CS::CpuFeatures f;
    f.ssse3 = v.ssse3;
    f.avx2 = v.avx2;
    CS::overrideCpuForTesting(&f);
    // A private copy, since the kernel overwrites its input. It isn't refreshed between
    // iterations: the second pass works on the first pass's output, and no copying time enters the
    // figure.
    std::vector<uint8_t> work = frameBytes();
    for (auto _ : state) {
        kernel(work.data());
        benchmark::ClobberMemory();
    }
    CS::overrideCpuForTesting(nullptr);
    perPixel(state);
}

void registerKernels() {
    // dstBytes must be what run writes per pixel, because runKernel sizes the destination from it.
    struct Conv {
        const char* name;
        size_t dstBytes;
        Kernel run;
    };
    const Conv convs[] = {
        {"RGB24", 3, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGB24(s, d, KPixels); }},
        {"BGR24", 3, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toBGR24(s, d, KPixels); }},
        {"RGB666", 3, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGB666(s, d, KPixels); }},
        {"RGBA32", 4, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGBA32(s, d, KPixels); }},
        {"RGB565", 2, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGB565(s, d, KPixels); }},
        {"RGB555", 2, [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGB555(s, d, KPixels); }},
        {"GreyBGRA", 1,
         [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toGrayscale8_255(s, d, KPixels); }},
        {"GreyRGBA", 1,
         [](const uint8_t* s, uint8_t* d) { CS::convertRGBA32toGrayscale8_255(s, d, KPixels); }},
        {"GrayChannelsR", 4,
         [](const uint8_t* s, uint8_t* d) { CS::grayChannels(s, d, KPixels, true, false, false); }},
        {"AlphaMask", 1, [](const uint8_t* s, uint8_t* d) { CS::alphaMaskBGRA(s, KPixels, 97, d); }},
        {"8bppColor332", 1,
         [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32to8bppColor(s, d, KPixels, KRgb332); }},
        {"RGB222Dithered", 1,
         [](const uint8_t* s, uint8_t* d) { CS::convertBGRA32toRGB222Dithered(s, d, KWidth, KHeight, 0); }},
        {"8bppDithered332", 1,
         [](const uint8_t* s, uint8_t* d) {
             CS::convertBGRA32to8bppDithered(s, d, KWidth, KHeight, 0, 0, KRgb332);
         }},
    };
    for (const Conv& c : convs) {
        for (const Variant& v : KVariants) {
            // The lambda copies c and v because it runs from main after this function, and with it
            // the convs array, has gone.
            benchmark::RegisterBenchmark((std::string("kernel/") + c.name + "/" + v.name).c_str(),
                                         [c, v](benchmark::State& s) { runKernel(s, v, c.dstBytes, c.run); });
        }
    }
    struct Effect {
        const char* name;
        InPlace run;
    };
    // Static because the ColorMatrix32 lambda uses it without a capture, long after this function
    // has returned.
    static const CS::ColorMatrix sepia{
        {0.393f, 0.769f, 0.189f, 0, 0.349f, 0.686f, 0.168f, 0, 0.272f, 0.534f, 0.131f, 0}};
    const Effect effects[] = {
        {"Night32", [](uint8_t* p) { CS::applyNightMode32(p, KPixels); }},
        {"Night32Scaled", [](uint8_t* p) { CS::applyNightMode32Scaled(p, KPixels, 192); }},
        {"Quantize32", [](uint8_t* p) { CS::applyQuantize32(p, KPixels); }},
        {"ColorMatrix32", [](uint8_t* p) { CS::applyColorMatrix32(p, KPixels, sepia); }},
        {"ColorMatrixScale32",
         [](uint8_t* p) { CS::applyColorMatrixScale32(p, KPixels, 0.64f, 0.5f, 0.57f); }},
    };
    for (const Effect& e : effects) {
        for (const Variant& v : KVariants) {
            benchmark::RegisterBenchmark((std::string("effect/") + e.name + "/" + v.name).c_str(),
                                         [e, v](benchmark::State& s) { runInPlace(s, v, e.run); });
        }
    }
    // Copies all four source bytes per pixel, so it is the yardstick even for kernels that write
    // fewer. It has no variants, as the CPU override doesn't reach memcpy.
    benchmark::RegisterBenchmark("kernel/memcpy", [](benchmark::State& state) {
        const std::vector<uint8_t>& src = frameBytes();
        std::vector<uint8_t> dst(src.size());
        for (auto _ : state) {
            std::memcpy(dst.data(), src.data(), src.size());
            benchmark::ClobberMemory();
        }
        perPixel(state);
    });
}

// The converter on the whole frame (one run) or in 64 x 64 tiles (row by row).
// With a reduction, the forced colour depth's conversion of the same frame.
void runConverter(benchmark::State& state, const Format& dest, bool tiles, bool dither,
                  Color::Reduction reduction = {}) {
    // GFXDither is global, so it is put back after the loop; otherwise one path's setting would
    // leak into the next.
    const bool savedDither = GFXDither;
    GFXDither = dither;
    Image src;
    src.setProperties(Size{KWidth, KHeight}, KCaptureFormat);
    // Replaces the image's buffer with a copy of the frame, so it has to follow setProperties.
    src.buffer = frameBytes();
    Image dst;
    dst.setProperties(Size{KWidth, KHeight}, dest);
    Color converter;
    converter.setReduction(reduction);
    converter.setPixelFormats(dest, KCaptureFormat);
    for (auto _ : state) {
        if (tiles) {
            for (int y = 0; y < KHeight; y += 64) {
                for (int x = 0; x < KWidth; x += 64) {
                    // Rect takes top, left, bottom, right. The minimum clips edge tiles: x = 1536
                    // ends at 1584 (48 wide) and y = 1152 at 1184 (32 high). One iteration makes
                    // 25 * 19 = 475 calls.
                    converter.convert(Rect{y, x, std::min(y + 64, KHeight), std::min(x + 64, KWidth)}, &dst,
                                      &src);
                }
            }
        } else {
            converter.convert(Rect{0, 0, KHeight, KWidth}, &dst, &src);
        }
        benchmark::ClobberMemory();
    }
    GFXDither = savedDither;
    // Each iteration counts as 1.875456 megapixels, tiled or whole, so 1 ms per iteration reads as
    // about 1875 MP/s.
    state.counters["MP/s"] =
        benchmark::Counter(double(KPixels) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void registerConverter() {
    // dither is the global GFXDither for the run, separate from the dithering flag inside
    // reduction. Rows that leave reduction out get an empty one.
    struct Path {
        const char* name;
        Format dest;
        bool tiles;
        bool dither;
        Color::Reduction reduction;
    };
    // Bits kept per channel, then whether the reduction dithers.
    const Color::Reduction r555{5, false}, r222{2, false}, r222Dithered{2, true};
    const Path paths[] = {
        {"32to32RGBA/whole", KRgba32, false, false},
        {"32to32RGBA/tiles", KRgba32, true, false},
        {"32to32BigEndian/whole", KBigEndian32, false, false},
        {"32to16RGB565/whole", KRgb565, false, false},
        {"32to16RGB565/tiles", KRgb565, true, false},
        {"32toGrey8/whole", KGray8Format, false, false},
        {"32toGrey8/tiles", KGray8Format, true, false},
        {"32toRGB222Dithered/whole", KRgb222, false, true},
        {"32toRGB222Dithered/tiles", KRgb222, true, true},
        {"reduced555/32to32/whole", KCaptureFormat, false, false, r555},
        {"reduced555/32to32/tiles", KCaptureFormat, true, false, r555},
        {"reduced555/32to16RGB565/tiles", KRgb565, true, false, r555},
        {"reduced222/32to32/whole", KCaptureFormat, false, false, r222},
        {"reduced222Dithered/32to32/whole", KCaptureFormat, false, true, r222Dithered},
        {"reduced222Dithered/32to32/tiles", KCaptureFormat, true, true, r222Dithered},
        {"reduced222Dithered/32to8RGB332/tiles", KRgb332, true, true, r222Dithered},
        {"reduced222Dithered/32toGrey8/tiles", KGray8Format, true, true, r222Dithered},
    };
    for (const Path& p : paths) {
        benchmark::RegisterBenchmark((std::string("convert/") + p.name).c_str(), [p](benchmark::State& s) {
            runConverter(s, p.dest, p.tiles, p.dither, p.reduction);
        });
    }
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which runs only what is registered by
// then. Initialize removes the flags it knows from argv, so anything left over is reported and
// ends the program with 1.
int main(int argc, char** argv) {
    registerKernels();
    registerConverter();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
