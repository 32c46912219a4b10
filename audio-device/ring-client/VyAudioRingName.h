#pragma once
// The name under which a person's audio broker keeps the shared audio ring on
// this computer, and who holds that name.
//
// On macOS one broker, a system daemon, serves the whole machine and keeps the
// ring under KVyAudioSharedName. Here each person's simulated world runs a
// broker of its own, as that person, while POSIX shared-memory names are one
// namespace for every account (/dev/shm): with one name for all, whichever
// account came first would hold every other person's ring. So the name
// carries the uid of the person whose broker keeps it: KVyAudioSharedName +
// "." + uid, given the world's shared-memory prefix when it has one
// (platform::ipc::sharedMemoryName).
//
// Such a name can still be created first by another account. The broker
// therefore only ever creates the object exclusively and keeps only one that
// is its own (owner and mode checked on the open descriptor); a name held by
// another account ends the broker with a line naming the holder, and the
// installation and the tray's microphone card say who holds it.
//
// Threads: any; nothing here keeps state.

#include <optional>
#include <string>
#include <sys/types.h>

namespace Tavro {

// The ring's name for the broker that owner runs.
std::string vyAudioRingName(uid_t owner);
// The ring's name for this process's own broker (the effective uid).
std::string vyAudioRingName();

// The uid of the account whose object holds name, when that is another
// account than ours; nothing when the name is free, ours, or cannot be looked
// at.
std::optional<uid_t> vyAudioNameHolder(const std::string& name);
// The same for this process's own ring.
std::optional<uid_t> vyAudioRingHolder();

// "uid N" or "uid N (account)" when the system knows the account's name.
std::string vyAudioAccountText(uid_t uid);

}  // namespace Tavro
