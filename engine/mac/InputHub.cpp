#include "engine/mac/InputHub.h"

namespace Tavro {

InputHub::InputHub(std::unique_ptr<SysInput> platformInput) : platform(std::move(platformInput)) {
    if (!platform) platform = std::make_unique<NullSysInput>();
}

InputHub::~InputHub() = default;

// Key injection belongs to the platform back end's hub; this hub posts no
// keys, so a session without that back end types nothing.
void InputHub::key(uint32_t, uint32_t, bool, bool) {}

void InputHub::keyRepeat(uint32_t) {}

void InputHub::setTouchAvailable(const Input*, bool) {}

}  // namespace Tavro
