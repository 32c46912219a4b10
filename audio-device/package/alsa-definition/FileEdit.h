#pragma once
// Rewrites a person's configuration file (~/.asoundrc) while other programs
// may read it or append to it without asking anyone (an editor, `echo >>`),
// so that no line they write is ever lost:
//
// - The file keeps its identity: it is rewritten in place, never replaced by
//   another file. A program that looked the file up before the edit, or that
//   keeps it open, writes into the one file the edit wrote, and an append
//   lands after the edited text. (A file renamed over it would take every
//   line such a program writes into the file it replaced, where nobody reads
//   it.) Its mode, owner and other names (hard links) stay as they are.
// - While the text is rewritten no other program has the file open: the edit
//   holds the kernel's write lease on it, which is granted only while no
//   other program has the file open, and which makes every program that
//   opens it meanwhile wait in open() until the edit has finished (one that
//   opens it without waiting is told to try again). So an append is never
//   written while the text moves under it, and a reader sees the old text
//   or the new, never half of each. The edit waits up to KOthersWaitMs for
//   the programs that have the file open to close it. (The kernel lets the
//   waiting programs in anyway after its lease-break-time, 45 s unless set
//   otherwise; an edit takes milliseconds.)
// - Without that lease (another program keeps the file open, or the file
//   system or the file's owner allow no leases), only a text that adds to
//   the end is written: appended, as other programs append. Any other edit
//   is refused, naming the programs that keep the file open, so that a
//   later run makes it; nothing is written.
// - Links stay as the person made them. A symbolic link is followed (one
//   that leads nowhere yet is made where it leads) and the file it leads to
//   is written; a link loop is an error.
// - One edit at a time: under a lock (flock) on the file "<path>.lock" beside
//   it, made when missing and left there. The file is read again once the
//   other programs are kept out, so an edit never starts from a text that
//   changed since. A lock another program keeps for longer than KLockWaitMs
//   fails the edit, naming that program where the kernel's lock table shows
//   it.
// - Termination signals (SIGTERM, SIGINT, SIGHUP, SIGQUIT) wait while the
//   text is written, so they never leave it half written; a write that fails
//   (a full disk) puts the old text back. Only a kill -9 or a power cut
//   between the write and the truncation of a text that got shorter can
//   leave the old text's end behind the new one.
//
// A program that opens the file while an edit holds the lease makes the
// kernel tell the edit's process with SIGURG, which a program ignores unless
// it asks for it.
//
// Threads: any; edits of one file wait for each other through the lock, in
// one process too. The termination signals are held on the calling thread
// only.

#include <functional>
#include <string>

namespace Tavro::alsa {

// How long an edit waits for the lock another edit holds.
inline constexpr int KLockWaitMs = 10000;
// How long an edit waits for the other programs that have the file open to
// close it.
inline constexpr int KOthersWaitMs = 5000;

// Where path leads: the path itself, or, through symbolic links followed one
// by one (relative ones from their own folder), the first name that is not a
// link (it may not exist yet). False with *error for a loop.
bool followLinks(const std::string& path, std::string* target, std::string* error);

// Makes the new text of a file from its old one (empty when the file does
// not exist); false with *error to leave the file alone. It may be called
// twice in one edit: on a first look, and again on the text as it stands
// once other programs are kept out.
using Editor = std::function<bool(const std::string& old, std::string* text, std::string* error)>;

// Applies edit to the file at path as above. Nothing is written when the
// text stays the same (a missing file is then not made). False with *error
// (naming the file) when the file could not be read or written, when edit
// failed, or when other programs kept the file open for a rewrite.
bool editFile(const std::string& path, const Editor& edit, std::string* error);

}  // namespace Tavro::alsa
