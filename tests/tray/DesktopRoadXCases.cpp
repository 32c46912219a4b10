// The tray's own road to the person's screen, as a person takes it: the
// tray started from the bundle with its defaults and one resolution choice,
// on an Xvfb desktop under openbox, and a client held 30 s: the tablet's own
// client in the tablet's mode, or a standard viewer (libvncclient, through
// vnc_probe) with "Debug using external VNC client". Whatever the virtual
// display goes through (made, recognised, mirrored), every picture read at
// 3, 15 and 30 s shows the X desktop fitted into the display's mode, and a
// click at the picture's centre lands at the X screen's centre.
//
// Beside them: the separate display on an X server with room for it (a real
// monitor over a grown screen, given back on release and after a killed
// engine), on one without (simulated, and said so once), and a standard
// viewer against the tablet's mode (the engine says what it speaks).
//
// Every case runs in a network namespace of its own (the tablet's mode
// announces the machine on the network), as a person: no real-time rights,
// no passwd entry.
#include "PersonsTray.h"
#include "TrayTestEnv.h"
#include "XDesk.h"
#include "shared/FitRule.h"
#include "tests/support/OwnNetwork.h"
#include "tests/support/TabletClient.h"

#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Tavro::testing::TabletClient;
using TrayTest::PersonsTray;
using XDesk::spinUntil;
using XDesk::tool;

constexpr int KScreenW = 1280, KScreenH = 800;
// The size the engine serves when nothing asks for another.
constexpr int KServedW = 1584, KServedH = 1184;
constexpr const char* KRoot = "#3366cc";
constexpr QRgb KRootRgb = 0x3366cc;
// How long one case may take in its own network.
constexpr int KCaseMs = 150000;
// The wizard's panel covers the screen's right 760 pixels: the desktop's
// colour is looked for left of it.
constexpr int KFreeColumns = KScreenW - 760 - 40;

// A resolution choice of the menu: Best for KX-3 at each zoom (the presets),
// or System Default (no virtual display in mirror mode).
struct Choice {
    const char* name;
    QStringList arguments;
    int width, height;  // points; 0: no virtual display
    bool hidpi;
};
const Choice KChoices[] = {
    {"BestForKX3", {}, 905, 676, true},
    {"MoreSpace", {"--set", "display/preset=2"}, 1056, 789, true},
    {"Larger", {"--set", "display/preset=1"}, 1267, 947, true},
    {"Smallest", {"--set", "display/preset=0"}, 1584, 1184, false},
    {"SystemDefault", {"--set", "display/resEnable=false"}, 0, 0, false},
};

enum class Client { Tablet, Viewer };

void PrintTo(const Choice& c, std::ostream* os) {
    *os << c.name;
}
void PrintTo(Client c, std::ostream* os) {
    *os << (c == Client::Viewer ? "viewer" : "tablet");
}

// Where the X screen lies in a served picture of w x h: fitted into the
// virtual display's pixels, which the capture fits into the picture; or,
// without a virtual display, fitted into the picture at once.
QRect fittedArea(const Choice& c, int w, int h) {
    if (c.width == 0) {
        const Tavro::FitGeometry g = Tavro::fitGeometry(KScreenW, KScreenH, w, h);
        return QRect(g.contentX, g.contentY, g.contentW, g.contentH);
    }
    const int k = c.hidpi ? 2 : 1;
    const int vw = c.width * k, vh = c.height * k;
    const Tavro::FitGeometry onDisplay = Tavro::fitGeometry(KScreenW, KScreenH, vw, vh);
    const Tavro::FitGeometry served = Tavro::fitGeometry(vw, vh, w, h);
    const double sx = double(served.contentW) / served.srcW, sy = double(served.contentH) / served.srcH;
    return QRect(int(served.contentX + (onDisplay.contentX - served.srcX) * sx),
                 int(served.contentY + (onDisplay.contentY - served.srcY) * sy), int(onDisplay.contentW * sx),
                 int(onDisplay.contentH * sy));
}

