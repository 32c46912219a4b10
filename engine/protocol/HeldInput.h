#pragma once
// Client messages a session holds back while its setup runs. Until the
// server has placed a session, only the client's pixel format, encodings and
// update request act; whatever else it sends meanwhile (keys, pointer,
// clipboard, envelopes) is kept here whole and in order, and handed to the
// session's handlers once it may serve its client, before anything that
// followed on the link. A session that ends unplaced drops it unread.
//
// During the hand-over this object is the stream the handlers read from: it
// yields the body of one held message at a time, in the link's byte order;
// a read past the message's end yields 0.
//
// Thread: the session thread.

#include "engine/link/IStream.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

class ILink;

class HeldInput final : public IStream {
public:
    // The most a session holds back, in bytes of whole messages.
    static constexpr size_t KMaxBytes = 256 * 1024;

    // Whether a message of length more bytes fits beside what is held.
    bool fits(int64_t length) const;
    // Moves one whole message of length bytes, type byte first, from the
    // link's received bytes to the end of what is held; false when it does
    // not fit or the link gave fewer bytes (nothing is then kept).
    bool hold(ILink& link, int64_t length);
    bool empty() const { return mBytes.empty(); }
    size_t size() const { return mBytes.size(); }

    // The hand-over. begin() starts at the first held message, in the given
    // byte order and framing (hostOrder: the counts inside messages are
    // little-endian, as when they were held). next() moves to the following
    // message and gives its type: the stream then reads that message's
    // body; false once every message was handed over. clear() drops
    // whatever is held and gives back its storage.
    void begin(bool littleEndian, bool hostOrder);
    bool next(uint8_t* type);
    void clear();
    // One message handed over ahead of the others. After begin(), seek()
    // moves to the first held message whose head (its first
    // ClientMessageFraming::KHeadBytes bytes, type byte first, zero-filled
    // past its end) `wanted` accepts and gives its type: the stream then
    // reads that message's body. False when none does. dropSought() then
    // removes that message and keeps the others held, in order, for a later
    // hand-over.
    bool seek(bool (*wanted)(const uint8_t* head), uint8_t* type);
    void dropSought();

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

private:
    // Reads an unsigned value of bytes bytes in the hand-over's byte order.
    uint64_t take(int bytes);

    std::vector<uint8_t> mBytes;
    size_t mAt = 0;      // next byte the stream reads
    size_t mEnd = 0;     // end of the message being handed over
    size_t mNext = 0;    // start of the next message
    size_t mSought = 0;  // start of the message seek() moved to
    bool mHasSought = false;
    bool mLittle = false;
    bool mHostOrder = false;
};

}  // namespace Tavro
