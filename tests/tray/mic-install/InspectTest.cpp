// The microphone package inspection: its decisions over package roots built
// in a world of the test's own, beside the real audio broker (answering,
// refusing or absent), with the boot time read from a /proc/stat of the
// case's own where the case needs one; and the readers it rests on
// (receipt, versions, signing teams, property lists).
#include "audio-device/ring-client/VyAudioSharedMemory.h"
#include "tests/audio-device/support/BrokerWorld.h"
#include "tests/tray/mic-install/MicRoot.h"
#include "tray/mic-install/MacAudioSupport.h"
#include "tray/mic-install/PropertyList.h"

#include <QDateTime>

#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace Tavro {
namespace {

using MacAudioSupport::State;
using testing::BrokerWorld;
using testing::ChildProgram;
using testing::ManifestEntry;
namespace fs = std::filesystem;

// Both paths are fixed by the build. The broker at this path is the process the cases start, the
// program the manifest lists, and the source of the copy laid at the installed broker's path.
constexpr const char* KBroker = VY_AUDIO_BROKER_PATH;
constexpr const char* KProbe = MIC_INSPECT_PROBE_PATH;
const std::string KTeam = testing::KTeam;

// Answering and Refusing both start the same broker; they differ only in whether the manifest
// lists the probe. Absent starts none, and a refused probe is expected to report the same broker=0
// device=0 as one that finds nobody there.
enum class Broker { Answering, Refusing, Absent };
// What lies at the broker's path: a copy of the running broker, a program no
// manifest lists, a folder (no code can be read from it), or nothing.
enum class BrokerFile { Copy, Unlisted, Folder, None };
// The boot time the probe reads: the real one (every fixture file is newer),
// one a day from now (every fixture file is older), or none.
enum class Boot { Real, Future, Unreadable };
// The person's ALSA: "orvane" as this installation defines it, the person's
// own definition, one that names another world's audio server, or none.
enum class Alsa { Defined, PersonsOwn, OtherWorld, None };

// The defaults describe a complete, current installation, so a row names only what it changes and
// the expected state. Designated initializers must follow the declaration order, so moving a field
// here means reordering the rows that set it. A row that forgets expected still compiles and gets
// the state with value 0.
struct Case {
    const char* name;
    State expected;
    bool package = true;
    bool driver = true;
    const char* shortVersion = "26.11.17";
    const char* bundleVersion = "26.11.17.2";
    const char* receiptVersion = "26.11.17";  // null: no receipt
    BrokerFile brokerFile = BrokerFile::Copy;
    bool daemonPlist = true;
    // The plug-in code's team: null for a code no manifest lists, "" for
    // one listed without a team.
    const char* driverTeam = testing::KTeam;
    Broker broker = Broker::Answering;
    bool deviceListed = true;
    Boot boot = Boot::Real;
    bool receiptAfterFutureBoot = false;  // install-time a day after the future boot
    Alsa alsa = Alsa::Defined;
    // Matched as one unbroken piece of the probe's line, so several fields must be neighbours in
    // its print order and separated by single spaces, as in "broker=0 device=0".
    const char* flags = "";  // expected in the probe's line
};

// GoogleTest prints a parameter through this operator when a case fails; without it the struct
// would appear as raw bytes.
std::ostream& operator<<(std::ostream& out, const Case& c) {
    return out << c.name;
}

// Several faults appear twice, with and without the package: what would be Install, Update or
// Repair becomes NotPackaged when there is nothing to install from, while ReadyNoPackage shows
// that a working installation does not need it. Rows that combine faults pin precedence, such as
// an absent broker hiding a missing ALSA definition. Each name becomes part of a test name, so it
// must be unique and made of letters, digits or underscores.
const Case KCases[] = {
    {.name = "NothingNoPackage", .expected = State::NotPackaged, .package = false, .driver = false},
    {.name = "NothingWithPackage", .expected = State::Install, .driver = false},
    {.name = "LaunchdPlistMissing",
     .expected = State::Repair,
     .daemonPlist = false,
     .flags = "brokerFiles=0"},
    {.name = "BrokerMissingNoPackage",
     .expected = State::NotPackaged,
     .package = false,
     .brokerFile = BrokerFile::None},
    {.name = "ShortVersionBelow",
     .expected = State::Update,
     .shortVersion = "26.11.16",
     .flags = "current=0"},
    {.name = "BundleVersionBelow", .expected = State::Update, .bundleVersion = "26.11.17"},
    {.name = "ReceiptVersionBelow", .expected = State::Update, .receiptVersion = "26.11.16"},
    {.name = "OutdatedNoPackage",
     .expected = State::NotPackaged,
     .package = false,
     .shortVersion = "26.11.16"},
    {.name = "InfoPlistUnreadable",
     .expected = State::Update,
     .shortVersion = "<broken",
     .bundleVersion = "x"},
    {.name = "NoReceiptAtAll", .expected = State::Ready, .receiptVersion = nullptr},
    {.name = "NewerVersions", .expected = State::Ready, .shortVersion = "26.11.18", .bundleVersion = "26.12"},
    {.name = "TeamsDiffer", .expected = State::Update, .driverTeam = "OTHERTEAM1", .flags = "current=0"},
    {.name = "NeitherCarriesATeam",
     .expected = State::Ready,
     .brokerFile = BrokerFile::Unlisted,
     .driverTeam = ""},
    {.name = "BrokerUnreadableSkipsTeams",
     .expected = State::Ready,
     .brokerFile = BrokerFile::Folder,
     .driverTeam = "OTHERTEAM1"},
    {.name = "BrokerAbsent",
     .expected = State::Repair,
     .broker = Broker::Absent,
     .flags = "broker=0 device=0"},
    {.name = "BrokerAbsentNoPackage",
     .expected = State::NotPackaged,
     .package = false,
     .broker = Broker::Absent},
    {.name = "BrokerRefuses",
     .expected = State::Repair,
     .broker = Broker::Refusing,
     .flags = "broker=0 device=0"},
    {.name = "Ready", .expected = State::Ready, .flags = "current=1 broker=1 device=1"},
    {.name = "ReadyNoPackage", .expected = State::Ready, .package = false, .flags = "packaged=0"},
    {.name = "NotListedInstalledThisBoot", .expected = State::RestartRequired, .deviceListed = false},
    {.name = "NotListedAllOlderThanBoot",
     .expected = State::DidNotLoad,
     .deviceListed = false,
     .boot = Boot::Future,
     .flags = "thisBoot=0"},
    {.name = "NotListedReceiptAfterBoot",
     .expected = State::RestartRequired,
     .deviceListed = false,
     .boot = Boot::Future,
     .receiptAfterFutureBoot = true},
    {.name = "NotListedBootTimeUnreadable",
     .expected = State::DidNotLoad,
     .deviceListed = false,
     .boot = Boot::Unreadable},
    {.name = "AlsaNotDefined",
     .expected = State::Repair,
     .alsa = Alsa::None,
     .flags = "broker=1 device=1 thisBoot=1 alsa=0"},
    {.name = "AlsaNotDefinedNoPackage", .expected = State::NotPackaged, .package = false, .alsa = Alsa::None},
    {.name = "AlsaOfAnotherWorld", .expected = State::Repair, .alsa = Alsa::OtherWorld, .flags = "alsa=0"},
    {.name = "AlsaOfThePersonsOwn", .expected = State::Ready, .alsa = Alsa::PersonsOwn, .flags = "alsa=1"},
    {.name = "AlsaDoesNotMatterBeforeTheBroker",
     .expected = State::Repair,
     .broker = Broker::Absent,
     .alsa = Alsa::None,
     .flags = "broker=0"},
};

// Each case runs the inspection in a child process, because its outcome depends on where the
// program lies, what the manifest says of it and which /proc/stat it reads. run() returns either
// the probe's line or a short text saying which step failed. Members are destroyed in reverse
// order, so the broker's holder goes before the world it ran in.
class Inspect : public ::testing::TestWithParam<Case> {
protected:
    // Lays out the case's root, bundle and world; returns the probe's line.
    std::string run(const Case& c) {
        const QString root = QString::fromStdString(mWorld.folder());
        const QString bundle = root + "/bundle/Contents";
        const QString probe = bundle + "/MacOS/mic_inspect_probe";
        QDir().mkpath(bundle + "/MacOS");
        QFile::copy(KProbe, probe);
        QFile(probe).setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        // Four bytes stand for the package, so the expected states rest on its presence beside the
        // program and not on a valid archive.
        if (c.package) testing::writeFile(bundle + "/Resources/Orvane Mirror Audio Support.pkg", "xar!");

        // Only the original broker path is listed, not the installed copy. The manifest speaks for
        // a file's content, so the copy is expected to carry the same team, while the Unlisted
        // file has none.
        std::vector<ManifestEntry> manifest{{KBroker, "com.halvenworks.tavro.audio-broker", KTeam}};
        if (c.broker == Broker::Answering)
            manifest.push_back({probe.toStdString(), "com.halvenworks.Tavro", KTeam});
        if (c.driver) {
            // The case name is part of the bytes, so the plug-in code differs from one case to the
            // next.
            const QByteArray code = QByteArray("plug-in code of ") + c.name;
            testing::writeDriver(c.shortVersion, c.bundleVersion, code);
            if (c.driverTeam) {
                const std::string codePath =
                    testing::rootFile(MacAudioSupport::driverPath + "/Contents/MacOS/TavroRemoteMic")
                        .toStdString();
                manifest.push_back({codePath, "com.halvenworks.tavro.remote-mic.driver",
                                    *c.driverTeam ? std::optional<std::string>(c.driverTeam) : std::nullopt});
            }
        }
        const QString brokerFile = testing::rootFile(MacAudioSupport::brokerPath);
        // Folder leaves something at the broker's path from which no code can be read. The team
        // comparison is then skipped, which is why BrokerUnreadableSkipsTeams expects Ready
        // although the driver's team is a different one.
        switch (c.brokerFile) {
            case BrokerFile::Copy:
                // QFile::copy does not create missing folders, so the parent has to exist first.
                QDir().mkpath(QFileInfo(brokerFile).absolutePath());
                QFile::copy(KBroker, brokerFile);
                break;
            case BrokerFile::Unlisted:
                testing::writeFile(brokerFile, "a broker no one signed");
                break;
            case BrokerFile::Folder:
                QDir().mkpath(brokerFile);
                break;
            case BrokerFile::None:
                break;
        }
        if (c.daemonPlist) testing::writeDaemonPlist();

        // With a future boot the times line up as: fixture files now, boot at now + 86400, and the
        // late receipt at now + 172800. Only that receipt is newer than the boot, so it alone
        // turns DidNotLoad into RestartRequired.
        const qint64 futureBoot = QDateTime::currentSecsSinceEpoch() + 86400;
        if (c.receiptVersion) {
            const QByteArray time =
                c.receiptAfterFutureBoot
                    ? "<key>install-time</key><integer>" + QByteArray::number(futureBoot + 86400) +
                          "</integer>\n"
                    : QByteArray("<key>InstallDate</key><date>2026-01-02T03:04:05Z</date>\n");
            testing::writeReceipt(c.receiptVersion, time);
        }
        if (c.deviceListed) testing::listDevice();
        // The person's ALSA configuration in a home of the case's own.
        const QString home = root + "/home";
        QDir().mkpath(home);
        // Both variables are set because XDG_CONFIG_HOME, where present, takes precedence over
        // HOME/.config and would lead to the real person's configuration. They change this whole
        // test process, and are set before the ALSA definition is written and before the children
        // start.
        qputenv("HOME", QFile::encodeName(home));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
        switch (c.alsa) {
            case Alsa::Defined:
                // GoogleTest's ASSERT macros need a function returning void, so a failed step
                // returns a text instead. It holds no "state=", so the test's first expectation
                // fails and prints the reason.
                if (!testing::defineAlsa()) return "no ALSA definition";
                break;
            case Alsa::PersonsOwn:
                // A definition written by hand, with no tie to this installation's audio server,
                // still counts as defined: the expected result is alsa=1 and Ready.
                testing::writeFile(home + "/.config/alsa/asoundrc", "pcm.orvane { type null }\n");
                break;
            case Alsa::OtherWorld:
                // The same definition pointing at another server's socket must count as not
                // defined, so the expected result is alsa=0 and Repair.
                if (!testing::defineAlsa("/elsewhere/services/com.apple.audio.audiohald.sock"))
                    return "no ALSA definition";
                break;
            case Alsa::None:
                break;
        }
        // Written once the files it lists have their final content, since an entry no longer
        // applies after a file's bytes change, and before the broker and the probe start.
        mWorld.writeManifest(manifest);
        if (c.broker != Broker::Absent) {
            mBroker = std::make_unique<ChildProgram>(std::vector<std::string>{KBroker});
            // Without this wait the probe could run before the service is up and report broker=0
            // in a case that expects an answer.
            if (!testing::waitForService(KVyAudioServiceName, std::chrono::seconds(5)))
                return "broker did not start";
        }

        std::vector<std::string> argv{probe.toStdString()};
        if (c.boot != Boot::Real) {
            // A /proc/stat of the case's own, bound over the real one in a
            // private mount namespace around the probe alone.
            const QString stat = root + "/stat";
            // Unreadable keeps a cpu line but has no btime line, so the file opens normally and
            // only the boot time is missing.
            testing::writeFile(stat, c.boot == Boot::Future
                                         ? "cpu 1 2 3\nbtime " + QByteArray::number(futureBoot) + "\n"
                                         : QByteArray("cpu 1 2 3\n"));
            // The -r option maps the user to root in a new user namespace, so the bind mount needs
            // no real privileges, and -m keeps it out of the rest of the system. After -c the
            // shell takes the next arguments as $0 and $1, the stat file and the probe, so the
            // paths need no quoting of their own. A failed mount stops before the probe, and exec
            // makes the exit status the probe's.
            argv = {"/usr/bin/unshare",
                    "-rm",
                    "/bin/sh",
                    "-c",
                    "mount --bind \"$0\" /proc/stat && exec \"$1\"",
                    stat.toStdString(),
                    probe.toStdString()};
        }
        ChildProgram child(argv);
        // The probe exits with 0 whatever state it finds, so another result means that it, or the
        // mount before it, did not run properly.
        if (child.waitExit(std::chrono::seconds(10)) != 0) return "probe failed: " + child.standardError();
        return child.standardError();
    }

