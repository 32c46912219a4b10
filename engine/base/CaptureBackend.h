#pragma once
// The capture method the capture adapter starts, chosen with --capture or
// --sck. The numbers are shared with the capture adapter and never change.
// Any thread may call the two lookups: they only read constant tables.

#include <cstdint>
#include <string_view>

namespace Tavro {

enum CaptureBackend : int32_t {
    CaptureAuto = 0,  // the adapter picks by operating system version
    CaptureDda = 1,
    CaptureWgc = 2,
    CaptureGdi = 3,
    CaptureIdd = 4,
    CaptureSck = 5,
    CaptureCgds = 6,
};

// Matches the whole name, ASCII case-insensitively, against "auto", "dda",
// "duplication", "wgc", "gdi", "idd", "sck", "cgds" and "cg" (in that order).
// On a match stores the backend in *out and returns true; otherwise returns
// false and leaves *out alone.
bool captureBackendFromName(std::string_view name, CaptureBackend* out);

// The canonical name of a backend ("dda", "wgc", "gdi", "idd", "sck", "cgds");
// "auto" for 0 and for any value outside the enumeration.
const char* captureBackendName(CaptureBackend backend);

}  // namespace Tavro
