#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractListModel>
#include <QVariantList>
#include <QVariantMap>
#include <array>

#include "transfer_rules.h"

namespace crvn::ui {

// The rows of a transfer list for QML, with their counts per kind. A new
// reading changes only the rows that differ (a batch that grows inserts its
// new rows at the end), so the list keeps its delegates, its current row
// and the keyboard focus; reading a row or a count costs no recomputation.
class TransferRowModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int count READ count NOTIFY countsChanged)
    Q_PROPERTY(int doneCount READ doneCount NOTIFY countsChanged)
    Q_PROPERTY(int failedCount READ failedCount NOTIFY countsChanged)
    Q_PROPERTY(int waitingCount READ waitingCount NOTIFY countsChanged)
    Q_PROPERTY(int pausedCount READ pausedCount NOTIFY countsChanged)
    Q_PROPERTY(int activeCount READ activeCount NOTIFY countsChanged)
    Q_PROPERTY(int canceledCount READ canceledCount NOTIFY countsChanged)
    // Moves on whenever a row changes: a delegate that reads its row with
    // at(index, revision) follows it.
    Q_PROPERTY(int revision READ revision NOTIFY revisionChanged)
  public:
    enum Role {
        NameRole = Qt::UserRole + 1,
        KindRole,
        ProgressRole,
        PathRole,
        PositionRole,
        GlyphRole
    };

    struct Row {
        QString name;
        transfer::RowKind kind = transfer::RowKind::waiting;
        double progress = 0.0;
        QString path;
        int position = 0;
        QString glyph;
        bool operator==(const Row&) const = default;
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // At most `limit` of the rows (all of them when limit < 0).
    void setRows(const QList<transfer::QueueRow>& rows, int limit = -1);
    const QList<Row>& rows() const { return rows_; }

    // Rows given as plain objects ({name, kind, progress, path, position, glyph}).
    Q_INVOKABLE void assign(const QVariantList& rows);
    // The row as a plain object; an empty one past the end.
    Q_INVOKABLE QVariantMap get(int row) const;
    // The same; the revision only ties a binding to the rows' changes.
    Q_INVOKABLE QVariantMap at(int row, int revision) const {
        Q_UNUSED(revision);
        return get(row);
    }
    int revision() const { return revision_; }
    // Every row as plain objects, for a test or a one-off copy.
    Q_INVOKABLE QVariantList toList() const;
    Q_INVOKABLE int countOf(const QString& kind) const;

    int count() const { return int(rows_.size()); }
    int doneCount() const { return of(transfer::RowKind::done); }
    int failedCount() const { return of(transfer::RowKind::failed); }
    int waitingCount() const { return of(transfer::RowKind::waiting); }
    int pausedCount() const { return of(transfer::RowKind::paused); }
    int activeCount() const { return of(transfer::RowKind::active); }
    int canceledCount() const { return of(transfer::RowKind::canceled); }

    static QVariantMap toMap(const Row& r);

  Q_SIGNALS:
    void countsChanged();
    void revisionChanged();

  private:
    int of(transfer::RowKind k) const { return counts_[std::size_t(k)]; }
    void take(QList<Row> next);
    // After a change: the counts per kind, and the revision when rows changed.
    void settle(bool moved, bool resized);

    QList<Row> rows_;
    std::array<int, 6> counts_{};
    int revision_ = 0;
};

}  // namespace crvn::ui
