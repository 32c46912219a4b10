#pragma once
// A simulated-world folder of a test's own: a fresh directory under the
// temporary folder, named by TAVRO_SIM_DIR while the object lives, removed
// with everything in it when it goes.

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

}  // namespace tavro_test
