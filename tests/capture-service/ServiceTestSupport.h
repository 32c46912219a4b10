#pragma once
// Helpers of the capture service program's tests: a simulated world of the
// test's own (a fresh TAVRO_SIM_DIR, no X display), harness options for the
// built program, service lines captured in-process, and the CAPTURE_INFO
// line read back.

#include "capture-service/ServiceLog.h"
#include "platform/capture/CaptureSim.h"
#include "platform/display/DisplaySim.h"
#include "platform/sys/System.h"
#include "tests/support/CaptureHarness.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace Tavro::test {

using namespace std::chrono_literals;

// A simulated world in a temporary folder, emptied for every test. The
// folder is one per test process (removed at its exit; those of killed test
// processes at the next start): the platform follows its world files by the
// path it first saw.
class OwnWorld {
public:
    OwnWorld() {
        ::unsetenv("DISPLAY");
        const std::filesystem::path& dir = folder();
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            std::error_code ignored;
            std::filesystem::remove_all(entry.path(), ignored);
        }
        platform::display::sim::reset();
        platform::capture::sim::reset();
        platform::sys::sim::clearProductVersion();
    }
    ~OwnWorld() {
        platform::capture::sim::reset();
        platform::display::sim::reset();
        platform::sys::sim::clearProductVersion();
    }
    const std::filesystem::path& dir() const { return folder(); }
    // The product version the world's other programs read.
    void setSystemVersion(const std::string& version) const {
        platform::sys::sim::setProductVersion(version);
        FILE* f = std::fopen((folder() / platform::sys::sim::KWorldFile).c_str(), "w");
        if (!f) return;
        std::fprintf(f, "{\"productVersion\": \"%s\"}\n", version.c_str());
        std::fclose(f);
    }

private:
    struct Folder {
        Folder() {
            removeLeftoversOfDeadProcesses(std::filesystem::temp_directory_path(), {"tavro-cs-"});
            path = std::filesystem::temp_directory_path() / ("tavro-cs-" + std::to_string(::getpid()));
            std::filesystem::create_directories(path);
            ::setenv("TAVRO_SIM_DIR", path.c_str(), 1);
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
        std::filesystem::path path;
    };
    static const std::filesystem::path& folder() {
        static Folder f;
        return f.path;
    }
};

// A report by a sanitizer in the service's output (the service is built with
// the tests, so a sanitized test build runs a sanitized service).
inline bool isSanitizerReport(const std::string& line) {
    return line.find("ThreadSanitizer") != std::string::npos ||
           line.find("AddressSanitizer") != std::string::npos ||
           line.find("LeakSanitizer") != std::string::npos ||
           line.find("runtime error:") != std::string::npos;
}

inline CaptureServiceOptions serviceOptions() {
    CaptureServiceOptions o;
    o.program = TAVRO_CAPTURE_SERVICE_BIN;
    return o;
}

// Collects the service's lines in-process while alive.
class Lines {
public:
    Lines() {
        ServiceLog::setSinkForTesting([this](bool error, const std::string& line) {
            {
                std::lock_guard lock(mMutex);
                (error ? mErr : mOut).push_back(line);
            }
            mChanged.notify_all();
        });
    }
    ~Lines() { ServiceLog::setSinkForTesting(nullptr); }
    std::vector<std::string> out() const {
        std::lock_guard lock(mMutex);
        return mOut;
    }
    std::vector<std::string> err() const {
        std::lock_guard lock(mMutex);
        return mErr;
    }
    size_t count(const std::string& needle) const {
        std::lock_guard lock(mMutex);
        size_t n = 0;
        for (const auto* list : {&mOut, &mErr}) {
            n += size_t(std::count_if(list->begin(), list->end(), [&](const std::string& l) {
                return l.find(needle) != std::string::npos;
            }));
        }
        return n;
    }
    bool wait(const std::string& needle, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] {
            for (const auto* list : {&mOut, &mErr}) {
                for (const std::string& l : *list) {
                    if (l.find(needle) != std::string::npos) return true;
                }
            }
            return false;
        });
    }
    // Index of the first line (out and err in order of their own) holding needle; -1 when none.
    static int indexOf(const std::vector<std::string>& lines, const std::string& needle) {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(needle) != std::string::npos) return int(i);
        }
        return -1;
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mOut;
    std::vector<std::string> mErr;
};

// A CAPTURE_INFO line read back: "CAPTURE_INFO:" event "|" display "|"
// target "|" W "x" H "|" scale "|" frameSeq.
struct CaptureInfo {
    std::string event;
    uint32_t display = 0;
    uint32_t target = 0;
    int32_t width = 0;
    int32_t height = 0;
    double scale = 0;
    uint64_t frameSeq = 0;
};

inline bool readCaptureInfo(const std::string& line, CaptureInfo* info) {
    const std::string prefix = "CAPTURE_INFO:";
    if (line.rfind(prefix, 0) != 0) return false;
    std::vector<std::string> f;
    size_t start = prefix.size();
    for (size_t bar = line.find('|', start);; bar = line.find('|', start)) {
        f.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    if (f.size() != 6) return false;
    const size_t x = f[3].find('x');
    if (x == std::string::npos) return false;
    info->event = f[0];
    info->display = uint32_t(std::stoul(f[1]));
    info->target = uint32_t(std::stoul(f[2]));
    info->width = std::stoi(f[3].substr(0, x));
    info->height = std::stoi(f[3].substr(x + 1));
    info->scale = std::stod(f[4]);
    info->frameSeq = std::stoull(f[5]);
    return true;
}

// The CAPTURE_INFO lines of a list, read back.
inline std::vector<CaptureInfo> captureInfos(const std::vector<std::string>& lines) {
    std::vector<CaptureInfo> infos;
    for (const std::string& l : lines) {
        CaptureInfo info;
        if (readCaptureInfo(l, &info)) infos.push_back(info);
    }
    return infos;
}

}  // namespace Tavro::test
