#pragma once
// ImageMagick's reading of a picture beside the probe's analysis.

#include "tray/diagnostics/UiProbe.h"

#include <QImage>
#include <QProcess>
#include <QString>

namespace ProbeTest {

// ImageMagick's mean Rec. 709 luma of a picture sampled into 512 x 512:
// `-sample 512x512` as given for pictures larger than that, and its
// shrink-only form `512x512>` for smaller ones, which the analysis leaves
// as they are while the plain form would enlarge them, repeating some rows
// and columns.
inline double magickMeanLuma(const QString& path, QString* error) {
    const QSize size = QImage(path).size();
    const bool large = size.width() > UiProbe::KAnalysisSide || size.height() > UiProbe::KAnalysisSide;
    QProcess convert;
    convert.start(
        QStringLiteral("convert"),
        {path, QStringLiteral("-sample"), large ? QStringLiteral("512x512") : QStringLiteral("512x512>"),
         QStringLiteral("-grayscale"), QStringLiteral("Rec709Luma"), QStringLiteral("-format"),
         QStringLiteral("%[fx:mean*255]"), QStringLiteral("info:")});
    if (!convert.waitForFinished(20000) || convert.exitCode() != 0) {
        *error = QStringLiteral("convert failed: ") + QString::fromUtf8(convert.readAllStandardError());
        return -1;
    }
    bool ok = false;
    const double mean = QString::fromUtf8(convert.readAllStandardOutput()).trimmed().toDouble(&ok);
    if (!ok) *error = QStringLiteral("convert gave no number");
    return ok ? mean : -1;
}

}  // namespace ProbeTest
