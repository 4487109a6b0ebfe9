import QtQuick
import Corvane.Design

QtObject {
    property string label
    property bool destructive: false
    signal selected()
}
