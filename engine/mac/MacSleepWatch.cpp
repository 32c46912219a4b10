#include "engine/mac/MacSleepWatch.h"

#include <utility>
#include <vector>

namespace Tavro {
namespace {

std::vector<MacSleepWatch::Handler> gHandlers;  // main thread only

}  // namespace

void MacSleepWatch::start(Handler handler) { gHandlers.push_back(std::move(handler)); }

void MacSleepWatch::stop() { gHandlers.clear(); }

void MacSleepWatch::watch(Handler handler) { gHandlers.push_back(std::move(handler)); }

}  // namespace Tavro