bool near(QRgb a, QRgb b, int tolerance) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Empty when the picture shows the desktop's colour over the fitted area
// (left of the wizard, 4 pixels in from the edges, which filters blend, and
// within the screen's rows from firstRow to lastRow, clear of a manager's
// panels) and black beyond it; else what is wrong, with the first pixel
// that is.
std::string showsDesktop(const QImage& picture, const Choice& c, int tolerance, int firstRow = 0,
                         int lastRow = KScreenH, QSize served = QSize(KServedW, KServedH)) {
    if (picture.isNull() || picture.width() < 1) return "no picture";
    if (picture.size() != served)
        return "the picture is " + std::to_string(picture.width()) + "x" + std::to_string(picture.height());
    const QRect area = fittedArea(c, picture.width(), picture.height());
    QRect inner = area.adjusted(4, 4, -4, -4);
    inner.setTop(std::max(inner.top(), area.y() + firstRow * area.height() / KScreenH));
    inner.setBottom(std::min(inner.bottom(), area.y() + lastRow * area.height() / KScreenH));
    const int freeRight = area.x() + KFreeColumns * area.width() / KScreenW;
    for (int y = 0; y < picture.height(); y += 7) {
        for (int x = 0; x < picture.width(); x += 7) {
            const QRgb p = picture.pixel(x, y);
            const bool inside = inner.contains(x, y) && x < freeRight;
            const bool outside = !area.adjusted(-4, -4, 4, 4).contains(x, y);
            if ((inside && !near(p, KRootRgb, tolerance)) || (outside && !near(p, 0, tolerance))) {
                char text[160];
                std::snprintf(text, sizeof text, "pixel %d,%d is %06x, not %s (the desktop at %d,%d %dx%d)",
                              x, y, unsigned(p & 0xFFFFFF), inside ? "the desktop's colour" : "black",
                              area.x(), area.y(), area.width(), area.height());
                return text;
            }
        }
    }
    return {};
}

// The X pointer, once it rests at x, y (within a pixel); false at the
// deadline with where it was.
bool pointerAt(int x, int y, std::string* where) {
    return spinUntil(
        [&] {
            QString out;
            if (tool({"xdotool", "getmouselocation", "--shell"}, &out) != 0) return false;
            static const QRegularExpression at(QStringLiteral("X=(\\d+)\\s+Y=(\\d+)"));
            const QRegularExpressionMatch m = at.match(out);
            if (!m.hasMatch()) return false;
            *where = m.captured(0).simplified().toStdString();
            return std::abs(m.captured(1).toInt() - x) <= 1 && std::abs(m.captured(2).toInt() - y) <= 1;
        },
        5000);
}

// The processes of ours whose parent is pid and whose name is name.
QList<int> childrenNamed(qint64 parent, const QString& name) {
    QList<int> found;
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        const QString dir = it.next();
        bool number = false;
        const int pid = QFileInfo(dir).fileName().toInt(&number);
        if (!number) continue;
        const QString stat = TrayTest::readFile(dir + QStringLiteral("/stat"));
        const qsizetype open = stat.indexOf(QLatin1Char('(')), close = stat.lastIndexOf(QLatin1Char(')'));
        if (open < 0 || close < open) continue;
        const QStringList rest = stat.mid(close + 2).split(QLatin1Char(' '));
        if (rest.size() > 1 && rest[1].toLongLong() == parent && stat.mid(open + 1, close - open - 1) == name)
            found << pid;
    }
    return found;
}

// xrandr's monitors ("TAVRO-1000 905/134x676/171+1280+0"): names and areas.
QMap<QString, QRect> monitors() {
    QString out;
    tool({"xrandr", "--listmonitors"}, &out);
    QMap<QString, QRect> found;
    static const QRegularExpression line(
        QStringLiteral("\\d+: [+*]*(\\S+) (\\d+)/\\d+x(\\d+)/\\d+\\+(\\d+)\\+(\\d+)"));
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found[m.captured(1)] =
            QRect(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    }
    return found;
}

QSize rootSize() {
    QString out;
    tool({"xwininfo", "-root"}, &out);
    static const QRegularExpression w(QStringLiteral("Width: (\\d+)")), h(QStringLiteral("Height: (\\d+)"));
    return QSize(w.match(out).captured(1).toInt(), h.match(out).captured(1).toInt());
}

