#pragma once
// The tablet's envelope payloads (tools/tablet-client/TabletPayload.h) under
// the names the tests use: testing::LeBytes and testing::TabletPayload.
#include "tools/tablet-client/TabletPayload.h"

namespace Tavro::testing {

using tablet::LeBytes;
namespace TabletPayload = tablet::payload;

}  // namespace Tavro::testing
