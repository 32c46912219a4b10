import QtQml

QtObject {
    property string drawnBy: "winui"
}
