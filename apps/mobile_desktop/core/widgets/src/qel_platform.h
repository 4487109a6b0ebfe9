#pragma once

#include <QString>

namespace corvane::widgets {

enum class DevicePlatform {
    // linux_ carries a trailing underscore: "linux" is a predefined macro of the
    // GNU dialects and of moc.
    apple,
    android,
    windows,
    macos,
    linux_,
    harmonyos,
    xiaomi,
    samsung,
    oppo,
    vivo,
    honor,
    oneplus,
    google,
    sony,
    motorola,
    ubuntu,
    fedora,
    debian,
    unknown
};

DevicePlatform parseDevicePlatform(const QString& os, const QString& hintName);
QString devicePlatformName(DevicePlatform p);
// The asset of the platform; light mode uses the "-light" variant.
QString devicePlatformAssetPath(DevicePlatform p, bool light);
// One label for both languages.
QString devicePlatformLabel(DevicePlatform p);

enum class QelFileTypeGlyph { image, video, sheet, audio };
QelFileTypeGlyph qelFileTypeGlyphForName(const QString& name);
QString qelFileTypeGlyphAsset(QelFileTypeGlyph g);

}  // namespace corvane::widgets
