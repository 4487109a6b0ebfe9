/*
 * Draws SVG resources into images for QML. The provider splits an id into path and optional tint,
 * settles the size and leaves the drawing to renderTintedSvg.
 */
#include "qel_icon_provider.h"

#include <QPainter>
#include <QSvgRenderer>

namespace corvane::widgets {

QImage renderTintedSvg(const QString& resourcePath, const QSize& size, const QColor& tint) {
    QSvgRenderer svg(resourcePath);
    QImage img(size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels; clearing it also makes the result for an unreadable SVG
    // fully transparent.
    img.fill(Qt::transparent);
    if (!svg.isValid())
        return img;
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Scaled to fit inside the square, keeping the aspect.
    QSizeF def = svg.defaultSize();
    if (def.isEmpty())
        def = QSizeF(size);
    // A 48x24 drawing in a 24x24 image becomes 24x12 and is placed 6 pixels down.
    const QSizeF fit = def.scaled(QSizeF(size), Qt::KeepAspectRatio);
    const QRectF target(
        QPointF((size.width() - fit.width()) / 2.0, (size.height() - fit.height()) / 2.0), fit);
    svg.render(&p, target);
    if (tint.isValid()) {
        // SourceIn keeps the alpha already drawn and takes the colour from the fill, so this must
        // follow the rendering.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(img.rect(), tint);
    }
    return img;
}

QImage QelIconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    const qsizetype q = id.indexOf(QLatin1Char('?'));
    const QString path = q < 0 ? id : id.left(q);
    QColor tint;
    if (q >= 0) {
        const QString query = id.mid(q + 1);
        if (query.startsWith(QLatin1String("c="))) {
            bool ok = false;
            const uint rgba = query.mid(2).toUInt(&ok, 16);
            // Text that is not hexadecimal leaves the tint invalid, and the icon keeps its own
            // colours.
            if (ok)
                tint = QColor::fromRgba(rgba);
        }
    }
    // A request with a missing or zero side is drawn at 24x24.
    const QSize want =
        requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
    QImage img = renderTintedSvg(QStringLiteral(":/") + path, want, tint);
    if (size != nullptr)
        *size = img.size();
    return img;
}

}  // namespace corvane::widgets
