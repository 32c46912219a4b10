#pragma once

// Byte-run comparison used by change detection in the engine and by the
// capture service's damage watch. Pure functions: any thread may call them at
// once on separate (or shared read-only) buffers.

#include <cstddef>
#include <cstdint>

namespace Tavro::ColorSIMD {

// True when every byte pair differs by at most `tolerance`:
// |a[i] - b[i]| <= tolerance for all i < count. True at once, reading
// nothing, when a == b or count is 0. Tolerance 0 is exact equality and uses
// x86::bytesEqualAVX2 when cpu().avx2 is set. The answer never depends on the
// vector variant; only how many bytes are read before a difference does.
bool bytesWithin(const uint8_t* a, const uint8_t* b, size_t count, uint8_t tolerance);

namespace x86 {

// True when the two runs hold the same bytes: 128 bytes per step while 128
// remain, then 32, then 16, then single bytes; stops at the first difference.
// Executes AVX2 instructions: call only when cpu().avx2 is set.
bool bytesEqualAVX2(const uint8_t* a, const uint8_t* b, size_t count);

}  // namespace x86

}  // namespace Tavro::ColorSIMD
