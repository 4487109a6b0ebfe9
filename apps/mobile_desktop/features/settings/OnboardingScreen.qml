import QtQuick
import QtQuick.Controls
import Corvane.Design
import Corvane.Context

// Three introduction pages; finishing or skipping marks onboarding done and
// goes on to the first-run permission screen.
Rectangle {
    id: root
    objectName: "onboardingScreen"
    color: Theme.qel.bg
    readonly property bool wide: width >= 600
    readonly property int currentPage: pager.currentIndex
    readonly property var pages: [
        { icon: "desktop", light: false,
          title: T.t("Pick files, send in seconds", "选文件，秒级发起"),
          body: T.t("Multi-file and folder support with total size preview", "支持多文件与文件夹，发送前查看合计大小") },
        { icon: "key", light: false,
          title: T.t("Pair once before first transfer", "首次连接，先配对"),
          body: T.t("Confirm identity with a visible 6-digit code or QR; transfer only after trust", "用可见的 6 位码或扫码确认对方身份，信任后才可传文件") },
        { icon: "shield", light: true,
          title: T.t("End-to-end encrypted, direct", "端到端加密直传"),
          body: T.t("No server is used by default; on isolated hotel Wi-Fi, pair by QR or enter the device address manually", "默认不经我们的服务器；在酒店等隔离网络下可扫码配对或手动输入设备地址") }
    ]

    function finish() {
        const s = AppContext.appSettings
        if (s) s.completeOnboarding(true)
        const page = QelNav.pageOf(root)
        if (page && page.navigator) page.navigator.pushRemovingAll("/permission", undefined)
    }
    function next() {
        if (pager.currentIndex < pages.length - 1) pager.currentIndex = pager.currentIndex + 1
        else finish()
    }

    Item {
        id: column
        width: root.wide ? Math.min(720, root.width - 48) : root.width - 48
        height: root.height - 48
        x: (root.width - width) / 2
        y: 24
        Item {
            id: header
            width: parent.width; height: 40
            QelText { anchors.centerIn: parent; text: T.t("Corvane", "鸦帆"); font.pixelSize: 16; font.weight: Font.DemiBold }
            QelAppBarTextAction {
                objectName: "onboardingSkip"
                anchors.right: parent.right; anchors.verticalCenter: parent.verticalCenter
                label: T.t("Skip", "跳过")
                action: function() { root.finish() }
                Accessible.role: Accessible.Button
                Accessible.name: T.t("Skip", "跳过")
            }
        }
        SwipeView {
            id: pager
            objectName: "onboardingPager"
            y: header.height + 16
            width: parent.width
            height: parent.height - y - dots.height - nextButton.height - 48
            clip: true
            Repeater {
                model: root.pages.length
                Item {
                    required property int index
                    readonly property var p: root.pages[index]
                    Column {
                        anchors.centerIn: parent
                        width: parent.width
                        spacing: 20
                        Rectangle {
                            width: parent.width; height: 200; radius: 16
                            color: Theme.qelCard
                            border.width: Theme.qelCardHairline ? 1 : 0
                            border.color: Theme.qel.hairline
                            QelUiIcon { anchors.centerIn: parent; name: p.icon; hasLight: p.light; size: 72; color: Theme.qel.accent; Accessible.ignored: true }
                        }
                        QelText {
                            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 3
                            text: p.title; font.pixelSize: 24; font.weight: Font.Bold
                        }
                        QelText {
                            width: parent.width; horizontalAlignment: Text.AlignHCenter; wrapMode: Text.Wrap; maximumLineCount: 5
                            text: p.body; font.pixelSize: 16; color: Theme.qel.textSecondary; lineHeight: 1.4
                        }
                    }
                }
            }
        }
        Row {
            id: dots
            objectName: "onboardingDots"
            anchors.horizontalCenter: parent.horizontalCenter
            y: pager.y + pager.height + 16
            height: 8
            spacing: 8
            Accessible.name: (pager.currentIndex + 1) + " / " + root.pages.length
            Repeater {
                model: root.pages.length
                Rectangle {
                    required property int index
                    width: 8; height: 8; radius: 4
                    color: index === pager.currentIndex ? Theme.qel.accent : Theme.withAlpha(Theme.qel.textSecondary, 0.35)
                }
            }
        }
        QelPrimaryButton {
            id: nextButton
            objectName: "onboardingNext"
            y: parent.height - height
            expand: true; height: 48
            label: pager.currentIndex < root.pages.length - 1 ? T.t("Next", "下一步") : T.t("Get started", "开始使用")
            action: function() { root.next() }
        }
    }
}
