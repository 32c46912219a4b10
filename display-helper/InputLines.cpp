// Command-line cutting and the pid file.
#include "display-helper/InputLines.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Tavro {
namespace {

// Cuts a byte stream into command lines and looks after the pid file. An unfinished line waits in
// mPending between calls to take, so the chunks must arrive in stream order. Writing and removing
// the pid file both open it without following a final symbolic link, then judge the opened
// descriptor, not the path, before using its contents.
bool isTrailingSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::vector<std::string> InputLines::take(const char* data, size_t size) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < size;) {
        const char* end = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
        const size_t stop = end ? size_t(end - data) : size;
        if (!mDropping) {
            // The append below never exceeds the limit, so this subtraction cannot wrap. With 10
            // bytes of room and a 12-byte chunk, 10 are kept and the rest is dropped up to the
            // newline.
            const size_t room = KMaxCommandLine - mPending.size();
            const size_t chunk = stop - i;
            mPending.append(data + i, std::min(chunk, room));
            if (chunk > room) mDropping = true;
        }
        // No newline yet: mPending and mDropping carry over to the next call.
        if (!end) break;
        std::string line = std::move(mPending);
        mPending.clear();
        mDropping = false;
        // This also strips the "\r" of a "\r\n" ending; blank lines yield nothing.
        while (!line.empty() && isTrailingSpace(line.back()))
            line.pop_back();
        if (!line.empty()) lines.push_back(std::move(line));
        i = stop + 1;
    }
    return lines;
}

bool writePidFile(const std::string& path, pid_t pid, std::string* error) {
    const auto fail = [error](const char* why) {
        if (error) *error = why;
        return false;
    };
    // Non-blocking: a named pipe planted at the path must not hold the start
    // up until someone opens its other end (without a reader the open fails
    // at once, with one fstat tells).
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        if (errno == ELOOP) return fail("a symbolic link, not a regular file of ours");
        if (errno == ENXIO) return fail("not a regular file of ours");
        if (error) *error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    const char* refusal = nullptr;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refusal = "not a regular file of ours";
    } else if (st.st_uid != ::geteuid()) {
        refusal = "a file of another user";
    }
    // Emptied only after the checks, since O_TRUNC at open would already have wiped another file's
    // contents.
    bool ok = !refusal && ::ftruncate(fd, 0) == 0;
    if (ok) {
        const std::string text = std::to_string(pid) + "\n";
        ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    }
    // close may overwrite errno, so it is saved first.
    const int savedErrno = errno;
    ::close(fd);
    if (refusal) return fail(refusal);
    if (!ok && error) *error = std::strerror(savedErrno);
    return ok;
}

void removePidFileIfOurs(const std::string& path, pid_t pid) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    // The spare zero byte ends the text for strtol.
    char text[32] = {};
    const ssize_t n = ours ? ::read(fd, text, sizeof(text) - 1) : 0;
    ::close(fd);
    if (!ours) return;
    char* end = nullptr;
    const long value = n > 0 ? std::strtol(text, &end, 10) : 0;
    const bool number = n > 0 && end != text;
    // Another process's number keeps the file; a file without a leading number is removed as well.
    if (!number || value == long(pid)) ::unlink(path.c_str());
}

}  // namespace Tavro
