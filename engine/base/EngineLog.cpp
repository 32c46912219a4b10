#include "engine/base/EngineLog.h"

#include "engine/base/ChildPrograms.h"
#include "platform/world/World.h"

#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <unistd.h>

namespace Tavro {
namespace {

std::mutex gFlushersMutex;                                  // guards gFlushers and gNextFlusherId
std::map<int, std::function<void()>>* gFlushers = nullptr;  // never freed: used at process end
int gNextFlusherId = 1;

}  // namespace

void logOut(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

void logErr(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

int addExitFlusher(std::function<void()> flush) {
    std::lock_guard<std::mutex> lock(gFlushersMutex);
    if (!gFlushers) gFlushers = new std::map<int, std::function<void()>>();
    const int id = gNextFlusherId++;
    (*gFlushers)[id] = std::move(flush);
    return id;
}

void removeExitFlusher(int id) {
    std::lock_guard<std::mutex> lock(gFlushersMutex);
    if (gFlushers) gFlushers->erase(id);
}

void flushBeforeExit() {
    std::map<int, std::function<void()>> flushers;
    {
        std::lock_guard<std::mutex> lock(gFlushersMutex);
        if (gFlushers) flushers = *gFlushers;
    }
    for (auto& [id, flush] : flushers) {
        if (flush) flush();
    }
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

void exitNow(int status) {
    flushBeforeExit();
    // The helpers that share the world end and are reaped first: one still
    // running would hold the world past the engine and then might end
    // without letting go of it.
    endChildPrograms();
    // Exit handlers are skipped: the world's fallback folder is let go here,
    // so the engine removes it when it is the last of its programs.
    platform::world::letGo();
    _exit(status);
}

}  // namespace Tavro
