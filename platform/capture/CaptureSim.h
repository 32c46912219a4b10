#pragma once
// The simulated capture world: what the streams of a simulated display show,
// and the failures a test asks of each stream call. Displays that X serves
// are grabbed from X, but the failures below apply to every stream.
//
// <sim dir>/capture.json, read and written under flock, followed every
// 100 ms (this process's control calls are seen at once). Schema (every
// field optional):
//   {
//     "failures": {               // per call, see Failure
//       "<call>": {"error": -3801, "description": "...", "delayMs": 0,
//                  "never": false, "times": 1} },
//     "framework": true,          // the display-stream framework opens
//     "missingSymbols": [],       // display-stream names that are missing
//     "tenBit": true,             // 'l10r' display streams can be made
//     "stopAckMs": 0,             // display stream stop acknowledged after
//                                 // this (scaled); -1: never
//     "shm": true,                // the X grab may use MIT-SHM
//     "displays": { "<id>": {
//        "ops": [ {"seq": 1, "kind": "fill", "rect": [x1, y1, x2, y2],
//                  "argb": 4294901760},
//                 {"seq": 2, "kind": "move", "rect": [x1, y1, x2, y2],
//                  "dx": 0, "dy": -40},
//                 {"seq": 3, "kind": "blank"},
//                 {"seq": 4, "kind": "idle"} ],
//        "stop": {"seq": 1, "error": -3817, "description": "..."},
//        "surfaceless": false,    // samples carry locked pixels, no surface
//        "failLocks": 0,          // locks of the next N frames fail (-1 all)
//        "attachments": {         // how screen-stream samples describe frames
//           "none": false,        // no attachment array
//           "noStatus": false, "noImage": false,
//           "omit": ["dirtyRects", "contentRect", "contentScale", "scaleFactor"],
//           "dirtyRectsNotArray": false,
//           "dictionaryRects": false,   // rectangles as dictionaries
//           "otherElement": false,      // one dirty element of another kind
//           "contentRect": [x, y, w, h], "contentScale": 1, "scaleFactor": 1,
//           "dirtyScale": 1 } } }       // dirty rectangles divided by this
//   }
// Calls: "shareableContent", "createStream", "addStreamOutput",
// "startCapture", "stopCapture", "updateConfiguration",
// "updateContentFilter", "displayStreamCreate", "displayStreamStart",
// "displayStreamStop".
//
// The picture of a simulated display: picturePixel() of the display's size,
// then every op in seq order. Each frame carries the ops that arrived since
// the previous one: fills damage their rectangle; moves copy their rectangle
// by (dx, dy) and are reported as moves (a display stream's update has one
// delta, so a move with another delta waits for the next frame); "blank"
// delivers one blank frame; "idle" one idle frame. The first frame of a
// stream is whole. Nothing is delivered while nothing happens.
//
// Threads: any.

#include "platform/capture/Surface.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::capture::sim {

constexpr const char* KWorldFile = "capture.json";

// How one stream call fails. error 0: the call succeeds (after delayMs when
// given). never: its completion never runs. times: how many calls it
// applies to, counted down in the file (0: every call).
struct Failure {
    long error = 0;
    std::string description;
    int delayMs = 0;
    bool never = false;
    int times = 0;
};

// Applies failure to the named call (replacing any). Clear with clearFailure.
bool setFailure(const std::string& call, const Failure& failure);
bool clearFailure(const std::string& call);
// Takes the failure for one call (counting down its times); false when the
// call should just work.
bool takeFailure(const std::string& call, Failure* failure);

struct Options {
    bool framework = true;
    std::vector<std::string> missingSymbols;
    bool tenBit = true;
    int stopAckMs = 0;
    bool shm = true;
};
Options options();
bool setOptions(const Options& options);

// A rectangle in pixels, half-open.
struct PixelRect {
    int32_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Ops on a simulated display's picture (each one update of the file).
bool fill(uint32_t display, PixelRect rect, uint32_t argb);
bool move(uint32_t display, PixelRect rect, int32_t dx, int32_t dy);
bool blank(uint32_t display);
bool idle(uint32_t display);
// Ends every running stream of the display: a screen stream's delegate gets
// error (with description), a display stream gets its stopped status.
bool stopStreams(uint32_t display, long error, const std::string& description);

struct DisplayOptions {
    bool surfaceless = false;
    int failLocks = 0;
    bool noAttachments = false;
    bool noStatus = false;
    bool noImage = false;
    std::vector<std::string> omit;
    bool dirtyRectsNotArray = false;
    bool dictionaryRects = false;
    bool otherElement = false;
    bool hasContentRect = false;
    double contentRect[4] = {0, 0, 0, 0};
    double contentScale = 1.0;
    double scaleFactor = 1.0;
    double dirtyScale = 1.0;
};
bool setDisplayOptions(uint32_t display, const DisplayOptions& options);
DisplayOptions displayOptions(uint32_t display);

// Removes capture.json: no failures, default options, no ops.
bool reset();

// The base picture of a simulated display: an opaque pattern that differs
// per display and changes along both axes.
uint32_t picturePixel(uint32_t display, int32_t x, int32_t y);

// The picture a stream of display would show now at width x height (its
// ops applied), as premultiplied ARGB words, rows top first.
std::vector<uint32_t> expectedPicture(uint32_t display, int32_t width, int32_t height);

}  // namespace platform::capture::sim
