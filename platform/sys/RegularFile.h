#pragma once
// Reading a whole file that must be a regular one. The file is opened
// without blocking and refused unless regular, so a FIFO or device planted at
// the name cannot hold the reader in open() or read().
//
// Threads: any.

#include <string>

namespace platform::sys {

// The whole of the regular file at path into *text; false (and *text empty)
// when it cannot be opened, is not a regular file or a read fails.
bool readRegularFile(const std::string& path, std::string* text);

}  // namespace platform::sys
