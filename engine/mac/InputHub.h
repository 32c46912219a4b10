#pragma once
// The input hub shared by every session: one platform input back end, the
// owner of the running touch or gesture stream, and the contact table.
#include "engine/mac/SysInput.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace Tavro {

class Input;

// Thread: any session thread. key, keyRepeat and setTouchAvailable take the
// mutex themselves; callers that use platform, touchOwner or contacts
// directly hold the mutex while they do.
class InputHub {
public:
    // platform may be null: the hub then posts through a NullSysInput.
    explicit InputHub(std::unique_ptr<SysInput> platform = nullptr);
    virtual ~InputHub();
    InputHub(const InputHub&) = delete;
    InputHub& operator=(const InputHub&) = delete;

    // One key press or release under a side-less claim (Shift, Control, Alt
    // and Meta share one claim for both sides). hostRepeat: the host repeats
    // the key itself while it is held.
    virtual void key(uint32_t claim, uint32_t keysym, bool down, bool hostRepeat);
    // One repeat of the key held under the claim; nothing when it is not held.
    virtual void keyRepeat(uint32_t claim);
    // Records whether the owner's touchscreen is available.
    virtual void setTouchAvailable(const Input* owner, bool available);

    std::mutex mutex;                     // guards every field below
    std::unique_ptr<SysInput> platform;   // never null
    const Input* touchOwner = nullptr;    // adapter whose gesture or touch stream runs
    std::array<uint8_t, 256> contacts{};  // contact table, cleared with the owner
};

}  // namespace Tavro
