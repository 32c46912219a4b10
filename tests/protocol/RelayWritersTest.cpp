// The session's relay writers on an in-memory link, byte for byte: host
// clipboard text as ServerCutText in either byte order, in UTF-8 or Latin-1
// (and when it must not go out), backlight and warmth levels (only to the
// tablet's own clients past ServerInit).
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
    bool extensions;         // the client listed the versioned extensions (31)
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
     true,
     "a\xc3\xa9"
     "b",
     "",
     {3, 0, 0, 0, 0, 0, 0, 4, 'a', 0xc3, 0xa9, 'b'}},
    {"TwoByteCharacterLittleEndian",
     true,
     true,
     true,
     true,
     "a\xc3\xa9"
     "b",
     "",
     {3, 0, 0, 0, 4, 0, 0, 0, 'a', 0xc3, 0xa9, 'b'}},
    // A standard client reads Latin-1: one byte a character; the euro sign
    // and an emoji (a surrogate pair) have none and each becomes one "?".
    {"LatinOneForAStandardClient",
     false,
     false,
     true,
     true,
     "caf\xc3\xa9",
     "",
     {3, 0, 0, 0, 0, 0, 0, 4, 'c', 'a', 'f', 0xe9}},
    {"OutsideLatinOneIsAQuestionMark",
     false,
     false,
     true,
     true,
     "\xe2\x82\xac\xc3\xbf\xf0\x9f\x98\x80!",
     "",
     {3, 0, 0, 0, 0, 0, 0, 4, '?', 0xff, '?', '!'}},
    {"EmptyText", false, true, true, true, "", "x", {3, 0, 0, 0, 0, 0, 0, 0}},
    {"ClientsOwnTextIsNotEchoed", false, true, true, true, "same", "same", {}},
    {"StandardClientsOwnTextIsNotEchoed", false, false, true, true, "caf\xc3\xa9", "caf\xc3\xa9", {}},
    {"PrefixOfClientsTextIsSent",
     false,
     true,
     true,
     true,
     "sam",
     "same",
     {3, 0, 0, 0, 0, 0, 0, 3, 's', 'a', 'm'}},
    {"ClipboardSyncOff", false, true, false, true, "text", "", {}},
    {"NoClipRelay", false, true, true, false, "text", "", {}},
};

class HostCutText : public ::testing::TestWithParam<CutCase> {};

TEST_P(HostCutText, WritesServerCutTextOrNothing) {
    const CutCase& c = GetParam();
    GlobalsGuard guard;
    GClip = c.clipSync;
    SessionRig rig(c.littleEndian);
    rig.session->handshakeStage = 4;
    rig.session->extensionsEnabled = c.extensions;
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
