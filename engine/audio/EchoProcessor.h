#pragma once
// The acoustic echo processor behind the echo canceller: one 10 ms frame of
// 48 kHz mono at a time, the far end (what the loudspeakers played) first,
// then the near end (the microphone) processed in place. The product's
// processor is WebRTC's AEC3 (createWebRtcEchoProcessor, in the canceller's
// own library); tests give the canceller their own.
//
// Thread: the playout worker only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Tavro {

class IEchoProcessor {
public:
    static constexpr int KFrameSamples = 480;

    virtual ~IEchoProcessor() = default;

    // The far-end frame (480 samples) into renderOut; 0 on success, else the
    // processor's error code.
    virtual int processReverse(const float* render, float* renderOut) = 0;
    // The near-end frame (480 samples), in place, with no extra stream
    // delay; 0 on success, else the processor's error code.
    virtual int process(float* capture) = 0;

    struct Statistics {
        std::optional<double> echoReturnLossEnhancement;  // dB
        std::optional<int32_t> delayMs;
    };
    virtual Statistics statistics() = 0;
};

// Builds a processor. Null on failure, with *error saying which step failed.
using EchoProcessorFactory = std::function<std::unique_ptr<IEchoProcessor>(std::string* error)>;

}  // namespace Tavro
