/*
 * Reports a fatal signal or a terminate call on descriptor 2 and then lets the process die. Both
 * handlers share writeText and writeStack, which work from stack buffers and string literals.
 */
#include "engine/core/CrashHandler.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <execinfo.h>
#include <initializer_list>
#include <signal.h>
#include <unistd.h>

namespace Tavro {
namespace {

void writeText(const char* text) {
    ssize_t ignored = ::write(2, text, std::strlen(text));
    (void)ignored;
}

void writeStack() {
    void* frames[KCrashFrames];
    const int count = backtrace(frames, KCrashFrames);
    backtrace_symbols_fd(frames, count, 2);
}

void onTerminate() {
    writeText("[crash] std::terminate() called\n");
    writeStack();
    // abort() raises SIGABRT, which is not routed to vyCrashSignal, so the stack is not written a
    // second time.
    std::abort();
}

}  // namespace

void vyCrashSignal(int signal) {
    switch (signal) {
        case SIGILL:
            writeText("[crash] SIGILL (illegal instruction)\n");
            break;
        case SIGBUS:
            writeText("[crash] SIGBUS (bad address)\n");
            break;
        case SIGSEGV:
            writeText("[crash] SIGSEGV (invalid memory access)\n");
            break;
        case SIGFPE:
            writeText("[crash] SIGFPE (arithmetic error)\n");
            break;
        default:
            writeText("[crash] fatal signal\n");
            break;
    }
    // The default action must be back before the raise, or the signal would run this handler again
    // instead of ending the process.
    writeStack();
    ::signal(signal, SIG_DFL);
    ::raise(signal);
}

void vyInstallCrashHandler() {
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE})
        ::signal(signal, &vyCrashSignal);
    std::set_terminate(&onTerminate);
}

}  // namespace Tavro
