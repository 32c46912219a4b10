#pragma once
// CPU time of a process as /proc/<pid>/stat tells it, for benchmarks and
// tests that report what a program costs.
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace Tavro::test {

// User plus system CPU seconds the process has used so far; unreadable (0
// unless given) when it cannot be read. A process that ends between the
// open and the read of its stat file makes the read fail (ESRCH): getline
// takes that as the stream's end, where a stream buffer iterator would
// throw, and the numbers are read without throwing on what is not one.
inline double processCpuSeconds(pid_t pid, double unreadable = 0) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size()) return unreadable;
    // After the name: the state (field 3), then fields 4 to 13, then utime
    // (14) and stime (15).
    const char* at = text.c_str() + close + 2;
    unsigned long long ticks[2] = {0, 0};
    for (int field = 3; field <= 15; ++field) {
        while (*at == ' ')
            ++at;
        if (!*at) return unreadable;
        char* end = nullptr;
        const unsigned long long value = std::strtoull(at, &end, 10);
        if (field >= 14) {
            if (end == at) return unreadable;
            ticks[field - 14] = value;
        }
        while (*at && *at != ' ')
            ++at;
    }
    return double(ticks[0] + ticks[1]) / double(::sysconf(_SC_CLK_TCK));
}

}  // namespace Tavro::test
