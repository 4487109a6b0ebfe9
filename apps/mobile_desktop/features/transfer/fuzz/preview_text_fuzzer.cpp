// The preview's text decoding and the blocks it shows, fed whatever a peer
// can send: nothing crashes, no step yields more than its cap, and text that
// is valid UTF-8 comes back unchanged.

#include <QByteArray>
#include <QString>
#include <algorithm>
#include <cstdint>

#include "fuzz_check.h"
#include "preview_decode.h"
#include "preview_text.h"

using crvn::ui::PreviewText;

namespace {

// Length of the longest prefix of whole, well-formed UTF-8 characters
// (no overlongs, no surrogates, nothing past U+10FFFF); `valid` says
// whether that prefix is everything.
qsizetype utf8Prefix(const QByteArray& b, bool& valid) {
    const auto at = [&](qsizetype i) { return static_cast<unsigned char>(b.at(i)); };
    qsizetype i = 0;
    valid = false;
    while (i < b.size()) {
        const unsigned char c = at(i);
        int n = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80)
            n = 1;
        else if (c >= 0xC2 && c <= 0xDF)
            n = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            n = 3;
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 4;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else
            return i;
        if (i + n > b.size())
            return i;
        for (int k = 1; k < n; ++k) {
            const unsigned char d = at(i + k);
            if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF))
                return i;
        }
        i += n;
    }
    valid = true;
    return i;
}

bool wellFormedUtf16(const QString& s) {
    for (qsizetype i = 0; i < s.size(); ++i) {
        if (s.at(i).isHighSurrogate()) {
            if (i + 1 >= s.size() || !s.at(i + 1).isLowSurrogate())
                return false;
            ++i;
        } else if (s.at(i).isLowSurrogate())
            return false;
    }
    return true;
}

QByteArray withoutMark(QByteArray b) {
    if (b.startsWith("\xEF\xBB\xBF"))
        b.remove(0, 3);
    return b;
}

void checkDecoding(const QByteArray& bytes, bool cut) {
    const QString text = crvn::ui::decodePreviewText(bytes, cut);
    // Every decoding (UTF-8, UTF-16, Latin-1) gives at most one unit a byte.
    CRVN_FUZZ_CHECK(text.size() <= bytes.size());

    bool valid = false;
    utf8Prefix(bytes, valid);
    if (valid)
        CRVN_FUZZ_CHECK(text.toUtf8() == withoutMark(bytes));
    // Valid text cut anywhere loses only the character the cut went through.
    if (valid && cut == false) {
        for (qsizetype drop = 1; drop <= 3 && drop <= bytes.size(); ++drop) {
            const QByteArray part = bytes.left(bytes.size() - drop);
            bool partValid = false;
            const qsizetype keep = utf8Prefix(part, partValid);
            const QString shown = crvn::ui::decodePreviewText(part, true);
            CRVN_FUZZ_CHECK(shown.toUtf8() == withoutMark(part.left(keep)));
        }
    }
}

void checkBlocks(const QByteArray& bytes, bool cut) {
    const PreviewText shown = PreviewText::prepare(bytes, cut, false);
    CRVN_FUZZ_CHECK(!shown.blocks.isEmpty());
    if (shown.form == PreviewText::Form::binary) {
        qsizetype lines = 0;
        for (const QString& block : shown.blocks) {
            const auto rows = block.split(u'\n');
            CRVN_FUZZ_CHECK(rows.size() <= PreviewText::kBlockLines);
            lines += rows.size();
        }
        const qsizetype dumped = std::min(bytes.size(), PreviewText::kHexDumpBytes);
        CRVN_FUZZ_CHECK(lines == (dumped + 15) / 16);
        CRVN_FUZZ_CHECK(shown.hexCut == (cut || bytes.size() > PreviewText::kHexDumpBytes));
        return;
    }
    CRVN_FUZZ_CHECK(shown.form == PreviewText::Form::text);
    const bool wellFormed = wellFormedUtf16(crvn::ui::decodePreviewText(bytes, cut));
    bool anyCut = false;
    for (const QString& block : shown.blocks) {
        CRVN_FUZZ_CHECK(block.size() <= PreviewText::kBlockChars);
        const auto rows = block.split(u'\n');
        CRVN_FUZZ_CHECK(rows.size() <= PreviewText::kBlockLines);
        for (const QString& row : rows) {
            // A cut line keeps its first kMaxLineChars units and " …".
            CRVN_FUZZ_CHECK(row.size() <= PreviewText::kMaxLineChars + 2);
            anyCut = anyCut || row.size() > PreviewText::kMaxLineChars;
        }
        // A cut never splits a surrogate pair.
        if (wellFormed)
            CRVN_FUZZ_CHECK(wellFormedUtf16(block));
    }
    CRVN_FUZZ_CHECK(!anyCut || shown.linesCut);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first byte chooses whether the reading stopped inside the file,
    // and whether lines are long, to reach the line cut with short inputs.
    const std::uint8_t mode = data[0];
    QByteArray bytes(reinterpret_cast<const char*>(data + 1), qsizetype(size - 1));
    if (mode & 2) {
        const qsizetype times =
            PreviewText::kMaxLineChars / std::max<qsizetype>(1, bytes.size()) + 1;
        bytes = bytes.repeated(times);
    }
    const bool cut = mode & 1;
    checkDecoding(bytes, cut);
    checkBlocks(bytes, cut);
    return 0;
}
