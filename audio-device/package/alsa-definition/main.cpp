// define-alsa-pcm: run by the microphone package's postinstall script on
// Linux. Makes the PCM "orvane" known to this user's ALSA: the ALSA plug-in
// the package installed, recording through the simulated system's audio
// server (see AlsaDefinition.h). Prints one line; exits 0 when the person's
// ALSA now knows "orvane" (ours or their own), 1 otherwise.
#include "audio-device/package/alsa-definition/AlsaDefinition.h"
#include "platform/audio/plugin/AudioServerLink.h"
#include "platform/ipc/Ipc.h"
#include "platform/sys/SystemRoot.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* KLibrary = "/Library/Application Support/Orvane Mirror/libasound_module_pcm_orvane.so";

std::string homeFolder() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

}  // namespace

int main() {
    // A lease break of the file edit (FileEdit.h) would otherwise end it.
    std::signal(SIGIO, SIG_IGN);
    std::string server;
    if (const int err = platform::ipc::servicePath(platform::audio::plugin::KAudioServerService, &server)) {
        std::fprintf(stderr, "define-alsa-pcm: no services folder: %s\n", std::strerror(err));
        return 1;
    }
    const std::string home = homeFolder();
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::string config = xdg && *xdg ? std::string(xdg) : home + "/.config";
    std::string error;
    const Tavro::alsa::Outcome outcome = Tavro::alsa::defineForUser(
        home, config, Tavro::alsa::definitionBlock(platform::sys::systemPath(KLibrary), server), &error);
    if (outcome == Tavro::alsa::Outcome::Failed) {
        std::fprintf(stderr, "define-alsa-pcm: %s\n", error.c_str());
        return 1;
    }
    std::printf("define-alsa-pcm: %s/.asoundrc: %s\n", home.c_str(), Tavro::alsa::outcomeName(outcome));
    return 0;
}
