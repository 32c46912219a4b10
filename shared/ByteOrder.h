#pragma once
// Loads and stores of unsigned integers at any address in a fixed byte order,
// for the wire formats (little-endian: the extension envelope, the lanes, the
// USB session framing, the tablet's own client messages; big-endian: the
// standard client messages). Pure functions; any thread.

#include <cstdint>

namespace Tavro {

inline uint16_t loadLe16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t loadLe64(const uint8_t* p) {
    return uint64_t(loadLe32(p)) | uint64_t(loadLe32(p + 4)) << 32;
}

inline uint16_t loadBe16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline uint32_t loadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint64_t loadBe64(const uint8_t* p) {
    return uint64_t(loadBe32(p)) << 32 | uint64_t(loadBe32(p + 4));
}

inline void storeLe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
inline void storeLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}
inline void storeLe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

inline void storeBe16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void storeBe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * (3 - i)));
}
inline void storeBe64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = uint8_t(v >> (8 * (7 - i)));
}

// A value of the given width in either order (the tablet's client sends its
// counts little-endian, standard clients big-endian).
inline uint16_t load16(const uint8_t* p, bool littleEndian) {
    return littleEndian ? loadLe16(p) : loadBe16(p);
}
inline uint32_t load32(const uint8_t* p, bool littleEndian) {
    return littleEndian ? loadLe32(p) : loadBe32(p);
}

}  // namespace Tavro
