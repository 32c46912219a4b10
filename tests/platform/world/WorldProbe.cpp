// A program of the world, for the default-folder tests: prints the folder it
// uses, its owner and its mode as it finds them ("folder <path> <uid>
// <mode in octal>"). With --then-child it then runs itself once more,
// as a program it starts, and waits for it, so that the test sees whether
// the two share one world. With --after-input it first prints "ready" and
// reads its standard input to the end, so that the test can change /tmp
// after the program started and before it asks for the folder. With --hold
// it reads its input to the end after printing the folder, so that the test
// decides when it ends. With --reason it prints only "reason <text>", why
// its world cannot be used (empty text when it can).
#include "platform/world/World.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--reason") == 0) {
        std::printf("reason %s\n", platform::world::unusableReason().c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "--after-input") == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
        char sink[64];
        while (::read(0, sink, sizeof sink) > 0) {
        }
    }
    const std::string folder = platform::world::folder();
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) st = {};
    std::printf("folder %s %u %o\n", folder.c_str(), unsigned(st.st_uid), unsigned(st.st_mode & 07777));
    std::fflush(stdout);
    if (argc >= 2 && std::strcmp(argv[1], "--hold") == 0) {
        char sink[64];
        while (::read(0, sink, sizeof sink) > 0) {
        }
        return 0;
    }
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
