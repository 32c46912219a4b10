#pragma once
// Typed input of a TCP link: integers read from the socket through a Qt data
// stream in the link's byte order.

#include "engine/link/IStream.h"

#include <QDataStream>

class QIODevice;

namespace Tavro {

// A value that cannot be completed from the received bytes reads as 0; the
// next read starts afresh. Without a device every read yields 0.
//
// Thread: the link's thread (the session thread once adopted).
class TcpLinkStream final : public IStream {
public:
    TcpLinkStream();
    ~TcpLinkStream() override;

    using IStream::operator>>;
    IStream& operator>>(unsigned char& value) override;
    IStream& operator>>(signed char& value) override;
    IStream& operator>>(unsigned short& value) override;
    IStream& operator>>(short& value) override;
    IStream& operator>>(unsigned int& value) override;
    IStream& operator>>(int& value) override;
    IStream& operator>>(unsigned long long& value) override;
    IStream& operator>>(long long& value) override;
    int readRawData(char* data, int count) override;
    int skipRawData(int count) override;

    // The socket to read; null detaches it.
    void setDevice(QIODevice* device);
    void setLittleEndian(bool littleEndian);
    bool isLittleEndian() const { return mLittleEndian; }

private:
    template <typename T>
    IStream& readValue(T& value);

    QDataStream mData;
    bool mLittleEndian = false;
};

}  // namespace Tavro
