#include "capture-service/DirectProbe.h"

#include <algorithm>

namespace Tavro::CaptureService {
namespace {

constexpr const char* KTag = "[probe] ";

}  // namespace

ProbeCalls systemProbeCalls() {
    ProbeCalls calls;
    calls.displays = [] { return std::vector<ShareableDisplay>{}; };
    calls.stream = [](uint32_t, int, int, int* delivered, std::string* error) {
        if (delivered) *delivered = 0;
        if (error) *error = "no direct capture stream in this build";
        return false;
    };
    return calls;
}

int runDirectProbe(const ProbeCalls& calls, std::ostream& out) {
    const std::vector<ShareableDisplay> displays =
        calls.displays ? calls.displays() : std::vector<ShareableDisplay>{};
    if (displays.empty()) {
        out << KTag << "no shareable display" << std::endl;
        return KProbeNoDisplay;
    }
    const auto main =
        std::find_if(displays.begin(), displays.end(), [](const ShareableDisplay& d) { return d.main; });
    const ShareableDisplay& display = main != displays.end() ? *main : displays.front();
    out << KTag << "streaming display " << display.displayId << " (" << display.width << "x" << display.height
        << ")" << std::endl;
    int delivered = 0;
    std::string error;
    if (!calls.stream ||
        !calls.stream(display.displayId, KProbeFrames, KProbeTimeoutMs, &delivered, &error)) {
        out << KTag << "stream failed: " << (error.empty() ? std::string("unknown error") : error)
            << std::endl;
        return KProbeStreamFailed;
    }
    out << KTag << delivered << " of " << KProbeFrames << " frames" << std::endl;
    return delivered >= KProbeFrames ? KProbeOk : KProbeNoFrames;
}

}  // namespace Tavro::CaptureService
