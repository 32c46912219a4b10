// coreaudiod: the audio server's stand-in. Hosts every HAL plug-in bundle
// installed in the simulated system root
// (/Library/Audio/Plug-Ins/HAL/<name>.driver/Contents/MacOS/<CFBundleExecutable>),
// so their devices are listed in the audio world while it runs, and ends on
// SIGTERM or when the world's folder goes away. launchctl starts it as the
// job "com.apple.audio.coreaudiod"; restarting that job reloads the plug-ins.
#include "platform/audio/plugin/PlugInHost.h"
#include "platform/tools/ToolSupport.h"
#include "platform/world/World.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> gStop{false};

void onTerm(int) {
    gStop = true;
}

}  // namespace

int main() {
    namespace fs = std::filesystem;
    using namespace platform;
    if (tools::refuseRealRoot("coreaudiod")) return 1;
    struct sigaction action {};
    action.sa_handler = onTerm;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    const std::string folder = world::folder();
    std::vector<std::unique_ptr<audio::plugin::PlugInHost>> hosts;
    std::error_code code;
    const fs::path plugIns = tools::insideRoot("/Library/Audio/Plug-Ins/HAL");
    for (const auto& entry : fs::directory_iterator(plugIns, code)) {
        if (entry.path().extension() != ".driver") continue;
        const auto info = tools::plistStrings((entry.path() / "Contents/Info.plist").string());
        const auto executable = info.find("CFBundleExecutable");
        if (executable == info.end()) {
            std::fprintf(stderr, "coreaudiod: %s: no CFBundleExecutable\n", entry.path().c_str());
            continue;
        }
        auto host = std::make_unique<audio::plugin::PlugInHost>();
        std::string error;
        const fs::path module = entry.path() / "Contents/MacOS" / executable->second;
        if (!host->load(module.string(), &error)) {
            std::fprintf(stderr, "coreaudiod: %s: %s\n", module.c_str(), error.c_str());
            continue;
        }
        std::printf("coreaudiod: loaded %s\n", entry.path().filename().c_str());
        std::fflush(stdout);
        hosts.push_back(std::move(host));
    }
    while (!gStop && !tools::folderGone(folder))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Without its world there is no device list to take ours out of, and
    // writing one would make the folder again.
    if (tools::folderGone(folder)) std::_Exit(0);
    return 0;
}
