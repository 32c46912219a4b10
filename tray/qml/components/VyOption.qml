import QtQml

// One answer of a one-of-many question, as data: one skin draws it as a row,
// another as a tile. `chosen` is emitted only for an answer not yet in force.
QtObject {
    property string text
    property string src
    property string glyph
    property bool checked: false
    property string a11yId: ""
    property bool shown: true

    signal chosen()
}
