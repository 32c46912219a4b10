// define-alsa-pcm: run by the microphone package's postinstall script on
// Linux. Makes the PCM "orvane" known to this user's ALSA: the ALSA plug-in
// the package installed, recording through the simulated system's audio
// server (see AlsaDefinition.h). Prints one line; exits 0 when the person's
// ALSA now knows "orvane" (ours or their own), 1 otherwise, with the reason
// on standard error; "--help" prints the usage and changes nothing.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(
            "Usage: define-alsa-pcm [--help]\n"
            "Makes the ALSA device \"orvane\" (Orvane Microphone) known to this user: writes its\n"
            "definition into ~/.asoundrc between two marker lines, unless the person's ALSA\n"
            "files already define \"orvane\". Run by the microphone package's installation.\n"
            "Exits 0 when ALSA knows \"orvane\", 1 otherwise.\n",
            stdout);
        return 0;
    }
    Tavro::alsa::Target target;
    std::string error;
    if (!Tavro::alsa::thisInstallation(&target, &error)) {
        std::fprintf(stderr, "define-alsa-pcm: %s\n", error.c_str());
        return 1;
    }
    const Tavro::alsa::Outcome outcome =
        Tavro::alsa::defineForUser(target.home, target.xdgConfig, target.block, &error);
    if (outcome == Tavro::alsa::Outcome::Failed) {
        std::fprintf(stderr, "define-alsa-pcm: %s\n", error.c_str());
        return 1;
    }
    std::printf("define-alsa-pcm: %s/.asoundrc: %s\n", target.home.c_str(),
                Tavro::alsa::outcomeName(outcome));
    return 0;
}
