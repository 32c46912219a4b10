#pragma once
// The engine's capture factory, the maker behind SysCapture::create(): the
// test-pattern back end when the test-pattern option is on, otherwise the
// macOS capture back end, which runs the capture service. Also the pieces the
// factory decides with, kept apart so that each choice can be checked alone,
// and the screen-recording permission probe behind
// SysCapture::checkPermission().
//
// Threads: the engine core's main thread (start-up, first connection,
// restarts). Nothing here keeps state.

#include "engine/base/CaptureBackend.h"
#include "engine/frame/SysCapture.h"

#include <cstdint>
#include <memory>
#include <string>

namespace Tavro {

// Makes createCaptureBackend the maker of SysCapture::create(). The engine
// calls it once at start-up, before any thread calls create().
void installCaptureFactory();

// Builds an uninitialised capture back end:
//  - GTestPattern on: prints "loaded test pattern: <W>x<H>" on standard
//    output and returns a TestPatternCapture of GTestPatternW x
//    GTestPatternH;
//  - otherwise prints "loaded plugin: VyMacCapture" and makes a MacCapture
//    from macCaptureConfig() of this process, with the backend resolved from
//    GCaptureBackend and the system's product version.
std::unique_ptr<SysCapture> createCaptureBackend();

// The picture the back end createCaptureBackend makes is asked to deliver,
// known before it has delivered a frame: the test pattern's size; else the
// resize (-R, or the capture size set since); else what the capture
// service is asked for until it has sent a frame. *source says which, for a
// log line. Any thread.
Size askedCaptureSize(std::string* source);

// What the engine serves, for its start line: the source of the picture
// (the test pattern, the X display DISPLAY names, or the simulated world's
// display) at the size asked for, e.g. "X display :5 at 1584x1184"; or "no
// screen: " and why none can come (the capture service is missing or not
// executable). Main thread.
std::string servedScreenText();

// The capture method the macOS back end starts: option CaptureSck or
// CaptureCgds as given; any other value chooses by the system's product
// version (productVersion null when it could not be read, which chooses
// CaptureSck): CaptureCgds for major versions 1 to 13 (the leading integer
// of the text), CaptureSck otherwise.
CaptureBackend resolveCaptureBackend(int32_t option, const std::string* productVersion);

// The system's product version text (at most 64 bytes), "14.5" for example
// (kern.osproductversion; platform/sys answers it from the simulated world).
// False when the system does not report one, which the simulated world does
// unless it is given a version.
bool readProductVersion(std::string* version);

// Where the macOS back end finds the capture service and what it names the
// capture socket and the frame segment.
struct MacCaptureConfig {
    std::string servicePath;  // <engine executable's directory>/TavroCaptureService; empty when unknown
    std::string socketName;   // "TavroSocket" + engine pid, made inside a private folder
    std::string segmentBase;  // "/TavroShm" + engine pid; the back end appends its generation
    CaptureBackend backend = CaptureSck;  // CaptureSck or CaptureCgds
};

// The configuration for an engine whose executable is executablePath (empty
// when it could not be read) and whose process id is pid.
MacCaptureConfig macCaptureConfig(const std::string& executablePath, int64_t pid, CaptureBackend backend);

// The path of this process's executable (from /proc/self/exe); false when it
// cannot be read.
bool readExecutablePath(std::string* path);

// The system calls the permission probe relies on; a null entry is one the
// system does not have.
struct CapturePermissionCalls {
    // Creates a 1 x 1 BGRA display stream of the main display with no
    // properties (never started) and releases it; false when creation fails.
    bool (*displayStream)() = nullptr;
    // The system's screen-capture preflight answer.
    bool (*preflight)() = nullptr;
};

// True when screen capture is allowed: the display-stream probe decides when
// the system has display streams, else the preflight, else true.
bool checkCapturePermission(const CapturePermissionCalls& calls);

// The calls this system has: here the display services' preflight
// (platform/display, over the simulated world's grant), and no display
// stream to probe with.
const CapturePermissionCalls& loadedPermissionCalls();

}  // namespace Tavro
