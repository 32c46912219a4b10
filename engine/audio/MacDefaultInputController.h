#pragma once
// The default-input controller over the engine's helper client: claims the
// virtual microphone as the default input for one writer epoch of the
// virtual microphone sink, so that only the writer that claimed can release,
// and reports the client's state as a DefaultInputStatus.
//
// Threads: called by the virtual microphone sink with its mutex held (the
// playout thread and the main thread's diagnostics); the client's calls wait
// for the client's own thread.
#include "engine/audio/IDefaultInputController.h"

#include <cstdint>
#include <mutex>
#include <string>

namespace Tavro {

class MacDefaultInput;

class MacDefaultInputController final : public IDefaultInputController {
public:
    static constexpr uint32_t KAllRoles = 7;

    // The process-wide controller over MacDefaultInput::instance().
    static MacDefaultInputController& instance();

    explicit MacDefaultInputController(MacDefaultInput& client);

    bool claim(const VirtualMicEndpointIdentity& endpoint, uint64_t writerEpoch, std::string* error) override;
    bool updateWriterEpoch(uint64_t oldEpoch, uint64_t newEpoch) override;
    void release(uint64_t writerEpoch) override;
    bool poll(uint64_t writerEpoch) override;
    DefaultInputStatus status() const override;

private:
    MacDefaultInput& mClient;
    mutable std::mutex mMutex;  // guards the fields below
    uint64_t mFailures = 0;
    uint64_t mWriterEpoch = 0;  // 0 while nothing is claimed
    std::string mLastError;
};

}  // namespace Tavro
