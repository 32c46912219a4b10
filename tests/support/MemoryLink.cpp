/*
 * Turns typed writes into bytes appended to mSent, and typed reads into bytes taken from mIncoming
 * at mReadPos. MemoryBuffer and MemoryStream hold just a reference to the link, so byte order and
 * read position are shared: bytes taken through the stream are gone for read() too, and the other
 * way round. Consumed input stays in mIncoming while mReadPos moves on, and mReadPos must not pass
 * its size, because unread() subtracts unsigned values. Feeding bytes runs no callback; a test
 * calls fireReadyRead() when it wants one.
 */
#include "tests/support/MemoryLink.h"

#include <algorithm>
#include <cstring>

namespace Tavro {

// --- MemoryBuffer ---

void MemoryBuffer::putInteger(uint64_t value, int width) {
    // Room for the widest integer; width must stay within 1 to 8.
    uint8_t bytes[8];
    for (int i = 0; i < width; ++i) {
        // For 0x0102 with width 2, big-endian shifts by 8 then 0 and sends 01 02; little-endian
        // shifts by 0 then 8 and sends 02 01.
        const int shift = mLink.mLittleEndian ? 8 * i : 8 * (width - 1 - i);
        bytes[i] = static_cast<uint8_t>(value >> shift);
    }
    mLink.append(bytes, static_cast<size_t>(width));
}

IBuffer& MemoryBuffer::operator<<(unsigned char v) {
    putInteger(v, 1);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(signed char v) {
    // Signed values go out as their two's complement bits, so -1 becomes the single byte FF.
    putInteger(static_cast<uint8_t>(v), 1);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(unsigned short v) {
    putInteger(v, 2);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(short v) {
    putInteger(static_cast<uint16_t>(v), 2);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(unsigned int v) {
    putInteger(v, 4);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(int v) {
    putInteger(static_cast<uint32_t>(v), 4);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(unsigned long long v) {
    putInteger(v, 8);
    return *this;
}
IBuffer& MemoryBuffer::operator<<(long long v) {
    putInteger(static_cast<uint64_t>(v), 8);
    return *this;
}

int MemoryBuffer::writeRawData(const char* data, int count) {
    if (count <= 0 || data == nullptr) return 0;
    mLink.append(data, static_cast<size_t>(count));
    return count;
}

void MemoryBuffer::flush() {
    // Nothing waits to be sent, so this just raises the link's flush count.
    mLink.flush();
}

long long MemoryBuffer::length() const {
    // Counts from the last clearSent(), so it can drop back to 0.
    return static_cast<long long>(mLink.mSent.size());
}

bool MemoryBuffer::isConnected() const {
    return mLink.isConnected();
}

// --- MemoryStream ---

uint64_t MemoryStream::takeInteger(int width) {
    // A short read looks like a real 0 to the caller; compare bytesAvailable() before and after to
    // tell them apart.
    if (mLink.unread() < static_cast<size_t>(width)) return 0;
    const uint8_t* p = mLink.mIncoming.data() + mLink.mReadPos;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int shift = mLink.mLittleEndian ? 8 * i : 8 * (width - 1 - i);
        // Widened before the shift, since a byte promotes to int and shifts of up to 56 would
        // overflow it.
        value |= static_cast<uint64_t>(p[i]) << shift;
    }
    mLink.mReadPos += static_cast<size_t>(width);
    return value;
}

IStream& MemoryStream::operator>>(unsigned char& v) {
    v = static_cast<unsigned char>(takeInteger(1));
    return *this;
}
IStream& MemoryStream::operator>>(signed char& v) {
    v = static_cast<signed char>(takeInteger(1));
    return *this;
}
IStream& MemoryStream::operator>>(unsigned short& v) {
    v = static_cast<unsigned short>(takeInteger(2));
    return *this;
}
IStream& MemoryStream::operator>>(short& v) {
    v = static_cast<short>(takeInteger(2));
    return *this;
}
IStream& MemoryStream::operator>>(unsigned int& v) {
    v = static_cast<unsigned int>(takeInteger(4));
    return *this;
}
IStream& MemoryStream::operator>>(int& v) {
    v = static_cast<int>(takeInteger(4));
    return *this;
}
IStream& MemoryStream::operator>>(unsigned long long& v) {
    v = takeInteger(8);
    return *this;
}
IStream& MemoryStream::operator>>(long long& v) {
    v = static_cast<long long>(takeInteger(8));
    return *this;
}

int MemoryStream::readRawData(char* data, int count) {
    return static_cast<int>(mLink.read(data, count));
}

int MemoryStream::skipRawData(int count) {
    // Must come before the cast below, which would turn a negative count into a huge one and skip
    // all input.
    if (count <= 0) return 0;
    const size_t n = std::min(mLink.unread(), static_cast<size_t>(count));
    mLink.mReadPos += n;
    return static_cast<int>(n);
}

// --- MemoryLink ---

MemoryLink::MemoryLink(QObject* parent) : ILink(parent), mOutput(*this), mStream(*this) {}

MemoryLink::~MemoryLink() = default;

void MemoryLink::append(const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    mSent.insert(mSent.end(), p, p + count);
}

void MemoryLink::feed(const void* data, size_t count) {
    const auto* p = static_cast<const uint8_t*>(data);
    mIncoming.insert(mIncoming.end(), p, p + count);
}

void MemoryLink::fireReadyRead() {
    if (mReadyReadCb) mReadyReadCb();
}

void MemoryLink::fireDisconnected() {
    if (mDisconnectedCb) mDisconnectedCb();
}

void MemoryLink::fireError(int code) {
    if (mErrorCb) mErrorCb(code);
}

QString MemoryLink::peerAddress() const {
    return mState == 0 ? QString() : QStringLiteral("memory");
}

long long MemoryLink::bytesAvailable() const {
    return static_cast<long long>(unread());
}

long long MemoryLink::peek(char* data, long long count) {
    if (count <= 0 || data == nullptr) return 0;
    const size_t n = std::min(unread(), static_cast<size_t>(count));
    // With nothing unread the vector's data() may be null, which memcpy must not be given.
    if (n > 0) std::memcpy(data, mIncoming.data() + mReadPos, n);
    return static_cast<long long>(n);
}

long long MemoryLink::read(char* data, long long count) {
    // Going through peek() gives both the same limits; refused arguments yield 0 and leave the
    // position alone.
    const long long n = peek(data, count);
    mReadPos += static_cast<size_t>(n);
    return n;
}

QByteArray MemoryLink::readAll() {
    QByteArray all(reinterpret_cast<const char*>(mIncoming.data() + mReadPos),
                   static_cast<qsizetype>(unread()));
    mReadPos = mIncoming.size();
    return all;
}

long long MemoryLink::write(const char* data, long long count) {
    // Needs the connected state, unlike writes through output(), which append whatever mState is.
    if (count <= 0 || data == nullptr || mState != 1) return 0;
    append(data, static_cast<size_t>(count));
    return count;
}

ILink::Congestion MemoryLink::congestion() const {
    Congestion c;
    c.queuedBytes = mQueued;
    c.outstandingBytes = mQueued;
    return c;
}

bool MemoryLink::waitForReadyRead(int) {
    // Answers at once from what has been fed; no time passes.
    return unread() > 0;
}

bool MemoryLink::waitForBytesWritten(int) {
    ++mWaitCalls;
    // With 100 queued and 40 drained per wait, calls leave 60, 20 and 0, and the third returns
    // true. At the default drain of 0 a positive queue never empties.
    mQueued = std::max(0LL, mQueued - mDrainPerWait);
    return mQueued == 0;
}

void MemoryLink::abort() {
    mState = 0;
    // Unlike close(), this also drops the queued figure. Fed bytes stay readable after either.
    mQueued = 0;
}

}  // namespace Tavro
