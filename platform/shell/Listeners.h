#pragma once
// Who listens where, as the kernel's socket tables tell it: the owner of the
// TCP socket listening on a port (/proc/net/tcp and /proc/net/tcp6, whose
// user column anyone may read, also for sockets of processes one may not
// look into), and the names a process of one's own listens on as local
// sockets (/proc/net/unix matched against the sockets among its open files).
// Both read the tables of the caller's network namespace.
//
// Threads: any.

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform::shell {

// The user id of a TCP socket listening on port at any address, IPv4 or
// IPv6. False when none listens there.
bool tcpListenerOwner(int port, uid_t* uid);

// The bound path names of the local sockets pid listens on (abstract names
// left out). Empty when it listens on none, or when its open files cannot
// be read (another user's process).
std::vector<std::string> listeningLocalSockets(pid_t pid);

}  // namespace platform::shell
