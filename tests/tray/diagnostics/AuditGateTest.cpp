// The audit gate: the staging walk of the Tavro program, offscreen on one
// fixed 1920 x 1080 screen with the tree's fonts and the raster scene graph,
// in both skins with the gallery open, compared dump by dump with the
// baselines under baselines/<skin>/ (and their expected.txt) through
// `Tavro --audit-diff=<baseline>,<new>`. Any unexpected difference (exit 1)
// or unreadable dump (exit 2) fails the run and prints the comparison's
// lines. scripts/make-audit-baselines regenerates the baselines for a
// deliberate change.
#include "StageWalk.h"

#include <QDir>
#include <QRegularExpression>

#include <memory>

namespace {

const QString KBaselines = QStringLiteral(DIAG_FIXTURES "/../baselines");
// The gallery turns its page 2500 ms after it is shown: only its first
// capture, well before that, shows a fixed page.
const QString KGalleryDump = QStringLiteral("stage-idle-gallery");
constexpr double KGalleryPageSeconds = 2.5;
// The log seconds of the first line matching the pattern; -1 without one.
double secondsOf(const QString& log, const QString& pattern) {
    const QRegularExpression re(pattern);
    for (const QString& line : log.split(QLatin1Char('\n')))
        if (re.match(line).hasMatch()) return line.mid(1, 9).trimmed().toDouble();
    return -1;
}

// The comparison's own lines out of its log.
QString diffLines(const QString& log) {
    QStringList lines;
    static const QRegularExpression KAudit(QStringLiteral(" audit +(.*)$"));
    for (const QString& line : log.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = KAudit.match(line);
        if (m.hasMatch()) lines << m.captured(1);
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

class AuditGateTest : public QObject {
    Q_OBJECT

private slots:
    void walksMatchTheBaselines() {
        const QString out = TrayTest::root().path() + QStringLiteral("/gate");
        const QStringList skins{QStringLiteral("mac"), QStringLiteral("winui")};
        std::vector<std::unique_ptr<TrayTest::TrayProcess>> walks;
        for (const QString& skin : skins)
            walks.push_back(TrayTest::startWalk(skin, out + QLatin1Char('/') + skin, {"--gallery"}));

        QStringList failures;
        for (int i = 0; i < skins.size(); ++i) {
            const QString& skin = skins[i];
            // Ten scenarios wait out 4000 ms for a dialog this build never shows.
            QCOMPARE(walks[i]->waitExit(150000), 0);
            const QString log = walks[i]->log();
            const QDir baselines(KBaselines + QLatin1Char('/') + skin);
            const QStringList dumps =
                baselines.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
            // 29 menus and the gallery's first page.
            QCOMPARE(dumps.size(), 30);
            QVERIFY(baselines.exists(QStringLiteral("expected.txt")));
            const double shown = secondsOf(log, QStringLiteral(" ui +gallery watching"));
            const double taken = secondsOf(log, QStringLiteral(" audit +wrote .*/") + KGalleryDump + "\\.");
            QVERIFY(shown >= 0 && taken >= 0);
            for (const QString& dump : dumps) {
                if (dump.startsWith(KGalleryDump + QLatin1Char('.')) &&
                    taken - shown >= KGalleryPageSeconds) {
                    qWarning(
                        "%s: the gallery was captured %.1f s after it showed, past its first page; "
                        "not compared",
                        qPrintable(skin), taken - shown);
                    continue;
                }
                const QString fresh = out + QStringLiteral("/%1/audit/%2").arg(skin, dump);
                const TrayTest::Run run = TrayTest::runOnce(
                    {QStringLiteral("--audit-diff=%1,%2").arg(baselines.filePath(dump), fresh)});
                if (run.code == 0) continue;
                failures << skin + QLatin1Char(' ') + dump;
                // In full: a test's failure message is cut short.
                qWarning("%s %s: exit %d\n%s", qPrintable(skin), qPrintable(dump), run.code,
                         qPrintable(diffLines(run.err)));
            }
        }
        QVERIFY2(failures.isEmpty(),
                 qPrintable(failures.join(QStringLiteral(", ")) +
                            "\n(scripts/make-audit-baselines regenerates the baselines for a "
                            "deliberate change)"));
        QDir(out).removeRecursively();
    }
};

TRAY_TEST_MAIN(AuditGateTest)
#include "AuditGateTest.moc"
