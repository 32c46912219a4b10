#pragma once
// Lengths of client messages: the client's messages carry no length prefix of
// their own, so the session learns each message's size from its type byte
// and, for some types, from its first bytes.
#include <cstdint>

namespace Tavro {

class ClientMessageFraming {
public:
    // Bytes of the message head that decide a length.
    static constexpr int KHeadBytes = 9;
    // Largest message the session accepts, in bytes (8 MiB).
    static constexpr int64_t KMaxMessageBytes = 8 * 1024 * 1024;
    // Reported for a message beyond KMaxMessageBytes.
    static constexpr int64_t KOversized = KMaxMessageBytes + 1;
    // Largest extension envelope payload; a larger length counts as oversized.
    static constexpr uint32_t KMaxEnvelopePayload = 65536;
    static constexpr int64_t KNeedMore = -2;
    static constexpr int64_t KUnknownType = -1;

    // The whole message's length in bytes, type byte included; KNeedMore when
    // more of the head must be readable to tell; KUnknownType for a type the
    // session does not know; KOversized for anything beyond 8 MiB. head holds
    // the first min(available, KHeadBytes) bytes of the message, zero-filled.
    // hostOrder: the counts inside messages are little-endian (the tablet's
    // own client mode) rather than network order. The envelope length is
    // always little-endian. Pure function; any thread.
    static int64_t requiredBytes(uint8_t type, const uint8_t* head, int64_t available, bool hostOrder);
};

}  // namespace Tavro