// The engine's lines of the tray's log (the last 200), for a failure's
// message: the rest of the log is the windows' own.
std::string engineLines(const PersonsTray& tray) {
    QStringList lines;
    for (const QString& line : tray.log().split(QLatin1Char('\n')))
        if (line.contains(QStringLiteral(" I engine ")) || line.contains(QStringLiteral(" I display ")) ||
            line.contains(QStringLiteral(" E engine ")))
            lines << line;
    return lines.mid(std::max<qsizetype>(0, lines.size() - 200)).join(QLatin1Char('\n')).toStdString();
}

bool hasTavroMonitor() {
    const QMap<QString, QRect> m = monitors();
    return std::any_of(m.keyBegin(), m.keyEnd(), [](const QString& n) { return n.startsWith("TAVRO-"); });
}

// A standard viewer held on the engine: vnc_probe writing every picture to
// <folder>/live.ppm, and sending a click at the served picture's centre
// clickAfterMs after its first picture.
class Viewer {
public:
    Viewer(const QString& folder, int clickAfterMs, int holdMs)
        : mPath(folder + QStringLiteral("/live.ppm")) {
        const QString x = QString::number(KServedW / 2), y = QString::number(KServedH / 2);
        mProbe.setProcessChannelMode(QProcess::MergedChannels);
        mProbe.start(QStringLiteral(TAVRO_VNC_PROBE_BIN),
                     {"127.0.0.1:5901", "--encodings", "zrle", "--out", folder + QStringLiteral("/live"),
                      "--frames", "1000000", "--overwrite", "--timeout-ms", QString::number(holdMs),
                      "--actions-after-ms", QString::number(clickAfterMs), "--pointer", x + "," + y + ",0",
                      "--pointer", x + "," + y + ",1", "--pointer", x + "," + y + ",0"});
        mProbe.waitForStarted();
    }
    ~Viewer() { end(); }
    void end() {
        if (mProbe.state() == QProcess::NotRunning) return;
        mProbe.kill();
        mProbe.waitForFinished(5000);
    }
    QImage picture() const { return QImage(mPath); }
    std::string output() { return mProbe.readAll().toStdString(); }

private:
    QString mPath;
    QProcess mProbe;
};

class DesktopRoad : public ::testing::Test {
protected:
    void TearDown() override {
        QDir(qEnvironmentVariable("XDG_RUNTIME_DIR") + QStringLiteral("/tavro-sim")).removeRecursively();
    }

    // Xvfb at w x h with openbox, the root in the desktop's colour; an X
    // server with room for more when grown (started at w x h, then made
    // KScreenW x KScreenH with xrandr, as a server with a larger maximum).
    bool startDesktop(int w, int h, QString* why, XDesk::Manager manager = XDesk::Manager::Openbox) {
        if (!desktop.start(w, h, {"xdotool", "xsetroot", "xrandr", "xwininfo"}, manager)) {
            *why = desktop.error;
            return false;
        }
        if (w != KScreenW || h != KScreenH) {
            tool({"xrandr", "--fb", QStringLiteral("%1x%2").arg(KScreenW).arg(KScreenH)});
            if (rootSize() != QSize(KScreenW, KScreenH)) {
                *why =
                    QStringLiteral("xrandr --fb did not make the screen %1x%2").arg(KScreenW).arg(KScreenH);
                return false;
            }
        }
        tool({"xsetroot", "-solid", KRoot});
        return true;
    }

    // True inside the case's own network namespace; outside, runs the case
    // there as a person and answers false.
    static bool inOwnNetwork() {
        if (Tavro::testing::inOwnNetwork()) return true;
        Tavro::testing::rerunInOwnNetwork(
            KCaseMs, Tavro::testing::rightsWanted(Tavro::testing::NamespaceRights::Person));
        return false;
    }

    // Waits until the engine the tray started serves; false at the deadline.
    static bool serving(const PersonsTray& tray, qsizetype from = 0) {
        return tray.waitFor(QStringLiteral("I engine +.*started server on "), from, 60000);
    }

    XDesk::Desktop desktop;
};

class MirrorRoad : public DesktopRoad, public ::testing::WithParamInterface<std::tuple<Choice, Client>> {};

