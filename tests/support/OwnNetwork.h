#pragma once
// Runs the current test again inside a network namespace of its own, where
// only loopback exists and is up. Tests that start the engine in the tablet's
// mode need it: that mode starts the LAN beacon, whose announcements must
// never reach a real interface.
//
// Use at the top of a test body:
//     if (!Tavro::testing::inOwnNetwork()) return Tavro::testing::rerunInOwnNetwork();
// The outer run passes or fails with the inner one and prints its output.

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

namespace Tavro::testing {

inline constexpr const char* KOwnNetworkVariable = "TAVRO_TEST_OWN_NETWORK";

inline bool inOwnNetwork() {
    return qEnvironmentVariableIsSet(KOwnNetworkVariable);
}

// Whether this machine lets the test enter a user and network namespace.
inline bool ownNetworkAvailable() {
    return QProcess::execute(QStringLiteral("unshare"), {"-rn", "true"}) == 0;
}

// Whose rights the test keeps inside its network namespace.
enum class NamespaceRights {
    // A user namespace's root: none outside the namespace (no real-time
    // scheduling, no negative nice values).
    Unprivileged,
    // The caller's own, when it may make a network namespace by itself
    // (root): the real-time scheduling a Mac gives every program's audio
    // threads. Otherwise as Unprivileged.
    Caller,
    // A person's, as Debian gives them: a user id of the test's own
    // (KPersonUid, taken when the caller is root), no real-time priority
    // (RLIMIT_RTPRIO 0) and nice 0, in a user namespace. The hard limit
    // stays at KStandInPriority: the programs under test inherit the soft
    // 0 and run without, while the test's stand-ins for what does not run
    // on the person's processors (a tablet's sender) may raise their own
    // soft limit within it.
    Person,
};

// The user id a Person run takes: no account's.
inline constexpr int KPersonUid = 4242;
// The real-time priority a Person run's stand-ins may still take.
inline constexpr rlim_t KStandInPriority = 10;

// The rights a test run asks for in TAVRO_TEST_RIGHTS: "person" for
// Person, else fallback.
inline NamespaceRights rightsWanted(NamespaceRights fallback) {
    return qEnvironmentVariable("TAVRO_TEST_RIGHTS") == QLatin1String("person") ? NamespaceRights::Person
                                                                                : fallback;
}

inline void rerunInOwnNetwork(int timeoutMs = 120000,
                              NamespaceRights rights = NamespaceRights::Unprivileged) {
    if (!ownNetworkAvailable()) GTEST_SKIP() << "no private network namespace on this machine";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString filter = QStringLiteral("--gtest_filter=%1.%2").arg(info->test_suite_name(), info->name());
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    ASSERT_FALSE(self.isEmpty());

    QProcess inner;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(KOwnNetworkVariable), QStringLiteral("1"));
    inner.setProcessEnvironment(environment);
    inner.setProcessChannelMode(QProcess::MergedChannels);
    // The namespace starts with loopback down: bring it up, then run the test.
    const bool asCaller = rights == NamespaceRights::Caller &&
                          QProcess::execute(QStringLiteral("unshare"), {"-n", "true"}) == 0;
    QStringList command{QStringLiteral("unshare"),
                        asCaller ? "-n" : "-rn",
                        "--",
                        "sh",
                        "-c",
                        "ip link set lo up && exec \"$0\" \"$@\"",
                        self,
                        filter};
    if (rights == NamespaceRights::Person) {
        inner.setChildProcessModifier([] {
            const rlimit none{0, KStandInPriority};
            ::setrlimit(RLIMIT_RTPRIO, &none);
            ::setpriority(PRIO_PROCESS, 0, 0);
        });
        if (::geteuid() == 0)
            command =
                QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=%1").arg(KPersonUid),
                            QStringLiteral("--regid=%1").arg(KPersonUid), QStringLiteral("--clear-groups")} +
                command;
    }
    const QString program = command.takeFirst();
    inner.start(program, command);
    ASSERT_TRUE(inner.waitForStarted()) << "cannot start unshare";
    const bool ended = inner.waitForFinished(timeoutMs);
    if (!ended) {
        inner.kill();
        inner.waitForFinished(5000);
    }
    const QByteArray output = inner.readAll();
    ASSERT_TRUE(ended) << "the test did not end in its own network within " << timeoutMs << " ms\n"
                       << output.toStdString();
    EXPECT_EQ(inner.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(inner.exitCode(), 0) << output.toStdString();
    // What the test printed there (its figures) shows here as it would in
    // one process.
    if (inner.exitCode() == 0) std::fwrite(output.constData(), 1, size_t(output.size()), stdout);
    // A test skipped inside stays visible as skipped outside.
    if (output.contains("[  SKIPPED ]") && !output.contains("[  FAILED  ]"))
        GTEST_SKIP() << "skipped in its own network:\n" << output.toStdString();
}

}  // namespace Tavro::testing
