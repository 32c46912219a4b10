#pragma once
// Who owns an X manager selection of the screen, followed as it changes:
// the compositing manager's "_NET_WM_CM_S<screen>", the tray host's
// "_NET_SYSTEM_TRAY_S<screen>".
//
// The watch asks the server who owns the selection once, then follows the
// owner through XFixes' selection events on an X connection of its own (its
// events are its own to read, apart from those Qt's connection reads), so an
// owner that comes, goes or is replaced later is noticed at once. A manager
// that takes the selection announces itself with a MANAGER client message on
// the root window once it is ready for its clients; a watch that waits for
// announcements reports a new owner only then (or when it finds one already
// there as it starts), and an owner that goes at once.
//
// Threads: main thread; needs the application object.

#include <QObject>
#include <QString>

class QSocketNotifier;
struct _XDisplay;

class SelectionWatch : public QObject {
    Q_OBJECT
public:
    // Announced: a new owner counts once it has sent its MANAGER message.
    enum class NewOwners { AtOnce, Announced };

    // prefix: the selection's name without the screen number ("_NET_WM_CM_S").
    SelectionWatch(const QString& prefix, NewOwners newOwners, QObject* parent = nullptr);
    ~SelectionWatch() override;

    // Whether the selection is watched (an X screen with XFIXES, a second
    // connection); why not, in failure(), when it is not.
    bool watching() const { return mDisplay != nullptr; }
    QString failure() const { return mFailure; }
    QString selectionName() const { return mSelectionName; }
    // The owner's window as the watch last reported it; 0 for none.
    unsigned long owner() const { return mOwner; }

signals:
    // Emitted on every change of owner(), with the new owner (0 for none).
    void ownerChanged(unsigned long owner);

private:
    void readEvents();
    void report(unsigned long owner);

    _XDisplay* mDisplay = nullptr;
    NewOwners mNewOwners;
    unsigned long mSelection = 0;
    unsigned long mManager = 0;
    unsigned long mOwner = 0;
    int mFixesEventBase = 0;
    QSocketNotifier* mNotifier = nullptr;
    QString mSelectionName;
    QString mFailure;
};
