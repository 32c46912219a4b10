#pragma once
// A simulated-world folder of a test's own: a fresh directory under the
// temporary folder, named by TAVRO_SIM_DIR from its making, removed with
// everything in it when it goes; or one for the whole test process.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>

namespace tavro_test {

class OwnWorld {
public:
    // tag names the folder's prefix, for anyone looking at the temporary folder.
    explicit OwnWorld(const char* tag) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data())) mPath = pattern;
        ::setenv("TAVRO_SIM_DIR", mPath.c_str(), 1);
    }
    ~OwnWorld() {
        std::error_code ignored;
        if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
    }
    OwnWorld(const OwnWorld&) = delete;
    OwnWorld& operator=(const OwnWorld&) = delete;

    bool ok() const { return !mPath.empty(); }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// The world of the whole test process: made on first use and removed at the
// process's exit; every call names it in TAVRO_SIM_DIR again. For test
// programs whose suites share services that keep the world folder they
// first saw (the display and power services follow it for the process's
// life): a world made and removed per suite would leave them following the
// first suite's folder, gone, while the next suite writes another.
inline const OwnWorld& processWorld(const char* tag) {
    static const OwnWorld world(tag);
    ::setenv("TAVRO_SIM_DIR", world.path().c_str(), 1);
    return world;
}

}  // namespace tavro_test
