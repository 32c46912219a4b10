// An X server that goes away under a running display stream ends the process
// at once with status 1 and one line, before any exit-time destructor runs
// while the stream's thread still works (a child process plays the program).
#include "platform/capture/DisplayStream.h"
#include "platform/display/Display.h"
#include "tests/platform/OwnWorld.h"
#include "tests/platform/capture/XTestTools.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::capture {
namespace {

// The child: a display stream on the X display, "ready" on the pipe, then
// waiting to be ended by the lost connection (or by the parent's kill).
[[noreturn]] void runStream(int readyFd) {
    void* framework = cgds::frameworkOpen(cgds::KFrameworkPath, cgds::KOpenLazy);
    const auto create = reinterpret_cast<cgds::CreateWithDispatchQueueFn>(
        cgds::frameworkSymbol(framework, cgds::KCreateWithDispatchQueueName));
    const auto start = reinterpret_cast<cgds::StartFn>(cgds::frameworkSymbol(framework, cgds::KStartName));
    const display::DisplayId id = display::mainDisplayId();
    const dispatch::Queue queue = dispatch::Queue::serial("test.x.gone");
    int frames = 0;
    cgds::DisplayStream* stream =
        create(id, display::displayPixelsWide(id), display::displayPixelsHigh(id), int32_t(KPixelFormatBGRA),
               nullptr, queue, [&frames, readyFd](int status, uint64_t, Surface*, const cgds::Update*) {
                   if (status == cgds::KStatusFrameComplete && ++frames == 1) (void)!::write(readyFd, "r", 1);
               });
    if (!stream || start(stream) != 0) ::_exit(3);
    for (;;)
        ::pause();
}

TEST(XServerGone, EndsTheProcessWithOneLineAndStatus1) {
    TAVRO_REQUIRE_TOOLS("Xvfb");
    const tavro_test::OwnWorld world("x-gone");
    auto x = std::make_unique<tavro_test::Xvfb>(320, 240);
    ASSERT_TRUE(x->ok());
    int ready[2], err[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::dup2(err[1], 2);
        ::close(ready[0]);
        ::close(err[0]);
        runStream(ready[1]);
    }
    ::close(ready[1]);
    ::close(err[1]);
    pollfd p{ready[0], POLLIN, 0};
    const bool streaming = ::poll(&p, 1, 10000) == 1;
    EXPECT_TRUE(streaming) << "no frame from the stream";

    x.reset();  // the server goes
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 1000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        ::poll(nullptr, 0, 10);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        said.append(buffer, size_t(n));
    ::close(err[0]);
    ::close(ready[0]);
    ASSERT_NE(done, 0) << "the process outlived its X server by 10 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "status " << status << "\n" << said;
    EXPECT_NE(said.find(" lost; exiting"), std::string::npos) << said;
    EXPECT_EQ(said.find("Sanitizer"), std::string::npos) << said;
}

}  // namespace
}  // namespace platform::capture
