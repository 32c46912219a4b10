#pragma once
// Display streams as the capture service's display-stream source calls them:
// the functions are looked up at run time by name in the graphics framework
// (frameworkOpen / frameworkSymbol stand for dlopen / dlsym, and the world
// can make the framework or single names missing); a stream pushes each frame
// as a surface with an update that lists refreshed, dirty and moved
// rectangles and one move delta; stopping is acknowledged by a final
// KStatusStopped call of the handler.
//
// Frames come from the display's producer (FrameProducer.h). Under X, the
// rectangles are X's damage (refreshed rectangles are none, moves never
// happen); a simulated display reports its ops exactly: fills as dirty
// rectangles, moves as moved rectangles with their delta.
//
// Threads: the handler runs on the stream's queue, one frame at a time; the
// surface and update are valid only during the call. create/start/stop and
// release from any thread but that queue.

#include "platform/capture/Surface.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/display/Display.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::capture::cgds {

constexpr const char* KFrameworkPath = "/System/Library/Frameworks/CoreGraphics.framework/CoreGraphics";
// frameworkOpen modes.
constexpr int KOpenLazy = 0x1;
constexpr int KOpenNoLoad = 0x10;
// The framework's handle, or null when the world says it is missing.
void* frameworkOpen(const char* path, int mode);
// A function's address, or a key's address (a `const char* const*` whose
// target is the key's name); null for an unknown or missing name.
void* frameworkSymbol(void* handle, const char* name);

// Frame statuses passed to the handler.
constexpr int KStatusFrameComplete = 0;
constexpr int KStatusFrameIdle = 1;
constexpr int KStatusFrameBlank = 2;
constexpr int KStatusStopped = 3;

// Rectangle kinds of an update.
constexpr int KUpdateRefreshedRects = 0;
constexpr int KUpdateMovedRects = 1;
constexpr int KUpdateDirtyRects = 2;
constexpr int KUpdateReducedDirtyRects = 3;

class Update;
class DisplayStream;

// Stream properties: values keyed by the keys found with frameworkSymbol.
struct PropertyValue {
    enum class Kind { Bool, Number, ColorSpace };
    Kind kind = Kind::Bool;
    bool boolean = false;
    double number = 0;
    display::ColorSpace colorSpace;
};
struct Properties {
    std::vector<std::pair<std::string, PropertyValue>> values;
    void set(const char* key, bool value);
    void set(const char* key, double value);
    void set(const char* key, const display::ColorSpace& value);
    const PropertyValue* find(const char* key) const;
};

// (status, display time in ns, surface or null, update or null).
using FrameHandler =
    std::function<void(int status, uint64_t displayTime, Surface* surface, const Update* update)>;

// The functions' types, as frameworkSymbol hands them out.
using CreateWithDispatchQueueFn = DisplayStream* (*)(uint32_t display, size_t width, size_t height,
                                                     int32_t pixelFormat, const Properties* properties,
                                                     const dispatch::Queue& queue, FrameHandler handler);
using StartFn = int (*)(DisplayStream* stream);  // 0 or an error number
using StopFn = int (*)(DisplayStream* stream);
using UpdateGetRectsFn = const display::Rect* (*)(const Update* update, int rectType, size_t* count);
using UpdateGetMovedRectsDeltaFn = void (*)(const Update* update, double* dx, double* dy);

// Names looked up (functions, then keys).
constexpr const char* KCreateWithDispatchQueueName = "CGDisplayStreamCreateWithDispatchQueue";
constexpr const char* KStartName = "CGDisplayStreamStart";
constexpr const char* KStopName = "CGDisplayStreamStop";
constexpr const char* KUpdateGetRectsName = "CGDisplayStreamUpdateGetRects";
constexpr const char* KUpdateGetMovedRectsDeltaName = "CGDisplayStreamUpdateGetMovedRectsDelta";
constexpr const char* KShowCursorKeyName = "kCGDisplayStreamShowCursor";
constexpr const char* KMinimumFrameTimeKeyName = "kCGDisplayStreamMinimumFrameTime";
constexpr const char* KColorSpaceKeyName = "kCGDisplayStreamColorSpace";

// Drops the caller's reference: a running stream stops without an
// acknowledgement to wait for. A stop acknowledgement still pending is
// delivered to the handler when its time comes.
void release(DisplayStream* stream);

}  // namespace platform::capture::cgds