TEST_P(MirrorRoad, TheClientSeesTheDesktopFromFirstToLastAndClicksItsCentre) {
    if (!inOwnNetwork()) return;
    const auto& [choice, client] = GetParam();
    QString why;
    ASSERT_TRUE(startDesktop(KScreenW, KScreenH, &why)) << why.toStdString();
    const bool viewer = client == Client::Viewer;
    // The defaults, but for the choice and the client's kind (stated either
    // way, which is what a person may type).
    const QStringList args = choice.arguments + QStringList{"--set", viewer ? "server/compatibilityMode=on"
                                                                            : "server/compatibilityMode=off"};
    // The pointer away from the centre, where X puts it at its start.
    ASSERT_EQ(tool({"xdotool", "mousemove", "--sync", "20", "20"}), 0);
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR), args);
    ASSERT_TRUE(serving(tray)) << engineLines(tray);

    constexpr int KClickAtMs = 16000, KHoldMs = 31000;
    const auto start = std::chrono::steady_clock::now();
    const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
    std::vector<std::string> wrong;
    const int tolerance = viewer ? 2 : 12;  // the tablet's encodings may be lossy
    std::string where;
    std::string probeOutput;
    if (viewer) {
        Viewer probe(TrayTest::root().path(), KClickAtMs - 1000, KHoldMs + 5000);
        for (const int ms : {3000, 15000, 30000}) {
            std::this_thread::sleep_until(at(ms));
            const std::string seen = showsDesktop(probe.picture(), choice, tolerance);
            if (!seen.empty()) wrong.push_back("at " + std::to_string(ms) + " ms: " + seen);
            if (ms == 15000) {
                EXPECT_TRUE(pointerAt(KScreenW / 2, KScreenH / 2, &where))
                    << "the click at the picture's centre went to " << where << "\n"
                    << probe.output();
            }
        }
        probeOutput = probe.output();
    } else {
        TabletClient tablet(5000);
        ASSERT_TRUE(tablet.connectTo(5901) && tablet.handshake() &&
                    tablet.setEncodings(TabletClient::tabletEncodings()) && tablet.requestScreen(false))
            << tablet.error() << "\n"
            << engineLines(tray);
        TabletClient::ServerMessage message;
        const auto readUntil = [&](std::chrono::steady_clock::time_point until) {
            while (std::chrono::steady_clock::now() < until) {
                if (!tablet.transport()->waitForData(100)) continue;
                if (!tablet.readMessage(&message)) return false;
            }
            return true;
        };
        const auto picture = [&] {
            QImage image(tablet.width(), tablet.height(), QImage::Format_RGB32);
            for (int y = 0; y < tablet.height(); ++y)
                for (int x = 0; x < tablet.width(); ++x)
                    image.setPixel(x, y, tablet.pixel(x, y));
            return image;
        };
        for (const int ms : {3000, 15000, 30000}) {
            ASSERT_TRUE(readUntil(at(ms))) << tablet.error() << "\n" << engineLines(tray);
            const std::string seen = showsDesktop(picture(), choice, tolerance);
            if (!seen.empty()) wrong.push_back("at " + std::to_string(ms) + " ms: " + seen);
            if (ms == 15000) {
                ASSERT_TRUE(tablet.pointerEvent(0, KServedW / 2, KServedH / 2) &&
                            tablet.pointerEvent(1, KServedW / 2, KServedH / 2) &&
                            tablet.pointerEvent(0, KServedW / 2, KServedH / 2))
                    << tablet.error();
                const auto clicked = std::chrono::steady_clock::now();
                bool there = false;
                std::thread check([&] { there = pointerAt(KScreenW / 2, KScreenH / 2, &where); });
                readUntil(clicked + 5s);
                check.join();
                EXPECT_TRUE(there) << "the click at the picture's centre went to " << where;
            }
        }
    }
    EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong) << "\n" << engineLines(tray) << probeOutput;
    const QString log = tray.log();
    if (choice.width != 0) {
        // The pictures came from the virtual display.
        EXPECT_TRUE(log.contains(QStringLiteral("Virtual display activated"))) << engineLines(tray);
        EXPECT_TRUE(log.contains(QStringLiteral("capture switch: primary -> display"))) << engineLines(tray);
    }
    EXPECT_EQ(tray.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Choices, MirrorRoad,
                         ::testing::Combine(::testing::ValuesIn(KChoices),
                                            ::testing::Values(Client::Tablet, Client::Viewer)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == Client::Viewer ? "_Viewer" : "_Tablet");
                         });

