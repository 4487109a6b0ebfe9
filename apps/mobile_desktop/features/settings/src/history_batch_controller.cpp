#include "history_batch_controller.h"

#include <algorithm>

#include "history_controller.h"

namespace crvn::ui {
namespace {

using Node = HistoryBatchController::Node;

void insert(QList<Node>& level, const QStringList& parts, qsizetype i) {
    const QString& name = parts.at(i);
    const bool folder = i + 1 < parts.size();
    for (Node& n : level) {
        if (n.name == name && n.folder == folder) {
            if (folder)
                insert(n.children, parts, i + 1);
            return;
        }
    }
    level.append(Node{name, folder, {}});
    if (folder)
        insert(level.last().children, parts, i + 1);
}

void order(QList<Node>& level) {
    std::stable_sort(level.begin(), level.end(), [](const Node& a, const Node& b) {
        if (a.folder != b.folder)
            return a.folder;
        return a.name.toLower() < b.name.toLower();
    });
    for (Node& n : level)
        order(n.children);
}

}  // namespace

HistoryBatchController::HistoryBatchController(QObject* parent) : QObject(parent) {}

QList<Node> HistoryBatchController::pathsToTree(const QStringList& paths) {
    QList<Node> top;
    for (QString p : paths) {
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            insert(top, parts, 0);
    }
    order(top);
    return top;
}

void HistoryBatchController::setNames(const QStringList& names) {
    names_ = names;
    tree_ = pathsToTree(names);
    trail_.clear();
    history_ = {QString()};
    cursor_ = 0;
    Q_EMIT changed();
}

void HistoryBatchController::setQuery(const QString& q) {
    if (q == query_)
        return;
    query_ = q;
    Q_EMIT changed();
}

const QList<Node>& HistoryBatchController::current() const {
    const QList<Node>* level = &tree_;
    for (const QString& name : trail_) {
        const Node* next = nullptr;
        for (const Node& n : *level)
            if (n.folder && n.name == name)
                next = &n;
        if (!next)
            return tree_;
        level = &next->children;
    }
    return *level;
}

QList<const Node*> HistoryBatchController::visible() const {
    QList<const Node*> out;
    const QString q = query_.trimmed().toLower();
    for (const Node& n : current())
        if (q.isEmpty() || n.name.toLower().contains(q))
            out.append(&n);
    // Folders first in both directions; only the name column has an order
    // of its own (every row shares size 0 and the batch's time).
    std::stable_sort(out.begin(), out.end(), [this](const Node* a, const Node* b) {
        if (a->folder != b->folder)
            return a->folder;
        if (sortKey_ != QLatin1String("name"))
            return false;
        const QString x = a->name.toLower(), y = b->name.toLower();
        return sortAsc_ ? x < y : y < x;
    });
    return out;
}

QVariantList HistoryBatchController::entries() const {
    QVariantList out;
    for (const Node* n : visible())
        out.append(QVariantMap{
            {QStringLiteral("name"), n->name},
            {QStringLiteral("folder"), n->folder},
            {QStringLiteral("modified"), endedAt_.toLocalTime()},
            {QStringLiteral("glyph"),
             n->folder ? QStringLiteral("folder") : HistoryController::glyphForName(n->name)}});
    return out;
}

QVariantList HistoryBatchController::crumbs() const {
    QVariantList out{
        QVariantMap{{QStringLiteral("label"), QString()}, {QStringLiteral("key"), QVariant()}}};
    const QList<Node>* level = &tree_;
    QStringList walked;
    for (const QString& name : trail_) {
        const Node* next = nullptr;
        for (const Node& n : *level)
            if (n.folder && n.name == name)
                next = &n;
        if (!next)
            break;
        walked.append(name);
        out.append(QVariantMap{{QStringLiteral("label"), name},
                               {QStringLiteral("key"), walked.join(QLatin1Char('/'))}});
        level = &next->children;
    }
    // The folder shown has no action.
    QVariantMap last = out.last().toMap();
    last[QStringLiteral("key")] = QVariant();
    out.last() = last;
    return out;
}

void HistoryBatchController::applyTrail(const QString& key) {
    trail_ = key.isEmpty() ? QStringList{} : key.split(QLatin1Char('/'));
    Q_EMIT changed();
}

void HistoryBatchController::pushLocation() {
    const QString key = trailKey();
    if (history_.at(cursor_) == key)
        return;
    history_ = history_.mid(0, cursor_ + 1);
    history_.append(key);
    cursor_ = history_.size() - 1;
}

void HistoryBatchController::enter(int index) {
    const auto v = visible();
    if (index < 0 || index >= v.size() || !v.at(index)->folder)
        return;
    trail_.append(v.at(index)->name);
    pushLocation();
    Q_EMIT changed();
}

void HistoryBatchController::jumpTo(const QString& key) {
    applyTrail(key);
    pushLocation();
    Q_EMIT changed();
}

void HistoryBatchController::goBack() {
    if (!canGoBack())
        return;
    --cursor_;
    applyTrail(history_.at(cursor_));
}

void HistoryBatchController::goForward() {
    if (!canGoForward())
        return;
    ++cursor_;
    applyTrail(history_.at(cursor_));
}

void HistoryBatchController::sortBy(const QString& key) {
    if (key == sortKey_)
        sortAsc_ = !sortAsc_;
    else {
        sortKey_ = key;
        sortAsc_ = true;
    }
    Q_EMIT changed();
}

}  // namespace crvn::ui
