#pragma once
// What an engine of this user leaves behind when it ends without cleaning up
// (a crash, kill -9): its frame segments "/TavroShm<pid>_<16 hex
// digits>.<generation>" (about 30 MB each; older engines named them
// "/TavroShm<pid>.<generation>") and its capture socket folder
// "TavroCapture.XXXXXX" in the temporary folder, holding the socket
// "TavroSocket<pid>". The next engine removes them.
//
// An object is stale only when all of these hold: its name has exactly that
// shape; it is a regular file (a segment) or a real folder holding nothing
// but such sockets (a socket folder), not a link; it belongs to this
// process's effective user; and no process holds the flock that a live
// engine keeps on each of its segments and on its socket folder. A process
// id says nothing across pid namespaces that share /dev/shm and /tmp, so it
// is only asked in addition, of the objects of older engines, which held no
// lock, and of socket folders. Anything else, in particular every other
// user's object and every object of a running engine, is left alone.
//
// A killed engine's lock can outlive its process by a moment: the system
// lets go of a segment's mapping, and with it the lock, only after the
// process has been reaped. An object held although the process its name
// carries is gone is therefore looked at again, for a few seconds, and goes
// once nobody holds it; what a live engine in another pid namespace holds
// stays held and is left.
//
// Threads: the engine's start-up, before any capture back end exists; the
// second sweep runs on a thread of its own.

#include <string>
#include <vector>

namespace Tavro {

struct StaleCaptureObjects {
    int segments = 0;  // frame segments removed
    int folders = 0;   // socket folders removed (with their sockets)
    // Names of those of ours held although the process they are named for
    // is gone: segments in the shm folder, socket folders in the tmp folder.
    std::vector<std::string> heldSegments;
    std::vector<std::string> heldFolders;

    bool anyHeld() const { return !heldSegments.empty() || !heldFolders.empty(); }
};

// Removes the stale objects among the segments in shmFolder (the folder
// where the system keeps POSIX shared memory objects) and the socket folders
// in tmpFolder, and names those held although their process is gone.
StaleCaptureObjects removeStaleCaptureObjects(const std::string& shmFolder, const std::string& tmpFolder);

// Sweeps again the objects that an earlier sweep found held: removes those
// that nobody holds now, by the same rules, and names those still held.
StaleCaptureObjects removeHeldCaptureObjects(const std::string& shmFolder, const std::string& tmpFolder,
                                             const StaleCaptureObjects& held);

// The same for this engine's own places (/dev/shm and the temporary folder
// its capture socket would use), with one line on standard output when
// anything was removed. When something was found held, returns at once all
// the same: the second sweep looks again every 10 ms for up to 5 s on a
// thread of its own, with one such line for what it removes.
void removeStaleCaptureObjects();

// Removes this process's own segments and socket folder (the same shapes,
// named after this process) from its own places, for an engine that ends at
// once and cannot stop its capture back end in order. Says nothing.
StaleCaptureObjects removeOwnCaptureObjects();

}  // namespace Tavro
