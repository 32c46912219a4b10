import QtQml

QtObject {
    property string drawnBy: "base"
}
