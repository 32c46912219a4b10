#pragma once
// The raw encoder in one client format on its own in-memory link: gives the
// pixels a client holds after raw updates, the reference that round trips of
// the other encodings are checked against.
// Threads: the test's thread only.

#include "engine/frame/Encoder.h"
#include "engine/frame/EncoderStore.h"
#include "tests/support/MemoryLink.h"

#include <cstdint>
#include <string>

namespace Tavro {

class RawReference {
public:
    explicit RawReference(const Format& clientFormat)
        : mStore(&mLink.output(), clientFormat), mRaw(mStore.select(0)) {}

    // The rows of rect from frame converted into the client format, packed
    // with no padding; valid until the next call. Null, with *error set, when
    // the raw encoder refuses.
    const uint8_t* rows(const Rect& rect, const Image& frame, std::string* error) {
        mLink.clearSent();
        if (!mRaw->encodeRect(rect, &frame, error)) return nullptr;
        return mLink.sent().data();
    }

private:
    MemoryLink mLink;
    EncoderStore mStore;  // writes to mLink
    Encoder* mRaw;        // owned by mStore
};

}  // namespace Tavro
