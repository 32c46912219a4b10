// VyAudioBroker: the shared audio ring's owner and gatekeeper.
#include "audio-device/broker/AudioBroker.h"
#include "platform/world/World.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
    // Serving needs the simulated world, where its service, the code
    // signatures it admits by and the ring's name live; --help and
    // --unlink-shared-memory do not.
    if (argc == 1) {
        if (const std::string unusable = platform::world::unusableReason(); !unusable.empty()) {
            std::fprintf(stderr, "VyAudioBroker: %s; stopping\n", unusable.c_str());
            return 1;
        }
    }
    return Tavro::broker::run(argc, argv);
}
