#pragma once
// Which display the engine captures. The engine core keeps the current target;
// the capture back end reads it: the main display when primary is set or
// displayId is 0, else displayId.

#include <cstdint>
#include <string>

namespace Tavro {

struct CaptureTarget {
    bool primary = true;     // follow the main display
    uint32_t displayId = 0;  // 0 when none
    std::wstring name;       // a display's name; may be empty
};

}  // namespace Tavro
