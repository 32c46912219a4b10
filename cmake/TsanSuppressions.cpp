// Built into every program and test under -DTAVRO_TSAN=ON. Debian's Qt is not
// built with ThreadSanitizer, so hand-offs that Qt synchronises internally
// (queued events, QThread start and finish, QObject deletion) look like races
// from inside Qt's own code. Reports whose racing access lies in Qt are
// suppressed; races in our code still fail the run.
#include <cstdarg>
#include <dlfcn.h>
#include <sched.h>
#include <sys/types.h>

extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\n"
           "race:libQt6Network.so\n"
           "called_from_lib:libQt6Core.so\n";
}

// Qt starts child processes (QProcess) with clone(CLONE_VM | CLONE_VFORK):
// the child runs on the parent's memory, and the calling thread's
// ThreadSanitizer state, until it execs. ThreadSanitizer's clone interceptor
// runs its after-fork bookkeeping inside that child, so it rewrites the
// parent thread's state: from then on the locks and atomics of the thread
// that started the process are no longer seen, and every hand-off between it
// and another thread is reported as a race. Such clones go straight to libc;
// every other clone still goes through ThreadSanitizer's interceptor.
extern "C" int __clone(int (*fn)(void*), void* stack, int flags, void* arg, ...);

extern "C" int clone(int (*fn)(void*), void* stack, int flags, void* arg, ...) {
    va_list rest;
    va_start(rest, arg);
    pid_t* parentTid = va_arg(rest, pid_t*);
    void* tls = va_arg(rest, void*);
    pid_t* childTid = va_arg(rest, pid_t*);
    va_end(rest);
    constexpr int KSharedUntilExec = CLONE_VM | CLONE_VFORK;
    if ((flags & KSharedUntilExec) == KSharedUntilExec && (flags & CLONE_THREAD) == 0)
        return __clone(fn, stack, flags, arg, parentTid, tls, childTid);
    using CloneFunction = int (*)(int (*)(void*), void*, int, void*, ...);
    static const CloneFunction gIntercepted = reinterpret_cast<CloneFunction>(::dlsym(RTLD_NEXT, "clone"));
    return gIntercepted(fn, stack, flags, arg, parentTid, tls, childTid);
}