// Keeps a picture as <name>.png in TAVRO_ROAD_SHOTS, when that names a
// folder, to look at what a failure saw.
void keep(const QImage& picture, const QString& name) {
    const QString folder = qEnvironmentVariable("TAVRO_ROAD_SHOTS");
    if (!folder.isEmpty()) picture.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// The same road under the other window managers, those that size windows
// themselves among them, for a person who has set up before (no wizard over
// the desktop): the viewer sees the desktop and its click lands at the
// centre.
class ManagersRoad : public DesktopRoad, public ::testing::WithParamInterface<XDesk::Manager> {};

TEST_P(ManagersRoad, TheViewerSeesTheDesktopAndClicksItsCentre) {
    if (!inOwnNetwork()) return;
    QString why;
    ASSERT_TRUE(startDesktop(KScreenW, KScreenH, &why, GetParam())) << why.toStdString();
    ASSERT_EQ(tool({"xdotool", "mousemove", "--sync", "20", "20"}), 0);
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR),
                     {"--set", "server/compatibilityMode=on", "--set", "setup/complete=true"});
    ASSERT_TRUE(serving(tray)) << engineLines(tray);
    Viewer probe(TrayTest::root().path(), 6000, 20000);
    std::string last = "no picture";
    EXPECT_TRUE(spinUntil(
        [&] {
            // The managers' panels and bars take the screen's top and
            // bottom 60 rows at most.
            last = showsDesktop(probe.picture(), KChoices[0], 2, 60, KScreenH - 60);
            return last.empty() && tray.log().contains(QStringLiteral("capture switch: primary -> display"));
        },
        15000))
        << last << "\n"
        << engineLines(tray);
    std::string where;
    EXPECT_TRUE(pointerAt(KScreenW / 2, KScreenH / 2, &where))
        << "the click at the picture's centre went to " << where << "\n"
        << probe.output();
    EXPECT_EQ(tray.quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Managers, ManagersRoad,
                         ::testing::Values(XDesk::Manager::Fluxbox, XDesk::Manager::Icewm,
                                           XDesk::Manager::Matchbox, XDesk::Manager::I3),
                         [](const auto& info) {
                             return std::string(XDesk::managerName(info.param)).substr(0, 8);
                         });

// The share of a picture in the desktop's colour (sampled).
double rootShare(const QImage& picture) {
    if (picture.isNull()) return 0;
    int root = 0, all = 0;
    for (int y = 0; y < picture.height(); y += 9)
        for (int x = 0; x < picture.width(); x += 9, ++all)
            root += near(picture.pixel(x, y), KRootRgb, 2);
    return all ? double(root) / all : 0;
}

// The engine's last display state as the tray heard it ("DISPLAY_STATE
// enabled width height hidpi mirror virtual support scale standin held
// revision settled ..."): whether it is settled at the choice's mode.
bool displaySettledAs(const PersonsTray& tray, const Choice& c) {
    const QString log = tray.log();
    const qsizetype at = log.lastIndexOf(QStringLiteral("IPC send: DISPLAY_STATE "));
    if (at < 0) return false;
    const QStringList f =
        log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    // f[0..2]: "IPC", "send:", "DISPLAY_STATE"
    if (f.size() < 15 || f[14] != QLatin1String("1")) return false;
    if (c.width == 0) return f[3] == QLatin1String("0");
    return f[3] == QLatin1String("1") && f[4].toInt() == c.width && f[5].toInt() == c.height &&
           f[7] == QLatin1String("1");
}

