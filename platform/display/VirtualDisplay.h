#pragma once
// Virtual displays, as the platform's private virtual display classes offer
// them: a descriptor (name, largest pixel size, physical size, identity), an
// object made from it, and settings (HiDPI, the modes in points) applied to
// it. The display exists in the simulated world from the applied settings
// until the object is destroyed; the world tells its id and lists it only
// after its delays ("virtualDisplays" in display.json), and may keep a
// released one listed at 1 x 1 for a while. Vendor KVirtualVendor (505).
// A display whose creating process is gone leaves the list.
//
// Threads: any; one object is used from one thread at a time.

#include "platform/display/Display.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::display {

struct VirtualDescriptor {
    std::string name;
    uint32_t maxPixelsWide = 0;
    uint32_t maxPixelsHigh = 0;
    double widthMillimetres = 0;
    double heightMillimetres = 0;
    uint32_t serialNum = 0;
    uint32_t vendorId = 0;
    uint32_t productId = 0;
    std::map<std::string, std::string> productNames;  // locale -> name
};

struct VirtualMode {
    uint32_t width = 0;  // points
    uint32_t height = 0;
    double refreshRate = 0;
};

struct VirtualSettings {
    uint32_t rotation = 0;
    bool hiDPI = false;
    std::vector<VirtualMode> modes;
};

// The "sysctl.proc_translated" query: true and *value when the system
// answers (0 native, 1 translated); false when it has no such entry.
bool procTranslated(int* value);

// How a virtual display is shown here, where an X server stands for the
// Mac's screen: as part of the X screen (mirrored by an X output, or over a
// monitor the screen grew for it), or, standing alone where the X server
// cannot give it an area, simulated (its own picture, which X does not
// show), with why. Read from the world and X as they are now. Without X
// every display is simulated and simulated is false here: there is no
// desktop it could have been part of.
struct VirtualBacking {
    bool simulated = false;
    std::string why;
};
VirtualBacking virtualDisplayBacking(DisplayId display);

class VirtualDisplay {
public:
    // Null when the world refuses ("failCalls": "createVirtual").
    static std::unique_ptr<VirtualDisplay> create(const VirtualDescriptor& descriptor);
    // Removes the display from the world (a 1 x 1 remnant stays for the
    // world's tear-down time).
    ~VirtualDisplay();
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;

    // Publishes the display with these modes: each mode at 2x when hiDPI is
    // set and it fits the largest pixel size, and at 1x; the first mode is
    // current, at 2x with hiDPI. False for no modes, or by injection
    // ("applyVirtual").
    bool applySettings(const VirtualSettings& settings);
    // The display id; 0 until the world tells it.
    DisplayId displayId() const;
    const VirtualDescriptor& descriptor() const { return mDescriptor; }

private:
    explicit VirtualDisplay(const VirtualDescriptor& descriptor, DisplayId id, int64_t idAtMs);

    VirtualDescriptor mDescriptor;
    DisplayId mId;
    int64_t mIdAtMs;
    bool mPublished = false;
};

}  // namespace platform::display
