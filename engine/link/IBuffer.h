#pragma once
// The typed output of a link: every encoder writes its rectangle bodies here.

#include <cstdint>

namespace Tavro {

// Byte sink with typed integer writes in the link's byte order (big-endian
// unless the link was switched to little-endian). Bytes are staged: nothing
// need reach the peer before flush(), except that an implementation hands its
// staged bytes on by itself when its staging area is full.
//
// Thread: the thread that owns the link (the session thread once adopted).
class IBuffer {
public:
    virtual ~IBuffer() = default;

    // Each writes exactly the value's width (1, 2, 4 or 8 bytes) in the link's
    // byte order; a signed value writes the bytes of the unsigned value of the
    // same bits.
    virtual IBuffer& operator<<(unsigned char value) = 0;
    virtual IBuffer& operator<<(signed char value) = 0;
    virtual IBuffer& operator<<(unsigned short value) = 0;
    virtual IBuffer& operator<<(short value) = 0;
    virtual IBuffer& operator<<(unsigned int value) = 0;
    virtual IBuffer& operator<<(int value) = 0;
    virtual IBuffer& operator<<(unsigned long long value) = 0;
    virtual IBuffer& operator<<(long long value) = 0;

    // On Linux (LP64) uint64_t and int64_t are `unsigned long` and `long`,
    // which would be ambiguous between the overloads above; these route them
    // to the 8-byte writes. Not virtual: implementations override only the
    // eight operators above (and add `using IBuffer::operator<<;`).
    IBuffer& operator<<(unsigned long value) { return *this << static_cast<unsigned long long>(value); }
    IBuffer& operator<<(long value) { return *this << static_cast<long long>(value); }
    // A char or bool would silently promote to a 4-byte int: say the width.
    IBuffer& operator<<(char) = delete;
    IBuffer& operator<<(bool) = delete;

    // Copies the bytes unchanged; returns their count, 0 for a count of 0 or less.
    virtual int writeRawData(const char* data, int count) = 0;
    // Writes a large block like writeRawData, except that the bytes (and the
    // staged bytes before them) may reach the transport at once, straight
    // from data, instead of waiting for flush(). Returns the count, 0 for a
    // count of 0 or less. Default: writeRawData.
    virtual int writeBulk(const char* data, int count) { return writeRawData(data, count); }
    // Hands every staged byte on to the transport.
    virtual void flush() = 0;
    // Bytes staged and not yet handed on.
    virtual long long bufferedBytes() const = 0;
    // Every byte accepted since the link was made, staged or handed on.
    virtual long long length() const = 0;
    // Whether the transport under the buffer is connected.
    virtual bool isConnected() const = 0;
};

}  // namespace Tavro
