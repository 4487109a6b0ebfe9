/*
 * Turns raw bytes into text and Markdown into HTML without links or images. Decoding goes from the
 * strictest reading to the loosest: a byte-order mark, then UTF-8 without errors, then Latin-1,
 * which accepts any bytes. The HTML comes from a parsed document that is edited before export.
 * Neither function keeps state between calls.
 */
#include "preview_decode.h"

#include <QList>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace crvn::ui {

namespace {

// How many bytes at the end start a UTF-8 character that the cut left incomplete.
int incompleteTail(const QByteArray& b) {
    // A UTF-8 character has at most four bytes, so an incomplete one leaves at most three.
    for (int back = 1; back <= 3 && back <= b.size(); ++back) {
        const auto c = static_cast<unsigned char>(b.at(b.size() - back));
        if ((c & 0xC0) == 0x80)
            continue;  // a continuation byte: look further back
        // The lead byte gives the full length. A tail of E2 82 needs 3 bytes and has 2, so 2 are
        // dropped; E2 82 AC is complete and gives 0.
        int need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

QString decodePreviewText(const QByteArray& raw, bool cut) {
    QByteArray bytes = raw;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes.remove(0, 3);
    else if (bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF")) {
        // The mark is already taken off: one after it is the text's own U+FEFF.
        QStringDecoder utf16(
            bytes.startsWith("\xFF\xFE") ? QStringConverter::Utf16LE : QStringConverter::Utf16BE,
            QStringConverter::Flag::ConvertInitialBom);
        const QString text = utf16(bytes.mid(2));
        // FF and FE never occur in UTF-8, so when this fails the text ends up as Latin-1.
        if (!utf16.hasError())
            return text;
    }
    const QByteArray whole = cut ? bytes.left(bytes.size() - incompleteTail(bytes)) : bytes;
    // Stateless makes an unfinished character at the end an error instead of holding it for a next
    // call, so the tail left by a cut has to come off first.
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                    QStringConverter::Flag::ConvertInitialBom);
    const QString text = utf8(whole);
    if (!utf8.hasError())
        return text;
    return QString::fromLatin1(raw);
}

QString safePreviewHtml(const QString& markdown) {
    QTextDocument doc;
    // Raw HTML stays text; an <img> in it can fetch nothing.
    doc.setMarkdown(markdown, QTextDocument::MarkdownFeatures(QTextDocument::MarkdownDialectGitHub |
                                                              QTextDocument::MarkdownNoHTML));
    struct Edit {
        int position, length;
        bool image;
    };
    // Gathered first and applied later, because editing the document would upset the iteration
    // over its fragments.
    QList<Edit> edits;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment frag = it.fragment();
            const QTextCharFormat fmt = frag.charFormat();
            // Tested before the link case, so an image inside a link is replaced whole and its
            // link goes too.
            if (fmt.isImageFormat())
                edits.append({frag.position(), frag.length(), true});
            else if (fmt.isAnchor() || !fmt.anchorHref().isEmpty())
                edits.append({frag.position(), frag.length(), false});
        }
    }
    // Back to front, so earlier positions stay valid.
    for (auto e = edits.crbegin(); e != edits.crend(); ++e) {
        QTextCursor cursor(&doc);
        cursor.setPosition(e->position);
        cursor.setPosition(e->position + e->length, QTextCursor::KeepAnchor);
        // The replacement differs in length from what it replaces, which shifts everything after
        // it. The empty format keeps the image's properties off the new text.
        if (e->image) {
            cursor.insertText(QStringLiteral("[image]"), QTextCharFormat());
        } else {
            QTextCharFormat fmt = cursor.charFormat();
            fmt.setAnchor(false);
            fmt.setAnchorHref(QString());
            cursor.setCharFormat(fmt);
        }
    }
    return doc.toHtml();
}

}  // namespace crvn::ui
