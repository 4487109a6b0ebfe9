#pragma once

#include <QQuickImageProvider>

namespace corvane::widgets {

// Renders the SVG assets, tinted: every painted pixel takes the tint and
// keeps its coverage. Ids are "assets/icons/<folder>/<name>.svg?c=AARRGGBB".
class QelIconProvider : public QQuickImageProvider {
  public:
    static inline const QString kId = QStringLiteral("qelicon");
    QelIconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

// The same rendering, for tests and tools.
QImage renderTintedSvg(const QString& resourcePath, const QSize& size, const QColor& tint);

}  // namespace corvane::widgets
