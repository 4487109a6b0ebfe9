#pragma once

#include <QByteArray>
#include <QString>

namespace crvn::ui {

// The two steps of a text preview that read a peer's bytes, kept free of the
// controller so they can be exercised alone.

// UTF-8 (a byte-order mark honoured), else Latin-1. `cut` says the bytes end
// where the reading stopped, possibly inside a character.
QString decodePreviewText(const QByteArray& bytes, bool cut);

// Markdown rendered to HTML with every image and link target dropped and raw
// HTML kept as text, so showing it fetches and follows nothing.
QString safePreviewHtml(const QString& markdown);

}  // namespace crvn::ui
