#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QString>
#include <QStringList>

namespace crvn::ui {

// What the preview shows of a text file, cut into blocks that the page lays
// out one at a time as they scroll into view: no block is long enough to
// hold the UI thread, whatever the file holds.
struct PreviewText {
    enum class Form { text, markdown, binary };
    Form form = Form::text;
    // Plain text (text, binary) or safe HTML (markdown), one entry per block.
    QStringList blocks;
    // Lines longer than kMaxLineChars were cut.
    bool linesCut = false;
    // The hex dump shows only the first kHexDumpBytes.
    bool hexCut = false;

    static constexpr qsizetype kMaxLineChars = 2000;
    static constexpr qsizetype kBlockChars = 4000;
    static constexpr int kBlockLines = 32;
    static constexpr qsizetype kMarkdownBlockChars = 2000;
    static constexpr qsizetype kHexDumpBytes = 64 * 1024;
    static constexpr qsizetype kBinarySniffBytes = 8 * 1024;

    // Runs off the UI thread: `bytes` is what was read, `cut` says the file
    // goes on after it.
    static PreviewText prepare(const QByteArray& bytes, bool cut, bool markdown);
    // A NUL byte in the first few KiB (outside UTF-16 text) marks binary content.
    static bool looksBinary(const QByteArray& bytes);
    static QStringList hexDumpLines(const QByteArray& bytes);
};

// The blocks of one preview, for the page's list view.
class PreviewBlocksModel : public QAbstractListModel {
    Q_OBJECT
  public:
    enum Role { BlockRole = Qt::UserRole + 1 };
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    void setBlocks(QStringList blocks);
    const QStringList& blocks() const { return blocks_; }

  private:
    QStringList blocks_;
};

}  // namespace crvn::ui
