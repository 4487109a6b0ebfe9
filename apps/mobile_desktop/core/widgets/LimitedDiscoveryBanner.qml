import QtQuick
import Corvane.Design

LimitWarn { iconName: "warning"; tone: Theme.qel.warning }
