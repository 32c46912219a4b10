import QtQuick
import QtQuick.Layouts

// A label that fills its layout's width and wraps at word boundaries.
VyLabel {
    Layout.fillWidth: true
    wrapMode: Text.WordWrap
}
