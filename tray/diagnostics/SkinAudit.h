#pragma once
// The skin audit: --audit walks the item tree of every window the probe or
// the staging walk captures and reports layout and contrast faults,
// --audit-dir=DIR also dumps each window's geometry there as JSON,
// --gallery opens the component gallery, and --audit-diff=A,B compares two
// dumps and exits.
//
// Threads: main thread.

#include <QImage>
#include <QRectF>
#include <QString>
#include <QStringList>

#include <vector>

class QQuickItem;
class QQuickWindow;

namespace SkinAudit {

struct Plan {
    bool audit = false;
    QString dir;      // empty: no dumps
    QString skin;     // copy of the configured skin name
    double grid = 0;  // copy of the configured grid step; below 2: no grid check
    bool gallery = false;
};

// One visible item of a walked window, in walk order (a parent before its
// children).
struct Item {
    QQuickItem* item = nullptr;          // not owned
    QQuickItem* clipAncestor = nullptr;  // nearest clipping ancestor, content item included
    QQuickItem* layout = nullptr;        // the parent, when it is a Qt Quick layout
    QString type;                        // "Text", "Rectangle", "VyButton"
    QString file;                        // file name of the item's QML context; empty without one
    bool fromQml = false;                // the item comes from qrc:/qml/, the tray's own QML
    QString path;                        // "/Rectangle/Text[1]"
    QRectF rect;                         // bounds in window coordinates
    double opacity = 1;                  // effective opacity
    QString text;                        // the "text" property; empty without one
    QString font;                        // "family/size/weight/spacing" of a text item's font
};

// One line of expected.txt: "path|field|why".
struct Expectation {
    QString path;   // a trailing "*" matches every path with that prefix
    QString field;  // "x", "y", "w", "h", "opacity", "text", "font", "gone", "new" or "*"
    QString why;
};

// Called once at start-up once the skin is known.
void configure(const QString& skinName, double grid);
Plan planFrom(const QStringList& arguments);
QString usage();

// The window's visible items as the audit walks and dumps them, parents
// before their children; empty without a window or a content item.
std::vector<Item> items(QQuickWindow* window);

// The WCAG 2 contrast of ink, drawn at alpha (0..1) over the opaque colour
// under it, against that colour: (L1 + 0.05) / (L2 + 0.05), the lighter
// on top, from each colour's relative luminance.
double contrast(QRgb ink, double alpha, QRgb under);

// Audits one captured window; either picture may be null. Nothing without a
// window, a content item or the plan's `audit`.
void inspect(QQuickWindow* window, const QImage& windowImage, const QImage& screenImage, const QString& name,
             const Plan& plan);

// False when no argument begins with "--audit-diff="; else compares the two
// dump files it names, sets exitCode (0 match, 1 unexpected differences,
// 2 error) and returns true.
bool diffRequested(const QStringList& arguments, int& exitCode);
// -1 when a dump cannot be read, else the number of unexpected differences
// of dump `b` against the reference `a` (expected.txt beside `a`).
int diff(const QString& a, const QString& b);

}  // namespace SkinAudit
