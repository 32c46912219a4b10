#include "platform/shell/Listeners.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace platform::shell {
namespace {

// TCP_LISTEN as the tables write a socket's state.
constexpr const char* KListenState = "0A";
// __SO_ACCEPTCON among a local socket's flags: it listens.
constexpr unsigned long KAcceptsConnections = 0x10000;

// The owner of a listener on port in one of the TCP tables. Each row after
// the heading: slot, local address:port, remote address:port, state,
// queues, timer, retransmits, uid, ... (addresses and ports in hexadecimal).
bool listenerIn(const char* table, int port, uid_t* uid) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits;
        unsigned long owner = 0;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner))
            continue;
        if (state != KListenState) continue;
        const size_t colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        char* end = nullptr;
        const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
        if (*end != '\0' || localPort != static_cast<unsigned long>(port)) continue;
        if (uid) *uid = uid_t(owner);
        return true;
    }
    return false;
}

// The inodes of the sockets among pid's open files ("socket:[INODE]").
std::set<unsigned long> socketInodes(pid_t pid) {
    std::set<unsigned long> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (!fds) return inodes;
    while (dirent* entry = ::readdir(fds)) {
        char target[64];
        const std::string path = folder + "/" + entry->d_name;
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        const std::string link(target, size_t(n));
        const std::string prefix = "socket:[";
        if (link.compare(0, prefix.size(), prefix) != 0 || link.back() != ']') continue;
        inodes.insert(std::strtoul(link.c_str() + prefix.size(), nullptr, 10));
    }
    ::closedir(fds);
    return inodes;
}

}  // namespace

bool tcpListenerOwner(int port, uid_t* uid) {
    if (port <= 0 || port > 65535) return false;
    return listenerIn("/proc/net/tcp", port, uid) || listenerIn("/proc/net/tcp6", port, uid);
}

std::vector<std::string> listeningLocalSockets(pid_t pid) {
    std::vector<std::string> names;
    if (pid <= 0) return names;
    const std::set<unsigned long> inodes = socketInodes(pid);
    if (inodes.empty()) return names;
    // Each row after the heading: slot, reference count, protocol, flags,
    // type, state, inode, and the path to the end of the line (it may hold
    // blanks; absent when unbound, "@..." for an abstract name).
    std::ifstream in("/proc/net/unix");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state;
        unsigned long inode = 0;
        if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
        if ((std::strtoul(flags.c_str(), nullptr, 16) & KAcceptsConnections) == 0) continue;
        if (inodes.count(inode) == 0) continue;
        std::string path;
        std::getline(fields, path);
        const size_t begin = path.find_first_not_of(' ');
        if (begin == std::string::npos) continue;
        path = path.substr(begin);
        if (path.empty() || path[0] != '/') continue;
        names.push_back(path);
    }
    return names;
}

}  // namespace platform::shell
