#pragma once
// A private HOME for one test process, made on first use and removed when the
// process exits. Each ctest case runs as its own process, so a folder that is
// left behind piles up by the hundred in /tmp over a few test runs.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace Tavro::testing {

inline const std::filesystem::path& processHome(const char* prefix) {
    struct Home {
        std::filesystem::path path;
        explicit Home(const char* prefix) {
            std::string pattern = (std::filesystem::temp_directory_path() / prefix).string() + "-XXXXXX";
            if (const char* made = ::mkdtemp(pattern.data()))
                path = made;
            else
                path = std::filesystem::temp_directory_path();
            ::setenv("HOME", path.c_str(), 1);
        }
        ~Home() {
            if (path == std::filesystem::temp_directory_path()) return;
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Home home(prefix);
    return home.path;
}

}  // namespace Tavro::testing
