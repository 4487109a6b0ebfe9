pragma Singleton
import QtQuick
import Corvane.Design

// The per-permission texts of the centre and its sheets.
QtObject {
    function name(key) {
        switch (key) {
        case "files": return T.t("Files and folders", "文件与文件夹")
        case "photos": return T.t("Photos and videos", "照片与视频")
        case "notify": return T.t("Notifications", "通知")
        case "camera": return T.t("Camera", "相机")
        case "nearby": return T.t("Nearby devices Android", "附近的设备 Android")
        case "lan": return T.t("Local network", "本地网络")
        }
        return key
    }
    function body(key) {
        switch (key) {
        case "files": return T.t("Reads only files you pick after tapping Send. No background disk scan, no uploads.", "只在你点「发送」后读取所选文件，不会在后台扫描整张存储卡，也不会上传。")
        case "photos": return T.t("Reads only photos and videos you select. Nothing else is accessed or uploaded.", "只读取你勾选的照片与视频，不会访问未选中的内容，也不会上传。")
        case "notify": return T.t("Shows transfer progress. Without notifications, background transfers may be stopped by the OS.", "用于传输进行中的进度提示。无通知权限时，后台传输可能被系统中断。")
        case "camera": return T.t("Used only to scan pairing QR codes. No saving, no uploads, no face recognition.", "仅用于扫描配对二维码，不保存、不上传画面，也不做人脸识别。")
        case "nearby": return T.t("Used for nearby-device discovery. Not related to Location and creates no location history.", "用于附近设备发现，与系统「位置」无关，不产生位置记录，也不会上传。")
        }
        return T.t("Corvane discovers and connects to your other device on the same Wi-Fi. Used only for discovery — not internet, no uploads.", "Corvane 在同一个 Wi-Fi 下直接发现并连接你的另一台设备。这个权限只用于设备发现，不用于上网，也不会上传任何数据。")
    }
    function allowHint(key) {
        switch (key) {
        case "files": return T.t("If allowed: send any files and folders", "授权后：可选择任意文件与文件夹发送")
        case "photos": return T.t("If allowed: pick media from your library", "授权后：可从相册挑选要发送的内容")
        case "notify": return T.t("If allowed: transfers can continue in the background", "授权后：后台传输可继续并看到进度")
        case "camera": return T.t("If allowed: pair quickly by scanning a code", "授权后：可扫码快速配对")
        case "nearby": return T.t("If allowed: discover nearby devices", "授权后：可发现附近可用设备")
        }
        return T.t("If allowed: auto-discover devices on the same network", "授权后：自动发现同一网络下的设备")
    }
    function denyHint(key) {
        switch (key) {
        case "files": return T.t("If denied: still send photos/videos from the album", "不授权：仍可用相册发送照片 / 视频")
        case "photos": return T.t("If denied: still use the system photo picker (Android)", "不授权：仍可走系统照片选择器（Android）")
        case "notify": return T.t("If denied: keep the app in the foreground to finish", "不授权：请保持 App 在前台完成传输")
        case "nearby": return T.t("If denied: still connect via QR", "不授权：仍可用扫码连接")
        }
        return T.t("If denied: paste the QR payload or enter the device address manually", "不授权：仍可粘贴二维码内容或手动输入设备地址连接")
    }
}
