#include "host_window.h"

#include <QMouseEvent>

namespace crvn::host {

HostWindow::HostWindow(const QColor& background) {
    setFlags(Qt::Window | Qt::FramelessWindowHint);
    setTitle(QStringLiteral("鸦帆"));
    // Painted before the scene's first frame, so the window never flashes white.
    setColor(background);
    setGeometry(QRect(kOrigin, kSize));
    connect(this, &QQuickWindow::frameSwapped, this, [this] {
        if (firstFrame_)
            return;
        firstFrame_ = true;
        Q_EMIT firstFrameSwapped();
    });
}

void HostWindow::showWhenReady() {
    // The scene graph renders only for an exposed window, so the window is
    // mapped now; its background colour stands in until the first frame.
    show();
}

Qt::Edges HostWindow::gripAt(const QPoint& p, const QSize& s, bool maximized) {
    if (maximized)
        return {};
    Qt::Edges e;
    if (p.x() < kGripWidth)
        e |= Qt::LeftEdge;
    if (p.x() >= s.width() - kGripWidth)
        e |= Qt::RightEdge;
    if (p.y() >= s.height() - kGripWidth)
        e |= Qt::BottomEdge;
    return e;
}

void HostWindow::mousePressEvent(QMouseEvent* event) {
    const Qt::Edges edges =
        gripAt(event->position().toPoint(), size(), windowStates() & Qt::WindowMaximized);
    if (edges && event->button() == Qt::LeftButton && startSystemResize(edges)) {
        event->accept();
        return;
    }
    QQuickWindow::mousePressEvent(event);
}

void HostWindow::mouseMoveEvent(QMouseEvent* event) {
    const Qt::Edges e =
        gripAt(event->position().toPoint(), size(), windowStates() & Qt::WindowMaximized);
    if (e == (Qt::LeftEdge | Qt::BottomEdge))
        setCursor(Qt::SizeBDiagCursor);
    else if (e == (Qt::RightEdge | Qt::BottomEdge))
        setCursor(Qt::SizeFDiagCursor);
    else if (e & (Qt::LeftEdge | Qt::RightEdge))
        setCursor(Qt::SizeHorCursor);
    else if (e & Qt::BottomEdge)
        setCursor(Qt::SizeVerCursor);
    else
        unsetCursor();
    QQuickWindow::mouseMoveEvent(event);
}

}  // namespace crvn::host
