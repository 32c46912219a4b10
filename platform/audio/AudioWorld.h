#pragma once
// The audio world as this process sees it: audio.json, cached and followed
// (every change fires the property listeners whose values changed). Private
// to platform/audio.
//
// Threads: any.

#include "platform/world/Json.h"

#include <functional>

namespace platform::audio::detail {

// The current world (a copy).
world::Json world();
// Called with the new world after every change this process sees; runs on
// the world thread or on the thread that changed the world.
void setChangeHandler(std::function<void(const world::Json&)> handler);
// Reads the file again and reports a change (after an in-process edit).
void refresh();

}  // namespace platform::audio::detail
