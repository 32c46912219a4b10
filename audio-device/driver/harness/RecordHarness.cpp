// TavroRemoteMicRecord: hosts the microphone plug-in as the audio server
// would and records from its device to a WAV file.
//
// usage: TavroRemoteMicRecord MODULE SECONDS OUT.wav (or --help)
// Exit 0 after writing the file or printing the usage; 1 for a bad command line; 2 when the module
// cannot be loaded or a plug-in call fails; 3 when the file cannot be written.
#include "platform/audio/plugin/PlugInHost.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr const char* KTag = "[record]";
constexpr AudioObjectID KDevice = 2;
constexpr AudioObjectID KStream = 3;
constexpr uint32_t KClient = 1;

}  // namespace

int main(int argc, char** argv) {
    using namespace platform::audio::plugin;
    if (argc == 2 && std::string(argv[1]) == "--help") {
        std::printf("usage: %s MODULE SECONDS OUT.wav\n", argv[0]);
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s MODULE SECONDS OUT.wav\n", argv[0]);
        return 1;
    }
    char* end = nullptr;
    const double seconds = std::strtod(argv[2], &end);
    if (!end || *end || !(seconds > 0) || seconds > 3600) {
        std::fprintf(stderr, "%s seconds must be a number in (0, 3600]: %s\n", KTag, argv[2]);
        return 1;
    }
    PlugInHost host;
    std::string error;
    if (!host.load(argv[1], &error)) {
        std::fprintf(stderr, "%s %s\n", KTag, error.c_str());
        return 2;
    }
    OSStatus status = host.addClient(KDevice, KClient);
    if (status == KNoError) status = host.startIO(KDevice, KClient);
    std::vector<float> samples;
    if (status == KNoError)
        status = host.record(KDevice, KStream, KClient, uint64_t(seconds * 48000.0), &samples);
    host.stopIO(KDevice, KClient);
    host.removeClient(KDevice, KClient);
    if (status != KNoError) {
        std::fprintf(stderr, "%s plug-in call failed with %d\n", KTag, int(status));
        return 2;
    }
    if (!writeFloatWav(argv[3], samples, &error)) {
        std::fprintf(stderr, "%s %s\n", KTag, error.c_str());
        return 3;
    }
    return 0;
}
