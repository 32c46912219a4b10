#pragma once
// Pieces of one update that an encoder codes ahead, a window of them at a
// time on its task pool, and writes one by one when the session asks for
// them: the rectangle encoders whose pieces are independent of each other
// (Hextile, CoRRE) code each piece exactly as when asked, only at once.
//
// Thread: the owning encoder's thread; the code function runs on the pool's
// threads, one piece each, and must touch only its slot and shared read-only
// state.

#include "engine/frame/Image.h"
#include "engine/frame/OutputBytes.h"
#include "engine/frame/Rect.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Tavro {

class TaskPool;

class PieceAhead {
public:
    // One coded piece: bytes[0..used) and, for encoders that write a count
    // through the typed output, count. The bytes are sized for the piece's
    // worst case; only the pages written become resident.
    struct Slot {
        Rect rect;
        OutputBytes bytes;
        size_t used = 0;
        uint32_t count = 0;
    };
    // Checks a piece of the next window on the owner's thread (conversion,
    // sizes); false: the window is not coded ahead.
    using Ready = bool (*)(void* owner, const Rect& piece);
    // Codes slot.rect into slot; any thread.
    using Code = void (*)(void* owner, Slot& slot);

    // The pieces about to be asked for, in order, from image. Both stay alive
    // until the last is taken or the next announce.
    void announce(const std::vector<Rect>& pieces, const Image* image);

    // The coded slot of rect when rect from image is the piece expected next
    // (coding the next window first when needed); null otherwise, and then
    // nothing stays announced and the caller codes rect itself. A pool of one
    // thread codes nothing ahead.
    const Slot* take(const Rect& rect, const Image* image, TaskPool& pool, void* owner, Ready ready,
                     Code code);

private:
    static void run(void* context, size_t index);

    const std::vector<Rect>* mPieces = nullptr;  // announced pieces, or null
    const Image* mImage = nullptr;
    size_t mNext = 0;         // index of the piece expected next
    size_t mWindowStart = 0;  // pieces [mWindowStart, mWindowEnd) are coded in mSlots
    size_t mWindowEnd = 0;
    std::vector<Slot> mSlots;
    void* mOwner = nullptr;  // the running window's owner and code
    Code mCode = nullptr;
};

}  // namespace Tavro
