#pragma once
// One touch contact as the session hands it to the input adapter.
#include <cstdint>

namespace Tavro {

// Phases of a touch contact and of a gesture.
enum TouchPhase : uint8_t { KTouchBegin = 0, KTouchChange = 1, KTouchEnd = 2, KTouchCancel = 3 };

// 16 bytes, field order fixed: the session fills it from touch messages, the
// input adapter reads it. Plain value; no thread rules.
struct TouchPoint {
    uint8_t id = 0;     // contact id
    uint8_t phase = 0;  // TouchPhase
    uint16_t x = 0;     // client pixels
    uint16_t y = 0;
    uint16_t pressure = 0;  // from 0 to 1024
    uint16_t major = 0;     // contact size, long axis
    uint16_t minor = 0;     // contact size, short axis
    uint16_t angle = 0;     // degrees, from 0 to 359
    uint8_t flags = 0;      // bit 0: primary contact
};
static_assert(sizeof(TouchPoint) == 16, "TouchPoint is a 16-byte record");

}  // namespace Tavro
