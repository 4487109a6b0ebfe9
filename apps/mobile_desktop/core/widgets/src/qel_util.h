/*
 * Offers the platform, file type and clipboard helpers to QML as one singleton. The inline lookups
 * each chain two free functions, first classifying the input and then mapping the result to a
 * name, path or label, so QML never handles the enum values.
 */
#pragma once

#include <QtQml/qqmlregistration.h>

#include <QObject>
#include <QString>

#include "qel_platform.h"

namespace corvane::widgets {

// The same helpers for QML.
class QelUtil : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Qel)
    QML_SINGLETON
  public:
    using QObject::QObject;
    // Unrecognised input comes back as "unknown", not as an empty string.
    Q_INVOKABLE QString parsePlatform(const QString& os, const QString& hintName = {}) const {
        return devicePlatformName(parseDevicePlatform(os, hintName));
    }
    Q_INVOKABLE QString platformAsset(const QString& os, bool light,
                                      const QString& hintName = {}) const {
        return devicePlatformAssetPath(parseDevicePlatform(os, hintName), light);
    }
    Q_INVOKABLE QString platformLabel(const QString& os, const QString& hintName = {}) const {
        return devicePlatformLabel(parseDevicePlatform(os, hintName));
    }
    // Unlisted extensions get the sheet icon, so the path is never empty.
    Q_INVOKABLE QString fileGlyphAsset(const QString& fileName) const {
        return qelFileTypeGlyphAsset(qelFileTypeGlyphForName(fileName));
    }
    Q_INVOKABLE QString fileGlyph(const QString& fileName) const;
    // The copy action of the code view.
    Q_INVOKABLE void copyText(const QString& text) const;
    Q_INVOKABLE QString clipboardText() const;
};

}  // namespace corvane::widgets
