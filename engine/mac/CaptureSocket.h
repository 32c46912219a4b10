#pragma once
// The engine's end of the capture socket: a listening unix stream socket in
// a folder of its own, and the acceptance of the one connection that the
// capture service makes.
//
// The folder is made like mkdtemp in the temporary folder ($TMPDIR when it
// is set and short enough, else /tmp), so it is private (0700) and its name
// cannot be guessed: no other user can reach the socket, and no process can
// plant one there first. A connection is accepted only from the process
// whose id the caller names (SO_PEERCRED); any other is closed, and the wait
// goes on within its time.
//
// While the folder exists the engine holds a shared flock on it, which tells
// a live engine's folder from an ended one's in any pid namespace.
//
// Every descriptor is opened close-on-exec, so the service inherits none.
//
// Threads: one caller at a time (the capture back end's).

#include <string>
#include <sys/types.h>

namespace Tavro {

class CaptureSocket {
public:
    // sun_path holds 104 bytes on the system the protocol was made for:
    // paths are copied with at most 103 of them.
    static constexpr size_t KMaxPath = 103;
    // The private folders are named this and six random characters.
    static constexpr const char* KFolderPrefix = "TavroCapture.";

    // Where the private folder for a socket called name is made: $TMPDIR when
    // the socket's path still fits the address, else /tmp.
    static std::string temporaryFolder(const std::string& name);

    CaptureSocket() = default;
    CaptureSocket(const CaptureSocket&) = delete;
    CaptureSocket& operator=(const CaptureSocket&) = delete;
    ~CaptureSocket() { close(); }

    // Makes the private folder (unless one is already made), then a
    // listening socket at <folder>/<name> with a backlog of 1. On false
    // *error holds the line to print: "socket failed: ", "bind failed: " or
    // "listen failed: " and the system's text (or "mkdtemp failed: ").
    bool listen(const std::string& name, std::string* error);

    // Waits up to timeoutMs for a connection from process pid and returns it
    // (non-blocking, close-on-exec), or -1. Connections from other processes
    // are closed and counted. stillWaiting is asked between polls (every
    // 50 ms at most); false ends the wait early (the service is gone).
    // *error names a failed accept ("accept failed: " and the system's text)
    // and is left empty on a plain time-out.
    int acceptFrom(pid_t pid, int timeoutMs, bool (*stillWaiting)(void*), void* context, std::string* error);

    // Closes the listening socket, removes the socket file and the folder.
    void close();

    int fd() const { return mFd; }
    const std::string& path() const { return mPath; }
    const std::string& folder() const { return mFolder; }
    int refused() const { return mRefused; }

private:
    int mFd = -1;
    int mFolderFd = -1;  // the folder, flock-held while it exists
    std::string mFolder;
    std::string mPath;
    int mRefused = 0;
};

}  // namespace Tavro