// The tablet held through the display's changes, as the menu makes them (the
// tray's display requests) and as the tablet turns, each once the last one
// has settled, and through a reconnection within the grace: each change
// ends in the desktop fitted into the new mode, the display is kept through
// the reconnection, and no picture on the way shows anything but the
// desktop (the desktop's colour covers some of every one).
TEST_F(DesktopRoad, TheDesktopStaysThroughEveryChangeOfTheDisplay) {
    if (!inOwnNetwork()) return;
    QString why;
    ASSERT_TRUE(startDesktop(KScreenW, KScreenH, &why)) << why.toStdString();
    const QString bundle = QStringLiteral(TAVRO_BUNDLE_DIR);
    PersonsTray tray(bundle, {"--set", "server/compatibilityMode=off"});
    ASSERT_TRUE(serving(tray)) << engineLines(tray);
    auto tablet = std::make_unique<TabletClient>(5000);
    // Whether the connection has had a picture yet: before its first update
    // the client holds only the blank it made at the handshake.
    bool pictured = false;
    const auto connect = [&] {
        pictured = false;
        return tablet->connectTo(5901) && tablet->handshake() &&
               tablet->setEncodings(TabletClient::tabletEncodings()) && tablet->requestScreen(false);
    };
    ASSERT_TRUE(connect()) << tablet->error() << "\n" << engineLines(tray);
    const auto picture = [&] {
        QImage image(tablet->width(), tablet->height(), QImage::Format_RGB32);
        for (int y = 0; y < tablet->height(); ++y)
            for (int x = 0; x < tablet->width(); ++x)
                image.setPixel(x, y, tablet->pixel(x, y));
        return image;
    };
    double leastShare = 1;
    std::string leastAt;
    // Reads what the engine sends until the display has settled at the
    // choice and the picture shows the desktop fitted into it, watching
    // every picture on the way.
    const auto settlesAs = [&](const Choice& c, const std::string& step) {
        std::string last = "no picture yet";
        TabletClient::ServerMessage message;
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool settled = false;
        while (!settled && std::chrono::steady_clock::now() < deadline) {
            if (tablet->transport()->waitForData(50)) {
                ASSERT_TRUE(tablet->readMessage(&message)) << step << ": " << tablet->error();
                if (message.type != 0) continue;  // pictures come with updates
                pictured = true;
            }
            if (!pictured) continue;
            const QImage p = picture();
            const double share = rootShare(p);
            if (share < leastShare) {
                leastShare = share;
                leastAt = step;
                keep(p, QStringLiteral("least-%1").arg(int(share * 100)));
            }
            last = showsDesktop(p, c, 12, 0, KScreenH, p.size());
            settled = last.empty() && displaySettledAs(tray, c);
        }
        keep(picture(), QString::fromStdString(step));
        EXPECT_TRUE(settled) << step << ": " << last << "\n" << engineLines(tray);
    };
    const auto ask = [&](const char* action) {
        QString answer;
        EXPECT_EQ(tool({bundle + QStringLiteral("/Contents/MacOS/Tavro"),
                        QStringLiteral("--display-test=%1").arg(QLatin1String(action))},
                       &answer),
                  0)
            << answer.toStdString();
    };
    // An intent of the tablet's own: its orientation.
    const auto turn = [&](bool portrait) { ASSERT_TRUE(tablet->orientation(portrait)) << tablet->error(); };
    settlesAs(KChoices[0], "the first picture");
    ask("preset:1");
    settlesAs(KChoices[2], "Larger");
    ask("best:0");
    settlesAs(KChoices[4], "System Default");
    ask("best:1");
    settlesAs(KChoices[2], "Best for KX-3 again");
    turn(true);
    // A portrait mirror taller than half its target is made without HiDPI
    // on an Intel Mac, which the default world is.
    settlesAs({"Portrait", {}, 947, 1267, false}, "portrait");
    turn(false);
    settlesAs(KChoices[2], "landscape again");
    // Away and back within the grace: the display is kept.
    const qsizetype made = tray.log().count(QStringLiteral("Creating virtual display"));
    tablet.reset();
    tablet = std::make_unique<TabletClient>(5000);
    ASSERT_TRUE(connect()) << tablet->error() << "\n" << engineLines(tray);
    settlesAs(KChoices[2], "back within the grace");
    EXPECT_EQ(tray.log().count(QStringLiteral("Creating virtual display")), made) << engineLines(tray);
    // Every picture on the way was the desktop: none without its colour (a
    // portrait display in a landscape picture shows it over a tenth or so).
    EXPECT_GT(leastShare, 0.05) << "at " << leastAt << "\n" << engineLines(tray);
    tablet.reset();
    EXPECT_EQ(tray.quit(), 0);
}

