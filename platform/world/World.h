#pragma once
// The simulated world: the folder of JSON files, one per service area, in
// which the stand-ins of several programs keep the state they share.
//
// Folder: $TAVRO_SIM_DIR when set and not empty, else
// $XDG_RUNTIME_DIR/tavro-sim, else /tmp/tavro-sim-<uid>; created 0700 when
// missing. Every read takes a shared flock on the file and every write an
// exclusive one, so no reader sees half a write.
//
// Time: one factor in "world.json" (field "timeFactor", default 1) scales
// every simulated delay (display recognition, mode settling, a stream's
// stop acknowledgement); tests make it small so that long waits run fast.
//
// Threads: any. Watch callbacks run on the world's own thread.

#include "platform/world/Json.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace platform::world {

// How often watched files are read.
constexpr std::chrono::milliseconds KPollInterval{100};

// The folder (made when missing).
std::string folder();
// folder() + "/" + file.
std::string path(std::string_view file);

// The file's contents; a missing or empty file reads as null. False (and
// *out unchanged) when the file cannot be read or is not JSON.
bool read(std::string_view file, Json* out, std::string* error = nullptr);
// Replaces the file's contents.
bool write(std::string_view file, const Json& value, std::string* error = nullptr);
// Reads, lets change() edit, and writes back, all under one exclusive lock,
// so concurrent updates from several processes never lose one another's
// changes. The value starts as null for a missing or empty file. False when
// the file cannot be used or is not JSON (then nothing is written).
bool update(std::string_view file, const std::function<void(Json&)>& change, std::string* error = nullptr);

// Follows one world file: calls onChange with the contents once before the
// constructor returns, then on the world thread after every change seen by
// the 100 ms poll (contents that are not JSON are skipped until they change
// again). The destructor waits for a callback in progress, unless it runs
// inside that callback.
class Watch {
public:
    Watch(std::string file, std::function<void(const Json&)> onChange);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> mEntry;
};

// The world's time factor: the in-process one when set, else the file's
// (followed every 100 ms), else 1. Always positive.
double timeFactor();
// Sets the in-process factor; 0 or less goes back to the file's.
void setTimeFactor(double factor);
// delay x timeFactor().
std::chrono::nanoseconds scaled(std::chrono::nanoseconds delay);

constexpr const char* KWorldFile = "world.json";

}  // namespace platform::world
