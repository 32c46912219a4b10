#pragma once
// Rich touch frames (extension kind 25) and the contact book a session
// checks them against: which of the ten contacts are down and which one is
// primary. A frame must agree with the book (begin only what is up, move or
// end only what is down, name every contact that is down, keep one primary
// until it lifts); a frame that does not is refused and changes nothing.
// Plain values, used on the session thread.
#include "engine/input/TouchPoint.h"

#include <cstddef>
#include <cstdint>

namespace Tavro {

constexpr int KRichTouchContacts = 10;  // contact ids 0..9, at most 10 points a frame

// A decoded kind-25 payload: the first count points are filled.
struct RichTouchFrame {
    static constexpr size_t KHeaderBytes = 12;
    static constexpr size_t KPointBytes = 16;
    uint32_t sequence = 0;  // not 0; newer than the last one, serial-number order
    uint32_t clock = 0;     // carried with the frame, not interpreted
    TouchPoint points[KRichTouchContacts];
    uint8_t count = 0;
    // Decodes and checks a payload; out is written only on success.
    static bool read(const uint8_t* data, size_t length, RichTouchFrame& out);
};

struct RichTouchState {
    uint8_t down[KRichTouchContacts] = {};  // 1 while the contact is down
    int32_t primary = -1;                   // id of the primary contact; -1 none
    // Checks the frame against the book and commits it on success.
    bool accept(const RichTouchFrame& frame);
    // Any contact down.
    bool active() const;
};

}  // namespace Tavro
