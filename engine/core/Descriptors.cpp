/*
 * Reads and raises the process's soft descriptor limit, and counts what is left under it by
 * listing the open descriptors.
 */
#include "engine/core/Descriptors.h"

#include <cerrno>
#include <dirent.h>
#include <sys/resource.h>

namespace Tavro {

long long raiseDescriptorLimit(long long* was) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    if (was) *was = limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // The copy replaces limit only on success, so a refused raise still returns the old soft
        // limit.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long long>(limit.rlim_cur);
}

long long freeDescriptors() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
    // The open descriptors are the entries of the process's descriptor folder
    // (the listing's own descriptor among them).
    DIR* folder = opendir("/proc/self/fd");
    // With descriptors exhausted a second folder could not open either, so only other errors, such
    // as a missing /proc, try it.
    if (!folder && errno != EMFILE && errno != ENFILE) folder = opendir("/dev/fd");
    if (!folder) return errno == EMFILE || errno == ENFILE ? 0 : -1;
    long long open = 0;
    while (const dirent* entry = readdir(folder)) {
        if (entry->d_name[0] != '.') ++open;
    }
    closedir(folder);
    if (limit.rlim_cur == RLIM_INFINITY) return -1;
    const long long free = static_cast<long long>(limit.rlim_cur) - open;
    // The soft limit can be lowered below the open count: 10 with 12 open gives 0, not -2.
    return free < 0 ? 0 : free;
}

}  // namespace Tavro