    BrokerWorld mWorld{"mic-inspect"};
    std::unique_ptr<ChildProgram> mBroker;
};

TEST_P(Inspect, DecidesState) {
    const Case& c = GetParam();
    // Only the cases that replace the boot time need namespaces. A trial run of unshare decides,
    // so a system that forbids them skips these cases instead of failing them.
    if (c.boot != Boot::Real && std::system("unshare -rm true 2>/dev/null") != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const std::string line = run(c);
    // The trailing space ends the number, so an expected 1 cannot match a state printed as 10.
    EXPECT_NE(line.find("state=" + std::to_string(int(c.expected)) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(c.flags), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Roots, Inspect, ::testing::ValuesIn(KCases),
                         [](const auto& info) { return std::string(info.param.name); });

// In-process cases: the world of the test's own decides the system root.
class InspectParts : public ::testing::Test {
protected:
    BrokerWorld mWorld{"mic-parts"};
};

// Each receipt replaces the one before. A proper InstallDate wins over install-time 5; an
// InstallDate of the wrong type is passed over for the number; and an install-time given as a
// string is not converted, which leaves 0.
TEST_F(InspectParts, ReceiptTakesItsDateOrElseTheNumericInstallTime) {
    testing::writeReceipt("26.11.17",
                          "<key>InstallDate</key><date>2026-01-02T03:04:05Z</date>\n"
                          "<key>install-time</key><integer>5</integer>\n");
    MacAudioSupport::Receipt receipt = MacAudioSupport::readReceipt();
    EXPECT_EQ(receipt.version, "26.11.17");
    EXPECT_EQ(receipt.installTime,
              QDateTime::fromString("2026-01-02T03:04:05Z", Qt::ISODate).toSecsSinceEpoch());

    testing::writeReceipt("26.11.18",
                          "<key>InstallDate</key><string>yesterday</string>\n"
                          "<key>install-time</key><integer>1797413700</integer>\n");
    receipt = MacAudioSupport::readReceipt();
    EXPECT_EQ(receipt.version, "26.11.18");
    EXPECT_EQ(receipt.installTime, 1797413700);

    testing::writeReceipt("26.11.18", "<key>install-time</key><string>12</string>\n");
    EXPECT_EQ(MacAudioSupport::readReceipt().installTime, 0);
}

// The body that is cut short contains a complete PackageVersion, yet it must give nothing: a
// receipt that does not parse to its end is dropped whole, not read as far as it goes.
TEST_F(InspectParts, UnusableReceiptsReadAsEmpty) {
    const QString receipt = testing::rootFile(MacAudioSupport::receiptPath);
    const QByteArray KBodies[] = {
        "",                                                                            // empty
        "bplist00\x01\x02",                                                            // binary form
        "<plist><array><string>26.11.17</string></array></plist>",                     // not a dictionary
        "<plist><dict><key>PackageVersion</key><string>26.11.17</string>",             // cut short
        "<plist><dict><key>PackageVersion</key><integer>26</integer></dict></plist>",  // not a string
    };
    for (const QByteArray& body : KBodies) {
        testing::writeFile(receipt, body);
        const MacAudioSupport::Receipt r = MacAudioSupport::readReceipt();
        EXPECT_TRUE(r.version.isEmpty()) << body.constData();
        EXPECT_EQ(r.installTime, 0) << body.constData();
    }
    // A missing receipt reads the same as an unusable one.
    QFile::remove(receipt);
    EXPECT_TRUE(MacAudioSupport::readReceipt().version.isEmpty());
}

// Parts compare as numbers, so 26.9.99 is below 26.11.17 although "9" sorts after "11" as text.
// With an equal start the shorter version is lower: 26.11.17 does not reach 26.11.17.2. Letters
// after the numbers are ignored, as in 26.11.17b4, but a text with no leading number never reaches
// the minimum.
TEST(VersionAtLeast, ComparesDottedNumbers) {
    struct Row {
        const char* version;
        const char* minimum;
        bool expected;
    };
    const Row KRows[] = {
        {"26.11.17", "26.11.17", true},   {"26.11.17", "26.11.17.2", false},
        {"26.11.18", "26.11.17.2", true}, {"26.11.17.2", "26.11.17.2", true},
        {"26.11.16", "26.11.17", false},  {"27", "26.11.17", true},
        {"26.9.99", "26.11.17", false},   {"", "26.11.17", false},
        {"banana", "26.11.17", false},    {"26.11.17b4", "26.11.17", true},
    };
    for (const Row& row : KRows)
        EXPECT_EQ(MacAudioSupport::versionAtLeast(row.version, row.minimum), row.expected)
            << row.version << " vs " << row.minimum;
}

TEST(Message, NamesEachStateAndNothingElse) {
    EXPECT_EQ(MacAudioSupport::message(State::Ready), "Orvane Microphone is ready.");
    EXPECT_EQ(MacAudioSupport::message(State::DidNotLoad), "Orvane Microphone did not load. Repair it.");
    // The valid states are the values 0 to 6. Adding one means moving this bound and the 7 below,
    // which stands for the first value past the end.
    for (int value = 0; value <= 6; ++value)
        EXPECT_FALSE(MacAudioSupport::message(State(value)).isEmpty()) << value;
    EXPECT_TRUE(MacAudioSupport::message(State(7)).isEmpty());
    EXPECT_TRUE(MacAudioSupport::message(State(-1)).isEmpty());
}

TEST_F(InspectParts, SigningTeamOfProgramsAndBundles) {
    testing::writeDriver("26.11.17", "26.11.17.2", "driver code");
    const QString brokerFile = testing::rootFile(MacAudioSupport::brokerPath);
    testing::writeFile(brokerFile, "broker code");
    mWorld.writeManifest(
        {{brokerFile.toStdString(), "com.halvenworks.tavro.audio-broker", KTeam},
         {testing::rootFile(MacAudioSupport::driverPath + "/Contents/MacOS/TavroRemoteMic").toStdString(),
          "com.halvenworks.tavro.remote-mic.driver", "OTHERTEAM1"}});
    // Starts with a leftover value, so a call that returns without writing its output shows up.
    QString team = "stale";
    EXPECT_TRUE(MacAudioSupport::signingTeam(MacAudioSupport::brokerPath, team));
    EXPECT_EQ(team, QString::fromStdString(KTeam));
    // A bundle's code is its main executable.
    EXPECT_TRUE(MacAudioSupport::signingTeam(MacAudioSupport::driverPath, team));
    EXPECT_EQ(team, "OTHERTEAM1");
    // Readable but unsigned: signing information without a team.
    testing::writeFile(brokerFile, "rebuilt broker code");
    // The manifest is unchanged, but the file's new bytes no longer match its entry. The result is
    // still true with an empty team, which callers must tell apart from false, where no code could
    // be read at all.
    EXPECT_TRUE(MacAudioSupport::signingTeam(MacAudioSupport::brokerPath, team));
    EXPECT_TRUE(team.isEmpty());
    // Nothing to read code from.
    team = "stale";
    EXPECT_FALSE(MacAudioSupport::signingTeam("/Library/nothing-here", team));
    EXPECT_TRUE(team.isEmpty());
    // mkpath cannot put a folder where a file lies, so the file goes first.
    QFile::remove(brokerFile);
    QDir().mkpath(brokerFile);
    EXPECT_FALSE(MacAudioSupport::signingTeam(MacAudioSupport::brokerPath, team));
}

// The data value is split over indented lines, and that whitespace must be ignored: aGVs gives
// "hel" and bG8= gives "lo".
TEST(PropertyList, ReadsEveryValueKind) {
    const QVariant value = PropertyList::parse(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
        "<key>s</key><string>a &amp; b</string><key>i</key><integer>-42</integer>"
        "<key>r</key><real>2.5</real><key>t</key><true/><key>f</key><false/>"
        "<key>d</key><date>2026-12-16T20:48:14Z</date><key>b</key><data>\n  aGVs\n  bG8=\n</data>"
        "<key>a</key><array><string>x</string><dict/></array></dict></plist>");
    // Stops here on a wrong type, since the lookups below would otherwise work on an empty map and
    // bury the cause under many failures.
    ASSERT_EQ(value.typeId(), QMetaType::QVariantMap);
    const QVariantMap map = value.toMap();
    EXPECT_EQ(map["s"].toString(), "a & b");
    EXPECT_EQ(map["i"].toLongLong(), -42);
    EXPECT_EQ(map["r"].toDouble(), 2.5);
    EXPECT_EQ(map["t"].toBool(), true);
    // Checks the type rather than the value, because a missing key would also convert to false.
    EXPECT_EQ(map["f"].typeId(), QMetaType::Bool);
    EXPECT_EQ(map["d"].toDateTime().toSecsSinceEpoch(),
              QDateTime::fromString("2026-12-16T20:48:14Z", Qt::ISODate).toSecsSinceEpoch());
    EXPECT_EQ(map["b"].toByteArray(), "hello");
    // The empty dict counts as an element, so the list has two.
    EXPECT_EQ(map["a"].toList().size(), 2);
}

TEST(PropertyList, RefusesWhatIsNoPropertyList) {
    // Two hundred arrays, all properly closed, so the depth alone is the reason to refuse this
    // text.
    const QByteArray deep =
        "<plist>" + QByteArray("<array>").repeated(200) + QByteArray("</array>").repeated(200) + "</plist>";
    const QByteArray KTexts[] = {
        "",
        "<notplist><dict/></notplist>",
        "<plist><dict><key>k</key></dict></plist>",        // key without value
        "<plist><dict><string>v</string></dict></plist>",  // value without key
        "<plist><dict/><dict/></plist>",                   // two top-level values
        "<plist><integer>twelve</integer></plist>",        // not a number
        "<plist><date>someday</date></plist>",             // not a date
        "<plist><data>!!!</data></plist>",                 // not base64
        "<plist><blob/></plist>",                          // unknown element
        deep,                                              // nested past any real file
    };
    // Refusal is an invalid QVariant, distinct from a valid but empty dictionary or list. The
    // message is cut to 80 bytes because the nested text runs to about 3000.
    for (const QByteArray& text : KTexts)
        EXPECT_FALSE(PropertyList::parse(text).isValid()) << text.left(80).constData();
}

}  // namespace
}  // namespace Tavro
