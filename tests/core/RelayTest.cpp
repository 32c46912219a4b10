// The host-to-client relays end to end, over loopback against an in-process
// server: a copy on the Mac reaches every client except the one that put the
// text there, a copy queued just before clipboard sync goes off is dropped,
// and the tray's backlight and warmth reach every tablet client (and nothing
// reaches a standard client).
#include "engine/base/Global.h"
#include "engine/core/Server.h"
#include "engine/link/TcpLinkListener.h"
#include "engine/mac/CaptureFactory.h"
#include "engine/mac/MacClip.h"
#include "platform/pasteboard/Pasteboard.h"
#include "tests/core/CoreTestSupport.h"
#include "tests/core/LoopbackServerFixture.h"
#include "tests/support/TabletClient.h"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

namespace Tavro {
namespace {

using testing::ClientThread;
using testing::spinUntil;
using testing::TabletClient;

class Relays : public testing::LoopbackServerFixture {
protected:
    static void SetUpTestSuite() {
        setenv("HOME", "/tmp", 0);
        testing::ensureApplication();
    }

    void TearDown() override {
        server.reset();
        GClip = false;
        GVyMode = false;
        installCaptureFactory();
    }

    // A server with clipboard sync and mode as given.
    void startServer(bool clipboard, bool vyMode) {
        useTestPattern(64, 48, vyMode);
        GClip = clipboard;
        createServer();
        ASSERT_TRUE(listenAndStart());
    }

    // Connects client (tablet mode as the server runs) until its session
    // is ready and its first update arrived.
    void connect(TabletClient& client, size_t readyAfter) {
        client.setLittleEndian(GVyMode);
        const uint8_t flags = GVyMode ? TabletClient::KInitLandscape : TabletClient::KInitShared;
        ClientThread up([&] {
            TabletClient::Update update;
            return client.connectTo(port) && client.handshake(flags) && client.setEncodings({0}) &&
                   client.requestScreen(false) && client.waitForUpdate(&update);
        });
        ASSERT_TRUE(finish(up)) << client.error();
        ASSERT_TRUE(spinUntil([&] { return server->sessions().ready.size() == readyAfter; }));
    }

    // The next server message of client, read while the test serves events.
    TabletClient::ServerMessage next(TabletClient& client) {
        TabletClient::ServerMessage message;
        ClientThread read([&] { return client.readMessage(&message); });
        EXPECT_TRUE(finish(read)) << client.error();
        return message;
    }

    // A copy on the Mac, seen by the back end's watcher before the next one.
    void hostCopies(const std::string& text) {
        auto* clip = dynamic_cast<MacClip*>(server->clipboard());
        ASSERT_NE(clip, nullptr);
        platform::pasteboard::sim::copyText(text);
        ASSERT_TRUE(
            spinUntil([&] { return clip->handledChangeCount() == platform::pasteboard::changeCount(); }));
    }
};

TEST_F(Relays, HostCopyReachesEveryClientButTheOneThatPutTheTextThere) {
    startServer(true, false);
    TabletClient a, b;
    connect(a, 1);
    connect(b, 2);
    ASSERT_TRUE(a.cutText("from A"));
    auto* clip = dynamic_cast<MacClip*>(server->clipboard());
    ASSERT_NE(clip, nullptr);
    ASSERT_TRUE(spinUntil([&] { return clip->text() == "from A"; }));

    // The back end never reports the text a client just set; once the Mac
    // copied something else, the same text is a copy like any other.
    hostCopies("from A");
    hostCopies("other");
    hostCopies("from A");
    hostCopies(
        "a\xc3\xa9"
        "b");  // three characters, four bytes in UTF-8

    // Standard clients (neither lists the tablet's extensions) read Latin-1:
    // one byte a character.
    for (const char* expected : {"other", "from A",
                                 "a\xe9"
                                 "b"}) {
        TabletClient::ServerMessage message = next(b);
        EXPECT_EQ(message.type, 3);
        EXPECT_EQ(message.cutText, expected);
    }
    // A is not sent its own text back.
    for (const char* expected : {"other",
                                 "a\xe9"
                                 "b"}) {
        TabletClient::ServerMessage message = next(a);
        EXPECT_EQ(message.type, 3);
        EXPECT_EQ(message.cutText, expected);
    }
}

TEST_F(Relays, CopyQueuedJustBeforeClipboardSyncGoesOffIsDropped) {
    startServer(true, false);
    TabletClient client;
    connect(client, 1);
    server->postClip(QStringLiteral("late"));
    GClip = false;
    QCoreApplication::processEvents();
    GClip = true;
    server->postClip(QStringLiteral("after"));
    TabletClient::ServerMessage message = next(client);
    EXPECT_EQ(message.type, 3);
    EXPECT_EQ(message.cutText, "after");
}

TEST_F(Relays, PanelLevelsDoNotReachAStandardClient) {
    startServer(true, false);
    TabletClient client;
    connect(client, 1);
    server->sendBacklight(40);
    server->sendWarmth(70);
    hostCopies("marker");
    TabletClient::ServerMessage message = next(client);
    EXPECT_EQ(message.type, 3);
    EXPECT_EQ(message.cutText, "marker");
}

TEST_F(Relays, BacklightAndWarmthReachEveryTabletClient) {
    startServer(false, true);
    TabletClient a, b;
    connect(a, 1);
    connect(b, 2);
    server->sendBacklight(40);
    server->sendWarmth(70);
    for (TabletClient* client : {&a, &b}) {
        const auto skipToLevel = [&] {
            TabletClient::ServerMessage message;
            do {
                message = next(*client);
            } while (message.type != 252 && message.type != 253 && !::testing::Test::HasFailure());
            return message;
        };
        const TabletClient::ServerMessage backlight = skipToLevel();
        EXPECT_EQ(backlight.type, 252);
        EXPECT_EQ(backlight.level, 40);
        const TabletClient::ServerMessage warmth = skipToLevel();
        EXPECT_EQ(warmth.type, 253);
        EXPECT_EQ(warmth.level, 70);
    }
}

}  // namespace
}  // namespace Tavro
