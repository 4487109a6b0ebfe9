import QtQuick

QtObject {
    property string label
    property bool destructive: false
    signal selected()
}
