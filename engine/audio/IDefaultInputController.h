#pragma once
// Making the virtual microphone the computer's default input while the
// tablet's stream plays, tied to the sink's writer epoch so that only the
// writer that claimed can release.
//
// Threads: called by the virtual microphone sink with its mutex held.
#include "engine/audio/IVirtualMicTransport.h"

#include <array>
#include <cstdint>
#include <string>

namespace Tavro {

enum class DefaultInputState : uint8_t {
    None = 0,
    Unavailable = 1,
    EndpointMissing = 2,
    EndpointDisabled = 3,
    NotSelected = 4,
    PartiallySelected = 5,
    Selected = 6,
    Claiming = 7,
    Claimed = 8,
    Restoring = 9,
    Restored = 10,
    Faulted = 11,
};

struct DefaultInputStatus {
    uint8_t state = 0;           // a DefaultInputState
    uint8_t control = 0;         // 2: the default input can be claimed
    uint32_t roleMask = 0;       // roles the virtual microphone holds
    uint32_t knownRoleMask = 0;  // roles the platform has
    uint32_t reserved0 = 0;
    uint64_t reserved1 = 0;
    uint64_t failures = 0;  // failed claims so far
    uint8_t reserved2 = 0;
    std::string reserved3;
    std::array<uint8_t, 16> reserved4{};
    std::string detail;
};

class IDefaultInputController {
public:
    static constexpr uint8_t KClaimable = 2;

    virtual ~IDefaultInputController() = default;
    virtual bool claim(const VirtualMicEndpointIdentity& endpoint, uint64_t writerEpoch,
                       std::string* error) = 0;
    // Moves a claim from oldEpoch to newEpoch; false leaves it where it was.
    virtual bool updateWriterEpoch(uint64_t oldEpoch, uint64_t newEpoch) = 0;
    virtual void release(uint64_t writerEpoch) = 0;
    // Whether the default input is still held for writerEpoch.
    virtual bool poll(uint64_t writerEpoch) = 0;
    virtual DefaultInputStatus status() const = 0;
};

}  // namespace Tavro
