#pragma once
// Rewrites a person's configuration file (~/.asoundrc) the way a careful
// editor does, while other programs may read or append to it:
//
// - Links stay as the person made them. A symbolic link is followed (one
//   that leads nowhere yet is made where it leads) and the file it leads to
//   is written; a link loop is an error. A file with more than one name
//   (hard links) is written in place, so every name keeps seeing it: text
//   that only adds to the end is appended, other text overwrites it.
// - One edit at a time: under a lock (flock) on the file "<path>.lock" beside
//   it, made when missing and left there. The file is read again under the
//   lock, so an edit never starts from what another edit replaced. A lock
//   another program keeps for longer than KLockWaitMs fails the edit, naming
//   that program where the kernel's lock table shows it.
// - Otherwise the file is replaced whole, never half written: the new text
//   goes into a temporary file beside it (".asoundrc.orvane-XXXXXX"), synced,
//   then renamed over it, with the old file's mode (and owner, where allowed).
//   Termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT) wait while a
//   temporary file exists, so they never leave one behind; one that a kill
//   -9 left is removed by the next edit under the lock.
// - Lines another program appends meanwhile are kept, each whole: a last
//   line still being written when the file is read is read to its end, and
//   what reached the replaced file after it was read is appended to the new
//   one once no program has the replaced file open for writing any more
//   (found through a read lease, waited for up to KSettleMs). Such lines may
//   follow lines appended to the new file meanwhile.
//
// The read lease is taken and let go at once; a program that opened the
// replaced file for writing in between would make the kernel send SIGIO,
// which a program using this ignores (define-alsa-pcm does).
//
// Threads: any; edits of one file wait for each other through the lock, in
// one process too. The termination signals are held on the calling thread
// only.

#include <functional>
#include <string>

namespace Tavro::alsa {

// How long an edit waits for the lock another edit holds.
inline constexpr int KLockWaitMs = 10000;
// How long an edit waits for programs still appending to the file it replaced.
inline constexpr int KSettleMs = 2000;
// The name start of the temporary files beside the file.
inline constexpr const char* KTemporaryPrefix = ".asoundrc.orvane-";

// Where path leads: the path itself, or, through symbolic links followed one
// by one (relative ones from their own folder), the first name that is not a
// link (it may not exist yet). False with *error for a loop.
bool followLinks(const std::string& path, std::string* target, std::string* error);

// Makes the new text of a file from its old one (empty when the file does
// not exist); false with *error to leave the file alone.
using Editor = std::function<bool(const std::string& old, std::string* text, std::string* error)>;

// Applies edit to the file at path as above. Nothing is written when the
// text stays the same. False with *error (naming the file) when the file
// could not be read or written, or when edit failed.
bool editFile(const std::string& path, const Editor& edit, std::string* error);

}  // namespace Tavro::alsa
