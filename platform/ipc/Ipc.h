#pragma once
// Named services with descriptor hand-off and caller identity: what the
// programs use in place of Mach services, bootstrap check-in and look-up and
// memory-entry ports.
//
// A service "<name>" is a SOCK_SEQPACKET unix socket "<name>.sock" in the
// per-user folder "<world folder>/services" (0700, owned by us). A path and
// not an abstract name, so that a test's own network namespace still reaches
// it. The server checks in (bind and listen) and accepts one connection per
// request; the connection stands for the request's reply port. A client looks
// the service up (connect) and trusts it only when the listener's SO_PEERCRED
// names our own uid or root. A memory entry travels as an SCM_RIGHTS
// descriptor of the shared-memory object beside the message; closing it
// releases the right.
//
// Every descriptor made here is close-on-exec. Functions that can fail return
// 0 or an errno value (ETIMEDOUT for a time-out), so callers format the
// system's text with std::strerror.
//
// Threads: any; nothing here keeps state.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform::ipc {

// The caller identity of a connection's peer (from SO_PEERCRED).
struct Credentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The longest path a unix socket's address holds: sun_path less its NUL.
constexpr size_t KMaxSocketPathBytes = 107;

// Why path cannot be a unix socket's address, as one phrase that says by how
// many bytes it is too long and names it; empty when it fits.
std::string socketPathTooLong(std::string_view path);

// "<world folder>/services", created 0700 when missing; 0 or an errno value
// (EPERM when the folder is not ours or others may enter it).
int serviceFolder(std::string* out);
// serviceFolder() + "/" + service + ".sock"; ENAMETOOLONG (with *out set
// all the same) when that path is too long for a unix socket, as a world
// folder with a long name makes it: no socket can be made or reached there.
int servicePath(std::string_view service, std::string* out);
// The text of an error that servicePath, checkIn or lookUp gave for
// service: the system's text, and for ENAMETOOLONG also which path is too
// long and by how much.
std::string errorText(int err, std::string_view service);

// The name a shared-memory object is opened under: the name itself, or, when
// world.json holds a "sharedMemoryPrefix" (letters, digits, '-' and '_'),
// "/<prefix>.<name without its slash>", so that tests running side by side
// each get objects of their own.
std::string sharedMemoryName(std::string_view name);

// Check-in: a listening socket for the service (non-blocking, so that a
// server can wait on it with others). A stale socket file (no listener
// answers) is replaced; a service that answers gives EADDRINUSE.
int checkIn(std::string_view service, int* listenFd);
// The next connection within timeoutMs (negative: no limit; 0: only one
// already waiting), else ETIMEDOUT; EINTR is retried. The connection is
// non-blocking: the message functions below wait on it themselves.
int acceptRequest(int listenFd, int* connection, int timeoutMs = -1);

// A new unconnected socket: the reply port of one request.
int newReplyPort(int* fd);
// Look-up: connects port to the service within timeoutMs and checks that the
// listener runs as our uid or as root (EPERM otherwise).
int lookUp(int port, std::string_view service, int timeoutMs);

// The peer's credentials.
int peerCredentials(int fd, Credentials* out);

// Sends one message, with passFd (when >= 0) as an SCM_RIGHTS descriptor;
// waits up to timeoutMs for room. Never raises SIGPIPE.
int sendMessage(int fd, const void* data, size_t size, int passFd, int timeoutMs);
// Receives one message of at most capacity bytes within timeoutMs (negative:
// no limit). *size is its length; *receivedFd (when given) the descriptor it
// carried or -1; without receivedFd a carried descriptor is closed. A message
// that does not fit gives EMSGSIZE, end of stream ECONNRESET; neither keeps a
// descriptor.
int receiveMessage(int fd, void* data, size_t capacity, size_t* size, int* receivedFd, int timeoutMs);

// Maps a received memory entry: the descriptor must be a shared-memory object
// (a regular file) of at least bytes, else EINVAL; then bytes are mapped
// shared, read and write, and not inherited by children (MADV_DONTFORK).
// Always closes fd.
int mapMemoryEntry(int fd, size_t bytes, void** address);

// The text of a kernel return code of the broker protocol (0, 4, 8), or
// "(os/kern) unknown error" for others.
const char* kernReturnText(int code);

// Whether the process exists: a signal-0 probe succeeds or fails only for
// lack of permission.
bool processExists(pid_t pid);

}  // namespace platform::ipc
