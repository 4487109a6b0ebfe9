/*
 * Splits the bytes of a file into blocks that a list can lay out one at a time.
 * PreviewText::prepare() first looks for binary content, which becomes a hex dump; other bytes are
 * decoded, split into lines of limited length and grouped into plain or Markdown blocks. It works
 * on its arguments alone, so it can run on a pool thread. PreviewBlocksModel then serves the
 * finished blocks and must be filled on the thread its views use.
 */
#include "preview_text.h"

#include "preview_decode.h"

namespace crvn::ui {

namespace {

// Cuts at a character boundary, never inside a surrogate pair.
QString cutLine(const QString& line, bool& cut) {
    if (line.size() <= PreviewText::kMaxLineChars)
        return line;
    // Set but never cleared: the caller passes one flag for all lines, and a single long line is
    // enough to raise it.
    cut = true;
    qsizetype n = PreviewText::kMaxLineChars;
    if (line.at(n - 1).isHighSurrogate())
        --n;
    return line.left(n) + QStringLiteral(" …");
}

QStringList shownLines(const QString& text, bool& cut) {
    QStringList lines;
    qsizetype from = 0;
    // The equal case matters: empty text still gives one empty line, and "a\n" gives "a" plus an
    // empty line that is removed below.
    while (from <= text.size()) {
        qsizetype end = text.indexOf(u'\n', from);
        if (end < 0)
            end = text.size();
        qsizetype stop = end;
        if (stop > from && text.at(stop - 1) == u'\r')
            --stop;
        lines << cutLine(text.mid(from, stop - from), cut);
        from = end + 1;
    }
    // A final line feed ends the last line; it opens no empty one.
    if (lines.size() > 1 && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QStringList plainBlocks(const QStringList& lines) {
    QStringList blocks;
    QStringList current;
    qsizetype chars = 0;
    for (const QString& line : lines) {
        // A block is closed before the line that would overfill it. The check for an empty
        // `current` lets a line longer than the limit form a block of its own instead of producing
        // an empty one first.
        if (!current.isEmpty() && (current.size() >= PreviewText::kBlockLines ||
                                   chars + line.size() > PreviewText::kBlockChars)) {
            blocks << current.join(u'\n');
            current.clear();
            chars = 0;
        }
        current << line;
        chars += line.size() + 1;
    }
    if (!current.isEmpty())
        blocks << current.join(u'\n');
    return blocks;
}

bool isFence(const QString& line) {
    const QString t = line.trimmed();
    return t.startsWith(QStringLiteral("```")) || t.startsWith(QStringLiteral("~~~"));
}

// Blocks end at a blank line outside a code fence once they hold enough
// text; a paragraph with no blank line is cut at a line end all the same.
QStringList markdownBlocks(const QStringList& lines) {
    QStringList blocks;
    QStringList current;
    qsizetype chars = 0;
    bool inFence = false;
    const auto flush = [&] {
        if (current.isEmpty())
            return;
        // Each block is rendered as a separate document, so a list or code fence split between two
        // blocks loses its context. This is why cuts wait for a blank line outside a fence where
        // they can.
        blocks << safePreviewHtml(current.join(u'\n'));
        current.clear();
        chars = 0;
    };
    for (const QString& line : lines) {
        if (isFence(line))
            inFence = !inFence;
        current << line;
        chars += line.size() + 1;
        const bool blank = line.trimmed().isEmpty();
        // The line is already counted here, so a block may exceed kBlockChars by part of its last
        // line. That upper limit applies inside a fence too.
        if ((blank && !inFence && chars >= PreviewText::kMarkdownBlockChars) ||
            chars >= PreviewText::kBlockChars)
            flush();
    }
    flush();
    return blocks;
}

}  // namespace

bool PreviewText::looksBinary(const QByteArray& bytes) {
    // UTF-16 text holds a zero byte for each ASCII character, so its mark must be checked before
    // the search for zeros.
    if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF"))
        return false;
    return bytes.left(kBinarySniffBytes).contains('\0');
}

// Each row shows the offset, sixteen byte pairs and the printable ASCII. 17 bytes make (17 + 15) /
// 16 = 2 rows, the second at 00000010; the bytes 48 69 0a appear as "Hi." on the right.
QStringList PreviewText::hexDumpLines(const QByteArray& bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    QStringList lines;
    lines.reserve(int((bytes.size() + 15) / 16));
    for (qsizetype at = 0; at < bytes.size(); at += 16) {
        QString line = QString::number(at, 16).rightJustified(8, u'0') + QStringLiteral("  ");
        QString ascii;
        for (qsizetype i = 0; i < 16; ++i) {
            if (at + i < bytes.size()) {
                const auto b = static_cast<unsigned char>(bytes.at(at + i));
                line += QLatin1Char(kHex[b >> 4]);
                line += QLatin1Char(kHex[b & 0xF]);
                ascii += b >= 0x20 && b < 0x7F ? QLatin1Char(char(b)) : QLatin1Char('.');
            } else {
                // Blanks stand in for absent bytes so that the right-hand column lines up on a
                // short last row.
                line += QStringLiteral("  ");
            }
            line += i == 7 ? QStringLiteral("  ") : QStringLiteral(" ");
        }
        lines << line + u'|' + ascii + u'|';
    }
    return lines;
}

PreviewText PreviewText::prepare(const QByteArray& bytes, bool cut, bool markdown) {
    PreviewText out;
    if (looksBinary(bytes)) {
        out.form = Form::binary;
        // Either limit counts: the file was longer than what was read, or what was read is longer
        // than the dump.
        out.hexCut = cut || bytes.size() > kHexDumpBytes;
        out.blocks = plainBlocks(hexDumpLines(bytes.left(kHexDumpBytes)));
        return out;
    }
    const QStringList lines = shownLines(decodePreviewText(bytes, cut), out.linesCut);
    out.form = markdown ? Form::markdown : Form::text;
    out.blocks = markdown ? markdownBlocks(lines) : plainBlocks(lines);
    if (out.blocks.isEmpty())
        out.blocks << QString();
    return out;
}

int PreviewBlocksModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows exist only under the root, so an item reports no children.
    return parent.isValid() ? 0 : int(blocks_.size());
}

QVariant PreviewBlocksModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= blocks_.size())
        return {};
    if (role == BlockRole || role == Qt::DisplayRole)
        return blocks_.at(index.row());
    return {};
}

QHash<int, QByteArray> PreviewBlocksModel::roleNames() const {
    return {{BlockRole, "block"}};
}

void PreviewBlocksModel::setBlocks(QStringList blocks) {
    // Views must learn of the reset before the list changes, or they could use old row numbers on
    // the new content.
    beginResetModel();
    blocks_ = std::move(blocks);
    endResetModel();
}

}  // namespace crvn::ui
