// The engine ends its process without exit handlers; exitNow must first
// flush every line still buffered, or the last log lines ("done!" among
// them) and queued trace lines are lost when standard output is a pipe.
#include "engine/base/EngineLog.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace Tavro {
namespace {

// Runs body in a child whose standard output is a pipe (so stdio buffers
// fully) and returns what the child wrote and its exit status.
std::string runChild(void (*body)(), int* status) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[1]);
        body();
        _exit(99);  // body must not return
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
        out.append(buffer, size_t(n));
    ::close(fds[0]);
    int raw = 0;
    waitpid(child, &raw, 0);
    *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

TEST(EngineLog, ExitNowFlushesStdioStreamsAndRegisteredWritersBeforeEnding) {
    int status = -1;
    const std::string out = runChild(
        [] {
            setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
            std::fputs("stdio line\n", stdout);
            std::cout << "stream line\n";
            addExitFlusher([] { std::fputs("trace line\n", stdout); });
            const int removed = addExitFlusher([] { std::fputs("removed line\n", stdout); });
            removeExitFlusher(removed);
            exitNow(7);
        },
        &status);
    EXPECT_EQ(status, 7);
    EXPECT_NE(out.find("stdio line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("stream line\n"), std::string::npos) << out;
    EXPECT_NE(out.find("trace line\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("removed line"), std::string::npos) << out;
}

}  // namespace
}  // namespace Tavro
