// Markdown from a peer rendered for the preview: whatever the text, the HTML
// holds no image, no link, no script, no event handler and no style that
// could fetch anything, so showing it loads and follows nothing.

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "fuzz_check.h"
#include "preview_decode.h"
#include "preview_text.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// What QTextDocument writes for the formats Markdown can give it.
const QStringList kTags{u"!doctype"_s, u"html"_s, u"head"_s, u"meta"_s, u"style"_s,     u"body"_s,
                        u"p"_s,        u"br"_s,   u"span"_s, u"h1"_s,   u"h2"_s,        u"h3"_s,
                        u"h4"_s,       u"h5"_s,   u"h6"_s,   u"ul"_s,   u"ol"_s,        u"li"_s,
                        u"table"_s,    u"tr"_s,   u"td"_s,   u"th"_s,   u"thead"_s,     u"tbody"_s,
                        u"pre"_s,      u"hr"_s,   u"b"_s,    u"i"_s,    u"u"_s,         u"s"_s,
                        u"code"_s,     u"sub"_s,  u"sup"_s,  u"div"_s,  u"blockquote"_s};
const QStringList kAttributes{
    u"style"_s,   u"type"_s,    u"name"_s,   u"content"_s,     u"align"_s,       u"valign"_s,
    u"width"_s,   u"height"_s,  u"border"_s, u"cellspacing"_s, u"cellpadding"_s, u"bgcolor"_s,
    u"colspan"_s, u"rowspan"_s, u"dir"_s,    u"class"_s,       u"start"_s,       u"charset"_s};

[[noreturn]] void fail(const QString& html, qsizetype at, const char* what) {
    std::fprintf(stderr, "unsafe HTML (%s) at %lld: %s\n", what, static_cast<long long>(at),
                 html.mid(std::max<qsizetype>(0, at - 40), 120).toUtf8().constData());
    std::abort();
}

bool fetches(const QString& css) {
    const QString lower = css.toLower();
    return lower.contains(u"url("_s) || lower.contains(u"@import"_s) ||
           lower.contains(u"expression("_s) || lower.contains(u"image("_s);
}

// Walks every tag: its name and each attribute must be on the lists above,
// and no style (attribute or element) may name a resource.
void checkSafe(const QString& html) {
    qsizetype i = 0;
    while ((i = html.indexOf(u'<', i)) >= 0) {
        const qsizetype open = i++;
        const bool closing = i < html.size() && html.at(i) == u'/';
        if (closing)
            ++i;
        qsizetype nameEnd = i;
        while (nameEnd < html.size() && !html.at(nameEnd).isSpace() && html.at(nameEnd) != u'>' &&
               html.at(nameEnd) != u'/' && html.at(nameEnd) != u'<')
            ++nameEnd;
        const QString tag = html.mid(i, nameEnd - i).toLower();
        if (!kTags.contains(tag))
            fail(html, open, "tag");
        i = nameEnd;
        // The writer sometimes leaves a tag unfinished ("<li<hr />"): what
        // follows is a tag of its own and is checked as one.
        if (i < html.size() && html.at(i) == u'<')
            continue;
        if (tag == u"!doctype"_s) {
            // The document type names a DTD that rich text never loads.
            i = html.indexOf(u'>', i);
            if (i < 0)
                fail(html, open, "doctype");
            continue;
        }
        // Attributes up to the closing '>': name="value" or name='value', the quote never inside.
        while (i < html.size() && html.at(i) != u'>') {
            if (html.at(i).isSpace() || html.at(i) == u'/') {
                ++i;
                continue;
            }
            qsizetype eq = i;
            while (eq < html.size() && html.at(eq) != u'=' && html.at(eq) != u'>' &&
                   !html.at(eq).isSpace())
                ++eq;
            const QString attr = html.mid(i, eq - i).toLower();
            if (!kAttributes.contains(attr) || attr.startsWith(u"on"_s))
                fail(html, i, "attribute");
            i = eq;
            if (i < html.size() && html.at(i) == u'=') {
                ++i;
                if (i >= html.size() || (html.at(i) != u'"' && html.at(i) != u'\''))
                    fail(html, i, "unquoted value");
                const qsizetype close = html.indexOf(html.at(i), i + 1);
                if (close < 0)
                    fail(html, i, "open value");
                const QString value = html.mid(i + 1, close - i - 1);
                if (fetches(value) ||
                    (value.contains(u':') && attr != u"style"_s && attr != u"content"_s))
                    fail(html, i, "value");
                i = close + 1;
            }
        }
        if (tag == u"style"_s && !closing) {
            const qsizetype end = html.indexOf(u"</style>"_s, i, Qt::CaseInsensitive);
            if (end < 0 || fetches(html.mid(i, end - i)))
                fail(html, i, "style element");
            i = end;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // QTextDocument needs the application's fonts; no window is ever shown.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "crvn_ui_fuzz_preview_markdown";
    static char* argv[] = {name, nullptr};
    static QGuiApplication app(argc, argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    checkSafe(crvn::ui::safePreviewHtml(crvn::ui::decodePreviewText(bytes, false)));
    // The page's blocks go through the same conversion, one block at a time;
    // binary content is shown as a plain hex dump instead.
    const auto shown = crvn::ui::PreviewText::prepare(bytes, false, true);
    if (shown.form == crvn::ui::PreviewText::Form::markdown)
        for (const QString& block : shown.blocks)
            checkSafe(block);
    return 0;
}
