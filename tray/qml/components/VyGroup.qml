import QtQuick
import QtQuick.Layouts

// A padded column of diagnostic lines.
ColumnLayout {
    Layout.fillWidth: true
    Layout.topMargin: 5
    Layout.bottomMargin: 5
    Layout.leftMargin: 10
    Layout.rightMargin: 10
}
