// The clipboard back end over the simulated pasteboard, in process memory and
// in the world file: what reaches the copy callback, what a client's text does
// to the pasteboard, and how fast reset returns.
#include "engine/mac/MacClip.h"
#include "platform/pasteboard/Pasteboard.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace Tavro {
namespace {

namespace pb = platform::pasteboard;

class MacClipSync : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (GetParam()) {
            char pattern[] = "/tmp/tavro-clip-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            mFolder = pattern;
            setenv("TAVRO_SIM_DIR", mFolder.c_str(), 1);
        } else {
            unsetenv("TAVRO_SIM_DIR");
        }
    }
    void TearDown() override {
        clip.reset();
        unsetenv("TAVRO_SIM_DIR");
        if (!mFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mFolder, ignored);
        }
    }
    void start() {
        clip = std::make_unique<MacClip>();
        ASSERT_TRUE(clip->init());
        clip->onCopy([this](const std::string& text) {
            {
                std::lock_guard<std::mutex> lock(mMutex);
                mCopies.push_back(text);
            }
            mCopied.notify_all();
        });
    }
    // Copies on the Mac and waits until the watcher has handled the change.
    void hostCopies(const std::string& text, bool image = false) {
        if (image)
            pb::sim::copyImage();
        else
            pb::sim::copyText(text);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // The back end calls the callback with its mutex held: ask it without
        // holding ours.
        while (clip->handledChangeCount() != pb::changeCount()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the watcher never saw the copy";
            std::unique_lock<std::mutex> lock(mMutex);
            mCopied.wait_for(lock, std::chrono::milliseconds(10));
        }
    }
    std::deque<std::string> copies() {
        std::lock_guard<std::mutex> lock(mMutex);
        std::deque<std::string> out;
        out.swap(mCopies);
        return out;
    }
    std::unique_ptr<MacClip> clip;
    std::string mFolder;
    std::mutex mMutex;  // guards mCopies
    std::condition_variable mCopied;
    std::deque<std::string> mCopies;
};

TEST_P(MacClipSync, OnlyNewTextCopiedAfterStartIsReported) {
    pb::sim::copyText("before");
    start();
    hostCopies("hello");
    hostCopies("hello");
    hostCopies("", true);
    EXPECT_EQ(copies(), std::deque<std::string>{"hello"});
}

TEST_P(MacClipSync, AClientsTextIsPutThereAndNotEchoed) {
    start();
    EXPECT_TRUE(clip->set("xyz"));
    std::string text;
    ASSERT_TRUE(pb::readString(&text));
    EXPECT_EQ(text, "xyz");
    EXPECT_EQ(clip->handledChangeCount(), pb::changeCount());
    hostCopies("xyz");
    EXPECT_TRUE(copies().empty());
    hostCopies("xyz!");
    EXPECT_EQ(copies(), std::deque<std::string>{"xyz!"});
}

// A client's text followed at once by a copy on the Mac: the copy is the
// person's and must reach the clients.
TEST_P(MacClipSync, ACopyRightAfterAClientsTextIsReported) {
    start();
    clip->set("a");
    hostCopies("b");
    EXPECT_EQ(copies(), std::deque<std::string>{"b"});
}

TEST_P(MacClipSync, ResetReturnsWithoutWaitingForThePoll) {
    start();
    hostCopies("warm");
    const auto before = std::chrono::steady_clock::now();
    clip->reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(MacClip::KPollMs));
    pb::sim::copyText("after reset");
    clip.reset();
    EXPECT_EQ(copies(), std::deque<std::string>{"warm"});
}

INSTANTIATE_TEST_SUITE_P(Pasteboards, MacClipSync, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WorldFile" : "Memory"; });

}  // namespace
}  // namespace Tavro
