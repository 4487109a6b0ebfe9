/*
 * Turns free-form system strings and file names into fixed keys, labels and icon paths by looking
 * them up in constant tables. A platform string is normalised and matched to an enum value, and
 * that value then selects the row holding its name and label; the icon path is built from the
 * name. A file name is reduced to its extension, which picks a glyph and from there an asset path
 * or a short key for QML. Only the two clipboard helpers touch the running application; the rest
 * depends on its arguments alone.
 */
#include "qel_util.h"

#include <QClipboard>
#include <QGuiApplication>
#include <array>
#include <utility>

namespace corvane::widgets {

namespace {

struct PlatformInfo {
    DevicePlatform platform;
    const char* name;
    const char* label;
};

// The row for unknown must stay last, because info() returns the last row when nothing matches.
// The size must equal the number of rows: a missing row would be zero-filled and leave null text
// pointers.
constexpr std::array<PlatformInfo, 19> kPlatforms{{
    {DevicePlatform::apple, "apple", "Apple 设备"},
    {DevicePlatform::android, "android", "Android 设备"},
    {DevicePlatform::windows, "windows", "Windows 电脑"},
    {DevicePlatform::macos, "macos", "Mac 电脑"},
    {DevicePlatform::linux_, "linux", "Linux 设备"},
    {DevicePlatform::harmonyos, "harmonyos", "鸿蒙设备"},
    {DevicePlatform::xiaomi, "xiaomi", "小米设备"},
    {DevicePlatform::samsung, "samsung", "三星设备"},
    {DevicePlatform::oppo, "oppo", "OPPO 设备"},
    {DevicePlatform::vivo, "vivo", "vivo 设备"},
    {DevicePlatform::honor, "honor", "荣耀设备"},
    {DevicePlatform::oneplus, "oneplus", "一加设备"},
    {DevicePlatform::google, "google", "Google Pixel"},
    {DevicePlatform::sony, "sony", "索尼设备"},
    {DevicePlatform::motorola, "motorola", "摩托罗拉设备"},
    {DevicePlatform::ubuntu, "ubuntu", "Ubuntu 设备"},
    {DevicePlatform::fedora, "fedora", "Fedora 设备"},
    {DevicePlatform::debian, "debian", "Debian 设备"},
    {DevicePlatform::unknown, "unknown", "未识别设备"},
}};

// Keywords are compared with the normalised string as a whole, so each one must be lower case
// without blanks, underscores or hyphens; "one-ui" in this table would never match. Unknown has no
// row since it is what remains when no row fits.
const std::array<std::pair<DevicePlatform, QStringList>, 18>& keywords() {
    static const std::array<std::pair<DevicePlatform, QStringList>, 18> table{{
        {DevicePlatform::apple, {u"apple"_qs, u"ios"_qs, u"iphone"_qs, u"ipad"_qs, u"ipados"_qs}},
        {DevicePlatform::android, {u"android"_qs}},
        {DevicePlatform::windows, {u"windows"_qs, u"win32"_qs, u"win"_qs}},
        {DevicePlatform::macos, {u"macos"_qs, u"osx"_qs, u"mac"_qs}},
        {DevicePlatform::linux_, {u"linux"_qs}},
        {DevicePlatform::harmonyos, {u"harmonyos"_qs, u"harmony"_qs, u"hos"_qs, u"huawei"_qs}},
        {DevicePlatform::xiaomi, {u"xiaomi"_qs, u"miui"_qs, u"hyperos"_qs}},
        {DevicePlatform::samsung, {u"samsung"_qs, u"oneui"_qs}},
        {DevicePlatform::oppo, {u"oppo"_qs, u"coloros"_qs}},
        {DevicePlatform::vivo, {u"vivo"_qs, u"originos"_qs}},
        {DevicePlatform::honor, {u"honor"_qs, u"magicos"_qs}},
        {DevicePlatform::oneplus, {u"oneplus"_qs, u"oxygenos"_qs}},
        {DevicePlatform::google, {u"google"_qs, u"pixel"_qs}},
        {DevicePlatform::sony, {u"sony"_qs, u"xperia"_qs}},
        {DevicePlatform::motorola, {u"motorola"_qs, u"moto"_qs}},
        {DevicePlatform::ubuntu, {u"ubuntu"_qs}},
        {DevicePlatform::fedora, {u"fedora"_qs}},
        {DevicePlatform::debian, {u"debian"_qs}},
    }};
    return table;
}

const PlatformInfo& info(DevicePlatform p) {
    for (const auto& i : kPlatforms) {
        if (i.platform == p)
            return i;
    }
    return kPlatforms.back();
}

}  // namespace

// The platform string decides first, and the hint counts only when that string carries nothing
// usable. "  mac_os " becomes "macos" and is found, while a filled but unlisted string gives
// unknown even if the hint mentions Windows.
DevicePlatform parseDevicePlatform(const QString& os, const QString& hintName) {
    QString norm;
    for (const QChar ch : os.trimmed().toLower()) {
        if (!ch.isSpace() && ch != QLatin1Char('_') && ch != QLatin1Char('-'))
            norm += ch;
    }
    if (norm.isEmpty() || norm == QLatin1String("unknown") || norm == QLatin1String("r")) {
        // The hint is lowercased but keeps its hyphens, which the "desktop-" test relies on. Hints
        // can only lead to Windows; any other hint falls through to the table, where these strings
        // match no keyword.
        const QString hint = hintName.toLower();
        if (hint.contains(QLatin1String("desktop-")) || hint.startsWith(QLatin1String("win")) ||
            hint.contains(QLatin1String("windows"))) {
            return DevicePlatform::windows;
        }
    }
    // contains() on a string list tests whole entries, not parts: "win" is found, but "android 14"
    // has become "android14" and is not.
    for (const auto& [platform, words] : keywords()) {
        if (words.contains(norm))
            return platform;
    }
    return DevicePlatform::unknown;
}

QString devicePlatformName(DevicePlatform p) {
    return QString::fromLatin1(info(p).name);
}

QString devicePlatformAssetPath(DevicePlatform p, bool light) {
    // These three have no artwork of their own.
    if (p == DevicePlatform::harmonyos || p == DevicePlatform::samsung ||
        p == DevicePlatform::honor) {
        // Only the local copy changes, so the name and label of these platforms stay their own
        // while the icon is the unknown one.
        p = DevicePlatform::unknown;
    }
    return QStringLiteral("assets/icons/platform/") + devicePlatformName(p) +
           (light ? QStringLiteral("-light.svg") : QStringLiteral(".svg"));
}

QString devicePlatformLabel(DevicePlatform p) {
    // Labels hold Chinese text in UTF-8; reading them as Latin-1, as is done for the plain ASCII
    // names, would garble them.
    return QString::fromUtf8(info(p).label);
}

// Only the text after the last dot counts, in lower case: "a.tar.mp4" gives "mp4" and a video
// glyph. No dot, or a dot at the end, leaves an empty extension, which is in no list and ends as a
// sheet.
QelFileTypeGlyph qelFileTypeGlyphForName(const QString& name) {
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString ext = dot < 0 ? QString() : name.mid(dot + 1).toLower();
    static const QStringList images{u"png"_qs,  u"jpg"_qs,  u"jpeg"_qs, u"gif"_qs,
                                    u"webp"_qs, u"heic"_qs, u"heif"_qs, u"bmp"_qs};
    static const QStringList videos{u"mp4"_qs, u"mov"_qs, u"mkv"_qs, u"webm"_qs,
                                    u"m4v"_qs, u"avi"_qs, u"3gp"_qs};
    static const QStringList audios{u"mp3"_qs,  u"wav"_qs, u"aac"_qs, u"m4a"_qs,
                                    u"flac"_qs, u"ogg"_qs, u"opus"_qs};
    if (images.contains(ext))
        return QelFileTypeGlyph::image;
    if (videos.contains(ext))
        return QelFileTypeGlyph::video;
    if (audios.contains(ext))
        return QelFileTypeGlyph::audio;
    return QelFileTypeGlyph::sheet;
}

QString qelFileTypeGlyphAsset(QelFileTypeGlyph g) {
    // There is no default branch, so a compiler can warn when a new glyph is added and not
    // handled. Sheet leaves the switch and shares the final return with any value outside the
    // enum.
    switch (g) {
        case QelFileTypeGlyph::image:
            return QStringLiteral("assets/icons/filetype/image-photo.svg");
        case QelFileTypeGlyph::video:
            return QStringLiteral("assets/icons/filetype/video.svg");
        case QelFileTypeGlyph::audio:
            return QStringLiteral("assets/icons/filetype/audio.svg");
        case QelFileTypeGlyph::sheet:
            break;
    }
    return QStringLiteral("assets/icons/filetype/doc-sheet.svg");
}

QString QelUtil::fileGlyph(const QString& fileName) const {
    switch (qelFileTypeGlyphForName(fileName)) {
        case QelFileTypeGlyph::image:
            return QStringLiteral("image");
        case QelFileTypeGlyph::video:
            return QStringLiteral("video");
        case QelFileTypeGlyph::audio:
            return QStringLiteral("audio");
        case QelFileTypeGlyph::sheet:
            break;
    }
    return QStringLiteral("sheet");
}

void QelUtil::copyText(const QString& text) const {
    // The cast yields null when there is no application object or only a console one; the
    // clipboard needs a GUI application, so the call then does nothing.
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        app->clipboard()->setText(text);
}

QString QelUtil::clipboardText() const {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return app->clipboard()->text();
    // Without a GUI application the result looks the same as an empty clipboard.
    return {};
}

}  // namespace corvane::widgets
