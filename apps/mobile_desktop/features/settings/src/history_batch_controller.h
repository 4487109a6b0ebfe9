#pragma once

#include <QtQml/qqmlregistration.h>

#include <QAbstractItemModel>
#include <QDateTime>
#include <QObject>
#include <QStringList>
#include <QVariantList>

namespace crvn::ui {

class BrowseRowsModel;

// One recorded batch as a read-only folder tree: location, Back/Forward,
// search of the folder shown and the sort of the list.
class HistoryBatchController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QStringList names READ names WRITE setNames NOTIFY changed)
    Q_PROPERTY(QDateTime endedAt READ endedAt WRITE setEndedAt NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    Q_PROPERTY(QString sortKey READ sortKey NOTIFY changed)
    Q_PROPERTY(bool sortAscending READ sortAscending NOTIFY changed)
    // The folder shown as rows built only for the delegates in view: a
    // batch of thousands of files is never handed to the script engine
    // whole.
    Q_PROPERTY(QAbstractItemModel* entryModel READ entryModel CONSTANT)
    Q_PROPERTY(int entryCount READ entryCount NOTIFY changed)
    Q_PROPERTY(QVariantList crumbs READ crumbs NOTIFY changed)
    Q_PROPERTY(bool canGoBack READ canGoBack NOTIFY changed)
    Q_PROPERTY(bool canGoForward READ canGoForward NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
  public:
    struct Node {
        QString name;
        bool folder = false;
        QList<Node> children;
        // The name lower-cased, once: the sort and the search compare it.
        QString lower;
    };
    explicit HistoryBatchController(QObject* parent = nullptr);

    QStringList names() const { return names_; }
    void setNames(const QStringList& names);
    QDateTime endedAt() const { return endedAt_; }
    void setEndedAt(const QDateTime& t);
    QString query() const { return query_; }
    void setQuery(const QString& q);
    QString sortKey() const { return sortKey_; }
    bool sortAscending() const { return sortAsc_; }
    QAbstractItemModel* entryModel() const;
    // Every row of the folder shown, as the view reads them one by one.
    QVariantList entries() const;
    int entryCount() const { return int(visible_.size()); }
    QVariantList crumbs() const;
    bool canGoBack() const { return cursor_ > 0; }
    bool canGoForward() const { return cursor_ + 1 < history_.size(); }
    bool empty() const { return tree_.isEmpty(); }
    QString trailKey() const { return trail_.join(QLatin1Char('/')); }

    // Names with "/" or "\" separators to a tree: folders first, then by lower-cased name.
    static QList<Node> pathsToTree(const QStringList& paths);

    Q_INVOKABLE void enter(int index);
    Q_INVOKABLE void jumpTo(const QString& key);
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void goForward();
    Q_INVOKABLE void sortBy(const QString& key);

  Q_SIGNALS:
    void changed();

  private:
    const QList<Node>& current() const;
    QList<const Node*> visible() const;
    QVariantMap entry(int row) const;
    void applyTrail(const QString& key);
    void pushLocation();
    // What the folder shown lists changed: the list is built once again.
    void update();

    QStringList names_;
    QDateTime endedAt_;
    QList<Node> tree_;
    QStringList trail_;
    QStringList history_{QString()};
    qsizetype cursor_ = 0;
    QString query_;
    QString sortKey_ = QStringLiteral("name");
    bool sortAsc_ = true;
    // The folder shown, searched and sorted: built at each change, never at
    // a read (a batch lists up to thousands of files).
    QList<const Node*> visible_;
    QDateTime modified_;
    BrowseRowsModel* entryModel_;
};

}  // namespace crvn::ui
