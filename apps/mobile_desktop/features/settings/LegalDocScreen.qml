import QtQuick
import Corvane.Design

// One of the three fixed legal documents.
Rectangle {
    id: root
    objectName: "legalDocScreen"
    property string kind: "license"
    readonly property var doc: ({
        license: {
            title: T.t("Open-source license", "开源许可"),
            body: T.t("Corvane is released as open source so you can audit and rebuild it. The protocol and engine follow the repository LICENSE and each dependency’s own license. Using the app means you may obtain the source for verification. Full third-party notices live in the source tree.",
                      "鸦帆（Corvane）客户端以开源方式发布，便于审计与二次构建。协议与引擎实现遵循仓库内 LICENSE 及各依赖库自身许可证；使用本应用即表示你理解可自行获取源码进行核验。第三方库的完整清单与许可证文本见项目源码树。")
        },
        privacy: {
            title: T.t("Privacy policy", "隐私政策"),
            body: T.t("Corvane is local-first by default: no accounts, no contact uploads, and no personally identifying analytics. Discovery and transfers run as LAN peer-to-peer; end-to-end keys are negotiated only between paired devices. Relay and Connected are off by default and only carry ciphertext if you enable them. Diagnostic exports are triggered locally and stay on-device.",
                      "鸦帆默认本地优先：无需账号、不上传通讯录、不收集可识别个人身份的分析数据。设备发现与文件传输在局域网直连完成；端到端加密密钥仅在配对设备间协商。中继与 Connected 能力默认关闭，仅在你主动开启时才会经可选路径转发密文。诊断导出由你本地触发，内容留在本机。")
        },
        terms: {
            title: T.t("Terms of service", "服务条款"),
            body: T.t("The app is provided as-is for secure file transfer on networks you control. You must follow applicable law and must not use it for unauthorized access or transfers. You confirm pairing and trust; untrusted peers cannot send FileOffer. Terms may update with releases; material changes will be noted on About or in release notes.",
                      "本应用按「现状」提供，用于个人与团队在受控网络内安全传文件。你须遵守所在地法律，不得用于未经授权的访问或传输。配对与信任关系由你确认；未信任设备禁止发起文件要约。服务条款随产品版本更新，重大变更将在关于页或发行说明中提示。")
        }
    })[kind] || ({ title: "", body: "" })
    color: Theme.qel.bg
    QelAppBar { id: bar; objectName: "legalBar"; title: root.doc.title; centerTitle: true }
    Flickable {
        y: bar.height
        width: parent.width; height: parent.height - bar.height
        contentHeight: card.height + 32
        clip: true
        Rectangle {
            id: card
            x: 16; y: 16
            width: parent.width - 32; height: bodyText.height + 32; radius: 12
            color: Theme.qelCard; border.width: Theme.light ? 1 : 0; border.color: Theme.qel.hairline
            QelText { id: bodyText; objectName: "legalBody"; x: 16; y: 16; width: parent.width - 32; text: root.doc.body; wrapMode: Text.Wrap; maximumLineCount: 100; lineHeight: 1.4 }
        }
    }
}
