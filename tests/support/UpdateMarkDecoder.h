#pragma once
// A client's reading of the update mark (-350), written from its wire layout
// alone: u16 flags, u32 update id and eight check records of u16 x, y,
// width, height and a u32 digest, every integer in the link's byte order.
// Test thread only.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Tavro {

struct MarkCheck {
    uint16_t x = 0, y = 0, width = 0, height = 0;
    uint32_t digest = 0;
    bool empty() const { return x == 0 && y == 0 && width == 0 && height == 0 && digest == 0; }
};

struct UpdateMarkRecord {
    static constexpr size_t KBodyBytes = 2 + 4 + 8 * 12;

    uint16_t flags = 0;  // bits 0..13 lane tiles, 0x4000 resync, 0x8000 whole frames
    uint32_t updateId = 0;
    std::array<MarkCheck, 8> checks{};
    // Records before the first empty one.
    int filled() const;
};

// Decodes the body of an update mark; false unless it is exactly
// UpdateMarkRecord::KBodyBytes long.
bool decodeMark(const uint8_t* body, size_t size, bool littleEndian, UpdateMarkRecord* out);

}  // namespace Tavro
