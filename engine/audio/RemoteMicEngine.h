#pragma once
// The remote-microphone engine as a client session sees it: who owns the
// stream, and whether the virtual microphone can take samples now.
#include <cstdint>
#include <string>

namespace Tavro {

// Thread: any session thread; implementations lock their own state. Owners
// are the owning sessions, passed as opaque pointers.
class RemoteMicEngine {
public:
    virtual ~RemoteMicEngine();
    // The session is going away: when it holds the microphone stream, the
    // stream stops and the owner is cleared; otherwise nothing changes.
    virtual void release(const void* owner);
    // Whether the virtual-microphone output can open now. On false, *reason
    // says why (for the log) and *fault carries the sink's fault number; the
    // caller presets the fault to 1.
    virtual bool outputAvailable(std::string* reason, int32_t* fault) const;
};

}  // namespace Tavro
