#pragma once
// The display world the virtual display tests and benchmarks start from, in
// the world folder TAVRO_SIM_DIR names: a built-in panel (display 1, 1512 x
// 982 with a 2x mode and 1024 x 768) and an external display (2, 1920 x 1080)
// to its right, Apple-silicon answers (unless appleSilicon is false: then
// "sysctl.proc_translated" has no entry, the Intel answer a default world
// gives), and the world's time factor.
//
// Threads: the caller's; before the helper under test starts.

#include "platform/display/DisplaySim.h"
#include "platform/world/Json.h"
#include "platform/world/World.h"

namespace Tavro::test {

inline bool makeLaptopWithExternal(double timeFactor, bool appleSilicon = true) {
    namespace dsim = platform::display::sim;
    if (!platform::world::write(platform::world::KWorldFile,
                                platform::world::Json::object({{"timeFactor", timeFactor}})))
        return false;
    dsim::World w = dsim::read();
    dsim::SimDisplay panel = w.displays.front();
    panel.id = 1;
    panel.builtin = true;
    panel.vendor = 1552;
    panel.model = 41001;
    panel.modes = {{1512, 982, 1.0, 60}, {3024, 1964, 2.0, 60}, {1024, 768, 1.0, 60}};
    dsim::SimDisplay external = panel;
    external.builtin = false;
    external.id = 2;
    external.x = 1512;
    external.vendor = 7789;
    external.model = 2;
    external.serial = 55;
    external.modes = {{1920, 1080, 1.0, 60}};
    w.displays = {panel, external};
    w.virtuals.procTranslated = appleSilicon ? 1 : -1;
    return dsim::write(w);
}

}  // namespace Tavro::test
