// Prints what the inspection sees, for the inspection tests: a copy of this
// program laid out in an application bundle of the test's own finds (or
// misses) the microphone package beside it.
#include "tray/mic-install/MacAudioSupport.h"

#include <cstdio>

int main() {
    const Tavro::MacAudioSupport::Snapshot s = Tavro::MacAudioSupport::inspect();
    std::fprintf(stderr,
                 "state=%d packaged=%d driver=%d brokerFiles=%d current=%d broker=%d device=%d thisBoot=%d "
                 "alsa=%d\n",
                 int(s.state), s.packaged, s.driverPresent, s.brokerFilesPresent, s.current,
                 s.brokerReachable, s.devicePresent, s.installedThisBoot, s.alsaDefined);
    return 0;
}
