/*
 * Reads integers and raw bytes through one QDataStream and turns a failed read into a plain 0. The
 * integer operators share readValue(), and each read on an attached device clears the stream
 * status before and after, so one failure does not affect the next read. The byte order is
 * remembered in mLittleEndian and applied again when a device is set.
 */
#include "engine/link/TcpLinkStream.h"

#include <QIODevice>

namespace Tavro {

TcpLinkStream::TcpLinkStream() {
    // Matches the initial mLittleEndian of false.
    mData.setByteOrder(QDataStream::BigEndian);
}

TcpLinkStream::~TcpLinkStream() = default;

void TcpLinkStream::setDevice(QIODevice* device) {
    mData.setDevice(device);
    mData.setByteOrder(mLittleEndian ? QDataStream::LittleEndian : QDataStream::BigEndian);
}

void TcpLinkStream::setLittleEndian(bool littleEndian) {
    mLittleEndian = littleEndian;
    mData.setByteOrder(littleEndian ? QDataStream::LittleEndian : QDataStream::BigEndian);
}

template <typename T>
IStream& TcpLinkStream::readValue(T& value) {
    value = 0;
    if (mData.device() == nullptr) return *this;
    // QDataStream keeps its first error until it is reset; an old one would make a good value fail
    // the check below.
    mData.resetStatus();
    mData >> value;
    if (mData.status() != QDataStream::Ok) value = 0;
    mData.resetStatus();
    return *this;
}

IStream& TcpLinkStream::operator>>(unsigned char& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(signed char& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(unsigned short& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(short& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(unsigned int& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(int& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(unsigned long long& v) {
    return readValue(v);
}
IStream& TcpLinkStream::operator>>(long long& v) {
    return readValue(v);
}

int TcpLinkStream::readRawData(char* data, int count) {
    if (mData.device() == nullptr || count <= 0) return 0;
    mData.resetStatus();
    const int n = mData.readRawData(data, count);
    mData.resetStatus();
    // Qt reports an error as -1; callers get 0 instead, and may get fewer bytes than they asked
    // for.
    return n < 0 ? 0 : n;
}

int TcpLinkStream::skipRawData(int count) {
    if (mData.device() == nullptr || count <= 0) return 0;
    mData.resetStatus();
    const int n = mData.skipRawData(count);
    mData.resetStatus();
    return n < 0 ? 0 : n;
}

}  // namespace Tavro
