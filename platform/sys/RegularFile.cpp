/*
 * Opens a path, checks the type of the opened descriptor and not of the name, and reads it to the
 * end.
 */
#include "platform/sys/RegularFile.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::sys {

bool readRegularFile(const std::string& path, std::string* text) {
    text->clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    // Only a size hint: the loop reads until end of file, so a file that grows meanwhile is still
    // read on.
    if (ok) text->reserve(size_t(info.st_size));
    char buffer[65536];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n > 0)
            text->append(buffer, size_t(n));
        else if (n == 0)
            break;
        else if (errno != EINTR)
            ok = false;
    }
    ::close(fd);
    // Drops what was read before a failure, so callers never see partial text.
    if (!ok) text->clear();
    return ok;
}

}  // namespace platform::sys
