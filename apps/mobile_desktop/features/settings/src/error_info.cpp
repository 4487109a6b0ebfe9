/*
 * Turns an error code into a title, two causes and two actions in English or Chinese, and serves
 * the error detail screen that shows them. A lookup walks a fixed table, takes the first entry
 * that lists the code and falls back to a generic entry; the controller then repacks the result as
 * a map for QML. Copying a code and exporting diagnostics both end on the clipboard and report
 * back through the toast signal. The export finishes through callbacks, so its toast can come
 * after the call has returned.
 */
#include "error_info.h"

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>

#include "app_context.h"
#include "core/engine/engine_api.h"
#include "core/log/crvn_log.h"
#include "core/services/diagnostics_package.h"
#include "core/services/usage_telemetry.h"
#include "corvane/l10n/app_localizations.h"
#include "core/common/deliver.h"
#include "screen_support.h"

namespace crvn::ui {
namespace {

// One explanation shared by all the codes it lists. The rows below fill the fields by position, so
// changing the order of the fields means changing every row. The texts are pointers to string
// literals, which live as long as the program, so nothing here owns or frees them.
struct Entry {
    // Keep each code in one entry only: the lookup stops at the first match, so a repeat further
    // down would never be shown.
    QStringList codes;
    // Indexed by language: 0 is English, 1 is Chinese. The literals are read as UTF-8.
    const char* title[2];
    // The first index picks the cause, the second the language: causes[1][0] is the second cause
    // in English. A row with the two swapped would still compile but mix languages on the screen.
    const char* causes[2][2];
    // Same layout as causes. Both slots need a text in both languages, because the lookup reads
    // them without checking for null.
    const char* actions[2][2];
};

// Every code the engine and the UI produce has its entry here.
const QList<Entry>& table() {
    // Built on the first call and kept until the program ends, so the reference returned, and
    // pointers to its entries, stay valid between calls.
    static const QList<Entry> t = {
        {{QStringLiteral("TRANSFER_VERIFY")},
         {"Transfer verification failed", "传输校验失败，文件可能损坏"},
         {{"Chunk hash verification failed", "分片哈希校验未通过"},
          {"The file was modified during transfer", "传输过程中文件被意外修改"}},
         {{"Resend the file", "重新发送该文件"},
          {"Export the diagnostics package to check the network", "导出诊断包查看网络状况"}}},
        {{QStringLiteral("TRANSFER_CONN"), QStringLiteral("E_NET"),
          QStringLiteral("E_TRANSFER_FAILED"), QStringLiteral("E_IDLE_TIMEOUT")},
         {"Connection lost", "连接中断"},
         {{"Unstable network or the peer went offline", "网络不稳定或对端离线"},
          {"System sleep interrupted the background transfer", "系统休眠中断了后台传输"}},
         {{"Check the network and reconnect", "检查网络后重新连接"},
          {"Resume the unfinished chunks", "续传未完成的分片"}}},
        {{QStringLiteral("PAIR_MISMATCH"), QStringLiteral("E_PAIRING_MISMATCH")},
         {"Pairing code mismatch", "配对码不一致"},
         {{"The SAS codes don't match on both sides", "双方核对的 SAS 码不一致"},
          {"Possible man-in-the-middle tampering", "存在中间人篡改风险"}},
         {{"Restart pairing", "重新发起配对"}, {"Confirm via QR scan instead", "改用扫码确认"}}},
        {{QStringLiteral("DISCOVER_LIMITED")},
         {"Auto-discovery unavailable", "无法自动发现设备"},
         {{"Multicast/broadcast is disabled on this network", "当前网络禁用了多播/广播"},
          {"The two devices are on different subnets", "两台设备不在同一子网"}},
         {{"Use QR or short code instead", "改用扫码或短码连接"},
          {"Export the diagnostics package to check the local network", "导出诊断包检查本地网络"}}},
        {{QStringLiteral("PERM_LAN_DENIED")},
         {"Local network not granted", "本地网络未授权"},
         {{"The system denied the Local Network permission", "系统未授予「本地网络」权限"},
          {"The permission was denied during first install", "首次安装时该权限被拒绝"}},
         {{"Open system settings to grant it", "打开系统设置授权"},
          {"Use QR or manual connect instead", "改用扫码或手动连接"}}},
        {{QStringLiteral("E_FIREWALL_BLOCKED")},
         {"Firewall blocked inbound", "防火墙拦截了入站连接"},
         {{"The system firewall blocked listening port 39551", "系统防火墙拦截了监听端口 39551"},
          {"Network access was never allowed in the system prompt",
           "此前从未在系统弹窗中允许联网"}},
         {{"Allow the port in your firewall", "在防火墙中放行该端口"},
          {"Use QR connect instead", "改用扫码连接"}}},
        {{QStringLiteral("E_NET_PUBLIC_PROFILE")},
         {"Public network profile", "当前为公用网络，发现可能失败"},
         {{"Public network profile restricts device discovery", "公用网络限制了设备间发现"},
          {"The system hasn't marked this network as Private", "系统未将当前网络标记为「专用」"}},
         {{"Switch to a private network", "切换为专用网络"},
          {"Use QR connect instead", "改用扫码连接"}}},
        {{QStringLiteral("E_MULTICAST_BLOCKED")},
         {"Multicast blocked", "网络隔离，无法自动发现"},
         {{"The AP or guest network isolates multicast between devices",
           "AP/来宾网络隔离了设备间组播"},
          {"Some routers disable multicast forwarding by default", "部分路由器默认关闭组播转发"}},
         {{"Use QR or short code instead", "改用扫码或短码连接"},
          {"Export the diagnostics package to check multicast status", "导出诊断包查看组播状态"}}},
        {{QStringLiteral("E_DISCOVERY_TIMEOUT")},
         {"Discovery timed out", "发现超时"},
         {{"No discoverable devices nearby, or latency is too high",
           "附近没有可发现的设备，或网络延迟过高"},
          {"Discovery was restricted while running in background",
           "设备发现服务被系统限制在后台运行"}},
         {{"Retry discovery", "重试发现"},
          {"Use QR or manual connect instead", "改用扫码或手动连接"}}},
        {{QStringLiteral("E_REMOTE_UNTRUSTED")},
         {"Mutual trust could not be verified", "双向信任验证未通过"},
         {{"The peer removed trust, or the inbound trust probe did not confirm its identity",
           "对端已取消信任，或本次入站信任探测未确认对方身份"},
          {"The outbound endpoint failed verification (probe unreachable or signature mismatch)",
           "出站端点未通过验证（探测不可达或签名不符）"}},
         {{"Pair again via QR and confirm both sides still trust each other",
           "重新扫码配对并确认双方仍信任彼此"},
          {"Make sure both devices are online on the same network",
           "确认两台设备在同一网络且都在线"}}},
        {{QStringLiteral("E_IDENTITY_STORE")},
         {"Local identity store unavailable", "本地身份存储不可用"},
         {{"The OS credential store (Secret Service keyring) failed or the record is corrupted",
           "系统凭据库（Secret Service 密钥环）调用失败或记录损坏"},
          {"The engine refuses to auto-regenerate to prevent a silent identity rotation that would "
           "break all trust",
           "为防身份轮换导致全部信任失效，引擎拒绝自动重建"}},
         {{"Restart the app and retry", "重启应用重试"},
          {"If it persists, export diagnostics and reset the identity explicitly",
           "仍失败请导出诊断包，按指引显式重置身份"}}},
        {{QStringLiteral("E_APP_STORE")},
         {"Saved settings could not be opened", "无法打开已保存的设置"},
         {{"Another copy of Corvane is using the saved settings", "另一个鸦帆正在使用已保存的设置"},
          {"The disk is busy, full or cannot be written", "磁盘繁忙、已满或无法写入"}},
         {{"Close the other copy of Corvane, then retry", "关闭另一个鸦帆后重试"},
          {"Export the diagnostics package for troubleshooting", "导出诊断包以定位问题"}}},
        {{QStringLiteral("ENGINE_BOOT")},
         {"Engine failed to start", "引擎启动失败"},
         {{"Local identity file corrupted or missing", "本地身份文件损坏或丢失"},
          {"Security engine dependencies failed to load", "安全引擎依赖项未能加载"}},
         {{"Export the diagnostics package for troubleshooting", "导出诊断包以定位问题"},
          {"Return home and retry boot", "返回首页重试启动"}}},
        {{QStringLiteral("E_UNTRUSTED"), QStringLiteral("E_PEER_REQUIRED"),
          QStringLiteral("E_SEND_FAILED")},
         {"This device is not trusted", "对方不是已信任设备"},
         {{"The device was never paired, or its trust was removed",
           "尚未与该设备配对，或信任已被移除"},
          {"No trusted target device was chosen", "未选择已信任的目标设备"}},
         {{"Pair with the device, then send again", "与该设备配对后再发送"},
          {"Pick a trusted device as the target", "选择一台已信任设备作为目标"}}},
        {{QStringLiteral("E_PARTIAL_BATCH"), QStringLiteral("E_DISK_FULL")},
         {"Some files were not transferred", "部分文件未能传输"},
         {{"The receiving disk is full or a file could not be written",
           "接收端磁盘已满或文件无法写入"},
          {"A file was removed or changed before it was sent", "文件在发送前被删除或修改"}},
         {{"Free some disk space on the receiving device", "清理接收设备的磁盘空间"},
          {"Resend the missing files", "重新发送缺失的文件"}}},
        {{QStringLiteral("E_PAIRING_LOCKED")},
         {"Pairing temporarily locked", "配对已暂时锁定"},
         {{"Too many wrong pairing codes were tried", "输错配对码次数过多"},
          {"Another pairing is still in progress", "另一个配对仍在进行中"}},
         {{"Wait a minute, then pair again", "稍等一分钟后重新配对"},
          {"Confirm via QR scan instead", "改用扫码确认"}}},
        {{QStringLiteral("E_PAIRING_CANCELLED")},
         {"Pairing cancelled by the other device", "对方已取消配对"},
         {{"The other device closed its pairing before the code was confirmed",
           "对方在确认配对码之前关闭了配对"},
          {"The other device turned the request away", "对方拒绝了配对请求"}},
         {{"Nothing was stored: start pairing again", "未保存任何信息：请重新发起配对"},
          {"Ask the other device to keep its pairing open", "请对方保持配对界面打开"}}},
        {{QStringLiteral("E_ROOM_EXPIRED"), QStringLiteral("E_QR_EXPIRED")},
         {"Pairing code expired", "配对码已过期"},
         {{"The QR code or pairing room is too old", "二维码或配对房间已超时"},
          {"The other device closed its pairing screen", "对方已关闭配对界面"}},
         {{"Show a new QR code on the other device", "在对方设备上重新生成二维码"},
          {"Start pairing again", "重新发起配对"}}},
        {{QStringLiteral("E_QR_PREFIX"), QStringLiteral("E_QR_FORMAT"),
          QStringLiteral("E_QR_DECODE"), QStringLiteral("E_QR_JSON"), QStringLiteral("E_QR_ID"),
          QStringLiteral("E_QR_HOST"), QStringLiteral("E_QR_KEYLEN"), QStringLiteral("E_QR_PK"),
          QStringLiteral("E_QR_SIG"), QStringLiteral("E_QR_BADSIG"),
          QStringLiteral("E_QR_UNSIGNED"), QStringLiteral("E_QR_FUTURE"),
          QStringLiteral("E_QR_SELF")},
         {"QR payload not accepted", "二维码内容无效"},
         {{"The text is not a complete Corvane pairing payload", "内容不是完整的鸦帆配对信息"},
          {"The payload was altered, is from this device, or its signature does not match",
           "内容被改动、来自本机或签名不符"}},
         {{"Copy the whole payload again from the other device", "从对方设备重新完整复制配对内容"},
          {"Pair by code or connect manually instead", "改用配对码或手动连接"}}},
        {{QStringLiteral("E_RELAY"), QStringLiteral("E_STUN_ENDPOINT")},
         {"Relay unavailable", "中继不可用"},
         {{"The relay or STUN server could not be reached", "无法连接中继或 STUN 服务器"},
          {"The configured server address is not valid", "配置的服务器地址无效"}},
         {{"Check the network, then retry", "检查网络后重试"},
          {"Transfer on the same local network instead", "改在同一局域网内传输"}}},
        {{QStringLiteral("E_VAULT_FORMAT"), QStringLiteral("E_VAULT_BADSIG"),
          QStringLiteral("E_VAULT_WEAK_PASSPHRASE"), QStringLiteral("E_VAULT_ENCRYPT")},
         {"Trust vault not accepted", "信任库无法导入"},
         {{"The text is not a complete CRVNV1 vault", "内容不是完整的 CRVNV1 信任库"},
          {"The passphrase is wrong or too short, or the vault was altered",
           "口令错误或过短，或信任库被改动"}},
         {{"Export the vault again and copy all of it", "重新导出并完整复制信任库"},
          {"Use the passphrase chosen at export", "使用导出时设定的口令"}}},
        {{QStringLiteral("E_TRUST_STORE"), QStringLiteral("E_VERSION"),
          QStringLiteral("E_INTERNAL")},
         {"Engine error", "引擎内部错误"},
         {{"The engine's trust or state file could not be read or written",
           "引擎的信任或状态文件无法读写"},
          {"The other device runs an incompatible version", "对方设备版本不兼容"}},
         {{"Restart the app and retry", "重启应用重试"},
          {"Export the diagnostics package for troubleshooting", "导出诊断包以定位问题"}}},
    };
    return t;
}

// Lists no codes and stands outside the table, so it can't be matched by a lookup and is reached
// only as the fallback. It fills both causes and both actions like the other entries, so the
// caller needs no special case for an unknown code.
const Entry kGeneric{
    {},
    {"Something went wrong", "出现了问题"},
    {{"The operation failed for a reason this screen does not know", "操作因未知原因失败"},
     {"The network or the other device may have changed state", "网络或对方设备的状态可能已变化"}},
    {{"Retry the operation", "重试该操作"},
     {"Export the diagnostics package for troubleshooting", "导出诊断包以定位问题"}}};

}  // namespace

// Scans the table from the top. For example, E_IDLE_TIMEOUT with zh false stops at the second
// entry and gives "Connection lost", with "Check the network and reconnect" as its first action;
// with zh true the same entry gives its Chinese texts. The code e_net, in lower case, matches
// nothing and gives "Something went wrong".
ErrorInfo errorInfoFor(const QString& code, bool zh) {
    // Starting from the generic entry means found is never null, so the code after the loop can
    // read it without a check.
    const Entry* found = &kGeneric;
    // Must stay a reference: found keeps the address of e after the loop, and the address of a
    // loop copy would be left dangling.
    for (const Entry& e : table()) {
        // Compares whole codes, not prefixes. E_NET finds the connection entry, while
        // E_NET_PUBLIC_PROFILE goes past it to an entry of its own.
        if (e.codes.contains(code)) {
            found = &e;
            break;
        }
    }
    // The column for the language, used as the last index into each text array of the entry.
    const int l = zh ? 1 : 0;
    // Filled by position in the order title, causes, actions. Causes and actions have the same
    // type, so swapping them would compile and show advice as causes. fromUtf8 makes new strings,
    // so the result does not point into the table.
    return {QString::fromUtf8(found->title[l]),
            {QString::fromUtf8(found->causes[0][l]), QString::fromUtf8(found->causes[1][l])},
            {QString::fromUtf8(found->actions[0][l]), QString::fromUtf8(found->actions[1][l])}};
}

// Wraps errorInfoFor for QML, which reads the map's entries as properties. The language comes from
// the caller here, whereas the toasts of this class get their text through T.
QVariantMap ErrorDetailController::infoFor(const QString& code, bool zh) const {
    const ErrorInfo i = errorInfoFor(code, zh);
    // QML looks these keys up by name at run time. Renaming one here without changing the screen
    // would give undefined there, with no error from the C++ build.
    return {{QStringLiteral("title"), i.title},
            {QStringLiteral("causes"), i.causes},
            {QStringLiteral("actions"), i.actions}};
}

// Takes the code as it stands and does not look it up, so a code that only has the generic entry
// can be copied as well.
void ErrorDetailController::copyCode(const QString& code) {
    QGuiApplication::clipboard()->setText(code);
    // The second argument names the haptic that goes with the message: "selection" for success
    // here, "error" where an export fails.
    Q_EMIT toast(T("Error code copied: ", "已复制错误代码：") + code, QStringLiteral("selection"));
}

// Checks for an engine, then starts the export and leaves the outcome to two callbacks, each of
// which raises one toast. The data folder is derived from the log folder by taking its parent: a
// log folder of /data/logs would give /data. Moving the logs to another depth would therefore also
// change the folder handed to the export.
void ErrorDetailController::exportDiagnostics() {
    AppContext* c = contextFor(this, context_);
    // Either pointer can be null, and the engine is dereferenced below, so this has to come before
    // the export starts. The user still gets a toast rather than a button that does nothing.
    if (!c || !c->engine()) {
        Q_EMIT toast(T("Failed to export diagnostics", "导出诊断包失败"), QStringLiteral("error"));
        return;
    }
    // The one package builder: it hides pairing codes and the relay credential.
    const QString dataDir = QFileInfo(CrvnLog::logDir()).path();
    // True only when the active language is exactly "zh"; any other value passes false to the
    // export.
    const bool chinese = corvane::l10n::activeLanguage() == QLatin1String("zh");
    // The first callback receives the message the export produced, the second gets no value and
    // reports failure. Both use this controller through the captured this, which is also passed to
    // deliver as its first argument.
    deliver(
        this, exportDiagnosticsToClipboard(*c->engine(), Telemetry::instance(), dataDir, chinese),
        [this](const QString& message) {
            // The export hands back only a text, so a failure is recognised by comparing that text
            // with the failure message. The wording here must stay the same as the one the export
            // returns, in both languages; otherwise a failed export would be announced with the
            // success haptic.
            const bool failed = message == T("Failed to export diagnostics", "导出诊断包失败");
            // The message is shown unchanged in both cases; only the haptic depends on the
            // comparison.
            Q_EMIT toast(message, failed ? QStringLiteral("error") : QStringLiteral("selection"));
        },
        [this] {
            // No message arrives on this path, so the toast supplies the failure text itself.
            Q_EMIT toast(T("Failed to export diagnostics", "导出诊断包失败"),
                         QStringLiteral("error"));
        });
}

}  // namespace crvn::ui
