#include "engine/protocol/ClientMessageFraming.h"

#include "engine/protocol/RfbNumbers.h"
#include "shared/ByteOrder.h"

namespace Tavro {

int64_t ClientMessageFraming::requiredBytes(uint8_t type, const uint8_t* head, int64_t available,
                                            bool hostOrder) {
    switch (type) {
        case Rfb::KSetPixelFormat:
            return 20;
        case Rfb::KFixColourMapEntries:  // 6-byte head with the entry count, 6 bytes an entry
            if (available < 6) return KNeedMore;
            return 6 + 6 * int64_t(load16(head + 4, hostOrder));
        case Rfb::KSetEncodings:  // 4-byte head with the count, 4 bytes an encoding
            if (available < 4) return KNeedMore;
            return 4 + 4 * int64_t(load16(head + 2, hostOrder));
        case Rfb::KFramebufferUpdateRequest:
            return 10;
        case Rfb::KKeyEvent:
            return 8;
        case Rfb::KPointerEvent:
            return 6;
        case Rfb::KClientCutText:  // 8-byte head with the text length
            if (available < 8) return KNeedMore;
            return 8 + int64_t(load32(head + 4, hostOrder));  // the caller refuses > 8 MiB
        case Rfb::KEnableContinuousUpdates:
            return 10;
        case Rfb::KClientEnvelope: {  // 9-byte head with the payload length, always little-endian
            if (available < 9) return KNeedMore;
            const uint32_t payload = loadLe32(head + 5);
            if (payload > KMaxEnvelopePayload) return KOversized;
            return 9 + int64_t(payload);
        }
        case Rfb::KTouchAvailability:
            return 2;
        case Rfb::KGesture:
            return 13;
        case Rfb::KTouchPoints:  // 2-byte head with the point count, 6 bytes a point
            if (available < 2) return KNeedMore;
            return 2 + 6 * int64_t(head[1]);
        case Rfb::KLanesControl:
        case Rfb::KPanelRate:
        case Rfb::KOrientation:
        case Rfb::KClientBacklight:
        case Rfb::KClientWarmth:
            return 2;
        default:
            return KUnknownType;
    }
}

}  // namespace Tavro
