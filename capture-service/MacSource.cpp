/*
 * Each attempt builds a source from the same parameters, installs the sink and starts it. The
 * first one that starts is handed to the caller, who then owns it, and one that fails is destroyed
 * before the next is tried. Rectangles in fractional pixels are turned into whole ones here too,
 * widened outwards so that no touched pixel is lost.
 */
#include "capture-service/MacSource.h"

#include "capture-service/CgdsSource.h"
#include "capture-service/SckSource.h"
#include "capture-service/ServiceLog.h"
#include "platform/sys/System.h"

#include <climits>
#include <cmath>

namespace Tavro {
namespace {

constexpr uint32_t KBackendSck = 1;
constexpr uint32_t KBackendCgds = 2;

template <typename Source>
std::unique_ptr<IMacSource> started(const MacSourceParams& params, const GrabSink& sink) {
    auto source = std::make_unique<Source>(params);
    if (sink) source->setSink(sink);
    // Returning null destroys the source that would not start, so two streams never run at once
    // here.
    if (!source->start()) return nullptr;
    return source;
}

// The display stream, then ScreenCaptureKit.
std::unique_ptr<IMacSource> displayStreamFirst(const MacSourceParams& params, const GrabSink& sink) {
    if (auto source = started<CgdsSource>(params, sink)) return source;
    ServiceLog::err("CGDisplayStream would not start; capturing through ScreenCaptureKit");
    return started<SckSource>(params, sink);
}

// Converting a double outside the int32_t range is undefined in C++, so both ends are clamped
// before the cast; NaN, the one value unequal to itself, becomes 0.
int32_t heldTo32Bits(double v) {
    if (!(v == v)) return 0;
    if (v <= double(INT32_MIN)) return INT32_MIN;
    if (v >= double(INT32_MAX)) return INT32_MAX;
    return int32_t(v);
}

}  // namespace

// For example, left 10.2 and right 20.1 become 10 and 21, and left -0.5 becomes -1.
DirtyRect pixelsCovering(double left, double top, double right, double bottom) {
    return {heldTo32Bits(std::floor(left)), heldTo32Bits(std::floor(top)), heldTo32Bits(std::ceil(right)),
            heldTo32Bits(std::ceil(bottom))};
}

std::unique_ptr<IMacSource> makeMacSource(const MacSourceParams& requested, const GrabSink& sink) {
    MacSourceParams params = requested;
    // Filled in before any source is built, so a fallback runs at the same interval.
    if (params.intervalUs == 0) params.intervalUs = KDefaultIntervalUs;

    if (params.backend == KBackendCgds) {
        ServiceLog::out("capturing through CGDisplayStream, as asked");
        return displayStreamFirst(params, sink);
    }
    if (params.backend == KBackendSck) {
        ServiceLog::out("capturing through ScreenCaptureKit, as asked");
        if (auto source = started<SckSource>(params, sink)) return source;
        ServiceLog::err("ScreenCaptureKit would not start; capturing through CGDisplayStream");
        return started<CgdsSource>(params, sink);
    }
    const int major = platform::sys::productMajorVersion();
    if (major < 14) {
        ServiceLog::out("macOS " + std::to_string(major) +
                        " : Auto selects CGDisplayStream (ScreenCaptureKit from 14)");
        return displayStreamFirst(params, sink);
    }
    if (auto source = started<SckSource>(params, sink)) return source;
    ServiceLog::err("ScreenCaptureKit would not start; capturing through CGDisplayStream");
    return displayStreamFirst(params, sink);
}

}  // namespace Tavro
