// The tablet-client command reads its microphone file before it connects:
// a file it cannot stream is refused with a line naming the file and why,
// exit status 2, and the engine's port never sees a connection; a file it
// can stream goes on to connect.
#include "tests/audio/AudioFixtures.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ostream>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace Tavro {
namespace {

// A listening socket on loopback standing for the engine.
class Listener {
public:
    Listener() {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        if (mFd < 0 || ::bind(mFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
            ::listen(mFd, 4) != 0 || ::getsockname(mFd, reinterpret_cast<sockaddr*>(&addr), &length) != 0)
            return;
        mPort = ntohs(addr.sin_port);
    }
    ~Listener() {
        if (mFd >= 0) ::close(mFd);
    }
    uint16_t port() const { return mPort; }
    // Whether a connection came, waiting up to timeoutMs for one (0: only
    // one already there); it is closed at once.
    bool connected(int timeoutMs) {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const int conn = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return false;
        ::close(conn);
        return true;
    }

private:
    int mFd = -1;
    uint16_t mPort = 0;
};

// Runs the command to its end; its exit status and what it printed.
int runClient(const std::string& file, uint16_t port, std::string* output) {
    const std::string command = std::string("'") + TAVRO_TABLET_CLIENT_PATH + "' --mic '" + file +
                                "' 127.0.0.1:" + std::to_string(port) + " 2>&1";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buffer[512];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0)
        output->append(buffer, n);
    const int status = ::pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A WAV header of the given format, rate and bits, with or without its data.
std::string wavHeader(uint16_t format, uint32_t rate, uint16_t bits, bool withData) {
    std::string out;
    const auto put16 = [&](uint16_t v) { out += char(v & 0xff), out += char(v >> 8); };
    const auto put32 = [&](uint32_t v) { put16(uint16_t(v & 0xffff)), put16(uint16_t(v >> 16)); };
    out += "RIFF";
    put32(withData ? 36 + 4 : 28);
    out += "WAVEfmt ";
    put32(16), put16(format), put16(1), put32(rate), put32(rate * bits / 8), put16(bits / 8), put16(bits);
    if (withData) {
        out += "data";
        put32(4);
        out += std::string(4, '\0');
    }
    return out;
}

struct FileCase {
    const char* name;
    std::string bytes;  // the file's content; empty: no file at all
    std::string why;    // what the refusal says after the file's name
};

void PrintTo(const FileCase& c, std::ostream* os) {
    *os << c.name;
}

const FileCase KFiles[] = {
    {"Missing", "", "cannot be read"},
    {"NotAWavFile", "hello, this is text\n", "not a WAV file"},
    {"NoDataChunk", wavHeader(1, 48000, 16, false), "no sound in it (no format or data chunk)"},
    {"EightBitSamples", wavHeader(1, 48000, 8, true),
     "samples of format 1 and 8 bits; 16, 24 or 32-bit PCM or 32-bit float are read"},
    {"RateOpusDoesNotEncode", wavHeader(1, 44100, 16, true),
     "44100 Hz; the microphone streams 8, 12, 16, 24 or 48 kHz (sox can convert it: sox in.wav -r 48000 "
     "out.wav)"},
};

class TabletClientFile : public ::testing::TestWithParam<FileCase> {
protected:
    AudioTest::TempDir mDir;
};

TEST_P(TabletClientFile, RefusedBeforeConnecting) {
    const FileCase& c = GetParam();
    const std::string path = mDir.file("voice.wav");
    if (!c.bytes.empty()) writeBytes(path, c.bytes);
    Listener engine;
    ASSERT_NE(engine.port(), 0);
    std::string output;
    EXPECT_EQ(runClient(path, engine.port(), &output), 2) << output;
    EXPECT_EQ(output, "tablet-client: --mic " + path + ": " + c.why + "\n");
    EXPECT_FALSE(engine.connected(0)) << "it connected before refusing the file";
}

INSTANTIATE_TEST_SUITE_P(Files, TabletClientFile, ::testing::ValuesIn(KFiles),
                         [](const auto& info) { return std::string(info.param.name); });

// A file it can stream is no reason to stop: the command connects (and
// fails there, as this engine hangs up at once).
TEST(TabletClientFileAccepted, StreamableFileGoesOnToConnect) {
    AudioTest::TempDir dir;
    const std::string path = dir.file("tone.wav");
    AudioTest::writeWavFloat(path, AudioTest::tone(1000, 0.1, 0.5));
    Listener engine;
    ASSERT_NE(engine.port(), 0);
    std::string output;
    int status = -1;
    std::thread client([&] { status = runClient(path, engine.port(), &output); });
    EXPECT_TRUE(engine.connected(10000));
    client.join();
    EXPECT_EQ(status, 1) << output;
    EXPECT_EQ(output.find("--mic"), std::string::npos) << output;
}

}  // namespace
}  // namespace Tavro
