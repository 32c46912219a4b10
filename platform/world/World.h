#pragma once
// The simulated world: the folder of JSON files, one per service area, in
// which the stand-ins of several programs keep the state they share.
//
// Folder: $TAVRO_SIM_DIR when set and not empty (created 0700 when missing),
// else the default folder $XDG_RUNTIME_DIR/tavro-sim, else
// /tmp/tavro-sim-<uid>. The default is used only when it is a folder of ours
// closed to everyone else (created 0700 when missing), since a folder of that
// name made by another user would let them read our world or plant links in
// it. Otherwise the user's one fallback, $HOME/.tavro-sim (0700, ours), is
// used by every program, with a line on standard error, and named in
// $TAVRO_SIM_FALLBACK_DIR for the programs this one starts. Each program
// counts itself in while it runs; the last to exit removes the fallback.
// While any program holds it, every program of the user joins it, even once
// the default folder has become usable again, so that all of them share one
// world; after its last program ended, the default rule applies again.
// Without a home, a private folder of this process and the programs it
// starts takes its place.
//
// Every world file is opened without following a link and without blocking,
// and only a regular file of this user that nobody else may write is used (a
// FIFO or device under a world file's name is refused at once, and so is
// another account's file, or one others may write). Every read takes a shared flock on the file and
// every write an exclusive one, so no reader sees half a write.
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

// The variable that names the folder (tests point it at their own).
constexpr const char* KFolderVariable = "TAVRO_SIM_DIR";
// The variable that hands the fallback folder, used when the default was
// refused, down to the programs started from there.
constexpr const char* KFallbackVariable = "TAVRO_SIM_FALLBACK_DIR";
// folder() when the default was refused and no private folder could be made:
// nothing can be opened under it.
constexpr const char* KNoFolder = "/dev/null/tavro-sim";

// How often watched files are read where their folder cannot report its
// changes.
constexpr std::chrono::milliseconds KPollInterval{100};

// The folder (made when missing; see above).
std::string folder();
// Lets go of the fallback folder now, as exit handlers do (the last program
// holding it removes it). For a program that ends with _exit(): without
// this, a fallback it was the last to hold would outlive it.
void letGo();
// folder() + "/" + file.
std::string path(std::string_view file);
// Why the world's folder cannot hold this program's world, as one sentence
// naming the folder, the variable that chose it and what the folder lacks
// (it cannot be made or reached, is not a folder, belongs to another user or
// can be written by others, who could plant what the programs act on, or
// cannot be read, written or entered by this process's effective user);
// empty when it can.
// Makes a missing folder as folder() does. Programs call it once at start:
// without it every read of the world would fail quietly and every stand-in
// would act on its defaults.
std::string unusableReason();

// The file's contents; a missing or empty file reads as null. False (and
// *out unchanged) when the file cannot be read or is not JSON.
bool read(std::string_view file, Json* out, std::string* error = nullptr);
// The file's text as it stands, under a shared lock; a missing file reads
// as empty.
bool readText(std::string_view file, std::string* text, std::string* error = nullptr);
// Replaces the file's contents.
bool write(std::string_view file, const Json& value, std::string* error = nullptr);
// Reads, lets change() edit, and writes back, all under one exclusive lock,
// so concurrent updates from several processes never lose one another's
// changes. The value starts as null for a missing or empty file. False when
// the file cannot be used or is not JSON (then nothing is written). A change
// that leaves the value as it was writes nothing: the file is rewritten in
// place, and a writer killed between the truncation and the write would
// leave it empty, so a read that only looks (a failure asked for no call)
// must never put its contents at risk.
bool update(std::string_view file, const std::function<void(Json&)>& change, std::string* error = nullptr);

// A descriptor for appending lines to a world file (a log), created 0600
// when missing; -1 with errno set when it cannot be opened. The caller
// closes it.
int openAppend(std::string_view file);
// A descriptor for rewriting a world file in place, for a record written
// often: opened read-write the way openAppend opens, created 0600 when
// missing; -1 with errno set when it cannot be opened. The caller writes
// under an exclusive flock, as write() does, and closes it.
int openRewrite(std::string_view file);

// Follows one world file: calls onChange with the contents once before the
// constructor returns, then on the world thread after every change: seen
// when the file's writer closes it, or is renamed into place or removed, and
// at the latest within a second (within the 100 ms poll where the folder
// cannot report changes). Contents that are not JSON are skipped until they
// change again. The destructor waits for a callback in progress, unless it runs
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

// Calls listener on the world thread after any watched file's change has
// been handed to its watch (a listener that needs to know which one asks its
// own watches). Returns the id removeChangeListener takes. A listener may still
// run once after its removal has returned, when the world thread took it
// just before.
uint64_t addChangeListener(std::function<void()> listener);
void removeChangeListener(uint64_t id);

// The world's time factor: the in-process one when set, else the file's
// (followed as a watched file), else 1. Always positive.
double timeFactor();
// Sets the in-process factor; 0 or less goes back to the file's.
void setTimeFactor(double factor);
// delay x timeFactor().
std::chrono::nanoseconds scaled(std::chrono::nanoseconds delay);

constexpr const char* KWorldFile = "world.json";

}  // namespace platform::world
