#pragma once
// The frame segment's layout (shared/FrameShm.h) for engine code, which may
// be compiled together with Qt: the layout names a member `slots`, which
// Qt's keyword macro of that name would rewrite. The macro is set aside
// while the layout is read and restored after.

#pragma push_macro("slots")
#undef slots
#include "shared/FrameShm.h"
#pragma pop_macro("slots")
