#pragma once
// WebRTC's AEC3 as the echo canceller's processor: an audio processing module
// whose echo controller is EchoCanceller3 (ten delay filters), with only echo
// cancellation switched on, all four streams 48 kHz mono in 480-sample frames.
//
// Thread: the playout worker only.

#include "engine/audio/EchoProcessor.h"

#include <memory>
#include <string>

namespace Tavro {

// Builds and initialises the processor; null with *error on failure.
std::unique_ptr<IEchoProcessor> createWebRtcEchoProcessor(std::string* error);

}  // namespace Tavro