// The separate display on an X server with room for it: the screen grows by
// a monitor at the display's place, a window moved there shows in the
// viewer, and the screen is given back (no monitor, its own size) when the
// display is released and after the engine and its display helper were
// killed, by the engine the tray starts again.
TEST_F(DesktopRoad, TheSeparateDisplayIsAMonitorOfTheGrownScreenAndIsGivenBack) {
    if (!inOwnNetwork()) return;
    QString why;
    ASSERT_TRUE(startDesktop(3200, 1200, &why)) << why.toStdString();
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR),
                     {"--set", "server/compatibilityMode=on", "--set", "display/mirrorMode=false"});
    ASSERT_TRUE(serving(tray)) << engineLines(tray);
    const QString folder = TrayTest::root().path();
    QRect area;
    {
        Viewer probe(folder, 60000, 60000);
        ASSERT_TRUE(spinUntil([&] { return hasTavroMonitor(); })) << engineLines(tray);
        for (auto [name, rect] : monitors().toStdMap())
            if (name.startsWith("TAVRO-") && name != "TAVRO-MAIN") area = rect;
        // 905 x 676 points right of the screen, which grew to hold it.
        EXPECT_EQ(area, QRect(KScreenW, 0, 905, 676));
        EXPECT_EQ(rootSize(), QSize(KScreenW + 905, KScreenH));
        // A window moved onto it shows in the viewer: xlogo's white.
        QProcess logo;
        logo.start(QStringLiteral("xlogo"), {"-geometry", "300x200+50+50"});
        ASSERT_TRUE(logo.waitForStarted());
        QString id;
        ASSERT_EQ(tool({"xdotool", "search", "--sync", "--onlyvisible", "--class", "xlogo"}, &id), 0);
        ASSERT_EQ(tool({"xdotool", "windowmove", "--sync", id.section('\n', 0, 0),
                        QString::number(area.x() + 100), QString::number(area.y() + 100)}),
                  0);
        const auto white = [](const QImage& p) {
            int n = 0;
            for (int y = 0; y < p.height(); y += 4)
                for (int x = 0; x < p.width(); x += 4)
                    n += near(p.pixel(x, y), 0xffffff, 8);
            return n;
        };
        EXPECT_TRUE(spinUntil([&] { return white(probe.picture()) > 1000; }, 10000))
            << "the window moved onto the monitor does not show\n"
            << probe.output() << engineLines(tray);
        logo.kill();
        logo.waitForFinished(5000);
        // The menu's zoom choices while extended: the monitor takes each
        // mode in points, the screen exactly its own size plus it.
        const QString tavro = QStringLiteral(TAVRO_BUNDLE_DIR) + QStringLiteral("/Contents/MacOS/Tavro");
        const struct {
            const char* action;
            QSize points;
        } zooms[] = {{"preset:2", {1056, 789}}, {"preset:0", {1584, 1184}}, {"preset:3", {905, 676}}};
        for (const auto& z : zooms) {
            QString answer;
            ASSERT_EQ(
                tool({tavro, QStringLiteral("--display-test=%1").arg(QLatin1String(z.action))}, &answer), 0)
                << answer.toStdString();
            const QRect wanted(QPoint(KScreenW, 0), z.points);
            const QSize grown(KScreenW + z.points.width(), std::max(KScreenH, z.points.height()));
            QRect seen;
            EXPECT_TRUE(spinUntil(
                [&] {
                    for (auto [name, rect] : monitors().toStdMap())
                        if (name.startsWith("TAVRO-") && name != "TAVRO-MAIN") seen = rect;
                    return seen == wanted && rootSize() == grown;
                },
                20000))
                << z.action << ": monitor " << seen.width() << "x" << seen.height() << "+" << seen.x() << "+"
                << seen.y() << ", screen " << rootSize().width() << "x" << rootSize().height() << "\n"
                << engineLines(tray);
        }
    }
    // Released once the viewer is gone and the grace is over.
    EXPECT_TRUE(
        spinUntil([] { return !hasTavroMonitor() && rootSize() == QSize(KScreenW, KScreenH); }, 15000))
        << rootSize().width() << "x" << rootSize().height() << "\n"
        << engineLines(tray);
    // Capture and the helper ended as asked, nothing killed.
    EXPECT_TRUE(tray.waitFor(QStringLiteral("\\[TavroRes\\] helper stopped"))) << engineLines(tray);
    EXPECT_FALSE(tray.log().contains(QStringLiteral("SIGKILL")) ||
                 tray.log().contains(QStringLiteral("SIGTERM")))
        << engineLines(tray);

    // Again, then the engine and its display helper killed: the engine the
    // tray starts again gives the screen back.
    {
        Viewer probe(folder, 60000, 60000);
        ASSERT_TRUE(spinUntil([&] { return hasTavroMonitor(); })) << engineLines(tray);
        const QList<int> engines = childrenNamed(tray.pid(), QStringLiteral("TavroServer"));
        ASSERT_EQ(engines.size(), 1);
        const QList<int> helpers = childrenNamed(engines[0], QStringLiteral("TavroRes"));
        ASSERT_EQ(helpers.size(), 1);
        const qsizetype before = tray.log().size();
        ::kill(helpers[0], SIGKILL);
        ::kill(engines[0], SIGKILL);
        ASSERT_TRUE(serving(tray, before)) << engineLines(tray);
    }
    EXPECT_TRUE(
        spinUntil([] { return !hasTavroMonitor() && rootSize() == QSize(KScreenW, KScreenH); }, 15000))
        << rootSize().width() << "x" << rootSize().height() << "\n"
        << engineLines(tray);
    EXPECT_EQ(tray.quit(), 0);
    EXPECT_FALSE(hasTavroMonitor());
}

