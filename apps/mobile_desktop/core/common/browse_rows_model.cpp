/*
 * Serves rows to a view on demand: only a count is stored, and data and get build a row through
 * the owner's callback when asked. The owner calls refresh after a change, which either resets the
 * model or reports new content for the same rows.
 */
#include "browse_rows_model.h"

namespace crvn::ui {

namespace {
constexpr int kRowRole = Qt::UserRole + 1;
}

BrowseRowsModel::BrowseRowsModel(RowFn row, QObject* parent)
    : QAbstractListModel(parent), row_(std::move(row)) {}

int BrowseRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : count_;
}

QVariant BrowseRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count_ || role != kRowRole)
        return {};
    return row_(index.row());
}

QHash<int, QByteArray> BrowseRowsModel::roleNames() const {
    // The delegates of the views read one map, as they would from a list.
    return {{kRowRole, "modelData"}};
}

QVariantMap BrowseRowsModel::get(int row) const {
    return row >= 0 && row < count_ ? row_(row) : QVariantMap{};
}

void BrowseRowsModel::refresh(int count, bool rowsChanged) {
    if (rowsChanged || count != count_) {
        // Compared before count_ is overwritten, and signalled after the reset so listeners read
        // the new count.
        const bool countDiffers = count != count_;
        beginResetModel();
        count_ = count;
        endResetModel();
        if (countDiffers)
            Q_EMIT countChanged();
        return;
    }
    // An empty model has no last row to index, so zero to zero emits nothing.
    if (count_ > 0)
        Q_EMIT dataChanged(index(0), index(count_ - 1), {kRowRole});
}

}  // namespace crvn::ui
