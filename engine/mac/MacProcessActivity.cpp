#include "engine/mac/MacProcessActivity.h"

#include "platform/power/Power.h"

namespace Tavro {

uint64_t GWatching = 0;

uint64_t MacProcessActivity::begin(uint64_t options, const std::string& reason) {
    return platform::power::beginActivity(options, reason);
}

void MacProcessActivity::end(uint64_t token) {
    if (token != 0) platform::power::endActivity(token);
}

}  // namespace Tavro
