#include "engine/audio/RemoteMicEngine.h"

namespace Tavro {

RemoteMicEngine::~RemoteMicEngine() = default;

// This engine carries no stream, so there is never anything to release.
void RemoteMicEngine::release(const void*) {}

bool RemoteMicEngine::outputAvailable(std::string* reason, int32_t*) const {
    if (reason) *reason = "no virtual microphone output";
    return false;
}

RemoteMicEngine::Diagnostics RemoteMicEngine::diagnostics() const {
    Diagnostics d;
    d.echo.aec = echoCancellation();
    return d;
}

RemoteMicEngine::HealthCounters RemoteMicEngine::takeHealthCounters() { return HealthCounters{}; }

}  // namespace Tavro