// An X server without room for it: the separate display is simulated, the
// engine and the tray say so once, and the screen is left as it is.
TEST_F(DesktopRoad, WithoutRoomTheSeparateDisplayIsSimulatedAndSaidSo) {
    if (!inOwnNetwork()) return;
    QString why;
    ASSERT_TRUE(startDesktop(KScreenW, KScreenH, &why)) << why.toStdString();
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR),
                     {"--set", "server/compatibilityMode=on", "--set", "display/mirrorMode=false"});
    ASSERT_TRUE(serving(tray)) << engineLines(tray);
    Viewer probe(TrayTest::root().path(), 60000, 60000);
    ASSERT_TRUE(tray.waitFor(QStringLiteral("the separate display is simulated: "))) << engineLines(tray);
    ASSERT_TRUE(
        tray.waitFor(QStringLiteral("the extended display is simulated, not part of the X desktop: the X "
                                    "screen can grow to at most 1280x800")))
        << engineLines(tray);
    // And how to get room for a real one.
    EXPECT_TRUE(tray.log().contains(QStringLiteral("xrandr --fb 1280x800")) &&
                tray.log().contains(QStringLiteral("Xvfb :5 -screen 0 3200x1200x24")))
        << engineLines(tray);
    std::this_thread::sleep_for(2s);  // a second line would come with the display's next state
    EXPECT_EQ(tray.log().count(QStringLiteral("the extended display is simulated")), 1) << engineLines(tray);
    EXPECT_FALSE(hasTavroMonitor());
    EXPECT_EQ(rootSize(), QSize(KScreenW, KScreenH));
    EXPECT_EQ(tray.quit(), 0);
}

// A standard viewer (TigerVNC's) against the tablet's mode: the engine says
// in one line what the viewer speaks and how to serve it.
TEST_F(DesktopRoad, AStandardViewerAgainstTheTabletsModeIsToldOnce) {
    if (!inOwnNetwork()) return;
    if (!tavro_test::haveTool("vncviewer")) GTEST_SKIP() << "no vncviewer (run scripts/install-deps)";
    QString why;
    ASSERT_TRUE(startDesktop(KScreenW, KScreenH, &why)) << why.toStdString();
    PersonsTray tray(QStringLiteral(TAVRO_BUNDLE_DIR));
    ASSERT_TRUE(serving(tray)) << engineLines(tray);
    QProcess viewer;
    viewer.setProcessChannelMode(QProcess::MergedChannels);
    viewer.start(QStringLiteral("vncviewer"), {"127.0.0.1:5901"});
    ASSERT_TRUE(viewer.waitForStarted());
    const QString said = QStringLiteral("this client speaks plain RFB, not the tablet's protocol");
    EXPECT_TRUE(tray.waitFor(QRegularExpression::escape(said))) << engineLines(tray);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(tray.log().count(said), 1) << engineLines(tray);
    EXPECT_TRUE(tray.log().contains(QStringLiteral("--set server/compatibilityMode=on")))
        << engineLines(tray);
    viewer.kill();
    viewer.waitForFinished(5000);
    EXPECT_EQ(tray.quit(), 0);
}

}  // namespace

int main(int argc, char** argv) {
    TrayTest::prepareEnvironment();
    // The default world: no TAVRO_SIM_DIR, the world under the private
    // XDG_RUNTIME_DIR.
    qunsetenv("TAVRO_SIM_DIR");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
