// Clipboard sync with the X CLIPBOARD on an Xvfb of the test's own: copies
// made with xclip reach the copy callback once, a client's text is what xclip
// reads back and is not echoed, images send nothing, and reset is prompt.
// The test thread is the Qt main thread and runs its events while it waits.
#include "engine/mac/MacClip.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/XPasteboard.h"
#include "tests/platform/capture/XTestTools.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMimeData>
#include <QProcess>

#include <deque>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Tavro {
namespace {

namespace pb = platform::pasteboard;

// Runs the main thread's events until done() or five seconds.
bool pumpUntil(const std::function<bool()>& done) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 5000) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

class ClipX : public ::testing::Test {
protected:
    void TearDown() override {
        clip.reset();
        for (QProcess* owner : mOwners) {
            owner->kill();
            owner->waitForFinished(5000);
            delete owner;
        }
    }
    void start() {
        clip = std::make_unique<MacClip>();
        ASSERT_TRUE(clip->init());
        clip->onCopy([this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mMutex);
            mCopies.push_back(text);
        });
    }
    // xclip owns the clipboard with text (or an image) until it is ended;
    // with watched, the watcher has handled the copy on return.
    void xCopies(const std::string& content, bool image = false, bool watched = true) {
        const int64_t before = pb::changeCount();
        auto* owner = new QProcess;
        mOwners.push_back(owner);
        QStringList args{"-selection", "clipboard", "-quiet"};
        if (image)
            args << "-t"
                 << "image/png";
        owner->start("xclip", args);
        ASSERT_TRUE(owner->waitForStarted(5000));
        owner->write(content.data(), qint64(content.size()));
        owner->closeWriteChannel();
        // The change must be this copy's: the end of an earlier test's owner
        // changes the clipboard too, and may come in late.
        ASSERT_TRUE(pumpUntil([&] {
            if (pb::changeCount() <= before) return false;
            if (image) {
                const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
                return data && data->hasFormat("image/png");
            }
            std::string text;
            return pb::readString(&text) && text == content;
        })) << "X never saw the copy";
        if (clip && watched) {
            ASSERT_TRUE(pumpUntil([&] { return clip->handledChangeCount() == pb::changeCount(); }));
        }
    }
    // What xclip reads, once the main thread has run the queued writes.
    std::string xPaste() {
        EXPECT_TRUE(pumpUntil([] { return QGuiApplication::clipboard()->ownsClipboard(); }));
        QProcess paste;
        paste.start("xclip", {"-selection", "clipboard", "-o"});
        EXPECT_TRUE(paste.waitForStarted(5000));
        EXPECT_TRUE(pumpUntil([&] { return paste.state() == QProcess::NotRunning; }));
        return paste.readAllStandardOutput().toStdString();
    }
    std::deque<std::string> copies() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::deque<std::string> out;
        out.swap(mCopies);
        return out;
    }
    std::unique_ptr<MacClip> clip;
    std::vector<QProcess*> mOwners;
    std::mutex mMutex;  // guards mCopies
    std::deque<std::string> mCopies;
};

using Copies = std::deque<std::string>;

TEST_F(ClipX, OnlyNewTextCopiedAfterStartIsReported) {
    xCopies("before");
    start();
    xCopies("hello");
    xCopies("hello");
    xCopies("\x89PNG", true);
    EXPECT_EQ(copies(), Copies{"hello"});
}

TEST_F(ClipX, AClientsTextIsWhatXReadsAndIsNotEchoed) {
    start();
    ASSERT_TRUE(clip->set("xyz"));
    EXPECT_EQ(xPaste(), "xyz");
    xCopies("xyz");
    EXPECT_TRUE(copies().empty());
    xCopies("xyz!");
    EXPECT_EQ(copies(), Copies{"xyz!"});
}

TEST_F(ClipX, ACopyRightAfterAClientsTextIsReported) {
    start();
    clip->set("a");
    ASSERT_EQ(xPaste(), "a");  // the write has reached X
    xCopies("b");
    EXPECT_EQ(copies(), Copies{"b"});
}

// Reset while the watcher sleeps between two looks (it has just handled a
// copy) returns well within one polling interval, and nothing is reported
// after it.
TEST_F(ClipX, ResetReturnsWithoutWaitingForThePoll) {
    start();
    xCopies("warm");
    QElapsedTimer timer;
    timer.start();
    clip->reset();
    EXPECT_LT(timer.elapsed(), MacClip::KPollMs);
    xCopies("after reset", false, false);
    EXPECT_EQ(copies(), Copies{"warm"});
}

}  // namespace
}  // namespace Tavro

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    unsetenv("TAVRO_SIM_DIR");
    tavro_test::Xvfb server(320, 200);  // DISPLAY names it
    int status = 1;
    {
        const std::unique_ptr<QCoreApplication> app = Tavro::makeEngineApplication(argc, argv);
        if (!platform::pasteboard::x::active()) {
            std::fprintf(stderr, "no X clipboard: Xvfb or Qt's xcb platform is missing\n");
            return 1;
        }
        status = RUN_ALL_TESTS();
    }
    return status;
}
