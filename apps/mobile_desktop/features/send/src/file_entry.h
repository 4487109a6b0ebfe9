#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/engine/engine_records.h"
#include "core/trust/trusted_device_store.h"

namespace crvn::ui {

// Views pick glyph and label by this order.
enum class FileKind { image, video, sheet, audio };

// One file the select screen can list and select; the path keys the selection.
struct FileEntry {
    QString path;
    QString name;
    // The name the file is sent under; empty means `name`.
    QString relPath;
    QString ext;
    qint64 bytes = 0;
    FileKind kind = FileKind::sheet;

    QString sendName() const { return relPath.isEmpty() ? name : relPath; }
};

FileKind kindFor(const QString& name);
QString kindLabel(FileKind kind);
// The glyph name the design module draws for a kind.
QString kindGlyph(FileKind kind);
// Upper-case text after the last "." of a name, empty when it has none.
QString extLabel(const QString& name);
// Sizes of the select screen: KB without decimals, MB with one, GB with two.
QString formatSelectSize(qint64 bytes);
// "Today 09:05" for today, else the month and day; "1/1" when unreadable.
QString fileTimeLabel(const std::optional<QDateTime>& modified, const QDateTime& now, bool zh);

// With a peer: whether that peer is trusted. Without one: whether any
// discovered device is. Trust goes by device id only: a four-character
// fingerprint suffix is too short to stand for a device.
bool canSendToPeer(const std::optional<QString>& peerId, const QList<DeviceInfo>& devices,
                   const QList<TrustedDeviceRecord>& rows);

// The text a failed send shows, chosen from the engine's error.
QString sendFailureText(const QString& error);

}  // namespace crvn::ui
