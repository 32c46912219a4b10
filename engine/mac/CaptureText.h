#pragma once
// Small helpers the capture back end's files share: the monotonic clock in
// signed nanoseconds and numbers as its log lines print them (the stream's
// default formatting, as "100" or "2.5").

#include "shared/MonotonicClock.h"

#include <cstdint>
#include <sstream>
#include <string>

namespace Tavro::captureText {

inline int64_t nowNs() {
    return int64_t(VyFlight::monotonicNs());
}

inline std::string decimal(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

// A duration as the supervision lines print it: whole milliseconds times 0.001.
inline std::string seconds(int64_t ns) {
    return decimal(double(ns / 1'000'000) * 0.001);
}

}  // namespace Tavro::captureText
