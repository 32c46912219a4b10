#pragma once
// Environment variables set (or unset) for one scope of a test and put back
// as they were when it ends, so that a case leaves no variable behind for
// the cases that run after it in the same process.
//
// Threads: the test's main thread, while no other thread reads the
// environment.
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Tavro::testing {

class ScopedEnv {
public:
    // Each name with its value for the scope; nullopt unsets it.
    explicit ScopedEnv(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* before = std::getenv(name.c_str());
            mSaved.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            put(name, value);
        }
    }
    ~ScopedEnv() {
        for (auto it = mSaved.rbegin(); it != mSaved.rend(); ++it)
            put(it->first, it->second);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void put(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> mSaved;
};

}  // namespace Tavro::testing
