import QtQuick
import QtTest
import Corvane.Design
import Corvane.Shell

TestCase {
    name: "Smoke"
    function test_theme() { compare(Theme.qel.danger, Qt.color("#FFC42B1C")) }
}
