/*
 * Holds the transfer list that QML shows and edits it in place when new rows arrive. Typed rows
 * enter through setRows() and plain objects through assign(), which hands its converted list to
 * take(). Both drop surplus rows first, then overwrite those that differ, then append new ones,
 * and finish in settle(), which refreshes the cached counts and the revision. Row access and
 * counts afterwards read only this stored state.
 */
#include "transfer_row_model.h"

#include <optional>

#include "transfer_view.h"

namespace crvn::ui {

using namespace Qt::Literals::StringLiterals;

namespace {

// Matches against toString(), so the spellings live in one place. A new kind must be added to this
// list too, or its text will give nullopt.
std::optional<transfer::RowKind> rowKindOf(const QString& kind) {
    using transfer::RowKind;
    for (RowKind k : {RowKind::active, RowKind::done, RowKind::waiting, RowKind::failed,
                      RowKind::paused, RowKind::canceled})
        if (transfer::toString(k) == kind)
            return k;
    return std::nullopt;
}

}  // namespace

int TransferRowModel::rowCount(const QModelIndex& parent) const {
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant TransferRowModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rows_.size())
        return {};
    const Row& r = rows_.at(index.row());
    switch (role) {
        case NameRole:
            return r.name;
        case KindRole:
            return transfer::toString(r.kind);
        case ProgressRole:
            return r.progress;
        case PathRole:
            return r.path;
        case PositionRole:
            return r.position;
        case GlyphRole:
            return r.glyph;
        default:
            return {};
    }
}

// These names match the keys of toMap(), so a delegate and a caller of get() read the same fields.
QHash<int, QByteArray> TransferRowModel::roleNames() const {
    return {{NameRole, "name"}, {KindRole, "kind"},         {ProgressRole, "progress"},
            {PathRole, "path"}, {PositionRole, "position"}, {GlyphRole, "glyph"}};
}

