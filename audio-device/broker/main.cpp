// VyAudioBroker: the shared audio ring's owner and gatekeeper.
#include "audio-device/broker/AudioBroker.h"

int main(int argc, char** argv) {
    return Tavro::broker::run(argc, argv);
}
