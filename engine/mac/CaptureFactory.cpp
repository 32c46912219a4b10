/*
 * Picks the source of screen frames and describes it to callers. createCaptureBackend(),
 * registered through installCaptureFactory(), returns either the test pattern or a MacCapture
 * configured from the system version, the executable's path and the process id. askedCaptureSize()
 * and servedScreenText() report size and source from the same global options without creating a
 * capture. The permission check at the end is independent of that choice.
 */
#include "engine/mac/CaptureFactory.h"

#include "engine/base/Global.h"
#include "engine/mac/MacCapture.h"
#include "engine/mac/TestPatternCapture.h"
#include "platform/display/Display.h"
#include "platform/display/DisplaySim.h"
#include "platform/sys/System.h"
#include "platform/world/World.h"
#include "shared/FrameShm.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace Tavro {

namespace {

// Last major system version whose screen capture goes through display
// streams; later systems use ScreenCaptureKit.
constexpr long KLastDisplayStreamMajor = 13;

// One call, so that a line another thread prints meanwhile (the capture
// back end is made on a thread of its own) never lands inside this one.
void writeOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

void installCaptureFactory() {
    SysCapture::setFactory(&createCaptureBackend);
}

std::unique_ptr<SysCapture> createCaptureBackend() {
    if (GTestPattern) {
        writeOut("loaded test pattern: " + std::to_string(GTestPatternW) + "x" +
                 std::to_string(GTestPatternH));
        return std::make_unique<TestPatternCapture>(GTestPatternW, GTestPatternH);
    }
    writeOut("loaded plugin: VyMacCapture");
    std::string version;
    const bool haveVersion = readProductVersion(&version);
    // An unreadable version is passed as null, which resolves to CaptureSck unless the option
    // names a back end.
    const CaptureBackend backend = resolveCaptureBackend(GCaptureBackend, haveVersion ? &version : nullptr);
    std::string executable;
    if (!readExecutablePath(&executable)) executable.clear();
    return std::make_unique<MacCapture>(macCaptureConfig(executable, int64_t(getpid()), backend));
}

// The test pattern wins over a resize, and a resize over the default size. source may be null when
// the caller needs no description.
Size askedCaptureSize(std::string* source) {
    if (GTestPattern) {
        if (source) *source = "the test pattern's size";
        return Size{GTestPatternW, GTestPatternH};
    }
    const Size resize{GCaptureResizeW.load(), GCaptureResizeH.load()};
    // Both sides must be positive; a width set without a height is ignored.
    if (resize.width > 0 && resize.height > 0) {
        if (source) *source = "the size the capture is resized to";
        return resize;
    }
    if (source) *source = "the size the capture service is asked for";
    return Size{MacCapture::KDefaultWidth, MacCapture::KDefaultHeight};
}

std::string servedScreenText() {
    const Size size = askedCaptureSize(nullptr);
    const std::string at = " at " + std::to_string(size.width) + "x" + std::to_string(size.height);
    if (GTestPattern) return "the test pattern" + at;
    std::string executable;
    if (!readExecutablePath(&executable)) executable.clear();
    // Called for the service path alone, which does not depend on the back end given here.
    const std::string service = macCaptureConfig(executable, int64_t(getpid()), CaptureSck).servicePath;
    if (service.empty() || ::access(service.c_str(), X_OK) != 0)
        return "no screen: the capture service " +
               (service.empty() ? std::string("TavroCaptureService") : service) +
               " is missing or not executable";
    const char* display = std::getenv("DISPLAY");
    // An empty DISPLAY is treated like an unset one.
    if (display && *display && platform::display::sim::usingX())
        return std::string("X display ") + display + at;
    return "the simulated display of " + platform::world::path("display.json") + at;
}

CaptureBackend resolveCaptureBackend(int32_t option, const std::string* productVersion) {
    // An explicit choice wins over the version; any other option value means automatic selection.
    if (option == CaptureSck || option == CaptureCgds) return CaptureBackend(option);
    if (!productVersion) return CaptureSck;
    // The leading integer, as strtol reads it; out-of-range values saturate.
    const long major = std::strtol(productVersion->c_str(), nullptr, 10);
    // "13.6" gives 13 and display streams, "14.2" gives ScreenCaptureKit. Text without a leading
    // number reads as 0 and also gives ScreenCaptureKit.
    return (major >= 1 && major <= KLastDisplayStreamMajor) ? CaptureCgds : CaptureSck;
}

bool readProductVersion(std::string* version) {
    std::string text = platform::sys::productVersion();
    if (text.empty()) return false;
    if (text.size() > 64) text.resize(64);
    *version = std::move(text);
    return true;
}

MacCaptureConfig macCaptureConfig(const std::string& executablePath, int64_t pid, CaptureBackend backend) {
    MacCaptureConfig config;
    // The service is expected beside the executable: "/opt/app/engine" gives
    // "/opt/app/TavroCaptureService". Without a slash servicePath is not set here.
    const size_t slash = executablePath.rfind('/');
    if (slash != std::string::npos) {
        config.servicePath = executablePath.substr(0, slash) + "/TavroCaptureService";
    }
    // The process id keeps the socket names of engines running side by side apart.
    config.socketName = "TavroSocket" + std::to_string(pid);
    config.segmentBase = FrameShm::segmentBase(pid);
    config.backend = backend;
    return config;
}

bool readExecutablePath(std::string* path) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink neither terminates the text nor reports truncation. A result that fills the buffer
    // may be cut, so it counts as failure; otherwise the length delimits the string.
    if (length <= 0 || size_t(length) >= sizeof buffer) return false;
    path->assign(buffer, size_t(length));
    return true;
}

// The display stream probe takes precedence and the preflight is the fallback. With neither call
// present, permission is taken as granted.
bool checkCapturePermission(const CapturePermissionCalls& calls) {
    if (calls.displayStream) return calls.displayStream();
    if (calls.preflight) return calls.preflight();
    return true;
}

const CapturePermissionCalls& loadedPermissionCalls() {
    // This system's display services (platform/display) have no display
    // stream among their calls, so the probe asks their preflight, which
    // answers from the simulated world's grant.
    static const CapturePermissionCalls calls{nullptr, &platform::display::preflightScreenCaptureAccess};
    return calls;
}

bool SysCapture::checkPermission() {
    return checkCapturePermission(loadedPermissionCalls());
}

}  // namespace Tavro