namespace {

// Texts of two readings are mostly equal but never shared (each reading
// parses its own): compare by pointer first, by content after.
bool sameText(const QString& a, const QString& b) {
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

// The glyph is not compared because a QueueRow carries none. One supplied through assign()
// therefore stays until the row's name changes.
bool sameRow(const TransferRowModel::Row& r, const transfer::QueueRow& q) {
    return r.kind == q.kind && r.progress == q.progress && r.position == q.position &&
           sameText(r.name, q.name) && sameText(r.path, q.path);
}

}  // namespace

void TransferRowModel::setRows(const QList<transfer::QueueRow>& rows, int limit) {
    // Updated in place: a reading of a batch of thousands changes a few
    // rows, so no second list of every row is built, and each name's
    // type is read only when the name changes.
    const int n = limit < 0 ? int(rows.size()) : std::min(limit, int(rows.size()));
    const int before = int(rows_.size());
    if (n < before) {
        // The range is inclusive: going from 5 rows to 3 announces 2 empty places at 3 and 4.
        beginRemoveRows({}, n, before - 1);
        rows_.resize(n);
        endRemoveRows();
    }
    const int common = std::min(before, n);
    // One span covers all changes: if rows 2 and 7 differ, dataChanged reports 2 to 7, unchanged
    // rows between them included.
    int first = -1, last = -1;
    for (int i = 0; i < common; ++i) {
        const transfer::QueueRow& q = rows.at(i);
        if (sameRow(rows_.at(i), q))
            continue;
        Row& r = rows_[i];
        if (!sameText(r.name, q.name)) {
            r.name = q.name;
            r.glyph = TransferView::glyphFor(q.name);
        }
        r.kind = q.kind;
        r.progress = q.progress;
        r.path = q.path;
        r.position = q.position;
        if (first < 0)
            first = i;
        last = i;
    }
    if (first >= 0)
        Q_EMIT dataChanged(index(first), index(last));
    if (n > before) {
        beginInsertRows({}, before, n - 1);
        rows_.reserve(n);
        for (int i = before; i < n; ++i) {
            const transfer::QueueRow& q = rows.at(i);
            rows_.append(Row{q.name, q.kind, q.progress, q.path, q.position,
                             TransferView::glyphFor(q.name)});
        }
        endInsertRows();
    }
    // Runs after the insert has ended, so handlers of its signals see the complete list.
    settle(first >= 0 || n != before, before != n);
}

void TransferRowModel::assign(const QVariantList& rows) {
    QList<Row> next;
    next.reserve(rows.size());
    for (const QVariant& v : rows) {
        const QVariantMap m = v.toMap();
        Row r;
        r.name = m.value(u"name"_s).toString();
        // An unknown or absent kind becomes waiting; absent numbers become 0.
        r.kind = rowKindOf(m.value(u"kind"_s).toString()).value_or(transfer::RowKind::waiting);
        r.progress = m.value(u"progress"_s).toDouble();
        r.path = m.value(u"path"_s).toString();
        r.position = m.value(u"position"_s).toInt();
        // A glyph key that is present wins even when its text is empty; only a missing key derives
        // the glyph from the name.
        r.glyph = m.contains(u"glyph"_s) ? m.value(u"glyph"_s).toString()
                                         : TransferView::glyphFor(r.name);
        next << std::move(r);
    }
    take(std::move(next));
}

void TransferRowModel::take(QList<Row> next) {
    const int before = int(rows_.size());
    const int after = int(next.size());
    const int common = std::min(before, after);
    // Rows that stay in place change where they differ; the rest come or go
    // at the end.
    if (after < before) {
        beginRemoveRows({}, after, before - 1);
        rows_.resize(after);
        endRemoveRows();
    }
    int first = -1, last = -1;
    for (int i = 0; i < common; ++i) {
        // Compares the whole row, glyph included, since assign() may change that alone.
        if (rows_.at(i) == next.at(i))
            continue;
        rows_[i] = next.at(i);
        if (first < 0)
            first = i;
        last = i;
    }
    if (first >= 0)
        Q_EMIT dataChanged(index(first), index(last));
    const bool moved = first >= 0 || after != before;
    if (after > before) {
        beginInsertRows({}, before, after - 1);
        for (int i = before; i < after; ++i)
            rows_ << std::move(next[i]);
        endInsertRows();
    }
    settle(moved, before != after);
}

// Recounts everything. A row going from active to done changes both counts and revision; a
// progress step changes only the revision.
void TransferRowModel::settle(bool moved, bool resized) {
    std::array<int, 6> counts{};
    // RowKind values index the array directly, so its size of 6 must grow with the enum.
    for (const Row& r : rows_)
        ++counts[std::size_t(r.kind)];
    if (counts != counts_ || resized) {
        counts_ = counts;
        Q_EMIT countsChanged();
    }
    if (moved) {
        ++revision_;
        Q_EMIT revisionChanged();
    }
}

QVariantMap TransferRowModel::toMap(const Row& r) {
    return {{u"name"_s, r.name},         {u"kind"_s, transfer::toString(r.kind)},
            {u"progress"_s, r.progress}, {u"path"_s, r.path},
            {u"position"_s, r.position}, {u"glyph"_s, r.glyph}};
}

QVariantMap TransferRowModel::get(int row) const {
    if (row < 0 || row >= rows_.size()) {
        // Keeps every key present for bindings, but blanks the kind, which a default Row would
        // report as waiting.
        QVariantMap empty = toMap(Row{});
        empty.insert(u"kind"_s, QString());
        return empty;
    }
    return toMap(rows_.at(row));
}

QVariantList TransferRowModel::toList() const {
    QVariantList out;
    out.reserve(rows_.size());
    for (const Row& r : rows_)
        out << toMap(r);
    return out;
}

int TransferRowModel::countOf(const QString& kind) const {
    const auto k = rowKindOf(kind);
    // Unknown text counts as 0.
    return k ? of(*k) : 0;
}

}  // namespace crvn::ui
