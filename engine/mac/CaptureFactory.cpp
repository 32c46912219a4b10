#include "engine/mac/CaptureFactory.h"

#include "engine/base/Global.h"
#include "engine/mac/MacCapture.h"
#include "engine/mac/TestPatternCapture.h"
#include "platform/sys/System.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <unistd.h>

namespace Tavro {

namespace {

// Last major system version whose screen capture goes through display
// streams; later systems use ScreenCaptureKit.
constexpr long KLastDisplayStreamMajor = 13;

void writeOut(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The system functions the display-stream probe calls, by their C shapes.
using MainDisplayFn = uint32_t (*)();
using StreamCreateFn = void* (*)(uint32_t display, size_t width, size_t height, int32_t pixelFormat,
                                 const void* properties, const void* handler);
using ReleaseFn = void (*)(const void* object);

// 'BGRA' as a four-character code.
constexpr int32_t KPixelFormatBgra = ('B' << 24) | ('G' << 16) | ('R' << 8) | 'A';

struct LoadedCalls {
    MainDisplayFn mainDisplay = nullptr;
    StreamCreateFn streamCreate = nullptr;
    ReleaseFn release = nullptr;
    bool (*preflight)() = nullptr;
    CapturePermissionCalls calls;
};

void* lookupLoaded(const char* name) {
    return dlsym(RTLD_DEFAULT, name);
}

const LoadedCalls& loaded();

bool probeDisplayStream() {
    const LoadedCalls& l = loaded();
    if (!l.streamCreate || !l.mainDisplay) return false;
    // The stream is never started, so it needs no frame handler.
    void* stream = l.streamCreate(l.mainDisplay(), 1, 1, KPixelFormatBgra, nullptr, nullptr);
    if (!stream) return false;
    if (l.release) l.release(stream);
    return true;
}

bool callPreflight() {
    const LoadedCalls& l = loaded();
    return l.preflight ? l.preflight() : true;
}

const LoadedCalls& loaded() {
    // Looked up once per process; a thread-safe static.
    static const LoadedCalls calls = [] {
        LoadedCalls l;
        l.streamCreate = reinterpret_cast<StreamCreateFn>(lookupLoaded("CGDisplayStreamCreate"));
        if (l.streamCreate) {
            l.mainDisplay = reinterpret_cast<MainDisplayFn>(lookupLoaded("CGMainDisplayID"));
            l.release = reinterpret_cast<ReleaseFn>(lookupLoaded("CFRelease"));
            l.calls.displayStream = &probeDisplayStream;
        } else {
            l.preflight = reinterpret_cast<bool (*)()>(lookupLoaded("CGPreflightScreenCaptureAccess"));
            if (l.preflight) l.calls.preflight = &callPreflight;
        }
        return l;
    }();
    return calls;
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
    const CaptureBackend backend = resolveCaptureBackend(GCaptureBackend, haveVersion ? &version : nullptr);
    std::string executable;
    if (!readExecutablePath(&executable)) executable.clear();
    return std::make_unique<MacCapture>(macCaptureConfig(executable, int64_t(getpid()), backend));
}

CaptureBackend resolveCaptureBackend(int32_t option, const std::string* productVersion) {
    if (option == CaptureSck || option == CaptureCgds) return CaptureBackend(option);
    if (!productVersion) return CaptureSck;
    // The leading integer, as strtol reads it; out-of-range values saturate.
    const long major = std::strtol(productVersion->c_str(), nullptr, 10);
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
    const size_t slash = executablePath.rfind('/');
    if (slash != std::string::npos) {
        config.servicePath = executablePath.substr(0, slash) + "/TavroCaptureService";
    }
    config.socketName = "TavroSocket" + std::to_string(pid);
    config.segmentBase = "/TavroShm" + std::to_string(pid);
    config.backend = backend;
    return config;
}

bool readExecutablePath(std::string* path) {
    char buffer[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || size_t(length) >= sizeof buffer) return false;
    path->assign(buffer, size_t(length));
    return true;
}

bool checkCapturePermission(const CapturePermissionCalls& calls) {
    if (calls.displayStream) return calls.displayStream();
    if (calls.preflight) return calls.preflight();
    return true;
}

const CapturePermissionCalls& loadedPermissionCalls() {
    return loaded().calls;
}

bool SysCapture::checkPermission() {
    return checkCapturePermission(loadedPermissionCalls());
}

}  // namespace Tavro
