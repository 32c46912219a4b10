#pragma once
// The part of the tray model the base components call, as a stand-in the
// QML tests can set and read: the native push-button metrics, the room
// roomFor answers, and a record of placeWindow and styleAdv calls. Placing
// applies the geometry to the window, as the model does.
#include <QObject>
#include <QRect>
#include <QVariantMap>
#include <QWindow>

class TestBackend : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantMap nativePushButton MEMBER mNativePushButton NOTIFY changed)
    Q_PROPERTY(QRect room MEMBER mRoom NOTIFY changed)
    Q_PROPERTY(int roomEdge MEMBER mRoomEdge NOTIFY changed)
    Q_PROPERTY(int placements MEMBER mPlacements NOTIFY changed)
    Q_PROPERTY(QRect placed MEMBER mPlaced NOTIFY changed)
    Q_PROPERTY(int styled MEMBER mStyled NOTIFY changed)
public:
    using QObject::QObject;

    Q_INVOKABLE QRect roomFor(QObject* /*window*/, int edge) {
        mRoomEdge = edge;
        emit changed();
        return mRoom;
    }
    Q_INVOKABLE void placeWindow(QObject* window, int x, int y, int w, int h) {
        ++mPlacements;
        mPlaced = QRect(x, y, w, h);
        if (auto* win = qobject_cast<QWindow*>(window)) win->setGeometry(mPlaced);
        emit changed();
    }
    Q_INVOKABLE void styleAdv(QObject* /*window*/) {
        ++mStyled;
        emit changed();
    }
    Q_INVOKABLE void reset() {
        mPlacements = 0;
        mStyled = 0;
        mPlaced = QRect();
        emit changed();
    }

signals:
    void changed();

private:
    QVariantMap mNativePushButton;
    QRect mRoom;
    int mRoomEdge = -1;
    int mPlacements = 0;
    QRect mPlaced;
    int mStyled = 0;
};
