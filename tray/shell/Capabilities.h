#pragma once
// The setup wizard's capability bits and what the running system requires
// of them.
//
// Threads: any.

#include "platform/sys/System.h"

namespace Capabilities {

constexpr int KScreenRecording = 1;
constexpr int KNetwork = 2;
constexpr int KDirect = 4;
constexpr int KAccessibility = 8;

// 0 when the major version is not positive, 9 (screen recording and
// accessibility) below 14, all four from 14 on.
constexpr int requiredFor(int major) {
    if (major <= 0) return 0;
    return major < 14 ? KScreenRecording | KAccessibility
                      : KScreenRecording | KNetwork | KDirect | KAccessibility;
}

inline int required() {
    return requiredFor(platform::sys::productMajorVersion());
}

}  // namespace Capabilities
