/*
 * Keeps whole client messages back to back in one byte vector and later replays them as a stream.
 * The framing is worked out again at replay, so no separate index of messages is stored. next()
 * opens a window from mAt to mEnd over one message body, and the reads stay inside that window.
 * begin() must come first, since it sets the byte order and rewinds.
 */
#include "engine/protocol/HeldInput.h"

#include "engine/link/ILink.h"
#include "engine/protocol/ClientMessageFraming.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Tavro {

bool HeldInput::fits(int64_t length) const {
    // Subtracting from the limit avoids an overflowing sum. It cannot wrap, because hold() grows
    // the vector only after this test. With 262000 bytes held, 144 more fit.
    return length > 0 && uint64_t(length) <= KMaxBytes - mBytes.size();
}

bool HeldInput::hold(ILink& link, int64_t length) {
    if (!fits(length)) return false;
    const size_t at = mBytes.size();
    mBytes.resize(at + size_t(length));
    const long long got = link.read(reinterpret_cast<char*>(mBytes.data() + at), length);
    if (got != length) {
        mBytes.resize(at);
        return false;
    }
    return true;
}

void HeldInput::begin(bool littleEndian, bool hostOrder) {
    mLittle = littleEndian;
    mHostOrder = hostOrder;
    mAt = mEnd = mNext = 0;
}

bool HeldInput::next(uint8_t* type) {
    // Whatever a handler left of its message is skipped: the next one
    // starts where the framing said.
    mAt = mEnd = mNext;
    if (mNext >= mBytes.size()) return false;
    const size_t left = mBytes.size() - mNext;
    uint8_t head[ClientMessageFraming::KHeadBytes] = {};
    std::memcpy(head, mBytes.data() + mNext, std::min<size_t>(left, sizeof head));
    const int64_t length = ClientMessageFraming::requiredBytes(head[0], head, int64_t(left), mHostOrder);
    // Only whole messages of known types were held; anything else is not
    // handed over.
    if (length <= 0 || uint64_t(length) > left) {
        // Parking mNext at the end makes further calls fail too, until begin() or seek() rewinds.
        mNext = mBytes.size();
        return false;
    }
    *type = head[0];
    // The type byte is already delivered, so the body starts one later: a message of 8 bytes at 10
    // gives mAt 11 and mEnd 18.
    mAt = mNext + 1;
    mEnd = mNext + size_t(length);
    mNext = mEnd;
    return true;
}

void HeldInput::clear() {
    // The swap frees the storage; vector::clear() would keep the capacity.
    std::vector<uint8_t>().swap(mBytes);
    mAt = mEnd = mNext = 0;
    mHasSought = false;
}

bool HeldInput::seek(bool (*wanted)(const uint8_t* head), uint8_t* type) {
    mNext = 0;
    mHasSought = false;
    while (next(type)) {
        const size_t start = mAt - 1;
        uint8_t head[ClientMessageFraming::KHeadBytes] = {};
        // The copy stops at mEnd, so wanted() sees zeros after a short message and not the start
        // of its neighbour.
        std::memcpy(head, mBytes.data() + start, std::min(mEnd - start, sizeof head));
        if (wanted(head)) {
            mSought = start;
            mHasSought = true;
            return true;
        }
    }
    return false;
}

// Call this before another next(): reads move mAt alone, but next() moves mEnd, and the erased
// range runs from mSought to mEnd. The offsets are rewound because the erase shifts what follows.
void HeldInput::dropSought() {
    if (mHasSought && mSought < mEnd && mEnd <= mBytes.size())
        mBytes.erase(mBytes.begin() + std::ptrdiff_t(mSought), mBytes.begin() + std::ptrdiff_t(mEnd));
    mHasSought = false;
    mAt = mEnd = mNext = 0;
}

// A value that does not fit in the rest of the body gives 0 and consumes nothing. Bytes 01 02 read
// as 513 in little-endian order and 258 in big-endian order.
uint64_t HeldInput::take(int bytes) {
    if (mEnd - mAt < size_t(bytes)) return 0;
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) {
        const uint64_t byte = mBytes[mAt + size_t(i)];
        value |= mLittle ? byte << (8 * i) : byte << (8 * (bytes - 1 - i));
    }
    mAt += size_t(bytes);
    return value;
}

IStream& HeldInput::operator>>(unsigned char& value) {
    value = static_cast<unsigned char>(take(1));
    return *this;
}
IStream& HeldInput::operator>>(signed char& value) {
    value = static_cast<signed char>(take(1));
    return *this;
}
IStream& HeldInput::operator>>(unsigned short& value) {
    value = static_cast<unsigned short>(take(2));
    return *this;
}
IStream& HeldInput::operator>>(short& value) {
    value = static_cast<short>(take(2));
    return *this;
}
IStream& HeldInput::operator>>(unsigned int& value) {
    value = static_cast<unsigned int>(take(4));
    return *this;
}
IStream& HeldInput::operator>>(int& value) {
    value = static_cast<int>(take(4));
    return *this;
}
IStream& HeldInput::operator>>(unsigned long long& value) {
    value = take(8);
    return *this;
}
IStream& HeldInput::operator>>(long long& value) {
    value = static_cast<long long>(take(8));
    return *this;
}

int HeldInput::readRawData(char* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    const int n = int(std::min<size_t>(size_t(count), mEnd - mAt));
    std::memcpy(data, mBytes.data() + mAt, size_t(n));
    mAt += size_t(n);
    return n;
}

int HeldInput::skipRawData(int count) {
    if (count <= 0) return 0;
    const int n = int(std::min<size_t>(size_t(count), mEnd - mAt));
    mAt += size_t(n);
    return n;
}

}  // namespace Tavro
