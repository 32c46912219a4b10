#pragma once
// A standard-mode FramebufferUpdate read through RfbTestClient and decoded:
// CoRRE (4) rectangles through the reference decoder, JPEG (21) rectangles,
// which standard mode sends without a length, found by their markers and
// decoded by TurboJPEG. Test thread only.

#include "tests/core/RfbTestClient.h"

#include <cstdint>
#include <string>

namespace Tavro::E2e {

// Reads one update whose rectangles lie on the screen of init, in CoRRE or
// JPEG, with pixels of bytesPerPixel. *area is the pixels its rectangles
// cover. False with *why on any other message, encoding or body that does not
// decode.
bool readDecodableUpdate(testing::RfbTestClient& client, const testing::RfbTestClient::ServerInit& init,
                         int bytesPerPixel, int64_t* area, std::string* why);

}  // namespace Tavro::E2e
