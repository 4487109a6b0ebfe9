/*
 * Derives what the select screen shows for a file from its name, size and time, decides whether a
 * send is allowed, and turns engine errors into readable text. The functions keep no changing
 * state and read nothing from disk: callers pass the names, the clock and the device lists in.
 * kindFor sorts a name into a kind, and kindLabel and kindGlyph then turn that kind into words and
 * an icon name.
 */
#include "file_entry.h"

#include <algorithm>

#include "corvane/l10n/app_localizations.h"

namespace crvn::ui {

// The part after the last dot decides, in any letter case: "a.b.PNG" gives "png", an image. A name
// without a dot is compared whole, so a file called "mp3" counts as audio, though extLabel gives
// it no label. Whatever matches no list ends up as sheet.
FileKind kindFor(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = (dot < 0 ? name : name.mid(dot + 1)).toLower();
    static const QStringList kImage{QStringLiteral("png"),  QStringLiteral("jpg"),
                                    QStringLiteral("jpeg"), QStringLiteral("gif"),
                                    QStringLiteral("webp"), QStringLiteral("heic")};
    static const QStringList kVideo{QStringLiteral("mp4"), QStringLiteral("mov"),
                                    QStringLiteral("mkv"), QStringLiteral("webm")};
    static const QStringList kAudio{QStringLiteral("mp3"), QStringLiteral("wav"),
                                    QStringLiteral("aac"), QStringLiteral("m4a"),
                                    QStringLiteral("flac")};
    if (kImage.contains(ext))
        return FileKind::image;
    if (kVideo.contains(ext))
        return FileKind::video;
    if (kAudio.contains(ext))
        return FileKind::audio;
    return FileKind::sheet;
}

QString kindLabel(FileKind kind) {
    switch (kind) {
        case FileKind::image:
            return T("Image", "图片");
        case FileKind::video:
            return T("Video", "视频");
        case FileKind::audio:
            return T("Audio", "音频");
        case FileKind::sheet:
            break;
    }
    // sheet leaves the switch by break, so this line also covers a value outside the enum.
    return T("Spreadsheet", "表格");
}

QString kindGlyph(FileKind kind) {
    switch (kind) {
        case FileKind::image:
            return QStringLiteral("image");
        case FileKind::video:
            return QStringLiteral("video");
        case FileKind::audio:
            return QStringLiteral("audio");
        case FileKind::sheet:
            break;
    }
    return QStringLiteral("sheet");
}

QString extLabel(const QString& name) {
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1).toUpper();
}

// Units are powers of 1024, tested from the largest down: 1,572,864 bytes read "1.5 MB" and 300
// bytes "1 KB", while zero stays "0 KB".
QString formatSelectSize(qint64 bytes) {
    constexpr qint64 kGiB = 1'073'741'824, kMiB = 1'048'576;
    if (bytes >= kGiB)
        return QString::number(double(bytes) / double(kGiB), 'f', 2) + QStringLiteral(" GB");
    if (bytes >= kMiB)
        return QString::number(double(bytes) / double(kMiB), 'f', 1) + QStringLiteral(" MB");
    // A file with any byte in it is never shown as empty.
    if (bytes > 0 && bytes < 512)
        return QStringLiteral("1 KB");
    return QString::number(double(bytes) / 1024.0, 'f', 0) + QStringLiteral(" KB");
}

QString fileTimeLabel(const std::optional<QDateTime>& modified, const QDateTime& now, bool zh) {
    // A time at or before the start of 1970 is treated like no time at all.
    if (!modified || !modified->isValid() || modified->toMSecsSinceEpoch() <= 0)
        return zh ? QStringLiteral("1 月 1 日") : QStringLiteral("1/1");
    // A file from another day shows its date: "Today" on an old file misleads.
    const QDateTime local = modified->toLocalTime();
    // Both sides are turned to local time before the dates are compared, since the same moment can
    // fall on different days in two zones.
    if (local.date() == now.toLocalTime().date())
        return (zh ? QStringLiteral("今天 ") : QStringLiteral("Today ")) +
               local.time().toString(QStringLiteral("HH:mm"));
    const QDate d = local.date();
    return zh ? QStringLiteral("%1 月 %2 日").arg(d.month()).arg(d.day())
              : QStringLiteral("%1/%2").arg(d.month()).arg(d.day());
}

bool canSendToPeer(const std::optional<QString>& peerId, const QList<DeviceInfo>& devices,
                   const QList<TrustedDeviceRecord>& rows) {
    // An empty id counts as no peer. With a peer named, `devices` is not consulted, so being
    // discovered is not required here.
    if (peerId && !peerId->isEmpty()) {
        return std::any_of(rows.begin(), rows.end(),
                           [&](const TrustedDeviceRecord& r) { return r.id == *peerId; });
    }
    return std::any_of(devices.begin(), devices.end(),
                       [&](const DeviceInfo& d) { return deviceIsTrusted(d, rows); });
}

QString sendFailureText(const QString& error) {
    if (error.contains(QLatin1String("address missing")))
        return T("Selected device can't receive right now: offline or trust check pending",
                 "所选设备暂不可发送：设备离线或信任校验未完成");
    // This test must come before the next one: "E_REMOTE_UNTRUSTED" ends in "E_UNTRUSTED", so the
    // shorter search would match it too and show the wrong advice.
    if (error.contains(QLatin1String("E_REMOTE_UNTRUSTED")))
        return T("The other device no longer trusts this one: pair again",
                 "对方设备已不再信任本机：请重新配对");
    if (error.contains(QLatin1String("E_UNTRUSTED")))
        return T("Cannot send: pair and trust a peer first", "无法发送：请先与对端完成配对受信");
    if (error.contains(QLatin1String("missing file"))) {
        // The engine names what stands at the path when it is not a file.
        if (error.endsWith(QLatin1String(" (a folder)")))
            return T("A selected item is a folder, not a file: remove it and try again",
                     "所选项目是文件夹而不是文件：请移除后重试");
        for (const char* kind : {" (a named pipe)", " (a socket)", " (a device)"}) {
            if (error.endsWith(QLatin1String(kind)))
                return T("A selected item is not a file: remove it and try again",
                         "所选项目不是文件：请移除后重试");
        }
        return T("A selected file no longer exists: remove it and try again",
                 "所选文件已不存在：请移除后重试");
    }
    if (error.contains(QLatin1String("no paths")))
        return T("Select at least one file", "请先勾选要发送的文件");
    if (error.contains(QLatin1String("hub")))
        return T("The transfer service isn't running: try again", "传输服务未运行：请重试");
    return T("Couldn't start the send: ", "无法开始发送：") + error;
}

}  // namespace crvn::ui
