#pragma once
// The typed input of a link: the protocol session reads client messages here.

namespace Tavro {

// Reads integers of exactly the value's width from the received bytes and
// converts them from the link's byte order. Callers read only what
// ILink::bytesAvailable() reported; a read beyond the received bytes yields a
// value that carries no meaning.
//
// Thread: the thread that owns the link (the session thread once adopted).
class IStream {
public:
    virtual ~IStream() = default;

    virtual IStream& operator>>(unsigned char& value) = 0;
    virtual IStream& operator>>(signed char& value) = 0;
    virtual IStream& operator>>(unsigned short& value) = 0;
    virtual IStream& operator>>(short& value) = 0;
    virtual IStream& operator>>(unsigned int& value) = 0;
    virtual IStream& operator>>(int& value) = 0;
    virtual IStream& operator>>(unsigned long long& value) = 0;
    virtual IStream& operator>>(long long& value) = 0;

    // uint64_t / int64_t are `unsigned long` / `long` on Linux; route them to
    // the 8-byte reads. Implementations add `using IStream::operator>>;`.
    IStream& operator>>(unsigned long& value) {
        unsigned long long wide = 0;
        *this >> wide;
        value = static_cast<unsigned long>(wide);
        return *this;
    }
    IStream& operator>>(long& value) {
        long long wide = 0;
        *this >> wide;
        value = static_cast<long>(wide);
        return *this;
    }

    // Moves up to count bytes to the destination; returns how many.
    virtual int readRawData(char* data, int count) = 0;
    // Drops up to count bytes; returns how many.
    virtual int skipRawData(int count) = 0;
};

}  // namespace Tavro
