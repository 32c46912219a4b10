// The test clock the host clock reads when a test enables it: exported from
// the test executable so that a plug-in loaded into it reads the same time.
#include "platform/audio/plugin/HostClock.h"

extern "C" __attribute__((visibility("default"))) TavroHostTestClock tavroHostTestClock{};
