// A program of the world, for the default-folder tests: prints the folder it
// uses ("folder <path>"). With --then-child it then runs itself once more,
// as a program it starts, and waits for it, so that the test sees whether
// the two share one world. With --after-input it first prints "ready" and
// reads its standard input to the end, so that the test can change /tmp
// after the program started and before it asks for the folder.
#include "platform/world/World.h"

#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--after-input") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        char sink[64];
        while (::read(0, sink, sizeof sink) > 0) {
        }
    }
    std::printf("folder %s\n", platform::world::folder().c_str());
    std::fflush(stdout);
    if (argc < 2 || std::strcmp(argv[1], "--then-child") != 0) return 0;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::execl("/proc/self/exe", argv[0], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
