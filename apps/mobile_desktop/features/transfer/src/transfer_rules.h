#pragma once

#include <QList>
#include <QString>
#include <functional>
#include <optional>

#include "core/engine/engine_records.h"

// What the transfer screens derive from one transfer snapshot. Pure
// functions: the screens run them again at every rebuild.
namespace crvn::ui::transfer {

// 1 KB = 1024 bytes; the units read the same in both languages.
QString formatSpeedBytes(qint64 bytes);
// The progress screen's rate: B/s, KB/s, MB/s; "—" below 1.
QString formatProgressSpeed(qint64 bytesPerSecond);
// The progress screen's time left as m:ss, "—" when it cannot be told.
QString formatProgressEta(const TransferSnapshot& s);
// The transfer centre's rate: the byte size and "/s"; "—" for none.
QString formatCentreSpeed(qint64 bytesPerSecond);
// The transfer centre's time left in whole minutes and seconds.
struct MinSec {
    qint64 minutes = 0;
    int seconds = 0;
};
std::optional<MinSec> centreEta(const std::optional<TransferSnapshot>& s);
// The queue screen's rate and time left ("12 KB/s", "2m", "40s").
QString formatQueueSpeed(qint64 bytesPerSecond);
QString formatQueueEta(const TransferSnapshot& s);
// The last two parts of a path, "/"-joined.
QString displayName(const QString& path);
// The text after the last "/" and then after the last "\".
QString lastSegment(const QString& name);
// Whole rounded percent, halves away from zero.
int roundPercent(double progress);

enum class RowKind { active, done, waiting, failed, paused, canceled };
QString toString(RowKind kind);

struct QueueRow {
    QString name;
    RowKind kind = RowKind::waiting;
    double progress = 0.0;
    QString path;      // done rows that have one; only they can be previewed
    int position = 0;  // waiting rows of the queue screen: 1-based place in the list
};

// Whether the index-th reached file of a failed batch, at `path`, arrived
// whole. A reached file is not yet a delivered one: the file in flight when
// the batch failed was reached but never landed.
using LandedCheck = std::function<bool(int index, const QString& path)>;

// The transfer centre's rows. A failed batch's reached files are done only
// where `landed` says they arrived (none without a check); a canceled batch
// keeps what it delivered and says canceled for the rest.
// recordedNames: the names history keeps for the batch, for an ended batch
// whose snapshot names no file (an offer declined before any file moved).
QList<QueueRow> centreRows(const std::optional<TransferSnapshot>& s, const LandedCheck& landed = {},
                           const QStringList& recordedNames = {});
// The queue screen's rows (no sessionNames; the last row failed when files failed).
QList<QueueRow> queueRows(const std::optional<TransferSnapshot>& s, const LandedCheck& landed = {});

struct TypeSlice {
    QString key;  // image, video, audio, doc, other
    int count = 0;
    qint64 bytes = 0;
    // Centre: how far this type's own bytes have gone; summary: the type's
    // share of the files.
    int percent = 0;
    // The type's share of the batch's bytes (the width of its bar segment).
    int share = 0;
};
// The size of the index-th file of the batch, at `path`, where it is known.
using SizeLookup = std::function<std::optional<qint64>(int index, const QString& path)>;
// The transfer centre's breakdown (no spreadsheets among documents): every
// file of the batch by its name, each type with its own files, bytes and
// progress. Sizes come from `sizeOf`; the bytes no file is known to hold are
// shared out among the files of unknown size, so one large file is never
// folded into the types around it. Files go in order: the batch's progress
// fills them one after another.
QList<TypeSlice> centreSlices(const std::optional<TransferSnapshot>& s,
                              const SizeLookup& sizeOf = {});
// The type summary screen's breakdown (.xls/.xlsx are documents, listed before audio).
QList<TypeSlice> summarySlices(const std::optional<TransferSnapshot>& s);

}  // namespace crvn::ui::transfer
