/*
 * Turns a flat list of recorded file paths into a folder tree and lets a view walk it like a file
 * browser. setNames builds the tree and resets the location. Every later change of location,
 * query, sort or time ends in update(), which filters and sorts the folder at trail_ into
 * visible_, then refreshes the row model and emits changed. visible_ holds pointers into tree_, so
 * the tree must not be replaced without a call to update() right after. Back and Forward replay
 * trail keys kept in history_, with cursor_ marking the one shown.
 */
#include "history_batch_controller.h"

#include <algorithm>

#include "core/common/browse_rows_model.h"
#include "history_controller.h"

namespace crvn::ui {
namespace {

using Node = HistoryBatchController::Node;

// One level of the tree as it is built, with its children found by name
// (a flat batch of thousands of files is not searched once per file).
struct BatchLevel {
    QList<Node> nodes;
    // Separate indexes let a file and a folder of the same name stand side by side in one level.
    QHash<QString, qsizetype> folders, files;
    QList<BatchLevel> sub;  // beside nodes, for folders
};

// Places parts[i] in this level and recurses for the rest; a part is a folder exactly when another
// follows it. For "a/b.txt", "a" is a folder at i = 0 and "b.txt" a file at i = 1.
void insertPath(BatchLevel& level, const QStringList& parts, qsizetype i) {
    const QString& name = parts.at(i);
    const bool folder = i + 1 < parts.size();
    QHash<QString, qsizetype>& index = folder ? level.folders : level.files;
    if (const auto hit = index.constFind(name); hit != index.constEnd()) {
        if (folder)
            insertPath(level.sub[*hit], parts, i + 1);
        // A file path seen twice lands here and adds no second node.
        return;
    }
    // The size before the append is the slot the new node is about to take.
    index.insert(name, level.nodes.size());
    level.nodes.append(Node{name, folder, {}, name.toLower()});
    // Files get an empty level too, so that sub[i] belongs to nodes[i] for every i.
    level.sub.append(BatchLevel{});
    if (folder)
        insertPath(level.sub.last(), parts, i + 1);
}

// Joins the children from the parallel sub lists into the nodes, deepest first, and moves them
// out; the level is spent afterwards.
QList<Node> takeLevel(BatchLevel& level) {
    for (qsizetype i = 0; i < level.nodes.size(); ++i)
        if (level.nodes[i].folder)
            level.nodes[i].children = takeLevel(level.sub[i]);
    return std::move(level.nodes);
}

void order(QList<Node>& level) {
    // Stable, so names that differ only in case, such as "A.txt" and "a.txt", keep the order they
    // were recorded in.
    std::stable_sort(level.begin(), level.end(), [](const Node& a, const Node& b) {
        if (a.folder != b.folder)
            return a.folder;
        return a.lower < b.lower;
    });
    for (Node& n : level)
        order(n.children);
}

}  // namespace

HistoryBatchController::HistoryBatchController(QObject* parent)
    : QObject(parent),
      entryModel_(new BrowseRowsModel([this](int row) { return entry(row); }, this)) {}

QList<Node> HistoryBatchController::pathsToTree(const QStringList& paths) {
    BatchLevel top;
    for (QString p : paths) {
        p.replace(QLatin1Char('\\'), QLatin1Char('/'));
        // Skipping empty parts makes "/a//b" and "a/b" the same path.
        const QStringList parts = p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (!parts.isEmpty())
            insertPath(top, parts, 0);
    }
    QList<Node> tree = takeLevel(top);
    order(tree);
    return tree;
}

void HistoryBatchController::setNames(const QStringList& names) {
    names_ = names;
    tree_ = pathsToTree(names);
    trail_.clear();
    // The root is the empty key, so history_ is never empty and history_.at(cursor_) stays valid.
    history_ = {QString()};
    cursor_ = 0;
    update();
}

void HistoryBatchController::setEndedAt(const QDateTime& t) {
    if (t == endedAt_)
        return;
    endedAt_ = t;
    update();
}

void HistoryBatchController::setQuery(const QString& q) {
    if (q == query_)
        return;
    query_ = q;
    update();
}

// Follows trail_ down from the root by exact folder name. A trail that no longer matches falls
// back to the root list.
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
    return visible_;
}

void HistoryBatchController::update() {
    QList<const Node*> out;
    // A query of blanks alone filters nothing. Only the folder shown is searched, not its
    // subfolders.
    const QString q = query_.trimmed().toLower();
    for (const Node& n : current())
        if (q.isEmpty() || n.lower.contains(q))
            out.append(&n);
    // Folders first in both directions; only the name column has an order
    // of its own (every row shares size 0 and the batch's time).
    std::stable_sort(out.begin(), out.end(), [this](const Node* a, const Node* b) {
        if (a->folder != b->folder)
            return a->folder;
        // Treating rows as equal leaves them in the tree's name order, since the sort is stable.
        if (sortKey_ != QLatin1String("name"))
            return false;
        // Descending swaps the operands; negating the result would call equal names "less" and
        // break the ordering std::stable_sort requires.
        return sortAsc_ ? a->lower < b->lower : b->lower < a->lower;
    });
    visible_ = std::move(out);
    modified_ = endedAt_.toLocalTime();
    // The model reads its rows back through entry(), so visible_ and modified_ must be in place
    // before this call.
    entryModel_->refresh(int(visible_.size()), true);
    Q_EMIT changed();
}

QVariantMap HistoryBatchController::entry(int row) const {
    if (row < 0 || row >= visible_.size())
        return {};
    const Node* n = visible_.at(row);
    return {{QStringLiteral("name"), n->name},
            {QStringLiteral("folder"), n->folder},
            {QStringLiteral("modified"), modified_},
            {QStringLiteral("glyph"),
             n->folder ? QStringLiteral("folder") : HistoryController::glyphForName(n->name)}};
}

QAbstractItemModel* HistoryBatchController::entryModel() const {
    return entryModel_;
}

QVariantList HistoryBatchController::entries() const {
    QVariantList out;
    out.reserve(visible_.size());
    for (int row = 0; row < visible_.size(); ++row)
        out.append(entry(row));
    return out;
}

// For the trail docs, img the labels are "", "docs", "img" and the keys null, "docs", null.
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
    // Splitting an empty key would give one empty name rather than the root's empty trail.
    trail_ = key.isEmpty() ? QStringList{} : key.split(QLatin1Char('/'));
    update();
}

void HistoryBatchController::pushLocation() {
    const QString key = trailKey();
    if (history_.at(cursor_) == key)
        return;
    // Going somewhere new drops the Forward part: with "", "a", "a/b" and the cursor on "a",
    // entering "c" leaves "", "a", "a/c".
    history_ = history_.mid(0, cursor_ + 1);
    history_.append(key);
    cursor_ = history_.size() - 1;
}

// The index counts rows of the filtered and sorted list, not nodes of the tree.
void HistoryBatchController::enter(int index) {
    const auto v = visible();
    if (index < 0 || index >= v.size() || !v.at(index)->folder)
        return;
    trail_.append(v.at(index)->name);
    // Recorded before update(), so canGoBack is already right when changed goes out.
    pushLocation();
    update();
}

void HistoryBatchController::jumpTo(const QString& key) {
    applyTrail(key);
    pushLocation();
    // applyTrail signalled before the history moved; this second signal lets canGoBack and
    // canGoForward be read again.
    Q_EMIT changed();
}

void HistoryBatchController::goBack() {
    if (!canGoBack())
        return;
    // The cursor moves without pushLocation, which keeps the Forward entries.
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
    update();
}

}  // namespace crvn::ui
