#pragma once

#include <QAbstractListModel>
#include <QVariantMap>
#include <functional>

namespace crvn::ui {

// Rows of a browser view, built only for the rows a view asks for: a folder
// of 2,000 entries costs the delegates in view, not 2,000 maps per change.
// The owner tells it whether the rows themselves changed (a new listing,
// sort or filter: a reset) or only what they show (a selection: data
// changed, so the view keeps its place).
class BrowseRowsModel : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)
  public:
    using RowFn = std::function<QVariantMap(int)>;
    explicit BrowseRowsModel(RowFn row, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    int count() const { return count_; }
    Q_INVOKABLE QVariantMap get(int row) const;

    // `rowsChanged`: the rows are other rows than before; else only their content.
    void refresh(int count, bool rowsChanged);

  Q_SIGNALS:
    void countChanged();

  private:
    RowFn row_;
    int count_ = 0;
};

}  // namespace crvn::ui
