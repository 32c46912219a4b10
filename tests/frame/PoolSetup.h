#pragma once
// The setup of an encoder made directly, on a test's own task pool.

#include "engine/frame/Encoder.h"
#include "engine/frame/TaskPool.h"
#include "tests/support/MemoryLink.h"

namespace Tavro {

inline EncoderSetup setupFor(MemoryLink& link, const Format& format, TaskPool& pool) {
    EncoderSetup setup;
    setup.out = &link.output();
    setup.clientFormat = format;
    setup.pool = &pool;
    return setup;
}

}  // namespace Tavro
