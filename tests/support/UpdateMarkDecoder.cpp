/*
 * Turns the fixed-size body of an update mark into a record, reading each integer in the byte
 * order the caller names.
 */
#include "tests/support/UpdateMarkDecoder.h"

namespace Tavro {
namespace {

uint32_t field(const uint8_t* p, int width, bool littleEndian) {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        v |= uint32_t(p[i]) << (littleEndian ? 8 * i : 8 * (width - 1 - i));
    return v;
}

}  // namespace

int UpdateMarkRecord::filled() const {
    int n = 0;
    // Stops at the first gap: with records 0, 1 and 3 set the count is 2.
    while (n < int(checks.size()) && !checks[size_t(n)].empty())
        ++n;
    return n;
}

bool decodeMark(const uint8_t* body, size_t size, bool littleEndian, UpdateMarkRecord* out) {
    if (size != UpdateMarkRecord::KBodyBytes) return false;
    out->flags = uint16_t(field(body, 2, littleEndian));
    out->updateId = field(body + 2, 4, littleEndian);
    for (size_t i = 0; i < out->checks.size(); ++i) {
        // Records start after 6 bytes, 12 apart; the last (i = 7) covers bytes 90 to 101, the end
        // of the size checked above.
        const uint8_t* c = body + 6 + 12 * i;
        out->checks[i] =
            MarkCheck{uint16_t(field(c, 2, littleEndian)), uint16_t(field(c + 2, 2, littleEndian)),
                      uint16_t(field(c + 4, 2, littleEndian)), uint16_t(field(c + 6, 2, littleEndian)),
                      field(c + 8, 4, littleEndian)};
    }
    return true;
}

}  // namespace Tavro
