// The session's relay writers on an in-memory link, byte for byte: host
// clipboard text as ServerCutText in either byte order (and when it must not
// go out), backlight and warmth levels (only to the tablet's own clients past
// ServerInit).
#include "engine/protocol/Clip.h"
#include "engine/protocol/RfbRelays.h"
#include "tests/protocol/ProtocolTestSupport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using testing::GlobalsGuard;
using testing::SessionRig;

using Bytes = std::vector<uint8_t>;

struct CutCase {
    const char* name;
    bool littleEndian;
    bool clipSync;           // GClip
    bool hasClip;            // the session was built with a clip relay
    const char* text;        // UTF-8
    const char* clientText;  // what the client last put on the Mac's clipboard
    Bytes expected;          // empty: nothing is written
};

const CutCase KCutCases[] = {
    // Three characters, one of them two bytes in UTF-8: length 4.
    {"TwoByteCharacterBigEndian",
     false,
     true,
     true,
     "a\xc3\xa9"
     "b",
     "",
     {3, 0, 0, 0, 0, 0, 0, 4, 'a', 0xc3, 0xa9, 'b'}},
    {"TwoByteCharacterLittleEndian",
     true,
     true,
     true,
     "a\xc3\xa9"
     "b",
     "",
     {3, 0, 0, 0, 4, 0, 0, 0, 'a', 0xc3, 0xa9, 'b'}},
    {"EmptyText", false, true, true, "", "x", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"ClientsOwnTextIsNotEchoed", false, true, true, "same", "same", {}},
    {"PrefixOfClientsTextIsSent", false, true, true, "sam", "same", {3, 0, 0, 0, 0, 0, 0, 3, 's', 'a', 'm'}},
    {"ClipboardSyncOff", false, false, true, "text", "", {}},
    {"NoClipRelay", false, true, false, "text", "", {}},
};

class HostCutText : public ::testing::TestWithParam<CutCase> {};

TEST_P(HostCutText, WritesServerCutTextOrNothing) {
    const CutCase& c = GetParam();
    GlobalsGuard guard;
    GClip = c.clipSync;
    SessionRig rig(c.littleEndian);
    rig.session->handshakeStage = 4;
    if (c.hasClip) rig.session->clip = new Clip(&rig.link->output(), rig.session.get());
    rig.session->lastClientText = QString::fromUtf8(c.clientText);
    const int flushes = rig.link->flushCalls();
    relayHostClipboard(*rig.session, QString::fromUtf8(c.text));
    EXPECT_EQ(rig.link->sent(), c.expected);
    EXPECT_EQ(rig.link->flushCalls(), flushes + (c.expected.empty() ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(Texts, HostCutText, ::testing::ValuesIn(KCutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostCutTextAfterClose, WritesNothingOnceTheLinkIsClosed) {
    GlobalsGuard guard;
    GClip = true;
    SessionRig rig;
    rig.session->clip = new Clip(&rig.link->output(), rig.session.get());
    rig.session->closeLink();
    EXPECT_EQ(rig.session->clip, nullptr);
    relayHostClipboard(*rig.session, QStringLiteral("late"));  // must not touch the deleted link
}

struct PanelCase {
    const char* name;
    bool vyMode;
    int32_t stage;
    uint8_t type;
    uint8_t level;
    Bytes expected;
};

const PanelCase KPanelCases[] = {
    {"Backlight", true, 4, Rfb::KServerBacklight, 40, {252, 40}},
    {"Warmth", true, 4, Rfb::KServerWarmth, 100, {253, 100}},
    {"NotTheTabletsOwnClient", false, 4, Rfb::KServerBacklight, 40, {}},
    {"BeforeServerInit", true, 3, Rfb::KServerWarmth, 10, {}},
};

class PanelLevel : public ::testing::TestWithParam<PanelCase> {};

TEST_P(PanelLevel, WritesTypeAndLevelOrNothing) {
    const PanelCase& c = GetParam();
    GlobalsGuard guard;
    GVyMode = c.vyMode;
    SessionRig rig(c.vyMode);
    rig.session->handshakeStage = c.stage;
    relayPanelLevel(*rig.session, c.type, c.level);
    EXPECT_EQ(rig.link->sent(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Levels, PanelLevel, ::testing::ValuesIn(KPanelCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Tavro
