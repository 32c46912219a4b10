#pragma once
// What the replay holds on its X server, kept where the next replay finds
// it: a process killed while it held a key leaves that key down on the
// server, with X's own repeat for it turned off, and characters on spare
// keycodes; the next replay on that server takes them back.
//
// The record is a world file of this process's own ("x-input-<pid>.json"),
// kept open and rewritten in place (no allocation, no truncation: JSON
// padded with spaces) at each key the replay presses or releases:
// the process (its id, start time and the machine's boot), the X server (its
// display name, its own process as the connection's peer names it, and a
// token the first replay on it leaves on the root window), the keycodes
// held with the repeat setting each had before its press, and the spare
// keycodes bound with what they carry. It is written before a press
// reaches the server and after a release has, so that it never names less
// than the server holds. The world's folder is the user's own and nobody
// else may write into it (platform/world refuses any other), so only the
// user's programs write records; what any X client can write on the root
// window decides nothing: a record belongs to the server whose process it
// names, and the token counts only where the server's process is unknown
// (a TCP display).
//
// Threads: the replay's, under its mutex.

#include "platform/input/SpareKeys.h"

#include <array>
#include <cstdint>
#include <string>

// Xlib's Display, named without Xlib's macros (the world's JSON, which the
// record is written in, has a member Bool).
struct _XDisplay;

namespace platform::input::xreplay {

class ReplayRecord {
public:
    ReplayRecord() = default;
    ~ReplayRecord();
    ReplayRecord(const ReplayRecord&) = delete;
    ReplayRecord& operator=(const ReplayRecord&) = delete;

    // Finds the server's token (leaving one when there is none), takes back
    // what every replay that ended on this server left, as its record says,
    // removes those records and writes this process's own.
    void start(_XDisplay* display);

    // code goes down (its repeat setting before was repeatOn) or comes up.
    void pressed(uint8_t code, bool repeatOn);
    void released(uint8_t code);
    bool held(uint8_t code) const { return mHeld[code]; }
    // The repeat setting code had before this replay pressed it.
    bool repeatBefore(uint8_t code) const { return mRepeat[code]; }
    // The spare keycodes bound now, as spares has them.
    void bound(const SpareKeys& spares);

    // The file's name for process pid, and the prefix every one has.
    static std::string fileName(long pid);
    static constexpr char KPrefix[] = "x-input-";
    // The root window's property that names the server.
    static constexpr char KServerProperty[] = "_TAVRO_X_SERVER";

private:
    void write();

    // Up to 256 held keycodes and 248 spare ones, after a head of at most a
    // few hundred bytes (the display's name is cut at KNameBytes).
    static constexpr size_t KRecordBytes = 8192;
    static constexpr size_t KNameBytes = 200;

    std::string mFile;
    std::string mServer;         // the server's token, in hexadecimal
    std::string mServerProcess;  // the X server's process, "<pid>:<start>"; empty when unknown
    int mFd = -1;
    size_t mHeadLength = 0;  // the record's fixed head in mText
    size_t mWritten = 0;     // the length last written, padding included
    std::array<bool, 256> mHeld{};
    std::array<bool, 256> mRepeat{};
    std::array<uint32_t, 256> mSpare{};  // keysym by keycode, 0 for none
    std::array<char, KRecordBytes> mText{};
};

}  // namespace platform::input::xreplay
